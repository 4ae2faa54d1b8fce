// The iFood event inbox: storing batches (repeats, late metadata, an id
// held by another event), due events and their order, attempts, and the
// schema of InitSchema against the migrated one.

#include "sqlitestore/ifood_inbox.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/system.h"
#include "ifood/errors.h"
#include "ifood/inbox.h"
#include "ifoodformats/text.h"
#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using IFoodInboxTest = StoreTest;
using ifood::Lower;

// Events are built with the upper-case form and looked up with the lower-case one, so the tests
// also cover the change of case on storing.
constexpr const char* kMerchant = "9A1B2C3D-0000-4000-8000-000000000001";
constexpr const char* kMerchantLower = "9a1b2c3d-0000-4000-8000-000000000001";

// Dereferences the parse result unchecked, so each literal passed in must be a valid RFC 3339
// time.
ifood::Instant At(std::string_view text) { return *ifood::ParseRFC3339(text); }

// Pads n to twelve digits, which gives the 36 characters the id check demands: 1 becomes
// E0000000-0000-4000-8000-000000000001. The upper-case E makes the given id differ from the stored
// one.
std::string ID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "E0000000-0000-4000-8000-%012d", n);
  return buf;
}

// By default events share one instant and have no order id or metadata, so their due order falls
// to the id.
store::IFoodInboxEvent Ev(int n, std::string_view created = "2026-01-02T12:00:00Z", std::string metadata = "") {
  return store::IFoodInboxEvent{ID(n), kMerchant, "", "PLC", "PLACED", At(created), std::move(metadata)};
}

// The ids come back in stored lower case, so expectations wrap ID(n) in Lower.
std::vector<std::string> DueIDs(IFoodInboxArea& inbox, std::string_view now) {
  std::vector<std::string> out;
  for (const auto& p : inbox.DueEvents(kMerchantLower, At(now))) out.push_back(p.Event.ID);
  return out;
}

TEST(EventTimestamp, HasNineFractionDigitsSoTextOrderIsTimeOrder) {
  EXPECT_EQ(ifood::eventTimestamp(At("2026-01-02T12:00:00Z")), "2026-01-02T12:00:00.000000000Z");
  // 09:00:00.5 at an offset of -03:00 is 12:00:00.5 in UTC, padded to nine digits.
  EXPECT_EQ(ifood::eventTimestamp(At("2026-01-02T09:00:00.5-03:00")), "2026-01-02T12:00:00.500000000Z");
  EXPECT_EQ(ifood::eventTimestamp(At("0001-01-01T00:00:00.000000001Z")), "0001-01-01T00:00:00.000000001Z");
  EXPECT_EQ(ifood::eventTimestamp(At("9999-12-31T23:59:59.999999999Z")), "9999-12-31T23:59:59.999999999Z");
  // Without the padding "12:00:00Z" would sort after "12:00:00.5Z", because 'Z' is greater than
  // '.' in text order.
  EXPECT_LT(ifood::eventTimestamp(At("2026-01-02T12:00:00Z")), ifood::eventTimestamp(At("2026-01-02T12:00:00.5Z")));
}

