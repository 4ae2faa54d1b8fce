#pragma once
// The SQLite area of the menu values that order creation enforces: an item's
// stock count and a category's hours (menu_data.cpp, which also holds the
// menu's order hooks and the stock ledger order_item_stock).

#include <cstdint>
#include <optional>

#include "sqlitestore/context.h"
#include "store/menu_data_store.h"

namespace corvanel::store::sqlite {

class MenuDataArea : protected Area, public store::MenuDataStore {
 public:
  explicit MenuDataArea(Context& ctx) : Area(ctx) {}

  void JoinOrderEvents(int phase) override;

  // MenuDataStore
  void SetCategorySchedule(std::int64_t establishmentID, std::int64_t categoryID,
                           const std::optional<store::MenuSchedule>& schedule) override;
  void SetItemStock(std::int64_t establishmentID, std::int64_t itemID, std::optional<int> quantity) override;
};

}  // namespace corvanel::store::sqlite
