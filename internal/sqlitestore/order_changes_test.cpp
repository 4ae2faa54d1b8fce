// The order state machine, closing sets and priority on a real database: the
// guards of every action as one table of cases, the undo window, the pizza
// steps, marketplace-held orders, stock through the real actions, closing a
// table's orders, and the expiry (per establishment, out-for-delivery web
// orders, web orders aged from their acceptance, and one unreadable order
// among the due ones).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sqlitestore/order_test_util.h"
#include "sqlitestore/orders.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

// Drives orders through their life cycle against a real database and checks both the returned
// views and the stored rows. The fixture adds a stocked item, an unstocked one, two stations and
// an active user to the base class. Each test places orders, acts on them through the store's
// public calls or through change(), then reads statuses back with SQL. Time does not pass by
// itself: actions receive the shared clock or an instant derived from it, so a test ages an order
// by moving clock between calls.
class OrderChangesTest : public OrderStoreTest {
 protected:
  void SetUp() override {
    OrderStoreTest::SetUp();
    prato = newItem("Prato", 3000, 10);
    suco = newItem("Suco", 800);
    cozinha = scalar("SELECT MIN(id) FROM production_stations WHERE establishment_id = " + id(est));
    waiter = newUser("Ana");
    // The first station's id is taken with MIN before this insert and Bar's with MAX straight
    // after it. MAX looks at the whole table, so adding another station between the insert and the
    // read would give bar the wrong id.
    exec("INSERT INTO production_stations (establishment_id, name, sort_order) VALUES (" + id(est) + ", 'Bar', 9)");
    bar = scalar("SELECT MAX(id) FROM production_stations");
  }

  // A guest order of one Prato and one Suco, both at the Cozinha.
  store::OrderView twoLines(const std::string& client = "cli") {
    return guestOrder(cart({{.ItemID = prato, .Quantity = 1}, {.ItemID = suco, .Quantity = 1}}),
                      store::OrderContext{.ClientID = client});
  }

  // Calls changeOrder directly, which lets a test combine what the helpers below do not offer,
  // such as single line ids, a station together with a line, or a web-close context. The change is
  // taken by value so that an unset Now can be filled with the fixture's clock; a test that needs
  // another instant sets Now itself.
  store::OrderView change(std::int64_t order, OrderAction action, OrderChange c = {},
                          std::optional<std::int64_t> user = std::nullopt, std::int64_t tableID = 0,
                          const store::OrderContext& octx = {}) {
    if (c.Now == Time{}) c.Now = clock;
    return changeOrder(store.SharedContext(), octx, est, order, action, user, tableID, c);
  }
  // Passes no station, so the lines of the order start whichever station they belong to; "Cozinha"
  // here is only the name recorded as the actor. Tests that need one station's lines alone call
  // StartStationItems with a station id instead.
  store::OrderView start(std::int64_t order) {
    return store.orders.StartStationItems(est, order, std::nullopt, "Cozinha", clock);
  }
  // Counterpart of start(), also without a station. It refuses while a line is still pending and
  // leaves alone the lines that are already ready.
  store::OrderView ready(std::int64_t order) {
    return store.orders.ReadyStationItems(est, order, std::nullopt, "Cozinha", clock);
  }

  std::string status(std::int64_t order) { return text("SELECT status FROM orders WHERE id = " + id(order)); }
  // Joins the line statuses in cart order, so "ready,preparing" means the Prato is ready and the
  // Suco is not. The ordering sits in the inner query because group_concat promises no order of
  // its own.
  std::string lineStatuses(std::int64_t order) {
    return text("SELECT group_concat(status, ',') FROM (SELECT status FROM order_items WHERE order_id = " + id(order) +
                " ORDER BY position)");
  }

  std::int64_t prato = 0, suco = 0, cozinha = 0, bar = 0, waiter = 0;
};

// "ok", "conflict", "not found" or the text of another failure.
template <class F>
std::string outcome(F&& fn) {
  // Handlers are tried in order, so Conflict has to come before the general one to be told apart.
  // An unexpected failure comes back as its own text, which then shows up in the failed comparison
  // instead of ending the test.
  try {
    fn();
    return "ok";
  } catch (const Conflict&) {
    return "conflict";
  } catch (const std::exception& e) {
    return IsNotFound(e) ? "not found" : e.what();
  }
}

