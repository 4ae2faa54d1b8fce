// The order report of the reports page and exports: the order summary, top
// items, stations, the staff's launched orders with their delivered value,
// the orders per channel and the sales view with the ABC curve of the sold
// items.

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bills/bills.h"
#include "features/reports/reports_internal.h"
#include "reports/vocabulary.h"

namespace corvanel::web::reports {

namespace {

// The ABC thresholds: class A up to 80 % of the revenue, B up to 95 %.
constexpr std::int64_t kThresholdA = 8000;
// Both thresholds are in hundredths of a percent, the unit of ShareBP and CumulativeBP, which are
// divided by 100 below to give percentages.
constexpr std::int64_t kThresholdB = 9500;
constexpr std::int64_t kTopItems = 10;

// Fills only the figures that hours, weekdays and days have in common. The caller adds the label
// and the hour, weekday or date that places the row.
salesReportRow bucketRow(const store::SalesBucket& b) {
  return salesReportRow{.Orders = b.Orders,
                        .RevenueCents = b.RevenueCents,
                        .TicketCents = corvanel::reports::AverageCents(b.RevenueCents, b.Orders)};
}

// A "YYYY-MM-DD" date, or nothing when the text is not one (a valid
// calendar date, exactly ten characters).
std::optional<std::chrono::year_month_day> readDate(const std::string& text) {
  // The length is tested first, which keeps the fixed positions used here and in the loop inside
  // the string.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  // With digits at these positions, stoi can neither throw nor accept a sign or a space, which it
  // would otherwise take in a text such as "+123-01-01".
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  y = std::stoi(text.substr(0, 4));
  m = std::stoi(text.substr(5, 2));
  d = std::stoi(text.substr(8, 2));
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Catches texts of the right shape that name no real day, such as 2026-02-30.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string dateLabel(const std::chrono::year_month_day& d) {
  char buf[16];
  // Day first, zero padded: 5 March 2026 gives "05/03/2026". Dates from readDate have at most four
  // year digits, so the ten characters and the terminator fit the buffer.
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                static_cast<int>(d.year()));
  return buf;
}

}  // namespace

// Combines the summary, the sales buckets and the sold items into one view; the three must come
// from the same filter, because averages mix figures of the first two.
salesReportView newSalesReportView(const store::OrderReportSummary& summary, const store::SalesReport& sales,
                                   const std::vector<store::SoldItemRow>& items) {
  salesReportView v;
  // The same revenue is divided twice: here by delivered orders, and further down by visits.
  v.TicketCents = corvanel::reports::AverageCents(summary.RevenueCents, summary.Delivered);
  v.Visits = sales.Visits;
  v.BillVisits = sales.BillVisits;
  v.EstimatedVisits = sales.EstimatedVisits;
  v.VisitTicketCents = corvanel::reports::AverageCents(summary.RevenueCents, sales.Visits);
  v.VisitGapMinutes = kVisitGapMinutes;

  v.Hours.reserve(24);
  // The index is both the hour and the position in the store's array, so rows come out from 0h to
  // 23h, with empty hours included.
  for (int h = 0; h < 24; ++h) {
    salesReportRow row = bucketRow(sales.Hours[h]);
    row.Hour = h;
    row.Label = std::to_string(h) + "h";
    // Hours with orders are copied into a second list. This must happen before the row is moved
    // into the full list on the next line.
    if (row.Orders > 0) v.ActiveHours.push_back(row);
    v.Hours.push_back(std::move(row));
  }
  v.Weekdays.reserve(7);
  for (int d = 0; d < 7; ++d) {
    salesReportRow row = bucketRow(sales.Weekdays[d]);
    row.Weekday = d;
    // The loop index is used for the store's bucket and for the name, so both must number the
    // weekdays alike.
    row.Label = corvanel::reports::WeekdayName(d);
    v.Weekdays.push_back(std::move(row));
  }
  v.Days.reserve(sales.Days.size());
  for (const store::SalesDayRow& day : sales.Days) {
    salesReportRow row = bucketRow(store::SalesBucket{.Orders = day.Orders, .RevenueCents = day.RevenueCents});
    row.Date = readDate(day.Date);
    // A date that cannot be read does not drop the day: the row keeps its figures, shows the
    // stored text and has no Date.
    row.Label = row.Date ? dateLabel(*row.Date) : day.Date;
    v.Days.push_back(std::move(row));
  }

  std::vector<std::int64_t> revenues;
  revenues.reserve(items.size());
  // The revenues keep the order of the items, and the loop below relies on it: abc[i] is taken as
  // the result for items[i].
  for (const store::SoldItemRow& item : items) revenues.push_back(item.RevenueCents);
  const std::vector<corvanel::reports::ABCEntry> abc = corvanel::reports::ABC(revenues, kThresholdA, kThresholdB);

  const char* names[3] = {"A", "B", "C"};
  std::int64_t counts[3] = {0, 0, 0};
  corvanel::bills::Sum classSums[3];
  corvanel::bills::Sum total;
  v.Items.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    soldItemView item;
    static_cast<store::SoldItemRow&>(item) = items[i];
    item.ABC = abc[i];
    // Hundredths of a percent to percent: 1234 becomes 12.34.
    item.SharePercent = static_cast<double>(abc[i].ShareBP) / 100.0;
    item.CumulativePercent = static_cast<double>(abc[i].CumulativeBP) / 100.0;
    // Anything that is neither A nor B is counted as C, so no item is lost from the class totals.
    const int k = abc[i].Class == "A" ? 0 : abc[i].Class == "B" ? 1 : 2;
    ++counts[k];
    classSums[k] += items[i].RevenueCents;
    total += items[i].RevenueCents;
    v.Items.push_back(std::move(item));
  }
  const std::int64_t totalCents = total.Clamped();
  for (int k = 0; k < 3; ++k) {
    abcClassView cls{.Class = names[k], .Items = counts[k], .RevenueCents = classSums[k].Clamped()};
    // Without positive revenue the share keeps its initial value, which avoids a division by zero.
    // Otherwise it is worked out from cents and not from the items' rounded shares, so rounding
    // does not add up: 8000 of 10000 cents give 80.
    if (totalCents > 0) {
      cls.SharePercent = static_cast<double>(cls.RevenueCents) * 100.0 / static_cast<double>(totalCents);
    }
    // The three classes are added even when empty, in the order A, B, C.
    v.Classes.push_back(std::move(cls));
  }
  return v;
}

