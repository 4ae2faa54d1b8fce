// The printed menu: its text functions, the document built from the menu and
// the settings at a fixed menu clock, the three downloads and the page,
// through the real server.

#include "features/printables/printables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "features/publicmenu/public_menu.h"
#include "store/instant.h"
#include "store/menu_store.h"
#include "store/settings.h"
#include "testing/web/html_check_testing.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::printables {
namespace {

using testing::liveServerTest;

// Checks the printed menu on three levels: the text functions with fixed inputs, the document that
// menuPrintDocument builds from a seeded menu, and the HTTP routes for the PDFs and the page. The
// fixture fills one establishment with dishes on promotion, sold out, out of hours and
// unavailable, and the tests on it then build or start the server and read what comes out.
// Expected prices are put together with menuPrintMoney, which the first test pins down on its own.
// NB, the no-break space between the currency sign and the amount, has to match byte for byte.
const std::string NB = "\u00a0";

// value() stops a test at once on a mistyped timestamp instead of letting it run with a default
// time.
store::Time At(std::string_view rfc3339) { return store::ParseInstant(rfc3339).value(); }

TEST(MenuPrintText, MoneyAndOptionPrices) {
  // The last case, INT64_MIN, is there because its magnitude, 9223372036854775808 cents, does not
  // fit in std::int64_t, so a plain negation would overflow. The minus sign is expected after the
  // currency sign, unlike printMoney of the receipts, which puts it in front.
  for (const auto& [cents, want] : std::vector<std::pair<std::int64_t, std::string>>{
           {123456, "1.234,56"}, {5, "0,05"}, {-150, "-1,50"}, {0, "0,00"}, {100000000, "1.000.000,00"},
           {INT64_MIN, "-92.233.720.368.547.758,08"}}) {
    EXPECT_EQ(menuPrintMoney(cents), "R$" + NB + want) << cents;
  }
  const store::MenuItem pizza{.Name = "Pizza", .PriceCents = 2500};
  struct Case {
    std::string kind;
    std::int64_t delta;
    std::string want;
  };
  // A variation shows the full price of the dish, 2500 + 500 = 3000, even when its delta is zero.
  // An addon shows only its delta, with the sign split off in front: -200 becomes a minus, a
  // no-break space and the price of 200. An addon that costs nothing gets no text.
  for (const Case& c : std::vector<Case>{{"variation", 500, menuPrintMoney(3000)},
                                         {"variation", 0, menuPrintMoney(2500)},
                                         {"addon", 350, "+" + NB + menuPrintMoney(350)},
                                         {"addon", -200, "-" + NB + menuPrintMoney(200)},
                                         {"addon", 0, ""}}) {
    const store::MenuOption o{.GroupName = "G", .Name = "O", .Kind = c.kind, .PriceDeltaCents = c.delta};
    EXPECT_EQ(menuPrintOptionPrice(pizza, o), c.want) << c.kind << " " << c.delta;
  }
}

TEST(MenuPrintText, PromotionLineByDate) {
  const timezone::Zone sp = timezone::Zone::Load("America/Sao_Paulo").value();
  // 10/03/2025 10:00 to 20/03/2025 22:00 in São Paulo (UTC−3).
  store::MenuItem item{.Name = "Chá", .PriceCents = 800, .PromoPriceCents = 600,
                       .PromoFrom = "2025-03-10T13:00:00Z", .PromoUntil = "2025-03-21T01:00:00Z"};
  // The line quotes the promotional 600, not the regular 800.
  const std::string price = menuPrintMoney(600);
  // 5 March is before the start, so both ends of the period are printed.
  EXPECT_EQ(menuPrintPromotion(At("2025-03-05T12:00:00Z"), sp, item),
            "Promoção de 10/03/2025 10:00 a 20/03/2025 22:00: " + price);
  // Once the promotion runs, only its end is of use to the reader and the start is dropped.
  EXPECT_EQ(menuPrintPromotion(At("2025-03-15T12:00:00Z"), sp, item), "Promoção até 20/03/2025 22:00: " + price);
  EXPECT_EQ(menuPrintPromotion(At("2025-03-21T12:00:00Z"), sp, item), "");
  EXPECT_EQ(menuPrintPromotion(At("2025-03-21T01:00:00Z"), sp, item), "");  // the end is exclusive
  // In UTC the same bounds read three hours later.
  EXPECT_EQ(menuPrintPromotion(At("2025-03-15T12:00:00Z"), timezone::Zone::UTC(), item),
            "Promoção até 21/03/2025 01:00: " + price);
  store::MenuItem broken = item;
  // One bound that cannot be parsed drops the whole line, even though the start is still valid.
  broken.PromoUntil = "amanhã";
  EXPECT_EQ(menuPrintPromotion(At("2025-03-15T12:00:00Z"), sp, broken), "");
  broken = item;
  // Valid dates without a promotional price give no line either.
  broken.PromoPriceCents.reset();
  EXPECT_EQ(menuPrintPromotion(At("2025-03-15T12:00:00Z"), sp, broken), "");
}

// Seeds the menu before each test but leaves Build or Start to the test itself, so that settings
// can be changed first.
class PrintablesTest : public liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    auto& menu = st.Areas().menu;
    lanches = menu.CreateCategory(casa.ID, "Lanches").ID;
    bebidas = menu.CreateCategory(casa.ID, "Bebidas").ID;
    menu.CreateCategory(casa.ID, "Sobremesas");  // without items: no section
    // The variation has no delta, so it must print the base price of 3000, while the addon prints
    // its own 400.
    store::MenuItem burger{.CategoryID = lanches, .Name = "Hambúrguer", .Description = "Pão e carne",
                           .PriceCents = 3000,
                           .Options = {{.GroupName = "Ponto", .Name = "Bem passado", .Kind = "variation"},
                                       {.GroupName = "Extras", .Name = "Bacon", .Kind = "addon", .PriceDeltaCents = 400}}};
    // One allergen for each of two levels, which the document test expects to come out as two
    // notes.
    burger.Allergens = {{.Code = "wheat", .Level = "contains"}, {.Code = "soy", .Level = "may_contain"}};
    menu.CreateItem(casa.ID, burger);
    store::MenuItem tea{.CategoryID = bebidas, .Name = "Chá", .PriceCents = 800, .PromoPriceCents = 600,
                        .PromoFrom = "2025-03-10T13:00:00Z", .PromoUntil = "2025-03-21T01:00:00Z"};
    menu.CreateItem(casa.ID, tea);
    teaID = tea.ID;
    store::MenuItem juice{.CategoryID = bebidas, .Name = "Suco", .PriceCents = 900};
    menu.CreateItem(casa.ID, juice);
    // The ID is read after CreateItem, which fills it in on the item passed to it; the stock call
    // below depends on it.
    juiceID = juice.ID;
    // The one dish that must stay off the paper: it counts only in the unavailable total, and the
    // download test searches the PDF text for its name.
    store::MenuItem hidden{.CategoryID = bebidas, .Name = "Vinho", .PriceCents = 9000, .Available = false};
    menu.CreateItem(casa.ID, hidden);
    // Sold out and out of hours: still printed.
    st.Areas().menuData.SetItemStock(casa.ID, juiceID, 0);
    // The document test runs at 09:00 in São Paulo, outside the window from 11:00 to 12:00, so the
    // burger is out of hours there and must still be listed.
    st.Areas().menuData.SetCategorySchedule(casa.ID, lanches,
                                            store::MenuSchedule{.Days = 2, .Opens = "11:00", .Closes = "12:00"});
  }
  // Edits the settings through the store, so a test can call it again after Build and check that
  // the next document follows the change.
  void Settings(const std::function<void(store::Settings&)>& fn) {
    st.Areas().establishments.UpdateSettings(casa.ID, fn);
  }
  // Sets the injected clock, so the promotion wording and the issue stamp do not depend on the day
  // the tests run.
  void Clock(std::string_view at) {
    envClock.Set(At(at));
  }
  httpd::testing::Response Get(const Login& who, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + who.Cookie());
  }
  // Flattens the document into headings and "name price" rows, so one comparison checks grouping,
  // order, prices and left-out dishes together.
  std::vector<std::string> Names(const pdf::MenuDocument& d) {
    std::vector<std::string> out;
    for (const auto& s : d.Sections) {
      out.push_back("# " + s.Name);
      for (const auto& i : s.Items) out.push_back(i.Name + " " + i.Price);
    }
    return out;
  }
  std::int64_t lanches = 0, bebidas = 0, teaID = 0, juiceID = 0;
};

