// The kitchen display's orders through the whole server: the snapshot, the
// event stream (confirmation, station filter, menu changes, the end of the
// link or of the session, the connection caps), the station actions and the
// line actions with the pizza flow.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/bus.h"
#include "features/kitchen/kds_internal.h"
#include "features/kitchen/kitchen_module.h"
#include "testing/features/kitchen_testing.h"
#include "features/orders/orders.h"
#include "orders/service.h"
#include "realtime/hub.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "env/system.h"

namespace corvanel::web::kitchen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::sseClient;

// Drives the kitchen's order routes over HTTP and reads the results from the answers, the audit
// log and live event streams. The fixture seeds two stations with one dish each, Pizza in one and
// Suco in the other, so that a station filter always has something to leave out. Orders are placed
// through the order service, which also announces them to open streams. The server's clock follows
// a field of the fixture, so a test moves time by adding to it. Each request carries the device
// session opened at the end of the setup.
class KitchenOrdersTest : public testing::kitchenDisplayTest {
 protected:
  void SetUp() override {
    kitchenDisplayTest::SetUp();
    st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersEnabled = true; });
    table = st.tables.CreateTable(casa.ID, "7");
    // This station is not inserted here; the establishment must already have it before the Bar is
    // added.
    cozinha = Scalar("SELECT MIN(id) FROM production_stations WHERE establishment_id = " + std::to_string(casa.ID));
    // The sort order places the Bar after the existing station, and the snapshot test checks both
    // the place and the number.
    store::Station b{.Name = "Bar", .SortOrder = 5};
    st.stations.CreateStation(casa.ID, b);
    // The id is read from the station after the call, which fills it in.
    bar = b.ID;
    Exec("INSERT INTO menu_categories (establishment_id, name, station_id) VALUES (" + std::to_string(casa.ID) +
         ", 'Pratos', " + std::to_string(cozinha) + "), (" + std::to_string(casa.ID) + ", 'Bebidas', " +
         std::to_string(bar) + ")");
    Exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" +
         std::to_string(casa.ID) + ", (SELECT id FROM menu_categories WHERE name = 'Pratos'), 'Pizza', 4000), (" +
         std::to_string(casa.ID) + ", (SELECT id FROM menu_categories WHERE name = 'Bebidas'), 'Suco', 800)");
    pizza = Scalar("SELECT id FROM menu_items WHERE name = 'Pizza'");
    suco = Scalar("SELECT id FROM menu_items WHERE name = 'Suco'");
    Start();
    now = env::SystemNow();
    // The clock reads the field at every call, so "now += 11s" in a test moves the server's time
    // at once.
    envClock.Set([this] { return now; });
    device = RoomSession();
    headers = DeviceHeaders(device);
  }

  // A guest order, announced: one line of each dish given.
  store::OrderView Place(std::vector<std::int64_t> dishes = {}) {
    // No dishes given means one of each, so the order has a line at both stations.
    if (dishes.empty()) dishes = {pizza, suco};
    store::OrderInput input;
    // Repeated ids stay separate lines: two pizzas and a juice give three lines, each with its own
    // id.
    for (std::int64_t d : dishes) input.Items.push_back({.ItemID = d, .Quantity = 1});
    return srv->Service<corvanel::orders::Service>().Request(store::OrderContext{.ClientID = "cli"}, table.PublicToken, input);
  }
  std::string Api(const std::string& path) { return "/api/kds/" + kitchen + path; }
  // The query comes after the path, so a station filter can be passed without building the URL
  // again.
  httpd::testing::Response Act(const std::string& path, const std::string& query = "") {
    return Do("POST", Api("/orders/" + path + query), headers);
  }
  // Gives text such as "Pizza:pending,Suco:ready" in the order of the answer, so one comparison
  // covers which lines are present, their order and their statuses.
  static std::string Statuses(const json& order) {
    std::string out;
    for (const json& it : order["items"]) out += (out.empty() ? "" : ",") + it["name"].get<std::string>() + ":" +
                                                 it["status"].get<std::string>();
    return out;
  }
  std::string Bar() const { return "?estacao=" + std::to_string(bar); }
  std::string Cozinha() const { return "?estacao=" + std::to_string(cozinha); }

  store::Table table;
  std::int64_t cozinha = 0, bar = 0, pizza = 0, suco = 0;
  store::Time now;
  std::string device, headers;
};

