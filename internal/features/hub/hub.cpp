// The waiters' table hub: its page and the two endpoints it loads first.
// The establishment is always the signed-in user's.
//
// The tables overview is one query (store::TableOverviewStore). The staff
// catalogue reads MenuStore::OrderingMenu, judges prices and category hours
// at the environment's clock and writes its answer straight into text with
// json_writer.h (the bytes encodeJSON would give, without a document tree).
// Load test: bench/menu/hub_http.sh.

#include "features/hub/hub.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/middleware.h"
#include "features/guest/presence.h"
#include "features/hub/json_writer.h"
#include "features/stations/station_helpers.h"
#include "store/areas.h"
#include "store/menu_store.h"
#include "store/orders.h"
#include "store/menu_rules.h"
#include "store/registries.h"
#include "store/stations.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "store/tables_store.h"
#include "web/core.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/streams.h"
#include "web/views/format.h"

namespace corvanel::web::hub {

namespace {

using ojson = nlohmann::ordered_json;


// What the hub's handlers use.
struct hubContext {
  Core& core;
  store::MenuStore& menu;
  store::EstablishmentStore& est;
  store::StationStore& stations;
  store::TableOverviewStore& tableOverview;
  store::SectorStore& sectors;
  env::Clock menuNow;  // the menu's clock: prices and hours of now
};

// Writes one item of the catalogue; members as the hub reads them.
void catalogItem(jsonWriter& out, const store::MenuItem& it, store::Time now, bool outOfHours,
                 bool stationsActive) {
  out.Open();
  out.Key("id");
  out.Int(it.ID);
  out.Key("categoryId");
  out.Int(it.CategoryID);
  out.Key("name");
  out.Text(it.Name);
  out.Key("description");
  out.Text(it.Description);
  out.Key("priceCents");
  out.Int(it.EffectivePrice(now));
  const bool inStock = !it.StockQty || *it.StockQty >= 1;
  out.Key("available");
  out.Bool(it.Available && !outOfHours && inStock && stationsActive);
  if (it.StockQty && *it.StockQty <= 0) {
    out.Key("soldOut");
    out.Bool(true);
  }
  if (outOfHours) {
    out.Key("outOfHours");
    out.Bool(true);
  }
  if (it.StockQty) {
    out.Key("stock");
    out.Int(*it.StockQty);
  }
  if (const std::string allergens = it.AllergenLine(); !allergens.empty()) {
    out.Key("allergenText");
    out.Text(allergens);
  }
  out.Key("options");
  out.OpenList();
  for (const store::MenuOption& o : it.Options) {
    out.Open();
    out.Key("id");
    out.Int(o.ID);
    out.Key("groupName");
    out.Text(o.GroupName);
    out.Key("name");
    out.Text(o.Name);
    out.Key("kind");
    out.Text(o.Kind);
    out.Key("priceDeltaCents");
    out.Int(o.PriceDeltaCents);
    out.Close();
  }
  out.CloseList();
  out.Close();
}

// GET /api/staff/catalog: the menu as staff order from it now. The answer is
// written straight into its text (a menu has hundreds of items, and this is
// the hub's first load on every waiter's device).
void staffCatalog(const hubContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = auth::User(r)->EstablishmentID;
  std::vector<store::MenuSection> menu;
  store::Settings st;
  bool stationsActive = false;
  menu = c.menu.OrderingMenu(est);
  st = c.est.Settings(est);
  stationsActive = !stations::activeStations(c.stations, est).empty();
  const store::Time now = c.menuNow();
  const timezone::Zone zone = store::ScheduleLocation(st.Timezone);

  std::size_t itemCount = 0;
  for (const store::MenuSection& sec : menu) itemCount += sec.Items.size();
  jsonWriter out;
  out.Reserve(1024 + 640 * itemCount);
  out.Open();
  out.Key("categories");
  out.OpenList();
  std::vector<bool> closed(menu.size(), false);  // by section: outside its hours now
  for (std::size_t i = 0; i < menu.size(); ++i) {
    const store::MenuSection& sec = menu[i];
    if (sec.Items.empty()) continue;
    out.Open();
    out.Key("id");
    out.Int(sec.Category.ID);
    out.Key("name");
    out.Text(sec.Category.Name);
    if (const auto window = store::MenuSchedule::Normalized(sec.Category.Schedule)) {
      out.Key("scheduleLabel");
      out.Text(window->Label());
      closed[i] = !window->Contains(now, &zone);
      if (closed[i]) {
        out.Key("outOfHours");
        out.Bool(true);
      }
    }
    out.Close();
  }
  out.CloseList();
  out.Key("items");
  out.OpenList();
  for (std::size_t i = 0; i < menu.size(); ++i) {
    for (const store::MenuItem& it : menu[i].Items) catalogItem(out, it, now, closed[i], stationsActive);
  }
  out.CloseList();
  out.Key("maxItems");
  out.Int(st.OrdersMaxItems);
  out.Key("maxQuantity");
  out.Int(store::OrderLineMaxQuantity);
  out.Key("serverTime");
  out.Text(secondsUTC(c.core.Env().now()));
  out.Close();

  std::string body = out.Take();
  body += '\n';
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

// GET /api/tables: the active tables with what is open on them.
void staffTables(const hubContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = auth::User(r)->EstablishmentID;
  std::vector<store::TableOverview> tables;
  std::vector<store::Sector> sectors;
  tables = c.tableOverview.TableOverview(est);
  sectors = c.sectors.Sectors(est);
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
                             {"serverTime", secondsUTC(c.core.Env().now())}});
}

// GET /painel/mesas: the hub page.
void tableHubPage(const hubContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  store::Settings st = c.est.Settings(u->EstablishmentID);
  const ojson props{{"tablesUrl", "/api/tables"},
                    {"catalogUrl", "/api/staff/catalog"},
                    {"ordersUrl", "/api/orders"},
                    {"billsUrl", "/api/bills"},
                    {"eventsUrl", "/api/events"},
                    {"callsUrl", "/api/calls"},
                    {"user", ojson{{"id", u->ID}, {"name", u->Name}, {"role", u->Role}}},
                    {"staffOrders", st.StaffOrdersEnabled},
                    // Without it a guest's order goes straight to the kitchen:
                    // the hub offers no confirmation or refusal.
                    {"requireConfirmation", st.OrdersRequireConfirmation}};
  c.core.render(w, r, 200, "waiter/tables", "Mesas",
                nlohmann::json{{"Props", nlohmann::json::parse(props.dump())}, {"PropsJSON", views::VueProps(props)}});
}

}  // namespace