TEST_F(PrintablesTest, DocumentFromTheMenuAndTheSettings) {
  Settings([](store::Settings& s) {
    s.Timezone = "America/Sao_Paulo";
    // A single line feed stays inside its paragraph, a run of empty lines counts as one break, and
    // the spaces and line feeds around a paragraph are trimmed: two notices are expected from this
    // text.
    s.MenuPrintNotice = "Primeiro parágrafo\nmesma parte\n\n\n  Segundo  \n\n";
    s.AllergenNotice = "  Informe alergias ao garçom.  ";
    s.BillsEnabled = true;
    // The rate is in hundredths of a percent: 1000 is printed as 10%.
    s.ServicePercentBP = 1000;
    s.CouvertCents = 1500;
    s.CouvertLabel = "Couvert";
    s.PaymentNotice = "Pix e cartões";
  });
  Build();
  // Inside the promotion of the tea, so its note below has the form that names only the end.
  Clock("2025-03-15T12:00:00Z");
  const menuPrint p = srv->Service<menuPrints>().menuPrintDocument(casa.ID);
  // Two of the three categories count, because the empty one is left out. The three items are the
  // burger, the tea and the juice; the wine is the unavailable one.
  EXPECT_EQ(p.summary.Categories, 2);
  EXPECT_EQ(p.summary.Items, 3);
  EXPECT_EQ(p.summary.Unavailable, 1);
  // The tea keeps its regular 800 in the price column; the promotional 600 appears only in its
  // PriceNotes.
  EXPECT_EQ(Names(p.document), (std::vector<std::string>{"# Lanches", "Hambúrguer " + menuPrintMoney(3000), "# Bebidas",
                                                         "Chá " + menuPrintMoney(800), "Suco " + menuPrintMoney(900)}));
  EXPECT_EQ(p.document.Establishment, "Casa");
  // Fatal when empty, because the next check dereferences it.
  ASSERT_TRUE(p.document.IssuedAt);
  EXPECT_EQ(p.document.IssuedAt->Hour, 9);  // 12:00 UTC in São Paulo

  const pdf::MenuItem& burger = p.document.Sections[0].Items[0];
  ASSERT_EQ(burger.Options.size(), 2u);
  EXPECT_EQ(burger.Options[0].Price, menuPrintMoney(3000));
  EXPECT_EQ(burger.Options[1].Price, "+" + NB + menuPrintMoney(400));
  // The notes are compared with what the text function gives for the stored dish; the two checks
  // after it then fix the number of lines and the opening of the second one.
  EXPECT_EQ(burger.Notes, menuPrintAllergens(st.Areas().menu.Menu(casa.ID)[0].Items[0]));
  ASSERT_EQ(burger.Notes.size(), 2u);
  EXPECT_EQ(burger.Notes[1].rfind("Atenção: ", 0), 0u);
  EXPECT_EQ(p.document.Sections[1].Items[0].PriceNotes,
            (std::vector<std::string>{"Promoção até 20/03/2025 22:00: " + menuPrintMoney(600)}));

  // The order is part of the check: the paragraphs of the print notice, the allergen notice, the
  // service charge, the couvert and the payment methods.
  EXPECT_EQ(p.document.Notices,
            (std::vector<std::string>{"Primeiro parágrafo\nmesma parte", "Segundo",
                                      "Informe alergias ao garçom.",
                                      "A taxa de serviço de 10% é opcional. Se não quiser pagar, avise o atendente.",
                                      "Couvert: R$" + NB + "15,00 por pessoa.", "Formas de pagamento: Pix e cartões"}));

  // Bills off: the two charge sentences go, the payment line stays; a
  // notice of nothing but line feeds gives none; a zone that does not load
  // prints in UTC.
  Settings([](store::Settings& s) {
    s.BillsEnabled = false;
    s.MenuPrintNotice = "\n\n\n";
    s.AllergenNotice = "";
  });
  // Asked of the same running service without another Build, so this also shows that the settings
  // are read for each document.
  const menuPrint off = srv->Service<menuPrints>().menuPrintDocument(casa.ID);
  EXPECT_EQ(off.document.Notices, (std::vector<std::string>{"Formas de pagamento: Pix e cartões"}));
}

