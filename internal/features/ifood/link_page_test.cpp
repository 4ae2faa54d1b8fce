// The store-link page on the live server, with the API client in
// distributed mode against the fake merchant API and a real vault: the
// generate and confirm flow across two administrator sessions, codes that
// expire with the login session or their own expiry before the minute job
// runs, the refusals with their private headers, and no verifier, refresh
// token or key byte in any answer or log line.

#include "features/ifood/link_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "codec/base64.h"
#include "codec/hex.h"
#include "features/ifood/runtime.h"
#include "ifood/client.h"
#include "platform/key_wrapper.h"
#include "sqlitestore/ifood_oauth.h"
#include "testing/features/ifood_testing.h"

namespace corvanel::web::ifood {
namespace {

using namespace std::chrono_literals;
using Fake = ::corvanel::testing::FakeIFood;
using testing::kIFoodMerchant;

// These tests drive the page as a browser would: a fixture signs users in, sends requests with Get
// and Post, and follows the outcome through the redirect's ok code, the page text, the requests
// the fake API received and the audit table. Time stands still at kStart until a test assigns now,
// so expiry is tested without sleeping. Configure must run before any request that expects the
// page, because SetUp starts the server with no iFood runtime. One plain test skips the server and
// exercises ifoodLinkOps directly on its state.
constexpr const char* kPage = "/painel/ifood/vinculo";

// 2026-03-05 17:00:00 UTC, 14:00 in São Paulo.
const env::Time kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 17h;

class IFoodLinkPageTest : public testing::liveServerTest {
 protected:
  // The clock lambda reads the member now on every call, so assigning now in a test moves time for
  // whatever uses that clock. It is installed before Start so that the server comes up on the
  // test's date. The vault uses the server's own data directory but wraps its key with material
  // kept in the separate keys directory.
  void SetUp() override {
    liveServerTest::SetUp();
    envClock.Set([this] { return now; });
    Start();
    station = st.stations.Stations(casa.ID).front().ID;
    vault =
        st.ifoodOAuth.IFoodRefreshTokens(casa.ID, kIFoodMerchant, "producao", "app-id", dir / "corvanel.db", &wrapper);
  }

  // Runs after every test of the fixture, so each scenario doubles as a leak check. The log and
  // key file are read before the base class tears down. Tests that never saved a link have no key
  // file, and then just the fixed prefixes are searched. Fake answers must therefore keep the
  // "verifier-" and "refresh-" prefixes, or a leaked value would go unnoticed.
  void TearDown() override {
    // No secret in any answer or log line of the test.
    std::vector<std::string> secrets = {"verifier-", "refresh-", "app-secret"};
    const std::string keyFile = dir / store::sqlite::kIFoodOAuthKeyFile;
    if (std::filesystem::exists(keyFile)) {
      std::ifstream f(keyFile, std::ios::binary);
      std::stringstream wrapped;
      wrapped << f.rdbuf();
      const std::string raw = wrapper.unprotect(wrapped.str(), dir.path().string());
      // Both the unwrapped key and its wrapped form are searched, each as lower and upper hex and
      // in both base64 alphabets. The unpadded form is chosen because padded text is the same
      // characters followed by "=", so one search finds both.
      for (const std::string& k : {raw, wrapped.str()}) {
        secrets.push_back(codec::EncodeHex(k));
        secrets.push_back(codec::EncodeHex(k, codec::HexCase::Upper));
        secrets.push_back(codec::EncodeBase64(k, codec::Base64Alphabet::Standard, codec::Base64Padding::Without));
        secrets.push_back(codec::EncodeBase64(k, codec::Base64Alphabet::URL, codec::Base64Padding::Without));
      }
    }
    const std::string log = logw.Text();
    for (const auto& s : secrets) {
      EXPECT_EQ(log.find(s), std::string::npos) << s;
      // Bodies holds what Get and Post recorded; an answer obtained by calling Do directly would
      // escape this check.
      for (const auto& b : bodies) EXPECT_EQ(b.find(s), std::string::npos) << s;
    }
    liveServerTest::TearDown();
  }

