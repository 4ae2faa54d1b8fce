// The courier board: the deliveries out on the street. A courier opens it on
// the phone as "Minhas entregas" and sees only his own dispatched deliveries
// (customer's name, phone and address, and what to collect: the amount still
// due, the payment method and the change to take along; he records no
// payment, the board does), his pending transfer notices and a
// private event stream that tells him, and only him, when something about
// his deliveries changes; other staff open it as "Entregas em rota" with
// every delivery that is out, following their ordinary event stream. When
// the iFood runtime is bound to the establishment (the iFood module's
// webIFoodBoard), its own-fleet deliveries join the list.
//
// Couriers reach the page, the board, its stream and the two dismissals
// (RoutePolicy::courier); the courier-change history of an order is for the
// staff board only.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/middleware.h"
#include "features/weborders/weborders_json.h"
#include "features/weborders/weborders_public.h"
#include "jsonutil/json_read.h"
#include "realtime/hub.h"
#include "store/instant.h"
#include "web/core.h"
#include "web/hub_relay.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/streams.h"
#include "web/views/format.h"

namespace corvanel::web::weborders {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kCourDenied = "Acesso negado.";
constexpr std::string_view kCourStaleNotices = "Atualize os avisos e tente novamente.";
constexpr std::string_view kCourierRole = "courier";
constexpr std::string_view kCourNoticesChanged = "courier_notices_changed";

const store::User& courUser(const httpd::Request& r) { return *auth::User(r); }
bool courIsCourier(const store::User& u) { return u.Role == kCourierRole; }

ordered_json courInstant(const std::optional<store::Time>& t) {
  return t ? ordered_json(store::FormatTime(*t)) : ordered_json(nullptr);
}

// One delivery row of a web order. Beside the customer and the address, what
// the courier must collect: the method the customer chose and, while
// something is still to pay, that amount (`toCollectCents`, as the iFood rows
// carry it), the cash the customer said they will hand over and the change
// to take along.
ordered_json courRow(const store::WebOrder& w) {
  ordered_json address = nullptr;
  if (w.Mode == "delivery" && (!w.Street.empty() || !w.HouseNumber.empty())) {
    address = ordered_json{{"street", w.Street},
                           {"number", w.HouseNumber},
                           {"complement", w.Complement},
                           {"district", w.District},
                           {"reference", w.Reference}};
  }
  ordered_json row{{"id", w.ID},
                   {"label", store::WebOrderLabel(w.Mode, store::Number(w))},
                   {"name", w.Name},
                   {"phone", w.Phone},
                   {"phoneDisplay", phoneDisplay(w.Phone)},
                   {"address", std::move(address)},
                   {"dispatchedAt", courInstant(w.DispatchedAt)},
                   {"paymentMethod", w.PaymentMethod}};
  const std::int64_t due = store::BalanceCents(w);
  if (due > 0) {
    row["toCollectCents"] = due;
    if (w.PaymentMethod == "cash" && w.ChangeForCents) row["changeForCents"] = *w.ChangeForCents;
    if (const std::int64_t change = store::ChangeToBringCents(w); change > 0) row["changeCents"] = change;
  }
  return row;
}

// The dispatch instant of a row, when it has one that reads as an instant.
std::optional<store::Time> courDispatched(const ordered_json& row) {
  const auto it = row.find("dispatchedAt");
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return store::ParseInstant(it->get<std::string>());
}

// Orders the rows by dispatch, oldest first. A row without a dispatch
// instant compares equal to every other, so it keeps its place: the dated
// rows are sorted stably among themselves and put back into the positions
// dated rows held. (A comparator that made undated rows equal to all would
// not be a strict weak ordering, which std::stable_sort requires.)
void courSortByDispatch(ordered_json& rows) {
  std::vector<std::size_t> slots;
  std::vector<std::pair<store::Time, ordered_json>> dated;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const std::optional<store::Time> t = courDispatched(rows[i])) {
      slots.push_back(i);
      dated.emplace_back(*t, std::move(rows[i]));
    }
  }
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t k = 0; k < slots.size(); ++k) rows[slots[k]] = std::move(dated[k].second);
}

