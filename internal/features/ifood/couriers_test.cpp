// Own-fleet iFood deliveries on the live server against the fake merchant
// API: the staff access rule, handing a delivery in transit to another
// courier, the courier's delivery-code route with its refusals, limits and
// one check at a time, the staff's check, and the courier board's iFood rows.

#include "features/ifood/couriers.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "events/bus.h"
#include "features/ifood/access.h"
#include "features/ifood/commands.h"
#include "features/ifood/mirror_commands.h"
#include "features/ifood/runtime.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "store/errors.h"
#include "testing/features/ifood_testing.h"
#include "testing/web/live_testing.h"
#include "testing/web/owned.h"
#include "web/core.h"
#include "weborders/weborder_events.h"

namespace corvanel::web::ifood {
namespace {

using namespace std::chrono_literals;
using Fake = ::corvanel::testing::FakeIFood;
using testing::ifoodOrder;
using testing::ifoodOrderJSON;
using testing::kIFoodMerchant;

// The bus subscriber writes this record while the test thread reads it, so both sides take mu. It
// is held through a shared_ptr, because the subscriber's copy must stay valid for as long as the
// bus keeps the callback.
struct courierNotices {
  std::mutex mu;
  std::vector<std::int64_t> couriers;  // CourierID of each web_order notice with id 0
};

// The fixture runs a real server on the loopback address. Dispatched builds a delivery through the
// module's own functions, while Assign and Code go through the HTTP routes with a signed-in user's
// cookie and CSRF token. SetUp leaves iFood unbound: each test calls Configure itself before it
// uses the runtime, and the access test first checks the answer without one.
class IFoodCourierRoutesTest : public testing::ifoodRuntimeTest {
 protected:
  void SetUp() override {
    // The extra module must be on the list before the base SetUp builds the server, or its
    // subscription would miss the server's bus. Cutting the list back to its former length
    // afterwards keeps a later test from registering this subscriber too.
    const std::size_t before = testing::testModules().size();
    testing::testModules().push_back([log = notices](Registrar& r) {
      r.Bus().Subscribe<corvanel::weborders::WebOrderChanged>([log](const corvanel::weborders::WebOrderChanged& e) {
        // Web order notices with an id of their own are left out. What remains are the courier
        // board notices with id 0, the form these tests expect for iFood deliveries.
        std::lock_guard lock(log->mu);
        if (e.notice.ID == 0 && e.notice.CourierID) log->couriers.push_back(*e.notice.CourierID);
      });
    });
    ifoodRuntimeTest::SetUp();
    testing::testModules().resize(before);
    manager = SignIn("manager");
    ana = SignIn("courier");
    bia = SignIn("courier");
    // Port 0 lets the system pick a free port, so a port already in use cannot fail the test.
    // Whatever address Listen returns is kept in addr.
    http = std::make_unique<httpd::Server>(srv->Handler(), srv->TransportOptions());
    addr = http->Listen("127.0.0.1:0");
  }

  // Returns a copy taken under the lock, so a test can compare it while further notices arrive.
  std::vector<std::int64_t> Notices() {
    std::lock_guard lock(notices->mu);
    return notices->couriers;
  }
  const ifoodContext& Context() { return web::testing::Owned<ifoodContext>(*srv); }

