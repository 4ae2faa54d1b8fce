// The kitchen display's access: admission of kitchen calls, the display page
// with its props and the kitchen PIN page.

#include "features/kitchen/kds.h"

#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "features/kitchen/kds_internal.h"
#include "features/orders/order_json.h"
#include "features/shared/admin_shared.h"
#include "features/stations/station_helpers.h"
#include "features/tv/tv.h"
#include "logging/logging.h"
#include "netutil/text.h"
#include "store/errors.h"
#include "store/settings.h"
#include "store/stations.h"
#include "store/store_store.h"
#include "token/token.h"
#include "web/core.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "web/views/data.h"
#include "web/views/format.h"
#include "web/views/renderer.h"

namespace corvanel::web::kitchen {

// Admits requests that carry a kitchen display link and serves the display's page, its PIN page
// and its logout. An API call passes the establishment lookup, the device gate, the CSRF check
// where the route asks for it and the station filter, in that order, before its handler receives a
// kdsAdmitted. The display page takes the same lookup and gate in their page form, then renders
// props that carry the API addresses and the CSRF token. The route lambdas hold the kitchenContext
// by reference, so it must outlive the registered routes.
const tokenKind kitchenDisplayToken{"kitchen display"};

void noReferrer(httpd::ResponseWriter& w) { w.Headers().Set("Referrer-Policy", "no-referrer"); }

// Identity's result is tested at two levels, and only when both hold is the waiter loaded, by
// establishment and user id. Otherwise the actor is a user built here that is never stored, with
// personal false; callers read that flag to tell the two apart.
kdsActor kdsSubject(const kitchenContext& k, const httpd::Request& r, std::int64_t establishmentID) {
  const auto identity = k.tv.Identity(r);
  if (identity && *identity) return {k.users.User(establishmentID, **identity), true};
  store::User pseudo;
  pseudo.EstablishmentID = establishmentID;
  pseudo.Name = "KDS";
  return {pseudo, false};
}

// Only "off" and "personal" restrict anything; any other value, an empty one included, lets each
// session change dishes. With "personal", a room session gets {true, false}: the feature is on,
// but this actor may not use it.
soldOutPermission kdsSoldOut(const store::Settings& st, bool personal) {
  if (st.KDSSoldOut == "off") return {false, false};
  if (st.KDSSoldOut == "personal") return {true, personal};
  return {true, true};
}

namespace {

using nlohmann::ordered_json;

// Given to GuestBody at registration and to render for each page, so both places use the same
// text.
constexpr const char* kTitle = "KDS — Cozinha";
constexpr const char* kBadCSRF = "Requisição inválida. Reabra o KDS.";

// The admissions every route of the display carries: the device checks of
// kitchenRoute under /api/kds/, the page form (error page, PIN page) of the
// page and its PIN post under /kds/. The server refuses to start when any
// route under those prefixes lacks its mark.
const routeAdmission kDeviceAdmission{"the kitchen display's device admission (kitchenRoute)"};
// The page routes and the /kds/ path rule both keep this object's address, so it needs static
// lifetime.
const routeAdmission kPageAdmission{"the kitchen display's page admission"};

// The station filter of "estacao": absent or empty for every station; else
// a base-10 integer above 0 (store::NotFound otherwise).
std::optional<std::int64_t> queryStation(httpd::Request& r) {
  const std::string raw(r.Query().Get("estacao"));
  if (raw.empty()) return std::nullopt;
  // "7" gives 7, while "0", "-3" and "abc" all end in store::NotFound instead of falling back to
  // every station.
  const auto id = netutil::ParseIntField(raw, 1, INT64_MAX);
  if (!id) throw store::NotFound();
  return *id;
}

// Gathers what the display's front end needs to run. Any store failure leaves as an exception
// before the page is rendered, so no half-built props are sent.
ordered_json kdsProps(const kitchenContext& k, const httpd::Request& r, const store::Establishment& e) {
  const store::Settings st = k.establishments.Settings(e.ID);
  const std::vector<store::Station> stations = stations::activeStations(k.stations, e.ID);
  const kdsActor actor = kdsSubject(k, r, e.ID);
  const soldOutPermission soldOut = kdsSoldOut(st, actor.personal);
  const std::string token = r.PathValue("token");
  // Every address below derives from this base: for a token T the stream is /api/kds/T/events.
  // Snapshot and action share /orders and differ only in how the display calls them.
  const std::string base = "/api/kds/" + token;
  ordered_json list = ordered_json::array();
  for (const store::Station& station : stations)
    list.push_back({{"id", station.ID}, {"name", station.Name}, {"pizzaFlow", station.PizzaFlow}});
  ordered_json brand = ordered_json::object();
  // Inside this loop k is a brand key and hides the context parameter; after it, k is the context
  // again.
  for (const auto& [k, v] : shared::brandProps(e)) brand[k] = v;
  // The CSRF token comes from the same gate whose ValidCSRF checks it in admitKitchenCall. An
  // empty actor means a room session.
  return {{"csrfToken", k.tv.CSRF(r)},
          {"endpoint", base + "/events"},
          {"snapshotUrl", base + "/orders"},
          {"actionUrl", base + "/orders"},
          {"overviewUrl", base + "/overview"},
          {"menuUrl", base + "/menu"},
          {"printUrl", base + "/printing"},
          {"logoutUrl", base + "/sair"},
          {"soldOut", {{"enabled", soldOut.enabled}, {"allowed", soldOut.allowed}}},
          {"actor", actor.personal ? actor.user.Name : ""},
          {"stations", list},
          {"establishmentName", e.Name},
          {"lateMinutes", st.KDSLateMinutes},
          {"criticalMinutes", st.KDSCriticalMinutes},
          {"soundRepeatSeconds", st.TVSoundRepeatSeconds},
          {"requireConfirmation", st.OrdersRequireConfirmation},
          {"brand", brand}};
}

// Finds out by rendering the page once with empty data and keeps the answer in pageCheck, so later
// calls cost nothing. It needs the renderer, which is built after registration, so call it only
// while serving requests.
bool hasPage(const kitchenContext& k) {
  kdsPageCheck& st = k.pageCheck;
  std::call_once(st.once, [&] {
    // The exception must be caught inside the lambda: call_once treats a call that throws as not
    // done, and the next request would try again.
    try {
      k.views->Render("kitchen/kds", views::Data{});
      st.page = true;
    } catch (const std::exception& e) {
      // An existing template may well fail on empty data, so only the message "unknown page"
      // counts as absence; any other error means the page is there.
      st.page = std::string_view(e.what()).find("unknown page") == std::string_view::npos;
    }
  });
  return st.page;
}

// Sends the text as it is, so callers must escape whatever they insert. The header is set before
// the status because headers cannot change once the status is written.
void htmlPage(httpd::ResponseWriter& w, const std::string& html) {
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(html);
}

// Shows the PIN form, through the template or as plain HTML when the template is absent. Either
// way the nonce made here must come back with the PIN, so the answer may not be cached.
void kdsPINPage(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  noReferrer(w);
  const std::string token = r.PathValue("token");
  const std::string nonce = k.tv.LoginNonce(w, r);
  if (!hasPage(k)) {
    // Both values land inside quoted attributes, and the token comes straight from the request
    // path, so they are escaped first.
    const std::string t = netutil::EscapeHTML(token), n = netutil::EscapeHTML(nonce);
    return htmlPage(w, "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>PIN do KDS</title></head>"
                       "<body><form method=\"post\" action=\"/kds/" + t + "/pin\"><input type=\"hidden\" name=\"tv_nonce\" value=\"" +
                       n + "\"><label for=\"pin\">PIN do KDS</label><input id=\"pin\" type=\"password\" name=\"pin\" "
                       "inputmode=\"numeric\" autocomplete=\"off\"><button type=\"submit\">Entrar</button></form></body></html>");
  }
  // The view is the one kdsPage uses: here it gets RequirePIN and no Props, there Props and no
  // RequirePIN.
  k.core.render(w, r, 200, "kitchen/kds", kTitle, {{"RequirePIN", true}, {"KDSToken", token}, {"TVNonce", nonce}});
}

void kdsPage(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  noReferrer(w);
  const std::optional<store::Establishment> e = k.tv.Establishment(w, r, true);
  // Establishment and Gate receive the response writer and answer a refusal themselves; writing
  // anything more here would add a second answer.
  if (!e || !k.tv.Gate(w, r, *e, true)) return;
  if (!hasPage(k)) {
    return htmlPage(w, "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>KDS — Cozinha</title></head>"
                       "<body>KDS</body></html>");
  }
  ordered_json props = kdsProps(k, r, *e);
  k.core.render(w, r, 200, "kitchen/kds", kTitle,
           {{"Establishment", {{"Name", e->Name}}}, {"Props", views::VueProps(props)}});
}

// POST /api/kds/{token}/sair: ends this device's session and sends the
// display back to the PIN page.
void kdsLogout(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& r, const kdsAdmitted& a) {
  // The actor is read while the session still exists, because the audit entry names it after the
  // session has ended.
  kdsActor actor;
  actor = kdsSubject(k, r, a.establishment.ID);
  const std::optional<std::string> device = k.tv.DeviceToken(r);
  if (!device) return jsonError(w, 403, "Informe o PIN no monitor TV.");
  const std::string token = r.PathValue("token");
  try {
    // The stored session ends first. If that fails, the exception leaves the device's own token
    // and the audit log untouched, so the user can try again.
    k.tvDevices.EndTVSession(*device, token);
  } catch (const std::exception& err) {
    throw InternalError(err, "Falha ao encerrar a sessão do KDS", {{"error", err.what()}});
  }
  k.tv.ClearDevice(w);
  k.core.audit(loginAuditRequest(r, actor.user), "kds.logout", "", actor.personal ? "PIN pessoal" : "senha geral do salão");
  w.Headers().Set("Cache-Control", "no-store");
  jsonResponse(w, 200, ordered_json{{"pinUrl", "/kds/" + token}});
}

}  // namespace

namespace {

// Admission of a kitchen call, then `run` with what it admitted.
using kdsRun = std::function<void(const kitchenContext&, httpd::ResponseWriter&, httpd::Request&, const kdsAdmitted&)>;

// A station the display asked for that cannot be read (another
// establishment's, gone, or a failed read): the kitchen routes' tables answer
// it as an inactive one, 404 "Estação indisponível.".
class kdsStationUnavailable : public std::runtime_error {
 public:
  // The text is the same as for an inactive station, and the error rule sends it through what().
  kdsStationUnavailable() : std::runtime_error("Estação indisponível.") {}
};

// Runs the checks in a fixed order and stops at the first refusal. False asks the TV gate for its
// API form, where kdsPage asks for the page form.
void admitKitchenCall(const kitchenContext& k, httpd::ResponseWriter& w, httpd::Request& req, bool csrf,
                      const kdsRun& run) {
  noReferrer(w);
  const std::optional<store::Establishment> e = k.tv.Establishment(w, req, false);
  if (!e || !k.tv.Gate(w, req, *e, false)) return;
  if (csrf && !k.tv.ValidCSRF(req)) return jsonError(w, 403, kBadCSRF);
  kdsAdmitted a{*e, std::nullopt};
  // This stays outside the try below, so a malformed number keeps its store::NotFound for the
  // order error rules instead of becoming a station refusal.
  a.station = queryStation(req);
  if (a.station) {
    try {
      if (!k.stations.Station(e->ID, *a.station).Active) return jsonError(w, 404, "Estação indisponível.");
    } catch (const std::exception&) {
      throw kdsStationUnavailable();
    }
  }
  // Called outside the try, so an exception from the handler is not mistaken for an unavailable
  // station.
  run(k, w, req, a);
}

// The one place that binds a kitchen API route, shared by both kitchenRoute forms so that they
// carry the same policy and error answers.
route& admittedRoute(Registrar& r, std::string method, std::string pattern, RouteHandler admitted) {
  // Checked at registration, so a wrong pattern stops the start-up instead of serving a route.
  // "/api/kds/{token}/menu" passes; "/kds/{token}" throws. The placeholder must be spelled
  // {token}, since handlers read the path value by that name.
  if (!pattern.starts_with("/api/kds/{token}/")) {
    throw std::logic_error("kitchenRoute: " + pattern + " is not a kitchen API route");
  }
  // Every kitchen call's failures answer as the order API's, after the
  // admission's own refusal of a station.
  ErrorTable::Rules rules{ErrorTable::On<kdsStationUnavailable>(
      [](httpd::ResponseWriter& w, httpd::Request&, const kdsStationUnavailable& e) { jsonError(w, 404, e.what()); })};
  for (ErrorTable::Rule& rule : orders::orderErrorRules()) rules.push_back(std::move(rule));
  // Public access means no staff login is required: the link and the device session are what admit
  // the caller. Guard wraps the admission as well as the handler, so exceptions from both reach
  // these rules.
  return r.Route(std::move(method), std::move(pattern), AccessPublic, r.Errors(std::move(rules)).Guard(std::move(admitted)),
                 RoutePolicy{.token = &kitchenDisplayToken, .admission = &kDeviceAdmission});
}

}  // namespace

// Drops the context argument, which handlers of other modules do not take. Holding the handler by
// reference is enough because it runs before this call returns.
void KitchenAdmission::Admit(httpd::ResponseWriter& w, httpd::Request& req, bool csrf,
                             const kdsHandler& handler) const {
  admitKitchenCall(k_, w, req, csrf,
                   [&handler](const kitchenContext&, httpd::ResponseWriter& w, httpd::Request& req,
                              const kdsAdmitted& a) { handler(w, req, a); });
}

route& kitchenRoute(Registrar& r, std::string method, std::string pattern, kdsHandler handler, bool csrf) {
  Core& core = r.Core();
  return admittedRoute(r, std::move(method), std::move(pattern),
                       [&core, csrf, handler = std::move(handler)](httpd::ResponseWriter& w, httpd::Request& req) {
                         // The service is looked up when a request arrives, so a module may
                         // register its routes before the kitchen module has provided it.
                         core.Service<KitchenAdmission>().Admit(w, req, csrf, handler);
                       });
}

route& kitchenRoute(Registrar& r, const kitchenContext& k, std::string method, std::string pattern,
                    kdsContextHandler handler, bool csrf) {
  return admittedRoute(r, std::move(method), std::move(pattern),
                       [&k, csrf, handler](httpd::ResponseWriter& w, httpd::Request& req) {
                         admitKitchenCall(k, w, req, csrf, handler);
                       });
}

void registerKitchenDisplay(Registrar& r, const kitchenContext& k) {
  r.GuestBody(kTitle, "corvanel-light corvanel-dark tv-page");
  // A malformed token, an unknown link and a failed lookup all give no owner; no exception leaves
  // this callback.
  r.TokenOwner(kitchenDisplayToken, [&k](std::string_view token) -> std::optional<std::int64_t> {
    if (!token::Valid(token)) return std::nullopt;
    try {
      return k.kds.EstablishmentByKDSToken(token).ID;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
  // The PIN page has no GET route here: the TV module receives it as an extension. The PIN post
  // below goes the other way and hands the request to the TV gate.
  r.Extend<tv::tvKitchenPINPage>([&k](httpd::ResponseWriter& w, httpd::Request& req) { kdsPINPage(k, w, req); });
  const RoutePolicy kitchen{.token = &kitchenDisplayToken, .admission = &kPageAdmission};
  r.Route("GET", "/kds/{token}", AccessPublic, handlerOf(k, kdsPage, r.Core().StoreErrors()), kitchen);
  r.Route("POST", "/kds/{token}/pin", AccessPublic,
          [&k](httpd::ResponseWriter& w, httpd::Request& req) {
            noReferrer(w);
            k.tv.PIN(w, req);
          },
          kitchen);
  // Optional goes with hasPage: without the template, the handlers fall back to their plain HTML.
  r.Page(views::PageOptions{.Name = "kitchen/kds", .PublicLayout = true, .Optional = true});
  // The display only over HTTPS, its link tokens out of the request log and
  // its answers never cached.
  r.Path({.prefix = "/kds/", .httpsOnly = true, .redactLog = true, .noStore = true, .admission = &kPageAdmission});
  r.Path({.prefix = "/api/kds/", .httpsOnly = true, .redactLog = true, .noStore = true,
          .admission = &kDeviceAdmission});
  // The last argument turns on the CSRF check, needed here because the call changes state.
  kitchenRoute(r, k, "POST", "/api/kds/{token}/sair", kdsLogout, true);
  registerKitchenOrders(r, k);
  registerKitchenMenu(r, k);
}

}  // namespace corvanel::web::kitchen
