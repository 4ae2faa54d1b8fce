#pragma once
// The registration step of each feature file still kept in the web
// package, called by the module list (features/modules.cpp) in its fixed
// order.

#include "web/module.h"

namespace corvanel::web {

// Appends the limiter sweep to the minute jobs (server.cpp).
void registerLimiterJobs(Registrar& r);
// Appends the purge of expired idempotency records to the hourly jobs
// (idempotency.cpp).
void registerIdempotencyJobs(Registrar& r);
// Appends the login, logout and dashboard routes to the built-in table
// and their pages (login.cpp).
void registerLogin(Registrar& r);
// Appends the first-run setup routes to the built-in table and its page
// (setup_pages.cpp).
void registerSetupPages(Registrar& r);
// Appends the account page routes ("Minha senha", ending the other
// sessions) to the built-in table, ahead of the manager upgrade, and the
// page (account.cpp).
void registerAccount(Registrar& r);
// Appends the PIN login and PIN assignment routes and the PIN page (pin.cpp).
void registerPIN(Registrar& r);
// Builds the help content and appends the two help routes and the help page
// to the built-in table, ahead of the manager upgrade (manual.cpp).
void registerHelp(Registrar& r);
// Appends the languages page, its route records and flash message
// (idiomas.cpp).
void registerLanguages(Registrar& r);
// Appends the server-address and local Wi-Fi routes (server_address.cpp).
void registerServerAddress(Registrar& r);
// Appends the certificate download and the staff links' QR route
// (staff_tls.cpp).
void registerStaffTLS(Registrar& r);
// Appends the service worker and push subscription routes and installs the
// late-call sweep of the maintenance loop (push_routes.cpp).
void registerPush(Registrar& r);
// Wraps the GET records of the pages that carry charge notices; after every
// feature that appends such pages (charge_notices.cpp).
void registerChargeNotices(Registrar& r);

// The "Fazer backup agora" action (backup_state.h).
void registerBackupState(Registrar& r);

// Appends the staff administration routes, the staff deletion route and
// their flash messages, and the staff page (staff_admin.cpp).
void registerStaffAdmin(Registrar& r);
// Appends the invitation and password-reset routes and their pages
// (invitations.cpp).
void registerInvitations(Registrar& r);
// Appends the login challenge routes, its page, the two-step flash texts and
// the hourly purge of expired login challenges (twostep.cpp).
void registerTwoStep(Registrar& r);
// Plugs the two-step section into the account page (totp_account.cpp).
void registerTwoStepAccount(Registrar& r);
// Appends the two-step reset of the staff list and the access policy form
// (twostep_admin.cpp).
void registerTwoStepAdmin(Registrar& r);
// Appends the establishment page and the name and time-zone forms
// (establishment.cpp).
void registerEstablishment(Registrar& r);
// Appends the webhook tick to the minute jobs, ahead of the limiter sweep
// (webhooks_module.cpp).
void registerWebhookTick(Registrar& r);
// Appends the integrations page, its routes, flash messages and audit word,
// and the hourly webhook purge (integrations.cpp).
void registerWebhooks(Registrar& r);
// Appends the settings page, the registry pages and their forms, and the
// batch of tables; installs the settings error page (admin_settings.cpp).
void registerAdminSettings(Registrar& r);
// Appends the first-steps guide (first_steps.cpp).
void registerFirstSteps(Registrar& r);

}  // namespace corvanel::web
