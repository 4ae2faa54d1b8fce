// The floor's administration: the plan editor's layout API, and the page
// /admin/salao with the turnover report of a period and the floor options.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/middleware.h"
#include "features/calls/calls.h"
#include "features/floor/floor.h"
#include "features/floor/floor_internal.h"
#include "netutil/text.h"
#include "reports/period.h"
#include "store/settings.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/responses.h"
#include "web/views/format.h"

namespace corvanel::web::floor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Serves the plan editor's layout as JSON, and the administration page with its turnover report
// and options form. A plan save goes from the body through decodePlan and floorSaveLayout to the
// audit entry, and answers with the same JSON as a read. An options save either shows the page
// again with what was submitted and a message, or stores the options and redirects. Both page
// handlers end in renderFloorAdmin, whose status follows from whether it gets an error text. Each
// path needs a signed-in user and throws InternalError without one; failures of the store are
// thrown on, not answered here.
constexpr std::int64_t kLayoutBodyLimit = 524288;
// 1440 minutes are one day. The parser's upper bound, the error message and the page's
// MaxAlertMinutes share this value, so a change here keeps the three in step.
constexpr std::int64_t kMaxAlertMinutes = 1440;

// Both the read and the save answer with this, so the editor can replace its state from either.
// The limits come from the store's constants, which spares the client a copy of its own.
ordered_json floorLayoutJSON(const store::FloorLayout& layout) {
  ordered_json sectors = ordered_json::array();
  for (const store::FloorPlan& p : layout.Plans) sectors.push_back(floorSectorJSON(p));
  ordered_json tables = ordered_json::array();
  for (const store::FloorTable& t : layout.Tables) tables.push_back(floorPlaceJSON(t));
  return ordered_json{{"sectors", std::move(sectors)},
                      {"tables", std::move(tables)},
                      {"limits", ordered_json{{"minGrid", store::FloorMinGrid},
                                              {"maxGrid", store::FloorMaxGrid},
                                              {"maxSize", store::FloorMaxSize},
                                              {"maxSeats", store::FloorMaxSeats}}}};
}

// An optional integer member: absent or null is nothing.
bool optionalInt(const json& doc, std::string_view key, std::optional<std::int64_t>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  // Reading into a local first leaves `out` unset when the type is wrong. An explicit 0 does set
  // it, so "x":0 is a coordinate while "x":null means not placed.
  std::int64_t v = 0;
  if (!floorInt(doc, key, v)) return false;
  out = v;
  return true;
}

// The save request as a plan, tables in the order given; false when a member
// has the wrong type.
bool decodePlan(const json& doc, store::FloorPlanInput& plan) {
  // A body of `null` counts like an empty object: the plan keeps its defaults. Ranges are not
  // checked in this function, just types.
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  // The chain stops at the first member of a wrong type and may leave `plan` half filled, so the
  // caller must drop it on false.
  if (!optionalInt(doc, "sectorId", plan.SectorID) || !floorInt(doc, "cols", plan.Cols) ||
      !floorInt(doc, "rows", plan.Rows)) {
    return false;
  }
  auto tables = doc.find("tables");
  // Without a list the plan simply has no tables; this is not a decoding error.
  if (tables == doc.end() || tables->is_null()) return true;
  if (!tables->is_array()) return false;
  plan.Tables.reserve(tables->size());
  for (const json& t : *tables) {
    store::FloorTableInput in;
    // A null entry is kept as a record with default values instead of being skipped, so
    // plan.Tables has as many entries as the request's list.
    if (!t.is_null()) {
      if (!t.is_object()) return false;
      if (!floorInt(t, "id", in.ID) || !optionalInt(t, "x", in.X) || !optionalInt(t, "y", in.Y) ||
          !floorInt(t, "w", in.Width) || !floorInt(t, "h", in.Height) || !floorInt(t, "seats", in.Seats)) {
        return false;
      }
      // An absent or null shape keeps the record's default. A string is taken as it is, whatever
      // its text.
      if (auto shape = t.find("shape"); shape != t.end() && !shape->is_null()) {
        if (!shape->is_string()) return false;
        in.Shape = shape->get<std::string>();
      }
    }
    plan.Tables.push_back(std::move(in));
  }
  return true;
}

// A report row as the page shows it; numbers as text.
json floorTurnoverView(const store::FloorTurnoverRow& row, std::int64_t days, const std::string& sector) {
  // The four measures start as a dash and are replaced below once there is something to divide or
  // compare, so an unused table does not show a misleading zero.
  json v{{"Label", row.Label},
         {"Sector", sector},
         {"Active", row.Active},
         {"Tables", std::to_string(row.Tables)},
         {"Stays", std::to_string(row.Stays)},
         {"People", std::to_string(row.People)},
         {"Avg", "—"},
         {"Max", "—"},
         {"Turnover", "—"},
         {"PerDay", "—"}};
  // AvgSeconds() is dereferenced, which needs at least one stay in the row.
  if (row.Stays > 0) {
    v["Avg"] = corvanel::reports::FormatDuration(*row.AvgSeconds());
    v["Max"] = corvanel::reports::FormatDuration(static_cast<double>(row.MaxSeconds));
  }
  // Turnover needs at least one table to relate the stays to. With Turnover() at 9 over 30 days,
  // PerDay is 9 / 30 = 0.3, shown as "0,3".
  if (row.Tables > 0) {
    v["Turnover"] = floorDecimal(row.Turnover());
    if (days > 0) v["PerDay"] = floorDecimal(row.Turnover() / static_cast<double>(days));
  }
  return v;
}