  // An own-fleet delivery of order `n` in `status`.
  store::IFoodTicket Own(int n, const std::string& status, const char* externalAt = "2026-12-16T05:10:00Z") {
    // The external time is the one that ends up as the dispatch time. Its default, 05:10, differs
    // from the 05:20 that Dispatched uses, so a test can tell which revision of the ticket
    // supplied the recorded value. The text must parse, because the result is dereferenced at
    // once.
    store::IFoodTicket t = Ticket(n, status);
    t.Type = "DELIVERY";
    t.Fleet = "MERCHANT";
    t.Address = "Rua das Flores, 12";
    t.ExternalAt = *corvanel::ifood::ParseRFC3339(externalAt);
    return t;
  }
  // Order `n` dispatched with `courier` (none: without an assignment), as
  // the worker stores and publishes it.
  std::int64_t Dispatched(int n, std::optional<std::int64_t> courier) {
    // The ticket has to be stored as ready for pickup first, since a courier is assigned before
    // dispatch. The second upsert revises the same order, so the id taken here stays valid for the
    // dispatched ticket.
    const std::int64_t id = st.ifoodTickets.UpsertIFoodTicket(Own(n, "READY_TO_PICKUP"), envClock()).Ticket.ID;
    if (courier) queueIFoodCourierDispatch(Context(), casa.ID, id, manager.user.ID, *courier);
    // Publishing must follow this upsert: it reads the stored ticket's status and external time,
    // and so records 05:20 as dispatched_at when an assignment exists.
    const store::IFoodTicket out =
        st.ifoodTickets.UpsertIFoodTicket(Own(n, "DISPATCHED", "2026-12-16T05:20:00Z"), envClock()).Ticket;
    publishIFoodCourierTicket(Context(), out);
    fake.SetOrder(ifoodOrder(n), ifoodOrderJSON(ifoodOrder(n), false));
    return id;
  }

  // The ticket is text, not a number, so that a test can also send a path such as "x". The
  // redirect is returned as it came, for the tests to read its Location.
  httpd::testing::Response Assign(const Login& who, const std::string& ticket, const std::string& form) {
    return Do("POST", "/painel/ifood/" + ticket + "/atribuir-entregador", std::string(kHTTPS) + who.Cookie() + kForm,
              "csrf_token=" + who.session.CSRFToken + "&" + form);
  }
  // The CSRF token travels in a header here, as the body is JSON. The content type can be changed
  // to test the refusal of a form body.
  httpd::testing::Response Code(const Login& who, const std::string& ticket, const std::string& body,
                                const std::string& type = "application/json") {
    return Do("POST", "/api/pedidos-web/entregas/ifood/" + ticket + "/entregue",
              std::string(kHTTPS) + who.Cookie() + "X-CSRF-Token: " + who.session.CSRFToken +
                  "\r\nContent-Type: " + type + "\r\n",
              body);
  }
  static std::string Location(const httpd::testing::Response& res) { return std::string(res.header.Get("Location")); }
  // Gives the first column of the first row and throws when there is no row. Queries without a
  // WHERE on the ticket therefore suit tests that hold a single assignment.
  std::string Query(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getString(); }
  // Changes the row directly, leaving the user's session and assignments as they were. An inactive
  // courier is the condition for handing a delivery over.
  void Deactivate(std::int64_t user) {
    database->Writer().Acquire()->exec("UPDATE users SET active = 0 WHERE id = " + std::to_string(user));
  }

