// The TV call board: its page, calls snapshot and event stream, the
// administration of the TV link, and the module's registration.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/middleware.h"
#include "config/config.h"
#include "env/env.h"
#include "events/bus.h"
#include "features/calls/calls.h"
#include "features/guest/presence.h"
#include "features/pin/pin.h"
#include "features/settings/admin_settings.h"
#include "features/shared/admin_shared.h"
#include "features/tv/tv.h"
#include "features/tv/tv_internal.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "store/errors.h"
#include "store/settings.h"
#include "token/token.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/hub_relay.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/streams.h"
#include "web/views/format.h"

namespace corvanel::web::tv {

// The token routes and the TokenOwner lookup in registerTV both refer to this one object by
// address, which ties a link in the path to its establishment. It has to live as long as the
// server.
const tokenKind tvLinkToken{"tv"};

namespace {

// GET /tv/{token}: the board, or the gate's answer.
void tvPage(const tvContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  // An empty result or a false gate means that the answer has already been written, so the handler
  // must return without adding to it. The last argument is true for this page and false for the
  // API routes.
  const std::optional<store::Establishment> e = tvEstablishment(c, w, r, true);
  if (!e || !tvGate(c, w, r, *e, true)) return;
  std::vector<store::Sector> sectors;
  store::Settings st;
  sectors = c.sectors.Sectors(e->ID);
  st = c.establishments.Settings(e->ID);
  // Recorded only once the gate has let the request through, so a board stopped at the PIN does
  // not count as opened.
  c.tvOpened.RecordTVOpened(e->ID, c.core.Env().now());
  const std::string token = r.PathValue("token");
  const bool secure = c.core.Config().Dev || c.core.secureRequest(r);
  // A nonce is made only when the board may offer actions: they are switched on and the request is
  // secure. Development mode counts as secure, so the board can be used there without HTTPS.
  const std::string nonce = secure && st.TVShowActions ? tvLoginNonce(c, w, r) : "";
  const std::string base = "/api/tv/" + token;

  nlohmann::ordered_json sectorList = nlohmann::ordered_json::array();
  for (const store::Sector& sec : sectors) {
    sectorList.push_back({{"id", sec.ID}, {"name", sec.Name}, {"sortOrder", sec.SortOrder}});
  }
  const nlohmann::ordered_json sound{{"tvSoundRepeatSeconds", st.TVSoundRepeatSeconds}, {"panelSound", st.PanelSound}};
  nlohmann::ordered_json brand = nlohmann::ordered_json::object();
  for (const auto& [k, v] : shared::brandProps(*e)) brand[k] = v;
  // showActions and secureActionsUrl exclude each other. With actions on and HTTPS the board shows
  // them; with actions on over plain HTTP it gets the HTTPS address to switch to; with actions off
  // it gets neither.
  const nlohmann::ordered_json props{
      {"showActions", st.TVShowActions && secure},
      {"secureActionsUrl", st.TVShowActions && !secure ? c.core.secureURL("/tv/" + token) : ""},
      {"csrfToken", tvCSRF(c, r)},
      {"pinNonce", nonce},
      {"actionUrl", base + "/calls"},
      {"pinUrl", "/tv/" + token + "/pin"},
      {"hasSession", tvIdentity(c, r).has_value()},
      {"lateMinutes", st.LateMinutes},
      {"criticalMinutes", st.CriticalMinutes},
      {"soundRepeatSeconds", st.TVSoundRepeatSeconds},
      {"establishmentName", e->Name},
      {"endpoint", base + "/events"},
      {"snapshotUrl", base + "/calls"},
      {"brand", brand},
      {"sectors", sectorList},
      {"sound", sound}};
  // The template data is an ordinary json object, which sorts its keys, so ordered values are
  // converted by way of their text. PropsJSON is built from the ordered original.
  const auto plain = [](const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); };
  const nlohmann::json data{{"Establishment", {{"Name", e->Name}}},
                            {"brand", plain(brand)},
                            {"sectors", plain(sectorList)},
                            {"sound", plain(sound)},
                            {"Props", plain(props)},
                            {"PropsJSON", views::VueProps(props)}};
  c.core.render(w, r, 200, "public/tv", "Monitor TV", data);
}

// GET /api/tv/{token}/calls: the board's snapshot, after one passive pass.
void tvCalls(const tvContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<store::Establishment> e = tvEstablishment(c, w, r, false);
  if (!e || !tvGate(c, w, r, *e, false)) return;
  // Must come before the snapshot, or the board would show calls in the state they had before
  // passive mode moved them.
  passiveTV(c, c.core.Env().now());
  try {
    jsonResponse(w, 200, c.core.Service<calls::CallReads>().QueueSnapshot(e->ID, true, querySector(r)));
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

// GET /api/tv/{token}/events: the board's live calls, on the shell's stream.
void tvEvents(const tvContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<store::Establishment> e = tvEstablishment(c, w, r, false);
  if (!e || !tvGate(c, w, r, *e, false)) return;
  const std::int64_t est = e->ID;
  const std::optional<std::int64_t> sector = querySector(r);
  realtime::Filter filter = [](const realtime::Event& ev) { return ev.Kind == "call"; };
  // Runs the same passive pass as tvCalls, so the stream's snapshot and the polled one agree. The
  // sector is captured by value because the lambda is handed to the stream.
  auto snapshot = [&c, sector](const httpd::Request&, const store::Establishment& current) {
    passiveTV(c, c.core.Env().now());
    return c.core.Service<calls::CallReads>().QueueSnapshot(current.ID, true, sector);
  };
  // Access is checked again for each event, not only when the stream opens: if a PIN is required
  // and the session has ended meanwhile, the board receives "gone" instead of the call. Events
  // without a call record, or of another sector than the requested one, yield nothing.
  streamTransform transform = [&c, est, sector](const httpd::Request& req,
                                               const realtime::Event& ev) -> std::optional<streamEvent> {
    bool gone = false;
    try {
      gone = c.establishments.Settings(est).TVRequirePIN && !tvIdentity(c, req);
    } catch (const std::exception&) {
      // When the settings or the session can't be read, the board is treated as no longer
      // admitted, so an error never lets a call through.
      gone = true;
    }
    if (gone) return newStreamEvent("gone", nlohmann::ordered_json::object());
    const store::CallView* changed = ev.Kind == "call" ? realtime::RecordOf<store::CallView>(ev) : nullptr;
    if (!changed) return std::nullopt;
    if (sector && changed->SectorID != sector) return std::nullopt;
    nlohmann::ordered_json call = calls::tvCall(*changed);
    // Stamped when the event is sent, giving the board the server's clock to compare the call's
    // times with.
    call["serverTime"] = secondsUTC(c.core.Env().now());
    return newStreamEvent("call", call);
  };
  TVGate(c).BoardStream(w, r, *e, std::move(filter), std::move(snapshot), std::move(transform));
}

// POST /admin/estabelecimento/tv: generates, replaces or disables the TV link.
void updateTV(const tvContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // The establishment comes from the signed-in user and not from the form, so an admin can change
  // only their own link. The user is present because the route asks for admin access.
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  store::Establishment e = c.establishments.Establishment(estID);
  const std::string action = r.FormValue("action");
  // Left empty it means "no link": disabling passes it on that way, while generating fills it with
  // a new token.
  std::optional<std::string> link;
  std::string flashCode;
  if (action == "disable") {
    flashCode = "tvoff";
  } else if (action == "generate") {
    // Confirmation is asked only when a link exists, because replacing it cuts off the monitors
    // that use it. A first link is made at once.
    if (e.TVToken && r.FormValue("confirm") != "on") {
      return c.core.Service<settings::SettingsPages>().renderSettingsTab(w, r, "tv", "Confirme a substituição do link do monitor.");
    }
    try {
      link = token::New();
    } catch (const std::exception& e) {
      throw InternalError(e);
    }
    flashCode = "tv";
  } else {
    return c.core.Service<settings::SettingsPages>().renderSettingsTab(w, r, "tv", "Ação inválida.");
  }
  // Every open board of the old link ends.
  tvSetLink(c, estID, link);
  httpd::Redirect(w, r, "/admin/configuracoes?aba=tv&ok=" + flashCode, 303);
}

}  // namespace

void registerTV(Registrar& r) {
  r.GuestBody("Monitor TV", "corvanel-light corvanel-dark tv-page");
  Core& core = r.Core();
  r.Declare<tvKitchenPINPage>("kitchen display's PIN page");
  // The registrar owns the context, which keeps it alive for the handlers, the job and the token
  // lookup below that hold a reference to it.
  const auto& c = r.Own(std::make_unique<tvContext>(makeTVContext(core, core.Service<corvanel::calls::Service>(), r.Stores())));
  r.Provide<TVGate>(r.Own(std::make_unique<TVGate>(c)));
  r.Needs<pin::pinLimits>("PIN login");
  r.Needs<settings::SettingsPages>("settings pages");
  // A changed link is published on the establishment's hub as "tv_gone", so the code that stores
  // the link needs no knowledge of the open streams.
  relayToHub<TVLinkChanged>(r, "tv.realtime", [](const TVLinkChanged& e) {
    return hubEvent{.establishmentID = e.establishmentID, .event = realtime::Event{.Kind = "tv_gone"}};
  });

  // Passive mode moves calls before the call expiry (phase 20) looks at
  // them.
  r.Extend<expiryJobs>(10, [&c](std::stop_token, std::chrono::system_clock::time_point at) {
    passiveTV(c, at);
  });

  // A TV link's establishment, for the token routes of signed-in users.
  r.TokenOwner(tvLinkToken, [&c](std::string_view token) -> std::optional<std::int64_t> {
    // Malformed tokens are turned away before the store is asked. A lookup that fails gives the
    // same empty answer, so callers see no difference between an unknown link and an error.
    if (!token::Valid(token)) return std::nullopt;
    try {
      return c.tvLinks.EstablishmentByTVToken(token).ID;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });

  const RoutePolicy tv{.token = &tvLinkToken};
  r.Route("GET", "/tv/{token}", AccessPublic, handlerOf(c, tvPage, r.Core().StoreErrors()), tv);
  r.Route("POST", "/tv/{token}/pin", AccessPublic, handlerOf(c, tvPIN, r.Core().StoreErrors()), tv);
  r.Route("GET", "/api/tv/{token}/calls", AccessPublic, handlerOf(c, tvCalls, r.Core().StoreErrors()), tv);
  r.Route("GET", "/api/tv/{token}/events", AccessPublic, handlerOf(c, tvEvents, r.Core().StoreErrors()), tv);
  // Unlike the routes above, actions use error rules of their own in place of the plain store
  // errors.
  r.Route("POST", "/api/tv/{token}/calls/{id}/{action}", AccessPublic, handlerOf(c, tvAction, r.Errors(tvActionErrorRules())),
          tv);
  // Has no token policy, since the admin is known from the session; changes of the link are
  // audited as "tv.token".
  r.Route("POST", "/admin/estabelecimento/tv", AccessAdmin, handlerOf(c, updateTV, r.Core().StoreErrors()))
      .policy.audit = "tv.token";
  r.Page(views::PageOptions{.Name = "public/tv", .Partials = {{"partials/tv_pin_form.html", "tv_pin_form"}}});
  // The shell of the other modules' boards (registerTVBoard).
  r.Page(views::PageOptions{.Name = "public/tv_board", .Partials = {{"partials/tv_pin_form.html", "tv_pin_form"}}});
  r.GuestBody("Painel de senhas", "corvanel-light corvanel-dark tv-page");

  // Changes to the boards only over HTTPS, the PIN form always; link tokens
  // stay out of the request log and the board is never cached.
  r.Path({.prefix = "/tv/", .redactLog = true, .noStore = true});
  // The rules for one prefix add up. A board may be opened over plain HTTP, which is the case
  // tvPage handles by hiding the actions, but a POST needs HTTPS, and paths ending in /pin need it
  // whatever the method.
  r.Path({.prefix = "/tv/", .unsafeOnly = true, .httpsOnly = true});
  r.Path({.prefix = "/tv/", .suffix = "/pin", .httpsOnly = true});
  r.Path({.prefix = "/api/tv/", .redactLog = true});
  r.Path({.prefix = "/api/tv/", .unsafeOnly = true, .httpsOnly = true});
}

}  // namespace corvanel::web::tv
