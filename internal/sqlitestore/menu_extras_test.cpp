/*
 * Exercises the item extras, tags and pairings against a real store, with a second establishment
 * at hand to show that nothing crosses over. Items go in by plain SQL, extras go through
 * writeMenuExtras inside a transaction, and results come back through loadMenuExtras or as raw
 * column text. Refusals are checked twice over: by the exception type and by the stored rows
 * staying as they were. Tags and pairings are driven through store.menuExtras instead.
 */
#include "sqlitestore/menu_extras.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

// Tests work in est; other supplies the foreign items and tags. An establishment argument of 0 in
// the helpers stands for est.
class MenuExtrasTest : public StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  }

  // The second insert adds one item for each category the establishment has, so it makes a single
  // item only while 'Pratos' is the sole category. The highest id is then the item just added.
  std::int64_t item(const std::string& name, std::int64_t establishment = 0) {
    const std::string e = std::to_string(establishment ? establishment : est);
    exec("INSERT OR IGNORE INTO menu_categories (establishment_id, name) VALUES (" + e + ", 'Pratos')");
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) SELECT " + e +
         ", id, '" + name + "', 1000 FROM menu_categories WHERE establishment_id = " + e);
    return scalar("SELECT MAX(id) FROM menu_items");
  }
  // Both establishments hold tags of the same names, so the name alone would not pick one row.
  std::int64_t tag(const std::string& name, std::int64_t establishment = 0) {
    return scalar("SELECT id FROM menu_tags WHERE name = '" + name + "' AND establishment_id = " +
                  std::to_string(establishment ? establishment : est));
  }
  // writeMenuExtras leaves rollback to its caller. The exception has to leave the lambda and reach
  // Transaction, otherwise the steps done before a refusal would stay.
  void write(const MenuItem& it, std::int64_t establishment = 0) {
    store.SharedContext().Transaction(
        [&](db::Conn& c) { writeMenuExtras(c, establishment ? establishment : est, it); });
  }
  // Sets just the two fields loadMenuExtras needs. The lists come back filled, while the item's
  // plain columns have to be checked through columns().
  MenuItem load(std::int64_t id) {
    StoreConn conn = store.SharedContext().Read();
    MenuItem it{.ID = id, .EstablishmentID = est};
    loadMenuExtras(conn, it);
    return it;
  }
  // The extra columns of the item's row, as one text.
  std::string columns(std::int64_t id) {
    // In SQLite, joining NULL with || makes the whole text NULL, hence the COALESCE on each column
    // that may be absent. A '-' therefore means NULL, and nothing between two bars means an empty
    // string.
    return text(
        "SELECT COALESCE(video_path, '-') || '|' || featured || '|' || COALESCE(promo_price_cents, '-') || '|' || "
        "COALESCE(promo_from, '-') || '|' || COALESCE(promo_until, '-') || '|' || COALESCE(kcal, '-') || '|' || "
        "serving || '|' || COALESCE(prep_minutes, '-') || '|' || image_alt || '|' || COALESCE(stock_qty, '-') "
        "FROM menu_items WHERE id = " + std::to_string(id));
  }
  // A full item: two tags, a variation and an add-on, two allergens.
  MenuItem full(std::int64_t id) {
    // Tags and allergens are listed in the reverse of their loading order, so a reader that merely
    // kept insertion order would fail. WriteStock stays unset, which leaves the stock column
    // alone.
    return {.ID = id,
            .EstablishmentID = est,
            .VideoPath = "1/abc.mp4",
            .Featured = true,
            .PromoPriceCents = 800,
            .PromoFrom = "2025-03-01T00:00:00-03:00",
            .PromoUntil = "2025-03-31T00:00:00-03:00",
            .Tags = {{.ID = tag("Novo")}, {.ID = tag("Vegano")}},
            .Options = {{.GroupName = "Tamanho", .Name = "Grande", .Kind = "variation", .PriceDeltaCents = 500},
                        {.GroupName = "Extras", .Name = "Bacon", .Kind = "addon", .PriceDeltaCents = 300}},
            .Allergens = {{"milk", "may_contain"}, {"wheat", "contains"}},
            .Kcal = 450,
            .Serving = "300 g",
            .PrepMinutes = 20,
            .ImageAlt = "Prato fundo"};
  }

  std::int64_t est = 0, other = 0;
};

