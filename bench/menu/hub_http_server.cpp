// The server behind bench/menu/hub_http.sh.
//
// hub_http_server serve <folder>
//   Migrates a database in <folder>, seeds one establishment with the menu of
//   bench/menu (30 categories of 10 items, each with 3 options, 2 tags and 2
//   allergens), 60 tables in 3 sectors (every fourth with an open call and
//   every third with an open staff order) and a waiter with a signed-in
//   session, builds the whole web server with every module in development
//   mode and serves it on a loopback port. Prints "session <cookie value>",
//   then the bound address as the last line of set-up, and serves until
//   stdin closes. The request log goes to stderr at Info, as in production.

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "env/system.h"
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

constexpr int kCategories = 30;
constexpr int kItemsPerCategory = 10;
constexpr int kTables = 60;

int serve(const std::string& folder) {
  const std::string file = folder + "/corvanel.db";
  std::unique_ptr<db::DB> database = db::Open(file);
  db::MigrateUpTo(database->Writer());
  store::RegisterSettingsSections();
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  store::sqlite::joinAllOrderEvents(st);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(env::SystemNow)});

  const store::Establishment est = st.establishments.CreateEstablishment("Casa", "casa");
  st.Areas().establishments.UpdateSettings(est.ID, [](store::Settings& s) { s.StaffOrdersEnabled = true; });

  const std::vector<store::MenuTag> tags = st.menuExtras.MenuTags(est.ID);
  std::int64_t firstItem = 0;
  for (int c = 0; c < kCategories; ++c) {
    const auto category = st.menu.CreateCategory(est.ID, "Categoria " + std::to_string(c)).ID;
    for (int i = 0; i < kItemsPerCategory; ++i) {
      store::MenuItem item{
          .CategoryID = category,
          .Name = "Item " + std::to_string(i),
          .Description = "Descrição do item com alguns ingredientes",
          .PriceCents = 1500 + i * 100,
          .Tags = {{.ID = tags[static_cast<std::size_t>(i) % 4].ID}, {.ID = tags[static_cast<std::size_t>(i + 1) % 4].ID}},
          .Options = {{.GroupName = "Tamanho", .Name = "Pequeno", .Kind = "variation", .PriceDeltaCents = 0},
                      {.GroupName = "Tamanho", .Name = "Grande", .Kind = "variation", .PriceDeltaCents = 500},
                      {.GroupName = "Extras", .Name = "Queijo", .Kind = "addon", .PriceDeltaCents = 300}},
          .Allergens = {{"milk", "contains"}, {"wheat", "may_contain"}},
          .Kcal = 450,
          .Serving = "300 g",
          .PrepMinutes = 20};
      st.menu.CreateItem(est.ID, item);
      if (firstItem == 0) firstItem = item.ID;
    }
  }

  store::User waiter{.EstablishmentID = est.ID, .Name = "Garçom", .Email = "garcom@casa.br", .PasswordHash = "x",
                     .Role = "waiter"};
  st.users.CreateUser(waiter);
  auto [cookie, session] = accounts.Create(waiter);

  std::vector<std::int64_t> sectors;
  for (const char* name : {"Salão", "Varanda", "Bar"})
    sectors.push_back(st.establishments.CreateSector(est.ID, name).ID);
  store::OrderInput cart;
  cart.Items.push_back(store::OrderInputItem{.ItemID = firstItem, .Quantity = 1, .OptionIDs = {}});
  const std::int64_t variation = st.menu.Item(est.ID, firstItem).Options[0].ID;
  cart.Items[0].OptionIDs = {variation};
  {
    SQLite::Database conn(file, SQLite::OPEN_READWRITE);
    for (int t = 1; t <= kTables; ++t) {
      const store::Table table = st.Areas().tables.CreateTable(est.ID, std::to_string(t));
      st.establishments.SetTableSector(est.ID, table.ID, sectors[static_cast<std::size_t>(t) % sectors.size()]);
      if (t % 4 == 0) {
        SQLite::Statement call(conn, "INSERT INTO calls (establishment_id, table_id, type, status, created_at) "
                                     "VALUES (?, ?, 'bill', 'pending', strftime('%Y-%m-%dT%H:%M:%fZ','now'))");
        call.bind(1, est.ID);
        call.bind(2, table.ID);
        call.exec();
      }
      if (t % 3 == 0) {
        st.orders.CreateOrder(store::OrderContext{.StaffAuthor = waiter.ID}, est.ID, table.ID, cart,
                              std::chrono::system_clock::now());
      }
    }
  }

  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Info)));
  config::Config cfg;
  cfg.DB = file;
  cfg.Dev = true;
  cfg.PublicURL = "http://127.0.0.1:8080";
  // The seeding is done: the server's modules join the order events themselves.
  st.orders.EndOrderEvents();
  auto srv = web::New(accounts, st, logging::Default(), cfg, [](web::Server& s) { return features::Modules(s); });

  std::cout << "session " << cookie << std::endl;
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
  if (argc != 3 || std::string(argv[1]) != "serve") {
    std::cerr << "usage: hub_http_server serve <folder>" << std::endl;
    return 2;
  }
  try {
    return serve(argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "hub_http_server: " << e.what() << std::endl;
    return 1;
  }
}
