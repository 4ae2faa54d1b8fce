// The web-order module's common ground through the real server: the error
// answers, the body reader, the establishment of a public request, the
// HTTPS rules of its paths, the order-follow hook on the staff stream, the
// minute's housekeeping and the limiters; and its texts as tables.

#include "features/weborders/weborders_context.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "auth/middleware.h"
#include "events/bus.h"
#include "features/orders/orders.h"
#include "httpd/recorder.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/weborders.h"
#include "store/errors.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "testing/web/owned.h"
#include "web/core.h"
#include "web/error_table.h"
#include "web/hooks.h"
#include "web/responses.h"
#include "weborders/weborder_events.h"

namespace corvanel::web::weborders {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::sseClient;

constexpr const char* kJSON = "Content-Type: application/json\r\n";
constexpr const char* kStaffURL = "https://equipe.casa.example";
constexpr const char* kStateChanged = "Este pedido já foi atualizado. Confira a situação atual.";
constexpr const char* kReview = "Revise os dados informados.";
constexpr const char* kBadJSON = "JSON inválido.";

// Later than the machine's own clock, so the server's own maintenance finds
// nothing due.
const store::Time t0 = std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + std::chrono::hours{15};

std::string From(const std::string& ip) { return "X-Forwarded-For: " + ip + "\r\n"; }

// The web-order changes announced on the bus, in order.
struct changeLog {
  // Guards `events`: the bus subscriber appends under it and Changes() copies under it, because a
  // notice may be published from a thread other than the test's.
  std::mutex mu;
  std::vector<corvanel::weborders::WebOrderChanged> events;
};

// Adds a recorder of bus notices and raw SQL helpers to the live-server fixture. Tests that need
// HTTP or the recorder seed their data and then call Serve(); those that only call Build() use the
// module's functions directly, and nothing is recorded for them.
class WebOrdersTest : public testing::liveServerTest {
 protected:
  // The settings sections are registered before the base set-up runs and the clock is set after
  // it, so every test body starts at t0.
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    envClock.Set(t0);
  }

  // Serves every module and the registrations of `extra`, in development
  // mode unless `dev` is false, recording every web-order change announced.
  void Serve(bool dev = true, std::function<void(Registrar&)> extra = nullptr) {
    // The list of test modules is shared and outlives this call. Its size is noted here and
    // restored after Build(), so the recorder and `extra` are registered with this server only and
    // not again by a later Build().
    const std::size_t before = testing::testModules().size();
    // The lambda captures the shared pointer by value, not `this`, so the log stays alive for as
    // long as a subscriber can still write to it.
    testing::testModules().push_back([log = changes](Registrar& r) {
      r.Bus().Subscribe<corvanel::weborders::WebOrderChanged>([log](const corvanel::weborders::WebOrderChanged& e) {
        std::lock_guard lock(log->mu);
        log->events.push_back(e);
      });
    });
    if (extra) testing::testModules().push_back(std::move(extra));
    Build();
    testing::testModules().resize(before);
    // Development mode is set on the built server but before it listens, so no request can arrive
    // under the other mode.
    srv->EditConfig().Dev = dev;
    http = std::make_unique<httpd::Server>(srv->Handler(), srv->TransportOptions());
    // Port 0 lets the system pick a free port. The address actually bound is kept in `addr`, which
    // the stream clients connect to.
    addr = http->Listen("127.0.0.1:0");
  }
  // Returns a copy taken under the lock, so a test can inspect it while later notices still
  // arrive. Call it again to see those.
  std::vector<corvanel::weborders::WebOrderChanged> Changes() {
    std::lock_guard lock(changes->mu);
    return changes->events;
  }
  // The handle from Acquire() is a temporary, so the writer connection is held for this one
  // statement only and is free again when Exec() returns.
  void Exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  // Reads the first column of the first row. The value is copied out as an integer before the
  // temporary handle goes away at the end of the statement.
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }

  std::shared_ptr<changeLog> changes = std::make_shared<changeLog>();
};

// ---- Texts ----

TEST(WebOrderTexts, MessageTableHasEveryCodeOnce) {
  const auto& messages = webErrorMessages();
  // Adding a code to the table or removing one has to change this number as well.
  EXPECT_EQ(messages.size(), 32u);
  for (const auto& [key, text] : messages) EXPECT_FALSE(text.empty()) << key;
  EXPECT_EQ(webMessage("phone"), "Informe um telefone com DDD, como (11) 98765-4321.");
  EXPECT_EQ(webMessage("no_modes"), webMessage("disabled"));
  // A code the table doesn't hold, the empty one included, falls back to the general "review the
  // data" text instead of failing.
  EXPECT_EQ(webMessage("sem_essa_chave"), kReview);
  EXPECT_EQ(webMessage(""), kReview);
  // Compares addresses, not contents: the function must return a reference to one lasting table,
  // which also keeps `messages` above valid.
  EXPECT_EQ(&webErrorMessages(), &messages) << "built once";
}

