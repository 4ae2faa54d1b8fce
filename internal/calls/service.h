#pragma once
// The call service: the one way guests' requests and staff actions change
// waiter calls. It finds a table by its public token (an inactive table
// looks like a missing one), opens a guest's call or returns the one already
// open, performs the staff transitions and, after each committed change,
// reads the call's full view and hands it to the notification callbacks.
//
// The service knows nothing of the web layer: the server installs the
// callbacks once, right after building it (Connect does the usual wiring:
// publish on the realtime hub, then queue hooks and push notices). With no
// callbacks it is a plain front-end of the stores. It keeps no mutable state
// and is shared by every request and the maintenance loop; callbacks run
// synchronously on the caller's thread after the store committed, so the
// `call` event is out before the caller answers. Callbacks must not block.
//
// Failures throw: InvalidCallType for a type other than "waiter" or "bill";
// every other failure comes from the stores unchanged (store::NotFound,
// store::Conflict, database errors).

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "store/calls.h"
#include "store/records.h"
#include "store/registries.h"
#include "store/tables.h"

namespace corvanel::realtime {
class Hub;
}

namespace corvanel::calls {

// A call type other than "waiter" or "bill": "invalid call type".
class InvalidCallType : public std::runtime_error {
 public:
  InvalidCallType() : std::runtime_error("invalid call type") {}
};

using ViewCallback = std::function<void(const store::CallView&)>;

class Service {
 public:
  store::TableStore* Tables = nullptr;  // only TableByToken is used
  store::CallStore* Calls = nullptr;    // may also be a store::CallReopener
  store::Clock Now;                     // empty: the system clock
  ViewCallback Notify;                  // after a change of a call
  ViewCallback Created;                 // once more after a call was created
  ViewCallback NotifyCreated;           // instead of Notify for a newly created call

  // Now() when set, else the system clock.
  store::Time now() const;

  // The active table with this token and its open calls, oldest first.
  // NotFound for an unknown token and for an inactive table alike.
  std::pair<store::Table, std::vector<store::Call>> OpenForTable(std::string_view token);

  // Opens a call of `type` at the table with this token, or returns the open
  // call of the same table, button and type (created = false: no callback
  // runs). Without a button the establishment's built-in button of the type
  // is used. `client` is the guest and page language recorded on a new call.
  // A new call runs NotifyCreated (else Notify) and then Created, unless
  // reading its view fails: the call is still returned.
  std::pair<store::Call, bool> Request(std::string_view token, std::string_view type,
                                       const store::CallButton* button, const store::CallClient& client = {});

  // The establishment's open calls, only those of the sector when given.
  std::vector<store::CallView> Open(std::int64_t establishmentID, std::optional<std::int64_t> sectorID);

  // pending → acknowledged by the user; then Notify (a failed view read is
  // ignored). NotFound / Conflict from the store.
  void Acknowledge(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID);
  // open → done by the user; then Notify as Acknowledge.
  void Complete(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID);
  // open → done by the user, reason "released"; then Notify. A failed view
  // read is thrown although the release stays committed.
  void Release(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID);
  // Undoes the user's recent completion; Conflict when the call store cannot
  // reopen. Then Notify; a failed view read is thrown as in Release.
  void Reopen(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID);

  // Closes every call past its establishment's auto-close time at `now`
  // (the maintenance run's time) and runs Notify for each; returns them.
  std::vector<store::CallView> Expire(store::Time now);

 private:
  void transition(void (store::CallStore::*op)(std::int64_t, std::int64_t, std::int64_t, store::Time),
                  std::int64_t establishmentID, std::int64_t callID, std::int64_t userID);
};

// Publishes the view on the hub, for its establishment, as an event of kind
// "call" carrying a copy of the view, its table, change sequence and sector.
void PublishCall(realtime::Hub& hub, const store::CallView& view);

// What the server does about a call change besides publishing it. Either may
// be empty; neither may block.
struct Followers {
  // Queues the call hooks with the event name: "created" for the first
  // version of a new call, "updated" for every other change.
  std::function<void(std::string_view event, const store::CallView&)> Hooks;
  // Sends the staff push notice of a new call.
  ViewCallback NewCall;
};

// Installs the service's callbacks: Notify publishes the change and queues
// the hooks as "updated"; NotifyCreated publishes it and queues them as
// "created"; Created sends the push notice. The hub must outlive the service.
void Connect(Service& service, realtime::Hub& hub, Followers followers);

}  // namespace corvanel::calls
