// The staff bill API through the real server: what each change answers,
// publishes (streams and bill hooks) and audits, what refusals leave behind
// (nothing), the Pix code of a bill and the minute's bill expiry.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calls/service.h"
#include "env/system.h"
#include "events/bus.h"
#include "features/bills/bills_internal.h"
#include "features/bills/bills_web.h"
#include "features/calls/calls.h"
#include "pix/pix.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "store/cash.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "testing/web/owned.h"

namespace corvanel::web::bills {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::liveServerTest;
using testing::sseClient;

// The text ends in CRLF because Staff puts it last in the header block and callers append further
// header lines, such as an Idempotency-Key, straight after it.
constexpr const char* kJSON = "Content-Type: application/json\r\n";

// The bill hooks that ran, and the bill changes announced on the bus, as
// "event:bill id", in order.
std::mutex hookMu;
// Filled through the events::Later queue, so an entry can appear after the request that caused it
// was answered. Tests wait for it with Eventually before they compare.
std::vector<std::string> hookRuns;
// Filled by the BillChanged event itself, not by the queued hook, so the unit of work test reads
// it without waiting. Both vectors are touched only under hookMu.
std::vector<std::string> announced;

// Runs the bill module in a live server with one table and one dish of 5000 cents, the base of the
// amounts in the tests. Server requests go through Staff; Order, Ready and exec change the
// database directly and so cause no bill event, hook or audit entry of their own.
class BillsAPITest : public liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    // The module list outlives a single test. Adding the subscribers again in each SetUp would
    // record every hook and announcement several times, and the exact list comparisons would fail.
    static bool registered = false;
    if (!registered) {
      registered = true;
      testing::testModules().push_back([](Registrar& r) {
        // registerBills queues this wrapper for each BillChanged, with the event's word as its
        // name. An opened bill with id 7 is recorded here as "opened:7".
        r.Bus().Subscribe<events::Later<BillChanged>>([](const events::Later<BillChanged>& e) {
          std::lock_guard lock(hookMu);
          hookRuns.push_back(e.name + ":" + std::to_string(e.event.bill.ID));
        });
        r.Bus().Subscribe<BillChanged>([](const BillChanged& e) {
          std::lock_guard lock(hookMu);
          announced.push_back(e.event + ":" + std::to_string(e.bill.ID));
        });
      });
    }
    {
      // The two lists are globals, so entries of the previous test in this process would otherwise
      // still be there when a test compares a whole list.
      std::lock_guard lock(hookMu);
      hookRuns.clear();
      announced.clear();
    }
    table = st.Areas().tables.CreateTable(casa.ID, "Mesa 4");
    st.Areas().establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersEnabled = true; });
    // The menu is written as plain rows. The item finds its category by the highest id, which is
    // the row inserted just before it.
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + id(casa.ID) + ", 'Pratos')");
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + id(casa.ID) +
         ", (SELECT MAX(id) FROM menu_categories), 'Prato', 5000)");
    // The item just inserted has the highest id; Order uses it for each guest order.
    dish = Scalar("SELECT MAX(id) FROM menu_items");
  }

  static std::string id(std::int64_t v) { return std::to_string(v); }
  // The writer connection is held for this one statement and given back at the end of the line, so
  // exec can be called between requests without blocking the server's own writes.
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  // Reads the first column of the first row. A query without a row throws and a NULL reads as 0,
  // so callers ask for a count, a sum, a MAX or a row they know exists.
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  // The audit entries, oldest first, as "action|target|detail".
  std::vector<std::string> Audit() {
    // The statement is declared after the connection and is therefore destroyed first, before the
    // connection goes back to its pool.
    std::vector<std::string> rows;
    auto conn = database->Writer().Acquire();
    SQLite::Statement q(*conn, "SELECT action || '|' || target || '|' || detail FROM audit_log ORDER BY id");
    while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
    return rows;
  }
  std::vector<std::string> Hooks() {
    // The copy is made under the lock, so the caller can compare it while the server goes on
    // appending.
    std::lock_guard lock(hookMu);
    return hookRuns;
  }
  std::vector<std::string> Announced() {
    std::lock_guard lock(hookMu);
    return announced;
  }
  template <class F>
  static bool Eventually(F done) {
    // Tries 500 times with 10 ms between, so it gives up after roughly five seconds, but returns
    // at once when the condition holds. It suits things that must happen; that nothing happens is
    // shown with a timed NextEvent instead.
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A guest order of one dish on the table; with bills on, it opens the
  // table's bill or joins the open one.
  store::OrderView Order(std::int64_t tableID) {
    // Goes to the store and not through the API, so the bill it opens or joins is neither
    // announced nor audited. One dish makes the order worth 5000 cents.
    return st.Areas().orders.CreateOrder({}, casa.ID, tableID,
                                         store::OrderInput{.Items = {{.ItemID = dish, .Quantity = 1}}},
                                         env::SystemNow());
  }
  void Ready(std::int64_t orderID) {
    // Items and order are both set, so that the two levels agree. The close test uses this to have
    // an order that closing the bill turns into a delivered one.
    exec("UPDATE order_items SET status = 'ready' WHERE order_id = " + id(orderID));
    exec("UPDATE orders SET status = 'ready' WHERE id = " + id(orderID));
  }

  // A staff request over HTTPS with the login's cookie and CSRF token.
  httpd::testing::Response Staff(const Login& who, const std::string& method, const std::string& path,
                                 const std::string& body = "", const std::string& headers = kJSON) {
    // The headers argument replaces the default content type instead of adding to it. A caller
    // that sends an extra header passes kJSON along with it, and each header line must end in
    // CRLF.
    return Do(method, path,
              std::string(kHTTPS) + who.Cookie() + "X-CSRF-Token: " + who.session.CSRFToken + "\r\n" + headers, body);
  }

  store::Table table;
  std::int64_t dish = 0;
};

