// The bill store on a real database: the bill that orders open and join,
// opening by staff, payments against the balance, discounts, closing,
// cancelling, expiry, the views and lists, and the refusals of bad input
// (each of which changes nothing).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bills/bills.h"
#include "sqlitestore/bill_test_util.h"
#include "store/cash.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

// These tests drive the bill store through the fixture's `store`: they place orders, act on bills
// and read the results back from the returned view, a fresh read and the raw columns. Time is the
// fixture's `clock`, moved by hand and passed in as the caller's instant, so stored times can be
// compared exactly. States that are awkward to reach through the store are written straight into
// the rows with `exec`. A refusal is compared as one value of code, field and balance, and most
// refusals are followed by a check that nothing was written. The plain dish costs 1000 cents,
// which is the base of most sums below.
class BillsTest : public BillStoreTest {};

TEST_F(BillsTest, OrdersOpenAndJoinTheTablesBill) {
  // 1000 basis points are 10 %. The label is padded with spaces on purpose: the bill has to show
  // it trimmed.
  settings(R"({"orders_enabled":true,"service_percent_bp":1000,"couvert_cents":500,)"
           R"("couvert_label":"  Música ao vivo ","couvert_default_on":true})");
  // No bill is opened by hand here; the single bill counted next can only have come from this
  // order.
  const store::OrderView first = order(table.ID);
  ASSERT_EQ(count("bills"), 1);
  std::optional<store::BillView> bill = store.bills.TableBill(est, table.ID);
  ASSERT_TRUE(bill);
  EXPECT_EQ(billOf(first.ID), bill->ID);
  EXPECT_EQ(bill->Status, "open");
  EXPECT_EQ(bill->TableLabel, "Mesa 2");
  EXPECT_EQ(bill->People, 1);
  EXPECT_EQ(bill->ServiceBP, 1000);
  EXPECT_TRUE(bill->ServiceEnabled);
  EXPECT_EQ(bill->CouvertUnitCents, 500);
  EXPECT_EQ(bill->CouvertLabel, "Música ao vivo");
  EXPECT_TRUE(bill->CouvertEnabled);
  // The bill came from an order and not from a staff member calling OpenBill, so it names no
  // opener.
  EXPECT_FALSE(bill->OpenedBy);
  EXPECT_EQ(bill->OpenedAt, clock);
  // 1000 for the dish, 10 % service = 100, couvert 500 × 1 person = 500, together 1600. The fields
  // not named here are zero, so the comparison also demands no discount, no payment and no tip.
  EXPECT_EQ(
      bill->Totals,
      (store::BillTotals{
          .SubtotalCents = 1000, .ServiceCents = 100, .CouvertCents = 500, .TotalCents = 1600, .BalanceCents = 1600}));

  // A second order joins the bill and moves its last movement.
  clock += minutes(5);
  const store::OrderView second = order(table.ID);
  bill = store.bills.TableBill(est, table.ID);
  EXPECT_EQ(billOf(second.ID), bill->ID);
  EXPECT_EQ(bill->UpdatedAt, clock);
  EXPECT_EQ(bill->Items.size(), 2u);
  // Two dishes make 2000, service 200, and the couvert is still 500 because it counts people and
  // not orders: 2700.
  EXPECT_EQ(bill->Totals.TotalCents, 2700);

  // Once the bill is closed, the next order opens a new bill, which does not
  // take the old bill's orders that are still pending.
  pay(bill->ID, 2700);
  // Closing needs a balance of exactly 0, hence the payment of the full 2700 just before. Both
  // orders are still pending at this point and stay with the closed bill.
  store.bills.CloseBill(est, bill->ID, waiter, clock);
  clock += minutes(1);
  const store::OrderView third = order(table.ID);
  const std::int64_t next = openBill(table.ID);
  EXPECT_NE(next, bill->ID);
  EXPECT_EQ(billOf(third.ID), next);
  EXPECT_EQ(billOf(first.ID), bill->ID);
  // Only the third order's dish is on the new bill; three items here would mean the pending orders
  // had moved over from the closed one.
  EXPECT_EQ(store.bills.Bill(est, next).Items.size(), 1u);
}

// A charge starts switched on only when its amount is above 0 and its default is on. The first
// case leaves service_default_on out and still expects service, so a missing key counts as on; the
// third turns it off although the percentage is set.
TEST_F(BillsTest, OpeningTakesTheChargesOfTheSettings) {
  // `service` and `couvert` are the switches expected on the new bill, not inputs.
  struct Case {
    std::string settings;
    bool service, couvert;
  } cases[] = {
      {R"({"service_percent_bp":1000})", true, false},
      {R"({"service_percent_bp":0})", false, false},
      {R"({"service_percent_bp":1000,"service_default_on":false})", false, false},
      {R"({"couvert_cents":800,"couvert_default_on":true})", false, true},
      {R"({"couvert_cents":0,"couvert_default_on":true})", false, false},
      // A document that does not read: the defaults.
      {"garbage", false, false},
  };
  // Counting from 10 names the tables Mesa 11 to Mesa 16, apart from the fixture's Mesa 2.
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    settings(c.settings);
    const store::Table t = store.tables.CreateTable(est, "Mesa " + std::to_string(++n));
    // Every case needs a table of its own: on a table that already has an open bill, OpenBill
    // returns that bill with the charges it was opened with, and the new settings would never
    // show.
    auto [view, created, linked] = store.bills.OpenBill(est, t.ID, 3, waiter, clock);
    EXPECT_TRUE(created);
    EXPECT_EQ(view.People, 3);
    EXPECT_EQ(view.OpenedBy, waiter);
    EXPECT_EQ(view.ServiceEnabled, c.service);
    EXPECT_EQ(view.CouvertEnabled, c.couvert);
    // No case sets a label, so the default one is expected even on bills whose couvert is off.
    EXPECT_EQ(view.CouvertLabel, "Couvert artístico");
  }

  // An open bill is returned as it is: people ignored, unbilled orders
  // adopted, even while bills are switched off.
  settings(R"({"orders_enabled":true,"bills_enabled":false})");
  // With bills switched off the order is still taken but joins no bill. This loose order is what
  // the next opening has to adopt.
  const store::OrderView loose = order(table.ID);
  EXPECT_FALSE(billOf(loose.ID));
  // The switch refuses only the creation of a bill; further down the same setting does not stop
  // OpenBill from returning one that is already open.
  EXPECT_EQ(billRefusal([&] { store.bills.OpenBill(est, table.ID, 2, std::nullopt, clock); }),
            (Refusal{"bills_disabled", "", 0}));
  settings(R"({"orders_enabled":true})");
  auto [opened, created, linked] = store.bills.OpenBill(est, table.ID, 2, std::nullopt, clock);
  EXPECT_TRUE(created);
  // The loose order is linked in the same call that creates the bill, so the returned count covers
  // a new bill as well as an existing one.
  EXPECT_EQ(linked, 1);
  EXPECT_EQ(billOf(loose.ID), opened.ID);
  settings(R"({"orders_enabled":true,"bills_enabled":false})");
  // Seven people are asked for, but the open bill keeps its 2, and nothing is linked because the
  // loose order already belongs to it.
  auto [again, createdAgain, linkedAgain] = store.bills.OpenBill(est, table.ID, 7, waiter, clock);
  EXPECT_FALSE(createdAgain);
  EXPECT_EQ(linkedAgain, 0);
  EXPECT_EQ(again.ID, opened.ID);
  EXPECT_EQ(again.People, 2);
  // An open order that lost its bill link is adopted by the open bill, and
  // the caller is told how many joined (its total changed).
  exec("UPDATE orders SET bill_id = NULL WHERE id = " + id(loose.ID));
  // Totals are built from the orders whose bill_id points at the bill, so cutting the only link
  // drops the total to 0 without touching the order itself.
  EXPECT_EQ(store.bills.Bill(est, opened.ID).Totals.TotalCents, 0);
  auto [adopting, createdNot, adopted] = store.bills.OpenBill(est, table.ID, 1, waiter, clock);
  EXPECT_FALSE(createdNot);
  EXPECT_EQ(adopted, 1);
  EXPECT_EQ(adopting.ID, opened.ID);
  EXPECT_EQ(billOf(loose.ID), opened.ID);
  // The adopted order's dish counts again at once in the view that the same call returns.
  EXPECT_EQ(adopting.Totals.TotalCents, 1000);

  // Only an active, not archived table of the establishment, and an active
  // user of it.
  const store::Table off = store.tables.CreateTable(est, "Varanda");
  store.tables.UpdateTable(est, off.ID, "Varanda", false);
  // A table that exists but is switched off is answered like one that does not exist.
  EXPECT_THROW(store.bills.OpenBill(est, off.ID, 1, std::nullopt, clock), store::NotFound);
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  EXPECT_THROW(store.bills.OpenBill(other, table.ID, 1, std::nullopt, clock), store::NotFound);
  const store::Table free = store.tables.CreateTable(est, "Balcão");
  // The table is new and usable, so the inactive user is the only cause of this failure. The next
  // line checks that no bill was left behind by it.
  EXPECT_THROW(store.bills.OpenBill(est, free.ID, 1, newUser("Inativo", false), clock), store::NotFound);
  EXPECT_FALSE(store.bills.TableBill(est, free.ID));
}

