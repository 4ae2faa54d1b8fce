// The menu sheet through the real server: export and template downloads,
// the import preview and its confirmation, and the refusals of the upload.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "features/menu/menu_sheet.h"
#include "spreadsheet/reader.h"
#include "spreadsheet/testing_test.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::menu {
namespace {

namespace fs = std::filesystem;
using httpd::testing::Response;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Goes into both the Content-Type header and the body delimiters, and the two must agree or the
// form cannot be split into parts. No part value in these tests contains it.
const std::string kBoundary = "sheetBoundary3";
// Eleven columns in the order the export writes them. It has no byte order mark and no line end,
// so each user adds what it needs; some tests below put five-field rows under it, leaving the
// optional columns out.
const std::string kHeaderLine =
    "Categoria;Nome;Descrição;Preço;Disponível;Contém;Pode conter;Calorias (kcal);Porção;Preparo (min);Estoque";

// One form field. An empty filename makes it a plain field, anything else a file part.
struct part {
  std::string name, value, filename;
};

// Values are copied in raw, so the bytes of a sheet pass through unchanged. Names and filenames
// are not escaped either and must hold no double quote or line break.
std::string Multipart(const std::vector<part>& parts) {
  std::string out;
  for (const part& p : parts) {
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.value + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

// The value of the hidden field `name` on a page.
std::string Hidden(const std::string& page, const std::string& name) {
  // The page must write the name attribute directly before value. The value is taken as it stands
  // up to the next quote, without decoding entities, and a missing field gives the same empty
  // string as an empty one.
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("name=\"" + name + "\" value=\"([^\"]*)\""))) return "";
  return m[1];
}

std::size_t Occurrences(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Runs a Python program with Debian's interpreter; its output.
std::string Python(const std::string& program, const fs::path& dir) {
  const fs::path script = dir / "check.py";
  // The temporary stream is closed at the end of this statement, so the whole script is on disk
  // before the interpreter starts.
  std::ofstream(script) << program;
  // Standard error is merged into the output, so a traceback shows up in the text the tests
  // compare. The exit status is not looked at.
  const std::string cmd = "/usr/bin/python3 " + script.string() + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// Requests go over the running server with a manager's session, while the setup and the checks go
// straight to the store and the database. A test can thus compare what a page says with what was
// really written.
class MenuSheetTest : public testing::liveServerTest {
 protected:
  // The base fixture comes first, then the server, then the sign-in, whose cookie and token the
  // helpers below send.
  void SetUp() override {
    liveServerTest::SetUp();
    Start();
    manager = SignIn("manager");
  }

  Response Get(const std::string& path) { return Do("GET", path, std::string(kHTTPS) + manager.Cookie()); }
  // Takes the parts by value because it puts the login's own token in front of them. Cookie and
  // token come from the same login, so a refusal has another cause than a mismatch between them.
  Response Upload(const Login& l, std::vector<part> parts) {
    parts.insert(parts.begin(), part{"csrf_token", l.session.CSRFToken, ""});
    return Do("POST", "/admin/cardapio/importar",
              std::string(kHTTPS) + "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n" + l.Cookie(),
              Multipart(parts));
  }
  // Without a confirm field the upload only asks for the preview. The file name matters, since its
  // extension is checked.
  Response Preview(const std::string& data, const std::string& name = "menu.csv") {
    return Upload(manager, {{"file", data, name}});
  }
  // Confirms the import that a preview page offers.
  Response Confirm(const std::string& preview) {
    // The sheet is not uploaded again: its name and content travel in the preview page's hidden
    // fields. A page without them sends empty values, so a failed preview shows up as a failed
    // confirmation.
    return Upload(manager, {{"confirm", "1", ""},
                            {"filename", Hidden(preview, "filename"), ""},
                            {"payload", Hidden(preview, "payload"), ""}});
  }

  std::int64_t Category(const std::string& name) { return st.Areas().menu.CreateCategory(casa.ID, name).ID; }
  std::int64_t Item(std::int64_t category, const std::string& name, std::int64_t price = 1200,
                    std::optional<std::int64_t> promo = std::nullopt) {
    store::MenuItem it{.CategoryID = category, .Name = name, .PriceCents = price, .PromoPriceCents = promo};
    st.Areas().menu.CreateItem(casa.ID, it);
    // The id is read back from the object handed to CreateItem, which has to fill it in.
    return it.ID;
  }
  // Gives the first column of the first row as text. "-" stands for no row or NULL, which keeps
  // both apart from "0" and from empty text.
  std::string Scalar(const std::string& sql) {
    auto db = database->Writer().Acquire();
    SQLite::Statement q(*db, sql);
    if (!q.executeStep() || q.getColumn(0).isNull()) return "-";
    return q.getColumn(0).getString();
  }
  // Categories and items as "Cat[A:price,B:price] …" in display order.
  std::string Menu() {
    std::string out;
    for (const store::MenuSection& s : st.Areas().menu.Menu(casa.ID)) {
      // Sections are parted by a space and items by a comma; a category without items would show
      // as "Name[]". Prices are in cents.
      out += (out.empty() ? "" : " ") + s.Category.Name + "[";
      for (std::size_t i = 0; i < s.Items.size(); ++i) {
        out += (i ? "," : "") + s.Items[i].Name + ":" + std::to_string(s.Items[i].PriceCents);
      }
      out += "]";
    }
    return out;
  }

  Login manager;
};

TEST_F(MenuSheetTest, ExportWritesTheMenuAsCSVAndXLSX) {
  // The first item fills every column, including text with the separator in it; the second leaves
  // the optional ones blank and starts with a minus sign.
  const std::int64_t bebidas = Category("Bebidas");
  store::MenuItem vitamina{.CategoryID = bebidas, .Name = "Vitamina", .Description = "Copo; grande",
                           .PriceCents = 1250, .Allergens = {{"milk", "contains"}, {"oats", "may_contain"}},
                           .Kcal = 180, .Serving = "300 ml", .PrepMinutes = 5, .StockQty = 7};
  st.Areas().menu.CreateItem(casa.ID, vitamina);
  Item(bebidas, "-Promo", 990);

  const Response csv = Get("/admin/cardapio/exportar.csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_THAT(std::string(csv.header.Get("Content-Disposition")), HasSubstr("attachment; filename=\"cardapio.csv\""));
  // After the byte order mark and the header, 1250 cents become 12,50, the description is quoted
  // because of its semicolon, and "-Promo" gets a leading apostrophe. The second row still has
  // eleven fields, the last six empty.
  EXPECT_EQ(csv.body, "\xEF\xBB\xBF" + kHeaderLine + "\n" +
                          "Bebidas;Vitamina;\"Copo; grande\";12,50;sim;leite;aveia;180;300 ml;5;7\n"
                          "Bebidas;'-Promo;;9,90;sim;;;;;;\n");
  EXPECT_EQ(Scalar("SELECT detail FROM audit_log WHERE action = 'menu.export'"), "2 itens");

  const Response xlsx = Get("/admin/cardapio/exportar.xlsx");
  ASSERT_EQ(xlsx.status, 200);
  EXPECT_EQ(xlsx.header.Get("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_THAT(std::string(xlsx.header.Get("Content-Disposition")),
              HasSubstr("attachment; filename=\"cardapio.xlsx\""));
  std::vector<std::string> entries;
  for (const auto& [name, data] : spreadsheet::testing::Unzip(xlsx.body)) entries.push_back(name);  // all deflated
  EXPECT_THAT(entries, ElementsAre("[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                   "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml"));

  // Our reader gives the CSV's texts, prices as numbers and without the
  // CSV's guard.
  const auto rows = spreadsheet::Read(xlsx.body, 2001, 64);
  // The header and two items. This has to stop the test on failure, because the rows are indexed
  // below.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows[1], ElementsAre("Bebidas", "Vitamina", "Copo; grande", "12.5", "sim", "leite", "aveia", "180",
                                   "300 ml", "5", "7"));
  EXPECT_EQ(rows[2][1], "-Promo");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'menu.export'"), "2");

  // Another reader opens it.
  std::ofstream(dir / "cardapio.xlsx", std::ios::binary) << xlsx.body;
  // repr prints 12.5 without quotes only if the price cell is a number; a text cell would give
  // '12.5'. K3 is the blank stock of "-Promo", read as None.
  EXPECT_EQ(Python("import openpyxl\n"
                   "wb = openpyxl.load_workbook('" + (dir / "cardapio.xlsx") + "')\n"
                   "ws = wb['Planilha']\n"
                   "print(wb.sheetnames, ws['B2'].value, repr(ws['D2'].value), ws['K3'].value)\n",
                   dir.path()),
            "['Planilha'] Vitamina 12.5 None\n");
}

TEST_F(MenuSheetTest, TemplatesCarryTheExampleRow) {
  const Response csv = Get("/admin/cardapio/importar/modelo.csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_THAT(std::string(csv.header.Get("Content-Disposition")),
              HasSubstr("attachment; filename=\"modelo-cardapio.csv\""));
  EXPECT_EQ(csv.body, "\xEF\xBB\xBF" + kHeaderLine +
                          "\nBebidas;Vitamina de banana;Copo de 300 ml;12,50;sim;leite;aveia;180;300 ml;5;\n");

  const Response xlsx = Get("/admin/cardapio/importar/modelo.xlsx");
  ASSERT_EQ(xlsx.status, 200);
  EXPECT_EQ(xlsx.header.Get("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_THAT(std::string(xlsx.header.Get("Content-Disposition")),
              HasSubstr("attachment; filename=\"modelo-cardapio.xlsx\""));
  const auto rows = spreadsheet::Read(xlsx.body, 10, 64);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[1], ElementsAre("Bebidas", "Vitamina de banana", "Copo de 300 ml", "12.5", "sim", "leite", "aveia",
                                   "180", "300 ml", "5", ""));
  // The template reads back as one valid line.
  const auto lines = parseMenuSheet(xlsx.body, "modelo-cardapio.xlsx");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Error, "");
  // The cell's 12.5 comes back as 1250 cents.
  EXPECT_EQ(lines[0].Price, 1250);
}

// The sheet has only six of the columns, and gives one price as a number and the other as text
// with a decimal comma; both must end up as cents.
TEST_F(MenuSheetTest, WorkbookWrittenByAnotherProgramReads) {
  const std::string file = dir / "other.xlsx";
  const std::string out = Python("import openpyxl\n"
                                 "wb = openpyxl.Workbook()\n"
                                 "ws = wb.active\n"
                                 "ws.append(['Categoria', 'Nome', 'Descrição', 'Preço', 'Disponível', 'Estoque'])\n"
                                 "ws.append(['Bebidas', 'Suco', 'Laranja', 7.5, 'sim', 3])\n"
                                 "ws.append([])\n"
                                 "ws.append(['Lanches', 'Misto', None, '12,00', 'não', None])\n"
                                 "wb.save('" + file + "')\n",
                                 dir.path());
  // Any output would be a Python error, and then there would be no workbook worth reading.
  ASSERT_EQ(out, "");
  std::ifstream in(file, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto lines = parseMenuSheet(data, "other.xlsx");
  // The header is not among the parsed lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Name, "Suco");
  EXPECT_EQ(lines[0].Price, 750);
  EXPECT_EQ(lines[0].Data.StockQty, 3);
  // Counted over the rows present: header 1, Suco 2, Misto 3.
  EXPECT_EQ(lines[1].Line, 3) << "openpyxl writes no row for an empty list";
  EXPECT_EQ(lines[1].Price, 1200);
  EXPECT_FALSE(lines[1].Available);
}

TEST_F(MenuSheetTest, PreviewThenConfirmImports) {
  const std::int64_t bebidas = Category("Bebidas");
  Item(bebidas, "Suco", 800);
  Item(bebidas, "Chá", 500);

  // The exported CSV previews every line as an update, and confirming it
  // saves them all.
  const std::string exported = Get("/admin/cardapio/exportar.csv").body;
  const Response preview = Preview(exported, "cardapio.csv");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_THAT(preview.body, HasSubstr("Prévia da importação"));
  // Both names already exist in the category, so neither line counts as new.
  EXPECT_EQ(Occurrences(preview.body, "<td>Atualizar</td>"), 2u);
  EXPECT_THAT(preview.body, HasSubstr("Confirmar importação das linhas válidas"));
  EXPECT_EQ(Menu(), "Bebidas[Suco:800,Chá:500]") << "a preview writes nothing";
  const Response done = Confirm(preview.body);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_THAT(done.body, HasSubstr("2 itens salvos"));
  // The result page must not offer the same import a second time.
  EXPECT_THAT(done.body, Not(HasSubstr("Confirmar importação")));
  EXPECT_EQ(Scalar("SELECT detail FROM audit_log WHERE action = 'menu.import'"), "2 itens salvos");
  EXPECT_EQ(Menu(), "Bebidas[Suco:800,Chá:500]");

  // A new item in a new category goes to the end of the menu.
  const Response fresh = Preview(kHeaderLine + "\nLanches;Misto;Pão e queijo;9,50;sim;leite;;;;;\n" +
                                 "bebidas;SUCO;;8,50;não;;;;;;\n");
  ASSERT_EQ(fresh.status, 200);
  // Lanches is the new category and Misto the new item. "bebidas" and "SUCO" match the existing
  // names despite their case, so that line is an update.
  EXPECT_THAT(fresh.body, HasSubstr("Novas categorias: 1 · Itens novos: 1 · Itens atualizados: 1 · Linhas com erro: 0"));
  ASSERT_EQ(Confirm(fresh.body).status, 200);
  // The update takes over the item's spelling from the sheet, while the category keeps its own.
  EXPECT_EQ(Menu(), "Bebidas[SUCO:850,Chá:500] Lanches[Misto:950]");
  EXPECT_EQ(Scalar("SELECT available FROM menu_items WHERE name = 'SUCO'"), "0");
  EXPECT_EQ(Scalar("SELECT a.level FROM menu_item_allergens a JOIN menu_items i ON i.id = a.item_id "
                   "WHERE i.name = 'Misto' AND a.allergen = 'milk'"),
            "contains");
}

TEST_F(MenuSheetTest, ConfirmationPlansAgainAndFailsWhole) {
  const std::int64_t bebidas = Category("Bebidas");
  const std::int64_t suco = Item(bebidas, "Suco", 1500);

  // A promotion added after the preview leaves that line out.
  const Response preview = Preview(kHeaderLine + "\nBebidas;Suco;;9,00;sim\nBebidas;Água;;3,00;sim\n");
  ASSERT_EQ(preview.status, 200);
  // Água is new, so only Suco counts as an update.
  EXPECT_EQ(Occurrences(preview.body, "<td>Atualizar</td>"), 1u);
  {
    store::MenuItem it = st.Areas().menu.Item(casa.ID, suco);
    // The sheet wants Suco at 900 cents, which was fine at the preview. With a promotion of 1000
    // the base price would fall below it, so the line drops out and Suco stays at 1500 while Água
    // is saved.
    it.PromoPriceCents = 1000;
    st.Areas().menu.UpdateItem(casa.ID, it, true);
  }
  const Response done = Confirm(preview.body);
  ASSERT_EQ(done.status, 200);
  EXPECT_THAT(done.body, HasSubstr("1 itens salvos"));
  EXPECT_THAT(done.body, HasSubstr("Suco: preço promocional deve ser menor que o preço base"));
  EXPECT_EQ(Menu(), "Bebidas[Suco:1500,Água:300]");

  // Suco (lower id, with the promotion) and suco: the preview checks the
  // later one, the store updates the first and refuses its price.
  Item(bebidas, "suco", 1500);
  // Nova is a valid line ahead of the refused one; it must not be saved either, which the menu
  // check at the end of the test shows.
  const Response refused = Confirm(Preview(kHeaderLine + "\nBebidas;Nova;;1;sim\nBebidas;SUCO;;9,00;sim\n").body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body,
              HasSubstr("Nenhum item foi alterado. Suco: preço promocional deve ser menor que o preço base"));

  // 149 good lines, then one the database refuses (Suco renamed onto suco).
  std::string sheet = kHeaderLine + "\n";
  for (int i = 1; i <= 149; ++i) sheet += "Nova;Item " + std::to_string(i) + ";;1;sim\n";
  sheet += "Bebidas;suco;;20,00;sim\n";
  const Response failed = Confirm(Preview(sheet).body);
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, HasSubstr("Não foi possível salvar a importação. Nenhum item foi alterado."));
  // The failure's one error line names the request and the route.
  const std::string id(failed.header.Get("X-Request-Id"));
  // An empty id would make the filter below match every line that has a req_id field.
  ASSERT_FALSE(id.empty());
  std::vector<std::string> failure;
  for (const std::string& line : logw.Lines("Falha ao importar cardápio")) {
    if (line.find("req_id=" + id) != std::string::npos) failure.push_back(line);
  }
  ASSERT_EQ(failure.size(), 1u);
  // The path is searched from " route=" onwards, so a mention earlier in the line does not count,
  // and a line without that field fails.
  EXPECT_NE(failure[0].find("/admin/cardapio/importar", failure[0].find(" route=")), std::string::npos) << failure[0];
  // Neither the category Nova nor any of its 149 items is left, so the failed save was undone as a
  // whole.
  EXPECT_EQ(Menu(), "Bebidas[Suco:1500,Água:300,suco:1500]");
  // Only the first confirmation saved anything; the refused and the failed one leave no import
  // entry.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'menu.import'"), "1");
}

TEST_F(MenuSheetTest, BadUploadsWriteNothing) {
  std::string rows2002 = kHeaderLine + "\n";
  // With the header this makes 2002 records, one item line over the limit of 2000.
  for (int i = 1; i <= 2001; ++i) rows2002 += "B;I" + std::to_string(i) + ";;1;sim\n";
  // Each case is wrong in one respect and names the message it must get. The first file is 1048576
  // + 1 bytes, one past 1 MB.
  const struct {
    const char* what;
    std::vector<part> parts;
    std::string want;
  } cases[] = {
      {"too large", {{"file", std::string(1048577, 'a'), "menu.csv"}}, "Arquivo muito grande (máximo 1 MB)."},
      {"text file", {{"file", kHeaderLine, "menu.txt"}}, "Use um arquivo CSV ou XLSX."},
      {"no extension", {{"file", kHeaderLine, "menu"}}, "Use um arquivo CSV ou XLSX."},
      {"no file part", {{"other", "x", ""}}, "Selecione um arquivo CSV ou XLSX válido."},
      {"bad base64", {{"confirm", "1", ""}, {"filename", "m.csv", ""}, {"payload", "a*b=", ""}},
       "Selecione um arquivo CSV ou XLSX válido."},
      {"unaccented header", {{"file", "Categoria;Nome;Descricao;Preço;Disponível\n", "m.csv"}},
       "Cabeçalho inválido: falta Descrição."},
      {"two Nome", {{"file", "Categoria;Nome;Nome;Descrição;Preço;Disponível\n", "m.csv"}},
       "Cabeçalho duplicado: Nome."},
      {"2002 records", {{"file", rows2002, "m.csv"}}, "Máximo de 2 000 linhas."},
      {"damaged ZIP", {{"file", "PK\x03\x04", "m.xlsx"}}, "Arquivo XLSX inválido"},
  };
  for (const auto& c : cases) {
    const Response res = Upload(manager, c.parts);
    EXPECT_EQ(res.status, 400) << c.what;
    EXPECT_THAT(res.body, HasSubstr(c.want)) << c.what;
    // The refusal is shown on the import page itself, so the user can choose another file there.
    EXPECT_THAT(res.body, HasSubstr("Importar cardápio por planilha")) << c.what;
  }
  // At 2 MiB the answer is one bare line of text, unlike the file one byte over 1 MB above, which
  // still gets the import page with its message.
  const Response huge = Upload(manager, {{"file", std::string(2 * 1024 * 1024, 'a'), "m.csv"}});
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body, "Arquivo ou formulário muito grande ou inválido.\n");
  // The test creates no category of its own, so a single one here would come from a refused sheet.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM menu_categories"), "0");
}

TEST_F(MenuSheetTest, OnlyManagersWithTheirToken) {
  const Response page = Get("/admin/cardapio/importar");
  ASSERT_EQ(page.status, 200);
  for (const char* link : {"/admin/cardapio/importar/modelo.xlsx", "/admin/cardapio/importar/modelo.csv",
                           "/admin/cardapio/exportar.xlsx", "/admin/cardapio"}) {
    EXPECT_THAT(page.body, HasSubstr(std::string("href=\"") + link + "\"")) << link;
  }
  EXPECT_THAT(page.body, HasSubstr("Pré-visualizar"));

  // A valid sheet, so that the refusals below can only come from the role or the token.
  const std::string sheet = kHeaderLine + "\nBebidas;Suco;;1;sim\n";
  const Login waiter = SignIn("waiter");
  // The waiter sends a matching cookie and token of their own; the role alone is refused.
  EXPECT_EQ(Upload(waiter, {{"file", sheet, "m.csv"}}).status, 403);
  for (const char* path : {"/admin/cardapio/exportar.csv", "/admin/cardapio/importar/modelo.xlsx"}) {
    EXPECT_EQ(Do("GET", path, std::string(kHTTPS) + waiter.Cookie()).status, 403) << path;
  }
  // A wrong token is refused after the upload is parsed, before the handler.
  const Response forged =
      Do("POST", "/admin/cardapio/importar",
         std::string(kHTTPS) + "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n" + manager.Cookie(),
         Multipart({{"csrf_token", "wrong", ""}, {"file", sheet, "m.csv"}}));
  // The request is put together by hand because Upload would add the right token. The cookie is
  // the manager's, so only the token is wrong.
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM menu_categories"), "0");
}

}  // namespace
}  // namespace corvanel::web::menu
