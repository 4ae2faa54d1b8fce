/*
 * Tests WriteMenu from the outside: a test fills in a MenuDocument, renders it to a string through
 * the Menu helper and takes the PDF apart again. The content streams are read back as the texts
 * drawn on a page, in drawing order, some with position, font, size and grey, so an expectation
 * depends on the order of drawing as well as on the wording. Input literals are UTF-8 while
 * expected page texts are WinAnsi bytes, so an "é" given as two bytes comes back as \xE9. Two
 * tests also hand the file to qpdf and poppler tools and skip that part where these are not
 * installed.
 */
#include "pdf/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "pdf/encoding.h"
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

// Renders through a sink that collects the bytes and counts its calls, so every test using this
// helper also checks that the file arrives in one piece. The count is an EXPECT, so a wrong count
// is reported and the bytes are still returned for the caller's own checks.
std::string Menu(int style, const MenuDocument& doc) {
  std::string out;
  int calls = 0;
  WriteMenu([&](std::string_view b) { out.append(b), ++calls; }, style, doc);
  EXPECT_EQ(calls, 1);
  return out;
}

// The texts of every page, in drawing order.
std::vector<std::vector<std::string>> PageTexts(const std::string& pdf) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& c : ContentStreams(pdf)) out.push_back(TextsOnly(c));
  return out;
}

MenuItem Item(std::string name, std::string price, std::string description = "") {
  MenuItem it;
  it.Name = std::move(name);
  it.Price = std::move(price);
  it.Description = std::move(description);
  return it;
}

// Month, day, hour and minute have one digit each, so missing zero padding would show: 05/03/2025
// and 09:07. The seconds appear only in the file's CreationDate, as the final 30 of
// 20250305090730, not in the printed sentence.
timezone::LocalTime Issued() {
  timezone::LocalTime t;
  t.Year = 2025, t.Month = 3, t.Day = 5, t.Hour = 9, t.Minute = 7, t.Second = 30;
  return t;
}

TEST(WriteMenu, NoItemsPrintsTheMessageAndTheNotices) {
  MenuDocument doc;
  doc.Establishment = "Bar do Zé";
  // The blank notice must leave no text behind, and the section without items below must not print
  // its heading. With no item left at all, the message stands in place of the menu and the notices
  // still follow it.
  doc.Notices = {"Aviso um", " ", "Aviso dois"};
  doc.Sections = {{"Vazia", {}}};
  const std::string pdf = Menu(PrintedMenuRegular, doc);
  EXPECT_THAT(PageTexts(pdf),
              ElementsAre(ElementsAre("Bar do Z\xE9", "Card\xE1pio", "Pre\xE7os em reais (R$).",
                                      "Nenhum prato dispon\xEDvel no card\xE1pio no momento.", "Aviso um", "Aviso dois",
                                      "P\xE1gina 1 de 1", "Card\xE1pio \xB7 Bar do Z\xE9")));
  // Objects 1 to 5 are fixed and the pages start at 6, each page object followed by its content
  // stream. One page therefore uses objects 6 and 7, and the trailer's Size, which also counts
  // object 0, is 5 + 2 × 1 + 1 = 8.
  EXPECT_THAT(pdf, HasSubstr("2 0 obj\n<< /Type /Pages /Count 1 /Kids [6 0 R ] >>\nendobj\n"));
  EXPECT_THAT(pdf, HasSubstr("1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Lang (pt-BR) /ViewerPreferences << "
                             "/DisplayDocTitle true >> >>\nendobj\n"));
  EXPECT_THAT(pdf, HasSubstr("5 0 obj\n<< /Title " + menuHexString("Bar do Zé — Cardápio") +
                             " /Creator (Corvanel) /Producer (Corvanel) >>\nendobj\n"));
  EXPECT_THAT(pdf, HasSubstr("trailer\n<< /Size 8 /Root 1 0 R /Info 5 0 R >>\nstartxref\n"));
  EXPECT_EQ(testing::CheckCrossReferences(pdf), 8);
  EXPECT_TRUE(pdf.ends_with("\n%%EOF\n"));
}

