// The server behind bench/reports_page.sh.
//
// reports_page_server <folder>
//   Seeds the year of bench/fixtures/report_year.h into a migrated database
//   in <folder>, ending 2026-12-12 20:00 in São Paulo, with the server's
//   clock fixed at that instant (the periods then cover the seeded year).
//   Adds a manager of the establishment with a session, builds the whole web
//   server with every module and serves plain HTTP on a loopback port, the
//   loopback being a trusted proxy (requests say they came over HTTPS).
//   Prints "cookie <session token>" and then the bound address as its last
//   line of set-up, and serves until stdin closes.

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <iostream>
#include <string>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "env/env.h"
#include "features/modules.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "report_year.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "sqlitestore/order_events_testing.h"
#include "web/server.h"

int main(int argc, char** argv) {
  using namespace corvanel;
  using namespace std::chrono;
  if (argc != 2) {
    std::cerr << "usage: reports_page_server <folder>\n";
    return 2;
  }
  const store::Time now = sys_days{year{2026} / 12 / 12} + hours(23);
  const std::string file = std::string(argv[1]) + "/corvanel.db";
  std::unique_ptr<db::DB> database = db::Open(file);
  db::MigrateUpTo(database->Writer());
  const bench::ReportYear seeded = bench::SeedReportYear(*database, now);
  database->Writer().Acquire()->exec("PRAGMA wal_checkpoint(TRUNCATE)");

  env::Env environment = env::Env::Default();
  environment.now = [now] { return now; };
  store::sqlite::Store st(database->Writer(), database->Reader(), environment.now, environment.random);
  store::sqlite::joinAllOrderEvents(st);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(environment.now)});
  store::User manager{.EstablishmentID = seeded.establishment,
                      .Name = "Gerente",
                      .Email = "gerente@relatorios.br",
                      .PasswordHash = "x",
                      .Role = std::string(store::RoleManager)};
  st.users.CreateUser(manager);
  std::cout << "cookie " << accounts.Create(manager).first << std::endl;

  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Info)));
  config::Config cfg;
  cfg.DB = file;
  cfg.PublicURL = "http://127.0.0.1:8080";
  cfg.TrustedProxy = "127.0.0.1/32";
  // The seeding is done: the server's modules join the order events themselves.
  st.orders.EndOrderEvents();
  auto srv = web::New(
      accounts, st, logging::Default(), cfg, [](web::Server& s) { return features::Modules(s); }, environment);
  httpd::Server http(srv->Handler(), srv->TransportOptions());
  std::cout << http.Listen("127.0.0.1:0") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  http.OnShutdown([&] { srv->CloseStreams(); });
  http.Shutdown(httpd::Clock::now() + seconds(5));
  srv->Close();
  return 0;
}