TEST_F(IFoodInboxTest, StoresCanonicalEventsAndAbsorbsRepeats) {
  // Upper-case ids and a local offset go in; lower-case ids and 12:00:00.250000000Z in UTC must
  // come out.
  auto e = Ev(1, "2026-01-02T09:00:00.25-03:00");
  e.OrderID = "ABCDEF00-0000-4000-8000-000000000001";
  EXPECT_TRUE(store.ifoodInbox.StoreEvents({e, Ev(2)}).empty());
  EXPECT_EQ(text("SELECT id || '|' || merchant_id || '|' || order_id || '|' || created_at FROM ifood_event_inbox "
                 "WHERE code = 'PLC' ORDER BY id LIMIT 1"),
            "e0000000-0000-4000-8000-000000000001|9a1b2c3d-0000-4000-8000-000000000001|"
            "abcdef00-0000-4000-8000-000000000001|2026-01-02T12:00:00.250000000Z");

  // The same events again (one with another time zone for the same instant)
  // change nothing; an id held by a different event is refused alone.
  auto same = Ev(2, "2026-01-02T09:00:00-03:00");
  // Differs from the stored event 1 in its code, and also in its order id and time.
  auto other = Ev(1);
  other.Code = "CFM";
  auto fresh = Ev(3);
  // The refused id keeps the caller's upper case, and the new event after it is still stored,
  // which takes the count from two to three.
  EXPECT_EQ(store.ifoodInbox.StoreEvents({same, other, fresh}), std::vector<std::string>{ID(1)});
  EXPECT_EQ(scalar("SELECT count(*) FROM ifood_event_inbox"), 3);
  EXPECT_EQ(text("SELECT code FROM ifood_event_inbox WHERE id = lower('" + ID(1) + "')"), "PLC");

  // A malformed event refuses the whole batch before anything is written.
  auto bad = Ev(4);
  // The valid event 5 stands before the bad one in the batch, yet the count must stay at three:
  // validation covers all events before the first insert.
  bad.Code = "a/b";
  try {
    store.ifoodInbox.StoreEvents({Ev(5), bad});
    FAIL();
  } catch (const ifood::Error& err) {
    EXPECT_STREQ(err.what(), "iFood inbox: metadados do evento inválidos");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM ifood_event_inbox"), 3);
}

TEST_F(IFoodInboxTest, LateMetadataMakesTheEventDueAgain) {
  const std::string doc = R"({"total":{},"payments":{}})";
  store.ifoodInbox.StoreEvents({Ev(1)});
  store.ifoodInbox.FinishEvent(ID(1), true, At("2026-01-02T12:00:00Z"));
  // A done event stays out however late the time asked for.
  EXPECT_TRUE(DueIDs(store.ifoodInbox, "2030-01-01T00:00:00Z").empty());

  // The same event, now with metadata: it is accepted, fills the empty field and drops the
  // processing row.
  EXPECT_TRUE(store.ifoodInbox.StoreEvents({Ev(1, "2026-01-02T12:00:00Z", doc)}).empty());
  const auto due = store.ifoodInbox.DueEvents(kMerchantLower, At("2026-01-02T12:00:00Z"));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Event.Metadata, doc);
  // Zero rather than one, because the earlier attempt went with the deleted row.
  EXPECT_EQ(due[0].Attempts, 0);

  // Stored metadata is never replaced by other metadata, nor dropped.
  const std::string other = R"({"total":{"subtotal":"1"},"payments":{}})";
  EXPECT_EQ(store.ifoodInbox.StoreEvents({Ev(1, "2026-01-02T12:00:00Z", other)}), std::vector<std::string>{ID(1)});
  // An event without metadata is refused as well once some is stored.
  EXPECT_TRUE(store.ifoodInbox.StoreEvents({Ev(1)}).size() == 1);
  EXPECT_EQ(text("SELECT metadata FROM ifood_event_inbox"), doc);
}

