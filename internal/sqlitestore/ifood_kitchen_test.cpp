/*
 * Checks, against a SQLite-backed fixture, the kitchen order that an upsert of an iFood ticket
 * creates and later closes, called the mirror here. Most tests build a ticket, pass it to upsert()
 * and compare the returned ticket and mirror with rows read by plain SQL. Plain SQL also arranges
 * what the ticket meets: stations, printer routes, items or orders already finished. The closing
 * tests add a recording hook to count the close events, and the last test calls the note filter
 * directly, without a store.
 */
#include "sqlitestore/ifood_kitchen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sqlitestore/foundation.h"
#include "sqlitestore/ifood_test_util.h"
#include "sqlitestore/order_hooks.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;
using Ticket = store::IFoodTicket;

TEST_F(IFoodStoreTest, TheMirrorStartsInTheStateOfTheTicket) {
  exec("UPDATE production_stations SET sort_order = 1 WHERE establishment_id = " + id(est));
  exec("INSERT INTO production_stations (establishment_id, name, pizza_flow) VALUES (" + id(est) + ", 'Pizza', 1)");
  // The highest id is the station just inserted, the lowest one that existed before it.
  const std::int64_t pizza = scalar("SELECT MAX(id) FROM production_stations");
  const std::int64_t kitchen = scalar("SELECT MIN(id) FROM production_stations");
  struct Case {
    const char* ticket;
    bool pizzaFlow;
    const char* status;
    bool started, ready;
    const char* step;
  };
  // The ticket's status alone decides the kitchen status and times; the station adds only the
  // step. PREPARATION_STARTED is "preparing" at either station, but its step is "oven" at the
  // pizza station and empty at the other. DISPATCHED still gives "ready": leaving the store does
  // not close the mirror.
  const std::vector<Case> cases = {
      {"CONFIRMED", false, "pending", false, false, ""},
      {"CONFIRMED", true, "pending", false, false, "assembly"},
      {"PREPARATION_STARTED", false, "preparing", true, false, ""},
      {"PREPARATION_STARTED", true, "preparing", true, false, "oven"},
      {"READY_TO_PICKUP", true, "ready", true, true, "packing"},
      {"DISPATCHED", false, "ready", true, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new number makes each case a ticket of its own, so the upsert creates a mirror instead of
    // updating the one of the case before.
    Ticket t = ticket(c.ticket, ++n);
    t.StationID = c.pizzaFlow ? pizza : kitchen;
    const store::IFoodUpsert r = upsert(t);
    const std::string name = std::string(c.ticket) + (c.pizzaFlow ? " at the pizza station" : "");
    // ASSERT, because the next line dereferences the mirror.
    ASSERT_TRUE(r.Kitchen) << name;
    const store::OrderView& o = *r.Kitchen;
    EXPECT_EQ(o.Status, c.status) << name;
    EXPECT_EQ(r.Ticket.KitchenStatus, c.status) << name;
    ASSERT_EQ(o.Items.size(), 2u) << name;
    for (const auto& it : o.Items) {
      EXPECT_EQ(it.Status, c.status) << name;
      EXPECT_EQ(it.StationID, t.StationID) << name;
      EXPECT_EQ(it.StartedAt.has_value(), c.started) << name;
      EXPECT_EQ(it.ReadyAt.has_value(), c.ready) << name;
      // Both times come from the fixture's clock. A ticket that arrives already ready gets the
      // same instant for the start and for the end of the preparation.
      if (c.started) EXPECT_EQ(*it.StartedAt, clock) << name;
      if (c.ready) EXPECT_EQ(*it.ReadyAt, clock) << name;
      EXPECT_EQ(it.ProductionStep, c.step) << name;
    }
    EXPECT_EQ(scalar("SELECT station_id FROM ifood_tickets WHERE id = " + id(r.Ticket.ID)), t.StationID) << name;
  }
}

TEST_F(IFoodStoreTest, TheMirrorIsAStaffOrderOfTheSubtotalOnTheSharedTechnicalTable) {
  Ticket t = ticket("CONFIRMED");
  // Clearing the id before the copy gives two items without one. Pushing an element of the vector
  // into the same vector is allowed even when it reallocates.
  t.Items[1].ExternalID.clear();
  t.Items.push_back(t.Items[1]);  // two lines without a line id may coexist
  const store::IFoodUpsert r = upsert(t);
  ASSERT_TRUE(r.Kitchen);
  const store::OrderView& o = *r.Kitchen;
  EXPECT_EQ(o.TotalCents, 6100) << "the subtotal, not the order amount";
  EXPECT_EQ(o.TableLabel, "iFood #4821");
  EXPECT_EQ(o.Source, "staff");
  EXPECT_EQ(o.Channel, "delivery");
  EXPECT_EQ(o.ConfirmedAt, clock);
  // No user stands behind the order, although its source is "staff" and it counts as confirmed.
  EXPECT_FALSE(o.ConfirmedBy || o.CreatedBy);
  ASSERT_EQ(o.Items.size(), 3u);
  EXPECT_EQ(o.Items[0].Options, t.Items[0].Options);
  EXPECT_EQ(o.Items[0].UnitPriceCents, 2500);
  // group_concat skips NULL, so without the coalesce the two items lacking a line id would vanish
  // and the result would be just "line-1".
  EXPECT_EQ(text("SELECT group_concat(coalesce(ifood_line_id, 'null'), ',') FROM order_items"), "line-1,null,null");

  // The label ends in the first eight characters of the table's own public token, so the expected
  // text has to be built from the stored row.
  const std::string tok = text("SELECT public_token FROM tables WHERE kind = 'web'");
  EXPECT_EQ(text("SELECT label FROM tables WHERE id = " + id(o.TableID)),
            "Pedidos pela web · mesa técnica #" + tok.substr(0, 8));
  // The table is inactive and deleted at once, yet orders still refer to it. The expression gives
  // 1 only when both hold.
  EXPECT_EQ(scalar("SELECT active = 0 AND deleted_at IS NOT NULL FROM tables WHERE id = " + id(o.TableID)), 1);

  // A second ticket, of another type, must reuse the table of the first; only the channel changes,
  // from "delivery" to "pickup".
  Ticket takeout = ticket("CONFIRMED", 2);
  takeout.Type = "TAKEOUT";
  takeout.Fleet.clear();
  const store::OrderView second = *upsert(takeout).Kitchen;
  EXPECT_EQ(second.TableID, o.TableID) << "one technical table";
  EXPECT_EQ(second.Channel, "pickup");
  EXPECT_EQ(store.webOrders.ensureWebTable(est, clock), o.TableID) << "shared with the web orders";
  EXPECT_EQ(count("tables", "kind = 'web'"), 1);
}

TEST_F(IFoodStoreTest, TheStationIsTheConfiguredOneOrTheFirstActive) {
  // Bar gets 0 against 5 here, so it comes first by sort order although its id is the higher one.
  // That tells a choice by sort order from a choice by id.
  exec("UPDATE production_stations SET sort_order = 5 WHERE establishment_id = " + id(est));
  exec("INSERT INTO production_stations (establishment_id, name, sort_order) VALUES (" + id(est) + ", 'Bar', 0)");
  const std::int64_t bar = scalar("SELECT MAX(id) FROM production_stations");
  const std::int64_t kitchen = scalar("SELECT MIN(id) FROM production_stations WHERE establishment_id = " + id(est));

  struct Case {
    const char* name;
    const char* sql;
  };
  for (const Case& c : std::vector<Case>{{"inactive", "UPDATE production_stations SET active = 0 WHERE id = "},
                                         {"deleted",
                                          "UPDATE production_stations SET deleted_at = '2025-01-01T00:00:"
                                          "00.000Z' WHERE id = "}}) {
    // Puts back what the previous case changed; otherwise "deleted" would also run with the
    // station inactive and prove nothing about deletion.
    exec("UPDATE production_stations SET active = 1, deleted_at = NULL");
    exec(c.sql + id(kitchen));
    Ticket t = ticket("CONFIRMED", 2);
    t.StationID = kitchen;
    // A try block instead of EXPECT_THROW, since the message is checked too.
    try {
      upsert(t);
      ADD_FAILURE() << c.name << ": stored";
    } catch (const store::NotFound& e) {
      EXPECT_STREQ(e.what(), "find active iFood station: no rows in result set") << c.name;
    }
    // The failure must leave nothing half done: no ticket, no order and no technical table.
    EXPECT_EQ(count("ifood_tickets"), 0) << c.name << ": the ticket is not stored";
    EXPECT_EQ(count("orders"), 0) << c.name;
    EXPECT_EQ(count("tables", "kind = 'web'"), 0) << c.name << ": nor the technical table";
  }

  exec("UPDATE production_stations SET active = 1, deleted_at = NULL");
  const store::IFoodUpsert first = upsert(ticket("CONFIRMED", 1));
  EXPECT_EQ(first.Kitchen->Items[0].StationID, bar) << "station 0: the lowest sort order";
  // The ticket keeps 0 and not the id of Bar, so the default station is not frozen into the row.
  // The next ticket is sent to the kitchen as soon as Bar is inactive.
  EXPECT_EQ(scalar("SELECT station_id FROM ifood_tickets WHERE id = " + id(first.Ticket.ID)), 0);
  exec("UPDATE production_stations SET active = 0 WHERE id = " + id(bar));
  EXPECT_EQ(upsert(ticket("CONFIRMED", 2)).Kitchen->Items[0].StationID, kitchen) << "the first active one";
}

TEST_F(IFoodStoreTest, TheMirrorIsMarkedForPrintingOnlyWithAnAutomaticRouteToAnActivePrinter) {
  const std::int64_t kitchen = scalar("SELECT MIN(id) FROM production_stations WHERE establishment_id = " + id(est));
  PrinterInput printer;
  printer.Name = "Cozinha";
  printer.Host = "127.0.0.1";
  const std::int64_t p = store.printers.CreatePrinter(est, printer, clock).ID;
  struct Case {
    const char* name;
    const char* sql;
    int marks;
  };
  const std::vector<Case> cases = {
      {"automatic route", "", 1},
      {"manual route", "UPDATE printer_routes SET auto = 0", 0},
      {"inactive printer", "UPDATE printers SET active = 0", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Printers and routes are set again for each case, so that the manual route of one does not
    // leak into the next.
    exec("UPDATE printers SET active = 1");
    store.printers.SetPrinterRoutes(est, {{kitchen, p, true}}, clock);
    // The first case has an empty statement and runs with the setup as it is.
    if (*c.sql) exec(c.sql);
    const store::IFoodUpsert r = upsert(ticket("CONFIRMED", ++n));
    EXPECT_EQ(count("print_order_marks", "order_id = " + id(r.Kitchen->ID)), c.marks) << c.name;
  }
}

// Records each order closing as one line of text, such as "7 cancelled ifood_cancelled".
// registerHooks() returns false and SetUp joins the order events itself, after the base SetUp and
// after adding the recorder.
class IFoodClosingTest : public IFoodStoreTest {
 protected:
  bool registerHooks() const override { return false; }
  void SetUp() override {
    IFoodStoreTest::SetUp();
    store.OrderHooks().AddOrderClosed([this](db::Conn&, const store::OrderContext&, std::int64_t, std::int64_t order,
                                             std::string_view status, std::string_view reason, Time) {
      closed.push_back(std::to_string(order) + " " + std::string(status) + " " + std::string(reason));
    });
    joinAllOrderEvents(store);
  }
  std::vector<std::string> closed;
};

TEST_F(IFoodClosingTest, TheFinishedTicketClosesItsMirrorOnce) {
  struct Case {
    const char* final;
    const char* status;
    const char* reason;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"CANCELLED", "cancelled", "ifood_cancelled"},
                                         {"CONCLUDED", "delivered", "ifood_concluded"}}) {
    closed.clear();
    const store::IFoodUpsert open = upsert(ticket("CONFIRMED", ++n));
    const std::int64_t order = open.Kitchen->ID;
    // One item is cancelled by hand first, to show that closing changes only the items still
    // running.
    exec("UPDATE order_items SET status = 'cancelled' WHERE id = " + id(open.Kitchen->Items[1].ID));
    // Moves the clock so that ClosedAt can be told from the time the mirror was made.
    clock += 1min;

    Ticket done = ticket(c.final, n, "2025-03-09T12:20:00Z");
    // The final ticket comes without items; the mirror must be closed from what is already stored.
    done.Items.clear();
    const store::IFoodUpsert r = upsert(done);
    ASSERT_TRUE(r.Kitchen) << c.final;
    EXPECT_EQ(r.Kitchen->Status, c.status) << c.final;
    EXPECT_EQ(r.Kitchen->CloseReason, c.reason) << c.final;
    EXPECT_EQ(r.Kitchen->ClosedAt, clock) << c.final;
    EXPECT_EQ(r.Ticket.KitchenStatus, c.status) << c.final;
    EXPECT_EQ(r.Kitchen->Items[0].Status, c.status) << c.final;
    EXPECT_EQ(r.Kitchen->Items[1].Status, "cancelled") << c.final << ": an item cancelled before stays so";
    // Comparing the whole list also proves that the hook ran exactly once.
    EXPECT_EQ(closed, std::vector<std::string>{std::to_string(order) + " " + c.status + " " + c.reason}) << c.final;

    // Again: the ticket and its mirror are both finished; nothing happens.
    EXPECT_FALSE(upsert(done).Kitchen) << c.final;
    EXPECT_EQ(closed.size(), 1u) << c.final;
  }

  // A mirror the kitchen already closed is left as it was.
  const store::IFoodUpsert open = upsert(ticket("CONFIRMED", ++n));
  // Plain SQL closes the order without running the hooks, so an entry in `closed` after this could
  // come only from the upsert below.
  exec("UPDATE orders SET status = 'delivered', close_reason = 'kitchen' WHERE id = " + id(open.Kitchen->ID));
  closed.clear();
  Ticket cancelled = ticket("CANCELLED", n, "2025-03-09T12:20:00Z");
  const store::IFoodUpsert r = upsert(cancelled);
  EXPECT_FALSE(r.Kitchen);
  // The ticket itself still takes its new status, even with no mirror left to change.
  EXPECT_EQ(r.Ticket.Status, "CANCELLED");
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(text("SELECT status || ' ' || close_reason FROM orders WHERE id = " + id(open.Kitchen->ID)),
            "delivered kitchen");
}

TEST(IFoodKitchenNote, ReplacesOnlyValuesLongerThanThreeBytes) {
  store::IFoodTicket t;
  t.Address = "Rua A, 10";
  t.Localizer = "1234";
  t.PickupCode = "987";
  // The address is replaced at both places. "1234" has four bytes and goes, "987" has three and
  // stays.
  EXPECT_EQ(ifoodKitchenNote("Rua A, 10 / 1234 / 987 / Rua A, 10", t),
            "[removido da comanda] / [removido da comanda] / 987 / [removido da comanda]");
  // With an empty address nothing may be replaced, although an empty text is found at every
  // position of a string.
  t.Address.clear();
  EXPECT_EQ(ifoodKitchenNote("nada a trocar", t), "nada a trocar");
}

}  // namespace
}  // namespace corvanel::store::sqlite
