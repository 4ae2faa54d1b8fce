// Customer accounts through the real server: the account and check-in page
// with its cookies, refusals and limiters, and the gate of table orders, the
// table menu and web orders.

#include "features/customers/customers.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codec/sha256.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "testing/web/owned.h"
#include "weborders/weborder_events.h"

namespace corvanel::web::customers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kJSON = "Content-Type: application/json\r\n";
constexpr const char* kPhone = "(11) 98765-4321";
constexpr const char* kDigits = "11987654321";
constexpr const char* kPassword = "segredo8";
// A Tuesday, 12:00 in São Paulo.
const store::Time kT0 = std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + 15h;

// What a browser keeps: the cookies the server set, sent back with every
// request.
struct browser {
  std::map<std::string, std::string> cookies;
  std::string header() const {
    if (cookies.empty()) return "";
    std::string h = "Cookie: ";
    for (const auto& [k, v] : cookies) h += k + "=" + v + "; ";
    return h + "\r\n";
  }
  void keep(const httpd::testing::Response& res) {
    for (std::string_view set : res.header.Values("Set-Cookie")) {
      const std::string s(set.substr(0, set.find(';')));
      const std::size_t eq = s.find('=');
      const std::string name = s.substr(0, eq), value = s.substr(eq + 1);
      if (value.empty() || set.find("Max-Age=0") != std::string_view::npos) {
        cookies.erase(name);
      } else {
        cookies[name] = value;
      }
    }
  }
};

// The Set-Cookie header of the named cookie, or "".
std::string setCookie(const httpd::testing::Response& res, std::string_view name) {
  for (std::string_view set : res.header.Values("Set-Cookie")) {
    if (set.substr(0, name.size() + 1) == std::string(name) + "=") return std::string(set);
  }
  return "";
}

std::string formEscape(std::string_view s) { return httpd::QueryEscape(s); }

class CustomersTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    envClock.Set(kT0);
    tableA = st.tables.CreateTable(casa.ID, "Mesa A");
    tableB = st.tables.CreateTable(casa.ID, "Mesa B");
    settings([](store::Settings& s) {
      s.OrdersEnabled = true;
      s.CustomerAccountsEnabled = true;
    });
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(casa.ID) + ", 'Pratos')");
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" +
         std::to_string(casa.ID) + ", (SELECT MAX(id) FROM menu_categories), 'Pastel', 500)");
    item = scalar("SELECT MAX(id) FROM menu_items");
  }

  template <class F>
  void settings(F change) {
    st.establishments.UpdateSettings(casa.ID, change);
  }
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::int64_t scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  std::string text(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getString(); }
  customersContext& context() { return web::testing::Owned<customersContext>(*srv); }

  std::string checkIn(const store::Table& t) { return "/m/" + t.PublicToken + "/check-in"; }

  // A request over HTTPS (through the trusted proxy) from `address`.
  httpd::testing::Response get(browser& b, const std::string& path, const std::string& extra = "") {
    auto res = Do("GET", path, std::string(kHTTPS) + b.header() + extra);
    b.keep(res);
    return res;
  }
  // A form post carrying the page's form token (a GET first when the browser
  // has none).
  httpd::testing::Response post(browser& b, const std::string& path, const std::string& form,
                                const std::string& extra = "") {
    if (!b.cookies.count("corvanel_customer_form")) get(b, path);
    const std::string body = "csrf_token=" + b.cookies["corvanel_customer_form"] + "&" + form;
    auto res = Do("POST", path, std::string(kHTTPS) + kForm + b.header() + extra, body);
    b.keep(res);
    return res;
  }
  std::string registerForm(const std::string& phone = kPhone, const std::string& password = kPassword,
                           const std::string& name = "Ana") {
    return "action=register&name=" + formEscape(name) + "&phone=" + formEscape(phone) +
           "&password=" + formEscape(password);
  }
  std::string loginForm(const std::string& phone = kPhone, const std::string& password = kPassword) {
    return "action=login&phone=" + formEscape(phone) + "&password=" + formEscape(password);
  }
  // A browser signed in to a new account of `phone`.
  browser signedIn(const std::string& phone = kPhone) {
    browser b;
    EXPECT_EQ(post(b, "/cliente/casa", registerForm(phone)).status, 303);
    EXPECT_TRUE(b.cookies.count("corvanel_customer"));
    return b;
  }
  httpd::testing::Response order(browser& b, const store::Table& t, const std::string& extra = "") {
    auto res =
        Do("POST", "/api/public/m/" + t.PublicToken + "/orders", std::string(kHTTPS) + kJSON + b.header() + extra,
           R"({"items":[{"itemId":)" + std::to_string(item) + R"(,"quantity":1}]})");
    b.keep(res);
    return res;
  }
  // Web orders for pickup, paid in cash on arrival (before Start()).
  void enableWebOrders() {
    exec(R"(UPDATE establishments SET settings_json = json_patch(settings_json, '{"web_orders_enabled":true,)"
         R"("web_orders_pickup":true,"web_orders_pay_cash":true,"web_orders_require_accept":true}') WHERE id = )" +
         std::to_string(casa.ID));
  }
  // A pickup web order of one item, in cash, under `name` and `phone`.
  json webSubmission(const std::string& name, const std::string& phone) const {
    return json{
        {"mode", "pickup"},
        {"items", {{{"itemId", item}, {"quantity", 1}, {"optionIds", json::array()}, {"note", ""}, {"cartId", ""}}}},
        {"note", ""},
        {"name", name},
        {"phone", phone},
        {"address", {{"street", ""}, {"number", ""}, {"complement", ""}, {"reference", ""}, {"districtId", 0}}},
        {"payment", {{"method", "cash"}, {"changeForCents", nullptr}}},
        {"consent", true},
        {"expectedTotalCents", 500}};
  }

  store::Table tableA, tableB;
  std::int64_t item = 0;
};

