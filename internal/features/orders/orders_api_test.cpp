// The order shapes and body decoding, and the guest's and the staff's order
// APIs through the real server: answers, refusals that change nothing, the
// limits, idempotent repeats, the event streams, the expiry step and the
// dashboard's count.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "features/guest/presence.h"
#include "features/orders/order_json.h"
#include "features/orders/orders.h"
#include "features/orders/orders_internal.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "store/instant.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "testing/web/owned.h"
#include "web/json_body.h"
#include "web/responses.h"
#include "env/system.h"

namespace corvanel::web::orders {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::liveServerTest;
using testing::sseClient;

// The CRLF is part of the constant because header blocks are built by plain concatenation; each
// piece must end its own line or it would merge with the next header.
constexpr const char* kJSON = "Content-Type: application/json\r\n";
// Not valid JSON as it stands: cart() puts the id of the fixture's menu item in place of the word
// ITEM.
constexpr const char* kCart = R"({"items":[{"itemId":ITEM,"quantity":1}]})";

// Takes ordered_json, which iterates in insertion order, so comparing the result with a list
// checks the order of the keys as well as their presence. A plain json would hand them back
// sorted.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Leaves the daily number, the confirmation time, the language, the preparation fields and the
// options at their defaults, so the first checks can see which keys are then null and which are
// left out. The note holds markup, an ampersand and a non-ASCII letter for the escaping check.
store::OrderView sampleOrder() {
  store::OrderView o;
  o.ID = 7;
  o.Status = "pending";
  o.Note = "<b>& já</b>";
  o.TotalCents = 1500;
  // The two instants cover both ways a fraction is written: .120 must come out as .12, without its
  // trailing zero, and a whole second must come out with no fraction at all.
  o.CreatedAt = *store::ParseInstant("2025-03-09T12:00:00.120Z");
  o.UpdatedAt = *store::ParseInstant("2025-03-09T12:00:01Z");
  o.ChangeSeq = 3;
  o.Source = "table";
  o.Channel = "table";
  o.TableID = 2;
  o.TableLabel = "Mesa 2";
  store::OrderItemView it;
  it.ID = 9;
  it.Name = "Pastel";
  it.Quantity = 1;
  it.Status = "pending";
  o.Items.push_back(it);
  return o;
}

TEST(OrderJSON, ShapesKeysAndOmissions) {
  store::OrderView o = sampleOrder();
  // The thirteen keys every shape starts with, in output order. The vectors are compared element
  // by element, so moving a field in the encoder fails here even when no key is lost.
  const std::vector<std::string> common = {"id",        "status",   "confirmedAt", "note",        "totalCents",
                                           "createdAt", "updatedAt", "closedAt",   "closeReason", "changeSeq",
                                           "source",    "channel",  "items"};
  // Parsing into a plain json sorts the keys, which is fine for looking up values; the key order
  // is therefore checked on the value orderJSON returns, before it becomes text.
  const json pub = json::parse(encodeJSON(orderJSON("public", o)));
  EXPECT_EQ(keys(orderJSON("public", o)), common);
  EXPECT_EQ(pub["createdAt"], "2025-03-09T12:00:00.12Z");
  EXPECT_EQ(pub["updatedAt"], "2025-03-09T12:00:01Z");
  EXPECT_TRUE(pub["confirmedAt"].is_null());
  EXPECT_TRUE(pub["items"][0]["options"].is_null());
  EXPECT_EQ(keys(orderJSON("public", o)["items"][0]),
            (std::vector<std::string>{"id", "menuItemId", "stationId", "name", "unitPriceCents", "quantity", "note",
                                      "status", "startedAt", "readyAt", "stationName", "options"}));
  // Guest text leaves only escaped for HTML.
  EXPECT_NE(encodeJSON(orderJSON("public", o)).find(R"(\u003cb\u003e\u0026 já\u003c/b\u003e)"), std::string::npos);

  // The staff and kitchen shapes only append to the common keys. Staff gets eight more, with ids
  // and people's names; the kitchen gets four of those eight and none of the ids or names of
  // staff.
  std::vector<std::string> staff = common;
  for (const char* k : {"tableId", "tableLabel", "sectorId", "sectorName", "confirmedByName", "createdByName",
                        "priority", "allergy"}) {
    staff.push_back(k);
  }
  EXPECT_EQ(keys(orderJSON("staff", o)), staff);
  // A shape name the encoder does not know yields the staff keys, the widest set, so a caller that
  // must hide fields has to pass exactly "public" or "kds".
  EXPECT_EQ(keys(orderJSON("anything", o)), staff);
  std::vector<std::string> kds = common;
  for (const char* k : {"tableLabel", "sectorName", "priority", "allergy"}) kds.push_back(k);
  EXPECT_EQ(keys(orderJSON("kds", o)), kds);

  // Present when not empty: the daily number, the kitchen's item keys, the
  // options; lang only for the two other offered languages.
  o.DailyNumber = 12;
  // The same item is now encoded for two readers: the kitchen shape ends with productionStep,
  // while the public shape still has no prepMinutes although the value is set.
  o.Items[0].PrepMinutes = 15;
  o.Items[0].ProductionStep = "oven";
  o.Items[0].Options = {{.GroupName = "Tamanho", .Name = "G", .PriceDeltaCents = 200, .Kind = "variation"}};
  EXPECT_EQ(orderJSON("public", o)["dailyNumber"], 12);
  EXPECT_EQ(keys(orderJSON("kds", o)["items"][0]).back(), "productionStep");
  EXPECT_FALSE(orderJSON("public", o)["items"][0].contains("prepMinutes"));
  EXPECT_EQ(orderJSON("staff", o)["items"][0]["options"][0]["priceDeltaCents"], 200);
  struct langCase {
    const char* lang;
    bool shown;
  };
  // For the staff and kitchen shapes the key appears for en and es. The default pt-BR, an empty
  // value and the unsupported fr all leave it out rather than writing null, and the public shape
  // has no lang for any of the five.
  for (const langCase& c : {langCase{"en", true}, langCase{"es", true}, langCase{"pt-BR", false}, langCase{"", false},
                            langCase{"fr", false}}) {
    SCOPED_TRACE(c.lang);
    o.ClientLang = c.lang;
    for (const char* shape : {"staff", "kds"}) EXPECT_EQ(orderJSON(shape, o).contains("lang"), c.shown);
    EXPECT_FALSE(orderJSON("public", o).contains("lang"));
  }
}

TEST(OrderJSON, MediaTypes) {
  struct mediaCase {
    const char* value;
    bool ok;
  };
  // The type is compared without regard to case, and parameters may follow it, quoted or not. A
  // bare trailing semicolon passes, but a parameter without a value does not, nor does text after
  // a space. The jsonp case shows that a matching prefix is not enough.
  for (const mediaCase& c : {mediaCase{"application/json", true}, mediaCase{"Application/JSON; charset=utf-8", true},
                             mediaCase{"application/json;charset=\"utf-8\"", true}, mediaCase{"application/json;", true},
                             mediaCase{"text/plain", false}, mediaCase{"", false}, mediaCase{"application/json x", false},
                             mediaCase{"application/json; charset", false}, mediaCase{"application/jsonp", false}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(jsonMediaType(c.value, JSONMedia::Parameters), c.ok);
  }
}

// Fixture with one establishment (casa), one table that takes orders and one available menu item
// at 700 cents. SetUp does not start the server: each test calls Start itself, so a test can
// change settings before the first request, as the staff test does.
class OrderAPITest : public liveServerTest {
 protected:
  // The base SetUp has to come before the lines below it, because casa, st and database are
  // inherited from it. Orders are switched on here since the guest tests would otherwise depend on
  // the default.
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    table = st.Areas().tables.CreateTable(casa.ID, "2");
    token = table.PublicToken;
    setSettings([](store::Settings& s) { s.OrdersEnabled = true; });
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(casa.ID) + ", 'Pratos')");
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" +
         std::to_string(casa.ID) + ", (SELECT MAX(id) FROM menu_categories), 'Pastel', 700)");
    // The insert above is the newest row, so the highest id is its id. The same MAX(id) step finds
    // the latest order in later tests; it holds only while nothing else inserts in between.
    item = Scalar("SELECT MAX(id) FROM menu_items");
  }

  // Goes through the store instead of a request, so it works before and after Start. Tests use it
  // to flip a switch between two requests and see the next one obey the new value.
  template <class F>
  void setSettings(F change) {
    st.Areas().establishments.UpdateSettings(casa.ID, change);
  }
  // Runs raw SQL on the writer connection, past the store's own checks. That is how tests reach
  // states the API does not offer, such as an unreadable ready_at or a session issued in the year
  // 2000.
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  // The value is read in the same expression that acquires the connection, because the temporary
  // from Acquire lives only until the end of that statement. Do not split this into a stored
  // column and a later read.
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  // Replaces the 4 characters of ITEM with the id, then, for a quantity other than 1, the 12
  // characters of "quantity":1 with the new pair. With item 5 and quantity 2 the result is
  // {"items":[{"itemId":5,"quantity":2}]}.
  std::string cart(int quantity = 1) {
    std::string c = kCart;
    c.replace(c.find("ITEM"), 4, std::to_string(item));
    if (quantity != 1) c.replace(c.find("\"quantity\":1"), 12, "\"quantity\":" + std::to_string(quantity));
    return c;
  }
  // An empty argument means the fixture table's own token, so this helper cannot build a path with
  // an empty token.
  std::string ordersPath(const std::string& tok = "") { return "/api/public/m/" + (tok.empty() ? token : tok) + "/orders"; }
  // Sends over plain HTTP and without a cookie unless the caller adds them. Passing headers
  // replaces the default altogether, so a caller that still wants a JSON body has to repeat kJSON.
  httpd::testing::Response Create(const std::string& body, const std::string& headers = kJSON,
                                  const std::string& tok = "") {
    return Do("POST", ordersPath(tok), headers, body);
  }
  // Adds what the staff routes ask for: the HTTPS marker, the session cookie and the session's
  // CSRF token. The last argument carries the content type, so a form post passes kForm and a
  // request without a body can pass an empty string.
  httpd::testing::Response Staff(const Login& who, const std::string& method, const std::string& path,
                                 const std::string& body = "", const std::string& extra = kJSON) {
    return Do(method, path,
              std::string(kHTTPS) + who.Cookie() + "X-CSRF-Token: " + who.session.CSRFToken + "\r\n" + extra, body);
  }
  // Keeps the name and value before the first semicolon and drops the attributes:
  // "corvanel_visitor=abc; Path=/; HttpOnly" becomes the request header "Cookie:
  // corvanel_visitor=abc". Sending it back makes the next request come from the same guest.
  static std::string CookieOf(const httpd::testing::Response& res) {
    const std::string set(res.header.Get("Set-Cookie"));
    return "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  }
  // Parsing throws when the answer is not JSON, so a test that reads an error or an order this way
  // also checks that the body is JSON.
  static json Body(const httpd::testing::Response& res) { return json::parse(res.body); }
  std::int64_t auditRows(const std::string& action) {
    return Scalar("SELECT COUNT(*) FROM audit_log WHERE action = '" + action + "'");
  }

  store::Table table;
  std::string token;
  std::int64_t item = 0;
};