// The courier board snapshot: `orders`, and for a courier `notices` (newest
// first) and `notificationOwner` ("<establishment id>:<user id>").
ordered_json webCourierPayload(const webContext& c, const httpd::Request& r) {
  const store::User& u = courUser(r);
  const std::int64_t est = u.EstablishmentID;
  const std::optional<std::int64_t> courier = courIsCourier(u) ? std::optional(u.ID) : std::nullopt;
  ordered_json orders = ordered_json::array();
  for (const store::WebOrder& w : c.webOrders.DispatchedWebOrders(est, courier)) orders.push_back(courRow(w));
  // Without the iFood runtime the store's order (dispatch time, then id)
  // stands.
  bool joined = false;
  for (const webIFoodBoard::Value& ifood : c.core.Extensions<webIFoodBoard>()) {
    if (ifood.deliveries && ifood.deliveries(est, courier, orders)) joined = true;
  }
  if (joined) courSortByDispatch(orders);
  ordered_json payload{{"orders", std::move(orders)}};
  if (courier) {
    ordered_json notices = ordered_json::array();
    for (const store::WebOrderCourierNotice& n : c.webOrders.WebOrderCourierNotices(est, *courier)) {
      notices.push_back(ordered_json{{"id", n.ID},
                                     {"orderId", n.OrderID},
                                     {"label", n.Label},
                                     {"direction", n.Direction},
                                     {"createdAt", n.CreatedAt}});
    }
    payload["notices"] = std::move(notices);
    payload["notificationOwner"] = std::to_string(est) + ":" + std::to_string(u.ID);
  }
  return payload;
}

// How an event reaches a courier's stream: whether it concerns him, and what
// his browser receives (always under the name "web_order").
bool webCourierConcerns(std::int64_t courierID, const realtime::Event& ev) {
  if (ev.Kind == "session_revoked" || ev.Kind == kCourNoticesChanged) return ev.UserID == courierID;
  if (ev.Kind != "web_order") return false;
  const webNotice* n = std::any_cast<webNotice>(&ev.Data);
  return n && (n->CourierID == courierID || n->PreviousCourierID == courierID);
}
ordered_json webCourierMessage(std::int64_t courierID, const realtime::Event& ev) {
  const webNotice* n = ev.Kind == "web_order" ? std::any_cast<webNotice>(&ev.Data) : nullptr;
  if (!n || n->TransferLabel.empty()) return ordered_json::object();
  std::string_view direction;
  if (n->PreviousCourierID == courierID) {
    direction = "removed";
  } else if (n->CourierID == courierID) {
    direction = "received";
  } else {
    return ordered_json::object();
  }
  return ordered_json{{"orderId", n->ID}, {"label", n->TransferLabel}, {"direction", direction}};
}

// GET /painel/pedidos-web/entregas
void webCourierPage(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  ordered_json snapshot = webCourierPayload(c, r);
  w.Headers().Set("Cache-Control", "no-store");
  const bool courier = courIsCourier(courUser(r));
  ordered_json props{{"initialOrders", std::move(snapshot["orders"])},
                     {"snapshotUrl", "/api/pedidos-web/entregas"},
                     {"eventsUrl", courier ? "/api/pedidos-web/entregas/eventos" : "/api/events"},
                     {"actionBase", "/api/pedidos-web/"}};
  if (courier) {
    props["personal"] = true;
    props["initialNotices"] = std::move(snapshot["notices"]);
    props["notificationOwner"] = std::move(snapshot["notificationOwner"]);
  }
  c.core.render(w, r, 200, "waiter/entregas_web", courier ? "Minhas entregas" : "Entregas em rota",
                json{{"Props", views::VueProps(props)}});
}

// GET /api/pedidos-web/entregas
void webCourierBoard(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const ordered_json snapshot = webCourierPayload(c, r);
  w.Headers().Set("Cache-Control", "private, no-store");
  jsonResponse(w, 200, snapshot);
}

// POST /api/pedidos-web/entregas/avisos/{id}/dispensar and
// POST /api/pedidos-web/entregas/avisos/dispensar {"throughId": …}
void webCourierDismissNotice(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User& u = courUser(r);
  if (!courIsCourier(u)) return jsonError(w, 403, kCourDenied);
  if (!r.PathValue("id").empty()) {
    c.commands.DismissCourierNotice(u.EstablishmentID, u.ID, pathID(r));
  } else {
    std::int64_t through = 0;
    if (!webDecode(w, r, [&through](const json& body) {
          if (!body.is_object() && !body.is_null()) throw json::type_error::create(302, "object expected", nullptr);
          const auto it = body.is_object() ? body.find("throughId") : body.end();
          if (it == body.end() || it->is_null()) return;
          through = jsonutil::StrictInt(*it);
        })) {
      return;
    }
    if (through <= 0) return jsonError(w, 400, kCourStaleNotices);
    c.commands.DismissCourierNoticesThrough(u.EstablishmentID, u.ID, through);
  }
  w.WriteHeader(204);
}

