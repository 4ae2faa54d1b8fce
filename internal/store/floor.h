#pragma once
// The floor (salão): one grid of cells per sector on which the active tables
// are drawn. Each placed table covers a rectangle of whole cells whose
// top-left corner is its position; a table without a position is unplaced
// (listed, not drawn). Without any saved plan every sector has a 12 × 8 grid
// and every table is unplaced, 2 × 2, "rect", without seats.
//
// This header holds the floor records shared by the store and the web layer,
// the floor store interface, and the pure rules on them: the check of a plan
// before it is saved (ValidateFloorPlan), the clean-up of stored placements
// before a layout is shown (FloorLayout::Arrange), and the derived figures of
// a turnover row. The rules do no input or output.
//
// The floor's typed error is FloorError (store/errors.h): "Salão: <code>" or
// "Salão: <code> (<field>)".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/bills.h"
#include "store/calls_store.h"
#include "store/errors.h"
#include "store/orders.h"
#include "store/records_store.h"

namespace corvanel::store {

// Table shapes; matched exactly (case matters).
inline constexpr std::string_view FloorShapeRect = "rect";
inline constexpr std::string_view FloorShapeRound = "round";

// Limits of a plan. A valid position therefore lies within 0..39 on both axes.
inline constexpr std::int64_t FloorMinGrid = 4;        // columns and rows, at least
inline constexpr std::int64_t FloorMaxGrid = 40;       // columns and rows, at most
inline constexpr std::int64_t FloorMaxSize = 6;        // table width and height, at most (at least 1)
inline constexpr std::int64_t FloorMaxSeats = 99;      // seats, at most (0 means not given)
inline constexpr std::int64_t FloorMaxTables = 2000;   // tables in one saved plan, at most
// What a sector without a saved plan, and a table never placed, get.
inline constexpr std::int64_t FloorDefaultCols = 12;
inline constexpr std::int64_t FloorDefaultRows = 8;
inline constexpr std::int64_t FloorDefaultSize = 2;

// The grid of one sector.
struct FloorPlan {
  std::optional<std::int64_t> SectorID;  // absent for the plan of the tables without sector
  std::string SectorName;                // '' for the no-sector plan
  std::int64_t Cols = FloorDefaultCols;
  std::int64_t Rows = FloorDefaultRows;

  bool operator==(const FloorPlan&) const = default;
};

// One active table with its placement.
struct FloorTable {
  std::int64_t ID = 0;
  std::string Label;
  std::optional<std::int64_t> SectorID;  // absent without a sector
  std::string SectorName;                // '' without a sector
  std::optional<std::int64_t> X;         // cell of the top-left corner, from 0; both absent: unplaced
  std::optional<std::int64_t> Y;
  std::int64_t Width = FloorDefaultSize;   // in cells
  std::int64_t Height = FloorDefaultSize;  // in cells
  std::string Shape = std::string(FloorShapeRect);
  std::int64_t Seats = 0;  // 0 to 99; 0 means not given

  bool operator==(const FloorTable&) const = default;
};

// The plans and placements of an establishment's floor.
struct FloorLayout {
  std::vector<FloorPlan> Plans;    // in sector order, the no-sector plan last
  std::vector<FloorTable> Tables;  // by label length, then label, then id

  // Clears the position of every table whose stored placement cannot be
  // drawn: not both coordinates, a negative coordinate, a size below 1, a
  // rectangle beyond its plan's grid (12 × 8 when the layout has no plan for
  // its sector), or one that overlaps a table kept earlier in list order on
  // the same grid. Tables without sector share the no-sector grid. Size,
  // shape and seats stay; no table is moved and no plan changed.
  void Arrange();

  bool operator==(const FloorLayout&) const = default;
};

// A live table of the map: the table with its placement, then what goes on
// at it now.
struct FloorTableState : FloorTable {
  std::int64_t PendingOrders = 0;      // open orders by status
  std::int64_t PreparingOrders = 0;
  std::int64_t ReadyOrders = 0;
  std::int64_t UnconfirmedOrders = 0;  // pending orders not yet confirmed
  std::int64_t WaiterCalls = 0;        // open calls that are not bill requests
  bool BillRequested = false;          // a bill-request call is open
  std::optional<BillSummary> Bill;     // the table's open bill with its live totals
  // The open bill's opening time; without a bill, the creation time of the
  // oldest open order; nothing for a free table.
  std::optional<Time> OccupiedSince;

  bool operator==(const FloorTableState&) const = default;
};

// The live floor: the plans and every active table's state, in the order of
// FloorLayout.
struct FloorSnapshot {
  std::vector<FloorPlan> Plans;
  std::vector<FloorTableState> Tables;

