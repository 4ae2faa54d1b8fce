#pragma once
// The environment filter of the poll cycle (scoped_poll.cpp): an event source
// over the gateway that keeps out what the runtime must not store. Built
// afresh for every poll.
//
// An event of another iFood store is set aside alone as refused (the cycle
// logs it once and reports "iFood inbox: evento fora do escopo das lojas
// solicitadas"); the other events go on. Each order of the batch is admitted
// once (ifoodRuntime::ensureOrderEnvironment) and that answer serves all its
// events: an order of the other environment is dropped quietly (it comes
// back with later polls and costs one database read each time), an order
// whose admission failed is dropped and its failure kept in Err(), so the
// next poll asks again. Dropped events are neither stored nor acknowledged.

#include <exception>
#include <string>
#include <vector>

#include "features/ifood/runtime.h"
#include "ifood/poll.h"

namespace corvanel::web::ifood {

class ifoodScopedPoll final : public corvanel::ifood::EventSource {
 public:
  // `source` (the gateway) and `runtime` must outlive the filter.
  ifoodScopedPoll(corvanel::ifood::EventSource& source, ifoodRuntime& runtime) : source_(source), runtime_(runtime) {}

  // The wrapped source's acknowledgement, unchanged.
  void Acknowledge(const corvanel::ifood::Context& ctx, const std::vector<std::string>& eventIDs) override;
  // The wrapped source's events that pass (see the top); its own failure is
  // thrown as it came.
  corvanel::ifood::PollResult Poll(const corvanel::ifood::Context& ctx, const std::vector<std::string>& merchantIDs) override;

  // The admission failures of this poll (other than an order of the other
  // environment), joined; null when there were none.
  std::exception_ptr Err() const;

 private:
  // The admission of one order (its id lower-cased).
  void admitOrder(const corvanel::ifood::Context& ctx, const std::string& orderID);

  corvanel::ifood::EventSource& source_;
  ifoodRuntime& runtime_;
  std::vector<std::exception_ptr> err_;
};

}  // namespace corvanel::web::ifood
