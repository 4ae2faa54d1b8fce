// The live floor map's snapshot under load: GET /api/floor through the whole
// server (every module, the session, the HTTPS check of a trusted proxy) for
// a floor of 100 tables in 4 sectors, each table with an open order on its
// open bill and 3 open calls (300 in all). One keep-alive connection asks
// one request after the other; the time of each request, from the first byte
// sent to the last byte read, is kept and the median, p99 and maximum are
// printed with the size of the answer.
//
// The client only writes a fixed request and reads up to Content-Length, a
// few microseconds of the measured time; the server's own time is the rest.
//
//   floor_bench [requests]   (default 2000, after 100 not counted)

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "env/system.h"
#include "features/modules.h"
#include "httpd/server.h"
#include "httpd/testing_client.h"
#include "logging/logging.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "store/settings.h"
#include "sqlitestore/order_events_testing.h"
#include "web/server.h"

namespace {

using namespace corvanel;

constexpr int kSectors = 4;
constexpr int kTables = 100;

void seed(store::sqlite::Store& st, db::DB& database, std::int64_t est) {
  st.Areas().establishments.UpdateSettings(est, [](store::Settings& s) { s.OrdersEnabled = true; });
  // The writer connection is taken per statement: the store's operations
  // below need it too.
  auto exec = [&](const std::string& sql) { database.Writer().Acquire()->exec(sql); };
  exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(est) + ", 'Pratos')");
  exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" +
             std::to_string(est) + ", (SELECT MAX(id) FROM menu_categories), 'Prato', 4500)");
  const std::int64_t dish = database.Writer().Acquire()->execAndGet("SELECT MAX(id) FROM menu_items").getInt64();
  std::int64_t button = 0;
  for (const store::CallButton& b : st.Areas().buttons.Buttons(est)) {
    if (b.Kind == "waiter" && b.Active) button = b.ID;
  }
  std::vector<std::int64_t> sectors;
  for (int i = 1; i <= kSectors; ++i) {
    sectors.push_back(st.Areas().sectors.CreateSector(est, "Setor " + std::to_string(i)).ID);
  }
  st.Areas().tables.CreateTablesBatch(est, "Mesa", 1, kTables, std::nullopt);
  std::vector<std::pair<std::int64_t, std::string>> tables;
  for (const store::Table& t : st.Areas().tables.Tables(est)) tables.emplace_back(t.ID, t.Label);
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto& [id, label] = tables[i];
    st.Areas().tables.UpdateTable(est, id, label, true, store::SectorChange{sectors[i % sectors.size()]});
    st.Areas().orders.CreateOrder({}, est, id, store::OrderInput{.Items = {{.ItemID = dish, .Quantity = 2}}}, now);
    const std::string values = std::to_string(est) + ", " + std::to_string(id) + ", ";
    exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at, button_id) VALUES (" +
               values + "'waiter', 'pending', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), NULL), (" + values +
               "'bill', 'acknowledged', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), NULL), (" + values +
               "'waiter', 'pending', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), " + std::to_string(button) + ")");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  db::TempDir dir;
  std::unique_ptr<db::DB> database = db::Open(dir / "corvanel.db");
  db::MigrateUpTo(database->Writer());
  store::RegisterSettingsSections();
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  store::sqlite::joinAllOrderEvents(st);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithCost(4), auth::WithClock(env::SystemNow)});
  const store::Establishment est = st.establishments.CreateEstablishment("Casa", "casa");
  seed(st, *database, est.ID);
  store::User admin{.EstablishmentID = est.ID, .Name = "Ana", .Email = "ana@casa.br", .PasswordHash = "x",
                    .Role = "admin"};
  st.users.CreateUser(admin);
  const auto [token, session] = accounts.Create(admin);

  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Warn)));
  config::Config cfg;
  cfg.DB = dir / "corvanel.db";
  cfg.PublicURL = "http://127.0.0.1:8080";
  cfg.TrustedProxy = "127.0.0.1/32";
  // The seeding is done: the server's modules join the order events themselves.
  st.orders.EndOrderEvents();
  auto srv = web::New(accounts, st, logging::Default(), cfg, features::Modules);
  httpd::Server http(srv->Handler(), srv->TransportOptions());
  const std::string addr = http.Listen("127.0.0.1:0");

  const std::string request = "GET /api/floor HTTP/1.1\r\nHost: bench\r\nX-Forwarded-Proto: https\r\n"
                              "Cookie: corvanel_session=" + token + "\r\n\r\n";
  httpd::testing::RawClient client(addr);
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(requests));
  std::size_t bytes = 0;
  for (int i = 0; i < requests + 100; ++i) {
    const auto start = std::chrono::steady_clock::now();
    client.Send(request);
    const httpd::testing::Response res = client.Read();
    const auto took = std::chrono::steady_clock::now() - start;
    if (res.status != 200) {
      std::fprintf(stderr, "GET /api/floor answered %d: %s\n", res.status, res.body.substr(0, 200).c_str());
      return 1;
    }
    bytes = res.body.size();
    if (i >= 100) ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("GET /api/floor, %d tables in %d sectors, %d open calls, %zu-byte answer, %d requests\n", kTables,
              kSectors, kTables * 3, bytes, requests);
  std::printf("median %.3f ms  p99 %.3f ms  max %.3f ms\n", at(0.5), at(0.99), ms.back());

  http.OnShutdown([&] { srv->CloseStreams(); });
  http.Shutdown(httpd::Clock::now() + std::chrono::seconds(5));
  srv->Close();
  return 0;
}
