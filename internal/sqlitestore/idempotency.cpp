// Idempotency records in the table idempotency_keys. Time stamps are the
// store's fixed-width UTC texts, so comparing them as text orders them in
// time and lets the expiry index serve the purge.

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

// An expired row is treated like a missing one: both throw NotFound, with the step's name in front
// of the message. The time stamps are parsed in a step of their own, so a malformed stamp is
// reported as a parse failure and not as a failed lookup.
store::IdempotencyRecord IdempotencyArea::IdempotencyRecord(std::int64_t establishmentID, std::string_view scope,
                                                  std::string_view keyHash, Time now) {
  store::IdempotencyRecord rec;
  std::string created, expires;
  withStep("find idempotency key", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT scope, key_hash, request_hash, outcome, status, content_type, body, created_at, expires_at, "
        "customer_account_id "
        "FROM idempotency_keys WHERE establishment_id = ? AND scope = ? AND key_hash = ? AND expires_at > ?");
    st->bind(1, establishmentID);
    st->bind(2, std::string(scope));
    st->bind(3, std::string(keyHash));
    // The comparison is strict, so a record is gone at the very instant of expires_at. This is the
    // exact opposite of the <= in the save and the purge: a row is either readable or replaceable
    // at a given time, not both.
    st->bind(4, stamp(now));
    if (!st->executeStep()) throw NotFound();
    rec.Scope = st->getColumn(0).getString();
    rec.KeyHash = st->getColumn(1).getString();
    rec.RequestHash = st->getColumn(2).getString();
    rec.Outcome = st->getColumn(3).getString();
    // The save stores NULL for an outcome other than "done"; it reads back as 0.
    rec.Status = st->getColumn(4).isNull() ? 0 : st->getColumn(4).getInt();
    rec.ContentType = st->getColumn(5).getString();
    const SQLite::Column body = st->getColumn(6);
    // The length is passed explicitly because a body may hold zero bytes. The copy is made here
    // since the column's memory belongs to the statement, which ends with this block.
    rec.Body.assign(static_cast<const char*>(body.getBlob()), static_cast<std::size_t>(body.getBytes()));
    created = st->getColumn(7).getString();
    expires = st->getColumn(8).getString();
    // NULL leaves the optional empty, which keeps "no account" distinct from an account id of 0.
    if (!st->getColumn(9).isNull()) rec.CustomerAccountID = st->getColumn(9).getInt64();
  });
  withStep("parse idempotency time", [&] {
    rec.CreatedAt = parseTime(created);
    rec.ExpiresAt = parseTime(expires);
  });
  return rec;
}

// Insert and replacement are one statement, so no other writer can slip in between a check and a
// write. Validity is judged by the record's own CreatedAt, not by the current time.
void IdempotencyArea::SaveIdempotencyRecord(std::int64_t establishmentID, const store::IdempotencyRecord& record) {
  const bool done = record.Outcome == "done";
  int changed = withStep("save idempotency key", [&] {
    return ctx_.Transaction([&](db::Conn& conn) {
      // An existing row is replaced only once it has expired by the time
      // the new one was made.
      auto st = conn.Prepare(
          "INSERT INTO idempotency_keys (establishment_id, scope, key_hash, request_hash, outcome, status, "
          "content_type, body, created_at, expires_at, customer_account_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT (establishment_id, scope, key_hash) DO UPDATE SET request_hash = excluded.request_hash, "
          "outcome = excluded.outcome, status = excluded.status, content_type = excluded.content_type, "
          "body = excluded.body, created_at = excluded.created_at, expires_at = excluded.expires_at, "
          "customer_account_id = excluded.customer_account_id "
          "WHERE idempotency_keys.expires_at <= excluded.created_at");
      st->bind(1, establishmentID);
      st->bind(2, record.Scope);
      st->bind(3, record.KeyHash);
      st->bind(4, record.RequestHash);
      st->bind(5, record.Outcome);
      if (done) {
        st->bind(6, record.Status);
      } else {
        // Binding an index without a value stores NULL. A Status set on a record that is not
        // "done" is therefore dropped.
        st->bind(6);
      }
      st->bind(7, record.ContentType);
      // An empty body becomes a blob of length zero, not NULL, because data() of an empty string
      // is not a null pointer.
      st->bind(8, static_cast<const void*>(record.Body.data()), static_cast<int>(record.Body.size()));
      st->bind(9, stamp(record.CreatedAt));
      st->bind(10, stamp(record.ExpiresAt));
      if (record.CustomerAccountID) {
        st->bind(11, *record.CustomerAccountID);
      } else {
        st->bind(11);
      }
      return st->exec();
    });
  });
  // No changed row means the key is held by a record still valid at CreatedAt, since the WHERE of
  // the upsert then turns the statement into a no-op. The old record stays as it was.
  if (changed == 0) throw Conflict();
}

// Returns how many rows were deleted. A row that expires exactly at now goes too, which matches
// the read, for which it no longer exists.
std::int64_t IdempotencyArea::PurgeIdempotencyRecords(Time now) {
  return withStep("purge idempotency keys", [&] {
    return ctx_.Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare("DELETE FROM idempotency_keys WHERE expires_at <= ?");
      st->bind(1, stamp(now));
      return static_cast<std::int64_t>(st->exec());
    });
  });
}

}  // namespace corvanel::store::sqlite
