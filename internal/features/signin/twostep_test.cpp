// Two-step verification through the whole server: the password step that
// hands an enrolled person to the login challenge, the challenge's codes,
// limits and expiry, the enrolment gate and the account limits.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "auth/totp.h"
#include "testing/web/live_testing.h"
#include "features/signin/login.h"
#include "features/signin/twostep.h"

namespace corvanel::web::signin {
namespace {

using namespace std::chrono_literals;

class TwoStepTest : public testing::liveServerTest {
 protected:
  static constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string secureForm = std::string(kHTTPS) + kForm;

  // The two-step clock, moved by the tests: 2025-03-09 12:00:00 UTC.
  std::atomic<std::int64_t> nowSeconds{1741521600};
  store::Time Now() const { return store::Time{} + std::chrono::seconds(nowSeconds.load()); }

  void StartServer() {
    Start();
    envClock.Set([this] { return Now(); });
  }

  store::User AddUser(const std::string& role, const std::string& email) {
    store::User u{.EstablishmentID = casa.ID, .Name = "Pessoa", .Email = email,
                  .PasswordHash = accounts.Hash("segredo-forte"), .Role = role};
    st.users.CreateUser(u);
    return u;
  }

  struct Enrolment {
    std::string secret;
    std::vector<std::string> codes;  // shown form
  };
  // Enrols `u` as a confirmed enrolment would, with three recovery codes.
  Enrolment Enrol(const store::User& u) {
    Enrolment e{auth::NewTOTPSecret(), auth::NewRecoveryCodes(3)};
    const auth::TOTPCipher cipher = auth::LoadTOTPCipher(dir / "totp.key", true);
    std::vector<std::string> hashes;
    for (const auto& c : e.codes) hashes.push_back(auth::HashRecoveryCode(*auth::NormalizeRecoveryCode(c), 4));
    auto [token, session] = accounts.Create(u);
    st.totp.EnableTOTP(casa.ID, u.ID, cipher.Seal(e.secret, auth::TOTPSecretLabel(u.ID)), 0, hashes, session.TokenHash,
                       Now());
    return e;
  }
  // The app's code `steps` time steps from now.
  std::string Code(const std::string& secret, int steps = 0) const {
    return auth::hotp(secret, static_cast<std::uint64_t>(nowSeconds.load() / 30 + steps), 6);
  }

  static std::string SetCookie(const httpd::testing::Response& res, const std::string& name) {
    for (auto v : res.header.Values("Set-Cookie")) {
      if (v.rfind(name + "=", 0) == 0) return std::string(v);
    }
    return "";
  }
  static std::string CookieValue(const std::string& setCookie) {
    auto eq = setCookie.find('=');
    return setCookie.substr(eq + 1, setCookie.find(';') - eq - 1);
  }

  // The password step; returns the challenge token of its cookie.
  std::string PasswordStep(const std::string& email, const std::string& next = "") {
    auto res = Do("POST", "/login", secureForm, "email=" + email + "&password=segredo-forte&next=" + next);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.header.Get("Location"), "/login/2fa");
    return CookieValue(SetCookie(res, "corvanel_2fa"));
  }
  httpd::testing::Response Submit(const std::string& token, const std::string& body) {
    return Do("POST", "/login/2fa", secureForm + "Cookie: corvanel_2fa=" + token + "\r\n", body);
  }
  std::int64_t Attempts(const std::string& token) {
    return database->Writer().Acquire()->execAndGet(
        "SELECT COALESCE(MAX(attempts), -1) FROM login_challenges WHERE token_hash = '" + auth::TokenHash(token) + "'")
        .getInt64();
  }
  std::vector<std::pair<std::string, std::string>> Trail(std::int64_t userID) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : st.audit.ListAudit(casa.ID, audit::Filter{.UserID = userID}).Entries) {
      out.emplace_back(e.Action, e.Detail);
    }
    return out;
  }

  const std::string kWrong = "Código inválido ou já utilizado. Confira a hora do aparelho e use o código atual.";
};

