#include "pdf/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "pdf/testing_test.h"

namespace corvanel::pdf {
namespace {

using testing::ContentStreams;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Shown;
using testing::Texts;
using testing::TextsOnly;

using Rows = std::vector<std::pair<std::uint8_t, std::vector<std::string>>>;

ReportSource Replay(const Rows& rows) {
  return [&rows](const ReportEmit& emit) {
    for (const auto& [kind, cells] : rows) emit(kind, cells);
  };
}

std::string Report(const Rows& rows, std::string_view title = "Vendas", std::string_view period = "Março de 2025",
                   std::string_view generated = "01/04/2025 10:00") {
  std::string out;
  WriteReport([&](std::string_view b) { out.append(b); }, title, period, generated, Replay(rows));
  return out;
}

// The text operations at x 32 (the first column, headings and head lines).
std::vector<std::pair<int, std::string>> FirstColumn(const std::string& content) {
  std::vector<std::pair<int, std::string>> out;
  for (const Shown& s : Texts(content)) {
    if (s.x == 32) out.emplace_back(static_cast<int>(s.y), s.text);
  }
  return out;
}

TEST(WriteReport, EmptySourceGivesOneHeadOnlyPage) {
  const std::string pdf = Report({}, "T", "", "");
  EXPECT_EQ(pdf.substr(0, 15), "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  EXPECT_THAT(pdf, HasSubstr("2 0 obj\n<< /Type /Pages /Count 1 /Kids [5 0 R ] >>\nendobj\n"));
  EXPECT_EQ(testing::CheckCrossReferences(pdf), 7);
  EXPECT_THAT(pdf, Not(HasSubstr("7 0 obj")));
  EXPECT_THAT(pdf, HasSubstr("trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n"));
  EXPECT_TRUE(pdf.ends_with("\n%%EOF\n"));
  // An empty period draws nothing; "Gerado em " is drawn even alone.
  EXPECT_THAT(ContentStreams(pdf), ElementsAre("BT /F1 14 Tf 1 0 0 1 32 563 Tm (T) Tj ET\n"
                                               "BT /F1 8 Tf 1 0 0 1 32 531 Tm (Gerado em ) Tj ET\n"));
  EXPECT_THAT(pdf, HasSubstr("6 0 obj\n<< /Length 90 >>\nstream\nBT /F1 14"));
  EXPECT_THAT(pdf, HasSubstr("ET\nendstream\nendobj\nxref\n0 7\n0000000000 65535 f \n0000000015 00000 n \n"));
}

TEST(WriteReport, ToolsAcceptTheFiles) {
  SKIP_WITHOUT_TOOL("qpdf");
  EXPECT_QPDF_CLEAN(Report({}));
  Rows rows = {{ReportRowSection, {"Vendas por dia"}}, {ReportRowHeader, {"Dia", "Total"}}};
  for (int i = 0; i < 200; ++i) rows.push_back({ReportRowData, {"Dia " + std::to_string(i), "R$ 1.000,00"}});
  EXPECT_QPDF_CLEAN(Report(rows));
}

TEST(WriteReport, SectionHeaderAndWrappedRow) {
  const std::string long80(80, 'x');
  const std::string pdf = Report({{ReportRowSection, {"Itens"}},
                                  {ReportRowHeader, {"A", "B", "C", "D", "E"}},
                                  {ReportRowData, {"a", long80, "", "d", "e"}},
                                  {ReportRowData, {"1", "2"}}});
  const auto streams = ContentStreams(pdf);
  ASSERT_EQ(streams.size(), 1u);
  const auto texts = Texts(streams[0]);
  std::vector<std::string> placed;
  for (const Shown& s : texts) {
    placed.push_back(s.font + " " + s.size + " " + std::to_string(static_cast<int>(s.x)) + " " +
                     std::to_string(static_cast<int>(s.y)) + " " + s.text);
  }
  // A first section title causes no gap; with 5 columns the pitch is 155 and
  // the wrap length 38: 80 characters are lines of 38, 38 and 4.
  EXPECT_THAT(placed, ElementsAre("F1 14 32 563 Vendas", "F1 9 32 545 Mar\xE7o de 2025",
                                  "F1 8 32 531 Gerado em 01/04/2025 10:00", "F2 10 32 510 Itens", "F2 7 32 494 A",
                                  "F2 7 187 494 B", "F2 7 342 494 C", "F2 7 497 494 D", "F2 7 652 494 E",
                                  "F1 7 32 476 a", "F1 7 187 476 " + std::string(38, 'x'), "F1 7 497 476 d",
                                  "F1 7 652 476 e", "F1 7 187 466 " + std::string(38, 'x'), "F1 7 187 456 xxxx",
                                  "F1 7 32 440 1", "F1 7 187 440 2"));
}

TEST(WriteReport, WrapsByCodePointsAndHeaderCells) {
  // Two columns: pitch 389, wrap length 97. Header cells wrap too, and the
  // row below them moves down by the tallest.
  const std::string accents(100, 'a');
  std::string utf8;
  for (int i = 0; i < 98; ++i) utf8 += "é";
  const std::string pdf = Report({{ReportRowHeader, {accents, "H"}}, {ReportRowData, {utf8, "v"}}});
  const auto texts = Texts(ContentStreams(pdf).at(0));
  ASSERT_EQ(texts.size(), 3u + 3 + 3);
  EXPECT_EQ(texts[3].text, std::string(97, 'a'));
  EXPECT_EQ(texts[4].text, "aaa");
  EXPECT_EQ(texts[4].y, 500);
  EXPECT_EQ(texts[5].x, 32 + 389);
  // 510 − (10 × 2 + 8) = 482
  EXPECT_EQ(texts[6].y, 482);
  EXPECT_EQ(texts[6].text, std::string(97, '\xE9'));
  EXPECT_EQ(texts[8].text, "\xE9");
  EXPECT_EQ(texts[8].y, 472);
}

TEST(WriteReport, ColumnsBeforeAnyHeaderFollowEachRow) {
  const std::string pdf = Report({{ReportRowSection, {"S"}},
                                  {ReportRowData, {"a", "b"}},
                                  {ReportRowData, {"a", "b", "c", "d"}},
                                  {ReportRowHeader, {}},
                                  {ReportRowData, {"a", "b", "c"}},
                                  {7, {"k"}}});
  std::vector<int> xs;
  for (const Shown& s : Texts(ContentStreams(pdf).at(0))) {
    if (s.font == "F1" && s.size == "7") xs.push_back(static_cast<int>(s.x));
  }
  // Two columns (pitch 389), four (194), then an empty header row: one
  // column of 778, which beyond the count still places columns at k × 778;
  // an unknown kind is a data row.
  EXPECT_THAT(xs, ElementsAre(32, 421, 32, 226, 420, 614, 32, 810, 1588, 32));
}

TEST(WriteReport, PageBreaks) {
  const auto rows = [](int data, std::vector<std::pair<std::uint8_t, std::vector<std::string>>> after) {
    Rows r = {{ReportRowSection, {"Vendas"}}, {ReportRowHeader, {"Dia", "Total"}}};
    for (int i = 0; i < data; ++i) r.push_back({ReportRowData, {"d" + std::to_string(i), "t"}});
    for (auto& a : after) r.push_back(std::move(a));
    return r;
  };
  {
    // 28 rows fill the first page (476 down to 44); the 29th starts a page
    // with the head, the continued heading and the header row again.
    const auto streams = ContentStreams(Report(rows(30, {})));
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(FirstColumn(streams[0]).back(), (std::pair<int, std::string>(44, "d27")));
    EXPECT_THAT(
        FirstColumn(streams[1]),
        ElementsAre(std::pair<int, std::string>(563, "Vendas"), std::pair<int, std::string>(545, "Mar\xE7o de 2025"),
                    std::pair<int, std::string>(531, "Gerado em 01/04/2025 10:00"),
                    std::pair<int, std::string>(510, "Vendas (continua\xE7\xE3o)"),
                    std::pair<int, std::string>(494, "Dia"), std::pair<int, std::string>(476, "d28"),
                    std::pair<int, std::string>(460, "d29")));
  }
  {
    // After 26 rows y is 60: a header row starts a page with the continued
    // heading before it.
    const auto streams =
        ContentStreams(Report(rows(26, {{ReportRowHeader, {"Mês", "Total"}}, {ReportRowData, {"x"}}})));
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_THAT(TextsOnly(streams[1]), ElementsAre("Vendas", "Mar\xE7o de 2025", "Gerado em 01/04/2025 10:00",
                                                   "Vendas (continua\xE7\xE3o)", "M\xEAs", "Total", "x"));
  }
  {
    // A later section title: at y 92 an 8-point gap, below 92 a new page
    // whose heading is not continued.
    auto at92 = FirstColumn(ContentStreams(Report(rows(24, {{ReportRowSection, {"Custos"}}}))).at(0));
    EXPECT_EQ(at92.back(), (std::pair<int, std::string>(84, "Custos")));
    const auto streams = ContentStreams(Report(rows(25, {{ReportRowSection, {"Custos"}}})));
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(FirstColumn(streams[1]).back(), (std::pair<int, std::string>(510, "Custos")));
  }
  {
    // A section with an empty title has no heading, not even when continued.
    Rows r = {{ReportRowSection, {}}};
    for (int i = 0; i < 60; ++i) r.push_back({ReportRowData, {"r" + std::to_string(i)}});
    const auto streams = ContentStreams(Report(r));
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(FirstColumn(streams[1]).at(3), (std::pair<int, std::string>(510, "r30")));
  }
  {
    // A wrapped row is split across pages line by line: after a row of two
    // lines (wrap length 194) and 27 of one, y is 36; the next row of two
    // lines draws its first line there and its second on the next page.
    Rows r = {{ReportRowSection, {"S"}}};
    for (int i = 0; i < 29; ++i) r.push_back({ReportRowData, {i == 0 || i == 28 ? std::string(200, 'z') : "r"}});
    const auto streams = ContentStreams(Report(r));
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(FirstColumn(streams[0]).back(), (std::pair<int, std::string>(36, std::string(194, 'z'))));
    EXPECT_THAT(TextsOnly(streams[1]), ElementsAre("Vendas", "Mar\xE7o de 2025", "Gerado em 01/04/2025 10:00",
                                                   "S (continua\xE7\xE3o)", "zzzzzz"));
  }
}

TEST(WriteReport, TextIsEscapedAndEncoded) {
  const std::string pdf = Report({{ReportRowData, {"Pão (francês) \\) Tj", "a → b"}}}, "Relatório (a) \\ b");
  const std::string content = ContentStreams(pdf).at(0);
  EXPECT_THAT(content, HasSubstr("Tm (Relat\xF3rio \\(a\\) \\\\ b) Tj ET\n"));
  EXPECT_THAT(content, HasSubstr("Tm (P\xE3o \\(franc\xEAs\\) \\\\\\) Tj) Tj ET\n"));
  EXPECT_THAT(content, HasSubstr("Tm (a ? b) Tj ET\n"));
}

TEST(WriteReport, EscapedTextReadsBack) {
  SKIP_WITHOUT_TOOL("pdftotext");
  const std::string pdf = Report({{ReportRowData, {"Pão (francês) \\) Tj"}}}, "Relatório (a) \\ b");
  std::string out = testing::RunTool("pdftotext", "-enc UTF-8", pdf, "-").output;
  EXPECT_THAT(out, HasSubstr("Relatório (a) \\ b"));
  EXPECT_THAT(out, HasSubstr("Pão (francês) \\) Tj"));
}

// 20,000 rows in sections of 5,000: the file checks clean, the table points
// at every object, the page count is the counting pass's and the last row is
// on the last page.
TEST(WriteReport, LargeReport) {
  Rows rows;
  for (int s = 0; s < 4; ++s) {
    rows.push_back({ReportRowSection, {"Seção " + std::to_string(s)}});
    rows.push_back({ReportRowHeader, {"Data", "Pedido", "Item", "Qtd", "Valor", "Observação"}});
    for (int i = 0; i < 5000; ++i) {
      const int n = s * 5000 + i;
      rows.push_back({ReportRowData,
                      {"01/03/2025", "#" + std::to_string(n), "Prato número " + std::to_string(n), "2", "R$ 35,90",
                       n % 7 == 0 ? std::string(300, 'o') : "sem cebola"}});
    }
  }
  rows.back().second[1] = "último";
  const std::string pdf = Report(rows);
  const int objects = testing::CheckCrossReferences(pdf);
  const int pages = (objects - 5) / 2;
  EXPECT_THAT(pdf, HasSubstr("/Type /Pages /Count " + std::to_string(pages) + " /Kids [5 0 R 7 0 R "));
  EXPECT_EQ(ContentStreams(pdf).size(), static_cast<std::size_t>(pages));
  if (!testing::HasTool("qpdf") || !testing::HasTool("pdfinfo") || !testing::HasTool("pdftotext")) {
    GTEST_SKIP() << "qpdf or poppler-utils is not installed (scripts/deps.sh installs them)";
  }
  EXPECT_QPDF_CLEAN(pdf);
  EXPECT_THAT(testing::RunTool("pdfinfo", "", pdf).output,
              ::testing::ContainsRegex("\nPages: +" + std::to_string(pages) + "\n"));
  const std::string last = std::to_string(pages);
  EXPECT_THAT(testing::RunTool("pdftotext", "-enc UTF-8 -f " + last + " -l " + last, pdf, "-").output,
              HasSubstr("último"));
}

struct SourceFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(WriteReport, RowSourceFailures) {
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    int calls = 0;
    const ReportSource source = [&](const ReportEmit& emit) {
      ++calls;
      emit(ReportRowHeader, {"a", "b"});
      for (int i = 0; i < 500; ++i) emit(ReportRowData, {"linha", std::to_string(i)});
      if (calls == failing) throw SourceFailure("arquivo temporário ilegível");
    };
    std::string out;
    int writes = 0;
    try {
      WriteReport([&](std::string_view b) { out.append(b), ++writes; }, "T", "P", "G", source);
      ADD_FAILURE() << "no error";
    } catch (const SourceFailure& e) {
      EXPECT_STREQ(e.what(), "arquivo temporário ilegível");
    }
    EXPECT_EQ(calls, failing);
    if (failing == 1) {
      // The counting pass: not a byte written.
      EXPECT_EQ(writes, 0);
    } else {
      // Later passes stop at once: no cross-reference table, no trailer, no
      // end marker, so no reader takes the file for a complete report.
      EXPECT_GT(out.size(), 4096u);
      if (failing == 2) {
        EXPECT_THAT(out, Not(HasSubstr("xref")));
      }
      EXPECT_THAT(out, Not(HasSubstr("trailer")));
      EXPECT_THAT(out, Not(HasSubstr("%%EOF")));
    }
  }
}

struct SinkFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(WriteReport, SinkFailureEndsTheCall) {
  Rows rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({ReportRowData, {"linha " + std::to_string(i)}});
  int writes = 0;
  const ByteSink failing = [&](std::string_view) {
    if (++writes == 3) throw SinkFailure("connection reset");
  };
  EXPECT_THROW(WriteReport(failing, "T", "P", "G", Replay(rows)), SinkFailure);
  EXPECT_EQ(writes, 3);