// Joins two queries over the same filter by user: the order counts of the staff and the value
// delivered from their orders. The flag in the result is always true here.
std::pair<std::vector<staffOrderRow>, bool> loadStaffOrders(const reportsContext& c,
                                                            const corvanel::reports::ReportFilter& filter) {
  const std::vector<store::StaffOrderReportRow> rows = c.staffOrderReport.OrderReportByStaff(filter);
  const std::map<std::int64_t, std::int64_t> revenue = c.financeReports.StaffOrderRevenue(filter);
  std::vector<staffOrderRow> out;
  out.reserve(rows.size());
  for (const store::StaffOrderReportRow& row : rows) {
    staffOrderRow s;
    static_cast<store::StaffOrderReportRow&>(s) = row;
    // The order rows lead the join. Someone without a revenue entry keeps the initial
    // DeliveredCents, and revenue of a user without an order row is not shown.
    if (auto it = revenue.find(row.UserID); it != revenue.end()) s.DeliveredCents = it->second;
    out.push_back(std::move(s));
  }
  return {std::move(out), true};
}

// Runs the queries one after another for a single filter. The summary has to be loaded before the
// sales view is made, since that view takes its revenue and delivered count from it.
orderReportView loadOrderReport(const reportsContext& c, const timezone::Zone& zone,
                                const corvanel::reports::ReportFilter& filter) {
  orderReportView v;
  v.available = true;
  v.summary = c.orderReports.OrderReportSummary(filter);
  v.topItems = c.orderReports.OrderReportTopItems(filter, kTopItems);
  v.stations = c.orderReports.OrderReportByStation(filter);
  std::tie(v.staffOrderRows, v.staffOrdersAvailable) = loadStaffOrders(c, filter);
  v.channels = c.webOrders.OrderReportByChannel(filter);
  // The visit gap given to the query is the constant that newSalesReportView stores in the view,
  // so the page states the gap that was really used.
  const store::SalesReport sales =
      c.salesReports.OrderReportSales(filter, &zone, std::chrono::minutes(kVisitGapMinutes));
  const std::vector<store::SoldItemRow> items = c.salesReports.OrderReportSoldItems(filter);
  v.sales = newSalesReportView(v.summary, sales, items);
  return v;
}

corvanel::reports::Section exportChannelsSection(const std::vector<store::OrderChannelRow>& rows) {
  std::vector<corvanel::reports::Row> out;
  out.reserve(rows.size());
  for (const store::OrderChannelRow& row : rows) {
    // A delivery fee of zero becomes an empty cell and not a zero amount, so channels without fees
    // show a blank in the last column.
    out.push_back({corvanel::reports::TextCell(store::Label(row)), corvanel::reports::IntCell(row.Orders), corvanel::reports::IntCell(row.Delivered),
                   corvanel::reports::IntCell(row.Cancelled), corvanel::reports::IntCell(row.Open), corvanel::reports::MoneyCell(row.RevenueCents),
                   row.DeliveryFeeCents != 0 ? corvanel::reports::MoneyCell(row.DeliveryFeeCents) : corvanel::reports::Cell{}});
  }
  return corvanel::reports::Section{
      .ID = "por-canal",
      .Title = "Por canal",
      .Header = {"Canal", "Pedidos", "Entregues", "Cancelados", "Em aberto", "Faturamento", "Taxa de entrega"},
      .Rows = corvanel::reports::StaticRows(std::move(out))};
}

// One row per staff member, in the order loadStaffOrders gave them. The value column counts
// delivered orders only, while the first count covers those launched.
corvanel::reports::Section exportStaffOrdersSection(const std::vector<staffOrderRow>& rows) {
  std::vector<corvanel::reports::Row> out;
  out.reserve(rows.size());
  for (const staffOrderRow& row : rows) {
    out.push_back({corvanel::reports::TextCell(row.Name), corvanel::reports::IntCell(row.Orders), corvanel::reports::IntCell(row.Delivered),
                   corvanel::reports::IntCell(row.Cancelled), corvanel::reports::IntCell(row.Open),
                   corvanel::reports::MoneyCell(row.DeliveredCents)});
  }
  return corvanel::reports::Section{
      .ID = "pedidos-equipe",
      .Title = "Pedidos lançados pela equipe",
      .Header = {"Funcionário", "Lançados", "Entregues", "Cancelados", "Em aberto", "Valor entregue"},
      .Rows = corvanel::reports::StaticRows(std::move(out))};
}

}  // namespace corvanel::web::reports
