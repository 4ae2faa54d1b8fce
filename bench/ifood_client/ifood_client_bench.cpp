// The iFood client's two costs that grow with traffic: reading a large order
// and the request path of an authorised call.
//
//   ifood_client_bench [--benchmark_filter=...]
//
// After the runs it prints two ratios: the marketplace reader decoding a
// 250-line order (options three levels deep) against nlohmann::json::parse
// of the same text (aim: at most 2), and 1,000 authorised GETs with a
// cached token against the fake marketplace beside 1,000 bare libcurl GETs
// of the same URL, one handle per request in both (aim: the client's
// throughput at least 0.8 of bare libcurl, so the time ratio at most 1.25).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "httpclient/httpclient.h"
#include "env/system.h"
#include "ifood/client.h"
#include "ifood/records.h"
#include "ifoodformats/json.h"
#include "testing/fake_ifood.h"

namespace {

using namespace corvanel;

const std::string kMerchant = "6b487a27-c4fc-4f26-b05e-3967c2331882";
const std::string kOrder = "d0e1f2a3-b4c5-4d6e-8f70-8192a3b4c5d6";

std::string Option(int depth, int i) {
  std::string o = R"({"id":"opt-)" + std::to_string(i) +
                  R"(","name":"Adicional de queijo \u00e9 bacon","groupName":"Extras",)"
                  R"("externalCode":"EXT)" +
                  std::to_string(i) + R"(","quantity":1,"unit":"UN","unitPrice":2.50,"addition":2.50,"price":2.50)";
  if (depth < 3) {
    o += R"(,"customizations":[)" + Option(depth + 1, i * 10 + 1) + "," + Option(depth + 1, i * 10 + 2) + "]";
  }
  return o + "}";
}

std::string LargeOrder() {
  std::string items;
  for (int i = 0; i < 250; ++i) {
    if (i > 0) items += ',';
    items += R"({"id":"line-)" + std::to_string(i) + R"(","uniqueId":"u)" + std::to_string(i) +
             R"(","name":"Pizza grande meia calabresa meia mussarela","externalCode":"PZ)" + std::to_string(i) +
             R"(","quantity":2,"unit":"UN","unitPrice":49.90,"price":99.80,"optionsPrice":12.340,"totalPrice":112.14,)"
             R"("observations":"sem cebola, bem passada","options":[)" +
             Option(1, i) + "]}";
  }
  return R"({"id":")" + kOrder +
         R"(","displayId":"4321","status":"PLACED","orderType":"DELIVERY","orderTiming":"IMMEDIATE",)"
         R"("createdAt":"2026-12-16T05:00:00.123-03:00","merchant":{"id":")" +
         kMerchant +
         R"(","name":"Loja"},)"
         R"("customer":{"name":"Ana","documentNumber":"123.456.789-09","phone":{"number":"0800","localizer":"1234"}},)"
         R"("items":[)" +
         items +
         R"(],"total":{"subTotal":28035.00,"deliveryFee":5,"orderAmount":28040.00},)"
         R"("payments":{"prepaid":28040,"methods":[{"value":28040,"currency":"BRL","method":"CREDIT","prepaid":true,)"
         R"("card":{"brand":"VISA"}}]},"delivery":{"mode":"DEFAULT","deliveredBy":"IFOOD",)"
         R"("deliveryAddress":{"streetName":"Rua A","city":"São Paulo"}}})";
}

const std::string& Text() {
  static const std::string text = LargeOrder();
  return text;
}

void BM_ReaderOrder(benchmark::State& state) {
  for (auto _ : state) {
    const ifood::json::Value v = ifood::json::Parse(Text());
    ifood::Order o = ifood::DecodeOrder(v);
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_ReaderOrder)->Unit(benchmark::kMicrosecond);

void BM_NlohmannOrder(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(Text());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_NlohmannOrder)->Unit(benchmark::kMicrosecond);

testing::FakeIFood& Fake() {
  static testing::FakeIFood fake;
  return fake;
}

void BM_ClientGET(benchmark::State& state) {
  ifood::Client c(Fake().Origin(), "bench", "bench-secret", ifood::TransportOptions{testing::FakeIFood::CAFile()},
                  env::SystemNow);
  const ifood::Context ctx;
  c.CancellationReasons(ctx, kOrder);  // the token is cached from here on
  for (auto _ : state) {
    auto reasons = c.CancellationReasons(ctx, kOrder);
    benchmark::DoNotOptimize(reasons);
  }
}
BENCHMARK(BM_ClientGET)->Iterations(1000)->Unit(benchmark::kMicrosecond);

std::size_t Keep(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_BareCurlGET(benchmark::State& state) {
  ifood::Client c(Fake().Origin(), "bench", "bench-secret", ifood::TransportOptions{testing::FakeIFood::CAFile()},
                  env::SystemNow);
  c.CancellationReasons({}, kOrder);
  const std::string token = Fake().Tokens().back();
  const std::string url = Fake().Origin() + "/order/v1.0/orders/" + kOrder + "/cancellationReasons";
  const std::string ca = testing::FakeIFood::CAFile();
  for (auto _ : state) {
    httpclient::Easy e;
    httpclient::HeaderList h;
    h.Append("Accept: application/json");
    h.Append("Authorization: Bearer " + token);
    std::string body;
    e.Set(CURLOPT_URL, url.c_str());
    e.Set(CURLOPT_CAINFO, ca.c_str());
    e.Set(CURLOPT_HTTPHEADER, h.get());
    e.Set(CURLOPT_WRITEFUNCTION, &Keep);
    e.Set(CURLOPT_WRITEDATA, &body);
    if (e.Perform() != CURLE_OK || e.ResponseCode() != 200) state.SkipWithError("bare GET failed");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BareCurlGET)->Iterations(1000)->Unit(benchmark::kMicrosecond);

class ratioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      ns[run.benchmark_name()] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

void ratio(const ratioReporter& rep, const char* what, const std::string& a, const std::string& b, const char* aim) {
  auto ia = rep.ns.find(a);
  auto ib = rep.ns.find(b);
  if (ia == rep.ns.end() || ib == rep.ns.end() || ib->second <= 0) return;
  std::printf("%-40s %12.1f ns / %12.1f ns = %8.2f  (%s)\n", what, ia->second, ib->second, ia->second / ib->second,
              aim);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("order text: %zu bytes\n", Text().size());
  ratioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n");
  ratio(rep, "reader+decode / nlohmann parse", "BM_ReaderOrder", "BM_NlohmannOrder", "aim: at most 2");
  ratio(rep, "client GET / bare libcurl GET", "BM_ClientGET/iterations:1000", "BM_BareCurlGET/iterations:1000",
        "aim: at most 1.25 (throughput at least 0.8)");
  benchmark::Shutdown();
  return 0;
}
