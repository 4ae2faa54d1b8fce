// The guest's bill through the real server: the reduced bill and its
// notices, the Pix block's key rule, the two read limits on a clock of the
// test's own, the preferences with what they publish and audit, their
// refusals, and the island's props on the table page.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "features/bills/bills_internal.h"
#include "features/bills/bills_web.h"
#include "features/guest/presence.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "env/system.h"

namespace corvanel::web::bills {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::liveServerTest;
using testing::sseClient;

// The CRLF belongs to the value: header lines are joined by plain concatenation, so each one must
// end itself.
constexpr const char* kJSON = "Content-Type: application/json\r\n";
// A visitor cookie of the token shape (the test server is not in development mode).
const std::string kVisitor = "abcdefghijklmnopqrstuvwxyz";

// Each test starts with one active table, its token and one dish at 2500 cents, but no order and
// so no bill. The server is not started here: a test sets what it needs, calls Start or
// StartWithReadLimits, and then sends requests.
class BillPublicTest : public liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    table = st.Areas().tables.CreateTable(casa.ID, "Mesa 4");
    token = table.PublicToken;
    st.Areas().establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersEnabled = true; });
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + id(casa.ID) + ", 'Pratos')");
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + id(casa.ID) +
         ", (SELECT MAX(id) FROM menu_categories), 'Prato', 2500)");
    // The highest id is the dish just inserted; Order uses it as the item of every line it places.
    dish = Scalar("SELECT MAX(id) FROM menu_items");
  }

  // Serves with read limiters of the test's own on the test's clock.
  void StartWithReadLimits(int perAddress = 6000, int perVisitor = 120) {
    // The server has to be running before its billReads service can be reached. Replacing the two
    // pointers gives the test empty counters and leaves the shared limiters, which billReads
    // points to by default, untouched.
    Start();
    address = std::make_unique<limiter>(perAddress, 60s);
    visitor = std::make_unique<limiter>(perVisitor, 60s);
    // The lambda reads the fixture's clock at each call, so adding to clock moves both limiters at
    // once and no test has to sleep.
    for (limiter* l : {address.get(), visitor.get()}) l->now = [this] { return clock; };
    srv->Service<billReads>().address = address.get();
    srv->Service<billReads>().visitor = visitor.get();
  }

  static std::string id(std::int64_t v) { return std::to_string(v); }
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  // The column is read inside the same expression, while the temporary returned by Acquire is
  // still alive.
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  std::string Text(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getString(); }
  // The parameter is a plain function pointer, so only a lambda without captures fits. A test that
  // needs a captured value calls UpdateSettings directly.
  void Settings(void (*change)(store::Settings&)) { st.Areas().establishments.UpdateSettings(casa.ID, change); }

  // Places the order through the store, not over HTTP. The table's first order also opens its
  // bill; a later one adds a line to it, worth quantity times 2500 cents.
  store::OrderView Order(int quantity = 1) {
    return st.Areas().orders.CreateOrder({}, casa.ID, table.ID,
                                         store::OrderInput{.Items = {{.ItemID = dish, .Quantity = quantity}}},
                                         env::SystemNow());
  }

  // An empty tok stands for the fixture's own token, so this helper cannot ask for an empty one.
  httpd::testing::Response Read(const std::string& headers = "", const std::string& tok = "") {
    return Do("GET", "/api/public/m/" + (tok.empty() ? token : tok) + "/bill", headers);
  }
  // Headers passed here replace the default, so a caller adding a cookie or an origin must put
  // kJSON in front or the body is refused for its content type.
  httpd::testing::Response Prefer(const std::string& body, const std::string& headers = kJSON,
                                  const std::string& tok = "") {
    return Do("POST", "/api/public/m/" + (tok.empty() ? token : tok) + "/bill/preferences", headers, body);
  }
  static std::string VisitorCookie(const std::string& value) { return "Cookie: corvanel_visitor=" + value + "\r\n"; }
  // Lets one test client appear as many addresses, which is how the address limit is told apart
  // from the visitor limit.
  static std::string From(const std::string& ip) { return "X-Forwarded-For: " + ip + "\r\n"; }

  store::Table table;
  std::string token;
  std::int64_t dish = 0;
  // Stands still until a test adds to it.
  limiter::Time clock = limiter::Time{} + 24h;
  // The fixture owns both limiters; the server's billReads holds only raw pointers to them.
  std::unique_ptr<limiter> address, visitor;
};

