/*
 * Carries out the changes to web orders, their payments, courier notices and settings, and tells
 * the rest of the program about them. A change first runs as a store write in a unit of work; then
 * come the kitchen event where one applies, the caller's `recorded` callback and a WebOrderChanged
 * notice on the bus. act holds that sequence for the staff actions, while the payment, pause and
 * submit commands spell out their own variants. If a write throws, the exception reaches the
 * caller before any follow-up is queued, except for automatic acceptance and the kitchen
 * follow-up, which absorb failures. KitchenOrderChanged works in the other direction, from a
 * kitchen order to its web order.
 */
#include "features/weborders/weborders_commands.h"

#include <chrono>
#include <exception>
#include <string>

#include "db/read_deadline.h"
#include "events/bus.h"
#include "features/orders/orders.h"
#include "logging/logging.h"

namespace corvanel::web::weborders {
namespace {

// How long the follow-up of a kitchen order waits for its web order.
constexpr auto kFollowLimit = std::chrono::seconds(2);

}  // namespace

// Each command runs its write in its own unit and queues what follows once
// that unit has returned, so the steps run after the commit with the writer
// given back: a step such as the caller's audit row writes again, which it
// could not do from inside the unit's own after-commit list (the unit still
// holds the writer there). Handlers and jobs call the commands outside any
// unit, so the steps run at once.

webOrderCommands::webOrderCommands(Core& core, store::UnitOfWork& work, store::WebOrderStore& webOrders,
                                   store::WebOrderLinkStore& links, store::EstablishmentStore& establishments)
    : core_(core), work_(work), webOrders_(webOrders), links_(links), establishments_(establishments) {}

// The step keeps its own copy of the notice, as the caller's may be gone when it runs. It also
// holds `this`, so the commands object must outlive queued steps.
void webOrderCommands::announce(std::int64_t establishmentID, corvanel::weborders::Notice notice) const {
  work_.AfterCommit([this, establishmentID, notice = std::move(notice)] {
    core_.Bus().Publish(corvanel::weborders::WebOrderChanged{.establishmentID = establishmentID, .notice = notice});
  });
}

// `k` says what the write did to the kitchen order: created it, changed it or left it alone.
// `notice` builds the bus message from the order as the write returned it.
store::WebOrder webOrderCommands::act(std::int64_t establishmentID, const std::function<store::WebOrder()>& write,
                                      kitchen k, const Recorded& recorded,
                                      const std::function<corvanel::weborders::Notice(const store::WebOrder&)>& notice) const {
  store::WebOrder order = work_.Run(write);
  // A web order may have no kitchen order, for which there is nothing to publish; this lets Cancel
  // pass kitchen::changed in either case.
  if (k != kitchen::untouched && order.Order) {
    // The order service queues the announcement on the same unit of work.
    corvanel::orders::Service& service = core_.Service<corvanel::orders::Service>();
    if (k == kitchen::created) {
      service.PublishCreated(*order.Order);
    } else {
      service.Publish(*order.Order);
    }
  }
  // Both are captured by value for a later run. `recorded` may be empty, and calling an empty
  // std::function throws.
  work_.AfterCommit([recorded, order] {
    if (recorded) recorded(order);
  });
  // `notice` is called here and only its result is queued, so it may capture the caller's locals
  // by reference, as Reassign does.
  announce(establishmentID, notice(order));
  return order;
}

namespace {

// The notice of a staff action: the order with its courier.
corvanel::weborders::Notice withCourier(const store::WebOrder& order) {
  return corvanel::weborders::Notice{.ID = order.ID, .CourierID = order.CourierID};
}

}  // namespace

// Creation and automatic acceptance are two units on purpose: the order is committed before
// acceptance is tried, so a failed acceptance cannot undo it. Returns the accepted order, or the
// one first created when acceptance is off or fails.
store::WebOrder webOrderCommands::Submit(const store::OrderContext& ctx, std::int64_t establishmentID,
                                         const store::WebOrderInput& in, store::Time now, bool autoAccept,
                                         const Recorded& created, const Recorded& accepted) const {
  store::WebOrder order = work_.Run([&] { return webOrders_.CreateWebOrder(ctx, establishmentID, in, now); });
  work_.AfterCommit([created, order] {
    if (created) created(order);
  });
  if (autoAccept) {
    try {
      // std::nullopt stands where Accept passes a user: no staff member took this order.
      store::WebOrder taken = work_.Run(
          [&] { return webOrders_.AcceptWebOrder(ctx, establishmentID, order.ID, std::nullopt, now); });
      if (taken.Order) {
        core_.Service<corvanel::orders::Service>().PublishCreated(*taken.Order);  // queued by the service
      }
      work_.AfterCommit([accepted, taken] {
        if (accepted) accepted(taken);
      });
      // Moving is fine here because the queued step above already has its own copy.
      order = std::move(taken);
    } catch (const std::exception& ex) {
      // Only a warning: the customer's order exists and can still be taken through Accept.
      core_.logAt(logging::Level::Warn, "Pedido pela web não aceito automaticamente",
                  {{"error", ex.what()}, {"web_order_id", order.ID}});
    }
  }
  // One notice covers both steps and goes out whether or not the order was accepted.
  announce(establishmentID, corvanel::weborders::Notice{.ID = order.ID});
  return order;
}

store::WebOrder webOrderCommands::Accept(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                         store::Time now, const Recorded& recorded) const {
  // kitchen::created, because accepting is what brings the kitchen order into being. The order
  // context is empty here, whereas Submit passes the one it was given.
  return act(
      establishmentID,
      [&] { return webOrders_.AcceptWebOrder(store::OrderContext{}, establishmentID, webOrderID, userID, now); },
      kitchen::created, recorded, withCourier);
}

store::WebOrder webOrderCommands::Reject(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                         std::string_view reason, store::Time now, const Recorded& recorded) const {
  // No kitchen event follows a rejection, only the callback and the notice.
  return act(
      establishmentID, [&] { return webOrders_.RejectWebOrder(establishmentID, webOrderID, userID, reason, now); },
      kitchen::untouched, recorded, withCourier);
}

store::WebOrder webOrderCommands::Dispatch(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                           std::int64_t courierID, store::Time now, const Recorded& recorded) const {
  return act(
      establishmentID,
      [&] { return webOrders_.DispatchWebOrder(establishmentID, webOrderID, userID, courierID, now); },
      kitchen::untouched, recorded, withCourier);
}

store::WebOrder webOrderCommands::Reassign(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                           std::int64_t courierID, std::optional<std::int64_t> expectedCourierID,
                                           std::string_view reason, store::Time now,
                                           const Recorded& recorded) const {
  // The notice names both couriers, so that the one who loses the order can be told as well. The
  // new one comes from the written order; the previous one comes from the caller's
  // expectedCourierID, which is also handed to the write.
  return act(
      establishmentID,
      [&] {
        return webOrders_.ReassignWebOrderCourier(establishmentID, webOrderID, userID, courierID, expectedCourierID,
                                                  reason, now);
      },
      kitchen::untouched, recorded,
      [&expectedCourierID](const store::WebOrder& order) {
        corvanel::weborders::Notice notice = withCourier(order);
        notice.PreviousCourierID = expectedCourierID;
        notice.TransferLabel = store::WebOrderLabel(order.Mode, store::Number(order));
        return notice;
      });
}

store::WebOrder webOrderCommands::Deliver(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                          bool courier, store::Time now, const Recorded& recorded) const {
  // The flag picks the store's rule for a delivery by the courier or by staff; everything after
  // the write is the same.
  return act(
      establishmentID,
      [&] {
        return courier ? webOrders_.DeliverCourierWebOrder(establishmentID, webOrderID, userID, now)
                       : webOrders_.DeliverWebOrder(establishmentID, webOrderID, userID, now);
      },
      kitchen::changed, recorded, withCourier);
}

store::WebOrder webOrderCommands::Cancel(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                         std::string_view reason, store::Time now, const Recorded& recorded) const {
  return act(
      establishmentID, [&] { return webOrders_.CancelWebOrder(establishmentID, webOrderID, userID, reason, now); },
      kitchen::changed, recorded, withCourier);
}

// Does not go through act, since the callback needs the payment as well as the order. Nothing is
// published for the kitchen, and the notice carries the order's ID without a courier.
std::pair<store::WebOrder, store::BillPayment> webOrderCommands::AddPayment(
    std::int64_t establishmentID, std::int64_t webOrderID, const store::BillPaymentInput& in, std::int64_t userID,
    store::Time now, const std::function<void(const store::WebOrder&, const store::BillPayment&)>& recorded) const {
  std::pair<store::WebOrder, store::BillPayment> paid =
      work_.Run([&] { return webOrders_.AddWebOrderPayment(establishmentID, webOrderID, in, userID, now); });
  work_.AfterCommit([recorded, paid] {
    if (recorded) recorded(paid.first, paid.second);
  });
  announce(establishmentID, corvanel::weborders::Notice{.ID = paid.first.ID});
  return paid;
}

store::WebOrder webOrderCommands::VoidPayment(std::int64_t establishmentID, std::int64_t webOrderID,
                                              std::int64_t paymentID, std::string_view reason, std::int64_t userID,
                                              store::Time now, const Recorded& recorded) const {
  // Same sequence as AddPayment; the callback gets just the order as it stands after the voiding.
  store::WebOrder order = work_.Run(
      [&] { return webOrders_.VoidWebOrderPayment(establishmentID, webOrderID, paymentID, reason, userID, now); });
  work_.AfterCommit([recorded, order] {
    if (recorded) recorded(order);
  });
  announce(establishmentID, corvanel::weborders::Notice{.ID = order.ID});
  return order;
}

void webOrderCommands::SetPause(std::int64_t establishmentID, bool paused, std::string_view message,
                                const std::function<void()>& recorded) const {
  work_.Run([&] { webOrders_.SetWebOrdersPause(establishmentID, paused, message); });
  work_.AfterCommit([recorded] {
    if (recorded) recorded();
  });
  // An empty notice, with ID 0, means that the establishment's web ordering changed rather than
  // one order. SaveSettings and Maintain send the same.
  announce(establishmentID, corvanel::weborders::Notice{});
}

void webOrderCommands::SaveSettings(std::int64_t establishmentID, const store::WebOrderSettings& next) const {
  // Only this section changes; its normaliser runs in the same transaction.
  work_.Run([&] {
    // The cast picks the web-order base part of Settings, so the assignment replaces those fields
    // and leaves the others, such as the waitlist size, as they are stored at that moment.
    establishments_.UpdateSettings(establishmentID,
                                   [&next](store::Settings& s) { static_cast<store::WebOrderSettings&>(s) = next; });
  });
  announce(establishmentID, corvanel::weborders::Notice{});
}

// Publishes only when the write removed something, so dismissing the same notice twice sends one
// event. The result tells the caller which case it was.
bool webOrderCommands::dismissed(std::int64_t establishmentID, std::int64_t courierID,
                                 const std::function<bool()>& dismiss) const {
  const bool removed = work_.Run(dismiss);
  if (removed) {
    work_.AfterCommit([this, establishmentID, courierID] {
      core_.Bus().Publish(courNoticesDismissed{.establishmentID = establishmentID, .courierID = courierID});
    });
  }
  return removed;
}

bool webOrderCommands::DismissCourierNotice(std::int64_t establishmentID, std::int64_t courierID,
                                            std::int64_t noticeID) const {
  return dismissed(establishmentID, courierID, [&] {
    return webOrders_.DismissWebOrderCourierNotice(establishmentID, courierID, noticeID);
  });
}

bool webOrderCommands::DismissCourierNoticesThrough(std::int64_t establishmentID, std::int64_t courierID,
                                                    std::int64_t throughID) const {
  // One event covers the whole range, however many notices it removed.
  return dismissed(establishmentID, courierID, [&] {
    return webOrders_.DismissWebOrderCourierNoticesThrough(establishmentID, courierID, throughID);
  });
}

void webOrderCommands::KitchenOrderChanged(const store::OrderView& order) const {
  // Checked before the read, so kitchen orders of other channels cost no database access.
  if (order.Channel != "pickup" && order.Channel != "delivery") return;
  store::WebOrderLink link;
  try {
    // The deadline object lives until the end of the try block and so covers the link read. It
    // keeps a slow database from holding up whoever reported the kitchen change for more than
    // about two seconds.
    db::ReadDeadline limit(std::chrono::steady_clock::now() + kFollowLimit);
    link = links_.WebOrderLinkForOrder(order.EstablishmentID, order.ID);
  } catch (const std::exception&) {
    // No web order holds it, or the read failed or ran out of time: the
    // notice is dropped, and listeners catch up at the next one.
    return;
  }
  announce(order.EstablishmentID, corvanel::weborders::Notice{.ID = link.WebOrderID, .CourierID = link.CourierID});
}

void webOrderCommands::Maintain(store::Time now,
                                const std::function<void(const store::WebOrderMaintenance&)>& recorded) const {
  // Not one unit: the housekeeping commits each target on its own.
  const store::WebOrderMaintenance done = webOrders_.MaintainWebOrders(now);
  // Called directly and not through AfterCommit, as no unit is open here. It runs before the
  // notices and also when the housekeeping found nothing to do.
  if (recorded) recorded(done);
  // One notice for each establishment the housekeeping listed, without an order ID, however many
  // of its orders were touched.
  for (const std::int64_t est : done.Establishments) announce(est, corvanel::weborders::Notice{});
}

}  // namespace corvanel::web::weborders
