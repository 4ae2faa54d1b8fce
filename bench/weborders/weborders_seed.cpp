/*
 * Fills a database with one establishment, its menu and users, a month of past table orders and
 * 300 web orders in mixed states, as data for a benchmark. seedBoard drives the work: it first
 * sets board, staff and courier, which the later steps read, then builds the menu, the history and
 * the web orders. Web orders are created and accepted through the store, while rejected, expired,
 * dispatched and paid states are written as plain SQL, so that SQL has to follow the schema by
 * hand. Cart contents depend only on a running number and times only on now, so runs differ in
 * their timestamps and not in their mix.
 */
#include "weborders_seed.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "db/db.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/store.h"

namespace corvanel::bench {

using namespace std::chrono;
using store::sqlite::stamp;

void WebOrdersSeeder::exec(const std::string& sql) { database.Writer().Acquire()->exec(sql); }
// Acquires the writer anew for each statement, so a SELECT MAX(id) after an INSERT names the new
// row only as long as nothing else inserts into that table in between.
std::int64_t WebOrdersSeeder::scalar(const std::string& sql) {
  return database.Writer().Acquire()->execAndGet(sql).getInt64();
}

std::int64_t WebOrdersSeeder::establishment(const char* name, const char* slug) {
  const std::int64_t est = st.establishments.CreateEstablishment(name, slug).ID;
  // The settings are spliced into a quoted SQL literal, so the constant must not contain a single
  // quote.
  exec(std::string("UPDATE establishments SET settings_json = '") + kWebBoardSettings + "' WHERE id = " + id(est));
  return est;
}

std::int64_t WebOrdersSeeder::user(std::int64_t est, const std::string& name, const char* role) {
  store::User u;
  u.EstablishmentID = est;
  u.Name = name;
  u.Email = name + "@example.com";
  u.PasswordHash = "x";
  u.Role = role;
  // CreateUser fills in u.ID, which is why u is a named object that is read after the call.
  st.users.CreateUser(u);
  return u.ID;
}

// Takes 1 to 5 items: names and prices hold five entries, and both add-ons are attached to
// items[0]. The ids, names and prices are kept in parallel vectors, which cart indexes together.
WebOrdersMenu WebOrdersSeeder::menu(std::int64_t est, int items) {
  exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + id(est) + ", 'Pratos')");
  const std::string category = id(scalar("SELECT MAX(id) FROM menu_categories"));
  static const char* names[] = {"Hambúrguer da casa", "Batata rústica", "Refrigerante lata", "Pudim", "Salada"};
  static const std::int64_t prices[] = {3200, 1800, 700, 1200, 2600};
  WebOrdersMenu m;
  for (int i = 0; i < items; ++i) {
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + id(est) + ", " +
         category + ", '" + names[i] + "', " + id(prices[i]) + ")");
    m.items.push_back(scalar("SELECT MAX(id) FROM menu_items"));
    m.names.push_back(names[i]);
    m.prices.push_back(prices[i]);
  }
  auto addon = [&](const char* name, std::int64_t delta, int position) {
    exec("INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind, position) VALUES (" +
         id(m.items[0]) + ", 'Adicionais', '" + name + "', " + id(delta) + ", 'addon', " + id(position) + ")");
    return scalar("SELECT MAX(id) FROM menu_item_options");
  };
  m.bacon = addon("Bacon", 300, 0);
  m.cheese = addon("Queijo extra", 200, 1);
  return m;
}

// Builds the same cart for the same n. lines must not exceed the number of menu items. With 4
// lines and add-ons the subtotal is 3700 + 1800 + 2 * 700 + 1200 = 8100 cents; without add-ons it
// is 7600.
store::WebOrderInput WebOrdersSeeder::cart(const WebOrdersMenu& m, int n, std::size_t lines, bool addons) {
  store::WebOrderInput in;
  in.Mode = n % 3 == 0 ? "delivery" : "pickup";
  for (std::size_t i = 0; i < lines; ++i) {
    store::WebOrderLine l{
        .ItemID = m.items[i], .Quantity = i == 2 ? 2 : 1, .Name = m.names[i], .UnitPriceCents = m.prices[i]};
    if (i == 1) l.Note = "sem sal, por favor";
    if (i == 0 && addons) {
      l.OptionIDs = {m.bacon, m.cheese};
      // 500 is the sum of the two option deltas below, 300 + 200, and must change with them and
      // with the prices set in menu.
      l.UnitPriceCents += 500;
      l.Options = {{.GroupName = "Adicionais", .Name = "Bacon", .PriceDeltaCents = 300, .Kind = "addon"},
                   {.GroupName = "Adicionais", .Name = "Queijo extra", .PriceDeltaCents = 200, .Kind = "addon"}};
    }
    in.SubtotalCents += l.UnitPriceCents * l.Quantity;
    in.Lines.push_back(std::move(l));
  }
  if (in.Mode == "delivery") {
    in.DeliveryFeeCents = 700;
    in.DeliveryMinutes = 35;
    in.District = "Vila Mariana";
    in.Street = "Rua Domingos de Morais";
    in.HouseNumber = std::to_string(100 + n);
    in.Complement = n % 2 ? "apto 42" : "";
    in.Reference = "em frente à padaria";
  }
  static const char* methods[] = {"pix", "card", "cash"};
  // The mode also follows n % 3, so deliveries are always paid by pix, and card and cash occur
  // only on pickups.
  in.PaymentMethod = methods[n % 3];
  if (in.PaymentMethod == "cash") in.ChangeForCents = 20000;
  in.PrepMinutes = 25;
  in.Note = n % 4 == 0 ? "Sem talheres" : "";
  in.Name = "Cliente " + std::to_string(n);
  in.Phone = "(11) 9" + std::to_string(80000000 + n);
  in.Consent = true;
  return in;
}