TEST_F(BillPublicTest, ReadShowsNoBillTheReducedBillOrNothingWhenOff) {
  // The 250 ms are there to show that serverTime drops the fraction: the answer must say
  // 15:04:05Z. The fixed clock is also what allows whole bodies to be compared.
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + 15h + 4min + 5s + 250ms;
  envClock.Set(at);
  Settings([](store::Settings& s) { s.ServicePercentBP = 1000; });
  Start();

  // Nothing has been ordered yet, so the bill is null while enabled stays true and the notices
  // already carry the establishment's 1000.
  auto res = Read();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            R"({"bill":null,"enabled":true,"notices":{"serviceOptional":true,"servicePercentBp":1000,)"
            R"("couvertUnitCents":0,"couvertLabel":""},"serverTime":"2026-03-14T15:04:05Z"})" "\n");

  // Two lines, one with an option; no cover charge although the bill has a label.
  const store::OrderView first = Order(2);
  // The option is written straight into the order's single line. Its price delta of 0 keeps that
  // line at 2 x 2500 = 5000, and of the option's columns only the name may show in the answer.
  exec("INSERT INTO order_item_options (order_item_id, group_name, name, price_delta_cents, kind) SELECT id, "
       "'Ponto', 'Mal passado', 0, 'variation' FROM order_items WHERE order_id = " + id(first.ID));
  Order(1);
  // ordered_json keeps the keys as sent. The plain json type sorts them, and the comparison of key
  // order below would fail.
  const nlohmann::ordered_json bill = nlohmann::ordered_json::parse(Read().body)["bill"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : bill.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "subtotalCents", "discountCents", "serviceEnabled",
                                            "servicePercentBp", "serviceCents", "couvertLabel", "couvertCents",
                                            "people", "requestedMethod", "requestedSplit", "totalCents", "paidCents",
                                            "balanceCents", "pix"}));
  ASSERT_EQ(bill["items"].size(), 2u);
  EXPECT_EQ(bill["items"][0].dump(),
            R"({"name":"Prato","quantity":2,"unitPriceCents":2500,"totalCents":5000,)"
            R"("options":[{"name":"Mal passado"}],"status":"pending"})");
  // A line without options carries an empty array, not null.
  EXPECT_EQ(bill["items"][1]["options"], nlohmann::ordered_json::array());
  // 5000 for the first order's two dishes plus 2500 for the second order's one.
  EXPECT_EQ(bill["subtotalCents"], 7500);
  EXPECT_EQ(bill["couvertLabel"], "");
  EXPECT_EQ(bill["couvertCents"], 0);
  // No payment has been made, so the whole total is still due.
  EXPECT_EQ(bill["balanceCents"], bill["totalCents"]);
  EXPECT_EQ(bill["pix"], nullptr);  // no Pix configured

  // The phone bill switched off: nothing of the bill, the default notices.
  Settings([](store::Settings& s) { s.BillPublic = false; });
  // The table's bill is still open in the store, yet it is not shown, and servicePercentBp falls
  // back to 0 although the setting is still 1000.
  EXPECT_EQ(Read().body,
            R"({"bill":null,"enabled":false,"notices":{"serviceOptional":true,"servicePercentBp":0,)"
            R"("couvertUnitCents":0,"couvertLabel":""},"serverTime":"2026-03-14T15:04:05Z"})" "\n");

  // The answer is the same whether the token's shape or the look-up refuses it, so a guest cannot
  // tell the two apart.
  for (const std::string& bad : {std::string("short"), std::string(26, 'A'), std::string(26, '1')}) {
    auto missing = Read("", bad);
    EXPECT_EQ(missing.status, 404) << bad;
    EXPECT_EQ(missing.body, R"({"error":"Mesa indisponível."})" "\n");
  }
  // The token is still known here; only the inactive flag turns the answer into a 404.
  exec("UPDATE tables SET active = 0 WHERE id = " + id(table.ID));
  EXPECT_EQ(Read().status, 404);
}

TEST_F(BillPublicTest, CoverAndNoticesShowTheLabelOnlyWithACharge) {
  // Set before the order, so the bill is opened with the cover charge in force.
  Settings([](store::Settings& s) {
    s.CouvertCents = 1500;
    s.CouvertDefaultOn = true;
    s.CouvertLabel = "Música ao vivo";
  });
  Start();
  Order();
  const json answer = json::parse(Read().body);
  // The notices take amount and label from the settings, while the bill takes them from its own
  // totals and label. Both are checked because they travel by different paths.
  EXPECT_EQ(answer["notices"]["couvertUnitCents"], 1500);
  EXPECT_EQ(answer["notices"]["couvertLabel"], "Música ao vivo");
  EXPECT_EQ(answer["bill"]["couvertLabel"], "Música ao vivo");
  EXPECT_EQ(answer["bill"]["couvertCents"], 1500);
}

