// The customer accounts' registration, sessions and gate (what the module
// owns: customers.h).

#include "features/customers/customers.h"

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "auth/cookies.h"
#include "codec/base64.h"
#include "codec/sha256.h"
#include "config/config.h"
#include "env/env.h"
#include "features/guest/presence.h"
#include "features/orders/orders.h"
#include "features/publicmenu/public_menu.h"
#include "features/survey/survey.h"
#include "features/weborders/weborders_context.h"
#include "logging/logging.h"
#include "store/areas.h"
#include "store/errors.h"
#include "token/token.h"
#include "web/core.h"
#include "web/idempotency.h"
#include "web/module.h"
#include "web/privacy_providers.h"
#include "web/responses.h"

namespace corvanel::web::customers {
namespace {

using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The limiters' clock: the environment's, on the limiter's time line.
std::function<limiter::Time()> limiterNow(const env::Clock& now) {
  // The clock is captured by value, so the returned function stays usable after the reference
  // passed in is gone. The cast only converts the tick unit; both sides count from the environment
  // clock's epoch.
  return [now] { return limiter::Time(std::chrono::duration_cast<limiter::Duration>(now().time_since_epoch())); };
}

// A session without a check-in yields table 0 and the default time point instead of empty fields,
// so whoever compares the result must not take 0 for a real table.
publicmenu::menuCustomerSignIn signInOf(const store::CustomerSession& s) {
  return publicmenu::menuCustomerSignIn{.TableID = s.TableID.value_or(0),
                            .CheckInExpiresAt = s.CheckInExpiresAt.value_or(store::Time{})};
}

// The table of a guest order's path token for the idempotency check: the
// active table of the establishment, else nothing.
std::optional<std::int64_t> pathTable(const customersContext& c, const httpd::Request& r, std::int64_t est) {
  const std::string tok = r.PathValue("token");
  // A malformed token ends here, before the store is asked.
  if (!token::Valid(tok)) return std::nullopt;
  try {
    const store::Table t = c.tables.TableByToken(tok);
    // The look-up goes by token alone and can find another establishment's table, so the owner is
    // compared as well. Without that, a foreign token would yield a table id for this
    // establishment's gate.
    if (!t.Active || t.EstablishmentID != est) return std::nullopt;
    return t.ID;
  } catch (const store::NotFound&) {
    // Only a missing table becomes nothing. Other store failures leave the function, and the
    // idempotency gate turns them into an InternalError.
    return std::nullopt;
  }
}

}  // namespace

// signIn asks byAddress first, with the client's address, and byPhone only if that allowed the
// attempt and the phone could be normalized. The 600 seconds of byPhone, the longer window, are
// also what signIn sends as Retry-After.
customersContext::customersContext(Core& core_, auth::Service& auth_, store::EstablishmentStore& establishments_,
                                   store::TableStore& tables_, store::CustomerAccountStore& accounts_,
                                   const weborders::WebOrderSites& web_)
    : core(core_),
      auth(auth_),
      establishments(establishments_),
      tables(tables_),
      accounts(accounts_),
      web(web_),
      byAddress(20, 60s),
      byPhone(8, 600s) {
  for (limiter* l : {&byAddress, &byPhone}) {
    l->now = limiterNow(core.Env().now);
    l->evictOldest = true;
  }
}

// The store is handed this hash, while the token itself goes only into the cookie. Creating,
// finding, checking in and deleting a session must all hash the same way, or the row is not found;
// a changed hash would orphan the sessions already stored. signIn also uses it to build the
// byPhone key from establishment id and phone.
std::string customerTokenHash(std::string_view token) { return codec::Sha256Hex(token); }

// 32 bytes are 256 bits; at 6 bits a character, unpadded base64 gives 43 characters, the exact
// length customerCookieValue accepts. A change of the array size has to change that check too. The
// URL alphabet needs no quoting in a cookie.
std::string customerRandomToken(const Core& core) {
  std::array<std::uint8_t, 32> raw{};
  core.Env().random(raw);
  return codec::EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                             codec::Base64Alphabet::URL, codec::Base64Padding::Without);
}

std::string customerCookieValue(const Core& core, const httpd::Request& r, std::string_view base) {
  const std::optional<auth::Cookie> cookie = auth::ReadCookie(r, std::string(base) + core.cookieSuffix());
  // A missing cookie and one of the wrong length look the same to callers, which test for the
  // empty string: no session is looked up, and the account page issues a fresh form token.
  if (!cookie || cookie->Value.size() != 43) return "";
  return cookie->Value;
}

