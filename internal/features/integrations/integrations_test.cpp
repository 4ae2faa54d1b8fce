// Outgoing webhooks through the whole server: a feed event queued through
// the module and delivered, signed, to a receiver on loopback; the
// integrations page (create with the one-time secret, edit, pause, test,
// rotate, delete, access levels, the installation switch); the reveal rules;
// the health block.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "httpd/values.h"
#include "sched/scheduler.h"
#include "testing/web/live_testing.h"
#include "testing/web/owned.h"
#include "web/module.h"
#include "features/integrations/integrations_internal.h"
#include "features/integrations/webhooks_module.h"
#include "webhooks/events.h"
#include "webhooks/signature.h"
#include "webhooks/testing_test.h"
#include "env/system.h"

namespace corvanel::web::integrations {
namespace {

using namespace std::chrono_literals;
using testing::liveServerTest;
using webhooks::testing::Eventually;

// Drives a running test server through HTTP requests, module functions and direct store access,
// and checks what each leaves in the store, the pages, the log and the loopback receiver. The
// fixture supplies the receiver and the form helpers; every test adjusts configuration and
// networks first, then calls Start, then signs in. Secrets travel as the page shows them: a
// redirect carries a reveal key, the page turns it into the secret, and the decoded bytes are
// compared with the sealed copy or used to check a signature. Hooks reaches the module's own
// context for what no page exposes.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
using Fields = std::vector<std::pair<std::string, std::string>>;

// EVP_DecodeBlock writes three bytes for every four characters and counts the padding as zero
// bytes, so one byte is removed for each trailing '='. A 32-byte secret is 44 characters with one
// '=': 33 bytes come back and 32 remain. Malformed text gives an empty string, which the callers'
// size checks catch.
std::string DecodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<std::size_t>(n));
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) out.pop_back();
  return out;
}

// The value of the query parameter `name` in a redirect target.
std::string QueryParam(std::string_view location, const std::string& name) {
  const auto q = location.find('?');
  const auto hash = location.find('#');
  // The length leaves out both the '?' and the '#', because a redirect may end in a fragment such
  // as "#destino-5" that would otherwise stick to the last value. Without a '?' the start wraps
  // round to 0 and the whole target up to the fragment is parsed.
  auto values = httpd::ParseQuery(location.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1));
  return std::string(values.Get(name));
}

// The secret shown in the page's secret box, or "".
std::string ShownSecret(const std::string& body) {
  // Matched literally, so the page's input has to keep these attributes in this order. A mismatch
  // reads as "no secret shown", the same answer as a page without the box.
  const std::string marker = "id=\"webhook-secret\" type=\"text\" value=\"";
  const auto at = body.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return body.substr(start, body.find('"', start) - start);
}

// Fixture for a server with webhooks switched on and a receiver that already listens before SetUp
// runs. Tests that need another configuration change cfg after SetUp and before Start.
class IntegrationsTest : public liveServerTest {
 protected:
  // The webhook module's context, as its registration built it.
  const webhooksContext& Hooks() { return web::testing::Owned<webhooksContext>(*srv); }
  webhooks::testing::Receiver rx;
  // Declared after rx because members are initialised in order of declaration and this initialiser
  // calls into the receiver. URL depends on the port obtained here.
  int port = rx.Listen();

  void SetUp() override {
    liveServerTest::SetUp();
    cfg.Webhooks = true;
    // Fixed so that the User-Agent of a delivery can be compared exactly.
    cfg.Version = "1.2.3";
  }

