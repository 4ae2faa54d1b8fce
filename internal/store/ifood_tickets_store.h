#pragma once
// The iFood ticket: one marketplace order as the establishment keeps it,
// projected from iFood's order detail (ifood/projection.h) and mirrored by a
// kitchen order. Amounts are cents as the marketplace states them; instants
// are the marketplace's (ifood::Instant, years 1 to 9999).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ifoodformats/instant.h"
#include "store/orders.h"
#include "store/records_store.h"

namespace corvanel::store {

// One line of a ticket.
struct IFoodTicketItem {
  std::string ExternalID;  // the marketplace line's unique id
  std::string CatalogID;   // the marketplace catalogue id of the product
  std::string Name;        // may carry a quantity label ("21× Coxinha", "1,5 kg · Queijo")
  int Quantity = 1;        // 1 to 20
  std::int64_t UnitPriceCents = 0;
  std::int64_t TotalCents = 0;
  std::string Note;
  std::vector<OrderItemOption> Options;  // add-ons, flattened

  bool operator==(const IFoodTicketItem&) const = default;
};

// A sponsor of the order's benefits and the amount it covers.
struct IFoodSponsor {
  std::string Name;             // upper case
  std::int64_t ValueCents = 0;  // above 0

  bool operator==(const IFoodSponsor&) const = default;
};

struct IFoodPayment {
  std::string Method;
  std::string Brand;  // card brand, may be empty
  std::int64_t ValueCents = 0;
  std::int64_t ChangeForCents = 0;  // cash to give change for; 0 when none
  bool Prepaid = false;

  bool operator==(const IFoodPayment&) const = default;
};

struct IFoodTicket {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string MerchantID;  // lower case
  std::string ExternalID;  // the iFood order's id, lower case
  std::string DisplayID;
  std::string Type;    // "DELIVERY" or "TAKEOUT"
  std::string Fleet;   // "MERCHANT" or "IFOOD" for a delivery; empty for a takeout
  std::string Status;  // canonical marketplace status (IFoodRank)
  std::vector<IFoodTicketItem> Items;
  std::int64_t SubtotalCents = 0;
  std::int64_t DeliveryCents = 0;
  std::int64_t DiscountCents = 0;
  std::vector<IFoodSponsor> Sponsorships;
  std::int64_t FeesCents = 0;
  std::int64_t TotalCents = 0;
  std::int64_t PrepaidCents = 0;
  std::int64_t PendingCents = 0;
  std::vector<IFoodPayment> Payments;
  std::string Note;
  std::string Address;    // one line; own fleet only
  std::string Localizer;  // the customer's phone localizer; own fleet only
  std::string PickupCode;
  std::optional<ifood::Instant> ScheduledFor;  // preparation start of a scheduled order
  ifood::Instant CreatedAt;
  ifood::Instant ExternalAt;  // newest marketplace information applied
  std::optional<ifood::Instant> RevisedAt;
  std::optional<std::int64_t> OrderID;  // the kitchen order mirroring the ticket
  std::string KitchenStatus;
  std::int64_t StationID = 0;  // 0: the establishment's first active station

  bool operator==(const IFoodTicket&) const = default;
};

// The rank of a canonical marketplace status: PLACED 1, CONFIRMED 2,
// PREPARATION_STARTED 3, READY_TO_PICKUP 4, DISPATCHED 5, CONCLUDED and
// CANCELLED 6, anything else 0. Every decision about statuses uses it.
constexpr int ifoodRank(std::string_view status) {
  if (status == "PLACED") return 1;
  if (status == "CONFIRMED") return 2;
  if (status == "PREPARATION_STARTED") return 3;
  if (status == "READY_TO_PICKUP") return 4;
  if (status == "DISPATCHED") return 5;
  if (status == "CONCLUDED" || status == "CANCELLED") return 6;
  return 0;
}

// Whether the status is final (CONCLUDED or CANCELLED).
constexpr bool ifoodTerminal(std::string_view status) { return status == "CONCLUDED" || status == "CANCELLED"; }

// What UpsertIFoodTicket returns: the ticket as stored, and the kitchen
// order's view when the kitchen step created or closed one.
struct IFoodUpsert {
  IFoodTicket Ticket;
  std::optional<OrderView> Kitchen;
};

// The iFood tickets of the establishments and their kitchen orders.
//
// Failures throw (store/errors.h): a ticket that fails validation is a
// Conflict under the check's words ("invalid iFood amount: conflict"), thrown
// before any transaction; NotFound under "find iFood ticket" for a missing
// ticket and under "find active iFood station" when the mirror has no active
// station; database failures under the step's words ("write iFood ticket").
class IFoodTicketStore {
 public:
  virtual ~IFoodTicketStore() = default;

  // Whether a ticket has exactly these establishment, merchant and order ids
  // (compared as given: no trimming, no case folding).
  virtual bool HasIFoodTicket(std::int64_t establishmentID, std::string_view merchantID, std::string_view orderID) = 0;

  // One ticket of the establishment by row id, with its kitchen status.
  virtual store::IFoodTicket IFoodTicket(std::int64_t establishmentID, std::int64_t ticketID) = 0;

  // Every unfinished ticket of the establishment and its 100 finished
  // tickets with the highest ids, highest id first.
  virtual std::vector<store::IFoodTicket> IFoodTickets(std::int64_t establishmentID) = 0;

  // Normalises and validates `ticket`, stores it when it is new or replaces
  // the stored one (newer marketplace information, never backwards in rank),
  // and creates or closes its kitchen order, all in one write transaction.
  // `now` stamps the kitchen order and decides whether a scheduled ticket is
  // due. The caller announces the returned kitchen view after the commit.
  virtual IFoodUpsert UpsertIFoodTicket(const store::IFoodTicket& ticket, Time now) = 0;
};

}  // namespace corvanel::store
