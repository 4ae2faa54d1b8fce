// Moving bill items between tables on a real database: splitting a line
// into a sibling order (options, stock records, totals, the family's first
// order), whole orders, closed orders, people, the copy of rows by the
// table's current columns, and the refusals, each of which changes nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sqlitestore/bill_test_util.h"
#include "sqlitestore/floor_moves.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::hours;

// Moves in these tests usually go from the fixture's table to `one`. Time stands still unless a
// test advances `clock`, so the stamps a move writes can be compared exactly, and refusals are
// checked by comparing state() before and after.
class FloorItemsTest : public BillStoreTest {
 protected:
  void SetUp() override {
    BillStoreTest::SetUp();
    clock = parseTime("2025-03-09T20:00:00.000Z");
    one = store.tables.CreateTable(est, "Mesa 1");
  }

  // The rows of one query of a single text column.
  std::vector<std::string> rows(const std::string& sql) {
    // Each query joins its columns into one text with ||, so a whole row is compared as a single
    // string.
    std::vector<std::string> out;
    SQLite::Database& db = *database->Writer().Acquire();
    SQLite::Statement st(db, sql);
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  }

  // Everything a move may write, to show that a refusal wrote nothing.
  std::vector<std::string> state() {
    std::vector<std::string> out;
    // Joining with NULL gives NULL in SQL, so the nullable ids go through COALESCE. Each query has
    // a fixed order, which lets two snapshots be compared as plain vectors.
    for (const char* sql :
         {"SELECT id || ' ' || table_id || ' ' || COALESCE(bill_id, 0) || ' ' || status || ' ' || total_cents || "
          "' ' || updated_at || ' ' || COALESCE(split_from, 0) FROM orders ORDER BY id",
          "SELECT id || ' ' || order_id || ' ' || quantity || ' ' || updated_at FROM order_items ORDER BY id",
          "SELECT order_item_id || ' ' || order_id || ' ' || quantity FROM order_item_stock ORDER BY order_item_id",
          "SELECT id || ' ' || order_item_id FROM order_item_options ORDER BY id",
          "SELECT id || ' ' || table_id || ' ' || people || ' ' || updated_at FROM bills ORDER BY id"}) {
      for (std::string& r : rows(sql)) out.push_back(std::move(r));
    }
    return out;
  }

  // The ids of the order's lines, by id.
  std::vector<std::int64_t> lines(std::int64_t orderID) {
    std::vector<std::int64_t> out;
    // The id order matters to callers: a line moved whole keeps its old id and so comes before a
    // copy made by the split.
    for (const std::string& r : rows("SELECT id FROM order_items WHERE order_id = " + id(orderID) + " ORDER BY id")) {
      out.push_back(std::stoll(r));
    }
    return out;
  }

  store::FloorMove move(std::int64_t from, std::int64_t to, const std::vector<store::FloorItemMove>& items,
                        std::int64_t people = 0) {
    // The user is the fixture's waiter and the time is the current `clock`, so a test advances the
    // clock first when it wants to see new stamps.
    return store.floor.MoveBillItems(est, from, to, items, people, waiter, clock);
  }

  store::Table one;  // "Mesa 1"; the fixture's table is "Mesa 2"
};

