// The TV call board: its page, calls snapshot and event stream, the
// administration of the TV link, and the module's registration.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/middleware.h"
#include "features/calls/calls.h"
#include "features/guest/presence.h"
#include "features/settings/admin_settings.h"
#include "features/shared/admin_shared.h"
#include "features/tv/tv.h"
#include "features/tv/tv_internal.h"
#include "events/bus.h"
#include "realtime/hub.h"
#include "store/errors.h"
#include "store/settings.h"
#include "token/token.h"
#include "web/forms.h"
#include "web/hub_relay.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/server.h"
#include "web/streams.h"
#include "web/views/format.h"

namespace corvanel::web {
namespace {

// The kind of a TV link's token.
const tokenKind kTVToken{"tv"};

// GET /tv/{token}: the board, or the gate's answer.
void tvPage(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  const std::optional<store::Establishment> e = tvEstablishment(s, w, r, true);
  if (!e || !tvGate(s, w, r, *e, true)) return;
  std::vector<store::Sector> sectors;
  store::Settings st;
  try {
    sectors = s.stores.sectors.Sectors(e->ID);
    st = s.est->Settings(e->ID);
    s.stores.tvOpened.RecordTVOpened(e->ID, s.env.now());
  } catch (const std::exception& err) {
    return s.storeError(w, r, err);
  }
  const std::string token = r.PathValue("token");
  const bool secure = s.config.Dev || s.secureRequest(r);
  const std::string nonce = secure && st.TVShowActions ? tvLoginNonce(s, w, r) : "";
  const std::string base = "/api/tv/" + token;

  nlohmann::ordered_json sectorList = nlohmann::ordered_json::array();
  for (const store::Sector& sec : sectors) {
    sectorList.push_back({{"id", sec.ID}, {"name", sec.Name}, {"sortOrder", sec.SortOrder}});
  }
  const nlohmann::ordered_json sound{{"tvSoundRepeatSeconds", st.TVSoundRepeatSeconds}, {"panelSound", st.PanelSound}};
  nlohmann::ordered_json brand = nlohmann::ordered_json::object();
  for (const auto& [k, v] : brandProps(*e)) brand[k] = v;
  const nlohmann::ordered_json props{
      {"showActions", st.TVShowActions && secure},
      {"secureActionsUrl", st.TVShowActions && !secure ? s.secureURL("/tv/" + token) : ""},
      {"csrfToken", tvCSRF(s, r)},
      {"pinNonce", nonce},
      {"actionUrl", base + "/calls"},
      {"pinUrl", "/tv/" + token + "/pin"},
      {"hasSession", tvIdentity(s, r).has_value()},
      {"lateMinutes", st.LateMinutes},
      {"criticalMinutes", st.CriticalMinutes},
      {"soundRepeatSeconds", st.TVSoundRepeatSeconds},
      {"establishmentName", e->Name},
      {"endpoint", base + "/events"},
      {"snapshotUrl", base + "/calls"},
      {"brand", brand},
      {"sectors", sectorList},
      {"sound", sound}};
  const auto plain = [](const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); };
  const nlohmann::json data{{"Establishment", {{"Name", e->Name}}},
                            {"brand", plain(brand)},
                            {"sectors", plain(sectorList)},
                            {"sound", plain(sound)},
                            {"Props", plain(props)},
                            {"PropsJSON", views::VueProps(props)}};
  s.render(w, r, 200, "public/tv", "Monitor TV", data);
}

// GET /api/tv/{token}/calls: the board's snapshot, after one passive pass.
void tvCalls(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<store::Establishment> e = tvEstablishment(s, w, r, false);
  if (!e || !tvGate(s, w, r, *e, false)) return;
  passiveTV(s, s.env.now());
  try {
    jsonResponse(w, 200, queueSnapshot(s, e->ID, true, querySector(r)));
  } catch (const std::exception&) {
    s.internalError(w, r);
  }
}

// GET /api/tv/{token}/events: the board's live calls.
void tvEvents(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<store::Establishment> e = tvEstablishment(s, w, r, false);
  if (!e || !tvGate(s, w, r, *e, false)) return;
  const std::string token = r.PathValue("token");
  const std::int64_t est = e->ID;
  const std::optional<std::int64_t> sector = querySector(r);
  std::vector<streamLimit> limits{{"all", 1500}, {"tv", 20}, {"tv:" + token, 20}};
  streamSnapshot snapshot = [&s, &r, token, sector](std::stop_token) -> nlohmann::ordered_json {
    const store::Settings st = s.est->Settings(s.stores.tvLinks.EstablishmentByTVToken(token).ID);
    if (st.TVRequirePIN && !tvIdentity(s, r)) throw store::NotFound();
    passiveTV(s, s.env.now());
    return queueSnapshot(s, s.stores.tvLinks.EstablishmentByTVToken(token).ID, true, sector);
  };
  realtime::Filter filter = [](const realtime::Event& ev) { return ev.Kind == "call" || ev.Kind == "tv_gone"; };
  streamTransform transform = [&s, est, sector](const httpd::Request& req,
                                               const realtime::Event& ev) -> std::optional<streamEvent> {
    bool gone = ev.Kind == "tv_gone";
    if (!gone) {
      try {
        gone = s.est->Settings(est).TVRequirePIN && !tvIdentity(s, req);
      } catch (const std::exception&) {
        gone = true;
      }
    }
    if (gone) return newStreamEvent("gone", nlohmann::ordered_json::object());
    if (ev.Kind != "call" || !ev.Call) return std::nullopt;
    if (sector && ev.Call->SectorID != sector) return std::nullopt;
    nlohmann::ordered_json call = tvCall(*ev.Call);
    call["serverTime"] = secondsUTC(s.env.now());
    return newStreamEvent("call", call);
  };
  limitedStream(s, w, r, est, std::move(limits), std::move(filter), std::move(snapshot), std::move(transform));
}

// POST /admin/estabelecimento/tv: generates, replaces or disables the TV link.
void updateTV(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  store::Establishment e;
  try {
    e = s.est->Establishment(estID);
  } catch (const std::exception& err) {
    return s.storeError(w, r, err);
  }
  const std::string action = r.FormValue("action");
  std::optional<std::string> link;
  std::string flashCode;
  if (action == "disable") {
    flashCode = "tvoff";
  } else if (action == "generate") {
    if (e.TVToken && r.FormValue("confirm") != "on") {
      return renderSettingsTab(s, w, r, "tv", "Confirme a substituição do link do monitor.");
    }
    try {
      link = token::New();
    } catch (const std::exception&) {
      return s.internalError(w, r);
    }
    flashCode = "tv";
  } else {
    return renderSettingsTab(s, w, r, "tv", "Ação inválida.");
  }
  try {
    s.stores.tvLinks.SetTVToken(estID, link);
  } catch (const std::exception& err) {
    return s.storeError(w, r, err);
  }
  // Every open board of the old link ends.
  s.bus->Publish(TVLinkChanged{.establishmentID = estID});
  httpd::Redirect(w, r, "/admin/configuracoes?aba=tv&ok=" + flashCode, 303);
}

}  // namespace

