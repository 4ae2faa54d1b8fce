// Waiter calls through the real server: the guest's call API and form, the
// table's event stream, the staff queue API and the staff pages.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "features/calls/calls.h"
#include "features/guest/presence.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::calls {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::liveServerTest;
using testing::sseClient;

// Drives a running server over HTTP and checks its answers against the event streams, the database
// rows and the log they should leave. The fixture adds one table to the base class's
// establishment, and each test calls Start() before its first request. A guest is known by the
// visitor cookie taken from an earlier answer, while staff requests carry a login's cookie and
// CSRF token. The tests follow a call from request to queue, acknowledgement, completion,
// reopening or cancellation, and cover the refusals and limits on the way.
constexpr const char* kJSON = "Content-Type: application/json\r\n";

class CallsTest : public liveServerTest {
 protected:
  // The base SetUp runs first because `st` and `casa`, used to create the table, belong to it.
  void SetUp() override {
    liveServerTest::SetUp();
    table = st.Areas().tables.CreateTable(casa.ID, "Mesa 1");
    token = table.PublicToken;
  }

  // An empty `tok` stands for the fixture's own table. Passing `headers` replaces the JSON content
  // type, so callers that add a cookie or language put kJSON in front. No visitor cookie is sent
  // unless `headers` holds one.
  httpd::testing::Response Call(const std::string& body, const std::string& headers = kJSON,
                                const std::string& tok = "") {
    return Do("POST", "/api/public/m/" + (tok.empty() ? token : tok) + "/calls", headers, body);
  }
  // A staff POST over HTTPS with the login's cookie and CSRF token.
  httpd::testing::Response Staff(const Login& who, const std::string& method, const std::string& path) {
    return Do(method, path, std::string(kHTTPS) + who.Cookie() + "X-CSRF-Token: " + who.session.CSRFToken + "\r\n");
  }
  // Gives the first column of the first row, so the query must return a row; COUNT(*) always does.
  // The column is read inside the same expression that acquires the connection, while both are
  // still alive.
  std::int64_t Scalar(const std::string& sql) {
    return database->Writer().Acquire()->execAndGet(sql).getInt64();
  }
  // The visitor cookie a guest answer set, as a request header line.
  static std::string CookieOf(const httpd::testing::Response& res) {
    const std::string set(res.header.Get("Set-Cookie"));
    // Cuts the attributes off at the first semicolon: "name=abc; Path=/" becomes "Cookie:
    // name=abc". Without a semicolon, find gives npos and the whole value is kept.
    return "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  }
  template <class F>
  static bool Eventually(F done) {
    // Up to 500 tries with 10 ms between them, so about five seconds before giving up. The
    // condition is tried before the first sleep, so one that already holds costs no wait.
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  store::Table table;
  std::string token;
};

// The first call answers 201 and reaches staff by event and push. The same guest's repeat answers
// 200 with the same call and causes neither.
TEST_F(CallsTest, GuestCallIsPublishedQueuedAndPushedOnceThenReused) {
  Start();
  const Login waiter = SignIn("waiter");
  // One push subscription: its delivery fails (no real push service), which
  // the failure count shows.
  database->Writer().Acquire()->exec(
      "INSERT INTO push_subscriptions (establishment_id, user_id, endpoint, p256dh, auth) VALUES (" +
      std::to_string(casa.ID) + ", " + std::to_string(waiter.user.ID) + ", 'https://push.invalid/a', 'x', 'y')");
  const char* failures = "SELECT failures FROM push_subscriptions";
  // The stream is opened before the call is made, and its snapshot is read off here, so that the
  // next event can only come from a later change.
  sseClient events(addr, "/api/events", std::string(kHTTPS) + waiter.Cookie());
  ASSERT_EQ(events.status, 200);
  ASSERT_EQ(events.NextEvent()->name, "snapshot");

  auto first = Call(R"({"type":"waiter"})");
  ASSERT_EQ(first.status, 201) << first.body;
  const json call = json::parse(first.body);
  std::vector<std::string> keys;
  for (auto it = call.begin(); it != call.end(); ++it) keys.push_back(it.key());
  // The parsed object sorts its keys: the order is read from the text.
  const std::vector<std::string> order{"changeSeq", "acknowledgedByName", "buttonId", "buttonLabel",
                                       "buttonColor", "kind", "sectorId", "sectorName", "id", "type",
                                       "status", "createdAt", "acknowledgedAt"};
  // Each search starts where the previous key was found, so a key written too early is missed and
  // gives npos. The quotes and colon in the pattern keep a key from matching inside a longer name
  // or a value.
  std::size_t at = 0;
  for (const std::string& k : order) {
    const std::size_t found = first.body.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  // All 13 expected keys were found above, so an equal count means the answer has no others.
  EXPECT_EQ(keys.size(), order.size());
  EXPECT_EQ(call["buttonLabel"], "Chamar garçom");
  EXPECT_EQ(call["status"], "pending");
  EXPECT_EQ(call["acknowledgedByName"], "");
  EXPECT_TRUE(call["acknowledgedAt"].is_null());

  auto ev = events.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "call");
  EXPECT_EQ(json::parse(ev->data)["id"], call["id"]);
  EXPECT_EQ(json::parse(ev->data)["tableLabel"], "Mesa 1");
  // The push outcome is polled because it may be recorded after the guest's answer has arrived.
  EXPECT_TRUE(Eventually([&] { return Scalar(failures) == 1; }));

  // The cookie from the first answer makes this the same guest.
  auto again = Call(R"({"type":"waiter"})", std::string(kJSON) + CookieOf(first));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["id"], call["id"]);
  EXPECT_EQ(json::parse(again.body)["changeSeq"], call["changeSeq"]);
  // Waiting 300 ms for an event that must not come also leaves time for a second push to show in
  // the failure count below.
  EXPECT_FALSE(events.NextEvent(300ms));
  EXPECT_EQ(Scalar(failures), 1);
}

// Nine of the rows below use the fixture's table and the closed call makes ten, under the twelve
// per table that LimitsPerTableTokenAndPerGuest lets through. A few more rows on this table would
// meet 429 instead of their own answer.
TEST_F(CallsTest, RefusedRequestsAnswerAndWriteNothing) {
  Start();
  // A menu button exists but is not of a kind that calls, so its id must be answered like a
  // missing button.
  auto menu = st.Areas().buttons.Buttons(casa.ID);
  std::int64_t menuID = 0;
  for (const auto& b : menu) {
    if (b.Kind == "menu") menuID = b.ID;
  }
  ASSERT_GT(menuID, 0);
  // An empty `tok` uses the fixture's table, an empty `error` marks the one accepted row, and an
  // empty `code` expects no code in the answer.
  struct Case {
    std::string name, headers, body, tok;
    int status;
    std::string code, error;
  } cases[] = {
      {"text/plain", "Content-Type: text/plain\r\n", R"({"type":"waiter"})", "", 400, "",
       "Envie o chamado como application/json."},
      {"custom type", kJSON, R"({"type":"custom"})", "", 400, "", "Tipo de chamado inválido."},
      {"menu button", kJSON, R"({"buttonId":)" + std::to_string(menuID) + "}", "", 404, "", "Botão indisponível."},
      {"fractional buttonId", kJSON, R"({"buttonId":1.5})", "", 400, "", "JSON inválido."},
      {"trailing text", kJSON, R"({"type":"waiter"} x)", "", 400, "", "JSON inválido."},
      {"two objects", kJSON, R"({"type":"waiter"}{})", "", 400, "", "JSON inválido."},
      {"over 1024 bytes", kJSON, R"({"type":"waiter","x":")" + std::string(1100, 'a') + "\"}", "", 400, "",
       "JSON inválido."},
      {"position over HTTP", kJSON, R"({"type":"waiter","lat":-23.5})", "", 403, "https_required",
       "Abra o endereço HTTPS para usar sua localização."},
      {"short token", kJSON, R"({"type":"waiter"})", std::string(25, 'a'), 404, "",
       "Mesa indisponível. Chame um atendente."},
      {"token with 0", kJSON, R"({"type":"waiter"})", std::string(25, 'a') + "0", 404, "",
       "Mesa indisponível. Chame um atendente."},
      {"unknown token", kJSON, R"({"type":"waiter"})", std::string(26, 'a'), 404, "",
       "Mesa indisponível. Chame um atendente."},
      {"charset parameter", "Content-Type: application/json; charset=utf-8\r\n", R"({"type":"bill"})", "", 201, "",
       ""},
  };
  // The three bad tokens fail at different points: 25 characters is too short, 0 lies outside a–z
  // and 2–7, and 26 times 'a' is well formed but names no table. The guest sees the same 404 for
  // each.
  for (const Case& c : cases) {
    auto res = Call(c.body, c.headers, c.tok);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.error.empty()) continue;
    const json body = json::parse(res.body);
    EXPECT_EQ(body["error"], c.error) << c.name;
    EXPECT_EQ(body.value("code", ""), c.code) << c.name;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM calls"), 1);  // only the accepted one