TEST(WebOrderTexts, AuditDetailShowsTheDailyNumberOnlyOnceItHasOne) {
  store::WebOrder delivery{.ID = 42, .Mode = "delivery", .Status = "accepted", .DeliveryFeeCents = 500};
  store::OrderView kitchen;
  kitchen.Status = "preparing";
  kitchen.DailyNumber = 7;
  kitchen.Items = {store::OrderItemView{}, store::OrderItemView{}};
  // The expected total is 2 × 2045 for this line plus the 500 delivery fee, 4590 cents, shown as
  // 45,90. If the cancelled 999 line were counted, it would read 55,89.
  kitchen.Items[0].UnitPriceCents = 2045;
  kitchen.Items[0].Quantity = 2;
  kitchen.Items[0].Status = "preparing";
  kitchen.Items[1].UnitPriceCents = 999;
  kitchen.Items[1].Quantity = 1;
  kitchen.Items[1].Status = "cancelled";  // not due
  delivery.Order = kitchen;
  // There is no kitchen order yet, so the detail has no `senha` and the total comes from the web
  // order's own amounts: 2300 cents, shown as 23,00.
  const store::WebOrder received{.ID = 9, .Mode = "pickup", .Status = "received", .SubtotalCents = 2300};
  store::WebOrder rejected = received;
  // Only the status differs from `received`. SubtotalCents is still 2300, yet the total must read
  // 0,00, since nothing is due on a rejected order.
  rejected.Status = "rejected";

  struct Case {
    // A reference, so the orders must outlive the array; all three are locals declared above it.
    const store::WebOrder& order;
    const char* detail;
  } cases[] = {
      {delivery, "pedido=42 modo=delivery senha=7 total=45,90"},
      {received, "pedido=9 modo=pickup total=23,00"},
      {rejected, "pedido=9 modo=pickup total=0,00"},
  };
  for (const Case& c : cases) EXPECT_EQ(webAuditDetail(c.order), c.detail);
}

TEST(WebOrderTexts, PixIsReadyWithAUsableKeyAndTheSwitchOn) {
  const auto settings = [](bool enabled, std::string key, std::string name) {
    store::Settings s;
    s.PixEnabled = enabled;
    s.PixKey = std::move(key);
    s.PixMerchantName = std::move(name);
    s.PixMerchantCity = "Recife";
    return s;
  };
  const std::string key = "123e4567-e89b-12d3-a456-426614174000";
  // The passing case comes first, and each refusal below changes just one of its inputs: the
  // switch off, a text that is no Pix key, an empty merchant name.
  EXPECT_TRUE(webPixReady(settings(true, key, "Bar do Zé")));
  EXPECT_FALSE(webPixReady(settings(false, key, "Bar do Zé")));
  EXPECT_FALSE(webPixReady(settings(true, "não é chave", "Bar do Zé")));
  EXPECT_FALSE(webPixReady(settings(true, key, "")));
}

TEST(WebOrderTexts, LimitedAnswerAsksForAMinute) {
  httpd::ResponseRecorder w;
  webLimited(w);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.header.Get("Retry-After"), "60");
  EXPECT_EQ(json::parse(w.body), (json{{"error", "Muitas solicitações. Aguarde um minuto e tente novamente."}}));
}

// ---- Answers and requests ----

