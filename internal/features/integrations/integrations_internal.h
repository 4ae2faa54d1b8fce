#pragma once
// What the webhook module and the integrations page use, shared by the two
// files of the module.

#include <memory>

#include "features/integrations/webhooks_module.h"
#include "logging/logging.h"
#include "store/registries.h"
#include "store/webhooks_store.h"
#include "web/core.h"

namespace corvanel::store {
class BillStore;
class EstablishmentStore;
}

namespace corvanel::web::integrations {

// Built by the webhook tick's registration (registerWebhookTick returns it),
// which comes first in the module's registration; the integrations page and
// the feeds use it.
struct webhooksContext {
  Core& core;                                   // answers, configuration, scheduler, log
  store::WebhookStore& webhooks;                // destinations and deliveries
  store::NetworkStore& networks;                // the authorised networks (the LAN of a destination)
  store::EstablishmentStore& est;               // the establishment's time zone
  store::BillStore& bills;                      // the bill feed's views
  webhookModuleState& state;                    // the worker, the cipher and the reveals
  const std::shared_ptr<logging::Logger>& log;  // the server's logger, for the worker
};

// Subscribes the webhook feeds to the later order, call and bill events and
// to the waitlist's changes (webhook_feeds.cpp); part of registerWebhooks.
void registerWebhookFeeds(Registrar& r, const webhooksContext& c);

}  // namespace corvanel::web::integrations