TEST_F(BillsTest, AcceptedWebOrdersStayOffBillsAndWebBillsAreLabelledByTheirFirstOrder) {
  // The fixture's table becomes a web table, whose bills are labelled from their orders instead of
  // by the table's own name.
  exec("UPDATE tables SET kind = 'web' WHERE id = " + id(table.ID));
  auto [empty, created, linked] = store.bills.OpenBill(est, table.ID, 1, std::nullopt, clock);
  ASSERT_TRUE(created);
  EXPECT_EQ(empty.TableLabel, "Pedido pela web");
  // The empty bill has to be gone before the next part: while it stayed open, the later OpenBill
  // would return it instead of creating a new one.
  store.bills.CancelBill(est, empty.ID, "teste", waiter, clock);

  // The accepted web order the new order comes from.
  exec(
      "INSERT INTO web_orders (id, establishment_id, public_token, mode, items_json, subtotal_cents, total_cents, "
      "payment_method, checkout_at, created_at, updated_at) VALUES (1, " +
      id(est) + ", 'w1', 'delivery', '[]', 1000, 1000, 'cash', 'now', 'now', 'now')");
  // WebOrderID 1 is the row just inserted, and its subtotal of 1000 matches the price of the one
  // dish in the cart.
  const store::OrderView web = store.orders.CreateOrder(
      store::OrderContext{.Channel = "delivery", .WebAccept = store::WebAccept{.WebOrderID = 1, .Subtotal = 1000}}, est,
      table.ID, cart({{.ItemID = dish, .Quantity = 1}}), clock);
  EXPECT_FALSE(billOf(web.ID));
  // The daily number and date are written by hand so that the label expected below does not depend
  // on how many orders came before.
  exec("UPDATE orders SET daily_number = 13, service_date = '2025-03-09' WHERE id = " + id(web.ID));
  // Opening a bill by hand after the order exists gives a label with the order's channel and
  // number in place of the generic text.
  const store::BillView bill = store.bills.OpenBill(est, table.ID, 1, std::nullopt, clock).Bill;
  EXPECT_EQ(bill.TableLabel, "Entrega #13");
  // The list goes through a different query from the view, so the label is checked in both.
  EXPECT_EQ(store.bills.Bills(est, "open", 10).at(0).TableLabel, "Entrega #13");
}

TEST_F(BillsTest, OrdersThatWouldPassTheMoneyLimitTogetherAreRefused) {
  // One lot fits within the limit of 9007199254740991, but two make 10000000000000000 and do not.
  // Each order is valid alone, so only a check against what the bill already holds can refuse the
  // second.
  const std::int64_t big = newItem("Lote", 5000000000000000);
  store.orders.CreateOrder({}, est, table.ID, cart({{.ItemID = big, .Quantity = 1}}), clock);
  EXPECT_EQ(orderRefusal([&] {
              store.orders.CreateOrder({}, est, table.ID, cart({{.ItemID = big, .Quantity = 1}}), clock);
            }).first,
            "invalid");
  // The refused order left no row behind, and the bill below still totals a single lot.
  EXPECT_EQ(count("orders"), 1);
  const store::BillView bill = store.bills.Bill(est, openBill(table.ID));
  EXPECT_EQ(bill.Totals.TotalCents, 5000000000000000);
  // A limit of 0 is out of range and is replaced by the largest list size, so the bill is still
  // listed.
  EXPECT_EQ(store.bills.Bills(est, "open", 0).size(), 1u);
}

// The bill's live lines are summed exactly up to the limit: a bill at the
// limit takes no more, and a cancelled order no longer counts.
TEST_F(BillsTest, OrdersUpToTheMoneyLimitAreAccepted) {
  // This item leaves exactly 10 cents of room under the limit, which two of the 5-cent items fill:
  // (limit − 10) + 2 × 5 = limit.
  const std::int64_t most = newItem("Lote", bills::MaxMoneyCents - 10);
  const std::int64_t five = newItem("Troco", 5);
  const store::OrderView first =
      store.orders.CreateOrder({}, est, table.ID, cart({{.ItemID = most, .Quantity = 1}}), clock);
  store.orders.CreateOrder({}, est, table.ID, cart({{.ItemID = five, .Quantity = 2}}), clock);
  // The bill is exactly at the limit now, so even the smallest cart available, 5 cents, has to be
  // refused.
  EXPECT_EQ(orderRefusal([&] {
              store.orders.CreateOrder({}, est, table.ID, cart({{.ItemID = five, .Quantity = 1}}), clock);
            }).first,
            "invalid");
  EXPECT_EQ(store.bills.Bill(est, openBill(table.ID)).Totals.SubtotalCents, bills::MaxMoneyCents);
  // Cancelling takes limit − 10 out of the sum and leaves the 10 cents of the second order.
  setOrderStatus(first.ID, "cancelled");
  store.orders.CreateOrder({}, est, table.ID, cart({{.ItemID = five, .Quantity = 1}}), clock);
  // 10 left from the second order plus 5 from the new one. The cancelled order remains in the
  // database but must not count.
  EXPECT_EQ(store.bills.Bill(est, openBill(table.ID)).Totals.SubtotalCents, 15);
}

