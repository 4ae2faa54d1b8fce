// The cost of the store layer on the order paths: creating an order (the
// hottest write of the system) and the snapshot of open orders that every
// staff, table and kitchen stream starts from. Each runs through the store
// and, beside it, as the same statements on a raw SQLite connection with its
// prepared statements kept across iterations. After the run the ratio
// store/raw of each pair is printed, with the order hooks that were
// registered.
//
// CreateOrder: a 5-line guest cart (two lines with options, one item with a
// counted stock, one item of a category with hours) on one table; the order
// and the bill it opened are closed again outside the timed part, so the
// open-order count stays small and every order opens a bill.
// SnapshotOrders: 200 open orders of 4 lines with 2 options each.
//
//   orders_bench [--benchmark_filter=...]

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <functional>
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
#include "store/orders.h"
#include "store/settings.h"
#include "sqlitestore/order_events_testing.h"

namespace {

using namespace corvanel;

// A raw connection with the same settings as the store's.
struct Raw {
  // Opens without SQLITE_OPEN_CREATE, so the database file must already exist; World has migrated
  // it before a Raw is made. NOMUTEX drops SQLite's own locking of the connection, so one Raw must
  // not be used by two threads at once.
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    // WAL mode is stored in the database file, but foreign_keys, busy_timeout and synchronous
    // belong to the connection and must be set anew on each one. The timeout lets a statement wait
    // up to 5000 ms for another connection's write lock instead of failing at once.
    exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;");
  }
  ~Raw() {
    // Statements go before the connection: sqlite3_close_v2 would otherwise keep it half open
    // until the last of them is finalized.
    for (auto* st : stmts) sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }
  // Runs one or more statements separated by semicolons and discards their rows; the first failure
  // stops the rest and throws. It parses the SQL on each call, so it serves set-up and settling,
  // not the timed statements.
  void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  // Returns the first column of the first row as an integer. The statement is used once and
  // finalized here, so it does not enter stmts. MAX(id) on an empty table yields one NULL row,
  // which reads as 0.
  std::int64_t scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    sqlite3_step(st);
    const std::int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  // The returned statement stays owned by this Raw and is finalized in its destructor; callers
  // must neither finalize it nor use it after the Raw is gone.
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
          // Copies the text out with its byte length, so the raw side also pays for building
          // strings. DoNotOptimize keeps the compiler from dropping the unused copy.
          std::string s(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                        static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
          benchmark::DoNotOptimize(s);
        } else {
          // Whatever is not text is read as an integer; a NULL column comes back as 0.
          benchmark::DoNotOptimize(sqlite3_column_int64(st, i));
        }
      }
    }
    // A statement that has been stepped must be reset before new values can be bound to it, and an
    // unfinished read would hold its transaction open. The reset keeps the old bindings.
    sqlite3_reset(st);
    return rows;
  }
  // For statements that return no rows, such as INSERT, UPDATE, BEGIN and COMMIT: a single step
  // carries out the whole statement, and the reset readies it for the next iteration.
  static void run(sqlite3_stmt* st) {
    sqlite3_step(st);
    sqlite3_reset(st);
  }

  // Also used directly by the benchmarks, for the last inserted row id and for error messages.
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> stmts;
};