TEST_F(BillPublicTest, PixOnlyOnTheEstablishmentsOwnKeysAndOnlyForABalance) {
  Start();
  Order();
  // isPublic goes into PixPublic, and shown tells whether the guest may see a code. The last case
  // repeats the first one's key, so PixPublic is the only difference between them.
  struct pixCase {
    const char* name;
    std::string key;
    bool isPublic;
    bool shown;
  } cases[] = {
      {"cnpj", "11.222.333/0001-81", true, true},
      {"random", "123e4567-e89b-12d3-a456-426614174000", true, true},
      {"cpf", "529.982.247-25", true, false},
      {"phone", "+55 11 98765-4321", true, false},
      {"email", "caixa@exemplo.com", true, false},
      {"cnpj without pix_public", "11.222.333/0001-81", false, false},
  };
  for (const pixCase& c : cases) {
    // The same open bill is read again under each case's settings, which shows that the Pix block
    // is worked out at each read and not stored with the bill.
    st.Areas().establishments.UpdateSettings(casa.ID, [&c](store::Settings& s) {
      s.PixEnabled = true;
      s.PixPublic = c.isPublic;
      s.PixKey = c.key;
      s.PixMerchantName = "Bar do Zé";
      s.PixMerchantCity = "Recife";
    });
    const json bill = json::parse(Read().body)["bill"];
    if (!c.shown) {
      EXPECT_EQ(bill["pix"], nullptr) << c.name;
      continue;
    }
    ASSERT_TRUE(bill["pix"].is_object()) << c.name;
    // The guest's code is always for the full balance; unlike the staff route, this one takes no
    // amount.
    EXPECT_EQ(bill["pix"]["amountCents"], bill["balanceCents"]) << c.name;
    EXPECT_NE(bill["pix"]["payload"].get<std::string>().find("5802BR"), std::string::npos) << c.name;
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the svg tag.
    EXPECT_EQ(bill["pix"]["qrSvg"].get<std::string>().rfind("<svg", 0), 0u) << c.name;
  }

  // Nothing left to pay: no code.
  const std::int64_t billID = Scalar("SELECT id FROM bills");
  // The one dish costs 2500, so this payment brings the balance to exactly 0.
  st.Areas().bills.AddBillPayment(casa.ID, billID, {.Method = "cash", .AmountCents = 2500}, SignIn().user.ID,
                                  env::SystemNow());
  const json paid = json::parse(Read().body)["bill"];
  EXPECT_EQ(paid["balanceCents"], 0);
  EXPECT_EQ(paid["pix"], nullptr);
}

TEST_F(BillPublicTest, ReadLimitsPerVisitorAndPerAddress) {
  StartWithReadLimits();
  // Both limits must give the same answer, so a refused guest does not learn which one was
  // reached.
  auto expectRefused = [](const httpd::testing::Response& res) {
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.header.Get("Retry-After"), "60");
    EXPECT_EQ(res.body, R"({"error":"Aguarde um minuto e tente novamente."})" "\n");
  };

  // One visitor: 120 reads, each from another address.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(Read(VisitorCookie(kVisitor) + From("10.0.1." + id(i))).status, 200) << i;
  // The visitor's 121st read. The address is new, so the refusal can only come from the cookie.
  expectRefused(Read(VisitorCookie(kVisitor) + From("10.0.2.1")));
  // The same address without the cookie, or with one not of the token shape,
  // is limited only by its address.
  EXPECT_EQ(Read(From("10.0.2.1")).status, 200);
  // One character too many makes 27, so the cookie fails the shape check and the visitor limit is
  // not consulted.
  EXPECT_EQ(Read(VisitorCookie(kVisitor + "x") + From("10.0.2.1")).status, 200);
  // The visitor's reads come back a window later.
  clock += 60s;
  EXPECT_EQ(Read(VisitorCookie(kVisitor) + From("10.0.2.1")).status, 200);

  // One address: its 6001st read is refused whatever the cookie; a read
  // refused there never reaches the table look-up (a bad token counts).
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(address->allow("10.0.3.1"));
  expectRefused(Read(From("10.0.3.1")));
  // Neither the unused cookie nor the bad token changes the answer. A 404 here would mean that the
  // token was checked before the limit.
  expectRefused(Read(VisitorCookie(std::string(26, 'b')) + From("10.0.3.1"), "not-a-token"));
}