TEST(WriteMenu, EmptyNamesAreReplaced) {
  MenuDocument doc;
  // The section without items comes first to show that it is skipped when others do print. The
  // last section and its item have names of one emoji, which WinAnsi lacks, so they are not empty
  // as given but encode to nothing.
  doc.Sections = {{"Sem itens", {}}, {"", {Item("", "R$ 1,00")}}, {"\U0001F37A", {Item("\U0001F355", "R$ 2,00")}}};
  const std::string pdf = Menu(PrintedMenuRegular, doc);
  const auto pages = PageTexts(pdf);
  ASSERT_EQ(pages.size(), 1u);
  // A name that encodes to nothing is replaced like an empty one, so that
  // the item's price is still printed.
  EXPECT_THAT(pages[0], ElementsAre("Estabelecimento", "Card\xE1pio", "Pre\xE7os em reais (R$).", "Outros", "R$ 1,00",
                                    "(sem nome)", "Outros", "R$ 2,00", "(sem nome)", "P\xE1gina 1 de 1",
                                    "Card\xE1pio \xB7 Estabelecimento"));
  // The document title keeps the establishment's name as given.
  EXPECT_THAT(pdf, HasSubstr("/Title <FEFF0020201400200043"));
}

TEST(WriteMenu, IssueDate) {
  MenuDocument doc;
  doc.Establishment = "Bar";
  doc.IssuedAt = Issued();
  doc.Sections = {{"Bebidas", {Item("Suco", "R$ 8,00")}}};
  for (const int style : {PrintedMenuRegular, PrintedMenuLargePrint, PrintedMenuPriceTable}) {
    SCOPED_TRACE(style);
    const std::string pdf = Menu(style, doc);
    const auto texts = PageTexts(pdf).at(0);
    // Index 2 holds in the three styles because the establishment's name and the style's title are
    // each drawn as one text before it.
    EXPECT_EQ(texts.at(2), "Emitido em 05/03/2025 \xE0s 09:07. Pre\xE7os em reais (R$).");
    EXPECT_THAT(pdf, HasSubstr("/Producer (Corvanel) /CreationDate (D:20250305090730) >>"));
  }
  // The footer: the sentence without its full stop, then (but for the large
  // print) the title and the name.
  EXPECT_EQ(PageTexts(Menu(PrintedMenuRegular, doc)).at(0).back(),
            "Emitido em 05/03/2025 \xE0s 09:07 \xB7 Card\xE1pio \xB7 Bar");
  EXPECT_EQ(PageTexts(Menu(PrintedMenuPriceTable, doc)).at(0).back(),
            "Emitido em 05/03/2025 \xE0s 09:07 \xB7 Tabela de pre\xE7os \xB7 Bar");
  EXPECT_EQ(PageTexts(Menu(PrintedMenuLargePrint, doc)).at(0).back(), "Emitido em 05/03/2025 \xE0s 09:07");
  doc.IssuedAt.reset();
  // Without a date the large-print footer has nothing beside the page label, so the label becomes
  // the last text. The regular menu still draws its title and name after the label.
  EXPECT_EQ(PageTexts(Menu(PrintedMenuLargePrint, doc)).at(0).back(), "P\xE1gina 1 de 1");
  EXPECT_EQ(PageTexts(Menu(PrintedMenuRegular, doc)).at(0).back(), "Card\xE1pio \xB7 Bar");
  EXPECT_THAT(Menu(PrintedMenuRegular, doc), Not(HasSubstr("CreationDate")));
}

MenuItem Juice() {
  // The options are arranged to reach the grouping's edge cases: "Bebida" returns after two other
  // groups with a name that encodes to nothing, "Gelo" has neither group nor price, and the only
  // option of "Tamanho" has no name. The empty tag must not leave a doubled separator.
  MenuItem it = Item("Suco", "R$ 8,00", "Natural, da fruta");
  it.Tags = {"Vegano", "", "Sem glúten"};
  it.Options = {{"Bebida", "Suco", "1,00"},
                {"Bebida", "Refrigerante", "2,00"},
                {"", "Gelo", ""},
                {"Tamanho", "", "3,00"},
                {"Bebida", "\U0001F355", "3,00"}};
  it.PriceNotes = {"Promoção até 20/03/2025 22:00: R$ 6,00"};
  it.Notes = {"Contém leite"};
  return it;
}

