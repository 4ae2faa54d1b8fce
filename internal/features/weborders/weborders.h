#pragma once
// The web-order module: customers order from the public menu for pickup at
// the counter or for delivery, follow the order on a tracking page, and
// staff accept it into a kitchen order on the establishment's hidden
// technical table, dispatch deliveries with couriers, take payments and
// close it (the record and its rules: store/weborders.h, weborders/rules.h;
// its two JSON forms and Pix code: weborders_json.h).
//
// registerWebOrders, after the public menu whose points it fills, builds the
// context (webContext, provided as a service) with the three limiters and
// appends the minute job webTick (phase 70) and the hourly job webPurge
// (phase 50). In the minute list webTick follows the core's limiter sweep,
// which sweeps the three limiters (they are registered with
// Registrar::Limiter), so a tick starts with stale keys gone; it then runs
// the store's housekeeping and sends one notice with id 0 to each
// establishment where web orders expired. webPurge, the history retention,
// follows the webhook purge and precedes the compliance retention and the
// two-step purge.
//
// What registerWebOrders registers: the path rules (the staff API under
// /api/pedidos-web, its streams included, and the customer's quote,
// submission and tracking under /api/public/pedido/, which carry personal
// data, only over HTTPS outside development mode; staff pages under /painel
// and /admin are covered by the core's own rules); the flash text
// "pedidos-web" of the admin page; the bus event weborders::WebOrderChanged,
// whose first subscriber relays it to the hub as a `web_order` event with
// the notice as its data; the stream kind `web_order`, shown on staff
// streams only, as the SSE event "web_order" with {"id": <web order id>}
// (0 for an establishment-wide change); and the order-follow hook
// (webOrderCommands::KitchenOrderChanged), a subscriber of
// events::Later<store::OrderView> after the
// ones registered before it (printing), so every change of a pickup or
// delivery kitchen order reaches its web order's listeners.
//
// Its periphery: the pickup-number TV board /tv/{token}/senhas behind the TV
// link's gate (weborders_tv.cpp, island PickupTv on the TV shell; its
// stream passes only pickup and counter kitchen orders and the link's end),
// the administrators' settings page /admin/pedidos-web with its side-menu
// line "Pedidos pela web" under "Módulos" (weborders_admin.cpp), and the
// privacy page's fact and device-storage entries (weborders_privacy.cpp),
// registered into the core's privacyProviders.
//
// Every change of a web order, of the pause or of the settings goes through
// the module's commands (weborders_commands.h), which announce it by one
// WebOrderChanged after its commit; nothing of the web orders is cached.
// Routes are added in weborders.cpp, in their table's order, as their
// handlers come: each is bound with handlerOf and the error table of
// webError; the submission runs inside idempotent(…, webOrderScope(c), …).
//
// Its files (besides weborders.cpp, the registration, and
// weborders_commands.cpp):
// - weborders_public.cpp, the customer's road: the public menu's points
//   menuCheckout and menuNoticeLines, the checkout page /pedido/{slug}
//   (island WebCheckout), the cart receipts, the open menu's web-ordering
//   state (followed by guest/webOrdering.ts, so a pause reaches an open menu
//   before its checkout), the quote (one menu read per bag), the submission
//   in the idempotency scope "web_order" (the key bound to the customer's
//   account when the settings require one, else to the visitor: cookie or
//   address), and the tracking page (island WebOrderTrack) with its JSON
//   and stream;
// - weborders_staff.cpp: the board /painel/pedidos-web and its expedition
//   view (island WebOrdersBoard), the pause and the actions on a web order;
// - weborders_payments.cpp: payments, voids (managers), the Pix code of the
//   balance and the printed receipt;
// - weborders_courier.cpp: the couriers' page, board (island
//   WebCourierBoard), stream and notice dismissals, which with the action
//   "entregue" and the iFood module's delivery-code route are all a courier
//   may reach (couriers land on their board);
// - weborders_tv.cpp: the pickup-number TV board /tv/{token}/senhas;
// - weborders_admin.cpp: the administrators' page /admin/pedidos-web;
// - weborders_json.cpp and weborders_privacy.cpp: the JSON forms and Pix
//   code, and the privacy page's entries.
// It declares the points webOrderCustomer (the checkout's signed-in
// customer, filled by customer accounts) and webIFoodBoard (the boards'
// iFood side, filled by the iFood module).

#include "httpd/http.h"
#include "store/records_store.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::weborders {

struct webContext;

// What other modules use of the web orders (customer accounts find the
// establishment of a web-order slug), offered as
// Core::Service<WebOrderSites>().
class WebOrderSites {
 public:
  explicit WebOrderSites(const webContext& c) : c_(c) {}

  // The establishment of the request's path value `slug`. Throws
  // store::NotFound without a look-up when the slug is not 2 to 60 of
  // [a-z0-9-], and when a staff user of another establishment is signed in
  // on the request; the store's failure as it is.
  store::Establishment webEstablishment(const httpd::Request& r) const;

 private:
  const webContext& c_;
};

// The module's context, limiters, minute and hourly jobs, path rules, flash
// text, stream kind, bus relay and order-follow hook.
void registerWebOrders(Registrar& r);

}  // namespace corvanel::web::weborders
