// The cost of the store layer on the waitlist paths: the snapshot every
// waitlist page and stream starts from (with and without the day's closed
// entries), the tables offered for seating, and the per-minute housekeeping
// on a minute when nothing is due. Each runs through the store and, beside
// it, as the same statements on a raw SQLite connection with its prepared
// statements kept across iterations and every column of every row read.
// After the run the store/raw ratio of each pair is printed, and the query
// plans of the housekeeping statements and of the open-entry list go to
// stderr before it.
//
// The database (waitlist_seed.h): one establishment (waitlist on, São Paulo
// time), 20 tables in 3 sectors with a few open calls and orders, 40 open
// entries (30 waiting, 10 called with their deadlines ahead), 200 entries
// closed today and 3,000 seated entries over the 30 days before. Every run
// uses the same instant, 2026-12-12 20:00 in São Paulo, so nothing is due
// for the housekeeping and the pace windows count the seated entries.
//
// The BM_Part_ benchmarks time pieces of work the store does on each
// snapshot that the raw side does not: loading the zone, decoding the
// settings document, the service date and reading the stored instants.
//
//   waitlist_bench [--no_analyze] [--benchmark_filter=...]

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/settings_document.h"
#include "sqlitestore/store.h"
#include "env/system.h"
#include "store/settings.h"
#include "store/waitlist.h"
#include "timezone/timezone.h"
#include "waitlist/policy.h"
#include "waitlist_seed.h"

namespace {

using namespace corvanel;
using namespace std::chrono;
using store::Time;

// False with --no_analyze: the database is left without planner statistics,
// as before the first PRAGMA optimize.
bool analyze = true;

// The instant of every run (20:00 in São Paulo), the zone and the settings
// document of the seed.
constexpr Time kNow = bench::kWaitlistSeedNow;
constexpr const char* kZone = bench::kWaitlistZone;
constexpr const char* kSettings = bench::kWaitlistSettings;

// The instant as the store writes it: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string stampOf(Time t) { return bench::WaitlistStamp(t); }

// The read limit the store's reader connections look at through their
// progress handler; the raw readers carry the same handler.
thread_local std::optional<steady_clock::time_point> readDeadline;
int readProgress(void*) { return readDeadline && steady_clock::now() >= *readDeadline ? 1 : 0; }

// A raw connection with the same settings as the store's reader or writer.
struct Raw {
  Raw(const std::string& path, bool reader) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;");
    if (reader) {
      exec("PRAGMA query_only=1;");
      sqlite3_progress_handler(db, 1000, readProgress, nullptr);
    } else {
      exec("PRAGMA secure_delete=FAST;");
    }
  }
  ~Raw() {
    for (auto* st : stmts) sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }
  void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  std::int64_t scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    sqlite3_step(st);
    const std::int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    stmts.push_back(st);
    return st;
  }
  // Steps the statement to its end, reading every column of every row as an
  // application would; returns the rows.
  static int drain(sqlite3_stmt* st) {
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      const int n = sqlite3_column_count(st);
      for (int i = 0; i < n; ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_TEXT) {
          std::string s(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                        static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
          benchmark::DoNotOptimize(s);
        } else {
          benchmark::DoNotOptimize(sqlite3_column_int64(st, i));
        }
      }
    }
    sqlite3_reset(st);
    return rows;
  }
  static void run(sqlite3_stmt* st) {
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  static void text(sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }

  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> stmts;
};

// The statements of the store, as waitlist.cpp runs them.
#define WAITLIST_COLUMNS                                                                                      \
  "SELECT w.id, w.establishment_id, w.service_date, w.number, COALESCE(w.public_token, ''), w.status, "       \
  "w.source, w.party_size, w.sector_id, COALESCE(s.name, ''), w.priority, w.priority_requested, "             \
  "w.customer_name, w.customer_phone, w.consent_at, w.note, w.client_id, w.ahead_at_join, w.created_at, "     \
  "w.created_by, w.called_at, w.called_by, w.call_count, w.deadline_at, w.extended_at, w.coming_at, "         \
  "w.table_id, COALESCE(t.label, ''), w.seated_at, w.closed_at, w.closed_by, w.close_reason, w.erase_after, " \
  "w.erased_at, w.change_seq "
#define WAITLIST_JOINS                                                                     \
  "LEFT JOIN sectors s ON s.id = w.sector_id AND s.establishment_id = w.establishment_id " \
  "LEFT JOIN tables t ON t.id = w.table_id AND t.establishment_id = w.establishment_id "
#define WAITLIST_SELECT WAITLIST_COLUMNS "FROM waitlist_entries w " WAITLIST_JOINS

