#pragma once
// Customer accounts and table check-in.
//
// While an establishment's settings ask for customer accounts, a guest
// signs in with a phone and a password on /cliente/{slug} (or on a table's
// /m/{token}/check-in page) and gets a 30-day session cookie
// ("corvanel_customer", only its SHA-256 is stored); before ordering from a
// table the session checks in at that table, for at most 4 hours. The page's
// forms carry a token bound to the "corvanel_customer_form" cookie; the
// core's cross-origin check guards the POSTs too. Logins and registrations
// pass two limiters kept in the context, apart from the core's minute
// sweep: 20 a minute per address and 8 in 10 minutes per establishment and
// phone, each evicting its stalest key when full.
//
// The module fills the customer hooks of other modules:
// - orderCustomerGate (orders): guest table orders and their cancel need a
//   check-in at that table; the web-order submission (table id 0) a login;
//   the caller stores the account in the order's context;
// - idempotencyCustomer (core): the "table_order" and "web_order" keys are
//   bound to the account through the same gate;
// - menuCustomer (public menu): the table menu sends a guest who is not
//   checked in there to the check-in page;
// - webOrderCustomer (web orders): the web-order checkout shows the
//   account's name and phone and the submission takes them.
// It also gives the privacy page its account cookies and fact
// (customerPrivacyCookies, customerPrivacyFacts, rank 10 of privacyProviders),
// for the generic page and for establishments that ask for accounts, and
// the customers page (/admin/clientes) its account section: administrators
// find an account by phone and erase it with its sessions
// (account_erasure.cpp), as the privacy page promises.
// Phones, passwords and tokens never reach a log line.
//
// This header holds what the handlers share (customers.cpp): the module's
// context with its two login limiters, the session and form cookies, the
// session look-up and the gate that guest orders pass. The account and
// check-in page is customer_account.cpp; an administrator's erasure of an
// account is account_erasure.cpp.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "httpd/http.h"
#include "store/customer_accounts_store.h"
#include "store/settings.h"
#include "store/tables_store.h"
#include "web/core.h"
#include "web/limiter.h"
#include "web/privacy_providers.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::weborders {
class WebOrderSites;
}  // namespace corvanel::web::weborders

namespace corvanel::web::customers {

// The cookies' base names (the cookie namespace is appended) and lifetimes.
inline constexpr std::string_view kCustomerCookie = "corvanel_customer";
inline constexpr std::string_view kCustomerFormCookie = "corvanel_customer_form";
inline constexpr std::int64_t kCustomerSessionSeconds = 2592000;  // 30 days
inline constexpr std::int64_t kCustomerFormSeconds = 1800;        // 30 minutes
// The longest a check-in lasts (never past the session's end).
inline constexpr std::chrono::hours kCheckInHours{4};

// What the module's handlers, the gate and the hooks use; built while the
// module registers and kept for the server's life.
struct customersContext {
  customersContext(Core& core, auth::Service& auth, store::EstablishmentStore& establishments,
                   store::TableStore& tables, store::CustomerAccountStore& accounts, const weborders::WebOrderSites& web);

  Core& core;
  auth::Service& auth;  // bcrypt at the service's cost, and its dummy comparison
  store::EstablishmentStore& establishments;
  store::TableStore& tables;
  store::CustomerAccountStore& accounts;
  const weborders::WebOrderSites& web;  // the web orders' establishment of a slug

  // The login limiters, shared by every establishment and left out of the
  // core's minute sweep: their expired keys go when a new key finds the
  // table full, and then (evictOldest) the stalest live key, so a flood of
  // new phones cannot lock every customer out. Both run on the
  // environment's clock.
  mutable limiter byAddress;  // 20 attempts a minute per client address
  mutable limiter byPhone;    // 8 in 10 minutes per establishment and phone
};

// The 64-digit lower-case hexadecimal SHA-256 of a token's text, as stored.
std::string customerTokenHash(std::string_view token);
// A new token: 32 bytes of the environment's random source as unpadded
// base64url (43 characters). Throws when the source fails.
std::string customerRandomToken(const Core& core);
// The value of the first cookie of the base name (with the cookie
// namespace) when it is exactly 43 characters long; else "".
std::string customerCookieValue(const Core& core, const httpd::Request& r, std::string_view base);
// Sets the cookie: Path "/", HttpOnly, SameSite Lax, Secure over HTTPS, the
// given Max-Age (0 or less: removed now).
void setCustomerCookie(const Core& core, httpd::ResponseWriter& w, const httpd::Request& r, std::string_view base,
                       std::string_view value, std::int64_t maxAge);

// The request's live customer session in the establishment: nothing without
// a valid session cookie, over plain HTTP outside development mode, or
// without a live session of this establishment. Store failures are thrown.
std::optional<store::CustomerSession> lookupCustomer(const customersContext& c, const httpd::Request& r,
                                                     std::int64_t establishmentID);

// Whether the session is checked in at the table at `now`.
bool customerCheckedIn(const std::optional<store::CustomerSession>& s, std::int64_t tableID, store::Time now);

// The gate of guest orders: the session when the caller may go on, or
// nothing once it has answered. Sets Cache-Control "no-store", then
// requireHTTPS; a failed look-up answers the internal error; no session 401
// {"code":"customer_login_required"}; with a table id other than 0, a
// session not checked in there 403 {"code":"check_in_required"}.
std::optional<store::CustomerSession> requireCustomer(const customersContext& c, httpd::ResponseWriter& w,
                                                      httpd::Request& r, std::int64_t establishmentID,
                                                      std::int64_t tableID);

// GET and POST /cliente/{slug} and /m/{token}/check-in: the account and
// check-in page (customer_account.cpp), plain forms. Until the guest checks
// in at the table, the check-in page offers the establishment's menu
// /cardapio/{slug} to look at without an account.
void customerAccount(const customersContext& c, httpd::ResponseWriter& w, httpd::Request& r);
// The page's error table rules: a check-in or sign-in the store refuses
// (a session or table gone, a phone already registered, an unknown phone)
// renders the page again with its status and message.
ErrorTable::Rules customerAccountRules(const customersContext& c);

// The customers page's account section (account_erasure.cpp): the query
// value "conta" as typed ("Phone"), and "Invalid" when it is not a phone
// with its area code, "Missing" when the administrator's establishment has
// no account with it, else "Found" (Name, Phone, the deletion's DeleteURL,
// DeleteText and the ConfirmDelete island's DeleteProps). Store failures
// other than NotFound are thrown.
nlohmann::json customerAccountSection(const customersContext& c, httpd::Request& r);

// POST /admin/clientes/contas/{id}/excluir: unless "confirm" is "yes", 400
// "Confirme a exclusão."; otherwise the account of the administrator's
// establishment is erased with its sessions and kept idempotency answers
// (NotFound, and an id not written as plain decimal digits: 404), audited
// as "customer.account.delete" with the account id, and answered 303 to
// /admin/clientes?ok=excluido.
void customerAccountDelete(const customersContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// The privacy page's account entries, for the generic page and for an
// establishment whose settings ask for accounts (nothing otherwise): the
// session and form cookies (with the cookie namespace) and the account fact.
privacyStorage customerPrivacyCookies(Core& core, const privacyContext& ctx);
std::vector<privacyFact> customerPrivacyFacts(Core& core, const privacyContext& ctx);

// Registers the module (customers.cpp).
void registerCustomers(Registrar& r);

}  // namespace corvanel::web::customers