// Order creation checks the money limit against each open bill's running
// subtotal (bills.live_subtotal_cents), which the database moves with every
// write of the bill's lines and orders. After each kind of change, every
// open bill's kept subtotal is the sum of its live lines worked out again,
// and what the bill shows; a deleted order leaves it unknown until the next
// order works it out from the lines and keeps it.
TEST_F(BillsTest, TheRunningSubtotalIsTheSumOfTheLinesAfterEveryChange) {
  clock = parseTime("2025-03-09T20:00:00.000Z");
  const store::Table one = store.tables.CreateTable(est, "Mesa 1");
  const store::Table three = store.tables.CreateTable(est, "Mesa 3");
  // With this add-on a dish costs 1000 + 500 = 1500 a unit, so moving part of a line shifts a
  // different amount from a plain dish.
  const std::int64_t bacon = newOption(dish, "Extras", "Bacon", 500, "addon");
  // The orders are placed with one line each, so the smallest line id of an order is the line
  // meant.
  auto lineOf = [&](std::int64_t orderID) {
    return scalar("SELECT MIN(id) FROM order_items WHERE order_id = " + id(orderID));
  };
  auto balance = [&](std::int64_t bill) { return store.bills.Bill(est, bill).Totals.BalanceCents; };
  // The steps capture these ids by reference and pass them on to one another; `a` and `b` are
  // given new orders near the end of the sequence.
  std::int64_t a = 0, b = 0, c = 0, bill = 0;

  // One change and the name it is reported under. `unknown` allows the kept subtotal to be NULL
  // after the step; without it a NULL counts as a failure.
  struct Step {
    std::string change;
    std::function<void()> run;
    bool unknown = false;  // one open bill's subtotal may be unknown afterwards
  };
  // The steps are one running story and not independent cases, so their order matters. By hand the
  // start goes: 2 dishes make 2000, the order with bacon brings 6500, cancelling the first order
  // leaves 4500, and moving one of the three bacon dishes leaves 3000 here and puts 1500 on Mesa
  // 1.
  const Step steps[] = {
      {"a guest order opens the table's bill", [&] { a = order(table.ID, 2).ID; }},
      {"an order with an option joins it",
       [&] {
         // Three dishes with bacon: 3 × 1500 = 4500 on top of the 2000 already there.
         b = store.orders
                 .CreateOrder({}, est, table.ID, cart({{.ItemID = dish, .Quantity = 3, .OptionIDs = {bacon}}}), clock)
                 .ID;
       }},
      {"the kitchen starts and finishes the lines",
       [&] {
         // The lines change status but none is cancelled, so the subtotal has to come through
         // unchanged.
         store.orders.StartStationItems(est, b, std::nullopt, "Cozinha", clock);
         store.orders.ReadyStationItems(est, b, std::nullopt, "Cozinha", clock);
       }},
      {"staff cancel an order", [&] { store.orders.CancelOrder(est, a, waiter, "engano", clock); }},
      {"a payment and a discount",
       [&] {
         // The bill's id is taken here and used again when the bill is paid and closed. Neither
         // the payment nor the discount belongs to the subtotal, so the kept value must not follow
         // them.
         bill = openBill(table.ID);
         pay(bill, 100);
         store.bills.SetBillDiscount(est, bill, 300, "fidelidade", waiter, clock);
       }},
      {"part of a line goes to a table without a bill",
       [&] {
         // One unit of three moves, so the line is split: the source bill has to lose 1500 and the
         // bill of Mesa 1 has to gain it.
         store.floor.MoveBillItems(est, table.ID, one.ID, {{.OrderItemID = lineOf(b), .Quantity = 1}}, 0, waiter,
                                   clock);
       }},
      {"a whole order goes to a table with a bill",
       [&] {
         // No quantity is given, so the whole line moves. Two open bills change in one operation,
         // which is why the check after each step covers every open bill.
         c = order(table.ID).ID;
         store.floor.MoveBillItems(est, table.ID, one.ID, {{.OrderItemID = lineOf(c)}}, 0, waiter, clock);
       }},
      {"a line's quantity and price are corrected",
       [&] { exec("UPDATE order_items SET quantity = 4, unit_price_cents = 1250 WHERE id = " + id(lineOf(c))); }},
      {"the party moves to a free table", [&] { store.floor.TransferTable(est, one.ID, three.ID, waiter, clock); }},
      {"two bills are joined", [&] { store.floor.MergeTables(est, three.ID, table.ID, waiter, clock); }},
      {"an order is delivered", [&] { store.orders.DeliverOrder(est, b, waiter, clock); }},
      {"a line is deleted", [&] { exec("DELETE FROM order_items WHERE id = " + id(lineOf(b))); }},
      {"an order of the bill is deleted", [&] { exec("DELETE FROM orders WHERE id = " + id(c)); }, true},
      {"the next order works the subtotal out again", [&] { order(table.ID, 2); }},
      {"the bill is paid and closed, and the next order opens another",
       [&] {
         // The balance is read at this moment because the steps before have changed the lines, the
         // discount and the payments; closing accepts only an exact 0.
         pay(bill, balance(bill));
         store.bills.CloseBill(est, bill, waiter, clock);
         // The first order opens the new bill and the second joins it: 1000 + 3000 = 4000.
         a = order(table.ID).ID;
         b = order(table.ID, 3).ID;
       }},
      {"a cancelled bill lets its open orders go, and a new bill takes them back",
       [&] {
         // Cancelling unlinks the two open orders, and opening a bill on the same table adopts
         // them, so the new bill's subtotal must start at their 4000 and not at 0.
         store.bills.CancelBill(est, openBill(table.ID), "desistiu", waiter, clock);
         store.bills.OpenBill(est, table.ID, 2, waiter, clock);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.run();
    int unknown = 0;
    std::vector<std::int64_t> openBills;
    {
      SQLite::Database& db = *database->Writer().Acquire();
      SQLite::Statement st(db, "SELECT id FROM bills WHERE status = 'open' ORDER BY id");
      while (st.executeStep()) openBills.push_back(st.getColumn(0).getInt64());
    }
    // Without this the loop below would pass with nothing checked if a step left no bill open.
    ASSERT_FALSE(openBills.empty());
    for (const std::int64_t open : openBills) {
      // The expected value is summed again from the lines, independently of the kept column.
      // COALESCE gives 0 for a bill without a live line, where SUM alone gives NULL.
      const std::int64_t lines = scalar(
          "SELECT COALESCE(SUM(oi.unit_price_cents * oi.quantity), 0) FROM orders o "
          "JOIN order_items oi ON oi.order_id = o.id WHERE o.bill_id = " +
          id(open) + " AND o.status <> 'cancelled' AND oi.status <> 'cancelled'");
      // −1 stands for an unknown subtotal. It cannot be mistaken for a real one, since prices and
      // quantities are never negative.
      const std::int64_t kept = scalar("SELECT COALESCE(live_subtotal_cents, -1) FROM bills WHERE id = " + id(open));
      // The view adds up the lines itself and does not read the kept column, so this checks the
      // read path while the comparison with `kept` checks the stored value.
      EXPECT_EQ(store.bills.Bill(est, open).Totals.SubtotalCents, lines) << "bill " << open;
      if (kept == -1) {
        ++unknown;
      } else {
        EXPECT_EQ(kept, lines) << "bill " << open;
      }
    }
    // Exactly one unknown bill is demanded after the deletion of an order, so a change in that
    // behaviour is noticed in either direction.
    EXPECT_EQ(unknown, step.unknown ? 1 : 0);
  }
  // The table's first bill, the one opened on Mesa 1, the one after the closing and the one after
  // the cancellation. Moving the party and joining the bills must not create any more.
  EXPECT_EQ(count("bills"), 4);
}

// The money limit holds whether the running subtotal is kept or unknown
// (then the lines are summed): an order that would take the bill past it is
// refused and leaves the kept value as it was, and the next order within it
// is taken and keeps the exact sum.
TEST_F(BillsTest, TheMoneyLimitHoldsOnAKeptOrAnUnknownSubtotal) {
  // Two of these pass the limit and one does not, so the second order always meets a bill that has
  // no room for it.
  const std::int64_t big = newItem("Lote", 5000000000000000);
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "kept" : "unknown");
    const store::Table t = store.tables.CreateTable(est, known ? "Mesa K" : "Mesa U");
    store.orders.CreateOrder({}, est, t.ID, cart({{.ItemID = big, .Quantity = 1}}), clock);
    const std::int64_t bill = openBill(t.ID);
    // NULL is the state a deleted order leaves behind; the next order then has to sum the lines
    // before it can check the limit.
    if (!known) exec("UPDATE bills SET live_subtotal_cents = NULL WHERE id = " + id(bill));
    const std::string kept = "SELECT COALESCE(live_subtotal_cents, -1) FROM bills WHERE id = " + id(bill);
    const std::int64_t before = scalar(kept);
    EXPECT_EQ(orderRefusal([&] {
                store.orders.CreateOrder({}, est, t.ID, cart({{.ItemID = big, .Quantity = 1}}), clock);
              }).first,
              "invalid");
    // In the unknown round this must still read −1: checking the limit works the sum out and
    // stores it, and that write has to be undone together with the refused order.
    EXPECT_EQ(scalar(kept), before);
    store.orders.CreateOrder({}, est, t.ID, cart({{.ItemID = dish, .Quantity = 1}}), clock);
    // 5000000000000000 + 1000. In the unknown round this shows that the sum was worked out, kept,
    // and then moved by the new line.
    EXPECT_EQ(scalar(kept), 5000000000001000);
    EXPECT_EQ(store.bills.Bill(est, bill).Totals.SubtotalCents, 5000000000001000);
  }
}

