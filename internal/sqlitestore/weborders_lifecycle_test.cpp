// The web order's life after acceptance: which operation each display state
// allows, the courier swap with its history and notices, delivery by staff
// and by the courier, and cancellation with payments on the bill.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "sqlitestore/weborders.h"
#include "sqlitestore/weborders_test_util.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {
namespace {

// Takes web orders through acceptance, the kitchen, dispatch, delivery and cancellation, and
// checks which calls succeed, which are refused and what stays in the tables. The fixture seeds a
// manager and two couriers and offers steps that build on one another: start, ready, dispatched,
// and inState, which brings a fresh order to a named display state. outcome turns the result of a
// call into a string, so a table of states and operations can be compared cell by cell. Store
// calls take the fixture's clock as the present time, and some situations are set up by editing
// rows with SQL.
class WebOrderLifecycleTest : public WebOrderStoreTest {
 protected:
  // The base set-up runs first because newCourier stores its users under est, which this class
  // does not set itself.
  void SetUp() override {
    WebOrderStoreTest::SetUp();
    manager = newUser("Marta");
    courierA = newCourier("Caio");
    courierB = newCourier("Davi");
  }

  std::int64_t newCourier(const std::string& name) {
    store::User u;
    u.EstablishmentID = est;
    u.Name = name;
    u.Email = name + "@example.com";
    u.PasswordHash = "x";
    u.Role = "courier";
    u.Active = true;
    store.users.CreateUser(u);
    return u.ID;
  }

  // The web order must already be accepted: OrderID is dereferenced without a check.
  void start(const store::WebOrder& w) {
    store.orders.StartStationItems(est, *w.OrderID, std::nullopt, "Cozinha", clock);
  }
  void ready(const store::WebOrder& w) {
    start(w);
    store.orders.ReadyStationItems(est, *w.OrderID, std::nullopt, "Cozinha", clock);
  }
  // The steps follow the order the states demand, since a dispatch is refused before the order is
  // ready. courierA is assigned, and the tests that swap or deliver count on that.
  store::WebOrder dispatched() {
    const store::WebOrder w = accept(create(delivery()).ID);
    ready(w);
    return store.webOrders.DispatchWebOrder(est, w.ID, manager, courierA, clock);
  }

  // A web order in the named display state ("ready pickup" is a pickup, every
  // other one a delivery).
  std::int64_t inState(const std::string& state) {
    if (state == "received") return create(delivery()).ID;
    if (state == "rejected")
      return store.webOrders.RejectWebOrder(est, create(delivery()).ID, manager, "fechado", clock).ID;
    // Expiry is written straight to the row, with closed_at copied from updated_at, so the order
    // has a closing time without a new instant.
    if (state == "expired") {
      const std::int64_t id = create(delivery()).ID;
      exec("UPDATE web_orders SET status = 'expired', closed_at = updated_at WHERE id = " + std::to_string(id));
      return id;
    }
    // A ready pickup and a ready delivery share the display state "ready" but allow different
    // things: staff can deliver the pickup at once, while the delivery has to be dispatched first.
    if (state == "ready pickup") {
      const store::WebOrder w = accept(create(pickup()).ID);
      ready(w);
      return w.ID;
    }
    if (state == "dispatched") return dispatched().ID;
    // Delivered and cancelled orders both start from a dispatched one, so courierA has been
    // assigned. His delivery call on them is therefore refused with "state" and not with
    // "not_found".
    if (state == "delivered") return store.webOrders.DeliverCourierWebOrder(est, dispatched().ID, courierA, clock).ID;
    if (state == "cancelled") return store.webOrders.CancelWebOrder(est, dispatched().ID, manager, "chuva", clock).ID;
    // Handles "accepted", "preparing" and "ready". A misspelt name also ends here as an accepted
    // order, which the caller's check of the display state then catches.
    const store::WebOrder w = accept(create(delivery()).ID);
    if (state == "preparing") start(w);
    if (state == "ready") ready(w);
    return w.ID;
  }

  // "ok", the WebOrderError code, or "not_found".
  template <class F>
  static std::string outcome(F&& fn) {
    // Other exception types are not caught, so an unexpected failure surfaces in the test instead
    // of becoming an outcome string.
    try {
      fn();
      return "ok";
    } catch (const WebOrderError& e) {
      return e.Code;
    } catch (const NotFound&) {
      return "not_found";
    }
  }