TEST(WriteMenu, RegularItemDetails) {
  MenuDocument doc;
  doc.Establishment = "Bar";
  doc.Sections = {{"Bebidas", {Juice()}}};
  const auto texts = Texts(ContentStreams(Menu(PrintedMenuRegular, doc)).at(0));
  std::vector<std::string> items;
  // Skips the three header texts and the two of the footer, so items[k] is texts[k + 3]. The fixed
  // indices into texts below rely on this: texts[4] is the price and texts[5] the name, as the
  // price is drawn first.
  for (std::size_t i = 3; i + 2 < texts.size(); ++i) items.push_back(texts[i].text);
  // Options grouped in the order of their groups' first options; a group
  // none of whose options has a name prints nothing.
  EXPECT_THAT(
      items,
      ElementsAre("Bebidas", "R$ 8,00", "Suco", "Natural, da fruta", "Bebida: Suco 1,00; Refrigerante 2,00", "Gelo",
                  "Promo\xE7\xE3o at\xE9 20/03/2025 22:00: R$ 6,00", "Vegano \xB7 Sem gl\xFAten", "Cont\xE9m leite"));
  // The price on the name's line, right-aligned at the margin; secondary
  // text in grey.
  const Shown& price = texts[4];
  const Shown& name = texts[5];
  EXPECT_EQ(price.font, "F2");
  EXPECT_EQ(price.size, "11");
  EXPECT_EQ(price.y, name.y);
  // textWidth counts in thousandths of the font size, so the width in points is the result × 11 /
  // 1000. The right edge 547 is the A4 width of 595 less the same margin of 48 at which the name
  // starts.
  EXPECT_NEAR(price.x + textWidth("R$ 8,00", true) * 11 / 1000, 547, 0.01);
  EXPECT_EQ(name.x, 48);
  EXPECT_EQ(texts[6].gray, "0.30");
  EXPECT_EQ(texts[6].size, "9.5");
}

TEST(WriteMenu, PriceTable) {
  MenuDocument doc;
  doc.Establishment = "Bar";
  doc.Sections = {{"Bebidas", {Juice()}}};
  const auto texts = Texts(ContentStreams(Menu(PrintedMenuPriceTable, doc)).at(0));
  std::vector<std::string> items;
  for (std::size_t i = 3; i + 2 < texts.size(); ++i) items.push_back(texts[i].text);
  // No description, tags or notes; options one per line with leaders; the
  // price notes stay.
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[0], "Bebidas");
  EXPECT_THAT(items[1], ::testing::MatchesRegex("( \\.)+"));
  // The number of dots depends on the room between name and price, so the two option leaders are
  // matched against themselves and merely hold their places in the order. "Gelo" has no price and
  // therefore no leaders before it.
  EXPECT_THAT(std::vector<std::string>(items.begin() + 2, items.end()),
              ElementsAre("R$ 8,00", "Suco", items[4], "1,00", "Bebida: Suco", items[7], "2,00", "Bebida: Refrigerante",
                          "Gelo", "Promo\xE7\xE3o at\xE9 20/03/2025 22:00: R$ 6,00"));
  const Shown& dots = texts[7];
  const Shown& optPrice = texts[8];
  const Shown& optName = texts[9];
  // Options are indented by 1.2 times the font size from this style's left margin: 54 + 15 = 69.
  // The right edge used below is 595 - 54 = 541.
  EXPECT_EQ(optName.x, 54 + 1.2 * 12.5);
  EXPECT_EQ(optName.font, "F1");
  EXPECT_EQ(optName.size, "12.5");
  EXPECT_EQ(optName.gray, "0.00");
  EXPECT_EQ(dots.gray, "0.45");
  EXPECT_EQ(dots.y, optName.y);
  EXPECT_NEAR(optPrice.x + textWidth("1,00", false) * 12.5 / 1000, 541, 0.01);
  // The leaders end a gap of 0.4 × size before the price.
  EXPECT_NEAR(dots.x + textWidth(dots.text, false) * 12.5 / 1000, optPrice.x - 5, 0.01);
  // The leaders are pinned at the price's end, so room too small for another dot falls on the
  // name's side. The gap there is at least 5 points, which is why this is a lower bound and not an
  // equality.
  EXPECT_GT(dots.x, optName.x + textWidth("Bebida: Suco", false) * 12.5 / 1000 + 5 - 0.01);
}

