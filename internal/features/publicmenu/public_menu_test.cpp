// The guest's menu page: look-ups and their refusals, the cache rule, the
// page in another language, hours, hiding and promotions at the menu clock,
// the order props, the check-in gate and the web-ordering hooks; the
// app-style page: style choice and staff preview, prices from the
// variations, short schedules, opening texts, the island's props and the
// privacy entry.

#include "features/publicmenu/public_menu.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "env/system.h"
#include "features/guest/presence.h"
#include "features/publicmenu/page_cache.h"
#include "features/publicmenu/page_expiry.h"
#include "features/publicmenu/public_menu_app.h"
#include "features/publicmenu/public_menu_internal.h"
#include "store/instant.h"
#include "store/menu_rules.h"
#include "testing/web/live_testing.h"
#include "testing/web/owned.h"

namespace corvanel::web::publicmenu {
namespace {

using namespace std::chrono_literals;
using testing::liveServerTest;

// "&amp;" has to be the last entry: decoded first, "&amp;lt;" would become "&lt;" and then "<",
// while the text meant is "&lt;". The search resumes one character past each replacement, so a
// decoded "&" is not read again as the start of the same entity.
std::string unescapeHTML(std::string s) {
  static const std::pair<const char*, const char*> entities[] = {
      {"&quot;", "\""}, {"&#34;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::strlen(from), to);
    }
  }
  return s;
}

// The props of a page's island (in its data-props, or in the JSON block its
// data-props-from names), or null when it has none.
nlohmann::json islandProps(const std::string& body, const std::string& island) {
  // The form with a JSON block is tried first. The block's id is the text up to the closing quote,
  // and an id that no block carries gives null rather than a second try with data-props.
  const std::string from = "data-vue=\"" + island + "\" data-props-from=\"";
  if (const auto at = body.find(from); at != std::string::npos) {
    const auto id = at + from.size();
    const std::string open =
        "<script type=\"application/json\" id=\"" + body.substr(id, body.find('"', id) - id) + "\">";
    const auto block = body.find(open);
    if (block == std::string::npos) return nullptr;
    const auto start = block + open.size();
    return nlohmann::json::parse(body.substr(start, body.find("</script>", start) - start));
  }
  // In an attribute the props are HTML-escaped, so the first bare quote ends them. They must be
  // cut out first and unescaped second, or a quote inside a text would end them too soon.
  const std::string mark = "data-vue=\"" + island + "\" data-props=\"";
  const auto at = body.find(mark);
  if (at == std::string::npos) return nullptr;
  const auto start = at + mark.size();
  return nlohmann::json::parse(unescapeHTML(body.substr(start, body.find('"', start) - start)));
}
// The body of a gzip answer, inflated ("" when it does not inflate whole).
std::string gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window and the added 16 makes zlib expect a gzip wrapper instead of its own.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
  // Everything is inflated in one call, so the room must be enough from the start: 64 times the
  // input plus 4096 bytes. A page that needs more does not reach Z_STREAM_END and comes back
  // empty, which fails the comparison in the test.
  std::string out(data.size() * 64 + 4096, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

// Puts the test's contributions in place of those the program's modules made
// to point P. Call before any request.
template <class P>
void standIn(const Server& s, std::vector<typename P::Value> values) {
  // The registry is reached through a const accessor, so the const is cast away to swap the whole
  // list. The list is replaced, not extended: contributions of the real modules to this point no
  // longer run. The tests call it after Start, when the server exists.
  extensionPoint& point = const_cast<Registry&>(s.Registered()).points.at(pointKey<P>());
  point.values = std::make_shared<const std::vector<typename P::Value>>(std::move(values));
}

// Both answer null when the page has no such island, which the tests use as proof that a page
// takes no orders or has the other style.
nlohmann::json orderProps(const std::string& body) { return islandProps(body, "MenuOrder"); }
nlohmann::json appProps(const std::string& body) { return islandProps(body, "MenuApp"); }

// The pointer leads into `props`, so the parsed props must live as long as it is used: in a named
// variable, or within the same full expression. Null means that the id is not listed. The props
// must have "items".
const nlohmann::json* entryOf(const nlohmann::json& props, std::int64_t id) {
  for (const auto& e : props["items"]) {
    if (e["id"] == id) return &e;
  }
  return nullptr;
}

// A small menu: "Lanches" (scheduled when asked) and "Bebidas".
class publicMenuTest : public liveServerTest {
 protected:
  store::Table table;
  std::int64_t lanches = 0, bebidas = 0;
  std::int64_t burger = 0, salada = 0, suco = 0, agua = 0;

  // The order of creation is part of what the tests check: Lanches comes before Bebidas, the
  // burger is the first item of the props and the water the last. The burger alone is featured and
  // has options and allergens, so the other dishes show what a plain one looks like.
  void SetUp() override {
    liveServerTest::SetUp();
    table = st.Areas().tables.CreateTable(casa.ID, "Mesa 4");
    lanches = st.Areas().menu.CreateCategory(casa.ID, "Lanches").ID;
    bebidas = st.Areas().menu.CreateCategory(casa.ID, "Bebidas").ID;
    store::MenuItem b{.CategoryID = lanches, .Name = "Hambúrguer", .Description = "Pão e carne", .PriceCents = 3000};
    b.Featured = true;
    // "Pequeno" sets no difference, so the cheapest size leaves the burger at 3000 and the app
    // page says "a partir de R$ 30,00". The add-on group beside it must not change that price.
    b.Options = {{.GroupName = "Tamanho", .Name = "Grande", .Kind = "variation", .PriceDeltaCents = 500},
                 {.GroupName = "Tamanho", .Name = "Pequeno", .Kind = "variation"},
                 {.GroupName = "Extras", .Name = "Queijo", .Kind = "addon", .PriceDeltaCents = 300}};
    b.Allergens = {{"wheat", "contains"}, {"milk", "may_contain"}};
    burger = create(b);
    salada = create({.CategoryID = lanches, .Name = "Salada", .PriceCents = 2000});
    suco = create({.CategoryID = bebidas, .Name = "Suco", .PriceCents = 900});
    agua = create({.CategoryID = bebidas, .Name = "Água", .PriceCents = 500});
  }

  // CreateItem writes the new id into its argument, so the item is taken by value and the id read
  // from this copy.
  std::int64_t create(store::MenuItem item) {
    st.Areas().menu.CreateItem(casa.ID, item);
    return item.ID;
  }
  void settings(const std::function<void(store::Settings&)>& fn) { st.Areas().establishments.UpdateSettings(casa.ID, fn); }
  void at(store::Time t) {
    envClock.Set(t);
  }
  // `headers` are raw header lines, each ending with \r\n, so several can be joined by plain
  // concatenation.
  httpd::testing::Response get(const std::string& target, const std::string& headers = "") {
    return Do("GET", target, headers);
  }
  std::string tablePage() { return "/m/" + table.PublicToken + "/cardapio"; }
};

// The two links refuse differently: a table's 404 is "no-store", while an establishment's 404
// keeps the same "private, max-age=60" as its page. Both show the same text, so a guest cannot
// tell a malformed address from an unknown one.
TEST_F(publicMenuTest, RefusesMalformedAndUnknownAddressesWithTheUnavailablePage) {
  std::string valid = table.PublicToken;
  // Each copy is spoiled in one place only, the fourth character, so a refusal can come only from
  // that sign. The length cases further down remove or add one character instead.
  std::string upper = valid, zero = valid, one = valid, eight = valid, nine = valid;
  upper[3] = 'A';
  zero[3] = '0';
  one[3] = '1';
  eight[3] = '8';
  nine[3] = '9';
  st.establishments.CreateEstablishment("Curto", "ab");
  // Slugs of 2 and of 60 characters are created and must answer 200; the cases with 1 and with 61
  // characters must answer 404. The dash at the end shows that a slug may finish with one.
  const std::string sixty = std::string(59, 'a') + "-";
  st.establishments.CreateEstablishment("Longo", sixty);
  const store::Table off = st.Areas().tables.CreateTable(casa.ID, "Mesa 9");
  // Switched off under its own label: the token stays well formed and known, so only the active
  // flag can cause the 404.
  st.Areas().tables.UpdateTable(casa.ID, off.ID, off.Label, false);
  Start();

  struct Case {
    std::string path;
    int status;
    const char* cache;
  };
  const Case cases[] = {
      {"/m/" + upper + "/cardapio", 404, "no-store"},
      {"/m/" + zero + "/cardapio", 404, "no-store"},
      {"/m/" + one + "/cardapio", 404, "no-store"},
      {"/m/" + eight + "/cardapio", 404, "no-store"},
      {"/m/" + nine + "/cardapio", 404, "no-store"},
      {"/m/" + valid.substr(1) + "/cardapio", 404, "no-store"},
      {"/m/" + valid + "a/cardapio", 404, "no-store"},
      {"/m/abcdefghijklmnopqrstuvwxyz/cardapio", 404, "no-store"},  // well formed, no table
      {"/m/" + off.PublicToken + "/cardapio", 404, "no-store"},      // inactive
      {"/cardapio/a", 404, "private, max-age=60"},
      {"/cardapio/" + sixty + "a", 404, "private, max-age=60"},
      {"/cardapio/A-b", 404, "private, max-age=60"},
      {"/cardapio/a_b", 404, "private, max-age=60"},
      {"/cardapio/outra", 404, "private, max-age=60"},
      {"/cardapio/ab", 200, "private, max-age=60"},
      {"/cardapio/" + sixty, 200, "private, max-age=60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header.Get("Cache-Control"), c.cache);
    if (c.status == 404) {
      EXPECT_NE(res.body.find("Cardápio indisponível."), std::string::npos);
    }
  }
}

// Starts from a menu without stock counts, schedules, other languages or ordering, whose page may
// stay in the browser for a minute. Each later step adds one thing that makes the answer personal
// or dependent on the moment, and the header must turn to "no-store".
TEST_F(publicMenuTest, EstablishmentPageListsFeaturedFirstAndIsKeptOnlyWhileNothingVaries) {
  Start();
  auto res = get("/cardapio/casa");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Cache-Control"), "private, max-age=60");
  EXPECT_NE(res.body.find("<title>Cardápio &#8212; Corvanel</title>"), std::string::npos);
  const auto featured = res.body.find("id=\"categoria-0\"");
  const auto first = res.body.find("id=\"categoria-" + std::to_string(lanches) + "\"");
  const auto second = res.body.find("id=\"categoria-" + std::to_string(bebidas) + "\"");
  ASSERT_NE(featured, std::string::npos);
  EXPECT_LT(featured, first);
  EXPECT_LT(first, second);
  EXPECT_NE(res.body.find(">Destaques</h2>"), std::string::npos);
  EXPECT_NE(res.body.find("href=\"#categoria-0\""), std::string::npos);
  // The dish carries the script's data; only the category's copy has the anchor.
  EXPECT_NE(res.body.find("id=\"item-" + std::to_string(burger) + "\" data-menu-item=\"Hambúrguer Pão e carne Tamanho "
                                                                  "Grande Tamanho Pequeno Extras Queijo\""),
            std::string::npos);
  EXPECT_NE(res.body.find("data-allergens=\"wheat\" data-allergens-may=\"milk\""), std::string::npos);
  // Counts occurrences by searching again one character past each hit. It tells the featured copy
  // from the dish itself: the burger's data-item-id occurs twice, its anchor once.
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = res.body.find(needle); at != std::string::npos; at = res.body.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("data-item-id=\"" + std::to_string(burger) + "\""), 2u);  // the featured copy and the dish
  EXPECT_EQ(count("id=\"item-" + std::to_string(burger) + "\""), 1u);
  EXPECT_EQ(orderProps(res.body), nullptr);  // no checkout hook: no ordering
  EXPECT_EQ(res.body.find("data-order-add"), std::string::npos);

  // Each of these makes the page personal or time-dependent.
  EXPECT_EQ(get("/cardapio/casa?lang=pt-BR").header.Get("Cache-Control"), "no-store");
  st.Areas().menuData.SetItemStock(casa.ID, suco, 4);
  EXPECT_EQ(get("/cardapio/casa").header.Get("Cache-Control"), "no-store");
  // The stock count is taken away again, so the last check depends on the language list alone.
  st.Areas().menuData.SetItemStock(casa.ID, suco, std::nullopt);
  settings([](store::Settings& s) { s.Languages = {"en"}; });
  EXPECT_EQ(get("/cardapio/casa").header.Get("Cache-Control"), "no-store");
}

// Only one dish name, one category, one group and one option are translated. The rest must stay
// Portuguese and say so with lang="pt-BR", in the HTML and in the order props alike.
TEST_F(publicMenuTest, EnglishPageShowsTranslationsAndMarksPortugueseLeftovers) {
  settings([](store::Settings& s) { s.Languages = {"en"}; });
  st.Areas().translations.SaveTranslations(casa.ID, "en",
                                           {{{"item", burger, "name"}, "Burger"},
                                            {{"category", lanches, "name"}, "Snacks"},
                                            {{"option", burger, "group", "Tamanho"}, "Size"},
                                            {{"option", burger, "option", "Tamanho", "Grande"}, "Large"}});
  settings([](store::Settings& s) { s.OrdersEnabled = true; });
  Start();
  auto res = get(tablePage() + "?lang=en");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(">Burger</a>"), std::string::npos);
  EXPECT_NE(res.body.find("<h2>Snacks</h2>"), std::string::npos);
  EXPECT_NE(res.body.find("lang=\"pt-BR\">Pão e carne</p>"), std::string::npos);
  EXPECT_NE(res.body.find("<h2 lang=\"pt-BR\">Bebidas</h2>"), std::string::npos);
  EXPECT_NE(res.body.find("lang=\"pt-BR\">Suco</a>"), std::string::npos);
  EXPECT_NE(res.body.find(">Featured</h2>"), std::string::npos);
  EXPECT_NE(res.body.find("R$30.00"), std::string::npos);  // money in the page language

  const nlohmann::json props = orderProps(res.body);
  ASSERT_TRUE(props.is_object());
  // A missing nameLang, lang or groupLang means "in the page language". The name and the group of
  // an option are marked apart: the second option has the translated group "Size" but the
  // Portuguese name "Pequeno", and the third has a Portuguese group.
  const nlohmann::json& b = *entryOf(props, burger);
  EXPECT_EQ(b["name"], "Burger");
  EXPECT_FALSE(b.contains("nameLang"));
  EXPECT_EQ(b["options"][0]["groupName"], "Size");
  EXPECT_EQ(b["options"][0]["name"], "Large");
  EXPECT_FALSE(b["options"][0].contains("lang"));
  EXPECT_FALSE(b["options"][0].contains("groupLang"));
  EXPECT_EQ(b["options"][1]["name"], "Pequeno");
  EXPECT_EQ(b["options"][1]["lang"], "pt-BR");
  EXPECT_EQ(b["options"][2]["groupLang"], "pt-BR");
  // The sentence is built in the page language from the allergen codes, with the contained ones
  // and the possible ones kept apart.
  EXPECT_EQ(b["allergenText"], "Allergens: contains wheat. May contain milk.");
  EXPECT_EQ((*entryOf(props, suco))["nameLang"], "pt-BR");
}

// Puts three stock states side by side in the same props: sold out at 0, counted at 3, and not
// counted for the burger. Then settings are changed while the server runs, and the next request
// must follow them.
TEST_F(publicMenuTest, TablePageCarriesTheOrderPropsOfEveryItem) {
  settings([](store::Settings& s) {
    s.OrdersEnabled = true;
    s.OrdersMaxItems = 12;
    s.PresenceMode = "wifi";
  });
  st.Areas().menuData.SetItemStock(casa.ID, suco, 0);
  st.Areas().menuData.SetItemStock(casa.ID, agua, 3);
  Start();
  auto res = get(tablePage());
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  const nlohmann::json props = orderProps(res.body);
  ASSERT_TRUE(props.is_object());
  const std::string token = table.PublicToken;
  EXPECT_EQ(props["token"], token);
  EXPECT_EQ(props["endpoint"], "/api/public/m/" + token + "/orders");
  EXPECT_EQ(props["maxItems"], 12);
  EXPECT_EQ(props["maxQuantity"], 20);
  EXPECT_EQ(props["requiresPresence"], true);
  // The classic page sends no bag key for a table; on the app page appMenuView adds one made from
  // the token.
  EXPECT_FALSE(props.contains("cartKey"));
  ASSERT_EQ(props["items"].size(), 4u);  // the featured copy is not listed again
  EXPECT_EQ(props["items"][0]["id"], burger);
  EXPECT_EQ(props["items"][3]["id"], agua);

  const nlohmann::json& soldOut = *entryOf(props, suco);
  EXPECT_EQ(soldOut["available"], false);
  EXPECT_EQ(soldOut["soldOut"], true);
  // A sold-out dish carries soldOut and no stock number, a counted one carries stock and no
  // soldOut. The island can thus tell "none left" from "three left" by the key that is present.
  EXPECT_FALSE(soldOut.contains("stock"));
  const nlohmann::json& counted = *entryOf(props, agua);
  EXPECT_EQ(counted["available"], true);
  EXPECT_EQ(counted["stock"], 3);
  EXPECT_FALSE(counted.contains("soldOut"));
  const nlohmann::json& b = *entryOf(props, burger);
  // priceCents is the dish without options. The +500 of the large size travels in the options
  // entry, where the island can add it after the guest has chosen.
  EXPECT_EQ(b["priceCents"], 3000);
  // The id is taken from the answer itself, as the store assigns it. Comparing the whole object
  // still pins the other values and the exact set of keys.
  EXPECT_EQ(b["options"][0], (nlohmann::json{{"id", b["options"][0]["id"]},
                                             {"groupName", "Tamanho"},
                                             {"name", "Grande"},
                                             {"kind", "variation"},
                                             {"priceDeltaCents", 500}}));
  // Add buttons for the orderable dishes only.
  EXPECT_NE(res.body.find("data-order-add=\"" + std::to_string(agua) + "\""), std::string::npos);
  EXPECT_EQ(res.body.find("data-order-add=\"" + std::to_string(suco) + "\""), std::string::npos);
  EXPECT_NE(res.body.find("href=\"/m/" + token + "\""), std::string::npos);

  settings([](store::Settings& s) { s.PresenceMode = "basic"; });
  EXPECT_EQ(orderProps(get(tablePage()).body)["requiresPresence"], false);
  settings([](store::Settings& s) { s.OrdersEnabled = false; });
  res = get(tablePage());
  EXPECT_EQ(orderProps(res.body), nullptr);
  EXPECT_EQ(res.body.find("data-order-add"), std::string::npos);
}

// One menu is read at two instants and with hiding off and on, so each difference between the
// pages comes from the clock or from the setting alone.
TEST_F(publicMenuTest, HoursHidingAndPromotionsFollowTheMenuClock) {
  // Lanches only on Mondays from 11:00 to 15:00 (São Paulo); the clock says
  // Tuesday 2026-03-03 20:00 local.
  st.Areas().menuData.SetCategorySchedule(casa.ID, lanches, store::MenuSchedule{.Days = 2, .Opens = "11:00", .Closes = "15:00"});
  store::MenuItem promo{.CategoryID = bebidas, .Name = "Chá", .PriceCents = 800};
  promo.PromoPriceCents = 600;
  // The window spans both instants of the test, 2 and 3 March, so the promotion never explains a
  // difference between them.
  promo.PromoFrom = "2026-03-01T00:00:00Z";
  promo.PromoUntil = "2026-04-01T00:00:00Z";
  const std::int64_t cha = create(promo);
  settings([](store::Settings& s) { s.OrdersEnabled = true; });
  Start();
  // The clock is set in UTC: 23:00 less three hours is 20:00 in São Paulo, past Monday's window by
  // more than a day.
  at(std::chrono::sys_days{std::chrono::March / 3 / 2026} + 23h);

  auto res = get(tablePage());
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("menu-category-closed\">Fora do horário. Disponível em: segunda, das 11:00 às 15:00</p>"),
            std::string::npos);
  EXPECT_EQ(res.body.find("data-order-add=\"" + std::to_string(burger) + "\""), std::string::npos);
  EXPECT_NE(res.body.find("menu-item menu-unavailable\" id=\"item-" + std::to_string(burger)), std::string::npos);
  EXPECT_EQ((*entryOf(orderProps(res.body), burger))["available"], false);
  // The closed featured dish is still copied while nothing is hidden.
  EXPECT_NE(res.body.find("id=\"categoria-0\""), std::string::npos);
  // The promotion: struck regular price, not featured.
  EXPECT_NE(res.body.find("R$ 8,00</s>"), std::string::npos);
  EXPECT_NE(res.body.find("<strong>R$ 6,00</strong>"), std::string::npos);
  EXPECT_EQ((*entryOf(orderProps(res.body), cha))["priceCents"], 600);
  const auto featured = res.body.find("id=\"categoria-0\"");
  const auto firstCategory = res.body.find("id=\"categoria-" + std::to_string(lanches) + "\"");
  // Looks only at the text between the rail's start and the first category, so the dish's own
  // entry further down cannot count as a hit. On the classic page a promotion does not put a dish
  // in the rail; the app page's test expects the opposite.
  EXPECT_EQ(res.body.substr(featured, firstCategory - featured).find("data-item-id=\"" + std::to_string(cha) + "\""),
            std::string::npos);

