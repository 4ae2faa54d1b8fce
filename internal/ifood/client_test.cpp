// The client against the fake marketplace on loopback, reading what it
// recorded: the token exchange and its cache, the request path's headers,
// statuses, limits and renewals, the events, the orders, the commands and
// the dispute answers; refusals that send nothing; and no secret or token
// in any log line of the run.

#include "ifood/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "env/system.h"
#include "ifood/negotiation.h"
#include "logging/testing.h"
#include "testing/fake_ifood.h"

namespace corvanel::ifood {
namespace {

using namespace std::chrono_literals;
using Fake = corvanel::testing::FakeIFood;

// Searched for in error texts, and at the end in the whole log, so it must be a string nothing
// else prints. It has only letters, digits and hyphens, which form encoding leaves alone, so the
// token form can be compared with it directly.
const std::string kSecret = "s3gr3d0-da-aplicacao";
const std::string kMerchant = "6b487a27-c4fc-4f26-b05e-3967c2331882";
const std::string kOther = "9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
const std::string kOrder = "d0e1f2a3-b4c5-4d6e-8f70-8192a3b4c5d6";
const std::string kEvent1 = "11111111-2222-4333-8444-555555555555";
const std::string kEvent2 = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// Every log line of the process is captured; at the end none may hold the
// client secret or a token the fake issued.
class LogCapture : public ::testing::Environment {
 public:
  // Debug is the level set here so that detailed lines are captured too. Both the output and the
  // default logger are pointed at the same buffer, so lines written through either one end up in
  // the text searched at the end.
  void SetUp() override {
    logging::SetOutput(&log_);
    logging::SetDefault(logging::NewLogger(log_, "text", std::make_shared<logging::LevelVar>(logging::Level::Debug)));
  }
  // Runs once after the last test, so one search covers every client the tests built. The prefix
  // "token-" matches the tokens the fake numbers itself, such as token-1.
  void TearDown() override {
    const std::string text = log_.Text();
    EXPECT_EQ(text.find(kSecret), std::string::npos);
    EXPECT_EQ(text.find("token-"), std::string::npos);
    EXPECT_EQ(text.find("Bearer"), std::string::npos);
  }

 private:
  logging::testing::MemoryLog log_;
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment and deletes it, so it must not be
// deleted here.
const auto* const kLogCapture = ::testing::AddGlobalTestEnvironment(new LogCapture);

// GoogleTest builds a new fixture for each test, so each one starts with an empty request record
// and the fake's token numbering back at token-1. The exact counts and "Bearer token-N" checks
// depend on that.
class ClientTest : public ::testing::Test {
 protected:
  // Client cannot be copied or moved; returning it works because the object is built directly in
  // the caller's variable. The fake's CA file is what lets the verified TLS handshake with the
  // loopback server succeed.
  Client Make(Client::Clock now = env::SystemNow) {
    return Client(fake.Origin(), "app-id", kSecret, TransportOptions{Fake::CAFile()}, std::move(now));
  }

  // The message of what `f` throws, checking that it holds no secret.
  template <class F>
  std::string Failure(F f) {
    // Only exceptions derived from std::exception are turned into text; anything else leaves the
    // helper and fails the test. The text is copied before the exception object goes away.
    try {
      f();
    } catch (const std::exception& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.find(kSecret), std::string::npos);
      EXPECT_EQ(text.find("token-"), std::string::npos);
      return text;
    }
    // A marker rather than an empty string, so that tables can expect success and failure with the
    // same comparison, and a missing exception shows clearly in the output.
    return "no failure";
  }

  // Declared before any client a test builds, so the server outlives the clients. The default
  // context has no stop request and no deadline, so calls using it end only by answer, failure or
  // the transfer limit.
  Fake fake;
  Context ctx;
};

// `extra` is pasted in just before the closing brace and must therefore begin with its own comma,
// as in `,"items":[...]`.
std::string OrderJSON(const std::string& id, const std::string& merchant, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","merchant":{"id":")" + merchant + R"(","name":"Loja"})" + extra + "}";
}

// An empty `metadata` leaves the member out altogether, while the text "null" sends a literal
// null; the polling test relies on telling the two apart. Other text goes in byte for byte, spaces
// included.
std::string EventJSON(const std::string& id, const std::string& merchant, const std::string& metadata = "") {
  return R"({"id":")" + id + R"(","code":"PLC","fullCode":"PLACED","orderId":")" + kOrder + R"(","merchantId":")" +
         merchant + R"(","createdAt":"2026-12-16T05:00:00.123Z","salesChannel":"IFOOD")" +
         (metadata.empty() ? "" : R"(,"metadata":)" + metadata) + "}";
}

