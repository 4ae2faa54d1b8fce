// The cost of a bill's static Pix code and its QR image, as the bill pages
// build them on every read, and of the staff bill JSON.
//
//   pix_bench [--benchmark_filter=...]
//
// After the runs it prints three ratios: a QR image drawn (miss) against one
// taken from the cache (hit), and billView plus the answer's JSON writer
// against nlohmann's dump of the same object built by hand.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "features/bills/bills_web.h"
#include "pix/pix.h"
#include "web/responses.h"

namespace {

using namespace corvanel;
using namespace std::chrono;

// The name and city go through pix::Text once, before the loop, so the figure is that of
// pix::Payload alone. It is the denominator of the "payload with texts / payload" ratio printed at
// the end.
void BM_PayloadBill(benchmark::State& state) {
  const std::string name = pix::Text("Restaurante Exemplo", 25);
  const std::string city = pix::Text("São Paulo", 15);
  for (auto _ : state) {
    std::string p = pix::Payload("+5511987654321", name, city, 1234, "C12N3", "MESA 4");
    // The string is never read, so without this the compiler would be free to drop work whose
    // result nobody uses.
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PayloadBill)->Unit(benchmark::kNanosecond);

// Like BM_PayloadBill, but with the three pix::Text calls inside the loop. The gap between the two
// is the cost of preparing the texts for every code.
void BM_TextAndPayload(benchmark::State& state) {
  for (auto _ : state) {
    std::string p = pix::Payload("+5511987654321", pix::Text("Restaurante Exemplo", 25), pix::Text("São Paulo", 15),
                                 1234, "C12N3", pix::Text("Mesa 4", 72 - 14));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_TextAndPayload)->Unit(benchmark::kNanosecond);

// Distinct bill codes, one per amount.
std::vector<std::string> payloads(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    // Only the amount changes: payloads(1000) runs from 1234 to 2233, and payloads(1) holds just
    // the code for 1234.
    out.push_back(pix::Payload("+5511987654321", "RESTAURANTE EXEMPLO", "SAO PAULO", 1234 + i, "C12N3", "MESA 4"));
  }
  return out;
}

// Every look-up misses: libqrencode and our SVG writer run.
void BM_BillQRMiss(benchmark::State& state) {
  // The codes are built before the timed loop, so Payload's cost stays out of the figure.
  const std::vector<std::string> codes = payloads(1000);
  web::bills::billQRCache cache;
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps, so code 0 is asked for again after 1000 look-ups. These remain misses only
    // as long as the cache has dropped a code by the time its turn returns; a cache able to keep
    // all 1000 would turn the later rounds into hits.
    std::string svg = cache.Get(codes[i++ % codes.size()]);
    benchmark::DoNotOptimize(svg);
  }
}
BENCHMARK(BM_BillQRMiss)->Unit(benchmark::kMicrosecond);

// Every look-up hits: a map look-up and a copy of the SVG text.
void BM_BillQRHit(benchmark::State& state) {
  const std::vector<std::string> codes = payloads(1);
  web::bills::billQRCache cache;
  // Fills the cache before timing starts, so that drawing the image is not counted among the hits.
  cache.Get(codes[0]);
  for (auto _ : state) {
    std::string svg = cache.Get(codes[0]);
    benchmark::DoNotOptimize(svg);
  }
}
BENCHMARK(BM_BillQRHit)->Unit(benchmark::kMicrosecond);

// A bill of 40 lines (one option each) and 6 payments.
store::BillView bigBill() {
  // 12:00:00.345 on 9 March 2025. The hand-built benchmark writes this instant as a fixed string,
  // so a change here must be made there too.
  const store::Time at = sys_days{2025y / 3 / 9} + 12h + 345ms;
  store::BillView b;
  b.ID = 12;
  b.TableID = 4;
  b.TableLabel = "Mesa 4";
  b.Status = "open";
  b.People = 4;
  b.ServiceBP = 1000;
  b.ServiceEnabled = true;
  b.CouvertLabel = "Couvert artístico";
  b.OpenedAt = at;
  b.UpdatedAt = at;
  for (int i = 0; i < 40; ++i) {
    b.Items.push_back(store::BillItem{.OrderID = 100 + i / 4,
                                      .OrderItemID = 1000 + i,
                                      .Name = "Prato do dia " + std::to_string(i),
                                      .Quantity = 1 + i % 3,
                                      .UnitPriceCents = 2590,
                                      .TotalCents = 2590 * (1 + i % 3),
                                      .Note = i % 5 == 0 ? "sem cebola" : "",
                                      .Status = "delivered",
                                      .CreatedAt = at + seconds(i),
                                      .Options = {{.GroupName = "Ponto", .Name = "Ao ponto", .Kind = "variation"}}});
  }
  for (int i = 0; i < 6; ++i) {
    // Even payments are cash and odd ones pix. The cash figures add up: 6000 tendered less 5000
    // paid and 500 tip leaves 500 change. Pix payments have no tendered amount, which exercises
    // the null case of that field.
    b.Payments.push_back(store::BillPayment{.ID = 500 + i,
                                            .BillID = 12,
                                            .Method = i % 2 ? "pix" : "cash",
                                            .AmountCents = 5000,
                                            .TipCents = 500,
                                            .TenderedCents = i % 2 ? std::nullopt : std::optional<std::int64_t>(6000),
                                            .ChangeCents = i % 2 ? 0 : 500,
                                            .ReceivedAt = at + minutes(30 + i),
                                            .ReceivedByName = "Ana"});
  }
  // Fixed figures, not a sum over the lines above. They agree with the service rate and the
  // payments: 10 % of 200000 is 20000, six payments of 5000 make 30000 with 3000 in tips, and
  // 220000 - 30000 leaves 190000.
  b.Totals = store::BillTotals{.SubtotalCents = 200000, .ServiceCents = 20000, .TotalCents = 220000,
                               .PaidCents = 30000, .TipCents = 3000, .BalanceCents = 190000};
  return b;
}

// Times the conversion and the encoding together; the bill itself is built once outside the loop.
// This is the numerator of the "billView / hand-built dump" ratio.
void BM_BillView(benchmark::State& state) {
  const store::BillView b = bigBill();
  for (auto _ : state) {
    std::string text = web::encodeJSON(nlohmann::ordered_json{{"bill", web::bills::billView(b)}});
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BillView)->Unit(benchmark::kMicrosecond);

// The same object built by hand and written by nlohmann's dump.
void BM_BillHandDump(benchmark::State& state) {
  const store::BillView b = bigBill();
  for (auto _ : state) {
    // The tree is rebuilt in each iteration, as billView's is, so both sides of the ratio pay for
    // building as well as for writing. ordered_json keeps the keys in the order they are inserted.
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const store::BillItem& it : b.Items) {
      nlohmann::ordered_json options = nlohmann::ordered_json::array();
      for (const auto& o : it.Options) {
        // A braced list whose elements are all pairs starting with a string becomes a JSON object,
        // so this appends one object and not an array of arrays.
        options.push_back({{"groupName", o.GroupName}, {"name", o.Name}, {"priceDeltaCents", o.PriceDeltaCents}});
      }
      // The timestamp is a constant, so this side spends nothing on formatting times. The options
      // array is moved in to avoid a deep copy that would slow the baseline.
      items.push_back({{"orderId", it.OrderID}, {"orderItemId", it.OrderItemID}, {"name", it.Name},
                       {"quantity", it.Quantity}, {"unitPriceCents", it.UnitPriceCents},
                       {"totalCents", it.TotalCents}, {"options", std::move(options)}, {"note", it.Note},
                       {"status", it.Status}, {"createdAt", "2025-03-09T12:00:00.345Z"}});
    }
    nlohmann::ordered_json payments = nlohmann::ordered_json::array();
    for (const store::BillPayment& p : b.Payments) {
      // An absent tendered amount is written as null, which here happens for the three pix
      // payments.
      payments.push_back({{"id", p.ID}, {"method", p.Method}, {"amountCents", p.AmountCents},
                          {"tipCents", p.TipCents},
                          {"tenderedCents", p.TenderedCents ? nlohmann::ordered_json(*p.TenderedCents) : nullptr},
                          {"changeCents", p.ChangeCents}, {"payer", p.Payer}, {"txid", p.TxID},
                          {"receivedAt", "2025-03-09T12:30:00.345Z"}, {"receivedByName", p.ReceivedByName},
                          {"voided", p.VoidedAt.has_value()}, {"voidReason", p.VoidReason}});
    }
    const store::BillTotals& t = b.Totals;
    nlohmann::ordered_json bill{{"id", b.ID}, {"tableId", b.TableID}, {"tableLabel", b.TableLabel},
                                {"status", b.Status}, {"openedAt", "2025-03-09T12:00:00.345Z"},
                                {"closedAt", nullptr}, {"closeReason", b.CloseReason}, {"people", b.People},
                                {"requestedMethod", b.RequestedMethod}, {"requestedSplit", b.RequestedSplit},
                                {"items", std::move(items)}, {"subtotalCents", t.SubtotalCents},
                                {"discountCents", t.DiscountCents}, {"discountReason", b.DiscountReason},
                                {"serviceEnabled", b.ServiceEnabled}, {"servicePercentBp", b.ServiceBP},
                                {"serviceCents", t.ServiceCents}, {"couvertEnabled", b.CouvertEnabled},
                                {"couvertUnitCents", b.CouvertUnitCents}, {"couvertLabel", b.CouvertLabel},
                                {"couvertCents", t.CouvertCents}, {"totalCents", t.TotalCents},
                                {"paidCents", t.PaidCents}, {"tipCents", t.TipCents},
                                {"balanceCents", t.BalanceCents}, {"payments", std::move(payments)},
                                {"changeSeq", b.ChangeSeq}};
    // dump() without arguments writes compact text, with no indentation or line breaks.
    std::string text = nlohmann::ordered_json{{"bill", std::move(bill)}}.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BillHandDump)->Unit(benchmark::kMicrosecond);

// The console report, keeping each benchmark's time per iteration in
// nanoseconds for the ratios.
class ratioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows such as a mean or a median are skipped, since they would be stored as if
      // they were measurements. The check on iterations guards the division below.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // The accumulated time is in seconds whatever unit the benchmark displays: 0.5 s over
      // 1,000,000 iterations gives 500 ns. When a benchmark is repeated under the same name, the
      // last repetition replaces the earlier ones.
      ns[run.benchmark_name()] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
    }
    // The base class prints the table; without this call the runs would leave no output of their
    // own.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

void ratio(const ratioReporter& rep, const char* what, const char* a, const char* b, const char* aim) {
  auto ia = rep.ns.find(a);
  auto ib = rep.ns.find(b);
  // Prints nothing if either benchmark did not run, for example because of --benchmark_filter, or
  // if the divisor is not positive.
  if (ia == rep.ns.end() || ib == rep.ns.end() || ib->second <= 0) return;
  std::printf("%-40s %10.1f ns / %10.1f ns = %8.2f  (%s)\n", what, ia->second, ib->second, ia->second / ib->second,
              aim);
}

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so whatever remains for the next check is an
  // unknown argument.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratioReporter rep;
  // Has to come before the ratio calls, as it is what fills rep.ns.
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n");
  // The aim is only printed beside the figure; a missed aim does not change the exit status. The
  // two names must match the registered benchmarks exactly, or the line is silently left out.
  ratio(rep, "billQR miss / hit", "BM_BillQRMiss", "BM_BillQRHit", "aim: at least 50");
  ratio(rep, "billView / hand-built dump", "BM_BillView", "BM_BillHandDump", "aim: at most 1.5");
  ratio(rep, "payload with texts / payload", "BM_TextAndPayload", "BM_PayloadBill", "for reference");
  benchmark::Shutdown();
  return 0;
}