  settings([](store::Settings& s) { s.HideUnavailableItems = true; });
  res = get(tablePage());
  EXPECT_EQ(res.body.find("data-item-id=\"" + std::to_string(burger) + "\""), std::string::npos);
  EXPECT_EQ(res.body.find("categoria-" + std::to_string(lanches)), std::string::npos);  // nor its index entry
  EXPECT_EQ(res.body.find("id=\"categoria-0\""), std::string::npos);  // the closed featured dish is not copied
  // Four dishes from SetUp and the tea. Hiding works on the page, not on the props.
  EXPECT_EQ(orderProps(res.body)["items"].size(), 5u);                // yet the props list every item

  // Inside the hours: Monday 12:00 local.
  at(std::chrono::sys_days{std::chrono::March / 2 / 2026} + 15h);
  // Hiding is still on, so the burger, its add button and its copy in the rail come back through
  // the clock alone.
  res = get(tablePage());
  EXPECT_NE(res.body.find("data-order-add=\"" + std::to_string(burger) + "\""), std::string::npos);
  EXPECT_NE(res.body.find("id=\"categoria-0\""), std::string::npos);
}

// The gate needs accounts and ordering on. It lets a guest through only with a check-in for this
// very table that has not expired, and otherwise sends them to the check-in page with a 303.
TEST_F(publicMenuTest, CheckInGateSendsGuestsWithoutACheckInToTheCheckInPage) {
  settings([](store::Settings& s) {
    s.OrdersEnabled = true;
    s.CustomerAccountsEnabled = true;
  });
  // The look-up below captures this variable by reference, so each assignment decides who the next
  // request is signed in as. It has to stay in scope until the last request.
  std::optional<menuCustomerSignIn> signIn;
  Start();
  // The test's look-up stands in for the customer accounts'.
  standIn<menuCustomer>(*srv, {[&](httpd::Request&, std::int64_t) { return signIn; }});
  const std::string https = kHTTPS;

  auto res = get(tablePage(), https);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header.Get("Location"), "/m/" + table.PublicToken + "/check-in");