  // Sets the runtime up on the API client: distributed over the vault, or
  // in the client-credentials mode.
  void Configure(bool distributed = true) {
    // The client takes the fake's CA file, because the test API's certificate is checked against
    // it. In distributed mode it also gets the vault for refresh tokens and the portal host; the
    // other mode has neither and so cannot link a store.
    const corvanel::ifood::TransportOptions transport{Fake::CAFile()};
    std::shared_ptr<corvanel::ifood::Client> client =
        distributed
            ? std::shared_ptr<corvanel::ifood::Client>(corvanel::ifood::newDistributedClient(
                  fake.Origin(), "app-id", "app-secret", vault, corvanel::ifood::kPortalHost, transport, environment.now))
            : std::make_shared<corvanel::ifood::Client>(fake.Origin(), "app-id", "app-secret", transport, environment.now);
    configureIFood(*srv, casa.ID, station, kIFoodMerchant, std::make_unique<ifoodClientGateway>(client),
                   &st.ifoodInbox);
  }

  httpd::testing::Response Get(const Login& who, const std::string& query = "") {
    auto res = Do("GET", kPage + query, kHTTPS + who.Cookie());
    bodies.push_back(res.body);
    return res;
  }
  // Passing csrf as false leaves the token out altogether, which is how the refusal of a forged
  // form is tested. The form text is sent as written, so callers must percent-encode it themselves
  // and "+" reaches the server as a space.
  httpd::testing::Response Post(const Login& who, const std::string& form, bool csrf = true) {
    const std::string body = (csrf ? "csrf_token=" + who.session.CSRFToken + "&" : std::string()) + form;
    auto res = Do("POST", kPage, kHTTPS + who.Cookie() + kForm, body);
    bodies.push_back(res.body);
    return res;
  }
  static std::string Location(const httpd::testing::Response& res) { return std::string(res.header.Get("Location")); }
  static void ExpectPrivate(const httpd::testing::Response& res) {
    EXPECT_EQ(res.header.Get("Cache-Control"), "private, no-store");
    EXPECT_EQ(res.header.Get("Referrer-Policy"), "no-referrer");
    // Get would be satisfied by the first of several values. Counting them proves that the page's
    // stricter policy replaced a server-wide one instead of being added beside it.
    EXPECT_EQ(res.header.Values("Referrer-Policy").size(), 1u);
  }
  std::int64_t Audits(const std::string& action) {
    return database->Writer()
        .Acquire()
        ->execAndGet("SELECT count(*) FROM audit_log WHERE action = '" + action + "'")
        .getInt64();
  }