TEST_F(OrderAPITest, GuestOrderIsCreatedListedAndCancelled) {
  Start();
  auto res = Create(cart());
  ASSERT_EQ(res.status, 201) << res.body;
  const json order = Body(res)["order"];
  EXPECT_EQ(order["status"], "pending");
  EXPECT_EQ(order["channel"], "table");
  EXPECT_FALSE(order.contains("tableId"));
  const std::string set(res.header.Get("Set-Cookie"));
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // header begins with the cookie's name.
  EXPECT_EQ(set.rfind("corvanel_visitor=", 0), 0u) << set;
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Lax"), std::string::npos);
  const std::string guest = CookieOf(res);
  const std::string id = std::to_string(order["id"].get<std::int64_t>());

  // The table's list, never limited.
  for (int i = 0; i < 14; ++i) {
    // Fourteen reads, two more than the twelve requests a token may make before an order is
    // answered with 429. The content is checked once, on the first pass; the others only have to
    // succeed.
    auto list = Do("GET", ordersPath());
    ASSERT_EQ(list.status, 200);
    if (i == 0) {
      const json l = Body(list);
      ASSERT_EQ(l["orders"].size(), 1u);
      EXPECT_EQ(l["orders"][0]["id"], order["id"]);
      EXPECT_GT(l["ordersWatermark"].get<std::int64_t>(), 0);
      EXPECT_EQ(l["serverTime"].get<std::string>().back(), 'Z');
    }
  }

  const std::string cancel = ordersPath() + "/" + id + "/cancel";
  // Another site's post is refused before anything.
  auto cross = Do("POST", cancel, guest + "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(cross.status, 403);
  // A 403 alone would not show that the order was left as it was, so the stored status is checked
  // too.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders WHERE status = 'pending'"), 1);

  auto noCookie = Do("POST", cancel);
  EXPECT_EQ(noCookie.status, 403);
  // Three refusals in this test answer 403: the cross-site post, the missing client and the
  // expired session. The status cannot tell them apart, so the last two are checked by their
  // message.
  EXPECT_EQ(Body(noCookie)["error"], "Cliente inválido.");

  auto own = Do("POST", cancel, guest);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Body(own)["order"]["status"], "cancelled");
  EXPECT_EQ(Body(own)["order"]["closeReason"], "cancelled");
  // The guest has no user account, so the audit row must have a NULL user_id and the word cliente
  // as its detail, and still belong to the establishment.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'order.cancel' AND detail = 'cliente' AND target = '" +
                   id + "' AND user_id IS NULL AND establishment_id = " + std::to_string(casa.ID)),
            1);

  // A confirmed order is no longer the guest's to withdraw.
  auto second = Create(cart(), kJSON + guest);
  ASSERT_EQ(second.status, 201);
  const std::int64_t secondID = Body(second)["order"]["id"];
  // Confirms through the store, with a freshly signed-in user as the one who confirmed. The guest
  // still owns the order, so the 409 that follows comes from its state and not from a wrong
  // client.
  st.Areas().orders.ConfirmOrder(casa.ID, secondID, SignIn().user.ID, srv->Env().now());
  auto confirmed = Do("POST", ordersPath() + "/" + std::to_string(secondID) + "/cancel", guest);
  EXPECT_EQ(confirmed.status, 409);
  EXPECT_EQ(Body(confirmed)["error"], "Pedido indisponível para esta ação.");
  // An id that is not a number gets the same 404 and text as an unavailable table or dish, not a
  // parsing error.
  auto notANumber = Do("POST", ordersPath() + "/abc/cancel", guest);
  EXPECT_EQ(notANumber.status, 404);
  EXPECT_EQ(Body(notANumber)["error"], "Mesa ou prato indisponível.");

  // The guest's client outlived client_session_minutes.
  exec("UPDATE client_presence_sessions SET issued_at = '2000-01-01T00:00:00.000Z'");
  // This is the order that answered 409 a moment ago. Now the answer is 403, so the session's age
  // is checked before the state of the order.
  auto expired = Do("POST", ordersPath() + "/" + std::to_string(secondID) + "/cancel", guest);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(Body(expired)["error"], "Sessão expirada. Reabra a página da mesa.");

  // The table's token never reaches the log; the audit names the order.
  EXPECT_EQ(logw.Text().find(token), std::string::npos);
}

