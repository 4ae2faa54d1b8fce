// The two-step store: enrolments, recovery codes and login challenges.
// Every multi-statement change runs in one immediate transaction on the
// writer, so each rule below is checked and acted on atomically.

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/settings_document.h"

namespace corvanel::store::sqlite {
namespace {

// Challenges a user keeps besides a new one.
constexpr int kOlderChallengesKept = 2;

// Runs `fn` in an immediate transaction on `conn` whose BEGIN and COMMIT
// failures carry `begin` and `commit`. `fn` returns whether to commit; when it
// returns false (or throws) the transaction is rolled back.
template <class F>
bool InTransaction(StoreConn& conn, std::string_view begin, std::string_view commit, F&& fn) {
  // The optional lets BEGIN run inside withStep while the transaction object lives until this
  // function returns. Leaving without Commit, through the early return or an exception from fn,
  // therefore undoes every change fn made.
  std::optional<WriteTx> tx;
  withStep(begin, [&] { tx.emplace(conn); });
  // The false goes back to the caller as well, so ResetTOTP and FinishLoginChallenge return it as
  // their own answer. Methods that must report a reason throw from inside fn instead.
  if (!fn()) return false;
  withStep(commit, [&] { tx->Commit(); });
  return true;
}

// Inserts the recovery code hashes in the order given.
void InsertCodes(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID,
                 const std::vector<std::string>& hashes, const std::string& at) {
  // One step name covers the whole loop, so a failure on the third hash reads the same as one on
  // the first. Both callers delete the user's old codes earlier in the same transaction. An empty
  // list inserts nothing and leaves the user without codes.
  withStep("create recovery code", [&] {
    for (const std::string& h : hashes) {
      auto st = conn.Prepare(
          "INSERT INTO user_recovery_codes (user_id, establishment_id, code_hash, created_at, used_at) "
          "VALUES (?, ?, ?, ?, NULL)");
      st->bind(1, userID);
      st->bind(2, establishmentID);
      st->bind(3, h);
      st->bind(4, at);
      st->exec();
    }
  });
}

// Runs a statement bound to one user id; database errors pass without words.
void DeleteForUser(db::Conn& conn, const char* sql, std::int64_t userID) {
  try {
    auto st = conn.Prepare(sql);
    st->bind(1, userID);
    st->exec();
  } catch (...) {
    passError();
  }
}

// Clears an enrolment inside the caller's transaction: the enrolment row,
// then (only when there was one) the recovery codes and challenges. False
// when there was no enrolment.
bool ClearEnrolment(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID) {
  // The row count decides what follows. The filter includes the establishment, so a user enrolled
  // elsewhere gives 0 and the two deletes below, which go by user id alone, are not reached.
  const int removed = withStep("delete totp", [&] {
    auto st = conn.Prepare("DELETE FROM user_totp WHERE establishment_id = ? AND user_id = ?");
    st->bind(1, establishmentID);
    st->bind(2, userID);
    return st->exec();
  });
  if (removed == 0) return false;
  DeleteForUser(conn, "DELETE FROM user_recovery_codes WHERE user_id = ?", userID);
  DeleteForUser(conn, "DELETE FROM login_challenges WHERE user_id = ?", userID);
  return true;
}

}  // namespace

// Reads the enrolment and the number of unused recovery codes in one statement, so both describe
// the same moment. A user without an enrolment in this establishment is NotFound, not an empty
// result.
store::TOTP TOTPArea::TOTP(std::int64_t establishmentID, std::int64_t userID) {
  store::TOTP t;
  // The time is copied out as text and parsed after the connection is released, so a malformed
  // value fails under its own step name rather than as a failed lookup.
  std::string enabled;
  withStep("find totp", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT t.user_id, t.establishment_id, t.secret_enc, t.enabled_at, t.last_step, "
        "(SELECT COUNT(*) FROM user_recovery_codes c WHERE c.user_id = t.user_id "
        "AND c.establishment_id = t.establishment_id AND c.used_at IS NULL) "
        "FROM user_totp t WHERE t.establishment_id = ? AND t.user_id = ?");
    st->bind(1, establishmentID);
    st->bind(2, userID);
    if (!st->executeStep()) throw NotFound();
    t.UserID = st->getColumn(0).getInt64();
    t.EstablishmentID = st->getColumn(1).getInt64();
    t.SecretEnc = st->getColumn(2).getString();
    enabled = st->getColumn(3).getString();
    t.LastStep = st->getColumn(4).getInt64();
    t.RecoveryLeft = st->getColumn(5).getInt();
  });
  t.EnabledAt = withStep("parse totp activation time", [&] { return parseTime(enabled); });
  return t;
}

