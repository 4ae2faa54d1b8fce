// Applying iFood order revisions against the fake merchant API: the kitchen
// and the announcement, the event applied once, stale and foreign events,
// a detail that does not show the change yet, a dispatched own-fleet
// delivery, and the pending-revision test with its stalled answer.

#include "features/ifood/revisions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/ifood/couriers.h"
#include "ifood/errors.h"
#include "ifood/revision.h"
#include "store/errors.h"
#include "testing/features/ifood_revisions_testing.h"

namespace corvanel::web::ifood {
namespace {

using testing::ifoodDetailJSON;
using testing::ifoodDetailLine;
using Pending = store::IFoodRevisionPending;

// Each test stores a ticket from one detail, lets the fake iFood serve a newer one, applies a
// revision event and compares the kitchen rows, the ticket and the published events.
class IFoodRevisionsTest : public testing::ifoodRevisionsTest {
 protected:
  // Worth 1 x 700 + 1 x 800 = 1500 cents.
  const std::vector<ifoodDetailLine> before = {{"line-1", "Coxinha", 1, 700}, {"line-2", "Suco", 1, 800}};
  // Only line-1 differs: 2 x 700 + 1 x 800 = 2200 cents, which agrees with the 22.00 in the
  // metadata.
  const std::vector<ifoodDetailLine> after = {{"line-1", "Coxinha", 2, 700}, {"line-2", "Suco", 1, 800}};
  // What iFood says changed: the first line's quantity and the subtotal.
  const std::string metadata =
      R"({"changeType":"CHANGE_ITEMS","items":[{"uniqueId":"line-1","quantity":2}],"total":{"subtotal":22.00}})";

