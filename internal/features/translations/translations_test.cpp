// The translations editor through the real server: the page, the section
// save, the sheet export and import, and the guest table page in English.

#include "features/translations/translations.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/base64.h"
#include "features/chargenotices/charge_notices.h"
#include "spreadsheet/csv.h"
#include "spreadsheet/reader.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::translations {
namespace {

using testing::liveServerTest;

// Posted names are built here from a raw JSON array instead of through translationFieldName, so a
// test can also send shapes the editor must refuse, such as four elements or a string id. dump()
// writes the compact form the names are defined on.
std::string fieldName(const nlohmann::json& arr) {
  return "t_" + codec::EncodeBase64(arr.dump(), codec::Base64Alphabet::URL, codec::Base64Padding::Without);
}

// The fixture's single dish carries two options that are easy to confuse: group "A:B" with name
// "C", and group "A" with name "B:C". Joined by a colon both read "A:B:C", so a key made that way
// would merge them. Tests that need other records add their own on top.
class TranslationsPageTest : public liveServerTest {
 protected:
  // The menu is filled before Start(), and the sign-in comes last because it needs the running
  // server. item.ID is read only after CreateItem, which puts the new ID into the item it is
  // given.
  void SetUp() override {
    liveServerTest::SetUp();
    category = st.menu.CreateCategory(casa.ID, "Lanches").ID;
    store::MenuItem item{.CategoryID = category, .Name = "Hambúrguer", .Description = "Pão e carne", .PriceCents = 2000};
    item.Options = {{.GroupName = "A:B", .Name = "C", .Kind = "variation"},
                    {.GroupName = "A", .Name = "B:C", .Kind = "variation"}};
    st.menu.CreateItem(casa.ID, item);
    itemID = item.ID;
    Start();
    manager = SignIn("manager");
  }

  httpd::testing::Response Get(const std::string& path) { return Do("GET", path, std::string(kHTTPS) + manager.Cookie()); }
  // The body goes out exactly as given, so callers must percent-encode characters with a meaning
  // in forms, such as "+", "%" or "&". The CSRF token travels in a header, which keeps it out of
  // the bodies the tests compare.
  httpd::testing::Response PostForm(const std::string& body) {
    return Do("POST", "/admin/traducoes",
              std::string(kHTTPS) + kForm + manager.Cookie() + "X-CSRF-Token: " + manager.session.CSRFToken + "\r\n",
              body);
  }
  // Builds the multipart body by hand with the boundary "b", so the content must not contain a
  // line starting with "--b". The part is declared as text/csv even when a test uploads XLSX; what
  // selects the reader is the extension of the file name.
  httpd::testing::Response Import(const std::string& fileName, const std::string& content,
                                  const std::string& lang = "en") {
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"idioma\"\r\n\r\n" + lang +
                             "\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
                             "\"\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n--b--\r\n";
    return Do("POST", "/admin/traducoes/importar",
              std::string(kHTTPS) + "Content-Type: multipart/form-data; boundary=b\r\n" + manager.Cookie() +
                  "X-CSRF-Token: " + manager.session.CSRFToken + "\r\n",
              body);
  }
  // Counts the stored translations of the whole database, without regard to language or kind, so 0
  // after a refused save shows that not even a part of it was kept.
  std::int64_t rows() {
    return database->Writer().Acquire()->execAndGet("SELECT COUNT(*) FROM content_translations").getInt64();
  }
  std::string id() const { return std::to_string(itemID); }

