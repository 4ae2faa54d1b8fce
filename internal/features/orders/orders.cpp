// The order service of the server and the followers of its announcements.
//
// The guest's API is public_api.cpp (idempotency scope "table_order"), the
// staff's staff_api.cpp ("staff_order"); order_json.h holds the order shapes
// and the open-orders snapshot that the kitchen display and the calls
// module's staff snapshot use too.

#include "features/orders/orders.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "env/env.h"
#include "events/bus.h"
#include "features/guest/presence.h"
#include "features/orders/order_json.h"
#include "features/orders/orders_internal.h"
#include "features/push/notifications.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "store/orders.h"
#include "store/push_store.h"
#include "web/core.h"
#include "web/hooks.h"
#include "web/module.h"
#include "web/streams.h"

namespace corvanel::web::orders {

namespace {

// The orders module's state: the one order service of the server.
struct ordersState {
  explicit ordersState(events::Bus& bus) : service(bus) {}
  corvanel::orders::Service service;
};

// The order's later followers (the subscribers of
// events::Later<store::OrderView>), bound to the event and the view, queued
// as one job of kind "order".
void queueOrderHooks(const ordersContext& c, std::string_view event, const store::OrderView& view) {
  queueLater(c.core, "order", events::Later<store::OrderView>{.name = std::string(event), .event = view});
}

store::PushOrder pushOrder(const store::OrderView& view) {
  return store::PushOrder{
      .ID = view.ID, .EstablishmentID = view.EstablishmentID, .Status = view.Status, .TableLabel = view.TableLabel};
}

// The staff's push notice of a new or ready order, queued as one job of kind
// "order" on the event-hook runner: looking up the subscriptions is a read
// under the push service's lock that the guest's answer need not wait for.
// The runner keeps the order of effects: the notice follows the jobs queued
// before it (the order's "created" hooks) and precedes those queued after it
// (the "ready" hooks).
void queueOrderPush(const ordersContext& c, bool ready, const store::OrderView& view) {
  emitEventHooks(c.core, "order", ready ? "push_ready" : "push", {[&core = c.core, ready, order = pushOrder(view)] {
                   core.Service<push::pushService>().sendOrderPush(ready, order);
                 }});
}

}  // namespace

nlohmann::ordered_json OrderSnapshots::Snapshot(std::int64_t establishmentID, const store::OrderFilter& filter,
                                                std::string_view shape) const {
  return orderSnapshot(c_, establishmentID, filter, shape);
}

void registerOrders(Registrar& r) {
  Core& core = r.Core();
  r.Declare<orderCustomerGate>("guest orders' customer gate");
  auto& state = r.Own(std::make_unique<ordersState>(r.Bus()));
  corvanel::orders::Service& svc = state.service;
  svc.Tables = &r.Stores().tables;
  svc.Orders = &r.Stores().orders;
  svc.Work = &r.Stores().work;
  svc.Now = r.Env().now;
  r.Needs<push::pushService>("push");
  const auto& c = r.Own(std::make_unique<ordersContext>(ordersContext{
      .core = core,
      .service = svc,
      .guest = core.Service<guest::GuestGate>(),
      .tables = r.Stores().tables,
      .orders = r.Stores().orders,
      .orderPriority = r.Stores().orderPriority,
      .establishments = r.Stores().establishments,
      .work = r.Stores().work,
  }));
  r.Provide<corvanel::orders::Service>(svc);
  r.Provide<OrderSnapshots>(r.Own(std::make_unique<OrderSnapshots>(c)));

  corvanel::orders::Connect(
      r.Bus(), r.Hub(),
      corvanel::orders::Followers{
          .Hooks = [&c](std::string_view event, const store::OrderView& view) { queueOrderHooks(c, event, view); },
          .NewOrder = [&c](const store::OrderView& view) { queueOrderPush(c, false, view); },
          .Ready =
              [&c](const store::OrderView& view) {
                queueOrderPush(c, true, view);
                queueOrderHooks(c, "ready", view);
              },
      });

  // A changed order on the streams: the staff's (of the stream's sector,
  // when one is chosen) and the guest's JSON; the snapshots hold orders up
  // to "ordersWatermark".
  r.EventKind(
      "order",
      eventExtension{
          .Staff = [](const httpd::Request& req, const realtime::Event& ev) -> std::optional<streamEvent> {
            const store::OrderView* order = realtime::RecordOf<store::OrderView>(ev);
            if (!order) return std::nullopt;
            const std::optional<std::int64_t> sector = streamSector(req);
            if (sector && (!ev.SectorID || *ev.SectorID != *sector)) return std::nullopt;
            return sharedStreamEvent(ev, "staff.order", "order", [order] { return orderJSON("staff", *order); });
          },
          .Public = [](const realtime::Event& ev) -> std::optional<streamEvent> {
            const store::OrderView* order = realtime::RecordOf<store::OrderView>(ev);
            if (!order) return std::nullopt;
            return sharedStreamEvent(ev, "public.order", "order", [order] { return orderJSON("public", *order); });
          },
          .watermark = "ordersWatermark"});

  // Every minute and every hour: orders open for too long are closed. An
  // order that cannot be closed is logged and left for the next tick; the
  // others are announced. After the call expiry (phase 20).
  r.Extend<expiryJobs>(30, [&c](std::stop_token stop, std::chrono::system_clock::time_point at) {
    ordersExpire(
        c, at,
        [&c, &stop](const std::exception& e) {
          if (!stop.stop_requested()) c.core.logAt(logging::Level::Error, "Falha ao expirar pedidos", {{"error", e.what()}});
        },
        [&c](const store::ExpiredOrders& swept) {
          for (const store::OrderExpiryFailure& f : swept.Failures) {
            c.core.logAt(logging::Level::Error, "Falha ao expirar pedidos",
                         {{"order_id", f.OrderID}, {"establishment_id", f.EstablishmentID}, {"error", f.Error}});
          }
        });
  });

  registerPublicOrders(r, c);
  registerStaffOrders(r, c);
}

}  // namespace corvanel::web::orders
