#pragma once
// Event hooks: what follows a change of an order, a call or a bill outside
// the request that made it (printing, webhook messages, web-order
// follow-up). The modules subscribe to events::Later<E> on the bus; the
// owner of a change binds those subscribers to a copy of the changed record
// and queues them as one job (queueLater); one runner of the server calls the
// jobs in the order they were accepted, recovers their failures, reports
// slow hooks and, when the server closes, runs what was already accepted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "events/bus.h"

namespace corvanel::web {

class Server;
class Core;

// A hook already bound to its arguments.
using eventHookCall = std::function<void()>;

// One accepted event: its kind and name (for the log) and its hooks in
// registry order.
struct eventHookJob {
  std::string kind;   // "order", "call", "bill" or "print"
  std::string event;  // "created", "updated", "ready", "payment", "kick", …
  std::vector<eventHookCall> calls;
};

class eventHookQueue {
 public:
  static constexpr std::size_t Capacity = 1024;

  explicit eventHookQueue(std::size_t capacity = Capacity);
  eventHookQueue(const eventHookQueue&) = delete;
  eventHookQueue& operator=(const eventHookQueue&) = delete;

  // Accepts the job without waiting; refuses it when `capacity` jobs are
  // waiting or the runner has stopped accepting.
  bool enqueue(std::string kind, std::string event, std::vector<eventHookCall> calls);
  // The runner: delivers jobs as they come until `stop` fires, then stops
  // accepting, delivers every job still waiting and returns.
  void run(std::stop_token stop, Server& s);
  // Runs the job's calls in order through runEventHook.
  void deliver(Server& s, eventHookJob& job);
  // Waits until every accepted job has finished.
  void waitIdle();

  // A hook that takes this long or longer is logged.
  std::chrono::steady_clock::duration slowAfter = std::chrono::seconds(2);

 private:
  const std::size_t capacity_;
  std::mutex mu_;                       // guards what follows
  std::condition_variable_any arrived_;  // a job was accepted
  std::condition_variable idle_;        // pending_ fell back to 0
  std::deque<eventHookJob> jobs_;       // accepted and not yet taken, oldest first
  std::size_t pending_ = 0;             // accepted and not yet finished
  bool closed_ = false;                 // set once by the runner when it stops accepting
};

// Queues one job of hooks; with no calls nothing happens. A refused job is
// logged at warning level ("Evento não entregue aos ganchos: fila cheia ou
// servidor encerrando", with kind and event) and its hooks do not run.
void emitEventHooks(Core& core, std::string kind, std::string event, std::vector<eventHookCall> calls);
// Runs one hook: a failure is logged at error level ("Pânico em gancho de
// evento", with kind, event, panic and stack) and goes no further; a hook
// that took the queue's slowAfter or longer is logged at warning level
// ("Gancho de evento demorado", with kind, event and duration).
void runEventHook(Server& s, std::string_view kind, std::string_view event, const eventHookCall& call);
// The server's bus.
events::Bus& eventBus(Core& core);
// Queues the bus's subscribers of events::Later<E>, bound to `event`, as one
// job of `kind` named by event.name: they run later on the event-hook
// runner, in subscription order, with its failure and slowness reports.
// With no subscriber nothing happens.
template <typename E>
void queueLater(Core& core, std::string kind, events::Later<E> event) {
  std::string name = event.name;
  emitEventHooks(core, std::move(kind), std::move(name), eventBus(core).Bind(std::move(event)));
}

}  // namespace corvanel::web
