/*
 * Runs the translation store and the order language step against a test database, checking both
 * returned values and the rows left behind. The first group saves batches of changes for one
 * establishment and reads them back directly, through the shared copy or by raw SQL. It covers the
 * table's own constraints, cleaning, counting, refusals and the all-or-nothing batch. The second
 * group creates orders with different contexts and reads the language column of the resulting row.
 * Raw SQL is also used to change data behind the store, since the shared copy and the order
 * version must react correctly to such writes as well.
 */
#include "sqlitestore/translations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlitestore/order_test_util.h"
#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

// Each test starts with two establishments. The first has a category, an item with a description
// and three options, and an item with a blank description; the second has one item, which stands
// for a record that the first may not translate.
class TranslationsTest : public StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(est) + ", 'Pratos')");
    // The highest id is that of the row just inserted, so this must run before another category is
    // added.
    category = scalar("SELECT MAX(id) FROM menu_categories");
    item = addItem(est, category, "Hambúrguer", "Pão, carne e queijo");
    // The last two options differ only in where the colon falls: "A:B" with "C", and "A" with
    // "B:C". Joined plainly with colons, both would read "A:B:C", so they show whether a key keeps
    // group and option apart.
    exec("INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind, position) VALUES "
         "(" + std::to_string(item) + ", 'Tamanho', 'Grande', 500, 'variation', 0), "
         "(" + std::to_string(item) + ", 'A:B', 'C', 0, 'variation', 1), "
         "(" + std::to_string(item) + ", 'A', 'B:C', 0, 'variation', 2)");
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(other) + ", 'Deles')");
    foreignItem = addItem(other, scalar("SELECT MAX(id) FROM menu_categories"), "Deles", "");
    // This item must stay the last one added. SharedTranslationsFollowEveryChange deletes it and
    // expects the next item to receive the same id, which happens only for the highest id in the
    // table.
    plainItem = addItem(est, category, "Água", "");
    // Nothing in this fixture inserts a button; the query relies on the "bill" button that exists
    // once the establishment has been created.
    button = scalar("SELECT id FROM call_buttons WHERE establishment_id = " + std::to_string(est) +
                    " AND kind = 'bill'");
  }

  std::int64_t addItem(std::int64_t e, std::int64_t c, const std::string& name, const std::string& description) {
    // The names are placed directly between SQL quotes, so a name containing a single quote would
    // break the statement.
    exec("INSERT INTO menu_items (establishment_id, category_id, name, description, price_cents) VALUES (" +
         std::to_string(e) + ", " + std::to_string(c) + ", '" + name + "', '" + description + "', 1000)");
    return scalar("SELECT MAX(id) FROM menu_items");
  }

  // Saves for the first establishment, in English unless told otherwise. Tests that write for the
  // second one call the store directly.
  TranslationStats save(std::vector<TranslationChange> changes, const std::string& lang = "en") {
    return store.translations.SaveTranslations(est, lang, changes);
  }
  // The establishment's own texts have no record of their own, so changes of kind "text" are built
  // with id 0. Group and option names matter only for kind "option".
  static TranslationChange change(std::string kind, std::int64_t id, std::string field, std::string value,
                                  std::string group = {}, std::string option = {}) {
    TranslationChange c;
    c.Kind = std::move(kind);
    c.ID = id;
    c.Field = std::move(field);
    c.Group = std::move(group);
    c.Option = std::move(option);
    c.Value = std::move(value);
    return c;
  }
  // Counts across both establishments and all languages, so a stray row anywhere shows up.
  std::int64_t rows() { return scalar("SELECT COUNT(*) FROM content_translations"); }
  // The error a save refuses with; empty when it does not throw one.
  std::string refusal(std::vector<TranslationChange> changes, const std::string& lang = "en") {
    // Only TranslationError is turned into a message. Another exception escapes and fails the test
    // instead of passing for a refusal.
    try {
      save(std::move(changes), lang);
    } catch (const TranslationError& e) {
      return e.Message;
    }
    return {};
  }

  std::int64_t est = 0, other = 0, category = 0, item = 0, foreignItem = 0, plainItem = 0, button = 0;
};

