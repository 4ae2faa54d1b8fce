/*
 * Pins the exact wording of the page labels for Portuguese, English and Spanish, along with the
 * escaping and the language marks around establishment text. Many checks pass a bare code such as
 * "en", which converts implicitly to a Scope. Those that depend on offered languages, a content
 * locale or an item's state change one object step by step, so the order of lines inside a test
 * matters. Texts are compared byte for byte, so a changed space, dash or translation fails here.
 */
#include "web/views/labels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvanel::web::views {
namespace {

// Sets the allergens alone, as pairs of catalogue code and level; the other fields keep their
// defaults.
store::MenuItem Item(std::vector<store::MenuAllergen> allergens) {
  store::MenuItem item;
  item.Allergens = std::move(allergens);
  return item;
}

TEST(Scope, Languages) {
  EXPECT_EQ(Scope("en").Lang(), "en");
  EXPECT_EQ(Scope("fr").Lang(), "pt-BR");
  // Codes are matched by case, so "EN" falls back to Portuguese just as the unsupported "fr" does.
  EXPECT_EQ(Scope("EN").Lang(), "pt-BR");
  EXPECT_EQ(Scope(PageLang{}).Lang(), "pt-BR");
  // The cast selects the Data pointer constructor; a bare nullptr would also fit the const char*
  // one and be ambiguous.
  EXPECT_EQ(Scope(static_cast<const Data*>(nullptr)).Lang(), "pt-BR");
  Data d;
  d.Lang.Code = "es";
  EXPECT_EQ(Scope(d).Lang(), "es");
  EXPECT_EQ(T(d, "title.menu"), "Menú");
  // Spanish uses the Brazilian form, with the minus after the currency sign; English puts it
  // before. The amount is in cents, so -123456 is 1234.56 below zero.
  EXPECT_EQ(MoneyIn(d, -123456), "R$ -1.234,56");
  EXPECT_EQ(MoneyIn("en", -123456), "-R$1,234.56");
  EXPECT_EQ(MoneyIn("pt-BR", 5), "R$ 0,05");
  EXPECT_EQ(PtLang("pt-BR"), "");
  EXPECT_EQ(PtLang("en"), " lang=\"pt-BR\"");
  // The text is escaped before it is wrapped, so the span stays markup while "<b>" does not.
  EXPECT_EQ(PtText("en", "<b>"), "<span lang=\"pt-BR\">&lt;b&gt;</span>");
  EXPECT_EQ(PtText("pt-BR", "a&b"), "a&amp;b");
}

TEST(KnownText, ExactMatchesOnly) {
  EXPECT_EQ(KnownText("en", "Cardápio"), "Menu");
  EXPECT_EQ(KnownText("en", "Cardápio "), "Cardápio ");
  EXPECT_EQ(KnownText("es", "Página indisponível."), "Esta página no está disponible.");
  EXPECT_EQ(KnownText("pt-BR", "Cardápio"), "Cardápio");
  EXPECT_EQ(KnownText("en", "Outro texto"), "Outro texto");
}

// A content locale with a translation for a single key, so that both outcomes can be checked
// against it.
class Translated : public ContentLocale {
 public:
  bool Untranslated(std::string_view key) const override { return key != "item:12:name"; }
};

TEST(ContentMarks, PortugueseContentInOtherLanguages) {
  EXPECT_EQ(ContentKey("option", 12, {"Tamanho", "Grande"}), "option:12:Tamanho:Grande");
  EXPECT_EQ(ContentKey("item", 3), "item:3:");
  EXPECT_EQ(ContentKey("option", 12, {"A:B", "C"}), "option:12:A\\:B:C");
  // Without the escaping both names would give "option:12:A:B:C".
  EXPECT_NE(ContentKey("option", 12, {"A:B", "C"}), ContentKey("option", 12, {"A", "B:C"}));

  Data d;
  EXPECT_EQ(ContentLang("item", 12, "name", d), "");  // Portuguese page
  d.Lang.Code = "es";
  EXPECT_EQ(ContentLang("item", 12, "name", d), " lang=\"pt-BR\"");  // no locale: everything untranslated
  d.Locale = std::make_shared<Translated>();
  EXPECT_EQ(ContentLang("item", 12, "name", d), "");
  // The locale is now set, but it has no translation for this group, so the mark stays.
  EXPECT_EQ(GroupLang(12, "Tamanho", d), " lang=\"pt-BR\"");
  EXPECT_EQ(OptionText(12, "Tamanho", "<G>", d), "<span lang=\"pt-BR\">&lt;G&gt;</span>");
}

TEST(I18nData, ClientLanguageElement) {
  Data d;
  d.Lang.Options = {{"pt-BR", "Português", "/m/x?lang=pt-BR", true}};
  EXPECT_EQ(I18nData(d), "");

  d.Lang.Options.push_back({"en", "English", "/m/x?lang=en", false});
  d.Lang.Options.push_back({"es", "Español", "/m/x?lang=es", false});
  // A second offered language is enough for the element to appear. On a Portuguese page it carries
  // no messages, and the selector key is absent while its flag is off.
  EXPECT_EQ(I18nData(d),
            "<script type=\"application/json\" id=\"corvanel-i18n\">"
            "{\"lang\":\"pt-BR\",\"offered\":[\"pt-BR\",\"en\",\"es\"]}</script>");

  d.Lang.Code = "en";
  d.Lang.Selector = true;
  std::string html = I18nData(d);
  auto body = html.substr(html.find('>') + 1);
  // Cuts the 9 characters of "</script>", leaving the bare JSON for the parser.
  body.resize(body.size() - 9);
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["lang"], "en");
  EXPECT_EQ(j["selector"], true);
  EXPECT_EQ(j["messages"]["bill.people"], "1 person|{n} people");
  EXPECT_EQ(html.find("<", 1), html.find("</script>"));  // no markup inside the element
}

