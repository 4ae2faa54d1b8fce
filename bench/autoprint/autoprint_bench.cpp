// Automatic printing: 500 guest orders on an establishment with two stations
// routed automatically to two fake printers, each order with one dish of
// each station.
//
// 1. The same work the print hook does, timed alone: each order is created
//    through the order store (timed: CreateOrder's own time), then
//    printOrderEvent runs for it on this thread (timed). Prints the median
//    and p99 of both and their ratio.
// 2. Through the order service, as guests order: 500 orders announced, their
//    hooks queued on the one event-hook runner; prints how long the runner
//    needs to drain after the last order was created. That is the delay the
//    print hooks add to every other hook behind them (webhooks among them).

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "env/system.h"
#include "features/modules.h"
#include "features/orders/orders.h"
#include "features/printing/printers_auto.h"
#include "features/printing/printing_internal.h"
#include "logging/logging.h"
#include "orders/service.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "store/settings.h"
#include "testing/fake_printer.h"
#include "sqlitestore/order_events_testing.h"
#include "testing/web/owned.h"
#include "web/hooks.h"
#include "web/server.h"

using namespace corvanel;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  constexpr int kOrders = 500;
  constexpr int kTables = 20;  // 50 open orders each at most, under their limit
  store::RegisterSettingsSections();
  db::TempDir dir;
  auto database = db::Open(dir / "bench.db");
  db::MigrateUpTo(database->Writer());
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  store::sqlite::joinAllOrderEvents(st);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(env::SystemNow)});
  const store::Establishment est = st.establishments.CreateEstablishment("Casa", "casa");
  st.establishments.UpdateSettings(est.ID, [](store::Settings& s) {
    s.OrdersEnabled = true;
    s.OrdersMaxOpenPerTable = 100;
  });
  std::vector<store::Table> tables;
  for (int i = 0; i < kTables; ++i) tables.push_back(st.Areas().tables.CreateTable(est.ID, std::to_string(i + 1)));

  store::Station cozinha{.Name = "Cozinha Quente"}, bar{.Name = "Bar"};
  st.stations.CreateStation(est.ID, cozinha);
  st.stations.CreateStation(est.ID, bar);
  auto exec = [&](const std::string& sql) { database->Writer().Acquire()->exec(sql); };
  auto scalar = [&](const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); };
  const std::string e = std::to_string(est.ID);
  std::vector<std::int64_t> dishes;
  for (const auto& [category, station, dish] :
       {std::tuple{"Pratos", cozinha.ID, "Parmegiana com fritas"}, std::tuple{"Bebidas", bar.ID, "Suco de laranja"}}) {
    exec("INSERT INTO menu_categories (establishment_id, name, station_id) VALUES (" + e + ", '" + category + "', " +
         std::to_string(station) + ")");
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + e +
         ", (SELECT MAX(id) FROM menu_categories), '" + dish + "', 4200)");
    dishes.push_back(scalar("SELECT MAX(id) FROM menu_items"));
  }
  testing::FakePrinter kitchenPrinter, barPrinter;
  const auto now = std::chrono::system_clock::now();
  const auto p1 =
      st.printers.CreatePrinter(est.ID, {.Name = "Cozinha", .Host = "127.0.0.1", .Port = kitchenPrinter.Port()}, now);
  const auto p2 =
      st.printers.CreatePrinter(est.ID, {.Name = "Bar", .Host = "127.0.0.1", .Port = barPrinter.Port()}, now);
  st.printers.SetPrinterRoutes(est.ID, {{cozinha.ID, p1.ID, true}, {bar.ID, p2.ID, true}}, now);

  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Warn)));
  config::Config cfg;
  cfg.DB = dir / "bench.db";
  cfg.PublicURL = "http://127.0.0.1:8080";
  // The seeding is done: the server's modules join the order events themselves.
  st.orders.EndOrderEvents();
  auto srv = web::New(accounts, st, logging::Default(), cfg, [](web::Server& s) { return features::Modules(s); });

  store::OrderInput cart;
  for (std::int64_t d : dishes) cart.Items.push_back({.ItemID = d, .Quantity = 1});

  // 1. Creation and the print hook's work, each timed alone.
  std::vector<double> create, print;
  for (int i = 0; i < kOrders; ++i) {
    const auto t0 = Clock::now();
    const store::OrderView view = st.Areas().orders.CreateOrder(
        store::OrderContext{.ClientID = "c"}, est.ID, tables[i % kTables].ID, cart, std::chrono::system_clock::now());
    const auto t1 = Clock::now();
    web::printing::printOrderEvent(web::testing::Owned<web::printing::printingContext>(*srv), view);
    const auto t2 = Clock::now();
    create.push_back(ms(t1 - t0));
    print.push_back(ms(t2 - t1));
  }
  srv->EventHooks().waitIdle();
  const double createMedian = percentile(create, 0.5), printMedian = percentile(print, 0.5);
  std::printf("printOrderEvent per order: median %.3f ms, p99 %.3f ms (aim: median under 2 ms)\n", printMedian,
              percentile(print, 0.99));
  std::printf("CreateOrder per order:     median %.3f ms, p99 %.3f ms\n", createMedian, percentile(create, 0.99));
  std::printf("ratio print/create (medians): %.2f\n", printMedian / createMedian);

  // 2. Through the order service: the hooks run on the event-hook runner.
  orders::Service& svc = srv->Service<orders::Service>();
  const auto start = Clock::now();
  Clock::time_point lastCreated;
  for (int i = 0; i < kOrders; ++i) {
    svc.Request(store::OrderContext{.ClientID = "c"}, tables[i % kTables].PublicToken, cart);
    lastCreated = Clock::now();
  }
  srv->EventHooks().waitIdle();
  const auto drained = Clock::now();
  const std::int64_t tickets = scalar("SELECT COUNT(*) FROM print_jobs WHERE kind = 'ticket'");
  std::printf("service: %d orders in %.1f ms; hook runner drained %.1f ms after the last order\n", kOrders,
              ms(lastCreated - start), ms(drained - lastCreated));
  std::printf("ticket jobs queued in all: %lld (expected %d)\n", static_cast<long long>(tickets), 4 * kOrders);
  srv->Close();
  return 0;
}