TEST_F(OrderChangesTest, GuardsOfEveryAction) {
  // A run stops at its first exception, and want alone does not tell which call threw. The two
  // status fields settle that: "conflict" with "preparing" in the first case proves that the start
  // went through and the delivery was the call refused.
  struct guardCase {
    const char* name;
    // Brings the fixture's order `o` into its state, then acts on it.
    std::function<void(const store::OrderView& o)> run;
    const char* want;
    const char* status;  // the order's status afterwards
    const char* lines;   // its lines' statuses afterwards
  };
  const std::vector<guardCase> cases = {
      {"deliver a preparing order",
       [this](const store::OrderView& o) {
         start(o.ID);
         store.orders.DeliverOrder(est, o.ID, waiter, clock);
       },
       "conflict", "preparing", "preparing,preparing"},
      {"deliver a ready order",
       [this](const store::OrderView& o) {
         start(o.ID);
         ready(o.ID);
         store.orders.DeliverOrder(est, o.ID, waiter, clock);
       },
       "ok", "delivered", "delivered,delivered"},
      {"reject a confirmed order",
       [this](const store::OrderView& o) {
         // Rejecting is open only until staff confirm; the next case shows that cancelling still
         // works afterwards. Confirming does not alter the status, which is why the expected one
         // here is still "pending".
         store.orders.ConfirmOrder(est, o.ID, waiter, clock);
         store.orders.RejectOrder(est, o.ID, waiter, "sem motivo", clock);
       },
       "conflict", "pending", "pending,pending"},
      {"cancel a confirmed order",
       [this](const store::OrderView& o) {
         store.orders.ConfirmOrder(est, o.ID, waiter, clock);
         store.orders.CancelOrder(est, o.ID, waiter, "cliente desistiu", clock);
       },
       "ok", "cancelled", "cancelled,cancelled"},
      {"confirm twice",
       [this](const store::OrderView& o) {
         store.orders.ConfirmOrder(est, o.ID, waiter, clock);
         store.orders.ConfirmOrder(est, o.ID, waiter, clock);
       },
       "conflict", "pending", "pending,pending"},
      {"any action on a closed order",
       [this](const store::OrderView& o) {
         // The first cancel succeeds and the second one throws, so the expected conflict comes
         // from acting on an order that is already closed.
         store.orders.CancelOrder(est, o.ID, waiter, "", clock);
         store.orders.CancelOrder(est, o.ID, waiter, "", clock);
       },
       "conflict", "cancelled", "cancelled,cancelled"},
      {"guest cancels their own pending order",
       [this](const store::OrderView& o) { store.orders.CancelClientOrder({}, est, table.ID, o.ID, "cli", clock); },
       "ok", "cancelled", "cancelled,cancelled"},
      {"guest cancels after a line started",
       [this](const store::OrderView& o) {
         // Both lines belong to this station, so both start. From then on the guest can no longer
         // withdraw the order, even with the right table and client id.
         store.orders.StartStationItems(est, o.ID, cozinha, "Cozinha", clock);
         store.orders.CancelClientOrder({}, est, table.ID, o.ID, "cli", clock);
       },
       "conflict", "preparing", "preparing,preparing"},
      {"guest cancels after staff confirmed",
       [this](const store::OrderView& o) {
         // The order is still "pending" after this call, so the guest's guard has to look at the
         // confirmation as well as the status.
         store.orders.ConfirmOrder(est, o.ID, waiter, clock);
         store.orders.CancelClientOrder({}, est, table.ID, o.ID, "cli", clock);
       },
       "conflict", "pending", "pending,pending"},
      {"another client id",
       [this](const store::OrderView& o) { store.orders.CancelClientOrder({}, est, table.ID, o.ID, "outro", clock); },
       "conflict", "pending", "pending,pending"},
      {"an empty client id",
       [this](const store::OrderView& o) { store.orders.CancelClientOrder({}, est, table.ID, o.ID, "", clock); },
       "conflict", "pending", "pending,pending"},
      {"another table",
       [this](const store::OrderView& o) {
         // The client id is the one that placed the order; only the table differs. A match on
         // client id is not enough by itself.
         const store::Table other = store.tables.CreateTable(est, "Mesa 3");
         store.orders.CancelClientOrder({}, est, other.ID, o.ID, "cli", clock);
       },
       "conflict", "pending", "pending,pending"},
      {"another customer account",
       [this](const store::OrderView& o) {
         // Table and client id both match here, but the order was placed without an account, so a
         // caller that carries one is refused.
         store.orders.CancelClientOrder(store::OrderContext{.CustomerAccount = 7}, est, table.ID, o.ID, "cli", clock);
       },
       "conflict", "pending", "pending,pending"},
      {"an order of another establishment",
       [this](const store::OrderView& o) { store.orders.CancelOrder(est + 1, o.ID, waiter, "", clock); }, "not found",
       "pending", "pending,pending"},
      {"an inactive acting user",
       [this](const store::OrderView& o) { store.orders.CancelOrder(est, o.ID, newUser("Rui", false), "", clock); },
       "not found", "pending", "pending,pending"},
      {"a courier (no courier rule yet)",
       [this](const store::OrderView& o) {
         // The user is created active and only the role is changed. The result is "not found"
         // rather than "conflict" although the order is also not ready to deliver, so the refusal
         // is about the acting user and not the order's state.
         const std::int64_t courier = newUser("Caio");
         exec("UPDATE users SET role = 'courier' WHERE id = " + id(courier));
         store.orders.DeliverOrder(est, o.ID, courier, clock);
       },
       "not found", "pending", "pending,pending"},
      {"a web-order close that asks for the courier rule",
       [this](const store::OrderView& o) {
         // The same waiter may cancel an order in the plain cases above; what differs here is the
         // web-close context with AssignedOnly set. It is refused as "not found", like the
         // courier, and nothing is changed.
         change(o.ID, OrderAction::Cancel, {}, waiter, 0,
                  store::OrderContext{.WebClose = store::WebClose{.User = waiter, .AssignedOnly = true}});
       },
       "not found", "pending", "pending,pending"},
      {"start an unconfirmed order while confirmation is required",
       [this](const store::OrderView& o) {
         // Replaces the settings the loop has just written. The order already exists by now, so
         // the confirmation rule is applied when the line is started, not when the order is
         // placed.
         settings(R"({"orders_enabled":true,"orders_require_confirmation":true})");
         start(o.ID);
       },
       "conflict", "pending", "pending,pending"},
      {"start a confirmed order while confirmation is required",
       [this](const store::OrderView& o) {
         settings(R"({"orders_enabled":true,"orders_require_confirmation":true})");
         store.orders.ConfirmOrder(est, o.ID, waiter, clock);
         start(o.ID);
       },
       "ok", "preparing", "preparing,preparing"},
      {"station-wide ready with a pending line",
       [this](const store::OrderView& o) {
         // Moves the Suco to Bar, so that starting the Cozinha's lines leaves it pending. The
         // ready without a station then meets one started and one pending line and refuses the
         // whole request: the started line stays "preparing" instead of being finished alone.
         exec("UPDATE order_items SET station_id = " + id(bar) + " WHERE id = " + id(o.Items[1].ID));
         store.orders.StartStationItems(est, o.ID, cozinha, "Cozinha", clock);
         ready(o.ID);
       },
       "conflict", "preparing", "preparing,pending"},
      {"station-wide ready after every line started",
       [this](const store::OrderView& o) {
         // Starts both lines, then finishes only the first by id, which leaves a mix of ready and
         // preparing. No line is pending any more, so the wide ready is allowed.
         change(o.ID, OrderAction::Start);
         change(o.ID, OrderAction::Ready, {.Items = {o.Items[0].ID}});
         ready(o.ID);  // finishes the started line, leaves the ready one
       },
       "ok", "ready", "ready,ready"},
      {"start and undo with line ids",
       [this](const store::OrderView& o) { change(o.ID, OrderAction::Start, {.Items = {o.Items[0].ID}}); }, "conflict",
       "pending", "pending,pending"},
      {"ready restricted to a line of another station",
       [this](const store::OrderView& o) {
         // start() ignores stations, so both lines are running when the ready arrives. The named
         // line now belongs to Bar while the change is restricted to the Cozinha, and that
         // mismatch alone causes the conflict.
         exec("UPDATE order_items SET station_id = " + id(bar) + " WHERE id = " + id(o.Items[1].ID));
         start(o.ID);
         change(o.ID, OrderAction::Ready, {.Station = cozinha, .Items = {o.Items[1].ID}});
       },
       "conflict", "preparing", "preparing,preparing"},
      {"ready restricted to a line of another order",
       [this](const store::OrderView& o) {
         // The second order stands on the same table, and its line id is a real one, yet it counts
         // as "not found" because the lookup is bound to the order being changed.
         const store::OrderView other = twoLines("outro");
         start(o.ID);
         change(o.ID, OrderAction::Ready, {.Items = {other.Items[0].ID}});
       },
       "not found", "preparing", "preparing,preparing"},
      {"ready one started line",
       [this](const store::OrderView& o) {
         start(o.ID);
         // One ready line out of two does not make the order ready; it keeps "preparing" until the
         // last line is finished.
         change(o.ID, OrderAction::Ready, {.Items = {o.Items[0].ID}});
       },
       "ok", "preparing", "ready,preparing"},
      {"a marketplace-held order refuses order actions",
       [this](const store::OrderView& o) {
         // A ticket row pointing at the order is what makes it held. Keep this case last: the
         // order also survives the close at the end of the loop and the clock stays seven hours
         // ahead, so a later case would start with both.
         exec("INSERT INTO ifood_tickets (establishment_id, merchant_id, external_id, display_id, status, station_id, "
              "order_id, created_at, external_at, data_json) VALUES (" +
              id(est) + ", 'm', 'x', 'AB12', 'PLACED', 0, " + id(o.ID) + ", 'now', 'now', '{}')");
         start(o.ID);  // line actions still pass
         ready(o.ID);
         EXPECT_EQ(outcome([&] { store.orders.DeliverOrder(est, o.ID, waiter, clock); }), "conflict");
         EXPECT_EQ(outcome([&] { store.orders.CancelOrder(est, o.ID, waiter, "", clock); }), "conflict");
         EXPECT_TRUE(store.orders.CloseOrdersForTable(est, table.ID, clock).empty());
         // Seven hours is past the six passed to the sweep, and the settings give no other limit,
         // so only the hold keeps the order out of the result.
         clock += 7h;
         EXPECT_TRUE(store.orders.ExpireOrders(clock, 6).Orders.empty());
         // The refusals above are checked in place; this last call is the one that yields the
         // "conflict" the table expects.
         store.orders.ConfirmOrder(est, o.ID, waiter, clock);
       },
       "conflict", "ready", "ready,ready"},
  };
  for (const guardCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases alter tickets and settings in the shared database, so both are put back before the
    // order is placed.
    exec("DELETE FROM ifood_tickets");
    settings(R"({"orders_enabled":true})");
    const store::OrderView o = twoLines();
    // Read after the order is placed, so the order's own creation is already counted. A successful
    // action must then leave a change_seq above this value, for example 6 or more if the sequence
    // stood at 5.
    const std::int64_t before = scalar("SELECT value FROM order_sequences WHERE establishment_id = " + id(est));
    EXPECT_EQ(outcome([&] { c.run(o); }), c.want);
    EXPECT_EQ(status(o.ID), c.status);
    EXPECT_EQ(lineStatuses(o.ID), c.lines);
    if (std::string(c.want) == "ok") {
      EXPECT_GT(scalar("SELECT change_seq FROM orders WHERE id = " + id(o.ID)), before);
    }
    store.orders.CloseOrdersForTable(est, table.ID, clock);  // the next case's table starts empty
  }
}

