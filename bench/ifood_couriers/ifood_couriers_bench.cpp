// The own-fleet reads on the hot paths, printed as plain figures:
//
//   ifood_couriers_bench
//
// Over 100,000 inbox events (2% of them order revisions, most already
// processed) and 500 tickets, 200 of them own-fleet deliveries in transit
// with 10 couriers (their dispatch times stored in both shapes: millisecond
// stamps and ticket times with up to nine fraction digits):
// 1. IFoodCourierDeliveries, the whole board (staff) and one courier's (every
//    courier-board snapshot), beside its statement run by raw SQLite on a
//    read-only connection, every column read, nothing parsed or sorted.
// 2. HasPendingIFoodRevision for each of the 500 tickets (every ticket of
//    every panel render and before every dispatch), beside its statement run
//    raw the same way.
// Each line prints microseconds per call and the ratio raw/store (aim: at
// least 0.5).

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlitestore/ifood_couriers.h"
#include "sqlitestore/ifood_revisions.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "env/system.h"
#include "store/ifood_couriers_store.h"
#include "store/ifood_revisions_store.h"
#include "store/ifood_tickets_store.h"
#include "store/records_store.h"
#include "store/settings.h"
#include "sqlitestore/order_events_testing.h"

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;

const std::string kMerchant = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
constexpr int kTickets = 500;
constexpr int kInTransit = 200;
constexpr int kCouriers = 10;
constexpr int kEvents = 100000;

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

double Micros(Clock::duration d, int calls) { return std::chrono::duration<double, std::micro>(d).count() / calls; }

store::IFoodTicket Ticket(std::int64_t est, int n) {
  store::IFoodTicket t;
  t.EstablishmentID = est;
  t.MerchantID = kMerchant;
  t.ExternalID = OrderID(n);
  t.DisplayID = std::to_string(1000 + n);
  t.Type = "DELIVERY";
  // The first kInTransit are own-fleet deliveries on their way; the rest a
  // mix of the establishment's and iFood's fleet at earlier steps.
  t.Fleet = n <= kInTransit || n % 2 == 0 ? "MERCHANT" : "IFOOD";
  t.Status = n <= kInTransit ? "DISPATCHED" : (n % 3 == 0 ? "READY_TO_PICKUP" : "CONFIRMED");
  for (int i = 0; i < 4; ++i) {
    store::IFoodTicketItem it;
    it.ExternalID = "line-" + std::to_string(i);
    it.Name = "Pizza grande " + std::to_string(i);
    it.UnitPriceCents = 4590;
    it.TotalCents = 4590;
    t.Items.push_back(std::move(it));
  }
  t.SubtotalCents = t.TotalCents = t.PendingCents = 4 * 4590;
  t.Address = "Rua das Flores, " + std::to_string(n);
  t.CreatedAt = *ifood::ParseRFC3339("2026-12-16T05:00:00Z");
  // Up to nine fraction digits, trailing zeros dropped, as the ticket keeps it.
  t.ExternalAt = ifood::Instant{.seconds = t.CreatedAt.seconds + 60 + n, .nanos = (n % 7) * 120'000'000};
  return t;
}

struct World {
  World() : database(db::OpenMigrated(dir / "bench.db")) {
    store::RegisterSettingsSections();
    st = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    store::sqlite::joinAllOrderEvents(*st);
    est = st->establishments.CreateEstablishment("Pizzaria", "pizzaria").ID;
    for (int i = 0; i < kCouriers; ++i) {
      store::User u{.EstablishmentID = est,
                    .Name = "Entregador " + std::to_string(i),
                    .Email = "e" + std::to_string(i) + "@pizzaria.br",
                    .PasswordHash = "x",
                    .Role = "courier"};
      st->users.CreateUser(u);
      couriers.push_back(u.ID);
    }
    const auto now = std::chrono::system_clock::now();
    std::vector<std::int64_t> ids;
    for (int n = 1; n <= kTickets; ++n)
      ids.push_back(st->ifoodTickets.UpsertIFoodTicket(Ticket(est, n), now).Ticket.ID);

    SQLite::Database& w = *database->Writer().Acquire();
    w.exec("BEGIN");
    SQLite::Statement assign(w,
                             "INSERT INTO ifood_courier_assignments (ticket_id, courier_id, assigned_by, assigned_at, "
                             "dispatched_at) VALUES (?, ?, NULL, '2026-12-16T05:00:30.000Z', ?)");
    for (int n = 1; n <= kInTransit; ++n) {
      assign.bind(1, ids[n - 1]);
      assign.bind(2, couriers[n % kCouriers]);
      // Half as millisecond stamps, half as copies of the ticket's time.
      if (n % 2 == 0) {
        assign.bind(3, "2026-12-16T05:0" + std::to_string(n % 10) + ":00.500Z");
      } else {
        assign.bind(3);
      }
      assign.exec();
      assign.reset();
    }
    // 200 events per order, 2% of them revisions; every event but the last
    // ten of an order processed.
    SQLite::Statement event(w,
                            "INSERT INTO ifood_event_inbox (id, merchant_id, order_id, code, full_code, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?)");
    SQLite::Statement done(w, "INSERT INTO ifood_event_processing (id, done, attempts, next_at) VALUES (?, ?, ?, ?)");
    const int perOrder = kEvents / kTickets;
    for (int e = 0; e < kEvents; ++e) {
      const int order = e / perOrder + 1;
      const int k = e % perOrder;
      const bool revision = k % 50 == 7;
      char at[40];
      std::snprintf(at, sizeof at, "2026-12-16T05:%02d:%02d.%09dZ", k / 60 % 60, k % 60, order * 1000);
      event.bind(1, EventID(e));
      event.bind(2, kMerchant);
      event.bind(3, OrderID(order));
      event.bind(4, revision ? "OPA" : "PLC");
      event.bind(5, revision ? "ORDER_PATCHED" : "PLACED");
      event.bind(6, at);
      event.exec();
      event.reset();
      // One order in five has a revision still waiting after 3 attempts.
      const bool waiting = revision && k == 157 && order % 5 == 0;
      if (waiting || k < perOrder - 10) {
        done.bind(1, EventID(e));
        done.bind(2, waiting ? 0 : 1);
        done.bind(3, waiting ? 3 : 1);
        done.bind(4, at);
        done.exec();
        done.reset();
      }
    }
    w.exec("COMMIT");
    w.exec("PRAGMA optimize");
    tickets = ids;
  }
  db::TempDir dir;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<store::sqlite::Store> st;
  std::int64_t est = 0;
  std::vector<std::int64_t> couriers;
  std::vector<std::int64_t> tickets;
};

