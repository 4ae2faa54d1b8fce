// The courier board through the real server: a courier's own deliveries
// and notices against the staff's whole list, the page, the notice
// dismissals, the courier-change history, the iFood rows' place in the list
// and the courier's private event stream.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "features/weborders/weborders_public.h"
#include "store/instant.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "web/core.h"
#include "weborders/weborder_events.h"

namespace corvanel::web::weborders {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Drives the courier board over HTTP against a server started inside each test, with deliveries
// taken through the store's own steps instead of being inserted as finished rows. Each test calls
// Serve first, then dispatches or announces something and reads the result back as a courier or
// the manager, since the same address answers the two roles differently. All times are offsets
// from this one instant, so expected timestamps and row order are exact. The stream checks read
// events in order and announce a marker last, so that a read has something to return.
const store::Time kCourT0 = std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + std::chrono::hours{15};

std::string courUnescape(std::string s) {
  // The ampersand entity goes last. If it went first, a literal "&amp;lt;" would turn into "&lt;"
  // and then into "<", losing one level of escaping.
  for (const auto& [entity, text] : {std::pair{"&quot;", "\""}, std::pair{"&#39;", "'"}, std::pair{"&lt;", "<"},
                                     std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}}) {
    // Each replacement is a single character, so searching on from at + 1 steps past it and a
    // produced "&" is not read again: "&amp;amp;" ends as "&amp;".
    for (auto at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1)) {
      s.replace(at, std::string_view(entity).size(), text);
    }
  }
  return s;
}

// The props of the page's WebCourierBoard island, or null.
json courProps(const std::string& body) {
  // The two attributes must stand next to each other, in this order and with double quotes; any
  // other markup counts as no island and gives null.
  const std::string mark = "data-vue=\"WebCourierBoard\" data-props=\"";
  const auto at = body.find(mark);
  if (at == std::string::npos) return nullptr;
  const auto start = at + mark.size();
  // The value is cut at the first raw double quote before unescaping. Quotes inside the JSON are
  // still entities at that point, so they can't end it early.
  return json::parse(courUnescape(body.substr(start, body.find('"', start) - start)));
}

// Keeps the order of the rows, so comparing the result with a vector checks the sorting as well as
// which orders are present. A null value iterates as empty, so a missing list shows up as a
// mismatch.
std::vector<std::int64_t> courIDs(const json& orders) {
  std::vector<std::int64_t> out;
  for (const json& o : orders) out.push_back(o["id"]);
  return out;
}