TEST_F(BillsTest, PaymentsAgainstTheBalance) {
  const std::int64_t side = newItem("Suco", 1000);
  // Two lines of 1000 make a bill of 2000, and the side is an item of its own so that its line
  // alone can be cancelled later.
  const store::OrderView o = store.orders.CreateOrder(
      {}, est, table.ID, cart({{.ItemID = dish, .Quantity = 1}, {.ItemID = side, .Quantity = 1}}), clock);
  const std::int64_t bill = openBill(table.ID);
  const std::int64_t seq = store.bills.Bill(est, bill).ChangeSeq;

  clock += minutes(1);
  auto [view, cash] = store.bills.AddBillPayment(est, bill,
                                                 {.Method = "cash",
                                                  .AmountCents = 1500,
                                                  .TipCents = 300,
                                                  .TenderedCents = 2000,
                                                  .Payer = " Ana  ",
                                                  .TxID = "ab-1.X_"},
                                                 waiter, clock);
  EXPECT_EQ(cash.TenderedCents, 2000);
  // 2000 tendered − 1500 amount − 300 tip = 200 change.
  EXPECT_EQ(cash.ChangeCents, 200);
  EXPECT_EQ(cash.Payer, "Ana");
  EXPECT_EQ(cash.TxID, "ab-1.X_");
  EXPECT_EQ(cash.ReceivedBy, waiter);
  EXPECT_EQ(cash.ReceivedByName, "Ana");
  EXPECT_EQ(cash.ReceivedAt, clock);
  EXPECT_EQ(view.UpdatedAt, clock);
  EXPECT_GT(view.ChangeSeq, seq);
  EXPECT_EQ(view.Totals.PaidCents, 1500);
  EXPECT_EQ(view.Totals.TipCents, 300);
  // 2000 − 1500 = 500: the tip is counted apart and does not lower what is owed.
  EXPECT_EQ(view.Totals.BalanceCents, 500);

  // Cash with tendered 0 and Pix with a tendered amount keep none.
  const store::BillPayment zero =
      store.bills.AddBillPayment(est, bill, {.Method = "cash", .AmountCents = 100, .TenderedCents = 0}, waiter, clock)
          .second;
  EXPECT_FALSE(zero.TenderedCents);
  // 1500 and 100 are paid, so 400 is open. One cent more is refused, and the refusal carries the
  // balance that could still be paid.
  EXPECT_EQ(billRefusal([&] { pay(bill, 401); }), (Refusal{"over_balance", "", 400}));
  auto [paid, pix] = store.bills.AddBillPayment(est, bill, {.Method = "pix", .AmountCents = 400, .TenderedCents = 9999},
                                                waiter, clock);
  EXPECT_FALSE(pix.TenderedCents);
  EXPECT_EQ(pix.ChangeCents, 0);
  // The two payments without a tendered amount are the cash one sent with 0 and the Pix one; the
  // column holds NULL for them and not 0 or 9999.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bill_payments WHERE tendered_cents IS NULL"), 2);
  EXPECT_EQ(paid.Totals.BalanceCents, 0);

  // A voided payment stays listed and counts for nothing; twice is refused.
  const store::BillView voided = store.bills.VoidBillPayment(est, bill, zero.ID, " engano ", waiter, clock);
  // 1500 + 400 still count, and the voided 100 is owed again.
  EXPECT_EQ(voided.Totals.PaidCents, 1900);
  EXPECT_EQ(voided.Totals.BalanceCents, 100);
  ASSERT_EQ(voided.Payments.size(), 3u);
  // All three payments share one instant, so the list falls back on their ids, and the voided one,
  // stored second, is at index 1.
  EXPECT_EQ(voided.Payments[1].VoidedAt, clock);
  EXPECT_EQ(voided.Payments[1].VoidedBy, waiter);
  EXPECT_EQ(voided.Payments[1].VoidReason, "engano");
  EXPECT_EQ(billRefusal([&] { store.bills.VoidBillPayment(est, bill, zero.ID, "de novo", waiter, clock); }),
            (Refusal{"already_voided", "", 0}));

  // Another bill's payment is not found through this bill.
  const store::Table t = store.tables.CreateTable(est, "Mesa 3");
  order(t.ID);
  const store::BillPayment foreign = pay(openBill(t.ID), 500);
  // The payment exists and belongs to the same establishment, so only the check that it is a
  // payment of this very bill can refuse it.
  EXPECT_THROW(store.bills.VoidBillPayment(est, bill, foreign.ID, "erro", waiter, clock), store::NotFound);

  // Overpaid (a line cancelled after the payments): every payment fails.
  exec("UPDATE order_items SET status = 'cancelled' WHERE order_id = " + id(o.ID) + " AND menu_item_id = " + id(side));
  // Only the dish is left: 1000 − 1900 = −900. A negative balance is shown as it is and not cut
  // off at 0.
  EXPECT_EQ(store.bills.Bill(est, bill).Totals.BalanceCents, -900);
  EXPECT_EQ(billRefusal([&] { pay(bill, 1); }), (Refusal{"over_balance", "", -900}));
}

