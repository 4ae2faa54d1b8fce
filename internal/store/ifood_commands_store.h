#pragma once
// The queue of commands sent back to iFood about an order (confirm, start,
// ready, dispatch, cancel): one row per ticket and action in ifood_commands.
// Staff actions, the kitchen synchronisation and the courier assignment queue
// them; the runtime worker sends the due ones. Instants are the store's
// millisecond stamps, so their text order is their time order.
//
// Failures throw (store/errors.h) under the operation's step words ("queue
// iFood command: …").

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ifoodformats/instant.h"
#include "store/records_store.h"

namespace corvanel::store {

// The actions, as stored.
inline constexpr std::string_view IFoodActionConfirm = "confirm";
inline constexpr std::string_view IFoodActionStart = "start";
inline constexpr std::string_view IFoodActionReady = "ready";
inline constexpr std::string_view IFoodActionDispatch = "dispatch";
inline constexpr std::string_view IFoodActionCancel = "cancel";
// Checks the customer's delivery code at once; never queued.
inline constexpr std::string_view IFoodActionVerify = "verify";

// The states of a command.
inline constexpr std::string_view IFoodCommandQueued = "queued";
inline constexpr std::string_view IFoodCommandSent = "sent";
inline constexpr std::string_view IFoodCommandFailed = "failed";
inline constexpr std::string_view IFoodCommandObsolete = "obsolete";

// A due command.
struct IFoodCommand {
  std::int64_t ID = 0;
  std::int64_t TicketID = 0;
  std::string Action;
  std::string Value;  // the cancellation reason code of "cancel"; else empty
  int Attempts = 0;   // finished attempts since it was last queued

  bool operator==(const IFoodCommand&) const = default;
};

class IFoodCommandStore {
 public:
  virtual ~IFoodCommandStore() = default;

  // At most 50 "queued" commands of the establishment's tickets due at or
  // before `now`, by due time, then id; read from the reader pool.
  virtual std::vector<IFoodCommand> DueIFoodCommands(std::int64_t establishmentID, Time now) = 0;

  // Sets the state and next time of a command still "queued" whose ticket is
  // the establishment's and counts one more attempt; anything else changes
  // nothing.
  virtual void FinishIFoodCommand(std::int64_t establishmentID, std::int64_t commandID, std::string_view state,
                                  Time next) = 0;

  // Puts back a command the sender left untouched (its ticket could not be
  // read, a revision is pending): due again at `next`, attempts unchanged,
  // only while it is still "queued" and its ticket is the establishment's.
  virtual void DeferIFoodCommand(std::int64_t establishmentID, std::int64_t commandID, Time next) = 0;

  // The state of each action of the ticket's commands (empty without any);
  // read from the reader pool.
  virtual std::map<std::string, std::string> IFoodCommandStates(std::int64_t establishmentID,
                                                                std::int64_t ticketID) = 0;

  // Queues `action` for the establishment's ticket, due at `at`. A command of
  // that action already "failed" or "obsolete" is queued again with the new
  // value and no attempts; one "queued" or "sent" keeps its value and state.
  // A ticket of another establishment (or none) changes nothing, silently.
  virtual void QueueIFoodCommand(std::int64_t establishmentID, std::int64_t ticketID, std::string_view action,
                                 std::string_view value, Time at) = 0;

  // iFood reported that a requested cancellation failed at `failedAt`: every
  // "cancel" sent at or before then for the establishment's unfinished
  // ticket of that merchant and order becomes "failed", so staff may ask
  // again.
  virtual void RejectIFoodCancellation(std::int64_t establishmentID, std::string_view merchantID,
                                       std::string_view orderID, const ifood::Instant& failedAt) = 0;
};

}  // namespace corvanel::store
