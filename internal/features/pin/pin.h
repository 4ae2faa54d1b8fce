#pragma once
// The waiters' PIN login and the PIN an administrator assigns. An
// establishment's PIN page lists the first names of its active waiters; the
// waiter picks a name, types the PIN and may keep the device signed in for
// 30 days. The page's establishment is remembered in a long-lived cookie, so
// that a waiter whose session ended is sent back to the same page.
//
// Two limiters guard the login: per client address (pinLimits::ip) and
// per account (pinLimits::accounts, key "pin:<establishment>:<user>" for a waiter the
// slug and name designate, else "pin:unknown:" and a hash of both). Every
// attempt that passes the address limit costs one bcrypt comparison, and
// every failure looks the same to the client.

#include <string>
#include <string_view>

#include "httpd/http.h"
#include "web/limiter.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::pin {

// The PIN login's limiters (the PIN module's), provided to the others (the
// TV's PIN sign-in counts against them): Core::Service<pinLimits>().
struct pinLimits {
  explicit pinLimits(bool dev);
  limiter accounts;  // 5 per 15 minutes: PIN logins per account
  limiter ip;        // 300 (10 in development) per 5 minutes: PIN logins per address
};

// Appends the PIN login and PIN assignment routes and the PIN page (pin.cpp).
void registerPIN(Registrar& r);

}  // namespace corvanel::web::pin
