#pragma once
// The marketplace mirror's commands: the writes of an iFood ticket that other
// screens follow (the kitchen's order, the own fleet's courier board). Each
// announces what it changed once the write committed, after the unit of
// work the caller may have opened; a write that fails, or a caller's unit
// that rolls back, announces nothing. mirror_commands.cpp is the one place
// of the module that publishes. Store failures are thrown unchanged.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ifoodformats/instant.h"
#include "store/ifood_revisions_store.h"
#include "store/ifood_tickets_store.h"
#include "store/orders.h"
#include "store/records_store.h"

namespace corvanel::web::ifood {

struct ifoodContext;

// Stores a projected ticket (UpsertIFoodTicket) and announces its kitchen
// order, as a new order while it is "pending" and as a changed one
// otherwise.
store::IFoodUpsert ifoodStoreTicket(const ifoodContext& c, store::IFoodTicketStore& tickets,
                                    const store::IFoodTicket& ticket, store::Time now);

// Applies an order revision (ApplyIFoodRevision) and announces the kitchen
// order it changed, when it changed one; returns that order.
std::optional<store::OrderView> ifoodStoreRevision(const ifoodContext& c, store::IFoodRevisionStore& revisions,
                                                   const store::IFoodTicket& revised, std::string_view eventID,
                                                   const corvanel::ifood::Instant& createdAt, store::Time now);

// Tells the courier's board stream that one of his deliveries changed (a
// `web_order` notice), once what the caller wrote committed.
void ifoodCourierNotice(const ifoodContext& c, std::int64_t establishmentID, std::int64_t courierID);

}  // namespace corvanel::web::ifood
