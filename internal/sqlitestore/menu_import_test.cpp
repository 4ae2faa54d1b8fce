// ImportMenu on a real database file: matching by name, creation at the end,
// the data columns, and all or nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlitestore/menu.h"
#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

// Each test starts with one establishment and an empty menu. The helpers act through the store,
// while text and scalar read the rows back with SQL.
class MenuImportTest : public StoreTest {
 protected:
  void SetUp() override { est = store.establishments.CreateEstablishment("Casa", "casa").ID; }

  // CreateItem writes the new id into the struct it is given, so the item has to be a named
  // variable and its ID is read only after the call.
  std::int64_t item(std::int64_t category, const std::string& name, std::int64_t price = 1000) {
    MenuItem it{.CategoryID = category, .Name = name, .PriceCents = price};
    store.menu.CreateItem(est, it);
    return it.ID;
  }
  // Data keeps its defaults, so a row carries no data column until a test sets a flag. The price
  // of 900 differs from the 1000 that item gives, which makes an update visible.
  static MenuImportRow row(const std::string& category, const std::string& name, std::int64_t price = 900) {
    return {.Category = category, .Name = name, .Description = "d", .PriceCents = price, .Available = true};
  }
  // Names of the sections and their items as "Cat[A,B] Cat2[]".
  std::string menu() {
    std::string out;
    for (const MenuSection& s : store.menu.Menu(est)) {
      out += (out.empty() ? "" : " ") + s.Category.Name + "[";
      for (std::size_t i = 0; i < s.Items.size(); ++i) out += (i ? "," : "") + s.Items[i].Name;
      out += "]";
    }
    return out;
  }
  std::string allergens(std::int64_t id) {
    std::string out;
    // The order is the reader's and not that of the input: milk given before soy is expected back
    // after it.
    for (const MenuAllergen& a : store.menu.Item(est, id).Allergens)
      out += (out.empty() ? "" : " ") + a.Code + "/" + a.Level;
    return out;
  }

  std::int64_t est = 0;
};

TEST_F(MenuImportTest, MatchesByFoldedNameAndCreatesTheRestAtTheEnd) {
  const std::int64_t bebidas = store.menu.CreateCategory(est, "Bebidas").ID;
  // "Suco" and "suco" can stand side by side in one category, yet an import line matches either of
  // them. This one is created first and so has the lower id.
  const std::int64_t suco = item(bebidas, "Suco");
  const std::int64_t sucoLower = item(bebidas, "suco");
  item(bebidas, "Açaí");

  // The lines take effect in order. The first updates Suco, and the other three create items,
  // which gives New 3 and Updated 1. The fourth finds the category that the third made, so
  // Categories stays at 1.
  const MenuImportStats stats = store.menu.ImportMenu(est, {
                                                               row(" bebidas ", "SUCO", 750),  // the lower id wins
                                                               row("Bebidas", "Acai"),         // accents count: new
                                                               row("Lanches", "X-Burger"),     // new category
                                                               row("LANCHES", "Misto"),        // the category just made
                                                           });
  EXPECT_EQ(stats.Categories, 1);
  EXPECT_EQ(stats.New, 3);
  EXPECT_EQ(stats.Updated, 1);
  // The category keeps its stored name; the item takes the line's.
  EXPECT_EQ(menu(), "Bebidas[SUCO,suco,Açaí,Acai] Lanches[X-Burger,Misto]");
  EXPECT_EQ(store.menu.Item(est, suco).PriceCents, 750);
  EXPECT_EQ(store.menu.Item(est, sucoLower).Name, "suco");
  // The updated item keeps its place 1, and Acai gets the highest number, 3, plus one. The inner
  // SELECT sorts the rows before they are joined.
  EXPECT_EQ(text("SELECT group_concat(name || ':' || sort_order, ' ') FROM (SELECT name, sort_order FROM "
                 "menu_items WHERE category_id = " + std::to_string(bebidas) + " ORDER BY sort_order)"),
            "SUCO:1 suco:2 Açaí:3 Acai:4");
  EXPECT_EQ(scalar("SELECT sort_order FROM menu_categories WHERE name = 'Lanches'"), 2);
}