void registerHub(Registrar& r) {
  r.MenuEntry({.Label = "Atendimento",
               .Path = "/painel/mesas",
               .Icon = "cup",
               .Hint = "Atenda mesas e acompanhe as contas",
               .Order = 40,
               .Roles = views::MenuRoles::AllButCouriers,
               .Prefix = true});
  Core& core = r.Core();
  const hubContext& c = r.Own(std::make_unique<hubContext>(hubContext{.core = core,
                                                                       .menu = r.Stores().menu,
                                                                       .est = r.Stores().establishments,
                                                                       .stations = r.Stores().stations,
                                                                       .tableOverview = r.Stores().tableOverview,
                                                                       .sectors = r.Stores().sectors,
                                                                       .menuNow = core.Env().now}));
  r.Route("GET", "/api/staff/catalog", AccessUser, handlerOf(c, staffCatalog, r.Core().StoreErrors()));
  r.Route("GET", "/api/tables", AccessUser, handlerOf(c, staffTables, r.Core().StoreErrors()));
  r.Route("GET", "/painel/mesas", AccessUser, handlerOf(c, tableHubPage, r.Core().StoreErrors()));
  r.Path({.prefix = "/api/staff", .httpsOnly = true});
  r.Path({.prefix = "/api/tables", .httpsOnly = true});
  r.Page("waiter/tables");
}

}  // namespace corvanel::web::hub
