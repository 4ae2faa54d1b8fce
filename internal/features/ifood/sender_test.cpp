// The iFood command sender and the staff actions against the fake merchant
// API: retries and back-off by iFood's answer, commands the ticket no longer
// allows, the dispatch held by a pending revision or refused without a
// courier, untouched commands not starving the queue, a stalled revision
// releasing the dispatch, and the checks of a staff action.

#include "features/ifood/sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "features/ifood/commands.h"
#include "features/ifood/couriers.h"
#include "features/ifood/revisions.h"
#include "ifood/errors.h"
#include "sqlitestore/foundation.h"
#include "store/errors.h"
#include "testing/features/ifood_revisions_testing.h"

namespace corvanel::web::ifood {
namespace {

using namespace std::chrono_literals;
using Fake = ::corvanel::testing::FakeIFood;
using testing::ifoodDetailJSON;
using testing::ifoodDetailLine;
using testing::ifoodOrderJSON;

// Drives the sender against the fixture's store and fake API. A test stores a ticket, queues a
// command, runs Pass at a chosen instant and compares the command's text: its state, its attempts
// and its due time, as in "queued 1 " followed by the stamp.
class IFoodSenderTest : public testing::ifoodRevisionsTest {
 protected:
  const std::vector<ifoodDetailLine> lines = {{"line-1", "Coxinha", 1, 700}};

  // Sends the due commands at `at` (its failures are the commands' business).
  void Pass(env::Time at, const corvanel::ifood::Context& ctx = {}) {
    // A pass with failed commands records their outcomes before it throws, so the tests read the
    // table and lose nothing by dropping the exception.
    try {
      sendIFoodCommands(Context(), ctx, at);
    } catch (const std::exception&) {
    }
  }
  static std::string At(env::Time t) { return store::sqlite::stamp(t); }

