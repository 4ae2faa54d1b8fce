// Sessions on an injected clock: when a stored session counts, activity, the
// purge and revocation.

#include <gtest/gtest.h>

#include <chrono>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;

// Fixture for a store whose time is `clock`: a test moves that value and the store's own Now()
// follows. Each test begins with one establishment and one user, `ana`, and reads `start` as the
// moment its sessions are measured from.
class SessionsTest : public StoreTest {
 protected:
  store::User newUser(std::string email) {
    store::User u;
    u.EstablishmentID = est;
    u.Name = "Ana";
    u.Email = std::move(email);
    u.PasswordHash = "h";
    u.Role = "waiter";
    store.users.CreateUser(u);
    return u;
  }

  // A session of `user` created now (by the store's clock) that lasts `lifetime`.
  store::Session newSession(const std::string& hash, Time::duration lifetime, std::int64_t user = 0) {
    store::Session s;
    s.TokenHash = hash;
    // 0 stands for `ana`; her ID cannot be the default argument itself, because a default argument
    // cannot name a non-static member.
    s.UserID = user ? user : ana.ID;
    s.CSRFToken = "csrf-" + hash;
    s.ExpiresAt = clock + lifetime;
    store.sessions.CreateSession(s);
    return s;
  }

  // Looks at the table directly, so it also finds rows that Session() would refuse as idle or
  // expired.
  bool stored(const std::string& hash) {
    return scalar("SELECT COUNT(*) FROM sessions WHERE token_hash = '" + hash + "'") == 1;
  }

  // Declared before `ana`, because members are initialised in declaration order and newUser reads
  // `est`.
  std::int64_t est = store.establishments.CreateEstablishment("Bar", "bar").ID;
  store::User ana = newUser("ana@example.com");
  const Time start = clock;
};

TEST_F(SessionsTest, FoundWithItsUser) {
  newSession("h1", days{7});
  // With the clock an hour on, times equal to `start` show that they come from the row, and that
  // looking a session up does not itself record activity.
  clock += 1h;
  auto [s, u] = store.sessions.Session("h1");
  EXPECT_EQ(s.TokenHash, "h1");
  EXPECT_EQ(s.UserID, ana.ID);
  EXPECT_EQ(s.CSRFToken, "csrf-h1");
  EXPECT_EQ(s.CreatedAt, start);
  EXPECT_EQ(s.LastSeenAt, start);
  EXPECT_EQ(s.ExpiresAt, start + days{7});
  EXPECT_EQ(u, store.users.User(est, ana.ID));
  EXPECT_THROW(store.sessions.Session("unknown"), NotFound);
}

// Whether a session counts at a moment, and whether the purge at that same
// moment removes it, always agree.
TEST_F(SessionsTest, IdleAndExpiryRules) {
  // The two ages are set separately so that a row can isolate one rule. The 30-day session aged 30
  // days less a minute has not expired, so only the idle limit can refuse it; the one-hour session
  // seen a second ago is refused by expiry alone, at the exact moment `ExpiresAt` equals now.
  struct Case {
    const char* name;
    Time::duration lifetime;
    Time::duration lastSeenAgo;  // at the moment of the check
    Time::duration age;          // since creation, at the moment of the check
    bool counts;
  } cases[] = {
      {"7-day seen 23h59m ago", days{7}, 23h + 59min, 23h + 59min, true},
      {"7-day seen 24h ago", days{7}, 24h, 24h, false},
      {"1-day seen 23h ago", days{1}, 23h, 23h, true},
      {"30-day seen 29 days ago", days{30}, days{29}, days{29}, true},
      {"30-day seen 30 days ago, not yet expired", days{30}, days{30}, days{30} - 1min, false},
      {"expired, seen a second ago", 1h, 1s, 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM sessions");
    clock = start;
    newSession("h", c.lifetime);
    clock = start + c.age;
    // Written directly because TouchSession only moves activity forward, and the case seen 30 days
    // ago needs a time one minute before the session's creation.
    exec("UPDATE sessions SET last_seen_at = '" + stamp(clock - c.lastSeenAgo) + "'");

    if (c.counts) {
      EXPECT_NO_THROW(store.sessions.Session("h"));
    } else {
      try {
        store.sessions.Session("h");
        ADD_FAILURE() << "counts";
      } catch (const NotFound& e) {
        // The expiry and idle checks throw outside withStep, so the message has no "find session"
        // prefix, unlike the one for an inactive user.
        EXPECT_STREQ(e.what(), NotFound().what());  // bare
      }
    }
    store.sessions.PurgeSessions(clock);
    EXPECT_EQ(stored("h"), c.counts);
  }
}

TEST_F(SessionsTest, TouchRecordsActivityAtMostEveryFiveMinutes) {
  newSession("h", days{7});
  // At 4 minutes the limit is `start` minus one minute, which the stored `start` is later than, so
  // nothing is written. At 5 minutes the limit equals `start`, and the inclusive comparison lets
  // the update through.
  store.sessions.TouchSession("h", start + 4min);
  EXPECT_EQ(text("SELECT last_seen_at FROM sessions"), stamp(start));
  store.sessions.TouchSession("h", start + 5min);
  EXPECT_EQ(text("SELECT last_seen_at FROM sessions"), stamp(start + 5min));
  EXPECT_NO_THROW(store.sessions.TouchSession("unknown", start + 1h));
}

TEST_F(SessionsTest, InactiveOrArchivedUsersEndTheSession) {
  newSession("h", days{7});
  exec("UPDATE users SET active = 0");
  try {
    store.sessions.Session("h");
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "find session: no rows in result set");
  }

  // Active again, so the join finds the row; the refusal now comes from the user lookup that
  // follows, as its different step name shows.
  exec("UPDATE users SET active = 1, deleted_at = '2025-03-09T12:00:00.000Z'");
  try {
    store.sessions.Session("h");
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "find user: no rows in result set");
  }
}