// The unfiltered snapshot has both lines and both stations; with the Bar's filter only the juice
// is left.
TEST_F(KitchenOrdersTest, SnapshotHoldsTheStationsOrdersAndStations) {
  const store::OrderView o = Place();
  auto all = Do("GET", Api("/orders"), std::string(kHTTPS) + device);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.header.Get("Referrer-Policy"), "no-referrer");
  // The ordered type keeps the keys as the server sent them, where plain json would sort them and
  // hide a change of order.
  const nlohmann::ordered_json snap = nlohmann::ordered_json::parse(all.body);
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"orders", "ordersWatermark", "serverTime", "stations"}));
  ASSERT_EQ(snap["orders"].size(), 1u);
  EXPECT_EQ(snap["orders"][0]["id"], o.ID);
  EXPECT_EQ(Statuses(snap["orders"][0]), "Pizza:pending,Suco:pending");
  EXPECT_FALSE(snap["orders"][0].contains("tableId"));  // the kitchen shape
  ASSERT_EQ(snap["stations"].size(), 2u);
  EXPECT_EQ(snap["stations"][1]["name"], "Bar");
  EXPECT_EQ(snap["stations"][1]["sortOrder"], 5);
  // A station without the flow has no such key at all, not a false one.
  EXPECT_FALSE(snap["stations"][1].contains("pizzaFlow"));

  auto onlyBar = Do("GET", Api("/orders" + Bar()), std::string(kHTTPS) + device);
  ASSERT_EQ(onlyBar.status, 200);
  EXPECT_EQ(Statuses(json::parse(onlyBar.body)["orders"][0]), "Suco:pending");
}

TEST_F(KitchenOrdersTest, StationActionsMoveTheStationsLinesAndAudit) {
  const std::string id = std::to_string(Place().ID);
  // The session alone is not enough for an action: without the device headers the request is
  // refused before the order changes.
  auto noCSRF = Do("POST", Api("/orders/" + id + "/start"), std::string(kHTTPS) + device);
  EXPECT_EQ(noCSRF.status, 403);
  EXPECT_EQ(noCSRF.body, "{\"error\":\"Requisição inválida. Reabra o KDS.\"}\n");

  auto start = Act(id + "/start");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(Statuses(json::parse(start.body)["order"]), "Pizza:preparing,Suco:preparing");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'order.kds' AND target = '" + id +
                   "' AND detail = 'action=start station=all' AND user_id IS NULL AND user_name = 'KDS'"),
            1);
  // Starting already records the display's name on both lines, before either is ready.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM order_items WHERE ready_actor = 'KDS'"), 2);

  // An unknown action gets the plain text 404, while a missing order gets a JSON error.
  auto finish = Act(id + "/finish");
  EXPECT_EQ(finish.status, 404);
  EXPECT_EQ(finish.body, "404 page not found\n");
  auto missing = Act("999999/start");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"Mesa ou prato indisponível.\"}\n");

  // A display of the Bar readies only the Bar's line.
  auto ready = Act(id + "/ready", Bar());
  ASSERT_EQ(ready.status, 200) << ready.body;
  const json order = json::parse(ready.body)["order"];
  EXPECT_EQ(Statuses(order), "Suco:ready");
  // The answer shows only the Bar's ready line, but the status is that of the whole order, whose
  // pizza is still preparing.
  EXPECT_EQ(order["status"], "preparing");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE detail = 'action=ready station=" + std::to_string(bar) + "'"),
            1);

  // Undo reaches back ten seconds, and only the last step's lines.
  now += 11s;
  // The Bar's line became ready 11 seconds ago, one more than undo allows.
  auto late = Act(id + "/undo", Bar());
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "{\"error\":\"Pedido indisponível para esta ação.\"}\n");
  ASSERT_EQ(Act(id + "/ready", Cozinha()).status, 200);
  now += 5s;
  // Undo without a filter, 5 seconds after the pizza became ready and 16 after the juice: only the
  // pizza goes back.
  auto undo = Act(id + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.body;
  EXPECT_EQ(Statuses(json::parse(undo.body)["order"]), "Pizza:preparing,Suco:ready");
  // Recall has no such short limit: it takes back the juice that undo had just left alone.
  auto recall = Act(id + "/recall", Bar());
  ASSERT_EQ(recall.status, 200) << recall.body;
  EXPECT_EQ(Statuses(json::parse(recall.body)["order"]), "Suco:preparing");
  // The juice is preparing again, so a second recall finds no ready line and conflicts.
  EXPECT_EQ(Act(id + "/recall", Bar()).status, 409);
}

