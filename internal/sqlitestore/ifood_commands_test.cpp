/*
 * Checks the command queue and the binding of the database to an iFood environment, both against a
 * real store. The queue tests move commands through queued, sent and failed by the same calls a
 * sender would make, then read the states, or the table itself where the interface does not show a
 * value. The times are offsets from the fixture's clock, so due times and ties are exact. The
 * environment tests show which stored data holds the binding in place.
 */
#include "store/ifood_commands_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sqlitestore/foundation.h"
#include "sqlitestore/ifood_commands.h"
#include "sqlitestore/ifood_test_util.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;
using States = std::map<std::string, std::string>;

// Starts with one stored ticket in the status PLACED, because a command cannot be queued without
// its ticket.
class IFoodCommandTest : public IFoodStoreTest {
 protected:
  void SetUp() override {
    IFoodStoreTest::SetUp();
    placed = upsert(ticket("PLACED", 1)).Ticket.ID;
  }
  States states(std::int64_t ticketID) { return store.ifoodCommands.IFoodCommandStates(est, ticketID); }
  // Looks up by action alone, so it suits tests where a single ticket has that action.
  std::string value(const char* action) {
    return text("SELECT value FROM ifood_commands WHERE action = '" + std::string(action) + "'");
  }
  std::int64_t placed = 0;
};

TEST_F(IFoodCommandTest, AskingAgainTouchesOnlyFailedOrObsoleteCommands) {
  auto& q = store.ifoodCommands;
  q.QueueIFoodCommand(est, placed, "confirm", "", clock);
  q.QueueIFoodCommand(est, placed, "confirm", "", clock + 1s);
  EXPECT_EQ(count("ifood_commands"), 1) << "confirming twice queues one command";

  q.QueueIFoodCommand(est, placed, "cancel", "503", clock);
  // The second reason differs from the first, so the stored value shows which of the two calls
  // won.
  q.QueueIFoodCommand(est, placed, "cancel", "501", clock);
  EXPECT_EQ(value("cancel"), "503") << "a queued cancel keeps its first reason";

  const auto due = q.DueIFoodCommands(est, clock);
  ASSERT_EQ(due.size(), 2u);
  // Both commands are due at the same time, so the cancel is picked by its action instead of by
  // its place in the list.
  const std::int64_t cancel = due[0].Action == "cancel" ? due[0].ID : due[1].ID;
  q.FinishIFoodCommand(est, cancel, "failed", clock + 10s);
  EXPECT_EQ(states(placed), (States{{"cancel", "failed"}, {"confirm", "queued"}}));
  // The cancel has already left the queue as failed, so this call must not turn it into sent.
  q.FinishIFoodCommand(est, cancel, "sent", clock + 20s);
  EXPECT_EQ(states(placed).at("cancel"), "failed") << "only a queued command is finished";

  // A failed cancel may be asked for again: it takes the new reason and due time, and its
  // attempts, 1 after the finish above, go back to 0.
  q.QueueIFoodCommand(est, placed, "cancel", "501", clock + 30s);
  EXPECT_EQ(value("cancel"), "501");
  EXPECT_EQ(scalar("SELECT attempts FROM ifood_commands WHERE action = 'cancel'"), 0);
  EXPECT_EQ(text("SELECT next_at FROM ifood_commands WHERE action = 'cancel'"), stamp(clock + 30s));

  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  q.QueueIFoodCommand(other, placed, "start", "", clock);
  EXPECT_EQ(count("ifood_commands", "action = 'start'"), 0) << "another establishment's ticket: nothing";
  EXPECT_TRUE(q.DueIFoodCommands(other, clock + 1h).empty());
  EXPECT_TRUE(store.ifoodCommands.IFoodCommandStates(other, placed).empty());
}

