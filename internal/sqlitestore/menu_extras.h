#pragma once
// Loading and writing an item's extras (tags, options, allergens and the
// columns beyond the item's first ones) inside a transaction the caller owns.
// The caller rolls back on any failure, so no partial list survives. Used by
// the package's .cpp files only.

#include <cstdint>
#include <vector>

#include "db/db.h"
#include "store/menu_store.h"

namespace corvanel::store::sqlite {

// The extras' rows as read by loadMenuExtras, starting at column `first`:
// a tag as id, establishment_id, name, color, position; an option as id,
// item_id, group_name, name, price_delta_cents, kind, position; an allergen
// as allergen, level. Shared by the one-item and whole-menu readers.
store::MenuTag scanMenuTag(SQLite::Statement& st, int first);
store::MenuOption scanMenuOption(SQLite::Statement& st, int first);
store::MenuAllergen scanMenuAllergen(SQLite::Statement& st, int first);

// Appends the item's tags (of its own establishment, by tag position then
// id), options (by position then id) and allergens (in allergen-list order).
// Needs the item's ID and EstablishmentID. Database failures pass unwrapped.
void loadMenuExtras(db::Conn& conn, store::MenuItem& item);

// Appends the item's allergens, in allergen-list order.
void loadMenuAllergens(db::Conn& conn, store::MenuItem& item);

// Writes every extra of the item with item.ID in the establishment: the extra
// columns, then the tags, options and allergens replaced as listed, then the
// stock count when WriteStock is set. Conflict for a value out of bounds (a
// Kcal outside 0 to 99999, PrepMinutes outside 1 to 600, a Serving over 40 or
// an ImageAlt over 160 code points, an option kind other than "variation" and
// "addon", an allergen list NormalizeAllergens refuses, a stock outside 0 to
// 99999); NotFound when the item or a tag is not the establishment's.
void writeMenuExtras(db::Conn& conn, std::int64_t establishmentID, const store::MenuItem& item);

// Replaces the item's allergens with the normalised list; Conflict when
// normalisation refuses it.
void writeMenuAllergens(db::Conn& conn, std::int64_t itemID, const std::vector<store::MenuAllergen>& allergens);

}  // namespace corvanel::store::sqlite