TEST_F(WebOrdersTest, ErrorsAnswerByTheirTypeAndUnexpectedOnesAreLogged) {
  Serve(true, [](Registrar& r) {
    const ErrorTable& errors = r.Errors(webError(r.Core()));
    r.Route("GET", "/api/teste-pedido-web/{kind}", AccessPublic,
            errors.Guard([](httpd::ResponseWriter&, httpd::Request& req) {
              const std::string kind = req.PathValue("kind");
              if (kind == "telefone") throw store::WebOrderError("invalid", "phone");
              if (kind == "telefone-passo") store::WebOrderError("invalid", "phone").ThrowWithStep("create web order");
              if (kind == "invalido") throw store::WebOrderError("invalid");
              if (kind == "outro-codigo") throw store::WebOrderError("xyz");
              if (kind == "saldo") throw store::WebOrderError("over_balance", "", 1250);
              if (kind == "estado") throw store::WebOrderError("state");
              if (kind == "itens-demais") throw store::OrderError("too_many_items");
              if (kind == "esgotado") throw store::OrderError("out_of_stock", {4, 9});
              if (kind == "cozinha") throw store::OrderError("table_closed");
              if (kind == "conta-invalida") throw store::BillError("invalid", "amount");
              if (kind == "estornado") throw store::BillError("already_voided");
              if (kind == "ausente") store::NotFound().ThrowWithStep("load web order");
              if (kind == "conflito") store::Conflict().ThrowWithStep("accept web order");
              if (kind == "conta-apagada") store::CustomerAccountGone().ThrowWithStep("create web order");
              // Reached by any kind not listed above, such as `disco`. A plain exception matches
              // no typed answer, so the client gets a general 500 without the message, and the
              // message goes to the log.
              throw std::runtime_error("disco cheio");
            }));
  });
  struct Case {
    std::string kind;
    int status;
    std::string body;  // exactly, key order included (every answer ends with a line break)
  } cases[] = {
      {"telefone", 400,
       R"({"code":"invalid","field":"phone","error":"Informe um telefone com DDD, como (11) 98765-4321."})"},
      {"telefone-passo", 400,
       R"({"code":"invalid","field":"phone","error":"Informe um telefone com DDD, como (11) 98765-4321."})"},
      {"invalido", 400, R"({"code":"invalid","field":"","error":"Revise os dados informados."})"},
      {"outro-codigo", 409, R"({"code":"xyz","error":"Revise os dados informados."})"},
      {"saldo", 409, R"({"code":"over_balance","error":"O valor passa do que falta pagar.","balanceCents":1250})"},
      {"estado", 409, R"({"code":"state","error":"Este pedido já foi atualizado. Confira a situação atual."})"},
      {"itens-demais", 409, R"({"code":"too_many_items","error":"A sacola passou do limite de itens por pedido."})"},
      {"esgotado", 409,
       R"({"code":"out_of_stock","error":"Alguns itens esgotaram ou não têm a quantidade pedida. Revise a sacola.","items":[4,9]})"},
      {"cozinha", 409,
       R"({"code":"table_closed","error":"Não foi possível criar o pedido da cozinha: revise os itens."})"},
      {"conta-invalida", 400, R"({"code":"invalid","field":"amount","error":"Revise os dados informados."})"},
      {"estornado", 409, R"({"code":"already_voided","field":"","error":"Este pagamento já foi estornado."})"},
      {"ausente", 404, R"({"error":"Pedido não encontrado."})"},
      {"conflito", 409, std::string(R"({"code":"state","error":")") + kStateChanged + R"("})"},
      // The submitter's account erased since the gate: signed out, not a
      // missing order.
      {"conta-apagada", 401,
       R"({"code":"customer_login_required","error":"Entre na sua conta de cliente para pedir."})"},
      {"disco", 500, R"({"error":"Não foi possível concluir a solicitação."})"},
  };
  // Bodies are compared as text rather than as parsed JSON, so a change in key order or a missing
  // final line break fails here.
  for (const Case& c : cases) {
    auto res = Do("GET", "/api/teste-pedido-web/" + c.kind, From("10.7.7.7"));
    EXPECT_EQ(res.status, c.status) << c.kind;
    EXPECT_EQ(res.body, c.body + "\n") << c.kind;
  }
  // A second unexpected error, now from a signed-in waiter at another address, so the two log
  // lines can be told apart by `ip` and `user_id`. The anonymous one is logged with user_id=0.
  const Login ana = SignIn("waiter");
  EXPECT_EQ(Do("GET", "/api/teste-pedido-web/disco", ana.Cookie() + From("10.7.7.8")).status, 500);
  const auto lines = logw.Lines("Falha no pedido pela web");
  // Exactly two lines: the typed errors in the loop above leave nothing under this message, so
  // only the two `disco` requests count.
  ASSERT_EQ(lines.size(), 2u) << logw.Text();
  EXPECT_NE(lines[0].find("error=\"disco cheio\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ip=10.7.7.7"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("user_id=0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("ip=10.7.7.8"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("user_id=" + std::to_string(ana.user.ID)), std::string::npos) << lines[1];
}

TEST_F(WebOrdersTest, BodiesAreOneJSONValueOfAtMost32KiB) {
  Serve(true, [](Registrar& r) {
    // Bound as the module's routes are: a body of the wrong shape leaves
    // webDecode as a failure that the module's table answers.
    auto table = std::make_shared<ErrorTable>(r.Core(), webError(r.Core()));
    r.Route("POST", "/api/teste-pedido-web/corpo", AccessPublic,
            [table](httpd::ResponseWriter& w, httpd::Request& req) {
              // The table is captured by shared pointer, so it lives as long as the route that
              // uses it. Guard() is applied for each request, around the inner handler.
              table->Guard([](httpd::ResponseWriter& w, httpd::Request& req) {
                int quantity = 0;
                // A false result means the refusal has already been written, so the handler must
                // return without answering; a second body would break the exact comparison below.
                // Calling get<int>() on a string throws inside the reader instead.
                if (!webDecode(w, req, [&](const json& v) {
                      if (v.contains("quantity")) quantity = v["quantity"].get<int>();
                    })) {
                  return;
                }
                jsonResponse(w, 200, json{{"quantity", quantity}});
              })(w, req);
            });
  });
  const auto post = [&](const std::string& headers, const std::string& body) {
    return Do("POST", "/api/teste-pedido-web/corpo", headers, body);
  };
  // A value of exactly `size` bytes.
  const auto padded = [](std::size_t size) {
    // The opening text is 21 bytes and the closing quote and brace are 2, so a size of 32768 takes
    // 32745 filler characters. `size` must be at least 23, or the unsigned subtraction wraps
    // around.
    std::string body = R"({"quantity":2,"pad":")";
    body += std::string(size - body.size() - 2, 'x') + "\"}";
    return body;
  };
  struct Case {
    std::string name, headers, body;
    int status;
    std::string answer;
  } cases[] = {
      {"charset", "Content-Type: application/json; charset=utf-8\r\n", R"({"quantity":3,"extra":true})", 200,
       R"({"quantity":3})"},
      {"case", "Content-Type: Application/JSON\r\n", R"({"quantity":1})", 200, R"({"quantity":1})"},
      {"at the limit", kJSON, padded(32768), 200, R"({"quantity":2})"},
      {"trailing blanks", kJSON, "{\"quantity\":4} \n", 200, R"({"quantity":4})"},
      {"text", "Content-Type: text/plain\r\n", R"({"quantity":3})", 400,
       R"({"error":"Envie os dados como application/json."})"},
      {"no type", "", R"({"quantity":3})", 400, R"({"error":"Envie os dados como application/json."})"},
      {"parameter twice", "Content-Type: application/json; charset=utf-8; charset=utf-8\r\n", "{}", 400,
       R"({"error":"Envie os dados como application/json."})"},
      {"past the limit", kJSON, padded(32769), 400, std::string(R"({"error":")") + kBadJSON + "\"}"},
      {"two objects", kJSON, R"({"quantity":1}{"quantity":2})", 400, std::string(R"({"error":")") + kBadJSON + "\"}"},
      {"syntax", kJSON, R"({"quantity":)", 400, std::string(R"({"error":")") + kBadJSON + "\"}"},
      {"wrong type", kJSON, R"({"quantity":"dois"})", 400, std::string(R"({"error":")") + kBadJSON + "\"}"},
  };
  // The limit is inclusive: 32768 bytes pass and 32769 are refused with the same text as a syntax
  // error. The media type is matched without regard to case and may carry a charset, but a
  // repeated parameter is refused.
  for (const Case& c : cases) {
    auto res = post(c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer + "\n") << c.name;
  }
}

// An establishment store that counts the slug look-ups it is asked for.
class countingEstablishments : public store::sqlite::EstablishmentArea {
 public:
  using EstablishmentArea::EstablishmentArea;
  // Counts the call and then forwards it to the real area, so results stay genuine while the test
  // can tell whether the store was asked at all.
  store::Establishment EstablishmentBySlug(std::string_view slug) override {
    ++lookups;
    return EstablishmentArea::EstablishmentBySlug(slug);
  }
  int lookups = 0;
};

TEST_F(WebOrdersTest, EstablishmentOfAPublicRequestIsShapedAndTenantChecked) {
  const store::Establishment other = st.establishments.CreateEstablishment("Outra", "outra-casa");
  Build();
  // The context is built by hand so that the counting area takes the place of the server's own.
  // Requests are also made by hand, with no HTTP involved.
  countingEstablishments establishments(st.SharedContext());
  const webContext c(*srv, st.webOrders, st.webOrders, establishments, st.menu, st.bills, environment.now,
                     st.SharedContext().Work());
  const Login waiter = SignIn("waiter");  // of casa

  struct Case {
    std::string slug;
    bool signedIn;
    std::int64_t found;  // 0: not found
    // Look-ups expected for resolving the slug once; the check at the end of the loop doubles it.
    int lookups;
  } cases[] = {
      {"casa", false, casa.ID, 1},
      {"outra-casa", false, other.ID, 1},
      {"casa", true, casa.ID, 1},
      {"outra-casa", true, 0, 1},  // another establishment's staff
      {"nada-aqui", false, 0, 1},
      {"c", false, 0, 0},
      {"Casa", false, 0, 0},
      {"casa_1", false, 0, 0},
      {std::string(61, 'a'), false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& k : cases) {
    httpd::Request r;
    r.SetPathValue("slug", k.slug);
    // No middleware runs for a hand-made request, so the identity is put on it directly. Without
    // one the request counts as a guest's, who may open any establishment.
    if (k.signedIn) auth::SetIdentity(r, waiter.user, waiter.session);
    establishments.lookups = 0;
    if (k.found) {
      EXPECT_EQ(webEstablishment(c, r).ID, k.found) << k.slug;
      EXPECT_EQ(idempotencyWeb(c, r), k.found) << k.slug;
    } else {
      // An establishment of another tenant must fail exactly as an unknown slug does, with a
      // not-found error, so the answer doesn't reveal that it exists.
      try {
        webEstablishment(c, r);
        ADD_FAILURE() << k.slug << " found";
      } catch (const std::exception& e) {
        EXPECT_TRUE(store::IsNotFound(e)) << k.slug << ": " << e.what();
      }
      // Where webEstablishment() throws, idempotencyWeb() gives an empty result for the same
      // request.
      EXPECT_EQ(idempotencyWeb(c, r), std::nullopt) << k.slug;
    }
    // Each case resolves the slug twice, through webEstablishment() and idempotencyWeb(). A slug
    // of the wrong shape (one character, 61 characters, a capital, an underscore, empty) must cost
    // no query, while the foreign tenant costs one each time because it is only known after
    // loading.
    EXPECT_EQ(establishments.lookups, 2 * k.lookups) << k.slug;
  }

  const idempotencyScope scope = webOrderScope(c);
  EXPECT_EQ(scope.name, "web_order");
  EXPECT_TRUE(scope.ambiguous5xx);
  EXPECT_TRUE(scope.customerBound);
  httpd::Request r;
  r.SetPathValue("slug", "outra-casa");
  // The scope finds the establishment from the same path value, so a key is kept under the
  // establishment the order is sent to.
  EXPECT_EQ(scope.establishment(r), other.ID);
}

TEST_F(WebOrdersTest, PathsWithPersonalDataNeedHTTPSOutsideDevelopmentMode) {
  cfg.StaffURL = kStaffURL;
  Serve(false);
  // The status is tested first, so the body is parsed only for a 403. A 403 with another code
  // doesn't count as the guard's refusal.
  const auto refused = [](const httpd::testing::Response& res) {
    return res.status == 403 && json::parse(res.body, nullptr, false).value("code", "") == "https_required";
  };
  // Over HTTPS the guard lets each through to its route: the staff API asks
  // for a login, the submission path takes no GET.
  const std::pair<std::string, int> paths[] = {
      {"/api/pedidos-web", 401}, {"/api/pedidos-web/entregas/eventos", 401}, {"/api/public/pedido/x", 404}};
  // A plain GET is sent to the same path under the staff URL. A POST is refused instead: its body
  // has already travelled unencrypted, and a 303 would be followed as a GET without it.
  for (const auto& [path, overHTTPS] : paths) {
    auto get = Do("GET", path);
    EXPECT_EQ(get.status, 303) << path;
    EXPECT_EQ(get.header.Get("Location"), kStaffURL + path) << path;
    EXPECT_TRUE(refused(Do("POST", path, kJSON, "{}"))) << path;
    EXPECT_EQ(Do("GET", path, kHTTPS).status, overHTTPS) << path;
  }
  // Outside the two prefixes the guard says nothing.
  for (const std::string path : {"/api/public/pedido", "/api/public/cardapio/x/sacola"}) {
    // The first path lacks the final slash and segment of the guarded `/api/public/pedido/x`, so
    // it checks that the prefix isn't matched too widely.
    EXPECT_FALSE(refused(Do("POST", path, kJSON, "{}"))) << path;
    EXPECT_NE(Do("GET", path).status, 303) << path;
  }
}

TEST_F(WebOrdersTest, PlainHTTPWithoutAStaffURLIsRefusedAndDevelopmentModeServes) {
  Serve(false);
  auto get = Do("GET", "/api/public/pedido/casa/acompanhar");
  // With no staff URL there is nowhere to redirect to, so even a GET gets the refusal that a POST
  // gets.
  EXPECT_EQ(get.status, 403);
  EXPECT_EQ(json::parse(get.body)["code"], "https_required");
  // Changed while the server runs: the guard must read the mode on each request, not keep the one
  // it started with. The 404 then comes from beyond the guard.
  srv->EditConfig().Dev = true;
  EXPECT_EQ(Do("GET", "/api/public/pedido/casa/acompanhar").status, 404);
}

// ---- Notices ----

// A change of a pickup or delivery kitchen order reaches its web order's
// listeners as one `web_order` event; other channels, and kitchen orders no
// web order holds, as none. Guest table streams never hear of web orders.
TEST_F(WebOrdersTest, KitchenChangesOfWebOrdersReachTheStaffStream) {
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersEnabled = true; });
  Exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(casa.ID) + ", 'Pratos')");
  Exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + std::to_string(casa.ID) +
       ", (SELECT MAX(id) FROM menu_categories), 'Pastel', 700)");
  // The highest id is the row just inserted, which the order line below needs as its item.
  const std::int64_t pastel = Scalar("SELECT MAX(id) FROM menu_items");
  store::WebOrderInput in{.Mode = "delivery",
                          .Lines = {{.ItemID = pastel, .Quantity = 2, .Name = "Pastel", .UnitPriceCents = 700}},
                          .SubtotalCents = 1400,
                          .DeliveryFeeCents = 500,
                          .PaymentMethod = "pix",
                          .PrepMinutes = 20,
                          .DeliveryMinutes = 30,
                          .District = "Centro",
                          .Name = "Ana Souza",
                          .Phone = "11987654321",
                          .Street = "Rua A",
                          .HouseNumber = "10",
                          .Consent = true};
  const store::WebOrder created = st.webOrders.CreateWebOrder({}, casa.ID, in, t0);
  // Accepting is what gives the web order its kitchen order. It happens before Serve(), so the
  // recorder starts with nothing from this preparation.
  const store::WebOrder accepted = st.webOrders.AcceptWebOrder({}, casa.ID, created.ID, std::nullopt, t0);
  ASSERT_TRUE(accepted.Order);
  const store::OrderView kitchen = *accepted.Order;
  ASSERT_EQ(kitchen.Channel, "delivery");

  Serve();
  const Login ana = SignIn("waiter");
  // The stream opens with a snapshot. It is read off first, here and for the guest, so the later
  // reads see only what follows it.
  sseClient staff(addr, "/api/events", ana.Cookie());
  ASSERT_EQ(staff.status, 200);
  ASSERT_EQ(staff.NextEvent()->name, "snapshot");
  const store::Table table = st.tables.CreateTable(casa.ID, "Mesa 1");
  sseClient guest(addr, "/api/public/m/" + table.PublicToken + "/events");
  ASSERT_EQ(guest.status, 200);
  ASSERT_EQ(guest.NextEvent()->name, "snapshot");

  corvanel::orders::Service& service = srv->Service<corvanel::orders::Service>();
  // The same order ID under channels that web orders don't use: the hook must go by the channel,
  // and not announce merely because a web order holds this ID.
  for (const char* channel : {"counter", "table"}) {
    store::OrderView same = kitchen;  // the same order under another channel
    same.Channel = channel;
    service.Publish(same);
  }
  store::OrderView unheld = kitchen;
  unheld.Channel = "pickup";
  // Moves the ID well past the one seeded order, so the channel fits but no web order holds it.
  unheld.ID = kitchen.ID + 1000;
  service.Publish(unheld);
  // The hook's work may still be pending when Publish() returns. Without this wait an empty list
  // could just mean that it hasn't run yet.
  srv->EventHooks().waitIdle();
  EXPECT_TRUE(Changes().empty());

  service.Publish(kitchen);
  srv->EventHooks().waitIdle();
  const auto announced = Changes();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].establishmentID, casa.ID);
  EXPECT_EQ(announced[0].notice.ID, created.ID);
  EXPECT_EQ(announced[0].notice.CourierID, std::nullopt);

  std::optional<testing::sseBlock> ev;
  // Other events may come first on the staff stream, so they are skipped. If the stream ends,
  // NextEvent() gives nothing, the loop stops and the assertion below fails.
  while ((ev = staff.NextEvent()) && ev->name != "web_order") {
  }
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, R"({"id":)" + std::to_string(created.ID) + "}");

  // Stopping the server ends both streams, so the loop below can drain them to the end instead of
  // waiting for more. It shows that staff got no second `web_order` event and the guest none.
  Stop();
  for (sseClient* s : {&staff, &guest}) {
    while (auto rest = s->NextEvent()) EXPECT_NE(rest->name, "web_order");
  }
}