TEST_F(TwoStepTest, PasswordThenCodeOpensTheSession) {
  store::User ana = AddUser("admin", "ana@casa.br");
  Enrolment e = Enrol(ana);
  StartServer();

  // The password alone opens no session: a challenge cookie for the login pages.
  auto pw = Do("POST", "/login", secureForm, "email=ana%40casa.br&password=segredo-forte&next=/admin/mesas");
  EXPECT_EQ(pw.status, 303);
  EXPECT_EQ(pw.header.Get("Location"), "/login/2fa");
  EXPECT_EQ(SetCookie(pw, "corvanel_session"), "");
  const std::string challenge = SetCookie(pw, "corvanel_2fa");
  const std::string token = CookieValue(challenge);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(challenge, "corvanel_2fa=" + token + "; Path=/login; Max-Age=300; HttpOnly; Secure; SameSite=Strict");
  EXPECT_TRUE(Trail(ana.ID).empty());

  auto page = Do("GET", "/login/2fa", std::string(kHTTPS) + "Cookie: corvanel_2fa=" + token + "\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("<h1>Verificação em duas etapas</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("09/03/2025 09:00:00 (America/Sao_Paulo)"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"one_time_password\""), std::string::npos);
  EXPECT_EQ(page.body.find("csrf_token"), std::string::npos);

  // A wrong code is counted on the challenge; the right one typed with a
  // blank inside opens the session at the page asked for.
  auto wrong = Submit(token, "one_time_password=" + Code(e.secret, 3));
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find(kWrong), std::string::npos);
  EXPECT_EQ(Attempts(token), 1);
  const std::string code = Code(e.secret);
  auto ok = Submit(token, "one_time_password=" + code.substr(0, 3) + "+" + code.substr(3) + "&recovery_password=x");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/admin/mesas");
  auto [session, user] = accounts.Lookup(CookieValue(SetCookie(ok, "corvanel_session")));
  EXPECT_EQ(user.ID, ana.ID);
  EXPECT_EQ(SetCookie(ok, "corvanel_2fa"),
            "corvanel_2fa=; Path=/login; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; Secure; "
            "SameSite=Strict");
  EXPECT_EQ(Trail(ana.ID), (std::vector<std::pair<std::string, std::string>>{{"login", "2fa"},
                                                                             {"login_failed", "2fa"}}));

  // The used challenge is gone; the used code fails on a new challenge.
  auto again = Submit(token, "one_time_password=" + code);
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header.Get("Location"), "/login?ok=2fa-expirada");
  const std::string second = PasswordStep("ana%40casa.br");
  auto reused = Submit(second, "one_time_password=" + code);
  EXPECT_EQ(reused.status, 200);
  EXPECT_NE(reused.body.find(kWrong), std::string::npos);

  // A recovery code works in either field, once.
  auto recovered = Submit(second, "one_time_password=" + e.codes[1]);
  EXPECT_EQ(recovered.status, 303);
  EXPECT_EQ(recovered.header.Get("Location"), "/admin");
  EXPECT_EQ(Trail(ana.ID).front(), (std::pair<std::string, std::string>{"login", "2fa: código de recuperação"}));
  const std::string third = PasswordStep("ana%40casa.br");
  EXPECT_EQ(Submit(third, "one_time_password=&recovery_password=" + e.codes[1]).status, 200);
  auto lower = e.codes[0];
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Submit(third, "one_time_password=+&recovery_password=" + lower).status, 303);
  EXPECT_EQ(st.totp.TOTP(casa.ID, ana.ID).RecoveryLeft, 1);
}

TEST_F(TwoStepTest, WrongCodesEndTheChallengeAndTheAccountLimitAnswers429) {
  store::User ana = AddUser("manager", "ana@casa.br");
  Enrolment e = Enrol(ana);
  StartServer();

  const std::string first = PasswordStep("ana%40casa.br");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Submit(first, "one_time_password=000000").status, 200);
  auto fifth = Submit(first, "one_time_password=000000");
  EXPECT_EQ(fifth.status, 303);
  EXPECT_EQ(fifth.header.Get("Location"), "/login?ok=2fa-tentativas");
  EXPECT_EQ(Attempts(first), -1);  // deleted

  // The sixth attempt within 15 minutes, on a new challenge: refused without
  // counting, and the challenge stays usable.
  const std::string second = PasswordStep("ana%40casa.br");
  auto limited = Submit(second, "one_time_password=" + Code(e.secret));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header.Get("Retry-After"), "900");
  EXPECT_NE(limited.body.find("Muitas tentativas. Tente novamente mais tarde."), std::string::npos);
  EXPECT_EQ(Attempts(second), 0);
  EXPECT_EQ(Do("GET", "/login/2fa", std::string(kHTTPS) + "Cookie: corvanel_2fa=" + second + "\r\n").status, 200);
  EXPECT_EQ(Trail(ana.ID).front(),
            (std::pair<std::string, std::string>{"login_failed", "2fa: limite de tentativas da conta"}));

  // The per-address limit of the login forms answers first, with its window.
  while (signInLimitsOf(*srv).loginIP.allow("2fa:127.0.0.1")) {
  }
  auto byAddress = Submit(second, "one_time_password=" + Code(e.secret));
  EXPECT_EQ(byAddress.status, 429);
  EXPECT_EQ(byAddress.header.Get("Retry-After"), "300");
  EXPECT_EQ(Attempts(second), 0);
  EXPECT_EQ(Trail(ana.ID).front(),
            (std::pair<std::string, std::string>{"login_failed", "2fa: limite de tentativas por IP"}));
}

