// The cost of the web-order store on its three hot paths: the staff board
// (WebOrders: every listed web order with its kitchen order, lines, options
// and payments), a customer's submission (CreateWebOrder) and staff
// accepting one into the kitchen (AcceptWebOrder). The board and the
// submission run through the store and, beside them, as the same work on a
// plain SQLiteCpp connection of the same file with its prepared statements
// kept across iterations and every column read into plain structs. After the
// run the times and the store/raw ratios are printed; the query plans of the
// raw board's statements and the figures of the seeded board go to stderr
// before it.
//
// The database: one real SQLite file in a temporary folder, migrated, with
// the store's own writer and reader pools and every order hook registered.
//
// Board ("Cantina"): 300 web orders, all created in the 11 hours before the
// instant of the run (2026-12-12 20:00 in São Paulo) and so all listed with
// `since` 12 hours before it, the board's limit: 60 received; 200 accepted
// through AcceptWebOrder whose kitchen orders (4 lines) are still open
// (pending, preparing or ready; the ready deliveries out with a courier), 100
// of them paid on a bill of 2 payments; 30 accepted and delivered through the
// kitchen; 10 rejected or expired. Every other web order has 2 add-on options
// on its first line. Older web orders would not change the read: the list
// walks the creation index newest first and stops at the limit.
//
// The board's establishment also holds 3,000 delivered table orders of the
// 30 days before (12,000 lines, 12,000 options), as a running restaurant's
// order tables do; the planner statistics are gathered over all of it.
//
// Submission and acceptance ("Balcão"): a 5-line delivery with 2 add-ons;
// the submission consumes 3 cart lines. Each acceptance gets a fresh received
// web order, created outside the timed part.
//
// The BM_Part_ benchmarks time steps of the store's board read that the raw
// side leaves out: decoding one web order's stored lines and one stored
// instant.
//
//   weborders_bench [--no_analyze] [--benchmark_filter=...] [--benchmark_repetitions=N]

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
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "sqlitestore/weborders.h"
#include "env/system.h"
#include "store/orders.h"
#include "store/settings.h"
#include "store/weborders.h"
#include "sqlitestore/order_events_testing.h"
#include "weborders_seed.h"

