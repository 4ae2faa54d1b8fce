// The one list of the web server's feature modules.
//
// The order is behaviour: modules register in it, so a module finds the
// services of the modules listed before it, the bus runs subscribers in
// subscription order and the side menu keeps registration order on a tie.
// The maintenance jobs and what modules contribute to each other's extension
// points run in the order of their phases instead. The phases in use:
// - minute jobs: bill expiry 10, bill read sweep 20, waitlist tick 30,
//   printing 40, webhook tick 50, the limiter sweep 60, web-order tick 70,
//   the erased data's log truncation 80 (after both erasing ticks), iFood
//   link expiry 90;
// - hourly jobs: waitlist purge 10, idempotency purge 20, printing 30,
//   webhook purge 40, web-order purge 50, compliance retention 60, two-step
//   purge 70 (last).
// - the order events (hooks inside an order's write transaction, joined
//   through each store area's JoinOrderEvents): bills 10, menu data 20,
//   printing 30, translations 40, web orders 50.
// - the later followers of orders, calls and bills (bus subscribers of
//   events::Later, run by the event-hook runner): printing 10, webhook
//   feeds 20, the web orders' follow-up of their kitchen orders 30.

#include "features/modules.h"

#include <memory>

#include "features/account/account.h"
#include "features/backup/backup_state.h"
#include "features/bills/bills_web.h"
#include "features/calls/calls.h"
#include "features/cash/cash_module.h"
#include "features/chargenotices/charge_notices.h"
#include "features/customers/customers.h"
#include "features/establishment/establishment.h"
#include "features/firststeps/first_steps.h"
#include "features/floor/floor.h"
#include "features/guest/presence.h"
#include "features/help/manual.h"
#include "features/hub/hub.h"
#include "features/ifood/ifood.h"
#include "features/integrations/integrations.h"
#include "features/integrations/webhooks_module.h"
#include "features/invitations/invitations.h"
#include "features/kitchen/kitchen_module.h"
#include "features/languages/languages.h"
#include "features/menu/menu.h"
#include "features/network/server_address.h"
#include "features/network/staff_tls.h"
#include "features/orders/orders.h"
#include "features/pin/pin.h"
#include "features/printables/printables.h"
#include "features/printing/printers.h"
#include "features/privacy/privacy.h"
#include "features/publicmenu/public_menu.h"
#include "features/push/push_routes.h"
#include "features/reports/reports.h"
#include "features/settings/admin_settings.h"
#include "features/signin/login.h"
#include "features/signin/setup_pages.h"
#include "features/signin/twostep.h"
#include "features/staff/staff_admin.h"
#include "features/survey/survey.h"
#include "features/tables/tables.h"
#include "features/translations/translations.h"
#include "features/tv/tv.h"
#include "features/twostep/totp_account.h"
#include "features/twostep/twostep_admin.h"
#include "features/waitlist/waitlist.h"
#include "features/weborders/weborders.h"
#include "web/idempotency.h"
#include "web/server.h"

namespace corvanel::features {

web::ModuleList Modules(web::Server& s) { return ModulesWithGuestMaxima(s, web::guest::guestMaxima{}); }

web::ModuleList ModulesWithGuestMaxima(web::Server&, const web::guest::guestMaxima& guest) {
  web::ModuleList list;
  auto add = [&list](void (*fn)(web::Registrar&)) { list.push_back(std::make_unique<web::FunctionModule>(fn)); };
  add(web::bills::registerBills);
  add(web::waitlist::registerWaitlist);
  add(web::registerLimiterJobs);
  add(web::registerIdempotencyJobs);
  add(web::integrations::registerWebhooks);  // after the waitlist, whose hub relay its waitlist feed follows
  add(web::signin::registerLogin);
  add(web::signin::registerSetupPages);
  add(web::account::registerAccount);
  add(web::pin::registerPIN);
  add(web::help::registerHelp);
  add(web::languages::registerLanguages);
  add(web::network::registerServerAddress);
  add(web::network::registerStaffTLS);
  add(web::push::registerPush);
  list.push_back(std::make_unique<web::FunctionModule>([guest](web::Registrar& r) { web::guest::registerGuestWith(r, guest); }));
  add(web::calls::registerCalls);  // after the guest gate and push, whose services it uses
  add(web::orders::registerOrders);  // after push, whose service it uses
  add(web::tv::registerTV);
  add(web::kitchen::registerKitchen);
  add(web::backup::registerBackupState);
  add(web::tables::registerTables);  // after calls, whose service publishes the calls a closed table ends
  add(web::floor::registerFloor);   // after calls, orders and bills, whose services publish what a move changed
  add(web::staff::registerStaffAdmin);
  add(web::invitations::registerInvitations);
  add(web::signin::registerTwoStep);
  add(web::twostep::registerTwoStepAccount);
  add(web::twostep::registerTwoStepAdmin);
  add(web::establishment::registerEstablishment);
  add(web::settings::registerAdminSettings);
  add(web::menu::registerMenu);
  add(web::firststeps::registerFirstSteps);
  add(web::translations::registerTranslations);
  add(web::printing::registerPrinting);  // the print spooler, started on first need
  add(web::cash::registerCash);
  add(web::hub::registerHub);  // the waiters' table hub
  add(web::publicmenu::registerPublicMenu);
  add(web::weborders::registerWebOrders);   // after the orders, TV and translations, whose services it uses
  add(web::customers::registerCustomers);
  add(web::privacy::registerPrivacy);     // after the public menu, whose clock counts its menu views
  add(web::printables::registerPrintables);
  add(web::chargenotices::registerChargeNotices);
  add(web::survey::registerSurvey);
  add(web::ifood::registerIFood);
  add(web::reports::registerReports);
  return list;
}

}  // namespace corvanel::features
