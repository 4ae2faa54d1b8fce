// The staff side of web orders on the floor: the board page
// /painel/pedidos-web and its expedition variant, the board snapshot under
// /api/pedidos-web that the page loads and reloads, the pause switch of web
// ordering and one endpoint for the actions on a web order (accept, reject,
// send out with a courier, change the courier, mark delivered, cancel).
//
// Every route works on the signed-in user's establishment; a web order of
// another establishment is not found. Couriers reach only the delivery of
// their own dispatched orders. Every change goes through the web-order store,
// is audited and announced once after it committed (the module's commands,
// weborders_commands.h); a new or changed kitchen order also goes through the
// order service, which puts it on the hub and runs its hooks.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "auth/middleware.h"
#include "features/orders/orders.h"
#include "features/weborders/weborders_json.h"
#include "features/weborders/weborders_public.h"
#include "jsonutil/json_read.h"
#include "store/areas.h"
#include "timezone/timezone.h"
#include "store/menu_rules.h"
#include "store/settings_text.h"
#include "store/staff_users_store.h"
#include "web/core.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/streams.h"
#include "web/views/format.h"
#include "weborders/rules.h"

namespace corvanel::web::weborders {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// What a staff-typed pause message may hold, in code points.
constexpr std::size_t kMaxPauseMessage = 200;

// The bill payment methods, in the order the payment form offers them.
constexpr std::string_view kPaymentMethods[] = {"cash", "pix", "debit", "credit", "voucher", "other"};

// The staff handlers' context: the module's, plus the staff accounts that
// the dispatch list is read from.
struct webStaffContext {
  const webContext& web;
  store::StaffUserStore& staff;
};

// One entry of the dispatch list.
struct webCourierOption {
  std::int64_t id = 0;
  std::string name;
};

const store::User& staffUser(const httpd::Request& r) { return *auth::User(r); }

// The board's JSON answers are read live and never kept.
void noStore(httpd::ResponseWriter& w) { w.Headers().Set("Cache-Control", "no-store"); }

// A refusal of one input field: 400 {code "invalid", field, error}.
void staffField(httpd::ResponseWriter& w, std::string_view field) {
  jsonResponse(w, 400, ordered_json{{"code", "invalid"}, {"field", field}, {"error", webMessage(field)}});
}

// A body member as the record takes it: absent or null leaves `out` as it
// is; a member of another type throws json::exception (answered 400 by
// webDecode), an integer read strictly (jsonutil::StrictInt: 6.9, 7.0, 1e1,
// true or "7" are of the wrong type, never a courier's id). A body that is
// not an object has no members unless it is null.
template <class T>
void member(const json& body, std::string_view key, T& out) {
  if (body.is_null()) return;
  if (!body.is_object()) (void)body.get<json::object_t>();  // throws type_error: not an object
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::int64_t>) {
    out = jsonutil::StrictInt(*it);
  } else {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::string>, "an integer member goes by StrictInt");
    out = it->get<T>();
  }
}
template <class T>
void member(const json& body, std::string_view key, std::optional<T>& out) {
  T value{};
  member(body, key, value);
  const auto it = body.find(key);  // end() for a null body
  if (it != body.end() && !it->is_null()) out = value;
}

// ---- The board ----

// The active couriers of the establishment, by name (the store's order).
std::vector<webCourierOption> webDispatchCouriers(const webStaffContext& c, std::int64_t establishmentID) {
  std::vector<webCourierOption> out;
  for (store::User& u : c.staff.Users(establishmentID)) {
    if (u.Active && u.Role == store::RoleCourier) out.push_back({u.ID, std::move(u.Name)});
  }
  return out;
}

// The start of the board's window: the current operational day's date at
// the day-start hour, in the establishment's zone.
store::Time webBoardSince(store::Time now, const store::Settings& settings) {
  const timezone::Zone zone = store::ScheduleLocation(settings.Timezone);
  const int dayStart = static_cast<int>(std::clamp<std::int64_t>(settings.DayStartHour, 0, 23));
  const std::chrono::year_month_day day = timezone::BusinessDay(now, zone, dayStart);
  return zone.FromLocal(static_cast<int>(day.year()), static_cast<int>(static_cast<unsigned>(day.month())),
                        static_cast<int>(static_cast<unsigned>(day.day())), dayStart);
}

