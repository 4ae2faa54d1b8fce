// Staff web-order payments through the real server: registering and voiding
// payments with their answers, audit and events, the settings read before
// anything is recorded, the staff Pix code and the printable receipt.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "features/bills/bills_web.h"
#include "features/weborders/weborders_public.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "web/core.h"
#include "weborders/weborder_events.h"

namespace corvanel::web::weborders {
namespace {

using nlohmann::json;

// Tuesday, 12:00 in São Paulo.
const store::Time kPayT0 = std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + std::chrono::hours{15};
constexpr const char* kPayPixKey = "123e4567-e89b-12d3-a456-426614174000";

// What the bus announced: web-order notices and bill changes.
struct payEvents {
  // Order ids in the order of arrival; a repeated announcement shows up as a repeated id.
  std::vector<std::int64_t> notices;
  std::vector<std::string> bills;  // "<event>:<balance>"
};
// The mutex guards `seen`, which the bus subscribers write while requests are handled and the test
// body reads through Events().
struct payLog {
  std::mutex mu;
  payEvents seen;
};

class WebOrderPaymentsTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    // The clock is fixed before the server starts, so the orders, the payments and the receipt's
    // printing time share one known moment.
    envClock.Set(kPayT0);
    Exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(casa.ID) + ", 'Pratos')");
    // The item takes its establishment and category from the row just inserted, so the category
    // must come first.
    Exec(
        "INSERT INTO menu_items (establishment_id, category_id, name, price_cents) SELECT establishment_id, id, "
        "'Pastel', 500 FROM menu_categories");
    pastel = Scalar("SELECT MAX(id) FROM menu_items");
    Configure();
    // The module list outlives this fixture. Its size is kept so that the subscriber added below
    // can be dropped again after Start, and later tests do not register it too.
    const std::size_t before = testing::testModules().size();
    // The lambda holds its own shared_ptr to the log, so a handler that runs late still writes to
    // live memory.
    testing::testModules().push_back([log = events](Registrar& r) {
      r.Bus().Subscribe<corvanel::weborders::WebOrderChanged>([log](const corvanel::weborders::WebOrderChanged& e) {
        std::lock_guard lock(log->mu);
        log->seen.notices.push_back(e.notice.ID);
      });
      r.Bus().Subscribe<bills::BillChanged>([log](const bills::BillChanged& e) {
        std::lock_guard lock(log->mu);
        // Event name and balance joined in one string let a test compare the whole history at
        // once: 1500 paid of 2000 gives "payment:500".
        log->seen.bills.push_back(e.event + ":" + std::to_string(e.bill.Totals.BalanceCents));
      });
    });
    Start();
    testing::testModules().resize(before);
    // Both sign-ins come after Start. The waiter is the default for payments, and the manager is
    // needed for voids.
    waiter = SignIn("waiter");
    manager = SignIn("manager");
  }

  // Writes the complete settings document each time: the defaults with `overrides` laid over them
  // key by key. An override from an earlier call is therefore gone after the next one. It may also
  // be called while the server runs, as the Pix test does.
  void Configure(const json& overrides = json::object()) {
    json doc{{"web_orders_enabled", true},  {"web_orders_pickup", true},   {"web_orders_delivery", true},
             {"web_orders_pay_cash", true}, {"web_orders_pay_card", true}, {"web_orders_pay_pix", true},
             {"pix_key", kPayPixKey},       {"pix_merchant_name", "Casa"}, {"pix_merchant_city", "Recife"},
             {"pix_enabled", true}};
    doc.update(overrides);
    auto conn = database->Writer().Acquire();
    SQLite::Statement q(*conn, "UPDATE establishments SET settings_json = ? WHERE id = ?");
    q.bind(1, doc.dump());
    q.bind(2, casa.ID);
    q.exec();
  }
  // The connection is a temporary, given up when the statement ends, so helpers can be called one
  // after another without holding the writer.
  void Exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }

  // An accepted web order of `lines` lines of 2 pastéis (2000 cents for
  // 2 lines), 600 of delivery fee for a delivery.
  store::WebOrder Accepted(const std::string& mode, const std::string& method, int lines = 2,
                           std::optional<std::int64_t> changeFor = std::nullopt) {
    store::WebOrderInput in{.Mode = mode,
                            .SubtotalCents = 1000 * lines,
                            .DeliveryFeeCents = mode == "delivery" ? 600 : 0,
                            .PaymentMethod = method,
                            .ChangeForCents = changeFor,
                            .PrepMinutes = 25,
                            .Name = "Bia Lima",
                            .Phone = "11987654321",
                            .Consent = true};
    for (int i = 0; i < lines; ++i) {
      // Just the first line carries a note, which the receipt test looks for.
      in.Lines.push_back(
          {.ItemID = pastel, .Quantity = 2, .Note = i == 0 ? "sem sal" : "", .Name = "Pastel", .UnitPriceCents = 500});
    }
    if (mode == "delivery") {
      in.District = "Centro";
      in.Street = "Rua das Flores";
      in.HouseNumber = "12";
      in.Complement = "ap 3";
      in.Reference = "perto da praça";
    }
    // The order is created and accepted directly in the store, not through the server, so these
    // steps leave nothing in the event log and a test's first payment is its first entry.
    const store::WebOrder w = st.webOrders.CreateWebOrder({}, casa.ID, in, kPayT0);
    return st.webOrders.AcceptWebOrder({}, casa.ID, w.ID, std::nullopt, kPayT0);
  }

  // A staff request over HTTPS with the login's cookie and CSRF token.
  httpd::testing::Response Staff(const Login& who, const std::string& method, const std::string& path,
                                 const std::string& body = "") {
    std::string headers = std::string(kHTTPS) + who.Cookie();
    if (method == "POST")
      headers += "X-CSRF-Token: " + who.session.CSRFToken + "\r\nContent-Type: application/json\r\n";
    return Do(method, path, headers, body);
  }
  // Without `who` the waiter pays; the body goes out exactly as given, so tests can send members
  // the endpoint ignores.
  httpd::testing::Response Pay(std::int64_t id, const json& body, const Login* who = nullptr) {
    return Staff(who ? *who : waiter, "POST", "/api/pedidos-web/" + std::to_string(id) + "/pagamentos", body.dump());
  }
  // Counts voided payments too, since a void marks the row and does not delete it.
  std::int64_t Payments() { return Scalar("SELECT COUNT(*) FROM bill_payments"); }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // publishing.
  payEvents Events() {
    std::lock_guard lock(events->mu);
    return events->seen;
  }

  // Created with the fixture, before SetUp runs, because the subscribers copy this pointer there.
  std::shared_ptr<payLog> events = std::make_shared<payLog>();
  std::int64_t pastel = 0;
  Login waiter, manager;
};

