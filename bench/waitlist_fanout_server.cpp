// The server behind bench/waitlist_fanout.sh.
//
// waitlist_fanout_server serve <folder> <tickets> <staff>
//   Migrates a database in <folder> and seeds it as the waitlist store
//   benchmark does (bench/waitlist/waitlist_seed.h), laid out around the
//   current instant (the server's clock is the system clock). Then, through
//   the stores: <tickets> groups join by QR (groups of 2), each from its own
//   visitor (a client token issued as the guest pages issue it, kept as the
//   entry's client id); <staff> waiters are made, each signed in with a
//   session of its own; the establishment gets a TV link (tv_require_pin as
//   seeded). The store's snapshot without history is timed on this file,
//   now holding the joined groups too, for one second on one thread. Builds
//   the whole web server with every module in development mode with the
//   guest limiters' maxima raised and serves it on a loopback port.
//
//   Prints, one a line: "cookies session=<name> visitor=<name>", "maxima
//   ip=<n> token=<n> client=<n> establishment=<n>", "tv <token>
//   require_pin=<true|false>", "ticket <token> <visitor>" per group, "staff
//   <session cookie> <csrf token>" per waiter, "snapshot open=<n>
//   ns=<nanoseconds per read>", then the bound address as the last line of
//   set-up, and serves until stdin closes. The request log goes to stderr at
//   Info, as in production.

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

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
#include "token/token.h"
#include "waitlist_seed.h"
#include "web/server.h"

namespace {

using namespace corvanel;

struct ticket {
  std::string token;
  std::string visitor;
};

struct staffLogin {
  std::string cookie;
  std::string csrf;
};

// Nanoseconds per WaitlistSnapshot without history, read for about a second.
double timeSnapshot(store::sqlite::Store& st, std::int64_t establishment, store::Time now, std::size_t& open) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::int64_t reads = 0;
  Clock::time_point end = start;
  while (end - start < std::chrono::seconds(1)) {
    for (int i = 0; i < 16; ++i) open = st.waitlist.WaitlistSnapshot(establishment, now, false).Open.size();
    reads += 16;
    end = Clock::now();
  }
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
         static_cast<double>(reads);
}

int serve(const std::string& folder, int tickets, int staffCount) {
  const std::string file = folder + "/corvanel.db";
  std::unique_ptr<db::DB> database = db::Open(file);
  db::MigrateUpTo(database->Writer());
  store::RegisterSettingsSections();
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  store::sqlite::joinAllOrderEvents(st);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(env::SystemNow)});

  const store::Time now = std::chrono::system_clock::now();
  const bench::WaitlistSeed seed = bench::SeedWaitlist(st, file, now);
  const std::int64_t est = seed.establishment;

  std::vector<ticket> joined;
  for (int i = 0; i < tickets; ++i) {
    ticket t{.visitor = token::New()};
    st.presence.IssueClient(t.visitor, now);
    const store::WaitlistJoin j = st.waitlist.CreateWaitlistEntry(
        est, store::WaitlistInput{.Source = "qr", .PartySize = 2, .ClientID = t.visitor}, now);
    if (!j.Created || j.Entry.PublicToken.empty()) throw std::runtime_error("a group did not join");
    t.token = j.Entry.PublicToken;
    joined.push_back(std::move(t));
  }

  std::vector<staffLogin> staff;
  for (int i = 0; i < staffCount; ++i) {
    store::User waiter{.EstablishmentID = est,
                       .Name = "Garçom " + std::to_string(i + 1),
                       .Email = "garcom" + std::to_string(i + 1) + "@cantina.br",
                       .PasswordHash = "x",
                       .Role = "waiter"};
    st.users.CreateUser(waiter);
    auto [cookie, session] = accounts.Create(waiter);
    staff.push_back(staffLogin{.cookie = cookie, .csrf = session.CSRFToken});
  }

  const std::string tv = token::New();
  st.Areas().tvLinks.SetTVToken(est, tv);
  const bool requirePIN = st.Areas().establishments.Settings(est).TVRequirePIN;

  std::size_t open = 0;
  const double snapshotNs = timeSnapshot(st, est, now, open);
  const store::WaitlistSnapshot snap = st.waitlist.WaitlistSnapshot(est, now, false);
  std::cerr << "seed: service date " << snap.ServiceDate << ", " << snap.Open.size() << " open, "
            << snap.Pace.RecentSeated << " seated in the last 2 h, " << snap.Pace.HistorySeated
            << " in the last 30 days" << std::endl;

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

  const std::string suffix = srv->cookieSuffix();
  std::cout << "cookies session=corvanel_session" << suffix << " visitor=corvanel_client" << suffix << "\n";
  std::cout << "maxima ip=" << maxima.ip << " token=" << maxima.token << " client=" << maxima.client
            << " establishment=" << maxima.establishment << "\n";
  std::cout << "tv " << tv << " require_pin=" << (requirePIN ? "true" : "false") << "\n";
  for (const ticket& t : joined) std::cout << "ticket " << t.token << " " << t.visitor << "\n";
  for (const staffLogin& s : staff) std::cout << "staff " << s.cookie << " " << s.csrf << "\n";
  std::cout << "snapshot open=" << open << " ns=" << static_cast<long long>(snapshotNs) << std::endl;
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
  const std::string usage = "usage: waitlist_fanout_server serve <folder> <tickets> <staff>";
  if (argc != 5 || std::string(argv[1]) != "serve") {
    std::cerr << usage << std::endl;
    return 2;
  }
  try {
    return serve(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
  } catch (const std::exception& e) {
    std::cerr << "waitlist_fanout_server: " << e.what() << std::endl;
    return 1;
  }
}
