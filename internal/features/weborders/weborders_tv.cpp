// The pickup-number TV board ("painel de senhas" of the counter):
// /tv/{token}/senhas shows, on a TV near the counter, the daily numbers of the
// kitchen orders of the channels "pickup" (web orders collected at the
// counter) and "counter", in two columns: in preparation and ready to
// collect. It opens with the establishment's TV link, behind the call
// monitor's gate, device session and PIN (features/tv); the PIN form posts to
// this board's login, which filaPINRedirect sends back here.
//
// The board shows numbers and channels only, never names or items. Its stream
// carries no numbers either: "web_order" {} on every change of a pickup or
// counter order (the screen then reads the snapshot again), "gone" when the
// TV link changes.

#include "features/weborders/weborders_tv.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/shared/admin_shared.h"
#include "features/tv/tv.h"
#include "features/waitlist/waitlist_tv.h"
#include "features/weborders/weborders_context.h"
#include "realtime/record.h"
#include "store/errors.h"
#include "store/instant.h"
#include "store/orders.h"
#include "web/module.h"
#include "web/render.h"
#include "web/responses.h"
#include "web/server.h"
#include "web/streams.h"
#include "web/views/format.h"

namespace corvanel::web {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// What the board's handlers use: the web orders' context and the TV links.
struct webTVContext {
  const webContext& web;
  store::TVLinkStore& tvLinks;
};

ordered_json pickupJSON(const store::PickupNumber& n) {
  ordered_json out{{"number", n.Number}, {"channel", n.Channel}};
  if (n.ReadyAt) out["readyAt"] = store::FormatTime(*n.ReadyAt);
  return out;
}

// The establishment of the link once the gate let the request through in
// JSON mode; nothing after answering.
std::optional<store::Establishment> gatedJSON(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<store::Establishment> e = tvEstablishment(c.core, w, r, false);
  if (!e || !tvGate(c.core, w, r, *e, false)) return std::nullopt;
  return e;
}

// GET /tv/{token}/senhas: the board, or its PIN form.
void webTVPage(const webTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  const webContext& c = t.web;
  w.Headers().Set("Cache-Control", "no-store");
  const std::optional<store::Establishment> e = tvEstablishment(c.core, w, r, true);
  if (!e) return;
  store::Settings settings;
  try {
    settings = c.establishments.Settings(e->ID);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  const std::string token = r.PathValue("token");
  const bool secure = c.core.Config().Dev || c.core.secureRequest(r);
  if (settings.TVRequirePIN && secure && !tvIdentity(c.core, r)) {
    const json data{
        {"RequirePIN", true}, {"PINURL", "/tv/" + token + "/senhas/pin"}, {"TVNonce", tvLoginNonce(c.core, w, r)}};
    return c.core.render(w, r, 200, "public/senhas_tv", "PIN do painel de senhas", data);
  }
  if (!tvGate(c.core, w, r, *e, true)) return;
  ordered_json initial;
  try {
    initial = webTVPayload(c, e->ID);
  } catch (const std::exception& err) {
    if (store::IsNotFound(err)) {
      return c.core.render(w, r, 404, "public/error", "Painel indisponível", json("Painel de senhas indisponível."));
    }
    throw InternalError(err);
  }
  const std::string base = "/api/tv/" + token + "/senhas";
  const ordered_json props{{"establishmentName", e->Name},
                           {"brand", brandProps(*e)},
                           {"snapshotUrl", base},
                           {"eventsUrl", base + "/events"},
                           {"initial", std::move(initial)}};
  c.core.render(w, r, 200, "public/senhas_tv", "Painel de senhas",
                json{{"Establishment", establishmentData(*e)}, {"Props", views::VueProps(props)}});
}

// POST /tv/{token}/senhas/pin: the TV's PIN login, landing on this board.
void webTVPIN(const webTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string monitor = "/tv/" + r.PathValue("token");
  filaPINRedirect back(w, monitor, monitor + "/senhas");
  tvPIN(t.web.core, back, r);
}

// GET /api/tv/{token}/senhas: the board's snapshot; a store failure is
// answered by the module's error table.
void webTVSnapshot(const webTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  const std::optional<store::Establishment> e = gatedJSON(t.web, w, r);
  if (!e) return;
  jsonResponse(w, 200, webTVPayload(t.web, e->ID));
}

// Whether a hub event reaches the board's stream: the TV link's end, and the
// changes of pickup and counter kitchen orders. Web-order notices do not.
bool pickupEvent(const realtime::Event& ev) {
  if (ev.Kind == "tv_gone") return true;
  if (ev.Kind != "order") return false;
  const store::OrderView* o = realtime::RecordOf<store::OrderView>(ev);
  return o && (o->Channel == "pickup" || o->Channel == "counter");
}

// GET /api/tv/{token}/senhas/events: "web_order" {} on every change of a
// pickup or counter order, "gone" when the TV link changes.
void webTVEvents(const webTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  const webContext& c = t.web;
  w.Headers().Set("Cache-Control", "no-store");
  const std::optional<store::Establishment> e = gatedJSON(c, w, r);
  if (!e) return;
  const std::string token = r.PathValue("token");
  // Shared with the other TV boards: every TV stream of the server, and of
  // one link, counts against the same 20.
  std::vector<streamLimit> limits{{"all", 1500}, {"tv", 20}, {"tv:" + token, 20}};
  // The link and the device session are checked again: a rotated link or
  // an ended session answer 404.
  streamSnapshot snapshot = [&t, &r, token](std::stop_token) {
    const store::Establishment current = t.tvLinks.EstablishmentByTVToken(token);
    const store::Settings settings = t.web.establishments.Settings(current.ID);
    if (settings.TVRequirePIN && !tvIdentity(t.web.core, r)) throw store::NotFound();
    return webTVPayload(t.web, current.ID);
  };
  streamTransform transform = [](const httpd::Request&, const realtime::Event& ev) -> std::optional<streamEvent> {
    if (ev.Kind == "tv_gone") return newStreamEvent("gone", ordered_json::object());
    return sharedStreamEvent(ev, "tv.pickup", "web_order", [] { return ordered_json::object(); });
  };
  limitedStream(c.core, w, r, e->ID, std::move(limits), pickupEvent, std::move(snapshot), std::move(transform));
}

}  // namespace

bool webReadyAfter(const store::PickupNumber& a, const store::PickupNumber& b) {
  if (!a.ReadyAt) return false;
  if (!b.ReadyAt) return true;
  if (*a.ReadyAt == *b.ReadyAt) return a.Number > b.Number;
  return *a.ReadyAt > *b.ReadyAt;
}

ordered_json webTVPayload(const webContext& c, std::int64_t establishmentID) {
  store::PickupBoard board = c.webOrders.PickupBoard(establishmentID);
  // By insertion: each entry moves ahead of its predecessors while it is
  // shown before them, so equal entries keep the store's order.
  std::vector<store::PickupNumber>& ready = board.Ready;
  for (std::size_t i = 1; i < ready.size(); ++i) {
    for (std::size_t j = i; j > 0 && webReadyAfter(ready[j], ready[j - 1]); --j) std::swap(ready[j], ready[j - 1]);
  }
  ordered_json preparing = ordered_json::array();
  for (const store::PickupNumber& n : board.Preparing) preparing.push_back(pickupJSON(n));
  ordered_json shown = ordered_json::array();
  for (std::size_t i = 0; i < ready.size() && i < kPickupReadyShown; ++i) shown.push_back(pickupJSON(ready[i]));
  return ordered_json{
      {"preparing", std::move(preparing)}, {"ready", std::move(shown)}, {"serverTime", secondsUTC(c.now())}};
}

void registerWebOrdersTV(Registrar& r, const webContext& c, const ErrorTable& errors) {
  const webTVContext& t =
      r.Own(std::make_unique<webTVContext>(webTVContext{.web = c, .tvLinks = r.Stores().tvLinks}));
  // The TV module's path rules cover these paths: the PIN login only over
  // HTTPS, the pages never cached, the link kept out of the request log.
  const RoutePolicy tv{.token = &tvLinkToken};
  r.Route("GET", "/tv/{token}/senhas", AccessPublic, handlerOf(t, webTVPage, errors), tv);
  r.Route("POST", "/tv/{token}/senhas/pin", AccessPublic, handlerOf(t, webTVPIN, errors), tv);
  r.Route("GET", "/api/tv/{token}/senhas", AccessPublic, handlerOf(t, webTVSnapshot, errors), tv);
  r.Route("GET", "/api/tv/{token}/senhas/events", AccessPublic, handlerOf(t, webTVEvents, errors), tv);
  r.Page(views::PageOptions{.Name = "public/senhas_tv"});
}

}  // namespace corvanel::web
