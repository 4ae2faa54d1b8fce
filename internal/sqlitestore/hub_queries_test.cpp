// The waiters' tables overview and the orders-by-staff report.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sqlitestore/order_test_util.h"
#include "sqlitestore/orders.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

// The fixture drives the order store and the table overview on the fixture's clock. Calls go in by
// plain SQL, orders through the store.
class HubQueriesTest : public OrderStoreTest {
 protected:
  void SetUp() override {
    OrderStoreTest::SetUp();
    // The report tests place orders through staffOrder, so staff orders are switched on next to
    // orders as a whole.
    settings(R"({"orders_enabled":true,"staff_orders_enabled":true})");
  }

  // An establishmentID of 0 stands for est. The row is written straight to the table, so a test
  // can start a call in a later status such as "done". Type and status are pasted into the SQL
  // unescaped and must not contain a quote.
  void call(std::int64_t tableID, const std::string& type, const std::string& status = "pending",
            std::int64_t establishmentID = 0) {
    exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at) VALUES (" +
         id(establishmentID ? establishmentID : est) + ", " + id(tableID) + ", '" + type + "', '" + status +
         "', '2025-03-09T11:00:00.000Z')");
  }

  store::OrderView change(std::int64_t order, OrderAction action, OrderChange c = {}) {
    // The caller's c.Now is overwritten, so a change made here happens at the fixture's clock, and
    // a test moves time by moving clock.
    c.Now = clock;
    return changeOrder(store.SharedContext(), {}, est, order, action, std::nullopt, 0, c);
  }

  // The window is built around clock at the moment of the call. Once a test has moved clock by
  // more than an hour, orders made earlier fall outside it.
  reports::ReportFilter period() const {
    return reports::ReportFilter{.EstablishmentID = est, .From = clock - 1h, .To = clock + 1h};
  }
};

TEST_F(HubQueriesTest, OverviewListsActiveTablesWithWhatIsOpen) {
  const std::int64_t salao = store.establishments.CreateSector(est, "Salão").ID;
  const store::Table ten = store.tables.CreateTable(est, "10");
  const store::Table two = store.tables.CreateTable(est, "2");
  const store::Table a1 = store.tables.CreateTable(est, "A1");
  const store::Table off = store.tables.CreateTable(est, "3");
  const store::Table gone = store.tables.CreateTable(est, "4");
  // Passing false makes table "3" inactive. It keeps its row but must be absent from the labels
  // below.
  store.tables.UpdateTable(est, off.ID, "3", false);
  call(gone.ID, "waiter");  // history: deleting archives it
  store.tables.DeleteTable(est, gone.ID);
  // Table "2" alone gets a sector, so the rows for "10" and "A1" also check that a table without
  // one reads back with the default sector fields.
  store.establishments.SetTableSector(est, two.ID, salao);

  call(two.ID, "bill");
  // An acknowledged call still counts as open: with the pending bill above it makes OpenCalls 2.
  call(two.ID, "waiter", "acknowledged");
  // Finished calls leave no trace in the overview. Table "10" must show no open call and no
  // requested bill although a bill call exists for it.
  call(ten.ID, "waiter", "done");
  call(ten.ID, "bill", "done");
  const std::int64_t item = newItem("Prato", 1000);
  const store::OrderView open =
      store.orders.CreateOrder({}, est, two.ID, cart({{.ItemID = item, .Quantity = 1}}), clock);
  const store::OrderView closed =
      store.orders.CreateOrder({}, est, two.ID, cart({{.ItemID = item, .Quantity = 1}}), clock);
  // Of the two orders on table "2" this one is cancelled, so OpenOrders must be 1.
  store.orders.CancelOrder(est, closed.ID, newUser("Bia"), "", clock);
  (void)open;

  // Another establishment's table and call never show.
  const std::int64_t bar = store.establishments.CreateEstablishment("Bar", "bar").ID;
  call(store.tables.CreateTable(bar, "1").ID, "bill", "pending", bar);

  const std::vector<store::TableOverview> rows = store.tables.TableOverview(est);
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.push_back(r.Label);
  // Numbers sort by value, so "2" comes before "10", which plain text order would reverse; labels
  // that do not start with a digit follow. "Mesa 2" is not created in this test and comes from the
  // fixture's setup.
  EXPECT_EQ(labels, (std::vector<std::string>{"2", "10", "A1", "Mesa 2"}));
  // Whole rows are compared, so a field left out of the expected value must hold its default.
  EXPECT_EQ(rows[0], (store::TableOverview{.ID = two.ID, .Label = "2", .SectorID = salao, .SectorName = "Salão",
                                           .OpenOrders = 1, .OpenCalls = 2, .BillRequested = true}));
  EXPECT_EQ(rows[1], (store::TableOverview{.ID = ten.ID, .Label = "10"}));
  EXPECT_EQ(rows[2], (store::TableOverview{.ID = a1.ID, .Label = "A1"}));
  EXPECT_TRUE(store.tables.TableOverview(bar).size() == 1 && store.tables.TableOverview(bar)[0].BillRequested);
}

