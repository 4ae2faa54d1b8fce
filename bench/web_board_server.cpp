// The server behind bench/web_board.sh.
//
// web_board_server serve <folder>
//   Migrates a database in <folder> and seeds it as the web-order store
//   benchmark does (bench/weborders/weborders_seed.h: the establishment
//   "Cantina" with 300 listed web orders, their kitchen orders, options and
//   payments, and 30 days of table orders), laid out around the current
//   instant, then gathers the planner statistics (ANALYZE), as that
//   benchmark does by default. The establishment's operational day is made
//   to start 12 to 13 hours before the current instant, so that the board's
//   window holds every seeded web order, closed ones included; web orders are
//   switched on. Five managers get a signed-in session each.
//   Builds the whole web server with every module in development mode and
//   serves it on a loopback port. Prints, one a line, "staff
//   <cookie name>=<value> <csrf token>" per manager and "day_start <hour>",
//   then the bound address as the last line of set-up, and serves
//   until stdin closes. The request log goes to stderr at Info, as in
//   production.

#include <chrono>
#include <iostream>
#include <memory>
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
#include "store/menu_rules.h"
#include "store/settings.h"
#include "sqlitestore/order_events_testing.h"
#include "timezone/timezone.h"
#include "web/server.h"
#include "weborders_seed.h"

namespace {

using namespace corvanel;

constexpr int kManagers = 5;

int serve(const std::string& folder) {
  const std::string file = folder + "/corvanel.db";
  std::unique_ptr<db::DB> database = db::Open(file);
  db::MigrateUpTo(database->Writer());
  store::RegisterSettingsSections();
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  store::sqlite::joinAllOrderEvents(st);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(env::SystemNow)});

  const store::Time now = std::chrono::system_clock::now();
  bench::WebOrdersSeeder seed(*database, st, now);
  seed.seedBoard();
  const int localHour = store::ScheduleLocation("America/Sao_Paulo").ToLocal(now).Hour;
  const int dayStart = (localHour + 12) % 24;  // 12 hours back on the clock
  st.Areas().establishments.UpdateSettings(seed.board, [&](store::Settings& s) {
    s.DayStartHour = dayStart;
    s.WebOrdersEnabled = true;
  });
  seed.exec("ANALYZE");
  seed.exec("PRAGMA wal_checkpoint(TRUNCATE)");

  // One manager per board device: the staff stream takes at most 3 streams
  // of one user.
  struct login {
    std::string cookie, csrf;
  };
  std::vector<login> logins;
  for (int i = 1; i <= kManagers; ++i) {
    store::User manager{.EstablishmentID = seed.board,
                        .Name = "Gerente " + std::to_string(i),
                        .Email = "gerente" + std::to_string(i) + "@cantina.br",
                        .PasswordHash = "x",
                        .Role = std::string(store::RoleManager)};
    st.users.CreateUser(manager);
    auto [cookie, session] = accounts.Create(manager);
    logins.push_back({cookie, session.CSRFToken});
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

  for (const login& l : logins) {
    std::cout << "staff corvanel_session" << srv->cookieSuffix() << "=" << l.cookie << " " << l.csrf << "\n";
  }
  std::cout << "day_start " << dayStart << std::endl;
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
  const std::string usage = "usage: web_board_server serve <folder>";
  if (argc != 3 || std::string(argv[1]) != "serve") {
    std::cerr << usage << std::endl;
    return 2;
  }
  try {
    return serve(argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "web_board_server: " << e.what() << std::endl;
    return 1;
  }
}