TEST_F(TranslationsTest, MigrationChecksTheRows) {
  const std::string e = std::to_string(est);
  // The prefix stops after the establishment id, so each string below supplies the remaining nine
  // values and the closing parenthesis. Every bad row breaks one rule.
  const std::string prefix =
      "INSERT INTO content_translations (establishment_id, lang, kind, category_id, item_id, field, group_name, "
      "option_name, value, updated_at) VALUES (" + e + ", ";
  const std::string bad[] = {
      "'en', 'category', NULL, NULL, 'name', '', '', 'x', 'now')",                                  // no category_id
      "'en', 'option', NULL, " + std::to_string(item) + ", 'option', '', 'Grande', 'x', 'now')",    // no group
      "'pt-BR', 'category', " + std::to_string(category) + ", NULL, 'name', '', '', 'x', 'now')",  // Portuguese
      "'en', 'item', NULL, " + std::to_string(item) + ", 'name', 'G', '', 'x', 'now')",            // group on an item
  };
  for (const std::string& values : bad) EXPECT_THROW(exec(prefix + values), SQLite::Exception) << values;

  const std::string good = prefix + "'en', 'category', " + std::to_string(category) + ", NULL, 'name', '', '', 'x', 'now')";
  exec(good);
  // The row has a NULL item_id, and SQLite treats NULLs as distinct in a unique index. Refusing
  // the repeat therefore needs more than a plain unique index over the nullable id columns.
  EXPECT_THROW(exec(good), SQLite::Exception);  // the same field twice
  // Each count is 1 when the table has the column, so the sum is 3 only if calls, orders and
  // web_orders all have it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('calls') WHERE name = 'client_lang'") +
                scalar("SELECT COUNT(*) FROM pragma_table_info('orders') WHERE name = 'client_lang'") +
                scalar("SELECT COUNT(*) FROM pragma_table_info('web_orders') WHERE name = 'client_lang'"),
            3);
  // Deleting the source record deletes its translations.
  exec("DELETE FROM menu_items WHERE category_id = " + std::to_string(category));
  // The one stored translation belongs to the category, so this second delete is the one that must
  // remove it. The items go first because they refer to the category.
  exec("DELETE FROM menu_categories WHERE id = " + std::to_string(category));
  EXPECT_EQ(rows(), 0);
}

