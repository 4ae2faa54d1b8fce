// Staff administration on accounts: the last-administrator guard, session
// revocation, the own credential change, the waiter lookups and deletion.

#include "sqlitestore/staff_users.h"

#include <gtest/gtest.h>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

// Checks the staff area against a real database, reading results back through the store and
// through plain SQL on the tables. Add creates accounts, Sessions gives a person one row in each
// of the two session tables, and Count tells whether a change kept or ended them. The tests build
// their people first, change them through staff, then look at the account and its sessions. A test
// that takes an administrator out of service needs a second active one beforehand, as the guard
// refuses to lose the last.
class StaffUsersTest : public StoreTest {
 protected:
  StaffUsers& staff = store.staff;  // the staff area of the fixture's store, on its clock
  // Runs while the fixture is constructed, after its StoreTest base, so Add can already fall back
  // on this establishment in the test body.
  std::int64_t est = store.establishments.CreateEstablishment("Casa", "casa").ID;

  // An establishment of 0 stands for est, because a default argument cannot name a non-static
  // member. The user is returned after CreateUser so that tests can go on with its ID and e-mail.
  store::User Add(std::string name, std::string role, bool active = true, std::int64_t establishment = 0) {
    // Shared by all tests of the process, so addresses never repeat but their numbers depend on
    // what ran before. Tests take the address from the returned user instead of writing it out.
    static int n = 0;
    store::User u{.EstablishmentID = establishment ? establishment : est, .Name = std::move(name),
                  .Email = "p" + std::to_string(++n) + "@casa.br", .PasswordHash = "hash", .Role = std::move(role),
                  .Active = active};
    store.users.CreateUser(u);
    return u;
  }
  // A staff session and a TV device session of the person.
  void Sessions(std::int64_t userID, const std::string& tag) {
    // The tag "a" gives the hashes s-a and tv-a, which lets a test name the very session it
    // expects to survive.
    store::Session s{.TokenHash = "s-" + tag, .UserID = userID, .CSRFToken = "c", .ExpiresAt = clock + std::chrono::hours(24)};
    store.sessions.CreateSession(s);
    // The tag is pasted into the SQL text, so it must not contain a single quote.
    exec("INSERT INTO tv_device_sessions (token_hash, tv_token, user_id, expires_at) VALUES ('tv-" + tag + "', 't', " +
         std::to_string(userID) + ", '2030-01-01T00:00:00.000Z')");
  }
  // Works for both session tables because each has a user_id column.
  std::int64_t Count(const std::string& table, std::int64_t userID) {
    return scalar("SELECT COUNT(*) FROM " + table + " WHERE user_id = " + std::to_string(userID));
  }
};

TEST_F(StaffUsersTest, LastActiveAdministratorIsKept) {
  auto ana = Add("Ana", "admin");
  // Deactivation, demotion and deletion would each leave the establishment without an active
  // administrator, so all three meet the same guard.
  EXPECT_THROW(staff.UpdateUser(est, ana.ID, "Ana", "admin", false), LastActiveAdmin);
  EXPECT_THROW(staff.UpdateUser(est, ana.ID, "Ana", "manager", true), LastActiveAdmin);
  EXPECT_THROW(staff.DeleteUser(est, ana.ID, 0), LastActiveAdmin);
  EXPECT_EQ(store.users.User(est, ana.ID).Role, "admin");  // rolled back

  // With a second administrator the first may go; the sessions end with it.
  auto bia = Add("Bia", "admin");
  Sessions(ana.ID, "ana");
  // The role stays admin, so it is the deactivation alone that ends the sessions.
  staff.UpdateUser(est, ana.ID, "Ana", "admin", false);
  EXPECT_FALSE(store.users.User(est, ana.ID).Active);
  EXPECT_EQ(Count("sessions", ana.ID), 0);
  EXPECT_EQ(Count("tv_device_sessions", ana.ID), 0);
  // An inactive administrator does not count for the guard.
  EXPECT_THROW(staff.UpdateUser(est, bia.ID, "Bia", "waiter", true), LastActiveAdmin);
}

