// The login challenge page: the second step of a password login.

#include "features/signin/totp_login.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/middleware.h"
#include "netutil/text.h"
#include "features/signin/login.h"
#include "web/server.h"
#include "features/signin/twostep.h"
#include "web/views/format.h"

namespace corvanel::web {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kMaxAttempts = 5;
constexpr std::size_t kTokenLength = 43;
constexpr const char* kTooMany = "Muitas tentativas. Tente novamente mais tarde.";
constexpr const char* kWrongCode =
    "Código inválido ou já utilizado. Confira a hora do aparelho e use o código atual.";

// A rate-limited answer: the page again with the challenge still valid.
void Limited(Server& s, httpd::ResponseWriter& w, httpd::Request& r, const store::LoginChallenge& c,
             std::string_view retryAfter) {
  w.Headers().Set("Retry-After", std::string(retryAfter));
  renderTOTPLogin(s, w, r, 429, c, kTooMany);
}

}  // namespace

void setChallengeCookie(Server& s, httpd::ResponseWriter& w, std::string_view token, int maxAge) {
  auth::Cookie c;
  c.Name = "corvanel_2fa" + s.cookieSuffix();
  c.Path = "/login";
  c.HttpOnly = true;
  c.SameSite = auth::SameSite::Strict;
  c.Secure = sessionCookieSecure(s);
  if (maxAge < 0) {
    c.MaxAge = -1;  // "Max-Age=0"
    c.Expires = std::chrono::system_clock::time_point(1s);
  } else {
    c.Value = std::string(token);
    c.MaxAge = maxAge;
  }
  auth::SetCookie(w, c);
}

foundChallenge loginChallenge(Server& s, const httpd::Request& r) {
  if (!totpOf(s).store) return {};
  auto cookie = auth::ReadCookie(r, "corvanel_2fa" + s.cookieSuffix());
  if (!cookie || cookie->Value.size() != kTokenLength) return {};
  const std::string hash = auth::TokenHash(cookie->Value);
  try {
    return {totpOf(s).store->LoginChallenge(hash, totpOf(s).now()), hash};
  } catch (const store::NotFound&) {
    return {};
  } catch (const std::exception& e) {
    s.logAt(logging::Level::Error, "Falha ao consultar o desafio de login", {{"error", e.what()}, {"ip", s.clientIP(r)}});
    return {};
  }
}

void abandonChallenge(Server& s, httpd::ResponseWriter& w, httpd::Request& r, std::string_view tokenHash,
                      std::string_view flashCode) {
  if (!tokenHash.empty() && totpOf(s).store) {
    try {
      totpOf(s).store->DeleteLoginChallenge(tokenHash);
    } catch (const std::exception& e) {
      s.logAt(logging::Level::Error, "Falha ao remover o desafio de login",
              {{"error", e.what()}, {"ip", s.clientIP(r)}});
    }
  }
  setChallengeCookie(s, w, "", -1);
  httpd::Redirect(w, r, "/login?ok=" + std::string(flashCode), 303);
}

void renderTOTPLogin(Server& s, httpd::ResponseWriter& w, httpd::Request& r, int status,
                     const store::LoginChallenge& challenge, std::string_view error) {
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("X-Robots-Tag", "noindex");
  const serverClockView clock = serverClock(s, challenge.EstablishmentID, totpOf(s).now());
  const json props = clockProps(clock);
  json data{{"Form", json::object()},
            {"CodeError", std::string(error)},
            {"ServerClock", clock.text},
            {"Clock", props},
            {"ClockJSON", views::VueProps(props)}};
  s.render(w, r, status, "login_2fa", "Verificação em duas etapas", data);
}

void totpLoginPage(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  foundChallenge found = loginChallenge(s, r);
  if (!found.challenge) return abandonChallenge(s, w, r, "", "2fa-expirada");
  renderTOTPLogin(s, w, r, 200, *found.challenge, "");
}

void totpLogin(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  foundChallenge found = loginChallenge(s, r);
  if (!found.challenge) return abandonChallenge(s, w, r, "", "2fa-expirada");
  const store::LoginChallenge& c = *found.challenge;
  const std::string addressKey = "2fa:" + s.clientIP(r);

  store::User user;
  try {
    user = s.auth->Users().User(c.EstablishmentID, c.UserID);
  } catch (const std::exception&) {
    return abandonChallenge(s, w, r, found.tokenHash, "2fa-expirada");
  }
  if (!user.Active) return abandonChallenge(s, w, r, found.tokenHash, "2fa-expirada");

  if (!signInLimitsOf(s).loginIP.allow(addressKey)) {
    s.audit(loginAuditRequest(r, user), "login_failed", "", "2fa: limite de tentativas por IP");
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(signInLimitsOf(s).loginIP.window).count();
    return Limited(s, w, r, c, std::to_string(window));
  }

  std::optional<store::TOTP> enrolment;
  try {
    enrolment = loadTOTP(s, user);
  } catch (const std::exception& e) {
    return s.storeError(w, r, e);
  }
  if (!enrolment) return abandonChallenge(s, w, r, found.tokenHash, "2fa-expirada");

  if (!allowSecondFactor(s, user.ID)) {
    s.audit(loginAuditRequest(r, user), "login_failed", "", "2fa: limite de tentativas da conta");
    return Limited(s, w, r, c, "900");
  }

  std::string typed = r.PostFormValue("one_time_password");
  if (netutil::TrimSpace(typed).empty()) typed = r.PostFormValue("recovery_password");

  bool finished = false;
  secondFactor factor;
  try {
    factor = checkSecondFactor(s, r, *enrolment, typed);
    if (factor.ok) {
      finished = totpOf(s).store->FinishLoginChallenge(found.tokenHash, user.ID, factor.step, factor.recoveryCodeID,
                                                     totpOf(s).now());
    }
  } catch (const std::exception& e) {
    return s.storeError(w, r, e);
  }

  if (finished) {
    secondFactorPassed(s, user.ID);
    signInLimitsOf(s).loginIP.refund(addressKey);
    setChallengeCookie(s, w, "", -1);
    const std::string next = auth::SafeNext(c.Next);
    startSession(s, w, r, user, next, factor.recoveryCodeID > 0 ? "2fa: código de recuperação" : "2fa");
    return;
  }

  s.audit(loginAuditRequest(r, user), "login_failed", "", "2fa");
  int left = 0;
  try {
    left = totpOf(s).store->FailLoginChallenge(found.tokenHash, kMaxAttempts);
  } catch (const std::exception& e) {
    return s.storeError(w, r, e);
  }
  if (left > 0) return renderTOTPLogin(s, w, r, 200, c, kWrongCode);
  abandonChallenge(s, w, r, "", "2fa-tentativas");
}

}  // namespace corvanel::web