namespace {

using namespace corvanel;
using namespace std::chrono;
using store::Time;
using store::sqlite::stamp;

// False with --no_analyze: the database is left without planner statistics,
// as before the server's first PRAGMA optimize.
bool analyze = true;

// The instant of every run: 2026-12-12 20:00 in São Paulo (UTC-3), and the
// board's `since`, 12 hours before it.
constexpr Time kNow = sys_days{year{2026} / 12 / 12} + hours(23);
constexpr Time kSince = kNow - hours(12);
constexpr int kBoardLimit = 300;

// ---- Raw connections ----

// The read limit the store's reader connections look at through their
// progress handler; the raw reader carries the same handler.
thread_local std::optional<steady_clock::time_point> readDeadline;
int readProgress(void*) { return readDeadline && steady_clock::now() >= *readDeadline ? 1 : 0; }

// A plain SQLiteCpp connection with the settings of the store's reader or
// writer connections.
std::unique_ptr<SQLite::Database> rawConnection(const std::string& path, bool reader) {
  auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
  db->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;");
  if (reader) {
    db->exec("PRAGMA query_only=1;");
    sqlite3_progress_handler(db->getHandle(), 1000, readProgress, nullptr);
  } else {
    db->exec("PRAGMA secure_delete=FAST;");
  }
  return db;
}

// Runs a statement without rows (BEGIN, COMMIT) again.
void run(SQLite::Statement& st) {
  st.reset();
  st.exec();
}

std::string text(SQLite::Statement& st, int i) { return st.getColumn(i).getString(); }
std::int64_t integer(SQLite::Statement& st, int i) { return st.getColumn(i).getInt64(); }
std::optional<std::string> optionalText(SQLite::Statement& st, int i) {
  if (st.getColumn(i).isNull()) return std::nullopt;
  return st.getColumn(i).getString();
}
std::optional<std::int64_t> optionalInteger(SQLite::Statement& st, int i) {
  if (st.getColumn(i).isNull()) return std::nullopt;
  return st.getColumn(i).getInt64();
}

// ---- The raw side's records: every column as stored ----

struct RawWebOrder {
  std::int64_t id = 0, establishmentID = 0;
  std::string publicToken, mode, status;
  std::optional<std::int64_t> orderID, billID;
  std::string itemsJSON, note;
  std::int64_t subtotalCents = 0, deliveryFeeCents = 0, totalCents = 0;
  std::string paymentMethod;
  std::optional<std::int64_t> changeForCents;
  std::int64_t prepMinutes = 0, deliveryMinutes = 0;
  std::string district, name, phone, street, houseNumber, complement, reference;
  std::optional<std::string> consentAt;
  std::string checkoutAt, createdAt, updatedAt;
  std::optional<std::string> acceptedAt;
  std::optional<std::int64_t> acceptedBy;
  std::optional<std::string> dispatchedAt;
  std::optional<std::int64_t> dispatchedBy;
  std::optional<std::string> closedAt;
  std::optional<std::int64_t> closedBy;
  std::string closeNote;
  std::optional<std::string> eraseAfter, erasedAt;
  std::string clientLang;
  std::optional<std::int64_t> customerAccountID, courierID;
  std::string acceptedByName, courierName;
};

struct RawKitchenOrder {
  std::int64_t id = 0, establishmentID = 0, tableID = 0;
  std::string clientID, status;
  std::optional<std::string> confirmedAt;
  std::optional<std::int64_t> confirmedBy;
  std::string note;
  std::int64_t totalCents = 0;
  std::string createdAt, updatedAt;
  std::optional<std::string> closedAt;
  std::optional<std::int64_t> closedBy;
  std::optional<std::string> closeReason;
  std::int64_t changeSeq = 0;
  std::string source;
  std::optional<std::int64_t> createdBy;
  std::int64_t priority = 0;
  std::string allergy, channel, serviceDate;
  std::int64_t dailyNumber = 0;
  std::string clientLang, tableLabel;
  std::optional<std::int64_t> sectorID;
  std::string sectorName, confirmedByName, createdByName;
  std::optional<std::string> marketplaceID;
};

struct RawBoardRow {
  RawWebOrder web;
  std::optional<RawKitchenOrder> kitchen;
};

struct RawLine {
  std::int64_t id = 0, orderID = 0;
  std::optional<std::int64_t> menuItemID, stationID;
  std::string name;
  std::int64_t unitPriceCents = 0, quantity = 0;
  std::string note, status;
  std::optional<std::string> startedAt, readyAt;
  std::string readyActor;
  std::int64_t position = 0;
  std::string createdAt, updatedAt;
  std::int64_t prepMinutes = 0;
  std::string productionStep, stationName;
};

struct RawOption {
  std::int64_t lineID = 0;
  std::string groupName, name;
  std::int64_t priceDeltaCents = 0;
  std::string kind;
};

struct RawPayment {
  std::int64_t id = 0, billID = 0;
  std::string method;
  std::int64_t amountCents = 0, tipCents = 0;
  std::optional<std::int64_t> tenderedCents;
  std::string payer, txID, receivedAt;
  std::optional<std::int64_t> receivedBy;
  std::string receivedByName;
  std::optional<std::string> voidedAt;
  std::optional<std::int64_t> voidedBy;
  std::string voidReason;
};

// The web-order columns in the order of WEB_ORDER_SELECT (41), from column 0.
RawWebOrder readWebOrder(SQLite::Statement& st) {
  RawWebOrder w;
  w.id = integer(st, 0);
  w.establishmentID = integer(st, 1);
  w.publicToken = text(st, 2);
  w.mode = text(st, 3);
  w.status = text(st, 4);
  w.orderID = optionalInteger(st, 5);
  w.billID = optionalInteger(st, 6);
  w.itemsJSON = text(st, 7);
  w.note = text(st, 8);
  w.subtotalCents = integer(st, 9);
  w.deliveryFeeCents = integer(st, 10);
  w.totalCents = integer(st, 11);
  w.paymentMethod = text(st, 12);
  w.changeForCents = optionalInteger(st, 13);
  w.prepMinutes = integer(st, 14);
  w.deliveryMinutes = integer(st, 15);
  w.district = text(st, 16);
  w.name = text(st, 17);
  w.phone = text(st, 18);
  w.street = text(st, 19);
  w.houseNumber = text(st, 20);
  w.complement = text(st, 21);
  w.reference = text(st, 22);
  w.consentAt = optionalText(st, 23);
  w.checkoutAt = text(st, 24);
  w.createdAt = text(st, 25);
  w.updatedAt = text(st, 26);
  w.acceptedAt = optionalText(st, 27);
  w.acceptedBy = optionalInteger(st, 28);
  w.dispatchedAt = optionalText(st, 29);
  w.dispatchedBy = optionalInteger(st, 30);
  w.closedAt = optionalText(st, 31);
  w.closedBy = optionalInteger(st, 32);
  w.closeNote = text(st, 33);
  w.eraseAfter = optionalText(st, 34);
  w.erasedAt = optionalText(st, 35);
  w.clientLang = text(st, 36);
  w.customerAccountID = optionalInteger(st, 37);
  w.courierID = optionalInteger(st, 38);
  w.acceptedByName = text(st, 39);
  w.courierName = text(st, 40);
  return w;
}

// The kitchen-order columns from column `c` on (29), absent when its id is NULL.
std::optional<RawKitchenOrder> readKitchenOrder(SQLite::Statement& st, int c) {
  if (st.getColumn(c).isNull()) return std::nullopt;
  RawKitchenOrder o;
  o.id = integer(st, c);
  o.establishmentID = integer(st, c + 1);
  o.tableID = integer(st, c + 2);
  o.clientID = text(st, c + 3);
  o.status = text(st, c + 4);
  o.confirmedAt = optionalText(st, c + 5);
  o.confirmedBy = optionalInteger(st, c + 6);
  o.note = text(st, c + 7);
  o.totalCents = integer(st, c + 8);
  o.createdAt = text(st, c + 9);
  o.updatedAt = text(st, c + 10);
  o.closedAt = optionalText(st, c + 11);
  o.closedBy = optionalInteger(st, c + 12);
  o.closeReason = optionalText(st, c + 13);
  o.changeSeq = integer(st, c + 14);
  o.source = text(st, c + 15);
  o.createdBy = optionalInteger(st, c + 16);
  o.priority = integer(st, c + 17);
  o.allergy = text(st, c + 18);
  o.channel = text(st, c + 19);
  o.serviceDate = text(st, c + 20);
  o.dailyNumber = integer(st, c + 21);
  o.clientLang = text(st, c + 22);
  o.tableLabel = text(st, c + 23);
  o.sectorID = optionalInteger(st, c + 24);
  o.sectorName = text(st, c + 25);
  o.confirmedByName = text(st, c + 26);
  o.createdByName = text(st, c + 27);
  o.marketplaceID = optionalText(st, c + 28);
  return o;
}

RawLine readLine(SQLite::Statement& st) {
  RawLine l;
  l.id = integer(st, 0);
  l.orderID = integer(st, 1);
  l.menuItemID = optionalInteger(st, 2);
  l.stationID = optionalInteger(st, 3);
  l.name = text(st, 4);
  l.unitPriceCents = integer(st, 5);
  l.quantity = integer(st, 6);
  l.note = text(st, 7);
  l.status = text(st, 8);
  l.startedAt = optionalText(st, 9);
  l.readyAt = optionalText(st, 10);
  l.readyActor = text(st, 11);
  l.position = integer(st, 12);
  l.createdAt = text(st, 13);
  l.updatedAt = text(st, 14);
  l.prepMinutes = integer(st, 15);
  l.productionStep = text(st, 16);
  l.stationName = text(st, 17);
  return l;
}

RawOption readOption(SQLite::Statement& st) {
  return RawOption{.lineID = integer(st, 0),
                   .groupName = text(st, 1),
                   .name = text(st, 2),
                   .priceDeltaCents = integer(st, 3),
                   .kind = text(st, 4)};
}

RawPayment readPayment(SQLite::Statement& st) {
  RawPayment p;
  p.id = integer(st, 0);
  p.billID = integer(st, 1);
  p.method = text(st, 2);
  p.amountCents = integer(st, 3);
  p.tipCents = integer(st, 4);
  p.tenderedCents = optionalInteger(st, 5);
  p.payer = text(st, 6);
  p.txID = text(st, 7);
  p.receivedAt = text(st, 8);
  p.receivedBy = optionalInteger(st, 9);
  p.receivedByName = text(st, 10);
  p.voidedAt = optionalText(st, 11);
  p.voidedBy = optionalInteger(st, 12);
  p.voidReason = text(st, 13);
  return p;
}

// ---- The raw side's statements ----

// The board's rows: the web-order columns of WEB_ORDER_SELECT followed by
// those of the kitchen order as the order loader reads it (table label,
// sector and people's names, the marketplace ticket), under the store's
// filter and order.
constexpr const char* kBoardSQL =
    "SELECT w.id, w.establishment_id, w.public_token, w.mode, w.status, w.order_id, w.bill_id, w.items_json, "
    "w.note, w.subtotal_cents, w.delivery_fee_cents, w.total_cents, w.payment_method, w.change_for_cents, "
    "w.prep_minutes, w.delivery_minutes, w.district, w.customer_name, w.customer_phone, w.address_street, "
    "w.address_number, w.address_complement, w.address_reference, w.consent_at, w.checkout_at, w.created_at, "
    "w.updated_at, w.accepted_at, w.accepted_by, w.dispatched_at, w.dispatched_by, w.closed_at, w.closed_by, "
    "w.close_note, w.erase_after, w.erased_at, w.client_lang, w.customer_account_id, w.courier_id, "
    "COALESCE(au.name, ''), COALESCE(cu.name, ''), "
    "o.id, o.establishment_id, o.table_id, o.client_id, o.status, o.confirmed_at, o.confirmed_by, o.note, "
    "o.total_cents, o.created_at, o.updated_at, o.closed_at, o.closed_by, o.close_reason, o.change_seq, o.source, "
    "o.created_by, o.priority, o.allergy, o.channel, o.service_date, o.daily_number, o.client_lang, "
    "t.label, t.sector_id, COALESCE(sec.name, ''), COALESCE(ocu.name, ''), COALESCE(oau.name, ''), ift.display_id "
    "FROM web_orders w "
    "LEFT JOIN users au ON au.id = w.accepted_by AND au.establishment_id = w.establishment_id "
    "LEFT JOIN users cu ON cu.id = w.courier_id AND cu.establishment_id = w.establishment_id "
    "LEFT JOIN orders o ON o.id = w.order_id AND o.establishment_id = w.establishment_id "
    "LEFT JOIN tables t ON t.id = o.table_id AND t.establishment_id = o.establishment_id "
    "LEFT JOIN sectors sec ON sec.id = t.sector_id "
    "LEFT JOIN users ocu ON ocu.id = o.confirmed_by AND ocu.establishment_id = o.establishment_id "
    "LEFT JOIN users oau ON oau.id = o.created_by AND oau.establishment_id = o.establishment_id "
    "LEFT JOIN ifood_tickets ift ON ift.order_id = o.id AND ift.establishment_id = o.establishment_id "
    "WHERE w.establishment_id = ?1 AND (w.status = 'received' "
    "OR (w.status = 'accepted' AND EXISTS (SELECT 1 FROM orders x WHERE x.id = w.order_id "
    "AND x.status IN ('pending', 'preparing', 'ready'))) "
    "OR w.created_at >= ?2 OR w.closed_at >= ?2) "
    "ORDER BY w.created_at DESC, w.id DESC LIMIT ?3";
constexpr int kBoardKitchenColumn = 41;

// The kitchen orders' lines and options, and the bills' payments, of the ids
// in a JSON array, as the order and bill loaders select them.
constexpr const char* kLinesSQL =
    "SELECT oi.id, oi.order_id, oi.menu_item_id, oi.station_id, oi.name, oi.unit_price_cents, oi.quantity, "
    "oi.note, oi.status, oi.started_at, oi.ready_at, oi.ready_actor, oi.position, oi.created_at, oi.updated_at, "
    "oi.prep_minutes, oi.production_step, COALESCE(ps.name, '') "
    "FROM order_items oi LEFT JOIN production_stations ps ON ps.id = oi.station_id "
    "WHERE oi.order_id IN (SELECT value FROM json_each(?1)) ORDER BY oi.order_id, oi.position, oi.id";
// The kitchen orders of the ids in a JSON array as the store's order loader
// selects them (loadOrders); only its plan is printed, the raw board reads
// these columns with its rows.
constexpr const char* kKitchenOrdersSQL =
    "SELECT o.id, o.establishment_id, o.table_id, o.client_id, o.status, o.confirmed_at, o.confirmed_by, o.note, "
    "o.total_cents, o.created_at, o.updated_at, o.closed_at, o.closed_by, o.close_reason, o.change_seq, o.source, "
    "o.created_by, o.priority, o.allergy, o.channel, o.service_date, o.daily_number, o.client_lang, "
    "t.label, t.sector_id, COALESCE(sec.name, ''), COALESCE(cu.name, ''), COALESCE(au.name, ''), ift.display_id "
    "FROM orders o "
    "JOIN tables t ON t.id = o.table_id AND t.establishment_id = o.establishment_id "
    "LEFT JOIN sectors sec ON sec.id = t.sector_id "
    "LEFT JOIN users cu ON cu.id = o.confirmed_by AND cu.establishment_id = o.establishment_id "
    "LEFT JOIN users au ON au.id = o.created_by AND au.establishment_id = o.establishment_id "
    "LEFT JOIN ifood_tickets ift ON ift.order_id = o.id AND ift.establishment_id = o.establishment_id "
    "WHERE o.establishment_id = ?1 AND o.id IN (SELECT value FROM json_each(?2))";
constexpr const char* kOptionsSQL =
    "SELECT op.order_item_id, op.group_name, op.name, op.price_delta_cents, op.kind "
    "FROM order_item_options op JOIN order_items oi ON oi.id = op.order_item_id "
    "WHERE oi.order_id IN (SELECT value FROM json_each(?1)) ORDER BY op.id";
constexpr const char* kPaymentsSQL =
    "SELECT p.id, p.bill_id, p.method, p.amount_cents, p.tip_cents, p.tendered_cents, p.payer, "
    "p.txid, p.received_at, p.received_by, COALESCE(u.name, ''), p.voided_at, p.voided_by, "
    "p.void_reason FROM bill_payments p "
    "JOIN bills b ON b.id = p.bill_id AND b.establishment_id = ?2 "
    "LEFT JOIN users u ON u.id = p.received_by AND u.establishment_id = ?2 "
    "WHERE p.bill_id IN (SELECT value FROM json_each(?1)) ORDER BY p.bill_id, p.received_at, p.id";

// The submission's statements, as CreateWebOrder runs them.
constexpr const char* kInsertWebOrderSQL =
    "INSERT INTO web_orders (establishment_id, public_token, mode, status, items_json, note, subtotal_cents, "
    "delivery_fee_cents, total_cents, payment_method, change_for_cents, prep_minutes, delivery_minutes, "
    "district, customer_name, customer_phone, address_street, address_number, address_complement, "
    "address_reference, consent_at, checkout_at, created_at, updated_at, client_lang, customer_account_id) "
    "VALUES (?1, ?2, ?3, 'received', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?20, ?20, ?22, ?23)";
constexpr const char* kReceiptSQL =
    "INSERT INTO web_cart_receipts (establishment_id, line_id, web_order_id) VALUES (?, ?, ?) "
    "ON CONFLICT (establishment_id, line_id) DO NOTHING";
constexpr const char* kReadBackSQL = WEB_ORDER_SELECT "WHERE w.establishment_id = ? AND w.id = ?";

// ---- The database ----

// One migrated database with the two establishments described at the top and
// the store over it; the board's is seeded by weborders_seed.h, shared with
// the server of bench/web_board.sh.
struct World {
  World() : database(db::Open(dir / "bench.db")) {
    db::MigrateUpTo(database->Writer());
    store::RegisterSettingsSections();
    st = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), [] { return kNow; }, env::SystemRandom);
    store::sqlite::joinAllOrderEvents(*st);
    seeder = std::make_unique<bench::WebOrdersSeeder>(*database, *st, kNow);
    seeder->seedBoard();
    board = seeder->board;
    staff = seeder->staff;
    seedCounter();
    if (analyze) seeder->exec("ANALYZE");
    seeder->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  // The submission and acceptance establishment, its technical table made by
  // one first acceptance.
  void seedCounter() {
    counter = seeder->establishment("Balcão", "balcao");
    counterStaff = seeder->user(counter, "Bia", "waiter");
    const bench::WebOrdersMenu m = seeder->menu(counter, 5);
    submission = bench::WebOrdersSeeder::cart(m, 0, 5, true);
    submission.CartLineIDs = {"", "", ""};
    acceptance = bench::WebOrdersSeeder::cart(m, 0, 5, true);
    const std::int64_t first = st->webOrders.CreateWebOrder({}, counter, acceptance, kNow).ID;
    st->webOrders.AcceptWebOrder({}, counter, first, counterStaff, kNow);
  }

