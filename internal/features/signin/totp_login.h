#pragma once
// The second step of a password login for people enrolled in two-step
// verification. passwordLogin (login.h) stores a login challenge, puts its
// token into the short-lived cookie "corvanel_2fa" (path /login, Strict) and
// sends the browser to /login/2fa; this page asks for the authenticator
// code or a recovery code under per-address and per-account limits, counts
// wrong attempts on the challenge (5 at most) and, on success, hands the
// person to startSession. A challenge that expired, was used up or whose
// person may no longer log in sends the browser back to /login with a notice.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "httpd/http.h"
#include "store/totp_store.h"
#include "web/error_table.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::signin {

struct twoStepContext;

// Lifetime of a login challenge and of its cookie.
inline constexpr int kChallengeSeconds = 300;

// Sets the challenge cookie ("corvanel_2fa" and the cookie namespace's
// suffix; path /login, HttpOnly, SameSite Strict, Secure outside development
// mode) with `token` for `maxAge` seconds; a negative `maxAge` clears it.
void setChallengeCookie(const Core& core, httpd::ResponseWriter& w, std::string_view token, int maxAge);

// The request's challenge: found when the cookie holds a 43-character token
// whose hash names a valid challenge at the two-step clock's time.
struct foundChallenge {
  std::optional<store::LoginChallenge> challenge;
  std::string tokenHash;  // set with challenge
};
// Nothing without the two-step store; a store failure other than NotFound is
// logged ("Falha ao consultar o desafio de login") and reads as nothing.
foundChallenge loginChallenge(const twoStepContext& c, const httpd::Request& r);

// Deletes the challenge `tokenHash` when not empty (a failure is logged and
// the answer goes on), clears the cookie and redirects (303) to
// "/login?ok=" and `flashCode`.
void abandonChallenge(const twoStepContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view tokenHash,
                      std::string_view flashCode);

// The page "login_2fa" with `status` and `error`, not cached and not indexed.
void renderTOTPLogin(const twoStepContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
                     const store::LoginChallenge& challenge, std::string_view error);

// GET /login/2fa: the page, or back to the login with "2fa-expirada".
void totpLoginPage(const twoStepContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /login/2fa (fields one_time_password, else recovery_password): the
// session on success; the page again (200) after a wrong code; 429 with
// Retry-After when the address (300 s) or the account (900 s) limit is
// reached, without counting an attempt; back to the login with
// "2fa-expirada" or, after the fifth wrong code, "2fa-tentativas".
void totpLogin(const twoStepContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// A challenge that cannot go on (its person unreadable): the route's error
// table abandons it (abandonChallenge) with `flashCode`.
struct challengeAbandoned : std::runtime_error {
  challengeAbandoned(std::string tokenHash, std::string flashCode)
      : std::runtime_error("desafio de login abandonado"),
        tokenHash(std::move(tokenHash)),
        flashCode(std::move(flashCode)) {}
  std::string tokenHash, flashCode;
};
// The rules of POST /login/2fa: challengeAbandoned.
ErrorTable::Rules totpLoginRules(const twoStepContext& c);

}  // namespace corvanel::web::signin