TEST_F(TranslationsTest, SaveCountsAndStoresCleanedValues) {
  // An empty batch is accepted and saves nothing; it is not an error.
  EXPECT_EQ(save({}).Saved, 0);
  // A field can be translated only when it has Portuguese text, so the label is set before its
  // translation is saved.
  store.establishments.UpdateSettings(est, [](Settings& st) { st.CouvertLabel = "Couvert artístico"; });

  TranslationStats s = save({change("item", item, "name", "Burger"), change("item", item, "description", "a\r\nb\tc"),
                             change("category", category, "name", "  "),  // clearing nothing
                             change("text", 0, "couvert_label", "Cover")});
  // The name, the description and the couvert label are stored, giving 3. The blank category name
  // has no row to remove, so it counts as unchanged and not as removed.
  EXPECT_EQ(std::make_tuple(s.Saved, s.Removed, s.Unchanged), std::make_tuple(3, 0, 1));
  // The CR LF pair becomes a single line feed and the tab becomes a space.
  EXPECT_EQ(text("SELECT value FROM content_translations WHERE field = 'description'"), "a\nb c");
  // Each row keeps the Portuguese text it was translated from, along with the time taken from the
  // test clock.
  EXPECT_EQ(text("SELECT source || '|' || updated_at FROM content_translations WHERE field = 'name'"),
            "Hambúrguer|2025-03-09T12:00:00.000Z");

  // The same value again is unchanged; a cleared one is removed.
  s = save({change("item", item, "name", "Burger"), change("text", 0, "couvert_label", " \x01\t")});
  // A space, a control character and a tab clean down to nothing, so the couvert label counts as a
  // removal. The name and description rows remain.
  EXPECT_EQ(std::make_tuple(s.Saved, s.Removed, s.Unchanged), std::make_tuple(0, 1, 1));
  EXPECT_EQ(rows(), 2);

  // After the Portuguese changed, the same value is saved with the new snapshot.
  exec("UPDATE menu_items SET name = 'X-Búrguer' WHERE id = " + std::to_string(item));
  // Moving the clock makes a rewritten row distinguishable from one left alone, because updated_at
  // must move from 12:00 to 12:01.
  clock += std::chrono::minutes(1);
  s = save({change("item", item, "name", "Burger")});
  // Unchanged requires both the value and the Portuguese snapshot to match. Here "Burger" is the
  // same but the source went from "Hambúrguer" to "X-Búrguer", so the row is written again.
  EXPECT_EQ(s.Saved, 1);
  EXPECT_EQ(text("SELECT source || '|' || updated_at FROM content_translations WHERE field = 'name'"),
            "X-Búrguer|2025-03-09T12:01:00.000Z");

  const Translations t = store.translations.Translations(est, "en");
  EXPECT_EQ(t.Text("item", item, "name"), "Burger");
  EXPECT_EQ(t.Find(TranslationKey("item", item, "name"))->Source, "X-Búrguer");
  // Reads are bound to both language and establishment; a pair without rows gives an empty map,
  // not an error.
  EXPECT_TRUE(store.translations.Translations(est, "es").ByKey.empty());
  EXPECT_TRUE(store.translations.Translations(other, "en").ByKey.empty());
}

TEST_F(TranslationsTest, OptionsAreKeyedByTrimmedNames) {
  save({change("option", item, "option", "Large", " Tamanho ", " Grande "), change("option", item, "group", "Size", "Tamanho"),
        change("option", item, "option", "first", "A:B", "C"), change("option", item, "option", "second", "A", "B:C")});
  // Surrounding spaces are removed before storing, so " Tamanho " and " Grande " are found later
  // under the plain names.
  EXPECT_EQ(text("SELECT group_name || '|' || option_name FROM content_translations WHERE value = 'Large'"),
            "Tamanho|Grande");
  const Translations t = store.translations.Translations(est, "en");
  EXPECT_EQ(t.Text("option", item, "option", "Tamanho", "Grande"), "Large");
  // A group's translation is looked up without an option name, which keeps it apart from the
  // translations of the options inside that group.
  EXPECT_EQ(t.Text("option", item, "group", "Tamanho"), "Size");
  EXPECT_EQ(t.Text("option", item, "option", "A:B", "C"), "first");
  EXPECT_EQ(t.Text("option", item, "option", "A", "B:C"), "second");
}

// The shared translations are kept while nothing changed and read again
// after any change: a save, a cascade from a deleted item (whose id the next
// item then reuses), or a write outside the store.
TEST_F(TranslationsTest, SharedTranslationsFollowEveryChange) {
  save({change("item", item, "name", "Burger"), change("item", plainItem, "name", "Water")});
  const auto first = store.translations.SharedTranslations(est, "en");
  EXPECT_EQ(first->Text("item", item, "name"), "Burger");
  // This compares pointers, not contents: a fresh read with equal texts would fail here.
  EXPECT_EQ(store.translations.SharedTranslations(est, "en"), first);  // kept
  // A language without translations still gives an object that can be dereferenced, with an empty
  // map inside.
  EXPECT_TRUE(store.translations.SharedTranslations(est, "es")->ByKey.empty());

  // Another establishment's change keeps this one's.
  store.translations.SaveTranslations(other, "en", {change("item", foreignItem, "name", "Theirs")});
  // The version that decides whether a copy is still current belongs to one establishment, so a
  // save for the other must not cause a new read here.
  EXPECT_EQ(store.translations.SharedTranslations(est, "en"), first);

  save({change("item", item, "name", "Cheeseburger")});
  const auto saved = store.translations.SharedTranslations(est, "en");
  EXPECT_EQ(saved->Text("item", item, "name"), "Cheeseburger");
  EXPECT_EQ(first->Text("item", item, "name"), "Burger");  // a reader's copy never changes under it

  // The last item goes; the next one takes its id and must not inherit
  // its translation.
  exec("DELETE FROM menu_items WHERE id = " + std::to_string(plainItem));
  const std::int64_t reused = addItem(est, category, "Suco", "");
  // The check below means something only if the id really was reused, so the test stops here
  // otherwise.
  ASSERT_EQ(reused, plainItem);
  EXPECT_EQ(store.translations.SharedTranslations(est, "en")->Text("item", reused, "name"), "");

  // This write does not pass through SaveTranslations, so noticing it cannot depend on the save
  // method dropping the kept copy.
  exec("UPDATE content_translations SET value = 'Hamburger' WHERE item_id = " + std::to_string(item));
  EXPECT_EQ(store.translations.SharedTranslations(est, "en")->Text("item", item, "name"), "Hamburger");
}