  // Sends the form as the signed-in user, with the session's CSRF token added first. Fields are
  // added and not set, so a repeated name such as "events" keeps all its values. The test of a
  // missing token has to call Do directly.
  httpd::testing::Response Post(const Login& l, const std::string& path, const Fields& fields) {
    httpd::Values v;
    v.Add("csrf_token", l.session.CSRFToken);
    for (auto& [k, val] : fields) v.Add(k, val);
    return Do("POST", path, std::string(kHTTPS) + kForm + l.Cookie(), v.Encode());
  }
  httpd::testing::Response Get(const Login& l, const std::string& target) {
    return Do("GET", target, std::string(kHTTPS) + l.Cookie());
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/hook"; }
  // A form that the page accepts when the loopback network is registered. The order of the fields
  // matters: the listener test replaces the address by its position, f[1].
  Fields Endpoint(const std::string& name, std::vector<std::string> events = {"order.created"}) {
    Fields f{{"name", name}, {"url", URL()}, {"allow_lan", "1"}, {"active", "1"}};
    for (auto& e : events) f.emplace_back("events", e);
    return f;
  }
  // Creates a destination through the page; returns its id and the reveal key.
  std::pair<std::int64_t, std::string> Create(const Login& admin, const std::string& name) {
    auto res = Post(admin, "/admin/integracoes", Endpoint(name));
    EXPECT_EQ(res.status, 303) << res.body;
    // The new destination is taken to be the last one listed. An id of 0 means that nothing was
    // saved.
    const auto list = st.webhooks.WebhookEndpoints(casa.ID);
    return {list.empty() ? 0 : list.back().ID, QueryParam(res.header.Get("Location"), "revelar")};
  }
  static bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }
};