TEST_F(WebOrderPaymentsTest, APaymentAnswersTheOrderThePaymentAndTheStoredChange) {
  const store::WebOrder w = Accepted("pickup", "cash");  // 2000 due
  // 1500 is applied to the order and 200 is tip, so the 2000 handed over leave 300 of change,
  // while the balance falls by 1500 alone.
  auto res = Pay(w.ID, {{"method", "cash"},
                        {"amountCents", 1500},
                        {"tipCents", 200},
                        {"tenderedCents", 2000},
                        {"txid", ""},
                        {"payer", "Fulano"}});
  ASSERT_EQ(res.status, 200) << res.body;
  json got = json::parse(res.body);
  EXPECT_EQ(got["changeCents"], 300);  // 2000 handed over for 1500 + 200 of tip
  EXPECT_EQ(got["order"]["id"], w.ID);
  EXPECT_EQ(got["order"]["paidCents"], 1500);
  EXPECT_EQ(got["order"]["balanceCents"], 500);
  ASSERT_TRUE(got["payment"].is_object());
  // The handler picks the entry out of the order's own list by id, so both must be the same
  // object, member for member.
  EXPECT_EQ(got["payment"], got["order"]["payments"][0]);
  EXPECT_EQ(got["payment"]["changeCents"], 300);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bill_payments WHERE payer = ''"), 1) << "the payer is never taken";
  // The pattern has no wildcard at its end, so the detail must finish with the tip; what precedes
  // the method is left open.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'web_order.payment' AND target = '" +
                   std::to_string(w.ID) + "' AND detail LIKE '% forma=cash valor=15,00 gorjeta=2,00'"),
            1);
  const payEvents log = Events();
  EXPECT_EQ(log.notices, std::vector<std::int64_t>{w.ID});
  EXPECT_EQ(log.bills, std::vector<std::string>{"payment:500"});

  // More than the balance: 409 with what is still due, nothing recorded.
  res = Pay(w.ID, {{"method", "credit"}, {"amountCents", 501}, {"tipCents", 0}});
  EXPECT_EQ(res.status, 409);
  got = json::parse(res.body);
  EXPECT_EQ(got["code"], "over_balance");
  EXPECT_EQ(got["balanceCents"], 500);
  EXPECT_EQ(got["error"], "O valor passa do que falta pagar.");
  EXPECT_EQ(Payments(), 1);

  // Refusals before the store: body shape and a missing order.
  struct Case {
    // The first two bodies fail while being decoded and the third reaches the store with an id
    // that does not exist, so all three must leave the payment count alone.
    std::string name, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"text amount", "/api/pedidos-web/" + std::to_string(w.ID) + "/pagamentos", R"({"amountCents":"5"})", 400,
       "JSON inválido."},
      {"two values", "/api/pedidos-web/" + std::to_string(w.ID) + "/pagamentos", "{} {}", 400, "JSON inválido."},
      {"missing order", "/api/pedidos-web/999999/pagamentos", R"({"method":"cash","amountCents":100})", 404,
       "Pedido não encontrado."},
  };
  for (const Case& c : cases) {
    res = Staff(waiter, "POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(json::parse(res.body)["error"], c.error) << c.name;
  }
  EXPECT_EQ(Payments(), 1);
}

