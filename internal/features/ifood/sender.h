#pragma once
// The iFood command sender and the staff actions (sender.cpp): a staff
// action on the panel is checked against the ticket and queued (or, for
// "verify", run at once); the worker sends the due commands on every
// processing pass, each only while its ticket still allows it, with retries
// and back-off.

#include <cstdint>
#include <string_view>

#include "ifood/client.h"
#include "store/ifood_commands_store.h"
#include "store/ifood_tickets_store.h"
#include "store/records_store.h"

namespace corvanel::web::ifood {

struct ifoodContext;
struct ifoodRuntime;

// An action outside the table of commands reached the sender.
inline constexpr std::string_view kIFoodUnknownCommand = "comando iFood desconhecido";

// Queues the staff's `action` on the establishment's ticket, due now, with
// `value` trimmed (the reason code of "cancel", which must be one iFood
// offers now for the order). "verify" queues nothing: `value` is the
// delivery code, checked at once. NotFound while iFood is off, for another
// establishment or a missing ticket; IFoodUnavailable for "dispatch" (only
// the courier assignment queues it), an action the ticket does not allow now
// or a reason iFood does not offer; the reasons' read and the code check
// fail as they came.
void queueIFoodAction(ifoodContext& c, const corvanel::ifood::Context& ctx, std::int64_t establishmentID, std::int64_t ticketID,
                      std::string_view action, std::string_view value);

// Sends the runtime establishment's due commands (at most 50) at `now` and
// records each outcome: "sent"; queued again after 10, 20, 40, 80, 160 s
// (or a longer Retry-After, at most 1,800 s) while a failure may be retried;
// "failed"; or "obsolete" when the ticket no longer allows the action. A
// command left untouched (its ticket unreadable, a revision pending) goes
// back 10 s with its attempts unchanged, so it cannot starve the others.
// Throws the failures of the pass (several joined in ifood::JoinedError) after
// the whole pass; the context's end stops it at once. Nothing while iFood is
// off.
void sendIFoodCommands(ifoodContext& c, const corvanel::ifood::Context& ctx, store::Time now);

// Sends one command of `ticket` through the gateway after the order's
// environment check; ifood::Error kIFoodUnknownCommand for an action outside
// the table.
void send(ifoodRuntime& rt, const corvanel::ifood::Context& ctx, const store::IFoodTicket& ticket,
          const store::IFoodCommand& command);

}  // namespace corvanel::web::ifood
