// Customer accounts and their sessions. Instants are stored in the store's
// stamp form, whose text order is time order, and compared as text.

#include "sqlitestore/customer_accounts.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

#include "db/db.h"
#include "sqlitestore/foundation.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

// One UPDATE both checks and writes, so the table cannot be deactivated or the session expire in
// the row between a check and the write. An unknown or ended session and an unusable table all end
// as NotFound; the caller cannot tell which it was. A repeated check-in overwrites the table and
// the end of the earlier one.
void CustomerAccountArea::CheckInCustomerSession(std::int64_t establishmentID, std::string_view tokenHash,
                                                 std::int64_t tableID, Time end, Time now) {
  const std::string endText = stamp(end);
  const std::string nowText = stamp(now);
  withStep("check in customer session", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      // The session's own end caps the check-in again, against the stored row.
      auto st = conn.Prepare(
          "UPDATE customer_account_sessions SET checked_in_table_id = ?3, "
          "check_in_expires_at = CASE WHEN ?4 < expires_at THEN ?4 ELSE expires_at END "
          "WHERE establishment_id = ?1 AND token_hash = ?2 AND expires_at > ?5 "
          "AND EXISTS (SELECT 1 FROM tables t WHERE t.id = ?3 AND t.establishment_id = ?1 AND t.kind = 'table' "
          "AND t.active = 1 AND t.deleted_at IS NULL)");
      // The placeholders are numbered because the establishment, the table and the end each occur
      // more than once in the SQL; each is still bound once. For an `end` of 16:00 on a session
      // that expires at 14:00, the CASE stores 14:00.
      st->bind(1, static_cast<int64_t>(establishmentID));
      st->bind(2, std::string(tokenHash));
      st->bind(3, static_cast<int64_t>(tableID));
      st->bind(4, endText);
      st->bind(5, nowText);
      // SQLite counts matched rows as changed even when the values stay the same, so checking in
      // twice alike is no error; 0 means that some condition failed.
      if (st->exec() == 0) throw store::NotFound();
    });
  });
}

// No lookup comes before the INSERT: the database's refusal of a taken phone is the check, so two
// simultaneous sign-ups cannot both pass it. That refusal arrives as store::Duplicate and leaves
// here as store::Conflict. Other errors pass through with their step.
CustomerAccount CustomerAccountArea::CreateCustomerAccount(std::int64_t establishmentID, std::string_view name,
                                                           std::string_view phone, std::string_view passwordHash,
                                                           Time now) {
  const std::string at = stamp(now);
  try {
    return withStep("create customer account", [&] {
      return ctx_.Transaction([&](db::Conn& conn) {
        auto st = conn.Prepare(
            "INSERT INTO customer_accounts (establishment_id, name, phone, password_hash, created_at) "
            "VALUES (?, ?, ?, ?, ?)");
        st->bind(1, static_cast<int64_t>(establishmentID));
        st->bind(2, std::string(name));
        st->bind(3, std::string(phone));
        st->bind(4, std::string(passwordHash));
        st->bind(5, at);
        st->exec();
        // The id is read on the inserting connection before the commit, so another insert cannot
        // be mistaken for this one. PasswordHash is left empty in the result.
        return CustomerAccount{.ID = conn->getLastInsertRowid(),
                               .EstablishmentID = establishmentID,
                               .Name = std::string(name),
                               .Phone = std::string(phone)};
      });
    });
  } catch (const store::Duplicate&) {
    // The phone already has an account here: the callers' conflict. The
    // database message (which names no phone) is not carried on.
    try {
      // Thrown and caught at once so that Conflict, and not the Duplicate being handled outside,
      // is the current exception when RethrowWithStep adds the step.
      throw store::Conflict();
    } catch (...) {
      store::RethrowWithStep("create customer account");
    }
  }
}

// Removes the establishment's ended sessions and adds the new one in one transaction, so a failed
// insert also brings the removed rows back. It uses WriteTx directly instead of
// Context::Transaction so that begin, delete, insert and commit failures each carry their own step
// name.
void CustomerAccountArea::CreateCustomerSession(std::int64_t establishmentID, std::int64_t accountID,
                                                std::string_view tokenHash, Time expiresAt, Time now) {
  const std::string endText = stamp(expiresAt);
  const std::string nowText = stamp(now);
  StoreConn conn = ctx_.Write();
  // WriteTx can be neither copied nor moved and must outlive the lambda that begins it, hence the
  // optional filled in place. Declared after `conn`, it is destroyed first, so a rollback still
  // has its connection.
  std::optional<WriteTx> tx;
  withStep("begin customer session", [&] { tx.emplace(conn); });
  // The sweep covers every account of the establishment, not just this one. `<=` is the exact
  // opposite of the `>` that CustomerSession asks for: at 12:00:00.000 a session ending at
  // 12:00:00.000 goes and one ending a millisecond later stays. Since it runs before the insert, a
  // new session that has already ended is still stored and goes with a later sweep.
  withStep("remove expired customer sessions", [&] {
    auto st = conn.Prepare("DELETE FROM customer_account_sessions WHERE establishment_id = ? AND expires_at <= ?");
    st->bind(1, static_cast<int64_t>(establishmentID));
    st->bind(2, nowText);
    st->exec();
  });
  withStep("create customer session", [&] {
    auto st = conn.Prepare(
        "INSERT INTO customer_account_sessions (token_hash, establishment_id, customer_account_id, expires_at) "
        "VALUES (?, ?, ?, ?)");
    st->bind(1, std::string(tokenHash));
    st->bind(2, static_cast<int64_t>(establishmentID));
    st->bind(3, static_cast<int64_t>(accountID));
    st->bind(4, endText);
    st->exec();
  });
  withStep("commit customer session", [&] { tx->Commit(); });
}