TEST_F(WebOrderPaymentsTest, PaymentsRouteWinsOverTheActionRoute) {
  // /api/pedidos-web/{id}/pagamentos also fits /api/pedidos-web/{id}/{action}:
  // the literal segment is more specific, so the payment handler answers.
  const store::WebOrder w = Accepted("pickup", "card");
  const auto res = Pay(w.ID, {{"method", "credit"}, {"amountCents", 2000}, {"tipCents", 0}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The payment handler puts this member at the top level of its answer, so its presence shows
  // which handler ran.
  EXPECT_TRUE(json::parse(res.body).contains("changeCents"));
  EXPECT_EQ(Payments(), 1);
}

// A tip at the money limit (2^53 − 1) is taken; one more cent of tip on the
// same order would take its totals past the limit and is refused as on a
// table bill: 400 "invalid" for the field with the limit's own text, nothing
// recorded or announced.
TEST_F(WebOrderPaymentsTest, APaymentPastTheMoneyLimitIsRefusedAsOnABill) {
  const store::WebOrder w = Accepted("pickup", "card");  // 2000 due
  // Half of the order is left open on purpose: the next 1000 fits the balance, so the tip is what
  // causes the refusal.
  const auto first = Pay(w.ID, {{"method", "credit"}, {"amountCents", 1000}, {"tipCents", 9007199254740991}});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::size_t notices = Events().notices.size();

  const auto res = Pay(w.ID, {{"method", "credit"}, {"amountCents", 1000}, {"tipCents", 1}});
  EXPECT_EQ(res.status, 400);
  // The whole body is compared, including the order of its members and the closing newline.
  EXPECT_EQ(res.body,
            R"({"code":"invalid","field":"tipCents","error":"Esta gorjeta deixaria os totais da conta ou do caixa )"
            R"(acima do limite do sistema. Confira o valor digitado."})"
            "\n");
  EXPECT_EQ(Payments(), 1);
  EXPECT_EQ(Events().notices.size(), notices);
}

TEST_F(WebOrderPaymentsTest, UnreadableSettingsAnswer500BeforeAnythingIsRecorded) {
  const store::WebOrder w = Accepted("pickup", "cash");
  // This payment goes through while the settings are readable, because the void below needs an
  // existing one to aim at.
  const auto first = Pay(w.ID, {{"method", "cash"}, {"amountCents", 1000}, {"tipCents", 0}});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::int64_t paymentID = json::parse(first.body)["payment"]["id"];
  const std::string voidPath =
      "/api/pedidos-web/" + std::to_string(w.ID) + "/pagamentos/" + std::to_string(paymentID) + "/estornar";
  // The count so far is the baseline; neither failing request may add to it.
  const std::size_t noticesBefore = Events().notices.size();

  // The settings cannot be read while the opening hours are gone.
  Exec("ALTER TABLE opening_hours RENAME TO opening_hours_away");
  // The handler reads the settings before it calls the store, so the renamed table stops it with
  // 500 before the payment is written. The void handler keeps the same order.
  auto res = Pay(w.ID, {{"method", "cash"}, {"amountCents", 500}, {"tipCents", 0}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::parse(res.body)["error"], "Não foi possível concluir a solicitação.");
  // Sent by the manager, since a waiter would be turned away by role before the settings are read.
  res = Staff(manager, "POST", voidPath, json{{"reason", "lançado errado"}}.dump());
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Payments(), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bill_payments WHERE voided_at IS NOT NULL"), 0);
  EXPECT_EQ(Events().notices.size(), noticesBefore);

  // The client's retry once the store reads again records it once.
  Exec("ALTER TABLE opening_hours_away RENAME TO opening_hours");
  // The same 500 as in the failed request: with 1000 already paid of 2000 it still fits, and the
  // count goes from 1 to 2, not 3.
  res = Pay(w.ID, {{"method", "cash"}, {"amountCents", 500}, {"tipCents", 0}});
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Payments(), 2);
}

