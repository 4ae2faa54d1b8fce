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
// The database: one establishment (waitlist on, São Paulo time), 20 tables
// in 3 sectors with a few open calls and orders, 40 open entries (30
// waiting, 10 called with their deadlines ahead), 200 entries closed today
// and 3,000 seated entries over the 30 days before. Every run uses the same
// instant, 2026-12-12 20:00 in São Paulo, so nothing is due for the
// housekeeping and the pace windows count the seated entries.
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
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "store/settings.h"
#include "store/sqlite/foundation.h"
#include "store/sqlite/settings_document.h"
#include "store/sqlite/store.h"
#include "store/waitlist.h"
#include "timezone/timezone.h"
#include "waitlist/policy.h"

namespace {

using namespace corvanel;
using namespace std::chrono;
using store::Time;

// False with --no_analyze: the database is left without planner statistics,
// as before the first PRAGMA optimize.
bool analyze = true;

// The instant of every run: 20:00 in São Paulo (UTC-3 all year).
const Time kNow = sys_days{year{2026} / 12 / 12} + hours(23);
constexpr const char* kZone = "America/Sao_Paulo";
constexpr const char* kSettings =
    "{\"waitlist_enabled\":true,\"timezone\":\"America/Sao_Paulo\", \"waitlist_max_size\": 500}";

// The instant as the store writes it: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string stampOf(Time t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{floor<milliseconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()), static_cast<long>(hms.subseconds().count()));
  return buf;
}

// The São Paulo calendar date of an instant (no daylight saving since 2019,
// and the establishment's day starts at midnight).
std::string localDate(Time t) { return stampOf(t - hours(3)).substr(0, 10); }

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

// One entry row as seeded; absent instants and ids are NULL.
struct Seed {
  std::string serviceDate;
  std::int64_t number = 0;
  std::optional<std::string> token;
  const char* status = "waiting";
  const char* source = "qr";
  int partySize = 2;
  std::optional<std::int64_t> sector, table, createdBy, calledBy, closedBy;
  int priority = 0;
  bool priorityRequested = false;
  std::string name, phone, note, clientID, closeReason;
  std::optional<Time> consentAt, calledAt, deadlineAt, seatedAt, closedAt, eraseAfter, erasedAt;
  std::int64_t ahead = 0, callCount = 0;
  Time createdAt{};
};

// One migrated database seeded as described at the top, and the store over it.
struct World {
  World() : database(db::Open(dir / "bench.db")) {
    db::MigrateUpTo(database->Writer());
    store::RegisterSettingsSections();
    st = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader());
    Raw raw(database->Path(), false);

    est = st->establishments.CreateEstablishment("Cantina", "cantina").ID;
    const std::string e = std::to_string(est);
    raw.exec(std::string("UPDATE establishments SET settings_json = '") + kSettings + "' WHERE id = " + e);
    st->waitlist.SetWaitlistToken(est, "fila-cantina-0123456789", kNow - hours(24 * 40));

    store::User u;
    u.EstablishmentID = est;
    u.Name = "Ana";
    u.Email = "ana@example.com";
    u.PasswordHash = "x";
    u.Role = "waiter";
    st->users.CreateUser(u);
    const std::int64_t user = u.ID;

    std::vector<std::int64_t> sectors;
    for (const char* name : {"Salão", "Varanda", "Terraço"}) {
      raw.exec("INSERT INTO sectors (establishment_id, name) VALUES (" + e + ", '" + name + "')");
      sectors.push_back(raw.scalar("SELECT MAX(id) FROM sectors"));
    }
    for (int t = 0; t < 20; ++t) {
      tables.push_back(st->tables.CreateTable(est, "Mesa " + std::to_string(t + 1)).ID);
      const char* sector = t < 8 ? "1" : t < 14 ? "2" : t < 18 ? "3" : nullptr;
      if (sector) {
        raw.exec("UPDATE tables SET sector_id = " + std::to_string(sectors[static_cast<std::size_t>(*sector - '1')]) +
                 " WHERE id = " + std::to_string(tables.back()));
      }
    }

