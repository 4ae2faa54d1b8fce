#pragma once
// The report queries behind the reports page, the dashboard's summary of today
// and the report exports: waiter calls (ReportStore), finance
// (FinanceReportStore), orders (OrderReportStore) and sales
// (SalesReportStore), each over one reports::ReportFilter (reports/filter.h).
//
// Every operation only reads, on the reader pool, and is scoped by the
// filter's establishment: rows of another establishment never count, also
// through joins (users, stations, menu items and categories are matched within
// the row's establishment). A row belongs to the period when From <= its time
// stamp < To; with a sector in the filter only rows of the establishment's
// tables in that sector count (the sector -1 matches nothing).
//
// Durations are seconds with fractions; an average over no value is absent.
// Money is int64 cents, summed with the bill arithmetic's checked sum (a sum
// past the money limit shows as one cent beyond it). A missing staff member is
// user 0 named "—". Failures throw with the failing step's English words in
// front ("report summary: …").

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reports/filter.h"
#include "store/calls_store.h"
#include "store/records_store.h"

namespace corvanel::timezone {
class Zone;
}

namespace corvanel::store {

// ---- Calls ----

// The call figures of a period. The wait of a call runs from its creation to
// its acknowledgement, or to its completion when it was completed without
// one; its service from acknowledgement to completion. Both count only for
// calls without a close reason. The percentile, maximum and late share
// measure instead every acknowledged call (whatever its close reason) by its
// time to acknowledgement.
struct ReportSummary {
  std::optional<double> P90WaitSeconds;     // value at 1-based position ⌈0.9 × n⌉ of the sorted times
  std::optional<double> MaxWaitSeconds;     // the longest time to acknowledgement
  std::optional<double> WithinLatePercent;  // 0-100: acknowledged within LateMinutes × 60 s (+ 0.001 s)
  std::int64_t Cancelled = 0;               // closed "cancelled" (by the guest)
  std::int64_t Expired = 0;                 // closed "expired"
  std::int64_t Released = 0;                // closed "released"
  std::int64_t TableDisabled = 0;           // closed "table_disabled"
  std::int64_t Total = 0;                   // every call
  std::int64_t Waiter = 0;                  // of type "waiter"
  std::int64_t Bill = 0;                    // of type "bill"
  std::int64_t Open = 0;                    // status not "done"
  std::int64_t Completed = 0;               // "done" without a close reason
  std::optional<double> AvgWaitSeconds;
  std::optional<double> AvgServiceSeconds;

  bool operator==(const ReportSummary&) const = default;
};

// The calls of one table.
struct ReportTableRow {
  std::int64_t TableID = 0;
  std::string Label;
  std::int64_t Total = 0;
  std::optional<double> AvgWaitSeconds;

  bool operator==(const ReportTableRow&) const = default;
};

// The acknowledgements and completions of one staff member (user 0 "—" for
// none: a TV board's acknowledgement, a deleted user).
struct ReportStaffRow {
  std::int64_t UserID = 0;
  std::string Name;
  std::int64_t Acknowledged = 0;
  std::int64_t Completed = 0;  // completions without a close reason
  std::optional<double> AvgServiceSeconds;

  bool operator==(const ReportStaffRow&) const = default;
};

// The calls of one sector's tables; SectorID absent and Name "Sem setor" for
// tables without a sector.
struct ReportSectorRow {
  std::optional<std::int64_t> SectorID;
  std::string Name;
  std::int64_t Total = 0;

  bool operator==(const ReportSectorRow&) const = default;
};

struct ReportCountRow {
  std::string Label;
  std::int64_t Total = 0;

  bool operator==(const ReportCountRow&) const = default;
};

// The calls of a period by custom button label, by operational date and by
// weekday of that date.
struct ReportBreakdown {
  std::vector<ReportCountRow> Buttons;     // one row per custom button label, labels ascending (byte order)
  std::vector<ReportCountRow> Days;        // one row per operational date "YYYY-MM-DD", ascending
  std::array<std::int64_t, 7> Weekdays{};  // index 0 Sunday … 6 Saturday

  bool operator==(const ReportBreakdown&) const = default;
};

// One call of the history with its context.
struct CallHistoryRow : Call {
  std::string TableLabel;
  std::string AcknowledgedByName;  // the user's name, else the TV board's actor, else "—"
  std::string CompletedByName;     // the user's name, else the TV board's actor, else "—"
  std::optional<double> WaitSeconds;
  std::optional<double> ServiceSeconds;

  bool operator==(const CallHistoryRow&) const = default;
};

// Where a keyset read of the history goes on: after the call created at
// CreatedAt with this ID, in the history's order (newest first).
struct CallHistoryCursor {
  Time CreatedAt{};
  std::int64_t ID = 0;

