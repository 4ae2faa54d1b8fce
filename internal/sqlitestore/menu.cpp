// The menu: categories and items, their display order and their moves.

#include "sqlitestore/menu.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "db/db.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/menu_extras.h"
#include "sqlitestore/menu_write.h"

namespace corvanel::store::sqlite {

namespace {

// The columns scanCategory reads, in its order.
#define CATEGORY_COLUMNS                                                                                      \
  "SELECT id, establishment_id, name, sort_order, created_at, updated_at, station_id, available_days, "       \
  "available_from, available_until FROM menu_categories "

// The columns scanItem reads, in its order.
#define ITEM_COLUMNS                                                                                          \
  "SELECT id, establishment_id, category_id, name, description, price_cents, image_path, available, "         \
  "sort_order, created_at, updated_at, video_path, featured, promo_price_cents, promo_from, promo_until, "    \
  "kcal, serving, prep_minutes, stock_qty, image_alt FROM menu_items "

// Display order of categories, and of the items of a category.
#define DISPLAY_ORDER " ORDER BY sort_order, name, id"

// The day mask of a category available every day.
constexpr int kEveryDay = 127;

std::optional<int> optionalInt(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt();
}

// The schedule in the columns available_days, available_from and
// available_until from `first` on; nothing for the stored "no schedule"
// (every day with both times empty).
std::optional<store::MenuSchedule> scanSchedule(SQLite::Statement& st, int first) {
  store::MenuSchedule s{.Days = st.getColumn(first).getInt(),
                        .Opens = st.getColumn(first + 1).getString(),
                        .Closes = st.getColumn(first + 2).getString()};
  if (s.Days == kEveryDay && s.Opens.empty() && s.Closes.empty()) return std::nullopt;
  return s;
}

store::MenuCategory scanCategory(SQLite::Statement& st) {
  store::MenuCategory c;
  c.ID = st.getColumn(0).getInt64();
  c.EstablishmentID = st.getColumn(1).getInt64();
  c.Name = st.getColumn(2).getString();
  c.SortOrder = st.getColumn(3).getInt();
  c.CreatedAt = parseTime(st.getColumn(4).getString());
  c.UpdatedAt = parseTime(st.getColumn(5).getString());
  c.StationID = optionalID(st.getColumn(6));
  c.Schedule = scanSchedule(st, 7);
  return c;
}

store::MenuItem scanItem(SQLite::Statement& st) {
  store::MenuItem it;
  it.ID = st.getColumn(0).getInt64();
  it.EstablishmentID = st.getColumn(1).getInt64();
  it.CategoryID = st.getColumn(2).getInt64();
  it.Name = st.getColumn(3).getString();
  it.Description = st.getColumn(4).getString();
  it.PriceCents = st.getColumn(5).getInt64();
  it.ImagePath = optionalText(st.getColumn(6));
  it.Available = st.getColumn(7).getInt() != 0;
  it.SortOrder = st.getColumn(8).getInt();
  it.CreatedAt = parseTime(st.getColumn(9).getString());
  it.UpdatedAt = parseTime(st.getColumn(10).getString());
  it.VideoPath = optionalText(st.getColumn(11));
  it.Featured = st.getColumn(12).getInt() != 0;
  it.PromoPriceCents = optionalID(st.getColumn(13));
  it.PromoFrom = optionalText(st.getColumn(14));
  it.PromoUntil = optionalText(st.getColumn(15));
  it.Kcal = optionalInt(st.getColumn(16));
  it.Serving = st.getColumn(17).getString();
  it.PrepMinutes = optionalInt(st.getColumn(18));
  it.StockQty = optionalInt(st.getColumn(19));
  it.ImageAlt = st.getColumn(20).getString();
  return it;
}

void bindOptionalText(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) {
    st.bind(index, *value);
  } else {
    st.bind(index);
  }
}

// A read transaction on `conn`: one snapshot for every read of the
// operation. Inside a unit of work the unit's transaction is the snapshot, so
// nothing is begun or committed. A reader handed back inside a transaction
// is rolled back, so every early way out ends it.
void beginRead(StoreConn& conn) {
  if (!conn.Joined()) conn.Exec("BEGIN");
}
void commitRead(StoreConn& conn) {
  if (!conn.Joined()) conn.Exec("COMMIT");
}

// Begins the write transaction of one operation; a failure passes unwrapped.
void beginWrite(StoreConn& conn, std::optional<WriteTx>& tx) {
  try {
    tx.emplace(conn);
  } catch (...) {
    passError();
  }
}

// The image_path of the establishment's item; NotFound ("find item image")
// when there is no such item.
std::optional<std::string> itemImage(db::Conn& conn, std::int64_t establishmentID, std::int64_t itemID) {
  return withStep("find item image", [&] {
    db::Stmt st = conn.Prepare("SELECT image_path FROM menu_items WHERE id = ? AND establishment_id = ?");
    st->bind(1, itemID);
    st->bind(2, establishmentID);
    if (!st->executeStep()) throw NotFound();
    return optionalText(st->getColumn(0));
  });
}

// One sibling of a move: its id and sort order.
struct Sibling {
  std::int64_t id;
  int sortOrder;
};

// The extras of every item of the establishment in three queries, each row
// appended to the item with its id in `items` (rows of other items are
// skipped). The lists come out as loadMenuExtras makes them for each item:
// tags of the item's own establishment by tag position then id, options by
// position then id, allergens in allergen-list order.
void loadEstablishmentExtras(db::Conn& conn, std::int64_t establishmentID,
                             const std::unordered_map<std::int64_t, store::MenuItem*>& items) {
  const auto find = [&](std::int64_t id) -> store::MenuItem* {
    auto at = items.find(id);
    return at == items.end() ? nullptr : at->second;
  };
  try {
    {
      db::Stmt st = conn.Prepare(
          "SELECT it.item_id, t.id, t.establishment_id, t.name, t.color, t.position FROM menu_item_tags it "
          "JOIN menu_items i ON i.id = it.item_id JOIN menu_tags t ON t.id = it.tag_id "
          "WHERE i.establishment_id = ?1 AND t.establishment_id = ?1 ORDER BY it.item_id, t.position, t.id");
      st->bind(1, establishmentID);
      while (st->executeStep()) {
        store::MenuItem* item = find(st->getColumn(0).getInt64());
        if (item == nullptr) continue;
        item->Tags.push_back(scanMenuTag(*st, 1));
      }
    }
    {
      db::Stmt st = conn.Prepare(
          "SELECT o.id, o.item_id, o.group_name, o.name, o.price_delta_cents, o.kind, o.position "
          "FROM menu_item_options o JOIN menu_items i ON i.id = o.item_id WHERE i.establishment_id = ? "
          "ORDER BY o.item_id, o.position, o.id");
      st->bind(1, establishmentID);
      while (st->executeStep()) {
        store::MenuItem* item = find(st->getColumn(1).getInt64());
        if (item == nullptr) continue;
        item->Options.push_back(scanMenuOption(*st, 0));
      }
    }
    {
      db::Stmt st = conn.Prepare(
          "SELECT a.item_id, a.allergen, a.level FROM menu_item_allergens a "
          "JOIN allergens c ON c.code = a.allergen JOIN menu_items i ON i.id = a.item_id "
          "WHERE i.establishment_id = ? ORDER BY a.item_id, c.position");
      st->bind(1, establishmentID);
      while (st->executeStep()) {
        store::MenuItem* item = find(st->getColumn(0).getInt64());
        if (item == nullptr) continue;
        item->Allergens.push_back(scanMenuAllergen(*st, 1));
      }
    }
  } catch (...) {
    passError();
  }
}

// Moves the entry `id` of `siblings` (in display order) one place in
// `direction`, through `updateSQL` (parameters: sort order, updated at,
// establishment, id). NotFound when the id is not among them; nothing
// changes when it has no neighbour that way.
void moveAmong(db::Conn& conn, const std::vector<Sibling>& siblings, const char* updateSQL,
               std::int64_t establishmentID, std::int64_t id, int direction, const std::string& now) {
  const auto at = std::find_if(siblings.begin(), siblings.end(), [&](const Sibling& s) { return s.id == id; });
  if (at == siblings.end()) throw NotFound();
  const std::ptrdiff_t from = at - siblings.begin();
  const std::ptrdiff_t to = from + direction;
  if (to < 0 || to >= static_cast<std::ptrdiff_t>(siblings.size())) return;

  const auto set = [&](std::int64_t rowID, int sortOrder) {
    menuExec(conn, updateSQL, [&](SQLite::Statement& st) {
      st.bind(1, sortOrder);
      st.bind(2, now);
      st.bind(3, establishmentID);
      st.bind(4, rowID);
    });
  };
  const Sibling& moved = siblings[static_cast<std::size_t>(from)];
  const Sibling& neighbour = siblings[static_cast<std::size_t>(to)];
  if (moved.sortOrder != neighbour.sortOrder) {
    set(moved.id, neighbour.sortOrder);
    set(neighbour.id, moved.sortOrder);
    return;
  }
  // A tie, which display order breaks by name and id: number every sibling
  // by its place, the two exchanging theirs.
  for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(siblings.size()); ++k) {
    std::ptrdiff_t place = k;
    if (k == from) place = to;
    if (k == to) place = from;
    set(siblings[static_cast<std::size_t>(k)].id, static_cast<int>(place + 1));
  }
}

