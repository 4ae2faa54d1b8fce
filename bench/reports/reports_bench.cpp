// The cost of the report queries over a year of a busy restaurant
// (bench/fixtures/report_year.h: 365 days of 300 calls, 200 orders of 3
// lines, 150 bills with 1 to 3 payments and 20 voids). For the periods "12m"
// and "30d" each store operation is timed beside the very same statements
// (sqlitestore/reports_sql.h) run on a plain SQLiteCpp connection of the same
// file, its prepared statements kept across iterations, every column of every
// row read, no zone conversion and no grouping in C++. After the run the
// times, the store/raw ratio of each operation and of the set of queries one
// reports page issues are printed; the query plan of every statement goes to
// stderr before it.
//
//   reports_bench [--benchmark_filter=...] [--benchmark_repetitions=N]

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/testing.h"
#include "env/system.h"
#include "report_year.h"
#include "reports/filter.h"
#include "reports/period.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/reports_sql.h"
#include "sqlitestore/store.h"
#include "timezone/timezone.h"

namespace {

using namespace corvanel;
using namespace std::chrono;
using store::Time;
namespace sql = store::sqlite::reportsql;

// The instant of every run: 2026-12-12 20:00 in São Paulo (UTC-3).
constexpr Time kNow = sys_days{year{2026} / 12 / 12} + hours(23);
// World::filters is filled in this order and main pairs the two by index. explain() also relies on
// "12m" being first, since it prints filters[0] under that label.
constexpr const char* kPeriods[] = {"12m", "30d"};

// The store's reader connections look at a read limit through a progress
// handler; the raw connection carries the same handler.
int readProgress(void*) { return 0; }

// The one fixture behind both sides of the comparison: a seeded database file, the store over it,
// and a separate raw connection to the same file.
struct World {
  World() {
    database = db::OpenMigrated(dir / "reports.db");
    year = bench::SeedReportYear(*database, kNow);
    // Moves the seeded rows from the write-ahead log into the database file and empties the log,
    // so the timed queries need not look up their pages in a long log.
    database->Writer().Acquire()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    st = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    zone = *timezone::Zone::Load("America/Sao_Paulo");
    for (const char* code : kPeriods) {
      // The period comes from the fixed kNow rather than the clock, so every run covers the same
      // days. The establishment and the late threshold are set afterwards, before the filter is
      // stored.
      reports::ReportFilter f = reports::OperationalPeriod(code, "", "", &*zone, 0, kNow).Filter;
      f.EstablishmentID = year.establishment;
      f.LateMinutes = 5;
      filters.push_back(f);
    }
    raw = std::make_unique<SQLite::Database>(database->Path(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
    // query_only comes last and makes this connection refuse writes from then on, although it was
    // opened for reading and writing.
    raw->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA busy_timeout=5000; PRAGMA query_only=1;");
    // SQLite calls the handler about every 1000 virtual machine steps. Its 0 lets the statement go
    // on; any other value would interrupt it.
    sqlite3_progress_handler(raw->getHandle(), 1000, readProgress, nullptr);
  }

  // The kept raw statement of `text`.
  SQLite::Statement& statement(const char* text) {
    // The key is the pointer, not the characters it points to. Pass only constants that live as
    // long as the program: a temporary buffer reused at the same address would return the
    // statement prepared for its earlier text. The first use prepares the statement and later ones
    // share it, so preparation is paid once.
    auto& s = statements[text];
    if (!s) s = std::make_unique<SQLite::Statement>(*raw, text);
    return *s;
  }

  // Members are destroyed in reverse order, and this order matters: the statements go before the
  // raw connection they belong to, and the directory goes last, after the connections to the file
  // inside it.
  db::TempDir dir;
  std::unique_ptr<db::DB> database;
  bench::ReportYear year;
  std::unique_ptr<store::sqlite::Store> st;
  std::optional<timezone::Zone> zone;
  std::vector<reports::ReportFilter> filters;  // one per kPeriods
  std::unique_ptr<SQLite::Database> raw;
  std::map<const char*, std::unique_ptr<SQLite::Statement>> statements;
};

// Built on the first call and kept until the program ends. main reaches it through explain(), so
// the seeding happens before any benchmark is timed.
World& world() {
  static World w;
  return w;
}

// Runs `text` on the raw connection with the period arguments (and the
// extra ones from ?6), reading every column of every row.
std::int64_t runRaw(const char* text, const reports::ReportFilter& f, std::vector<std::int64_t> extra = {}) {
  SQLite::Statement& st = world().statement(text);
  // A statement that has been stepped must be reset before it accepts new bindings. The reset
  // keeps the old values, which is why every parameter is bound again below.
  st.reset();
  st.bind(1, f.EstablishmentID);
  st.bind(2, store::sqlite::stamp(f.From));
  st.bind(3, store::sqlite::stamp(f.To));
  // bind with only an index binds NULL, so ?4 and ?5 are NULL in every raw run.
  st.bind(4);
  st.bind(5);
  // Extra values start at ?6: {50, 0} sets ?6 to 50 and ?7 to 0, while {500} sets only ?6.
  for (std::size_t i = 0; i < extra.size(); ++i) st.bind(static_cast<int>(6 + i), extra[i]);
  // The sum has no meaning of its own. It makes the result depend on each value read, so that the
  // reads cannot be optimised away; NULLs and blobs add nothing.
  std::int64_t seen = 0;
  while (st.executeStep()) {
    for (int c = 0; c < st.getColumnCount(); ++c) {
      const SQLite::Column col = st.getColumn(c);
      switch (col.getType()) {
        case SQLITE_INTEGER:
          seen += col.getInt64();
          break;
        case SQLITE_FLOAT:
          seen += static_cast<std::int64_t>(col.getDouble());
          break;
        case SQLITE_TEXT:
          // Copies the text into a string, so the raw side also pays for taking the bytes out of
          // SQLite.
          seen += static_cast<std::int64_t>(std::string(col.getText()).size());
          break;
        default:
          break;
      }
    }
  }
  return seen;
}

// One operation of the report store, and the statements it runs.
struct Op {
  // The base of both benchmark names. main appends "_Store/" or "_Raw/" and the period, and later
  // uses the same strings to find the times.
  const char* name;
  std::function<void(const reports::ReportFilter&)> store;
  std::function<std::int64_t(const reports::ReportFilter&)> raw;  // empty: no raw side
};

std::vector<Op> ops() {
  auto& w = world();
  // The lambdas outlive this function. w refers to the static World, so capturing it by reference
  // is sound, but gap is a local and must be captured by value.
  const minutes gap(90);
  // Each raw side has to run the same statements as its store operation. If an operation gains or
  // loses a query, its entry must follow, or the ratio compares different work.
  return {
      {"ReportSummary", [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.ReportSummary(f)); },
       [](const auto& f) { return runRaw(sql::kSummaryCounts, f) + runRaw(sql::kSummaryAcknowledged, f); }},
      {"ReportByTable", [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.ReportByTable(f)); },
       [](const auto& f) { return runRaw(sql::kTables, f); }},
      {"ReportByStaff", [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.ReportByStaff(f)); },
       [](const auto& f) { return runRaw(sql::kStaff, f); }},
      {"CallHistory", [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.CallHistory(f, 50, 0)); },
       [](const auto& f) {
         // The 50 and 0 repeat the arguments given to CallHistory on the store side, so both fetch
         // the same page.
         return runRaw(sql::kHistoryCount, f) + runRaw(sql::kHistoryPage, f, {50, 0});
       }},
      {"ByHour", [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.ByHour(f, &*w.zone)); },
       [](const auto& f) { return runRaw(sql::kHours, f); }},
      {"BySector", [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.BySector(f)); },
       [](const auto& f) { return runRaw(sql::kSectors, f); }},
      {"ReportBreakdown", [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.ReportBreakdown(f, *w.zone)); },
       [](const auto& f) { return runRaw(sql::kBreakdown, f); }},
      {"OrderReportSummary", [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.OrderReportSummary(f)); },
       [](const auto& f) { return runRaw(sql::kOrderSummary, f); }},
      {"OrderReportTopItems",
       [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.OrderReportTopItems(f, 10)); },
       [](const auto& f) { return runRaw(sql::kTopItems, f); }},
      {"OrderReportByStation", [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.OrderReportByStation(f)); },
       [](const auto& f) { return runRaw(sql::kStations, f); }},
      {"OrderReportSales",
       [&, gap](const auto& f) { benchmark::DoNotOptimize(w.st->reports.OrderReportSales(f, &*w.zone, gap)); },
       [](const auto& f) { return runRaw(sql::kSales, f); }},
      {"OrderReportSoldItems", [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.OrderReportSoldItems(f)); },
       [](const auto& f) { return runRaw(sql::kSoldItems, f); }},
      {"FinanceReport", [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.FinanceReport(f)); },
       [](const auto& f) {
         // One transaction around all nine statements gives them a single snapshot and spares each
         // from opening its own read transaction. runRaw steps every statement to its end, so none
         // is still active at the COMMIT.
         world().raw->exec("BEGIN");
         std::int64_t n = 0;
         for (const char* s : {sql::kFinanceMethods, sql::kFinanceBills, sql::kFinanceStaff, sql::kFinanceService,
                               sql::kFinanceDiscounts, sql::kFinanceVoids}) {
           n += runRaw(s, f);
         }
         // These two take one more parameter than the others, bound as ?6.
         for (const char* s : {sql::kFinanceVoidList, sql::kFinanceUnpaidList}) n += runRaw(s, f, {500});
         n += runRaw(sql::kFinanceUnpaid, f);
         world().raw->exec("COMMIT");
         return n;
       }},
      // The staff-order report's statement, which the orders area owns.
      {"StaffOrderRevenue", [&](const auto& f) { benchmark::DoNotOptimize(w.st->reports.StaffOrderRevenue(f)); }, {}},
  };
}

