// The customer's road of web orders through the real server: the money
// text, the public menu's ordering and notice, the checkout page, the cart
// receipts, the quote, the submission with every refusal in the order of its
// checks, and the tracking page, JSON and stream.

#include "features/weborders/weborders_public.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sqlitestore/order_hooks.h"
#include "store/settings.h"
#include "store/translations.h"
#include "testing/web/live_testing.h"
#include "testing/web/owned.h"
#include "web/core.h"
#include "weborders/weborder_events.h"
#include "weborders/rules.h"

namespace corvanel::web::weborders {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::sseClient;

// Each request header constant ends in its own CRLF because callers build a header block by plain
// concatenation, as in kPubJSON + FreshAddress() + headers. A constant without the line ending
// would run into the header that follows it.
constexpr const char* kPubJSON = "Content-Type: application/json\r\n";
constexpr const char* kPubSecureBase = "https://equipe.casa.example";
constexpr const char* kPubTooMany = "Muitas solicitações. Aguarde um minuto e tente novamente.";
// The HTML tracking page shows this longer sentence when an order can't be found, while the JSON
// route answers the same situation with "Pedido não encontrado." alone, so the two expectations
// can't share one constant.
constexpr const char* kPubTrackMissing = "Pedido não encontrado. Confira o link ou fale com o estabelecimento.";
// Written with punctuation on purpose: the stored order is expected to hold only the digits,
// 11987654321, which shows that the phone is normalised on its way to the store.
constexpr const char* kPubPhone = "(11) 98765-4321";
// Two well-formed cart line ids, 32 lower-case hexadecimal digits each. Tests derive bad ids from
// this shape by dropping a character or by using capitals, and kPubCartA sorts before kPubCartB,
// which one query of the stored receipts relies on.
constexpr const char* kPubCartA = "0123456789abcdef0123456789abcdef";
constexpr const char* kPubCartB = "fedcba9876543210fedcba9876543210";

// Tuesday, 12:00 in São Paulo; later than the machine's own clock, so the
// server's own maintenance finds nothing due.
const store::Time kPubT0 = std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + std::chrono::hours{15};

// A mobile phone of its own for the n-th customer: "(11) 9" and 80000000 + n.
std::string pubPhone(int n) { return "(11) 9" + std::to_string(80000000 + n); }

// Undoes the escaping of an HTML attribute or text so that its content can be compared or parsed.
// The order of the pairs matters: "&amp;" comes last, so "&amp;lt;" becomes the literal "&lt;" and
// not "<".
std::string pubUnescapeHTML(std::string s) {
  for (const auto& [entity, text] : {std::pair{"&quot;", "\""}, std::pair{"&#39;", "'"}, std::pair{"&lt;", "<"},
                                     std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}}) {
    // The search resumes one past the replaced position, so a character just written isn't read
    // again as the start of an entity. With "&amp;amp;" the result is therefore "&amp;", one level
    // of escaping removed and no more.
    for (auto at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1)) {
      s.replace(at, std::string_view(entity).size(), text);
    }
  }
  return s;
}

// The properties of the page's island `name` (in its data-props, or in the
// JSON block its data-props-from names), or null without one.
ordered_json pubIsland(const std::string& body, const std::string& name) {
  // The form that points at a JSON block is tried first. Its marker doesn't match the inline form,
  // since "data-props=" and "data-props-from=" differ, so falling through to the second search
  // can't pick up the wrong attribute.
  const std::string from = "data-vue=\"" + name + "\" data-props-from=\"";
  if (const auto at = body.find(from); at != std::string::npos) {
    const auto id = at + from.size();
    // The opening tag is rebuilt from the id and searched in the whole body, because the block may
    // stand before or after the element that names it. An id with no block gives null, the same
    // result as a page without the island.
    const std::string open =
        "<script type=\"application/json\" id=\"" + body.substr(id, body.find('"', id) - id) + "\">";
    const auto block = body.find(open);
    if (block == std::string::npos) return nullptr;
    const auto start = block + open.size();
    // The JSON block is parsed as it stands, without unescaping, because the content of a script
    // element isn't entity-encoded in HTML. The inline attribute below does need the unescaping.
    return ordered_json::parse(body.substr(start, body.find("</script>", start) - start));
  }
  const std::string mark = "data-vue=\"" + name + "\" data-props=\"";
  const auto at = body.find(mark);
  if (at == std::string::npos) return nullptr;
  const auto start = at + mark.size();
  // The first raw quote ends the attribute, since quotes inside the value are written as "&quot;".
  // Cutting has to come before unescaping: after it, the first quote of the JSON itself would look
  // like the end of the value.
  return ordered_json::parse(pubUnescapeHTML(body.substr(start, body.find('"', start) - start)));
}

// The texts of the menu page's plain notices.
std::vector<std::string> pubNotices(const std::string& body) {
  // The match is on the exact opening tag, so a notice with a further class or attribute isn't
  // collected. Tests compare the whole returned list, which makes a second plain notice on the
  // page a failure as well.
  const std::string open = "<p class=\"menu-notice\">";
  std::vector<std::string> out;
  for (auto at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    const auto start = at + open.size();
    out.push_back(pubUnescapeHTML(body.substr(start, body.find("</p>", start) - start)));
  }
  return out;
}

// Returns the keys in the order in which the answer wrote them. That works because ordered_json
// keeps insertion order, whereas plain json would sort them, so tests that pin key order have to
// parse into ordered_json first.
std::vector<std::string> pubKeys(const ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// The paths of keys that carry a person's data: name, phone, address or
// note at any depth, and any key naming a phone or an address; a name under
// "items" is the dish's.
void pubPersonalKeys(const ordered_json& j, const std::string& path, bool inItems, std::vector<std::string>& out) {
  // Array elements share the path "[]" without an index, so the output names the kind of place and
  // not the element. A note on a dish would appear as ".order.items[].note".
  if (j.is_array()) {
    for (const auto& v : j) pubPersonalKeys(v, path + "[]", inItems, out);
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const std::string at = path + "." + k;
    // Only "name" is excused under "items"; a note, phone or address there is still reported. So
    // ".order.items[].name" passes, while ".order.name" and ".order.items[].note" are both
    // collected.
    if ((k == "name" && !inItems) || k == "phone" || k == "address" || k == "note" ||
        k.find("Phone") != std::string::npos || k.find("Address") != std::string::npos) {
      out.push_back(at);
    }
    // Once an "items" key has been entered, the flag stays set for the whole subtree, so names of
    // options nested inside a dish count as menu text too. It isn't set for siblings of "items",
    // because it is passed by value.
    pubPersonalKeys(it.value(), at, inItems || k == "items", out);
  }
}

// Builds one bag line as the browser would send it. The defaults are the neutral values of each
// member: no options, no note and an empty cartId, which lets tests submit the same bag repeatedly
// without meeting the receipts check.
json pubLine(std::int64_t item, int quantity, std::vector<std::int64_t> options = {}, std::string note = "",
             std::string cartID = "") {
  return json{{"itemId", item},
              {"quantity", quantity},
              {"optionIds", std::move(options)},
              {"note", std::move(note)},
              {"cartId", std::move(cartID)}};
}

// A submission for pickup paying cash, as the checkout sends it.
json pubPickup(std::vector<json> items, std::int64_t expected) {
  // The result is valid for the default settings as long as `expected` equals the total of the
  // items, so a test can break a single member and know which rule answers. The address is present
  // but blank, with district 0, because pickup needs none.
  return json{{"mode", "pickup"},
              {"items", json(std::move(items))},
              {"note", ""},
              {"name", "Ana Souza"},
              {"phone", kPubPhone},
              {"address", {{"street", ""}, {"number", ""}, {"complement", ""}, {"reference", ""}, {"districtId", 0}}},
              {"payment", {{"method", "cash"}, {"changeForCents", nullptr}}},
              {"consent", true},
              {"expectedTotalCents", expected}};
}

// Turns a submission into a delivery to `district` (its total unchanged).
void pubDeliver(json& b, std::int64_t district = 1) {
  // Because the expected total is left alone, a caller whose submission should get past the price
  // check must add the fee itself. For two pastéis to district 1 that means 1600 instead of 1000.
  b["mode"] = "delivery";
  b["address"] = {{"street", "Rua das Flores"},
                  {"number", "12"},
                  {"complement", "ap 3"},
                  {"reference", "perto da praça"},
                  {"districtId", district}};
}

// The web-order changes announced on the bus: their web order ids, in order.
struct pubChangeLog {
  // The mutex is needed because the server announces changes from threads of its own while the
  // test reads the list from another.
  std::mutex mu;
  std::vector<std::int64_t> ids;
};

// Fixture with a small menu, a known clock and a real server on a local port. Tests put their data
// into the store first, call Serve(), and then talk HTTP through Do, Post, Submit and Quote.
// Settings may be rewritten with Configure() while the server runs, and the next request is
// expected to follow them.
class WebOrderPublicTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    // Registration comes before the base set-up and before Configure() writes a settings document,
    // so that the sections are known by the time the settings are read.
    store::RegisterSettingsSections();
    // A kitchen that refuses every line while refuseKitchen is set: the way
    // to make an automatic acceptance fail. Added before the built-in hooks
    // seal the registry.
    st.OrderHooks().AddCheckItem([this](db::Conn&, store::sqlite::OrderDraft&, const store::MenuItem&,
                                        const store::OrderInputItem&) { return !refuseKitchen.load(); });
    liveServerTest::SetUp();
    // The clock is set before the menu and settings are written and stays put until a test moves
    // it, so times in answers can be compared as text: 15:00 UTC appears as
    // "2027-06-15T15:00:00Z".
    envClock.Set(kPubT0);
    // The menu covers the ways in which a line can fail: Suco has a stock of 6, Coxinha is
    // switched off, Sopa belongs to a category closed at noon, and Pizza needs a size. Pastel has
    // only an optional extra and is the dish that simply works.
    const std::int64_t pratos = Category("Pratos");
    pastel = Item(pratos, "Pastel", 500);
    queijo = Option(pastel, "Extras", "Queijo", 200, "addon");
    suco = Item(pratos, "Suco", 700, 6);
    pizza = Item(pratos, "Pizza", 3000);
    coxinha = Item(pratos, "Coxinha", 600);
    // Switched off after creation because Item() has no parameter for it. The row stays on the
    // menu, so Coxinha can still be named in a quote, unlike an id that doesn't exist.
    Exec("UPDATE menu_items SET available = 0 WHERE id = " + std::to_string(coxinha));
    // P and G share the group "Tamanho" and keep the default kind "variation", which is what makes
    // a choice of size required. Catupiry is an "addon", so choosing it alone leaves the pizza
    // incomplete.
    pizzaP = Option(pizza, "Tamanho", "P", 0);
    pizzaG = Option(pizza, "Tamanho", "G", 1000);
    borda = Option(pizza, "Borda", "Catupiry", 500, "addon");
    const std::int64_t jantar = Category("Jantar");
    // The fixture's clock stands at 12:00 local time, outside 18:00 to 22:00, so Sopa is
    // unavailable unless a test moves the clock or edits the category.
    Exec("UPDATE menu_categories SET available_from = '18:00', available_until = '22:00' WHERE id = " +
         std::to_string(jantar));
    sopa = Item(jantar, "Sopa", 1500);
    Configure();
  }

  // Serves every module in development mode unless `dev` is false,
  // recording every web-order change announced.
  void Serve(bool dev = true) {
    // The listening module is added to a list shared beyond this object, so its former length is
    // remembered and restored right after Build(). Otherwise later servers in the same process
    // would also subscribe this test's log.
    const std::size_t before = testing::testModules().size();
    // The subscription captures a copy of the shared pointer and not the fixture. The log
    // therefore stays alive for as long as the subscriber does, even if an announcement arrives
    // while the fixture is being torn down.
    testing::testModules().push_back([log = changes](Registrar& r) {
      r.Bus().Subscribe<corvanel::weborders::WebOrderChanged>([log](const corvanel::weborders::WebOrderChanged& e) {
        std::lock_guard lock(log->mu);
        log->ids.push_back(e.notice.ID);
      });
    });
    Build();
    testing::testModules().resize(before);
    // The mode can be set only once Build() has run, because it is written through srv. It is set
    // before the listener opens, so the first request already meets it.
    srv->EditConfig().Dev = dev;
    http = std::make_unique<httpd::Server>(srv->Handler(), srv->TransportOptions());
    // Port 0 lets the system choose a free port, so test processes can run side by side. Raw
    // clients and event streams connect to the address kept here.
    addr = http->Listen("127.0.0.1:0");
  }
  std::vector<std::int64_t> Changes() {
    // The list is copied under the lock, so the caller can compare it at leisure while the server
    // may still be appending.
    std::lock_guard lock(changes->mu);
    return changes->ids;
  }

  // Writes the settings document: web orders open for pickup and delivery
  // (Centro: 6,00 in 40 minutes; Boa Vista: 9,00 with no minutes of its
  // own), cash and card, staff acceptance; then `overrides`.
  void Configure(const json& overrides = json::object()) {
    // The document is rebuilt from these defaults at each call, so an override from an earlier
    // call doesn't linger. Configure() without arguments is thus the way back to normal after a
    // pause.
    json doc{{"web_orders_enabled", true},
             {"web_orders_pickup", true},
             {"web_orders_delivery", true},
             {"web_orders_districts",
              {{{"id", 1}, {"name", "Centro"}, {"feeCents", 600}, {"minutes", 40}},
               {{"id", 2}, {"name", "Boa Vista"}, {"feeCents", 900}, {"minutes", 0}}}},
             {"web_orders_prep_minutes", 25},
             {"web_orders_delivery_minutes", 35},
             {"web_orders_pay_cash", true},
             {"web_orders_pay_card", true},
             {"web_orders_require_accept", true}};
    // The merge replaces whole top-level members and doesn't go deeper. Overriding
    // "web_orders_districts" with an empty array removes both districts, and changing one district
    // means giving the whole list again.
    doc.update(overrides);
    // The writing connection is held until the function returns. It is the same connection source
    // that Exec, Scalar and Text use, so none of them should be called from inside this scope.
    auto conn = database->Writer().Acquire();
    SQLite::Statement q(*conn, "UPDATE establishments SET settings_json = ? WHERE id = ?");
    q.bind(1, doc.dump());
    q.bind(2, casa.ID);
    q.exec();
  }

  // The connection is acquired for this one statement and released at the end of the expression.
  // The SQL is pasted together from test constants; a name with an apostrophe would break the
  // statement, since nothing here quotes it.
  void Exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  // Reads the first column of the first row. The column is converted to a plain value within the
  // same expression, while the connection and its statement are still held.
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  std::string Text(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getString(); }

  std::int64_t Category(const std::string& name) {
    Exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(casa.ID) + ", '" + name +
         "')");
    // The new row is found by the highest id, which is right only because nothing else inserts
    // into the table between the two statements. Item() and Option() rest on the same condition.
    return Scalar("SELECT MAX(id) FROM menu_categories");
  }
  std::int64_t Item(std::int64_t category, const std::string& name, std::int64_t price,
                    std::optional<int> stock = std::nullopt) {
    // The establishment is copied from the category's row, so a dish can't end up in a different
    // establishment from its category. With an unknown category the SELECT yields no row, nothing
    // is inserted, and the id returned below would be that of an earlier dish.
    Exec(
        "INSERT INTO menu_items (establishment_id, category_id, name, price_cents, stock_qty) "
        "SELECT establishment_id, id, '" +
        name + "', " + std::to_string(price) + ", " + (stock ? std::to_string(*stock) : "NULL") +
        " FROM menu_categories WHERE id = " + std::to_string(category));
    return Scalar("SELECT MAX(id) FROM menu_items");
  }
  std::int64_t Option(std::int64_t item, const std::string& group, const std::string& name, std::int64_t delta,
                      const std::string& kind = "variation") {
    // The position is the number of options the dish already has, so options are ordered as they
    // were added. For the pizza that gives P 0, G 1 and Catupiry 2.
    Exec("INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind, position) VALUES (" +
         std::to_string(item) + ", '" + group + "', '" + name + "', " + std::to_string(delta) + ", '" + kind +
         "', (SELECT COUNT(*) FROM menu_item_options WHERE item_id = " + std::to_string(item) + "))");
    return Scalar("SELECT MAX(id) FROM menu_item_options");
  }

  // A received web order of two pastéis put straight into the store.
  store::WebOrder Placed(const std::string& phone, std::vector<std::string> cartIDs = {},
                         std::int64_t establishment = 0) {
    // The store is given the normalised digits, as a real submission would be, so that orders
    // placed here count against the same customer as one sent over HTTP. A phone that can't be
    // normalised makes value() throw and ends the test at once.
    const std::string digits = corvanel::weborders::NormalizePhone(phone).value();
    store::WebOrderInput in{
        .Mode = "pickup",
        .Lines = {{.ItemID = pastel, .Quantity = 2, .Note = "sem sal", .Name = "Pastel", .UnitPriceCents = 500}},
        .CartLineIDs = std::move(cartIDs),
        .SubtotalCents = 1000,
        .PaymentMethod = "cash",
        .PrepMinutes = 25,
        .Name = "Bia Lima",
        .Phone = digits,
        .Consent = true};
    // The order is written without passing the submission's checks, limiters or announcement, so
    // tests can prepare state without spending attempts or filling the change log. An
    // establishment of 0 means the fixture's own.
    return st.webOrders.CreateWebOrder({}, establishment ? establishment : casa.ID, in, kPubT0);
  }

  // Each request from an address of its own, so that the per-address
  // limiters stay out of the way unless a test aims at them.
  std::string FreshAddress() {
    ++addresses;
    return "X-Forwarded-For: 10.20." + std::to_string(addresses / 250) + "." + std::to_string(addresses % 250 + 1) +
           "\r\n";
  }
  // Adds an address of its own to each request. A test that needs two requests to come from one
  // visitor has to use Do() with a fixed X-Forwarded-For instead.
  httpd::testing::Response Post(const std::string& path, const std::string& body, const std::string& headers = "") {
    return Do("POST", path, kPubJSON + FreshAddress() + headers, body);
  }
  httpd::testing::Response Submit(const json& body, const std::string& headers = "") {
    return Post("/api/public/pedido/casa", body.dump(), headers);
  }
  httpd::testing::Response Quote(const json& body, const std::string& headers = "") {
    return Post("/api/public/pedido/casa/cotacao", body.dump(), headers);
  }
  // What stores a submission: web orders, cart receipts and audit rows.
  std::int64_t Stored() {
    // Adds up three tables into one number, so a refusal can be checked with a single comparison
    // before and after. Rows that a test puts in with Placed() count too, so the first reading
    // must be taken after such preparation.
    return Scalar(
        "SELECT (SELECT COUNT(*) FROM web_orders) + (SELECT COUNT(*) FROM web_cart_receipts) + "
        "(SELECT COUNT(*) FROM audit_log)");
  }

  // Created with the fixture, before Serve() hands it to the subscriber, so Changes() also works
  // in a test that hasn't started a server.
  std::shared_ptr<pubChangeLog> changes = std::make_shared<pubChangeLog>();
  // Atomic because the kitchen hook reads it on a server thread while the test sets it. It starts
  // false, so orders are accepted until a test says otherwise.
  std::atomic<bool> refuseKitchen = false;
  int addresses = 0;
  std::int64_t pastel = 0, queijo = 0, suco = 0, pizza = 0, pizzaP = 0, pizzaG = 0, borda = 0, coxinha = 0, sopa = 0;
};

