// The account page through the whole server: access by role, the own
// credential change with its limit, the ending of the other sessions and
// the session_revoked events they publish.

#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "realtime/hub.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::account {
namespace {

using testing::liveServerTest;

// Header lines are joined as raw text, so each must end in CRLF before the next one is appended.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

// Sessions are made directly through the account service rather than the sign-in form, so a test
// can give one person several devices and then drive the real routes with each device's cookie.
class AccountTest : public liveServerTest {
 protected:
  // A person whose password is "senha-atual", signed in once.
  Login Person(const std::string& role) {
    static int n = 0;
    store::User u{.EstablishmentID = casa.ID, .Name = "Pessoa", .Email = role + std::to_string(++n) + "@casa.br",
                  .PasswordHash = accounts.Hash("senha-atual"), .Role = role};
    st.users.CreateUser(u);
    return Again(u);
  }
  // Another session of the same person.
  Login Again(const store::User& u) {
    auto [token, session] = accounts.Create(u);
    return {u, token, session};
  }
  // Only NotFound means that the session has ended. Any other failure of the lookup passes through
  // and fails the test instead of being taken for a revocation.
  bool Live(const Login& l) {
    try {
      accounts.Lookup(l.token);
      return true;
    } catch (const store::NotFound&) {
      return false;
    }
  }
  // Sends the session's own CSRF token with every form, so a refusal seen through this helper has
  // another cause. With body "pin=4321" the request carries "csrf_token=...&pin=4321"; with an
  // empty body, the token alone.
  httpd::testing::Response Post(const Login& l, const std::string& path, const std::string& body) {
    return Do("POST", path, std::string(kHTTPS) + kForm + l.Cookie(),
              "csrf_token=" + l.session.CSRFToken + (body.empty() ? "" : "&" + body));
  }
  // The next session_revoked event the subscription holds.
  static std::shared_ptr<const realtime::Event> Revoked(realtime::Subscription& sub) {
    // Receiving consumes: events of other kinds are dropped on the way, and a later call sees only
    // what follows the event returned here. Null means that the subscription ran out without a
    // match.
    std::shared_ptr<const realtime::Event> ev;
    while (sub.TryReceive(ev) == realtime::Subscription::Status::Event) {
      if (ev->Kind == "session_revoked") return ev;
    }
    return nullptr;
  }
};

TEST_F(AccountTest, AccessByRoleAndPath) {
  Start();
  auto admin = Person("admin"), manager = Person("manager"), waiter = Person("waiter"), courier = Person("courier");
  struct Case {
    const Login* who;
    std::string method, path;
    int status;
  };
  // The manager may open /admin/minha-senha but not post to /admin/sessoes/encerrar, since the
  // first route asks for AccessManager and the second for AccessAdmin. The courier gets in only
  // where the route's policy admits couriers. A 303 is the success of a revocation, which answers
  // with a redirect.
  const std::vector<Case> cases = {
      {&admin, "GET", "/admin/minha-senha", 200},
      {&manager, "GET", "/admin/minha-senha", 200},
      {&waiter, "GET", "/admin/minha-senha", 403},
      {&waiter, "GET", "/painel/minha-senha", 200},
      {&courier, "GET", "/painel/minha-senha", 200},
      {&courier, "GET", "/admin/minha-senha", 403},
      {&manager, "POST", "/admin/sessoes/encerrar", 403},
      {&waiter, "POST", "/admin/sessoes/encerrar", 403},
      {&courier, "POST", "/painel/sessoes/encerrar", 303},
      {&manager, "POST", "/admin/equipe/1/pin", 403},
  };
  for (const auto& c : cases) {
    auto res = c.method == "GET" ? Do("GET", c.path, std::string(kHTTPS) + c.who->Cookie()) : Post(*c.who, c.path, "");
    EXPECT_EQ(res.status, c.status) << c.who->user.Role << " " << c.method << " " << c.path;
  }
  // No CSRF token, no session.
  EXPECT_EQ(Do("POST", "/painel/minha-senha", std::string(kHTTPS) + kForm + waiter.Cookie(), "").status, 403);
  // Without a session the answer is a redirect to the sign-in page, with the wanted path
  // percent-encoded in "next", each slash as %2F.
  auto anon = Do("GET", "/admin/minha-senha", kHTTPS);
  EXPECT_EQ(anon.status, 303);
  EXPECT_EQ(anon.header.Get("Location"), "/login?next=%2Fadmin%2Fminha-senha");
  // The cookie names the house, and that is enough to send a visitor without a session to its PIN
  // sign-in instead.
  auto remembered = Do("GET", "/painel/minha-senha", std::string(kHTTPS) + "Cookie: corvanel-pin=casa\r\n");
  EXPECT_EQ(remembered.header.Get("Location"), "/login/pin/casa");

  // What the page offers by role: the PIN field for waiters only; each form
  // posts to its own path and the revocation to the role's path.
  auto mine = Do("GET", "/painel/minha-senha", std::string(kHTTPS) + waiter.Cookie());
  EXPECT_NE(mine.body.find("name=\"pin\""), std::string::npos);
  EXPECT_NE(mine.body.find("action=\"/painel/minha-senha\""), std::string::npos);
  EXPECT_NE(mine.body.find("action=\"/painel/sessoes/encerrar\""), std::string::npos);
  auto managers = Do("GET", "/admin/minha-senha", std::string(kHTTPS) + manager.Cookie());
  EXPECT_EQ(managers.body.find("name=\"pin\""), std::string::npos);
  EXPECT_NE(managers.body.find("action=\"/admin/minha-senha\""), std::string::npos);
  // The manager's page lives under /admin, yet its revocation form points to /painel: the address
  // follows the role, and only administrators get the /admin one.
  EXPECT_NE(managers.body.find("action=\"/painel/sessoes/encerrar\""), std::string::npos);
  auto admins = Do("GET", "/admin/minha-senha", std::string(kHTTPS) + admin.Cookie());
  EXPECT_NE(admins.body.find("action=\"/admin/sessoes/encerrar\""), std::string::npos);

  // The two-step actions are handed over to that section, which knows no "totp_x".
  auto handed = Post(manager, "/admin/minha-senha", "action=totp_x&current_password=senha-atual");
  // The 400 proves that the section answered: with no section registered, passwordUpdate would
  // give a 404 for any action beginning with "totp_". This branch also comes before the limiter,
  // so the post does not count as an attempt.
  EXPECT_EQ(handed.status, 400);
  EXPECT_NE(handed.body.find("Ação inválida."), std::string::npos);
}

TEST_F(AccountTest, CredentialChangeEndsTheOtherSessionsOnly) {
  Start();
  auto phone = Person("waiter");
  auto tablet = Again(phone.user);
  // Same house and role but another person, to show that the revocation goes by user and not by
  // establishment.
  auto colleague = Person("waiter");
  // Subscribed before the first post, so that the absence of an event after the refused change
  // means something.
  auto sub = srv->Hub()->Subscribe(casa.ID);

  // A failed rule: 400, the message, nothing secret echoed, nothing ended.
  auto bad = Post(phone, "/painel/minha-senha", "current_password=senha-atual&password=&confirm_password=&pin=12a4");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("Informe um PIN de 4 a 6 dígitos."), std::string::npos);
  EXPECT_EQ(bad.body.find("12a4"), std::string::npos);
  EXPECT_EQ(bad.body.find("senha-atual"), std::string::npos);
  EXPECT_TRUE(Live(tablet));
  // The failed rule throws inside the write step of accountEndSessions, before the announcement is
  // queued, so nothing can reach the hub.
  EXPECT_FALSE(Revoked(*sub));

