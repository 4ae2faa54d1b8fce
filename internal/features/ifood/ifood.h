#pragma once
// The iFood module: one establishment and one of its production stations
// bound to one iFood store. Its state is the runtime record (runtime.h),
// empty while iFood is off and set once by configureIFood when the program
// enables iFood, before the listeners start and the worker runs; handlers
// and the worker read it without a lock (the poll state and the
// out-of-environment flag are atomics, the link page's state has its own
// lock).
//
// Store areas: st.ifoodTickets (tickets and their kitchen mirror,
// sqlitestore/ifood_tickets.cpp and ifood_kitchen.cpp; every ticket write
// is one immediate transaction with its mirror), st.ifoodCommands (the
// command queue), st.ifoodEnvironment (the environment binding) and
// st.ifoodInbox (the event inbox). The mirror is an ordinary order on the
// hidden technical table the web orders share; it is announced by its
// callers through the order service after the commit, never by the store.
//
// What registerIFood (ifood.cpp) registers: the context (ifoodContext;
// ifoodRuntimeOf(core) finds its runtime) kept with Own, and the
// delivery-code limiter (5 attempts per key in 300 s, 10,000 keys, on the
// environment's clock) with Limiter, so the minute sweep covers it.
//
// Beside it: the environment filter of the poll cycle (scoped_poll.h) and
// the rule of the actions a ticket allows with the command queue's helpers
// (commands.h); the store-link page for administrators (link_page.h,
// registered by registerIFoodLink) with its minute job that expires an
// abandoned link attempt.
//
// Staff access and own-fleet couriers (access.h, couriers.h): every iFood
// staff route answers a plain 404 to anyone but a non-courier staff member
// of the bound establishment (ifoodPanelAccess). registerIFoodCouriers adds
// st.ifoodCouriers with the in-flight guard (ifoodCourierContext), POST
// /painel/ifood/{id}/atribuir-entregador, the couriers' POST
// /api/pedidos-web/entregas/ifood/{id}/entregue (RoutePolicy::courier; the
// delivery code is never logged, audited or kept, and the limiter above
// counts per iFood order id) and fills the web orders' courier-board seam
// (the web orders' webIFoodBoard point) with addIFoodCourierOrders.
//
// The staff panel (panel.h, registerIFoodPanel): GET /painel/ifood, the
// cancellation form GET /painel/ifood/{id}/cancelar with iFood's live
// reasons, and POST /painel/ifood/{id}/{action} (confirm, start, ready,
// cancel, dispatch with a courier, verify), template "waiter/ifood" with
// plain forms; it reads the command states once per ticket with actions and
// the pending-revision test only for confirmed, preparing and ready tickets
// (a stalled revision shows a warning and leaves the dispatch usable), and
// its side-menu line shows only to the bound establishment's staff. The
// fiscal view (fiscal.h, registerIFoodFiscal): GET /painel/ifood/{id}/fiscal
// for managers, the order read live at each opening, the document shown
// once and never kept, one audit entry "ifood.fiscal.view" per view.
//
// Order revisions and the command sender (revisions.h, sender.h), called by
// the worker: st.ifoodRevisions (c.revisions) applies a revision event once
// iFood's detail shows it; a revision event waiting in the inbox holds the
// dispatch back until it has failed 8 times, after which it counts as
// stalled, releases the dispatch and is logged once per process
// (c.stalledLogged). The sender sends at most 50 due commands per pass and
// puts the ones it leaves untouched back 10 s with their attempts unchanged.
//
// Negotiations (negotiations.h, registerIFoodNegotiations): st.ifoodNegotiations
// keeps one row per dispute; the worker applies dispute and settlement
// events (applyIFoodNegotiationEvent) and sends queued answers
// (sendIFoodNegotiationResponses: never after the offer's deadline, at most
// six tries); GET /painel/ifood/negociacoes lists them, template
// "waiter/ifood_negotiations", and POST /painel/ifood/negociacoes/{id}/responder
// queues an answer the offer allows, audited as "ifood.negotiation".
//
// The runtime worker (worker.h): EnableIFood, called by the program's
// start-up, binds the environment and spawns the one worker on the server's
// scheduler (ifoodWorker, kept with Own, holds its injectable wait and the
// refused-event log). It polls at once and 30 s after each poll (300 s after
// refused credentials, a Retry-After up to 1,800 s) and every 2 s applies
// the due events, keeps the kitchen in step and sends the queued commands
// and negotiation answers, each poll and pass within 25 s and ended at once
// by the server's close.

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::ifood {

// Registers the iFood module: its context (ifoodContext, runtime.h) with the
// delivery-code limiter. The runtime itself is set later by configureIFood.
void registerIFood(Registrar& r);

}  // namespace corvanel::web::ifood