// The siblings selected by `sql` (parameters bound by `bind`), in display
// order; failures pass unwrapped.
template <class Bind>
std::vector<Sibling> siblingsOf(db::Conn& conn, const char* sql, Bind bind) {
  try {
    std::vector<Sibling> out;
    db::Stmt st = conn.Prepare(sql);
    bind(*st);
    while (st->executeStep()) out.push_back({st->getColumn(0).getInt64(), st->getColumn(1).getInt()});
    return out;
  } catch (...) {
    passError();
  }
}

void checkDirection(int direction) {
  if (direction != -1 && direction != 1) throw Conflict();
}

}  // namespace

std::vector<store::MenuSection> MenuArea::Menu(std::int64_t establishmentID) {
  StoreConn conn = ctx_.Read();
  withStep("begin menu", [&] { beginRead(conn); });

  std::vector<store::MenuSection> sections;
  std::unordered_map<std::int64_t, std::size_t> sectionOf;  // category id → place in sections
  withStep("list categories", [&] {
    db::Stmt st = conn.Prepare(CATEGORY_COLUMNS "WHERE establishment_id = ?" DISPLAY_ORDER);
    st->bind(1, establishmentID);
    while (st->executeStep()) {
      store::MenuSection section;
      section.Category = scanCategory(*st);
      sectionOf.emplace(section.Category.ID, sections.size());
      sections.push_back(std::move(section));
    }
  });
  withStep("list items", [&] {
    db::Stmt st = conn.Prepare(ITEM_COLUMNS "WHERE establishment_id = ? ORDER BY category_id, sort_order, name, id");
    st->bind(1, establishmentID);
    while (st->executeStep()) {
      auto at = sectionOf.find(st->getColumn(2).getInt64());
      if (at == sectionOf.end()) continue;
      sections[at->second].Items.push_back(scanItem(*st));
    }
  });

  // Every item is in place now, so pointers to them stay valid.
  std::unordered_map<std::int64_t, store::MenuItem*> items;
  for (store::MenuSection& section : sections) {
    for (store::MenuItem& item : section.Items) items.emplace(item.ID, &item);
  }
  if (!items.empty()) loadEstablishmentExtras(conn, establishmentID, items);

  withStep("commit menu read", [&] { commitRead(conn); });
  return sections;
}