// ---- Money text ----

TEST(WebOrderPublicMoney, GroupsThousandsAndPutsTheSignInFront) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "R$ 0,00"},          {5, "R$ 0,05"},
      {99, "R$ 0,99"},         {100000, "R$ 1.000,00"},
      {123456, "R$ 1.234,56"}, {100000000, "R$ 1.000.000,00"},
      {-150, "-R$ 1,50"},      {std::numeric_limits<std::int64_t>::min(), "-R$ 92.233.720.368.547.758,08"},
  };
  for (const auto& [cents, text] : cases) EXPECT_EQ(webMoney(cents), text) << cents;
}

// ---- The public menu ----

TEST_F(WebOrderPublicTest, MenuOffersOrderingAndOneNoticeOnlyWhereTheCustomerCanOrder) {
  // The table is created before the server starts and used only in the last part, where its own
  // menu page is opened through the public token.
  const store::Table table = st.tables.CreateTable(casa.ID, "Mesa 1");
  Serve();
  const std::string both = "Peça pela web: retirada no balcão e entrega (taxa conforme o bairro).";
  // A case sets three things that decide whether ordering is possible: the settings, the server's
  // mode with its staff address, and the request's headers. The sentence and the ordering flag are
  // separate because a paused shop shows a notice without offering the cart.
  struct Case {
    std::string name;
    json settings;
    bool dev;
    std::string secureBase, headers;
    std::string notice;  // empty: none
    bool ordering;
  } cases[] = {
      {"open", {{"web_orders_minimum_cents", 2500}}, true, "", "", both + " Pedido mínimo: R$ 25,00.", true},
      {"pickup only", {{"web_orders_delivery", false}}, true, "", "", "Peça pela web: retirada no balcão.", true},
      {"delivery only",
       {{"web_orders_pickup", false}},
       true,
       "",
       "",
       "Peça pela web: entrega (taxa conforme o bairro).",
       true},
      {"paused",
       {{"web_orders_paused", true}, {"web_orders_pause_message", "Voltamos às 18h."}},
       true,
       "",
       "",
       "Pedidos pela web: Voltamos às 18h.",
       false},
      {"off", {{"web_orders_enabled", false}}, true, "", "", "", false},
      {"no mode", {{"web_orders_pickup", false}, {"web_orders_districts", json::array()}}, true, "", "", "", false},
      {"plain without a secure address", json::object(), false, "", "",
       "Pedidos pela web só pelo endereço seguro (HTTPS). Fale com o estabelecimento.", false},
      {"plain with a secure address", json::object(), false, kPubSecureBase, "", both, true},
      {"over HTTPS", json::object(), false, "", kHTTPS, both, true},
  };
  for (const Case& c : cases) {
    // Settings, mode and staff address are all written again for each case, because the server is
    // shared by the loop and would otherwise carry the previous case's values over.
    Configure(c.settings);
    srv->EditConfig().Dev = c.dev;
    srv->EditConfig().StaffURL = c.secureBase;
    const auto res = Do("GET", "/cardapio/casa", c.headers);
    ASSERT_EQ(res.status, 200) << c.name;
    // Compares the complete list of notices, so a page with the right sentence plus a second one
    // fails. An empty expected text stands for an empty list and not for an empty notice.
    EXPECT_EQ(pubNotices(res.body), c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice})
        << c.name;
    ordered_json props = pubIsland(res.body, "MenuOrder");
    // Where ordering isn't possible the page must not carry the component at all, hence the null
    // check. The URL checks after it would have nothing to read.
    if (!c.ordering) {
      EXPECT_EQ(props, nullptr) << c.name;
      continue;
    }
    ASSERT_TRUE(props.is_object()) << c.name;
    EXPECT_EQ(props["checkoutUrl"], "/pedido/casa") << c.name;
    EXPECT_EQ(props["cartKey"], "corvanel-cart:web:casa") << c.name;
    EXPECT_EQ(props["cartReceiptUrl"], "/api/public/cardapio/casa/sacola") << c.name;
    EXPECT_EQ(props["orderingUrl"], "/api/public/cardapio/casa/pedidos-web") << c.name;
  }

  // The table's menu is for ordering at the table: no web-order notice.
  Configure({{"orders_enabled", true}});
  // The loop ended with development mode off, so it is switched back on to let the table's page be
  // fetched over plain HTTP with ordering.
  srv->EditConfig().Dev = true;
  const auto res = Do("GET", "/m/" + table.PublicToken + "/cardapio");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("data-vue=\"MenuOrder\""), std::string::npos) << "the table's own ordering";
  // The component's presence, checked just before, shows that the page really offers ordering. The
  // loop then allows the table's page to have notices of its own, as long as none speaks of
  // ordering by web.
  for (const std::string& notice : pubNotices(res.body)) {
    EXPECT_EQ(notice.find("pela web"), std::string::npos) << notice;
  }
}

// A menu opened while web ordering was open asks again whether it still is:
// a pause (or the end of the hours) made meanwhile reaches it before the
// checkout, with the notice the menu would show now.
TEST_F(WebOrderPublicTest, AnOpenMenuLearnsOfAPauseMadeAfterItOpened) {
  Serve();
  // The cases run in sequence on one server and build on each other: open, paused, open again,
  // switched off. The return to open shows that the answer is worked out at each request and not
  // remembered from the pause.
  struct Case {
    std::string name;
    json settings;
    bool open;
    std::string notice;
  } cases[] = {
      {"open", json::object(), true, ""},
      {"paused",
       {{"web_orders_paused", true}, {"web_orders_pause_message", "Voltamos às 18h."}},
       false,
       "Pedidos pela web: Voltamos às 18h."},
      {"resumed", json::object(), true, ""},
      {"switched off",
       {{"web_orders_enabled", false}},
       false,
       "Pedidos pela web: O restaurante não está recebendo pedidos pela web."},
  };
  for (const Case& c : cases) {
    Configure(c.settings);
    const auto res = Do("GET", "/api/public/cardapio/casa/pedidos-web", FreshAddress());
    ASSERT_EQ(res.status, 200) << c.name << res.body;
    // A stored copy of the answer would defeat its purpose, since the open menu asks precisely to
    // learn what has changed since it was loaded.
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store") << c.name;
    const json got = json::parse(res.body);
    EXPECT_EQ(got["open"], c.open) << c.name;
    EXPECT_EQ(got["notice"], c.notice) << c.name;
  }
  // An unknown establishment is a 404, whereas a known one with ordering switched off answers 200
  // with open false and a sentence to show. The menu can therefore tell "not taking orders" from
  // "no such place".
  const auto missing = Do("GET", "/api/public/cardapio/nada/pedidos-web", FreshAddress());
  EXPECT_EQ(missing.status, 404);
}

// ---- Checkout page ----

