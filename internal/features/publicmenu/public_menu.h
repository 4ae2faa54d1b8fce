#pragma once
// The guest's menu: GET /m/{token}/cardapio (a table's QR link) and
// GET /cardapio/{slug} (the establishment's public link), one handler for
// both. It resolves the table or the establishment, applies the customer
// check-in gate, picks the page language, prices the menu at the menu clock
// (schedules, promotions, stock), translates it through the content locale
// and renders the classic page "public/menu" with, when ordering is
// possible, the props of the MenuOrder island.
//
// A table's menu asked with ?sem_conta=1 (tableMenuToLookURL) is that
// table's menu to look at: the same page without ordering, so it passes no
// check-in gate. The check-in page links it for a guest who has not checked
// in yet; ordering at the table still waits for the check-in.
//
// Web ordering and customer accounts plug in through the module's extension
// points (menuCheckout, menuNoticeLines, menuCustomer).

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "features/publicmenu/menu_clock.h"
#include "httpd/http.h"
#include "store/records_store.h"
#include "store/settings.h"
#include "store/tables_store.h"

namespace corvanel::web {
class Core;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::publicmenu {

struct publicMenuContext;  // public_menu.cpp

// Notice lines for the menu page of an establishment.
using menuNoticeProvider =
    std::function<std::vector<std::string>(httpd::Request&, const store::Establishment&, const store::Settings&)>;

// What the checkout hook answers: the props it adds (checkoutUrl, cartKey,
// cartReceiptUrl, …) and whether ordering is open now.
struct menuCheckoutAnswer {
  std::shared_ptr<nlohmann::ordered_json> props;  // an object; null counts as empty
  bool open = false;
};
using menuCheckoutHookFn =
    std::function<menuCheckoutAnswer(httpd::Request&, const store::Establishment&, const store::Settings&)>;

// A customer's live sign-in, as far as the check-in gate reads it.
struct menuCustomerSignIn {
  std::int64_t TableID = 0;
  store::Time CheckInExpiresAt{};
};
// The signed-in customer of the request in an establishment: nothing without
// a cookie or a live record; throws when the lookup fails.
using menuCustomerLookupFn =
    std::function<std::optional<menuCustomerSignIn>(httpd::Request&, std::int64_t establishmentID)>;

// What other modules add to the menu (Registrar::Extend):
// - the ordering of the establishment link towards a checkout; none: the
//   establishment link takes no orders;
struct menuCheckout {
  using Value = menuCheckoutHookFn;
};
// - notice lines of the page, in phase order;
struct menuNoticeLines {
  using Value = menuNoticeProvider;
  static constexpr bool many = true;
};
// - the signed-in customer of a request; none: no request has one.
struct menuCustomer {
  using Value = menuCustomerLookupFn;
};

// Registers the two menu routes, the module's state and its extension points.
void registerPublicMenu(Registrar& r);

// A checkout address the menu may send a guest to: a path with exactly one
// leading slash, or an address beginning with "https://" or "http://".
bool validCheckoutURL(std::string_view url);

// The table's menu to look at, without ordering, for the table of `token`.
std::string tableMenuToLookURL(std::string_view token);

// The check-in holds for the table at `now`.
bool checkedIn(const std::optional<menuCustomerSignIn>& signIn, std::int64_t tableID, store::Time now);

}  // namespace corvanel::web::publicmenu