  db::TempDir dir;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<store::sqlite::Store> st;
  std::unique_ptr<bench::WebOrdersSeeder> seeder;
  std::int64_t board = 0, staff = 0;
  std::int64_t counter = 0, counterStaff = 0;
  store::WebOrderInput submission;  // 5 lines, 3 cart lines named per call
  store::WebOrderInput acceptance;  // the same cart without cart lines
};

World& world() {
  static World w;
  return w;
}

// Cart-line ids are unique per establishment: every submission of the
// process, store or raw, takes the next serial.
std::int64_t serial = 0;
void nameCartLines(std::vector<std::string>& ids, const char* side) {
  ++serial;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    ids[k] = std::string(side) + "-" + std::to_string(serial) + "-" + std::to_string(k);
  }
}

// ---- Board ----

void BM_WebOrders_Store(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::vector<store::WebOrder> list = w.st->webOrders.WebOrders(w.board, kSince);
    if (list.size() != kBoardLimit) state.SkipWithError("expected 300 web orders");
    benchmark::DoNotOptimize(list);
  }
}

// One read transaction: the rows with their kitchen orders, then the lines,
// options and payments of the ids they name.
void BM_WebOrders_Raw(benchmark::State& state) {
  World& w = world();
  auto db = rawConnection(w.database->Path(), true);
  SQLite::Statement begin(*db, "BEGIN");
  SQLite::Statement commit(*db, "COMMIT");
  SQLite::Statement rows(*db, kBoardSQL);
  SQLite::Statement lines(*db, kLinesSQL);
  SQLite::Statement options(*db, kOptionsSQL);
  SQLite::Statement payments(*db, kPaymentsSQL);
  const std::string since = stamp(kSince);
  for (auto _ : state) {
    run(begin);
    std::vector<RawBoardRow> board;
    std::string orderIDs = "[";
    std::string billIDs = "[";
    rows.reset();
    rows.bind(1, w.board);
    rows.bind(2, since);
    rows.bind(3, kBoardLimit);
    while (rows.executeStep()) {
      RawBoardRow r{.web = readWebOrder(rows), .kitchen = readKitchenOrder(rows, kBoardKitchenColumn)};
      if (r.web.orderID) orderIDs += (orderIDs.size() > 1 ? "," : "") + std::to_string(*r.web.orderID);
      if (r.web.billID) billIDs += (billIDs.size() > 1 ? "," : "") + std::to_string(*r.web.billID);
      board.push_back(std::move(r));
    }
    orderIDs += "]";
    billIDs += "]";
    std::vector<RawLine> lineRows;
    lines.reset();
    lines.bind(1, orderIDs);
    while (lines.executeStep()) lineRows.push_back(readLine(lines));
    std::vector<RawOption> optionRows;
    options.reset();
    options.bind(1, orderIDs);
    while (options.executeStep()) optionRows.push_back(readOption(options));
    std::vector<RawPayment> paymentRows;
    payments.reset();
    payments.bind(1, billIDs);
    payments.bind(2, w.board);
    while (payments.executeStep()) paymentRows.push_back(readPayment(payments));
    run(commit);
    if (board.size() != kBoardLimit || lineRows.size() != 230 * 4 || optionRows.size() != 230 ||
        paymentRows.size() != 200) {
      state.SkipWithError("unexpected row counts");
    }
    benchmark::DoNotOptimize(board);
    benchmark::DoNotOptimize(lineRows);
    benchmark::DoNotOptimize(optionRows);
    benchmark::DoNotOptimize(paymentRows);
  }
}