TEST_F(WebOrderPublicTest, CheckoutPageHandsTheBrowserItsPropsWhenSecure) {
  // The Pix data is complete here and Pix is ticked for web orders, but "pix_enabled" is missing.
  // The first part expects Pix to stay out of the payments, the second adds the switch and expects
  // it to appear.
  const json pixKey{{"pix_key", "123e4567-e89b-12d3-a456-426614174000"},
                    {"pix_merchant_name", "Casa"},
                    {"pix_merchant_city", "Recife"},
                    {"web_orders_pay_pix", true}};
  json noMethod = pixKey;
  // With cash and card off and Pix not ready, no payment method is left. The page is still
  // expected to report open as true with an empty payment list, so the two members have to be read
  // separately.
  noMethod.update({{"web_orders_pay_cash", false}, {"web_orders_pay_card", false}, {"web_orders_minimum_cents", 1500}});
  Configure(noMethod);
  Serve();
  auto res = Do("GET", "/pedido/casa");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(res.body.find("<title>Finalizar pedido"), std::string::npos);
  ordered_json props = pubIsland(res.body, "WebCheckout");
  ASSERT_TRUE(props.is_object()) << res.body;
  EXPECT_EQ(pubKeys(props), (std::vector<std::string>{
                                "mode",        "slug",         "establishmentName", "brand",           "cartKey",
                                "menuUrl",     "privacyUrl",   "cartReceiptUrl",    "quoteUrl",        "submitUrl",
                                "open",        "reason",       "message",           "modes",           "districts",
                                "payments",    "minimumCents", "prepMinutes",       "deliveryMinutes", "requireAccept",
                                "consentText", "maxItems",     "maxQuantity"}));
  // Starting from the received properties and overwriting the known ones leaves "brand" and
  // "consentText" equal to themselves; they are checked on their own below. The key list was
  // pinned just before, so this copy can't hide a missing or additional member.
  ordered_json expected = props;
  expected.update(ordered_json{{"mode", "checkout"},
                               {"slug", "casa"},
                               {"establishmentName", "Casa"},
                               {"cartKey", "corvanel-cart:web:casa"},
                               {"menuUrl", "/cardapio/casa"},
                               {"privacyUrl", "/privacidade/casa"},
                               {"cartReceiptUrl", "/api/public/cardapio/casa/sacola"},
                               {"quoteUrl", "/api/public/pedido/casa/cotacao"},
                               {"submitUrl", "/api/public/pedido/casa"},
                               {"open", true},
                               {"reason", ""},
                               {"message", ""},
                               {"modes", {"pickup", "delivery"}},
                               {"districts",
                                {{{"id", 1}, {"name", "Centro"}, {"feeCents", 600}, {"minutes", 40}},
                                 {{"id", 2}, {"name", "Boa Vista"}, {"feeCents", 900}, {"minutes", 0}}}},
                               {"payments", ordered_json::array()},  // Pix is configured but not enabled
                               {"minimumCents", 1500},
                               {"prepMinutes", 25},
                               {"deliveryMinutes", 35},
                               {"requireAccept", true},
                               {"maxItems", 30},
                               {"maxQuantity", 20}});
  EXPECT_EQ(props, expected);
  EXPECT_EQ(props["brand"]["name"], "Casa");
  EXPECT_FALSE(props["consentText"].get<std::string>().empty());

  // Built from pixKey and not from noMethod, so cash and card are back at their defaults and the
  // order of the three methods can be checked. The limit of 12 replaces the 30 reported without
  // the setting.
  json pixOn = pixKey;
  pixOn.update({{"pix_enabled", true}, {"orders_max_items", 12}});
  Configure(pixOn);
  props = pubIsland(Do("GET", "/pedido/casa").body, "WebCheckout");
  EXPECT_EQ(props["payments"], (ordered_json{"cash", "card", "pix"}));
  EXPECT_EQ(props["maxItems"], 12);
  // The account members are absent, not false, when customer accounts are off. That keeps the
  // property count at 23 in the ordinary case.
  EXPECT_FALSE(props.contains("accountRequired"));

  // Closed: the page still renders, with the reason.
  Configure({{"web_orders_paused", true}, {"web_orders_pause_message", "Voltamos às 18h."}});
  props = pubIsland(Do("GET", "/pedido/casa").body, "WebCheckout");
  EXPECT_EQ(props["open"], false);
  EXPECT_EQ(props["reason"], "paused");
  EXPECT_EQ(props["message"], "Voltamos às 18h.");

  Configure({{"customer_accounts_enabled", true}});
  props = pubIsland(Do("GET", "/pedido/casa").body, "WebCheckout");
  // The 23 properties listed above plus "accountRequired" and "accountUrl". Comparing the size
  // catches a third addition that the two value checks below wouldn't notice.
  EXPECT_EQ(props.size(), 25u);
  EXPECT_EQ(props["accountRequired"], true);
  EXPECT_EQ(props["accountUrl"], "/cliente/casa?destino=pedido");

  // Being switched off has a message of its own, while an unknown slug and a single-letter one
  // share the general sentence. In these cases the page answers 404 and carries no checkout
  // component.
  const struct {
    std::string path;
    json settings;
    std::string message;
  } missing[] = {
      {"/pedido/casa", {{"web_orders_enabled", false}}, "Este estabelecimento não está recebendo pedidos pela web."},
      {"/pedido/nada", json::object(), "Pedido pela web indisponível."},
      {"/pedido/C", json::object(), "Pedido pela web indisponível."},
  };
  for (const auto& m : missing) {
    Configure(m.settings);
    res = Do("GET", m.path);
    EXPECT_EQ(res.status, 404) << m.path;
    EXPECT_NE(res.body.find(m.message), std::string::npos) << m.path;
    EXPECT_EQ(pubIsland(res.body, "WebCheckout"), nullptr) << m.path;
  }
}

// Three stages on one server: no staff address gives only a sentence, a staff address gives a
// small component that hands the cart over, and a request already on HTTPS gets the real checkout.
// None of the stages redirects the page.
TEST_F(WebOrderPublicTest, CheckoutPageOverPlainHTTPHandsTheBagToTheSecureAddress) {
  Serve(false);
  auto res = Do("GET", "/pedido/casa");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Para pedir pela web é preciso o endereço seguro (HTTPS) do estabelecimento. Fale com a "
                          "equipe."),
            std::string::npos);
  EXPECT_EQ(pubIsland(res.body, "WebCheckout"), nullptr);

  // From here on the server knows a secure address, the only difference from the request above. It
  // stays set for the HTTPS request at the end, showing that a secure request isn't handed off
  // again.
  srv->EditConfig().StaffURL = kPubSecureBase;
  res = Do("GET", "/pedido/casa");
  EXPECT_EQ(res.status, 200);
  ordered_json props = pubIsland(res.body, "WebCheckout");
  ASSERT_TRUE(props.is_object()) << res.body;
  // The handoff component gets only what it needs to move the cart: no quote or submit address, no
  // districts and no payments. Pinning the full key list keeps checkout data from creeping into
  // the plain HTTP page.
  EXPECT_EQ(pubKeys(props), (std::vector<std::string>{"mode", "establishmentName", "brand", "cartKey", "cartReceiptUrl",
                                                      "secureUrl", "menuUrl"}));
  EXPECT_EQ(props["mode"], "handoff");
  EXPECT_EQ(props["cartKey"], "corvanel-cart:web:casa");
  EXPECT_EQ(props["cartReceiptUrl"], "/api/public/cardapio/casa/sacola");
  EXPECT_EQ(props["secureUrl"], std::string(kPubSecureBase) + "/pedido/casa");
  EXPECT_EQ(props["menuUrl"], "/cardapio/casa");

  EXPECT_EQ(pubIsland(Do("GET", "/pedido/casa", kHTTPS).body, "WebCheckout")["mode"], "checkout");
}

// ---- Cart receipts ----

TEST_F(WebOrderPublicTest, CartReceiptsTellWhichBagLinesWereOrdered) {
  // Only the first id gets a receipt. The order exists before the server starts, so the answer has
  // to come from the store and not from anything remembered by a submission.
  Placed(kPubPhone, {kPubCartA});
  Serve();
  const auto receipts = [&](const json& ids) {
    return Post("/api/public/cardapio/casa/sacola", json{{"ids", ids}}.dump());
  };
  // The unknown id is asked for first, so an answer that merely echoed the request or its first
  // entry would fail.
  auto res = receipts({kPubCartB, kPubCartA});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, std::string(R"({"confirmed":[")") + kPubCartA + "\"]}\n");
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");

  // One more than the accepted 100. The ids are valid in themselves, so only their number can be
  // the reason for the refusal; removing one below makes the same list pass.
  std::vector<std::string> many(101, kPubCartB);
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // A single bad id is enough to refuse the request: 31 characters instead of 32, or capitals in
  // place of lower-case letters. The ids aren't folded to lower case or skipped.
  for (const json& ids : {json(many), json{std::string(kPubCartA).substr(1)}, json{upper}}) {
    res = receipts(ids);
    EXPECT_EQ(res.status, 400) << ids;
    EXPECT_EQ(res.body, R"({"code":"items","error":"Revise os itens da sacola."})"
                        "\n")
        << ids;
  }
  many.pop_back();
  EXPECT_EQ(receipts(many).status, 200);
}

// ---- Quote ----

TEST_F(WebOrderPublicTest, QuotePricesTheBagAgainstTheLiveMenu) {
  Serve();
  // One answer whole, key order included.
  auto res = Quote({{"items", {pubLine(pizza, 2, {pizzaG, borda}, "  sem cebola "), pubLine(pastel, 1)}},
                    {"mode", "delivery"},
                    {"districtId", 1}});
  ASSERT_EQ(res.status, 200) << res.body;
  // One pizza costs 3000 + 1000 for size G + 500 for Catupiry = 4500, and two cost 9000. The note
  // comes back without its outer spaces, so the quoted line already has the form the order would
  // have.
  const ordered_json pizzaLine{
      {"itemId", pizza},
      {"quantity", 2},
      {"optionIds", {pizzaG, borda}},
      {"note", "sem cebola"},
      {"name", "Pizza"},
      {"unitPriceCents", 4500},
      {"options",
       {{{"groupName", "Tamanho"}, {"name", "G"}, {"priceDeltaCents", 1000}, {"kind", "variation"}},
        {{"groupName", "Borda"}, {"name", "Catupiry"}, {"priceDeltaCents", 500}, {"kind", "addon"}}}},
      {"totalCents", 9000}};
  const ordered_json pastelLine{
      {"itemId", pastel}, {"quantity", 1},         {"optionIds", ordered_json::array()}, {"note", ""},
      {"name", "Pastel"}, {"unitPriceCents", 500}, {"options", ordered_json::array()},   {"totalCents", 500}};
  // The subtotal is 9000 + 500 = 9500, and the Centro fee of 600 makes 10100. The 40 minutes are
  // the district's own and take the place of the general 35. Comparing ordered documents also pins
  // the order of the members.
  EXPECT_EQ(ordered_json::parse(res.body), (ordered_json{{"quote",
                                                          {{"lines", {pizzaLine, pastelLine}},
                                                           {"subtotalCents", 9500},
                                                           {"deliveryFeeCents", 600},
                                                           {"totalCents", 10100},
                                                           {"minimumCents", 0},
                                                           {"deliveryMinutes", 40},
                                                           {"unavailable", ordered_json::array()},
                                                           {"outOfStock", ordered_json::array()}}},
                                                         {"open", true},
                                                         {"reason", ""},
                                                         {"message", ""},
                                                         {"serverTime", "2027-06-15T15:00:00Z"}}));

  // A bad line doesn't make the quote fail: it comes back at 0 with a problem name, and the
  // remaining lines are still priced. Problems "unavailable" and "options" put the dish id in the
  // unavailable list, while "stock" puts it in outOfStock.
  struct Case {
    std::string name;
    std::vector<json> items;
    std::string mode;
    std::int64_t district;
    std::vector<std::string> problems, names;  // per line
    std::vector<std::int64_t> unavailable, outOfStock;
    std::int64_t subtotal, fee, minutes;
  } cases[] = {
      {"empty bag, delivery", {}, "delivery", 1, {}, {}, {}, {}, 0, 600, 40},
      {"empty bag, pickup", {}, "pickup", 1, {}, {}, {}, {}, 0, 0, 0},
      {"3 and 4 of a stock of 6",
       {pubLine(suco, 3), pubLine(pastel, 1), pubLine(suco, 4)},
       "pickup",
       0,
       {"stock", "", "stock"},
       {"Suco", "Pastel", "Suco"},
       {},
       {suco, suco},
       500,
       0,
       0},
      {"3 and 3 of a stock of 6",
       {pubLine(suco, 3), pubLine(suco, 3)},
       "pickup",
       0,
       {"", ""},
       {"Suco", "Suco"},
       {},
       {},
       4200,
       0,
       0},
      {"out of the category's hours",
       {pubLine(sopa, 1), pubLine(pastel, 2)},
       "pickup",
       0,
       {"unavailable", ""},
       {"Sopa", "Pastel"},
       {sopa},
       {},
       1000,
       0,
       0},
      {"switched off", {pubLine(coxinha, 1)}, "pickup", 0, {"unavailable"}, {"Coxinha"}, {coxinha}, {}, 0, 0, 0},
      {"not on the menu",
       {pubLine(999999, 1)},
       "pickup",
       0,
       {"unavailable"},
       {"Prato indisponível"},
       {999999},
       {},
       0,
       0,
       0},
      {"another item's option",
       {pubLine(pizza, 1, {pizzaP, queijo})},
       "pickup",
       0,
       {"options"},
       {"Pizza"},
       {pizza},
       {},
       0,
       0,
       0},
      {"an option twice",
       {pubLine(pizza, 1, {pizzaP, pizzaP})},
       "pickup",
       0,
       {"options"},
       {"Pizza"},
       {pizza},
       {},
       0,
       0,
       0},
      {"no variation chosen",
       {pubLine(pizza, 1, {borda}), pubLine(pastel, 1, {queijo})},
       "pickup",
       0,
       {"options", ""},
       {"Pizza", "Pastel"},
       {pizza},
       {},
       700,
       0,
       0},
      {"district without minutes", {pubLine(pastel, 1)}, "delivery", 2, {""}, {"Pastel"}, {}, {}, 500, 900, 35},
      {"another mode prices as pickup", {pubLine(pastel, 1)}, "balcao", 1, {""}, {"Pastel"}, {}, {}, 500, 0, 0},
  };
  // Stock is judged over the bag and not per line. Two lines of 3 and 4 ask for 7 of 6, so both
  // are flagged and the id appears twice, leaving only the pastel's 500. With 3 and 3 the six fit
  // and cost 4200.
  for (const Case& c : cases) {
    res = Quote({{"items", json(c.items)}, {"mode", c.mode}, {"districtId", c.district}});
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
    json q = json::parse(res.body)["quote"];
    ASSERT_EQ(q["lines"].size(), c.problems.size()) << c.name;
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
      json l = q["lines"][i];
      // A line without a problem may leave the member out, which value() reads as an empty text.
      // Reading it by index would not tell a missing member from a null one in this comparison.
      EXPECT_EQ(l.value("problem", ""), c.problems[i]) << c.name << " line " << i;
      EXPECT_EQ(l["name"], c.names[i]) << c.name << " line " << i;
      // A line with a problem must contribute nothing: its total is 0 and its options are dropped,
      // even where some of the chosen ones exist, as with size P next to another dish's option.
      if (!c.problems[i].empty()) {
        EXPECT_EQ(l["totalCents"], 0) << c.name << " line " << i;
        EXPECT_EQ(l["options"], json::array()) << c.name << " line " << i;
      }
    }
    // An empty vector converts to an empty JSON array, so this also requires the member to be
    // present as "[]" and not null when nothing is unavailable.
    EXPECT_EQ(q["unavailable"], json(c.unavailable)) << c.name;
    EXPECT_EQ(q["outOfStock"], json(c.outOfStock)) << c.name;
    EXPECT_EQ(q["subtotalCents"], c.subtotal) << c.name;
    EXPECT_EQ(q["deliveryFeeCents"], c.fee) << c.name;
    EXPECT_EQ(q["totalCents"], c.subtotal + c.fee) << c.name;
    // The minutes follow the mode. Pickup gives 0, district 1 gives its own 40, and district 2,
    // which has 0 of its own, falls back to the general 35.
    EXPECT_EQ(q["deliveryMinutes"], c.minutes) << c.name;
  }

  // The cart checks refuse the bag as a whole; a note counts characters,
  // not bytes.
  res = Quote({{"items", {pubLine(pastel, 21)}}, {"mode", "pickup"}, {"districtId", 0}});
  // 21 is one above the maximum of 20 per line. Unlike a sold-out dish, a quantity out of range
  // refuses the whole bag with a 400 and no quote.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"code":"items","error":"Revise os itens da sacola."})"
                      "\n");
  // 500 letters of two bytes each in UTF-8 make 1000 bytes. A limit measured in bytes would refuse
  // this note; one measured in characters accepts it.
  std::string accents;
  for (int i = 0; i < 500; ++i) accents += "é";
  res = Quote({{"items", {pubLine(pastel, 1, {}, accents)}}, {"mode", "pickup"}, {"districtId", 0}});
  EXPECT_EQ(res.status, 200) << res.body;
  // The added space makes 501 characters, although trimming would bring the note back to 500. The
  // expected 400 fixes that the length is taken first, so trimming earlier would change what is
  // accepted.
  res = Quote({{"items", {pubLine(pastel, 1, {}, accents + " ")}}, {"mode", "pickup"}, {"districtId", 0}});
  EXPECT_EQ(res.status, 400) << "counted before trimming";
}