  bool operator==(const FloorSnapshot&) const = default;
};

// One placement as the editor saves it.
struct FloorTableInput {
  std::int64_t ID = 0;
  std::optional<std::int64_t> X;
  std::optional<std::int64_t> Y;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::string Shape;
  std::int64_t Seats = 0;

  bool operator==(const FloorTableInput&) const = default;
};

// One sector plan as the editor saves it.
struct FloorPlanInput {
  std::optional<std::int64_t> SectorID;  // absent for the plan of the tables without sector
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  std::vector<FloorTableInput> Tables;

  bool operator==(const FloorPlanInput&) const = default;
};

// Checks a plan before it is saved and returns the first broken rule as a
// FloorError with code "invalid" and the field named, in this order: "cols"
// (outside 4..40), "rows" (outside 4..40), "tables" (more than 2000 tables),
// then per table in list order: "tables" (id below 1 or listed twice),
// "size" (width or height outside 1..6), "shape" (not exactly "rect" or
// "round"), "seats" (outside 0..99), "position" (one coordinate without the
// other, a negative coordinate, or a rectangle beyond the grid), "overlap"
// (overlaps an earlier placed table; reported on the later one). A table
// with neither coordinate is valid and unplaced. Nothing when the plan holds.
std::optional<FloorError> ValidateFloorPlan(const FloorPlanInput& plan);

// One stay of a bill at a table.
struct FloorStay {
  std::int64_t TableID = 0;
  Time StartedAt{};
  Time EndedAt{};
  std::int64_t People = 0;

  bool operator==(const FloorStay&) const = default;
};

// The turnover figures of one table, one sector or the whole floor.
struct FloorTurnoverRow {
  std::int64_t TableID = 0;              // 0 on sector and total rows
  std::string Label;                     // '' on sector and total rows
  std::optional<std::int64_t> SectorID;  // absent for the no-sector row and the total
  std::string SectorName;
  bool Active = false;     // table active and not deleted; always true on sector and total rows
  std::int64_t Tables = 0;  // active tables counted (1 or 0 on a table row)
  std::int64_t Stays = 0;
  std::int64_t People = 0;        // summed over the stays
  std::int64_t TotalSeconds = 0;  // whole seconds over all stays
  std::int64_t MaxSeconds = 0;    // the longest stay, whole seconds

  // TotalSeconds / Stays; nothing without stays.
  std::optional<double> AvgSeconds() const;
  // Stays / Tables; 0 without tables.
  double Turnover() const;

  bool operator==(const FloorTurnoverRow&) const = default;
};

// The turnover report of a period.
struct FloorTurnover {
  FloorTurnoverRow Total;
  std::vector<FloorTurnoverRow> Sectors;
  std::vector<FloorTurnoverRow> Tables;

  bool operator==(const FloorTurnover&) const = default;
};

// A table named by a move.
struct FloorTableRef {
  std::int64_t ID = 0;
  std::string Label;
  std::optional<std::int64_t> SectorID;

  bool operator==(const FloorTableRef&) const = default;
};

// One item line of a split.
struct FloorItemMove {
  std::int64_t OrderItemID = 0;
  std::int64_t Quantity = 0;  // 0 means the whole line

  bool operator==(const FloorItemMove&) const = default;
};

// Move kinds.
inline constexpr std::string_view FloorTransfer = "transfer";
inline constexpr std::string_view FloorMerge = "merge";
inline constexpr std::string_view FloorSplit = "split";

// The most entries one item move takes.
inline constexpr std::size_t FloorMaxItemMoves = 200;

// What a table offers to move item by item.
struct FloorMovable {
  std::int64_t BillID = 0;  // the table's open bill; 0 without one
  std::int64_t People = 0;  // that bill's people; 0 without a bill
  // The bill's items as the bill lists them; without a bill, the items not
  // cancelled of the table's open orders without a bill, by order id.
  std::vector<BillItem> Items;

