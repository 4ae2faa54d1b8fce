// Account links: invitations issued, re-issued, cancelled and accepted once;
// resets superseded, expired and accepted once.

#include <gtest/gtest.h>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::hours;

// Shared setup: one establishment per test, plus helpers that create accounts and session rows.
// Expiries are set relative to clock, which the tests move forward to make links lapse.
class InvitationsTest : public StoreTest {
 protected:
  std::int64_t est = store.establishments.CreateEstablishment("Casa", "casa").ID;

  // Starts with the hash "old", so a reset's new value is visible. Callers use the ID that
  // CreateUser writes into u.
  store::User Active(const std::string& email) {
    store::User u{.EstablishmentID = est, .Name = "Ana", .Email = email, .PasswordHash = "old", .Role = "admin"};
    store.users.CreateUser(u);
    return u;
  }
  // Issues a link valid for 168 hours from the test clock and returns the user with the ID that
  // CreateInvite filled in.
  store::User Invite(const std::string& email, const std::string& hash, std::optional<std::int64_t> sector = {}) {
    store::User u{.EstablishmentID = est, .Name = "Caio", .Email = email, .PasswordHash = "placeholder", .Role = "waiter"};
    store.accountLinks.CreateInvite(u,
                                    AccountLink{.SectorID = sector, .Hash = hash, .ExpiresAt = clock + hours(7 * 24)});
    return u;
  }
  // Puts one row in each session table, so that a later count of zero proves AcceptLink deleted
  // it. The tag keeps the token hashes apart.
  void Sessions(std::int64_t userID, const std::string& tag) {
    store.sessions.CreateSession(
        {.TokenHash = "s-" + tag, .UserID = userID, .CSRFToken = "c", .ExpiresAt = clock + hours(24)});
    exec("INSERT INTO tv_device_sessions (token_hash, tv_token, user_id, expires_at) VALUES ('tv-" + tag + "', 't', " +
         std::to_string(userID) + ", '2030-01-01T00:00:00.000Z')");
  }
  std::int64_t Count(const std::string& table, std::int64_t userID) {
    return scalar("SELECT COUNT(*) FROM " + table + " WHERE user_id = " + std::to_string(userID));
  }
};

// Follows one invitation from issue to acceptance, then checks that the spent link neither
// resolves nor changes the account.
TEST_F(InvitationsTest, InvitationIsAcceptedOnce) {
  exec("INSERT INTO sectors (id, establishment_id, name) VALUES (7, " + std::to_string(est) + ", 'Varanda')");
  auto u = Invite("caio@casa.br", "h1", 7);
  ASSERT_GT(u.ID, 0);
  EXPECT_FALSE(store.users.User(est, u.ID).Active);
  EXPECT_EQ(store.accountLinks.PendingInvites(est), std::set<std::int64_t>{u.ID});
  EXPECT_EQ(store.accountLinks.LinkUser("h1", true).ID, u.ID);
  EXPECT_THROW(store.accountLinks.LinkUser("h1", false), NotFound);  // not a reset

  // The sessions are planted before acceptance, as the zero counts further down would otherwise
  // prove nothing.
  Sessions(u.ID, "caio");
  store.accountLinks.AcceptLink("h1", true, "new", "pinhash");
  auto now = store.users.User(est, u.ID);
  EXPECT_TRUE(now.Active);
  EXPECT_EQ(now.PasswordHash, "new");
  EXPECT_EQ(now.PINHash, "pinhash");
  EXPECT_EQ(Count("sessions", u.ID), 0);
  EXPECT_EQ(Count("tv_device_sessions", u.ID), 0);
  EXPECT_TRUE(store.accountLinks.PendingInvites(est).empty());

  EXPECT_THROW(store.accountLinks.LinkUser("h1", true), NotFound);
  // The refused second call carries a different password, so the check after it shows that the
  // failure came before the account was written.
  EXPECT_THROW(store.accountLinks.AcceptLink("h1", true, "again", ""), NotFound);
  EXPECT_EQ(store.users.User(est, u.ID).PasswordHash, "new");
}

TEST_F(InvitationsTest, CreateRefusesForeignSectorAndTakenEmail) {
  auto far = store.establishments.CreateEstablishment("Longe", "longe").ID;
  exec("INSERT INTO sectors (id, establishment_id, name) VALUES (9, " + std::to_string(far) + ", 'Deles')");
  // Sector 9 exists but belongs to the other establishment, so the sector check throws before the
  // user row is inserted.
  EXPECT_THROW(Invite("x@casa.br", "h1", 9), NotFound);
  Active("ana@casa.br");
  // Differs from the existing address in letter case alone, and must still count as taken.
  EXPECT_THROW(Invite("ANA@casa.br", "h2"), Duplicate);
  // Nothing of a refused invitation stays.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invites"), 0);
  // The one user left is the account made by Active.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
}