// A delivery to a district that is not on the list, whatever its id, is
// refused by the quote as by the submission of the same bag, never priced
// without a fee; 0, the checkout's "no district chosen yet", is priced
// without one.
TEST_F(WebOrderPublicTest, AQuoteRefusesAnUnknownDistrictAsTheSubmissionDoes) {
  Serve();
  // Taken once before the loop, so the check after it covers the quotes and submissions of the
  // four ids together.
  const std::int64_t before = Stored();
  // Besides a plausible unknown id, the list holds a negative one and both ends of the 64-bit
  // range, where arithmetic on the id or a narrower type could turn it into a valid district.
  for (const std::int64_t id : {std::int64_t{-7}, std::int64_t{99},
                                std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(id);
    json submission = pubPickup({pubLine(pastel, 1)}, 500);
    // The expected total stays at 500, without a fee. The district is refused before totals are
    // compared, so the answer is about the district and not about a changed price.
    pubDeliver(submission, id);
    const auto submitted = Submit(submission);
    const auto quoted = Quote({{"items", submission["items"]}, {"mode", "delivery"}, {"districtId", id}});
    EXPECT_EQ(submitted.status, 400) << submitted.body;
    EXPECT_EQ(quoted.status, submitted.status) << quoted.body;
    // The whole bodies are compared, not just the status, so the quote and the submission must
    // agree on the code, the field and the sentence shown to the customer.
    EXPECT_EQ(json::parse(quoted.body), json::parse(submitted.body));
    EXPECT_EQ(json::parse(quoted.body).value("field", ""), "district");
  }
  EXPECT_EQ(Stored(), before);
  const auto none = Quote({{"items", {pubLine(pastel, 1)}}, {"mode", "delivery"}, {"districtId", 0}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(json::parse(none.body)["quote"]["deliveryFeeCents"], 0);
}

TEST_F(WebOrderPublicTest, QuoteOfAClosedOrOffEstablishment) {
  Exec("UPDATE opening_hours SET opens = '18:00', closes = '23:00', closed = 0 WHERE establishment_id = " +
       std::to_string(casa.ID));
  // Confirms that the update reached a row for each of the seven weekdays. Without it the test
  // could pass or fail by the weekday of the fixture's clock, or run against no opening hours
  // whatsoever.
  ASSERT_EQ(Scalar("SELECT COUNT(*) FROM opening_hours WHERE opens = '18:00'"), 7);
  Serve();
  const json bag{{"items", {pubLine(pastel, 2)}}, {"mode", "pickup"}, {"districtId", 0}};
  auto res = Quote(bag);
  ASSERT_EQ(res.status, 200);
  json body = json::parse(res.body);
  EXPECT_EQ(body["open"], false);
  EXPECT_EQ(body["reason"], "closed");
  EXPECT_FALSE(body["message"].get<std::string>().empty());
  // Being closed for now doesn't stop the pricing: two pastéis still come to 1000, and the
  // customer sees both the price and the reason. Only switching web orders off, below, takes the
  // quote away with a 404.
  EXPECT_EQ(body["quote"]["totalCents"], 1000);

  Configure({{"web_orders_enabled", false}});
  res = Quote(bag);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"O restaurante não está recebendo pedidos pela web."})"
                      "\n");
}

TEST_F(WebOrderPublicTest, QuoteNamesTheDishesInTheCustomersLanguage) {
  // Only the pastel gets an English name, so one quote can show a translated and an untranslated
  // dish side by side.
  store::TranslationChange english;
  english.Kind = "item";
  english.ID = pastel;
  english.Field = "name";
  english.Value = "Fried pastry";
  st.translations.SaveTranslations(casa.ID, "en", {english});
  // Saving a translation isn't enough; the language must also be in the establishment's list. The
  // request for "es" further down shows what happens to one that isn't.
  Configure({{"languages", json::array({"en"})}});
  Serve();
  const json bag{{"items", {pubLine(pastel, 1), pubLine(suco, 1)}}, {"mode", "pickup"}, {"districtId", 0}};
  json lines = json::parse(Quote(bag, "X-Corvanel-Lang: en\r\n").body)["quote"]["lines"];
  EXPECT_EQ(lines[0]["name"], "Fried pastry");
  // The mark goes on the exception. A name in the requested language carries none, while a name
  // left in Portuguese is marked "pt-BR", so the page can tell in which language to present that
  // text.
  EXPECT_FALSE(lines[0].contains("nameLang"));
  EXPECT_EQ(lines[1]["name"], "Suco");
  EXPECT_EQ(lines[1]["nameLang"], "pt-BR");

  // In Portuguese, or in a language the establishment does not offer, the
  // names stay as they are and unmarked.
  for (const std::string header : {"", "X-Corvanel-Lang: es\r\n"}) {
    lines = json::parse(Quote(bag, header).body)["quote"]["lines"];
    EXPECT_EQ(lines[0]["name"], "Pastel") << header;
    EXPECT_FALSE(lines[1].contains("nameLang")) << header;
  }
}

TEST_F(WebOrderPublicTest, ABagPastTheMoneyLimitIsRefused) {
  // 2^52 cents is chosen so that one dish is still accepted and two, at 2^53, are not. The limit
  // lies between the two, and either amount fits a 64-bit integer, so the refusal isn't the result
  // of an overflow.
  const std::int64_t huge = Item(Scalar("SELECT MIN(id) FROM menu_categories"), "Banquete", std::int64_t{1} << 52);
  Serve();
  auto res = Quote({{"items", {pubLine(huge, 1)}}, {"mode", "pickup"}, {"districtId", 0}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body)["quote"]["totalCents"], std::int64_t{1} << 52);

  res = Quote({{"items", {pubLine(huge, 1), pubLine(huge, 1)}}, {"mode", "pickup"}, {"districtId", 0}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"code":"items","error":"Revise os itens da sacola."})"
                      "\n");
  // The expected total is 0, which is wrong as well, yet the answer is about the items. The money
  // limit is therefore met before totals are compared.
  res = Submit(pubPickup({pubLine(huge, 1), pubLine(huge, 1)}, 0));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"code":"items","error":"Revise os itens da sacola."})"
                      "\n");
  // The submission was refused before an order could be stored; the quotes above don't write one
  // either.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM web_orders"), 0);
}

// ---- Submission ----

TEST_F(WebOrderPublicTest, ASubmissionStoresAReceivedOrderAndAnnouncesIt) {
  Serve();
  // Two pastéis at 500 and a size G pizza at 4000 make the expected 5000. Each line has a cart id,
  // which is what makes the repeated submission at the end recognisable.
  json body = pubPickup({pubLine(pastel, 2, {}, "", kPubCartA), pubLine(pizza, 1, {pizzaG}, "", kPubCartB)}, 5000);
  body["note"] = "  tocar a campainha ";
  auto res = Submit(body);
  ASSERT_EQ(res.status, 201) << res.body;
  ordered_json answer = ordered_json::parse(res.body);
  EXPECT_EQ(pubKeys(answer), (std::vector<std::string>{"order", "trackUrl"}));
  const std::int64_t id = Scalar("SELECT MAX(id) FROM web_orders");
  EXPECT_EQ(answer["order"]["state"], "received");
  EXPECT_EQ(answer["order"]["totalCents"], 5000);
  // The token is read from the row, so the link given to the customer has to lead to the order
  // just stored and not merely look right.
  EXPECT_EQ(answer["trackUrl"], "/pedido/casa/acompanhar?t=" +
                                    Text("SELECT public_token FROM web_orders WHERE id = " + std::to_string(id)));
  // One submission makes one announcement. It can be read straight after the answer here; the
  // automatic acceptance in the next test has to wait for follow-up work first.
  EXPECT_EQ(Changes(), (std::vector<std::int64_t>{id}));
  // The inner query sorts the ids before they are joined, because group_concat alone gives no
  // promise about order. The expected text has kPubCartA first since it sorts lower.
  EXPECT_EQ(Text("SELECT group_concat(line_id) FROM (SELECT line_id FROM web_cart_receipts WHERE web_order_id = " +
                 std::to_string(id) + " ORDER BY line_id)"),
            std::string(kPubCartA) + "," + kPubCartB);
  // The punctuation of the phone and the outer spaces of the note are gone in the stored row. The
  // query has no condition and depends on there being only one web order so far.
  EXPECT_EQ(Text("SELECT status || '|' || customer_phone || '|' || note || '|' || subtotal_cents FROM web_orders"),
            "received|11987654321|tocar a campainha|5000");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log"), 1);
  // The first column is 1 because the customer acts without a staff user. The detail carries the
  // order id, the mode and the total but neither name nor phone, so a new member added to that
  // text would show up here.
  EXPECT_EQ(Text("SELECT (user_id IS NULL) || '|' || establishment_id || '|' || action || '|' || target || '|' || "
                 "detail FROM audit_log"),
            "1|" + std::to_string(casa.ID) + "|web_order.create|" + std::to_string(id) +
                "|cliente pedido=" + std::to_string(id) + " modo=pickup total=50,00");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders"), 0) << "staff accept it";

  // The same bag lines again: already ordered.
  res = Submit(body);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(json::parse(res.body)["code"], "cart_already_ordered");
}

