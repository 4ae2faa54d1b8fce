// The kitchen display's sold-out switch and shift overview through the whole
// server, and the shift start in the establishment's zone.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "features/kitchen/kds_internal.h"
#include "testing/features/kitchen_testing.h"
#include "features/orders/orders.h"
#include "orders/service.h"
#include "store/instant.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::kitchen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::sseClient;

// Checks the kitchen's shift start, menu switch and overview. The shift start is called directly
// with a table of instants; the other two are reached by HTTP on a started server. The fixture
// seeds one table, one category tied to a station and one dish, then opens the device session that
// the requests carry. The tests change state through the stores or plain SQL, send a request, and
// read the effect back from the JSON answer, the database and the event streams. Instants are
// written as text and dereferenced right after parsing, so each must be a valid one.
store::Time At(const char* text) { return *store::ParseInstant(text); }

// São Paulo is three hours behind UTC on these dates, so a 5 o'clock start falls at 08:00Z. At
// 07:59:59Z the shift is still the one begun the day before, and at 08:00:00Z exactly the new one
// has begun. In the last case 02:00Z is 23:00 local on the 9th, so a start at hour 0 gives local
// midnight of the 9th, 03:00Z.
TEST(KitchenShiftStart, DayStartHourInTheEstablishmentsZone) {
  struct Case {
    std::string zone;
    std::int64_t hour;
    const char* now;
    const char* want;
  };
  for (const Case& c : {
           Case{"America/Sao_Paulo", 5, "2025-03-10T06:00:00Z", "2025-03-09T08:00:00Z"},  // 03:00 local
           Case{"America/Sao_Paulo", 5, "2025-03-10T08:00:00Z", "2025-03-10T08:00:00Z"},  // 05:00 local: now
           Case{"America/Sao_Paulo", 5, "2025-03-10T07:59:59Z", "2025-03-09T08:00:00Z"},
           Case{"Nowhere/Zone", 5, "2025-03-10T03:00:00Z", "2025-03-09T05:00:00Z"},  // UTC when it does not load
           Case{"America/Sao_Paulo", 30, "2025-03-10T02:00:00Z", "2025-03-09T03:00:00Z"},  // hour out of range: 0
       }) {
    store::Settings st;
    st.Timezone = c.zone;
    st.DayStartHour = c.hour;
    EXPECT_EQ(store::FormatTime(kdsShiftStart(At(c.now), st)), store::FormatTime(At(c.want))) << c.zone << " " << c.now;
  }
}

// Every test gets a fresh run of this seeding; st, casa and kitchen come from the base fixture.
class KitchenMenuTest : public testing::kitchenDisplayTest {
 protected:
  // The base SetUp must run first, since casa and the stores are used from the next line on.
  void SetUp() override {
    kitchenDisplayTest::SetUp();
    st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersEnabled = true; });
    table = st.tables.CreateTable(casa.ID, "7");
    // No station is inserted here: the establishment must already have one, and the lowest id is
    // taken.
    cozinha = Scalar("SELECT MIN(id) FROM production_stations WHERE establishment_id = " + std::to_string(casa.ID));
    Exec("INSERT INTO menu_categories (establishment_id, name, station_id) VALUES (" + std::to_string(casa.ID) +
         ", 'Bebidas', " + std::to_string(cozinha) + ")");
    Exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" +
         std::to_string(casa.ID) + ", (SELECT MAX(id) FROM menu_categories), 'Suco', 800)");
    // The highest id is the dish just inserted, as nothing else adds dishes in between.
    suco = Scalar("SELECT MAX(id) FROM menu_items");
    Start();
    device = RoomSession();
    headers = DeviceHeaders(device);
  }
  // Tests that never call this run with the sold-out policy the settings start with, under which
  // the shared display may switch dishes.
  void Policy(const std::string& policy) {
    st.establishments.UpdateSettings(casa.ID, [&](store::Settings& s) { s.KDSSoldOut = policy; });
  }
  std::string Api(const std::string& path) { return "/api/kds/" + kitchen + path; }
  // The content type is a parameter of its own so that a test can leave it out. It is appended to
  // the other headers, so it must end with its own line break.
  httpd::testing::Response Switch(const std::string& body, const std::string& query = "",
                                  const std::string& type = "Content-Type: application/json\r\n") {
    return Do("POST", Api("/menu/" + std::to_string(suco) + "/availability" + query), headers + type, body);
  }

  store::Table table;
  std::int64_t cozinha = 0, suco = 0;
  std::string device, headers;
};

