// The guest's menu page: look-ups and their refusals, the cache rule, the
// page in another language, hours, hiding and promotions at the menu clock,
// the order props, the check-in gate and the web-ordering hooks.

#include "features/publicmenu/public_menu.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/live_testing.h"

namespace corvanel::web {
namespace {

using namespace std::chrono_literals;
using testing::liveServerTest;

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

// The MenuOrder props of a page, or null when it has no island.
nlohmann::json orderProps(const std::string& body) {
  const std::string mark = "data-vue=\"MenuOrder\" data-props=\"";
  const auto at = body.find(mark);
  if (at == std::string::npos) return nullptr;
  const auto start = at + mark.size();
  return nlohmann::json::parse(unescapeHTML(body.substr(start, body.find('"', start) - start)));
}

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

  void SetUp() override {
    liveServerTest::SetUp();
    table = st.Areas().tables.CreateTable(casa.ID, "Mesa 4");
    lanches = st.Areas().menu.CreateCategory(casa.ID, "Lanches").ID;
    bebidas = st.Areas().menu.CreateCategory(casa.ID, "Bebidas").ID;
    store::MenuItem b{.CategoryID = lanches, .Name = "Hambúrguer", .Description = "Pão e carne", .PriceCents = 3000};
    b.Featured = true;
    b.Options = {{.GroupName = "Tamanho", .Name = "Grande", .Kind = "variation", .PriceDeltaCents = 500},
                 {.GroupName = "Tamanho", .Name = "Pequeno", .Kind = "variation"},
                 {.GroupName = "Extras", .Name = "Queijo", .Kind = "addon", .PriceDeltaCents = 300}};
    b.Allergens = {{"wheat", "contains"}, {"milk", "may_contain"}};
    burger = create(b);
    salada = create({.CategoryID = lanches, .Name = "Salada", .PriceCents = 2000});
    suco = create({.CategoryID = bebidas, .Name = "Suco", .PriceCents = 900});
    agua = create({.CategoryID = bebidas, .Name = "Água", .PriceCents = 500});
  }

  std::int64_t create(store::MenuItem item) {
    st.Areas().menu.CreateItem(casa.ID, item);
    return item.ID;
  }
  void settings(const std::function<void(store::Settings&)>& fn) { st.Areas().establishments.UpdateSettings(casa.ID, fn); }
  void at(store::Time t) {
    srv->Service<publicMenu>().now = [t] { return t; };
  }
  httpd::testing::Response get(const std::string& target, const std::string& headers = "") {
    return Do("GET", target, headers);
  }
  std::string tablePage() { return "/m/" + table.PublicToken + "/cardapio"; }
};

TEST_F(publicMenuTest, RefusesMalformedAndUnknownAddressesWithTheUnavailablePage) {
  std::string valid = table.PublicToken;
  std::string upper = valid, zero = valid, one = valid, eight = valid, nine = valid;
  upper[3] = 'A';
  zero[3] = '0';
  one[3] = '1';
  eight[3] = '8';
  nine[3] = '9';
  st.CreateEstablishment("Curto", "ab");
  const std::string sixty = std::string(59, 'a') + "-";
  st.CreateEstablishment("Longo", sixty);
  const store::Table off = st.Areas().tables.CreateTable(casa.ID, "Mesa 9");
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

TEST_F(publicMenuTest, EstablishmentPageListsFeaturedFirstAndIsKeptOnlyWhileNothingVaries) {
  Start();
  auto res = get("/cardapio/casa");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Cache-Control"), "private, max-age=60");
  EXPECT_NE(res.body.find("<title>Cardápio — Corvanel</title>"), std::string::npos);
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
  st.Areas().menuData.SetItemStock(casa.ID, suco, std::nullopt);
  settings([](store::Settings& s) { s.Languages = {"en"}; });
  EXPECT_EQ(get("/cardapio/casa").header.Get("Cache-Control"), "no-store");
}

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
  EXPECT_EQ(b["allergenText"], "Allergens: contains wheat. May contain milk.");
  EXPECT_EQ((*entryOf(props, suco))["nameLang"], "pt-BR");
}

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
  EXPECT_FALSE(props.contains("cartKey"));
  ASSERT_EQ(props["items"].size(), 4u);  // the featured copy is not listed again
  EXPECT_EQ(props["items"][0]["id"], burger);
  EXPECT_EQ(props["items"][3]["id"], agua);

