// The server behind bench/menu_page.sh.
//
// menu_page_server <folder>
//   Migrates a database in <folder> and seeds one establishment ("casa")
//   with the menu of bench/menu: 30 categories of 10 items, each with two
//   tags, three options, two allergens, nutrition and a photo path; English
//   offered and every category, item name and description, option group and
//   option translated into English; orders on; one table. A second
//   establishment ("app") holds the same menu in the app-style presentation,
//   with orders on and one table. Builds the whole web server with every
//   module and serves plain HTTP on a loopback port. Prints "token <table
//   token>", "apptoken <the app establishment's table token>" and then the
//   bound address as its last line of set-up, and serves until stdin closes. The request log goes to stderr
//   at Info, as in production.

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
#include "sqlitestore/order_events_testing.h"
#include "web/server.h"

namespace {

using namespace corvanel;

constexpr int kCategories = 30;
constexpr int kItemsPerCategory = 10;

void seedMenu(store::sqlite::Store& st, std::int64_t est) {
  store::Areas a = st.Areas();
  const std::vector<store::MenuTag> tags = a.menuExtras.MenuTags(est);
  std::vector<store::TranslationChange> en;
  for (int c = 0; c < kCategories; ++c) {
    const auto category = a.menu.CreateCategory(est, "Categoria " + std::to_string(c)).ID;
    en.push_back({{"category", category, "name", "", ""}, "Category " + std::to_string(c)});
    for (int i = 0; i < kItemsPerCategory; ++i) {
      store::MenuItem item{
          .CategoryID = category,
          .Name = "Item " + std::to_string(i),
          .Description = "Descrição do item com alguns ingredientes",
          .PriceCents = 1500 + i * 100,
          .ImagePath = std::to_string(est) + "/foto.jpg",
          .Featured = i == 0,
          .Tags = {{.ID = tags[static_cast<std::size_t>(i) % tags.size()].ID},
                   {.ID = tags[static_cast<std::size_t>(i + 1) % tags.size()].ID}},
          .Options = {{.GroupName = "Tamanho", .Name = "Pequeno", .Kind = "variation", .PriceDeltaCents = 0},
                      {.GroupName = "Tamanho", .Name = "Grande", .Kind = "variation", .PriceDeltaCents = 500},
                      {.GroupName = "Extras", .Name = "Queijo", .Kind = "addon", .PriceDeltaCents = 300}},
          .Allergens = {{"milk", "contains"}, {"wheat", "may_contain"}},
          .Kcal = 450,
          .Serving = "300 g",
          .PrepMinutes = 20};
      a.menu.CreateItem(est, item);
      const std::int64_t id = item.ID;
      en.push_back({{"item", id, "name", "", ""}, "Dish " + std::to_string(c) + "." + std::to_string(i)});
      en.push_back({{"item", id, "description", "", ""}, "A dish with a few ingredients"});
      en.push_back({{"option", id, "group", "Tamanho", ""}, "Size"});
      en.push_back({{"option", id, "group", "Extras", ""}, "Extras"});
      en.push_back({{"option", id, "option", "Tamanho", "Pequeno"}, "Small"});
      en.push_back({{"option", id, "option", "Tamanho", "Grande"}, "Large"});
      en.push_back({{"option", id, "option", "Extras", "Queijo"}, "Cheese"});
    }
  }
  a.translations.SaveTranslations(est, "en", en);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: menu_page_server <folder>\n";
    return 2;
  }
  const std::string file = std::string(argv[1]) + "/corvanel.db";
  std::unique_ptr<db::DB> database = db::Open(file);
  db::MigrateUpTo(database->Writer());
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  store::sqlite::joinAllOrderEvents(st);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(env::SystemNow)});
  const store::Establishment est = st.establishments.CreateEstablishment("Casa", "casa");
  st.Areas().establishments.UpdateSettings(est.ID, [](store::Settings& s) {
    s.OrdersEnabled = true;
    s.Languages = {"en"};
  });
  seedMenu(st, est.ID);
  const store::Table table = st.Areas().tables.CreateTable(est.ID, "Mesa 1");
  std::cout << "token " << table.PublicToken << std::endl;

  const store::Establishment app = st.establishments.CreateEstablishment("App", "app");
  st.Areas().establishments.UpdateSettings(app.ID, [](store::Settings& s) {
    s.OrdersEnabled = true;
    s.Languages = {"en"};
    s.MenuStyle = "app";
  });
  seedMenu(st, app.ID);
  const store::Table appTable = st.Areas().tables.CreateTable(app.ID, "Mesa 1");
  std::cout << "apptoken " << appTable.PublicToken << std::endl;

  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Info)));
  config::Config cfg;
  cfg.DB = file;
  cfg.PublicURL = "http://127.0.0.1:8080";
  // The seeding is done: the server's modules join the order events themselves.
  st.orders.EndOrderEvents();
  auto srv = web::New(accounts, st, logging::Default(), cfg, [](web::Server& s) { return features::Modules(s); });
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