// Reads what taking an order needs in four queries on one snapshot. The
// display orders are made here rather than by the queries: SQLite would sort
// every row with its whole record, which cost more than the reads themselves.
std::vector<store::MenuSection> MenuArea::OrderingMenu(std::int64_t establishmentID) {
  StoreConn conn = ctx_.Read();
  withStep("begin menu", [&] { beginRead(conn); });

  std::vector<store::MenuSection> sections;
  std::unordered_map<std::int64_t, std::size_t> sectionOf;  // category id → place in sections
  withStep("list categories", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT id, name, available_days, available_from, available_until FROM menu_categories "
        "WHERE establishment_id = ?" DISPLAY_ORDER);
    st->bind(1, establishmentID);
    while (st->executeStep()) {
      store::MenuSection section;
      section.Category.ID = st->getColumn(0).getInt64();
      section.Category.EstablishmentID = establishmentID;
      section.Category.Name = st->getColumn(1).getString();
      section.Category.Schedule = scanSchedule(*st, 2);
      sectionOf.emplace(section.Category.ID, sections.size());
      sections.push_back(std::move(section));
    }
  });

  // Items in display order within their category: sort order, then name
  // byte for byte (as SQLite's BINARY collation compares), then id.
  withStep("list items", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT id, category_id, name, description, price_cents, available, promo_price_cents, promo_from, "
        "promo_until, stock_qty, sort_order FROM menu_items WHERE establishment_id = ?");
    st->bind(1, establishmentID);
    while (st->executeStep()) {
      auto at = sectionOf.find(st->getColumn(1).getInt64());
      if (at == sectionOf.end()) continue;
      store::MenuItem& it = sections[at->second].Items.emplace_back();
      it.ID = st->getColumn(0).getInt64();
      it.EstablishmentID = establishmentID;
      it.CategoryID = st->getColumn(1).getInt64();
      it.Name = st->getColumn(2).getString();
      it.Description = st->getColumn(3).getString();
      it.PriceCents = st->getColumn(4).getInt64();
      it.Available = st->getColumn(5).getInt() != 0;
      it.PromoPriceCents = optionalID(st->getColumn(6));
      it.PromoFrom = optionalText(st->getColumn(7));
      it.PromoUntil = optionalText(st->getColumn(8));
      it.StockQty = optionalInt(st->getColumn(9));
      it.SortOrder = st->getColumn(10).getInt();
    }
  });
  std::size_t count = 0;
  for (store::MenuSection& section : sections) {
    std::sort(section.Items.begin(), section.Items.end(), [](const store::MenuItem& a, const store::MenuItem& b) {
      if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
      if (const int c = a.Name.compare(b.Name); c != 0) return c < 0;
      return a.ID < b.ID;
    });
    count += section.Items.size();
  }

  // Every item is in place now, so pointers to them stay valid.
  std::unordered_map<std::int64_t, store::MenuItem*> items;
  items.reserve(count);
  for (store::MenuSection& section : sections) {
    for (store::MenuItem& item : section.Items) items.emplace(item.ID, &item);
  }
  const auto find = [&](std::int64_t id) -> store::MenuItem* {
    auto at = items.find(id);
    return at == items.end() ? nullptr : at->second;
  };
  if (!items.empty()) {
    // Options by position then id (sorted below).
    withStep("list item options", [&] {
      db::Stmt st = conn.Prepare(
          "SELECT o.id, o.item_id, o.group_name, o.name, o.price_delta_cents, o.kind, o.position "
          "FROM menu_item_options o JOIN menu_items i ON i.id = o.item_id WHERE i.establishment_id = ?");
      st->bind(1, establishmentID);
      while (st->executeStep()) {
        store::MenuItem* item = find(st->getColumn(1).getInt64());
        if (item != nullptr) item->Options.push_back(scanMenuOption(*st, 0));
      }
    });
    // Allergens in allergen-list order (the list's positions are the
    // allergens table's); a code outside the list is left out.
    withStep("list item allergens", [&] {
      std::unordered_map<std::string, int> position;
      {
        db::Stmt st = conn.Prepare("SELECT code, position FROM allergens");
        while (st->executeStep()) position.emplace(st->getColumn(0).getString(), st->getColumn(1).getInt());
      }
      db::Stmt st = conn.Prepare(
          "SELECT a.item_id, a.allergen, a.level FROM menu_item_allergens a "
          "JOIN menu_items i ON i.id = a.item_id WHERE i.establishment_id = ?");
      st->bind(1, establishmentID);
      while (st->executeStep()) {
        store::MenuItem* item = find(st->getColumn(0).getInt64());
        if (item == nullptr) continue;
        store::MenuAllergen a = scanMenuAllergen(*st, 1);
        if (position.count(a.Code) != 0) item->Allergens.push_back(std::move(a));
      }
      for (auto& [id, item] : items) {
        std::stable_sort(item->Allergens.begin(), item->Allergens.end(),
                         [&](const store::MenuAllergen& a, const store::MenuAllergen& b) {
                           return position.at(a.Code) < position.at(b.Code);
                         });
      }
    });
    for (auto& [id, item] : items) {
      std::sort(item->Options.begin(), item->Options.end(), [](const store::MenuOption& a, const store::MenuOption& b) {
        return a.Position != b.Position ? a.Position < b.Position : a.ID < b.ID;
      });
    }
  }

  withStep("commit menu read", [&] { commitRead(conn); });
  return sections;
}