TEST(WriteMenu, LongNamesAndWidePrices) {
  const std::string longName =
      "Risoto de camarão com aspargos frescos, limão siciliano, manteiga de ervas e parmesão ralado na hora";
  MenuDocument doc;
  doc.Sections = {
      {"Pratos",
       {Item(longName, "R$ 89,90"), Item("Bolo",
                                         "R$ 12,00 a fatia ou R$ 80,00 o bolo inteiro, sob encomenda com dois dias de "
                                         "antecedência, retirada no balcão")}}};
  for (const int style : {PrintedMenuRegular, PrintedMenuPriceTable}) {
    SCOPED_TRACE(style);
    const auto texts = Texts(ContentStreams(Menu(style, doc)).at(0));
    // Finds the first text that matches exactly. A missing one is recorded as a failure and an
    // empty Shown returned, so the test runs on and reports the remaining checks too.
    const auto at = [&](const std::string& text) {
      for (const Shown& s : texts) {
        if (s.text == text) return s;
      }
      ADD_FAILURE() << text;
      return Shown{};
    };
    // The name wraps beside the price: on its first line in the regular
    // menu, on its last after the leaders in the price table.
    std::vector<Shown> nameLines;
    for (const Shown& s : texts) {
      // Collects the lines of the long name without knowing where it wraps: bold text at the
      // style's left margin, between the heading and the next item. y grows upwards, so lower on
      // the page means a smaller y.
      if (s.font == "F2" && s.x == (style == PrintedMenuRegular ? 48 : 54) && s.y < at("Pratos").y &&
          s.y > at("Bolo").y) {
        nameLines.push_back(s);
      }
    }
    ASSERT_GE(nameLines.size(), 2u);
    const Shown price = at("R$ 89,90");
    EXPECT_EQ(price.y, style == PrintedMenuRegular ? nameLines.front().y : nameLines.back().y);
    // A price that would leave the name less than 40 % of the line: the name
    // alone on its line, the price right-aligned on the lines below.
    const Shown cake = at("Bolo");
    std::vector<Shown> priceLines;
    for (const Shown& s : texts) {
      // "Bolo" is the last item, so bold text below it belongs to its price.
      if (s.y < cake.y && s.font == "F2") priceLines.push_back(s);
    }
    ASSERT_GE(priceLines.size(), 2u);
    const double right = style == PrintedMenuRegular ? 547 : 541;
    const double size = style == PrintedMenuRegular ? 11 : 12.5;
    for (const Shown& s : priceLines) EXPECT_NEAR(s.x + textWidth(s.text, true) * size / 1000, right, 0.01) << s.text;
    for (const Shown& s : texts) EXPECT_FALSE(s.y == cake.y && s.gray == "0.45") << "no leaders beside a wide price";
  }
}