// Holds the menu item and the logins that the tests share. Starting the server is left to Serve
// and not done in this SetUp, because the iFood rows have to be registered before the start.
class WebOrderCourierTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    envClock.Set(kCourT0);
    // The category has to exist before the item: the next insert selects from menu_categories and
    // makes one Pastel per category found there.
    Exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(casa.ID) + ", 'Pratos')");
    Exec(
        "INSERT INTO menu_items (establishment_id, category_id, name, price_cents) SELECT establishment_id, id, "
        "'Pastel', 500 FROM menu_categories");
    // The item was inserted just before, so the highest id is a Pastel.
    pastel = Scalar("SELECT MAX(id) FROM menu_items");
    // Replaces the whole settings document of every establishment in the database, so keys written
    // earlier are gone. A test that needs another setting must write these two again along with
    // it.
    Exec("UPDATE establishments SET settings_json = '{\"web_orders_enabled\":true,\"web_orders_delivery\":true}'");
    manager = SignIn("manager");
    caio = SignIn("courier");
    davi = SignIn("courier");
    eva = SignIn("courier");
  }

  // Serves, with `ifood` as the iFood runtime's rows when given.
  void Serve(std::function<bool(std::int64_t, std::optional<std::int64_t>, ordered_json&)> ifood = nullptr) {
    // The module list outlives this call, so its length is remembered and the list is cut back
    // after Start. Without that, this test's iFood rows would also be registered by later servers
    // in the same process.
    const std::size_t before = testing::testModules().size();
    // The extension is registered even when no function was given. The value then carries an empty
    // std::function, which is the case without an iFood runtime.
    testing::testModules().push_back(
        [ifood](Registrar& r) { r.Extend<webIFoodBoard>(1, webIFoodBoard::Value{.deliveries = ifood}); });
    Start();
    testing::testModules().resize(before);
  }

  // The writer connection is held only for the one statement, so it is free again before the test
  // sends its next request.
  void Exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }

  // A delivery for `phone`, ready in the kitchen and dispatched with the
  // courier at `at`.
  store::WebOrder Dispatched(const Login& courier, const std::string& phone, store::Time at = kCourT0,
                             const std::string& method = "cash", std::optional<std::int64_t> changeFor = std::nullopt) {
    // One item at 500 and a fee of 600 make 1100 cents due, the figure that the payment checks
    // build on. Only the phone, payment method and change amount vary between callers.
    store::WebOrderInput in{.Mode = "delivery",
                            .Lines = {{.ItemID = pastel, .Quantity = 1, .Name = "Pastel", .UnitPriceCents = 500}},
                            .SubtotalCents = 500,
                            .DeliveryFeeCents = 600,
                            .PaymentMethod = method,
                            .ChangeForCents = changeFor,
                            .District = "Centro",
                            .Name = "Bia Lima",
                            .Phone = phone,
                            .Street = "Rua das Flores",
                            .HouseNumber = "12",
                            .Consent = true};
    // Accepting is what gives the web order its kitchen order; the two station steps below
    // dereference OrderID and so can't come earlier.
    const store::WebOrder w = st.webOrders.AcceptWebOrder(
        {}, casa.ID, st.webOrders.CreateWebOrder({}, casa.ID, in, kCourT0).ID, std::nullopt, kCourT0);
    st.orders.StartStationItems(casa.ID, *w.OrderID, std::nullopt, "Cozinha", kCourT0);
    st.orders.ReadyStationItems(casa.ID, *w.OrderID, std::nullopt, "Cozinha", kCourT0);
    // Creation, acceptance and kitchen work all carry kCourT0, and only the dispatch uses `at`.
    // Rows that differ in time therefore differ in dispatch time alone.
    return st.webOrders.DispatchWebOrder(casa.ID, w.ID, manager.user.ID, courier.user.ID, at);
  }

  // Returns the response unchecked, whatever its status, so the same helper serves the tests that
  // expect 403, 404 or 400.
  httpd::testing::Response Staff(const Login& who, const std::string& method, const std::string& path,
                                 const std::string& body = "") {
    std::string headers = std::string(kHTTPS) + who.Cookie();
    // The session's CSRF token and the JSON content type go on POST only; GET requests carry just
    // the cookie.
    if (method == "POST")
      headers += "X-CSRF-Token: " + who.session.CSRFToken + "\r\nContent-Type: application/json\r\n";
    return Do(method, path, headers, body);
  }
  std::unique_ptr<testing::sseClient> Stream(const Login& who) {
    auto s = std::make_unique<testing::sseClient>(addr, "/api/pedidos-web/entregas/eventos",
                                                  std::string(kHTTPS) + who.Cookie());
    // An accepted stream opens with a snapshot event. It is consumed here, so the next read in a
    // test is an event that followed it. A refused stream has no snapshot and is returned as it
    // is, for the caller to check the status.
    if (s->status == 200) {
      auto first = s->NextEvent();
      // EXPECT is needed here because ASSERT macros only work in functions returning void. Testing
      // `first` before the fields keeps a missing event from being dereferenced.
      EXPECT_TRUE(first && first->name == "snapshot" && first->data == "{}");
    }
    return s;
  }
  // Publishes straight on the server's bus without touching the store, so the order and courier
  // ids in the notice need no matching rows.
  void Announce(corvanel::weborders::Notice n) {
    srv->Bus().Publish(corvanel::weborders::WebOrderChanged{.establishmentID = casa.ID, .notice = std::move(n)});
  }

  std::int64_t pastel = 0;
  // Eva gets no delivery and no transfer in these tests, which makes her the bystander in the
  // stream test.
  Login manager, caio, davi, eva;
};

