// The guest's order API: the table's open orders, a new order from the
// table page and the guest's cancellation of an order of their own.
//
// These routes are public: no login and no CSRF token. The cancellation
// rests on the visitor cookie (HttpOnly, SameSite Lax) and on the
// middleware's cross-origin check, which refuses another site's posts before
// they get here. Table tokens travel in the paths: the request log writes
// the route pattern, and audit entries name order ids, never tokens.

#include <nlohmann/json.hpp>
#include <string>

#include "features/guest/presence.h"
#include "features/orders/order_json.h"
#include "features/orders/orders.h"
#include "features/orders/orders_internal.h"
#include "store/errors.h"
#include "store/presence.h"
#include "store/settings.h"
#include "token/token.h"
#include "web/idempotency.h"
#include "web/lang.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/server.h"

namespace corvanel::web {

namespace {

constexpr std::string_view kTableUnavailable = "Mesa indisponível.";

void jsonCode(httpd::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  jsonResponse(w, status, nlohmann::ordered_json{{"code", code}, {"error", message}});
}

// The active table of the path's token, or nothing after answering: a
// malformed token 404 "Mesa indisponível." without any lookup; a failed
// lookup through the order error answer; an inactive table 404 "Mesa
// indisponível.".
std::optional<store::Table> orderTable(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string tok = r.PathValue("token");
  if (!token::Valid(tok)) {
    jsonError(w, 404, kTableUnavailable);
    return std::nullopt;
  }
  store::Table table;
  try {
    table = s.stores.tables.TableByToken(tok);
  } catch (...) {
    orderError(s, w, r);
    return std::nullopt;
  }
  if (!table.Active) {
    jsonError(w, 404, kTableUnavailable);
    return std::nullopt;
  }
  return table;
}

// The address limiter, then (only when it allows) the table-token limiter;
// 429 with Retry-After "60" when either refuses.
bool orderRate(Server& s, httpd::ResponseWriter& w, const httpd::Request& r) {
  guestLimits& l = guestLimitsOf(s);
  if (l.ip.allow(s.clientIP(r)) && l.token.allow(r.PathValue("token"))) return true;
  w.Headers().Set("Retry-After", "60");
  jsonError(w, 429, "Aguarde um minuto e tente novamente.");
  return false;
}

// The customer account gate, while customer accounts are switched on.
std::optional<std::int64_t> customerGate(Server& s, httpd::ResponseWriter& w, httpd::Request& r,
                                         std::int64_t establishmentID, std::int64_t tableID) {
  if (const auto& gate = s.Extension<orderCustomerGate>()) return gate(s, w, r, establishmentID, tableID);
  // Without the customer accounts' sign-in no request carries a signed-in
  // customer: the gate's answer for that case.
  w.Headers().Set("Cache-Control", "no-store");
  if (!s.requireHTTPS(w, r)) return std::nullopt;
  jsonCode(w, 401, "customer_login_required", "Entre na sua conta de cliente para pedir.");
  return std::nullopt;
}

// GET /api/public/m/{token}/orders: the table's open orders, whoever placed
// them. Never rate limited.
void publicOrders(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<store::Table> table = orderTable(s, w, r);
  if (!table) return;
  try {
    jsonResponse(w, 200, orderSnapshot(s, table->EstablishmentID, store::OrderFilter{.Table = table->ID}, "public"));
  } catch (...) {
    orderError(s, w, r);
  }
}

// POST /api/public/m/{token}/orders: a guest's order.
void createPublicOrder(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string tok = r.PathValue("token");
  if (!token::Valid(tok)) return jsonError(w, 404, kTableUnavailable);
  if (!orderRate(s, w, r)) return;
  publicOrderBody body;
  if (!decodeOrderBody(w, r, body)) return;
  const std::optional<store::Table> table = orderTable(s, w, r);
  if (!table) return;
  const std::int64_t est = table->EstablishmentID;

  store::Settings settings;
  try {
    settings = s.est->Settings(est);
  } catch (...) {
    return orderError(s, w, r);
  }
  if (!settings.OrdersEnabled) {
    try {
      throw store::OrderError(std::string(store::ordercode::OrdersDisabled));
    } catch (...) {
      return orderError(s, w, r);
    }
  }
  store::OrderContext ctx;
  if (settings.CustomerAccountsEnabled) {
    const std::optional<std::int64_t> account = customerGate(s, w, r, est, table->ID);
    if (!account) return;
    ctx.CustomerAccount = *account;
  }
  if (!openingState(s.env.now(), settings).first && settings.BlockCallsWhenClosed) {
    return jsonCode(w, 403, "closed",
                    settings.ClosedMessage.empty() ? "Estamos fechados. Tente novamente no horário de funcionamento."
                                                   : settings.ClosedMessage);
  }
  const bool position = body.lat || body.lng || body.accuracy;
  if (position && !s.config.Dev && !s.secureRequest(r)) {
    return jsonCode(w, 403, "gps_denied", "Abra o endereço HTTPS para usar sua localização.");
  }
  try {
    const presenceDecision d = presenceAllowed(s, r, est, settings, body.lat, body.lng, body.accuracy);
    if (!d.allowed) return jsonCode(w, 403, d.code, d.message);
    ctx.ClientID = issuePublicClient(s, w, r, settings.ClientSessionMinutes);
  } catch (...) {
    return orderError(s, w, r);
  }
  if (!allowPublicIdentity(s, w, est, ctx.ClientID)) return;
  ctx.ClientLang = clientLang(r);

  store::OrderView view;
  try {
    view = orderServiceOf(s).Request(ctx, tok, std::move(body.input));
  } catch (...) {
    return orderError(s, w, r);
  }
  jsonResponse(w, 201, nlohmann::ordered_json{{"order", orderJSON("public", view)}});
}

// POST /api/public/m/{token}/orders/{id}/cancel: the guest withdraws an
// order of their own that the kitchen has not taken.
void cancelPublicOrder(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<store::Table> table = orderTable(s, w, r);
  if (!table) return;
  if (!orderRate(s, w, r)) return;
  const std::int64_t est = table->EstablishmentID;
  const std::optional<auth::Cookie> cookie = s.visitorCookie(r);
  if (!cookie) return jsonError(w, 403, "Cliente inválido.");

  store::OrderContext ctx;
  orders::Service& svc = orderServiceOf(s);
  try {
    const store::Settings settings = s.est->Settings(est);
    const std::int64_t minutes = settings.ClientSessionMinutes > 0 ? settings.ClientSessionMinutes : 720;
    store::PresenceStore* presence = presenceStore(s);
    if (!presence || !presence->ValidClient(cookie->Value, svc.now() - std::chrono::minutes(minutes))) {
      return jsonError(w, 403, "Sessão expirada. Reabra a página da mesa.");
    }
    if (!allowPublicIdentity(s, w, est, cookie->Value)) return;
    if (settings.CustomerAccountsEnabled) {
      const std::optional<std::int64_t> account = customerGate(s, w, r, est, table->ID);
      if (!account) return;
      ctx.CustomerAccount = *account;
    }
  } catch (...) {
    return orderError(s, w, r);
  }

  store::OrderView view;
  try {
    view = s.stores.orders.CancelClientOrder(ctx, est, table->ID, pathID(r), cookie->Value, svc.now());
  } catch (...) {
    return orderError(s, w, r);
  }
  svc.Publish(view);
  // The guest is nobody's account: the entry has the establishment and no user.
  s.audit(loginAuditRequest(r, store::User{.EstablishmentID = est}), "order.cancel", r.PathValue("id"), "cliente");
  jsonResponse(w, 200, nlohmann::ordered_json{{"order", orderJSON("public", view)}});
}

// The establishment of the active table of the path's token, for the
// idempotency of guest orders.
std::optional<std::int64_t> tableOrderEstablishment(Server& s, httpd::Request& r) {
  const std::string tok = r.PathValue("token");
  if (!token::Valid(tok)) return std::nullopt;
  const store::Table table = s.stores.tables.TableByToken(tok);
  if (!table.Active) return std::nullopt;
  return table.EstablishmentID;
}

}  // namespace

void registerPublicOrders(Registrar& r) {
  const RoutePolicy table{.token = &tableToken};
  r.Route("GET", "/api/public/m/{token}/orders", AccessPublic, publicOrders, table);
  // A repeated order is the same request when its items and note are: the
  // position and the allergy do not count.
  r.Route("POST", "/api/public/m/{token}/orders", AccessPublic,
          idempotent(r.Core(),
                     idempotencyScope{.name = "table_order",
                                      .establishment = [&s = r.Core()](httpd::Request& req) {
                                        return tableOrderEstablishment(s, req);
                                      },
                                      .content = idempotencyOrderContent,
                                      .customerBound = true},
                     createPublicOrder),
          table);
  r.Route("POST", "/api/public/m/{token}/orders/{id}/cancel", AccessPublic, cancelPublicOrder, table);
}

}  // namespace corvanel::web