TEST_F(TwoStepTest, ChallengesThatNoLongerHoldGoBackToTheLogin) {
  store::User ana = AddUser("admin", "ana@casa.br");
  Enrolment e = Enrol(ana);
  StartServer();
  auto back = [&](const httpd::testing::Response& res) {
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.header.Get("Location"), "/login?ok=2fa-expirada");
    EXPECT_EQ(SetCookie(res, "corvanel_2fa").rfind("corvanel_2fa=; Path=/login; Expires=", 0), 0u);
  };
  back(Do("GET", "/login/2fa", kHTTPS));
  for (int n : {42, 44}) {
    back(Do("GET", "/login/2fa", std::string(kHTTPS) + "Cookie: corvanel_2fa=" + std::string(n, 'a') + "\r\n"));
  }

  // Five minutes after the password, the challenge has expired.
  const std::string late = PasswordStep("ana%40casa.br");
  nowSeconds += 300;
  back(Submit(late, "one_time_password=" + Code(e.secret)));

  // A person deactivated, or whose enrolment went, meanwhile.
  const std::string deactivated = PasswordStep("ana%40casa.br");
  database->Writer().Acquire()->exec("UPDATE users SET active = 0 WHERE id = " + std::to_string(ana.ID));
  back(Submit(deactivated, "one_time_password=" + Code(e.secret)));
  database->Writer().Acquire()->exec("UPDATE users SET active = 1 WHERE id = " + std::to_string(ana.ID));
  const std::string disabled = PasswordStep("ana%40casa.br");
  st.totp.DisableTOTP(casa.ID, ana.ID);
  back(Submit(disabled, "one_time_password=" + Code(e.secret)));
  EXPECT_EQ(Attempts(disabled), -1);

  // A stored next that is not a safe local path lands on the role's start page.
  Enrolment again = Enrol(ana);
  const std::string token = auth::RandomToken();
  st.totp.CreateLoginChallenge(auth::TokenHash(token), ana.ID, "//evil.example/", Now(), Now() + 5min);
  auto ok = Submit(token, "one_time_password=" + Code(again.secret));
  EXPECT_EQ(ok.header.Get("Location"), "/admin");

  // The purge of the maintenance loop removes expired challenges.
  const std::string old = PasswordStep("ana%40casa.br");
  for (const auto& [phase, job] : srv->Registered().hourly) job(std::stop_token(), Now() + 301s);
  EXPECT_EQ(Attempts(old), -1);
}

TEST_F(TwoStepTest, WithoutTheKeyFileRecoveryCodesStillWork) {
  store::User ana = AddUser("admin", "ana@casa.br");
  Enrolment e = Enrol(ana);
  std::filesystem::remove(dir / "totp.key");
  StartServer();
  const std::string token = PasswordStep("ana%40casa.br");
  EXPECT_EQ(Submit(token, "one_time_password=" + Code(e.secret)).status, 200);
  EXPECT_EQ(logw.Lines("Verificação em duas etapas: segredo ilegível com a chave local; use um código de recuperação "
                       "ou redefina a verificação (docs/MANUTENCAO.md)")
                .size(),
            1u);
  EXPECT_EQ(Submit(token, "recovery_password=" + e.codes[0]).status, 303);
  EXPECT_FALSE(std::filesystem::exists(dir / "totp.key"));  // readers never make a key
}

