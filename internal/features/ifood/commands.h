#pragma once
// The rule of the actions an iFood ticket allows now and what the command
// queue shares around it (commands.cpp): the command states of a ticket, the
// live cancellation reasons, and whether a failed send may be retried.
// ifoodCommands is the one rule that the panel's buttons, the queueing, the
// kitchen synchronisation and the sender all use.

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "features/ifood/runtime.h"
#include "ifood/records.h"
#include "store/errors.h"
#include "store/ifood_tickets_store.h"

namespace corvanel::web::ifood {

// The ticket does not allow the action asked for. Callers test for it.
class IFoodUnavailable final : public store::ErrorOf<IFoodUnavailable> {
 public:
  IFoodUnavailable() : ErrorOf("ação iFood indisponível para o estado atual") {}
};

// The actions the ticket allows now, in a fixed order (store::IFoodAction…
// names, "verify" included); none while iFood is off (`runtime` null) or for
// a ticket of another establishment or merchant id than the runtime's.
std::vector<std::string> ifoodCommands(const ifoodRuntime* runtime, const store::IFoodTicket& ticket);

// The state of each queued action of the ticket. NotFound while iFood is off
// or for another establishment than the runtime's.
std::map<std::string, std::string> ifoodCommandStates(const ifoodRuntime* runtime, std::int64_t establishmentID,
                                                      std::int64_t ticketID);

// The reasons iFood offers now to cancel the ticket's order, read live after
// the order's environment check. IFoodUnavailable, with no request, when the
// ticket does not allow "cancel"; the check's or the read's failure as it
// came.
std::vector<corvanel::ifood::CancellationReason> ifoodCancellationReasons(ifoodRuntime& runtime, const corvanel::ifood::Context& ctx,
                                                                const store::IFoodTicket& ticket);

// Whether a failed send may be tried again: never for a missing record, an
// unavailable action or an order of the other environment; for an iFood
// answer only on 429 and 5xx; anything else (network, time-out, database)
// yes. Looks through labels and joins.
bool ifoodRetryable(const std::exception_ptr& failure);

}  // namespace corvanel::web::ifood
