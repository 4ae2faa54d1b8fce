/*
 * Tests the negotiation store through its interface, on a real SQLite table. Disputes are known by
 * small numbers, which the helpers turn into dispute ids, offers and settlements, and results are
 * read back either through the store or straight from the columns. The tests follow a negotiation
 * through its life: offers replacing each other, settlements, queueing an answer, sending it, and
 * the order of the list. The times in the events matter as much as their content, since many cases
 * differ from their neighbour only by seconds or by an equal time.
 */
#include "store/ifood_negotiations_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ifood/negotiation_json.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/ifood_test_util.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

// Pads the number to twelve digits, so dispute 1 ends in 000000000001. The id has 36 characters
// and fits the buffer with its terminator.
std::string disputeID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "dddddddd-0000-4000-8000-%012d", n);
  return buf;
}
constexpr const char* kRefund = "cccccccc-0000-4000-8000-000000000001";

// The fixture's clock is 2025-03-09T12:00:00Z.
class IFoodNegotiationTest : public IFoodStoreTest {
 protected:
  // An offer of dispute `n` due at `expires`: accept with no reason, reject
  // for "WRONG_ORDER", a refund of up to R$ 15,00.
  static store::IFoodNegotiationOffer offer(int n, const char* expires = "2025-03-09T12:10:00Z") {
    store::IFoodNegotiationOffer o;
    o.DisputeID = disputeID(n);
    o.Kind = "PREPARATION_TIME";
    o.Action = "CANCELLATION";
    o.ExpiresAt = expires;
    o.RejectReasons = {"WRONG_ORDER"};
    o.Alternatives = {{.ID = kRefund, .Kind = "REFUND", .MaxCents = 1500}};
    return o;
  }
  // `at` is the time of the event, which decides whether an offer is newer; `expires` is the
  // deadline for answering. Order 1 is the default, so a call that passes 2 speaks for another
  // order.
  void dispute(int n, const char* at, const char* expires = "2025-03-09T12:10:00Z", int order = 1) {
    q().SaveIFoodDispute(est, kIFoodMerchant, ifoodOrderID(order), offer(n, expires), ifoodAt(at));
  }
  void settle(int n, const char* status, const char* at, int order = 1) {
    q().SaveIFoodSettlement(est, kIFoodMerchant, ifoodOrderID(order), {disputeID(n), status}, ifoodAt(at));
  }
  // The database assigns the row ids, so they are looked up by dispute. The row must have been
  // saved before.
  std::int64_t rowID(int n) {
    return scalar("SELECT id FROM ifood_negotiations WHERE dispute_id = '" + disputeID(n) + "'");
  }
  // `name` is pasted into the SELECT, so an expression such as "offer IS NULL" works as well as a
  // column.
  std::string column(int n, const char* name) {
    return text("SELECT " + std::string(name) + " FROM ifood_negotiations WHERE dispute_id = '" + disputeID(n) + "'");
  }
  store::IFoodNegotiationStore& q() { return store.ifoodNegotiations; }

  static store::IFoodNegotiationDecision reject() { return {.Action = "reject", .Reason = "WRONG_ORDER"}; }
};