TEST_F(BillsAPITest, OpenPublishesAndAuditsOnceAndAnAdoptedOrderIsPublished) {
  Start();
  const Login m = SignIn("manager");
  sseClient events(addr, "/api/events", std::string(kHTTPS) + m.Cookie());
  ASSERT_EQ(events.status, 200);
  // A new stream starts with a snapshot. It has to be read first, or the next event checked would
  // be the snapshot and not the bill.
  ASSERT_EQ(events.NextEvent()->name, "snapshot");
  const std::string path = "/api/tables/" + id(table.ID) + "/bill";

  // The table has no orders yet, so this bill starts with empty items and a total of 0.
  auto res = Staff(m, "POST", path, R"({"people":2})");
  ASSERT_EQ(res.status, 200) << res.body;
  const json bill = json::parse(res.body)["bill"];
  EXPECT_EQ(bill["status"], "open");
  EXPECT_EQ(bill["people"], 2);
  EXPECT_EQ(bill["tableLabel"], "Mesa 4");
  EXPECT_EQ(bill["items"], json::array());
  EXPECT_EQ(bill["payments"], json::array());
  EXPECT_TRUE(bill["closedAt"].is_null());
  const std::int64_t billID = bill["id"];

  auto ev = events.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "bill");
  // Compared as text, so the order of the keys counts as well. The sector is part of the internal
  // event data but is not sent to the browser.
  EXPECT_EQ(ev->data, R"({"billId":)" + id(billID) + R"(,"tableId":)" + id(table.ID) +
                          R"(,"status":"open","totalCents":0,"balanceCents":0})");
  // Only the handler's own entry: the core audits nothing on these paths.
  EXPECT_EQ(Audit(), std::vector<std::string>{"bill.open|" + id(billID) + "|mesa=Mesa 4 pessoas=2"});
  // The hook is queued and can run after the answer, hence the wait. Comparing the whole list also
  // shows that opening ran just one hook.
  EXPECT_TRUE(Eventually([&] { return Hooks() == std::vector<std::string>{"opened:" + id(billID)}; }));

  // The open bill is returned as it is; nothing is published or audited.
  auto again = Staff(m, "POST", path, R"({"people":5})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["bill"]["id"], billID);
  // The 5 in the request is ignored: the head count of an open bill changes through the update
  // route, not by opening it again.
  EXPECT_EQ(json::parse(again.body)["bill"]["people"], 2);
  // Waiting 300 ms without an event is the proof that nothing was published. It also leaves the
  // stream empty, so the next event read belongs to the next step.
  EXPECT_FALSE(events.NextEvent(300ms));

  // An open order that lost its bill link is adopted: the larger total is
  // published as an update, still without an audit entry.
  const store::OrderView loose = Order(table.ID);
  // Order joined the open bill inside the store; clearing the link makes the order unbilled again,
  // which is the state the next request has to repair.
  exec("UPDATE orders SET bill_id = NULL WHERE id = " + id(loose.ID));
  // An empty body is accepted on this route. The head count then defaults to 1 in the handler, but
  // that matters only when a bill is created.
  auto adopted = Staff(m, "POST", path, "");
  ASSERT_EQ(adopted.status, 200) << adopted.body;
  EXPECT_EQ(json::parse(adopted.body)["bill"]["totalCents"], 5000);
  ev = events.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "bill");
  EXPECT_EQ(json::parse(ev->data)["totalCents"], 5000);
  // Two entries are expected by now: the opening and the adoption. Waiting for the count first
  // makes the following look at the last entry reliable.
  EXPECT_TRUE(Eventually([&] { return Hooks().size() == 2; }));
  EXPECT_EQ(Hooks().back(), "updated:" + id(billID));
  EXPECT_EQ(Audit().size(), 1u);

  // Changes: an empty one is neither published nor audited.
  const std::string billPath = "/api/bills/" + id(billID);
  // The handler still calls the store with an empty patch and answers the bill, but skips the
  // audit entry because none of the three fields was sent.
  ASSERT_EQ(Staff(m, "POST", billPath, "{}").status, 200);
  EXPECT_FALSE(events.NextEvent(300ms));
  auto changed = Staff(m, "POST", billPath, R"({"serviceEnabled":false,"people":4})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(json::parse(changed.body)["bill"]["people"], 4);
  ev = events.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "bill");
  // The detail follows the handler's fixed order, head count, service, couvert, and not the order
  // of the request, which sent serviceEnabled first.
  EXPECT_EQ(Audit().back(), "bill.update|" + id(billID) + "|pessoas=4 taxa=retirado");
  EXPECT_EQ(Audit().size(), 2u);
}

