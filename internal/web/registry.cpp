// The start-up registries and the one list that fills them.

#include <mutex>

#include "web/features.h"
#include "web/registry.h"

namespace corvanel::web {

std::vector<Job>& minuteJobs() {
  static std::vector<Job> jobs;
  return jobs;
}

std::vector<Job>& hourlyJobs() {
  static std::vector<Job> jobs;
  return jobs;
}

std::vector<std::string>& httpsOnlyPrefixes() {
  static std::vector<std::string> prefixes;
  return prefixes;
}

std::map<std::string, std::string, std::less<>>& auditResources() {
  static std::map<std::string, std::string, std::less<>> words;
  return words;
}

std::vector<BillEventHook>& billEventHooks() {
  static std::vector<BillEventHook> hooks;
  return hooks;
}

void registerFeatures() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The order is behaviour: routes, jobs and hooks run in the order they
    // are appended, and a rewriting step sees only what came before it. The
    // minute jobs run as bill expiry, bill read sweep, waitlist tick,
    // printing, webhook tick, the limiter sweep, web-order tick; the hourly
    // jobs as waitlist purge, idempotency purge, printing, webhook purge,
    // web-order purge, compliance retention, two-step purge. Each feature's
    // step takes its place in this list accordingly.
    registerWebhookTick();  // the webhook tick runs before the limiter sweep
    registerLimiterJobs();
    registerIdempotencyJobs();
    registerWebhooks();  // its purge follows the idempotency purge
    registerLogin();
    registerSetupPages();
    registerAccount();  // before the manager upgrade, which lowers /admin/minha-senha
    registerPIN();
    registerHelp();     // before the manager upgrade, which lowers /admin/ajuda
    registerManagerUpgrade();
    registerLanguages();
    registerServerAddress();
    registerStaffTLS();
    registerPush();
    registerBackupState();
    registerStaffAdmin();
    registerInvitations();
    registerTwoStep();  // its purge is the last hourly job
    registerTwoStepAccount();
    registerTwoStepAdmin();
    registerEstablishment();
    registerAdminSettings();
    registerFirstSteps();
    // Last among the route steps: wraps the guest pages appended before it.
    registerChargeNotices();
  });
}

}  // namespace corvanel::web
