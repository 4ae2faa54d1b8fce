// The two-step store on a real database: enrolment and its conditions,
// steps and recovery codes used once, disable and reset, and the login
// challenges' lifecycle.

#include <gtest/gtest.h>

#include <chrono>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

// Fixture with two establishments and one active user, ana, in the first. The helpers write
// through the store where it offers a way and through raw SQL elsewhere. Time is the inherited
// clock, which tests move by hand, so no test has to wait for an expiry.
class TOTPStoreTest : public StoreTest {
 protected:
  // An establishment of 0 stands for est. The returned user carries the ID that the tests use
  // afterwards.
  store::User newUser(const std::string& email, std::int64_t establishment = 0, bool active = true) {
    store::User u{.EstablishmentID = establishment ? establishment : est, .Name = "Ana", .Email = email,
                  .PasswordHash = "h", .Role = "admin", .Active = active};
    store.users.CreateUser(u);
    return u;
  }
  // A session lasts a day from the current clock, far longer than any time the tests let pass.
  void newSession(const std::string& hash, std::int64_t user) {
    store.sessions.CreateSession(
        store::Session{.TokenHash = hash, .UserID = user, .CSRFToken = "c", .ExpiresAt = clock + 24h});
  }
  // Inserted directly with a fixed far expiry, since these tests only count the rows.
  void newDevice(const std::string& hash, std::int64_t user) {
    exec("INSERT INTO tv_device_sessions (token_hash, tv_token, user_id, expires_at) VALUES ('" + hash +
         "', 'tv', " + std::to_string(user) + ", '2099-01-01T00:00:00.000Z')");
  }
  // Enrols `u` through a new session "s<id>-<n>" with two codes.
  void enrol(const store::User& u, std::int64_t step = 10) {
    // The counter is shared by all calls, so enrolling the same user twice, as DisableAndReset
    // does, never repeats a session hash.
    static int n = 0;
    const std::string hash = "s" + std::to_string(u.ID) + "-" + std::to_string(++n);
    // The session must exist first, because EnableTOTP refuses a hash that is not one of the
    // user's sessions. Each enrolment therefore leaves one session behind, which later counts
    // include.
    newSession(hash, u.ID);
    store.totp.EnableTOTP(u.EstablishmentID, u.ID, "v1:sealed", step, {"hash-a", "hash-b"}, hash, clock);
  }
  std::int64_t count(const std::string& table, std::int64_t user) {
    return scalar("SELECT COUNT(*) FROM " + table + " WHERE user_id = " + std::to_string(user));
  }
  // The expiry is relative to the clock at the time of the call. A challenge made before the clock
  // moves thus expires earlier than one made after.
  std::string challenge(const std::string& hash, std::int64_t user, Time::duration life = 5min) {
    store.totp.CreateLoginChallenge(hash, user, "/admin/mesas", clock, clock + life);
    return hash;
  }
  bool stored(const std::string& hash) {
    return scalar("SELECT COUNT(*) FROM login_challenges WHERE token_hash = '" + hash + "'") == 1;
  }

  std::int64_t est = store.establishments.CreateEstablishment("Bar", "bar").ID;
  std::int64_t otherEst = store.establishments.CreateEstablishment("Outro", "outro").ID;
  // Must stay below est: members are initialised in the order of declaration, and newUser reads
  // est.
  store::User ana = newUser("ana@bar.br");
};

