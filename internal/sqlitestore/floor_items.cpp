// Moving bill items between tables: what a table offers line by line, and
// the move itself, in one write transaction. Orders whose remaining lines all
// go move whole; others are split into a sibling order that carries the
// taken units with their options and stock records. People move between the
// two bills; payments never move, and the source bill may not end overpaid.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <stdexcept>

#include "sqlitestore/areas.h"
#include "sqlitestore/bills.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/floor_moves.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/orders.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

namespace {

#define OPEN_ORDER "status IN ('pending', 'preparing', 'ready')"

// The tables whose rows a split copies; nothing else is ever named in the
// copy's SQL text.
constexpr std::array<std::string_view, 4> cloneTables{"orders", "order_items", "order_item_options",
                                                      "order_item_stock"};

// The answer decides both whether an order without a bill may be taken and whether a moved order
// changes table. Any other status, cancelled included, counts as closed.
bool openStatus(std::string_view status) {
  return status == store::OrderPending || status == store::OrderPreparing || status == store::OrderReady;
}

// A column name as an SQL identifier: in double quotes, inner quotes doubled.
std::string sqlName(std::string_view name) {
  // Identifiers cannot be bound as parameters, so they go into the SQL text through this quoting.
  // A column named gift "tag becomes "gift ""tag".
  std::string out = "\"";
  for (const char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

// A value that holds neither an integer nor a string is bound as NULL, through the overload that
// takes only an index.
void bindValue(SQLite::Statement& st, int index, const FloorValue& v) {
  if (std::holds_alternative<std::int64_t>(v)) {
    st.bind(index, std::get<std::int64_t>(v));
  } else if (std::holds_alternative<std::string>(v)) {
    st.bind(index, std::get<std::string>(v));
  } else {
    st.bind(index);
  }
}

// Runs one write statement with `step` in front of a failure; returns the
// number of rows it changed.
template <class Bind>
int write(db::Conn& conn, std::string_view step, const char* sql, Bind&& bind) {
  // Preparing, binding and running all happen inside the step, so a failure in any of them carries
  // its name. Changing no rows is not an error here; callers that need a row use writeOne.
  return withStep(step, [&] {
    db::Stmt st = conn.Prepare(sql);
    bind(*st);
    return st->exec();
  });
}

// As write, but the statement must change exactly one row: NotFound
// otherwise.
template <class Bind>
void writeOne(db::Conn& conn, std::string_view step, const char* sql, Bind&& bind) {
  // The count is known only after the statement has run, so a wrong one is undone by the caller's
  // transaction, not here.
  if (write(conn, step, sql, bind) != 1) throw NotFound();
}

// The copy of one row, which must give exactly one new row.
std::int64_t cloneOne(db::Conn& conn, std::string_view table, std::string_view keyColumn, std::int64_t key,
                      const std::map<std::string, FloorValue>& overrides) {
  // Leaving out id lets SQLite assign a new one. Callers use the returned rowid as that id, so id
  // has to be the table's rowid alias.
  const std::vector<std::int64_t> ids = floorCloneRows(conn, table, keyColumn, key, {"id"}, overrides);
  if (ids.size() != 1) throw NotFound();
  return ids.front();
}

}  // namespace

std::vector<std::string> floorColumns(db::Conn& conn, std::string_view table) {
  return withStep("table columns", [&] {
    db::Stmt st = conn.Prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
    st->bind(1, std::string(table));
    std::vector<std::string> names;
    while (st->executeStep()) names.push_back(st->getColumn(0).getString());
    return names;
  });
}

// Builds one INSERT ... SELECT from the columns the table has at the time of the call, so a column
// added later is copied without a change here. A skipped column is left to its default, an
// overridden one takes the given value, and the others come from the source row. No matching row
// gives an empty result.
std::vector<std::int64_t> floorCloneRows(db::Conn& conn, std::string_view table, std::string_view keyColumn,
                                         std::int64_t key, const std::vector<std::string>& skip,
                                         const std::map<std::string, FloorValue>& overrides) {
  // Both names end up in the SQL text, so they are checked before any of it is built. A failure
  // here means a wrong call in the program and is not a FloorError.
  if (std::find(cloneTables.begin(), cloneTables.end(), table) == cloneTables.end()) {
    throw std::invalid_argument("floorCloneRows: table not allowed: " + std::string(table));
  }
  const std::vector<std::string> columns = floorColumns(conn, table);
  // SQLite can read an unknown name in double quotes as a string literal, so a misspelt key column
  // might compare a constant instead of failing.
  if (std::find(columns.begin(), columns.end(), keyColumn) == columns.end()) {
    throw std::invalid_argument("floorCloneRows: no column " + std::string(keyColumn) + " in " + std::string(table));
  }
  std::string insert, select;
  std::vector<const FloorValue*> values;
  for (const std::string& column : columns) {
    if (std::find(skip.begin(), skip.end(), column) != skip.end()) continue;
    // Both lists grow in the same pass, which keeps the nth inserted column matched to the nth
    // selected expression.
    if (!insert.empty()) {
      insert += ", ";
      select += ", ";
    }
    insert += sqlName(column);
    // Placeholders follow the column order, not the map's order, so the values are collected in
    // this same loop. The pointers stay valid because the map is not changed during the call.
    if (const auto it = overrides.find(column); it != overrides.end()) {
      select += "?";
      values.push_back(&it->second);
    } else {
      select += sqlName(column);
    }
  }
  const std::string name = sqlName(table);
  const std::string sql = "INSERT INTO " + name + " (" + insert + ") SELECT " + select + " FROM " + name +
                          " WHERE " + sqlName(keyColumn) + " = ? ORDER BY rowid RETURNING rowid";
  return withStep("copy " + std::string(table), [&] {
    db::Stmt st = conn.Prepare(sql);
    int index = 1;
    // The placeholders of the SELECT list come before the one in WHERE. With two overrides, they
    // take 1 and 2 and the key is bound at 3.
    for (const FloorValue* v : values) bindValue(*st, index++, *v);
    st->bind(index, key);
    // SQLite does not promise the order in which RETURNING yields its rows, hence the sort that
    // follows.
    std::vector<std::int64_t> ids = billIDs(*st);
    // New rowids grow in insertion order, which is the source rows' order.
    std::sort(ids.begin(), ids.end());
    return ids;
  });
}

// Recomputes the stored total and, when asked, the status from the lines. Closed orders pass
// false, so a delivered order keeps its status when lines leave it.
void floorRetotal(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, bool status, Time now) {
  if (withStep("order total", [&] { return orderrows::retotal(conn, establishmentID, orderID, now); }) != 1) {
    throw NotFound();
  }
  if (!status) return;
  std::vector<store::OrderItemView> lines = withStep("order status", [&] {
    db::Stmt st = conn.Prepare("SELECT status FROM order_items WHERE order_id = ?");
    st->bind(1, orderID);
    std::vector<store::OrderItemView> out;
    // The query has no filter, so cancelled lines reach derivedStatus too. Only Status is filled
    // in; the other fields keep their defaults and mean nothing here.
    while (st->executeStep()) {
      store::OrderItemView line;
      line.Status = st->getColumn(0).getString();
      out.push_back(std::move(line));
    }
    return out;
  });
  const int set = withStep("order status", [&] {
    return orderrows::setStatus(conn, establishmentID, orderID, derivedStatus(lines), std::nullopt);
  });
  if (set != 1) throw NotFound();
}

// Creates the sibling first, because the moved lines need its id, then moves or divides each line,
// and recomputes both orders last, when their lines are final. It opens no transaction, so the
// caller must hold one. The caller also keeps out orders whose remaining lines all go, and a
// billID of 0 means no bill.
std::int64_t floorSplitOrderLines(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableID,
                                  std::int64_t billID, Time now, const FloorSplitOrder& order) {
  // Keeps a family flat: if order 7 was split into 8, splitting 8 gives a new order that also
  // points at 7, not at 8.
  const std::int64_t origin = withStep("split order origin", [&] {
    db::Stmt st = conn.Prepare("SELECT COALESCE(split_from, id) FROM orders WHERE establishment_id = ? AND id = ?");
    st->bind(1, establishmentID);
    st->bind(2, order.ID);
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getInt64();
  });
  const std::string when = stamp(now);
  const std::int64_t sibling = orderrows::copyForSplit(
      conn, order.ID, tableID, billID != 0 ? std::optional<std::int64_t>(billID) : std::nullopt, origin, now);

  for (const FloorSplitLine& line : order.Lines) {
    // A line taken whole keeps its row and id, so its options follow without a write. The stock
    // record holds an order id of its own and has to be updated as well.
    if (line.Take == line.Quantity) {
      writeOne(conn, "move order item",
               "UPDATE order_items SET order_id = ?, updated_at = ? WHERE id = ? AND order_id = ?",
               [&](SQLite::Statement& st) {
                 st.bind(1, sibling);
                 st.bind(2, when);
                 st.bind(3, line.ItemID);
                 st.bind(4, order.ID);
               });
      // An item without a stock record changes no rows here, which is why the count is not
      // checked.
      write(conn, "move stock record", "UPDATE order_item_stock SET order_id = ? WHERE order_item_id = ?",
            [&](SQLite::Statement& st) {
              st.bind(1, sibling);
              st.bind(2, line.ItemID);
            });
      continue;
    }
    // The quantity condition keeps at least one unit on the source line, so a row with quantity 0
    // cannot arise. Taking 2 of 3 leaves 1.
    writeOne(conn, "split order item",
             "UPDATE order_items SET quantity = quantity - ?1, updated_at = ?2 "
             "WHERE id = ?3 AND order_id = ?4 AND quantity > ?1",
             [&](SQLite::Statement& st) {
               st.bind(1, line.Take);
               st.bind(2, when);
               st.bind(3, line.ItemID);
               st.bind(4, order.ID);
             });
    // The source row is already reduced at this point, so the copy must get its quantity from the
    // override. Price, name and the remaining columns come from the source line.
    const std::int64_t item = cloneOne(conn, "order_items", "id", line.ItemID,
                                       {{"order_id", sibling}, {"quantity", line.Take}, {"updated_at", when}});
    // A line may have no options or several, so any number of copies is accepted.
    floorCloneRows(conn, "order_item_options", "order_item_id", line.ItemID, {"id"}, {{"order_item_id", item}});
    // A record already returned (or none) stays with the source line.
    const int split = write(conn, "split stock record",
                            "UPDATE order_item_stock SET quantity = quantity - ?1 "
                            "WHERE order_item_id = ?2 AND returned_at IS NULL AND quantity > ?1",
                            [&](SQLite::Statement& st) {
                              st.bind(1, line.Take);
                              st.bind(2, line.ItemID);
                            });
    // The record is copied only if the source record gave up the units, so the two add up to the
    // old quantity: 3 becomes 1 and 2. The menu item's own stock is not touched, since nothing was
    // sold or returned.
    if (split == 1) {
      floorCloneRows(conn, "order_item_stock", "order_item_id", line.ItemID, {},
                     {{"order_item_id", item}, {"order_id", sibling}, {"quantity", line.Take}});
    }
  }

  // Uses the status read before the split, so source and sibling are treated alike.
  const bool open = openStatus(order.Status);
  floorRetotal(conn, establishmentID, order.ID, open, now);
  floorRetotal(conn, establishmentID, sibling, open, now);
  return sibling;
}

// The explicit transaction makes the side, the bill and the orders come from one snapshot. A
// joined connection skips BEGIN and COMMIT, because SQLite does not nest transactions.
store::FloorMovable FloorArea::FloorMovableItems(std::int64_t establishmentID, std::int64_t tableID) {
  StoreConn conn = ctx_.Read();
  if (!conn.Joined()) withStep("begin floor items", [&] { conn.Exec("BEGIN"); });
  const FloorSide side = floorSideOf(conn, establishmentID, tableID);
  store::FloorMovable out;
  // Without a bill, BillID and People keep their defaults and the lines are gathered from the
  // side's orders instead.
  if (side.Bill != 0) {
    store::BillView bill = billLoad(conn, establishmentID, side.Bill);
    out.BillID = bill.ID;
    out.People = bill.People;
    out.Items = std::move(bill.Items);
  } else {
    for (const std::int64_t id : side.Orders) {
      const store::OrderView order = loadOrder(conn, establishmentID, id);
      for (const store::OrderItemView& line : order.Items) {
        // MoveBillItems refuses cancelled lines, so they are not offered.
        if (line.Status == store::OrderCancelled) continue;
        out.Items.push_back(store::BillItem{.OrderID = order.ID,
                                           .OrderItemID = line.ID,
                                           .Name = line.Name,
                                           .Quantity = line.Quantity,
                                           .UnitPriceCents = line.UnitPriceCents,
                                           .TotalCents = line.UnitPriceCents * line.Quantity,
                                           .Note = line.Note,
                                           .Status = line.Status,
                                           .CreatedAt = line.CreatedAt,
                                           .Options = line.Options});
      }
    }
  }
  if (!conn.Joined()) withStep("commit floor items", [&] { conn.Exec("COMMIT"); });
  return out;
}

// Checks the request, opens the write transaction, resolves both tables, validates every line, and
// only then writes: the destination bill, the people, the orders. The overpaid check comes last,
// on the real result. Any throw before the commit leaves the database as it was.
store::FloorMove FloorArea::MoveBillItems(std::int64_t establishmentID, std::int64_t fromTableID,
                                          std::int64_t toTableID, const std::vector<store::FloorItemMove>& items,
                                          std::int64_t people, std::int64_t userID, Time now) {
  if (fromTableID == toTableID) throw FloorError("same_table");
  if (items.empty() || items.size() > store::FloorMaxItemMoves) throw FloorError("items");
  {
    // A repeated id is refused because each entry is checked against the line's full quantity on
    // its own: two entries of 2 would both pass on a line of 3.
    std::set<std::int64_t> seen;
    for (const store::FloorItemMove& e : items) {
      if (e.OrderItemID <= 0 || e.Quantity < 0 || !seen.insert(e.OrderItemID).second) throw FloorError("items");
    }
  }
  // One person has to stay behind, so the most that can ever leave is one below the maximum of a
  // bill. The actual count is checked later, once the bill is known.
  if (people < 0 || people > store::BillMaxPeople - 1) throw FloorError("invalid", "people");

  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  // The optional lets the begin run inside a named step while the transaction itself lives until
  // the end of the method.
  withStep("begin floor split", [&] { tx.emplace(conn); });
  now = ctx_.WriteInstant(now);
  db::Conn& c = conn;

  const FloorSide from = floorSideOf(c, establishmentID, fromTableID);
  const FloorSide to = floorSideOf(c, establishmentID, toTableID);
  billActor(c, establishmentID, userID);

  // The lines, checked one by one and grouped by order in the order each
  // order first appears.
  std::vector<FloorSplitOrder> orders;
  bool fromBill = false;
  // This loop only reads, so a bad entry late in the list is refused before anything is written
  // for the earlier ones.
  for (const store::FloorItemMove& e : items) {
    FloorSplitLine line{.ItemID = e.OrderItemID};
    std::string itemStatus;
    FloorSplitOrder found;
    std::optional<std::int64_t> bill;
    withStep("find order item", [&] {
      db::Stmt st = c.Prepare(
          "SELECT i.order_id, i.quantity, i.status, o.status, o.table_id, o.bill_id FROM order_items i "
          "JOIN orders o ON o.id = i.order_id WHERE o.establishment_id = ? AND i.establishment_id = o.establishment_id "
          "AND i.id = ?");
      st->bind(1, establishmentID);
      st->bind(2, e.OrderItemID);
      if (!st->executeStep()) throw FloorError("items");
      line.OrderID = st->getColumn(0).getInt64();
      line.Quantity = st->getColumn(1).getInt64();
      itemStatus = st->getColumn(2).getString();
      found.ID = line.OrderID;
      found.Status = st->getColumn(3).getString();
      found.TableID = st->getColumn(4).getInt64();
      bill = optionalID(st->getColumn(5));
    });
    if (itemStatus == store::OrderCancelled || found.Status == store::OrderCancelled) throw FloorError("items");
    // A line qualifies in one of two ways. On the source bill, its order may be closed or stand at
    // another table; without a bill, its order must be open and at the source table.
    const bool onBill = from.Bill != 0 && bill && *bill == from.Bill;
    const bool loose = !bill && found.TableID == fromTableID && openStatus(found.Status);
    if (!onBill && !loose) throw FloorError("items");
    // Quantity 0 asks for the whole line, whatever it holds now.
    line.Take = e.Quantity == 0 ? line.Quantity : e.Quantity;
    if (line.Take > line.Quantity) throw FloorError("items");
    fromBill = fromBill || onBill;
    // Each order is gathered once, so it is compared, moved or split a single time with all its
    // lines. The iterator is taken again from insert because the vector may have reallocated.
    auto group = std::find_if(orders.begin(), orders.end(), [&](const FloorSplitOrder& o) { return o.ID == found.ID; });
    if (group == orders.end()) group = orders.insert(orders.end(), std::move(found));
    group->Lines.push_back(line);
  }

  // At least one person stays on the source bill.
  if (people >= 1 && from.Bill != 0) {
    // Of a bill for 2 people, 1 may leave; asking for 2 is refused.
    const std::int64_t billPeople = withStep("bill people", [&] {
      db::Stmt st = c.Prepare("SELECT people FROM bills WHERE establishment_id = ? AND id = ?");
      st->bind(1, establishmentID);
      st->bind(2, from.Bill);
      if (!st->executeStep()) throw NotFound();
      return st->getColumn(0).getInt64();
    });
    if (people >= billPeople) throw FloorError("invalid", "people");
  }

  // The destination's bill: its own, or a new one when a line of the source
  // bill arrives at a table without one.
  std::int64_t destBill = to.Bill;
  // Loose orders alone never open a bill; they join the destination's bill if there is one. The
  // setting is therefore checked only when a bill has to be opened.
  if (fromBill && destBill == 0) {
    const store::BillSettings settings = billSettings(c, establishmentID);
    if (!settings.BillsEnabled) throw FloorError("bills_disabled");
    destBill = billEnsure(c, establishmentID, toTableID, static_cast<int>(std::max<std::int64_t>(people, 1)), userID,
                          settings, now)
                   .ID;
  }

  // A new bill already counts the people; without a destination bill they
  // only leave the source.
  if (people >= 1 && from.Bill != 0) {
    writeOne(c, "bill people", "UPDATE bills SET people = people - ? WHERE establishment_id = ? AND id = ?",
             [&](SQLite::Statement& st) {
               st.bind(1, people);
               st.bind(2, establishmentID);
               st.bind(3, from.Bill);
             });
    // Tests to.Bill and not destBill, because a bill opened above would otherwise count the same
    // people twice.
    if (to.Bill != 0) {
      // The sum is capped, not refused: with a maximum of 999, 998 plus 5 gives 999, though the
      // source still loses all 5.
      writeOne(c, "bill people", "UPDATE bills SET people = MIN(people + ?, ?) WHERE establishment_id = ? AND id = ?",
               [&](SQLite::Statement& st) {
                 st.bind(1, people);
                 st.bind(2, store::BillMaxPeople);
                 st.bind(3, establishmentID);
                 st.bind(4, to.Bill);
               });
    }
  }

  store::FloorMove move;
  move.Kind = std::string(store::FloorSplit);
  move.From = from.Ref;
  move.To = to.Ref;
  move.People = people;
  const std::optional<std::int64_t> destBillID =
      destBill != 0 ? std::optional<std::int64_t>(destBill) : std::nullopt;
  std::vector<std::int64_t> touched;  // open orders for the answer
  for (const FloorSplitOrder& order : orders) {
    // Counted before this order is changed. Cancelled lines are left out, so they cannot keep an
    // order from moving whole.
    const auto [lines, units] = withStep("count order items", [&] {
      db::Stmt st = c.Prepare(
          "SELECT COUNT(*), COALESCE(SUM(quantity), 0) FROM order_items WHERE order_id = ? AND status <> 'cancelled'");
      st->bind(1, order.ID);
      st->executeStep();
      return std::pair<std::int64_t, std::int64_t>(st->getColumn(0).getInt64(), st->getColumn(1).getInt64());
    });
    std::int64_t taken = 0;
    for (const FloorSplitLine& l : order.Lines) taken += l.Take;
    move.MovedItems += taken;
    const bool open = openStatus(order.Status);

    // Both counts must match. With lines of 2 and 1 units, taking 2 and 1 moves the order; taking
    // 1 and 1 covers both lines but only 2 of 3 units, so it is split.
    if (static_cast<std::int64_t>(order.Lines.size()) == lines && taken == units) {
      // Every line that counts goes: the order itself moves, cancelled
      // lines included. A closed order keeps its table.
      if (open) {
        const int moved = withStep("move order", [&] {
          return orderrows::moveToTable(c, establishmentID, order.ID, toTableID, destBillID, now,
                                        orderrows::MoveWhich::Any);
        });
        if (moved != 1) throw NotFound();
        touched.push_back(order.ID);
      } else {
        // A closed order can only have been accepted through the source bill, so a destination
        // bill exists by now and only the bill link changes.
        const int moved =
            withStep("move order", [&] { return orderrows::setBill(c, establishmentID, order.ID, destBillID); });
        if (moved != 1) throw NotFound();
      }
      ++move.MovedOrders;
      continue;
    }
    // The sibling of a closed order is placed at that order's own table, not at the destination.
    const std::int64_t sibling =
        floorSplitOrderLines(c, establishmentID, open ? toTableID : order.TableID, destBill, now, order);
    ++move.NewOrders;
    if (open) {
      touched.push_back(order.ID);
      touched.push_back(sibling);
    }
  }
  move.BillID = destBill;

  // Payments stay where they were taken: the source bill must still cover
  // them.
  if (from.Bill != 0) {
    // Loaded after the moves, so the balance reflects the lines that really remain. The error
    // carries the negative balance, and the throw undoes all the writes above.
    const store::BillView source = billLoad(c, establishmentID, from.Bill);
    if (source.Totals.BalanceCents < 0) throw FloorError("overpaid", "", source.Totals.BalanceCents);
    billTouch(c, establishmentID, from.Bill, now);
  }
  if (destBill != 0) {
    billTouch(c, establishmentID, destBill, now);
    // The destination's bill goes first in the answer and the source's second.
    move.Bills.push_back(floorBillAfterMove(c, establishmentID, destBill).Summary());
  }
  if (from.Bill != 0) move.Bills.push_back(billSummary(c, establishmentID, from.Bill));
  // Sorting by id makes the answer independent of the order in which the caller listed the items.
  std::sort(touched.begin(), touched.end());
  for (const std::int64_t id : touched) move.Orders.push_back(loadOrder(c, establishmentID, id));
  // The answer is fully loaded before the commit, so a failed read also undoes the move.
  withStep("commit floor split", [&] { tx->Commit(); });
  return move;
}

}  // namespace corvanel::store::sqlite