// Prints the query plan of every statement once, marking full scans of a
// table (a SCAN without an index).
void explain() {
  auto& w = world();
  // Kept by hand: a statement added to reports_sql.h shows its plan only once it is listed here.
  const char* all[] = {sql::kSummaryCounts,   sql::kSummaryAcknowledged, sql::kTables,           sql::kStaff,
                       sql::kSectors,         sql::kHistoryCount,        sql::kHistoryPage,      sql::kHours,
                       sql::kBreakdown,       sql::kOrderSummary,        sql::kTopItems,         sql::kStations,
                       sql::kSales,           sql::kSoldItems,           sql::kFinanceMethods,   sql::kFinanceBills,
                       sql::kFinanceStaff,    sql::kFinanceService,      sql::kFinanceDiscounts, sql::kFinanceVoids,
                       sql::kFinanceVoidList, sql::kFinanceUnpaid,       sql::kFinanceUnpaidList};
  for (const char* text : all) {
    std::fprintf(stderr, "EXPLAIN QUERY PLAN %.70s...\n", text);
    // Prepared afresh and not through World::statement, as it runs only once. The parameters can
    // stay unbound because SQLite describes the plan without running the query.
    SQLite::Statement st(*w.raw, std::string("EXPLAIN QUERY PLAN ") + text);
    while (st.executeStep()) {
      // The plan's columns are id, parent, an unused one and the detail text, hence index 3.
      const std::string detail = st.getColumn(3).getText();
      // "SCAN orders" is marked, while "SCAN orders USING INDEX x" and "SCAN CONSTANT ROW" are
      // not. A "SEARCH" line fails the prefix test.
      const bool full = detail.rfind("SCAN ", 0) == 0 && detail.find(" USING ") == std::string::npos &&
                        detail.find("CONSTANT ROW") == std::string::npos;
      std::fprintf(stderr, "  %s%s\n", detail.c_str(), full ? "   <-- full scan" : "");
    }
  }
  // Prints the size of the seeded year and the bounds of the period, so the timings can be read
  // against the amount of data.
  const store::ReportSummary s = w.st->reports.ReportSummary(w.filters[0]);
  std::fprintf(stderr, "12m: %lld calls, %lld orders in groups, from %s to %s\n", static_cast<long long>(s.Total),
               static_cast<long long>(w.st->reports.OrderReportSummary(w.filters[0]).Total),
               store::sqlite::stamp(w.filters[0].From).c_str(), store::sqlite::stamp(w.filters[0].To).c_str());
}

