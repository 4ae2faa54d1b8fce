// Account links on the tables invites and password_resets: issuing,
// re-issuing and cancelling invitations, requesting resets, and the
// single-use acceptance of either. Instants are compared with julianday, so
// any stored RFC 3339 form compares right.

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {
namespace {

// LinkUser reads these columns by position, 0 to 8, so a column added or moved here must be
// matched there. The trailing space matters because the FROM clause is appended directly.
#define LINK_USER_COLUMNS \
  "SELECT u.id, u.establishment_id, u.name, u.email, u.password_hash, u.role, u.active, u.created_at, u.pin_hash "

// The live link of each kind: ?1 the token hash, ?2 now. The invitation's
// account must still be waiting (inactive), the reset's still usable.
constexpr const char* kLiveInvite =
    "l.token_hash = ?1 AND l.used_at IS NULL AND l.cancelled_at IS NULL AND julianday(l.expires_at) > julianday(?2) "
    "AND u.active = 0 AND u.deleted_at IS NULL";
// There is no cancelled_at test here: CreateReset retires older resets by setting used_at. In both
// predicates the comparison is strict, so a link whose expiry equals now is already dead.
constexpr const char* kLiveReset =
    "l.token_hash = ?1 AND l.used_at IS NULL AND julianday(l.expires_at) > julianday(?2) "
    "AND u.active = 1 AND u.deleted_at IS NULL";

// Takes the sector apart from the link and ignores link.SectorID, which lets ReplaceInvite carry
// over the stored sector. Runs on the caller's connection, so the row belongs to the caller's
// transaction.
void InsertInvite(db::Conn& conn, std::int64_t userID, const std::optional<std::int64_t>& sector,
                  const AccountLink& link) {
  auto st = conn.Prepare("INSERT INTO invites (token_hash, user_id, sector_id, expires_at) VALUES (?, ?, ?, ?)");
  st->bind(1, link.Hash);
  st->bind(2, userID);
  bindOptional(*st, 3, sector);
  st->bind(4, stamp(link.ExpiresAt));
  st->exec();
}

}  // namespace

// Supersedes the account's open resets and then adds the new one, in one transaction. An account
// that cannot be reset is not reported to the caller.
void AccountLinkArea::CreateReset(const AccountLink& link) {
  const std::string at = stamp(ctx_.Now());
  withStep("create reset", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      // Must run before the insert, since the new row also has a null used_at and would match this
      // WHERE.
      auto used = conn.Prepare("UPDATE password_resets SET used_at = ? WHERE user_id = ? AND used_at IS NULL");
      used->bind(1, at);
      used->bind(2, link.UserID);
      used->exec();
      // Selecting from users makes the account check part of the insert: an unknown, inactive or
      // deleted user yields zero rows to insert and no error.
      auto insert = conn.Prepare(
          "INSERT INTO password_resets (token_hash, user_id, expires_at) "
          "SELECT ?, id, ? FROM users WHERE id = ? AND active = 1 AND deleted_at IS NULL");
      insert->bind(1, link.Hash);
      insert->bind(2, stamp(link.ExpiresAt));
      insert->bind(3, link.UserID);
      insert->exec();
    });
  });
}

// Creates the waiting account and its invitation together, so a failure in either step leaves
// neither. A sector of another establishment gives NotFound, and the tests expect a taken email to
// come out as Duplicate.
void AccountLinkArea::CreateInvite(store::User& user, const AccountLink& link) {
  std::int64_t id = 0;
  try {
    id = ctx_.Transaction([&](db::Conn& conn) {
      if (link.SectorID) {
        withStep("find sector", [&] {
          auto st = conn.Prepare("SELECT 1 FROM sectors WHERE id = ? AND establishment_id = ?");
          st->bind(1, *link.SectorID);
          st->bind(2, user.EstablishmentID);
          if (!st->executeStep()) throw NotFound();
        });
      }
      // The account starts with active = 0, which is what the live-invitation predicate and the
      // pending queries look for. The password hash stored here is whatever the caller supplied;
      // AcceptLink overwrites it.
      const std::int64_t newID = withStep("create invite user", [&] {
        auto st = conn.Prepare(
            "INSERT INTO users (establishment_id, name, email, password_hash, role, active) VALUES (?, ?, ?, ?, ?, 0)");
        st->bind(1, user.EstablishmentID);
        st->bind(2, user.Name);
        st->bind(3, user.Email);
        st->bind(4, user.PasswordHash);
        st->bind(5, user.Role);
        st->exec();
        // Has to be read before InsertInvite runs, because that insert on the same connection
        // would change the last row id.
        return conn->getLastInsertRowid();
      });
      withStep("create invite", [&] { InsertInvite(conn, newID, link.SectorID, link); });
      return newID;
    });
  } catch (...) {
    passError();
  }
  // Written back after the transaction has returned, so a failed call does not change the caller's
  // user.
  user.ID = id;
  user.Active = false;
}