  std::int64_t category = 0, itemID = 0;
  Login manager;
};

TEST_F(TranslationsPageTest, SaveFormAndPage) {
  // Three names are posted but one counts: "t_x" does not decode to a JSON array, and the last
  // name has four elements instead of five. Both are skipped without failing the save, which is
  // why the redirect below says gravadas=1.
  auto res = PostForm("idioma=en&secao=pratos&" + fieldName({"item", itemID, "name", "", ""}) +
                      "=Burger&t_x=ignored&" + fieldName({"item", itemID, "name", ""}) + "=ignored");
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/admin/traducoes?gravadas=1&idioma=en&secao=pratos");
  // Sorting by id in descending order picks the newest audit entry, the one written by the save
  // just made.
  EXPECT_EQ(database->Writer().Acquire()->execAndGet("SELECT action || ' ' || target FROM audit_log ORDER BY id DESC LIMIT 1")
                .getString(),
            "settings.update /admin/traducoes");

  auto page = Get("/admin/traducoes?gravadas=1&idioma=en&secao=pratos");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Traduções salvas: 1."), std::string::npos);
  EXPECT_NE(page.body.find("value=\"Burger\""), std::string::npos);
  EXPECT_NE(page.body.find(">Traduzida<"), std::string::npos);
  EXPECT_NE(page.body.find(">Falta traduzir<"), std::string::npos);  // the description

  // Only what is missing: the translated name goes, the counts stay.
  auto missing = Get("/admin/traducoes?idioma=en&secao=pratos&falta=1");
  // The name is translated and must vanish from the filtered list, while the heading still counts
  // it: one of the dish's two texts, name and description, gives 1/2.
  EXPECT_EQ(missing.body.find(">Traduzida<"), std::string::npos);
  EXPECT_NE(missing.body.find("Pratos (1/2)"), std::string::npos);

  // A standard button with its default text counts as done; an unknown
  // section shows the dishes; without idioma an establishment offering only
  // Portuguese edits English.
  auto buttons = Get("/admin/traducoes?idioma=en&secao=botoes");
  EXPECT_NE(buttons.body.find(">Texto padrão, já traduzido<"), std::string::npos);
  EXPECT_NE(buttons.body.find("placeholder=\"Ask for the bill\""), std::string::npos);
  // No button translation has been stored at this point, so 8/8 can only come from the built-in
  // texts counting as done.
  EXPECT_NE(buttons.body.find("Botões da mesa (8/8)"), std::string::npos);
  auto unknown = Get("/admin/traducoes?secao=nada");
  EXPECT_NE(unknown.body.find("Nome e descrição de cada prato."), std::string::npos);
  EXPECT_NE(unknown.body.find("name=\"idioma\" value=\"en\""), std::string::npos);
  EXPECT_NE(unknown.body.find("(ainda não oferecido)"), std::string::npos);
}

TEST_F(TranslationsPageTest, SaveFormRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // Portuguese is refused because it is the source language, and "fr" because the editor does not
  // support it. The last body holds 1048577 padding characters, one more than 1 MiB (1048576), so
  // it is over that size whatever the other fields add.
  const Case cases[] = {
      {"idioma=pt-BR&" + fieldName({"item", itemID, "name", "", ""}) + "=x", 400, "Idioma inválido.\n"},
      {"idioma=fr", 400, "Idioma inválido.\n"},
      {"idioma=en&pad=" + std::string(1048577, 'x'), 400, "Formulário inválido.\n"},
  };
  for (const Case& c : cases) {
    auto res = PostForm(c.body);
    EXPECT_EQ(res.status, c.status);
    // These refusals are compared as whole bodies, newline included, since they are plain text and
    // not the editor's page.
    EXPECT_EQ(res.body, c.text);
  }
  // A string id counts as 0: no such record.
  auto res = PostForm("idioma=en&secao=pratos&" + fieldName({"item", id(), "name", "", ""}) + "=x&" +
                      fieldName({"item", itemID, "description", "", ""}) + "=y");
  // Only the first of the two fields is bad, yet the whole form is refused; the row count below
  // proves that the valid description was not stored either.
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("O registro a traduzir não existe neste estabelecimento. Nenhuma tradução foi gravada."),
            std::string::npos);
  EXPECT_EQ(rows(), 0);

  // A section's form may pass the request layer's 64 KiB.
  res = PostForm("idioma=en&secao=pratos&pad=" + std::string(200000, 'x') + "&" +
                 fieldName({"item", itemID, "name", "", ""}) + "=Burger");
  // The 200000 bytes of padding lie above 64 KiB (65536 bytes) and below the 1 MiB that the
  // refusal cases exceed, so the form has to be accepted and its one translation stored.
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(rows(), 1);
}

