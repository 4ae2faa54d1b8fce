#pragma once
// The SQLite area of the menu: categories, items and their order (menu.cpp),
// and the sheet import (menu_import.cpp).
// Reads run in one read transaction on a reader, so a menu and its extras
// come from one snapshot; every write runs in one immediate transaction on
// the writer (a savepoint inside a unit of work) and is all or nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitestore/context.h"
#include "store/menu_store.h"

namespace corvanel::store::sqlite {

class MenuArea : protected Area, public store::MenuStore {
 public:
  explicit MenuArea(Context& ctx) : Area(ctx) {}

  // MenuStore
  store::MenuCategory CreateCategory(std::int64_t establishmentID, std::string_view name) override;
  void CreateItem(std::int64_t establishmentID, store::MenuItem& item) override;
  void DeleteCategory(std::int64_t establishmentID, std::int64_t categoryID) override;
  std::optional<std::string> DeleteItem(std::int64_t establishmentID, std::int64_t itemID) override;
  store::MenuImportStats ImportMenu(std::int64_t establishmentID,
                                    const std::vector<store::MenuImportRow>& rows) override;
  store::MenuItem Item(std::int64_t establishmentID, std::int64_t itemID) override;
  std::vector<store::MenuSection> Menu(std::int64_t establishmentID) override;
  std::vector<store::MenuSection> OrderingMenu(std::int64_t establishmentID) override;
  void MoveCategory(std::int64_t establishmentID, std::int64_t categoryID, int direction) override;
  void MoveItem(std::int64_t establishmentID, std::int64_t itemID, int direction) override;
  void RenameCategory(std::int64_t establishmentID, std::int64_t categoryID, std::string_view name) override;
  void SetItemAvailable(std::int64_t establishmentID, std::int64_t itemID, bool available) override;
  void ToggleItemFeatured(std::int64_t establishmentID, std::int64_t itemID) override;
  std::optional<std::string> UpdateItem(std::int64_t establishmentID, store::MenuItem& item, bool keepPhoto) override;
};

}  // namespace corvanel::store::sqlite
