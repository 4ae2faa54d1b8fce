// The kitchen display's store on a real database: the dishes with their
// stations, the orders that recently left a station, the shift's figures
// with split orders, the single-line wrappers and the end of a device
// session.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sqlitestore/order_test_util.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

// Gives each test two stations with one dish each, so one order always has a line at both. The
// helpers write rows directly in SQL, past the state machine, which lets a test pin exact times
// and states; line status and order status are therefore set separately and must be kept
// consistent by the test.
class KitchenStoreTest : public OrderStoreTest {
 protected:
  void SetUp() override {
    // The base fixture must run first, because est is already used by the next statement.
    OrderStoreTest::SetUp();
    // Takes the station the base fixture left behind; the Bar inserted next gets the highest id,
    // so MAX(id) finds it.
    cozinha = scalar("SELECT MIN(id) FROM production_stations WHERE establishment_id = " + id(est));
    exec("INSERT INTO production_stations (establishment_id, name, sort_order) VALUES (" + id(est) + ", 'Bar', 9)");
    bar = scalar("SELECT MAX(id) FROM production_stations");
    bebidas = newCategory(est, "Bebidas");
    exec("UPDATE menu_categories SET station_id = " + id(bar) + " WHERE id = " + id(bebidas));
    prato = newItem("Prato", 3000);
    suco = newItem("Suco", 800, std::nullopt, bebidas);
  }

  // An order of one Prato (Cozinha) and one Suco (Bar), created at `at`.
  std::int64_t order(const std::string& at) {
    // The order is placed through the store first and then backdated, since its creation time is
    // the start of the preparation time.
    const std::int64_t o =
        guestOrder(cart({{.ItemID = prato, .Quantity = 1}, {.ItemID = suco, .Quantity = 1}})).ID;
    exec("UPDATE orders SET created_at = '" + at + "' WHERE id = " + id(o));
    return o;
  }
  // Sets the order's lines of `station` (all without one) to `status`, ready at `readyAt`.
  void lines(std::int64_t o, std::optional<std::int64_t> station, const std::string& status,
             const std::string& readyAt = "") {
    // An omitted readyAt writes NULL and so clears an earlier time. Without a station the last
    // condition is dropped and every line of the order changes.
    exec("UPDATE order_items SET status = '" + status + "', ready_at = " +
         (readyAt.empty() ? std::string("NULL") : "'" + readyAt + "'") + " WHERE order_id = " + id(o) +
         (station ? " AND station_id = " + id(*station) : std::string()));
  }
  void orderState(std::int64_t o, const std::string& status, const std::string& closedAt = "") {
    exec("UPDATE orders SET status = '" + status + "', closed_at = " +
         (closedAt.empty() ? std::string("NULL") : "'" + closedAt + "'") + " WHERE id = " + id(o));
  }
  // Keeps the ids in the order the store returned them, so comparing vectors also checks the
  // sorting. With a station given, it also checks that each returned view holds just that
  // station's lines.
  std::vector<std::int64_t> recent(std::optional<std::int64_t> station, const std::string& since, int limit = 30,
                                   bool confirmation = false) {
    std::vector<std::int64_t> ids;
    for (const store::OrderView& v :
         store.kitchen.KitchenRecentOrders(est, station, confirmation, parseTime(since), limit)) {
      ids.push_back(v.ID);
      for (const store::OrderItemView& l : v.Items) {
        if (station) {
          EXPECT_EQ(l.StationID, station) << "order " << v.ID;
        }
      }
    }
    return ids;
  }

  std::int64_t cozinha = 0, bar = 0, bebidas = 0, prato = 0, suco = 0;
};

