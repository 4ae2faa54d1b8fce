// Idempotency keys through a real server: replays, refusals, what is kept
// and what is not, and a repetition that waits for the first submission.

#include "web/idempotency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "testing/web/live_testing.h"
#include "web/error_table.h"
#include "web/responses.h"

namespace corvanel::web {
namespace {

using namespace std::chrono_literals;
using testing::liveServerTest;

// The establishment every test scope reports. Routes are registered once, while SetUp picks the
// establishment again for each test, so the id travels through this global instead of a capture.
// It is atomic because server threads read it.
std::atomic<std::int64_t> testEst{0};
// Counts handler executions, which is how the tests tell a replay, which leaves it unchanged, from
// a second run.
std::atomic<int> runs{0};
std::shared_future<void>* holdHandler = nullptr;  // set: the handler waits for it
// Must be cleared after one run: a promise takes a single value, and a second set_value throws
// std::future_error.
std::promise<void>* handlerStarted = nullptr;

// Answers {"run": n, "size": body bytes} with the status named in the body
// ({"status": 409}), 201 otherwise.
void TestHandler(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string body = r.body.ReadAll();
  // The number goes into the answer, so a replayed body repeats the old number while a real second
  // run shows a higher one.
  const int run = ++runs;
  // Signals before waiting. The waiting test opens the gate only after this signal, so the reverse
  // order would block both sides forever.
  if (handlerStarted) handlerStarted->set_value();
  if (holdHandler) holdHandler->wait();
  int status = 201;
  // With exceptions off, a body that is not JSON becomes a discarded value, fails is_object and
  // gets 201. The large-body test relies on this.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("status")) status = j["status"].get<int>();
  w.Headers().Set("X-Teste", "sim");
  jsonResponse(w, status, nlohmann::ordered_json{{"run", run}, {"size", body.size()}});
}

// The route and module lists outlive one suite setup, and gtest can repeat that setup in the same
// process (--gtest_repeat), so call_once keeps each route from being added twice.
void RegisterTestRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Captures nothing and loads the id when a request arrives, so routes registered for the first
    // test serve the later ones too.
    auto est = [](httpd::Request&) -> std::optional<std::int64_t> { return testEst.load(); };
    testing::testRoutes().push_back({"POST", "/api/teste/idem", std::string(AccessPublic),
                               idempotent({.name = "teste", .establishment = est}, TestHandler)});
    testing::testRoutes().push_back(
        {"POST", "/api/teste/idem-web", std::string(AccessPublic),
         idempotent({.name = "teste_web", .establishment = est, .ambiguous5xx = true}, TestHandler)});
    testing::testRoutes().push_back(
        {"POST", "/api/teste/idem-pedido", std::string(AccessPublic),
         idempotent({.name = "teste_pedido", .establishment = est, .content = idempotencyOrderContent}, TestHandler)});
    // A keyed route whose handler fails, answered by its module's table.
    testing::testModules().push_back([est](Registrar& r) {
      const ErrorTable& errors = r.Own(std::make_unique<ErrorTable>(r.Core(), ErrorTable::Rules{}));
      // The guard sits inside the idempotency wrapper, so the exception meets the error table
      // first.
      r.Route("POST", "/api/teste/idem-falha", AccessPublic,
              idempotent(r.Core(), {.name = "teste_falha", .establishment = est},
                         errors.Guard([](httpd::ResponseWriter&, httpd::Request& req) {
                           req.body.ReadAll();
                           throw std::runtime_error("database is locked");
                         })));
    });
  });
}

// Holds letters, digits, a hyphen and an underscore in 25 characters, inside the accepted length
// of 16 to 128.
const std::string kKey = "chave-de-envio_0123456789";

class IdempotencyTest : public liveServerTest {
 protected:
  static void SetUpTestSuite() { RegisterTestRoutes(); }
  // The base setup comes first because casa is read from it. The id and the counter are set before
  // Start, so no request can see values left by the previous test.
  void SetUp() override {
    liveServerTest::SetUp();
    testEst = casa.ID;
    runs = 0;
    Start();
  }

  // An empty key leaves the header out altogether, which tests a submission without idempotency,
  // not one with an invalid key.
  httpd::testing::Response Post(const std::string& path, const std::string& body,
                                const std::string& key = kKey) {
    return Do("POST", path, key.empty() ? "" : "Idempotency-Key: " + key + "\r\n", body);
  }
  static std::string Code(const httpd::testing::Response& res) {
    return nlohmann::json::parse(res.body).value("code", "");
  }
};

