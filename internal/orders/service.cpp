/*
 * Turns guest and staff carts into stored orders and tells the rest of the server about each order
 * made or changed. Both Request overloads end in guestOrder, while RequestStaff does its own
 * checks; all creation goes through CreateOrder, stamped with now(). Every notice then passes
 * through announce, which picks between publishing at once and waiting for the commit. Flags on
 * the event decide which handlers set up by Connect act on it.
 */
#include "orders/service.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "events/bus.h"
#include "netutil/text.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "store/errors.h"
#include "env/clock.h"

namespace corvanel::orders {

store::Time Service::now() const { return Now(); }

store::OrderView Service::Request(store::OrderContext ctx, std::string_view token, store::OrderInput input) {
  input.Allergy.clear();  // guests cannot send one
  store::CheckOrderShape(input);  // measured as sent: the note is not trimmed yet
  return guestOrder(std::move(ctx), Tables->TableByToken(token), std::move(input));
}

store::OrderView Service::Request(store::OrderContext ctx, const store::Table& table, store::OrderInput input) {
  input.Allergy.clear();
  store::CheckOrderShape(input);
  return guestOrder(std::move(ctx), table, std::move(input));
}

store::OrderView Service::guestOrder(store::OrderContext ctx, const store::Table& table, store::OrderInput input) {
  if (!table.Active) throw store::NotFound();
  input.Note = std::string(netutil::TrimSpace(input.Note));
  // Both Request overloads pass through here, so an author left in the caller's context cannot
  // reach CreateOrder.
  ctx.StaffAuthor.reset();
  store::OrderView view = Orders->CreateOrder(ctx, table.EstablishmentID, table.ID, input, now());
  announce(OrderChanged{.view = view, .created = true, .newOrder = true});
  return view;
}

store::OrderView Service::RequestStaff(std::int64_t establishmentID, std::int64_t tableID, std::int64_t userID,
                                       store::OrderInput input) {
  input.Note = std::string(netutil::TrimSpace(input.Note));
  input.Allergy = std::string(netutil::TrimSpace(input.Allergy));
  store::CheckOrderShape(input);
  const store::Table table = Tables->Table(establishmentID, tableID);
  if (!table.Active) throw store::NotFound();
  store::OrderView view =
      Orders->CreateOrder(store::OrderContext{.StaffAuthor = userID}, establishmentID, table.ID, input, now());
  PublishCreated(view);
  return view;
}

void Service::announce(OrderChanged e) {
  if (Work == nullptr) {
    bus_.Publish(e);
    return;
  }
  // The callback may run after the caller has returned, so it owns its copy of the event; it also
  // holds `this`, so the service must still exist at commit.
  Work->AfterCommit([this, e = std::move(e)] { bus_.Publish(e); });
}

void Service::PublishCreated(const store::OrderView& view) { announce(OrderChanged{.view = view, .created = true}); }

void Service::Publish(const store::OrderView& view) { announce(OrderChanged{.view = view}); }

const store::OrderView& Service::Changed(std::string_view previousStatus, const store::OrderView& view) {
  // Only the step into ready counts: "preparing" to ready sets the flag, ready to ready leaves it
  // false.
  const bool ready = view.Status == store::OrderReady && previousStatus != store::OrderReady;
  announce(OrderChanged{.view = view, .ready = ready});
  return view;
}

void PublishOrder(realtime::Hub& hub, const store::OrderView& view) { realtime::PublishRecord(hub, "order", view); }

void Connect(events::Bus& bus, realtime::Hub& hub, Followers followers) {
  bus.Subscribe<OrderChanged>("orders.realtime", [&hub](const OrderChanged& e) { PublishOrder(hub, e.view); });
  if (followers.Hooks) {
    // `followers` ends with this call, so each function is moved into its handler. Empty ones get
    // no subscription, which is why the handlers call theirs unchecked.
    bus.Subscribe<OrderChanged>("orders.hooks", [hooks = std::move(followers.Hooks)](const OrderChanged& e) {
      hooks(e.created ? "created" : "updated", e.view);
    });
  }
  if (followers.NewOrder) {
    bus.Subscribe<OrderChanged>("orders.push", [push = std::move(followers.NewOrder)](const OrderChanged& e) {
      if (e.newOrder) push(e.view);
    });
  }
  if (followers.Ready) {
    bus.Subscribe<OrderChanged>("orders.ready", [ready = std::move(followers.Ready)](const OrderChanged& e) {
      if (e.ready) ready(e.view);
    });
  }
}

}  // namespace corvanel::orders