// Four orders by Ana must be counted here, made from five staff rows, and the revenue must come
// from served lines, not from order totals.
TEST_F(HubQueriesTest, ReportCountsASplitOrderOnceAndSellsOnlyServedLines) {
  const std::int64_t ana = newUser("Ana");
  const std::int64_t prato = newItem("Prato", 1000);
  const std::int64_t vinho = newItem("Vinho", 2500);

  // An order split across two tables: one part delivered, the other
  // cancelled. It is one delivered order; the cancelled part sold nothing.
  const store::OrderView first = staffOrder(ana, cart({{.ItemID = prato, .Quantity = 2}}));
  const store::OrderView sibling = staffOrder(ana, cart({{.ItemID = vinho, .Quantity = 1}}));
  // staffOrder makes two independent orders, so the link that marks the second as a part of the
  // first is set by SQL.
  exec("UPDATE orders SET split_from = " + id(first.ID) + " WHERE id = " + id(sibling.ID));
  change(first.ID, OrderAction::Start);
  change(first.ID, OrderAction::Ready);
  store.orders.DeliverOrder(est, first.ID, ana, clock);
  store.orders.CancelOrder(est, sibling.ID, ana, "", clock);

  // An order the expiry closes with one ready line of 1000 and one line of
  // 2500 never made: delivered, and 1000 sold, though its total says 3500.
  const store::OrderView expired = staffOrder(ana, cart({{.ItemID = prato, .Quantity = 1}, {.ItemID = vinho, .Quantity = 1}}));
  change(expired.ID, OrderAction::Start);
  // Naming one item makes just that line ready. Items[0] has to be the 1000 line, the first in the
  // cart, for the expected revenue to hold.
  change(expired.ID, OrderAction::Ready, {.Items = {expired.Items[0].ID}});

  // Still open, and a plain cancelled one.
  staffOrder(ana, cart({{.ItemID = prato, .Quantity = 1}}));
  store.orders.CancelOrder(est, staffOrder(ana, cart({{.ItemID = prato, .Quantity = 1}})).ID, ana, "", clock);
  // Guest orders never count.
  store.orders.DeliverOrder(
      est,
      [&] {
        // Were this guest order counted, it would add one delivered order and 3 x 1000 to the
        // figures.
        const store::OrderView g = guestOrder(cart({{.ItemID = prato, .Quantity = 3}}));
        change(g.ID, OrderAction::Start);
        return change(g.ID, OrderAction::Ready).ID;
      }(),
      ana, clock);

  // The creation instant is kept because the report is asked for after clock has moved. A window
  // around the new clock would start six hours after these orders and miss them.
  const Time created = clock;
  clock += 7h;
  const store::ExpiredOrders swept = store.orders.ExpireOrders(clock, 6);
  ASSERT_EQ(swept.Orders.size(), 2u);  // the expired order and the open one
  // The expiry leaves the stored total at 1000 + 2500, so a report that summed total_cents would
  // show 2500 too much.
  EXPECT_EQ(scalar("SELECT total_cents FROM orders WHERE id = " + id(expired.ID)), 3500);

  reports::ReportFilter f{.EstablishmentID = est, .From = created - 1h, .To = created + 1h};
  // Orders: the split pair as one, the expired, the open and the plain cancelled one, 4 in all.
  // Delivered are the split pair and the expired order; the other two end cancelled, the open one
  // by the sweep. Revenue is 2 x 1000 from the split order plus the one ready line of 1000.
  EXPECT_EQ(store.orders.OrderReportByStaff(f),
            (std::vector<store::StaffOrderReportRow>{{.UserID = ana,
                                                      .Name = "Ana",
                                                      .Orders = 4,
                                                      .Delivered = 2,
                                                      .Cancelled = 2,
                                                      .Open = 0,
                                                      .RevenueCents = 2000 + 1000}}));
}

