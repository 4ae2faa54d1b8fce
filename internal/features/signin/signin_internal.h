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
#include "store/records.h"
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

namespace corvanel::web {

struct signInLimits;
struct totpState;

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
};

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
  auth::Service& auth;
  store::EstablishmentStore& est;  // the establishment's zone for the clock
  signInLimits& limits;
  const loginContext& login;       // the session a passed challenge starts
};

// The context forms of the operations the module's handlers share.
void passwordLogin(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r, const store::User& user,
                   std::string_view next);
void startSession(const loginContext& c, httpd::ResponseWriter& w, httpd::Request& r, const store::User& user,
                  std::string_view next, std::string_view detail);
bool redirectSetup(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r);
std::string localPanelURL(const setupContext& c, std::string_view path);

}  // namespace corvanel::web