TEST_F(IFoodNegotiationTest, ANewerOfferReplacesTheOldOnlyWhileNoAnswerIsOnItsWay) {
  dispute(1, "2025-03-09T11:00:00Z");
  dispute(1, "2025-03-09T11:01:00Z", "2025-03-09T12:20:00Z");
  EXPECT_EQ(column(1, "expires_at"), "2025-03-09T12:20:00.000Z") << "newer offer, no answer: replaced";
  // The stored offer is from 11:01:00. The first of these events is 30 seconds older and the
  // second has the same time, so neither is strictly newer.
  dispute(1, "2025-03-09T11:00:30Z", "2025-03-09T12:30:00Z");
  dispute(1, "2025-03-09T11:01:00Z", "2025-03-09T12:30:00Z");
  EXPECT_EQ(column(1, "expires_at"), "2025-03-09T12:20:00.000Z") << "an older or repeated event changes nothing";
  // This event is newer and nothing has been answered, so the order alone makes it fail.
  dispute(1, "2025-03-09T11:05:00Z", "2025-03-09T12:40:00Z", 2);
  EXPECT_EQ(column(1, "order_id"), ifoodOrderID(1)) << "another order's event is ignored";
  EXPECT_EQ(column(1, "expires_at"), "2025-03-09T12:20:00.000Z");

  q().QueueIFoodNegotiation(est, kIFoodMerchant, rowID(1), reject(), clock);
  // Newer again, but a queued answer refers to the offer as it stands, and replacing it now would
  // change what was answered.
  dispute(1, "2025-03-09T11:06:00Z", "2025-03-09T12:50:00Z");
  EXPECT_EQ(column(1, "expires_at"), "2025-03-09T12:20:00.000Z") << "queued: kept";
  q().FinishIFoodNegotiation(est, kIFoodMerchant, rowID(1), "failed", clock);
  dispute(1, "2025-03-09T11:07:00Z", "2025-03-09T12:50:00Z");
  EXPECT_EQ(column(1, "expires_at"), "2025-03-09T12:50:00.000Z") << "failed: replaced";
  EXPECT_EQ(column(1, "response"), "failed") << "the answer's state is never changed by an offer";
  EXPECT_EQ(count("ifood_negotiations"), 1);
}

TEST_F(IFoodNegotiationTest, SettlementsMoveForwardOnly) {
  struct Step {
    const char* status;
    const char* at;
    const char* want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"an older ACCEPTED after ALTERNATIVE_REPLIED",
       {{"ALTERNATIVE_REPLIED", "2025-03-09T11:10:00Z", "ALTERNATIVE_REPLIED"},
        {"ACCEPTED", "2025-03-09T11:09:00Z", "ALTERNATIVE_REPLIED"}}},
      {"a newer ACCEPTED after ALTERNATIVE_REPLIED",
       {{"ALTERNATIVE_REPLIED", "2025-03-09T11:10:00Z", "ALTERNATIVE_REPLIED"},
        {"ACCEPTED", "2025-03-09T11:10:00Z", "ACCEPTED"},
        {"REJECTED", "2025-03-09T11:20:00Z", "ACCEPTED"}}},
      {"a second ALTERNATIVE_REPLIED",
       {{"ALTERNATIVE_REPLIED", "2025-03-09T11:10:00Z", "ALTERNATIVE_REPLIED"},
        {"ALTERNATIVE_REPLIED", "2025-03-09T11:20:00Z", "ALTERNATIVE_REPLIED"}}},
      {"nothing leaves EXPIRED",
       {{"EXPIRED", "2025-03-09T11:10:00Z", "EXPIRED"}, {"ACCEPTED", "2025-03-09T11:20:00Z", "EXPIRED"}}},
  };
  // Incremented before use, so the four cases take disputes 11 to 14.
  int n = 10;
  for (const Case& c : cases) {
    ++n;
    dispute(n, "2025-03-09T11:00:00Z");
    for (const Step& s : c.steps) {
      settle(n, s.status, s.at);
      EXPECT_EQ(column(n, "status"), s.want) << c.name << ", after " << s.status;
    }
  }
  // Dispute 11 ended the first case in ALTERNATIVE_REPLIED, which a later REJECTED of its own
  // order would replace. Only the different order stops it.
  settle(11, "REJECTED", "2025-03-09T12:00:00Z", 2);
  EXPECT_EQ(column(11, "status"), "ALTERNATIVE_REPLIED") << "another order's settlement is ignored";

  // A settlement before its dispute: the row waits, unlisted, for the offer.
  settle(30, "ACCEPTED", "2025-03-09T11:00:00Z");
  EXPECT_EQ(column(30, "offer IS NULL"), "1");
  EXPECT_THROW(q().IFoodNegotiation(est, kIFoodMerchant, rowID(30)), store::NotFound);
  // This offer is older than the settlement already stored, and still fills the row: offers are
  // compared only with earlier offers.
  dispute(30, "2025-03-09T10:59:00Z");
  const store::IFoodNegotiation n30 = q().IFoodNegotiation(est, kIFoodMerchant, rowID(30));
  EXPECT_EQ(n30.Status, "ACCEPTED");
  EXPECT_EQ(n30.Offer.Alternatives.at(0).MaxCents, 1500) << "the offer reads back";
  // The reason is allowed and the deadline is ten minutes away, so the conflict comes from the
  // outcome alone.
  EXPECT_THROW(q().QueueIFoodNegotiation(est, kIFoodMerchant, rowID(30), reject(), clock), store::Conflict);
}