// The sort orders 0, 1 and 5 put Pratos before Bebidas, which sorting by name would reverse, so
// the test tells the two apart.
TEST_F(KitchenStoreTest, MenuNamesEachDishsStationInMenuOrder) {
  const std::int64_t sobremesas = newCategory(est, "Sobremesas");
  exec("UPDATE menu_categories SET sort_order = 5 WHERE id = " + id(sobremesas));
  exec("UPDATE menu_categories SET sort_order = 1 WHERE id = " + id(bebidas));
  // A stock of 0 makes the dish out of stock while its available flag stays on; Suco below is the
  // opposite case, switched off by hand.
  const std::int64_t pudim = newItem("Pudim", 900, 0, sobremesas);
  exec("UPDATE menu_items SET available = 0 WHERE id = " + id(suco));

  // Pratos (sort 0, station unset: the first active station), Bebidas (Bar), Sobremesas.
  exec("UPDATE menu_categories SET station_id = NULL WHERE id = " + id(category));
  std::vector<store::KitchenMenuItem> menu = store.kitchen.KitchenMenu(est);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].ID, prato);
  EXPECT_EQ(menu[0].Category, "Pratos");
  EXPECT_EQ(menu[0].StationID, cozinha);
  EXPECT_FALSE(menu[0].SoldOut());
  EXPECT_EQ(menu[1].ID, suco);
  EXPECT_EQ(menu[1].StationID, bar);
  EXPECT_TRUE(menu[1].SoldOut());
  EXPECT_EQ(menu[2].ID, pudim);
  EXPECT_TRUE(menu[2].Available);
  EXPECT_TRUE(menu[2].OutOfStock());

  // An inactive station falls back to the first active one; none left: no station.
  exec("UPDATE production_stations SET active = 0 WHERE id = " + id(bar));
  // Index 1 is still Suco: switching stations off changes the station a dish resolves to, not its
  // place in the menu.
  EXPECT_EQ(store.kitchen.KitchenMenu(est)[1].StationID, cozinha);
  exec("UPDATE production_stations SET active = 0 WHERE id = " + id(cozinha));
  EXPECT_EQ(store.kitchen.KitchenMenu(est)[1].StationID, std::nullopt);
}

// Uses four orders around a window starting at 10:00. For the Cozinha the open order comes first
// with 11:50, then the delivered one closed at 11:40; the other two must not appear.
TEST_F(KitchenStoreTest, RecentOrdersLeftTheStationLatestFirst) {
  // Open, its Cozinha part ready at 11:50 and the Bar still pending.
  const std::int64_t open = order("2025-03-09T11:00:00.000Z");
  lines(open, cozinha, "ready", "2025-03-09T11:50:00.000Z");
  orderState(open, "preparing");
  // Delivered at 11:40 and at 09:00 (before the window).
  const std::int64_t delivered = order("2025-03-09T11:10:00.000Z");
  lines(delivered, std::nullopt, "delivered", "2025-03-09T11:30:00.000Z");
  orderState(delivered, "delivered", "2025-03-09T11:40:00.000Z");
  const std::int64_t early = order("2025-03-09T08:00:00.000Z");
  orderState(early, "cancelled", "2025-03-09T09:00:00.000Z");
  // Closed inside the window but created more than 31 days before it.
  const std::int64_t old = order("2025-02-01T08:00:00.000Z");
  orderState(old, "cancelled", "2025-03-09T11:45:00.000Z");

  EXPECT_EQ(recent(cozinha, "2025-03-09T10:00:00.000Z"), (std::vector<std::int64_t>{open, delivered}));
  // The Bar's line of the open order is still pending, so that order has not left the Bar. Without
  // a station it is missing too, because one of its lines is unfinished.
  EXPECT_EQ(recent(bar, "2025-03-09T10:00:00.000Z"), (std::vector<std::int64_t>{delivered}));
  EXPECT_EQ(recent(std::nullopt, "2025-03-09T10:00:00.000Z"), (std::vector<std::int64_t>{delivered}));
  // The open order has no time bound; the limit keeps the latest.
  EXPECT_EQ(recent(cozinha, "2025-03-09T11:55:00.000Z"), (std::vector<std::int64_t>{open}));
  // The limit applies after sorting, so 1 keeps the 11:50 order and drops the 11:40 one.
  EXPECT_EQ(recent(cozinha, "2025-03-09T10:00:00.000Z", 1), (std::vector<std::int64_t>{open}));
  EXPECT_EQ(recent(cozinha, "2025-03-09T10:00:00.000Z", 0).size(), 2u);  // out of range: 30
  // Unconfirmed orders are left out while confirmation is required.
  exec("UPDATE orders SET confirmed_at = '2025-03-09T11:00:00.000Z' WHERE id = " + id(delivered));
  // Only the delivered order was given a confirmation time, so the open one, first in the lists
  // above, drops out.
  EXPECT_EQ(recent(cozinha, "2025-03-09T10:00:00.000Z", 30, true), (std::vector<std::int64_t>{delivered}));
}