  // The table's menu to look at passes without a check-in and takes no
  // orders, in either style; the plain address still sends to the check-in.
  EXPECT_EQ(tableMenuToLookURL(table.PublicToken), tablePage() + "?sem_conta=1");
  for (const char* style : {"classic", "app"}) {
    // The saved style is switched on the running server, because the menu to look at must pass the
    // gate and refuse orders in both styles.
    settings([&](store::Settings& s) { s.MenuStyle = style; });
    res = get(tableMenuToLookURL(table.PublicToken));
    ASSERT_EQ(res.status, 200) << style;
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store") << style;
    EXPECT_NE(res.body.find("Cardápio · Mesa 4"), std::string::npos) << style;
    EXPECT_NE(res.body.find("href=\"/m/" + table.PublicToken + "\""), std::string::npos) << style;
    EXPECT_EQ(res.body.find("data-order-add"), std::string::npos) << style;
    EXPECT_EQ(orderProps(res.body), nullptr) << style;
    // The app style keeps its island for the opening hours and says "ordering": false. The classic
    // style has no island left once ordering is off, which the check above covers.
    if (std::string(style) == "app") EXPECT_EQ(appProps(res.body)["ordering"], false);
    EXPECT_EQ(get(tablePage(), https).status, 303) << style;
  }
  settings([](store::Settings& s) { s.MenuStyle = "classic"; });

  // One condition is broken at a time: first the wrong table with a live check-in, then the right
  // table with a check-in that ended a minute ago. Only when both hold does the page answer 200.
  // The times come from the system clock because this test sets no other.
  signIn = menuCustomerSignIn{.TableID = table.ID + 1, .CheckInExpiresAt = env::SystemNow() + 1h};
  EXPECT_EQ(get(tablePage(), https).status, 303);  // another table
  signIn = menuCustomerSignIn{.TableID = table.ID, .CheckInExpiresAt = env::SystemNow() - 1min};
  EXPECT_EQ(get(tablePage(), https).status, 303);  // expired
  signIn = menuCustomerSignIn{.TableID = table.ID, .CheckInExpiresAt = env::SystemNow() + 1h};
  EXPECT_EQ(get(tablePage(), https).status, 200);

  signIn.reset();
  // With accounts off there is nothing to check in to, so a guest without any sign-in must get the
  // page.
  settings([](store::Settings& s) { s.CustomerAccountsEnabled = false; });
  EXPECT_EQ(get(tablePage(), https).status, 200);
}

