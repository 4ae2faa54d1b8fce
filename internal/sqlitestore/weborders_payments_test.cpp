// Payments on web orders in the SQLite store: the closed bill with frozen
// totals created at the first payment, the balance check, the display states
// that take a payment, voids and the cancellation of a cancelled order's bill
// with its last live payment.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sqlitestore/foundation.h"
#include "sqlitestore/weborders.h"
#include "sqlitestore/weborders_test_util.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::minutes;

// What a call came to, as one comparable text: "ok", "web:<code>/<field>/
// <balance>" for a WebOrderError, "bill:<code>/<field>" for a BillError,
// "not_found".
std::string payOutcome(const std::function<void()>& fn) {
  // The text has a fixed shape, so parts that do not apply still show: a web order refused for its
  // state reads "web:state//0", with an empty field and a zero balance. Exception types not listed
  // here escape and fail the test.
  try {
    fn();
  } catch (const WebOrderError& e) {
    return "web:" + e.Code + "/" + e.Field + "/" + std::to_string(e.BalanceCents);
  } catch (const BillError& e) {
    return "bill:" + e.Code + "/" + e.Field;
  } catch (const NotFound&) {
    return "not_found";
  }
  return "ok";
}

// Adds a paying user and shorthands to the store fixture. pay, payPix and payVoid act as waiter at
// the fixture's clock, so a test moves clock forward to tell one write from another. payWrites and
// payBillRow turn rows into text, which lets a test compare the tables before and after a call
// with a single check.
class WebOrderPaymentTest : public WebOrderStoreTest {
 protected:
  void SetUp() override {
    WebOrderStoreTest::SetUp();
    waiter = newUser("Bia");
  }

  // A delivery whose items are worth 3000 (two pastels, two juices) with a
  // fee of 500.
  store::WebOrderInput payDelivery() {
    store::WebOrderInput in = delivery();
    // Two pastels come to 1400, and with 1600 for the juices that makes the 3000 stated as
    // subtotal. The fee brings the order to 3500, the balance that most tests here start from.
    in.Lines[0].Quantity = 2;
    in.SubtotalCents = 3000;
    return in;
  }
  // Acceptance comes first because it gives the web order the kitchen order that a bill is made
  // from; before it a payment is refused with "not_accepted".
  store::WebOrder payAccepted() { return accept(create(payDelivery()).ID, waiter); }

  // The first part of the pair is the order read back after the write, with the new payment in its
  // list. The second is that payment with its change worked out.
  std::pair<store::WebOrder, store::BillPayment> pay(std::int64_t webOrderID, const store::BillPaymentInput& in) {
    return store.webOrders.AddWebOrderPayment(est, webOrderID, in, waiter, clock);
  }
  store::BillPayment payPix(std::int64_t webOrderID, std::int64_t amount, std::int64_t tip = 0) {
    return pay(webOrderID, {.Method = "pix", .AmountCents = amount, .TipCents = tip}).second;
  }
  store::WebOrder payVoid(std::int64_t webOrderID, std::int64_t paymentID, std::string_view reason = "engano") {
    return store.webOrders.VoidWebOrderPayment(est, webOrderID, paymentID, reason, waiter, clock);
  }

  // Every row a payment or void may write, as one text: refused calls must
  // leave it as it was.
  std::string payWrites() {
    // In SQLite, joining text with a NULL gives NULL, and group_concat skips NULLs, so without the
    // inner COALESCE a row with an unset column would vanish from the snapshot. The outer ones
    // cover empty tables. change_seq and updated_at are included so that a write which leaves the
    // sums equal can still show.
    return text(
        "SELECT (SELECT COALESCE(group_concat(id || ':' || status || ':' || change_seq || ':' || updated_at || ':' || "
        "COALESCE(final_paid_cents, '') || ':' || COALESCE(final_tip_cents, ''), ','), '') FROM bills) || '|' || "
        "(SELECT COALESCE(group_concat(id || ':' || COALESCE(voided_at, 'live'), ','), '') FROM bill_payments) || '|' "
        "|| (SELECT COALESCE(group_concat(id || ':' || COALESCE(bill_id, '') || ':' || updated_at, ','), '') "
        "FROM web_orders) || '|' || "
        "(SELECT COALESCE(group_concat(id || ':' || COALESCE(bill_id, ''), ','), '') FROM orders)");
  }