// Re-issues an open invitation under a new hash and expiry. Expiry of the old one is not tested,
// so a lapsed invitation can be renewed; an accepted or cancelled one gives NotFound. The stored
// sector wins over link.SectorID.
void AccountLinkArea::ReplaceInvite(std::int64_t establishmentID, std::int64_t userID, const AccountLink& link) {
  const std::string at = stamp(ctx_.Now());
  try {
    ctx_.Transaction([&](db::Conn& conn) {
      std::optional<std::int64_t> sector;
      withStep("find pending invite", [&] {
        auto st = conn.Prepare(
            "SELECT i.sector_id FROM invites i JOIN users u ON u.id = i.user_id "
            "WHERE i.user_id = ? AND u.establishment_id = ? AND u.active = 0 AND u.deleted_at IS NULL "
            "AND i.used_at IS NULL AND i.cancelled_at IS NULL");
        st->bind(1, userID);
        st->bind(2, establishmentID);
        if (!st->executeStep()) throw NotFound();
        // A null sector leaves the optional empty, and InsertInvite then stores null again.
        if (!st->getColumn(0).isNull()) sector = st->getColumn(0).getInt64();
      });
      withStep("replace invite", [&] {
        // Cancelling comes first; after the insert, this WHERE would match the new invitation too.
        // The establishment needs no second test, as the lookup above has checked it in the same
        // transaction.
        auto cancel = conn.Prepare(
            "UPDATE invites SET cancelled_at = ? WHERE user_id = ? AND used_at IS NULL AND cancelled_at IS NULL");
        cancel->bind(1, at);
        cancel->bind(2, userID);
        cancel->exec();
        InsertInvite(conn, userID, sector, link);
      });
    });
  } catch (...) {
    passError();
  }
}

// Cancels the open invitation but leaves the inactive account in place. With no open invitation
// left, ReplaceInvite cannot revive it.
void AccountLinkArea::CancelInvite(std::int64_t establishmentID, std::int64_t userID) {
  const std::string at = stamp(ctx_.Now());
  try {
    ctx_.Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare(
          "UPDATE invites SET cancelled_at = ?1 WHERE user_id = ?2 AND used_at IS NULL AND cancelled_at IS NULL "
          "AND EXISTS (SELECT 1 FROM users WHERE id = ?2 AND establishment_id = ?3 AND active = 0 "
          "AND deleted_at IS NULL)");
      st->bind(1, at);
      st->bind(2, userID);
      st->bind(3, establishmentID);
      // The statement is run through affected, and an update that changes no row surfaces as
      // NotFound: a second cancel, or one from another establishment.
      affected(*st);
    });
  } catch (...) {
    passError();
  }
}

// Lists accounts still waiting on an open invitation. Expiry is left out on purpose of the query,
// so a lapsed invitation stays listed and can still be re-issued or cancelled.
std::set<std::int64_t> AccountLinkArea::PendingInvites(std::int64_t establishmentID) {
  return withStep("pending invites", [&] {
    std::set<std::int64_t> out;
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT DISTINCT u.id FROM users u JOIN invites i ON i.user_id = u.id "
        "WHERE u.establishment_id = ? AND u.active = 0 AND u.deleted_at IS NULL "
        "AND i.used_at IS NULL AND i.cancelled_at IS NULL");
    st->bind(1, establishmentID);
    while (st->executeStep()) out.insert(st->getColumn(0).getInt64());
    return out;
  });
}

