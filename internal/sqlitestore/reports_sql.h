#pragma once
// The SQL of the report queries (reports_*.cpp), apart so that the report
// benchmark (bench/reports, over the generated year of
// bench/fixtures/report_year.h) runs the very same statements on a plain
// connection. Every
// statement binds the period arguments of OrderReportArgs as ?1 to ?5
// (reports.h); the lists of the finance report add their row limit as ?6.

#include "sqlitestore/bills.h"
#include "sqlitestore/calls_scan.h"

// Seconds from stored stamp a to stored stamp b, with fractions; NULL when
// either is NULL.
#define REPORT_SPAN(a, b) "((julianday(" b ") - julianday(" a ")) * 86400)"

// The rows whose table (the column `tableColumn`) is one of the
// establishment's tables in the sector ?5, when ?4 (the same sector) is not
// NULL.
#define REPORT_SECTOR(tableColumn)                                            \
  "(?4 IS NULL OR EXISTS (SELECT 1 FROM tables sx WHERE sx.id = " tableColumn \
  " AND sx.establishment_id = ?1 AND sx.sector_id = ?5))"

// The calls of the filter (?1 to ?5): of the establishment, created in the
// period, of the sector's tables when one is given.
#define CALL_PERIOD \
  "c.establishment_id = ?1 AND c.created_at >= ?2 AND c.created_at < ?3 AND " REPORT_SECTOR("c.table_id") " "

// The wait of a call: creation to acknowledgement, or to completion without
// one; only for calls without a close reason.
#define CALL_WAIT                                                      \
  "CASE WHEN c.close_reason IS NULL THEN " REPORT_SPAN("c.created_at", \
                                                       "COALESCE(c.acknowledged_at, c.completed_at)") " END"

// The service of a call: acknowledgement to completion, both present; only
// for calls without a close reason.
#define CALL_SERVICE "CASE WHEN c.close_reason IS NULL THEN " REPORT_SPAN("c.acknowledged_at", "c.completed_at") " END"

// The orders of the filter (?1 to ?5) whose status is one of `statuses`: of
// the establishment, created in the period, on the sector's tables when one
// is given. Naming the statuses lets orders_est_status serve the period.
#define ORDER_PERIOD(statuses)                         \
  "o.establishment_id = ?1 AND o.status IN (" statuses \
  ") AND o.created_at >= ?2 AND o.created_at < ?3 "    \
  "AND " REPORT_SECTOR("o.table_id") " "

#define ANY_STATUS "'pending', 'preparing', 'ready', 'delivered', 'cancelled'"

#define NOT_CANCELLED "'pending', 'preparing', 'ready', 'delivered'"

// The value of an item line.
#define LINE_VALUE "i.unit_price_cents * i.quantity"

// The payments of the filter's establishment matched to their bill (same
// establishment), of the sector's tables when one is given; followed by the
// period condition on one of the payment's stamps.
#define PAYMENT_FROM                                                                   \
  "FROM bill_payments p JOIN bills b ON b.id = p.bill_id AND b.establishment_id = ?1 " \
  "LEFT JOIN users u ON u.id = p.received_by AND u.establishment_id = ?1 "             \
  "WHERE p.establishment_id = ?1 AND " REPORT_SECTOR("b.table_id") " "

// Payments not voided, received in the period.
#define PAYMENT_RECEIVED "AND p.received_at >= ?2 AND p.received_at < ?3 AND p.voided_at IS NULL"

// Payments voided in the period.
#define PAYMENT_VOIDED "AND p.voided_at >= ?2 AND p.voided_at < ?3"

// Bills of the establishment closed in the period with status `status`, of
// the sector's tables when one is given.
#define BILL_CLOSED(status)                      \
  "b.establishment_id = ?1 AND b.status " status \
  " AND b.closed_at >= ?2 AND b.closed_at < ?3 AND " REPORT_SECTOR("b.table_id") " "

// Cancelled and expired bills of the period not merged into another table's
// bill.
#define BILL_UNPAID                                                              \
  BILL_CLOSED("IN ('cancelled', 'expired')")                                     \
  "AND NOT EXISTS (SELECT 1 FROM table_stays ts WHERE ts.source_bill_id = b.id " \
  "AND ts.establishment_id = ?1 AND ts.reason = 'merge') "

