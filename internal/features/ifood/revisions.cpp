/*
 * Applies order revision events to stored iFood tickets and tells callers whether a ticket's
 * dispatch must wait for one. Applying skips stale and repeated events, reads the order again from
 * iFood and stores its projection only after the detail is validated; an exception leaves the
 * event to the worker's retries. The pending test asks the revision store and logs stalled events
 * through a set in the context, guarded by a mutex.
 */
#include "features/ifood/revisions.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "features/ifood/couriers.h"
#include "features/ifood/mirror_commands.h"
#include "features/ifood/runtime.h"
#include "ifood/environment.h"
#include "ifood/errors.h"
#include "ifood/projection.h"
#include "ifood/revision.h"
#include "ifoodformats/text.h"
#include "logging/logging.h"
#include "store/errors.h"
#include "web/core.h"

namespace corvanel::web::ifood {

namespace {

// The stalled events remembered at most; past it the memory starts again
// (an event may then be logged a second time).
constexpr std::size_t kStalledRevisionsRemembered = 10000;

store::IFoodRevisionStore& revisionStore(ifoodContext& c) {
  if (c.revisions == nullptr) throw corvanel::ifood::Error(std::string(kIFoodRevisionsUnavailable));
  return *c.revisions;
}

ifoodRuntime& revisionRuntime(ifoodContext& c) {
  if (!c.runtime) throw store::NotFound();
  return *c.runtime;
}

}  // namespace

void applyIFoodRevision(ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time now, const corvanel::ifood::Event& e) {
  store::IFoodRevisionStore& revisions = revisionStore(c);
  ifoodRuntime& rt = revisionRuntime(c);
  // Only the event's side is lowercased, so the runtime's merchant id must already be in lower
  // case.
  if (corvanel::ifood::Lower(e.MerchantID) != rt.merchant || e.ID.empty() || e.CreatedAt.IsZero()) {
    throw corvanel::ifood::Error(std::string(kIFoodRevisionInvalid));
  }
  // A revision that arrives before its order has a ticket fails here and
  // waits, through the worker's retries, until the ticket exists.
  const store::IFoodTicket stored =
      revisions.IFoodRevisionTicket(rt.establishment, rt.merchant, corvanel::ifood::Lower(e.OrderID));
  if (stored.RevisedAt) {
    // Only a strictly older event is dropped; two different events with the same time both pass,
    // and the id check below tells a repeat from a new one.
    if (e.CreatedAt < *stored.RevisedAt) return;  // a newer revision was applied already
    if (revisions.HasIFoodRevision(rt.establishment, stored.ID, e.ID)) {
      // If an earlier run stored the revision but failed before notifying the courier, the retry
      // makes up for it here.
      if (stored.Status == "DISPATCHED") publishIFoodCourierTicket(c, stored);
      return;
    }
  }

  corvanel::ifood::Order order;
  try {
    order = rt.readOrder(ctx, e.OrderID);
  } catch (...) {
    if (corvanel::ifood::As<corvanel::ifood::OutsideEnvironment>(std::current_exception()) != nullptr) return;
    throw;
  }
  order.Status = stored.Status;  // a revision never changes the ticket's status
  store::IFoodTicket revised = corvanel::ifood::ProjectOrder(rt.establishment, order, e);
  revised.StationID = rt.station;
  // Must run before the store call: it throws while the detail does not show the change, so
  // nothing is saved too early.
  corvanel::ifood::ValidateRevisionDetail(ifoodInboxRow(e), order, stored, revised);

  ifoodStoreRevision(c, revisions, revised, e.ID, e.CreatedAt, now);
  if (stored.Status == "DISPATCHED") publishIFoodCourierTicket(c, stored);
}

store::IFoodRevisionPending ifoodHasPendingRevision(ifoodContext& c, const store::IFoodTicket& ticket) {
  store::IFoodRevisionStore& revisions = revisionStore(c);
  const ifoodRuntime& rt = revisionRuntime(c);
  const store::IFoodPendingRevision found =
      revisions.HasPendingIFoodRevision(ticket.EstablishmentID, ticket.ID, rt.merchant);
  for (const std::string& event : found.StalledEvents) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(c.stalledMu);
      if (c.stalledLogged.size() >= kStalledRevisionsRemembered) c.stalledLogged.clear();
      // Only the first insertion returns true, so concurrent callers log an event once; the
      // logging itself happens after the lock is released.
      first = c.stalledLogged.insert(event).second;
    }
    if (first) {
      c.core.logAt(logging::Level::Warn, "iFood: alteração do pedido não confirmada pelo iFood; despacho liberado",
                   {{"ticket_id", ticket.ID}, {"event_id", event}});
    }
  }
  return found.State;
}

}  // namespace corvanel::web::ifood
