// Table transfer and merge: one write transaction moves the source table's
// open orders, its open bill and its open waiter calls to the destination,
// joins two bills into one when both tables have one, and records the time
// the bill spent at the source table as a stay. The views of the calls are
// read after the commit and never fail the move.

#include "sqlitestore/floor_moves.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>

#include "bills/bills.h"
#include "logging/logging.h"
#include "netutil/text.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/bills.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/orders.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

namespace {

// Moves a seated party from one table to another. moveTables is the path behind both transfers and
// merges: it reads the two tables as FloorSide values, refuses unsuitable pairs, then either joins
// the source bill into the destination's or carries it over with its table. Open orders follow,
// then waiter calls, and the changed bills and orders are read back inside the same transaction. A
// refusal can therefore still come after rows were written, and it relies on the transaction being
// left uncommitted. The smaller functions open no transaction of their own, except that
// floorCallViews works from the context after the commit.
#define OPEN_ORDER "status IN ('pending', 'preparing', 'ready')"
// Has to begin with the column name: floorMoveCalls writes "d." directly in front of it to get
// d.status IN (...) for the aliased table.
#define OPEN_CALL "status IN ('pending', 'acknowledged')"

// Runs one write statement with `step` in front of a failure; returns the
// number of rows it changed.
template <class Bind>
int write(db::Conn& conn, std::string_view step, const char* sql, Bind&& bind) {
  return withStep(step, [&] {
    db::Stmt st = conn.Prepare(sql);
    bind(*st);
    return st->exec();
  });
}

// Runs one write statement that must change a row: NotFound when it changed
// none.
template <class Bind>
void writeRow(db::Conn& conn, const char* sql, Bind&& bind) {
  db::Stmt st = withStep("update row", [&] { return conn.Prepare(sql); });
  bind(*st);
  affected(*st);
}

// Joins the source bill into the destination bill, both open; the source
// bill ends cancelled with zero totals.
void floorJoinBills(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID, Time now,
                    store::FloorMove& move, const FloorSide& from, const FloorSide& to) {
  // Both bills are loaded before the first write, because the source's totals come out different
  // once its orders and payments have been moved away.
  const store::BillView source = billLoad(conn, establishmentID, from.Bill);
  const store::BillView dest = billLoad(conn, establishmentID, to.Bill);

  // The destination's discount as set, plus what the source's discount
  // actually took off (never more than its subtotal).
  std::int64_t discount = 0;
  // A destination discount set to 300 and a source discount that took off 500 give 800. A sum that
  // bills::Add rejects becomes a refusal on the field "discount", raised before this function has
  // written anything.
  try {
    discount = bills::Add(dest.DiscountCents, source.Totals.DiscountCents);
  } catch (const bills::Error&) {
    throw FloorError("invalid", "discount");
  }
  std::string reason = dest.DiscountReason;
  // The source's reason is added only when its discount took something off: "cortesia" and
  // "Aniversário" become "cortesia; Aniversário", while a source discount with no effect leaves
  // the destination's reason alone.
  if (source.Totals.DiscountCents > 0) {
    reason = floorJoinText(dest.DiscountReason, source.DiscountReason, store::BillReasonMax);
  }
  // The payment preferences are chosen one by one, with the destination's winning. A destination
  // with a method but no split keeps its method and still takes the source's split.
  const std::string method = dest.RequestedMethod.empty() ? source.RequestedMethod : dest.RequestedMethod;
  const int split = dest.RequestedSplit == 0 ? source.RequestedSplit : dest.RequestedSplit;

  // Earlier stays that went on with the source bill now go on with the
  // destination's.
  write(conn, "join table stays", "UPDATE table_stays SET bill_id = ? WHERE establishment_id = ? AND bill_id = ?",
        [&](SQLite::Statement& st) {
          st.bind(1, to.Bill);
          st.bind(2, establishmentID);
          st.bind(3, from.Bill);
        });
  // The update above changed bill_id but not source_bill_id, and floorEndStay searches by the
  // latter. It therefore still finds the source bill's earlier transfer stays and starts this one
  // where the last of them ended.
  floorEndStay(conn, establishmentID, from.Ref.ID, to.Bill, from.Bill, store::FloorMerge, userID, now);
  auto bySource = [&](SQLite::Statement& st) {
    st.bind(1, to.Bill);
    st.bind(2, establishmentID);
    st.bind(3, from.Bill);
  };
  // This step goes by bill and leaves the table to floorMoveOrders, which runs later from the list
  // of open orders and also sets their table.
  withStep("join bill orders", [&] { return orderrows::moveBillOrders(conn, establishmentID, from.Bill, to.Bill); });
  // The statement has no filter on the payment's state, so voided payments move and are counted
  // too: one valid and one voided payment give MovedPayments 2.
  move.MovedPayments = write(conn, "join bill payments",
                             "UPDATE bill_payments SET bill_id = ? WHERE establishment_id = ? AND bill_id = ?",
                             bySource);

  const std::string when = stamp(now);
  // The discount's author stays when the destination already had a
  // discount; otherwise it is the source's. Charges stay the destination's.
  writeRow(conn,
           "UPDATE bills SET people = MIN(?1, ?2), discount_cents = ?3, discount_reason = ?4, "
           "discount_by = CASE WHEN discount_cents > 0 THEN discount_by "
           "ELSE (SELECT s.discount_by FROM bills s WHERE s.id = ?5) END, "
           "requested_method = ?6, requested_split = ?7, updated_at = ?8 "
           "WHERE establishment_id = ?9 AND id = ?10 AND status = 'open'",
           [&](SQLite::Statement& st) {
             // Widened before the addition, so the sum is made in 64 bits; the MIN in the
             // statement then caps it. 600 and 500 people are stored as 999, not 1100.
             st.bind(1, static_cast<std::int64_t>(source.People) + dest.People);
             st.bind(2, store::BillMaxPeople);
             // SQLite evaluates the right-hand sides of an UPDATE against the row as it was. The
             // CASE for discount_by thus tests the destination's old discount, not the sum bound
             // here.
             st.bind(3, discount);
             st.bind(4, reason);
             st.bind(5, from.Bill);
             st.bind(6, method);
             st.bind(7, split);
             st.bind(8, when);
             st.bind(9, establishmentID);
             st.bind(10, to.Bill);
           });
  // Orders and payments now belong to the destination, so the closing amounts are written as zero.
  // The condition on 'open' means a bill in some other state changes no row, which writeRow turns
  // into NotFound, stopping the move before its commit.
  writeRow(conn,
           "UPDATE bills SET status = 'cancelled', closed_at = ?1, closed_by = ?2, close_reason = ?3, updated_at = ?1, "
           "final_subtotal_cents = 0, final_discount_cents = 0, final_service_cents = 0, final_couvert_cents = 0, "
           "final_total_cents = 0, final_paid_cents = 0, final_tip_cents = 0 "
           "WHERE establishment_id = ?4 AND id = ?5 AND status = 'open'",
           [&](SQLite::Statement& st) {
             st.bind(1, when);
             st.bind(2, userID);
             // With an empty second text floorJoinText only trims and cuts, which keeps a long
             // table label within the limit. The label "Mesa 2" gives "Juntada à conta da mesa
             // Mesa 2".
             st.bind(3, floorJoinText("Juntada à conta da mesa " + to.Ref.Label, "", store::BillReasonMax));
             st.bind(4, establishmentID);
             st.bind(5, from.Bill);
           });
}

}  // namespace