// "off" refuses the list as well as the switch, while "personal" still shows the list and only
// refuses the switch.
TEST_F(KitchenMenuTest, PolicyDecidesWhoMaySeeAndSwitch) {
  const std::string disabled =
      "{\"code\":\"sold_out_disabled\",\"error\":\"Esgotar pratos pela cozinha está desligado.\"}\n";
  Policy("off");
  auto list = Do("GET", Api("/menu"), std::string(kHTTPS) + device);
  EXPECT_EQ(list.status, 403);
  EXPECT_EQ(list.body, disabled);
  auto change = Switch(R"({"available":false})");
  EXPECT_EQ(change.status, 403);
  EXPECT_EQ(change.body, disabled);

  Policy("personal");
  list = Do("GET", Api("/menu"), std::string(kHTTPS) + device);
  ASSERT_EQ(list.status, 200);
  const json l = json::parse(list.body);
  // The list tells the display beforehand that its switch would be refused.
  EXPECT_EQ(l["allowed"], false);
  ASSERT_EQ(l["items"].size(), 1u);
  // The whole object is compared, so a stock field on a dish that has no stock count would fail
  // here.
  EXPECT_EQ(l["items"][0], json::parse(R"({"id":)" + std::to_string(suco) +
                                       R"(,"name":"Suco","category":"Bebidas","stationId":)" +
                                       std::to_string(cozinha) + R"(,"available":true})"));
  change = Switch(R"({"available":false})");
  EXPECT_EQ(change.status, 403);
  EXPECT_EQ(json::parse(change.body)["code"], "personal_pin_required");
  // The dish is still available, so the refusal came before any write.
  EXPECT_EQ(Scalar("SELECT available FROM menu_items WHERE id = " + std::to_string(suco)), 1);
}

TEST_F(KitchenMenuTest, SoldOutOnceReachesStaffNeverGuests) {
  const Login waiter = SignIn();
  sseClient staff(addr, "/api/events", std::string(kHTTPS) + waiter.Cookie());
  // The snapshot is taken off each stream first, so that later reads return only changes.
  ASSERT_EQ(staff.NextEvent()->name, "snapshot");
  sseClient guest(addr, "/api/public/m/" + table.PublicToken + "/events");
  ASSERT_EQ(guest.NextEvent()->name, "snapshot");

  // Refused bodies change nothing.
  struct Bad {
    std::string body, type, error;
  };
  // The first body is valid JSON and fails only for its missing content type. The second has text
  // after a complete object. A missing value and a null one get the same answer, apart from a
  // value of the wrong type.
  for (const Bad& c : {Bad{R"({"available":false})", "", "Envie o pedido como application/json."},
                       Bad{R"({"available":false} x)", "Content-Type: application/json\r\n", "JSON inválido."},
                       Bad{R"({"available":"no"})", "Content-Type: application/json\r\n", "JSON inválido."},
                       Bad{R"({})", "Content-Type: application/json\r\n", "Informe se o prato está disponível."},
                       Bad{R"({"available":null})", "Content-Type: application/json\r\n",
                           "Informe se o prato está disponível."}}) {
    auto res = Switch(c.body, "", c.type);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(json::parse(res.body)["error"], c.error) << c.body;
  }
  store::Station bar{.Name = "Bar"};
  st.stations.CreateStation(casa.ID, bar);
  // The dish belongs to the other station, so a display filtered to the Bar does not find it.
  auto elsewhere = Switch(R"({"available":false})", "?estacao=" + std::to_string(bar.ID));
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.body, "{\"error\":\"Prato indisponível nesta estação.\"}\n");
  EXPECT_EQ(Do("POST", Api("/menu/abc/availability"), headers + "Content-Type: application/json\r\n",
               R"({"available":false})")
                .status,
            404);

  // The second round repeats a switch already made: it answers 200 like the first, but must add
  // neither an audit row nor an event.
  for (int i = 0; i < 2; ++i) {
    auto res = Switch(R"({"available":false})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json::parse(res.body)["item"]["available"], false);
    EXPECT_FALSE(json::parse(res.body).contains("notice"));
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'menu.item.kds' AND target = '" +
                   std::to_string(suco) + "' AND detail = 'action=soldout station=all name=Suco' AND user_name = 'KDS'"),
            1);
  // Back with no stock left: the notice, and the guests' streams still see
  // only the order that follows.
  Exec("UPDATE menu_items SET stock_qty = 0 WHERE id = " + std::to_string(suco));
  // The switch succeeds although the stock is zero; the answer carries the stock, the flag and the
  // notice together.
  auto back = Switch(R"({"available":true})");
  ASSERT_EQ(back.status, 200) << back.body;
  const json b = json::parse(back.body);
  EXPECT_EQ(b["item"]["stock"], 0);
  EXPECT_EQ(b["outOfStock"], true);
  EXPECT_EQ(b["notice"],
            "O prato voltou ao cardápio, mas o estoque dele está zerado: os pedidos continuam recusados. Para voltar a "
            "vender, informe a quantidade em Cadastros › Cardápio.");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE detail = 'action=restock station=all stock=0 name=Suco'"), 1);
  // With NULL the dish has no stock count any more, so the order below is not refused for lack of
  // stock.
  Exec("UPDATE menu_items SET stock_qty = NULL WHERE id = " + std::to_string(suco));
  // This order marks the end of the menu changes on both streams. A menu event leaking to the
  // guest would arrive before it.
  srv->Service<corvanel::orders::Service>().Request(store::OrderContext{.ClientID = "cli"}, table.PublicToken,
                                          store::OrderInput{.Items = {{.ItemID = suco, .Quantity = 1}}});

  auto first = staff.NextEvent();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "kds_menu");
  EXPECT_EQ(json::parse(first->data)["available"], false);
  // The next event is already the restock, which shows that the repeated sold-out switch was not
  // announced.
  auto second = staff.NextEvent();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "kds_menu");
  EXPECT_EQ(json::parse(second->data)["outOfStock"], true);
  EXPECT_EQ(staff.NextEvent()->name, "order");
  EXPECT_EQ(guest.NextEvent()->name, "order");
}