TEST_F(FloorItemsTest, PartOfALineGoesToASiblingOrderWithItsOptionsAndStock) {
  // The option adds 200 to the price of 1000, so each unit costs 1200. Ordering 3 of the 10 in
  // stock leaves the 7 checked below.
  const std::int64_t pasta = newItem("Massa", 1000, 10);
  const std::int64_t cheese = newOption(pasta, "Extras", "Queijo", 200, "addon");
  const store::OrderView src = store.orders.CreateOrder(
      {}, est, table.ID,
      cart({{.ItemID = pasta, .Quantity = 3, .OptionIDs = {cheese}}, {.ItemID = dish, .Quantity = 1}}), clock);
  const std::int64_t pastaLine = src.Items[0].ID, dishLine = src.Items[1].ID;
  const std::int64_t srcBill = openBill(table.ID);
  ASSERT_EQ(stock(pasta), 7);

  // The listing a table offers is its bill's items.
  const store::FloorMovable offer = store.floor.FloorMovableItems(est, table.ID);
  EXPECT_EQ(offer.BillID, srcBill);
  EXPECT_EQ(offer.People, 1);
  ASSERT_EQ(offer.Items.size(), 2u);

  // Advancing the clock lets the UpdatedAt check below prove that the move touched the source
  // bill.
  clock += hours(1);
  // 2 of the 3 units, and the whole dish line (quantity 0).
  const store::FloorMove m = move(table.ID, one.ID, {{pastaLine, 2}, {dishLine, 0}});
  const std::int64_t sib = scalar("SELECT id FROM orders WHERE split_from = " + id(src.ID));
  const std::int64_t destBill = openBill(one.ID);
  EXPECT_EQ(m.Kind, "split");
  EXPECT_EQ(m.BillID, destBill);
  // The dish line goes whole but its order does not, so this counts as one new order and no moved
  // one. The units are 2 + 1 = 3.
  EXPECT_EQ(m.MovedOrders, 0);
  EXPECT_EQ(m.NewOrders, 1);
  EXPECT_EQ(m.MovedItems, 3);
  ASSERT_EQ(m.Orders.size(), 2u);
  // Orders come in id order, so the source precedes its sibling, while the destination leads among
  // the bills.
  EXPECT_EQ(m.Orders[0].ID, src.ID);
  EXPECT_EQ(m.Orders[1].ID, sib);
  EXPECT_EQ(m.Orders[1].TableID, one.ID);
  ASSERT_EQ(m.Bills.size(), 2u);
  EXPECT_EQ(m.Bills[0].ID, destBill);
  // Two pasta units and the dish arrive, 2 x 1200 + 1000 = 3400, and one unit of 1200 stays.
  EXPECT_EQ(m.Bills[0].Totals.SubtotalCents, 3400);
  EXPECT_EQ(m.Bills[1].ID, srcBill);
  EXPECT_EQ(m.Bills[1].Totals.SubtotalCents, 1200);
  EXPECT_EQ(m.Bills[1].UpdatedAt, clock);

  const std::vector<std::int64_t> sibLines = lines(sib);
  ASSERT_EQ(sibLines.size(), 2u);
  // The dish line kept the id it got with the source order, so the copied pasta line is the one
  // with the higher id.
  const std::int64_t newLine = sibLines[1];
  EXPECT_EQ(sibLines[0], dishLine);
  EXPECT_EQ(rows("SELECT id || ' ' || order_id || ' ' || quantity || ' ' || unit_price_cents || ' ' || name FROM "
                 "order_items ORDER BY id"),
            (std::vector<std::string>{id(pastaLine) + " " + id(src.ID) + " 1 1200 Massa",
                                      id(dishLine) + " " + id(sib) + " 1 1000 Prato",
                                      id(newLine) + " " + id(sib) + " 2 1200 Massa"}));
  // The option now exists twice, once for each part of the pasta line, with the same name, price
  // and kind.
  EXPECT_EQ(rows("SELECT order_item_id || ' ' || name || ' ' || price_delta_cents || ' ' || kind FROM "
                 "order_item_options ORDER BY id"),
            (std::vector<std::string>{id(pastaLine) + " Queijo 200 addon", id(newLine) + " Queijo 200 addon"}));
  EXPECT_EQ(rows("SELECT order_item_id || ' ' || order_id || ' ' || quantity FROM order_item_stock "
                 "WHERE menu_item_id = " + id(pasta) + " ORDER BY order_item_id"),
            (std::vector<std::string>{id(pastaLine) + " " + id(src.ID) + " 1", id(newLine) + " " + id(sib) + " 2"}));
  // Splitting divides the stock record into 1 and 2 but takes nothing more from the menu item.
  EXPECT_EQ(stock(pasta), 7);
  // The sibling keeps the daily number of the order it came from, and its split_from names that
  // order.
  EXPECT_EQ(rows("SELECT table_id || ' ' || bill_id || ' ' || status || ' ' || total_cents || ' ' || "
                 "COALESCE(split_from, 0) || ' ' || daily_number FROM orders ORDER BY id"),
            (std::vector<std::string>{id(table.ID) + " " + id(srcBill) + " pending 1200 0 " + id(src.DailyNumber),
                                      id(one.ID) + " " + id(destBill) + " pending 3400 " + id(src.ID) + " " +
                                          id(src.DailyNumber)}));

  // Splitting the sibling again points the new order at the family's first.
  clock += hours(1);
  // One pasta unit goes back to the first table. Its order joins the bill still open there, and
  // the sibling drops from 3400 to 2200.
  move(one.ID, table.ID, {{newLine, 1}});
  const std::int64_t third = scalar("SELECT MAX(id) FROM orders");
  EXPECT_EQ(scalar("SELECT split_from FROM orders WHERE id = " + id(third)), src.ID);
  EXPECT_EQ(scalar("SELECT bill_id FROM orders WHERE id = " + id(third)), srcBill);
  EXPECT_EQ(scalar("SELECT total_cents FROM orders WHERE id = " + id(sib)), 2200);
}

