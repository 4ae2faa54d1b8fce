#pragma once
// The order service: the thin layer between the web handlers and the order
// store. It creates guests' orders (by the table's public token) and staff's
// orders (by table id), checking the cart's shape before any database work,
// and announces every created or changed order as an OrderChanged event on
// the bus it was built with, after the store committed.
//
// The service knows nothing of the web layer: the server subscribes its
// followers on the bus while building it (Connect does the usual wiring:
// publish on the realtime hub, then queue the order hooks, then the staff's
// push notices). It keeps no mutable state and is shared by every request;
// subscribers run synchronously on the caller's thread and must not block.
//
// Failures throw and publish nothing: store::OrderError for a refused cart,
// store::NotFound for a missing or inactive table (and the store's other
// not-found cases), database failures unchanged.

#include <cstdint>
#include <functional>
#include <string_view>

#include "env/clock.h"
#include "store/orders.h"
#include "store/records_store.h"
#include "store/tables_store.h"
#include "store/unit_of_work.h"

namespace corvanel::realtime {
class Hub;
}
namespace corvanel::events {
class Bus;
}

namespace corvanel::orders {

// Pricing of one cart line (the store prices every line of a new order with
// it; the web-order quote uses it too).
using store::PriceItem;
using store::PricedLine;

// Published once per announced version of an order, with its full view.
struct OrderChanged {
  store::OrderView view;
  bool created = false;   // the order's first announcement
  bool newOrder = false;  // a guest's new order: the staff are told by push
  bool ready = false;     // the change made the order ready
};

class Service {
 public:
  // The bus must outlive the service.
  explicit Service(events::Bus& bus) : bus_(bus) {}

  store::TableStore* Tables = nullptr;  // TableByToken and Table are used
  store::OrderStore* Orders = nullptr;
  // The store's unit of work: an announcement made while a unit is open on
  // the calling thread waits for its commit, and is dropped when it rolls
  // back. Without one (tests of the rules alone) it is made at once.
  store::UnitOfWork* Work = nullptr;
  store::Clock Now;  // the server's clock, set while the module registers

  // Now().
  store::Time now() const;

  // A guest's order from the table page of `token`. `ctx` carries the
  // guest's client id and, when signed in, the customer account; it never
  // makes a staff order. The allergy is dropped, the shape checked on the
  // cart as sent, the note trimmed; then the order is created at now() and
  // announced as a new order (with the staff's push notice).
  store::OrderView Request(store::OrderContext ctx, std::string_view token, store::OrderInput input);
  // The same for the table that the caller already looked up by its token
  // (NotFound when it is not active).
  store::OrderView Request(store::OrderContext ctx, const store::Table& table, store::OrderInput input);

  // A staff member's order for the establishment's table: note and allergy
  // trimmed, the shape checked, the live, active table looked up, the order
  // created with `userID` as its author at now() and announced (without a
  // push notice).
  store::OrderView RequestStaff(std::int64_t establishmentID, std::int64_t tableID, std::int64_t userID,
                                store::OrderInput input);

  // The announcements below, the creations' above included, are published
  // once the write they follow committed (see Work).
  //
  // Announces an order created by any path (the two above, web orders, the
  // marketplace projection): its hooks run as "created".
  void PublishCreated(const store::OrderView& view);
  // Announces a changed order.
  void Publish(const store::OrderView& view);
  // Announces an order after an action that succeeded, given the status it
  // had before; when the order became ready by it, the ready followers run
  // too. Returns the view. (A failed action throws before this is reached,
  // so nothing is announced for it.)
  const store::OrderView& Changed(std::string_view previousStatus, const store::OrderView& view);

 private:
  // A guest's order once its shape passed: the table must be active.
  store::OrderView guestOrder(store::OrderContext ctx, const store::Table& table, store::OrderInput input);
  // Publishes `e` on the bus after the open unit's commit (see Work).
  void announce(OrderChanged e);

  events::Bus& bus_;
};

// Publishes the view on the hub, for its establishment, as an event of kind
// "order" carrying a copy of the view, its table, change sequence and
// sector.
void PublishOrder(realtime::Hub& hub, const store::OrderView& view);

// What the server does about an order change besides publishing it. Any may
// be empty; none may block.
struct Followers {
  // Queues the order hooks with the event name: "created" for an order's
  // first announcement, "updated" for every other change.
  std::function<void(std::string_view event, const store::OrderView&)> Hooks;
  // The staff push notice of a guest's new order.
  std::function<void(const store::OrderView&)> NewOrder;
  // The staff push notice of a ready order, then the "ready" hooks.
  std::function<void(const store::OrderView&)> Ready;
};

// Subscribes the server's followers of order changes on the bus, in this
// order: publish on the hub; queue the hooks ("created" or "updated"); the
// new-order notice; the ready notice and hooks. Call it before the bus is
// sealed. The hub must outlive the bus's use.
void Connect(events::Bus& bus, realtime::Hub& hub, Followers followers);

}  // namespace corvanel::orders
