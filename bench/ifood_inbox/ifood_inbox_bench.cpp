// The iFood inbox's costs that grow with traffic, printed as plain figures:
//
//   ifood_inbox_bench
//
// 1. A batch of 2,500 events stored with StoreEvents (canonical form, one
//    transaction, a savepoint per event) beside the same rows inserted by raw
//    SQLite in one transaction: the ratio raw/StoreEvents (aim: at least 0.5).
// 2. One DueEvents call over a table of 100,000 events of which 1,000 are due
//    (the worker calls it every 2 s).
// 3. ProjectOrder of a 250-line order: projections per second.

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.h"
#include "env/system.h"
#include "ifood/inbox.h"
#include "ifood/projection.h"
#include "sqlitestore/context.h"
#include "sqlitestore/ifood_inbox.h"

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;

// Batch puts this one merchant on each event and Due asks for the same one, so the query finds the
// whole table under a single merchant.
const std::string kMerchant = "6b487a27-c4fc-4f26-b05e-3967c2331882";

// Pads n to twelve digits, so ID(7) ends in 000000000007 and different numbers give different ids.
// The text is 36 characters, which leaves room in the buffer for the terminator.
std::string ID(std::int64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "abcdef00-0000-4000-8000-%012lld", static_cast<long long>(n));
  return buf;
}