  // The bill's frozen and refreshed columns.
  std::string payBillRow(std::int64_t bill) {
    // Suits bills whose final sums are set, as a web order's are from its creation; one NULL
    // column would turn the whole text into NULL. Payments and voids move paid and tip, while sub,
    // total and fee stay as first written.
    return text(
        "SELECT status || ' people=' || people || ' sub=' || final_subtotal_cents || ' total=' || final_total_cents || "
        "' fee=' || final_delivery_cents || ' paid=' || final_paid_cents || ' tip=' || final_tip_cents || "
        "' reason=' || close_reason FROM bills WHERE id = " +
        id(bill));
  }

  // Changes only the item row. The balance falls because it is summed from the live items, while
  // the bill is left alone.
  void payCancelItem(std::int64_t itemID) {
    exec("UPDATE order_items SET status = 'cancelled' WHERE id = " + id(itemID));
  }

  std::int64_t waiter = 0;
};

// Acceptance, first payment and second payment happen at three different instants, so each
// timestamp column shows which of them it took.
TEST_F(WebOrderPaymentTest, FirstPaymentCreatesTheClosedBillWithFrozenTotalsAndLaterOnesReuseIt) {
  const store::WebOrder w = payAccepted();
  ASSERT_TRUE(w.Order);
  // Copied before the clock moves, because the bill's opened_at must hold the acceptance and not
  // the first payment.
  const Time acceptedAt = clock;
  clock += minutes(10);
  const auto [paid, first] = pay(w.ID, {.Method = "pix", .AmountCents = 1000, .TxID = "E123"});

  ASSERT_TRUE(paid.BillID);
  const std::int64_t bill = *paid.BillID;
  EXPECT_EQ(count("bills"), 1);
  // Paying 1000 raises only the paid sum; the total stays at 3500, and what is left to pay is
  // worked out from the order.
  EXPECT_EQ(payBillRow(bill), "closed people=1 sub=3000 total=3500 fee=500 paid=1000 tip=0 reason=");
  EXPECT_EQ(text("SELECT t.kind FROM bills b JOIN tables t ON t.id = b.table_id WHERE b.id = " + id(bill)), "web");
  EXPECT_EQ(scalar("SELECT table_id FROM bills WHERE id = " + id(bill)), w.Order->TableID);
  // No charges, opened at the acceptance by nobody, closed now by the payer.
  EXPECT_EQ(text("SELECT service_bp || '/' || service_enabled || '/' || couvert_unit_cents || '/' || couvert_label || "
                 "'/' || couvert_enabled || '/' || final_discount_cents || '/' || final_service_cents || '/' || "
                 "final_couvert_cents FROM bills WHERE id = " +
                 id(bill)),
            "0/0/0//0/0/0/0");
  // opened_by is NULL on a web order's bill, and without COALESCE that would make the whole joined
  // text NULL.
  EXPECT_EQ(text("SELECT opened_at || '/' || COALESCE(opened_by, 'none') || '/' || updated_at || '/' || closed_at || "
                 "'/' || closed_by FROM bills WHERE id = " +
                 id(bill)),
            stamp(acceptedAt) + "/none/" + stamp(clock) + "/" + stamp(clock) + "/" + id(waiter));
  // Linked from the kitchen order and the web order.
  EXPECT_EQ(scalar("SELECT bill_id FROM orders WHERE id = " + id(*w.OrderID)), bill);
  EXPECT_EQ(scalar("SELECT bill_id FROM web_orders WHERE id = " + id(w.ID)), bill);
  EXPECT_EQ(paid.UpdatedAt, clock);
  // The returned payment is the stored one.
  ASSERT_EQ(paid.Payments.size(), 1u);
  EXPECT_EQ(paid.Payments[0], first);
  EXPECT_EQ(first.BillID, bill);
  EXPECT_EQ(first.TxID, "E123");
  EXPECT_EQ(first.ReceivedAt, clock);
  EXPECT_EQ(first.ReceivedBy, waiter);
  EXPECT_EQ(store::BalanceCents(paid), 2500);

  // The second payment joins the same bill: only the paid sums and the
  // update instant move.
  clock += minutes(5);
  // The tip counts only towards the tip sum: paid becomes 1000 + 1500 = 2500, and 1000 of the 3500
  // is still due.
  const auto [again, second] = pay(w.ID, {.Method = "credit", .AmountCents = 1500, .TipCents = 300});
  EXPECT_EQ(again.BillID, bill);
  EXPECT_EQ(second.BillID, bill);
  EXPECT_EQ(count("bills"), 1);
  EXPECT_EQ(payBillRow(bill), "closed people=1 sub=3000 total=3500 fee=500 paid=2500 tip=300 reason=");
  EXPECT_EQ(text("SELECT updated_at FROM bills WHERE id = " + id(bill)), stamp(clock));
  // The closing time stays at the first payment, five minutes before the present clock, although
  // updated_at has moved on.
  EXPECT_EQ(text("SELECT closed_at FROM bills WHERE id = " + id(bill)), stamp(clock - minutes(5)));
  EXPECT_EQ(again.Payments.size(), 2u);

  // The bill reads like any other: labelled by the order, with the frozen
  // totals and the web order's payments.
  const store::BillView view = store.bills.Bill(est, bill);
  EXPECT_EQ(view.TableLabel, "Entrega #1");
  EXPECT_EQ(view.Totals.SubtotalCents, 3000);
  EXPECT_EQ(view.Totals.TotalCents, 3500);
  EXPECT_EQ(view.Totals.PaidCents, 2500);
  EXPECT_EQ(view.Totals.TipCents, 300);
  EXPECT_EQ(view.Payments, again.Payments);
}