// The guest page's language goes with the order; one the system does not
// speak is stored as ''.
TEST_F(OrderAPITest, GuestOrderKeepsThePageLanguage) {
  Start();
  const struct {
    const char* header;
    const char* stored;
  } cases[] = {{"es", "es"}, {"fr", ""}};
  // An unsupported language does not cost the guest the order: both requests answer 201, and for
  // fr only the stored value is emptied.
  for (const auto& c : cases) {
    auto res = Create(cart(), kJSON + std::string("X-Corvanel-Lang: ") + c.header + "\r\n");
    ASSERT_EQ(res.status, 201) << res.body;
    const std::int64_t id = Body(res)["order"]["id"];
    EXPECT_EQ(database->Writer().Acquire()->execAndGet("SELECT client_lang FROM orders WHERE id = " +
                                                        std::to_string(id)).getString(),
              c.stored)
        << c.header;
  }
}

TEST_F(OrderAPITest, RefusedGuestRequestsChangeNothing) {
  Start();
  struct refusal {
    const char* name;
    std::string body;
    std::string headers;
    std::string tok;
    int status;
    std::string error;
  };
  // The text around the note takes 22 bytes, 20 before it and 2 after it, so 16363 letters bring
  // the body to 16385, one byte more than 16 KiB. The cart is empty, yet the expected message is
  // the one for bad JSON, which shows that the size is refused before the cart is looked at.
  const std::string big = R"({"items":[],"note":")" + std::string(16385 - 22, 'a') + "\"}";
  ASSERT_EQ(big.size(), 16385u);
  // Both kinds of 400 are told apart by their text: one for a body that cannot be decoded, one for
  // a decoded order that breaks a rule. All ten cases spend the same token's budget of twelve, and
  // two more requests follow, so one more case here would turn the last request into a 429.
  const std::vector<refusal> cases = {
      {"text/plain", cart(), "Content-Type: text/plain\r\n", "", 400, "Envie o pedido como application/json."},
      {"no content type", cart(), "", "", 400, "Envie o pedido como application/json."},
      {"16385 bytes", big, kJSON, "", 400, "JSON inválido."},
      {"a second value", cart() + " {}", kJSON, "", 400, "JSON inválido."},
      {"stray text", cart() + " x", kJSON, "", 400, "JSON inválido."},
      {"a string for a number", R"({"items":[{"itemId":"1","quantity":1}]})", kJSON, "", 400, "JSON inválido."},
      {"a fraction for a quantity", R"({"items":[{"itemId":1,"quantity":1.5}]})", kJSON, "", 400, "JSON inválido."},
      {"a huge quantity", R"({"items":[{"itemId":1,"quantity":1e30}]})", kJSON, "", 400, "JSON inválido."},
      {"an empty cart", R"({"items":[]})", kJSON, "", 400, "Pedido inválido. Confira os itens e opções."},
      {"an unknown item", R"({"items":[{"itemId":999,"quantity":1}]})", kJSON, "", 404, "Mesa ou prato indisponível."},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Create(c.body, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(Body(res)["error"], c.error);
  }
  // Only the item refusals name the items.
  exec("UPDATE menu_items SET available = 0");
  // Unlike the unknown id above, which is a 404, an item that exists but is switched off answers
  // 409 with a code and the list of the ids concerned, so the page can point at them.
  auto unavailable = Create(cart());
  EXPECT_EQ(unavailable.status, 409);
  EXPECT_EQ(Body(unavailable)["code"], "item_unavailable");
  EXPECT_EQ(Body(unavailable)["items"], json::array({item}));
  auto invalid = Create(R"({"items":[]})");  // the twelfth request of the table's budget
  EXPECT_EQ(invalid.status, 400);
  EXPECT_FALSE(Body(invalid).contains("items"));

  // Malformed tokens are refused before any limiter: thirteen of the same
  // one never reach the 429 of the token limiter.
  for (const auto& bad : {token.substr(0, 25), "A" + token.substr(1), "8" + token.substr(1)}) {
    // The three tokens are one cut to 25 characters, one that starts with a capital letter and one
    // that starts with the digit 8. Thirteen tries each is one more than the limiter lets through
    // for a valid token.
    for (int i = 0; i < 13; ++i) {
      auto res = Create(cart(), kJSON, bad);
      ASSERT_EQ(res.status, 404);
      EXPECT_EQ(Body(res)["error"], "Mesa indisponível.");
    }
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders"), 0);
}

TEST_F(OrderAPITest, TheThirteenthTokenRequestWaits) {
  Start();
  for (int i = 0; i < 12; ++i) {
    auto res = Create(cart());
    // Checks only that the request was not limited. The thirteenth request is the first that must
    // be refused, and it has to say how long to wait.
    ASSERT_NE(res.status, 429) << i;
  }
  auto limited = Create(cart());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header.Get("Retry-After"), "60");
  EXPECT_EQ(Body(limited)["error"], "Aguarde um minuto e tente novamente.");
  // Listing is never limited.
  EXPECT_EQ(Do("GET", ordersPath()).status, 200);
}