// GET /api/pedidos-web/{id}/historico-entregadores
void webCourierHistory(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  ordered_json history = ordered_json::array();
  for (const store::WebOrderCourierChange& h :
       c.webOrders.WebOrderCourierHistory(courUser(r).EstablishmentID, pathID(r))) {
    history.push_back(ordered_json{{"id", h.ID},
                                   {"fromName", h.FromName},
                                   {"toName", h.ToName},
                                   {"changedByName", h.ChangedByName},
                                   {"changedAt", store::FormatTime(h.ChangedAt)},
                                   {"reason", h.Reason}});
  }
  jsonResponse(w, 200, ordered_json{{"history", std::move(history)}});
}

// GET /api/pedidos-web/entregas/eventos: the courier's own stream, counted
// with the staff's other streams.
void webCourierEvents(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User& u = courUser(r);
  if (!courIsCourier(u)) return jsonError(w, 403, kCourDenied);
  const std::int64_t courier = u.ID;
  std::vector<streamLimit> limits{{"all", 1500}, {"staff", 100}, {"staff:user:" + std::to_string(courier), 3}};
  limitedStream(
      c.core, w, r, u.EstablishmentID, std::move(limits),
      [courier](const realtime::Event& ev) { return webCourierConcerns(courier, ev); },
      [](std::stop_token) { return ordered_json::object(); },
      [courier](const httpd::Request&, const realtime::Event& ev) -> std::optional<streamEvent> {
        // A revoked login ends the stream in the stream routine; nothing of
        // its own is sent.
        if (ev.Kind == "session_revoked") return std::nullopt;
        return newStreamEvent("web_order", webCourierMessage(courier, ev));
      });
}

}  // namespace

void registerWebOrdersCourier(Registrar& r, const webContext& c, const ErrorTable& errors) {
  const ErrorTable& pages = r.Core().StoreErrors();
  // A courier's only side-menu line: his deliveries, where he also lands.
  r.MenuEntry({.Label = "Minhas entregas",
               .Path = "/painel/pedidos-web/entregas",
               .Icon = "package",
               .Hint = "Veja os pedidos atribuídos a você e confirme as entregas",
               .Order = 10,
               .Roles = views::MenuRoles::Couriers});
  r.Route("GET", "/painel/pedidos-web/entregas", AccessUser, handlerOf(c, webCourierPage, pages)).policy.courier = true;
  r.Route("GET", "/api/pedidos-web/entregas", AccessUser, handlerOf(c, webCourierBoard, errors)).policy.courier = true;
  r.Route("GET", "/api/pedidos-web/entregas/eventos", AccessUser, handlerOf(c, webCourierEvents, errors))
      .policy.courier = true;
  r.Route("POST", "/api/pedidos-web/entregas/avisos/{id}/dispensar", AccessUser,
          handlerOf(c, webCourierDismissNotice, errors))
      .policy.courier = true;
  r.Route("POST", "/api/pedidos-web/entregas/avisos/dispensar", AccessUser,
          handlerOf(c, webCourierDismissNotice, errors))
      .policy.courier = true;
  r.Route("GET", "/api/pedidos-web/{id}/historico-entregadores", AccessUser, handlerOf(c, webCourierHistory, errors));
  r.Page("waiter/entregas_web");
  // Only the courier's own stream reads this kind; the staff stream shows
  // no kind it does not know.
  // A courier dismissed notices: his other open screens reload them.
  relayToHub<courNoticesDismissed>(r, "web_order.courier_notices", [](const courNoticesDismissed& e) {
    return std::optional(
        hubEvent{.establishmentID = e.establishmentID,
                 .event = realtime::Event{.UserID = e.courierID, .Kind = std::string(kCourNoticesChanged)}});
  });
}

}  // namespace corvanel::web::weborders