  std::int64_t manager = 0, courierA = 0, courierB = 0;
};

TEST_F(WebOrderLifecycleTest, EachStateAllowsItsOperations) {
  using Op = std::function<void(std::int64_t)>;
  // The order of this list must match the columns of the table below, because the loop pairs
  // ops[i] with want[i].
  const std::vector<std::pair<const char*, Op>> ops = {
      {"reject", [&](std::int64_t id) { store.webOrders.RejectWebOrder(est, id, manager, "sem estoque", clock); }},
      {"dispatch", [&](std::int64_t id) { store.webOrders.DispatchWebOrder(est, id, manager, courierA, clock); }},
      {"reassign",
       [&](std::int64_t id) {
         // courierB is the new courier and courierA the one the caller believes is assigned, which
         // holds for orders built by dispatched().
         store.webOrders.ReassignWebOrderCourier(est, id, manager, courierB, courierA, "trânsito", clock);
       }},
      {"deliver", [&](std::int64_t id) { store.webOrders.DeliverWebOrder(est, id, manager, clock); }},
      {"courier", [&](std::int64_t id) { store.webOrders.DeliverCourierWebOrder(est, id, courierA, clock); }},
      {"cancel", [&](std::int64_t id) { store.webOrders.CancelWebOrder(est, id, manager, "cliente desistiu", clock); }},
  };
  // The courier's column reads "not_found" where no courier was ever assigned, while staff
  // operations that do not fit the state read "state". The row "accepted" is thus four times
  // state, then not_found, then ok.
  const std::string s = "state", no = "not_found", ok = "ok";
  // reject, dispatch, reassign, deliver (staff), deliver (courier), cancel
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"received", {ok, s, s, s, no, s}},      {"accepted", {s, s, s, s, no, ok}},
      {"preparing", {s, s, s, s, no, ok}},     {"ready", {s, ok, s, s, no, ok}},
      {"ready pickup", {s, s, s, ok, no, ok}}, {"dispatched", {s, s, ok, ok, ok, ok}},
      {"delivered", {s, s, s, s, s, s}},       {"cancelled", {s, s, s, s, s, s}},
      {"rejected", {s, s, s, s, no, s}},       {"expired", {s, s, s, s, no, s}},
  };
  for (const auto& [state, want] : table) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      SCOPED_TRACE(state + " / " + ops[i].first);
      // A fresh order for each cell, because an operation that succeeds moves the order on and
      // would spoil the next column.
      const std::int64_t id = inState(state);
      const store::WebOrder before = store.webOrders.WebOrder(est, id);
      // Stops the test if the set-up reached the wrong state, as the outcomes would then mean
      // nothing. "ready pickup" is a name of this test only; the store reports "ready".
      ASSERT_EQ(store::State(before), state == "ready pickup" ? "ready" : state);
      EXPECT_EQ(outcome([&] { ops[i].second(id); }), want[i]);
      if (want[i] != ok) {
        EXPECT_EQ(store.webOrders.WebOrder(est, id).UpdatedAt, before.UpdatedAt);
      }
    }
  }
}

TEST_F(WebOrderLifecycleTest, RefusalsOfReasonsActorsAndCouriers) {
  const std::int64_t received = create(delivery()).ID;
  // One reason is only blanks and a control character, the other is one character past the limit.
  // Neither refusal changes the order, which is still rejected successfully below.
  for (const std::string& reason : {std::string(" \x01\t "), std::string(201, 'x')}) {
    EXPECT_EQ(refusal([&] { store.webOrders.RejectWebOrder(est, received, manager, reason, clock); }),
              std::make_pair(std::string("invalid"), std::string("reason")));
  }
  // These 200 letters take 400 bytes in UTF-8, so accepting them shows that the limit counts
  // characters and not bytes.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "é";
  const store::WebOrder rejected = store.webOrders.RejectWebOrder(est, received, manager, accented, clock);
  EXPECT_EQ(rejected.CloseNote, accented);
  EXPECT_EQ(rejected.EraseAfter, clock + std::chrono::hours(24));
  EXPECT_EQ(outcome([&] { store.webOrders.RejectWebOrder(est, received, manager, "de novo", clock); }), "state");

  // Dispatch: a waiter is no courier, a courier is no dispatcher.
  const store::WebOrder w = accept(create(delivery()).ID);
  // Made ready first, so that the next two refusals come from the people named and not from the
  // order's state.
  ready(w);
  // A wrong courier is invalid input tied to a field, whereas an actor without the right role gets
  // "not_found". Neither attempt uses up the order, which is dispatched right after.
  EXPECT_EQ(refusal([&] { store.webOrders.DispatchWebOrder(est, w.ID, manager, newUser("Gil"), clock); }),
            std::make_pair(std::string("invalid"), std::string("courierId")));
  EXPECT_EQ(outcome([&] { store.webOrders.DispatchWebOrder(est, w.ID, courierB, courierA, clock); }), "not_found");
  const store::WebOrder out = store.webOrders.DispatchWebOrder(est, w.ID, manager, courierA, clock);
  EXPECT_EQ(out.CourierName, "Caio");
  EXPECT_EQ(store::State(out), "dispatched");

  // A courier may deliver only his own dispatched delivery.
  EXPECT_EQ(outcome([&] { store.webOrders.DeliverCourierWebOrder(est, w.ID, courierB, clock); }), "not_found");
  // An item recalled to the kitchen after dispatch stops the delivery.
  exec("UPDATE order_items SET status = 'preparing' WHERE order_id = " + std::to_string(*w.OrderID));
  // The kitchen order is set back together with its items so that the two agree. The web order row
  // is not touched, so courierA is still assigned when his delivery is refused.
  exec("UPDATE orders SET status = 'preparing' WHERE id = " + std::to_string(*w.OrderID));
  EXPECT_EQ(outcome([&] { store.webOrders.DeliverWebOrder(est, w.ID, manager, clock); }), "state");
  EXPECT_EQ(outcome([&] { store.webOrders.DeliverCourierWebOrder(est, w.ID, courierA, clock); }), "state");
  // Outside the delivery the courier reaches no kitchen order at all.
  EXPECT_THROW(store.orders.CancelOrder(est, *w.OrderID, courierA, "x", clock), NotFound);
}

