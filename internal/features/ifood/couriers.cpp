// Own-fleet iFood deliveries and the establishment's couriers: the web
// operations of couriers.h and their two routes.
//
// POST /painel/ifood/{id}/atribuir-entregador (staff, through the panel's
// access rule; couriers never): hands a delivery in transit to another
// courier once the assigned one is no longer active; answers with a 303 to
// the panel and an `ok` code. POST /api/pedidos-web/entregas/ifood/{id}/
// entregue (couriers only): the customer's delivery code for one of the
// courier's own dispatched deliveries, confirmed with iFood.
//
// The delivery code is checked, sent to iFood and dropped: it is never
// logged, audited or stored, and the attempts are counted per iFood order
// id. An in-transit assignment and a code check of one ticket never run at
// the same time (the in-flight guard of the courier context).

#include "features/ifood/couriers.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "auth/middleware.h"
#include "env/env.h"
#include "features/ifood/access.h"
#include "features/ifood/commands.h"
#include "features/ifood/mirror_commands.h"
#include "features/ifood/runtime.h"
#include "features/weborders/weborders_context.h"
#include "ifood/errors.h"
#include "ifoodformats/text.h"
#include "netutil/text.h"
#include "store/instant.h"
#include "store/areas.h"
#include "store/records_store.h"
#include "web/core.h"
#include "web/error_table.h"
#include "web/forms.h"
#include "web/module.h"
#include "web/responses.h"