TEST_F(IFoodCommandTest, DueCommandsComeByTimeThenId) {
  auto& q = store.ifoodCommands;
  const std::int64_t second = upsert(ticket("PLACED", 2)).Ticket.ID;
  // The second ticket's confirm is queued first and so gets the lower command id. At the shared
  // time of 2s it must come before the other confirm, although its ticket is the newer one.
  q.QueueIFoodCommand(est, second, "confirm", "", clock + 2s);
  q.QueueIFoodCommand(est, placed, "confirm", "", clock + 2s);
  // Queued third but due first, which shows that time goes before id.
  q.QueueIFoodCommand(est, placed, "cancel", "503", clock + 1s);
  // Due at 3s, so the listing at 2s must leave it out.
  q.QueueIFoodCommand(est, second, "cancel", "503", clock + 3s);
  std::vector<std::string> got;
  for (const auto& c : q.DueIFoodCommands(est, clock + 2s)) got.push_back(std::to_string(c.TicketID) + c.Action);
  const std::string a = std::to_string(placed), b = std::to_string(second);
  EXPECT_EQ(got, (std::vector<std::string>{a + "cancel", b + "confirm", a + "confirm"}));
}

TEST_F(IFoodCommandTest, AFailedCancellationReportFailsOnlyCancelsSentBeforeIt) {
  auto& q = store.ifoodCommands;
  const std::int64_t later = upsert(ticket("PLACED", 2)).Ticket.ID;
  const Time noon = parseTime("2025-03-09T12:00:00.000Z");
  for (auto [ticketID, sentAt] : std::vector<std::pair<std::int64_t, Time>>{{placed, noon}, {later, noon + 10s}}) {
    q.QueueIFoodCommand(est, ticketID, "cancel", "503", noon);
    // front() is the command just queued: the one from the round before is already sent and no
    // longer listed.
    q.FinishIFoodCommand(est, q.DueIFoodCommands(est, noon).front().ID, "sent", sentAt);
  }
  // Cut to 12:00:05.999, the report lies after the cancel sent at 12:00:00 and before the one sent
  // at 12:00:10.
  const ifood::Instant report = ifoodAt("2025-03-09T12:00:05.999999999Z");
  q.RejectIFoodCancellation(est, kIFoodMerchant, ifoodOrderID(1), report);
  // The ticket and merchant match here too, so the time is the one thing that saves this cancel.
  q.RejectIFoodCancellation(est, kIFoodMerchant, ifoodOrderID(2), report);
  EXPECT_EQ(states(placed).at("cancel"), "failed");
  EXPECT_EQ(states(later).at("cancel"), "sent") << "sent after the report";
}

// Walks one database through its bindings in order; each step relies on what the earlier ones left
// in the tables.
TEST_F(IFoodStoreTest, TheEnvironmentBindingMovesOnlyWhileThereIsNoIFoodData) {
  auto& env = store.ifoodEnvironment;
  const std::string other = "11111111-2222-4333-8444-555555555555";
  const char* conflict = "iFood: esta base está vinculada a outro ambiente ou loja: conflict";
  // Returns true for a conflict with the expected text. A result of false means that the binding
  // went through, so a failed expectation would also change the state for the steps that follow.
  auto refused = [&](std::int64_t establishment, const std::string& merchant, const char* environment) {
    try {
      env.BindIFoodEnvironment(establishment, merchant, environment);
    } catch (const store::Conflict& e) {
      EXPECT_STREQ(e.what(), conflict);
      return true;
    }
    return false;
  };
  env.BindIFoodEnvironment(est, kIFoodMerchant, "producao");
  // Binding again to the same values is accepted and changes nothing.
  env.BindIFoodEnvironment(est, kIFoodMerchant, "producao");

  // Only test orders met: the database may still move to homologation.
  env.RememberIFoodTestOrder(kIFoodMerchant, ifoodOrderID(1), true);
  env.BindIFoodEnvironment(est, kIFoodMerchant, "homologacao");
  // ... where that test order now holds it.
  EXPECT_TRUE(refused(est, kIFoodMerchant, "producao"));
  // Forgetting the orders met so far frees the binding, so the next step starts without any iFood
  // data.
  exec("DELETE FROM ifood_order_environment");
  env.BindIFoodEnvironment(est, kIFoodMerchant, "producao");
  // A production order met while in production holds it there.
  env.RememberIFoodTestOrder(kIFoodMerchant, ifoodOrderID(2), false);
  EXPECT_TRUE(refused(est, kIFoodMerchant, "homologacao"));
  exec("DELETE FROM ifood_order_environment");

  // With a ticket stored, a change of environment, of merchant or of establishment is refused,
  // each tried alone below.
  upsert(ticket("PLACED"));
  EXPECT_TRUE(refused(est, kIFoodMerchant, "homologacao"));
  EXPECT_TRUE(refused(est, other, "producao"));
  const std::int64_t second = store.establishments.CreateEstablishment("Outra", "outra").ID;
  EXPECT_TRUE(refused(second, kIFoodMerchant, "producao"));
  // The binding in force is still accepted with data present, and the refused attempts have left
  // the environment as it was.
  env.BindIFoodEnvironment(est, kIFoodMerchant, "producao");
  EXPECT_EQ(text("SELECT environment FROM ifood_environment"), "producao");
}