// Every page after the first begins with a category heading (a new one or
// the current one continued) and none ends with a heading, whatever the
// section sizes; pages are labelled "Página p de P".
TEST(WriteMenu, Pagination) {
  // One section longer than a page forces continued headings, while the mixed sizes move the page
  // breaks to different places within and between sections. The two flags below gather over the
  // plans and styles, and their checks at the end prove that both kinds of page top really
  // occurred.
  const std::vector<std::vector<int>> plans = {{60}, {23, 5, 30, 1, 17}, {19, 19, 19}, {1, 1, 1, 1, 1, 1, 1, 40}};
  bool newHeadingAtTop = false, continuedAtTop = false;
  for (const auto& plan : plans) {
    MenuDocument doc;
    doc.Establishment = "Bar";
    for (std::size_t s = 0; s < plan.size(); ++s) {
      MenuSection sec{"Se\xC3\xA7\xC3\xA3o " + std::to_string(s), {}};
      for (int i = 0; i < plan[s]; ++i) {
        sec.Items.push_back(Item("Prato " + std::to_string(s) + "." + std::to_string(i), "R$ 10,00", "Descrição"));
      }
      doc.Sections.push_back(std::move(sec));
    }
    for (const int style : {PrintedMenuRegular, PrintedMenuLargePrint, PrintedMenuPriceTable}) {
      const auto streams = ContentStreams(Menu(style, doc));
      const std::string headingSize = style == PrintedMenuRegular ? "14" : style == PrintedMenuLargePrint ? "24" : "15";
      for (std::size_t p = 0; p < streams.size(); ++p) {
        SCOPED_TRACE(::testing::Message() << "style " << style << " page " << p + 1);
        const auto texts = Texts(streams[p]);
        ASSERT_GE(texts.size(), 3u);
        // Index of the page label. No date is set, so the large print draws the label alone and
        // the other styles draw title and name after it; the text just before the label is the
        // last of the page's body.
        const std::size_t footer = texts.size() - (style == PrintedMenuLargePrint ? 1 : 2);
        EXPECT_EQ(texts[footer].text, "P\xE1gina " + std::to_string(p + 1) + " de " + std::to_string(streams.size()));
        const Shown& last = texts[footer - 1];
        EXPECT_FALSE(last.font == "F2" && last.size == headingSize) << last.text;
        // The first page opens with the menu's header, not with a category heading.
        if (p == 0) continue;
        EXPECT_EQ(texts[0].size, headingSize) << texts[0].text;
        if (texts[0].text.ends_with(" (continua\xE7\xE3o)")) {
          continuedAtTop = true;
        } else {
          newHeadingAtTop = true;
        }
      }
    }
  }
  EXPECT_TRUE(continuedAtTop);
  EXPECT_TRUE(newHeadingAtTop);
}

TEST(WriteMenu, ThreePages) {
  MenuDocument doc;
  doc.Establishment = "Bar";
  MenuSection sec{"Pratos", {}};
  for (int i = 0; i < 50; ++i) sec.Items.push_back(Item("Prato " + std::to_string(i), "R$ 10,00", "Descrição"));
  doc.Sections = {sec};
  const std::string pdf = Menu(PrintedMenuRegular, doc);
  // Page objects lie two apart because each is followed by its content stream. Three pages give 5
  // + 2 × 3 + 1 = 12 cross-reference entries, checked at the end.
  EXPECT_THAT(pdf, HasSubstr("/Count 3 /Kids [6 0 R 8 0 R 10 0 R ] >>"));
  const auto pages = PageTexts(pdf);
  ASSERT_EQ(pages.size(), 3u);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(pages[p][pages[p].size() - 2], "P\xE1gina " + std::to_string(p + 1) + " de 3");
  }
  EXPECT_EQ(pages[1][0], "Pratos (continua\xE7\xE3o)");
  EXPECT_EQ(testing::CheckCrossReferences(pdf), 12);
}