// One migrated database: establishment "Bar" with the menu and table of the
// order benchmark, establishment "Salão" with 200 open orders.
struct World {
  World() : database(db::Open(dir / "bench.db")) {
    // The schema has to be in place before the store and the raw seeding below touch a table.
    db::MigrateUpTo(database->Writer());
    store::RegisterSettingsSections();
    st = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    // Joined before the first order is created, so the 200 seeded orders take the same path
    // through the store as the timed ones.
    store::sqlite::joinAllOrderEvents(*st);
    // Used for seeding alone: it closes when the constructor returns, and the raw benchmarks open
    // connections of their own.
    Raw raw(database->Path());

    est = st->establishments.CreateEstablishment("Bar", "bar").ID;
    table = st->tables.CreateTable(est, "Mesa 1").ID;
    // The limit of 1000 open orders on a table is far above what occurs here, because settle
    // closes the order after each iteration.
    raw.exec("UPDATE establishments SET settings_json = "
             "'{\"orders_enabled\":true,\"orders_max_open_per_table\":1000,\"timezone\":\"America/Sao_Paulo\"}' "
             "WHERE id = " + std::to_string(est));
    const std::string e = std::to_string(est);
    raw.exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + e + ", 'Pratos')");
    // The highest id is that of the row just inserted, since nothing else writes during set-up and
    // new ids go up. The item and option helpers below rely on the same thing.
    const std::string plain = std::to_string(raw.scalar("SELECT MAX(id) FROM menu_categories"));
    // Open all week from 00:00 to 23:59: the hours are evaluated on every line.
    raw.exec("INSERT INTO menu_categories (establishment_id, name, available_days, available_from, available_until) "
             "VALUES (" + e + ", 'Petiscos', 127, '00:00', '23:59')");
    const std::string hours = std::to_string(raw.scalar("SELECT MAX(id) FROM menu_categories"));
    // Inserts an item at 2500 cents and returns its id. The stock is passed as SQL text so that
    // "NULL" can mean an uncounted item and digits a counted one.
    auto item = [&](const std::string& name, const std::string& category, const char* stock) {
      raw.exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents, stock_qty) VALUES (" + e +
               ", " + category + ", '" + name + "', 2500, " + stock + ")");
      return raw.scalar("SELECT MAX(id) FROM menu_items");
    };
    // Inserts an option that adds 300 cents and returns its id. A burger with both of its extras
    // thus costs 2500 + 2 × 300 = 3100 cents by the menu.
    auto option = [&](std::int64_t itemID, const char* group, const char* name, const char* kind) {
      raw.exec("INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind) VALUES (" +
               std::to_string(itemID) + ", '" + group + "', '" + name + "', 300, '" + kind + "')");
      return raw.scalar("SELECT MAX(id) FROM menu_item_options");
    };
    const std::int64_t pizza = item("Pizza", plain, "NULL");
    const std::int64_t large = option(pizza, "Tamanho", "Grande", "variation");
    // Not ordered by the cart, but it gives the pizza a second option row to load when its options
    // are read.
    option(pizza, "Tamanho", "Média", "variation");
    const std::int64_t burger = item("Burger", plain, "NULL");
    const std::int64_t bacon = option(burger, "Extras", "Bacon", "addon");
    const std::int64_t cheese = option(burger, "Extras", "Queijo", "addon");
    // Kept as a member because settle refills this item's stock and the raw benchmark takes from
    // it; the other items have NULL stock.
    pudding = item("Pudim", plain, "99999");
    const std::int64_t fries = item("Fritas", hours, "NULL");
    const std::int64_t juice = item("Suco", plain, "NULL");
    // Five lines with three options in total: one on the pizza, two on the burger. The raw
    // benchmark walks this same cart, so a change here alters the work of both sides.
    cart.Items = {{.ItemID = pizza, .Quantity = 2, .OptionIDs = {large}},
                  {.ItemID = burger, .Quantity = 1, .OptionIDs = {bacon, cheese}},
                  {.ItemID = pudding, .Quantity = 1},
                  {.ItemID = fries, .Quantity = 1},
                  {.ItemID = juice, .Quantity = 3}};

    // The snapshot's establishment: 200 open orders × 4 lines × 2 options.
    salao = st->establishments.CreateEstablishment("Salão", "salao").ID;
    const std::string s = std::to_string(salao);
    raw.exec("UPDATE establishments SET settings_json = '{\"orders_enabled\":true}' WHERE id = " + s);
    raw.exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + s + ", 'Pratos')");
    const std::string cat = std::to_string(raw.scalar("SELECT MAX(id) FROM menu_categories"));
    std::vector<std::int64_t> author;
    store::User u;
    u.EstablishmentID = salao;
    u.Name = "Ana";
    u.Email = "ana@example.com";
    u.PasswordHash = "x";
    u.Role = "waiter";
    st->users.CreateUser(u);
    store::OrderInput four;
    for (int i = 0; i < 4; ++i) {
      raw.exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + s + ", " + cat +
               ", 'Prato " + std::to_string(i) + "', 1000)");
      const std::int64_t id = raw.scalar("SELECT MAX(id) FROM menu_items");
      // The two option calls run left to right, as the elements of a braced list do, so "Ponto"
      // gets the lower id. Every item has its own pair of options.
      four.Items.push_back({.ItemID = id,
                            .Quantity = 1,
                            .OptionIDs = {option(id, "Ponto", "Ao ponto", "variation"), option(id, "Extras", "Ovo", "addon")}});
    }
    // 20 tables × 10 orders = 200 open orders, giving 800 lines and 1600 options. Both snapshot
    // benchmarks check for 200, so these bounds and those checks must change together.
    for (int t = 0; t < 20; ++t) {
      const std::int64_t tableID = st->tables.CreateTable(salao, "Mesa " + std::to_string(t + 1)).ID;
      for (int n = 0; n < 10; ++n) {
        // Created through the store rather than by raw INSERTs, so the snapshot reads rows as the
        // store itself writes them.
        st->orders.CreateOrder(store::OrderContext{.StaffAuthor = u.ID}, salao, tableID, four,
                               std::chrono::system_clock::now());
      }
    }
  }

  // Declared first on purpose of order: members are built from top to bottom and destroyed in
  // reverse, so the folder is there before the database opens in it and outlives both the database
  // and the store.
  db::TempDir dir;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<store::sqlite::Store> st;
  std::int64_t est = 0, table = 0, pudding = 0, salao = 0;
  store::OrderInput cart;
};

