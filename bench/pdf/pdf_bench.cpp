// The PDF writers.
//
// BM_WriteReport/<rows>: a report of one section, a header row and <rows>
// data rows of 6 columns into a sink that discards the bytes. The row source
// builds each row as it goes, as the export's spool replay does, so the
// figures are the writer's own. Counters: pages, bytes of the file, and
// peak_growth_KiB, the growth of the process's peak resident memory during
// the run (the peak is reset through /proc/self/clear_refs before it): the
// writer holds one page, so 20,000 rows should grow it no more than 2,000
// do (within 64 KiB). Run each size alone for a cold heap each:
//   pdf_bench --benchmark_filter='WriteReport/2000$'
//   pdf_bench --benchmark_filter='WriteReport/20000$'
// BM_RowSourceThreeTimes/<rows>: the same row source run three times with an
// emit that does nothing: the floor under BM_WriteReport, whose ratio to it
// is the writer's own cost.
// BM_WriteMenu/<style>: a 300-item menu (12 categories of 25 items with
// descriptions, tags, options and some promotions), regular (0) and price
// table (2).
// BM_WrapAndFit: menuWrap and menuFit of 10,000 item names.
//
//   pdf_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pdf/encoding.h"
#include "pdf/menu.h"
#include "pdf/report.h"

namespace {

using namespace corvanel;

// VmHWM of /proc/self/status in KiB, after resetting it to the current
// resident size when `reset` is set.
long PeakKiB(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

pdf::ReportSource Rows(int n) {
  return [n](const pdf::ReportEmit& emit) {
    emit(pdf::ReportRowSection, {"Itens vendidos"});
    emit(pdf::ReportRowHeader, {"Data", "Pedido", "Item", "Quantidade", "Valor", "Observação"});
    std::vector<std::string> cells(6);
    for (int i = 0; i < n; ++i) {
      cells[0] = fmt::format("{:02d}/03/2025 {:02d}:{:02d}", 1 + i % 28, 11 + i % 12, i % 60);
      cells[1] = fmt::format("#{}", 100000 + i);
      cells[2] = fmt::format("Prato executivo número {} com acompanhamentos", i % 300);
      cells[3] = fmt::format("{}", 1 + i % 4);
      cells[4] = fmt::format("R$ {},{:02d}", 20 + i % 80, i % 100);
      cells[5] = i % 9 == 0 ? "sem cebola, molho à parte, entregar junto com a bebida da mesa 12" : "";
      emit(pdf::ReportRowData, cells);
    }
  };
}

void BM_WriteReport(benchmark::State& state) {
  const pdf::ReportSource rows = Rows(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  const pdf::ByteSink discard = [&](std::string_view b) { bytes += b.size(); };
  const long before = PeakKiB(true);
  for (auto _ : state) {
    bytes = 0;
    pdf::WriteReport(discard, "Relatório de vendas", "01/03/2025 a 31/03/2025", "01/04/2025 10:00", rows);
  }
  // Google Benchmark calls this function more than once per argument; the
  // first call meets the coldest heap, so the largest growth is reported.
  static std::map<std::int64_t, long> growth;
  long& g = growth[state.range(0)];
  g = std::max(g, PeakKiB(false) - before);
  state.counters["peak_growth_KiB"] = static_cast<double>(g);
  state.counters["bytes"] = static_cast<double>(bytes);
  int pages = 0;
  pdf::WriteReport(
      [&](std::string_view b) {
        for (std::size_t p = 0; (p = b.find("/Type /Page /Parent", p)) != std::string_view::npos; ++p) ++pages;
      },
      "Relatório de vendas", "01/03/2025 a 31/03/2025", "01/04/2025 10:00", rows);
  state.counters["pages"] = pages;
  state.counters["rss_KiB"] = static_cast<double>(RssKiB());
}
BENCHMARK(BM_WriteReport)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_RowSourceThreeTimes(benchmark::State& state) {
  const pdf::ReportSource rows = Rows(static_cast<int>(state.range(0)));
  std::size_t cells = 0;
  const pdf::ReportEmit emit = [&](std::uint8_t, const std::vector<std::string>& c) { cells += c.size(); };
  for (auto _ : state) {
    for (int pass = 0; pass < 3; ++pass) rows(emit);
    benchmark::DoNotOptimize(cells);
  }
}
BENCHMARK(BM_RowSourceThreeTimes)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

pdf::MenuDocument Menu300() {
  pdf::MenuDocument doc;
  doc.Establishment = "Restaurante e Pizzaria Forno a Lenha";
  timezone::LocalTime t;
  t.Year = 2025, t.Month = 3, t.Day = 5, t.Hour = 19, t.Minute = 30;
  doc.IssuedAt = t;
  doc.Notices = {"Taxa de serviço de 10 % (opcional). Couvert artístico de R$ 15,00 por pessoa.",
                 "Contém glúten, leite e derivados: consulte a equipe sobre alergias e restrições alimentares.",
                 "Aceitamos Pix, cartões de débito e crédito e vale-refeição."};
  for (int s = 0; s < 12; ++s) {
    pdf::MenuSection sec;
    sec.Name = fmt::format("Categoria {} — pratos da casa", s + 1);
    for (int i = 0; i < 25; ++i) {
      pdf::MenuItem it;
      it.Name = fmt::format("Prato {} da categoria {}: filé ao molho madeira", i + 1, s + 1);
      it.Description = "Arroz, feijão, farofa crocante, batatas rústicas e salada da estação com molho de ervas.";
      it.Price = fmt::format("R$\u00A0{},{:02d}", 20 + i * 3, (i * 7) % 100);
      it.Tags = {"Sem glúten", i % 2 ? "Vegetariano" : "", "Serve 2"};
      it.Options = {{"Ponto", "Mal passado", ""},
                    {"Ponto", "Ao ponto", ""},
                    {"Acompanhamento", "Purê", "+\u00A0R$\u00A04,00"},
                    {"Acompanhamento", "Fritas", "+\u00A0R$\u00A06,00"}};
      if (i % 5 == 0) it.PriceNotes = {"Promoção até 20/03/2025 22:00: R$\u00A019,90"};
      sec.Items.push_back(std::move(it));
    }
    doc.Sections.push_back(std::move(sec));
  }
  return doc;
}

void BM_WriteMenu(benchmark::State& state) {
  const pdf::MenuDocument doc = Menu300();
  std::size_t bytes = 0;
  int pages = 0;
  const pdf::ByteSink sink = [&](std::string_view b) {
    bytes = b.size();
    pages = 0;
    for (std::size_t p = 0; (p = b.find("/Type /Page /Parent", p)) != std::string_view::npos; ++p) ++pages;
  };
  for (auto _ : state) pdf::WriteMenu(sink, static_cast<int>(state.range(0)), doc);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["pages"] = pages;
}
BENCHMARK(BM_WriteMenu)->Arg(pdf::PrintedMenuRegular)->Arg(pdf::PrintedMenuPriceTable)->Unit(benchmark::kMillisecond);

void BM_WrapAndFit(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 10000; ++i) {
    names.push_back(
        pdf::MenuEncode(fmt::format("Prato {} com molho especial da casa, {} acompanhamentos e salada", i, 1 + i % 5)));
  }
  std::size_t lines = 0;
  for (auto _ : state) {
    for (const std::string& n : names) {
      lines += pdf::menuWrap(n, true, 11, 300).size();
      benchmark::DoNotOptimize(pdf::menuFit(n, false, 8, 200));
    }
  }
  benchmark::DoNotOptimize(lines);
}
BENCHMARK(BM_WrapAndFit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