TEST_F(MenuImportTest, DataColumnsApplyOnlyWhenFlagged) {
  const std::int64_t cat = store.menu.CreateCategory(est, "Bebidas").ID;
  // Every column that a flag can touch starts with a value, so one that is written or cleared by
  // mistake shows up.
  MenuItem it{.CategoryID = cat,
              .Name = "Vitamina",
              .PriceCents = 1000,
              .Allergens = {{"milk", "contains"}, {"soy", "may_contain"}},
              .Kcal = 180,
              .Serving = "300 ml",
              .PrepMinutes = 5,
              .StockQty = 7};
  store.menu.CreateItem(est, it);

  // No data column: only name, description, price and availability change.
  MenuImportRow plain = row("Bebidas", "Vitamina", 1200);
  // row gives true, so the false read back must come from this line.
  plain.Available = false;
  store.menu.ImportMenu(est, {plain});
  MenuItem got = store.menu.Item(est, it.ID);
  EXPECT_EQ(got.PriceCents, 1200);
  EXPECT_FALSE(got.Available);
  EXPECT_EQ(got.Kcal, 180);
  EXPECT_EQ(got.Serving, "300 ml");
  EXPECT_EQ(got.PrepMinutes, 5);
  EXPECT_EQ(got.StockQty, 7);
  EXPECT_EQ(allergens(it.ID), "soy/may_contain milk/contains");

  // Calories alone; contains alone keeps may_contain; stock cleared.
  MenuImportRow some = row("Bebidas", "Vitamina");
  some.Data.SetKcal = true;
  some.Data.Kcal = 200;
  // The list replaces the whole "contains" level: milk goes and eggs comes, while soy sits at the
  // other level and stays.
  some.Data.SetContains = true;
  some.Data.Contains = {"eggs"};
  // A set flag with no StockQty asks for the count to be cleared. With the flag unset, the import
  // above kept the 7.
  some.Data.SetStock = true;
  store.menu.ImportMenu(est, {some});
  got = store.menu.Item(est, it.ID);
  EXPECT_EQ(got.Kcal, 200);
  EXPECT_EQ(got.Serving, "300 ml");
  EXPECT_EQ(got.PrepMinutes, 5);
  EXPECT_FALSE(got.StockQty);
  EXPECT_EQ(allergens(it.ID), "eggs/contains soy/may_contain");

  // Milk at both levels ends as "contains".
  MenuImportRow both = row("Bebidas", "Vitamina");
  both.Data.SetContains = both.Data.SetMayContain = true;
  both.Data.Contains = {"milk"};
  both.Data.MayContain = {"milk", "soy"};
  store.menu.ImportMenu(est, {both});
  EXPECT_EQ(allergens(it.ID), "soy/may_contain milk/contains");
}

TEST_F(MenuImportTest, AFailureAnywhereLeavesTheMenuUnchanged) {
  const std::int64_t cat = store.menu.CreateCategory(est, "Bebidas").ID;
  MenuItem promo{.CategoryID = cat, .Name = "Suco", .PriceCents = 1500, .PromoPriceCents = 1000};
  store.menu.CreateItem(est, promo);
  const std::string before = menu();

  std::vector<MenuImportRow> rows;
  // The good lines come first, so by the time the last one is refused there is a new category with
  // 149 items to undo.
  for (int i = 1; i <= 149; ++i) rows.push_back(row("Nova", "Item " + std::to_string(i)));
  MenuImportRow bad = row("Nova", "Item 150");
  bad.Data.SetPrepMinutes = true;
  bad.Data.PrepMinutes = 601;
  rows.push_back(bad);
  EXPECT_THROW(store.menu.ImportMenu(est, rows), Conflict);
  EXPECT_EQ(menu(), before);

  // The line matches the stored Suco, whose promotional price is 1000; a base price of 900 would
  // fall below it. The message is expected to use the stored name, not the line's "suco".
  rows.back() = row("bebidas", "suco", 900);  // below the promotional price
  try {
    store.menu.ImportMenu(est, rows);
    FAIL() << "the price was taken";
  } catch (const MenuImportPriceError& e) {
    EXPECT_EQ(e.Message, "Suco: preço promocional deve ser menor que o preço base");
  }
  EXPECT_EQ(menu(), before);

  // Suco (lower id) and SUCO exist: a line SUCO renames the first onto the
  // second's exact name, which the database refuses.
  item(cat, "SUCO");
  // The price of 1600 stays above the promotional 1000, so only the new name can be refused. The
  // line for X comes before it and has to be undone too.
  EXPECT_THROW(store.menu.ImportMenu(est, {row("Nova", "X"), row("Bebidas", "SUCO", 1600)}), Duplicate);
  EXPECT_EQ(menu(), "Bebidas[Suco,SUCO]");
}

}  // namespace
}  // namespace corvanel::store::sqlite