TEST_F(OrderAPITest, SettingsHoursPositionAndCustomerGate) {
  Start();
  struct gateCase {
    const char* name;
    std::function<void()> arrange;
    std::string body;
    std::string headers;
    int status;
    std::string code;
    std::string error;
  };
  const std::string withPosition = R"({"items":[{"itemId":)" + std::to_string(item) +
                                    R"(,"quantity":1}],"lat":-23.5,"lng":-46.6,"accuracy":10})";
  // The functions capture the fixture by reference and run only when their case is reached. The
  // last two cases make the same settings change and send the same cart; only the HTTPS marker
  // differs, which moves the refusal from https_required with 403 to customer_login_required with
  // 401.
  const std::vector<gateCase> cases = {
      {"orders switched off", [&] { setSettings([](store::Settings& s) { s.OrdersEnabled = false; }); }, cart(), kJSON,
       403, "orders_disabled", "Os pedidos pela mesa estão desativados."},
      {"closed with calls blocked",
       [&] {
         exec("UPDATE opening_hours SET closed = 1");
         setSettings([](store::Settings& s) { s.BlockCallsWhenClosed = true; });
       },
       cart(), kJSON, 403, "closed", "Estamos fechados. Tente novamente no horário de funcionamento."},
      {"a position over plain HTTP", [] {}, withPosition, kJSON, 403, "gps_denied",
       "Abra o endereço HTTPS para usar sua localização."},
      {"customer accounts over plain HTTP",
       [&] { setSettings([](store::Settings& s) { s.CustomerAccountsEnabled = true; }); }, cart(), kJSON, 403,
       "https_required", "Abra o endereço HTTPS para continuar com segurança."},
      {"customer accounts without a signed-in customer",
       [&] { setSettings([](store::Settings& s) { s.CustomerAccountsEnabled = true; }); }, cart(),
       std::string(kJSON) + kHTTPS, 401, "customer_login_required", "Entre na sua conta de cliente para pedir."},
  };
  for (const gateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the opening hours and the three switches back before each case arranges its own, so a
    // refusal cannot come from what an earlier case left behind.
    exec("UPDATE opening_hours SET closed = 0");
    setSettings([](store::Settings& s) {
      s.OrdersEnabled = true;
      s.BlockCallsWhenClosed = false;
      s.CustomerAccountsEnabled = false;
    });
    c.arrange();
    auto res = Create(c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Body(res)["code"], c.code);
    EXPECT_EQ(Body(res)["error"], c.error);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders"), 0);
}

TEST_F(OrderAPITest, RepeatedKeyIsOneOrder) {
  Start();
  const std::string key = "Idempotency-Key: chave-do-pedido-0001\r\n";
  const std::string https = std::string(kJSON) + kHTTPS + key;
  // The repeat below is not the same text: this body has lat and ends with the note, the other
  // starts with lng and has no lat. It must still count as the same order, so neither the position
  // nor the order of the keys may enter the comparison.
  auto first = Create(R"({"items":[{"itemId":)" + std::to_string(item) + R"(,"quantity":1}],"note":"x","lat":-23.5})",
                      https);
  ASSERT_EQ(first.status, 201) << first.body;
  auto again = Create(R"({"lng":-46.6,"items":[{"itemId":)" + std::to_string(item) + R"(,"quantity":1}],"note":"x"})",
                      https);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.header.Get("Idempotent-Replayed"), "true");
  // The answer must be the first one byte for byte, and the repeat keeps status 201; only the
  // Idempotent-Replayed header gives it away.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders"), 1);
}