// Each input here breaks a rule that is checked locally. The lists are one entry over their
// limits, 101 stores and 2,001 events, with valid and distinct ids, so the count alone can be the
// reason for refusal.
TEST_F(ClientTest, RefusesBadInputWithoutARequest) {
  Client c = Make();
  std::vector<std::string> many(101);
  for (std::size_t i = 0; i < many.size(); ++i) {
    char buf[40];
    // Zero padding to twelve digits keeps the last group at its UUID length: index 100 gives
    // 000000000100. The result is 36 characters plus the terminator, which fits in the 40 bytes.
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zu", i);
    many[i] = buf;
  }
  std::vector<std::string> acks(2001);
  for (std::size_t i = 0; i < acks.size(); ++i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zu", i);
    acks[i] = buf;
  }
  // The order id is valid, so a refusal to dispatch can come only from the delivery check: this
  // order is a takeout and has no delivery part.
  ifood::Order takeout;
  takeout.ID = kOrder;
  takeout.Type = "TAKEOUT";
  // A real delivery whose DeliveredBy differs from the accepted "MERCHANT" only in case, which
  // shows that this value is compared exactly, unlike the ids.
  ifood::Order lowerMerchant = takeout;
  lowerMerchant.Type = "DELIVERY";
  lowerMerchant.Delivery = Delivery{};
  lowerMerchant.Delivery->DeliveredBy = "merchant";
  // Each decision has one defect: a dispute id that is no UUID, an alternative id that is no UUID,
  // a rejection without a reason, extra time without a reason, and an action in the wrong case.
  // The rest of each is filled in as the accepted decisions further down are.
  store::IFoodNegotiationDecision badDispute{"123", "accept"};
  store::IFoodNegotiationDecision badAlternative{kEvent1, "alternative", "", "alt", "REFUND", 100};
  store::IFoodNegotiationDecision rejectWithoutReason{kEvent1, "reject"};
  store::IFoodNegotiationDecision timeWithoutReason{kEvent1, "alternative", "", kEvent2, "ADDITIONAL_TIME", 0, 10};
  store::IFoodNegotiationDecision otherAction{kEvent1, "ACCEPT"};

  const std::string pollMsg = "iFood polling: informe de 1 a 100 lojas distintas com IDs válidos";
  const std::string codeMsg = "iFood entrega: código ou pedido inválido";
  struct Case {
    std::function<void()> call;
    std::string want;
  };
  // The calls are stored as lambdas that capture by reference and run in the loop below, so the
  // client and the inputs above must stay alive until then. Several bad ids hold slashes or dots,
  // which would alter the request path if they reached it.
  const std::vector<Case> cases = {
      {[&] { c.Poll(ctx, {}); }, pollMsg},
      {[&] { c.Poll(ctx, many); }, pollMsg},
      {[&] { c.Poll(ctx, {kMerchant.substr(1)}); }, pollMsg},
      {[&] {
         // The second id is kOther in upper case. Ids are compared after lower-casing, so this is
         // a duplicate, not two stores.
         c.Poll(ctx, {kOther, "9A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D"});
       },
       pollMsg},
      {[&] { c.Poll(ctx, {"6b487a27-c4fc-4f26-b05e-3967c233188g"}); }, pollMsg},
      {[&] { c.Acknowledge(ctx, acks); }, "iFood acknowledgment: informe de 1 a 2.000 IDs únicos e válidos"},
      {[&] { c.Acknowledge(ctx, {}); }, "iFood acknowledgment: informe de 1 a 2.000 IDs únicos e válidos"},
      {[&] { c.Order(ctx, kMerchant, "x"); }, "iFood detalhe: identificação de loja ou pedido inválida"},
      {[&] { c.Order(ctx, "../x", kOrder); }, "iFood detalhe: identificação de loja ou pedido inválida"},
      {[&] { c.CancellationReasons(ctx, kOrder + "/"); },
       "iFood motivos de cancelamento: identificação de pedido inválida"},
      {[&] { c.VerifyDeliveryCode(ctx, kOrder, "123"); }, codeMsg},
      {[&] { c.VerifyDeliveryCode(ctx, kOrder, "123456789"); }, codeMsg},
      {[&] { c.VerifyDeliveryCode(ctx, kOrder, "12a4"); }, codeMsg},
      {[&] { c.VerifyDeliveryCode(ctx, "x", "1234"); }, codeMsg},
      {[&] { c.Confirm(ctx, "../../events"); }, "iFood comando: identificação de pedido inválida"},
      {[&] { c.RequestCancellation(ctx, kOrder, " \t "); },
       "iFood cancelamento: informe o código de um motivo disponível"},
      {[&] { c.DispatchMerchant(ctx, takeout); }, "iFood dispatch: permitido somente para entregas da própria loja"},
      {[&] { c.DispatchMerchant(ctx, lowerMerchant); },
       "iFood dispatch: permitido somente para entregas da própria loja"},
      {[&] { c.RespondNegotiation(ctx, badDispute); }, kNegotiationInvalid},
      {[&] { c.RespondNegotiation(ctx, badAlternative); }, kNegotiationInvalid},
      {[&] { c.RespondNegotiation(ctx, rejectWithoutReason); }, kNegotiationInvalid},
      {[&] { c.RespondNegotiation(ctx, timeWithoutReason); }, kNegotiationInvalid},
      {[&] { c.RespondNegotiation(ctx, otherAction); }, kNegotiationInvalid},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Failure(cases[i].call), cases[i].want) << "case " << i;
  }
  // The fake's record accumulates, so one check after the loop covers all the cases. It also shows
  // that arguments are checked before a token is obtained, since an exchange would have been
  // recorded as well.
  EXPECT_TRUE(fake.Requests().empty());

  // A blank credential is refused by the constructor itself, so no client exists that could send
  // an empty id or secret. White space alone, such as a space or a tab, counts as blank.
  EXPECT_EQ(Failure([&] { Client(fake.Origin(), " ", kSecret, std::nullopt, env::SystemNow); }),
            "iFood: credenciais da aplicação ausentes");
  EXPECT_EQ(Failure([&] { Client(fake.Origin(), "app-id", "\t", std::nullopt, env::SystemNow); }),
            "iFood: credenciais da aplicação ausentes");
  // Each origin breaks a different rule: wrong scheme, no host, a trailing slash, a path, user
  // information before the host, or no scheme at all. Paths are appended to the origin, so it must
  // end with the host part.
  for (const char* origin : {"http://127.0.0.1:1", "ftp://x", "https://", "https://h/", "https://h/path",
                             "https://user@h", "merchant-api.ifood.com.br"}) {
    EXPECT_EQ(Failure([&] { Client(origin, "app-id", kSecret, std::nullopt, env::SystemNow); }),
              "iFood: origem da API inválida")
        << origin;
  }
  EXPECT_NO_THROW(Client(kAPIOrigin, "app-id", kSecret, std::nullopt, env::SystemNow));  // built, never called
}

