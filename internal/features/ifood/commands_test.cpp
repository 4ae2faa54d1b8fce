// The rule of the actions a ticket allows, the command states, the live
// cancellation reasons against the fake merchant API, and the retry rule.

#include "features/ifood/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "ifood/environment.h"
#include "ifood/errors.h"
#include "store/errors.h"
#include "testing/features/ifood_testing.h"

namespace corvanel::web::ifood {
namespace {

using testing::ifoodOrder;
using testing::ifoodOrderJSON;
using testing::kIFoodOtherMerchant;
using Actions = std::vector<std::string>;

class IFoodCommandsTest : public testing::ifoodRuntimeTest {};

// Walks the rule as a table. The vectors are compared whole, so the order of the actions is
// checked along with their presence.
TEST_F(IFoodCommandsTest, TheActionsATicketAllows) {
  EXPECT_EQ(ifoodCommands(nullptr, Ticket(1)), Actions{}) << "iFood off";
  const ifoodRuntime& rt = Configure();
  struct Case {
    const char* status;
    const char* kitchen;
    const char* type;
    const char* fleet;
    Actions want;
  };
  // Rows come in near pairs that differ in one field, such as READY_TO_PICKUP with kitchen "ready"
  // and then "preparing", so a failing row points to the condition that broke. The last two hold
  // statuses the rule has no branch for, which must give an empty list.
  const std::vector<Case> cases = {
      {"PLACED", "", "TAKEOUT", "", {"confirm", "cancel"}},
      {"CONFIRMED", "pending", "TAKEOUT", "", {"cancel"}},
      {"CONFIRMED", "preparing", "TAKEOUT", "", {"start", "cancel"}},
      {"CONFIRMED", "ready", "TAKEOUT", "", {"ready", "cancel"}},
      {"PREPARATION_STARTED", "preparing", "TAKEOUT", "", {"cancel"}},
      {"PREPARATION_STARTED", "ready", "TAKEOUT", "", {"ready", "cancel"}},
      {"READY_TO_PICKUP", "ready", "DELIVERY", "MERCHANT", {"dispatch", "cancel"}},
      {"READY_TO_PICKUP", "preparing", "DELIVERY", "MERCHANT", {"cancel"}},
      {"READY_TO_PICKUP", "ready", "DELIVERY", "IFOOD", {"cancel"}},
      {"DISPATCHED", "ready", "DELIVERY", "MERCHANT", {"verify"}},
      {"DISPATCHED", "ready", "DELIVERY", "IFOOD", {}},
      {"DISPATCHED", "ready", "TAKEOUT", "", {}},
      {"CONCLUDED", "delivered", "TAKEOUT", "", {}},
      {"CANCELLED", "", "TAKEOUT", "", {}},
  };
  for (const Case& c : cases) {
    store::IFoodTicket t = Ticket(1, c.status);
    t.KitchenStatus = c.kitchen;
    t.Type = c.type;
    t.Fleet = c.fleet;
    EXPECT_EQ(ifoodCommands(&rt, t), c.want) << c.status << " " << c.kitchen << " " << c.type << " " << c.fleet;
  }
  // A default ticket allows cancel, as the cancellation test below relies on, so an empty list
  // here can only come from the changed merchant or establishment.
  store::IFoodTicket other = Ticket(1);
  other.MerchantID = kIFoodOtherMerchant;
  EXPECT_EQ(ifoodCommands(&rt, other), Actions{}) << "another merchant";
  other = Ticket(1);
  other.EstablishmentID = casa.ID + 1;
  EXPECT_EQ(ifoodCommands(&rt, other), Actions{}) << "another establishment";
}

TEST_F(IFoodCommandsTest, CommandStatesAreTheRuntimeEstablishmentsOnly) {
  EXPECT_THROW(ifoodCommandStates(nullptr, casa.ID, 1), store::NotFound);
  const ifoodRuntime& rt = Configure();
  // The command is queued under the id the store returned for the ticket, not under the number
  // passed to Ticket.
  const std::int64_t ticket = st.ifoodTickets.UpsertIFoodTicket(Ticket(1), envClock()).Ticket.ID;
  st.ifoodCommands.QueueIFoodCommand(casa.ID, ticket, "confirm", "", envClock());
  EXPECT_EQ(ifoodCommandStates(&rt, casa.ID, ticket), (std::map<std::string, std::string>{{"confirm", "queued"}}));
  // The ticket exists and has a queued command, so the throw shows that the establishment is
  // checked before the store's answer counts.
  EXPECT_THROW(ifoodCommandStates(&rt, casa.ID + 1, ticket), store::NotFound);
}

TEST_F(IFoodCommandsTest, CancellationReasonsAreReadLiveAfterTheEnvironmentCheck) {
  ifoodRuntime& rt = Configure("producao");
  // With false as the last argument the runtime accepts the order; order 2 below is built with
  // true and refused.
  fake.SetOrder(ifoodOrder(1), ifoodOrderJSON(ifoodOrder(1), false));
  corvanel::ifood::Context ctx;
  // The second call tells what is remembered from what is read again: one environment request in
  // all, but one reasons request per call.
  for (int call = 1; call <= 2; ++call) {
    const auto reasons = ifoodCancellationReasons(rt, ctx, Ticket(1));
    EXPECT_EQ(reasons.size(), 1u) << call;
  }
  // Token requests are left out, so the expected list does not depend on when the client logs in.
  std::vector<std::string> asked;
  for (const auto& r : fake.Requests()) {
    if (r.route != "token") asked.push_back(r.method + " " + r.path);
  }
  const std::string reasons = "GET /order/v1.0/orders/" + ifoodOrder(1) + "/cancellationReasons";
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /order/v1.0/orders/" + ifoodOrder(1), reasons, reasons}))
      << "the order's environment is asked the first time only";

  // DISPATCHED never offers cancel, so the call must throw before it touches the gateway. The
  // request count taken here, tokens included, proves it.
  const std::size_t before = fake.Requests().size();
  try {
    ifoodCancellationReasons(rt, ctx, Ticket(1, "DISPATCHED"));
    ADD_FAILURE() << "read";
  } catch (const IFoodUnavailable& e) {
    EXPECT_STREQ(e.what(), "ação iFood indisponível para o estado atual");
  }
  EXPECT_EQ(fake.Requests().size(), before) << "no request";

  // The ticket's own state allows cancel, so only the environment check can refuse it. The count
  // of two below is still that of the loop over order 1: the reasons of order 2 were not asked
  // for.
  fake.SetOrder(ifoodOrder(2), ifoodOrderJSON(ifoodOrder(2), true));
  EXPECT_THROW(ifoodCancellationReasons(rt, ctx, Ticket(2)), corvanel::ifood::OutsideEnvironment);
  EXPECT_EQ(fake.Requests("cancellationReasons").size(), 2u);
}

// Feeds the retry rule bare and labelled failures, as a sender may meet them.
TEST(IFoodRetryable, OnlyPassingFailuresAreTriedAgain) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool retry;
  };
  // Wraps a cause in a LabeledError. The outer type alone would fall through to "retry", so the
  // labelled NotFound gives false only if the rule looks at the cause.
  auto labeled = [](std::exception_ptr cause) {
    return std::make_exception_ptr(corvanel::ifood::LabeledError("iFood comando", std::move(cause)));
  };
  // The API rows sit around the limits of the rule: 429 and 500 are retried, 400 and 409 are not.
  // The last three rows match none of the named types and reach its closing "yes".
  const std::vector<Case> cases = {
      {"not found", std::make_exception_ptr(store::NotFound()), false},
      {"not found under a label", labeled(std::make_exception_ptr(store::NotFound())), false},
      {"unavailable", std::make_exception_ptr(IFoodUnavailable()), false},
      {"other environment", std::make_exception_ptr(corvanel::ifood::OutsideEnvironment()), false},
      {"429", std::make_exception_ptr(corvanel::ifood::APIError("confirm", 429, seconds(0))), true},
      {"500", std::make_exception_ptr(corvanel::ifood::APIError("confirm", 500, seconds(0))), true},
      {"503 under a label", labeled(std::make_exception_ptr(corvanel::ifood::APIError("confirm", 503, seconds(9)))), true},
      {"400", std::make_exception_ptr(corvanel::ifood::APIError("confirm", 400, seconds(0))), false},
      {"409", std::make_exception_ptr(corvanel::ifood::APIError("confirm", 409, seconds(0))), false},
      {"transport failure", std::make_exception_ptr(std::runtime_error("iFood comando: Couldn't connect")), true},
      {"deadline", std::make_exception_ptr(corvanel::ifood::ContextEnded(corvanel::ifood::ContextEnded::Reason::DeadlineExceeded)), true},
      {"database busy", std::make_exception_ptr(store::DatabaseError("database is locked", 5, 5)), true},
  };
  for (const Case& c : cases) EXPECT_EQ(ifoodRetryable(c.failure), c.retry) << c.name;
}

}  // namespace
}  // namespace corvanel::web::ifood