TEST_F(IFoodStoreTest, AnOrdersTestFlagIsRememberedOnce) {
  auto& env = store.ifoodEnvironment;
  try {
    // An order not met yet throws instead of returning false, so "unknown" cannot be mistaken for
    // "not a test order".
    env.IFoodTestOrder(kIFoodMerchant, ifoodOrderID(1));
    ADD_FAILURE() << "found";
  } catch (const store::NotFound& e) {
    EXPECT_STREQ(e.what(), "read iFood order environment: no rows in result set");
  }
  env.RememberIFoodTestOrder(kIFoodMerchant, ifoodOrderID(1), true);
  env.RememberIFoodTestOrder(kIFoodMerchant, ifoodOrderID(1), false);
  EXPECT_TRUE(env.IFoodTestOrder(kIFoodMerchant, ifoodOrderID(1))) << "the first flag stays";
}

TEST_F(IFoodCommandTest, DeferringMovesOnlyAQueuedCommandAndKeepsItsAttempts) {
  auto& q = store.ifoodCommands;
  q.QueueIFoodCommand(est, placed, "confirm", "", clock);
  q.QueueIFoodCommand(est, placed, "cancel", "501", clock);
  const auto due = q.DueIFoodCommands(est, clock);
  ASSERT_EQ(due.size(), 2u);
  const std::int64_t confirm = due[0].Action == "confirm" ? due[0].ID : due[1].ID;
  const std::int64_t cancel = due[0].Action == "cancel" ? due[0].ID : due[1].ID;
  // Finishing into "queued" gives the command one attempt and leaves it in the queue, so the
  // deferral below has a count to preserve.
  q.FinishIFoodCommand(est, confirm, "queued", clock);
  q.FinishIFoodCommand(est, cancel, "sent", clock);

  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  // The hour's delay asked for by another establishment must not show up in the row.
  q.DeferIFoodCommand(other, confirm, clock + 1h);
  // The same deferral is tried on both commands, but the cancel is already sent and keeps its
  // time.
  for (std::int64_t id : {confirm, cancel}) q.DeferIFoodCommand(est, id, clock + 10s);
  // The inner query orders the rows by id, which puts confirm first. Both still show one attempt:
  // deferring added none.
  EXPECT_EQ(text("SELECT group_concat(action || ' ' || state || ' ' || attempts || ' ' || next_at, ', ') FROM "
                 "(SELECT * FROM ifood_commands ORDER BY id)"),
            "confirm queued 1 " + stamp(clock + 10s) + ", cancel sent 1 " + stamp(clock));
  // One second before its new time the confirm is not due, and the sent cancel is no longer listed
  // at all.
  EXPECT_TRUE(q.DueIFoodCommands(est, clock + 9s).empty());
}

}  // namespace
}  // namespace corvanel::store::sqlite