TEST_F(IFoodInboxTest, AttemptsAndDueTimes) {
  store.ifoodInbox.StoreEvents({Ev(1), Ev(2)});
  // First attempt on an event without a processing row: one attempt.
  store.ifoodInbox.FinishEvent(ID(1), false, At("2026-01-02T10:00:00Z"));
  EXPECT_EQ(scalar("SELECT attempts FROM ifood_event_processing"), 1);
  // One nanosecond before its next_at event 1 is held back, while event 2 has no processing row
  // and is due.
  EXPECT_EQ(DueIDs(store.ifoodInbox, "2026-01-02T09:59:59.999999999Z"), std::vector<std::string>{Lower(ID(2))});
  // The bound is inclusive. Both events were created at 12:00 and are due at 10:00 all the same,
  // since creation time does not hold an event back; with equal times the id decides the order.
  EXPECT_EQ(DueIDs(store.ifoodInbox, "2026-01-02T10:00:00Z"), (std::vector<std::string>{Lower(ID(1)), Lower(ID(2))}));
  EXPECT_EQ(store.ifoodInbox.DueEvents(kMerchantLower, At("2026-01-02T10:00:00Z"))[0].Attempts, 1);

  // Done is final: later attempts change nothing.
  store.ifoodInbox.FinishEvent(ID(1), true, At("2026-01-02T11:00:00Z"));
  store.ifoodInbox.FinishEvent(ID(1), false, At("2026-01-02T12:00:00Z"));
  // Two attempts were counted, the open one and the done one. The third left the count, the flag
  // and the 11:00 time alone; event 2 has no row here.
  EXPECT_EQ(text("SELECT done || '|' || attempts || '|' || next_at FROM ifood_event_processing"),
            "1|2|2026-01-02T11:00:00.000000000Z");
  EXPECT_TRUE(DueIDs(store.ifoodInbox, "2026-01-02T10:00:00Z") == std::vector<std::string>{Lower(ID(2))});

  // Another store's events are not due here.
  EXPECT_TRUE(store.ifoodInbox.DueEvents("00000000-0000-4000-8000-000000000000", At("2030-01-01T00:00:00Z")).empty());
}

TEST_F(IFoodInboxTest, DueEventsComeInTimeOrderAtMostFifty) {
  // Stored out of order; whole seconds must not sort after a fraction.
  store.ifoodInbox.StoreEvents({Ev(1, "2026-01-02T12:00:00.5Z"), Ev(2, "2026-01-02T12:00:00Z"),
                                Ev(3, "0001-01-01T00:00:01Z"), Ev(4, "9999-12-31T23:59:59.999999999Z")});
  const auto due = store.ifoodInbox.DueEvents(kMerchantLower, At("2026-01-02T12:00:00Z"));
  std::vector<std::string> ids;
  for (const auto& p : due) ids.push_back(p.Event.ID);
  // Year 1 first, then the whole second, then the half second after it, then year 9999, which is
  // due although it lies far beyond the time asked for.
  EXPECT_EQ(ids, (std::vector<std::string>{Lower(ID(3)), Lower(ID(2)), Lower(ID(1)), Lower(ID(4))}));
  EXPECT_EQ(due[2].Event.CreatedAt, At("2026-01-02T12:00:00.5Z")) << "read back as the same instant";
  EXPECT_EQ(due[3].Event.CreatedAt, At("9999-12-31T23:59:59.999999999Z"));

  std::vector<store::IFoodInboxEvent> many;
  // Sixty more events join the four above, so 64 are due and the limit of 50 has to cut.
  for (int i = 10; i < 70; ++i) many.push_back(Ev(i));
  store.ifoodInbox.StoreEvents(many);
  EXPECT_EQ(store.ifoodInbox.DueEvents(kMerchantLower, At("2026-01-02T12:00:00Z")).size(), 50u);
}

