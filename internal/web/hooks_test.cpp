// The event-hook queue of a real server: capacity, failures, slow hooks,
// draining on close.

#include "web/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "features/bills/bills_web.h"
#include "testing/web/live_testing.h"

namespace corvanel::web {
namespace {

using namespace std::chrono_literals;
using testing::liveServerTest;

// What the registered bill hooks record while a test listens.
std::mutex billMu;
// Guarded by billMu and null while no test listens; the hooks then record nothing.
std::vector<std::string>* billSeen = nullptr;

// The module list outlives a single suite set-up, so a second push would subscribe both hooks
// twice and double every record.
void RegisterTestBillHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    testing::testModules().push_back([](Registrar& r) {
      for (const char* name : {"printing", "webhooks"}) {
        r.Bus().Subscribe<events::Later<bills::BillChanged>>([name](const events::Later<bills::BillChanged>& e) {
          std::lock_guard lock(billMu);
          if (billSeen) {
            billSeen->push_back(std::string(name) + " " + e.name + " " + std::to_string(e.event.bill.EstablishmentID) +
                                "/" + std::to_string(e.event.bill.ID) + "/" + std::to_string(e.event.bill.TableID));
          }
        });
      }
    });
  });
}

class HooksTest : public liveServerTest {
 protected:
  static void SetUpTestSuite() { RegisterTestBillHooks(); }
  void SetUp() override {
    liveServerTest::SetUp();
    st.orders.EndOrderEvents();  // the modules join them again
    // Replaces the server of the base fixture with one that includes the test modules, since the
    // bill hooks are subscribed through their registrar.
    srv = New(accounts, st, log, cfg, testing::withTestModules, environment);
  }

  // Holds the runner in a hook until Release.
  void Block() {
    // Shared, because a std::function must be copyable and a promise is not.
    auto started = std::make_shared<std::promise<void>>();
    emitEventHooks(*srv, "order", "created", {[started, gate = gate] {
                     started->set_value();
                     gate.wait();
                   }});
    // Returning only once the hook has started guarantees that its job has left the queue and
    // takes none of the capacity.
    started->get_future().wait();
  }
  void Release() { open.set_value(); }
  void TearDown() override {
    // Setting the promise twice would throw, so a test that has already released is left alone.
    if (!released()) Release();  // a failed test must not leave the runner held
    liveServerTest::TearDown();
  }
  bool released() { return gate.wait_for(0s) == std::future_status::ready; }

  // Must stay above gate, whose initializer takes its future from this promise.
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
};

TEST_F(HooksTest, TheQueueRefusesThe1025thWaitingJobWithAWarning) {
  Block();
  std::atomic<int> ran{0};
  // The blocking job is already with the runner, so these 1024 fill the queue exactly and the next
  // one is refused.
  for (std::size_t i = 0; i < eventHookQueue::Capacity; ++i) {
    emitEventHooks(*srv, "call", "updated", {[&ran] { ++ran; }});
  }
  EXPECT_TRUE(logw.Lines("Evento não entregue aos ganchos: fila cheia ou servidor encerrando").empty());
  // Adds 1000, so that a wrongly accepted job would show as 2024 and not pass for one of the
  // others.
  emitEventHooks(*srv, "bill", "payment", {[&ran] { ran += 1000; }});
  auto warned = logw.Lines("Evento não entregue aos ganchos: fila cheia ou servidor encerrando");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(warned[0].find("kind=bill event=payment"), std::string::npos);
  Release();
  srv->EventHooks().waitIdle();
  EXPECT_EQ(ran.load(), 1024) << "every accepted job ran; the refused one did not";
}

TEST_F(HooksTest, AFailingHookIsLoggedAndTheRunnerGoesOn) {
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  // The failing hook comes first: the second hook of the same job, and the job after it, must
  // still run.
  emitEventHooks(*srv, "order", "ready",
                 {[] { throw std::runtime_error("impressora fora do ar"); }, [&] { note("second hook"); }});
  emitEventHooks(*srv, "call", "created", {[&] { note("next job"); }});
  emitEventHooks(*srv, "call", "created", {});  // nothing to run: nothing queued
  srv->EventHooks().waitIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"second hook", "next job"}));
  auto panics = logw.Lines("Pânico em gancho de evento");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_NE(panics[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(panics[0].find("kind=order event=ready panic=\"impressora fora do ar\" stack=std::runtime_error"),
            std::string::npos)
      << panics[0];
  EXPECT_TRUE(logw.Lines("Evento não entregue aos ganchos: fila cheia ou servidor encerrando").empty());
}

TEST_F(HooksTest, SlowHooksAreLogged) {
  // Set before any job is queued, because the runner reads it without the lock. The first hook
  // returns at once and the second sleeps for twice the limit, so exactly one line is expected.
  srv->EventHooks().slowAfter = 40ms;
  emitEventHooks(*srv, "order", "updated", {[] {}, [] { std::this_thread::sleep_for(80ms); }});
  srv->EventHooks().waitIdle();
  auto slow = logw.Lines("Gancho de evento demorado");
  ASSERT_EQ(slow.size(), 1u) << "only the slow hook";
  EXPECT_NE(slow[0].find("kind=order event=updated duration="), std::string::npos) << slow[0];
}

TEST_F(HooksTest, CloseRunsEveryAcceptedJobThenRefuses) {
  Block();
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) emitEventHooks(*srv, "call", "updated", {[&ran] { ++ran; }});
  // Closed from another thread, because this one still has to open the gate that holds the runner.
  auto closing = std::async(std::launch::async, [this] { srv->Close(); });
  std::this_thread::sleep_for(20ms);  // let Close reach the runner (either way the jobs must run)
  Release();
  closing.get();
  EXPECT_EQ(ran.load(), 3);
  // The runner has stopped accepting, so this is refused and logged within the call itself; there
  // is nothing to wait for.
  emitEventHooks(*srv, "call", "updated", {[&ran] { ++ran; }});
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(logw.Lines("Evento não entregue aos ganchos: fila cheia ou servidor encerrando").size(), 1u);
}

TEST_F(HooksTest, BillEventBindsTheRegisteredHooksInOrder) {
  std::vector<std::string> seen;
  {
    std::lock_guard lock(billMu);
    billSeen = &seen;
  }
  bills::billEvent(*srv, "closed", 3, 40, 7);
  // Both hooks must have written before the pointer is cleared and seen is read without the lock.
  srv->EventHooks().waitIdle();
  {
    std::lock_guard lock(billMu);
    billSeen = nullptr;
  }
  // Subscription order decides, and the numbers are establishment, bill and table.
  EXPECT_EQ(seen, (std::vector<std::string>{"printing closed 3/40/7", "webhooks closed 3/40/7"}));
}

}  // namespace
}  // namespace corvanel::web
