#pragma once
// Order revisions of iFood tickets: after iFood changes an order it has
// placed, the ticket takes the new lines, amounts and payments, and its
// kitchen order the added, changed, moved or cancelled lines, in one write
// transaction that also records the revision event (ifood_order_revisions),
// so each event is applied at most once. While a revision event of an order
// waits in the inbox, the order's revision is pending and its dispatch is
// held back.
//
// Failures throw (store/errors.h) under the step's words ("record iFood
// revision: …"); a missing ticket or station is NotFound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ifoodformats/instant.h"
#include "store/ifood_tickets_store.h"
#include "store/orders.h"
#include "store/records_store.h"

namespace corvanel::store {

// How the revision events of a ticket's order stand.
enum class IFoodRevisionPending {
  None,     // none waits: the order's detail is settled
  Pending,  // one waits and is still being tried
  Stalled,  // every one waiting has failed IFoodRevisionHoldAttempts times
};

// The failed attempts after which a waiting revision event no longer holds
// back the dispatch (with the worker's back-off, about 32 minutes). The
// event stays due and is still applied if the order's detail catches up.
inline constexpr std::int64_t IFoodRevisionHoldAttempts = 8;

// What HasPendingIFoodRevision finds.
struct IFoodPendingRevision {
  IFoodRevisionPending State = IFoodRevisionPending::None;
  // The ids of the stalled events when State is Stalled.
  std::vector<std::string> StalledEvents;

  bool operator==(const IFoodPendingRevision&) const = default;
};

class IFoodRevisionStore {
 public:
  virtual ~IFoodRevisionStore() = default;

  // Applies the revised ticket `revised` (projected from iFood's order
  // detail; its establishment, merchant and order ids find the stored
  // ticket, its StationID is the configured station for new kitchen lines)
  // as event `eventID` created at `changedAt`. In one write transaction:
  // records the event first (a second attempt of the same event changes
  // nothing), takes the lines, note, amounts, payments and sponsors onto the
  // stored ticket with RevisedAt = changedAt, and revises the kitchen order
  // of a ticket not yet dispatched. Returns the kitchen order when it
  // changed, for the caller to announce after the commit; nothing when the
  // event is older than the ticket's RevisedAt, was applied before, or the
  // kitchen did not change. Conflict for an empty event id or a zero
  // instant; NotFound when the ticket is missing or no station can take new
  // lines; validation failures as UpsertIFoodTicket's.
  virtual std::optional<OrderView> ApplyIFoodRevision(const store::IFoodTicket& revised, std::string_view eventID,
                                                      const ifood::Instant& changedAt, Time now) = 0;

  // Whether event `eventID` was applied to the establishment's ticket.
  virtual bool HasIFoodRevision(std::int64_t establishmentID, std::int64_t ticketID, std::string_view eventID) = 0;

  // Whether a revision event of the order of the establishment's ticket
  // (with this merchant id) waits in the inbox: Pending while one has no
  // attempt yet, or fewer than IFoodRevisionHoldAttempts failed ones;
  // Stalled when every waiting one has failed more often; None otherwise
  // (also for an unknown ticket). Read from the reader pool.
  virtual IFoodPendingRevision HasPendingIFoodRevision(std::int64_t establishmentID, std::int64_t ticketID,
                                                       std::string_view merchantID) = 0;

  // The ticket with exactly these establishment, merchant and order ids,
  // with its kitchen status; NotFound when there is none.
  virtual store::IFoodTicket IFoodRevisionTicket(std::int64_t establishmentID, std::string_view merchantID,
                                                 std::string_view orderID) = 0;
};

}  // namespace corvanel::store
