// The order, sales and finance views and their export sections, built from
// report records without a database: tickets, the ABC curve and its classes,
// day labels, the finance totals and the notice rows of cut lists.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/reports/reports_internal.h"
#include "reports/cells.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::reports::reports_view_tests {
namespace {

// The rows of a section as texts.
std::vector<std::vector<std::string>> Texts(const corvanel::reports::Section& s) {
  // Collects the rows through the callback that Section::Rows calls. The cells are turned into
  // strings inside it, so the result holds its own texts and refers to no row once the call is
  // over.
  std::vector<std::vector<std::string>> out;
  s.Rows([&out](const corvanel::reports::Row& row) {
    std::vector<std::string> texts;
    for (const corvanel::reports::Cell& c : row) texts.push_back(corvanel::reports::String(c));
    out.push_back(std::move(texts));
  });
  return out;
}

// One report feeds the whole test. Two orders worth 2501 cents stand for a single hour, a single
// weekday and a single day, so the same ticket can be expected at each level.
TEST(SalesView, TicketsHoursDaysAndTheABCCurve) {
  store::SalesReport sales;
  sales.Visits = 3;
  sales.BillVisits = 1;
  sales.EstimatedVisits = 2;
  sales.Hours[9] = {.Orders = 2, .RevenueCents = 2501};
  sales.Weekdays[3] = {.Orders = 2, .RevenueCents = 2501};
  // The first text is a real date. The second has the shape of a date, but February has no 30th,
  // so a check of the shape alone would let it through. The third is no date at all.
  sales.Days = {{.Date = "2025-03-05", .Orders = 2, .RevenueCents = 2501},
                {.Date = "2025-02-30", .Orders = 0, .RevenueCents = 0},
                {.Date = "ontem", .Orders = 0, .RevenueCents = 0}};
  // The revenues add up to 1000 cents, which makes the expected shares round numbers: 600 is 60 %,
  // 300 is 30 % and 100 is 10 %.
  const std::vector<store::SoldItemRow> items = {
      {.MenuItemID = 1, .Name = "Pastel", .RevenueCents = 600},
      {.MenuItemID = 2, .Name = "Caldo", .RevenueCents = 300},
      {.MenuItemID = 0, .Name = "Suco", .Removed = true, .RevenueCents = 100},
  };
  const salesReportView v =
      newSalesReportView(store::OrderReportSummary{.Delivered = 2, .RevenueCents = 2501}, sales, items);

  EXPECT_EQ(v.TicketCents, 1251);      // 2501 / 2, half away from zero
  EXPECT_EQ(v.VisitTicketCents, 834);  // 2501 / 3
  // The report above sets no gap, so this value comes along with the view or its records.
  EXPECT_EQ(v.VisitGapMinutes, 90);
  // Hours keeps all 24 entries, including those without orders, while ActiveHours holds just the
  // one that sold. An hour with no orders has no ticket, since there is nothing to divide by.
  ASSERT_EQ(v.Hours.size(), 24u);
  EXPECT_FALSE(v.Hours[0].TicketCents);
  ASSERT_EQ(v.ActiveHours.size(), 1u);
  EXPECT_EQ(v.ActiveHours[0].Label, "9h");
  EXPECT_EQ(v.ActiveHours[0].TicketCents, 1251);
  ASSERT_EQ(v.Weekdays.size(), 7u);
  // The index counts from Sunday, so index 3 is Wednesday, which is also the weekday of 5 March
  // 2025 used above.
  EXPECT_EQ(v.Weekdays[0].Label, "Domingo");
  EXPECT_EQ(v.Weekdays[3].Orders, 2);

  // A day row is labelled day/month/year; a text that is no calendar date
  // stays as it came.
  ASSERT_EQ(v.Days.size(), 3u);
  EXPECT_EQ(v.Days[0].Label, "05/03/2025");
  EXPECT_TRUE(v.Days[0].Date);
  EXPECT_EQ(v.Days[1].Label, "2025-02-30");
  EXPECT_FALSE(v.Days[1].Date);
  EXPECT_EQ(v.Days[2].Label, "ontem");

  struct Want {
    double share, cumulative;
    const char* cls;
  };
  // The cumulative figure adds the shares in list order: 60, then 60 + 30 = 90, then 100. The item
  // that closes the curve is still B here, which leaves class C empty.
  const Want want[] = {{60, 60, "A"}, {30, 90, "A"}, {10, 100, "B"}};
  ASSERT_EQ(v.Items.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(v.Items[i].SharePercent, want[i].share);
    EXPECT_DOUBLE_EQ(v.Items[i].CumulativePercent, want[i].cumulative);
    EXPECT_EQ(v.Items[i].ABC.Class, want[i].cls);
  }
  EXPECT_TRUE(v.Items[2].Removed);
  ASSERT_EQ(v.Classes.size(), 3u);
  EXPECT_EQ(v.Classes[0].Class, "A");
  EXPECT_EQ(v.Classes[0].Items, 2);
  // 600 + 300, the two A items.
  EXPECT_EQ(v.Classes[0].RevenueCents, 900);
  EXPECT_DOUBLE_EQ(v.Classes[0].SharePercent, 90.0);
  EXPECT_DOUBLE_EQ(v.Classes[1].SharePercent, 10.0);
  // A class without items keeps its entry with zeros, so the positions 0, 1 and 2 can be read as
  // A, B and C whatever was sold.
  EXPECT_EQ(v.Classes[2].Items, 0);
  EXPECT_DOUBLE_EQ(v.Classes[2].SharePercent, 0);
}

// The divisors are zero here: no delivered orders, no visits and no revenue. Tickets must be
// missing and shares must be 0; a NaN from 0 / 0 would fail EXPECT_DOUBLE_EQ.
TEST(SalesView, NoDeliveredOrdersAndZeroRevenueItems) {
  const salesReportView v = newSalesReportView(
      store::OrderReportSummary{}, store::SalesReport{},
      {{.MenuItemID = 1, .Name = "Água", .Quantity = 1}, {.MenuItemID = 2, .Name = "Pão", .Quantity = 2}});
  EXPECT_FALSE(v.TicketCents);
  EXPECT_FALSE(v.VisitTicketCents);
  EXPECT_TRUE(v.ActiveHours.empty());
  EXPECT_EQ(v.Weekdays.size(), 7u);
  for (const soldItemView& item : v.Items) {
    // With a total of 0 the curve cannot rank anything, so items without revenue all fall into the
    // last class, even though they were sold.
    EXPECT_EQ(item.ABC.Class, "C");
    EXPECT_DOUBLE_EQ(item.SharePercent, 0);
  }
  for (const abcClassView& c : v.Classes) EXPECT_DOUBLE_EQ(c.SharePercent, 0);
  EXPECT_EQ(v.Classes[2].Items, 2);
}

// A channel without a label is shown under its stored name. In the third row one order is neither
// delivered nor cancelled and the fifth column still reads 0, so that column is not worked out by
// subtraction.
TEST(ChannelsSection, LabelsAndAnEmptyCellForNoDeliveryFee) {
  const corvanel::reports::Section s = exportChannelsSection({
      {.Channel = "counter", .Orders = 3, .Delivered = 2, .Cancelled = 1, .RevenueCents = 2500},
      {.Channel = "delivery", .Orders = 1, .Delivered = 1, .RevenueCents = 4000, .DeliveryFeeCents = 700},
      {.Channel = "ifood", .Orders = 1},
  });
  EXPECT_EQ(s.ID, "por-canal");
  EXPECT_EQ(s.Title, "Por canal");
  // Seven headings, to match the seven cells expected in the rows below.
  EXPECT_EQ(s.Header.size(), 7u);
  using V = std::vector<std::string>;
  EXPECT_EQ(Texts(s), (std::vector<V>{{"Balcão", "3", "2", "1", "0", "R$ 25,00", ""},
                                      {"Entrega (pela web)", "1", "1", "0", "0", "R$ 40,00", "R$ 7,00"},
                                      {"ifood", "1", "0", "0", "0", "R$ 0,00", ""}}));
}

TEST(FinanceView, TotalsTicketsLabelsAndHiddenRows) {
  store::FinanceReport r;
  // The sums expected below come from these rows: 2 + 1 + 1 = 4 payments, 1000 + 1 + 5 = 1006
  // cents of amounts and 100 + 0 + 5 = 105 cents of tips, together 1111.
  r.Methods = {{.Method = "cash", .Payments = 2, .AmountCents = 1000, .TipCents = 100},
               {.Method = "credit", .Payments = 1, .AmountCents = 1, .TipCents = 0},
               {.Method = "crypto", .Payments = 1, .AmountCents = 5, .TipCents = 5}};
  // Of 3 closed bills 2 were charged, which leaves 1 empty bill. With no party bills both charged
  // ones count as single.
  r.Bills = {.Closed = 3, .Charged = 2, .TotalCents = 1001, .PartyBills = 0, .PartyPeople = 0};
  r.Staff = {{.UserID = 1, .Name = "Ana", .Payments = 2, .AmountCents = 900, .TipCents = 80, .ServiceCents = 90}};
  r.ServiceUnassignedCents = 350;
  // Count covers all voids while Rows is the cut list: 520 − 500 = 20 rows are hidden and must be
  // told of in the export.
  r.Voids.Count = 520;
  r.Voids.AmountCents = 1000;
  r.Voids.TipCents = 50;
  r.Voids.Rows.resize(500);
  r.Voids.Rows[0].Method = "pix";
  r.Unpaid = {.Cancelled = 3, .CancelledEmpty = 1, .Expired = 4, .ExpiredEmpty = 2};
  r.Unpaid.Rows = {{.BillID = 9, .Status = "expired"}, {.BillID = 8, .Status = "cancelled"}};
  orderReportView orders;
  orders.available = true;
  orders.summary.RevenueCents = 4321;

  const financeView v = newFinanceView(r, orders);
  EXPECT_EQ(v.SoldCents, 4321);
  EXPECT_EQ(v.EmptyBills, 1);
  EXPECT_EQ(v.SingleBills, 2);
  EXPECT_EQ(v.TicketBillCents, 501);  // 1001 / 2
  EXPECT_FALSE(v.TicketPersonCents);  // no bill of 2 or more people
  ASSERT_EQ(v.Methods.size(), 3u);
  EXPECT_EQ(v.Methods[0].Label, "Dinheiro");
  EXPECT_EQ(v.Methods[1].Label, "Cartão de crédito");
  EXPECT_EQ(v.Methods[2].Label, "crypto");
  EXPECT_EQ(v.Methods[0].TotalCents, 1100);
  EXPECT_EQ(v.Payments, 4);
  EXPECT_EQ(v.ReceivedAmountCents, 1006);
  EXPECT_EQ(v.ReceivedTipCents, 105);
  EXPECT_EQ(v.ReceivedCents, 1111);
  // Tip plus service, 80 + 90. The 900 cents of payments stay out of it.
  EXPECT_EQ(v.Staff[0].TotalCents, 170);
  EXPECT_EQ(v.StaffTipCents, 80);
  EXPECT_EQ(v.Voids[0].Label, "Pix");
  EXPECT_EQ(v.VoidCount, 520);
  // Amount and tip together, 1000 + 50.
  EXPECT_EQ(v.VoidCents, 1050);
  EXPECT_EQ(v.VoidsHidden, 20);
  EXPECT_EQ(v.UnpaidRows[0].StatusLabel, "Expirada");
  EXPECT_EQ(v.UnpaidRows[1].StatusLabel, "Cancelada");
  EXPECT_EQ(v.UnpaidEmpty, 3);
  EXPECT_EQ(v.UnpaidHidden, 2);  // 7 bills − 3 without value − 2 listed

  // The sections: the service no payment covers closes the tips table; the
  // cut lists end with their notice rows.
  const auto tips = Texts(exportFinanceTipsSection(v));
  ASSERT_EQ(tips.size(), 2u);
  EXPECT_EQ(tips[1],
            (std::vector<std::string>{"Sem pagamento que a cubra", "0", "R$ 0,00", "R$ 0,00", "R$ 3,50", "R$ 3,50"}));
  const auto voids = Texts(exportFinanceVoidsSection(v, nullptr));
  // 500 listed rows and one notice row.
  ASSERT_EQ(voids.size(), 501u);
  EXPECT_EQ(voids.back()[0], "… lista limitada aos registros mais recentes; ficaram de fora:");
  EXPECT_EQ(voids.back()[1], "20");
  // The notice row has as many cells as a full row, though just its first two are checked for text
  // here.
  EXPECT_EQ(voids.back().size(), 9u);
  const auto unpaid = Texts(exportFinanceUnpaidSection(v, nullptr));
  ASSERT_EQ(unpaid.size(), 3u);
  EXPECT_EQ(unpaid.back().size(), 10u);
  EXPECT_EQ(unpaid.back()[1], "2");
  const auto fin = Texts(exportFinanceSection(v));
  // The rows are checked by position. These indexes hold while the sold value opens the table;
  // without an order report the rows after it move up by one.
  EXPECT_EQ(fin[0], (std::vector<std::string>{"Vendido (itens dos pedidos entregues)", "R$ 43,21"}));
  EXPECT_EQ(fin[8], (std::vector<std::string>{"Ticket médio por conta fechada", "R$ 5,01"}));
  // A ticket that cannot be worked out leaves its cell empty, and the row itself stays.
  EXPECT_EQ(fin[11], (std::vector<std::string>{"Ticket médio por pessoa", ""}));
  EXPECT_EQ(fin.size(), 25u);
}

TEST(FinanceView, WithoutOrderReportOrClosedBillsOrUncoveredService) {
  const financeView v = newFinanceView(store::FinanceReport{}, orderReportView{});
  EXPECT_FALSE(v.TicketBillCents);
  EXPECT_FALSE(v.TicketPersonCents);
  const auto fin = Texts(exportFinanceSection(v));
  // One row fewer than the 25 above: without an order report the sold value is left out and the
  // closed bills come first.
  EXPECT_EQ(fin.size(), 24u);
  EXPECT_EQ(fin[0][0], "Contas fechadas");
  // No staff and no uncovered service, so the closing row is left out too, and a void list that
  // was not cut gets no notice row.
  EXPECT_TRUE(Texts(exportFinanceTipsSection(v)).empty());
  EXPECT_TRUE(Texts(exportFinanceVoidsSection(v, nullptr)).empty());
}

// RevenueCents is filled and the delivered value is left at its default, so the last cell must
// read zero. The fifth cell repeats Open.
TEST(StaffOrdersSection, DeliveredValueIsTheRowsOwn) {
  staffOrderRow row;
  row.UserID = 4;
  row.Name = "Bia";
  row.Orders = 2;
  row.Open = 2;
  row.RevenueCents = 999;  // never shown: the delivered value is
  const auto rows = Texts(exportStaffOrdersSection({row}));
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"Bia", "2", "0", "0", "2", "R$ 0,00"}}));
}

}  // namespace
}  // namespace corvanel::web::reports::reports_view_tests