TEST_F(WebOrderPaymentsTest, OnlyManagersVoidAndAVoidIsAnnouncedOnce) {
  const store::WebOrder w = Accepted("pickup", "cash");
  const auto paid = Pay(w.ID, {{"method", "cash"}, {"amountCents", 2000}, {"tipCents", 0}});
  ASSERT_EQ(paid.status, 200) << paid.body;
  const std::int64_t paymentID = json::parse(paid.body)["payment"]["id"];
  const std::string path =
      "/api/pedidos-web/" + std::to_string(w.ID) + "/pagamentos/" + std::to_string(paymentID) + "/estornar";
  const std::string reason = json{{"reason", "lançado errado"}}.dump();

  // The reason is valid here, so the refusal comes from the role alone.
  EXPECT_EQ(Staff(waiter, "POST", path, reason).status, 403);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bill_payments WHERE voided_at IS NOT NULL"), 0);

  auto res = Staff(manager, "POST", path, reason);
  ASSERT_EQ(res.status, 200) << res.body;
  json got = json::parse(res.body);
  // A void answers with the order only; unlike a payment it has no entry or change beside it.
  EXPECT_EQ(got.size(), 1u);
  // The full 2000 is due again, while the voided payment stays in the list with its flag and
  // reason.
  EXPECT_EQ(got["order"]["balanceCents"], 2000);
  EXPECT_EQ(got["order"]["payments"][0]["voided"], true);
  EXPECT_EQ(got["order"]["payments"][0]["voidReason"], "lançado errado");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'web_order.payment_void' AND detail LIKE "
                   "'% pagamento=" +
                   std::to_string(paymentID) + "'"),
            1);
  // The complete history: paying 2000 brings the balance to 0 and voiding restores it. The
  // waiter's refused attempt must not appear.
  EXPECT_EQ(Events().bills, (std::vector<std::string>{"payment:0", "payment_void:2000"}));

  // These run against the payment voided above. Without a reason the answer is 400 and not 409, so
  // the reason is checked before the payment's state. The id "abc" is read as 0, which the store
  // does not find.
  struct Case {
    std::string name, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"again", path, reason, 409, "already_voided"},
      {"no reason", path, "{}", 400, "invalid"},
      {"payment not a number", "/api/pedidos-web/" + std::to_string(w.ID) + "/pagamentos/abc/estornar", reason, 404,
       ""},
  };
  for (const Case& c : cases) {
    res = Staff(manager, "POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << res.body;
    // An empty code means the case checks the status alone.
    if (!c.code.empty()) {
      EXPECT_EQ(json::parse(res.body)["code"], c.code) << c.name;
    }
  }
}

TEST_F(WebOrderPaymentsTest, APostWithoutTheCSRFTokenIsRefused) {
  const store::WebOrder w = Accepted("pickup", "cash");
  // Calls Do directly, because Staff would add the token to a POST. The cookie is valid, so the
  // missing token is the reason for the 403.
  const auto res = Do("POST", "/api/pedidos-web/" + std::to_string(w.ID) + "/pagamentos",
                      std::string(kHTTPS) + waiter.Cookie() + "Content-Type: application/json\r\n",
                      json{{"method", "cash"}, {"amountCents", 100}}.dump());
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "Requisição inválida.\n");
  EXPECT_EQ(Payments(), 0);
}