  // Closed, with calls blocked.
  database->Writer().Acquire()->exec("UPDATE opening_hours SET closed = 1");
  // Closed hours alone do not refuse a call; requestCall also needs this setting. With no closed
  // message of its own, the establishment answers with the default text checked below.
  st.Areas().establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.BlockCallsWhenClosed = true; });
  auto closed = Call(R"({"type":"waiter"})");
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(json::parse(closed.body)["code"], "closed");
  EXPECT_EQ(json::parse(closed.body)["error"], "Estamos fechados. Tente novamente no horário de funcionamento.");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM calls"), 1);
}

TEST_F(CallsTest, CrossSitePostsAreRefusedBeforeAnything) {
  Start();
  for (const std::string& path : {"/api/public/m/" + token + "/calls", "/m/" + token + "/chamar"}) {
    // Either header alone is enough for the refusal, on the JSON route and on the form route.
    for (const char* origin : {"Sec-Fetch-Site: cross-site\r\n", "Origin: http://evil.example\r\n"}) {
      auto res = Do("POST", path, std::string(kJSON) + origin, R"({"type":"waiter"})");
      EXPECT_EQ(res.status, 403) << path << " " << origin;
      // The plain text body, not a JSON error, shows that the call handlers did not write this
      // answer.
      EXPECT_EQ(res.body, "Origem da requisição não permitida.\n");
    }
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM calls"), 0);
  // No guest session was started either, so the refusal came before a visitor identity was issued.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM client_presence_sessions"), 0);
}

TEST_F(CallsTest, LimitsPerTableTokenAndPerGuest) {
  Start();
  // Sent without a cookie so that the twelve calls do not count against one guest, whose own limit
  // of six would be met first. The thirteenth, below, meets the table's limit.
  for (int i = 0; i < 12; ++i) ASSERT_LT(Call(R"({"type":"waiter"})").status, 300) << i;
  auto refused = Call(R"({"type":"waiter"})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header.Get("Retry-After"), "60");
  EXPECT_EQ(json::parse(refused.body)["error"], "Muitas solicitações. Aguarde um minuto e tente novamente.");

  // One guest across seven tables: the seventh call is refused.
  std::string cookie;
  // A new table for each call keeps the table limit out of play; only the guest is shared. Calls 0
  // to 5 pass and call 6, the seventh, is refused.
  for (int i = 0; i < 7; ++i) {
    const store::Table t = st.Areas().tables.CreateTable(casa.ID, "Outra " + std::to_string(i));
    auto res = Call(R"({"type":"waiter"})", std::string(kJSON) + cookie, t.PublicToken);
    // Only the first answer's cookie is kept; sending it from then on ties the calls to one guest.
    if (i == 0) cookie = CookieOf(res);
    if (i < 6) {
      ASSERT_EQ(res.status, 201) << i << res.body;
    } else {
      EXPECT_EQ(res.status, 429);
      EXPECT_EQ(res.header.Get("Retry-After"), "60");
    }
  }
}

TEST_F(CallsTest, FormCallRedirectsAndGuestCancelsOwnPendingCall) {
  Start();
  auto form = Do("POST", "/m/" + token + "/chamar", kForm, "type=bill");
  ASSERT_EQ(form.status, 303) << form.body;
  EXPECT_EQ(form.header.Get("Location"), "/m/" + token + "?ok=1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM calls WHERE type = 'bill'"), 1);
  // The character 1 is not in the token alphabet, so the route answers 404 before reading the
  // form.
  EXPECT_EQ(Do("POST", "/m/" + std::string(26, '1') + "/chamar", kForm, "type=bill").status, 404);

  auto mine = Call(R"({"type":"waiter"})");
  const std::string cookie = CookieOf(mine);
  const std::int64_t id = json::parse(mine.body)["id"];
  const std::string cancel = "/api/public/m/" + token + "/calls/" + std::to_string(id) + "/cancel";
  EXPECT_EQ(Do("POST", cancel).status, 403);  // no presence cookie
  auto done = Do("POST", cancel, cookie);
  ASSERT_EQ(done.status, 200) << done.body;
  // A withdrawn call ends as "done"; there is no separate status for it in the guest's answer.
  EXPECT_EQ(json::parse(done.body)["status"], "done");

  // The first call is over, so the same guest gets a new one. Once a waiter acknowledges it, it is
  // no longer pending and the owner's cancellation answers 409.
  auto other = Call(R"({"type":"waiter"})", std::string(kJSON) + cookie);
  const std::int64_t acked = json::parse(other.body)["id"];
  const Login waiter = SignIn("waiter");
  ASSERT_EQ(Staff(waiter, "POST", "/api/calls/" + std::to_string(acked) + "/ack").status, 200);
  auto late = Do("POST", "/api/public/m/" + token + "/calls/" + std::to_string(acked) + "/cancel", cookie);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(json::parse(late.body)["error"], "Chamado indisponível para cancelamento.");
}

TEST_F(CallsTest, TableStreamOpensWithSnapshotThenCalls) {
  Start();
  sseClient guest(addr, "/api/public/m/" + token + "/events");
  ASSERT_EQ(guest.status, 200);
  // The retry line comes before any event and is read as a raw line; it tells the browser to wait
  // 3000 ms before reconnecting.
  auto retry = guest.Next();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->line, "retry: 3000");
  auto snap = guest.NextEvent();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->name, "snapshot");
  const json s = json::parse(snap->data);
  for (const char* key : {"calls", "watermark", "orders", "ordersWatermark", "serverTime"}) {
    EXPECT_TRUE(s.contains(key)) << key;
  }
  EXPECT_EQ(s["orders"], json::array());

  // This call is sent without the stream's cookie: the stream carries the whole table's calls, not
  // just those of the guest listening.
  ASSERT_EQ(Call(R"({"type":"waiter"})").status, 201);
  auto ev = guest.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "call");
  EXPECT_FALSE(json::parse(ev->data).contains("tableId"));

  // A signed-in user of another establishment is kept out of the table.
  const auto other = st.establishments.CreateEstablishment("Outra", "outra");
  store::User u{.EstablishmentID = other.ID, .Name = "Ana", .Email = "ana@outra.br", .PasswordHash = "x",
                .Role = "waiter"};
  st.users.CreateUser(u);
  auto [tok, sess] = accounts.Create(u);
  auto res = Do("GET", "/api/public/m/" + token + "/events",
                std::string(kHTTPS) + "Cookie: corvanel_session=" + tok + "\r\n");
  EXPECT_EQ(res.status, 404);
  // The plain text differs from the JSON error publicEvents writes for a bad token, so the user is
  // turned away before that handler.
  EXPECT_EQ(res.body, "404 page not found\n");
}