TEST_F(WebOrderPaymentTest, TheBillFreezesOnlyTheLiveItems) {
  // An item cancelled before the first payment stays out of the frozen
  // subtotal; one cancelled afterwards changes the balance, never the bill.
  const store::WebOrder w = payAccepted();
  // A reference into w, the copy loaded at acceptance, so the item's ID and price stay readable
  // after its row is cancelled.
  const store::OrderItemView& pastels = w.Order->Items.at(0);
  // Fixes the figure that the sums below rest on: 3000 - 1400 leaves 1600 to freeze as subtotal,
  // and 2100 with the fee.
  ASSERT_EQ(pastels.UnitPriceCents * pastels.Quantity, 1400);
  payCancelItem(pastels.ID);
  const std::int64_t bill = *pay(w.ID, {.Method = "pix", .AmountCents = 600}).first.BillID;
  EXPECT_EQ(payBillRow(bill), "closed people=1 sub=1600 total=2100 fee=500 paid=600 tip=0 reason=");

  payCancelItem(w.Order->Items.at(1).ID);
  const store::WebOrder after = store.webOrders.WebOrder(est, w.ID);
  EXPECT_EQ(store::BalanceCents(after), -100);  // only the fee is still due
  // The balance is 500 - 600 = -100, but the error reports 0, because the store raises a negative
  // balance to zero before putting it in the refusal.
  EXPECT_EQ(payOutcome([&] { payPix(w.ID, 1); }), "web:over_balance//0");
  EXPECT_EQ(payBillRow(bill), "closed people=1 sub=1600 total=2100 fee=500 paid=600 tip=0 reason=");
}