store::MenuItem MenuArea::Item(std::int64_t establishmentID, std::int64_t itemID) {
  StoreConn conn = ctx_.Read();
  try {
    beginRead(conn);
  } catch (...) {
    passError();
  }
  store::MenuItem item = withStep("read item", [&] {
    db::Stmt st = conn.Prepare(ITEM_COLUMNS "WHERE establishment_id = ? AND id = ?");
    st->bind(1, establishmentID);
    st->bind(2, itemID);
    if (!st->executeStep()) throw NotFound();
    return scanItem(*st);
  });
  loadMenuExtras(conn, item);
  try {
    commitRead(conn);
  } catch (...) {
    passError();
  }
  return item;
}

store::MenuCategory MenuArea::CreateCategory(std::int64_t establishmentID, std::string_view name) {
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  beginWrite(conn, tx);
  const std::int64_t id = withStep("create category", [&] {
    db::Stmt st = conn.Prepare(
        "INSERT INTO menu_categories (establishment_id, name, sort_order) "
        "SELECT ?1, ?2, COALESCE(MAX(sort_order), 0) + 1 FROM menu_categories WHERE establishment_id = ?1");
    st->bind(1, establishmentID);
    st->bind(2, std::string(name));
    st->exec();
    return conn->getLastInsertRowid();
  });
  store::MenuCategory category = withStep("read category", [&] {
    db::Stmt st = conn.Prepare(CATEGORY_COLUMNS "WHERE establishment_id = ? AND id = ?");
    st->bind(1, establishmentID);
    st->bind(2, id);
    if (!st->executeStep()) throw NotFound();
    return scanCategory(*st);
  });
  withStep("commit category", [&] { tx->Commit(); });
  return category;
}

