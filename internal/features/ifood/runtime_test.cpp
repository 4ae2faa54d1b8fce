// The iFood runtime on the live server against the fake merchant API: the
// one configuration of the record, the order read for the environment, and
// the environment filter of the poll cycle over the real inbox.

#include "features/ifood/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/ifood/scoped_poll.h"
#include "ifood/errors.h"
#include "ifood/poll.h"
#include "store/errors.h"
#include "testing/features/ifood_testing.h"

namespace corvanel::web::ifood {
namespace {

using testing::ifoodEvent;
using testing::ifoodEventJSON;
using testing::ifoodOrder;
using testing::ifoodOrderJSON;
using testing::kIFoodMerchant;
using testing::kIFoodOtherMerchant;

// The tests either call the runtime directly or run poll cycles through ifoodScopedPoll, then look
// at the inbox, the requests the fake API received and the stored test flags.
class IFoodRuntimeTest : public testing::ifoodRuntimeTest {
 protected:
  // The failure's text, or "" when `fn` does not throw.
  template <class F>
  static std::string Failure(F&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // The ids of the inbox's due events, in order.
  std::vector<std::string> Inbox() {
    // Lists the events of kIFoodMerchant only; one stored for another merchant would not show up
    // here.
    std::vector<std::string> out;
    for (const auto& p : st.ifoodInbox.DueEvents(kIFoodMerchant, corvanel::ifood::Instant{.seconds = 4102444800})) {
      out.push_back(p.Event.ID);
    }
    return out;
  }
  // Default-constructed and passed to the calls as it is; the tests set nothing on it.
  corvanel::ifood::Context ctx;
  corvanel::ifood::RefusalLog refusals;
};

TEST_F(IFoodRuntimeTest, TheRuntimeIsConfiguredOnceAndOnlyWithAnActiveStation) {
  // Three stations that must be refused for different reasons: this one is inactive, the next is
  // deleted, and the valid one is later asked for under another establishment.
  store::Station bar{.Name = "Bar", .Active = false};
  st.stations.CreateStation(casa.ID, bar);
  store::Station gone{.Name = "Velha"};
  st.stations.CreateStation(casa.ID, gone);
  st.stations.DeleteStation(casa.ID, gone.ID);
  const std::int64_t other = st.establishments.CreateEstablishment("Outra", "outra").ID;

  struct Case {
    const char* name;
    std::int64_t establishment, station;
    std::string merchant;
    bool gateway, inbox;
    const char* failure;
  };
  // Each case spoils one argument and keeps the others valid, so the failure can only come from
  // that argument. The UUID in braces shows that only the bare form is accepted.
  const std::vector<Case> cases = {
      {"establishment 0", 0, station, kIFoodMerchant, true, true, "configuração iFood inválida"},
      {"station 0", casa.ID, 0, kIFoodMerchant, true, true, "configuração iFood inválida"},
      {"merchant not a UUID", casa.ID, station, "loja-1", true, true, "configuração iFood inválida"},
      {"merchant with braces", casa.ID, station, "{3fa85f64-5717-4562-b3fc-2c963f66afa6}", true, true,
       "configuração iFood inválida"},
      {"no gateway", casa.ID, station, kIFoodMerchant, false, true, "configuração iFood inválida"},
      {"no inbox", casa.ID, station, kIFoodMerchant, true, false, "configuração iFood inválida"},
      {"inactive station", casa.ID, bar.ID, kIFoodMerchant, true, true, "estação iFood inválida ou inativa"},
      {"deleted station", casa.ID, gone.ID, kIFoodMerchant, true, true, "estação iFood inválida ou inativa"},
      {"another establishment's station", other, station, kIFoodMerchant, true, true,
       "estação iFood inválida ou inativa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Failure([&] {
                configureIFood(*srv, c.establishment, c.station, c.merchant, c.gateway ? Gateway() : nullptr,
                               c.inbox ? &st.ifoodInbox : nullptr);
              }),
              c.failure)
        << c.name;
    // Also protects the following cases: a runtime left behind would make them fail as already
    // configured, whatever their own argument.
    EXPECT_EQ(ifoodRuntimeOf(*srv), nullptr) << c.name << ": nothing set";
  }

  // Surrounding spaces and capitals are accepted, and the record then holds the trimmed,
  // lower-case id.
  configureIFood(*srv, casa.ID, station, " 3FA85F64-5717-4562-B3FC-2C963F66AFA6 ", Gateway(), &st.ifoodInbox);
  ifoodRuntime* rt = ifoodRuntimeOf(*srv);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->merchant, kIFoodMerchant);
  EXPECT_EQ(rt->establishment, casa.ID);
  EXPECT_EQ(rt->station, station);
  EXPECT_EQ(rt->pollState.load(), ifoodPollNone);
  EXPECT_FALSE(rt->outsideEnvironment.load());

