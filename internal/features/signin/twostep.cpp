// Two-step verification's shared state and operations, the enrolment gate,
// and the registration of the two-step routes, page, flash texts and the
// hourly purge of expired login challenges.

#include "features/signin/twostep.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "auth/auth.h"
#include "auth/middleware.h"
#include "auth/totp.h"
#include "config/config.h"
#include "config/paths.h"
#include "env/env.h"
#include "httpd/mux.h"
#include "store/areas.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/module.h"
#include "web/responses.h"
#include "features/signin/login.h"
#include "features/signin/signin_internal.h"
#include "features/signin/totp_login.h"
#include "web/views/renderer.h"

namespace corvanel::web::signin {
namespace {

using namespace std::chrono_literals;

// Routes the gate never blocks: where enrolment happens, ending one's other
// sessions, logging out and the operator manual.
const std::set<std::string, std::less<>>& ExemptRoutes() {
  // Entries are compared with the matched route's key, so they hold the pattern ("{doc}"), not a
  // real path. "GET /admin/minha-senha" must stay here: the gate redirects to it, and blocking it
  // would make the redirect loop.
  static const std::set<std::string, std::less<>> routes = {
      "GET /admin/minha-senha",        "POST /admin/minha-senha",   "GET /painel/minha-senha",
      "POST /painel/minha-senha",      "POST /admin/sessoes/encerrar", "POST /painel/sessoes/encerrar",
      "POST /logout",                  "GET /admin/ajuda",          "GET /admin/ajuda/{doc}",
  };
  return routes;
}

// Both the 15-minute and the daily limiter use this key, so allow, reset and refund have to build
// it the same way.
std::string AccountKey(std::int64_t userID) { return "totp:" + std::to_string(userID); }

// Plain comparisons avoid std::isspace, which is undefined for the negative char values that UTF-8
// bytes can have.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The hourly purge of expired login challenges.
void PurgeChallenges(const twoStepContext& c, std::stop_token stop, std::chrono::system_clock::time_point now) {
  if (!c.state.store) return;
  try {
    c.state.store->PurgeLoginChallenges(now);
  } catch (const std::exception& e) {
    // An error during shutdown is expected and is not logged.
    if (stop.stop_requested()) return;  // shutting down
    c.core.logAt(logging::Level::Error, "Falha ao remover desafios de login expirados", {{"error", e.what()}});
  }
}

}  // namespace

// ---- State ----

totpState::totpState() = default;
totpState::~totpState() = default;

const auth::TOTPCipher& totpState::open(bool create) {
  // The lock covers both the check and the load, so simultaneous first callers load the key once.
  // If loading throws, cipher_ stays empty. Once it is set, `create` has no effect, and the
  // returned reference stays valid after the lock is released.
  std::lock_guard lock(mu_);
  if (!cipher_) cipher_ = auth::LoadTOTPCipher(keyPath, create);
  return *cipher_;
}

std::unique_ptr<totpState> newTOTPState(store::TOTPStore& st, const config::Config& cfg, store::Clock now) {
  auto t = std::make_unique<totpState>();
  t->store = &st;
  // A database at /dados/app.db puts the key at /dados/totp.key, so moving the database to another
  // folder means moving the key too.
  t->keyPath = config::JoinPath({config::DirPath(cfg.DB), "totp.key"});
  t->now = std::move(now);
  t->daily = std::make_unique<limiter>(20, 24h);
  t->daily->maxKeys = 10000;
  return t;
}

// ---- Shared operations ----

bool totpEligible(const store::User* user) {
  // A null user is not eligible, so the gate may dereference the user after this check.
  return user && (user->Role == store::RoleAdmin || user->Role == store::RoleManager);
}

store::TOTPStatus twoStep::totpStatus(const store::User& user) const {
  if (!state_.store) return {};
  return state_.store->TOTPPolicy(user.EstablishmentID, user.ID);
}

std::set<std::int64_t> twoStep::totpUsers(const httpd::Request& r) const {
  const store::User* user = auth::User(r);
  if (!state_.store || !user) return {};
  try {
    return state_.store->TOTPUsers(user->EstablishmentID);
  } catch (const std::exception& e) {
    core_.logAt(logging::Level::Error, "Falha ao consultar a verificação em duas etapas da equipe",
                {{"error", e.what()}, {"ip", core_.clientIP(r)}, {"user_id", user->ID}});
    // Callers cannot tell this from a team where nobody is enrolled; only the log shows the
    // difference.
    return {};
  }
}

std::optional<store::TOTP> twoStep::loadTOTP(const store::User& user) const {
  if (!state_.store) return std::nullopt;
  try {
    return state_.store->TOTP(user.EstablishmentID, user.ID);
  } catch (const store::NotFound&) {
    // Only NotFound means "not enrolled". Other errors go on to the caller, so a failing store is
    // not mistaken for a person without a second factor.
    return std::nullopt;
  }
}

std::string twoStep::totpSecret(const store::TOTP& enrolment) const {
  // A missing key file has to fail here: a newly made key could not open secrets sealed with the
  // old one.
  return state_.open(false).Open(enrolment.SecretEnc, auth::TOTPSecretLabel(enrolment.UserID));
}

secondFactor twoStep::checkSecondFactor(const httpd::Request& r, const store::TOTP& enrolment,
                                        std::string_view typed) const {
  std::string compact;
  for (char c : typed) {
    if (!Space(c)) compact.push_back(c);
  }
  // "123 456" becomes "123456" and takes the TOTP branch; "12345" has five digits and is tried as
  // a recovery code.
  const bool digits = compact.size() == 6 && compact.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    std::string secret;
    try {
      secret = totpSecret(enrolment);
    } catch (const std::exception& e) {
      core_.logAt(logging::Level::Error,
                  "Verificação em duas etapas: segredo ilegível com a chave local; use um código de recuperação ou "
                  "redefina a verificação (docs/MANUTENCAO.md)",
                  {{"error", e.what()}, {"ip", core_.clientIP(r)}, {"user_id", enrolment.UserID}});
      // The login page counts this as a wrong code. Recovery codes still work, because their
      // branch does not need the cipher.
      return {};
    }
    auto step = auth::VerifyTOTP(secret, compact, state_.now(), enrolment.LastStep);
    if (!step) return {};
    // Nothing is stored yet. The caller must still record the step, through consumeSecondFactor or
    // FinishLoginChallenge, before accepting the person.
    return {*step, 0, true};
  }