  env::Time now = kStart;
  Fake fake;
  db::TempDir keys;
  platform::KeyWrapper wrapper{keys / "corvanel-keys"};
  std::shared_ptr<store::RefreshTokenStore> vault;
  std::int64_t station = 0;
  std::vector<std::string> bodies;
};

TEST_F(IFoodLinkPageTest, AnAdministratorLinksTheStoreFromOneSession) {
  Configure();
  const Login admin = SignIn("admin");
  const Login other = SignIn("admin");

  auto page = Get(admin);
  ASSERT_EQ(page.status, 200);
  ExpectPrivate(page);
  EXPECT_NE(page.body.find("Vínculo com o iFood"), std::string::npos);
  EXPECT_NE(page.body.find("Gerar código de vínculo"), std::string::npos);
  EXPECT_EQ(page.body.find("A autorização da loja está salva"), std::string::npos);

  // The verifier comes back together with the user code but must stay on the server: it is later
  // expected in the token exchange, and TearDown fails if it shows up in a page or the log.
  fake.Script("userCode", {200,
                           {},
                           R"({"userCode":"ABCD-EFGH","authorizationCodeVerifier":"verifier-1",)"
                           R"("verificationUrlComplete":"https://portal.ifood.com.br/apps/code?c=ABCD-EFGH",)"
                           R"("expiresIn":429})"});
  auto made = Post(admin, "action=gerar");
  EXPECT_EQ(made.status, 303);
  ExpectPrivate(made);
  EXPECT_EQ(Location(made), kPage);

  page = Get(admin);
  EXPECT_NE(page.body.find("<code>ABCD-EFGH</code>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(R"(href="https://portal.ifood.com.br/apps/code?c=ABCD-EFGH" target="_blank" )"
                           R"(rel="noopener noreferrer")"),
            std::string::npos);
  // The deadline is the frozen clock plus expiresIn: 17:00:00 plus 429 s (7 min 9 s) gives
  // 17:07:09 UTC. The machine-readable attribute keeps UTC while the visible text is local time,
  // three hours earlier.
  EXPECT_NE(
      page.body.find(R"(Conclua nesta sessão até <time datetime="2026-03-05T17:07:09Z">05/03 às 14:07:09</time>)"),
      std::string::npos);

  // Another administrator's session sees that a link is under way and can
  // neither start another nor confirm this one.
  page = Get(other);
  EXPECT_NE(
      page.body.find("Há um vínculo em andamento. Termine na sessão que gerou o código ou aguarde seu vencimento."),
      std::string::npos);
  EXPECT_EQ(page.body.find("ABCD-EFGH"), std::string::npos);
  // Both sessions belong to the same role and establishment, so these refusals show that the
  // attempt is tied to the login session, not to the user's rights. Even knowing the user code
  // does not help the other session.
  EXPECT_EQ(Location(Post(other, "action=gerar")), std::string(kPage) + "?ok=indisponivel");
  EXPECT_EQ(Location(Post(other, "action=confirmar&authorization_code=ABCD-EFGH")),
            std::string(kPage) + "?ok=indisponivel");

  // Malformed codes leave the pending code usable.
  for (const std::string& code : {std::string("AB+CD"), std::string("AB%09CD"), std::string(513, 'A')}) {
    // Form decoding turns "AB+CD" into "AB CD" and "AB%09CD" into a value with a tab inside, so
    // both carry inner whitespace; the third is refused for its 513 characters.
    EXPECT_EQ(Location(Post(admin, "action=confirmar&authorization_code=" + code)),
              std::string(kPage) + "?ok=codigo-invalido");
  }
  page = Get(admin, "?ok=codigo-invalido");
  EXPECT_NE(page.body.find("Confira o código de autorização exibido no Portal do Parceiro."), std::string::npos);
  EXPECT_NE(page.body.find("<code>ABCD-EFGH</code>"), std::string::npos);
  // Neither the malformed codes nor the other session's attempt reached the token endpoint, so
  // they were refused locally and did not use up the one exchange.
  EXPECT_TRUE(fake.Requests("token").empty());

  // The plus signs decode to a leading and a trailing space, as happens when a code is pasted
  // carelessly. The exchange below carries PORTAL-CODE without them, so outer whitespace is
  // trimmed while inner whitespace is refused.
  const auto done = Post(admin, "action=confirmar&authorization_code=+PORTAL-CODE+");
  EXPECT_EQ(Location(done), std::string(kPage) + "?ok=vinculado");
  const auto exchange = fake.Requests("token");
  ASSERT_EQ(exchange.size(), 1u);
  // The closing "&" in the expected text pins the end of the verifier, so a longer value starting
  // with verifier-1 would not pass.
  EXPECT_NE(exchange[0].body.find("authorizationCode=PORTAL-CODE&authorizationCodeVerifier=verifier-1&"),
            std::string::npos);
  EXPECT_EQ(Audits("ifood.link"), 1);

  page = Get(admin, "?ok=vinculado");
  EXPECT_NE(page.body.find("Autorização registrada. Acompanhe o recebimento de pedidos no painel."), std::string::npos);
  EXPECT_NE(page.body.find("A autorização da loja está salva neste servidor."), std::string::npos);
  EXPECT_NE(page.body.find("Gerar código para renovar o vínculo"), std::string::npos);
  EXPECT_EQ(page.body.find("ABCD-EFGH"), std::string::npos);
  // The code is used up.
  EXPECT_EQ(Location(Post(admin, "action=confirmar&authorization_code=PORTAL-CODE")),
            std::string(kPage) + "?ok=indisponivel");
}

TEST_F(IFoodLinkPageTest, FailuresEndTheAttemptOrShowTheirProblem) {
  Configure();
  const Login admin = SignIn("admin");

  fake.Script("userCode", {503, {}, ""});
  EXPECT_EQ(Location(Post(admin, "action=gerar")), std::string(kPage) + "?ok=falha-geracao");
  // This answer has status 200 and a usable code, but its address is on another host than the
  // portal the client was given. It must end like the 503 above, so that the page never links an
  // administrator to a foreign site.
  fake.Script("userCode", {200,
                           {},
                           R"({"userCode":"ABCD-EFGH","authorizationCodeVerifier":"verifier-1",)"
                           R"("verificationUrl":"https://portal.example.com/apps/code","expiresIn":600})"});
  EXPECT_EQ(Location(Post(admin, "action=gerar")), std::string(kPage) + "?ok=falha-geracao");
  auto page = Get(admin, "?ok=falha-geracao");
  EXPECT_NE(page.body.find("Não foi possível gerar um código no iFood."), std::string::npos);
  EXPECT_NE(page.body.find("Gerar código de vínculo"), std::string::npos);

  // Both scripted answers are used up, so the fake replies with its default code, and the failed
  // tries have left nothing pending that would block this one.
  EXPECT_EQ(Location(Post(admin, "action=gerar")), kPage);
  fake.Script("token", {400, {}, ""});
  EXPECT_EQ(Location(Post(admin, "action=confirmar&authorization_code=PORTAL-CODE")),
            std::string(kPage) + "?ok=falha-confirmacao");
  page = Get(admin, "?ok=falha-confirmacao");
  EXPECT_NE(page.body.find("O vínculo não foi concluído."), std::string::npos);
  // A refused exchange ends the attempt: the code disappears and the page offers to generate a new
  // one, instead of keeping a code that already failed.
  EXPECT_EQ(page.body.find("ABCD-EFGH"), std::string::npos);
  EXPECT_NE(page.body.find("Gerar código de vínculo"), std::string::npos);
  EXPECT_EQ(Audits("ifood.link"), 0);

  // "vinculado" is shown only when the saved link reads as linked.
  page = Get(admin, "?ok=vinculado");
  EXPECT_EQ(page.body.find("Autorização registrada."), std::string::npos);

  // A vault that cannot be read: the page says so instead of guessing.
  Post(admin, "action=gerar");
  Post(admin, "action=confirmar&authorization_code=PORTAL-CODE");
  // The key file is swapped for a directory of the same name. The path still exists, so the vault
  // cannot take it for a store that was never linked; reading it simply fails.
  const std::string keyFile = dir / store::sqlite::kIFoodOAuthKeyFile;
  std::filesystem::rename(keyFile, keys / "saved.key");
  std::filesystem::create_directory(keyFile);
  page = Get(admin, "?ok=vinculado");
  EXPECT_NE(page.body.find("Não foi possível verificar o vínculo salvo. Confira a configuração da integração."),
            std::string::npos);
  EXPECT_EQ(page.body.find("Autorização registrada."), std::string::npos);
  // The real key has to be back in place before the test ends, because TearDown opens this path
  // and derives the secrets it searches for from it.
  std::filesystem::remove(keyFile);
  std::filesystem::rename(keys / "saved.key", keyFile);
}

TEST_F(IFoodLinkPageTest, CodesExpireWithTheSessionAndBeforeTheMinuteJob) {
  Configure();
  const Login admin = SignIn("admin");
  // The login session ends five minutes from now: the code (600 s) with it.
  database->Writer().Acquire()->exec("UPDATE sessions SET expires_at = '2026-03-05T17:05:00.000Z'");
  // The earlier of two limits wins: the code alone would last until 17:10:00, the session ends at
  // 17:05:00, so the page shows 17:05:00.
  EXPECT_EQ(Location(Post(admin, "action=gerar")), kPage);
  auto page = Get(admin);
  EXPECT_NE(page.body.find(R"(<time datetime="2026-03-05T17:05:00Z">05/03 às 14:05:00</time>)"), std::string::npos)
      << page.body;

  // This sign-in comes after the UPDATE, which changed every session row, so the second
  // administrator keeps a normal session when the first one's ends.
  const Login other = SignIn("admin");
  // The clock stands exactly on the deadline, which already counts as expired.
  now = kStart + 5min;
  page = Get(other);
  EXPECT_EQ(page.body.find("Há um vínculo em andamento"), std::string::npos);
  EXPECT_NE(page.body.find("Gerar código de vínculo"), std::string::npos);
  // Accepted before any minute job ran.
  EXPECT_EQ(Location(Post(other, "action=gerar")), kPage);
  EXPECT_NE(Get(other).body.find("<code>ABCD-EFGH</code>"), std::string::npos);

  // The minute job drops a due attempt, not one still running.
  auto minute = [&] {
    // The registered jobs are called directly on the test's thread with the test's time. An empty
    // stop token never asks them to stop.
    for (const auto& [phase, job] : srv->Registered().minute) job(std::stop_token{}, now);
  };
  // The second code was made at 17:05 and lasts 600 s, so it is due at 17:15: the job must keep it
  // at 17:14 and drop it at 17:15.
  now = kStart + 14min;
  minute();
  ifoodRuntime& rt = *ifoodRuntimeOf(*srv);
  {
    // The inner block releases the mutex before the next minute() call, whose job needs the link
    // state; holding it across that call would deadlock.
    std::lock_guard lock(rt.link.mu);
    EXPECT_NE(rt.link.pending, nullptr);
  }
  now = kStart + 15min;
  minute();
  std::lock_guard lock(rt.link.mu);
  EXPECT_EQ(rt.link.pending, nullptr);
  EXPECT_EQ(rt.link.timer, nullptr);
}

TEST(IFoodLinkOps, ALateExpiryNeverDropsANewerAttempt) {
  ifoodLinkState state;
  ifoodLinkOps ops(state);
  auto attempt = [](const char* owner, env::Time expires) {
    auto a = std::make_shared<ifoodLinkAttempt>();
    a->owner = owner;
    a->link.UserCode = "CODE";
    a->link.Verifier = "v";
    a->link.ExpiresAt = expires;
    return a;
  };
  // The call to begin reserves the slot before any code exists, so a second begin is refused while
  // the API would still be answering. Then finish stores the attempt and frees the reservation.
  ASSERT_TRUE(ops.begin(kStart));
  EXPECT_TRUE(ops.current("a", kStart).busy);
  EXPECT_FALSE(ops.begin(kStart));
  ops.finish(attempt("a", kStart + 10min), kStart);
  const auto first = state.timer;

  // The first attempt is found due by an operation; a newer one replaces it.
  ASSERT_TRUE(ops.begin(kStart + 10min));
  ops.finish(attempt("b", kStart + 20min), kStart + 10min);
  // A check scheduled for the first attempt finds the second one pending.
  state.timer = first;
  EXPECT_FALSE(ops.expireScheduled(kStart + 15min));
  EXPECT_EQ(ops.current("b", kStart + 15min).userCode, "CODE");
  EXPECT_FALSE(ops.consume("a", kStart + 15min));
  // Consuming takes the attempt but leaves the state busy, so nobody can start another during the
  // exchange. The finish with a null attempt releases it, which a caller must also do when the
  // exchange fails.
  ASSERT_TRUE(ops.consume("b", kStart + 15min));
  EXPECT_TRUE(ops.current("b", kStart + 15min).busy);
  ops.finish(nullptr, kStart + 15min);
  EXPECT_FALSE(ops.current("b", kStart + 15min).busy);
}

TEST_F(IFoodLinkPageTest, RefusalsArePrivate) {
  const Login admin = SignIn("admin");
  auto res = Get(admin);  // no runtime
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  ExpectPrivate(res);

  Configure(false);  // client-credentials mode
  // The POST carries a valid CSRF token, so its 404 comes from the client's mode and not from the
  // form check.
  for (const auto& r : {Get(admin), Post(admin, "action=gerar")}) {
    EXPECT_EQ(r.status, 404);
    ExpectPrivate(r);
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(IFoodLinkPageTest, RefusesOthersAndBadForms) {
  Configure();
  const Login admin = SignIn("admin");
  const Login manager = SignIn("manager");
  const std::int64_t otherID = st.establishments.CreateEstablishment("Outra", "outra").ID;
  // The password hash is a dummy because this user never logs in through the form: the session is
  // created directly and put in a Login by hand.
  store::User stranger{.EstablishmentID = otherID,
                       .Name = "Outra admin",
                       .Email = "admin@outra.br",
                       .PasswordHash = "x",
                       .Role = "admin"};
  st.users.CreateUser(stranger);
  auto [token, session] = accounts.Create(stranger);
  const Login foreign{stranger, token, session};

  struct Case {
    const char* name;
    httpd::testing::Response res;
    int status;
    std::string body;
  };
  // The requests are sent while this list is built, in its order; the loop afterwards just
  // compares the stored answers. A case that changed server state would therefore affect the cases
  // below it.
  const std::vector<Case> cases = {
      {"another establishment's administrator", Get(foreign), 404, "404 page not found\n"},
      {"another establishment's administrator posting", Post(foreign, "action=gerar"), 404, "404 page not found\n"},
      {"a manager", Get(manager), 403, "Acesso negado.\n"},
      {"no CSRF token", Post(admin, "action=gerar", false), 403, "Requisição inválida.\n"},
      {"a form over 4096 bytes", Post(admin, "action=gerar&pad=" + std::string(4096, 'x')), 400,
       "Formulário inválido.\n"},
      {"another action", Post(admin, "action=apagar"), 400, "Ação inválida.\n"},
      {"no action", Post(admin, "x=1"), 400, "Ação inválida.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.res.status, c.status) << c.name;
    EXPECT_EQ(c.res.body, c.body) << c.name;
    // The role check runs in the request chain before any route wrapper: its
    // 403 carries the server-wide headers (it shows nothing of the page).
    if (c.status != 403 || c.body != "Acesso negado.\n") ExpectPrivate(c.res);
  }
  // None of the refused requests may cause a call to iFood, whichever check stopped it.
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace corvanel::web::ifood