TEST_F(MenuExtrasTest, WritesAndLoadsEveryExtraAndReplacesTheLists) {
  const std::int64_t id = item("Feijoada");
  write(full(id));
  // The last '-' is the stock, still NULL because full() does not ask for it to be written.
  EXPECT_EQ(columns(id), "1/abc.mp4|1|800|2025-03-01T00:00:00-03:00|2025-03-31T00:00:00-03:00|450|300 g|20|Prato fundo|-");

  MenuItem got = load(id);
  ASSERT_EQ(got.Tags.size(), 2u);  // by tag position: Vegano (0) before Novo (3)
  EXPECT_EQ(got.Tags[0].Name, "Vegano");
  EXPECT_EQ(got.Tags[0].Color, "green");
  EXPECT_EQ(got.Tags[0].EstablishmentID, est);
  EXPECT_EQ(got.Tags[1].Name, "Novo");
  ASSERT_EQ(got.Options.size(), 2u);
  EXPECT_EQ(got.Options[0].Name, "Grande");
  EXPECT_EQ(got.Options[0].Position, 0);
  EXPECT_EQ(got.Options[0].ItemID, id);
  EXPECT_EQ(got.Options[1].Name, "Bacon");
  EXPECT_EQ(got.Options[1].Kind, "addon");
  EXPECT_EQ(got.Options[1].PriceDeltaCents, 300);
  EXPECT_EQ(got.Options[1].Position, 1);
  ASSERT_EQ(got.Allergens.size(), 2u);  // allergen-list order: wheat before milk
  EXPECT_EQ(got.Allergens[0].Code, "wheat");
  EXPECT_EQ(got.Allergens[1].Code, "milk");
  EXPECT_EQ(got.Allergens[1].Level, "may_contain");

  // Reordered options get positions in the new order and new ids; absent
  // values become NULL; empty lists remove what was there.
  MenuItem next{.ID = id, .EstablishmentID = est, .Options = {got.Options[1], got.Options[0]}};
  // The two options still carry their old ids and positions (1, then 0). The write goes by their
  // place in the list, so Bacon ends at 0 and Grande at 1.
  write(next);
  // Serving and image alt turn into empty strings rather than NULL, which gives the two "||"
  // pairs.
  EXPECT_EQ(columns(id), "-|0|-|-|-|-||-||-");
  MenuItem again = load(id);
  EXPECT_TRUE(again.Tags.empty());
  EXPECT_TRUE(again.Allergens.empty());
  ASSERT_EQ(again.Options.size(), 2u);
  EXPECT_EQ(again.Options[0].Name, "Bacon");
  EXPECT_EQ(again.Options[0].Position, 0);
  EXPECT_EQ(again.Options[1].Name, "Grande");
  // Compares Bacon with Bacon: the rows are replaced, not updated, so an option id must not be
  // kept across a write.
  EXPECT_NE(again.Options[0].ID, got.Options[1].ID);
}