// With customer accounts off, a table order's key is bound to its guest:
// the visitor cookie when there is one, else the client address. The same
// guest's repetition is replayed; another guest sending the same key and
// order makes an order of its own and never gets the first guest's answer.
TEST_F(OrderAPITest, AKeyIsBoundToItsGuest) {
  Start();
  const std::string key = "Idempotency-Key: chave-do-pedido-0002\r\n";
  const std::string ana = "abcdefghijklmnopqrstuvwxyz", bia = "zyxwvutsrqponmlkjihgfedcba";
  const std::string body = R"({"items":[{"itemId":)" + std::to_string(item) + R"(,"quantity":1,"note":"sem cebola"}]})";
  struct send {
    const char* who;
    std::string address, cookie;
    // The earlier answer this one replays, or "" for an order of its own.
    const char* replays;
  };
  // The order of the rows matters, since a replay names an earlier row. Ana is recognised by her
  // cookie at a new address, while the sender without a cookie is recognised only at the old one.
  // Four rows expect an order of their own and three a replay, which gives the count of 4 at the
  // end.
  const std::vector<send> sends = {
      {"ana", "10.40.0.1", ana, ""},
      {"bia at ana's address", "10.40.0.1", bia, ""},
      {"no cookie at ana's address", "10.40.0.1", "", ""},
      {"ana elsewhere", "10.40.0.2", ana, "ana"},
      {"bia again", "10.40.0.3", bia, "bia at ana's address"},
      {"no cookie again", "10.40.0.1", "", "no cookie at ana's address"},
      {"no cookie elsewhere", "10.40.0.4", "", ""},
  };
  std::map<std::string, std::string> answers;
  std::set<std::int64_t> orders;
  for (const send& s : sends) {
    SCOPED_TRACE(s.who);
    // The address a guest without a cookie is known by is set through X-Forwarded-For, because
    // every request here really comes from the test's own client.
    std::string headers = std::string(kJSON) + key + "X-Forwarded-For: " + s.address + "\r\n";
    if (!s.cookie.empty()) headers += "Cookie: corvanel_visitor=" + s.cookie + "\r\n";
    auto res = Create(body, headers);
    ASSERT_EQ(res.status, 201) << res.body;
    // Tests the first character: an empty string marks a row that must make its own order. A
    // mistyped name would look up an empty answer in the map and fail the comparison.
    if (*s.replays) {
      EXPECT_EQ(res.header.Get("Idempotent-Replayed"), "true");
      EXPECT_EQ(res.body, answers[s.replays]);
    } else {
      EXPECT_FALSE(res.header.Has("Idempotent-Replayed"));
      // The insert reports false for an id already in the set, so an order handed out twice fails
      // even without the replay header.
      EXPECT_TRUE(orders.insert(Body(res)["order"]["id"].get<std::int64_t>()).second) << res.body;
    }
    answers[s.who] = res.body;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders"), 4);
}

TEST_F(OrderAPITest, StaffOrdersActionsAndPriority) {
  // With confirmation required, a guest's order and a staff order behave differently in the
  // kitchen, which is what the first half of this test compares.
  setSettings([](store::Settings& s) { s.OrdersRequireConfirmation = true; });
  Start();
  const Login waiter = SignIn("waiter");
  // Two lines of the same item, with quantities 2 and 1. The audit detail expects itens=3, so it
  // adds up the quantities and does not count the lines.
  const std::string create = R"({"tableId":)" + std::to_string(table.ID) + R"(,"items":[{"itemId":)" +
                             std::to_string(item) + R"(,"quantity":2},{"itemId":)" + std::to_string(item) +
                             R"(,"quantity":1}]})";
  auto res = Staff(waiter, "POST", "/api/orders", create);
  ASSERT_EQ(res.status, 201) << res.body;
  const json order = Body(res)["order"];
  EXPECT_EQ(order["confirmedByName"], waiter.user.Name);
  EXPECT_EQ(order["createdByName"], waiter.user.Name);
  EXPECT_EQ(order["source"], "staff");
  const std::string id = std::to_string(order["id"].get<std::int64_t>());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'order.create' AND target = '" + id +
                   "' AND detail = 'mesa=2 itens=3'"),
            1);
  // The kitchen sees it at once: staff orders are confirmed.
  EXPECT_EQ(srv->Service<OrderSnapshots>().Snapshot(casa.ID, {}, "kds")["orders"].size(), 1u);
  // A guest's unconfirmed order waits for confirmation there, not here.
  ASSERT_EQ(Create(cart()).status, 201);
  EXPECT_EQ(srv->Service<OrderSnapshots>().Snapshot(casa.ID, {}, "kds")["orders"].size(), 1u);
  EXPECT_EQ(Body(Staff(waiter, "GET", "/api/orders"))["orders"].size(), 2u);
  setSettings([](store::Settings& s) { s.OrdersRequireConfirmation = false; });
  // Nothing was written to the guest's order, yet it now shows in the kitchen: the setting is
  // applied when the snapshot is read, not stored with the order.
  EXPECT_EQ(srv->Service<OrderSnapshots>().Snapshot(casa.ID, {}, "kds")["orders"].size(), 2u);
  // A sector filter that is not a number gives an empty list, neither an error nor the unfiltered
  // orders.
  EXPECT_EQ(Body(Staff(waiter, "GET", "/api/orders?setor=abc"))["orders"], json::array());

  struct staffCase {
    const char* name;
    std::string method, path, body;
    int status;
    std::string error;
  };
  const std::string base = "/api/orders/" + id;
  // The staff order was confirmed when it was created but its status is still pending, so both
  // delivering it and confirming it again conflict. A missing priority and a null one are refused
  // alike, so neither is taken as false.
  const std::vector<staffCase> refusals = {
      {"deliver a pending order", "POST", base + "/deliver", "", 409, "Pedido indisponível para esta ação."},
      {"confirm a confirmed order", "POST", base + "/confirm", "", 409, "Pedido indisponível para esta ação."},
      {"a reason of 501 characters", "POST", base + "/reject", R"({"reason":")" + std::string(501, 'r') + "\"}", 400,
       "Informe um motivo de até 500 caracteres."},
      {"an order id that is not a number", "POST", "/api/orders/abc/confirm", "", 404, "Mesa ou prato indisponível."},
      {"table 0", "POST", "/api/orders", R"({"tableId":0,"items":[{"itemId":1,"quantity":1}]})", 400,
       "Pedido inválido. Confira os itens e opções."},
      {"no priority", "POST", base + "/priority", "{}", 400, "Informe a prioridade: true ou false."},
      {"a null priority", "POST", base + "/priority", R"({"priority":null})", 400,
       "Informe a prioridade: true ou false."},
  };
  for (const staffCase& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = Staff(waiter, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Body(r)["error"], c.error);
  }
  // Counts cannot be negative, so a sum of 0 means that none of the three actions left an audit
  // row. The next check covers both orders, the waiter's and the guest's.
  EXPECT_EQ(auditRows("order.deliver") + auditRows("order.confirm") + auditRows("order.reject"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders WHERE status = 'pending' AND priority = 0"), 2);

  // Priority: set, then set again to the same value (nothing published).
  auto on = Staff(waiter, "POST", base + "/priority", R"({"priority":true})");
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(Body(on)["order"]["priority"], true);
  // Subscribed after the first change, so that change's event is not in the queue and an empty
  // queue speaks for the repeat alone. The single audit row shows the repeat was not recorded
  // either.
  auto sub = srv->Hub()->Subscribe(casa.ID);
  auto same = Staff(waiter, "POST", base + "/priority", R"({"priority":true})");
  EXPECT_EQ(same.status, 200);
  std::shared_ptr<const realtime::Event> ev;
  EXPECT_EQ(sub->TryReceive(ev), realtime::Subscription::Status::Empty);
  EXPECT_EQ(auditRows("order.priority"), 1);
  // Another establishment's order.
  const store::Establishment other = st.establishments.CreateEstablishment("Outra", "outra");
  exec("INSERT INTO tables (establishment_id, label, public_token) VALUES (" + std::to_string(other.ID) +
       ", 'X', 'aaaaaaaaaaaaaaaaaaaaaaaaaa')");
  exec("INSERT INTO orders (establishment_id, table_id, created_at, updated_at) VALUES (" + std::to_string(other.ID) +
       ", (SELECT MAX(id) FROM tables), '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')");
  // The highest order id is now the row just inserted for the other establishment. The waiter gets
  // a 404, as for an order that does not exist, so the answer does not reveal that it does.
  auto foreign = Staff(waiter, "POST", "/api/orders/" + std::to_string(Scalar("SELECT MAX(id) FROM orders")) + "/priority",
                       R"({"priority":true})");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(Body(foreign)["error"], "Pedido não encontrado.");

  // Cancel without a body, with an empty reason; then the order is closed.
  auto cancel = Staff(waiter, "POST", base + "/cancel", "", "");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(Body(cancel)["order"]["closeReason"], "");
  EXPECT_EQ(auditRows("order.cancel"), 1);
  EXPECT_EQ(Staff(waiter, "POST", base + "/priority", R"({"priority":false})").status, 409);

  // Staff orders switched off.
  setSettings([](store::Settings& s) { s.StaffOrdersEnabled = false; });
  auto off = Staff(waiter, "POST", "/api/orders", create);
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(Body(off)["code"], "staff_orders_disabled");
  EXPECT_EQ(Body(off)["error"], "O lançamento de pedidos pela equipe está desativado.");
}

TEST_F(OrderAPITest, StaffRoutesRefuseCouriersAndPlainHTTP) {
  Start();
  const Login courier = SignIn("courier");
  auto refused = Staff(courier, "GET", "/api/orders");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Body(refused)["error"], "Acesso negado.");
  const Login waiter = SignIn("waiter");
  // The session is a valid waiter's and only the HTTPS marker is missing, so this 403 is about the
  // connection, while the courier's above is about the role.
  auto plain = Do("GET", "/api/orders", waiter.Cookie());
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(Body(plain)["code"], "https_required");
}

