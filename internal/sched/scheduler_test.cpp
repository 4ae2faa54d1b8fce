// The scheduler on a clock the test moves: periodic jobs run in
// registration order on their ticks, failures are logged and contained,
// the pool refuses past its bound, and Stop ends and joins everything.

#include "sched/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/testing.h"

namespace corvanel::sched {
namespace {

using namespace std::chrono_literals;
using Steps = std::vector<std::string>;

using logging::testing::MemoryLog;

// A clock the test moves; the loop sleeps on it.
class FakeClock {
 public:
  explicit FakeClock(Time t) : now_(t) {}
  Time now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleepUntil(std::stop_token stop, Time until) {
    std::unique_lock lock(mu_);
    sleepingUntil_ = until;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return now_ >= until; });
    sleepingUntil_.reset();
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits until the loop has done everything due and sleeps again.
  bool settle() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return sleepingUntil_ && *sleepingUntil_ > now_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Time now_;
  std::optional<Time> sleepingUntil_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  const Time start = Time{} + std::chrono::hours(24 * 20000) + 30min;

  Options options(std::size_t poolThreads = 2, std::size_t poolQueue = 8) {
    Options o;
    o.log = log;
    o.now = [this] { return clock.now(); };
    o.sleepUntil = [this](std::stop_token s, Time until) { clock.sleepUntil(s, until); };
    o.poolThreads = poolThreads;
    o.poolQueue = poolQueue;
    return o;
  }

  // A job that notes its name and checks that its tick is the clock's time.
  JobFunc Step(std::string name, bool fail = false) {
    return [this, name, fail](std::stop_token, Time tick) {
      EXPECT_EQ(tick, clock.now()) << name;
      {
        std::lock_guard lock(mu);
        ran.push_back(name);
      }
      if (fail) throw std::runtime_error(name + " broke");
    };
  }
  Steps After(Duration d) {
    taken();
    clock.advance(d);
    EXPECT_TRUE(clock.settle());
    return taken();
  }
  Steps taken() {
    std::lock_guard lock(mu);
    return std::exchange(ran, {});
  }