// InitSchema's tables accept exactly what the migrated ones accept.
TEST_F(IFoodInboxTest, InitSchemaMatchesTheMigrations) {
  db::TempDir other;
  auto fresh = db::Open(other / "inbox.db");
  Context ctx(fresh->Writer(), fresh->Reader(), env::SystemNow);
  IFoodInboxArea inbox(ctx);
  inbox.InitSchema();
  inbox.InitSchema();  // a second call finds the tables

  const std::string okID = "'e0000000-0000-4000-8000-000000000001'";
  const std::string okM = "'9a1b2c3d-0000-4000-8000-000000000001'";
  // The first two rows are well formed; the next ones each break one check or probe the typing.
  // The time with ten fraction digits has 31 characters, one over the limit, and the bracketed
  // blanks make valid JSON of 32769 characters, also one over. The loop below compares only
  // whether both schemas agree, not which answer they give.
  const std::vector<std::string> rows = {
      "(" + okID + ", " + okM + ", '', 'PLC', '', '2026-01-02T12:00:00.000000000Z', '')",
      "(" + okID + ", " + okM + ", '', 'PLC', '', '2026-01-02T12:00:00Z', '{\"a\":1}')",
      "('short', " + okM + ", '', 'PLC', '', '2026-01-02T12:00:00Z', '')",
      "(" + okID + ", " + okM + ", 'x', 'PLC', '', '2026-01-02T12:00:00Z', '')",
      "(" + okID + ", " + okM + ", '', '', '', '2026-01-02T12:00:00Z', '')",
      "(" + okID + ", " + okM + ", '', 'PLC', '', '2026-01-02T12:00:00.0000000000Z', '')",
      "(" + okID + ", " + okM + ", '', 'PLC', '', '2026-01-02T12:00:00Z', 'not json')",
      "(" + okID + ", " + okM + ", '', 'PLC', '', '2026-01-02T12:00:00Z', '[" + std::string(32767, ' ') + "]')",
      "(" + okID + ", " + okM + ", '', 'PLC', '', '2026-01-02T12:00:00Z', 5)",
      "(" + okID + ", " + okM + ", '', 'PLC', '', '2026-01-02T12:00:00Z', NULL)",
  };
  // Clears the table first, because nearly all rows share one id and would otherwise fail on the
  // primary key instead of the check under test.
  auto accepts = [](SQLite::Database& d, const std::string& row) {
    d.exec("DELETE FROM ifood_event_inbox");
    try {
      d.exec(
          "INSERT INTO ifood_event_inbox (id, merchant_id, order_id, code, full_code, created_at, metadata) "
          "VALUES " +
          row);
      return true;
    } catch (const SQLite::Exception&) {
      return false;
    }
  };
  // Deletes what it inserted, so the next values start from an empty table too.
  auto processing = [](SQLite::Database& d, const std::string& values) {
    try {
      d.exec("INSERT INTO ifood_event_processing (id, done, attempts, next_at) VALUES " + values);
      d.exec("DELETE FROM ifood_event_processing");
      return true;
    } catch (const SQLite::Exception&) {
      return false;
    }
  };
  // In order: a valid row, a done flag out of range, a negative attempt count, and an id that has
  // no event in the inbox.
  const std::vector<std::string> proc = {"(" + okID + ", 0, 0, 'x')", "(" + okID + ", 2, 0, 'x')",
                                         "(" + okID + ", 0, -1, 'x')",
                                         "('f0000000-0000-4000-8000-000000000001', 0, 0, 'x')"};
  auto migrated = database->Writer().Acquire();
  auto initialised = fresh->Writer().Acquire();
  // SQLite enforces foreign keys per connection, and the row without an inbox event is refused
  // only while this is on.
  initialised->exec("PRAGMA foreign_keys = ON");
  for (const auto& row : rows) {
    // Shortens the label, since one row is over 32 KB long.
    EXPECT_EQ(accepts(*initialised, row), accepts(*migrated, row)) << row.substr(0, 120);
  }
  // Puts the parent event back in both databases, because the processing rows need it and the loop
  // may have left the table empty.
  accepts(*migrated, rows[0]);
  accepts(*initialised, rows[0]);
  for (const auto& values : proc) {
    EXPECT_EQ(processing(*initialised, values), processing(*migrated, values)) << values;
  }
  // Agreement alone would also hold if both schemas refused everything; this shows that a valid
  // row gets in.
  EXPECT_TRUE(accepts(*initialised, rows[0])) << "the canonical row fits";
  // Indexes that SQLite makes itself for keys have no SQL text, so the count covers only those
  // created by a statement.
  EXPECT_EQ(
      initialised->execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL").getInt64(),
      0);
}

}  // namespace
}  // namespace corvanel::store::sqlite
