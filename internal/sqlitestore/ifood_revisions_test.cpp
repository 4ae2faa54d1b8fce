// Order revisions in the store: how the kitchen order follows the revised
// lines, the event recorded once and never applied backwards, dispatched and
// finished tickets, the station of new lines, and the pending-revision test.

#include "sqlitestore/ifood_revisions.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ifoodformats/instant.h"
#include "sqlitestore/ifood_test_util.h"
#include "store/errors.h"
#include "store/ifood_inbox_store.h"

namespace corvanel::store::sqlite {
namespace {

using Ticket = store::IFoodTicket;

// Pads n to 12 digits, so the id has 36 characters and fits the buffer with its terminator.
// Different numbers give different events, and reusing a number replays the same event.
std::string eventID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "eeeeeeee-0000-4000-8000-%012d", n);
  return buf;
}

class IFoodRevisionTest : public IFoodStoreTest {
 protected:
  // A confirmed ticket of order `n` with its kitchen order.
  Ticket confirmed(int n = 1) {
    // The kitchen order must exist here, because the tests dereference the ticket's OrderID
    // without checking it.
    const store::IFoodUpsert r = upsert(ticket("CONFIRMED", n));
    EXPECT_TRUE(r.Kitchen);
    return r.Ticket;
  }

  std::optional<store::OrderView> apply(const Ticket& revised, int event, const char* at = "2025-03-09T12:00:00.25Z") {
    return store.ifoodRevisions.ApplyIFoodRevision(revised, eventID(event), ifoodAt(at), clock);
  }

  // The kitchen lines of the order, by id: name×quantity:status:position:line id:price.
  std::string lines(std::int64_t order) {
    // The inner query sorts by id before the rows are joined, so a replacement line comes after
    // the one it replaced. Cancelled lines are listed too, which lets a test see that they were
    // not deleted, and a missing line id shows as "-".
    return text(
        "SELECT group_concat(name || 'x' || quantity || ':' || status || ':' || position || ':' || "
        "coalesce(ifood_line_id, '-') || ':' || unit_price_cents, ' | ') FROM (SELECT * FROM order_items "
        "WHERE order_id = " +
        id(order) + " ORDER BY id)");
  }
  std::string orderStatus(std::int64_t order) { return text("SELECT status FROM orders WHERE id = " + id(order)); }
};

