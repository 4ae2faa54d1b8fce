// The finance report over a real database: service shares, the payment and
// void passes, the unpaid bills and their labels, and the staff orders'
// revenue.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sqlitestore/reports_test_util.h"

namespace corvanel::store::sqlite {
namespace {

// Each test writes bills, payments, orders or voids through the base fixture's helpers or raw SQL,
// runs the report over the default period and compares exact cents. Times are offsets in seconds
// from the fixture's base time, so a negative one puts a row before the period. The three rows
// made with the fixture are shared by the tests' data, and a table or user id from them ties a
// payment to its bill and its staff row. Where list order matters, the expectations index rows
// directly, after an assertion on the size.
class FinanceReportsTest : public ReportsTest {
 protected:
  // Returns a pointer into `r.Staff`, so it is valid only while that report lives. Null means the
  // user got no row at all, which differs from a row of zeros.
  const FinanceStaffRow* staffOf(const store::FinanceReport& r, std::int64_t id) {
    for (const FinanceStaffRow& s : r.Staff) {
      if (s.UserID == id) return &s;
    }
    return nullptr;
  }

  // These initialisers run after the base fixture is constructed, whose helpers they call, and
  // again for each test, since gtest builds a new fixture object every time.
  std::int64_t mesa = table("Mesa 1");
  std::int64_t ana = user("Ana");
  std::int64_t bia = user("Bia");
};

// With 1000 of service on a total of 11000, a payment of 5500 earns 5500 * 1000 / 11000 = 500. A
// payment of 6000 comes to 545.45 and gets 545, and the 5000 that completes the bill gets the
// other 455, so no cent is lost. A lone 3000 comes to 272.7, gets 272 and leaves 728 unassigned.
TEST_F(FinanceReportsTest, ServiceChargeIsSharedByWhatEachPaymentSettled) {
  struct Case {
    std::vector<std::pair<std::int64_t, bool>> payments;  // amount, by Ana (else Bia)
    std::int64_t ana, bia, unassigned;
  };
  for (const Case& c : {Case{{{5500, true}, {5500, false}}, 500, 500, 0},
                        Case{{{6000, true}, {5000, false}}, 545, 455, 0}, Case{{{3000, true}}, 272, 0, 728}}) {
    SCOPED_TRACE(c.ana);
    // The report adds up every bill of the period, so a leftover bill would raise the next case's
    // shares: Ana would show 500 + 545 = 1045 in the second.
    exec("DELETE FROM bill_payments; DELETE FROM bills");
    const std::int64_t b = bill({.table = mesa, .closed = 600, .subtotal = 10000, .service = 1000, .total = 11000});
    double at = 60;
    for (const auto& [amount, byAna] : c.payments) {
      payment({.bill = b, .amount = amount, .received = at += 60, .by = byAna ? ana : bia});
    }
    const store::FinanceReport r = store.reports.FinanceReport(filter());
    ASSERT_NE(staffOf(r, ana), nullptr);
    EXPECT_EQ(staffOf(r, ana)->ServiceCents, c.ana);
    // In the last case Bia received nothing and has no row, so the guard also avoids dereferencing
    // null.
    if (c.bia != 0) EXPECT_EQ(staffOf(r, bia)->ServiceCents, c.bia);
    EXPECT_EQ(r.ServiceUnassignedCents, c.unassigned);
  }
}

TEST_F(FinanceReportsTest, PaymentBeforeThePeriodCountsForTheServiceShareOnly) {
  const std::int64_t b = bill({.table = mesa, .closed = 600, .subtotal = 10000, .service = 1000, .total = 11000});
  payment({.bill = b, .amount = 5500, .received = -2 * 3600.0, .by = ana});  // before From
  payment({.bill = b, .amount = 5500, .tip = 300, .received = 300, .by = bia});
  const store::FinanceReport r = store.reports.FinanceReport(filter());
  ASSERT_EQ(r.Staff.size(), 2u);
  // Bia: 500 of service and 300 of tips rank before Ana's 500.
  EXPECT_EQ(r.Staff[0], (FinanceStaffRow{bia, "Bia", 1, 5500, 300, 500}));
  // Ana's row is created by the service pass alone: her payment falls outside the period, hence no
  // payments or amount, yet it still earns half of the 1000.
  EXPECT_EQ(r.Staff[1], (FinanceStaffRow{ana, "Ana", 0, 0, 0, 500}));
  EXPECT_EQ(r.Methods[0], (FinanceMethodRow{"cash", 1, 5500, 300}));
  EXPECT_EQ(r.Bills.Closed, 1);
  EXPECT_EQ(r.Bills.ServiceCents, 1000);
  EXPECT_EQ(r.Bills.TotalCents, 11000);
}

// Bill and payment both predate the period and only the void, at 60, falls inside it, so the void
// pass is the one that sets HasData.
TEST_F(FinanceReportsTest, OnlyAVoidedPaymentStillHasData) {
  const std::int64_t b = bill({.table = mesa, .status = "expired", .closed = -5 * 3600.0});
  payment(
      {.bill = b, .method = "pix", .amount = 700, .received = -6 * 3600.0, .by = ana, .voided = 60, .voidedBy = bia});
  const store::FinanceReport r = store.reports.FinanceReport(filter());
  // Every method gets a row even with nothing received, in the fixed order of CashMethods.
  ASSERT_EQ(r.Methods.size(), 6u);
  const char* methods[] = {"cash", "pix", "debit", "credit", "voucher", "other"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r.Methods[i], (FinanceMethodRow{methods[i], 0, 0, 0}));
  EXPECT_EQ(r.Voids.Count, 1);
  EXPECT_EQ(r.Voids.AmountCents, 700);
  ASSERT_EQ(r.Voids.Rows.size(), 1u);
  EXPECT_EQ(r.Voids.Rows[0].ReceivedByName, "Ana");
  EXPECT_EQ(r.Voids.Rows[0].VoidedByName, "Bia");
  EXPECT_EQ(r.Voids.Rows[0].TableLabel, "Mesa 1");
  EXPECT_TRUE(r.HasData);

  // With the payment gone only the bill closed before the period remains, which shows that the
  // void alone had set the flag.
  exec("DELETE FROM bill_payments");
  EXPECT_FALSE(store.reports.FinanceReport(filter()).HasData);
}

TEST_F(FinanceReportsTest, VoidListStopsAtFiveHundredButTheSumsCountEveryVoid) {
  const std::int64_t b = bill({.table = mesa, .closed = 3600});
  // Inserts 501 voids of 10 cents, stamped one second apart from 61 to 561. The list keeps 561
  // down to 62 and drops the oldest, while the sums still reach 5010.
  exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 501)"
      " INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, received_at, voided_at)"
      " SELECT " +
      n(b) + ", " + n(est) + ", 'cash', 10, '" + ts(0) + "', strftime('%Y-%m-%dT%H:%M:%fZ', '" + ts(60) +
      "', '+' || i || ' seconds') FROM k");
  const store::FinanceReport r = store.reports.FinanceReport(filter());
  EXPECT_EQ(r.Voids.Count, 501);
  EXPECT_EQ(r.Voids.AmountCents, 5010);
  ASSERT_EQ(r.Voids.Rows.size(), 500u);
  EXPECT_EQ(stamp(r.Voids.Rows.front().VoidedAt), ts(60 + 501));  // the latest first
  EXPECT_EQ(stamp(r.Voids.Rows.back().VoidedAt), ts(60 + 2));
}