// An order and the one split from it form one unit, running from the earliest creation to the
// latest ready line: 11:00 to 11:30, or 1800 seconds.
TEST_F(KitchenStoreTest, StatsCountASplitOrderOnceFromItsFirstCreation) {
  const std::int64_t first = order("2025-03-09T11:00:00.000Z");
  lines(first, std::nullopt, "ready", "2025-03-09T11:20:00.000Z");
  orderState(first, "ready");
  const std::int64_t split = order("2025-03-09T11:05:00.000Z");
  // This link is what joins the two; the split's own 11:05 creation must not shorten the time to
  // 25 minutes.
  exec("UPDATE orders SET split_from = " + id(first) + " WHERE id = " + id(split));
  lines(split, std::nullopt, "delivered", "2025-03-09T11:30:00.000Z");
  orderState(split, "delivered", "2025-03-09T11:31:00.000Z");
  // 10 minutes, with its cancelled line left out.
  const std::int64_t quick = order("2025-03-09T12:00:00.000Z");
  lines(quick, cozinha, "ready", "2025-03-09T12:10:00.000Z");
  lines(quick, bar, "cancelled");
  orderState(quick, "ready");
  // Still preparing at the Bar.
  const std::int64_t busy = order("2025-03-09T12:00:00.000Z");
  lines(busy, cozinha, "ready", "2025-03-09T12:05:00.000Z");
  // Unfinished at the Bar, this order counts for the Cozinha alone, with 300 seconds from 12:00 to
  // 12:05.
  lines(busy, bar, "preparing");
  orderState(busy, "preparing");

  struct Case {
    std::optional<std::int64_t> station;
    std::string since;
    std::int64_t count;
    std::optional<double> avg;
  };
  // In the first case the window opens at 11:25, after the first order's lines were ready at
  // 11:20, yet the pair counts because its last line came at 11:30; with 600 seconds for the quick
  // order the average is 1200. From 11:35 the pair is gone. The Cozinha then averages 600 and 300
  // to 450, and the Bar has just the pair, since its other two lines are cancelled or preparing.
  // An empty window has no average rather than zero.
  for (const Case& c : {
           Case{std::nullopt, "2025-03-09T11:25:00.000Z", 2, (1800.0 + 600.0) / 2},
           Case{std::nullopt, "2025-03-09T11:35:00.000Z", 1, 600.0},
           Case{cozinha, "2025-03-09T11:35:00.000Z", 2, (600.0 + 300.0) / 2},
           Case{bar, "2025-03-09T11:25:00.000Z", 1, 1800.0},
           Case{std::nullopt, "2025-03-09T13:00:00.000Z", 0, std::nullopt},
       }) {
    const store::KitchenStats stats = store.kitchen.KitchenStats(est, c.station, false, parseTime(c.since));
    EXPECT_EQ(stats.ReadyOrders, c.count) << c.since;
    // This has to be an ASSERT: it ends the test on a mismatch, so the dereference below never
    // meets an empty optional.
    ASSERT_EQ(stats.AvgPrepSeconds.has_value(), c.avg.has_value()) << c.since;
    if (c.avg) {
      EXPECT_NEAR(*stats.AvgPrepSeconds, *c.avg, 0.01) << c.since;
    }
  }
  // Unconfirmed orders do not count while confirmation is required.
  EXPECT_EQ(store.kitchen.KitchenStats(est, std::nullopt, true, parseTime("2025-03-09T11:25:00.000Z")).ReadyOrders, 0);
}