// An establishment without enrolled users, or one that does not exist, gives an empty set rather
// than an error.
std::set<std::int64_t> TOTPArea::TOTPUsers(std::int64_t establishmentID) {
  return withStep("list totp users", [&] {
    std::set<std::int64_t> ids;
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare("SELECT user_id FROM user_totp WHERE establishment_id = ?");
    st->bind(1, establishmentID);
    while (st->executeStep()) ids.insert(st->getColumn(0).getInt64());
    return ids;
  });
}

// Combines two independent facts: whether the establishment requires the second step and whether
// this user has it. The query starts from establishments, so only a missing establishment is
// NotFound; a user unknown to it simply comes back as not enrolled.
store::TOTPStatus TOTPArea::TOTPPolicy(std::int64_t establishmentID, std::int64_t userID) {
  std::string document;
  store::TOTPStatus status;
  withStep("find totp policy", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT e.settings_json, EXISTS (SELECT 1 FROM user_totp t WHERE t.user_id = ? AND t.establishment_id = e.id) "
        "FROM establishments e WHERE e.id = ?");
    st->bind(1, userID);
    st->bind(2, establishmentID);
    if (!st->executeStep()) throw NotFound();
    document = st->getColumn(0).getString();
    status.Enrolled = st->getColumn(1).getInt() != 0;
  });
  // Decoded exactly as the settings reader decodes it, so the gate and the
  // settings page never disagree about the policy.
  status.Required = settingsFromDocument(document, establishmentID).RequireTOTP;
  return status;
}

// The enrolment row goes in first because its INSERT carries all the conditions; only when it
// succeeds are the old codes, open challenges and other sessions cleared. The user ends with
// exactly the given codes and, of the sessions, only the one named by sessionHash.
void TOTPArea::EnableTOTP(std::int64_t establishmentID, std::int64_t userID, std::string_view secretEnc,
                       std::int64_t step, const std::vector<std::string>& codeHashes, std::string_view sessionHash,
                       Time now) {
  const std::string at = stamp(now);
  StoreConn conn = ctx_.Write();
  // The result can be ignored: the function passed in either returns true or throws.
  InTransaction(conn, "begin totp activation", "commit totp activation", [&] {
    const int inserted = withStep("enable totp", [&] {
      // INSERT ... SELECT writes one row only if the user belongs to the establishment, is active
      // and not archived, still holds the given session, and has no enrolment yet. Checking and
      // writing in one statement leaves no gap between them. The step is stored as last_step, so
      // after enabling with 42, AcceptTOTPStep refuses 42 and takes 43.
      auto st = conn.Prepare(
          "INSERT INTO user_totp (user_id, establishment_id, secret_enc, enabled_at, last_step) "
          "SELECT u.id, u.establishment_id, ?, ?, ? FROM users u "
          "WHERE u.id = ? AND u.establishment_id = ? AND u.active = 1 AND u.deleted_at IS NULL "
          "AND EXISTS (SELECT 1 FROM sessions s WHERE s.user_id = u.id AND s.token_hash = ?) "
          "AND NOT EXISTS (SELECT 1 FROM user_totp t WHERE t.user_id = u.id)");
      st->bind(1, std::string(secretEnc));
      st->bind(2, at);
      st->bind(3, step);
      st->bind(4, userID);
      st->bind(5, establishmentID);
      st->bind(6, std::string(sessionHash));
      return st->exec();
    });
    // Zero rows means some condition failed, and Conflict does not tell which. Throwing here comes
    // before any delete, and the transaction ends uncommitted.
    if (inserted != 1) throw Conflict();
    DeleteForUser(conn, "DELETE FROM user_recovery_codes WHERE user_id = ?", userID);
    InsertCodes(conn, establishmentID, userID, codeHashes, at);
    DeleteForUser(conn, "DELETE FROM login_challenges WHERE user_id = ?", userID);
    withStep("revoke sessions", [&] {
      // Sessions opened before the second step existed end here, except the one that confirmed it.
      // ResetTOTP, in contrast, spares none.
      auto st = conn.Prepare("DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?");
      st->bind(1, userID);
      st->bind(2, std::string(sessionHash));
      st->exec();
    });
    return true;
  });
}