TEST_F(SessionsTest, DeleteSession) {
  newSession("h", days{7});
  store.sessions.DeleteSession("h");
  EXPECT_FALSE(stored("h"));
  EXPECT_NO_THROW(store.sessions.DeleteSession("h"));
}

TEST_F(SessionsTest, RevokeOtherSessionsKeepsOneAndEndsTheDevices) {
  const store::User beto = newUser("beto@example.com");
  for (const char* h : {"a1", "a2", "a3"}) newSession(h, days{7});
  newSession("b1", days{7}, beto.ID);
  auto devices = [&] {
    // Numbering by row count keeps the hashes distinct: the first call adds `ta0`, the second,
    // with `tb` and `room` left, adds `ta2`.
    exec("INSERT INTO tv_device_sessions (token_hash, tv_token, user_id, expires_at) VALUES "
         "('ta" + std::to_string(scalar("SELECT COUNT(*) FROM tv_device_sessions")) + "', 'tv', " +
         std::to_string(ana.ID) + ", '2099-01-01T00:00:00.000Z')");
  };
  devices();
  // `room` has no user, and a NULL user_id matches no `user_id = ?`, so revoking one user's
  // devices leaves it in place.
  exec("INSERT INTO tv_device_sessions (token_hash, tv_token, user_id, expires_at) VALUES "
       "('tb', 'tv', " + std::to_string(beto.ID) + ", '2099-01-01T00:00:00.000Z'), "
       "('room', 'tv', NULL, '2099-01-01T00:00:00.000Z')");

  store.sessions.RevokeOtherSessions(ana.ID, "a2");
  EXPECT_EQ(text("SELECT group_concat(token_hash) FROM (SELECT token_hash FROM sessions ORDER BY 1)"), "a2,b1");
  EXPECT_EQ(text("SELECT group_concat(token_hash) FROM (SELECT token_hash FROM tv_device_sessions ORDER BY 1)"),
            "room,tb");

  // With no other session left, the devices still go.
  devices();
  store.sessions.RevokeOtherSessions(ana.ID, "a2");
  EXPECT_TRUE(stored("a2"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_device_sessions WHERE user_id = " + std::to_string(ana.ID)), 0);
}

TEST_F(SessionsTest, PurgeRemovesExpiredSurveyNoncesFirst) {
  // One nonce on each side of the limit and one exactly on it: expiry at the purge moment already
  // counts as past, while a millisecond later does not.
  exec("INSERT INTO survey_nonces (nonce, expires_at, establishment_id, client_id, result_json) VALUES "
       "('past', '" + stamp(start - 1s) + "', " + std::to_string(est) + ", 'c', '{}'), "
       "('now', '" + stamp(start) + "', " + std::to_string(est) + ", 'c', '{}'), "
       "('later', '" + stamp(start + 1ms) + "', " + std::to_string(est) + ", 'c', '{}')");
  store.sessions.PurgeSessions(start);
  EXPECT_EQ(text("SELECT group_concat(nonce) FROM survey_nonces"), "later");
}

TEST_F(SessionsTest, FailedNoncePurgeLeavesTheSessions) {
  newSession("h", 1h);
  exec("DROP TABLE survey_nonces");
  // The session expired an hour earlier and would be purged, but the nonce step throws before the
  // session step begins.
  EXPECT_THROW(store.sessions.PurgeSessions(start + 2h), DatabaseError);
  EXPECT_TRUE(stored("h"));
}

}  // namespace
}  // namespace corvanel::store::sqlite