TEST_F(WebOrderPaymentTest, PaymentsAreHeldToTheBalanceAndRefusalsWriteNothing) {
  const store::WebOrder w = payAccepted();
  struct Step {
    std::int64_t amount;
    std::int64_t tip;
    const char* outcome;
  };
  // One order paid step by step: the balance counts the live items and the
  // fee minus the payments; tips are never compared.
  const Step steps[] = {
      {3501, 0, "web:over_balance//3500"}, {1000, 0, "ok"},
      {2501, 0, "web:over_balance//2500"}, {2500, 900, "ok"},  // exactly the balance, with a tip on top
      {1, 0, "web:over_balance//0"},
  };
  // The steps depend on each other and must keep their order. Of 3500 due, 3501 is too much;
  // paying 1000 leaves 2500, so 2501 is too much; paying 2500 leaves 0, and then even 1 is
  // refused.
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.amount) + "+" + std::to_string(s.tip));
    // The clock moves at each step, so that a stray write by a refused call would show in the
    // update times of the snapshot.
    clock += minutes(1);
    const std::string before = payWrites();
    const std::string outcome = payOutcome([&] { payPix(w.ID, s.amount, s.tip); });
    EXPECT_EQ(outcome, s.outcome);
    if (outcome != "ok") {
      EXPECT_EQ(payWrites(), before);
    }
  }
  EXPECT_EQ(store::BalanceCents(store.webOrders.WebOrder(est, w.ID)), 0);

  // A kitchen item cancelled after the order was paid up: the frozen totals
  // stay, the balance turns negative and a payment is refused with 0.
  const std::int64_t bill = scalar("SELECT bill_id FROM web_orders WHERE id = " + id(w.ID));
  payCancelItem(w.Order->Items.at(0).ID);
  // The live items are now worth 1600, and with the fee 2100 is owed against 3500 paid, which
  // gives -1400.
  EXPECT_EQ(store::BalanceCents(store.webOrders.WebOrder(est, w.ID)), -1400);
  const std::string before = payWrites();
  EXPECT_EQ(payOutcome([&] { payPix(w.ID, 1); }), "web:over_balance//0");
  EXPECT_EQ(payWrites(), before);
  // On the bill the order still looks settled, 3500 paid of 3500; the overpayment shows only in
  // the balance.
  EXPECT_EQ(payBillRow(bill), "closed people=1 sub=3000 total=3500 fee=500 paid=3500 tip=900 reason=");
}

TEST_F(WebOrderPaymentTest, RefusedInputsUsersAndOrdersLeaveNoBillBehind) {
  const store::WebOrder w = payAccepted();
  // This user exists but is inactive, while idle + 99 below belongs to nobody. Both must get the
  // same answer, "not_found".
  const std::int64_t idle = newUser("Caio", false);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* outcome;
  };
  // The calls are only stored here and run in the loop, after the snapshot is taken. In the cash
  // case 1000 plus a tip of 100 needs 1100, so 1099 is one cent short.
  const Case cases[] = {
      {"card is not a bill method", [&] { pay(w.ID, {.Method = "card", .AmountCents = 100}); }, "bill:invalid/method"},
      {"no amount", [&] { pay(w.ID, {.Method = "pix", .AmountCents = 0}); }, "bill:invalid/amountCents"},
      {"negative tip", [&] { pay(w.ID, {.Method = "pix", .AmountCents = 1, .TipCents = -1}); },
       "bill:invalid/tipCents"},
      {"cash short of amount and tip",
       [&] { pay(w.ID, {.Method = "cash", .AmountCents = 1000, .TipCents = 100, .TenderedCents = 1099}); },
       "bill:invalid/tenderedCents"},
      {"bad transaction id", [&] { pay(w.ID, {.Method = "pix", .AmountCents = 1, .TxID = "a b"}); },
       "bill:invalid/txid"},
      {"inactive user",
       [&] { store.webOrders.AddWebOrderPayment(est, w.ID, {.Method = "pix", .AmountCents = 1}, idle, clock); },
       "not_found"},
      {"unknown user",
       [&] { store.webOrders.AddWebOrderPayment(est, w.ID, {.Method = "pix", .AmountCents = 1}, idle + 99, clock); },
       "not_found"},
      {"unknown web order", [&] { payPix(w.ID + 99, 1); }, "not_found"},
      {"another establishment",
       [&] { store.webOrders.AddWebOrderPayment(est + 1, w.ID, {.Method = "pix", .AmountCents = 1}, waiter, clock); },
       "not_found"},
  };
  // One snapshot serves the whole list, since none of the cases may write.
  const std::string before = payWrites();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payOutcome(c.call), c.outcome);
    EXPECT_EQ(payWrites(), before);
  }
  // A bill comes into being only together with a first payment, so an order that was refused
  // throughout must have neither a bill nor a link to one.
  EXPECT_EQ(count("bills"), 0);
  EXPECT_FALSE(store.webOrders.WebOrder(est, w.ID).BillID);
}