// Compares and stores in one UPDATE, so when two requests bring the same step only one of them
// changes a row. With last_step 10, steps 9 and 10 give false, 11 gives true, and 11 again gives
// false. A missing enrolment also gives false.
bool TOTPArea::AcceptTOTPStep(std::int64_t establishmentID, std::int64_t userID, std::int64_t step) {
  return withStep("accept totp step", [&] {
    StoreConn conn = ctx_.Write();
    auto st = conn.Prepare("UPDATE user_totp SET last_step = ? WHERE establishment_id = ? AND user_id = ? "
                           "AND last_step < ?");
    st->bind(1, step);
    st->bind(2, establishmentID);
    st->bind(3, userID);
    st->bind(4, step);
    return st->exec() == 1;
  });
}

// Lists only unused codes, each with its id. That id is what UseRecoveryCode and
// FinishLoginChallenge take to mark the code as used; neither of them sees the hash.
std::vector<RecoveryCode> TOTPArea::RecoveryCodes(std::int64_t establishmentID, std::int64_t userID) {
  return withStep("list recovery codes", [&] {
    std::vector<RecoveryCode> codes;
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT id, code_hash FROM user_recovery_codes WHERE establishment_id = ? AND user_id = ? "
        "AND used_at IS NULL ORDER BY id");
    st->bind(1, establishmentID);
    st->bind(2, userID);
    while (st->executeStep()) codes.push_back({st->getColumn(0).getInt64(), st->getColumn(1).getString()});
    return codes;
  });
}

// The row stays and only gets its used_at, which removes it from RecoveryCodes and from the
// RecoveryLeft count. A second call with the same id finds used_at set, changes no row and returns
// false.
bool TOTPArea::UseRecoveryCode(std::int64_t establishmentID, std::int64_t userID, std::int64_t codeID, Time now) {
  return withStep("use recovery code", [&] {
    StoreConn conn = ctx_.Write();
    auto st = conn.Prepare(
        "UPDATE user_recovery_codes SET used_at = ? WHERE id = ? AND establishment_id = ? AND user_id = ? "
        "AND used_at IS NULL");
    st->bind(1, stamp(now));
    st->bind(2, codeID);
    st->bind(3, establishmentID);
    st->bind(4, userID);
    return st->exec() == 1;
  });
}

// Requires an existing enrolment, checked inside the transaction so that it cannot be removed
// between the check and the insert. Used and unused codes are deleted alike before the new ones go
// in.
void TOTPArea::ReplaceRecoveryCodes(std::int64_t establishmentID, std::int64_t userID,
                                 const std::vector<std::string>& codeHashes, Time now) {
  const std::string at = stamp(now);
  StoreConn conn = ctx_.Write();
  InTransaction(conn, "begin recovery codes", "commit recovery codes", [&] {
    withStep("find totp", [&] {
      // COUNT yields a row even when nothing matches, so the result of executeStep needs no test;
      // a missing enrolment shows up as 0.
      auto st = conn.Prepare("SELECT COUNT(*) FROM user_totp WHERE establishment_id = ? AND user_id = ?");
      st->bind(1, establishmentID);
      st->bind(2, userID);
      st->executeStep();
      if (st->getColumn(0).getInt64() != 1) throw NotFound();
    });
    DeleteForUser(conn, "DELETE FROM user_recovery_codes WHERE user_id = ?", userID);
    InsertCodes(conn, establishmentID, userID, codeHashes, at);
    return true;
  });
}

// Leaves the sessions alone, and treats a missing enrolment as NotFound, where ResetTOTP returns
// false.
void TOTPArea::DisableTOTP(std::int64_t establishmentID, std::int64_t userID) {
  StoreConn conn = ctx_.Write();
  InTransaction(conn, "begin totp removal", "commit totp removal", [&] {
    if (!ClearEnrolment(conn, establishmentID, userID)) throw NotFound();
    return true;
  });
}

// Has three outcomes: NotFound when the establishment has no such unarchived user, false when the
// user had no enrolment, and true when the enrolment was cleared. Sessions end only in the last
// case.
bool TOTPArea::ResetTOTP(std::int64_t establishmentID, std::int64_t userID) {
  StoreConn conn = ctx_.Write();
  return InTransaction(conn, "begin totp reset", "commit totp reset", [&] {
    withStep("find user", [&] {
      // The active flag is deliberately absent from the filter: an inactive user can still be
      // reset, an archived one cannot.
      auto find = conn.Prepare("SELECT 1 FROM users WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL");
      find->bind(1, establishmentID);
      find->bind(2, userID);
      if (!find->executeStep()) throw NotFound();
    });
    if (!ClearEnrolment(conn, establishmentID, userID)) return false;
    withStep("revoke sessions", [&] {
      // Both session tables are emptied for the user, so browsers and TV devices alike must sign
      // in again.
      for (const char* sql : {"DELETE FROM sessions WHERE user_id = ?", "DELETE FROM tv_device_sessions WHERE user_id = ?"}) {
        auto st = conn.Prepare(sql);
        st->bind(1, userID);
        st->exec();
      }
    });
    return true;
  });
}

