#pragma once
// The orders module: the server's one order service, wired to the realtime
// hub, the order hooks the modules register and the staff's push notices.
// It serves the guest's order API under /api/public/m/{token}/orders and
// the staff's under /api/orders, gives the event streams their order shapes
// and runs the order expiry of the maintenance loop.

#include <cstdint>
#include <functional>
#include <optional>

#include "httpd/http.h"
#include "orders/service.h"

namespace corvanel::web {

class Core;
class Registrar;

// Builds the order service and subscribes its followers on the bus: the hub,
// then the order hooks ("created" or "updated"), then the push notice of a
// guest's new order, then for an order that became ready its push notice and
// the "ready" hooks. The hooks and the push notices are queued as jobs on
// the event-hook runner (web/hooks.h), in that order, so looking up push
// subscriptions never holds a guest's answer. Registers the order routes,
// the order shapes of the event streams and the order expiry.
void registerOrders(Registrar& r);

// The extension point of the customer-account gate of guest orders while
// customer accounts are switched on: the signed-in customer's account
// checked in at the table, or nothing after it has answered the request.
// For the customer accounts' module to fill; without it no request has a
// signed-in customer, and guest orders are answered as the gate answers that
// case (HTTPS required, then 401 "customer_login_required").
struct orderCustomerGate {
  using Value = std::function<std::optional<std::int64_t>(httpd::ResponseWriter&, httpd::Request&,
                                                          std::int64_t establishmentID, std::int64_t tableID)>;
};

// The server's order service (the orders module's).
orders::Service& orderServiceOf(Core& core);

}  // namespace corvanel::web