TEST(WriteMenu, TallItemsAreSplit) {
  MenuItem tall = Item("Rodízio", "R$ 99,00");
  for (int i = 0; i < 100; ++i) tall.Notes.push_back("Nota " + std::to_string(i));
  MenuDocument doc;
  doc.Sections = {{"Pratos", {tall}}};
  // Enough room left on the first page: the item starts there, under its
  // heading, and runs on over the next pages without a heading.
  auto pages = PageTexts(Menu(PrintedMenuRegular, doc));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(pages[0].begin() + 3, pages[0].begin() + 6),
              ElementsAre("Pratos", "R$ 99,00", "Rod\xEDzio"));
  // The second page holds its notes and two footer texts, so size - 2 is the number of notes
  // carried over. With 40 of them it would have to begin at "Nota 60"; together with the check on
  // "Nota 99" this shows that the split neither drops nor repeats a line.
  EXPECT_EQ(pages[1][0], "Nota " + std::to_string(100 - (pages[1].size() - 2)));
  EXPECT_EQ(pages[1][pages[1].size() - 3], "Nota 99");

  // Less than a quarter of a page left: it starts on a new page, which
  // begins with the continued heading.
  doc.Sections[0].Items.clear();
  for (int i = 0; i < 15; ++i)
    doc.Sections[0].Items.push_back(Item("Prato " + std::to_string(i), "R$ 1,00", "Descrição"));
  doc.Sections[0].Items.push_back(tall);
  pages = PageTexts(Menu(PrintedMenuRegular, doc));
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(pages[1].begin(), pages[1].begin() + 3),
              ElementsAre("Pratos (continua\xE7\xE3o)", "R$ 99,00", "Rod\xEDzio"));
}

TEST(WriteMenu, FooterIsFittedBesideThePageLabel) {
  MenuDocument doc;
  doc.Establishment = "Restaurante e Pizzaria Forno a Lenha do Bairro Jardim das Flores, Unidade Centro";
  doc.IssuedAt = Issued();
  const auto texts = Texts(ContentStreams(Menu(PrintedMenuRegular, doc)).at(0));
  const Shown& label = texts[texts.size() - 2];
  const Shown& footer = texts.back();
  EXPECT_EQ(label.text, "P\xE1gina 1 de 1");
  EXPECT_EQ(footer.x, 48);
  EXPECT_EQ(footer.y, 32);
  EXPECT_EQ(footer.gray, "0.30");
  EXPECT_TRUE(footer.text.starts_with("Emitido em 05/03/2025 \xE0s 09:07 \xB7 Card\xE1pio \xB7 Restaurante e"))
      << footer.text;
  EXPECT_TRUE(footer.text.ends_with("\x85")) << footer.text;
  // \x85 is the WinAnsi ellipsis. When the cut falls after a word, the space there must go before
  // the ellipsis is added.
  EXPECT_FALSE(footer.text.ends_with(" \x85")) << footer.text;
  const double q = textWidth(label.text, false) * 8 / 1000;
  EXPECT_NEAR(label.x, 547 - q, 0.01);
  // The line is 547 - 48 = 499 points wide; the label takes q at its right end and 12 points stay
  // free between the two.
  EXPECT_LE(textWidth(footer.text, false) * 8 / 1000, 499 - q - 12);
  // The header wraps the long name instead.
  EXPECT_EQ(texts[0].text + " " + texts[1].text, doc.Establishment);
  EXPECT_NEAR(texts[0].y - texts[1].y, 1.3 * 22, 0.01);
}

// A dish name cannot close the string and add operators to the page.
TEST(WriteMenu, DishNameIsEscaped) {
  MenuDocument doc;
  doc.Establishment = "Padaria (Centro)";
  doc.Sections = {{"Pães", {Item("Pão (francês) \\) Tj", "R$ 1,00")}}};
  const std::string pdf = Menu(PrintedMenuRegular, doc);
  const std::string content = ContentStreams(pdf).at(0);
  // In the stream each parenthesis and backslash of the name has a backslash before it: the name's
  // \) becomes \\\) and its "Tj" stays text. Only the unescaped parenthesis after that closes the
  // string, followed by the real Tj operator.
  EXPECT_THAT(content, HasSubstr(" Tm (P\xE3o \\(franc\xEAs\\) \\\\\\) Tj) Tj ET\n"));
  EXPECT_THAT(TextsOnly(content), ::testing::Contains("P\xE3o (franc\xEAs) \\) Tj"));
  EXPECT_THAT(pdf, HasSubstr("/Title " + menuHexString("Padaria (Centro) — Cardápio") + " "));
  // Skipping this late keeps the checks above running on machines without the tools.
  if (!testing::HasTool("qpdf") || !testing::HasTool("pdftotext")) {
    GTEST_SKIP() << "qpdf or poppler-utils is not installed (scripts/deps.sh installs them)";
  }
  EXPECT_QPDF_CLEAN(pdf);
  EXPECT_THAT(testing::RunTool("pdftotext", "-enc UTF-8", pdf, "-").output, HasSubstr("Pão (francês) \\) Tj"));
}