// Makes room before inserting: expired challenges go first, then the user's older ones beyond the
// limit, then the new row starts with 0 attempts. Doing the expired ones first keeps them from
// taking a place that a valid challenge could hold.
void TOTPArea::CreateLoginChallenge(std::string_view tokenHash, std::int64_t userID, std::string_view next, Time now,
                                 Time expires) {
  const std::string at = stamp(now);
  StoreConn conn = ctx_.Write();
  InTransaction(conn, "begin login challenge", "commit login challenge", [&] {
    try {
      // Covers every user, not just this one. A challenge whose expiry equals now counts as
      // expired, matching the strict > used by LoginChallenge and FinishLoginChallenge.
      auto expired = conn.Prepare("DELETE FROM login_challenges WHERE julianday(expires_at) <= julianday(?)");
      expired->bind(1, at);
      expired->exec();
      // Keeps the newest two, so with the insert below a user has at most three. With c1, c2 and
      // c3 stored, creating c4 removes c1. The rowid decides between challenges created at the
      // same instant.
      auto older = conn.Prepare(
          "DELETE FROM login_challenges WHERE user_id = ?1 AND rowid NOT IN ("
          "SELECT rowid FROM login_challenges WHERE user_id = ?1 "
          "ORDER BY julianday(created_at) DESC, rowid DESC LIMIT ?2)");
      older->bind(1, userID);
      older->bind(2, kOlderChallengesKept);
      older->exec();
    } catch (...) {
      passError();
    }
    withStep("create login challenge", [&] {
      auto st = conn.Prepare(
          "INSERT INTO login_challenges (token_hash, user_id, next, attempts, created_at, expires_at) "
          "VALUES (?, ?, ?, 0, ?, ?)");
      st->bind(1, std::string(tokenHash));
      st->bind(2, userID);
      st->bind(3, std::string(next));
      st->bind(4, at);
      st->bind(5, stamp(expires));
      st->exec();
    });
    return true;
  });
}

// Looks up a challenge without counting an attempt or changing anything. Unknown, expired, and
// belonging to an inactive or archived user all end in the same NotFound. The establishment is
// taken from the user, since the challenge row stores only the user id.
store::LoginChallenge TOTPArea::LoginChallenge(std::string_view tokenHash, Time now) {
  store::LoginChallenge c;
  std::string expires;
  withStep("find login challenge", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT c.user_id, u.establishment_id, c.next, c.attempts, c.expires_at "
        "FROM login_challenges c JOIN users u ON u.id = c.user_id "
        "WHERE c.token_hash = ? AND julianday(c.expires_at) > julianday(?) "
        "AND u.active = 1 AND u.deleted_at IS NULL");
    st->bind(1, std::string(tokenHash));
    st->bind(2, stamp(now));
    if (!st->executeStep()) throw NotFound();
    c.UserID = st->getColumn(0).getInt64();
    c.EstablishmentID = st->getColumn(1).getInt64();
    c.Next = st->getColumn(2).getString();
    c.Attempts = st->getColumn(3).getInt();
    expires = st->getColumn(4).getString();
  });
  c.ExpiresAt = withStep("parse login challenge expiry", [&] { return parseTime(expires); });
  return c;
}

// Counts one wrong attempt and returns how many remain, deleting the challenge when none do. With
// maxAttempts 5, successive calls return 4, 3, 2, 1 and 0; the row is then gone, and a sixth call
// also returns 0.
int TOTPArea::FailLoginChallenge(std::string_view tokenHash, int maxAttempts) {
  int left = 0;
  StoreConn conn = ctx_.Write();
  InTransaction(conn, "begin login challenge failure", "commit login challenge failure", [&] {
    // RETURNING hands back the count after the increment, so no separate read is needed.
    std::optional<int> attempts = withStep("count login challenge failure", [&]() -> std::optional<int> {
      auto st = conn.Prepare(
          "UPDATE login_challenges SET attempts = attempts + 1 WHERE token_hash = ? RETURNING attempts");
      st->bind(1, std::string(tokenHash));
      if (!st->executeStep()) return std::nullopt;
      return st->getColumn(0).getInt();
    });
    if (!attempts) return false;  // no such challenge: nothing to count
    left = maxAttempts - *attempts;
    // The count may already exceed the limit if a later call passes a smaller maxAttempts: a new
    // count of 4 against 3 gives -1, which is returned as 0.
    if (left <= 0) {
      left = 0;
      withStep("count login challenge failure", [&] {
        auto st = conn.Prepare("DELETE FROM login_challenges WHERE token_hash = ?");
        st->bind(1, std::string(tokenHash));
        st->exec();
      });
    }
    return true;
  });
  return left;
}

