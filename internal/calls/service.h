#pragma once
// The call service: the one way guests' requests and staff actions change
// waiter calls. It finds a table by its public token (an inactive table
// looks like a missing one), opens a guest's call or returns the one already
// open, performs the staff transitions and, after each committed change,
// reads the call's full view and publishes it as a CallChanged event on the
// bus it was built with.
//
// The service knows nothing of the web layer: the server subscribes its
// followers on the bus while building it (Connect does the usual wiring:
// publish on the realtime hub, then queue hooks, then push notices). With
// no subscriber of CallChanged it is a plain front-end of the stores and
// reads no view. It keeps no mutable state and is shared by every request
// and the maintenance loop; subscribers run synchronously on the caller's
// thread after the store committed, so the `call` event is out before the
// caller answers. Subscribers must not block.
//
// Failures throw: InvalidCallType for a type other than "waiter" or "bill";
// every other failure comes from the stores unchanged (store::NotFound,
// store::Conflict, database errors).

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "env/clock.h"
#include "store/calls_store.h"
#include "store/records_store.h"
#include "store/registries.h"
#include "store/tables_store.h"

namespace corvanel::realtime {
class Hub;
}
namespace corvanel::events {
class Bus;
}

namespace corvanel::calls {

// A call type other than "waiter" or "bill": "invalid call type".
class InvalidCallType : public std::runtime_error {
 public:
  InvalidCallType() : std::runtime_error("invalid call type") {}
};

using ViewCallback = std::function<void(const store::CallView&)>;

// What a committed change did to the call. TableClosed: its table was
// disabled or deleted, which closed the call (reason "table_disabled").
// Moved: a table move took the open call to another table.
enum class Change { Created, Acknowledged, Completed, Released, Reopened, Expired, Cancelled, TableClosed, Moved };

// Published after each committed change of a call, once per call, with the
// call's full view read after the change.
struct CallChanged {
  store::CallView view;
  Change change = Change::Created;
};

class Service {
 public:
  // The bus must outlive the service.
  explicit Service(events::Bus& bus) : bus_(bus) {}

  store::TableStore* Tables = nullptr;  // only TableByToken is used
  store::CallStore* Calls = nullptr;    // may also be a store::CallReopener
  store::Clock Now;                     // the server's clock, set while the module registers
  // Told when reading a call's view after a committed change failed (the
  // change stands; it is only not published). Empty: nothing is told.
  std::function<void(std::int64_t callID, const std::exception&)> ViewLost;

  // Now().
  store::Time now() const;

  // The active table with this token and its open calls, oldest first.
  // NotFound for an unknown token and for an inactive table alike.
  std::pair<store::Table, std::vector<store::Call>> OpenForTable(std::string_view token);

  // Opens a call of `type` at the table with this token, or returns the open
  // call of the same table, button and type (created = false: nothing is
  // published). Without a button the establishment's built-in button of the
  // type is used. `client` is the guest and page language recorded on a new
  // call. A new call is published as Created, unless reading its view fails:
  // the call is still returned.
  std::pair<store::Call, bool> Request(std::string_view token, std::string_view type,
                                       const store::CallButton* button, const store::CallClient& client = {});

  // The active table with this token, without its calls. NotFound for an
  // unknown token and for an inactive table alike.
  store::Table ActiveTable(std::string_view token);

  // Request for a table the caller has just read through ActiveTable or
  // OpenForTable: the same checks and results, without reading the table
  // again (the write itself still refuses a table made inactive meanwhile).
  std::pair<store::Call, bool> Request(const store::Table& table, std::string_view type,
                                       const store::CallButton* button, const store::CallClient& client = {});

  // The establishment's open calls, only those of the sector when given.
  std::vector<store::CallView> Open(std::int64_t establishmentID, std::optional<std::int64_t> sectorID);

  // pending → acknowledged by the user; then publishes Acknowledged (a failed
  // view read is ignored). NotFound / Conflict from the store.
  void Acknowledge(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID);
  // open → done by the user; then publishes Completed as Acknowledge does.
  void Complete(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID);
  // open → done by the user, reason "released"; then publishes Released as
  // Acknowledge does: the release is committed, so a failed view read is
  // only told to ViewLost.
  void Release(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID);
  // Undoes the user's recent completion; Conflict when the call store cannot
  // reopen. Then publishes Reopened as Release does.
  void Reopen(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID);

  // Publishes a change that was made outside the service (a guest's
  // cancellation, a table closed or moved), with the call's view read after
  // it.
  void Notify(const store::CallView& view, Change change) { publish(view, change); }

  // Closes every call past its establishment's auto-close time at `now`
  // (the maintenance run's time) and publishes Expired for each, in the
  // order returned; returns them.
  std::vector<store::CallView> Expire(store::Time now);

 private:
  void transition(void (store::CallStore::*op)(std::int64_t, std::int64_t, std::int64_t, store::Time), Change change,
                  std::int64_t establishmentID, std::int64_t callID, std::int64_t userID);
  bool followed() const;
  // Reads the call's view after a committed change and publishes it; a
  // failed read goes to ViewLost.
  void announce(std::int64_t establishmentID, std::int64_t callID, Change change);
  void publish(const store::CallView& view, Change change);

  events::Bus& bus_;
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

// Subscribes the server's followers of call changes on the bus, in this
// order: publish the change on the hub; queue the hooks as "created" for a
// new call and "updated" for every other change; send the push notice of a
// new call. Call it before the bus is sealed. The hub must outlive the bus's
// use.
void Connect(events::Bus& bus, realtime::Hub& hub, Followers followers);

}  // namespace corvanel::calls
