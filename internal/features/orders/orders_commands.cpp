// The orders module's commands: the writes of its handlers and of its
// expiry job that change what the boards and the guests' pages show. Each
// runs its store write in the store's unit of work and, once it committed,
// announces the changed orders through the order service; a write that
// throws rolls back and announces nothing.

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "features/orders/orders_internal.h"
#include "orders/service.h"
#include "store/orders.h"
#include "store/unit_of_work.h"

namespace corvanel::web::orders {
namespace {

// Announces a changed order: the order service queues it after the open
// unit's commit (at once outside a unit).
void announce(const ordersContext& c, const store::OrderView& view) { c.service.Publish(view); }

}  // namespace

store::OrderView orderAct(const ordersContext& c, std::int64_t establishmentID, std::int64_t orderID,
                          const std::function<store::OrderView()>& write) {
  return c.work.Run([&] {
    std::string previous = c.orders.Order(establishmentID, orderID).Status;
    store::OrderView view = write();
    c.service.Changed(previous, view);  // queued by the service until the commit
    return view;
  });
}

std::pair<store::OrderView, bool> orderSetPriority(const ordersContext& c, std::int64_t establishmentID,
                                                   std::int64_t orderID, std::int64_t userID, bool priority,
                                                   store::Time now) {
  return c.work.Run([&] {
    std::pair<store::OrderView, bool> set =
        c.orderPriority.SetOrderPriority(establishmentID, orderID, userID, priority, now);
    if (set.second) announce(c, set.first);
    return set;
  });
}

store::OrderView orderCancelByClient(const ordersContext& c, const store::OrderContext& ctx,
                                     std::int64_t establishmentID, std::int64_t tableID, std::int64_t orderID,
                                     std::string_view clientID, store::Time now) {
  return c.work.Run([&] {
    store::OrderView view = c.orders.CancelClientOrder(ctx, establishmentID, tableID, orderID, clientID, now);
    announce(c, view);
    return view;
  });
}

void ordersExpire(const ordersContext& c, store::Time now, const std::function<void(const std::exception&)>& failed,
                  const std::function<void(const store::ExpiredOrders&)>& recorded) {
  // Not one unit: the store closes each order on its own, so one that fails
  // leaves the others closed.
  store::ExpiredOrders swept;
  try {
    swept = c.orders.ExpireOrders(now, 6);
  } catch (const std::exception& e) {
    failed(e);
    return;
  }
  recorded(swept);
  for (const store::OrderView& view : swept.Orders) announce(c, view);
}

}  // namespace corvanel::web::orders
