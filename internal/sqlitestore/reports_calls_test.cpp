// The call reports over a real database: the summary's figures and the sets
// they measure, the staff and history names, paging, business days, the
// button breakdown, the sector filter and the empty period.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sqlitestore/reports_query.h"
#include "sqlitestore/reports_test_util.h"
#include "timezone/timezone.h"

namespace corvanel::store::sqlite {
namespace {

// Writes calls straight into the table, so a test can combine stamps, status and close reason
// freely, even in ways that do not agree with each other. base() is noon UTC on Monday 2 March
// 2026, which the expected days and hours below depend on.
class CallReportsTest : public ReportsTest {
 protected:
  // A call; the times are seconds after base().
  struct Row {
    // Has no usable default: each test names the table.
    std::int64_t table = 0;
    std::string type = "waiter";
    // Stays "done" unless a test sets it, even for calls without a completion stamp; the tests of
    // the figures steer by the stamps and the reason instead.
    std::string status = "done";
    double created = 0;
    // An empty optional is stored as NULL, here and in the fields below, which differs from a
    // stamp at second 0.
    std::optional<double> ack;
    std::optional<std::int64_t> ackBy;
    std::optional<double> done;
    std::optional<std::int64_t> doneBy;
    std::optional<std::string> reason;
    std::optional<std::int64_t> button;
    std::string label;
    std::string tvActor;
    // 0 stands for the fixture's own establishment; call() replaces it with est.
    std::int64_t establishment = 0;
  };
  // Inserts one row and returns its id. Ids rise in the order of insertion, which decides the
  // order of calls that share a stamp.
  std::int64_t call(const Row& r) {
    exec(
        "INSERT INTO calls (establishment_id, table_id, type, status, created_at, acknowledged_at, acknowledged_by,"
        " completed_at, completed_by, close_reason, button_id, button_label, tv_actor) VALUES (" +
        n(r.establishment ? r.establishment : est) + ", " + n(r.table) + ", " + q(r.type) + ", " + q(r.status) + ", " +
        q(ts(r.created)) + ", " + (r.ack ? q(ts(*r.ack)) : "NULL") + ", " + opt(r.ackBy) + ", " +
        (r.done ? q(ts(*r.done)) : "NULL") + ", " + opt(r.doneBy) + ", " + opt(r.reason) + ", " + opt(r.button) + ", " +
        q(r.label) + ", " + q(r.tvActor) + ")");
    return lastID();
  }
  // Inserts a new button on each call, so the same label given twice makes two buttons with
  // different ids.
  std::int64_t button(const std::string& kind, const std::string& label) {
    exec("INSERT INTO call_buttons (establishment_id, kind, label) VALUES (" + n(est) + ", " + q(kind) + ", " +
         q(label) + ")");
    return lastID();
  }

