/*
 * Opens waiter and bill calls for guests, carries out the staff's transitions, expires old calls
 * and announces stored changes on an event bus. A write goes to the call store first; the full
 * view is then read back and published, so subscribers see the committed state. If that read
 * throws, the write stands and only ViewLost hears of it. Without a subscriber of CallChanged the
 * read is skipped, while Expire gets its views from the store and publishes them directly. Connect
 * registers the subscribers that turn an event into hub records, hook names and push notices.
 */
#include "calls/service.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "events/bus.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "store/errors.h"
#include "env/clock.h"

namespace corvanel::calls {

store::Time Service::now() const { return Now(); }

// Asked again on each change instead of stored at construction, because subscribers can join the
// bus after the service is built.
bool Service::followed() const { return bus_.Subscribed<CallChanged>(); }

void Service::publish(const store::CallView& view, Change change) { bus_.Publish(CallChanged{view, change}); }

namespace {

// The table with this token when it is active; an inactive table is
// reported exactly like a token that matches no table.
store::Table activeTable(store::TableStore& tables, std::string_view token) {
  store::Table t = tables.TableByToken(token);
  if (!t.Active) throw store::NotFound();
  return t;
}

}  // namespace

std::pair<store::Table, std::vector<store::Call>> Service::OpenForTable(std::string_view token) {
  store::Table t = activeTable(*Tables, token);
  std::vector<store::Call> open = Calls->OpenCallsByTable(t.ID);
  return {std::move(t), std::move(open)};
}

store::Table Service::ActiveTable(std::string_view token) { return activeTable(*Tables, token); }

std::pair<store::Call, bool> Service::Request(std::string_view token, std::string_view type,
                                              const store::CallButton* button, const store::CallClient& client) {
  // Checked before the token is looked up, so a wrong type gives InvalidCallType even with an
  // unknown token, and no store is touched.
  if (type != store::CallWaiter && type != store::CallBill) throw InvalidCallType();
  return Request(activeTable(*Tables, token), type, button, client);
}

std::pair<store::Call, bool> Service::Request(const store::Table& t, std::string_view type,
                                              const store::CallButton* button, const store::CallClient& client) {
  // Callers can enter through this overload directly, so the type is checked here too; the token
  // path simply passes the test twice.
  if (type != store::CallWaiter && type != store::CallBill) throw InvalidCallType();
  // Without a button the store receives no ID and an empty label. With one, `label` only points
  // into button->Label, so the button must stay alive until the store call returns.
  std::optional<std::int64_t> buttonID;
  std::string_view label;
  if (button) {
    buttonID = button->ID;
    label = button->Label;
  }
  std::pair<store::Call, bool> result = Calls->OpenOrCreateCall(t.ID, type, now(), buttonID, label, client);
  // A reused call changed nothing, so it returns before any view is read.
  if (!result.second || !followed()) return result;

  store::CallView view;
  try {
    view = Calls->Call(t.EstablishmentID, result.first.ID);
  } catch (const std::exception& e) {
    if (ViewLost) ViewLost(result.first.ID, e);
    return result;  // the call is open; only its announcement is lost
  }
  // Outside the try block: an exception leaving publish reaches the caller and is not reported as
  // a lost view.
  publish(view, Change::Created);
  return result;
}

std::vector<store::CallView> Service::Open(std::int64_t establishmentID, std::optional<std::int64_t> sectorID) {
  return Calls->OpenCalls(establishmentID, sectorID);
}

// `op` is called through the store's virtual table, so an overriding store gets the call. If it
// throws, announce is never reached and a refused transition publishes nothing.
void Service::transition(void (store::CallStore::*op)(std::int64_t, std::int64_t, std::int64_t, store::Time),
                         Change change, std::int64_t establishmentID, std::int64_t callID, std::int64_t userID) {
  (Calls->*op)(establishmentID, callID, userID, now());
  announce(establishmentID, callID, change);
}

void Service::announce(std::int64_t establishmentID, std::int64_t callID, Change change) {
  if (!followed()) return;
  store::CallView view;
  try {
    view = Calls->Call(establishmentID, callID);
  } catch (const std::exception& e) {
    if (ViewLost) ViewLost(callID, e);
    return;  // the change is committed; only its announcement is lost
  }
  publish(view, change);
}

void Service::Acknowledge(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID) {
  transition(&store::CallStore::AcknowledgeCall, Change::Acknowledged, establishmentID, callID, userID);
}

void Service::Complete(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID) {
  transition(&store::CallStore::CompleteCall, Change::Completed, establishmentID, callID, userID);
}

void Service::Release(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID) {
  Calls->ReleaseCall(establishmentID, callID, userID, now());
  announce(establishmentID, callID, Change::Released);
}

void Service::Reopen(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID) {
  // Reopening is an optional ability of a store, found at run time: a CallStore that does not also
  // derive from CallReopener yields null here and the request ends as a Conflict.
  auto* reopener = dynamic_cast<store::CallReopener*>(Calls);
  if (!reopener) throw store::Conflict();
  reopener->ReopenCall(establishmentID, callID, userID, now());
  announce(establishmentID, callID, Change::Reopened);
}

std::vector<store::CallView> Service::Expire(store::Time at) {
  std::vector<store::CallView> closed = Calls->ExpireCalls(at);
  // The views are already in hand, so there is no read that could fail and no followed() test to
  // save one.
  for (const store::CallView& view : closed) publish(view, Change::Expired);
  return closed;
}

void PublishCall(realtime::Hub& hub, const store::CallView& view) { realtime::PublishRecord(hub, "call", view); }

void Connect(events::Bus& bus, realtime::Hub& hub, Followers followers) {
  bus.Subscribe<CallChanged>("calls.realtime", [&hub](const CallChanged& e) { PublishCall(hub, e.view); });
  if (followers.Hooks) {
    // Followers is taken by value, so its callbacks can be moved into the subscriptions and live
    // as long as those do; the hub is only referenced.
    bus.Subscribe<CallChanged>("calls.hooks", [hooks = std::move(followers.Hooks)](const CallChanged& e) {
      hooks(e.change == Change::Created ? "created" : "updated", e.view);
    });
  }
  if (followers.NewCall) {
    bus.Subscribe<CallChanged>("calls.push", [push = std::move(followers.NewCall)](const CallChanged& e) {
      if (e.change == Change::Created) push(e.view);
    });
  }
}

}  // namespace corvanel::calls