TEST_F(TranslationsTest, RefusalsNameTheRule) {
  const std::string noRecord = "O registro a traduzir não existe neste estabelecimento.";
  // The button row still exists but is marked deleted, and must be refused just like a record that
  // is not there.
  exec("UPDATE call_buttons SET deleted_at = '2025-01-01T00:00:00.000Z' WHERE id = " + std::to_string(button));
  struct Case {
    std::vector<TranslationChange> changes;
    std::string lang;
    std::string message;
  };
  // "á" takes two bytes in UTF-8, so this string has 1000 characters in 2000 bytes. It passes the
  // limit only if characters are counted; adding one "a" makes 1001 and is refused.
  const std::string thousand = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "á";
    return s;
  }();
  // The noRecord message covers more than missing rows. It also answers another establishment's
  // item, a text with a non-zero id, an option without its group, a group change carrying an
  // option name, and field names that the kind does not have.
  const Case cases[] = {
      {{change("item", item, "name", "x")}, "pt-BR", "Idioma inválido."},
      {{change("item", item, "name", "x")}, "fr", "Idioma inválido."},
      {{change("item", item, "name", thousand + "a")}, "en", "A tradução passa do limite de 1.000 caracteres."},
      {{change("item", plainItem, "description", "x")}, "en", "Não há texto em português para traduzir neste campo."},
      {{change("item", foreignItem, "name", "x")}, "en", noRecord},
      {{change("button", button, "label", "x")}, "en", noRecord},
      {{change("text", 3, "welcome_title", "x")}, "en", noRecord},
      {{change("option", item, "option", "x", "", "Grande")}, "en", noRecord},
      {{change("option", item, "group", "x", "Tamanho", "Grande")}, "en", noRecord},
      {{change("item", item, "price", "x")}, "en", noRecord},
      {{change("text", 0, "nome", "x")}, "en", noRecord},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.changes, c.lang), c.message) << c.changes[0].Key();

  // Exactly 1000 characters pass; clearing a blank Portuguese field passes.
  EXPECT_EQ(save({change("item", item, "name", thousand), change("item", plainItem, "description", "")}).Saved, 1);

  // A failure at the third change of five leaves nothing of the batch.
  exec("DELETE FROM content_translations");
  // The first two changes are valid on their own, and the table was just emptied. A row count of
  // zero afterwards shows that they were rolled back along with the third.
  EXPECT_EQ(refusal({change("item", item, "name", "a"), change("category", category, "name", "b"),
                     change("item", foreignItem, "name", "c"), change("item", item, "description", "d"),
                     change("text", 0, "closed_message", "")}),
            noRecord);
  EXPECT_EQ(rows(), 0);
  try {
    save({change("item", foreignItem, "name", "c")});
  } catch (const TranslationError& e) {
    // The error's key is made of kind, id and field joined by colons, which lets a caller point at
    // the refused field.
    EXPECT_EQ(e.Key, "item:" + std::to_string(foreignItem) + ":name");
  }
}