constexpr const char* kSettingsSQL = "SELECT settings_json, day_start_hour FROM establishments WHERE id = ?";
constexpr const char* kQueueSQL =
    "SELECT e.waitlist_token, COALESCE(e.waitlist_token_rotated_at, ''), e.waitlist_paused, "
    "COALESCE((SELECT value FROM waitlist_sequences q WHERE q.establishment_id = e.id), 0) "
    "FROM establishments e WHERE e.id = ?";
constexpr const char* kOpenSQL =
    WAITLIST_COLUMNS "FROM waitlist_entries w INDEXED BY waitlist_entries_open " WAITLIST_JOINS
                     "WHERE w.establishment_id = ?1 AND w.status IN ('waiting', 'called') ORDER BY w.created_at, w.id";
constexpr const char* kHistorySQL = WAITLIST_SELECT
    "WHERE w.establishment_id = ?1 AND w.service_date = ?2 AND w.status NOT IN ('waiting', 'called') "
    "ORDER BY w.closed_at DESC, w.id DESC LIMIT 200";
constexpr const char* kRecentPaceSQL =
    "SELECT COUNT(*), COALESCE(MIN(seated_at), '') FROM waitlist_entries WHERE establishment_id = ?1 "
    "AND status = 'seated' AND seated_at IS NOT NULL AND seated_at >= ?2 AND seated_at <= ?3 "
    "AND (julianday(seated_at) - julianday(created_at)) * 86400 BETWEEN 60 AND 14400";
constexpr const char* kHistoryPaceSQL =
    "SELECT COUNT(*), COALESCE(SUM((julianday(seated_at) - julianday(created_at)) * 86400), 0), "
    "COALESCE(SUM(ahead_at_join + 1), 0) FROM waitlist_entries WHERE establishment_id = ?1 "
    "AND status = 'seated' AND seated_at IS NOT NULL AND seated_at >= ?2 AND seated_at <= ?3 "
    "AND (julianday(seated_at) - julianday(created_at)) * 86400 BETWEEN 60 AND 14400";
constexpr const char* kTablesSQL =
    "SELECT t.id, t.label, t.sector_id, COALESCE(s.name, ''), "
    "EXISTS (SELECT 1 FROM calls c WHERE c.table_id = t.id AND c.status IN ('pending', 'acknowledged')) "
    "OR EXISTS (SELECT 1 FROM orders o WHERE o.table_id = t.id "
    "AND o.status IN ('pending', 'preparing', 'ready')) "
    "FROM tables t LEFT JOIN sectors s ON s.id = t.sector_id AND s.establishment_id = t.establishment_id "
    "WHERE t.establishment_id = ? AND t.active = 1 AND t.deleted_at IS NULL AND t.kind = 'table' "
    "ORDER BY length(t.label), t.label";
constexpr const char* kTimeoutsSQL =
    "SELECT establishment_id, id, service_date FROM waitlist_entries WHERE deadline_at IS NOT NULL "
    "AND deadline_at <= ?1 AND status = 'called' ORDER BY establishment_id, id";
constexpr const char* kExpiriesSQL =
    "SELECT establishment_id, id, service_date FROM waitlist_entries WHERE status IN ('waiting', 'called') "
    "AND created_at <= ?1 ORDER BY establishment_id, id";
constexpr const char* kEraseSQL =
    "UPDATE waitlist_entries SET customer_name = '', customer_phone = '', note = '', client_id = '', "
    "consent_at = NULL, erase_after = NULL, erased_at = ?1 "
    "WHERE erase_after IS NOT NULL AND erase_after <= ?1 RETURNING establishment_id";
constexpr const char* kRevokeSQL =
    "UPDATE waitlist_entries SET public_token = NULL WHERE public_token IS NOT NULL "
    "AND status NOT IN ('waiting', 'called') AND closed_at IS NOT NULL AND closed_at <= ?1";
constexpr const char* kCountersSQL = "DELETE FROM waitlist_counters WHERE service_date < ?1";

// One migrated database seeded as described at the top (waitlist_seed.h),
// and the store over it.
struct World {
  World() : database(db::Open(dir / "bench.db")) {
    db::MigrateUpTo(database->Writer());
    store::RegisterSettingsSections();
    st = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    bench::WaitlistSeed seed = bench::SeedWaitlist(*st, database->Path(), kNow, analyze);
    est = seed.establishment;
    tables = std::move(seed.tables);
    today = std::move(seed.today);
  }

  db::TempDir dir;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<store::sqlite::Store> st;
  std::int64_t est = 0;
  std::vector<std::int64_t> tables;
  std::string today;
};

