#pragma once
// The kitchen display's own store operations: the single-line actions and
// the pizza-flow steps (all through the order state machine, in one write
// transaction each), the recall of a station's ready lines, and the reads
// behind the sold-out switch and the shift overview.
//
// Failures throw (store/errors.h): Conflict when the order's state or the
// line's status or step refuses the action, NotFound for an order or line
// that is not the establishment's; reads wrap their failure with their step
// words ("kitchen menu", "kitchen recent orders", "kitchen stats").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/orders.h"
#include "store/records_store.h"

namespace corvanel::store {

// A dish as the kitchen sees it.
struct KitchenMenuItem {
  std::int64_t ID = 0;
  std::string Name;
  std::string Category;                  // the category's name
  std::optional<std::int64_t> StationID;  // the category's active station, else the first active one
  bool Available = true;
  std::optional<int> Stock;  // stock_qty; absent: stock not controlled

  // Stock is controlled and at most 0.
  bool OutOfStock() const { return Stock && *Stock <= 0; }
  // Not available, or available with no stock left.
  bool SoldOut() const { return !Available || OutOfStock(); }
};

// The orders a station finished since an instant and how long they took.
struct KitchenStats {
  std::int64_t ReadyOrders = 0;
  std::optional<double> AvgPrepSeconds;  // absent when no order finished; never negative
};

class KitchenStore {
 public:
  virtual ~KitchenStore() = default;

  // The ready lines of the order on the station (all without one) go back to
  // preparing and lose their ready time. Conflict when there is none.
  virtual OrderView RecallStationItems(std::int64_t establishmentID, std::int64_t orderID,
                                       std::optional<std::int64_t> stationID, std::string_view actor, Time now) = 0;
  // One preparing line (not of the pizza flow) becomes ready.
  virtual OrderView ReadyOrderItem(std::int64_t establishmentID, std::int64_t orderID, std::int64_t itemID,
                                   std::optional<std::int64_t> stationID, std::string_view actor, Time now) = 0;
  // One ready line goes back to preparing; its production step stays.
  virtual OrderView RecallOrderItem(std::int64_t establishmentID, std::int64_t orderID, std::int64_t itemID,
                                    std::optional<std::int64_t> stationID, std::string_view actor, Time now) = 0;
  // One pizza-flow step ("assembly", "oven" or "packing") of a line at that
  // step; any other step is Conflict without touching the database.
  virtual OrderView AdvanceProductionItem(std::int64_t establishmentID, std::int64_t orderID, std::int64_t itemID,
                                          std::optional<std::int64_t> stationID, std::string_view step,
                                          std::string_view actor, Time now) = 0;

  // The establishment's dishes in menu order (category sort order, name, id;
  // then item sort order, name, id).
  virtual std::vector<KitchenMenuItem> KitchenMenu(std::int64_t establishmentID) = 0;
  // The orders that recently left the station (all without one), latest
  // first, at most `limit` (1 to 100, else 30): closed orders closed since
  // `since` (created at most 31 days before it), and open orders whose part
  // on the station is all ready; lines cut to the station.
  virtual std::vector<OrderView> KitchenRecentOrders(std::int64_t establishmentID,
                                                     std::optional<std::int64_t> stationID,
                                                     bool confirmationRequired, Time since, int limit) = 0;
  // The order families (an order with the ones split off it) whose lines on
  // the station are all ready or delivered, the last of them readied at or
  // after `since`.
  virtual store::KitchenStats KitchenStats(std::int64_t establishmentID, std::optional<std::int64_t> stationID,
                                         bool confirmationRequired, Time since) = 0;
};

}  // namespace corvanel::store
