// The pickup-number TV board ("painel de senhas" of the counter):
// /tv/{token}/senhas shows, on a TV near the counter, the daily numbers of the
// kitchen orders of the channels "pickup" (web orders collected at the
// counter) and "counter", in two columns: in preparation and ready to
// collect. It is a board of the TV module's shell (features/tv, tvBoard): the
// establishment's TV link, the call monitor's gate, device session and PIN,
// the page and the stream are the shell's; this file gives the payload and
// the events the board follows.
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

#include "features/tv/tv.h"
#include "features/weborders/weborders_context.h"
#include "realtime/record.h"
#include "store/errors.h"
#include "store/instant.h"
#include "store/orders.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/streams.h"

namespace corvanel::web::weborders {

using nlohmann::ordered_json;

namespace {

// What the board's handlers use: the web orders' context and the board as
// the TV module's shell shows it.
struct webTVContext {
  const webContext& web;
  tv::tvBoard board;
};

ordered_json pickupJSON(const store::PickupNumber& n) {
  ordered_json out{{"number", n.Number}, {"channel", n.Channel}};
  if (n.ReadyAt) out["readyAt"] = store::FormatTime(*n.ReadyAt);
  return out;
}

// GET /api/tv/{token}/senhas: the board's snapshot; a store failure is
// answered by the module's error table.
void webTVSnapshot(const webTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  const std::optional<store::Establishment> e = t.web.core.Service<tv::TVGate>().BoardGate(w, r);
  if (!e) return;
  jsonResponse(w, 200, webTVPayload(t.web, e->ID));
}

// Whether a hub event reaches the board's stream besides the TV link's end:
// the changes of pickup and counter kitchen orders. Web-order notices do not.
bool pickupEvent(const realtime::Event& ev) {
  if (ev.Kind != "order") return false;
  const store::OrderView* o = realtime::RecordOf<store::OrderView>(ev);
  return o && (o->Channel == "pickup" || o->Channel == "counter");
}

// GET /api/tv/{token}/senhas/events: "web_order" {} on every change of a
// pickup or counter order, "gone" when the TV link changes.
void webTVEvents(const webTVContext& t, httpd::ResponseWriter& w, httpd::Request& r) {
  const webContext& c = t.web;
  w.Headers().Set("Cache-Control", "no-store");
  const std::optional<store::Establishment> e = c.core.Service<tv::TVGate>().BoardGate(w, r);
  if (!e) return;
  streamTransform transform = [](const httpd::Request&, const realtime::Event& ev) -> std::optional<streamEvent> {
    return sharedStreamEvent(ev, "tv.pickup", "web_order", [] { return ordered_json::object(); });
  };
  c.core.Service<tv::TVGate>().BoardStream(w, r, *e, pickupEvent, t.board.payload, std::move(transform));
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
  const webTVContext& t = r.Own(std::make_unique<webTVContext>(webTVContext{
      .web = c,
      .board = tv::tvBoard{.path = "senhas",
                       .island = "PickupTv",
                       .boardClass = "pickup-tv",
                       .pinHeading = "Entrar no painel de senhas",
                       .unavailable = "Painel de senhas indisponível.",
                       .payload = [&c](const httpd::Request&, const store::Establishment& e) {
                         return webTVPayload(c, e.ID);
                       }}}));
  tv::registerTVBoard(r, t.board, errors);
  // The TV module's path rules keep the link out of the request log.
  const RoutePolicy tv{.token = &tv::tvLinkToken};
  r.Route("GET", "/api/tv/{token}/senhas", AccessPublic, handlerOf(t, webTVSnapshot, errors), tv);
  r.Route("GET", "/api/tv/{token}/senhas/events", AccessPublic, handlerOf(t, webTVEvents, errors), tv);
}

}  // namespace corvanel::web::weborders
