/*
 * Runs Create against a freshly migrated SQLite file and reads the tables back to see what was
 * written. One test spoils a valid input one field at a time and expects the message and no rows;
 * the other creates an administrator, then adds a second one and provokes a duplicate on the same
 * database.
 */
#include "setup/setup.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlitestore/store.h"
#include "env/system.h"

namespace corvanel::setup {
namespace {

class SetupTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the file lives in dir, st uses the
  // connections of database, and accounts uses st.
  db::TempDir dir;
  std::unique_ptr<db::DB> database = db::OpenMigrated(dir / "setup.db");
  store::sqlite::Store st{database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom};
  auth::Service accounts{st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithCost(4), auth::WithClock(env::SystemNow)}};

  // The SQL must give at least one row, since the result of executeStep is not checked; COUNT(*)
  // does so even on an empty table.
  std::int64_t Count(const char* sql) {
    auto conn = database->Writer().Acquire();
    auto stmt = conn.Prepare(sql);
    stmt->executeStep();
    return stmt->getColumn(0).getInt64();
  }

  // The spaces and capitals are there so that a successful Create also proves the trimming and
  // lowercasing.
  static Input Valid() { return Input{" Bar do Zé ", "bar-do-ze", " Ana ", " Ana@Bar.com.br ", "senha-forte-1"}; }
};

TEST_F(SetupTest, RefusesBadInputWithoutWritingAnything) {
  struct Case {
    std::function<void(Input&)> change;
    std::string error;
  };
  const std::string slug = "identificador inválido: use de 2 a 60 letras minúsculas, números ou hífens";
  // Each change spoils one field, so the message shows which check refused it. Lengths sit just
  // outside the limits: slugs of 1 and 61 characters against 2 to 60, a password of 7 bytes
  // against 8.
  const std::vector<Case> cases = {
      {[](Input& i) { i.Slug = "a"; }, slug},
      {[](Input& i) { i.Slug = "Bar"; }, slug},
      {[](Input& i) { i.Slug = "bar_do"; }, slug},
      {[](Input& i) { i.Slug = std::string(61, 'a'); }, slug},
      {[](Input& i) { i.Slug = " bar "; }, slug},
      {[](Input& i) { i.AdminName = "  "; }, "informe os nomes do estabelecimento e do administrador"},
      {[](Input& i) { i.EstablishmentName = ""; }, "informe os nomes do estabelecimento e do administrador"},
      {[](Input& i) { i.Email = "Ana <ana@bar.com.br>"; }, "e-mail inválido"},
      {[](Input& i) { i.Email = "ana"; }, "e-mail inválido"},
      {[](Input& i) { i.Password = "1234567"; }, "senha inválida: use de 8 a 72 bytes"},
      {[](Input& i) { i.Password = "ANA@bar.com.br"; }, "senha inválida: a senha não pode ser igual ao e-mail"},
  };
  for (const auto& c : cases) {
    Input in = Valid();
    c.change(in);
    std::string err;
    try {
      Create(st.setup, accounts, true, in);
    } catch (const std::exception& e) {
      err = e.what();
    }
    EXPECT_EQ(err, c.error) << in.Slug << "|" << in.Email << "|" << in.Password;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM establishments"), 0);
  EXPECT_FALSE(HasUsers(st.setup));
}

TEST_F(SetupTest, CreatesEstablishmentButtonsAndAdministrator) {
  store::User u = Create(st.setup, accounts, true, Valid());
  EXPECT_GT(u.ID, 0);
  EXPECT_EQ(u.Name, "Ana");
  EXPECT_EQ(u.Email, "ana@bar.com.br");
  EXPECT_EQ(u.Role, "admin");
  EXPECT_TRUE(auth::CheckPassword(u.PasswordHash, "senha-forte-1"));
  EXPECT_TRUE(HasUsers(st.setup));
  EXPECT_EQ(st.establishments.EstablishmentBySlug("bar-do-ze").Name, "Bar do Zé");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM call_buttons WHERE kind IN ('waiter','bill')"), 2);
  EXPECT_TRUE(accounts.Authenticate("ANA@bar.com.br", "senha-forte-1").has_value());

  // Setup pages: only on an empty database.
  Input second = Valid();
  // A new e-mail leaves the existing user as the only reason to refuse.
  second.Email = "bia@bar.com.br";
  EXPECT_THROW(Create(st.setup, accounts, true, second), AlreadyDone);
  // The command adds an administrator to the existing establishment, keeping its name.
  second.EstablishmentName = "Outro nome";
  store::User b = Create(st.setup, accounts, false, second);
  EXPECT_EQ(b.EstablishmentID, u.EstablishmentID);
  EXPECT_EQ(st.establishments.EstablishmentBySlug("bar-do-ze").Name, "Bar do Zé");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM call_buttons WHERE kind IN ('waiter','bill')"), 2);

  // A taken e-mail, in any letter case, is a duplicate and leaves nothing behind.
  Input dup = Valid();
  // The new slug makes Create insert an establishment before the administrator fails, so the count
  // of 1 below shows that the insert was rolled back.
  dup.Slug = "outra-casa";
  dup.Email = "BIA@bar.com.br";
  EXPECT_THROW(Create(st.setup, accounts, false, dup), store::Duplicate);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM establishments"), 1);
}

}  // namespace
}  // namespace corvanel::setup