TEST_F(StaffUsersTest, RoleChangesRevokeOnlyAroundCouriers) {
  // Keeps an active administrator beside Caio, so the guard has no part in the role changes below.
  Add("Admin", "admin");
  auto w = Add("Caio", "waiter");
  struct Case {
    std::string role;
    bool revoked;
  };
  // The cases run in order on one person, each starting from the role the last one left: waiter to
  // manager and back keeps the sessions, waiter to courier ends them, courier to courier keeps
  // them, courier to admin ends them.
  for (const Case& c : {Case{"manager", false}, Case{"waiter", false}, Case{"courier", true}, Case{"courier", false},
                        Case{"admin", true}}) {
    // The tables are empty at this point, so the count is 0 and the tags read manager0, waiter0
    // and so on.
    Sessions(w.ID, c.role + std::to_string(Count("sessions", w.ID)));
    staff.UpdateUser(est, w.ID, "Caio", c.role, true);
    EXPECT_EQ(Count("sessions", w.ID) == 0, c.revoked) << c.role;
    // Clears what a case kept, so the next one counts only its own sessions and can use courier0 a
    // second time.
    exec("DELETE FROM sessions; DELETE FROM tv_device_sessions");
  }
  // Renaming and a new e-mail keep the sessions; a taken e-mail is Duplicate.
  Sessions(w.ID, "x");
  // Caio is already an administrator from the last case, so only the name and the e-mail change
  // here.
  staff.UpdateUser(est, w.ID, "Caio Lima", "admin", true, "caio@casa.br");
  EXPECT_EQ(store.users.User(est, w.ID).Email, "caio@casa.br");
  EXPECT_EQ(Count("sessions", w.ID), 1);
  auto other = Add("Outro", "waiter");
  // The address differs from Caio's in letter case alone and still counts as taken.
  EXPECT_THROW(staff.UpdateUser(est, other.ID, "Outro", "waiter", true, "CAIO@casa.br"), Duplicate);
  // Another establishment's account is not found.
  auto far = store.establishments.CreateEstablishment("Longe", "longe").ID;
  EXPECT_THROW(staff.UpdateUser(far, w.ID, "X", "waiter", true), NotFound);
}

TEST_F(StaffUsersTest, PasswordAndPINSetByAnAdministratorRevoke) {
  auto w = Add("Dani", "waiter");
  auto m = Add("Gil", "manager");
  Sessions(w.ID, "w");
  staff.SetPIN(est, w.ID, "pinhash");
  EXPECT_EQ(store.users.User(est, w.ID).PINHash, "pinhash");
  EXPECT_EQ(Count("sessions", w.ID), 0);
  // An empty hash removes the PIN: the field then reads as absent, not as an empty text.
  staff.SetPIN(est, w.ID, "");
  EXPECT_FALSE(store.users.User(est, w.ID).PINHash.has_value());
  // Gil is a manager, and setting a PIN on that account answers as if it did not exist.
  EXPECT_THROW(staff.SetPIN(est, m.ID, "pinhash"), NotFound);

  Sessions(m.ID, "m");
  staff.SetPassword(est, m.ID, "newhash");
  EXPECT_EQ(store.users.User(est, m.ID).PasswordHash, "newhash");
  EXPECT_EQ(Count("sessions", m.ID), 0);
  EXPECT_EQ(Count("tv_device_sessions", m.ID), 0);
}

TEST_F(StaffUsersTest, OwnCredentialChangeKeepsTheAskingSession) {
  auto w = Add("Eva", "waiter");
  Sessions(w.ID, "a");
  // Two more sessions of the same person, so the change has others to end besides s-a.
  store.sessions.CreateSession(
      {.TokenHash = "s-b", .UserID = w.ID, .CSRFToken = "c", .ExpiresAt = clock + std::chrono::hours(1)});
  store.sessions.CreateSession(
      {.TokenHash = "s-c", .UserID = w.ID, .CSRFToken = "c", .ExpiresAt = clock + std::chrono::hours(1)});
  staff.UpdateCredentials(est, w.ID, "hash", "hash2", std::string("pin2"), "s-a");
  EXPECT_EQ(store.users.User(est, w.ID).PasswordHash, "hash2");
  EXPECT_EQ(store.users.User(est, w.ID).PINHash, "pin2");
  // Joins the hashes of the whole table, so a second survivor would show up as a longer text.
  EXPECT_EQ(text("SELECT group_concat(token_hash) FROM sessions"), "s-a");
  EXPECT_EQ(Count("tv_device_sessions", w.ID), 0);

  // No PIN given keeps it; an empty one clears it.
  staff.UpdateCredentials(est, w.ID, "hash2", "hash3", std::nullopt, "s-a");
  EXPECT_EQ(store.users.User(est, w.ID).PINHash, "pin2");
  staff.UpdateCredentials(est, w.ID, "hash3", "hash4", std::string(), "s-a");
  EXPECT_FALSE(store.users.User(est, w.ID).PINHash.has_value());

  // A stale old hash, a missing session, an inactive account: conflict.
  EXPECT_THROW(staff.UpdateCredentials(est, w.ID, "hash3", "x", std::nullopt, "s-a"), Conflict);
  // The old hash is right this time, so the unknown session is the only cause of the conflict.
  EXPECT_THROW(staff.UpdateCredentials(est, w.ID, "hash4", "x", std::nullopt, "s-gone"), Conflict);
  // Plain SQL ends no sessions, so s-a still exists and the refusal below comes from the inactive
  // account.
  exec("UPDATE users SET active = 0 WHERE id = " + std::to_string(w.ID));
  EXPECT_THROW(staff.UpdateCredentials(est, w.ID, "hash4", "x", std::nullopt, "s-a"), Conflict);
  // None of the three refused calls wrote its new hash.
  EXPECT_EQ(store.users.User(est, w.ID).PasswordHash, "hash4");
}

