// Idempotency records: reading only unexpired rows, replacing only expired
// ones, purging at the tick.

#include <gtest/gtest.h>

#include <chrono>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;
using IdempotencyStoreTest = StoreTest;

// A finished record that lives for 24 hours. The request hash can be varied to tell a replacement
// from the original, while scope and key stay the same.
store::IdempotencyRecord Done(Time at, std::string request = std::string(64, 'b')) {
  return {.Scope = "staff_order",
          .KeyHash = std::string(64, 'a'),
          .RequestHash = std::move(request),
          .Outcome = "done",
          .Status = 201,
          .ContentType = "application/json; charset=utf-8",
          .Body = std::string("{\"id\":1}\n\0\xff", 11),
          .CreatedAt = at,
          .ExpiresAt = at + 24h};
}

TEST_F(IdempotencyStoreTest, SavedRecordReadsBackUntilItExpires) {
  const auto est = store.establishments.CreateEstablishment("Casa", "casa").ID;
  const auto rec = Done(clock);
  store.idempotency.SaveIdempotencyRecord(est, rec);
  EXPECT_EQ(store.idempotency.IdempotencyRecord(est, "staff_order", rec.KeyHash, clock + 1h), rec)
      << "body bytes kept exactly";

  // Another scope, establishment or key is another record; at the expiry
  // instant the record no longer counts.
  const auto other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  // Each case differs from the saved record in one respect: scope, establishment, key, and last
  // the time, which is the expiry instant itself.
  for (auto [e, scope, key, at] : {std::tuple{est, "bill_payment", rec.KeyHash, clock},
                                   std::tuple{other, "staff_order", rec.KeyHash, clock},
                                   std::tuple{est, "staff_order", std::string(64, 'c'), clock},
                                   std::tuple{est, "staff_order", rec.KeyHash, rec.ExpiresAt}}) {
    // The exception is caught by hand instead of with EXPECT_THROW so that its text, with the
    // step's name in front, can be checked as well.
    try {
      store.idempotency.IdempotencyRecord(e, scope, key, at);
      ADD_FAILURE() << scope;
    } catch (const NotFound& err) {
      EXPECT_STREQ(err.what(), "find idempotency key: no rows in result set");
    }
  }
}

TEST_F(IdempotencyStoreTest, UnknownOutcomeHasNoStatusNorBody) {
  const auto est = store.establishments.CreateEstablishment("Casa", "casa").ID;
  store::IdempotencyRecord rec{.Scope = "web_order", .KeyHash = std::string(64, 'd'),
                               .RequestHash = std::string(64, 'e'), .Outcome = "unknown",
                               .CreatedAt = clock, .ExpiresAt = clock + 24h};
  store.idempotency.SaveIdempotencyRecord(est, rec);
  // The status must be NULL in the table, not 0, while the body is present and empty.
  EXPECT_EQ(scalar("SELECT status IS NULL AND length(body) = 0 FROM idempotency_keys"), 1);
  // The NULL status comes back as 0, which is the default in rec, so the whole records are equal.
  EXPECT_EQ(store.idempotency.IdempotencyRecord(est, "web_order", rec.KeyHash, clock), rec);
}

TEST_F(IdempotencyStoreTest, SaveReplacesOnlyAnExpiredRow) {
  const auto est = store.establishments.CreateEstablishment("Casa", "casa").ID;
  // This row is valid until clock + 24h. A save stamped at 23h must be refused and one stamped at
  // 24h accepted.
  store.idempotency.SaveIdempotencyRecord(est, Done(clock));
  // Still valid: conflict, nothing changed.
  EXPECT_THROW(store.idempotency.SaveIdempotencyRecord(est, Done(clock + 23h, std::string(64, 'f'))), Conflict);
  EXPECT_EQ(text("SELECT request_hash FROM idempotency_keys"), std::string(64, 'b'));
  // Made exactly when the old one expired: replaces it.
  store.idempotency.SaveIdempotencyRecord(est, Done(clock + 24h, std::string(64, 'f')));
  // The replacement runs from 24h to 48h, so at 25h the new hash is found under the old key.
  EXPECT_EQ(store.idempotency.IdempotencyRecord(est, "staff_order", std::string(64, 'a'), clock + 25h).RequestHash,
            std::string(64, 'f'));
  // The replacement reuses the row instead of adding a second one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM idempotency_keys"), 1);
}

TEST_F(IdempotencyStoreTest, PurgeDeletesAtAndBeforeTheTick) {
  const auto est = store.establishments.CreateEstablishment("Casa", "casa").ID;
  auto a = Done(clock);
  auto b = Done(clock + 1h);
  // A different key hash is needed for the second record. With the same one, saving b would be a
  // conflict, as a is still valid an hour later.
  b.KeyHash = std::string(64, '1');
  store.idempotency.SaveIdempotencyRecord(est, a);
  store.idempotency.SaveIdempotencyRecord(est, b);
  // One millisecond, the finest step of a stamp, before the expiry nothing is deleted.
  EXPECT_EQ(store.idempotency.PurgeIdempotencyRecords(a.ExpiresAt - 1ms), 0);
  // At the instant itself the first record goes; the second, which expires an hour later, stays.
  EXPECT_EQ(store.idempotency.PurgeIdempotencyRecords(a.ExpiresAt), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM idempotency_keys"), 1);
}

}  // namespace
}  // namespace corvanel::store::sqlite