namespace corvanel::store::sqlite::reportsql {

// The counts and averages of the call summary (one row).
inline constexpr const char* kSummaryCounts =
    "SELECT COUNT(*), COALESCE(SUM(c.type = 'waiter'), 0), COALESCE(SUM(c.type = 'bill'), 0),"
    " COALESCE(SUM(c.status <> 'done'), 0), COALESCE(SUM(c.status = 'done' AND c.close_reason IS NULL), 0),"
    " COALESCE(SUM(c.close_reason = 'cancelled'), 0), COALESCE(SUM(c.close_reason = 'expired'), 0),"
    " COALESCE(SUM(c.close_reason = 'released'), 0), COALESCE(SUM(c.close_reason = 'table_disabled'), 0),"
    " AVG(" CALL_WAIT "), AVG(" CALL_SERVICE
    ")"
    " FROM calls c WHERE " CALL_PERIOD;

// The seconds to acknowledgement of every acknowledged call.
inline constexpr const char* kSummaryAcknowledged = "SELECT " REPORT_SPAN(
    "c.created_at", "c.acknowledged_at") " FROM calls c WHERE " CALL_PERIOD "AND c.acknowledged_at IS NOT NULL";

// The calls per table. CROSS JOIN keeps the period's calls the outer loop:
// grouping by table would otherwise walk the period once per table.
inline constexpr const char* kTables =
    "SELECT t.id, t.label, COUNT(*), AVG(" CALL_WAIT
    ")"
    " FROM calls c CROSS JOIN tables t ON t.id = c.table_id AND t.establishment_id = ?1"
    " WHERE " CALL_PERIOD "GROUP BY t.id, t.label ORDER BY COUNT(*) DESC, t.label, t.id";

// The acknowledgements and completions per user: one acknowledgement per
// acknowledged call, one completion per call completed without a close
// reason (with its service time when it was acknowledged); users matched in
// the establishment.
inline constexpr const char* kStaff =
    "WITH actions AS ("
    " SELECT c.acknowledged_by AS uid, 1 AS ack, 0 AS done, NULL AS service"
    " FROM calls c WHERE " CALL_PERIOD
    "AND c.acknowledged_at IS NOT NULL"
    " UNION ALL"
    " SELECT c.completed_by, 0, 1, " CALL_SERVICE " FROM calls c WHERE " CALL_PERIOD
    "AND c.completed_at IS NOT NULL AND c.close_reason IS NULL"
    ")"
    " SELECT COALESCE(u.id, 0), COALESCE(u.name, '—'), SUM(a.ack), SUM(a.done),"
    " AVG(a.service)"
    " FROM actions a LEFT JOIN users u ON u.id = a.uid AND u.establishment_id = ?1"
    " GROUP BY 1, 2 ORDER BY SUM(a.ack) + SUM(a.done) DESC, 2, 1";

// The calls per sector of their table.
inline constexpr const char* kSectors =
    "SELECT t.sector_id, COALESCE(s.name, 'Sem setor'), COUNT(*) AS n"
    " FROM calls c JOIN tables t ON t.id = c.table_id AND t.establishment_id = ?1"
    " LEFT JOIN sectors s ON s.id = t.sector_id AND s.establishment_id = ?1"
    " WHERE " CALL_PERIOD
    "GROUP BY t.sector_id, s.name"
    " ORDER BY n DESC, t.sector_id IS NOT NULL, s.name";

// The number of calls of the history.
inline constexpr const char* kHistoryCount = "SELECT COUNT(*) FROM calls c WHERE " CALL_PERIOD;

// One page of the history (?6 rows from ?7): the call row (CALL_SELECT)
// and its names (the user matched in the call's establishment, else the
// name typed on the TV board, else "—"), wait and service.
inline constexpr const char* kHistoryPage = CALL_SELECT
    ", COALESCE(ua.name, NULLIF(c.tv_actor, ''), '—'),"
    " COALESCE(uc.name, NULLIF(c.tv_completed_actor, ''), '—'), " CALL_WAIT ", " CALL_SERVICE " " CALL_FROM
    "LEFT JOIN users ua ON ua.id = c.acknowledged_by AND ua.establishment_id = c.establishment_id "
    "LEFT JOIN users uc ON uc.id = c.completed_by AND uc.establishment_id = c.establishment_id "
    "WHERE " CALL_PERIOD "ORDER BY c.created_at DESC, c.id DESC LIMIT ?6 OFFSET ?7";

// The history after a cursor, ?7 rows: the columns of kHistoryPage, read by
// keyset instead of offset. ?3 is the cursor's stamp (the period's end when
// reading from the start) and the range's upper bound on the index; ?6 the
// cursor's id (-1 from the start, which keeps the end exclusive).
inline constexpr const char* kHistoryAfter = CALL_SELECT
    ", COALESCE(ua.name, NULLIF(c.tv_actor, ''), '—'),"
    " COALESCE(uc.name, NULLIF(c.tv_completed_actor, ''), '—'), " CALL_WAIT ", " CALL_SERVICE " " CALL_FROM
    "LEFT JOIN users ua ON ua.id = c.acknowledged_by AND ua.establishment_id = c.establishment_id "
    "LEFT JOIN users uc ON uc.id = c.completed_by AND uc.establishment_id = c.establishment_id "
    "WHERE c.establishment_id = ?1 AND " REPORT_SECTOR("c.table_id")
    " AND c.created_at >= ?2 AND c.created_at <= ?3 AND (c.created_at < ?3 OR c.id < ?6)"
    " ORDER BY c.created_at DESC, c.id DESC LIMIT ?7";

// The rows of kHistoryAfter with only the columns an export writes, in its
// order and with the joins of CALL_FROM that they need: id, table, sector,
// button label, kind, status, the three stamps, the two names and the close
// reason.
inline constexpr const char* kHistoryCellsAfter =
    "SELECT c.id, t.label, COALESCE(s.name, ''), c.button_label, COALESCE(b.kind, c.type), c.status,"
    " c.created_at, c.acknowledged_at, c.completed_at,"
    " COALESCE(ua.name, NULLIF(c.tv_actor, ''), '—'), COALESCE(uc.name, NULLIF(c.tv_completed_actor, ''), '—'),"
    " c.close_reason FROM calls c JOIN tables t ON t.id = c.table_id"
    " LEFT JOIN sectors s ON s.id = t.sector_id LEFT JOIN call_buttons b ON b.id = c.button_id "
    "LEFT JOIN users ua ON ua.id = c.acknowledged_by AND ua.establishment_id = c.establishment_id "
    "LEFT JOIN users uc ON uc.id = c.completed_by AND uc.establishment_id = c.establishment_id "
    "WHERE c.establishment_id = ?1 AND " REPORT_SECTOR("c.table_id")
    " AND c.created_at >= ?2 AND c.created_at <= ?3 AND (c.created_at < ?3 OR c.id < ?6)"
    " ORDER BY c.created_at DESC, c.id DESC LIMIT ?7";

// The creation stamp of every call.
inline constexpr const char* kHours = "SELECT c.created_at FROM calls c WHERE " CALL_PERIOD;

// Every call's creation stamp, kind (its button's when the button is the
// establishment's, else its type) and button label.
inline constexpr const char* kBreakdown =
    "SELECT c.created_at, COALESCE(b.kind, c.type), c.button_label FROM calls c"
    " LEFT JOIN call_buttons b ON b.id = c.button_id AND b.establishment_id = c.establishment_id"
    " WHERE " CALL_PERIOD;

// parts: each order of the period with its split root, its status and
// times, the latest ready time and the value of its lines not cancelled
// (kept) and cancelled (dropped), each read through order_items_order. One
// row per group comes back: its state, and over its delivered orders only
// the sums of kept and dropped values, creation (earliest) to ready (latest)
// and ready to close (latest).
inline constexpr const char* kOrderSummary =
    "WITH parts AS ("
    " SELECT COALESCE(o.split_from, o.id) AS root, o.status AS status, o.created_at AS created,"
    " o.closed_at AS closed,"
    " (SELECT MAX(i.ready_at) FROM order_items i WHERE i.order_id = o.id"
    "  AND i.establishment_id = o.establishment_id AND i.status <> 'cancelled') AS ready,"
    " (SELECT COALESCE(SUM(" LINE_VALUE "), 0) FROM order_items i WHERE i.order_id = o.id"
    "  AND i.establishment_id = o.establishment_id AND i.status <> 'cancelled') AS kept,"
    " (SELECT COALESCE(SUM(" LINE_VALUE "), 0) FROM order_items i WHERE i.order_id = o.id"
    "  AND i.establishment_id = o.establishment_id AND i.status = 'cancelled') AS dropped"
    " FROM orders o WHERE " ORDER_PERIOD(ANY_STATUS) ")"
    " SELECT CASE WHEN MAX(status = 'delivered') THEN 'delivered'"
      "  WHEN MAX(status IN ('pending', 'preparing', 'ready')) THEN 'open' ELSE 'cancelled' END,"
      " COALESCE(SUM(CASE WHEN status = 'delivered' THEN kept END), 0),"
      " COALESCE(SUM(CASE WHEN status = 'delivered' THEN dropped END), 0),"
      " " REPORT_SPAN("MIN(CASE WHEN status = 'delivered' THEN created END)",
                      "MAX(CASE WHEN status = 'delivered' THEN ready END)") ","
      " " REPORT_SPAN("MAX(CASE WHEN status = 'delivered' THEN ready END)",
                      "MAX(CASE WHEN status = 'delivered' THEN closed END)")
      " FROM parts GROUP BY root";

// One row per item name and order group of orders not cancelled: its
// quantity and the value of its lines in delivered orders.
inline constexpr const char* kTopItems =
    "SELECT i.name, SUM(i.quantity), COALESCE(SUM(CASE WHEN o.status = 'delivered' THEN " LINE_VALUE " END), 0)"
      " FROM orders o JOIN order_items i ON i.order_id = o.id AND i.establishment_id = o.establishment_id"
      " WHERE " ORDER_PERIOD(NOT_CANCELLED) "AND i.status <> 'cancelled'"
      " GROUP BY i.name, COALESCE(o.split_from, o.id)";

// The lines not cancelled of orders not cancelled per station.
inline constexpr const char* kStations =
    "SELECT i.station_id, COALESCE(ps.name, 'Sem estação'), SUM(i.quantity),"
      " AVG(CASE WHEN i.ready_at IS NOT NULL THEN " REPORT_SPAN("COALESCE(i.started_at, i.created_at)",
                                                                "i.ready_at") " END)"
      " FROM orders o JOIN order_items i ON i.order_id = o.id AND i.establishment_id = o.establishment_id"
      " LEFT JOIN production_stations ps ON ps.id = i.station_id AND ps.establishment_id = o.establishment_id"
      " WHERE " ORDER_PERIOD(NOT_CANCELLED) "AND i.status <> 'cancelled'"
      " GROUP BY i.station_id, ps.name ORDER BY 3 DESC, 2";

// Delivered orders (kind 0) with their value, closed bill (0 when none)
// and split root, and the bill requests (kind 1) not cancelled by the
// guest, table by table in time order, orders before requests of the same
// instant.
inline constexpr const char* kSales =
    "SELECT 0 AS kind, o.table_id AS tbl, o.created_at AS at, o.id AS id,"
      " (SELECT COALESCE(SUM(" LINE_VALUE "), 0) FROM order_items i"
      "  WHERE i.order_id = o.id AND i.establishment_id = o.establishment_id AND i.status <> 'cancelled'),"
      " COALESCE((SELECT b.id FROM bills b WHERE b.id = o.bill_id AND b.establishment_id = o.establishment_id"
      "  AND b.status = 'closed'), 0),"
      " COALESCE(o.split_from, o.id)"
      " FROM orders o WHERE " ORDER_PERIOD("'delivered'")
      " UNION ALL"
      " SELECT 1, c.table_id, c.created_at, c.id, 0, 0, 0 FROM calls c"
      " WHERE c.establishment_id = ?1 AND c.created_at >= ?2 AND c.created_at < ?3 AND c.type = 'bill'"
      " AND (c.close_reason IS NULL OR c.close_reason <> 'cancelled') AND " REPORT_SECTOR("c.table_id")
      " ORDER BY tbl, at, kind, id";

// One row per sold item and order group of delivered orders: the menu
// item of the same establishment (0 when gone), its current name (else the
// recorded one) and category, the quantity and the value of the lines.
inline constexpr const char* kSoldItems =
    "SELECT COALESCE(m.id, 0), COALESCE(m.name, i.name), COALESCE(mc.name, ''), SUM(i.quantity),"
      " SUM(" LINE_VALUE ")"
      " FROM orders o JOIN order_items i ON i.order_id = o.id AND i.establishment_id = o.establishment_id"
      " LEFT JOIN menu_items m ON m.id = i.menu_item_id AND m.establishment_id = o.establishment_id"
      " LEFT JOIN menu_categories mc ON mc.id = m.category_id AND mc.establishment_id = o.establishment_id"
      " WHERE " ORDER_PERIOD("'delivered'") "AND i.status <> 'cancelled'"
      " GROUP BY m.id, CASE WHEN m.id IS NULL THEN i.name END, COALESCE(o.split_from, o.id)";

// 1. Payments not voided received in the period: method, amount, tip.
inline constexpr const char* kFinanceMethods =
    "SELECT p.method, p.amount_cents, p.tip_cents " PAYMENT_FROM PAYMENT_RECEIVED;

// 2. Bills closed in the period: their frozen figures.
inline constexpr const char* kFinanceBills =
    "SELECT COALESCE(b.final_subtotal_cents, 0), COALESCE(b.final_discount_cents, 0),"
    " COALESCE(b.final_service_cents, 0), COALESCE(b.final_couvert_cents, 0),"
    " COALESCE(b.final_total_cents, 0), b.people, b.final_delivery_cents"
    " FROM bills b WHERE " BILL_CLOSED("= 'closed'");

// 3. The payments of step 1 with their receiving user.
inline constexpr const char* kFinanceStaff =
    "SELECT COALESCE(u.id, 0), COALESCE(u.name, '—'), p.amount_cents, p.tip_cents " PAYMENT_FROM PAYMENT_RECEIVED;

// 4. Bills closed in the period with a service charge, each with its
// payments not voided (received whenever) in receive order; one row with no
// payment for a bill without any.
inline constexpr const char* kFinanceService =
    "SELECT b.id, b.final_service_cents, COALESCE(b.final_total_cents, 0), p.id,"
         " COALESCE(u.id, 0), COALESCE(u.name, '—'), p.amount_cents"
         " FROM bills b LEFT JOIN bill_payments p ON p.bill_id = b.id AND p.establishment_id = ?1"
         " AND p.voided_at IS NULL"
         " LEFT JOIN users u ON u.id = p.received_by AND u.establishment_id = ?1"
         " WHERE " BILL_CLOSED("= 'closed'") "AND b.final_service_cents > 0"
         " ORDER BY b.id, p.received_at, p.id";

// 6. Discounts of bills closed in the period with the user who gave them.
inline constexpr const char* kFinanceDiscounts =
    "SELECT COALESCE(u.id, 0), COALESCE(u.name, '—'), b.final_discount_cents FROM bills b"
    " LEFT JOIN users u ON u.id = b.discount_by AND u.establishment_id = ?1"
    " WHERE " BILL_CLOSED("= 'closed'") "AND b.final_discount_cents > 0";

// 7. Payments voided in the period, whether or not their bill closed.
inline constexpr const char* kFinanceVoids = "SELECT p.amount_cents, p.tip_cents " PAYMENT_FROM PAYMENT_VOIDED;

// 8. The latest ?6 of them with their labels and names.
inline constexpr const char* kFinanceVoidList =
    "SELECT p.id, p.bill_id, " BILL_TABLE_LABEL
    ", p.method, p.amount_cents, p.tip_cents, p.received_at,"
    " p.voided_at, COALESCE(u.name, '—'), COALESCE(vu.name, '—'), p.void_reason"
    " FROM bill_payments p JOIN bills b ON b.id = p.bill_id AND b.establishment_id = ?1"
    " JOIN tables t ON t.id = b.table_id AND t.establishment_id = ?1"
    " LEFT JOIN users u ON u.id = p.received_by AND u.establishment_id = ?1"
    " LEFT JOIN users vu ON vu.id = p.voided_by AND vu.establishment_id = ?1"
    " WHERE p.establishment_id = ?1 AND " REPORT_SECTOR("b.table_id") " " PAYMENT_VOIDED
                                                                      " ORDER BY p.voided_at DESC, p.id DESC LIMIT ?6";

// 9. Cancelled and expired bills of the period not merged elsewhere.
inline constexpr const char* kFinanceUnpaid =
    "SELECT b.status, COALESCE(b.final_total_cents, 0), COALESCE(b.final_paid_cents, 0) FROM bills b"
    " WHERE " BILL_UNPAID;

// 10. The latest ?6 of them with money; the closer's name empty when
// missing.
inline constexpr const char* kFinanceUnpaidList =
    "SELECT b.id, b.status, " BILL_TABLE_LABEL
    ", b.opened_at, b.closed_at, b.people,"
    " COALESCE(b.final_total_cents, 0), COALESCE(b.final_paid_cents, 0),"
    " COALESCE(cu.name, ''), b.close_reason"
    " FROM bills b JOIN tables t ON t.id = b.table_id AND t.establishment_id = ?1"
    " LEFT JOIN users cu ON cu.id = b.closed_by AND cu.establishment_id = ?1"
    " WHERE " BILL_UNPAID
    "AND (b.final_total_cents > 0 OR b.final_paid_cents > 0)"
    " ORDER BY b.closed_at DESC, b.id DESC LIMIT ?6";

}  // namespace corvanel::store::sqlite::reportsql