void registerTV(Registrar& r) {
  r.GuestBody("Monitor TV", "corvanel-light corvanel-dark tv-page");
  Server& core = r.Core();
  r.Declare<tvKitchenPINPage>("kitchen display's PIN page");
  relayToHub<TVLinkChanged>(r, "tv.realtime", [](const TVLinkChanged& e) {
    return hubEvent{.establishmentID = e.establishmentID, .event = realtime::Event{.Kind = "tv_gone"}};
  });

  // Passive mode moves calls before the call expiry (phase 20) looks at
  // them.
  r.Extend<expiryJobs>(10, [&s = r.Core()](std::stop_token, std::chrono::system_clock::time_point at) {
    passiveTV(s, at);
  });

  // A TV link's establishment, for the token routes of signed-in users.
  r.TokenOwner(kTVToken, [&core](std::string_view token) -> std::optional<std::int64_t> {
    if (!token::Valid(token)) return std::nullopt;
    try {
      return core.stores.tvLinks.EstablishmentByTVToken(token).ID;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });

  const RoutePolicy tv{.token = &kTVToken};
  r.Route("GET", "/tv/{token}", AccessPublic, tvPage, tv);
  r.Route("POST", "/tv/{token}/pin", AccessPublic, tvPIN, tv);
  r.Route("GET", "/api/tv/{token}/calls", AccessPublic, tvCalls, tv);
  r.Route("GET", "/api/tv/{token}/events", AccessPublic, tvEvents, tv);
  r.Route("POST", "/api/tv/{token}/calls/{id}/{action}", AccessPublic, tvAction, tv);
  r.Route("POST", "/admin/estabelecimento/tv", AccessAdmin, updateTV).policy.audit = "tv.token";
  r.Page("public/tv");

  // Changes to the boards only over HTTPS, the PIN form always; link tokens
  // stay out of the request log and the board is never cached.
  r.Path({.prefix = "/tv/", .redactLog = true, .noStore = true});
  r.Path({.prefix = "/tv/", .unsafeOnly = true, .httpsOnly = true});
  r.Path({.prefix = "/tv/", .suffix = "/pin", .httpsOnly = true});
  r.Path({.prefix = "/api/tv/", .redactLog = true});
  r.Path({.prefix = "/api/tv/", .unsafeOnly = true, .httpsOnly = true});
}

}  // namespace corvanel::web