  // Initialised after the base class is constructed and before the test body runs, so the database
  // and est must be ready by then. The table has no sector.
  std::int64_t mesa = table("Mesa 1");
};

// All waits and service times rest on SQLite's julianday accepting the stored form with its
// milliseconds and Z. From 17:04:09.120 to 17:05:10.370 is 61.25 s; a double of that size resolves
// a day only to some 40 microseconds, hence the tolerance.
TEST_F(CallReportsTest, JuliandayReadsTheStoredStampForm) {
  const std::string a = stamp(parseTime("2026-03-05T17:04:09.120Z"));
  ASSERT_EQ(a, "2026-03-05T17:04:09.120Z");
  // The lambda gives the connection back as soon as the value is read.
  const double seconds = [&] {
    auto conn = database->Reader().Acquire();
    return conn->execAndGet("SELECT (julianday('2026-03-05T17:05:10.370Z') - julianday('" + a + "')) * 86400")
        .getDouble();
  }();
  EXPECT_NEAR(seconds, 61.25, 1e-4);
}

TEST_F(CallReportsTest, PercentileMaximumAndLateShareOverAcknowledgedCalls) {
  struct Case {
    double first;  // the waits are first, first + 1, … first + 9 seconds
    int lateMinutes;
    double p90, max, within;
  };
  // With first = 1 the waits are 1 to 10 s: position 9 gives 9, and a limit of 0 minutes lets none
  // pass. With first = 56 they are 56 to 65 s: position 9 gives 64, and 56 to 60, five of ten, are
  // within one minute.
  for (const Case c : {Case{1, 0, 9, 10, 0}, Case{56, 1, 64, 65, 50}}) {
    SCOPED_TRACE(c.first);
    // Without this the second case would measure 20 waits, its own and the first case's.
    exec("DELETE FROM calls");
    // Calls start 100 s apart and the wait grows by one second each time, so the waits are
    // distinct and come in a known order.
    for (int i = 0; i < 10; ++i) call({.table = mesa, .created = i * 100.0, .ack = i * 100.0 + c.first + i});
    reports::ReportFilter f = filter();
    f.LateMinutes = c.lateMinutes;
    const store::ReportSummary s = store.reports.ReportSummary(f);
    ASSERT_TRUE(s.P90WaitSeconds && s.MaxWaitSeconds && s.WithinLatePercent);
    EXPECT_NEAR(*s.P90WaitSeconds, c.p90, 1e-3);
    EXPECT_NEAR(*s.MaxWaitSeconds, c.max, 1e-3);
    EXPECT_DOUBLE_EQ(*s.WithinLatePercent, c.within);
  }
}

TEST_F(CallReportsTest, LateThresholdHasOneMillisecondOfTolerance) {
  call({.table = mesa, .created = 0, .ack = 60});
  call({.table = mesa, .created = 10, .ack = 70.002});
  reports::ReportFilter f = filter();
  f.LateMinutes = 1;
  EXPECT_EQ(store.reports.ReportSummary(f).WithinLatePercent, 50.0);
}

// The averages and the percentile measure different sets of calls: an expired call is left out of
// the averages, yet its acknowledgement still counts for the percentile and the maximum.
TEST_F(CallReportsTest, ExpiredAndUnacknowledgedCallsCountInTheirOwnSets) {
  const std::int64_t ana = user("Ana");
  // Acknowledged after 30 s, then expired: Expired, the percentile and Ana's
  // acknowledgement, but no average.
  call({.table = mesa, .created = 0, .ack = 30, .ackBy = ana, .reason = "expired"});
  // Completed by Ana after 20 s without acknowledgement: the average wait
  // only.
  call({.table = mesa, .created = 100, .done = 120, .doneBy = ana});
  // Acknowledged after 10 s, completed 40 s later: both averages.
  call({.table = mesa, .created = 200, .ack = 210, .ackBy = ana, .done = 250, .doneBy = ana});

  const store::ReportSummary s = store.reports.ReportSummary(filter());
  EXPECT_EQ(s.Total, 3);
  EXPECT_EQ(s.Expired, 1);
  EXPECT_EQ(s.Completed, 2);
  EXPECT_EQ(s.Open, 0);
  ASSERT_TRUE(s.AvgWaitSeconds && s.AvgServiceSeconds);
  // The second call has no acknowledgement, so its wait runs to its completion, 20 s; the third
  // waited 10 s. The expired call's 30 s would raise the average to 20.
  EXPECT_NEAR(*s.AvgWaitSeconds, (20 + 10) / 2.0, 1e-3);
  EXPECT_NEAR(*s.AvgServiceSeconds, 40, 1e-3);
  EXPECT_NEAR(*s.MaxWaitSeconds, 30, 1e-3);  // the expired call's acknowledgement
  // The acknowledged waits are 10 and 30 s. For n = 2 the position is (18 + 9) / 10 = 2, the
  // larger one.
  EXPECT_NEAR(*s.P90WaitSeconds, 30, 1e-3);

  const std::vector<ReportStaffRow> staff = store.reports.ReportByStaff(filter());
  ASSERT_EQ(staff.size(), 1u);
  EXPECT_EQ(staff[0].Name, "Ana");
  // Ana acknowledged the first and third calls and completed the second and third, so each count
  // is 2 from a different pair.
  EXPECT_EQ(staff[0].Acknowledged, 2);
  EXPECT_EQ(staff[0].Completed, 2);
  ASSERT_TRUE(staff[0].AvgServiceSeconds);
  EXPECT_NEAR(*staff[0].AvgServiceSeconds, 40, 1e-3);  // the unacknowledged completion has no service

  const std::vector<ReportTableRow> tables = store.reports.ReportByTable(filter());
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].Total, 3);
  // The table's total takes in all three calls, but its average leaves out the expired one just as
  // the summary does.
  EXPECT_NEAR(*tables[0].AvgWaitSeconds, 15, 1e-3);
}