TEST_F(CustomersTest, TheRoutesAreAPlain404WhereThePageMustNotBeSeen) {
  Start();
  browser b;
  store::Table inactive = st.tables.CreateTable(casa.ID, "Mesa C");
  exec("UPDATE tables SET active = 0 WHERE id = " + std::to_string(inactive.ID));
  std::string upper = tableA.PublicToken;
  upper[0] = 'A';
  std::string eight = tableA.PublicToken;
  eight[0] = '8';
  for (const std::string& path : {"/m/" + tableA.PublicToken.substr(1) + "/check-in", "/m/" + upper + "/check-in",
                                  "/m/" + eight + "/check-in", checkIn(inactive), std::string("/cliente/nenhuma")}) {
    for (const char* method : {"GET", "POST"}) {
      auto res = Do(method, path, kHTTPS);
      EXPECT_EQ(res.status, 404) << method << " " << path;
      EXPECT_EQ(res.body, "404 page not found\n") << method << " " << path;
    }
  }
  // Orders off: the table's page goes, the account page stays.
  settings([](store::Settings& s) { s.OrdersEnabled = false; });
  EXPECT_EQ(get(b, checkIn(tableA)).status, 404);
  EXPECT_EQ(get(b, "/cliente/casa").status, 200);
  // Accounts off: all four routes.
  settings([](store::Settings& s) {
    s.OrdersEnabled = true;
    s.CustomerAccountsEnabled = false;
  });
  for (const std::string& path : {checkIn(tableA), std::string("/cliente/casa")}) {
    EXPECT_EQ(get(b, path).status, 404) << path;
    EXPECT_EQ(Do("POST", path, std::string(kHTTPS) + kForm, "action=login").status, 404) << path;
  }
}