TEST_F(WebOrderCourierTest, ACourierSeesHisOwnDeliveriesAndStaffSeeThemAll) {
  Serve();
  const store::WebOrder mine = Dispatched(caio, "1134567890");
  // Dispatched a minute after the first one, which fixes the order of the staff's list: mine, then
  // other.
  const store::WebOrder other = Dispatched(davi, "11987654321", kCourT0 + 1min);
  // The short phone is written straight into the row after dispatch, so the order itself went
  // through the store with a full number.
  Exec("UPDATE web_orders SET customer_phone = '119876543' WHERE id = " + std::to_string(other.ID));

  auto res = Staff(caio, "GET", "/api/pedidos-web/entregas");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Cache-Control"), "private, no-store");
  json got = json::parse(res.body);
  // Must be an ASSERT: the lines below index the first row, which would not exist in an empty
  // list.
  ASSERT_EQ(courIDs(got["orders"]), std::vector<std::int64_t>{mine.ID});
  const json& row = got["orders"][0];
  // Ten digits are shown as area code, four and four; eleven-digit numbers are used elsewhere in
  // these tests.
  EXPECT_EQ(row["phoneDisplay"], "(11) 3456-7890");
  EXPECT_EQ(row["address"]["street"], "Rua das Flores");
  EXPECT_EQ(row["address"]["number"], "12");
  EXPECT_EQ(row["dispatchedAt"], store::FormatTime(kCourT0));
  EXPECT_FALSE(row.contains("ifood"));
  EXPECT_EQ(got["notices"], json::array());
  // The owner is the establishment id and the user id joined by a colon, so two couriers on one
  // device have different owners.
  EXPECT_EQ(got["notificationOwner"], std::to_string(casa.ID) + ":" + std::to_string(caio.user.ID));

  res = Staff(manager, "GET", "/api/pedidos-web/entregas");
  ASSERT_EQ(res.status, 200);
  got = json::parse(res.body);
  EXPECT_EQ(courIDs(got["orders"]), (std::vector<std::int64_t>{mine.ID, other.ID}));
  EXPECT_EQ(got["orders"][1]["phoneDisplay"], "119876543") << "a 9-digit phone is shown as stored";
  // For staff these keys are left out altogether, which differs from the empty list a courier
  // without notices receives.
  EXPECT_FALSE(got.contains("notices"));
  EXPECT_FALSE(got.contains("notificationOwner"));

  // The page: the courier's own screen, or the staff's.
  res = Staff(caio, "GET", "/painel/pedidos-web/entregas");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(res.body.find("<title>Minhas entregas"), std::string::npos);
  json props = courProps(res.body);
  ASSERT_TRUE(props.is_object());
  // The page carries the same rows as the API snapshot, so the island can draw the list before its
  // first request.
  EXPECT_EQ(courIDs(props["initialOrders"]), std::vector<std::int64_t>{mine.ID});
  EXPECT_EQ(props["eventsUrl"], "/api/pedidos-web/entregas/eventos");
  EXPECT_EQ(props["snapshotUrl"], "/api/pedidos-web/entregas");
  EXPECT_EQ(props["actionBase"], "/api/pedidos-web/");
  EXPECT_EQ(props["personal"], true);
  EXPECT_EQ(props["initialNotices"], json::array());
  EXPECT_EQ(props["notificationOwner"], std::to_string(casa.ID) + ":" + std::to_string(caio.user.ID));

  res = Staff(manager, "GET", "/painel/pedidos-web/entregas");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>Entregas em rota"), std::string::npos);
  props = courProps(res.body);
  // Staff listen on the general event stream, while the courier's page is pointed at the private
  // one, which refuses staff.
  EXPECT_EQ(props["eventsUrl"], "/api/events");
  for (const char* key : {"personal", "initialNotices", "notificationOwner"}) EXPECT_FALSE(props.contains(key)) << key;

  // The rest of the web-order API stays closed to couriers.
  EXPECT_EQ(Staff(caio, "GET", "/api/pedidos-web/" + std::to_string(mine.ID) + "/historico-entregadores").status, 403);
  EXPECT_EQ(Staff(caio, "GET", "/api/pedidos-web/" + std::to_string(mine.ID) + "/pix").status, 403);
}