TEST_F(WebOrderPaymentTest, CashReturnsItsChangeAndOtherMethodsDropTheTenderedAmount) {
  const store::WebOrder w = payAccepted();
  const store::BillPayment cash =
      pay(w.ID, {.Method = "cash", .AmountCents = 2000, .TipCents = 200, .TenderedCents = 5000, .Payer = "  Ana "})
          .second;
  EXPECT_EQ(cash.TenderedCents, 5000);
  // The change is what was handed over less amount and tip: 5000 - 2000 - 200 = 2800.
  EXPECT_EQ(cash.ChangeCents, 2800);
  EXPECT_EQ(cash.Payer, "Ana");
  // The 9000 given with pix is ignored and not refused, so the payment succeeds with no tendered
  // amount and no change.
  const store::BillPayment pix = pay(w.ID, {.Method = "pix", .AmountCents = 1500, .TenderedCents = 9000}).second;
  EXPECT_FALSE(pix.TenderedCents);
  EXPECT_EQ(pix.ChangeCents, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bill_payments WHERE tendered_cents IS NOT NULL"), 1);
}

TEST_F(WebOrderPaymentTest, OnlyAcceptedOrdersStillOnTheirWayTakePayments) {
  struct Case {
    const char* name;
    std::function<std::int64_t()> order;  // the web order, brought to its state
    const char* state;
    const char* outcome;
  };
  const Case cases[] = {
      {"received", [&] { return create(payDelivery()).ID; }, "received", "web:not_accepted//0"},
      {"accepted", [&] { return payAccepted().ID; }, "accepted", "ok"},
      {"ready",
       [&] {
         const store::WebOrder w = payAccepted();
         store.orders.StartStationItems(est, *w.OrderID, std::nullopt, "Cozinha", clock);
         store.orders.ReadyStationItems(est, *w.OrderID, std::nullopt, "Cozinha", clock);
         return w.ID;
       },
       "ready", "ok"},
      {"dispatched",
       [&] {
         const store::WebOrder w = payAccepted();
         // Written to the row, because DispatchWebOrder would ask for a courier and a ready order.
         // dispatched_at alone is enough for the display state to read "dispatched".
         exec("UPDATE web_orders SET dispatched_at = '2025-03-09T12:00:00.000Z' WHERE id = " + id(w.ID));
         return w.ID;
       },
       "dispatched", "ok"},
      {"delivered with a balance",
       [&] {
         const store::WebOrder w = payAccepted();
         // Delivered with nothing paid, so the whole 3500 is open. Delivery ends the order's
         // journey but not its right to take payments.
         deliver(*w.OrderID, waiter);
         return w.ID;
       },
       "delivered", "ok"},
      {"cancelled",
       [&] {
         const store::WebOrder w = payAccepted();
         // Only the kitchen order is cancelled here; the web order's display state follows it.
         store.orders.CancelOrder(est, *w.OrderID, waiter, "sem entregador", clock);
         return w.ID;
       },
       "cancelled", "web:state//0"},
      {"rejected",
       [&] {
         const store::WebOrder w = create(payDelivery());
         exec("UPDATE web_orders SET status = 'rejected', closed_at = '2025-03-09T12:00:00.000Z' WHERE id = " +
              id(w.ID));
         return w.ID;
       },
       "rejected", "web:state//0"},
      {"expired",
       [&] {
         const store::WebOrder w = create(payDelivery());
         exec("UPDATE web_orders SET status = 'expired' WHERE id = " + id(w.ID));
         return w.ID;
       },
       "expired", "web:state//0"},
      {"kitchen order gone",
       [&] {
         const store::WebOrder w = payAccepted();
         // Foreign keys are off only while the kitchen order is deleted, so the web order keeps a
         // link to a row that is gone. Its display state still reads "accepted", but there is
         // nothing left to bill and the payment is refused.
         exec("PRAGMA foreign_keys = OFF");
         exec("DELETE FROM order_items WHERE order_id = " + id(*w.OrderID));
         exec("DELETE FROM orders WHERE id = " + id(*w.OrderID));
         exec("PRAGMA foreign_keys = ON");
         return w.ID;
       },
       "accepted", "web:state//0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the order writes rows of its own, so it has to happen before the snapshot is taken.
    const std::int64_t webOrderID = c.order();
    EXPECT_EQ(store::State(store.webOrders.WebOrder(est, webOrderID)), c.state);
    const std::string before = payWrites();
    EXPECT_EQ(payOutcome([&] { payPix(webOrderID, 1000); }), c.outcome);
    if (std::string(c.outcome) != "ok") {
      EXPECT_EQ(payWrites(), before);
    } else {
      // The expected bill is the same for all states that accept a payment, because its totals
      // come from the items and the fee and not from how far the order has got.
      EXPECT_EQ(payBillRow(*store.webOrders.WebOrder(est, webOrderID).BillID),
                "closed people=1 sub=3000 total=3500 fee=500 paid=1000 tip=0 reason=");
    }
  }
}

TEST_F(WebOrderPaymentTest, TotalsPastTheMoneyLimitAreRefused) {
  // Tips are not held to the balance, but the bill's tip sum stays within
  // the money limit.
  const store::WebOrder w = payAccepted();
  // This leaves room for exactly one more cent of tip. A further tip of 2 is refused, while a tip
  // of 1 lands on the limit itself, which is still accepted.
  payPix(w.ID, 100, MaxMoneyCents - 1);
  const std::string before = payWrites();
  EXPECT_EQ(payOutcome([&] { payPix(w.ID, 100, 2); }), "bill:too_large/tipCents");
  EXPECT_EQ(payWrites(), before);
  payPix(w.ID, 100, 1);
  EXPECT_EQ(store::TipCents(store.webOrders.WebOrder(est, w.ID)), MaxMoneyCents);
}

TEST_F(WebOrderPaymentTest, SimultaneousPaymentsSeeEachOther) {
  // Four staff take the whole balance at once: one payment passes, the
  // others see it in their balance.
  const store::WebOrder w = payAccepted();
  // The counters are atomic because the threads raise them concurrently. An outcome of a third
  // kind raises neither, and so breaks the expected 1 and 3.
  std::atomic<int> passed{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // payOutcome must run inside the thread, as an exception leaving a thread function would end
      // the program.
      const std::string outcome = payOutcome([&] { payPix(w.ID, 3500); });
      if (outcome == "ok") ++passed;
      if (outcome == "web:over_balance//0") ++refused;
    });
  }
  // The counters are read only after all threads are joined; the threads also refer to locals of
  // this test, which must outlive them.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(refused, 3);
  // A single bill shows that the refused threads did not leave one of their own behind.
  EXPECT_EQ(count("bills"), 1);
  EXPECT_EQ(count("bill_payments"), 1);
}