TEST_F(TranslationsPageTest, ExportAndReimport) {
  PostForm("idioma=en&secao=pratos&" + fieldName({"item", itemID, "name", "", ""}) + "=Burger");
  auto csv = Get("/admin/traducoes/planilha.csv?idioma=en");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header.Get("Content-Disposition"), "attachment; filename=\"traducoes-en.csv\"");
  EXPECT_EQ(csv.header.Get("Cache-Control"), "no-store");
  // The byte order mark comes before the header, and the translation column carries the language
  // code, which the import must accept as the same column.
  EXPECT_TRUE(csv.body.starts_with("\xEF\xBB\xBF"
                                   "Tipo;Id;Campo;Grupo;Opção;Onde aparece;Português;Tradução (en);Situação\n"));
  EXPECT_NE(csv.body.find("item;" + id() + ";name;;;Lanches · Nome;Hambúrguer;Burger;Traduzida\n"), std::string::npos);
  // Each line ends in LF and no cell of this menu contains a line break, so the number of LFs less
  // the header gives the number of exported fields. The audit detail and the XLSX row count are
  // checked against it.
  const std::size_t lines = static_cast<std::size_t>(std::count(csv.body.begin(), csv.body.end(), '\n')) - 1;
  EXPECT_EQ(database->Writer().Acquire()->execAndGet(
                "SELECT action || '|' || target || '|' || detail FROM audit_log ORDER BY id DESC LIMIT 1").getString(),
            "settings.update|/admin/traducoes/planilha|exportação en: " + std::to_string(lines) + " campos");

  auto xlsx = Get("/admin/traducoes/planilha.xlsx?idioma=en");
  ASSERT_EQ(xlsx.status, 200);
  EXPECT_EQ(xlsx.header.Get("Content-Disposition"), "attachment; filename=\"traducoes-en.xlsx\"");
  // 5001 rows is the limit of the import as well: the header and 5000 lines of data.
  const auto sheet = spreadsheet::Read(xlsx.body, 5001, 16);
  ASSERT_EQ(sheet.size(), lines + 1);
  EXPECT_EQ(sheet[0][7], "Tradução (en)");

  // Unchanged, both ways: one filled line.
  auto again = Import("traducoes-en.csv", csv.body);
  // Most lines of the export have an empty translation and are not counted at all. Only "Burger"
  // is filled, and it equals the stored value, hence 0 saved and 1 unchanged.
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("Planilha importada: 0 traduções gravadas, 1 sem mudança."), std::string::npos);
  // The extension is matched without regard to case, and the file need not keep the name it was
  // exported under.
  auto againXLSX = Import("t.XLSX", xlsx.body);
  EXPECT_NE(againXLSX.body.find("Planilha importada: 0 traduções gravadas, 1 sem mudança."), std::string::npos);
}