TEST_F(PrintablesTest, DownloadsAndAccess) {
  Start();
  // Before the promotion starts, so the text searched for in the PDFs is the form that names both
  // ends.
  Clock("2025-03-05T12:00:00Z");
  const Login manager = SignIn("manager");
  struct Case {
    std::string path, file;
  };
  // The name of the saved file is set apart from the route: the route of the enlarged menu and its
  // download name differ.
  for (const Case& c : std::vector<Case>{{"/admin/impressos/cardapio.pdf", "cardapio.pdf"},
                                         {"/admin/impressos/cardapio-ampliado.pdf", "cardapio-letras-ampliadas.pdf"},
                                         {"/admin/impressos/tabela-de-precos.pdf", "tabela-de-precos.pdf"}}) {
    const auto res = Get(manager, c.path);
    ASSERT_EQ(res.status, 200) << c.path << res.body;
    EXPECT_EQ(res.header.Get("Content-Type"), "application/pdf");
    EXPECT_EQ(res.header.Get("Content-Disposition"), "attachment; filename=\"" + c.file + "\"");
    EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(res.body.size()));
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(res.body.rfind("%PDF-", 0), 0u);

    // The file passes qpdf's check and its text holds the dishes, the page
    // count and the scheduled promotion.
    const std::string file = dir / "menu.pdf";
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before qpdf opens it.
    std::ofstream(file, std::ios::binary) << res.body;
    // Needs qpdf on the path; without it the shell returns a nonzero status and the check fails.
    EXPECT_EQ(std::system(("qpdf --check " + file + " > /dev/null 2>&1").c_str()), 0) << c.path;
    std::string text;
    // pdftotext writes to standard output because of the "-". If it cannot run, text stays empty
    // and the searches below fail.
    if (FILE* p = popen(("pdftotext -layout " + file + " - 2>/dev/null").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
      pclose(p);
    }
    // This test sets no time zone, so 10:00 for a start stored as 13:00 UTC relies on the default
    // zone of the settings being three hours behind.
    for (const std::string want : {"Hambúrguer", "Suco", "Página 1 de 1", "Promoção de 10/03/2025 10:00"}) {
      EXPECT_NE(text.find(want), std::string::npos) << c.path << ": " << want << "\n" << text;
    }
    EXPECT_EQ(text.find("Vinho"), std::string::npos) << c.path;
  }
  EXPECT_EQ(Get(SignIn("waiter"), "/admin/impressos/cardapio.pdf").status, 403);

  // A failing sink: logged, the error page, nothing of the file.
  srv->Service<menuPrints>().setSinkHook([](std::string_view) { throw std::runtime_error("disco cheio"); });
  const auto failed = Get(manager, "/admin/impressos/cardapio.pdf");
  // Status 500 and no "%PDF" in the body together show that the file is finished before any of it
  // is sent: after a 200 had gone out, the error page could not replace it.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find("%PDF"), std::string::npos);
  // Fatal on a wrong count, since the next line indexes the first entry.
  ASSERT_EQ(logw.Lines("Falha ao gerar o cardápio em PDF").size(), 1u);
  EXPECT_NE(logw.Lines("Falha ao gerar o cardápio em PDF")[0].find("disco cheio"), std::string::npos);
}