  // These arguments would be valid on their own; only the runtime already in place causes the
  // refusal.
  EXPECT_EQ(Failure([&] { configureIFood(*srv, casa.ID, station, kIFoodOtherMerchant, Gateway(), &st.ifoodInbox); }),
            "configuração iFood inválida");
  EXPECT_EQ(ifoodRuntimeOf(*srv), rt) << "the first runtime stays";
  EXPECT_EQ(rt->merchant, kIFoodMerchant);

  // The delivery-code limiter: 5 attempts per key.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rt->verifyAttempts.allow("pedido")) << i;
  // The sixth attempt on the same key is refused, while another key still has its own full count.
  EXPECT_FALSE(rt->verifyAttempts.allow("pedido"));
  EXPECT_TRUE(rt->verifyAttempts.allow("outro"));
}

TEST_F(IFoodRuntimeTest, AnOrderOfTheOtherEnvironmentIsNotRead) {
  ifoodRuntime& rt = Configure("producao");
  // The last argument is the order's test flag: order 1 is a real order, order 2 a test order, and
  // the runtime is configured for production.
  fake.SetOrder(ifoodOrder(1), ifoodOrderJSON(ifoodOrder(1), false));
  fake.SetOrder(ifoodOrder(2), ifoodOrderJSON(ifoodOrder(2), true));
  EXPECT_EQ(rt.readOrder(ctx, ifoodOrder(1)).ID, ifoodOrder(1));
  EXPECT_FALSE(rt.outsideEnvironment.load());

  // The exception and the mark go together: the mark was still down after order 1 and is up once
  // order 2 is met.
  EXPECT_THROW(rt.readOrder(ctx, ifoodOrder(2)), corvanel::ifood::OutsideEnvironment);
  EXPECT_TRUE(rt.outsideEnvironment.load());
  EXPECT_EQ(Failure([&] { rt.readOrder(ctx, ifoodOrder(2)); }), "iFood: pedido fora do ambiente configurado");
  // Only ensureOrderEnvironment writes the flag store; readOrder judges the fetched detail and
  // leaves no row.
  EXPECT_THROW(st.ifoodEnvironment.IFoodTestOrder(kIFoodMerchant, ifoodOrder(2)), store::NotFound)
      << "reading an order remembers nothing";
}

TEST_F(IFoodRuntimeTest, ATestOrderMetInProductionIsRememberedAndKeptOutWithoutAskingAgain) {
  ifoodRuntime& rt = Configure("producao");
  fake.SetOrder(ifoodOrder(1), ifoodOrderJSON(ifoodOrder(1), true));
  fake.SetOrder(ifoodOrder(2), ifoodOrderJSON(ifoodOrder(2), false));
  fake.AddEvent(ifoodEvent(1), kIFoodMerchant, ifoodEventJSON(ifoodEvent(1), ifoodOrder(1)));
  fake.AddEvent(ifoodEvent(2), kIFoodMerchant, ifoodEventJSON(ifoodEvent(2), ifoodOrder(2)));
  // A second event for the test order, so the batch has three events but just two orders to ask
  // about.
  fake.AddEvent(ifoodEvent(3), kIFoodMerchant, ifoodEventJSON(ifoodEvent(3), ifoodOrder(1)));

  for (int poll = 1; poll <= 2; ++poll) {
    // A new filter for each poll, so nothing kept in the filter can answer for an order in the
    // second round; that has to come from the stored flags.
    ifoodScopedPoll filter(*rt.gateway, rt);
    corvanel::ifood::PollOnce(ctx, filter, st.ifoodInbox, {kIFoodMerchant}, refusals);
    EXPECT_EQ(filter.Err(), nullptr) << poll;
    // Only the real order's event gets in, and the second poll does not add it twice.
    EXPECT_EQ(Inbox(), std::vector<std::string>{ifoodEvent(2)}) << poll;
    EXPECT_TRUE(rt.outsideEnvironment.load()) << poll;
    // Two orders cost two requests in the first poll, and the total is still two after the second.
    EXPECT_EQ(Requests("order"), 2u) << poll << ": each order asked once, across both polls";
  }
  // Both answers are stored, the admitted order's as well as the rejected one's.
  EXPECT_TRUE(st.ifoodEnvironment.IFoodTestOrder(kIFoodMerchant, ifoodOrder(1)));
  EXPECT_FALSE(st.ifoodEnvironment.IFoodTestOrder(kIFoodMerchant, ifoodOrder(2)));
  // The test order's events were neither stored nor acknowledged.
  const auto acks = fake.Requests("acknowledgment");
  // One acknowledgment for two polls: the second had nothing new to acknowledge.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body.find(ifoodEvent(1)), std::string::npos);
  EXPECT_NE(acks[0].body.find(ifoodEvent(2)), std::string::npos);
}

