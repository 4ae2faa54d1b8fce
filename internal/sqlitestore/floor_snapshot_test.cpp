// The live floor on a real database: what each table shows (order counts by
// state, calls, the open bill with live totals) and since when it counts as
// occupied.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sqlitestore/bill_test_util.h"
#include "store/floor.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::minutes;

class FloorSnapshotTest : public BillStoreTest {
 protected:
  void SetUp() override {
    BillStoreTest::SetUp();
    clock = parseTime("2025-03-09T20:00:00.000Z");
  }

  static const FloorTableState& find(const store::FloorSnapshot& s, std::int64_t id) {
    for (const auto& t : s.Tables) {
      if (t.ID == id) return t;
    }
    throw std::runtime_error("table not in snapshot");
  }

  void call(std::int64_t tableID, const std::string& type, const std::string& status) {
    exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at) VALUES (" + id(est) + ", " +
         id(tableID) + ", '" + type + "', '" + status + "', '2025-03-09T19:00:00.000Z')");
  }
};

TEST_F(FloorSnapshotTest, CountsCallsBillsAndOccupation) {
  // Orders without a bill on "Mesa 1": one confirmed pending, one not, one in
  // preparation, one ready; a delivered and a cancelled one count for nothing.
  settings(R"({"orders_enabled":true,"bills_enabled":false})");
  const store::Table one = store.tables.CreateTable(est, "Mesa 1");
  const store::Table free = store.tables.CreateTable(est, "Mesa 10");
  clock = parseTime("2025-03-09T18:00:00.000Z");
  const store::OrderView delivered = order(one.ID);  // the oldest, but no longer open
  setOrderStatus(delivered.ID, "delivered");
  clock = parseTime("2025-03-09T18:30:00.000Z");
  const store::OrderView confirmed = order(one.ID);
  exec("UPDATE orders SET confirmed_at = '2025-03-09T18:31:00.000Z' WHERE id = " + id(confirmed.ID));
  clock = parseTime("2025-03-09T18:40:00.000Z");
  order(one.ID);
  setOrderStatus(order(one.ID).ID, "preparing");
  setOrderStatus(order(one.ID).ID, "ready");
  setOrderStatus(order(one.ID).ID, "cancelled");
  call(one.ID, "waiter", "acknowledged");
  call(one.ID, "bill", "pending");
  call(free.ID, "waiter", "done");

  // "Mesa 2" has an open bill opened after its oldest open order: the bill's
  // opening time wins.
  clock = parseTime("2025-03-09T19:00:00.000Z");
  order(table.ID, 2);  // without a bill until the bill below adopts it
  settings(R"({"orders_enabled":true})");
  const std::int64_t bill =
      store.bills.OpenBill(est, table.ID, 3, waiter, parseTime("2025-03-09T19:30:00.000Z")).Bill.ID;
  pay(bill, 500);

  const store::FloorSnapshot snap = store.floor.FloorSnapshot(est);
  ASSERT_EQ(snap.Tables.size(), 3u);
  EXPECT_EQ(snap.Tables[0].ID, one.ID);  // "Mesa 1", "Mesa 2", then "Mesa 10"
  EXPECT_EQ(snap.Tables[2].ID, free.ID);
  ASSERT_EQ(snap.Plans.size(), 1u);  // only the no-sector plan
  EXPECT_EQ(snap.Plans[0], (FloorPlan{std::nullopt, "", 12, 8}));

  const FloorTableState& t1 = find(snap, one.ID);
  EXPECT_EQ(t1.PendingOrders, 2);
  EXPECT_EQ(t1.UnconfirmedOrders, 1);
  EXPECT_EQ(t1.PreparingOrders, 1);
  EXPECT_EQ(t1.ReadyOrders, 1);
  EXPECT_EQ(t1.WaiterCalls, 1);
  EXPECT_TRUE(t1.BillRequested);
  EXPECT_FALSE(t1.Bill);
  EXPECT_EQ(t1.OccupiedSince, parseTime("2025-03-09T18:30:00.000Z"));
  EXPECT_FALSE(t1.X);

  const FloorTableState& t2 = find(snap, table.ID);
  ASSERT_TRUE(t2.Bill);
  EXPECT_EQ(t2.Bill->ID, bill);
  EXPECT_EQ(t2.Bill->People, 3);
  EXPECT_EQ(t2.Bill->Totals.SubtotalCents, 2000);
  EXPECT_EQ(t2.Bill->Totals.PaidCents, 500);
  EXPECT_EQ(t2.Bill->Totals.BalanceCents, t2.Bill->Totals.TotalCents - 500);
  EXPECT_EQ(t2.OccupiedSince, parseTime("2025-03-09T19:30:00.000Z"));
  EXPECT_EQ(t2.PendingOrders, 1);

  const FloorTableState& t3 = find(snap, free.ID);
  EXPECT_EQ(t3.WaiterCalls, 0);
  EXPECT_FALSE(t3.BillRequested);
  EXPECT_FALSE(t3.Bill);
  EXPECT_FALSE(t3.OccupiedSince);
}

TEST_F(FloorSnapshotTest, PlacementsAndSectorsAsTheLayout) {
  const std::int64_t user = waiter;
  exec("UPDATE users SET role = 'admin' WHERE id = " + id(user));
  const std::int64_t sector = store.establishments.CreateSector(est, "Varanda").ID;
  store.tables.UpdateTable(est, table.ID, "Mesa 2", true, SectorChange{sector});
  store.floor.SaveFloorPlan(est, FloorPlanInput{sector, 10, 6, {FloorTableInput{table.ID, 1, 2, 3, 2, "round", 4}}},
                            user, clock);
  const store::FloorSnapshot snap = store.floor.FloorSnapshot(est);
  const store::FloorLayout layout = store.floor.FloorLayout(est);
  EXPECT_EQ(snap.Plans, layout.Plans);
  ASSERT_EQ(snap.Tables.size(), 1u);
  EXPECT_EQ(static_cast<const FloorTable&>(snap.Tables[0]), layout.Tables[0]);
  EXPECT_EQ(snap.Tables[0].X, 1);
}

}  // namespace
}  // namespace corvanel::store::sqlite