// The board snapshot as text: the web orders of the window in the store's
// order, the dispatch list, the ordering status, the Pix switch and the
// server time. The board is the largest answer staff phones poll, so it is
// written straight to text rather than built as a document.
std::string webBoardText(const webStaffContext& c, std::int64_t establishmentID) {
  const webContext& web = c.web;
  const store::Settings settings = web.establishments.Settings(establishmentID);
  const std::vector<store::WebOrder> orders =
      web.webOrders.WebOrders(establishmentID, webBoardSince(web.now(), settings));
  const std::vector<webCourierOption> couriers = webDispatchCouriers(c, establishmentID);
  const store::Time now = web.now();
  const corvanel::weborders::Availability a = corvanel::weborders::Check(now, settings);

  jsonutil::Writer out;
  out.Reserve(512 + orders.size() * 1536);
  out.Open();
  out.Key("orders"), out.OpenList();
  for (const store::WebOrder& w : orders) writeWebStaff(out, w, settings);
  out.CloseList();
  out.Key("couriers"), out.OpenList();
  for (const webCourierOption& o : couriers) {
    out.Open();
    out.Key("id"), out.Int(o.id);
    out.Key("name"), out.Text(o.name);
    out.Close();
  }
  out.CloseList();
  out.Key("status"), out.Open();
  out.Key("enabled"), out.Bool(settings.WebOrdersEnabled);
  out.Key("open"), out.Bool(a.Open);
  out.Key("reason"), out.Text(a.Reason);
  out.Key("message"), out.Text(a.Message);
  out.Key("paused"), out.Bool(settings.WebOrdersPaused);
  out.Key("pauseMessage"), out.Text(settings.WebOrdersPauseMessage);
  out.Key("requireAccept"), out.Bool(settings.WebOrdersRequireAccept);
  out.Key("acceptMinutes"), out.Int(settings.WebOrdersAcceptMinutes);
  out.Close();
  out.Key("pixEnabled"), out.Bool(webPixReady(settings));
  out.Key("serverTime"), out.Text(secondsUTC(now));
  out.Close();
  return out.Take();
}

// The board snapshot as a document, for the page that embeds it.
ordered_json webBoardPayload(const webStaffContext& c, std::int64_t establishmentID) {
  return ordered_json::parse(webBoardText(c, establishmentID));
}