class OrderClientLangTest : public OrderStoreTest {
 protected:
  void SetUp() override {
    // The base setup must come first, because the establishment used below comes from it.
    OrderStoreTest::SetUp();
    item = newItem("Suco", 800);
    webTable = store.tables.CreateTable(est, "Web").ID;
    // CreateTable is given no kind, so the table is turned into a web one directly in the
    // database.
    exec("UPDATE tables SET kind = 'web' WHERE id = " + id(webTable));
  }
  // A guest order, or the acceptance of a web order when the context has one.
  store::OrderView order(store::OrderContext ctx) {
    const std::int64_t on = ctx.WebAccept ? webTable : table.ID;
    // The channel agrees with the "pickup" mode of the rows that webOrder inserts. The context is
    // a copy, so the caller's stays as it was.
    if (ctx.WebAccept) ctx.Channel = "pickup";
    return store.orders.CreateOrder(ctx, est, on, cart({{.ItemID = item, .Quantity = 1}}), clock);
  }
  std::string lang(std::int64_t orderID) { return text("SELECT client_lang FROM orders WHERE id = " + id(orderID)); }
  std::int64_t webOrder(const std::string& clientLang) {
    // The counter keeps growing across calls, so each web order gets its own public token.
    static int n = 0;
    exec(
        "INSERT INTO web_orders (establishment_id, public_token, mode, items_json, subtotal_cents, total_cents, "
        "payment_method, checkout_at, created_at, updated_at, client_lang) VALUES (" +
        id(est) + ", 'tok" + std::to_string(++n) + "', 'pickup', '[]', 800, 800, 'cash', 'now', 'now', 'now', '" +
        clientLang + "')");
    return scalar("SELECT MAX(id) FROM web_orders");
  }
  std::int64_t item = 0, webTable = 0;
};

TEST_F(OrderClientLangTest, NewOrdersCarryTheGuestLanguage) {
  EXPECT_EQ(lang(order({.ClientLang = "es"}).ID), "es");
  EXPECT_EQ(lang(order({.ClientLang = "pt-BR"}).ID), "pt-BR");
  // An unknown language does not refuse the order, unlike a translation save: the order is created
  // with an empty language.
  EXPECT_EQ(lang(order({.ClientLang = "fr"}).ID), "");
  EXPECT_EQ(lang(staffOrder(newUser("Ana"), cart({{.ItemID = item, .Quantity = 1}})).ID), "");
  // An accepted web order gives its own language, whatever the request's.
  EXPECT_EQ(
      lang(
          order({.ClientLang = "es", .WebAccept = store::WebAccept{.WebOrderID = webOrder("en"), .Subtotal = 800}}).ID),
      "en");
  EXPECT_EQ(
      lang(
          order({.ClientLang = "es", .WebAccept = store::WebAccept{.WebOrderID = webOrder("xx"), .Subtotal = 800}}).ID),
      "");

  // Writing the language does not give the order another version.
  const std::int64_t plain = order({}).ID;
  // The direct update repeats what the order step does to the column, so an equal change_seq
  // before and after shows that this column does not trigger a new version.
  const std::int64_t seq = scalar("SELECT change_seq FROM orders WHERE id = " + id(plain));
  exec("UPDATE orders SET client_lang = 'en' WHERE id = " + id(plain));
  EXPECT_EQ(scalar("SELECT change_seq FROM orders WHERE id = " + id(plain)), seq);

  // A missing web order fails the creation: nothing is written.
  const std::int64_t before = count("orders");
  // The language lookup runs inside the creating transaction, so its NotFound must also undo the
  // order row already inserted.
  EXPECT_THROW(order({.ClientLang = "en", .WebAccept = store::WebAccept{999999}}), NotFound);
  EXPECT_EQ(count("orders"), before);
}

}  // namespace
}  // namespace corvanel::store::sqlite