// A new client holds no token, so its first poll costs two requests, the exchange and then the
// poll. Later polls in this test must leave the token count at one.
TEST_F(ClientTest, ExchangesTheTokenOnceThenPolls) {
  Client c = Make();
  EXPECT_TRUE(c.Poll(ctx, {kMerchant}).events.empty());  // 204
  const auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/authentication/v1.0/oauth/token");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  // The exchange proves itself with the form's credentials; there is no bearer token yet, and an
  // empty one means that no Authorization header is sent.
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  // The form is kept in a std::map, so the fields go out in key order: clientId, clientSecret,
  // grantType. That fixed order is what allows the body to be compared as one string.
  EXPECT_EQ(seen[0].body, "clientId=app-id&clientSecret=" + kSecret + "&grantType=client_credentials");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/events/v1.0/events:polling");
  EXPECT_EQ(seen[1].rawQuery, "categories=FOOD");
  EXPECT_EQ(seen[1].Header("x-polling-merchants"), kMerchant);
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(seen[1].Header("Accept"), "application/json");
  EXPECT_FALSE(seen[1].HasHeader("Content-Type"));
  EXPECT_TRUE(seen[1].body.empty());

  // The ids go out as supplied, joined by commas.
  const std::string upper = "9A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D";
  c.Poll(ctx, {kMerchant, upper});
  const auto polls = fake.Requests("polling");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1].Header("x-polling-merchants"), kMerchant + "," + upper);
  EXPECT_EQ(fake.Requests("token").size(), 1u);

  // A 200 with an empty list means the same as a 204. A null is valid JSON but no list, so it has
  // its own message, while an object or a field of the wrong type is reported as an invalid
  // answer.
  fake.Script("polling", {200, {}, "[]"});
  EXPECT_TRUE(c.Poll(ctx, {kMerchant}).events.empty());
  fake.Script("polling", {200, {}, " null "});
  EXPECT_EQ(Failure([&] { c.Poll(ctx, {kMerchant}); }), "iFood polling: lista de eventos inválida");
  fake.Script("polling", {200, {}, "{}"});
  EXPECT_EQ(Failure([&] { c.Poll(ctx, {kMerchant}); }), "iFood polling: resposta JSON inválida");
  fake.Script("polling", {200, {}, R"([{"id":1}])"});
  EXPECT_EQ(Failure([&] { c.Poll(ctx, {kMerchant}); }), "iFood polling: resposta JSON inválida");
  // A date that cannot be parsed fails the whole poll, even though a bad id alone would only set
  // that event aside. Refusing single events starts after the full list has been decoded.
  fake.Script("polling", {200, {}, R"([{"id":"x","createdAt":"ontem"}])"});
  EXPECT_EQ(Failure([&] { c.Poll(ctx, {kMerchant}); }), "iFood polling: resposta JSON inválida");
}

TEST_F(ClientTest, PollKeepsGoodEventsAndSetsAsideTheRest) {
  Client c = Make();
  const std::string upperStore = "6B487A27-C4FC-4F26-B05E-3967C2331882";
  // Four events, one per outcome: a polled store written in upper case is accepted, a valid id
  // from another store is out of scope, a malformed id from a polled store is invalid, and an
  // upper-case event id is accepted.
  fake.Script("polling", {200,
                          {},
                          "[" + EventJSON(kEvent1, upperStore, R"( {"a" : [1, 2.50], "n": null} )") + "," +
                              EventJSON(kEvent2, kOther) + "," + EventJSON("not-an-id", kMerchant, "null") + "," +
                              EventJSON("AAAAAAAA-2222-4333-8444-555555555555", kMerchant) + "]"});
  const PollResult got = c.Poll(ctx, {kMerchant});
  ASSERT_EQ(got.events.size(), 2u);
  const Event& e = got.events[0];
  EXPECT_EQ(e.ID, kEvent1);
  EXPECT_EQ(e.Code, "PLC");
  EXPECT_EQ(e.FullCode, "PLACED");
  EXPECT_EQ(e.OrderID, kOrder);
  EXPECT_EQ(e.MerchantID, upperStore);
  EXPECT_EQ(FormatRFC3339(e.CreatedAt), "2026-12-16T05:00:00.123Z");
  EXPECT_EQ(e.SalesChannel, "IFOOD");
  // Metadata is kept as the text received, without the white space around it: the inner spaces and
  // the final zero of 2.50 survive, which parsing and writing it again could lose.
  EXPECT_EQ(e.Metadata, R"({"a" : [1, 2.50], "n": null})");
  EXPECT_EQ(got.events[1].ID, "AAAAAAAA-2222-4333-8444-555555555555");
  // Missing metadata gives an empty string, whereas an explicit null, as in the second refused
  // event, stays as the text "null".
  EXPECT_EQ(got.events[1].Metadata, "");
  // Refused events keep the order they had in the answer and carry all their fields, so a caller
  // can report what was set aside and why.
  ASSERT_EQ(got.refused.size(), 2u);
  EXPECT_EQ(got.refused[0].event.ID, kEvent2);
  EXPECT_EQ(got.refused[0].why, RefusedEvent::Reason::OutOfScope);
  EXPECT_EQ(got.refused[1].event.ID, "not-an-id");
  EXPECT_EQ(got.refused[1].event.Metadata, "null");
  EXPECT_EQ(got.refused[1].why, RefusedEvent::Reason::InvalidID);
  EXPECT_STREQ(RefusedEvent::Message(), "iFood polling: evento inválido ou fora do escopo das lojas solicitadas");
}

// Polling does not remove an event: the same one comes back until it is acknowledged, so callers
// must cope with duplicates. Acknowledging one store's event leaves the other store's in place.
TEST_F(ClientTest, EventsComeBackUntilAcknowledged) {
  Client c = Make();
  fake.AddEvent(kEvent1, kMerchant, EventJSON(kEvent1, kMerchant));
  fake.AddEvent(kEvent2, kOther, EventJSON(kEvent2, kOther));
  EXPECT_EQ(c.Poll(ctx, {kMerchant}).events.size(), 1u);
  EXPECT_EQ(c.Poll(ctx, {kMerchant}).events.size(), 1u);  // redelivered
  c.Acknowledge(ctx, {"11111111-2222-4333-8444-555555555555"});
  EXPECT_TRUE(c.Poll(ctx, {kMerchant}).events.empty());
  EXPECT_EQ(c.Poll(ctx, {kOther}).events.size(), 1u);

  const auto acks = fake.Requests("acknowledgment");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(acks[0].body, R"([{"id":"11111111-2222-4333-8444-555555555555"}])");

  // 2,000 ids in one request, as supplied and in order.
  std::vector<std::string> ids(2000);
  // Exactly the largest number allowed in one acknowledgment. The ids use upper-case letters so
  // that lower-casing them on the way out would show up in the comparison with the body.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "ABCDEF00-0000-4000-8000-%012zu", i);
    ids[i] = buf;
  }
  c.Acknowledge(ctx, ids);
  const auto all = fake.Requests("acknowledgment");
  ASSERT_EQ(all.size(), 2u);
  const auto body = nlohmann::json::parse(all[1].body);
  ASSERT_EQ(body.size(), 2000u);
  // Comparing the whole object, not just its id, proves that an entry carries no other member.
  EXPECT_EQ(body[0], nlohmann::json({{"id", ids[0]}}));
  EXPECT_EQ(body[1999]["id"], ids[1999]);

  // Only 202 counts as success here. Even another 2xx status is an error, so the caller does not
  // take the events as acknowledged.
  fake.Script("acknowledgment", {200});
  EXPECT_EQ(Failure([&] { c.Acknowledge(ctx, {kEvent1}); }), "iFood acknowledgment: HTTP 200");
}

