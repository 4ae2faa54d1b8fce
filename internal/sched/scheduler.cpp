/*
 * Runs periodic jobs, workers and pool tasks on threads that share one stop source. Start, and
 * later Spawn, launch threads with mu_ held, and the functions they run go through guard, which
 * turns an escaping exception into a log entry until the stop is requested. The loop thread reads
 * jobs_ without a lock, which holds because Every refuses new jobs once started_ is set. Stop
 * requests the stop, joins the threads outside mu_, then runs what is still queued itself.
 */
#include "sched/scheduler.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "logging/logging.h"

namespace corvanel::sched {

namespace {

constexpr std::string_view kJobFailure = "Falha na tarefa agendada";
constexpr std::string_view kWorkerFailure = "Falha no serviço em segundo plano";
constexpr std::string_view kTaskFailure = "Falha na tarefa em segundo plano";

}  // namespace

bool SleepUntil(std::stop_token stop, Time until) {
  // The wait goes in steps of at most a day, so that a far deadline (even
  // Time::max(), "until the stop") never overflows the clock conversions.
  constexpr Duration kLongestStep = std::chrono::hours(24);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    if (stop.stop_requested()) return false;
    const Time now = WallNow();
    if (now >= until) return true;
    // With a deadline 30 hours away, the first step ends after 24 hours and the second at the
    // deadline, where the clock is read again and the result is true.
    const Time step = until - now > kLongestStep ? now + kLongestStep : until;
    // Nothing notifies cv: the wait ends at `step` or when stop fires.
    cv.wait_until(lock, stop, step, [] { return false; });
  }
}

Time WallNow() { return std::chrono::system_clock::now(); }

bool SleepFor(std::stop_token stop, Duration d) { return SleepUntil(stop, WallNow() + d); }

Scheduler::Scheduler(Options options) : options_(std::move(options)) {
  if (options_.poolThreads == 0) options_.poolThreads = 1;
}

Scheduler::~Scheduler() { Stop(); }

Time Scheduler::now() const { return options_.now ? options_.now() : WallNow(); }

void Scheduler::Every(std::string name, Duration period, JobFunc fn, JobOptions options) {
  // A zero period would keep loop() from ever moving the job's due time past the current tick.
  if (period <= Duration::zero()) throw std::invalid_argument("sched: period of " + name + " is not positive");
  std::lock_guard lock(mu_);
  if (started_ || stop_.stop_requested()) throw std::logic_error("sched: job " + name + " registered after start");
  jobs_.push_back(Job{std::move(name), period, std::move(fn), std::move(options)});
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stop_.stop_requested()) throw std::logic_error("sched: started twice or after stop");
  started_ = true;
  const std::stop_token stop = stop_.get_token();
  // loop() takes the minimum of the due times, which needs at least one job.
  if (!jobs_.empty()) threads_.emplace_back([this, stop] { loop(stop); });
  for (std::size_t i = 0; i < options_.poolThreads; ++i) threads_.emplace_back([this, stop] { poolThread(stop); });
  for (Worker& w : pendingWorkers_) launch(std::move(w));
  pendingWorkers_.clear();
}

void Scheduler::Spawn(std::string name, TaskFunc fn) {
  std::lock_guard lock(mu_);
  if (stop_.stop_requested()) throw std::logic_error("sched: worker " + name + " spawned while stopping");
  Worker w{std::move(name), std::move(fn)};
  if (started_) {
    launch(std::move(w));
  } else {
    pendingWorkers_.push_back(std::move(w));
  }
}

void Scheduler::launch(Worker w) {
  const std::stop_token stop = stop_.get_token();
  threads_.emplace_back([this, stop, w = std::move(w)] {
    guard(kWorkerFailure, "worker", w.name, [&] { w.fn(stop); });
  });
}

bool Scheduler::Submit(TaskFunc fn) {
  {
    std::lock_guard lock(mu_);
    // Checked under mu_, which Stop takes after requesting the stop, so an accepted task is in the
    // queue before Stop drains it. A task leaves the queue when it begins, so running tasks do not
    // count towards poolQueue.
    if (stop_.stop_requested() || queue_.size() >= options_.poolQueue) return false;
    queue_.push_back(std::move(fn));
  }
  poolCV_.notify_one();
  return true;
}

void Scheduler::Stop() {
  // Held through the joins, so it must differ from mu_, which the pool threads need to finish.
  std::lock_guard stopping(stopMu_);
  if (stopped_) return;
  stop_.request_stop();  // wakes every wait that takes the token
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Spawn checks the stop under mu_, so no thread can be added after this swap and missed by the
    // joins.
    threads.swap(threads_);
    pendingWorkers_.clear();  // never started: nothing to stop
  }
  poolCV_.notify_all();
  for (std::thread& t : threads) t.join();
  // Without a started pool the queued tasks run here, stop requested.
  const std::stop_token stop = stop_.get_token();
  for (;;) {
    TaskFunc task;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with mu_ released, so a task that calls Submit is refused instead of deadlocking.
    guard(kTaskFailure, {}, {}, [&] { task(stop); });
  }
  stopped_ = true;
}

void Scheduler::poolThread(std::stop_token stop) {
  for (;;) {
    TaskFunc task;
    {
      std::unique_lock lock(mu_);
      // Once stop is requested the wait no longer blocks, but it still reports a filled queue, so
      // the threads empty it before they return.
      poolCV_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    guard(kTaskFailure, {}, {}, [&] { task(stop); });
  }
}

void Scheduler::loop(std::stop_token stop) {
  const Time start = now();
  std::vector<Time> next;
  next.reserve(jobs_.size());
  for (const Job& job : jobs_) next.push_back(start + job.period);
  for (const Job& job : jobs_) {
    if (stop.stop_requested()) return;
    if (job.options.atStart) runJob(job, stop, start);
  }
  const auto sleep = [this](std::stop_token s, Time until) {
    if (options_.sleepUntil) {
      options_.sleepUntil(s, until);
    } else {
      SleepUntil(s, until);
    }
  };
  while (!stop.stop_requested()) {
    sleep(stop, *std::min_element(next.begin(), next.end()));
    if (stop.stop_requested()) return;
    const Time t = now();
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      // Due times advance from the old due time, not from t: a one-minute job due at 1:00 and
      // reached at 3:30 runs once, then moves through 2:00 and 3:00 to 4:00.
      if (t < next[i]) continue;
      if (stop.stop_requested()) return;
      runJob(jobs_[i], stop, t);
      while (next[i] <= t) next[i] += jobs_[i].period;
    }
  }
}

void Scheduler::runJob(const Job& job, std::stop_token stop, Time tick) {
  if (!job.fn) return;
  if (job.options.failure.empty()) {
    guard(kJobFailure, "job", job.name, [&] { job.fn(stop, tick); });
  } else {
    guard(job.options.failure, {}, {}, [&] { job.fn(stop, tick); });
  }
}

void Scheduler::guard(std::string_view failure, std::string_view nameKey, std::string_view name,
                      const std::function<void()>& fn) {
  std::string error;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown failure";
  }
  if (stop_.stop_requested()) return;
  try {
    std::vector<logging::Attr> attrs;
    if (!nameKey.empty()) attrs.emplace_back(std::string(nameKey), name);
    attrs.emplace_back("error", error);
    (options_.log ? *options_.log : *logging::Default()).Log(logging::Level::Error, failure, attrs);
  } catch (...) {
    // A failing log must not end the thread either.
  }
}

}  // namespace corvanel::sched