TEST_F(OrderAPITest, StreamsCarryOrdersInTheirShapes) {
  Start();
  const Login waiter = SignIn("waiter");
  ASSERT_EQ(Create(cart()).status, 201);
  // The first order existed before the stream opened, so it must arrive in the snapshot. Both
  // streams read their snapshot before the second order is made, so the next event on each can be
  // expected to be that order.
  sseClient staff(addr, "/api/events", std::string(kHTTPS) + waiter.Cookie());
  ASSERT_EQ(staff.status, 200);
  auto snap = staff.NextEvent();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->name, "snapshot");
  const json s = json::parse(snap->data);
  ASSERT_EQ(s["orders"].size(), 1u);
  EXPECT_EQ(s["orders"][0]["tableLabel"], "2");
  EXPECT_GT(s["ordersWatermark"].get<std::int64_t>(), 0);

  sseClient guest(addr, "/api/public/m/" + token + "/events");
  ASSERT_EQ(guest.status, 200);
  auto gsnap = guest.NextEvent();
  ASSERT_TRUE(gsnap);
  EXPECT_EQ(json::parse(gsnap->data)["orders"].size(), 1u);

  auto second = Create(cart(2));
  ASSERT_EQ(second.status, 201);
  const json created = Body(second)["order"];
  auto ev = staff.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "order");
  EXPECT_EQ(json::parse(ev->data)["id"], created["id"]);
  // One creation reaches both streams in different shapes: staff see who created the order, and
  // the guest's copy lacks the table's id.
  EXPECT_TRUE(json::parse(ev->data).contains("createdByName"));
  auto gev = guest.NextEvent();
  ASSERT_TRUE(gev);
  EXPECT_EQ(gev->name, "order");
  EXPECT_EQ(json::parse(gev->data)["id"], created["id"]);
  EXPECT_FALSE(json::parse(gev->data).contains("tableId"));
}

