/*
 * Checks the workbook writer from both sides. Sheets go through WriteSheets into a memory string,
 * which is unzipped to compare the raw XML and then parsed again with Read to compare the cell
 * texts. A second test hands the archive to installed outside programs and checks that its entries
 * carry no date. The failure test counts on errors surfacing before the sink has received a single
 * byte, and the last test covers the conversion of instants to day numbers.
 */
#include "spreadsheet/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <stdexcept>

#include "spreadsheet/reader.h"
#include "spreadsheet/testing_test.h"
#include "spreadsheet/zip_times_test.h"
#include "timezone/timezone.h"

namespace corvanel::spreadsheet {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The sink copies each chunk at once, so nothing depends on how long the view it gets stays valid.
std::string Write(const std::vector<Sheet>& sheets) {
  std::string out;
  WriteSheets([&](std::string_view b) { out.append(b); }, sheets);
  return out;
}

// A missing part is a non-fatal failure and yields an empty string, so the calling test goes on
// and its other checks still report.
std::string Part(const testing::Parts& parts, const std::string& name) {
  for (const auto& [n, data] : parts) {
    if (n == name) return data;
  }
  ADD_FAILURE() << "no part " << name;
  return {};
}

// Returns the names in workbook order and still XML-escaped. The pattern needs name to be the
// first attribute of the sheet element.
std::vector<std::string> TabNames(const std::string& workbook) {
  std::vector<std::string> names;
  std::regex re("<sheet name=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(workbook.begin(), workbook.end(), re); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

TEST(WriteSheets, WrittenWorkbookReadsBack) {
  const auto zone = timezone::Zone::Load("America/Sao_Paulo");
  ASSERT_TRUE(zone);
  const auto date = Serial(zone->FromLocal(2024, 3, 15), *zone);
  ASSERT_TRUE(date);

  Sheet first;
  first.Name = "Caixa/Formas";
  first.Widths = {24, 12.5};
  // Fixed rows come before streamed ones: these two become rows 1 and 2, and the stream below
  // supplies rows 3 to 5.
  first.Rows = {
      {Cell{"Texto", kStyleHeader}, Cell{"Número", kStyleHeader}, Cell{"Data", kStyleHeader}},
      {"a<b & \"c\" 'd'\tx\ny\rz", Cell{12.5, kStyleMoney}, Cell{*date, kStyleDate}},
  };
  first.Stream = [](const RowSink& sink) {
    // One row of edge values. NaN and the empty Value become cells without content, styles 0 and 9
    // write no style attribute, and the invalid byte and the control character each turn into
    // U+FFFD.
    sink({std::int64_t{-5}, std::numeric_limits<std::uint64_t>::max(), 0.1, 1e21,
          std::numeric_limits<double>::quiet_NaN(), Value{}, Cell{"x", 0}, Cell{"y", 9}, "bad\xff\x01!"});
    // A row without cells still takes its number, so the wide row after it is row 5.
    sink({});
    Row wide;
    // 53 columns cross both letter changes: column 27 is AA, and column 53 (2 × 26 + 1) is BA.
    for (int i = 1; i <= 53; ++i) wide.push_back(i);
    sink(wide);
  };
  std::vector<Sheet> sheets{first};
  // Names that collide once cleaned, shortened and compared without case get a number. The third
  // Vendas becomes "Vendas 3", and a second name of 31 R's is cut to 29 so that " 2" still fits in
  // 31 characters. In "[a]:b?" the four forbidden characters become spaces and the outer ones are
  // trimmed, leaving "a  b".
  for (const std::string& name : std::vector<std::string>{"Vendas", "vendas", "Vendas", "", "", "'Fila'  ", "[a]:b?", "ÇÃO", "ção",
                           std::string(40, 'L') + "!", std::string(31, 'R'), std::string(31, 'R')}) {
    sheets.push_back(Sheet{name});
  }

  const std::string xlsx = Write(sheets);
  const testing::Parts parts = testing::Unzip(xlsx);  // also checks that every entry is deflated

  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p.first);
  // Fatal, because the range built below reads six names.
  ASSERT_GE(names.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 6),
              ElementsAre("[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                          "xl/styles.xml", "xl/worksheets/sheet1.xml"));
  // Five fixed parts plus one per sheet: 13 sheets give 18 entries.
  EXPECT_EQ(names.size(), 5 + sheets.size());

  EXPECT_THAT(TabNames(Part(parts, "xl/workbook.xml")),
              ElementsAre("Caixa Formas", "Vendas", "vendas 2", "Vendas 3", "Planilha", "Planilha 2", "Fila", "a  b",
                          "ÇÃO", "ção 2", std::string(31, 'L'), std::string(31, 'R'), std::string(29, 'R') + " 2"));

  const std::string sheet1 = Part(parts, "xl/worksheets/sheet1.xml");
  EXPECT_THAT(sheet1, HasSubstr("<cols><col min=\"1\" max=\"1\" width=\"24\" customWidth=\"1\"/>"
                                "<col min=\"2\" max=\"2\" width=\"12.5\" customWidth=\"1\"/></cols>"));
  EXPECT_THAT(sheet1, HasSubstr("<c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">Texto</t></is></c>"));
  // Tab, line feed and carriage return are written as character references. A literal carriage
  // return would reach the reader as a line feed, because XML parsers normalize line ends.
  EXPECT_THAT(sheet1, HasSubstr("&lt;b &amp; &#34;c&#34; &#39;d&#39;&#x9;x&#xA;y&#xD;z"));
  EXPECT_THAT(sheet1, HasSubstr("<c r=\"B2\" s=\"2\"><v>12.5</v></c><c r=\"C2\" s=\"7\"><v>45366</v></c>"));
  EXPECT_THAT(sheet1, HasSubstr("<c r=\"C3\"><v>0.1</v></c><c r=\"D3\"><v>1000000000000000000000</v></c>"
                                "<c r=\"E3\"/><c r=\"F3\"/><c r=\"G3\" t=\"inlineStr\">"));
  EXPECT_THAT(sheet1, HasSubstr("<c r=\"H3\" t=\"inlineStr\">"));  // style 9: no format
  EXPECT_THAT(sheet1, HasSubstr("<row r=\"4\"></row>"));
  EXPECT_THAT(sheet1, HasSubstr("<c r=\"AA5\"><v>27</v></c>"));
  EXPECT_THAT(sheet1, HasSubstr("<c r=\"BA5\"><v>53</v></c></row></sheetData></worksheet>"));
  EXPECT_THAT(Part(parts, "xl/worksheets/sheet2.xml"), HasSubstr("<sheetData></sheetData></worksheet>"));
  EXPECT_THAT(Part(parts, "xl/worksheets/sheet2.xml"), Not(HasSubstr("<cols>")));

  // Read gives back the first sheet as plain text, so the date appears as its day number and the
  // styles are gone.
  const auto rows = Read(xlsx, 10, 64);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_THAT(rows[0], ElementsAre("Texto", "Número", "Data"));
  EXPECT_THAT(rows[1], ElementsAre("a<b & \"c\" 'd'\tx\ny\rz", "12.5", "45366"));
  // The largest unsigned value must keep its last digit; a detour through double would turn it
  // into 18446744073709551616.
  EXPECT_THAT(rows[2], ElementsAre("-5", "18446744073709551615", "0.1", "1000000000000000000000", "", "", "x", "y",
                                   "bad\uFFFD\uFFFD!"));
  EXPECT_TRUE(rows[3].empty());
  ASSERT_EQ(rows[4].size(), 53u);
  EXPECT_EQ(rows[4][26], "27");
  EXPECT_EQ(rows[4][52], "53");
}

TEST(WriteSheets, ArchivePassesUnzipTest) {
  if (access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "unzip is not installed";
  Sheet s{"Planilha", {{"a", 1}, {Cell{2.5, kStyleMoney}}}, {10}};
  // The same sheet twice makes the second tab "Planilha 2", which the script below expects.
  const std::string xlsx = Write({s, s});
  const std::string path = ::testing::TempDir() + "/written.xlsx";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // unzip opens it.
  std::ofstream(path, std::ios::binary) << xlsx;
  EXPECT_EQ(std::system(("/usr/bin/unzip -tq " + path + " >/dev/null").c_str()), 0);
  // A workbook with zero entry times still opens in a common reader.
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") == 0) {
    EXPECT_EQ(
        std::system(("/usr/bin/python3 -c 'import sys, openpyxl; "
                     "sys.exit(openpyxl.load_workbook(sys.argv[1]).sheetnames != [\"Planilha\", \"Planilha 2\"])' " +
                     path)
                        .c_str()),
        0);
  }
  const auto entries = testing::ReadEntryTimes(path);
  // Five fixed parts and two sheets. ReadEntryTimes returns an empty list on a malformed archive,
  // and without this count the loop below would then pass without checking anything.
  EXPECT_EQ(entries.size(), 7u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.central, 0u) << e.name << ": no date or time";
    EXPECT_EQ(e.local, 0u) << e.name;
  }
  std::remove(path.c_str());
}

TEST(WriteSheets, Failures) {
  // Shared by the three failing calls below and checked once at the end.
  bool written = false;
  const ByteSink out = [&](std::string_view) { written = true; };

  try {
    WriteSheets(out, {});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "planilha sem abas");
  }

  // The stream's own error comes back unchanged.
  struct CursorError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  Sheet failing{"Vendas", {{"cabeçalho"}}};
  failing.Stream = [](const RowSink& sink) {
    // One row is accepted before the error, so the failure comes in the middle of a sheet.
    sink({1});
    throw CursorError("read rows: database is locked");
  };
  EXPECT_THROW(WriteSheets(out, {failing}), CursorError);

  // The row limit counts fixed and streamed rows; the sheet fails even when
  // the stream swallows the sink's error and returns.
  std::uint64_t accepted = 0;
  Sheet huge{"Grande", {{"cabeçalho"}}};
  huge.Stream = [&](const RowSink& sink) {
    try {
      for (;;) {
        sink({});
        // Reached only when the sink has returned, so the refused row is not counted.
        ++accepted;
      }
    } catch (const std::runtime_error&) {
    }
  };
  try {
    WriteSheets(out, {huge});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "planilha com mais de 1048576 linhas");
  }
  // The header row uses one of the 1048576 rows, which leaves 1048575 for the stream.
  EXPECT_EQ(accepted, kMaxRows - 1);
  EXPECT_FALSE(written);
}

TEST(Serial, WallClockOfTheInstantsZone) {
  const auto utc = timezone::Zone::UTC();
  const auto minus3 = timezone::Zone::Fixed("UTC-3", -3 * 3600);
  // Days before 1 March 1900 have no serial. Spreadsheets count a 29 February 1900 that never
  // existed, so 1 March is day 61.
  EXPECT_EQ(Serial(utc.FromLocal(1900, 2, 28, 23, 59, 59), utc), std::nullopt);
  EXPECT_EQ(Serial(utc.FromLocal(1900, 3, 1), utc), 61.0);
  EXPECT_EQ(Serial(utc.FromLocal(2024, 3, 15, 12), utc), 45366.5);
  EXPECT_EQ(Serial(utc.FromLocal(2024, 3, 15, 0, 0, 0, 900), utc), 45366.0);  // fractions of a second dropped
  const Time newYearUTC = utc.FromLocal(2024, 1, 1);                         // 31 December, 21:00 at UTC−3
  // The zone decides the day: the same instant is still 31 December (45291) at UTC−3, with 21 of
  // 24 hours gone.
  EXPECT_EQ(Serial(newYearUTC, minus3), 45291.0 + 21.0 / 24.0);
}

}  // namespace
}  // namespace corvanel::spreadsheet