TEST_F(TwoStepTest, GateKeepsUnenrolledStaffOnTheirAccountPage) {
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.RequireTOTP = true; });
  StartServer();
  Login admin = SignIn("admin");
  Login waiter = SignIn("waiter");
  const std::string as = std::string(kHTTPS) + admin.Cookie();

  auto page = Do("GET", "/admin", as);
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header.Get("Location"), "/admin/minha-senha");
  auto api = Do("GET", "/api/push/vapid", as);
  EXPECT_EQ(api.status, 403);
  EXPECT_EQ(nlohmann::json::parse(api.body),
            (nlohmann::json{{"code", "totp_required"},
                            {"error", "Ative a verificação em duas etapas em Minha senha para continuar."}}));
  // Public pages, the account page and the manual are not gated.
  for (const char* path : {"/login", "/admin/minha-senha", "/admin/ajuda/inicio", "/healthz"}) {
    EXPECT_NE(Do("GET", path, as).header.Get("Location"), "/admin/minha-senha") << path;
  }
  EXPECT_EQ(Do("GET", "/api/push/vapid", std::string(kHTTPS) + waiter.Cookie()).status, 200);

  // Enrolled, the same administrator passes; so does everybody when the
  // policy is off.
  Login manager = SignIn("manager");
  Enrol(manager.user);
  auto [token, session] = accounts.Create(manager.user);  // enrolment ended the other sessions
  EXPECT_EQ(Do("GET", "/admin", std::string(kHTTPS) + "Cookie: corvanel_session=" + token + "\r\n").status, 200);
  auto logout = Do("POST", "/logout", as + kForm, "csrf_token=" + admin.session.CSRFToken);
  EXPECT_EQ(logout.header.Get("Location"), "/login");

  // The password login of an unenrolled manager lands on the account page,
  // whatever page was asked for.
  AddUser("manager", "gil@casa.br");
  auto login = Do("POST", "/login", secureForm, "email=gil%40casa.br&password=segredo-forte&next=/admin/mesas");
  EXPECT_EQ(login.header.Get("Location"), "/admin/minha-senha");

  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.RequireTOTP = false; });
  Login other = SignIn("admin");
  EXPECT_EQ(Do("GET", "/admin", std::string(kHTTPS) + other.Cookie()).status, 200);
}

TEST_F(TwoStepTest, AccountLimitsTwentyADayWithSuccessesGivenBack) {
  StartServer();
  const twoStep& steps = srv->Service<twoStep>();
  int allowed = 0;
  for (int i = 0; i < 30; ++i) {
    if (steps.allowSecondFactor(7)) ++allowed;
    if ((i + 1) % 5 == 0) signInLimitsOf(*srv).accounts.reset("totp:7");  // as if 15 minutes had passed
  }
  EXPECT_EQ(allowed, 20);
  steps.secondFactorPassed(7);
  EXPECT_TRUE(steps.allowSecondFactor(7));
  EXPECT_FALSE(steps.allowSecondFactor(7));
  EXPECT_TRUE(steps.allowSecondFactor(8));
}

// Signing out ends the streams of that one session, announced once its
// deletion committed: the session is gone by the time the event is read.
TEST_F(TwoStepTest, SigningOutEndsThatSessionsStreams) {
  StartServer();
  Login admin = SignIn("admin");
  auto sub = srv->Hub()->Subscribe(casa.ID);
  auto logout = Do("POST", "/logout", std::string(kHTTPS) + kForm + admin.Cookie(),
                   "csrf_token=" + admin.session.CSRFToken);
  EXPECT_EQ(logout.header.Get("Location"), "/login");

  std::vector<std::pair<std::int64_t, std::string>> revoked;
  std::shared_ptr<const realtime::Event> ev;
  while (sub->TryReceive(ev) == realtime::Subscription::Status::Event) {
    if (ev->Kind == "session_revoked") revoked.emplace_back(ev->UserID, ev->SessionHash);
  }
  const std::vector<std::pair<std::int64_t, std::string>> want{{admin.user.ID, admin.session.TokenHash}};
  EXPECT_EQ(revoked, want);
  EXPECT_EQ(Do("GET", "/admin", std::string(kHTTPS) + admin.Cookie()).header.Get("Location").rfind("/login", 0), 0u);
}

}  // namespace
}  // namespace corvanel::web::signin