// Builds n events with ids from, from + 1 and so on, created one second apart starting at
// secondBase. Times therefore rise with the ids, which Due relies on to mark the oldest ones done.
std::vector<store::IFoodInboxEvent> Batch(std::int64_t from, std::int64_t n, std::int64_t secondBase) {
  std::vector<store::IFoodInboxEvent> out;
  out.reserve(n);
  for (std::int64_t i = 0; i < n; ++i) {
    ifood::Instant at;
    at.seconds = secondBase + i;
    // Gives the events differing fractions of a second: i = 3 yields 23757 nanoseconds. The
    // remainder keeps the value below one second for larger batches.
    at.nanos = static_cast<std::int32_t>((i * 7919) % 1000000000);
    out.push_back({ID(from + i), kMerchant, "d0e1f2a3-b4c5-4d6e-8f70-8192a3b4c5d6", "PLC", "PLACED", at, ""});
  }
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An empty inbox database in a temporary directory of its own, removed with the object. The
// directory depends on the name alone, so two live objects must not share a name.
struct Fresh {
  std::filesystem::path dir;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<store::sqlite::Context> ctx;
  std::unique_ptr<store::sqlite::IFoodInboxArea> inbox;
  explicit Fresh(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / ("ifood-inbox-bench-" + name);
    // Rows left by an interrupted run would clash with the same ids stored again.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    database = db::Open((dir / "inbox.db").string());
    ctx = std::make_unique<store::sqlite::Context>(database->Writer(), database->Reader(), env::SystemNow);
    inbox = std::make_unique<store::sqlite::IFoodInboxArea>(*ctx);
    inbox->InitSchema();
  }
  ~Fresh() {
    // Teardown runs against the order of construction, since the inbox was built over ctx and ctx
    // over the database's connections. The files go last, once the database object is gone.
    inbox.reset();
    ctx.reset();
    database.reset();
    std::filesystem::remove_all(dir);
  }
};

// Both sides store the same events into their own new database in each round, and opening it stays
// outside the clock. A ratio below 1 means StoreEvents is slower: 10 ms raw against 16 ms gives
// 0.63.
void InsertRatio() {
  constexpr int kRounds = 5;
  double ours = 0, raw = 0;
  for (int r = 0; r < kRounds; ++r) {
    const auto events = Batch(r * 10000, 2500, 1800000000);
    {
      Fresh f("store");
      const auto t0 = Clock::now();
      f.inbox->StoreEvents(events);
      ours += Seconds(Clock::now() - t0);
    }
    {
      Fresh f("raw");
      // Acquired before the clock starts, so waiting for the writer is not counted.
      auto conn = f.database->Writer().Acquire();
      const auto t0 = Clock::now();
      // Takes the write lock at once; preparing the statement and the commit both fall within the
      // measured time.
      conn->exec("BEGIN IMMEDIATE");
      SQLite::Statement st(*conn,
                           "INSERT INTO ifood_event_inbox (id, merchant_id, order_id, code, full_code, created_at, "
                           "metadata) VALUES (?, ?, ?, ?, ?, ?, ?)");
      for (const auto& e : events) {
        st.bind(1, e.ID);
        st.bind(2, e.MerchantID);
        st.bind(3, e.OrderID);
        st.bind(4, e.Code);
        st.bind(5, e.FullCode);
        // The time is converted inside the loop, so the raw figure pays for it too.
        st.bind(6, ifood::eventTimestamp(e.CreatedAt));
        st.bind(7, e.Metadata);
        st.exec();
        // SQLite refuses new bindings on a statement that has run and was not reset.
        st.reset();
      }
      conn->exec("COMMIT");
      raw += Seconds(Clock::now() - t0);
    }
  }
  std::printf("StoreEvents 2,500 events: %.2f ms; raw SQLite: %.2f ms; ratio raw/StoreEvents %.2f (aim >= 0.5)\n",
              ours / kRounds * 1e3, raw / kRounds * 1e3, raw / ours);
}

// The 40 chunks use chunk * 2500 both as first id and as time offset, so times run on without a
// gap from 1800000000 to 1800099999.
void Due() {
  Fresh f("due");
  // 100,000 events, 99,000 of them done.
  for (int chunk = 0; chunk < 40; ++chunk) f.inbox->StoreEvents(Batch(chunk * 2500, 2500, 1800000000 + chunk * 2500));
  {
    auto conn = f.database->Writer().Acquire();
    // Marks the 99,000 oldest events done; the newest 1,000 get no processing row at all.
    conn->exec(
        "INSERT INTO ifood_event_processing (id, done, attempts, next_at) SELECT id, 1, 1, "
        "'2027-01-01T00:00:00.000000000Z' FROM ifood_event_inbox ORDER BY created_at LIMIT 99000");
    // The schema of tests has no indexes; the program's has this one.
    conn->exec("CREATE INDEX ifood_events_by_merchant ON ifood_event_inbox(merchant_id, created_at, id)");
  }
  ifood::Instant now;
  // Later than the last event at 1800099999, so no event lies in the future.
  now.seconds = 1900000000;
  constexpr int kCalls = 20;
  std::size_t got = 0;
  const auto t0 = Clock::now();
  // Summing the sizes lets the output show how many events a call really returned: 20 calls of
  // 1,000 add up to 20,000 and print as 1,000.
  for (int i = 0; i < kCalls; ++i) got += f.inbox->DueEvents(kMerchant, now).size();
  std::printf("DueEvents over 100,000 events (1,000 due): %.3f ms per call (%zu events each)\n",
              Seconds(Clock::now() - t0) / kCalls * 1e3, got / kCalls);
}

// The order is built once before the clock starts, so only ProjectOrder is measured.
void Projection() {
  ifood::Order o;
  o.ID = "d0e1f2a3-b4c5-4d6e-8f70-8192a3b4c5d6";
  o.Merchant.ID = kMerchant;
  o.DisplayID = "1234";
  o.Status = "CONFIRMED";
  o.Type = "DELIVERY";
  o.Category = "FOOD";
  o.CreatedAt = *ifood::ParseRFC3339("2026-12-16T05:00:00Z");
  // Delivery needs a value before the next lines write through it.
  o.Delivery = ifood::Delivery{};
  o.Delivery->DeliveredBy = "MERCHANT";
  o.Delivery->Address.FormattedAddress = "Rua das Flores, 100";
  o.Customer.DocumentNumber = "123.456.789-09";
  o.Customer.DocumentType = "CPF";
  // The amounts agree: 250 lines of 25.00 make 6250.00, and 7.90 more gives 6257.90.
  o.Total = ifood::Total{"6250.00", "7.90", "0", "0", "6257.90"};
  for (int i = 0; i < 250; ++i) {
    ifood::Line l;
    l.ID = "cat-" + std::to_string(i);
    l.UniqueID = "line-" + std::to_string(i);
    l.Name = "Pizza grande " + std::to_string(i);
    // Every third line, 84 of the 250, has a fractional quantity, so both forms of number are
    // projected.
    l.Quantity = i % 3 == 0 ? "1.5" : "2";
    l.Unit = i % 3 == 0 ? "kg" : "UN";
    l.UnitPrice = "12.50";
    l.TotalPrice = "25.00";
    l.Observations = "sem cebola, CPF 12345678909";
    ifood::Option opt;
    opt.Name = "Borda";
    opt.GroupName = "Bordas";
    opt.Quantity = "1";
    opt.Price = "2.50";
    // Copied before opt gets its customizations, so nesting stops at one level. Each line ends up
    // with two options of two customizations each.
    ifood::Option inner = opt;
    inner.Name = "Catupiry";
    inner.GroupName = "Recheio";
    opt.Customizations = {inner, inner};
    l.Options = {opt, opt};
    o.Items.push_back(std::move(l));
  }
  ifood::Event e;
  e.Code = "CFM";
  constexpr int kRuns = 200;
  std::size_t lines = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < kRuns; ++i) lines += ifood::ProjectOrder(1, o, e).Items.size();
  const double s = Seconds(Clock::now() - t0);
  std::printf("ProjectOrder of a 250-line order: %.0f projections per second (%.3f ms each, %zu lines)\n", kRuns / s,
              s / kRuns * 1e3, lines / kRuns);
}

}  // namespace

int main() {
  InsertRatio();
  Due();
  Projection();
}
