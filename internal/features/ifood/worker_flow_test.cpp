// iFood end to end on the live server: events from the fake merchant API go
// through the worker to the staff panel, the kitchen display and the event
// stream, and the staff's and the kitchen's actions go back to iFood on the
// next pass. The clock is the tests', so every poll and pass is driven.

#include <gtest/gtest.h>

#include <string>

#include "features/ifood/runtime.h"
#include "features/ifood/worker.h"
#include "store/ifood_tickets_store.h"
#include "testing/features/ifood_worker_testing.h"

namespace corvanel::web::ifood {
namespace {

using namespace std::chrono_literals;
using Answer = ::corvanel::testing::FakeIFood::Answer;
using testing::ifoodEvent;
using testing::ifoodOrder;
using testing::kIFoodMerchant;
using testing::sseClient;

// A takeout order as iFood's detail gives it.
std::string OrderDetail(const std::string& order, const std::string& displayID, bool test = false) {
  // Amounts are decimal reais and must agree with each other: 2 × 7.00 gives the line total 14.00,
  // which is also the subtotal, the order amount and the prepaid sum, leaving pending at 0. `test`
  // becomes a bare JSON boolean, not a string.
  return R"({"id":")" + order + R"(","displayId":")" + displayID +
         R"(","orderType":"TAKEOUT","orderTiming":"IMMEDIATE","category":"FOOD","salesChannel":"IFOOD",)"
         R"("createdAt":"2026-12-16T11:59:00Z","isTest":)" +
         (test ? "true" : "false") + R"(,"merchant":{"id":")" + kIFoodMerchant +
         R"(","name":"Loja"},"customer":{"name":"Ana"},)"
         R"("items":[{"id":"cat-1","uniqueId":"line-1","name":"Coxinha","quantity":2,"unitPrice":7.00,)"
         R"("totalPrice":14.00}],"total":{"subTotal":14.00,"orderAmount":14.00},)"
         R"("payments":{"prepaid":14.00,"pending":0,"methods":[{"value":14.00,"currency":"BRL","type":"ONLINE",)"
         R"("method":"CREDIT","prepaid":true,"card":{"brand":"VISA"}}]},)"
         R"("takeout":{"mode":"DEFAULT","takeoutDateTime":"2026-12-16T12:40:00Z"}})";
}

// One polled event as JSON. The arguments are pasted in without escaping, so they must hold no
// quotes or backslashes; the merchant is always the configured one.
std::string EventJSON(const std::string& id, const std::string& order, const std::string& code,
                      const std::string& fullCode, const std::string& at) {
  return R"({"id":")" + id + R"(","code":")" + code + R"(","fullCode":")" + fullCode + R"(","orderId":")" + order +
         R"(","merchantId":")" + kIFoodMerchant + R"(","createdAt":")" + at + R"(","salesChannel":"IFOOD"})";
}

// Drives the server from outside: iFood's side through the fake's events and scripted answers, the
// staff's and the kitchen's side through HTTP requests. Results are read back from pages, the
// ticket store, plain SQL and the requests the fake recorded.
class IFoodFlowTest : public testing::ifoodWorkerTest {
 protected:
  // Hands event `n` of `order` to the fake and runs the next poll (and the
  // pass after it).
  void Deliver(int n, const std::string& order, const std::string& code, const std::string& fullCode,
               const std::string& at) {
    // The id is passed twice, once for the fake's own bookkeeping and once inside the JSON the
    // worker reads; both must be the same.
    fake.AddEvent(ifoodEvent(n), kIFoodMerchant, EventJSON(ifoodEvent(n), order, code, fullCode, at));
    NextPoll();
  }
  // Moves the clock to the next poll.
  void NextPoll() {
    // Ticks until the count of polling requests changes, so callers need not know which delay the
    // last outcome chose. The bound of 200 makes a worker that stopped polling fail the test
    // instead of hanging it; at one pass every 2 s that is 400 s, beyond the 300 s wait after
    // refused credentials.
    const std::size_t polls = Requests("polling");
    for (int i = 0; i < 200 && Requests("polling") == polls; ++i) Tick();
    // Compares with "greater than" because one poll may send two requests, as after a 401. The
    // ASSERT macros need a function returning void; the helpers that return a value use EXPECT or
    // ADD_FAILURE instead.
    ASSERT_GT(Requests("polling"), polls);
  }