    raw.exec("BEGIN");
    // Calls: open ones on three tables, the day's answered ones on all.
    const std::string earlier = stampOf(kNow - hours(3));
    for (int t = 0; t < 20; ++t) {
      for (int k = 0; k < 5; ++k) {
        raw.exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at, completed_at) VALUES (" + e +
                 ", " + std::to_string(tables[t]) + ", 'waiter', 'done', '" + earlier + "', '" + earlier + "')");
      }
    }
    for (int t : {1, 4, 8}) {
      raw.exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at) VALUES (" + e + ", " +
               std::to_string(tables[t]) + ", 'waiter', 'pending', '" + stampOf(kNow - minutes(4)) + "')");
    }
    // Orders: open ones on four tables, the day's delivered ones on all.
    for (int t = 0; t < 20; ++t) {
      for (int k = 0; k < 5; ++k) {
        raw.exec(
            "INSERT INTO orders (establishment_id, table_id, status, total_cents, created_at, updated_at) "
            "VALUES (" +
            e + ", " + std::to_string(tables[t]) + ", 'delivered', 4500, '" + earlier + "', '" + earlier + "')");
      }
    }
    for (int t : {2, 4, 11, 15}) {
      raw.exec(
          "INSERT INTO orders (establishment_id, table_id, status, total_cents, created_at, updated_at) "
          "VALUES (" +
          e + ", " + std::to_string(tables[t]) + ", 'pending', 3900, '" + stampOf(kNow - minutes(20)) + "', '" +
          stampOf(kNow - minutes(20)) + "')");
    }

    sqlite3_stmt* insert = raw.prepare(
        "INSERT INTO waitlist_entries (establishment_id, service_date, number, public_token, status, source, "
        "party_size, sector_id, priority, priority_requested, customer_name, customer_phone, note, client_id, "
        "close_reason, consent_at, called_at, deadline_at, seated_at, closed_at, erase_after, erased_at, "
        "ahead_at_join, created_at, created_by, called_by, closed_by, call_count, table_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
        "?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29)");
    std::map<std::string, std::int64_t> lastNumber;
    int tokens = 0;
    auto add = [&](Seed s) {
      s.number = ++lastNumber[s.serviceDate];
      auto id = [&](int i, const std::optional<std::int64_t>& v) {
        if (v) {
          sqlite3_bind_int64(insert, i, *v);
        } else {
          sqlite3_bind_null(insert, i);
        }
      };
      auto when = [&](int i, const std::optional<Time>& v) {
        if (v) {
          Raw::text(insert, i, stampOf(*v));
        } else {
          sqlite3_bind_null(insert, i);
        }
      };
      sqlite3_bind_int64(insert, 1, est);
      Raw::text(insert, 2, s.serviceDate);
      sqlite3_bind_int64(insert, 3, s.number);
      if (s.token) {
        Raw::text(insert, 4, *s.token + std::to_string(++tokens));
      } else {
        sqlite3_bind_null(insert, 4);
      }
      Raw::text(insert, 5, s.status);
      Raw::text(insert, 6, s.source);
      sqlite3_bind_int(insert, 7, s.partySize);
      id(8, s.sector);
      sqlite3_bind_int(insert, 9, s.priority);
      sqlite3_bind_int(insert, 10, s.priorityRequested ? 1 : 0);
      Raw::text(insert, 11, s.name);
      Raw::text(insert, 12, s.phone);
      Raw::text(insert, 13, s.note);
      Raw::text(insert, 14, s.clientID);
      Raw::text(insert, 15, s.closeReason);
      when(16, s.consentAt);
      when(17, s.calledAt);
      when(18, s.deadlineAt);
      when(19, s.seatedAt);
      when(20, s.closedAt);
      when(21, s.eraseAfter);
      when(22, s.erasedAt);
      sqlite3_bind_int64(insert, 23, s.ahead);
      Raw::text(insert, 24, stampOf(s.createdAt));
      id(25, s.createdBy);
      id(26, s.calledBy);
      id(27, s.closedBy);
      sqlite3_bind_int64(insert, 28, s.callCount);
      id(29, s.table);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(raw.db));
      sqlite3_reset(insert);
    };
    auto sectorOf = [&](int i) {
      return i % 4 == 3 ? std::optional<std::int64_t>() : sectors[static_cast<std::size_t>(i % 3)];
    };

    // 3,000 seated entries over the 30 days before today's service day,
    // oldest first, each waiting 5 to 60 minutes; closed more than 12 hours
    // ago, so their links are revoked and their personal data erased.
    today = localDate(kNow);
    const Time dayStart = sys_days{year{2026} / 12 / 12} + hours(3);
    const Time first = kNow - hours(24 * 30) + minutes(1);
    const auto span = duration_cast<seconds>(dayStart - first);
    for (int i = 0; i < 3000; ++i) {
      Seed s;
      s.seatedAt = first + span * i / 3000;
      s.createdAt = *s.seatedAt - minutes(5 + i * 13 % 56);
      s.serviceDate = localDate(s.createdAt);
      s.status = "seated";
      s.source = i % 3 == 0 ? "staff" : "qr";
      s.partySize = 1 + i % 6;
      s.sector = sectorOf(i);
      s.table = tables[static_cast<std::size_t>(i % 20)];
      s.ahead = i % 8;
      s.callCount = 1;
      s.calledAt = *s.seatedAt - minutes(3);
      s.calledBy = user;
      s.closedAt = s.seatedAt;
      s.closedBy = user;
      s.closeReason = "staff";
      s.erasedAt = *s.closedAt + minutes(30);
      add(s);
    }

    // 200 entries of today's service day, joined from 12:00 on, closed:
    // seated, cancelled by the guest or staff, or absent. Those closed in the
    // last 30 minutes still hold their contact, erased later; the others are
    // erased already. All links still resolve (closed less than 12 h ago).
    const Time noon = sys_days{year{2026} / 12 / 12} + hours(15);
    for (int k = 0; k < 200; ++k) {
      Seed s;
      s.serviceDate = today;
      s.token = "bilhete-fechado-";
      s.createdAt = noon + minutes(2 * k);
      s.source = k % 3 == 0 ? "staff" : "qr";
      s.partySize = 1 + k % 6;
      s.sector = sectorOf(k);
      s.ahead = k % 9;
      s.closedAt = s.createdAt + minutes(5 + k * 7 % 56);
      switch (k % 10) {
        case 7:
          s.status = "cancelled";
          s.closeReason = k % 2 ? "client" : "staff";
          break;
        case 8:
          s.status = "cancelled";
          s.closeReason = "staff";
          s.closedBy = user;
          break;
        case 9:
          s.status = "no_show";
          s.closeReason = "staff";
          s.callCount = 1;
          s.calledAt = *s.closedAt - minutes(10);
          s.calledBy = user;
          s.closedBy = user;
          break;
        default:
          s.status = "seated";
          s.closeReason = "staff";
          s.callCount = 1;
          s.calledAt = *s.closedAt - minutes(3);
          s.calledBy = user;
          s.closedBy = user;
          s.seatedAt = s.closedAt;
          s.table = tables[static_cast<std::size_t>(k % 20)];
      }
      if (*s.closedAt + minutes(30) > kNow) {
        s.name = "Cliente " + std::to_string(k);
        s.phone = "11987654321";
        s.consentAt = s.createdAt;
        s.eraseAfter = *s.closedAt + minutes(30);
      } else {
        s.erasedAt = *s.closedAt + minutes(30);
      }
      add(s);
    }

    // 40 open entries joined in the last 80 minutes: the 10 first called in
    // the last 10 minutes with 15 minutes to present themselves, 30 waiting.
    for (int j = 0; j < 40; ++j) {
      Seed s;
      s.serviceDate = today;
      s.token = "bilhete-aberto-";
      s.createdAt = kNow - minutes(80) + minutes(2 * j);
      s.source = j % 3 == 0 ? "staff" : "qr";
      s.partySize = 1 + j % 8;
      s.sector = sectorOf(j);
      s.priority = j % 11 == 0 ? 1 : 0;
      s.priorityRequested = j % 13 == 5;
      s.ahead = j;
      if (j % 2 == 0) {
        s.name = "Cliente " + std::to_string(j);
        s.phone = "11912345678";
        s.consentAt = s.createdAt;
      }
      if (j % 5 == 0) s.note = "Cadeira de bebê";
      if (std::string(s.source) == "qr") {
        s.clientID = "cliente-" + std::to_string(j);
      } else {
        s.createdBy = user;
      }
      if (j < 10) {
        s.status = "called";
        s.callCount = 1;
        s.calledAt = kNow - minutes(10 - j);
        s.calledBy = user;
        s.deadlineAt = *s.calledAt + minutes(15);
      }
      add(s);
    }

    // The ticket counters of the last week (older ones were removed).
    const std::string weekAgo = stampOf(kNow - hours(24 * 7)).substr(0, 10);
    for (const auto& [date, value] : lastNumber) {
      if (date < weekAgo) continue;
      raw.exec("INSERT INTO waitlist_counters (establishment_id, service_date, value) VALUES (" + e + ", '" + date +
               "', " + std::to_string(value) + ")");
    }
    raw.exec("COMMIT");
    // The statistics the server's periodic PRAGMA optimize gathers; without
    // them the planner may pick other indexes (see --no_analyze).
    if (analyze) raw.exec("ANALYZE");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE);");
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