// One line of 2 units remains once the other is cancelled, and taking all of it counts as the
// whole order. Both lines stay with it, so no second order appears.
TEST_F(FloorItemsTest, AnOrderWhoseLinesAllGoMovesWholeWithItsCancelledLines) {
  const store::OrderView o = store.orders.CreateOrder(
      {}, est, table.ID, cart({{.ItemID = dish, .Quantity = 2}, {.ItemID = dish, .Quantity = 1}}), clock);
  // Written straight to the table, so only the line's status changes and nothing else reacts to
  // it.
  exec("UPDATE order_items SET status = 'cancelled' WHERE id = " + id(o.Items[1].ID));
  const store::FloorMove m = move(table.ID, one.ID, {{o.Items[0].ID, 0}});
  EXPECT_EQ(m.MovedOrders, 1);
  EXPECT_EQ(m.NewOrders, 0);
  EXPECT_EQ(m.MovedItems, 2);
  EXPECT_EQ(count("orders"), 1);
  EXPECT_EQ(lines(o.ID), (std::vector<std::int64_t>{o.Items[0].ID, o.Items[1].ID}));
  EXPECT_EQ(scalar("SELECT table_id FROM orders WHERE id = " + id(o.ID)), one.ID);
  EXPECT_EQ(billOf(o.ID), openBill(one.ID));
  ASSERT_EQ(m.Orders.size(), 1u);
  EXPECT_EQ(m.Orders[0].TableID, one.ID);
}

// The orders are placed while bills are off, so they belong to none. Bills are back on for the
// move, which shows that loose orders open no bill even when they could.
TEST_F(FloorItemsTest, LooseOrdersMoveWithoutOpeningABill) {
  settings(R"({"orders_enabled":true,"bills_enabled":false})");
  const store::OrderView whole = order(table.ID);
  const store::OrderView split = order(table.ID, 3);
  settings(R"({"orders_enabled":true})");

  const store::FloorMovable offer = store.floor.FloorMovableItems(est, table.ID);
  EXPECT_EQ(offer.BillID, 0);
  EXPECT_EQ(offer.People, 0);
  ASSERT_EQ(offer.Items.size(), 2u);
  EXPECT_EQ(offer.Items[1].OrderItemID, split.Items[0].ID);
  // Three units at 1000 each.
  EXPECT_EQ(offer.Items[1].TotalCents, 3000);

  // People have no bill to leave: they are not counted anywhere.
  const store::FloorMove m = move(table.ID, one.ID, {{whole.Items[0].ID, 0}, {split.Items[0].ID, 1}}, 2);
  // The 2 people are echoed in the answer, yet no bill exists to lose or gain them.
  EXPECT_EQ(m.BillID, 0);
  EXPECT_TRUE(m.Bills.empty());
  EXPECT_EQ(m.People, 2);
  EXPECT_EQ(count("bills"), 0);
  EXPECT_EQ(m.MovedOrders, 1);
  EXPECT_EQ(m.NewOrders, 1);
  // By order id: the whole order now at the destination, the split one with 2 units left at the
  // source, and its sibling with 1 at the destination.
  EXPECT_EQ(rows("SELECT table_id || ' ' || COALESCE(bill_id, 0) || ' ' || quantity FROM orders o "
                 "JOIN order_items i ON i.order_id = o.id ORDER BY o.id"),
            (std::vector<std::string>{id(one.ID) + " 0 1", id(table.ID) + " 0 2", id(one.ID) + " 0 1"}));
}

