// Staff administration on the table users: the account change with its
// last-administrator guard and session revocation, the own credential change,
// the waiter lookups of the PIN login, and deletion or anonymisation.

#include "sqlitestore/staff_users.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "db/db.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {
namespace {

// Keeps the staff accounts and holds each change to its side effects. Changes of account, password
// and PIN run through one shared transaction routine, which applies the update, checks that an
// active administrator remains and ends the person's sessions where needed. The own credential
// change and the deletion have transactions of their own. The waiter lookups filter the full user
// list in memory, because names are compared by Unicode rules. The readers depend on the column
// order of this query.
#define STAFF_COLUMNS \
  "SELECT id, establishment_id, name, email, password_hash, role, active, created_at, pin_hash FROM users "

// Columns are read by position, so the order must match STAFF_COLUMNS. The creation time is handed
// out as raw text for the caller to parse later.
store::User ReadRow(SQLite::Statement& st, std::string& created) {
  store::User u;
  u.ID = st.getColumn(0).getInt64();
  u.EstablishmentID = st.getColumn(1).getInt64();
  u.Name = st.getColumn(2).getString();
  u.Email = st.getColumn(3).getString();
  u.PasswordHash = st.getColumn(4).getString();
  u.Role = st.getColumn(5).getString();
  u.Active = st.getColumn(6).getInt64() != 0;
  created = st.getColumn(7).getString();
  // A NULL column means no PIN and leaves the field at its initial value.
  if (!st.getColumn(8).isNull()) u.PINHash = st.getColumn(8).getString();
  return u;
}

// The code points of a UTF-8 text; a malformed byte reads as U+FFFD.
std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    // Moves `i` past the code point, which is what advances the loop, and sets `c` below zero for
    // malformed input.
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// The text under Unicode simple case folding, as code points.
std::u32string Folded(std::string_view s) {
  std::u32string out = CodePoints(s);
  // Simple folding maps one code point to one code point, so "ß" does not match "ss".
  for (char32_t& c : out) c = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  return out;
}

// The text in lower case, as code points.
std::u32string Lowered(std::string_view s) {
  std::u32string out = CodePoints(s);
  for (char32_t& c : out) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return out;
}

// The first word of a name (words are split on white space), or "" for none.
std::string FirstWord(std::string_view name) {
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t n = static_cast<int32_t>(name.size());
  int32_t start = -1;
  for (int32_t i = 0; i < n;) {
    // Keeps the byte offset where this code point starts, since decoding moves `i` past it.
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    // A malformed byte has a negative `c` and so counts as part of a word.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (start < 0 && !space) start = at;
    // For "  Ana Lima" the word starts at byte 2 and the next space is at byte 5, so three bytes
    // from 2 give "Ana". Offsets are in bytes, and the cut falls between whole code points.
    if (start >= 0 && space) return std::string(name.substr(start, at - start));
  }
  return start < 0 ? std::string() : std::string(name.substr(start));
}

bool ActiveWaiter(const store::User& u) { return u.Active && u.Role == store::RoleWaiter; }

// An identifier in double quotes, inner quotes doubled.
std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Deletes the person's TV device sessions, then the staff sessions, of an
// account of the establishment.
void RevokeSessions(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID) {
  withStep("revoke sessions", [&] {
    // The EXISTS part ties the account to the establishment, so a user id from elsewhere deletes
    // nothing. The numbered parameter ?1 is used twice but bound once.
    for (const char* sql :
         {"DELETE FROM tv_device_sessions WHERE user_id = ?1 "
          "AND EXISTS (SELECT 1 FROM users WHERE id = ?1 AND establishment_id = ?2)",
          "DELETE FROM sessions WHERE user_id = ?1 "
          "AND EXISTS (SELECT 1 FROM users WHERE id = ?1 AND establishment_id = ?2)"}) {
      auto st = conn.Prepare(sql);
      st->bind(1, userID);
      st->bind(2, establishmentID);
      st->exec();
    }
  });
}

// One account change in one write transaction: the update `sql` (whose last
// two parameters are the establishment and user ids, bound here after `bind`
// set the others), the last-administrator guard when `guard`, and the
// revocation of the person's sessions when `revoke` or, with `newRole`, when
// the role moves into or out of "courier".
void ChangeUser(Context& ctx, std::int64_t establishmentID, std::int64_t userID, bool revoke, bool guard,
                std::optional<std::string> newRole, const char* sql,
                const std::function<int(SQLite::Statement&)>& bind) {
  StoreConn conn = ctx.Write();
  // Held in an optional so that the begin can run under its own step words while the transaction
  // lives on to the end of the function. Declared after `conn`, it is destroyed before the
  // connection is given back.
  std::optional<WriteTx> tx;
  withStep("begin user update", [&] { tx.emplace(conn); });

  // The old role has to be read before the update overwrites it, and is needed only if the
  // sessions are not ending anyway.
  if (!revoke && newRole) {
    std::string current = withStep("check current user role", [&] {
      auto st = conn.Prepare("SELECT role FROM users WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL");
      st->bind(1, establishmentID);
      st->bind(2, userID);
      if (!st->executeStep()) throw NotFound();
      return st->getColumn(0).getString();
    });
    // Waiter to courier and courier to admin end the sessions; waiter to admin does not, nor does
    // saving a courier as a courier.
    revoke = current != *newRole && (current == store::RoleCourier || *newRole == store::RoleCourier);
  }

  {
    auto st = conn.Prepare(sql);
    // `bind` returns the first free parameter number. An account change with an e-mail binds 1 to
    // 4 and returns 5, so the establishment goes to 5 and the user to 6.
    int next = bind(*st);
    st->bind(next, establishmentID);
    st->bind(next + 1, userID);
    affected(*st);
  }

  if (guard) {
    // Counted after the update and inside the same transaction, so the new state is what counts:
    // demoting or deactivating the only administrator gives 0, and the throw comes before the
    // commit. With no active administrator to begin with, any guarded change that does not create
    // one is refused too.
    std::int64_t admins = withStep("count active admins", [&] {
      auto st = conn.Prepare(
          "SELECT COUNT(*) FROM users WHERE establishment_id = ? AND role = 'admin' AND active = 1 "
          "AND deleted_at IS NULL");
      st->bind(1, establishmentID);
      st->executeStep();
      return st->getColumn(0).getInt64();
    });
    if (admins == 0) throw LastActiveAdmin();
  }

  if (revoke) RevokeSessions(conn, establishmentID, userID);
  withStep("commit user update", [&] { tx->Commit(); });
}

// Whether the person left traces: an audit entry, or a row of a table whose
// foreign key to users does not cascade (the references the history keeps).
bool UserHistory(db::Conn& conn, std::int64_t userID) {
  // Tables in name order, each with its referencing columns in key order.
  std::vector<std::pair<std::string, std::vector<std::string>>> refs;
  withStep("user references", [&] {
    // Asks the schema itself which tables refer to users, so a table added later is covered
    // without a change here. Case is levelled because the schema may spell names and actions
    // either way.
    auto st = conn.Prepare(
        "SELECT m.name, f.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
        "WHERE m.type = 'table' AND lower(f.\"table\") = 'users' AND upper(f.on_delete) <> 'CASCADE' "
        "ORDER BY m.name, f.id, f.seq");
    while (st->executeStep()) {
      std::string table = st->getColumn(0).getString();
      std::string column = st->getColumn(1).getString();
      // Rows arrive ordered by table, so columns of the same table are neighbours and comparing
      // with the last entry is enough to group them.
      if (refs.empty() || refs.back().first != table) refs.push_back({table, {}});
      refs.back().second.push_back(std::move(column));
    }
  });
  return withStep("user history", [&] {
    auto exists = [&](const std::string& sql) {
      db::Stmt st = conn.Prepare(sql);
      st->bind(1, userID);
      st->executeStep();
      return st->getColumn(0).getInt() != 0;
    };
    // The audit log is asked by name, whatever its foreign key says.
    if (exists("SELECT EXISTS(SELECT 1 FROM audit_log WHERE user_id = ?1)")) return true;
    for (const auto& [table, columns] : refs) {
      std::string where;
      // All columns of a table share one parameter, as in "a" = ?1 OR "b" = ?1, so a single bind
      // serves them all. Names cannot be bound as parameters and are quoted instead.
      for (const auto& c : columns) where += (where.empty() ? "" : " OR ") + Quoted(c) + " = ?1";
      if (exists("SELECT EXISTS(SELECT 1 FROM " + Quoted(table) + " WHERE " + where + ")")) return true;
    }
    return false;
  });
}

}  // namespace