World& world() {
  static World w;
  return w;
}

void snapshotStore(benchmark::State& state, bool withHistory) {
  World& w = world();
  for (auto _ : state) {
    store::WaitlistSnapshot snap = w.st->waitlist.WaitlistSnapshot(w.est, kNow, withHistory);
    if (snap.Open.size() != 40 || snap.History.size() != (withHistory ? 200u : 0u)) {
      state.SkipWithError("unexpected entry count");
    }
    benchmark::DoNotOptimize(snap);
  }
}

// The snapshot's statements in one read transaction: settings, queue, open
// entries, the day's closed entries (when asked) and the two pace windows.
void snapshotRaw(benchmark::State& state, bool withHistory) {
  World& w = world();
  Raw raw(w.database->Path(), true);
  sqlite3_stmt* begin = raw.prepare("BEGIN");
  sqlite3_stmt* commit = raw.prepare("COMMIT");
  sqlite3_stmt* settings = raw.prepare(kSettingsSQL);
  sqlite3_stmt* queue = raw.prepare(kQueueSQL);
  sqlite3_stmt* open = raw.prepare(kOpenSQL);
  sqlite3_stmt* history = raw.prepare(kHistorySQL);
  sqlite3_stmt* recent = raw.prepare(kRecentPaceSQL);
  sqlite3_stmt* pace = raw.prepare(kHistoryPaceSQL);
  const std::string at = stampOf(kNow);
  const std::string twoHours = stampOf(kNow - hours(2));
  const std::string thirtyDays = stampOf(kNow - hours(24 * 30));
  for (auto _ : state) {
    Raw::run(begin);
    sqlite3_bind_int64(settings, 1, w.est);
    Raw::drain(settings);
    sqlite3_bind_int64(queue, 1, w.est);
    Raw::drain(queue);
    sqlite3_bind_int64(open, 1, w.est);
    if (Raw::drain(open) != 40) state.SkipWithError("expected 40 open entries");
    if (withHistory) {
      sqlite3_bind_int64(history, 1, w.est);
      Raw::text(history, 2, w.today);
      if (Raw::drain(history) != 200) state.SkipWithError("expected 200 closed entries");
    }
    sqlite3_bind_int64(recent, 1, w.est);
    Raw::text(recent, 2, twoHours);
    Raw::text(recent, 3, at);
    Raw::drain(recent);
    sqlite3_bind_int64(pace, 1, w.est);
    Raw::text(pace, 2, thirtyDays);
    Raw::text(pace, 3, at);
    Raw::drain(pace);
    Raw::run(commit);
  }
}

void BM_Tables_Store(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto tables = w.st->waitlist.WaitlistTables(w.est);
    if (tables.size() != 20) state.SkipWithError("expected 20 tables");
    benchmark::DoNotOptimize(tables);
  }
}

void BM_Tables_Raw(benchmark::State& state) {
  World& w = world();
  Raw raw(w.database->Path(), true);
  sqlite3_stmt* tables = raw.prepare(kTablesSQL);
  for (auto _ : state) {
    sqlite3_bind_int64(tables, 1, w.est);
    if (Raw::drain(tables) != 20) state.SkipWithError("expected 20 tables");
  }
}

void BM_Maintain_Store(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    store::WaitlistMaintenance m = w.st->waitlist.MaintainWaitlist(kNow);
    if (!m.Changed.empty() || !m.Failures.empty()) state.SkipWithError("housekeeping found work to do");
    benchmark::DoNotOptimize(m);
  }
}

// The housekeeping's statements in one immediate transaction: both candidate
// lists, then each set-based step in its own savepoint.
void BM_Maintain_Raw(benchmark::State& state) {
  World& w = world();
  Raw raw(w.database->Path(), false);
  sqlite3_stmt* begin = raw.prepare("BEGIN IMMEDIATE");
  sqlite3_stmt* commit = raw.prepare("COMMIT");
  sqlite3_stmt* savepoint = raw.prepare("SAVEPOINT waitlist_target");
  sqlite3_stmt* release = raw.prepare("RELEASE waitlist_target");
  sqlite3_stmt* timeouts = raw.prepare(kTimeoutsSQL);
  sqlite3_stmt* expiries = raw.prepare(kExpiriesSQL);
  sqlite3_stmt* erase = raw.prepare(kEraseSQL);
  sqlite3_stmt* revoke = raw.prepare(kRevokeSQL);
  sqlite3_stmt* counters = raw.prepare(kCountersSQL);
  const std::string at = stampOf(kNow);
  const std::string threeHours = stampOf(kNow - hours(3));
  const std::string twelveHours = stampOf(kNow - hours(12));
  const std::string weekAgo = stampOf(kNow - hours(24 * 7)).substr(0, 10);
  for (auto _ : state) {
    Raw::run(begin);
    Raw::text(timeouts, 1, at);
    int due = Raw::drain(timeouts);
    Raw::text(expiries, 1, threeHours);
    due += Raw::drain(expiries);
    Raw::run(savepoint);
    Raw::text(erase, 1, at);
    due += Raw::drain(erase);
    Raw::run(release);
    Raw::run(savepoint);
    Raw::text(revoke, 1, twelveHours);
    Raw::run(revoke);
    due += sqlite3_changes(raw.db);
    Raw::run(release);
    Raw::run(savepoint);
    Raw::text(counters, 1, weekAgo);
    Raw::run(counters);
    due += sqlite3_changes(raw.db);
    Raw::run(release);
    if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(raw.db));
    sqlite3_reset(commit);
    if (due != 0) state.SkipWithError("housekeeping found work to do");
  }
}