// Consumes the challenge and the second factor together or not at all. A recoveryCodeID above 0
// selects the recovery code and step is ignored; otherwise step must be greater than the stored
// last_step.
bool TOTPArea::FinishLoginChallenge(std::string_view tokenHash, std::int64_t userID, std::int64_t step,
                                 std::int64_t recoveryCodeID, Time now) {
  const std::string at = stamp(now);
  StoreConn conn = ctx_.Write();
  return InTransaction(conn, "begin login challenge", "commit login challenge", [&] {
    // Token and user must both match, so a challenge cannot be finished for another user. Expiry
    // and the user's state are checked again here, as they may have changed since LoginChallenge
    // was called.
    const std::optional<std::int64_t> establishmentID =
        withStep("find login challenge", [&]() -> std::optional<std::int64_t> {
          auto st = conn.Prepare(
              "SELECT u.establishment_id FROM login_challenges c JOIN users u ON u.id = c.user_id "
              "WHERE c.token_hash = ? AND c.user_id = ? AND julianday(c.expires_at) > julianday(?) "
              "AND u.active = 1 AND u.deleted_at IS NULL");
          st->bind(1, std::string(tokenHash));
          st->bind(2, userID);
          st->bind(3, at);
          if (!st->executeStep()) return std::nullopt;
          return st->getColumn(0).getInt64();
        });
    if (!establishmentID) return false;
    // The challenge may be deleted before the factor is checked because a refused factor returns
    // false below, and the rollback brings the row back.
    withStep("consume login challenge", [&] {
      auto st = conn.Prepare("DELETE FROM login_challenges WHERE token_hash = ?");
      st->bind(1, std::string(tokenHash));
      st->exec();
    });
    const int consumed = withStep("consume second factor", [&] {
      if (recoveryCodeID <= 0) {
        auto st = conn.Prepare(
            "UPDATE user_totp SET last_step = ?1 WHERE user_id = ?2 AND establishment_id = ?3 AND last_step < ?1");
        st->bind(1, step);
        st->bind(2, userID);
        st->bind(3, *establishmentID);
        return st->exec();
      }
      // The EXISTS clause demands a current enrolment, so a code row left without one does not
      // count. The owner is checked too, so another user's code id changes no row.
      auto st = conn.Prepare(
          "UPDATE user_recovery_codes SET used_at = ?1 WHERE id = ?2 AND establishment_id = ?3 AND user_id = ?4 "
          "AND used_at IS NULL AND EXISTS (SELECT 1 FROM user_totp t WHERE t.user_id = ?4 "
          "AND t.establishment_id = ?3)");
      st->bind(1, at);
      st->bind(2, recoveryCodeID);
      st->bind(3, *establishmentID);
      st->bind(4, userID);
      return st->exec();
    });
    return consumed == 1;  // otherwise rolled back: the challenge survives
  });
}

// Deleting an unknown or already deleted token is not an error.
void TOTPArea::DeleteLoginChallenge(std::string_view tokenHash) {
  withStep("delete login challenge", [&] {
    StoreConn conn = ctx_.Write();
    auto st = conn.Prepare("DELETE FROM login_challenges WHERE token_hash = ?");
    st->bind(1, std::string(tokenHash));
    st->exec();
  });
}

// Uses the same boundary as the clean-up in CreateLoginChallenge: a challenge expiring exactly at
// now is removed.
void TOTPArea::PurgeLoginChallenges(Time now) {
  withStep("purge login challenges", [&] {
    StoreConn conn = ctx_.Write();
    auto st = conn.Prepare("DELETE FROM login_challenges WHERE julianday(expires_at) <= julianday(?)");
    st->bind(1, stamp(now));
    st->exec();
  });
}

}  // namespace corvanel::store::sqlite