std::vector<store::User> StaffUsers::Users(std::int64_t establishmentID) {
  std::vector<store::User> out;
  std::vector<std::string> created;
  withStep("list users", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(STAFF_COLUMNS "WHERE establishment_id = ? AND deleted_at IS NULL ORDER BY name");
    st->bind(1, establishmentID);
    while (st->executeStep()) {
      // Grows in step with `out`, so the same index finds a user and the matching time text.
      created.emplace_back();
      out.push_back(ReadRow(*st, created.back()));
    }
  });
  withStep("list users", [&] {
    // Parsing waits until the block above has released its connection; a bad time still fails
    // under the same step words.
    for (std::size_t i = 0; i < out.size(); ++i) out[i].CreatedAt = parseTime(created[i]);
  });
  return out;
}

void StaffUsers::UpdateUser(std::int64_t establishmentID, std::int64_t userID, std::string_view name,
                            std::string_view role, bool active, std::optional<std::string> email) {
  const char* sql = email ? "UPDATE users SET name = ?, role = ?, active = ?, email = ? "
                            "WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL"
                          : "UPDATE users SET name = ?, role = ?, active = ? "
                            "WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL";
  // Deactivating ends the sessions at once. If the account stays active, passing the new role lets
  // a move into or out of courier end them. The guard is on because either the role or the active
  // flag can take away the last administrator.
  ChangeUser(ctx_, establishmentID, userID, !active, true, std::string(role), sql, [&](SQLite::Statement& st) {
    st.bind(1, std::string(name));
    st.bind(2, std::string(role));
    st.bind(3, active ? 1 : 0);
    // Without an e-mail the statement has one parameter fewer and the stored address stays
    // untouched.
    if (!email) return 4;
    st.bind(4, *email);
    return 5;
  });
}

