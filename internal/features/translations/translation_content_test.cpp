// The content locale: loading, the overlays of menu records, buttons and
// texts, the marks they leave, and the quote of a web order.

#include "features/translations/translation_content.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/web/live_testing.h"
#include "web/views/labels.h"

namespace corvanel::web::translations {
namespace {

using testing::liveServerTest;

// Checks the content locale at two levels. The plain tests build locales in memory with localeIn,
// run the overlays on small records and compare both the texts and the marks left behind.
// ContentLocaleStoreTest saves translations in the real store and localizes a web-order quote
// through the service the server provides. The quote structs hold only the members the quote
// template uses.
std::shared_ptr<contentLocale> localeIn(const std::string& lang,
                                        std::initializer_list<std::pair<store::TranslationField, std::string>> tr = {}) {
  auto l = std::make_shared<contentLocale>();
  l->lang = lang;
  auto translations = std::make_shared<store::Translations>();
  // Entries are stored under field.Key(), the same key the overlays look up, so the tests depend
  // on the real key format instead of repeating it.
  for (const auto& [field, value] : tr) translations->ByKey[field.Key()] = {value, ""};
  l->tr = std::move(translations);
  return l;
}

store::MenuItem burger() {
  store::MenuItem item;
  item.ID = 12;
  item.Name = "Hambúrguer";
  item.Description = "Pão e carne";
  item.Tags = {{.ID = 4, .Name = "Picante"}};
  // The last two options would both read A:B:C if group and name were joined without escaping.
  // They are here to prove that their keys stay apart.
  item.Options = {{.GroupName = "Tamanho", .Name = "Grande"},
                  {.GroupName = "Tamanho", .Name = "Pequeno"},
                  {.GroupName = "A:B", .Name = "C"},
                  {.GroupName = "A", .Name = "B:C"}};
  return item;
}

TEST(ContentLocale, WithoutLocaleOrInPortugueseNothingChanges) {
  store::MenuItem item = burger();
  overlayItem(nullptr, item);
  EXPECT_EQ(item.Name, "Hambúrguer");
  // Without a locale the two questions differ: every key counts as untranslated, yet no language
  // is reported for the item name.
  EXPECT_TRUE(untranslated(nullptr, "item:12:name"));
  EXPECT_EQ(itemNameLang(nullptr, 12), "");

  // This locale holds a translation for the item on purpose: in Portuguese it must be ignored, and
  // the text must not be marked either.
  auto pt = localeIn("pt-BR", {{{"item", 12, "name"}, "Burger"}});
  std::vector<store::MenuSection> menu{{.Category = {.ID = 3, .Name = "Lanches"}, .Items = {burger()}}};
  overlayMenu(pt.get(), menu);
  EXPECT_EQ(menu[0].Items[0].Name, "Hambúrguer");
  EXPECT_FALSE(pt->Untranslated("item:12:name"));
  EXPECT_FALSE(pt->Untranslated("category:3:name"));
  EXPECT_EQ(localizeButton(pt.get(), {.ID = 1, .Kind = "custom", .Label = "Gelo"}).Lang, "");
}

TEST(ContentLocale, MenuOverlayTranslatesAndMarksLeftovers) {
  auto en = localeIn("en", {{{"category", 3, "name"}, "Burgers"},
                            {{"item", 12, "name"}, "Burger"},
                            {{"option", 12, "group", "Tamanho"}, "Size"},
                            {{"option", 12, "option", "Tamanho", "Grande"}, "Grande"},  // same as the Portuguese
                            {{"option", 12, "option", "A:B", "C"}, "first"},
                            {{"option", 12, "option", "A", "B:C"}, "second"}});
  // Has a name but no description, so exactly one of its two texts can be marked.
  store::MenuItem plain{.ID = 13, .Name = "Água"};
  std::vector<store::MenuSection> menu{{.Category = {.ID = 3, .Name = "Lanches"}, .Items = {burger(), plain}},
                                       {.Category = {.ID = 5, .Name = "Bebidas"}}};
  // The overlay changes menu itself, so the expectations below read the same records again.
  overlayMenu(en.get(), menu);
  const store::MenuItem& item = menu[0].Items[0];
  EXPECT_EQ(menu[0].Category.Name, "Burgers");
  EXPECT_FALSE(en->Untranslated("category:3:name"));
  EXPECT_EQ(menu[1].Category.Name, "Bebidas");
  EXPECT_TRUE(en->Untranslated("category:5:name"));

  EXPECT_EQ(item.Name, "Burger");
  EXPECT_EQ(itemNameLang(en.get(), 12), "");
  EXPECT_EQ(item.Description, "Pão e carne");
  EXPECT_TRUE(en->Untranslated("item:12:description"));
  EXPECT_EQ(item.Tags[0].Name, "Picante");
  EXPECT_TRUE(en->Untranslated("tag:4:name"));
  EXPECT_FALSE(en->Untranslated("item:13:description"));  // no description, no mark
  EXPECT_EQ(itemNameLang(en.get(), 13), "pt-BR");

  // Groups and options, read under their names as shown.
  EXPECT_EQ(item.Options[0].GroupName, "Size");
  // The group must be asked for under its translated name; the marks know nothing of Tamanho once
  // Size is shown.
  EXPECT_EQ(groupLang(en.get(), 12, "Size"), "");
  EXPECT_EQ(optionLang(en.get(), 12, "Size", "Grande"), "pt-BR");   // translated into its own Portuguese
  EXPECT_EQ(optionLang(en.get(), 12, "Size", "Pequeno"), "pt-BR");  // untranslated, under the shown group
  // Names holding ":" keep their own translations.
  EXPECT_EQ(item.Options[2].Name, "first");
  EXPECT_EQ(item.Options[3].Name, "second");
  // No translation exists for this group, although an option inside it has one; the two are marked
  // independently.
  EXPECT_EQ(groupLang(en.get(), 12, "A:B"), "pt-BR");
  // The marks are the display keys the page templates build.
  EXPECT_TRUE(en->Untranslated(views::ContentKey("group", 12, {"A:B"})));
  EXPECT_TRUE(en->Untranslated(views::ContentKey("option", 12, {"Size", "Pequeno"})));
  EXPECT_FALSE(en->Untranslated(views::ContentKey("option", 12, {"A:B", "first"})));
  EXPECT_EQ(optionLang(en.get(), 12, "A:B", "first"), "");
}

TEST(ContentLocale, ButtonsAndTexts) {
  // The three buttons cover the cases: both texts still the kind's defaults, a kind without
  // defaults, and a standard kind with a changed label and no subtitle.
  const store::CallButton bill{.ID = 2, .Kind = "bill", .Label = "Pedir a conta", .Subtitle = "Pagamento na mesa"};
  const store::CallButton custom{.ID = 3, .Kind = "custom", .Label = "Gelo", .Subtitle = "Mais gelo"};
  const store::CallButton changed{.ID = 4, .Kind = "waiter", .Label = "Chame-nos"};

  // No button translation is stored here, so the English texts of the bill button can only come
  // from the locale file.
  auto en = localeIn("en", {{{"text", 0, "payment_notice"}, "Cards and cash"}});
  localButton b = localizeButton(en.get(), bill);
  EXPECT_EQ(b.button.Label, "Ask for the bill");
  EXPECT_EQ(b.button.Subtitle, "Pay at the table");
  // A fully translated button must leave both language fields out of its JSON.
  nlohmann::ordered_json j = b;
  EXPECT_FALSE(j.contains("lang"));
  EXPECT_FALSE(j.contains("subtitleLang"));

  b = localizeButton(en.get(), custom);
  EXPECT_EQ(b.button.Label, "Gelo");
  EXPECT_EQ(b.Lang, "pt-BR");
  EXPECT_EQ(b.SubtitleLang, "pt-BR");
  b = localizeButton(en.get(), changed);
  EXPECT_EQ(b.Lang, "pt-BR");       // a changed standard label gets no default
  EXPECT_EQ(b.SubtitleLang, "");    // no subtitle, no mark

  // Only the label is stored, and it wins over the locale file. The subtitle falls back to that
  // file on its own, since each text is decided separately.
  auto es = localeIn("es", {{{"button", 2, "label"}, "La cuenta, por favor"}});
  EXPECT_EQ(localizeButton(es.get(), bill).button.Label, "La cuenta, por favor");
  EXPECT_EQ(localizeButton(es.get(), bill).button.Subtitle, "Pago en la mesa");

  EXPECT_EQ(localText(en.get(), "payment_notice", "Cartões e dinheiro"), "Cards and cash");
  EXPECT_TRUE(textTranslated(en.get(), "payment_notice"));
  EXPECT_EQ(localText(en.get(), "closed_message", "Fechado"), "Fechado");
  // The mark was left by the localText call just before; textTranslated reads the translations and
  // not the marks.
  EXPECT_TRUE(en->Untranslated("text:0:closed_message"));
  EXPECT_FALSE(textTranslated(en.get(), "closed_message"));
}

struct quoteOption {
  std::string GroupName, Name;
};
// NameLang starts empty and is set to "pt-BR" only when the name stays Portuguese in a translated
// quote.
struct quoteLine {
  std::int64_t ItemID = 0;
  std::string Name, NameLang;
  std::vector<quoteOption> Options;
};
struct quote {
  std::vector<quoteLine> Lines;
};

class ContentLocaleStoreTest : public liveServerTest {
 protected:
  void SetUp() override {
    liveServerTest::SetUp();
    category = st.menu.CreateCategory(casa.ID, "Lanches").ID;
    store::MenuItem item{.CategoryID = category, .Name = "Hambúrguer", .PriceCents = 2000};
    item.Options = {{.GroupName = "Tamanho", .Name = "Grande", .Kind = "variation"}};
    st.menu.CreateItem(casa.ID, item);
    // The id is read after CreateItem, which sets it on the item passed in; the translations below
    // need it.
    itemID = item.ID;
    store::TranslationChange c;
    c.Kind = "item";
    c.ID = itemID;
    c.Field = "name";
    c.Value = "Burger";
    // Only the option is translated, not its group, so a localized quote must show Large under
    // Tamanho.
    store::TranslationChange o;
    o.Kind = "option";
    o.ID = itemID;
    o.Field = "option";
    o.Group = "Tamanho";
    o.Option = "Grande";
    o.Value = "Large";
    st.translations.SaveTranslations(casa.ID, "en", {c, o});
    Build();
  }
  // Every call gives a fresh Portuguese quote: one line with the item's id, its name, an empty
  // NameLang and one option.
  quote burgerQuote() const { return {{{itemID, "Hambúrguer", "", {{"Tamanho", "Grande"}}}}}; }
  std::int64_t category = 0, itemID = 0;
};

TEST_F(ContentLocaleStoreTest, LoadsOneLanguageAndLocalizesOfferedQuotes) {
  const contentTranslations& content = srv->Service<contentTranslations>();
  auto pt = content.loadContentLocale(casa.ID, "pt-BR");
  // Translations are stored for this establishment, but only in English, and the Portuguese locale
  // reads none of them.
  EXPECT_TRUE(pt->tr->ByKey.empty());
  auto en = content.loadContentLocale(casa.ID, "en");
  EXPECT_EQ(en->tr->Text("item", itemID, "name"), "Burger");

  httpd::Request r;
  // The client language is taken from this request header.
  r.header.Set("X-Corvanel-Lang", "en");
  quote q = burgerQuote();
  const store::Settings notOffered = st.establishments.Settings(casa.ID);
  // English isn't among the offered languages, so the quote stays as it was. NameLang stays empty
  // too: an untouched quote is not marked.
  content.localizeQuote(r, casa.ID, q, notOffered);
  EXPECT_EQ(q.Lines[0].Name, "Hambúrguer");
  EXPECT_EQ(q.Lines[0].NameLang, "");

  store::Settings offered = notOffered;
  offered.Languages = {"en"};
  // The same quote can be used again because the call before left it unchanged; only the settings
  // differ now.
  content.localizeQuote(r, casa.ID, q, offered);
  EXPECT_EQ(q.Lines[0].Name, "Burger");
  EXPECT_EQ(q.Lines[0].NameLang, "");
  EXPECT_EQ(q.Lines[0].Options[0].GroupName, "Tamanho");
  EXPECT_EQ(q.Lines[0].Options[0].Name, "Large");

  // The settings still offer English, so it is the client's own choice of Portuguese that leaves
  // the quote alone.
  r.header.Set("X-Corvanel-Lang", "pt-BR");
  quote same = burgerQuote();
  content.localizeQuote(r, casa.ID, same, offered);
  EXPECT_EQ(same.Lines[0].Options[0].Name, "Grande");
}

}  // namespace
}  // namespace corvanel::web::translations