// Prints the usual table and keeps every repetition's real time per call.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Leaves out aggregate rows, failed runs and runs without iterations. The median is taken
      // here from the single repetitions, so a ready-made mean or median among them would distort
      // it.
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      // Seconds become microseconds per call: 0.6 s over 200 iterations is 3000, which main prints
      // as 3.00 ms. Repetitions share a name and so collect in one vector.
      micros[r.run_name.function_name].push_back(r.real_accumulated_time / static_cast<double>(r.iterations) * 1e6);
    }
  }
  // Sorts a copy, so the stored times keep their order. With five values it returns the third;
  // with four, the mean of the second and third. A name that never ran gives nullopt.
  std::optional<double> median(const std::string& name) const {
    auto it = micros.find(name);
    if (it == micros.end() || it->second.empty()) return std::nullopt;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> micros;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Runs first so that the plans precede the timings and the World is already built when they
  // begin.
  explain();
  // The registered lambdas keep references to these elements, so the vector must stay alive and
  // unchanged until the benchmarks have run.
  const std::vector<Op> list = ops();
  for (std::size_t p = 0; p < std::size(kPeriods); ++p) {
    for (const Op& op : list) {
      // A copy local to the loop, which the lambdas therefore capture by value, unlike op.
      const reports::ReportFilter f = world().filters[p];
      benchmark::RegisterBenchmark((std::string(op.name) + "_Store/" + kPeriods[p]).c_str(),
                                   [&op, f](benchmark::State& state) {
                                     for (auto _ : state) op.store(f);
                                   })
          ->Unit(benchmark::kMillisecond);
      // An empty std::function tests false, so StaffOrderRevenue gets a store benchmark only.
      if (!op.raw) continue;
      benchmark::RegisterBenchmark((std::string(op.name) + "_Raw/" + kPeriods[p]).c_str(),
                                   [&op, f](benchmark::State& state) {
                                     for (auto _ : state) benchmark::DoNotOptimize(op.raw(f));
                                   })
          ->Unit(benchmark::kMillisecond);
    }
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  for (const char* period : kPeriods) {
    std::printf("\nreport queries, period %s, real time per call (median of the repetitions)\n", period);
    std::printf("%-24s %12s %12s %10s\n", "", "store ms", "raw ms", "store/raw");
    double storeSum = 0, rawSum = 0;
    // Cleared when a store time is missing, for instance through --benchmark_filter. The total
    // line is then left out, as it would cover only part of the set.
    bool complete = true;
    for (const Op& op : list) {
      const std::optional<double> s = reporter.median(std::string(op.name) + "_Store/" + period);
      const std::optional<double> r = reporter.median(std::string(op.name) + "_Raw/" + period);
      if (!s) {
        complete = false;
        continue;
      }
      // Only operations with both times enter the sums. One without a raw time is listed with
      // dashes and does not count as incomplete.
      if (r && *r > 0) {
        std::printf("%-24s %12.2f %12.2f %10.2f%s\n", op.name, *s / 1000, *r / 1000, *s / *r,
                    *s / *r > 1.5 ? "  (above 1.5)" : "");
        storeSum += *s;
        rawSum += *r;
      } else {
        std::printf("%-24s %12.2f %12s %10s\n", op.name, *s / 1000, "-", "-");
      }
    }
    // This is the ratio of the sums, not the mean of the ratios, so slow queries weigh more: 3 ms
    // against 2 ms and 10 ms against 10 ms give 13 / 12 = 1.08, where the mean would be 1.25.
    if (complete && rawSum > 0) {
      std::printf("%-24s %12.2f %12.2f %10.2f\n", "page set (paired ops)", storeSum / 1000, rawSum / 1000,
                  storeSum / rawSum);
    }
  }
  benchmark::Shutdown();
  return 0;
}