TEST_F(BillsAPITest, PaymentsAnswerChangeReplayByKeyAndRefuseAboveTheBalance) {
  Start();
  const Login waiter = SignIn("waiter");
  Order(table.ID);
  // Works without a condition because the order above opened the only bill in the database.
  const std::int64_t billID = Scalar("SELECT id FROM bills");
  const std::string path = "/api/bills/" + id(billID) + "/payments";
  // On a bill of 5000: the tendered 5000 less 4200 and the tip of 300 leaves 500 change. The tip
  // does not pay the bill, so the balance is 5000 - 4200 = 800.
  const std::string cash = R"({"method":"cash","amountCents":4200,"tipCents":300,"tenderedCents":5000})";
  const std::string key = "Idempotency-Key: chave-de-envio-0001\r\n";

  auto first = Staff(waiter, "POST", path, cash, std::string(kJSON) + key);
  ASSERT_EQ(first.status, 200) << first.body;
  const json paid = json::parse(first.body);
  EXPECT_EQ(paid["changeCents"], 500);
  EXPECT_EQ(paid["payment"]["tenderedCents"], 5000);
  EXPECT_EQ(paid["bill"]["balanceCents"], 800);
  const std::int64_t paymentID = paid["payment"]["id"];
  EXPECT_EQ(Audit(), std::vector<std::string>{"bill.payment|" + id(billID) + "|pagamento=" + id(paymentID) +
                                              " forma=cash valor=42,00 gorjeta=3,00"});

  // Same key and same body: the idempotency wrapper around the payment route answers with the
  // stored response, so there is no second payment. The audit count at the end shows that the
  // handler did not write again either.
  auto replay = Staff(waiter, "POST", path, cash, std::string(kJSON) + key);
  ASSERT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, first.body);
  EXPECT_EQ(replay.header.Get("Idempotent-Replayed"), "true");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bill_payments"), 1);

  // A tendered amount is kept for cash only.
  auto pixPay = Staff(waiter, "POST", path, R"({"method":"pix","amountCents":100,"tenderedCents":500})");
  ASSERT_EQ(pixPay.status, 200) << pixPay.body;
  EXPECT_TRUE(json::parse(pixPay.body)["payment"]["tenderedCents"].is_null());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bill_payments WHERE tendered_cents IS NULL"), 1);

  // Refused: one cent above the balance; a key of 15 characters.
  auto over = Staff(waiter, "POST", path, R"({"method":"debit","amountCents":701})");
  EXPECT_EQ(over.status, 409);
  // The line feed stands in its own ordinary literal because a raw string would keep the backslash
  // and the n as two characters.
  EXPECT_EQ(over.body, R"({"code":"over_balance","error":"O valor passa do saldo da conta.","balanceCents":700})" "\n");
  // The amount of 7 would fit the balance of 700, so the key is the only reason for the refusal.
  auto badKey = Staff(waiter, "POST", path, R"({"method":"debit","amountCents":7})",
                      std::string(kJSON) + "Idempotency-Key: abcdefghijklmno\r\n");
  EXPECT_EQ(badKey.status, 400);
  EXPECT_EQ(json::parse(badKey.body)["code"], "invalid_idempotency_key");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bill_payments"), 2);
  // Two entries for five requests: the cash and the Pix payment. The replay and both refusals add
  // none.
  EXPECT_EQ(Audit().size(), 2u);
  // The order opened the bill inside the store: only the payments ran hooks.
  EXPECT_TRUE(Eventually([&] { return Hooks().size() == 2; }));
  EXPECT_EQ(Hooks().front(), "payment:" + id(billID));
}