TEST_F(IFoodRuntimeTest, AnOrderWhoseDetailFailsIsLeftForTheNextPoll) {
  ifoodRuntime& rt = Configure("homologacao");
  // The scripted 503 answers the first order request; the later one gets the detail set below.
  fake.Script("order", {503, {}, ""});
  fake.SetOrder(ifoodOrder(1), ifoodOrderJSON(ifoodOrder(1), true));
  fake.AddEvent(ifoodEvent(1), kIFoodMerchant, ifoodEventJSON(ifoodEvent(1), ifoodOrder(1)));

  ifoodScopedPoll first(*rt.gateway, rt);
  corvanel::ifood::PollOnce(ctx, first, st.ifoodInbox, {kIFoodMerchant}, refusals);
  // PollOnce does not throw for this; the filter keeps the failure and hands it out through Err().
  ASSERT_NE(first.Err(), nullptr);
  const auto* api = corvanel::ifood::As<corvanel::ifood::APIError>(first.Err());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 503);
  // The event must not be stored while its order's environment is unknown.
  EXPECT_TRUE(Inbox().empty());
  // A failed read says nothing about the environment, so the mark stays down.
  EXPECT_FALSE(rt.outsideEnvironment.load());

  ifoodScopedPoll second(*rt.gateway, rt);
  corvanel::ifood::PollOnce(ctx, second, st.ifoodInbox, {kIFoodMerchant}, refusals);
  EXPECT_EQ(second.Err(), nullptr);
  // The event was not acknowledged, so it comes again, and a test order is admitted in
  // homologation.
  EXPECT_EQ(Inbox(), std::vector<std::string>{ifoodEvent(1)});
  // One failed and one answered request: the failure left no stored flag to use instead.
  EXPECT_EQ(Requests("order"), 2u) << "asked again";
}

TEST_F(IFoodRuntimeTest, AnEventOfAnotherStoreIsRefusedAloneAndTheRestOfTheBatchGoesOn) {
  ifoodRuntime& rt = Configure("producao");
  fake.SetOrder(ifoodOrder(1), ifoodOrderJSON(ifoodOrder(1), false));
  fake.AddEvent(ifoodEvent(1), kIFoodMerchant, ifoodEventJSON(ifoodEvent(1), ifoodOrder(1)));
  fake.AddEvent(ifoodEvent(2), kIFoodOtherMerchant, ifoodEventJSON(ifoodEvent(2), ifoodOrder(2), kIFoodOtherMerchant));
  fake.AddEvent(ifoodEvent(3), kIFoodMerchant, ifoodEventJSON(ifoodEvent(3), ""));

  // The worker polls the runtime's store only; a source polled for more
  // stores hands the filter an event that is not the runtime's.
  ifoodScopedPoll filter(*rt.gateway, rt);
  // Calling the filter's Poll directly shows how it sorts the batch, with no inbox or
  // acknowledgment involved.
  const corvanel::ifood::PollResult batch = filter.Poll(ctx, {kIFoodMerchant, kIFoodOtherMerchant});
  ASSERT_EQ(batch.refused.size(), 1u);
  EXPECT_EQ(batch.refused[0].event.ID, ifoodEvent(2));
  EXPECT_EQ(batch.refused[0].why, corvanel::ifood::RefusedEvent::Reason::OutOfScope);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(batch.events[0].ID, ifoodEvent(1));
  EXPECT_EQ(batch.events[1].ID, ifoodEvent(3)) << "an event without order passes unasked";
  // Only order 1 is asked about: event 2 is refused before its order is looked up, and event 3
  // names no order.
  EXPECT_EQ(Requests("order"), 1u);

  ifoodScopedPoll cycle(*rt.gateway, rt);
  // The text is captured so that the test can go on and check what was stored although the cycle
  // threw.
  const std::string failure = [&] {
    try {
      corvanel::ifood::PollOnce(ctx, cycle, st.ifoodInbox, {kIFoodMerchant, kIFoodOtherMerchant}, refusals);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }();
  // The refused event surfaces as an exception from PollOnce, but only after the rest of the batch
  // was handled, as the next checks show.
  EXPECT_EQ(failure, std::string(corvanel::ifood::kInboxOutOfScope));
  // Both events of the runtime's store are kept, in order, with the refused one between them left
  // out.
  EXPECT_EQ(Inbox(), (std::vector<std::string>{ifoodEvent(1), ifoodEvent(3)}));
  const auto acks = fake.Requests("acknowledgment");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body.find(ifoodEvent(2)), std::string::npos) << "the refused event is not acknowledged";
}

}  // namespace
}  // namespace corvanel::web::ifood
