/*
 * Checks guest presence on a real database. A token is stored as its SHA-256 hash and counts as
 * present when its issue time is not before the limit asked for. The database tests issue tokens
 * first, then query their validity or read the table.
 */
#include <chrono>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

using PresenceStoreTest = StoreTest;

TEST(PresenceHash, IsLowerHexSHA256) {
  EXPECT_EQ(presenceHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(PresenceStoreTest, ValidFromIssueTimeOnly) {
  const Time at = parseTime("2025-03-09T12:00:00.000Z");
  store.presence.IssueClient("tokenaaaaaaaaaaaaaaaaaaaaa", at);
  EXPECT_EQ(text("SELECT token_hash FROM client_presence_sessions"), presenceHash("tokenaaaaaaaaaaaaaaaaaaaaa"));

  struct Case {
    const char* token;
    Time since;
    bool want;
  } cases[] = {
      {"tokenaaaaaaaaaaaaaaaaaaaaa", at - 1min, true},
      {"tokenaaaaaaaaaaaaaaaaaaaaa", at, true},  // issued exactly at the limit still counts
      {"tokenaaaaaaaaaaaaaaaaaaaaa", at + 1s, false},
      {"tokenbbbbbbbbbbbbbbbbbbbbb", at - 1min, false},
  };
  for (const auto& c : cases) EXPECT_EQ(store.presence.ValidClient(c.token, c.since), c.want) << c.token;
}

TEST_F(PresenceStoreTest, ReissuingTheSameTokenKeepsTheFirstRow) {
  const Time at = parseTime("2025-03-09T12:00:00.000Z");
  store.presence.IssueClient("tokenaaaaaaaaaaaaaaaaaaaaa", at);
  EXPECT_NO_THROW(store.presence.IssueClient("tokenaaaaaaaaaaaaaaaaaaaaa", at + 1h));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM client_presence_sessions"), 1);
  // The second issue hit the existing hash and was ignored, so the stored time is still the first
  // one, a minute before this limit. Had it been replaced, the token would be valid here.
  EXPECT_FALSE(store.presence.ValidClient("tokenaaaaaaaaaaaaaaaaaaaaa", at + 1min));
}

}  // namespace
}  // namespace corvanel::store::sqlite