TEST_F(IFoodNegotiationTest, AnAnswerIsQueuedOnlyWhenTheOfferAllowsItInTime) {
  dispute(1, "2025-03-09T11:00:00Z");                          // open, due at 12:10
  dispute(2, "2025-03-09T11:00:00Z", "2025-03-09T12:00:00Z");  // due right now
  dispute(3, "2025-03-09T11:00:00Z");
  settle(3, "REJECTED", "2025-03-09T11:30:00Z");
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;

  auto conflict = [&](std::int64_t id, const store::IFoodNegotiationDecision& d) {
    EXPECT_THROW(q().QueueIFoodNegotiation(est, kIFoodMerchant, id, d, clock), store::Conflict);
  };
  // The offer accepts only "WRONG_ORDER" as a reason to reject.
  conflict(rowID(1), {.Action = "reject", .Reason = "LATE_DELIVERY"});
  // One cent above the offer's maximum of 1500; the exact maximum is accepted further down.
  conflict(rowID(1), {.Action = "alternative", .AlternativeID = kRefund, .Kind = "REFUND", .AmountCents = 1501});
  conflict(rowID(2), reject());
  conflict(rowID(3), reject());
  // An existing row of another establishment is reported like a missing one, not as a conflict.
  EXPECT_THROW(q().QueueIFoodNegotiation(other, kIFoodMerchant, rowID(1), reject(), clock), store::NotFound);
  EXPECT_THROW(q().QueueIFoodNegotiation(est, kIFoodMerchant, rowID(1) + 100, reject(), clock), store::NotFound);
  // None of the refused answers above may have left a trace.
  EXPECT_EQ(count("ifood_negotiations", "response <> ''"), 0);

  const store::IFoodNegotiationDecision refund{
      .DisputeID = "ignored", .Action = "alternative", .AlternativeID = kRefund, .Kind = "REFUND", .AmountCents = 1500};
  q().QueueIFoodNegotiation(est, kIFoodMerchant, rowID(1), refund, clock);
  conflict(rowID(1), reject());  // the second answer sees "queued"
  EXPECT_EQ(column(1, "response"), "queued");
  EXPECT_EQ(column(1, "next_at"), stamp(clock));
  const store::IFoodNegotiationDecision stored = ifood::DecodeDecision(column(1, "decision"));
  EXPECT_EQ(stored.DisputeID, disputeID(1)) << "the dispute id comes from the offer";
  EXPECT_EQ(stored.AmountCents, 1500);
  EXPECT_EQ(stored.Kind, "REFUND");
}