TEST_F(OrderChangesTest, ClosingRecordsWhoAndWhy) {
  const store::OrderView o = twoLines();
  // The free text given by staff does not reach the order's CloseReason, which holds a fixed word
  // for a rejection.
  const store::OrderView rejected = store.orders.RejectOrder(est, o.ID, waiter, "cozinha fechada", clock);
  EXPECT_EQ(rejected.CloseReason, "rejected");  // the staff's reason is the audit trail's
  EXPECT_EQ(rejected.ClosedBy, waiter);
  EXPECT_EQ(rejected.ClosedAt, clock);

  const store::OrderView g = twoLines();
  const store::OrderView own = store.orders.CancelClientOrder({}, est, table.ID, g.ID, "cli", clock);
  EXPECT_EQ(own.CloseReason, "cancelled");
  // A guest's own cancel records no staff user, while the rejection above names the waiter.
  EXPECT_FALSE(own.ClosedBy);

  const store::OrderView c = twoLines();
  // A staff cancel without a reason leaves CloseReason empty, and so does a normal delivery
  // further down. An empty reason therefore does not mean that the order is still open.
  EXPECT_EQ(store.orders.CancelOrder(est, c.ID, waiter, "", clock).CloseReason, "");

  const store::OrderView d = twoLines();
  store.orders.ConfirmOrder(est, d.ID, waiter, clock);
  EXPECT_EQ(store.orders.Order(est, d.ID).ConfirmedByName, "Ana");
  start(d.ID);
  store::OrderView r = ready(d.ID);
  EXPECT_EQ(r.Status, "ready");
  EXPECT_EQ(r.Items[0].ReadyActor, "Cozinha");
  r = store.orders.DeliverOrder(est, d.ID, waiter, clock);
  EXPECT_EQ(r.Status, "delivered");
  EXPECT_EQ(r.CloseReason, "");
}