// Delivered orders are accepted because they are on the source bill. Only their bill changes, and
// the sibling is delivered as well, because no status is derived for closed orders.
TEST_F(FloorItemsTest, ClosedOrdersOfTheBillKeepTheirTable) {
  const store::OrderView whole = order(table.ID);
  const store::OrderView split = order(table.ID, 2);
  setOrderStatus(whole.ID, "delivered");
  setOrderStatus(split.ID, "delivered");

  const store::FloorMove m = move(table.ID, one.ID, {{whole.Items[0].ID, 0}, {split.Items[0].ID, 1}});
  const std::int64_t destBill = openBill(one.ID);
  const std::int64_t sib = scalar("SELECT id FROM orders WHERE split_from = " + id(split.ID));
  EXPECT_EQ(m.MovedOrders, 1);
  EXPECT_EQ(m.NewOrders, 1);
  // The answer lists only open orders, so it has none here although two orders were handled.
  EXPECT_TRUE(m.Orders.empty());
  EXPECT_EQ(rows("SELECT id || ' ' || table_id || ' ' || bill_id || ' ' || status || ' ' || total_cents "
                 "FROM orders ORDER BY id"),
            (std::vector<std::string>{id(whole.ID) + " " + id(table.ID) + " " + id(destBill) + " delivered 1000",
                                      id(split.ID) + " " + id(table.ID) + " " + id(openBill(table.ID)) +
                                          " delivered 1000",
                                      id(sib) + " " + id(table.ID) + " " + id(destBill) + " delivered 1000"}));
}

TEST_F(FloorItemsTest, PeopleLeaveTheSourceBill) {
  const store::OrderView a = order(table.ID, 2);
  const std::int64_t srcBill = openBill(table.ID);
  // With 4 people, 3 is the most that may leave.
  store.bills.UpdateBill(est, srcBill, {.People = 4}, clock);
  // A new destination bill opens with the people moved.
  move(table.ID, one.ID, {{a.Items[0].ID, 1}}, 3);
  const std::int64_t destBill = openBill(one.ID);
  EXPECT_EQ(scalar("SELECT people FROM bills WHERE id = " + id(srcBill)), 1);
  EXPECT_EQ(scalar("SELECT people FROM bills WHERE id = " + id(destBill)), 3);

  // An existing one gains them up to 999.
  store.bills.UpdateBill(est, srcBill, {.People = 6}, clock);
  store.bills.UpdateBill(est, destBill, {.People = 998}, clock);
  // The bill at the destination would reach 998 + 5 = 1003 and is held at 999. The source goes
  // from 6 to 1, as the full 5 leave it.
  move(table.ID, one.ID, {{a.Items[0].ID, 0}}, 5);
  EXPECT_EQ(scalar("SELECT people FROM bills WHERE id = " + id(srcBill)), 1);
  EXPECT_EQ(scalar("SELECT people FROM bills WHERE id = " + id(destBill)), 999);
}

