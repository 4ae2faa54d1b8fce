// The staff's order API: the establishment's open orders, staff orders for a
// table, the four order actions and the priority mark. The establishment and
// the acting user are always the session's, never the request's.

#include <nlohmann/json.hpp>
#include <string>

#include "auth/middleware.h"
#include "features/orders/order_json.h"
#include "features/orders/orders.h"
#include "features/orders/orders_internal.h"
#include "netutil/text.h"
#include "store/errors.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/idempotency.h"
#include "web/module.h"
#include "web/responses.h"

namespace corvanel::web::orders {

namespace {

constexpr std::size_t kReasonMax = 500;

// The order error answers, with staff orders switched off a refusal of its
// own (creating an order).
ErrorTable::Rules staffOrderErrorRules() {
  ErrorTable::Rules rules{ErrorTable::Rule{
      [](const std::exception& e) {
        const auto* oe = dynamic_cast<const store::OrderError*>(&e);
        return oe != nullptr && oe->Code == store::ordercode::StaffOrdersDisabled;
      },
      [](httpd::ResponseWriter& w, httpd::Request&, const std::exception&) {
        jsonResponse(w, 403, nlohmann::ordered_json{
                                 {"code", "staff_orders_disabled"},
                                 {"error", "O lançamento de pedidos pela equipe está desativado."}});
      }}};
  for (ErrorTable::Rule& rule : orderErrorRules()) rules.push_back(std::move(rule));
  return rules;
}

// The order error answers with a missing order its own 404 (the priority
// mark names an order, not a table or a dish).
ErrorTable::Rules priorityErrorRules() {
  ErrorTable::Rules rules{
      ErrorTable::OnNotFound([](httpd::ResponseWriter& w, httpd::Request&) { jsonError(w, 404, "Pedido não encontrado."); })};
  for (ErrorTable::Rule& rule : orderErrorRules()) rules.push_back(std::move(rule));
  return rules;
}

// GET /api/orders: the open orders, of the sector "setor" when given.
void staffOrders(const ordersContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  jsonResponse(w, 200, orderSnapshot(c, u->EstablishmentID, store::OrderFilter{.Sector = querySector(r)}, "staff"));
}

// POST /api/orders: a staff order for a table.
void staffCreateOrder(const ordersContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  staffOrderBody body;
  if (!decodeOrderBody(w, r, body)) return;
  if (body.tableID < 1) throw store::OrderError(std::string(store::ordercode::Invalid));
  const store::OrderView view = c.service.RequestStaff(u->EstablishmentID, body.tableID, u->ID, std::move(body.input));
  int units = 0;
  for (const store::OrderItemView& it : view.Items) units += it.Quantity;
  c.core.audit(r, "order.create", std::to_string(view.ID), "mesa=" + view.TableLabel + " itens=" + std::to_string(units));
  jsonResponse(w, 201, nlohmann::ordered_json{{"order", orderJSON("staff", view)}});
}

enum class staffAction { Confirm, Reject, Deliver, Cancel };

// POST /api/orders/{id}/<action>.
void staffOrderAction(const ordersContext& c, httpd::ResponseWriter& w, httpd::Request& r, staffAction action, std::string_view name) {
  const store::User* u = auth::User(r);
  const std::int64_t est = u->EstablishmentID;
  std::string reason;
  if ((action == staffAction::Reject || action == staffAction::Cancel) && r.body.ContentLength() != 0) {
    reasonBody body;
    if (!decodeOrderBody(w, r, body)) return;
    if (netutil::RuneCount(body.reason) > kReasonMax) {
      return jsonError(w, 400, "Informe um motivo de até 500 caracteres.");
    }
    reason = std::move(body.reason);
  }
  corvanel::orders::Service& svc = c.service;
  const std::int64_t id = pathID(r);  // a path id that is not a number is 0: no order
  const store::Time now = svc.now();
  const store::OrderView view = orderAct(c, est, id, [&]() -> store::OrderView {
    switch (action) {
      case staffAction::Confirm: return c.orders.ConfirmOrder(est, id, u->ID, now);
      case staffAction::Deliver: return c.orders.DeliverOrder(est, id, u->ID, now);
      case staffAction::Reject: return c.orders.RejectOrder(est, id, u->ID, reason, now);
      case staffAction::Cancel: return c.orders.CancelOrder(est, id, u->ID, reason, now);
    }
    throw InternalError("unknown order action");
  });
  c.core.audit(r, "order." + std::string(name), r.PathValue("id"), reason);
  jsonResponse(w, 200, nlohmann::ordered_json{{"order", orderJSON("staff", view)}});
}

RouteHandler action(const ordersContext& c, staffAction a, std::string_view name, const ErrorTable& errors) {
  return errors.Guard([&c, a, name](httpd::ResponseWriter& w, httpd::Request& r) { staffOrderAction(c, w, r, a, name); });
}

// POST /api/orders/{id}/priority.
void staffOrderPriority(const ordersContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  priorityBody body;
  if (!decodeOrderBody(w, r, body)) return;
  if (!body.priority.set()) {
    return jsonResponse(w, 400, nlohmann::ordered_json{{"code", "invalid"},
                                                       {"error", "Informe a prioridade: true ou false."}});
  }
  corvanel::orders::Service& svc = c.service;
  const auto [view, changed] = orderSetPriority(c, u->EstablishmentID, pathID(r), u->ID, body.priority.value, svc.now());
  if (changed) {
    c.core.audit(r, "order.priority", r.PathValue("id"), view.Priority ? "prioridade ligada" : "prioridade desligada");
  }
  jsonResponse(w, 200, nlohmann::ordered_json{{"order", orderJSON("staff", view)}});
}

}  // namespace

void registerStaffOrders(Registrar& r, const ordersContext& c) {
  const ErrorTable& orderErrors = r.Errors(orderErrorRules());
  r.Route("GET", "/api/orders", AccessUser, handlerOf(c, staffOrders, orderErrors));
  r.Route("POST", "/api/orders", AccessUser,
          idempotent(r.Core(), idempotencyScope{.name = "staff_order", .establishment = idempotencySession},
                     handlerOf(c, staffCreateOrder, r.Errors(staffOrderErrorRules()))));
  r.Route("POST", "/api/orders/{id}/confirm", AccessUser, action(c, staffAction::Confirm, "confirm", orderErrors));
  r.Route("POST", "/api/orders/{id}/reject", AccessUser, action(c, staffAction::Reject, "reject", orderErrors));
  r.Route("POST", "/api/orders/{id}/deliver", AccessUser, action(c, staffAction::Deliver, "deliver", orderErrors));
  r.Route("POST", "/api/orders/{id}/cancel", AccessUser, action(c, staffAction::Cancel, "cancel", orderErrors));
  r.Route("POST", "/api/orders/{id}/priority", AccessUser, handlerOf(c, staffOrderPriority, r.Errors(priorityErrorRules())));
  // Staff order pages and the API travel over HTTPS outside development.
  r.Path({.prefix = "/api/orders", .httpsOnly = true});
}

}  // namespace corvanel::web::orders
