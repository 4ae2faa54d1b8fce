#pragma once
// Waiter calls on the web: the server's one call service and what follows
// each change (realtime event, call hooks, the staff's push notice), the
// maintenance expiry, the guest's call API and table page, the staff queue
// API, the waiter panel and the watch page, and the JSON shapes a call
// takes for guests, staff and TV boards.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "calls/service.h"
#include "store/calls_store.h"

namespace corvanel::web {
class Core;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::calls {

struct callsContext;

// What the calls module offers the other modules: the server's one call
// service, provided as calls::Service, and the reads below, provided as
// CallReads (both taken with Core::Service<T>(), or at registration by the
// modules listed after it).
class CallReads {
 public:
  explicit CallReads(const callsContext& c) : c_(c) {}
  // The guest's shape of a call as answered by the table's API and
  // snapshot: the acknowledging user's first name when a staff user
  // acknowledged it (read through the store), else ''. Throws the store's
  // failure.
  nlohmann::ordered_json PublicCallDTO(const store::Call& call) const;
  // The open calls of the establishment (of one sector when given) with
  // their watermark: for staff {"calls", "watermark", "serverTime",
  // "orders", "ordersWatermark"}; for a TV board {"calls", "serverTime",
  // "watermark"}. Throws the store's failure.
  nlohmann::ordered_json QueueSnapshot(std::int64_t establishmentID, bool forTV,
                                       std::optional<std::int64_t> sector) const;

 private:
  const callsContext& c_;
};

// A public table token: exactly 26 characters of a–z and 2–7. Checked before
// any lookup.
bool validTableToken(std::string_view token);

// The guest's shape of a call, with `name` as acknowledgedByName. No key is
// omitted; the table, the client and staff ids never appear.
nlohmann::ordered_json publicCallJSON(const store::Call& c, std::string_view name);
// The guest's shape of a view: the first word of its acknowledger's name.
nlohmann::ordered_json publicNamedJSON(const store::CallView& v);
// The staff shape of a view (waiterCall).
nlohmann::ordered_json waiterJSON(const store::CallView& v);
// The TV board's shape of a view: the guest keys with an empty
// acknowledgedByName, then tableLabel.
nlohmann::ordered_json tvCall(const store::CallView& v);

// The instant in UTC as RFC 3339 with up to three fractional digits, trailing
// zeros dropped ("2025-03-09T12:00:00.5Z").
std::string callTime(store::Time t);

// A kind of call button whose page another module serves (the survey's
// "survey"): whether an establishment shows its buttons (throws the store's
// failure), and the path a table's page links them to.
struct tableButtonKind {
  std::string kind;
  std::function<bool(std::int64_t establishmentID)> shown;
  std::function<std::string(std::string_view tableToken)> path;
};
// The kinds of the table page's buttons that other modules serve
// (Registrar::Extend), asked in phase order.
struct tablePageButtons {
  using Value = tableButtonKind;
  static constexpr bool many = true;
};

// Registers the call service, its followers, the maintenance expiry, the
// routes and pages of calls, and the point tablePageButtons.
void registerCalls(Registrar& r);

}  // namespace corvanel::web::calls
