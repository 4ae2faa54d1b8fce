/*
 * Checks that writes to what a guest menu page shows raise the counter of the establishment they
 * belong to and leave another's alone. Two establishments get the same category and dish, so that
 * one is written to while the other serves as the control. The page writes go in as plain SQL, so
 * the database itself has to move the counter, without help from the store's methods. The values
 * are read through PageVersions, where a missing row counts as 0.
 */
#include "sqlitestore/menu_page_versions.h"

#include <gtest/gtest.h>

#include <string>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

class MenuPageVersionsTest : public StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
    for (const std::int64_t e : {est, other}) {
      const std::string id = std::to_string(e);
      exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + id + ", 'Pratos')");
      // The category id comes from the row inserted just above. It is the establishment's only
      // category at this point, so the SELECT gives one item.
      exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) SELECT " + id +
           ", id, 'Prato', 1000 FROM menu_categories WHERE establishment_id = " + id);
    }
    // This has to run before Suco is added: the query names no item and relies on there being just
    // one.
    item = scalar("SELECT id FROM menu_items WHERE establishment_id = " + std::to_string(est));
    exec(
        "INSERT INTO menu_items (establishment_id, category_id, name, price_cents) SELECT establishment_id, "
        "category_id, 'Suco', 800 FROM menu_items WHERE id = " +
        std::to_string(item));
    // Suco is the last row inserted, so the highest id is its own.
    second = scalar("SELECT MAX(id) FROM menu_items");
  }
  std::int64_t page(std::int64_t e) { return store.menuPageVersions.PageVersions(e).Page; }

  std::int64_t est = 0, other = 0, item = 0, second = 0;
};

// Every kind of write to what a menu page shows moves the establishment's
// counter, and only its own.
TEST_F(MenuPageVersionsTest, EveryWriteAPageShowsMovesItsEstablishmentsCounter) {
  const std::string e = std::to_string(est), i = std::to_string(item), j = std::to_string(second);
  // This is a subquery and not a fixed id because the list renames the first "Novo" and inserts
  // another. It is resolved when each statement runs and finds the tag that has the name by then.
  const std::string tag = "(SELECT id FROM menu_tags WHERE establishment_id = " + e + " AND name = 'Novo')";
  // The order matters, since a write that matches no row would move no counter. The rename frees
  // the name for the tag insert, the link needs that new tag, and each update or delete needs the
  // row inserted before it. The second item goes last because the pairing uses it.
  const struct {
    const char* what;
    std::string sql;
  } writes[] = {
      {"establishment name", "UPDATE establishments SET name = 'Casa Nova' WHERE id = " + e},
      {"settings document", "UPDATE establishments SET settings_json = '{\"orders_enabled\":true}' WHERE id = " + e},
      {"opening hours", "UPDATE opening_hours SET opens = '10:00' WHERE weekday = 1 AND establishment_id = " + e},
      {"category insert", "INSERT INTO menu_categories (establishment_id, name) VALUES (" + e + ", 'Bebidas')"},
      {"category hours",
       "UPDATE menu_categories SET available_days = 2 WHERE name = 'Pratos' AND establishment_id = " + e},
      {"category delete", "DELETE FROM menu_categories WHERE name = 'Bebidas' AND establishment_id = " + e},
      {"item price", "UPDATE menu_items SET price_cents = 1100 WHERE id = " + i},
      {"item stock", "UPDATE menu_items SET stock_qty = 3 WHERE id = " + i},
      {"tag rename", "UPDATE menu_tags SET name = 'Novidade' WHERE establishment_id = " + e + " AND name = 'Novo'"},
      {"tag insert", "INSERT INTO menu_tags (establishment_id, name) VALUES (" + e + ", 'Novo')"},
      {"item tag link", "INSERT INTO menu_item_tags (item_id, tag_id) VALUES (" + i + ", " + tag + ")"},
      {"item tag unlink", "DELETE FROM menu_item_tags WHERE item_id = " + i},
      {"tag delete", "DELETE FROM menu_tags WHERE id = " + tag},
      {"option insert", "INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind) VALUES (" +
                            i + ", 'Extras', 'Bacon', 300, 'addon')"},
      {"option update", "UPDATE menu_item_options SET price_delta_cents = 400 WHERE item_id = " + i},
      {"option delete", "DELETE FROM menu_item_options WHERE item_id = " + i},
      {"allergen insert",
       "INSERT INTO menu_item_allergens (item_id, allergen, level) VALUES (" + i + ", 'milk', 'contains')"},
      {"allergen update", "UPDATE menu_item_allergens SET level = 'may_contain' WHERE item_id = " + i},
      {"allergen delete", "DELETE FROM menu_item_allergens WHERE item_id = " + i},
      {"pairing insert", "INSERT INTO menu_item_pairings (establishment_id, item_id, paired_item_id) VALUES (" + e +
                             ", " + i + ", " + j + ")"},
      {"pairing update", "UPDATE menu_item_pairings SET position = 1 WHERE item_id = " + i},
      {"pairing delete", "DELETE FROM menu_item_pairings WHERE item_id = " + i},
      {"item delete", "DELETE FROM menu_items WHERE id = " + j},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    // Both counters are read again for each write, so one write's rise cannot hide that the next
    // one had none. Only a rise is asked for, not a step of exactly one.
    const std::int64_t before = page(est), untouched = page(other);
    exec(w.sql);
    EXPECT_GT(page(est), before);
    EXPECT_EQ(page(other), untouched);
  }

  // Translations have a counter of their own, read from another table than Page, so they are
  // checked apart from the list.
  const std::int64_t translations = store.menuPageVersions.PageVersions(est).Translations;
  store.translations.SaveTranslations(est, "en", {{{"item", item, "name"}, "Dish"}});
  EXPECT_GT(store.menuPageVersions.PageVersions(est).Translations, translations);
}

// The counter goes with its establishment, and the deletion's cascades
// write none for it.
TEST_F(MenuPageVersionsTest, AnEstablishmentsCounterGoesWithIt) {
  // No establishment has this id, since SetUp makes only two.
  EXPECT_EQ(store.menuPageVersions.PageVersions(999).Page, 0);
  // The inserts in SetUp have already moved this counter, so the 0 after the deletion is a real
  // change.
  EXPECT_GT(page(other), 0);
  exec("DELETE FROM establishments WHERE id = " + std::to_string(other));
  EXPECT_EQ(page(other), 0);
  // PageVersions gives 0 for a missing row and for a stored 0 alike. Counting the rows shows that
  // the row is gone and that the cascades did not put one back.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM menu_page_versions WHERE establishment_id = " + std::to_string(other)), 0);
  EXPECT_GT(page(est), 0);
}

}  // namespace
}  // namespace corvanel::store::sqlite
