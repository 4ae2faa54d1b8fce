// The iFood runtime worker on the live server against the fake merchant
// API, on a clock the tests move: the enabling and its refusals, when polls
// come after each outcome, the back-off of a failing event, the events done
// at their first attempt, the scheduled kitchen order, and a shutdown in the
// middle of a pass.

#include "features/ifood/worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/testing.h"
#include "features/ifood/runtime.h"
#include "ifood/client.h"
#include "ifood/distributed.h"
#include "platform/key_wrapper.h"
#include "store/ifood_commands_store.h"
#include "testing/features/ifood_worker_testing.h"

namespace corvanel::web::ifood {
namespace {

using namespace std::chrono_literals;
using Answer = ::corvanel::testing::FakeIFood::Answer;
using testing::ifoodEvent;
using testing::ifoodOrder;
using testing::ifoodOrderJSON;
using testing::kIFoodMerchant;

// Works closer to the stores than the flow test: events, tickets and commands are written straight
// to them while the worker waits on the test's clock, and the next tick or advance lets it act on
// them.
class IFoodWorkerTest : public testing::ifoodWorkerTest {
 protected:
  // Runs `fn` and returns the message of what it threw, or an empty string when nothing was
  // thrown. Only exceptions derived from std::exception are caught.
  template <class F>
  static std::string Failure(F&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Stores event `n` in the inbox as polled now (+ `later`).
  void StoreEvent(int n, const std::string& order, const std::string& code, const std::string& fullCode = "",
                  std::chrono::seconds later = 0s) {
    // Bypasses the poll, so the event meets the worker at its next pass. `later` shifts the
    // creation time, and with it the place among the due events, which are applied oldest first.
    st.ifoodInbox.StoreEvents({store::IFoodInboxEvent{.ID = ifoodEvent(n),
                                                      .MerchantID = kIFoodMerchant,
                                                      .OrderID = order,
                                                      .Code = code,
                                                      .FullCode = fullCode,
                                                      .CreatedAt = ifoodInstantOf(clock.Now() + later)}});
  }
  // The events still due far in the future, with their attempts.
  std::vector<store::IFoodPendingEvent> Due() {
    // Asks as of an instant beyond any back-off, so events waiting for a retry are listed too. An
    // event missing here is done.
    return st.ifoodInbox.DueEvents(kIFoodMerchant, corvanel::ifood::Instant{.seconds = 4102444800});
  }

  // A valid takeout ticket of casa for order `n`.
  store::IFoodTicket Ticket(int n, const std::string& status) const {
    // The ticket has neither a scheduled time nor a kitchen order; tests add what they need before
    // storing it.
    store::IFoodTicket t;
    t.EstablishmentID = casa.ID;
    t.MerchantID = kIFoodMerchant;
    t.ExternalID = ifoodOrder(n);
    t.DisplayID = "77" + std::to_string(n);
    t.Type = "TAKEOUT";
    t.Status = status;
    // Amounts are in cents: 2 × 700 = 1400, repeated as subtotal, total and pending, so nothing
    // counts as paid yet.
    t.Items = {store::IFoodTicketItem{.Name = "Coxinha", .Quantity = 2, .UnitPriceCents = 700, .TotalCents = 1400}};
    t.SubtotalCents = t.TotalCents = t.PendingCents = 1400;
    t.CreatedAt = *corvanel::ifood::ParseRFC3339("2026-12-16T05:00:00Z");
    t.ExternalAt = *corvanel::ifood::ParseRFC3339("2026-12-16T05:00:01Z");
    t.StationID = station;
    return t;
  }

  std::size_t Warnings(std::string_view msg) { return logw.Lines(std::string(msg)).size(); }
};

TEST_F(IFoodWorkerTest, EnablingChecksTheEnvironmentAndItsBindingAndRunsOnce) {
  EXPECT_EQ(Failure([&] {
              EnableIFood(*srv, casa.ID, station, kIFoodMerchant, Gateway(), &st.ifoodInbox,
                          corvanel::ifood::Environment("teste"));
            }),
            "ambiente iFood inválido ou indisponível");
  EXPECT_EQ(ifoodRuntimeOf(*srv), nullptr);

  // A database bound to production that holds iFood data refuses the test
  // environment: the runtime is cleared and no worker starts.
  st.ifoodEnvironment.BindIFoodEnvironment(casa.ID, kIFoodMerchant, "producao");
  // An event without an order id is enough iFood data to hold the binding to production. It stays
  // in the inbox and is harmless to the worker started later, since there is nothing to apply.
  StoreEvent(1, "", "KEEPALIVE");
  EXPECT_EQ(Failure([&] {
              EnableIFood(*srv, casa.ID, station, kIFoodMerchant, Gateway(), &st.ifoodInbox,
                          corvanel::ifood::Environment("homologacao"));
            }),
            "iFood: esta base está vinculada a outro ambiente ou loja: conflict");
  EXPECT_EQ(ifoodRuntimeOf(*srv), nullptr);
  // Nobody waits on the clock, which together with the absence of requests shows that no worker
  // was spawned.
  EXPECT_EQ(clock.Parked(), 0);
  EXPECT_TRUE(fake.Requests().empty());

  // The environment it is bound to: the first poll runs at once.
  ifoodRuntime& rt = Enable("producao");
  // Enabling succeeds here only because the failed attempt cleared its runtime; one left behind
  // would make this call fail as a second configuration.
  EXPECT_EQ(rt.environment.Text(), "producao");
  EXPECT_EQ(Requests("token"), 1u);
  EXPECT_EQ(Requests("polling"), 1u);
  EXPECT_EQ(rt.pollState.load(), ifoodPollOK);

  EXPECT_EQ(Failure([&] {
              EnableIFood(*srv, casa.ID, station, kIFoodMerchant, Gateway(), &st.ifoodInbox,
                          corvanel::ifood::Environment("producao"));
            }),
            "configuração iFood inválida");
  // Compares addresses: the refused call must neither replace nor clear the record that the worker
  // is using.
  EXPECT_EQ(ifoodRuntimeOf(*srv), &rt) << "the running runtime stays";
  // A second worker would add a request of its own and bring the count above 2.
  Advance(30s);
  EXPECT_EQ(Requests("polling"), 2u) << "one worker polls";
}

TEST_F(IFoodWorkerTest, TheNextPollComesAfterTheDelayItsOutcomeAsks) {
  ifoodRuntime& rt = Enable();
  ASSERT_EQ(Requests("polling"), 1u);

  const Answer unauthorized{401, {}, ""};
  auto retryAfter = [](int status, const char* seconds) { return Answer{status, {{"Retry-After", seconds}}, ""}; };
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // the polling answers of the poll
    std::int32_t state;
    std::chrono::seconds next;  // until the poll after it
  };
  // Each row's answers are consumed by one poll, and the last of them decides its outcome. The
  // delay is the larger of the base (30 s, or 300 s after a refusal) and the Retry-After, capped
  // at 1,800 s: 7200 becomes 1800, 600 beats 300, and 10 gives way to 30.
  const std::vector<Case> cases = {
      {"refused credentials", {unauthorized, unauthorized}, ifoodPollRefused, 300s},
      {"refused, Retry-After 600", {unauthorized, retryAfter(401, "600")}, ifoodPollRefused, 600s},
      {"refused, Retry-After 2 hours", {unauthorized, retryAfter(403, "7200")}, ifoodPollRefused, 1800s},
      {"unavailable, Retry-After 10", {retryAfter(503, "10")}, ifoodPollFailed, 30s},
      {"too many, Retry-After 120", {retryAfter(429, "120")}, ifoodPollFailed, 120s},
      {"no events", {}, ifoodPollOK, 30s},
  };
  // Carried from row to row: a row's `next` is checked at the start of the following row, and the
  // last one after the loop.
  std::chrono::seconds wait = kIFoodPollEvery;  // after the first poll
  std::size_t failures = 0;
  for (const Case& c : cases) {
    for (const Answer& a : c.answers) fake.Script("polling", a);
    const std::size_t before = Requests("polling");
    Advance(wait - 1s);
    EXPECT_EQ(Requests("polling"), before) << c.name << ": not before " << wait.count() << " s";
    Advance(1s);
    // A row without scripted answers still sends one request, hence the minimum of 1. A 401 is
    // followed by a second request in the same poll, so those rows add 2.
    EXPECT_EQ(Requests("polling"), before + std::max<std::size_t>(c.answers.size(), 1)) << c.name;
    EXPECT_EQ(rt.pollState.load(), c.state) << c.name;
    // The log keeps its lines, so the expected number of warnings grows with every failed row.
    if (c.state != ifoodPollOK) ++failures;
    EXPECT_EQ(Warnings(kIFoodPollFailed), failures) << c.name;
    wait = c.next;
  }
  Advance(wait - 1s);
  Advance(1s);
  // 1 poll at enabling, 2 + 2 + 2 + 1 + 1 + 1 requests from the rows and this last one make 11.
  EXPECT_EQ(Requests("polling"), 11u) << "30 s after the last success";
  EXPECT_EQ(Warnings(kIFoodPassIncomplete), 0u);
}

TEST_F(IFoodWorkerTest, APollWaitingForTheStoreLinkLogsNothingAndComesBackIn30Seconds) {
  db::TempDir keys;
  platform::KeyWrapper wrapper{keys / "corvanel-keys"};
  // The vault starts without a refresh token, which is the state of a store not yet linked. The
  // client shares it, so a token saved here later is seen by the next poll.
  std::shared_ptr<store::RefreshTokenStore> vault =
      st.ifoodOAuth.IFoodRefreshTokens(casa.ID, kIFoodMerchant, "producao", "app-id", dir / "corvanel.db", &wrapper);
  // The client is given the tests' clock as well, so its sense of time agrees with the worker's.
  std::shared_ptr<corvanel::ifood::Client> client =
      corvanel::ifood::newDistributedClient(fake.Origin(), "app-id", "app-secret", vault, corvanel::ifood::kPortalHost,
                                  corvanel::ifood::TransportOptions{::corvanel::testing::FakeIFood::CAFile()}, environment.now);
  EnableIFood(*srv, casa.ID, station, kIFoodMerchant, std::make_unique<ifoodClientGateway>(client), &st.ifoodInbox,
              corvanel::ifood::Environment("producao"));
  // Waits until the worker is back in its wait, so the first poll is over before its state is read
  // from this thread.
  ASSERT_TRUE(clock.WaitParked(1));
  ifoodRuntime& rt = *ifoodRuntimeOf(*srv);
  EXPECT_EQ(rt.pollState.load(), ifoodPollLinkWait);
  // Not even a token request goes out: without a stored refresh token the poll ends before
  // reaching iFood.
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(Warnings(kIFoodPollFailed), 0u);

  // The store gets linked meanwhile: the next poll, 30 s later, goes through.
  vault->SaveRefreshToken("refresh-0");
  Advance(29s);
  EXPECT_EQ(Requests("polling"), 0u);
  Advance(1s);
  EXPECT_EQ(Requests("token"), 1u);
  EXPECT_EQ(Requests("polling"), 1u);
  EXPECT_EQ(rt.pollState.load(), ifoodPollOK);
  EXPECT_EQ(Warnings(kIFoodPollFailed), 0u);
}

TEST_F(IFoodWorkerTest, AFailingEventIsRetriedAfterDoublingWaitsThenEvery640Seconds) {
  Enable();
  StoreEvent(1, ifoodOrder(1), "PLC", "PLACED");  // the fake has no detail: 404 on every attempt
  Tick();
  ASSERT_EQ(Requests("order"), 1u);
  EXPECT_EQ(Warnings(kIFoodPassIncomplete), 1u);
  std::size_t attempts = 1;
  // The wait is 10 s × 2^min(attempts, 6), with the attempts counted before the failure: 0 gives
  // 10 s, 3 gives 80 s, and from 6 on it stays at 640 s. Each round checks the second before the
  // retry and the retry itself.
  for (const auto wait : {10s, 20s, 40s, 80s, 160s, 320s, 640s, 640s, 640s}) {
    Advance(wait - 1s);
    EXPECT_EQ(Requests("order"), attempts) << "not before " << wait.count() << " s";
    Advance(1s);
    EXPECT_EQ(Requests("order"), ++attempts) << "after " << wait.count() << " s";
  }
  ASSERT_EQ(Due().size(), 1u);
  // The first attempt and the nine retries of the loop; the event is never given up.
  EXPECT_EQ(Due()[0].Attempts, 10);
}

TEST_F(IFoodWorkerTest, ARetryAfterOfTheFirstFailureReplacesTheShorterWait) {
  Enable();
  // A first failure would be retried after 10 s; the 120 s asked for are longer and win.
  fake.Script("order", {503, {{"Retry-After", "120"}}, ""});
  StoreEvent(1, ifoodOrder(1), "PLC", "PLACED");
  Tick();
  ASSERT_EQ(Requests("order"), 1u);
  Advance(119s);
  EXPECT_EQ(Requests("order"), 1u);
  Advance(1s);
  EXPECT_EQ(Requests("order"), 2u);
}

TEST_F(IFoodWorkerTest, EventsWithNothingToApplyAreDoneAtTheFirstAttempt) {
  ifoodRuntime& rt = Enable();
  // Two unfinished tickets whose cancellation was sent.
  const struct {
    // Each entry matches by one field alone, the code or the full code, and in lower case, so both
    // comparisons must ignore case.
    int order;
    const char* code;
    const char* fullCode;
  } cancels[] = {{1, "carf", ""}, {2, "X", "cancellation_request_failed"}};
  std::vector<std::int64_t> tickets;
  for (const auto& c : cancels) {
    const std::int64_t id = st.ifoodTickets.UpsertIFoodTicket(Ticket(c.order, "PLACED"), clock.Now()).Ticket.ID;
    tickets.push_back(id);
    st.ifoodCommands.QueueIFoodCommand(casa.ID, id, store::IFoodActionCancel, "501", clock.Now());
  }
  // Marks the queued cancels as sent without any request. This must happen before the tick: the
  // failure events act on sent commands only, and the pass would otherwise send these itself.
  for (const store::IFoodCommand& cmd : st.ifoodCommands.DueIFoodCommands(casa.ID, clock.Now())) {
    st.ifoodCommands.FinishIFoodCommand(casa.ID, cmd.ID, store::IFoodCommandSent, clock.Now());
  }
  StoreEvent(1, "", "KEEPALIVE");
  // Dated a second after the cancellation was recorded as sent, as an answer from iFood would be.
  StoreEvent(2, ifoodOrder(1), cancels[0].code, cancels[0].fullCode, 1s);
  StoreEvent(3, ifoodOrder(2), cancels[1].code, cancels[1].fullCode, 1s);
  // A status event whose order turns out to be a test order in production.
  fake.SetOrder(ifoodOrder(3), ifoodOrderJSON(ifoodOrder(3), true));
  StoreEvent(4, ifoodOrder(3), "PLC", "PLACED");

  Tick();
  // The events differ in why they have nothing left to do, but none may stay behind for a retry.
  EXPECT_TRUE(Due().empty()) << "all done at the first attempt";
  for (std::int64_t id : tickets) {
    EXPECT_EQ(st.ifoodCommands.IFoodCommandStates(casa.ID, id).at("cancel"), "failed") << id;
  }
  EXPECT_EQ(Requests("order"), 1u) << "only the status event reads its order";
  EXPECT_FALSE(st.ifoodTickets.HasIFoodTicket(casa.ID, kIFoodMerchant, ifoodOrder(3)));
  EXPECT_TRUE(rt.outsideEnvironment.load());
  EXPECT_EQ(Warnings(kIFoodPassIncomplete), 0u);
}

TEST_F(IFoodWorkerTest, AScheduledConfirmedTicketGetsItsKitchenOrderWhenItsTimeComes) {
  ifoodRuntime& rt = Enable();
  fake.SetOrder(ifoodOrder(1), ifoodOrderJSON(ifoodOrder(1), false));
  store::IFoodTicket t = Ticket(1, "CONFIRMED");
  t.ScheduledFor = ifoodInstantOf(clock.Now() + 10min);
  // Storing a confirmed ticket that is scheduled for later must not create the kitchen order yet;
  // that is left to the synchronisation of a later pass.
  const std::int64_t id = st.ifoodTickets.UpsertIFoodTicket(t, clock.Now()).Ticket.ID;
  EXPECT_FALSE(st.ifoodTickets.IFoodTicket(casa.ID, id).OrderID);

  // 10 minutes are 600 s, a multiple of the 2-second period, so a pass falls exactly on the
  // scheduled instant and the boundary can be checked to the second.
  Advance(10min - 1s);
  EXPECT_FALSE(st.ifoodTickets.IFoodTicket(casa.ID, id).OrderID) << "not before its time";
  Advance(1s);
  const store::IFoodTicket stored = st.ifoodTickets.IFoodTicket(casa.ID, id);
  ASSERT_TRUE(stored.OrderID);
  EXPECT_EQ(stored.KitchenStatus, "pending");
  EXPECT_FALSE(rt.outsideEnvironment.load());
  EXPECT_EQ(Warnings(kIFoodPassIncomplete), 0u);
}

TEST_F(IFoodWorkerTest, ClosingTheServerDuringAPassEndsItQuietlyAndLeavesTheEventsDue) {
  Enable();
  // The first order detail takes long; the server closes while it waits.
  fake.Script("order", {200, {}, ifoodOrderJSON(ifoodOrder(1), false), 20s});
  StoreEvent(1, ifoodOrder(1), "PLC", "PLACED");
  StoreEvent(2, ifoodOrder(2), "PLC", "PLACED");
  const std::size_t before = fake.Requests().size();
  // Moves the clock by one period and then watches the fake's request count, since the worker does
  // not return to its wait while the detail is outstanding.
  clock.Move(clock.Now() + kIFoodTick);
  ASSERT_TRUE(fake.WaitRequests(before + 1, 30s));
  // Makes sure the server closes while the first event is being applied, not during some other
  // request.
  ASSERT_EQ(fake.Requests().back().route, "order");

  srv->Close();  // returns once the worker has left its loop
  EXPECT_EQ(Requests("order"), 1u) << "the pass ended at once";
  const auto due = Due();
  ASSERT_EQ(due.size(), 2u);
  // The first event was cut short and the second never begun; both keep 0 attempts, so the
  // shutdown costs them no back-off.
  for (const auto& e : due) EXPECT_EQ(e.Attempts, 0) << e.Event.ID << ": not counted as an attempt";
  EXPECT_EQ(Warnings(kIFoodPassIncomplete), 0u);
  EXPECT_EQ(Warnings(kIFoodPollFailed), 0u);
}

}  // namespace
}  // namespace corvanel::web::ifood