// Each case begins with a valid item that differs from the stored one, then spoils one value. A
// refusal that comes after some steps have run would thus show in the columns or the lists unless
// those steps were undone.
TEST_F(MenuExtrasTest, RefusedWritesKeepThePreviousExtras) {
  const std::int64_t id = item("Feijoada");
  const std::int64_t foreignItem = item("Outro", other);
  write(full(id));
  const std::string before = columns(id);

  struct Case {
    const char* name;
    std::function<void(MenuItem&)> change;
    bool notFound;
  };
  std::string serving41, alt161;
  // "é" takes two bytes in UTF-8, so this is 41 code points in 82 bytes, one over the limit when
  // counting code points.
  for (int i = 0; i < 41; ++i) serving41 += "é";
  alt161.assign(161, 'a');
  const Case cases[] = {
      {"kcal 100000", [](MenuItem& m) { m.Kcal = 100000; }, false},
      {"kcal -1", [](MenuItem& m) { m.Kcal = -1; }, false},
      {"prep 0", [](MenuItem& m) { m.PrepMinutes = 0; }, false},
      {"prep 601", [](MenuItem& m) { m.PrepMinutes = 601; }, false},
      {"serving 41", [&](MenuItem& m) { m.Serving = serving41; }, false},
      {"alt 161", [&](MenuItem& m) { m.ImageAlt = alt161; }, false},
      {"option kind", [](MenuItem& m) { m.Options[0].Kind = "size"; }, false},
      {"allergen code", [](MenuItem& m) { m.Allergens.push_back({"gluten", "contains"}); }, false},
      {"allergen level", [](MenuItem& m) { m.Allergens[0].Level = "traces"; }, false},
      {"stock 100000", [](MenuItem& m) { m.WriteStock = true; m.StockQty = 100000; }, false},
      {"stock -1", [](MenuItem& m) { m.WriteStock = true; m.StockQty = -1; }, false},
      {"foreign tag", [&](MenuItem& m) { m.Tags.push_back({.ID = tag("Novo", other)}); }, true},
      {"missing tag", [](MenuItem& m) { m.Tags.push_back({.ID = 999999}); }, true},
      {"foreign item", [&](MenuItem& m) { m.ID = foreignItem; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MenuItem m = full(id);
    // One tag, one option, one allergen and Featured off, against two, two, two and on in the
    // stored item: a leftover from a partial write changes a count or the column text.
    m.Tags = {{.ID = tag("Mais pedido")}};
    m.Options.pop_back();
    m.Allergens = {{"eggs", "contains"}};
    m.Featured = false;
    c.change(m);
    if (c.notFound) {
      EXPECT_THROW(write(m), NotFound);
    } else {
      EXPECT_THROW(write(m), Conflict);
    }
    EXPECT_EQ(columns(id), before);
    MenuItem kept = load(id);
    EXPECT_EQ(kept.Tags.size(), 2u);
    EXPECT_EQ(kept.Options.size(), 2u);
    EXPECT_EQ(kept.Allergens.size(), 2u);
  }
  // load() reads with est as the establishment, so this looks for est's tags left on the foreign
  // item by the "foreign item" case.
  EXPECT_TRUE(load(foreignItem).Tags.empty());

  // The bounds themselves are accepted; accented letters count once each.
  MenuItem edge = full(id);
  // Two bytes are exactly one "é"; cutting a single byte would leave a broken character at the
  // front.
  edge.Serving = serving41.substr(2);  // 40 code points, 80 bytes
  edge.ImageAlt = alt161.substr(1);
  edge.Kcal = 0;
  edge.PrepMinutes = 600;
  write(edge);
  // SQLite's length() counts characters of text, not bytes, so the 80-byte serving adds 40 and the
  // sum is 800.
  EXPECT_EQ(scalar("SELECT kcal + prep_minutes + length(serving) + length(image_alt) FROM menu_items WHERE id = " +
                   std::to_string(id)),
            0 + 600 + 40 + 160);
}

TEST_F(MenuExtrasTest, StockIsWrittenOnlyWhenAsked) {
  const std::int64_t id = item("Pudim");
  exec("UPDATE menu_items SET stock_qty = 7 WHERE id = " + std::to_string(id));
  const auto stock = [&] { return text("SELECT COALESCE(stock_qty, '-') FROM menu_items WHERE id = " + std::to_string(id)); };

  write({.ID = id, .EstablishmentID = est});  // StockQty absent, not to be written
  EXPECT_EQ(stock(), "7");
  // Zero is a real quantity and is stored as 0, apart from the NULL that an absent quantity gives.
  write({.ID = id, .EstablishmentID = est, .StockQty = 0, .WriteStock = true});
  EXPECT_EQ(stock(), "0");
  write({.ID = id, .EstablishmentID = est, .StockQty = 99999, .WriteStock = true});
  EXPECT_EQ(stock(), "99999");
  // With the flag set and no quantity, the write clears the stock to NULL; without the flag, as in
  // the first write, the 7 stayed.
  write({.ID = id, .EstablishmentID = est, .WriteStock = true});
  EXPECT_EQ(stock(), "-");
}

TEST_F(MenuExtrasTest, TagsAreListedSavedAndDeletedPerEstablishment) {
  std::vector<MenuTag> tags = store.menuExtras.MenuTags(est);
  // The fixture adds no tags, so these four come with the new establishment.
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].Name, "Vegano");
  EXPECT_EQ(tags[3].Name, "Novo");
  EXPECT_EQ(tags[3].Color, "blue");

  MenuTag created{.Name = "Picante", .Color = "red", .Position = 1};
  // An ID of 0 makes this a create, and the new id is put into the argument. The later save of
  // renamed carries that id and so changes the same row.
  store.menuExtras.SaveMenuTag(est, created);
  EXPECT_GT(created.ID, 0);
  tags = store.menuExtras.MenuTags(est);
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[1].Name, "Sem glúten");  // same position: the older id first
  EXPECT_EQ(tags[2].ID, created.ID);
  EXPECT_EQ(store.menuExtras.MenuTags(other).size(), 4u);

  MenuTag same{.Name = "Picante"};
  try {
    store.menuExtras.SaveMenuTag(est, same);
    ADD_FAILURE() << "duplicate name accepted";
  } catch (const Duplicate& e) {
    // rfind with position 0 tests for a prefix only; the text after it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("create menu tag: duplicate: ", 0), 0u) << e.what();
  }
  // The failed create leaves the ID at 0, so the same object can be saved below as a new tag of
  // the other establishment.
  EXPECT_EQ(same.ID, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM menu_tags WHERE name = 'Picante'"), 1);
  store.menuExtras.SaveMenuTag(other, same);  // another establishment may use the name

  MenuTag renamed = created;
  renamed.Name = "Vegano";
  EXPECT_THROW(store.menuExtras.SaveMenuTag(est, renamed), Duplicate);
  renamed.Name = "Ardido";
  renamed.Position = 9;
  store.menuExtras.SaveMenuTag(est, renamed);
  EXPECT_EQ(store.menuExtras.MenuTags(est).back().Name, "Ardido");
  // The id exists, but under est. Saving or deleting it through another establishment reports
  // NotFound, just as for a missing id.
  EXPECT_THROW(store.menuExtras.SaveMenuTag(other, renamed), NotFound);
  EXPECT_THROW(store.menuExtras.DeleteMenuTag(other, created.ID), NotFound);

  // Deleting a tag removes it from the items that carry it.
  const std::int64_t id = item("Feijoada");
  write({.ID = id, .EstablishmentID = est, .Tags = {{.ID = created.ID}, {.ID = tag("Novo")}}});
  store.menuExtras.DeleteMenuTag(est, created.ID);
  MenuItem got = load(id);
  ASSERT_EQ(got.Tags.size(), 1u);
  EXPECT_EQ(got.Tags[0].Name, "Novo");
  EXPECT_THROW(store.menuExtras.DeleteMenuTag(est, created.ID), NotFound);
}