TEST(PublicMenu, ValidCheckoutURL) {
  const std::pair<const char*, bool> cases[] = {
      {"/pedido/casa", true}, {"/", true},          {"https://casa.example/pedido", true}, {"http://casa/p", true},
      {"//evil.example", false}, {"javascript:alert(1)", false}, {"ftp://casa/p", false}, {"pedido/casa", false},
      {"", false},          {"HTTPS://casa", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(validCheckoutURL(url), ok) << url;
}

TEST_F(publicMenuTest, WebOrderingHooksFeedTheEstablishmentPage) {
  nlohmann::ordered_json hookProps = {{"checkoutUrl", "/pedido/casa"}, {"cartKey", "  "},
                                      {"cartReceiptUrl", "/api/public/cardapio/casa/sacola"}};
  bool open = true;
  Start();
  // The test's checkout and notices stand in for the web orders'.
  standIn<menuCheckout>(*srv, {[&](httpd::Request&, const store::Establishment&, const store::Settings&) {
                          // A fresh copy for each request, so nothing the page does to the props
                          // can reach the next request or the test's own object.
                          return menuCheckoutAnswer{std::make_shared<nlohmann::ordered_json>(hookProps), open};
                        }});
  standIn<menuNoticeLines>(*srv, {[](httpd::Request&, const store::Establishment&, const store::Settings&) {
                                    // The first line has blanks and a line break around it and the
                                    // second is nothing but a blank. The page must trim the one
                                    // and drop the other, without leaving an empty paragraph.
                                    return std::vector<std::string>{"  Entregamos até 22h. \n", " "};
                                  },
                                  [](httpd::Request&, const store::Establishment&, const store::Settings&) {
                                    return std::vector<std::string>{"Retire no balcão."};
                                  }});

  auto res = get("/cardapio/casa");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  nlohmann::json props = orderProps(res.body);
  ASSERT_TRUE(props.is_object());
  // The establishment link has no table, yet token and endpoint stay in the props as empty texts.
  // The order goes on through checkoutUrl instead.
  EXPECT_EQ(props["token"], "");
  EXPECT_EQ(props["endpoint"], "");
  EXPECT_EQ(props["requiresPresence"], false);
  EXPECT_EQ(props["checkoutUrl"], "/pedido/casa");
  EXPECT_EQ(props["cartKey"], "corvanel-cart:web:casa");  // the blank one is ignored
  EXPECT_EQ(props["cartReceiptUrl"], "/api/public/cardapio/casa/sacola");
  EXPECT_EQ(props["items"].size(), 4u);
  const auto notice = res.body.find("<p class=\"menu-notice\">Entregamos até 22h.</p>");
  ASSERT_NE(notice, std::string::npos);
  // The first notice found after the first provider's line must be the second provider's. This
  // proves the order of the providers and also that the blank line left nothing in between.
  EXPECT_EQ(res.body.find("<p class=\"menu-notice\">", notice + 1), res.body.find("<p class=\"menu-notice\">Retire no balcão.</p>"));
  EXPECT_EQ(res.body.find("<p class=\"menu-notice\"></p>"), std::string::npos);

  hookProps["cartKey"] = "minha-sacola";
  EXPECT_EQ(orderProps(get("/cardapio/casa").body)["cartKey"], "minha-sacola");
  // An address that validCheckoutURL refuses turns ordering off as a whole, rather than showing a
  // bag that leads nowhere.
  hookProps["checkoutUrl"] = "//evil.example/pedido";
  EXPECT_EQ(orderProps(get("/cardapio/casa").body), nullptr);
  hookProps["checkoutUrl"] = "/pedido/casa";
  // A closed checkout removes the island although its address is valid again. The page may then be
  // kept for a minute once more, even with the notice providers still in place.
  open = false;
  res = get("/cardapio/casa");
  EXPECT_EQ(orderProps(res.body), nullptr);
  EXPECT_EQ(res.header.Get("Cache-Control"), "private, max-age=60");
}

// --- The app-style page ---

store::MenuOption option(const char* group, const char* name, std::string_view kind, std::int64_t delta) {
  return {.GroupName = group, .Name = name, .Kind = std::string(kind), .PriceDeltaCents = delta};
}

// Checks the prices first, over small sets of options, and then the grouping on a single dish
// where one group name is used for two kinds.
TEST(PublicMenuApp, NewAppItemStartsFromTheCheapestVariations) {
  const auto var = store::OptionVariation;
  const auto add = store::OptionAddon;
  struct Case {
    const char* name;
    std::int64_t price, effective;
    std::vector<store::MenuOption> options;
    std::int64_t from, fullFrom;
    bool varies;
  };
  // In the promotion case the sizes add 0 and +1000, so the low is 0: the dish starts at 2000 with
  // 2500 struck, and it varies. In "add-ons beside a size" the only size adds 500, giving 3500
  // without variation, and the +300 of the cheese is ignored.
  const Case cases[] = {
      {"two size groups",
       3000,
       3000,
       {option("Tamanho", "P", var, 0), option("Tamanho", "G", var, 500), option("Massa", "Fina", var, -200),
        option("Massa", "Grossa", var, 300)},
       2800,
       2800,
       true},
      {"one price difference", 3000, 3000, {option("Tamanho", "A", var, 500), option("Tamanho", "B", var, 500)}, 3500,
       3500, false},
      {"add-ons only", 3000, 3000, {option("Extras", "Queijo", add, 300), option("Extras", "Bacon", add, 700)}, 3000,
       3000, false},
      {"add-ons beside a size",
       3000,
       3000,
       {option("Extras", "Queijo", add, 300), option("Tamanho", "G", var, 500)},
       3500,
       3500,
       false},
      {"promotion", 2500, 2000, {option("Tamanho", "P", var, 0), option("Tamanho", "G", var, 1000)}, 2000, 2500, true},
      {"no options", 900, 900, {}, 900, 900, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::MenuItem item{.Name = "Prato", .PriceCents = c.price};
    item.EffectivePriceCents = c.effective;
    // Derived from the two prices so that no case can claim a promotion with equal prices.
    item.PromotionActive = c.effective != c.price;
    item.Options = c.options;
    const appItem got = newAppItem(item);
    EXPECT_EQ(got.FromCents, c.from);
    EXPECT_EQ(got.FullFromCents, c.fullFrom);
    EXPECT_EQ(got.Varies, c.varies);
    EXPECT_EQ(got.Name, "Prato");
  }

  // Groups by kind and name in first-seen order; signs and absolute values.
  store::MenuItem item{.Name = "Pizza", .PriceCents = 4000};
  item.EffectivePriceCents = 4000;
  // "Borda" comes as a variation, then as an add-on, then as a variation again. The third option
  // must join the first group although another group was opened in between, which leaves three
  // groups for four options.
  item.Options = {option("Borda", "Sem", var, 0), option("Borda", "Catupiry", add, 600),
                  option("Borda", "Menor", var, -250), option("Molho", "Extra", add, 150)};
  item.VideoPath = "1/pizza.mp4";
  const appItem got = newAppItem(item);
  ASSERT_EQ(got.Groups.size(), 3u);
  EXPECT_EQ(got.Groups[0].Name, "Borda");
  EXPECT_TRUE(got.Groups[0].Required);
  ASSERT_EQ(got.Groups[0].Options.size(), 2u);
  EXPECT_EQ(got.Groups[0].Options[0].Sign, "");
  EXPECT_EQ(got.Groups[0].Options[1].Name, "Menor");
  EXPECT_EQ(got.Groups[0].Options[1].Sign, "\u2212");
  EXPECT_EQ(got.Groups[0].Options[1].AbsCents, 250);
  EXPECT_EQ(got.Groups[0].Hint(), "obrigatório, escolha 1");
  EXPECT_EQ(got.Groups[1].Name, "Borda");  // the add-on group of the same name stays apart
  EXPECT_FALSE(got.Groups[1].Required);
  EXPECT_EQ(got.Groups[1].Options[0].Sign, "+");
  EXPECT_EQ(got.Groups[1].Options[0].AbsCents, 600);
  EXPECT_EQ(got.Groups[1].Hint(), "opcional");
  // 4000 less the 250 of "Menor", the lowest variation. The add-ons at +600 and +150 play no part.
  EXPECT_EQ(got.FromCents, 3750);
  EXPECT_EQ(got.VideoURL(), "/uploads/1/pizza.mp4");
  EXPECT_EQ(newAppItem(store::MenuItem{}).VideoURL(), "");
}

// The hours appear only when both ends read and differ. The case from 12:00 to 12:00 on every day
// therefore gives an empty text, and "9:00" without its leading zero leaves just the day, "seg".
TEST(PublicMenuApp, ShortScheduleInPortuguese) {
  struct Case {
    std::optional<store::MenuSchedule> schedule;
    const char* want;
  };
  // Bit n of the mask is weekday n with Sunday as 0. So 62 = 2+4+8+16+32 is Monday to Friday, 42 =
  // 2+8+32 is Monday, Wednesday and Friday, and 97 = 1+32+64 is Friday, Saturday and Sunday, one
  // run across the end of the week.
  const Case cases[] = {
      {store::MenuSchedule{.Days = 62, .Opens = "11:00", .Closes = "15:00"}, "seg a sex · 11:00–15:00"},
      {store::MenuSchedule{.Days = 65}, "sáb, dom"},
      {store::MenuSchedule{.Days = 127, .Opens = "18:00", .Closes = "23:00"}, "18:00–23:00"},
      {store::MenuSchedule{.Days = 42}, "seg, qua, sex"},
      {store::MenuSchedule{.Days = 97, .Opens = "18:00", .Closes = "02:00"}, "sex a dom · 18:00–02:00"},
      {store::MenuSchedule{.Days = 127, .Opens = "12:00", .Closes = "12:00"}, ""},
      {store::MenuSchedule{.Days = 2, .Opens = "9:00", .Closes = "15:00"}, "seg"},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(appShortSchedule(c.schedule), c.want) << c.want;
}

// The first part gives labels in the Portuguese wording that openingState produces, on pages in
// both languages. The second part reads today's row at an instant when the date in UTC and the
// local date differ.
TEST(PublicMenuApp, OpeningTexts) {
  EXPECT_EQ(appOpeningTextIn("pt-BR", true, "Aberto"), "Aberto agora");
  EXPECT_EQ(appOpeningTextIn("pt-BR", false, "Fechado"), "Fechado agora");
  EXPECT_EQ(appOpeningTextIn("pt-BR", false, "Abre às 18:00"), "Fechado agora · Abre às 18:00");
  EXPECT_EQ(appOpeningTextIn("en", false, "Abre às 18:00"), "Closed now · Opens at 18:00");
  EXPECT_EQ(appOpeningTextIn("en", true, "Aberto"), "Open now");

  // Tuesday 2026-03-03 01:00 UTC is still Monday 22:00 in São Paulo.
  const store::Time now = std::chrono::sys_days{std::chrono::March / 3 / 2026} + 1h;
  struct Case {
    const char* name;
    const char* zone;
    std::vector<store::OpeningHour> rows;
    const char* lang;
    const char* want;
  };
  // The instant is Monday 22:00 in São Paulo, so weekday 1 counts there, and a row for weekday 2
  // alone gives an empty text. The unknown zone falls back to UTC, where it is already Tuesday,
  // and the same instant picks the row of weekday 2.
  const Case cases[] = {
      {"closed today", "America/Sao_Paulo", {{1, "11:00", "15:00", true}}, "pt-BR", "Hoje: fechado"},
      {"hours", "America/Sao_Paulo", {{1, "11:00", "23:00", false}}, "pt-BR", "Hoje: das 11:00 às 23:00"},
      {"hours in English", "America/Sao_Paulo", {{1, "11:00", "23:00", false}}, "en", "Today: 11:00 to 23:00"},
      {"the whole day", "America/Sao_Paulo", {{1, "00:00", "23:59", false}}, "pt-BR", ""},
      {"unreadable time", "America/Sao_Paulo", {{1, "11h", "23:00", false}}, "pt-BR", ""},
      {"no row", "America/Sao_Paulo", {{2, "11:00", "15:00", false}}, "pt-BR", ""},
      {"the first row of the day", "America/Sao_Paulo", {{1, "11:00", "14:00", false}, {1, "18:00", "23:00", true}},
       "pt-BR", "Hoje: das 11:00 às 14:00"},
      {"unknown zone: UTC", "Lugar/Nenhum", {{1, "11:00", "15:00", true}, {2, "12:00", "16:00", false}}, "pt-BR",
       "Hoje: das 12:00 às 16:00"},
  };
  for (const Case& c : cases) {
    store::Settings st;
    st.Timezone = c.zone;
    st.OpeningHours = c.rows;
    EXPECT_EQ(appOpeningTodayIn(c.lang, now, st), c.want) << c.name;
  }
}

// An invalid colour or logo is left out without an error, and one does not affect the other. The
// colour keeps the case it was saved in.
TEST(PublicMenuApp, BrandColourAndLogoPresetOnlyWhenValid) {
  struct Case {
    store::Branding brand;
    const char* color;
    const char* logo;
  };
  const Case cases[] = {
      {{.Color = "#12ab3F", .LogoPreset = "selo"}, "#12ab3F", "/static/presets/logos/selo.svg"},
      {{.Color = "12ab3f", .LogoPreset = "estrela"}, "", ""},
      {{.Color = "#12ab3", .LogoPreset = "Selo"}, "", ""},
      {{.Color = "", .LogoPath = "1/logo.png", .LogoPreset = "folha"}, "", ""},  // an uploaded logo wins
  };
  for (const Case& c : cases) {
    store::Establishment e{.Name = "Casa", .Slug = "casa"};
    e.Branding = c.brand;
    // The least that appMenuView accepts: no locale means a page in pt-BR, no table means the
    // establishment's link, and no order props mean a page without ordering.
    const appMenu m = appMenuView(nullptr, e, nullptr, store::Time{}, nullptr, store::Settings{}, {}, {});
    EXPECT_EQ(m.BrandColor, c.color) << c.brand.Color;
    EXPECT_EQ(m.LogoPreset, c.logo) << c.brand.LogoPreset;
  }
}

// A refused preview is silent: the guest, the waiter and the stranger get the saved style with
// status 200 and no preview line, not an error.
TEST_F(publicMenuTest, StaffPreviewShowsTheOtherStyleOnlyToThisEstablishmentsManagers) {
  const Login manager = SignIn("manager");
  const Login admin = SignIn("admin");
  const Login waiter = SignIn("waiter");
  const store::Establishment outra = st.establishments.CreateEstablishment("Outra", "outra");
  // Has the role of manager like the one who may preview, so only the comparison of establishments
  // can refuse it.
  store::User stranger{.EstablishmentID = outra.ID, .Name = "Gerente", .Email = "gerente@outra.br",
                       .PasswordHash = "x", .Role = "manager"};
  st.users.CreateUser(stranger);
  const std::string strangerCookie = "Cookie: corvanel_session=" + accounts.Create(stranger).first + "\r\n";
  Start();

  const std::string appLine = "Pré-visualização da apresentação de aplicativo. Os clientes veem a apresentação salva em Cardápio.";
  const std::string classicLine = "Pré-visualização da apresentação clássica. Os clientes veem a apresentação salva em Cardápio.";
  struct Case {
    const char* name;
    const char* saved;
    std::string cookie;
    const char* query;
    const char* page;     // the class of the page shown
    std::string line;     // the preview line, or empty
  };
  // The fourth case gives ?previa twice and expects the first value to win. "APP" in capitals is
  // not a known value, so even a manager gets the saved style.
  const Case cases[] = {
      {"manager asks for the app", "classic", manager.Cookie(), "?previa=app", "menu-app", appLine},
      {"admin asks for the app", "classic", admin.Cookie(), "?previa=app", "menu-app", appLine},
      {"manager asks for the classic page", "app", manager.Cookie(), "?previa=classic", "menu-classic", classicLine},
      {"the first value counts", "classic", manager.Cookie(), "?previa=app&previa=classic", "menu-app", appLine},
      {"guest", "classic", "", "?previa=app", "menu-classic", ""},
      {"waiter", "classic", waiter.Cookie(), "?previa=app", "menu-classic", ""},
      {"another establishment's manager", "classic", strangerCookie, "?previa=app", "menu-classic", ""},
      {"capitals", "classic", manager.Cookie(), "?previa=APP", "menu-classic", ""},
      {"guest on an app-style menu", "app", "", "?previa=classic", "menu-app", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings([&](store::Settings& s) { s.MenuStyle = c.saved; });
    auto res = get(std::string("/cardapio/casa") + c.query, c.cookie.empty() ? "" : kHTTPS + c.cookie);
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(std::string("class=\"public-menu ") + c.page), std::string::npos);
    if (c.line.empty()) {
      EXPECT_EQ(res.body.find("Pré-visualização"), std::string::npos);
    } else {
      EXPECT_NE(res.body.find("<p class=\"menu-preview\" role=\"status\">" + c.line + "</p>"), std::string::npos);
    }
    // A preview must not stay in the browser as the public page. A guest's request stays cacheable
    // even with ?previa in the address, because the parameter has no effect on it.
    if (!c.line.empty()) {
      EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
    }
    if (c.cookie.empty()) {
      EXPECT_EQ(res.header.Get("Cache-Control"), "private, max-age=60");
    }
  }
}

// Reads one open evening in detail, with the props, rail, rows and price blocks, and then turns
// orders off to see which parts go with them.
TEST_F(publicMenuTest, AppPageWithOrdersCarriesTheIslandProps) {
  // Brings what the burger lacks: an image, a video and a running promotion. The burger has the
  // options, allergens, pairings and the featured mark, and the salad has none of these, so it
  // shows which keys must be absent.
  store::MenuItem pastel{.CategoryID = lanches, .Name = "Pastel", .PriceCents = 1200};
  pastel.ImagePath = "1/pastel.jpg";
  pastel.VideoPath = "1/pastel.mp4";
  pastel.PromoPriceCents = 1000;
  pastel.PromoFrom = "2026-03-01T00:00:00Z";
  pastel.PromoUntil = "2026-04-01T00:00:00Z";
  const std::int64_t pastelID = create(pastel);
  st.Areas().menuPairings.SetItemPairings(casa.ID, burger, {suco, agua});
  settings([](store::Settings& s) {
    s.MenuStyle = "app";
    s.OrdersEnabled = true;
    s.BlockCallsWhenClosed = true;
    s.ClosedMessage = "Voltamos logo.";
    s.OpeningHours.clear();
    // Seven rows with the weekday as index. Only Monday is closed, so on Tuesday at 20:00 the
    // house is open until 22:00 and the closed notice stays away although calls are blocked when
    // closed.
    for (int d = 0; d < 7; ++d) s.OpeningHours.push_back({d, "11:00", "22:00", d == 1});
  });
  Start();
  // Tuesday 20:00 in São Paulo, with a fraction of a second.
  at(std::chrono::sys_days{std::chrono::March / 3 / 2026} + 23h + 250ms);

  auto res = get(tablePage());
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>Cardápio &#8212; Corvanel</title>"), std::string::npos);
  EXPECT_EQ(orderProps(res.body), nullptr);  // the app's island takes the orders
  const nlohmann::json props = appProps(res.body);
  ASSERT_TRUE(props.is_object());
  const std::string token = table.PublicToken;
  EXPECT_EQ(props["ordering"], true);
  EXPECT_EQ(props["token"], token);
  EXPECT_EQ(props["endpoint"], "/api/public/m/" + token + "/orders");
  EXPECT_EQ(props["maxQuantity"], 20);
  // The order props bring no key for a table, so this one comes from appMenuView.
  EXPECT_EQ(props["cartKey"], "corvanel-cart:" + token);
  EXPECT_EQ(props["categories"], (nlohmann::json{{{"id", lanches}, {"name", "Lanches"}}, {{"id", bebidas}, {"name", "Bebidas"}}}));

  const nlohmann::json& opening = props["opening"];
  ASSERT_EQ(opening["hours"].size(), 7u);
  EXPECT_EQ(opening["hours"][1], (nlohmann::json{{"weekday", 1}, {"opens", "11:00"}, {"closes", "22:00"}, {"closed", true}}));
  EXPECT_EQ(opening["timezone"], "America/Sao_Paulo");
  // The clock stands at 23:00:00.250 and the props drop the fraction. The offset is in seconds,
  // and as São Paulo changes nothing in the following day, offsetUntil is exactly 24 hours later.
  EXPECT_EQ(opening["serverTime"], "2026-03-03T23:00:00Z");
  EXPECT_EQ(opening["utcOffset"], -3 * 3600);
  EXPECT_EQ(opening["offsetUntil"], "2026-03-04T23:00:00Z");
  EXPECT_EQ(opening["blocksOrders"], true);
  EXPECT_EQ(opening["closedMessage"], "Voltamos logo.");

  ASSERT_EQ(props["items"].size(), 5u);
  const nlohmann::json& b = *entryOf(props, burger);
  EXPECT_EQ(b["categoryId"], lanches);
  EXPECT_EQ(b["featured"], true);
  // Only the allergens the dish contains go into this key. The burger's milk is marked
  // "may_contain" and is therefore missing here, but it is in the row's data-allergens-may.
  EXPECT_EQ(b["contains"], "wheat");
  EXPECT_EQ(b["pairs"], (nlohmann::json{suco, agua}));
  EXPECT_FALSE(b.contains("image"));
  const nlohmann::json& p = *entryOf(props, pastelID);
  EXPECT_EQ(p["image"], "/uploads/1/pastel.jpg");
  // The effective price: 1000 on promotion, not the regular 1200, which only the page shows as
  // struck.
  EXPECT_EQ(p["priceCents"], 1000);
  const nlohmann::json& plain = *entryOf(props, salada);
  EXPECT_EQ(plain["categoryId"], lanches);
  for (const char* key : {"featured", "image", "contains", "pairs"}) EXPECT_FALSE(plain.contains(key)) << key;

  // Open now: the open chip, today's hours and no closed notice.
  EXPECT_NE(res.body.find("<span class=\"app-opening is-open\" data-menu-opening>Aberto agora</span> "
                          "<span class=\"app-today\" data-menu-today>Hoje: das 11:00 às 22:00</span>"),
            std::string::npos);
  EXPECT_EQ(res.body.find("role=\"alert\""), std::string::npos);
  // The noscript block goes with ordering: it is gone again below, once orders are off.
  EXPECT_NE(res.body.find("<noscript>"), std::string::npos);

  // The rail holds the featured dish and, on this page, the promoted one.
  const auto rail = res.body.find("<section class=\"app-rail\" id=\"categoria-0\"");
  const auto firstSection = res.body.find("id=\"categoria-" + std::to_string(lanches) + "\"");
  ASSERT_NE(rail, std::string::npos);
  // Cut out so that the dishes' own rows further down cannot answer for the rail. Each rail check
  // would otherwise find its dish in the sections.
  const std::string railText = res.body.substr(rail, firstSection - rail);
  EXPECT_NE(railText.find("data-app-dish=\"" + std::to_string(burger) + "\""), std::string::npos);
  EXPECT_NE(railText.find("data-app-dish=\"" + std::to_string(pastelID) + "\""), std::string::npos);
  EXPECT_EQ(railText.find("data-app-dish=\"" + std::to_string(salada) + "\""), std::string::npos);
  EXPECT_NE(railText.find("Promoção"), std::string::npos);
  EXPECT_NE(res.body.find("href=\"#categoria-0\""), std::string::npos);

  // The rows: anchors, names, video, filter data, groups and the price block.
  const std::string row = "<li class=\"app-row\" id=\"prato-" + std::to_string(pastelID) + "\" data-app-dish=\"" +
                          std::to_string(pastelID) + "\" data-item-name=\"Pastel\" data-item-video=\"/uploads/1/pastel.mp4\"";
  EXPECT_NE(res.body.find(row), std::string::npos);
  EXPECT_NE(res.body.find("<a href=\"#prato-" + std::to_string(burger) + "\" data-item-open=\"" + std::to_string(burger) +
                          "\">Hambúrguer</a>"),
            std::string::npos);
  EXPECT_NE(res.body.find("data-allergens=\"wheat\" data-allergens-may=\"milk\""), std::string::npos);
  // The large size shows its +500, while the small one has no difference and so neither a sign nor
  // a price.
  EXPECT_NE(res.body.find("Tamanho</span> <span class=\"app-group-hint\">(obrigatório, escolha 1)</span>: <span>Grande</span> "
                          "<span class=\"app-option-price\">+ R$ 5,00</span>, <span>Pequeno</span></li>"),
            std::string::npos);
  EXPECT_NE(res.body.find("Extras</span> <span class=\"app-group-hint\">(opcional)</span>"), std::string::npos);
  // The prefix appears because the sizes at +500 and 0 make the price vary; the amount is the
  // burger with the small size.
  EXPECT_NE(res.body.find("<span class=\"app-price-from\">a partir de</span> <strong>R$ 30,00</strong>"), std::string::npos);
  EXPECT_NE(res.body.find("R$ 12,00</s>"), std::string::npos);
  EXPECT_NE(res.body.find("<p class=\"app-status\" data-item-status hidden></p>"), std::string::npos);
  EXPECT_NE(res.body.find("<div class=\"app-photo\"><img src=\"/uploads/1/pastel.jpg\""), std::string::npos);

  // Without orders: only ordering and opening, and no bag.
  settings([](store::Settings& s) { s.OrdersEnabled = false; });
  res = get(tablePage());
  const nlohmann::json bare = appProps(res.body);
  ASSERT_TRUE(bare.is_object());
  // Exactly "ordering" and "opening": no token, items, categories or bag key may be left on a page
  // that takes no orders.
  EXPECT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare["ordering"], false);
  EXPECT_EQ(bare["opening"]["serverTime"], "2026-03-03T23:00:00Z");
  EXPECT_EQ(res.body.find("<noscript>"), std::string::npos);
  EXPECT_EQ(res.body.find("data-order"), std::string::npos);
  EXPECT_NE(res.body.find("id=\"prato-" + std::to_string(salada) + "\""), std::string::npos);
}

// Follows the closed notice through its sources in turn: the establishment's own text, its
// translation, the built-in text, and no notice at all.
TEST_F(publicMenuTest, AppPageWhenClosedShowsTheClosedMessage) {
  settings([](store::Settings& s) {
    s.MenuStyle = "app";
    s.Languages = {"en"};
    // With UTC the rows need no shift: 20:00 is past the closing time of 15:00, and the next
    // opening is 11:00 the day after.
    s.Timezone = "UTC";
    s.BlockCallsWhenClosed = true;
    s.ClosedMessage = "Voltamos amanhã.";
    s.OpeningHours.clear();
    for (int d = 0; d < 7; ++d) s.OpeningHours.push_back({d, "11:00", "15:00", false});
  });
  Start();
  at(std::chrono::sys_days{std::chrono::March / 3 / 2026} + 20h);  // Tuesday, 20:00 UTC

  auto res = get("/cardapio/casa?lang=en");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<span class=\"app-opening\" data-menu-opening>Closed now · Opens at 11:00</span> "
                          "<span class=\"app-today\" data-menu-today>Today: 11:00 to 15:00</span>"),
            std::string::npos);
  EXPECT_NE(res.body.find("<p class=\"menu-notice app-notice is-alert\" role=\"alert\" lang=\"pt-BR\">Voltamos amanhã.</p>"),
            std::string::npos);
  // The props carry the same text as the notice, so the browser can show it later without asking
  // again.
  EXPECT_EQ(appProps(res.body)["opening"]["closedMessage"], "Voltamos amanhã.");

  // The message belongs to the settings and not to a dish, so its key has the id 0. Once
  // translated, the notice must lose its lang attribute, because it is no longer Portuguese on an
  // English page.
  st.Areas().translations.SaveTranslations(casa.ID, "en", {{{"text", 0, "closed_message"}, "Back tomorrow."}});
  res = get("/cardapio/casa?lang=en");
  EXPECT_NE(res.body.find("<p class=\"menu-notice app-notice is-alert\" role=\"alert\">Back tomorrow.</p>"), std::string::npos);

  // Without a message of its own the page says the built-in one; without
  // the block there is no notice.
  settings([](store::Settings& s) { s.ClosedMessage = ""; });
  res = get("/cardapio/casa");
  EXPECT_NE(res.body.find("role=\"alert\">No momento não estamos atendendo.</p>"), std::string::npos);
  // The house is still closed at this instant. Only the notice goes, since it is tied to the
  // blocking of calls.
  settings([](store::Settings& s) { s.BlockCallsWhenClosed = false; });
  EXPECT_EQ(get("/cardapio/casa").body.find("role=\"alert\""), std::string::npos);
}

// Calls the provider directly for each combination of page, style and orders, then checks that the
// running program has it registered.
TEST_F(publicMenuTest, AppMenuPrivacyDescribesTheRecentOrders) {
  const privacyCookie entry{
      .Name = "corvanel-cart:<código da mesa>:pedidos",
      .Purpose = "Guarda, somente no seu aparelho, os pratos, as opções e as quantidades dos últimos pedidos enviados "
                 "por ele nesta mesa, para o botão “Pedir de novo”. Não guarda as observações escritas.",
      .Duration = "Até 6 horas depois do pedido, ou até os dados do navegador serem apagados.",
      .When = "Ao enviar um pedido pelo cardápio da mesa."};
  privacyCookie generic = entry;
  generic.When += " Só nos estabelecimentos que usam o cardápio com sacola.";
  // No request is sent in this test, so the server is built but not started.
  Build();

  struct Case {
    const char* name;
    bool generic;
    const char* style;
    bool orders;
    std::vector<privacyCookie> want;
  };
  // The generic case has the classic style and orders off, and still gets its entry: there the
  // settings are not what decides. For an establishment both conditions must hold, so each is left
  // out once.
  const Case cases[] = {
      {"generic page", true, "classic", false, {generic}},
      {"app with orders", false, "app", true, {entry}},
      {"app without orders", false, "app", false, {}},
      {"classic with orders", false, "classic", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    privacyContext ctx;
    ctx.Generic = c.generic;
    if (!c.generic) ctx.Establishment = casa;
    ctx.Settings.MenuStyle = c.style;
    ctx.Settings.OrdersEnabled = c.orders;
    const privacyStorage got = appMenuPrivacy(*srv, ctx);
    EXPECT_TRUE(got.Cookies.empty());
    EXPECT_EQ(got.Device, c.want);
  }

  // The module registered it for the privacy page (beside other modules'
  // entries).
  privacyContext ctx;
  ctx.Generic = true;
  std::vector<privacyCookie> device;
  for (const auto& provider : srv->Service<privacyProviders>().storage) {
    for (privacyCookie& d : provider(*srv, ctx).Device) device.push_back(std::move(d));
  }
  // Other modules add entries of their own, so the list is searched instead of compared. A count
  // of 1 also shows that the entry is not registered twice.
  EXPECT_EQ(std::count(device.begin(), device.end(), generic), 1);
}

// The islands' props travel in JSON blocks: a text of the menu cannot end
// the block, and the island reads back exactly what was saved.
TEST_F(publicMenuTest, IslandPropsCannotEndTheirJSONBlock) {
  // Each part tests a different step: the end tag could close the block, the quotes could end a
  // JSON text, and the "&amp;" must come back as these five characters instead of being decoded to
  // "&".
  const std::string name = "Pão </script><b>&amp; \"x\"";
  const std::int64_t id = create({.CategoryID = bebidas, .Name = name, .PriceCents = 700});
  settings([](store::Settings& s) { s.OrdersEnabled = true; });
  Start();
  for (const char* style : {"classic", "app"}) {
    SCOPED_TRACE(style);
    settings([&](store::Settings& s) { s.MenuStyle = style; });
    const auto res = get(tablePage());
    ASSERT_EQ(res.status, 200);
    // Searched in the whole page, so it covers the dish's visible name as well as the props.
    EXPECT_EQ(res.body.find("</script><b>"), std::string::npos);
    const nlohmann::json props = style == std::string("app") ? appProps(res.body) : orderProps(res.body);
    const nlohmann::json* e = entryOf(props, id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((*e)["name"], name);
  }
}

// The rendered page is kept between requests: every change of what it shows
// is on the next GET of the same address, and a kept page is served while
// nothing changes.
TEST_F(publicMenuTest, KeptPagesShowEachChangeOnTheNextRequest) {
  // Lanches on Mondays from 11:00 to 15:00 (São Paulo); a promotion of Chá
  // from Monday 15:30 local.
  st.Areas().menuData.SetCategorySchedule(casa.ID, lanches,
                                          store::MenuSchedule{.Days = 2, .Opens = "11:00", .Closes = "15:00"});
  // Starts at 18:30 UTC, which is 15:30 in São Paulo, so at noon the tea still costs 800 and the
  // clock alone brings the 600.
  store::MenuItem promo{.CategoryID = bebidas, .Name = "Chá", .PriceCents = 800};
  promo.PromoPriceCents = 600;
  promo.PromoFrom = "2026-03-02T18:30:00Z";
  promo.PromoUntil = "2026-04-01T00:00:00Z";
  const std::int64_t cha = create(promo);
  settings([](store::Settings& s) {
    s.OrdersEnabled = true;
    s.Languages = {"en"};
    s.OpeningHours.clear();
    for (int d = 0; d < 7; ++d) s.OpeningHours.push_back({d, "11:00", "22:00", false});
  });
  st.Areas().translations.SaveTranslations(casa.ID, "en", {{{"item", burger, "name"}, "Burger"}});
  Start();
  // Monday 2026-03-02 12:00 in São Paulo.
  const store::Time monday = std::chrono::sys_days{std::chrono::March / 2 / 2026} + 15h;
  at(monday);

  const std::string page = tablePage();
  const std::string english = page + "?lang=en";
  // One of the changes switches the saved style, so the props are in MenuOrder before it and in
  // MenuApp after it. This reads whichever island the page has.
  const auto props = [](const std::string& body) {
    nlohmann::json p = orderProps(body);
    return p.is_object() ? p : appProps(body);
  };
  // Set by "new dish" and used again by "dish removed", so those two depend on their order. Zero
  // means that the dish does not exist yet.
  std::int64_t latte = 0;
  // Returns a copy, as the parsed props end with this call and a pointer into them would be left
  // hanging. A dish that is not listed gives a null value.
  const auto entry = [&](const std::string& body, std::int64_t id) {
    const nlohmann::json all = props(body);
    const nlohmann::json* e = entryOf(all, id);
    return e ? *e : nlohmann::json();
  };
  // `shows` must be false before `apply` and true right after it; `target` is the address asked
  // both times.
  struct Change {
    const char* what;
    std::string target;
    std::function<void()> apply;
    std::function<bool(const std::string& body)> shows;
  };
  // The changes add up on one server, so their order matters. The clock only goes forward, from
  // 12:00 to 15:01, 15:30 and 22:01, and the pairing comes after the switch to the app style,
  // whose props alone have "pairs". The closing minute 15:00 still belongs to the schedule, hence
  // 15:01.
  const Change changes[] = {
      {"price", page,
       [&] {
         // The stored dish is read back and changed in one field, so nothing but the price can
         // explain a new page.
         store::MenuItem item = st.Areas().menu.Item(casa.ID, salada);
         item.PriceCents = 2500;
         st.Areas().menu.UpdateItem(casa.ID, item, true);
       },
       [&](const std::string& b) { return entry(b, salada)["priceCents"] == 2500; }},
      {"sold-out switch", page, [&] { st.Areas().menuData.SetItemStock(casa.ID, suco, 0); },
       [&](const std::string& b) { return entry(b, suco).contains("soldOut"); }},
      {"availability switch", page, [&] { st.Areas().menu.SetItemAvailable(casa.ID, agua, false); },
       [&](const std::string& b) { return entry(b, agua)["available"] == false; }},
      {"category name", page, [&] { st.Areas().menu.RenameCategory(casa.ID, bebidas, "Drinks"); },
       [&](const std::string& b) { return b.find("<h2>Drinks</h2>") != std::string::npos; }},
      {"translation", english,
       [&] {
         st.Areas().translations.SaveTranslations(casa.ID, "en", {{{"item", burger, "name"}, "Big burger"}});
       },
       [&](const std::string& b) { return entry(b, burger)["name"] == "Big burger"; }},
      {"setting", page, [&] { settings([](store::Settings& s) { s.OrdersMaxItems = 7; }); },
       [&](const std::string& b) { return props(b)["maxItems"] == 7; }},
      {"setting text", page, [&] { settings([](store::Settings& s) { s.AllergenNotice = "Pergunte ao garçom."; }); },
       [&](const std::string& b) { return b.find("Pergunte ao garçom.") != std::string::npos; }},
      {"establishment name", page, [&] { st.Areas().establishments.UpdateEstablishmentName(casa.ID, "Casa Nova"); },
       [&](const std::string& b) { return b.find("Casa Nova") != std::string::npos; }},
      {"tag name", page,
       [&] {
         // The test creates no tag of its own: one named "Novo" has to be among the
         // establishment's tags, or nothing would be renamed and the change would not show.
         for (store::MenuTag t : st.Areas().menuExtras.MenuTags(casa.ID)) {
           if (t.Name != "Novo") continue;
           t.Name = "Novidade";
           st.Areas().menuExtras.SaveMenuTag(casa.ID, t);
         }
       },
       [&](const std::string& b) { return b.find("Novidade") != std::string::npos; }},
      {"option price", page,
       [&] {
         store::MenuItem item = st.Areas().menu.Item(casa.ID, burger);
         for (store::MenuOption& o : item.Options) {
           if (o.Name == "Queijo") o.PriceDeltaCents = 450;
         }
         st.Areas().menu.UpdateItem(casa.ID, item, true);
       },
       [&](const std::string& b) {
         const nlohmann::json options = entry(b, burger).value("options", nlohmann::json::array());
         for (const auto& o : options) {
           if (o["name"] == "Queijo") return o["priceDeltaCents"] == 450;
         }
         return false;
       }},
      {"allergen", page,
       [&] {
         store::MenuItem item = st.Areas().menu.Item(casa.ID, salada);
         item.Allergens = {{"eggs", "contains"}};
         st.Areas().menu.UpdateItem(casa.ID, item, true);
       },
       [&](const std::string& b) { return entry(b, salada).contains("allergenText"); }},
      {"new dish", page, [&] { latte = create({.CategoryID = bebidas, .Name = "Café", .PriceCents = 700}); },
       [&](const std::string& b) { return latte != 0 && !entry(b, latte).is_null(); }},
      {"category hours", page,
       [&] {
         // The clock is on a Monday, so Bebidas is closed from here on. The later changes to its
         // dishes check the price and whether they are listed, not whether they are available.
         st.Areas().menuData.SetCategorySchedule(casa.ID, bebidas, store::MenuSchedule{.Days = 1});  // Sundays
       },
       [&](const std::string& b) { return entry(b, cha)["available"] == false; }},
      {"schedule boundary", page, [&] { at(monday + 3h + 1min); },  // 15:01
       [&](const std::string& b) { return entry(b, burger)["available"] == false; }},
      {"promotion window", page, [&] { at(monday + 3h + 30min); },  // 15:30
       [&](const std::string& b) { return entry(b, cha)["priceCents"] == 600; }},
      {"presentation style", page, [&] { settings([](store::Settings& s) { s.MenuStyle = "app"; }); },
       [&](const std::string& b) { return appProps(b).is_object(); }},
      {"pairing", page, [&] { st.Areas().menuPairings.SetItemPairings(casa.ID, burger, {salada}); },
       [&](const std::string& b) { return entry(b, burger).contains("pairs"); }},
      {"opening hours", page,
       [&] {
         // Changes Tuesday's row while it is Monday, so today's line stays the same. The page must
         // be renewed even so, because the props list the hours of the whole week.
         settings([](store::Settings& s) {
           for (store::OpeningHour& h : s.OpeningHours) {
             if (h.Weekday == 2) h.Opens = "09:00";
           }
         });
       },
       [&](const std::string& b) {
         const nlohmann::json app = appProps(b);
         if (!app.is_object()) return false;
         for (const auto& h : app["opening"]["hours"]) {
           if (h["weekday"] == 2) return h["opens"] == "09:00";
         }
         return false;
       }},
      {"dish removed", page, [&] { st.Areas().menu.DeleteItem(casa.ID, latte); },
       [&](const std::string& b) { return entry(b, latte).is_null(); }},
      {"opening hours boundary", page, [&] { at(monday + 10h + 1min); },  // 22:01
       [&](const std::string& b) {
         // Both texts are checked, so a page with neither chip or with both cannot pass.
         return appProps(b).is_object() && b.find("Aberto agora") == std::string::npos &&
                b.find("Fechado agora") != std::string::npos;
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 2; ++i) {  // rendered, then served as kept
      const auto res = get(c.target);
      ASSERT_EQ(res.status, 200);
      // Shows that the change is not there already, and the second round leaves a kept page behind
      // that the change has to replace.
      EXPECT_FALSE(c.shows(res.body));
    }
    c.apply();
    const auto res = get(c.target);
    ASSERT_EQ(res.status, 200);
    EXPECT_TRUE(c.shows(res.body));
  }

  // A kept app page carries the time of its own answer; it is the page a
  // fresh rendering gives.
  const auto kept = get(page);
  // Two seconds later nothing has turned, so the kept page may be used again, but the time in it
  // must be that of the new answer.
  at(monday + 10h + 1min + 2s);
  const auto later = get(page);
  EXPECT_EQ(appProps(later.body)["opening"]["serverTime"], "2026-03-03T01:01:02Z");
  std::string expected = kept.body;
  const std::string was = "2026-03-03T01:01:00Z";
  // The search starts at "serverTime", so just that one value is replaced. The rest has to match
  // byte for byte.
  expected.replace(expected.find(was, expected.find("serverTime")), was.size(), "2026-03-03T01:01:02Z");
  EXPECT_EQ(later.body, expected);
  // The checks on the content would also pass if each page were rendered afresh; this one proves
  // that pages really came from the cache.
  EXPECT_GT(web::testing::Owned<publicMenuContext>(*srv).pages.counts().hits, 10u);
  // Asked with gzip, as phones ask, the kept page comes compressed in
  // advance, with this answer's time in it: the same bytes once inflated.
  at(monday + 10h + 1min + 3s);
  const auto zipped = get(page, "Accept-Encoding: gzip\r\n");
  ASSERT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.header.Get("Vary"), "Accept-Encoding");
  // 20 is the length of such a time text. The time must be right inside the compressed answer too,
  // although most of it was compressed beforehand.
  expected.replace(expected.find("2026-03-03T01:01:02Z", expected.find("serverTime")), 20, "2026-03-03T01:01:03Z");
  EXPECT_EQ(gunzip(zipped.body), expected);
}

// The same request again, with nothing written since, is the same answer
// from memory, charge notices included, with the page cache not asked; after
// a write the page is asked for again. (Marked as prefetches, so that no view
// count writes in between.)
TEST_F(publicMenuTest, TheSameRequestAgainIsAnsweredFromMemoryUntilAWrite) {
  settings([](store::Settings& s) {
    s.OrdersEnabled = true;
    s.BillsEnabled = true;
    // 1000 here is the 10% of the charge notice below, which the answer from memory must carry as
    // well.
    s.ServicePercentBP = 1000;
  });
  Start();
  at(std::chrono::sys_days{std::chrono::March / 2 / 2026} + 15h);
  const menuPageCache& pages = web::testing::Owned<publicMenuContext>(*srv).pages;
  // Hits and misses together grow whenever the page cache is asked, whatever it finds. An
  // unchanged sum therefore means that the answer came from the memo in front of it.
  const auto asked = [&] { return pages.counts().hits + pages.counts().misses; };
  const std::string prefetch = "Sec-Purpose: prefetch\r\n";

  const auto first = get(tablePage(), prefetch);
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("A taxa de serviço de 10% é opcional."), std::string::npos);
  // Asked again, the same answer comes from memory, the page cache not
  // asked (a job of the server may commit in between: then once more).
  bool fromMemory = false;
  // The answer is compared in each round, also when the page cache gave it, so both ways must
  // agree on body and headers. The limit of 20 ends the test if the memo never answers.
  for (int i = 0; i < 20 && !fromMemory; ++i) {
    const std::uint64_t before = asked();
    const auto again = get(tablePage(), prefetch);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header.Get("Cache-Control"), first.header.Get("Cache-Control"));
    EXPECT_EQ(again.header.Get("Vary"), first.header.Get("Vary"));
    fromMemory = asked() == before;
  }
  EXPECT_TRUE(fromMemory);
  // Compression is settled per answer: the same answer, gzipped.
  const auto zipped = get(tablePage(), prefetch + "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(zipped.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(zipped.body), first.body);

  settings([](store::Settings& s) { s.OrdersMaxItems = 7; });
  // Read after the write, so that exactly one more question to the page cache can be expected: the
  // commit has made the remembered answer unusable.
  const std::uint64_t before = asked();
  const auto changed = get(tablePage(), prefetch);
  EXPECT_EQ(asked(), before + 1);
  EXPECT_EQ(orderProps(changed.body)["maxItems"], 7);
}

// A page counts with its key: "a" has 1+59 = 60 bytes, "b" and "c" have 1+29 = 30 each. The third
// would make 120 with a budget of 100, so one page must go, and that brings the sum back to 90.
TEST(MenuPageCache, DropsTheLeastRecentlyUsedPagesPastItsBudget) {
  menuPageCache cache(100);
  const auto page = [](std::size_t bytes) {
    auto p = std::make_shared<menuCachedPage>();
    p->body.assign(bytes, 'x');
    return p;
  };
  cache.Put("a", page(59));  // 60 bytes with its key
  cache.Put("b", page(29));
  // More than a check: finding "a" marks it as used, which makes "b" the next to be dropped.
  // Without this line "a" would go instead.
  ASSERT_NE(cache.Find("a"), nullptr);  // b is now the oldest used
  cache.Put("c", page(29));
  EXPECT_NE(cache.Find("a"), nullptr);
  EXPECT_EQ(cache.Find("b"), nullptr);
  EXPECT_NE(cache.Find("c"), nullptr);
  cache.Put("d", page(200));  // larger than the whole budget: not kept, nothing dropped
  EXPECT_EQ(cache.Find("d"), nullptr);
  EXPECT_NE(cache.Find("a"), nullptr);
  // "a" with 60 and "c" with 30. The page of 200 bytes that was refused has left no trace in the
  // sum.
  EXPECT_EQ(cache.counts().bytes, 90u);

  // Keys written from different values never meet.
  menuPageKey one, two;
  // Joined plainly, both keys would read "abc". The key has to record where each text ends, or two
  // different requests could share a page.
  one.Text("ab");
  one.Text("c");
  two.Text("a");
  two.Text("bc");
  EXPECT_NE(one.str(), two.str());
}

// An answer is given again to exactly the same request only, and only while
// nothing was committed since, within its second and while its page holds
// and is kept; the request's text tells cookies, languages and a secure
// connection apart.
TEST(MenuAnswerMemo, GivesAnAnswerAgainOnlyToTheSameRequestWhileNothingChanged) {
  using namespace std::chrono_literals;
  const store::Time t0 = std::chrono::sys_days{std::chrono::March / 2 / 2026} + 15h;
  // `life` is the time from rendering to expiry, so a page's end can be put before or after the
  // memo's own second.
  const auto page = [&](std::chrono::milliseconds life) {
    auto p = std::make_shared<menuCachedPage>();
    p->renderedAt = t0;
    p->expiresAt = t0 + life;
    return p;
  };
  httpd::Request r;
  r.method = "GET";
  r.target = "/cardapio/casa";
  const std::string text = menuAnswerMemo::RequestText(r, false);

  menuAnswerMemo memo;
  // The test holds the page in the place of the page cache. The memo must not keep it alive, which
  // the reset further down proves.
  std::shared_ptr<menuCachedPage> kept = page(10min);  // as the page cache would keep it
  memo.Put(text, {.page = kept, .cacheControl = "private, max-age=60", .notices = "n", .commits = 7, .givenAt = t0});
  // Still within the second, by one millisecond; the full second below is already too late.
  const std::optional<menuKeptAnswer> again = memo.Find(text, 7, t0 + 999ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cacheControl, "private, max-age=60");
  EXPECT_EQ(again->notices, "n");
  EXPECT_FALSE(memo.Find(text, 8, t0 + 1ms));  // a commit since
  EXPECT_FALSE(memo.Find(text, 7, t0 + 1s));   // past its second
  EXPECT_FALSE(memo.Find(text, 7, t0 - 1ms));  // a clock set back
  kept = page(500ms);
  // Put under the same text, so it takes the place of the first answer. Its page ends after half a
  // second, and the earlier of the two limits must win.
  memo.Put(text, {.page = kept, .commits = 7, .givenAt = t0});
  EXPECT_TRUE(memo.Find(text, 7, t0 + 499ms));
  EXPECT_FALSE(memo.Find(text, 7, t0 + 500ms));  // its page no longer holds
  kept.reset();  // the page cache dropped the page: the memo does not keep it
  // The text, the commit count and the time would all allow the answer, so only the dropped page
  // can be the reason for finding nothing.
  EXPECT_FALSE(memo.Find(text, 7, t0 + 1ms));

  // The starting request and five variants, each different in one point: secure connection,
  // target, cookie, accepted language and method.
  std::vector<std::string> texts{text, menuAnswerMemo::RequestText(r, true)};
  httpd::Request other = r;
  other.target = "/cardapio/casa?lang=en";
  texts.push_back(menuAnswerMemo::RequestText(other, false));
  httpd::Request cookie = r;
  cookie.header.Add("Cookie", "corvanel-sidebar=collapsed");
  texts.push_back(menuAnswerMemo::RequestText(cookie, false));
  httpd::Request lang = r;
  lang.header.Add("Accept-Language", "en");
  texts.push_back(menuAnswerMemo::RequestText(lang, false));
  httpd::Request head = r;
  head.method = "HEAD";
  texts.push_back(menuAnswerMemo::RequestText(head, false));
  // Sorting puts equal texts next to each other, so finding no equal neighbours means that the six
  // are all different.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
}

// A menu for the expiry cases: one section per schedule, one item per
// promotion window.
std::vector<store::MenuSection> expiryMenu(const std::vector<std::optional<store::MenuSchedule>>& schedules,
                                           const std::vector<std::pair<std::string, std::string>>& promotions) {
  std::vector<store::MenuSection> sections;
  for (const auto& schedule : schedules) {
    store::MenuSection s;
    s.Category.Schedule = schedule;
    sections.push_back(std::move(s));
  }
  // Promotions need a section to live in, so a menu without schedules still gets one, with no
  // schedule of its own.
  if (sections.empty()) sections.emplace_back();
  for (const auto& [from, until] : promotions) {
    store::MenuItem item{.PriceCents = 1000};
    item.PromoPriceCents = 800;
    item.PromoFrom = from;
    item.PromoUntil = until;
    // The dishes all go into the first section. Outside their windows they cost 1000 and inside
    // 800, so a turn of a promotion shows as a change of price.
    sections.front().Items.push_back(std::move(item));
  }
  return sections;
}

// An empty list of hours leaves the opening times out of the case, so only schedules and
// promotions can set the expiry.
store::Settings expirySettings(std::string zone, const std::vector<store::OpeningHour>& hours) {
  store::Settings st;
  st.Timezone = std::move(zone);
  st.OpeningHours = hours;
  return st;
}

// The index equals the weekday, Sunday being 0, so a test may change a single day by its index
// afterwards.
std::vector<store::OpeningHour> everyDay(const char* opens, const char* closes) {
  std::vector<store::OpeningHour> hours;
  for (int d = 0; d < 7; ++d) hours.push_back({d, opens, closes, false});
  return hours;
}

// Each case fixes an instant of rendering and names the moment from which the page could look
// different. The times are in UTC: São Paulo is three hours behind, New York five before its
// change on 8 March and four after it.
TEST(MenuPageExpiry, IsTheNextInstantAScheduleAPromotionOrTheOpeningHoursTurn) {
  const store::MenuSchedule lunch{.Days = 2, .Opens = "11:00", .Closes = "15:00"};  // Mondays
  const store::MenuSchedule mondays{.Days = 2};
  const store::MenuSchedule night{.Days = 127, .Opens = "18:00", .Closes = "02:00"};
  using Promotions = std::vector<std::pair<std::string, std::string>>;
  // `want` empty: never.
  const auto expect = [](const char* what, const char* now, const store::Settings& st,
                         std::vector<std::optional<store::MenuSchedule>> schedules, const Promotions& promotions,
                         bool app, const char* want) {
    SCOPED_TRACE(what);
    const store::Time got = menuPageExpiry(*store::ParseInstant(now), st, expiryMenu(schedules, promotions), app);
    // Compared as texts so that a failure shows readable times. A page that depends on no time
    // gets the largest instant there is.
    EXPECT_EQ(store::FormatTime(got),
              *want ? store::FormatTime(*store::ParseInstant(want)) : store::FormatTime(store::Time::max()));
  };
  const store::Settings sp = expirySettings("America/Sao_Paulo", {});  // UTC-3 all year
  const store::Settings spHours = expirySettings("America/Sao_Paulo", everyDay("11:00", "22:00"));
  const store::Settings ny = expirySettings("America/New_York", {});
  const char* monday = "2026-03-02T15:00:00Z";  // 12:00 in São Paulo

  expect("nothing depends on the time", monday, spHours, {}, {}, false, "");
  // The closing minute still counts as inside: the window ends at 15:00 local, 18:00 UTC, and the
  // page turns at 18:01. The next case starts within that minute and expects the same end.
  expect("the minute after the closing one", monday, sp, {lunch}, {}, false, "2026-03-02T18:01:00Z");
  expect("inside the closing minute", "2026-03-02T18:00:30.250Z", sp, {lunch}, {}, false, "2026-03-02T18:01:00Z");
  // Opening gets no extra minute: 11:00 local is 14:00 UTC, exactly.
  expect("the opening minute", "2026-03-02T12:00:00Z", sp, {lunch}, {}, false, "2026-03-02T14:00:00Z");
  // A schedule with days but no hours turns when the local day does, at 03:00 UTC.
  expect("a day mask turns at midnight", monday, sp, {mondays}, {}, false, "2026-03-03T03:00:00Z");
  // At noon last night's window is over, so the next turn is tonight's opening at 18:00 local,
  // 21:00 UTC.
  expect("a window past midnight", monday, sp, {night}, {}, false, "2026-03-02T21:00:00Z");
  // Promotions are kept to the fraction of a second and not rounded to a minute, unlike the
  // schedules.
  expect("a promotion's start", monday, sp, {}, {{"2026-03-02T16:30:00.5Z", "2026-03-10T00:00:00Z"}}, false,
         "2026-03-02T16:30:00.500Z");
  // The end is written with its own offset: 17:00 at -03:00 is 20:00 UTC. It applies at that very
  // instant, without the extra minute of a closing time.
  expect("a running promotion's end", monday, sp, {}, {{"2026-03-01T00:00:00Z", "2026-03-02T17:00:00-03:00"}}, false,
         "2026-03-02T20:00:00Z");
  // The blank in place of the "T" makes the start unreadable, and such a promotion sets no expiry.
  // The reversed window below sets none either.
  expect("an unreadable promotion", monday, sp, {}, {{"2026-03-02 16:30", "2026-03-10T00:00:00Z"}}, false, "");
  expect("a reversed promotion", monday, sp, {}, {{"2026-03-05T00:00:00Z", "2026-03-04T00:00:00Z"}}, false, "");
  // Closing at 22:00 local means that the chip turns at 22:01, which is 01:01 UTC on the next day.
  expect("the app page's closing minute", monday, spHours, {}, {}, true, "2026-03-03T01:01:00Z");
  // Both days are closed, so the house does not open or close here. The page still ends at local
  // midnight, because its line about today's hours belongs to the day.
  expect("the app page's next day", monday,
         expirySettings("America/Sao_Paulo", {{1, "11:00", "22:00", true}, {2, "11:00", "22:00", true}}), {}, {}, true,
         "2026-03-03T03:00:00Z");
  // Has the same opening hours as the app case, but on the classic page only the category's change
  // of day counts.
  expect("the opening hours only count on the app page", monday, spHours, {mondays}, {}, false, "2026-03-03T03:00:00Z");
  // New York moves to summer time on 2026-03-08 at 07:00 UTC (02:00 local).
  expect("an offset change comes first", "2026-03-08T05:30:00Z", ny, {mondays}, {}, false, "2026-03-08T07:00:00Z");
  // At 07:00 UTC the offset has just become four hours, so 11:00 local is 15:00 UTC, not 16:00. It
  // is a Sunday and the schedule is for Mondays: the expiry may come sooner than a real change,
  // which costs one more rendering, but must not come later.
  expect("minutes are counted on the new offset", "2026-03-08T07:00:00Z", ny, {lunch}, {}, false,
         "2026-03-08T15:00:00Z");
}

TEST(MenuPageExpiry, AnOffsetHoldsUntilItsZoneChangesIt) {
  const timezone::Zone ny = *timezone::Zone::Load("America/New_York");
  const auto until = [&](const char* now, const char* limit) {
    return store::FormatTime(offsetHoldsUntil(*store::ParseInstant(now), ny, *store::ParseInstant(limit)));
  };
  // New York moves to summer time on 2026-03-08 at 07:00 UTC and back on
  // 2026-11-01 at 06:00 UTC.
  EXPECT_EQ(until("2026-03-07T12:00:00Z", "2026-03-08T12:00:00Z"), "2026-03-08T07:00:00Z");
  // Half a second before the change the answer is still the exact instant of the change, not a
  // rounded neighbour.
  EXPECT_EQ(until("2026-03-08T06:59:59.500Z", "2026-03-09T00:00:00Z"), "2026-03-08T07:00:00Z");
  EXPECT_EQ(until("2026-10-31T12:00:00Z", "2026-11-01T12:00:00Z"), "2026-11-01T06:00:00Z");
  // At the instant of the change the new offset already holds, and no other change follows within
  // the day, so the limit itself comes back.
  EXPECT_EQ(until("2026-03-08T07:00:00Z", "2026-03-09T07:00:00Z"), "2026-03-09T07:00:00Z");
}

// Whatever the schedules, opening hours, zone and instant, nothing the menu
// clock decides changes before the expiry: every minute up to it reads as
// the instant of the rendering.
TEST(MenuPageExpiry, NothingTheMenuClockDecidesChangesBeforeIt) {
  // By the mask's bits: Monday to Wednesday at lunch, Saturday and Sunday over midnight, and
  // Friday without hours. Together they give turns within a day, across midnight and at midnight.
  const std::vector<std::optional<store::MenuSchedule>> schedules = {
      store::MenuSchedule{.Days = 2 | 4 | 8, .Opens = "11:30", .Closes = "14:45"},
      store::MenuSchedule{.Days = 64 | 1, .Opens = "19:00", .Closes = "01:30"},
      store::MenuSchedule{.Days = 32},
  };
  // The first promotion ends 30 seconds into a minute and the second starts half a second before
  // New York changes its offset, so turns also fall between whole minutes.
  const std::vector<std::pair<std::string, std::string>> promotions = {
      {"2026-03-06T20:15:00Z", "2026-03-07T02:00:30Z"}, {"2026-03-08T06:59:59.5Z", "2026-03-09T12:00:00Z"}};
  std::vector<store::OpeningHour> hours = everyDay("10:00", "23:00");
  // Friday is open past midnight, and Sunday, index 0, is closed. The opening state and today's
  // line thus change at different moments.
  hours[5] = {5, "18:00", "02:00", false};
  hours[0].Closed = true;
  for (const char* zoneName : {"America/Sao_Paulo", "America/New_York", ""}) {
    SCOPED_TRACE(zoneName);
    const store::Settings st = expirySettings(zoneName, hours);
    const timezone::Zone scheduleZone = store::ScheduleLocation(st.Timezone);
    const std::vector<store::MenuSection> sections = expiryMenu(schedules, promotions);
    // Puts into one text what the clock decides: which sections are open, the price of each dish,
    // the opening state with its label, and today's hours. Two instants with equal texts would
    // give the same page apart from its own time.
    const auto state = [&](store::Time t) {
      std::string out;
      for (const store::MenuSection& s : sections) out += s.Category.Schedule->Contains(t, &scheduleZone) ? '1' : '0';
      for (const store::MenuItem& item : sections.front().Items) out += std::to_string(item.EffectivePrice(t)) + ",";
      const auto [open, label] = guest::openingState(t, st);
      return out + (open ? "open " : "closed ") + label + " " + appOpeningTodayIn("pt-BR", t, st);
    };
    // Renderings from Friday to Monday, across New York's change of offset.
    const store::Time first = *store::ParseInstant("2026-03-06T00:00:00Z");
    // The uneven step lands each rendering on another minute, second and fraction. Over the 96
    // hours that makes 31 renderings for each zone.
    for (store::Time now = first; now < first + 96h; now += 3h + 7min + 4321ms) {
      const store::Time expiry = menuPageExpiry(now, st, sections, true);
      // Must be later than the rendering, or a kept page would be out of date at once.
      ASSERT_GT(expiry, now);
      const std::string was = state(now);
      // A far expiry is followed for 26 hours only, which is longer than a day and still keeps the
      // walk by minutes short.
      const store::Time end = std::min(expiry, now + 26h);
      // Starts at the next whole minute and goes by minutes, because schedules and opening hours
      // turn on whole minutes.
      for (store::Time t = std::chrono::ceil<std::chrono::minutes>(now); t < end; t += 1min) {
        ASSERT_EQ(state(t), was) << "rendered " << store::FormatTime(now) << ", read " << store::FormatTime(t);
      }
      // A promotion can turn between two whole minutes, so the last millisecond before the end is
      // read as well.
      ASSERT_EQ(state(end - 1ms), was) << "rendered " << store::FormatTime(now);
    }
  }
}

}  // namespace
}  // namespace corvanel::web::publicmenu
