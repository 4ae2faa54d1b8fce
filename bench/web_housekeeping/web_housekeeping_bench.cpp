// The cost of the web-order store on two paths that run all day long: the
// per-minute housekeeping (MaintainWebOrders) on a minute when nothing is
// due, and the order-follow hook's lookup of the web order that holds a
// kitchen order (WebOrderLinkForOrder), which runs on every kitchen change.
// Each runs through the store and, beside it, as the same statements on a
// raw SQLite connection of the same file with its prepared statements kept
// across iterations and every column read. After the run the times and the
// store/raw ratios are printed; before it the query plans of the statements
// go to stderr, with a check that the stale-order list and the erasure list
// walk the partial indexes web_orders_received and web_orders_erase (the
// program exits with 1 when they do not).
//
// The database: one real SQLite file in a temporary folder, migrated, with
// the store's own pools and every order hook registered. One establishment
// (São Paulo time, default accept window of 20 minutes and erase time of 24
// hours) holds:
//   - 20,000 web orders closed and erased over the 180 days before the run:
//     nine in ten accepted and delivered, each with its delivered kitchen
//     order of 2 lines on the technical table, the rest rejected or expired;
//   - 300 web orders accepted through the store in the 3 hours before the
//     run, whose kitchen orders are still open;
//   - 50 received web orders of the last 9 minutes, none of them stale.
// Every run uses the same instant, 2026-12-12 20:00 in São Paulo.
//
//   web_housekeeping_bench [--no_analyze] [--benchmark_filter=...] [--benchmark_repetitions=N]

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "env/system.h"
#include "store/settings.h"
#include "store/weborders.h"
#include "sqlitestore/order_events_testing.h"

