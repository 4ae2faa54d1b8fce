#pragma once
// Staff login with a password, logout and the manager's start page. The
// password form is guarded by two limiters: per address (the route wrapper
// of the login and setup forms) and per account ("acct:" and the e-mail);
// every failure looks the same to the client and costs one bcrypt check.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "httpd/http.h"
#include "store/records_store.h"
#include "web/limiter.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::signin {

struct loginContext;

// The sign-in limiters, shared by the login, first-run setup, account,
// two-step and account-link pages.
struct signInLimits {
  explicit signInLimits(bool dev);
  limiter accounts;  // 5 per 15 minutes: password attempts per account
  limiter loginIP;   // 300 (10 in development) per 5 minutes: login and setup forms
};
// The server's sign-in limiters (the login module's).
signInLimits& signInLimitsOf(Core& core);

// GET /login: the first-run redirect while no user exists; else the login
// page with Slug, Next (a safe "next") and the notice of the "ok" code.
void loginForm(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /login: at most 16384 bytes of form (else 400 "Formulário inválido.").
// A right password of an active account within the account limit clears the
// account's attempts, gives back the address's attempt and continues in
// passwordLogin; anything else is audited "login_failed" and answered with
// the login page, status 200 and "E-mail ou senha inválidos.".
void login(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /logout: audits "logout", deletes the session (internal error on
// failure), ends its event streams, expires the current and the legacy
// session cookies and sends a PIN-login waiter back to the PIN page, anyone
// else to /login.
void logout(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// A card of the start page that another module fills (Registrar::Extend):
// the member `key` of the page's data, for the signed-in user of the
// establishment (null: the card is not shown).
struct dashboardCard {
  std::string key;
  std::function<nlohmann::json(const httpd::Request&, const store::User&, std::int64_t establishmentID)> data;
};
// The start page's cards, filled in phase order.
struct dashboardCards {
  using Value = dashboardCard;
  static constexpr bool many = true;
};

// GET /admin: the start page of administrators and managers, with the
// cards of dashboardCards.
void dashboard(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// What the login offers the pages that finish a sign-in elsewhere (the
// two-step challenge, an accepted invitation): registerLogin provides it.
class passwordSignIn {
 public:
  explicit passwordSignIn(const loginContext& c) : c_(c) {}

  // Finishes a login whose password was right: starts the session at once,
  // or, for a person enrolled in two-step verification, stores a 5-minute
  // login challenge, sets its cookie and redirects (303) to /login/2fa
  // (totp_login.h). `next` is already safe.
  void passwordLogin(httpd::ResponseWriter& w, httpd::Request& r, const store::User& user,
                     std::string_view next) const;

  // Creates the session, sets its cookie, audits "login" with `detail` and
  // redirects (303) to the landing page: couriers always to their
  // deliveries; else `next` when set, else /admin for administrators and
  // managers and /painel for waiters; an administrator or manager whom the
  // two-step policy requires to enrol and who has not goes to
  // /admin/minha-senha instead. A failed session creation is the internal
  // error.
  void startSession(httpd::ResponseWriter& w, httpd::Request& r, const store::User& user, std::string_view next,
                    std::string_view detail) const;

 private:
  const loginContext& c_;
};

// The session cookie's Secure flag: always outside development mode, the
// cookie-secure setting inside it.
bool sessionCookieSecure(const Core& core);

// Appends the login, logout and dashboard routes to the built-in table
// and their pages (login.cpp).
void registerLogin(Registrar& r);

}  // namespace corvanel::web::signin
