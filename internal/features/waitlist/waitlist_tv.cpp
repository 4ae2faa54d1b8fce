// The waitlist's TV board ("painel de senhas"): /tv/{token}/fila, a
// full-screen page for a TV at the entrance with the tickets being called,
// the next ones in line, the wait of a group that joins now and the join QR
// code. It is a board of the TV module's shell (features/tv, tvBoard): the
// establishment's TV link, the call monitor's gate, device session and PIN,
// the page and the stream are the shell's; this file gives the payload, the
// QR code and the events the board follows.
//
// Nothing personal reaches the board: an entry shows only its number, group
// size, table and call. The board follows the "waitlist" events of its
// establishment and ends with "gone" when the TV link changes.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "features/tv/tv.h"
#include "features/waitlist/waitlist_context.h"
#include "httpd/values.h"
#include "store/errors.h"
#include "store/instant.h"
#include "token/token.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/streams.h"

namespace corvanel::web::waitlist {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kBoardWaitlistOff = "A fila de espera está desligada.";
// How many waiting groups the board lists; `waiting` counts them all.
constexpr std::size_t kNextShown = 12;

// What the board's handlers use: the waitlist's context and the board as
// the TV module's shell shows it.
struct waitlistTVContext {
  const waitlistContext& context;
  tv::tvBoard board;
};

ordered_json tvInstant(const std::optional<store::Time>& t) {
  return t ? ordered_json(store::FormatTime(*t)) : nullptr;
}

// One line of the board: no name, phone, note or client id.
ordered_json waitlistTVEntry(const store::WaitlistEntry& e) {
  return ordered_json{{"id", e.ID},
                      {"number", e.Number},
                      {"partySize", e.PartySize},
                      {"tableLabel", e.TableLabel},
                      {"calledAt", tvInstant(e.CalledAt)},
                      {"callCount", e.CallCount}};
}

// A waiting group on the board: its number and size, nothing of a call.
ordered_json waitlistTVNext(const store::WaitlistEntry& e) {
  return ordered_json{{"id", e.ID},       {"number", e.Number},  {"partySize", e.PartySize},
                      {"tableLabel", ""}, {"calledAt", nullptr}, {"callCount", 0}};
}

// The board as the TV shows it, for the TV link of the request's path.
// Throws store::NotFound while the waitlist is switched off, and the
// failures of loading.
ordered_json waitlistTVPayload(const waitlistContext& c, const httpd::Request& r, const store::Establishment& e) {
  const store::Time now = c.now();
  const waitlistView v = waitlistLoad(c, e.ID, false, now);
  if (!v.policy.Enabled) throw store::NotFound();
  ordered_json called = ordered_json::array();
  for (auto it = v.called.rbegin(); it != v.called.rend(); ++it) called.push_back(waitlistTVEntry(*it));
  ordered_json next = ordered_json::array();
  for (const corvanel::waitlist::Ranked& w : v.waiting) {
    if (next.size() == kNextShown) break;
    next.push_back(waitlistTVNext(w));
  }
  const waitlistJoin state = waitlistJoinState(v, now);
  ordered_json join{{"open", false}, {"reason", state.reason}, {"message", state.message}, {"url", ""}, {"qrUrl", ""}};
  if (const std::optional<std::string>& token = v.snapshot.Queue.Token) {
    join["open"] = state.open;
    join["url"] = waitlistJoinURL(c.core.publicBaseURL(r), *token);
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

// GET /api/tv/{token}/fila: the board's snapshot.
void waitlistTVSnapshot(const waitlistTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  const waitlistContext& c = t.context;
  w.Headers().Set("Cache-Control", "no-store");
  const std::optional<store::Establishment> e = c.core.Service<tv::TVGate>().BoardGate(w, r);
  if (!e) return;
  ordered_json payload;
  try {
    payload = waitlistTVPayload(c, r, *e);
  } catch (const std::exception& err) {
    if (store::IsNotFound(err)) throw;  // switched off: the route's table answers 404
    throw InternalError(err);
  }
  jsonResponse(w, 200, payload);
}

// GET /api/tv/{token}/fila/events: "waitlist" {} on every change of the
// queue, "gone" when the TV link changes.
void waitlistTVEvents(const waitlistTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  const waitlistContext& c = t.context;
  const std::optional<store::Establishment> e = c.core.Service<tv::TVGate>().BoardGate(w, r);
  if (!e) return;
  realtime::Filter filter = [](const realtime::Event& ev) { return ev.Kind == "waitlist"; };
  streamTransform transform = [](const httpd::Request&, const realtime::Event& ev) -> std::optional<streamEvent> {
    return sharedStreamEvent(ev, "tv.waitlist", "waitlist", [] { return ordered_json::object(); });
  };
  c.core.Service<tv::TVGate>().BoardStream(w, r, *e, std::move(filter), t.board.payload, std::move(transform));
}

// GET /api/tv/{token}/fila/qr.svg: the join link's QR code, while the
// waitlist is on and has a join link.
void waitlistTVQR(const waitlistTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  const waitlistContext& c = t.context;
  const std::optional<store::Establishment> e = c.core.Service<tv::TVGate>().BoardGate(w, r);
  if (!e) return;
  waitlistView v;
  try {
    v = waitlistLoad(c, e->ID, false, c.now());
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  if (!v.policy.Enabled || !v.snapshot.Queue.Token) return httpd::NotFound(w, r);
  waitlistWriteQR(c, w, r, waitlistJoinURL(c.core.publicBaseURL(r), *v.snapshot.Queue.Token));
}

}  // namespace

void registerWaitlistTV(Registrar& r, const waitlistContext& c, const ErrorTable& errors) {
  const waitlistTVContext& t = r.Own(std::make_unique<waitlistTVContext>(waitlistTVContext{
      .context = c,
      .board = tv::tvBoard{.path = "fila",
                       .island = "WaitlistTv",
                       .boardClass = "waitlist-tv",
                       .pinHeading = "Entrar no monitor TV",
                       .unavailable = std::string(kBoardWaitlistOff),
                       .payload = [&c](const httpd::Request& r, const store::Establishment& e) {
                         return waitlistTVPayload(c, r, e);
                       }}}));
  tv::registerTVBoard(r, t.board, errors);
  // The TV module's path rules keep the link out of the request log.
  const RoutePolicy tv{.token = &tv::tvLinkToken};
  r.Route("GET", "/api/tv/{token}/fila", AccessPublic, handlerOf(t, waitlistTVSnapshot, r.Errors(waitlistErrorRules(c.core, [](httpd::ResponseWriter& w, httpd::Request&) {
            jsonError(w, 404, kBoardWaitlistOff);
          }))), tv);
  r.Route("GET", "/api/tv/{token}/fila/events", AccessPublic, handlerOf(t, waitlistTVEvents, errors), tv);
  r.Route("GET", "/api/tv/{token}/fila/qr.svg", AccessPublic, handlerOf(t, waitlistTVQR, errors), tv);
}

}  // namespace corvanel::web::waitlist
