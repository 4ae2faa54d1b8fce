// The iFood module's registration; what the module is and holds: ifood.h.

#include "features/ifood/ifood.h"

#include <memory>

#include "features/ifood/couriers.h"
#include "features/ifood/fiscal.h"
#include "features/ifood/link_page.h"
#include "features/ifood/negotiations.h"
#include "features/ifood/panel.h"
#include "features/ifood/runtime.h"
#include "features/ifood/worker.h"
#include "store/areas.h"
#include "web/core.h"
#include "web/module.h"

namespace corvanel::web::ifood {

void registerIFood(Registrar& r) {
  Core& core = r.Core();
  auto& c =
      r.Own(std::make_unique<ifoodContext>(core, r.Stores().stations, r.Stores().ifoodInbox, r.Stores().ifoodTickets,
                                           r.Stores().ifoodCommands, r.Stores().ifoodEnvironment, r.Stores().work));
  r.Limiter(c.verifyAttempts);
  c.revisions = &r.Stores().ifoodRevisions;
  registerIFoodLink(r, c);  // the store-link page (link_page.h)
  registerIFoodCouriers(r, c);  // own-fleet couriers: assignment, code check, board rows (couriers.h)
  registerIFoodNegotiations(r, c);  // the negotiations page and its answers (negotiations.h)
  registerIFoodPanel(r, c);         // the staff panel and its actions (panel.h)
  registerIFoodFiscal(r, c);        // the managers' fiscal view (fiscal.h)
  // The runtime worker's wait and refusal log (worker.h).
  ifoodWorker& worker = r.Own(std::make_unique<ifoodWorker>());
  r.Provide(r.Own(std::make_unique<ifoodControl>(c, worker)));
}

}  // namespace corvanel::web::ifood