// Gives ana one of everything that enabling should clear: a second session, an old recovery code
// and an open challenge. Without them the checks below would pass even if nothing were deleted.
TEST_F(TOTPStoreTest, EnableKeepsOnlyTheConfirmingSessionAndTheNewCodes) {
  newSession("keep", ana.ID);
  newSession("other", ana.ID);
  // The creation time 'x' is no valid date, which does no harm because nothing read here looks at
  // created_at.
  exec("INSERT INTO user_recovery_codes (user_id, establishment_id, code_hash, created_at) VALUES (" +
       std::to_string(ana.ID) + ", " + std::to_string(est) + ", 'old', 'x')");
  challenge("c1", ana.ID);

  store.totp.EnableTOTP(est, ana.ID, "v1:sealed", 42, {"h1", "h2", "h3"}, "keep", clock);
  store::TOTP t = store.totp.TOTP(est, ana.ID);
  // The comparison also shows that the time survives being stored as text and parsed again, and
  // that the old code is not among the 3 left.
  EXPECT_EQ(t, (store::TOTP{ana.ID, est, "v1:sealed", clock, 42, 3}));
  auto codes = store.totp.RecoveryCodes(est, ana.ID);
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[0].Hash, "h1");
  EXPECT_EQ(codes[2].Hash, "h3");
  EXPECT_LT(codes[0].ID, codes[1].ID);
  EXPECT_EQ(count("login_challenges", ana.ID), 0);
  // All hashes are joined into one string, so it equals "keep" only when that is the sole session
  // left.
  EXPECT_EQ(text("SELECT group_concat(token_hash) FROM sessions WHERE user_id = " + std::to_string(ana.ID)), "keep");
  EXPECT_EQ(store.totp.TOTPUsers(est), std::set<std::int64_t>{ana.ID});
  EXPECT_TRUE(store.totp.TOTPUsers(otherEst).empty());
}

// Each case breaks one condition of the INSERT in EnableTOTP and expects Conflict with the codes,
// challenges and sessions untouched.
TEST_F(TOTPStoreTest, EnableIsRefusedWithoutChangingAnything) {
  store::User enrolled = newUser("dup@bar.br");
  enrol(enrolled);
  store::User inactive = newUser("off@bar.br", 0, false);
  store::User archived = newUser("gone@bar.br");
  store::User elsewhere = newUser("far@outro.br", otherEst);
  struct Case {
    std::string name;
    store::User user;
    // Only whether this is empty matters. The text "s-new" is never used as a hash; it just
    // selects the real session made in the loop.
    std::string session;
    std::int64_t establishment;
  };
  for (const Case& c : {Case{"already enrolled", enrolled, "s-new", est}, Case{"session ended", ana, "", est},
                        Case{"inactive", inactive, "s-new", est}, Case{"archived", archived, "s-new", est},
                        Case{"other establishment", elsewhere, "s-new", est}}) {
    SCOPED_TRACE(c.name);
    const std::string mine = "s-" + std::to_string(c.user.ID);
    newSession(mine, c.user.ID);
    newSession(mine + "-b", c.user.ID);
    challenge("ch-" + std::to_string(c.user.ID), c.user.ID);
    const auto codesBefore = count("user_recovery_codes", c.user.ID);
    // Archived only after its sessions and challenge exist. The challenges are counted after this
    // step, so whatever archiving itself removes is not blamed on EnableTOTP.
    if (c.name == "archived") exec("UPDATE users SET deleted_at = 'x' WHERE id = " + std::to_string(c.user.ID));
    const auto challengesBefore = count("login_challenges", c.user.ID);
    // "session ended": a session hash that is not this person's.
    const std::string session = c.session.empty() ? mine + "-of-nobody" : mine;
    EXPECT_THROW(store.totp.EnableTOTP(c.establishment, c.user.ID, "v1:x", 1, {"n"}, session, clock), Conflict);
    EXPECT_EQ(count("user_recovery_codes", c.user.ID), codesBefore);
    EXPECT_EQ(count("login_challenges", c.user.ID), challengesBefore);
    // The enrolled user has 3 sessions: one from enrol and two made in this loop. The others have
    // just those two.
    EXPECT_EQ(count("sessions", c.user.ID), c.name == "already enrolled" ? 3 : 2);
  }
  // The refused attempt carried "v1:x", so the old secret shows that the enrolment was not
  // overwritten.
  EXPECT_EQ(store.totp.TOTP(est, enrolled.ID).SecretEnc, "v1:sealed");
  EXPECT_THROW(store.totp.TOTP(est, ana.ID), NotFound);
}