TEST_F(WebOrderPaymentsTest, StaffPixCodeOfTheBalance) {
  const store::WebOrder w = Accepted("pickup", "cash");  // staff may show a code whatever the customer chose
  const std::string path = "/api/pedidos-web/" + std::to_string(w.ID) + "/pix";
  auto res = Staff(waiter, "GET", path);
  ASSERT_EQ(res.status, 200) << res.body;
  json got = json::parse(res.body);
  EXPECT_EQ(got["amountCents"], 2000);
  // The txid carries the order's id, so it is built from `w` and not written as a fixed text.
  EXPECT_EQ(got["txid"], "W" + std::to_string(w.ID) + "N1");
  // This is the identifier that marks a Pix payload, so finding it shows the code is a Pix one
  // without pinning the rest.
  EXPECT_NE(got["payload"].get<std::string>().find("br.gov.bcb.pix"), std::string::npos);
  // Searching backwards from position 0 can match only there, so this checks that the image starts
  // with the svg tag.
  EXPECT_EQ(got["qrSvg"].get<std::string>().rfind("<svg", 0), 0u);

  // Paying all 2000 leaves no balance to charge, so the same request now answers 409 with a
  // balance of 0.
  ASSERT_EQ(Pay(w.ID, {{"method", "pix"}, {"amountCents", 2000}, {"tipCents", 0}}).status, 200);
  res = Staff(waiter, "GET", path);
  EXPECT_EQ(res.status, 409);
  got = json::parse(res.body);
  EXPECT_EQ(got["code"], "over_balance");
  EXPECT_EQ(got["balanceCents"], 0);

  // The handler reads the settings on each request, so the change works without a restart. The
  // order is still fully paid, yet the answer is now "pix_disabled", because that check comes
  // before the balance.
  Configure({{"pix_enabled", false}});
  res = Staff(waiter, "GET", path);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(json::parse(res.body)["code"], "pix_disabled");
  EXPECT_EQ(json::parse(res.body)["error"], "O Pix não está configurado.");
  // Pix is still off here; the 404 wins because the order is looked up before the settings are
  // considered.
  EXPECT_EQ(Staff(waiter, "GET", "/api/pedidos-web/999999/pix").status, 404);
}

// The page's @page size.
std::string payPageSize(const std::string& body) {
  // The 11 is the length of the marker searched for, and the value ends at the next semicolon. A
  // page without the rule gives an empty text, which matches no expected size.
  const auto at = body.find("@page{size:");
  if (at == std::string::npos) return "";
  return body.substr(at + 11, body.find(';', at) - at - 11);
}