// A payment whose amount or tip would take a total it joins past the money
// limit is refused with the field at fault and stores nothing: the tips of
// one bill; across the bills of an open shift, its expected amounts and
// received totals (the float counts); while no shift is open, the loose
// cash. Exactly at the limit it is accepted. Every bill here is a table of
// its own with one line at the limit.
TEST_F(BillsTest, PaymentsThatWouldPassTheMoneyLimitAreRefused) {
  constexpr std::int64_t L = bills::MaxMoneyCents;
  const std::int64_t lot = newItem("Lote", L);
  int tables = 0;
  // A new table and a bill worth the whole limit each time, so a payment on a new bill is never
  // refused for the balance.
  auto newBill = [&] {
    const store::Table t = store.tables.CreateTable(est, "Mesa L" + std::to_string(++tables));
    store.orders.CreateOrder({}, est, t.ID, cart({{.ItemID = lot, .Quantity = 1}}), clock);
    return openBill(t.ID);
  };
  struct Payment {
    const char* method;
    std::int64_t amount;
    std::int64_t tip;
  };
  // What the cash register looks like when the payment arrives. The NeverOpened cases have to stay
  // first in the table: once a case has opened and closed a shift, that state cannot be reached
  // again in this database.
  enum Cash { NeverOpened, Open, Closed };
  // The amount is counted first and the tip after it, which decides the field named. In "a tip
  // past the expected cash" the shift holds 100 + (L − 300) = L − 200; the amount of 100 still
  // fits, at L − 100, and the tip of 101 gives L + 1, so the tip is at fault. With a float of
  // 1000, 1000 + 100 + (L − 1100) is exactly L and is accepted, and one cent more is not.
  struct Case {
    const char* name;
    Cash cash;
    std::int64_t floatCents;     // of the open shift
    std::vector<Payment> before;  // accepted first, each on a bill of its own
    Payment payment;
    // Needs at least one entry in `before`; otherwise there is no earlier bill to pay on.
    bool sameBill;      // the payment goes on the last bill of `before`
    const char* field;  // "" when accepted
  } cases[] = {
      // One bill, no cash register in use.
      {"a tip at the limit", NeverOpened, 0, {}, {"pix", 100, L}, false, ""},
      {"the whole bill and a tip at the limit", NeverOpened, 0, {}, {"cash", L, L}, false, ""},
      {"a second tip on the same bill", NeverOpened, 0, {{"pix", 100, L}}, {"pix", 100, 1}, true, "tipCents"},
      {"a second tip on another bill", NeverOpened, 0, {{"pix", 100, L}}, {"pix", 100, L}, false, ""},
      // Across the bills of an open shift.
      {"the shift's received total at the limit", Open, 0, {}, {"pix", 100, L - 100}, false, ""},
      {"the issue's tip with a shift open", Open, 0, {}, {"cash", L, L}, false, "tipCents"},
      {"cash past the expected cash", Open, 0, {{"cash", 100, L - 100}}, {"cash", 1, 0}, false, "amountCents"},
      {"a tip past the expected cash", Open, 0, {{"cash", 100, L - 300}}, {"cash", 100, 101}, false, "tipCents"},
      {"the float at the limit", Open, 1000, {}, {"cash", 100, L - 1100}, false, ""},
      {"the float past the limit", Open, 1000, {}, {"cash", 100, L - 1099}, false, "tipCents"},
      {"another method past the received total", Open, 0, {{"pix", 100, L - 100}}, {"debit", 1, 0}, false,
       "amountCents"},
      {"another tip past the received total", Open, 0, {{"credit", L - 5, 0}}, {"voucher", 1, 5}, false, "tipCents"},
      // No shift open since the last closing: the loose cash.
      {"loose cash past the limit", Closed, 0, {{"cash", 100, L - 100}}, {"cash", 1, 0}, false, "amountCents"},
      {"a card payment is no loose cash", Closed, 0, {{"cash", 100, L - 100}}, {"credit", 1, 0}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock += minutes(1);
    std::optional<std::int64_t> shift;
    // The id is kept so that the end of the case can read the shift's report and close it.
    if (c.cash == Open) shift = store.cash.OpenCash(est, c.floatCents, waiter, clock).ID;
    if (c.cash == Closed) {
      // A shift opened and closed at once marks the start of the loose cash. It also clears what
      // the case before left: the first Closed case fills the loose cash to the limit, and the
      // second has to fill it again from nothing.
      store.cash.CloseCash(est, store.cash.OpenCash(est, 0, waiter, clock).ID, CashCloseInput{{{"cash", 0}}, ""},
                           waiter, clock);
      // Puts the payments after the closing instant, so that they count as loose cash and not as
      // part of the shift just closed.
      clock += minutes(1);
    }
    std::int64_t bill = 0;
    for (const Payment& p : c.before) {
      bill = newBill();
      store.bills.AddBillPayment(est, bill, {.Method = p.method, .AmountCents = p.amount, .TipCents = p.tip}, waiter,
                                 clock);
    }
    if (!c.sameBill) bill = newBill();
    const std::int64_t payments = count("bill_payments");
    // The whole view is kept for comparison, so a refused payment may not move the change counter
    // or the last movement either.
    const store::BillView before = store.bills.Bill(est, bill);
    const Refusal refusal = billRefusal([&] {
      store.bills.AddBillPayment(
          est, bill, {.Method = c.payment.method, .AmountCents = c.payment.amount, .TipCents = c.payment.tip}, waiter,
          clock);
    });
    // An empty field means the payment is accepted; `billRefusal` then gives an empty refusal.
    if (*c.field == '\0') {
      EXPECT_EQ(refusal, (Refusal{"", "", 0}));
      EXPECT_EQ(count("bill_payments"), payments + 1);
    } else {
      EXPECT_EQ(refusal, (Refusal{"too_large", c.field, 0}));
      EXPECT_EQ(count("bill_payments"), payments);
      EXPECT_EQ(store.bills.Bill(est, bill), before);
    }
    if (shift) {
      // Whatever was accepted, even exactly at the limit, has to leave a shift whose report can
      // still be worked out.
      EXPECT_FALSE(store.cash.CashReport(est, *shift).OverLimit());
      // The next case starts with no shift open; one left open would also count this case's
      // payments.
      store.cash.CloseCash(est, *shift, CashCloseInput{{{"cash", 0}}, ""}, waiter, clock);
    }
  }
}

TEST_F(BillsTest, DiscountsAndChanges) {
  order(table.ID, 2);
  const std::int64_t bill = openBill(table.ID);
  // Stored as set; applied up to the subtotal.
  store::BillView v = store.bills.SetBillDiscount(est, bill, 8000, " Cortesia ", waiter, clock);
  // The view carries both figures: the 8000 that was set, and in the totals the 2000 that the
  // subtotal allows, which brings the total to 0 and not below.
  EXPECT_EQ(v.DiscountCents, 8000);
  EXPECT_EQ(v.DiscountReason, "Cortesia");
  EXPECT_EQ(v.Totals.DiscountCents, 2000);
  EXPECT_EQ(v.Totals.TotalCents, 0);
  // The author of the discount is read from the row because the view's loader does not fill it.
  EXPECT_EQ(scalar("SELECT discount_by FROM bills WHERE id = " + id(bill)), waiter);
  // Lengths count characters, not bytes.
  std::string accents;
  // Each é takes two bytes in UTF-8, so this reason is 200 characters but 400 bytes. A byte count
  // would refuse it; the next character over, 201, is refused in the bad input test.
  for (int i = 0; i < 200; ++i) accents += "é";
  EXPECT_EQ(store.bills.SetBillDiscount(est, bill, 100, accents, waiter, clock).DiscountReason, accents);
  // A discount of 0 keeps no reason and no author, whatever was sent.
  v = store.bills.SetBillDiscount(est, bill, 0, "sem motivo", waiter, clock);
  EXPECT_EQ(v.DiscountReason, "");
  // SQLite gives IS NULL as 1 or 0, so the empty author can be read as a number.
  EXPECT_EQ(scalar("SELECT discount_by IS NULL FROM bills WHERE id = " + id(bill)), 1);

  // An empty patch changes nothing at all; a patch changes what it names.
  const store::BillView before = store.bills.Bill(est, bill);
  // The clock moves before the patches, so the last movement checked below can only come from the
  // patch that names something.
  clock += minutes(3);
  // An unchanged counter shows that the empty patch wrote nothing.
  EXPECT_EQ(store.bills.UpdateBill(est, bill, {}, clock).ChangeSeq, before.ChangeSeq);
  v = store.bills.UpdateBill(est, bill, {.People = 4, .CouvertEnabled = true}, clock);
  EXPECT_EQ(v.People, 4);
  EXPECT_TRUE(v.CouvertEnabled);
  // Service was not named in the patch, so it has to keep its value and not fall back to a
  // default.
  EXPECT_EQ(v.ServiceEnabled, before.ServiceEnabled);
  EXPECT_EQ(v.UpdatedAt, clock);

  // The guest's preferences reach the table's open bill only.
  v = store.bills.SetBillPreferences(est, table.ID, "card", 3, clock);
  EXPECT_EQ(v.RequestedMethod, "card");
  EXPECT_EQ(v.RequestedSplit, 3);
  const store::Table t = store.tables.CreateTable(est, "Mesa 3");
  // A table without an open bill gets a refusal of its own; no bill is opened just to hold the
  // preferences.
  EXPECT_EQ(billRefusal([&] { store.bills.SetBillPreferences(est, t.ID, "card", 3, clock); }),
            (Refusal{"no_bill", "", 0}));
}

TEST_F(BillsTest, BadInputIsRefusedAndChangesNothing) {
  // Five dishes make 5000, and the payment of 100 leaves 4900. That is enough for each payment
  // tried below, so none can fail for the balance and hide the refusal being tested.
  order(table.ID, 5);
  const std::int64_t bill = openBill(table.ID);
  const store::BillPayment p = pay(bill, 100);
  const std::int64_t seq = store.bills.Bill(est, bill).ChangeSeq;
  const std::string long41(41, 'a');
  // Every case expects the code "invalid" and differs only in the field. 9007199254740992 is one
  // past the money limit. "\x01" and "\xC2\x85", which is U+0085 in UTF-8, are control characters
  // inside a reason; the z after them is no hex digit, so the escape ends there. Payments refuse
  // "card", and guest preferences refuse "credit": the two lists of methods differ.
  struct Case {
    std::function<void()> fn;
    std::string field;
  } cases[] = {
      {[&] { store.bills.OpenBill(est, table.ID, 0, waiter, clock); }, "people"},
      {[&] { store.bills.OpenBill(est, table.ID, 1000, waiter, clock); }, "people"},
      {[&] { store.bills.UpdateBill(est, bill, {.People = 0}, clock); }, "people"},
      {[&] { store.bills.SetBillDiscount(est, bill, -1, "x", waiter, clock); }, "discountCents"},
      {[&] { store.bills.SetBillDiscount(est, bill, 9007199254740992, "x", waiter, clock); }, "discountCents"},
      {[&] { store.bills.SetBillDiscount(est, bill, 1, "  ", waiter, clock); }, "reason"},
      {[&] { store.bills.SetBillDiscount(est, bill, 1, std::string(201, 'r'), waiter, clock); }, "reason"},
      {[&] { store.bills.SetBillDiscount(est, bill, 1, "a\x01z", waiter, clock); }, "reason"},
      {[&] { store.bills.SetBillDiscount(est, bill, 1, "a\xC2\x85z", waiter, clock); }, "reason"},
      {[&] { store.bills.AddBillPayment(est, bill, {.Method = "card", .AmountCents = 1}, waiter, clock); }, "method"},
      {[&] { store.bills.AddBillPayment(est, bill, {.Method = "pix", .AmountCents = 0}, waiter, clock); },
       "amountCents"},
      {[&] {
         store.bills.AddBillPayment(est, bill, {.Method = "pix", .AmountCents = 1, .TipCents = -1}, waiter, clock);
       },
       "tipCents"},
      {[&] {
         // 4200 + 300 = 4500 is due and only 4400 is handed over. The amount alone would be
         // covered, so this shows that the tip counts as well.
         store.bills.AddBillPayment(
             est, bill, {.Method = "cash", .AmountCents = 4200, .TipCents = 300, .TenderedCents = 4400}, waiter, clock);
       },
       "tenderedCents"},
      {[&] {
         // Pix keeps no tendered amount, yet a negative one is refused and not silently dropped.
         store.bills.AddBillPayment(est, bill, {.Method = "pix", .AmountCents = 1, .TenderedCents = -1}, waiter, clock);
       },
       "tenderedCents"},
      {[&] {
         store.bills.AddBillPayment(est, bill, {.Method = "pix", .AmountCents = 1, .Payer = long41}, waiter, clock);
       },
       "payer"},
      {[&] {
         // A line break inside the name is refused, while spaces around a name are only trimmed.
         store.bills.AddBillPayment(est, bill, {.Method = "pix", .AmountCents = 1, .Payer = "Ana\nBia"}, waiter, clock);
       },
       "payer"},
      {[&] {
         store.bills.AddBillPayment(est, bill, {.Method = "pix", .AmountCents = 1, .TxID = "ab cd"}, waiter, clock);
       },
       "txid"},
      {[&] {
         store.bills.AddBillPayment(est, bill, {.Method = "pix", .AmountCents = 1, .TxID = long41}, waiter, clock);
       },
       "txid"},
      {[&] { store.bills.VoidBillPayment(est, bill, p.ID, " ", waiter, clock); }, "reason"},
      {[&] { store.bills.CancelBill(est, bill, "", waiter, clock); }, "reason"},
      {[&] { store.bills.SetBillPreferences(est, table.ID, "credit", 0, clock); }, "method"},
      {[&] { store.bills.SetBillPreferences(est, table.ID, "pix", 100, clock); }, "split"},
      {[&] { store.bills.SetBillPreferences(est, table.ID, "pix", -1, clock); }, "split"},
      {[&] { store.bills.Bills(est, "paid", 10); }, "status"},
  };
  // The cases have no names, so the index is what identifies a failing one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(billRefusal(cases[i].fn), (Refusal{"invalid", cases[i].field, 0})) << i;
  }
  // The counter stands where it was before the cases and the only payment is the one made at the
  // start, so no refusal left a partial write.
  EXPECT_EQ(store.bills.Bill(est, bill).ChangeSeq, seq);
  EXPECT_EQ(count("bill_payments"), 1);
  EXPECT_EQ(count("bills"), 1);

  // Another establishment's bill, payment, table or user is not found.
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  // A complete and active user, so that belonging to the other establishment is the only reason
  // for refusing them below.
  store::User stranger;
  stranger.EstablishmentID = other;
  stranger.Name = "Zé";
  stranger.Email = "ze@example.com";
  stranger.PasswordHash = "x";
  stranger.Role = "waiter";
  stranger.Active = true;
  store.users.CreateUser(stranger);
  EXPECT_THROW(store.bills.Bill(other, bill), store::NotFound);
  EXPECT_THROW(store.bills.TableBill(other, table.ID), store::NotFound);
  EXPECT_THROW(store.bills.UpdateBill(other, bill, {.People = 2}, clock), store::NotFound);
  EXPECT_THROW(store.bills.VoidBillPayment(other, bill, p.ID, "erro", waiter, clock), store::NotFound);
  // This database holds a single bill, so the next id belongs to none.
  EXPECT_THROW(pay(bill + 1, 1), store::NotFound);
  // The bill is found here; the user receiving the payment is not one of this establishment's.
  EXPECT_THROW(store.bills.AddBillPayment(est, bill, {.Method = "pix", .AmountCents = 1}, stranger.ID, clock),
               store::NotFound);
  EXPECT_EQ(store.bills.Bill(est, bill).ChangeSeq, seq);
}