// What the courier must collect: the amount still due with the method the
// customer chose, and for cash the amount handed over and the change to take
// along; nothing to collect once the board recorded the payment.
TEST_F(WebOrderCourierTest, ARowSaysWhatToCollect) {
  Serve();
  // Pastel 5,00 and a fee of 6,00: 11,00 due.
  const store::WebOrder cash = Dispatched(caio, "11987654321", kCourT0, "cash", 2000);
  const store::WebOrder exact = Dispatched(caio, "11987654322", kCourT0 + 1min, "cash");
  const store::WebOrder card = Dispatched(caio, "11987654323", kCourT0 + 2min, "card");
  const store::WebOrder paid = Dispatched(caio, "11987654324", kCourT0 + 3min, "pix");
  // 1100 covers the whole balance, so this row must have no amount to collect although its payment
  // method is still shown.
  st.webOrders.AddWebOrderPayment(casa.ID, paid.ID, store::BillPaymentInput{.Method = "pix", .AmountCents = 1100},
                                  manager.user.ID, kCourT0 + 4min);

  // What one row must say. An empty optional means that the key has to be absent from the row.
  struct Want {
    const char* name;
    std::int64_t id;
    const char* method;
    std::optional<std::int64_t> toCollect, changeFor, change;
  };
  const std::vector<Want> wants = {
      {"cash with change for 20,00", cash.ID, "cash", 1100, 2000, 900},
      {"cash without change", exact.ID, "cash", 1100, std::nullopt, std::nullopt},
      {"card on delivery", card.ID, "card", 1100, std::nullopt, std::nullopt},
      {"paid by Pix", paid.ID, "pix", std::nullopt, std::nullopt, std::nullopt},
  };
  const auto res = Staff(caio, "GET", "/api/pedidos-web/entregas");
  ASSERT_EQ(res.status, 200) << res.body;
  const json rows = json::parse(res.body)["orders"];
  // The rows are matched to `wants` by index, which relies on equal lengths and on the one-minute
  // steps between dispatches giving the same order.
  ASSERT_EQ(rows.size(), wants.size()) << rows;
  // Tells an absent key from a null one: absent gives nullopt, while null would make get throw and
  // fail the test.
  auto optional = [](const json& row, const char* key) {
    return row.contains(key) ? std::optional<std::int64_t>(row[key].get<std::int64_t>()) : std::nullopt;
  };
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const Want& w = wants[i];
    const json& row = rows[i];
    EXPECT_EQ(row["id"], w.id) << w.name;
    EXPECT_EQ(row["paymentMethod"], w.method) << w.name;
    EXPECT_EQ(optional(row, "toCollectCents"), w.toCollect) << w.name;
    EXPECT_EQ(optional(row, "changeForCents"), w.changeFor) << w.name;
    EXPECT_EQ(optional(row, "changeCents"), w.change) << w.name;
  }

  // Part of the cash taken at the counter: the courier collects the rest and
  // takes more change.
  st.webOrders.AddWebOrderPayment(casa.ID, cash.ID, store::BillPaymentInput{.Method = "pix", .AmountCents = 600},
                                  manager.user.ID, kCourT0 + 5min);
  // The cash order was dispatched first, so it is still row 0. 1100 less the 600 paid leaves 500
  // to collect, and 2000 less 500 makes the change 1500.
  const json row = json::parse(Staff(caio, "GET", "/api/pedidos-web/entregas").body)["orders"][0];
  EXPECT_EQ(row["toCollectCents"], 500);
  EXPECT_EQ(row["changeCents"], 1500);
}

