#pragma once
// Order revisions of iFood tickets on the web side (revisions.cpp): applying
// a revision event that the worker hands over, and the pending-revision test
// that holds back the dispatch on the panel and in the command sender.

#include <string_view>

#include "ifood/client.h"
#include "ifood/records.h"
#include "store/ifood_revisions_store.h"
#include "store/ifood_tickets_store.h"
#include "store/records_store.h"

namespace corvanel::web::ifood {

struct ifoodContext;

// The runtime's store offers no revision store.
inline constexpr std::string_view kIFoodRevisionsUnavailable = "iFood: armazenamento de alterações indisponível";
// The event is not the runtime merchant's, or lacks its id or creation time.
inline constexpr std::string_view kIFoodRevisionInvalid = "iFood: evento de alteração inválido ou de outra loja";

// Applies the revision event `e` (one that ifood::IsOrderRevision accepts)
// at `now`: reads the order from iFood, projects it, checks that the detail
// shows the change and stores it with ApplyIFoodRevision, then announces the
// changed kitchen order through the order service and, for a dispatched
// ticket, notifies its courier. Returns when the event is done (also for a
// stale or repeated event, and for an order of the other environment);
// throws anything else, and the worker tries the event again later (a
// detail that does not show the change yet throws
// ifood::kRevisionNotReflected). ifood::Error kIFoodRevisionInvalid for an
// event of another merchant; NotFound while iFood is off or the order has no
// ticket yet.
void applyIFoodRevision(ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time now, const corvanel::ifood::Event& e);

// Whether a revision of the ticket's order waits (store::IFoodRevisionPending):
// Pending holds the dispatch back; Stalled releases it (the panel warns that
// iFood did not confirm the change), and each stalled event is logged once
// per process as a warning with ticket_id and event_id. NotFound while iFood
// is off; ifood::Error kIFoodRevisionsUnavailable without a revision store.
store::IFoodRevisionPending ifoodHasPendingRevision(ifoodContext& c, const store::IFoodTicket& ticket);

}  // namespace corvanel::web::ifood