TEST_F(IdempotencyTest, ARepetitionIsReplayedAndOtherContentRefused) {
  auto first = Post("/api/teste/idem", R"({"mesa":1})");
  EXPECT_EQ(first.status, 201);
  EXPECT_FALSE(first.header.Has("Idempotent-Replayed"));
  EXPECT_EQ(first.header.Get("X-Teste"), "sim");

  auto again = Post("/api/teste/idem", R"({"mesa":1})");
  EXPECT_EQ(again.status, 201);
  // Equal bodies also prove the replay, since a second run would answer "run":2 instead of
  // "run":1.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(again.header.Get("Idempotent-Replayed"), "true");
  EXPECT_EQ(again.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(runs.load(), 1) << "the handler ran once";

  auto other = Post("/api/teste/idem", R"({"mesa":2})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(other.body,
            "{\"code\":\"idempotency_mismatch\",\"error\":\"Esta chave de envio já foi usada com outro conteúdo. "
            "Atualize a página e tente de novo.\"}\n");
  // The same key in another scope is another submission; no key, no
  // idempotency.
  EXPECT_EQ(Post("/api/teste/idem-web", R"({"mesa":2})").status, 201);
  Post("/api/teste/idem", R"({"mesa":1})", "");
  Post("/api/teste/idem", R"({"mesa":1})", "");
  // One run for the first submission, one in the other scope and two without a key make 4. The
  // replay and the mismatch add none.
  EXPECT_EQ(runs.load(), 4);
}

TEST_F(IdempotencyTest, KeysAreCheckedFirst) {
  const std::string refused = "invalid_idempotency_key";
  // Lengths 15 and 129 lie just outside the range, 16 and 128 on its edges. The dot and the space
  // are refused although those keys have a valid length.
  for (const auto& [key, ok] : std::vector<std::pair<std::string, bool>>{
           {std::string(15, 'a'), false},
           {"chave.com.ponto-123", false},
           {"chave com espaco-123", false},
           {std::string(16, 'b'), true},
           {std::string(128, 'c'), true},
           {std::string(129, 'd'), false}}) {
    auto res = Post("/api/teste/idem", "{}", key);
    EXPECT_EQ(res.status, ok ? 201 : 400) << key;
    if (!ok) {
      EXPECT_EQ(Code(res), refused);
      EXPECT_EQ(nlohmann::json::parse(res.body)["error"], "Chave de envio inválida. Atualize a página e tente de novo.");
    }
  }
  // Both headers carry the same valid key, so the repetition alone causes the refusal. Post sends
  // at most one key, hence the direct call.
  auto twice = Do("POST", "/api/teste/idem", "Idempotency-Key: " + kKey + "\r\nIdempotency-Key: " + kKey + "\r\n", "{}");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(Code(twice), refused);
}

TEST_F(IdempotencyTest, OnlySuccessAndAmbiguousFailuresAreKept) {
  // A refusal of the handler is not kept: the same key runs again.
  EXPECT_EQ(Post("/api/teste/idem", R"({"status":409})").status, 409);
  EXPECT_EQ(Post("/api/teste/idem", R"({"status":409})").status, 409);
  EXPECT_EQ(runs.load(), 2);
  // A server error is kept as unknown only where it may have written.
  EXPECT_EQ(Post("/api/teste/idem", R"({"status":500})", "outra-chave-0123456789").status, 500);
  EXPECT_EQ(Post("/api/teste/idem", R"({"status":500})", "outra-chave-0123456789").status, 500);
  // Two refusals and two server errors, all four run by the handler, because this scope leaves
  // ambiguous5xx off.
  EXPECT_EQ(runs.load(), 4);
  EXPECT_EQ(Post("/api/teste/idem-web", R"({"status":500})").status, 500);
  auto unknown = Post("/api/teste/idem-web", R"({"status":500})");
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(Code(unknown), "idempotency_unknown");
  // Other content is reported as a mismatch even when the kept outcome is unknown, so the content
  // is compared before the outcome is looked at.
  EXPECT_EQ(Code(Post("/api/teste/idem-web", R"({"status":201})")), "idempotency_mismatch");
  // Only the first of the three requests to the ambiguous scope reached the handler: 4 + 1 = 5.
  EXPECT_EQ(runs.load(), 5);
}

TEST_F(IdempotencyTest, ARepetitionWhileTheFirstRunsWaitsForItsAnswer) {
  std::promise<void> release, started;
  std::shared_future<void> gate = release.get_future().share();
  holdHandler = &gate;
  handlerStarted = &started;
  // Runs on its own thread because Post returns only when the answer arrives, and the handler
  // holds that back until the gate opens.
  auto first = std::async(std::launch::async, [this] { return Post("/api/teste/idem", R"({"mesa":3})"); });
  // From here on the first submission is inside the handler, so the requests below meet a key
  // already in use.
  started.get_future().wait();
  // The running handler has already read this pointer. Clearing it before the repetition is sent
  // keeps an unexpected second run from fulfilling the promise twice.
  handlerStarted = nullptr;
  auto second = std::async(std::launch::async, [this] { return Post("/api/teste/idem", R"({"mesa":3})"); });
  // Other content is refused at once, even while the first runs.
  EXPECT_EQ(Code(Post("/api/teste/idem", R"({"mesa":4})")), "idempotency_mismatch");
  std::this_thread::sleep_for(100ms);  // the repetition is waiting (or not yet sent: the outcome is the same)
  // Nothing above may leave the test early, as a failed ASSERT would: the destructor of a
  // std::async future waits for its thread, and the first one ends only once the gate is open.
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  // Reset only after both answers are in, since the pointer refers to a local of this test that a
  // running handler may still be waiting on.
  holdHandler = nullptr;
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(b.status, 201);
  EXPECT_EQ(b.body, a.body);
  EXPECT_EQ(b.header.Get("Idempotent-Replayed"), "true");
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(IdempotencyTest, LargeBodiesPassWithoutIdempotency) {
  const std::string big(70000, 'x');
  auto a = Post("/api/teste/idem", big);
  auto b = Post("/api/teste/idem", big);
  // The wrapper gives up on a body of 70000 bytes, above its limit of 65536, yet the handler must
  // still receive all of it.
  EXPECT_EQ(nlohmann::json::parse(a.body)["size"], 70000) << "the handler read the whole body";
  EXPECT_FALSE(b.header.Has("Idempotent-Replayed"));
  EXPECT_EQ(runs.load(), 2);
  // Exactly 65536 bytes still counts as within the limit, so the second identical request is
  // replayed.
  EXPECT_EQ(Post("/api/teste/idem", std::string(65536, 'y'), "limite-0123456789ab").status, 201);
  EXPECT_EQ(Post("/api/teste/idem", std::string(65536, 'y'), "limite-0123456789ab").header.Get("Idempotent-Replayed"),
            "true");
}

TEST_F(IdempotencyTest, GuestOrdersCountOnlyItemsAndNote) {
  EXPECT_EQ(Post("/api/teste/idem-pedido", R"({"items":[{"id":1,"qty":2}],"note":"sem sal","lat":-23.5})").status, 201);
  // Both bodies reduce to the same items and note, although the members come in another order and
  // lat differs.
  auto replay = Post("/api/teste/idem-pedido", R"({"lat":-22.9,"note":"sem sal","items":[{"id":1,"qty":2}]})");
  EXPECT_EQ(replay.header.Get("Idempotent-Replayed"), "true") << "presence data does not count";
  EXPECT_EQ(Code(Post("/api/teste/idem-pedido", R"({"items":[{"id":1,"qty":2}],"note":"com sal"})")),
            "idempotency_mismatch");
}

// A keyed submission that fails is one 500 line, like any other, naming the
// request id its answer carries and its route.
TEST_F(IdempotencyTest, AFailedKeyedSubmissionLogsTheRequestIdOfItsAnswer) {
  auto res = Post("/api/teste/idem-falha", R"({"mesa":1})");
  EXPECT_EQ(res.status, 500);
  const std::string id(res.header.Get("X-Request-Id"));
  ASSERT_FALSE(id.empty());
  // The client can hold the answer before the log is complete, so the request's HTTP line is
  // awaited before the failure lines are counted.
  ASSERT_TRUE(logw.WaitLines("HTTP", 1));
  const auto lines = logw.Lines("Falha na persistência");
  // An ASSERT, because the checks below index lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" req_id=" + id), std::string::npos) << lines[0];
  // The search for the path starts at " route=". If that is missing, it starts at npos and finds
  // nothing, so the check fails as well.
  EXPECT_NE(lines[0].find("/api/teste/idem-falha", lines[0].find(" route=")), std::string::npos) << lines[0];
}

TEST(IdempotencyContent, OrderContentAndDigest) {
  // Members within an item keep the order they were written in, b before a, so reordering them
  // would count as other content. Blanks vanish and "<" is escaped.
  EXPECT_EQ(idempotencyOrderContent(R"({"note": "a<b", "x": 1, "items": [ {"b":1, "a":2} ]})"),
            R"({"items":[{"b":1,"a":2}],"note":"a\u003cb"})");
  EXPECT_EQ(idempotencyOrderContent("null"), R"({"items":null,"note":null})");
  EXPECT_EQ(idempotencyOrderContent("[1,2]"), "[1,2]");
  EXPECT_EQ(idempotencyOrderContent("não é json"), "não é json");
  // SHA-256 of each part followed by a zero byte.
  EXPECT_EQ(idempotencyDigest({"a"}), "ffe9aaeaa2a2d5048174df0b80599ef0197ec024c4b051bc9860cff58ef7f9f3");
  // Hashes 1 + 1 + 16 + 1 = 19 bytes. The zero after each part keeps {"7", "1x"} distinct from
  // {"71", "x"}.
  EXPECT_EQ(idempotencyDigest({"7", "abcdefghijklmnop"}),
            "157bce14c8156f2b408c0c1b9f18611588343b792d99ea17497fecf1a28a4e4f");
}

}  // namespace
}  // namespace corvanel::web