  auto code = auth::NormalizeRecoveryCode(typed);
  // Input that cannot be a recovery code is refused before the store is read and any bcrypt work
  // is done.
  if (!code) return {};
  // The store is not checked for null: an enrolment comes from loadTOTP, which returns none
  // without a store.
  const auto stored = state_.store->RecoveryCodes(enrolment.EstablishmentID, enrolment.UserID);
  // Zero stands for "no match yet". In the loop CheckPassword must stay on the left of &&; the
  // other way round, comparisons would stop after the first hit.
  std::int64_t match = 0;
  for (const auto& c : stored) {
    // Every code is compared, so the time taken does not tell which matched.
    if (auth::CheckPassword(c.Hash, *code) && match == 0) match = c.ID;
  }
  if (match == 0) return {};
  return {0, match, true};
}

bool twoStep::consumeSecondFactor(const store::TOTP& enrolment, std::int64_t step, std::int64_t recoveryCodeID) const {
  // The id alone decides which kind is consumed, so pass 0 for an authenticator code, as
  // checkSecondFactor returns it.
  if (recoveryCodeID <= 0) return state_.store->AcceptTOTPStep(enrolment.EstablishmentID, enrolment.UserID, step);
  return state_.store->UseRecoveryCode(enrolment.EstablishmentID, enrolment.UserID, recoveryCodeID, state_.now());
}

bool twoStep::allowSecondFactor(std::int64_t userID) const {
  const std::string key = AccountKey(userID);
  // The 15-minute limit is asked first, and its refusal leaves the daily count untouched: a sixth
  // try within 15 minutes costs nothing from the day's 20.
  if (!limits_.accounts.allow(key)) return false;
  return state_.daily->allow(key);
}

void twoStep::secondFactorPassed(std::int64_t userID) const {
  const std::string key = AccountKey(userID);
  // Reset clears the whole count, while refund returns one attempt. After three wrong codes and a
  // right one, the 15-minute count is empty but the day still holds the three failures.
  limits_.accounts.reset(key);
  state_.daily->refund(key);
}

serverClockView twoStep::serverClock(std::int64_t establishmentID, store::Time now) const {
  timezone::Zone zone = timezone::Zone::UTC();
  std::string name = "UTC";
  try {
    const store::Settings settings = est_.Settings(establishmentID);
    if (auto z = timezone::Zone::Load(settings.Timezone)) {
      // Zone and name change together and only after a successful load, so the text never labels a
      // UTC time with another zone's name.
      zone = *z;
      name = settings.Timezone;
    }
  } catch (const std::exception&) {
    // An unreadable establishment shows the clock in UTC.
  }
  const timezone::LocalTime t = zone.ToLocal(now);
  serverClockView v;
  // Gives, for example, "05/03/2031 14:07:09 (America/Sao_Paulo)".
  v.text = fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02} ({})", t.Day, t.Month, t.Year, t.Hour, t.Minute,
                       t.Second, name);
  // Taken from `now` rather than the local time, so the value does not depend on the zone.
  v.serverTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  v.timeZone = name;
  return v;
}