// Enrolment starts at step 10, so 10 itself already counts as used and 11 is the first step that
// can be accepted.
TEST_F(TOTPStoreTest, StepsAndRecoveryCodesAreUsedOnce) {
  enrol(ana, 10);
  EXPECT_FALSE(store.totp.AcceptTOTPStep(est, ana.ID, 10));
  EXPECT_FALSE(store.totp.AcceptTOTPStep(est, ana.ID, 9));
  // Step 11 would be accepted for the right establishment, so only the establishment can be the
  // cause of this refusal.
  EXPECT_FALSE(store.totp.AcceptTOTPStep(otherEst, ana.ID, 11));
  EXPECT_TRUE(store.totp.AcceptTOTPStep(est, ana.ID, 11));
  EXPECT_FALSE(store.totp.AcceptTOTPStep(est, ana.ID, 11));
  EXPECT_EQ(store.totp.TOTP(est, ana.ID).LastStep, 11);

  auto codes = store.totp.RecoveryCodes(est, ana.ID);
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_FALSE(store.totp.UseRecoveryCode(otherEst, ana.ID, codes[0].ID, clock));
  EXPECT_TRUE(store.totp.UseRecoveryCode(est, ana.ID, codes[0].ID, clock));
  EXPECT_FALSE(store.totp.UseRecoveryCode(est, ana.ID, codes[0].ID, clock));
  EXPECT_EQ(store.totp.RecoveryCodes(est, ana.ID), std::vector<RecoveryCode>{codes[1]});
  EXPECT_EQ(store.totp.TOTP(est, ana.ID).RecoveryLeft, 1);

  // New codes replace used and valid ones alike; without enrolment nothing changes.
  store.totp.ReplaceRecoveryCodes(est, ana.ID, {"n1", "n2", "n3"}, clock);
  // The table count includes used codes, so 3 shows that both the used and the unused old code are
  // gone.
  EXPECT_EQ(count("user_recovery_codes", ana.ID), 3);
  EXPECT_EQ(store.totp.TOTP(est, ana.ID).RecoveryLeft, 3);
  store::User bia = newUser("bia@bar.br");
  // Bia has a code but no enrolment. If the enrolment check came after the delete and did not undo
  // it, this code would be lost.
  exec("INSERT INTO user_recovery_codes (user_id, establishment_id, code_hash, created_at) VALUES (" +
       std::to_string(bia.ID) + ", " + std::to_string(est) + ", 'old', 'x')");
  EXPECT_THROW(store.totp.ReplaceRecoveryCodes(est, bia.ID, {"n"}, clock), NotFound);
  EXPECT_EQ(text("SELECT code_hash FROM user_recovery_codes WHERE user_id = " + std::to_string(bia.ID)), "old");
}

// Walks through disabling, a reset with nothing to clear, and a full reset, checking each time
// what happens to the sessions.
TEST_F(TOTPStoreTest, DisableAndReset) {
  EXPECT_THROW(store.totp.DisableTOTP(est, ana.ID), NotFound);
  enrol(ana);
  challenge("c", ana.ID);
  store.totp.DisableTOTP(est, ana.ID);
  // Counts cannot be negative, so a sum of 0 means that all three tables are empty for ana.
  EXPECT_EQ(count("user_totp", ana.ID) + count("user_recovery_codes", ana.ID) + count("login_challenges", ana.ID), 0);
  EXPECT_EQ(count("sessions", ana.ID), 1);  // disabling keeps the sessions

  // Reset: nobody of that establishment, archived, or nothing to reset.
  store::User far = newUser("far@outro.br", otherEst);
  enrol(far);
  // Far is enrolled, but in the other establishment, so this must be NotFound and not false. The
  // enrolment is checked again further down.
  EXPECT_THROW(store.totp.ResetTOTP(est, far.ID), NotFound);
  newDevice("tv-ana", ana.ID);
  // Without an enrolment the reset stops before revoking, so the session and the device must both
  // still be there.
  EXPECT_FALSE(store.totp.ResetTOTP(est, ana.ID));
  EXPECT_EQ(count("sessions", ana.ID), 1);
  EXPECT_EQ(count("tv_device_sessions", ana.ID), 1);

  // An inactive person's enrolment is reset with everything they held.
  enrol(ana);
  challenge("c2", ana.ID);
  // Done after enrolling, because EnableTOTP accepts only active users.
  exec("UPDATE users SET active = 0 WHERE id = " + std::to_string(ana.ID));
  EXPECT_TRUE(store.totp.ResetTOTP(est, ana.ID));
  for (const char* table : {"user_totp", "user_recovery_codes", "login_challenges", "sessions", "tv_device_sessions"}) {
    EXPECT_EQ(count(table, ana.ID), 0) << table;
  }
  EXPECT_EQ(count("user_totp", far.ID), 1);

  exec("UPDATE users SET deleted_at = 'x' WHERE id = " + std::to_string(far.ID));
  EXPECT_EQ(count("user_totp", far.ID), 0);  // the archive trigger
  // Called with far's own establishment this time, so the archiving alone explains the NotFound.
  EXPECT_THROW(store.totp.ResetTOTP(otherEst, far.ID), NotFound);
}

