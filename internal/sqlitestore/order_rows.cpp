// The one writer of the `orders` table (order_rows.h): the statements of
// every command, and the closing of an order with its hooks.

#include "sqlitestore/order_rows.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <vector>

#include "sqlitestore/columns.h"
#include "sqlitestore/floor_moves.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_hooks.h"
#include "store/errors.h"

namespace corvanel::store::sqlite::orderrows {

namespace {

// The open statuses of an order, as the statements name them.
#define ORDER_ROW_OPEN "status IN ('pending', 'preparing', 'ready')"

// Settle's lines: the open ones delivered when ready and the order is
// delivered, else cancelled.
void settleCloseLines(db::Conn& conn, const OrderClose& close, const std::string& at) {
  // In a delivered order with one line ready, one preparing and one already delivered, the first
  // becomes delivered, the second cancelled, and the third keeps its status and updated_at. In a
  // cancelled order the ready line is cancelled too.
  db::Stmt st = conn.Prepare(
      "UPDATE order_items SET status = CASE WHEN ?1 AND status = 'ready' THEN 'delivered' ELSE 'cancelled' END, "
      "updated_at = ?2 WHERE order_id = ?3 AND status NOT IN ('cancelled', 'delivered')");
  st->bind(1, close.Status == store::OrderDelivered ? 1 : 0);
  st->bind(2, at);
  st->bind(3, close.Order);
  st->exec();
}

// Bill's and Marketplace's lines: every line not cancelled takes `status`.
void closeLinesTo(db::Conn& conn, const OrderClose& close, std::string_view status, const std::string& at) {
  // Unlike Settle's statement this also rewrites lines already delivered: their updated_at moves,
  // and a marketplace cancellation turns them into cancelled.
  db::Stmt st = conn.Prepare(
      "UPDATE order_items SET status = ?1, updated_at = ?2 "
      "WHERE order_id = ?3 AND establishment_id = ?4 AND status <> 'cancelled'");
  st->bind(1, std::string(status));
  st->bind(2, at);
  st->bind(3, close.Order);
  st->bind(4, close.Establishment);
  st->exec();
}

// Settle's and Bill's row: status, closed_at, updated_at, closed_by, reason.
void writeClosedRow(db::Conn& conn, const OrderClose& close, const std::string& at) {
  // The statement has no condition on the current status: the row takes the new closing instant,
  // user and reason whatever it held before. The count of changed rows is not looked at.
  db::Stmt st = conn.Prepare(
      "UPDATE orders SET status = ?, closed_at = ?, updated_at = ?, closed_by = ?, close_reason = ? "
      "WHERE establishment_id = ? AND id = ?");
  st->bind(1, std::string(close.Status));
  st->bind(2, at);
  st->bind(3, at);
  bindOptional(*st, 4, close.ClosedBy);
  st->bind(5, std::string(close.Reason));
  st->bind(6, close.Establishment);
  st->bind(7, close.Order);
  st->exec();
}

// Marketplace's row, only while open; closed_by stays. Whether it changed.
bool writeMarketplaceClosedRow(db::Conn& conn, const OrderClose& close, const std::string& at) {
  // The status condition makes the check and the write one statement, so no separate read is
  // needed to learn whether the order was still open.
  db::Stmt st = conn.Prepare(
      "UPDATE orders SET status = ?1, closed_at = ?2, close_reason = ?3, updated_at = ?2 "
      "WHERE establishment_id = ?4 AND id = ?5 AND " ORDER_ROW_OPEN);
  st->bind(1, std::string(close.Status));
  st->bind(2, at);
  st->bind(3, std::string(close.Reason));
  st->bind(4, close.Establishment);
  st->bind(5, close.Order);
  // Zero rows means the order is not in this establishment or is no longer open; closeOrder stops
  // there.
  return st->exec() > 0;
}

}  // namespace

// The status is not named, so a new order starts with the column's default. One instant fills
// created_at and updated_at, and CreatedBy fills both created_by and confirmed_by. An order
// written without ConfirmedAt therefore still carries its creator in confirmed_by; read
// confirmed_at to learn whether it was confirmed.
std::int64_t insertTableOrder(db::Conn& conn, const TableOrder& order) {
  db::Stmt st = conn.Prepare(
      "INSERT INTO orders (establishment_id, table_id, client_id, note, total_cents, created_at, updated_at, "
      "source, created_by, allergy, confirmed_at, confirmed_by, channel, customer_account_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8, ?9, ?10, ?8, ?11, ?12)");
  st->bind(1, order.Establishment);
  st->bind(2, order.Table);
  st->bind(3, order.ClientID);
  st->bind(4, order.Note);
  st->bind(5, order.TotalCents);
  st->bind(6, stamp(order.Now));
  st->bind(7, order.Source);
  bindOptional(*st, 8, order.CreatedBy);
  st->bind(9, order.Allergy);
  if (order.ConfirmedAt) {
    st->bind(10, *order.ConfirmedAt);
  } else {
    // A bind with only the index writes NULL: the order is not confirmed yet.
    st->bind(10);
  }
  st->bind(11, order.Channel);
  bindOptional(*st, 12, order.CustomerAccount);
  st->exec();
  // SQLite keeps this value per connection and the next insert replaces it, so it is read right
  // after exec. Inserts made by a trigger do not disturb it: SQLite restores the value when the
  // trigger ends.
  return conn->getLastInsertRowid();
}

// The caller chooses the starting status, and the order counts as confirmed from its creation,
// since ?6 fills confirmed_at, created_at and updated_at alike. The source is 'staff', so the
// staff report takes these orders in, although no created_by is written.
std::int64_t insertMarketplaceOrder(db::Conn& conn, const MarketplaceOrder& order) {
  db::Stmt st = conn.Prepare(
      "INSERT INTO orders (establishment_id, table_id, status, note, total_cents, confirmed_at, created_at, "
      "updated_at, source, channel) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?6, 'staff', ?7)");
  st->bind(1, order.Establishment);
  st->bind(2, order.Table);
  st->bind(3, order.Status);
  st->bind(4, order.Note);
  st->bind(5, order.TotalCents);
  st->bind(6, stamp(order.Now));
  st->bind(7, order.Channel);
  st->exec();
  return conn->getLastInsertRowid();
}

// Writes the lines and the row in the order the kind needs, then runs the order-closed hooks,
// which therefore find the final statuses in the database. False comes back only for a marketplace
// order that was not open; then nothing was written and no hook ran.
bool closeOrder(db::Conn& conn, const OrderHookRegistry& hooks, const store::OrderContext& octx,
                const OrderClose& close) {
  // One stamp serves all statements, so the order and its lines carry the same closing instant;
  // the hooks get the Time it was made from.
  const std::string at = stamp(close.Now);
  switch (close.Kind) {
    case CloseKind::Settle:
      withStep("change order", [&] { settleCloseLines(conn, close, at); });
      withStep("change order", [&] { writeClosedRow(conn, close, at); });
      withStep("change order", [&] {
        hooks.runOrderClosed(conn, octx, close.Establishment, close.Order, close.Status, close.Reason, close.Now);
      });
      // Settle has run its hooks inside a step of its own, so it returns here; a break would run
      // them a second time below.
      return true;
    case CloseKind::Bill:
      // A bill's lines become delivered whatever close.Status says; that status goes to the
      // order's row and to the hooks.
      withStep("deliver bill items", [&] { closeLinesTo(conn, close, store::OrderDelivered, at); });
      withStep("deliver bill order", [&] { writeClosedRow(conn, close, at); });
      break;
    case CloseKind::Marketplace:
      // Here the row goes first, because its update decides whether there is anything to close. A
      // repeated close changes 0 rows and returns before the lines are rewritten or the hooks
      // repeat their work, such as the stock return.
      if (!withStep("close iFood kitchen order", [&] { return writeMarketplaceClosedRow(conn, close, at); })) {
        return false;
      }
      withStep("close iFood kitchen items", [&] { closeLinesTo(conn, close, close.Status, at); });
      break;
  }
  // Bill and Marketplace meet here, after both their lines and their row were written.
  hooks.runOrderClosed(conn, octx, close.Establishment, close.Order, close.Status, close.Reason, close.Now);
  return true;
}

// Changes the status alone: closed_at, the lines and the hooks are left out, so a final status
// belongs in closeOrder. Without `touched`, updated_at stays as it was. The result counts matched
// rows, so setting 'ready' on an order already ready still answers 1, and 0 means no such order in
// the establishment.
int setStatus(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::string_view status,
              std::optional<Time> touched) {
  if (!touched) {
    db::Stmt st = conn.Prepare("UPDATE orders SET status = ? WHERE establishment_id = ? AND id = ?");
    st->bind(1, std::string(status));
    st->bind(2, establishmentID);
    st->bind(3, orderID);
    return st->exec();
  }
  db::Stmt st = conn.Prepare("UPDATE orders SET status = ?, updated_at = ? WHERE establishment_id = ? AND id = ?");
  st->bind(1, std::string(status));
  st->bind(2, stamp(*touched));
  st->bind(3, establishmentID);
  st->bind(4, orderID);
  return st->exec();
}

// Confirming again replaces the earlier instant and user, as no condition asks whether the order
// was confirmed before.
void confirm(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID, Time at) {
  db::Stmt st = conn.Prepare(
      "UPDATE orders SET confirmed_at = ?1, confirmed_by = ?2, updated_at = ?1 "
      "WHERE establishment_id = ?3 AND id = ?4");
  st->bind(1, stamp(at));
  st->bind(2, userID);
  st->bind(3, establishmentID);
  st->bind(4, orderID);
  st->exec();
}

// The customer account is copied from the web order in the same statement. When no web order
// matches the establishment and id, the subquery yields NULL and the order's account is cleared.
// Unlike confirm, this leaves updated_at alone.
void confirmAccepted(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::int64_t webOrderID,
                     std::optional<std::int64_t> userID, Time at) {
  db::Stmt st = conn.Prepare(
      "UPDATE orders SET confirmed_at = ?1, confirmed_by = ?2, customer_account_id = "
      "(SELECT customer_account_id FROM web_orders WHERE establishment_id = ?3 AND id = ?4) "
      "WHERE establishment_id = ?3 AND id = ?5");
  st->bind(1, stamp(at));
  bindOptional(*st, 2, userID);
  st->bind(3, establishmentID);
  st->bind(4, webOrderID);
  st->bind(5, orderID);
  st->exec();
}

void setPriority(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, bool priority, Time now) {
  db::Stmt st = conn.Prepare("UPDATE orders SET priority = ?, updated_at = ? WHERE establishment_id = ? AND id = ?");
  st->bind(1, priority ? 1 : 0);
  st->bind(2, stamp(now));
  st->bind(3, establishmentID);
  st->bind(4, orderID);
  st->exec();
}

// Leaves updated_at alone, as setDailyNumber below does too.
void setClientLang(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::string_view lang) {
  db::Stmt st = conn.Prepare("UPDATE orders SET client_lang = ? WHERE establishment_id = ? AND id = ?");
  st->bind(1, std::string(lang));
  st->bind(2, establishmentID);
  st->bind(3, orderID);
  st->exec();
}

// The date and the number are written together, so the pair always comes from one call. The
// statement does not check whether another order has that number; choosing a free one is up to the
// caller.
void setDailyNumber(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::string_view serviceDate,
                    std::int64_t number) {
  db::Stmt st =
      conn.Prepare("UPDATE orders SET service_date = ?, daily_number = ? WHERE establishment_id = ? AND id = ?");
  st->bind(1, std::string(serviceDate));
  st->bind(2, number);
  st->bind(3, establishmentID);
  st->bind(4, orderID);
  st->exec();
}

// Sums every line, cancelled ones included: 2 at 1500 and a cancelled 1 at 800 give 3800. The
// staff report leaves cancelled lines out, so its revenue can be lower than this total. For an
// order without lines SUM is NULL, and COALESCE makes it 0.
int retotal(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, Time now) {
  db::Stmt st = conn.Prepare(
      "UPDATE orders SET total_cents = (SELECT COALESCE(SUM(i.unit_price_cents * i.quantity), 0) "
      "FROM order_items i WHERE i.order_id = ?1), updated_at = ?2 WHERE establishment_id = ?3 AND id = ?1");
  st->bind(1, orderID);
  st->bind(2, stamp(now));
  st->bind(3, establishmentID);
  return st->exec();
}

// The total is the caller's figure, not the sum of the lines, and the lines are not touched.
// Neither closed_at nor the hooks take part, so closing goes through closeOrder instead.
void reviseMarketplace(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::string_view status,
                       std::string_view note, std::int64_t totalCents, Time now) {
  db::Stmt st = conn.Prepare(
      "UPDATE orders SET status = ?, note = ?, total_cents = ?, updated_at = ? WHERE establishment_id = ? AND id = ?");
  st->bind(1, std::string(status));
  st->bind(2, std::string(note));
  st->bind(3, totalCents);
  st->bind(4, stamp(now));
  st->bind(5, establishmentID);
  st->bind(6, orderID);
  st->exec();
}

// The last condition skips orders with nothing left to erase, so a second call answers 0 and the
// count tells how many rows really changed.
int eraseNoteAndAccount(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID) {
  db::Stmt st = conn.Prepare(
      "UPDATE orders SET note = '', customer_account_id = NULL WHERE establishment_id = ?1 AND id = ?2 "
      "AND (note <> '' OR customer_account_id IS NOT NULL)");
  st->bind(1, establishmentID);
  st->bind(2, orderID);
  return st->exec();
}

// Takes only open orders that have no bill: one already on another bill stays there, and closed
// orders at the table are not drawn into the new bill.
int adoptTableOrders(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableID, std::int64_t billID) {
  db::Stmt st = conn.Prepare(
      "UPDATE orders SET bill_id = ? WHERE establishment_id = ? AND table_id = ? AND bill_id IS NULL "
      "AND " ORDER_ROW_OPEN);
  st->bind(1, billID);
  st->bind(2, establishmentID);
  st->bind(3, tableID);
  return st->exec();
}

// Closed orders keep their bill_id: they remain part of that bill, and deleteClosedBefore goes by
// the bill's closing when it judges their age.
int releaseBillOrders(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID) {
  db::Stmt st = conn.Prepare(
      "UPDATE orders SET bill_id = NULL WHERE establishment_id = ? AND bill_id = ? AND " ORDER_ROW_OPEN);
  st->bind(1, establishmentID);
  st->bind(2, billID);
  return st->exec();
}

// No status condition, unlike the two above: closed orders move along with the open ones, so none
// stays behind on fromBill.
int moveBillOrders(db::Conn& conn, std::int64_t establishmentID, std::int64_t fromBill, std::int64_t toBill) {
  db::Stmt st = conn.Prepare("UPDATE orders SET bill_id = ? WHERE establishment_id = ? AND bill_id = ?");
  st->bind(1, toBill);
  st->bind(2, establishmentID);
  st->bind(3, fromBill);
  return st->exec();
}

int setBill(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::optional<std::int64_t> billID) {
  db::Stmt st = conn.Prepare("UPDATE orders SET bill_id = ? WHERE establishment_id = ? AND id = ?");
  bindOptional(*st, 1, billID);
  st->bind(2, establishmentID);
  st->bind(3, orderID);
  return st->exec();
}

// Table and bill change in one statement, so the order is never seen at the new table with the old
// table's bill. Both texts take their parameters in the same order, which lets one set of binds
// serve either. With OpenOnly, a closed order is left alone and the result is 0.
int moveToTable(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::int64_t tableID,
                std::optional<std::int64_t> billID, Time now, MoveWhich which) {
  db::Stmt st = conn.Prepare(which == MoveWhich::OpenOnly
                                 ? "UPDATE orders SET table_id = ?, bill_id = ?, updated_at = ? "
                                   "WHERE establishment_id = ? AND id = ? AND " ORDER_ROW_OPEN
                                 : "UPDATE orders SET table_id = ?, bill_id = ?, updated_at = ? "
                                   "WHERE establishment_id = ? AND id = ?");
  st->bind(1, tableID);
  bindOptional(*st, 2, billID);
  st->bind(3, stamp(now));
  st->bind(4, establishmentID);
  st->bind(5, orderID);
  return st->exec();
}

// The copy starts at a total of 0, so it needs a retotal once it has its lines. splitFrom should
// be the first order, not a part of it: the staff report groups by split_from, else id. If 8 and 9
// both name 7, the three count as one order; if 9 named 8, it would count as a second.
std::int64_t copyForSplit(db::Conn& conn, std::int64_t orderID, std::int64_t tableID,
                          std::optional<std::int64_t> billID, std::int64_t splitFrom, Time now) {
  const std::vector<std::int64_t> ids =
      floorCloneRows(conn, "orders", "id", orderID, {"id"},
                     {{"table_id", tableID},
                      {"bill_id", billID ? FloorValue(*billID) : FloorValue(nullptr)},
                      {"total_cents", std::int64_t{0}},
                      {"updated_at", stamp(now)},
                      {"change_seq", std::int64_t{0}},  // the insert trigger gives the next value
                      {"split_from", splitFrom}});
  // An unknown orderID copies no row and ends here. No establishment is passed in, so the caller
  // must have checked that the order belongs to the right one.
  if (ids.size() != 1) throw NotFound();
  return ids.front();
}

// An order on a bill ages from the later of the two closings: closed on day 1 with its bill closed
// on day 5, it survives a cutoff of day 3. When the bill is open, has no closing instant or is not
// found, the subquery gives NULL, the comparison is not true and the order stays. julianday
// compares instants as numbers rather than as text.
int deleteClosedBefore(db::Conn& conn, std::int64_t establishmentID, Time cutoff) {
  db::Stmt st = conn.Prepare(
      "DELETE FROM orders WHERE establishment_id = ?1 AND status IN ('delivered', 'cancelled') "
      "AND closed_at IS NOT NULL AND julianday(CASE WHEN bill_id IS NULL THEN closed_at ELSE ("
      "  SELECT CASE WHEN b.status = 'open' OR b.closed_at IS NULL THEN NULL "
      "              WHEN julianday(b.closed_at) > julianday(orders.closed_at) THEN b.closed_at "
      "              ELSE orders.closed_at END "
      "    FROM bills b WHERE b.id = orders.bill_id AND b.establishment_id = orders.establishment_id) END) "
      "< julianday(?2)");
  st->bind(1, establishmentID);
  st->bind(2, stamp(cutoff));
  return st->exec();
}

#undef ORDER_ROW_OPEN

}  // namespace corvanel::store::sqlite::orderrows