TEST_F(ClientTest, RenewsOnceOn401) {
  Client c = Make();
  // Scripted answers are used up in order. The first 401 causes a renewal and the second, given to
  // the new token, becomes the error, so a lasting refusal costs four requests (token, poll,
  // token, poll) and cannot loop.
  fake.Script("polling", {401});
  fake.Script("polling", {401});
  try {
    c.Poll(ctx, {kMerchant});
    FAIL() << "no failure";
  } catch (const APIError& e) {
    EXPECT_STREQ(e.what(), "iFood polling: HTTP 401");
    EXPECT_EQ(e.Operation, "polling");
    EXPECT_EQ(e.Status, 401);
    EXPECT_EQ(e.RetryAfter.count(), 0);
  }
  const auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].route, "token");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(seen[2].route, "token");
  EXPECT_EQ(seen[3].Header("Authorization"), "Bearer token-2");

  // A revoked token is renewed once and the request goes through.
  fake.RevokeTokens();
  EXPECT_NO_THROW(c.Poll(ctx, {kMerchant}));
  EXPECT_EQ(fake.Requests("token").size(), 3u);
  EXPECT_EQ(fake.Requests().back().Header("Authorization"), "Bearer token-3");
}

TEST_F(ClientTest, TwoCallersMeeting401RenewOnce) {
  Client c = Make();
  c.Poll(ctx, {kMerchant});  // token-1 cached
  // The one-second delay holds both 401 answers back, so both threads send token-1 before either
  // learns that it was rejected. Without it the second caller could start with the renewed token
  // and the test would prove nothing.
  fake.Script("polling", {401, {}, "", 1s});
  fake.Script("polling", {401, {}, "", 1s});
  // Atomic because both threads add to it. A failure inside a thread would escape the lambda and
  // end the process, so reaching the joins already means that neither poll threw.
  std::atomic<int> ok = 0;
  std::thread a([&] {
    c.Poll(ctx, {kMerchant});
    ++ok;
  });
  std::thread b([&] {
    c.Poll(ctx, {kMerchant});
    ++ok;
  });
  a.join();
  b.join();
  EXPECT_EQ(ok, 2);
  // One exchange from the first poll plus one renewal shared by both callers. Each passes along
  // the token it saw rejected; whichever gets the token slot second finds a different one cached
  // and uses it instead of renewing again.
  EXPECT_EQ(fake.Requests("token").size(), 2u);
  const auto polls = fake.Requests("polling");
  // One initial poll, two rejected ones and two repeats. Both repeats must carry token-2; a
  // token-3 would mean that each caller had renewed for itself.
  ASSERT_EQ(polls.size(), 5u);
  EXPECT_EQ(polls[3].Header("Authorization"), "Bearer token-2");
  EXPECT_EQ(polls[4].Header("Authorization"), "Bearer token-2");
}

TEST_F(ClientTest, ChecksTheTokenAnswerAndItsLifetime) {
  struct Case {
    std::string body;
    std::string want;  // "" for accepted
  };
  const std::string invalid = "iFood autenticação: token ou validade inválida";
  // Field names and the type are matched without regard to case. 9223372036 is the largest
  // lifetime accepted and one more is refused. A text, a fraction or a number too large for 64
  // bits fails earlier, while decoding, and gets the JSON message instead.
  const Case cases[] = {
      {R"({"accessToken":"abc","type":"Bearer","expiresIn":60})", ""},
      {R"({"ACCESSTOKEN":"abc","TYPE":"bearer","EXPIRESIN":9223372036})", ""},
      {R"({"accessToken":"abc","type":"bearer","expiresIn":0})", invalid},
      {R"({"accessToken":"abc","type":"bearer","expiresIn":-1})", invalid},
      {R"({"accessToken":"abc","type":"bearer","expiresIn":9223372037})", invalid},
      {R"({"accessToken":"abc","type":"bearer"})", invalid},
      {R"({"accessToken":"a c","type":"bearer","expiresIn":60})", invalid},
      {R"({"accessToken":"a\nc","type":"bearer","expiresIn":60})", invalid},
      {R"({"accessToken":"","type":"bearer","expiresIn":60})", invalid},
      {R"({"accessToken":"abc","type":"mac","expiresIn":60})", invalid},
      {"null", invalid},
      {R"({"accessToken":"abc","type":"bearer","expiresIn":"60"})", "iFood autenticação: resposta JSON inválida"},
      {R"({"accessToken":"abc","type":"bearer","expiresIn":60.5})", "iFood autenticação: resposta JSON inválida"},
      {R"({"accessToken":"abc","type":"bearer","expiresIn":99999999999999999999})",
       "iFood autenticação: resposta JSON inválida"},
      {"[", "iFood autenticação: resposta JSON inválida"},
  };
  for (const auto& c : cases) {
    // Each case needs its own client: an accepted token would stay cached, and the next case would
    // then never ask for the answer scripted for it.
    Client client = Make();
    fake.Script("token", {200, {}, c.body});
    const std::string got = Failure([&] { client.Poll(ctx, {kMerchant}); });
    EXPECT_EQ(got, c.want.empty() ? "no failure" : c.want) << c.body;
  }
  // Failures of the exchange surface from Poll under the authentication label, not the polling
  // one, and carry Retry-After just as other status errors do.
  fake.Script("token", {400, {{"Retry-After", "7"}}, R"({"error":"invalid_client"})"});
  Client client = Make();
  try {
    client.Poll(ctx, {kMerchant});
    FAIL() << "no failure";
  } catch (const APIError& e) {
    EXPECT_STREQ(e.what(), "iFood autenticação: HTTP 400");
    EXPECT_EQ(e.RetryAfter.count(), 7);
  }
  // Nothing is cached after a failure: the next call exchanges again.
  const std::size_t before = fake.Requests("token").size();
  client.Poll(ctx, {kMerchant});
  EXPECT_EQ(fake.Requests("token").size(), before + 1);
}

