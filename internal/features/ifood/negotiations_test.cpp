// iFood negotiations on the live server against the fake merchant API: a
// dispute event becomes a card that staff answer, the worker's send with
// its retries and deadline, the answers the form refuses, and the amount
// and reason texts.

#include "features/ifood/negotiations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "features/ifood/runtime.h"
#include "ifood/client.h"
#include "ifood/errors.h"
#include "ifood/negotiation.h"
#include "store/errors.h"
#include "testing/features/ifood_testing.h"
#include "testing/web/owned.h"

namespace corvanel::web::ifood {
namespace {

using namespace std::chrono_literals;
using Fake = ::corvanel::testing::FakeIFood;
using testing::ifoodOrder;
using testing::kIFoodMerchant;

// Path of the page, and also the prefix of the answer form's path and of the redirects that the
// tests compare.
constexpr const char* kNegotiations = "/painel/ifood/negociacoes";
constexpr const char* kDispute = "dddddddd-0000-4000-8000-000000000001";
constexpr const char* kRefundAlt = "cccccccc-0000-4000-8000-000000000001";
constexpr const char* kTimeAlt = "cccccccc-0000-4000-8000-000000000002";

// 2026-12-16 12:00:00 UTC, 09:00 in São Paulo.
const env::Time kNoon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 12h;

// iFood's dispute metadata for order `order`, due at `expires`: reject for
// two reasons, a refund of up to R$ 15,00 and 15 or 30 more minutes.
std::string disputeMetadata(const std::string& dispute, const char* expires) {
  // The offer's limits are what the tests press against: 1500 cents is the most a refund may be,
  // only 30 and 15 are allowed as minutes, and each answer has its own list of reasons.
  // WRONG_ORDER is therefore a reason to reject but not a reason for more time.
  return R"({"disputeId":")" + dispute +
         R"(","action":"CANCELLATION","handshakeType":"PREPARATION_TIME","timeoutAction":"ACCEPT_CANCELLATION",)"
         R"("expiresAt":")" +
         expires +
         R"(","rejectCancellationReasons":["WRONG_ORDER","HIGH_STORE_DEMAND"],"alternatives":[)"
         R"({"id":")" +
         kRefundAlt +
         R"(","type":"REFUND","metadata":{"maxAmount":{"value":1500,"currency":"BRL"}}},)"
         R"({"id":")" +
         kTimeAlt +
         R"(","type":"ADDITIONAL_TIME","metadata":{"allowedsAdditionalTimeInMinutes":[30,15],)"
         R"("allowedsAdditionalTimeReasons":["HIGH_STORE_DEMAND"]}}]})";
}

// Each test calls the two worker functions itself, so a dispute is applied or an answer sent only
// where the test says so. Page requests go through the server over the same store.
class IFoodNegotiationsTest : public testing::liveServerTest {
 protected:
  // The module's context, as its registration built it.
  const ifoodContext& Context() { return web::testing::Owned<ifoodContext>(*srv); }
  // The clock is set before Start and reads `now` through the fixture at each call, so a test
  // moves the server's time by assigning `now`. The runtime's environment can be set only after
  // configureIFood has made the runtime. Both orders are given to the fake because a send first
  // passes the order's environment check.
  void SetUp() override {
    liveServerTest::SetUp();
    envClock.Set([this] { return now; });
    Start();
    const std::int64_t station = st.stations.Stations(casa.ID).front().ID;
    auto client = std::make_shared<corvanel::ifood::Client>(fake.Origin(), "app-id", "app-secret",
                                                  corvanel::ifood::TransportOptions{Fake::CAFile()}, environment.now);
    configureIFood(*srv, casa.ID, station, kIFoodMerchant, std::make_unique<ifoodClientGateway>(client),
                   &st.ifoodInbox);
    ifoodRuntimeOf(*srv)->environment = corvanel::ifood::Environment("homologacao");
    for (int n : {1, 2}) fake.SetOrder(ifoodOrder(n), testing::ifoodOrderJSON(ifoodOrder(n), true));
  }