// The issue's tip at the limit (2^53 − 1), through the API: one is taken on
// a bill; a second on the same bill, or one that would take an open shift's
// totals past the limit, is refused as an invalid tip or amount with a text
// that says why, and nothing is stored, published or audited.
TEST_F(BillsAPITest, PaymentsPastTheMoneyLimitAreRefusedAsInvalidInput) {
  Start();
  const Login waiter = SignIn("waiter");
  const Login m = SignIn("manager");
  const std::string tipRefusal =
      R"({"code":"invalid","field":"tipCents","error":"Esta gorjeta deixaria os totais da conta ou do caixa acima do )"
      R"(limite do sistema. Confira o valor digitado."})" "\n";
  const std::string amountRefusal =
      R"({"code":"invalid","field":"amountCents","error":"Este valor deixaria os totais da conta ou do caixa acima )"
      R"(do limite do sistema. Confira o valor digitado."})" "\n";
  // Each call makes a new table with a bill of 5000 and returns its payments path. The newest bill
  // has the highest id, so the lookup must come right after the order.
  auto billOf = [&](const char* label) {
    const store::Table t = st.Areas().tables.CreateTable(casa.ID, label);
    Order(t.ID);
    return "/api/bills/" + id(Scalar("SELECT MAX(id) FROM bills")) + "/payments";
  };

  // An open shift: the tip, then the amount, past its totals.
  const std::int64_t shift =
      st.Areas().cash.OpenCash(casa.ID, 0, m.user.ID, env::SystemNow() - 1min).ID;
  const std::string shifted = billOf("Mesa 12");
  // 5000 plus a tip of 9007199254740991 passes the limit by 5000 in the shift's totals. The
  // refusal names the tip because the amount alone would fit.
  auto tip = Staff(waiter, "POST", shifted, R"({"method":"cash","amountCents":5000,"tipCents":9007199254740991})");
  EXPECT_EQ(tip.status, 400);
  EXPECT_EQ(tip.body, tipRefusal);
  // The tip is the limit less 5000: 9007199254735991 + 5000 = 9007199254740991. The shift is now
  // filled exactly to the limit, which is still accepted.
  ASSERT_EQ(Staff(waiter, "POST", shifted, R"({"method":"cash","amountCents":5000,"tipCents":9007199254735991})")
                .status,
            200);
  // A fresh bill with room for the payment, but the shift has none left, so a single cent is
  // refused. Without a tip the refusal names the amount.
  auto amount = Staff(waiter, "POST", billOf("Mesa 13"), R"({"method":"pix","amountCents":1})");
  EXPECT_EQ(amount.status, 400);
  EXPECT_EQ(amount.body, amountRefusal);
  // The shift has to be closed before the next part, or its full totals would refuse the payments
  // there and hide the limit of the bill itself.
  st.Areas().cash.CloseCash(casa.ID, shift, store::CashCloseInput{{{"cash", 0}}, ""}, m.user.ID,
                            env::SystemNow());

  // No shift, and Pix (no loose cash): the tips of one bill.
  const std::string first = billOf("Mesa 11");
  auto ok = Staff(waiter, "POST", first, R"({"method":"pix","amountCents":1000,"tipCents":9007199254740991})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body)["bill"]["tipCents"], 9007199254740991);
  // The second 1000 fits the balance of 4000, so only the tip can be refused: one cent on top of a
  // bill whose tips already stand at the limit.
  auto second = Staff(waiter, "POST", first, R"({"method":"pix","amountCents":1000,"tipCents":1})");
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, tipRefusal);

  // One accepted payment from each part; the three refused ones left no row, audit entry or hook.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bill_payments"), 2);
  EXPECT_EQ(Audit().size(), 2u);
  EXPECT_TRUE(Eventually([&] { return Hooks().size() == 2; }));
}

TEST_F(BillsAPITest, CloseNeedsAZeroBalanceThenPublishesBillOrderAndCallInOrder) {
  Start();
  const Login m = SignIn("manager");
  const store::OrderView o = Order(table.ID);
  Ready(o.ID);
  const std::int64_t billID = Scalar("SELECT id FROM bills");
  const std::string bill = "/api/bills/" + id(billID);
  auto pay = Staff(m, "POST", bill + "/payments", R"({"method":"cash","amountCents":5000})");
  ASSERT_EQ(pay.status, 200) << pay.body;
  const std::int64_t paymentID = json::parse(pay.body)["payment"]["id"];
  // The bill was fully paid with 5000. The discount lowers the total to 4500, so the balance
  // becomes -500 and the close is refused for being overpaid, not only for being unpaid.
  ASSERT_EQ(Staff(m, "POST", bill + "/discount", R"({"discountCents":500,"reason":"cortesia"})").status, 200);

  auto refused = Staff(m, "POST", bill + "/close", "");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body,
            R"({"code":"balance","error":"Para fechar, o saldo da conta precisa ser zero.","balanceCents":-500})" "\n");

  // The overpayment is undone by voiding the 5000 and paying the exact 4500, which brings the
  // balance to 0.
  ASSERT_EQ(Staff(m, "POST", bill + "/payments/" + id(paymentID) + "/void", R"({"reason":"troco errado"})").status,
            200);
  ASSERT_EQ(Staff(m, "POST", bill + "/payments", R"({"method":"pix","amountCents":4500})").status, 200);
  // The guest's call for the bill, left open on purpose so that the close has a call to complete.
  srv->Service<corvanel::calls::Service>().Request(table.PublicToken, "bill", nullptr);

  // Everything published for the establishment, in publishing order.
  auto published = srv->Hub()->Subscribe(casa.ID);
  auto closed = Staff(m, "POST", bill + "/close", "{}");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(json::parse(closed.body)["bill"]["status"], "closed");
  std::vector<std::string> seen;
  std::shared_ptr<const realtime::Event> ev;
  // TryReceive does not wait. The loop relies on the close having published all its events before
  // it answered, and ends when the queue is empty.
  while (published->TryReceive(ev) == realtime::Subscription::Status::Event) {
    if (ev->Kind == "bill") seen.push_back("bill:" + std::any_cast<BillEventData>(ev->Data).status);
    if (const auto* o = realtime::RecordOf<store::OrderView>(*ev))
      seen.push_back("order:" + o->Status + ":" + id(o->ID));
    if (const auto* c = realtime::RecordOf<store::CallView>(*ev)) seen.push_back("call:" + c->Status + ":" + c->Type);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"bill:closed", "order:delivered:" + id(o.ID), "call:done:bill"}));
  const std::vector<std::string> audit = Audit();
  EXPECT_EQ(audit.back(), "bill.close|" + id(billID) +
                              "|total=45,00 pago=45,00 gorjeta=0,00 pedidos_entregues=1 chamados_concluidos=1");
  // The entries so far are payment, discount, void, second payment and close. The refused close
  // wrote none, or these positions would shift.
  EXPECT_EQ(audit.at(1), "bill.discount|" + id(billID) + "|desconto=5,00 aplicado=5,00");
  // The amount comes from the bill the store returned, where a voided payment is still listed:
  // 5000 cents are written as 50,00.
  EXPECT_EQ(audit.at(2), "bill.payment_void|" + id(billID) + "|pagamento=" + id(paymentID) + " forma=cash valor=50,00");
  EXPECT_TRUE(Eventually([&] { return !Hooks().empty() && Hooks().back() == "closed:" + id(billID); }));

  const json closedList = json::parse(Staff(m, "GET", "/api/bills?status=closed").body);
  ASSERT_EQ(closedList["bills"].size(), 1u);
  EXPECT_EQ(closedList["bills"][0]["id"], billID);
  EXPECT_EQ(closedList["bills"][0]["totalCents"], 4500);
  // A form such as 2025-03-09T10:00:00Z has 20 characters; fractions of a second would make it
  // longer.
  EXPECT_EQ(closedList["serverTime"].get<std::string>().size(), 20u);  // whole seconds
  // Without a status the route lists the open bills, and the only bill has just been closed.
  EXPECT_EQ(json::parse(Staff(m, "GET", "/api/bills").body)["bills"], json::array());
}