void StaffUsers::SetPassword(std::int64_t establishmentID, std::int64_t userID, std::string_view passwordHash) {
  // Sessions always end with a new password. No guard is needed, since neither role nor active
  // flag changes.
  ChangeUser(ctx_, establishmentID, userID, true, false, std::nullopt,
             "UPDATE users SET password_hash = ? WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL",
             [&](SQLite::Statement& st) {
               st.bind(1, std::string(passwordHash));
               return 2;
             });
}

void StaffUsers::SetPIN(std::int64_t establishmentID, std::int64_t userID, std::string_view pinHash) {
  // The role test sits in the statement, so an account that is not a waiter's matches no row. An
  // empty hash becomes NULL, which removes the PIN.
  ChangeUser(ctx_, establishmentID, userID, true, false, std::nullopt,
             "UPDATE users SET pin_hash = NULLIF(?, '') "
             "WHERE role = 'waiter' AND establishment_id = ? AND id = ? AND deleted_at IS NULL",
             [&](SQLite::Statement& st) {
               st.bind(1, std::string(pinHash));
               return 2;
             });
}

void StaffUsers::UpdateCredentials(std::int64_t establishmentID, std::int64_t userID,
                                   std::string_view oldPasswordHash, std::string_view newPasswordHash,
                                   std::optional<std::string> pinHash, std::string_view sessionHash) {
  try {
    ctx_.Transaction([&](db::Conn& conn) {
      // The update itself checks every condition: the old hash must still be the stored one, the
      // account active and the given session the person's own. Two changes starting from the same
      // old hash therefore cannot both succeed. The flag ?2 tells an absent PIN, which keeps the
      // stored one, from an empty PIN, which clears it.
      auto st = conn.Prepare(
          "UPDATE users SET password_hash = ?1, pin_hash = CASE WHEN ?2 THEN NULLIF(?3, '') ELSE pin_hash END "
          "WHERE establishment_id = ?4 AND id = ?5 AND password_hash = ?6 AND active = 1 "
          "AND EXISTS (SELECT 1 FROM sessions WHERE token_hash = ?7 AND user_id = ?5)");
      st->bind(1, std::string(newPasswordHash));
      st->bind(2, pinHash ? 1 : 0);
      st->bind(3, pinHash.value_or(""));
      st->bind(4, establishmentID);
      st->bind(5, userID);
      st->bind(6, std::string(oldPasswordHash));
      st->bind(7, std::string(sessionHash));
      // Any unmet condition ends here with the same error, so the caller does not learn which one
      // failed.
      if (st->exec() != 1) throw Conflict();
      auto devices = conn.Prepare("DELETE FROM tv_device_sessions WHERE user_id = ?");
      devices->bind(1, userID);
      devices->exec();
      // The session that made the change stays; every other one of the person ends.
      auto others = conn.Prepare("DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?");
      others->bind(1, userID);
      others->bind(2, std::string(sessionHash));
      others->exec();
    });
  } catch (...) {
    passError();
  }
}