store::BillView floorBillAfterMove(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID) {
  try {
    return billLoad(conn, establishmentID, billID);
  } catch (const BillTotalsError&) {
    // Only the totals failure is translated into a refusal; other exceptions pass through
    // unchanged. The caller has already written the move by this point, so it must let this error
    // out without committing.
    throw FloorError("invalid", "total");
  }
}

FloorSide floorSideOf(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableID) {
  FloorSide side;
  withStep("floor table", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT label, sector_id FROM tables WHERE establishment_id = ? AND id = ? AND active = 1 "
        "AND deleted_at IS NULL");
    st->bind(1, establishmentID);
    st->bind(2, tableID);
    if (!st->executeStep()) throw NotFound();
    side.Ref = store::FloorTableRef{.ID = tableID,
                                    .Label = st->getColumn(0).getString(),
                                    .SectorID = optionalID(st->getColumn(1))};
  });
  // The open bill has to be known before the orders are read, since it decides which of them
  // belong to the party.
  side.Bill = billOpenID(conn, establishmentID, tableID);
  withStep("floor open orders", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT id, bill_id FROM orders WHERE establishment_id = ? AND table_id = ? AND " OPEN_ORDER " ORDER BY id");
    st->bind(1, establishmentID);
    st->bind(2, tableID);
    while (st->executeStep()) {
      const std::optional<std::int64_t> bill = optionalID(st->getColumn(1));
      // With open bill 7, an order without a bill or on bill 7 moves, and one on bill 5 counts in
      // Others. When the table has no open bill, an order that carries a bill goes to Others, for
      // instance one left behind by a bill already closed.
      if (!bill || (side.Bill != 0 && *bill == side.Bill)) {
        side.Orders.push_back(st->getColumn(0).getInt64());
      } else {
        ++side.Others;
      }
    }
  });
  return side;
}