void MenuArea::RenameCategory(std::int64_t establishmentID, std::int64_t categoryID, std::string_view name) {
  menuWrite(ctx_, "UPDATE menu_categories SET name = ?, updated_at = ? WHERE id = ? AND establishment_id = ?",
            [&](SQLite::Statement& st) {
              st.bind(1, std::string(name));
              st.bind(2, stamp(ctx_.Now()));
              st.bind(3, categoryID);
              st.bind(4, establishmentID);
            });
}

void MenuArea::DeleteCategory(std::int64_t establishmentID, std::int64_t categoryID) {
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  beginWrite(conn, tx);
  withStep("find category", [&] {
    db::Stmt st = conn.Prepare("SELECT 1 FROM menu_categories WHERE id = ? AND establishment_id = ?");
    st->bind(1, categoryID);
    st->bind(2, establishmentID);
    if (!st->executeStep()) throw NotFound();
  });
  const std::int64_t items = [&] {
    try {
      db::Stmt st = conn.Prepare("SELECT COUNT(*) FROM menu_items WHERE establishment_id = ? AND category_id = ?");
      st->bind(1, establishmentID);
      st->bind(2, categoryID);
      st->executeStep();
      return st->getColumn(0).getInt64();
    } catch (...) {
      passError();
    }
  }();
  if (items > 0) throw Conflict();
  menuExec(conn, "DELETE FROM menu_categories WHERE id = ? AND establishment_id = ?", [&](SQLite::Statement& st) {
    st.bind(1, categoryID);
    st.bind(2, establishmentID);
  });
  withStep("commit delete category", [&] { tx->Commit(); });
}

