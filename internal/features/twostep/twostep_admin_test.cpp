// Two-step administration through the whole server: an administrator's reset
// of another person's verification from the staff list, and the access
// policy with the retention periods.

#include <gtest/gtest.h>

#include <set>

#include "auth/totp.h"
#include "realtime/hub.h"
#include "testing/web/live_testing.h"
#include "features/signin/login.h"
#include "features/signin/twostep.h"
#include "env/system.h"

namespace corvanel::web::twostep {
namespace {

// Ends in CRLF because Post appends the Cookie header straight after it.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
const std::string kRetention = "Informe a retenção em meses, de 0 a 120. Zero guarda para sempre.\n";

class TwoStepAdminTest : public testing::liveServerTest {
 protected:
  Login Person(const std::string& role) {
    static int n = 0;
    store::User u{.EstablishmentID = casa.ID, .Name = "Pessoa " + std::to_string(++n),
                  .Email = role + std::to_string(n) + "@casa.br", .PasswordHash = "x", .Role = role};
    // The helper relies on CreateUser to fill in u.ID, which the session made next and the later
    // assertions use.
    st.users.CreateUser(u);
    auto [token, session] = accounts.Create(u);
    return {u, token, session};
  }
  // Enrols the person with one recovery code; keeps only the given session.
  void Enrol(const Login& l) {
    // Writes the enrolment straight to the store instead of going through the pages. The secret is
    // sealed under a label made from the user's ID, so it belongs to this person alone.
    const auth::TOTPCipher cipher = auth::LoadTOTPCipher(dir / "totp.key", true);
    st.totp.EnableTOTP(casa.ID, l.user.ID, cipher.Seal(auth::NewTOTPSecret(), auth::TOTPSecretLabel(l.user.ID)), 0,
                       {auth::HashRecoveryCode("ABCDEFGHJK", 4)}, l.session.TokenHash, env::SystemNow());
  }
  bool Live(const std::string& token) {
    try {
      // Lookup reports an ended session by throwing store::NotFound; any other exception is not
      // caught and fails the test instead of passing for a dead session.
      accounts.Lookup(token);
      return true;
    } catch (const store::NotFound&) {
      return false;
    }
  }
  httpd::testing::Response Post(const Login& l, const std::string& path, const std::string& body = "") {
    // The session's CSRF token goes first and further fields are joined with "&", so body must
    // already be form-encoded; left empty, only the token is sent.
    return Do("POST", path, std::string(kHTTPS) + kForm + l.Cookie(),
              "csrf_token=" + l.session.CSRFToken + (body.empty() ? "" : "&" + body));
  }
  std::vector<std::string> Trail(const store::User& u, const std::string& action) {
    std::vector<std::string> out;
    // Filters by the person who acted, not by the target. A reset of user 7 reads "7|por
    // administrador", while a policy change, which has no target, reads "|opcional".
    for (const auto& e : st.audit.ListAudit(casa.ID, audit::Filter{.UserID = u.ID, .Action = action}).Entries) {
      out.push_back(e.Target + "|" + e.Detail);
    }
    return out;
  }
  // The users of the session_revoked events the subscription holds (none
  // spares a session here).
  static std::set<std::int64_t> Revoked(realtime::Subscription& sub) {
    std::set<std::int64_t> out;
    std::shared_ptr<const realtime::Event> ev;
    // Takes events until none is waiting, so each call sees only what arrived since the one
    // before. That is what lets a later empty set show that the latest request published nothing.
    while (sub.TryReceive(ev) == realtime::Subscription::Status::Event) {
      if (ev->Kind == "session_revoked") {
        EXPECT_EQ(ev->ExceptSessionHash, "");
        out.insert(ev->UserID);
      }
    }
    return out;
  }
};

TEST_F(TwoStepAdminTest, ResetEndsTheEnrolmentAndEverySessionOfThePerson) {
  Start();
  auto admin = Person("admin");
  auto bia = Person("manager");
  Enrol(admin);
  Enrol(bia);
  // Opened after Enrol, which keeps only the session it is given. Made earlier, this second
  // sign-in would already be gone, and finding it dead after the reset would prove nothing.
  auto biaPhone = accounts.Create(bia.user).first;
  auto sub = srv->Hub()->Subscribe(casa.ID);
  const std::string bid = std::to_string(bia.user.ID);
  const std::string limitKey = "totp:" + bid;
  // Uses up the limiter until it refuses, so that a successful allow on the same key after the
  // reset shows that the reset cleared it.
  while (signin::signInLimitsOf(*srv).accounts.allow(limitKey)) {
  }
  for (int i = 0; i < 3; ++i) srv->Service<signin::twoStep>().state().daily->allow(limitKey);

  // The staff list offers the reset for Bia, not on the administrator's own row.
  auto list = Do("GET", "/admin/equipe", std::string(kHTTPS) + admin.Cookie());
  EXPECT_NE(list.body.find("action=\"/admin/equipe/" + bid + "/2fa\""), std::string::npos);
  EXPECT_EQ(list.body.find("action=\"/admin/equipe/" + std::to_string(admin.user.ID) + "/2fa\""), std::string::npos);

  auto reset = Post(admin, "/admin/equipe/" + bid + "/2fa");
  EXPECT_EQ(reset.status, 303);
  EXPECT_EQ(reset.header.Get("Location"), "/admin/equipe?ok=2fa-redefinida");
  EXPECT_FALSE(st.totp.TOTPUsers(casa.ID).contains(bia.user.ID));
  EXPECT_FALSE(Live(bia.token));
  EXPECT_FALSE(Live(biaPhone));
  EXPECT_TRUE(Live(admin.token));
  // Exactly one person: the administrator who acted is not in the set. The call also empties the
  // subscription for the check after the second reset.
  EXPECT_EQ(Revoked(*sub), std::set<std::int64_t>{bia.user.ID});
  EXPECT_EQ(Trail(admin.user, "totp.reset"), std::vector<std::string>{bid + "|por administrador"});
  EXPECT_TRUE(signin::signInLimitsOf(*srv).accounts.allow(limitKey));  // fresh second-factor limits

  auto page = Do("GET", "/admin/equipe?ok=2fa-redefinida", std::string(kHTTPS) + admin.Cookie());
  EXPECT_NE(page.body.find("Verificação em duas etapas redefinida."), std::string::npos);
  // The list offers the form only for people with an enrolment, so Bia's row has lost it.
  EXPECT_EQ(page.body.find("action=\"/admin/equipe/" + bid + "/2fa\""), std::string::npos);

  // Nothing left to reset: nothing changes.
  auto second = Post(admin, "/admin/equipe/" + bid + "/2fa");
  EXPECT_EQ(second.status, 303);
  EXPECT_EQ(second.header.Get("Location"), "/admin/equipe?ok=2fa-inativa");
  EXPECT_TRUE(Revoked(*sub).empty());
  EXPECT_EQ(Trail(admin.user, "totp.reset").size(), 1u);
}

TEST_F(TwoStepAdminTest, ResetRefusals) {
  Start();
  auto admin = Person("admin");
  auto manager = Person("manager");
  Enrol(admin);
  Enrol(manager);
  // A second establishment is needed to show that an administrator's reach ends at their own, even
  // for an ID that does exist.
  store::Establishment other = st.establishments.CreateEstablishment("Outra", "outra");
  store::User stranger{.EstablishmentID = other.ID, .Name = "Fora", .Email = "fora@outra.br", .PasswordHash = "x",
                       .Role = "admin"};
  st.users.CreateUser(stranger);

  struct Case {
    const Login* who;
    std::string id;
    int status;
    std::string body;
  };
  // The stranger, the malformed "abc" and the unused 999999 get the same 404, so the answer does
  // not tell whether an ID exists elsewhere. An empty body in a row means that the text is not
  // compared.
  const std::vector<Case> cases = {
      {&admin, std::to_string(admin.user.ID), 400, "Para a sua própria conta, use Minha senha.\n"},
      {&admin, std::to_string(stranger.ID), 404, "404 page not found\n"},
      {&admin, "abc", 404, "404 page not found\n"},
      {&admin, "999999", 404, "404 page not found\n"},
      {&manager, std::to_string(admin.user.ID), 403, ""},
  };
  for (const auto& c : cases) {
    auto res = Post(*c.who, "/admin/equipe/" + c.id + "/2fa");
    EXPECT_EQ(res.status, c.status) << c.id;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.id;
    }
  }
  // Checked once after all the rows: no refused request may have removed an enrolment.
  EXPECT_EQ(st.totp.TOTPUsers(casa.ID), (std::set<std::int64_t>{admin.user.ID, manager.user.ID}));
  // No CSRF token: refused before anything happens.
  EXPECT_EQ(Do("POST", "/admin/equipe/" + std::to_string(manager.user.ID) + "/2fa",
               std::string(kHTTPS) + kForm + admin.Cookie(), "")
                .status,
            403);
  EXPECT_TRUE(st.totp.TOTPUsers(casa.ID).contains(manager.user.ID));
}

TEST_F(TwoStepAdminTest, RetentionMustBeWholeMonthsUpTo120) {
  Start();
  auto admin = Person("admin");
  struct Case {
    std::string audit, orders;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"121", "0", false}, {"-1", "0", false}, {"", "0", false},    {"abc", "0", false},
      {" 5", "0", false},  {"5", "121", false}, {"0", "120", true}, {"120", "7", true},
  };
  for (const auto& c : cases) {
    // Read again for each row, because an accepted row changes the values that a refused one must
    // leave alone.
    auto before = st.establishments.Settings(casa.ID);
    // The form leaves out require_totp, so the policy stays off. An administrator without
    // enrolment may therefore save, and the policy trail checked at the end stays empty.
    auto res = Post(admin, "/admin/configuracoes/acesso",
                    "audit_retention_months=" + c.audit + "&orders_retention_months=" + c.orders);
    auto after = st.establishments.Settings(casa.ID);
    if (c.ok) {
      EXPECT_EQ(res.status, 303) << c.audit << "/" << c.orders;
      EXPECT_EQ(res.header.Get("Location"), "/admin/configuracoes?aba=seguranca&ok=salvo");
      EXPECT_EQ(after.AuditRetentionMonths, std::stoll(c.audit));
      EXPECT_EQ(after.OrdersRetentionMonths, std::stoll(c.orders));
    } else {
      EXPECT_EQ(res.status, 400) << c.audit << "/" << c.orders;
      // Shown on the settings page's security tab.
      EXPECT_NE(res.body.find(kRetention.substr(0, kRetention.size() - 1)), std::string::npos);
      EXPECT_EQ(after.AuditRetentionMonths, before.AuditRetentionMonths);
      EXPECT_EQ(after.OrdersRetentionMonths, before.OrdersRetentionMonths);
    }
  }
  EXPECT_TRUE(Trail(admin.user, "totp.policy").empty());
}