// Pieces of the store's snapshot that the raw side leaves out.
void BM_Part_ZoneLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(timezone::Zone::Load(kZone));
}

void BM_Part_SettingsDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(store::sqlite::settingsFromDocument(kSettings, 1));
}

void BM_Part_ServiceDate(benchmark::State& state) {
  const std::optional<timezone::Zone> zone = timezone::Zone::Load(kZone);
  for (auto _ : state) benchmark::DoNotOptimize(waitlist::ServiceDate(kNow, zone, 0));
}

void BM_Part_ParseStamp(benchmark::State& state) {
  const std::string at = stampOf(kNow);
  for (auto _ : state) benchmark::DoNotOptimize(store::sqlite::parseTime(at));
}

void BM_Snapshot_Store(benchmark::State& state) { snapshotStore(state, true); }
void BM_Snapshot_Raw(benchmark::State& state) { snapshotRaw(state, true); }
void BM_SnapshotNoHistory_Store(benchmark::State& state) { snapshotStore(state, false); }
void BM_SnapshotNoHistory_Raw(benchmark::State& state) { snapshotRaw(state, false); }

BENCHMARK(BM_Snapshot_Store);
BENCHMARK(BM_Snapshot_Raw);
BENCHMARK(BM_SnapshotNoHistory_Store);
BENCHMARK(BM_SnapshotNoHistory_Raw);
BENCHMARK(BM_Tables_Store);
BENCHMARK(BM_Tables_Raw);
BENCHMARK(BM_Maintain_Store);
BENCHMARK(BM_Maintain_Raw);
BENCHMARK(BM_Part_ZoneLoad);
BENCHMARK(BM_Part_SettingsDecode);
BENCHMARK(BM_Part_ServiceDate);
BENCHMARK(BM_Part_ParseStamp);

// Prints the query plans of the housekeeping statements and of the open-entry
// list, with the figures of one snapshot as a check of the seed.
void explain() {
  World& w = world();
  Raw raw(w.database->Path(), true);
  for (const char* sql : {kTimeoutsSQL, kExpiriesSQL, kEraseSQL, kRevokeSQL, kCountersSQL, kOpenSQL}) {
    std::fprintf(stderr, "EXPLAIN QUERY PLAN %s\n", sql);
    sqlite3_stmt* st = raw.prepare((std::string("EXPLAIN QUERY PLAN ") + sql).c_str());
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::fprintf(stderr, "  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    }
  }
  const store::WaitlistSnapshot snap = w.st->waitlist.WaitlistSnapshot(w.est, kNow, true);
  std::fprintf(stderr,
               "seed: service date %s, %zu open, %zu closed today, %lld seated in the last 2 h, %lld in the last "
               "30 days\n",
               snap.ServiceDate.c_str(), snap.Open.size(), snap.History.size(),
               static_cast<long long>(snap.Pace.RecentSeated), static_cast<long long>(snap.Pace.HistorySeated));
}

// Prints the usual table and keeps each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--no_analyze") {
      analyze = false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  explain();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-22s %12s %12s %10s\n", "pair", "store ns", "raw ns", "store/raw");
  for (const char* pair : {"BM_Snapshot", "BM_SnapshotNoHistory", "BM_Tables", "BM_Maintain"}) {
    auto s = reporter.times.find(std::string(pair) + "_Store");
    auto r = reporter.times.find(std::string(pair) + "_Raw");
    if (s != reporter.times.end() && r != reporter.times.end() && r->second > 0) {
      std::printf("%-22s %12.0f %12.0f %10.2f\n", pair, s->second, r->second, s->second / r->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
