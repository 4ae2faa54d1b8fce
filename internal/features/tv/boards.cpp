// The shell of the boards other modules show behind the TV link: the page
// with its PIN form, the PIN login that lands back on the board, the JSON
// gate and the stream.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "features/shared/admin_shared.h"
#include "features/tv/tv.h"
#include "features/tv/tv_internal.h"
#include "store/errors.h"
#include "store/settings.h"
#include "web/core.h"
#include "web/module.h"
#include "web/render.h"
#include "web/responses.h"
#include "web/streams.h"
#include "web/views/format.h"

namespace corvanel::web::tv {

void tvPINRedirect::WriteHeader(int status) {
  if (status == 303 && inner_.Headers().Get("Location") == from_) inner_.Headers().Set("Location", to_);
  inner_.WriteHeader(status);
}

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kBoardPage = "public/tv_board";
constexpr std::string_view kBoardTitle = "Painel de senhas";

// What a board's page and login use: the server's core (the gate is looked
// up per request: a board's module may register before the TV module) and
// the board.
struct tvBoardRoutes {
  Core& core;
  store::EstablishmentStore& establishments;
  const tvBoard& board;
  // The payload's failures: a board that is off (store::NotFound) is its
  // own 404 page, which the route's table would read as a missing record;
  // anything else is the internal error.
  const ErrorTable* payloadErrors = nullptr;
};

// GET /tv/{token}/<path>: the board, or its PIN form.
void boardPage(const tvBoardRoutes& b, httpd::ResponseWriter& w, httpd::Request& r) {
  const TVGate& gate = b.core.Service<TVGate>();
  const tvBoard& board = b.board;
  w.Headers().Set("Cache-Control", "no-store");
  const std::optional<store::Establishment> e = gate.Establishment(w, r, true);
  if (!e) return;
  store::Settings settings;
  try {
    settings = b.establishments.Settings(e->ID);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  const std::string token = r.PathValue("token");
  // The form posts to this board's login, which lands the device back here;
  // over plain HTTP the gate below sends the TV to the secure address.
  const bool secure = b.core.Config().Dev || b.core.secureRequest(r);
  if (settings.TVRequirePIN && secure && !gate.Identity(r)) {
    const json data{{"RequirePIN", true},
                    {"PINHeading", board.pinHeading},
                    {"PINURL", "/tv/" + token + "/" + board.path + "/pin"},
                    {"TVNonce", gate.LoginNonce(w, r)}};
    return b.core.render(w, r, 200, std::string(kBoardPage), "PIN do painel de senhas", data);
  }
  if (!gate.Gate(w, r, *e, true)) return;
  ordered_json initial;
  bool on = false;
  b.payloadErrors->Guard([&](httpd::ResponseWriter&, httpd::Request& req) {
    initial = board.payload(req, *e);
    on = true;
  })(w, r);
  if (!on) return;
  const std::string base = "/api/tv/" + token + "/" + board.path;
  const ordered_json props{{"establishmentName", e->Name},
                           {"brand", shared::brandProps(*e)},
                           {"snapshotUrl", base},
                           {"eventsUrl", base + "/events"},
                           {"initial", std::move(initial)}};
  b.core.render(w, r, 200, std::string(kBoardPage), std::string(kBoardTitle),
                json{{"Establishment", establishmentData(*e)},
                     {"Island", board.island},
                     {"BoardClass", board.boardClass},
                     {"Props", views::VueProps(props)}});
}

// POST /tv/{token}/<path>/pin: the TV's PIN login, landing on the board.
void boardPIN(const tvBoardRoutes& b, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string monitor = "/tv/" + r.PathValue("token");
  tvPINRedirect back(w, monitor, monitor + "/" + b.board.path);
  b.core.Service<TVGate>().PIN(back, r);
}

}  // namespace

void registerTVBoard(Registrar& r, const tvBoard& board, const ErrorTable& errors) {
  Core& core = r.Core();
  const ErrorTable& payloadErrors = r.Errors({
      ErrorTable::OnNotFound([&core, &board](httpd::ResponseWriter& w, httpd::Request& req) {
        core.render(w, req, 404, "public/error", "Painel indisponível", json(board.unavailable));
      }),
      ErrorTable::Logged(),
  });
  const tvBoardRoutes& b = r.Own(std::make_unique<tvBoardRoutes>(tvBoardRoutes{
      .core = core, .establishments = r.Stores().establishments, .board = board, .payloadErrors = &payloadErrors}));
  // The TV module's path rules cover these paths: the PIN login only over
  // HTTPS, the pages never cached, the link kept out of the request log.
  const RoutePolicy tv{.token = &tvLinkToken};
  r.Route("GET", "/tv/{token}/" + board.path, AccessPublic, handlerOf(b, boardPage, errors), tv);
  r.Route("POST", "/tv/{token}/" + board.path + "/pin", AccessPublic, handlerOf(b, boardPIN, errors), tv);
}

std::optional<store::Establishment> TVGate::BoardGate(httpd::ResponseWriter& w, httpd::Request& r) const {
  const tvContext& c = c_;
  std::optional<store::Establishment> e = tvEstablishment(c, w, r, false);
  if (!e || !tvGate(c, w, r, *e, false)) return std::nullopt;
  return e;
}

void TVGate::BoardStream(httpd::ResponseWriter& w, httpd::Request& r, const store::Establishment& e,
                         realtime::Filter filter, tvBoardPayload payload, streamTransform transform) const {
  const tvContext& c = c_;
  const std::string token = r.PathValue("token");
  std::vector<streamLimit> limits{{"all", 1500}, {"tv", 20}, {"tv:" + token, 20}};
  // The link and the device session are checked again: a rotated link or
  // an ended session answer 404.
  streamSnapshot snapshot = [&c, &r, token, payload = std::move(payload)](std::stop_token) {
    const store::Establishment current = c.tvLinks.EstablishmentByTVToken(token);
    const store::Settings settings = c.establishments.Settings(current.ID);
    if (settings.TVRequirePIN && !tvIdentity(c, r)) throw store::NotFound();
    return payload(r, current);
  };
  realtime::Filter followed = [filter = std::move(filter)](const realtime::Event& ev) {
    return ev.Kind == "tv_gone" || filter(ev);
  };
  streamTransform shown = [transform = std::move(transform)](const httpd::Request& req,
                                                             const realtime::Event& ev) -> std::optional<streamEvent> {
    if (ev.Kind == "tv_gone") return newStreamEvent("gone", ordered_json::object());
    return transform(req, ev);
  };
  limitedStream(c.core, w, r, e.ID, std::move(limits), std::move(followed), std::move(snapshot), std::move(shown));
}

}  // namespace corvanel::web::tv
