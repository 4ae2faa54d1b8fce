#pragma once
// The iFood negotiations: one row per dispute in ifood_negotiations, holding
// the current offer, iFood's outcome ("status"), the staff's answer
// ("response", "decision") and its send queue ("attempts", "next_at").
// The records are those of store/ifood_negotiation.h.
//
// Every operation is scoped by the establishment and the iFood store
// (merchant UUID, lower case) of the runtime. Instants are the store's
// millisecond stamps, so their text order is their time order. Failures
// throw (store/errors.h) under the operation's step words ("save iFood
// dispute: …"); NotFound and Conflict stay recognisable through them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ifoodformats/instant.h"
#include "store/ifood_negotiation.h"
#include "store/records_store.h"

namespace corvanel::store {

// The send states of a staff answer, as stored in "response".
inline constexpr std::string_view IFoodNegotiationQueued = "queued";
inline constexpr std::string_view IFoodNegotiationSent = "sent";
inline constexpr std::string_view IFoodNegotiationFailed = "failed";

class IFoodNegotiationStore {
 public:
  virtual ~IFoodNegotiationStore() = default;

  // At most 50 answers to send: "queued" rows of an "OPEN" negotiation whose
  // next time is at or before `now` and whose deadline is after it, by next
  // time, then id. Throws when a decision or deadline does not read back.
  virtual std::vector<IFoodQueuedNegotiation> DueIFoodNegotiations(std::int64_t establishmentID,
                                                                   std::string_view merchantID, Time now) = 0;

  // Records one send of negotiation `id`: sets the response word and the
  // next time and counts one more attempt, only while the row is still
  // "queued" and "OPEN" (a settlement stored meanwhile wins); anything else
  // changes nothing.
  virtual void FinishIFoodNegotiation(std::int64_t establishmentID, std::string_view merchantID, std::int64_t id,
                                      std::string_view response, Time next) = 0;

  // One negotiation that has an offer, with the ticket's display number when
  // a ticket of the order exists. NotFound otherwise.
  virtual store::IFoodNegotiation IFoodNegotiation(std::int64_t establishmentID, std::string_view merchantID,
                                                   std::int64_t id) = 0;

  // At most 200 negotiations that have an offer: the "OPEN" ones by
  // deadline, nearest first, then the others newest first (by id).
  virtual std::vector<store::IFoodNegotiation> IFoodNegotiations(std::int64_t establishmentID,
                                                                 std::string_view merchantID) = 0;

  // Queues the staff's answer to negotiation `id` in one write transaction:
  // accepted only while the row is "OPEN", its deadline is after `now`, the
  // offer Allows the decision and no answer is queued or sent (an empty or
  // "failed" response); the decision then takes the offer's dispute id and
  // is due at `now` with no attempts. NotFound for no such negotiation,
  // Conflict for any refusal.
  virtual void QueueIFoodNegotiation(std::int64_t establishmentID, std::string_view merchantID, std::int64_t id,
                                     const IFoodNegotiationDecision& decision, Time now) = 0;

  // Stores a dispute's offer, created by iFood at `eventAt`. A new dispute
  // makes a row; an existing one takes the offer and its deadline only when
  // it is of the same order, the event is later than the offer it has, and
  // it has no offer yet or no answer queued or sent. Nothing else changes;
  // a repeated event changes nothing.
  virtual void SaveIFoodDispute(std::int64_t establishmentID, std::string_view merchantID, std::string_view orderID,
                                const IFoodNegotiationOffer& offer, const ifood::Instant& eventAt) = 0;

  // Stores a settlement (iFood's outcome) created at `eventAt`. A new
  // dispute makes a row without an offer; an existing row of the same order
  // takes the status when it is "OPEN", or when it is "ALTERNATIVE_REPLIED",
  // the new status is another and the event is not older than the one that
  // set it.
  virtual void SaveIFoodSettlement(std::int64_t establishmentID, std::string_view merchantID, std::string_view orderID,
                                   const IFoodNegotiationSettlement& settlement, const ifood::Instant& eventAt) = 0;
};

}  // namespace corvanel::store