TEST_F(BillPublicTest, AFullVisitorTableLetsNewVisitorsThroughAndTheSweepEmptiesIt) {
  StartWithReadLimits();
  for (int i = 0; i < 10000; ++i) {
    std::string key = std::to_string(i);
    // Pads each number with leading letters to 26 characters: 0 becomes 25 letters and a 0, 9999
    // becomes 22 letters and 9999. All keys differ, so each takes an entry of its own.
    key.insert(0, 26 - key.size(), 'a');
    ASSERT_TRUE(visitor->allow(key));
  }
  ASSERT_EQ(visitor->size(), 10000u);
  EXPECT_EQ(Read(VisitorCookie(std::string(26, 'z'))).status, 200);
  // The full limiter refused this key without storing it. The missing entry is what
  // billReadAllowed takes as the sign to let the read pass.
  EXPECT_FALSE(visitor->has(std::string(26, 'z')));

  // A minute on, the sweep of the minute removes every expired key of both.
  clock += 61s;
  // The clock is 61 s on, past the 60 s window, so the 10000 visitor keys and the one address left
  // by the read have all expired.
  billReadSweep(srv->Service<billReads>());
  EXPECT_EQ(visitor->size(), 0u);
  EXPECT_EQ(address->size(), 0u);
}

TEST_F(BillPublicTest, PreferencesAreStoredPublishedAndAuditedInTheEstablishmentsName) {
  Start();
  Order();
  const std::int64_t billID = Scalar("SELECT id FROM bills");
  const Login m = SignIn("manager");
  sseClient staff(addr, "/api/events", std::string(kHTTPS) + m.Cookie());
  sseClient guest(addr, "/api/public/m/" + token + "/events");
  // Both streams are opened before the post, and their first event, the snapshot, is taken off
  // here. Otherwise the NextEvent calls below would return it in place of the bill event.
  for (sseClient* c : {&staff, &guest}) {
    ASSERT_EQ(c->status, 200);
    ASSERT_EQ(c->NextEvent()->name, "snapshot");
  }

  auto res = Prefer(R"({"method":"card","split":3})");
  ASSERT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(Text("SELECT requested_method FROM bills"), "card");
  EXPECT_EQ(Scalar("SELECT requested_split FROM bills"), 3);
  auto ev = staff.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "bill");
  EXPECT_EQ(json::parse(ev->data)["billId"], billID);
  ev = guest.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "bill");
  // Guests are told only that something changed; the bill's id goes to the staff stream alone.
  EXPECT_EQ(ev->data, "{}");
  // IFNULL is needed because joining with a NULL gives NULL in SQL, which would blank the whole
  // line. The none at the end shows that no user was recorded.
  EXPECT_EQ(Text("SELECT action || '|' || target || '|' || detail || '|' || establishment_id || '|' || "
                 "IFNULL(user_id, 'none') FROM audit_log WHERE action = 'bill.update'"),
            "bill.update|" + id(billID) + "|cliente forma=card partes=3|" + id(casa.ID) + "|none");

  // An empty method and a split of 0 are valid values: they clear the earlier choice.
  ASSERT_EQ(Prefer(R"({"method":"","split":0})").status, 204);
  EXPECT_EQ(Text("SELECT requested_method FROM bills"), "");
  EXPECT_EQ(Scalar("SELECT requested_split FROM bills"), 0);
}