// The board page, opened on the dispatch view with `expedition`.
void renderWebBoard(const webStaffContext& c, httpd::ResponseWriter& w, httpd::Request& r, bool expedition) {
  const webContext& web = c.web;
  const store::User& u = staffUser(r);
  store::Establishment e;
  try {
    e = web.establishments.Establishment(u.EstablishmentID);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  ordered_json snapshot = webBoardPayload(c, e.ID);
  const store::Settings settings = web.establishments.Settings(e.ID);
  ordered_json props{
      {"snapshotUrl", "/api/pedidos-web"},    {"eventsUrl", "/api/events"},  {"actionBase", "/api/pedidos-web/"},
      {"pauseUrl", "/api/pedidos-web/pausa"}, {"establishmentName", e.Name}, {"couriers", snapshot["couriers"]},
  };
  props["initial"] = std::move(snapshot);
  props["methods"] = kPaymentMethods;
  props["user"] = ordered_json{{"id", u.ID}, {"name", u.Name}, {"role", u.Role}};
  props["sound"] = ordered_json{{"panelSound", settings.PanelSound}};
  if (u.Role == store::RoleAdmin) props["settingsUrl"] = "/admin/pedidos-web";
  if (expedition) props["expedition"] = true;
  // The link to the iFood panel while the iFood runtime serves the establishment.
  bool ifood = false;
  for (const webIFoodBoard::Value& board : web.core.Extensions<webIFoodBoard>()) {
    if (board.serves && board.serves(e.ID)) ifood = true;
  }
  web.core.render(w, r, 200, "waiter/pedidos_web", expedition ? "Expedição" : "Pedidos pela web",
                  json{{"Props", views::VueProps(props)}, {"IFoodEnabled", ifood}});
}

// GET /painel/pedidos-web.
void webBoardPage(const webStaffContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  renderWebBoard(c, w, r, false);
}

// GET /painel/pedidos-web/expedicao.
void webExpeditionPage(const webStaffContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  renderWebBoard(c, w, r, true);
}

void webBoardAnswer(const webStaffContext& c, httpd::ResponseWriter& w, std::int64_t establishmentID) {
  std::string body = webBoardText(c, establishmentID);
  body += '\n';
  noStore(w);
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

// GET /api/pedidos-web: the board snapshot.
void webBoard(const webStaffContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  webBoardAnswer(c, w, staffUser(r).EstablishmentID);
}

// POST /api/pedidos-web/pausa: pauses or resumes web ordering with the
// message customers see; answers the fresh snapshot.
void webPause(const webStaffContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  bool paused = false;
  std::string message;
  if (!webDecode(w, r, [&](const json& v) {
        member(v, "paused", paused);
        member(v, "message", message);
      })) {
    return;
  }
  if (store::settings_text::FirstRunes(message, kMaxPauseMessage).size() < message.size()) {
    return staffField(w, "reason");
  }
  const std::int64_t est = staffUser(r).EstablishmentID;
  c.web.commands.SetPause(est, paused, message, [&c, &r, paused] {
    c.web.core.audit(r, paused ? "web_order.pause" : "web_order.resume", "", "");
  });
  webBoardAnswer(c, w, est);
}

// ---- Actions ----

// The body every action reads; absent members stay zero.
struct actionBody {
  std::string reason;
  std::int64_t courierID = 0;
  std::optional<std::int64_t> expectedCourierID;
};

struct staffAction {
  std::string_view word;
  std::string_view audit;
};
constexpr staffAction kActions[] = {
    {"aceitar", "web_order.accept"},   {"recusar", "web_order.reject"},
    {"saiu", "web_order.dispatch"},    {"trocar-entregador", "web_order.reassign_courier"},
    {"entregue", "web_order.deliver"}, {"cancelar", "web_order.cancel"},
};

// POST /api/pedidos-web/{id}/{action}: one action on a web order. The
// settings the answer needs are read before the store is asked, so that once
// the change has committed nothing can fail the answer.
void webAction(const webStaffContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const webContext& web = c.web;
  actionBody b;
  if (!webDecode(w, r, [&](const json& v) {
        member(v, "reason", b.reason);
        member(v, "courierId", b.courierID);
        member(v, "expectedCourierId", b.expectedCourierID);
      })) {
    return;
  }
  const store::User& u = staffUser(r);
  const std::int64_t est = u.EstablishmentID;
  const std::int64_t id = pathID(r);
  const store::Time now = web.now();
  const std::string word = r.PathValue("action");
  const auto action =
      std::find_if(std::begin(kActions), std::end(kActions), [&word](const staffAction& a) { return a.word == word; });
  if (action == std::end(kActions)) return httpd::NotFound(w, r);
  const bool courier = u.Role == store::RoleCourier;
  std::optional<store::Settings> settings;
  if (!courier) settings = web.establishments.Settings(est);

  // The audit row of the committed action, before the board hears of it.
  const bool reassigned = word == "trocar-entregador";
  const auto audited = [&](const store::WebOrder& order) {
    std::string detail = webAuditDetail(order);
    if ((word == "saiu" || reassigned) && order.CourierID) detail += " entregador=" + std::to_string(*order.CourierID);
    if (reassigned) {
      detail += " entregador_anterior=" +
                (b.expectedCourierID ? std::to_string(*b.expectedCourierID) : std::string("sem_atribuicao"));
    }
    web.core.audit(r, action->audit, std::to_string(order.ID), detail);
  };
  const webOrderCommands& commands = web.commands;
  store::WebOrder order;
  if (word == "aceitar") {
    order = commands.Accept(est, id, u.ID, now, audited);
  } else if (word == "recusar") {
    order = commands.Reject(est, id, u.ID, b.reason, now, audited);
  } else if (word == "saiu") {
    order = commands.Dispatch(est, id, u.ID, b.courierID, now, audited);
  } else if (reassigned) {
    order = commands.Reassign(est, id, u.ID, b.courierID, b.expectedCourierID, b.reason, now, audited);
  } else if (word == "entregue") {
    order = commands.Deliver(est, id, u.ID, courier, now, audited);
  } else {
    order = commands.Cancel(est, id, u.ID, b.reason, now, audited);
  }

  noStore(w);
  if (courier) return jsonResponse(w, 200, ordered_json::object());
  jsonResponse(w, 200, ordered_json{{"order", webStaffJSON(order, *settings)}});
}

// Couriers reach the action route only to deliver.
bool courierDelivers(const httpd::Request& r) { return r.PathValue("action") == "entregue"; }

}  // namespace

void registerWebOrdersStaff(Registrar& r, const webContext& web, const ErrorTable& errors) {
  Core& core = r.Core();
  const webStaffContext& c = r.Own(std::make_unique<webStaffContext>(webStaffContext{web, r.Stores().staff}));
  // The board's side-menu line, while the establishment takes web orders.
  r.MenuEntry({.Label = "Pedidos pela web",
               .Path = "/painel/pedidos-web",
               .Icon = "package",
               .Hint = "Acompanhe retirada, entrega e expedição",
               .Order = 56,
               .Roles = views::MenuRoles::AllButCouriers,
               .Prefix = true,
               .When = [](const json& settings) {
                 const auto on = settings.is_object() ? settings.find("web_orders_enabled") : settings.end();
                 return settings.is_object() && on != settings.end() && on->is_boolean() && on->get<bool>();
               }});
  r.Route("GET", "/painel/pedidos-web", AccessUser, handlerOf(c, webBoardPage, core.StoreErrors()));
  r.Route("GET", "/painel/pedidos-web/expedicao", AccessUser, handlerOf(c, webExpeditionPage, core.StoreErrors()));
  r.Route("GET", "/api/pedidos-web", AccessUser, handlerOf(c, webBoard, errors));
  r.Route("POST", "/api/pedidos-web/pausa", AccessUser, handlerOf(c, webPause, errors));
  r.Route("POST", "/api/pedidos-web/{id}/{action}", AccessUser, handlerOf(c, webAction, errors),
          RoutePolicy{.courierWhen = courierDelivers});
  r.Page("waiter/pedidos_web");
}

}  // namespace corvanel::web::weborders