  // The processed inbox event of a dispute or settlement as the inbox keeps
  // it: its metadata reduced to our canonical document.
  static store::IFoodInboxEvent negotiationEvent(const char* code, const std::string& raw, int order,
                                                 const char* createdAt) {
    // The event's ID comes from the order number, so a dispute and a settlement of the same order
    // share it. That does no harm here, as the tests hand events straight to
    // applyIFoodNegotiationEvent without putting them in the inbox.
    corvanel::ifood::Event e{.ID = testing::ifoodEvent(order),
                   .Code = code,
                   .OrderID = ifoodOrder(order),
                   .MerchantID = kIFoodMerchant,
                   .CreatedAt = *corvanel::ifood::ParseRFC3339(createdAt),
                   .Metadata = raw};
    // The kind is worked out from the event while it still holds the raw metadata, then decides
    // how that metadata is reduced.
    const std::string kind = corvanel::ifood::NegotiationEventType(e);
    return store::IFoodInboxEvent{.ID = e.ID,
                                  .MerchantID = e.MerchantID,
                                  .OrderID = e.OrderID,
                                  .Code = e.Code,
                                  .CreatedAt = e.CreatedAt,
                                  .Metadata = corvanel::ifood::sanitizeNegotiationMetadata(kind, e)};
  }
  // Applies the dispute kDispute (or `dispute`) of order `order`; returns its row id.
  std::int64_t Dispute(int order = 1, const char* expires = "2026-12-16T12:10:00Z",
                       const std::string& dispute = kDispute) {
    // A true result means only that the event was handled, which also holds for one without
    // metadata that stores nothing. The row is therefore looked up by its dispute ID, which also
    // tells apart two disputes of one order.
    EXPECT_TRUE(applyIFoodNegotiationEvent(
        Context(), negotiationEvent("HSD", disputeMetadata(dispute, expires), order, "2026-12-16T11:59:00Z")));
    for (const auto& n : st.ifoodNegotiations.IFoodNegotiations(casa.ID, kIFoodMerchant)) {
      if (n.Offer.DisputeID == dispute) return n.ID;
    }
    // ASSERT macros need a function returning void, so the failure is added by hand and 0 is
    // returned as an ID.
    ADD_FAILURE() << "no negotiation stored";
    return 0;
  }
  // The settlement names its dispute in the metadata, so one of an order's disputes can be closed
  // while another stays open.
  void Settle(int order, const char* status, const char* at, const std::string& dispute = kDispute) {
    EXPECT_TRUE(applyIFoodNegotiationEvent(
        Context(),
        negotiationEvent("HSS", R"({"disputeId":")" + dispute + R"(","status":")" + status + R"("})", order, at)));
  }
  // Puts the answer in the store directly, without the page's form and its checks, for the tests
  // that are about sending.
  void Queue(std::int64_t id, const store::IFoodNegotiationDecision& d) {
    st.ifoodNegotiations.QueueIFoodNegotiation(casa.ID, kIFoodMerchant, id, d, now);
  }
  // One worker tick at `now`; the failure's text, "" without one.
  std::string Send() {
    // The context is an empty one, so the offer's deadline is the only bound on a send. The
    // collected failures arrive as one exception, whose text is returned so that a test can expect
    // a failure and go on.
    try {
      sendIFoodNegotiationResponses(Context(), corvanel::ifood::Context{}, now);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Asks the store about the moment `at` without moving the clock, so both sides of a retry wait
  // can be checked before time advances.
  bool Due(std::int64_t id, env::Time at) {
    for (const auto& q : st.ifoodNegotiations.DueIFoodNegotiations(casa.ID, kIFoodMerchant, at)) {
      if (q.ID == id) return true;
    }
    return false;
  }
  // Empty while no answer has been given, then "queued", "sent" or "failed".
  std::string Response(std::int64_t id) {
    return st.ifoodNegotiations.IFoodNegotiation(casa.ID, kIFoodMerchant, id).Response;
  }

  httpd::testing::Response Page(const Login& who, const std::string& query = "") {
    return Do("GET", kNegotiations + query, kHTTPS + who.Cookie());
  }
  httpd::testing::Response Answer(const Login& who, const std::string& id, const std::string& form) {
    // The token in the body must belong to the same session as the cookie, so both are taken from
    // `who`.
    return Do("POST", std::string(kNegotiations) + "/" + id + "/responder", kHTTPS + who.Cookie() + kForm,
              "csrf_token=" + who.session.CSRFToken + "&" + form);
  }
  static std::string Location(const httpd::testing::Response& res) { return std::string(res.header.Get("Location")); }

  // Each test runs on a fresh fixture, so the clock is back at noon whatever an earlier test did
  // to it.
  env::Time now = kNoon;
  Fake fake;
};

bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

TEST_F(IFoodNegotiationsTest, ADisputeIsShownAnsweredAndSentOnTheNextPass) {
  // The ticket gives order 1 its display number, which the card shows as "#4821"; order 2 is left
  // without one on purpose.
  store::IFoodTicket t;
  t.EstablishmentID = casa.ID;
  t.MerchantID = kIFoodMerchant;
  t.ExternalID = ifoodOrder(1);
  t.DisplayID = "4821";
  t.Type = "TAKEOUT";
  t.Status = "PLACED";
  t.Items = {store::IFoodTicketItem{.Name = "Coxinha", .Quantity = 2, .UnitPriceCents = 700, .TotalCents = 1400}};
  t.SubtotalCents = t.TotalCents = t.PendingCents = 1400;
  t.CreatedAt = *corvanel::ifood::ParseRFC3339("2026-12-16T11:50:00Z");
  t.ExternalAt = *corvanel::ifood::ParseRFC3339("2026-12-16T11:50:01Z");
  st.ifoodTickets.UpsertIFoodTicket(t, now);

  const std::int64_t id = Dispute(1, "2026-12-16T12:10:00Z");
  // A second dispute, of an order without a ticket, due later; and a closed one.
  Dispute(2, "2026-12-16T12:40:00Z", "dddddddd-0000-4000-8000-000000000002");
  // Due at 12:05, before both other disputes, so its place at the end of the page can only come
  // from its being closed.
  Dispute(2, "2026-12-16T12:05:00Z", "dddddddd-0000-4000-8000-000000000003");
  Settle(2, "REJECTED", "2026-12-16T11:59:30Z", "dddddddd-0000-4000-8000-000000000003");

  const Login waiter = SignIn("waiter");
  auto page = Page(waiter);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header.Get("Cache-Control"), "private, no-store");
  const std::string& b = page.body;
  EXPECT_TRUE(Has(b, "Pedido iFood #4821"));
  EXPECT_TRUE(Has(b, "Cancelamento durante o preparo · Aguardando resposta da loja"));
  // 12:10 UTC is shown as 09:10, three hours earlier, in the establishment's zone.
  EXPECT_TRUE(Has(b, "Prazo de resposta: <strong>16/12 às 09:10:00</strong>"));
  EXPECT_TRUE(Has(b, "O iFood pode aceitar o cancelamento ao final do prazo."));
  EXPECT_TRUE(Has(b, "Alta demanda na loja"));
  EXPECT_TRUE(Has(b, "Propor reembolso (até R$ 15,00)"));
  EXPECT_TRUE(Has(b, "30 minutos"));
  EXPECT_TRUE(Has(b, "Pedido iFood " + ifoodOrder(2))) << "an order without a ticket is labelled by its UUID";
  EXPECT_TRUE(Has(b, "Recusada"));
  // Open ones nearest deadline first, then the closed one.
  EXPECT_LT(b.find("#4821"), b.find("Pedido iFood " + ifoodOrder(2)));
  // Both disputes of order 2 carry this label and find returns the first, which is the open one.
  EXPECT_LT(b.find("Pedido iFood " + ifoodOrder(2)), b.find("Recusada"));

  // %2C is an encoded comma, so the form receives "10,5".
  const auto answered =
      Answer(waiter, std::to_string(id),
             std::string("action=alternative&alternative_id=") + kRefundAlt + "&kind=REFUND&amount=10%2C5");
  EXPECT_EQ(answered.status, 303);
  EXPECT_EQ(Location(answered), std::string(kNegotiations) + "?ok=ifood-resposta-registrada");
  page = Page(waiter, "?ok=ifood-resposta-registrada");
  EXPECT_TRUE(Has(page.body, "Resposta registrada. Aguarde a confirmação do iFood."));
  EXPECT_TRUE(Has(page.body, "Resposta na fila de envio"));

  // The form only queued the answer; this tick is what calls iFood.
  EXPECT_EQ(Send(), "");
  const auto sent = fake.Requests("dispute");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, std::string("/order/v1.0/disputes/") + kDispute + "/alternatives/" + kRefundAlt);
  // "10,5" is read as 10 reais and 50 cents, so 10 × 100 + 50 = 1050, within the offer's 1500. The
  // amount travels as a string of cents.
  EXPECT_TRUE(Has(sent[0].body, R"("value":"1050")")) << sent[0].body;
  EXPECT_EQ(Response(id), "sent");
  EXPECT_TRUE(Has(Page(waiter).body, "Resposta enviada. Aguardando confirmação do iFood."));