TEST_F(BillsAPITest, RefusedRequestsAnswerAndLeaveNothing) {
  Start();
  const Login m = SignIn("manager");
  const Login waiter = SignIn("waiter");
  const Login courier = SignIn("courier");
  Order(table.ID);
  const std::int64_t billID = Scalar("SELECT id FROM bills");
  const store::Table other = st.Areas().tables.CreateTable(casa.ID, "Mesa 9");
  Order(other.ID);
  // A second open bill serves the case that voids the first bill's payment under this bill's path.
  // The payment exists but belongs to another bill, so the answer is 404.
  const std::int64_t otherBill = Scalar("SELECT MAX(id) FROM bills");
  const store::Table empty = st.Areas().tables.CreateTable(casa.ID, "Mesa 10");
  const std::string bill = "/api/bills/" + id(billID);
  auto pay = Staff(m, "POST", bill + "/payments", R"({"method":"pix","amountCents":1000})");
  ASSERT_EQ(pay.status, 200);
  const std::string payment = id(json::parse(pay.body)["payment"]["id"].get<std::int64_t>());
  const std::size_t audited = Audit().size();
  // Together with the audit count this is the state before the refusals. A refused request that
  // still changed a bill's sequence number would show as a different sum.
  const std::int64_t seq = Scalar("SELECT SUM(change_seq) FROM bills");

  const std::string denied = R"({"error":"Acesso negado."})";
  // Shared by the bodies that are no valid request: two objects in a row, a fraction for a whole
  // number, and a string for a boolean.
  const std::string badJSON = R"({"code":"invalid","error":"JSON inválido."})";
  struct Case {
    // Points at one of the three logins above, which outlive the table of cases.
    const Login* who;
    std::string method, path, body, headers;
    int status;
    std::string answer;  // the whole body without its line feed
  } cases[] = {
      {&waiter, "POST", bill + "/discount", R"({"discountCents":100,"reason":"x"})", kJSON, 403, "Acesso negado."},
      {&waiter, "POST", bill + "/payments/" + payment + "/void", R"({"reason":"x"})", kJSON, 403, "Acesso negado."},
      {&waiter, "POST", bill + "/cancel", R"({"reason":"x"})", kJSON, 403, "Acesso negado."},
      {&courier, "GET", bill, "", "", 403, denied},
      {&courier, "POST", "/api/tables/" + id(empty.ID) + "/bill", "", kJSON, 403, denied},
      {&courier, "POST", bill + "/payments", R"({"method":"pix","amountCents":1})", kJSON, 403, denied},
      {&m, "GET", "/api/bills?status=paid", "", "", 400,
       R"({"code":"invalid","field":"status","error":"Situação de conta inválida."})"},
      {&m, "POST", bill + "/cancel", R"({"reason":"mesa saiu"})", kJSON, 409,
       R"({"code":"has_payments","error":"Estorne os pagamentos antes de cancelar a conta."})"},
      {&m, "POST", "/api/bills/" + id(otherBill) + "/payments/" + payment + "/void", R"({"reason":"x"})", kJSON, 404,
       R"({"error":"Conta ou pagamento não encontrado."})"},
      {&m, "GET", "/api/bills/abc", "", "", 404, R"({"error":"Conta não encontrada."})"},
      {&m, "POST", "/api/bills/abc/close", "", kJSON, 404, R"({"error":"Conta não encontrada."})"},
      {&m, "GET", "/api/tables/999999/bill", "", "", 404, R"({"error":"Mesa não encontrada."})"},
      {&m, "POST", "/api/tables/" + id(empty.ID) + "/bill", R"({"people":0})", kJSON, 400,
       R"({"code":"invalid","field":"people","error":"Informe de 1 a 999 pessoas."})"},
      {&m, "POST", bill, "people=2", "Content-Type: application/x-www-form-urlencoded\r\n", 400,
       R"({"code":"invalid","error":"Envie os dados como application/json."})"},
      {&m, "POST", bill, std::string(8193, ' '), kJSON, 400,
       R"({"code":"invalid","error":"Corpo da requisição ilegível ou grande demais."})"},
      {&m, "POST", bill, R"({"people":2}{"people":3})", kJSON, 400, badJSON},
      {&m, "POST", bill, R"({"people":1.5})", kJSON, 400, badJSON},
      {&m, "POST", bill, R"({"serviceEnabled":"true"})", kJSON, 400, badJSON},
      {&m, "POST", bill + "/discount", R"({"reason":"sem valor"})", kJSON, 400,
       R"({"code":"invalid","field":"discountCents","error":"Informe um desconto igual ou maior que zero."})"},
      {&m, "POST", bill + "/payments", R"({"method":"cheque","amountCents":1})", kJSON, 400,
       R"({"code":"invalid","field":"method","error":"Forma de pagamento inválida."})"},
  };
  // The cases run one after the other on the same data, so each depends on the earlier ones having
  // changed nothing: the bill stays open with its one live payment of 1000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 40));
    auto res = Staff(*c.who, c.method, c.path, c.body, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer + "\n");
  }

  // Plain HTTP outside development mode.
  auto plain = Do("POST", bill, m.Cookie() + "X-CSRF-Token: " + m.session.CSRFToken + "\r\n" + kJSON, R"({"people":3})");
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(json::parse(plain.body)["code"], "https_required");

  EXPECT_EQ(Audit().size(), audited);
  EXPECT_EQ(Scalar("SELECT SUM(change_seq) FROM bills"), seq);
  // The one row is the payment made during the setup of this test.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bill_payments"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bills WHERE table_id = " + id(empty.ID)), 0);

  // A void goes once.
  const std::string voidPath = bill + "/payments/" + payment + "/void";
  ASSERT_EQ(Staff(m, "POST", voidPath, R"({"reason":"engano"})").status, 200);
  auto twice = Staff(m, "POST", voidPath, R"({"reason":"engano"})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(json::parse(twice.body)["code"], "already_voided");

  // Without a live payment the bill cancels and lets its orders go.
  auto cancelled = Staff(m, "POST", bill + "/cancel", R"({"reason":"mesa saiu"})");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body)["bill"]["status"], "cancelled");
  EXPECT_EQ(json::parse(cancelled.body)["bill"]["closeReason"], "mesa saiu");
  // The released order no longer counts: the frozen total is what stayed.
  EXPECT_EQ(Audit().back(), "bill.cancel|" + id(billID) + "|total=0,00");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders WHERE bill_id = " + id(billID)), 0);
}