namespace corvanel::web::ifood {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kFleetFormLimit = 4096;
// How long recording a confirmed code may wait for the writer.
constexpr auto kFleetRecordLimit = 2s;
constexpr const char* kFleetNotFound = "Pedido não encontrado.";

const ifoodCourierContext& fleetCouriers(const ifoodContext& c) { return *c.couriers; }

// The runtime when it serves the establishment; NotFound otherwise.
ifoodRuntime& fleetRuntime(const ifoodContext& c, std::int64_t establishmentID) {
  ifoodRuntime* rt = c.runtime.get();
  if (rt == nullptr || rt->establishment != establishmentID) throw store::NotFound();
  return *rt;
}

bool fleetOwn(const store::IFoodTicket& t) { return t.Type == "DELIVERY" && t.Fleet == "MERCHANT"; }

// 4 to 8 ASCII digits.
bool fleetCodeShape(std::string_view code) {
  if (code.size() < 4 || code.size() > 8) return false;
  for (char ch : code) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

void fleetToPanel(httpd::ResponseWriter& w, httpd::Request& r, std::string_view ok) {
  httpd::Redirect(w, r, "/painel/ifood?ok=" + std::string(ok), 303);
}

// The courier's assignment failed (the text is the cause's): back to the
// panel with "ifood-falha"; logged unless the store refused the change.
struct fleetAssignFailed : std::runtime_error {
  fleetAssignFailed(const std::string& cause, std::int64_t ticketID, bool refused)
      : std::runtime_error(cause), ticketID(ticketID), refused(refused) {}
  std::int64_t ticketID;
  bool refused;
};

// POST /painel/ifood/{id}/atribuir-entregador
void ifoodAssignDispatchedCourier(const ifoodCourierContext& k, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<ifoodPanelGrant> grant = ifoodPanelAccess(k.ifood, w, r);
  if (!grant) return;
  if (!parseLimitedForm(r, kFleetFormLimit)) {
    httpd::Error(w, "Formulário inválido.", 400);
    return;
  }
  const std::optional<std::int64_t> courier =
      netutil::ParseIntField(r.PostForm().Get("courier_id"), 1, std::numeric_limits<std::int64_t>::max());
  const std::int64_t ticket = pathID(r);
  if (!courier || ticket <= 0) return fleetToPanel(w, r, "ifood-nao-disponivel");

  ifoodInFlightGuard guard(k.inFlight, ticket);
  if (!guard.held()) return fleetToPanel(w, r, "ifood-falha");
  const store::User& user = *auth::User(r);
  try {
    k.couriers.AssignIFoodCourier(grant->establishment, ticket, user.ID, *courier, k.ifood.runtime->merchant, false,
                                  k.ifood.core.Env().now());
  } catch (const std::exception& e) {
    // A refused change is the expected answer; anything else is logged.
    const bool refused =
        corvanel::ifood::Is<store::Conflict>(e) || corvanel::ifood::Is<store::NotFound>(e) || corvanel::ifood::Is<store::WebOrderError>(e);
    throw fleetAssignFailed(e.what(), ticket, refused);
  }
  ifoodCourierNotice(k.ifood, grant->establishment, *courier);
  k.ifood.core.audit(r, "ifood.assign_courier", std::to_string(ticket), "entregador=" + std::to_string(*courier));
  fleetToPanel(w, r, "ifood-entregador");
}

// POST /api/pedidos-web/entregas/ifood/{id}/entregue
void ifoodCourierDelivered(const ifoodCourierContext& k, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "private, no-store");
  const store::User* u = auth::User(r);
  if (u == nullptr || u->Role != store::RoleCourier) return jsonError(w, 403, "Acesso negado.");
  const std::int64_t est = u->EstablishmentID;
  const ifoodRuntime& rt = fleetRuntime(k.ifood, est);
  const std::int64_t ticket = pathID(r);
  // Only the courier's own dispatched delivery exists for him.
  k.couriers.IFoodCourierVerification(est, ticket, u->ID, rt.merchant);

  std::string code;
  if (!weborders::webDecode(w, r, [&code](const json& body) {
        if (body.is_null()) return;
        if (!body.is_object()) throw json::type_error::create(302, "object expected", nullptr);
        for (auto it = body.begin(); it != body.end(); ++it) {
          if (!corvanel::ifood::EqualFold(it.key(), "code")) continue;
          if (it->is_null()) continue;
          if (!it->is_string()) throw json::type_error::create(302, "string expected", nullptr);
          code = it->get<std::string>();
        }
      })) {
    return;
  }

  corvanel::ifood::Context ctx;
  ctx.stop = r.cancel;
  // The code check's failures have their own table: its catch-all must not
  // take the route's other failures.
  bool verified = false;
  k.codeAnswers->Guard([&](httpd::ResponseWriter&, httpd::Request&) {
    verifyIFoodDeliveryCode(k.ifood, ctx, est, ticket, u->ID, "", code);
    verified = true;
  })(w, r);
  if (!verified) return;
  k.ifood.core.audit(r, "ifood.verify_courier_delivery", std::to_string(ticket), "");
  jsonResponse(w, 202, ordered_json{{"verified", true}});
}

// How the courier route answers a failed code check, the first rule that
// takes the failure answering.
ErrorTable::Rules fleetCodeAnswers(Core& core) {
  auto on = [](auto takes, auto answer) { return ErrorTable::Rule{std::move(takes), std::move(answer)}; };
  return {
      ErrorTable::On<IFoodCodeFormat>([](httpd::ResponseWriter& w, httpd::Request&, const IFoodCodeFormat&) {
        jsonError(w, 400, "Informe os dígitos do código de entrega.");
      }),
      ErrorTable::On<IFoodCodeInFlight>([](httpd::ResponseWriter& w, httpd::Request&, const IFoodCodeInFlight&) {
        jsonError(w, 409, "Já existe uma validação em andamento.");
      }),
      ErrorTable::On<IFoodCodeLimited>([](httpd::ResponseWriter& w, httpd::Request&, const IFoodCodeLimited&) {
        w.Headers().Set("Retry-After", "300");
        jsonError(w, 429, "Muitas tentativas de código. Aguarde cinco minutos.");
      }),
      ErrorTable::On<IFoodCodeRefused>([](httpd::ResponseWriter& w, httpd::Request&, const IFoodCodeRefused&) {
        jsonError(w, 422, "Código recusado pelo iFood. Confira os dígitos.");
      }),
      on([](const std::exception& e) { return corvanel::ifood::Is<store::NotFound>(e) || corvanel::ifood::Is<IFoodUnavailable>(e); },
         [](httpd::ResponseWriter& w, httpd::Request&, const std::exception&) { jsonError(w, 404, kFleetNotFound); }),
      on(
          [](const std::exception& e) {
            const auto* api = corvanel::ifood::As<corvanel::ifood::APIError>(e);
            return api != nullptr && api->Status == 429;
          },
          [](httpd::ResponseWriter& w, httpd::Request&, const std::exception&) {
            jsonError(w, 429, "O iFood limitou as tentativas. Aguarde e tente de novo.");
          }),
      on([](const std::exception&) { return true; },
         [&core](httpd::ResponseWriter& w, httpd::Request& r, const std::exception& e) {
           core.logAt(logging::Level::Warn, "iFood: falha ao validar o código de entrega",
                      {{"ticket_id", r.PathValue("id")}, {"error", e.what()}});
           jsonError(w, 502, "Não foi possível validar com o iFood. Tente de novo.");
         }),
  };
}

}  // namespace