TEST_F(OrderChangesTest, UndoRevertsTheLastStepWithinTenSeconds) {
  const store::OrderView o = twoLines();
  start(o.ID);
  clock += 2s;
  ready(o.ID);
  // Kept apart from clock because the undo calls below are given instants relative to the moment
  // the lines became ready.
  const Time finished = clock;

  struct undoCase {
    std::chrono::milliseconds after;
    const char* want;
  };
  // The late attempt has to run first: it must leave the lines ready for the second, which
  // succeeds and changes them. The limit is inclusive, so 10000 ms passes and 10001 ms does not.
  for (const undoCase& c : {undoCase{10001ms, "conflict"}, undoCase{10000ms, "ok"}}) {
    SCOPED_TRACE(c.after.count());
    EXPECT_EQ(outcome([&] { store.orders.UndoStationItems(est, o.ID, std::nullopt, "Cozinha", finished + c.after); }),
              c.want);
  }
  EXPECT_EQ(lineStatuses(o.ID), "preparing,preparing");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_items WHERE ready_at IS NULL AND order_id = " + id(o.ID)), 2);

  // A second undo reverts the start, 2 s earlier, still within the window.
  const store::OrderView back = store.orders.UndoStationItems(est, o.ID, std::nullopt, "Cozinha", finished + 8s);
  EXPECT_EQ(back.Status, "pending");
  EXPECT_FALSE(back.Items[0].StartedAt);
  // Nothing left to undo.
  EXPECT_EQ(outcome([&] { store.orders.UndoStationItems(est, o.ID, std::nullopt, "Cozinha", finished + 8s); }),
            "conflict");
}