  // iFood's outcome takes the place of the "sent" text, as negotiationStatus looks at the outcome
  // first.
  Settle(1, "ACCEPTED", "2026-12-16T12:01:00Z");
  EXPECT_TRUE(Has(Page(waiter).body, "Cancelamento durante o preparo · Aceita"));
  EXPECT_EQ(Send(), "");
  EXPECT_EQ(fake.Requests("dispute").size(), 1u) << "nothing more to send";
}

TEST_F(IFoodNegotiationsTest, FailedSendsAreRetriedWithGrowingWaitsThenFail) {
  // The waits below add up to 310 seconds, so a deadline two hours away keeps it from interfering
  // with the retries.
  const std::int64_t id = Dispute(1, "2026-12-16T14:00:00Z");
  const store::IFoodNegotiationDecision reject{.Action = "reject", .Reason = "WRONG_ORDER"};
  Queue(id, reject);
  // The wait is 10 s × 2^attempts with 0 to 4 earlier attempts: 10, 20, 40, 80 and 160 seconds.
  for (const auto wait : {10s, 20s, 40s, 80s, 160s}) {
    fake.Script("dispute", {503, {}, "", 0ms});
    EXPECT_NE(Send(), "") << "the failure is reported";
    EXPECT_EQ(Response(id), "queued");
    // The answer is not due one second early and is due exactly when the wait ends, so moving
    // `now` by `wait` is enough for the next Send to pick it up.
    EXPECT_FALSE(Due(id, now + wait - 1s)) << wait.count();
    EXPECT_TRUE(Due(id, now + wait)) << wait.count();
    now += wait;
  }
  // Five attempts are now on record, so even a retryable 503 is no longer queued again.
  fake.Script("dispute", {503, {}, "", 0ms});
  EXPECT_NE(Send(), "");
  EXPECT_EQ(Response(id), "failed") << "the sixth failure ends it";
  EXPECT_EQ(fake.Requests("dispute").size(), 6u);
  const Login waiter = SignIn("waiter");
  const auto page = Page(waiter);
  EXPECT_TRUE(Has(page.body, "Falha no envio. A resposta pode ser tentada novamente."));
  EXPECT_TRUE(Has(page.body, "Recusar cancelamento")) << "a failed answer may be given again";

  // A refused answer fails at once; iFood's pause is kept, up to 30 minutes.
  struct Case {
    const char* name;
    Fake::Answer answer;
    const char* response;
    std::chrono::seconds next;
  };
  // A 400 is not retryable. A Retry-After of 3600 s is cut to 1800 s, and one of 5 s does not
  // shorten the computed wait of 10 s. That wait is 10 × 2^0, so queueing a failed answer again
  // also starts its attempts from zero.
  const std::vector<Case> cases = {
      {"400", {400, {}, "", 0ms}, "failed", 0s},
      {"Retry-After one hour", {503, {{"Retry-After", "3600"}}, "", 0ms}, "queued", 1800s},
      {"Retry-After 5 s", {429, {{"Retry-After", "5"}}, "", 0ms}, "queued", 10s},
  };
  for (const Case& c : cases) {
    Queue(id, reject);
    fake.Script("dispute", c.answer);
    EXPECT_NE(Send(), "") << c.name;
    EXPECT_EQ(Response(id), c.response) << c.name;
    // A `next` of zero stands for no retry, so there is no due time to check.
    if (c.next > 0s) {
      EXPECT_FALSE(Due(id, now + c.next - 1s)) << c.name;
      EXPECT_TRUE(Due(id, now + c.next)) << c.name;
      // This case leaves the answer queued, and a queued answer cannot be replaced; marking it
      // failed lets the next case queue its own.
      st.ifoodNegotiations.FinishIFoodNegotiation(casa.ID, kIFoodMerchant, id, "failed", now);
    }
  }
}