namespace {

using namespace corvanel;
using namespace std::chrono;
using store::Time;

// False with --no_analyze: the database is left without planner statistics,
// as before the first PRAGMA optimize.
bool analyze = true;

constexpr int kClosed = 20000;
constexpr int kOpen = 300;
constexpr int kReceived = 50;

constexpr const char* kSettings = R"({"orders_enabled":true,"timezone":"America/Sao_Paulo","web_orders_enabled":true})";

// The instant of every run: 20:00 in São Paulo.
Time now() {
  static const Time t = store::sqlite::parseTime("2026-12-12T23:00:00.000Z");
  return t;
}

// The statements of the store, as weborders_housekeeping.cpp and
// weborders.cpp run them.
constexpr const char* kStaleSQL =
    "SELECT w.id, w.establishment_id FROM web_orders w JOIN establishments e ON e.id = w.establishment_id "
    "WHERE w.status = 'received' AND julianday(w.created_at) < julianday(?1, printf('-%d minutes', "
    "CASE WHEN NOT json_valid(e.settings_json) THEN 20 "
    "WHEN json_type(e.settings_json, '$.web_orders_accept_minutes') IN ('integer', 'real') "
    "AND CAST(json_extract(e.settings_json, '$.web_orders_accept_minutes') AS INTEGER) BETWEEN 1 AND 240 "
    "THEN CAST(json_extract(e.settings_json, '$.web_orders_accept_minutes') AS INTEGER) ELSE 20 END)) "
    "ORDER BY w.id";
constexpr const char* kEraseSQL =
    "SELECT id, establishment_id, order_id FROM web_orders "
    "WHERE erased_at IS NULL AND erase_after IS NOT NULL AND erase_after <= ?1 ORDER BY id";
constexpr const char* kLinkSQL = "SELECT id, courier_id FROM web_orders WHERE establishment_id = ? AND order_id = ?";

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
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    stmts.push_back(st);
    return st;
  }
  // Steps the statement to its end, reading every column of every row;
  // returns the rows.
  static int drain(sqlite3_stmt* st) {
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) {
        benchmark::DoNotOptimize(sqlite3_column_int64(st, i));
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

// One migrated database seeded as described at the top, and the store over it.
struct World {
  World() : database(db::Open(dir / "bench.db")) {
    db::MigrateUpTo(database->Writer());
    store::RegisterSettingsSections();
    st = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), [] { return now(); }, env::SystemRandom);
    store::sqlite::joinAllOrderEvents(*st);
    est = st->establishments.CreateEstablishment("Cantina", "cantina").ID;
    exec(std::string("UPDATE establishments SET settings_json = '") + kSettings + "' WHERE id = " + id(est));
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + id(est) + ", 'Pratos')");
    const std::string category = id(scalar("SELECT MAX(id) FROM menu_categories"));
    for (const char* item : {"'Pastel', 900", "'Suco', 700"}) {
      exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + id(est) + ", " +
           category + ", " + item + ")");
      items.push_back(scalar("SELECT MAX(id) FROM menu_items"));
    }
    seedClosed(st->webOrders.ensureWebTable(est, now() - hours(24 * 181)));
    seedOpen();
    if (analyze) exec("ANALYZE");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::int64_t scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  static std::string id(std::int64_t v) { return std::to_string(v); }
  static std::string stamp(Time t) { return store::sqlite::stamp(t); }

  // The cart of a pastel and two juices.
  store::WebOrderInput cart(int n) const {
    store::WebOrderInput in;
    in.Mode = n % 3 == 0 ? "delivery" : "pickup";
    in.Lines = {{.ItemID = items[0], .Quantity = 1, .Name = "Pastel", .UnitPriceCents = 900},
                {.ItemID = items[1], .Quantity = 2, .Note = "sem gelo", .Name = "Suco", .UnitPriceCents = 700}};
    in.SubtotalCents = 2300;
    in.PaymentMethod = "pix";
    in.PrepMinutes = 20;
    in.Name = "Cliente " + std::to_string(n);
    in.Phone = "119" + std::to_string(10000000 + n);
    in.Consent = true;
    if (in.Mode == "delivery") {
      in.DeliveryFeeCents = 600;
      in.DeliveryMinutes = 30;
      in.District = "Centro";
      in.Street = "Rua Augusta";
      in.HouseNumber = std::to_string(100 + n);
    }
    return in;
  }

  // The closed and erased history, written in one transaction: closed one
  // to two days after creation, erased 24 hours after the close.
  void seedClosed(std::int64_t webTable) {
    SQLite::Database& db = *database->Writer().Acquire();
    SQLite::Transaction tx(db);
    SQLite::Statement order(db,
                            "INSERT INTO orders (establishment_id, table_id, status, note, total_cents, created_at, "
                            "updated_at, closed_at, confirmed_at, channel, service_date, daily_number) "
                            "VALUES (?1, ?2, 'delivered', '', 2300, ?3, ?4, ?4, ?3, ?5, substr(?3, 1, 10), ?6)");
    SQLite::Statement line(db,
                           "INSERT INTO order_items (order_id, establishment_id, menu_item_id, name, unit_price_cents, "
                           "quantity, status, ready_at, created_at, updated_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'delivered', ?7, ?8, ?7)");
    SQLite::Statement web(
        db,
        "INSERT INTO web_orders (establishment_id, public_token, mode, status, order_id, items_json, subtotal_cents, "
        "delivery_fee_cents, total_cents, payment_method, district, consent_at, checkout_at, created_at, updated_at, "
        "accepted_at, closed_at, close_note, erase_after, erased_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 2300, ?7, 2300 + ?7, 'pix', ?8, ?9, ?9, ?9, ?10, ?11, ?10, ?12, ?13, ?13)");
    const std::string lines =
        R"([{"itemId":)" + id(items[0]) +
        R"(,"quantity":1,"optionIds":[],"note":"","name":"Pastel",)"
        R"("unitPriceCents":900,"options":[]},{"itemId":)" +
        id(items[1]) + R"(,"quantity":2,"optionIds":[],"note":"","name":"Suco","unitPriceCents":700,"options":[]}])";
    for (int i = 0; i < kClosed; ++i) {
      const Time created = now() - hours(48) - seconds(i * (180 * 24 * 3600 / kClosed));
      const Time closed = created + minutes(40);
      const bool accepted = i % 10 != 0;
      const bool delivery = i % 3 == 0;
      const std::string channel = delivery ? "delivery" : "pickup";
      std::optional<std::int64_t> orderID;
      if (accepted) {
        order.bind(1, est);
        order.bind(2, webTable);
        order.bind(3, stamp(created));
        order.bind(4, stamp(closed));
        order.bind(5, channel);
        order.bind(6, 1 + i % 150);
        order.exec();
        order.reset();
        orderID = db.getLastInsertRowid();
        for (int l = 0; l < 2; ++l) {
          line.bind(1, *orderID);
          line.bind(2, est);
          line.bind(3, items[l]);
          line.bind(4, l == 0 ? "Pastel" : "Suco");
          line.bind(5, l == 0 ? 900 : 700);
          line.bind(6, l == 0 ? 1 : 2);
          line.bind(7, stamp(created + minutes(20)));
          line.bind(8, stamp(created));
          line.exec();
          line.reset();
        }
      }
      char token[32];
      std::snprintf(token, sizeof token, "hk%024d", i);
      web.bind(1, est);
      web.bind(2, token);
      web.bind(3, channel);
      web.bind(4, accepted ? "accepted" : (i % 20 == 0 ? "expired" : "rejected"));
      if (orderID) {
        web.bind(5, *orderID);
      } else {
        web.bind(5);
      }
      web.bind(6, lines);
      web.bind(7, delivery ? 600 : 0);
      web.bind(8, delivery ? "Centro" : "");
      web.bind(9, stamp(created));
      web.bind(10, stamp(closed));
      if (accepted) {
        web.bind(11, stamp(created + minutes(2)));
      } else {
        web.bind(11);
      }
      web.bind(12, accepted ? "" : "Sem entregador na região");
      web.bind(13, stamp(closed + hours(24)));
      web.exec();
      web.reset();
    }
    tx.commit();
  }

  // The open kitchen orders through acceptance, then the received orders.
  void seedOpen() {
    for (int i = 0; i < kOpen; ++i) {
      const Time at = now() - hours(3) + seconds(i * 30);
      const store::WebOrder w = st->webOrders.CreateWebOrder({}, est, cart(i), at);
      open.push_back(*st->webOrders.AcceptWebOrder({}, est, w.ID, std::nullopt, at + minutes(1)).OrderID);
    }
    for (int i = 0; i < kReceived; ++i) {
      st->webOrders.CreateWebOrder({}, est, cart(kOpen + i), now() - seconds(10 * (kReceived - i)));
    }
  }

  db::TempDir dir;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<store::sqlite::Store> st;
  std::int64_t est = 0;
  std::vector<std::int64_t> items;
  std::vector<std::int64_t> open;  // the open kitchen orders
};