// ---- Submission ----

void BM_CreateWebOrder_Store(benchmark::State& state) {
  World& w = world();
  store::WebOrderInput in = w.submission;
  for (auto _ : state) {
    nameCartLines(in.CartLineIDs, "store");
    store::WebOrder o = w.st->webOrders.CreateWebOrder({}, w.counter, in, kNow);
    benchmark::DoNotOptimize(o);
  }
}

// One immediate transaction: the row with its lines as JSON (encoded once,
// before the loop), the 3 cart-line receipts, the row read back.
void BM_CreateWebOrder_Raw(benchmark::State& state) {
  World& w = world();
  store::WebOrderInput in = w.submission;
  store::sqlite::webOrderCheck(in);  // the stored, normalised values
  const std::string items = store::sqlite::webLinesJSON(in.Lines);
  const std::string at = stamp(kNow);
  auto db = rawConnection(w.database->Path(), false);
  SQLite::Statement begin(*db, "BEGIN IMMEDIATE");
  SQLite::Statement commit(*db, "COMMIT");
  SQLite::Statement insert(*db, kInsertWebOrderSQL);
  SQLite::Statement receipt(*db, kReceiptSQL);
  SQLite::Statement readBack(*db, kReadBackSQL);
  for (auto _ : state) {
    nameCartLines(in.CartLineIDs, "raw");
    run(begin);
    char token[32];
    std::snprintf(token, sizeof token, "rawtoken%018lld", static_cast<long long>(serial));
    insert.reset();
    insert.bind(1, w.counter);
    insert.bind(2, token);
    insert.bind(3, in.Mode);
    insert.bind(4, items);
    insert.bind(5, in.Note);
    insert.bind(6, in.SubtotalCents);
    insert.bind(7, in.DeliveryFeeCents);
    insert.bind(8, in.SubtotalCents + in.DeliveryFeeCents);
    insert.bind(9, in.PaymentMethod);
    if (in.ChangeForCents) {
      insert.bind(10, *in.ChangeForCents);
    } else {
      insert.bind(10);
    }
    insert.bind(11, in.PrepMinutes);
    insert.bind(12, in.DeliveryMinutes);
    insert.bind(13, in.District);
    insert.bind(14, in.Name);
    insert.bind(15, in.Phone);
    insert.bind(16, in.Street);
    insert.bind(17, in.HouseNumber);
    insert.bind(18, in.Complement);
    insert.bind(19, in.Reference);
    insert.bind(20, at);
    insert.bind(21, at);
    insert.bind(22, "");
    insert.bind(23);
    insert.exec();
    const std::int64_t id = db->getLastInsertRowid();
    for (const std::string& line : in.CartLineIDs) {
      receipt.reset();
      receipt.bind(1, w.counter);
      receipt.bind(2, line);
      receipt.bind(3, id);
      if (receipt.exec() != 1) state.SkipWithError("cart line ordered twice");
    }
    readBack.reset();
    readBack.bind(1, w.counter);
    readBack.bind(2, id);
    if (!readBack.executeStep()) state.SkipWithError("web order not read back");
    RawWebOrder row = readWebOrder(readBack);
    readBack.reset();
    run(commit);
    benchmark::DoNotOptimize(row);
  }
}