TEST_F(IntegrationsTest, FeedEventIsQueuedOnceAndDeliveredSigned) {
  st.establishments.AddNetwork(casa.ID, "Loopback", "127.0.0.0/8");
  Start();
  auto admin = SignIn("admin");
  auto [id, key] = Create(admin, "Painel");
  ASSERT_GT(id, 0);
  EXPECT_EQ(key.size(), 26u);
  const std::string secret = ShownSecret(Get(admin, "/admin/integracoes?revelar=" + key).body);
  // Six characters of "whsec_" plus the 44 base64 characters of 32 bytes make 50.
  ASSERT_EQ(secret.size(), 50u);
  ASSERT_EQ(secret.substr(0, 6), "whsec_");
  const std::string raw = DecodeBase64(secret.substr(6));
  ASSERT_EQ(raw.size(), 32u);
  // The sealed form in the database opens, with the key beside it, to the same bytes.
  EXPECT_EQ(webhookOpenSecret(Hooks(), casa.ID, st.webhooks.WebhookEndpoint(casa.ID, id).SecretSealed), raw);

  webhooks::OrderData order;
  order.Order.ID = 42;
  order.Order.Status = "pending";
  // Counts how often the payload is built, to tell an event that was dropped late from one that
  // had no listener at all.
  int builds = 0;
  auto build = [&]() -> webhooks::Data {
    ++builds;
    return order;
  };
  // The change number 7 is left out of the key for order.created, so an order is announced as
  // created once whatever its later changes. For order.updated the number 1031 is part of the key,
  // so each change is a message of its own.
  const std::string dedupe = webhookDedupe("order.created", "order:42", 7);
  EXPECT_EQ(dedupe, "order.created:order:42");
  EXPECT_EQ(webhookDedupe("order.updated", "order:42", 1031), "order.updated:order:42:1031");
  webhookEmit(Hooks(), casa.ID, "order.created", build, dedupe);
  webhookEmit(Hooks(), casa.ID, "order.created", build, dedupe);  // the same change again: no second delivery
  webhookEmit(Hooks(), casa.ID, "call.created", build, "call.created:call:1");  // nobody listens: not even built
  // Three calls, two builds: the repeated order.created is built and only then dropped by its
  // dedupe key, while call.created stops at the check for subscribers.
  EXPECT_EQ(builds, 2);

  ASSERT_TRUE(Eventually([&] { return !rx.Requests().empty(); }));
  // A second wait is needed because the receiver sees the request before the worker has recorded
  // the outcome. The size of 1 also shows that the repeated event left no second row.
  ASSERT_TRUE(Eventually([&] {
    auto d = st.webhooks.WebhookDeliveries(casa.ID, id, 10);
    return d.size() == 1 && d[0].Status == store::WebhookDelivered;
  }));
  const auto seen = rx.Requests().front();
  EXPECT_EQ(seen.userAgent, "Corvanel/1.2.3 (webhooks)");
  EXPECT_EQ(seen.id.substr(0, 4), "msg_");
  // The signature covers the message id, the timestamp and the exact body, keyed with the decoded
  // bytes and not with the "whsec_" text.
  EXPECT_EQ(seen.signature, webhooks::Sign(raw, seen.id, std::stoll(seen.timestamp), seen.body));
  auto body = nlohmann::json::parse(seen.body);
  EXPECT_EQ(body["type"], "order.created");
  EXPECT_EQ(body["data"]["order"]["id"], 42);
  EXPECT_EQ(rx.Requests().size(), 1u);

  // The health answer's block for a signed-in user.
  auto health = nlohmann::json::parse(Get(admin, "/api/health").body);
  // Compared as a whole, so a field added to the block has to be added here too. The pending count
  // is 0 because the delivery was awaited above.
  EXPECT_EQ(health["webhooks"], (nlohmann::json{{"enabled", true},
                                                 {"endpoints", 1},
                                                 {"active", 1},
                                                 {"pending", 0},
                                                 {"failing", 0},
                                                 {"last_error", ""},
                                                 {"last_error_at", nullptr}}));
  // Without a session the health answer still comes, but lacks the whole block.
  EXPECT_FALSE(nlohmann::json::parse(Do("GET", "/api/health").body).contains("webhooks"));
  // Neither the address nor the secret reaches the log.
  EXPECT_FALSE(Has(logw.Text(), "127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(Has(logw.Text(), secret));

  // Close stops and joins the worker; no tick starts another one.
  http->Shutdown(httpd::Clock::now() + 5s);
  http.reset();
  srv->Close();
  EXPECT_TRUE(srv->Scheduler().Stopping());
  EXPECT_TRUE(Hooks().state.closing);
  // Called by hand, as the scheduler is already stopping: the module's own closing flag has to
  // keep this tick from starting a worker.
  webhookTick(Hooks(), {}, env::SystemNow());
  EXPECT_EQ(webhookWorker(Hooks()), nullptr);
}

TEST_F(IntegrationsTest, AdminPageManagesDestinations) {
  st.establishments.AddNetwork(casa.ID, "Loopback", "127.0.0.0/8");
  Start();
  auto admin = SignIn("admin");
  // A second login, used below to show that holding the reveal key is not enough to see the
  // secret.
  auto other = SignIn("admin");

  // Refused forms keep what was typed and save nothing.
  std::string long61;
  // One character over the limit of 60. As "é" takes two bytes in UTF-8, the name is 61 characters
  // and 122 bytes long.
  for (int i = 0; i < 61; ++i) long61 += "é";
  struct Case {
    const char* what;
    Fields fields;
    const char* message;
  };
  // "ping" is the type of the test message, not an event one can subscribe to, so it counts as no
  // choice, like the unknown "nada". The last case has no message to compare; only its status and
  // the open form are checked.
  const Case refused[] = {
      {"long name", Endpoint(long61), "Informe um nome para o destino, com até 60 caracteres."},
      {"tab in name", Endpoint("a\tb"), "Informe um nome para o destino, com até 60 caracteres."},
      {"no catalogue event", Endpoint("Painel", {"ping", "nada"}), "Escolha pelo menos um evento."},
      {"local address without permission",
       Fields{{"name", "Painel"}, {"url", URL()}, {"events", "order.created"}},
       nullptr},
  };
  for (const auto& c : refused) {
    auto res = Post(admin, "/admin/integracoes", c.fields);
    EXPECT_EQ(res.status, 400) << c.what;
    if (c.message) {
      EXPECT_TRUE(Has(res.body, c.message)) << c.what;
    }
    EXPECT_TRUE(Has(res.body, "<details open>")) << c.what;  // the create form stays open
  }
  EXPECT_TRUE(st.webhooks.WebhookEndpoints(casa.ID).empty());
  // Exactly 60 characters is still accepted.
  std::string sixty(60, 'x');
  EXPECT_EQ(Post(admin, "/admin/integracoes", Endpoint(sixty)).status, 303);
  // Removed again so that the destination created next is the only one; the checks after its
  // deletion expect an empty list.
  st.webhooks.DeleteWebhookEndpoint(casa.ID, st.webhooks.WebhookEndpoints(casa.ID).front().ID);

  // Created: the secret is shown once, to its maker only.
  auto [id, key] = Create(admin, "Painel");
  // This refused look must not use up the key either: the maker's request just below still gets
  // the secret.
  EXPECT_EQ(Get(other, "/admin/integracoes?revelar=" + key).body.find("webhook-secret"), std::string::npos);
  auto page = Get(admin, "/admin/integracoes?ok=webhook-criado&revelar=" + key);
  EXPECT_EQ(page.status, 200);
  // Keeps a page that carries the secret out of the browser's cache.
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(Has(page.body, "Destino cadastrado. Copie o segredo abaixo: ele não será mostrado de novo."));
  const std::string secret = ShownSecret(page.body);
  EXPECT_EQ(secret.size(), 50u);
  // The first display consumed the key, so reloading shows the page without the secret.
  EXPECT_EQ(ShownSecret(Get(admin, "/admin/integracoes?revelar=" + key).body), "");
  EXPECT_FALSE(Has(logw.Text(), secret));

  // Edit: a refusal shows that destination's form open with the typed values.
  auto bad = Post(admin, "/admin/integracoes/" + std::to_string(id), Endpoint("", {"bill.closed"}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Has(bad.body, "<details class=\"webhook-edit\" open>"));
  auto edited = Post(admin, "/admin/integracoes/" + std::to_string(id), Endpoint("Caixa", {"bill.closed", "order.created"}));
  EXPECT_EQ(edited.status, 303);
  EXPECT_EQ(edited.header.Get("Location"), "/admin/integracoes?ok=webhook-salvo#destino-" + std::to_string(id));
  auto stored = st.webhooks.WebhookEndpoint(casa.ID, id);
  EXPECT_EQ(stored.Name, "Caixa");
  EXPECT_EQ(stored.Events, (std::vector<std::string>{"order.created", "bill.closed"}));  // catalogue order

  // Test ping: the redirect names the delivery, whose result box says it arrived.
  auto test = Post(admin, "/admin/integracoes/" + std::to_string(id) + "/teste", {});
  ASSERT_EQ(test.status, 303);
  const std::string delivery = QueryParam(test.header.Get("Location"), "entrega");
  ASSERT_FALSE(delivery.empty());
  // There is no polling here: the test delivery has to be finished by the time this page is
  // answered.
  auto result = Get(admin, "/admin/integracoes?ok=webhook-teste&entrega=" + delivery);
  EXPECT_TRUE(Has(result.body, "Entregue: o destino respondeu HTTP 200 em")) << result.body;
  // The ping is the first request to arrive, so creating and editing the destination sent nothing.
  ASSERT_EQ(rx.Requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(rx.Requests()[0].body)["type"], "ping");
  EXPECT_TRUE(Has(result.body, "/admin/integracoes/entregas/" + delivery + "/reenviar"));

  // Paused: nothing can be resent to it.
  auto paused = Post(admin, "/admin/integracoes/" + std::to_string(id) + "/ativo", {{"active", "0"}});
  EXPECT_EQ(paused.header.Get("Location"), "/admin/integracoes?ok=webhook-pausado#destino-" + std::to_string(id));
  EXPECT_FALSE(st.webhooks.WebhookEndpoint(casa.ID, id).Active);
  EXPECT_FALSE(Has(Get(admin, "/admin/integracoes").body, "/entregas/" + delivery + "/reenviar"));
  // The button is gone from the page, but the route is called directly to show that the server
  // itself refuses while the destination is paused.
  auto resend = Post(admin, "/admin/integracoes/entregas/" + delivery + "/reenviar", {});
  EXPECT_EQ(resend.status, 409);
  EXPECT_TRUE(Has(resend.body, "O destino está pausado: retome-o antes de reenviar."));
  EXPECT_EQ(Post(admin, "/admin/integracoes/" + std::to_string(id) + "/ativo", {{"active", "1"}}).status, 303);
  EXPECT_TRUE(st.webhooks.WebhookEndpoint(casa.ID, id).Active);

  // Rotation: confirmed only; the newest secret replaces one never shown.
  auto unconfirmed = Post(admin, "/admin/integracoes/" + std::to_string(id) + "/segredo", {});
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_TRUE(Has(unconfirmed.body, "Confirme a troca do segredo: o atual deixa de valer na hora."));
  // Two rotations in a row, the first secret never looked at. The second drops the first one's
  // reveal, so its key shows nothing, and only the newest secret matches the sealed copy in the
  // store.
  auto first = Post(admin, "/admin/integracoes/" + std::to_string(id) + "/segredo", {{"confirm", "1"}});
  auto second = Post(admin, "/admin/integracoes/" + std::to_string(id) + "/segredo", {{"confirm", "1"}});
  EXPECT_EQ(second.status, 303);
  EXPECT_EQ(ShownSecret(Get(admin, "/admin/integracoes?revelar=" + QueryParam(first.header.Get("Location"), "revelar")).body), "");
  const std::string rotated =
      ShownSecret(Get(admin, "/admin/integracoes?revelar=" + QueryParam(second.header.Get("Location"), "revelar")).body);
  ASSERT_EQ(rotated.size(), 50u);
  EXPECT_NE(rotated, secret);
  EXPECT_EQ(webhookOpenSecret(Hooks(), casa.ID, st.webhooks.WebhookEndpoint(casa.ID, id).SecretSealed),
            DecodeBase64(rotated.substr(6)));

  // Deletion: confirmed only, with its deliveries.
  EXPECT_EQ(Post(admin, "/admin/integracoes/" + std::to_string(id) + "/excluir", {}).status, 400);
  auto deleted = Post(admin, "/admin/integracoes/" + std::to_string(id) + "/excluir", {{"confirm", "1"}});
  EXPECT_EQ(deleted.header.Get("Location"), "/admin/integracoes?ok=webhook-excluido");
  EXPECT_TRUE(st.webhooks.WebhookEndpoints(casa.ID).empty());
  EXPECT_TRUE(st.webhooks.WebhookDeliveries(casa.ID, std::nullopt, 10).empty());
  // Deleting the same destination a second time answers 404, even when confirmed.
  EXPECT_EQ(Post(admin, "/admin/integracoes/" + std::to_string(id) + "/excluir", {{"confirm", "1"}}).status, 404);

  // Past the limit of destinations: refused, nothing saved.
  for (int i = 0; i < store::WebhookEndpointLimit; ++i) {
    store::WebhookEndpoint e{.Name = "Painel " + std::to_string(i), .URL = URL(), .Events = {"order.created"},
                             .AllowLAN = true, .SecretSealed = "v1:x"};
    st.webhooks.CreateWebhookEndpoint(casa.ID, e, env::SystemNow());
  }
  auto full = Post(admin, "/admin/integracoes", Endpoint("Excedente"));
  EXPECT_EQ(full.status, 409);
  EXPECT_TRUE(Has(full.body, "Limite de 10 destinos atingido. Exclua um destino antes de cadastrar outro."));
  EXPECT_EQ(st.webhooks.WebhookEndpoints(casa.ID).size(), static_cast<std::size_t>(store::WebhookEndpointLimit));

  // Audited as webhook actions, without form values.
  const std::string text = logw.Text();
  for (const char* action : {"webhook.create", "webhook.update", "webhook.delete"}) {
    EXPECT_TRUE(Has(text, std::string("action=") + action)) << action;
  }
}

// A destination on this server's own listener is refused when it is saved,
// on loopback in any spelling and on the machine's LAN address, with the
// form's refusal; the listeners come from the configuration (":8080").
TEST_F(IntegrationsTest, TheServersOwnListenersAreNoDestination) {
  st.establishments.AddNetwork(casa.ID, "Loopback", "127.0.0.0/8");
  // Registered so that the LAN addresses below pass the network check, which leaves the server's
  // own port as the reason for a refusal.
  st.establishments.AddNetwork(casa.ID, "Loja", "192.168.0.0/24");
  Start();
  auto admin = SignIn("admin");
  const auto refusal = [](const std::string& ip) {
    return "Este destino não pode receber webhooks (" + ip + "): porta do próprio Corvanel neste computador.";
  };
  int n = 0;
  auto post = [&](const std::string& url) {
    Fields f = Endpoint("Destino " + std::to_string(++n));
    // Position 1 is the address in the list that Endpoint builds.
    f[1].second = url;
    return Post(admin, "/admin/integracoes", f);
  };
  for (const char* url : {"http://127.0.0.1:8080/hook", "http://localhost:8080/hook", "http://127.1:8080/hook",
                          "http://2130706433:8080/hook"}) {
    auto res = post(url);
    EXPECT_EQ(res.status, 400) << url;
    EXPECT_TRUE(Has(res.body, refusal("127.0.0.1"))) << url;
  }

  // The machine's LAN address on the port this server listens on here.
  const std::string http = addr.substr(addr.rfind(':') + 1);
  // Replaces the listeners taken from the configuration with this port on every address. The
  // function stands for the machine's own addresses and returns a fixed one, so the result does
  // not depend on the computer running the test.
  Hooks().state.ownListeners =
      netutil::OwnListeners::Of({":" + http}, [] { return std::vector{*netutil::IP::Parse("192.168.0.10")}; });
  auto lan = post("http://192.168.0.10:" + http + "/hook");
  EXPECT_EQ(lan.status, 400);
  EXPECT_TRUE(Has(lan.body, refusal("192.168.0.10")));
  auto loop = post("http://0x7f000001:" + http + "/hook");
  EXPECT_EQ(loop.status, 400);
  EXPECT_TRUE(Has(loop.body, refusal("127.0.0.1")));
  EXPECT_TRUE(st.webhooks.WebhookEndpoints(casa.ID).empty());

  // Another port here, and the same port on another device, are destinations.
  EXPECT_EQ(post(URL()).status, 303);
  // Same port as the server but not one of the machine's addresses, so it is another device and is
  // accepted.
  EXPECT_EQ(post("http://192.168.0.20:" + http + "/hook").status, 303);
  EXPECT_EQ(st.webhooks.WebhookEndpoints(casa.ID).size(), 2u);
}

TEST_F(IntegrationsTest, AccessAndTheInstallationSwitch) {
  cfg.Webhooks = false;
  st.establishments.AddNetwork(casa.ID, "Loopback", "127.0.0.0/8");
  store::WebhookEndpoint e{.Name = "Painel", .URL = URL(), .Events = {"order.created"}, .AllowLAN = true,
                           .SecretSealed = "v1:x"};
  // Stored directly because the page refuses to create destinations while the switch is off. The
  // id used in the paths below is read from e after this call.
  st.webhooks.CreateWebhookEndpoint(casa.ID, e, env::SystemNow());
  Start();
  auto admin = SignIn("admin");
  auto manager = SignIn("manager");
  const std::string one = "/admin/integracoes/" + std::to_string(e.ID);

  EXPECT_EQ(Get(manager, "/admin/integracoes").status, 403);
  // The manager's token is valid here, so the 403 comes from the access level and not from the
  // CSRF check.
  EXPECT_EQ(Post(manager, one + "/ativo", {{"active", "0"}}).status, 403);
  EXPECT_EQ(Do("POST", one + "/ativo", std::string(kHTTPS) + kForm + admin.Cookie(), "active=0").status, 403);  // no CSRF

  const std::string disabled = "O envio de webhooks está desligado nesta instalação.";
  auto page = Get(admin, "/admin/integracoes");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, disabled));
  // Whatever would send a message or issue a secret is refused. No delivery 1 exists, yet the
  // answer is 409 and not 404, so the switch is checked before the delivery is looked up.
  for (const auto& [path, fields] : std::vector<std::pair<std::string, Fields>>{
           {"/admin/integracoes", Endpoint("Outro")},
           {one + "/segredo", {{"confirm", "1"}}},
           {one + "/teste", {}},
           {"/admin/integracoes/entregas/1/reenviar", {}}}) {
    auto res = Post(admin, path, fields);
    EXPECT_EQ(res.status, 409) << path;
    EXPECT_TRUE(Has(res.body, disabled)) << path;
  }
  // Pausing, editing and, at the end, deleting stay possible with the switch off, so an
  // administrator can still tidy up.
  EXPECT_EQ(Post(admin, one + "/ativo", {{"active", "0"}}).status, 303);
  EXPECT_EQ(Post(admin, one, Endpoint("Novo nome")).status, 303);
  EXPECT_EQ(st.webhooks.WebhookEndpoint(casa.ID, e.ID).Name, "Novo nome");
  // Nothing is queued or started while the switch is off.
  webhookEmit(Hooks(), casa.ID, "order.created", [] { return webhooks::Data{webhooks::OrderData{}}; }, "k");
  EXPECT_TRUE(st.webhooks.WebhookDeliveries(casa.ID, std::nullopt, 10).empty());
  EXPECT_EQ(webhookWorker(Hooks()), nullptr);
  auto health = nlohmann::json::parse(Get(admin, "/api/health").body);
  EXPECT_EQ(health["webhooks"]["enabled"], false);
  // The counts are still reported while sending is disabled.
  EXPECT_EQ(health["webhooks"]["endpoints"], 1);
  EXPECT_EQ(Post(admin, one + "/excluir", {{"confirm", "1"}}).status, 303);
}

// A refused destination's address stays off the health answer; the stored
// error and the admin page keep it.
TEST_F(IntegrationsTest, RefusedAddressStaysOffTheHealthAnswer) {
  cfg.Webhooks = false;  // no worker: the failure below is the only one
  store::WebhookEndpoint e{
      .Name = "Painel", .URL = URL(), .Events = {"order.created"}, .AllowLAN = true, .SecretSealed = "v1:x"};
  st.webhooks.CreateWebhookEndpoint(casa.ID, e, env::SystemNow());
  const auto queued = st.webhooks.EnqueueWebhook(casa.ID, {"msg_1", "order.created", "{}", ""}, e.ID, env::SystemNow());
  const std::string full = "Endereço bloqueado (10.9.8.7): endereço fora das redes cadastradas.";
  // Records a failed attempt without any network traffic. at(0) throws if the queueing created no
  // delivery, and the next attempt lies an hour ahead, so none falls due during the test.
  st.webhooks.RecordWebhookAttempt({.DeliveryID = queued.Created.at(0),
                                    .EndpointID = e.ID,
                                    .At = env::SystemNow(),
                                    .Error = full,
                                    .NextAttemptAt = env::SystemNow() + 1h});
  Start();
  auto admin = SignIn("admin");
  auto health = nlohmann::json::parse(Get(admin, "/api/health").body);
  // Only the parenthesised address is cut out; the reason stays readable.
  EXPECT_EQ(health["webhooks"]["last_error"], "Endereço bloqueado: endereço fora das redes cadastradas.");
  // Searches the whole answer, so the address may not turn up in another field either.
  EXPECT_FALSE(Has(health.dump(), "10.9.8.7"));
  EXPECT_EQ(st.webhooks.WebhookEndpoint(casa.ID, e.ID).LastError, full);
  EXPECT_TRUE(Has(Get(admin, "/admin/integracoes").body, "Endereço bloqueado (10.9.8.7)"));
}

TEST_F(IntegrationsTest, RevealRules) {
  Start();
  auto& m = Hooks().state;
  store::Time now = env::SystemNow();
  // The clock reads the local variable by reference, so changing now moves the module's time
  // without waiting.
  envClock.Set([&now] { return now; });  // no worker runs in this test
  store::User a{.ID = 1, .EstablishmentID = casa.ID}, b{.ID = 2, .EstablishmentID = casa.ID};
  // Has the same user id as a but belongs to another establishment: a reveal must match on both.
  store::User elsewhere{.ID = 1, .EstablishmentID = casa.ID + 1};

  const std::string k1 = webhookAddReveal(Hooks(), a, 10, "Painel", "s1");
  EXPECT_FALSE(webhookTakeReveal(Hooks(), k1, &b));
  EXPECT_FALSE(webhookTakeReveal(Hooks(), k1, &elsewhere));
  EXPECT_FALSE(webhookTakeReveal(Hooks(), k1, nullptr));
  // Still available after the three refused attempts above, which shows that only its owner's
  // request consumes it.
  auto got = webhookTakeReveal(Hooks(), k1, &a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->secret, "s1");
  EXPECT_FALSE(webhookTakeReveal(Hooks(), k1, &a));

  const std::string k2 = webhookAddReveal(Hooks(), a, 10, "Painel", "s2");
  // One second past ten minutes, the reveal has expired even for its owner.
  now += std::chrono::minutes(10) + std::chrono::seconds(1);
  EXPECT_FALSE(webhookTakeReveal(Hooks(), k2, &a));

  std::vector<std::string> keys;
  // Each reveal gets its own destination id, because a new reveal for the same destination would
  // replace the earlier one and the list would never fill.
  for (int i = 0; i < 64; ++i) keys.push_back(webhookAddReveal(Hooks(), a, 100 + i, "x", "s"));
  const std::string last = webhookAddReveal(Hooks(), a, 500, "x", "s65");
  // The 65th reveal pushes out an older one and does not grow the list past 64, while the newest
  // stays usable.
  EXPECT_EQ(m.reveals.size(), 64u);
  EXPECT_EQ(webhookTakeReveal(Hooks(), last, &a)->secret, "s65");
}

}  // namespace
}  // namespace corvanel::web::integrations