TEST_F(CustomersTest, RegistrationLoginAndLogout) {
  Start();
  browser b;
  auto page = get(b, "/cliente/casa");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(page.header.Get("Referrer-Policy"), "no-referrer");
  for (const char* want : {"Minha conta", "Já tenho conta", "Criar conta", "Como tratamos os seus dados",
                           "href=\"/privacidade/casa\"", "<title>Conta de cliente"}) {
    EXPECT_NE(page.body.find(want), std::string::npos) << want;
  }
  const std::string form = setCookie(page, "corvanel_customer_form");
  EXPECT_EQ(b.cookies["corvanel_customer_form"].size(), 43u);
  for (const char* attr : {"Path=/", "Max-Age=1800", "HttpOnly", "Secure", "SameSite=Lax"}) {
    EXPECT_NE(form.find(attr), std::string::npos) << attr << " in " << form;
  }
  EXPECT_NE(page.body.find("value=\"" + b.cookies["corvanel_customer_form"] + "\""), std::string::npos);

  auto reg = post(b, "/cliente/casa", registerForm());
  ASSERT_EQ(reg.status, 303) << reg.body;
  EXPECT_EQ(reg.header.Get("Location"), "/cliente/casa");
  const std::string session = setCookie(reg, "corvanel_customer");
  EXPECT_NE(session.find("Max-Age=2592000"), std::string::npos) << session;
  EXPECT_NE(session.find("HttpOnly"), std::string::npos);
  const std::string token = b.cookies["corvanel_customer"];
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(text("SELECT phone || '|' || substr(password_hash, 1, 4) FROM customer_accounts"),
            std::string(kDigits) + "|$2b$");
  EXPECT_EQ(text("SELECT token_hash FROM customer_account_sessions"), codec::Sha256Hex(token));
  EXPECT_EQ(text("SELECT expires_at FROM customer_account_sessions"), "2027-07-15T15:00:00.000Z");

  // The account's phone is shown as people write it, never as stored.
  auto mine = get(b, "/cliente/casa");
  EXPECT_NE(mine.body.find("<p class=\"customer-phone\">" + std::string(kPhone) + "</p>"), std::string::npos);
  EXPECT_EQ(mine.body.find(kDigits), std::string::npos);
  EXPECT_NE(mine.body.find("Sair da conta"), std::string::npos);
  EXPECT_NE(mine.body.find("href=\"/cardapio/casa\""), std::string::npos);

  // A signed-in guest may not sign in again, and nothing is counted.
  auto again = post(b, "/cliente/casa", registerForm("(11) 3333-4444"));
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("Saia da conta atual para entrar com outro telefone."), std::string::npos);
  EXPECT_EQ(context().byAddress.size(), 1u);

  auto out = post(b, "/cliente/casa", "action=logout");
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header.Get("Location"), "/cliente/casa");
  EXPECT_NE(setCookie(out, "corvanel_customer").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_account_sessions"), 0);

  // Logged out: the same phone cannot register again; a wrong password and
  // an unknown phone read the same.
  auto dup = post(b, "/cliente/casa", registerForm());
  EXPECT_EQ(dup.status, 409);
  EXPECT_NE(dup.body.find("Já existe uma conta com este telefone. Entre com sua senha."), std::string::npos);
  for (const std::string& f : {loginForm(kPhone, "errada123"), loginForm("(21) 98765-4321")}) {
    auto bad = post(b, "/cliente/casa", f);
    EXPECT_EQ(bad.status, 401) << f;
    EXPECT_NE(bad.body.find("Telefone ou senha inválidos."), std::string::npos) << f;
    EXPECT_EQ(bad.body.find("segredo8"), std::string::npos);
  }
  auto in = post(b, "/cliente/casa", loginForm());
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_account_sessions"), 1);
  EXPECT_EQ(logw.Text().find(kDigits), std::string::npos);
  EXPECT_EQ(logw.Text().find(kPassword), std::string::npos);
}