TEST_F(ClientTest, UsesATokenUpToItsExpiryAndNeverAfter) {
  // The lambda captures both values by reference, so time stands still until the test changes the
  // offset, and the expiry limits can be checked to the second without waiting.
  std::atomic<std::int64_t> offset = 0;
  const auto start = std::chrono::system_clock::now();
  Client c = Make([&] { return start + std::chrono::seconds(offset.load()); });
  c.Poll(ctx, {kMerchant});
  // The fake's tokens last 3,600 seconds. One second before that the token is reused; at exactly
  // 3,600 it counts as expired, so the expiry instant itself is excluded.
  offset = 3599;
  c.Poll(ctx, {kMerchant});
  EXPECT_EQ(fake.Requests("token").size(), 1u);
  offset = 3600;
  c.Poll(ctx, {kMerchant});
  EXPECT_EQ(fake.Requests("token").size(), 2u);
  EXPECT_EQ(fake.Requests("polling").back().Header("Authorization"), "Bearer token-2");

  // A lifetime of 9,223,372,036 s is capped at a day.
  fake.Script("token", {200, {}, R"({"accessToken":"long-lived","type":"bearer","expiresIn":9223372036})"});
  // Token-2 was issued at 3,600 and so ends at 7,200, which is now. The long-lived token is
  // fetched at this moment, and its one-day cap runs from 7,200: good at 93,599, renewed at
  // 93,600.
  offset = 3600 * 2;
  c.Poll(ctx, {kMerchant});  // renews: token-2 expired
  offset = 3600 * 2 + 86399;
  c.Poll(ctx, {kMerchant});
  EXPECT_EQ(fake.Requests("token").size(), 3u);
  offset = 3600 * 2 + 86400;
  c.Poll(ctx, {kMerchant});
  EXPECT_EQ(fake.Requests("token").size(), 4u);
}

