/*
 * Pins the exact Portuguese texts and the edge cases of the allergen, status and schedule rules.
 * Tables feed small inputs through the public functions and item methods, so folding, alias lookup
 * and list order are checked through their results. Schedule cases use dates in January 2024 on
 * the São Paulo clock, which lets a weekday be read off the day number.
 */
#include "store/menu_rules.h"

#include <gtest/gtest.h>

namespace corvanel::store {
namespace {

// Leaves the other fields at their defaults, so the lines under test depend on the allergens
// alone.
MenuItem WithAllergens(std::vector<MenuAllergen> a) {
  MenuItem item;
  item.Allergens = std::move(a);
  return item;
}

TEST(MenuItemLines, Allergens) {
  struct Case {
    std::vector<MenuAllergen> allergens;
    const char* line;
  };
  // The entries are given out of list order on purpose of the comparison: milk before wheat must
  // still read "trigo e leite". In the gluten case the unknown contains entry must not take the
  // heading away from the may-contain sentence.
  const std::vector<Case> cases = {
      {{{"milk", "contains"}, {"wheat", "contains"}, {"soy", "may_contain"}},
       "Alérgicos: contém trigo e leite. Pode conter soja."},
      {{{"soy", "may_contain"}}, "Alérgicos: pode conter soja."},
      {{{"wheat", "contains"}, {"eggs", "contains"}, {"milk", "contains"}}, "Alérgicos: contém trigo, ovos e leite."},
      {{}, ""},
      {{{"gluten", "contains"}, {"soy", "may_contain"}}, "Alérgicos: pode conter soja."},  // unknown code left out
      {{{"milk", "contains"}, {"milk", "may_contain"}}, "Alérgicos: contém leite. Pode conter leite."},
  };
  for (const auto& c : cases) EXPECT_EQ(WithAllergens(c.allergens).AllergenLine(), c.line);

  // ParseAllergenNames sizes its flag array with this same number, so the two have to change
  // together.
  EXPECT_EQ(Allergens().size(), 21u);
  EXPECT_EQ(Allergens().front().Code, "wheat");
  EXPECT_EQ(Allergens().back().Name, "látex natural");
}

TEST(MenuAllergens, FoldLabel) {
  const std::pair<const char*, const char*> cases[] = {
      {" Castanha-do-Pará ", "castanha do para"},
      {"  Castanha-do-Pará ", "castanha do para"},
      {"NOZES", "nozes"},
      {"a  -  b", "a b"},
      {"e\u0301", "e"},                         // combining accent dropped
      {"ÉCLAIR ÀÇÕ Ü", "eclair aco u"},          // full lower-casing before the map
      {"\u00A0Noz\tpecã_x\u00A0", "noz peca x"},
      {"Ñandú åæøý", "ñandu åæøý"},              // not a general accent stripper
      {"a\nb", "a\nb"},                         // newline is not a space here
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FoldLabel(in), want) << in;
}

TEST(MenuAllergens, ParseAllergenNames) {
  using Codes = std::vector<std::string>;
  struct Case {
    const char* text;
    Codes codes;
    const char* bad;
  };
  // Expected codes stand in list order, not typing order. "Noz-pecã" folds to "noz peca" and is
  // found as an alias; BadWord is compared in folded form, so "glúten" comes back as "gluten".
  const Case cases[] = {
      {"Leite, ovos e trigo", {"wheat", "eggs", "milk"}, ""},
      {"castanha do Brasil; nozes", {"brazil_nuts", "walnuts"}, ""},
      {"pine nuts / Brazil nuts", {"brazil_nuts", "pine_nuts"}, ""},  // folded codes
      {"Noz-pecã | LÁTEX\ncastanha\rcaju", {"cashews", "pecans", "chestnuts", "latex"}, ""},  // aliases
      {"leite / leite", {"milk"}, ""},
      {"", {}, ""},
      {" , ; ", {}, ""},
      {"glúten", {}, "gluten"},
      {"ovos, Glúten e leite", {}, "gluten"},  // one bad word drops every code
      {"ovos e amendoim torrado", {}, "amendoim torrado"},
  };
  for (const auto& c : cases) {
    auto got = ParseAllergenNames(c.text);
    EXPECT_EQ(got.Codes, c.codes) << c.text;
    EXPECT_EQ(got.BadWord, c.bad) << c.text;
  }
}

TEST(MenuAllergens, NormalizeAllergens) {
  using List = std::vector<MenuAllergen>;
  // Flattens each entry to "code:level" and turns a refusal into the word "refused", which keeps
  // it distinct from the valid empty result.
  auto norm = [](const List& in) {
    std::vector<std::string> out;
    auto got = NormalizeAllergens(in);
    if (!got) return std::vector<std::string>{"refused"};
    for (const auto& a : *got) out.push_back(a.Code + ":" + a.Level);
    return out;
  };
  using Want = std::vector<std::string>;
  EXPECT_EQ(norm({{"milk", "may_contain"}, {"milk", "contains"}}), Want{"milk:contains"});
  EXPECT_EQ(norm({{"milk", "contains"}, {"milk", "may_contain"}}), Want{"milk:contains"});
  EXPECT_EQ(norm({{"soy", "may_contain"}, {"soy", "may_contain"}}), Want{"soy:may_contain"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(norm({{"milk", "contains"}, {"wheat", "may_contain"}}), (Want{"wheat:may_contain", "milk:contains"}));
  EXPECT_EQ(norm({}), Want{});
  EXPECT_EQ(norm({{"milk", "contains"}, {"gluten", "contains"}}), Want{"refused"});
  EXPECT_EQ(norm({{"milk", "traces"}}), Want{"refused"});
}

TEST(MenuItemLines, CodesLevelsAndInputs) {
  // Mixes an unknown code and both levels in an order unlike the list's, which shows where each
  // method filters: AllergenCodes skips gluten, while AllergenLevel still answers for it.
  auto item = WithAllergens({{"soy", "contains"}, {"gluten", "contains"}, {"milk", "contains"}, {"eggs", "may_contain"}});
  EXPECT_EQ(item.AllergenCodes("contains"), "soy milk");  // item order, unknown code skipped
  EXPECT_EQ(item.AllergenCodes("may_contain"), "eggs");
  EXPECT_EQ(item.AllergenLevel("eggs"), "may_contain");
  EXPECT_EQ(item.AllergenLevel("gluten"), "contains");
  EXPECT_EQ(item.AllergenLevel("fish"), "");

  EXPECT_EQ(item.KcalInput(), "");
  EXPECT_EQ(item.PrepInput(), "");
  EXPECT_EQ(item.StockInput(), "");
  // Zero is a set value and must appear as "0"; a negative count is printed as it is.
  item.Kcal = 0;
  item.PrepMinutes = 15;
  item.StockQty = -2;
  EXPECT_EQ(item.KcalInput(), "0");
  EXPECT_EQ(item.PrepInput(), "15");
  EXPECT_EQ(item.StockInput(), "-2");
}

TEST(MenuItemLines, StatusNutritionAndPrep) {
  // One item is changed step by step, so each expectation relies on the fields set above it and
  // the order of these lines matters.
  MenuItem item;
  EXPECT_EQ(item.StatusLabel(), "");
  EXPECT_TRUE(item.Orderable());
  item.OutOfHours = true;
  EXPECT_FALSE(item.Orderable());
  EXPECT_EQ(item.StatusLabel(), "Fora do horário");
  // The item is still out of hours here, so this shows that sold out takes precedence.
  item.StockQty = 0;
  EXPECT_EQ(item.StatusLabel(), "Esgotado");
  item.Available = false;
  EXPECT_EQ(item.StatusLabel(), "Indisponível");
  item.StockQty = -1;
  EXPECT_TRUE(item.SoldOut());
  // Removing the count makes the item uncounted, which ends the sold-out state without restocking.
  item.StockQty.reset();
  EXPECT_FALSE(item.SoldOut());
  item.Available = true;
  item.OutOfHours = false;
  item.StockQty = 1;
  EXPECT_TRUE(item.Orderable());
  item.StockQty = 0;
  EXPECT_FALSE(item.Orderable());
  item.StockQty.reset();

  // The stock steps are done; from here only the nutrition and preparation fields matter.
  item.Kcal = 0;
  EXPECT_EQ(item.NutritionLine(), "0 kcal");
  item.Serving = "300 g";
  EXPECT_EQ(item.NutritionLine(), "0 kcal · Porção: 300 g");
  item.Kcal.reset();
  EXPECT_EQ(item.NutritionLine(), "Porção: 300 g");

  EXPECT_EQ(item.PrepLine(), "");
  item.PrepMinutes = 20;
  EXPECT_EQ(item.PrepLine(), "Preparo: cerca de 20 min");
}

TEST(MenuSchedule, Labels) {
  // Each value is 1 shifted by the weekday number, Sunday being 0.
  constexpr int Sun = 1, Mon = 2, Tue = 4, Wed = 8, Thu = 16, Fri = 32, Sat = 64;
  struct Case {
    MenuSchedule s;
    const char* want;
  };
  // All days but Wednesday form one run of six from Thursday (4), ending at (4 + 6 - 1) % 7 = 2,
  // "terça". Two neighbouring days are still listed, since a range needs three. The last three
  // cases have equal or unreadable times, which leave the label without hours.
  const Case cases[] = {
      {{Mon | Tue | Wed | Thu | Fri, "11:00", "15:00"}, "Disponível de segunda a sexta, das 11:00 às 15:00"},
      {{127, "18:00", "02:00"}, "Disponível todos os dias, das 18:00 às 02:00"},
      {{Fri | Sat | Sun, "", ""}, "Disponível de sexta a domingo"},
      {{127 & ~Wed, "", ""}, "Disponível de quinta a terça"},
      {{Sat | Sun, "", ""}, "Disponível em: sábado e domingo"},
      {{Mon | Wed | Fri, "", ""}, "Disponível em: segunda, quarta e sexta"},
      {{Sun, "", ""}, "Disponível em: domingo"},
      {{Mon | Tue, "10:00", "10:00"}, "Disponível em: segunda e terça"},
      {{Mon | Tue, "9:00", "10:00"}, "Disponível em: segunda e terça"},
      {{Mon | Tue, "10:00", "24:00"}, "Disponível em: segunda e terça"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.Label(), c.want);

  EXPECT_EQ((MenuSchedule{Sat | Sun}).DaysLabel(), "em: sábado e domingo");

  // 23 * 60 + 59 is 1439, the highest minute the function returns.
  EXPECT_EQ(ScheduleMinutes("23:59"), 23 * 60 + 59);
  for (const char* bad : {"7:30", "24:00", "12:5x", "", "12:60"}) EXPECT_FALSE(ScheduleMinutes(bad)) << bad;
}

constexpr int Sun = 1, Mon = 2, Tue = 4, Wed = 8, Thu = 16, Fri = 32, Sat = 64;

TEST(MenuSchedule, ValidNormalizedAndDays) {
  struct Case {
    MenuSchedule s;
    bool valid;
  };
  // 0 selects no day and 128 lies beyond the seventh bit. The other refusals have one time
  // missing, equal times, or a text that is not a valid HH:MM.
  const Case cases[] = {
      {{1, "", ""}, true},           {{127, "11:00", "15:00"}, true}, {{Fri, "18:00", "02:00"}, true},
      {{0, "", ""}, false},          {{128, "", ""}, false},          {{Mon, "11:00", ""}, false},
      {{Mon, "", "15:00"}, false},   {{Mon, "10:00", "10:00"}, false}, {{Mon, "10:00", "24:00"}, false},
      {{Mon, "9:00", "10:00"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.Valid(), c.valid) << c.s.Days << " " << c.s.Opens << "-" << c.s.Closes;

  // Only the schedule that restricts nothing collapses to none; limiting either the hours or the
  // days is enough to keep it.
  EXPECT_FALSE(MenuSchedule::Normalized(std::nullopt));
  EXPECT_FALSE(MenuSchedule::Normalized(MenuSchedule{127, "", ""}));
  EXPECT_TRUE(MenuSchedule::Normalized(MenuSchedule{127, "11:00", "15:00"}));
  EXPECT_TRUE(MenuSchedule::Normalized(MenuSchedule{Mon, "", ""}));

  // The mask is 65, bits 0 and 6. Weekdays 7 and -1 must be off rather than wrap round to Sunday
  // or Saturday.
  MenuSchedule weekend{Sat | Sun, "", ""};
  EXPECT_TRUE(weekend.HasDay(0));
  EXPECT_TRUE(weekend.HasDay(6));
  EXPECT_FALSE(weekend.HasDay(1));
  EXPECT_FALSE(weekend.HasDay(7));
  EXPECT_FALSE(weekend.HasDay(-1));
}

TEST(MenuSchedule, ContainsOnTheLocalClock) {
  const auto sp = ScheduleLocation("America/Sao_Paulo");
  // 2024-01-01 is a Monday; 05 Friday, 06 Saturday, 07 Sunday.
  struct Case {
    MenuSchedule s;
    int day, hour, minute, second;
    bool inside;
  };
  const MenuSchedule lunch{Mon | Tue | Wed | Thu | Fri, "11:00", "15:00"};
  const MenuSchedule night{Fri | Sat, "18:00", "02:00"};
  // Saturday 02:01 is minute 121: too early for Saturday's own opening at 1080 and one past
  // Friday's close at 120. Friday 01:30 fails although Friday is in the mask, because those hours
  // belong to Thursday's window.
  const Case cases[] = {
      {lunch, 1, 15, 0, 59, true},   // minute resolution, closing end inclusive
      {lunch, 1, 15, 1, 0, false},
      {lunch, 1, 11, 0, 0, true},
      {lunch, 1, 10, 59, 59, false},
      {lunch, 6, 12, 0, 0, false},   // Saturday
      {night, 6, 1, 30, 0, true},    // Friday's window
      {night, 7, 1, 30, 0, true},    // Saturday's window
      {night, 5, 1, 30, 0, false},   // Thursday is not in the mask
      {night, 7, 19, 0, 0, false},
      {night, 5, 18, 0, 0, true},
      {night, 6, 2, 1, 0, false},
      {{Mon, "", ""}, 1, 0, 0, 0, true},        // whole day
      {{Mon, "", ""}, 2, 0, 0, 0, false},
      {{Mon, "10:00", "10:00"}, 1, 23, 59, 0, true},  // equal times: whole day
  };
  for (const auto& c : cases) {
    // Builds the instant from São Paulo wall time and reads it back in the same zone, so the
    // table's hours are the ones compared.
    auto t = sp.FromLocal(2024, 1, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(c.s.Contains(t, &sp), c.inside) << c.s.Label() << " on day " << c.day << " " << c.hour << ":" << c.minute;
  }

  // The zone decides the weekday and minute: 15:00 in São Paulo is 18:00 UTC.
  auto t = sp.FromLocal(2024, 1, 1, 15, 0);
  EXPECT_TRUE(lunch.Contains(t, &sp));
  // A null zone means UTC, where the same instant is 18:00 and past the 15:00 close.
  EXPECT_FALSE(lunch.Contains(t, nullptr));
}

TEST(MenuSchedule, Location) {
  EXPECT_EQ(ScheduleLocation("Europe/Lisbon").Name(), "Europe/Lisbon");
  // An empty, an unknown and an offset-like name all take the São Paulo fallback.
  for (const char* name : {"", "Mars/Olympus", "GMT+3"}) {
    auto zone = ScheduleLocation(name);
    EXPECT_EQ(zone.Name(), "America/Sao_Paulo") << name;
    EXPECT_EQ(zone.OffsetAt(std::chrono::system_clock::from_time_t(1704067200)), -3 * 3600);  // 2024-01-01
  }
}

TEST(MenuCategory, ScheduleMethods) {
  MenuCategory always;
  const auto t = std::chrono::system_clock::from_time_t(1704067200);
  EXPECT_TRUE(always.AvailableAt(t, nullptr));
  EXPECT_TRUE(always.DayOn(3));
  // No schedule means no range check, so even 9 counts as on; compare DayOn(7) below, which is off
  // once a schedule exists.
  EXPECT_TRUE(always.DayOn(9));
  EXPECT_EQ(always.ScheduleOpens(), "");
  EXPECT_EQ(always.ScheduleCloses(), "");
  EXPECT_EQ(always.ScheduleLabel(), "");

  MenuCategory brunch;
  brunch.Schedule = MenuSchedule{Sat | Sun, "09:00", "12:00"};
  const auto sp = ScheduleLocation("America/Sao_Paulo");
  // 7 January is a Sunday and 1 January a Monday, so at the same hour only the day mask separates
  // the two results.
  EXPECT_TRUE(brunch.AvailableAt(sp.FromLocal(2024, 1, 7, 10, 0), &sp));
  EXPECT_FALSE(brunch.AvailableAt(sp.FromLocal(2024, 1, 1, 10, 0), &sp));
  EXPECT_TRUE(brunch.DayOn(6));
  EXPECT_FALSE(brunch.DayOn(1));
  EXPECT_FALSE(brunch.DayOn(7));
  EXPECT_EQ(brunch.ScheduleOpens(), "09:00");
  EXPECT_EQ(brunch.ScheduleCloses(), "12:00");
  EXPECT_EQ(brunch.ScheduleLabel(), "Disponível em: sábado e domingo, das 09:00 às 12:00");
}

}  // namespace
}  // namespace corvanel::store
