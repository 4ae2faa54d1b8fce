// The call reports: the summary of a period, the calls per table, staff
// member, sector, hour, button and business day, and the paged history. Each
// operation reads query by query on the reader pool; the selection of a
// period's calls is one condition (CALL_PERIOD) served by calls_est_created.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlitestore/calls_scan.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/reports_query.h"
#include "timezone/timezone.h"

namespace corvanel::store::sqlite {

namespace {

// The page size of the history when none is asked for.
constexpr std::int64_t historyPage = 50;

// The tolerance of the late threshold, in seconds.
constexpr double lateTolerance = 0.001;

}  // namespace

// Works in two reads: kSummaryCounts gives the counts and averages in one row, then the waits of
// the acknowledged calls are fetched and sorted here for the percentile, the maximum and the late
// share. Without an acknowledged call those last three stay unset while the counts are still
// returned.
store::ReportSummary ReportArea::ReportSummary(const reports::ReportFilter& filter) {
  const OrderReportArgs args = orderReportArgs(filter);
  store::ReportSummary r;
  {
    // The block ends this connection's life before the second read asks the pool for one, so the
    // method holds one reader at a time.
    StoreConn conn = reportStep("report summary", [&] { return ctx_.Read(); });
    withStep("report summary", [&] {
      db::Stmt st = conn.Prepare(reportsql::kSummaryCounts);
      args.bind(*st);
      st->executeStep();  // an aggregate always answers one row
      r.Total = st->getColumn(0).getInt64();
      r.Waiter = st->getColumn(1).getInt64();
      r.Bill = st->getColumn(2).getInt64();
      r.Open = st->getColumn(3).getInt64();
      r.Completed = st->getColumn(4).getInt64();
      r.Cancelled = st->getColumn(5).getInt64();
      r.Expired = st->getColumn(6).getInt64();
      r.Released = st->getColumn(7).getInt64();
      r.TableDisabled = st->getColumn(8).getInt64();
      r.AvgWaitSeconds = reportSeconds(st->getColumn(9));
      r.AvgServiceSeconds = reportSeconds(st->getColumn(10));
    });
  }
  // The second read takes a connection of its own: the two are not one
  // snapshot.
  std::vector<double> waits;
  {
    StoreConn conn = reportStep(nullptr, [&] { return ctx_.Read(); });
    db::Stmt st = reportStatement(conn, reportsql::kSummaryAcknowledged, args, nullptr);
    while (reportNext(st, nullptr)) waits.push_back(st->getColumn(0).getDouble());
  }
  // The lines below need at least one wait: they index the vector, take its back and divide by n.
  if (waits.empty()) return r;
  // Both the percentile's index and waits.back() as the maximum rely on ascending order.
  std::sort(waits.begin(), waits.end());
  const std::size_t n = waits.size();
  // The 1-based position ⌈0.9 × n⌉, counted in integers.
  const std::size_t p90 = (9 * n + 9) / 10;
  // With 10 waits the position is (90 + 9) / 10 = 9, so index 8; with one wait it is 18 / 10 = 1,
  // so index 0. The position lies between 1 and n for every n above zero.
  r.P90WaitSeconds = waits[p90 - 1];
  r.MaxWaitSeconds = waits.back();
  // A julianday difference is a double in days, so a wait of exactly one minute may come out
  // slightly above 60. For LateMinutes = 1 the limit is 60.001: a wait of 60 s is within, one of
  // 60.002 s is late.
  const double limit = static_cast<double>(filter.LateMinutes) * 60 + lateTolerance;
  const auto within = std::count_if(waits.begin(), waits.end(), [&](double w) { return w <= limit; });
  r.WithinLatePercent = 100.0 * static_cast<double>(within) / static_cast<double>(n);
  return r;
}

// The grouping is done in SQL, and the rows keep the statement's order. AvgWaitSeconds is optional
// and may be unset for a table that has calls.
std::vector<ReportTableRow> ReportArea::ReportByTable(const reports::ReportFilter& filter) {
  const OrderReportArgs args = orderReportArgs(filter);
  StoreConn conn = reportStep("report tables", [&] { return ctx_.Read(); });
  db::Stmt st = reportStatement(conn, reportsql::kTables, args, "report tables");
  std::vector<ReportTableRow> out;
  while (reportNext(st, "report tables")) {
    out.push_back(ReportTableRow{.TableID = st->getColumn(0).getInt64(),
                                 .Label = st->getColumn(1).getString(),
                                 .Total = st->getColumn(2).getInt64(),
                                 .AvgWaitSeconds = reportSeconds(st->getColumn(3))});
  }
  return out;
}

// Calls handled by no known user of the establishment come back as one row with user 0 and the
// name "—", so the row count can exceed the number of real staff members.
std::vector<ReportStaffRow> ReportArea::ReportByStaff(const reports::ReportFilter& filter) {
  const OrderReportArgs args = orderReportArgs(filter);
  StoreConn conn = reportStep("report staff", [&] { return ctx_.Read(); });
  db::Stmt st = reportStatement(conn, reportsql::kStaff, args, "report staff");
  std::vector<ReportStaffRow> out;
  while (reportNext(st, "report staff")) {
    out.push_back(ReportStaffRow{.UserID = st->getColumn(0).getInt64(),
                                 .Name = st->getColumn(1).getString(),
                                 .Acknowledged = st->getColumn(2).getInt64(),
                                 .Completed = st->getColumn(3).getInt64(),
                                 .AvgServiceSeconds = reportSeconds(st->getColumn(4))});
  }
  return out;
}

// SectorID is empty for the group of calls whose tables have no sector. Unlike the reads by table
// and staff, the whole body sits in one try block, and errors leave through passError without a
// step name from here.
std::vector<ReportSectorRow> ReportArea::BySector(const reports::ReportFilter& filter) {
  const OrderReportArgs args = orderReportArgs(filter);
  try {
    StoreConn conn = ctx_.Read();
    db::Stmt st = reportStatement(conn, reportsql::kSectors, args, nullptr);
    std::vector<ReportSectorRow> out;
    while (st->executeStep()) {
      out.push_back(ReportSectorRow{.SectorID = optionalID(st->getColumn(0)),
                                    .Name = st->getColumn(1).getString(),
                                    .Total = st->getColumn(2).getInt64()});
    }
    return out;
  } catch (...) {
    // Nothing is returned after this handler, so passError has to leave by throwing.
    passError();
  }
}

namespace {

// One row of kHistoryPage or kHistoryAfter.
CallHistoryRow scanHistoryRow(SQLite::Statement& st) {
  // Both history statements must select the columns scanCall expects, then the two names at 21 and
  // 22 and the two spans at 23 and 24. A change to the select list has to move these indexes too.
  CallHistoryRow row;
  CallView view = scanCall(st);
  // Moves only the store::Call part that both types share. TableLabel lies outside that part, so
  // it is still intact in view and is moved on its own next.
  static_cast<store::Call&>(row) = std::move(static_cast<store::Call&>(view));
  row.TableLabel = std::move(view.TableLabel);
  row.AcknowledgedByName = st.getColumn(21).getString();
  row.CompletedByName = st.getColumn(22).getString();
  row.WaitSeconds = reportSeconds(st.getColumn(23));
  row.ServiceSeconds = reportSeconds(st.getColumn(24));
  return row;
}

}  // namespace

// The total counts the whole period whatever the page, so an offset past the end gives no rows but
// the full total. Count and page are separate reads: a call created between them can show in one
// and not in the other.
std::pair<std::vector<CallHistoryRow>, std::int64_t> ReportArea::CallHistory(const reports::ReportFilter& filter,
                                                                             std::int64_t pageSize,
                                                                             std::int64_t offset) {
  // Sizes of zero or less mean the default and a negative offset means the start: (-3, -7) reads
  // as (50, 0).
  if (pageSize <= 0) pageSize = historyPage;
  if (offset < 0) offset = 0;
  const OrderReportArgs args = orderReportArgs(filter);
  std::int64_t total = 0;
  {
    StoreConn conn = reportStep("history count", [&] { return ctx_.Read(); });
    withStep("history count", [&] {
      db::Stmt st = conn.Prepare(reportsql::kHistoryCount);
      args.bind(*st);
      st->executeStep();
      total = st->getColumn(0).getInt64();
    });
  }
  std::vector<CallHistoryRow> rows;
  StoreConn conn = reportStep("history", [&] { return ctx_.Read(); });
  // The period arguments take ?1 to ?5, so the page's size and offset follow as ?6 and ?7. The
  // statement is declared after its connection and is therefore destroyed before it.
  db::Stmt st = reportStep("history", [&] {
    db::Stmt s = conn.Prepare(reportsql::kHistoryPage);
    args.bind(*s);
    s->bind(6, pageSize);
    s->bind(7, offset);
    return s;
  });
  while (reportNext(st, "history")) rows.push_back(scanHistoryRow(*st));
  return {std::move(rows), total};
}

// Continues behind the cursor's call by stamp and id instead of by offset, so calls created
// between two batches shift nothing. Without a cursor it starts at the newest call; a batch
// shorter than the limit is the last one.
std::vector<CallHistoryRow> ReportArea::CallHistoryAfter(const reports::ReportFilter& filter,
                                                         const std::optional<CallHistoryCursor>& cursor,
                                                         std::int64_t limit) {
  if (limit <= 0) limit = historyPage;
  const OrderReportArgs args = orderReportArgs(filter);
  // The cursor's stamp is the upper bound of the index range (a cursor at or
  // past the period's end reads from the end, which stays exclusive).
  const bool inside = cursor && stamp(cursor->CreatedAt) < args.to;
  // Stored stamps sort as text in time order, which is why a string comparison decides whether the
  // cursor lies inside the period.
  const std::string upper = inside ? stamp(cursor->CreatedAt) : args.to;
  std::vector<CallHistoryRow> rows;
  StoreConn conn = reportStep("history after", [&] { return ctx_.Read(); });
  db::Stmt st = reportStep("history after", [&] {
    db::Stmt s = conn.Prepare(reportsql::kHistoryAfter);
    args.bind(*s);
    // Replaces the period's end that args.bind has just put into ?3, so it must come after that
    // call.
    s->bind(3, upper);
    // The id decides between calls stamped exactly at the upper bound. With -1 no call there
    // qualifies, which keeps the period's end exclusive.
    s->bind(6, inside ? cursor->ID : std::int64_t{-1});
    s->bind(7, limit);
    return s;
  });
  while (reportNext(st, "history after")) rows.push_back(scanHistoryRow(*st));
  return rows;
}

namespace {

// The text of `c` in the current row; empty for NULL. Valid until the
// statement steps again.
std::string_view columnText(const SQLite::Column& c) {
  // The text is fetched before the byte count, so that the count belongs to the UTF-8 form the
  // pointer refers to.
  const char* p = c.getText();
  return {p, static_cast<std::size_t>(c.getBytes())};
}

// The step name ends up in the error's message. A NULL would reach parseTime as empty text, so
// nullable stamps go through columnOptionalTime.
Time columnTime(const SQLite::Column& c) {
  const std::string_view text = columnText(c);
  return withStep("parse call time", [&] { return parseTime(text); });
}

std::optional<Time> columnOptionalTime(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return columnTime(c);
}

}  // namespace

// Selects the same calls as CallHistoryAfter, with the same cursor rules, but fills a batch the
// caller reuses. If a stamp fails to parse, the exception leaves the batch partly filled.
void ReportArea::CallHistoryCellsAfter(const reports::ReportFilter& filter, const std::optional<CallHistoryCursor>& cursor,
                                       std::int64_t limit, CallHistoryCells& into) {
  // Comes before anything that can return early or throw, so the previous batch's rows never pass
  // for this one's.
  into.Clear();
  if (limit <= 0) limit = historyPage;
  const OrderReportArgs args = orderReportArgs(filter);
  const bool inside = cursor && stamp(cursor->CreatedAt) < args.to;
  const std::string upper = inside ? stamp(cursor->CreatedAt) : args.to;
  StoreConn conn = reportStep("history after", [&] { return ctx_.Read(); });
  db::Stmt st = reportStep("history after", [&] {
    db::Stmt s = conn.Prepare(reportsql::kHistoryCellsAfter);
    args.bind(*s);
    s->bind(3, upper);
    s->bind(6, inside ? cursor->ID : std::int64_t{-1});
    s->bind(7, limit);
    return s;
  });
  // The column readers below can only be taken while the statement stands on a row, so the first
  // step is made here.
  if (!reportNext(st, "history after")) return;
  // One column reader per column, taken once and read row after row: each
  // text goes straight from the statement into the batch's buffer and the
  // stamps are read in place, without a value object or a copy per column.
  std::vector<SQLite::Column> col;
  col.reserve(12);
  for (int i = 0; i < 12; ++i) col.push_back(st->getColumn(i));
  // Appends a column's text to the shared buffer and returns its start and length. With 6 bytes
  // already held, a 6-byte text becomes {6, 6} and the next starts at 12. Offsets stay right when
  // the buffer grows and moves, where pointers would not.
  auto text = [&](int i) {
    const std::string_view v = columnText(col[static_cast<std::size_t>(i)]);
    const CallHistoryCells::Text t{static_cast<std::uint32_t>(into.Texts.size()), static_cast<std::uint32_t>(v.size())};
    into.Texts.append(v);
    return t;
  };
  // The first row has already been stepped to, so the step belongs at the loop's end; stepping
  // first would skip that row.
  do {
    CallHistoryCells::Call& c = into.Calls.emplace_back();
    c.ID = col[0].getInt64();
    c.TableLabel = text(1);
    c.SectorName = text(2);
    c.ButtonLabel = text(3);
    c.Kind = text(4);
    c.Status = text(5);
    c.CreatedAt = columnTime(col[6]);
    c.AcknowledgedAt = columnOptionalTime(col[7]);
    c.CompletedAt = columnOptionalTime(col[8]);
    c.AcknowledgedByName = text(9);
    c.CompletedByName = text(10);
    // A NULL close reason becomes an empty text here.
    c.CloseReason = text(11);
  } while (reportNext(st, "history after"));
}

// Counts calls by the zone's clock hour, or by UTC without a zone. The filter's day start plays no
// part.
std::array<std::int64_t, 24> ReportArea::ByHour(const reports::ReportFilter& filter, const timezone::Zone* zone) {
  // A named local, because z and the hour converter may refer to it for the whole read.
  const timezone::Zone utc = timezone::Zone::UTC();
  const timezone::Zone& z = zone != nullptr ? *zone : utc;
  const OrderReportArgs args = orderReportArgs(filter);
  std::array<std::int64_t, 24> hours{};
  reportHours local(z);
  try {
    StoreConn conn = ctx_.Read();
    db::Stmt st = reportStatement(conn, reportsql::kHours, args, nullptr);
    while (st->executeStep()) {
      const Time at = parseTime(st->getColumn(0).getText());
      ++hours[static_cast<std::size_t>(local.Hour(at))];
    }
  } catch (...) {
    passError();
  }
  return hours;
}

// One pass over the period's calls feeds all three groupings: each call counts once for its day
// and once for its weekday, but only calls of custom buttons count for a label.
store::ReportBreakdown ReportArea::ReportBreakdown(const reports::ReportFilter& filter, const timezone::Zone& zone) {
  const OrderReportArgs args = orderReportArgs(filter);
  // The map's order makes the days ascend. Days without calls get no row.
  std::map<std::chrono::sys_days, std::int64_t> days;
  std::map<std::string, std::int64_t> buttons;  // std::string orders by bytes
  store::ReportBreakdown r;
  try {
    StoreConn conn = ctx_.Read();
    db::Stmt st = reportStatement(conn, reportsql::kBreakdown, args, nullptr);
    while (st->executeStep()) {
      const Time at = parseTime(st->getColumn(0).getText());
      const std::chrono::sys_days day{timezone::BusinessDay(at, zone, filter.Virada)};
      ++days[day];
      // c_encoding counts from Sunday as 0 to Saturday as 6, so 1 March 2026, a Sunday, goes to
      // slot 0.
      ++r.Weekdays[std::chrono::weekday{day}.c_encoding()];
      // Grouped by label, not by button: two custom buttons with the same label share one row.
      if (std::string_view(st->getColumn(1).getText()) == "custom") ++buttons[st->getColumn(2).getString()];
    }
  } catch (...) {
    passError();
  }
  r.Days.reserve(days.size());
  for (const auto& [day, total] : days)
    r.Days.push_back(ReportCountRow{reportDate(std::chrono::year_month_day{day}), total});
  r.Buttons.reserve(buttons.size());
  for (auto& [label, total] : buttons) r.Buttons.push_back(ReportCountRow{label, total});
  return r;
}

}  // namespace corvanel::store::sqlite
