// The waiters' PIN page and login, and the PIN an administrator assigns,
// through the whole server.

#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "realtime/hub.h"
#include "web/limiter.h"
#include "testing/web/live_testing.h"
#include "features/pin/pin.h"

namespace corvanel::web::pin {
namespace {

using testing::liveServerTest;

// The line carries its own CRLF because requests are built by joining header lines: kHTTPS, then
// this one, then a Cookie line where a test needs one.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
constexpr const char* kInvalid = "Nome ou PIN inválidos.";

// Accounts are written straight to the stores while logins go through the server, so a test can
// compare an answer with the stored user and the audit trail.
class PinTest : public liveServerTest {
 protected:
  // Creates the account in the establishment "casa" and reads it back at the end, so the caller
  // gets the stored row with its ID and PIN hash.
  store::User Waiter(const std::string& name, const std::string& pin, bool active = true,
                     const std::string& role = "waiter") {
    static int n = 0;
    store::User u{.EstablishmentID = casa.ID, .Name = name, .Email = "w" + std::to_string(++n) + "@casa.br",
                  .PasswordHash = "x", .Role = role, .Active = active};
    st.users.CreateUser(u);
    // An empty pin leaves the account with no PIN at all instead of storing the hash of an empty
    // string.
    if (!pin.empty()) st.staff.SetPIN(casa.ID, u.ID, accounts.Hash(pin));
    return st.users.User(casa.ID, u.ID);
  }
  httpd::testing::Response PinLogin(const std::string& body) {
    return Do("POST", "/login/pin", std::string(kHTTPS) + kForm, body);
  }
  // Returns the whole header value, attributes included, or an empty string when the cookie was
  // not set. Matching the name with its "=" at position 0 keeps a longer cookie name with the same
  // beginning from matching.
  static std::string SetCookie(const httpd::testing::Response& res, const std::string& name) {
    for (auto v : res.header.Values("Set-Cookie")) {
      if (v.rfind(name + "=", 0) == 0) return std::string(v);
    }
    return "";
  }
  // Skips the 8 characters of "Max-Age=" and lets stol stop at the next ";", so "Max-Age=86400;
  // HttpOnly" gives 86400. A missing attribute gives -1, which fails the lower bounds below.
  static long MaxAge(const std::string& cookie) {
    auto at = cookie.find("Max-Age=");
    return at == std::string::npos ? -1 : std::stol(cookie.substr(at + 8));
  }
};

TEST_F(PinTest, PageListsFirstNamesOnceAndRemembersTheSlug) {
  Waiter("Dez Souza", "1234");
  Waiter("Dez Lima", "1234");
  Waiter("Ana Paula", "");
  Waiter("Bruno", "1234", false);
  Waiter("Carla", "", true, "manager");
  Start();
  auto page = Do("GET", "/login/pin/casa", kHTTPS);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>Casa</h1>"), std::string::npos);
  // The two waiters called Dez share one option. Ana was created after them and has no PIN, yet
  // she is listed, and listed first.
  EXPECT_NE(page.body.find("<option value=\"Ana\">Ana</option><option value=\"Dez\">Dez</option>"), std::string::npos)
      << page.body;
  // Bruno is inactive, Carla is a manager, and surnames must not reach a public page.
  for (const char* absent : {"Bruno", "Carla", "Lima", "Souza"}) EXPECT_EQ(page.body.find(absent), std::string::npos);
  // 34560000 seconds are the 400 days of the remembered page: 400 × 86400.
  EXPECT_EQ(SetCookie(page, "corvanel-pin"), "corvanel-pin=casa; Path=/; Max-Age=34560000; HttpOnly; Secure; SameSite=Lax");

  // Slugs are compared exactly.
  EXPECT_EQ(Do("GET", "/login/pin/CASA", kHTTPS).status, 404);
  EXPECT_EQ(Do("GET", "/login/pin/nada", kHTTPS).status, 404);
}

TEST_F(PinTest, LoginStartsASessionOfOneOrThirtyDays) {
  auto ana = Waiter("Ana Paula", "1234");
  Waiter("Dez Souza", "5678");
  Waiter("Dez Lima", "5678");
  Waiter("Bruno", "1111", false);
  Waiter("Caio", "");
  Start();

  auto device = PinLogin("slug=casa&name=ana&pin=1234&device=1");
  ASSERT_EQ(device.status, 303) << device.body;
  EXPECT_EQ(device.header.Get("Location"), "/painel");
  const std::string session = SetCookie(device, "corvanel_session");
  // The five seconds of slack allow for time passing between the start of the session and the
  // writing of its cookie.
  EXPECT_GE(MaxAge(session), 30 * 86400 - 5);
  EXPECT_LE(MaxAge(session), 30 * 86400);
  EXPECT_EQ(SetCookie(device, "corvanel-pin"), "corvanel-pin=casa; Path=/; Max-Age=34560000; HttpOnly; Secure; SameSite=Lax");
  // Only the part before the first ";" goes back to the server; the attributes are meant for the
  // browser.
  const std::string cookie = "Cookie: " + session.substr(0, session.find(';')) + "\r\n";
  EXPECT_EQ(Do("GET", "/painel/minha-senha", std::string(kHTTPS) + cookie).status, 200);
  auto entry = st.audit.ListAudit(casa.ID, {}).Entries.at(0);
  EXPECT_EQ(entry.Action, "login");
  EXPECT_EQ(entry.Target, "pin");
  EXPECT_EQ(entry.UserID, ana.ID);

  // The whole name designates one of two waiters who share the first name.
  auto shortOne = PinLogin("slug=casa&name=dez+souza&pin=5678");
  ASSERT_EQ(shortOne.status, 303);
  const std::string day = SetCookie(shortOne, "corvanel_session");
  EXPECT_GE(MaxAge(day), 86400 - 5);
  EXPECT_LE(MaxAge(day), 86400);

  struct Case {
    std::string body, why;
  };
  // Each case must look the same to the client: status 200, one message, no session cookie. The
  // "+" is a form-encoded space, so that PIN arrives as "1234 " and must not be trimmed into the
  // right one. Ana's account gets two failures here and one after the loop, which with her earlier
  // login makes four attempts, below the limit of five.
  const std::vector<Case> cases = {
      {"slug=casa&name=Ana&pin=4321", "wrong PIN"},
      {"slug=casa&name=Ana&pin=1234+", "trailing space"},
      {"slug=casa&name=Dez&pin=5678", "first name shared by two"},
      {"slug=casa&name=Bruno&pin=1111", "inactive"},
      {"slug=casa&name=Caio&pin=0000", "no PIN"},
      {"slug=CASA&name=Ana&pin=1234", "slug in upper case"},
      {"slug=casa&name=Ninguem&pin=1234", "nobody"},
  };
  for (const auto& c : cases) {
    auto res = PinLogin(c.body);
    EXPECT_EQ(res.status, 200) << c.why;
    EXPECT_NE(res.body.find(kInvalid), std::string::npos) << c.why;
    EXPECT_TRUE(SetCookie(res, "corvanel_session").empty()) << c.why;
  }
  // The page again, with a typed name refilled and the slug kept.
  auto again = PinLogin("slug=casa&name=Ana&pin=4321");
  EXPECT_NE(again.body.find("<h1>Casa</h1>"), std::string::npos);
  EXPECT_NE(again.body.find("name=\"name\" value=\"Ana\""), std::string::npos);
  EXPECT_NE(again.body.find("name=\"slug\" value=\"casa\""), std::string::npos);
  // The typed PIN must not be echoed into the page, unlike the name and the slug.
  EXPECT_EQ(again.body.find("value=\"4321\""), std::string::npos);
  entry = st.audit.ListAudit(casa.ID, {}).Entries.at(0);
  EXPECT_EQ(entry.Action, "login_failed");
  EXPECT_EQ(entry.UserID, ana.ID);  // attributed to the waiter the name designates
}

TEST_F(PinTest, AccountLimitRefusesEvenTheRightPINUntilTheWindowPasses) {
  Waiter("Ana", "1234");
  Start();
  limiter::Time t = std::chrono::steady_clock::now();
  // The limiter reads the test's own clock, captured by reference, so moving t moves its window
  // without waiting. This has to follow Start, which brings up the server that holds the limiter,
  // and precede the first attempt.
  srv->Service<pinLimits>().accounts.now = [&t] { return t; };
  // The clock stands still, so the five wrong PINs fall on one instant and use up the account's
  // allowance.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(PinLogin("slug=casa&name=ana&pin=9999").status, 200) << i;
  // The right PIN gets the same message as a wrong one; only the status and Retry-After (15 × 60 =
  // 900) tell that the limiter refused.
  auto refused = PinLogin("slug=casa&name=ana&pin=1234");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header.Get("Retry-After"), "900");
  EXPECT_NE(refused.body.find(kInvalid), std::string::npos);
  EXPECT_TRUE(SetCookie(refused, "corvanel_session").empty());
  // Another name is another key.
  EXPECT_EQ(PinLogin("slug=casa&name=outra&pin=1234").status, 200);

