// The kitchen display's orders: the snapshot, the event stream, the
// station actions on an order and the actions on one of its lines (the pizza
// flow among them).

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "features/kitchen/kds_internal.h"
#include "features/orders/order_json.h"
#include "features/orders/orders.h"
#include "features/stations/station_helpers.h"
#include "features/tv/tv.h"
#include "netutil/text.h"
#include "orders/service.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "store/errors.h"
#include "store/instant.h"
#include "store/kitchen_store.h"
#include "store/settings.h"
#include "store/stations.h"
#include "web/core.h"
#include "web/module.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "web/streams.h"

namespace corvanel::web::kitchen {

using nlohmann::ordered_json;

// Serves orders to the kitchen displays and applies the kitchen's actions to them. Each request
// may carry a station: without one it concerns the whole order, with one only that station's
// lines. The snapshot answers the plain read and also opens the event stream, whose transform then
// forwards, drops or answers with "gone" each later event. The action handlers read the actor and
// the order's status first, pick a store call as a closure, and leave it to one shared function to
// run it, audit it and answer.
ordered_json kdsOrderJSON(std::optional<std::int64_t> station, const store::OrderView& order) {
  if (!station) return orders::orderJSON("kds", order);
  // The cut is made on a copy, because the same order record serves displays of other stations.
  // Only lines are removed: the order's status stays that of the whole order, so a ready line can
  // appear under an order still preparing.
  store::OrderView cut = order;
  std::erase_if(cut.Items, [&](const store::OrderItemView& l) { return l.StationID != station; });
  return orders::orderJSON("kds", cut);
}

// The station narrows the orders only; the list of stations stays complete.
ordered_json kdsSnapshot(const kitchenContext& k, std::int64_t establishmentID, std::optional<std::int64_t> station) {
  ordered_json snap = k.orderSnapshots.Snapshot(establishmentID, store::OrderFilter{.Station = station}, "kds");
  ordered_json list = ordered_json::array();
  for (const store::Station& st : stations::activeStations(k.stations, establishmentID)) {
    ordered_json j{{"id", st.ID}, {"name", st.Name}, {"sortOrder", st.SortOrder}, {"active", st.Active}};
    // The key is present only when the flow is on, so readers must take its absence as false.
    if (st.PizzaFlow) j["pizzaFlow"] = true;
    j["createdAt"] = store::FormatTime(st.CreatedAt);
    j["updatedAt"] = store::FormatTime(st.UpdatedAt);
    list.push_back(std::move(j));
  }
  snap["stations"] = std::move(list);
  return snap;
}

// The action runs before the audit and the answer, so one that throws leaves no audit entry and no
// 200. The caller must have read the previous status before calling, since the action may change
// it.
void kdsChanged(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r, const kdsActor& actor,
                std::optional<std::int64_t> station, const std::string& previous,
                const std::function<store::OrderView()>& act, std::string detail) {
  const store::OrderView view = kitchenOrderAct(k, previous, act);
  // The station is added last, giving for example "action=ready station=3", or "station=all" on an
  // unfiltered display.
  detail += station ? " station=" + std::to_string(*station) : std::string(" station=all");
  k.core.audit(loginAuditRequest(r, actor.user), "order.kds", r.PathValue("id"), detail);
  jsonResponse(w, 200, ordered_json{{"order", kdsOrderJSON(station, view)}});
}

namespace {

// The payload is the same empty object for every display, so its cache key needs no station.
streamEvent goneEvent(const realtime::Event& ev) {
  return sharedStreamEvent(ev, "kds.gone", "gone", [] { return ordered_json::object(); });
}

// A store failure that means a missing record, as the stream answers it.
[[noreturn]] void rethrowMissing() {
  // The bare throw raises again the exception being handled, so this may be called only from
  // inside a catch block; elsewhere it would terminate the program. Exceptions not derived from
  // std::exception pass through unchanged.
  try {
    throw;
  } catch (const std::exception& e) {
    if (store::IsNotFound(e)) throw store::NotFound();
    throw;
  }
}

// GET /api/kds/{token}/orders.
void kdsOrders(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request&, const kdsAdmitted& a) {
  jsonResponse(w, 200, kdsSnapshot(k, a.establishment.ID, a.station));
}

// GET /api/kds/{token}/events. The snapshot and every event re-read the
// device session (and an order event the settings, once per event for all
// the establishment's kitchen streams) on the stream workers, never on a
// connection's thread; an order's kitchen JSON is encoded once per event and
// station filter, whatever the number of displays.
void kdsEvents(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r, const kdsAdmitted& a) {
  const std::string token = r.PathValue("token");
  const std::int64_t est = a.establishment.ID;
  const std::optional<std::int64_t> station = a.station;
  // A stream must fit under all three counts. With 20 open on one link, the next one is refused.
  std::vector<streamLimit> limits{{"all", 1500}, {"kds", 20}, {"kds:" + token, 20}};
  streamSnapshot snapshot = [&k, &r, token, station](std::stop_token) -> ordered_json {
    try {
      // The token is looked up again instead of reusing the admitted establishment, so a link
      // replaced since admission no longer yields a snapshot.
      const std::int64_t linked = k.kds.EstablishmentByKDSToken(token).ID;
      if (!k.tv.Identity(r)) throw store::NotFound();
      return kdsSnapshot(k, linked, station);
    } catch (...) {
      rethrowMissing();
    }
  };
  // The key holds the station because the encoded lines differ by it. Under one common key, a Bar
  // display could receive the JSON cut for another station.
  const std::string orderKey = "kds.order:" + (station ? std::to_string(*station) : std::string("all"));
  // An empty result means that this display is not sent the event. The link and session checks
  // come before any filter by kind, so even an event the kitchen does not show reveals an ended
  // session.
  streamTransform transform = [&k, est, station, orderKey](const httpd::Request& req,
                                                           const realtime::Event& ev) -> std::optional<streamEvent> {
    if (ev.Kind == "kds_gone") return goneEvent(ev);
    if (!k.tv.Identity(req)) return goneEvent(ev);
    if (ev.Kind == "kds_menu") {
      // The pointer form of any_cast gives null for another type instead of throwing, and such an
      // event is skipped below.
      const kdsMenuChange* change = std::any_cast<kdsMenuChange>(&ev.Data);
      if (!change || (station && change->StationID != station)) return std::nullopt;
      return sharedStreamEvent(ev, "kds.kds_menu", "kds_menu", [&] { return kdsMenuChangeJSON(*change); });
    }
    const store::OrderView* changed = ev.Kind == "order" ? realtime::RecordOf<store::OrderView>(ev) : nullptr;
    if (!changed) return std::nullopt;
    // The confirmation rule, read once per event for every kitchen stream
    // that shows it ("!": the read failed).
    auto readRule = [&]() -> std::string {
      // A failure is turned into a value because the result is shared as text; every stream of the
      // event then sees the same failure without reading again.
      try {
        return k.establishments.Settings(est).OrdersRequireConfirmation ? "1" : "0";
      } catch (const std::exception&) {
        return "!";
      }
    };
    // Events without a shared cache read the rule separately for each stream.
    const std::string rule = ev.Encoded ? *ev.Encoded->Get("kds.confirmation", readRule) : readRule();
    // Without the rule it is unknown whether the order may be shown, so the stream gets "gone"
    // instead of a guess.
    if (rule == "!") return goneEvent(ev);
    const store::OrderView& order = *changed;
    // An unconfirmed order stays silent here; the display first hears of it from the event that
    // follows its confirmation.
    if (rule == "1" && !order.ConfirmedAt) return std::nullopt;
    // An order with only Bar lines, for example, sends nothing to a display of another station.
    if (station && std::none_of(order.Items.begin(), order.Items.end(),
                                [&](const store::OrderItemView& l) { return l.StationID == station; })) {
      return std::nullopt;
    }
    return sharedStreamEvent(ev, orderKey, "order", [&] { return kdsOrderJSON(station, order); });
  };
  limitedStream(k.core, w, r, est, std::move(limits), nullptr, std::move(snapshot), std::move(transform));
}

// The actor and the order's status before the action.
struct actionStart {
  kdsActor actor;
  std::string previous;
};
// The order is loaded here, so a missing one fails before any action is chosen or run.
actionStart startAction(const kitchenContext& k, httpd::Request& r, const kdsAdmitted& a) {
  actionStart out;
  out.actor = kdsSubject(k, r, a.establishment.ID);
  out.previous = k.orders.Order(a.establishment.ID, pathID(r)).Status;
  return out;
}

// POST /api/kds/{token}/orders/{id}/{action}: start, ready, undo or recall
// the order's lines of the station.
void kdsAction(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r, const kdsAdmitted& a) {
  const actionStart begun = startAction(k, r, a);
  const std::int64_t est = a.establishment.ID;
  const std::int64_t id = pathID(r);
  const std::optional<std::int64_t> station = a.station;
  const std::string& actor = begun.actor.user.Name;
  const store::Time now = k.orderService.now();
  const std::string action = r.PathValue("action");
  // The closures capture locals by reference, so they must run before this handler returns;
  // kdsChanged calls for them within it.
  std::function<store::OrderView()> act;
  if (action == "start") {
    act = [&] { return k.orders.StartStationItems(est, id, station, actor, now); };
  } else if (action == "ready") {
    act = [&] { return k.orders.ReadyStationItems(est, id, station, actor, now); };
  } else if (action == "undo") {
    act = [&] { return k.orders.UndoStationItems(est, id, station, actor, now); };
  } else if (action == "recall") {
    act = [&] { return k.kitchen.RecallStationItems(est, id, station, actor, now); };
  } else {
    // An unknown action leaves before kdsChanged, so nothing is changed or audited.
    return httpd::NotFound(w, r);
  }
  kdsChanged(k, w, r, begun.actor, station, begun.previous, act, "action=" + action);
}

// POST /api/kds/{token}/orders/{id}/items/{item}/{action}: ready or recall
// one line, or move it one pizza-flow step.
void kdsItemAction(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r, const kdsAdmitted& a) {
  // The range starts at 1, so "0" is refused like "abc", before the order is even loaded.
  const std::optional<std::int64_t> item = netutil::ParseIntField(r.PathValue("item"), 1, INT64_MAX);
  if (!item) return jsonError(w, 404, "Item indisponível.");
  const actionStart begun = startAction(k, r, a);
  const std::int64_t est = a.establishment.ID;
  const std::int64_t id = pathID(r);
  const std::optional<std::int64_t> station = a.station;
  const std::string& actor = begun.actor.user.Name;
  const store::Time now = k.orderService.now();
  const std::string action = r.PathValue("action");
  store::KitchenStore& kitchen = k.kitchen;
  std::function<store::OrderView()> act;
  if (action == "ready") {
    act = [&] { return kitchen.ReadyOrderItem(est, id, *item, station, actor, now); };
  } else if (action == "recall") {
    act = [&] { return kitchen.RecallOrderItem(est, id, *item, station, actor, now); };
  } else if (action == store::StepAssembly || action == store::StepOven || action == store::StepPacking) {
    act = [&] { return kitchen.AdvanceProductionItem(est, id, *item, station, action, actor, now); };
  } else {
    return httpd::NotFound(w, r);
  }
  kdsChanged(k, w, r, begun.actor, station, begun.previous, act,
             "action=" + action + " item=" + std::to_string(*item));
}

}  // namespace

// The two POST patterns differ in their number of path segments, so a line action is never taken
// for an order action.
void registerKitchenOrders(Registrar& r, const kitchenContext& k) {
  kitchenRoute(r, k, "GET", "/api/kds/{token}/orders", kdsOrders, false);
  kitchenRoute(r, k, "GET", "/api/kds/{token}/events", kdsEvents, false);
  kitchenRoute(r, k, "POST", "/api/kds/{token}/orders/{id}/{action}", kdsAction, true);
  kitchenRoute(r, k, "POST", "/api/kds/{token}/orders/{id}/items/{item}/{action}", kdsItemAction, true);
}

}  // namespace corvanel::web::kitchen