// ---- Acceptance ----

void BM_AcceptWebOrder_Store(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    const std::int64_t web = w.st->webOrders.CreateWebOrder({}, w.counter, w.acceptance, kNow).ID;
    state.ResumeTiming();
    store::WebOrder accepted = w.st->webOrders.AcceptWebOrder({}, w.counter, web, w.counterStaff, kNow);
    if (!accepted.Order || accepted.Order->Items.size() != 5) state.SkipWithError("no kitchen order of 5 lines");
    benchmark::DoNotOptimize(accepted);
  }
}

// ---- Steps of the store's board read ----

void BM_Part_ParseLines(benchmark::State& state) {
  World& w = world();
  const std::string items =
      w.database->Writer()
          .Acquire()
          ->execAndGet("SELECT items_json FROM web_orders WHERE establishment_id = " + std::to_string(w.board) +
                       " AND items_json LIKE '%Bacon%' LIMIT 1")
          .getString();
  for (auto _ : state) benchmark::DoNotOptimize(store::sqlite::webLinesFromJSON(items));
}

void BM_Part_ParseStamp(benchmark::State& state) {
  const std::string at = stamp(kNow);
  for (auto _ : state) benchmark::DoNotOptimize(store::sqlite::parseTime(at));
}

BENCHMARK(BM_WebOrders_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebOrders_Raw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateWebOrder_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateWebOrder_Raw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AcceptWebOrder_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Part_ParseLines);
BENCHMARK(BM_Part_ParseStamp);

