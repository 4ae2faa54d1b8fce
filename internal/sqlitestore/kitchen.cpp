// The kitchen display's store: single-line actions and pizza-flow steps
// (wrappers of the order state machine), the station recall, the kitchen's
// menu, the orders that recently left a station and the shift's figures.

#include "sqlitestore/kitchen.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/db.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/orders.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

namespace {

// Orders older than this before the window's start are not looked at (a
// bound on the stored creation text, so that the index does the work).
constexpr auto kLookBack = std::chrono::hours(744);

// Bundles who acts, where and when for changeOrder. Leaving items out gives an empty list, which
// is how the whole-station recall differs from the single-line calls.
OrderChange kitchenChange(std::optional<std::int64_t> stationID, std::string_view actor, Time now,
                          std::vector<std::int64_t> items = {}) {
  return OrderChange{.Station = stationID, .Actor = std::string(actor), .Now = now, .Items = std::move(items)};
}

// Ends a read transaction that a read opened on its own connection.
struct readTx {
  // Held by reference, so the connection must outlive this object.
  StoreConn& conn;
  explicit readTx(StoreConn& c) : conn(c) {
    // A joined connection already sits inside a transaction, and SQLite refuses a BEGIN within
    // another.
    if (!conn.Joined()) conn.Exec("BEGIN");
  }
  // Ends only a transaction that the constructor began; a joined one is left for its owner to
  // finish. It has to be called explicitly after the last read.
  void commit() {
    if (!conn.Joined()) conn.Exec("COMMIT");
  }
};

}  // namespace

// Names no items, so which lines are recalled is left to changeOrder and the given station.
// RecallOrderItem sends the same action with a single line.
store::OrderView KitchenArea::RecallStationItems(std::int64_t establishmentID, std::int64_t orderID,
                                                 std::optional<std::int64_t> stationID, std::string_view actor,
                                                 Time now) {
  return changeOrder(ctx_, {}, establishmentID, orderID, OrderAction::Recall, std::nullopt, 0,
                     kitchenChange(stationID, actor, now));
}

// Sends the Ready action for exactly one line; the rules on whether that line may change belong to
// changeOrder.
store::OrderView KitchenArea::ReadyOrderItem(std::int64_t establishmentID, std::int64_t orderID, std::int64_t itemID,
                                             std::optional<std::int64_t> stationID, std::string_view actor,
                                             Time now) {
  return changeOrder(ctx_, {}, establishmentID, orderID, OrderAction::Ready, std::nullopt, 0,
                     kitchenChange(stationID, actor, now, {itemID}));
}

store::OrderView KitchenArea::RecallOrderItem(std::int64_t establishmentID, std::int64_t orderID, std::int64_t itemID,
                                              std::optional<std::int64_t> stationID, std::string_view actor,
                                              Time now) {
  return changeOrder(ctx_, {}, establishmentID, orderID, OrderAction::Recall, std::nullopt, 0,
                     kitchenChange(stationID, actor, now, {itemID}));
}

// Translates the step's name into an order action and passes on a single line. An unknown name is
// refused with Conflict before changeOrder is called.
store::OrderView KitchenArea::AdvanceProductionItem(std::int64_t establishmentID, std::int64_t orderID,
                                                    std::int64_t itemID, std::optional<std::int64_t> stationID,
                                                    std::string_view step, std::string_view actor, Time now) {
  // Left unset here: the three known steps each assign it and the last branch throws, so
  // changeOrder never sees it without a value.
  OrderAction action;
  if (step == store::StepAssembly) {
    action = OrderAction::Assembly;
  } else if (step == store::StepOven) {
    action = OrderAction::Oven;
  } else if (step == store::StepPacking) {
    action = OrderAction::Packing;
  } else {
    throw Conflict();
  }
  return changeOrder(ctx_, {}, establishmentID, orderID, action, std::nullopt, 0,
                     kitchenChange(stationID, actor, now, {itemID}));
}