  std::shared_ptr<courierNotices> notices = std::make_shared<courierNotices>();
  Login manager, ana, bia;
};

TEST_F(IFoodCourierRoutesTest, OnlyStaffOfTheBoundEstablishmentReachTheIFoodPages) {
  const Login waiter = SignIn("waiter");
  // The refusal must look like an unknown page, yet still carry the private cache header, so an
  // outsider's answer is not cached either.
  const auto hidden = [&](const httpd::testing::Response& res, const char* who) {
    EXPECT_EQ(res.status, 404) << who;
    EXPECT_EQ(res.body, "404 page not found\n") << who;
    EXPECT_EQ(res.header.Get("Cache-Control"), "private, no-store") << who;
  };
  hidden(Assign(waiter, "1", "courier_id=1"), "no runtime bound");

  Configure();
  const std::int64_t other = st.establishments.CreateEstablishment("Outra", "outra").ID;
  store::User stranger{
      .EstablishmentID = other, .Name = "Fora", .Email = "fora@outra.br", .PasswordHash = "x", .Role = "manager"};
  st.users.CreateUser(stranger);
  // SignIn takes a role and no establishment, so the session of a user from the second
  // establishment is created directly.
  auto [token, session] = accounts.Create(stranger);
  hidden(Assign(Login{stranger, token, session}, "1", "courier_id=1"), "another establishment");

  // The courier id is invalid on purpose: the redirect proves that the waiter passed the access
  // check, without any assignment being made.
  const auto admitted = Assign(waiter, "1", "courier_id=abc");
  EXPECT_EQ(admitted.status, 303);
  EXPECT_EQ(admitted.header.Get("Cache-Control"), "private, no-store");

  const auto courier = Assign(ana, "1", "courier_id=1");
  EXPECT_EQ(courier.status, 403) << "couriers are refused";
  EXPECT_EQ(courier.body, "Acesso negado.\n");
}

TEST_F(IFoodCourierRoutesTest, StaffHandADeliveryInTransitToAnotherCourier) {
  Configure();
  const std::int64_t t = Dispatched(1, ana.user.ID);
  const std::string id = std::to_string(t);
  const std::string dispatchedAt = Query("SELECT dispatched_at FROM ifood_courier_assignments");
  EXPECT_EQ(dispatchedAt, "2026-12-16T05:20:00Z");

  struct Case {
    std::string ticket, form, location;
  };
  // Values that do not parse as a positive id, in the form or the path, lead to
  // "ifood-nao-disponivel". The last case is well formed but refused because the assigned courier
  // is still active, and leads to "ifood-falha".
  const std::vector<Case> refused = {
      {id, "courier_id=abc", "/painel/ifood?ok=ifood-nao-disponivel"},
      {id, "courier_id=0", "/painel/ifood?ok=ifood-nao-disponivel"},
      {"x", "courier_id=" + std::to_string(bia.user.ID), "/painel/ifood?ok=ifood-nao-disponivel"},
      {id, "courier_id=" + std::to_string(bia.user.ID), "/painel/ifood?ok=ifood-falha"},  // Ana is still active
  };
  for (const Case& c : refused) {
    const auto res = Assign(manager, c.ticket, c.form);
    EXPECT_EQ(res.status, 303) << c.form;
    EXPECT_EQ(Location(res), c.location) << c.ticket << " " << c.form;
  }
  EXPECT_EQ(logw.Text().find("iFood: falha ao atribuir o entregador"), std::string::npos) << "a refusal is not logged";
  // The filler alone is 4100 bytes, just over 4 KiB. An oversized form is answered with a plain
  // 400 instead of the panel redirect.
  const auto big = Assign(manager, id, "courier_id=" + std::to_string(bia.user.ID) + "&x=" + std::string(4100, 'a'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "Formulário inválido.\n");

  Deactivate(ana.user.ID);
  // While a code check of the ticket runs, the hand-over waits its turn.
  {
    // The guard takes the same key as the route, on the same set. Ana is already inactive, so the
    // held key is what refuses this hand-over. The block's end releases it; without that the next
    // Assign would fail as well.
    ifoodInFlightGuard busy(web::testing::Owned<ifoodCourierContext>(*srv).inFlight, t);
    ASSERT_TRUE(busy.held());
    EXPECT_EQ(Location(Assign(manager, id, "courier_id=" + std::to_string(bia.user.ID))),
              "/painel/ifood?ok=ifood-falha");
  }
  // Dispatching has already sent a notice to Ana, so the hand-over is measured against this count.
  const std::size_t before = Notices().size();
  const auto done = Assign(manager, id, "courier_id=" + std::to_string(bia.user.ID));
  EXPECT_EQ(Location(done), "/painel/ifood?ok=ifood-entregador");
  // The courier changes but the dispatch time does not: a hand-over is not a new dispatch.
  EXPECT_EQ(Query("SELECT courier_id || ' ' || dispatched_at FROM ifood_courier_assignments"),
            std::to_string(bia.user.ID) + " " + dispatchedAt);
  EXPECT_EQ(Query("SELECT action || '|' || target || '|' || detail FROM audit_log WHERE action LIKE 'ifood.%'"),
            "ifood.assign_courier|" + id + "|entregador=" + std::to_string(bia.user.ID));
  ASSERT_EQ(Notices().size(), before + 1);
  EXPECT_EQ(Notices().back(), bia.user.ID) << "the new courier's board hears of it";
}

TEST_F(IFoodCourierRoutesTest, TheCourierConfirmsTheCustomersCodeWithIFood) {
  Configure();
  const std::int64_t t = Dispatched(1, ana.user.ID);
  const std::string id = std::to_string(t);

  // The spaces around the digits are trimmed before the check, so iFood receives exactly "1234",
  // as the request body below shows.
  const auto ok = Code(ana, id, R"({"code":" 1234 "})");
  EXPECT_EQ(ok.status, 202) << ok.body;
  EXPECT_EQ(ok.body, "{\"verified\":true}\n");
  const auto calls = fake.Requests("verifyDeliveryCode");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/order/v1.0/orders/" + ifoodOrder(1) + "/verifyDeliveryCode");
  EXPECT_EQ(calls[0].body, R"({"code":"1234"})");
  // The detail after the last bar is empty: the audit row names the ticket and leaves the code
  // out.
  EXPECT_EQ(Query("SELECT action || '|' || target || '|' || detail FROM audit_log WHERE action LIKE 'ifood.%'"),
            "ifood.verify_courier_delivery|" + id + "|");
  EXPECT_NE(Query("SELECT coalesce(verified_at, '') FROM ifood_courier_assignments"), "");
  EXPECT_EQ(Notices().back(), ana.user.ID);

  // The capitalised key must be understood, since a missing code would fail the format check even
  // on a confirmed delivery. The differing digits do not matter, because iFood is not asked again.
  const auto again = Code(ana, id, R"({"Code":"9999"})");
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(Requests("verifyDeliveryCode"), 1u) << "a confirmed delivery does not ask iFood again";
  // The confirmation used attempt 1, so attempts 2 to 5 must still be free and the sixth refused.
  // Had the repeated request counted, the call for 5 would already fail.
  for (int i = 2; i <= 5; ++i) {
    EXPECT_TRUE(Context().runtime->verifyAttempts.allow(ifoodOrder(1))) << "nor counts an attempt: " << i;
  }
  EXPECT_FALSE(Context().runtime->verifyAttempts.allow(ifoodOrder(1)));
  // The code as a number of its own: the log also holds ports and durations,
  // whose digits may run through "1234" (a fake server on port 41234).
  EXPECT_FALSE(std::regex_search(logw.Text(), std::regex("(^|[^0-9])1234([^0-9]|$)")))
      << "the code is never logged:\n"
      << logw.Text();
}

TEST_F(IFoodCourierRoutesTest, TheCodeRouteRefusesWhatItCannotCheck) {
  Configure();
  const std::int64_t mine = Dispatched(1, ana.user.ID);
  const std::int64_t hers = Dispatched(2, bia.user.ID);
  // This ticket is assigned to Ana but still ready for pickup, so its 404 comes from the missing
  // dispatch and not from another owner.
  const std::int64_t waiting = st.ifoodTickets.UpsertIFoodTicket(Own(3, "READY_TO_PICKUP"), envClock()).Ticket.ID;
  queueIFoodCourierDispatch(Context(), casa.ID, waiting, manager.user.ID, ana.user.ID);
  const std::string id = std::to_string(mine);

  struct Case {
    const char* name;
    std::string ticket, body, type;
    int status;
    std::string answer;
  };
  const std::string notFound = R"({"error":"Pedido não encontrado."})";
  const std::string digits = R"({"error":"Informe os dígitos do código de entrega."})";
  // Three and nine digits lie just outside the accepted 4 to 8. The filler of 32768 bytes is 32
  // KiB by itself, so the JSON around it takes the body past that size. A bad path, another
  // courier's ticket and an undispatched one share one answer, which does not tell the courier
  // which of them applied.
  const std::vector<Case> cases = {
      {"three digits", id, R"({"code":"123"})", "application/json", 400, digits},
      {"nine digits", id, R"({"code":"123456789"})", "application/json", 400, digits},
      {"a letter", id, R"({"code":"12a4"})", "application/json", 400, digits},
      {"no code", id, "{}", "application/json", 400, digits},
      {"form body", id, "code=1234", "application/x-www-form-urlencoded", 400,
       R"({"error":"Envie os dados como application/json."})"},
      {"two values", id, R"({"code":"1234"} {})", "application/json", 400, R"({"error":"JSON inválido."})"},
      {"too large", id, R"({"code":"1234","x":")" + std::string(32768, 'a') + "\"}", "application/json", 400,
       R"({"error":"JSON inválido."})"},
      {"path not a number", "abc", R"({"code":"1234"})", "application/json", 404, notFound},
      {"another courier's", std::to_string(hers), R"({"code":"1234"})", "application/json", 404, notFound},
      {"not yet dispatched", std::to_string(waiting), R"({"code":"1234"})", "application/json", 404, notFound},
  };
  for (const Case& c : cases) {
    const auto res = Code(ana, c.ticket, c.body, c.type);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(res.body, c.answer + "\n") << c.name;
  }
  const auto staff = Code(manager, id, R"({"code":"1234"})");
  EXPECT_EQ(staff.status, 403);
  EXPECT_EQ(staff.body, "{\"error\":\"Acesso negado.\"}\n");
  // None of these refusals reached iFood. They did not use up attempts either: the same ticket
  // still gets its full five below.
  EXPECT_EQ(Requests("verifyDeliveryCode"), 0u);

  // iFood's answers, then the local limit: five attempts per order in 300 s.
  fake.Script("verifyDeliveryCode", {200, {}, R"({"valid":false})"});
  // The fake gives its scripted answers in order, one per request. A 429 or 503 from iFood uses up
  // a local attempt just as a refused code does.
  fake.Script("verifyDeliveryCode", {429, {}, "{}"});
  fake.Script("verifyDeliveryCode", {503, {}, "{}"});
  fake.Script("verifyDeliveryCode", {200, {}, R"({"valid":false})"});
  fake.Script("verifyDeliveryCode", {200, {}, R"({"valid":false})"});
  // iFood's own 429 and the local limit share a status but not a text, so the second and sixth
  // entries show which side refused. A 503 from iFood becomes a 502 here.
  const std::vector<std::pair<int, std::string>> answers = {
      {422, R"({"error":"Código recusado pelo iFood. Confira os dígitos."})"},
      {429, R"({"error":"O iFood limitou as tentativas. Aguarde e tente de novo."})"},
      {502, R"({"error":"Não foi possível validar com o iFood. Tente de novo."})"},
      {422, R"({"error":"Código recusado pelo iFood. Confira os dígitos."})"},
      {422, R"({"error":"Código recusado pelo iFood. Confira os dígitos."})"},
      {429, R"({"error":"Muitas tentativas de código. Aguarde cinco minutos."})"},
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The number is above 65535, the highest port, so a port in the log cannot be mistaken for the
    // code in the search below.
    const auto res = Code(ana, id, R"({"code":"86420"})");
    EXPECT_EQ(res.status, answers[i].first) << i;
    EXPECT_EQ(res.body, answers[i].second + "\n") << i;
    // Index 5 is the sixth request, stopped by the local limit. Its Retry-After equals the 300 s
    // window.
    if (i == 5) {
      EXPECT_EQ(res.header.Get("Retry-After"), "300");
    }
  }
  EXPECT_EQ(Requests("verifyDeliveryCode"), 5u) << "the sixth attempt never reaches iFood";
  EXPECT_EQ(Query("SELECT coalesce(verified_at, 'no') FROM ifood_courier_assignments WHERE ticket_id = " + id), "no");
  EXPECT_EQ(logw.Text().find("86420"), std::string::npos) << "the code is never logged";
}

TEST_F(IFoodCourierRoutesTest, OneCodeCheckPerTicketAtATime) {
  Configure();
  const std::string id = std::to_string(Dispatched(1, ana.user.ID));
  // The 600 ms delay keeps the first check open, and its ticket key held, while the second request
  // is sent.
  fake.Script("verifyDeliveryCode", {200, {}, R"({"valid":true})", 600ms});
  // The first request needs its own thread because it blocks until iFood answers. If an assertion
  // ends the test early, the future's destructor still waits for the thread, so the captured id
  // outlives its use.
  auto first = std::async(std::launch::async, [&] { return Code(ana, id, R"({"code":"1234"})"); });
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Waiting for the call to arrive at the fake proves that the first check holds the ticket; a
  // fixed sleep would not. The 5 s deadline stops the test from hanging if the call never comes.
  while (fake.Requests("verifyDeliveryCode").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(Requests("verifyDeliveryCode"), 1u) << "the first check reached iFood";
  const auto second = Code(ana, id, R"({"code":"1234"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "{\"error\":\"Já existe uma validação em andamento.\"}\n");
  // The refused second request must leave the first one undisturbed: it still succeeds, and iFood
  // has seen a single call.
  EXPECT_EQ(first.get().status, 202);
  EXPECT_EQ(Requests("verifyDeliveryCode"), 1u);
}

TEST_F(IFoodCourierRoutesTest, StaffCheckADeliveryWithoutACourier) {
  Configure();
  // Without a courier there is no assignment for publishing to update, so this delivery starts
  // with no recorded dispatch time.
  const std::int64_t t = Dispatched(1, std::nullopt);
  corvanel::ifood::Context ctx;
  // Courier id 0 selects the staff's rules, where the order id must match the ticket's. Order 2
  // does not belong to this ticket, so the check stops before iFood is asked.
  EXPECT_THROW(verifyIFoodDeliveryCode(Context(), ctx, casa.ID, t, 0, ifoodOrder(2), "1234"), IFoodUnavailable)
      << "another order's id";
  verifyIFoodDeliveryCode(Context(), ctx, casa.ID, t, 0, ifoodOrder(1), "1234");
  // A row exists although no courier was ever assigned: courier_id is null, the dispatch time is
  // the ticket's external time, and the final 1 means verified_at is set.
  EXPECT_EQ(Query("SELECT coalesce(courier_id, 'none') || ' ' || dispatched_at || ' ' || (verified_at IS NOT NULL) "
                  "FROM ifood_courier_assignments"),
            "none 2026-12-16T05:20:00Z 1");
  verifyIFoodDeliveryCode(Context(), ctx, casa.ID, t, 0, ifoodOrder(1), "1234");
  EXPECT_EQ(Requests("verifyDeliveryCode"), 1u);
  EXPECT_EQ(Location(Assign(manager, std::to_string(t), "courier_id=" + std::to_string(ana.user.ID))),
            "/painel/ifood?ok=ifood-falha")
      << "a validated delivery is not handed to a courier";
  // Trimming leaves two digits. The delivery is already confirmed, yet the call fails, so the
  // format is checked before the shortcut for confirmed deliveries.
  EXPECT_THROW(verifyIFoodDeliveryCode(Context(), ctx, casa.ID, t, 0, ifoodOrder(1), " 12 "), IFoodCodeFormat);
}

TEST_F(IFoodCourierRoutesTest, TheCourierBoardListsOwnFleetDeliveries) {
  Configure();
  const std::int64_t mine = Dispatched(1, ana.user.ID);
  const std::int64_t hers = Dispatched(2, bia.user.ID);
  // Returns the ids in the order the board lists them, plus the rows themselves. The orders are
  // copied out of the parsed answer, which is a temporary.
  auto board = [&](const Login& who) {
    const auto res = Do("GET", "/api/pedidos-web/entregas", std::string(kHTTPS) + who.Cookie());
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::int64_t> ids;
    const nlohmann::json orders = nlohmann::json::parse(res.body)["orders"];
    for (const auto& o : orders) ids.push_back(o["id"].get<std::int64_t>());
    return std::make_pair(ids, orders);
  };
  const auto [own, rows] = board(ana);
  EXPECT_EQ(own, std::vector<std::int64_t>{mine});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["label"], "iFood #771");
  EXPECT_EQ(rows[0]["ifood"], true);
  EXPECT_EQ(rows[0]["ifoodAddress"], "Rua das Flores, 12");
  EXPECT_EQ(rows[0]["toCollectCents"], 1400);
  EXPECT_EQ(rows[0]["dispatchedAt"], "2026-12-16T05:20:00Z");
  // Until the delivery is confirmed the row has no such key at all, rather than a false value.
  EXPECT_FALSE(rows[0].contains("verified"));
  EXPECT_EQ(board(manager).first, (std::vector<std::int64_t>{mine, hers}));

  // The ticket itself stays dispatched; the courier's inactive account alone takes the row off the
  // manager's board.
  Deactivate(bia.user.ID);
  EXPECT_EQ(board(manager).first, std::vector<std::int64_t>{mine}) << "a deactivated courier's delivery leaves";

  const std::size_t before = Notices().size();
  // The ticket is stored before it is published, as the worker does it. The new status removes the
  // row from the board, and the notice tells the courier's page to catch up.
  const store::IFoodTicket done =
      st.ifoodTickets.UpsertIFoodTicket(Own(1, "CONCLUDED", "2026-12-16T05:40:00Z"), envClock()).Ticket;
  publishIFoodCourierTicket(Context(), done);
  ASSERT_EQ(Notices().size(), before + 1);
  EXPECT_EQ(Notices().back(), ana.user.ID) << "the courier hears that the order finished";
  EXPECT_TRUE(board(ana).first.empty());
}


// The mirror's commands announce the kitchen order and the courier's board
// once their write committed, and nothing when a unit around them rolls the
// write back.
TEST_F(IFoodCourierRoutesTest, MirrorCommandsAnnounceOnlyCommittedWrites) {
  Configure();
  // The subscription must exist before the commands run, or their events would be missed.
  auto sub = srv->Hub()->Subscribe(casa.ID);
  // Drains whatever is queued, so each call reports the events since the previous one and an empty
  // result means nothing new was sent.
  const auto kinds = [&] {
    std::vector<std::string> out;
    std::shared_ptr<const realtime::Event> ev;
    while (sub->TryReceive(ev) == realtime::Subscription::Status::Event) out.push_back(ev->Kind);
    return out;
  };
  // The same two commands run in both units, so the outcomes differ by rollback or commit alone.
  // The failing assertion would leave just this lambda, not the test.
  const auto commands = [&] {
    store::IFoodTicket t = Ticket(5, "CONFIRMED");
    t.StationID = station;
    ASSERT_TRUE(ifoodStoreTicket(Context(), st.ifoodTickets, t, envClock()).Kitchen);
    ifoodCourierNotice(Context(), casa.ID, ana.user.ID);
  };
  const auto tickets = [&] { return Query("SELECT COUNT(*) FROM ifood_tickets"); };

  // After the rollback neither the ticket row nor any announcement may remain; a notice sent early
  // would point the boards at an order that does not exist.
  EXPECT_TRUE(testing::ranInRolledBackUnit(st.Areas().work, commands));
  EXPECT_EQ(tickets(), "0");
  EXPECT_TRUE(kinds().empty());
  EXPECT_TRUE(Notices().empty());

  // Run commits when the lambda returns. The checks inside it see silence after both commands, and
  // those after it see the row and both events in the order the commands were called.
  st.Areas().work.Run([&] {
    commands();
    EXPECT_TRUE(kinds().empty()) << "nothing before the commit";
    EXPECT_TRUE(Notices().empty());
  });
  EXPECT_EQ(tickets(), "1");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"order", "web_order"})) << "the kitchen order, then the courier's board";
  EXPECT_EQ(Notices(), std::vector<std::int64_t>{ana.user.ID});
}

}  // namespace
}  // namespace corvanel::web::ifood