TEST_F(IFoodNegotiationsTest, AnAnswerWhoseDeadlinePassesIsNeverSent) {
  const std::int64_t id = Dispute(1, "2026-12-16T12:10:00Z");
  Queue(id, {.Action = "reject", .Reason = "WRONG_ORDER"});
  // The first send fails at 12:00:00, which queues the answer again for 12:00:10.
  fake.Script("dispute", {503, {}, "", 0ms});
  EXPECT_NE(Send(), "");
  // The tick read it as due, but by the server clock the deadline has come.
  const env::Time tick = now + 10s;
  // The clock is put at exactly 12:10:00, the deadline itself, so no time is left to send.
  now = kNoon + 10min;
  // Called directly because Send would pass `now` as the tick. An exception here would fail the
  // test, so this also shows that skipping a late answer is not reported as a failure.
  sendIFoodNegotiationResponses(Context(), corvanel::ifood::Context{}, tick);
  EXPECT_EQ(fake.Requests("dispute").size(), 1u);
  EXPECT_EQ(Response(id), "queued") << "nothing recorded";
  const auto page = Page(SignIn("waiter"));
  // The end of the deadline is shown although the answer is still queued, and the answer forms are
  // gone.
  EXPECT_TRUE(Has(page.body, "Prazo encerrado. Aguardando desfecho do iFood."));
  EXPECT_FALSE(Has(page.body, "Recusar cancelamento"));
}

