// The maintenance loop on an injected clock: what runs at start, at each
// minute and each hour, the once-per-local-day retention, and its failures.

#include "web/maintenance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>

#include "sqlitestore/foundation.h"
#include "testing/web/live_testing.h"

namespace corvanel::web {
namespace {

using namespace std::chrono_literals;
using Time = maintenanceLoop::Time;
using testing::liveServerTest;

// A clock the test moves; the loop sleeps on it.
class fakeClock {
 public:
  explicit fakeClock(Time t) : now_(t) {}
  Time now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Called on the loop's thread. It publishes the deadline and wakes settle, then blocks until
  // advance reaches the deadline or the stop token fires.
  void sleepUntil(std::stop_token stop, Time until) {
    std::unique_lock lock(mu_);
    sleepingUntil_ = until;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return now_ >= until; });
    // Cleared on waking, so that settle cannot mistake a loop at work for one asleep.
    sleepingUntil_.reset();
  }
  void advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits until the loop has done everything due and sleeps again.
  bool settle() {
    std::unique_lock lock(mu_);
    // Comparing with the clock closes a gap: right after advance the loop may not have woken yet
    // and its old deadline is still published, but that deadline is no longer in the future. The
    // ten seconds are real time; on timeout the result is false.
    return cv_.wait_for(lock, 10s, [&] { return sleepingUntil_ && *sleepingUntil_ > now_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Time now_;
  std::optional<Time> sleepingUntil_;
};

class MaintenanceTest : public liveServerTest {
 protected:
  // 19:30 in São Paulo (22:30 UTC) on 9 March 2025.
  const Time start = store::sqlite::parseTime("2025-03-09T22:30:00Z");

  void SetUp() override {
    liveServerTest::SetUp();
    st.orders.EndOrderEvents();  // the modules join them again
    srv = New(accounts, st, log, cfg, testing::withTestModules, environment);
    // The loop is built from the real server and then has its clock, zone and steps replaced. This
    // must happen before Run, because the loop's thread reads these members without a lock.
    loop = std::make_unique<maintenanceLoop>(*srv);
    loop->now = [this] { return clock.now(); };
    loop->sleepUntil = [this](std::stop_token s, Time until) { clock.sleepUntil(s, until); };
    loop->zone = [] { return *timezone::Zone::Load("America/Sao_Paulo"); };
    loop->minute = {Step("minute:a"), Step("minute:b")};
    loop->hourly = {Step("hourly:a"), Step("hourly:b")};
    loop->expiry = {Step("calls"), Step("orders")};
    loop->minuteStart = {Step("late")};
    loop->hourStart = {{Step("birthdays"), "Falha nos presentes de aniversário"}};
    // The name is recorded with the outcome, so the order of steps and their failures can be read
    // from one list.
    loop->dailyRetention = [this](Time) { note(failRetention ? "retention failed" : "retention", failRetention); };
    loop->purgeSessions = [this](Time) { note(failSessions ? "sessions failed" : "sessions", failSessions); };
  }
  void TearDown() override {
    // The loop's thread uses the server and the members of this fixture, so it has to be joined
    // before the base class takes things down.
    Stop();
    liveServerTest::TearDown();
  }

  // Returns once the step at start is done and the loop sleeps until its first tick.
  void Run() {
    thread = std::jthread([this](std::stop_token s) { loop->run(s); });
    ASSERT_TRUE(clock.settle());
  }
  void Stop() {
    // A test may stop the loop itself; the call from TearDown then finds nothing to join. Joining
    // also makes lastDaily readable from the test's thread without a lock.
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }
  // Moves the clock and returns what ran meanwhile.
  std::vector<std::string> After(std::chrono::system_clock::duration d) {
    // Discards what ran earlier, so the result holds just the steps caused by this advance.
    taken();
    clock.advance(d);
    EXPECT_TRUE(clock.settle());
    return taken();
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(ran, {});
  }

  Job Step(std::string name) {
    return [this, name](std::stop_token, Time t) {
      // The clock stands still while the loop works, so the time handed to a job must equal the
      // clock's.
      EXPECT_EQ(t, clock.now());
      note(name, name == "birthdays" && failBirthdays);
    };
  }
  // Records the name before throwing, so a failed step still shows as run. The lock is released
  // first.
  void note(const std::string& name, bool fail) {
    {
      std::lock_guard lock(mu);
      ran.push_back(name);
    }
    if (fail) throw std::runtime_error(name + " failed");
  }

  fakeClock clock{start};
  std::unique_ptr<maintenanceLoop> loop;
  std::jthread thread;
  std::mutex mu;
  std::vector<std::string> ran;
  // Atomic because tests flip them while the loop's thread is alive.
  std::atomic<bool> failBirthdays{false}, failRetention{false}, failSessions{false};
};

using Steps = std::vector<std::string>;

TEST_F(MaintenanceTest, HourlyStepAtStartThenMinuteAndHourlyTicks) {
  Run();
  EXPECT_EQ(taken(), (Steps{"birthdays", "retention"})) << "no expiry and no job list at start";
  EXPECT_EQ(After(1min), (Steps{"calls", "orders", "late", "minute:a", "minute:b"}));
  // Half a minute after the first tick the next deadline is still ahead, so settle returns at once
  // and nothing has run.
  EXPECT_EQ(After(30s), Steps{});
  EXPECT_EQ(After(30s), (Steps{"calls", "orders", "late", "minute:a", "minute:b"}));
  // Missed minute ticks are not made up; at the top of the hour both run.
  EXPECT_EQ(After(58min), (Steps{"birthdays", "calls", "orders", "sessions", "hourly:a", "hourly:b", "calls", "orders",
                                 "late", "minute:a", "minute:b"}));
  Stop();
  // The retention ran once, at start; the hourly step an hour later found the same local date and
  // left it out.
  EXPECT_EQ(loop->lastDaily, "2025-03-09");
}

TEST_F(MaintenanceTest, DailyRetentionOncePerLocalDate) {
  Run();
  auto retentions = [](const Steps& s) { return std::count(s.begin(), s.end(), "retention"); };
  EXPECT_EQ(retentions(taken()), 1);
  // 20:30 … 23:30 local: the UTC date changes at 21:00, the local one not.
  for (int h = 1; h <= 4; ++h) EXPECT_EQ(retentions(After(1h)), 0) << h;
  // Five hours after 19:30 is the first hourly step with a new local date.
  EXPECT_EQ(retentions(After(1h)), 1) << "00:30 on the 10th, local time";
  EXPECT_EQ(retentions(After(1h)), 0);
  Stop();
  EXPECT_EQ(loop->lastDaily, "2025-03-10");
}

TEST_F(MaintenanceTest, FailuresAreLoggedAndRetriedHourly) {
  failBirthdays = true;
  failSessions = true;
  // The first job throws at each hourly tick, to show that the second still runs.
  loop->hourly = {[](std::stop_token, Time) { throw std::runtime_error("purge failed"); },
                  Step("hourly:b")};
  Run();
  // The failing hour-start job ends the step before the date is even worked out, so lastDaily
  // stays empty.
  EXPECT_EQ(taken(), (Steps{"birthdays"})) << "failed gifts keep the retention for the next hour";
  EXPECT_EQ(logw.Lines("Falha nos presentes de aniversário").size(), 1u);

  failBirthdays = false;
  failRetention = true;
  auto hour = After(1h);
  // The hourly step opens the tick, so its two steps are the first two entries; the remaining ones
  // are checked by name.
  EXPECT_EQ(Steps(hour.begin(), hour.begin() + 2), (Steps{"birthdays", "retention failed"}));
  EXPECT_EQ(logw.Lines("Falha na manutenção diária").size(), 1u);
  EXPECT_NE(std::find(hour.begin(), hour.end(), "hourly:b"), hour.end()) << "a failing job does not stop the list";
  // Sessions are purged at hourly ticks and not at start, so a single tick has failed so far.
  EXPECT_EQ(logw.Lines("Falha ao remover sessões expiradas").size(), 1u);
  EXPECT_EQ(logw.Lines("Falha na tarefa de manutenção").size(), 1u);

  failRetention = false;
  hour = After(1h);
  // The failed attempt left lastDaily empty, so the same local date is tried again at 21:30.
  EXPECT_EQ(Steps(hour.begin(), hour.begin() + 2), (Steps{"birthdays", "retention"})) << "retried the next hour";
  hour = After(1h);
  EXPECT_EQ(std::count(hour.begin(), hour.end(), "retention"), 0) << "done for the day";
  // Still the one line from the failed hour: the two later hours added none.
  EXPECT_EQ(logw.Lines("Falha na manutenção diária").size(), 1u);
}

// Unset functions and empty lists are skipped without an error, and the hourly step still reaches
// the line that records the date.
TEST_F(MaintenanceTest, WithoutStoreStepsTheDateIsStillRecorded) {
  loop->hourStart = {};
  loop->expiry = {};
  loop->minuteStart = {};
  loop->dailyRetention = nullptr;
  loop->purgeSessions = nullptr;
  Run();
  EXPECT_EQ(After(1h), (Steps{"hourly:a", "hourly:b", "minute:a", "minute:b"}));
  Stop();
  EXPECT_EQ(loop->lastDaily, "2025-03-09");
}

// The stop fires inside the step, so the exception is caught after the token is set and attempt
// keeps quiet. The loop then leaves at its first check without sleeping, which is why no clock has
// to be moved.
TEST_F(MaintenanceTest, NothingIsLoggedOnceStopping) {
  std::stop_source stopping;
  // Replaces the job but keeps its failure text, the one searched for in the log below.
  loop->hourStart.front().job = [&stopping](std::stop_token, Time) {
    stopping.request_stop();  // the server closes while the gifts run
    throw std::runtime_error("cancelled");
  };
  std::thread t([&] { loop->run(stopping.get_token()); });
  t.join();  // the stop ends the loop before any tick
  EXPECT_TRUE(logw.Lines("Falha nos presentes de aniversário").empty());
}

TEST_F(MaintenanceTest, TheServersLoopTakesTheStoreAndTheFirstEstablishmentsZone) {
  // This loop keeps the parts the constructor gave it and is never run; the test looks at its
  // wiring alone.
  maintenanceLoop own(*srv);
  EXPECT_TRUE(own.dailyRetention) << "the SQLite store provides the history retention";
  EXPECT_TRUE(own.purgeSessions);
  EXPECT_EQ(own.zone().Name(), "America/Sao_Paulo");
  // The zone is looked up anew at each call, so the same loop object sees the changed setting.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.Timezone = "America/Manaus"; });
  EXPECT_EQ(own.zone().Name(), "America/Manaus");
  EXPECT_EQ(own.hourly.size(), srv->Registered().hourly.size());
}

}  // namespace
}  // namespace corvanel::web