// ---- The in-flight guard ----

bool ifoodInFlight::take(std::int64_t ticketID) {
  std::lock_guard lock(mu_);
  return held_.insert(ticketID).second;
}

void ifoodInFlight::release(std::int64_t ticketID) {
  std::lock_guard lock(mu_);
  held_.erase(ticketID);
}

// ---- Web operations ----

std::optional<store::IFoodCourierAssignment> ifoodCourierAssignment(const ifoodContext& c, std::int64_t establishmentID,
                                                                    std::int64_t ticketID) {
  const ifoodRuntime& rt = fleetRuntime(c, establishmentID);
  return fleetCouriers(c).couriers.IFoodCourierAssignment(establishmentID, ticketID, rt.merchant);
}

void queueIFoodCourierDispatch(const ifoodContext& c, std::int64_t establishmentID, std::int64_t ticketID,
                               std::int64_t userID, std::int64_t courierID) {
  const ifoodRuntime& rt = fleetRuntime(c, establishmentID);
  fleetCouriers(c).couriers.AssignIFoodCourier(establishmentID, ticketID, userID, courierID, rt.merchant, true,
                                               c.core.Env().now());
}

void checkIFoodCourierDispatch(const ifoodContext& c, const store::IFoodTicket& ticket) {
  const ifoodRuntime& rt = fleetRuntime(c, ticket.EstablishmentID);
  fleetCouriers(c).couriers.CheckIFoodCourierDispatch(ticket.EstablishmentID, ticket.ID, rt.merchant);
}

void publishIFoodCourierTicket(const ifoodContext& c, const store::IFoodTicket& ticket) {
  if (!fleetOwn(ticket)) return;
  if (ticket.Status != "DISPATCHED" && !store::ifoodTerminal(ticket.Status)) return;
  const ifoodRuntime& rt = fleetRuntime(c, ticket.EstablishmentID);
  store::IFoodCourierStore& couriers = fleetCouriers(c).couriers;
  const std::optional<store::IFoodCourierAssignment> a =
      couriers.IFoodCourierAssignment(ticket.EstablishmentID, ticket.ID, rt.merchant);
  if (!a) return;
  if (ticket.Status == "DISPATCHED") {
    couriers.NoteIFoodCourierDispatch(ticket.EstablishmentID, ticket.ID, rt.merchant, ticket.ExternalAt);
  }
  if (a->CourierID > 0) ifoodCourierNotice(c, ticket.EstablishmentID, a->CourierID);
}

bool addIFoodCourierOrders(const ifoodContext& c, std::int64_t establishmentID, std::optional<std::int64_t> courierID,
                           nlohmann::ordered_json& rows) {
  const ifoodRuntime* rt = c.runtime.get();
  if (rt == nullptr || rt->establishment != establishmentID) return false;
  for (const store::IFoodCourierDelivery& d :
       fleetCouriers(c).couriers.IFoodCourierDeliveries(establishmentID, rt->merchant, courierID)) {
    ordered_json row{{"id", d.TicketID},   {"label", "iFood #" + d.DisplayID},
                     {"name", ""},         {"phone", ""},
                     {"phoneDisplay", ""}, {"dispatchedAt", store::FormatTime(d.DispatchedAt)},
                     {"ifood", true}};
    if (!d.Address.empty()) row["ifoodAddress"] = d.Address;
    if (d.PendingCents != 0) row["toCollectCents"] = d.PendingCents;
    if (d.VerifiedAt) row["verified"] = true;
    rows.push_back(std::move(row));
  }
  return true;
}