TEST_F(IFoodNegotiationsTest, AnswersTheOfferDoesNotAllowAreRefused) {
  const std::int64_t id = Dispute();
  const std::string path = std::to_string(id);
  const Login waiter = SignIn("waiter");
  const std::string refund = std::string("action=alternative&alternative_id=") + kRefundAlt + "&kind=REFUND";
  const std::string time = std::string("action=alternative&alternative_id=") + kTimeAlt + "&kind=ADDITIONAL_TIME";
  const std::string unavailable = std::string(kNegotiations) + "?ok=ifood-negociacao-indisponivel";
  // "1.234,56" becomes "1.234.56" and splits into "1" and "234.56", too many decimals; ",50" has
  // no whole digits; "0,00" is not above zero; "15,01" is 1501 cents, over the 1500 offered. For
  // the minutes, 0, "abc" and 45 are not among 30 and 15, and an amount does not belong with them.
  // LATE_DELIVERY is not an offered reason, an acceptance takes no reason here, and "cancel" is
  // not an answer.
  for (const std::string& form :
       {refund + "&amount=1.234%2C56", refund + "&amount=%2C50", refund + "&amount=0%2C00", refund + "&amount=15%2C01",
        time + "&minutes=0&reason=HIGH_STORE_DEMAND", time + "&minutes=abc&reason=HIGH_STORE_DEMAND",
        time + "&minutes=45&reason=HIGH_STORE_DEMAND", time + "&minutes=15&reason=HIGH_STORE_DEMAND&amount=1",
        std::string("action=reject&reason=LATE_DELIVERY"), std::string("action=accept&reason=WRONG_ORDER"),
        std::string("action=cancel")}) {
    const auto res = Answer(waiter, path, form);
    EXPECT_EQ(res.status, 303) << form;
    EXPECT_EQ(Location(res), unavailable) << form;
  }
  EXPECT_EQ(Response(id), "") << "nothing queued";
  EXPECT_TRUE(Has(Page(waiter, "?ok=ifood-negociacao-indisponivel").body,
                  "A escolha não está disponível. Confira as opções e o prazo da negociação."));

  // An ID that is not a number and one without a row both give 404, unlike a refused choice, which
  // redirects back to the page.
  EXPECT_EQ(Answer(waiter, "abc", "action=reject&reason=WRONG_ORDER").status, 404);
  EXPECT_EQ(Answer(waiter, std::to_string(id + 50), "action=reject&reason=WRONG_ORDER").status, 404);
  // The filler alone is 4,100 bytes. The reject itself would be allowed, so the size of the body
  // is what causes the 400.
  const auto big = Answer(waiter, path, "action=reject&reason=WRONG_ORDER&x=" + std::string(4100, 'a'));
  EXPECT_EQ(big.status, 400);
  EXPECT_TRUE(Has(big.body, "Formulário inválido."));

  // The refusals above left the negotiation open, so an allowed answer is still accepted, and only
  // once.
  const auto ok = Answer(waiter, path, time + "&minutes=15&reason=HIGH_STORE_DEMAND");
  EXPECT_EQ(Location(ok), std::string(kNegotiations) + "?ok=ifood-resposta-registrada");
  EXPECT_EQ(Location(Answer(waiter, path, "action=reject&reason=WRONG_ORDER")), unavailable)
      << "an answer already queued";
  EXPECT_EQ(Response(id), "queued");

  // Only staff of the bound establishment, couriers excepted, reach the page.
  EXPECT_EQ(Page(SignIn("courier")).status, 403);
  // The courier belongs to the right establishment but has the wrong role and gets 403. A manager
  // of another establishment gets 404, even with the ID of a real negotiation.
  const std::int64_t other = st.establishments.CreateEstablishment("Outra", "outra").ID;
  store::User stranger{
      .EstablishmentID = other, .Name = "Fora", .Email = "fora@outra.br", .PasswordHash = "x", .Role = "manager"};
  st.users.CreateUser(stranger);
  auto [token, session] = accounts.Create(stranger);
  const Login outsider{stranger, token, session};
  EXPECT_EQ(Page(outsider).status, 404);
  EXPECT_EQ(Answer(outsider, path, "action=reject&reason=WRONG_ORDER").status, 404);
}