TEST_F(WebOrderCourierTest, IFoodRowsJoinByDispatchTimeAndUndatedRowsKeepTheirPlace) {
  // Starts at -1, which is neither nullopt nor a user id, so the later check for nullopt also
  // shows that the function was really called.
  std::optional<std::int64_t> askedFor = -1;
  Serve([&askedFor](std::int64_t, std::optional<std::int64_t> courier, ordered_json& orders) {
    askedFor = courier;
    orders.push_back(ordered_json{{"id", 901}, {"label", "iFood #A1"}, {"dispatchedAt", nullptr}, {"ifood", true}});
    orders.push_back(ordered_json{
        {"id", 902}, {"label", "iFood #B2"}, {"dispatchedAt", store::FormatTime(kCourT0 + 5min)}, {"ifood", true}});
    return true;
  });
  // Both store deliveries leave after the 5-minute iFood row, so the list can't come out right by
  // simply appending the iFood rows.
  const store::WebOrder first = Dispatched(caio, "11987654321", kCourT0 + 10min);
  const store::WebOrder second = Dispatched(davi, "11987654322", kCourT0 + 20min);
  // Before sorting: first, second, 901 (undated), 902; the dated rows take
  // the dated places 0, 1 and 3 oldest first, 901 stays at place 2.
  const auto res = Staff(manager, "GET", "/api/pedidos-web/entregas");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(courIDs(json::parse(res.body)["orders"]), (std::vector<std::int64_t>{902, first.ID, 901, second.ID}));
  // For staff the function is asked without a courier, meaning the whole list; for a courier it
  // receives his own user id, as checked below.
  EXPECT_EQ(askedFor, std::nullopt);

  ASSERT_EQ(Staff(caio, "GET", "/api/pedidos-web/entregas").status, 200);
  EXPECT_EQ(askedFor, caio.user.ID);
}

TEST_F(WebOrderCourierTest, WithoutTheIFoodRuntimeTheStoresOrderStands) {
  Serve();
  // Created first but dispatched second, so a list in order of creation would fail the check.
  const store::WebOrder later = Dispatched(caio, "11987654321", kCourT0 + 10min);
  const store::WebOrder earlier = Dispatched(caio, "11987654322", kCourT0 + 5min);
  const auto res = Staff(caio, "GET", "/api/pedidos-web/entregas");
  EXPECT_EQ(courIDs(json::parse(res.body)["orders"]), (std::vector<std::int64_t>{earlier.ID, later.ID}));
}

TEST_F(WebOrderCourierTest, NoticesAreDismissedByTheirCourierAndHistoryListsTheChanges) {
  Serve();
  const store::WebOrder w = Dispatched(caio, "11987654321");
  // Davi is the new courier and Caio the one he replaces; the checks below see the notice as
  // received by Davi and the change as coming from Caio.
  st.webOrders.ReassignWebOrderCourier(casa.ID, w.ID, manager.user.ID, davi.user.ID, caio.user.ID, "pneu furado",
                                       kCourT0 + 1min);

  json board = json::parse(Staff(davi, "GET", "/api/pedidos-web/entregas").body);
  ASSERT_EQ(board["notices"].size(), 1u) << board;
  EXPECT_EQ(board["notices"][0]["direction"], "received");
  EXPECT_EQ(board["notices"][0]["orderId"], w.ID);
  const std::int64_t notice = board["notices"][0]["id"];

  auto history = Staff(manager, "GET", "/api/pedidos-web/" + std::to_string(w.ID) + "/historico-entregadores");
  ASSERT_EQ(history.status, 200) << history.body;
  json h = json::parse(history.body);
  // The answer is an object with the single key `history`.
  ASSERT_EQ(h.size(), 1u);
  ASSERT_EQ(h["history"].size(), 1u);
  EXPECT_EQ(h["history"][0]["fromName"], caio.user.Name);
  EXPECT_EQ(h["history"][0]["reason"], "pneu furado");
  EXPECT_EQ(h["history"][0]["changedAt"], store::FormatTime(kCourT0 + 1min));
  EXPECT_EQ(Staff(manager, "GET", "/api/pedidos-web/999999/historico-entregadores").status, 404);

  // Opened after the reassignment, so the transfer is already in the store when the stream begins.
  auto stream = Stream(davi);
  ASSERT_EQ(stream->status, 200);
  const std::string one = "/api/pedidos-web/entregas/avisos/" + std::to_string(notice) + "/dispensar";
  // Someone else's dismissals change nothing and tell nobody.
  auto res = Staff(manager, "POST", one, "{}");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(json::parse(res.body)["error"], "Acesso negado.");
  // The manager is refused by role, but another courier gets the same 204 as the owner, so the
  // answer does not reveal whose notice it is.
  EXPECT_EQ(Staff(caio, "POST", one, "{}").status, 204);

  EXPECT_EQ(Staff(davi, "POST", one, "{}").status, 204);
  // The event carries no details; it only tells the page to fetch the board again, which the next
  // GET does.
  auto ev = stream->NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "web_order");
  EXPECT_EQ(ev->data, "{}");
  EXPECT_EQ(json::parse(Staff(davi, "GET", "/api/pedidos-web/entregas").body)["notices"], json::array());

  // Already gone: 204 again and nothing published. The next event on the
  // stream is the marker announced after it.
  EXPECT_EQ(Staff(davi, "POST", one, "{}").status, 204);
  // A bound of zero and a missing bound are both refused with the same message.
  for (const std::string& body : {std::string(R"({"throughId":0})"), std::string("{}")}) {
    res = Staff(davi, "POST", "/api/pedidos-web/entregas/avisos/dispensar", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(json::parse(res.body)["error"], "Atualize os avisos e tente novamente.") << body;
  }
  // The bound may lie beyond any existing notice, and having nothing left to dismiss is still a
  // success.
  EXPECT_EQ(Staff(davi, "POST", "/api/pedidos-web/entregas/avisos/dispensar", R"({"throughId":99999})").status, 204);
  Announce({.ID = 77, .CourierID = davi.user.ID});
  ev = stream->NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, "{}");
  // The reassignment left a notice for each of the two couriers. Caio's row has to survive Davi's
  // dismissals, including the one with the large bound.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM web_order_courier_notices WHERE courier_id = " + std::to_string(caio.user.ID)),
            1)
      << "the removed notice of the old courier stays his";
}

