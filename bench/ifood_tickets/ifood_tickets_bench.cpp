// The iFood ticket store's costs on the worker's path, printed as plain
// figures:
//
//   ifood_tickets_bench
//
// 1. IFoodTickets over 500 unfinished and 1,000 finished tickets of 20 lines
//    each (the worker reads it every 2 s and decodes every unfinished
//    ticket): milliseconds per call and its share of the 2 s tick (aim: well
//    under 50 ms).
// 2. UpsertIFoodTicket of a new "CONFIRMED" 20-line ticket (ticket, kitchen
//    order, items, options, print mark, link) beside the same rows inserted
//    by raw SQLite in one transaction with its statements prepared once: the
//    ratio raw/upsert (aim: at least 0.5).

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/ifood_tickets.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "env/system.h"
#include "store/ifood_tickets_store.h"
#include "store/printers_store.h"
#include "store/settings.h"
#include "sqlitestore/order_events_testing.h"

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;

const std::string kMerchant = "3fa85f64-5717-4562-b3fc-2c963f66afa6";

// Pads n to twelve digits, giving a 36-character id that fits the buffer with its terminator.
// OrderID(12) ends in 000000000012.
std::string OrderID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "aaaaaaaa-bbbb-4ccc-8ddd-%012d", n);
  return buf;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Builds a ticket that depends only on its arguments: the same n gives the same external id, so
// callers count n up to get new tickets. Each of the 20 items has one option, so the raw insert
// writes 20 item rows and 20 option rows per ticket.
store::IFoodTicket Ticket(std::int64_t est, int n, const char* status) {
  store::IFoodTicket t;
  t.EstablishmentID = est;
  t.MerchantID = kMerchant;
  t.ExternalID = OrderID(n);
  t.DisplayID = std::to_string(1000 + n);
  t.Type = "DELIVERY";
  t.Fleet = "IFOOD";
  t.Status = status;
  for (int i = 0; i < 20; ++i) {
    store::IFoodTicketItem it;
    it.ExternalID = "line-" + std::to_string(i);
    it.CatalogID = "cat-" + std::to_string(i);
    it.Name = "Pizza grande de calabresa " + std::to_string(i);
    it.Quantity = 1 + i % 3;
    it.UnitPriceCents = 4590;
    // The option's 500 is added once per line, not per unit: for i = 1 the quantity is 2 and the
    // total 4590 * 2 + 500 = 9680.
    it.TotalCents = it.UnitPriceCents * it.Quantity + 500;
    it.Note = i % 4 == 0 ? "sem cebola, bem passada" : "";
    it.Options = {{.GroupName = "Borda", .Name = "Catupiry", .PriceDeltaCents = 500, .Kind = "addon"}};
    t.Items.push_back(std::move(it));
  }
  // Fixed amounts that agree with one another, 200000 + 790 = 200790, with the whole sum prepaid.
  // They are not added up from the items above.
  t.SubtotalCents = 200000;
  t.DeliveryCents = 790;
  t.TotalCents = 200790;
  t.PrepaidCents = 200790;
  t.Payments = {{.Method = "CREDIT", .Brand = "VISA", .ValueCents = 200790, .Prepaid = true}};
  t.Note = "Tocar a campainha";
  t.CreatedAt = *ifood::ParseRFC3339("2026-12-16T05:00:00Z");
  t.ExternalAt = *ifood::ParseRFC3339("2026-12-16T05:00:01.25Z");
  return t;
}

// A migrated database in its own temporary directory, with one establishment, its first station
// and a printer routed to that station. List and both halves of Upsert each build their own, so no
// measurement sees rows of another.
struct World {
  World() : database(db::OpenMigrated(dir / "bench.db")) {
    store::RegisterSettingsSections();
    st = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    store::sqlite::joinAllOrderEvents(*st);
    est = st->establishments.CreateEstablishment("Pizzaria", "pizzaria").ID;
    // Relies on a new establishment already having at least one station; front() on an empty list
    // is undefined.
    station = st->stations.Stations(est).front().ID;
    store::PrinterInput printer;
    printer.Name = "Cozinha";
    printer.Host = "127.0.0.1";
    const std::int64_t p = st->printers.CreatePrinter(est, printer, std::chrono::system_clock::now()).ID;
    // Done before a ticket is stored, so the upserts run in an establishment that has printing set
    // up.
    st->printers.SetPrinterRoutes(est, {{station, p, true}}, std::chrono::system_clock::now());
  }
  // Must stay ahead of database, whose initialiser uses the directory: members are built in the
  // order of declaration. They are destroyed in reverse, so the store goes first and the directory
  // last.
  db::TempDir dir;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<store::sqlite::Store> st;
  std::int64_t est = 0, station = 0;
};