TEST_F(HubQueriesTest, ReportRowsByAuthorPeriodAndSector) {
  const std::int64_t ana = newUser("Ana");
  const std::int64_t bia = newUser("Bia");
  const std::int64_t gone1 = newUser("Caio");
  const std::int64_t gone2 = newUser("Duda");
  const std::int64_t item = newItem("Prato", 1000);
  const std::int64_t varanda = store.establishments.CreateSector(est, "Varanda").ID;
  const store::Table fora = store.tables.CreateTable(est, "Fora");
  store.establishments.SetTableSector(est, fora.ID, varanda);

  staffOrder(ana, cart({{.ItemID = item, .Quantity = 1}}));
  // The order needs the table in the sector, which staffOrder does not take, so it is created
  // directly. StaffAuthor is what credits it to Ana.
  store.orders.CreateOrder(store::OrderContext{.StaffAuthor = ana}, est, fora.ID,
                           cart({{.ItemID = item, .Quantity = 1}}), clock);
  staffOrder(bia, cart({{.ItemID = item, .Quantity = 1}}));
  staffOrder(gone1, cart({{.ItemID = item, .Quantity = 1}}));
  staffOrder(gone2, cart({{.ItemID = item, .Quantity = 1}}));
  staffOrder(gone2, cart({{.ItemID = item, .Quantity = 1}}));
  // The orders outlive their authors. Nothing in them names the deleted users any more, so the
  // report cannot tell the two apart.
  exec("DELETE FROM users WHERE id IN (" + id(gone1) + ", " + id(gone2) + ")");

  using Row = store::StaffOrderReportRow;
  // The orders of both deleted users share one row with UserID 0 and a dash as name: 1 + 2 = 3.
  // Comparing vectors also fixes the order of the rows.
  EXPECT_EQ(store.orders.OrderReportByStaff(period()),
            (std::vector<Row>{{.UserID = 0, .Name = "—", .Orders = 3, .Open = 3},
                              {.UserID = ana, .Name = "Ana", .Orders = 2, .Open = 2},
                              {.UserID = bia, .Name = "Bia", .Orders = 1, .Open = 1}}));

  reports::ReportFilter f = period();
  // The sector narrows the orders, not just the columns: Ana keeps one of her two, and authors
  // with no order there get no row instead of a row of zeros.
  f.SectorID = varanda;
  EXPECT_EQ(store.orders.OrderReportByStaff(f),
            (std::vector<Row>{{.UserID = ana, .Name = "Ana", .Orders = 1, .Open = 1}}));

  struct periodCase {
    const char* name;
    Time from, to;
  };
  // The orders were all made at clock. To is exclusive, so a period that ends at clock misses
  // them, and an empty or reversed period gives an empty report instead of an error.
  for (const periodCase& c : {periodCase{"From equal to To", clock, clock},
                              periodCase{"From after To", clock + 1h, clock - 1h},
                              periodCase{"To at the creation instant", clock - 1h, clock},
                              periodCase{"From just after it", clock + 1ms, clock + 1h}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store.orders.OrderReportByStaff({.EstablishmentID = est, .From = c.from, .To = c.to}).empty());
  }
  // The same window under another establishment id yields no rows.
  EXPECT_TRUE(
      store.orders.OrderReportByStaff({.EstablishmentID = est + 1, .From = clock - 1h, .To = clock + 1h}).empty());
}

}  // namespace
}  // namespace corvanel::store::sqlite
