#pragma once
// The SQLite area of the report queries: calls (reports_calls.cpp), finance
// (reports_finance.cpp), orders and sales (reports_orders.cpp). One area,
// st.reports, handed out as the four interfaces of store/reports_store.h
// (stores.callReports, financeReports, orderReports, salesReports).
// Everything reads on the reader pool: the finance report in one read
// transaction (readTransaction, foundation.h), the others query by query.
// Stored stamps are compared as text, and time spans are worked out in SQL
// as (julianday(b) - julianday(a)) * 86400 over them; local hours and
// business days are worked out in C++. The period arguments
// (orderReportArgs) also bind the web orders' report by channel.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reports/filter.h"
#include "sqlitestore/context.h"
#include "store/orders.h"
#include "store/reports_store.h"

namespace SQLite {
class Statement;
}

namespace corvanel::store::sqlite {

// The period condition's five arguments of every report query: the
// establishment (?1), From and To as stored stamps (?2, ?3), and the sector,
// NULL for all tables, twice (?4, ?5), for "?4 IS NULL OR … = ?5". The sector
// -1 is bound as -1 and matches no table.
struct OrderReportArgs {
  std::int64_t establishment = 0;
  std::string from;
  std::string to;
  std::optional<std::int64_t> sector;

  // Binds them as ?1 to ?5.
  void bind(SQLite::Statement& st) const;
};

OrderReportArgs orderReportArgs(const reports::ReportFilter& filter);

class ReportArea : protected Area,
                   public store::ReportStore,
                   public store::FinanceReportStore,
                   public store::OrderReportStore,
                   public store::SalesReportStore {
 public:
  // `staffOrders` gives StaffOrderRevenue its figures; it must outlive this.
  ReportArea(Context& ctx, store::StaffOrderReportStore& staffOrders) : Area(ctx), staffOrders_(staffOrders) {}

  // ReportStore (reports_calls.cpp)
  std::array<std::int64_t, 24> ByHour(const reports::ReportFilter& filter, const timezone::Zone* zone) override;
  std::vector<ReportSectorRow> BySector(const reports::ReportFilter& filter) override;
  std::pair<std::vector<CallHistoryRow>, std::int64_t> CallHistory(const reports::ReportFilter& filter, std::int64_t pageSize,
                                                                   std::int64_t offset) override;
  std::vector<CallHistoryRow> CallHistoryAfter(const reports::ReportFilter& filter,
                                               const std::optional<CallHistoryCursor>& cursor,
                                               std::int64_t limit) override;
  void CallHistoryCellsAfter(const reports::ReportFilter& filter, const std::optional<CallHistoryCursor>& cursor,
                             std::int64_t limit, CallHistoryCells& into) override;
  std::vector<ReportStaffRow> ReportByStaff(const reports::ReportFilter& filter) override;
  std::vector<ReportTableRow> ReportByTable(const reports::ReportFilter& filter) override;
  store::ReportSummary ReportSummary(const reports::ReportFilter& filter) override;
  store::ReportBreakdown ReportBreakdown(const reports::ReportFilter& filter, const timezone::Zone& zone) override;

  // FinanceReportStore (reports_finance.cpp)
  store::FinanceReport FinanceReport(const reports::ReportFilter& filter) override;
  std::map<std::int64_t, std::int64_t> StaffOrderRevenue(const reports::ReportFilter& filter) override;

  // OrderReportStore and SalesReportStore (reports_orders.cpp)
  std::vector<OrderReportStationRow> OrderReportByStation(const reports::ReportFilter& filter) override;
  store::OrderReportSummary OrderReportSummary(const reports::ReportFilter& filter) override;
  std::vector<OrderReportItemRow> OrderReportTopItems(const reports::ReportFilter& filter, std::int64_t limit) override;
  SalesReport OrderReportSales(const reports::ReportFilter& filter, const timezone::Zone* zone,
                               std::chrono::system_clock::duration visitGap) override;
  std::vector<SoldItemRow> OrderReportSoldItems(const reports::ReportFilter& filter) override;

 private:
  store::StaffOrderReportStore& staffOrders_;
};

}  // namespace corvanel::store::sqlite