World& world() {
  // Built on the first call and shared by the benchmarks that follow. Each benchmark calls world()
  // before its timing loop, so the migration and seeding are not measured.
  static World w;
  return w;
}

// Closes the orders of the order benchmark's table and its bill, and refills
// the counted stock, outside the timed part, on the connection the benchmark
// writes with (a write through another connection would empty its page
// cache). Each order therefore opens a new bill, as a table's first order does.
void settle(benchmark::State& state, const std::function<void(const std::string&)>& exec) {
  state.PauseTiming();
  const std::string e = std::to_string(world().est);
  // Orders that are no longer pending drop out of the open-order count and out of the adoption by
  // the next bill.
  exec("UPDATE orders SET status = 'delivered' WHERE establishment_id = " + e + " AND status = 'pending'");
  // With the bill closed, the next order finds no open bill on the table and has to create one,
  // which is what the raw benchmark does without checking.
  exec("UPDATE bills SET status = 'closed', closed_at = '2025-03-09T18:05:07.120Z' WHERE establishment_id = " + e +
       " AND status = 'open'");
  // An order takes one pudding, so from 99999 the condition first holds after 99000 orders, when
  // 999 are left. Until then the update changes no row.
  exec("UPDATE menu_items SET stock_qty = 99999 WHERE id = " + std::to_string(world().pudding) +
       " AND stock_qty < 1000");
  state.ResumeTiming();
}

void BM_CreateOrder_Store(benchmark::State& state) {
  World& w = world();
  // The handle to the writer is a temporary, released at the end of the statement, so the
  // benchmark holds none while CreateOrder runs.
  auto exec = [&](const std::string& sql) { w.database->Writer().Acquire()->exec(sql); };
  for (auto _ : state) {
    store::OrderView o = w.st->orders.CreateOrder(store::OrderContext{.ClientID = "bench"}, w.est, w.table, w.cart,
                                                  std::chrono::system_clock::now());
    benchmark::DoNotOptimize(o);
    settle(state, exec);
  }
}

