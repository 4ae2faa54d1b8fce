// The cost of the store layer on the bill reads that back the floor map and
// every bill page: the full view of one bill and the list of an
// establishment's open bills. Each runs through the store and, beside it, as
// the same statements on a raw SQLite connection with its prepared
// statements kept across iterations, every column read as text or integer.
// After the run the ratio store/raw of each pair is printed.
//
// Bill: one bill of 10 orders × 4 lines (half of them with an option) and 5
// payments (one voided). Bills: 60 open bills, each of 1 order × 4 lines
// and one payment, listed with limit 200.
//
//   bills_bench [--benchmark_filter=...]

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "env/system.h"
#include "store/bills.h"
#include "store/settings.h"
#include "sqlitestore/order_events_testing.h"

namespace {

using namespace corvanel;

// A raw connection with the same settings as the store's readers.
struct Raw {
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    // query_only stands last: from there on the connection refuses changes to the data, although
    // it was opened read-write.
    exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL; "
         "PRAGMA query_only=1;");
  }
  // Statements go before the connection, since sqlite3_close_v2 keeps a connection alive for as
  // long as one of its statements is unfinalized.
  ~Raw() {
    for (auto* st : stmts) sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }
  void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  // Compiles one statement and hands out a plain pointer that Raw still owns: it stays valid until
  // the Raw is destroyed, and the caller must not finalize it. The benchmarks call this before
  // their timed loop, so compiling is not measured.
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
    // Anything but SQLITE_ROW ends the loop, an error as much as the end of the rows, so the
    // returned count is what a caller has to check.
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      const int n = sqlite3_column_count(st);
      for (int i = 0; i < n; ++i) {
        // SQLite types each value, not each column, so the type is asked again in every row. A
        // NULL takes the integer branch and reads as 0.
        if (sqlite3_column_type(st, i) == SQLITE_TEXT) {
          // The text is copied because SQLite's pointer is good only until the next step or reset.
          std::string s(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                        static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
          benchmark::DoNotOptimize(s);
        } else {
          benchmark::DoNotOptimize(sqlite3_column_int64(st, i));
        }
      }
    }
    // Without the reset the statement could not be bound again for the next iteration.
    sqlite3_reset(st);
    return rows;
  }
  static void run(sqlite3_stmt* st) {
    sqlite3_step(st);
    sqlite3_reset(st);
  }

  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> stmts;
};

// The bill row as the store reads it (its table label worked out for the
// technical web-order table, the frozen totals).
#define BILL_ROW                                                                                                    \
  "SELECT b.id, b.establishment_id, b.table_id, "                                                                  \
  "CASE WHEN t.kind = 'web' THEN COALESCE((SELECT CASE fo.channel WHEN 'pickup' THEN 'Retirada' "                  \
  "WHEN 'delivery' THEN 'Entrega' ELSE 'Balcão' END || ' #' || fo.daily_number FROM orders fo "                    \
  "WHERE fo.bill_id = b.id AND fo.establishment_id = b.establishment_id ORDER BY fo.id LIMIT 1), "                 \
  "'Pedido pela web') ELSE t.label END, "                                                                          \
  "t.sector_id, b.status, b.people, b.service_bp, b.service_enabled, b.couvert_unit_cents, b.couvert_label, "      \
  "b.couvert_enabled, b.discount_cents, b.discount_reason, b.requested_method, b.requested_split, b.opened_at, "   \
  "b.opened_by, b.updated_at, b.closed_at, b.closed_by, b.close_reason, b.change_seq, b.final_subtotal_cents, "    \
  "b.final_discount_cents, b.final_service_cents, b.final_couvert_cents, b.final_total_cents, b.final_paid_cents, " \
  "b.final_tip_cents"