TEST_F(OrderChangesTest, PizzaFlowStepsInTurnOnly) {
  // The flag is set before the order is placed, and the new line begins at "assembly" as a result.
  exec("UPDATE production_stations SET pizza_flow = 1 WHERE id = " + id(cozinha));
  const store::OrderView o = guestOrder(cart({{.ItemID = prato, .Quantity = 1}}));
  ASSERT_EQ(o.Items[0].ProductionStep, "assembly");

  // Nothing for the station-wide start: its only line is in the pizza flow.
  EXPECT_EQ(outcome([&] { start(o.ID); }), "conflict");

  std::vector<std::string> kitchenHooks;
  struct stepCase {
    OrderAction action;
    const char* want;
    const char* status;
    const char* step;
  };
  // The rows share one order and build on each other, so their sequence matters. The stored step
  // names the work still to be done: a successful Assembly moves it to "oven" and Oven to
  // "packing". Packing has no successor, so the step stays "packing" and the order's status turns
  // to "ready" instead. A repeated or skipped step conflicts and changes nothing.
  const std::vector<stepCase> steps = {
      {OrderAction::Oven, "conflict", "pending", "assembly"},      {OrderAction::Packing, "conflict", "pending", "assembly"},
      {OrderAction::Assembly, "ok", "preparing", "oven"},         {OrderAction::Assembly, "conflict", "preparing", "oven"},
      {OrderAction::Packing, "conflict", "preparing", "oven"},    {OrderAction::Oven, "ok", "preparing", "packing"},
      {OrderAction::Packing, "ok", "ready", "packing"},
  };
  for (const stepCase& c : steps) {
    SCOPED_TRACE(std::string(orderActionName(c.action)) + " " + c.want);
    EXPECT_EQ(outcome([&] { change(o.ID, c.action, {.Items = {o.Items[0].ID}}); }), c.want);
    EXPECT_EQ(status(o.ID), c.status);
    EXPECT_EQ(text("SELECT production_step FROM order_items WHERE order_id = " + id(o.ID)), c.step);
  }
  // The last step consumed the stock as a "ready" does.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_item_stock WHERE consumed_at IS NOT NULL"), 1);
}

