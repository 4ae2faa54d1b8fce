#include "realtime/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvanel::realtime {
namespace {

using namespace std::chrono_literals;

Event Kind(std::string kind, std::int64_t table = 0) {
  Event e;
  e.Kind = std::move(kind);
  e.TableID = table;
  return e;
}

// The kinds queued for `s`, oldest first, and whether it is closed.
std::vector<std::string> Drain(Subscription& s, bool* closed = nullptr) {
  std::vector<std::string> kinds;
  std::shared_ptr<const Event> ev;
  Subscription::Status st;
  while ((st = s.TryReceive(ev)) == Subscription::Status::Event) kinds.push_back(ev->Kind);
  if (closed) *closed = st == Subscription::Status::Closed;
  return kinds;
}

TEST(Hub, DeliversByEstablishmentAndFilter) {
  Hub h;
  h.Publish(1, Kind("call"));  // nobody listens: nothing happens
  auto one = h.Subscribe(1);
  auto two = h.Subscribe(2);
  auto table7 = h.Subscribe(1, [](const Event& e) { return e.TableID == 7; });
  EXPECT_EQ(h.Count(), 3u);

  h.Publish(1, Kind("order", 7));
  h.Publish(1, Kind("bill", 8));
  h.Publish(2, Kind("waitlist"));

  EXPECT_EQ(Drain(*one), (std::vector<std::string>{"order", "bill"}));
  EXPECT_EQ(Drain(*two), (std::vector<std::string>{"waitlist"}));
  bool closed = true;
  EXPECT_EQ(Drain(*table7, &closed), (std::vector<std::string>{"order"}));
  EXPECT_FALSE(closed) << "a filter that refuses leaves the subscription in place";
  EXPECT_EQ(h.Count(), 3u);
}

TEST(Hub, FullQueueDropsTheSubscriber) {
  Hub h;
  std::atomic<int> wakes{0};
  auto slow = h.Subscribe(1, {}, [&] { ++wakes; });
  auto fast = h.Subscribe(1);
  for (std::size_t i = 0; i < Hub::QueueSize; ++i) {
    h.Publish(1, Kind("order"));
    Drain(*fast);
  }
  EXPECT_FALSE(slow->Closed());
  EXPECT_EQ(h.BackpressureDrops(), 0);

  h.Publish(1, Kind("order"));  // the 33rd unread event
  EXPECT_TRUE(slow->Closed());
  EXPECT_EQ(h.Count(), 1u);
  EXPECT_EQ(h.BackpressureDrops(), 1);
  EXPECT_EQ(wakes.load(), 33) << "woken for each event and for the drop";
  bool closed = false;
  EXPECT_TRUE(Drain(*slow, &closed).empty()) << "a dropped subscription yields nothing more";
  EXPECT_TRUE(closed);

  h.Publish(1, Kind("order"));  // the dropped subscriber is not touched again
  EXPECT_EQ(h.BackpressureDrops(), 1);
  EXPECT_EQ(wakes.load(), 33);
  EXPECT_EQ(Drain(*fast).size(), 2u);
}

TEST(Hub, CloseIsFinalAndRepeatable) {
  Hub h;
  auto s = h.Subscribe(1);
  auto other = h.Subscribe(1);
  s->Close();
  s->Close();
  EXPECT_EQ(h.Count(), 1u);
  h.Publish(1, Kind("call"));
  bool closed = false;
  EXPECT_TRUE(Drain(*s, &closed).empty());
  EXPECT_TRUE(closed);

  h.Close();
  h.Close();
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_TRUE(other->Closed());
  other->Close();  // after the hub's Close: nothing happens
  try {
    h.Subscribe(1);
    FAIL() << "subscribed to a closed hub";
  } catch (const HubClosed& e) {
    EXPECT_STREQ(e.what(), "realtime hub closed");
  }
}

TEST(Hub, SubscriptionClosedDuringPublishIsSkipped) {
  Hub h;
  std::shared_ptr<Subscription> victim;
  // The first subscription's filter closes the other one while the publish
  // runs; whichever order the publish takes, the closed one gets nothing.
  auto closer = h.Subscribe(1, [&](const Event&) {
    victim->Close();
    return true;
  });
  victim = h.Subscribe(1, [&](const Event&) {
    victim->Close();
    return true;
  });
  h.Publish(1, Kind("call"));
  bool closed = false;
  EXPECT_TRUE(Drain(*victim, &closed).empty());
  EXPECT_TRUE(closed);
  EXPECT_EQ(h.BackpressureDrops(), 0);
}

TEST(Hub, ReceiveWaitsAndEndsOnClose) {
  Hub h;
  auto s = h.Subscribe(3);
  std::thread publisher([&] {
    std::this_thread::sleep_for(20ms);
    h.Publish(3, Kind("floor"));
  });
  auto ev = s->Receive({});
  publisher.join();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, "floor");

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    h.Close();
  });
  EXPECT_EQ(s->Receive({}), nullptr);
  closer.join();

  std::stop_source stop;
  auto idle = Hub().Subscribe(1);
  stop.request_stop();
  EXPECT_EQ(idle->Receive(stop.get_token()), nullptr);
}

TEST(Hub, SubscribersShareOneEventAndItsEncodings) {
  Hub h;
  auto a = h.Subscribe(1);
  auto b = h.Subscribe(1);
  h.Publish(1, Kind("order"));
  std::shared_ptr<const Event> ea, eb;
  ASSERT_EQ(a->TryReceive(ea), Subscription::Status::Event);
  ASSERT_EQ(b->TryReceive(eb), Subscription::Status::Event);
  ASSERT_TRUE(ea->Encoded);
  int built = 0;
  auto make = [&] {
    ++built;
    return std::string("{}");
  };
  auto ta = ea->Encoded->Get("staff", make);
  auto tb = eb->Encoded->Get("staff", make);
  EXPECT_EQ(ta, tb);
  EXPECT_EQ(built, 1);
  eb->Encoded->Get("public", make);
  EXPECT_EQ(built, 2);
}

TEST(Hub, DroppingASubscriptionLeavesTheHub) {
  Hub h;
  h.Subscribe(1);  // not kept: the destructor closes it
  EXPECT_EQ(h.Count(), 0u);
  auto outlives = std::make_unique<Hub>();
  auto s = outlives->Subscribe(1);
  outlives.reset();  // the hub goes first: the subscription stays usable
  EXPECT_TRUE(s->Closed());
  s->Close();
}

}  // namespace
}  // namespace corvanel::realtime
