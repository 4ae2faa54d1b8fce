#pragma once
// The reports module: the manager's view of how the establishment worked over
// an operational period, and the call summary of today on the dashboard.
//
// GET /admin/relatorios (managers and administrators, page "admin/reports")
// has three tabs chosen by "aba": the summary (calls, staff orders, the orders
// block with sales and the ABC curve), the finance tab and the activity tab
// (the audit trail). Every query value is read into numbers or fixed choices
// before it reaches the store (the period through reports::OperationalPeriod,
// the sector, user and page as bound integers, the action prefix compared as
// plain text by the audit store); every link the page shows is a query string
// built by the page, keys in byte order and values percent-encoded, and placed by the
// template with escaping. The whole view model is built before anything is
// written, so a failing read answers through storeError and nothing half.
//
// The order report (loadOrderReport) and the finance view (loadFinance) are
// shared with the report exports, which build their sections from them
// (reports_internal.h).
//
// Files: reports_page.cpp (the page and its query), order_view.cpp (orders,
// sales, staff orders, channels), finance_view.cpp (finance and its export
// sections).
//
// The summary of today is the sign-in start page's "Today" card (its point
// dashboardCards, phase 10, before the backup card). The exports (exports.h) are registered
// by registerReports too and read cash shifts through the cash module
// (Needs<CashShifts>); their queries are the report store's
// (store/reports_store.h).

#include <cstdint>

#include "httpd/http.h"
#include "store/reports_store.h"
#include "web/module.h"

namespace corvanel::web::reports {

// Registers the reports page and its side-menu entry.
void registerReports(Registrar& r);

}  // namespace corvanel::web::reports