TEST_F(WebOrderCourierTest, TheCourierStreamCarriesOnlyWhatConcernsItsCourier) {
  Serve();
  auto toCaio = Stream(caio);
  auto toDavi = Stream(davi);
  auto toEva = Stream(eva);
  ASSERT_EQ(toCaio->status, 200);

  // A transfer from Caio to Davi; then the pause (id 0, no courier) and a
  // payment's notice (no courier), which reach nobody; then one marker per
  // stream.
  Announce({.ID = 5, .CourierID = davi.user.ID, .PreviousCourierID = caio.user.ID, .TransferLabel = "Entrega #3"});
  Announce({});
  Announce({.ID = 5});
  // The markers have no transfer label and name only their own courier, so they arrive as an empty
  // object. Pointers are used so that the logins are not copied.
  for (const Login* who : {&caio, &davi, &eva}) Announce({.ID = 1000 + who->user.ID, .CourierID = who->user.ID});

  // Joins name and data so that one comparison covers both. A stream without an event gives "none"
  // in place of a dereferenced empty optional.
  auto next = [](testing::sseClient& s) {
    auto ev = s.NextEvent();
    return ev ? ev->name + " " + ev->data : std::string("none");
  };
  // One published notice becomes two different events: the previous courier reads "removed" and
  // the new one "received".
  EXPECT_EQ(next(*toCaio), R"(web_order {"orderId":5,"label":"Entrega #3","direction":"removed"})");
  EXPECT_EQ(next(*toCaio), "web_order {}");
  EXPECT_EQ(next(*toDavi), R"(web_order {"orderId":5,"label":"Entrega #3","direction":"received"})");
  EXPECT_EQ(next(*toDavi), "web_order {}");
  // Had the transfer reached Eva too, its order id and label would stand here in place of the
  // empty object.
  EXPECT_EQ(next(*toEva), "web_order {}") << "only the marker";

  // The stream is the couriers' own.
  testing::sseClient staff(addr, "/api/pedidos-web/entregas/eventos", std::string(kHTTPS) + manager.Cookie());
  EXPECT_EQ(staff.status, 403);
  EXPECT_EQ(json::parse(staff.Body())["error"], "Acesso negado.");
}

}  // namespace
}  // namespace corvanel::web::weborders