// Returns the establishment's menu in category order and then item order. Unavailable items are
// included and marked, not filtered out.
std::vector<store::KitchenMenuItem> KitchenArea::KitchenMenu(std::int64_t establishmentID) {
  return withStep("kitchen menu", [&] {
    StoreConn conn = ctx_.Read();
    // The category's station while it is live and active, else the
    // establishment's first live, active station.
    db::Stmt st = conn.Prepare(
        "SELECT i.id, i.name, c.name, i.available, i.stock_qty, "
        "COALESCE((SELECT s.id FROM production_stations s WHERE s.id = c.station_id AND s.establishment_id = ?1 "
        "          AND s.active = 1 AND s.deleted_at IS NULL), "
        "         (SELECT s.id FROM production_stations s WHERE s.establishment_id = ?1 "
        "          AND s.active = 1 AND s.deleted_at IS NULL ORDER BY s.sort_order, s.id LIMIT 1)) "
        "FROM menu_items i JOIN menu_categories c ON c.id = i.category_id "
        "WHERE i.establishment_id = ?1 "
        "ORDER BY c.sort_order, c.name, c.id, i.sort_order, i.name, i.id");
    // One binding serves every ?1 in the query, which keeps the item and both station lookups
    // within the same establishment.
    st->bind(1, establishmentID);
    std::vector<store::KitchenMenuItem> out;
    while (st->executeStep()) {
      store::KitchenMenuItem item;
      item.ID = st->getColumn(0).getInt64();
      item.Name = st->getColumn(1).getString();
      item.Category = st->getColumn(2).getString();
      item.Available = st->getColumn(3).getInt() != 0;
      // A null quantity leaves Stock unset, so it stays distinct from a stock of 0.
      if (!st->getColumn(4).isNull()) item.Stock = st->getColumn(4).getInt();
      // The column is null when neither the category's own station nor a fallback exists, that is,
      // when the establishment has no live, active station.
      item.StationID = optionalID(st->getColumn(5));
      out.push_back(std::move(item));
    }
    return out;
  });
}

// Works in two steps: one query picks and orders the ids, then loadOrder builds each view. Both
// run in one read transaction, so an order cannot change between being chosen and being loaded.
// The since limit applies to closed orders; open orders qualify however long ago their lines
// became ready.
std::vector<store::OrderView> KitchenArea::KitchenRecentOrders(std::int64_t establishmentID,
                                                               std::optional<std::int64_t> stationID,
                                                               bool confirmationRequired, Time since, int limit) {
  // An out-of-range limit is replaced, not clamped: 0 and 101 both become 30, while 100 stays.
  if (limit < 1 || limit > 100) limit = 30;
  return withStep("kitchen recent orders", [&] {
    StoreConn conn = ctx_.Read();
    readTx tx(conn);
    // Ids are collected first, and the block below ends the statement before loadOrder uses the
    // same connection.
    std::vector<std::int64_t> ids;
    {
      // Closed orders by their closing moment; open orders whose part on the
      // station is all ready by the last ready moment there.
      db::Stmt st = conn.Prepare(
          "SELECT id FROM ("
          " SELECT o.id AS id, julianday(o.closed_at) AS leaving FROM orders o "
          " WHERE o.establishment_id = ?1 AND o.status IN ('delivered', 'cancelled') "
          " AND o.created_at >= ?2 AND julianday(o.closed_at) >= julianday(?3) "
          " AND (?4 = 0 OR o.confirmed_at IS NOT NULL) "
          " AND EXISTS (SELECT 1 FROM order_items oi WHERE oi.order_id = o.id "
          "             AND (?5 IS NULL OR oi.station_id = ?5)) "
          " UNION ALL "
          " SELECT o.id, (SELECT MAX(julianday(oi.ready_at)) FROM order_items oi WHERE oi.order_id = o.id "
          "               AND oi.status = 'ready' AND (?5 IS NULL OR oi.station_id = ?5)) "
          " FROM orders o "
          " WHERE o.establishment_id = ?1 AND o.status IN ('preparing', 'ready') "
          " AND (?4 = 0 OR o.confirmed_at IS NOT NULL) "
          " AND EXISTS (SELECT 1 FROM order_items oi WHERE oi.order_id = o.id AND oi.status = 'ready' "
          "             AND (?5 IS NULL OR oi.station_id = ?5)) "
          " AND NOT EXISTS (SELECT 1 FROM order_items oi WHERE oi.order_id = o.id "
          "                 AND oi.status IN ('pending', 'preparing') AND (?5 IS NULL OR oi.station_id = ?5))"
          ") ORDER BY leaving DESC, id DESC LIMIT ?6");
      st->bind(1, establishmentID);
      // Reaches 744 hours, or 31 days, before since: a window starting 1 August at 00:00 looks at
      // orders created from 1 July at 00:00. A closed order created earlier is left out even if it
      // closed inside the window.
      st->bind(2, stamp(since - kLookBack));
      st->bind(3, stamp(since));
      st->bind(4, confirmationRequired ? 1 : 0);
      // A null station makes every station test in the query true, so the whole order counts.
      bindOptional(*st, 5, stationID);
      st->bind(6, limit);
      while (st->executeStep()) ids.push_back(st->getColumn(0).getInt64());
    }
    std::vector<store::OrderView> out;
    out.reserve(ids.size());
    // Keeps the order of the ids, so the result runs from the latest departure to the earliest.
    for (const std::int64_t id : ids) {
      store::OrderView view = loadOrder(conn, establishmentID, id);
      if (stationID) {
        // The query chose orders with a line on the station, but the loaded view covers the whole
        // order, so lines of other stations are dropped here. Other fields of the view are not
        // recomputed.
        std::erase_if(view.Items, [&](const store::OrderItemView& l) { return l.StationID != stationID; });
      }
      out.push_back(std::move(view));
    }
    tx.commit();
    return out;
  });
}