// The staff report groups by user, so a name typed at the TV and a user of another establishment
// both fall into the row of nobody. The history shows the TV name but still hides the foreign
// user's.
TEST_F(CallReportsTest, TVAcknowledgementIsNoOneInTheStaffReportButNamedInTheHistory) {
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  const std::int64_t stranger = user("Estranho", other);
  call({.table = mesa, .created = 0, .ack = 5, .tvActor = "Bia"});
  // A user of another establishment is nobody here.
  call({.table = mesa, .created = 10, .ack = 15, .ackBy = stranger, .done = 20, .doneBy = stranger});

  const std::vector<ReportStaffRow> staff = store.reports.ReportByStaff(filter());
  ASSERT_EQ(staff.size(), 1u);
  EXPECT_EQ(staff[0].UserID, 0);
  EXPECT_EQ(staff[0].Name, "—");
  // Bia's acknowledgement and the stranger's are both counted; only the stranger's call was
  // completed, 5 s after its acknowledgement.
  EXPECT_EQ(staff[0].Acknowledged, 2);
  EXPECT_EQ(staff[0].Completed, 1);
  ASSERT_TRUE(staff[0].AvgServiceSeconds);
  EXPECT_NEAR(*staff[0].AvgServiceSeconds, 5, 1e-3);

  const auto [rows, total] = store.reports.CallHistory(filter(), 50, 0);
  EXPECT_EQ(total, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].AcknowledgedByName, "—");  // newest first
  EXPECT_EQ(rows[0].CompletedByName, "—");
  EXPECT_EQ(rows[1].AcknowledgedByName, "Bia");
  // This call was never completed, and a missing name reads as "—" rather than as empty text.
  EXPECT_EQ(rows[1].CompletedByName, "—");
  EXPECT_EQ(rows[1].TableLabel, "Mesa 1");
  ASSERT_TRUE(rows[1].WaitSeconds);
  EXPECT_NEAR(*rows[1].WaitSeconds, 5, 1e-3);
  EXPECT_FALSE(rows[1].ServiceSeconds);
}