TEST_F(ClientTest, StatusErrorsCarryRetryAfter) {
  // A fixed clock makes date answers exact: it stands at 08:47:37, and the dates below name
  // 08:49:37, so each must yield 120 seconds.
  const auto start = *ParseRFC3339("1994-11-06T08:47:37Z");
  Client c = Make([&] { return std::chrono::system_clock::time_point(std::chrono::seconds(start.seconds)); });
  struct Case {
    int status;
    Fake::Headers headers;
    std::int64_t retryAfter;
  };
  // The same instant appears in the three date formats HTTP allows. A past date gives 0, as does
  // text that is neither number nor date. The year 9999 gives 252,618,189,142 seconds, so the
  // limit on the plain number form does not apply to dates.
  const Case cases[] = {
      {503, {{"Retry-After", "120"}}, 120},
      {429, {{"Retry-After", "abc"}}, 0},
      {503, {}, 0},
      {503, {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 120},
      {503, {{"Retry-After", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 120},
      {503, {{"Retry-After", "Sun Nov  6 08:49:37 1994"}}, 120},
      {503, {{"Retry-After", "Sun, 06 Nov 1994 08:00:00 GMT"}}, 0},
      {503, {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}}, 253402300799 - start.seconds},
      {403, {}, 0},
      {302, {{"Location", "https://elsewhere.invalid/steal"}}, 0},
      {200, {{"Retry-After", "5"}}, -1},  // a success: no error
  };
  for (const auto& cs : cases) {
    fake.Script("polling", {cs.status, cs.headers, cs.status == 200 ? "[]" : ""});
    const std::size_t before = fake.Requests("polling").size();
    try {
      c.Poll(ctx, {kMerchant});
      // Reached only when the poll succeeded, which just the row marked -1 may do. If that row
      // threw instead, the comparison in the handler would fail, because no real pause is
      // negative.
      EXPECT_EQ(cs.retryAfter, -1) << cs.status;
    } catch (const APIError& e) {
      EXPECT_EQ(e.Status, cs.status);
      EXPECT_EQ(e.RetryAfter.count(), cs.retryAfter) << cs.status;
      EXPECT_EQ(std::string(e.what()), "iFood polling: HTTP " + std::to_string(cs.status));
    }
    EXPECT_EQ(fake.Requests("polling").size(), before + 1) << cs.status;  // no redirect followed, no retry
  }
}

TEST_F(ClientTest, ReadsAnswersUpToEightMebibytes) {
  Client c = Make();
  // A valid empty list stretched with spaces to exactly kMaxAnswer, 8,388,608 bytes. With one more
  // space it is still valid JSON, so the failure that follows can come only from the size.
  std::string exact(kMaxAnswer, ' ');
  exact.front() = '[';
  exact.back() = ']';
  fake.Script("polling", {200, {}, exact});
  EXPECT_TRUE(c.Poll(ctx, {kMerchant}).events.empty());
  fake.Script("polling", {200, {}, exact + " "});
  EXPECT_EQ(Failure([&] { c.Poll(ctx, {kMerchant}); }), "iFood polling: resposta JSON inválida");
  const std::string deep = std::string(101, '[') + std::string(101, ']');
  fake.Script("polling", {200, {}, deep});
  EXPECT_EQ(Failure([&] { c.Poll(ctx, {kMerchant}); }), "iFood polling: resposta JSON inválida");
  // An error answer is never read beyond its headers, however large.
  fake.Script("polling", {500, {}, std::string(kMaxAnswer * 2, 'x')});
  EXPECT_EQ(Failure([&] { c.Poll(ctx, {kMerchant}); }), "iFood polling: HTTP 500");
}

TEST_F(ClientTest, RefusesAnUntrustedServer) {
  // The system's roots (no CA file) do not vouch for the fake: the secret
  // never leaves, since the handshake fails before any request.
  Client c(fake.Origin(), "app-id", kSecret, std::nullopt, env::SystemNow);
  EXPECT_EQ(Failure([&] { c.Poll(ctx, {kMerchant}); }), "iFood autenticação: falha no transporte");
  // Nor is a cached token sent to a server that stopped being trusted.
  Client trusted = Make();
  trusted.Poll(ctx, {kMerchant});
  Fake other;
  // The constructor accepts a CA file that does not exist; the problem appears at the first
  // request, as a transport failure. It does not fall back to connecting without verification.
  Client elsewhere(other.Origin(), "app-id", kSecret, TransportOptions{"/nonexistent/ca.pem"}, env::SystemNow);
  EXPECT_EQ(Failure([&] { elsewhere.Poll(ctx, {kMerchant}); }), "iFood autenticação: falha no transporte");
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(ClientTest, EndsWithTheContext) {
  Client c = Make();
  {
    std::stop_source stop;
    stop.request_stop();
    // The context ended before the call, so the poll must throw without sending anything, not even
    // the token exchange. A stop request and a passed deadline have different texts, which callers
    // can tell apart.
    Context ended{stop.get_token()};
    EXPECT_EQ(Failure([&] { c.Poll(ended, {kMerchant}); }), "context canceled");
    EXPECT_TRUE(fake.Requests().empty());
    Context late{{}, std::chrono::steady_clock::now() - 1ms};
    EXPECT_EQ(Failure([&] { c.Poll(late, {kMerchant}); }), "context deadline exceeded");
    EXPECT_TRUE(fake.Requests().empty());
  }
  c.Poll(ctx, {kMerchant});  // token cached

  // Stopped while the answer is awaited.
  fake.Script("polling", {204, {}, "", 10s});
  std::stop_source stop;
  std::thread stopper([&] {
    // The count covers the token exchange and the poll just made, plus the one now waiting. The
    // ended contexts above sent nothing, or this number would be wrong.
    fake.WaitRequests(3, 5s);  // the request is out: the client awaits its answer
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  try {
    c.Poll(Context{stop.get_token()}, {kMerchant});
    ADD_FAILURE() << "no failure";
  } catch (const ContextEnded& e) {
    EXPECT_EQ(e.Why, ContextEnded::Reason::Canceled);
    EXPECT_STREQ(e.what(), "context canceled");
  }
  stopper.join();
  // The answer is held back for ten seconds, so returning within five shows that the stop request
  // broke off the transfer instead of being noticed after it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

  // A deadline ends the transfer.
  fake.Script("polling", {204, {}, "", 10s});
  EXPECT_EQ(Failure([&] {
              c.Poll(Context{{}, std::chrono::steady_clock::now() + 300ms}, {kMerchant});
            }),
            "context deadline exceeded");

  // A caller waiting for the token slot gives up at its deadline.
  Client fresh = Make();
  fake.Script("token", {200, {}, R"({"accessToken":"slow","type":"bearer","expiresIn":60})", 1500ms});
  const std::size_t sent = fake.Requests().size();
  std::thread holder([&] { fresh.Poll(ctx, {kMerchant}); });
  // Makes sure the holder's exchange is under way, and so the slot is taken, before the second
  // caller starts. That caller gives up after 200 ms, well before the exchange is answered at
  // 1,500 ms.
  fake.WaitRequests(sent + 1, 5s);
  EXPECT_EQ(Failure([&] {
              fresh.Poll(Context{{}, std::chrono::steady_clock::now() + 200ms}, {kMerchant});
            }),
            "context deadline exceeded");
  holder.join();
}

TEST_F(ClientTest, ReadsOrders) {
  Client c = Make();
  const std::string upper = "D0E1F2A3-B4C5-4D6E-8F70-8192A3B4C5D6";
  // The byte 0xFF stands outside the raw string because escapes have no effect inside one. It is
  // invalid in UTF-8 and must come out as the replacement character, without failing the order.
  fake.SetOrder(kOrder, OrderJSON(kOrder, kMerchant,
                                  R"(,"displayId":"4321","orderType":"DELIVERY",
    "createdAt":"2026-12-16T05:00:00-03:00","isTest":true,"extraInfo":"sem cebola )"
                                  "\xFF"
                                  R"(",
    "customer":{"name":"Ana","documentNumber":"123.456.789-09","phone":{"localizer":"1234","localizerExpiration":null}},
    "total":{"SUBTOTAL":1e2,"orderAmount":112.340},
    "items":[{"name":"Pizza","quantity":1,"unitPrice":12.340,"options":[{"name":"Borda","customization":[
      {"name":"Catupiry","customizations":[{"name":"Extra","price":0.50}]}]}]}],
    "payments":{"methods":[{"value":112.34,"method":"CREDIT","prepaid":true,"card":{"brand":"VISA"},"cash":null}]},
    "benefits":[{"sponsorshipValues":[{"name":"IFOOD","value":5}]}],
    "delivery":null,"takeout":{"mode":"DEFAULT","takeoutDateTime":"2026-12-16T06:00:00Z"},"scheduled":{})"));
  // The id is asked for in upper case and answered in lower case. The path carries it as given,
  // while the check that the answer is the right order ignores case.
  const ifood::Order o = c.Order(ctx, kMerchant, upper);
  EXPECT_EQ(fake.Requests("order").back().path, "/order/v1.0/orders/" + upper);
  EXPECT_EQ(o.ID, kOrder);
  EXPECT_EQ(o.DisplayID, "4321");
  // Times are converted to UTC: 05:00 at offset -03:00 becomes 08:00Z.
  EXPECT_EQ(FormatRFC3339(o.CreatedAt), "2026-12-16T08:00:00Z");
  EXPECT_TRUE(o.IsTest);
  EXPECT_EQ(o.ExtraInfo, "sem cebola \xEF\xBF\xBD");
  EXPECT_EQ(o.Customer.DocumentNumber, "123.456.789-09");
  EXPECT_EQ(o.Customer.Phone.Localizer, "1234");
  EXPECT_FALSE(o.Customer.Phone.LocalizerExpiration.has_value());
  // Amounts keep the exact digits of the JSON number, so "112.340" keeps its last zero and "1e2"
  // is not expanded. An amount missing from the answer is an empty string, not zero.
  EXPECT_EQ(o.Total.Subtotal, "1e2");
  EXPECT_EQ(o.Total.OrderAmount, "112.340");
  EXPECT_EQ(o.Total.DeliveryFee, "");
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].UnitPrice, "12.340");
  ASSERT_EQ(o.Items[0].Options.size(), 1u);
  ASSERT_EQ(o.Items[0].Options[0].Customization.size(), 1u);
  ASSERT_EQ(o.Items[0].Options[0].Customization[0].Customizations.size(), 1u);
  EXPECT_EQ(o.Items[0].Options[0].Customization[0].Customizations[0].Price, "0.50");
  ASSERT_EQ(o.Payments.Methods.size(), 1u);
  EXPECT_EQ(o.Payments.Methods[0].Card->Brand, "VISA");
  EXPECT_FALSE(o.Payments.Methods[0].Cash.has_value());
  EXPECT_EQ(o.Benefits[0].SponsorshipValues[0].Value, "5");
  // An explicit null counts as absent, like a member that is not there, but an empty object counts
  // as present, which is why `scheduled` has a value.
  EXPECT_FALSE(o.Delivery.has_value());
  ASSERT_TRUE(o.Takeout.has_value());
  EXPECT_TRUE(o.Scheduled.has_value());
  EXPECT_FALSE(o.Scheduling.has_value());
  EXPECT_FALSE(o.UsesMerchantFleet());

  // The order id matches apart from case and only the store is wrong; the next answer has the
  // right store and the wrong order. Either mismatch alone is enough to refuse the answer.
  fake.SetOrder(kOrder, OrderJSON(upper, kOther));
  EXPECT_EQ(Failure([&] { c.Order(ctx, kMerchant, kOrder); }),
            "iFood detalhe: resposta não corresponde ao pedido e à loja solicitados");
  fake.SetOrder(kOrder, OrderJSON(kOther, kMerchant));
  EXPECT_EQ(Failure([&] { c.Order(ctx, kMerchant, kOrder); }),
            "iFood detalhe: resposta não corresponde ao pedido e à loja solicitados");
  // Amounts must be JSON numbers; the same digits in quotes make the whole order invalid.
  fake.SetOrder(kOrder, OrderJSON(kOrder, kMerchant, R"(,"items":[{"unitPrice":"12.34"}])"));
  EXPECT_EQ(Failure([&] { c.Order(ctx, kMerchant, kOrder); }), "iFood detalhe do pedido: resposta JSON inválida");
  EXPECT_EQ(Failure([&] { c.Order(ctx, kMerchant, kOther); }), "iFood detalhe do pedido: HTTP 404");

  EXPECT_EQ(c.CancellationReasons(ctx, kOrder).size(), 1u);
  // An empty list is a valid answer meaning no reasons are available, and differs from a missing
  // or null list, which is an error. Below, a null entry still counts as an element, so the list
  // has two.
  fake.Script("cancellationReasons", {200, {}, R"({"reasons":[]})"});
  EXPECT_TRUE(c.CancellationReasons(ctx, kOrder).empty());
  fake.Script("cancellationReasons", {200, {}, R"({"Reasons":[{"code":"503","description":"x"},null]})"});
  const auto reasons = c.CancellationReasons(ctx, kOrder);
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0].Code, "503");
  for (const char* body : {"{}", R"({"reasons":null})", "null"}) {
    fake.Script("cancellationReasons", {200, {}, body});
    EXPECT_EQ(Failure([&] { c.CancellationReasons(ctx, kOrder); }),
              "iFood motivos de cancelamento: lista de motivos inválida")
        << body;
  }
  EXPECT_EQ(fake.Requests("cancellationReasons").back().path, "/order/v1.0/orders/" + kOrder + "/cancellationReasons");

  EXPECT_TRUE(c.VerifyDeliveryCode(ctx, kOrder, "1234"));
  EXPECT_EQ(fake.Requests("verifyDeliveryCode").back().body, R"({"code":"1234"})");
  EXPECT_EQ(fake.Requests("verifyDeliveryCode").back().Header("Content-Type"), "application/json");
  EXPECT_TRUE(c.VerifyDeliveryCode(ctx, kOrder, "12345678"));
  fake.Script("verifyDeliveryCode", {200, {}, R"({"valid":false})"});
  EXPECT_FALSE(c.VerifyDeliveryCode(ctx, kOrder, "1234"));
  // A missing `valid` reads as false, so a delivery code is accepted only when the answer says so
  // explicitly. A value of the wrong type is an error, not a refusal.
  fake.Script("verifyDeliveryCode", {200, {}, "{}"});
  EXPECT_FALSE(c.VerifyDeliveryCode(ctx, kOrder, "1234"));
  fake.Script("verifyDeliveryCode", {200, {}, R"({"valid":"yes"})"});
  EXPECT_EQ(Failure([&] { c.VerifyDeliveryCode(ctx, kOrder, "1234"); }),
            "iFood validação da entrega: resposta JSON inválida");
}

TEST_F(ClientTest, SendsCommands) {
  Client c = Make();
  c.Confirm(ctx, kOrder);
  auto last = fake.Requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.path, "/order/v1.0/orders/" + kOrder + "/confirm");
  EXPECT_EQ(last.Header("Content-Type"), "application/json");
  EXPECT_EQ(last.Header("Authorization"), "Bearer token-1");
  // A command without content still sends the JSON content type, with an empty body rather than an
  // empty object.
  EXPECT_TRUE(last.body.empty());
  c.StartPreparation(ctx, kOrder);
  EXPECT_EQ(fake.Requests().back().path, "/order/v1.0/orders/" + kOrder + "/startPreparation");

  c.RequestCancellation(ctx, kOrder, "501");
  EXPECT_EQ(fake.Requests().back().body, R"({"reason":"501"})");
  // White space is trimmed only to decide whether the reason is blank; the value sent keeps its
  // spaces.
  c.RequestCancellation(ctx, kOrder, " 502 ");
  EXPECT_EQ(fake.Requests().back().body, R"({"reason":" 502 "})");

  // The smallest order that may be dispatched: a delivery with DeliveredBy exactly "MERCHANT". The
  // two refused orders earlier each miss one part of this.
  ifood::Order own;
  own.ID = kOrder;
  own.Type = "DELIVERY";
  own.Delivery = Delivery{};
  own.Delivery->DeliveredBy = "MERCHANT";
  c.DispatchMerchant(ctx, own);
  last = fake.Requests().back();
  EXPECT_EQ(last.path, "/order/v1.0/orders/" + kOrder + "/dispatch");
  EXPECT_EQ(last.body, R"({"deliveredBy":"MERCHANT"})");
  EXPECT_EQ(last.body.size(), 26u);

  // 405 allowing PUT: resent once as PUT, for readyToPickup and dispatch only.
  fake.Script("readyToPickup", {405, {{"Allow", "GET, PUT"}}});
  c.ReadyToPickup(ctx, kOrder);
  auto ready = fake.Requests("readyToPickup");
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].method, "POST");
  EXPECT_EQ(ready[1].method, "PUT");
  EXPECT_EQ(ready[1].Header("Content-Type"), "application/json");

  // The permission is spread over two Allow headers, the second with spaces around it, so all
  // values must be read and trimmed. The repeat sends the same body again. Three requests in
  // total: the earlier dispatch, this POST and its PUT.
  fake.Script("dispatch", {405, {{"Allow", "GET"}, {"Allow", " PUT "}}});
  c.DispatchMerchant(ctx, own);
  const auto dispatch = fake.Requests("dispatch");
  ASSERT_EQ(dispatch.size(), 3u);
  EXPECT_EQ(dispatch[2].method, "PUT");
  EXPECT_EQ(dispatch[2].body, R"({"deliveredBy":"MERCHANT"})");

  // Method names are compared whole, so "PUTS" does not allow PUT. Each of these four fails after
  // a single request, which brings the two earlier ones to six.
  for (const char* allow : {"GET", "GET, POST", "PUTS", ""}) {
    fake.Script("readyToPickup", {405, {{"Allow", allow}}});
    EXPECT_EQ(Failure([&] { c.ReadyToPickup(ctx, kOrder); }), "iFood readyToPickup: HTTP 405") << allow;
  }
  EXPECT_EQ(fake.Requests("readyToPickup").size(), 6u);

  // Confirm does not switch to PUT even when the answer allows it: this is its second request
  // overall, after the one at the start of the test.
  fake.Script("confirm", {405, {{"Allow", "PUT"}}});
  EXPECT_EQ(Failure([&] { c.Confirm(ctx, kOrder); }), "iFood confirm: HTTP 405");
  EXPECT_EQ(fake.Requests("confirm").size(), 2u);

  // The PUT's own failure is the result.
  fake.Script("readyToPickup", {405, {{"Allow", "PUT"}}});
  fake.Script("readyToPickup", {409});
  EXPECT_EQ(Failure([&] { c.ReadyToPickup(ctx, kOrder); }), "iFood readyToPickup: HTTP 409");
  fake.Script("requestCancellation", {200});
  EXPECT_EQ(Failure([&] { c.RequestCancellation(ctx, kOrder, "501"); }), "iFood requestCancellation: HTTP 200");
}