TEST_F(CustomersTest, RefusedFormsRenderTheirMessageAndStoreNothing) {
  Start();
  struct Case {
    std::string name, form;
    int status;
    std::string message;
  };
  const std::string invalid = "Informe um telefone com DDD e uma senha de 8 a 72 bytes, diferente do telefone.";
  const std::vector<Case> cases = {
      {"unknown action", "action=entrar", 400, "Ação inválida."},
      {"phone with letters", registerForm("(11) 9876A-4321"), 400, invalid},
      {"phone of 9 digits", registerForm("119876543"), 400, invalid},
      {"password of 7 bytes", registerForm(kPhone, "1234567"), 400, invalid},
      {"password of 73 bytes", registerForm(kPhone, std::string(73, 'x')), 400, invalid},
      {"password equal to the phone", registerForm(kPhone, kDigits), 400, invalid},
      {"name that cleans to nothing", registerForm(kPhone, kPassword, "   "), 400, "Informe o seu nome."},
  };
  for (const Case& c : cases) {
    browser b;
    auto res =
        post(b, "/cliente/casa", c.form, "X-Forwarded-For: 10.0.0." + std::to_string(&c - &cases[0] + 1) + "\r\n");
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_NE(res.body.find(c.message), std::string::npos) << c.name;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_accounts"), 0);

  // Passwords of 8 and 72 bytes are taken.
  for (const std::string& password : {std::string("12345678"), std::string(72, 'y')}) {
    browser b;
    const std::string phone = password.size() == 8 ? "(11) 2222-3333" : "(11) 2222-4444";
    EXPECT_EQ(post(b, "/cliente/casa", registerForm(phone, password)).status, 303) << password.size();
  }

  // The form token: missing, different or with an oversized body, the page
  // expired; the re-rendered page carries a fresh token that works.
  browser b;
  get(b, "/cliente/casa");
  const std::string other(43, 'a');
  // The posted token: none, another of the same length, or the right one
  // with a body past 8192 bytes.
  for (const char* name : {"missing", "different", "oversized"}) {
    const std::string mine = b.cookies["corvanel_customer_form"];
    std::string body = registerForm();
    if (name == std::string("different")) body = "csrf_token=" + other + "&" + body;
    if (name == std::string("oversized")) body = "csrf_token=" + mine + "&" + body + "&pad=" + std::string(8192, 'p');
    auto res = Do("POST", "/cliente/casa", std::string(kHTTPS) + kForm + b.header(), body);
    EXPECT_EQ(res.status, 403) << name;
    EXPECT_NE(res.body.find("A página expirou. Tente novamente."), std::string::npos) << name;
    b.keep(res);
    EXPECT_NE(b.cookies["corvanel_customer_form"], mine) << name;
    EXPECT_NE(res.body.find("value=\"" + b.cookies["corvanel_customer_form"] + "\""), std::string::npos) << name;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_accounts"), 2);
  EXPECT_EQ(post(b, "/cliente/casa", registerForm()).status, 303);

  // Another site's post is refused before any limiter counts.
  browser x;
  get(x, "/cliente/casa");
  const std::size_t counted = context().byAddress.size();
  auto cross = post(x, "/cliente/casa", loginForm(), "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(context().byAddress.size(), counted);
}

TEST_F(CustomersTest, LoginLimitsPerPhoneAndPerAddress) {
  Start();
  browser owner = signedIn();
  // Eight attempts for one phone in ten minutes, from anywhere; the ninth is
  // refused even with the right password (registration counted as one).
  for (int i = 0; i < 7; ++i) {
    browser b;
    EXPECT_EQ(post(b, "/cliente/casa", loginForm(kPhone, "errada123"),
                   "X-Forwarded-For: 10.1.0." + std::to_string(i + 1) + "\r\n")
                  .status,
              401)
        << i;
  }
  browser late;
  auto res = post(late, "/cliente/casa", loginForm(), "X-Forwarded-For: 10.1.1.1\r\n");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.header.Get("Retry-After"), "600");
  EXPECT_NE(res.body.find("Muitas tentativas. Tente novamente em alguns minutos."), std::string::npos);
  envClock.Set(kT0 + 10min);
  EXPECT_EQ(post(late, "/cliente/casa", loginForm(), "X-Forwarded-For: 10.1.1.1\r\n").status, 303);

  // Twenty attempts a minute from one address, whatever the phone.
  const std::string from = "X-Forwarded-For: 10.2.0.1\r\n";
  for (int i = 0; i < 20; ++i) {
    browser b;
    EXPECT_EQ(post(b, "/cliente/casa", loginForm("(11) 3000-" + std::to_string(1000 + i)), from).status, 401) << i;
  }
  browser b;
  EXPECT_EQ(post(b, "/cliente/casa", loginForm(), from).status, 429);

  // A full phone limiter admits a new phone in place of the stalest one.
  context().byPhone.maxKeys = context().byPhone.size();
  browser fresh;
  EXPECT_EQ(post(fresh, "/cliente/casa", registerForm("(11) 4000-5000"), "X-Forwarded-For: 10.3.0.1\r\n").status, 303);
}

TEST_F(CustomersTest, CookiesOfTheWrongLengthAndPlainHTTPCarryNoSession) {
  Start();
  browser b = signedIn();
  const std::string token = b.cookies["corvanel_customer"];
  for (const std::string& value : {token.substr(1), token + "x"}) {
    browser odd = b;
    odd.cookies["corvanel_customer"] = value;
    auto page = get(odd, "/cliente/casa");
    EXPECT_NE(page.body.find("Já tenho conta"), std::string::npos) << value.size();
    EXPECT_EQ(post(odd, "/cliente/casa", "action=logout").status, 303);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_account_sessions"), 1);

  // Plain HTTP outside development mode: the page refuses, and so does the
  // gate, before any session is looked at.
  auto plain = Do("GET", "/cliente/casa", b.header());
  EXPECT_EQ(plain.status, 403);
  EXPECT_NE(plain.body.find("https_required"), std::string::npos);
  httpd::Request r;
  r.header.Set("Cookie", "corvanel_customer=" + token);
  r.remote_addr = "127.0.0.1:5000";
  EXPECT_FALSE(lookupCustomer(context(), r, casa.ID));
  r.header.Set("X-Forwarded-Proto", "https");
  EXPECT_TRUE(lookupCustomer(context(), r, casa.ID));
  // A session of one establishment is unknown in another.
  const store::Establishment outra = st.establishments.CreateEstablishment("Outra", "outra");
  EXPECT_FALSE(lookupCustomer(context(), r, outra.ID));
}

TEST_F(CustomersTest, CheckInThenOrderAtThatTable) {
  Start();
  browser b;
  // The table page's link and the menu both lead to the check-in page.
  auto menu = get(b, "/m/" + tableA.PublicToken + "/cardapio");
  EXPECT_EQ(menu.status, 303);
  EXPECT_EQ(menu.header.Get("Location"), checkIn(tableA));
  auto page = get(b, checkIn(tableA));
  ASSERT_EQ(page.status, 200);
  for (const char* want :
       {"Check-in na mesa", "Mesa A", "Entre ou crie sua conta para confirmar o check-in nesta mesa."}) {
    EXPECT_NE(page.body.find(want), std::string::npos) << want;
  }
  auto anonymous = post(b, checkIn(tableA), "action=check_in");
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_NE(anonymous.body.find("Entre na sua conta para fazer check-in na mesa."), std::string::npos);

  // Without a session the order is refused; signed in but not checked in too.
  auto none = order(b, tableA);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(none.body, R"({"code":"customer_login_required","error":"Entre na sua conta de cliente para pedir."})"
                       "\n");
  EXPECT_EQ(post(b, checkIn(tableA), registerForm()).status, 303);
  auto notHere = order(b, tableA);
  EXPECT_EQ(notHere.status, 403);
  EXPECT_EQ(notHere.body, R"({"code":"check_in_required","error":"Leia o QR da mesa e faça check-in para pedir."})"
                          "\n");

  auto in = post(b, checkIn(tableA), "action=check_in");
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.header.Get("Location"), "/m/" + tableA.PublicToken + "/cardapio");
  EXPECT_NE(get(b, checkIn(tableA)).body.find("Check-in confirmado. Seu pedido será enviado para esta mesa."),
            std::string::npos);
  EXPECT_EQ(get(b, "/m/" + tableA.PublicToken + "/cardapio").status, 200);

  auto placed = order(b, tableA);
  ASSERT_EQ(placed.status, 201) << placed.body;
  const std::int64_t account = scalar("SELECT id FROM customer_accounts");
  EXPECT_EQ(scalar("SELECT customer_account_id FROM orders"), account);
  const std::string id = std::to_string(json::parse(placed.body)["order"]["id"].get<std::int64_t>());
  auto cancel =
      Do("POST", "/api/public/m/" + tableA.PublicToken + "/orders/" + id + "/cancel", std::string(kHTTPS) + b.header());
  EXPECT_EQ(cancel.status, 200) << cancel.body;

  // A repeated key is the same order, bound to the account.
  const std::string key = "Idempotency-Key: mesa_0123456789abcdef\r\n";
  auto first = order(b, tableA, key);
  ASSERT_EQ(first.status, 201) << first.body;
  auto repeat = order(b, tableA, key);
  EXPECT_EQ(repeat.status, 201);
  EXPECT_EQ(json::parse(repeat.body)["order"]["id"], json::parse(first.body)["order"]["id"]);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders"), 2);

  // Checked in at B, the session no longer orders at A, the key included.
  EXPECT_EQ(post(b, checkIn(tableB), "action=check_in").status, 303);
  EXPECT_EQ(order(b, tableA).status, 403);
  auto keyed = order(b, tableA, key);
  EXPECT_EQ(keyed.status, 403);
  EXPECT_NE(keyed.body.find("check_in_required"), std::string::npos);
  EXPECT_EQ(order(b, tableB).status, 201);

  // Accounts off: orders are as before.
  settings([](store::Settings& s) { s.CustomerAccountsEnabled = false; });
  browser guest;
  EXPECT_EQ(order(guest, tableA).status, 201);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE customer_account_id IS NULL"), 1);
}

// The table's menu waits for the check-in; looking at it does not: the
// check-in page offers the table's menu without ordering, which an anonymous
// guest sees, until the guest is checked in there. Ordering still waits.
TEST_F(CustomersTest, TheCheckInOffersTheTablesMenuToLookAtUntilTheCheckIn) {
  Start();
  const auto offer = [](const store::Table& t) {
    return "<a href=\"/m/" + t.PublicToken + "/cardapio?sem_conta=1\">Ver o cardápio sem conta</a>";
  };
  browser b;
  EXPECT_NE(get(b, checkIn(tableA)).body.find(offer(tableA)), std::string::npos) << "anonymous";
  auto menu = get(b, "/m/" + tableA.PublicToken + "/cardapio?sem_conta=1");
  ASSERT_EQ(menu.status, 200);
  for (const std::string& want : {std::string("Pastel"), std::string("Cardápio · Mesa A"),
                                  "href=\"/m/" + tableA.PublicToken + "\""}) {
    EXPECT_NE(menu.body.find(want), std::string::npos) << want;
  }
  for (const char* ordering : {"data-order-add", "MenuOrder"}) {
    EXPECT_EQ(menu.body.find(ordering), std::string::npos) << ordering;
  }
  EXPECT_EQ(order(b, tableA).status, 401);
  EXPECT_EQ(get(b, "/m/" + tableA.PublicToken + "/cardapio").status, 303) << "the menu to order from";

  EXPECT_EQ(post(b, checkIn(tableA), registerForm()).status, 303);
  EXPECT_NE(get(b, checkIn(tableA)).body.find(offer(tableA)), std::string::npos) << "signed in, not checked in";
  EXPECT_EQ(order(b, tableA).status, 403);
  EXPECT_EQ(post(b, checkIn(tableA), "action=check_in").status, 303);
  EXPECT_EQ(get(b, checkIn(tableA)).body.find("Ver o cardápio sem conta"), std::string::npos) << "checked in";
  EXPECT_NE(get(b, checkIn(tableB)).body.find(offer(tableB)), std::string::npos) << "another table";
  EXPECT_EQ(get(b, "/cliente/casa").body.find("Ver o cardápio sem conta"), std::string::npos) << "account page";
}

TEST_F(CustomersTest, CheckInEndsWithTheSessionAndNeedsTheNetworkWhenPresenceAsks) {
  Start();
  browser b = signedIn();
  // 23:00 local with the session ending at 01:00: the check-in ends at 01:00.
  envClock.Set(kT0 + std::chrono::hours(24 * 30) - 2h);
  EXPECT_EQ(post(b, checkIn(tableA), "action=check_in").status, 303);
  EXPECT_EQ(text("SELECT check_in_expires_at FROM customer_account_sessions"), "2027-07-15T15:00:00.000Z");
  envClock.Set(kT0);

  settings([](store::Settings& s) { s.PresenceMode = "wifi_or_gps"; });
  auto away = post(b, checkIn(tableB), "action=check_in");
  EXPECT_EQ(away.status, 403);
  EXPECT_NE(away.body.find("Conecte-se ao Wi-Fi do estabelecimento para fazer check-in."), std::string::npos);
  settings([](store::Settings& s) { s.PresenceMode = "basic"; });
  EXPECT_EQ(post(b, checkIn(tableB), "action=check_in").status, 303);
}

TEST_F(CustomersTest, WebOrdersTakeTheAccount) {
  enableWebOrders();
  Start();
  browser b;
  auto login = post(b, "/cliente/casa?destino=pedido", registerForm());
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header.Get("Location"), "/pedido/casa");

  auto checkout = get(b, "/pedido/casa");
  ASSERT_EQ(checkout.status, 200);
  EXPECT_NE(checkout.body.find("Ana"), std::string::npos);
  EXPECT_NE(checkout.body.find(kDigits), std::string::npos);
  EXPECT_NE(checkout.body.find("/cliente/casa?destino=pedido"), std::string::npos);

  const json submission{
      {"mode", "pickup"},
      {"items", {{{"itemId", item}, {"quantity", 2}, {"optionIds", json::array()}, {"note", ""}, {"cartId", ""}}}},
      {"note", ""},
      {"name", "Outro Nome"},
      {"phone", "(21) 3333-4444"},
      {"address", {{"street", ""}, {"number", ""}, {"complement", ""}, {"reference", ""}, {"districtId", 0}}},
      {"payment", {{"method", "cash"}, {"changeForCents", nullptr}}},
      {"consent", true},
      {"expectedTotalCents", 1000}};
  browser anonymous;
  auto refused = Do("POST", "/api/public/pedido/casa", std::string(kHTTPS) + kJSON, submission.dump());
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("customer_login_required"), std::string::npos);
  auto placed = Do("POST", "/api/public/pedido/casa", std::string(kHTTPS) + kJSON + b.header(), submission.dump());
  ASSERT_EQ(placed.status, 201) << placed.body;
  EXPECT_EQ(text("SELECT customer_account_id || '|' || customer_name || '|' || customer_phone FROM web_orders"),
            std::to_string(scalar("SELECT id FROM customer_accounts")) + "|Ana|" + kDigits);
}