// Texts that a spreadsheet program would run as formulas leave in the CSV
// behind an apostrophe and come back without it: the option keys still
// match, an unchanged sheet changes nothing, and an edited cell is stored
// as typed. The XLSX cells are plain text and are written as they are.
TEST_F(TranslationsPageTest, FormulaTextsRoundTripThroughTheGuardedSheet) {
  // Name, description, option group and option name begin with "+", "-", "@" and "=" in turn, so
  // each of these guarded characters appears in a source text, and two of them in cells that the
  // import uses as keys.
  store::MenuItem item{.CategoryID = category, .Name = "+cmd|' /C calc'!A0", .Description = "-10% no almoço",
                       .PriceCents = 1500};
  item.Options = {{.GroupName = "@Tamanho", .Name = "=Grande", .Kind = "variation"}};
  st.menu.CreateItem(casa.ID, item);
  const std::int64_t formula = item.ID;
  // The values are percent-encoded because a bare "+" in a form means a space: "%3D1%2B1" arrives
  // as "=1+1" and "-10%25%20at%20lunch" as "-10% at lunch". The field names need no escaping, as
  // URL-safe Base64 without padding has no special characters.
  ASSERT_EQ(PostForm("idioma=en&" + fieldName({"item", formula, "name", "", ""}) + "=%3D1%2B1&" +
                     fieldName({"item", formula, "description", "", ""}) + "=-10%25%20at%20lunch&" +
                     fieldName({"option", formula, "group", "@Tamanho", ""}) + "=%40Size&" +
                     fieldName({"option", formula, "option", "@Tamanho", "=Grande"}) + "=%2BLarge")
                .status,
            303);

  auto csv = Get("/admin/traducoes/planilha.csv?idioma=en");
  ASSERT_EQ(csv.status, 200);
  const std::string f = std::to_string(formula);
  // The guard looks at the first character of a cell only. "Lanches › +cmd|' /C calc'!A0 ·
  // Descrição" stays as it is although a "+" follows later, while the place of the option lines
  // starts with the dish's name and gets the apostrophe.
  for (const std::string& line :
       {"item;" + f + ";name;;;Lanches · Nome;'+cmd|' /C calc'!A0;'=1+1;Traduzida\n",
        "item;" + f + ";description;;;Lanches › +cmd|' /C calc'!A0 · Descrição;'-10% no almoço;'-10% at lunch;",
        "option;" + f + ";group;'@Tamanho;;'+cmd|' /C calc'!A0 · Grupo;'@Tamanho;'@Size;",
        "option;" + f + ";option;'@Tamanho;'=Grande;'+cmd|' /C calc'!A0 › @Tamanho · Opção;'=Grande;'+Large;"}) {
    EXPECT_NE(csv.body.find(line), std::string::npos) << line << "\n" << csv.body;
  }
  // The three bytes of the byte order mark are cut off first, or they would become part of the
  // first cell. Reading through the CSV reader checks the cells as a spreadsheet program sees
  // them, after any quoting is undone.
  spreadsheet::CSVReader reader(std::string_view(csv.body).substr(3), ';');
  std::vector<std::string> record;
  while (reader.Next(record)) {
    for (const std::string& cell : record) {
      EXPECT_TRUE(cell.empty() || std::string_view("=+-@\t\r").find(cell[0]) == std::string_view::npos) << cell;
    }
  }

  auto same = Import("traducoes-en.csv", csv.body);
  EXPECT_EQ(same.status, 200);
  // Four lines are filled: name, description, group and option. The last two can be found again
  // only if the apostrophe is also taken off the Grupo and Opção cells, since these identify the
  // text.
  EXPECT_NE(same.body.find("Planilha importada: 0 traduções gravadas, 4 sem mudança."), std::string::npos)
      << same.body.substr(0, 600);
  auto xlsx = Get("/admin/traducoes/planilha.xlsx?idioma=en");
  const auto sheet = spreadsheet::Read(xlsx.body, 5001, 16);
  // Index 6 is the Portuguese column and 7 the translation, as in the CSV header. Finding
  // "=Grande" and "+Large" there shows that the XLSX export adds no apostrophe.
  bool plain = false;
  for (const auto& row : sheet) plain = plain || (row.size() > 7 && row[6] == "=Grande" && row[7] == "+Large");
  EXPECT_TRUE(plain);
  auto sameXLSX = Import("traducoes-en.xlsx", xlsx.body);
  EXPECT_NE(sameXLSX.body.find("Planilha importada: 0 traduções gravadas, 4 sem mudança."), std::string::npos);

  // A translator's edit behind the guard is stored without the apostrophe.
  std::string edited = csv.body;
  // The searched text is seven characters long, both separators included, so exactly the
  // translation cell is replaced and the line keeps its number of columns.
  edited.replace(edited.find(";'=1+1;"), 7, ";'=2+2;");
  auto changed = Import("traducoes-en.csv", edited);
  EXPECT_NE(changed.body.find("Planilha importada: 1 traduções gravadas, 3 sem mudança."), std::string::npos);
  EXPECT_EQ(database->Writer().Acquire()->execAndGet(
                "SELECT value FROM content_translations WHERE kind = 'item' AND field = 'name' AND item_id = " + f).getString(),
            "=2+2");
}