TEST_F(WebOrderPublicTest, WithoutStaffAcceptanceTheKitchenGetsTheOrderAtOnce) {
  // The one setting that differs from the other submission tests. With it off, a single request
  // has to create both the web order and the kitchen's order.
  Configure({{"web_orders_require_accept", false}});
  Serve();
  auto res = Submit(pubPickup({pubLine(pastel, 2)}, 1000));
  ASSERT_EQ(res.status, 201) << res.body;
  json answer = json::parse(res.body);
  const std::int64_t id = Scalar("SELECT MAX(id) FROM web_orders");
  EXPECT_EQ(answer["order"]["state"], "accepted");
  EXPECT_EQ(answer["order"]["number"], 1);
  // The joins check that the web order really points at the kitchen order, that it went to a table
  // of kind "web", and that its daily number is the 1 given to the customer.
  EXPECT_EQ(Text("SELECT o.channel || '|' || t.kind || '|' || o.daily_number FROM web_orders w "
                 "JOIN orders o ON o.id = w.order_id JOIN tables t ON t.id = o.table_id WHERE w.id = " +
                 std::to_string(id)),
            "pickup|web|1");
  // The acceptance leaves an audit row of its own beside the one for the creation. It has no user
  // either, and its text says "automático", which tells it apart from one made by staff.
  EXPECT_EQ(
      Text("SELECT (user_id IS NULL) || '|' || target || '|' || detail FROM audit_log WHERE action = "
           "'web_order.accept'"),
      "1|" + std::to_string(id) + "|automático pedido=" + std::to_string(id) + " modo=pickup senha=1 total=10,00");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'web_order.create'"), 1);
  // The submission's own notice, then the follow-up of the new kitchen
  // order.
  srv->EventHooks().waitIdle();
  EXPECT_EQ(Changes(), (std::vector<std::int64_t>{id, id}));

  // A kitchen that refuses the order: the customer's order is still taken
  // and waits for staff.
  refuseKitchen = true;
  res = Submit(pubPickup({pubLine(pastel, 1)}, 500));
  ASSERT_EQ(res.status, 201) << res.body;
  const std::int64_t second = Scalar("SELECT MAX(id) FROM web_orders");
  EXPECT_EQ(json::parse(res.body)["order"]["state"], "received");
  EXPECT_EQ(Text("SELECT status FROM web_orders WHERE id = " + std::to_string(second)), "received");
  // Still the one kitchen order from the first submission, and below still one acceptance in the
  // audit log. The failed attempt must leave nothing half-made behind.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'web_order.accept'"), 1);
  // The customer gets an ordinary 201, so the log is where the failure becomes visible. The
  // warning has to name the web order and carry the error, or staff couldn't tell which order is
  // waiting.
  const auto lines = logw.Lines("Pedido pela web não aceito automaticamente");
  ASSERT_EQ(lines.size(), 1u) << logw.Text();
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("web_order_id=" + std::to_string(second)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
  // The wait gives a wrongly announced follow-up the time to arrive. Only then does the list with
  // a single entry for the second order prove that none was sent.
  srv->EventHooks().waitIdle();
  EXPECT_EQ(Changes(), (std::vector<std::int64_t>{id, id, second}));
}

TEST_F(WebOrderPublicTest, ChangeIsKeptOnlyForCashOfAtLeastTheTotal) {
  Serve();
  // The total is 1000. Zero, a negative number and null count as "no change wanted" and are stored
  // as NULL, 1000 is the smallest amount kept, and a card payment drops its amount however large.
  // A positive amount below the total is refused instead, which the refusals test covers.
  struct Case {
    std::string method;
    json changeFor;
    std::optional<std::int64_t> stored;
  } cases[] = {
      {"cash", 0, std::nullopt}, {"cash", -5, std::nullopt}, {"cash", nullptr, std::nullopt},
      {"cash", 1000, 1000},      {"cash", 5000, 5000},       {"card", 10000, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    json body = pubPickup({pubLine(pastel, 2)}, 1000);
    // Six orders from one phone would meet the limit of three open orders, so each case uses a
    // customer of its own.
    body["phone"] = pubPhone(++n);
    body["payment"] = {{"method", c.method}, {"changeForCents", c.changeFor}};
    const auto res = Submit(body);
    ASSERT_EQ(res.status, 201) << c.method << " " << c.changeFor << ": " << res.body;
    EXPECT_EQ(json::parse(res.body)["order"]["changeForCents"], c.stored ? json(*c.stored) : json(nullptr))
        << c.method << " " << c.changeFor;
    // NULL is read as -1, so one integer query serves both outcomes. No case expects -1 to be
    // stored as an amount, so the two can't be mistaken for each other.
    EXPECT_EQ(Scalar("SELECT COALESCE(change_for_cents, -1) FROM web_orders WHERE id = (SELECT MAX(id) FROM "
                     "web_orders)"),
              c.stored.value_or(-1))
        << c.method << " " << c.changeFor;
  }
}

TEST_F(WebOrderPublicTest, OneIdempotencyKeyMakesOneOrder) {
  Serve();
  // One visitor: the key is bound to the address of a visitor without a
  // cookie.
  const std::string key = "Idempotency-Key: pedido-web_0123456789\r\nX-Forwarded-For: 10.30.1.1\r\n";
  const auto send = [this](const json& body, const std::string& headers) {
    return Do("POST", "/api/public/pedido/casa", kPubJSON + headers, body.dump());
  };
  const json body = pubPickup({pubLine(pastel, 2)}, 1000);
  const auto first = send(body, key);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_FALSE(first.header.Has("Idempotent-Replayed"));
  // The replay repeats status and body of the first answer and differs only in the header. No
  // second order and no second announcement may result, which the two counts below check.
  const auto again = send(body, key);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.header.Get("Idempotent-Replayed"), "true");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM web_orders"), 1);
  EXPECT_EQ(Changes().size(), 1u);

  // Only the order note changes, which doesn't affect price or cart. The key is compared against
  // the body as a whole, so reusing it for different content is an error and doesn't return the
  // earlier order.
  json other = body;
  other["note"] = "outro";
  const auto mismatch = send(other, key);
  EXPECT_EQ(mismatch.status, 409);
  EXPECT_EQ(json::parse(mismatch.body)["code"], "idempotency_mismatch");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM web_orders"), 1);
}

// The key is bound to its visitor: the visitor cookie when there is one,
// else the client address. The same visitor's repetition is replayed;
// another visitor sending the same key and body makes a submission of its
// own and never gets the first one's answer (its tracking link above all).
TEST_F(WebOrderPublicTest, AnIdempotencyKeyIsBoundToItsVisitor) {
  Serve();
  const std::string key = "Idempotency-Key: pedido-web_0123456789\r\n";
  const std::string ana = "abcdefghijklmnopqrstuvwxyz", bia = "zyxwvutsrqponmlkjihgfedcba";
  const auto from = [](const std::string& ip) { return "X-Forwarded-For: " + ip + "\r\n"; };
  const auto cookie = [](const std::string& id) { return "Cookie: corvanel_client=" + id + "\r\n"; };
  const auto send = [&](const json& body, const std::string& headers) {
    return Do("POST", "/api/public/pedido/casa", kPubJSON + key + headers, body.dump());
  };
  // Someone else's submission of the bag: not a replay, and refused because
  // the bag's line was ordered.
  const auto another = [&](const httpd::testing::Response& res, const std::string& first, const std::string& who) {
    EXPECT_FALSE(res.header.Has("Idempotent-Replayed")) << who;
    EXPECT_EQ(res.status, 409) << who << ": " << res.body;
    EXPECT_EQ(json::parse(res.body)["code"], "cart_already_ordered") << who;
    EXPECT_EQ(res.body.find(json::parse(first)["trackUrl"].get<std::string>()), std::string::npos) << who;
  };

  // Without a cookie: the address.
  const json plain = pubPickup({pubLine(pastel, 2, {}, "", kPubCartA)}, 1000);
  const auto first = send(plain, from("10.30.0.1"));
  ASSERT_EQ(first.status, 201) << first.body;
  another(send(plain, from("10.30.0.2")), first.body, "another address");
  // Same address as the original, but with a cookie. The cookie decides once it is present, so the
  // request belongs to a different visitor and gets no replay.
  another(send(plain, from("10.30.0.1") + cookie(bia)), first.body, "a cookie at the same address");
  auto again = send(plain, from("10.30.0.1"));
  EXPECT_EQ(again.header.Get("Idempotent-Replayed"), "true");
  EXPECT_EQ(again.body, first.body);

  // With a cookie: the cookie, wherever the visitor is.
  json kept = pubPickup({pubLine(pastel, 2, {}, "", kPubCartB)}, 1000);
  // A second customer and a second cart line, so that the first half of the test can't cause a
  // refusal here.
  kept["phone"] = pubPhone(1);
  const auto mine = send(kept, from("10.30.0.3") + cookie(ana));
  ASSERT_EQ(mine.status, 201) << mine.body;
  // The address has changed and the cookie hasn't, as when a phone moves from one network to
  // another. The visitor is still the same, so the first answer is replayed.
  again = send(kept, from("10.30.0.4") + cookie(ana));
  EXPECT_EQ(again.header.Get("Idempotent-Replayed"), "true");
  EXPECT_EQ(again.body, mine.body);
  another(send(kept, from("10.30.0.3") + cookie(bia)), mine.body, "another cookie");
  another(send(kept, from("10.30.0.3")), mine.body, "no cookie at the same address");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM web_orders"), 2);
}

// Five submissions of one phone at once, released together, in several
// rounds: the phone's limit of three open orders holds whatever the order in
// which they reach the store.
TEST_F(WebOrderPublicTest, ConcurrentSubmissionsOfOnePhoneKeepItsLimit) {
  Serve();
  // Eight rounds of three accepted orders leave 24 waiting, well below the fifty at which an
  // establishment counts as full. Raising the number of rounds past 16 would make that limit
  // answer instead.
  constexpr int kRounds = 8, kBurst = 5;
  for (int round = 0; round < kRounds; ++round) {
    json body = pubPickup({pubLine(pastel, 1)}, 500);
    body["phone"] = pubPhone(300 + round);
    const std::string text = body.dump();
    // Bodies and headers are prepared before the threads start, because FreshAddress() changes a
    // counter without a lock. The threads then only read them.
    std::vector<std::string> headers;
    for (int i = 0; i < kBurst; ++i) headers.push_back(kPubJSON + FreshAddress());
    // Each thread waits here until all five have arrived, so the requests leave almost together.
    // The futures are declared after the latch and so destroyed before it; a future from
    // std::async waits for its thread, so the latch outlives its users.
    std::latch start(kBurst);
    std::vector<std::future<httpd::testing::Response>> answers;
    for (int i = 0; i < kBurst; ++i) {
      answers.push_back(std::async(std::launch::async, [&, i] {
        start.arrive_and_wait();
        return Do("POST", "/api/public/pedido/casa", headers[i], text);
      }));
    }
    int created = 0, refused = 0;
    for (auto& a : answers) {
      const auto res = a.get();
      // Only two answers are acceptable: created, or refused by the phone's limit. A server error
      // or a different 409 is reported with its body instead of being counted as a refusal.
      if (res.status == 201) {
        ++created;
      } else if (res.status == 409 && json::parse(res.body)["code"] == "too_many") {
        ++refused;
      } else {
        ADD_FAILURE() << "round " << round << ": " << res.status << " " << res.body;
      }
    }
    EXPECT_EQ(created, 3) << "round " << round;
    EXPECT_EQ(refused, kBurst - 3) << "round " << round;
    // Counts the stored rows too, so a submission that was answered with a refusal but stored
    // anyway would be found. The phone is normalised because the table holds digits only.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM web_orders WHERE customer_phone = '" +
                     corvanel::weborders::NormalizePhone(pubPhone(300 + round)).value() + "'"),
              3)
        << "round " << round;
  }
}

// Every number of the quote and of the submission is an integer as it is
// written: a fraction, an exponent, a boolean or a value past 64 bits is a
// member of the wrong type (400 "JSON inválido.", as the table orders answer
// it), never converted; an integer past the int range is a quantity out of
// the bag's range, not the rest of a division. Nothing is stored.
TEST_F(WebOrderPublicTest, NumbersAreIntegersAsWrittenOrTheBodyIsRefused) {
  Serve();
  const std::string wrongType = "{\"error\":\"JSON inválido.\"}\n";
  const std::string badItems = R"({"code":"items","error":"Revise os itens da sacola."})"
                               "\n";
  // An empty answer stands for the wrong-type message, so only the case with its own message has
  // to name it. The quoted flag tells apart members that the quote also reads from payment and
  // expected total, which it doesn't.
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    bool quoted;  // the quote reads the member too
    std::string answer;
  };
  const auto item = [](const char* key, json value) {
    return [key, value](json& b) { b["items"][0][key] = value; };
  };
  // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, a quantity that passes. Item id
  // 2.9 and option id 1.5 are built from real ids, so dropping the fraction would name an existing
  // dish or option. Even 1000.0, equal to the right total, is refused for how it is written.
  const Case cases[] = {
      {"quantity past 32 bits", item("quantity", std::int64_t{4294967297}), true, badItems},
      {"quantity past 64 bits", item("quantity", std::uint64_t{18446744073709551615u}), true},
      {"quantity 1.9", item("quantity", 1.9), true},
      {"quantity true", item("quantity", true), true},
      {"item id 2.9", item("itemId", static_cast<double>(pastel) + 0.9), true},
      {"option id 1.5", item("optionIds", json::array({static_cast<double>(queijo) + 0.5})), true},
      {"district id 1.5",
       [](json& b) {
         // Delivery is needed for the district to count. Cut down to 1, the value would be Centro,
         // a district that exists.
         pubDeliver(b);
         b["address"]["districtId"] = 1.5;
       },
       true},
      {"change for 1e300", [](json& b) { b["payment"]["changeForCents"] = 1e300; }, false},
      {"change for 1000.5", [](json& b) { b["payment"]["changeForCents"] = 1000.5; }, false},
      {"expected total 1000.0", [](json& b) { b["expectedTotalCents"] = 1000.0; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    json body = pubPickup({pubLine(pastel, 2)}, 1000);
    body["phone"] = pubPhone(++n);
    c.edit(body);
    // The quote's body is taken from the edited submission, so both routes receive the same bad
    // number. Its district stands at the top level, whereas the submission keeps it inside the
    // address.
    const json quote{{"items", body["items"]}, {"mode", body["mode"]}, {"districtId", body["address"]["districtId"]}};
    const std::int64_t before = Stored();
    for (const auto& [path, text, refused] :
         {std::tuple{std::string("/api/public/pedido/casa/cotacao"), quote.dump(), c.quoted},
          std::tuple{std::string("/api/public/pedido/casa"), body.dump(), true}}) {
      const auto res = Post(path, text);
      // For members outside the quote, the quote must still succeed. That shows that the rest of
      // the edited bag is in order and that the submission's refusal comes from the one bad
      // number.
      if (!refused) {
        EXPECT_EQ(res.status, 200) << c.name << " " << path << ": " << res.body;
        continue;
      }
      EXPECT_EQ(res.status, 400) << c.name << " " << path << ": " << res.body;
      EXPECT_EQ(res.body, c.answer.empty() ? wrongType : c.answer) << c.name << " " << path;
    }
    EXPECT_EQ(Stored(), before) << c.name;
  }
}

// Five submissions of a phone that reached the phone's limiter within ten
// minutes stop the sixth, even though all five were refused afterwards.
TEST_F(WebOrderPublicTest, APhoneGetsFiveTriesInTenMinutes) {
  // Three open orders make the store refuse further ones with 409. The submissions below therefore
  // pass the phone's limiter and fail later, which lets the test spend attempts without creating
  // orders.
  for (int i = 0; i < 3; ++i) Placed("11987654321");
  Serve();
  const json body = pubPickup({pubLine(pastel, 2)}, 1000);
  // Each call comes from a fresh address, so the limit per address stays out of it. The five
  // answers are 409 and the sixth is 429, which places the limiter before the check for open
  // orders.
  for (int i = 0; i < 5; ++i) {
    const auto res = Submit(body);
    EXPECT_EQ(res.status, 409) << i;
    EXPECT_EQ(json::parse(res.body)["code"], "too_many") << i;
  }
  auto res = Submit(body);
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.header.Get("Retry-After"), "60");
  EXPECT_EQ(json::parse(res.body), (json{{"error", kPubTooMany}}));

  // Another phone is not held back; the first is again after ten minutes.
  json other = body;
  other["phone"] = pubPhone(1);
  EXPECT_EQ(Submit(other).status, 201);
  // One second past the ten minutes, so the outcome doesn't hinge on whether the boundary itself
  // is included. The answer goes back to 409 and not to 201, because the three orders are still
  // open.
  envClock.Set(kPubT0 + std::chrono::minutes(10) + std::chrono::seconds(1));
  res = Submit(body);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(json::parse(res.body)["code"], "too_many");
}

