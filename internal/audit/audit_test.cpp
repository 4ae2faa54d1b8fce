/*
 * Runs the logger against two small stores: one keeps each entry it is given, so a test can look
 * at what arrived, and the other fails on insert. Time comes from a fixed clock where the exact
 * stamp matters and from the system clock elsewhere.
 */
#include "audit/audit.h"
#include "env/system.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvanel::audit {
namespace {

struct MemoryStore : Store {
  std::vector<Entry> entries;
  void InsertAudit(const Entry& e) override { entries.push_back(e); }
};

TEST(AuditLogger, StampsOnlyEntriesWithoutTime) {
  // Ten years apart, so an entry whose own time was overwritten by the clock cannot pass the last
  // check.
  const Time fixed = Time{} + std::chrono::hours(24 * 365 * 50);
  const Time given = Time{} + std::chrono::hours(24 * 365 * 40);
  MemoryStore store;
  Logger logger(store, [&] { return fixed; });

  logger.Record(Entry{.EstablishmentID = 1, .Action = "totp.reset"});
  logger.Record(Entry{.EstablishmentID = 1, .Action = "user.create", .CreatedAt = given});

  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.entries[0].CreatedAt, fixed);
  EXPECT_EQ(store.entries[0].Action, "totp.reset");
  EXPECT_EQ(store.entries[1].CreatedAt, given);
}

TEST(AuditLogger, TheSystemClockStampsSystemTime) {
  MemoryStore store;
  Logger logger(store, env::SystemNow);
  // Read before the call, so the stamp may equal it on a coarse clock but not precede it.
  const auto before = env::SystemNow();
  logger.Record(Entry{});
  ASSERT_EQ(store.entries.size(), 1u);
  EXPECT_GE(store.entries[0].CreatedAt, before);
}

struct FailingStore : Store {
  void InsertAudit(const Entry&) override { throw std::runtime_error("insert audit: disk full"); }
};

TEST(AuditLogger, PassesStoreErrorsOn) {
  FailingStore store;
  Logger logger(store, env::SystemNow);
  EXPECT_THROW(logger.Record(Entry{}), std::runtime_error);
}

}  // namespace
}  // namespace corvanel::audit