TEST_F(WebOrdersTest, AnEstablishmentWideNoticeShowsIdZero) {
  Serve();
  const Login ana = SignIn("waiter");
  sseClient staff(addr, "/api/events", ana.Cookie());
  ASSERT_EQ(staff.NextEvent()->name, "snapshot");
  // Uses the context the server's own module holds, so the notices go out on the bus the staff
  // stream listens to.
  const webContext& c = web::testing::Owned<webContext>(*srv);
  const auto announce = [&c](std::int64_t est, webNotice notice) {
    c.core.Bus().Publish(corvanel::weborders::WebOrderChanged{.establishmentID = est, .notice = std::move(notice)});
  };
  // Published first on purpose: if it leaked to this establishment's staff, the single read below
  // would return id 77 instead of 0.
  announce(casa.ID + 1, webNotice{.ID = 77});  // another establishment's
  // The courier and label fields are filled in to show that they stay inside the server; the
  // stream's data carries the id alone.
  announce(casa.ID, webNotice{.ID = 0, .CourierID = 5, .PreviousCourierID = 6, .TransferLabel = "Entrega #3"});
  auto ev = staff.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "web_order");
  EXPECT_EQ(ev->data, R"({"id":0})");
}

// ---- The minute's housekeeping ----

// The web-order area with its housekeeping replaced by what the test says.
class housekeepingStub : public store::sqlite::WebOrderArea {
 public:
  using WebOrderArea::WebOrderArea;
  // Ignores the time. While `failure` is set it throws and `result` is never seen; otherwise it
  // returns the same `result` on every call, which lets a test repeat one failed target over
  // several ticks.
  store::WebOrderMaintenance MaintainWebOrders(store::Time) override {
    if (!failure.empty()) throw std::runtime_error(failure);
    return result;
  }
  void PurgeWebOrders(store::Time) override {
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  store::WebOrderMaintenance result;
  std::string failure;
};

TEST_F(WebOrdersTest, TickAnnouncesEachEstablishmentWhereOrdersExpired) {
  Serve();
  housekeepingStub stub(st.SharedContext(), st.orders);
  // The stub takes only the first of the two web-order parameters; the second stays the real area.
  // The bus is still that of `srv`, so the recorder hears what this context announces.
  const webContext c(*srv, stub, st.webOrders, st.establishments, st.menu, st.bills, environment.now,
                     st.SharedContext().Work());
  stub.result.Establishments = {3, 5};
  // An empty stop token has no source behind it, so it never reports a stop and the tick runs in
  // full.
  webTick(c, {}, t0);
  const auto announced = Changes();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].establishmentID, 3);
  EXPECT_EQ(announced[1].establishmentID, 5);
  // The notice speaks for the whole establishment, not for one order, so its id is 0.
  for (const auto& e : announced) EXPECT_EQ(e.notice.ID, 0);
  EXPECT_TRUE(logw.Lines("Falha na rotina do pedido pela web").empty());
}