TEST_F(IFoodRevisionTest, TheKitchenKeepsWhatDidNotChangeAndReplacesWhatDid) {
  struct Case {
    const char* name;
    const char* before;                   // SQL run on the kitchen order first ("?" is its id)
    std::function<void(Ticket&)> revise;  // the change iFood made
    const char* lines;                    // the kitchen lines afterwards, by id
    const char* status;                   // the order's status afterwards
  };
  const std::vector<Case> cases = {
      {"a quantity raised from 1 to 2",
       "UPDATE order_items SET status = 'ready' WHERE order_id = ?; UPDATE orders SET status = 'ready' WHERE id = ?",
       [](Ticket& t) {
         // The subtotal becomes 5300 + 2 × 800 = 6900. The old line is cancelled and a new one
         // takes over "line-2", leaving ready, cancelled and pending, which makes the order
         // "preparing".
         t.Items[1].Quantity = 2;
         t.SubtotalCents = 6900;
       },
       "X-Burgerx2:ready:0:line-1:2500 | Sucox1:cancelled:1:line-2:800 | Sucox2:pending:1:line-2:800", "preparing"},
      {"a price change only",
       "UPDATE order_items SET status = 'preparing' WHERE order_id = ?; UPDATE orders SET status = 'preparing' WHERE "
       "id = ?",
       [](Ticket& t) {
         // Neither price takes part in matching, so both rows keep their place and their
         // "preparing" status while the new amounts are written.
         t.Items[0].UnitPriceCents = 2600;
         t.Items[0].Options[0].PriceDeltaCents = 200;
       },
       "X-Burgerx2:preparing:0:line-1:2600 | Sucox1:preparing:1:line-2:800", "preparing"},
      {"lines moved", "", [](Ticket& t) { std::swap(t.Items[0], t.Items[1]); },
       "X-Burgerx2:pending:1:line-1:2500 | Sucox1:pending:0:line-2:800", "pending"},
      {"older lines without a line id", "UPDATE order_items SET ifood_line_id = NULL WHERE order_id = ?",
       [](Ticket&) {}, "X-Burgerx2:pending:0:line-1:2500 | Sucox1:pending:1:line-2:800", "pending"},
      {"a line added to a ready order",
       "UPDATE order_items SET status = 'ready' WHERE order_id = ?; UPDATE orders SET status = 'ready' WHERE id = ?",
       [](Ticket& t) {
         // Two ready lines and a pending one take the order back from "ready" to "preparing".
         t.Items.push_back({.ExternalID = "line-3", .Name = "Batata", .Quantity = 1, .UnitPriceCents = 900});
       },
       "X-Burgerx2:ready:0:line-1:2500 | Sucox1:ready:1:line-2:800 | Batatax1:pending:2:line-3:900", "preparing"},
      {"the unfinished line removed beside a ready one",
       "UPDATE order_items SET status = 'ready' WHERE order_id = ? AND ifood_line_id = 'line-1'; "
       "UPDATE orders SET status = 'preparing' WHERE id = ?",
       [](Ticket& t) {
         // The subtotal falls by the removed 800 to 5300. What remains is one ready and one
         // cancelled line, so the removal alone makes the order "ready".
         t.Items.pop_back();
         t.SubtotalCents = 5300;
       },
       "X-Burgerx2:ready:0:line-1:2500 | Sucox1:cancelled:1:line-2:800", "ready"},
      {"a note changed", "", [](Ticket& t) { t.Items[0].Note = "com cebola"; },
       "X-Burgerx2:cancelled:0:line-1:2500 | Sucox1:pending:1:line-2:800 | X-Burgerx2:pending:0:line-1:2500",
       "pending"},
  };
  // Numbers both the order and its event, so each case works on an order of its own and no event
  // repeats. The price change is the second case, which is why the check after the loop looks at
  // order 2.
  int n = 0;
  for (const Case& c : cases) {
    const Ticket t = confirmed(++n);
    const std::int64_t order = *t.OrderID;
    if (*c.before) {
      std::string sql = c.before;
      // Replaces every "?" in turn, since a case may hold two statements that both need the order
      // id. The search ends because the inserted id contains no "?".
      for (auto at = sql.find('?'); at != std::string::npos; at = sql.find('?')) sql.replace(at, 1, id(order));
      exec(sql);
    }
    // Read after the case's own SQL, so the growth checked below comes from the revision alone.
    const std::int64_t seq = scalar("SELECT change_seq FROM orders WHERE id = " + id(order));
    // Built afresh rather than copied from t, so it carries no kitchen order id; the stored ticket
    // has to be found by establishment, merchant and order id.
    Ticket revised = ticket("CONFIRMED", n);
    c.revise(revised);
    const std::optional<store::OrderView> view = apply(revised, n);
    // Stops the test here, since view is dereferenced below. Even the case of older lines returns
    // a view, because filling in their line ids counts as a change.
    ASSERT_TRUE(view) << c.name;
    EXPECT_EQ(lines(order), c.lines) << c.name;
    EXPECT_EQ(view->Status, c.status) << c.name;
    EXPECT_EQ(orderStatus(order), c.status) << c.name;
    EXPECT_EQ(view->TotalCents, revised.SubtotalCents) << c.name;
    EXPECT_GT(view->ChangeSeq, seq) << c.name;
    const Ticket stored = store.ifoodTickets.IFoodTicket(est, t.ID);
    EXPECT_EQ(stored.Items, revised.Items) << c.name;
    EXPECT_EQ(stored.RevisedAt, ifoodAt("2025-03-09T12:00:00.25Z")) << c.name;
  }

  // The price change replaced the option rows of the kept line.
  EXPECT_EQ(scalar("SELECT price_delta_cents FROM order_item_options o JOIN order_items i ON i.id = o.order_item_id "
                   "WHERE i.order_id = (SELECT order_id FROM ifood_tickets WHERE external_id = '" +
                   ifoodOrderID(2) + "')"),
            200);
}