  // A row source that swallows the exception of emit does not hide it: the
  // sink is not called again and the call still fails with its exception.
  writes = 0;
  int swallowed = 0;
  const ReportSource careless = [&](const ReportEmit& emit) {
    for (const auto& [kind, cells] : rows) {
      try {
        emit(kind, cells);
      } catch (const SinkFailure&) {
        ++swallowed;
      }
    }
  };
  EXPECT_THROW(WriteReport(failing, "T", "P", "G", careless), SinkFailure);
  EXPECT_EQ(writes, 3);
  EXPECT_GT(swallowed, 0);
}

TEST(WriteReport, Buffering) {
  Rows rows;
  for (int i = 0; i < 2000; ++i) rows.push_back({ReportRowData, {"linha " + std::to_string(i), "x"}});
  const std::string want = Report(rows);

  // Into a plain sink: pieces of at least 4096 bytes but for the last.
  std::vector<std::size_t> sizes;
  std::string got;
  WriteReport([&](std::string_view b) { got.append(b), sizes.push_back(b.size()); }, "Vendas", "Março de 2025",
              "01/04/2025 10:00", Replay(rows));
  EXPECT_EQ(got, want);
  ASSERT_GT(sizes.size(), 2u);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], 4096u) << i;

  // The caller's large buffer is used directly and flushed at the end.
  sizes.clear();
  got.clear();
  BufferedSink big([&](std::string_view b) { got.append(b), sizes.push_back(b.size()); }, 1 << 20);
  WriteReport(big, "Vendas", "Março de 2025", "01/04/2025 10:00", Replay(rows));
  EXPECT_EQ(got, want);
  EXPECT_EQ(sizes.size(), 1u);
  EXPECT_EQ(big.Buffered(), 0u);

  // A small one gets the writer's buffer in front of it; its own flush is the
  // caller's.
  got.clear();
  BufferedSink small([&](std::string_view b) { got.append(b); }, 16);
  WriteReport(small, "Vendas", "Março de 2025", "01/04/2025 10:00", Replay(rows));
  small.Flush();
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace corvanel::pdf
