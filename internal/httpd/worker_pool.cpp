// The handler threads (worker_pool.h).

#include "httpd/worker_pool.h"

#include <algorithm>
#include <utility>

#include "allocator/allocator.h"

namespace corvanel::httpd {

WorkerPool::WorkerPool(unsigned min_threads, unsigned max_threads, std::chrono::milliseconds idle_retire,
                       std::function<void()> on_idle)
    : max_(std::max(1u, max_threads)),
      min_(std::min(std::max(1u, min_threads), max_)),
      retire_(idle_retire),
      on_idle_(std::move(on_idle)) {
  std::lock_guard lk(mu_);
  for (unsigned i = 0; i < min_; ++i) StartLocked();
  watcher_ = std::thread([this] { Watch(); });
}

void WorkerPool::Wake::Release() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

void WorkerPool::Wake::Acquire() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return woken_; });
  woken_ = false;
}

bool WorkerPool::Wake::TryAcquireFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, d, [this] { return woken_; })) return false;
  woken_ = false;
  return true;
}

void WorkerPool::Post(std::function<void()> task) {
  Worker* w = nullptr;
  bool wake_watcher = false;
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
    } else {
      queue_.push_back({std::move(task), Clock::now()});
      wake_watcher = watcher_sleeping_;
    }
  }
  if (w) {
    w->wake.Release();
  } else if (wake_watcher) {
    watch_cv_.notify_one();
  }
}

void WorkerPool::Stop() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lk(mu_);
    if (stop_ && !watcher_.joinable() && workers_.empty() && retired_.empty()) return;
    stop_ = true;
    idle.swap(idle_);
  }
  watch_cv_.notify_all();
  for (Worker* w : idle) w->wake.Release();  // woken without a task: they see stop_
  if (watcher_.joinable()) watcher_.join();
  if (trimmer_.joinable()) trimmer_.join();
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
    for (auto& w : retired_) workers.push_back(std::move(w));
    retired_.clear();
  }
  for (auto& w : workers) w->thread.join();
}

std::size_t WorkerPool::Threads() {
  std::lock_guard lk(mu_);
  return workers_.size();
}

void WorkerPool::StartLocked() {
  auto w = std::make_unique<Worker>();
  Worker* raw = w.get();
  workers_.push_back(std::move(w));
  raw->thread = std::thread([this, raw] { Run(*raw); });
}

void WorkerPool::Run(Worker& self) {
  std::function<void()> task;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!queue_.empty()) {
        task = std::move(queue_.front().task);
        queue_.pop_front();
      } else if (stop_) {
        return;
      } else {
        idle_.push_back(&self);
      }
    }
    if (!task) {
      if (!Sleep(self)) return;  // retired
      task = std::move(self.task);  // empty when woken to stop
      self.task = nullptr;
      if (!task) continue;
    }
    task();
    task = nullptr;
  }
}

// Waits, idle, for the wake; false when the thread retired instead (it is
// then out of idle_ and workers_, and must return at once).
bool WorkerPool::Sleep(Worker& self) {
  if (retire_ <= std::chrono::milliseconds::zero()) {
    self.wake.Acquire();
    return true;
  }
  for (;;) {
    if (self.wake.TryAcquireFor(retire_)) return true;
    std::unique_lock lk(mu_);
    auto it = std::find(idle_.begin(), idle_.end(), &self);
    if (it == idle_.end()) {
      // Handed a task (or the stop) just now: the wake is on its way.
      lk.unlock();
      self.wake.Acquire();
      return true;
    }
    if (workers_.size() <= min_) continue;
    idle_.erase(it);
    auto mine = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == &self; });
    retired_.push_back(std::move(*mine));
    workers_.erase(mine);
    watch_cv_.notify_one();  // the watcher joins it
    return false;
  }
}

// Hands the pages that the allocator holds free back to the system. The
// allocator keeps what a burst freed, inside its heaps and those of the
// threads that ran it, for reuse; once the burst is over and its threads
// are gone that is only resident memory that no one uses.
void WorkerPool::ReleaseFreeMemory() { allocator::ReleaseFreeMemory(); }

void WorkerPool::RunIdleHook() {
  if (!on_idle_) return;
  try {
    on_idle_();
  } catch (...) {
    // Only memory that stays in use until the next burst: nothing to report.
  }
}

// The trimming thread: the idle hook when the pool is back at its start,
// then the trim; again while the pool came back at its start during the
// last one, which would otherwise have no trim after it.
void WorkerPool::Trim(bool idle) {
  for (;;) {
    if (idle) RunIdleHook();
    ReleaseFreeMemory();
    std::lock_guard lk(mu_);
    idle = std::exchange(idle_due_, false) && !stop_;
    if (!idle) {
      trimming_ = false;
      return;
    }
  }
}

// Adds a thread whenever the oldest queued task has waited past kStall, and
// joins the threads that retired. After joining it has the free memory
// given back, on a thread of its own, when the pool is back at its start
// (the idle hook first), and at most once per kTrimEvery while it shrinks
// towards it.
void WorkerPool::Watch() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (!retired_.empty()) {
      std::vector<std::unique_ptr<Worker>> done;
      done.swap(retired_);
      const bool at_start = workers_.size() <= min_;
      if (at_start) idle_due_ = true;  // a trim running now sees it when done
      const bool trim = (at_start || Clock::now() - last_trim_ >= kTrimEvery) && !trimming_;
      bool idle = false;
      if (trim) {
        trimming_ = true;
        idle = std::exchange(idle_due_, false);
        last_trim_ = Clock::now();
      }
      lk.unlock();
      for (auto& w : done) w->thread.join();
      done.clear();
      if (trim) {
        // The trim may take a good part of a second: it runs apart, so that
        // the watcher goes on adding threads for queued tasks meanwhile.
        if (trimmer_.joinable()) trimmer_.join();  // done: trimming_ was clear
        trimmer_ = std::thread([this, idle] { Trim(idle); });
      }
      lk.lock();
      continue;
    }
    if (queue_.empty()) {
      watcher_sleeping_ = true;
      watch_cv_.wait(lk, [&] { return stop_ || !queue_.empty() || !retired_.empty(); });
      watcher_sleeping_ = false;
      continue;
    }
    const auto due = queue_.front().since + kStall;
    if (Clock::now() >= due) {
      if (workers_.size() < max_) StartLocked();
      // The new thread takes the task; look again a stall later.
      watch_cv_.wait_for(lk, kStall, [&] { return stop_; });
    } else {
      watch_cv_.wait_until(lk, due, [&] { return stop_; });
    }
  }
}

}  // namespace corvanel::httpd