TEST_F(IFoodRevisionTest, AnUnchangedKitchenOnlyTheTicketMoves) {
  const Ticket t = confirmed();
  Ticket revised = ticket("CONFIRMED");
  // The kitchen order's total follows the ticket's subtotal, which stays at 6100. The delivery fee
  // only moves the ticket's total, 6100 + 900 = 7000, so there is nothing for the kitchen to
  // change.
  revised.DeliveryCents = 900;
  revised.TotalCents = 7000;
  const std::int64_t seq = scalar("SELECT change_seq FROM orders WHERE id = " + id(*t.OrderID));
  EXPECT_FALSE(apply(revised, 1));
  // An equal change_seq shows that the order was not rewritten, beyond no view being returned.
  EXPECT_EQ(scalar("SELECT change_seq FROM orders WHERE id = " + id(*t.OrderID)), seq);
  const Ticket stored = store.ifoodTickets.IFoodTicket(est, t.ID);
  EXPECT_EQ(stored.TotalCents, 7000);
  EXPECT_TRUE(stored.RevisedAt);
}

TEST_F(IFoodRevisionTest, AnEventIsAppliedOnceAndNeverBackwards) {
  const Ticket t = confirmed();
  Ticket revised = ticket("CONFIRMED");
  revised.Items[1].Quantity = 2;
  ASSERT_TRUE(apply(revised, 1, "2025-03-09T12:00:00Z"));
  const std::string after = lines(*t.OrderID);

  Ticket again = ticket("CONFIRMED");
  again.Items[1].Quantity = 3;
  // The time is equal, not earlier, so this call passes the time test and is stopped by the event
  // id already recorded.
  EXPECT_FALSE(apply(again, 1, "2025-03-09T12:00:00Z")) << "the same event";
  // One millisecond earlier is enough to be dropped, and that happens before the insert, so event
  // 2 leaves no row for the count below.
  EXPECT_FALSE(apply(again, 2, "2025-03-09T11:59:59.999Z")) << "an older event";
  EXPECT_EQ(lines(*t.OrderID), after);
  EXPECT_EQ(store.ifoodTickets.IFoodTicket(est, t.ID).Items[1].Quantity, 2);
  EXPECT_EQ(count("ifood_order_revisions"), 1) << "the older event is not recorded";
  EXPECT_EQ(text("SELECT changed_at FROM ifood_order_revisions"), "2025-03-09T12:00:00Z");

  EXPECT_TRUE(apply(again, 3, "2025-03-09T12:00:00Z")) << "another event of the same instant";
  EXPECT_TRUE(store.ifoodRevisions.HasIFoodRevision(est, t.ID, eventID(3)));
  EXPECT_FALSE(store.ifoodRevisions.HasIFoodRevision(est, t.ID, eventID(2)));
  // The event and ticket are right, but the ticket does not belong to this establishment.
  EXPECT_FALSE(store.ifoodRevisions.HasIFoodRevision(est + 1, t.ID, eventID(3)));

  EXPECT_THROW(store.ifoodRevisions.ApplyIFoodRevision(again, "", ifoodAt("2025-03-09T13:00:00Z"), clock),
               store::Conflict);
  EXPECT_THROW(store.ifoodRevisions.ApplyIFoodRevision(again, eventID(4), ifood::Instant{}, clock), store::Conflict);
  // Order 9 was never stored, so the lookup of the ticket fails.
  Ticket unknown = ticket("CONFIRMED", 9);
  EXPECT_THROW(apply(unknown, 5), store::NotFound);
}

TEST_F(IFoodRevisionTest, DispatchedAndClosedKitchensAreLeftAlone) {
  Ticket dispatched = ticket("DISPATCHED", 1);
  dispatched.Fleet = "MERCHANT";
  dispatched.Address = "Rua A, 1";
  const Ticket d = upsert(dispatched).Ticket;
  const Ticket c = confirmed(2);
  // The two tickets reach the same result by different ways: the dispatched one is held back by
  // its ticket status, this one is still "CONFIRMED" and is held back by its delivered kitchen
  // order.
  exec("UPDATE orders SET status = 'delivered' WHERE id = " + id(*c.OrderID));

  for (const Ticket& t : {d, c}) {
    const std::string before = lines(*t.OrderID);
    Ticket revised = ticket(t.Status, t.ExternalID == ifoodOrderID(1) ? 1 : 2);
    revised.Fleet = t.Fleet;
    revised.Items.pop_back();
    revised.SubtotalCents = 5300;
    // The ticket's own id serves as the event number, so the two passes use different events.
    EXPECT_FALSE(apply(revised, static_cast<int>(t.ID))) << t.Status;
    EXPECT_EQ(lines(*t.OrderID), before) << t.Status;
    const Ticket stored = store.ifoodTickets.IFoodTicket(est, t.ID);
    // The kitchen is untouched, yet the ticket itself takes the shorter list and the new subtotal.
    EXPECT_EQ(stored.Items.size(), 1u) << t.Status;
    EXPECT_EQ(stored.SubtotalCents, 5300) << t.Status;
    EXPECT_EQ(stored.Status, t.Status) << t.Status;
    // The revised ticket has no address, so for the dispatched ticket this shows that the stored
    // one survives the revision.
    EXPECT_EQ(stored.Address, t.Address) << t.Status;
  }
}

