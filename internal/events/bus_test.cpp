// The bus delivers each event to the subscribers of its type only, by phase
// and then in subscription order; a throwing subscriber is logged and the
// rest still run; a sealed bus refuses subscriptions.

#include "events/bus.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/testing.h"

namespace corvanel::events {
namespace {

// Opened and Closed have the same layout, so only their type ids keep their subscribers apart once
// an event is passed as an untyped pointer.
struct Opened {
  int id;
};
struct Closed {
  int id;
};

using logging::testing::MemoryLog;

// Members are built in the order declared: the logger needs the memory log and the bus needs the
// logger. Each test gets a fresh bus, while type ids last for the whole process.
class BusTest : public ::testing::Test {
 protected:
  MemoryLog out;
  std::shared_ptr<logging::Logger> log =
      std::make_shared<logging::Logger>(out, logging::Format::Text, std::make_shared<logging::LevelVar>());
  Bus bus{log};
  std::vector<std::string> seen;
};

TEST_F(BusTest, SubscribersOfTheTypeRunInOrderAndAThrowingOneIsLogged) {
  bus.Subscribe<Opened>("hub", [&](const Opened& e) { seen.push_back("hub:" + std::to_string(e.id)); });
  bus.Subscribe<Closed>([&](const Closed& e) { seen.push_back("closed:" + std::to_string(e.id)); });
  bus.Subscribe<Opened>("hooks", [&](const Opened&) {
    seen.push_back("hooks");
    throw std::runtime_error("queue full");
  });
  // An int is no std::exception, so this takes the catch-all branch of deliver. Having no name,
  // the subscriber is logged without the "subscriber" attribute.
  bus.Subscribe<Opened>([&](const Opened&) { throw 42; });
  bus.Subscribe<Opened>("push", [&](const Opened& e) { seen.push_back("push:" + std::to_string(e.id)); });
  EXPECT_TRUE(bus.Subscribed<Opened>());
  bus.Seal();

  EXPECT_NO_THROW(bus.Publish(Opened{7}));
  // "push:7" comes after two subscribers that threw, which shows that each failure is caught per
  // subscriber and not around the whole loop.
  EXPECT_EQ(seen, (std::vector<std::string>{"hub:7", "hooks", "push:7"}));
  EXPECT_NE(out.data.find("level=ERROR msg=\"Falha em assinante de evento\" subscriber=hooks error=\"queue full\"\n"),
            std::string::npos)
      << out.data;
  EXPECT_NE(out.data.find("msg=\"Falha em assinante de evento\" error=\"unknown failure\"\n"), std::string::npos)
      << out.data;

  seen.clear();
  bus.Publish(Closed{3});
  EXPECT_EQ(seen, std::vector<std::string>{"closed:3"});
}

TEST_F(BusTest, UnsubscribedTypesAreSilentAndASealedBusRefusesSubscribers) {
  struct Nobody {};
  // The type's id is taken by this very call. The bus has no lists yet, so any id is out of range
  // and both the question and the publishing end there.
  EXPECT_FALSE(bus.Subscribed<Nobody>());
  EXPECT_NO_THROW(bus.Publish(Nobody{}));

  bus.Subscribe<Opened>([&](const Opened&) { seen.push_back("early"); });
  bus.Seal();
  bus.Seal();
  EXPECT_TRUE(bus.Sealed());
  // The sealed check comes before the list is touched, so the refused subscriber leaves no trace
  // and the publish below reaches "early" alone.
  EXPECT_THROW(bus.Subscribe<Opened>([&](const Opened&) { seen.push_back("late"); }), std::logic_error);
  bus.Publish(Opened{1});
  EXPECT_EQ(seen, std::vector<std::string>{"early"});
  EXPECT_TRUE(out.data.empty());
}

TEST_F(BusTest, BindHandsTheLaterSubscribersToARunnerInOrderWithTheirFailures) {
  // Without subscribers Bind returns an empty vector before it makes the shared copy of the event.
  EXPECT_TRUE(bus.Bind(Later<Opened>{.name = "created", .event = {1}}).empty());
  bus.Subscribe<Later<Opened>>("print", [&](const Later<Opened>& e) {
    seen.push_back("print:" + e.name + ":" + std::to_string(e.event.id));
  });
  // Bound calls do not pass through deliver, so this exception is neither caught nor logged by the
  // bus; the log is still empty at the end.
  bus.Subscribe<Later<Opened>>("feed", [&](const Later<Opened>&) { throw std::runtime_error("feed down"); });
  bus.Subscribe<Later<Opened>>("mail", [&](const Later<Opened>& e) { seen.push_back("mail:" + e.name); });
  bus.Seal();

  Later<Opened> ev{.name = "created", .event = {5}};
  auto calls = bus.Bind(ev);
  ev.event.id = 6;  // the calls hold their own copy
  EXPECT_TRUE(seen.empty()) << "nothing runs on the publishing thread";
  ASSERT_EQ(calls.size(), 3u);
  calls[0]();
  EXPECT_THROW(calls[1](), std::runtime_error) << "the runner handles a failure";
  calls[2]();
  EXPECT_EQ(seen, (std::vector<std::string>{"print:created:5", "mail:created"}));
  EXPECT_TRUE(out.data.empty());
}

TEST_F(BusTest, SubscribersRunByPhaseThenInSubscriptionOrder) {
  // The phases arrive as 30, 20, 0, 10, 20. The list grows from 30 to 20 30, then 0 20 30, then 0
  // 10 20 30, and the second 20 goes after the first: 0 10 20 20 30.
  bus.Subscribe<Later<Opened>>(30, "follow", [&](const Later<Opened>&) { seen.push_back("follow"); });
  bus.Subscribe<Later<Opened>>(20, "feed", [&](const Later<Opened>&) { seen.push_back("feed"); });
  bus.Subscribe<Later<Opened>>("test", [&](const Later<Opened>&) { seen.push_back("unphased"); });
  bus.Subscribe<Later<Opened>>(10, "print", [&](const Later<Opened>&) { seen.push_back("print"); });
  bus.Subscribe<Later<Opened>>(20, "feed2", [&](const Later<Opened>&) { seen.push_back("feed2"); });
  // Opened and Later<Opened> are distinct types with distinct ids, so these two subscribers stay
  // out of the calls bound above and run only for the plain event.
  bus.Subscribe<Opened>(5, "late", [&](const Opened&) { seen.push_back("late"); });
  bus.Subscribe<Opened>("early", [&](const Opened&) { seen.push_back("early"); });
  bus.Seal();

  for (const auto& call : bus.Bind(Later<Opened>{.name = "created", .event = {1}})) call();
  EXPECT_EQ(seen, (std::vector<std::string>{"unphased", "print", "feed", "feed2", "follow"}));
  seen.clear();
  bus.Publish(Opened{1});
  EXPECT_EQ(seen, (std::vector<std::string>{"early", "late"}));
}

}  // namespace
}  // namespace corvanel::events