  // The order's kitchen rows in id order, cancelled ones included, so a replacement shows up
  // beside the row it replaces. A row without an iFood line prints '-': a NULL there would make
  // the whole text NULL and group_concat would skip the row.
  std::string Lines(std::int64_t order) {
    return Query(
        "SELECT group_concat(name || 'x' || quantity || ':' || status || ':' || coalesce(ifood_line_id, '-'),"
        " ' | ') FROM (SELECT * FROM order_items WHERE order_id = " +
        std::to_string(order) + " ORDER BY id)");
  }
  void Apply(const corvanel::ifood::Event& e) { applyIFoodRevision(Context(), corvanel::ifood::Context{}, envClock(), e); }
  // Success gives "done", never an empty text, so a missing exception shows clearly in a failed
  // comparison.
  static std::string Failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "done";
  }
};

TEST_F(IFoodRevisionsTest, ARevisionReachesTheKitchenOnceAndStopsBeingPending) {
  const store::IFoodTicket t = Stored(1, ifoodDetailJSON(1, before), "CONFIRMED");
  const std::int64_t order = *t.OrderID;
  const corvanel::ifood::Event e = Revision(1, 1, metadata);
  // The event is in the inbox and not finished yet, which is what counts as pending.
  EXPECT_EQ(ifoodHasPendingRevision(Context(), t), Pending::Pending);

  // The metadata announces quantity 2 while the detail still says 1, so applying throws and must
  // leave the kitchen rows as they were.
  EXPECT_EQ(Failure([&] { Apply(e); }), corvanel::ifood::kRevisionNotReflected) << "iFood's detail still shows the old order";
  EXPECT_EQ(Lines(order), "Coxinhax1:pending:line-1 | Sucox1:pending:line-2");

  fake.SetOrder(ifoodOrder(1), ifoodDetailJSON(1, after));
  Apply(e);
  // The changed line is not edited in place: its old row is cancelled and a new row with quantity
  // 2 is added under the same iFood line id. The untouched line keeps its row.
  EXPECT_EQ(Lines(order), "Coxinhax1:cancelled:line-1 | Sucox1:pending:line-2 | Coxinhax2:pending:line-1");
  // One publication for two attempts: the failed one announced nothing.
  EXPECT_EQ(OrderEvents(), std::vector<std::int64_t>{order});
  const store::IFoodTicket revised = st.ifoodTickets.IFoodTicket(casa.ID, t.ID);
  EXPECT_EQ(revised.SubtotalCents, 2200);
  EXPECT_EQ(revised.Status, "CONFIRMED") << "a revision never changes the status";
  // Applying alone does not finish an event; the test does it here with success set to true, and
  // only then is the ticket expected to have nothing pending.
  st.ifoodInbox.FinishEvent(e.ID, true, e.CreatedAt);
  EXPECT_EQ(ifoodHasPendingRevision(Context(), t), Pending::None);

  // The same event again, and an older one: done without asking iFood.
  const std::size_t reads = Requests("order");
  Apply(e);
  // This event has its own id, so it is the earlier creation time, not a repeated id, that makes
  // it a no-op.
  corvanel::ifood::Event older = Revision(2, 1, metadata, "2026-12-16T05:29:00Z");
  Apply(older);
  EXPECT_EQ(Requests("order"), reads);
  EXPECT_EQ(OrderEvents().size(), 1u) << "nothing published again";
  EXPECT_EQ(Lines(order), "Coxinhax1:cancelled:line-1 | Sucox1:pending:line-2 | Coxinhax2:pending:line-1");
}

TEST_F(IFoodRevisionsTest, ForeignStaleAndOutOfEnvironmentEvents) {
  corvanel::ifood::Event foreign = Revision(1, 1, metadata);
  foreign.MerchantID = testing::kIFoodOtherMerchant;
  // No ticket exists for this order either, yet the failure is the invalid revision and not
  // NotFound: the merchant is checked ahead of the ticket.
  EXPECT_EQ(Failure([&] { Apply(foreign); }), kIFoodRevisionInvalid);
  corvanel::ifood::Event noTicket = Revision(2, 1, metadata);
  EXPECT_THROW(Apply(noTicket), store::NotFound) << "waits until the ticket exists";

  // An order of the other environment is done with no change.
  const store::IFoodTicket t = Stored(3, ifoodDetailJSON(3, before), "CONFIRMED");
  // The detail already shows the new quantity, so only the environment check can keep the kitchen
  // unchanged.
  fake.SetOrder(ifoodOrder(3), ifoodDetailJSON(3, after, false, true));
  // Called without a wrapper: an exception here would fail the test, so the order has to be
  // skipped quietly.
  Apply(Revision(3, 3, metadata));
  EXPECT_EQ(Lines(*t.OrderID), "Coxinhax1:pending:line-1 | Sucox1:pending:line-2");
  EXPECT_TRUE(OrderEvents().empty());
}

TEST_F(IFoodRevisionsTest, ADispatchedOwnFleetDeliveryIsRewrittenAndItsCourierTold) {
  const store::IFoodTicket ready = Stored(1, ifoodDetailJSON(1, before, true), "READY_TO_PICKUP");
  // The courier is queued while the ticket is still ready; storing it again as DISPATCHED then
  // gives a dispatched ticket that has a courier to tell.
  queueIFoodCourierDispatch(Context(), casa.ID, ready.ID, manager.user.ID, courier.user.ID);
  const store::IFoodTicket t = Stored(1, ifoodDetailJSON(1, before, true), "DISPATCHED");
  const std::string kitchen = Lines(*t.OrderID);

  fake.SetOrder(ifoodOrder(1), ifoodDetailJSON(1, after, true));
  const corvanel::ifood::Event e = Revision(1, 1, metadata);
  Apply(e);
  EXPECT_EQ(Lines(*t.OrderID), kitchen) << "the kitchen is left alone";
  EXPECT_TRUE(OrderEvents().empty());
  const store::IFoodTicket revised = st.ifoodTickets.IFoodTicket(casa.ID, t.ID);
  EXPECT_EQ(revised.Items[0].Quantity, 2);
  // Rewriting the items must not lose the delivery address.
  EXPECT_EQ(revised.Address, t.Address);
  EXPECT_EQ(CourierNotices(), std::vector<std::int64_t>{courier.user.ID});
  Apply(e);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(CourierNotices(), (std::vector<std::int64_t>{courier.user.ID, courier.user.ID}))
      << "a repeated event repeats the courier notice";
}

TEST_F(IFoodRevisionsTest, AStalledRevisionIsReportedOnceAndStillApplied) {
  const store::IFoodTicket t = Stored(1, ifoodDetailJSON(1, before), "CONFIRMED");
  const corvanel::ifood::Event e = Revision(1, 1, metadata);
  // The check at the top of the eighth pass sees seven failed attempts and still answers Pending;
  // the eighth failure turns the answer to Stalled.
  for (int attempt = 1; attempt <= 8; ++attempt) {
    EXPECT_EQ(ifoodHasPendingRevision(Context(), t), Pending::Pending) << attempt;
    EXPECT_THROW(Apply(e), corvanel::ifood::Error);
    // Recording the failure with false is what the stall count is built on.
    st.ifoodInbox.FinishEvent(e.ID, false, e.CreatedAt);
  }
  EXPECT_EQ(ifoodHasPendingRevision(Context(), t), Pending::Stalled);
  // Asked a second time so that the single log line below proves the warning is not repeated.
  EXPECT_EQ(ifoodHasPendingRevision(Context(), t), Pending::Stalled);
  const std::vector<std::string> warned =
      logw.Lines("iFood: alteração do pedido não confirmada pelo iFood; despacho liberado");
  // Asserted, not just expected, because the next lines read warned[0].
  ASSERT_EQ(warned.size(), 1u) << "once per event";
  EXPECT_NE(warned[0].find("ticket_id=" + std::to_string(t.ID)), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("event_id=" + e.ID), std::string::npos) << warned[0];

  fake.SetOrder(ifoodOrder(1), ifoodDetailJSON(1, after));
  // A stalled event is not a dead one: once the detail shows the change, the same event applies
  // normally.
  Apply(e);
  EXPECT_EQ(st.ifoodTickets.IFoodTicket(casa.ID, t.ID).SubtotalCents, 2200) << "the detail caught up";
}

}  // namespace
}  // namespace corvanel::web::ifood