  // Exactly 15 minutes after the attempts is already enough; the end of the window no longer
  // counts.
  t += std::chrono::minutes(15);
  EXPECT_EQ(PinLogin("slug=casa&name=ana&pin=1234").status, 303);
}

TEST_F(PinTest, AddressLimitAnswersPlainText) {
  Waiter("Ana", "1234");
  Start();
  // Uses up the allowance on the limiter itself, which spares hundreds of bcrypt comparisons. The
  // key must be the address under which the server sees the test's client.
  while (srv->Service<pinLimits>().ip.allow("127.0.0.1")) {
  }
  auto refused = PinLogin("slug=casa&name=ana&pin=1234");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header.Get("Retry-After"), "900");
  EXPECT_EQ(refused.body, "Muitas tentativas. Tente novamente mais tarde.\n");
}

TEST_F(PinTest, AdministratorSetsAndClearsAWaitersPIN) {
  Start();
  auto admin = SignIn("admin");
  auto waiter = Waiter("Ana", "");
  auto [token, session] = accounts.Create(waiter);
  // The session and the subscription exist before the PIN changes, so that the end of the one and
  // the event on the other can be observed.
  auto sub = srv->Hub()->Subscribe(casa.ID);
  auto post = [&](const std::string& path, const std::string& pin) {
    return Do("POST", path, std::string(kHTTPS) + kForm + admin.Cookie(),
              "csrf_token=" + admin.session.CSRFToken + "&pin=" + pin);
  };
  const std::string path = "/admin/equipe/" + std::to_string(waiter.ID) + "/pin";

  auto bad = post(path, "12a45");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("Informe um PIN de 4 a 6 dígitos."), std::string::npos);
  // A refused PIN leaves the account as it was, here without one.
  EXPECT_FALSE(st.users.User(casa.ID, waiter.ID).PINHash);

  auto set = post(path, "4321");
  ASSERT_EQ(set.status, 303) << set.body;
  EXPECT_EQ(set.header.Get("Location"), "/admin/equipe?ok=salvo");
  auto stored = st.users.User(casa.ID, waiter.ID).PINHash;
  ASSERT_TRUE(stored);
  // The prefix names the bcrypt variant and cost 10.
  EXPECT_EQ(stored->substr(0, 7), "$2b$10$");
  EXPECT_THROW(accounts.Lookup(token), store::NotFound);  // the waiter's sessions ended
  std::shared_ptr<const realtime::Event> ev;
  ASSERT_EQ(sub->TryReceive(ev), realtime::Subscription::Status::Event);
  EXPECT_EQ(ev->Kind, "session_revoked");
  EXPECT_EQ(ev->UserID, waiter.ID);
  // An empty exception means that no session of the waiter is spared.
  EXPECT_TRUE(ev->ExceptSessionHash.empty());
  auto entry = st.audit.ListAudit(casa.ID, {}).Entries.at(0);
  EXPECT_EQ(entry.Action, "staff.pin");
  EXPECT_EQ(entry.Target, path);
  EXPECT_EQ(PinLogin("slug=casa&name=ana&pin=4321").status, 303);

  ASSERT_EQ(post(path, "").status, 303);
  EXPECT_FALSE(st.users.User(casa.ID, waiter.ID).PINHash);
  // The PIN that worked a moment ago now fails like any wrong one.
  EXPECT_EQ(PinLogin("slug=casa&name=ana&pin=4321").status, 200);

  // Only waiters have a PIN; an absent account is not found either.
  auto manager = SignIn("manager");
  EXPECT_EQ(post("/admin/equipe/" + std::to_string(manager.user.ID) + "/pin", "1234").status, 404);
  EXPECT_EQ(post("/admin/equipe/999999/pin", "1234").status, 404);
}

}  // namespace
}  // namespace corvanel::web::pin