  bool operator==(const FloorMovable&) const = default;
};

// The result of a move between tables.
struct FloorMove {
  std::string Kind;  // "transfer", "merge" or "split"
  FloorTableRef From;
  FloorTableRef To;
  std::int64_t BillID = 0;  // the bill that continues on the destination, 0 without one
  // The continuing bill after the move; after a join, then the source bill,
  // now cancelled. After a split: the destination's bill, then the source's,
  // each when the table has one. Empty without a bill.
  std::vector<BillSummary> Bills;
  // The moved orders as they are after the move, in id order; after a split,
  // the open orders moved whole and both halves of each open order split.
  std::vector<OrderView> Orders;
  // The source calls closed as duplicates, then the source calls moved, as
  // they are after the move.
  std::vector<CallView> Calls;
  std::int64_t MovedOrders = 0;
  std::int64_t NewOrders = 0;  // item moves only
  std::int64_t MovedItems = 0;  // item moves only
  std::int64_t MovedCalls = 0;
  std::int64_t ClosedCalls = 0;  // source calls closed as duplicates
  std::int64_t MovedPayments = 0;  // after a join: the source bill's payments, voided ones included
  // The continuing bill's people, 0 without a bill; after a split, the
  // people asked to move.
  std::int64_t People = 0;
};

// The floor operations of the store that the plan editor, the turnover
// report and the table moves use. Every operation is scoped by the
// establishment and throws on failure (store/errors.h).
class FloorStore {
 public:
  virtual ~FloorStore() = default;

  // The establishment's plans and active tables, after Arrange.
  virtual store::FloorLayout FloorLayout(std::int64_t establishmentID) = 0;

  // The live floor in one read transaction, placements after Arrange.
  virtual store::FloorSnapshot FloorSnapshot(std::int64_t establishmentID) = 0;

  // The turnover of the stays that ended in [from, to).
  virtual store::FloorTurnover FloorTurnover(std::int64_t establishmentID, Time from, Time to) = 0;

  // Saves one sector plan (ValidateFloorPlan first; its FloorError is thrown
  // before the database is touched) and returns the new layout. Tables of the
  // sector that the plan leaves out become unplaced. A table that is not an
  // active table of that sector is FloorError "invalid" ("table"); an acting
  // user or sector not of the establishment is NotFound.
  virtual store::FloorLayout SaveFloorPlan(std::int64_t establishmentID, const FloorPlanInput& plan,
                                           std::int64_t actingUserID, Time now) = 0;

  // Moves a party to a free table: the source table's open orders (those
  // without a bill or on its open bill), its open bill and its open calls go
  // to the destination, and the bill's time at the source is recorded as a
  // stay. One write transaction. FloorError "same_table" (before anything is
  // read), "source_free" (the source has no open bill and no movable
  // orders), "dest_busy" (the destination has an open bill or open orders);
  // NotFound for a table that is not an active, not archived table of the
  // establishment or a user that is not an active account of it. A source
  // call that duplicates an open destination call (same type and button) is
  // closed as "released" instead of moved. The calls are read after the
  // commit; a failure there leaves Calls empty and does not fail the move.
  virtual FloorMove TransferTable(std::int64_t establishmentID, std::int64_t fromTableID, std::int64_t toTableID,
                                  std::int64_t userID, Time now) = 0;

  // Joins a party to a table in use: as TransferTable, but the destination
  // must be in use (else FloorError "dest_free"). When both tables have an
  // open bill, the source bill is joined into the destination's (people
  // added up to 999, applied discounts added, orders and payments moved) and
  // cancelled with zero totals; a joined bill that would be overpaid is
  // FloorError "overpaid" with its balance, and a discount sum past the
  // money limit "invalid" ("discount"); either changes nothing.
  virtual FloorMove MergeTables(std::int64_t establishmentID, std::int64_t fromTableID, std::int64_t toTableID,
                                std::int64_t userID, Time now) = 0;

  // What an active, not archived table of the establishment offers to move
  // item by item (NotFound otherwise). Read only.
  virtual store::FloorMovable FloorMovableItems(std::int64_t establishmentID, std::int64_t tableID) = 0;

  // Moves bill lines (whole or part of their quantity) and `people` from one
  // table to another in one write transaction. An order whose lines not
  // cancelled are all taken in full moves whole (a closed order of the bill
  // keeps its table and only changes bill); any other order is split into a
  // sibling order that carries the taken units, their options and stock
  // records. A line of the source bill going to a table without a bill opens
  // one there. Payments never move. Before the database: FloorError
  // "same_table", "items" (an empty list, more than 200 entries, an id below
  // 1, a negative quantity, an id listed twice), "invalid" ("people": below 0
  // or above 998). Then "items" for a line missing, cancelled, on no movable
  // order of the source or asked beyond its quantity; "invalid" ("people")
  // when the source bill would keep no one; "bills_disabled" when a bill
  // would have to be opened while bills are off; "overpaid" with the
  // balance when the source bill would end with more paid than owed;
  // NotFound for a table or user not active in the establishment. Any
  // failure leaves everything as it was.
  virtual FloorMove MoveBillItems(std::int64_t establishmentID, std::int64_t fromTableID, std::int64_t toTableID,
                                  const std::vector<FloorItemMove>& items, std::int64_t people,
                                  std::int64_t userID, Time now) = 0;
};

}  // namespace corvanel::store
