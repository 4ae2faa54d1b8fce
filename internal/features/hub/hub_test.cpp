// The table hub's page and endpoints through the real server: the catalogue's
// prices and availability at the menu clock's instant, the tables overview,
// the page's properties, and who is refused.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "features/hub/hub.h"
#include "store/instant.h"
#include "testing/web/live_testing.h"
#include "web/responses.h"

namespace corvanel::web::hub {
namespace {

using nlohmann::ordered_json;
using testing::liveServerTest;

// Returns an object's member names in document order. ordered_json keeps members as they were
// parsed, so comparing this list checks the order the server wrote as well as which members are
// present; plain nlohmann::json would sort them by name and hide a change of order.
std::vector<std::string> keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Runs each test against a started server with the clock at a fixed instant and a waiter signed
// in. Rows are put in either by direct SQL (exec, category, item) or through the stores, and read
// back over HTTP with Get and Body.
class HubTest : public liveServerTest {
 protected:
  void SetUp() override {
    liveServerTest::SetUp();
    Start();
    // Sunday 12:00 in São Paulo.
    envClock.Set(*store::ParseInstant("2025-03-09T15:00:00Z"));
    waiter = SignIn("waiter");
  }

  // Runs SQL on the database's writer, past the stores and their checks. The helpers below paste
  // text between single quotes, so a name given to them must contain none.
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  // Gives the first column of the first row. It reads through the writer too, so it sees what exec
  // has just inserted.
  std::int64_t scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  static std::string id(std::int64_t v) { return std::to_string(v); }

  // Inserts a category and returns its id. sort_order is the number of rows already there (0, then
  // 1, then 2), so categories list in the order a test creates them. Left empty, from and until
  // give a category without hours, which gets no scheduleLabel.
  std::int64_t category(const std::string& name, const std::string& from = "", const std::string& until = "") {
    exec("INSERT INTO menu_categories (establishment_id, name, available_from, available_until, sort_order) "
         "VALUES (" + id(casa.ID) + ", '" + name + "', '" + from + "', '" + until +
         "', (SELECT COUNT(*) FROM menu_categories))");
    return scalar("SELECT MAX(id) FROM menu_categories");
  }
  // Inserts an item at 1000 cents, again sorted by creation. extra continues the column list and
  // values the VALUES list, so each begins with a comma and both must name the same number of
  // columns: ", stock_qty" with ", 0" makes an item with stock 0.
  std::int64_t item(std::int64_t cat, const std::string& name, const std::string& extra = "",
                    const std::string& values = "") {
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents, sort_order" + extra +
         ") VALUES (" + id(casa.ID) + ", " + id(cat) + ", '" + name + "', 1000, (SELECT COUNT(*) FROM menu_items)" +
         values + ")");
    return scalar("SELECT MAX(id) FROM menu_items");
  }
  std::int64_t table(const std::string& label) { return st.tables.CreateTable(casa.ID, label).ID; }

  // extra is header text placed before the session cookie. The default marks the request as HTTPS;
  // passing "" sends the same signed-in request as plain HTTP.
  httpd::testing::Response Get(const Login& who, const std::string& path, const std::string& extra = kHTTPS) {
    return Do("GET", path, extra + who.Cookie());
  }
  // Parsing throws on a body that is not JSON, so the tests assert the status first, which prints
  // the body on failure.
  static ordered_json Body(const httpd::testing::Response& res) { return ordered_json::parse(res.body); }