TEST_F(BillsTest, CloseDeliversReadyOrdersAndCompletesBillCalls) {
  // The last argument is the item's stock: 5 before the order and 4 after it.
  const std::int64_t counted = newItem("Sobremesa", 700, 5);
  const store::OrderView ready = store.orders.CreateOrder(
      {}, est, table.ID, cart({{.ItemID = dish, .Quantity = 1}, {.ItemID = counted, .Quantity = 1}}), clock);
  ASSERT_EQ(stock(counted), 4);
  // The dessert was cancelled before it was ever ready; the dish is ready.
  exec("UPDATE order_items SET status = 'cancelled' WHERE menu_item_id = " + id(counted));
  setOrderStatus(ready.ID, "ready");
  const store::OrderView pending = order(table.ID);
  const std::int64_t bill = openBill(table.ID);

  // Three calls test what the closing reaches: this bill call, already acknowledged, should be
  // completed, while a waiter call at the same table and a bill call at another table should stay
  // pending.
  const store::Call billCall = store.calls.OpenOrCreateCall(table.ID, "bill", clock, std::nullopt, "").first;
  store.calls.AcknowledgeCall(est, billCall.ID, waiter, clock);
  const store::Call waiterCall = store.calls.OpenOrCreateCall(table.ID, "waiter", clock, std::nullopt, "").first;
  const store::Table t = store.tables.CreateTable(est, "Mesa 3");
  const store::Call elsewhere = store.calls.OpenOrCreateCall(t.ID, "bill", clock, std::nullopt, "").first;

  // Overpaid by one cent: refused with the balance.
  pay(bill, 2000);
  // The dish and the pending order make 2000, which is paid. A discount of 1 lowers the total to
  // 1999 and the balance to −1.
  store.bills.SetBillDiscount(est, bill, 1, "arredondamento", waiter, clock);
  // A balance below 0 blocks the closing just as one above 0 does.
  EXPECT_EQ(billRefusal([&] { store.bills.CloseBill(est, bill, waiter, clock); }), (Refusal{"balance", "", -1}));
  store.bills.SetBillDiscount(est, bill, 0, "", waiter, clock);

  clock += minutes(2);
  const store::BillClosure closure = store.bills.CloseBill(est, bill, waiter, clock);
  EXPECT_EQ(closure.Bill.Status, "closed");
  EXPECT_EQ(closure.Bill.ClosedAt, clock);
  EXPECT_EQ(closure.Bill.ClosedBy, waiter);
  EXPECT_EQ(closure.Bill.Totals, (store::BillTotals{.SubtotalCents = 2000, .TotalCents = 2000, .PaidCents = 2000}));
  // The pending order counts in the totals but is not delivered, so only the ready order is handed
  // back.
  ASSERT_EQ(closure.Orders.size(), 1u);
  EXPECT_EQ(closure.Orders[0].ID, ready.ID);
  EXPECT_EQ(closure.Orders[0].Status, "delivered");
  EXPECT_EQ(closure.Orders[0].CloseReason, "bill_closed");
  EXPECT_EQ(closure.Orders[0].ClosedBy, waiter);
  ASSERT_EQ(closure.Orders[0].Items.size(), 2u);
  EXPECT_EQ(closure.Orders[0].Items[0].Status, "delivered");
  // Delivering the order leaves its cancelled line alone.
  EXPECT_EQ(closure.Orders[0].Items[1].Status, "cancelled");
  // The order-closed hooks ran: the cancelled dessert's stock came back.
  EXPECT_EQ(stock(counted), 5);
  // Pending orders stay open on the closed bill.
  EXPECT_EQ(text("SELECT status FROM orders WHERE id = " + id(pending.ID)), "pending");
  EXPECT_EQ(billOf(pending.ID), bill);
  ASSERT_EQ(closure.Calls.size(), 1u);
  EXPECT_EQ(closure.Calls[0].ID, billCall.ID);
  EXPECT_EQ(closure.Calls[0].Status, "done");
  EXPECT_EQ(closure.Calls[0].CompletedBy, waiter);
  EXPECT_FALSE(closure.Calls[0].CloseReason);
  EXPECT_EQ(text("SELECT status FROM calls WHERE id = " + id(waiterCall.ID)), "pending");
  EXPECT_EQ(text("SELECT status FROM calls WHERE id = " + id(elsewhere.ID)), "pending");

  // Closed for good, with frozen totals that later changes do not touch.
  EXPECT_EQ(billRefusal([&] { store.bills.CloseBill(est, bill, waiter, clock); }), (Refusal{"not_open", "", 0}));
  EXPECT_EQ(billRefusal([&] { pay(bill, 1); }), (Refusal{"not_open", "", 0}));
  EXPECT_EQ(billRefusal([&] { store.bills.UpdateBill(est, bill, {.People = 2}, clock); }),
            (Refusal{"not_open", "", 0}));
  // Worked out live, the subtotal would now fall to 1000; the comparisons below show that the view
  // and the list both use the 2000 frozen at closing.
  setOrderStatus(pending.ID, "cancelled");
  EXPECT_EQ(store.bills.Bill(est, bill).Totals, closure.Bill.Totals);
  EXPECT_EQ(store.bills.Bills(est, "closed", 10).at(0).Totals, closure.Bill.Totals);
}