void MenuArea::CreateItem(std::int64_t establishmentID, store::MenuItem& item) {
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  beginWrite(conn, tx);
  // Taken from the category row, so a category of another establishment
  // selects nothing and nothing is inserted.
  const int inserted = withStep("create item", [&] {
    db::Stmt st = conn.Prepare(
        "INSERT INTO menu_items (establishment_id, category_id, name, description, price_cents, image_path, "
        "available, sort_order) "
        "SELECT c.establishment_id, c.id, ?1, ?2, ?3, ?4, ?5, (SELECT COALESCE(MAX(m.sort_order), 0) + 1 "
        "FROM menu_items m WHERE m.category_id = c.id AND m.establishment_id = c.establishment_id) "
        "FROM menu_categories c WHERE c.id = ?6 AND c.establishment_id = ?7");
    st->bind(1, item.Name);
    st->bind(2, item.Description);
    st->bind(3, item.PriceCents);
    bindOptionalText(*st, 4, item.ImagePath);
    st->bind(5, item.Available ? 1 : 0);
    st->bind(6, item.CategoryID);
    st->bind(7, establishmentID);
    return st->exec();
  });
  if (inserted == 0) throw NotFound();

  // At creation the stock count is always written: absent means not controlled.
  store::MenuItem stored = item;
  stored.ID = conn->getLastInsertRowid();
  stored.EstablishmentID = establishmentID;
  stored.WriteStock = true;
  writeMenuExtras(conn, establishmentID, stored);
  withStep("commit item", [&] { tx->Commit(); });
  item.ID = stored.ID;
  item.EstablishmentID = establishmentID;
}

std::optional<std::string> MenuArea::UpdateItem(std::int64_t establishmentID, store::MenuItem& item,
                                                bool keepPhoto) {
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  beginWrite(conn, tx);
  std::optional<std::string> stored = itemImage(conn, establishmentID, item.ID);

  // SET expressions read the row as it was, so the category test sees the
  // old category_id; a target category of another establishment matches no
  // row.
  menuExec(conn,
           "UPDATE menu_items SET name = ?1, description = ?2, price_cents = ?3, "
           "image_path = CASE WHEN ?4 THEN image_path ELSE ?5 END, available = ?6, "
           "sort_order = CASE WHEN category_id = ?7 THEN sort_order ELSE (SELECT COALESCE(MAX(m.sort_order), 0) + 1 "
           "FROM menu_items m WHERE m.category_id = ?7 AND m.establishment_id = ?9) END, "
           "category_id = ?7, updated_at = ?8 "
           "WHERE id = ?10 AND establishment_id = ?9 "
           "AND EXISTS (SELECT 1 FROM menu_categories c WHERE c.id = ?7 AND c.establishment_id = ?9)",
           [&](SQLite::Statement& st) {
             st.bind(1, item.Name);
             st.bind(2, item.Description);
             st.bind(3, item.PriceCents);
             st.bind(4, keepPhoto ? 1 : 0);
             bindOptionalText(st, 5, item.ImagePath);
             st.bind(6, item.Available ? 1 : 0);
             st.bind(7, item.CategoryID);
             st.bind(8, stamp(ctx_.Now()));
             st.bind(9, establishmentID);
             st.bind(10, item.ID);
           });
  writeMenuExtras(conn, establishmentID, item);
  withStep("commit item", [&] { tx->Commit(); });
  if (keepPhoto) item.ImagePath = stored;
  return stored;
}

