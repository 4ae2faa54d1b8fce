// The waitlist's TV board ("painel de senhas"): /tv/{token}/fila, a
// full-screen page for a TV at the entrance with the tickets being called,
// the next ones in line, the wait of a group that joins now and the join QR
// code. It opens with the establishment's TV link, behind the call monitor's
// gate, device session and PIN (features/tv); the PIN form posts to the
// monitor's own login, whose redirect filaPINRedirect sends back here.
//
// Nothing personal reaches the board: an entry shows only its number, group
// size, table and call. The board follows the "waitlist" events of its
// establishment and ends with "gone" when the TV link changes.

#include "features/waitlist/waitlist_tv.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "features/shared/admin_shared.h"
#include "features/tv/tv.h"
#include "features/waitlist/waitlist_context.h"
#include "httpd/values.h"
#include "store/errors.h"
#include "store/instant.h"
#include "token/token.h"
#include "web/module.h"
#include "web/render.h"
#include "web/responses.h"
#include "web/server.h"
#include "web/streams.h"
#include "web/views/format.h"

namespace corvanel::web {

void filaPINRedirect::WriteHeader(int status) {
  if (status == 303 && inner_.Headers().Get("Location") == from_) inner_.Headers().Set("Location", to_);
  inner_.WriteHeader(status);
}

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kBoardWaitlistOff = "A fila de espera está desligada.";
// How many waiting groups the board lists; `waiting` counts them all.
constexpr std::size_t kNextShown = 12;

// What the board's handlers use: the waitlist's context and the TV links.
struct filaTVContext {
  const filaContext& fila;
  store::TVLinkStore& tvLinks;
};

ordered_json tvInstant(const std::optional<store::Time>& t) {
  return t ? ordered_json(store::FormatTime(*t)) : nullptr;
}

// One line of the board: no name, phone, note or client id.
ordered_json filaTVEntry(const store::WaitlistEntry& e) {
  return ordered_json{{"id", e.ID},
                      {"number", e.Number},
                      {"partySize", e.PartySize},
                      {"tableLabel", e.TableLabel},
                      {"calledAt", tvInstant(e.CalledAt)},
                      {"callCount", e.CallCount}};
}

// A waiting group on the board: its number and size, nothing of a call.
ordered_json filaTVNext(const store::WaitlistEntry& e) {
  return ordered_json{{"id", e.ID},       {"number", e.Number},  {"partySize", e.PartySize},
                      {"tableLabel", ""}, {"calledAt", nullptr}, {"callCount", 0}};
}

// The board as the TV shows it, for the TV link of the request's path.
// Throws store::NotFound while the waitlist is switched off, and the
// failures of loading.
ordered_json filaTVPayload(const filaContext& c, const httpd::Request& r, const store::Establishment& e) {
  const store::Time now = c.now();
  const filaView v = filaLoad(c, e.ID, false, now);
  if (!v.policy.Enabled) throw store::NotFound();
  ordered_json called = ordered_json::array();
  for (auto it = v.called.rbegin(); it != v.called.rend(); ++it) called.push_back(filaTVEntry(*it));
  ordered_json next = ordered_json::array();
  for (const waitlist::Ranked& w : v.waiting) {
    if (next.size() == kNextShown) break;
    next.push_back(filaTVNext(w));
  }
  const filaJoin state = filaJoinState(v, now);
  ordered_json join{{"open", false}, {"reason", state.reason}, {"message", state.message}, {"url", ""}, {"qrUrl", ""}};
  if (const std::optional<std::string>& token = v.snapshot.Queue.Token) {
    join["open"] = state.open;
    join["url"] = filaJoinURL(c.core.publicBaseURL(r), *token);
    join["qrUrl"] = "/api/tv/" + r.PathValue("token") + "/fila/qr.svg";
  }
  const std::int64_t waiting = static_cast<std::int64_t>(v.waiting.size());
  return ordered_json{{"called", std::move(called)},
                      {"next", std::move(next)},
                      {"waiting", waiting},
                      {"estimate", v.estimate(waiting)},
                      {"join", std::move(join)},
                      {"toleranceMinutes", v.policy.ToleranceMinutes},
                      {"serverTime", secondsUTC(now)},
                      {"watermark", v.snapshot.Queue.Watermark}};
}

// The establishment of the link once the gate let the request through in
// JSON mode; nothing after answering.
std::optional<store::Establishment> gatedJSON(const filaContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<store::Establishment> e = tvEstablishment(c.core, w, r, false);
  if (!e || !tvGate(c.core, w, r, *e, false)) return std::nullopt;
  return e;
}

// GET /tv/{token}/fila: the board, or its PIN form.
void filaTVPage(const filaTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  const filaContext& c = t.fila;
  w.Headers().Set("Cache-Control", "no-store");
  const std::optional<store::Establishment> e = tvEstablishment(c.core, w, r, true);
  if (!e) return;
  store::Settings settings;
  try {
    settings = c.establishments.Settings(e->ID);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  // The form posts to this board's login, which lands the device back here;
  // over plain HTTP the gate below sends the TV to the secure address.
  const bool secure = c.core.Config().Dev || c.core.secureRequest(r);
  if (settings.TVRequirePIN && secure && !tvIdentity(c.core, r)) {
    const json data{{"RequirePIN", true},
                    {"PINURL", "/tv/" + r.PathValue("token") + "/fila/pin"},
                    {"TVNonce", tvLoginNonce(c.core, w, r)}};
    return c.core.render(w, r, 200, "public/fila_tv", "PIN do painel de senhas", data);
  }
  if (!tvGate(c.core, w, r, *e, true)) return;
  ordered_json initial;
  try {
    initial = filaTVPayload(c, r, *e);
  } catch (const std::exception& err) {
    if (store::IsNotFound(err)) {
      return c.core.render(w, r, 404, "public/error", "Painel indisponível", json(kBoardWaitlistOff));
    }
    throw InternalError(err);
  }
  const std::string base = "/api/tv/" + r.PathValue("token") + "/fila";
  const ordered_json props{{"establishmentName", e->Name},
                           {"brand", brandProps(*e)},
                           {"snapshotUrl", base},
                           {"eventsUrl", base + "/events"},
                           {"initial", std::move(initial)}};
  c.core.render(w, r, 200, "public/fila_tv", "Painel de senhas",
                json{{"Establishment", establishmentData(*e)}, {"Props", views::VueProps(props)}});
}

// POST /tv/{token}/fila/pin: the TV's PIN login, landing on this board.
void filaTVPIN(const filaTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string monitor = "/tv/" + r.PathValue("token");
  filaPINRedirect back(w, monitor, monitor + "/fila");
  tvPIN(t.fila.core, back, r);
}

// GET /api/tv/{token}/fila: the board's snapshot.
void filaTVSnapshot(const filaTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  const filaContext& c = t.fila;
  w.Headers().Set("Cache-Control", "no-store");
  const std::optional<store::Establishment> e = gatedJSON(c, w, r);
  if (!e) return;
  ordered_json payload;
  try {
    payload = filaTVPayload(c, r, *e);
  } catch (const std::exception& err) {
    if (store::IsNotFound(err)) return jsonError(w, 404, kBoardWaitlistOff);
    throw InternalError(err);
  }
  jsonResponse(w, 200, payload);
}

// GET /api/tv/{token}/fila/events: "waitlist" {} on every change of the
// queue, "gone" when the TV link changes.
void filaTVEvents(const filaTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  const filaContext& c = t.fila;
  const std::optional<store::Establishment> e = gatedJSON(c, w, r);
  if (!e) return;
  const std::string token = r.PathValue("token");
  std::vector<streamLimit> limits{{"all", 1500}, {"tv", 20}, {"tv:" + token, 20}};
  // The link, the device session and the waitlist are checked again: a
  // rotated link, an ended session or a queue switched off answer 404.
  streamSnapshot snapshot = [&t, &r, token](std::stop_token) {
    const store::Establishment current = t.tvLinks.EstablishmentByTVToken(token);
    const store::Settings settings = t.fila.establishments.Settings(current.ID);
    if (settings.TVRequirePIN && !tvIdentity(t.fila.core, r)) throw store::NotFound();
    return filaTVPayload(t.fila, r, current);
  };
  realtime::Filter filter = [](const realtime::Event& ev) { return ev.Kind == "waitlist" || ev.Kind == "tv_gone"; };
  streamTransform transform = [](const httpd::Request&, const realtime::Event& ev) -> std::optional<streamEvent> {
    if (ev.Kind == "tv_gone") return newStreamEvent("gone", ordered_json::object());
    return sharedStreamEvent(ev, "tv.waitlist", "waitlist", [] { return ordered_json::object(); });
  };
  limitedStream(c.core, w, r, e->ID, std::move(limits), std::move(filter), std::move(snapshot), std::move(transform));
}

// GET /api/tv/{token}/fila/qr.svg: the join link's QR code, while the
// waitlist is on and has a join link.
void filaTVQR(const filaTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  const filaContext& c = t.fila;
  const std::optional<store::Establishment> e = gatedJSON(c, w, r);
  if (!e) return;
  filaView v;
  try {
    v = filaLoad(c, e->ID, false, c.now());
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  if (!v.policy.Enabled || !v.snapshot.Queue.Token) return httpd::NotFound(w, r);
  filaWriteQR(c, w, r, filaJoinURL(c.core.publicBaseURL(r), *v.snapshot.Queue.Token));
}

}  // namespace

void registerWaitlistTV(Registrar& r, const filaContext& c, const ErrorTable& errors) {
  const filaTVContext& t =
      r.Own(std::make_unique<filaTVContext>(filaTVContext{.fila = c, .tvLinks = r.Stores().tvLinks}));
  // The TV module's path rules cover these paths: the PIN login only over
  // HTTPS, the pages never cached, the link kept out of the request log.
  const RoutePolicy tv{.token = &tvLinkToken};
  r.Route("GET", "/tv/{token}/fila", AccessPublic, handlerOf(t, filaTVPage, errors), tv);
  r.Route("POST", "/tv/{token}/fila/pin", AccessPublic, handlerOf(t, filaTVPIN, errors), tv);
  r.Route("GET", "/api/tv/{token}/fila", AccessPublic, handlerOf(t, filaTVSnapshot, errors), tv);
  r.Route("GET", "/api/tv/{token}/fila/events", AccessPublic, handlerOf(t, filaTVEvents, errors), tv);
  r.Route("GET", "/api/tv/{token}/fila/qr.svg", AccessPublic, handlerOf(t, filaTVQR, errors), tv);
  r.Page(views::PageOptions{.Name = "public/fila_tv", .Partials = {{"partials/tv_pin_form.html", "tv_pin_form"}}});
  r.GuestBody("Painel de senhas", "corvanel-light corvanel-dark tv-page");
}

}  // namespace corvanel::web
