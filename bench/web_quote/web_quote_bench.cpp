// The cost of pricing a customer's bag in process: webQuoteFor, the work
// behind POST /api/public/pedido/{slug}/cotacao without the HTTP layer, the
// slug and settings look-ups, the translation of names and the JSON answer.
// bench/web_quote.sh compares the server's quote rate with its calls per
// second.
//
// The database and the bag are those of web_quote_seed.h (300 items in 30
// categories, a 10-line delivery bag), in a real SQLite file in a temporary
// folder, migrated, with the store's own writer and reader pools, laid out
// around the instant the benchmark starts; every call prices at that instant.
//
//   BM_WebQuoteFor  the whole quote: one menu read, the index, ten priced
//                   lines, the sums and the district's fee;
//   BM_OrderingMenu the menu read alone (OrderingMenu), the share of the
//                   store in the quote;
//   BM_WebQuoteJSON the quote's JSON as the endpoint writes it, dumped.
//
// After the run it prints "webQuoteFor calls per second: <n>".
//
//   web_quote_bench [--benchmark_filter=...] [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "env/system.h"
#include "features/weborders/weborders_public.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "store/settings.h"
#include "sqlitestore/order_events_testing.h"
#include "web_quote_seed.h"

namespace {

using namespace corvanel;

// The seeded database, its store, the establishment's settings as the
// endpoint reads them and the bag as the endpoint decodes it.
struct World {
  World() : database(db::Open(dir / "bench.db")) {
    db::MigrateUpTo(database->Writer());
    store::RegisterSettingsSections();
    st = std::make_unique<store::sqlite::Store>(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
    store::sqlite::joinAllOrderEvents(*st);
    seed = bench::SeedWebQuote(*st, now);
    settings = st->establishments.Settings(seed.establishment);
    for (const bench::WebQuoteBagLine& l : seed.bag) {
      bag.push_back(
          web::weborders::webCartLine{.ItemID = l.itemID, .Quantity = l.quantity, .OptionIDs = l.optionIDs, .Note = l.note});
    }
  }

  db::TempDir dir;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<store::sqlite::Store> st;
  store::Time now = std::chrono::system_clock::now();
  bench::WebQuoteSeed seed;
  store::Settings settings;
  std::vector<web::weborders::webCartLine> bag;
};

World& world() {
  static World w;
  return w;
}

web::weborders::webQuoteResult quote(World& w) {
  return web::weborders::webQuoteFor(w.st->menu, w.seed.establishment, w.bag, "delivery", w.settings, w.seed.district, w.now);
}

void BM_WebQuoteFor(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    web::weborders::webQuoteResult q = quote(w);
    if (q.Lines.size() != w.bag.size() || !q.Unavailable.empty() || !q.OutOfStock.empty()) {
      state.SkipWithError("the bag did not price as seeded");
    }
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebQuoteFor)->UseRealTime();

void BM_OrderingMenu(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::vector<store::MenuSection> menu = w.st->menu.OrderingMenu(w.seed.establishment);
    benchmark::DoNotOptimize(menu);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrderingMenu)->UseRealTime();

void BM_WebQuoteJSON(benchmark::State& state) {
  World& w = world();
  const web::weborders::webQuoteResult q = quote(w);
  for (auto _ : state) {
    std::string body = web::weborders::webQuoteJSON(q).dump();
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebQuoteJSON)->UseRealTime();

// Prints the seed's figures and the quote of the bag, as a check of the seed.
void describe() {
  World& w = world();
  const web::weborders::webQuoteResult q = quote(w);
  std::size_t options = 0;
  for (const web::weborders::webQuoteLine& l : q.Lines) options += l.Options.size();
  std::fprintf(stderr,
               "seed: %lld categories, %lld items; bag: %zu lines, %zu options; quote: subtotal %lld, fee %lld, "
               "total %lld, %zu unavailable, %zu out of stock\n",
               static_cast<long long>(w.seed.categories), static_cast<long long>(w.seed.items), q.Lines.size(), options,
               static_cast<long long>(q.SubtotalCents), static_cast<long long>(q.DeliveryFeeCents),
               static_cast<long long>(q.TotalCents), q.Unavailable.size(), q.OutOfStock.size());
}

// Prints the usual table and keeps each benchmark's seconds per call: the
// median of the repetitions when there are several, else its one run.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const double seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.function_name)) {
        times[r.run_name.function_name] = seconds;
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians.insert(r.run_name.function_name);
        times[r.run_name.function_name] = seconds;
      }
    }
  }
  std::map<std::string, double> times;
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  describe();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (const auto it = reporter.times.find("BM_WebQuoteFor"); it != reporter.times.end() && it->second > 0) {
    std::printf("webQuoteFor calls per second: %.0f\n", 1.0 / it->second);
  }
  benchmark::Shutdown();
  return 0;
}