  bool operator==(const CallHistoryCursor&) const = default;
};

// A batch of the call history as the exports show it: per call only the
// columns they write, with the call's texts kept back to back in one buffer.
// A reader refills the same batch again and again, so a long history reads
// without a string of its own for every value.
struct CallHistoryCells {
  // Where one text lies in Texts.
  struct Text {
    std::uint32_t At = 0;
    std::uint32_t Size = 0;
  };
  struct Call {
    std::int64_t ID = 0;
    Text TableLabel;
    Text SectorName;
    Text ButtonLabel;
    Text Kind;                // the button's kind, else the call's type
    Text Status;
    Text AcknowledgedByName;  // as CallHistoryRow names them
    Text CompletedByName;
    Text CloseReason;  // empty when there is none
    Time CreatedAt{};
    std::optional<Time> AcknowledgedAt;
    std::optional<Time> CompletedAt;
  };
  std::vector<Call> Calls;
  std::string Texts;

  std::string_view operator[](Text t) const { return std::string_view(Texts).substr(t.At, t.Size); }
  void Clear() {
    Calls.clear();
    Texts.clear();
  }
};

class ReportStore {
 public:
  virtual ~ReportStore() = default;

  // The calls created in each local clock hour of `zone` (UTC when null),
  // index 0 for 00:00-00:59. A stored stamp that does not read fails.
  virtual std::array<std::int64_t, 24> ByHour(const reports::ReportFilter& filter, const timezone::Zone* zone) = 0;

  // The calls per sector, count descending, then name, the group without a
  // sector before named sectors of the same count.
  virtual std::vector<ReportSectorRow> BySector(const reports::ReportFilter& filter) = 0;

  // One page of the calls, newest first (created, then id, descending), and
  // the number of all of them. A page size of 0 or below is 50, a negative
  // offset 0. The count and the page are two reads, not one snapshot.
  virtual std::pair<std::vector<CallHistoryRow>, std::int64_t> CallHistory(const reports::ReportFilter& filter,
                                                                           std::int64_t pageSize,
                                                                           std::int64_t offset) = 0;

  // Up to `limit` calls of the history (same rows and order as CallHistory)
  // that come after `cursor`, from the newest when absent; no count. Calls
  // created while a long read goes on come before the cursor and never shift
  // a later batch. A limit of 0 or below is 50.
  virtual std::vector<CallHistoryRow> CallHistoryAfter(const reports::ReportFilter& filter,
                                                       const std::optional<CallHistoryCursor>& cursor,
                                                       std::int64_t limit) = 0;

  // The same calls as CallHistoryAfter, into `into` (cleared first) as the
  // exports write them.
  virtual void CallHistoryCellsAfter(const reports::ReportFilter& filter, const std::optional<CallHistoryCursor>& cursor,
                                     std::int64_t limit, CallHistoryCells& into) = 0;

  // The acknowledgements and completions per staff member, their sum
  // descending, then name, then user id.
  virtual std::vector<ReportStaffRow> ReportByStaff(const reports::ReportFilter& filter) = 0;

  // The calls per table, count descending, then label, then table id.
  virtual std::vector<ReportTableRow> ReportByTable(const reports::ReportFilter& filter) = 0;

  // The figures of the period (two reads, not one snapshot).
  virtual store::ReportSummary ReportSummary(const reports::ReportFilter& filter) = 0;

  // The calls by custom button label, by operational date in `zone` (days
  // starting at the filter's Virada) and by weekday. A stored stamp that does
  // not read fails.
  virtual store::ReportBreakdown ReportBreakdown(const reports::ReportFilter& filter, const timezone::Zone& zone) = 0;
};

// ---- Finance ----

// The payments of one method ("cash", "pix", "debit", "credit", "voucher",
// "other").
struct FinanceMethodRow {
  std::string Method;
  std::int64_t Payments = 0;
  std::int64_t AmountCents = 0;
  std::int64_t TipCents = 0;

  bool operator==(const FinanceMethodRow&) const = default;
};

// The bills closed in the period (status "closed"). A bill is charged when its
// final subtotal or final total is above 0.
struct FinanceBills {
  std::int64_t Closed = 0;
  std::int64_t Charged = 0;
  std::int64_t SubtotalCents = 0;
  std::int64_t DiscountCents = 0;
  std::int64_t ServiceCents = 0;
  std::int64_t CouvertCents = 0;
  std::int64_t TotalCents = 0;
  std::int64_t People = 0;           // of charged bills
  std::int64_t PartyBills = 0;       // charged bills of 2 or more people
  std::int64_t PartyPeople = 0;      // their people
  std::int64_t PartyTotalCents = 0;  // their totals
  std::int64_t WithService = 0;
  std::int64_t WithCouvert = 0;
  std::int64_t WithDiscount = 0;
  std::int64_t CouvertPeople = 0;  // people of bills with a cover charge
  std::int64_t DeliveryCents = 0;  // delivery fees (web-order bills)
  std::int64_t WebBills = 0;       // bills with a delivery fee recorded, zero included

