/*
 * Keeps one list of subscribers per numeric type id, ordered by phase as it is filled, so that
 * delivery is a plain walk of one list. The header's templates turn an event type into its id and
 * its value into an untyped pointer, and the functions here work on those two alone. The lists and
 * the sealed flag carry no lock, so filling and sealing come before concurrent delivery.
 */
#include "events/bus.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "logging/logging.h"

namespace corvanel::events {

namespace detail {
std::size_t NextTypeID() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1);
}
}  // namespace detail

Bus::Bus(std::shared_ptr<logging::Logger> log) : log_(std::move(log)) {}

void Bus::add(std::size_t id, int phase, std::string name, std::function<void(const void*)> fn) {
  if (sealed_) throw std::logic_error("events: subscribe after the bus was sealed");
  // Ids are process-wide, so a bus whose first subscription has id 5 grows to six lists, five of
  // them empty.
  if (byType_.size() <= id) byType_.resize(id + 1);
  std::vector<Subscriber>& subscribers = byType_[id];
  // After every subscriber of a phase up to this one.
  const auto at = std::upper_bound(subscribers.begin(), subscribers.end(), phase,
                                   [](int p, const Subscriber& s) { return p < s.phase; });
  subscribers.insert(at, Subscriber{phase, std::move(name), std::move(fn)});
}

void Bus::deliver(std::size_t id, const void* event) const {
  if (id >= byType_.size()) return;
  for (const Subscriber& s : byType_[id]) {
    try {
      s.fn(event);
    } catch (const std::exception& e) {
      logFailure(s, e.what());
    } catch (...) {
      // Reached by a thrown value outside std::exception, such as an int, which has no text to
      // log.
      logFailure(s, "unknown failure");
    }
  }
}

void Bus::logFailure(const Subscriber& s, const std::string& error) const {
  try {
    std::vector<logging::Attr> attrs;
    if (!s.name.empty()) attrs.emplace_back("subscriber", s.name);
    attrs.emplace_back("error", error);
    (log_ ? *log_ : *logging::Default()).Log(logging::Level::Error, "Falha em assinante de evento", attrs);
  } catch (...) {
    // A failing log must not stop the other subscribers either.
  }
}

}  // namespace corvanel::events