void verifyIFoodDeliveryCode(const ifoodContext& c, const corvanel::ifood::Context& ctx, std::int64_t establishmentID,
                             std::int64_t ticketID, std::int64_t courierID, std::string_view orderID,
                             std::string_view code) {
  const std::string_view digits = netutil::TrimSpace(code);
  if (!fleetCodeShape(digits)) throw IFoodCodeFormat();
  ifoodRuntime& rt = fleetRuntime(c, establishmentID);
  const ifoodCourierContext& k = fleetCouriers(c);
  ifoodInFlightGuard guard(k.inFlight, ticketID);
  if (!guard.held()) throw IFoodCodeInFlight();

  std::int64_t courier = courierID;
  std::string order(orderID);
  if (courier <= 0) {
    // Staff on the panel: the ticket must be this order, on its way with the
    // establishment's own fleet.
    const store::IFoodTicket t = c.tickets.IFoodTicket(establishmentID, ticketID);
    if (t.MerchantID != rt.merchant || t.ExternalID != order || t.Status != "DISPATCHED" || !fleetOwn(t)) {
      throw IFoodUnavailable();
    }
    const std::optional<store::IFoodCourierAssignment> a =
        k.couriers.IFoodCourierAssignment(establishmentID, ticketID, rt.merchant);
    if (a && a->VerifiedAt) return;
    if (a) courier = a->CourierID;
  } else {
    const store::IFoodDeliveryToVerify v =
        k.couriers.IFoodCourierVerification(establishmentID, ticketID, courier, rt.merchant);
    if (v.Verified) return;
    order = v.OrderID;
  }

  // Counted per iFood order, never by the code.
  if (!rt.verifyAttempts.allow(order)) throw IFoodCodeLimited();
  rt.ensureOrderEnvironment(ctx, order);
  if (!rt.gateway->VerifyDeliveryCode(ctx, order, std::string(digits))) throw IFoodCodeRefused();

  // iFood accepted the code: recording it is not bound to the request, and
  // a failure does not undo the confirmation.
  try {
    k.couriers.MarkIFoodCourierVerified(establishmentID, ticketID, courier, rt.merchant, c.core.Env().now(),
                                        std::chrono::steady_clock::now() + kFleetRecordLimit);
  } catch (const std::exception& e) {
    c.core.logAt(logging::Level::Warn, "iFood: não foi possível gravar a validação do código",
                 {{"ticket_id", ticketID}, {"error", e.what()}});
  }
  if (courier > 0) ifoodCourierNotice(c, establishmentID, courier);
}

// ---- Registration ----

void registerIFoodCouriers(Registrar& r, ifoodContext& c) {
  Core& core = r.Core();
  auto& k = r.Own(
      std::unique_ptr<ifoodCourierContext>(new ifoodCourierContext{.ifood = c, .couriers = r.Stores().ifoodCouriers}));
  k.codeAnswers = &r.Errors(fleetCodeAnswers(core));
  c.couriers = &k;
  const ErrorTable& webErrors = r.Errors(weborders::webError(core));

  const ErrorTable& assignErrors = r.Errors({ErrorTable::On<fleetAssignFailed>(
      [&c](httpd::ResponseWriter& w, httpd::Request& req, const fleetAssignFailed& e) {
        if (!e.refused) {
          c.core.logAt(logging::Level::Error, "iFood: falha ao atribuir o entregador",
                       {{"ticket_id", e.ticketID}, {"error", e.what()}});
        }
        fleetToPanel(w, req, "ifood-falha");
      })});
  r.Route("POST", "/painel/ifood/{id}/atribuir-entregador", AccessUser,
          handlerOf(k, ifoodAssignDispatchedCourier, assignErrors));
  r.Route("POST", "/api/pedidos-web/entregas/ifood/{id}/entregue", AccessUser,
          handlerOf(k, ifoodCourierDelivered, webErrors))
      .policy.courier = true;

  // The courier board's own-fleet deliveries, and the staff board's link to
  // the panel, while the runtime serves the establishment.
  r.Extend<weborders::webIFoodBoard>(0, weborders::webIFoodBoard::Value{
      .deliveries = [&c](std::int64_t est, std::optional<std::int64_t> courier,
                         nlohmann::ordered_json& rows) { return addIFoodCourierOrders(c, est, courier, rows); },
      .serves =
          [&c](std::int64_t est) {
            const ifoodRuntime* rt = c.runtime.get();
            return rt != nullptr && rt->establishment == est;
          },
  });
}

}  // namespace corvanel::web::ifood