TEST_F(WebOrderPublicTest, WithCustomerAccountsASignInIsRequired) {
  Configure({{"customer_accounts_enabled", true}});
  Serve();
  // The request with a key is tried as well, because keyed requests can be answered from a stored
  // result. Both forms must be turned away with the same code.
  for (const std::string key : {"", "Idempotency-Key: pedido-web_0123456789\r\n"}) {
    const auto res = Submit(pubPickup({pubLine(pastel, 2)}, 1000), key);
    EXPECT_EQ(res.status, 401) << key;
    EXPECT_EQ(json::parse(res.body)["code"], "customer_login_required") << key;
  }
  EXPECT_EQ(Stored(), 0);
}

TEST_F(WebOrderPublicTest, LimitersAnswerWithOnlyTheError) {
  Serve();
  // One fixed address for the whole test, sent through Do() because Submit() and Quote() would
  // bring a new one each time.
  const std::string from = "X-Forwarded-For: 10.99.0.1\r\n";
  // The submission: 12 a minute per address.
  for (int i = 0; i < 12; ++i) {
    EXPECT_NE(Do("POST", "/api/public/pedido/casa", kPubJSON + from, "{}").status, 429) << i;
  }
  // The quote: 60 a minute per address.
  for (int i = 0; i < 60; ++i) {
    EXPECT_NE(Do("POST", "/api/public/pedido/casa/cotacao", kPubJSON + from, "{}").status, 429) << i;
  }
  for (const std::string path : {"/api/public/pedido/casa", "/api/public/pedido/casa/cotacao"}) {
    // A complete, valid submission is used now, so the 429 can only come from the limiter. The
    // body is compared as a whole, to make sure that it has no code or other member.
    const auto res = Do("POST", path, kPubJSON + from, pubPickup({pubLine(pastel, 2)}, 1000).dump());
    EXPECT_EQ(res.status, 429) << path;
    EXPECT_EQ(res.header.Get("Retry-After"), "60") << path;
    EXPECT_EQ(res.body, std::string(R"({"error":")") + kPubTooMany + "\"}\n") << path;
  }
  EXPECT_EQ(Stored(), 0);
}

// Every refusal of the submission in the order of its checks: the answer's
// status, code, field and keys, and nothing stored.
TEST_F(WebOrderPublicTest, SubmissionRefusalsInTheOrderOfTheChecks) {
  Serve();
  // Pix has its data and is ticked for web orders, but the general switch "pix_enabled" is absent.
  // The method must be refused although it looks configured.
  const json pixReadyButOff{{"pix_key", "123e4567-e89b-12d3-a456-426614174000"},
                            {"pix_merchant_name", "Casa"},
                            {"pix_merchant_city", "Recife"},
                            {"web_orders_pay_pix", true}};
  // These helpers return an edit to be run later on the case's own body. They capture their
  // arguments by value, since the originals are gone by the time the loop calls them.
  const auto lines = [](std::vector<json> items) { return [items](json& b) { b["items"] = json(items); }; };
  const auto deliver = [](std::int64_t district) { return [district](json& b) { pubDeliver(b, district); }; };
  const std::vector<std::string> invalid{"code", "field", "error"};
  const std::vector<std::string> refused{"code", "error"};
  const std::vector<std::string> withQuote{"code", "error", "quote"};
  const std::vector<std::string> withItems{"code", "error", "items", "quote"};
  // One line more than the accepted 100. The check on the number of lines has to answer with
  // "items" here, and not the limit on the number of dishes, which has the code "too_many_items".
  std::vector<json> many;
  for (int i = 0; i < 101; ++i) many.push_back(pubLine(pastel, 1));

  // Members left out keep their defaults: status 400, the fixture's slug, no preparation and the
  // standard submission. A case therefore lists just what it breaks and what it expects.
  struct Case {
    std::string name;
    json settings = json::object();
    std::function<void()> prepare;
    std::function<void(json&)> edit;
    std::string raw;  // sent as it is, in place of the edited body
    std::string slug = "casa";
    int status = 400;
    std::string code, field;
    std::vector<std::string> keys;
    json extra = json::object();  // expected values of other keys
  };
  // The cases stand in the order of the checks. Orders placed by one case remain for the next
  // ones, so the cases that fill the store are last. The standard phone isn't held back by its
  // limiter along the way, because that limit comes after the other rules, which refuse first.
  const Case cases[] = {
      {.name = "not JSON", .raw = R"({"mode":)", .keys = {"error"}, .extra = {{"error", "JSON inválido."}}},
      {.name = "a member of the wrong type",
       .edit = [](json& b) { b["consent"] = "sim"; },
       .keys = {"error"},
       .extra = {{"error", "JSON inválido."}}},
      {.name = "unknown slug",
       .slug = "nada",
       .status = 404,
       .keys = {"error"},
       .extra = {{"error", "Pedido não encontrado."}}},
      {.name = "closed",
       .settings = {{"web_orders_paused", true}, {"web_orders_pause_message", "Voltamos às 18h."}},
       .status = 409,
       .code = "paused",
       .keys = refused,
       .extra = {{"error", "Voltamos às 18h."}}},
      {.name = "delivery not offered",
       .settings = {{"web_orders_delivery", false}},
       .edit = deliver(1),
       .code = "invalid",
       .field = "mode",
       .keys = invalid},
      {.name = "unknown mode",
       .edit = [](json& b) { b["mode"] = "balcao"; },
       .code = "invalid",
       .field = "mode",
       .keys = invalid},
      {.name = "empty bag",
       .edit = lines({}),
       .code = "empty",
       .keys = refused,
       .extra = {{"error", "A sacola está vazia."}}},
      {.name = "quantity 21", .edit = lines({pubLine(pastel, 21)}), .code = "items", .keys = refused},
      {.name = "item id 0", .edit = lines({pubLine(0, 1)}), .code = "items", .keys = refused},
      {.name = "51 option ids",
       .edit = lines({pubLine(pastel, 1, std::vector<std::int64_t>(51, queijo))}),
       .code = "items",
       .keys = refused},
      {.name = "a line note of 501",
       .edit = lines({pubLine(pastel, 1, {}, std::string(500, 'a') + "é")}),
       .code = "items",
       .keys = refused},
      {.name = "101 lines", .edit = lines(many), .code = "items", .keys = refused},
      {.name = "31 items with orders_max_items 0",
       .settings = {{"orders_max_items", 0}},
       .edit = lines({pubLine(pastel, 20), pubLine(pastel, 11)}),
       .code = "too_many_items",
       .keys = refused},
      {.name = "one cartId twice",
       .edit = lines({pubLine(pastel, 1, {}, "", kPubCartA), pubLine(suco, 1, {}, "", kPubCartA)}),
       .code = "items",
       .keys = refused},
      {.name = "an upper-case cartId",
       .edit = lines({pubLine(pastel, 1, {}, "", "0123456789ABCDEF0123456789ABCDEF")}),
       .code = "items",
       .keys = refused},
      {.name = "a cartId of 31",
       .edit = lines({pubLine(pastel, 1, {}, "", std::string(kPubCartA).substr(1))}),
       .code = "items",
       .keys = refused},
      // Before any price check: the bag also holds a dish that is gone and
      // the total is wrong.
      {.name = "an ordered cartId",
       .prepare = [&] { Placed(pubPhone(90), {kPubCartB}); },
       .edit =
           [](json& b) {
             // One line is new and the other was ordered before; a single ordered line is enough
             // to refuse the bag. Unknown dishes, a wrong total and missing consent are added to
             // show that this check comes before those three.
             b["items"] = {pubLine(999999, 1, {}, "", kPubCartA), pubLine(999998, 1, {}, "", kPubCartB)};
             b["expectedTotalCents"] = 1;
             b["consent"] = false;
           },
       .status = 409,
       .code = "cart_already_ordered",
       .keys = refused},
      {.name = "unknown district", .edit = deliver(99), .code = "invalid", .field = "district", .keys = invalid},
      {.name = "pix while Pix is not ready",
       .settings = pixReadyButOff,
       .edit = [](json& b) { b["payment"]["method"] = "pix"; },
       .code = "invalid",
       .field = "payment",
       .keys = invalid},
      {.name = "card not offered",
       .settings = {{"web_orders_pay_card", false}},
       .edit = [](json& b) { b["payment"]["method"] = "card"; },
       .code = "invalid",
       .field = "payment",
       .keys = invalid},
      {.name = "blank name",
       .edit = [](json& b) { b["name"] = " \t "; },
       .code = "invalid",
       .field = "name",
       .keys = invalid},
      {.name = "bad phone",
       .edit = [](json& b) { b["phone"] = "(11) 1234"; },
       .code = "invalid",
       .field = "phone",
       .keys = invalid},
      {.name = "delivery without street",
       .edit =
           [](json& b) {
             // A space and not an empty text: the street has to hold something besides blanks. The
             // house number stays filled in, so the street is the only thing missing.
             pubDeliver(b);
             b["address"]["street"] = " ";
           },
       .code = "invalid",
       .field = "street",
       .keys = invalid},
      {.name = "delivery without number",
       .edit =
           [](json& b) {
             // The street set by pubDeliver() stays, so the address check gets past it and the
             // field named in the answer is the number.
             pubDeliver(b);
             b["address"]["number"] = "";
           },
       .code = "invalid",
       .field = "number",
       .keys = invalid},
      {.name = "a note of 501",
       .edit = [](json& b) { b["note"] = " " + std::string(500, 'a') + "ç "; },
       .code = "invalid",
       .field = "note",
       .keys = invalid},
      {.name = "no consent",
       .edit = [](json& b) { b["consent"] = false; },
       .code = "invalid",
       .field = "consent",
       .keys = invalid},
      {.name = "out of stock",
       .edit = lines({pubLine(suco, 4), pubLine(pastel, 1), pubLine(suco, 3)}),
       .status = 409,
       .code = "out_of_stock",
       .keys = withItems,
       .extra = {{"items", {suco, suco}}}},
      {.name = "unavailable",
       .edit = lines({pubLine(sopa, 1), pubLine(pastel, 2)}),
       .status = 409,
       .code = "item_unavailable",
       .keys = withItems,
       .extra = {{"items", {sopa}}}},
      {.name = "options",
       .edit = lines({pubLine(pastel, 2), pubLine(pizza, 1)}),
       .status = 409,
       .code = "item_unavailable",
       .keys = withItems,
       .extra = {{"items", {pizza}}}},
      // Subtotal 10,00 below 15,00; the fee of 6,00 does not count.
      {.name = "below the minimum",
       .settings = {{"web_orders_minimum_cents", 1500}},
       .edit =
           [](json& b) {
             pubDeliver(b, 1);
             // 1000 for the dishes plus 600 for Centro, the correct total. With it right, the
             // minimum is the only rule broken, and the 409 can't be the one for a changed price.
             b["expectedTotalCents"] = 1600;
           },
       .status = 409,
       .code = "minimum",
       .keys = {"code", "error", "minimumCents", "quote"},
       .extra = {{"minimumCents", 1500}}},
      {.name = "expected total null",
       .edit = [](json& b) { b["expectedTotalCents"] = nullptr; },
       .status = 409,
       .code = "quote_changed",
       .keys = withQuote},
      {.name = "expected total missing",
       .edit = [](json& b) { b.erase("expectedTotalCents"); },
       .status = 409,
       .code = "quote_changed",
       .keys = withQuote},
      {.name = "expected total different",
       .edit = [](json& b) { b["expectedTotalCents"] = 999; },
       .status = 409,
       .code = "quote_changed",
       .keys = withQuote},
      {.name = "change for one cent less than the total",
       .edit = [](json& b) { b["payment"]["changeForCents"] = 999; },
       .code = "invalid",
       .field = "changeFor",
       .keys = invalid},
      {.name = "three open orders of the phone",
       .prepare =
           [&] {
             // Spelled in digits here and as pubPhone(77) in the submission, which comes to "(11)
             // 980000077". The two count as one customer only because both are normalised.
             for (int i = 0; i < 3; ++i) Placed("11980000077");
           },
       .edit = [](json& b) { b["phone"] = pubPhone(77); },
       .status = 409,
       .code = "too_many",
       .keys = refused},
      {.name = "fifty orders waiting",
       .prepare =
           [&] {
             // Tops the waiting orders up to fifty instead of adding fifty. Earlier cases left
             // four, one with a cart id and three of one phone, so the loop runs from 4 to 49 and
             // adds 46. Each gets its own phone, and so does the submission.
             for (int i = Scalar("SELECT COUNT(*) FROM web_orders WHERE status = 'received'"); i < 50; ++i) {
               Placed(pubPhone(100 + i));
             }
           },
       .edit = [](json& b) { b["phone"] = pubPhone(78); },
       .status = 409,
       .code = "full",
       .keys = refused},
  };
  for (const Case& c : cases) {
    // Configure() starts from the defaults, which clears what the previous case changed in the
    // settings.
    Configure(c.settings);
    if (c.prepare) c.prepare();
    json body = pubPickup({pubLine(pastel, 2)}, 1000);
    if (c.edit) c.edit(body);
    // Counted after the preparation, which may itself store orders, and before the request under
    // test.
    const std::int64_t before = Stored();
    const auto res = Post("/api/public/pedido/" + c.slug, c.raw.empty() ? body.dump() : c.raw);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    // Parsing without exceptions returns a discarded value for a body that isn't JSON. The
    // assertion that follows then names the case and shows the body, where an exception would end
    // the test without either.
    ordered_json answer = ordered_json::parse(res.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << c.name << ": " << res.body;
    // Compares names and order of the members, so an answer with an additional member fails even
    // if its code and field are right.
    EXPECT_EQ(pubKeys(answer), c.keys) << c.name << ": " << res.body;
    if (!c.code.empty()) {
      EXPECT_EQ(answer["code"], c.code) << c.name;
    }
    if (!c.field.empty()) {
      EXPECT_EQ(answer["field"], c.field) << c.name;
    }
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) {
      EXPECT_EQ(answer.value(it.key(), ordered_json()), it.value()) << c.name << ": " << it.key();
    }
    if (answer.contains("quote")) {
      // The fresh quote of the same bag, as the quote endpoint gives it.
      const auto quote =
          Quote({{"items", body["items"]}, {"mode", body["mode"]}, {"districtId", body["address"]["districtId"]}});
      // The refusal's quote and the one from the quote route must be identical, so the checkout
      // can show the new prices without asking again. The comparison works because the clock
      // stands still and neither request changes stock.
      EXPECT_EQ(answer["quote"], ordered_json::parse(quote.body)["quote"]) << c.name;
    }
    // The extra quote request has run by now as well, so its leaving the store alone is covered by
    // the same comparison.
    EXPECT_EQ(Stored(), before) << c.name;
  }
  EXPECT_TRUE(Changes().empty());
}