std::int64_t WebOrdersSeeder::create(const store::WebOrderInput& in, store::Time at) {
  return st.webOrders.CreateWebOrder({.ClientLang = "pt-BR"}, board, in, at).ID;
}

// Oldest web orders first.
void WebOrdersSeeder::seedBoard() {
  board = establishment("Cantina", "cantina");
  staff = user(board, "Ana", "waiter");
  courier = user(board, "Davi", "courier");
  const WebOrdersMenu m = menu(board, 4);
  seedHistory(m);
  int n = 0;
  auto accept = [&](std::int64_t webOrderID, store::Time at) {
    // OrderID is dereferenced unchecked, so the web order must be one that accepting turns into an
    // order.
    return *st.webOrders.AcceptWebOrder({}, board, webOrderID, staff, at).OrderID;
  };

  // 40 closed: 30 delivered through the kitchen, 5 rejected, 5 expired.
  for (int k = 0; k < 40; ++k, ++n) {
    // The last of these is created 234 minutes after the first, 7 h 06 min before now, so it still
    // precedes the next batch, which starts 6 hours back.
    const store::Time created = now - hours(11) + minutes(6 * k);
    const std::int64_t web = create(cart(m, n, 4, n % 2 == 0), created);
    if (k < 30) {
      const std::int64_t order = accept(web, created + minutes(2));
      st.orders.StartStationItems(board, order, std::nullopt, "Cozinha", created + minutes(5));
      st.orders.ReadyStationItems(board, order, std::nullopt, "Cozinha", created + minutes(20));
      st.orders.DeliverOrder(board, order, staff, created + minutes(25));
    } else {
      // k runs from 30 to 39 here, so the odd values give 5 rejected and the even ones 5 expired.
      const bool rejected = k % 2 == 1;
      const std::string closed = stamp(created + minutes(10));
      // erase_after lies 24 hours past closing. For k = 30 the order closed 7 h 50 min ago, which
      // puts it 16 h 10 min in the future.
      exec(std::string("UPDATE web_orders SET status = '") + (rejected ? "rejected" : "expired") + "', closed_at = '" +
           closed + "', updated_at = '" + closed + "', closed_by = " + (rejected ? id(staff) : "NULL") +
           ", close_note = '" + (rejected ? "Fora da área de entrega" : "") + "', erase_after = '" +
           stamp(created + minutes(10) + hours(24)) + "' WHERE id = " + id(web));
    }
  }

  // 200 in the kitchen: pending, preparing or ready (the ready deliveries
  // out with a courier); every other one paid on a bill of 2 payments.
  for (int j = 0; j < 200; ++j, ++n) {
    // Spacing of 90 seconds puts the last one 61.5 minutes before now, just ahead of the final
    // batch.
    const store::Time created = now - hours(6) + seconds(90 * j);
    const store::WebOrderInput in = cart(m, n, 4, n % 2 == 0);
    const std::int64_t web = create(in, created);
    const std::int64_t order = accept(web, created + minutes(3));
    // Of each four orders, remainders 0 and 3 stay pending, 1 is started, and 2 is started and
    // then made ready.
    if (j % 4 == 1 || j % 4 == 2) {
      st.orders.StartStationItems(board, order, std::nullopt, "Cozinha", created + minutes(8));
    }
    if (j % 4 == 2) {
      st.orders.ReadyStationItems(board, order, std::nullopt, "Cozinha", created + minutes(25));
      if (in.Mode == "delivery") {
        exec("UPDATE web_orders SET dispatched_at = '" + stamp(created + minutes(27)) +
             "', dispatched_by = " + id(staff) + ", courier_id = " + id(courier) + " WHERE id = " + id(web));
      }
    }
    // Even j means remainder 0 or 2, so paid orders are pending or ready, never preparing.
    if (j % 2 == 0) {
      // A web order's bill sits on the technical table, and that table can
      // hold one open bill only: these are closed, which the read ignores.
      const std::string paid = stamp(created + minutes(4));
      exec("INSERT INTO bills (establishment_id, table_id, status, opened_at, updated_at, closed_at) VALUES (" +
           id(board) + ", (SELECT table_id FROM orders WHERE id = " + id(order) + "), 'closed', '" + paid + "', '" +
           paid + "', '" + paid + "')");
      const std::int64_t bill = scalar("SELECT MAX(id) FROM bills");
      // Even j also means even n, so these carts have add-ons: 8100 cents for a pickup, 8100 + 700
      // = 8800 for a delivery.
      const std::int64_t total = in.SubtotalCents + in.DeliveryFeeCents;
      // The second payment takes total - total / 2, so the two add up to the total even if it is
      // odd. A pickup gives 4050 + 4050, with 5250 tendered for the cash half.
      exec(
          "INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, tip_cents, tendered_cents, "
          "txid, received_at, received_by) VALUES (" +
          id(bill) + ", " + id(board) + ", 'pix', " + id(total / 2) + ", 0, NULL, 'E1234567890', '" + paid + "', " +
          id(staff) + "), (" + id(bill) + ", " + id(board) + ", 'cash', " + id(total - total / 2) + ", 200, " +
          id(total - total / 2 + 1200) + ", '', '" + stamp(created + minutes(5)) + "', " + id(staff) + ")");
      exec("UPDATE web_orders SET bill_id = " + id(bill) + " WHERE id = " + id(web));
    }
  }

  // 60 received in the last hour.
  for (int r = 0; r < 60; ++r, ++n) create(cart(m, n, 4, n % 2 == 0), now - minutes(60) + minutes(r));
}

