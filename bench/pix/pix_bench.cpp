// The cost of one static Pix code for a bill: field checks, the fields and
// the CRC, as the bill pages build it on every read.
//
//   pix_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include "pix/pix.h"

namespace {

using namespace corvanel;

void BM_PayloadBill(benchmark::State& state) {
  const std::string name = pix::Text("Restaurante Exemplo", 25);
  const std::string city = pix::Text("São Paulo", 15);
  for (auto _ : state) {
    std::string p = pix::Payload("+5511987654321", name, city, 1234, "C12N3", "MESA 4");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PayloadBill)->Unit(benchmark::kNanosecond);

void BM_TextAndPayload(benchmark::State& state) {
  for (auto _ : state) {
    std::string p = pix::Payload("+5511987654321", pix::Text("Restaurante Exemplo", 25), pix::Text("São Paulo", 15),
                                 1234, "C12N3", pix::Text("Mesa 4", 72 - 14));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_TextAndPayload)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