// Fills the store, times IFoodTickets, then times the same SELECT with nothing decoded. The gap
// between the two figures is what the store adds on top of reading the rows. The counter n runs on
// through both loops, so tickets 1 to 1000 are concluded and 1001 to 1500 confirmed, with no
// external id repeated.
void List(World& w) {
  const auto now = std::chrono::system_clock::now();
  int n = 0;
  for (int i = 0; i < 1000; ++i) w.st->ifoodTickets.UpsertIFoodTicket(Ticket(w.est, ++n, "CONCLUDED"), now);
  for (int i = 0; i < 500; ++i) w.st->ifoodTickets.UpsertIFoodTicket(Ticket(w.est, ++n, "CONFIRMED"), now);
  // Lets SQLite refresh its planner statistics after the bulk load, so that queries can be planned
  // for the tables as they are now.
  w.database->Writer().Acquire().Exec("PRAGMA optimize");

  constexpr int kCalls = 20;
  std::size_t got = 0;
  w.st->ifoodTickets.IFoodTickets(w.est);  // warm the reader's statement cache
  const auto t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) got += w.st->ifoodTickets.IFoodTickets(w.est).size();
  const double ms = Seconds(Clock::now() - t0) / kCalls * 1e3;
  std::printf(
      "IFoodTickets, 500 open + 1,000 finished tickets of 20 lines: %.2f ms per call (%zu tickets), "
      "%.2f%% of the 2 s tick (aim: well under 50 ms)\n",
      ms, got / kCalls, ms / 2000 * 100);

  // The same statement on a raw connection, every column read but nothing
  // decoded: what the rows alone cost.
  SQLite::Database raw(w.database->Path(), SQLite::OPEN_READONLY);
  // Joined from the store's own constants, so this statement follows when the store's query
  // changes. It is prepared before the clock starts.
  SQLite::Statement st(
      raw, std::string(store::sqlite::kIFoodTicketSelect) + std::string(store::sqlite::kIFoodTicketListWhere));
  std::size_t bytes = 0;
  const auto r0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    st.bind(1, w.est);
    while (st.executeStep()) {
      // Copies each column out as text, because SQLite may leave a large value unread until it is
      // asked for. The byte sum puts the result to use.
      for (int c = 0; c < st.getColumnCount(); ++c) bytes += st.getColumn(c).getString().size();
    }
    // Needed before the next round can bind and step the statement again.
    st.reset();
  }
  std::printf("  the same rows read by raw SQLite without decoding: %.2f ms per call (%zu bytes)\n",
              Seconds(Clock::now() - r0) / kCalls * 1e3, bytes / kCalls);
}

// The statements of the raw insert, prepared once.
struct RawStatements {
  // Prepares the statements on one connection, which must outlive them and be the one RawInsert
  // runs on. Numbered parameters reuse a value: ?5 fills the order's confirmed, created and
  // updated times, and ?9 both times of an item. The ticket starts without an order id, which the
  // last statement fills in.
  explicit RawStatements(SQLite::Database& db)
      : ticket(db,
               "INSERT INTO ifood_tickets (establishment_id, merchant_id, external_id, display_id, status, "
               "station_id, created_at, external_at, data_json) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?)"),
        order(db,
              "INSERT INTO orders (establishment_id, table_id, status, note, total_cents, confirmed_at, created_at, "
              "updated_at, source, channel) VALUES (?1, ?2, 'pending', ?3, ?4, ?5, ?5, ?5, 'staff', 'delivery')"),
        item(db,
             "INSERT INTO order_items (order_id, establishment_id, station_id, name, unit_price_cents, quantity, "
             "note, position, created_at, updated_at, status, production_step, ifood_line_id) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, 'pending', '', ?10)"),
        option(db,
               "INSERT INTO order_item_options (order_item_id, group_name, name, price_delta_cents, kind) "
               "VALUES (?, ?, ?, ?, ?)"),
        mark(db, "INSERT INTO print_order_marks (order_id, establishment_id, created_at) VALUES (?, ?, ?)"),
        link(db, "UPDATE ifood_tickets SET order_id = ? WHERE id = ?") {}
  SQLite::Statement ticket, order, item, option, mark, link;
};