// Looks up the account behind a live link without consuming it. The flag picks the table and the
// predicate, so an invitation's hash is not found as a reset. A result here is no promise for
// later: AcceptLink applies the same predicate again.
store::User AccountLinkArea::LinkUser(std::string_view tokenHash, bool invite) {
  const std::string sql = std::string(LINK_USER_COLUMNS) +
                          (invite ? "FROM invites l JOIN users u ON u.id = l.user_id WHERE "
                                  : "FROM password_resets l JOIN users u ON u.id = l.user_id WHERE ") +
                          (invite ? kLiveInvite : kLiveReset);
  store::User u;
  std::string created;
  withStep("find link", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(sql);
    st->bind(1, std::string(tokenHash));
    st->bind(2, stamp(ctx_.Now()));
    if (!st->executeStep()) throw NotFound();
    u.ID = st->getColumn(0).getInt64();
    u.EstablishmentID = st->getColumn(1).getInt64();
    u.Name = st->getColumn(2).getString();
    u.Email = st->getColumn(3).getString();
    u.PasswordHash = st->getColumn(4).getString();
    u.Role = st->getColumn(5).getString();
    u.Active = st->getColumn(6).getInt64() != 0;
    created = st->getColumn(7).getString();
    // A null pin_hash leaves PINHash empty, which is distinct from an empty string.
    if (!st->getColumn(8).isNull()) u.PINHash = st->getColumn(8).getString();
  });
  u.CreatedAt = withStep("parse user creation time", [&] { return parseTime(created); });
  return u;
}

// Consumes the link and changes the account in one transaction, so a failed account update also
// undoes the consumption. An invitation sets password and PIN and activates the account; a reset
// changes the password and ignores pinHash.
void AccountLinkArea::AcceptLink(std::string_view tokenHash, bool invite, std::string_view passwordHash,
                       std::string_view pinHash) {
  const std::string at = stamp(ctx_.Now());
  // The conditional update that consumes the link: it changes the row only
  // while the link is live, so a second acceptance finds nothing.
  const std::string consume =
      std::string(invite ? "UPDATE invites AS l SET used_at = ?2 FROM users u "
                         : "UPDATE password_resets AS l SET used_at = ?2 FROM users u ") +
      "WHERE u.id = l.user_id AND " + (invite ? kLiveInvite : kLiveReset) + " RETURNING user_id";
  try {
    ctx_.Transaction([&](db::Conn& conn) {
      const std::int64_t userID = withStep("consume link", [&] {
        auto st = conn.Prepare(consume);
        st->bind(1, std::string(tokenHash));
        // The one instant serves twice in the statement: as the used_at value and as the now that
        // expiry is compared with.
        st->bind(2, at);
        if (!st->executeStep()) throw NotFound();
        const std::int64_t id = st->getColumn(0).getInt64();
        // Steps past the returned row until the statement is done, so the update is complete
        // before the next statements run.
        while (st->executeStep()) {
        }
        return id;
      });
      withStep("accept link", [&] {
        if (invite) {
          // An empty pinHash is stored as null, meaning the account has no PIN.
          auto st = conn.Prepare("UPDATE users SET password_hash = ?, pin_hash = NULLIF(?, ''), active = 1 WHERE id = ?");
          st->bind(1, std::string(passwordHash));
          st->bind(2, std::string(pinHash));
          st->bind(3, userID);
          st->exec();
        } else {
          auto st = conn.Prepare("UPDATE users SET password_hash = ? WHERE id = ?");
          st->bind(1, std::string(passwordHash));
          st->bind(2, userID);
          st->exec();
        }
        // For an invitation this matters because the account has just become active: an older open
        // reset would otherwise turn live at this moment. For a reset it closes any other open
        // ones.
        auto resets = conn.Prepare("UPDATE password_resets SET used_at = ? WHERE user_id = ? AND used_at IS NULL");
        resets->bind(1, at);
        resets->bind(2, userID);
        resets->exec();
        // Sessions opened before the password change end here, in both session tables, for
        // invitations and resets alike.
        for (const char* sql : {"DELETE FROM tv_device_sessions WHERE user_id = ?", "DELETE FROM sessions WHERE user_id = ?"}) {
          auto st = conn.Prepare(sql);
          st->bind(1, userID);
          st->exec();
        }
      });
    });
  } catch (...) {
    passError();
  }
}

}  // namespace corvanel::store::sqlite
