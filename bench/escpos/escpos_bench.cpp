// The cost of rendering print jobs, which happens at send time for every job
// and every copy: a 40-line kitchen ticket; a 30-line bill with its Pix QR
// code at 576 dots; the printer's test page as the spooler sends it (its
// stored JSON decoded, then rendered); a QR line alone beside libqrencode
// encoding the same text (what the raster adds to the encoder); and Encode
// of 1 MB of Portuguese menu text beside a plain copy of it. After the table
// it prints the two ratios.
//
//   escpos_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "escpos/escpos.h"
#include "features/printing/documents.h"
#include "qr/qr.h"

namespace {

using namespace corvanel;

// The bill, the lone QR line and the bare encoder share this text, so the first ratio compares
// work on the same symbol.
const std::string kPayload =
    "00020126460014br.gov.bcb.pix0114+55119876543210206MESA 4520400005303986540512.345802BR5919RESTAURANTE "
    "EXEMPLO6009SAO PAULO62090505C12N36304F434";

escpos::Profile Profile(int columns, int dots) {
  escpos::Profile p;
  p.Columns = columns;
  p.Dots = dots;
  p.CodePage = "cp860";
  p.Cut = true;
  p.Copies = 1;
  // The returned Symbol reads its modules through a callback that is used after this lambda has
  // returned. The callback therefore holds a shared pointer to the matrix, which lives as long as
  // any copy of the callback.
  p.QREncoder = [](std::string_view text) -> std::optional<escpos::Symbol> {
    auto m = std::make_shared<qr::Matrix>(qr::Encode(text));
    return escpos::Symbol{m->Size, [m](int x, int y) { return m->At(x, y); }};
  };
  return p;
}

escpos::Line L(std::string text, std::string right = "") {
  escpos::Line l;
  l.Text = std::move(text);
  l.Right = std::move(right);
  return l;
}

std::vector<escpos::Line> Ticket() {
  std::vector<escpos::Line> lines;
  escpos::Line head = L("COZINHA");
  head.Align = "center", head.Size = "double", head.Bold = true;
  lines.push_back(head);
  lines.push_back(L("Mesa 4 · Nº 12", "20:41"));
  escpos::Line rule;
  rule.Rule = "=";
  lines.push_back(rule);
  // The size is tested once per dish, and a dish adds three lines. Starting from 3, the test still
  // passes at 39, so the finished ticket has 42 lines.
  while (lines.size() < 40) {
    // At 58 characters the name is longer than the 48 columns of the profile used, so it cannot
    // fit on one printed line.
    escpos::Line item = L("2x Pizza grande de calabresa com cebola e azeitonas pretas");
    item.Bold = true, item.Size = "tall", item.Indent = 3;
    lines.push_back(item);
    lines.push_back(L(" + Borda: Catupiry"));
    escpos::Line note = L(" Obs.: sem cebola, bem passada, cortar em 12 pedaços — alergia a camarão");
    note.Bold = true;
    lines.push_back(note);
  }
  return lines;
}

std::vector<escpos::Line> Bill() {
  std::vector<escpos::Line> lines;
  escpos::Line head = L("PRÉ-CONTA");
  head.Align = "center", head.Size = "double";
  lines.push_back(head);
  while (lines.size() < 29) lines.push_back(L("1x Feijoada completa (serve 2)", "R$ 89,90"));
  // The heading and 28 dish lines make 29; the QR code is the thirtieth.
  escpos::Line qr;
  qr.QR = kPayload;
  lines.push_back(qr);
  return lines;
}

void BM_RenderTicket40(benchmark::State& state) {
  const auto lines = Ticket();
  // 576 dots over 48 columns give 12 dots a column. Lines and profile are built once, outside the
  // timed loop.
  const auto p = Profile(48, 576);
  for (auto _ : state) benchmark::DoNotOptimize(escpos::Render(lines, p));
}
BENCHMARK(BM_RenderTicket40)->Unit(benchmark::kMicrosecond);

void BM_RenderBillWithQR576(benchmark::State& state) {
  const auto lines = Bill();
  const auto p = Profile(48, 576);
  for (auto _ : state) benchmark::DoNotOptimize(escpos::Render(lines, p));
}
BENCHMARK(BM_RenderBillWithQR576)->Unit(benchmark::kMicrosecond);

void BM_RenderTestPageJob(benchmark::State& state) {
  store::Printer printer;
  printer.Name = "Cozinha";
  printer.Host = "192.168.0.50";
  printer.Columns = 48;
  printer.CodePage = "cp860";
  store::PrintJob job;
  job.Kind = "test";
  // The document is turned into its stored form once, before the loop, so building it is not timed
  // while reading it back is. The clock is read here only, and every iteration renders the same
  // page.
  job.Document = web::printing::printDocument(
      web::printing::testDocument(printer, timezone::Zone::UTC(), std::chrono::system_clock::now()));
  for (auto _ : state) benchmark::DoNotOptimize(web::printing::renderPrintJob(job, printer));
}
BENCHMARK(BM_RenderTestPageJob)->Unit(benchmark::kMicrosecond);

void BM_RenderQRLine(benchmark::State& state) {
  escpos::Line qr;
  qr.QR = kPayload;
  const std::vector<escpos::Line> lines{qr};
  const auto p = Profile(48, 576);
  for (auto _ : state) benchmark::DoNotOptimize(escpos::Render(lines, p));
}
BENCHMARK(BM_RenderQRLine)->Unit(benchmark::kMicrosecond);

// The divisor of the first ratio: the same encoder call that Profile's callback makes, with no
// rendering around it.
void BM_QREncodeOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qr::Encode(kPayload));
}
BENCHMARK(BM_QREncodeOnly)->Unit(benchmark::kMicrosecond);

