#pragma once
// What the sign-in module's handlers use: one context per registration
// function (the login, the first-run setup and two-step verification
// register at different places of the module list).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/http.h"
#include "store/records_store.h"
#include "store/unit_of_work.h"
#include "web/core.h"

namespace corvanel::mail {
class Sender;
}  // namespace corvanel::mail

namespace corvanel::auth {
class Service;
}
namespace corvanel::httpd {
class ServeMux;
}
namespace corvanel::store {
class EstablishmentStore;
class OrderStore;
class SetupStore;
}

namespace corvanel::web::signin {

struct signInLimits;
struct totpState;
class passwordSignIn;
class twoStep;

// The login, logout, dashboard and root handlers.
struct loginContext {
  Core& core;                      // answers, audit, addresses, configuration
  auth::Service& auth;             // passwords and sessions
  store::EstablishmentStore& est;  // the dashboard's establishment and settings
  store::OrderStore& orders;       // the dashboard's open orders
  signInLimits& limits;
  // The account a failed login is recorded against (Server::loginSubject).
  std::function<std::optional<store::User>(std::string_view email)> loginSubject;
  // The server's mail sender (replaced after construction in tests): the
  // login page offers the password reset only when mail can be sent.
  const std::unique_ptr<mail::Sender>& mailSender;
  store::UnitOfWork& work;         // commits a sign-out before its announcement
};

// The sign-in module's command (signin_commands.cpp), the one place that
// publishes SessionsRevoked in it: ends the session (DeleteSession) in the
// store's unit of work and, once that committed, runs `done`, then announces
// the end of the session's event streams (with a hub and a signed-in
// `user`). A write that fails announces nothing and is thrown unchanged.
void signinEndSession(const loginContext& c, const store::Session& session, const store::User* user,
                      const std::function<void()>& done);

// The first-run setup handlers.
struct setupContext {
  Core& core;
  auth::Service& auth;
  store::SetupStore& setup;
  std::string token;                // the setup cookie's value: 64 lower-case hex characters
  const bool& loopbackTLS;          // set on the server after construction
  const std::string& localTLSAddr;  // likewise
};

// The two-step handlers, the login challenge page and the enrolment gate.
struct twoStepContext {
  Core& core;
  totpState& state;
  const twoStep& ops;           // the second factor's checks and limits, the clock
  auth::Service& auth;
  signInLimits& limits;
  const passwordSignIn& login;  // the session a passed challenge starts
};

// The context forms of the operations the module's handlers share.
void passwordLogin(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r, const store::User& user,
                   std::string_view next);
void startSession(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r, const store::User& user,
                  std::string_view next, std::string_view detail);
bool redirectSetup(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r);
std::string localPanelURL(const setupContext& c, std::string_view path);

// The enrolment gate, a step of the middleware chain after the session and
// before the manager access check. An administrator or manager who has not
// enrolled while the establishment's policy requires it reaches only public
// routes, routes outside the route table and the exempt routes (own
// password pages, ending the other sessions, logout, the manual); anything
// else answers 403 {"code":"totp_required",…} under /api/ and a 303 to
// /admin/minha-senha elsewhere. The matched route's access level comes from
// the core (Core::routeOf).
httpd::Handler totpGate(Core& core, const twoStep& ops, httpd::Handler next);

}  // namespace corvanel::web::signin