// The statements CreateOrder runs for the cart, in one BEGIN IMMEDIATE
// transaction, without the store's decoding, pricing and hooks in between.
void BM_CreateOrder_Raw(benchmark::State& state) {
  World& w = world();
  // The benchmark library may call this function several times with growing iteration counts.
  // Opening the connection and preparing the statements come before the loop and so stay out of
  // the measured time.
  Raw raw(w.database->Path());
  // IMMEDIATE takes the write lock at the start; a plain BEGIN would take it at the first INSERT,
  // after the reads.
  sqlite3_stmt* begin = raw.prepare("BEGIN IMMEDIATE");
  sqlite3_stmt* commit = raw.prepare("COMMIT");
  // Finds the table and its establishment's settings in one query. ?3 selects the kind: 1 asks for
  // a web table, 0 for an active table that is not deleted; the loop binds 0.
  sqlite3_stmt* settings = raw.prepare(
      "SELECT e.settings_json FROM tables t JOIN establishments e ON e.id = t.establishment_id "
      "WHERE t.id = ?1 AND e.id = ?2 AND ((?3 = 1 AND t.kind = 'web') "
      "OR (?3 = 0 AND t.kind = 'table' AND t.active = 1 AND t.deleted_at IS NULL))");
  sqlite3_stmt* open = raw.prepare(
      "SELECT COUNT(*) FROM orders WHERE establishment_id = ? AND table_id = ? AND source = 'table' "
      "AND status IN ('pending', 'preparing', 'ready')");
  // The inner query picks the station: the category's own if it is active and not deleted, else
  // the establishment's first such station by sort order and id. The outer join then adds that
  // station's pizza_flow. The loop reads the name from column 0 and the station from column 8, so
  // those positions must hold.
  sqlite3_stmt* item = raw.prepare(
      "SELECT x.name, x.price_cents, x.available, x.promo_price_cents, x.promo_from, x.promo_until, "
      "x.prep_minutes, x.category_id, x.station_id, COALESCE(ps.pizza_flow, 0) FROM ("
      "SELECT i.name, i.price_cents, i.available, i.promo_price_cents, i.promo_from, i.promo_until, "
      "i.prep_minutes, i.category_id, COALESCE("
      "(SELECT s.id FROM production_stations s WHERE s.id = c.station_id AND s.establishment_id = i.establishment_id "
      "AND s.active = 1 AND s.deleted_at IS NULL), "
      "(SELECT s.id FROM production_stations s WHERE s.establishment_id = i.establishment_id "
      "AND s.active = 1 AND s.deleted_at IS NULL ORDER BY s.sort_order, s.id LIMIT 1)) AS station_id "
      "FROM menu_items i JOIN menu_categories c ON c.id = i.category_id "
      "WHERE i.establishment_id = ? AND i.id = ?) x "
      "LEFT JOIN production_stations ps ON ps.id = x.station_id");
  sqlite3_stmt* tags = raw.prepare(
      "SELECT t.id, t.establishment_id, t.name, t.color, t.position FROM menu_item_tags it "
      "JOIN menu_tags t ON t.id = it.tag_id WHERE it.item_id = ? AND t.establishment_id = ? "
      "ORDER BY t.position, t.id");
  sqlite3_stmt* options = raw.prepare(
      "SELECT id, item_id, group_name, name, price_delta_cents, kind, position FROM menu_item_options "
      "WHERE item_id = ? ORDER BY position, id");
  sqlite3_stmt* allergens = raw.prepare(
      "SELECT a.allergen, a.level FROM menu_item_allergens a JOIN allergens l ON l.code = a.allergen "
      "WHERE a.item_id = ? ORDER BY l.position");
  sqlite3_stmt* stockHours = raw.prepare(
      "SELECT i.stock_qty, c.available_days, c.available_from, c.available_until FROM menu_items i "
      "JOIN menu_categories c ON c.id = i.category_id AND c.establishment_id = i.establishment_id "
      "WHERE i.establishment_id = ? AND i.id = ?");
  // Fourteen columns from twelve parameters: ?6 fills both created_at and updated_at, and ?8 both
  // created_by and confirmed_by.
  sqlite3_stmt* insertOrder = raw.prepare(
      "INSERT INTO orders (establishment_id, table_id, client_id, note, total_cents, created_at, updated_at, "
      "source, created_by, allergy, confirmed_at, confirmed_by, channel, customer_account_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8, ?9, ?10, ?8, ?11, ?12)");
  sqlite3_stmt* insertLine = raw.prepare(
      "INSERT INTO order_items (order_id, establishment_id, menu_item_id, station_id, name, unit_price_cents, "
      "quantity, note, position, created_at, updated_at, prep_minutes, production_step) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?11, ?12)");
  sqlite3_stmt* insertOption = raw.prepare(
      "INSERT INTO order_item_options (order_item_id, group_name, name, price_delta_cents, kind) "
      "VALUES (?, ?, ?, ?, ?)");
  // Check and subtraction are one statement, so stock cannot drop below zero: with 2 left and a
  // quantity of 3, no row matches. An item with NULL stock does not match either.
  sqlite3_stmt* takeStock = raw.prepare(
      "UPDATE menu_items SET stock_qty = stock_qty - ?1 "
      "WHERE establishment_id = ?2 AND id = ?3 AND stock_qty IS NOT NULL AND stock_qty >= ?1");
  sqlite3_stmt* ledger = raw.prepare(
      "INSERT INTO order_item_stock (order_item_id, establishment_id, order_id, menu_item_id, quantity) "
      "VALUES (?, ?, ?, ?, ?)");
  // The left joins keep the order in the result when it has no sector, confirming user, author or
  // ticket; the missing names come back as empty text.
  sqlite3_stmt* readOrder = raw.prepare(
      "SELECT o.id, o.establishment_id, o.table_id, o.client_id, o.status, o.confirmed_at, o.confirmed_by, o.note, "
      "o.total_cents, o.created_at, o.updated_at, o.closed_at, o.closed_by, o.close_reason, o.change_seq, o.source, "
      "o.created_by, o.priority, o.allergy, o.channel, o.service_date, o.daily_number, o.client_lang, "
      "t.label, t.sector_id, COALESCE(sec.name, ''), COALESCE(cu.name, ''), COALESCE(au.name, ''), ift.display_id "
      "FROM orders o JOIN tables t ON t.id = o.table_id AND t.establishment_id = o.establishment_id "
      "LEFT JOIN sectors sec ON sec.id = t.sector_id "
      "LEFT JOIN users cu ON cu.id = o.confirmed_by AND cu.establishment_id = o.establishment_id "
      "LEFT JOIN users au ON au.id = o.created_by AND au.establishment_id = o.establishment_id "
      "LEFT JOIN ifood_tickets ift ON ift.order_id = o.id AND ift.establishment_id = o.establishment_id "
      "WHERE o.establishment_id = ? AND o.id = ?");
  sqlite3_stmt* readLines = raw.prepare(
      "SELECT oi.id, oi.order_id, oi.menu_item_id, oi.station_id, oi.name, oi.unit_price_cents, oi.quantity, "
      "oi.note, oi.status, oi.started_at, oi.ready_at, oi.ready_actor, oi.position, oi.created_at, oi.updated_at, "
      "oi.prep_minutes, oi.production_step, COALESCE(ps.name, '') "
      "FROM order_items oi LEFT JOIN production_stations ps ON ps.id = oi.station_id "
      "WHERE oi.order_id = ? ORDER BY oi.position, oi.id");
  // Fetches the options of the whole order at once, through the lines, rather than with one query
  // per line.
  sqlite3_stmt* readOptions = raw.prepare(
      "SELECT op.order_item_id, op.group_name, op.name, op.price_delta_cents, op.kind "
      "FROM order_item_options op JOIN order_items oi ON oi.id = op.order_item_id "
      "WHERE oi.order_id = ? ORDER BY op.id");

  // The bill link: the table's open bill (none after settle), a new bill,
  // the adoption of the table's unbilled orders and the bill's live totals.
  sqlite3_stmt* openBill =
      raw.prepare("SELECT id FROM bills WHERE establishment_id = ? AND table_id = ? AND status = 'open'");
  sqlite3_stmt* insertBill = raw.prepare(
      "INSERT INTO bills (establishment_id, table_id, people, service_bp, service_enabled, couvert_unit_cents, "
      "couvert_label, couvert_enabled, opened_at, opened_by, updated_at) "
      "VALUES (?1, ?2, 1, 0, 0, 0, 'Couvert artístico', 0, ?3, NULL, ?3)");
  // Links the table's open orders that have no bill yet. After settle, that is the order inserted
  // in the same transaction.
  sqlite3_stmt* adopt = raw.prepare(
      "UPDATE orders SET bill_id = ? WHERE establishment_id = ? AND table_id = ? AND bill_id IS NULL "
      "AND status IN ('pending', 'preparing', 'ready')");
  // The subtotal is summed from the lines of the bill's orders, leaving out cancelled orders and
  // lines, and the payments leave out voided ones. A new bill has no payments, so those sums are
  // NULL.
  sqlite3_stmt* billTotals = raw.prepare(
      "SELECT b.id, b.establishment_id, b.table_id, t.label, t.sector_id, b.status, b.people, b.service_bp, "
      "b.service_enabled, b.couvert_unit_cents, b.couvert_label, b.couvert_enabled, b.discount_cents, "
      "b.discount_reason, b.requested_method, b.requested_split, b.opened_at, b.opened_by, b.updated_at, "
      "b.closed_at, b.closed_by, b.close_reason, b.change_seq, b.final_subtotal_cents, b.final_discount_cents, "
      "b.final_service_cents, b.final_couvert_cents, b.final_total_cents, b.final_paid_cents, b.final_tip_cents, "
      "(SELECT SUM(oi.unit_price_cents * oi.quantity) FROM orders o JOIN order_items oi ON oi.order_id = o.id "
      "WHERE o.bill_id = b.id AND o.status <> 'cancelled' AND oi.status <> 'cancelled'), "
      "(SELECT SUM(p.amount_cents) FROM bill_payments p WHERE p.bill_id = b.id AND p.voided_at IS NULL), "
      "(SELECT SUM(p.tip_cents) FROM bill_payments p WHERE p.bill_id = b.id AND p.voided_at IS NULL) "
      "FROM bills b JOIN tables t ON t.id = b.table_id WHERE b.establishment_id = ? AND b.id = ?");

  // A fixed time, so that reading the clock and formatting it do not count towards the raw side.
  const std::string now = "2025-03-09T18:05:07.120Z";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. It is needed because literals
  // such as "bench" arrive as temporary strings that are gone before the statement is stepped.
  auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  for (auto _ : state) {
    Raw::run(begin);
    sqlite3_bind_int64(settings, 1, w.table);
    sqlite3_bind_int64(settings, 2, w.est);
    sqlite3_bind_int(settings, 3, 0);
    Raw::drain(settings);
    sqlite3_bind_int64(open, 1, w.est);
    sqlite3_bind_int64(open, 2, w.table);
    Raw::drain(open);
    // Filled in cart order while the items are read; the insert loop below looks both up by the
    // same index.
    std::vector<std::int64_t> stations;
    std::vector<std::string> names;
    for (const auto& line : w.cart.Items) {
      sqlite3_bind_int64(item, 1, w.est);
      sqlite3_bind_int64(item, 2, line.ItemID);
      // Stepped by hand rather than drained because the name and station are needed later. The
      // name must be copied before the reset, which invalidates SQLite's pointer to it.
      sqlite3_step(item);
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(item, 0)));
      stations.push_back(sqlite3_column_int64(item, 8));
      sqlite3_reset(item);
      // Together with the item query, each line costs five reads, so the cart of five lines runs
      // 25 before the first insert.
      sqlite3_bind_int64(tags, 1, line.ItemID);
      sqlite3_bind_int64(tags, 2, w.est);
      Raw::drain(tags);
      sqlite3_bind_int64(options, 1, line.ItemID);
      Raw::drain(options);
      sqlite3_bind_int64(allergens, 1, line.ItemID);
      Raw::drain(allergens);
      sqlite3_bind_int64(stockHours, 1, w.est);
      sqlite3_bind_int64(stockHours, 2, line.ItemID);
      Raw::drain(stockHours);
    }
    sqlite3_bind_int64(insertOrder, 1, w.est);
    sqlite3_bind_int64(insertOrder, 2, w.table);
    text(insertOrder, 3, "bench");
    text(insertOrder, 4, "");
    // A constant, because this side leaves pricing out; the work of the insert does not depend on
    // the amount.
    sqlite3_bind_int64(insertOrder, 5, 18400);
    text(insertOrder, 6, now);
    text(insertOrder, 7, "table");
    sqlite3_bind_null(insertOrder, 8);
    text(insertOrder, 9, "");
    sqlite3_bind_null(insertOrder, 10);
    text(insertOrder, 11, "table");
    sqlite3_bind_null(insertOrder, 12);
    Raw::run(insertOrder);
    // Must be read before the lines go in, since the next INSERT on this connection replaces the
    // value. The line id and the bill id below are taken straight after their inserts for the same
    // reason.
    const std::int64_t orderID = sqlite3_last_insert_rowid(raw.db);
    for (std::size_t i = 0; i < w.cart.Items.size(); ++i) {
      const auto& line = w.cart.Items[i];
      sqlite3_bind_int64(insertLine, 1, orderID);
      sqlite3_bind_int64(insertLine, 2, w.est);
      sqlite3_bind_int64(insertLine, 3, line.ItemID);
      sqlite3_bind_int64(insertLine, 4, stations[i]);
      text(insertLine, 5, names[i]);
      // Again a constant: the item price of 2500 plus one option of 300.
      sqlite3_bind_int64(insertLine, 6, 2800);
      sqlite3_bind_int(insertLine, 7, line.Quantity);
      text(insertLine, 8, line.Note);
      sqlite3_bind_int64(insertLine, 9, static_cast<std::int64_t>(i));
      text(insertLine, 10, now);
      sqlite3_bind_int(insertLine, 11, 0);
      text(insertLine, 12, "");
      Raw::run(insertLine);
      const std::int64_t lineID = sqlite3_last_insert_rowid(raw.db);
      // Runs once for the pizza, twice for the burger and not at all for the other lines. The
      // texts are fixed; what counts is the number of rows written.
      for (std::size_t k = 0; k < line.OptionIDs.size(); ++k) {
        sqlite3_bind_int64(insertOption, 1, lineID);
        text(insertOption, 2, "Extras");
        text(insertOption, 3, "Bacon");
        sqlite3_bind_int64(insertOption, 4, 300);
        text(insertOption, 5, "addon");
        Raw::run(insertOption);
      }
      // The pudding is the one item with counted stock, so it alone needs the stock update and the
      // ledger row.
      if (line.ItemID == w.pudding) {
        sqlite3_bind_int(takeStock, 1, line.Quantity);
        sqlite3_bind_int64(takeStock, 2, w.est);
        sqlite3_bind_int64(takeStock, 3, line.ItemID);
        Raw::run(takeStock);
        sqlite3_bind_int64(ledger, 1, lineID);
        sqlite3_bind_int64(ledger, 2, w.est);
        sqlite3_bind_int64(ledger, 3, orderID);
        sqlite3_bind_int64(ledger, 4, line.ItemID);
        sqlite3_bind_int(ledger, 5, line.Quantity);
        Raw::run(ledger);
      }
    }
    sqlite3_bind_int64(openBill, 1, w.est);
    sqlite3_bind_int64(openBill, 2, w.table);
    Raw::drain(openBill);
    sqlite3_bind_int64(insertBill, 1, w.est);
    sqlite3_bind_int64(insertBill, 2, w.table);
    text(insertBill, 3, now);
    Raw::run(insertBill);
    const std::int64_t billID = sqlite3_last_insert_rowid(raw.db);
    // Comes after the order's insert, because it finds the order by its table and empty bill_id,
    // and before the totals, whose subtotal finds orders through bill_id.
    sqlite3_bind_int64(adopt, 1, billID);
    sqlite3_bind_int64(adopt, 2, w.est);
    sqlite3_bind_int64(adopt, 3, w.table);
    Raw::run(adopt);
    sqlite3_bind_int64(billTotals, 1, w.est);
    sqlite3_bind_int64(billTotals, 2, billID);
    Raw::drain(billTotals);
    // The order, its lines and their options are read back inside the transaction, matching the
    // complete view that the store returns from CreateOrder.
    sqlite3_bind_int64(readOrder, 1, w.est);
    sqlite3_bind_int64(readOrder, 2, orderID);
    Raw::drain(readOrder);
    sqlite3_bind_int64(readLines, 1, orderID);
    Raw::drain(readLines);
    sqlite3_bind_int64(readOptions, 1, orderID);
    Raw::drain(readOptions);
    // Stepped here instead of through Raw::run so that the result can be seen: a commit that does
    // not finish marks the benchmark as failed, with SQLite's message.
    if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(raw.db));
    sqlite3_reset(commit);
    // Runs after the commit, so each settling statement is a small transaction of its own.
    settle(state, [&](const std::string& sql) { raw.exec(sql); });
  }
}