TEST_F(IFoodNegotiationTest, DueAnswersAndTheirSendsRespectDeadlineAndOutcome) {
  dispute(1, "2025-03-09T11:00:00Z", "2025-03-09T12:10:00Z");
  dispute(2, "2025-03-09T11:00:00Z", "2025-03-09T12:00:30Z");
  dispute(3, "2025-03-09T11:00:00Z", "2025-03-09T12:20:00Z");
  for (int n : {1, 2, 3}) q().QueueIFoodNegotiation(est, kIFoodMerchant, rowID(n), reject(), clock);
  // A send to be tried again: still "queued", with one attempt counted and the next one at
  // 12:00:10.
  q().FinishIFoodNegotiation(est, kIFoodMerchant, rowID(1), "queued", clock + 10s);

  // At 12:00:20 all three are due. #2 and #3 share the next time 12:00:00 and are ordered by id;
  // #1 follows with 12:00:10.
  auto due = q().DueIFoodNegotiations(est, kIFoodMerchant, clock + 20s);
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].ID, rowID(2)) << "by next time, then id";
  EXPECT_EQ(due[1].ID, rowID(3));
  EXPECT_EQ(due[2].ID, rowID(1));
  EXPECT_EQ(due[2].Attempts, 1);
  EXPECT_EQ(due[2].OrderID, ifoodOrderID(1));
  EXPECT_EQ(due[2].Decision.Reason, "WRONG_ORDER");
  EXPECT_EQ(due[2].ExpiresAt, parseTime("2025-03-09T12:10:00Z"));

  // 12:00:30 is exactly the deadline of #2, which is already too late.
  due = q().DueIFoodNegotiations(est, kIFoodMerchant, clock + 30s);
  EXPECT_EQ(due.size(), 2u) << "the answer whose deadline came is no longer due";
  // At 12:00:05 #1 still waits for 12:00:10, while #2 is within its deadline.
  EXPECT_TRUE(q().DueIFoodNegotiations(est, kIFoodMerchant, clock + 5s).size() == 2u) << "not yet time for #1";

  // A settlement stored during a send wins over its record.
  settle(3, "ACCEPTED", "2025-03-09T11:59:00Z");
  // #3 is settled by now, so the record matches no row: neither the response nor the attempts
  // change.
  q().FinishIFoodNegotiation(est, kIFoodMerchant, rowID(3), "sent", clock);
  EXPECT_EQ(column(3, "response"), "queued");
  EXPECT_EQ(column(3, "attempts"), "0");
  q().FinishIFoodNegotiation(est, kIFoodMerchant, rowID(1), "sent", clock + 20s);
  EXPECT_EQ(column(1, "response"), "sent");
  EXPECT_EQ(column(1, "attempts"), "2");
  // At 12:00:20 #2 has ten seconds left, #1 is sent and #3 is settled.
  EXPECT_EQ(q().DueIFoodNegotiations(est, kIFoodMerchant, clock + 20s).size(), 1u) << "only #2 is still queued";
}

TEST_F(IFoodNegotiationTest, TheListShowsOpenByDeadlineThenClosedNewestFirst) {
  upsert(ticket("PLACED", 1));  // display "4821"
  // Numbers, deadlines and outcomes are mixed on purpose, so that no single key could give the
  // expected list.
  dispute(1, "2025-03-09T11:00:00Z", "2025-03-09T12:30:00Z");
  dispute(2, "2025-03-09T11:00:00Z", "2025-03-09T12:10:00Z", 2);
  dispute(3, "2025-03-09T11:00:00Z", "2025-03-09T12:20:00Z");
  dispute(4, "2025-03-09T11:00:00Z", "2025-03-09T12:05:00Z");
  settle(3, "ACCEPTED", "2025-03-09T11:10:00Z");
  settle(4, "EXPIRED", "2025-03-09T11:10:00Z");
  settle(5, "EXPIRED", "2025-03-09T11:10:00Z");  // no offer: not listed

  const auto list = q().IFoodNegotiations(est, kIFoodMerchant);
  std::vector<std::int64_t> ids;
  for (const auto& n : list) ids.push_back(n.ID);
  // Open first: #2 is due at 12:10 and #1 at 12:30. Then the closed ones by falling id, #4 before
  // #3; their deadlines no longer count.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{rowID(2), rowID(1), rowID(4), rowID(3)}));
  ASSERT_EQ(list.size(), 4u);
  // The display number comes from the ticket of order 1, which was stored at the start of the
  // test.
  EXPECT_EQ(list[1].DisplayID, "4821");
  EXPECT_EQ(list[0].DisplayID, "") << "no ticket for order 2";
  EXPECT_EQ(list[0].OrderID, ifoodOrderID(2));
  EXPECT_EQ(list[1].Offer.DisputeID, disputeID(1));
  EXPECT_TRUE(q().IFoodNegotiations(est, "11111111-2222-4333-8444-555555555555").empty());
}

}  // namespace
}  // namespace corvanel::store::sqlite
