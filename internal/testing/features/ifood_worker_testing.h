#pragma once
// Test fixture of the iFood runtime worker: the live server listening on
// loopback with a kitchen display link, the fake iFood merchant API, and a
// clock the test moves by hand.
// The worker waits through the fixture's stepped clock, so a test drives
// every poll and processing pass by moving the time and never sleeps.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "features/ifood/runtime.h"
#include "features/ifood/worker.h"
#include "ifood/client.h"
#include "ifood/environment.h"
#include "testing/fake_ifood.h"
#include "testing/features/ifood_testing.h"
#include "testing/features/kitchen_testing.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::testing {

// The time of the worker's tests, and the wait the worker parks in: a sleep
// returns once the test moved the clock to or past its due time (or the
// server stops).
class steppedClock {
 public:
  explicit steppedClock(env::Time start) : now_(start) {}

  env::Time Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

  // The worker's sleepUntil.
  bool Sleep(std::stop_token stop, env::Time until) {
    std::unique_lock lock(mu_);
    ++parked_;
    due_ = until;
    cv_.notify_all();
    return cv_.wait(lock, stop, [&] { return now_ >= until; });
  }

  // Waits until the worker has parked `n` times in all.
  bool WaitParked(int n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return parked_ >= n; });
  }
  int Parked() const {
    std::lock_guard lock(mu_);
    return parked_;
  }
  // The time the worker waits for now.
  env::Time Due() const {
    std::lock_guard lock(mu_);
    return due_;
  }

  // Moves the clock to `t`; when that wakes the worker, waits until it has
  // done everything due by then and parks again. False when it did not.
  bool AdvanceTo(env::Time t) {
    int parked = 0;
    {
      std::lock_guard lock(mu_);
      now_ = t;
      if (parked_ == 0 || t < due_) return true;  // nothing wakes
      parked = parked_;
      cv_.notify_all();
    }
    return WaitParked(parked + 1);
  }
  // Moves the clock to `t` without waiting for the worker.
  void Move(env::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  env::Time now_;
  env::Time due_{};
  int parked_ = 0;
};

// 2026-12-16 12:00:00 UTC.
inline const env::Time kIFoodWorkerStart =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(12);

class ifoodWorkerTest : public kitchenDisplayTest {
 protected:
  void SetUp() override {
    kitchenDisplayTest::SetUp();
    envClock.Set([this] { return clock.Now(); });
    Start();
    station = st.stations.Stations(casa.ID).front().ID;
    srv->Service<ifood::ifoodControl>().worker().sleepUntil = [this](std::stop_token stop, sched::Time until) {
      return clock.Sleep(std::move(stop), until);
    };
  }

  // The API client against the fake, on the server's clock.
  std::unique_ptr<ifood::IFoodGateway> Gateway() {
    return std::make_unique<ifood::ifoodClientGateway>(std::make_shared<corvanel::ifood::Client>(
        fake.Origin(), "app-id", "app-secret", corvanel::ifood::TransportOptions{::corvanel::testing::FakeIFood::CAFile()},
        environment.now));
  }

  // Enables iFood for casa's first station and waits for the first poll.
  ifood::ifoodRuntime& Enable(const char* environmentName = "producao") {
    ifood::EnableIFood(*srv, casa.ID, station, kIFoodMerchant, Gateway(), &st.ifoodInbox, corvanel::ifood::Environment(environmentName));
    EXPECT_TRUE(clock.WaitParked(1)) << "the worker did not start";
    return *ifood::ifoodRuntimeOf(*srv);
  }

  // Moves the clock by `d` and lets the worker run what fell due.
  void Advance(std::chrono::seconds d) { ASSERT_TRUE(clock.AdvanceTo(clock.Now() + d)) << "the worker did not finish"; }
  // One processing pass (and the poll when due).
  void Tick() { Advance(ifood::kIFoodTick); }

  std::size_t Requests(const std::string& route) const { return fake.Requests(route).size(); }

  steppedClock clock{kIFoodWorkerStart};
  ::corvanel::testing::FakeIFood fake;
  std::int64_t station = 0;
};

}  // namespace corvanel::web::testing