TEST_F(TranslationsPageTest, ImportReadsSheetsAndRefusesBadOnes) {
  const std::string head = "Tipo,Id,Campo,Grupo,Opção,Tradução\n";
  const std::string name = "item," + id() + ",name,,,Burger\n";
  std::string filler;  // lines 2 to 6, nothing filled
  for (int i = 0; i < 5; ++i) filler += "item," + id() + ",name,,,\n";
  std::string tooLong;
  // One character over the limit of 1000; each "é" takes two bytes in UTF-8.
  for (int i = 0; i < 1001; ++i) tooLong += "é";
  std::string many = "Tipo;Id;Campo;Tradução (en)\n", tooMany = many;
  // 5000 lines and the header make 5001 rows, exactly the limit; tooMany adds one line and has to
  // be refused.
  for (int i = 0; i < 5000; ++i) many += "item;" + id() + ";name;Burger\n";
  tooMany = many + "item;" + id() + ";name;Burger\n";

  struct Case {
    std::string file, content;
    int status;
    std::string text;
  };
  // The cases share one database and run in order. a.csv stores "Burger", c.csv changes it to
  // "Hamburger", and the refused files leave it alone, so in h.csv the first line changes it back
  // and the other 4999 are unchanged. Moving or removing an accepted case changes the counts of
  // those after it.
  const Case cases[] = {
      {"a.csv", "\xEF\xBB\xBF" + head + name, 200, "Planilha importada: 1 traduções gravadas, 0 sem mudança."},
      {"b.csv", "Tipo;Id;Campo;Tradu\xE7\xE3o\nitem;1;name;x\n", 400,
       "O CSV precisa estar em UTF-8 (a planilha exportada por esta tela já está)."},
      {"c.csv", "Tipo;Id;Campo;Tradução\n" + std::string("item;") + id() + ";name;Hamburger\n", 200,
       "Planilha importada: 1 traduções gravadas, 0 sem mudança."},
      {"d.csv", "Tipo;Campo;Tradução\nitem;name;x\n", 400,
       "A planilha precisa das colunas Tipo, Id, Campo e Tradução (use a planilha exportada por esta tela)."},
      {"e.csv", head + filler + "item,12a,name,,,x\n" + name, 400,
       "Linha 7: o Id precisa ser um número. Nenhuma tradução foi gravada."},
      {"f.csv", head + filler + name + "item,-1,name,,,x\n", 400,
       "Linha 8: o Id precisa ser um número. Nenhuma tradução foi gravada."},
      {"g.csv", head + filler + name + name + "item," + id() + ",description,,," + tooLong + "\n", 400,
       "Linha 9: A tradução passa do limite de 1.000 caracteres. Nenhuma tradução foi gravada."},
      {"h.csv", many, 200, "Planilha importada: 1 traduções gravadas, 4999 sem mudança."},
      {"i.csv", tooMany, 400, "Máximo de 5 000 linhas."},
      {"j.txt", head + name, 400, "Use um arquivo CSV ou XLSX."},
      {"k.csv", head, 400, "A planilha está vazia."},
      {"l.csv", head + filler, 400, "Nenhuma tradução preenchida na planilha."},
      {"m.csv", head + "item,1,\"na\"me,,,x\n", 400, "CSV inválido na linha 2."},
  };
  for (const Case& c : cases) {
    auto res = Import(c.file, c.content);
    EXPECT_EQ(res.status, c.status) << c.file;
    EXPECT_NE(res.body.find(c.text), std::string::npos) << c.file << ": " << res.body.substr(0, 300);
  }
  // The last accepted file was h.csv, so "Burger" here means that none of the refused files after
  // it left anything behind.
  EXPECT_EQ(database->Writer().Acquire()->execAndGet("SELECT value FROM content_translations").getString(), "Burger");

  EXPECT_EQ(Import("a.csv", head + name, "pt-BR").body, "Idioma inválido.\n");
  // 3 MiB of content is turned away by the size limit on the request, before its text is looked at
  // as a sheet; the answer is therefore plain text.
  auto big = Import("a.csv", std::string(3 << 20, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "Arquivo ou formulário muito grande ou inválido.\n");
}

TEST_F(TranslationsPageTest, OptionNamesWithColonsStayApart) {
  const std::string head = "Tipo;Id;Campo;Grupo;Opção;Tradução (en)\n";
  // Both lines differ only in where the colon falls between Grupo and Opção. Two saved
  // translations mean they were stored under separate keys; with a joined key the second would
  // have replaced the first.
  auto res = Import("o.csv", head + "option;" + id() + ";option;A:B;C;first\n" + "option;" + id() +
                                 ";option;A;B:C;second\n");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Planilha importada: 2 traduções gravadas, 0 sem mudança."), std::string::npos);
  auto page = Get("/admin/traducoes?idioma=en&secao=opcoes");
  EXPECT_NE(page.body.find("value=\"first\""), std::string::npos);
  EXPECT_NE(page.body.find("value=\"second\""), std::string::npos);
  std::size_t done = 0;
  for (std::size_t at = page.body.find(">Traduzida<"); at != std::string::npos; at = page.body.find(">Traduzida<", at + 1)) {
    ++done;
  }
  EXPECT_EQ(done, 2u);  // the two options; their groups are still to translate

  // A refused line names its own line, not the one of the other option.
  std::string tooLong;
  for (int i = 0; i < 1001; ++i) tooLong += "x";
  res = Import("o.csv", head + "option;" + id() + ";option;A:B;C;" + tooLong + "\n" + "option;" + id() +
                            ";option;A;B:C;ok\n");
  EXPECT_NE(res.body.find("Linha 2: A tradução passa do limite"), std::string::npos);
}

// Follows the same texts through two readers, the guest page and the charge notices, before and
// after an English translation exists. Until then both fall back to Portuguese.
TEST_F(TranslationsPageTest, GuestTablePageAndChargeNoticesInEnglish) {
  const store::Table table = st.Areas().tables.CreateTable(casa.ID, "Mesa 1");
  st.establishments.UpdateBranding(casa.ID, store::Branding{.WelcomeTitle = "Bem-vindo"});
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) {
    s.Languages = {"en"};
    s.BillsEnabled = true;
    s.CouvertCents = 1500;
    s.CouvertLabel = "Música ao vivo";
    s.PaymentNotice = "Pix e cartões";
  });
  // This request goes straight to the service and not through the server, so the target, path and
  // query that parsing would set are filled in by hand.
  httpd::Request guest;
  guest.target = "/m/" + table.PublicToken + "?lang=en";
  guest.path = "/m/" + table.PublicToken;
  guest.raw_query = "lang=en";
  // The settings are read again on each call, so one lambda serves for the state before and after
  // the save.
  const auto notices = [&] {
    return srv->Service<chargenotices::ChargeNoticeSource>().In(guest, casa.ID, st.establishments.Settings(casa.ID));
  };

  // The page's data sits HTML-escaped in its markup, hence the &quot; in the searched texts. A
  // titleLang of "pt-BR" marks the title as a fallback in another language than the page; the key
  // disappears once a translation exists.
  const std::string before = Do("GET", "/m/" + table.PublicToken + "?lang=en").body;
  EXPECT_NE(before.find("&quot;title&quot;:&quot;Bem-vindo&quot;"), std::string::npos);
  EXPECT_NE(before.find("&quot;titleLang&quot;:&quot;pt-BR&quot;"), std::string::npos);
  EXPECT_EQ(notices().payment, "Pix e cartões");

  const auto bill = [&] {
    for (const store::CallButton& b : st.establishments.Buttons(casa.ID)) {
      if (b.Kind == "bill") return b.ID;
    }
    return std::int64_t{0};
  }();
  // The establishment's own texts belong to no numbered record and are addressed with id 0 and
  // their field name, whereas the button needs its real id.
  auto saved = PostForm("idioma=en&" + fieldName({"text", 0, "welcome_title", "", ""}) + "=Welcome&" +
                        fieldName({"text", 0, "payment_notice", "", ""}) + "=Pix and cards&" +
                        fieldName({"text", 0, "couvert_label", "", ""}) + "=Live music&" +
                        fieldName({"button", bill, "label", "", ""}) + "=The bill, please");
  ASSERT_EQ(saved.status, 303) << saved.body;
  const std::string after = Do("GET", "/m/" + table.PublicToken + "?lang=en").body;
  EXPECT_NE(after.find("&quot;title&quot;:&quot;Welcome&quot;"), std::string::npos);
  EXPECT_EQ(after.find("titleLang"), std::string::npos);
  EXPECT_NE(after.find("&quot;label&quot;:&quot;The bill, please&quot;"), std::string::npos);
  const ChargeNotices en = notices();
  EXPECT_EQ(en.payment, "Pix and cards");
  // The couvert is the only charge set up above, so a second notice would be wrong.
  ASSERT_EQ(en.notices.size(), 1u);
  EXPECT_NE(en.notices[0].find("Live music"), std::string::npos) << en.notices[0];
  // Portuguese pages stay Portuguese.
  EXPECT_NE(Do("GET", "/m/" + table.PublicToken).body.find("Bem-vindo"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::web::translations