TEST_F(BillsAPITest, StreamsShowBillsBySectorAndCueOnlyTheTablesGuests) {
  Start();
  const Login m = SignIn("manager");
  const std::int64_t sector = st.Areas().sectors.CreateSector(casa.ID, "Varanda").ID;
  // The table gets its sector before the bill is opened, so the bill event carries it. The other
  // table stays without a sector.
  exec("UPDATE tables SET sector_id = " + id(sector) + " WHERE id = " + id(table.ID));
  const store::Table other = st.Areas().tables.CreateTable(casa.ID, "Mesa 9");

  const std::string https = std::string(kHTTPS) + m.Cookie();
  sseClient inSector(addr, "/api/events?setor=" + id(sector), https);
  // A sector that is not a number does not refuse the stream. It connects and sends its snapshot,
  // but must show no bill, not fall back to showing all of them.
  sseClient badSector(addr, "/api/events?setor=x", https);
  sseClient guest(addr, "/api/public/m/" + table.PublicToken + "/events");
  sseClient otherGuest(addr, "/api/public/m/" + other.PublicToken + "/events");
  for (sseClient* c : {&inSector, &badSector, &guest, &otherGuest}) {
    ASSERT_EQ(c->status, 200);
    ASSERT_EQ(c->NextEvent()->name, "snapshot");
  }

  // The table outside the sector goes first. If the filter let its bill through, it would be the
  // first event on the sector stream and the tableId check would fail.
  ASSERT_EQ(Staff(m, "POST", "/api/tables/" + id(other.ID) + "/bill", "").status, 200);
  ASSERT_EQ(Staff(m, "POST", "/api/tables/" + id(table.ID) + "/bill", "").status, 200);

  auto ev = inSector.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "bill");
  EXPECT_EQ(json::parse(ev->data)["tableId"], table.ID);
  ev = guest.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "bill");
  // Guests get an empty object as a cue that something changed; ids, amounts and status are sent
  // to staff streams only.
  EXPECT_EQ(ev->data, "{}");
  ev = otherGuest.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, "{}");
  // Two bills were opened and each guest saw one event, so a guest hears only of their own table.
  // The first wait is the longest; the later ones need less because that time has already passed
  // for them too.
  EXPECT_FALSE(otherGuest.NextEvent(300ms));
  EXPECT_FALSE(guest.NextEvent(100ms));
  EXPECT_FALSE(inSector.NextEvent(100ms));
  EXPECT_FALSE(badSector.NextEvent(100ms));
}