// One order carries the whole test, so the counts of history rows and notices build up from block
// to block and the blocks cannot be reordered.
TEST_F(WebOrderLifecycleTest, CourierSwapsKeepTheirHistoryAndNotices) {
  const store::WebOrder w = dispatched();
  const std::string label = "Entrega #" + std::to_string(store::Number(w));
  const store::WebOrder swapped =
      store.webOrders.ReassignWebOrderCourier(est, w.ID, manager, courierB, courierA, "pneu furado", clock);
  EXPECT_EQ(swapped.CourierID, courierB);
  // A swap changes who carries the order, not when or by whom it was sent out, so both dispatch
  // fields must survive it.
  EXPECT_EQ(swapped.DispatchedAt, w.DispatchedAt);
  EXPECT_EQ(swapped.DispatchedBy, manager);

  const std::vector<WebOrderCourierChange> history = store.webOrders.WebOrderCourierHistory(est, w.ID);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].FromName, "Caio");
  EXPECT_EQ(history[0].ToName, "Davi");
  EXPECT_EQ(history[0].ChangedByName, "Marta");
  EXPECT_EQ(history[0].Reason, "pneu furado");
  EXPECT_EQ(history[0].ChangedAt, clock);
  const auto noticesB = store.webOrders.WebOrderCourierNotices(est, courierB);
  const auto noticesA = store.webOrders.WebOrderCourierNotices(est, courierA);
  ASSERT_EQ(noticesB.size(), 1u);
  ASSERT_EQ(noticesA.size(), 1u);
  EXPECT_EQ(noticesB[0].Direction, "received");
  EXPECT_EQ(noticesA[0].Direction, "removed");
  EXPECT_EQ(noticesB[0].Label, label);
  EXPECT_EQ(noticesA[0].Label, label);
  EXPECT_EQ(noticesB[0].OrderID, w.ID);
  // The new courier's notice must be written before the old one's, which shows in its lower ID.
  EXPECT_LT(noticesB[0].ID, noticesA[0].ID);

  // The same screen again: the courier it saw is no longer assigned.
  EXPECT_EQ(outcome([&] {
              store.webOrders.ReassignWebOrderCourier(est, w.ID, manager, courierB, courierA, "de novo", clock);
            }),
            "state");
  // Naming the courier already assigned.
  EXPECT_EQ(outcome([&] {
              // The courier named as current is right here, so the refusal comes from the new
              // courier being the same one. Without it, a swap that changes nothing would add
              // history and notices.
              store.webOrders.ReassignWebOrderCourier(est, w.ID, manager, courierB, courierB, "de novo", clock);
            }),
            "state");
  EXPECT_EQ(store.webOrders.WebOrderCourierHistory(est, w.ID).size(), 1u);
  EXPECT_EQ(count("web_order_courier_notices"), 2);

  // Dismissals touch only the courier's own notices.
  EXPECT_FALSE(store.webOrders.DismissWebOrderCourierNotice(est, courierB, noticesA[0].ID));
  // Clears courierA's notices up to and including this ID, which courierB was just unable to
  // dismiss.
  EXPECT_TRUE(store.webOrders.DismissWebOrderCourierNoticesThrough(est, courierA, noticesA[0].ID));
  EXPECT_TRUE(store.webOrders.WebOrderCourierNotices(est, courierA).empty());
  EXPECT_TRUE(store.webOrders.DismissWebOrderCourierNotice(est, courierB, noticesB[0].ID));
  EXPECT_FALSE(store.webOrders.DismissWebOrderCourierNotice(est, courierB, noticesB[0].ID));

  // A courier whose account row is gone: the order has no courier, the swap
  // names none before it and tells only the new one.
  exec("DELETE FROM users WHERE id = " + std::to_string(courierB));
  const std::int64_t courierC = newCourier("Ema");
  // The empty value says that the caller saw no courier, which matches the order once the account
  // is deleted.
  store.webOrders.ReassignWebOrderCourier(est, w.ID, manager, courierC, std::nullopt, "voltou", clock);
  // The entry at index 0 must be the swap just made, since the earlier one named "Caio" as its
  // previous courier.
  EXPECT_EQ(store.webOrders.WebOrderCourierHistory(est, w.ID).at(0).FromName, "");
  EXPECT_EQ(count("web_order_courier_notices"), 1);

  // Histories: empty without changes, not found for another establishment.
  EXPECT_TRUE(store.webOrders.WebOrderCourierHistory(est, create(pickup()).ID).empty());
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  // The order itself exists, so only the wrong establishment can cause this refusal.
  EXPECT_THROW(store.webOrders.WebOrderCourierHistory(other, w.ID), NotFound);
}