void BM_SnapshotOrders_Store(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto [orders, watermark] = w.st->orders.SnapshotOrders(w.salao, {});
    // Guards the comparison: with a different number of orders, the two sides would not be doing
    // the same work.
    if (orders.size() != 200) state.SkipWithError("expected 200 orders");
    benchmark::DoNotOptimize(watermark);
  }
}

// One query each for the watermark, the orders, their lines and their
// options, in one read transaction, every column read as text or integer.
void BM_SnapshotOrders_Raw(benchmark::State& state) {
  World& w = world();
  Raw raw(w.database->Path());
  // Makes SQLite refuse writes on this connection; the snapshot needs none.
  raw.exec("PRAGMA query_only=1;");
  // A plain BEGIN takes no lock. The read snapshot starts with the first SELECT, the watermark,
  // and the three queries after it see the same state of the database.
  sqlite3_stmt* begin = raw.prepare("BEGIN");
  sqlite3_stmt* commit = raw.prepare("COMMIT");
  sqlite3_stmt* watermark = raw.prepare("SELECT value FROM order_sequences WHERE establishment_id = ?");
  // The columns, joins and orderings a snapshot must return, without the
  // store's optional filters.
  sqlite3_stmt* orders = raw.prepare(
      "SELECT o.id, o.establishment_id, o.table_id, o.client_id, o.status, o.confirmed_at, o.confirmed_by, o.note, "
      "o.total_cents, o.created_at, o.updated_at, o.closed_at, o.closed_by, o.close_reason, o.change_seq, o.source, "
      "o.created_by, o.priority, o.allergy, o.channel, o.service_date, o.daily_number, o.client_lang, "
      "t.label, t.sector_id, COALESCE(sec.name, ''), COALESCE(cu.name, ''), COALESCE(au.name, ''), ift.display_id "
      "FROM orders o JOIN tables t ON t.id = o.table_id AND t.establishment_id = o.establishment_id "
      "LEFT JOIN sectors sec ON sec.id = t.sector_id "
      "LEFT JOIN users cu ON cu.id = o.confirmed_by AND cu.establishment_id = o.establishment_id "
      "LEFT JOIN users au ON au.id = o.created_by AND au.establishment_id = o.establishment_id "
      "LEFT JOIN ifood_tickets ift ON ift.order_id = o.id AND ift.establishment_id = o.establishment_id "
      "WHERE o.establishment_id = ? AND o.status IN ('pending', 'preparing', 'ready') ORDER BY o.created_at, o.id");
  // Sorted by order first, so that the lines of one order come out next to each other and in
  // position order, although the orders themselves are sorted by creation time.
  sqlite3_stmt* lines = raw.prepare(
      "SELECT oi.id, oi.order_id, oi.menu_item_id, oi.station_id, oi.name, oi.unit_price_cents, oi.quantity, "
      "oi.note, oi.status, oi.started_at, oi.ready_at, oi.ready_actor, oi.position, oi.created_at, oi.updated_at, "
      "oi.prep_minutes, oi.production_step, COALESCE(ps.name, '') "
      "FROM order_items oi LEFT JOIN production_stations ps ON ps.id = oi.station_id "
      "JOIN orders o ON o.id = oi.order_id WHERE o.establishment_id = ? "
      "AND o.status IN ('pending', 'preparing', 'ready') ORDER BY oi.order_id, oi.position, oi.id");
  sqlite3_stmt* options = raw.prepare(
      "SELECT op.order_item_id, op.group_name, op.name, op.price_delta_cents, op.kind FROM order_item_options op "
      "JOIN order_items oi ON oi.id = op.order_item_id JOIN orders o ON o.id = oi.order_id "
      "WHERE o.establishment_id = ? AND o.status IN ('pending', 'preparing', 'ready') ORDER BY op.id");
  for (auto _ : state) {
    Raw::run(begin);
    sqlite3_bind_int64(watermark, 1, w.salao);
    Raw::drain(watermark);
    sqlite3_bind_int64(orders, 1, w.salao);
    // drain returns the row count, which gives the same check as in the store benchmark.
    if (Raw::drain(orders) != 200) state.SkipWithError("expected 200 orders");
    sqlite3_bind_int64(lines, 1, w.salao);
    Raw::drain(lines);
    sqlite3_bind_int64(options, 1, w.salao);
    Raw::drain(options);
    // Ends the read transaction; left open, it would pin an old state of the database and keep the
    // WAL from being fully checkpointed.
    Raw::run(commit);
  }
}

