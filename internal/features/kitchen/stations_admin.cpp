// The stations page and its forms, the order and kitchen settings form and
// the kitchen-display link form.
//
// registerKitchen is the module: it also registers the display (kds.cpp:
// page, PIN page, token owner), its orders (kds_orders.cpp) and its sold-out
// switch and shift overview (kds_menu.cpp). Every route under /kds/ and
// /api/kds/ carries a routeAdmission only kds.cpp can name (API routes via
// kitchenRoute); checkRouteAdmission stops the start if one lacks it. Store
// side: store::KitchenStore; browser: the island KdsBoard (src/kds.ts,
// src/kds/); benchmarks: bench/kds.sh, bench/kds_board.mjs.

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/middleware.h"
#include "features/kitchen/kds.h"
#include "features/kitchen/kds_internal.h"
#include "features/kitchen/kitchen_module.h"
#include "features/orders/orders.h"
#include "features/orders/order_json.h"
#include "features/shared/admin_layout.h"
#include "netutil/text.h"
#include "events/bus.h"
#include "realtime/hub.h"
#include "store/errors.h"
#include "store/settings.h"
#include "store/stations.h"
#include "token/token.h"
#include "web/core.h"
#include "web/hub_relay.h"
#include "web/module.h"
#include "web/responses.h"