void MenuArea::SetItemAvailable(std::int64_t establishmentID, std::int64_t itemID, bool available) {
  menuWrite(ctx_, "UPDATE menu_items SET available = ?, updated_at = ? WHERE id = ? AND establishment_id = ?",
            [&](SQLite::Statement& st) {
              st.bind(1, available ? 1 : 0);
              st.bind(2, stamp(ctx_.Now()));
              st.bind(3, itemID);
              st.bind(4, establishmentID);
            });
}

void MenuArea::ToggleItemFeatured(std::int64_t establishmentID, std::int64_t itemID) {
  menuWrite(ctx_,
            "UPDATE menu_items SET featured = 1 - featured, updated_at = ? WHERE id = ? AND establishment_id = ?",
            [&](SQLite::Statement& st) {
              st.bind(1, stamp(ctx_.Now()));
              st.bind(2, itemID);
              st.bind(3, establishmentID);
            });
}

std::optional<std::string> MenuArea::DeleteItem(std::int64_t establishmentID, std::int64_t itemID) {
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  beginWrite(conn, tx);
  std::optional<std::string> image = itemImage(conn, establishmentID, itemID);
  // The database takes the item's tag links, options, allergens, pairings
  // (both ways) and translations with it, and clears the item reference of
  // past order lines and stock records.
  menuExec(conn, "DELETE FROM menu_items WHERE id = ? AND establishment_id = ?", [&](SQLite::Statement& st) {
    st.bind(1, itemID);
    st.bind(2, establishmentID);
  });
  withStep("commit delete item", [&] { tx->Commit(); });
  return image;
}

void MenuArea::MoveCategory(std::int64_t establishmentID, std::int64_t categoryID, int direction) {
  checkDirection(direction);
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  beginWrite(conn, tx);
  const std::vector<Sibling> siblings =
      siblingsOf(conn, "SELECT id, sort_order FROM menu_categories WHERE establishment_id = ?" DISPLAY_ORDER,
                 [&](SQLite::Statement& st) { st.bind(1, establishmentID); });
  moveAmong(conn, siblings,
            "UPDATE menu_categories SET sort_order = ?, updated_at = ? WHERE establishment_id = ? AND id = ?",
            establishmentID, categoryID, direction, stamp(ctx_.Now()));
  withStep("commit move", [&] { tx->Commit(); });
}

void MenuArea::MoveItem(std::int64_t establishmentID, std::int64_t itemID, int direction) {
  checkDirection(direction);
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  beginWrite(conn, tx);
  const std::int64_t categoryID = withStep("find move item", [&] {
    db::Stmt st = conn.Prepare("SELECT category_id FROM menu_items WHERE id = ? AND establishment_id = ?");
    st->bind(1, itemID);
    st->bind(2, establishmentID);
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getInt64();
  });
  const std::vector<Sibling> siblings = siblingsOf(
      conn, "SELECT id, sort_order FROM menu_items WHERE establishment_id = ? AND category_id = ?" DISPLAY_ORDER,
      [&](SQLite::Statement& st) {
        st.bind(1, establishmentID);
        st.bind(2, categoryID);
      });
  moveAmong(conn, siblings,
            "UPDATE menu_items SET sort_order = ?, updated_at = ? WHERE establishment_id = ? AND id = ?",
            establishmentID, itemID, direction, stamp(ctx_.Now()));
  withStep("commit move", [&] { tx->Commit(); });
}

}  // namespace corvanel::store::sqlite
