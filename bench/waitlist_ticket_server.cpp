// The server behind bench/waitlist_ticket.sh.
//
// waitlist_ticket_server serve <folder>
//   Migrates a database in <folder> and seeds it as the waitlist store
//   benchmark does (bench/waitlist/waitlist_seed.h), laid out around the
//   current instant rather than the store benchmark's fixed one: the server's
//   clock is the system clock, and at the fixed instant the open entries
//   would be days old, expired by the first minute's housekeeping, and the
//   pace windows would count other entries. It then joins one group through
//   the store (a QR join of 2), whose ticket token the benchmark reads, builds
//   the whole web server with every module in development mode with the
//   guest limiters' maxima raised, and serves it on a loopback port. Prints,
//   one a line, "ticket <token>", "maxima ip=<n> token=<n> client=<n>
//   establishment=<n>", then the bound address as the last line of set-up,
//   and serves until stdin closes. The request log goes to stderr at Info, as
//   in production.

#include <chrono>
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
#include "store/waitlist.h"
#include "sqlitestore/order_events_testing.h"
#include "waitlist_seed.h"
#include "web/server.h"

namespace {

using namespace corvanel;

int serve(const std::string& folder) {
  const std::string file = folder + "/corvanel.db";
  std::unique_ptr<db::DB> database = db::Open(file);
  db::MigrateUpTo(database->Writer());
  store::RegisterSettingsSections();
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  store::sqlite::joinAllOrderEvents(st);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(env::SystemNow)});

  const store::Time now = std::chrono::system_clock::now();
  const bench::WaitlistSeed seed = bench::SeedWaitlist(st, file, now);
  const store::WaitlistJoin joined = st.waitlist.CreateWaitlistEntry(
      seed.establishment, store::WaitlistInput{.Source = "qr", .PartySize = 2, .ClientID = "bench"}, now);
  const store::WaitlistSnapshot snap = st.waitlist.WaitlistSnapshot(seed.establishment, now, false);
  std::cerr << "seed: service date " << snap.ServiceDate << ", " << snap.Open.size() << " open, "
            << snap.Pace.RecentSeated << " seated in the last 2 h, " << snap.Pace.HistorySeated
            << " in the last 30 days; joined as number " << joined.Entry.Number << std::endl;

  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Info)));
  config::Config cfg;
  cfg.DB = file;
  cfg.Dev = true;
  cfg.PublicURL = "http://127.0.0.1:8080";
  const web::guest::guestMaxima maxima{
      .ip = 1'000'000'000, .token = 1'000'000'000, .client = 1'000'000'000, .establishment = 1'000'000'000};
  // The seeding is done: the server's modules join the order events themselves.
  st.orders.EndOrderEvents();
  auto srv = web::New(accounts, st, logging::Default(), cfg,
                      [&maxima](web::Server& s) { return features::ModulesWithGuestMaxima(s, maxima); });

  std::cout << "ticket " << joined.Entry.PublicToken << "\nmaxima ip=" << maxima.ip << " token=" << maxima.token
            << " client=" << maxima.client << " establishment=" << maxima.establishment << std::endl;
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
  const std::string usage = "usage: waitlist_ticket_server serve <folder>";
  if (argc != 3 || std::string(argv[1]) != "serve") {
    std::cerr << usage << std::endl;
    return 2;
  }
  try {
    return serve(argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "waitlist_ticket_server: " << e.what() << std::endl;
    return 1;
  }
}