// ---- Tracking ----

TEST_F(WebOrderPublicTest, TrackingPageNeedsHTTPSAndNamesTheOrderOnceNumbered) {
  // Stays unaccepted and so has no number; its page is expected to have the general title. The
  // three orders accepted below supply a numbered one.
  const store::WebOrder waiting = Placed(pubPhone(1));
  store::WebOrder third;
  for (int i = 2; i <= 4; ++i) {
    // The orders are accepted one after the other, so the last gets daily number 3. That makes the
    // title "Retirada #3" distinguishable from a fixed or first number.
    third = st.webOrders.AcceptWebOrder({}, casa.ID, Placed(pubPhone(i)).ID, std::nullopt, kPubT0);
  }
  const store::Establishment outra = st.establishments.CreateEstablishment("Outra", "outra-casa");
  // The order belongs to the second establishment, whose slug is "outra-casa". It has a real
  // token, so a 404 for it under the first slug comes from the mismatch and not from the token.
  const store::WebOrder foreign = Placed(pubPhone(5), {}, outra.ID);
  // Started outside development mode, because the demand for HTTPS on the tracking page doesn't
  // show in it.
  Serve(false);

  const std::string path = "/pedido/casa/acompanhar?t=" + waiting.PublicToken;
  auto res = Do("GET", path);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(json::parse(res.body)["code"], "https_required");
  srv->EditConfig().StaffURL = kPubSecureBase;
  res = Do("GET", path);
  EXPECT_EQ(res.status, 303);
  // The redirect must keep the query, since the token in it is all that identifies the order.
  // Without a staff address there is nowhere to send the customer, hence the 403 before.
  EXPECT_EQ(res.header.Get("Location"), kPubSecureBase + path);

  res = Do("GET", path, kHTTPS);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(res.body.find("<title>Seu pedido"), std::string::npos);
  ordered_json props = pubIsland(res.body, "WebOrderTrack");
  ASSERT_TRUE(props.is_object()) << res.body;
  const std::string query = "?t=" + waiting.PublicToken;
  // The page gets the first state of the order in "initial" together with the addresses for later
  // updates, so it can draw itself before asking for anything.
  EXPECT_EQ(pubKeys(props), (std::vector<std::string>{"establishmentName", "brand", "statusUrl", "eventsUrl", "menuUrl",
                                                      "cartKey", "initial"}));
  EXPECT_EQ(props["statusUrl"], "/api/public/pedido/casa/acompanhar" + query);
  EXPECT_EQ(props["eventsUrl"], "/api/public/pedido/casa/acompanhar/eventos" + query);
  EXPECT_EQ(props["menuUrl"], "/cardapio/casa");
  EXPECT_EQ(props["cartKey"], "corvanel-cart:web:casa");
  EXPECT_EQ(props["initial"]["order"]["state"], "received");
  EXPECT_EQ(props["initial"]["serverTime"], "2027-06-15T15:00:00Z");

  res = Do("GET", "/pedido/casa/acompanhar?t=" + third.PublicToken, kHTTPS);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>Retirada #3"), std::string::npos);

  // Another establishment's order under this slug is no order at all.
  for (const std::string& target :
       {"/pedido/casa/acompanhar?t=" + foreign.PublicToken, "/pedido/outra-casa/acompanhar?t=" + waiting.PublicToken}) {
    res = Do("GET", target, kHTTPS);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_NE(res.body.find(kPubTrackMissing), std::string::npos) << target;
  }
  // The counterpart to the loop above: the same token under its own slug does open, so the
  // refusals there weren't due to a broken order.
  EXPECT_EQ(Do("GET", "/pedido/outra-casa/acompanhar?t=" + foreign.PublicToken, kHTTPS).status, 200);
}

TEST_F(WebOrderPublicTest, TrackingJSONShowsNobodysData) {
  Serve();
  // Two pastéis with cheese are 2 × 700 = 1400, the pizza is 4000 and the delivery 600, together
  // 6000. Each free text in the bag and the address is distinctive, so it can be searched for in
  // the answer below.
  json body =
      pubPickup({pubLine(pastel, 2, {queijo}, "bem passado"), pubLine(pizza, 1, {pizzaG}, "sem orégano")}, 6000);
  pubDeliver(body, 1);
  body["note"] = "interfone quebrado";
  body["payment"] = {{"method", "cash"}, {"changeForCents", 10000}};
  const auto created = Submit(body);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string track = json::parse(created.body)["trackUrl"];
  // The three characters skipped are "?t=", which leaves the bare token for the JSON route.
  const std::string token = track.substr(track.find("?t=") + 3);
  // The staff get it all.
  EXPECT_EQ(Text("SELECT mode || '|' || district || '|' || delivery_fee_cents || '|' || delivery_minutes || '|' || "
                 "prep_minutes || '|' || address_street || '|' || address_number || '|' || address_complement || "
                 "'|' || address_reference || '|' || change_for_cents FROM web_orders"),
            "delivery|Centro|600|40|25|Rua das Flores|12|ap 3|perto da praça|10000");

  const auto res = Do("GET", "/api/public/pedido/casa/acompanhar?t=" + token);
  ASSERT_EQ(res.status, 200) << res.body;
  ordered_json answer = ordered_json::parse(res.body);
  EXPECT_EQ(pubKeys(answer), (std::vector<std::string>{"order", "serverTime"}));
  EXPECT_EQ(answer["serverTime"], "2027-06-15T15:00:00Z");
  // The submission's answer and the tracking answer must show the same order. What is proved below
  // about personal data in one therefore holds for the order in the other.
  EXPECT_EQ(answer["order"], ordered_json::parse(created.body)["order"]);
  std::vector<std::string> personal;
  // Looks at the names of the members, while the search for texts below looks at their values.
  // Both are needed: a personal text could sit under a harmless key, and a personal key could hold
  // an empty value.
  pubPersonalKeys(answer, "", false, personal);
  EXPECT_TRUE(personal.empty()) << ::testing::PrintToString(personal);
  for (const char* text :
       {"Ana", "98765", "Flores", "praça", "ap 3", "interfone", "bem passado", "orégano", "Centro"}) {
    EXPECT_EQ(res.body.find(text), std::string::npos) << text;
  }
  // The dish is still named, so the answer isn't merely empty. Removing the notes and the address
  // mustn't take away what the customer needs to recognise the order.
  EXPECT_EQ(answer["order"]["items"][0]["name"], "Pastel");
}

TEST_F(WebOrderPublicTest, MalformedTokensCannotLockACustomerOut) {
  const store::WebOrder order = Placed(kPubPhone);
  Serve();
  const std::string from = "X-Forwarded-For: 10.77.0.1\r\n";
  std::unique_ptr<httpd::testing::RawClient> conn;
  int missing = 0;
  for (int i = 0; i < 10001; ++i) {
    // One connection is reused for as long as the server keeps it open, because opening some ten
    // thousand would be slow. When an answer announces a close, the client is dropped and the next
    // turn opens a new one.
    if (!conn) conn = std::make_unique<httpd::testing::RawClient>(addr);
    conn->Send("GET /api/public/pedido/casa/acompanhar?t=x" + std::to_string(i) + " HTTP/1.1\r\nHost: test\r\n" + from +
               "\r\n");
    const auto res = conn->Read();
    if (res.status == 404) ++missing;
    if (res.header.Get("Connection") == "close") conn.reset();
  }
  // Had a limit for the address been reached along the way, some answers would have been 429 and
  // the count would fall short.
  EXPECT_EQ(missing, 10001);
  // Uses the same address as the malformed requests, which is the point of the test. It is also
  // the first of the 120 reads the token is allowed.
  auto res = Do("GET", "/api/public/pedido/casa/acompanhar?t=" + order.PublicToken, from);
  EXPECT_EQ(res.status, 200) << res.body;

  // A genuine token is read 120 times a minute, from wherever.
  for (int i = 1; i < 120; ++i) {
    EXPECT_EQ(Do("GET", "/api/public/pedido/casa/acompanhar?t=" + order.PublicToken, FreshAddress()).status, 200) << i;
  }
  res = Do("GET", "/api/public/pedido/casa/acompanhar?t=" + order.PublicToken, FreshAddress());
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.header.Get("Retry-After"), "60");
}

// The shape of a token is checked before anything is read: with the web
// orders' table gone, a misshapen token is still plainly not found, while a
// well-shaped one is looked up (and fails).
TEST_F(WebOrderPublicTest, AMisshapenTokenIsRefusedWithoutALookup) {
  const store::WebOrder order = Placed(kPubPhone);
  Serve();
  // Each variant breaks the shape in one way: a digit 1, a capital letter, too short, too long or
  // empty. The rest of the token is genuine, so nothing else sets it apart.
  std::string withOne = order.PublicToken;
  withOne[3] = '1';
  std::string upper = order.PublicToken;
  upper[0] = 'A';
  // With the table renamed, a lookup has to fail. The 500 for the genuine token confirms that this
  // works, and only then does a 404 for the others show that they were turned away earlier.
  Exec("ALTER TABLE web_orders RENAME TO web_orders_away");
  EXPECT_EQ(Do("GET", "/api/public/pedido/casa/acompanhar?t=" + order.PublicToken).status, 500);
  for (const std::string& token :
       {withOne, order.PublicToken.substr(0, 25), order.PublicToken + "a", upper, std::string()}) {
    auto res = Do("GET", "/api/public/pedido/casa/acompanhar?t=" + token);
    EXPECT_EQ(res.status, 404) << token;
    EXPECT_EQ(res.body, R"({"error":"Pedido não encontrado."})"
                        "\n")
        << token;
    res = Do("GET", "/pedido/casa/acompanhar?t=" + token);
    EXPECT_EQ(res.status, 404) << token;
    EXPECT_NE(res.body.find(kPubTrackMissing), std::string::npos) << token;
    // The page, the JSON route and the event stream are tried in turn, since each of them takes
    // the token and must check it on its own path.
    sseClient stream(addr, "/api/public/pedido/casa/acompanhar/eventos?t=" + token);
    EXPECT_EQ(stream.status, 404) << token;
  }
  Exec("ALTER TABLE web_orders_away RENAME TO web_orders");
}

