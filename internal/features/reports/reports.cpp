// The reports module's registration, page and today's summary (what it
// owns: reports.h).

#include "features/reports/reports.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "features/reports/exports.h"
#include "features/reports/reports_internal.h"
#include "features/signin/login.h"
#include "store/areas.h"
#include "web/core.h"
#include "web/views/format.h"

namespace corvanel::web::reports {

// Registration builds one context of store references, hands it to the registrar, and then
// attaches the menu entry, the page route, the start-page card and the exports. The card and the
// page read their figures through that context when a request arrives, not while registering.
void reportsPage(const reportsContext& c, httpd::ResponseWriter& w, httpd::Request& r);  // reports_page.cpp

void registerReports(Registrar& r) {
  Core& s = r.Core();
  // The registrar takes ownership of the context and gives back a reference. The card's lambda
  // captures that reference, so the context has to live for as long as the card can be asked for
  // data.
  reportsContext& c = r.Own(std::unique_ptr<reportsContext>(new reportsContext{
      .core = s,
      .establishments = r.Stores().establishments,
      .audit = r.Stores().audit,
      .sectors = r.Stores().sectors,
      .callReports = r.Stores().callReports,
      .financeReports = r.Stores().financeReports,
      .orderReports = r.Stores().orderReports,
      .salesReports = r.Stores().salesReports,
      .staffOrderReport = r.Stores().staffOrderReport,
      .webOrders = r.Stores().webOrders,
  }));

  // The roles here belong to the menu entry, while the route below states its own access level.
  // Change both together, or the menu and the page will disagree.
  r.MenuEntry({.Label = "Relatórios",
               .Path = "/admin/relatorios",
               .Icon = "graph",
               .Hint = "Veja chamados, pedidos, financeiro e atividade por período",
               .Order = 90,
               .Roles = views::MenuRoles::Managers,
               .Prefix = true});
  r.Route("GET", "/admin/relatorios", AccessManager, handlerOf(c, reportsPage, s.StoreErrors()));
  r.Page("admin/reports");
  // Today's call summary on the start page; it never fails the page.
  r.Extend<signin::dashboardCards>(10, signin::dashboardCard{.key = "Today",
                                             .data = [&c](const httpd::Request& req, const store::User&,
                                                          std::int64_t est) -> nlohmann::json {
                                               // A failed read comes back from today() as an empty
                                               // summary, so the four strings below are built in
                                               // that case too.
                                               const store::ReportSummary t = today(c, req, est);
                                               return {{"Total", std::to_string(t.Total)},
                                                       {"Completed", std::to_string(t.Completed)},
                                                       {"Bill", std::to_string(t.Bill)},
                                                       {"AvgWait", views::Duration(t.AvgWaitSeconds)}};
                                             }});

  registerReportExports(r, c);  // exports.h
}

}  // namespace corvanel::web::reports
