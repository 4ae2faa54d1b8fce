#pragma once
// The registration of integrations.cpp.

#include "web/module.h"

namespace corvanel::web {

// Appends the integrations page, its routes, flash messages and audit word,
// and the hourly webhook purge (integrations.cpp).
void registerWebhooks(Registrar& r);

// Subscribes the webhook feeds to the later order, call and bill events and
// to the waitlist's changes (webhook_feeds.cpp). Listed after the waitlist
// module, the printing hooks and registerWebhooks, before the web orders,
// whose order follow-up comes after it.
void registerWebhookFeeds(Registrar& r);

}  // namespace corvanel::web
