// The spreadsheet writer and reader, and the menu sheet's reading.
//
// BM_WriteSheets/<rows>: WriteSheets of one sheet of <rows> rows of 11 mixed
// cells (texts, integers, a money value, an empty cell), handed over by the
// sheet's Stream, into a sink that counts the bytes. Counters: bytes of the
// package and peak_growth_KiB, the growth of the process's peak resident
// memory during the run (the peak is reset through /proc/self/clear_refs
// first): rows are written and dropped, so it should not grow with the rows.
// Run each size alone for a cold heap:
//   spreadsheet_bench --benchmark_filter='WriteSheets/10000$'
//   spreadsheet_bench --benchmark_filter='WriteSheets/100000$'
// BM_RawZip/<rows>: libzip deflating, into memory, worksheet XML of the same
// rows prepared in memory beforehand: the floor under BM_WriteSheets (aim:
// the writer within 1.5 times of it).
// BM_Read/2000: Read of a 2000-row, 11-column workbook (aim: under 50 ms).
// BM_ParseMenuSheet/2000: parseMenuSheet of the same rows as a CSV file.

#include <benchmark/benchmark.h>
#include <zip.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/menu/menu_sheet.h"
#include "spreadsheet/reader.h"
#include "spreadsheet/writer.h"

namespace {

using namespace corvanel;

long PeakKiB(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

const std::vector<std::string> kHeader = {"Categoria", "Nome",    "Descrição",     "Preço",  "Disponível",
                                          "Contém",    "Pode conter", "Calorias (kcal)", "Porção", "Preparo (min)",
                                          "Estoque"};

spreadsheet::Row MixedRow(std::int64_t i) {
  return {std::string("Categoria ") + std::to_string(i % 12),
          "Item número " + std::to_string(i),
          std::string("Descrição do item com alguns detalhes & um < sinal"),
          spreadsheet::Cell{static_cast<double>(1000 + i % 5000) / 100.0, spreadsheet::kStyleMoney},
          std::string(i % 3 ? "sim" : "não"),
          std::string("leite, ovos"),
          std::string(),
          static_cast<std::int64_t>(i % 900),
          std::string("300 ml"),
          static_cast<std::int64_t>(1 + i % 60),
          std::monostate{}};
}

spreadsheet::Row HeaderRow() {
  spreadsheet::Row row;
  for (const std::string& h : kHeader) row.emplace_back(h);
  return row;
}

spreadsheet::Sheet StreamedSheet(std::int64_t rows) {
  spreadsheet::Sheet sheet{.Name = "Planilha", .Rows = {HeaderRow()}};
  sheet.Stream = [rows](const spreadsheet::RowSink& sink) {
    for (std::int64_t i = 0; i < rows; ++i) sink(MixedRow(i));
  };
  return sheet;
}

void BM_WriteSheets(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  std::size_t bytes = 0;
  const long before = PeakKiB(true);
  for (auto _ : state) {
    bytes = 0;
    spreadsheet::WriteSheets([&bytes](std::string_view b) { bytes += b.size(); }, {StreamedSheet(rows)});
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_growth_KiB"] = static_cast<double>(PeakKiB(false) - before);
}
BENCHMARK(BM_WriteSheets)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Worksheet XML of the same rows, in the shape the writer gives them.
std::string SheetXML(std::int64_t rows) {
  std::string x = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                  R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  const auto text = [&x](char col, std::int64_t r, const std::string& s) {
    x += "<c r=\"";
    x += col;
    x += std::to_string(r) + "\" t=\"inlineStr\"><is><t>" + s + "</t></is></c>";
  };
  const auto number = [&x](char col, std::int64_t r, const std::string& v, const char* style) {
    x += "<c r=\"";
    x += col;
    x += std::to_string(r) + "\"" + style + "><v>" + v + "</v></c>";
  };
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::int64_t r = i + 2;
    x += "<row r=\"" + std::to_string(r) + "\">";
    text('A', r, "Categoria " + std::to_string(i % 12));
    text('B', r, "Item número " + std::to_string(i));
    text('C', r, "Descrição do item com alguns detalhes &amp; um &lt; sinal");
    number('D', r, std::to_string(static_cast<double>(1000 + i % 5000) / 100.0), " s=\"2\"");
    text('E', r, i % 3 ? "sim" : "não");
    text('F', r, "leite, ovos");
    text('G', r, "");
    number('H', r, std::to_string(i % 900), "");
    text('I', r, "300 ml");
    number('J', r, std::to_string(1 + i % 60), "");
    x += "</row>";
  }
  return x + "</sheetData></worksheet>";
}

void BM_RawZip(benchmark::State& state) {
  const std::string xml = SheetXML(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &ze);
    zip_source_keep(mem);
    zip_t* za = zip_open_from_source(mem, ZIP_TRUNCATE, &ze);
    if (za == nullptr) throw std::runtime_error("zip open");
    zip_source_t* src = zip_source_buffer(za, xml.data(), xml.size(), 0);
    const zip_int64_t idx = zip_file_add(za, "xl/worksheets/sheet1.xml", src, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    if (zip_close(za) != 0) throw std::runtime_error("zip close");
    zip_stat_t st;
    zip_source_stat(mem, &st);
    bytes = st.size;
    zip_source_free(mem);
  }
  state.counters["xml_bytes"] = static_cast<double>(xml.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RawZip)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  std::string book;
  spreadsheet::WriteSheets([&book](std::string_view b) { book.append(b); }, {StreamedSheet(state.range(0) - 1)});
  for (auto _ : state) benchmark::DoNotOptimize(spreadsheet::Read(book, 2001, 64));
  state.counters["bytes"] = static_cast<double>(book.size());
}
BENCHMARK(BM_Read)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ParseMenuSheet(benchmark::State& state) {
  std::string csv;
  web::menu::appendMenuCSVHeader(csv);
  for (std::int64_t i = 0; i < state.range(0) - 1; ++i) {
    web::menu::appendMenuCSVLine(csv, {.Category = "Categoria " + std::to_string(i % 12),
                                 .Name = "Item número " + std::to_string(i),
                                 .Description = "Descrição do item com alguns detalhes & um < sinal",
                                 .PriceCents = 1000 + i % 5000,
                                 .Available = i % 3 != 0,
                                 .Contains = "leite, ovos",
                                 .Kcal = static_cast<int>(i % 900),
                                 .Serving = "300 ml",
                                 .PrepMinutes = static_cast<int>(1 + i % 60)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(web::menu::parseMenuSheet(csv, "cardapio.csv"));
  state.counters["bytes"] = static_cast<double>(csv.size());
}
BENCHMARK(BM_ParseMenuSheet)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