// First come the refusals, which must leave no trace, then one pizza taken through the whole flow
// and recalled, then a cancelled line.
TEST_F(KitchenOrdersTest, ItemActionsAndThePizzaFlow) {
  // Only this station gets the flow; the juice's station stays without it, which one refusal below
  // relies on.
  Exec("UPDATE production_stations SET pizza_flow = 1 WHERE id = " + std::to_string(cozinha));
  const store::OrderView o = Place({pizza, pizza, suco});
  const std::string id = std::to_string(o.ID);
  const std::string first = std::to_string(o.Items[0].ID), second = std::to_string(o.Items[1].ID),
                    juice = std::to_string(o.Items[2].ID);
  // A line of a second order, used under the first order's id to show that a line must belong to
  // the order in the path.
  const std::string other = std::to_string(Place({suco}).Items[0].ID);
  auto item = [&](const std::string& line, const std::string& action, const std::string& query = "") {
    return Act(id + "/items/" + line + "/" + action, query);
  };

  struct Refusal {
    std::string line, action, query;
    int status;
    std::string body;
  };
  const std::string conflict = "{\"error\":\"Pedido indisponível para esta ação.\"}\n";
  for (const Refusal& c : {
           Refusal{first, "oven", "", 409, conflict},             // still at assembly
           Refusal{first, "ready", "", 409, conflict},            // the pizza flow has its own way to ready
           Refusal{first, "assembly", Bar(), 409, conflict},      // another station's display
           Refusal{juice, "assembly", "", 409, conflict},         // not in the pizza flow
           Refusal{other, "ready", "", 404, "{\"error\":\"Mesa ou prato indisponível.\"}\n"},
           Refusal{"abc", "ready", "", 404, "{\"error\":\"Item indisponível.\"}\n"},
           Refusal{"0", "ready", "", 404, "{\"error\":\"Item indisponível.\"}\n"},
           Refusal{first, "bake", "", 404, "404 page not found\n"},
       }) {
    auto res = item(c.line, c.action, c.query);
    EXPECT_EQ(res.status, c.status) << c.line << " " << c.action;
    EXPECT_EQ(res.body, c.body) << c.line << " " << c.action;
  }
  // None of the refused requests reached the audit log.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'order.kds'"), 0);

  // The steps are accepted in this order on the same line that refused "oven" above, when assembly
  // had not been done.
  for (const char* step : {"assembly", "oven", "packing"}) {
    auto res = item(first, step);
    ASSERT_EQ(res.status, 200) << step << " " << res.body;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'order.kds' AND target = '" + id +
                   "' AND detail = 'action=packing item=" + first + " station=all'"),
            1);
  auto recall = item(first, "recall", Cozinha());
  ASSERT_EQ(recall.status, 200);
  const json line = json::parse(recall.body)["order"]["items"][0];
  EXPECT_EQ(line["status"], "preparing");
  // The recalled line is preparing again but keeps its last step, so it does not start over at
  // assembly.
  EXPECT_EQ(line["productionStep"], "packing");

  // A cancelled line of this order.
  Exec("UPDATE order_items SET status = 'cancelled' WHERE id = " + second);
  // The second pizza had not begun the flow, so its cancellation is the reason assembly is refused
  // here.
  auto cancelled = item(second, "assembly");
  EXPECT_EQ(cancelled.status, 409);
  EXPECT_EQ(cancelled.body, conflict);
}