TEST(WriteMenu, ToolsReadEveryStyle) {
  if (!testing::HasTool("qpdf") || !testing::HasTool("pdffonts") || !testing::HasTool("pdftoppm")) {
    GTEST_SKIP() << "qpdf or poppler-utils is not installed (scripts/deps.sh installs them)";
  }
  MenuDocument doc;
  doc.Establishment = "Bar do Zé";
  doc.IssuedAt = Issued();
  doc.Notices = {"Taxa de serviço de 10 %."};
  doc.Sections = {{"Bebidas", {Juice(), Item("Água", "R$ 4,00")}}};
  for (const int style : {PrintedMenuRegular, PrintedMenuLargePrint, PrintedMenuPriceTable}) {
    SCOPED_TRACE(style);
    const std::string pdf = Menu(style, doc);
    EXPECT_QPDF_CLEAN(pdf);
    const std::string fonts = testing::RunTool("pdffonts", "", pdf).output;
    // The "no" is the column for embedding: the file names the standard Helvetica fonts without
    // carrying them.
    EXPECT_THAT(fonts, ::testing::ContainsRegex("\nHelvetica +Type 1 +WinAnsi +no "));
    EXPECT_THAT(fonts, ::testing::ContainsRegex("\nHelvetica-Bold +Type 1 +WinAnsi +no "));
    // A4 portrait at 50 dpi, with ink in the header.
    const std::string pgm = testing::RunTool("pdftoppm", "-r 50 -gray -f 1 -l 1", pdf).output;
    ASSERT_TRUE(pgm.starts_with("P5\n")) << pgm.substr(0, 200);
    int w = 0, h = 0, max = 0, used = 0;
    // %n stores how many characters were read, which is where the pixels begin, and does not count
    // towards the result, hence 3.
    ASSERT_EQ(std::sscanf(pgm.c_str(), "P5\n%d %d\n%d\n%n", &w, &h, &max, &used), 3);
    // At 50 dpi, 595 points are about 413.2 pixels and 842 points about 584.7, so a pixel of
    // tolerance allows for rounding either way.
    EXPECT_TRUE(w == 413 || w == 414) << w;
    EXPECT_TRUE(h == 585 || h == 586) << h;
    int dark = 0;
    for (int y = 0; y < h / 8; ++y) {
      // One byte per pixel, rows from the top. Without the cast a white pixel, 255, would be -1
      // where char is signed and would count as dark.
      for (int x = 0; x < w; ++x) dark += static_cast<unsigned char>(pgm[used + y * w + x]) < 100;
    }
    EXPECT_GT(dark, 50);
  }
}

TEST(WriteMenu, UnknownStyleIsTheRegularMenu) {
  MenuDocument doc;
  doc.Sections = {{"Bebidas", {Juice()}}};
  // Compares whole files, so this also needs the output to depend on nothing but the document and
  // the style.
  EXPECT_EQ(Menu(7, doc), Menu(PrintedMenuRegular, doc));
  EXPECT_EQ(Menu(-1, doc), Menu(PrintedMenuRegular, doc));
}

TEST(WriteMenu, SinkFailurePassesOn) {
  // A type of its own, so that an exception wrapped or replaced by a plain runtime_error on the
  // way would not satisfy EXPECT_THROW.
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  MenuDocument doc;
  EXPECT_THROW(WriteMenu([](std::string_view) { throw Refused("disk full"); }, PrintedMenuRegular, doc), Refused);
}

}  // namespace
}  // namespace corvanel::pdf