// One migrated database: establishment "Bar" with the one big bill,
// establishment "Salão" with 60 open bills.
struct World {
  World() : database(db::Open(dir / "bench.db")) {
    db::MigrateUpTo(database->Writer());
    store::RegisterSettingsSections();
    st = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    store::sqlite::joinAllOrderEvents(*st);
    const auto now = std::chrono::system_clock::now();

    // Creates an establishment with one waiter and a category of four dishes at 2500 cents. It
    // returns the establishment's id and fills two references: user with the waiter's id, four
    // with an order of one unit of each dish.
    auto establishment = [&](const char* name, const char* slug, std::int64_t& user, store::OrderInput& four) {
      const std::int64_t est = st->establishments.CreateEstablishment(name, slug).ID;
      const std::string e = std::to_string(est);
      exec("UPDATE establishments SET settings_json = '{\"orders_enabled\":true,\"orders_max_open_per_table\":100,"
           "\"service_percent_bp\":1000}' WHERE id = " + e);
      exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + e + ", 'Pratos')");
      const std::string cat = scalarText("SELECT MAX(id) FROM menu_categories");
      for (int i = 0; i < 4; ++i) {
        exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + e + ", " + cat +
             ", 'Prato " + std::to_string(i) + "', 2500)");
        const std::string item = scalarText("SELECT MAX(id) FROM menu_items");
        store::OrderInputItem line{.ItemID = std::stoll(item), .Quantity = 1};
        // Dishes 0 and 1 get an add-on that the order line selects, so each order carries two
        // options and the big bill 10 × 2 = 20.
        if (i < 2) {
          exec("INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind) VALUES (" + item +
               ", 'Extras', 'Queijo', 300, 'addon')");
          line.OptionIDs = {std::stoll(scalarText("SELECT MAX(id) FROM menu_item_options"))};
        }
        four.Items.push_back(line);
      }
      store::User u;
      u.EstablishmentID = est;
      u.Name = "Ana";
      u.Email = std::string(slug) + "@example.com";
      u.PasswordHash = "x";
      u.Role = "waiter";
      st->users.CreateUser(u);
      user = u.ID;
      return est;
    };

    std::int64_t user = 0;
    store::OrderInput four;
    est = establishment("Bar", "bar", user, four);
    const std::int64_t table = st->tables.CreateTable(est, "Mesa 1").ID;
    // All ten orders go to one table and gather on its one open bill: 10 × 4 lines = 40, the
    // number both bill benchmarks check.
    for (int n = 0; n < 10; ++n)
      st->orders.CreateOrder(store::OrderContext{.StaffAuthor = user}, est, table, four, now);
    // Must follow the orders: the result is dereferenced at once, so the table needs an open bill
    // by now.
    bill = st->bills.TableBill(est, table)->ID;
    std::int64_t voided = 0;
    // Only the first payment is cash, with 2000 tendered for 1000 plus a tip of 100; the pix ones
    // leave the tendered amount empty. voided is overwritten in every pass and ends as the id of
    // the fifth payment.
    for (int p = 0; p < 5; ++p) {
      voided = st->bills
                   .AddBillPayment(est, bill,
                                   {.Method = p == 0 ? "cash" : "pix",
                                    .AmountCents = 1000,
                                    .TipCents = 100,
                                    .TenderedCents = p == 0 ? std::optional<std::int64_t>(2000) : std::nullopt},
                                   user, now)
                   .second.ID;
    }
    // A voided payment stays in the bill's view, which is why BM_Bill_Store still expects 5.
    st->bills.VoidBillPayment(est, bill, voided, "engano", user, now);

    std::int64_t waiter = 0;
    store::OrderInput lines;
    salao = establishment("Salão", "salao", waiter, lines);
    // One order per table gives 60 separate bills. Each gets only 500 cents against dishes of 4 ×
    // 2500 = 10,000.
    for (int t = 0; t < 60; ++t) {
      const std::int64_t tableID = st->tables.CreateTable(salao, "Mesa " + std::to_string(t + 1)).ID;
      st->orders.CreateOrder(store::OrderContext{.StaffAuthor = waiter}, salao, tableID, lines, now);
      st->bills.AddBillPayment(salao, st->bills.TableBill(salao, tableID)->ID, {.Method = "pix", .AmountCents = 500},
                               waiter, now);
    }
  }

  // The handle from Acquire lives only to the end of this statement, so the seeding does not hold
  // it while store calls run between two execs.
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::string scalarText(const std::string& sql) {
    return database->Writer().Acquire()->execAndGet(sql).getString();
  }

  // Declaration order matters: the folder exists before the database opens in it, and destruction
  // runs backwards, store first, then database, then folder.
  db::TempDir dir;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<store::sqlite::Store> st;
  std::int64_t est = 0, bill = 0, salao = 0;
};

// Seeds on the first call and hands out the same World afterwards. The library may call a
// benchmark function several times while it settles the iteration count, and the later calls do
// not seed again. The benchmarks only read, so they can share it.
World& world() {
  static World w;
  return w;
}

void BM_Bill_Store(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    store::BillView v = w.st->bills.Bill(w.est, w.bill);
    if (v.Items.size() != 40 || v.Payments.size() != 5) state.SkipWithError("expected 40 items and 5 payments");
    benchmark::DoNotOptimize(v);
  }
}