void floorMoveOrders(db::Conn& conn, std::int64_t establishmentID, const std::vector<std::int64_t>& orderIDs,
                     std::int64_t toTableID, std::int64_t billID, Time now) {
  // Zero means "no bill" in this code, and it has to become an empty optional so that 0 is not
  // passed on as a bill id.
  const std::optional<std::int64_t> bill = billID != 0 ? std::optional<std::int64_t>(billID) : std::nullopt;
  for (const std::int64_t id : orderIDs) {
    const int moved = withStep("update row", [&] {
      return orderrows::moveToTable(conn, establishmentID, id, toTableID, bill, now, orderrows::MoveWhich::OpenOnly);
    });
    // One order that no longer matches ends the whole list. Orders handled before it have already
    // been changed, so the caller must not commit after this exception.
    if (moved == 0) throw NotFound();
  }
}

void floorEndStay(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableLeft, std::int64_t continuingBill,
                  std::int64_t sourceBill, std::string_view reason, std::int64_t userID, Time now) {
  // The row is selected from bills, so an unknown source bill inserts nothing and writeRow reports
  // NotFound. For a bill opened at 20:00 that leaves one table at 21:00 and the next at 22:00, the
  // stays run 20:00 to 21:00 and 21:00 to 22:00. The literal 'transfer' in the query must stay
  // equal to the reason that callers pass for a transfer, or the second stay would start at the
  // opening again.
  writeRow(conn,
           "INSERT INTO table_stays (establishment_id, table_id, bill_id, source_bill_id, reason, people, "
           "started_at, ended_at, ended_by) "
           "SELECT b.establishment_id, ?1, ?2, b.id, ?3, b.people, COALESCE((SELECT MAX(s.ended_at) "
           "FROM table_stays s WHERE s.source_bill_id = b.id AND s.reason = 'transfer'), b.opened_at), ?4, ?5 "
           "FROM bills b WHERE b.establishment_id = ?6 AND b.id = ?7",
           [&](SQLite::Statement& st) {
             st.bind(1, tableLeft);
             st.bind(2, continuingBill);
             st.bind(3, std::string(reason));
             st.bind(4, stamp(now));
             st.bind(5, userID);
             st.bind(6, establishmentID);
             st.bind(7, sourceBill);
           });
}

