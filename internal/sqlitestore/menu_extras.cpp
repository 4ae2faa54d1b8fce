// An item's extras (extra columns, tags, options, allergens, stock count),
// the establishment's menu tags and the suggested pairings of items.

#include "sqlitestore/menu_extras.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <optional>
#include <string>

#include "netutil/text.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/menu_write.h"
#include "store/menu_rules.h"

namespace corvanel::store::sqlite {

namespace {

// These limits are inclusive, so 99999 kcal passes and 100000 is refused. All but kMaxStock are
// tested by extraColumnsInBounds before the first write; kMaxStock is tested at the end of
// writeMenuExtras, and only when the caller asks for the stock to be written.
constexpr int kMaxKcal = 99999;
constexpr int kMinPrepMinutes = 1;
constexpr int kMaxPrepMinutes = 600;
// Counting code points keeps accented text from using up the limit faster: "Café" counts as 4,
// though it takes 5 bytes in UTF-8.
constexpr std::size_t kMaxServing = 40;    // code points
constexpr std::size_t kMaxImageAlt = 160;  // code points
constexpr int kMaxStock = 99999;

// Binds the value, or NULL when absent.
template <class T>
void bindOptional(SQLite::Statement& st, int index, const std::optional<T>& value) {
  if (value) {
    st.bind(index, *value);
  } else {
    // The one-argument bind sets the parameter to NULL, so an absent value clears the column
    // instead of keeping what it held.
    st.bind(index);
  }
}

// The bounds checked before anything of the item is written.
bool extraColumnsInBounds(const store::MenuItem& item) {
  // An absent value passes every check here. Zero kcal is valid, while zero preparation minutes is
  // not, because that range starts at 1.
  if (item.Kcal && (*item.Kcal < 0 || *item.Kcal > kMaxKcal)) return false;
  if (item.PrepMinutes && (*item.PrepMinutes < kMinPrepMinutes || *item.PrepMinutes > kMaxPrepMinutes)) return false;
  return netutil::RuneCount(item.Serving) <= kMaxServing && netutil::RuneCount(item.ImageAlt) <= kMaxImageAlt;
}

}  // namespace

// Reads five adjacent columns starting at `first`, so a query must select id, establishment_id,
// name, color and position in exactly this order.
store::MenuTag scanMenuTag(SQLite::Statement& st, int first) {
  return {.ID = st.getColumn(first).getInt64(),
          .EstablishmentID = st.getColumn(first + 1).getInt64(),
          .Name = st.getColumn(first + 2).getString(),
          .Color = st.getColumn(first + 3).getString(),
          .Position = st.getColumn(first + 4).getInt()};
}

// The price is read from first + 4 and the kind from first + 5, the reverse of the field order
// below. Designated initializers must follow the struct's declaration, so the indices carry the
// query's order; changing the SELECT means changing them too.
store::MenuOption scanMenuOption(SQLite::Statement& st, int first) {
  return {.ID = st.getColumn(first).getInt64(),
          .ItemID = st.getColumn(first + 1).getInt64(),
          .GroupName = st.getColumn(first + 2).getString(),
          .Name = st.getColumn(first + 3).getString(),
          .Kind = st.getColumn(first + 5).getString(),
          .PriceDeltaCents = st.getColumn(first + 4).getInt64(),
          .Position = st.getColumn(first + 6).getInt()};
}

store::MenuAllergen scanMenuAllergen(SQLite::Statement& st, int first) {
  return {.Code = st.getColumn(first).getString(), .Level = st.getColumn(first + 1).getString()};
}

// Appends to the item's lists without clearing them, so they should be empty on entry; a second
// load would double them. ID and EstablishmentID must already be set, since the queries filter by
// them.
void loadMenuExtras(db::Conn& conn, store::MenuItem& item) {
  try {
    {
      // The join also checks the tag's own establishment, so a link to a tag of another
      // establishment is left out of the result.
      db::Stmt st = conn.Prepare(
          "SELECT t.id, t.establishment_id, t.name, t.color, t.position FROM menu_item_tags it "
          "JOIN menu_tags t ON t.id = it.tag_id WHERE it.item_id = ? AND t.establishment_id = ? "
          "ORDER BY t.position, t.id");
      st->bind(1, item.ID);
      st->bind(2, item.EstablishmentID);
      while (st->executeStep()) item.Tags.push_back(scanMenuTag(*st, 0));
    }
    {
      db::Stmt st = conn.Prepare(
          "SELECT id, item_id, group_name, name, price_delta_cents, kind, position FROM menu_item_options "
          "WHERE item_id = ? ORDER BY position, id");
      st->bind(1, item.ID);
      while (st->executeStep()) item.Options.push_back(scanMenuOption(*st, 0));
    }
  } catch (...) {
    passError();
  }
  // Called outside the try because it turns its own errors through passError; inside, they would
  // go through it twice.
  loadMenuAllergens(conn, item);
}

// Allergens come in the order of the allergens table, not the order they were saved in. The inner
// join drops a row whose code is not in that table.
void loadMenuAllergens(db::Conn& conn, store::MenuItem& item) {
  try {
    db::Stmt st = conn.Prepare(
        "SELECT a.allergen, a.level FROM menu_item_allergens a JOIN allergens c ON c.code = a.allergen "
        "WHERE a.item_id = ? ORDER BY c.position");
    st->bind(1, item.ID);
    while (st->executeStep()) item.Allergens.push_back(scanMenuAllergen(*st, 0));
  } catch (...) {
    passError();
  }
}

// Writes the extras of an item whose row already exists, replacing its tags, options and allergens
// whole. It opens no transaction, yet it can throw Conflict after rows were deleted, so the caller
// must run it inside one and let the exception undo the earlier steps.
void writeMenuExtras(db::Conn& conn, std::int64_t establishmentID, const store::MenuItem& item) {
  if (!extraColumnsInBounds(item)) throw Conflict();

  menuExec(conn,
           "UPDATE menu_items SET video_path = ?, featured = ?, promo_price_cents = ?, promo_from = ?, "
           "promo_until = ?, kcal = ?, serving = ?, prep_minutes = ?, image_alt = ? "
           "WHERE id = ? AND establishment_id = ?",
           [&](SQLite::Statement& st) {
             bindOptional(st, 1, item.VideoPath);
             st.bind(2, item.Featured ? 1 : 0);
             bindOptional(st, 3, item.PromoPriceCents);
             bindOptional(st, 4, item.PromoFrom);
             bindOptional(st, 5, item.PromoUntil);
             bindOptional(st, 6, item.Kcal);
             st.bind(7, item.Serving);
             bindOptional(st, 8, item.PrepMinutes);
             st.bind(9, item.ImageAlt);
             st.bind(10, item.ID);
             st.bind(11, establishmentID);
           });

  try {
    // The old links go first and the given list is inserted afresh, so an empty Tags leaves the
    // item with none.
    db::Stmt st = conn.Prepare("DELETE FROM menu_item_tags WHERE item_id = ?");
    st->bind(1, item.ID);
    st->exec();
  } catch (...) {
    passError();
  }
  for (const store::MenuTag& tag : item.Tags) {
    // A tag of another establishment selects no row, so nothing is inserted.
    menuExec(conn, "INSERT INTO menu_item_tags (item_id, tag_id) SELECT ?, id FROM menu_tags "
                   "WHERE id = ? AND establishment_id = ?",
             [&](SQLite::Statement& st) {
               st.bind(1, item.ID);
               st.bind(2, tag.ID);
               st.bind(3, establishmentID);
             });
  }

  try {
    {
      db::Stmt st = conn.Prepare("DELETE FROM menu_item_options WHERE item_id = ?");
      st->bind(1, item.ID);
      st->exec();
    }
    // Positions come from the list order and option.Position is ignored: three options get 0, 1
    // and 2, and loadMenuExtras reads them back in that order.
    int position = 0;
    for (const store::MenuOption& option : item.Options) {
      // The kind is checked option by option. A bad third option is found after the old rows are
      // gone and two new ones are in, which only the caller's rollback can undo.
      if (option.Kind != "variation" && option.Kind != "addon") throw Conflict();
      db::Stmt st = conn.Prepare(
          "INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind, position) "
          "VALUES (?, ?, ?, ?, ?, ?)");
      st->bind(1, item.ID);
      st->bind(2, option.GroupName);
      st->bind(3, option.Name);
      st->bind(4, option.PriceDeltaCents);
      st->bind(5, option.Kind);
      st->bind(6, position++);
      st->exec();
    }
  } catch (...) {
    passError();
  }

  writeMenuAllergens(conn, item.ID, item.Allergens);

  // Without WriteStock the count stays as it is, so saving other fields does not overwrite units
  // taken by orders: an item loaded at 5 and since sold down to 3 stays at 3.
  if (!item.WriteStock) return;
  // An absent quantity is valid and stores NULL, which means the item is not counted. Zero is
  // different: the item is counted and has nothing left to sell.
  if (item.StockQty && (*item.StockQty < 0 || *item.StockQty > kMaxStock)) throw Conflict();
  menuExec(conn, "UPDATE menu_items SET stock_qty = ? WHERE id = ? AND establishment_id = ?",
           [&](SQLite::Statement& st) {
             bindOptional(st, 1, item.StockQty);
             st.bind(2, item.ID);
             st.bind(3, establishmentID);
           });
}

void writeMenuAllergens(db::Conn& conn, std::int64_t itemID, const std::vector<store::MenuAllergen>& allergens) {
  // Normalizing comes before the delete, so a refused list leaves the stored rows untouched. The
  // rows inserted below come from the normalized list, not from the argument.
  const std::optional<std::vector<store::MenuAllergen>> normalized = NormalizeAllergens(allergens);
  if (!normalized) throw Conflict();
  try {
    {
      db::Stmt st = conn.Prepare("DELETE FROM menu_item_allergens WHERE item_id = ?");
      st->bind(1, itemID);
      st->exec();
    }
    for (const store::MenuAllergen& a : *normalized) {
      db::Stmt st = conn.Prepare("INSERT INTO menu_item_allergens (item_id, allergen, level) VALUES (?, ?, ?)");
      st->bind(1, itemID);
      st->bind(2, a.Code);
      st->bind(3, a.Level);
      st->exec();
    }
  } catch (...) {
    passError();
  }
}

void MenuExtrasArea::DeleteMenuTag(std::int64_t establishmentID, std::int64_t tagID) {
  // The establishment is part of the condition, so a tag id belonging to another establishment
  // deletes nothing.
  menuWrite(ctx_, "DELETE FROM menu_tags WHERE id = ? AND establishment_id = ?", [&](SQLite::Statement& st) {
    st.bind(1, tagID);
    st.bind(2, establishmentID);
  });
}

std::vector<store::MenuTag> MenuExtrasArea::MenuTags(std::int64_t establishmentID) {
  try {
    std::vector<store::MenuTag> out;
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(
        "SELECT id, establishment_id, name, color, position FROM menu_tags WHERE establishment_id = ? "
        "ORDER BY position, id");
    st->bind(1, establishmentID);
    while (st->executeStep()) {
      out.push_back({.ID = st->getColumn(0).getInt64(),
                     .EstablishmentID = st->getColumn(1).getInt64(),
                     .Name = st->getColumn(2).getString(),
                     .Color = st->getColumn(3).getString(),
                     .Position = st->getColumn(4).getInt()});
    }
    return out;
  } catch (...) {
    // No return follows, so passError has to leave by throwing.
    passError();
  }
}

// An ID of 0 means a new tag, which is inserted and gets its row id written back into `tag`. Any
// other ID updates that row, within the establishment only. If the insert throws, tag.ID stays 0.
void MenuExtrasArea::SaveMenuTag(std::int64_t establishmentID, store::MenuTag& tag) {
  if (tag.ID != 0) {
    menuWrite(ctx_, "UPDATE menu_tags SET name = ?, color = ?, position = ? WHERE id = ? AND establishment_id = ?",
              [&](SQLite::Statement& st) {
                st.bind(1, tag.Name);
                st.bind(2, tag.Color);
                st.bind(3, tag.Position);
                st.bind(4, tag.ID);
                st.bind(5, establishmentID);
              });
    return;
  }
  tag.ID = withStep("create menu tag", [&] {
    StoreConn conn = ctx_.Write();
    db::Stmt st = conn.Prepare("INSERT INTO menu_tags (establishment_id, name, color, position) VALUES (?, ?, ?, ?)");
    st->bind(1, establishmentID);
    st->bind(2, tag.Name);
    st->bind(3, tag.Color);
    st->bind(4, tag.Position);
    st->exec();
    // SQLite keeps the last row id per connection, so it must be read from the connection that did
    // the insert, before another insert runs on it.
    return conn->getLastInsertRowid();
  });
}

// One query covers the whole menu. An item without pairings has no key in the map, and a pairing
// appears only while both of its items exist in the establishment.
std::map<std::int64_t, std::vector<std::int64_t>> MenuExtrasArea::MenuPairings(std::int64_t establishmentID) {
  return withStep("list menu pairings", [&] {
    std::map<std::int64_t, std::vector<std::int64_t>> out;
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(
        "SELECT p.item_id, p.paired_item_id FROM menu_item_pairings p "
        "JOIN menu_items i ON i.id = p.item_id AND i.establishment_id = p.establishment_id "
        "JOIN menu_items s ON s.id = p.paired_item_id AND s.establishment_id = p.establishment_id "
        "WHERE p.establishment_id = ? ORDER BY p.item_id, p.position, p.paired_item_id");
    st->bind(1, establishmentID);
    while (st->executeStep()) out[st->getColumn(0).getInt64()].push_back(st->getColumn(1).getInt64());
    return out;
  });
}

void MenuExtrasArea::SetItemPairings(std::int64_t establishmentID, std::int64_t itemID,
                                     const std::vector<std::int64_t>& pairedIDs) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id : pairedIDs) {
    // Drops invalid ids, the item itself and repeats, keeping the first appearance: for item 7,
    // the list 3, 7, 3, 0, 5 becomes 3, 5, stored at positions 0 and 1.
    if (id <= 0 || id == itemID || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
  }
  // The limit applies to the cleaned list, so repeats do not count towards it, and it is tested
  // before the writer is taken.
  if (ids.size() > store::MaxItemPairings) throw Conflict();

  StoreConn conn = ctx_.Write();
  // The optional lets the transaction begin inside withStep and still live until the commit at the
  // end. Being declared after `conn`, it is also destroyed before it.
  std::optional<WriteTx> tx;
  withStep("begin menu pairings", [&] { tx.emplace(conn); });
  const std::int64_t found = withStep("find menu item", [&] {
    db::Stmt st = conn.Prepare("SELECT COUNT(*) FROM menu_items WHERE id = ? AND establishment_id = ?");
    st->bind(1, itemID);
    st->bind(2, establishmentID);
    // COUNT(*) yields one row even when nothing matches, so the column can be read without testing
    // the result.
    st->executeStep();
    return st->getColumn(0).getInt64();
  });
  // The insert below checks only the paired id against the establishment. Without this test,
  // pairings could be written for an item that is not the establishment's.
  if (found == 0) throw NotFound();
  withStep("clear menu pairings", [&] {
    db::Stmt st = conn.Prepare("DELETE FROM menu_item_pairings WHERE establishment_id = ? AND item_id = ?");
    st->bind(1, establishmentID);
    st->bind(2, itemID);
    st->exec();
  });
  int position = 0;
  for (std::int64_t id : ids) {
    // An id that is not an item of the establishment selects no row.
    menuExec(conn,
             "INSERT INTO menu_item_pairings (establishment_id, item_id, paired_item_id, position) "
             "SELECT ?, ?, id, ? FROM menu_items WHERE id = ? AND establishment_id = ?",
             [&](SQLite::Statement& st) {
               st.bind(1, establishmentID);
               st.bind(2, itemID);
               st.bind(3, position);
               st.bind(4, id);
               st.bind(5, establishmentID);
             });
    // The position follows the cleaned list, not the rows inserted. MenuPairings only sorts by it,
    // so a gap would do no harm.
    ++position;
  }
  withStep("commit menu pairings", [&] { tx->Commit(); });
}

}  // namespace corvanel::store::sqlite
