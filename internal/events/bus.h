#pragma once
// The domain-event bus: services publish typed events (a call changed, an
// order was placed…) and the server's followers (the realtime hub, the
// event-hook queue, push notices, webhooks) subscribe to them.
//
// Subscribers of an event type run synchronously on the publishing thread,
// in the order they subscribed, so the order of effects is the order of
// subscription (publish on the hub, then queue hooks, then push). A
// subscriber that throws is logged and the following ones still run;
// Publish itself never throws a subscriber's failure.
//
// Subscriptions are made while the server is being built, on one thread,
// and end with Seal(): Subscribe after Seal throws std::logic_error. The bus
// takes no lock when publishing, so every Subscribe must happen before any
// publishing thread starts; sealing before serving makes a late subscription
// a loud error instead of a data race. Publish may be called before Seal on
// the building thread (tests do).
//
// An event type is any copyable struct; it is told apart by a per-type id
// (a function-local static), without RTTI.
//
// Later<E> is an event whose subscribers do not run on the publishing
// thread: the publisher takes them bound to the event (Bind) and hands them
// to a runner that calls them afterwards, in subscription order.
//
// A subscriber may name a phase: the subscribers of a type run by phase,
// lowest first, and in subscription order within one phase; a subscription
// without a phase is phase 0. Followers that must run in a fixed order
// whatever the order their modules register in (the later followers of
// orders, calls and bills) declare it so.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvanel::logging {
class Logger;
}

namespace corvanel::events {

// An event of E handled later, off the publishing thread, under a name
// ("created", "updated", "closed"…). Its subscribers are reached through
// Bus::Bind, never through Publish.
template <typename E>
struct Later {
  std::string name;
  E event;
};

namespace detail {
std::size_t NextTypeID();

// A small number unique to E within the process, taken on first use.
template <typename E>
std::size_t TypeID() {
  static const std::size_t id = NextTypeID();
  return id;
}
}  // namespace detail

class Bus {
 public:
  // Failures of subscribers are logged through `log`, or the process's
  // default logger when it is empty.
  explicit Bus(std::shared_ptr<logging::Logger> log = nullptr);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Adds `fn` after the subscribers of E already there (of phase 0, see the
  // top). `name` appears in the log when `fn` throws. Throws
  // std::logic_error once the bus is sealed.
  template <typename E>
  void Subscribe(std::string name, std::function<void(const E&)> fn) {
    Subscribe<E>(0, std::move(name), std::move(fn));
  }
  // Adds `fn` after the subscribers of E of phases up to `phase`, before
  // those of higher phases.
  template <typename E>
  void Subscribe(int phase, std::string name, std::function<void(const E&)> fn) {
    add(detail::TypeID<E>(), phase, std::move(name),
        [fn = std::move(fn)](const void* e) { fn(*static_cast<const E*>(e)); });
  }
  template <typename E>
  void Subscribe(std::function<void(const E&)> fn) {
    Subscribe<E>(std::string(), std::move(fn));
  }

  // Runs every subscriber of E with `event`, in subscription order, on this
  // thread. A subscriber's exception is logged at error level as "Falha em
  // assinante de evento" (with "subscriber" when it has a name, and "error")
  // and the next subscriber runs.
  template <typename E>
  void Publish(const E& event) const {
    deliver(detail::TypeID<E>(), &event);
  }

  // Every subscriber of E bound to one shared copy of `event`, in
  // subscription order, for a runner that calls them later; a bound call
  // lets its subscriber's exception through to the runner.
  template <typename E>
  std::vector<std::function<void()>> Bind(E event) const {
    std::vector<std::function<void()>> calls;
    const std::size_t id = detail::TypeID<E>();
    if (id >= byType_.size() || byType_[id].empty()) return calls;
    auto shared = std::make_shared<const E>(std::move(event));
    for (const Subscriber& s : byType_[id]) {
      calls.push_back([fn = s.fn, shared] { fn(shared.get()); });
    }
    return calls;
  }

  // True when E has at least one subscriber: a publisher may skip the work of
  // building an event nobody reads.
  template <typename E>
  bool Subscribed() const {
    const std::size_t id = detail::TypeID<E>();
    return id < byType_.size() && !byType_[id].empty();
  }

  // Ends subscription; idempotent.
  void Seal() { sealed_ = true; }
  bool Sealed() const { return sealed_; }

 private:
  struct Subscriber {
    int phase = 0;
    std::string name;
    std::function<void(const void*)> fn;
  };

  void add(std::size_t id, int phase, std::string name, std::function<void(const void*)> fn);
  void deliver(std::size_t id, const void* event) const;
  void logFailure(const Subscriber& s, const std::string& error) const;

  std::shared_ptr<logging::Logger> log_;
  std::vector<std::vector<Subscriber>> byType_;  // indexed by type id
  bool sealed_ = false;
};

}  // namespace corvanel::events
