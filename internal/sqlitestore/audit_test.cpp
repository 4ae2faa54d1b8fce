// Listing the audit trail.

#include <gtest/gtest.h>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

// Entries go in through InsertAudit and come back through the two listings, so these tests check
// the stored columns and the SQL together.
class AuditListTest : public StoreTest {
 protected:
  // Without a user the entry stands for the system: UserID is empty and so is the name. The order
  // of the calls matters, since among equal times the later insert must be listed first.
  void Add(std::int64_t est, std::optional<std::int64_t> user, std::string action, Time at) {
    audit::Entry e;
    e.EstablishmentID = est;
    e.UserID = user;
    e.UserName = user ? "Ana" : "";
    e.Action = std::move(action);
    e.Target = "/admin/x";
    e.IP = "10.0.0.1";
    e.CreatedAt = at;
    store.audit.InsertAudit(e);
  }
  // Keeps the page's order, so one comparison checks both which entries were found and how they
  // were sorted.
  std::vector<std::string> Actions(const store::AuditStore::Page& p) {
    std::vector<std::string> out;
    for (const auto& e : p.Entries) out.push_back(e.Action);
    return out;
  }
};

TEST_F(AuditListTest, FiltersByUserPrefixAndTimeNewestFirst) {
  const Time t0 = parseTime("2025-03-01T10:00:00.000Z");
  Add(1, 7, "staff.create", t0);
  Add(1, 7, "staff.update", t0);  // same time: the newer id comes first
  Add(1, 8, "table.delete", t0 + 1h);
  Add(1, std::nullopt, "login_failed", t0 + 2h);
  Add(2, 7, "staff.pin", t0);

  auto all = store.audit.ListAudit(1, {});
  EXPECT_EQ(all.Total, 4);
  EXPECT_EQ(Actions(all), (std::vector<std::string>{"login_failed", "table.delete", "staff.update", "staff.create"}));
  EXPECT_FALSE(all.Entries[0].UserID.has_value());
  EXPECT_EQ(all.Entries[3].UserID, 7);
  EXPECT_EQ(all.Entries[3].CreatedAt, t0);
  EXPECT_EQ(all.Entries[3].IP, "10.0.0.1");

  EXPECT_EQ(Actions(store.audit.ListAudit(1, {.Action = "staff."})),
            (std::vector<std::string>{"staff.update", "staff.create"}));
  // The prefix is plain text: LIKE wildcards match nothing.
  EXPECT_EQ(store.audit.ListAudit(1, {.Action = "staff%"}).Total, 0);
  EXPECT_EQ(store.audit.ListAudit(1, {.Action = "_taff."}).Total, 0);
  EXPECT_EQ(store.audit.ListAudit(1, {.UserID = 8}).Total, 1);
  // From is inclusive and To exclusive: table.delete at exactly t0 + 1h is kept, login_failed at
  // exactly t0 + 2h is not.
  EXPECT_EQ(Actions(store.audit.ListAudit(1, {.From = t0 + 1h, .To = t0 + 2h})),
            (std::vector<std::string>{"table.delete"}));
}

TEST_F(AuditListTest, PagesOfFifty) {
  const Time t0 = parseTime("2025-03-01T10:00:00.000Z");
  // One entry per second makes the order certain: page 1 runs from a54 down to a5 and page 2 holds
  // the remaining five.
  for (int i = 0; i < 55; ++i) Add(1, 7, "a" + std::to_string(i), t0 + std::chrono::seconds(i));
  auto p0 = store.audit.ListAudit(1, {.Page = 0});
  auto p1 = store.audit.ListAudit(1, {.Page = 1});
  auto p2 = store.audit.ListAudit(1, {.Page = 2});
  EXPECT_EQ(p0.Total, 55);
  ASSERT_EQ(p1.Entries.size(), 50u);
  EXPECT_EQ(Actions(p0), Actions(p1));
  EXPECT_EQ(p1.Entries.front().Action, "a54");
  EXPECT_EQ(Actions(p2), (std::vector<std::string>{"a4", "a3", "a2", "a1", "a0"}));
  // The offset is (2^30 - 1) * 50, far past 32 bits, so it has to be worked out in 64 bits to land
  // beyond the last entry.
  EXPECT_TRUE(store.audit.ListAudit(1, {.Page = 1 << 30}).Entries.empty());
}

// The keyset listing gives the pages' order batch after batch with the same
// filters, and entries written meanwhile shift nothing.
TEST_F(AuditListTest, KeysetListingAfterACursor) {
  const Time t0 = parseTime("2025-03-01T10:00:00.000Z");
  // i / 3 gives three entries to each second, so batches of two end inside a tie: the first stops
  // at staff.7, and the next must start with staff.6 of the same second.
  for (int i = 0; i < 9; ++i) Add(1, 7, "staff." + std::to_string(i), t0 + std::chrono::seconds(i / 3));
  Add(1, 8, "staff.other", t0);
  Add(1, 7, "table.delete", t0);
  Add(2, 7, "staff.elsewhere", t0);
  const audit::Filter f{.UserID = 7, .Action = "staff.", .From = t0, .To = t0 + 1h};
  std::vector<std::string> walked;
  std::optional<store::AuditStore::Cursor> cursor;
  for (;;) {
    const std::vector<audit::Entry> batch = store.audit.ListAuditAfter(1, f, cursor, 2);
    for (const audit::Entry& e : batch) walked.push_back(e.Action);
    Add(1, 7, "staff.late", t0 + 10min);  // newer than every cursor
    // Nine matches make four full batches and one of a single entry, so the loop body runs five
    // times and adds five staff.late entries.
    if (batch.size() < 2) break;
    cursor = store::AuditStore::Cursor{batch.back().CreatedAt, batch.back().ID};
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"staff.8", "staff.7", "staff.6", "staff.5", "staff.4", "staff.3",
                                              "staff.2", "staff.1", "staff.0"}));
  // The 16 are the nine numbered entries, staff.other, table.delete and the five staff.late; the
  // entry of establishment 2 stays out.
  EXPECT_EQ(store.audit.ListAuditAfter(1, {}, std::nullopt, 0).size(), 16u) << "a limit below 1 is a page";
}

}  // namespace
}  // namespace corvanel::store::sqlite