void setCustomerCookie(const Core& core, httpd::ResponseWriter& w, const httpd::Request& r, std::string_view base,
                       std::string_view value, std::int64_t maxAge) {
  auth::Cookie c;
  c.Name = std::string(base) + core.cookieSuffix();
  c.Value = std::string(value);
  c.Path = "/";
  c.HttpOnly = true;
  // Follows the request, because a browser may refuse a Secure cookie over the plain HTTP that
  // development mode allows.
  c.Secure = core.secureRequest(r);
  // Lax still sends the cookie when a guest follows a link from elsewhere, but not with a form
  // posted from another site.
  c.SameSite = auth::SameSite::Lax;
  // Logout passes an empty value with 0, which goes on as -1; a positive age is kept as it is.
  c.MaxAge = maxAge > 0 ? maxAge : -1;
  auth::SetCookie(w, c);
}

std::optional<store::CustomerSession> lookupCustomer(const customersContext& c, const httpd::Request& r,
                                                     std::int64_t establishmentID) {
  const std::string token = customerCookieValue(c.core, r, kCustomerCookie);
  if (token.empty()) return std::nullopt;
  // Outside development mode a session cookie that arrives over an insecure request counts as no
  // session.
  if (!c.core.Config().Dev && !c.core.secureRequest(r)) return std::nullopt;
  try {
    return c.accounts.CustomerSession(establishmentID, customerTokenHash(token), c.core.Env().now());
  } catch (const store::NotFound&) {
    return std::nullopt;
  }
}

// The account page and requireCustomer both decide through here, so a check-in shown on the page
// is judged by the same rule as the one needed to order.
bool customerCheckedIn(const std::optional<store::CustomerSession>& s, std::int64_t tableID, store::Time now) {
  return publicmenu::checkedIn(s ? std::optional<publicmenu::menuCustomerSignIn>(signInOf(*s)) : std::nullopt, tableID, now);
}

// Returns the session, or nothing once the request has been answered, so a caller that gets
// nothing must stop without writing. A tableID of 0 asks for the sign-in only; any other value
// also asks for a check-in at that table.
std::optional<store::CustomerSession> requireCustomer(const customersContext& c, httpd::ResponseWriter& w,
                                                      httpd::Request& r, std::int64_t establishmentID,
                                                      std::int64_t tableID) {
  // Set before the first refusal, so the 401 and 403 answers carry it too.
  w.Headers().Set("Cache-Control", "no-store");
  if (!c.core.requireHTTPS(w, r)) return std::nullopt;
  std::optional<store::CustomerSession> s;
  try {
    s = lookupCustomer(c, r, establishmentID);
  } catch (const std::exception& e) {
    // An unknown session does not come here, since lookupCustomer already turns it into nothing
    // and it gets the 401 below. This is for failures of the look-up itself.
    throw InternalError(e, "Falha ao consultar o cliente", {{"error", e.what()}, {"ip", c.core.clientIP(r)}});
  }
  if (!s) {
    jsonResponse(
        w, 401,
        ordered_json{{"code", "customer_login_required"}, {"error", "Entre na sua conta de cliente para pedir."}});
    return std::nullopt;
  }
  if (tableID != 0 && !customerCheckedIn(s, tableID, c.core.Env().now())) {
    jsonResponse(
        w, 403,
        ordered_json{{"code", "check_in_required"}, {"error", "Leia o QR da mesa e faça check-in para pedir."}});
    return std::nullopt;
  }
  return s;
}

// The generic privacy page lists the cookies whatever the settings say; an establishment's own
// page does so only while accounts are on. The durations are plain text, not derived from
// kCustomerSessionSeconds and kCustomerFormSeconds, so a change there must be repeated here.
privacyStorage customerPrivacyCookies(Core& core, const privacyContext& ctx) {
  if (!ctx.Generic && !ctx.Settings.CustomerAccountsEnabled) return {};
  const std::string suffix = core.cookieSuffix();
  return privacyStorage{.Cookies = {privacyCookie{.Name = std::string(kCustomerCookie) + suffix,
                                                  .Purpose = "Mantém a conta do cliente conectada.",
                                                  .Duration = "30 dias",
                                                  .When = "Ao entrar ou criar uma conta."},
                                    privacyCookie{.Name = std::string(kCustomerFormCookie) + suffix,
                                                  .Purpose = "Protege os formulários de conta e check-in.",
                                                  .Duration = "30 minutos",
                                                  .When = "Ao abrir a página da conta ou do check-in."}}};
}

// The check-in is described as lasting "até" 4 hours because checkIn ends it at the session's
// expiry if that comes first: with one hour of session left, it lasts one hour.
std::vector<privacyFact> customerPrivacyFacts(Core&, const privacyContext& ctx) {
  if (!ctx.Generic && !ctx.Settings.CustomerAccountsEnabled) return {};
  return {privacyFact{
      .ID = "customer_account",
      .Title = "Conta do cliente",
      .What = "Nome, telefone, senha em formato protegido, sessão e mesa do último check-in da sessão. Os pedidos "
              "feitos com a conta ficam vinculados a ela.",
      .Why = "Permitir que a mesma pessoa peça pelo QR da mesa e pela web.",
      .Keep = "O cadastro fica guardado até a exclusão. A sessão vale 30 dias e o check-in vale até 4 horas.",
      .Order = 31,
      .Summary = "Quando a conta do cliente está habilitada, nome e telefone são usados nos dois canais de pedido."}};
}