TEST_F(WebOrderPaymentsTest, ReceiptSizesThePageForTheRollAndTheOrder) {
  // The height grows by 10 mm a line on a base of 95 for a pickup or 120 for a delivery, plus 50
  // for the Pix block. Three lines give 30 + 95 = 125 for this order and 30 + 120 + 50 = 200 for
  // the delivery.
  const store::WebOrder pickup = Accepted("pickup", "card", 3);
  const store::WebOrder delivery = Accepted("delivery", "pix", 3);
  struct Case {
    std::string name;
    std::int64_t id;
    std::string query;
    std::string size;  // width and height
    // The printed column is narrower than the paper: 72 mm on the 80 mm roll and 50 mm on the 58
    // mm one.
    std::string column;
    bool pix;
  } cases[] = {
      {"pickup on 80 mm", pickup.ID, "", "80mm 125mm", "width:72mm", false},
      {"pickup on 58 mm", pickup.ID, "?largura=58", "58mm 125mm", "width:50mm", false},
      {"Pix delivery with a balance", delivery.ID, "?largura=80", "80mm 200mm", "width:72mm", true},
  };
  for (const Case& c : cases) {
    // The first case sends no width at all and must get the 80 mm page.
    const auto res = Staff(waiter, "GET", "/painel/pedidos-web/" + std::to_string(c.id) + "/imprimir" + c.query);
    ASSERT_EQ(res.status, 200) << c.name << res.body;
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(payPageSize(res.body), c.size) << c.name;
    EXPECT_NE(res.body.find(c.column), std::string::npos) << c.name;
    // The clock stands at 15:00 UTC, and the receipt prints it in the establishment's time zone as
    // 12:00.
    EXPECT_NE(res.body.find("Impresso em 15/06/2027 12:00"), std::string::npos) << c.name;
    EXPECT_NE(res.body.find("data-print"), std::string::npos) << c.name;
    // Compared with the flag instead of just searched, so the image must be absent where it is not
    // expected.
    EXPECT_EQ(res.body.find("src=\"data:image/svg+xml;base64,") != std::string::npos, c.pix) << c.name;
    EXPECT_NE(res.body.find("Não é documento fiscal."), std::string::npos) << c.name;
  }
  const auto res = Staff(waiter, "GET", "/painel/pedidos-web/" + std::to_string(delivery.ID) + "/imprimir");
  for (const char* text :
       {"ENTREGA", "(11) 98765-4321", "Rua das Flores, 12 · ap 3", "Ref.: perto da praça", "Obs.: sem sal",
        "Taxa de entrega", "A receber", "Pagamento: Pix", "Pague com Pix:", "descarte depois da entrega"}) {
    EXPECT_NE(res.body.find(text), std::string::npos) << text;
  }

  // Fully paid: no QR block, 150 mm tall.
  ASSERT_EQ(Pay(delivery.ID, {{"method", "pix"}, {"amountCents", 3600}, {"tipCents", 0}}).status, 200);
  // 3600 covers the three lines and the fee. With no balance the 50 mm of the Pix block go away:
  // 30 + 120 = 150.
  const auto paid = Staff(waiter, "GET", "/painel/pedidos-web/" + std::to_string(delivery.ID) + "/imprimir");
  EXPECT_EQ(payPageSize(paid.body), "80mm 150mm");
  EXPECT_EQ(paid.body.find("Pague com Pix:"), std::string::npos);

  // Erased personal data: items and totals with the notice.
  Exec(
      "UPDATE web_orders SET customer_name = '', customer_phone = '', address_street = '', address_number = '', "
      "address_complement = '', address_reference = '', erased_at = '2027-06-15T15:00:00Z' WHERE id = " +
      std::to_string(pickup.ID));
  const auto erased = Staff(waiter, "GET", "/painel/pedidos-web/" + std::to_string(pickup.ID) + "/imprimir");
  EXPECT_NE(erased.body.find("Dados do cliente já apagados pelo prazo de privacidade."), std::string::npos);
  // Erasing clears the customer's fields on the order; its lines must still print.
  EXPECT_NE(erased.body.find("Pastel"), std::string::npos);

  // The order exists, so the 400 is about the width, which is checked before the order is read.
  auto bad = Staff(waiter, "GET", "/painel/pedidos-web/" + std::to_string(pickup.ID) + "/imprimir?largura=57");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Largura inválida: use 58 ou 80.\n");
  bad = Staff(waiter, "GET", "/painel/pedidos-web/999999/imprimir");
  EXPECT_EQ(bad.status, 404);
  // The page route answers a missing order in plain text, where the API routes answer with JSON.
  EXPECT_EQ(bad.body, "404 page not found\n");
}

// The payment line of a cash order tells the change to take along: what the
// customer hands over minus what is still to pay, gone once nothing is. The
// line wraps on the roll, so no figure breaks away from its "R$".
TEST_F(WebOrderPaymentsTest, ReceiptTellsTheChangeToTakeAlong) {
  // 5000 handed over for 2600 due means 2400 of change to take along.
  const store::WebOrder w = Accepted("delivery", "cash", 2, 5000);  // 20,00 + 6,00 of fee
  const std::string path = "/painel/pedidos-web/" + std::to_string(w.ID) + "/imprimir";
  struct Step {
    const char* name;
    // Amounts add up over the steps: after 1000 the order still owes 1600, so the change becomes
    // 5000 - 1600 = 3400, and the last 1600 settles it.
    std::int64_t pay;  // paid before printing
    const char* line;
  } steps[] = {
      {"nothing paid", 0, "Pagamento: dinheiro (troco para R$\u00a050,00; levar troco de R$\u00a024,00)"},
      {"10,00 paid at the counter", 1000, "Pagamento: dinheiro (troco para R$\u00a050,00; levar troco de R$\u00a034,00)"},
      {"paid in full", 1600, "Pagamento: dinheiro (troco para R$\u00a050,00)<"},
  };
  // The steps share one order and must run in this order, as each starts from the balance the
  // previous one left.
  for (const Step& step : steps) {
    if (step.pay) {
      // Paid by Pix although the order was placed as cash: the receipt's line follows the method
      // chosen with the order, not the payments made.
      ASSERT_EQ(Pay(w.ID, {{"method", "pix"}, {"amountCents", step.pay}, {"tipCents", 0}}).status, 200);
    }
    const auto res = Staff(waiter, "GET", path);
    ASSERT_EQ(res.status, 200) << step.name;
    // The last expected text ends with "<", the start of the next tag, so nothing may follow the
    // closing parenthesis once the order is paid.
    EXPECT_NE(res.body.find(step.line), std::string::npos) << step.name << "\n" << res.body;
  }
}

}  // namespace
}  // namespace corvanel::web::weborders