// Any value other than the two tested reads as the whole team, "staff" included.
std::string roleText(std::string_view role) {
  if (role == "manager") return "Só gerentes e administradores";
  if (role == "none") return "Ninguém";
  return "Toda a equipe";
}

// The options record of the page: the values, the radio marks and the
// read-only texts.
json optionsView(const store::FloorSettings& f, const std::string& minutes) {
  // The minutes come as text beside the record so that a refused entry such as "abc" shows again
  // as typed. AlertText uses the record's number, which on a refused form is still the stored one.
  // A role outside the known values leaves all its radio marks false.
  return json{{"MovesRole", f.FloorMovesRole},
              {"MovesStaff", f.FloorMovesRole == "staff"},
              {"MovesManager", f.FloorMovesRole == "manager"},
              {"MovesText", roleText(f.FloorMovesRole)},
              {"AmountsRole", f.FloorAmountsRole},
              {"AmountsStaff", f.FloorAmountsRole == "staff"},
              {"AmountsManager", f.FloorAmountsRole == "manager"},
              {"AmountsNone", f.FloorAmountsRole == "none"},
              {"AmountsText", roleText(f.FloorAmountsRole)},
              {"AlertMinutes", minutes},
              {"AlertText", f.FloorAlertMinutes > 0 ? std::to_string(f.FloorAlertMinutes) + " min" : "Desligado"}};
}

// What a refused options form hands back to the page. `values` starts as a copy of the stored
// settings and takes the submitted roles.
struct submittedOptions {
  store::FloorSettings values;
  std::string minutes;  // the minutes as typed
};

void renderFloorAdmin(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r, const std::string& error,
                      const std::optional<submittedOptions>& submitted) {
  const store::User* u = auth::User(r);
  if (!u) throw InternalError("no signed-in user");
  store::Settings settings = c.est.Settings(u->EstablishmentID);
  // A timezone name that does not load falls back to UTC, so a bad setting does not take the page
  // down.
  const timezone::Zone zone = timezone::Zone::Load(settings.Timezone).value_or(timezone::Zone::UTC());
  const std::string periodo(r.Query().Get("periodo"));
  // Any other value of the parameter, or none, means today; kind therefore has one of three values
  // from here on.
  const std::string kind = periodo == "7d" || periodo == "30d" ? periodo : "hoje";
  const std::int64_t days = kind == "7d" ? 7 : kind == "30d" ? 30 : 1;
  // The operational day starts at this hour. A stored hour outside 0 to 23 counts as midnight.
  const int virada = settings.DayStartHour >= 0 && settings.DayStartHour <= 23 ? static_cast<int>(settings.DayStartHour) : 0;
  corvanel::reports::PeriodResult period;
  try {
    period = corvanel::reports::OperationalPeriod(kind, "", "", &zone, virada, c.calls.now());
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  store::FloorTurnover turnover = c.floor.FloorTurnover(u->EstablishmentID, period.Filter.From, period.Filter.To);

  json sectors = json::array();
  for (const store::FloorTurnoverRow& row : turnover.Sectors) {
    // Rows without a sector need a name of their own in the sector list; in the table list below a
    // dash is enough.
    sectors.push_back(floorTurnoverView(row, days, row.SectorID ? row.SectorName : "Sem setor"));
  }
  json tables = json::array();
  for (const store::FloorTurnoverRow& row : turnover.Tables) {
    tables.push_back(floorTurnoverView(row, days, row.SectorID ? row.SectorName : "—"));
  }
  const store::FloorSettings& stored = settings;
  // Submitted values win over stored ones, so a refused form does not lose what the user entered.
  const json options = submitted ? optionsView(submitted->values, submitted->minutes)
                                 : optionsView(stored, std::to_string(stored.FloorAlertMinutes));
  const ordered_json props{{"layoutUrl", "/api/floor/layout"},
                           {"mapUrl", "/painel/salao"},
                           {"tablesUrl", "/admin/mesas"},
                           {"sectorsUrl", "/admin/setores"}};
  json periods = json::array();
  // The first pair fixes the element type for the bare braces after it. `kind` is a std::string,
  // so the comparison is by text and not by pointer.
  for (const auto& [code, label] : {std::pair{"hoje", "Hoje"}, {"7d", "7 dias"}, {"30d", "30 dias"}}) {
    periods.push_back(json{{"Kind", code}, {"Label", label}, {"Current", kind == code}});
  }
  // ShowPerDay is off for today: with one day, PerDay would repeat Turnover.
  json data{{"Error", error},
            {"Flash", flash(r)},
            {"IsAdmin", u->Role == store::RoleAdmin},
            {"PropsJSON", views::VueProps(props)},
            {"Settings", options},
            {"MaxAlertMinutes", std::to_string(kMaxAlertMinutes)},
            {"Kind", kind},
            {"Periods", std::move(periods)},
            {"ReportLabel", period.Label},
            {"Days", std::to_string(days)},
            {"ShowPerDay", days > 1},
            {"Timezone", settings.Timezone},
            {"BillsEnabled", settings.BillsEnabled},
            {"Total", floorTurnoverView(turnover.Total, days, "")},
            {"Sectors", std::move(sectors)},
            {"Tables", std::move(tables)}};
  c.core.render(w, r, error.empty() ? 200 : 400, "admin/salao", "Salão", data);
}

}  // namespace

