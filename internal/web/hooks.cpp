// The event-hook queue and its runner.

#include "web/hooks.h"

#include <exception>

#include "web/response_log.h"
#include "web/server.h"

namespace corvanel::web {

// ---- eventHookQueue ----

eventHookQueue::eventHookQueue(std::size_t capacity) : capacity_(capacity) {}

bool eventHookQueue::enqueue(std::string kind, std::string event, std::vector<eventHookCall> calls) {
  {
    std::lock_guard lock(mu_);
    // Only waiting jobs count against the capacity; the one the runner has taken is already out of
    // jobs_.
    if (closed_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back({std::move(kind), std::move(event), std::move(calls)});
    ++pending_;
  }
  // Notified after the lock is released, so the woken runner does not run straight into a held
  // mutex.
  arrived_.notify_one();
  return true;
}

void eventHookQueue::run(std::stop_token stop, Server& s) {
  std::unique_lock lock(mu_);
  for (;;) {
    arrived_.wait(lock, stop, [this] { return !jobs_.empty(); });
    // The wait also ends on a stop while jobs are waiting; those are left to the loop below.
    if (stop.stop_requested()) break;
    eventHookJob job = std::move(jobs_.front());
    jobs_.pop_front();
    // Hooks run unlocked, so other threads, and the hooks themselves, can enqueue meanwhile;
    // deliver also takes the lock itself.
    lock.unlock();
    deliver(s, job);
    lock.lock();
  }
  // Stopping: nothing more is accepted; what was accepted still runs.
  closed_ = true;
  // closed_ was set under the same lock, so from here the queue can only shrink.
  while (!jobs_.empty()) {
    eventHookJob job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    deliver(s, job);
    lock.lock();
  }
}

void eventHookQueue::deliver(Server& s, eventHookJob& job) {
  for (const auto& call : job.calls) runEventHook(s, job.kind, job.event, call);
  std::lock_guard lock(mu_);
  // Lowered after the calls have run, so waitIdle also covers the job in progress.
  if (--pending_ == 0) idle_.notify_all();
}

void eventHookQueue::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return pending_ == 0; });
}

// ---- Queueing and running ----

void emitEventHooks(Core& core, std::string kind, std::string event, std::vector<eventHookCall> calls) {
  Server& s = serverOf(core);
  if (calls.empty()) return;
  // The originals are moved into enqueue even when it refuses, and the warning still needs them.
  std::string k = kind, e = event;
  if (!s.eventHooks->enqueue(std::move(kind), std::move(event), std::move(calls))) {
    s.logAt(logging::Level::Warn, "Evento não entregue aos ganchos: fila cheia ou servidor encerrando",
            {{"kind", k}, {"event", e}});
  }
}

void runEventHook(Server& s, std::string_view kind, std::string_view event, const eventHookCall& call) {
  const auto start = std::chrono::steady_clock::now();
  try {
    call();
  } catch (...) {
    std::string what = "unknown";
    try {
      // Rethrown to tell standard exceptions, which have a text, from anything else, which stays
      // "unknown".
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    s.logAt(logging::Level::Error, "Pânico em gancho de evento",
            {{"kind", kind}, {"event", event}, {"panic", what}, {"stack", currentExceptionType()}});
    return;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (took >= s.eventHooks->slowAfter) {
    s.logAt(logging::Level::Warn, "Gancho de evento demorado",
            {{"kind", kind}, {"event", event}, {"duration", durationText(took)}});
  }
}

events::Bus& eventBus(Core& core) { return core.Bus(); }

}  // namespace corvanel::web