// The four reads of a bill view in one read transaction.
void BM_Bill_Raw(benchmark::State& state) {
  World& w = world();
  Raw raw(w.database->Path());
  sqlite3_stmt* begin = raw.prepare("BEGIN");
  sqlite3_stmt* commit = raw.prepare("COMMIT");
  sqlite3_stmt* row = raw.prepare(
      BILL_ROW " FROM bills b JOIN tables t ON t.id = b.table_id AND t.establishment_id = b.establishment_id "
               "WHERE b.establishment_id = ? AND b.id = ?");
  sqlite3_stmt* items = raw.prepare(
      "SELECT oi.id, oi.order_id, oi.name, oi.quantity, oi.unit_price_cents, oi.note, oi.status, oi.created_at "
      "FROM orders o JOIN order_items oi ON oi.order_id = o.id "
      "WHERE o.bill_id = ? AND o.establishment_id = ? AND o.status <> 'cancelled' AND oi.status <> 'cancelled' "
      "ORDER BY o.created_at, o.id, oi.position, oi.id");
  sqlite3_stmt* options = raw.prepare(
      "SELECT op.order_item_id, op.group_name, op.name, op.price_delta_cents, op.kind "
      "FROM orders o JOIN order_items oi ON oi.order_id = o.id JOIN order_item_options op ON op.order_item_id = oi.id "
      "WHERE o.bill_id = ? AND o.establishment_id = ? ORDER BY op.id");
  // The parameters are numbered because the establishment appears first in the text. This way
  // items, options and payments all take the bill as 1 and the establishment as 2, and one loop
  // can bind them.
  sqlite3_stmt* payments = raw.prepare(
      "SELECT p.id, p.method, p.amount_cents, p.tip_cents, p.tendered_cents, p.payer, p.txid, p.received_at, "
      "p.received_by, COALESCE(u.name, ''), p.voided_at, p.voided_by, p.void_reason "
      "FROM bill_payments p LEFT JOIN users u ON u.id = p.received_by AND u.establishment_id = ?2 "
      "WHERE p.bill_id = ?1 ORDER BY p.received_at, p.id");
  for (auto _ : state) {
    // A plain BEGIN takes no snapshot yet; the first read does, and the three after it see the
    // same state until COMMIT.
    Raw::run(begin);
    // This statement takes the establishment first, the reverse of the other three.
    sqlite3_bind_int64(row, 1, w.est);
    sqlite3_bind_int64(row, 2, w.bill);
    Raw::drain(row);
    for (sqlite3_stmt* st : {items, options, payments}) {
      sqlite3_bind_int64(st, 1, w.bill);
      sqlite3_bind_int64(st, 2, w.est);
    }
    if (Raw::drain(items) != 40) state.SkipWithError("expected 40 items");
    Raw::drain(options);
    Raw::drain(payments);
    Raw::run(commit);
  }
}

void BM_Bills_Store(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::vector<store::BillSummary> open = w.st->bills.Bills(w.salao, "open", 200);
    // The limit of 200 is above the 60 seeded bills, so it cannot be what cuts the list short.
    if (open.size() != 60) state.SkipWithError("expected 60 bills");
    benchmark::DoNotOptimize(open);
  }
}

// The one statement of the list, with its correlated sums.
void BM_Bills_Raw(benchmark::State& state) {
  World& w = world();
  Raw raw(w.database->Path());
  // The sums are worked out only for a bill that is open or has no frozen total; others get 0. The
  // 60 listed bills are open, so each row runs all three subqueries; its paid sum is the single
  // payment of 500.
  sqlite3_stmt* list = raw.prepare(
      BILL_ROW
      ", CASE WHEN b.status = 'open' OR b.final_total_cents IS NULL THEN COALESCE((SELECT SUM(oi.unit_price_cents * "
      "oi.quantity) FROM orders o JOIN order_items oi ON oi.order_id = o.id WHERE o.bill_id = b.id "
      "AND o.establishment_id = b.establishment_id AND o.status <> 'cancelled' AND oi.status <> 'cancelled'), 0) "
      "ELSE 0 END, "
      "CASE WHEN b.status = 'open' OR b.final_total_cents IS NULL THEN COALESCE((SELECT SUM(p.amount_cents) "
      "FROM bill_payments p WHERE p.bill_id = b.id AND p.voided_at IS NULL), 0) ELSE 0 END, "
      "CASE WHEN b.status = 'open' OR b.final_total_cents IS NULL THEN COALESCE((SELECT SUM(p.tip_cents) "
      "FROM bill_payments p WHERE p.bill_id = b.id AND p.voided_at IS NULL), 0) ELSE 0 END "
      "FROM bills b JOIN tables t ON t.id = b.table_id AND t.establishment_id = b.establishment_id "
      "WHERE b.establishment_id = ? AND b.status = ? ORDER BY b.opened_at, b.id LIMIT ?");
  for (auto _ : state) {
    sqlite3_bind_int64(list, 1, w.salao);
    // SQLITE_STATIC spares a copy: the literal outlives the statement. 4 is its length in bytes.
    sqlite3_bind_text(list, 2, "open", 4, SQLITE_STATIC);
    sqlite3_bind_int(list, 3, 200);
    if (Raw::drain(list) != 60) state.SkipWithError("expected 60 bills");
  }
}

// The function names become the names in the report, and main pairs them by their endings _Store
// and _Raw, so a renamed function loses its ratio.
BENCHMARK(BM_Bill_Store);
BENCHMARK(BM_Bill_Raw);
BENCHMARK(BM_Bills_Store);
BENCHMARK(BM_Bills_Raw);

// Prints the usual table and keeps each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // With repetitions the last run under a name wins. All four benchmarks report in the same
  // default unit, so the ratio needs no conversion.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* pair : {"BM_Bill", "BM_Bills"}) {
    auto s = reporter.times.find(std::string(pair) + "_Store");
    auto r = reporter.times.find(std::string(pair) + "_Raw");
    // A filter can leave out half of a pair, and then no ratio is printed. A store time of 120
    // against a raw time of 80 prints 1.50.
    if (s != reporter.times.end() && r != reporter.times.end() && r->second > 0) {
      std::printf("%s: store/raw = %.2f\n", pair, s->second / r->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
