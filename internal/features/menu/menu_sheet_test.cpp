// The menu sheet without a server: file checks, headers, line checks, the
// CSV the export writes read back, and the preview plan.

#include "features/menu/menu_sheet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spreadsheet/testing_test.h"

namespace corvanel::web::menu {
namespace {

using ::testing::ElementsAre;

// The five required columns, with no line end, so that a test can append further columns before
// closing the header line.
const std::string kHeader = "Categoria;Nome;Descrição;Preço;Disponível";

// The error parseMenuSheet gives, or "ok".
std::string Refusal(const std::string& data, const std::string& name = "menu.csv") {
  // Only a menuSheetError becomes text; any other exception escapes and fails the test. Faults in
  // single lines are not thrown, so "ok" means that the file was accepted, not that its rows are
  // valid.
  try {
    parseMenuSheet(data, name);
    return "ok";
  } catch (const menuSheetError& e) {
    return e.what();
  }
}

// The header comes on top of n, so Rows(2000) makes 2001 lines. The numbered names keep the rows
// from being duplicates of each other.
std::string Rows(int n) {
  std::string out = kHeader + "\n";
  for (int i = 1; i <= n; ++i) out += "Bebidas;Item " + std::to_string(i) + ";;1;sim\n";
  return out;
}

// Unlike Rows, the count here includes the header: the loop starts at 1, so XLSX(2001) holds 2000
// items. The price goes in as a number cell, not as text.
std::string XLSX(int rows) {
  spreadsheet::Sheet sheet{.Name = "Planilha"};
  sheet.Rows.push_back({std::string("Categoria"), std::string("Nome"), std::string("Descrição"), std::string("Preço"),
                        std::string("Disponível")});
  for (int i = 1; i < rows; ++i) {
    sheet.Rows.push_back({std::string("Bebidas"), "Item " + std::to_string(i), std::string(), 12.5, std::string("x")});
  }
  std::string out;
  spreadsheet::WriteSheets([&out](std::string_view b) { out.append(b); }, {sheet});
  return out;
}

// A one-sheet workbook whose worksheet part is `sheet`.
std::string RawXLSX(const std::string& sheet) {
  // The workbook names the sheet by rId1 and the relationships part resolves that id to the
  // worksheet path, so all three parts must agree for the reader to reach `sheet`.
  return spreadsheet::testing::BuildZip(
      {{"xl/workbook.xml",
        R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
        R"(<sheet name="Planilha" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels",
        R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
       {"xl/worksheets/sheet1.xml", sheet}});
}

TEST(MenuSheet, FileLevelRefusals) {
  // The oversized file is 1024 * 1024 + 1 letters with no header, so its message also shows that
  // size is checked before the header. The row limit is tested on both sides for each format,
  // because CSV and XLSX word it differently.
  const struct {
    const char* what;
    std::string data, name, want;
  } cases[] = {
      {"1 MiB + 1", std::string(1048577, 'a'), "menu.csv", "Arquivo muito grande (máximo 1 MB)."},
      {"text file", Rows(1), "menu.txt", "Use um arquivo CSV ou XLSX."},
      {"no extension", Rows(1), "menu", "Use um arquivo CSV ou XLSX."},
      {"dot in folder", Rows(1), "pasta.csv/menu", "Use um arquivo CSV ou XLSX."},
      {"upper-case extension", Rows(1), "C:\\planilhas\\MENU.CSV", "ok"},
      {"empty", "", "menu.csv", "Cabeçalho inválido: use Categoria, Nome, Descrição, Preço e Disponível."},
      {"unaccented header", "Categoria;Nome;Descricao;Preço;Disponível\n", "menu.csv",
       "Cabeçalho inválido: falta Descrição."},
      {"letter case and spaces", " CATEGORIA ;nome;descrição;PREÇO;disponível\n", "menu.csv", "ok"},
      {"two Nome", kHeader + ";Nome\n", "menu.csv", "Cabeçalho duplicado: Nome."},
      {"Calorias and kcal", kHeader + ";Calorias; KCAL \n", "menu.csv", "Cabeçalho duplicado: KCAL."},
      {"folded data headers", kHeader + ";Alérgicos contém;Tempo de preparo (min);pode_conter\n", "menu.csv", "ok"},
      {"2001 rows", Rows(2000), "menu.csv", "ok"},
      {"2002 rows", Rows(2001), "menu.csv", "Máximo de 2 000 linhas."},
      {"2001 XLSX rows", XLSX(2001), "menu.xlsx", "ok"},
      {"2002 XLSX rows", XLSX(2002), "menu.xlsx", "Máximo de 2000 linhas."},
      {"damaged ZIP", "PK\x03\x04 nothing", "menu.xlsx", "Arquivo XLSX inválido: não é um arquivo ZIP."},
      {"column BM", RawXLSX(R"(<worksheet><sheetData><row><c r="BM1"/></row></sheetData></worksheet>)"), "a.xlsx",
       "Coluna fora do limite."},
      {"entity", RawXLSX("<?xml version=\"1.0\"?>\n<!DOCTYPE w [<!ENTITY a \"Categoria\">]><worksheet><sheetData>"
                         "<row><c t=\"inlineStr\"><is><t>&a;</t></is></c></row></sheetData></worksheet>"),
       "a.xlsx", "XML inválido em xl/worksheets/sheet1.xml (linha 2): DTD não permitida."},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.data, c.name), c.want) << c.what;
}

TEST(MenuSheet, LineChecks) {
  const std::string file = kHeader + ";Contém;Porção;Estoque\n" +
                           "Bebidas;Suco;;12,50;SIM;leite e ovo;'=2 copos;\n"      // 2
                           " bebidas ; SUCO ;;1;x;;;\n"                             // 3: repeated
                           ";;;;;;;\n"                                               // 4: blank, left out
                           "\n"                                                      // no record, no number
                           "Lanches;Misto;;R$ 1.250,00;talvez;;;\n"                  // 5
                           "Lanches;X;;abc;NÃO;leite, pedra;" + std::string(41, 'p') + ";100000\n"  // 6
                           "Lanches;Misto;;1;0;;;\n"                                 // 7: 5 was invalid
                           "Lanches;Quote;a\"b;1;1;;;\n"                             // 8: broken record
                           "Lanches;Fim;;90071992547409,92;1\n";                     // 9: above the money cap
  const std::vector<menuImportRow> lines = parseMenuSheet(file, "m.csv");
  // Number and error are joined by a space, so a valid line shows as its number with a trailing
  // space.
  std::vector<std::string> got;
  for (const menuImportRow& l : lines) got.push_back(std::to_string(l.Line) + " " + l.Error);
  EXPECT_THAT(got,
              ElementsAre("2 ", "3 Linha duplicada; a primeira linha válida prevalece.",
                          "5 Disponível: use sim, não, 1, 0 ou x.",
                          "6 Preço inválido. Contém: alergênico desconhecido «pedra». Porção deve ter até 40 "
                          "caracteres. Estoque: use um número inteiro de 0 a 99999 ou deixe vazio.",
                          "7 ",
                          // The broken record's message lands in the first data column.
                          "8 Categoria deve ter de 1 a 80 caracteres. Nome deve ter de 1 a 80 caracteres. Preço "
                          "inválido. Disponível: use sim, não, 1, 0 ou x. Contém: alergênico desconhecido «csv "
                          "invalido: aspas dentro de um campo sem aspas».",
                          "9 Preço inválido."));
  const menuImportRow& first = lines[0];
  EXPECT_EQ(first.Price, 1250);
  EXPECT_TRUE(first.Available);
  EXPECT_TRUE(first.Data.SetContains);
  // "leite e ovo" is split at the "e", and the codes come back as eggs, milk rather than in the
  // order typed. SetMayContain stays false below because this file has no such column.
  EXPECT_THAT(first.Data.Contains, ElementsAre("eggs", "milk"));
  EXPECT_FALSE(first.Data.SetMayContain);
  EXPECT_EQ(first.Data.Serving, "=2 copos");
  // The stock column is there but its cell is blank: the flag is set with no quantity, which Extra
  // shows as a dash.
  EXPECT_TRUE(first.Data.SetStock);
  EXPECT_FALSE(first.Data.StockQty);
  EXPECT_EQ(first.Extra, "Contém: ovos, leite · Porção: =2 copos · Estoque: —");
  EXPECT_FALSE(lines[4].Available);
  EXPECT_FALSE(lines[3].Data.SetStock) << "a column of a line is applied only when its cell read";
}

TEST(MenuSheet, DelimiterAndEncoding) {
  const std::string utf8 = "Categoria;Nome;Descrição;Preço;Disponível\nBebidas;Suco de maçã;Açaí, limão;5;não\n";
  std::string latin1;
  for (std::size_t at = 0; at < utf8.size(); ++at) {
    const auto c = static_cast<unsigned char>(utf8[at]);
    // The accented letters used here all start with 0xC3 in UTF-8, and their Latin-1 byte is the
    // second byte plus 0x40: "ç" is C3 A7 and becomes E7. The ++at skips that second byte.
    if (c == 0xC3) {
      latin1 += static_cast<char>(static_cast<unsigned char>(utf8[++at]) + 0x40);
    } else {
      latin1 += utf8[at];
    }
  }
  // The header holds five commas and one semicolon, so a lone semicolon must not decide the
  // delimiter. The unknown column "Obs;x" is tolerated, and the quoted comma stays in the
  // description.
  const std::string comma = "Categoria,Nome,Descrição,Preço,Disponível,Obs;x\nBebidas,Suco de maçã,\"Açaí, limão\",5,não\n";
  for (const std::string& file : {utf8, "\xEF\xBB\xBF" + utf8, latin1, "\xEF\xBB\xBF" + latin1, comma}) {
    const auto lines = parseMenuSheet(file, "m.csv");
    ASSERT_EQ(lines.size(), 1u) << file;
    EXPECT_EQ(lines[0].Name, "Suco de maçã");
    EXPECT_EQ(lines[0].Description, "Açaí, limão");
    EXPECT_EQ(lines[0].Error, "");
  }
  // An empty first line gives ";", and the header then sits on record 1.
  EXPECT_EQ(parseMenuSheet("\n" + utf8, "m.csv").at(0).Line, 2);
}

TEST(MenuSheet, ExportCSVReadsBack) {
  // The values are picked for the writer's special cases: leading "-", "+" and "=" that a
  // spreadsheet could take for a formula, a semicolon and quotes that need quoting, and the
  // allergen "nope", which the expected line leaves out.
  store::MenuItem item{.Name = "-Promo", .Description = "a; \"b\"", .PriceCents = 1250,
                       .Allergens = {{"milk", "contains"}, {"oats", "may_contain"}, {"nope", "contains"}},
                       .Kcal = 180, .Serving = "+1 copo", .PrepMinutes = 5};
  std::string csv;
  appendMenuCSVHeader(csv);
  appendMenuCSVLine(csv, menuSheetLineOf("=Bebidas", item));
  appendMenuCSVLine(csv, menuTemplateLine());
  EXPECT_EQ(csv,
            "Categoria;Nome;Descrição;Preço;Disponível;Contém;Pode conter;Calorias (kcal);Porção;Preparo (min);Estoque\n"
            "'=Bebidas;'-Promo;\"a; \"\"b\"\"\";12,50;sim;leite;aveia;180;'+1 copo;5;\n"
            "Bebidas;Vitamina de banana;Copo de 300 ml;12,50;sim;leite;aveia;180;300 ml;5;\n");
  const auto lines = parseMenuSheet(csv, "cardapio.csv");
  ASSERT_EQ(lines.size(), 2u);
  // Only the serving loses its guard apostrophe on the way back.
  EXPECT_EQ(lines[0].Category, "'=Bebidas");
  EXPECT_EQ(lines[0].Name, "'-Promo");
  EXPECT_EQ(lines[0].Data.Serving, "+1 copo");
  EXPECT_EQ(lines[0].Price, 1250);
  EXPECT_EQ(lines[0].Data.Kcal, 180);
  EXPECT_THAT(lines[0].Data.MayContain, ElementsAre("oats"));
  EXPECT_EQ(lines[0].Error, "");
}

TEST(MenuSheet, PlanAgainstTheMenu) {
  store::MenuItem suco{.ID = 1, .Name = "Suco", .PriceCents = 1500};
  store::MenuItem sucoLower{.ID = 2, .Name = "suco", .PriceCents = 1500, .PromoPriceCents = 1000};
  const std::vector<store::MenuSection> menu = {{.Category = {.Name = "Bebidas"}, .Items = {suco, sucoLower}}};
  // Bebidas matches despite its case, and Doces appears only on a line without a name, so Lanches
  // is the one new category. The new items are Chá, Misto and X; the invalid lines are SUCO and
  // the nameless one.
  const auto lines = parseMenuSheet(kHeader +
                                        "\nBEBIDAS;SUCO;;9;sim\nbebidas;Chá;;9;sim\nLanches;Misto;;9;sim\n"
                                        "Lanches;X;;9;sim\nDoces;;;9;sim\n",
                                    "m.csv");
  const menuImportPlan plan = planMenuImport(lines, menu);
  EXPECT_EQ(plan.Categories, 1);
  EXPECT_EQ(plan.New, 3);
  EXPECT_EQ(plan.Updated, 0);
  EXPECT_EQ(plan.Invalid, 2);
  // The later item in menu order is the one checked.
  ASSERT_TRUE(plan.Rows[0].Item);
  EXPECT_EQ(plan.Rows[0].Item->ID, 2);
  // The sheet's 9 is 900 cents, below the stored promotional price of 1000. The item with ID 1 has
  // no promotion and would have passed, so the error also proves which item was matched.
  EXPECT_EQ(plan.Rows[0].Error, "suco: preço promocional deve ser menor que o preço base");
  EXPECT_FALSE(plan.Rows[1].Item);
}

}  // namespace
}  // namespace corvanel::web::menu