// The limit counts entries, not units: 201 entries are refused outright and 200 are accepted.
TEST_F(FloorItemsTest, TwoHundredEntriesAtMost) {
  // Seven orders of 30 single-unit lines (an order takes at most 30 units).
  settings(R"({"orders_enabled":true,"orders_max_open_per_table":10})");
  std::vector<store::OrderInputItem> thirty(30, store::OrderInputItem{.ItemID = dish, .Quantity = 1});
  std::vector<store::FloorItemMove> entries;
  std::int64_t last = 0;
  for (int n = 0; n < 7; ++n) {
    const store::OrderView o = store.orders.CreateOrder({}, est, table.ID, cart(thirty), clock);
    for (const store::OrderItemView& l : o.Items) entries.push_back({l.ID, 0});
    last = o.ID;
  }
  // Seven orders give 210 entries. They are cut to one above the limit first, then to the limit
  // itself.
  entries.resize(201);
  const std::vector<std::string> before = state();
  EXPECT_EQ(floorRefusal([&] { move(table.ID, one.ID, entries); }), (Refusal{"items", "", 0}));
  EXPECT_EQ(state(), before);

  entries.pop_back();
  const store::FloorMove m = move(table.ID, one.ID, entries);
  // Six orders of 30 lines account for 180 entries and move whole. The other 20 come from the
  // seventh, which is split and keeps 10 lines.
  EXPECT_EQ(m.MovedOrders, 6);
  EXPECT_EQ(m.NewOrders, 1);
  EXPECT_EQ(m.MovedItems, 200);
  EXPECT_EQ(lines(last).size(), 10u);
}

// The cases share one snapshot taken before the first of them, so a write by any case would show
// in the comparison after the loop.
TEST_F(FloorItemsTest, RefusalsChangeNothing) {
  const std::int64_t live = order(table.ID, 2).Items[0].ID;
  // One line of this order is cancelled while the order stays live, which tests the line's status
  // apart from the order's.
  const store::OrderView mixed = store.orders.CreateOrder(
      {}, est, table.ID, cart({{.ItemID = dish, .Quantity = 1}, {.ItemID = dish, .Quantity = 1}}), clock);
  exec("UPDATE order_items SET status = 'cancelled' WHERE id = " + id(mixed.Items[1].ID));
  const store::OrderView dropped = order(table.ID);
  exec("UPDATE orders SET status = 'cancelled', closed_at = '2025-03-09T19:00:00.000Z' WHERE id = " +
       id(dropped.ID));
  const std::int64_t elsewhere = order(one.ID).Items[0].ID;
  const std::int64_t bill = openBill(table.ID);
  // Two people make the last case meaningful: taking 2 is within the general range, but nobody
  // would stay.
  store.bills.UpdateBill(est, bill, {.People = 2}, clock);
  // This table has no bill, so an accepted move would have to open one, and the snapshot would
  // show its row.
  const store::Table three = store.tables.CreateTable(est, "Mesa 3");

  struct Case {
    const char* name;
    std::vector<store::FloorItemMove> items;
    std::int64_t people;
    Refusal want;
  };
  const Refusal items{"items", "", 0}, people{"invalid", "people", 0};
  const std::vector<Case> cases = {
      {"empty list", {}, 0, items},
      {"id 0", {{0, 0}}, 0, items},
      {"negative quantity", {{live, -1}}, 0, items},
      {"repeated id", {{live, 1}, {live, 1}}, 0, items},
      {"cancelled item", {{mixed.Items[1].ID, 0}}, 0, items},
      {"cancelled order", {{dropped.Items[0].ID, 0}}, 0, items},
      {"missing item", {{999999, 0}}, 0, items},
      {"another table's item", {{elsewhere, 0}}, 0, items},
      {"above the line", {{live, 3}}, 0, items},
      {"a later bad entry", {{live, 1}, {elsewhere, 0}}, 0, items},
      {"people below 0", {{live, 1}}, -1, people},
      {"people 999", {{live, 1}}, 999, people},
      {"nobody left", {{live, 1}}, 2, people},
  };
  const std::vector<std::string> before = state();
  for (const Case& c : cases) {
    EXPECT_EQ(floorRefusal([&] { move(table.ID, three.ID, c.items, c.people); }), c.want) << c.name;
  }
  EXPECT_EQ(floorRefusal([&] { move(table.ID, table.ID, {{live, 1}}); }), (Refusal{"same_table", "", 0}));
  // An unknown table and an inactive user are reported as NotFound, not as a floor refusal with a
  // code.
  EXPECT_THROW(move(table.ID, 999999, {{live, 1}}), store::NotFound);
  EXPECT_THROW(store.floor.MoveBillItems(est, table.ID, three.ID, {{live, 1}}, 0, newUser("Inativo", false), clock),
               store::NotFound);
  EXPECT_THROW(store.floor.FloorMovableItems(est, 999999), store::NotFound);
  EXPECT_EQ(state(), before);

  // A bill would have to open at a table without one.
  settings(R"({"orders_enabled":true,"bills_enabled":false})");
  // The same entry is accepted by every earlier check, so the refusal comes from the missing bill
  // alone.
  EXPECT_EQ(floorRefusal([&] { move(table.ID, three.ID, {{live, 1}}); }), (Refusal{"bills_disabled", "", 0}));
  EXPECT_EQ(state(), before);
  settings(R"({"orders_enabled":true})");

  // Payments stay on the source bill, which may not end overpaid.
  const std::int64_t total = store.bills.Bill(est, bill).Totals.TotalCents;
  // Leaves a balance of 500. Moving one unit of 1000 away would bring it to -500, the amount the
  // refusal carries.
  pay(bill, total - 500);
  // Taken anew because the payment may itself have changed rows that the snapshot covers.
  const std::vector<std::string> paid = state();
  EXPECT_EQ(floorRefusal([&] { move(table.ID, three.ID, {{live, 1}}); }), (Refusal{"overpaid", "", -500}));
  EXPECT_EQ(state(), paid);
}

