// The distributed authorisation mode against the fake marketplace and a real
// vault on a temporary database: the user code and its checks, the code
// exchange, refreshes with rotation stored before use, the link lost on 400,
// a vault that fails and recovers, and the client-credentials mode's
// refusals. No error text carries a verifier or a refresh token.

#include "ifood/distributed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "db/testing.h"
#include "env/system.h"
#include "ifood/client.h"
#include "platform/key_wrapper.h"
#include "sqlitestore/ifood_oauth.h"
#include "sqlitestore/store.h"
#include "testing/fake_ifood.h"

namespace corvanel::ifood {
namespace {

using namespace std::chrono_literals;
using Fake = corvanel::testing::FakeIFood;
namespace fs = std::filesystem;

// Failure searches error texts for the piece "s3gr3d0", so the secret must keep containing it. It
// has only characters that form encoding leaves alone, which lets the expected bodies concatenate
// it unescaped.
const std::string kAppSecret = "s3gr3d0-distribuido";
const std::string kStore = "6b487a27-c4fc-4f26-b05e-3967c2331882";

// The vault as the client sees it, noting how many requests the fake had
// recorded at each save.
class RecordingVault final : public RefreshTokenStore {
 public:
  // Both arguments are kept as references, so the vault and the fake must outlive this object.
  RecordingVault(RefreshTokenStore& inner, const Fake& fake) : inner_(inner), fake_(fake) {}
  std::string LoadRefreshToken() override { return inner_.LoadRefreshToken(); }
  void SaveRefreshToken(const std::string& token) override {
    // The count is taken before the inner save runs, so a save that throws is still recorded. An
    // entry is therefore an attempt, not a success.
    saves.push_back(fake_.Requests().size());
    inner_.SaveRefreshToken(token);
  }
  std::vector<std::size_t> saves;

 private:
  RefreshTokenStore& inner_;
  const Fake& fake_;
};

// Every test gets a fresh fake, database and vault. Member order matters: the later members refer
// to the earlier ones, and destruction runs in reverse, so the recording vault goes before the
// vault and the fake it points to.
class DistributedTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> Make() {
    // The clock lambda reads the fixture's `now` at each call, so a test that moves `now` moves
    // the time of clients already made. The recording vault is shared by all clients of a test,
    // which is how a second client stands for a restart.
    return newDistributedClient(fake.Origin(), "app-id", kAppSecret, recording, kPortalHost,
                                TransportOptions{Fake::CAFile()}, [this] { return now; });
  }