// One pair of streams, unfiltered and Bar only, is followed through a confirmation, a change of
// the rule and the end of the session; a third stream then covers the replaced link.
TEST_F(KitchenOrdersTest, StreamFollowsConfirmationStationAndSession) {
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersRequireConfirmation = true; });
  const store::OrderView waiting = Place();
  // An order awaiting confirmation cannot be started, even by a display that knows its id.
  EXPECT_EQ(Act(std::to_string(waiting.ID) + "/start").status, 409);

  sseClient all(addr, Api("/events"), std::string(kHTTPS) + device);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.header.Get("Referrer-Policy"), "no-referrer");
  // This reads a raw line, because the retry hint comes before the first event.
  auto retry = all.Next();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->line, "retry: 3000");
  auto snap = all.NextEvent();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->name, "snapshot");
  const json s = json::parse(snap->data);
  EXPECT_TRUE(s["orders"].empty());  // not confirmed yet
  for (const char* key : {"ordersWatermark", "serverTime", "stations"}) EXPECT_TRUE(s.contains(key)) << key;
  sseClient bars(addr, Api("/events" + Bar()), std::string(kHTTPS) + device);
  ASSERT_EQ(bars.status, 200);
  // Both snapshots are read before anything is published, so the events below are sure to come
  // after them.
  ASSERT_EQ(bars.NextEvent()->name, "snapshot");

  // A dish of the Cozinha goes to the unfiltered display only; the
  // confirmation brings the order to both, each with its own lines.
  srv->Bus().Publish(KitchenMenuChanged{
      .establishmentID = casa.ID, .change = kdsMenuChange{.ItemID = pizza, .Name = "Pizza", .StationID = cozinha}});
  const Login waiter = SignIn();
  // The store call only records the confirmation; passing its result to the service, with the
  // earlier status, is what brings the order to the streams.
  srv->Service<corvanel::orders::Service>().Changed("pending", st.orders.ConfirmOrder(casa.ID, waiting.ID, waiter.user.ID, now));
  auto menu = all.NextEvent();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->name, "kds_menu");
  // The published change did not set the availability, so false is its default value.
  EXPECT_EQ(json::parse(menu->data),
            json::parse(R"({"itemId":)" + std::to_string(pizza) + R"(,"name":"Pizza","available":false,"stationId":)" +
                        std::to_string(cozinha) + "}"));
  auto ev = all.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "order");
  EXPECT_EQ(Statuses(json::parse(ev->data)), "Pizza:pending,Suco:pending");
  // The Bar's first event is already the order, which proves that the pizza's menu change was held
  // back from it.
  auto barEv = bars.NextEvent();
  ASSERT_TRUE(barEv);
  EXPECT_EQ(barEv->name, "order");
  EXPECT_EQ(Statuses(json::parse(barEv->data)), "Suco:pending");

  // A changed rule counts from the next event on.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersRequireConfirmation = false; });
  // The streams were opened under the old rule and still receive this unconfirmed order, so the
  // rule is not fixed at connection. The juice is a Bar line, so both displays get it.
  const store::OrderView unconfirmed = Place({suco});
  for (sseClient* c : {&all, &bars}) {
    auto next = c->NextEvent();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, "order");
    EXPECT_EQ(json::parse(next->data)["id"], unconfirmed.ID);
  }

  // A session that ends is noticed at the next event of any kind.
  Exec("DELETE FROM tv_device_sessions");
  // The kitchen does not show this kind of event; it serves only to make the streams check their
  // session.
  srv->Hub()->Publish(casa.ID, realtime::Event{.Kind = "waitlist"});
  for (sseClient* c : {&all, &bars}) {
    auto gone = c->NextEvent();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->name, "gone");
    EXPECT_EQ(gone->data, "{}");
    EXPECT_TRUE(c->Ended());
  }

  // A replaced link ends the streams of a valid session too.
  device = RoomSession();
  // The earlier sessions were deleted, so a new one is needed. As it stays valid, the "gone" below
  // can come only from the link change.
  sseClient fresh(addr, Api("/events"), std::string(kHTTPS) + device);
  ASSERT_EQ(fresh.NextEvent()->name, "snapshot");
  srv->Bus().Publish(KitchenLinkChanged{.establishmentID = casa.ID});
  auto gone = fresh.NextEvent();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name, "gone");
  EXPECT_TRUE(fresh.Ended());
}

// All the streams use one link, and the kitchen's total and the link's own count both stop at 20,
// so either limit alone would refuse the last one.
TEST_F(KitchenOrdersTest, TheTwentyFirstKitchenStreamIsRefused) {
  // The clients are kept until the test ends, because a closed stream could free a place for the
  // extra one.
  std::vector<std::unique_ptr<sseClient>> open;
  for (int i = 0; i < 20; ++i) {
    open.push_back(std::make_unique<sseClient>(addr, Api("/events"), std::string(kHTTPS) + device));
    ASSERT_EQ(open.back()->status, 200) << i;
    // Reading each snapshot makes sure the stream is really running before the next is opened.
    ASSERT_EQ(open.back()->NextEvent()->name, "snapshot") << i;
  }
  sseClient extra(addr, Api("/events"), std::string(kHTTPS) + device);
  EXPECT_EQ(extra.status, 429);
  EXPECT_EQ(extra.header.Get("Retry-After"), "10");
  EXPECT_EQ(extra.Body(), "{\"error\":\"Muitas conexões. Tente novamente mais tarde.\"}\n");
}

}  // namespace
}  // namespace corvanel::web::kitchen
