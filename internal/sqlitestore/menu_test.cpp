/*
 * Runs the menu store on a database through the life of categories and items: creating, reading,
 * moving, editing and deleting them, with refused calls that must leave everything as it was. The
 * tests act through the store and then compare short texts, where menu shows the order of names
 * and describe shows an item's stored fields. Plain SQL sets up states such as equal sort orders,
 * and checks rows and database rules directly. A second establishment with records of its own
 * shows that ids do not cross from one to the other.
 */
#include "sqlitestore/menu.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sqlitestore/menu_extras.h"
#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

class MenuTest : public StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  }

  // An establishment of 0 means est, which a default argument cannot name because it is a member.
  // The tags looked up here come with the establishment, as the tests insert none.
  std::int64_t tag(const std::string& name, std::int64_t establishment = 0) {
    return scalar("SELECT id FROM menu_tags WHERE name = '" + name + "' AND establishment_id = " +
                  std::to_string(establishment ? establishment : est));
  }
  // Creates an item through the store with a tag, two options and an allergen.
  std::int64_t item(std::int64_t category, const std::string& name, std::int64_t establishment = 0) {
    // The tag must be looked up in the establishment that gets the item, since a tag of another
    // one is refused.
    const std::int64_t e = establishment ? establishment : est;
    MenuItem it{.CategoryID = category,
                .Name = name,
                .PriceCents = 1000,
                .Tags = {{.ID = tag("Novo", e)}},
                .Options = {{.GroupName = "Tamanho", .Name = "Grande", .Kind = "variation", .PriceDeltaCents = 300},
                            {.GroupName = "Extras", .Name = "Ovo", .Kind = "addon", .PriceDeltaCents = 200}},
                .Allergens = {{"eggs", "contains"}}};
    store.menu.CreateItem(e, it);
    return it.ID;
  }
  // NULL comes back as "-", so a cleared stock count can be told from "0".
  std::string column(const std::string& col, std::int64_t id, const std::string& table = "menu_items") {
    return text("SELECT COALESCE(" + col + ", '-') FROM " + table + " WHERE id = " + std::to_string(id));
  }
  // Names of the sections and their items as "Cat[A,B] Cat2[]".
  std::string menu(std::int64_t establishment = 0) {
    std::string out;
    for (const MenuSection& s : store.menu.Menu(establishment ? establishment : est)) {
      out += (out.empty() ? "" : " ") + s.Category.Name + "[";
      for (std::size_t i = 0; i < s.Items.size(); ++i) out += (i ? "," : "") + s.Items[i].Name;
      out += "]";
    }
    return out;
  }
  // Every stored field of the item and its extras, as one text.
  static std::string describe(const MenuItem& m) {
    // Missing numbers become -1 and missing texts "-", so an unset promotional price differs from
    // 0 and an unset path from an empty one. Derived fields such as EffectivePriceCents and the
    // WriteStock request are left out.
    std::string out = std::to_string(m.ID) + "|" + std::to_string(m.EstablishmentID) + "|" +
                      std::to_string(m.CategoryID) + "|" + m.Name + "|" + m.Description + "|" +
                      std::to_string(m.PriceCents) + "|" + m.ImagePath.value_or("-") + "|" +
                      std::to_string(m.Available) + "|" + std::to_string(m.SortOrder) + "|" +
                      std::to_string(m.CreatedAt.time_since_epoch().count()) + "|" +
                      std::to_string(m.UpdatedAt.time_since_epoch().count()) + "|" + m.VideoPath.value_or("-") +
                      "|" + std::to_string(m.Featured) + "|" + std::to_string(m.PromoPriceCents.value_or(-1)) + "|" +
                      m.PromoFrom.value_or("-") + "|" + m.PromoUntil.value_or("-") + "|" +
                      std::to_string(m.Kcal.value_or(-1)) + "|" + m.Serving + "|" +
                      std::to_string(m.PrepMinutes.value_or(-1)) + "|" + std::to_string(m.StockQty.value_or(-1)) +
                      "|" + m.ImageAlt + "|tags";
    // The lists are written in the order they arrive, without sorting, so two items with the same
    // tags in another order give different texts.
    for (const MenuTag& t : m.Tags) {
      out += ":" + std::to_string(t.ID) + "/" + std::to_string(t.EstablishmentID) + "/" + t.Name + "/" + t.Color +
             "/" + std::to_string(t.Position);
    }
    out += "|options";
    for (const MenuOption& o : m.Options) {
      out += ":" + std::to_string(o.ID) + "/" + std::to_string(o.ItemID) + "/" + o.GroupName + "/" + o.Name + "/" +
             o.Kind + "/" + std::to_string(o.PriceDeltaCents) + "/" + std::to_string(o.Position);
    }
    out += "|allergens";
    for (const MenuAllergen& a : m.Allergens) out += ":" + a.Code + "/" + a.Level;
    return out;
  }

  std::int64_t est = 0, other = 0;
};