TEST_F(TwoStepAdminTest, PolicyOnEndsTheStreamsOfUnenrolledAdministratorsAndManagers) {
  Start();
  auto admin = Person("admin");
  auto manager = Person("manager");
  auto admin2 = Person("admin");
  auto enrolledManager = Person("manager");
  auto waiter = Person("waiter");
  auto courier = Person("courier");
  // The manager and admin2 stay eligible but unenrolled, and they alone should lose their streams.
  // The waiter and the courier stand for roles that the policy leaves alone.
  Enrol(enrolledManager);
  // A setting that the form does not carry. Were the handler to store a fresh record instead of
  // changing the existing one, this flag would be lost and the check after the save would fail.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.ShareWifiPassword = true; });
  auto sub = srv->Hub()->Subscribe(casa.ID);
  const std::string on = "require_totp=on&audit_retention_months=6&orders_retention_months=12";

  // The administrator must enrol before demanding it of the team.
  auto refused = Post(admin, "/admin/configuracoes/acesso", on);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find(
                "Ative primeiro a sua verificação em duas etapas, em Minha senha. Depois volte para exigir da equipe."),
            std::string::npos);
  EXPECT_FALSE(st.establishments.Settings(casa.ID).RequireTOTP);
  // The refused form asked for 6 months, so the 0 shows that nothing was saved, not even its valid
  // fields.
  EXPECT_EQ(st.establishments.Settings(casa.ID).AuditRetentionMonths, 0);

  Enrol(admin);
  auto saved = Post(admin, "/admin/configuracoes/acesso", on);
  EXPECT_EQ(saved.status, 303);
  const store::Settings settings = st.establishments.Settings(casa.ID);
  EXPECT_TRUE(settings.RequireTOTP);
  EXPECT_EQ(settings.AuditRetentionMonths, 6);
  EXPECT_EQ(settings.OrdersRetentionMonths, 12);
  EXPECT_TRUE(settings.ShareWifiPassword);  // the rest of the record is kept
  EXPECT_EQ(Revoked(*sub), (std::set<std::int64_t>{manager.user.ID, admin2.user.ID}));
  // One entry only, so the refused attempt left none.
  EXPECT_EQ(Trail(admin.user, "totp.policy"), std::vector<std::string>{"|exigida de administradores e gerentes"});
  // The gate now sends the unenrolled manager to enrol; the waiter goes on.
  auto gated = Do("GET", "/admin/equipe", std::string(kHTTPS) + admin2.Cookie());
  EXPECT_EQ(gated.status, 303);
  EXPECT_EQ(gated.header.Get("Location"), "/admin/minha-senha");
  EXPECT_EQ(Do("GET", "/painel/minha-senha", std::string(kHTTPS) + waiter.Cookie()).status, 200);

  // Under the policy an administrator who lost their own enrolment is kept on
  // the account page by the gate; enrolled again, saving with the policy
  // already on records no policy change and ends no stream.
  st.totp.DisableTOTP(casa.ID, admin.user.ID);
  auto blocked = Post(admin, "/admin/configuracoes/acesso", on);
  // A successful save also answers 303, so it is the Location that tells the gate's redirect from
  // it.
  EXPECT_EQ(blocked.status, 303);
  EXPECT_EQ(blocked.header.Get("Location"), "/admin/minha-senha");
  Enrol(admin);
  // The retention goes from 6 and 12 back to 0 while the policy stays on, so the save does change
  // the record; the missing event and audit entry show that they depend on the policy alone.
  auto again = Post(admin, "/admin/configuracoes/acesso",
                    "require_totp=on&audit_retention_months=0&orders_retention_months=0");
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(st.establishments.Settings(casa.ID).AuditRetentionMonths, 0);
  EXPECT_TRUE(Revoked(*sub).empty());
  EXPECT_EQ(Trail(admin.user, "totp.policy").size(), 1u);

  // Turning it off ends no stream.
  auto off = Post(admin, "/admin/configuracoes/acesso", "audit_retention_months=0&orders_retention_months=0");
  EXPECT_EQ(off.status, 303);
  EXPECT_FALSE(st.establishments.Settings(casa.ID).RequireTOTP);
  EXPECT_TRUE(Revoked(*sub).empty());
  // The trail lists the newest entry first.
  EXPECT_EQ(Trail(admin.user, "totp.policy"),
            (std::vector<std::string>{"|opcional", "|exigida de administradores e gerentes"}));
  // A manager may not post the form.
  EXPECT_EQ(Post(enrolledManager, "/admin/configuracoes/acesso", on).status, 403);
}

}  // namespace
}  // namespace corvanel::web::twostep
