// The order and sales reports over a real database: order groups of split
// orders, cancelled lines and orders, open orders, removed menu items, guest
// visits, business days and the top items' limit.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sqlitestore/reports_test_util.h"
#include "timezone/timezone.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::minutes;

// Checks the order and sales reports by writing orders, lines, bills and calls into a database and
// comparing what the reports return with figures worked out by hand. The fixture's helpers insert
// the rows, with times given as seconds after a base of noon UTC on Monday 2 March 2026, and the
// tests then call the reports with a filter around that base. Most expectations compare whole
// rows, so a wrong count, name or order shows up as well as a wrong sum.
class OrderReportsTest : public ReportsTest {
 protected:
  // The price given here does not matter to the reports, which value a line by the unit price
  // recorded on it.
  std::int64_t menuItem(const std::string& name, const std::string& category) {
    exec("INSERT OR IGNORE INTO menu_categories (establishment_id, name) VALUES (" + n(est) + ", " + q(category) + ")");
    // An ignored insert adds no row, so the category's id is looked up by name instead of being
    // taken from `lastID`.
    const std::int64_t cat =
        scalar("SELECT id FROM menu_categories WHERE establishment_id = " + n(est) + " AND name = " + q(category));
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + n(est) + ", " + n(cat) +
         ", " + q(name) + ", 100)");
    return lastID();
  }
  // Without a zone the hours and days are UTC; orders of a table belong to one visit while the
  // pauses stay within 90 minutes.
  SalesReport sales(const reports::ReportFilter& f) { return store.reports.OrderReportSales(f, nullptr, minutes(90)); }

  std::int64_t mesa = table("Mesa 1");
  std::int64_t mesa2 = table("Mesa 2");
};

// One line of 1000 in the root and two pieces at 1000 in the part give 3000 for a single order,
// though the parts sit on different tables.
TEST_F(OrderReportsTest, SplitOrderIsOneGroupWithBothValues) {
  const std::int64_t pastel = menuItem("Pastel", "Salgados");
  const std::int64_t root = order({.table = mesa, .created = 0, .closed = 900});
  item({.order = root, .name = "Pastel", .price = 1000, .menuItem = pastel, .started = 60, .ready = 300});
  const std::int64_t part = order({.table = mesa2, .created = 120, .closed = 1200, .splitFrom = root});
  item({.order = part,
        .name = "Pastel",
        .price = 1000,
        .quantity = 2,
        .menuItem = pastel,
        .ready = 600,
        .created = 120});
  // A cancelled line inside a delivered part: its 500 goes to the cancelled value and never into
  // revenue, top items or stations.
  item({.order = part, .name = "Suco", .price = 500, .status = "cancelled"});

  const store::OrderReportSummary s = store.reports.OrderReportSummary(filter());
  EXPECT_EQ(s.Total, 1);
  EXPECT_EQ(s.Delivered, 1);
  EXPECT_EQ(s.RevenueCents, 3000);
  EXPECT_EQ(s.CancelledItemCents, 500);
  // The group is created at min(0, 120) = 0, ready at max(300, 600) = 600 and closed at max(900,
  // 1200) = 1200, so both spans are 600 seconds. They are compared with a tolerance because
  // `julianday` works in fractions of a day.
  ASSERT_TRUE(s.AvgPrepSeconds && s.AvgDeliverySeconds);
  EXPECT_NEAR(*s.AvgPrepSeconds, 600, 1e-3);      // earliest creation to the latest ready line
  EXPECT_NEAR(*s.AvgDeliverySeconds, 600, 1e-3);  // latest ready to the latest close

  EXPECT_EQ(store.reports.OrderReportTopItems(filter(), 10), (std::vector<OrderReportItemRow>{{"Pastel", 3, 1, 3000}}));
  EXPECT_EQ(store.reports.OrderReportSoldItems(filter()),
            (std::vector<SoldItemRow>{{pastel, "Pastel", "Salgados", false, 3, 1, 3000}}));
  const SalesReport r = sales(filter());
  EXPECT_EQ(r.Delivered, 1);
  EXPECT_EQ(r.RevenueCents, 3000);
  EXPECT_EQ(r.Hours[12], (SalesBucket{1, 3000}));
  EXPECT_EQ(r.Days, (std::vector<SalesDayRow>{{"2026-03-02", 1, 3000}}));

  const std::vector<OrderReportStationRow> stations = store.reports.OrderReportByStation(filter());
  ASSERT_EQ(stations.size(), 1u);
  EXPECT_EQ(stations[0].Name, "Sem estação");
  // Items counts pieces, 1 + 2, while the average below takes each line once whatever its
  // quantity: (240 + 480) / 2 = 360.
  EXPECT_EQ(stations[0].Items, 3);
  EXPECT_NEAR(*stations[0].AvgPrepSeconds, (240 + 600 - 120) / 2.0, 1e-3);  // start, else creation, to ready
}