// Follows the clean-up on creation, the exact limits of expiry, and the two ways of deleting.
TEST_F(TOTPStoreTest, ChallengesLiveFiveMinutesAndAtMostThreePerUser) {
  store::User bia = newUser("bia@bar.br");
  // Lives one minute. The loop moves the clock 3 seconds and the next step a further minute, so it
  // is 63 seconds old when c4 is created and is removed although it belongs to someone else.
  challenge("bia-short", bia.ID, 1min);
  for (const char* h : {"c1", "c2", "c3"}) {
    challenge(h, ana.ID);
    clock += 1s;
  }
  clock += 1min;  // bia's challenge has expired
  challenge("c4", ana.ID);
  // Of c1, c2 and c3 only the two newest stay when c4 arrives.
  EXPECT_FALSE(stored("c1"));
  EXPECT_FALSE(stored("bia-short"));
  EXPECT_TRUE(stored("c2") && stored("c3") && stored("c4"));

  store::LoginChallenge c = store.totp.LoginChallenge("c4", clock);
  EXPECT_EQ(c, (store::LoginChallenge{ana.ID, est, "/admin/mesas", 0, clock + 5min}));
  EXPECT_THROW(store.totp.LoginChallenge("c4", clock + 5min), NotFound);  // the exact instant of expiry
  EXPECT_NO_THROW(store.totp.LoginChallenge("c4", clock + 5min - 1ms));
  exec("UPDATE users SET active = 0 WHERE id = " + std::to_string(ana.ID));
  // The row is still stored and not expired; deactivating the user is enough to hide it.
  EXPECT_THROW(store.totp.LoginChallenge("c4", clock), NotFound);
  exec("UPDATE users SET active = 1 WHERE id = " + std::to_string(ana.ID));

  // Counted from the start, c2 and c3 expire at 301 and 302 seconds and c4 at 363. The purge runs
  // as of 361, between them.
  store.totp.PurgeLoginChallenges(clock + 5min - 2s);  // c2 and c3 were made earlier
  EXPECT_FALSE(stored("c2") || stored("c3"));
  EXPECT_TRUE(stored("c4"));
  store.totp.DeleteLoginChallenge("c4");
  // The repeated call shows that deleting a missing challenge does not throw.
  store.totp.DeleteLoginChallenge("c4");
  EXPECT_FALSE(stored("c4"));
}

TEST_F(TOTPStoreTest, WrongAttemptsAreCountedUntilTheChallengeIsGone) {
  challenge("c", ana.ID);
  std::vector<int> left;
  // One call more than the limit: the fifth deletes the challenge and the sixth finds none, and
  // both report 0.
  for (int i = 0; i < 6; ++i) left.push_back(store.totp.FailLoginChallenge("c", 5));
  EXPECT_EQ(left, (std::vector<int>{4, 3, 2, 1, 0, 0}));
  EXPECT_FALSE(stored("c"));
}