TEST(MenuLabels, AllergenLines) {
  auto item = Item({{"milk", "contains"}, {"wheat", "contains"}, {"peanuts", "may_contain"}});
  // The item names milk first, but the line follows the catalogue order, where wheat comes before
  // milk.
  EXPECT_EQ(ContainsLine("en", item), "Allergens: contains wheat and milk.");
  EXPECT_EQ(MayContainLine("en", item), "May contain peanuts.");
  EXPECT_EQ(AllergenLine("en", item), "Allergens: contains wheat and milk. May contain peanuts.");
  EXPECT_EQ(AllergenLine("pt-BR", item), "Alérgicos: contém trigo e leite. Pode conter amendoim.");

  auto only = Item({{"peanuts", "may_contain"}, {"nope", "contains"}});
  // The unknown code is dropped, which leaves nothing under "contains"; the other sentence then
  // takes over the "Allergens:" lead.
  EXPECT_EQ(AllergenLine("en", only), "Allergens: may contain peanuts.");

  auto three = Item({{"wheat", "contains"}, {"eggs", "contains"}, {"milk", "contains"}});
  EXPECT_EQ(ContainsLine("es", three), "Alérgenos: contiene trigo, huevos y leche.");
  auto iSound = Item({{"wheat", "contains"}, {"hazelnuts", "contains"}});
  // "avellanas" does not begin with an i sound; the catalogue order puts it last.
  EXPECT_EQ(ContainsLine("es", iSound), "Alérgenos: contiene trigo y avellanas.");

  auto both = Item({{"milk", "contains"}, {"milk", "may_contain"}});
  // The two levels are listed independently, so an allergen given at both appears twice.
  EXPECT_EQ(AllergenLine("en", both), "Allergens: contains milk. May contain milk.");
  EXPECT_EQ(AllergenName("en", "brazil_nuts"), "Brazil nuts");
  EXPECT_EQ(AllergenName("pt-BR", "brazil_nuts"), "castanha-do-pará");
  EXPECT_EQ(AllergenName("en", "gluten"), "");
}