// The board establishment's dining room over the 30 days before: 3,000
// delivered table orders of 4 lines, the first two with both add-ons. No
// board lists them, but they are what the order tables hold in a running
// restaurant, and the planner statistics see them: without them every read
// of options by line would plan for a tiny table and scan it whole, and
// the acceptance benchmark, which adds to it, would slow with its
// iterations.
void WebOrdersSeeder::seedHistory(const WebOrdersMenu& m) {
  const std::string e = id(board);
  const std::string table = id(st.tables.CreateTable(board, "Mesa 1").ID);
  // Counting from 0 to 2999 gives 3,000 rows, and 864 seconds apart is 100 a day for 30 days.
  // Starting 31 days back ends the history about a day before now, clear of the web orders.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
      "INSERT INTO orders (establishment_id, table_id, status, total_cents, created_at, updated_at, closed_at) "
      "SELECT " +
      e + ", " + table + ", 'delivered', 8400, at, at, at FROM (SELECT strftime('%Y-%m-%dT%H:%M:%fZ', '" +
      stamp(now - hours(24 * 31)) + "', '+' || (i * 864) || ' seconds') AS at FROM n)");
  // SQLite names the columns of a VALUES list column1, column2 and so on; here they are position,
  // item id, name and price.
  std::string lines = "VALUES ";
  for (std::size_t i = 0; i < m.items.size(); ++i) {
    lines += (i ? ", (" : "(") + std::to_string(i) + ", " + id(m.items[i]) + ", '" + m.names[i] + "', " +
             id(m.prices[i]) + ")";
  }
  // Joins every order of the new table with every menu line, 3,000 * 4 = 12,000 rows. The sort
  // inserts the lines of one order next to each other, in position order.
  exec(
      "INSERT INTO order_items (order_id, establishment_id, menu_item_id, name, unit_price_cents, quantity, status, "
      "position, created_at, updated_at) SELECT o.id, " +
      e +
      ", l.column2, l.column3, l.column4, 1, 'delivered', "
      "l.column1, o.created_at, o.created_at FROM orders o, (" +
      lines + ") l WHERE o.table_id = " + table + " ORDER BY o.id, l.column1");
  // Two lines per order with two add-ons each give another 12,000 rows. Sorting by price delta
  // downwards puts Bacon before Queijo extra, the order used in menu and cart.
  exec(
      "INSERT INTO order_item_options (order_item_id, group_name, name, price_delta_cents, kind) "
      "SELECT oi.id, 'Adicionais', a.column1, a.column2, 'addon' FROM order_items oi JOIN orders o ON o.id = "
      "oi.order_id, (VALUES ('Bacon', 300), ('Queijo extra', 200)) a WHERE o.table_id = " +
      table + " AND oi.position < 2 ORDER BY oi.id, a.column2 DESC");
}

}  // namespace corvanel::bench