// These names matter to main, which finds a pair by adding "_Store" and "_Raw" to a common prefix.
// A renamed benchmark would silently lose its ratio.
BENCHMARK(BM_CreateOrder_Store);
BENCHMARK(BM_CreateOrder_Raw);
BENCHMARK(BM_SnapshotOrders_Store);
BENCHMARK(BM_SnapshotOrders_Raw);

// Prints the usual table and keeps each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // A later run with the same name overwrites the earlier one, so with repetitions the last one
    // is kept.
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  // Benchmark name to real time per iteration, in the run's time unit. Both halves of a pair use
  // the default unit, so it cancels out in the ratio.
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv; what remains is unknown to it and ends the program
  // with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // This is literal text, not a list read from the store, so it has to be edited by hand when the
  // set of hooks changes.
  std::printf("order hooks registered: bill link (open or join the table's bill, its live totals), "
              "menu data (category hours and stock pre-check, stock take, "
              "stock return at close, consumption marks)\n");
  for (const char* pair : {"BM_CreateOrder", "BM_SnapshotOrders"}) {
    auto s = reporter.times.find(std::string(pair) + "_Store");
    auto r = reporter.times.find(std::string(pair) + "_Raw");
    // A filter may have left out one or both halves of a pair; the ratio is then skipped, as it is
    // for a raw time of zero, which could not be divided by.
    if (s != reporter.times.end() && r != reporter.times.end() && r->second > 0) {
      // For example, 300 for the store against 200 for raw prints 1.50: the store path takes half
      // as long again.
      std::printf("%s: store/raw = %.2f\n", pair, s->second / r->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