  // Only the PIN changes; the tablet's session ends, the phone's stays.
  auto ok = Post(phone, "/painel/minha-senha", "current_password=senha-atual&password=&confirm_password=&pin=4321");
  ASSERT_EQ(ok.status, 303) << ok.body;
  EXPECT_EQ(ok.header.Get("Location"), "/painel/minha-senha?ok=salvo");
  EXPECT_TRUE(Live(phone));
  EXPECT_FALSE(Live(tablet));
  EXPECT_TRUE(Live(colleague));
  const store::User stored = st.users.User(casa.ID, phone.user.ID);
  // The new password was left empty, so the stored hash must be exactly the old one while the PIN
  // gets a hash of its own.
  EXPECT_EQ(stored.PasswordHash, phone.user.PasswordHash);
  ASSERT_TRUE(stored.PINHash);
  EXPECT_TRUE(auth::CheckPassword(*stored.PINHash, "4321"));
  // The announcement runs before passwordUpdate sends its redirect, so the event is already
  // waiting here and no delay is needed.
  auto ev = Revoked(*sub);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->UserID, phone.user.ID);
  // The spared session is the one that posted the form, which is why the phone keeps its event
  // stream while the tablet loses its own.
  EXPECT_EQ(ev->ExceptSessionHash, phone.session.TokenHash);
  EXPECT_TRUE(ev->SessionHash.empty());
  EXPECT_EQ(st.audit.ListAudit(casa.ID, {}).Entries.at(0).Action, "self.credentials");
  EXPECT_EQ(logw.Text().find("pin=4321"), std::string::npos);

  auto saved = Do("GET", "/painel/minha-senha?ok=salvo", std::string(kHTTPS) + phone.Cookie());
  EXPECT_NE(saved.body.find("Credenciais atualizadas."), std::string::npos);

  // A manager's new password, on the managers' copy of the page.
  auto manager = Person("manager");
  // No "pin" field is sent, so the handler passes an empty optional and only the password changes.
  auto changed = Post(manager, "/admin/minha-senha",
                      "current_password=senha-atual&password=nova-senha-1&confirm_password=nova-senha-1");
  EXPECT_EQ(changed.header.Get("Location"), "/admin/minha-senha?ok=salvo");
  EXPECT_TRUE(accounts.Authenticate(manager.user.Email, "nova-senha-1"));
}

