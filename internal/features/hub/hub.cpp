// The waiters' table hub: its page and the two endpoints it loads first.
// The establishment is always the signed-in user's.

#include "features/hub/hub.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/middleware.h"
#include "features/guest/presence.h"
#include "features/stations/station_helpers.h"
#include "store/menu.h"
#include "store/menu_rules.h"
#include "store/settings.h"
#include "store/tables.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/server.h"
#include "web/streams.h"
#include "web/views/format.h"

namespace corvanel::web {

namespace {

using ojson = nlohmann::ordered_json;

// The largest quantity of one order line.
constexpr int kMaxQuantity = 20;

struct hubState {
  env::Clock menuNow;
};

hubState& hubOf(Server& s) { return s.Service<hubState>(); }

ojson catalogItem(const store::MenuItem& it, store::Time now, bool outOfHours, bool stationsActive) {
  ojson j;
  j["id"] = it.ID;
  j["categoryId"] = it.CategoryID;
  j["name"] = it.Name;
  j["description"] = it.Description;
  j["priceCents"] = it.EffectivePrice(now);
  const bool inStock = !it.StockQty || *it.StockQty >= 1;
  j["available"] = it.Available && !outOfHours && inStock && stationsActive;
  if (it.StockQty && *it.StockQty <= 0) j["soldOut"] = true;
  if (outOfHours) j["outOfHours"] = true;
  if (it.StockQty) j["stock"] = *it.StockQty;
  if (std::string allergens = it.AllergenLine(); !allergens.empty()) j["allergenText"] = std::move(allergens);
  ojson options = ojson::array();
  for (const store::MenuOption& o : it.Options) {
    options.push_back(ojson{{"id", o.ID},
                            {"groupName", o.GroupName},
                            {"name", o.Name},
                            {"kind", o.Kind},
                            {"priceDeltaCents", o.PriceDeltaCents}});
  }
  j["options"] = std::move(options);
  return j;
}

// GET /api/staff/catalog: the menu as staff order from it now.
void staffCatalog(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = auth::User(r)->EstablishmentID;
  std::vector<store::MenuSection> menu;
  store::Settings st;
  bool stationsActive = false;
  try {
    menu = s.stores.menu.Menu(est);
    st = s.est->Settings(est);
    stationsActive = !activeStations(s.stores.stations, est).empty();
  } catch (const std::exception& e) {
    return s.storeError(w, r, e);
  }
  const store::Time now = hubOf(s).menuNow();
  const timezone::Zone zone = store::ScheduleLocation(st.Timezone);
  ojson categories = ojson::array();
  ojson items = ojson::array();
  for (const store::MenuSection& sec : menu) {
    if (sec.Items.empty()) continue;
    ojson c{{"id", sec.Category.ID}, {"name", sec.Category.Name}};
    bool outOfHours = false;
    if (const auto window = store::MenuSchedule::Normalized(sec.Category.Schedule)) {
      c["scheduleLabel"] = window->Label();
      outOfHours = !window->Contains(now, &zone);
      if (outOfHours) c["outOfHours"] = true;
    }
    categories.push_back(std::move(c));
    for (const store::MenuItem& it : sec.Items) items.push_back(catalogItem(it, now, outOfHours, stationsActive));
  }
  jsonResponse(w, 200, ojson{{"categories", std::move(categories)},
                             {"items", std::move(items)},
                             {"maxItems", st.OrdersMaxItems},
                             {"maxQuantity", kMaxQuantity},
                             {"serverTime", secondsUTC(callsNow())}});
}

// GET /api/tables: the active tables with what is open on them.
void staffTables(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = auth::User(r)->EstablishmentID;
  std::vector<store::TableOverview> tables;
  std::vector<store::Sector> sectors;
  try {
    tables = s.stores.tableOverview.TableOverview(est);
    sectors = s.stores.sectors.Sectors(est);
  } catch (const std::exception& e) {
    return s.storeError(w, r, e);
  }
  ojson rows = ojson::array();
  for (const store::TableOverview& t : tables) {
    rows.push_back(ojson{{"id", t.ID},
                         {"label", t.Label},
                         {"sectorId", t.SectorID ? ojson(*t.SectorID) : ojson(nullptr)},
                         {"sectorName", t.SectorName},
                         {"openOrders", t.OpenOrders},
                         {"openCalls", t.OpenCalls},
                         {"billRequested", t.BillRequested}});
  }
  ojson sectorList = ojson::array();
  for (const store::Sector& sec : sectors) sectorList.push_back(ojson{{"id", sec.ID}, {"name", sec.Name}});
  jsonResponse(w, 200, ojson{{"tables", std::move(rows)},
                             {"sectors", std::move(sectorList)},
                             {"serverTime", secondsUTC(callsNow())}});
}

// GET /painel/mesas: the hub page.
void tableHubPage(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  store::Settings st;
  try {
    st = s.est->Settings(u->EstablishmentID);
  } catch (const std::exception& e) {
    return s.storeError(w, r, e);
  }
  const ojson props{{"tablesUrl", "/api/tables"},
                    {"catalogUrl", "/api/staff/catalog"},
                    {"ordersUrl", "/api/orders"},
                    {"billsUrl", "/api/bills"},
                    {"eventsUrl", "/api/events"},
                    {"callsUrl", "/api/calls"},
                    {"user", ojson{{"id", u->ID}, {"name", u->Name}, {"role", u->Role}}},
                    {"staffOrders", st.StaffOrdersEnabled}};
  s.render(w, r, 200, "waiter/tables", "Mesas",
           nlohmann::json{{"Props", nlohmann::json::parse(props.dump())}, {"PropsJSON", views::VueProps(props)}});
}

}  // namespace

env::Clock& hubMenuClock(Server& s) { return hubOf(s).menuNow; }

void registerHub(Registrar& r) {
  hubState& state = r.Own(std::make_unique<hubState>());
  state.menuNow = r.Core().env.now;
  r.Route("GET", "/api/staff/catalog", AccessUser, staffCatalog);
  r.Route("GET", "/api/tables", AccessUser, staffTables);
  r.Route("GET", "/painel/mesas", AccessUser, tableHubPage);
  r.Path({.prefix = "/api/staff", .httpsOnly = true});
  r.Path({.prefix = "/api/tables", .httpsOnly = true});
  r.Page("waiter/tables");
}

}  // namespace corvanel::web