std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> floorMoveCalls(db::Conn& conn,
                                                                               std::int64_t establishmentID,
                                                                               std::int64_t fromTableID,
                                                                               std::int64_t toTableID,
                                                                               std::int64_t userID, Time now) {
  // Closing comes before moving: once the calls had changed table, this statement would find none
  // at the source and the duplicates would stay open side by side. The button is compared with IS
  // because two calls without a button have NULL there, and = would not match them.
  std::vector<std::int64_t> closed = withStep("close duplicate calls", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE calls SET status = 'done', completed_at = ?1, completed_by = ?2, close_reason = 'released' "
        "WHERE establishment_id = ?3 AND table_id = ?4 AND " OPEN_CALL " AND EXISTS (SELECT 1 FROM calls d "
        "WHERE d.establishment_id = calls.establishment_id AND d.table_id = ?5 AND d." OPEN_CALL " "
        "AND d.type = calls.type AND d.button_id IS calls.button_id) RETURNING id");
    st->bind(1, stamp(now));
    st->bind(2, userID);
    st->bind(3, establishmentID);
    st->bind(4, fromTableID);
    st->bind(5, toTableID);
    return billIDs(*st);
  });
  // What is still open at the source has no counterpart at the destination, so it can change table
  // without creating a duplicate.
  std::vector<std::int64_t> moved = withStep("move calls", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE calls SET table_id = ? WHERE establishment_id = ? AND table_id = ? AND " OPEN_CALL " RETURNING id");
    st->bind(1, toTableID);
    st->bind(2, establishmentID);
    st->bind(3, fromTableID);
    return billIDs(*st);
  });
  // SQLite promises no order for RETURNING rows, so both lists are sorted to give the caller a
  // stable order.
  std::sort(closed.begin(), closed.end());
  std::sort(moved.begin(), moved.end());
  return {std::move(moved), std::move(closed)};
}

std::string floorJoinText(std::string_view a, std::string_view b, std::size_t max) {
  a = netutil::TrimSpace(a);
  b = netutil::TrimSpace(b);
  std::string joined;
  if (a.empty()) {
    joined = b;
  } else if (b.empty() || a == b) {
    joined = a;
  } else {
    joined = std::string(a) + "; " + std::string(b);
  }
  if (netutil::RuneCount(joined) <= max) return joined;
  // Walks whole code points so that the cut does not split a multi-byte character. "ção; x" with a
  // limit of 5 is cut to "ção; ", and the final trim leaves "ção;".
  std::string_view rest = joined;
  std::size_t bytes = 0;
  for (std::size_t n = 0; n < max && bytes < joined.size(); ++n) {
    std::size_t size = 0;
    netutil::DecodeRune(rest.substr(bytes), size);
    bytes += size;
  }
  return std::string(netutil::TrimSpace(std::string_view(joined).substr(0, bytes)));
}

std::vector<store::CallView> floorCallViews(Context& ctx, std::int64_t establishmentID,
                                            const std::vector<std::int64_t>& callIDs) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  pairs.reserve(callIDs.size());
  for (const std::int64_t id : callIDs) pairs.emplace_back(establishmentID, id);
  try {
    CallArea calls(ctx);
    return calls.ClosedViews(pairs);
  } catch (const std::exception& e) {
    logging::Error("Falha ao carregar os chamados da mudança de mesa",
                   {{"establishment_id", establishmentID}, {"error", e.what()}});
    // The counts in FloorMove were set earlier, so a caller can see MovedCalls 1 beside an empty
    // Calls list.
    return {};
  }
}

store::FloorMove FloorArea::TransferTable(std::int64_t establishmentID, std::int64_t fromTableID,
                                          std::int64_t toTableID, std::int64_t userID, Time now) {
  return moveTables(establishmentID, fromTableID, toTableID, userID, store::FloorTransfer, now);
}

store::FloorMove FloorArea::MergeTables(std::int64_t establishmentID, std::int64_t fromTableID,
                                        std::int64_t toTableID, std::int64_t userID, Time now) {
  return moveTables(establishmentID, fromTableID, toTableID, userID, store::FloorMerge, now);
}