  // An own-fleet delivery of order `n` ready for pickup, its dispatch queued
  // with the fixture's courier.
  std::int64_t ReadyDelivery(int n) {
    // Storing the same `n` again later updates this ticket, which is how the tests move an order
    // from one status to the next.
    const std::int64_t id = Stored(n, ifoodDetailJSON(n, lines, true), "READY_TO_PICKUP").ID;
    // Queued through the courier assignment because queueIFoodAction refuses "dispatch" whatever
    // the ticket's status.
    queueIFoodCourierDispatch(Context(), casa.ID, id, manager.user.ID, courier.user.ID);
    return id;
  }
};

// The offsets add up the waits. For the 503s, attempts 0 to 4 wait 10, 20, 40, 80 and 160 s,
// giving +10, +30, +70, +150 and +310. The sixth send finds 5 earlier attempts, one past the
// limit, so it fails and its due time is the pass's own, still +310.
TEST_F(IFoodSenderTest, EachAnswerOfIFoodDecidesTheNextAttempt) {
  using Answers = std::vector<Fake::Answer>;
  const Fake::Answer unavailable{.status = 503};
  struct Case {
    const char* name;
    Answers answers;                // the confirm's answers, in order
    std::vector<const char*> want;  // the command after each pass, due time as an offset
  };
  const std::vector<Case> cases = {
      {"503 six times",
       Answers(6, unavailable),
       {"queued 1 +10", "queued 2 +30", "queued 3 +70", "queued 4 +150", "queued 5 +310", "failed 6 +310"}},
      {"429 asking for 60 s", {{.status = 429, .headers = {{"Retry-After", "60"}}}}, {"queued 1 +60"}},
      {"429 asking for 2 hours", {{.status = 429, .headers = {{"Retry-After", "7200"}}}}, {"queued 1 +1800"}},
      {"400", {{.status = 400}}, {"failed 1 +0"}},
      {"404", {{.status = 404}}, {"failed 1 +0"}},
      {"a time-out", {{.status = 202, .delay = 2s}}, {"queued 1 +10"}},
      {"accepted", {{.status = 202}}, {"sent 1 +0"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    const std::int64_t ticket = Stored(n, ifoodDetailJSON(n, lines), "PLACED").ID;
    queueIFoodAction(Context(), {}, casa.ID, ticket, "confirm", "");
    for (const auto& a : c.answers) fake.Script("confirm", a);
    // The fake counts requests over the whole test, so each case compares against the count it
    // started with.
    const std::size_t sent = Requests("confirm");
    env::Time at = envClock();
    for (std::size_t pass = 0; pass < c.want.size(); ++pass) {
      // Later passes run at the exact instant the previous one stored, which also proves that a
      // command is due at its next_at and not just after it.
      if (pass > 0)
        at = store::sqlite::parseTime(
            Query("SELECT next_at FROM ifood_commands WHERE ticket_id = " + std::to_string(ticket)));
      corvanel::ifood::Context ctx;
      // The deadline runs on the real steady clock, unlike the pass's `at`. 300 ms is shorter than
      // the scripted 2 s delay, so the call gives up before the 202 arrives.
      if (std::string(c.name) == "a time-out") ctx.deadline = std::chrono::steady_clock::now() + 300ms;
      Pass(at, ctx);
      std::string want = c.want[pass];
      // Cuts "queued 2 +30" at the plus sign into "queued 2 " and 30, then puts the stamp of the
      // start plus 30 s in place of the offset. This needs envClock() to stand still during the
      // test.
      const std::string offset = want.substr(want.rfind('+') + 1);
      want = want.substr(0, want.rfind('+')) + At(envClock() + std::chrono::seconds(std::stoi(offset)));
      EXPECT_EQ(Command(ticket, "confirm"), want) << c.name << ", pass " << pass + 1;
    }
    // One request per pass, so no pass sent twice or skipped its send.
    EXPECT_EQ(Requests("confirm") - sent, c.want.size()) << c.name;
    // The 429 and time-out cases end with a command still queued; it must not be around for the
    // next case.
    Exec("DELETE FROM ifood_commands");
  }
}

// Three commands that must not reach iFood, each stopped at another point: the ticket's allowed
// actions, the wait for the kitchen, and the environment check at the head of send().
TEST_F(IFoodSenderTest, CommandsTheTicketNoLongerAllowsAreNotSent) {
  // Confirmed in iFood's own application before the confirm was due.
  const std::int64_t confirmed = Stored(1, ifoodDetailJSON(1, lines), "PLACED").ID;
  queueIFoodAction(Context(), {}, casa.ID, confirmed, "confirm", "");
  // The same order stored again, now CONFIRMED, so "confirm" is no longer among its commands when
  // the pass looks.
  Stored(1, ifoodDetailJSON(1, lines), "CONFIRMED");
  // "ready" queued by the kitchen while the kitchen order is not ready yet.
  const std::int64_t preparing = Stored(2, ifoodDetailJSON(2, lines), "CONFIRMED").ID;
  // Written straight to the store, since queueIFoodAction would refuse an action the ticket does
  // not allow yet.
  st.ifoodCommands.QueueIFoodCommand(casa.ID, preparing, "ready", "", envClock());
  // An order of the other environment.
  const std::int64_t foreign = Stored(3, ifoodDetailJSON(3, lines), "PLACED").ID;
  // Changed only after the ticket was stored, so the ticket looks ordinary and the environment
  // check alone can stop the command.
  fake.SetOrder(ifoodOrder(3), ifoodOrderJSON(ifoodOrder(3), true));
  queueIFoodAction(Context(), {}, casa.ID, foreign, "confirm", "");

  Pass(envClock());
  // FinishIFoodCommand counts an attempt even where nothing was sent, hence the 1 on the obsolete
  // and the waiting command.
  EXPECT_EQ(Command(confirmed, "confirm"), "obsolete 1 " + At(envClock()));
  EXPECT_EQ(Command(preparing, "ready"), "queued 1 " + At(envClock() + 10s));
  EXPECT_EQ(Command(foreign, "confirm"), "failed 1 " + At(envClock()));
  EXPECT_EQ(Requests("confirm") + Requests("readyToPickup"), 0u);
}

// Both dispatches are queued while the courier is active; switching the courier off afterwards
// leaves the check at sending time to refuse. Order 1 has a pending revision, which is looked at
// first, so its courier is never checked and its attempts stay 0.
TEST_F(IFoodSenderTest, ADispatchWaitsForAPendingRevisionAndNeedsAnActiveCourier) {
  const std::int64_t held = ReadyDelivery(1);
  Revision(1, 1, R"({"total":{"subtotal":9.00}})");
  const std::int64_t alone = ReadyDelivery(2);
  Exec("UPDATE users SET active = 0 WHERE id = " + std::to_string(courier.user.ID));

  Pass(envClock());
  EXPECT_EQ(Command(held, "dispatch"), "queued 0 " + At(envClock() + 10s)) << "untouched, put back";
  EXPECT_EQ(Command(alone, "dispatch"), "failed 1 " + At(envClock())) << "no active courier";
  EXPECT_EQ(Requests("dispatch"), 0u);
}

// Fifty held dispatches fill a whole batch of due commands, so the confirm queued after them gets
// its turn only if they are moved back.
TEST_F(IFoodSenderTest, UntouchedCommandsDoNotStarveTheOthers) {
  std::vector<std::int64_t> held;
  for (int n = 1; n <= 50; ++n) {
    held.push_back(ReadyDelivery(n));
    Revision(n, n, R"({"total":{"subtotal":9.00}})");
  }
  const std::int64_t placed = Stored(51, ifoodDetailJSON(51, lines), "PLACED").ID;
  queueIFoodAction(Context(), {}, casa.ID, placed, "confirm", "");

  Pass(envClock());
  // 2 s later is still inside the 10 s hold, so the put-back dispatches are not due and cannot
  // fill this batch.
  Pass(envClock() + 2s);
  EXPECT_EQ(Requests("confirm"), 1u) << "sent within two passes";
  EXPECT_EQ(Command(placed, "confirm").substr(0, 6), "sent 1");
  // Only the state and the attempts are compared, the nine characters of "queued 0 ".
  for (std::int64_t t : held) EXPECT_EQ(Command(t, "dispatch").substr(0, 9), "queued 0 ") << t;
  EXPECT_EQ(Requests("dispatch"), 0u);
}

TEST_F(IFoodSenderTest, AStalledRevisionReleasesTheDispatch) {
  const std::int64_t ticket = ReadyDelivery(1);
  const corvanel::ifood::Event e = Revision(1, 1, R"({"total":{"subtotal":9.00}})");
  env::Time at = envClock();
  for (int attempt = 1; attempt <= 8; ++attempt) {
    // The pass comes before the failed attempt, so the eighth round still sees seven failures and
    // holds the dispatch.
    Pass(at);
    EXPECT_EQ(Command(ticket, "dispatch").substr(0, 9), "queued 0 ") << "held before attempt " << attempt;
    // The worker's attempt at the revision event; the detail never shows it.
    EXPECT_THROW(applyIFoodRevision(Context(), {}, at, e), corvanel::ifood::Error);
    // Records the failed attempt as processIFood would; these counted failures are what turn the
    // revision from pending to stalled.
    st.ifoodInbox.FinishEvent(e.ID, false, e.CreatedAt);
    // Equal to the hold wait, so the dispatch is due again in each round.
    at += 10s;
  }
  EXPECT_EQ(Requests("dispatch"), 0u);
  // Now 80 s after the start, with eight failures recorded.
  Pass(at);
  ASSERT_EQ(Requests("dispatch"), 1u) << "sent on the first pass after the eighth attempt";
  const Fake::Recorded sent = fake.Requests("dispatch")[0];
  EXPECT_EQ(sent.method + " " + sent.path, "POST /order/v1.0/orders/" + ifoodOrder(1) + "/dispatch");
  EXPECT_EQ(sent.body, R"({"deliveredBy":"MERCHANT"})");
  // The eight deferrals counted no attempt, so the actual send is the first.
  EXPECT_EQ(Command(ticket, "dispatch"), "sent 1 " + At(at));
  EXPECT_EQ(ifoodHasPendingRevision(Context(), st.ifoodTickets.IFoodTicket(casa.ID, ticket)),
            store::IFoodRevisionPending::Stalled);
  // Logged once, though the stalled state has been asked for twice by now: by the last pass and by
  // the check above.
  EXPECT_EQ(logw.Lines("iFood: alteração do pedido não confirmada pelo iFood; despacho liberado").size(), 1u);
}

TEST_F(IFoodSenderTest, StaffActionsAreCheckedBeforeTheyAreQueued) {
  const std::int64_t placed = Stored(1, ifoodDetailJSON(1, lines), "PLACED").ID;
  const std::int64_t pending = Stored(2, ifoodDetailJSON(2, lines), "CONFIRMED").ID;
  const std::int64_t ready = Stored(3, ifoodDetailJSON(3, lines, true), "READY_TO_PICKUP").ID;
  // Turns the two expected outcomes into text; another exception escapes and fails the test.
  auto queue = [&](std::int64_t ticket, const std::string& action, const std::string& value) {
    try {
      queueIFoodAction(Context(), {}, casa.ID, ticket, action, value);
      return std::string("queued");
    } catch (const IFoodUnavailable&) {
      return std::string("unavailable");
    }
  };
  struct Case {
    const char* name;
    std::int64_t ticket;
    const char* action;
    std::string value;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"dispatch asked directly", ready, "dispatch", "", "unavailable"},
      {"start while the kitchen has not started", pending, "start", "", "unavailable"},
      {"a blank reason", placed, "cancel", "  ", "unavailable"},
      {"a reason of 129 bytes", placed, "cancel", std::string(129, '5'), "unavailable"},
      {"a reason iFood does not offer", placed, "cancel", "999", "unavailable"},
      {"an offered reason", placed, "cancel", " 501 ", "queued"},
  };
  for (const Case& c : cases) EXPECT_EQ(queue(c.ticket, c.action, c.value), c.want) << c.name;
  // One row in the whole table: the refused cases left nothing behind, and " 501 " was stored
  // trimmed.
  EXPECT_EQ(Query("SELECT group_concat(ticket_id || ':' || action || ':' || value) FROM ifood_commands"),
            std::to_string(placed) + ":cancel:501");
  // The blank and the 129-byte reason are refused by length before the read; "999" and "501" each
  // cost one.
  EXPECT_EQ(Requests("cancellationReasons"), 2u) << "read only for reasons of a possible length";

  EXPECT_THROW(queueIFoodAction(Context(), {}, casa.ID + 1, placed, "confirm", ""), store::NotFound);
  EXPECT_THROW(queueIFoodAction(Context(), {}, casa.ID, 999, "confirm", ""), store::NotFound);

  // "verify" answers with the delivery-code check and queues nothing.
  queueIFoodCourierDispatch(Context(), casa.ID, ready, manager.user.ID, courier.user.ID);
  // The same order once more, now DISPATCHED, so that "verify" gets past the ticket check.
  const std::int64_t dispatched = Stored(3, ifoodDetailJSON(3, lines, true), "DISPATCHED").ID;
  EXPECT_THROW(queueIFoodAction(Context(), {}, casa.ID, dispatched, "verify", "12"), IFoodCodeFormat);
  fake.Script("verifyDeliveryCode", {.status = 200, .body = R"({"valid":false})"});
  EXPECT_THROW(queueIFoodAction(Context(), {}, casa.ID, dispatched, "verify", "1234"), IFoodCodeRefused);
  queueIFoodAction(Context(), {}, casa.ID, dispatched, "verify", " 1234 ");
  // Two requests for three codes: "12" was refused for its format before reaching iFood.
  EXPECT_EQ(Requests("verifyDeliveryCode"), 2u);
  // The courier assignment left its own dispatch command on this ticket, so that one is left out
  // of the count.
  EXPECT_EQ(Query("SELECT count(*) FROM ifood_commands WHERE ticket_id = " + std::to_string(dispatched) +
                  " AND action <> 'dispatch'"),
            "0");
}

}  // namespace
}  // namespace corvanel::web::ifood
