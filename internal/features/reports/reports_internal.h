#pragma once
// What the reports module's files share: its context, the reading of the
// page's query (day-start hour, activity filter), the order and finance views
// that the page and the exports both build, and the export sections made from
// them.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/audit.h"
#include "httpd/http.h"
#include "reports/calc.h"
#include "reports/cells.h"
#include "reports/filter.h"
#include "store/orders.h"
#include "store/registries.h"
#include "store/reports_store.h"
#include "store/store_store.h"
#include "store/weborders.h"
#include "timezone/timezone.h"
#include "web/core.h"

namespace corvanel::web::reports {

// What the reports module's handlers use.
struct reportsContext {
  Core& core;
  store::EstablishmentStore& establishments;  // settings
  store::AuditStore& audit;                   // the activity list
  store::SectorStore& sectors;                // the sector selector
  store::ReportStore& callReports;
  store::FinanceReportStore& financeReports;
  store::OrderReportStore& orderReports;
  store::SalesReportStore& salesReports;
  store::StaffOrderReportStore& staffOrderReport;
  store::WebOrderStore& webOrders;  // the orders per channel
};

// The call summary of the establishment's current operational day (the day
// starting at its DayStartHour, 0 when that is out of range). Never throws:
// a failure is logged as "Falha no resumo diário" and gives what was read,
// or an empty summary.
store::ReportSummary today(const reportsContext& rc, const httpd::Request& r, std::int64_t establishmentID);

// ---- The query ----

// The day-start hour of the query value "virada": `fallback` when the value
// is empty and a fallback is given; else the value when it is a whole number
// from 0 to 23, and 0 for anything else.
int queryVirada(httpd::Request& r, std::optional<int> fallback = std::nullopt);

// The activity list's filter: the action prefix "acao" as typed, the user
// "usuario" (absent when empty, -1 when it is not a whole number of at least
// 1), the period of `filter` and `page` (pages past the int range become the
// int maximum, which lists nothing).
audit::Filter auditFilter(httpd::Request& r, std::int64_t page, const corvanel::reports::ReportFilter& filter);

// One entry of the page's export menu.
struct reportExportLink {
  std::string Label;
  std::string URL;  // a path and query string built here, placed with escaping
};

// The export menu: "/admin/relatorios/export.<csv|xlsx|pdf>?" with the
// period `kind`, `from`, `to`, the day start and the sector (keys in byte
// order, values percent-encoded); on the activity tab the three activity
// files with the request's "usuario" and "acao", else the three whole reports
// and the single-section files of the finance tab or of the summary tab (the
// sold items only when `soldItems`).
std::vector<reportExportLink> reportExportLinks(httpd::Request& r, const std::string& kind, const std::string& from,
                                                const std::string& to, int virada, std::optional<std::int64_t> sector,
                                                bool activity, bool soldItems, bool finance);

// ---- Orders and sales ----

// One person's orders launched for tables, with what their delivered orders
// were worth (0 when nothing was delivered).
struct staffOrderRow : store::StaffOrderReportRow {
  std::int64_t DeliveredCents = 0;
};

// One row of the sales by hour, weekday or operational day.
struct salesReportRow {
  int Hour = 0;                                     // hour rows only
  int Weekday = 0;                                  // weekday rows only, 0 for Sunday
  std::optional<std::chrono::year_month_day> Date;  // day rows whose date reads
  std::string Label;                                // "13h", "Domingo", "05/03/2025"
  std::int64_t Orders = 0;
  std::int64_t RevenueCents = 0;
  std::optional<std::int64_t> TicketCents;
};

// A sold item with its place on the ABC curve.
struct soldItemView : store::SoldItemRow {
  corvanel::reports::ABCEntry ABC;
  double SharePercent = 0;       // ABC.ShareBP / 100
  double CumulativePercent = 0;  // ABC.CumulativeBP / 100
};

// The sold items of one ABC class.
struct abcClassView {
  std::string Class;  // "A", "B" or "C"
  std::int64_t Items = 0;
  std::int64_t RevenueCents = 0;
  double SharePercent = 0;  // of the revenue of all sold items; 0 when that is not above 0
};

// Tickets, visits and the sales by hour, weekday and day, with the sold items.
struct salesReportView {
  std::optional<std::int64_t> TicketCents;  // revenue over delivered orders
  std::int64_t Visits = 0;
  std::int64_t BillVisits = 0;
  std::int64_t EstimatedVisits = 0;
  std::optional<std::int64_t> VisitTicketCents;  // revenue over visits
  int VisitGapMinutes = 90;
  std::vector<salesReportRow> Hours;        // 24, hours 0 to 23
  std::vector<salesReportRow> ActiveHours;  // the hours with orders
  std::vector<salesReportRow> Weekdays;     // 7, Sunday first
  std::vector<salesReportRow> Days;
  std::vector<soldItemView> Items;
  std::vector<abcClassView> Classes;  // A, B, C
};

// Everything the reports show of orders for one filter.
struct orderReportView {
  store::OrderReportSummary summary;
  std::vector<store::OrderReportItemRow> topItems;  // the 10 most ordered
  std::vector<store::OrderReportStationRow> stations;
  bool available = false;  // the store offers the order queries (always, with one store)
  std::optional<salesReportView> sales;
  std::vector<staffOrderRow> staffOrderRows;
  bool staffOrdersAvailable = false;
  std::vector<store::OrderChannelRow> channels;
};

// The longest pause between two delivered orders of a table that still counts
// as one visit.
inline constexpr int kVisitGapMinutes = 90;

// The order report of `filter` in `zone`. Store failures propagate.
orderReportView loadOrderReport(const reportsContext& c, const timezone::Zone& zone, const corvanel::reports::ReportFilter& filter);

// The staff orders of `filter` with each person's delivered value, and
// whether they are available. Store failures propagate.
std::pair<std::vector<staffOrderRow>, bool> loadStaffOrders(const reportsContext& c, const corvanel::reports::ReportFilter& filter);

// The sales view of an order summary, sales report and sold items; no I/O.
salesReportView newSalesReportView(const store::OrderReportSummary& summary, const store::SalesReport& sales,
                                   const std::vector<store::SoldItemRow>& items);

// ---- Finance ----

struct financeMethodView : store::FinanceMethodRow {
  std::string Label;
  std::int64_t TotalCents = 0;  // amount + tips
};

struct financeStaffView : store::FinanceStaffRow {
  std::int64_t TotalCents = 0;  // service + tips
};

struct financeVoidView : store::FinanceVoidRow {
  std::string Label;  // the method's label
};

struct financeUnpaidView : store::FinanceUnpaidRow {
  std::string StatusLabel;  // "Fechada", "Expirada", "Cancelada"; else the state
};

// The finance report of a period with its labels, totals and averages, beside
// the amount sold of the order report.
struct financeView {
  std::int64_t SoldCents = 0;
  bool SoldAvailable = false;
  store::FinanceBills Bills;
  std::int64_t EmptyBills = 0;   // closed − charged
  std::int64_t SingleBills = 0;  // charged − party bills
  std::optional<std::int64_t> TicketBillCents;
  std::optional<std::int64_t> TicketPersonCents;
  std::vector<financeMethodView> Methods;
  std::int64_t Payments = 0;
  std::int64_t ReceivedAmountCents = 0;
  std::int64_t ReceivedTipCents = 0;
  std::int64_t ReceivedCents = 0;
  std::vector<financeStaffView> Staff;
  std::int64_t ServiceUnassignedCents = 0;
  std::int64_t StaffTipCents = 0;
  std::vector<store::FinanceDiscountRow> Discounts;
  std::vector<financeVoidView> Voids;
  std::int64_t VoidCount = 0;
  std::int64_t VoidCents = 0;    // voided amounts and tips
  std::int64_t VoidsHidden = 0;  // voids left out of the list
  store::FinanceUnpaid Unpaid;
  std::vector<financeUnpaidView> UnpaidRows;
  std::int64_t UnpaidHidden = 0;  // cancelled or expired bills with a value left out of the list
  std::int64_t UnpaidEmpty = 0;   // cancelled or expired bills without any value
  bool HasData = false;
};

// The finance view of `filter` beside `orders` (the order report of the same
// filter). Store failures propagate.
std::optional<financeView> loadFinance(const reportsContext& c, const corvanel::reports::ReportFilter& filter,
                                       const orderReportView& orders);

// The finance view of a report; no I/O. Sums past the money limit stay at
// one cent beyond it.
financeView newFinanceView(const store::FinanceReport& report, const orderReportView& orders);

// "Fechada", "Expirada", "Cancelada"; any other state unchanged.
std::string billStateLabel(std::string_view status);

// ---- Export sections ----

corvanel::reports::Section exportFinanceSection(const financeView& v);           // "financeiro"
corvanel::reports::Section exportFinanceMethodsSection(const financeView& v);    // "recebido-forma"
corvanel::reports::Section exportFinanceTipsSection(const financeView& v);       // "gorjetas-funcionario"
corvanel::reports::Section exportFinanceDiscountsSection(const financeView& v);  // "descontos"
// Date-times shown in `zone` (UTC when null).
corvanel::reports::Section exportFinanceVoidsSection(const financeView& v, const timezone::Zone* zone);   // "estornos"
corvanel::reports::Section exportFinanceUnpaidSection(const financeView& v, const timezone::Zone* zone);  // "contas-nao-pagas"
corvanel::reports::Section exportStaffOrdersSection(const std::vector<staffOrderRow>& rows);              // "pedidos-equipe"
corvanel::reports::Section exportChannelsSection(const std::vector<store::OrderChannelRow>& rows);        // "por-canal"

}  // namespace corvanel::web::reports