// Prints the query plans of the raw board's statements (and of the store's
// kitchen-order statement, which the raw board folds into its rows) and the
// figures of the board as the store reads it, as a check of the seed.
void explain() {
  World& w = world();
  auto db = rawConnection(w.database->Path(), true);
  for (const char* sql : {kBoardSQL, kKitchenOrdersSQL, kLinesSQL, kOptionsSQL, kPaymentsSQL}) {
    std::fprintf(stderr, "EXPLAIN QUERY PLAN %.60s...\n", sql);
    SQLite::Statement st(*db, std::string("EXPLAIN QUERY PLAN ") + sql);
    while (st.executeStep()) std::fprintf(stderr, "  %s\n", st.getColumn(3).getText());
  }
  const std::vector<store::WebOrder> list = w.st->webOrders.WebOrders(w.board, kSince);
  std::map<std::string, int> states;
  int withOptions = 0, withPayments = 0, lines = 0;
  for (const store::WebOrder& o : list) {
    ++states[std::string(store::State(o))];
    if (!o.Lines.empty() && !o.Lines[0].OptionIDs.empty()) ++withOptions;
    if (!o.Payments.empty()) ++withPayments;
    if (o.Order) lines += static_cast<int>(o.Order->Items.size());
  }
  std::fprintf(stderr, "board: %zu listed (", list.size());
  for (const auto& [name, count] : states) std::fprintf(stderr, " %s %d", name.c_str(), count);
  std::fprintf(stderr, " ), %d with add-ons, %d with payments, %d kitchen lines\n", withOptions, withPayments, lines);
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
  explain();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nweb-order store, real time per call (median of the repetitions)\n");
  std::printf("%-34s %12s %12s %10s\n", "", "store us", "raw us", "store/raw");
  struct Pair {
    const char* name;
    const char* label;
  };
  std::optional<double> boardRatio;
  for (const Pair p : {Pair{"BM_WebOrders", "WebOrders (300 listed)"},
                       Pair{"BM_CreateWebOrder", "CreateWebOrder (5 lines, 3 receipts)"},
                       Pair{"BM_AcceptWebOrder", "AcceptWebOrder (hooks registered)"}}) {
    const std::optional<double> s = reporter.median(std::string(p.name) + "_Store");
    const std::optional<double> r = reporter.median(std::string(p.name) + "_Raw");
    if (!s) continue;
    if (r && *r > 0) {
      std::printf("%-34s %12.1f %12.1f %10.2f\n", p.label, *s, *r, *s / *r);
      if (std::string(p.name) == "BM_WebOrders") boardRatio = *s / *r;
    } else {
      std::printf("%-34s %12.1f %12s %10s\n", p.label, *s, "-", "-");
    }
  }
  if (boardRatio) {
    std::printf("WebOrders within 2x of raw: %s (%.2fx)\n", *boardRatio <= 2 ? "yes" : "NO", *boardRatio);
  }
  benchmark::Shutdown();
  return 0;
}