TEST_F(CallsTest, StaffQueueAndActions) {
  store::Time now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 10} + 12h;
  // The clock reads `now` by reference, so each `now +=` below moves the server's time without
  // waiting.
  envClock.Set([&now] { return now; });
  Start();
  const Login ana = SignIn("waiter");
  const Login bia = SignIn("waiter");
  const std::int64_t a = json::parse(Call(R"({"type":"waiter"})").body)["id"];
  // One second apart, the two calls have distinct creation times, which settles their order in the
  // queue and gives the serverTime of 12:00:01 checked below.
  now += 1s;
  const std::int64_t b =
      json::parse(Call(R"({"type":"bill"})", std::string(kJSON) + "X-Corvanel-Lang: en\r\n").body)["id"];

  auto q = Staff(ana, "GET", "/api/calls");
  ASSERT_EQ(q.status, 200) << q.body;
  const json queue = json::parse(q.body);
  ASSERT_EQ(queue["calls"].size(), 2u);
  EXPECT_EQ(queue["calls"][0]["id"], a);
  EXPECT_EQ(queue["calls"][1]["id"], b);
  EXPECT_EQ(queue["calls"][0]["tableLabel"], "Mesa 1");
  EXPECT_FALSE(queue["calls"][0].contains("lang"));  // a Portuguese page
  EXPECT_EQ(queue["calls"][1]["lang"], "en");
  EXPECT_GT(queue["watermark"].get<std::int64_t>(), 0);
  EXPECT_EQ(queue["serverTime"], "2026-01-10T12:00:01Z");
  EXPECT_EQ(queue["orders"], json::array());
  EXPECT_EQ(queue["ordersWatermark"], 0);

  const auto path = [](std::int64_t id, const char* op) { return "/api/calls/" + std::to_string(id) + "/" + op; };
  auto ack = Staff(ana, "POST", path(a, "ack"));
  ASSERT_EQ(ack.status, 200) << ack.body;
  EXPECT_EQ(json::parse(ack.body)["status"], "acknowledged");
  // The loser's 409 names the colleague who took the call, so the answer carries more than the
  // error text.
  auto second = Staff(bia, "POST", path(a, "ack"));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(json::parse(second.body)["acknowledgedByName"], ana.user.Name);
  EXPECT_EQ(json::parse(second.body)["error"], "Este chamado já foi assumido ou concluído por outra pessoa.");

  // Two waiters at once: one wins.
  std::atomic<int> ok = 0, conflict = 0;
  // Either waiter may win, so the test counts outcomes rather than naming a winner. Any status
  // other than 200 lands in `conflict`.
  std::thread t1([&] { (Staff(ana, "POST", path(b, "ack")).status == 200 ? ok : conflict)++; });
  std::thread t2([&] { (Staff(bia, "POST", path(b, "ack")).status == 200 ? ok : conflict)++; });
  t1.join();
  t2.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflict, 1);

  // Reopening one's own completion: 30 seconds later yes, 61 no.
  ASSERT_EQ(Staff(ana, "POST", path(a, "done")).status, 200);
  now += 30s;
  auto reopen = Staff(ana, "POST", path(a, "reopen"));
  ASSERT_EQ(reopen.status, 200) << reopen.body;
  // Reopening gives the call back as acknowledged, not as pending.
  EXPECT_EQ(json::parse(reopen.body)["status"], "acknowledged");
  // The audit row's target is the path of the request that reopened the call.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'call.reopen' AND target = '" + path(a, "reopen") +
                   "'"),
            1);
  ASSERT_EQ(Staff(ana, "POST", path(a, "done")).status, 200);
  // The second completion was at 12:00:31, so this attempt comes at 12:01:32, past the limit.
  now += 61s;
  EXPECT_EQ(Staff(ana, "POST", path(a, "reopen")).status, 409);

  auto bad = Staff(ana, "POST", "/api/calls/abc/ack");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.body, "{\"error\":\"Chamado não encontrado.\"}\n");
  // Still one row: acknowledging, completing and the refused reopening leave no audit entry under
  // "call.".
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'call.%'"), 1);
}