// Walks one line through the pizza flow and one through the plain flow of the same order, so the
// steps depend on the state left by those before.
TEST_F(KitchenStoreTest, LineActionsGoThroughTheStateMachine) {
  exec("UPDATE production_stations SET pizza_flow = 1 WHERE id = " + id(cozinha));
  const store::OrderView o = guestOrder(cart({{.ItemID = prato, .Quantity = 1}, {.ItemID = suco, .Quantity = 1}}));
  // Relies on the order's lines keeping the sequence of the cart.
  const std::int64_t pizza = o.Items[0].ID, juice = o.Items[1].ID;
  const std::int64_t other = guestOrder(cart({{.ItemID = suco, .Quantity = 1}})).Items[0].ID;

  // An unknown step name is refused, and so is a known one out of turn: the oven cannot come
  // before assembly. Both leave the line unchanged for the loop below.
  EXPECT_THROW(store.kitchen.AdvanceProductionItem(est, o.ID, pizza, std::nullopt, "forno", "KDS", clock), Conflict);
  EXPECT_THROW(store.kitchen.AdvanceProductionItem(est, o.ID, pizza, std::nullopt, "oven", "KDS", clock), Conflict);
  // The line exists but belongs to another order, which counts as not found rather than as a
  // conflict.
  EXPECT_THROW(store.kitchen.ReadyOrderItem(est, o.ID, other, std::nullopt, "KDS", clock), NotFound);
  EXPECT_THROW(store.kitchen.ReadyOrderItem(est, o.ID, pizza, std::nullopt, "KDS", clock), Conflict);
  // The sequence matters, and reaching packing, the last step, is what makes the line ready and
  // records Ana as the actor.
  for (const char* step : {"assembly", "oven", "packing"})
    store.kitchen.AdvanceProductionItem(est, o.ID, pizza, cozinha, step, "Ana", clock);
  // In SQLite joining with NULL gives NULL, so this matches only when all three columns are
  // filled.
  EXPECT_EQ(text("SELECT status || '/' || production_step || '/' || ready_actor FROM order_items WHERE id = " +
                 id(pizza)),
            "ready/packing/Ana");
  // A station filter keeps the Bar's line out of reach.
  store.orders.StartStationItems(est, o.ID, bar, "KDS", clock);
  EXPECT_THROW(store.kitchen.ReadyOrderItem(est, o.ID, juice, cozinha, "KDS", clock), Conflict);
  EXPECT_EQ(store.kitchen.ReadyOrderItem(est, o.ID, juice, bar, "KDS", clock).Status, "ready");
  // Station recall takes back only that station's ready lines.
  const store::OrderView back = store.kitchen.RecallStationItems(est, o.ID, cozinha, "KDS", clock);
  EXPECT_EQ(back.Items[0].Status, "preparing");
  // A recall changes the status but keeps the production step, so the pizza does not start again
  // at assembly.
  EXPECT_EQ(back.Items[0].ProductionStep, "packing");
  EXPECT_EQ(back.Items[1].Status, "ready");
  // Nothing at the Cozinha is ready any more, so a repeated recall is a conflict, not a silent
  // success.
  EXPECT_THROW(store.kitchen.RecallStationItems(est, o.ID, cozinha, "KDS", clock), Conflict);
  EXPECT_EQ(store.kitchen.RecallOrderItem(est, o.ID, juice, std::nullopt, "KDS", clock).Status, "preparing");
}

// Two devices share a link, so the second shows that ending one session spares the other. The
// result tells whether a session was removed: a wrong link and a repeated call both give false.
TEST_F(KitchenStoreTest, EndTVSessionDeletesOnlyThatDeviceOnThatLink) {
  store.tvDevices.IssueTVSession("device-a", "link-1", std::nullopt, clock + 24h);
  store.tvDevices.IssueTVSession("device-b", "link-1", std::nullopt, clock + 24h);
  EXPECT_FALSE(store.tvDevices.EndTVSession("device-a", "link-2"));
  EXPECT_TRUE(store.tvDevices.EndTVSession("device-a", "link-1"));
  EXPECT_FALSE(store.tvDevices.EndTVSession("device-a", "link-1"));
  EXPECT_THROW(store.tvDevices.TVSession("device-a", "link-1", clock), NotFound);
  // The session was issued for 24 hours from clock, so reading it at clock is well before its
  // expiry.
  EXPECT_NO_THROW(store.tvDevices.TVSession("device-b", "link-1", clock));
}

}  // namespace
}  // namespace corvanel::store::sqlite
