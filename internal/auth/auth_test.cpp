#include "auth/auth.h"

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlitestore/store.h"
#include "env/system.h"

namespace corvanel::auth {
namespace {

using namespace std::chrono;

class AuthTest : public ::testing::Test {
 protected:
  db::TempDir dir;
  std::unique_ptr<db::DB> database = db::OpenMigrated(dir / "auth.db");
  store::Time now = store::Time{} + hours(24 * 365 * 56);
  store::sqlite::Store st{database->Writer(), database->Reader(), [this] { return now; }, env::SystemRandom};
  Service svc{st.users, st.sessions, {WithCredentials(st.staff), WithCost(4), WithClock([this] { return now; })}};

  store::User AddUser(std::string email, std::string password, std::string role, bool active = true) {
    static int n = 0;
    auto e = st.establishments.CreateEstablishment("Casa", "casa-" + std::to_string(++n));
    store::User u;
    u.EstablishmentID = e.ID;
    u.Name = "Pessoa";
    u.Email = std::move(email);
    u.PasswordHash = svc.Hash(password);
    u.Role = std::move(role);
    u.Active = active;
    st.users.CreateUser(u);
    return u;
  }
};

TEST(ValidatePassword, LengthInBytesFirstThenEmail) {
  struct Case {
    std::string email, password, error;
  };
  const std::string len = "senha inválida: use de 8 a 72 bytes";
  const std::string same = "senha inválida: a senha não pode ser igual ao e-mail";
  const std::vector<Case> cases = {
      {"a@b.c", std::string(8, 'x'), ""},
      {"a@b.c", std::string(72, 'x'), ""},
      {"a@b.c", std::string(7, 'x'), len},
      {"a@b.c", std::string(73, 'x'), len},
      {"a@b.c", [] { std::string s; for (int i = 0; i < 40; ++i) s += "é"; return s; }(), len},
      {"Ana.Silva@Exemplo.com", "ana.silva@EXEMPLO.COM", same},
      {"ÉLOÍSA@x.br", "éloísa@X.BR", same},
      {"a@b.c", "a@b.c", len},
  };
  for (const auto& c : cases) {
    std::string err;
    try {
      ValidatePassword(c.email, c.password);
    } catch (const PasswordRefused& e) {
      err = e.what();
    }
    EXPECT_EQ(err, c.error) << c.password;
  }
}

TEST(Tokens, ShapesOfTokensAndHashes) {
  std::string t = RandomToken();
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(RandomToken(), t);
  EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CheckPassword, BcryptAtTheDefaultCostUsesPrefix2b) {
  db::TempDir dir;
  auto database = db::Open(dir / "x.db");
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  Service svc(st.users, st.sessions, {WithCredentials(st.staff), WithCost(4), WithClock(env::SystemNow)});
  std::string h = svc.Hash("correct horse");
  EXPECT_EQ(h.rfind("$2b$04$", 0), 0u) << h;
  EXPECT_TRUE(CheckPassword(h, "correct horse"));
  EXPECT_FALSE(CheckPassword(h, "correct hors"));
  EXPECT_FALSE(CheckPassword("", "x"));
  // A NUL would shorten the hashed text: refused when hashing, never matching.
  EXPECT_THROW(svc.Hash(std::string("abc\0defghij", 11)), std::runtime_error);
  EXPECT_FALSE(CheckPassword(h, std::string("correct horse\0x", 15)));
}

TEST_F(AuthTest, AuthenticateOnlyActiveUsersWithTheRightPassword) {
  AddUser("ana@casa.br", "senha-forte-1", "admin");
  AddUser("bia@casa.br", "senha-forte-2", "waiter", /*active=*/false);

  auto ok = svc.Authenticate("  ana@casa.br ", "senha-forte-1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Email, "ana@casa.br");
  EXPECT_FALSE(svc.Authenticate("ana@casa.br", "senha-errada").has_value());
  EXPECT_FALSE(svc.Authenticate("ninguem@casa.br", "senha-forte-1").has_value());
  EXPECT_FALSE(svc.Authenticate("bia@casa.br", "senha-forte-2").has_value());
}

TEST_F(AuthTest, SessionLifetimeByRoleAndDevice) {
  struct Case {
    std::string role;
    bool device;
    hours lifetime;
  };
  const std::vector<Case> cases = {
      {"admin", false, hours(24 * 7)},
      {"waiter", false, hours(24)},
      {"waiter", true, hours(24 * 30)},
      {"manager", false, hours(24 * 7)},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto u = AddUser("p" + std::to_string(++i) + "@casa.br", "senha-forte-1", c.role);
    auto [token, session] = svc.Create(u, c.device);
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(session.TokenHash, TokenHash(token));
    EXPECT_EQ(session.CSRFToken.size(), 43u);
    EXPECT_EQ(session.ExpiresAt - now, c.lifetime) << c.role;

    auto [found, user] = svc.Lookup(token);
    EXPECT_EQ(found.TokenHash, session.TokenHash);
    EXPECT_EQ(user.ID, u.ID);
    svc.Delete(token);
    EXPECT_THROW(svc.Lookup(token), store::NotFound);
  }
}

}  // namespace
}  // namespace corvanel::auth