// Built on the first call and then shared, so that Encode and the plain copy work on identical
// bytes.
const std::string& MenuText() {
  static const std::string text = [] {
    const std::string piece =
        "Feijoada completa com arroz, couve refogada, farofa, torresmo e laranja. Moqueca de peixe ao "
        "leite de coco com pirão e arroz branco. Pão de queijo, coxinha de frango com catupiry, "
        "açaí na tigela com granola — porção média; café, chá ou suco natural de maracujá.\n";
    // Whole pieces are added until the text reaches 1,048,576 bytes. It may run over by less than
    // one piece, but no accented character is cut in the middle of its UTF-8 bytes.
    std::string s;
    while (s.size() < (1 << 20)) s += piece;
    return s;
  }();
  return text;
}

void BM_Encode1MB(benchmark::State& state) {
  const std::string& text = MenuText();
  for (auto _ : state) benchmark::DoNotOptimize(escpos::Encode(text, "cp860"));
  // Bytes per iteration times iterations, from which the library works out the throughput column.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Encode1MB)->Unit(benchmark::kMicrosecond);

void BM_Copy1MB(benchmark::State& state) {
  const std::string& text = MenuText();
  // The copy is made and destroyed inside the loop, so its allocation counts as well.
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Copy1MB)->Unit(benchmark::kMicrosecond);

// The console table, keeping each benchmark's time for the ratios.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregate rows such as mean or median are passed over; with repetitions the last single
      // run under a name is kept.
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // by name, in each benchmark's unit (all microseconds)
};

// Prints time a divided by time b, so 30 against 20 gives 1.50x. Nothing is printed when a filter
// left out either benchmark or the divisor is not positive.
void Ratio(const Collect& c, const char* what, const std::string& a, const std::string& b) {
  const auto x = c.times.find(a), y = c.times.find(b);
  if (x == c.times.end() || y == c.times.end() || y->second <= 0) return;
  std::printf("%-44s %8.2fx\n", what, x->second / y->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collect c;
  benchmark::RunSpecifiedBenchmarks(&c);
  benchmark::Shutdown();
  // These strings must match the registered function names; a name that is not found silently
  // drops its line.
  Ratio(c, "QR line rendered / libqrencode alone", "BM_RenderQRLine", "BM_QREncodeOnly");
  Ratio(c, "Encode of 1 MB / plain copy", "BM_Encode1MB", "BM_Copy1MB");
  return 0;
}
