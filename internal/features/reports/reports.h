#pragma once
// The reports module: the reports page /admin/relatorios and the call summary
// of the current operational day that the dashboard shows.
//
// The page (managers and administrators) has the tabs "resumo", "financeiro"
// and "atividade", chosen by the query's "aba"; what it shows and how it
// reads its query is described at the top of reports.cpp. The summary of
// today is the sign-in start page's "Today" card (its point dashboardCards,
// phase 10, before the backup card). The exports (exports.h) are registered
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
