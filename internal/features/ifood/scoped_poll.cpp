/*
 * Narrows one polled batch to what the runtime may store. Refusals of the wrapped source pass
 * through, a foreign store's events join them, and the rest follow their order's admission. Poll
 * fills err_ as it goes, so Err() has its answer after Poll on the same object.
 */
#include "features/ifood/scoped_poll.h"

#include <map>
#include <utility>

#include "ifood/errors.h"
#include "ifoodformats/text.h"

namespace corvanel::web::ifood {

void ifoodScopedPoll::Acknowledge(const corvanel::ifood::Context& ctx, const std::vector<std::string>& eventIDs) {
  source_.Acknowledge(ctx, eventIDs);
}

void ifoodScopedPoll::admitOrder(const corvanel::ifood::Context& ctx, const std::string& orderID) {
  runtime_.ensureOrderEnvironment(ctx, orderID);
}

corvanel::ifood::PollResult ifoodScopedPoll::Poll(const corvanel::ifood::Context& ctx, const std::vector<std::string>& merchantIDs) {
  corvanel::ifood::PollResult batch = source_.Poll(ctx, merchantIDs);
  corvanel::ifood::PollResult out;
  out.refused = std::move(batch.refused);
  std::map<std::string, bool> admitted;  // lower-cased order id -> its admission in this batch
  for (corvanel::ifood::Event& e : batch.events) {
    if (!corvanel::ifood::EqualFold(e.MerchantID, runtime_.merchant)) {
      // One event of another store is refused alone; its batch goes on.
      out.refused.push_back(corvanel::ifood::RefusedEvent{std::move(e), corvanel::ifood::RefusedEvent::Reason::OutOfScope});
      continue;
    }
    // Without an order there is nothing to admit; a matching merchant is enough.
    if (e.OrderID.empty()) {
      out.events.push_back(std::move(e));
      continue;
    }
    // Ids differing only in case must share one map entry, or the same order would be admitted
    // twice.
    const std::string order = corvanel::ifood::Lower(e.OrderID);
    auto it = admitted.find(order);
    if (it == admitted.end()) {
      bool ok = true;
      try {
        admitOrder(ctx, order);
      } catch (const corvanel::ifood::OutsideEnvironment&) {
        ok = false;
      } catch (...) {
        ok = false;
        // Kept instead of thrown, so the batch's other orders still get their answer.
        err_.push_back(std::current_exception());
      }
      it = admitted.emplace(order, ok).first;
    }
    if (it->second) out.events.push_back(std::move(e));
  }
  return out;
}

std::exception_ptr ifoodScopedPoll::Err() const {
  if (err_.empty()) return nullptr;
  if (err_.size() == 1) return err_.front();
  // Joins a copy, so err_ stays intact and Err() can be asked again.
  return std::make_exception_ptr(corvanel::ifood::JoinedError(err_));
}

}  // namespace corvanel::web::ifood
