#pragma once
// Own-fleet iFood deliveries and the establishment's couriers
// (ifood_courier_assignments, at most one row per ticket): which courier
// takes a delivery that the establishment carries itself ("DELIVERY" with
// fleet "MERCHANT"), when it left and when iFood confirmed the customer's
// delivery code.
//
// Every operation takes the merchant id the runtime is bound to and requires
// the ticket to carry it; all but NoteIFoodCourierDispatch also require the
// ticket's document to say "type" "DELIVERY" and "fleet" "MERCHANT". An
// active courier of an establishment is one of its users with role
// "courier", active and not deleted.
//
// Failures throw (store/errors.h) under the operation's step words; a
// NotFound or Conflict keeps its type through them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ifoodformats/instant.h"
#include "store/records_store.h"

namespace corvanel::store {

// The assignment of a delivery as the panel shows it.
struct IFoodCourierAssignment {
  std::int64_t CourierID = 0;  // the assigned user when of the ticket's establishment; else 0
  std::string CourierName;     // that user's name, or empty
  bool Active = false;         // the assigned user is an active courier of the establishment
  Time AssignedAt{};
  std::optional<Time> VerifiedAt;  // when iFood confirmed the delivery code

  bool operator==(const IFoodCourierAssignment&) const = default;
};

// One dispatched delivery on the courier board.
struct IFoodCourierDelivery {
  std::int64_t TicketID = 0;
  std::string DisplayID;          // the order number people read
  std::string Address;            // the ticket's delivery address; empty when absent
  std::int64_t PendingCents = 0;  // the amount to collect from the customer
  Time DispatchedAt{};            // dispatched_at, or the ticket's external time when that is null
  std::optional<Time> VerifiedAt;

  bool operator==(const IFoodCourierDelivery&) const = default;
};

// A delivery a courier may submit the customer's code for.
struct IFoodDeliveryToVerify {
  std::string OrderID;    // the iFood order id (the ticket's external id)
  bool Verified = false;  // iFood already confirmed its code
};

class IFoodCourierStore {
 public:
  virtual ~IFoodCourierStore() = default;

  // Assigns `courierID` to the ticket, the assignment made by `assignedBy`,
  // in one immediate write transaction. The assigning user must be an
  // active, not deleted user of the establishment who is not a courier
  // (else NotFound), the courier an active courier of it (else
  // WebOrderError "invalid"/"courierId").
  // Before dispatch: the ticket must be "READY_TO_PICKUP"; while its
  // "dispatch" command is "queued" or "sent" the same courier changes
  // nothing and another is a Conflict; otherwise the assignment is written
  // without a dispatch time and the dispatch command is queued (re-queued
  // with no attempts whatever its state), due at `now`.
  // In transit: the ticket must be "DISPATCHED", not validated, and its
  // current courier (if any) no longer an active courier (else Conflict);
  // the new assignment keeps the old dispatch time, or the ticket's
  // external time when there was none.
  // An existing assignment is overwritten and loses its validation time.
  // Steps: "begin iFood courier assignment", "find iFood order for courier
  // assignment", "assign iFood courier", "queue assigned iFood dispatch",
  // "commit iFood courier assignment".
  virtual void AssignIFoodCourier(std::int64_t establishmentID, std::int64_t ticketID, std::int64_t assignedBy,
                                  std::int64_t courierID, std::string_view merchantID, bool beforeDispatch,
                                  Time now) = 0;

  // Succeeds when the ticket is an own-fleet delivery in "READY_TO_PICKUP"
  // whose assigned courier is an active courier of the establishment;
  // otherwise NotFound under "check iFood courier before dispatch".
  virtual void CheckIFoodCourierDispatch(std::int64_t establishmentID, std::int64_t ticketID,
                                         std::string_view merchantID) = 0;

  // The ticket's assignment, the assigned user looked up only within the
  // establishment; none without one. Failures: "find iFood courier
  // assignment" (a stored time that does not read is thrown as it is).
  virtual std::optional<store::IFoodCourierAssignment> IFoodCourierAssignment(std::int64_t establishmentID,
                                                                              std::int64_t ticketID,
                                                                              std::string_view merchantID) = 0;

  // The establishment's "DISPATCHED" own-fleet deliveries whose assigned
  // courier is an active courier of it (only `courierID`'s when given),
  // ordered by dispatch instant, then ticket id. Failures: "list iFood
  // courier deliveries", "read iFood courier delivery".
  virtual std::vector<IFoodCourierDelivery> IFoodCourierDeliveries(std::int64_t establishmentID,
                                                                   std::string_view merchantID,
                                                                   std::optional<std::int64_t> courierID) = 0;

  // The delivery `courierID` may submit a code for: the ticket
  // "DISPATCHED", own-fleet, assigned to that courier, who is an active
  // courier of the establishment. Otherwise NotFound under "find iFood
  // delivery for verification".
  virtual IFoodDeliveryToVerify IFoodCourierVerification(std::int64_t establishmentID, std::int64_t ticketID,
                                                         std::int64_t courierID, std::string_view merchantID) = 0;

  // Records that iFood confirmed the delivery code, for a "DISPATCHED" or
  // "CONCLUDED" own-fleet delivery: without an assignment one is made with
  // no courier, dispatched at the ticket's external time and validated at
  // `now`; an unvalidated assignment with no courier or with `courierID` is
  // validated at `now`; anything else changes nothing. When the writer
  // becomes free only after `deadline`, nothing is written and it throws.
  // Failures: "note iFood delivery code validation".
  virtual void MarkIFoodCourierVerified(std::int64_t establishmentID, std::int64_t ticketID, std::int64_t courierID,
                                        std::string_view merchantID, Time now,
                                        std::chrono::steady_clock::time_point deadline) = 0;

  // Sets the assignment's dispatch time to `at` while it has none and the
  // ticket is "DISPATCHED"; without an assignment nothing happens.
  // Failures: "note iFood courier dispatch".
  virtual void NoteIFoodCourierDispatch(std::int64_t establishmentID, std::int64_t ticketID,
                                        std::string_view merchantID, const ifood::Instant& at) = 0;
};

}  // namespace corvanel::store