TEST_F(OrderAPITest, ExpiryStepLogsTheOrderItCouldNotCloseAndPublishesTheOthers) {
  Start();
  ASSERT_EQ(Create(cart()).status, 201);
  ASSERT_EQ(Create(cart()).status, 201);
  const std::int64_t bad = Scalar("SELECT MAX(id) FROM orders");
  // Spoils a time in the newer order so that the store fails on it during the sweep, while the
  // older order stays readable.
  exec("UPDATE order_items SET ready_at = 'garbage' WHERE order_id = " + std::to_string(bad));
  auto sub = srv->Hub()->Subscribe(casa.ID);
  std::stop_source stop;
  // Runs the registered jobs directly, with a clock seven hours ahead so that both orders are old
  // enough, instead of waiting for a schedule. ordersExpire hands the sweep's result to its
  // recorded callback first and then announces each order that was closed.
  for (const Job& expire : srv->Extensions<expiryJobs>()) expire(stop.get_token(), env::SystemNow() + 7h);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders WHERE close_reason = 'expired'"), 1);
  std::shared_ptr<const realtime::Event> ev;
  ASSERT_EQ(sub->TryReceive(ev), realtime::Subscription::Status::Event);
  EXPECT_EQ(ev->Kind, "order");
  const std::string log = logw.Text();
  const auto line = log.find("Falha ao expirar pedidos");
  ASSERT_NE(line, std::string::npos) << log;
  // The search starts at the failure message, so an order_id logged earlier for the same order
  // does not count.
  EXPECT_NE(log.find("order_id=" + std::to_string(bad), line), std::string::npos) << log;
}

