// The order print marks and ticket claims: every automatic station ticket of
// an order is queued once, and a cancel notice at most once per printed item,
// because the claim and the queuing are one write transaction.

#include <SQLiteCpp/SQLiteCpp.h>

#include "sqlitestore/foundation.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/printers.h"

namespace corvanel::store::sqlite {

// Decides which orders still need tickets or cancel notices and lets each be claimed once. A mark
// is written with the new order when an active automatic route exists; PrintSweep later finds
// orders that have a mark or cancelled items already printed, and OrderPrintState reports both for
// one order. ClaimOrderTickets then consumes the mark and ClaimCancelTickets stamps the items,
// each queuing its jobs through insertPrintJobs in the same transaction. A caller that comes
// second gets an empty claim.
void printMarkOrder(db::Conn& conn, std::int64_t est, std::int64_t orderID, Time at) {
  withStep("mark order for printing", [&] {
    db::Stmt st = conn.Prepare(
        "INSERT INTO print_order_marks (order_id, establishment_id, created_at) SELECT ?2, ?1, ?3 "
        "WHERE EXISTS (SELECT 1 FROM printer_routes r "
        "JOIN printers p ON p.id = r.printer_id AND p.establishment_id = ?1 AND p.active = 1 "
        "JOIN production_stations s ON s.id = r.station_id AND s.establishment_id = ?1 AND s.active = 1 "
        "AND s.deleted_at IS NULL WHERE r.establishment_id = ?1 AND r.auto = 1)");
    st->bind(1, est);
    st->bind(2, orderID);
    st->bind(3, stamp(at));
    st->exec();
  });
}

void registerPrintOrderHooks(OrderHookSubscription& hooks) {
  hooks.AddOrderCreated(
      [](db::Conn& conn, OrderDraft& draft) { printMarkOrder(conn, draft.Establishment, draft.Order, draft.Now); });
}

void PrinterArea::JoinOrderEvents(int phase) {
  OrderHookSubscription hooks = ctx_.OrderHooks().Subscribe("printing", phase);
  registerPrintOrderHooks(hooks);
}

OrderPrintMarks PrinterArea::OrderPrintState(std::int64_t est, std::int64_t orderID) {
  StoreConn conn = ctx_.Read();
  // One read transaction around both queries makes the mark and the items come from the same
  // snapshot, so a claim committed in between cannot show up in only one of them. A joined
  // connection gets neither BEGIN nor COMMIT, as SQLite does not nest transactions.
  if (!conn.Joined()) withStep("order print mark", [&] { conn.Exec("BEGIN"); });
  OrderPrintMarks out;
  out.Marked = withStep("order print mark", [&] {
    db::Stmt st = conn.Prepare("SELECT 1 FROM print_order_marks WHERE establishment_id = ? AND order_id = ?");
    st->bind(1, est);
    st->bind(2, orderID);
    bool found = st->executeStep();
    st->reset();
    return found;
  });
  db::Stmt st = withStep("printed items", [&] {
    // Items whose cancel notice has been claimed are left out, so the list holds printed items
    // that could still need one.
    db::Stmt s = conn.Prepare(
        "SELECT pi.order_item_id, pi.station_id FROM print_order_items pi "
        "JOIN order_items i ON i.id = pi.order_item_id "
        "WHERE pi.establishment_id = ? AND i.order_id = ? AND pi.cancel_printed_at IS NULL "
        "ORDER BY pi.order_item_id");
    s->bind(1, est);
    s->bind(2, orderID);
    return s;
  });
  while (withStep("scan printed item", [&] { return st->executeStep(); })) {
    PrintedItem item;
    item.OrderItemID = st->getColumn(0).getInt64();
    if (!st->getColumn(1).isNull()) item.StationID = st->getColumn(1).getInt64();
    out.Printed.push_back(item);
  }
  if (!conn.Joined()) withStep("printed items", [&] { conn.Exec("COMMIT"); });
  return out;
}

// Deleting the mark is the claim: of two calls for one order, the first deletes 1 row and goes on,
// the second deletes 0 and returns empty. If queuing throws, the deletion is undone too and the
// order can be claimed again. Empty inputs still use up the mark.
PrintClaim PrinterArea::ClaimOrderTickets(std::int64_t est, std::int64_t orderID,
                                          const std::vector<PrintJobInput>& inputs, Time now) {
  std::vector<std::int64_t> ids;
  {
    StoreConn conn = ctx_.Write();
    WriteTx tx(conn);
    int claimed = withStep("claim order mark", [&] {
      db::Stmt st = conn.Prepare("DELETE FROM print_order_marks WHERE order_id = ? AND establishment_id = ?");
      st->bind(1, orderID);
      st->bind(2, est);
      return st->exec();
    });
    if (claimed == 0) return {};  // another path claimed it, or it was dropped
    ids = insertPrintJobs(conn, est, inputs, PrintPending, "", now);
    withStep("commit order tickets", [&] { tx.Commit(); });
  }
  return PrintClaim{true, readJobs(ids)};
}

PrintClaim PrinterArea::ClaimCancelTickets(std::int64_t est, std::int64_t orderID,
                                           const std::vector<std::int64_t>& itemIDs,
                                           const std::vector<PrintJobInput>& inputs, Time now) {
  std::vector<std::int64_t> ids;
  {
    StoreConn conn = ctx_.Write();
    WriteTx tx(conn);
    const std::string at = stamp(now);
    for (std::int64_t item : itemIDs) {
      // Each item must have a print record, belong to this order and have no cancel notice yet.
      // With items 7 and 8 where 8 is already claimed, 7 is stamped, 8 changes 0 rows, and the
      // return undoes the stamp on 7. An id listed twice is refused the same way.
      int changed = withStep("claim cancelled item", [&] {
        db::Stmt st = conn.Prepare(
            "UPDATE print_order_items SET cancel_printed_at = ?1 WHERE order_item_id = ?2 AND establishment_id = ?3 "
            "AND cancel_printed_at IS NULL AND EXISTS "
            "(SELECT 1 FROM order_items i WHERE i.id = ?2 AND i.order_id = ?4)");
        st->bind(1, at);
        st->bind(2, item);
        st->bind(3, est);
        st->bind(4, orderID);
        return st->exec();
      });
      if (changed != 1) return {};  // rolled back: nothing of the call stays
    }
    ids = insertPrintJobs(conn, est, inputs, PrintPending, "", now);
    withStep("commit cancel tickets", [&] { tx.Commit(); });
  }
  return PrintClaim{true, readJobs(ids)};
}

// Gives up the order's automatic tickets without queuing anything; a missing mark is no error.
void PrinterArea::DropOrderMark(std::int64_t est, std::int64_t orderID) {
  StoreConn conn = ctx_.Write();
  WriteTx tx(conn);
  withStep("drop order mark", [&] {
    db::Stmt st = conn.Prepare("DELETE FROM print_order_marks WHERE order_id = ? AND establishment_id = ?");
    st->bind(1, orderID);
    st->bind(2, est);
    st->exec();
    tx.Commit();
  });
}

std::vector<OrderRef> PrinterArea::PrintSweep(Time since, int limit, std::optional<OrderRef> after) {
  if (limit <= 0) limit = 200;
  // Without a start point the sweep begins before the first positive id pair.
  const OrderRef from = after.value_or(OrderRef{0, 0});
  StoreConn conn = ctx_.Read();
  db::Stmt st = withStep("print sweep", [&] {
    // UNION drops duplicates, so an order with both a mark and a cancelled item appears once.
    // Paging compares establishment, then order: after (2, 15) come (2, 16) and (3, 1), but not
    // (2, 15) again. The ORDER BY must keep that same sequence, or pages would skip or repeat
    // orders.
    db::Stmt s = conn.Prepare(
        "SELECT est, ord FROM ("
        "SELECT establishment_id AS est, order_id AS ord FROM print_order_marks "
        "WHERE julianday(created_at) >= julianday(?1) "
        "UNION "
        "SELECT i.establishment_id, i.order_id FROM print_order_items pi JOIN order_items i ON i.id = pi.order_item_id "
        "WHERE pi.cancel_printed_at IS NULL AND julianday(pi.printed_at) >= julianday(?1) AND i.status = 'cancelled'"
        ") WHERE est > ?2 OR (est = ?2 AND ord > ?3) ORDER BY est, ord LIMIT ?4");
    s->bind(1, stamp(since));
    s->bind(2, from.EstablishmentID);
    s->bind(3, from.OrderID);
    s->bind(4, limit);
    return s;
  });
  std::vector<OrderRef> out;
  while (withStep("scan print sweep", [&] { return st->executeStep(); })) {
    out.push_back(OrderRef{st->getColumn(0).getInt64(), st->getColumn(1).getInt64()});
  }
  return out;
}

}  // namespace corvanel::store::sqlite
