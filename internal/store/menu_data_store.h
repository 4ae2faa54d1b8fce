#pragma once
// An item's counted stock and a category's weekly hours, the two menu values
// that order creation enforces (the stock ledger and the hooks live in the
// SQLite store).

#include <cstdint>
#include <optional>

#include "store/menu_store.h"

namespace corvanel::store {

// The largest stock count an item may hold.
inline constexpr int MaxStockQty = 99999;

class MenuDataStore {
 public:
  virtual ~MenuDataStore() = default;

  // Joins the order events (inside an order's write transaction) with the
  // category hours and stock checks of each line, the stock take of each
  // written line, the consumption marks of kitchen steps and the stock
  // return at close.
  // Its module calls it while it registers, at the phase the module list
  // gives; std::logic_error when the area joined already or the events are
  // sealed.
  virtual void JoinOrderEvents(int phase) = 0;

  // Sets the category's hours; none, or every day with both times empty, is
  // stored as "always open". A schedule that is not Valid is Conflict and
  // nothing is written; NotFound when the establishment has no such
  // category.
  virtual void SetCategorySchedule(std::int64_t establishmentID, std::int64_t categoryID,
                                   const std::optional<MenuSchedule>& schedule) = 0;

  // Sets the item's stock count, or makes it uncounted with none. A quantity
  // below 0 or above MaxStockQty is Conflict and nothing is written;
  // NotFound when the establishment has no such item.
  virtual void SetItemStock(std::int64_t establishmentID, std::int64_t itemID, std::optional<int> quantity) = 0;
};

}  // namespace corvanel::store