TEST_F(OrderReportsTest, GroupStatesAndWhatEachAdds) {
  // Delivered beside a cancelled part: delivered, and the cancelled part's
  // lines add nothing.
  const std::int64_t a = order({.table = mesa, .created = 0});
  item({.order = a, .name = "Pastel", .price = 1000});
  const std::int64_t b = order({.table = mesa, .status = "cancelled", .created = 10, .splitFrom = a});
  item({.order = b, .name = "Suco", .price = 500, .status = "cancelled"});
  // Pending: in the top items with its quantity, no revenue; not sold.
  const std::int64_t p = order({.table = mesa2, .status = "pending", .created = 20});
  item({.order = p, .name = "Bolo", .price = 800, .quantity = 4, .status = "pending"});
  // Cancelled on its own.
  const std::int64_t c = order({.table = mesa2, .status = "cancelled", .created = 30});
  item({.order = c, .name = "Bolo", .price = 800, .status = "cancelled"});

  const store::OrderReportSummary s = store.reports.OrderReportSummary(filter());
  // Four orders make three groups, since the cancelled part belongs to the first. Its 500 is
  // missing from the cancelled value because only lines of delivered orders are counted there.
  EXPECT_EQ(s,
            (store::OrderReportSummary{
                .Total = 3, .Delivered = 1, .Cancelled = 1, .Open = 1, .RevenueCents = 1000, .CancelledItemCents = 0}));
  // Bolo leads with quantity 4 despite having no revenue, as the ranking goes by quantity; the
  // cancelled order's Bolo is left out, or it would show 5 in 2 orders.
  EXPECT_EQ(store.reports.OrderReportTopItems(filter(), 10),
            (std::vector<OrderReportItemRow>{{"Bolo", 4, 1, 0}, {"Pastel", 1, 1, 1000}}));
  const std::vector<SoldItemRow> sold = store.reports.OrderReportSoldItems(filter());
  ASSERT_EQ(sold.size(), 1u);
  EXPECT_EQ(sold[0].Name, "Pastel");
}

// A line whose menu item still exists is reported under the item's current name, so "Pastel
// antigo" comes back as "Pastel". Lines without a menu item keep the recorded name and an empty
// category.
TEST_F(OrderReportsTest, RemovedMenuItemsKeepTheirRecordedNames) {
  const std::int64_t kept = menuItem("Pastel", "Salgados");
  const std::int64_t o = order({.table = mesa, .created = 0});
  item({.order = o, .name = "Pastel antigo", .price = 1000, .menuItem = kept});
  item({.order = o, .name = "Coxinha", .price = 700});
  // Same value as the line before: the two share id 0 but must stay separate rows, ordered by
  // name.
  item({.order = o, .name = "Quibe", .price = 700});
  const SoldItemRow pastel{kept, "Pastel", "Salgados", false, 1, 1, 1000};
  EXPECT_EQ(store.reports.OrderReportSoldItems(filter()),
            (std::vector<SoldItemRow>{pastel, {0, "Coxinha", "", true, 1, 1, 700}, {0, "Quibe", "", true, 1, 1, 700}}));
}

TEST_F(OrderReportsTest, VisitsFromClosedBillsAndRunsOfOrders) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, double>> orders;   // table, minutes after base
    bool closedBill;                                       // all orders on one closed bill
    std::vector<std::pair<double, const char*>> requests;  // bill requests of mesa: minutes, close reason
    std::int64_t bills, estimated;
  };
  // With a 90 minute gap, 60 minutes on one table stay one visit and a second table adds another,
  // while 120 minutes split into two. A bill request at minute 10 ends the visit before the order
  // at minute 30; a cancelled request is filtered out by the statement and ends nothing.
  const std::vector<Case> cases = {
      {"gap", {{1, 0}, {1, 60}, {2, 30}}, false, {}, 0, 2},
      {"long pause", {{1, 0}, {1, 120}}, false, {}, 0, 2},
      {"closed bill", {{1, 0}, {1, 30}}, true, {}, 1, 0},
      {"bill request", {{1, 0}, {1, 30}}, false, {{10, nullptr}}, 0, 2},
      {"cancelled request", {{1, 0}, {1, 30}}, false, {{10, "cancelled"}}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each starts by clearing the rows of the one before: lines
    // before their orders, orders before the bills they name.
    exec("DELETE FROM order_items; DELETE FROM orders; DELETE FROM calls; DELETE FROM bills");
    std::optional<std::int64_t> closed;
    // Stays empty in the other cases, which leaves their orders without a bill and so to the
    // estimate.
    if (c.closedBill) closed = bill({.table = mesa, .closed = 7200});
    for (const auto& [t, at] : c.orders) {
      item({.order = order({.table = t == 1 ? mesa : mesa2, .created = at * 60, .billID = closed}),
            .name = "Pastel",
            .price = 100});
    }
    for (const auto& [at, reason] : c.requests) {
      // A missing reason has to be written as an unquoted NULL, because the statement accepts a
      // request with no close reason or with one other than 'cancelled'.
      exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at, close_reason) VALUES (" + n(est) +
           ", " + n(mesa) + ", 'bill', 'done', " + q(ts(at * 60)) + ", " + (reason ? q(reason) : std::string("NULL")) +
           ")");
    }
    const SalesReport r = sales(filter());
    EXPECT_EQ(r.BillVisits, c.bills);
    EXPECT_EQ(r.EstimatedVisits, c.estimated);
    EXPECT_EQ(r.Visits, c.bills + c.estimated);
  }
}