  bool operator==(const FinanceBills&) const = default;
};

// What one staff member received and earned of service charge.
struct FinanceStaffRow {
  std::int64_t UserID = 0;
  std::string Name;
  std::int64_t Payments = 0;
  std::int64_t AmountCents = 0;
  std::int64_t TipCents = 0;
  std::int64_t ServiceCents = 0;

  bool operator==(const FinanceStaffRow&) const = default;
};

// The discounts one staff member gave on bills closed in the period.
struct FinanceDiscountRow {
  std::int64_t UserID = 0;
  std::string Name;
  std::int64_t Bills = 0;
  std::int64_t DiscountCents = 0;

  bool operator==(const FinanceDiscountRow&) const = default;
};

struct FinanceVoidRow {
  std::int64_t PaymentID = 0;
  std::int64_t BillID = 0;
  std::string TableLabel;  // web-order bills: "Retirada #12", "Entrega #…", "Balcão #…", "Pedido pela web"
  std::string Method;
  std::int64_t AmountCents = 0;
  std::int64_t TipCents = 0;
  Time ReceivedAt{};
  Time VoidedAt{};
  std::string ReceivedByName;  // "—" when missing
  std::string VoidedByName;    // "—" when missing
  std::string Reason;

  bool operator==(const FinanceVoidRow&) const = default;
};

// The payments voided in the period: all counted and summed, the latest 500
// listed.
struct FinanceVoids {
  std::int64_t Count = 0;
  std::int64_t AmountCents = 0;
  std::int64_t TipCents = 0;
  std::vector<FinanceVoidRow> Rows;

  bool operator==(const FinanceVoids&) const = default;
};

struct FinanceUnpaidRow {
  std::int64_t BillID = 0;
  std::string Status;  // "cancelled" or "expired"
  std::string TableLabel;
  Time OpenedAt{};
  Time ClosedAt{};
  std::int64_t People = 0;
  std::int64_t TotalCents = 0;
  std::int64_t PaidCents = 0;
  std::int64_t UnpaidCents = 0;  // total − paid when paid is below total, else 0
  std::string ClosedByName;      // empty when missing
  std::string Reason;

  bool operator==(const FinanceUnpaidRow&) const = default;
};

// The bills that ended cancelled or expired in the period, leaving out those
// merged into another table's bill; the latest 500 with money listed.
struct FinanceUnpaid {
  std::int64_t Cancelled = 0;
  std::int64_t CancelledEmpty = 0;  // total 0 and paid 0
  std::int64_t CancelledCents = 0;
  std::int64_t Expired = 0;
  std::int64_t ExpiredEmpty = 0;
  std::int64_t ExpiredTotalCents = 0;
  std::int64_t ExpiredPaidCents = 0;
  std::int64_t ExpiredUnpaidCents = 0;  // total − paid over expired bills paid below their total
  std::vector<FinanceUnpaidRow> Rows;

  bool operator==(const FinanceUnpaid&) const = default;
};

struct FinanceReport {
  std::vector<FinanceMethodRow> Methods;  // always the six methods, in their fixed order
  FinanceBills Bills;
  std::vector<FinanceStaffRow> Staff;  // service + tips descending, then amount descending, name, user id
  std::int64_t ServiceUnassignedCents = 0;
  std::vector<FinanceDiscountRow> Discounts;  // discount descending, then name, user id
  FinanceVoids Voids;
  FinanceUnpaid Unpaid;
  bool HasData = false;  // any payment, closed bill, void, cancelled or expired bill

  bool operator==(const FinanceReport&) const = default;
};

class FinanceReportStore {
 public:
  virtual ~FinanceReportStore() = default;

  // The finance figures of the period, every step read in one snapshot.
  // The first failing step throws; nothing partial comes back.
  virtual store::FinanceReport FinanceReport(const reports::ReportFilter& filter) = 0;