// Tries each way of failing on one challenge before the attempt that succeeds, so every refusal
// must leave it usable.
TEST_F(TOTPStoreTest, FinishingConsumesTheChallengeAndTheFactorTogether) {
  enrol(ana, 10);
  store::User bia = newUser("bia@bar.br");
  enrol(bia);
  const auto anaCodes = store.totp.RecoveryCodes(est, ana.ID);
  const auto biaCodes = store.totp.RecoveryCodes(est, bia.ID);

  challenge("c", ana.ID);
  EXPECT_FALSE(store.totp.FinishLoginChallenge("c", ana.ID, 10, 0, clock));              // step already taken
  EXPECT_FALSE(store.totp.FinishLoginChallenge("c", ana.ID, 0, biaCodes[0].ID, clock));  // someone else's code
  EXPECT_FALSE(store.totp.FinishLoginChallenge("c", bia.ID, 11, 0, clock));              // someone else's challenge
  EXPECT_FALSE(store.totp.FinishLoginChallenge("c", ana.ID, 11, 0, clock + 5min));       // expired
  // The first two refusals had already deleted the challenge and were rolled back; the last two
  // stopped at the lookup.
  EXPECT_TRUE(stored("c"));
  EXPECT_TRUE(store.totp.FinishLoginChallenge("c", ana.ID, 11, 0, clock));
  EXPECT_FALSE(stored("c"));
  EXPECT_EQ(store.totp.TOTP(est, ana.ID).LastStep, 11);
  EXPECT_FALSE(store.totp.FinishLoginChallenge("c", ana.ID, 12, 0, clock));  // used up

  challenge("r", ana.ID);
  EXPECT_TRUE(store.totp.FinishLoginChallenge("r", ana.ID, 0, anaCodes[0].ID, clock));
  challenge("r2", ana.ID);
  // A spent code is refused even with a fresh challenge, and that challenge stays for another try.
  EXPECT_FALSE(store.totp.FinishLoginChallenge("r2", ana.ID, 0, anaCodes[0].ID, clock));  // used code
  EXPECT_TRUE(stored("r2"));
  EXPECT_EQ(store.totp.TOTP(est, ana.ID).RecoveryLeft, 1);
}

// The policy has to agree with the settings reader on every document, including unusable ones.
TEST_F(TOTPStoreTest, PolicyReadsTheSettingsAsTheSettingsPageDoes) {
  EXPECT_EQ(store.totp.TOTPPolicy(est, ana.ID), (store::TOTPStatus{false, false}));
  enrol(ana);
  store.establishments.UpdateSettings(est, [](store::Settings& s) { s.RequireTOTP = true; });
  EXPECT_EQ(store.totp.TOTPPolicy(est, ana.ID), (store::TOTPStatus{true, true}));
  // Ana is enrolled, but an enrolment counts only in its own establishment.
  EXPECT_EQ(store.totp.TOTPPolicy(otherEst, ana.ID), (store::TOTPStatus{false, false}));
  EXPECT_THROW(store.totp.TOTPPolicy(999, ana.ID), NotFound);

  // Covers an unknown and an empty time zone, a value of the wrong type, text that is not JSON,
  // and a plain valid document. The expected value is taken from the settings reader, so the test
  // fixes their agreement and not a particular answer.
  for (const char* doc : {R"({"require_totp":true,"timezone":"Marte/Base"})", R"({"require_totp":true,"timezone":""})",
                                 R"({"require_totp":"sim"})", R"(not json)", R"({"require_totp":true})"}) {
    // Written by SQL because UpdateSettings changes a Settings object and offers no way to store a
    // malformed document.
    exec("UPDATE establishments SET settings_json = '" + std::string(doc) + "' WHERE id = " + std::to_string(est));
    EXPECT_EQ(store.totp.TOTPPolicy(est, ana.ID).Required, store.establishments.Settings(est).RequireTOTP) << doc;
  }
}

}  // namespace
}  // namespace corvanel::store::sqlite