// Runs the statement `sql` with `bind` `calls` times, reading every column;
// returns the time taken and the rows seen.
template <class Bind>
std::pair<Clock::duration, std::size_t> Raw(SQLite::Database& db, const char* sql, int calls, Bind bind) {
  SQLite::Statement st(db, sql);
  std::size_t rows = 0, bytes = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    bind(st, i);
    while (st.executeStep()) {
      ++rows;
      for (int c = 0; c < st.getColumnCount(); ++c) bytes += st.getColumn(c).getString().size();
    }
    st.reset();
  }
  const auto took = Clock::now() - t0;
  if (bytes == 0 && rows != 0) std::printf("  (no bytes)\n");
  return {took, rows};
}

void Deliveries(World& w, SQLite::Database& raw) {
  constexpr int kCalls = 200;
  auto& couriers = w.st->ifoodCouriers;
  for (const bool one : {false, true}) {
    auto who = [&](int i) { return one ? std::optional(w.couriers[i % kCouriers]) : std::nullopt; };
    couriers.IFoodCourierDeliveries(w.est, kMerchant, who(0));  // warm the reader's statement cache
    std::size_t got = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) got += couriers.IFoodCourierDeliveries(w.est, kMerchant, who(i)).size();
    const auto storeTime = Clock::now() - t0;
    const auto [rawTime, rows] =
        Raw(raw, store::sqlite::kIFoodCourierDeliveriesSQL, kCalls, [&](SQLite::Statement& st, int i) {
          st.bind(1, w.est);
          st.bind(2, kMerchant);
          if (one) {
            st.bind(3, w.couriers[i % kCouriers]);
          } else {
            st.bind(3);
          }
        });
    std::printf(
        "IFoodCourierDeliveries (%s, %zu rows): %.1f us per call; raw SQLite %.1f us (%zu rows); "
        "ratio raw/store %.2f (aim: at least 0.5)\n",
        one ? "one courier" : "all couriers", got / kCalls, Micros(storeTime, kCalls), Micros(rawTime, kCalls),
        rows / kCalls, std::chrono::duration<double>(rawTime) / std::chrono::duration<double>(storeTime));
  }
}

void PendingRevisions(World& w, SQLite::Database& raw) {
  const int calls = static_cast<int>(w.tickets.size());
  auto& revisions = w.st->ifoodRevisions;
  revisions.HasPendingIFoodRevision(w.est, w.tickets[0], kMerchant);  // warm
  int pending = 0;
  const auto t0 = Clock::now();
  for (std::int64_t t : w.tickets) {
    if (revisions.HasPendingIFoodRevision(w.est, t, kMerchant).State != store::IFoodRevisionPending::None) ++pending;
  }
  const auto storeTime = Clock::now() - t0;
  const std::string sql(store::sqlite::kIFoodPendingRevisionSQL);
  const auto [rawTime, rows] = Raw(raw, sql.c_str(), calls, [&](SQLite::Statement& st, int i) {
    st.bind(1, w.tickets[i]);
    st.bind(2, w.est);
    st.bind(3, kMerchant);
  });
  std::printf(
      "HasPendingIFoodRevision over %d tickets (%d with a waiting revision): %.1f us per call; raw SQLite %.1f us "
      "(%zu rows in all); ratio raw/store %.2f (aim: at least 0.5)\n",
      calls, pending, Micros(storeTime, calls), Micros(rawTime, calls), rows,
      std::chrono::duration<double>(rawTime) / std::chrono::duration<double>(storeTime));
}

}  // namespace

int main() {
  World w;
  SQLite::Database raw(w.database->Path(), SQLite::OPEN_READONLY);
  Deliveries(w, raw);
  PendingRevisions(w, raw);
  return 0;
}
