#pragma once
// The webhook feeds: orders, waiter calls and table bills become outbox
// messages. Each hook runs on the server's event-hook runner, after the
// change is stored, never on the request that made it; with webhooks off it
// reads nothing and queues nothing. Its reads share one 5-second deadline.
// A payload is built only when some active destination listens; failures are
// logged ("Webhooks: …") and swallowed, since the change itself is already
// stored.

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "store/calls_store.h"
#include "store/orders.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::integrations {

struct webhooksContext;  // integrations_internal.h

// An order event: kind "created" (the order's bill.opened first, then
// order.created), "updated" (order.updated, then order.delivered or
// order.cancelled when the order reached that status) or "ready"
// (order.ready); any other kind queues nothing. The order's bill is asked of
// the store at most once per call.
void webhookOrderEvent(const webhooksContext& h, std::string_view kind, const store::OrderView& order);

// A call event: call.created for kind "created", call.updated for any other.
void webhookCallEvent(const webhooksContext& h, std::string_view kind, const store::CallView& call);

// A bill event: the action ("opened", "updated", "payment", "payment_void",
// "closed", "cancelled", "expired"; any other queues nothing) of the
// establishment's bill. The payment actions offer every payment of the bill
// (the voided ones alone for "payment_void") in ascending id, each once per
// destination. A bill that no longer exists ends the call silently.
void webhookBillEvent(const webhooksContext& h, std::string_view action, std::int64_t est, std::int64_t billID);

// A change of the establishment's waitlist: opens its 2-second grouping
// window when the establishment is watched and has none open (later changes
// join it; webhookWindows ends it with one webhookWaitlist snapshot). No store work: it runs on
// the publishing thread.
void webhookWaitlistChanged(const webhooksContext& h, std::int64_t est);

// The window task, spawned with the worker: emits each window when it ends,
// until `stop` fires or the worker's task ended.
void webhookWindows(const webhooksContext& h, std::stop_token stop);

// One waitlist.updated snapshot of the establishment: the queue without
// history, the join state, the estimate for a new group and at most 200
// entries, the called ones first. Failures are logged and swallowed.
void webhookWaitlist(const webhooksContext& h, std::int64_t est);

}  // namespace corvanel::web::integrations
