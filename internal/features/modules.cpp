// The one list of the web server's feature modules.
//
// The order is behaviour: modules register in it and the maintenance loop
// runs their minute and hourly jobs in it (what modules contribute to each
// other's extension points runs in the order of its phases instead). The
// rules it keeps:
// - minute jobs run as: bill expiry, bill read sweep, waitlist tick,
//   printing, webhook tick, the limiter sweep, web-order tick, the erased
//   data's log truncation (after both erasing ticks), iFood link expiry;
// - hourly jobs run as: waitlist purge, idempotency purge, printing, webhook
//   purge, web-order purge, compliance retention, two-step purge (last).

#include "features/modules.h"

#include <memory>

#include "features/account/account.h"
#include "features/backup/backup_state.h"
#include "features/bills/bills_web.h"
#include "features/calls/calls.h"
#include "features/cash/cash.h"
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
#include "features/kitchen/kitchen.h"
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

web::ModuleList Modules(web::Server& s) { return ModulesWithGuestMaxima(s, web::guestMaxima{}); }

web::ModuleList ModulesWithGuestMaxima(web::Server&, const web::guestMaxima& guest) {
  web::ModuleList list;
  auto add = [&list](void (*fn)(web::Registrar&)) { list.push_back(std::make_unique<web::FunctionModule>(fn)); };
  add(web::registerBills);  // first: the bill expiry is the first minute job
  add(web::registerWaitlist);       // its tick follows the bill read sweep; its purge is the first hourly job
  add(web::registerPrintingHooks);  // the print hooks and minute task, before the webhook tick
  add(web::registerWebhookTick);  // the webhook tick, before the limiter sweep
  add(web::registerLimiterJobs);
  add(web::registerIdempotencyJobs);
  add(web::registerPrintingPurge);  // the print purge, after the idempotency purge
  add(web::registerWebhooks);  // its purge follows the idempotency purge
  add(web::registerWebhookFeeds);  // after the waitlist and printing hooks, before the web orders' follow-up
  add(web::registerWebOrderJobs);  // the web-order tick after the limiter sweep, its purge after the webhook purge
  add(web::registerComplianceRetention);  // after the web-order tick and purge, before the two-step purge
  add(web::registerLogin);
  add(web::registerSetupPages);
  add(web::registerAccount);
  add(web::registerPIN);
  add(web::registerHelp);
  add(web::registerLanguages);
  add(web::registerServerAddress);
  add(web::registerStaffTLS);
  add(web::registerPush);
  list.push_back(std::make_unique<web::FunctionModule>([guest](web::Registrar& r) { web::registerGuestWith(r, guest); }));
  add(web::registerCalls);  // after the guest gate and push, whose services it uses
  add(web::registerOrders);  // after push, whose service it uses
  add(web::registerTV);
  add(web::registerKitchen);
  add(web::registerBackupState);
  add(web::registerTables);  // after calls, whose service publishes the calls a closed table ends
  add(web::registerFloor);   // after calls, orders and bills, whose services publish what a move changed
  add(web::registerStaffAdmin);
  add(web::registerInvitations);
  add(web::registerTwoStep);  // its purge is the last hourly job
  add(web::registerTwoStepAccount);
  add(web::registerTwoStepAdmin);
  add(web::registerEstablishment);
  add(web::registerAdminSettings);
  add(web::registerMenu);
  add(web::registerFirstSteps);
  add(web::registerTranslations);
  add(web::registerPrinting);  // the print spooler, started on first need
  add(web::registerCash);
  add(web::registerHub);  // the waiters' table hub
  add(web::registerPublicMenu);
  add(web::registerWebOrders);   // after the orders, printing and webhooks, whose order followers come first
  add(web::registerCustomers);
  add(web::registerPrivacy);     // after the public menu, whose clock counts its menu views
  add(web::registerPrintables);
  add(web::registerChargeNotices);
  add(web::registerSurvey);  // its birthday gifts are the hour-start job of phase 10
  add(web::registerIFood);   // its delivery-code limiter joins the minute sweep
  add(web::registerReports);
  return list;
}

}  // namespace corvanel::features