// Covers the gap between live and pending: a lapsed link stops working, yet its invitation can
// still be listed, replaced and cancelled.
TEST_F(InvitationsTest, ExpiredInvitationStaysPendingAndReissueReplacesIt) {
  exec("INSERT INTO sectors (id, establishment_id, name) VALUES (7, " + std::to_string(est) + ", 'Varanda')");
  auto u = Invite("caio@casa.br", "h1", 7);
  // Moves to 169 hours after issue, one hour past the 168-hour expiry.
  clock += hours(7 * 24 + 1);
  EXPECT_THROW(store.accountLinks.LinkUser("h1", true), NotFound);
  EXPECT_THROW(store.accountLinks.AcceptLink("h1", true, "p", ""), NotFound);
  EXPECT_EQ(store.accountLinks.PendingInvites(est).count(u.ID), 1u);

  // Sector 99 was never created. The call still succeeds because ReplaceInvite takes the sector
  // from the old row, which is 7.
  store.accountLinks.ReplaceInvite(est, u.ID,
                                   AccountLink{.SectorID = 99, .Hash = "h2", .ExpiresAt = clock + hours(7 * 24)});
  EXPECT_EQ(scalar("SELECT sector_id FROM invites WHERE token_hash = 'h2'"), 7);  // the sector is kept
  EXPECT_EQ(store.accountLinks.LinkUser("h2", true).ID, u.ID);
  // Another establishment cannot re-issue or cancel it.
  auto far = store.establishments.CreateEstablishment("Longe", "longe").ID;
  // Both calls from the other establishment must fail without touching h2, which the cancellation
  // below still needs open.
  EXPECT_THROW(store.accountLinks.ReplaceInvite(far, u.ID, AccountLink{.Hash = "h3", .ExpiresAt = clock}), NotFound);
  EXPECT_THROW(store.accountLinks.CancelInvite(far, u.ID), NotFound);

  store.accountLinks.CancelInvite(est, u.ID);
  EXPECT_THROW(store.accountLinks.LinkUser("h2", true), NotFound);
  EXPECT_TRUE(store.accountLinks.PendingInvites(est).empty());
  // With the invitation cancelled, nothing is open any more, so neither a second cancel nor a
  // re-issue finds a row.
  EXPECT_THROW(store.accountLinks.CancelInvite(est, u.ID), NotFound);
  EXPECT_THROW(store.accountLinks.ReplaceInvite(est, u.ID, AccountLink{.Hash = "h4", .ExpiresAt = clock}), NotFound);
}

// Takes several resets of one account through each way a reset can die: superseded, used, expired,
// and account deactivated.
TEST_F(InvitationsTest, ResetsSupersedeExpireAndWorkOnce) {
  auto u = Active("ana@casa.br");
  store.accountLinks.CreateReset({.UserID = u.ID, .Hash = "r1", .ExpiresAt = clock + hours(1)});
  // Creating r2 marks r1 used, though r1 has not expired.
  store.accountLinks.CreateReset({.UserID = u.ID, .Hash = "r2", .ExpiresAt = clock + hours(1)});
  EXPECT_THROW(store.accountLinks.LinkUser("r1", false), NotFound);  // superseded
  EXPECT_EQ(store.accountLinks.LinkUser("r2", false).ID, u.ID);
  EXPECT_THROW(store.accountLinks.LinkUser("r2", true), NotFound);  // not an invitation

  Sessions(u.ID, "ana");
  // The PIN argument is given to show that a reset drops it: PINHash must stay empty afterwards.
  store.accountLinks.AcceptLink("r2", false, "new", "ignored");
  auto now = store.users.User(est, u.ID);
  EXPECT_EQ(now.PasswordHash, "new");
  EXPECT_FALSE(now.PINHash);
  EXPECT_EQ(Count("sessions", u.ID), 0);
  EXPECT_EQ(Count("tv_device_sessions", u.ID), 0);
  EXPECT_THROW(store.accountLinks.AcceptLink("r2", false, "again", ""), NotFound);

  // Expired after an hour.
  store.accountLinks.CreateReset({.UserID = u.ID, .Hash = "r3", .ExpiresAt = clock + hours(1)});
  // Lands exactly on the expiry instant, which pins down the strict comparison: equal already
  // counts as expired.
  clock += hours(1);
  EXPECT_THROW(store.accountLinks.LinkUser("r3", false), NotFound);

  // An inactive account gets no reset row and no error; a reset of an account
  // deactivated since is dead.
  store.accountLinks.CreateReset({.UserID = u.ID, .Hash = "r4", .ExpiresAt = clock + hours(1)});
  // r4 was issued while the account was active and has neither been used nor expired, so the
  // account's state alone makes the lookup fail.
  exec("UPDATE users SET active = 0 WHERE id = " + std::to_string(u.ID));
  EXPECT_THROW(store.accountLinks.LinkUser("r4", false), NotFound);
  store.accountLinks.CreateReset({.UserID = u.ID, .Hash = "r5", .ExpiresAt = clock + hours(1)});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM password_resets WHERE token_hash = 'r5'"), 0);
}

// Guards the step in AcceptLink that closes open resets. While the account is inactive r1 is dead
// anyway; activation would bring it to life.
TEST_F(InvitationsTest, AcceptingAnInvitationUsesUpOpenResets) {
  auto u = Invite("caio@casa.br", "h1");
  // A reset row made while the account was active elsewhere in its life.
  exec("INSERT INTO password_resets (token_hash, user_id, expires_at) VALUES ('r1', " + std::to_string(u.ID) +
       ", '2030-01-01T00:00:00.000Z')");
  // The empty PIN hash must end up as no PIN at all, checked on the next line.
  store.accountLinks.AcceptLink("h1", true, "new", "");
  EXPECT_FALSE(store.users.User(est, u.ID).PINHash);
  EXPECT_THROW(store.accountLinks.LinkUser("r1", false), NotFound);
}

}  // namespace
}  // namespace corvanel::store::sqlite