// Matches the phone as exact text, without normalizing it, so callers must pass it in the form it
// was stored in. This is the one read here that fills PasswordHash.
CustomerAccount CustomerAccountArea::CustomerAccountByPhone(std::int64_t establishmentID, std::string_view phone) {
  return withStep("find customer account", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT id, name, phone, password_hash FROM customer_accounts WHERE establishment_id = ? AND phone = ?");
    st->bind(1, static_cast<int64_t>(establishmentID));
    st->bind(2, std::string(phone));
    if (!st->executeStep()) throw store::NotFound();
    return CustomerAccount{.ID = st->getColumn(0).getInt64(),
                           .EstablishmentID = establishmentID,
                           .Name = st->getColumn(1).getString(),
                           .Phone = st->getColumn(2).getString(),
                           .PasswordHash = st->getColumn(3).getString()};
  });
}

// Reads the session, its account and its check-in with one query. The conditions on the check-in
// stand in the LEFT JOIN and not in the WHERE, so a lapsed check-in empties only the table
// columns: with a session until 14:00 and a check-in until 12:30, a call at 12:31 still returns
// the account, without a table.
store::CustomerSession CustomerAccountArea::CustomerSession(std::int64_t establishmentID, std::string_view tokenHash,
                                                            Time now) {
  const std::string nowText = stamp(now);
  // The stamps are copied out as text and parsed after the connection is given back, so a
  // malformed one is reported under its own step.
  std::string expires, checkInExpires;
  store::CustomerSession out;
  withStep("find customer session", [&] {
    StoreConn conn = ctx_.Read();
    // The table is joined only while the check-in counts.
    auto st = conn.Prepare(
        "SELECT a.id, a.name, a.phone, s.expires_at, t.id, s.check_in_expires_at "
        "FROM customer_account_sessions s "
        "JOIN customer_accounts a ON a.establishment_id = s.establishment_id AND a.id = s.customer_account_id "
        "LEFT JOIN tables t ON t.id = s.checked_in_table_id AND t.establishment_id = s.establishment_id "
        "AND t.kind = 'table' AND t.active = 1 AND t.deleted_at IS NULL AND s.check_in_expires_at > ?3 "
        "WHERE s.establishment_id = ?1 AND s.token_hash = ?2 AND s.expires_at > ?3");
    st->bind(1, static_cast<int64_t>(establishmentID));
    st->bind(2, std::string(tokenHash));
    st->bind(3, nowText);
    if (!st->executeStep()) throw store::NotFound();
    out.Account = CustomerAccount{.ID = st->getColumn(0).getInt64(),
                                  .EstablishmentID = establishmentID,
                                  .Name = st->getColumn(1).getString(),
                                  .Phone = st->getColumn(2).getString()};
    expires = st->getColumn(3).getString();
    // Tests the joined table's id, not the session's columns, which may still hold a lapsed
    // check-in or an inactive table. When the join matched, check_in_expires_at was compared with
    // `now` and so is not NULL.
    if (!st->getColumn(4).isNull()) {
      out.TableID = st->getColumn(4).getInt64();
      checkInExpires = st->getColumn(5).getString();
    }
  });
  out.ExpiresAt = withStep("parse customer session expiry", [&] { return parseTime(expires); });
  // TableID and CheckInExpiresAt are set together or not at all.
  if (out.TableID) {
    out.CheckInExpiresAt = withStep("parse check-in expiry", [&] { return parseTime(checkInExpires); });
  }
  return out;
}

// The row count is ignored on purpose of the contract: deleting a session that is already gone
// succeeds.
void CustomerAccountArea::DeleteCustomerSession(std::int64_t establishmentID, std::string_view tokenHash) {
  withStep("delete customer session", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare("DELETE FROM customer_account_sessions WHERE establishment_id = ? AND token_hash = ?");
      st->bind(1, static_cast<int64_t>(establishmentID));
      st->bind(2, std::string(tokenHash));
      st->exec();
    });
  });
}

// Removes the sessions, the kept answers and the account in one transaction. Whether the account
// exists shows only at the last DELETE; its NotFound rolls the earlier ones back.
void CustomerAccountArea::DeleteCustomerAccount(std::int64_t establishmentID, std::int64_t accountID) {
  withStep("delete customer account", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      {
        auto st = conn.Prepare(
            "DELETE FROM customer_account_sessions WHERE establishment_id = ? AND customer_account_id = ?");
        st->bind(1, static_cast<int64_t>(establishmentID));
        st->bind(2, static_cast<int64_t>(accountID));
        st->exec();
      }
      {
        // The answers kept for the account's submissions (their foreign key
        // would take them with the row as well).
        auto st = conn.Prepare("DELETE FROM idempotency_keys WHERE establishment_id = ? AND customer_account_id = ?");
        st->bind(1, static_cast<int64_t>(establishmentID));
        st->bind(2, static_cast<int64_t>(accountID));
        st->exec();
      }
      // The orders' links go with the row (set to null by their keys).
      auto st = conn.Prepare("DELETE FROM customer_accounts WHERE establishment_id = ? AND id = ?");
      st->bind(1, static_cast<int64_t>(establishmentID));
      st->bind(2, static_cast<int64_t>(accountID));
      if (st->exec() == 0) throw store::NotFound();
    });
  });
  // Reached only when Transaction returned normally, so a refused or failed deletion leaves no
  // mark.
  ctx_.NoteErasure();
}

}  // namespace corvanel::store::sqlite
