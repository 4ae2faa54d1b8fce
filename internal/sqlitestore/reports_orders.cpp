// The order and sales reports: the summary of a period's order groups, the
// top items, the stations, the sales by hour, weekday, business day and guest
// visit, and the sold items of the ABC curve. Each operation reads query by
// query on the reader pool. Statements sum money per order group (whose lines
// together stay within the money limit); the groups are added up here with
// the bill arithmetic's checked sum, as SQL's SUM would fail the whole report
// with "integer overflow" past int64.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bills/bills.h"
#include "reports/calc.h"
#include "reports/period.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/reports_query.h"
#include "timezone/timezone.h"

namespace corvanel::store::sqlite {

// Runs the period statements of `reportsql` and folds their rows into the report structs. Each
// report builds its arguments from the filter, takes a reader connection, prepares through
// `reportStatement`, which calls `bind`, and steps with `reportNext` until no row is left. Apart
// from the station report, whose rows are final as SQL returns them, the sums are kept in locals
// while stepping and clamped into the result only after the last row. The sales report also
// depends on the statement's row order, since its visit counter is fed table by table in time
// order.
void OrderReportArgs::bind(SQLite::Statement& st) const {
  st.bind(1, establishment);
  st.bind(2, from);
  st.bind(3, to);
  // The sector is bound twice because `REPORT_SECTOR` tests ?4 for NULL and compares ?5 with the
  // table's sector; both must hold the same value.
  bindOptional(st, 4, sector);
  bindOptional(st, 5, sector);
}

// The statements compare `created_at` with these stamps as a half-open range: an order created
// exactly at From is in, one created exactly at To is out.
OrderReportArgs orderReportArgs(const reports::ReportFilter& filter) {
  return OrderReportArgs{.establishment = filter.EstablishmentID,
                         .from = stamp(filter.From),
                         .to = stamp(filter.To),
                         .sector = filter.SectorID};
}

namespace {

// The number of top items when no limit is asked for.
constexpr std::int64_t topItemsLimit = 10;

// The mean of `sum` over `n` values; absent without values.
std::optional<double> mean(double sum, std::int64_t n) {
  // Keeps "nothing measured" apart from a mean of zero and avoids dividing by zero.
  if (n <= 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

}  // namespace

// Each row is one order group, already reduced by SQL to a state, two values and two time spans,
// so a split order counts once here.
store::OrderReportSummary ReportArea::OrderReportSummary(const reports::ReportFilter& filter) {
  const OrderReportArgs args = orderReportArgs(filter);
  StoreConn conn = reportStep("order report summary", [&] { return ctx_.Read(); });
  db::Stmt st = reportStatement(conn, reportsql::kOrderSummary, args, "order report summary");
  store::OrderReportSummary r;
  bills::Sum revenue;
  bills::Sum dropped;
  double prep = 0;
  double delivery = 0;
  std::int64_t preps = 0;
  std::int64_t deliveries = 0;
  while (reportNext(st, "order report summary")) {
    ++r.Total;
    // The view points into the current row's column text, so it must not be used after the next
    // step.
    const std::string_view state = st->getColumn(0).getText();
    if (state != "delivered") {
      // The statement yields only three states, so whatever is neither delivered nor open is
      // cancelled.
      ++(state == "open" ? r.Open : r.Cancelled);
      continue;
    }
    ++r.Delivered;
    revenue += st->getColumn(1).getInt64();
    dropped += st->getColumn(2).getInt64();
    // The span is NULL when no line of the group's delivered orders has a ready stamp. Such a
    // group counts as delivered but stays out of the mean: spans of 300, 600 and NULL give 900 / 2
    // = 450, not 300.
    if (!st->getColumn(3).isNull()) {
      prep += st->getColumn(3).getDouble();
      ++preps;
    }
    if (!st->getColumn(4).isNull()) {
      delivery += st->getColumn(4).getDouble();
      ++deliveries;
    }
  }
  r.RevenueCents = revenue.Clamped();
  r.CancelledItemCents = dropped.Clamped();
  r.AvgPrepSeconds = mean(prep, preps);
  r.AvgDeliverySeconds = mean(delivery, deliveries);
  return r;
}

std::vector<OrderReportItemRow> ReportArea::OrderReportTopItems(const reports::ReportFilter& filter, std::int64_t limit) {
  if (limit < 1) limit = topItemsLimit;
  const OrderReportArgs args = orderReportArgs(filter);
  StoreConn conn = reportStep("order report items", [&] { return ctx_.Read(); });
  db::Stmt st = reportStatement(conn, reportsql::kTopItems, args, "order report items");
  struct item {
    std::int64_t quantity = 0;
    std::int64_t orders = 0;
    bills::Sum revenue;
  };
  std::unordered_map<std::string, item> items;
  while (reportNext(st, "order report items")) {
    // A name comes back once per order group, so the row count per name is its number of orders.
    // Rows with quantities 2 and 3 become quantity 5 in 2 orders.
    item& it = items[st->getColumn(0).getString()];
    it.quantity += st->getColumn(1).getInt64();
    ++it.orders;
    it.revenue += st->getColumn(2).getInt64();
  }
  std::vector<OrderReportItemRow> out;
  out.reserve(items.size());
  for (auto& [name, it] : items) {
    out.push_back(OrderReportItemRow{
        .Name = name, .Quantity = it.quantity, .Orders = it.orders, .RevenueCents = it.revenue.Clamped()});
  }
  // The hash map yields its entries in no set order; as names are unique here, the tie on the name
  // makes the result the same on every run.
  auto byQuantity = [](const OrderReportItemRow& a, const OrderReportItemRow& b) {
    if (a.Quantity != b.Quantity) return a.Quantity > b.Quantity;
    return a.Name < b.Name;
  };
  // Only the first `limit` places need sorting. The size check also keeps `begin() + limit` inside
  // the vector.
  if (static_cast<std::int64_t>(out.size()) > limit) {
    std::partial_sort(out.begin(), out.begin() + limit, out.end(), byQuantity);
    out.resize(static_cast<std::size_t>(limit));
  } else {
    std::sort(out.begin(), out.end(), byQuantity);
  }
  return out;
}

// Items adds up quantities, not lines, and the rows keep the statement's order. A station without
// a ready line has no average.
std::vector<OrderReportStationRow> ReportArea::OrderReportByStation(const reports::ReportFilter& filter) {
  const OrderReportArgs args = orderReportArgs(filter);
  StoreConn conn = reportStep("order report stations", [&] { return ctx_.Read(); });
  db::Stmt st = reportStatement(conn, reportsql::kStations, args, "order report stations");
  std::vector<OrderReportStationRow> out;
  while (reportNext(st, "order report stations")) {
    out.push_back(OrderReportStationRow{.StationID = optionalID(st->getColumn(0)),
                                        .Name = st->getColumn(1).getString(),
                                        .Items = st->getColumn(2).getInt64(),
                                        .AvgPrepSeconds = reportSeconds(st->getColumn(3))});
  }
  return out;
}

SalesReport ReportArea::OrderReportSales(const reports::ReportFilter& filter, const timezone::Zone* zone,
                                         std::chrono::system_clock::duration visitGap) {
  // `z` and `local` hold references, so the UTC fallback has to live as long as both of them.
  const timezone::Zone utc = timezone::Zone::UTC();
  const timezone::Zone& z = zone != nullptr ? *zone : utc;
  const OrderReportArgs args = orderReportArgs(filter);
  SalesReport r;
  bills::Sum revenue;
  std::array<bills::Sum, 24> hourRevenue;
  std::array<bills::Sum, 7> weekdayRevenue;
  std::vector<bills::Sum> dayRevenue;
  std::unordered_map<int, std::size_t> dayIndex;  // sys_days count → place in r.Days
  std::unordered_set<std::int64_t> closedBills;
  std::unordered_set<std::int64_t> roots;
  reports::VisitCounter visits(visitGap);
  reportHours local(z);
  StoreConn conn = reportStep("order report sales", [&] { return ctx_.Read(); });
  db::Stmt st = reportStatement(conn, reportsql::kSales, args, "order report sales");
  while (reportNext(st, "order report sales")) {
    const std::int64_t table = st->getColumn(1).getInt64();
    // A bill request feeds the visit counter alone. Its remaining columns are constant zeros, and
    // its root 0 would otherwise count as a delivered order.
    if (st->getColumn(0).getInt() == 1) {
      visits.Bill(table);
      continue;
    }
    const Time at = reportStep(nullptr, [&] { return parseTime(st->getColumn(2).getText()); });
    const std::int64_t value = st->getColumn(4).getInt64();
    const std::int64_t bill = st->getColumn(5).getInt64();
    // Orders on a closed bill are counted as visits by distinct bill; only the others go to the
    // estimate, so no order feeds both.
    if (bill != 0) {
      closedBills.insert(bill);
    } else {
      visits.Order(table, at);
    }
    // Only the first part seen of a split order counts as an order, in that part's hour and day.
    // Later parts add just their value, each to its own hour and day.
    const std::int64_t first = roots.insert(st->getColumn(6).getInt64()).second ? 1 : 0;
    r.Delivered += first;
    revenue += value;
    const int hour = local.Hour(at);
    r.Hours[static_cast<std::size_t>(hour)].Orders += first;
    hourRevenue[static_cast<std::size_t>(hour)] += value;
    // The day follows the filter's starting hour while the clock hour above does not: with a start
    // at 5, an order at 01:30 on Saturday belongs to Friday but to hour 1.
    const std::chrono::sys_days day{timezone::BusinessDay(at, z, filter.Virada)};
    const unsigned weekday = std::chrono::weekday{day}.c_encoding();
    r.Weekdays[weekday].Orders += first;
    weekdayRevenue[weekday] += value;
    const int key = day.time_since_epoch().count();
    // The size is the place a new day would take; a known day keeps its old place. `dayRevenue`
    // must grow together with `r.Days`, as both are indexed by it.
    auto [it, added] = dayIndex.emplace(key, r.Days.size());
    if (added) {
      r.Days.push_back(SalesDayRow{.Date = reportDate(std::chrono::year_month_day{day})});
      dayRevenue.emplace_back();
    }
    r.Days[it->second].Orders += first;
    dayRevenue[it->second] += value;
  }
  r.RevenueCents = revenue.Clamped();
  for (std::size_t h = 0; h < r.Hours.size(); ++h) r.Hours[h].RevenueCents = hourRevenue[h].Clamped();
  for (std::size_t d = 0; d < r.Weekdays.size(); ++d) r.Weekdays[d].RevenueCents = weekdayRevenue[d].Clamped();
  // Has to run before the sort, which moves the days away from the places `dayRevenue` uses.
  for (std::size_t i = 0; i < r.Days.size(); ++i) r.Days[i].RevenueCents = dayRevenue[i].Clamped();
  std::sort(r.Days.begin(), r.Days.end(), [](const SalesDayRow& a, const SalesDayRow& b) { return a.Date < b.Date; });
  r.BillVisits = static_cast<std::int64_t>(closedBills.size());
  r.EstimatedVisits = visits.Visits();
  r.Visits = r.BillVisits + r.EstimatedVisits;
  return r;
}

std::vector<SoldItemRow> ReportArea::OrderReportSoldItems(const reports::ReportFilter& filter) {
  const OrderReportArgs args = orderReportArgs(filter);
  StoreConn conn = reportStep("order report sold items", [&] { return ctx_.Read(); });
  db::Stmt st = reportStatement(conn, reportsql::kSoldItems, args, "order report sold items");
  struct sold {
    SoldItemRow row;
    bills::Sum revenue;
  };
  // Keyed by the menu item, or for removed items (id 0) by the recorded name.
  std::map<std::pair<std::int64_t, std::string>, sold> items;
  while (reportNext(st, "order report sold items")) {
    const std::int64_t id = st->getColumn(0).getInt64();
    std::string name = st->getColumn(1).getString();
    // Menu item 7 has the key 7 with an empty name, so its groups meet in one entry; removed items
    // share id 0 and are told apart by name. The key copies `name` before it is moved below.
    sold& s = items[{id, id == 0 ? name : std::string()}];
    // Zero orders marks a fresh entry, so this test must come before the count goes up.
    if (s.row.Orders == 0) {
      s.row.MenuItemID = id;
      s.row.Name = std::move(name);
      s.row.Category = st->getColumn(2).getString();
      s.row.Removed = id == 0;
    }
    ++s.row.Orders;
    s.row.Quantity += st->getColumn(3).getInt64();
    s.revenue += st->getColumn(4).getInt64();
  }
  std::vector<SoldItemRow> out;
  out.reserve(items.size());
  for (auto& [key, s] : items) {
    s.row.RevenueCents = s.revenue.Clamped();
    out.push_back(std::move(s.row));
  }
  // Two menu items may share revenue and name, so the id settles the order.
  std::sort(out.begin(), out.end(), [](const SoldItemRow& a, const SoldItemRow& b) {
    if (a.RevenueCents != b.RevenueCents) return a.RevenueCents > b.RevenueCents;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.MenuItemID < b.MenuItemID;
  });
  return out;
}

}  // namespace corvanel::store::sqlite