  MemoryLog out;
  std::shared_ptr<logging::Logger> log =
      std::make_shared<logging::Logger>(out, logging::Format::Text, std::make_shared<logging::LevelVar>());
  FakeClock clock{start};
  std::mutex mu;
  Steps ran;
};

TEST_F(SchedulerTest, PeriodicJobsRunInRegistrationOrderOnTheirTicks) {
  Scheduler s(options());
  s.Every("hourly-step", 1h, Step("hourly-step"), {.atStart = true});
  s.Every("hourly", 1h, Step("hourly"));
  s.Every("minute:a", 1min, Step("minute:a"));
  s.Every("minute:b", 1min, Step("minute:b"));
  s.Start();
  ASSERT_TRUE(clock.settle());
  EXPECT_EQ(taken(), Steps{"hourly-step"}) << "only the job asking for it runs at start";
  EXPECT_EQ(After(1min), (Steps{"minute:a", "minute:b"}));
  EXPECT_EQ(After(30s), Steps{});
  EXPECT_EQ(After(30s), (Steps{"minute:a", "minute:b"}));
  // Missed minute ticks are not made up; at the hour every due job runs once,
  // in registration order.
  EXPECT_EQ(After(58min), (Steps{"hourly-step", "hourly", "minute:a", "minute:b"}));
  // Ticks stay aligned on the start instant: 30 s late, the next minute tick
  // is still due 30 s later.
  EXPECT_EQ(After(1min + 30s), (Steps{"minute:a", "minute:b"}));
  EXPECT_EQ(After(30s), (Steps{"minute:a", "minute:b"}));
  s.Stop();
  EXPECT_EQ(out.Text(), "");
}

TEST_F(SchedulerTest, AFailingJobIsLoggedAndTheNextOneRuns) {
  Scheduler s(options());
  s.Every("expire-calls", 1min, Step("expire-calls", true));
  s.Every("maintenance", 1min, Step("maintenance", true), {.failure = "Falha na tarefa de manutenção"});
  s.Every("thrower", 1min, [](std::stop_token, Time) { throw 7; });
  s.Every("late-calls", 1min, Step("late-calls"));
  s.Start();
  ASSERT_TRUE(clock.settle());
  EXPECT_EQ(After(1min), (Steps{"expire-calls", "maintenance", "late-calls"}));
  EXPECT_EQ(After(1min), (Steps{"expire-calls", "maintenance", "late-calls"})) << "the loop goes on";
  s.Stop();
  const std::string text = out.Text();
  EXPECT_NE(text.find("level=ERROR msg=\"Falha na tarefa agendada\" job=expire-calls error=\"expire-calls broke\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("level=ERROR msg=\"Falha na tarefa de manutenção\" error=\"maintenance broke\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"Falha na tarefa agendada\" job=thrower error=\"unknown failure\"\n"), std::string::npos)
      << text;
}

TEST_F(SchedulerTest, StopJoinsEveryThreadOnceAndNothingIsLoggedWhileStopping) {
  std::atomic<int> ended{0};
  std::promise<void> jobRunning;
  {
    Scheduler s(options());
    // A job still running when the stop comes: it throws on its way out.
    s.Every("long", 1min, [&](std::stop_token stop, Time) {
      jobRunning.set_value();
      SleepUntil(stop, Time::max());
      ++ended;
      throw std::runtime_error("cancelled");
    });
    for (const char* name : {"push-sender", "hook-runner"}) {
      s.Spawn(name, [&](std::stop_token stop) {
        while (SleepFor(stop, 1h)) {
        }
        ++ended;
      });
    }
    s.Start();
    s.Spawn("account-mail", [&](std::stop_token stop) {  // after Start: begins at once
      SleepUntil(stop, Time::max());
      ++ended;
    });
    ASSERT_TRUE(clock.settle());
    std::promise<void> taskRunning;
    ASSERT_TRUE(s.Submit([&](std::stop_token stop) {
      taskRunning.set_value();
      SleepUntil(stop, Time::max());
      ++ended;
    }));
    taskRunning.get_future().wait();
    clock.advance(1min);
    jobRunning.get_future().wait();

    std::thread other([&] { s.Stop(); });
    s.Stop();
    EXPECT_EQ(ended.load(), 5) << "every thread has returned when Stop returns";
    other.join();
    s.Stop();
    EXPECT_TRUE(s.Stopping());
    EXPECT_FALSE(s.Submit([](std::stop_token) {}));
    EXPECT_THROW(s.Spawn("late", [](std::stop_token) {}), std::logic_error);
    EXPECT_THROW(s.Every("late", 1min, Step("late")), std::logic_error);
  }
  EXPECT_EQ(out.Text(), "") << "failures during the stop are not logged";

  // The destructor stops a running scheduler.
  {
    Scheduler s(options());
    s.Spawn("worker", [&](std::stop_token stop) {
      SleepUntil(stop, Time::max());
      ++ended;
    });
    s.Start();
  }
  EXPECT_EQ(ended.load(), 6);
}

TEST_F(SchedulerTest, ThePoolRefusesPastItsBoundAndRunsEveryAcceptedTaskOnce) {
  Scheduler s(options(/*poolThreads=*/1, /*poolQueue=*/2));
  std::atomic<int> done{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  s.Start();
  ASSERT_TRUE(s.Submit([&](std::stop_token) {
    busy.set_value();
    released.wait();
    ++done;
  }));
  busy.get_future().wait();  // the one thread is taken: what follows waits in the queue
  std::promise<void> last;
  EXPECT_TRUE(s.Submit([&](std::stop_token) { throw std::runtime_error("delivery broke"); }));
  EXPECT_TRUE(s.Submit([&](std::stop_token) {
    ++done;
    last.set_value();
  }));
  EXPECT_FALSE(s.Submit([&](std::stop_token) { ++done; })) << "queue full";
  release.set_value();
  last.get_future().wait();  // one thread, first in first out: the failure came before
  s.Stop();
  EXPECT_EQ(done.load(), 2);
  EXPECT_NE(out.Text().find("level=ERROR msg=\"Falha na tarefa em segundo plano\" error=\"delivery broke\"\n"),
            std::string::npos)
      << out.Text();

  // Tasks and workers of a scheduler that never started: the tasks still run
  // once at Stop, with the stop requested; the workers never run.
  Scheduler idle(options(1, 4));
  std::vector<bool> stopSeen;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(idle.Submit([&](std::stop_token stop) { stopSeen.push_back(stop.stop_requested()); }));
  }
  bool workerRan = false;
  idle.Spawn("never", [&](std::stop_token) { workerRan = true; });
  idle.Stop();
  EXPECT_EQ(stopSeen, (std::vector<bool>{true, true}));
  EXPECT_FALSE(workerRan);
}

TEST_F(SchedulerTest, AFailingWorkerIsLoggedAndEndsAlone) {
  Scheduler s(options());
  std::atomic<bool> otherStopped{false};
  std::promise<void> failed;
  s.Spawn("account-mail", [&](std::stop_token) {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{failed};
    throw std::runtime_error("smtp gone");
  });
  s.Spawn("push-sender", [&](std::stop_token stop) {
    SleepUntil(stop, Time::max());
    otherStopped = true;
  });
  s.Start();
  failed.get_future().wait();
  EXPECT_FALSE(otherStopped.load());
  for (int i = 0; i < 1000 && out.Text().empty(); ++i) std::this_thread::sleep_for(10ms);
  s.Stop();
  EXPECT_TRUE(otherStopped.load());
  EXPECT_EQ(out.Text().substr(out.Text().find(" level=") + 1),
            "level=ERROR msg=\"Falha no serviço em segundo plano\" worker=account-mail error=\"smtp gone\"\n");
}

TEST(Sleep, EndsAtTheDeadlineOrAtTheStop) {
  std::stop_source src;
  EXPECT_TRUE(SleepFor(src.get_token(), 1ms));
  EXPECT_TRUE(SleepUntil(src.get_token(), Time{}));  // already past
  std::thread stopper([&] { src.request_stop(); });
  EXPECT_FALSE(SleepUntil(src.get_token(), Time::max()));
  stopper.join();
}

}  // namespace
}  // namespace corvanel::sched
