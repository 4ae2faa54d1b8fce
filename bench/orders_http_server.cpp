// The server behind bench/orders_http.sh.
//
// orders_http_server serve <folder> <open orders> [<tables>]
//   Migrates a database in <folder>, seeds one establishment (guest and staff
//   orders on, no limit on a table's open orders so that every order of a
//   run stays open) with one table, one menu item and a waiter with a
//   signed-in session, places <open orders> staff orders of 4 lines on that
//   table, adds <tables> more tables (default 64) for the runs that spread
//   their orders (their ids go to <folder>/tables.txt, their guest tokens to
//   <folder>/tokens.txt, one a line), builds the whole web server with every
//   module in development mode (plain HTTP is allowed on /api/orders) and the
//   guest limiters' maxima raised (one address posts every guest order), and
//   serves it on a loopback port. Prints, one a line, "session <cookie
//   value>", "csrf <token>", "table <id>", "item <id>", then the bound
//   address as the last line of set-up, and serves until stdin closes. The
//   request log goes to stderr at Info, as in production.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <iostream>
#include <string>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "env/system.h"
#include "features/guest/presence.h"
#include "features/modules.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "store/settings.h"
#include "sqlitestore/order_events_testing.h"
#include "web/server.h"

namespace {

using namespace corvanel;

// Creates `count` tables "Mesa 2" … after the first one, in batches of the
// store's largest size, and writes their ids and guest tokens.
void seedTables(store::sqlite::Store& st, const std::string& folder, std::int64_t est, std::int64_t count) {
  for (std::int64_t first = 2; first < count + 2; first += 200) {
    st.Areas().tables.CreateTablesBatch(est, "Mesa", first, std::min(count + 1, first + 199), std::nullopt);
  }
  std::ofstream ids(folder + "/tables.txt");
  std::ofstream tokens(folder + "/tokens.txt");
  SQLite::Database conn(folder + "/corvanel.db", SQLite::OPEN_READONLY);
  SQLite::Statement q(conn,
                      "SELECT id, public_token FROM tables WHERE establishment_id = ? AND kind = 'table' "
                      "AND label <> '1' ORDER BY id");
  q.bind(1, est);
  while (q.executeStep()) {
    ids << q.getColumn(0).getInt64() << '\n';
    tokens << q.getColumn(1).getString() << '\n';
  }
}

int serve(const std::string& folder, int openOrders, int tables) {
  const std::string file = folder + "/corvanel.db";
  std::unique_ptr<db::DB> database = db::Open(file);
  db::MigrateUpTo(database->Writer());
  store::RegisterSettingsSections();
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  store::sqlite::joinAllOrderEvents(st);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(env::SystemNow)});

  const store::Establishment est = st.establishments.CreateEstablishment("Casa", "casa");
  st.Areas().establishments.UpdateSettings(est.ID, [](store::Settings& s) {
    s.OrdersEnabled = true;
    s.StaffOrdersEnabled = true;
    s.OrdersMaxOpenPerTable = INT_MAX;
  });
  const store::Table table = st.Areas().tables.CreateTable(est.ID, "1");
  seedTables(st, folder, est.ID, tables);
  std::int64_t item = 0;
  {
    SQLite::Database conn(file, SQLite::OPEN_READWRITE);
    SQLite::Statement cat(conn, "INSERT INTO menu_categories (establishment_id, name) VALUES (?, 'Pratos')");
    cat.bind(1, est.ID);
    cat.exec();
    SQLite::Statement it(conn,
                         "INSERT INTO menu_items (establishment_id, category_id, name, price_cents) "
                         "VALUES (?, (SELECT MAX(id) FROM menu_categories), 'Pastel', 700)");
    it.bind(1, est.ID);
    it.exec();
    item = conn.getLastInsertRowid();
  }
  store::User waiter{.EstablishmentID = est.ID, .Name = "Garçom", .Email = "garcom@casa.br", .PasswordHash = "x",
                     .Role = "waiter"};
  st.users.CreateUser(waiter);
  auto [cookie, session] = accounts.Create(waiter);

  store::OrderInput cart;
  for (int i = 0; i < 4; ++i) cart.Items.push_back(store::OrderInputItem{.ItemID = item, .Quantity = 1});
  for (int i = 0; i < openOrders; ++i) {
    st.orders.CreateOrder(store::OrderContext{.StaffAuthor = waiter.ID}, est.ID, table.ID, cart,
                          std::chrono::system_clock::now());
  }

  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Info)));
  config::Config cfg;
  cfg.DB = file;
  cfg.Dev = true;
  cfg.PublicURL = "http://127.0.0.1:8080";
  // Every guest order of a run comes from one address and a few guest
  // identities: the production maxima would refuse them after a dozen.
  web::guest::guestMaxima raised{INT_MAX, INT_MAX, INT_MAX, INT_MAX};
  // The seeding is done: the server's modules join the order events themselves.
  st.orders.EndOrderEvents();
  auto srv = web::New(accounts, st, logging::Default(), cfg,
                      [&](web::Server& s) { return features::ModulesWithGuestMaxima(s, raised); });
  srv->Service<web::guest::GuestGate>().Limits().token.maxKeys = INT_MAX;

  std::cout << "session " << cookie << "\ncsrf " << session.CSRFToken << "\ntable " << table.ID << "\nitem " << item
            << std::endl;
  httpd::Server http(srv->Handler(), srv->TransportOptions());
  std::cout << http.Listen("127.0.0.1:0") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  http.OnShutdown([&] { srv->CloseStreams(); });
  http.Shutdown(httpd::Clock::now() + std::chrono::seconds(5));
  srv->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: orders_http_server serve <folder> <open orders> [<tables>]";
  if ((argc != 4 && argc != 5) || std::string(argv[1]) != "serve") {
    std::cerr << usage << std::endl;
    return 2;
  }
  try {
    return serve(argv[2], std::stoi(argv[3]), argc == 5 ? std::stoi(argv[4]) : 64);
  } catch (const std::exception& e) {
    std::cerr << "orders_http_server: " << e.what() << std::endl;
    return 1;
  }
}