// GET /api/floor/layout
void floorLayoutGet(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  if (!u) throw InternalError("no signed-in user");
  store::FloorLayout layout = c.floor.FloorLayout(u->EstablishmentID);
  // The plan can change at any moment, so no cache may keep an answer and show the editor an old
  // one.
  w.Headers().Set("Cache-Control", "no-store");
  jsonResponse(w, 200, floorLayoutJSON(layout));
}

// POST /api/floor/layout: saves one sector plan.
void floorLayoutSave(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  if (!u) throw InternalError("no signed-in user");
  json doc;
  // On false the 400 has already been written; a second answer here would corrupt the response.
  if (!floorBody(w, r, doc, kLayoutBodyLimit)) return;
  store::FloorPlanInput plan;
  if (!decodePlan(doc, plan)) return floorInvalidJSON(w);
  std::int64_t placed = 0;
  for (const store::FloorTableInput& t : plan.Tables) {
    // A table is placed when both coordinates are given; one with x but no y counts as still to be
    // placed.
    if (t.X && t.Y) ++placed;
  }
  const std::int64_t est = u->EstablishmentID;
  // A failed save throws here, so neither the audit entry nor the answer below is reached.
  store::FloorLayout layout = floorSaveLayout(c, est, plan, u->ID, c.calls.now());
  std::string sectorName = "sem setor";
  // The request carries just the sector's id, so its name for the audit entry is looked up in the
  // layout returned by the save.
  if (plan.SectorID) {
    for (const store::FloorPlan& p : layout.Plans) {
      if (p.SectorID == plan.SectorID) sectorName = p.SectorName;
    }
  }
  // A plan without sector is logged under id 0. With five tables sent and three placed, the entry
  // ends in "posicionadas=3 a_posicionar=2"; the size is cast to a signed number before the
  // subtraction.
  c.core.audit(r, "floor.layout", std::to_string(plan.SectorID.value_or(0)),
               "setor=" + sectorName + " grade=" + std::to_string(plan.Cols) + "x" + std::to_string(plan.Rows) +
                   " posicionadas=" + std::to_string(placed) +
                   " a_posicionar=" + std::to_string(static_cast<std::int64_t>(plan.Tables.size()) - placed));
  jsonResponse(w, 200, floorLayoutJSON(layout));
}

// GET /admin/salao
void floorAdminPage(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  renderFloorAdmin(c, w, r, "", std::nullopt);
}

// POST /admin/salao: the floor options.
void floorAdminSave(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  if (!u) throw InternalError("no signed-in user");
  store::Settings settings = c.est.Settings(u->EstablishmentID);
  submittedOptions sub{.values = settings, .minutes = r.FormValue("floor_alert_minutes")};
  sub.values.FloorMovesRole = r.FormValue("floor_moves_role");
  sub.values.FloorAmountsRole = r.FormValue("floor_amounts_role");
  std::string message;
  const std::string& moves = sub.values.FloorMovesRole;
  const std::string& amounts = sub.values.FloorAmountsRole;
  // Accepts 0 to 1440 with spaces around it and no plus sign. The check for a leading minus
  // further down refuses a text such as "-0" whatever the parser makes of it.
  const std::optional<std::int64_t> minutes =
      netutil::ParseIntField(sub.minutes, 0, kMaxAlertMinutes, {.trimSpace = true, .allowPlus = false});
  // The first failing check gives the message, so a form with several mistakes reports them one at
  // a time.
  if (moves != "staff" && moves != "manager") {
    message = "Escolha quem pode transferir, juntar e dividir mesas.";
  } else if (amounts != "staff" && amounts != "manager" && amounts != "none") {
    message = "Escolha quem vê os valores da conta no mapa.";
  } else if (!minutes || netutil::TrimSpace(sub.minutes).starts_with("-")) {
    message = "Aviso de mesa ocupada há muito tempo: informe um número de 0 a " + std::to_string(kMaxAlertMinutes) + ".";
  }
  if (!message.empty()) return renderFloorAdmin(c, w, r, message, sub);
  // Every refusal has returned above, so `minutes` holds a value here.
  sub.values.FloorAlertMinutes = *minutes;
  const store::FloorSettings options = sub.values;
  floorSaveOptions(c, u->EstablishmentID, options);
  // A 303 makes the browser fetch the page with GET, so reloading it does not send the form again.
  httpd::Redirect(w, r, "/admin/salao?ok=salao", 303);
}

}  // namespace corvanel::web::floor
