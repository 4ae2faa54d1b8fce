#include "spreadsheet/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "spreadsheet/testing_test.h"

namespace corvanel::spreadsheet {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::size_t kMiB = 1024 * 1024;

const std::string kWorkbook =
    R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
    R"(<sheet name="Planilha" sheetId="1" r:id="rId1"/></sheets></workbook>)";
const std::string kRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(</Relationships>)";

std::string SheetXML(const std::string& data) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         data + "</sheetData></worksheet>";
}

std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The parts of a one-sheet workbook holding `rows` (the inside of sheetData)
// and, when given, the shared strings part.
testing::Parts Book(const std::string& rows, const std::optional<std::string>& shared = std::nullopt) {
  testing::Parts parts{{"xl/workbook.xml", kWorkbook},
                       {"xl/_rels/workbook.xml.rels", kRels},
                       {"xl/worksheets/sheet1.xml", SheetXML(rows)}};
  if (shared) parts.emplace_back("xl/sharedStrings.xml", "<sst>" + *shared + "</sst>");
  return parts;
}

testing::Parts Without(testing::Parts parts, const std::string& name) {
  std::erase_if(parts, [&](const auto& p) { return p.first == name; });
  return parts;
}

testing::Parts With(testing::Parts parts, const std::string& name, const std::string& data) {
  parts = Without(std::move(parts), name);
  parts.emplace_back(name, data);
  return parts;
}

// The parts padded with one more entry so that the declared sizes add up to
// 16 MiB plus `over`.
testing::Parts Padded(testing::Parts parts, std::size_t over) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.second.size();
  parts.emplace_back("xl/media/pad.bin", std::string(16 * kMiB - total + over, '\0'));
  return parts;
}

TEST(Read, HandMadeWorkbook) {
  // The first tab's relationship points at the second worksheet part.
  const std::string workbook =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      "\n"
      R"(<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      "\n  "
      R"(<x:sheets><x:sheet name="Dados" sheetId="1" r:id="rId9"/><x:sheet name="Outra" sheetId="2" r:id="rId1"/></x:sheets></x:workbook>)";
  const std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="worksheet" Target="worksheets/sheet1.xml"/>)"
      R"(<Relationship Id="rId9" Type="worksheet" Target="../xl/worksheets/sheet2.xml"/></Relationships>)";
  const std::string shared =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="3" uniqueCount="3">)"
      R"(<si><t>Nome</t></si>)"
      R"(<si><r><rPr><b/></rPr><t>Pre</t></r><r><t xml:space="preserve">ço &amp; </t></r></si>)"
      R"(<si><t>Café</t><rPh sb="0" eb="1"><t>カ</t></rPh></si></sst>)";
  const std::string sheet = SheetXML(
      R"(<row r="1" spans="1:2"><c r="A1" s="1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
      "\n"
      R"(<row r="2"><c r="C2" t="s"><v>2</v></c></row>)"
      R"(<row r="3"/>)"
      R"(<row r="10"><c t="b"><v>1</v></c><c><v>1E-3</v></c><c t="inlineStr"><is><r><t>a</t></r><r><t>b</t></r></is></c>)"
      R"(<c r="E10"><f>SUM(A1:A2)</f><v>42</v></c><c r="F10" s="7"><v>45366.5</v></c></row>)");
  const std::string other = SheetXML(R"(<row r="1"><c><v>errado</v></c></row>)");

  const std::string xlsx = testing::BuildZip({{"[Content_Types].xml", "<Types/>"},
                                              {"xl/workbook.xml", workbook},
                                              {"xl/_rels/workbook.xml.rels", rels},
                                              {"xl/sharedStrings.xml", shared},
                                              {"xl/worksheets/sheet1.xml", other},
                                              {"xl/worksheets/sheet2.xml", sheet}});
  const Rows rows = Read(xlsx, 2001, 64);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_THAT(rows[0], ElementsAre("Nome", "Preço & "));
  EXPECT_THAT(rows[1], ElementsAre("", "", "Caféカ"));
  EXPECT_THAT(rows[2], IsEmpty());
  EXPECT_THAT(rows[3], ElementsAre("1", "1E-3", "ab", "", "42", "45366.5"));
}

