// The menu sheet import: every valid line of a sheet applied in one write
// transaction, categories and items found by name or created at the end.

#include <SQLiteCpp/SQLiteCpp.h>
#include <unicode/uchar.h>

#include <optional>
#include <string>
#include <utility>

#include "db/db.h"
#include "netutil/text.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/menu.h"
#include "sqlitestore/menu_extras.h"
#include "sqlitestore/menu_write.h"

namespace corvanel::store::sqlite {

namespace {

constexpr int kMaxKcal = 99999;
constexpr int kMinPrep = 1;
constexpr int kMaxPrep = 600;
constexpr std::size_t kMaxServing = 40;  // code points
constexpr int kMaxStock = 99999;

// The text trimmed and under Unicode simple case folding (one code point to
// one code point, accents kept), the form in which import names compare.
std::u32string FoldedName(std::string_view s) {
  s = netutil::TrimSpace(s);
  std::u32string out;
  for (std::size_t at = 0; at < s.size();) {
    std::size_t size = 0;
    const char32_t r = netutil::DecodeRune(s.substr(at), size);
    out.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT)));
    at += size;
  }
  return out;
}

// Runs `sql` (its parameters bound by `bind`), which lists id and name, and
// returns the id of the first row whose name matches `wanted` as FoldedName
// compares them; NotFound when none does. Read failures pass as they come.
template <class Bind>
std::int64_t menuImportID(db::Conn& conn, const char* sql, std::string_view wanted, Bind bind) {
  const std::u32string key = FoldedName(wanted);
  db::Stmt st = conn.Prepare(sql);
  bind(*st);
  while (st->executeStep()) {
    if (FoldedName(st->getColumn(1).getString()) == key) return st->getColumn(0).getInt64();
  }
  throw NotFound();
}

// Binds the value, or NULL when absent.
void bindOptional(SQLite::Statement& st, int index, const std::optional<int>& value) {
  if (value) {
    st.bind(index, *value);
  } else {
    st.bind(index);
  }
}

std::optional<int> columnInt(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt();
}

// Applies the line's data columns to the item; Conflict for a value out of
// bounds. Columns whose flag is unset stay as stored.
void importMenuData(db::Conn& conn, std::int64_t establishmentID, std::int64_t itemID,
                    const store::MenuImportData& d) {
  if (d.SetKcal || d.SetServing || d.SetPrepMinutes) {
    std::optional<int> kcal, prep;
    std::string serving;
    withStep("read item data", [&] {
      db::Stmt st =
          conn.Prepare("SELECT kcal, serving, prep_minutes FROM menu_items WHERE id = ? AND establishment_id = ?");
      st->bind(1, itemID);
      st->bind(2, establishmentID);
      if (!st->executeStep()) throw NotFound();
      kcal = columnInt(st->getColumn(0));
      serving = st->getColumn(1).getString();
      prep = columnInt(st->getColumn(2));
    });
    if (d.SetKcal) kcal = d.Kcal;
    if (d.SetServing) serving = d.Serving;
    if (d.SetPrepMinutes) prep = d.PrepMinutes;
    if ((kcal && (*kcal < 0 || *kcal > kMaxKcal)) || (prep && (*prep < kMinPrep || *prep > kMaxPrep)) ||
        netutil::RuneCount(serving) > kMaxServing) {
      throw Conflict();
    }
    menuExec(conn, "UPDATE menu_items SET kcal = ?, serving = ?, prep_minutes = ? WHERE id = ? AND establishment_id = ?",
             [&](SQLite::Statement& st) {
               bindOptional(st, 1, kcal);
               st.bind(2, serving);
               bindOptional(st, 3, prep);
               st.bind(4, itemID);
               st.bind(5, establishmentID);
             });
  }
  if (d.SetStock) {
    if (d.StockQty && (*d.StockQty < 0 || *d.StockQty > kMaxStock)) throw Conflict();
    menuExec(conn, "UPDATE menu_items SET stock_qty = ? WHERE id = ? AND establishment_id = ?",
             [&](SQLite::Statement& st) {
               bindOptional(st, 1, d.StockQty);
               st.bind(2, itemID);
               st.bind(3, establishmentID);
             });
  }
  if (d.SetContains || d.SetMayContain) {
    store::MenuItem item;
    item.ID = itemID;
    item.EstablishmentID = establishmentID;
    loadMenuAllergens(conn, item);
    // The level whose column is not applied keeps its entries; the new
    // may-contain codes go before the new contains codes, so that the
    // normalisation lets "contains" win a code listed at both levels.
    std::vector<store::MenuAllergen> list;
    for (store::MenuAllergen& a : item.Allergens) {
      const bool replaced = a.Level == store::AllergenContains ? d.SetContains : d.SetMayContain;
      if (!replaced) list.push_back(std::move(a));
    }
    if (d.SetMayContain) {
      for (const std::string& c : d.MayContain) list.push_back({c, std::string(store::AllergenMayContain)});
    }
    if (d.SetContains) {
      for (const std::string& c : d.Contains) list.push_back({c, std::string(store::AllergenContains)});
    }
    writeMenuAllergens(conn, itemID, list);
  }
}

}  // namespace