TEST_F(StaffUsersTest, WaitersByNameAndFirstNames) {
  Add("Dez Souza", "waiter");
  auto lima = Add("Dez Lima", "waiter");
  Add("Ana Souza", "waiter");
  Add("Ana Paula", "waiter", false);  // inactive
  Add("Ana Maria", "manager");
  Add("Élio", "waiter");
  Add("  ", "waiter");

  // First words of active waiters, each once: Dez Souza and Dez Lima give one Dez, Ana comes from
  // Ana Souza alone, and the blank name has no first word to give.
  EXPECT_EQ(staff.WaiterNames(est), (std::vector<std::string>{"Ana", "Dez", "Élio"}));
  EXPECT_THROW(staff.WaiterByName(est, "dez"), NotFound);  // two match
  // The full name settles what the first name left open, whatever the letter case.
  EXPECT_EQ(staff.WaiterByName(est, "DEZ LIMA").ID, lima.ID);
  EXPECT_EQ(staff.WaiterByName(est, "ana").Name, "Ana Souza");  // the others are inactive or no waiter
  // Case folding has to cover accented letters, which SQLite's built-in lower() leaves alone by
  // default.
  EXPECT_EQ(staff.WaiterByName(est, "élio").Name, "Élio");
  EXPECT_THROW(staff.WaiterByName(est, "souza"), NotFound);  // only the first word counts

  auto users = staff.Users(est);
  // All seven accounts are listed, with the inactive one, the manager and the blank name among
  // them.
  ASSERT_EQ(users.size(), 7u);
  EXPECT_EQ(users.front().Name, "  ");
  EXPECT_EQ(users.back().Name, "Élio");  // byte order
}

TEST_F(StaffUsersTest, DeleteRemovesOrAnonymises) {
  auto admin = Add("Admin", "admin");
  auto quiet = Add("Quieto", "waiter");
  auto busy = Add("Ocupado", "waiter");
  Sessions(quiet.ID, "q");
  Sessions(busy.ID, "b");

  // The acting user and the target are the same person here.
  EXPECT_THROW(staff.DeleteUser(est, admin.ID, admin.ID), Conflict);

  staff.DeleteUser(est, quiet.ID, admin.ID);
  // Nothing but sessions pointed at Quieto, and those do not count as a trace, so the row itself
  // goes.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE id = " + std::to_string(quiet.ID)), 0);
  EXPECT_EQ(Count("tv_device_sessions", quiet.ID), 0);

  // A call acknowledged by the person keeps the account, anonymised.
  exec("INSERT INTO tables (establishment_id, label, public_token) VALUES (" + std::to_string(est) + ", 'M1', 't1')");
  // last_insert_rowid() is the table M1 inserted just above, so no other insert may come between
  // the two statements.
  exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at, acknowledged_by) VALUES (" +
       std::to_string(est) + ", last_insert_rowid(), 'waiter', 'done', '2025-01-01T00:00:00.000Z', " +
       std::to_string(busy.ID) + ")");
  staff.DeleteUser(est, busy.ID, admin.ID);
  // In SQL a NULL makes the whole joined text NULL, hence the ifnull around the cleared PIN. The
  // name stays, while the address gets a suffix with the ID, such as +deleted-3 for account 3.
  EXPECT_EQ(text("SELECT name || '|' || email || '|' || active || '|' || password_hash || '|' || "
                 "ifnull(pin_hash, 'null') || '|' || deleted_at FROM users WHERE id = " +
                 std::to_string(busy.ID)),
            "Ocupado|" + busy.Email + "+deleted-" + std::to_string(busy.ID) + "|0||null|2025-03-09T12:00:00.000Z");
  EXPECT_EQ(Count("sessions", busy.ID), 0);
  EXPECT_THROW(store.users.User(est, busy.ID), NotFound);
  EXPECT_THROW(staff.DeleteUser(est, busy.ID, admin.ID), NotFound);
  // The e-mail is free for a new account.
  store::User again{.EstablishmentID = est, .Name = "Novo", .Email = busy.Email, .PasswordHash = "h", .Role = "waiter"};
  store.users.CreateUser(again);

  // An audit entry is a trace too.
  auto audited = Add("Auditado", "waiter");
  exec("INSERT INTO audit_log (establishment_id, user_id, user_name, action, target, detail, ip, created_at) VALUES (" +
       std::to_string(est) + ", " + std::to_string(audited.ID) + ", 'A', 'login', '', '', '', '2025-01-01T00:00:00Z')");
  staff.DeleteUser(est, audited.ID, admin.ID);
  // The two are Ocupado and Auditado; Quieto left no row to count.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE deleted_at IS NOT NULL"), 2);
}

}  // namespace
}  // namespace corvanel::store::sqlite
