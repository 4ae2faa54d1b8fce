#pragma once
// The registration of integrations.cpp.

#include "web/module.h"

namespace corvanel::web::integrations {

// The webhook module, one entry of the module list: its context and minute
// tick (registerWebhookTick), the integrations page, its routes, flash
// messages and audit word, the hourly webhook purge, and the feeds
// (registerWebhookFeeds). Listed after the waitlist module and the printing
// hooks and before the web orders, so the feeds follow a later event after
// printing and before the web orders' order follow-up.
void registerWebhooks(Registrar& r);

}  // namespace corvanel::web::integrations