// Each command announces its order once its write committed, and nothing
// when a unit around it rolls the write back.
TEST_F(OrderAPITest, CommandsAnnounceOnlyCommittedChanges) {
  Start();
  const Login waiter = SignIn("waiter");
  // Calls the commands directly with the server's own context, because a request could not be
  // wrapped in an outer unit that fails afterwards.
  const ordersContext& c = testing::Owned<ordersContext>(*srv);
  const store::Time now = srv->Env().now();
  // The withdrawal case captures this by reference, so it has to be filled in for each order
  // before that case runs; the store checks it against the order's owner.
  std::string client;  // the guest of the case's order
  struct commandCase {
    const char* name;
    std::function<void(std::int64_t id)> run;
    std::string changed;  // the order's rows that the command changed, as an SQL condition
  };
  const std::vector<commandCase> cases = {
      {"a staff action",
       [&](std::int64_t id) {
         // orderAct reads the status before it runs this write, in the same unit, because the
         // service is given both the previous status and the new view.
         orderAct(c, casa.ID, id, [&] { return c.orders.CancelOrder(casa.ID, id, waiter.user.ID, "", now); });
       },
       "status = 'cancelled'"},
      {"the priority", [&](std::int64_t id) { orderSetPriority(c, casa.ID, id, waiter.user.ID, true, now); },
       "priority = 1"},
      {"the guest's withdrawal",
       [&](std::int64_t id) { orderCancelByClient(c, {}, casa.ID, table.ID, id, client, now); },
       "status = 'cancelled'"},
  };
  for (const commandCase& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(Create(cart()).status, 201);
    const std::int64_t id = Scalar("SELECT MAX(id) FROM orders");
    client = database->Writer().Acquire()->execAndGet("SELECT client_id FROM orders WHERE id = " + std::to_string(id))
                 .getString();
    const std::string changed = "SELECT COUNT(*) FROM orders WHERE id = " + std::to_string(id) + " AND " + k.changed;
    // A new subscription for each case, opened after the order was created, so neither the
    // creation nor an earlier case can leave an event in the queue.
    auto sub = srv->Hub()->Subscribe(casa.ID);
    std::shared_ptr<const realtime::Event> ev;

    // The command finishes its own unit inside this one, then the exception undoes both. An event
    // sent at the end of the inner unit would already be in the queue, so the empty queue below
    // shows that announcing waits for the outermost commit.
    EXPECT_THROW(st.Areas().work.Run([&] {
                   k.run(id);
                   throw std::runtime_error("a later step failed");
                 }),
                 std::runtime_error);
    EXPECT_EQ(Scalar(changed), 0);
    EXPECT_EQ(sub->TryReceive(ev), realtime::Subscription::Status::Empty);

    // The same command on the same order succeeds now, which also shows that the failed run left
    // nothing behind that would block it.
    k.run(id);
    EXPECT_EQ(Scalar(changed), 1);
    ASSERT_EQ(sub->TryReceive(ev), realtime::Subscription::Status::Event);
    EXPECT_EQ(ev->Kind, "order");
    // The event carries the order itself as a typed record, so the id can be checked without
    // decoding JSON. The last check makes sure the command announced it only once.
    const store::OrderView* order = realtime::RecordOf<store::OrderView>(*ev);
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->ID, id);
    EXPECT_EQ(sub->TryReceive(ev), realtime::Subscription::Status::Empty);
  }
}

TEST_F(OrderAPITest, DisablingTheTableClosesItsOrders) {
  Start();
  const Login manager = SignIn("manager");
  ASSERT_EQ(Create(cart()).status, 201);
  ASSERT_EQ(Create(cart()).status, 201);
  const std::int64_t ready = Scalar("SELECT MAX(id) FROM orders");
  // Starts and finishes the newer order's items, with no station given, so that the two orders are
  // in different states when the table is disabled. The food that is ready closes as delivered;
  // the untouched order closes as cancelled.
  st.Areas().orders.StartStationItems(casa.ID, ready, std::nullopt, "Cozinha", srv->Env().now());
  st.Areas().orders.ReadyStationItems(casa.ID, ready, std::nullopt, "Cozinha", srv->Env().now());
  auto sub = srv->Hub()->Subscribe(casa.ID);

  // The form carries only the label, and that is what disables the table here. The label is sent
  // unchanged so that nothing else about the table differs.
  auto res = Staff(manager, "POST", "/admin/mesas/" + std::to_string(table.ID), "label=2", kForm);
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders WHERE close_reason = 'table_disabled' AND status = 'delivered' AND id = " +
                   std::to_string(ready)),
            1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders WHERE close_reason = 'table_disabled' AND status = 'cancelled'"), 1);
  // Both closed orders are announced, before the table's end.
  std::vector<std::string> kinds;
  std::shared_ptr<const realtime::Event> ev;
  while (sub->TryReceive(ev) == realtime::Subscription::Status::Event) kinds.push_back(ev->Kind);
  // The order of the events matters as much as their number: table_gone must be last, so that the
  // boards hear about both closed orders before the table ends.
  EXPECT_EQ(kinds, (std::vector<std::string>{"order", "order", "table_gone"}));
}

TEST_F(OrderAPITest, DashboardCountsOpenOrders) {
  Start();
  ASSERT_EQ(Create(cart()).status, 201);
  ASSERT_EQ(Create(cart()).status, 201);
  const Login admin = SignIn("admin");
  auto page = Do("GET", "/admin", std::string(kHTTPS) + admin.Cookie());
  ASSERT_EQ(page.status, 200);
  // Matches the whole element, so a figure such as 12 or 20 would not pass for 2.
  EXPECT_NE(page.body.find("<p class=\"dashboard-figure\">2</p>"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::web::orders