TEST_F(BillsAPITest, PixCodeOfTheBalanceOrPartOfIt) {
  Start();
  const Login waiter = SignIn("waiter");
  Order(table.ID);
  const std::int64_t billID = Scalar("SELECT id FROM bills");
  const std::string bill = "/api/bills/" + id(billID);
  auto pixCode = [&](const std::string& query = "") { return Staff(waiter, "GET", bill + "/pix" + query); };

  const std::string config = "/api/bills/config";
  // The whole text is compared, which pins the key order, the default settings and the order of
  // the payment methods.
  EXPECT_EQ(Staff(waiter, "GET", config).body,
            R"({"enabled":true,"servicePercentBp":0,"couvertUnitCents":0,"couvertLabel":"Couvert artístico",)"
            R"("pixEnabled":false,"methods":["cash","pix","debit","credit","voucher","other"]})" "\n");
  auto disabled = pixCode();
  EXPECT_EQ(disabled.status, 409);
  EXPECT_EQ(disabled.body, R"({"code":"pix_disabled","error":"O Pix não está configurado."})" "\n");
  // The settings change while the server runs, and the next request already uses them: the same
  // config route reports Pix as enabled without a restart.
  st.Areas().establishments.UpdateSettings(casa.ID, [](store::Settings& s) {
    s.PixEnabled = true;
    s.PixKey = "12.ABC.345/01DE-35";
    s.PixMerchantName = "Bar do Zé";
    s.PixMerchantCity = "Recife";
  });

  EXPECT_EQ(json::parse(Staff(waiter, "GET", config).body)["pixEnabled"], true);

  // One live and one voided payment: the txid counts both.
  const Login m = SignIn("manager");
  ASSERT_EQ(Staff(m, "POST", bill + "/payments", R"({"method":"cash","amountCents":1000})").status, 200);
  auto second = Staff(m, "POST", bill + "/payments", R"({"method":"cash","amountCents":500})");
  ASSERT_EQ(second.status, 200);
  const std::string secondID = id(json::parse(second.body)["payment"]["id"].get<std::int64_t>());
  ASSERT_EQ(Staff(m, "POST", bill + "/payments/" + secondID + "/void", R"({"reason":"x"})").status, 200);

  auto whole = pixCode();
  ASSERT_EQ(whole.status, 200) << whole.body;
  const json code = json::parse(whole.body);
  // The number after N is one more than the payments recorded, voided ones included: 1 live + 1
  // voided gives 3 - 1 = 2 before this code, so N3.
  const std::string txid = "C" + id(billID) + "N3";
  EXPECT_EQ(code["txid"], txid);
  EXPECT_EQ(code["amountCents"], 4000);
  // The code is built from cleaned values: the key without punctuation, and the names in capitals
  // without accents. The amount is the balance, 5000 - 1000 = 4000, as the voided 500 does not
  // count.
  EXPECT_EQ(code["payload"], pix::Payload("12ABC34501DE35", "BAR DO ZE", "RECIFE", 4000, txid, "MESA 4"));
  EXPECT_EQ(code["qrSvg"], billQR(code["payload"]));
  EXPECT_EQ(json::parse(pixCode("?amountCents=1500").body)["amountCents"], 1500);
  // An empty amount counts as none given, so the code is for the whole balance.
  EXPECT_EQ(json::parse(pixCode("?amountCents=").body)["amountCents"], 4000);

  const std::string invalid =
      R"({"code":"invalid","field":"amountCents","error":"Informe um valor maior que zero."})" "\n";
  // Zero, a negative number, text and a number too large for 64 bits all get the same refusal, so
  // an overflow is not cut down to some valid amount.
  for (const char* q : {"?amountCents=0", "?amountCents=-1", "?amountCents=abc", "?amountCents=99999999999999999999"}) {
    auto res = pixCode(q);
    EXPECT_EQ(res.status, 400) << q;
    EXPECT_EQ(res.body, invalid) << q;
  }
  auto over = pixCode("?amountCents=4001");
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.body, R"({"code":"over_balance","error":"O valor passa do saldo da conta.","balanceCents":4000})" "\n");

  // A balance past the largest Pix amount: only the amount's own limit stops it.
  exec("UPDATE order_items SET unit_price_cents = 2000000000000");
  auto huge = pixCode("?amountCents=1000000000000");
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body, invalid);

  // A bill that is no longer open, whatever the amount says.
  exec("UPDATE order_items SET unit_price_cents = 5000");
  ASSERT_EQ(Staff(m, "POST", bill + "/discount", R"({"discountCents":4000,"reason":"casa"})").status, 200);
  ASSERT_EQ(Staff(m, "POST", bill + "/close", "").status, 200);
  // On an open bill this amount answered 400. The 409 shows that the bill's state is checked
  // before the amount is read.
  auto closed = pixCode("?amountCents=abc");
  EXPECT_EQ(closed.status, 409);
  EXPECT_EQ(json::parse(closed.body)["code"], "not_open");
  EXPECT_EQ(pixCode().status, 409);
  EXPECT_EQ(Staff(waiter, "GET", "/api/bills/999999/pix").status, 404);
}