nlohmann::json clockProps(const serverClockView& clock) {
  return nlohmann::json{
      {"serverTimeMs", clock.serverTimeMs}, {"limitSeconds", clock.limitSeconds}, {"timeZone", clock.timeZone}};
}

// ---- The gate ----

httpd::Handler totpGate(Core& core, const twoStep& ops, httpd::Handler next) {
  // core, ops and the state are held by reference and must outlive the handler; `next` is owned by
  // it.
  return [&core, &ops, &state = ops.state(), next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    const store::User* user = auth::User(r);
    // Most of the gate's work is skipped for signed-out visitors, other roles and servers without
    // the store.
    if (!totpEligible(user) || !state.store) return next(w, r);
    const Core::matchedRoute route = core.routeOf(r);
    // An empty access level means the request matched nothing in the route table.
    if (route.access.empty() || route.access == AccessPublic || ExemptRoutes().count(route.key)) return next(w, r);

    // The gate's own answer, or `pass`; a status that cannot be read is
    // answered as the store's failures are, by the core's table.
    bool pass = false;
    // `next` runs after the guard, not inside it, so this table does not catch errors thrown by
    // later handlers. If the status cannot be read, `pass` stays false and the request goes no
    // further.
    core.StoreErrors().Guard([&ops, user, &pass](httpd::ResponseWriter& w, httpd::Request& r) {
      const store::TOTPStatus status = ops.totpStatus(*user);
      if (!status.Required || status.Enrolled) {
        pass = true;
        return;
      }
      // A prefix test: "/api/pedidos" gets JSON, which a script can read, while "/api" alone gets
      // the redirect.
      if (r.path.rfind("/api/", 0) == 0) {
        jsonResponse(w, 403,
                     nlohmann::json{{"code", "totp_required"},
                                    {"error", "Ative a verificação em duas etapas em Minha senha para continuar."}});
        return;
      }
      // 303 makes the browser fetch the page with GET, even when the blocked request was a POST.
      httpd::Redirect(w, r, "/admin/minha-senha", 303);
    })(w, r);
    if (pass) next(w, r);
  };
}

// ---- Registration ----

void registerTwoStep(Registrar& r) {
  Core& s = r.Core();
  // The registrar owns the state, the operations and the context, because the routes, the hourly
  // job and the gate keep references to them. Each is built from the ones before it, so the order
  // matters.
  totpState& state = r.Own(newTOTPState(r.Stores().totp, r.Config(), r.Env().now));
  // signInLimits, like passwordSignIn below, is looked up during registration, so it has to be
  // provided before this function runs.
  signInLimits& limits = s.Service<signInLimits>();
  twoStep& ops = r.Own(std::make_unique<twoStep>(state, limits, r.Stores().establishments, s));
  r.Provide(ops);
  const twoStepContext& c = r.Own(std::make_unique<twoStepContext>(twoStepContext{
      .core = s,
      .state = state,
      .ops = ops,
      .auth = r.Accounts(),
      .limits = limits,
      .login = s.Service<passwordSignIn>(),
  }));
  r.Limiter(*state.daily);
  r.Route("GET", "/login/2fa", AccessPublic, handlerOf(c, totpLoginPage, r.Core().StoreErrors()));
  // Only the POST handler throws challengeAbandoned, so only its route adds totpLoginRules; the
  // GET route uses the core's store errors alone.
  r.Route("POST", "/login/2fa", AccessPublic, handlerOf(c, totpLogin, r.Errors(totpLoginRules(c))));
  r.Page("login_2fa");
  r.Flash("2fa-desativada", "Verificação em duas etapas desativada.");
  r.Flash("2fa-redefinida",
          "Verificação em duas etapas redefinida. A pessoa volta a entrar só com a senha, e os acessos "
          "dela foram encerrados.");
  r.Flash("2fa-inativa", "Essa pessoa não tem a verificação em duas etapas ativa. Nada foi alterado.");
  r.HourlyJob(70, [&c](std::stop_token stop, std::chrono::system_clock::time_point now) {
    PurgeChallenges(c, std::move(stop), now);
  });
  // The gate that sends a person who must enrol to the enrolment page.
  r.Chain([&c](httpd::Handler next) { return totpGate(c.core, c.ops, std::move(next)); });
}

}  // namespace corvanel::web::signin
