#pragma once
// The threads that run the server's handlers, off the I/O threads.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "httpd/http.h"

namespace corvanel::httpd {

// The handler threads. An idle thread sleeps on its own wake (a flag under
// a mutex and condition variable of its own, not a semaphore, whose wait
// spins on sched_yield first and takes the cores from the threads doing the
// work), and a task goes straight to the thread that became idle last (its
// caches are still warm): a post wakes exactly one thread, and no thread
// sleeps on a condition variable that every post and every finished task
// would touch.
// When no thread is idle the task waits in the queue, and the next thread to
// finish takes it. A watcher adds a thread only when the oldest queued task
// has waited longer than kStall, which happens when the threads are held by
// handlers that wait (a lock, a slow disk) rather than busy: under plain load
// the pool keeps its starting size, and slow handlers still never hold up
// everyone else.
//
// A thread beyond the starting count that has had no task for `idle_retire`
// ends, and the watcher joins it: the pool shrinks back once a burst is
// over, and with the thread go its stack and its allocator cache. Since
// tasks go to the thread that became idle last, the threads that retire are
// the ones the load no longer reaches. When the last of them is gone,
// `on_idle` runs on the trimming thread just before the free memory is given
// back.
class WorkerPool {
 public:
  WorkerPool(unsigned min_threads, unsigned max_threads, std::chrono::milliseconds idle_retire,
             std::function<void()> on_idle);
  ~WorkerPool() { Stop(); }

  void Post(std::function<void()> task);

  // Lets the queued tasks finish and joins every thread.
  void Stop();

  // Threads running now (retired ones not yet joined excluded).
  std::size_t Threads();

 private:
  static constexpr auto kStall = std::chrono::milliseconds(2);
  static constexpr auto kTrimEvery = std::chrono::seconds(1);

  // One thread's wake: Release sets it, Acquire waits for it and clears it.
  class Wake {
   public:
    void Release();
    void Acquire();
    // False when `d` passed without a wake.
    bool TryAcquireFor(std::chrono::milliseconds d);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;
  };

  struct Worker {
    Wake wake;
    std::function<void()> task;  // handed over under mu_, read after wake
    std::thread thread;
  };
  struct Queued {
    std::function<void()> task;
    Clock::time_point since;
  };

  void StartLocked();
  void Run(Worker& self);
  bool Sleep(Worker& self);
  static void ReleaseFreeMemory();
  void RunIdleHook();
  void Trim(bool idle);
  void Watch();

  std::mutex mu_;
  std::condition_variable watch_cv_;
  std::deque<Queued> queue_;
  std::vector<Worker*> idle_;  // the last one became idle last
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> retired_;  // ended on their own, not yet joined
  std::thread watcher_;
  bool watcher_sleeping_ = false;
  const unsigned max_;
  const unsigned min_;
  const std::chrono::milliseconds retire_;
  const std::function<void()> on_idle_;
  Clock::time_point last_trim_{};
  std::thread trimmer_;    // the last trim (Trim); joined by the watcher or Stop
  bool trimming_ = false;  // a trim runs now
  bool idle_due_ = false;  // back at the start since the last idle hook began
  bool stop_ = false;
};

}  // namespace corvanel::httpd
