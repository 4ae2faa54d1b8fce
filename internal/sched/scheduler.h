#pragma once
// The server's one scheduler: it owns every thread a feature needs, so that
// no feature starts threads of its own and one Stop ends them all.
//
//  - Periodic jobs (Every): registered before Start and run on one loop
//    thread. The loop takes its start instant from the clock; each job is
//    first due one period later (or at the start when it asks to run at
//    start), and then every period after its previous due time, aligned on
//    the start instant. At each wake-up the loop reads the clock once and
//    runs, in registration order, every job that is due at that instant,
//    passing it that instant as its tick. A tick that falls due while jobs
//    run is run once afterwards; missed ticks are not made up. Before each
//    job the loop checks the stop request and ends when it is set.
//  - Background workers (Spawn): long-running loops that run until the stop
//    request fires, each on a thread of its own.
//  - A bounded pool (Submit): a fixed number of threads taking short tasks
//    from a bounded queue; Submit refuses (returns false) when the queue is
//    full or the scheduler is stopping.
//
// Every function run here receives the scheduler's stop token. An exception
// that escapes one is caught and logged at error level with its text under
// "error" (nothing is logged once the stop has been requested: a job cut
// short by the shutdown commonly throws); the loop goes on with the next
// job, the pool with the next task, and a failed worker ends.
//
// Thread-safety: Every and Start belong to the thread that builds the
// server. Spawn, Submit and Stop may be called from any thread; Stop never
// from a thread of this scheduler (it joins them).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvanel::logging {
class Logger;
}

namespace corvanel::sched {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

// A periodic job: the stop token and the instant of the tick it runs for.
using JobFunc = std::function<void(std::stop_token stop, Time tick)>;
// A background worker or a pool task.
using TaskFunc = std::function<void(std::stop_token stop)>;

// The system clock: the periodic loop's own when Options::now is empty, and
// the clock of a loop that must tick on the machine's time whatever clock
// its jobs read.
Time WallNow();

// Waits until `until` on the system clock or until `stop` fires, whichever
// comes first; true when the time came, false when stopped.
bool SleepUntil(std::stop_token stop, Time until);
bool SleepFor(std::stop_token stop, Duration d);

struct Options {
  // Where failures are logged; the process's default logger when empty.
  std::shared_ptr<logging::Logger> log;
  // The periodic loop's clock and its sleep (which returns at `until` or
  // when `stop` fires); the system clock and SleepUntil when empty. Tests
  // replace both with a clock they move.
  std::function<Time()> now;
  std::function<void(std::stop_token stop, Time until)> sleepUntil;
  // The pool: its threads and the most tasks that may wait for one.
  std::size_t poolThreads = 4;
  std::size_t poolQueue = 256;
};

// How a periodic job is run.
struct JobOptions {
  // Also run at the start instant, before the first period has passed.
  bool atStart = false;
  // The message a failure of the job is logged with, alone with the failure's
  // text under "error". Empty: "Falha na tarefa agendada" with the job's name
  // under "job" and then "error".
  std::string failure;
};

class Scheduler {
 public:
  explicit Scheduler(Options options = {});
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Stops.
  ~Scheduler();

  // Registers a periodic job (see above). Throws std::logic_error after Start
  // and std::invalid_argument for a period that is not positive.
  void Every(std::string name, Duration period, JobFunc fn, JobOptions options = {});

  // Starts the periodic loop (when a job is registered), the pool's threads
  // and the workers spawned so far. Throws std::logic_error when called twice
  // or after Stop.
  void Start();

  // Runs `fn` on a thread of its own until it returns; spawned before Start,
  // it begins at Start. Throws std::logic_error once the scheduler is
  // stopping.
  void Spawn(std::string name, TaskFunc fn);

  // Queues a short task for the pool; false when the queue holds poolQueue
  // tasks already or the scheduler is stopping. Tasks queued before Start
  // wait for it. A task accepted is run exactly once: tasks still queued at
  // Stop run then, with the stop already requested, so that what they do on
  // their way out (release a slot, answer a waiter) is never skipped.
  bool Submit(TaskFunc fn);

  // Requests stop on every job, worker and task, wakes every sleeper, runs
  // the tasks still queued and joins every thread. Idempotent; a second
  // caller returns once the first has finished.
  void Stop();

  bool Stopping() const { return stop_.stop_requested(); }
  std::stop_token Token() const { return stop_.get_token(); }

 private:
  struct Job {
    std::string name;
    Duration period;
    JobFunc fn;
    JobOptions options;
  };
  struct Worker {
    std::string name;
    TaskFunc fn;
  };

  void loop(std::stop_token stop);
  void runJob(const Job& job, std::stop_token stop, Time tick);
  void poolThread(std::stop_token stop);
  void launch(Worker w);  // mu_ held
  // Calls fn, catching and logging what escapes it.
  void guard(std::string_view failure, std::string_view nameKey, std::string_view name, const std::function<void()>& fn);
  Time now() const;

  Options options_;
  std::stop_source stop_;
  std::vector<Job> jobs_;  // fixed at Start

  std::mutex mu_;  // guards what follows
  std::condition_variable_any poolCV_;
  std::deque<TaskFunc> queue_;
  bool started_ = false;
  std::vector<Worker> pendingWorkers_;  // spawned before Start
  std::vector<std::thread> threads_;    // loop, pool and workers

  std::mutex stopMu_;  // serialises Stop
  bool stopped_ = false;
};

}  // namespace corvanel::sched
