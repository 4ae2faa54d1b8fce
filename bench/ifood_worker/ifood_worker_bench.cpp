// The iFood runtime worker's processing pass and the staff panel, printed as
// plain figures:
//
//   ifood_worker_bench
//
// 1. Processing passes (processIFood) against the loopback fake merchant
//    API, each with 50 due status events (each reads its order's detail
//    from the fake, projects it and stores it again), 50 due commands (each
//    sent to the fake) and 200 unfinished tickets for the kitchen
//    synchronisation. Before every pass the events and commands are made due
//    again. Prints the pass duration beside the 2-second tick and the
//    25-second budget (aim: a pass well under 2 s).
// 2. Renders of /painel/ifood over loopback HTTP with 100 tickets; prints
//    the time per render.
//
// The worker itself runs too (it polls once at start and then waits); the
// passes measured here are run on the benchmark's thread.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "env/system.h"
#include "features/ifood/runtime.h"
#include "features/ifood/worker.h"
#include "features/modules.h"
#include "httpd/server.h"
#include "httpd/testing_client.h"
#include "ifood/client.h"
#include "ifood/environment.h"
#include "logging/logging.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "store/ifood_commands_store.h"
#include "store/settings.h"
#include "testing/fake_ifood.h"
#include "sqlitestore/order_events_testing.h"
#include "testing/web/owned.h"
#include "web/server.h"

namespace {

using namespace corvanel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kMerchant = "3fa85f64-5717-4562-b3fc-2c963f66afa6";

std::string OrderID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "aaaaaaaa-bbbb-4ccc-8ddd-%012d", n);
  return buf;
}
std::string EventID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "eeeeeeee-0000-4000-8000-%012d", n);
  return buf;
}

// A takeout order of four lines as iFood's detail gives it.
std::string OrderDetail(int n) {
  std::string items;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) items += ",";
    items += R"({"id":"cat-)" + std::to_string(i) + R"(","uniqueId":"line-)" + std::to_string(i) +
             R"(","name":"Pizza grande )" + std::to_string(i) +
             R"(","quantity":1,"unitPrice":45.90,"totalPrice":45.90,"observations":"sem cebola"})";
  }
  return R"({"id":")" + OrderID(n) + R"(","displayId":")" + std::to_string(1000 + n) +
         R"(","orderType":"TAKEOUT","orderTiming":"IMMEDIATE","category":"FOOD","salesChannel":"IFOOD",)"
         R"("createdAt":"2026-12-16T05:00:00Z","isTest":false,"merchant":{"id":")" +
         kMerchant + R"(","name":"Pizzaria"},"customer":{"name":"Cliente"},"items":[)" + items +
         R"(],"total":{"subTotal":183.60,"orderAmount":183.60},)"
         R"("payments":{"prepaid":183.60,"pending":0,"methods":[{"value":183.60,"currency":"BRL","type":"ONLINE",)"
         R"("method":"CREDIT","prepaid":true,"card":{"brand":"VISA"}}]},)"
         R"("takeout":{"mode":"DEFAULT","takeoutDateTime":"2026-12-16T06:00:00Z"}})";
}

store::IFoodTicket Ticket(std::int64_t est, std::int64_t station, int n, const std::string& status) {
  store::IFoodTicket t;
  t.EstablishmentID = est;
  t.StationID = station;
  t.MerchantID = kMerchant;
  t.ExternalID = OrderID(n);
  t.DisplayID = std::to_string(1000 + n);
  t.Type = "TAKEOUT";
  t.Status = status;
  for (int i = 0; i < 4; ++i) {
    store::IFoodTicketItem it;
    it.ExternalID = "line-" + std::to_string(i);
    it.Name = "Pizza grande " + std::to_string(i);
    it.UnitPriceCents = 4590;
    it.TotalCents = 4590;
    it.Note = "sem cebola";
    t.Items.push_back(std::move(it));
  }
  t.SubtotalCents = t.TotalCents = t.PrepaidCents = 4 * 4590;
  t.Payments = {store::IFoodPayment{.Method = "CREDIT", .Brand = "VISA", .ValueCents = 4 * 4590, .Prepaid = true}};
  t.CreatedAt = *ifood::ParseRFC3339("2026-12-16T05:00:00Z");
  t.ExternalAt = *ifood::ParseRFC3339("2026-12-16T05:00:01Z");
  return t;
}