namespace corvanel::web::kitchen {
namespace {

using nlohmann::json;

// Serves the stations page and the order and kitchen-link settings for the establishment of the
// signed-in user. Handlers check their input before they write and answer a success with a 303 to
// a page marked ok=salvo. A refused station form is drawn again with the values sent, while the
// other two forms answer 400 in plain text. Store failures are thrown and turned into answers by
// the error table that registerKitchen binds to each route along with the shared context.
constexpr const char* kBadOrderSetting = "Valor inválido nas configurações de pedidos.";
constexpr const char* kCriticalBelowLate = "O tempo crítico deve ser maior ou igual ao tempo de atraso.";
constexpr const char* kBadAction = "Ação inválida.";
constexpr const char* kSettingsSaved = "/admin/configuracoes?aba=pedidos&ok=salvo";

// Draws the stations page; with an error text it answers 400 and reopens the
// dialog the failed form came from with the values sent.
void renderStations(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r, std::string_view error) {
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  std::vector<store::Station> stations = k.stations.Stations(estID);
  json rows = json::array();
  for (const store::Station& st : stations) {
    // Numbers go as text: the templates have no integer type.
    rows.push_back(json{{"ID", std::to_string(st.ID)},
                        {"Name", st.Name},
                        {"SortOrder", std::to_string(st.SortOrder)},
                        {"Active", st.Active},
                        {"ActiveLabel", st.Active ? "Sim" : "Não"},
                        {"PizzaFlow", st.PizzaFlow}});
  }
  json form = json::object();
  std::string openModal;
  if (!error.empty()) {
    // Copies the raw texts first; the next two lines replace the checkboxes with booleans, since a
    // ticked one arrives as "on" and an unticked one not at all.
    for (const char* field : {"name", "sort_order", "active", "pizza_flow"}) form[field] = r.FormValue(field);
    form["active"] = r.FormValue("active") == "on";
    form["pizza_flow"] = r.FormValue("pizza_flow") == "on";
    const std::string id = r.PathValue("id");
    // The path tells which dialog failed: /admin/estacoes/7 has an id and reopens the edit dialog
    // for 7, /admin/estacoes has none and reopens the create dialog.
    openModal = id.empty() ? "#modal-estacao" : "#modal-estacao-editar";
    form["id"] = id;
  }
  const json data{{"Stations", rows},
                  {"Error", std::string(error)},
                  {"Flash", flash(r)},
                  {"OpenModal", openModal},
                  {"Form", form}};
  k.core.render(w, r, error.empty() ? 200 : 400, "admin/estacoes", "Estações", data);
}

void stationsPage(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r) { renderStations(k, w, r, ""); }

void saveStation(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  std::int64_t id = 0;
  if (const std::string raw = r.PathValue("id"); !raw.empty()) {
    // The lower limit of 1 keeps 0 free to mean a new station, so /admin/estacoes/0 answers 404
    // and does not create one.
    const auto parsed = netutil::ParseIntField(raw, 1, INT64_MAX);
    if (!parsed) return jsonError(w, 404, "Mesa ou prato indisponível.");
    id = *parsed;
  }
  // Decided before the fields are read, so the delete form needs no name.
  if (r.FormValue("action") == "delete") {
    k.stations.DeleteStation(estID, id);
  } else {
    store::Station st;
    st.ID = id;
    // Trimmed before StationRefusal looks at it, so a name of blanks is refused as empty.
    st.Name = std::string(netutil::TrimSpace(r.FormValue("name")));
    st.Active = r.FormValue("active") == "on";
    st.PizzaFlow = r.FormValue("pizza_flow") == "on";
    const std::string order = r.FormValue("sort_order");
    // An empty order keeps the record's default; x or -1 is refused.
    if (!order.empty()) {
      const auto parsed = netutil::ParseIntField(order, 0, INT64_MAX);
      if (!parsed) return renderStations(k, w, r, store::StationOrderRefused);
      st.SortOrder = *parsed;
    }
    // Checks only the record itself. A name already taken surfaces as store::Duplicate from the
    // calls below, which the route's error rule draws on this same page.
    if (const auto refusal = store::StationRefusal(st)) return renderStations(k, w, r, *refusal);
    if (id != 0) {
      k.stations.UpdateStation(estID, st);
    } else {
      k.stations.CreateStation(estID, st);
    }
  }
  httpd::Redirect(w, r, "/admin/estacoes?ok=salvo", 303);
}

// A switch of the form that changes only when the form carries it: its last
// value (the form sends a hidden "off" before the checkbox).
std::optional<bool> CarriedSwitch(httpd::Request& r, std::string_view field) {
  const auto values = r.PostForm().All(field);
  // No value leaves the stored setting as it is; a lone off gives false, and off followed by on
  // gives true.
  if (values.empty()) return std::nullopt;
  return values.back() == "on";
}

void settingsOrders(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  k.establishments.Settings(estID);
  // These three are plain checkboxes: left out of the form, they are saved as off.
  const bool ordersEnabled = r.FormValue("orders_enabled") == "on";
  const bool staffOrders = r.FormValue("staff_orders_enabled") == "on";
  const bool confirmation = r.FormValue("orders_require_confirmation") == "on";
  const std::optional<bool> customerAccounts = CarriedSwitch(r, "customer_accounts_enabled");

  struct number {
    const char* field;
    std::int64_t max;
    std::int64_t value = 0;
  };
  // The rows are read by position further down, numbers[0] being the late time and numbers[1] the
  // critical one, so a row added or moved needs those indexes changed. The limits are 1440
  // minutes, or 24 hours, and 720 hours, or 30 days.
  number numbers[] = {{"kds_late_minutes", 1440},   {"kds_critical_minutes", 1440}, {"orders_expire_hours", 720},
                      {"orders_max_open_per_table", 100}, {"orders_max_items", 1000}};
  for (number& n : numbers) {
    // A missing field is empty text and fails like a bad number, so the form has to send all five.
    const auto v = netutil::ParseIntField(r.FormValue(n.field), 1, n.max);
    if (!v) return httpd::Error(w, kBadOrderSetting, 400);
    n.value = *v;
  }
  // Equal times pass: 15 and 15 is accepted, late 10 with critical 5 is not.
  if (numbers[1].value < numbers[0].value) return httpd::Error(w, kCriticalBelowLate, 400);
  std::optional<std::string> soldOut;
  if (r.Form().Has("kds_sold_out")) {
    soldOut = r.FormValue("kds_sold_out");
    if (*soldOut != "all" && *soldOut != "personal" && *soldOut != "off") return httpd::Error(w, kBadOrderSetting, 400);
  }
  // Reached only once each value has passed, so a refused form saves nothing. The two optional
  // values are written only when the form carried them.
  k.establishments.UpdateSettings(estID, [&](store::Settings& st) {
    st.OrdersEnabled = ordersEnabled;
    st.StaffOrdersEnabled = staffOrders;
    st.OrdersRequireConfirmation = confirmation;
    if (customerAccounts) st.CustomerAccountsEnabled = *customerAccounts;
    st.KDSLateMinutes = numbers[0].value;
    st.KDSCriticalMinutes = numbers[1].value;
    st.OrdersExpireHours = numbers[2].value;
    st.OrdersMaxOpenPerTable = numbers[3].value;
    st.OrdersMaxItems = numbers[4].value;
    if (soldOut) st.KDSSoldOut = *soldOut;
  });
  httpd::Redirect(w, r, kSettingsSaved, 303);
}

void updateKDS(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  const std::string action = r.FormValue("action");
  if (action != "generate" && action != "disable") return httpd::Error(w, kBadAction, 400);
  // Stays empty for disable, which clears the stored link.
  std::optional<std::string> link;
  if (action == "generate") {
    try {
      // Made before kitchenSetLink is called, so if it throws the current link stays in use.
      link = token::New();
    } catch (const std::exception& e) {
      throw InternalError(e);
    }
  }
  // Every open kitchen-display stream of the establishment ends on it.
  kitchenSetLink(k, estID, link);
  httpd::Redirect(w, r, kSettingsSaved, 303);
}

}  // namespace

void registerKitchen(Registrar& r) {
  Core& core = r.Core();
  kdsPageCheck& pageCheck = r.Own(std::make_unique<kdsPageCheck>());
  // The registrar owns the context, and the handlers and the error rule below keep references to
  // it, so it must outlive the routes. The services are looked up here, so they have to be
  // available before this module registers.
  const auto& k = r.Own(std::make_unique<kitchenContext>(kitchenContext{
      .core = core,
      .tv = core.Service<tv::TVGate>(),
      .orderService = core.Service<corvanel::orders::Service>(),
      .orderSnapshots = core.Service<orders::OrderSnapshots>(),
      .pageCheck = pageCheck,
      .establishments = r.Stores().establishments,
      .users = r.Stores().users,
      .stations = r.Stores().stations,
      .tvDevices = r.Stores().tvDevices,
      .kds = r.Stores().kds,
      .kitchen = r.Stores().kitchen,
      .orders = r.Stores().orders,
      .menu = r.Stores().menu,
      .views = r.Renderer(),
      .work = r.Stores().work,
  }));
  r.Provide<KitchenAdmission>(r.Own(std::make_unique<KitchenAdmission>(k)));
  shared::deleteDialog(r);
  r.MenuSection(shared::recordsSection());
  r.MenuEntry({.Section = shared::kRecordsSection,
               .Label = "Estações",
               .Path = "/admin/estacoes",
               .Icon = "rows",
               .Hint = "Configure os postos de trabalho da loja",
               .Order = 30,
               .Roles = views::MenuRoles::Managers,
               .Prefix = true});
  // The last step for a changed link: kitchenSetLink publishes KitchenLinkChanged on the bus, and
  // this relay passes it to the hub as kds_gone for that establishment.
  relayToHub<KitchenLinkChanged>(r, "kitchen.realtime", [](const KitchenLinkChanged& e) {
    return hubEvent{.establishmentID = e.establishmentID, .event = realtime::Event{.Kind = "kds_gone"}};
  });
  r.Route("GET", "/admin/estacoes", AccessManager, handlerOf(k, stationsPage, r.Core().StoreErrors()));
  // The station form shows a taken name on the page; other failures answer
  // as the order API's.
  ErrorTable::Rules saveRules{
      ErrorTable::On<store::Duplicate>([&k](httpd::ResponseWriter& w, httpd::Request& req, const store::Duplicate&) {
        renderStations(k, w, req, store::StationNameTaken);
      })};
  for (ErrorTable::Rule& rule : orders::orderErrorRules()) saveRules.push_back(std::move(rule));
  const ErrorTable& saveErrors = r.Errors(std::move(saveRules));
  r.Route("POST", "/admin/estacoes", AccessManager, handlerOf(k, saveStation, saveErrors)).policy.audit =
      "station.create";
  RoutePolicy& update =
      r.Route("POST", "/admin/estacoes/{id}", AccessManager, handlerOf(k, saveStation, saveErrors)).policy;
  update.audit = "station.update";
  // Saving and deleting share this route and differ only in the form's action field, so the audit
  // needs the form to tell them apart.
  update.auditDeleteByForm = true;
  r.Route("POST", "/admin/configuracoes/pedidos", AccessAdmin, handlerOf(k, settingsOrders, r.Core().StoreErrors()))
      .policy.audit = "settings.update";
  r.Route("POST", "/admin/estabelecimento/kds", AccessAdmin, handlerOf(k, updateKDS, r.Core().StoreErrors()))
      .policy.audit = "settings.update";
  r.Page(views::PageOptions{.Name = "admin/estacoes", .Optional = true});
  registerKitchenDisplay(r, k);
}

}  // namespace corvanel::web::kitchen