TEST_F(BillsTest, CloseStandsWhenItsCallsCannotBeReadAfterwards) {
  const std::int64_t bill = store.bills.OpenBill(est, table.ID, 2, waiter, clock).Bill.ID;
  const store::Call call = store.calls.OpenOrCreateCall(table.ID, "bill", clock, std::nullopt, "").first;
  // A creation time that does not parse makes loading the call fail, while the update that
  // completes it still works.
  exec("UPDATE calls SET created_at = 'garbage' WHERE id = " + id(call.ID));
  LogCapture log;
  // An empty bill without charges closes at balance 0.
  const store::BillClosure closure = store.bills.CloseBill(est, bill, waiter, clock);
  // The failure comes after the closing is stored, so the caller gets a closed bill with an empty
  // list of calls and not an error.
  EXPECT_EQ(closure.Bill.Status, "closed");
  EXPECT_TRUE(closure.Calls.empty());
  EXPECT_EQ(text("SELECT status FROM calls WHERE id = " + id(call.ID)), "done");
  // With the calls missing from the result, the log is the only trace of the problem, so it has to
  // name the bill.
  const auto lines = log.Lines("Falha ao carregar os chamados da conta fechada");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(lines[0].find("bill_id=" + id(bill)), std::string::npos);
}

TEST_F(BillsTest, CancelReleasesOpenOrdersOnceNoPaymentCounts) {
  const store::OrderView open = order(table.ID);
  // A delivered order is no longer open, so it should stay with the cancelled bill while the
  // pending one is let go.
  const store::OrderView delivered = order(table.ID, 2);
  setOrderStatus(delivered.ID, "delivered");
  const std::int64_t bill = openBill(table.ID);
  const store::BillPayment p = pay(bill, 100);
  // Even 100 cents of the bill block the cancelling; the payment has to be voided first.
  EXPECT_EQ(billRefusal([&] { store.bills.CancelBill(est, bill, "desistiu", waiter, clock); }),
            (Refusal{"has_payments", "", 0}));
  store.bills.VoidBillPayment(est, bill, p.ID, "engano", waiter, clock);
  const store::BillView v = store.bills.CancelBill(est, bill, " Mesa desistiu ", waiter, clock);
  EXPECT_EQ(v.Status, "cancelled");
  EXPECT_EQ(v.CloseReason, "Mesa desistiu");
  EXPECT_EQ(v.ClosedBy, waiter);
  EXPECT_FALSE(billOf(open.ID));
  EXPECT_EQ(billOf(delivered.ID), bill);
  // The pending order has left the bill, so only the two delivered dishes are frozen. The voided
  // payment does not count, and the full 2000 remains as the balance.
  EXPECT_EQ(v.Totals, (store::BillTotals{.SubtotalCents = 2000, .TotalCents = 2000, .BalanceCents = 2000}));
}

// A caller reads its instant before it waits for the writer, so a write
// that waited behind another held an instant earlier than the one that
// committed first: a bill closed 2 ms before its last payment was received.
// Each write stores the clock as it was once the writer was held (inside a
// unit of work, as the unit began), or the caller's instant when that is
// later, so stored instants follow the commit order.
TEST_F(BillsTest, StoredInstantsFollowTheCommitOrder) {
  // The two readings are 2 ms apart, so a write that stored the caller's instant would be told
  // apart from one that stored the clock.
  const Time read = clock;                    // what the waiting caller read
  const Time held = clock + milliseconds(2);  // the clock once it holds the writer
  // Preparing and writing are separate because the clock is moved to `held` between the two.
  struct Case {
    const char* name;
    // Prepares a bill of the table at the caller's reading and returns the
    // write (given the stale instant) and the query of the instant it stores.
    std::function<std::pair<std::function<void(Time)>, std::string>(std::int64_t table)> arrange;
  };
  const std::vector<Case> cases = {
      {"a payment",
       [&](std::int64_t t) {
         order(t);
         const std::int64_t bill = openBill(t);
         // The returned write runs after this function has ended, so its local values are captured
         // by copy; a reference to `bill` would dangle.
         return std::pair<std::function<void(Time)>, std::string>{
             [=, this](Time at) { store.bills.AddBillPayment(est, bill, {.Method = "pix", .AmountCents = 100}, waiter, at); },
             "SELECT MAX(received_at) FROM bill_payments WHERE bill_id = " + id(bill)};
       }},
      {"a void",
       [&](std::int64_t t) {
         order(t);
         const std::int64_t bill = openBill(t);
         const std::int64_t payment = pay(bill, 100).ID;
         return std::pair<std::function<void(Time)>, std::string>{
             [=, this](Time at) { store.bills.VoidBillPayment(est, bill, payment, "engano", waiter, at); },
             "SELECT voided_at FROM bill_payments WHERE id = " + id(payment)};
       }},
      // The probe's case: the last payment committed first with the later
      // reading; the closing that waited for it read the earlier one.
      {"a closing after its last payment",
       [&](std::int64_t t) {
         order(t);
         const std::int64_t bill = openBill(t);
         // The payment is stored at the later reading, and then the clock goes back so that the
         // rest of the preparation ends as it began. It pays the full 1000, without which the
         // closing would be refused for the balance.
         clock = held;
         store.bills.AddBillPayment(est, bill, {.Method = "pix", .AmountCents = 1000}, waiter, held);
         clock = read;
         return std::pair<std::function<void(Time)>, std::string>{
             [=, this](Time at) { store.bills.CloseBill(est, bill, waiter, at); },
             "SELECT closed_at FROM bills WHERE id = " + id(bill)};
       }},
      {"a cancellation",
       [&](std::int64_t t) {
         order(t);
         const std::int64_t bill = openBill(t);
         return std::pair<std::function<void(Time)>, std::string>{
             [=, this](Time at) { store.bills.CancelBill(est, bill, "desistiu", waiter, at); },
             "SELECT closed_at FROM bills WHERE id = " + id(bill)};
       }},
      {"a discount",
       [&](std::int64_t t) {
         order(t);
         const std::int64_t bill = openBill(t);
         // The discount has no time column checked here, so the bill's last movement is compared.
         return std::pair<std::function<void(Time)>, std::string>{
             [=, this](Time at) { store.bills.SetBillDiscount(est, bill, 100, "cortesia", waiter, at); },
             "SELECT updated_at FROM bills WHERE id = " + id(bill)};
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each write runs both alone and inside a unit of work, because the instant is taken at a
    // different moment in the two.
    for (const bool unit : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (unit ? " in a unit of work" : ""));
      clock = read;
      const std::int64_t t = store.tables.CreateTable(est, "Mesa T" + std::to_string(++n)).ID;
      const auto arranged = c.arrange(t);
      clock = held;
      if (unit) {
        store.SharedContext().Work().Run([&] {
          // The clock is now 3 ms past `read`, while the unit began at 2 ms. The expected `held`
          // therefore tells the unit's start from the moment of the write.
          clock += milliseconds(1);  // later in the unit: its writes keep the unit's reading
          arranged.first(read);
        });
      } else {
        // The stale reading is passed although the clock already stands at `held`, as for a caller
        // that waited.
        arranged.first(read);
      }
      EXPECT_EQ(text(arranged.second), stamp(held));
    }
  }
  // The same rule across all bills made above: none was closed before one of its payments was
  // received.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bills b JOIN bill_payments p ON p.bill_id = b.id "
                   "WHERE b.closed_at < p.received_at"),
            0);
}