// Counts finished order families and averages their preparation time, each family weighing the
// same whatever its number of lines. With order 12 created at 12:00 and order 15 split from it,
// both fall under key 12; if their last line is ready at 12:30, the family adds 1800 seconds. A
// single line still preparing makes the open-line sum 1 and excludes the family.
store::KitchenStats KitchenArea::KitchenStats(std::int64_t establishmentID, std::optional<std::int64_t> stationID,
                                              bool confirmationRequired, Time since) {
  return withStep("kitchen stats", [&] {
    StoreConn conn = ctx_.Read();
    // One row per order family (an order and those split off it): its
    // earliest creation and latest ready moment, counted when none of its
    // lines on the station is still open.
    db::Stmt st = conn.Prepare(
        "SELECT (julianday(MAX(oi.ready_at)) - julianday(MIN(o.created_at))) * 86400.0 FROM orders o "
        "JOIN order_items oi ON oi.order_id = o.id "
        "WHERE o.establishment_id = ?1 AND o.status IN ('preparing', 'ready', 'delivered') "
        "AND o.created_at >= ?2 AND (?3 = 0 OR o.confirmed_at IS NOT NULL) "
        "AND oi.status <> 'cancelled' AND (?4 IS NULL OR oi.station_id = ?4) "
        "GROUP BY COALESCE(o.split_from, o.id) "
        "HAVING SUM(oi.status NOT IN ('ready', 'delivered')) = 0 "
        "AND julianday(MAX(oi.ready_at)) >= julianday(?5)");
    st->bind(1, establishmentID);
    // The same 31-day bound as for recent orders, here applied to each order before the families
    // are grouped.
    st->bind(2, stamp(since - kLookBack));
    st->bind(3, confirmationRequired ? 1 : 0);
    bindOptional(*st, 4, stationID);
    // Compared with the family's latest ready moment, not its creation. A family with no ready
    // moment compares as null and is not counted.
    st->bind(5, stamp(since));
    store::KitchenStats stats;
    double total = 0;
    while (st->executeStep()) {
      ++stats.ReadyOrders;
      total += st->getColumn(0).getDouble();
    }
    // With no finished family the average keeps its initial value, which also avoids dividing by
    // zero.
    if (stats.ReadyOrders > 0) {
      const double mean = total / static_cast<double>(stats.ReadyOrders);
      // The floor applies to the mean, not to each family: 600 and -900 seconds average -150 and
      // give 0, while 600 and -300 give 150.
      stats.AvgPrepSeconds = mean < 0 ? 0 : mean;
    }
    return stats;
  });
}

}  // namespace corvanel::store::sqlite