TEST_F(IFoodNegotiationsTest, OnlyNegotiationEventsOfTheBoundStoreAreApplied) {
  store::IFoodInboxEvent plain =
      negotiationEvent("HSD", disputeMetadata(kDispute, "2026-12-16T12:10:00Z"), 1, "2026-12-16T11:59:00Z");
  // Only the code changes and the dispute metadata stays, so the code is what decides whether the
  // event is taken.
  plain.Code = "PLC";
  EXPECT_FALSE(applyIFoodNegotiationEvent(Context(), plain));

  store::IFoodInboxEvent other =
      negotiationEvent("HSD", disputeMetadata(kDispute, "2026-12-16T12:10:00Z"), 1, "2026-12-16T11:59:00Z");
  other.MerchantID = testing::kIFoodOtherMerchant;
  try {
    applyIFoodNegotiationEvent(Context(), other);
    ADD_FAILURE() << "another store's event was applied";
  } catch (const corvanel::ifood::Error& e) {
    EXPECT_STREQ(e.what(), "iFood inbox: evento fora do escopo das lojas solicitadas");
  }
  // Copied from the event of the other store, so the merchant must be put back or the scope check
  // would throw before the empty metadata matters.
  store::IFoodInboxEvent bare = other;
  bare.MerchantID = kIFoodMerchant;
  bare.Metadata.clear();
  EXPECT_TRUE(applyIFoodNegotiationEvent(Context(), bare));
  // Checked after all three calls, so it shows that none of them stored a row.
  EXPECT_TRUE(st.ifoodNegotiations.IFoodNegotiations(casa.ID, kIFoodMerchant).empty());
}

TEST(IFoodNegotiationTexts, AmountsAndReasons) {
  struct Case {
    const char* typed;
    std::int64_t cents;  // 0: refused
  };
  // "99999999999,99" has the full 11 whole digits and gives 9999999999999 cents, while 12 digits
  // are refused. "10," counts as 10 reais with no decimals, but "1,234" has three decimals and is
  // refused. Spaces are dropped at the ends only, so "1 0" fails.
  const std::vector<Case> cases = {
      {"10,5", 1050}, {"12", 1200}, {"7.25", 725},   {" 3,00 ", 300},     {"99999999999,99", 9999999999999},
      {"0,00", 0},    {",50", 0},   {"1.234,56", 0}, {"123456789012", 0}, {"1,234", 0},
      {"", 0},        {"-1", 0},    {"1e3", 0},      {"10,", 1000},       {"1 0", 0},
  };
  for (const Case& c : cases) {
    // Zero can mark a refusal because a valid amount is above zero.
    if (c.cents > 0) {
      EXPECT_EQ(negotiationAmountCents(c.typed), c.cents) << c.typed;
    } else {
      EXPECT_THROW(negotiationAmountCents(c.typed), IFoodInvalidValue) << c.typed;
    }
  }
  EXPECT_EQ(ifoodNegotiationCard::ReasonLabel("STORE_SYSTEM_ISSUES"), "Problema no sistema");
  EXPECT_EQ(ifoodNegotiationCard::ReasonLabel("NEW_REASON_CODE"), "NEW REASON CODE");
}

}  // namespace
}  // namespace corvanel::web::ifood