TEST_F(WebOrderPaymentTest, VoidsFreeTheBalanceAndKeepTheBillTotalsLive) {
  const store::WebOrder w = payAccepted();
  const store::BillPayment a = payPix(w.ID, 2000, 100);
  const store::BillPayment b = payPix(w.ID, 1500, 50);
  const std::int64_t bill = a.BillID;
  // Delivered before the void, so the test also shows that a finished order accepts a void and
  // keeps its display state.
  deliver(*w.OrderID, waiter);

  clock += minutes(3);
  // The reason is cleaned before it is stored: blanks at the ends are cut, and the line break with
  // its spaces becomes one space.
  const store::WebOrder voided = payVoid(w.ID, a.ID, "  cobrado\n  em dobro ");
  // The void takes payment a out of both sums: paid falls from 3500 to 1500 and the tip from 150
  // to 50. The balance rises by the 2000 it covered.
  EXPECT_EQ(payBillRow(bill), "closed people=1 sub=3000 total=3500 fee=500 paid=1500 tip=50 reason=");
  EXPECT_EQ(text("SELECT updated_at FROM bills WHERE id = " + id(bill)), stamp(clock));
  EXPECT_EQ(store::State(voided), "delivered");
  EXPECT_EQ(store::BalanceCents(voided), 2000);
  // A voided payment is marked and kept, not deleted, so both payments are still listed.
  ASSERT_EQ(voided.Payments.size(), 2u);
  EXPECT_EQ(voided.Payments[0].ID, a.ID);
  EXPECT_EQ(voided.Payments[0].VoidedAt, clock);
  EXPECT_EQ(voided.Payments[0].VoidedBy, waiter);
  EXPECT_EQ(voided.Payments[0].VoidReason, "cobrado em dobro");
  EXPECT_FALSE(voided.Payments[1].VoidedAt);
  // The freed balance can be paid again.
  EXPECT_EQ(payOutcome([&] { payPix(w.ID, 2000); }), "ok");

  // Refusals, each writing nothing.
  const store::WebOrder other = payAccepted();
  // This payment exists, but on another order's bill. Refusing it on w shows that a void looks
  // only at the order's own bill and not at the payment ID alone.
  const store::BillPayment foreign = payPix(other.ID, 100);
  const store::WebOrder unpaid = payAccepted();
  const std::int64_t idle = newUser("Davi", false);
  const std::string tooLong(201, 'x');
  // The limit of 200 counts characters after cleaning, so this text of 400 bytes passes even with
  // blanks and a line break around it, whereas 201 plain letters do not.
  const std::string longest = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "é";
    return s;
  }();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* outcome;
  };
  // The one call that succeeds comes last, because it voids b, and the refusals before it are
  // tried while b is still live.
  const Case cases[] = {
      {"already voided", [&] { payVoid(w.ID, a.ID); }, "bill:already_voided/"},
      {"another order's payment", [&] { payVoid(w.ID, foreign.ID); }, "not_found"},
      {"order without a bill", [&] { payVoid(unpaid.ID, b.ID); }, "not_found"},
      {"unknown payment", [&] { payVoid(w.ID, foreign.ID + 99); }, "not_found"},
      {"empty reason", [&] { payVoid(w.ID, b.ID, ""); }, "web:invalid/reason/0"},
      {"blank reason", [&] { payVoid(w.ID, b.ID, " \t\n "); }, "web:invalid/reason/0"},
      {"reason too long", [&] { payVoid(w.ID, b.ID, tooLong); }, "web:invalid/reason/0"},
      {"inactive user", [&] { store.webOrders.VoidWebOrderPayment(est, w.ID, b.ID, "engano", idle, clock); },
       "not_found"},
      {"200 characters once cleaned", [&] { payVoid(w.ID, b.ID, "  " + longest + "\n"); }, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = payWrites();
    const std::string outcome = payOutcome(c.call);
    EXPECT_EQ(outcome, c.outcome);
    if (outcome != "ok") {
      EXPECT_EQ(payWrites(), before);
    }
  }
  EXPECT_EQ(text("SELECT void_reason FROM bill_payments WHERE id = " + id(b.ID)), longest);
}