TEST_F(OrderChangesTest, StockComesBackOnlyForLinesNeverReady) {
  // Ready then cancel: the units were used.
  store::OrderView o = guestOrder(cart({{.ItemID = prato, .Quantity = 2}}));
  // Units are taken when the order is placed: 10 in stock less 2 leaves 8. After the ready, the
  // cancel does not add them back, so the count is 8 again below.
  EXPECT_EQ(stock(prato), 8);
  start(o.ID);
  ready(o.ID);
  store.orders.CancelOrder(est, o.ID, waiter, "", clock);
  EXPECT_EQ(stock(prato), 8);

  // Ready, undo, cancel: they come back.
  o = guestOrder(cart({{.ItemID = prato, .Quantity = 2}}));
  // Starts from the 8 that remain, since the first order's units are gone for good, and drops to
  // 6. The undo makes the lines unfinished again, so this cancel returns 2 and ends at 8.
  EXPECT_EQ(stock(prato), 6);
  start(o.ID);
  ready(o.ID);
  store.orders.UndoStationItems(est, o.ID, std::nullopt, "Cozinha", clock);
  store.orders.CancelOrder(est, o.ID, waiter, "", clock);
  EXPECT_EQ(stock(prato), 8);
}

TEST_F(OrderChangesTest, PriorityChangesOnlyWhenItDiffers) {
  const store::OrderView o = twoLines();
  // Returns the order together with a flag that tells whether anything was written.
  auto [on, changed] = store.orders.SetOrderPriority(est, o.ID, waiter, true, clock);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(on.Priority);
  EXPECT_GT(on.ChangeSeq, o.ChangeSeq);
  auto [same, again] = store.orders.SetOrderPriority(est, o.ID, waiter, true, clock);
  EXPECT_FALSE(again);
  // Setting the value it already has must not give the order a new change number, otherwise an
  // unchanged order would look changed.
  EXPECT_EQ(same.ChangeSeq, on.ChangeSeq);
  EXPECT_EQ(outcome([&] { store.orders.SetOrderPriority(est + 1, o.ID, waiter, false, clock); }), "not found");
  // Once the order is closed, a real change of priority is refused with a conflict.
  store.orders.CancelOrder(est, o.ID, waiter, "", clock);
  EXPECT_EQ(outcome([&] { store.orders.SetOrderPriority(est, o.ID, waiter, false, clock); }), "conflict");
}

TEST_F(OrderChangesTest, DisablingATableClosesItsOrders) {
  // Three orders at different stages stand on one table: nothing started, one line of two ready,
  // and both ready. Only the last counts as delivered when the table is disabled.
  const store::OrderView pending = twoLines();
  const store::OrderView partly = twoLines("b");
  change(partly.ID, OrderAction::Start);
  change(partly.ID, OrderAction::Ready, {.Items = {partly.Items[0].ID}});
  const store::OrderView done = twoLines("c");
  start(done.ID);
  ready(done.ID);

  const store::TableClosed closed = store.tables.UpdateTableOrdersClosed(est, table.ID, "Mesa 2", false);
  ASSERT_EQ(closed.Orders.size(), 3u);
  EXPECT_EQ(closed.Orders[0].Status, "cancelled");
  EXPECT_EQ(closed.Orders[1].Status, "cancelled");  // a ready line does not make it delivered here
  EXPECT_EQ(closed.Orders[2].Status, "delivered");
  for (const store::OrderView& v : closed.Orders) EXPECT_EQ(v.CloseReason, "table_disabled");
  // The finished line is cancelled with its order. Expiry treats the same mix differently and
  // keeps the ready line as delivered.
  EXPECT_EQ(lineStatuses(partly.ID), "cancelled,cancelled");
  EXPECT_EQ(lineStatuses(done.ID), "delivered,delivered");
  // Disabling again is harmless: the orders are closed already, so none are reported a second
  // time.
  EXPECT_TRUE(store.tables.UpdateTableOrdersClosed(est, table.ID, "Mesa 2", false).Orders.empty());

  // Deleting a table with history closes its orders in the same way.
  const store::Table other = store.tables.CreateTable(est, "Mesa 5");
  const store::OrderView there =
      store.orders.CreateOrder({}, est, other.ID, cart({{.ItemID = suco, .Quantity = 1}}), clock);
  const store::TableClosed deleted = store.tables.DeleteTableOrdersClosed(est, other.ID);
  ASSERT_EQ(deleted.Orders.size(), 1u);
  EXPECT_EQ(deleted.Orders[0].ID, there.ID);
  // The order's row is still readable after its table was deleted.
  EXPECT_EQ(status(there.ID), "cancelled");
}