// The module's own minute job on the program's store: a received order left
// past the accept window expires, and its establishment hears of it once.
TEST_F(WebOrdersTest, TheMinuteJobExpiresReceivedOrdersAndAnnouncesThem) {
  const store::WebOrder received = st.webOrders.CreateWebOrder(
      {}, casa.ID,
      store::WebOrderInput{.Mode = "pickup",
                           .Lines = {{.ItemID = 1, .Quantity = 1, .Name = "Pastel", .UnitPriceCents = 700}},
                           .SubtotalCents = 700,
                           .PaymentMethod = "cash",
                           .Name = "Ana",
                           .Phone = "11987654321",
                           .Consent = true},
      t0);
  Serve();
  // The order was placed at t0, so the first run at 20 minutes expires it. The two later runs find
  // nothing left to expire, hence one announcement and not three.
  for (const store::Time at : {t0 + 20min, t0 + 21min, t0 + 22min}) {
    for (const auto& [phase, job] : srv->Registered().minute) job({}, at);
  }
  EXPECT_EQ(st.webOrders.WebOrder(casa.ID, received.ID).Status, "expired");
  const auto announced = Changes();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].establishmentID, casa.ID);
  EXPECT_EQ(announced[0].notice.ID, 0);
  EXPECT_TRUE(logw.Lines("Falha na rotina do pedido pela web").empty()) << logw.Text();
}