TEST(MenuLabels, StatusNutritionPrepAndGroups) {
  store::MenuItem item;
  // The cases below fix the precedence: unavailable beats zero stock, and zero stock beats being
  // out of hours. The hours show only once the stock count is unset.
  item.Available = false;
  item.StockQty = 0;
  EXPECT_EQ(StatusLabel("en", item), "Unavailable");
  item.Available = true;
  item.OutOfHours = true;
  EXPECT_EQ(StatusLabel("es", item), "Agotado");
  item.StockQty.reset();
  EXPECT_EQ(StatusLabel("en", item), "Not available now");
  EXPECT_EQ(StatusLabel("pt-BR", item), "Fora do horário");

  item.Kcal = 450;
  item.Serving = "300 g";
  EXPECT_EQ(NutritionLine("en", item), "450 kcal · Serving: 300 g");
  item.PrepMinutes = 15;
  EXPECT_EQ(PrepLine("es", item), "Preparación: unos 15 min");
  EXPECT_EQ(PrepLine("pt-BR", item), "Preparo: cerca de 15 min");

  EXPECT_EQ(GroupHint("pt-BR", true, 1), "obrigatório, escolha 1");
  EXPECT_EQ(GroupHint("en", false, 1), "optional");
  // A maximum of 0 is printed as it is, not read as "no limit"; an optional group with a maximum
  // of 1 says just "optional".
  EXPECT_EQ(GroupHint("en", false, 0), "optional, choose up to 0");
}

TEST(ScheduleLabels, RunsAndLabels) {
  // Bit n of the mask stands for weekday n, with Sunday as bit 0, so Monday to Friday is 62 and
  // the whole week 127.
  constexpr int Sun = 1, Mon = 2, Tue = 4, Wed = 8, Thu = 16, Fri = 32, Sat = 64;
  auto run = ScheduleRun(Mon | Tue | Wed | Thu | Fri);
  EXPECT_EQ(run.First, 1);
  EXPECT_EQ(run.Last, 5);
  run = ScheduleRun(Fri | Sat | Sun | Mon);
  EXPECT_EQ(run.First, 5);
  // The run crosses the week's end: Friday 5, Saturday 6, Sunday 0, Monday 1. First is therefore
  // greater than Last.
  EXPECT_EQ(run.Last, 1);
  // Two neighbouring days are too few for a run and come back as a list.
  EXPECT_EQ(ScheduleRun(Mon | Tue).Days, (std::vector<int>{1, 2}));
  EXPECT_EQ(ScheduleRun(Mon | Wed | Fri).Days, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(ScheduleRun(Sun).Days, (std::vector<int>{0}));
  EXPECT_EQ(ScheduleRun(Sat | Sun).Days, (std::vector<int>{6, 0}));
  EXPECT_TRUE(ScheduleRun(127).EveryDay);

  store::MenuSchedule weekdays{Mon | Tue | Wed | Thu | Fri, "11:00", "15:00"};
  EXPECT_EQ(ScheduleLabel("en", weekdays), "Available Monday to Friday, 11:00 to 15:00");
  EXPECT_EQ(ScheduleLabel("pt-BR", weekdays), "Disponível de segunda a sexta, das 11:00 às 15:00");
  // Equal start and end times leave only the days in the label.
  EXPECT_EQ(ScheduleLabel("en", store::MenuSchedule{Mon | Tue | Wed | Thu | Fri, "11:00", "11:00"}),
            "Available Monday to Friday");
  EXPECT_EQ(ScheduleLabel("en", store::MenuSchedule{Sat | Sun, "9:00", "15:00"}), "Available on Saturday and Sunday");
  EXPECT_EQ(ScheduleLabel("es", store::MenuSchedule{127, "", ""}), "Disponible todos los días");
  EXPECT_EQ(ScheduleLabel("en", std::nullopt), "");
  // In Portuguese the given label is returned even though it differs from the one the schedule
  // would produce.
  EXPECT_EQ(ScheduleText("pt-BR", weekdays, "rótulo"), "rótulo");
  EXPECT_EQ(ScheduleText("en", weekdays, "rótulo"), "Available Monday to Friday, 11:00 to 15:00");

  EXPECT_EQ(ShortSchedule("pt-BR", store::MenuSchedule{127, "18:00", "23:00"}), "18:00–23:00");
  // The short form leaves out the days when they are the whole week, so without hours nothing
  // remains; the long label still says "every day".
  EXPECT_EQ(ShortSchedule("pt-BR", store::MenuSchedule{127, "", ""}), "");
  EXPECT_EQ(ShortSchedule("pt-BR", weekdays), "seg a sex · 11:00–15:00");
  EXPECT_EQ(ShortSchedule("en", store::MenuSchedule{Mon | Wed, "", ""}), "Mon, Wed");
}

}  // namespace
}  // namespace corvanel::web::views