TEST_F(FinanceReportsTest, UnpaidBillsLeaveOutMergedOnesAndListWhatStayedOpen) {
  const std::int64_t varanda = table("Varanda 1");
  // Cancelled when its table was merged into Varanda 1's bill.
  const std::int64_t merged = bill({.table = mesa, .status = "cancelled", .closed = 100, .total = 4000, .paid = 0});
  const std::int64_t target = bill({.table = varanda, .closed = 50});
  // This stay links the cancelled bill to the one it was merged into. Its 4000 must therefore be
  // missing from the cancelled figures below.
  exec(
      "INSERT INTO table_stays (establishment_id, table_id, bill_id, source_bill_id, reason, started_at, ended_at)"
      " VALUES (" +
      n(est) + ", " + n(mesa) + ", " + n(target) + ", " + n(merged) + ", 'merge', '" + ts(0) + "', '" + ts(100) + "')");
  const std::int64_t expired =
      bill({.table = varanda, .status = "expired", .closed = 200, .total = 5000, .paid = 3000});
  bill({.table = varanda, .status = "expired", .closed = 300, .total = 5000, .paid = 6000});
  bill({.table = varanda, .status = "cancelled", .closed = 400, .total = 0, .paid = 0});

  const store::FinanceReport r = store.reports.FinanceReport(filter());
  EXPECT_EQ(r.Unpaid.Cancelled, 1);
  EXPECT_EQ(r.Unpaid.CancelledEmpty, 1);
  EXPECT_EQ(r.Unpaid.CancelledCents, 0);
  EXPECT_EQ(r.Unpaid.Expired, 2);
  EXPECT_EQ(r.Unpaid.ExpiredTotalCents, 10000);
  EXPECT_EQ(r.Unpaid.ExpiredPaidCents, 9000);
  // The open amount is taken bill by bill: 5000 - 3000 = 2000, and the overpaid bill adds 0.
  // Subtracting the totals, 10000 - 9000, would wrongly give 1000.
  EXPECT_EQ(r.Unpaid.ExpiredUnpaidCents, 2000);
  ASSERT_EQ(r.Unpaid.Rows.size(), 2u);  // the empty cancelled bill is not listed
  // The list runs from the latest closing back, so the bill closed at 300 comes before this one,
  // closed at 200.
  EXPECT_EQ(r.Unpaid.Rows[1].BillID, expired);
  EXPECT_EQ(r.Unpaid.Rows[1].UnpaidCents, 2000);
  EXPECT_EQ(r.Unpaid.Rows[1].ClosedByName, "");
  EXPECT_EQ(r.Unpaid.Rows[0].UnpaidCents, 0);
  EXPECT_TRUE(r.HasData);
}