// The rows of one new confirmed ticket and its mirror, inserted directly.
void RawInsert(SQLite::Database& db, RawStatements& s, std::int64_t est, std::int64_t table, std::int64_t station,
               const store::IFoodTicket& t, const std::string& doc, const std::string& at) {
  // Parents are written before their children, because each child row needs the id SQLite has just
  // given its parent: ticket, order, then each item with its options, then the mark and the link.
  SQLite::Statement *ticket = &s.ticket, *order = &s.order, *item = &s.item, *option = &s.option, *mark = &s.mark,
                    *link = &s.link;
  // Resets after each run, so the same statement can be bound again for the next row.
  auto run = [](SQLite::Statement& st) {
    st.exec();
    st.reset();
  };
  // One transaction per ticket, so every measured insert carries the cost of its own commit.
  db.exec("BEGIN IMMEDIATE");
  ticket->bind(1, est);
  ticket->bind(2, t.MerchantID);
  ticket->bind(3, t.ExternalID);
  ticket->bind(4, t.DisplayID);
  ticket->bind(5, t.Status);
  // The same two moments that Ticket parses into CreatedAt and ExternalAt, here already as text.
  ticket->bind(6, "2026-12-16T05:00:00Z");
  ticket->bind(7, "2026-12-16T05:00:01.25Z");
  ticket->bind(8, doc);
  run(*ticket);
  // Read straight away, since the connection remembers only its latest insert and the order's row
  // would replace this id.
  const std::int64_t ticketID = db.getLastInsertRowid();
  order->bind(1, est);
  order->bind(2, table);
  order->bind(3, t.Note);
  // The kitchen order carries the subtotal, 200000, without the delivery fee.
  order->bind(4, t.SubtotalCents);
  order->bind(5, at);
  run(*order);
  const std::int64_t orderID = db.getLastInsertRowid();
  for (std::size_t i = 0; i < t.Items.size(); ++i) {
    const auto& l = t.Items[i];
    item->bind(1, orderID);
    item->bind(2, est);
    item->bind(3, station);
    item->bind(4, l.Name);
    item->bind(5, l.UnitPriceCents);
    item->bind(6, l.Quantity);
    item->bind(7, l.Note);
    // Positions count from 0, in the order of the ticket's items.
    item->bind(8, static_cast<int>(i));
    item->bind(9, at);
    item->bind(10, l.ExternalID);
    run(*item);
    // Kept before the options are inserted, as each of those changes the last row id.
    const std::int64_t itemID = db.getLastInsertRowid();
    for (const auto& o : l.Options) {
      option->bind(1, itemID);
      option->bind(2, o.GroupName);
      option->bind(3, o.Name);
      option->bind(4, o.PriceDeltaCents);
      option->bind(5, o.Kind);
      run(*option);
    }
  }
  mark->bind(1, orderID);
  mark->bind(2, est);
  mark->bind(3, at);
  run(*mark);
  // Only now are both ids known, so the ticket is pointed at its order by an update.
  link->bind(1, orderID);
  link->bind(2, ticketID);
  run(*link);
  db.exec("COMMIT");
}

// Each half starts from its own World and stores tickets 1 to 300 one by one. The clock runs only
// around the insert itself, so building the tickets is not counted on either side.
void Upsert() {
  constexpr int kTickets = 300;
  double ours = 0, raw = 0;
  {
    World w;
    int n = 0;
    for (int i = 0; i < kTickets; ++i) {
      const store::IFoodTicket t = Ticket(w.est, ++n, "CONFIRMED");
      const auto now = std::chrono::system_clock::now();
      const auto t0 = Clock::now();
      w.st->ifoodTickets.UpsertIFoodTicket(t, now);
      ours += Seconds(Clock::now() - t0);
    }
  }
  {
    World w;
    // The technical table the mirror uses, made once as the first upsert would.
    w.st->ifoodTickets.UpsertIFoodTicket(Ticket(w.est, 100000, "CONFIRMED"), std::chrono::system_clock::now());
    // The ticket stored just above has number 100000, outside the 1 to 300 used below, so no
    // external id repeats. The connection is held to the end of the block and, declared after w,
    // is given back before the database closes.
    auto conn = w.database->Writer().Acquire();
    // This World has one establishment, so no filter on it is needed. Without a matching table MIN
    // yields NULL, which reads as 0.
    const std::int64_t table = conn->execAndGet("SELECT MIN(id) FROM tables WHERE kind = 'web'").getInt64();
    // Prepared once outside the clock, and declared after conn so that the statements are
    // finalised before the connection is given back.
    RawStatements statements(*conn);
    int n = 0;
    for (int i = 0; i < kTickets; ++i) {
      const store::IFoodTicket t = Ticket(w.est, ++n, "CONFIRMED");
      // The document and the time stamp are made before the clock starts, so the raw figure covers
      // SQLite work alone, while the upsert's figure includes all it does itself.
      const std::string doc = store::sqlite::encodeIFoodTicket(t);
      const std::string at = store::sqlite::stamp(std::chrono::system_clock::now());
      const auto t0 = Clock::now();
      RawInsert(*conn, statements, w.est, table, w.station, t, doc, at);
      raw += Seconds(Clock::now() - t0);
    }
  }
  // Below 1 the upsert is the slower one: 0.6 ms raw against 1.0 ms gives 0.60, which meets the
  // aim.
  std::printf(
      "UpsertIFoodTicket of a new CONFIRMED 20-line ticket with its mirror: %.3f ms; raw SQLite: %.3f ms; "
      "ratio raw/upsert %.2f (aim >= 0.5)\n",
      ours / kTickets * 1e3, raw / kTickets * 1e3, raw / ours);
}

}  // namespace

int main() {
  {
    // The inner block closes this database and removes its directory before Upsert opens its own.
    World w;
    List(w);
  }
  Upsert();
}