World& world() {
  static World w;
  return w;
}

void BM_Maintain_Store(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    store::WebOrderMaintenance m = w.st->webOrders.MaintainWebOrders(now());
    if (!m.Establishments.empty() || !m.Failures.empty()) state.SkipWithError("housekeeping found work to do");
    benchmark::DoNotOptimize(m);
  }
}

// The housekeeping's statements in one immediate transaction: the stale
// list and the erasure list, both empty.
void BM_Maintain_Raw(benchmark::State& state) {
  World& w = world();
  Raw raw(w.database->Path(), false);
  sqlite3_stmt* begin = raw.prepare("BEGIN IMMEDIATE");
  sqlite3_stmt* commit = raw.prepare("COMMIT");
  sqlite3_stmt* stale = raw.prepare(kStaleSQL);
  sqlite3_stmt* erase = raw.prepare(kEraseSQL);
  const std::string at = store::sqlite::stamp(now());
  for (auto _ : state) {
    Raw::run(begin);
    Raw::text(stale, 1, at);
    int due = Raw::drain(stale);
    Raw::text(erase, 1, at);
    due += Raw::drain(erase);
    if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(raw.db));
    sqlite3_reset(commit);
    if (due != 0) state.SkipWithError("housekeeping found work to do");
  }
}

void BM_Link_Store(benchmark::State& state) {
  World& w = world();
  std::size_t i = 0;
  for (auto _ : state) {
    store::WebOrderLink link = w.st->webOrders.WebOrderLinkForOrder(w.est, w.open[i++ % w.open.size()]);
    benchmark::DoNotOptimize(link);
  }
}