TEST_F(MenuExtrasTest, PairingsAreCleanedBoundedAndKeptWithinTheEstablishment) {
  const std::int64_t a = item("A"), b = item("B"), c = item("C"), d = item("D"), e = item("E"), f = item("F"),
                     g = item("G"), h = item("H");
  const std::int64_t foreign = item("X", other);
  using Map = std::map<std::int64_t, std::vector<std::int64_t>>;

  store.menuExtras.SetItemPairings(est, a, {b, b, c});
  // The item itself, zero and negative ids are dropped without an error, leaving only a.
  store.menuExtras.SetItemPairings(est, b, {b, a, 0, -3});
  EXPECT_EQ(store.menuExtras.MenuPairings(est), (Map{{a, {b, c}}, {b, {a}}}));
  // Positions are given after cleaning: {b, b, c} becomes {b, c}, so c is at 1, not 2.
  EXPECT_EQ(scalar("SELECT position FROM menu_item_pairings WHERE item_id = " + std::to_string(a) +
                   " AND paired_item_id = " + std::to_string(c)),
            1);

  // Refusals keep the previous list.
  try {
    store.menuExtras.SetItemPairings(est, a, {b, c, d, e, f, g, h});
    ADD_FAILURE() << "seven suggestions accepted";
  } catch (const Conflict& err) {
    EXPECT_STREQ(err.what(), "conflict");
  }
  // The limit applies to the cleaned list: of eight entries, a itself and the second b go, leaving
  // six.
  store.menuExtras.SetItemPairings(est, a, {b, c, d, e, f, g, a, b});  // six once cleaned
  EXPECT_EQ(store.menuExtras.MenuPairings(est).at(a).size(), 6u);
  store.menuExtras.SetItemPairings(est, a, {b, c});
  try {
    // d is valid and comes first, so the check after the refusals also shows that it was not kept
    // on its own.
    store.menuExtras.SetItemPairings(est, a, {d, foreign});
    ADD_FAILURE() << "foreign suggestion accepted";
  } catch (const NotFound& err) {
    EXPECT_STREQ(err.what(), "no rows in result set");
  }
  EXPECT_THROW(store.menuExtras.SetItemPairings(est, foreign, {a}), NotFound);
  // Even an empty list is refused when the item belongs to another establishment, so it cannot
  // clear a's pairings.
  EXPECT_THROW(store.menuExtras.SetItemPairings(other, a, {}), NotFound);
  EXPECT_EQ(store.menuExtras.MenuPairings(est), (Map{{a, {b, c}}, {b, {a}}}));

  // A row that crosses establishments is never listed.
  exec("INSERT INTO menu_item_pairings (establishment_id, item_id, paired_item_id, position) VALUES (" +
       std::to_string(est) + ", " + std::to_string(c) + ", " + std::to_string(foreign) + ", 0)");
  EXPECT_EQ(store.menuExtras.MenuPairings(est).count(c), 0u);
  EXPECT_TRUE(store.menuExtras.MenuPairings(other).empty());

  // A deleted item leaves every list; an empty list removes the item's own.
  exec("DELETE FROM menu_items WHERE id = " + std::to_string(b));
  // b's deletion takes away both its own list and its entry in a's list.
  EXPECT_EQ(store.menuExtras.MenuPairings(est), (Map{{a, {c}}}));
  store.menuExtras.SetItemPairings(est, a, {});
  EXPECT_TRUE(store.menuExtras.MenuPairings(est).empty());
}

}  // namespace
}  // namespace corvanel::store::sqlite
