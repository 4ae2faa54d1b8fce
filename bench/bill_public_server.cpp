// The server behind bench/bill_public.sh.
//
// bill_public_server <folder>
//   Migrates a database in <folder>, seeds one establishment with Pix on a
//   CNPJ key, one table with an open bill of 30 lines and one manager,
//   builds the whole web server with every module and the bill read
//   limiters' maxima raised through their constructors (printed: the only
//   difference from production), trusts X-Forwarded-Proto from loopback for
//   the staff API, and serves plain HTTP on a loopback port. Prints
//   "token <table token>", "bill-id <id>", "staff <session cookie> <csrf>" and
//   the bound address as its last line of set-up, then serves until stdin
//   closes. The request log goes to stderr at Info, as in production.

#include <SQLiteCpp/SQLiteCpp.h>

#include <climits>
#include <iostream>
#include <string>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "env/system.h"
#include "features/bills/bills_web.h"
#include "features/modules.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "store/settings.h"
#include "sqlitestore/order_events_testing.h"
#include "web/server.h"

using namespace corvanel;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bill_public_server <folder>\n";
    return 2;
  }
  const std::string folder = argv[1];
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
    s.ServicePercentBP = 1000;
    s.PixEnabled = true;
    s.PixPublic = true;
    s.PixKey = "11.222.333/0001-81";
    s.PixMerchantName = "Casa";
    s.PixMerchantCity = "Recife";
  });
  const store::Table table = st.Areas().tables.CreateTable(est.ID, "Mesa 1");
  {
    auto conn = database->Writer().Acquire();
    conn->exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(est.ID) + ", 'Pratos')");
    for (int i = 1; i <= 30; ++i) {
      conn->exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" +
                 std::to_string(est.ID) + ", (SELECT MAX(id) FROM menu_categories), 'Prato da casa " +
                 std::to_string(i) + "', " + std::to_string(1990 + i * 100) + ")");
    }
  }
  // Thirty lines: one order of thirty dishes (an order takes at most 30 units).
  store::OrderInput order;
  {
    auto conn = database->Reader().Acquire();
    SQLite::Statement q(*conn, "SELECT id FROM menu_items ORDER BY id");
    while (q.executeStep()) order.Items.push_back({.ItemID = q.getColumn(0).getInt64(), .Quantity = 1});
  }
  st.Areas().orders.CreateOrder({}, est.ID, table.ID, order, std::chrono::system_clock::now());
  const store::BillView bill = *st.Areas().bills.TableBill(est.ID, table.ID);
  store::User manager{.EstablishmentID = est.ID, .Name = "Gerente", .Email = "gerente@casa.br", .PasswordHash = "x",
                      .Role = "manager"};
  st.users.CreateUser(manager);
  const auto [session, record] = accounts.Create(manager);

  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Info)));
  config::Config cfg;
  cfg.DB = file;
  cfg.PublicURL = "http://127.0.0.1:8080";
  cfg.TrustedProxy = "127.0.0.1/32";
  // The seeding is done: the server's modules join the order events themselves.
  st.orders.EndOrderEvents();
  auto srv = web::New(accounts, st, logging::Default(), cfg, [](web::Server& s) { return features::Modules(s); });

  // Every read of the run comes from one address and a handful of
  // visitors: the production maxima (6000 and 120 a minute) would refuse
  // most of them.
  web::limiter address(INT_MAX, 60s), visitor(INT_MAX, 60s);
  srv->Service<web::bills::billReads>().address = &address;
  srv->Service<web::bills::billReads>().visitor = &visitor;
  std::cout << "bill read limiter maxima per minute: address " << address.max << ", visitor " << visitor.max
            << " (production: 6000 and 120)" << std::endl;
  std::cout << "lines " << bill.Items.size() << std::endl;
  std::cout << "token " << table.PublicToken << std::endl;
  std::cout << "bill-id " << bill.ID << std::endl;
  std::cout << "staff " << session << ' ' << record.CSRFToken << std::endl;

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