  const nlohmann::json& soldOut = *entryOf(props, suco);
  EXPECT_EQ(soldOut["available"], false);
  EXPECT_EQ(soldOut["soldOut"], true);
  EXPECT_FALSE(soldOut.contains("stock"));
  const nlohmann::json& counted = *entryOf(props, agua);
  EXPECT_EQ(counted["available"], true);
  EXPECT_EQ(counted["stock"], 3);
  EXPECT_FALSE(counted.contains("soldOut"));
  const nlohmann::json& b = *entryOf(props, burger);
  EXPECT_EQ(b["priceCents"], 3000);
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

TEST_F(publicMenuTest, HoursHidingAndPromotionsFollowTheMenuClock) {
  // Lanches only on Mondays from 11:00 to 15:00 (São Paulo); the clock says
  // Tuesday 2026-03-03 20:00 local.
  st.Areas().menuData.SetCategorySchedule(casa.ID, lanches, store::MenuSchedule{.Days = 2, .Opens = "11:00", .Closes = "15:00"});
  store::MenuItem promo{.CategoryID = bebidas, .Name = "Chá", .PriceCents = 800};
  promo.PromoPriceCents = 600;
  promo.PromoFrom = "2026-03-01T00:00:00Z";
  promo.PromoUntil = "2026-04-01T00:00:00Z";
  const std::int64_t cha = create(promo);
  settings([](store::Settings& s) { s.OrdersEnabled = true; });
  Start();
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
  EXPECT_EQ(res.body.substr(featured, firstCategory - featured).find("data-item-id=\"" + std::to_string(cha) + "\""),
            std::string::npos);

  settings([](store::Settings& s) { s.HideUnavailableItems = true; });
  res = get(tablePage());
  EXPECT_EQ(res.body.find("data-item-id=\"" + std::to_string(burger) + "\""), std::string::npos);
  EXPECT_EQ(res.body.find("categoria-" + std::to_string(lanches)), std::string::npos);  // nor its index entry
  EXPECT_EQ(res.body.find("id=\"categoria-0\""), std::string::npos);  // the closed featured dish is not copied
  EXPECT_EQ(orderProps(res.body)["items"].size(), 5u);                // yet the props list every item

  // Inside the hours: Monday 12:00 local.
  at(std::chrono::sys_days{std::chrono::March / 2 / 2026} + 15h);
  res = get(tablePage());
  EXPECT_NE(res.body.find("data-order-add=\"" + std::to_string(burger) + "\""), std::string::npos);
  EXPECT_NE(res.body.find("id=\"categoria-0\""), std::string::npos);
}

TEST_F(publicMenuTest, CheckInGateSendsGuestsWithoutACheckInToTheCheckInPage) {
  settings([](store::Settings& s) {
    s.OrdersEnabled = true;
    s.CustomerAccountsEnabled = true;
  });
  std::optional<menuCustomerSignIn> signIn;
  testing::testModules().push_back([&](Registrar& r) {
    r.Core().Service<publicMenu>().lookupCustomer = [&](Server&, httpd::Request&, std::int64_t) { return signIn; };
  });
  Start();
  testing::testModules().clear();
  const std::string https = kHTTPS;

  auto res = get(tablePage(), https);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header.Get("Location"), "/m/" + table.PublicToken + "/check-in");

  signIn = menuCustomerSignIn{.TableID = table.ID + 1, .CheckInExpiresAt = std::chrono::system_clock::now() + 1h};
  EXPECT_EQ(get(tablePage(), https).status, 303);  // another table
  signIn = menuCustomerSignIn{.TableID = table.ID, .CheckInExpiresAt = std::chrono::system_clock::now() - 1min};
  EXPECT_EQ(get(tablePage(), https).status, 303);  // expired
  signIn = menuCustomerSignIn{.TableID = table.ID, .CheckInExpiresAt = std::chrono::system_clock::now() + 1h};
  EXPECT_EQ(get(tablePage(), https).status, 200);

  signIn.reset();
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
  testing::testModules().push_back([&](Registrar& r) {
    publicMenu& m = r.Core().Service<publicMenu>();
    m.checkoutHook = [&](Server&, httpd::Request&, const store::Establishment&, const store::Settings&) {
      return menuCheckoutAnswer{std::make_shared<nlohmann::ordered_json>(hookProps), open};
    };
    m.noticeProviders.push_back([](Server&, httpd::Request&, const store::Establishment&, const store::Settings&) {
      return std::vector<std::string>{"  Entregamos até 22h. \n", " "};
    });
    m.noticeProviders.push_back([](Server&, httpd::Request&, const store::Establishment&, const store::Settings&) {
      return std::vector<std::string>{"Retire no balcão."};
    });
  });
  Start();
  testing::testModules().clear();

  auto res = get("/cardapio/casa");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  nlohmann::json props = orderProps(res.body);
  ASSERT_TRUE(props.is_object());
  EXPECT_EQ(props["token"], "");
  EXPECT_EQ(props["endpoint"], "");
  EXPECT_EQ(props["requiresPresence"], false);
  EXPECT_EQ(props["checkoutUrl"], "/pedido/casa");
  EXPECT_EQ(props["cartKey"], "corvanel-cart:web:casa");  // the blank one is ignored
  EXPECT_EQ(props["cartReceiptUrl"], "/api/public/cardapio/casa/sacola");
  EXPECT_EQ(props["items"].size(), 4u);
  const auto notice = res.body.find("<p class=\"menu-notice\">Entregamos até 22h.</p>");
  ASSERT_NE(notice, std::string::npos);
  EXPECT_EQ(res.body.find("<p class=\"menu-notice\">", notice + 1), res.body.find("<p class=\"menu-notice\">Retire no balcão.</p>"));
  EXPECT_EQ(res.body.find("<p class=\"menu-notice\"></p>"), std::string::npos);

  hookProps["cartKey"] = "minha-sacola";
  EXPECT_EQ(orderProps(get("/cardapio/casa").body)["cartKey"], "minha-sacola");
  hookProps["checkoutUrl"] = "//evil.example/pedido";
  EXPECT_EQ(orderProps(get("/cardapio/casa").body), nullptr);
  hookProps["checkoutUrl"] = "/pedido/casa";
  open = false;
  res = get("/cardapio/casa");
  EXPECT_EQ(orderProps(res.body), nullptr);
  EXPECT_EQ(res.header.Get("Cache-Control"), "private, max-age=60");
}

}  // namespace
}  // namespace corvanel::web