store::FloorMove FloorArea::moveTables(std::int64_t establishmentID, std::int64_t fromTableID,
                                       std::int64_t toTableID, std::int64_t userID, std::string_view kind,
                                       Time now) {
  // Checked before a connection is taken, so equal ids give this refusal even when the table does
  // not exist.
  if (fromTableID == toTableID) throw FloorError("same_table");
  store::FloorMove move;
  std::vector<std::int64_t> calls;  // closed, then moved
  {
    // The enclosing block ends the transaction and gives up the write connection before the call
    // views are loaded.
    StoreConn conn = ctx_.Write();
    std::optional<WriteTx> tx;
    withStep("begin floor move", [&] { tx.emplace(conn); });
    // Replaces the caller's time once, so the stays, bills, orders and calls of one move share the
    // same instant.
    now = ctx_.WriteInstant(now);
    db::Conn& c = conn;

    // Both sides are read inside the write transaction, so the checks below and the writes after
    // them work on the same state.
    const FloorSide from = floorSideOf(c, establishmentID, fromTableID);
    const FloorSide to = floorSideOf(c, establishmentID, toTableID);
    billActor(c, establishmentID, userID);
    // Others is left out on purpose of this test: a table holding only orders of other bills has
    // nothing to move. The same orders do make a destination in use, through InUse.
    if (from.Bill == 0 && from.Orders.empty()) throw FloorError("source_free");
    const bool merge = kind == store::FloorMerge;
    if (!merge && to.InUse()) throw FloorError("dest_busy");
    if (merge && !to.InUse()) throw FloorError("dest_free");

    move.Kind = std::string(kind);
    move.From = from.Ref;
    move.To = to.Ref;

    const bool joined = from.Bill != 0 && to.Bill != 0;
    // The bill that goes on is the destination's if it has one, otherwise the source's. With
    // neither it stays 0, and the orders change table without a bill.
    std::int64_t continuing = to.Bill;
    if (joined) {
      floorJoinBills(c, establishmentID, userID, now, move, from, to);
    } else if (from.Bill != 0) {
      // The bill goes with the party; a merge onto a table without a bill
      // is a transfer of the bill.
      floorEndStay(c, establishmentID, from.Ref.ID, from.Bill, from.Bill, store::FloorTransfer, userID, now);
      writeRow(c, "UPDATE bills SET table_id = ?, updated_at = ? WHERE establishment_id = ? AND id = ? "
                  "AND status = 'open'",
               [&](SQLite::Statement& st) {
                 st.bind(1, toTableID);
                 st.bind(2, stamp(now));
                 st.bind(3, establishmentID);
                 st.bind(4, from.Bill);
               });
      continuing = from.Bill;
    }
    move.BillID = continuing;
    // from.Orders also holds orders that had no bill, and these join the continuing bill here.
    floorMoveOrders(c, establishmentID, from.Orders, toTableID, continuing, now);
    // Orders already waiting at the destination without a bill are taken in as well, which matters
    // when the source's bill arrives at a table that had only loose orders.
    if (continuing != 0) {
      withStep("adopt orders",
               [&] { return orderrows::adoptTableOrders(c, establishmentID, toTableID, continuing); });
      billTouch(c, establishmentID, continuing, now);
    }
    move.MovedOrders = static_cast<std::int64_t>(from.Orders.size());
    auto [moved, closed] = floorMoveCalls(c, establishmentID, fromTableID, toTableID, userID, now);
    move.MovedCalls = static_cast<std::int64_t>(moved.size());
    move.ClosedCalls = static_cast<std::int64_t>(closed.size());
    // The count above is taken first because the vector is emptied here. Closed calls come before
    // moved ones, and the views are requested in that order.
    calls = std::move(closed);
    calls.insert(calls.end(), moved.begin(), moved.end());

    if (continuing != 0) {
      const store::BillView bill = floorBillAfterMove(c, establishmentID, continuing);
      // Subtotals of 2000 and 1000 under a set discount of 5000 give a total of 0; with 2000
      // already paid the balance is -2000 and the join is refused. A bill that merely changes
      // table is not held to this.
      if (joined && bill.Totals.BalanceCents < 0) throw FloorError("overpaid", "", bill.Totals.BalanceCents);
      move.People = bill.People;
      move.Bills.push_back(bill.Summary());
    }
    // Read after the cancellation, so the second summary shows the source bill as closed with zero
    // totals.
    if (joined) move.Bills.push_back(billLoad(c, establishmentID, from.Bill).Summary());
    // Loaded again to carry the new table and bill. This happens before the commit, so a failure
    // here prevents the move, unlike a failure in reading the calls.
    for (const std::int64_t id : from.Orders) move.Orders.push_back(loadOrder(c, establishmentID, id));
    withStep("commit floor move", [&] { tx->Commit(); });
  }
  move.Calls = floorCallViews(ctx_, establishmentID, calls);
  return move;
}

}  // namespace corvanel::store::sqlite