TEST_F(WebOrdersTest, AFailedTargetIsLoggedOncePerProcessAndAFailedRunEveryTime) {
  Serve();
  housekeepingStub stub(st.SharedContext(), st.orders);
  const webContext c(*srv, stub, st.webOrders, st.establishments, st.menu, st.bills, environment.now,
                     st.SharedContext().Work());
  // The two targets differ in form: the first names a web order, and its line shows that id
  // without a step; the second names none, and its line shows the step instead.
  stub.result.Failures = {{.EstablishmentID = 3, .WebOrderID = 11, .Step = "expire web order", .Error = "falha 1"},
                          {.EstablishmentID = 5, .Step = "erase web order", .Error = "falha 2"}};
  webTick(c, {}, t0);
  webTick(c, {}, t0 + 1min);
  auto lines = logw.Lines("Falha na rotina do pedido pela web");
  // Two ticks with two failures each give two lines, not four, since a target already reported is
  // kept quiet.
  ASSERT_EQ(lines.size(), 2u) << logw.Text();
  EXPECT_NE(lines[0].find("establishment_id=3 web_order_id=11 error=\"falha 1\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("step="), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("establishment_id=5 step=\"erase web order\" error=\"falha 2\""), std::string::npos)
      << lines[1];

  // While the loop stops a new failed target is not logged, nor counted.
  stub.result.Failures = {{.EstablishmentID = 3, .WebOrderID = 12, .Step = "erase web order", .Error = "x"}};
  std::stop_source stopping;
  stopping.request_stop();
  webTick(c, stopping.get_token(), t0 + 2min);
  EXPECT_EQ(logw.Lines("Falha na rotina do pedido pela web").size(), 2u);
  // The same target as in the stopped tick, now logged as the third line. Had the stopped tick
  // marked it as reported, the count would stay at 2 and the failure would never be seen.
  webTick(c, {}, t0 + 3min);
  EXPECT_EQ(logw.Lines("Falha na rotina do pedido pela web").size(), 3u);

  // A failed run: logged every time, unless stopping, and nothing announced.
  stub.result.Establishments = {3};
  // The stub now throws before returning its result, so establishment 3, set just above, must not
  // be announced.
  stub.failure = "database is locked";
  webTick(c, stopping.get_token(), t0 + 4min);
  EXPECT_EQ(logw.Lines("Falha na rotina do pedido pela web").size(), 3u);
  webTick(c, {}, t0 + 5min);
  webTick(c, {}, t0 + 6min);
  lines = logw.Lines("Falha na rotina do pedido pela web");
  // The three lines so far plus one for each of the last two ticks. The identical error is logged
  // both times, unlike a repeated failed target.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[4].find("error=\"database is locked\""), std::string::npos) << lines[4];
  EXPECT_TRUE(Changes().empty());

  // The purge follows the same rule as a failed run: silent while stopping, logged otherwise,
  // under a message of its own. The exception must not leave webPurge() in either case.
  webPurge(c, stopping.get_token(), t0);
  EXPECT_TRUE(logw.Lines("Falha ao remover histórico antigo do pedido pela web").empty());
  webPurge(c, {}, t0);
  lines = logw.Lines("Falha ao remover histórico antigo do pedido pela web");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error=\"database is locked\""), std::string::npos) << lines[0];
  stub.failure.clear();
  webPurge(c, {}, t0);
  EXPECT_EQ(logw.Lines("Falha ao remover histórico antigo do pedido pela web").size(), 1u);
}