TEST_F(OrderReportsTest, BusinessDayOfALateOrderAndItsClockHour) {
  // Saturday 7 March 2026, 01:30 UTC: Friday's business day with the day
  // starting at 05:00, but hour 1.
  const double at = (4 * 24 + 13.5) * 3600;
  // Base plus four days is Friday noon, and 13.5 hours more make it Saturday 01:30.
  item({.order = order({.table = mesa, .created = at}), .name = "Pastel", .price = 1000});
  reports::ReportFilter f = filter();
  // The order lies 109.5 hours after the base; an end at 144 hours keeps it inside the period.
  f.To = base() + std::chrono::hours(24 * 6);
  f.Virada = 5;
  const SalesReport r = sales(f);
  EXPECT_EQ(r.Days, (std::vector<SalesDayRow>{{"2026-03-06", 1, 1000}}));
  // Weekdays are indexed from Sunday as 0, so 5 is Friday.
  EXPECT_EQ(r.Weekdays[5], (SalesBucket{1, 1000}));
  EXPECT_EQ(r.Hours[1], (SalesBucket{1, 1000}));
  const std::optional<timezone::Zone> saoPaulo = timezone::Zone::Load("America/Sao_Paulo");
  // Stops the test here if the zone cannot be loaded, before the optional is dereferenced below.
  ASSERT_TRUE(saoPaulo);
  // São Paulo is three hours behind UTC on this date, so 01:30 on Saturday is 22:30 on Friday
  // there.
  EXPECT_EQ(store.reports.OrderReportSales(f, &*saoPaulo, minutes(90)).Hours[22], (SalesBucket{1, 1000}));
}

TEST_F(OrderReportsTest, SalesFailOnACreationStampThatDoesNotRead) {
  const std::int64_t o = order({.table = mesa, .created = 0});
  item({.order = o, .name = "Pastel", .price = 100});
  // The period is matched by comparing text, so the stamp with its extra letter is still selected
  // and only fails when the sales report parses it.
  exec("UPDATE orders SET created_at = '2026-03-02T12:00:00.000Zx' WHERE id = " + n(o));
  EXPECT_ANY_THROW(sales(filter()));
  EXPECT_EQ(store.reports.OrderReportSummary(filter()).Total, 1);  // no conversion there
}

TEST_F(OrderReportsTest, TopItemsLimitAndTies) {
  const std::int64_t o = order({.table = mesa, .created = 0});
  // Twelve names go in from L down to A, so a result in alphabetical order cannot come from the
  // order of insertion.
  for (char c = 'L'; c >= 'A'; --c) item({.order = o, .name = std::string("Item ") + c, .price = 100});
  item({.order = o, .name = "Item Z", .price = 100, .quantity = 2});
  const std::vector<OrderReportItemRow> top = store.reports.OrderReportTopItems(filter(), 0);
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(top[0].Name, "Item Z");
  EXPECT_EQ(top[1].Name, "Item A");
  EXPECT_EQ(top[9].Name, "Item I");
  EXPECT_EQ(store.reports.OrderReportTopItems(filter(), 2).size(), 2u);
}

TEST_F(OrderReportsTest, EmptyPeriodOtherEstablishmentsAndTheNoMatchSector) {
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  exec("INSERT INTO orders (establishment_id, table_id, status, created_at) VALUES (" + n(other) + ", " +
       n(table("X", std::nullopt, other)) + ", 'delivered', " + q(ts(0)) + ")");
  item({.order = order({.table = mesa, .created = 0}), .name = "Pastel", .price = 100});
  // No table has sector -1, so the sector condition rejects every row and each report must come
  // back empty or equal to its default value.
  for (const std::optional<std::int64_t> sector : {std::optional<std::int64_t>{-1}}) {
    const reports::ReportFilter f = filter(sector);
    EXPECT_EQ(store.reports.OrderReportSummary(f), store::OrderReportSummary{});
    EXPECT_TRUE(store.reports.OrderReportTopItems(f, 10).empty());
    EXPECT_TRUE(store.reports.OrderReportByStation(f).empty());
    EXPECT_TRUE(store.reports.OrderReportSoldItems(f).empty());
    EXPECT_EQ(sales(f), SalesReport{});
  }
  // Without a sector the own order is found, and the other establishment's order of the same
  // instant is not.
  EXPECT_EQ(store.reports.OrderReportSummary(filter()).Total, 1);
}

}  // namespace
}  // namespace corvanel::store::sqlite