TEST_F(CallsTest, StaffPages) {
  Start();
  const Login ana = SignIn("waiter");
  // A page read needs only the login's cookie, so the CSRF token that Staff would add is left out.
  auto panel = Do("GET", "/painel", std::string(kHTTPS) + ana.Cookie());
  ASSERT_EQ(panel.status, 200) << panel.body;
  EXPECT_NE(panel.body.find("Painel do garçom"), std::string::npos);
  EXPECT_NE(panel.body.find("data-vue=\"WaiterQueue\""), std::string::npos);
  // The island's properties are JSON inside an HTML attribute, so their quotes appear as &quot; in
  // the page.
  EXPECT_NE(panel.body.find("&quot;endpoint&quot;:&quot;/api/calls&quot;"), std::string::npos);
  auto watch = Do("GET", "/relogio", std::string(kHTTPS) + ana.Cookie());
  ASSERT_EQ(watch.status, 200) << watch.body;
  EXPECT_EQ(watch.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(watch.body.find("Relógio"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::web::calls

namespace corvanel::web::calls {
namespace {

TEST_F(CallsTest, TablePageWithFormAndNotice) {
  Start();
  auto page = Do("GET", "/m/" + token);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("data-vue=\"ClientCall\""), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/m/" + token + "/chamar\""), std::string::npos);
  // The plain form and its "Ative o JavaScript…" summary go away once the island runs.
  EXPECT_NE(page.body.find("<details class=\"table-nojs\" data-island-fallback=\"ClientCall\">"), std::string::npos);
  EXPECT_NE(page.body.find("&quot;endpoint&quot;:&quot;/api/public/m/" + token + "/calls&quot;"), std::string::npos);
  // Checked before the request with ?ok=1, the address the form route redirects to, to show that
  // the notice depends on that parameter.
  EXPECT_EQ(page.body.find("Chamado enviado!"), std::string::npos);

  auto sent = Do("GET", "/m/" + token + "?ok=1");
  ASSERT_EQ(sent.status, 200);
  EXPECT_NE(sent.body.find("Chamado enviado! Já vamos atender você."), std::string::npos);

  // An unknown token and a malformed one get the same 404 page, in HTML rather than the API's
  // JSON.
  for (const std::string& bad : {std::string(26, 'a'), std::string(5, 'a')}) {
    auto missing = Do("GET", "/m/" + bad);
    EXPECT_EQ(missing.status, 404) << bad;
    EXPECT_NE(missing.body.find("Mesa indisponível"), std::string::npos);
  }
  // Table tokens stay out of the log.
  EXPECT_EQ(logw.Text().find(token), std::string::npos);
}

}  // namespace
}  // namespace corvanel::web::calls
