#pragma once
// The orders module: the server's one order service, wired to the realtime
// hub, the order hooks the modules register and the staff's push notices.
// It serves the guest's order API under /api/public/m/{token}/orders and
// the staff's under /api/orders, gives the event streams their order shapes
// and runs the order expiry of the maintenance loop.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "httpd/http.h"
#include "orders/service.h"
#include "store/orders.h"

namespace corvanel::web {
class Core;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::orders {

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

struct ordersContext;

// What the orders module offers the other modules: the server's one order
// service, provided as orders::Service, and the open-orders snapshot below,
// provided as OrderSnapshots (both taken with Core::Service<T>(), or at
// registration by the modules listed after it).
class OrderSnapshots {
 public:
  explicit OrderSnapshots(const ordersContext& c) : c_(c) {}
  // {"orders", "ordersWatermark", "serverTime"}: the establishment's open
  // orders matching the filter in the shape named (order_json.h), oldest
  // first, with the watermark read with them and the server time to whole
  // seconds. The kitchen shape leaves unconfirmed orders out while the
  // establishment requires confirmation. Throws the store's failure.
  nlohmann::ordered_json Snapshot(std::int64_t establishmentID, const store::OrderFilter& filter,
                                  std::string_view shape) const;

 private:
  const ordersContext& c_;
};

}  // namespace corvanel::web::orders