void registerCustomers(Registrar& r) {
  r.Needs<weborders::WebOrderSites>("pedidos pela web");
  Core& core = r.Core();
  // The registrar owns the context, and the handlers and extension points below keep references to
  // it, so it must live as long as they can be called.
  const customersContext& c =
      r.Own(std::make_unique<customersContext>(core, r.Accounts(), r.Stores().establishments, r.Stores().tables,
                                               r.Stores().customerAccounts, core.Service<weborders::WebOrderSites>()));

  // The page: four routes, one handler; plain HTML forms, so the bcrypt
  // work runs on a handler thread (no route is inline).
  const RouteHandler page = handlerOf(c, customerAccount, r.Errors(customerAccountRules(c)));
  // The same 8192 as kFormLimit in customer_account.cpp, which the handler applies when it parses
  // the form; change both together.
  const RoutePolicy account{.formLimit = 8192};
  const RoutePolicy table{.formLimit = 8192, .token = &guest::tableToken};
  r.Route("GET", "/cliente/{slug}", AccessPublic, page, account);
  r.Route("POST", "/cliente/{slug}", AccessPublic, page, account);
  r.Route("GET", "/m/{token}/check-in", AccessPublic, page, table);
  r.Route("POST", "/m/{token}/check-in", AccessPublic, page, table);
  r.Page(views::PageOptions{.Name = "public/customer_account"});
  r.GuestPages({.Prefix = "/cliente/", .ClientAssets = true, .Footer = true});

  // An administrator's erasure of an account: found by phone on the
  // customers page, deleted with its sessions.
  r.Extend<survey::customersAccountSection>(
      survey::CustomerAccountsSection{.view = [&c](httpd::Request& req) { return customerAccountSection(c, req); }});
  r.Route("POST", "/admin/clientes/contas/{id}/excluir", AccessAdmin,
          handlerOf(c, customerAccountDelete, core.StoreErrors()));

  // The gate of guest table orders and web-order submissions.
  r.Extend<orders::orderCustomerGate>([&c](httpd::ResponseWriter& w, httpd::Request& req, std::int64_t est,
                                   std::int64_t tableID) -> std::optional<std::int64_t> {
    const std::optional<store::CustomerSession> s = requireCustomer(c, w, req, est, tableID);
    if (!s) return std::nullopt;
    return s->Account.ID;
  });
  // Idempotency keys of guest submissions: bound to the account that
  // passes the same gate (with the path's table for table orders).
  r.Extend<idempotencyCustomer>([&c](httpd::ResponseWriter& w, httpd::Request& req, std::string_view scope,
                                     std::int64_t est) -> std::optional<std::int64_t> {
    std::int64_t tableID = 0;
    // Other scopes keep tableID 0 and need only a signed-in customer.
    if (scope == "table_order") {
      std::optional<std::int64_t> t;
      try {
        t = pathTable(c, req, est);
      } catch (const std::exception& e) {
        throw InternalError(e, "Falha ao consultar o cliente", {{"error", e.what()}, {"ip", c.core.clientIP(req)}});
      }
      // With an inactive table's token, t is empty and tableID becomes -1. Falling back to 0 would
      // make requireCustomer skip the check-in test and let a customer through who is signed in
      // but at no table.
      tableID = t.value_or(-1);  // no table to be checked in at
    }
    const std::optional<store::CustomerSession> s = requireCustomer(c, w, req, est, tableID);
    if (!s) return std::nullopt;
    return s->Account.ID;
  });
  // The table menu's check-in gate and the web-order checkout.
  r.Extend<publicmenu::menuCustomer>([&c](httpd::Request& req, std::int64_t est) -> std::optional<publicmenu::menuCustomerSignIn> {
    // Unlike the two gates above, this one and the next only look: they have no response to write,
    // and a guest without a session simply yields nothing.
    const std::optional<store::CustomerSession> s = lookupCustomer(c, req, est);
    if (!s) return std::nullopt;
    return signInOf(*s);
  });
  r.Extend<weborders::webOrderCustomer>([&c](httpd::Request& req, std::int64_t est) -> std::optional<weborders::webCustomer> {
    const std::optional<store::CustomerSession> s = lookupCustomer(c, req, est);
    if (!s) return std::nullopt;
    return weborders::webCustomer{.Name = s->Account.Name, .Phone = s->Account.Phone};
  });
  // What the privacy page says of accounts: their two cookies and one fact,
  // first in the page's lists.
  privacyProviders& privacy = core.Service<privacyProviders>();
  privacy.AddStorage(10, customerPrivacyCookies);
  privacy.AddFacts(10, customerPrivacyFacts);
}

}  // namespace corvanel::web::customers