  // The text of what `f` throws, checking that it carries no secret.
  template <class F>
  std::string Failure(F f) {
    try {
      f();
    } catch (const std::exception& e) {
      // Checking for secrets here means each refusal compared through Failure is also tested for
      // leaks. "verifier-" and "refresh-" are the prefixes of the values the answers in these
      // tests use.
      const std::string text = e.what();
      for (const char* secret : {"verifier-", "refresh-", "s3gr3d0"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
      return text;
    }
    // A call that does not throw yields this text, which matches no expected message, so the
    // comparison at the caller fails instead of passing silently.
    return "no failure";
  }

  // Links the store through the fake's default answers.
  void Link(Client& c) {
    // One userCode request and one token request go out. The verifier has to come from this same
    // link record, since the exchange sends it beside the code.
    const AuthorizationLink link = c.BeginAuthorization(ctx);
    c.CompleteAuthorization(ctx, "ABCD-EFGH", link.Verifier);
  }

  // The key file sits in the directory of the database. The vault failure test takes it away and
  // puts it back to break and repair the vault.
  std::string KeyFile() const { return dir / store::sqlite::kIFoodOAuthKeyFile; }

  Fake fake;
  Context ctx;
  // A fixed instant, so expiry times can be compared exactly. It drives only the clients; the
  // store below runs on the system clock.
  env::Time now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 17h;
  // `dir` holds the database and the vault's key file, `keys` the wrapper's own directory. Tests
  // also park the key file in `keys` while the vault has to fail.
  db::TempDir dir, keys;
  std::unique_ptr<db::DB> database = db::OpenMigrated(dir / "corvanel.db");
  store::sqlite::Store st{database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom};
  platform::KeyWrapper wrapper{keys / "corvanel-keys"};
  // The scope names an establishment, a store, an environment and a client id. The store id is the
  // one the tests poll, and the client id is the one Make passes.
  std::unique_ptr<RefreshTokenStore> vault =
      st.ifoodOAuth.IFoodRefreshTokens(st.establishments.CreateEstablishment("Casa", "casa").ID, kStore, "producao",
                                       "app-id", dir / "corvanel.db", &wrapper);
  std::shared_ptr<RecordingVault> recording = std::make_shared<RecordingVault>(*vault, fake);
};

TEST_F(DistributedTest, BeginAuthorizationAsksForAUserCodeAndCapsItsLife) {
  auto c = Make();
  EXPECT_TRUE(c->IsDistributed());
  // The answer asks for 3600 s, above kMaxLinkLifetime, so the expected expiry is now + 600 s. The
  // upper-case host is accepted because hosts compare without case, yet the link handed out has
  // the lower-case one, since it is built and not copied.
  fake.Script("userCode", {200,
                           {},
                           R"({"userCode":"ABCD-EFGH","authorizationCodeVerifier":"verifier-1",)"
                           R"("verificationUrl":"https://PORTAL.ifood.com.br/apps/code",)"
                           R"("verificationUrlComplete":"https://portal.ifood.com.br/apps/code?c=ABCD-EFGH",)"
                           R"("expiresIn":3600})"});
  const AuthorizationLink link = c->BeginAuthorization(ctx);
  EXPECT_EQ(link.UserCode, "ABCD-EFGH");
  EXPECT_EQ(link.Verifier, "verifier-1");
  EXPECT_EQ(link.VerificationURL, "https://portal.ifood.com.br/apps/code?c=ABCD-EFGH");
  EXPECT_EQ(link.ExpiresAt, now + 600s);

  const auto seen = fake.Requests();
  // Exactly one request goes out, without an Authorization header: asking for a user code needs no
  // access token, so no refresh comes before it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/authentication/v1.0/oauth/userCode");
  EXPECT_EQ(seen[0].body, "clientId=app-id");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  // Beginning a link writes nothing to the vault; a grant exists only after the code exchange.
  EXPECT_TRUE(recording->saves.empty());

  // A short life is kept; the link is built from the accepted parts.
  fake.Script("userCode", {200,
                           {},
                           R"({"userCode":"C&D=1","authorizationCodeVerifier":"verifier-2",)"
                           R"("verificationUrlComplete":"https://portal.ifood.com.br/apps/code?c=C%26D%3D1",)"
                           R"("expiresIn":90})"});
  const AuthorizationLink other = c->BeginAuthorization(ctx);
  // The code C&D=1 holds two characters with a meaning in queries. Encoded they are %26 and %3D,
  // so the code stays one value of the key "c".
  EXPECT_EQ(other.VerificationURL, "https://portal.ifood.com.br/apps/code?c=C%26D%3D1");
  EXPECT_EQ(other.ExpiresAt, now + 90s);
}

TEST_F(DistributedTest, RefusesUserCodeAnswersOutOfShape) {
  auto c = Make();
  const std::string badAnswer = "iFood: resposta do código de vínculo inválida";
  const std::string badPortal = "iFood: endereço do Portal do Parceiro inválido";
  // `urls` is spliced in right after the verifier's closing quote, so it must be empty or begin
  // with its own comma.
  auto answer = [](const std::string& code, const std::string& verifier, const std::string& urls,
                   const std::string& expires) {
    return R"({"userCode":")" + code + R"(","authorizationCodeVerifier":")" + verifier + "\"" + urls +
           R"(,"expiresIn":)" + expires + "}";
  };
  const std::string complete = R"(,"verificationUrlComplete":"https://portal.ifood.com.br/apps/code?c=AB")";
  struct Case {
    std::string body, want;
  };
  // Each row breaks one thing, so the expected text shows which check refused it. The lengths are
  // one past the limits: 8001 against kMaxToken and 513 against kMaxCode. The row with both
  // addresses fails on the plain verificationUrl, which may carry no query even when the code in
  // it is right.
  const std::vector<Case> cases = {
      {answer("AB", "verifier-1", complete, "0"), badAnswer},
      {answer("AB", std::string(8001, 'v'), complete, "600"), badAnswer},
      {answer("A B", "verifier-1", complete, "600"), badAnswer},
      {answer(std::string(513, 'A'), "verifier-1", complete, "600"), badAnswer},
      {answer("AB", "", complete, "600"), badAnswer},
      {answer("AB", "verifier-1", "", "600"), badPortal},
      {answer("AB", "verifier-1", R"(,"verificationUrl":"https://portal.example.com/apps/code")", "600"), badPortal},
      {answer("AB", "verifier-1", R"(,"verificationUrlComplete":"https://portal.ifood.com.br/apps/code?c=XY")", "600"),
       badPortal},
      {answer("AB", "verifier-1", R"(,"verificationUrlComplete":"https://portal.ifood.com.br/apps/code?c=AB&next=x")",
              "600"),
       badPortal},
      {answer("AB", "verifier-1", complete + R"(,"verificationUrl":"https://portal.ifood.com.br/apps/code?c=AB")",
              "600"),
       badPortal},
      {"[1]", "iFood código de vínculo: resposta JSON inválida"},
  };
  for (const auto& k : cases) {
    // A scripted answer serves one request, and the fake then returns to its defaults, so each
    // case has to script its own.
    fake.Script("userCode", {200, {}, k.body});
    EXPECT_EQ(Failure([&] { c->BeginAuthorization(ctx); }), k.want) << k.body.substr(0, 120);
  }
  // Only a correct verificationUrlComplete is enough.
  fake.Script("userCode", {200, {}, answer("AB", "verifier-1", complete, "600")});
  EXPECT_EQ(c->BeginAuthorization(ctx).UserCode, "AB");

  fake.Script("userCode", {503, {{"Retry-After", "7"}}, ""});
  // Caught by type here, because the pause is a field of APIError and does not appear in its text.
  try {
    c->BeginAuthorization(ctx);
    FAIL();
  } catch (const APIError& e) {
    EXPECT_STREQ(e.what(), "iFood código de vínculo: HTTP 503");
    EXPECT_EQ(e.RetryAfter, 7s);
  }
}

TEST(ValidPortalURL, AcceptsOnlyThePortalCodePage) {
  const std::string host = "portal.ifood.com.br";
  struct Case {
    std::string address, code;
    bool want;
  };
  const std::vector<Case> cases = {
      {"https://portal.ifood.com.br/apps/code", "", true},
      {"https://Portal.IFOOD.com.br/apps/code?c=AB", "AB", true},
      {"https://portal.ifood.com.br/apps/code?c=A%2BB", "A+B", true},
      {"https://portal.ifood.com.br/apps/code?c=AB", "", false},
      {"https://portal.ifood.com.br/apps/code", "AB", false},
      {"http://portal.ifood.com.br/apps/code", "", false},
      {"HTTPS://portal.ifood.com.br/apps/code", "", false},
      {"https://portal.ifood.com.br:443/apps/code", "", false},
      {"https://user@portal.ifood.com.br/apps/code", "", false},
      {"https://portal.ifood.com.br.evil.com/apps/code", "", false},
      {"https://portal.ifood.com.br/apps/%63ode", "", false},
      {"https://portal.ifood.com.br/apps/code/", "", false},
      {"https://portal.ifood.com.br/apps/code#c=AB", "", false},
      {"https://portal.ifood.com.br/apps/code?", "", false},
      {"https://portal.ifood.com.br/apps/code?c=AB&c=AB", "AB", false},
      {"https://portal.ifood.com.br/apps/code?c=ab", "AB", false},
      {"https://portal.ifood.com.br/apps/code?c=A%ZZ", "A%ZZ", false},
      {"https://portal.ifood.com.br/apps/code?c=AB;x=1", "AB", false},
      {"https://portal.ifood.com.br/apps/code?c=A B", "A B", false},
      {"https://portal.ifood.com.br", "", false},
  };
  for (const auto& k : cases) EXPECT_EQ(validPortalURL(k.address, k.code, host), k.want) << k.address;
  // Form encoding writes a space as "+" and "&" as %26. The next check feeds the result back to
  // the validator, so the builder and the validator must agree on that encoding.
  EXPECT_EQ(PortalCodeURL(host, "A B&c"), "https://portal.ifood.com.br/apps/code?c=A+B%26c");
  EXPECT_TRUE(validPortalURL(PortalCodeURL(host, "A B&c"), "A B&c", host));
}

TEST_F(DistributedTest, CompletingTheLinkStoresTheGrantAndANewClientRefreshes) {
  auto c = Make();
  EXPECT_FALSE(c->Linked(ctx));
  // With nothing in the vault the call is refused before any traffic, which the empty request list
  // below confirms.
  EXPECT_EQ(Failure([&] { c->Poll(ctx, {kStore}); }), "iFood: vincule a loja ao Portal do Parceiro");
  EXPECT_TRUE(fake.Requests().empty());

  const AuthorizationLink link = c->BeginAuthorization(ctx);
  // Blanks around a pasted code are trimmed; the body below carries ABCD-EFGH alone. Blanks inside
  // a code are refused instead, as RefusesMalformedCodesAndTokens shows.
  c->CompleteAuthorization(ctx, " ABCD-EFGH \t", link.Verifier);
  auto tokens = fake.Requests("token");
  ASSERT_EQ(tokens.size(), 1u);
  // The whole body is compared, so the order of the fields counts: they go out sorted by name. The
  // client secret travels in the form, not in a header.
  EXPECT_EQ(tokens[0].body,
            "authorizationCode=ABCD-EFGH&authorizationCodeVerifier=verifier-1&clientId=app-id&"
            "clientSecret=" +
                kAppSecret + "&grantType=authorization_code");
  EXPECT_FALSE(tokens[0].HasHeader("Authorization"));
  EXPECT_TRUE(c->Linked(ctx));
  // Read through the inner vault, so this sees what was really stored and not what a client
  // remembers.
  EXPECT_EQ(vault->LoadRefreshToken(), "refresh-1");
  // The grant's access token is used as it is.
  c->Poll(ctx, {kStore});
  EXPECT_EQ(fake.Requests("polling").back().Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(fake.Requests("token").size(), 1u);

  // A new client (a restart) refreshes with the stored token; the rotated
  // one is stored before the next API request goes out.
  auto next = Make();
  // This client has made no request yet, so the answer can come only from the stored token.
  EXPECT_TRUE(next->Linked(ctx));
  // Counted before the poll, to place the save among the requests. If `before` is 3, the save must
  // see 4: a 3 would mean it ran ahead of the refresh, a 5 that the poll went out with the new
  // token still unsaved.
  const std::size_t before = fake.Requests().size();
  next->Poll(ctx, {kStore});
  tokens = fake.Requests("token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].body,
            "clientId=app-id&clientSecret=" + kAppSecret + "&grantType=refresh_token&refreshToken=refresh-1");
  EXPECT_EQ(vault->LoadRefreshToken(), "refresh-2");
  ASSERT_EQ(recording->saves.size(), 2u);
  EXPECT_EQ(recording->saves[1], before + 1);  // after the refresh, before the poll
  EXPECT_EQ(fake.Requests("polling").back().Header("Authorization"), "Bearer token-2");

  // An answer repeating the stored token writes nothing.
  fake.RevokeTokens();
  // The refresh token in this answer is the refresh-2 already stored, so the number of saves stays
  // at 2 while the new access token is used.
  fake.Script("token",
              {200, {}, R"({"accessToken":"token-x","refreshToken":"refresh-2","type":"bearer","expiresIn":60})"});
  next->Poll(ctx, {kStore});
  EXPECT_EQ(recording->saves.size(), 2u);
  EXPECT_EQ(fake.Requests("polling").back().Header("Authorization"), "Bearer token-x");
}

TEST_F(DistributedTest, RejectedRefreshLosesTheLinkUntilANewOne) {
  // The temporary client ends with this statement, so the next one has no access token in memory
  // and must refresh from the vault on its first call.
  Link(*Make());
  auto c = Make();
  fake.Script("token", {400, {}, ""});
  try {
    c->Poll(ctx, {kStore});
    FAIL();
  } catch (const std::exception& e) {
    // The exception caught is a join, so neither type can be caught directly; Is and As look
    // through its parts. The pointer from As is valid only while the exception lives, inside this
    // block.
    EXPECT_TRUE(Is<ErrLinkRequired>(e));
    ASSERT_NE(As<APIError>(e), nullptr);
    EXPECT_EQ(As<APIError>(e)->Status, 400);
  }
  const std::size_t seen = fake.Requests().size();
  // The refusal is remembered by the client: the second poll fails with the link text alone, and
  // the request count below proves that the marketplace was not asked again.
  EXPECT_EQ(Failure([&] { c->Poll(ctx, {kStore}); }), "iFood: vincule a loja ao Portal do Parceiro");
  EXPECT_FALSE(c->Linked(ctx));
  EXPECT_EQ(fake.Requests().size(), seen);

  // Completing a new link on the same client clears the remembered refusal; no restart is needed.
  Link(*c);
  EXPECT_TRUE(c->Linked(ctx));
  EXPECT_NO_THROW(c->Poll(ctx, {kStore}));

  // A server failure leaves the link in place: the next call refreshes again.
  auto later = Make();
  fake.Script("token", {500, {}, ""});
  EXPECT_EQ(Failure([&] { later->Poll(ctx, {kStore}); }), "iFood autenticação: HTTP 500");
  // A 500 says nothing about the refresh token, so unlike a 400 it must not cost the store its
  // link. The scripted answer is spent, and the next poll refreshes normally.
  EXPECT_TRUE(later->Linked(ctx));
  EXPECT_NO_THROW(later->Poll(ctx, {kStore}));
}

TEST_F(DistributedTest, VaultFailureKeepsTheGrantUntilItCanBeStored) {
  Link(*Make());  // the key file exists from here on
  auto c = Make();
  fs::rename(KeyFile(), keys / "saved.key");
  // A directory at the key file's path makes the vault fail both to load and to save.
  fs::create_directory(KeyFile());

  const AuthorizationLink link = c->BeginAuthorization(ctx);
  const std::string local = "iFood: não foi possível acessar a autorização local da loja";
  // The marketplace has already granted the tokens when this fails. The authorization code is
  // spent, so losing the grant here would force the owner to link again; that is why it waits in
  // memory.
  EXPECT_EQ(Failure([&] { c->CompleteAuthorization(ctx, "ABCD-EFGH", link.Verifier); }), local);
  EXPECT_EQ(Failure([&] { c->Linked(ctx); }), local);
  EXPECT_EQ(Failure([&] { c->Poll(ctx, {kStore}); }), local);

  // The directory has to go first, because a file cannot be renamed over it.
  fs::remove(KeyFile());
  fs::rename(keys / "saved.key", KeyFile());
  const std::size_t tokens = fake.Requests("token").size();
  c->Poll(ctx, {kStore});
  EXPECT_EQ(fake.Requests("token").size(), tokens);  // the waiting grant's access token
  // Tokens().back() is the access token the fake issued last, here the one from the exchange whose
  // save failed.
  EXPECT_EQ(fake.Requests("polling").back().Header("Authorization"), "Bearer " + fake.Tokens().back());
  // "token-" is 6 characters long, so substr(6) leaves the number. The fake gives both tokens of a
  // grant the same one: token-2 comes with refresh-2.
  EXPECT_EQ(vault->LoadRefreshToken(), "refresh-" + fake.Tokens().back().substr(6));
  EXPECT_TRUE(c->Linked(ctx));

  // Stored, but its access token expired meanwhile: refreshed at once.
  fs::rename(KeyFile(), keys / "saved.key");
  const AuthorizationLink again = c->BeginAuthorization(ctx);
  EXPECT_EQ(Failure([&] { c->CompleteAuthorization(ctx, "ABCD-EFGH", again.Verifier); }), local);
  fs::rename(keys / "saved.key", KeyFile());
  // Two hours outlast the waiting access token. The poll must then store the waiting refresh token
  // first and refresh with it, instead of sending the expired token.
  now += 2h;
  c->Poll(ctx, {kStore});
  EXPECT_NE(fake.Requests("token").back().body.find("grantType=refresh_token"), std::string::npos);
  EXPECT_EQ(fake.Requests("polling").back().Header("Authorization"), "Bearer " + fake.Tokens().back());
}

TEST_F(DistributedTest, RefusesMalformedCodesAndTokens) {
  auto c = Make();
  const std::string badCode = "iFood: código de autorização inválido";
  // An inner space, an inner tab, one byte over kMaxCode, and blanks alone, which trimming leaves
  // empty. None reaches the marketplace, as the request check below shows.
  for (const std::string& code :
       {std::string("AB CD"), std::string("AB\tCD"), std::string(513, 'A'), std::string("  ")}) {
    EXPECT_EQ(Failure([&] { c->CompleteAuthorization(ctx, code, "verifier-1"); }), badCode) << code.size();
  }
  EXPECT_EQ(Failure([&] { c->CompleteAuthorization(ctx, "ABCD", std::string(8001, 'v')); }), badCode);
  EXPECT_TRUE(fake.Requests().empty());

  struct Case {
    std::string answer, want;
  };
  // The last access token is written with a JSON escape and decodes to two bytes above 126,
  // outside what a printable token may hold.
  const std::vector<Case> exchanges = {
      {R"({"accessToken":"token-a","type":"bearer","expiresIn":60})", "iFood: token de renovação ausente ou inválido"},
      {R"({"accessToken":"token-a","refreshToken":"refresh a","type":"bearer","expiresIn":60})",
       "iFood: token de renovação ausente ou inválido"},
      {R"({"accessToken":"token-\u00e1","refreshToken":"refresh-a","type":"bearer","expiresIn":60})",
       "iFood autenticação: token de acesso inválido"},
  };
  for (const auto& k : exchanges) {
    fake.Script("token", {200, {}, k.answer});
    EXPECT_EQ(Failure([&] { c->CompleteAuthorization(ctx, "ABCD", "verifier-1"); }), k.want);
  }
  // A plain false, not a vault error, shows that no refused grant was left waiting to be stored.
  EXPECT_FALSE(c->Linked(ctx));
  EXPECT_EQ(vault->LoadRefreshToken(), "");

  // A rotated token out of shape is neither stored nor used.
  Link(*c);
  auto next = Make();
  fake.Script("token",
              {200, {}, R"({"accessToken":"token-b","refreshToken":"refresh b","type":"bearer","expiresIn":60})"});
  EXPECT_EQ(Failure([&] { next->Poll(ctx, {kStore}); }), "iFood: token de renovação inválido");
  // The stored token survives the bad answer, since the malformed one is refused before the save.
  EXPECT_EQ(vault->LoadRefreshToken(), "refresh-1");
}

TEST_F(DistributedTest, ClientCredentialsModeHasNoLink) {
  // Built with the public constructor and no vault, which is what makes it the client-credentials
  // mode.
  Client c(fake.Origin(), "app-id", kAppSecret, TransportOptions{Fake::CAFile()}, env::SystemNow);
  EXPECT_FALSE(c.IsDistributed());
  EXPECT_FALSE(c.Linked(ctx));
  const std::string only = "iFood: vínculo disponível apenas no modelo distribuído";
  EXPECT_EQ(Failure([&] { c.BeginAuthorization(ctx); }), only);
  EXPECT_EQ(Failure([&] { c.CompleteAuthorization(ctx, "ABCD", "verifier-1"); }), only);
  EXPECT_TRUE(fake.Requests().empty());
  // The distributed mode cannot work without a vault, so a null one is refused at construction and
  // not at the first token request.
  EXPECT_EQ(Failure([&] { newDistributedClient(fake.Origin(), "app-id", kAppSecret, nullptr, kPortalHost, std::nullopt,
                                                env::SystemNow); }),
            "iFood: não foi possível acessar a autorização local da loja");
}

}  // namespace
}  // namespace corvanel::ifood