// With the clock at 09:00Z the shift began at 08:00Z. Two parts of one order became ready after
// that, and a separate order before it.
TEST_F(KitchenMenuTest, OverviewCountsASplitOrderOnceSinceTheShiftStart) {
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) {
    s.Timezone = "America/Sao_Paulo";
    s.DayStartHour = 5;
  });
  envClock.Set(At("2025-03-10T09:00:00Z"));  // 06:00 local
  const store::OrderInput one{.Items = {{.ItemID = suco, .Quantity = 1}}};
  const std::int64_t first = st.orders.CreateOrder({}, casa.ID, table.ID, one, At("2025-03-10T08:30:00Z")).ID;
  const std::int64_t split = st.orders.CreateOrder({}, casa.ID, table.ID, one, At("2025-03-10T08:40:00Z")).ID;
  const std::int64_t before = st.orders.CreateOrder({}, casa.ID, table.ID, one, At("2025-03-10T05:00:00Z")).ID;
  // The link makes the second order a part of the first, so the statistics must count the two as
  // one.
  Exec("UPDATE orders SET split_from = " + std::to_string(first) + " WHERE id = " + std::to_string(split));
  Exec("UPDATE order_items SET status = 'ready', ready_at = '2025-03-10T08:50:00.000Z' WHERE order_id = " +
       std::to_string(first));
  Exec("UPDATE order_items SET status = 'ready', ready_at = '2025-03-10T08:55:00.000Z' WHERE order_id = " +
       std::to_string(split));
  // Ready at 06:30Z, this order is too early for the shift's statistics but still belongs in the
  // recent list.
  Exec("UPDATE order_items SET status = 'ready', ready_at = '2025-03-10T06:30:00.000Z' WHERE order_id = " +
       std::to_string(before));
  Exec("UPDATE orders SET status = 'ready'");
  Exec("UPDATE menu_items SET available = 0");

  auto res = Do("GET", Api("/overview"), std::string(kHTTPS) + device);
  ASSERT_EQ(res.status, 200) << res.body;
  const json o = json::parse(res.body);
  EXPECT_EQ(o["stats"]["since"], "2025-03-10T08:00:00Z");
  EXPECT_EQ(o["stats"]["readyOrders"], 1);
  // Preparation runs from the first part's creation at 08:30 to the last part's ready time at
  // 08:55, which is 25 minutes or 1500 seconds.
  EXPECT_NEAR(o["stats"]["avgPrepSeconds"].get<double>(), 25 * 60, 0.01);
  ASSERT_EQ(o["recent"].size(), 3u);  // the window reaches back to 06:00 UTC
  // The recent list is sorted by latest ready time and keeps split parts apart: 08:55, 08:50, then
  // 06:30.
  EXPECT_EQ(o["recent"][0]["id"], split);
  EXPECT_EQ(o["recent"][2]["id"], before);
  ASSERT_EQ(o["soldOut"].size(), 1u);
  EXPECT_EQ(o["soldOut"][0]["name"], "Suco");
  EXPECT_EQ(o["serverTime"], "2025-03-10T09:00:00Z");
}

}  // namespace
}  // namespace corvanel::web::kitchen