  Login waiter;
};

TEST_F(HubTest, CatalogPricesAndAvailabilityNow) {
  const std::int64_t pratos = category("Pratos");
  category("Vazia");
  // The clock's 15:00 UTC is 12:00 in the establishment's zone: inside these hours and before
  // those of "Noite". The hours have to be judged in local time, since read as UTC the clock would
  // stand at this window's closing edge.
  const std::int64_t almoco = category("Almoço", "11:00", "15:00");
  const std::int64_t noite = category("Noite", "18:00", "23:00");
  const std::int64_t esgotado = item(pratos, "Esgotado", ", stock_qty", ", 0");
  const std::int64_t livre = item(pratos, "Livre");
  // The clock's 9 March falls inside this promotion, so EffectivePrice gives 800. The next item's
  // promotion ended on 1 March, so it is back at 1000.
  item(pratos, "Promo", ", promo_price_cents, promo_from, promo_until",
       ", 800, '2025-03-01T00:00:00Z', '2025-04-01T00:00:00Z'");
  item(pratos, "Promo passada", ", promo_price_cents, promo_from, promo_until",
       ", 800, '2025-02-01T00:00:00Z', '2025-03-01T00:00:00Z'");
  item(pratos, "Desligado", ", available", ", 0");
  exec("INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind, position) VALUES (" +
       id(livre) + ", 'Tamanho', 'Grande', 300, 'variation', 0)");
  item(almoco, "Executivo", ", stock_qty", ", 3");
  item(noite, "Pizza");

  auto res = Get(waiter, "/api/staff/catalog");
  ASSERT_EQ(res.status, 200) << res.body;
  const ordered_json body = Body(res);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"categories", "items", "maxItems", "maxQuantity", "serverTime"}));
  EXPECT_EQ(body["maxItems"], 30);
  EXPECT_EQ(body["maxQuantity"], 20);
  EXPECT_EQ(body["serverTime"].get<std::string>().size(), 20u);  // whole seconds, UTC

  const ordered_json& cats = body["categories"];
  ASSERT_EQ(cats.size(), 3u);  // "Vazia" has no items
  // Comparing the whole object also proves that a category without hours carries neither
  // scheduleLabel nor outOfHours.
  EXPECT_EQ(cats[0], (ordered_json{{"id", pratos}, {"name", "Pratos"}}));
  EXPECT_EQ(cats[1]["name"], "Almoço");
  EXPECT_FALSE(cats[1]["scheduleLabel"].get<std::string>().empty());
  // The handler writes outOfHours only when it is true, so an open category lacks the member
  // instead of holding false.
  EXPECT_FALSE(cats[1].contains("outOfHours"));
  EXPECT_EQ(keys(cats[2]), (std::vector<std::string>{"id", "name", "scheduleLabel", "outOfHours"}));
  EXPECT_EQ(cats[2]["outOfHours"], true);

  const ordered_json& items = body["items"];
  // Asserted, not just expected: the loop below indexes items by position, and a const JSON array
  // does not check its bounds.
  ASSERT_EQ(items.size(), 7u);
  struct itemCase {
    const char* name;
    std::int64_t price;
    bool available;
    std::vector<std::string> keys;
  };
  // The members of an item with nothing special about it. soldOut, outOfHours, stock and
  // allergenText are written only when they apply, so "Desligado", merely switched off, has the
  // same members as an available item.
  const std::vector<std::string> plain = {"id", "categoryId", "name", "description", "priceCents", "available", "options"};
  // Follows the order of the answer: the five items of "Pratos" as created, then "Executivo", then
  // "Pizza". "Esgotado" has stock 0, so it is unavailable and shows both soldOut and stock;
  // "Executivo" with 3 shows stock alone.
  const std::vector<itemCase> cases = {
      {"Esgotado", 1000, false,
       {"id", "categoryId", "name", "description", "priceCents", "available", "soldOut", "stock", "options"}},
      {"Livre", 1000, true, plain},
      {"Promo", 800, true, plain},
      {"Promo passada", 1000, true, plain},
      {"Desligado", 1000, false, plain},
      {"Executivo", 1000, true, {"id", "categoryId", "name", "description", "priceCents", "available", "stock", "options"}},
      {"Pizza", 1000, false,
       {"id", "categoryId", "name", "description", "priceCents", "available", "outOfHours", "options"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(items[i]["name"], cases[i].name);
    EXPECT_EQ(items[i]["priceCents"], cases[i].price);
    EXPECT_EQ(items[i]["available"], cases[i].available);
    EXPECT_EQ(keys(items[i]), cases[i].keys);
  }
  EXPECT_EQ(items[0]["id"], esgotado);
  EXPECT_EQ(items[0]["stock"], 0);
  EXPECT_EQ(items[0]["soldOut"], true);
  EXPECT_EQ(items[1]["options"], ordered_json::parse(R"([{"id":)" + id(scalar("SELECT MAX(id) FROM menu_item_options")) +
                                                     R"(,"groupName":"Tamanho","name":"Grande","kind":"variation","priceDeltaCents":300}])"));

  // Without an active station nothing can be made.
  exec("UPDATE production_stations SET active = 0 WHERE establishment_id = " + id(casa.ID));
  // Fetched again, because the handler looks up the active stations on each request and combines
  // the result with every item's availability. "Livre", available above, must now be false.
  const ordered_json after = Body(Get(waiter, "/api/staff/catalog"));
  for (const auto& it : after["items"]) {
    EXPECT_EQ(it["available"], false) << it["name"];
  }
}

// The catalogue is written by jsonWriter without a document tree, so its escaping has to match
// encodeJSON byte for byte. The rows here hold the characters where two encoders could differ.
TEST_F(HubTest, CatalogTextIsTheProgramsJSONEncoding) {
  // The hours make scheduleLabel follow the name directly, which the expected text below relies
  // on.
  const std::int64_t cat = category("<Pratos & \"Bebidas\">", "18:00", "23:00");
  const std::int64_t odd = item(cat, "<b>\"Tom\" & \\ Jerry</b>");
  // char() puts in characters awkward to type in SQL: backspace, form feed, U+0001 and U+2028. The
  // last byte, C3, opens a two-byte UTF-8 sequence that never completes, so the answer must show
  // U+FFFD (EF BF BD) in its place.
  exec("UPDATE menu_items SET description = 'a' || char(8) || char(12) || char(1) || char(8232) || 'caf' || "
       "CAST(X'C3' AS TEXT) WHERE id = " + id(odd));
  exec("INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind, position) VALUES (" +
       id(odd) + ", 'Ta<m>', 'G\t&', -5, 'addon', 0)");
  exec("INSERT INTO menu_item_allergens (item_id, allergen, level) VALUES (" + id(odd) + ", 'milk', 'contains')");

  auto res = Get(waiter, "/api/staff/catalog");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, encodeJSON(Body(res)) + "\n");
  // Fixed expected text, so the test does not rest on encodeJSON alone. The replacement character
  // is appended from an ordinary literal because a raw string leaves \x escapes undecoded.
  for (const std::string& text : {
           std::string(R"("name":"\u003cb\u003e\"Tom\" \u0026 \\ Jerry\u003c/b\u003e")"),
           std::string(R"("description":"a\b\f\u0001\u2028caf)") + "\xEF\xBF\xBD\"",
           std::string(R"("name":"\u003cPratos \u0026 \"Bebidas\"\u003e","scheduleLabel":")"),
           std::string(R"("groupName":"Ta\u003cm\u003e","name":"G\t\u0026","kind":"addon","priceDeltaCents":-5})"),
           std::string(R"("allergenText":"Alérgicos: contém leite.")"),
       }) {
    EXPECT_NE(res.body.find(text), std::string::npos) << text << "\n" << res.body;
  }
}

