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
#include "web/forms.h"
#include "web/idempotency.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/server.h"

namespace corvanel::web {

namespace {

constexpr std::size_t kReasonMax = 500;

// The staff variant of the order error answer: staff orders switched off is
// its own refusal.
void staffOrderError(const ordersContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  try {
    throw;
  } catch (const store::OrderError& e) {
    if (e.Code == store::ordercode::StaffOrdersDisabled) {
      return jsonResponse(w, 403, nlohmann::ordered_json{
                                      {"code", "staff_orders_disabled"},
                                      {"error", "O lançamento de pedidos pela equipe está desativado."}});
    }
    orderError(c.core, w, r);
  } catch (...) {
    orderError(c.core, w, r);
  }
}

// GET /api/orders: the open orders, of the sector "setor" when given.
void staffOrders(const ordersContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  try {
    jsonResponse(w, 200, orderSnapshot(c.core, u->EstablishmentID, store::OrderFilter{.Sector = querySector(r)}, "staff"));
  } catch (...) {
    orderError(c.core, w, r);
  }
}

// POST /api/orders: a staff order for a table.
void staffCreateOrder(const ordersContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  staffOrderBody body;
  if (!decodeOrderBody(w, r, body)) return;
  store::OrderView view;
  try {
    if (body.tableID < 1) throw store::OrderError(std::string(store::ordercode::Invalid));
    view = c.service.RequestStaff(u->EstablishmentID, body.tableID, u->ID, std::move(body.input));
  } catch (...) {
    return staffOrderError(c, w, r);
  }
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
  orders::Service& svc = c.service;
  const std::int64_t id = pathID(r);  // a path id that is not a number is 0: no order
  store::OrderView view;
  try {
    const std::string previous = c.orders.Order(est, id).Status;
    const store::Time now = svc.now();
    switch (action) {
      case staffAction::Confirm: view = c.orders.ConfirmOrder(est, id, u->ID, now); break;
      case staffAction::Deliver: view = c.orders.DeliverOrder(est, id, u->ID, now); break;
      case staffAction::Reject: view = c.orders.RejectOrder(est, id, u->ID, reason, now); break;
      case staffAction::Cancel: view = c.orders.CancelOrder(est, id, u->ID, reason, now); break;
    }
    svc.Changed(previous, view);
  } catch (...) {
    return orderError(c.core, w, r);
  }
  c.core.audit(r, "order." + std::string(name), r.PathValue("id"), reason);
  jsonResponse(w, 200, nlohmann::ordered_json{{"order", orderJSON("staff", view)}});
}

RouteHandler action(const ordersContext& c, staffAction a, std::string_view name) {
  return [&c, a, name](httpd::ResponseWriter& w, httpd::Request& r) { staffOrderAction(c, w, r, a, name); };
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
  orders::Service& svc = c.service;
  std::pair<store::OrderView, bool> result;
  try {
    result = c.orderPriority.SetOrderPriority(u->EstablishmentID, pathID(r), u->ID, body.priority.value,
                                                     svc.now());
  } catch (const std::exception& e) {
    if (store::IsNotFound(e)) return jsonError(w, 404, "Pedido não encontrado.");
    return orderError(c.core, w, r);
  }
  const auto& [view, changed] = result;
  if (changed) {
    svc.Publish(view);
    c.core.audit(r, "order.priority", r.PathValue("id"), view.Priority ? "prioridade ligada" : "prioridade desligada");
  }
  jsonResponse(w, 200, nlohmann::ordered_json{{"order", orderJSON("staff", view)}});
}

}  // namespace

void registerStaffOrders(Registrar& r, const ordersContext& c) {
  r.Route("GET", "/api/orders", AccessUser, handlerOf(c, staffOrders));
  r.Route("POST", "/api/orders", AccessUser,
          idempotent(r.Core(), idempotencyScope{.name = "staff_order", .establishment = idempotencySession}, handlerOf(c, staffCreateOrder)));
  r.Route("POST", "/api/orders/{id}/confirm", AccessUser, action(c, staffAction::Confirm, "confirm"));
  r.Route("POST", "/api/orders/{id}/reject", AccessUser, action(c, staffAction::Reject, "reject"));
  r.Route("POST", "/api/orders/{id}/deliver", AccessUser, action(c, staffAction::Deliver, "deliver"));
  r.Route("POST", "/api/orders/{id}/cancel", AccessUser, action(c, staffAction::Cancel, "cancel"));
  r.Route("POST", "/api/orders/{id}/priority", AccessUser, handlerOf(c, staffOrderPriority));
  // Staff order pages and the API travel over HTTPS outside development.
  r.Path({.prefix = "/api/orders", .httpsOnly = true});
}

}  // namespace corvanel::web
