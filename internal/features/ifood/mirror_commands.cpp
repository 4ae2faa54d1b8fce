#include "features/ifood/mirror_commands.h"

#include <string>

#include "events/bus.h"
#include "features/ifood/runtime.h"
#include "features/orders/orders.h"
#include "orders/service.h"
#include "web/core.h"
#include "weborders/weborder_events.h"

namespace corvanel::web::ifood {

// Each command runs its write in a unit of work and queues its
// announcements once that unit returned: at once when the caller opened no
// unit, after the caller's commit otherwise, and never when it rolls back.

namespace {

// The order service queues its announcement on the same unit of work, so it
// keeps its place among the command's other announcements.
void announceKitchen(const ifoodContext& c, const store::OrderView& order, bool created) {
  corvanel::orders::Service& service = c.core.Service<corvanel::orders::Service>();
  if (created) {
    service.PublishCreated(order);
  } else {
    service.Publish(order);
  }
}

}  // namespace

store::IFoodUpsert ifoodStoreTicket(const ifoodContext& c, store::IFoodTicketStore& tickets,
                                    const store::IFoodTicket& ticket, store::Time now) {
  store::IFoodUpsert stored = c.work.Run([&] { return tickets.UpsertIFoodTicket(ticket, now); });
  if (stored.Kitchen) announceKitchen(c, *stored.Kitchen, stored.Kitchen->Status == "pending");
  return stored;
}

std::optional<store::OrderView> ifoodStoreRevision(const ifoodContext& c, store::IFoodRevisionStore& revisions,
                                                   const store::IFoodTicket& revised, std::string_view eventID,
                                                   const corvanel::ifood::Instant& createdAt, store::Time now) {
  std::optional<store::OrderView> kitchen =
      c.work.Run([&] { return revisions.ApplyIFoodRevision(revised, eventID, createdAt, now); });
  if (kitchen) announceKitchen(c, *kitchen, false);
  return kitchen;
}

void ifoodCourierNotice(const ifoodContext& c, std::int64_t establishmentID, std::int64_t courierID) {
  c.work.AfterCommit([&core = c.core, establishmentID, courierID] {
    core.Bus().Publish(corvanel::weborders::WebOrderChanged{
        .establishmentID = establishmentID, .notice = corvanel::weborders::Notice{.ID = 0, .CourierID = courierID}});
  });
}

}  // namespace corvanel::web::ifood