TEST_F(HubTest, TablesOverviewAndSectors) {
  const std::int64_t varanda = st.establishments.CreateSector(casa.ID, "Varanda").ID;
  const std::int64_t salao = st.establishments.CreateSector(casa.ID, "Salão").ID;
  // Created out of order on purpose: the list must come back as 2, 10, A1, where plain text order
  // would put "10" before "2".
  const std::int64_t ten = table("10");
  const std::int64_t two = table("2");
  table("A1");
  // Table "3" is made inactive and table "4" is deleted below; neither may appear in the overview.
  st.tables.UpdateTable(casa.ID, table("3"), "3", false);
  const std::int64_t gone = table("4");
  st.tables.DeleteTable(casa.ID, gone);
  st.establishments.SetTableSector(casa.ID, ten, salao);
  // Both pending calls count towards openCalls, giving 2, and the one of type "bill" is what sets
  // billRequested.
  for (const char* type : {"bill", "waiter"}) {
    exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at) VALUES (" + id(casa.ID) + ", " +
         id(two) + ", '" + type + "', 'pending', '2025-03-09T11:00:00.000Z')");
  }

  auto res = Get(waiter, "/api/tables");
  ASSERT_EQ(res.status, 200) << res.body;
  const ordered_json body = Body(res);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"tables", "sectors", "serverTime"}));
  std::vector<std::string> labels;
  for (const auto& t : body["tables"]) labels.push_back(t["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"2", "10", "A1"}));
  // A table without a sector has a null sectorId but an empty string as sectorName.
  EXPECT_EQ(body["tables"][0], (ordered_json{{"id", two},
                                             {"label", "2"},
                                             {"sectorId", nullptr},
                                             {"sectorName", ""},
                                             {"openOrders", 0},
                                             {"openCalls", 2},
                                             {"billRequested", true}}));
  EXPECT_EQ(body["tables"][1]["sectorId"], salao);
  EXPECT_EQ(body["tables"][1]["sectorName"], "Salão");
  EXPECT_EQ(body["tables"][1]["billRequested"], false);
  EXPECT_EQ(body["sectors"], (ordered_json{{{"id", varanda}, {"name", "Varanda"}}, {{"id", salao}, {"name", "Salão"}}}));
}

TEST_F(HubTest, PageCarriesTheIslandAndItsProperties) {
  // json('false') makes json_set store a JSON boolean; a plain 'false' would be stored as a
  // string.
  exec("UPDATE establishments SET settings_json = json_set(settings_json, '$.staff_orders_enabled', json('false')) "
       "WHERE id = " + id(casa.ID));
  auto res = Get(waiter, "/painel/mesas");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("<title>Mesas — Corvanel</title>"), std::string::npos);
  EXPECT_NE(res.body.find("data-vue=\"TableHub\""), std::string::npos);
  EXPECT_NE(res.body.find("Carregando…"), std::string::npos);
  EXPECT_EQ(res.body.find("<script>"), std::string::npos);  // no inline script

  // Takes the island's properties out of the HTML attribute. Quotes inside the value are escaped,
  // so the first bare quote ends it. &quot; is decoded before &amp;, otherwise an escaped literal
  // "&quot;" would turn into a quote and break the JSON. The marker must be present, which is
  // checked above.
  auto propsOf = [](const std::string& body) {
    const std::string marker = "data-vue=\"TableHub\" data-props=\"";
    const auto at = body.find(marker) + marker.size();
    std::string props = body.substr(at, body.find('"', at) - at);
    for (auto p = props.find("&quot;"); p != std::string::npos; p = props.find("&quot;")) props.replace(p, 6, "\"");
    for (auto p = props.find("&amp;"); p != std::string::npos; p = props.find("&amp;")) props.replace(p, 5, "&");
    return ordered_json::parse(props);
  };
  EXPECT_EQ(propsOf(res.body),
            (ordered_json{{"tablesUrl", "/api/tables"},
                          {"catalogUrl", "/api/staff/catalog"},
                          {"ordersUrl", "/api/orders"},
                          {"billsUrl", "/api/bills"},
                          {"eventsUrl", "/api/events"},
                          {"callsUrl", "/api/calls"},
                          {"user", {{"id", waiter.user.ID}, {"name", waiter.user.Name}, {"role", "waiter"}}},
                          {"staffOrders", false},
                          {"requireConfirmation", false}}));

  // Whether waiters confirm guests' orders: the hub offers confirming and
  // refusing only then.
  exec("UPDATE establishments SET settings_json = json_set(settings_json, '$.orders_require_confirmation', "
       "json('true')) WHERE id = " + id(casa.ID));
  // The settings are read on each page request, so the change shows without a restart.
  res = Get(waiter, "/painel/mesas");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(propsOf(res.body)["requireConfirmation"], true);
}