TEST_F(WebOrderPaymentTest, VoidingTheLastLivePaymentOfACancelledOrderCancelsItsBill) {
  struct Case {
    const char* note;  // the web order's close note
    const char* reason;
  };
  // With an empty note the bill gets a fixed default sentence as its reason; a filled note is
  // copied to it. Both cases run in the same store, each with its own order.
  for (const Case c : {Case{"", "Pedido pela web cancelado."}, Case{"Cliente desistiu", "Cliente desistiu"}}) {
    SCOPED_TRACE(c.note);
    const store::WebOrder w = payAccepted();
    const store::BillPayment first = payPix(w.ID, 1000);
    const store::BillPayment second = payPix(w.ID, 500, 100);
    const std::int64_t bill = first.BillID;
    // Cancelled from the kitchen side while paid: the bill keeps its payments.
    store.orders.CancelOrder(est, *w.OrderID, waiter, "sem entregador", clock);
    // Replaces the note left by the cancel, so the case decides which text the bill's reason is
    // taken from. It must happen before the voids, which read the note from the web order.
    exec("UPDATE web_orders SET close_note = '" + std::string(c.note) + "' WHERE id = " + id(w.ID));
    EXPECT_EQ(payBillRow(bill), "closed people=1 sub=3000 total=3500 fee=500 paid=1500 tip=100 reason=");

    // One void is not enough to end the bill: 1500 - 1000 leaves 500 live, so it stays closed
    // until the second payment is voided too.
    const store::WebOrder once = payVoid(w.ID, first.ID);
    EXPECT_EQ(store::State(once), "cancelled");
    EXPECT_EQ(payBillRow(bill), "closed people=1 sub=3000 total=3500 fee=500 paid=500 tip=100 reason=");
    clock += minutes(1);
    payVoid(w.ID, second.ID);
    // The cancelled bill keeps its frozen subtotal, fee and total; only the status, the reason and
    // the paid and tip sums have changed.
    EXPECT_EQ(payBillRow(bill),
              std::string("cancelled people=1 sub=3000 total=3500 fee=500 paid=0 tip=0 reason=") + c.reason);
    EXPECT_EQ(text("SELECT updated_at FROM bills WHERE id = " + id(bill)), stamp(clock));
  }
}

}  // namespace
}  // namespace corvanel::store::sqlite
