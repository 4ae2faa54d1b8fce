#pragma once
// The store side of moving parties between tables (floor_moves.cpp): what a
// table holds at the moment of a move and the steps a transfer, a merge and
// an item move share. Functions that take a connection work inside the
// transaction the caller holds on it. Used by the package's .cpp files.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/db.h"
#include "sqlitestore/context.h"
#include "store/bills.h"
#include "store/floor.h"

namespace corvanel::store::sqlite {

// What one table holds when a move starts.
struct FloorSide {
  store::FloorTableRef Ref;
  std::int64_t Bill = 0;             // its open bill; 0 without one
  std::vector<std::int64_t> Orders;  // open orders without a bill or on its open bill, by id: they move
  std::int64_t Others = 0;           // open orders of some other bill: they never move

  // In use: an open bill, movable orders or other bills' orders.
  bool InUse() const { return Bill != 0 || !Orders.empty() || Others > 0; }
};

// The side of an active, not archived table of the establishment; NotFound
// ("floor table") otherwise.
FloorSide floorSideOf(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableID);

// Puts each order (still open, of the establishment) on the destination
// table and on `billID` (none when 0); NotFound when one no longer matches.
void floorMoveOrders(db::Conn& conn, std::int64_t establishmentID, const std::vector<std::int64_t>& orderIDs,
                     std::int64_t toTableID, std::int64_t billID, Time now);

// Records the source bill's time at the table it leaves ("transfer" or
// "merge"): from the end of its last transfer stay, or its opening, to now.
// NotFound when the source bill is not the establishment's.
void floorEndStay(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableLeft, std::int64_t continuingBill,
                  std::int64_t sourceBill, std::string_view reason, std::int64_t userID, Time now);

// Closes the source table's open calls that an open call of the destination
// duplicates (same type and button) as "released", then moves the other open
// calls to the destination. Returns the moved ids and the closed ids.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> floorMoveCalls(db::Conn& conn,
                                                                               std::int64_t establishmentID,
                                                                               std::int64_t fromTableID,
                                                                               std::int64_t toTableID,
                                                                               std::int64_t userID, Time now);

// The destination's bill once a merge or an item move has put more on it;
// FloorError "invalid" with field "total" when its totals can no longer be
// worked out (the move would take them past the money limit).
store::BillView floorBillAfterMove(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID);

// Both texts trimmed and joined with "; " (one alone when the other is empty
// or both are equal), cut to `max` code points and trimmed again.
std::string floorJoinText(std::string_view a, std::string_view b, std::size_t max);

// ---- Item moves (floor_items.cpp) ----

// One selected line of an item move.
struct FloorSplitLine {
  std::int64_t ItemID = 0;
  std::int64_t OrderID = 0;
  std::int64_t Quantity = 0;  // the item's stored quantity
  std::int64_t Take = 0;      // the units that move, 1..Quantity
};

// An order with its selected lines, in selection order.
struct FloorSplitOrder {
  std::int64_t ID = 0;
  std::int64_t TableID = 0;
  std::string Status;
  std::vector<FloorSplitLine> Lines;
};

// A value given to a copied column: NULL, an integer or a text.
using FloorValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// The table's column names in declaration order ("table columns").
std::vector<std::string> floorColumns(db::Conn& conn, std::string_view table);

// Copies every row of `table` whose `keyColumn` equals `key`, in rowid order:
// all columns but those in `skip`, each column named in `overrides` taking
// that value. Returns the new rowids in order. Failures are wrapped "copy
// <table>". The table must be one of orders, order_items,
// order_item_options and order_item_stock, and the key one of its columns;
// anything else is std::invalid_argument before the database is touched.
// Column names come only from the table's own definition and every value is
// a bound parameter.
std::vector<std::int64_t> floorCloneRows(db::Conn& conn, std::string_view table, std::string_view keyColumn,
                                         std::int64_t key, const std::vector<std::string>& skip,
                                         const std::map<std::string, FloorValue>& overrides);

// Splits the selected lines of `order` off into a new sibling order on
// `tableID` and `billID` (none when 0) whose split_from is the first order of
// the family; whole lines move, parts are copied with their options and stock
// records. Both orders are re-totalled, and their statuses derived again
// when the order is open. Returns the sibling's id; NotFound when a row no
// longer matches.
std::int64_t floorSplitOrderLines(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableID,
                                  std::int64_t billID, Time now, const FloorSplitOrder& order);

// Sets the order's total to the sum over all its lines (cancelled ones
// included) and updated_at to `now`; with `status`, also its status derived
// from its lines (derivedStatus). NotFound for an order not of the
// establishment.
void floorRetotal(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, bool status, Time now);

// The views of the establishment's calls, in order, read after a move has
// committed. A failure is logged and gives an empty list: the move stands.
std::vector<store::CallView> floorCallViews(Context& ctx, std::int64_t establishmentID,
                                            const std::vector<std::int64_t>& callIDs);

}  // namespace corvanel::store::sqlite