TEST_F(HubTest, CouriersAndPlainHTTPAreRefused) {
  const Login courier = SignIn("courier");
  // These requests go over HTTPS, so the refusal comes from the courier's role and not from the
  // transport.
  for (const char* path : {"/api/staff/catalog", "/api/tables", "/painel/mesas"}) {
    SCOPED_TRACE(path);
    auto refused = Get(courier, path);
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("Acesso negado."), std::string::npos);
  }
  // The waiter's cookie is still sent; only the HTTPS header is left out, and the answer must name
  // that as the reason.
  for (const char* path : {"/api/staff/catalog", "/api/tables"}) {
    SCOPED_TRACE(path);
    auto plain = Get(waiter, path, "");
    EXPECT_EQ(plain.status, 403);
    EXPECT_NE(plain.body.find("https_required"), std::string::npos);
  }
  EXPECT_EQ(Get(waiter, "/painel/mesas", "").status, 403);  // no staff URL to send it to

  // The address is changed while the server is stopped, so the next start runs with it. Plain HTTP
  // to the page is then redirected to the same path under that address instead of refused.
  Stop();
  cfg.StaffURL = "https://casa.local:8443";
  Start();
  auto moved = Get(waiter, "/painel/mesas", "");
  EXPECT_EQ(moved.status, 303);
  EXPECT_EQ(moved.header.Get("Location"), "https://casa.local:8443/painel/mesas");
}

}  // namespace
}  // namespace corvanel::web::hub