TEST_F(FinanceReportsTest, WebOrderBillsAreLabelledFromTheirFirstOrder) {
  const std::int64_t web = webTable();
  const std::int64_t pickup = bill({.table = web, .status = "expired", .closed = 100, .total = 2000, .paid = 500});
  // Two orders share the bill, and the earlier one, a pickup numbered 12, must supply the label.
  order({.table = web, .created = 10, .channel = "pickup", .dailyNumber = 12, .billID = pickup});
  order({.table = web, .created = 20, .channel = "delivery", .dailyNumber = 13, .billID = pickup});
  payment({.bill = pickup, .amount = 500, .received = 50, .voided = 60});
  // No order points to this bill, so it falls back to the general web label.
  const std::int64_t bare = bill({.table = web, .status = "cancelled", .closed = 200, .total = 900, .paid = 0});

  const store::FinanceReport r = store.reports.FinanceReport(filter());
  ASSERT_EQ(r.Voids.Rows.size(), 1u);
  EXPECT_EQ(r.Voids.Rows[0].TableLabel, "Retirada #12");
  ASSERT_EQ(r.Unpaid.Rows.size(), 2u);
  EXPECT_EQ(r.Unpaid.Rows[0].BillID, bare);
  EXPECT_EQ(r.Unpaid.Rows[0].TableLabel, "Pedido pela web");
  EXPECT_EQ(r.Unpaid.Rows[1].TableLabel, "Retirada #12");
}

TEST_F(FinanceReportsTest, SectorFilterLeavesOutOtherTablesBills) {
  exec("INSERT INTO sectors (establishment_id, name) VALUES (" + n(est) + ", 'Salão')");
  // Read straight after the insert, before the helpers below add rows of their own.
  const std::int64_t salao = lastID();
  const std::int64_t b = bill({.table = mesa, .closed = 600, .subtotal = 1000, .service = 100, .total = 1100});
  payment({.bill = b, .amount = 1100, .received = 300, .by = ana});
  payment({.bill = b, .amount = 50, .received = 300, .by = ana, .voided = 400});
  const store::FinanceReport r = store.reports.FinanceReport(filter(salao));
  EXPECT_FALSE(r.HasData);
  EXPECT_TRUE(r.Staff.empty());
  EXPECT_EQ(r.Voids.Count, 0);
  // The same data without the sector has its void, so the empty report above comes from the
  // filter.
  EXPECT_EQ(store.reports.FinanceReport(filter()).Voids.Count, 1);
}

TEST_F(FinanceReportsTest, StampThatDoesNotReadFailsItsListWithTheCashWording) {
  const std::int64_t b = bill({.table = mesa, .closed = 600});
  const std::int64_t p = payment({.bill = b, .amount = 100, .received = 60, .voided = 120});
  // The summing passes never parse this stamp, so the failure first appears in the void list,
  // whose step name prefixes the message.
  exec("UPDATE bill_payments SET received_at = 'ontem' WHERE id = " + n(p));
  try {
    store.reports.FinanceReport(filter());
    ADD_FAILURE() << "a bad stamp was read";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("finance void list: parse cash time"), std::string::npos) << e.what();
  }
  // The snapshot was let go: the next report reads again.
  exec("UPDATE bill_payments SET received_at = " + q(ts(60)));
  EXPECT_EQ(store.reports.FinanceReport(filter()).Voids.Count, 1);
}

TEST_F(FinanceReportsTest, StaffOrderRevenueSumsDeliveredStaffOrders) {
  const std::int64_t delivered = order({.table = mesa, .created = 10, .source = "staff", .createdBy = ana});
  item({.order = delivered, .name = "Pastel", .price = 1500, .quantity = 2});
  item({.order = delivered, .name = "Suco", .price = 900, .status = "cancelled"});
  const std::int64_t guest = order({.table = mesa, .created = 20});
  item({.order = guest, .name = "Pastel", .price = 1500});
  const std::int64_t open =
      order({.table = mesa, .status = "preparing", .created = 30, .source = "staff", .createdBy = bia});
  item({.order = open, .name = "Pastel", .price = 1500, .status = "preparing"});
  // Ana's 3000 is 2 * 1500, without the cancelled item. The guest order has no staff author, and
  // Bia, with no delivered order, is absent rather than listed with 0.
  EXPECT_EQ(store.reports.StaffOrderRevenue(filter()), (std::map<std::int64_t, std::int64_t>{{ana, 3000}}));
}

}  // namespace
}  // namespace corvanel::store::sqlite
