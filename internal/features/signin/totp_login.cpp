// The login challenge page: the second step of a password login.

#include "features/signin/totp_login.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/middleware.h"
#include "netutil/text.h"
#include "features/signin/login.h"
#include "features/signin/signin_internal.h"
#include "features/signin/twostep.h"
#include "web/core.h"
#include "web/request_facts.h"
#include "web/views/format.h"

namespace corvanel::web::signin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The count belongs to one challenge. Requests refused by a rate limit return before
// FailLoginChallenge runs, so they use up none of these attempts.
constexpr int kMaxAttempts = 5;
constexpr std::size_t kTokenLength = 43;
constexpr const char* kTooMany = "Muitas tentativas. Tente novamente mais tarde.";
constexpr const char* kWrongCode =
    "Código inválido ou já utilizado. Confira a hora do aparelho e use o código atual.";

// A rate-limited answer: the page again with the challenge still valid.
void Limited(const twoStepContext& ctx, httpd::ResponseWriter& w, httpd::Request& r, const store::LoginChallenge& c,
             std::string_view retryAfter) {
  // Must be set before renderTOTPLogin writes the answer. The value is in whole seconds.
  w.Headers().Set("Retry-After", std::string(retryAfter));
  renderTOTPLogin(ctx, w, r, 429, c, kTooMany);
}

}  // namespace

void setChallengeCookie(const Core& core, httpd::ResponseWriter& w, std::string_view token, int maxAge) {
  auth::Cookie c;
  c.Name = "corvanel_2fa" + core.cookieSuffix();
  c.Path = "/login";
  c.HttpOnly = true;
  c.SameSite = auth::SameSite::Strict;
  c.Secure = sessionCookieSecure(core);
  // A browser replaces a cookie only when name and path match, so both branches share the
  // attributes set above. The past Expires date covers clients that ignore Max-Age.
  if (maxAge < 0) {
    c.MaxAge = -1;  // "Max-Age=0"
    c.Expires = std::chrono::system_clock::time_point(1s);
  } else {
    c.Value = std::string(token);
    c.MaxAge = maxAge;
  }
  auth::SetCookie(w, c);
}

foundChallenge loginChallenge(const twoStepContext& c, const httpd::Request& r) {
  if (!c.state.store) return {};
  auto cookie = auth::ReadCookie(r, "corvanel_2fa" + c.core.cookieSuffix());
  if (!cookie || cookie->Value.size() != kTokenLength) return {};
  // Only the hash reaches the store. It is returned with the challenge because finishing, failing
  // and deleting it all go by this hash.
  const std::string hash = auth::TokenHash(cookie->Value);
  try {
    return {c.state.store->LoginChallenge(hash, c.state.now()), hash};
  } catch (const store::NotFound&) {
    return {};
  } catch (const std::exception& e) {
    c.core.logAt(logging::Level::Error, "Falha ao consultar o desafio de login",
                 {{"error", e.what()}, {"ip", c.core.clientIP(r)}});
    return {};
  }
}

void abandonChallenge(const twoStepContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                      std::string_view tokenHash, std::string_view flashCode) {
  // An empty hash means there is nothing to delete here, and only the cookie is cleared.
  if (!tokenHash.empty() && c.state.store) {
    try {
      c.state.store->DeleteLoginChallenge(tokenHash);
    } catch (const std::exception& e) {
      c.core.logAt(logging::Level::Error, "Falha ao remover o desafio de login",
                   {{"error", e.what()}, {"ip", c.core.clientIP(r)}});
    }
  }
  setChallengeCookie(c.core, w, "", -1);
  // flashCode goes into the query unescaped, so pass only plain codes such as "2fa-expirada".
  httpd::Redirect(w, r, "/login?ok=" + std::string(flashCode), 303);
}

ErrorTable::Rules totpLoginRules(const twoStepContext& c) {
  // The rule keeps a reference to `c`, which must outlive the route. The exception owns its
  // strings, so they survive the unwinding of totpLogin.
  return {ErrorTable::On<challengeAbandoned>(
      [&c](httpd::ResponseWriter& w, httpd::Request& r, const challengeAbandoned& e) {
        abandonChallenge(c, w, r, e.tokenHash, e.flashCode);
      })};
}