TEST_F(WebOrderPublicTest, TrackingStreamHearsOfItsOwnOrderAndOfTheEstablishment) {
  const store::WebOrder mine = Placed(kPubPhone);
  const store::WebOrder other = Placed(pubPhone(1));
  Serve();
  const std::string target = "/api/public/pedido/casa/acompanhar/eventos?t=" + mine.PublicToken;
  sseClient stream(addr, target);
  ASSERT_EQ(stream.status, 200);
  // The first event is read before anything is published. The stream is then known to be running,
  // and later events can't be confused with the snapshot.
  auto ev = stream.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "snapshot");
  json snapshot = json::parse(ev->data);
  EXPECT_EQ(snapshot["order"]["state"], "received");
  EXPECT_EQ(snapshot["serverTime"], "2027-06-15T15:00:00Z");

  const webContext& c = web::testing::Owned<webContext>(*srv);
  // Publishes straight on the server's bus, so the test chooses the establishment and the order id
  // freely, including combinations that no real change would produce.
  const auto webChanged = [](const webContext& c, std::int64_t est, webNotice notice) {
    c.core.Bus().Publish(corvanel::weborders::WebOrderChanged{.establishmentID = est, .notice = std::move(notice)});
  };
  webChanged(c, casa.ID, webNotice{.ID = other.ID});
  webChanged(c, casa.ID + 1, webNotice{.ID = mine.ID});  // the same id elsewhere
  // Of the three notices just published, only this one concerns the stream. The events carry no
  // id, so a wrongly delivered one would look the same here; the count at the end of the test
  // would reveal it.
  webChanged(c, casa.ID, webNotice{.ID = mine.ID});
  ev = stream.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "web_order");
  EXPECT_EQ(ev->data, "{}");
  // A notice without an order id stands for a change of the establishment as a whole, and each of
  // its customers' streams has to hear of it.
  webChanged(c, casa.ID, webNotice{});
  ev = stream.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "web_order");
  EXPECT_EQ(ev->data, "{}");
  webChanged(c, casa.ID, webNotice{.ID = other.ID});

  // Four streams of one order at most.
  std::vector<std::unique_ptr<sseClient>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<sseClient>(addr, target));
    ASSERT_EQ(more.back()->status, 200) << i;
  }
  sseClient fifth(addr, target);
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.header.Get("Retry-After"), "10");
  // Another order still gets its stream, although the first has used up its four, so the places
  // are counted per order.
  sseClient otherOrder(addr, "/api/public/pedido/casa/acompanhar/eventos?t=" + other.PublicToken);
  EXPECT_EQ(otherOrder.status, 200);

  // Stopping the server ends the stream, so the loop below can read what is left until nothing
  // more comes.
  Stop();
  // Two notices were expected and two were read. Had one for another order or establishment been
  // passed on, the reads above would have taken it as theirs and a surplus "web_order" would be
  // left to count here.
  int extra = 0;
  while (auto rest = stream.NextEvent(std::chrono::seconds(2))) extra += rest->name == "web_order";
  EXPECT_EQ(extra, 0) << "another order's notices are not this stream's";
}

// ---- Safe forms ----

TEST_F(WebOrderPublicTest, CrossSiteAndPlainPostsAreRefused) {
  Serve();
  const std::string body = pubPickup({pubLine(pastel, 2)}, 1000).dump();
  const std::string bag = json{{"items", {pubLine(pastel, 2)}}, {"mode", "pickup"}, {"districtId", 0}}.dump();
  for (const auto& [path, sent] :
       {std::pair{"/api/public/pedido/casa", body}, {"/api/public/pedido/casa/cotacao", bag}}) {
    // Development mode is on, so plain HTTP is allowed and the foreign Origin is the only reason
    // to refuse. The answer is plain text, not JSON, and is compared as such.
    const auto res = Post(path, sent, "Origin: https://evil.example\r\n");
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, "Origem da requisição não permitida.\n") << path;
  }
  EXPECT_EQ(Stored(), 0);
  EXPECT_TRUE(Changes().empty());

  // Now without a foreign Origin but outside development mode, so the refusal is a different one
  // with a code the page can read. The bodies are those used before.
  srv->EditConfig().Dev = false;
  for (const auto& [path, sent] :
       {std::pair{"/api/public/pedido/casa", body}, {"/api/public/pedido/casa/cotacao", bag}}) {
    const auto res = Post(path, sent);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(json::parse(res.body)["code"], "https_required") << path;
  }
  EXPECT_EQ(Stored(), 0);
  // Over HTTPS the same submission goes through.
  EXPECT_EQ(Post("/api/public/pedido/casa", body, kHTTPS).status, 201);
}


// ---- The submission's rules, without a request ----

// The rules refuse a submission at the first rule it breaks, in the order the
// checkout's answers rely on, and give an accepted one the record to create.
TEST_F(WebOrderPublicTest, SubmissionRulesRefuseTheFirstRuleBrokenAndBuildTheOrder) {
  // A copy of the settings as the store reads them. Each case edits a copy of its own, so the
  // database isn't touched and no server is started.
  store::Settings settings = st.establishments.Settings(casa.ID);
  // Limits of 1000 are far above the number of calls in this test, so a refusal marked as limited
  // can't occur and the check on that flag below is meaningful.
  limiter perEstablishment(1000, std::chrono::minutes(1));
  limiter perPhone(1000, std::chrono::minutes(1));
  const webSubmitRules rules(st.webOrders, st.menu, perEstablishment, perPhone);
  // Two pastéis for pickup, cash: 10,00.
  const webSubmission good{.mode = "pickup",
                           .items = {{.ItemID = pastel, .Quantity = 2}},
                           .name = "Ana Souza",
                           .phone = kPubPhone,
                           .method = "cash",
                           .consent = true,
                           .expectedTotal = 1000};
  struct Case {
    const char* name;
    std::function<void(webSubmission&, store::Settings&)> edit;
    int status;
    std::string code;
    std::string field;  // of "invalid"
  } cases[] = {
      {"paused", [](webSubmission&, store::Settings& set) { set.WebOrdersPaused = true; }, 409, "paused", ""},
      {"mode not offered", [](webSubmission& s, store::Settings&) { s.mode = "drone"; }, 400, "invalid", "mode"},
      {"empty bag", [](webSubmission& s, store::Settings&) { s.items.clear(); }, 400, "empty", ""},
      {"cart id twice",
       [](webSubmission& s, store::Settings&) {
         // The dish id needn't exist. A repeated cart id is refused on the shape of the bag,
         // before the menu is read.
         const webCartLine line{.ItemID = 1, .Quantity = 1, .CartID = kPubCartA};
         s.items = {line, line};
       },
       400, "items", ""},
      {"district unknown",
       [](webSubmission& s, store::Settings&) {
         s.mode = "delivery";
         s.districtID = 9;
       },
       400, "invalid", "district"},
      {"payment not taken", [](webSubmission& s, store::Settings&) { s.method = "pix"; }, 400, "invalid", "payment"},
      {"blank name", [](webSubmission& s, store::Settings&) { s.name = "  "; }, 400, "invalid", "name"},
      {"phone", [](webSubmission& s, store::Settings&) { s.phone = "1234"; }, 400, "invalid", "phone"},
      {"delivery without street",
       [](webSubmission& s, store::Settings&) {
         // The number is given and the district is valid, so the street is the first thing
         // missing. The total isn't adjusted for the fee, because the check doesn't get that far.
         s.mode = "delivery";
         s.districtID = 1;
         s.number = "12";
       },
       400, "invalid", "street"},
      {"note too long", [](webSubmission& s, store::Settings&) { s.note = std::string(501, 'a'); }, 400, "invalid",
       "note"},
      {"no consent", [](webSubmission& s, store::Settings&) { s.consent = false; }, 400, "invalid", "consent"},
      {"out of stock",
       [this](webSubmission& s, store::Settings&) { s.items = {{.ItemID = suco, .Quantity = 7}}; }, 409,
       "out_of_stock", ""},
      {"unavailable", [this](webSubmission& s, store::Settings&) { s.items = {{.ItemID = coxinha, .Quantity = 1}}; },
       409, "item_unavailable", ""},
      {"under the minimum", [](webSubmission&, store::Settings& set) { set.WebOrdersMinimumCents = 5000; }, 409,
       "minimum", ""},
      {"total changed", [](webSubmission& s, store::Settings&) { s.expectedTotal = 999; }, 409, "quote_changed", ""},
      {"change under the total", [](webSubmission& s, store::Settings&) { s.changeFor = 500; }, 400, "invalid",
       "changeFor"},
      // The first rule broken is the one refused.
      {"mode before consent",
       [](webSubmission& s, store::Settings&) {
         // Both rules are broken here. The refusal must name the mode, because the checkout shows
         // the customer one problem at a time and depends on which comes first.
         s.mode = "drone";
         s.consent = false;
       },
       400, "invalid", "mode"},
      {"consent before the quote",
       [](webSubmission& s, store::Settings&) {
         // The wrong total would give a 409 with "quote_changed". Getting the consent refusal
         // instead shows that the customer's own data is checked before prices.
         s.consent = false;
         s.expectedTotal = 1;
       },
       400, "invalid", "consent"},
  };
  for (const Case& c : cases) {
    webSubmission s = good;
    store::Settings edited = settings;
    c.edit(s, edited);
    try {
      rules.Check(casa.ID, edited, kPubT0, s);
      // Reached only if Check() returns, so a rule that stops refusing is reported by the name of
      // its case and the loop goes on with the next.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const webSubmitRefused& e) {
      EXPECT_FALSE(e.Limited) << c.name;
      EXPECT_EQ(e.Status, c.status) << c.name;
      EXPECT_EQ(e.Code, c.code) << c.name;
      EXPECT_EQ(e.Field, c.field) << c.name;
    }
  }

  // A delivery with change for cash: the record the store creates.
  webSubmission delivery = good;
  delivery.mode = "delivery";
  delivery.districtID = 1;
  delivery.street = "Rua das Flores";
  delivery.number = "12";
  delivery.note = "  sem cebola ";
  delivery.changeFor = 5000;
  // 1000 for two pastéis plus 600 for Centro. The amount of 5000 for change covers it and is
  // therefore kept in the record.
  delivery.expectedTotal = 1600;
  const store::WebOrderInput in = rules.Check(casa.ID, settings, kPubT0, delivery);
  EXPECT_EQ(in.Mode, "delivery");
  ASSERT_EQ(in.Lines.size(), 1u);
  EXPECT_EQ(in.Lines[0].ItemID, pastel);
  EXPECT_EQ(in.Lines[0].Quantity, 2);
  EXPECT_EQ(in.SubtotalCents, 1000);
  EXPECT_EQ(in.DeliveryFeeCents, 600);
  EXPECT_EQ(in.District, "Centro");
  EXPECT_EQ(in.Note, "sem cebola");
  EXPECT_EQ(in.ChangeForCents, 5000);
  EXPECT_EQ(in.Phone, "11987654321");
  // The record carries the time handed to Check(), not one read from a clock, so the caller
  // decides which moment the order belongs to.
  EXPECT_EQ(in.CheckoutAt, kPubT0);
  // Nothing was written: the rules only read.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM web_orders"), 0);
}

// The establishment's limit comes before the bag is looked at, the phone's
// after every other rule passed.
TEST_F(WebOrderPublicTest, SubmissionRulesPassTheEstablishmentLimitFirstAndThePhoneLimitLast) {
  const store::Settings settings = st.establishments.Settings(casa.ID);
  // One attempt each, so a single accepted submission spends both limits and the next one shows
  // which is asked first.
  limiter perEstablishment(1, std::chrono::minutes(1));
  limiter perPhone(1, std::chrono::minutes(1));
  const webSubmitRules rules(st.webOrders, st.menu, perEstablishment, perPhone);
  const webSubmission ok{.mode = "pickup",
                         .items = {{.ItemID = pastel, .Quantity = 1}},
                         .name = "Ana Souza",
                         .phone = kPubPhone,
                         .method = "cash",
                         .consent = true,
                         .expectedTotal = 500};
  // Turns the exception into an optional value, empty when the submission is accepted. The refusal
  // is returned as a copy, since the exception itself ends with the handler.
  const auto refusal = [&](const webSubmission& s) -> std::optional<webSubmitRefused> {
    try {
      rules.Check(casa.ID, settings, kPubT0, s);
    } catch (const webSubmitRefused& e) {
      return e;
    }
    return std::nullopt;
  };
  webSubmission badMode = ok;
  badMode.mode = "drone";
  ASSERT_FALSE(refusal(ok)) << "within both limits";
  // The establishment's one attempt is spent: even a bad mode is limited.
  const auto limited = refusal(badMode);
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->Limited);
  EXPECT_EQ(limited->Status, 429);

  // A second set of rules with room for the establishment but with the same phone limiter, whose
  // one attempt was spent by the accepted submission above.
  limiter roomy(1000, std::chrono::minutes(1));
  const webSubmitRules again(st.webOrders, st.menu, roomy, perPhone);
  // A refused field never reaches the phone's limit; a good one does.
  try {
    again.Check(casa.ID, settings, kPubT0, badMode);
    ADD_FAILURE() << "bad mode accepted";
  } catch (const webSubmitRefused& e) {
    // The phone's limit is already used up, and still the mode is what gets refused. The phone is
    // thus asked about only after the fields have passed.
    EXPECT_EQ(e.Field, "mode");
  }
  try {
    again.Check(casa.ID, settings, kPubT0, ok);
    ADD_FAILURE() << "the phone's second submission passed its limit";
  } catch (const webSubmitRefused& e) {
    // The same submission that was accepted at first is now limited, with nothing changed but the
    // phone's spent attempt. Together with the bad mode above it fixes the phone's limit as the
    // last step.
    EXPECT_TRUE(e.Limited);
  }
}

}  // namespace
}  // namespace corvanel::web::weborders
