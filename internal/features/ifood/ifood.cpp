// The iFood module: one establishment and one of its production stations
// bound to one iFood store. Its state is the runtime record (runtime.h),
// empty while iFood is off and set once by configureIFood when the program
// enables iFood, before the listeners start and the worker runs; handlers
// and the worker read it without a lock (the poll state and the
// out-of-environment flag are atomics, the link page's state has its own
// lock).
//
// Store areas: st.ifoodTickets (tickets and their kitchen mirror,
// store/sqlite/ifood_tickets.cpp and ifood_kitchen.cpp; every ticket write
// is one immediate transaction with its mirror), st.ifoodCommands (the
// command queue), st.ifoodEnvironment (the environment binding) and
// st.ifoodInbox (the event inbox). The mirror is an ordinary order on the
// hidden technical table the web orders share; it is announced by its
// callers through the order service after the commit, never by the store.
//
// What it registers: the context (ifoodContext) kept with Own, and the
// delivery-code limiter (5 attempts per key in 300 s, 10,000 keys, on the
// environment's clock) with Limiter, so the minute sweep covers it.
//
// Beside it: the environment filter of the poll cycle (scoped_poll.h) and
// the rule of the actions a ticket allows with the command queue's helpers
// (commands.h); the store-link page for administrators (link_page.h,
// registered by registerIFoodLink) with its minute job that expires an
// abandoned link attempt.

#include "features/ifood/ifood.h"

#include <memory>

#include "features/ifood/link_page.h"
#include "features/ifood/runtime.h"
#include "web/module.h"
#include "web/server.h"

namespace corvanel::web {

void registerIFood(Registrar& r) {
  auto& core = r.Core();
  auto& c =
      r.Own(std::make_unique<ifoodContext>(core, core.stores.stations, core.stores.ifoodInbox, core.stores.ifoodTickets,
                                           core.stores.ifoodCommands, core.stores.ifoodEnvironment));
  r.Limiter(c.verifyAttempts);
  registerIFoodLink(r, c);  // the store-link page (link_page.h)
}

}  // namespace corvanel::web