// The stock was given back before the split, so the record no longer stands for units that could
// move. It keeps its quantity of 3 even though the line is down to 1, and the copied line gets no
// record.
TEST_F(FloorItemsTest, AReturnedStockRecordStaysWithTheSourceLine) {
  const std::int64_t pasta = newItem("Massa", 1000, 10);
  const store::OrderView o =
      store.orders.CreateOrder({}, est, table.ID, cart({{.ItemID = pasta, .Quantity = 3}}), clock);
  exec("UPDATE order_item_stock SET returned_at = '2025-03-09T19:30:00.000Z'");
  move(table.ID, one.ID, {{o.Items[0].ID, 2}});
  EXPECT_EQ(rows("SELECT order_item_id || ' ' || order_id || ' ' || quantity || ' ' || returned_at "
                 "FROM order_item_stock"),
            (std::vector<std::string>{id(o.Items[0].ID) + " " + id(o.ID) + " 3 2025-03-09T19:30:00.000Z"}));
}

// The column is added at run time, so no fixed list in the program can know it. The quote in its
// name also exercises the quoting of identifiers.
TEST_F(FloorItemsTest, CopiesFollowTheTablesCurrentColumns) {
  // A column added later, with a quote in its name, is copied with the line.
  exec(R"(ALTER TABLE order_items ADD COLUMN "gift ""tag" TEXT)");
  const store::OrderView o = order(table.ID, 3);
  exec(R"(UPDATE order_items SET "gift ""tag" = 'Ana')");
  move(table.ID, one.ID, {{o.Items[0].ID, 1}});
  // The sibling is the next order created, so its id is one above the source's.
  EXPECT_EQ(rows(R"(SELECT order_id || ' ' || quantity || ' ' || "gift ""tag" FROM order_items ORDER BY id)"),
            (std::vector<std::string>{id(o.ID) + " 2 Ana", id(o.ID + 1) + " 1 Ana"}));

  // Only the tables of an order's rows may be copied.
  db::Conn conn = database->Writer().Acquire();
  EXPECT_THROW(floorCloneRows(conn, "users", "id", 1, {"id"}, {}), std::invalid_argument);
  // The table is allowed here, so it is the key column that fails: it must equal the name of a
  // real column, and an expression never does.
  EXPECT_THROW(floorCloneRows(conn, "orders", "id = id OR 1", 1, {"id"}, {}), std::invalid_argument);
}

}  // namespace
}  // namespace corvanel::store::sqlite