// The 60 calls run from second 0 to 590. Skipping the newest 50 leaves ten, of which the newest is
// at second 90. Sizes and offsets that make no sense fall back to 50 and 0, and the total stays 60
// even past the last page.
TEST_F(CallReportsTest, HistoryPagesNewestFirst) {
  for (int i = 0; i < 60; ++i) call({.table = mesa, .created = i * 10.0});
  struct Case {
    std::int64_t size, offset;
    std::size_t rows;
    double newest;
  };
  for (const Case c :
       {Case{0, 0, 50, 590}, Case{-3, -7, 50, 590}, Case{20, 50, 10, 90}, Case{10, 60, 0, 0}, Case{10, 1000, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.size << "/" << c.offset);
    const auto [rows, total] = store.reports.CallHistory(filter(), c.size, c.offset);
    EXPECT_EQ(total, 60);
    ASSERT_EQ(rows.size(), c.rows);
    if (!rows.empty()) EXPECT_EQ(stamp(rows[0].CreatedAt), ts(c.newest));
  }
}

// The keyset read walks the same order as the pages, ties on the stamp
// broken by id, and calls created meanwhile (newer than every cursor) shift
// nothing: no call comes twice or is skipped.
TEST_F(CallReportsTest, HistoryAfterACursorWalksByKeyset) {
  // Integer division puts 25 calls on 13 stamps, with the last call alone at second 120. The first
  // batch of four takes that call, the pair at 110 and one of the pair at 100, so the cursor has
  // to continue inside a shared stamp.
  for (int i = 0; i < 25; ++i) call({.table = mesa, .created = (i / 2) * 10.0});  // pairs share a stamp
  // Read before the walk adds its extra call, so the expected ids leave that one out.
  const std::vector<CallHistoryRow> all = store.reports.CallHistory(filter(), 100, 0).first;
  ASSERT_EQ(all.size(), 25u);
  std::vector<std::int64_t> walked;
  std::optional<CallHistoryCursor> cursor;
  for (int batch = 0;; ++batch) {
    const std::vector<CallHistoryRow> rows = store.reports.CallHistoryAfter(filter(), cursor, 4);
    for (const CallHistoryRow& r : rows) walked.push_back(r.ID);
    // At second 500 it is newer than every other call, which puts it ahead of the cursor; paging
    // by offset would repeat a row here.
    if (batch == 1) call({.table = mesa, .created = 500});  // a call created while the read goes on
    // 25 calls make six full batches and one of a single row, which ends the walk.
    if (rows.size() < 4) break;
    cursor = CallHistoryCursor{rows.back().CreatedAt, rows.back().ID};
  }
  std::vector<std::int64_t> expected;
  for (const CallHistoryRow& r : all) expected.push_back(r.ID);
  EXPECT_EQ(walked, expected);
  // The 26 are the original 25 and the one added during the walk, all below the default limit of
  // 50.
  EXPECT_EQ(store.reports.CallHistoryAfter(filter(), std::nullopt, 0).size(), 26u) << "a limit of 0 is 50";
}

// The exports' read of the history gives, batch after batch into one
// reused buffer, the very columns of the history rows: names, labels, kind,
// status, stamps and close reason.
TEST_F(CallReportsTest, HistoryCellsAreTheHistoryRowsColumnByColumn) {
  // The name has 5 letters but 6 bytes in UTF-8, so a length counted in characters would cut it
  // and shift the texts behind it.
  const std::int64_t salao = sector("Salão");
  // The label must come through byte for byte; the read does no escaping for the export's format.
  const std::int64_t varanda = table("=Varanda; 2", salao);
  const std::int64_t ana = user("Ana");
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  const std::int64_t stranger = user("Estranho", other);
  const std::int64_t custom = button("custom", "Gelo");
  call({.table = mesa, .created = 0});
  call({.table = varanda, .status = "acknowledged", .created = 10, .ack = 12.5, .ackBy = ana});
  call({.table = mesa, .type = "bill", .created = 20, .ack = 21, .done = 30, .doneBy = ana, .tvActor = "Bia"});
  call({.table = varanda, .created = 30, .done = 40, .reason = "cancelled"});
  call({.table = mesa, .created = 40, .ack = 45, .ackBy = stranger, .done = 50, .doneBy = stranger});
  call({.table = mesa, .created = 50, .button = custom, .label = "Gelo"});
  call({.table = mesa, .created = 50, .reason = "expired"});  // the same stamp as the one before

  const std::vector<CallHistoryRow> all = store.reports.CallHistory(filter(), 100, 0).first;
  ASSERT_EQ(all.size(), 7u);
  CallHistoryCells cells;
  std::optional<CallHistoryCursor> cursor;
  std::size_t at = 0;
  // Seven calls in batches of three come as 3, 3 and 1. The same cells object is passed each time,
  // so rows left from an earlier batch would show up as mismatches.
  for (;;) {
    store.reports.CallHistoryCellsAfter(filter(), cursor, 3, cells);
    for (const CallHistoryCells::Call& c : cells.Calls) {
      // Stops the test before all[at] would run past the end if the batches gave too many rows.
      ASSERT_LT(at, all.size());
      const CallHistoryRow& r = all[at++];
      SCOPED_TRACE(r.ID);
      EXPECT_EQ(c.ID, r.ID);
      EXPECT_EQ(cells[c.TableLabel], r.TableLabel);
      EXPECT_EQ(cells[c.SectorName], r.SectorName);
      EXPECT_EQ(cells[c.ButtonLabel], r.ButtonLabel);
      EXPECT_EQ(cells[c.Kind], r.Kind);
      EXPECT_EQ(cells[c.Status], r.Status);
      EXPECT_EQ(cells[c.AcknowledgedByName], r.AcknowledgedByName);
      EXPECT_EQ(cells[c.CompletedByName], r.CompletedByName);
      // The cells hold plain text, so a missing reason and an empty one look alike; the row keeps
      // them apart.
      EXPECT_EQ(cells[c.CloseReason], r.CloseReason.value_or(""));
      EXPECT_EQ(c.CreatedAt, r.CreatedAt);
      EXPECT_EQ(c.AcknowledgedAt, r.AcknowledgedAt);
      EXPECT_EQ(c.CompletedAt, r.CompletedAt);
    }
    if (cells.Calls.size() < 3) break;
    // Taken from the batch now, because the next read clears it.
    cursor = CallHistoryCursor{cells.Calls.back().CreatedAt, cells.Calls.back().ID};
  }
  EXPECT_EQ(at, all.size());
  // The fixture reaches the button's kind, the sector, the close reasons,
  // the TV actor and the user of another establishment.
  EXPECT_EQ(all[1].Kind, "custom");
  // The list runs newest first, with the higher id first on equal stamps: 0 and 1 are the calls at
  // second 50, 2 is at 40, 3 at 30 and 4 at 20.
  EXPECT_EQ(all[3].SectorName, "Salão");
  EXPECT_EQ(all[3].CloseReason, "cancelled");
  EXPECT_EQ(all[4].AcknowledgedByName, "Bia");
  EXPECT_EQ(all[2].AcknowledgedByName, "—");

  // The batch still holds the last row of the walk, and sector -1 matches no table, so only the
  // clearing can empty it.
  store.reports.CallHistoryCellsAfter(filter(-1), std::nullopt, 10, cells);
  EXPECT_TRUE(cells.Calls.empty() && cells.Texts.empty()) << "a read clears the batch first";
}

// Noon less 9 hours is 03:00 and less 7 hours is 05:00, one call on each side of the day start and
// the second exactly on it.
TEST_F(CallReportsTest, BusinessDaysStartAtTheDayStartHour) {
  // 03:00 UTC on Monday 2 March belongs to Sunday 1 March with the day
  // starting at 05:00; 05:00 is Monday's.
  call({.table = mesa, .created = -9 * 3600.0});
  call({.table = mesa, .created = -7 * 3600.0});
  reports::ReportFilter f = filter();
  // Both calls lie before the default period, so its start is moved back a day.
  f.From = base() - std::chrono::hours(24);
  f.Virada = 5;
  const store::ReportBreakdown b = store.reports.ReportBreakdown(f, timezone::Zone::UTC());
  EXPECT_EQ(b.Days, (std::vector<ReportCountRow>{{"2026-03-01", 1}, {"2026-03-02", 1}}));
  // Sunday is slot 0 and Monday slot 1.
  EXPECT_EQ(b.Weekdays, (std::array<std::int64_t, 7>{1, 1, 0, 0, 0, 0, 0}));

  // The clock hour is the zone's, whatever the day start.
  const std::optional<timezone::Zone> saoPaulo = timezone::Zone::Load("America/Sao_Paulo");
  ASSERT_TRUE(saoPaulo);
  std::array<std::int64_t, 24> hours{};
  hours[0] = 1;  // 03:00 UTC is 00:00 at UTC−3
  hours[2] = 1;
  EXPECT_EQ(store.reports.ByHour(f, &*saoPaulo), hours);
  hours = {};
  // In UTC the same calls fall at 03:00 and 05:00. A day start of 5 leaves these hours alone,
  // though it moved the first call to another business day.
  hours[3] = hours[5] = 1;
  EXPECT_EQ(store.reports.ByHour(f, nullptr), hours);
}

TEST(ReportHoursTest, CachedOffsetsGiveTheZonesOwnHourAcrossTransitions) {
  // Zones with whole-hour, half-hour and 30-minute daylight shifts, one
  // without any; every 13 minutes over two years.
  for (const char* name : {"America/New_York", "America/St_Johns", "Australia/Lord_Howe", "Asia/Kolkata"}) {
    SCOPED_TRACE(name);
    const std::optional<timezone::Zone> zone = timezone::Zone::Load(name);
    ASSERT_TRUE(zone);
    // One converter serves the whole walk, so an offset it has cached must stop applying once a
    // transition is passed.
    reportHours hours(*zone);
    const Time from = parseTime("2025-01-01T00:00:00.000Z");
    int mismatches = 0;
    // 13 shares no factor with 60, so the samples fall on changing minutes of the hour and also
    // meet the half-hour offsets.
    for (Time t = from; t < from + std::chrono::hours(24 * 730); t += std::chrono::minutes(13)) {
      // Counted instead of checked one by one: a broken cache would otherwise report thousands of
      // failures for each zone.
      if (hours.Hour(t) != zone->ToLocal(t).Hour) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// What counts is the button's kind, not whether the call carries a label: the last call has a
// label but no button and appears in no row.
TEST_F(CallReportsTest, ButtonsCountCustomLabelsOnly) {
  const std::int64_t a = button("custom", "Gelo");
  // A second button with the first one's label; their calls add up to the single row of 2.
  const std::int64_t b = button("custom", "Gelo");
  const std::int64_t c = button("custom", "Água");
  // The built-in buttons every establishment has.
  const std::int64_t waiter =
      scalar("SELECT id FROM call_buttons WHERE kind = 'waiter' AND establishment_id = " + n(est));
  const std::int64_t bill = scalar("SELECT id FROM call_buttons WHERE kind = 'bill' AND establishment_id = " + n(est));
  call({.table = mesa, .created = 1, .button = a, .label = "Gelo"});
  call({.table = mesa, .created = 2, .button = b, .label = "Gelo"});
  call({.table = mesa, .created = 3, .button = c, .label = "Água"});
  call({.table = mesa, .created = 4, .button = waiter, .label = "Garçom"});
  call({.table = mesa, .type = "bill", .created = 5, .button = bill, .label = "Conta"});
  call({.table = mesa, .created = 6, .label = "Sem botão"});
  const store::ReportBreakdown r = store.reports.ReportBreakdown(filter(), timezone::Zone::UTC());
  // Byte order: "G" (0x47) before "Á" (0xC3 …).
  EXPECT_EQ(r.Buttons, (std::vector<ReportCountRow>{{"Gelo", 2}, {"Água", 1}}));
  // The days take in all six calls, though only three count as custom.
  EXPECT_EQ(r.Days, (std::vector<ReportCountRow>{{"2026-03-02", 6}}));
}

// One call in each of two sectors, one at a table without a sector and one in another
// establishment. The last must be missing even when no sector is chosen, so the full total is 3.
TEST_F(CallReportsTest, SectorFilterLeavesOutOtherTablesEverywhere) {
  const std::int64_t salao = sector("Salão");
  const std::int64_t varanda = sector("Varanda");
  const std::int64_t inSalao = table("S1", salao);
  const std::int64_t inVaranda = table("V1", varanda);
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  call({.table = inSalao, .created = 1, .ack = 2});
  call({.table = inVaranda, .created = 3, .ack = 4});
  call({.table = mesa, .created = 5, .ack = 6});  // no sector
  call({.table = table("X", std::nullopt, other), .created = 7, .establishment = other});

  // All tables: the group without a sector sorts before named sectors of
  // the same count.
  EXPECT_EQ(
      store.reports.BySector(filter()),
      (std::vector<ReportSectorRow>{{std::nullopt, "Sem setor", 1}, {salao, "Salão", 1}, {varanda, "Varanda", 1}}));
  EXPECT_EQ(store.reports.ReportSummary(filter()).Total, 3);

  const reports::ReportFilter f = filter(salao);
  // The filter goes through each report in turn, because each has a statement of its own and could
  // miss the sector condition by itself.
  EXPECT_EQ(store.reports.ReportSummary(f).Total, 1);
  EXPECT_EQ(store.reports.BySector(f), (std::vector<ReportSectorRow>{{salao, "Salão", 1}}));
  ASSERT_EQ(store.reports.ReportByTable(f).size(), 1u);
  EXPECT_EQ(store.reports.ReportByTable(f)[0].TableID, inSalao);
  // The call was acknowledged by no user, so this is the row of nobody.
  EXPECT_EQ(store.reports.ReportByStaff(f)[0].Acknowledged, 1);
  EXPECT_EQ(store.reports.CallHistory(f, 0, 0).second, 1);
  std::array<std::int64_t, 24> hours{};
  // The call is one second after base(), noon in UTC.
  hours[12] = 1;
  EXPECT_EQ(store.reports.ByHour(f, nullptr), hours);
  EXPECT_EQ(store.reports.ReportBreakdown(f, timezone::Zone::UTC()).Days,
            (std::vector<ReportCountRow>{{"2026-03-02", 1}}));
}

// Runs the same checks for two reasons to be empty: a period that holds no call, and a sector no
// table belongs to.
TEST_F(CallReportsTest, EmptyPeriodAndTheSectorThatMatchesNothing) {
  call({.table = mesa, .created = -2 * 3600.0});  // before the period
  call({.table = mesa, .created = 30 * 3600.0});  // after it
  for (const std::optional<std::int64_t> sector : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{-1}}) {
    reports::ReportFilter f = filter(sector);
    if (sector) {  // the whole day, calls included, but no table matches
      // The range now covers both calls, at -2 and +30 hours, so the sector alone has to keep them
      // out.
      f.From = base() - std::chrono::hours(48);
      f.To = base() + std::chrono::hours(48);
    }
    // Equal to a default summary means the averages and the percentile are unset, not zero.
    EXPECT_EQ(store.reports.ReportSummary(f), store::ReportSummary{});
    EXPECT_TRUE(store.reports.ReportByTable(f).empty());
    EXPECT_TRUE(store.reports.ReportByStaff(f).empty());
    EXPECT_TRUE(store.reports.BySector(f).empty());
    EXPECT_EQ(store.reports.CallHistory(f, 10, 0), (std::pair<std::vector<CallHistoryRow>, std::int64_t>{{}, 0}));
    EXPECT_EQ(store.reports.ByHour(f, nullptr), (std::array<std::int64_t, 24>{}));
    EXPECT_EQ(store.reports.ReportBreakdown(f, timezone::Zone::UTC()), store::ReportBreakdown{});
  }
}

// A stamp that cannot be parsed must fail the whole report instead of being skipped or counted
// under a wrong hour.
TEST_F(CallReportsTest, StampThatDoesNotReadFailsTheConvertingReads) {
  call({.table = mesa, .created = 0});
  // The text still sorts inside the period, so the row is selected and the failure comes from the
  // parsing.
  exec("UPDATE calls SET created_at = '2026-03-02T12:30:00.000Zx'");
  EXPECT_ANY_THROW(store.reports.ByHour(filter(), nullptr));
  EXPECT_ANY_THROW(store.reports.ReportBreakdown(filter(), timezone::Zone::UTC()));
  // Caught by hand because the message matters: it must name the step that failed.
  try {
    store.reports.CallHistory(filter(), 10, 0);
    ADD_FAILURE() << "history read a bad stamp";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("parse call time"), std::string::npos) << e.what();
  }
  CallHistoryCells cells;
  try {
    // This read converts its stamps through columnTime instead of scanCall, so the step name is
    // checked here separately.
    store.reports.CallHistoryCellsAfter(filter(), std::nullopt, 10, cells);
    ADD_FAILURE() << "the exports' history read a bad stamp";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("parse call time"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace corvanel::store::sqlite