TEST_F(AccountTest, SixthWrongPasswordWithinTheWindowIsRefused) {
  Start();
  auto waiter = Person("waiter");
  const std::string wrong = "current_password=errada&password=nova-senha-1&confirm_password=nova-senha-1";
  // Four failures stay below the limit of five, which leaves the fifth attempt for the success
  // that follows.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Post(waiter, "/painel/minha-senha", wrong).status, 400) << i;
  // A success clears the count.
  ASSERT_EQ(Post(waiter, "/painel/minha-senha",
                 "current_password=senha-atual&password=nova-senha-1&confirm_password=nova-senha-1")
                .status,
            303);
  const std::string again = "current_password=errada&password=nova-senha-2&confirm_password=nova-senha-2";
  // Five more failures are still answered with 400. Had the success not cleared the key, the four
  // failures and the success would already make five, and the first round here would get 429.
  for (int i = 0; i < 5; ++i) {
    auto res = Post(waiter, "/painel/minha-senha", again);
    EXPECT_EQ(res.status, 400) << i;
    EXPECT_NE(res.body.find("Senha atual inválida."), std::string::npos);
  }
  // The current password is right this time, so the 429 can only come from the limiter, which is
  // asked before any password is checked.
  auto refused = Post(waiter, "/painel/minha-senha",
                      "current_password=nova-senha-1&password=nova-senha-2&confirm_password=nova-senha-2");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header.Get("Retry-After"), "900");
  EXPECT_NE(refused.body.find("Muitas tentativas. Tente novamente em 15 minutos."), std::string::npos);
  EXPECT_TRUE(accounts.Authenticate(waiter.user.Email, "nova-senha-1"));  // the right password did not count
}

TEST_F(AccountTest, EndingTheOtherSessionsKeepsThisDevice) {
  Start();
  auto sub = srv->Hub()->Subscribe(casa.ID);
  struct Case {
    std::string role, path, landing;
  };
  // The landing page follows the role and not the path posted to: the administrator who posts to
  // /painel/sessoes/encerrar still lands on /admin/minha-senha.
  const std::vector<Case> cases = {
      {"admin", "/admin/sessoes/encerrar", "/admin/minha-senha?ok=sessoes"},
      {"admin", "/painel/sessoes/encerrar", "/admin/minha-senha?ok=sessoes"},
      {"manager", "/painel/sessoes/encerrar", "/painel/minha-senha?ok=sessoes"},
      {"waiter", "/painel/sessoes/encerrar", "/painel/minha-senha?ok=sessoes"},
  };
  for (const auto& c : cases) {
    // New people for every case, so sessions ended in one round cannot affect the next.
    auto phone = Person(c.role);
    auto other = Again(phone.user);
    auto res = Post(phone, c.path, "");
    EXPECT_EQ(res.status, 303) << c.role << " " << c.path;
    EXPECT_EQ(res.header.Get("Location"), c.landing) << c.role << " " << c.path;
    EXPECT_TRUE(Live(phone));
    EXPECT_FALSE(Live(other));
    // The subscription is shared by all rounds. Each round takes its own event out, and the user
    // id compared below would expose one left over from an earlier case.
    auto ev = Revoked(*sub);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->UserID, phone.user.ID);
    EXPECT_EQ(ev->ExceptSessionHash, phone.session.TokenHash);
    EXPECT_EQ(st.audit.ListAudit(casa.ID, {}).Entries.at(0).Action, "session.revoke_all");

    // The query value "sessoes" is what makes passwordPage set SessionsRevoked. The page opens
    // with the phone's cookie, so this also shows that the sparing holds for a real request.
    auto page = Do("GET", c.landing.substr(0, c.landing.find('?')) + "?ok=sessoes", std::string(kHTTPS) + phone.Cookie());
    EXPECT_NE(page.body.find("Este aparelho continua conectado."), std::string::npos);
  }
}

}  // namespace
}  // namespace corvanel::web::account
