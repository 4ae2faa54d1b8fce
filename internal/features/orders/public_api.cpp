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

#include "config/config.h"
#include "env/env.h"
#include "features/guest/presence.h"
#include "features/orders/order_json.h"
#include "features/orders/orders.h"
#include "features/orders/orders_internal.h"
#include "store/errors.h"
#include "store/presence_store.h"
#include "store/settings.h"
#include "token/token.h"
#include "web/core.h"
#include "web/idempotency.h"
#include "web/lang.h"
#include "web/module.h"
#include "web/request_facts.h"
#include "web/responses.h"

namespace corvanel::web::orders {

namespace {

constexpr std::string_view kTableUnavailable = "Mesa indisponível.";

void jsonCode(httpd::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  jsonResponse(w, status, nlohmann::ordered_json{{"code", code}, {"error", message}});
}

// The active table of the path's token, or nothing after answering: a
// malformed token 404 "Mesa indisponível." without any lookup; a failed
// lookup through the order error answer; an inactive table 404 "Mesa
// indisponível.".
// The table of the path's token, active or not, looked up once per request:
// a guest order's idempotency scope and its handler both need it.
struct tokenTable {
  store::Table table;
};
const store::Table& tableOfToken(const ordersContext& c, httpd::Request& r, const std::string& tok) {
  if (const tokenTable* known = r.Value<tokenTable>()) return known->table;
  auto found = std::make_shared<tokenTable>(tokenTable{c.tables.TableByToken(tok)});
  const store::Table& table = found->table;
  r.SetValue(std::move(found));
  return table;
}

std::optional<store::Table> orderTable(const ordersContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string tok = r.PathValue("token");
  if (!token::Valid(tok)) {
    jsonError(w, 404, kTableUnavailable);
    return std::nullopt;
  }
  const store::Table table = tableOfToken(c, r, tok);
  if (!table.Active) {
    jsonError(w, 404, kTableUnavailable);
    return std::nullopt;
  }
  return table;
}

// The address limiter, then (only when it allows) the table-token limiter;
// 429 with Retry-After "60" when either refuses.
bool orderRate(const ordersContext& c, httpd::ResponseWriter& w, const httpd::Request& r) {
  guest::guestLimits& l = c.guest.Limits();
  if (l.ip.allow(c.core.clientIP(r)) && l.token.allow(r.PathValue("token"))) return true;
  w.Headers().Set("Retry-After", "60");
  jsonError(w, 429, "Aguarde um minuto e tente novamente.");
  return false;
}

// The customer account gate, while customer accounts are switched on.
std::optional<std::int64_t> customerGate(const ordersContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                                         std::int64_t establishmentID, std::int64_t tableID) {
  if (const auto& gate = c.core.Extension<orderCustomerGate>()) return gate(w, r, establishmentID, tableID);
  // Without the customer accounts' sign-in no request carries a signed-in
  // customer: the gate's answer for that case.
  w.Headers().Set("Cache-Control", "no-store");
  if (!c.core.requireHTTPS(w, r)) return std::nullopt;
  jsonCode(w, 401, "customer_login_required", "Entre na sua conta de cliente para pedir.");
  return std::nullopt;
}

// GET /api/public/m/{token}/orders: the table's open orders, whoever placed
// them. Never rate limited.
void publicOrders(const ordersContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<store::Table> table = orderTable(c, w, r);
  if (!table) return;
  jsonResponse(w, 200, orderSnapshot(c, table->EstablishmentID, store::OrderFilter{.Table = table->ID}, "public"));
}

// POST /api/public/m/{token}/orders: a guest's order.
void createPublicOrder(const ordersContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string tok = r.PathValue("token");
  if (!token::Valid(tok)) return jsonError(w, 404, kTableUnavailable);
  if (!orderRate(c, w, r)) return;
  publicOrderBody body;
  if (!decodeOrderBody(w, r, body)) return;
  const std::optional<store::Table> table = orderTable(c, w, r);
  if (!table) return;
  const std::int64_t est = table->EstablishmentID;

  store::Settings settings = c.establishments.Settings(est);
  if (!settings.OrdersEnabled) {
    throw store::OrderError(std::string(store::ordercode::OrdersDisabled));
  }
  store::OrderContext ctx;
  if (settings.CustomerAccountsEnabled) {
    const std::optional<std::int64_t> account = customerGate(c, w, r, est, table->ID);
    if (!account) return;
    ctx.CustomerAccount = *account;
  }
  if (!guest::openingState(c.core.Env().now(), settings).first && settings.BlockCallsWhenClosed) {
    return jsonCode(w, 403, "closed",
                    settings.ClosedMessage.empty() ? "Estamos fechados. Tente novamente no horário de funcionamento."
                                                   : settings.ClosedMessage);
  }
  const bool position = body.lat || body.lng || body.accuracy;
  if (position && !c.core.Config().Dev && !c.core.secureRequest(r)) {
    return jsonCode(w, 403, "gps_denied", "Abra o endereço HTTPS para usar sua localização.");
  }
  const guest::presenceDecision d = c.guest.PresenceAllowed(r, est, settings, body.lat, body.lng, body.accuracy);
  if (!d.allowed) return jsonCode(w, 403, d.code, d.message);
  ctx.ClientID = c.guest.IssuePublicClient(w, r, settings.ClientSessionMinutes);
  if (!c.guest.AllowPublicIdentity(w, est, ctx.ClientID)) return;
  ctx.ClientLang = clientLang(r);

  store::OrderView view = c.service.Request(ctx, *table, std::move(body.input));
  jsonResponse(w, 201, nlohmann::ordered_json{{"order", orderJSON("public", view)}});
}

// POST /api/public/m/{token}/orders/{id}/cancel: the guest withdraws an
// order of their own that the kitchen has not taken.
void cancelPublicOrder(const ordersContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<store::Table> table = orderTable(c, w, r);
  if (!table) return;
  if (!orderRate(c, w, r)) return;
  const std::int64_t est = table->EstablishmentID;
  const std::optional<auth::Cookie> cookie = c.core.visitorCookie(r);
  if (!cookie) return jsonError(w, 403, "Cliente inválido.");

  store::OrderContext ctx;
  corvanel::orders::Service& svc = c.service;
  const store::Settings settings = c.establishments.Settings(est);
  const std::int64_t minutes = settings.ClientSessionMinutes > 0 ? settings.ClientSessionMinutes : 720;
  store::PresenceStore* presence = c.guest.PresenceStore();
  if (!presence || !presence->ValidClient(cookie->Value, svc.now() - std::chrono::minutes(minutes))) {
    return jsonError(w, 403, "Sessão expirada. Reabra a página da mesa.");
  }
  if (!c.guest.AllowPublicIdentity(w, est, cookie->Value)) return;
  if (settings.CustomerAccountsEnabled) {
    const std::optional<std::int64_t> account = customerGate(c, w, r, est, table->ID);
    if (!account) return;
    ctx.CustomerAccount = *account;
  }

  store::OrderView view = orderCancelByClient(c, ctx, est, table->ID, pathID(r), cookie->Value, svc.now());
  // The guest is nobody's account: the entry has the establishment and no user.
  c.core.audit(loginAuditRequest(r, store::User{.EstablishmentID = est}), "order.cancel", r.PathValue("id"), "cliente");
  jsonResponse(w, 200, nlohmann::ordered_json{{"order", orderJSON("public", view)}});
}

// The establishment of the active table of the path's token, for the
// idempotency of guest orders.
std::optional<std::int64_t> tableOrderEstablishment(const ordersContext& c, httpd::Request& r) {
  const std::string tok = r.PathValue("token");
  if (!token::Valid(tok)) return std::nullopt;
  const store::Table& table = tableOfToken(c, r, tok);
  if (!table.Active) return std::nullopt;
  return table.EstablishmentID;
}

}  // namespace

void registerPublicOrders(Registrar& r, const ordersContext& c) {
  const RoutePolicy table{.token = &guest::tableToken};
  const ErrorTable& orderErrors = r.Errors(orderErrorRules());
  r.Route("GET", "/api/public/m/{token}/orders", AccessPublic, handlerOf(c, publicOrders, orderErrors), table);
  // A repeated order is the same request when its items and note are: the
  // position and the allergy do not count. The key is the guest's own: bound
  // to the customer's account while accounts are required, else to the
  // visitor (its cookie, or its address without one), so another guest
  // sending the same key and order never gets this guest's answer.
  r.Route("POST", "/api/public/m/{token}/orders", AccessPublic,
          idempotent(
              r.Core(),
              idempotencyScope{.name = "table_order",
                               .establishment = [&c](httpd::Request& req) { return tableOrderEstablishment(c, req); },
                               .content = idempotencyOrderContent,
                               .customerBound = true,
                               .visitor = [&c](httpd::Request& req) { return idempotencyVisitor(c.core, req); }},
              handlerOf(c, createPublicOrder, orderErrors)),
          table);
  r.Route("POST", "/api/public/m/{token}/orders/{id}/cancel", AccessPublic,
          handlerOf(c, cancelPublicOrder, orderErrors), table);
}

}  // namespace corvanel::web::orders