  // Returns the body even when the status check fails, so the caller's own text checks still run
  // and print the page.
  std::string Panel(const Login& who) {
    auto res = Do("GET", "/painel/ifood", std::string(kHTTPS) + who.Cookie());
    EXPECT_EQ(res.status, 200) << res.body;
    return res.body;
  }
  // Posts a panel action with the login's CSRF token. The answer goes back unchecked, since
  // callers test the 303 and its Location themselves. `value` is left out of the form when empty
  // and is not URL-encoded, so pass plain characters only.
  httpd::testing::Response Act(const Login& who, std::int64_t ticket, const std::string& action,
                               const std::string& value = "") {
    std::string form = "csrf_token=" + who.session.CSRFToken;
    if (!value.empty()) form += "&value=" + value;
    return Do("POST", "/painel/ifood/" + std::to_string(ticket) + "/" + action,
              std::string(kHTTPS) + who.Cookie() + kForm, form);
  }
  // Finds the local ticket id by iFood's order id, scanning the establishment's tickets. A missing
  // ticket records a failure and yields 0, after which the test still runs on.
  std::int64_t TicketOf(const std::string& order) {
    for (const store::IFoodTicket& t : st.ifoodTickets.IFoodTickets(casa.ID)) {
      if (t.ExternalID == order) return t.ID;
    }
    ADD_FAILURE() << "no ticket for " << order;
    return 0;
  }
  // Acts as the kitchen display's device, not as a staff login, on the kitchen order's id rather
  // than the ticket's.
  std::string Kitchen(const std::string& device, std::int64_t order, const std::string& action) {
    auto res = Do("POST", "/api/kds/" + kitchen + "/orders/" + std::to_string(order) + "/" + action,
                  DeviceHeaders(device) + "Content-Type: application/json\r\n", "{}");
    EXPECT_EQ(res.status, 200) << action << ": " << res.body;
    return res.body;
  }
  // The value is taken out within the same expression, while the connection acquired for it is
  // still held. Both SQL helpers expect a query that gives one row and read its first column.
  std::string Text(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getString(); }
  std::int64_t Count(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  // Adds the poll's and the pass's warnings, so 0 means neither kind of failure was logged since
  // the server started.
  std::size_t Warnings() {
    return logw.Lines(std::string(kIFoodPollFailed)).size() + logw.Lines(std::string(kIFoodPassIncomplete)).size();
  }
};

TEST_F(IFoodFlowTest, AnOrderGoesFromThePanelToTheKitchenAndItsActionsBackToIFood) {
  // The iFood station prints automatically (on a printer nobody listens to).
  Exec("INSERT INTO printers (id, establishment_id, name, host, port) VALUES (1, " + std::to_string(casa.ID) +
       ", 'Cozinha', '127.0.0.1', 1)");
  // The route's last column, `auto`, is 1: this is what makes the new kitchen order a candidate
  // for automatic printing further down.
  Exec("INSERT INTO printer_routes (station_id, establishment_id, printer_id, auto) VALUES (" +
       std::to_string(station) + ", " + std::to_string(casa.ID) + ", 1, 1)");
  // The worker polls at once when enabled and finds nothing. The order detail is set before the
  // event is delivered, because the pass after the poll reads it; a missing detail would fail the
  // event and put it off by 10 s.
  Enable();
  const std::string order = ifoodOrder(1);
  fake.SetOrder(order, OrderDetail(order, "4321"));
  Deliver(1, order, "PLC", "PLACED", "2026-12-16T12:00:01Z");
  const std::int64_t ticket = TicketOf(order);
  const std::string id = std::to_string(ticket);

  const Login waiter = SignIn("waiter");
  std::string page = Panel(waiter);
  EXPECT_NE(page.find("Pedido iFood #4321"), std::string::npos) << page;
  EXPECT_NE(page.find("iFood: <strong>Aguardando aceite</strong>"), std::string::npos);
  EXPECT_NE(page.find(R"(<button type="submit" class="ui primary button">Aceitar pedido</button>)"), std::string::npos);

  // The staff's confirmation is queued, audited and sent on the next pass.
  auto res = Act(waiter, ticket, "confirm");
  EXPECT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/painel/ifood?ok=ifood-acao");
  auto shown = Do("GET", "/painel/ifood?ok=ifood-acao", std::string(kHTTPS) + waiter.Cookie());
  EXPECT_NE(shown.body.find("Solicitação registrada. A situação do pedido muda quando o iFood confirmar."),
            std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'ifood.confirm' AND target = '" + id + "'"), 1);
  // The action only queued a command. No request may leave before the next pass, which the
  // following tick brings.
  EXPECT_EQ(Requests("confirm"), 0u);
  Tick();
  const auto confirms = fake.Requests("confirm");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].method, "POST");
  EXPECT_EQ(confirms[0].path, "/order/v1.0/orders/" + order + "/confirm");
  page = Panel(waiter);
  // The command is sent but the ticket's status has not changed, so the button stays visible and
  // disabled until iFood's own event arrives.
  EXPECT_NE(page.find(R"(<button type="submit" class="ui primary button" disabled>Aceitar pedido</button>)"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Aguardando confirmação do iFood"), std::string::npos);

  // iFood confirms: the mirror is created and announced.
  sseClient events(addr, "/api/events", std::string(kHTTPS) + waiter.Cookie());
  // The stream is opened, and its opening snapshot consumed, before the confirmation is delivered.
  // The next event read is then the one announcing the new kitchen order.
  ASSERT_EQ(events.status, 200);
  ASSERT_EQ(events.NextEvent()->name, "snapshot");
  Deliver(2, order, "CFM", "CONFIRMED", "2026-12-16T12:00:30Z");
  const store::IFoodTicket confirmed = st.ifoodTickets.IFoodTicket(casa.ID, ticket);
  // OrderID is empty until the store creates the kitchen order, so it is checked before being
  // dereferenced.
  ASSERT_TRUE(confirmed.OrderID);
  const std::int64_t mirror = *confirmed.OrderID;
  auto ev = events.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "order");
  EXPECT_NE(ev->data.find("\"iFood #4321\""), std::string::npos) << ev->data;
  EXPECT_NE(ev->data.find("\"id\":" + std::to_string(mirror)), std::string::npos) << ev->data;
  // Marked for the station's automatic printing (the printing hook may have
  // turned the mark into its ticket already).
  const std::string m = std::to_string(mirror);
  // Both counts come from one statement, so a mark turning into a print job between two reads
  // cannot be missed.
  EXPECT_GE(Count("SELECT (SELECT count(*) FROM print_order_marks WHERE order_id = " + m +
                  ") + (SELECT count(*) FROM print_jobs WHERE kind = 'ticket' AND order_id = " + m + ")"),
            1);

  const std::string device = RoomSession();
  auto snapshot = Do("GET", "/api/kds/" + kitchen + "/orders", std::string(kHTTPS) + device);
  ASSERT_EQ(snapshot.status, 200);
  EXPECT_NE(snapshot.body.find("\"id\":" + std::to_string(mirror)), std::string::npos) << snapshot.body;
  EXPECT_NE(snapshot.body.find("\"status\":\"pending\""), std::string::npos);

  // The kitchen starts and finishes it: iFood hears of both.
  Kitchen(device, mirror, "start");
  // One tick is enough: the pass synchronises the kitchen before it sends commands, so the "start"
  // queued by the synchronisation leaves in the same pass.
  Tick();
  const auto starts = fake.Requests("startPreparation");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].path, "/order/v1.0/orders/" + order + "/startPreparation");
  // The kitchen order is still being prepared in this second pass, yet no second command may be
  // queued for it.
  Tick();
  EXPECT_EQ(Requests("startPreparation"), 1u) << "queued once";

  fake.Script("readyToPickup", {405, {{"Allow", "PUT"}}, ""});
  Kitchen(device, mirror, "ready");
  Tick();
  const auto ready = fake.Requests("readyToPickup");
  // The 405 names PUT in its Allow header, and the request is repeated with that method within the
  // same pass: first POST, then PUT.
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].method, "POST");
  EXPECT_EQ(ready[1].method, "PUT");

  // iFood cancels: the mirror closes and the panel says so.
  Deliver(3, order, "CAN", "CANCELLED", "2026-12-16T12:05:00Z");
  EXPECT_EQ(Text("SELECT status FROM orders WHERE id = " + std::to_string(mirror)), "cancelled");
  EXPECT_EQ(Text("SELECT close_reason FROM orders WHERE id = " + std::to_string(mirror)), "ifood_cancelled");
  EXPECT_NE(Panel(waiter).find("iFood: <strong>Cancelado</strong>"), std::string::npos);
  // Covers the whole flow, including the 405, which was answered by the second request and so is
  // no failure of the pass.
  EXPECT_EQ(Warnings(), 0u);
}