TEST_F(WebOrderLifecycleTest, CancellingStopsAtALivePayment) {
  auto payment = [&](std::int64_t bill, bool voided) {
    // The row is inserted directly and not through AddWebOrderPayment, so a payment can be placed
    // at a chosen moment, even while a cancel is running. A NULL voided_at makes it live.
    exec("INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, voided_at) VALUES (" +
         std::to_string(bill) + ", " + std::to_string(est) + ", 'pix', 100, " +
         (voided ? "'2025-03-09T12:00:00.000Z'" : "NULL") + ")");
  };

  // A voided payment and no live one: the cancel goes through and ends the bill.
  const store::WebOrder voided = accept(create(pickup()).ID);
  const std::int64_t voidedBill = webBill(voided, "closed");
  payment(voidedBill, true);
  const store::WebOrder cancelled = store.webOrders.CancelWebOrder(est, voided.ID, manager, "sem gás", clock);
  EXPECT_EQ(store::State(cancelled), "cancelled");
  EXPECT_EQ(cancelled.CloseNote, "sem gás");
  EXPECT_EQ(text("SELECT status || '/' || close_reason FROM bills WHERE id = " + std::to_string(voidedBill)),
            "cancelled/sem gás");

  // A live payment seen before the cancel.
  const store::WebOrder paid = accept(create(pickup()).ID);
  const std::int64_t paidBill = webBill(paid, "closed");
  payment(paidBill, false);
  EXPECT_EQ(outcome([&] { store.webOrders.CancelWebOrder(est, paid.ID, manager, "x", clock); }), "has_payments");

  // A payment that arrives between the first look and the kitchen order's
  // close is caught inside the closing transaction.
  const store::WebOrder late = accept(create(pickup()).ID);
  const std::int64_t lateBill = webBill(late, "closed");
  // CancelWebOrder calls this hook while it runs; here it adds a live payment after the first
  // check has passed.
  store.webOrders.cancelSeam = [&] { payment(lateBill, false); };
  EXPECT_EQ(outcome([&] { store.webOrders.CancelWebOrder(est, late.ID, manager, "x", clock); }), "has_payments");
  // Cleared so that a later cancel does not insert another payment, and because the hook refers to
  // a local variable.
  store.webOrders.cancelSeam = nullptr;
  // The refused cancel must leave nothing half done: the kitchen order is still pending, the bill
  // still closed and the web order without a closing time.
  EXPECT_EQ(store.orders.Order(est, *late.OrderID).Status, "pending");
  EXPECT_EQ(text("SELECT status FROM bills WHERE id = " + std::to_string(lateBill)), "closed");
  EXPECT_FALSE(store.webOrders.WebOrder(est, late.ID).ClosedAt);

  // Closings that are not the staff's cancel keep the bill closed with its
  // payment, as before.
  store.orders.CancelOrder(est, *late.OrderID, manager, "cozinha", clock);
  EXPECT_EQ(store::State(store.webOrders.WebOrder(est, late.ID)), "cancelled");
  EXPECT_EQ(text("SELECT status FROM bills WHERE id = " + std::to_string(lateBill)), "closed");
}

}  // namespace
}  // namespace corvanel::store::sqlite