TEST_F(CustomersTest, AnAdministratorFindsAnAccountByPhoneAndErasesItWithItsSessions) {
  Start();
  browser b = signedIn();
  EXPECT_EQ(post(b, checkIn(tableA), "action=check_in").status, 303);
  ASSERT_EQ(order(b, tableA).status, 201);
  const std::int64_t account = scalar("SELECT id FROM customer_accounts");
  const std::string id = std::to_string(account);
  signedIn("(21) 3333-4444");  // another account, which stays
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM customer_account_sessions"), 2);

  const Login admin = SignIn("admin");
  auto page = [&](const std::string& query) {
    return Do("GET", "/admin/clientes" + query, std::string(kHTTPS) + admin.Cookie());
  };
  auto erase = [&](const std::string& target, const std::string& form) {
    return Do("POST", target, std::string(kHTTPS) + kForm + admin.Cookie(),
              "csrf_token=" + admin.session.CSRFToken + (form.empty() ? "" : "&" + form));
  };
  const std::string action = "/admin/clientes/contas/" + id + "/excluir";

  // The look-up: by the phone as people write it; nothing of an account
  // shows before a phone is given.
  struct lookup {
    std::string query, want, absent;
  };
  const std::vector<lookup> lookups = {
      {"", "Buscar conta", action},
      {"?conta=" + formEscape(kPhone), action, "Nenhuma conta com este telefone."},
      {"?conta=" + std::string(kDigits), "Excluir a conta do telefone (11) 98765-4321?", "Informe um telefone com DDD."},
      {"?conta=" + std::string(kDigits), "<td>(11) 98765-4321</td>", "<td>11987654321</td>"},
      {"?conta=12345", "Informe um telefone com DDD.", action},
      {"?conta=11912345678", "Nenhuma conta com este telefone.", action},
  };
  for (const lookup& l : lookups) {
    SCOPED_TRACE(l.query);
    auto res = page(l.query);
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(l.want), std::string::npos);
    EXPECT_EQ(res.body.find(l.absent), std::string::npos);
  }
  // Another establishment's administrator does not find it.
  const store::Establishment outra = st.establishments.CreateEstablishment("Outra", "outra");
  store::User stranger{.EstablishmentID = outra.ID, .Name = "Outra", .Email = "admin@outra.br", .PasswordHash = "x",
                       .Role = "admin"};
  st.users.CreateUser(stranger);
  const auto [strangerToken, strangerSession] = accounts.Create(stranger);
  const std::string strangerCookie = "Cookie: corvanel_session=" + strangerToken + "\r\n";
  auto elsewhere = Do("GET", "/admin/clientes?conta=" + std::string(kDigits), std::string(kHTTPS) + strangerCookie);
  EXPECT_NE(elsewhere.body.find("Nenhuma conta com este telefone."), std::string::npos);
  EXPECT_EQ(Do("POST", action, std::string(kHTTPS) + kForm + strangerCookie,
               "csrf_token=" + strangerSession.CSRFToken + "&confirm=yes")
                .status,
            404);

  auto unconfirmed = erase(action, "");
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(unconfirmed.body, "Confirme a exclusão.\n");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_accounts WHERE id = " + id), 1);

  auto erased = erase(action, "confirm=yes");
  EXPECT_EQ(erased.status, 303);
  EXPECT_EQ(erased.header.Get("Location"), "/admin/clientes?ok=excluido");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_accounts WHERE id = " + id), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_account_sessions WHERE customer_account_id = " + id), 0);
  EXPECT_EQ(text("SELECT target || '|' || detail FROM audit_log WHERE action = 'customer.account.delete'"), id + "|");
  // The order stays, without the link; the other account and its session
  // stay as they were.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE customer_account_id IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_accounts"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_account_sessions"), 1);
  // The erased account's browser is signed out; the phone is free again.
  EXPECT_EQ(order(b, tableA).status, 401);
  EXPECT_NE(page("?conta=" + std::string(kDigits)).body.find("Nenhuma conta com este telefone."), std::string::npos);
  EXPECT_EQ(erase(action, "confirm=yes").status, 404);
}