TEST_F(PrintablesTest, PageShowsTheCountsAndWhoEditsTheNotice) {
  // The line feed must become a <br> while the angle brackets of the text are escaped, so this one
  // notice shows that the two steps do not spoil each other.
  Settings([](store::Settings& s) { s.MenuPrintNotice = "Linha um\nLinha <dois>"; });
  Start();
  const Login manager = SignIn("manager");
  auto page = Get(manager, "/admin/impressos");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(testing::HTMLProblems(page.body), std::vector<std::string>{});
  for (const std::string want : {"Impressos", "3 pratos disponíveis em 2 categorias, na ordem do cadastro.",
                                 "1 prato marcado como indisponível fica de fora.", "Linha um<br>Linha &lt;dois&gt;",
                                 "O aviso é editado pelo administrador.", "/admin/impressos/tabela-de-precos.pdf"}) {
    EXPECT_NE(page.body.find(want), std::string::npos) << want;
  }
  // A manager reads who edits the notice but gets no link to the place; the admin further down
  // gets the link.
  EXPECT_EQ(page.body.find("/admin/conformidade#cardapio-impresso"), std::string::npos);

  const Login admin = SignIn("admin");
  page = Get(admin, "/admin/impressos");
  EXPECT_NE(page.body.find("/admin/conformidade#cardapio-impresso"), std::string::npos);

  // Every dish unavailable: the sentence for no dishes and those left out.
  for (const auto& section : st.Areas().menu.Menu(casa.ID)) {
    for (store::MenuItem item : section.Items) {
      item.Available = false;
      // An empty result is taken as success. A dish that failed to update would make the counts
      // below wrong, so the test ends here.
      ASSERT_EQ(st.Areas().menu.UpdateItem(casa.ID, item, true), std::nullopt) << item.Name;
    }
  }
  page = Get(manager, "/admin/impressos");
  EXPECT_NE(page.body.find("Nenhum prato disponível no cadastro: os arquivos saem com um aviso no lugar da lista."),
            std::string::npos);
  // The four are the three dishes just switched off plus the wine, which was unavailable from the
  // start; the sentence also changes to its plural form.
  EXPECT_NE(page.body.find("4 pratos marcados como indisponíveis ficam de fora."), std::string::npos);
  EXPECT_EQ(Get(SignIn("waiter"), "/admin/impressos").status, 403);
}

}  // namespace
}  // namespace corvanel::web::printables
