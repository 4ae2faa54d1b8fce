#pragma once
// The store side of moving parties between tables (floor_moves.cpp): what a
// table holds at the moment of a move and the steps a transfer, a merge and
// an item move share. Functions that take a connection work inside the
// transaction the caller holds on it. Used by the package's .cpp files.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "store/floor.h"
#include "store/sqlite/context.h"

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

// Both texts trimmed and joined with "; " (one alone when the other is empty
// or both are equal), cut to `max` code points and trimmed again.
std::string floorJoinText(std::string_view a, std::string_view b, std::size_t max);

// The views of the establishment's calls, in order, read after a move has
// committed. A failure is logged and gives an empty list: the move stands.
std::vector<store::CallView> floorCallViews(Context& ctx, std::int64_t establishmentID,
                                            const std::vector<std::int64_t>& callIDs);

}  // namespace corvanel::store::sqlite