TEST_F(IFoodFlowTest, AFailedCancellationCanBeAskedAgain) {
  Enable();
  const std::string order = ifoodOrder(1);
  fake.SetOrder(order, OrderDetail(order, "55"));
  Deliver(1, order, "PLC", "PLACED", "2026-12-16T12:00:01Z");
  const std::int64_t ticket = TicketOf(order);
  const Login manager = SignIn("manager");

  // The value 501 travels from the form through the queued command into the request body checked
  // below.
  auto res = Act(manager, ticket, "cancel", "501");
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/painel/ifood?ok=ifood-acao");
  // The request has to go out before iFood's refusal is delivered, because that event only marks a
  // cancel already sent as failed.
  Tick();
  const auto asked = fake.Requests("requestCancellation");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].body.find("501"), std::string::npos) << asked[0].body;

  Deliver(2, order, "CARF", "CANCELLATION_REQUEST_FAILED", "2026-12-16T12:10:00Z");
  const std::string page = Panel(manager);
  // The cancel link is offered again, so the failed command no longer blocks a new one.
  EXPECT_NE(page.find(R"(href="/painel/ifood/)" + std::to_string(ticket) + R"(/cancelar">Cancelar pedido</a>)"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Falhou. Você pode tentar de novo."), std::string::npos);
}

TEST_F(IFoodFlowTest, TheConnectionLineFollowsThePolls) {
  ifoodRuntime& rt = Enable();
  const Login waiter = SignIn("waiter");

  // One event iFood sends malformed is refused while the good one is stored
  // and applied: the poll reads as failed.
  const std::string order = ifoodOrder(1);
  fake.SetOrder(order, OrderDetail(order, "61"));
  // Built like the good event except for its id and a time one second earlier, and handed out by
  // the same poll.
  fake.AddEvent("bad-event", kIFoodMerchant, EventJSON("bad-event", order, "PLC", "PLACED", "2026-12-16T12:00:00Z"));
  Deliver(1, order, "PLC", "PLACED", "2026-12-16T12:00:01Z");
  // The refused event alone decides the state, although the good one was stored; the page below
  // shows both outcomes together.
  EXPECT_EQ(rt.pollState.load(), ifoodPollFailed);
  std::string page = Panel(waiter);
  EXPECT_NE(page.find("A última consulta de eventos falhou. O sistema tentará de novo."), std::string::npos) << page;
  EXPECT_NE(page.find("Pedido iFood #61"), std::string::npos);

  // A test order met in production is left out and flagged.
  const std::string test = ifoodOrder(2);
  // `true` marks it as a test order. The event is done without storing a ticket, and the runtime
  // only remembers that an order of the other environment was met.
  fake.SetOrder(test, OrderDetail(test, "62", true));
  Deliver(2, test, "PLC", "PLACED", "2026-12-16T12:01:00Z");
  page = Panel(waiter);
  EXPECT_NE(page.find("Chegou um evento de pedido de outro ambiente. Confira a loja e as credenciais configuradas."),
            std::string::npos);
  EXPECT_EQ(page.find("Pedido iFood #62"), std::string::npos);

  // iFood refuses the credentials.
  fake.Script("polling", {401, {}, ""});
  // Scripted twice because a poll asks again after a first 401; with a single one the second
  // request would succeed and the poll would not count as refused.
  fake.Script("polling", {401, {}, ""});
  NextPoll();
  EXPECT_NE(Panel(waiter).find("O iFood recusou as credenciais ou o acesso à loja configurada."), std::string::npos);
}

}  // namespace
}  // namespace corvanel::web::ifood
