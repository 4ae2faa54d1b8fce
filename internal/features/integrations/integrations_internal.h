#pragma once
// What the webhook module and the integrations page use, shared by the two
// files of the module.

#include <memory>

#include "features/integrations/webhooks_module.h"
#include "logging/logging.h"
#include "store/registries.h"
#include "store/webhooks.h"
#include "web/core.h"

namespace corvanel::store {
class EstablishmentStore;
}

namespace corvanel::web {

// Built by the webhook tick's registration, which comes first in the module
// list; the integrations page's registration finds it as a service.
struct webhooksContext {
  Core& core;                                   // answers, configuration, scheduler, log
  store::WebhookStore& webhooks;                // destinations and deliveries
  store::NetworkStore& networks;                // the authorised networks (the LAN of a destination)
  store::EstablishmentStore& est;               // the establishment's time zone
  webhookModuleState& state;                    // the worker, the cipher and the reveals
  const std::shared_ptr<logging::Logger>& log;  // the server's logger, for the worker
};

}  // namespace corvanel::web
