// The server behind bench/orders_http.sh.
//
// orders_http_server serve <folder> <open orders>
//   Migrates a database in <folder>, seeds one establishment (guest and staff
//   orders on) with one table, one menu item and a waiter with a signed-in
//   session, places <open orders> staff orders of 4 lines, builds the whole
//   web server with every module in development mode (plain HTTP is allowed
//   on /api/orders) and serves it on a loopback port. Prints, one a line,
//   "session <cookie value>", "csrf <token>", "table <id>", "item <id>",
//   then the bound address as the last line of set-up, and serves until
//   stdin closes. The request log goes to stderr at Info, as in production.

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <iostream>
#include <string>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "features/modules.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "store/settings.h"
#include "store/sqlite/order_hooks.h"
#include "store/sqlite/store.h"
#include "web/server.h"

namespace {

using namespace corvanel;

int serve(const std::string& folder, int openOrders) {
  const std::string file = folder + "/corvanel.db";
  std::unique_ptr<db::DB> database = db::Open(file);
  db::MigrateUpTo(database->Writer());
  store::RegisterSettingsSections();
  store::sqlite::Store st(database->Writer(), database->Reader());
  store::sqlite::registerOrderHooks(st.OrderHooks());
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff)});

  const store::Establishment est = st.establishments.CreateEstablishment("Casa", "casa");
  st.Areas().establishments.UpdateSettings(est.ID, [](store::Settings& s) {
    s.OrdersEnabled = true;
    s.StaffOrdersEnabled = true;
  });
  const store::Table table = st.Areas().tables.CreateTable(est.ID, "1");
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
  auto srv = web::New(accounts, st, logging::Default(), cfg, [](web::Server& s) { return features::Modules(s); });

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
  const std::string usage = "usage: orders_http_server serve <folder> <open orders>";
  if (argc != 4 || std::string(argv[1]) != "serve") {
    std::cerr << usage << std::endl;
    return 2;
  }
  try {
    return serve(argv[2], std::stoi(argv[3]));
  } catch (const std::exception& e) {
    std::cerr << "orders_http_server: " << e.what() << std::endl;
    return 1;
  }
}