void renderTOTPLogin(const twoStepContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
                     const store::LoginChallenge& challenge, std::string_view error) {
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("X-Robots-Tag", "noindex");
  // The clock shown is the one codes are checked against, so a person can compare it with the
  // device's time.
  const serverClockView clock = c.ops.serverClock(challenge.EstablishmentID, c.state.now());
  const json props = clockProps(clock);
  json data{{"Form", json::object()},
            {"CodeError", std::string(error)},
            {"ServerClock", clock.text},
            {"Clock", props},
            {"ClockJSON", views::VueProps(props)}};
  c.core.render(w, r, status, "login_2fa", "Verificação em duas etapas", data);
}

void totpLoginPage(const twoStepContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  foundChallenge found = loginChallenge(c, r);
  // A missing cookie, an unknown token and a failing store all end here, and the person starts
  // again with the password.
  if (!found.challenge) return abandonChallenge(c, w, r, "", "2fa-expirada");
  renderTOTPLogin(c, w, r, 200, *found.challenge, "");
}

void totpLogin(const twoStepContext& ctx, httpd::ResponseWriter& w, httpd::Request& r) {
  foundChallenge found = loginChallenge(ctx, r);
  if (!found.challenge) return abandonChallenge(ctx, w, r, "", "2fa-expirada");
  const store::LoginChallenge& c = *found.challenge;
  // The prefix keeps these counts apart from other keys in the same loginIP limiter.
  const std::string addressKey = "2fa:" + ctx.core.clientIP(r);

  store::User user;
  try {
    user = ctx.auth.Users().User(c.EstablishmentID, c.UserID);
  } catch (const std::exception&) {
    // A missing person and a failing store are treated alike: totpLoginRules turns this into a
    // deleted challenge and a redirect.
    throw challengeAbandoned(found.tokenHash, "2fa-expirada");
  }
  // Stops an account deactivated between the password and the code, before any limiter is charged.
  if (!user.Active) return abandonChallenge(ctx, w, r, found.tokenHash, "2fa-expirada");

  // The attempt is charged before the code is checked, so wrong guesses stay counted; only a
  // finished login refunds it.
  if (!ctx.limits.loginIP.allow(addressKey)) {
    ctx.core.audit(loginAuditRequest(r, user), "login_failed", "", "2fa: limite de tentativas por IP");
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(ctx.limits.loginIP.window).count();
    return Limited(ctx, w, r, c, std::to_string(window));
  }

  std::optional<store::TOTP> enrolment = ctx.ops.loadTOTP(user);
  if (!enrolment) return abandonChallenge(ctx, w, r, found.tokenHash, "2fa-expirada");

  // The account limit holds across addresses and challenges. The 900 seconds sent below are the
  // 15-minute window (15 × 60).
  if (!ctx.ops.allowSecondFactor(user.ID)) {
    ctx.core.audit(loginAuditRequest(r, user), "login_failed", "", "2fa: limite de tentativas da conta");
    return Limited(ctx, w, r, c, "900");
  }

  std::string typed = r.PostFormValue("one_time_password");
  // The recovery field is read only when the code field is blank; with both filled in, the
  // recovery code is ignored.
  if (netutil::TrimSpace(typed).empty()) typed = r.PostFormValue("recovery_password");

  bool finished = false;
  secondFactor factor = ctx.ops.checkSecondFactor(r, *enrolment, typed);
  if (factor.ok) {
    // One call takes the challenge and the matched factor together. If it returns false, a code
    // that matched is still handled below as a wrong one.
    finished = ctx.state.store->FinishLoginChallenge(found.tokenHash, user.ID, factor.step, factor.recoveryCodeID,
                                                     ctx.state.now());
  }

  if (finished) {
    ctx.ops.secondFactorPassed(user.ID);
    ctx.limits.loginIP.refund(addressKey);
    setChallengeCookie(ctx.core, w, "", -1);
    const std::string next = auth::SafeNext(c.Next);
    // recoveryCodeID is 0 for an authenticator code, which gives the detail "2fa".
    ctx.login.startSession(w, r, user, next, factor.recoveryCodeID > 0 ? "2fa: código de recuperação" : "2fa");
    return;
  }

  ctx.core.audit(loginAuditRequest(r, user), "login_failed", "", "2fa");
  int left = 0;
  // While attempts remain the same challenge is shown again; at zero the cookie is cleared and the
  // login starts over.
  left = ctx.state.store->FailLoginChallenge(found.tokenHash, kMaxAttempts);
  if (left > 0) return renderTOTPLogin(ctx, w, r, 200, c, kWrongCode);
  abandonChallenge(ctx, w, r, "", "2fa-tentativas");
}

}  // namespace corvanel::web::signin