TEST_F(OrderChangesTest, ExpiryByTheEstablishmentsHours) {
  // Casa expires after 2 hours; Bar keeps the default of 6.
  settings(R"({"orders_enabled":true,"orders_expire_hours":2})");
  // Here bar is an establishment's id and hides the fixture's station id of the same name for the
  // rest of the test.
  const std::int64_t bar = store.establishments.CreateEstablishment("Bar", "bar").ID;
  const store::Table barTable = store.tables.CreateTable(bar, "Balcão");
  exec("UPDATE establishments SET settings_json = '{\"orders_enabled\":true}' WHERE id = " + id(bar));
  const std::int64_t barItem = newItem("Chope", 1200, std::nullopt, newCategory(bar, "Bebidas"));

  const store::OrderView casaOrder = twoLines();
  // One line is finished and the other only started, which decides how the order is closed when it
  // expires.
  change(casaOrder.ID, OrderAction::Start);
  change(casaOrder.ID, OrderAction::Ready, {.Items = {casaOrder.Items[0].ID}});
  const store::OrderView barOrder =
      store.orders.CreateOrder({}, bar, barTable.ID, cart({{.ItemID = barItem, .Quantity = 1}}), clock);
  // A delivery out with its courier is never expired.
  const store::OrderView onTheWay = twoLines("d");
  // Links the order to an accepted delivery with dispatched_at filled in. The order itself stays
  // "pending" in the kitchen and is as old as the others, so this row is what must keep it out of
  // the sweeps.
  exec("INSERT INTO web_orders (establishment_id, public_token, mode, status, order_id, items_json, subtotal_cents, "
       "total_cents, payment_method, checkout_at, created_at, updated_at, accepted_at, dispatched_at) VALUES (" +
       id(est) + ", 'tok', 'delivery', 'accepted', " + id(onTheWay.ID) + ", '[]', 0, 0, 'cash', 'x', 'x', 'x', 'x', 'x')");

  clock += 2h;
  EXPECT_TRUE(store.orders.ExpireOrders(clock, 6).Orders.empty());  // exactly 2 hours is not more than 2
  // Now three hours old: over Casa's own limit of 2, which wins over the 6 passed in, but under
  // the 6 that applies to Bar.
  clock += 1h;
  store::ExpiredOrders swept = store.orders.ExpireOrders(clock, 6);
  ASSERT_EQ(swept.Orders.size(), 1u);
  EXPECT_TRUE(swept.Failures.empty());
  EXPECT_EQ(swept.Orders[0].ID, casaOrder.ID);
  EXPECT_EQ(swept.Orders[0].Status, "delivered");  // one ready line is enough
  EXPECT_EQ(swept.Orders[0].CloseReason, "expired");
  EXPECT_EQ(lineStatuses(casaOrder.ID), "delivered,cancelled");
  EXPECT_EQ(status(barOrder.ID), "pending");

  // Brings the total to 2h + 1h + 3h + 1ms, just over six hours, because an age of exactly the
  // limit is not yet expired.
  clock += 3h + 1ms;
  swept = store.orders.ExpireOrders(clock, 0);  // 0 hours: the default of 6
  ASSERT_EQ(swept.Orders.size(), 1u);
  EXPECT_EQ(swept.Orders[0].ID, barOrder.ID);
  // None of its lines was ready, so it ends as cancelled, unlike Casa's order.
  EXPECT_EQ(swept.Orders[0].Status, "cancelled");
  EXPECT_EQ(status(onTheWay.ID), "pending");
}