TEST_F(ClientTest, AnswersDisputes) {
  Client c = Make();
  const std::string dispute = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string alt = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  using D = store::IFoodNegotiationDecision;
  struct Case {
    D decision;
    std::string path, body;
  };
  // Amounts go out as text inside the JSON, so 1500 becomes "1500". For extra time the decision's
  // reason moves into the metadata; for accept and reject it is sent at the top level, and an
  // acceptance without one has no body at all.
  const Case cases[] = {
      {D{dispute, "alternative", "", alt, "REFUND", 1500}, "/alternatives/" + alt,
       R"({"type":"REFUND","metadata":{"amount":{"currency":"BRL","value":"1500"}}})"},
      {D{dispute, "alternative", "", alt, "BENEFIT", 7}, "/alternatives/" + alt,
       R"({"type":"BENEFIT","metadata":{"amount":{"currency":"BRL","value":"7"}}})"},
      {D{dispute, "alternative", "BUSY", alt, "ADDITIONAL_TIME", 0, 15}, "/alternatives/" + alt,
       R"({"type":"ADDITIONAL_TIME","metadata":{"additionalTimeInMinutes":15,"additionalTimeReason":"BUSY"}})"},
      {D{dispute, "accept"}, "/accept", ""},
      {D{dispute, "accept", "LATE"}, "/accept", R"({"reason":"LATE"})"},
      {D{dispute, "reject", "HIGH_STORE_DEMAND"}, "/reject", R"({"reason":"HIGH_STORE_DEMAND"})"},
  };
  for (const auto& cs : cases) {
    c.RespondNegotiation(ctx, cs.decision);
    const auto last = fake.Requests().back();
    EXPECT_EQ(last.route, "dispute");
    EXPECT_EQ(last.method, "POST");
    // The dispute id is in upper case and must appear unchanged in the path; like the other ids,
    // it is normalised for checking only.
    EXPECT_EQ(last.path, "/order/v1.0/disputes/" + dispute + cs.path);
    EXPECT_EQ(last.body, cs.body);
    EXPECT_EQ(last.Header("Content-Type"), "application/json");
  }
  struct Answer {
    int status;
    std::string body;
    std::string want;  // "" for success
  };
  // An already answered dispute counts as success, so repeating a decision does no harm. That
  // needs both the 422 status and the exact code: another case, unreadable text, a body padded
  // past 4,096 bytes or the same code under a 409 all remain errors.
  const Answer answers[] = {
      {200, "", ""},
      {201, "", ""},
      {204, "", ""},
      {422, R"({"code":"DISPUTE_ALREADY_ANSWERED","message":"x"})", ""},
      {422, R"({"code":"dispute_already_answered"})", "iFood responder negociação: HTTP 422"},
      {422, R"({"code":"OTHER"})", "iFood responder negociação: HTTP 422"},
      {422, "não é json", "iFood responder negociação: HTTP 422"},
      {422, R"({"code":"DISPUTE_ALREADY_ANSWERED","pad":")" + std::string(4096, 'x') + "\"}",
       "iFood responder negociação: HTTP 422"},
      {409, R"({"code":"DISPUTE_ALREADY_ANSWERED"})", "iFood responder negociação: HTTP 409"},
  };
  for (const auto& a : answers) {
    fake.Script("dispute", {a.status, {}, a.body});
    const std::string got = Failure([&] { c.RespondNegotiation(ctx, D{dispute, "accept"}); });
    // The body is shortened for the message, since the padded one would otherwise fill the output
    // with thousands of characters.
    EXPECT_EQ(got, a.want.empty() ? "no failure" : a.want) << a.status << " " << a.body.substr(0, 40);
  }
}

}  // namespace
}  // namespace corvanel::ifood
