// The server behind bench/web_quote.sh.
//
// web_quote_server serve <folder>
//   Migrates a database in <folder> and seeds it as the in-process quote
//   benchmark does (bench/web_quote/web_quote_seed.h: one establishment with
//   web orders on for pickup and delivery, eight districts with fees, 300
//   items in 30 categories with options, schedules and stock), laid out
//   around the current instant. Writes the quote request's body for the
//   seeded 10-line bag to <folder>/quote.json, builds the whole web server
//   with every module in development mode with the guest limiters' maxima
//   and the web quote limiter's maximum raised, and serves it on a loopback
//   port. Prints, one a line, "slug <slug>", "body <path of quote.json>",
//   "maxima ip=<n> token=<n> client=<n> establishment=<n> quote=<n>", then
//   the bound address as the last line of set-up, and serves until stdin
//   closes. The request log goes to stderr at Info, as in production.
//
// Development mode lets the quote answer on plain HTTP (elsewhere the
// transport guard keeps /api/public/pedido/ to HTTPS); the raised maxima let
// one client address make every request of the load. Nothing else differs
// from production.

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "env/system.h"
#include "features/guest/presence.h"
#include "features/modules.h"
#include "features/weborders/weborders_context.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "store/settings.h"
#include "sqlitestore/order_events_testing.h"
#include "testing/web/owned.h"
#include "web/server.h"
#include "web_quote_seed.h"

namespace {

using namespace corvanel;

constexpr int kRaised = 1'000'000'000;

// Replaces the web quote limiter (60 a minute per address) by one of
// `maximum` over the same window, on the same clock and key bound. The
// limiter cannot be assigned (its maximum is fixed at construction), so the
// old one is ended and the new one built in its place: the registry's sweep
// keeps pointing at the same object. Runs before the server serves, while
// nothing else touches the limiter.
void raiseQuoteLimiter(web::weborders::webContext& c, int maximum) {
  web::limiter& l = c.quoteLimiter;
  auto clock = std::move(l.now);
  const auto window = l.window;
  const int maxKeys = l.maxKeys;
  std::destroy_at(&l);
  std::construct_at(&l, maximum, window);
  l.now = std::move(clock);
  l.maxKeys = maxKeys;
}

int serve(const std::string& folder) {
  const std::string file = folder + "/corvanel.db";
  std::unique_ptr<db::DB> database = db::Open(file);
  db::MigrateUpTo(database->Writer());
  store::RegisterSettingsSections();
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  store::sqlite::joinAllOrderEvents(st);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(env::SystemNow)});

  const bench::WebQuoteSeed seed = bench::SeedWebQuote(st, std::chrono::system_clock::now());
  const std::string bodyFile = folder + "/quote.json";
  {
    std::ofstream out(bodyFile);
    out << bench::WebQuoteBody(seed);
    if (!out.flush()) throw std::runtime_error("cannot write " + bodyFile);
  }
  std::cerr << "seed: " << seed.categories << " categories, " << seed.items << " items, a bag of " << seed.bag.size()
            << " lines to district " << seed.district << std::endl;

  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Info)));
  config::Config cfg;
  cfg.DB = file;
  cfg.Dev = true;
  cfg.PublicURL = "http://127.0.0.1:8080";
  const web::guest::guestMaxima maxima{.ip = kRaised, .token = kRaised, .client = kRaised, .establishment = kRaised};
  // The seeding is done: the server's modules join the order events themselves.
  st.orders.EndOrderEvents();
  auto srv = web::New(accounts, st, logging::Default(), cfg,
                      [&maxima](web::Server& s) { return features::ModulesWithGuestMaxima(s, maxima); });
  web::weborders::webContext& quotes = web::testing::Owned<web::weborders::webContext>(*srv);
  raiseQuoteLimiter(quotes, kRaised);

  std::cout << "slug " << bench::kWebQuoteSlug << "\nbody " << bodyFile << "\nmaxima ip=" << maxima.ip
            << " token=" << maxima.token << " client=" << maxima.client << " establishment=" << maxima.establishment
            << " quote=" << quotes.quoteLimiter.max << std::endl;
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
  const std::string usage = "usage: web_quote_server serve <folder>";
  if (argc != 3 || std::string(argv[1]) != "serve") {
    std::cerr << usage << std::endl;
    return 2;
  }
  try {
    return serve(argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "web_quote_server: " << e.what() << std::endl;
    return 1;
  }
}