  // The value (lines not cancelled) of the delivered staff orders created in
  // the period, per author (0 when the author no longer exists). Authors
  // without such orders are absent.
  virtual std::map<std::int64_t, std::int64_t> StaffOrderRevenue(const reports::ReportFilter& filter) = 0;
};

// ---- Orders and sales ----
// An order group is every order with one split root (its split_from, else its
// own id): counted once, while money sums over each of its orders. Cancelled
// item lines are left out of every sum and count unless a field says
// otherwise.

struct OrderReportSummary {
  std::int64_t Total = 0;                    // order groups
  std::int64_t Delivered = 0;                // groups with a delivered order
  std::int64_t Cancelled = 0;                // groups with neither a delivered nor an open order
  std::int64_t Open = 0;                     // else: groups with a pending, preparing or ready order
  std::int64_t RevenueCents = 0;             // lines of delivered orders
  std::int64_t CancelledItemCents = 0;       // cancelled lines inside delivered orders
  std::optional<double> AvgPrepSeconds;      // delivered groups: creation to the latest ready line
  std::optional<double> AvgDeliverySeconds;  // delivered groups: latest ready line to close

  bool operator==(const OrderReportSummary&) const = default;
};

struct OrderReportItemRow {
  std::string Name;  // as recorded on the order line
  std::int64_t Quantity = 0;
  std::int64_t Orders = 0;        // order groups
  std::int64_t RevenueCents = 0;  // of delivered orders only

  bool operator==(const OrderReportItemRow&) const = default;
};

// The lines of one production station ("Sem estação", no id, for lines
// without one).
struct OrderReportStationRow {
  std::optional<std::int64_t> StationID;
  std::string Name;
  std::int64_t Items = 0;                // quantity
  std::optional<double> AvgPrepSeconds;  // lines with a ready time: start (else creation) to ready

  bool operator==(const OrderReportStationRow&) const = default;
};

struct SalesBucket {
  std::int64_t Orders = 0;  // order groups first met here
  std::int64_t RevenueCents = 0;

  bool operator==(const SalesBucket&) const = default;
};

struct SalesDayRow {
  std::string Date;  // the operational date, "YYYY-MM-DD"
  std::int64_t Orders = 0;
  std::int64_t RevenueCents = 0;

  bool operator==(const SalesDayRow&) const = default;
};

// The delivered orders of a period by local hour, weekday and operational
// date, and the guest visits they came from: closed bills they were charged
// to (BillVisits), and for orders not charged to a closed bill, runs of one
// table's orders without a bill request between and without a pause longer
// than the visit gap (EstimatedVisits).
struct SalesReport {
  std::int64_t Delivered = 0;
  std::int64_t RevenueCents = 0;
  std::int64_t Visits = 0;  // BillVisits + EstimatedVisits
  std::int64_t BillVisits = 0;
  std::int64_t EstimatedVisits = 0;
  std::array<SalesBucket, 24> Hours{};    // index 0 for 00:00-00:59 local time
  std::array<SalesBucket, 7> Weekdays{};  // index 0 Sunday
  std::vector<SalesDayRow> Days;          // dates ascending

  bool operator==(const SalesReport&) const = default;
};

// The sales of one menu item, or of one recorded name whose menu item is gone.
struct SoldItemRow {
  std::int64_t MenuItemID = 0;  // 0 when the item is no longer in the menu
  std::string Name;             // the item's current name, else the recorded name
  std::string Category;         // empty without one
  bool Removed = false;
  std::int64_t Quantity = 0;
  std::int64_t Orders = 0;  // order groups
  std::int64_t RevenueCents = 0;

  bool operator==(const SoldItemRow&) const = default;
};

class OrderReportStore {
 public:
  virtual ~OrderReportStore() = default;

  // The lines of orders not cancelled per station, quantity descending, then
  // name ("Sem estação" for lines without a station).
  virtual std::vector<OrderReportStationRow> OrderReportByStation(const reports::ReportFilter& filter) = 0;

  virtual store::OrderReportSummary OrderReportSummary(const reports::ReportFilter& filter) = 0;

  // The most ordered items of orders not cancelled (open orders add quantity
  // but no revenue), quantity descending, then name; at most `limit` rows (a
  // limit below 1 is 10).
  virtual std::vector<OrderReportItemRow> OrderReportTopItems(const reports::ReportFilter& filter, std::int64_t limit) = 0;
};

class SalesReportStore {
 public:
  virtual ~SalesReportStore() = default;

  // The sales of delivered orders in `zone`'s clock (UTC when null). A stored
  // creation stamp that does not read fails.
  virtual SalesReport OrderReportSales(const reports::ReportFilter& filter, const timezone::Zone* zone,
                                       std::chrono::system_clock::duration visitGap) = 0;

  // The sales of delivered orders per menu item, revenue descending, then
  // name, then menu item id; no limit.
  virtual std::vector<SoldItemRow> OrderReportSoldItems(const reports::ReportFilter& filter) = 0;
};

}  // namespace corvanel::store