TEST_F(BillsAPITest, ExpiryPublishesEachExpiredBillAndLogsFailuresUnlessStopping) {
  Start();
  const Login m = SignIn("manager");
  const store::Time opened = std::chrono::sys_days{std::chrono::year{2025} / 3 / 9} + std::chrono::hours(10);
  // The clock reads that instant when the bill opens: a write stores no
  // instant earlier than the clock.
  envClock.Set(opened);
  // Opened in the store without a user, so there is no opening announcement and the expiry is the
  // first thing the stream and the hooks see.
  const std::int64_t billID = st.Areas().bills.OpenBill(casa.ID, table.ID, 2, std::nullopt, opened).Bill.ID;
  sseClient events(addr, "/api/events", std::string(kHTTPS) + m.Cookie());
  ASSERT_EQ(events.NextEvent()->name, "snapshot");

  std::stop_source running;
  // The job's function is called directly with the server's own context and a chosen tick, so the
  // test does not wait for the minute timer. At exactly 12 hours the bill is still open.
  billExpire(testing::Owned<billsContext>(*srv), running.get_token(), opened + std::chrono::hours(12));
  EXPECT_EQ(st.Areas().bills.Bill(casa.ID, billID).Status, "open");
  // One millisecond past the 12 hours is enough, so the limit itself still belongs to the open
  // time.
  billExpire(testing::Owned<billsContext>(*srv), running.get_token(),
             opened + std::chrono::hours(12) + std::chrono::milliseconds(1));
  EXPECT_EQ(st.Areas().bills.Bill(casa.ID, billID).Status, "expired");
  auto ev = events.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "bill");
  EXPECT_EQ(json::parse(ev->data)["status"], "expired");
  EXPECT_FALSE(events.NextEvent(200ms));
  EXPECT_TRUE(Eventually([&] { return Hooks() == std::vector<std::string>{"expired:" + id(billID)}; }));
  EXPECT_TRUE(Audit().empty());

  // A failing store: silent while the server stops, logged otherwise.
  exec("ALTER TABLE bills RENAME TO bills_gone");
  std::stop_source stopping;
  stopping.request_stop();
  // The stop is already requested, so the exception is swallowed without a log line. It must come
  // before the run with the other token, whose line would still be in the log.
  billExpire(testing::Owned<billsContext>(*srv), stopping.get_token(), opened + std::chrono::hours(48));
  EXPECT_TRUE(logw.Lines("Falha ao expirar contas").empty());
  billExpire(testing::Owned<billsContext>(*srv), running.get_token(), opened + std::chrono::hours(48));
  EXPECT_EQ(logw.Lines("Falha ao expirar contas").size(), 1u);
  exec("ALTER TABLE bills_gone RENAME TO bills");
}

TEST_F(BillsAPITest, CommandsAnnounceOnlyWhatTheirUnitOfWorkCommits) {
  Start();
  const Login m = SignIn("manager");
  // This is the server's own instance, so what it announces reaches the subscriber that fills the
  // announced list.
  const billCommands& commands = testing::Owned<billCommands>(*srv);
  store::UnitOfWork& work = st.Areas().work;
  const store::Time now = env::SystemNow();
  const auto rolledBack = [&](const std::function<void()>& command) {
    // Runs the command in a unit that is then rolled back. Callers check the result, so a command
    // that never got that far cannot pass as one that left no trace.
    return testing::ranInRolledBackUnit(work, command);
  };

  ASSERT_TRUE(rolledBack([&] { commands.Open(casa.ID, table.ID, 2, m.user.ID, now); }));
  EXPECT_FALSE(st.Areas().bills.TableBill(casa.ID, table.ID));
  EXPECT_TRUE(Announced().empty());

  // Inside a unit that commits, the announcements wait for the commit and
  // keep their order.
  std::int64_t billID = 0;
  work.Run([&] {
    billID = commands.Open(casa.ID, table.ID, 2, m.user.ID, now).Bill.ID;
    commands.Update(casa.ID, billID, {.People = 3}, now);
    // Checked inside the unit: both commands have returned here, yet nothing may be announced
    // while the unit can still fail.
    EXPECT_TRUE(Announced().empty());
  });
  EXPECT_EQ(Announced(), (std::vector<std::string>{"opened:" + id(billID), "updated:" + id(billID)}));

  // Every other change, rolled back with its unit, leaves the bill as it was
  // and is not announced.
  Order(table.ID);
  const store::BillView before = st.Areas().bills.Bill(casa.ID, billID);
  ASSERT_GT(before.Totals.BalanceCents, 0);
  const std::vector<std::string> announcedBefore = Announced();
  // Each command is one the open bill would accept, so it is the rollback, and not a refusal by
  // the store, that leaves the bill unchanged.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"update", [&] { commands.Update(casa.ID, billID, {.People = 4}, now); }},
      {"discount", [&] { commands.Discount(casa.ID, billID, 100, "casa", m.user.ID, now); }},
      {"payment",
       [&] { commands.AddPayment(casa.ID, billID, {.Method = "debit", .AmountCents = 100}, m.user.ID, now); }},
      {"preferences", [&] { commands.SetPreferences(casa.ID, table.ID, "pix", 2, now); }},
      {"cancel", [&] { commands.Cancel(casa.ID, billID, "teste", m.user.ID, now); }},
  };
  // All rounds compare with the same starting state, because each one has to leave the bill as it
  // found it; a change that stuck would also show in the rounds after it.
  for (const auto& [name, change] : changes) {
    EXPECT_TRUE(rolledBack(change)) << name;
    const store::BillView after = st.Areas().bills.Bill(casa.ID, billID);
    EXPECT_EQ(after.ChangeSeq, before.ChangeSeq) << name;
    EXPECT_EQ(after.Status, "open") << name;
    EXPECT_EQ(Announced(), announcedBefore) << name;
  }
}

}  // namespace
}  // namespace corvanel::web::bills