TEST(Read, LimitsThatAreMet) {
  struct Case {
    std::string name;
    std::string xlsx;
    int maxRows, maxCols;
    Rows want;
  };
  const std::vector<Case> cases = {
      {"no rows", testing::BuildZip(Book("")), 3, 4, {}},
      {"last allowed row", testing::BuildZip(Book("<row/><row/><row/>")), 3, 4, {{}, {}, {}}},
      {"last allowed column", testing::BuildZip(Book(R"(<row><c r="BL1"><v>x</v></c></row>)")), 3, 64,
       {[] {
         std::vector<std::string> r(64);
         r[63] = "x";
         return r;
       }()}},
      {"declared sizes of exactly 16 MiB", testing::BuildZip(Padded(Book("<row><c><v>1</v></c></row>"), 0)), 3, 4,
       {{"1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.xlsx, c.maxRows, c.maxCols), c.want);
  }
}

TEST(Read, RefusedWorkbooks) {
  const std::string row = "<row><c><v>1</v></c></row>";
  const std::string bigText(1536 * 1024, 'x');  // 1.5 MiB
  // A worksheet stored without compression whose content no longer matches
  // its checksum.
  std::string damaged = testing::BuildZip(Book("<row><c><v>7</v></c></row>"), ZIP_CM_STORE);
  damaged.at(damaged.find("<v>7<") + 3) = '8';

  struct Case {
    std::string name;
    std::string xlsx;
    int maxRows, maxCols;
    std::string want;  // the message, or its beginning when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"not a zip", "PK\x03\x04 nada disso", 10, 10, "Arquivo XLSX inválido: "},
      {"zip bomb", testing::BuildZip(Padded(Book(row), 1)), 10, 10, "Planilha descompactada muito grande."},
      {"no workbook", testing::BuildZip(Without(Book(row), "xl/workbook.xml")), 10, 10,
       "Parte ausente: xl/workbook.xml"},
      {"no relationships", testing::BuildZip(Without(Book(row), "xl/_rels/workbook.xml.rels")), 10, 10,
       "Parte ausente: xl/_rels/workbook.xml.rels"},
      {"no worksheet", testing::BuildZip(Without(Book(row), "xl/worksheets/sheet1.xml")), 10, 10,
       "Parte ausente: xl/worksheets/sheet1.xml"},
      {"damaged worksheet", damaged, 10, 10, "Não foi possível descompactar xl/worksheets/sheet1.xml: "},
      {"malformed workbook", testing::BuildZip(With(Book(row), "xl/workbook.xml", "<workbook><sheets>")), 10, 10,
       "XML inválido em xl/workbook.xml (linha 1): "},
      {"entity expansion",
       testing::BuildZip(With(Book(row), "xl/worksheets/sheet1.xml",
                              "<?xml version=\"1.0\"?>\n<!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
                              "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><worksheet><sheetData><row><c><v>&b;</v>"
                              "</c></row></sheetData></worksheet>")),
       10, 10, "XML inválido em xl/worksheets/sheet1.xml (linha 2): DTD não permitida."},
      {"no tab", testing::BuildZip(With(Book(row), "xl/workbook.xml", "<workbook><sheets/></workbook>")), 10, 10,
       "Planilha sem abas."},
      {"tab outside xl",
       testing::BuildZip(With(Book(row), "xl/_rels/workbook.xml.rels",
                              R"(<Relationships><Relationship Id="rId1" Target="../../docProps/app.xml"/></Relationships>)")),
       10, 10, "Aba inválida."},
      {"tab without relationship",
       testing::BuildZip(With(Book(row), "xl/_rels/workbook.xml.rels",
                              R"(<Relationships><Relationship Id="rId2" Target="worksheets/sheet1.xml"/></Relationships>)")),
       10, 10, "Aba inválida."},
      {"too many shared strings", testing::BuildZip(Book(row, Repeat("<si/>", 100001))), 10, 10,
       "Textos compartilhados demais."},
      {"text budget spent by one shared string used twice",
       testing::BuildZip(Book(R"(<row><c t="s"><v>0</v></c><c t="s"><v>0</v></c></row>)",
                              "<si><t>" + bigText + "</t></si>")),
       10, 10, "Máximo de 4 MiB de texto."},
      {"one row too many", testing::BuildZip(Book(Repeat(row, 2002))), 2001, 64, "Máximo de 2000 linhas."},
      {"cell outside a row", testing::BuildZip(Book("<c><v>1</v></c>")), 10, 10, "Célula fora de linha."},
      {"65th cell, before its reference is read",
       testing::BuildZip(Book("<row>" + Repeat("<c/>", 64) + R"(<c r="A1"/></row>)")), 10, 64,
       "Células demais na linha."},
      {"column BM", testing::BuildZip(Book(R"(<row><c r="BM1"/></row>)")), 10, 64, "Coluna fora do limite."},
      {"lower-case reference", testing::BuildZip(Book(R"(<row><c r="a1"/></row>)")), 10, 64,
       "Coluna fora do limite."},
      {"endless reference", testing::BuildZip(Book(R"(<row><c r=")" + std::string(40, 'Z') + R"(1"/></row>)")), 10,
       64, "Coluna fora do limite."},
      {"shared string -1", testing::BuildZip(Book(R"(<row><c t="s"><v>-1</v></c></row>)", "<si><t>a</t></si>")), 10,
       10, "Texto compartilhado inválido."},
      {"shared string past the end",
       testing::BuildZip(Book(R"(<row><c t="s"><v>1</v></c></row>)", "<si><t>a</t></si>")), 10, 10,
       "Texto compartilhado inválido."},
      {"shared string without a number",
       testing::BuildZip(Book(R"(<row><c t="s"><v>x</v></c></row>)", "<si><t>a</t></si>")), 10, 10,
       "Texto compartilhado inválido."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Read(c.xlsx, c.maxRows, c.maxCols);
      ADD_FAILURE() << "no error";
    } catch (const ReadError& e) {
      if (c.want.ends_with(": ")) {
        EXPECT_THAT(e.what(), StartsWith(c.want));
      } else {
        EXPECT_STREQ(e.what(), c.want.c_str());
      }
    }
  }
}

}  // namespace
}  // namespace corvanel::spreadsheet
