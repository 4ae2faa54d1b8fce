#pragma once
// The iFood event inbox: events polled from the marketplace are stored here
// before they are acknowledged, then applied by the runtime worker, which
// records every attempt. Two tables: ifood_event_inbox (one row per event)
// and ifood_event_processing (at most one row per event, from its first
// attempt).
//
// Instants are the marketplace's (ifood::Instant, years 1 to 9999): only its
// plain struct is used here. Texts of instants in the tables have exactly
// nine fraction digits and "Z" (ifood::eventTimestamp), so that their text
// order is their time order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ifoodformats/instant.h"

namespace corvanel::store {

// One stored event.
struct IFoodInboxEvent {
  std::string ID;          // a UUID, lower-cased when stored
  std::string MerchantID;  // a UUID, lower-cased when stored
  std::string OrderID;     // empty or a UUID, lower-cased when stored
  std::string Code;        // 1 to 128 of A-Z a-z 0-9 - . _
  std::string FullCode;    // empty or as Code
  ifood::Instant CreatedAt;
  std::string Metadata;  // a canonical document of ours (revision, negotiation) or empty

  bool operator==(const IFoodInboxEvent&) const = default;
};

// A stored event that is due, with the attempts recorded before.
struct IFoodPendingEvent {
  IFoodInboxEvent Event;
  std::int64_t Attempts = 0;

  bool operator==(const IFoodPendingEvent&) const = default;
};

// Where a poll cycle puts the events it is about to acknowledge.
class IFoodEventSink {
 public:
  virtual ~IFoodEventSink() = default;

  // Stores the events in one transaction, each under its own savepoint.
  // Every event is brought to canonical form first (ifood::normalizeInboxEvent);
  // the first refusal is thrown and nothing is written. An event already
  // stored identically is a repeat and changes nothing; one stored without
  // metadata and now given metadata gets it and is due again with no
  // attempts. An event whose id is held by a different event is refused
  // alone: the result lists the refused ids (as given), the others are
  // stored. A database failure throws "iFood inbox: …" and nothing is
  // written.
  virtual std::vector<std::string> StoreEvents(const std::vector<IFoodInboxEvent>& events) = 0;
};

class IFoodInboxStore : public IFoodEventSink {
 public:
  // At most 50 events of `merchantID` (case ignored) that have no
  // attempt yet, or whose last attempt failed and whose next time is at or
  // before `now`; by creation time, then id. Throws when a row does not read
  // back.
  virtual std::vector<IFoodPendingEvent> DueEvents(std::string_view merchantID, const ifood::Instant& now) = 0;

  // Records one attempt at event `id` (case ignored): the first creates its processing row
  // with 1 attempt; a later one on an event not done adds an attempt and
  // sets done and the next time; an event done is left unchanged. Only a
  // database failure throws.
  virtual void FinishEvent(std::string_view id, bool done, const ifood::Instant& next) = 0;
};

}  // namespace corvanel::store