store::User StaffUsers::WaiterByName(std::int64_t establishmentID, std::string_view name) {
  const std::u32string typed = Folded(name);
  std::optional<store::User> found;
  for (auto& u : Users(establishmentID)) {
    if (!ActiveWaiter(u)) continue;
    // The typed text may be the full name or just the first word. With waiters Ana Lima and Ana
    // Souza, "ana lima" finds the first, while "ana" fits both and finds nobody. A full match has
    // no precedence over a first-word match.
    if (Folded(u.Name) != typed && Folded(FirstWord(u.Name)) != typed) continue;
    if (found) throw NotFound();  // a name shared by two designates nobody
    found = std::move(u);
  }
  if (!found) throw NotFound();
  return *found;
}

std::vector<std::string> StaffUsers::WaiterNames(std::int64_t establishmentID) {
  std::vector<std::string> out;
  std::set<std::u32string> seen;
  for (const auto& u : Users(establishmentID)) {
    if (!ActiveWaiter(u)) continue;
    std::string first = FirstWord(u.Name);
    // Names that differ only in case are listed once, in the spelling that comes first in the
    // order of the user list. A name without any word is skipped.
    if (first.empty() || !seen.insert(Lowered(first)).second) continue;
    out.push_back(std::move(first));
  }
  return out;
}

void StaffUsers::DeleteUser(std::int64_t establishmentID, std::int64_t userID, std::int64_t actingUserID) {
  // Nobody can delete their own account; this is refused before the database is touched.
  if (userID == actingUserID) throw Conflict();
  const std::string deletedAt = stamp(ctx_.Now());
  try {
    ctx_.Transaction([&](db::Conn& conn) {
      std::string role, email;
      bool active = false;
      withStep("delete user", [&] {
        auto st = conn.Prepare(
            "SELECT role, active, email FROM users WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL");
        st->bind(1, establishmentID);
        st->bind(2, userID);
        if (!st->executeStep()) throw NotFound();
        role = st->getColumn(0).getString();
        active = st->getColumn(1).getInt64() != 0;
        email = st->getColumn(2).getString();
      });
      if (role == store::RoleAdmin && active) {
        auto st = conn.Prepare(
            "SELECT COUNT(*) FROM users WHERE establishment_id = ? AND role = 'admin' AND active = 1 "
            "AND deleted_at IS NULL");
        st->bind(1, establishmentID);
        st->executeStep();
        // The account still counts itself at this point, so 1 means that it is the last one. The
        // shared routine counts after its update and therefore tests for 0.
        if (st->getColumn(0).getInt64() <= 1) throw LastActiveAdmin();
      }
      // Must be asked before the deletes below: a row they remove could be the very reference that
      // counts as a trace.
      const bool traces = UserHistory(conn, userID);
      // Deleted by hand because the account's row may stay, and then no cascade would run.
      for (const char* sql : {"DELETE FROM sessions WHERE user_id = ?", "DELETE FROM tv_device_sessions WHERE user_id = ?",
                              "DELETE FROM push_subscriptions WHERE user_id = ?", "DELETE FROM invites WHERE user_id = ?",
                              "DELETE FROM password_resets WHERE user_id = ?"}) {
        auto st = conn.Prepare(sql);
        st->bind(1, userID);
        st->exec();
      }
      if (traces) {
        auto st = conn.Prepare(
            "UPDATE users SET active = 0, deleted_at = ?, email = ?, password_hash = '', pin_hash = NULL "
            "WHERE establishment_id = ? AND id = ?");
        st->bind(1, deletedAt);
        st->bind(2, email + "+deleted-" + std::to_string(userID));
        st->bind(3, establishmentID);
        st->bind(4, userID);
        st->exec();
      } else {
        auto st = conn.Prepare("DELETE FROM users WHERE establishment_id = ? AND id = ?");
        st->bind(1, establishmentID);
        st->bind(2, userID);
        st->exec();
      }
    });
  } catch (...) {
    passError();
  }
}

}  // namespace corvanel::store::sqlite