TEST_F(OrderChangesTest, AcceptedWebOrderAgesFromItsAcceptance) {
  settings(R"({"orders_enabled":true,"orders_expire_hours":1})");
  clock = parseTime("2025-03-09T19:00:00.000Z");
  const store::OrderView tableOrder = twoLines();

  // A pickup checked out at 19:00 and accepted at 20:30: its kitchen order
  // keeps the checkout instant as created_at.
  const store::Table webTable = store.tables.CreateTable(est, "Web");
  exec("UPDATE tables SET kind = 'web' WHERE id = " + id(webTable.ID));
  exec(
      "INSERT INTO web_orders (establishment_id, public_token, mode, items_json, subtotal_cents, total_cents, "
      "payment_method, checkout_at, created_at, updated_at) VALUES (" +
      id(est) +
      ", 'w1', 'pickup', '[]', 800, 800, 'cash', '2025-03-09T19:00:00.000Z', '2025-03-09T19:00:00.000Z', "
      "'2025-03-09T19:00:00.000Z')");
  const std::int64_t webOrder = scalar("SELECT MAX(id) FROM web_orders");
  // Placed with the clock at 19:00 while the acceptance is given as 20:30, so the order carries
  // two different instants to age from.
  const store::OrderView kitchen = store.orders.CreateOrder(
      store::OrderContext{
          .Channel = "pickup",
          .WebAccept =
              store::WebAccept{.WebOrderID = webOrder, .Subtotal = 800, .At = parseTime("2025-03-09T20:30:00.000Z")}},
      est, webTable.ID, cart({{.ItemID = suco, .Quantity = 1}}), clock);
  // The sweeps below prove nothing unless created_at is really the checkout time. Aged from 19:00,
  // this order would already be 61 minutes old at 20:01 and would be closed in the first sweep.
  ASSERT_EQ(text("SELECT created_at FROM orders WHERE id = " + id(kitchen.ID)), "2025-03-09T19:00:00.000Z");

  struct sweep {
    const char* at;
    std::vector<std::int64_t> closed;  // the orders this sweep expires
  };
  // Sweeps run in rising time against the same database and each lists only what it closes itself.
  // With a limit of one hour, the kitchen order is 1 minute old at 20:31, exactly 60 at 21:30 and
  // 61 at 21:31, when it finally expires.
  const std::vector<sweep> sweeps = {
      {"2025-03-09T20:01:00.000Z", {tableOrder.ID}},  // the table order ages from its creation
      {"2025-03-09T20:31:00.000Z", {}},               // just accepted: not the checkout's age
      {"2025-03-09T21:30:00.000Z", {}},               // exactly one hour since acceptance
      {"2025-03-09T21:31:00.000Z", {kitchen.ID}},
  };
  for (const sweep& s : sweeps) {
    SCOPED_TRACE(s.at);
    clock = parseTime(s.at);
    const store::ExpiredOrders swept = store.orders.ExpireOrders(clock, 6);
    EXPECT_TRUE(swept.Failures.empty());
    std::vector<std::int64_t> closed;
    for (const store::OrderView& v : swept.Orders) {
      closed.push_back(v.ID);
      EXPECT_EQ(v.Status, "cancelled");
      EXPECT_EQ(v.CloseReason, "expired");
    }
    EXPECT_EQ(closed, s.closed);
  }
  EXPECT_EQ(status(tableOrder.ID), "cancelled");
  EXPECT_EQ(status(kitchen.ID), "cancelled");
}

TEST_F(OrderChangesTest, OneUnreadableOrderDoesNotStopTheExpiry) {
  const std::int64_t bar = store.establishments.CreateEstablishment("Bar", "bar").ID;
  const store::Table barTable = store.tables.CreateTable(bar, "Balcão");
  exec("UPDATE establishments SET settings_json = '{\"orders_enabled\":true}' WHERE id = " + id(bar));
  const std::int64_t barItem = newItem("Chope", 1200, std::nullopt, newCategory(bar, "Bebidas"));

  // This order and the next take one Prato each, from 10 down to 8. Only this one is expired, so
  // the stock checked at the end is 9.
  const store::OrderView first = twoLines();
  const store::OrderView bad = twoLines("b");
  const store::OrderView barOrder =
      store.orders.CreateOrder({}, bar, barTable.ID, cart({{.ItemID = barItem, .Quantity = 1}}), clock);
  // Damages a timestamp of the second order, leaving its status alone so that it is still due.
  // Orders due before and after it show that the sweep continues past the failure.
  exec("UPDATE order_items SET ready_at = 'garbage' WHERE id = " + id(bad.Items[0].ID));

  clock += 7h;
  const store::ExpiredOrders swept = store.orders.ExpireOrders(clock, 6);
  ASSERT_EQ(swept.Orders.size(), 2u);
  EXPECT_EQ(swept.Orders[0].ID, first.ID);
  EXPECT_EQ(swept.Orders[1].ID, barOrder.ID);
  // The failure is reported with the ids needed to find the order, and the order itself is left
  // open as it was.
  ASSERT_EQ(swept.Failures.size(), 1u);
  EXPECT_EQ(swept.Failures[0].OrderID, bad.ID);
  EXPECT_EQ(swept.Failures[0].EstablishmentID, est);
  EXPECT_FALSE(swept.Failures[0].Error.empty());
  EXPECT_EQ(status(bad.ID), "pending");
  EXPECT_EQ(status(first.ID), "cancelled");
  EXPECT_EQ(status(barOrder.ID), "cancelled");
  // Stock came back for the expired orders, not for the skipped one.
  EXPECT_EQ(stock(prato), 9);
}

}  // namespace
}  // namespace corvanel::store::sqlite