// An erased account leaves nothing to the next one: the answers kept for its
// keyed submissions go with it, and the next account to register gets a new
// id, so sending the erased account's key and body makes a submission of its
// own and never returns the erased one's order and tracking link. The
// erasure's address names an account one way only, and its audit entry
// names the account by its id.
TEST_F(CustomersTest, AnErasedAccountLeavesNeitherItsKeptAnswersNorItsIdToTheNext) {
  enableWebOrders();
  Start();
  const std::string key = "Idempotency-Key: pedido-web_0123456789\r\n";
  const json submission = webSubmission("Outro Nome", "(21) 3333-4444");
  const auto submit = [&](browser& b) {
    return Do("POST", "/api/public/pedido/casa", std::string(kHTTPS) + kJSON + key + b.header(), submission.dump());
  };

  // The newest account places a web order and a table order, each keyed.
  browser erased = signedIn();
  const std::int64_t account = scalar("SELECT MAX(id) FROM customer_accounts");
  const std::string id = std::to_string(account);
  auto placed = submit(erased);
  ASSERT_EQ(placed.status, 201) << placed.body;
  const std::string track = json::parse(placed.body)["trackUrl"];
  ASSERT_FALSE(track.empty());
  EXPECT_EQ(post(erased, checkIn(tableA), "action=check_in").status, 303);
  ASSERT_EQ(order(erased, tableA, "Idempotency-Key: pedido-mesa_0123456789\r\n").status, 201);
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM idempotency_keys WHERE customer_account_id = " + id), 2);

  const Login admin = SignIn("admin");
  const auto erase = [&](const std::string& path) {
    return Do("POST", "/admin/clientes/contas/" + path + "/excluir", std::string(kHTTPS) + kForm + admin.Cookie(),
              "csrf_token=" + admin.session.CSRFToken + "&confirm=yes");
  };
  // Other spellings of the id are no address of the account.
  for (const std::string& path : {"0" + id, "00" + id, "+" + id, id + "abc", std::string("0")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(erase(path).status, 404);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_accounts WHERE id = " + id), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'customer.account.delete'"), 0);

  ASSERT_EQ(erase(id).status, 303);
  EXPECT_EQ(text("SELECT target FROM audit_log WHERE action = 'customer.account.delete'"), id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM idempotency_keys"), 0);

  // The next account, with the erased one's key and body.
  browser next = signedIn("(21) 3333-4444");
  EXPECT_GT(scalar("SELECT MAX(id) FROM customer_accounts"), account);
  auto own = submit(next);
  EXPECT_EQ(own.status, 201) << own.body;
  EXPECT_FALSE(own.header.Has("Idempotent-Replayed"));
  EXPECT_EQ(own.body.find(track), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM web_orders"), 2);
}

// An erasure that lands between the customer gate and the order's
// transaction (here through a trigger on the guest's client record, which
// the table order writes in between): nothing is made and the guest is
// signed out, never told that the table or the dish is not found.
TEST_F(CustomersTest, AnErasureBeforeTheOrderIsWrittenSignsTheGuestOut) {
  Start();
  browser b = signedIn();
  EXPECT_EQ(post(b, checkIn(tableA), "action=check_in").status, 303);
  const std::string id = std::to_string(scalar("SELECT MAX(id) FROM customer_accounts"));
  exec("CREATE TRIGGER erase_between AFTER INSERT ON client_presence_sessions BEGIN "
       "DELETE FROM customer_account_sessions WHERE customer_account_id = " + id + "; "
       "DELETE FROM customer_accounts WHERE id = " + id + "; END");
  auto res = order(b, tableA, "Idempotency-Key: pedido-mesa_0123456789\r\n");
  exec("DROP TRIGGER erase_between");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_accounts"), 0) << "the erasure landed";
  EXPECT_EQ(res.status, 401) << res.body;
  EXPECT_EQ(json::parse(res.body).value("code", ""), "customer_login_required");
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM idempotency_keys"), 0);
}

// An erasure that lands during the account's own keyed submission, after
// its order was made and before its answer is kept: the submission stands
// as made (201), its answer cannot be kept under the erased account, and the
// one line that says so names the request and its route; the account's
// browser is signed out from then on.
TEST_F(CustomersTest, AnErasureDuringTheAccountsOwnSubmissionEndsItMadeOrSignedOut) {
  enableWebOrders();
  // What runs once on the thread that announces the next web-order change:
  // the submitting request's own, after its order committed and before its
  // answer is kept.
  std::mutex duringMu;
  std::function<void()> during;
  const std::size_t before = testing::testModules().size();
  testing::testModules().push_back([&](Registrar& r) {
    r.Bus().Subscribe<corvanel::weborders::WebOrderChanged>([&](const corvanel::weborders::WebOrderChanged&) {
      std::unique_lock lock(duringMu);
      std::function<void()> f = std::exchange(during, nullptr);
      lock.unlock();
      if (f) f();
    });
  });
  Start();
  testing::testModules().resize(before);
  const json submission = webSubmission("", "");
  const auto submit = [&](browser& b) {
    return Do("POST", "/api/public/pedido/casa",
              std::string(kHTTPS) + kJSON + "Idempotency-Key: pedido-web_0123456789\r\n" + b.header(),
              submission.dump());
  };
  browser b = signedIn();
  const std::int64_t account = scalar("SELECT MAX(id) FROM customer_accounts");
  {
    std::lock_guard lock(duringMu);
    during = [this, account] { st.customerAccounts.DeleteCustomerAccount(casa.ID, account); };
  }
  auto placed = submit(b);
  EXPECT_EQ(placed.status, 201) << placed.body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_accounts"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM web_orders WHERE customer_account_id IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM idempotency_keys"), 0);
  const auto lines = logw.Lines("Falha ao guardar a chave de envio");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" req_id=" + std::string(placed.header.Get("X-Request-Id"))), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("/api/public/pedido/", lines[0].find(" route=")), std::string::npos) << lines[0];

  // The retry of the erased account's browser: signed out, nothing made.
  auto retry = submit(b);
  EXPECT_EQ(retry.status, 401) << retry.body;
  EXPECT_NE(retry.body.find("customer_login_required"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM web_orders"), 1);
}

}  // namespace
}  // namespace corvanel::web::customers
