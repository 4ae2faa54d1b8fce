// The setup area: first-run setup's steps in one unit of work, and the
// maintenance password reset.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

// Runs the setup steps on a test database, grouped into one unit of work or called one by one, and
// checks the outcome through the stores and with direct SQL. The helper inserts an administrator
// with the hash "old" and returns the record with its new id, which the later calls need.
class SetupAreaTest : public StoreTest {
 protected:
  store::SetupStore& setup = store.SetupDB();

  store::User admin(std::int64_t est, std::string email) {
    store::User u;
    u.EstablishmentID = est;
    u.Name = "Ana";
    u.Email = std::move(email);
    u.PasswordHash = "old";
    setup.CreateSetupAdmin(u);
    return u;
  }
};

TEST_F(SetupAreaTest, StepsSeeEachOtherInsideOneUnitAndRollBackTogether) {
  EXPECT_THROW(setup.Work().Run([&] {
    const std::int64_t est = setup.CreateSetupEstablishment("Bar", "bar");
    // Nothing is committed yet, so the lookup finds the row only because it reads on the writer's
    // connection.
    EXPECT_EQ(setup.EstablishmentIDBySlug("bar"), est);
    admin(est, "ana@bar.com");
    EXPECT_TRUE(setup.HasUsers());
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_FALSE(setup.HasUsers());
  EXPECT_EQ(setup.EstablishmentIDBySlug("bar"), std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM call_buttons"), 0);

  // The same slug is accepted again, which it would not be if the failed unit had left its row
  // behind.
  const std::int64_t est = setup.Work().Run([&] { return setup.CreateSetupEstablishment("Bar", "bar"); });
  EXPECT_EQ(text("SELECT group_concat(kind || ':' || label, ',') FROM (SELECT kind, label FROM call_buttons "
                 "WHERE kind IN ('waiter', 'bill') ORDER BY sort_order)"),
            "waiter:Chamar garçom,bill:Pedir a conta");
  store::User u = admin(est, "ana@bar.com");
  EXPECT_EQ(store.users.User(est, u.ID).Role, "admin");
}

TEST_F(SetupAreaTest, ResetPasswordChangesTheHashAndEndsEverySession) {
  const std::int64_t est = setup.CreateSetupEstablishment("Bar", "bar");
  store::User u = admin(est, "ana@bar.com");
  store::Session s;
  s.TokenHash = "t1";
  s.UserID = u.ID;
  s.CSRFToken = "c";
  s.ExpiresAt = clock + std::chrono::hours(1);
  store.sessions.CreateSession(s);

  // The user id is right but the establishment is not; the session must survive the refused call.
  EXPECT_THROW(setup.ResetPassword(est + 1, u.ID, "new"), store::NotFound);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1);

  setup.ResetPassword(est, u.ID, "new");
  EXPECT_EQ(store.users.User(est, u.ID).PasswordHash, "new");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 0);
}

}  // namespace
}  // namespace corvanel::store::sqlite