// One server with iFood enabled against its own fake, over a fresh database.
struct World {
  explicit World(int tickets) {
    store::RegisterSettingsSections();
    st = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    store::sqlite::joinAllOrderEvents(*st);
    accounts = std::make_unique<auth::Service>(st->users, st->sessions,
                                               std::initializer_list<auth::Option>{auth::WithCredentials(st->staff), auth::WithClock(env::SystemNow)});
    est = st->establishments.CreateEstablishment("Pizzaria", "pizzaria").ID;
    station = st->stations.Stations(est).front().ID;
    const auto now = std::chrono::system_clock::now();
    // Placed, confirmed (with their kitchen order) and in preparation.
    const char* statuses[] = {"PLACED", "CONFIRMED", "PREPARATION_STARTED"};
    for (int n = 1; n <= tickets; ++n) {
      ids.push_back(st->ifoodTickets.UpsertIFoodTicket(Ticket(est, station, n, statuses[n % 3]), now).Ticket.ID);
      fake.SetOrder(OrderID(n), OrderDetail(n));
    }

    config::Config cfg;
    cfg.DB = dir / "bench.db";
    cfg.Dev = true;
    cfg.PublicURL = "http://127.0.0.1:8080";
    logging::SetDefault(
        logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Warn)));
    // The seeding is done: the server's modules join the order events themselves.
    st->orders.EndOrderEvents();
    srv = web::New(*accounts, *st, logging::Default(), cfg, [](web::Server& s) { return features::Modules(s); });
    // The worker polls once and then waits until the server closes.
    web::ifood::ifoodWorker& worker = srv->Service<web::ifood::ifoodControl>().worker();
    worker.sleepUntil = [](std::stop_token stop, std::chrono::system_clock::time_point) {
      return sched::SleepUntil(stop, std::chrono::system_clock::time_point::max());
    };
    auto client = std::make_shared<ifood::Client>(fake.Origin(), "app-id", "app-secret",
                                                  ifood::TransportOptions{testing::FakeIFood::CAFile()}, env::SystemNow);
    web::ifood::EnableIFood(*srv, est, station, kMerchant, std::make_unique<web::ifood::ifoodClientGateway>(client), &st->ifoodInbox,
                     ifood::Environment("producao"));
    fake.WaitRequests(2, 10s);  // the token and the first poll
  }
  ~World() {
    if (http) http->Shutdown(httpd::Clock::now() + 5s);
    srv->Close();
  }

  db::TempDir dir;
  std::unique_ptr<db::DB> database = db::OpenMigrated(dir / "bench.db");
  std::unique_ptr<store::sqlite::Store> st;
  std::unique_ptr<auth::Service> accounts;
  testing::FakeIFood fake;
  std::unique_ptr<web::Server> srv;
  std::unique_ptr<httpd::Server> http;
  std::int64_t est = 0, station = 0;
  std::vector<std::int64_t> ids;
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Passes() {
  constexpr int kTickets = 200, kEvents = 50, kCommands = 50, kPasses = 5;
  World w(kTickets);
  web::ifood::ifoodContext& c = web::testing::Owned<web::ifood::ifoodContext>(*w.srv);
  const auto now = std::chrono::system_clock::now();

  // 50 status events of 50 orders; 50 "confirm" commands of the placed tickets.
  std::vector<store::IFoodInboxEvent> events;
  for (int n = 1; n <= kEvents; ++n) {
    events.push_back(store::IFoodInboxEvent{.ID = EventID(n),
                                            .MerchantID = kMerchant,
                                            .OrderID = OrderID(n),
                                            .Code = "PLC",
                                            .FullCode = "PLACED",
                                            .CreatedAt = *ifood::ParseRFC3339("2026-12-16T05:00:01Z")});
  }
  w.st->ifoodInbox.StoreEvents(events);
  int queued = 0;
  for (int n = 1; n <= kTickets && queued < kCommands; ++n) {
    if (n % 3 != 0) continue;  // PLACED
    w.st->ifoodCommands.QueueIFoodCommand(w.est, w.ids[n - 1], store::IFoodActionConfirm, "", now);
    ++queued;
  }

  std::vector<double> took;
  for (int pass = 0; pass < kPasses; ++pass) {
    {
      SQLite::Database& conn = *w.database->Writer().Acquire();
      conn.exec("DELETE FROM ifood_event_processing");
      conn.exec("UPDATE ifood_commands SET state = 'queued', attempts = 0, next_at = '2000-01-01T00:00:00.000Z'");
    }
    const std::size_t before = w.fake.Requests().size();
    const ifood::Context ctx{std::stop_token(), Clock::now() + web::ifood::kIFoodBudget};
    const auto start = Clock::now();
    std::string failure;
    try {
      web::ifood::processIFood(c, ctx, std::chrono::system_clock::now());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    took.push_back(Millis(Clock::now() - start));
    std::printf("pass %d: %.1f ms, %zu requests to iFood%s%s\n", pass + 1, took.back(),
                w.fake.Requests().size() - before, failure.empty() ? "" : ", failed: ", failure.c_str());
  }
  std::sort(took.begin(), took.end());
  const double median = took[took.size() / 2];
  std::printf(
      "processing pass (%d events, %d commands, %d tickets): median %.1f ms = %.3f of the 2 s tick, %.4f of the 25 s "
      "budget\n",
      kEvents, kCommands, kTickets, median, median / 2000.0, median / 25000.0);
}

void PanelRenders() {
  constexpr int kTickets = 100, kRenders = 100;
  World w(kTickets);
  w.http = std::make_unique<httpd::Server>(w.srv->Handler(), w.srv->TransportOptions());
  const std::string addr = w.http->Listen("127.0.0.1:0");
  store::User waiter{
      .EstablishmentID = w.est, .Name = "Garçom", .Email = "garcom@pizzaria.br", .PasswordHash = "x", .Role = "waiter"};
  w.st->users.CreateUser(waiter);
  auto [cookie, session] = w.accounts->Create(waiter);
  const std::string request =
      "GET /painel/ifood HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nCookie: corvanel_session=" + cookie +
      "\r\n\r\n";
  auto once = [&] {
    httpd::testing::RawClient client(addr);
    client.Send(request);
    return client.Read(false);
  };
  const auto first = once();
  std::printf("panel: status %d, %zu bytes, %zu tickets shown\n", first.status, first.body.size(), [&] {
    std::size_t n = 0;
    for (auto at = first.body.find("Pedido iFood #"); at != std::string::npos;
         at = first.body.find("Pedido iFood #", at + 1))
      ++n;
    return n;
  }());
  const auto start = Clock::now();
  for (int i = 0; i < kRenders; ++i) once();
  std::printf("panel render with %d tickets: %.2f ms per render\n", kTickets, Millis(Clock::now() - start) / kRenders);
}

}  // namespace

int main() {
  Passes();
  PanelRenders();
  return 0;
}
