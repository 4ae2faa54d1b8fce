// The own credential change over a real SQLite store, and the PIN form.

#include "auth/credentials.h"

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlitestore/store.h"
#include "env/system.h"

namespace corvanel::auth {
namespace {

TEST(ValidPIN, OnlyFourToSixASCIIDigits) {
  for (const char* ok : {"0000", "12345", "987654"}) EXPECT_TRUE(ValidPIN(ok)) << ok;
  for (const char* bad : {"", "123", "1234567", "12a4", " 1234", "1234 ", "１２３４", "12.4", "-123"}) {
    EXPECT_FALSE(ValidPIN(bad)) << bad;
  }
}

TEST(HashPIN, CostTenAndVerifiable) {
  const std::string h = HashPIN("4321");
  EXPECT_EQ(h.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(CheckPassword(h, "4321"));
  EXPECT_FALSE(CheckPassword(h, "1234"));
  EXPECT_FALSE(CheckPassword(DummyPINHash, "1234"));
  EXPECT_EQ(DummyPINHash.substr(0, 7), "$2b$10$");
}

class UpdatePasswordTest : public ::testing::Test {
 protected:
  db::TempDir dir;
  std::unique_ptr<db::DB> database = db::OpenMigrated(dir / "auth.db");
  store::sqlite::Store st{database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom};
  Service svc{st.users, st.sessions, {WithCredentials(st.staff), WithCost(4), WithClock(env::SystemNow)}};
  std::int64_t est = 0;

  void SetUp() override { est = st.establishments.CreateEstablishment("Casa", "casa").ID; }

  store::User Add(const std::string& role) {
    static int n = 0;
    store::User u{.EstablishmentID = est, .Name = "Pessoa", .Email = role + std::to_string(++n) + "@casa.br",
                  .PasswordHash = svc.Hash("senha-atual"), .Role = role};
    st.users.CreateUser(u);
    return u;
  }
  bool Live(const std::string& token) {
    try {
      svc.Lookup(token);
      return true;
    } catch (const store::NotFound&) {
      return false;
    }
  }
  // The message UpdatePassword throws, or "" when it succeeds.
  std::string Change(const store::User& u, const std::string& current, const std::string& password,
                     const std::optional<std::string>& pin, const std::string& confirmation,
                     const std::string& sessionHash) {
    try {
      svc.UpdatePassword(u, current, password, pin, confirmation, sessionHash);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(UpdatePasswordTest, RulesInOrderAndNothingChangesOnFailure) {
  auto waiter = Add("waiter");
  auto manager = Add("manager");
  auto [wToken, wSession] = svc.Create(waiter);
  auto [wOther, wOtherSession] = svc.Create(waiter);
  auto [mToken, mSession] = svc.Create(manager);
  struct Case {
    const store::User* user;
    std::string current, password, confirmation;
    std::optional<std::string> pin;
    std::string error;
  };
  const std::vector<Case> cases = {
      {&waiter, "errada", "nova-senha-1", "nova-senha-1", std::nullopt, "Senha atual inválida."},
      {&waiter, "errada", "", "", "12ab", "Senha atual inválida."},  // the current password comes first
      {&waiter, "senha-atual", "nova-senha-1", "nova-senha-2", std::nullopt, "A confirmação da nova senha não confere."},
      {&waiter, "senha-atual", "", "nova-senha-1", std::nullopt, "A confirmação da nova senha não confere."},
      {&waiter, "senha-atual", "curta", "curta", std::nullopt, "senha inválida: use de 8 a 72 bytes"},
      {&waiter, "senha-atual", waiter.Email, waiter.Email, std::nullopt,
       "senha inválida: a senha não pode ser igual ao e-mail"},
      {&waiter, "senha-atual", "", "", std::nullopt, "Informe a nova senha."},
      {&manager, "senha-atual", "", "", "1234", "PIN disponível apenas para garçons."},
      {&manager, "senha-atual", "nova-senha-1", "nova-senha-1", "1234", "PIN disponível apenas para garçons."},
      {&waiter, "senha-atual", "", "", "12a4", "Informe um PIN de 4 a 6 dígitos."},
      {&waiter, "senha-atual", "", "", "1234567", "Informe um PIN de 4 a 6 dígitos."},
      {&waiter, "senha-atual", "", "", "１２３４", "Informe um PIN de 4 a 6 dígitos."},
  };
  for (const auto& c : cases) {
    const std::string& hash = c.user == &waiter ? wSession.TokenHash : mSession.TokenHash;
    EXPECT_EQ(Change(*c.user, c.current, c.password, c.pin, c.confirmation, hash), c.error)
        << c.user->Role << " " << c.password << " " << c.pin.value_or("-");
  }
  EXPECT_TRUE(CheckPassword(st.users.User(est, waiter.ID).PasswordHash, "senha-atual"));
  EXPECT_FALSE(st.users.User(est, waiter.ID).PINHash);
  EXPECT_TRUE(Live(wToken) && Live(wOther) && Live(mToken));
}

TEST_F(UpdatePasswordTest, NewPasswordKeepsTheAskingSessionOnly) {
  auto admin = Add("admin");
  auto [asking, askingSession] = svc.Create(admin);
  auto [other, otherSession] = svc.Create(admin);
  auto bystander = Add("admin");
  auto [theirs, theirSession] = svc.Create(bystander);

  EXPECT_EQ(Change(admin, "senha-atual", "nova-senha-1", std::nullopt, "nova-senha-1", askingSession.TokenHash), "");
  EXPECT_TRUE(svc.Authenticate(admin.Email, "nova-senha-1"));
  EXPECT_FALSE(svc.Authenticate(admin.Email, "senha-atual"));
  EXPECT_TRUE(Live(asking));
  EXPECT_FALSE(Live(other));
  EXPECT_TRUE(Live(theirs));  // another person's sessions stay

  // The change is bound to the asking session: once it is gone, nothing changes.
  st.sessions.DeleteSession(askingSession.TokenHash);
  EXPECT_EQ(Change(admin, "nova-senha-1", "nova-senha-2", std::nullopt, "nova-senha-2", askingSession.TokenHash),
            "conflict");
  EXPECT_TRUE(svc.Authenticate(admin.Email, "nova-senha-1"));
}

TEST_F(UpdatePasswordTest, WaiterChangesOnlyThePIN) {
  auto waiter = Add("waiter");
  const std::string before = st.users.User(est, waiter.ID).PasswordHash;
  auto [asking, askingSession] = svc.Create(waiter);
  auto [other, otherSession] = svc.Create(waiter);

  EXPECT_EQ(Change(waiter, "senha-atual", "", "4321", "", askingSession.TokenHash), "");
  const store::User after = st.users.User(est, waiter.ID);
  EXPECT_EQ(after.PasswordHash, before);
  ASSERT_TRUE(after.PINHash);
  EXPECT_TRUE(CheckPassword(*after.PINHash, "4321"));
  EXPECT_EQ(after.PINHash->find("4321"), std::string::npos);
  EXPECT_TRUE(Live(asking));
  EXPECT_FALSE(Live(other));
}

}  // namespace
}  // namespace corvanel::auth