store::MenuImportStats MenuArea::ImportMenu(std::int64_t establishmentID,
                                            const std::vector<store::MenuImportRow>& rows) {
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  withStep("begin menu import", [&] { tx.emplace(conn); });
  const std::string now = stamp(ctx_.Now());
  store::MenuImportStats stats;
  for (const store::MenuImportRow& row : rows) {
    std::int64_t categoryID = 0;
    try {
      categoryID = withStep("find import category", [&] {
        return menuImportID(conn, "SELECT id, name FROM menu_categories WHERE establishment_id = ? ORDER BY id",
                            row.Category, [&](SQLite::Statement& st) { st.bind(1, establishmentID); });
      });
    } catch (const NotFound&) {
      categoryID = withStep("create import category", [&] {
        db::Stmt st = conn.Prepare(
            "INSERT INTO menu_categories (establishment_id, name, sort_order) "
            "SELECT ?1, ?2, COALESCE(MAX(sort_order), 0) + 1 FROM menu_categories WHERE establishment_id = ?1");
        st->bind(1, establishmentID);
        st->bind(2, row.Category);
        st->exec();
        return conn->getLastInsertRowid();
      });
      ++stats.Categories;
    }

    std::optional<std::int64_t> itemID;
    try {
      itemID = withStep("find import item", [&] {
        return menuImportID(
            conn, "SELECT id, name FROM menu_items WHERE establishment_id = ? AND category_id = ? ORDER BY id",
            row.Name, [&](SQLite::Statement& st) {
              st.bind(1, establishmentID);
              st.bind(2, categoryID);
            });
      });
    } catch (const NotFound&) {
    }

    if (!itemID) {
      itemID = withStep("create import item", [&] {
        db::Stmt st = conn.Prepare(
            "INSERT INTO menu_items (establishment_id, category_id, name, description, price_cents, available, "
            "sort_order) SELECT ?1, ?2, ?3, ?4, ?5, ?6, COALESCE(MAX(sort_order), 0) + 1 FROM menu_items "
            "WHERE establishment_id = ?1 AND category_id = ?2");
        st->bind(1, establishmentID);
        st->bind(2, categoryID);
        st->bind(3, row.Name);
        st->bind(4, row.Description);
        st->bind(5, row.PriceCents);
        st->bind(6, row.Available ? 1 : 0);
        st->exec();
        return conn->getLastInsertRowid();
      });
      ++stats.New;
    } else {
      store::MenuItem item;
      item.ID = *itemID;
      item.EstablishmentID = establishmentID;
      withStep("read import item", [&] {
        db::Stmt st =
            conn.Prepare("SELECT name, promo_price_cents FROM menu_items WHERE id = ? AND establishment_id = ?");
        st->bind(1, item.ID);
        st->bind(2, establishmentID);
        if (!st->executeStep()) throw NotFound();
        item.Name = st->getColumn(0).getString();
        if (!st->getColumn(1).isNull()) item.PromoPriceCents = st->getColumn(1).getInt64();
      });
      loadMenuExtras(conn, item);
      if (auto refused = item.ValidateImportPrice(row.PriceCents)) throw *refused;
      menuExec(conn,
               "UPDATE menu_items SET name = ?, description = ?, price_cents = ?, available = ?, updated_at = ? "
               "WHERE id = ? AND establishment_id = ?",
               [&](SQLite::Statement& st) {
                 st.bind(1, row.Name);
                 st.bind(2, row.Description);
                 st.bind(3, row.PriceCents);
                 st.bind(4, row.Available ? 1 : 0);
                 st.bind(5, now);
                 st.bind(6, item.ID);
                 st.bind(7, establishmentID);
               });
      ++stats.Updated;
    }
    importMenuData(conn, establishmentID, *itemID, row.Data);
  }
  withStep("commit menu import", [&] { tx->Commit(); });
  return stats;
}

}  // namespace corvanel::store::sqlite
