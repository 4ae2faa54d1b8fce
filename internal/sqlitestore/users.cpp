// Staff accounts: reading and creating users.

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

namespace {

// readUser reads these columns by position, 0 to 8, so a column added or moved here must be
// matched there. The trailing space lets a WHERE literal be joined on.
#define USER_COLUMNS \
  "SELECT id, establishment_id, name, email, password_hash, role, active, created_at, pin_hash FROM users "

// Reads one non-archived user with `select`, whose parameters `bind` sets.
template <class Bind>
store::User readUser(Context& ctx, const char* select, Bind bind) {
  store::User u;
  std::string created;
  // The creation time leaves this step as plain text and is parsed after it, so a malformed time
  // fails under its own step and not as a failed lookup.
  withStep("find user", [&] {
    StoreConn conn = ctx.Read();
    auto st = conn.Prepare(select);
    bind(*st);
    if (!st->executeStep()) throw NotFound();
    u.ID = st->getColumn(0).getInt64();
    u.EstablishmentID = st->getColumn(1).getInt64();
    u.Name = st->getColumn(2).getString();
    u.Email = st->getColumn(3).getString();
    u.PasswordHash = st->getColumn(4).getString();
    u.Role = st->getColumn(5).getString();
    u.Active = st->getColumn(6).getInt64() != 0;
    created = st->getColumn(7).getString();
    // A NULL pin_hash leaves PINHash as default-constructed.
    if (!st->getColumn(8).isNull()) u.PINHash = st->getColumn(8).getString();
  });
  u.CreatedAt = withStep("parse user creation time", [&] { return parseTime(created); });
  return u;
}

}  // namespace

// An id that belongs to another establishment gives NotFound, the same as an unknown one. Inactive
// users are still returned, with Active false.
store::User UserArea::User(std::int64_t establishmentID, std::int64_t userID) {
  return readUser(ctx_, USER_COLUMNS "WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL",
                  [&](SQLite::Statement& st) {
                    st.bind(1, establishmentID);
                    st.bind(2, userID);
                  });
}

// The search spans all establishments; the caller learns which one from EstablishmentID.
store::User UserArea::UserByEmail(std::string_view email) {
  // The column's NOCASE collation makes the comparison case-insensitive.
  return readUser(ctx_, USER_COLUMNS "WHERE email = ? AND deleted_at IS NULL",
                  [&](SQLite::Statement& st) { st.bind(1, std::string(email)); });
}

void UserArea::CreateUser(store::User& user) {
  // The id is assigned only after the transaction has returned, so a failed insert leaves user.ID
  // as it was. No other field, CreatedAt included, is filled in.
  user.ID = withStep("create user", [&] {
    return ctx_.Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare(
          "INSERT INTO users (establishment_id, name, email, password_hash, role, active) VALUES (?, ?, ?, ?, ?, ?)");
      st->bind(1, user.EstablishmentID);
      st->bind(2, user.Name);
      st->bind(3, user.Email);
      st->bind(4, user.PasswordHash);
      st->bind(5, user.Role);
      st->bind(6, user.Active ? 1 : 0);
      st->exec();
      return conn->getLastInsertRowid();
    });
  });
}

}  // namespace corvanel::store::sqlite