TEST_F(BillsTest, ExpiryCountsFromTheLastMovement) {
  // Expiry hours per establishment: missing, 0, 1000 (capped at 720), 24.
  struct Est {
    // The number of hours as text, "24", is read like the number 24, and 0 falls back to the same
    // 12 hours as a missing key.
    std::string settings;
    hours after;
  } ests[] = {{"{}", hours(12)},
              {R"({"bill_expire_hours":0})", hours(12)},
              {R"({"bill_expire_hours":1000})", hours(720)},
              {R"({"bill_expire_hours":"24"})", hours(24)}};
  std::vector<std::int64_t> due;
  std::vector<std::int64_t> kept;
  int n = 0;
  for (const Est& e : ests) {
    const std::string name = std::to_string(++n);
    const std::int64_t owner = store.establishments.CreateEstablishment("Casa " + name, "casa-" + name).ID;
    exec("UPDATE establishments SET settings_json = '" + e.settings + "' WHERE id = " + id(owner));
    // Two bills on each side of the boundary: one whose last movement is exactly the allowed hours
    // old is kept, and one a single millisecond older expires.
    for (const milliseconds extra : {milliseconds(0), milliseconds(1)}) {
      const store::Table t = store.tables.CreateTable(owner, "Mesa " + std::to_string(extra.count()));
      const std::int64_t bill = store.bills.OpenBill(owner, t.ID, 1, std::nullopt, clock).Bill.ID;
      // Only the last movement is put back; the bills were opened just now, so an expiry counted
      // from the opening would close none of them.
      exec("UPDATE bills SET updated_at = '" + stamp(clock - e.after - extra) + "' WHERE id = " + id(bill));
      (extra.count() == 0 ? kept : due).push_back(bill);
    }
  }
  // An unreadable bill is skipped and logged; the others still expire.
  const std::int64_t bad = store.bills.OpenBill(est, table.ID, 1, std::nullopt, clock).Bill.ID;
  // The last movement is old enough for the bill to be picked up, but its opening time does not
  // parse, so it fails while being loaded.
  exec("UPDATE bills SET opened_at = 'garbage', updated_at = '2025-01-01T00:00:00.000Z' WHERE id = " + id(bad));

  LogCapture log;
  const std::vector<store::BillView> expired = store.bills.ExpireBills(clock);
  std::vector<std::int64_t> ids;
  for (const store::BillView& v : expired) {
    ids.push_back(v.ID);
    EXPECT_EQ(v.Status, "expired");
    EXPECT_EQ(v.ClosedAt, clock);
    // No person closed these bills, so none is named.
    EXPECT_FALSE(v.ClosedBy);
  }
  // The four bills past their time, in the order they were created; the unreadable one is not
  // among them.
  EXPECT_EQ(ids, due);
  for (const std::int64_t bill : kept) EXPECT_EQ(text("SELECT status FROM bills WHERE id = " + id(bill)), "open");
  EXPECT_EQ(text("SELECT status FROM bills WHERE id = " + id(bad)), "open");
  const auto lines = log.Lines("Falha ao expirar contas");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("bill_id=" + id(bad)), std::string::npos);
  EXPECT_NE(lines[0].find("establishment_id=" + id(est)), std::string::npos);
  // The expired bills are no longer open, and the unreadable one fails again without being
  // returned.
  EXPECT_TRUE(store.bills.ExpireBills(clock).empty());
}

TEST_F(BillsTest, ViewsAndListsAgree) {
  settings(R"({"orders_enabled":true,"service_percent_bp":1250})");
  // The option adds 500, so the line below is 2 × 1500 = 3000.
  const std::int64_t big = newOption(dish, "Tamanho", "Grande", 500);
  const store::OrderView first = store.orders.CreateOrder(
      {}, est, table.ID, cart({{.ItemID = dish, .Quantity = 2, .OptionIDs = {big}, .Note = "sem sal"}}), clock);
  clock += minutes(1);
  const store::OrderView gone =
      store.orders.CreateOrder({}, est, table.ID, cart({{.ItemID = dish, .Quantity = 1, .OptionIDs = {big}}}), clock);
  setOrderStatus(gone.ID, "cancelled");
  const std::int64_t bill = openBill(table.ID);
  store.bills.SetBillDiscount(est, bill, 300, "fidelidade", waiter, clock);
  // 1500 tendered − 1000 amount − 200 tip gives the change of 300 checked below.
  store.bills.AddBillPayment(est, bill, {.Method = "cash", .AmountCents = 1000, .TipCents = 200, .TenderedCents = 1500},
                             waiter, clock);
  const store::BillPayment voided = pay(bill, 50);
  store.bills.VoidBillPayment(est, bill, voided.ID, "erro", waiter, clock);

  const store::BillView v = store.bills.Bill(est, bill);
  ASSERT_EQ(v.Items.size(), 1u);  // the cancelled order is left out
  EXPECT_EQ(v.Items[0].OrderID, first.ID);
  EXPECT_EQ(v.Items[0].UnitPriceCents, 1500);
  EXPECT_EQ(v.Items[0].TotalCents, 3000);
  EXPECT_EQ(v.Items[0].Note, "sem sal");
  EXPECT_EQ(v.Items[0].Options,
            (std::vector<store::OrderItemOption>{
                {.GroupName = "Tamanho", .Name = "Grande", .PriceDeltaCents = 500, .Kind = "variation"}}));
  // The voided payment stays in the list although its 50 cents are missing from the totals.
  EXPECT_EQ(v.Payments.size(), 2u);
  EXPECT_EQ(v.Payments[0].ChangeCents, 300);
  // 3000 − 300 = 2700; service 12.5 % = 337.5 → 338.
  EXPECT_EQ(v.Totals, (store::BillTotals{.SubtotalCents = 3000,
                                         .DiscountCents = 300,
                                         .ServiceCents = 338,
                                         .TotalCents = 3038,
                                         .PaidCents = 1000,
                                         .TipCents = 200,
                                         .BalanceCents = 2038}));
  const std::vector<store::BillSummary> open = store.bills.Bills(est, "open", 10);
  ASSERT_EQ(open.size(), 1u);
  // The list and the view gather an open bill's lines and payments with different queries, so this
  // comparison guards against the two drifting apart.
  EXPECT_EQ(open[0], v.Summary());
  EXPECT_EQ(store.bills.TableBill(est, table.ID)->Summary(), v.Summary());

  // Closed bills newest first; at most 200 rows whatever the limit.
  for (int i = 0; i < 201; ++i) {
    // Row i is closed i minutes before the clock, so the first row inserted is the newest and the
    // ids run against the closing times. A list ordered by id would come out reversed.
    exec(
        "INSERT INTO bills (establishment_id, table_id, status, opened_at, closed_at, final_subtotal_cents, "
        "final_discount_cents, final_service_cents, final_couvert_cents, final_total_cents, final_paid_cents, "
        "final_tip_cents) VALUES (" +
        id(est) + ", " + id(table.ID) + ", 'closed', '2025-01-01T00:00:00.000Z', '" + stamp(clock - minutes(i)) +
        "', 100, 0, 0, 0, 100, 100, 5)");
  }
  // The first row inserted has the smallest id and the latest closing time.
  const std::int64_t newest = scalar("SELECT MIN(id) FROM bills WHERE status = 'closed'");
  // Both 0 and 500 are outside the accepted range and fall back to 200, which leaves out one of
  // the 201 rows.
  EXPECT_EQ(store.bills.Bills(est, "closed", 0).size(), 200u);
  EXPECT_EQ(store.bills.Bills(est, "closed", 500).size(), 200u);
  const std::vector<store::BillSummary> closed = store.bills.Bills(est, "closed", 2);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].ID, newest);
  EXPECT_EQ(closed[1].ID, newest + 1);
  // These bills have no orders, so the figures can only come from the frozen columns; the balance
  // is worked out as 100 − 100 = 0.
  EXPECT_EQ(closed[0].Totals,
            (store::BillTotals{.SubtotalCents = 100, .TotalCents = 100, .PaidCents = 100, .TipCents = 5}));
  // A valid status without bills gives an empty list, unlike an unknown status, which is refused.
  EXPECT_TRUE(store.bills.Bills(est, "expired", 10).empty());

  // A table without an open bill has none; an archived table is not found.
  const store::Table t = store.tables.CreateTable(est, "Mesa 3");
  // The table exists and has no bill, which is an empty result; after the deletion below the same
  // question is an error.
  EXPECT_FALSE(store.bills.TableBill(est, t.ID));
  store.tables.DeleteTable(est, t.ID);
  EXPECT_THROW(store.bills.TableBill(est, t.ID), store::NotFound);
}

}  // namespace
}  // namespace corvanel::store::sqlite