TEST_F(BillPublicTest, PreferenceRefusalsChangeNothing) {
  Start();
  // An empty answer means that only the status and the code are checked, not the exact message.
  struct refusal {
    const char* name;
    std::string body;
    std::string headers;
    int status;
    std::string answer;
  } before[] = {
      {"form content type", "method=card", "Content-Type: application/x-www-form-urlencoded\r\n", 400,
       R"({"code":"invalid","error":"Envie os dados como application/json."})"},
      {"no open bill", R"({"method":"card","split":3})", kJSON, 409,
       R"({"code":"no_bill","error":"Esta mesa não tem conta aberta."})"},
  };
  for (const refusal& c : before) {
    auto res = Prefer(c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer + "\n") << c.name;
  }
  // The form is refused before the table is looked up.
  auto unknown = Prefer("method=card", "Content-Type: application/x-www-form-urlencoded\r\n", std::string(26, 'q'));
  // The token has the right shape but belongs to no table. Getting 400 and not 404 shows that the
  // body is read first.
  EXPECT_EQ(unknown.status, 400);
  // The token's shape is checked before the limits and the body, so this one is a 404 straight
  // away.
  EXPECT_EQ(Prefer("{}", kJSON, "bad").body, R"({"error":"Mesa indisponível."})" "\n");

  // From here on a bill is open, so the refusals below cannot be the no_bill answer.
  Order();
  // Even refused posts count towards the token's 12 a minute, since the limit comes before the
  // body is read. This test sends at most 11 on the fixture's token, so with a few more cases it
  // would start to get 429.
  const refusal open[] = {
      {"empty body", "", kJSON, 400, ""},
      {"two values", R"({"split":1}{"split":2})", kJSON, 400, ""},
      {"split as text", R"({"method":"card","split":"3"})", kJSON, 400, ""},
      {"staff method", R"({"method":"debit","split":1})", kJSON, 400,
       R"({"code":"invalid","field":"method","error":"Forma de pagamento inválida."})"},
      {"split 100", R"({"method":"pix","split":100})", kJSON, 400,
       R"({"code":"invalid","field":"split","error":"Informe a divisão entre 0 e 99 partes."})"},
      {"split -1", R"({"method":"pix","split":-1})", kJSON, 400,
       R"({"code":"invalid","field":"split","error":"Informe a divisão entre 0 e 99 partes."})"},
  };
  for (const refusal& c : open) {
    auto res = Prefer(c.body, c.headers, "");
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.answer.empty()) {
      EXPECT_EQ(json::parse(res.body)["code"], "invalid") << c.name;
    } else {
      EXPECT_EQ(res.body, c.answer + "\n") << c.name;
    }
  }
  for (const char* origin : {"Sec-Fetch-Site: cross-site\r\n", "Origin: http://evil.example\r\n"}) {
    // Body and content type are valid here, so the origin header alone causes the refusal. The
    // answer is plain text, not the JSON of the bill routes.
    auto res = Prefer(R"({"method":"card","split":3})", std::string(kJSON) + origin);
    EXPECT_EQ(res.status, 403) << origin;
    EXPECT_EQ(res.body, "Origem da requisição não permitida.\n");
  }
  // Read after all the refusals above: the open bill keeps its empty method and no audit entry was
  // written.
  EXPECT_EQ(Text("SELECT requested_method FROM bills"), "");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'bill.update'"), 0);

  Settings([](store::Settings& s) { s.BillPublic = false; });
  auto off = Prefer(R"({"method":"card","split":3})");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body, R"({"code":"bills_disabled","error":"A conta no celular está desativada."})" "\n");
}

TEST_F(BillPublicTest, PreferenceLimitsPerGuestAndPerToken) {
  Start();
  Order();
  // One guest (one cookie): the seventh post within the minute.
  auto first = Prefer(R"({"method":"pix","split":0})");
  ASSERT_EQ(first.status, 204);
  const std::string set(first.header.Get("Set-Cookie"));
  // Keeps only the name=value part of Set-Cookie, up to the first semicolon; the attributes after
  // it are not sent back by a client.
  const std::string cookie = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  // Five more posts with the first guest's cookie, six in all, which is as many as one guest may
  // send.
  for (int i = 1; i < 6; ++i) ASSERT_EQ(Prefer(R"({"method":"pix","split":0})", std::string(kJSON) + cookie).status, 204);
  // This post passes the token limit and is stopped by the guest's own, as its different message
  // shows. It still counts as the token's seventh.
  auto identity = Prefer(R"({"method":"pix","split":0})", std::string(kJSON) + cookie);
  EXPECT_EQ(identity.status, 429);
  EXPECT_EQ(identity.header.Get("Retry-After"), "60");
  EXPECT_EQ(identity.body, R"({"error":"Muitas solicitações. Aguarde um minuto e tente novamente."})" "\n");

  // Other guests on the same token: the thirteenth post of the token.
  for (int i = 7; i < 12; ++i) ASSERT_EQ(Prefer(R"({"method":"pix","split":0})").status, 204) << i;
  auto tokenLimit = Prefer(R"({"method":"pix","split":0})");
  EXPECT_EQ(tokenLimit.status, 429);
  EXPECT_EQ(tokenLimit.body, R"({"error":"Aguarde um minuto e tente novamente."})" "\n");
}

TEST_F(BillPublicTest, TablePageMountsTheBillOnlyWhenThePhoneBillIsOn) {
  Start();
  const std::string page = Do("GET", "/m/" + token).body;
  // The props sit in an HTML attribute, so their quotes are expected as entities. Both addresses
  // carry this table's token.
  const std::string props = "{&quot;billUrl&quot;:&quot;/api/public/m/" + token +
                            "/bill&quot;,&quot;preferencesUrl&quot;:&quot;/api/public/m/" + token +
                            "/bill/preferences&quot;}";
  EXPECT_NE(page.find("data-vue=\"TableBill\" data-props=\"" + props + "\""), std::string::npos) << page;

  Settings([](store::Settings& s) { s.BillPublic = false; });
  EXPECT_EQ(Do("GET", "/m/" + token).body.find("TableBill"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::web::bills