TEST_F(MenuTest, CategoriesAreNumberedRenamedAndDeletedOnlyWhenEmpty) {
  EXPECT_TRUE(store.menu.Menu(est).empty());
  MenuCategory first = store.menu.CreateCategory(est, "Entradas");
  MenuCategory second = store.menu.CreateCategory(est, "Pratos");
  EXPECT_EQ(first.SortOrder, 1);
  EXPECT_EQ(second.SortOrder, 2);
  EXPECT_EQ(first.EstablishmentID, est);
  EXPECT_FALSE(first.StationID);
  EXPECT_FALSE(first.Schedule);
  EXPECT_EQ(store.menu.CreateCategory(other, "Entradas").SortOrder, 1);  // same name, another establishment

  try {
    store.menu.CreateCategory(est, "Entradas");
    ADD_FAILURE() << "duplicate category created";
  } catch (const Duplicate& e) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("create category: duplicate: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(store.menu.RenameCategory(est, second.ID, "Entradas"), Duplicate);
  // The category exists, but under est; asked for through other, it counts as not found.
  EXPECT_THROW(store.menu.RenameCategory(other, second.ID, "Sobremesas"), NotFound);
  store.menu.RenameCategory(est, second.ID, "pratos");  // names compare byte for byte
  EXPECT_EQ(menu(), "Entradas[] pratos[]");

  // A category with an item is refused, by the store and by the database.
  const std::int64_t id = item(first.ID, "Pastel");
  try {
    store.menu.DeleteCategory(est, first.ID);
    ADD_FAILURE() << "category with an item deleted";
  } catch (const Conflict& e) {
    EXPECT_STREQ(e.what(), "conflict");
  }
  // This goes past the store's own check, so the exception has to come from the database.
  EXPECT_ANY_THROW(exec("DELETE FROM menu_categories WHERE id = " + std::to_string(first.ID)));
  EXPECT_EQ(menu(), "Entradas[Pastel] pratos[]");
  // DeleteItem returns the stored photo path, and this item has no photo.
  EXPECT_EQ(store.menu.DeleteItem(est, id), std::nullopt);
  store.menu.DeleteCategory(est, first.ID);
  // Deleting the same category twice is an error, not a silent success.
  EXPECT_THROW(store.menu.DeleteCategory(est, first.ID), NotFound);
  EXPECT_THROW(store.menu.DeleteCategory(other, second.ID), NotFound);

  // The next number is the highest plus one, so a freed last one is reused.
  store.menu.DeleteCategory(est, second.ID);
  // Both earlier categories are gone by now, so there is no highest number left and counting
  // starts again at 1.
  EXPECT_EQ(store.menu.CreateCategory(est, "Bebidas").SortOrder, 1);
  EXPECT_EQ(store.menu.CreateCategory(est, "Vinhos").SortOrder, 2);
}

TEST_F(MenuTest, MenuReadsCategoriesItemsAndExtrasLikeTheItemReader) {
  const std::int64_t drinks = store.menu.CreateCategory(est, "Bebidas").ID;
  const std::int64_t mains = store.menu.CreateCategory(est, "Pratos").ID;
  store.menu.CreateCategory(est, "Vazia");
  // The variables are initialised from left to right, so Feijoada gets place 1 among the mains and
  // Moqueca place 2.
  const std::int64_t a = item(mains, "Feijoada"), b = item(mains, "Moqueca"), c = item(drinks, "Suco");
  item(store.menu.CreateCategory(other, "Deles").ID, "Alheio", other);

  // A richer item: every extra column, tags in tag order, allergens in list order.
  MenuItem rich = store.menu.Item(est, b);
  // The record starts as the stored one, so the fields not set below, the options among them, go
  // back as they were read.
  rich.Description = "Peixe";
  rich.ImagePath = "1/m.jpg";
  rich.VideoPath = "1/m.mp4";
  rich.Featured = true;
  // This stays below the base price of 1000 that item sets.
  rich.PromoPriceCents = 900;
  rich.PromoFrom = "2025-03-01T00:00:00-03:00";
  rich.PromoUntil = "2025-03-31T00:00:00-03:00";
  rich.Kcal = 640;
  rich.Serving = "500 g";
  rich.PrepMinutes = 35;
  rich.ImageAlt = "Panela de barro";
  rich.StockQty = 4;
  // Without this flag the update would leave the stored count alone and the 4 would be lost.
  rich.WriteStock = true;
  // Tags and allergens are given in another order than the one expected back: Vegano is to come
  // first and Novo last, wheat first and milk last.
  rich.Tags = {{.ID = tag("Novo")}, {.ID = tag("Vegano")}, {.ID = tag("Mais pedido")}};
  rich.Allergens = {{"milk", "may_contain"}, {"fish", "contains"}, {"wheat", "contains"}};
  store.menu.UpdateItem(est, rich, false);
  // The hours are written with SQL to one category only, so the sections below show both a
  // schedule and the lack of one.
  exec("UPDATE menu_categories SET available_days = 62, available_from = '11:00', available_until = '15:00' "
       "WHERE id = " + std::to_string(drinks));

  const std::vector<MenuSection> sections = store.menu.Menu(est);
  // The empty category still counts as a section. The check stops the test on a mismatch, because
  // the lines below index into the list.
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(menu(), "Bebidas[Suco] Pratos[Feijoada,Moqueca] Vazia[]");
  ASSERT_TRUE(sections[0].Category.Schedule);
  EXPECT_EQ(sections[0].Category.Schedule->Days, 62);
  EXPECT_EQ(sections[0].Category.Schedule->Closes, "15:00");
  EXPECT_FALSE(sections[1].Category.Schedule);
  // The menu reader leaves this at false even for the section that has hours.
  EXPECT_FALSE(sections[0].Closed);
  EXPECT_EQ(menu(other), "Deles[Alheio]");

  // Each item is exactly what the one-item readers give.
  for (const MenuSection& s : sections) {
    for (const MenuItem& m : s.Items) {
      SCOPED_TRACE(m.Name);
      // The whole menu and the one-item reader must agree on the stored fields and on the order of
      // tags, options and allergens.
      EXPECT_EQ(describe(m), describe(store.menu.Item(est, m.ID)));
      StoreConn conn = store.SharedContext().Read();
      MenuItem alone = m;
      // The lists are emptied first, so what is compared below was loaded by loadMenuExtras and
      // not carried over from the menu. The base columns stay those of the copied item.
      alone.Tags.clear();
      alone.Options.clear();
      alone.Allergens.clear();
      loadMenuExtras(conn, alone);
      EXPECT_EQ(describe(m), describe(alone));
    }
  }
  const MenuItem& got = sections[1].Items[1];
  EXPECT_EQ(got.ID, b);
  ASSERT_EQ(got.Tags.size(), 3u);
  EXPECT_EQ(got.Tags[0].Name, "Vegano");
  EXPECT_EQ(got.Tags[2].Name, "Novo");
  ASSERT_EQ(got.Allergens.size(), 3u);
  EXPECT_EQ(got.Allergens[0].Code, "wheat");
  EXPECT_EQ(got.Allergens[2].Code, "milk");
  EXPECT_EQ(got.Options.size(), 2u);
  EXPECT_EQ(got.StockQty, 4);
  EXPECT_EQ(got.EffectivePriceCents, 0);  // derived fields are the readers' to fill
  EXPECT_EQ(sections[1].Items[0].ID, a);
  EXPECT_EQ(sections[0].Items[0].ID, c);

  // An item of another establishment and an id that does not exist give the same error.
  EXPECT_THROW(store.menu.Item(other, a), NotFound);
  EXPECT_THROW(store.menu.Item(est, 999999), NotFound);
}

TEST_F(MenuTest, OrderingMenuIsTheMenuCutToWhatOrdersRead) {
  const std::int64_t drinks = store.menu.CreateCategory(est, "Bebidas").ID;
  const std::int64_t mains = store.menu.CreateCategory(est, "Pratos").ID;
  store.menu.CreateCategory(est, "Vazia");
  exec("UPDATE menu_categories SET available_days = 62, available_from = '11:00', available_until = '15:00' "
       "WHERE id = " + std::to_string(drinks));
  item(drinks, "Suco");
  // Equal sort orders leave the order to the names, byte for byte, inserted
  // out of that order; the last one created goes first by its sort order.
  for (const char* name : {"b", "\xC3\x81gua", "B", "a"}) item(mains, name);
  // Created last, z would be last by its number and by its name, so only the sort order set below
  // can bring it to the front.
  const std::int64_t first = item(mains, "z");
  // The order of these two updates matters: the first sets all five mains to 5, and the second
  // then takes z down to 1. The other four tie and fall back on the bytes of their names: B
  // (0x42), a (0x61), b (0x62), then Água, which starts with 0xC3.
  exec("UPDATE menu_items SET sort_order = 5 WHERE category_id = " + std::to_string(mains));
  exec("UPDATE menu_items SET sort_order = 1 WHERE id = " + std::to_string(first));
  item(store.menu.CreateCategory(other, "Deles").ID, "Alheio", other);

  MenuItem rich = store.menu.Item(est, first);
  rich.Description = "Peixe";
  rich.ImagePath = "1/m.jpg";
  rich.PromoPriceCents = 900;
  rich.PromoFrom = "2025-03-01T00:00:00-03:00";
  rich.PromoUntil = "2025-03-31T00:00:00-03:00";
  // A count of 0 has to arrive as 0. Were it read as missing, the text below would show -1.
  rich.StockQty = 0;
  rich.WriteStock = true;
  // The item stays in both menus although it is unavailable and out of stock; the readers do not
  // filter it out.
  rich.Available = false;
  rich.Allergens = {{"milk", "may_contain"}, {"fish", "contains"}, {"wheat", "contains"}};
  rich.Options = {{.GroupName = "Tamanho", .Name = "P", .Kind = "variation", .PriceDeltaCents = 0},
                  {.GroupName = "Tamanho", .Name = "G", .Kind = "variation", .PriceDeltaCents = 500},
                  {.GroupName = "Extras", .Name = "Ovo", .Kind = "addon", .PriceDeltaCents = 200}};
  // The options are stored in the order P, G, Ovo. With the positions 2, 0 and 0 set below they
  // read as G, Ovo, P.
  store.menu.UpdateItem(est, rich, false);
  // Positions against the order of the rows, with a tie that the id breaks.
  exec("UPDATE menu_item_options SET position = CASE name WHEN 'P' THEN 2 ELSE 0 END WHERE item_id = " +
       std::to_string(first));

  // What the catalogue reads of an item, and that the rest is left out.
  const auto ordering = [](const MenuItem& m) {
    // Like describe, but without the photo, video, tags and other fields that the ordering menu
    // leaves out. A field missing from this text is not compared, so a new one that orders read
    // has to be added here.
    std::string out = std::to_string(m.ID) + "|" + std::to_string(m.EstablishmentID) + "|" +
                      std::to_string(m.CategoryID) + "|" + m.Name + "|" + m.Description + "|" +
                      std::to_string(m.PriceCents) + "|" + std::to_string(m.Available) + "|" +
                      std::to_string(m.SortOrder) + "|" + std::to_string(m.PromoPriceCents.value_or(-1)) + "|" +
                      m.PromoFrom.value_or("-") + "|" + m.PromoUntil.value_or("-") + "|" +
                      std::to_string(m.StockQty.value_or(-1)) + "|options";
    for (const MenuOption& o : m.Options) {
      out += ":" + std::to_string(o.ID) + "/" + std::to_string(o.ItemID) + "/" + o.GroupName + "/" + o.Name + "/" +
             o.Kind + "/" + std::to_string(o.PriceDeltaCents) + "/" + std::to_string(o.Position);
    }
    out += "|allergens";
    for (const MenuAllergen& a : m.Allergens) out += ":" + a.Code + "/" + a.Level;
    return out;
  };

  const std::vector<MenuSection> whole = store.menu.Menu(est);
  const std::vector<MenuSection> cut = store.menu.OrderingMenu(est);
  EXPECT_EQ(menu(), "Bebidas[Suco] Pratos[z,B,a,b,\xC3\x81gua] Vazia[]");
  // The loops use one index for both menus, so the sizes must match before anything is compared.
  ASSERT_EQ(cut.size(), whole.size());
  for (std::size_t i = 0; i < cut.size(); ++i) {
    SCOPED_TRACE(whole[i].Category.Name);
    EXPECT_EQ(cut[i].Category.ID, whole[i].Category.ID);
    EXPECT_EQ(cut[i].Category.EstablishmentID, est);
    EXPECT_EQ(cut[i].Category.Name, whole[i].Category.Name);
    EXPECT_EQ(cut[i].Category.ScheduleLabel(), whole[i].Category.ScheduleLabel());
    EXPECT_EQ(cut[i].Category.Schedule.has_value(), whole[i].Category.Schedule.has_value());
    ASSERT_EQ(cut[i].Items.size(), whole[i].Items.size());
    for (std::size_t k = 0; k < cut[i].Items.size(); ++k) {
      const MenuItem& m = cut[i].Items[k];
      SCOPED_TRACE(m.Name);
      EXPECT_EQ(ordering(m), ordering(whole[i].Items[k]));
      // Each item was created with the tag Novo and z has a photo as well, so empty values here
      // come from the shorter reader and not from the data.
      EXPECT_TRUE(m.Tags.empty());
      EXPECT_FALSE(m.ImagePath);
    }
  }
  const MenuItem& got = cut[1].Items[0];
  ASSERT_EQ(got.ID, first);
  ASSERT_EQ(got.Options.size(), 3u);
  EXPECT_EQ(got.Options[0].Name, "G");  // position 0, the lower id
  EXPECT_EQ(got.Options[2].Name, "P");
  ASSERT_EQ(got.Allergens.size(), 3u);
  EXPECT_EQ(got.Allergens[0].Code, "wheat");
  EXPECT_EQ(got.Allergens[2].Code, "milk");
  // The same reader gives the other establishment its own item, so neither menu holds the other's.
  EXPECT_EQ(store.menu.OrderingMenu(other)[0].Items[0].Name, "Alheio");
}

TEST_F(MenuTest, MovesSwapOrRenumberAndStopAtTheEnds) {
  const std::int64_t cat = store.menu.CreateCategory(est, "Pratos").ID;
  const std::int64_t second = store.menu.CreateCategory(est, "Sobremesas").ID;
  // The items are created as B, A, C and so get places 1, 2 and 3, which the updates below
  // replace.
  const std::int64_t b = item(cat, "B"), a = item(cat, "A"), c = item(cat, "C");
  // A and B now tie at 3 and C stands at 5, a state with both equal numbers and a gap.
  exec("UPDATE menu_items SET sort_order = 3 WHERE id IN (" + std::to_string(a) + ", " + std::to_string(b) + ")");
  exec("UPDATE menu_items SET sort_order = 5 WHERE id = " + std::to_string(c));
  EXPECT_EQ(menu(), "Pratos[A,B,C] Sobremesas[]");  // a tie is broken by name
  const auto order = [&](std::int64_t id) { return std::stoi(column("sort_order", id)); };

  // The tie: every sibling is renumbered by place, B and A exchanging theirs.
  clock += std::chrono::minutes(1);
  // Swapping two equal numbers would change nothing. The order A, B, C is therefore written out
  // anew as B 1, A 2, C 3.
  store.menu.MoveItem(est, b, -1);
  EXPECT_EQ(menu(), "Pratos[B,A,C] Sobremesas[]");
  EXPECT_EQ(order(b), 1);
  EXPECT_EQ(order(a), 2);
  EXPECT_EQ(order(c), 3);
  // C keeps its place, but its number went from 5 to 3, so its row was written and carries the new
  // time.
  EXPECT_EQ(column("updated_at", c), "2025-03-09T12:01:00.000Z");

  // Different numbers are swapped; the ends change nothing.
  store.menu.MoveItem(est, c, -1);
  // C had 3 and A had 2; they trade numbers and B keeps 1.
  EXPECT_EQ(menu(), "Pratos[B,C,A] Sobremesas[]");
  EXPECT_EQ(order(c), 2);
  EXPECT_EQ(order(a), 3);
  // The clock moves on before the moves at the ends, so a needless write would leave 12:02 in a
  // row. The checks below still find the earlier times.
  clock += std::chrono::minutes(1);
  // These are the four ends: the last item down, the first item up, the first category up and the
  // last category down. None of them throws.
  store.menu.MoveItem(est, a, +1);
  store.menu.MoveItem(est, b, -1);
  store.menu.MoveCategory(est, cat, -1);
  store.menu.MoveCategory(est, second, +1);
  EXPECT_EQ(menu(), "Pratos[B,C,A] Sobremesas[]");
  EXPECT_EQ(column("updated_at", a), "2025-03-09T12:01:00.000Z");
  EXPECT_EQ(column("updated_at", cat, "menu_categories"), column("created_at", cat, "menu_categories"));
  store.menu.MoveCategory(est, second, -1);
  EXPECT_EQ(menu(), "Sobremesas[] Pratos[B,C,A]");

  // A bad direction is refused before anything is read; foreign ids are not found.
  for (int direction : {0, 2, -2}) {
    SCOPED_TRACE(direction);
    // No item has this id, and the category in the next call is not the other establishment's. A
    // lookup made first would give NotFound, so Conflict shows that the direction is checked
    // before it.
    EXPECT_THROW(store.menu.MoveItem(est, 999999, direction), Conflict);
    EXPECT_THROW(store.menu.MoveCategory(other, cat, direction), Conflict);
  }
  const std::int64_t theirs = item(store.menu.CreateCategory(other, "Deles").ID, "X", other);
  EXPECT_THROW(store.menu.MoveItem(est, theirs, 1), NotFound);
  EXPECT_THROW(store.menu.MoveItem(other, a, 1), NotFound);
  EXPECT_THROW(store.menu.MoveCategory(other, cat, 1), NotFound);
  EXPECT_EQ(menu(), "Sobremesas[] Pratos[B,C,A]");
}

TEST_F(MenuTest, CreateAndUpdateItemsWithTheirPlaceAndPhoto) {
  const std::int64_t mains = store.menu.CreateCategory(est, "Pratos").ID;
  const std::int64_t drinks = store.menu.CreateCategory(est, "Bebidas").ID;
  const std::int64_t theirs = store.menu.CreateCategory(other, "Deles").ID;

  // Creation: last in its category, stock always written, record filled on success only.
  MenuItem first{.CategoryID = mains, .Name = "Feijoada", .PriceCents = 4500, .ImagePath = "1/f.jpg", .StockQty = 5};
  // The call fills in the id and the establishment, which the record did not have.
  store.menu.CreateItem(est, first);
  EXPECT_GT(first.ID, 0);
  EXPECT_EQ(first.EstablishmentID, est);
  // WriteStock was not set here, yet the count is stored: the flag matters for updates only.
  EXPECT_EQ(column("stock_qty", first.ID), "5");
  const std::int64_t second = item(mains, "Moqueca");
  const std::int64_t juice = item(drinks, "Suco");
  EXPECT_EQ(column("sort_order", second), "2");
  // This count is the baseline for the refusals below, none of which may leave a row behind.
  const std::int64_t rows = scalar("SELECT COUNT(*) FROM menu_items");

  // Each case is one refused creation: the record to send, the establishment it is sent for, and
  // whether NotFound or Conflict is expected.
  struct Refused {
    const char* name;
    MenuItem item;
    std::int64_t establishment;
    bool notFound;
  };
  const Refused refused[] = {
      {"foreign category", {.CategoryID = theirs, .Name = "Novo"}, est, true},
      {"category of another establishment", {.CategoryID = mains, .Name = "Novo"}, other, true},
      {"foreign tag", {.CategoryID = mains, .Name = "Novo", .Tags = {{.ID = tag("Novo", other)}}}, est, true},
      {"refused extra", {.CategoryID = mains, .Name = "Novo", .Kcal = 100000}, est, false},
      {"stock out of range", {.CategoryID = mains, .Name = "Novo", .StockQty = 100000}, est, false},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    // CreateItem changes the record it is given, and the table is const, so each case works on a
    // copy.
    MenuItem m = r.item;
    if (r.notFound) {
      EXPECT_THROW(store.menu.CreateItem(r.establishment, m), NotFound);
    } else {
      EXPECT_THROW(store.menu.CreateItem(r.establishment, m), Conflict);
    }
    // A refused call must not fill in an id, or the caller would hold a record that points at no
    // row.
    EXPECT_EQ(m.ID, 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM menu_items"), rows);
  }
  MenuItem twin{.CategoryID = mains, .Name = "Feijoada"};
  EXPECT_THROW(store.menu.CreateItem(est, twin), Duplicate);
  twin.CategoryID = drinks;  // the name is unique within a category only
  store.menu.CreateItem(est, twin);

  // Within its category an item keeps its place; into another it goes last.
  MenuItem edit = store.menu.Item(est, first.ID);
  edit.Name = "Feijoada completa";
  // The value returned is the path stored before the update. Here the photo does not change, so it
  // equals the new one.
  EXPECT_EQ(store.menu.UpdateItem(est, edit, false), "1/f.jpg");
  EXPECT_EQ(column("sort_order", first.ID), "1");
  edit.CategoryID = drinks;
  // With no path in the record and the last argument false, the column is cleared. The old path is
  // still handed back.
  edit.ImagePath.reset();
  EXPECT_EQ(store.menu.UpdateItem(est, edit, false), "1/f.jpg");
  // The drinks already hold Suco at 1 and the twin Feijoada at 2, so the item that moves in gets
  // 3.
  EXPECT_EQ(column("sort_order", first.ID), "3");
  EXPECT_EQ(column("image_path", first.ID), "-");
  // The mains already have a Moqueca, so the name is refused in the target category, though it is
  // free where the item is now.
  edit.Name = "Moqueca";
  edit.CategoryID = mains;
  EXPECT_THROW(store.menu.UpdateItem(est, edit, false), Duplicate);

  // Keeping the photo leaves the column as it is and hands the stored path back.
  exec("UPDATE menu_items SET image_path = '1/s.png' WHERE id = " + std::to_string(juice));
  MenuItem keep = store.menu.Item(est, juice);
  // The record has no path, but the last argument is true below. The stored path stays and is also
  // copied back into the record.
  keep.ImagePath.reset();
  keep.Available = false;
  EXPECT_EQ(store.menu.UpdateItem(est, keep, true), "1/s.png");
  EXPECT_EQ(keep.ImagePath, "1/s.png");
  EXPECT_EQ(column("image_path", juice), "1/s.png");
  EXPECT_EQ(column("available", juice), "0");

  // A refused update changes nothing, the base columns included.
  exec("UPDATE menu_items SET stock_qty = 7 WHERE id = " + std::to_string(second));
  const std::string before = describe(store.menu.Item(est, second));
  std::string serving41;
  // Each ç takes two bytes in UTF-8, so this is 41 characters in 82 bytes.
  for (int i = 0; i < 41; ++i) serving41 += "ç";
  struct Change {
    const char* name;
    std::function<void(MenuItem&)> change;
    std::int64_t establishment;
    bool notFound;
  };
  // Each case adds one reason for refusal to a set of valid edits. The third changes nothing,
  // because asking through the wrong establishment is reason enough.
  const Change changes[] = {
      {"foreign tag", [&](MenuItem& m) { m.Tags.push_back({.ID = tag("Vegano", other)}); }, est, true},
      {"foreign target category", [&](MenuItem& m) { m.CategoryID = theirs; }, est, true},
      {"another establishment", [](MenuItem&) {}, other, true},
      {"missing item", [](MenuItem& m) { m.ID = 999999; }, est, true},
      {"serving 41", [&](MenuItem& m) { m.Serving = serving41; }, est, false},
      {"option kind", [](MenuItem& m) { m.Options[0].Kind = "size"; }, est, false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    MenuItem m = store.menu.Item(est, second);
    // These edits would be accepted by themselves. If a refused update were stored in part, the
    // new name or the missing tags would show in the comparison with before.
    m.Name = "Renomeado";
    m.Tags.clear();
    m.Allergens.clear();
    m.ImagePath = "1/novo.jpg";
    c.change(m);
    // A successful update with the photo kept would put the stored path in place of "1/novo.jpg".
    // Comparing with this copy shows that a refused one leaves the record alone.
    const MenuItem sent = m;
    if (c.notFound) {
      EXPECT_THROW(store.menu.UpdateItem(c.establishment, m, true), NotFound);
    } else {
      EXPECT_THROW(store.menu.UpdateItem(c.establishment, m, true), Conflict);
    }
    EXPECT_EQ(describe(m), describe(sent));  // the record too stays as it was
    EXPECT_EQ(describe(store.menu.Item(est, second)), before);
  }

  // Stock is written only when asked; 40 accented characters fit.
  MenuItem stock = store.menu.Item(est, second);
  // The record says there is no count, but WriteStock is false, so the stored 7 stays.
  stock.StockQty.reset();
  // Dropping the first two bytes removes one whole ç and leaves 40 characters in 80 bytes, which
  // shows that the limit counts characters.
  stock.Serving = serving41.substr(2);
  store.menu.UpdateItem(est, stock, true);
  EXPECT_EQ(column("stock_qty", second), "7");
  EXPECT_EQ(store.menu.Item(est, second).Serving, serving41.substr(2));
  // The same empty count is now written, and the column becomes NULL.
  stock.WriteStock = true;
  store.menu.UpdateItem(est, stock, true);
  EXPECT_EQ(column("stock_qty", second), "-");

  store.menu.SetItemAvailable(est, second, false);
  EXPECT_FALSE(store.menu.Item(est, second).Available);
  EXPECT_THROW(store.menu.SetItemAvailable(other, second, true), NotFound);

  // The featured flag flips alone: option ids and the stock count stay.
  const MenuItem unfeatured = store.menu.Item(est, second);
  store.menu.ToggleItemFeatured(est, second);
  const MenuItem featured = store.menu.Item(est, second);
  EXPECT_NE(featured.Featured, unfeatured.Featured);
  ASSERT_EQ(featured.Options.size(), unfeatured.Options.size());
  // Comparing ids and not names shows that the option rows were kept, not deleted and inserted
  // again.
  for (std::size_t i = 0; i < featured.Options.size(); ++i) EXPECT_EQ(featured.Options[i].ID, unfeatured.Options[i].ID);
  EXPECT_EQ(column("stock_qty", second), "-");
  // The second call turns the flag back, so the method flips the stored value and does not set a
  // fixed one.
  store.menu.ToggleItemFeatured(est, second);
  EXPECT_EQ(store.menu.Item(est, second).Featured, unfeatured.Featured);
  EXPECT_THROW(store.menu.ToggleItemFeatured(other, second), NotFound);
  EXPECT_THROW(store.menu.DeleteItem(other, second), NotFound);
  // This item has a photo, so its path comes back, where the item without one gave no value.
  EXPECT_EQ(store.menu.DeleteItem(est, juice), "1/s.png");
  EXPECT_THROW(store.menu.DeleteItem(est, juice), NotFound);
}

TEST_F(MenuTest, DatabaseKeepsTagsWithinTheTenantAndCleansUpDeletedItems) {
  const std::int64_t cat = store.menu.CreateCategory(est, "Pratos").ID;
  const std::int64_t a = item(cat, "A"), b = item(cat, "B"), c = item(cat, "C");
  const std::string ids = std::to_string(a);

  try {
    // The insert goes past the store, so the refusal has to come from the database.
    exec("INSERT INTO menu_item_tags (item_id, tag_id) VALUES (" + ids + ", " + std::to_string(tag("Vegano", other)) +
         ")");
    ADD_FAILURE() << "tag of another establishment linked";
  } catch (const std::exception& e) {
    // Matching the text makes sure that the tenant rule refused the link, not some other
    // constraint.
    EXPECT_NE(std::string(e.what()).find("menu tag tenant mismatch"), std::string::npos) << e.what();
  }

  // The item to be deleted appears on both sides: it has pairings of its own and is paired by b
  // and c.
  store.menuExtras.SetItemPairings(est, a, {b, c});
  store.menuExtras.SetItemPairings(est, b, {a, c});
  store.menuExtras.SetItemPairings(est, c, {a});
  const std::int64_t table = store.tables.CreateTable(est, "Mesa 1").ID;
  exec("INSERT INTO orders (establishment_id, table_id) VALUES (" + std::to_string(est) + ", " +
       std::to_string(table) + ")");
  const std::int64_t order = scalar("SELECT MAX(id) FROM orders");
  // The order line keeps its own name and price beside the link to the menu item, so it can
  // outlive that item.
  exec("INSERT INTO order_items (order_id, establishment_id, menu_item_id, name, unit_price_cents, quantity) "
       "VALUES (" + std::to_string(order) + ", " + std::to_string(est) + ", " + ids + ", 'A', 1000, 1)");
  const std::int64_t line = scalar("SELECT MAX(id) FROM order_items");
  exec("INSERT INTO order_item_stock (order_item_id, establishment_id, order_id, menu_item_id, quantity) VALUES (" +
       std::to_string(line) + ", " + std::to_string(est) + ", " + std::to_string(order) + ", " + ids + ", 1)");

  store.menu.DeleteItem(est, a);
  // Pairings are counted twice, once with the deleted item as the owner and once as the one paired
  // with it.
  for (const char* sql : {"SELECT COUNT(*) FROM menu_item_tags WHERE item_id = ",
                          "SELECT COUNT(*) FROM menu_item_options WHERE item_id = ",
                          "SELECT COUNT(*) FROM menu_item_allergens WHERE item_id = ",
                          "SELECT COUNT(*) FROM menu_item_pairings WHERE item_id = ",
                          "SELECT COUNT(*) FROM menu_item_pairings WHERE paired_item_id = "}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(scalar(sql + ids), 0);
  }
  using Map = std::map<std::int64_t, std::vector<std::int64_t>>;
  // Of b's two pairings only c is left. c was paired with the deleted item alone, so it has no
  // entry in the map at all, not an empty list.
  EXPECT_EQ(store.menuExtras.MenuPairings(est), (Map{{b, {c}}}));
  // The "-" means the link is NULL: the order line stays, with the name it was sold under, and
  // only loses its reference.
  EXPECT_EQ(column("menu_item_id", line, "order_items"), "-");
  EXPECT_EQ(column("name", line, "order_items"), "A");
  // The stock record of the order line stays too, with its menu item set to NULL and not deleted
  // with the item.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_item_stock WHERE menu_item_id IS NULL AND order_item_id = " +
                   std::to_string(line)),
            1);
  EXPECT_EQ(store.menu.Item(est, b).Options.size(), 2u);  // the other items keep theirs
}

}  // namespace
}  // namespace corvanel::store::sqlite