TEST_F(IFoodRevisionTest, NewLinesGoToTheTicketsStationElseTheConfiguredElseTheFirstActive) {
  // Moves the existing stations behind 'Bar', which gets sort order 0 but a higher id. The "first
  // active" case can then tell the sort order from the id order.
  exec("UPDATE production_stations SET sort_order = 5 WHERE establishment_id = " + id(est));
  const std::int64_t first = scalar("SELECT MIN(id) FROM production_stations WHERE establishment_id = " + id(est));
  exec("INSERT INTO production_stations (establishment_id, name, sort_order) VALUES (" + id(est) + ", 'Bar', 0)");
  const std::int64_t bar = scalar("SELECT MAX(id) FROM production_stations");
  exec("INSERT INTO production_stations (establishment_id, name, sort_order, pizza_flow) VALUES (" + id(est) +
       ", 'Pizza', 9, 1)");
  const std::int64_t pizza = scalar("SELECT MAX(id) FROM production_stations");

  struct Case {
    const char* name;
    std::int64_t ticketStation, configured;
    // Holds one of the words "first" or "all", or is empty when no station is switched off; the
    // loop compares the text.
    const char* inactive;  // station ids switched off first
    std::int64_t want;     // 0: no station, nothing written
    const char* step;
  };
  const std::vector<Case> cases = {
      {"the ticket's station", first, pizza, "", first, ""},
      {"the configured one, the ticket's inactive", first, pizza, "first", pizza, "assembly"},
      {"the first active one with none configured", first, 0, "first", bar, ""},
      {"none active", first, pizza, "all", 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Undoes what the case before switched off.
    exec("UPDATE production_stations SET active = 1");
    Ticket t = ticket("CONFIRMED", ++n);
    t.StationID = c.ticketStation;
    t = upsert(t).Ticket;
    // Switched off only after the upsert, so the kitchen order is created while its station is
    // still active and only the revision meets the inactive one.
    if (std::string(c.inactive) == "first") exec("UPDATE production_stations SET active = 0 WHERE id = " + id(first));
    if (std::string(c.inactive) == "all") exec("UPDATE production_stations SET active = 0");
    Ticket revised = ticket("CONFIRMED", n);
    // On a revised ticket this field carries the configured station, not the ticket's own.
    revised.StationID = c.configured;
    // The station is looked up only when a line is inserted, so each case needs a new line to
    // reach that choice.
    revised.Items.push_back({.ExternalID = "line-3", .Name = "Batata", .Quantity = 1, .UnitPriceCents = 900});
    if (c.want == 0) {
      EXPECT_THROW(apply(revised, n), store::NotFound) << c.name;
      // The event was inserted before the station lookup failed, so the rollback has to remove it.
      // In the fourth case the count is 3, one for each earlier case.
      EXPECT_EQ(count("ifood_order_revisions"), n - 1) << c.name << ": the event is not recorded";
      EXPECT_EQ(count("order_items", "order_id = " + id(*t.OrderID)), 2) << c.name;
      // The ticket is unchanged as well, so no part of the failed revision stays behind.
      EXPECT_FALSE(store.ifoodTickets.IFoodTicket(est, t.ID).RevisedAt) << c.name;
      continue;
    }
    ASSERT_TRUE(apply(revised, n)) << c.name;
    EXPECT_EQ(
        scalar("SELECT station_id FROM order_items WHERE ifood_line_id = 'line-3' AND order_id = " + id(*t.OrderID)),
        c.want)
        << c.name;
    EXPECT_EQ(
        text("SELECT production_step FROM order_items WHERE ifood_line_id = 'line-3' AND order_id = " + id(*t.OrderID)),
        c.step)
        << c.name;
  }
}

TEST_F(IFoodRevisionTest, ARevisionThatFailsValidationWritesNothing) {
  const Ticket t = confirmed();
  Ticket revised = ticket("CONFIRMED");
  // The first failure comes from a line's quantity, the second from having no lines at all; both
  // must surface as Conflict.
  revised.Items[1].Quantity = 21;
  EXPECT_THROW(apply(revised, 1), store::Conflict);
  revised.Items.clear();
  // Uses event 1 again on purpose: had the first failure left its record, this call would return
  // nothing instead of throwing.
  EXPECT_THROW(apply(revised, 1), store::Conflict) << "an unfinished order without lines";
  EXPECT_EQ(count("ifood_order_revisions"), 0);
  EXPECT_EQ(store.ifoodTickets.IFoodTicket(est, t.ID).Items, ticket("CONFIRMED").Items);
}

TEST_F(IFoodRevisionTest, APendingRevisionHoldsUntilDoneOrStalled) {
  const Ticket t = confirmed();
  auto pending = [&] { return store.ifoodRevisions.HasPendingIFoodRevision(est, t.ID, kIFoodMerchant); };
  auto event = [&](int n, const char* code, const std::string& order) {
    store::IFoodInboxEvent e{.ID = eventID(n),
                             .MerchantID = kIFoodMerchant,
                             .OrderID = order,
                             .Code = code,
                             .FullCode = "",
                             .CreatedAt = ifoodAt("2025-03-09T12:00:00Z")};
    // Gives each event a creation time of its own, n seconds after noon.
    e.CreatedAt.seconds += n;
    EXPECT_TRUE(store.ifoodInbox.StoreEvents({e}).empty());
  };
  using P = store::IFoodRevisionPending;
  EXPECT_EQ(pending().State, P::None);
  event(1, "PLC", t.ExternalID);
  event(2, "OPA", ifoodOrderID(2));
  EXPECT_EQ(pending().State, P::None) << "a status event, another order's revision";

  // The lower-case code must still count, since the query compares codes in upper case.
  event(3, "opa", t.ExternalID);
  EXPECT_EQ(pending().State, P::Pending) << "stored, not tried";
  const ifood::Instant later = ifoodAt("2025-03-09T13:00:00Z");
  // Runs one failure short of the limit, and the event must hold after each of them. The failure
  // after the loop reaches IFoodRevisionHoldAttempts and turns the answer to Stalled.
  for (int attempt = 1; attempt < store::IFoodRevisionHoldAttempts; ++attempt) {
    store.ifoodInbox.FinishEvent(eventID(3), false, later);
    EXPECT_EQ(pending().State, P::Pending) << attempt << " failed attempts";
  }
  store.ifoodInbox.FinishEvent(eventID(3), false, later);
  EXPECT_EQ(pending(), (store::IFoodPendingRevision{.State = P::Stalled, .StalledEvents = {eventID(3)}}));
  // Another merchant or establishment finds no ticket to join on, so the stalled event does not
  // show there.
  EXPECT_EQ(store.ifoodRevisions.HasPendingIFoodRevision(est, t.ID, "other").State, P::None);
  EXPECT_EQ(store.ifoodRevisions.HasPendingIFoodRevision(est + 1, t.ID, kIFoodMerchant).State, P::None);

  event(4, "ORDER_PATCHED", t.ExternalID);
  // Event 4 has no attempts yet, so it outweighs the stalled event 3. Once it is finished it drops
  // out of the query and event 3 decides again.
  EXPECT_EQ(pending().State, P::Pending) << "a newer revision waits again";
  store.ifoodInbox.FinishEvent(eventID(4), true, later);
  EXPECT_EQ(pending().State, P::Stalled);
  store.ifoodInbox.FinishEvent(eventID(3), true, later);
  EXPECT_EQ(pending().State, P::None) << "applied at last";

  // The inbox is read through the partial index on revision events.
  std::string plan;
  {
    SQLite::Database& db = *database->Writer().Acquire();
    // Explains the very constant that HasPendingIFoodRevision runs, so an edit to the query that
    // loses the index fails here. Column 3 of each plan row is the readable detail, where SQLite
    // names the index it uses.
    SQLite::Statement st(db, "EXPLAIN QUERY PLAN " + std::string(kIFoodPendingRevisionSQL));
    st.bind(1, t.ID);
    st.bind(2, est);
    st.bind(3, kIFoodMerchant);
    while (st.executeStep()) plan += st.getColumn(3).getString() + "\n";
  }
  EXPECT_NE(plan.find("ifood_revision_inbox_by_order"), std::string::npos) << plan;
}

}  // namespace
}  // namespace corvanel::store::sqlite
