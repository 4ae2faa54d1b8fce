#include "store/menu_rules.h"

#include <gtest/gtest.h>

namespace corvanel::store {
namespace {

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

  EXPECT_EQ(Allergens().size(), 21u);
  EXPECT_EQ(Allergens().front().Code, "wheat");
  EXPECT_EQ(Allergens().back().Name, "látex natural");
}

TEST(MenuItemLines, StatusNutritionAndPrep) {
  MenuItem item;
  EXPECT_EQ(item.StatusLabel(), "");
  item.OutOfHours = true;
  EXPECT_EQ(item.StatusLabel(), "Fora do horário");
  item.StockQty = 0;
  EXPECT_EQ(item.StatusLabel(), "Esgotado");
  item.Available = false;
  EXPECT_EQ(item.StatusLabel(), "Indisponível");
  item.StockQty = -1;
  EXPECT_TRUE(item.SoldOut());
  item.StockQty.reset();
  EXPECT_FALSE(item.SoldOut());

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
  constexpr int Sun = 1, Mon = 2, Tue = 4, Wed = 8, Thu = 16, Fri = 32, Sat = 64;
  struct Case {
    MenuSchedule s;
    const char* want;
  };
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

  EXPECT_EQ(ScheduleMinutes("23:59"), 23 * 60 + 59);
  for (const char* bad : {"7:30", "24:00", "12:5x", "", "12:60"}) EXPECT_FALSE(ScheduleMinutes(bad)) << bad;
}

}  // namespace
}  // namespace corvanel::store
