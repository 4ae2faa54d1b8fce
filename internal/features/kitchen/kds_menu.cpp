// The kitchen display's sold-out switch and shift overview: the dishes of
// the station, marking one sold out or back (the event "kds_menu", which
// staff streams show and guest streams never do), the shift start in the
// establishment's zone, and the overview of recent orders, the shift's
// figures and the sold-out dishes.

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "features/kitchen/kds_internal.h"
#include "features/orders/order_json.h"
#include "features/orders/orders.h"
#include "orders/service.h"
#include "events/bus.h"
#include "realtime/hub.h"
#include "store/kitchen_store.h"
#include "store/menu_store.h"
#include "store/settings.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/hub_relay.h"
#include "web/module.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "web/streams.h"

namespace corvanel::web::kitchen {

using nlohmann::ordered_json;

// Lists the kitchen's dishes, switches one sold out or back, and sums up the shift. The two menu
// handlers start from startMenuCall, and all three handlers read dishes through stationMenu, so
// the station filter is the same everywhere. A switch travels from kdsAvailability through
// kitchenSetAvailable as a KitchenMenuChanged, which the relay registered here puts on the hub and
// staffMenuEvent turns into JSON for staff. Nothing is written or announced when the dish already
// has the requested state.
ordered_json kdsMenuChangeJSON(const kdsMenuChange& change) {
  ordered_json j{{"itemId", change.ItemID},
                 {"name", change.Name},
                 {"available", change.Available},
                 {"stationId", change.StationID ? ordered_json(*change.StationID) : ordered_json(nullptr)}};
  // The key appears only when true, so readers must take its absence as false; a missing station,
  // in contrast, is sent as null.
  if (change.OutOfStock) j["outOfStock"] = true;
  return j;
}

// True means the 403 is already written and the caller must return at once. The switch is tested
// before the permission, so a display is not told to use a personal PIN while the feature is off.
bool kdsSoldOutRefused(httpd::ResponseWriter& w, bool enabled, bool allowed) {
  if (!enabled) {
    jsonResponse(w, 403, ordered_json{{"code", "sold_out_disabled"},
                                      {"error", "Esgotar pratos pela cozinha está desligado."}});
    return true;
  }
  if (!allowed) {
    jsonResponse(w, 403, ordered_json{{"code", "personal_pin_required"},
                                      {"error", "Para esgotar ou repor pratos, entre no KDS com o PIN de uma pessoa."}});
    return true;
  }
  return false;
}

// With a start hour of 6, 02:00 on the 10th belongs to the shift that began at 06:00 on the 9th;
// exactly 06:00 on the 10th already opens the new one.
store::Time kdsShiftStart(store::Time now, const store::Settings& st) {
  const std::optional<timezone::Zone> loaded = timezone::Zone::Load(st.Timezone);
  const timezone::Zone zone = loaded ? *loaded : timezone::Zone::UTC();
  // A stored hour such as 24 or -1 becomes 0, so the shift then starts at local midnight.
  const int hour = st.DayStartHour >= 0 && st.DayStartHour <= 23 ? static_cast<int>(st.DayStartHour) : 0;
  // The date must be the establishment's own, because the UTC date can already be a day ahead or
  // behind.
  const timezone::LocalTime local = zone.ToLocal(now);
  const store::Time today = zone.FromLocal(local.Year, local.Month, local.Day, hour);
  if (now >= today) return today;
  // Steps back a calendar day instead of 24 hours, which keeps the start hour right across a clock
  // change. On the 1st this passes day 0 and counts on FromLocal to carry it into the previous
  // month.
  return zone.FromLocal(local.Year, local.Month, local.Day - 1, hour);
}

namespace {

constexpr const char* kBackWithoutStock =
    "O prato voltou ao cardápio, mas o estoque dele está zerado: os pedidos continuam recusados. Para voltar a "
    "vender, informe a quantidade em Cadastros › Cardápio.";

ordered_json menuItemJSON(const store::KitchenMenuItem& item) {
  ordered_json j{{"id", item.ID},
                 {"name", item.Name},
                 {"category", item.Category},
                 {"stationId", item.StationID ? ordered_json(*item.StationID) : ordered_json(nullptr)},
                 {"available", item.Available}};
  // A dish without a stock figure has no stock key, which is different from a stock of 0.
  if (item.Stock) j["stock"] = *item.Stock;
  return j;
}

// The kitchen's dishes, of the station when the display has one.
std::vector<store::KitchenMenuItem> stationMenu(const kitchenContext& k, const kdsAdmitted& a) {
  std::vector<store::KitchenMenuItem> items = k.kitchen.KitchenMenu(a.establishment.ID);
  // Compares two optionals, so a dish without a station never equals a set filter. For station 3,
  // a dish of station 3 stays, while one of station 5 and one with no station go.
  if (a.station) std::erase_if(items, [&](const store::KitchenMenuItem& i) { return i.StationID != a.station; });
  return items;
}

// The settings and the actor of a menu call.
struct menuCall {
  store::Settings settings;
  kdsActor actor;
  soldOutPermission permission;
};
// The permission comes last because it depends on both the settings and the kind of session.
// Failures of either lookup pass to the route's error rules.
menuCall startMenuCall(const kitchenContext& k, httpd::Request& r, const kdsAdmitted& a) {
  menuCall c;
  c.settings = k.establishments.Settings(a.establishment.ID);
  c.actor = kdsSubject(k, r, a.establishment.ID);
  c.permission = kdsSoldOut(c.settings, c.actor.personal);
  return c;
}

// GET /api/kds/{token}/menu.
void kdsMenu(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r, const kdsAdmitted& a) {
  const menuCall call = startMenuCall(k, r, a);
  // The list is refused only when the switch is off; a room session may look.
  if (!call.permission.enabled && kdsSoldOutRefused(w, false, false)) return;
  ordered_json items = ordered_json::array();
  for (const store::KitchenMenuItem& item : stationMenu(k, a)) items.push_back(menuItemJSON(item));
  // A room session under the "personal" setting gets the full list with allowed false, so the
  // display can show dishes it may not change.
  jsonResponse(w, 200, ordered_json{{"items", std::move(items)},
                                    {"allowed", call.permission.allowed},
                                    {"serverTime", secondsUTC(k.orderService.now())}});
}

// POST /api/kds/{token}/menu/{id}/availability: {"available": bool}.
void kdsAvailability(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r, const kdsAdmitted& a) {
  const menuCall call = startMenuCall(k, r, a);
  // Refused before the body is read, so a display without permission gets the same 403 whatever it
  // sent.
  if (kdsSoldOutRefused(w, call.permission.enabled, call.permission.allowed)) return;
  orders::availabilityBody body;
  if (!orders::decodeOrderBody(w, r, body)) return;
  // Tells a missing field from an explicit false; otherwise a body without it would pass as a
  // choice.
  if (!body.available.set()) return jsonError(w, 400, "Informe se o prato está disponível.");
  const bool available = body.available.value;

  const std::int64_t id = pathID(r);  // a path id that is not a number finds nothing
  std::optional<store::KitchenMenuItem> found;
  // Searching the filtered menu is what confines the change: a display of station 3 gets 404 for a
  // dish of station 5, just as for an unknown id.
  for (const store::KitchenMenuItem& item : stationMenu(k, a)) {
    if (item.ID == id) found = item;
  }
  if (!found) return jsonError(w, 404, "Prato indisponível nesta estação.");
  store::KitchenMenuItem item = *found;

  // Repeating a request finds the state already set and skips the write, the audit entry and the
  // event, but still answers 200 with the dish.
  if (item.Available != available) {
    // The local copy is updated so that the answer below shows the new state without reading the
    // dish again.
    item.Available = available;
    const bool backWithoutStock = available && item.OutOfStock();
    std::string detail = available ? "action=restock" : "action=soldout";
    detail += a.station ? " station=" + std::to_string(*a.station) : std::string(" station=all");
    if (backWithoutStock) detail += " stock=0";
    // The name is free text and may hold spaces, so it closes the detail, as in "action=restock
    // station=3 stock=0 name=Sopa".
    detail += " name=" + item.Name;
    // The audit callback runs only after the commit, so a failed write leaves no entry. It borrows
    // locals by reference, which holds because the command returns after its callback and
    // announcement have run.
    kitchenSetAvailable(k,
                        KitchenMenuChanged{.establishmentID = a.establishment.ID,
                                           .change = kdsMenuChange{.ItemID = item.ID,
                                                                   .Name = item.Name,
                                                                   .Available = available,
                                                                   .StationID = item.StationID,
                                                                   .OutOfStock = backWithoutStock}},
                        [&] {
                          k.core.audit(loginAuditRequest(r, call.actor.user), "menu.item.kds", std::to_string(item.ID),
                                       detail);
                        });
  }
  ordered_json out{{"item", menuItemJSON(item)}};
  // Outside the change block on purpose of the answer: a repeated restock of a dish with no stock
  // gets the notice again.
  if (item.Available && item.OutOfStock()) {
    out["outOfStock"] = true;
    out["notice"] = kBackWithoutStock;
  }
  jsonResponse(w, 200, out);
}

// GET /api/kds/{token}/overview.
void kdsOverview(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request&, const kdsAdmitted& a) {
  // Reads only and checks no sold-out permission, so the sold-out list is sent even while the
  // setting is off.
  const std::int64_t est = a.establishment.ID;
  store::Settings st;
  st = k.establishments.Settings(est);
  // Read once, so the shift, the window and the reported server time all agree.
  const store::Time now = k.orderService.now();
  const store::Time shift = kdsShiftStart(now, st);
  // Takes the earlier of three hours ago and the shift start, so the list does not go blank when a
  // shift opens. With a start at 06:00, 07:00 looks back to 04:00 and 12:00 looks back to 06:00.
  const store::Time window = std::min(now - std::chrono::hours(3), shift);
  ordered_json recent = ordered_json::array();
  ordered_json stats;
  ordered_json soldOut = ordered_json::array();
  store::KitchenStore& kitchen = k.kitchen;
  for (const store::OrderView& o : kitchen.KitchenRecentOrders(est, a.station, st.OrdersRequireConfirmation, window, 30))
    recent.push_back(kdsOrderJSON(a.station, o));
  // The figures count from the shift start, not from the window, so the recent list may hold
  // orders that these numbers leave out.
  const store::KitchenStats figures = kitchen.KitchenStats(est, a.station, st.OrdersRequireConfirmation, shift);
  // The average is null when there is none to give, which a reader must not take for 0 seconds.
  stats = ordered_json{{"since", secondsUTC(shift)},
                       {"readyOrders", figures.ReadyOrders},
                       {"avgPrepSeconds", figures.AvgPrepSeconds ? ordered_json(*figures.AvgPrepSeconds)
                                                                 : ordered_json(nullptr)}};
  for (const store::KitchenMenuItem& item : stationMenu(k, a)) {
    if (item.SoldOut()) soldOut.push_back(menuItemJSON(item));
  }
  jsonResponse(w, 200, ordered_json{{"recent", std::move(recent)},
                                    {"stats", std::move(stats)},
                                    {"soldOut", std::move(soldOut)},
                                    {"serverTime", secondsUTC(now)}});
}

// The staff streams show a sold-out change as it is; guest streams never.
std::optional<streamEvent> staffMenuEvent(const httpd::Request&, const realtime::Event& ev) {
  // The pointer form of any_cast gives null on another type instead of throwing, so an event with
  // unexpected data is left out of the stream.
  const kdsMenuChange* change = std::any_cast<kdsMenuChange>(&ev.Data);
  if (!change) return std::nullopt;
  return sharedStreamEvent(ev, "staff.kds_menu", "kds_menu", [&] { return kdsMenuChangeJSON(*change); });
}

}  // namespace

void registerKitchenMenu(Registrar& r, const kitchenContext& k) {
  // The second member is the guest side; null there is what keeps the event from guests.
  r.EventKind("kds_menu", eventExtension{staffMenuEvent, nullptr});
  // Data must hold the kdsMenuChange itself: staffMenuEvent casts to exactly that type, and with
  // any other the event would silently vanish from staff streams.
  relayToHub<KitchenMenuChanged>(r, "kitchen.menu.realtime", [](const KitchenMenuChanged& e) {
    return hubEvent{.establishmentID = e.establishmentID, .event = realtime::Event{.Kind = "kds_menu", .Data = e.change}};
  });
  kitchenRoute(r, k, "GET", "/api/kds/{token}/menu", kdsMenu, false);
  // Of the three routes only this one writes, so only it asks for the CSRF token.
  kitchenRoute(r, k, "POST", "/api/kds/{token}/menu/{id}/availability", kdsAvailability, true);
  kitchenRoute(r, k, "GET", "/api/kds/{token}/overview", kdsOverview, false);
}

}  // namespace corvanel::web::kitchen