// The three limiters count on the environment's clock and are the core's to
// sweep.
TEST_F(WebOrdersTest, LimitersRunOnTheEnvironmentClockAndTheCoreSweepsThem) {
  Build();
  webContext& c = web::testing::Owned<webContext>(*srv);
  // Compares addresses: the core must hold these very objects, since sweeping a copy would leave
  // the module's own limiters to grow.
  for (limiter* l : {&c.quoteLimiter, &c.submitLimiter, &c.trackLimiter}) {
    EXPECT_NE(std::find(srv->Registered().limiters.begin(), srv->Registered().limiters.end(), l), srv->Registered().limiters.end());
  }
  EXPECT_EQ(c.quoteLimiter.max, 60);
  EXPECT_EQ(c.quoteLimiter.window, std::chrono::minutes(1));
  EXPECT_EQ(c.trackLimiter.max, 120);
  EXPECT_EQ(c.trackLimiter.window, std::chrono::minutes(1));

  // The submit limiter's key joins establishment and phone, so the same phone has a separate
  // allowance at each establishment.
  const std::string key = std::to_string(casa.ID) + ":11987654321";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(c.submitLimiter.allow(key)) << i;
  EXPECT_FALSE(c.submitLimiter.allow(key));
  // Five submissions fit in ten minutes. One second before the window closes the sixth is still
  // refused; one second after it, the key is free again.
  envClock.Set(t0 + 9min + 59s);
  EXPECT_FALSE(c.submitLimiter.allow(key));
  envClock.Set(t0 + 10min + 1s);
  // Swept before the next allow(), so the size of 0 is the sweep's own doing. It also shows that
  // the refused call at 9 min 59 s did not start a new window.
  c.submitLimiter.sweep();
  EXPECT_EQ(c.submitLimiter.size(), 0u);
  EXPECT_TRUE(c.submitLimiter.allow(key));
}

}  // namespace
}  // namespace corvanel::web::weborders
