#pragma once
// The web-order module: its registration, jobs and the notice that announces
// every change are described at the top of weborders.cpp; the records and
// the store area are store/weborders.h, the rules weborders/rules.h. Its
// files:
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