void BM_Link_Raw(benchmark::State& state) {
  World& w = world();
  Raw raw(w.database->Path(), true);
  sqlite3_stmt* link = raw.prepare(kLinkSQL);
  std::size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(link, 1, w.est);
    sqlite3_bind_int64(link, 2, w.open[i++ % w.open.size()]);
    if (Raw::drain(link) != 1) state.SkipWithError("expected one web order");
  }
}

BENCHMARK(BM_Maintain_Store);
BENCHMARK(BM_Maintain_Raw);
BENCHMARK(BM_Link_Store);
BENCHMARK(BM_Link_Raw);

// Prints the query plans and the seed's figures; false when the stale list or
// the erasure list does not use its partial index.
bool explain() {
  World& w = world();
  Raw raw(w.database->Path(), true);
  bool ok = true;
  struct Plan {
    const char* sql;
    const char* index;  // the index the plan must name, or null
  };
  for (const Plan p :
       {Plan{kStaleSQL, "web_orders_received"}, Plan{kEraseSQL, "web_orders_erase"}, Plan{kLinkSQL, nullptr}}) {
    std::fprintf(stderr, "EXPLAIN QUERY PLAN %s\n", p.sql);
    sqlite3_stmt* st = raw.prepare(std::string("EXPLAIN QUERY PLAN ") + p.sql);
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
      std::fprintf(stderr, "  %s\n", detail.c_str());
      plan += detail + "\n";
    }
    if (p.index) {
      const bool used = plan.find(p.index) != std::string::npos;
      std::fprintf(stderr, "  -> %s %s\n", p.index, used ? "used" : "NOT USED");
      ok = ok && used;
    }
  }
  std::fprintf(stderr, "seed: %lld web orders (%lld erased, %lld received), %lld open kitchen orders\n",
               static_cast<long long>(w.scalar("SELECT COUNT(*) FROM web_orders")),
               static_cast<long long>(w.scalar("SELECT COUNT(*) FROM web_orders WHERE erased_at IS NOT NULL")),
               static_cast<long long>(w.scalar("SELECT COUNT(*) FROM web_orders WHERE status = 'received'")),
               static_cast<long long>(
                   w.scalar("SELECT COUNT(*) FROM orders WHERE status IN ('pending', 'preparing', 'ready')")));
  return ok;
}

// Prints the usual table and keeps every repetition's real time per call.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      micros[r.run_name.function_name].push_back(r.real_accumulated_time / static_cast<double>(r.iterations) * 1e6);
    }
  }
  // The median over the repetitions, or nothing when it did not run.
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
  const bool plansOK = explain();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nweb-order housekeeping, real time per call (median of the repetitions); aim: store/raw <= 1.5\n");
  std::printf("%-36s %12s %12s %10s\n", "", "store us", "raw us", "store/raw");
  struct Pair {
    const char* name;
    const char* label;
  };
  for (const Pair p :
       {Pair{"BM_Maintain", "MaintainWebOrders (nothing due)"}, Pair{"BM_Link", "WebOrderLinkForOrder"}}) {
    const std::optional<double> s = reporter.median(std::string(p.name) + "_Store");
    const std::optional<double> r = reporter.median(std::string(p.name) + "_Raw");
    if (s && r && *r > 0) std::printf("%-36s %12.2f %12.2f %10.2f\n", p.label, *s, *r, *s / *r);
  }
  benchmark::Shutdown();
  if (!plansOK) {
    std::fprintf(stderr, "a housekeeping statement does not use its partial index\n");
    return 1;
  }
  return 0;
}
