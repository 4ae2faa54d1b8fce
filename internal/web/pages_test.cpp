// The pages through the whole server: first-run setup, staff login and
// logout, the dashboard, the languages page, page rendering and the charge
// notices, on a loopback port with a migrated SQLite database. Every page
// passes a small HTML check.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "auth/middleware.h"
#include "db/db.h"
#include "db/testing.h"
#include "env/system.h"
#include "httpd/recorder.h"
#include "httpd/server.h"
#include "httpd/testing_client.h"
#include "i18n/i18n.h"
#include "setup/setup.h"
#include "sqlitestore/store.h"
#include "features/chargenotices/charge_notices.h"
#include "web/body_splice.h"
#include "web/forms.h"
#include "testing/web/html_check_testing.h"
#include "web/render.h"
#include "features/modules.h"
#include "features/signin/login.h"
#include "web/server.h"
#include "web/views/format.h"
#include "features/signin/setup_pages.h"

namespace corvanel::web {
namespace {

using namespace std::chrono_literals;
using httpd::testing::RawClient;

// ---- A small HTML check (testing/web/html_check_testing.h) ----

using web::testing::HTMLProblems;

TEST(HTMLCheck, CatchesTheFaultsItLooksFor) {
  EXPECT_TRUE(HTMLProblems("<html><body><h1>a</h1><label for=\"x\">X</label><input id=\"x\"><br></body></html>").empty());
  EXPECT_FALSE(HTMLProblems("<div><h1>a</h1><p></div>").empty());
  EXPECT_FALSE(HTMLProblems("<div></div>").empty());                      // no h1
  EXPECT_FALSE(HTMLProblems("<h1>a</h1><input id=\"x\" type=\"text\">").empty());  // no label
  EXPECT_TRUE(HTMLProblems("<h1>a</h1><label>X <input type=\"checkbox\"></label>").empty());
  EXPECT_FALSE(HTMLProblems("<h1>a</h1><script>alert(1)</script>").empty());
  EXPECT_FALSE(HTMLProblems("<h1 onclick=\"x()\">a</h1>").empty());
}

// ---- The server on a fresh database ----

// Log records are dropped: the tests read answers and the database.
struct Discard : logging::Writer {
  std::size_t Write(std::string_view d, std::error_code&) override { return d.size(); }
};

class PagesTest : public ::testing::Test {
 protected:
  Discard discard;
  std::shared_ptr<logging::Logger> log =
      logging::NewLogger(discard, "text", std::make_shared<logging::LevelVar>(logging::Level::Debug));
  db::TempDir dir;
  std::unique_ptr<db::DB> database = db::OpenMigrated(dir / "corvanel.db");
  store::sqlite::Store st{database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom};
  auth::Service accounts{st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithCost(4), auth::WithClock(env::SystemNow)}};
  config::Config cfg = [this] {
    config::Config c;
    c.DB = dir / "corvanel.db";
    c.PublicURL = "http://192.168.0.10:8080";
    c.TrustedProxy = "127.0.0.1/32";
    return c;
  }();
  std::unique_ptr<Server> srv;
  std::unique_ptr<httpd::Server> http;
  std::string addr;

  void TearDown() override { Stop(); }
  void Start(const ModuleFactory& modules = features::Modules) {
    srv = New(accounts, st, log, cfg, modules);
    http = std::make_unique<httpd::Server>(srv->Handler(), srv->TransportOptions());
    addr = http->Listen("127.0.0.1:0");
  }
  void Stop() {
    if (http) http->Shutdown(httpd::Clock::now() + 5s);
    http.reset();
    srv.reset();
  }

  httpd::testing::Response Do(const std::string& method, const std::string& target, const std::string& headers = "",
                               const std::string& body = "", const std::string& host = "localhost:8080") {
    RawClient c(addr);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c.Send(req + "\r\n" + body);
    return c.Read(method == "HEAD");
  }

  static constexpr const char* kHTTPS = "X-Forwarded-Proto: https\r\n";
  static constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

  // The first Set-Cookie line for `name`.
  static std::string SetCookie(const httpd::testing::Response& res, const std::string& name) {
    for (auto v : res.header.Values("Set-Cookie")) {
      if (v.rfind(name + "=", 0) == 0) return std::string(v);
    }
    return "";
  }
  static std::string CookieValue(const std::string& setCookie) {
    auto eq = setCookie.find('=');
    return setCookie.substr(eq + 1, setCookie.find(';') - eq - 1);
  }

  store::User AddUser(std::int64_t est, const std::string& role, const std::string& email,
                      const std::string& password = "segredo-forte") {
    store::User u{.EstablishmentID = est, .Name = "Pessoa " + role, .Email = email,
                  .PasswordHash = accounts.Hash(password), .Role = role};
    st.users.CreateUser(u);
    return u;
  }
  std::string Cookie(const store::User& u) {
    auto [token, session] = accounts.Create(u);
    csrf = session.CSRFToken;
    return "Cookie: corvanel_session=" + token + "\r\n";
  }
  std::string csrf;

  static void ExpectSound(const std::string& html, const std::string& what) {
    auto problems = HTMLProblems(html);
    EXPECT_TRUE(problems.empty()) << what << ": " << ::testing::PrintToString(problems) << "\n" << html;
  }
};

TEST_F(PagesTest, FirstRunSetupFromThisComputer) {
  Start();
  // While no user exists the root leads this computer to setup and tells
  // everybody else to finish it there.
  auto root = Do("GET", "/");
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.header.Get("Location"), "/setup");
  auto remote = Do("GET", "/", "", "", "192.168.0.5");
  EXPECT_EQ(remote.status, 503);
  EXPECT_EQ(remote.body, "A configuração inicial deve ser concluída no computador servidor.\n");
  EXPECT_EQ(Do("GET", "/", "X-Forwarded-For: 10.0.0.9\r\n").status, 503);  // through a proxy
  EXPECT_EQ(Do("GET", "/", "", "", "[::1]:8080").status, 303);
  EXPECT_EQ(Do("GET", "/", "", "", "LOCALHOST:8080").status, 303);
  EXPECT_EQ(Do("GET", "/login", kHTTPS).status, 503);  // the forwarded request is not this computer
  EXPECT_EQ(Do("GET", "/setup", "", "", "192.168.0.5").status, 404);
  EXPECT_EQ(Do("GET", "/abrir-corvanel", "", "", "192.168.0.5").status, 404);
  auto launch = Do("GET", "/abrir-corvanel");
  EXPECT_EQ(launch.header.Get("Location"), "/setup");
  EXPECT_EQ(launch.header.Get("Cache-Control"), "no-store");

  // The network step, then the account step with the nonce and its cookie.
  auto network = Do("GET", "/setup");
  EXPECT_EQ(network.status, 200);
  EXPECT_NE(network.body.find("Etapa 1 · Rede local"), std::string::npos);
  EXPECT_NE(network.body.find("http://192.168.0.10:8080"), std::string::npos);
  EXPECT_NE(network.body.find("href=\"http://192.168.0.10:8080/healthz\""), std::string::npos);
  ExpectSound(network.body, "setup network step");
  auto page = Do("GET", "/setup?etapa=conta");
  EXPECT_NE(page.body.find("Etapa 2 · Conta da loja"), std::string::npos);
  ExpectSound(page.body, "setup account step");
  const std::string cookie = SetCookie(page, "corvanel_setup");
  EXPECT_EQ(cookie, "corvanel_setup=" + signin::setupToken(*srv) + "; Path=/setup; Max-Age=600; HttpOnly; SameSite=Strict");
  EXPECT_NE(page.body.find("name=\"setup_nonce\" value=\"" + signin::setupToken(*srv) + "\""), std::string::npos);

  const std::string good = "guia=1&establishment=Bar+do+Z%C3%A9&slug=bar-do-ze&name=Z%C3%A9&email=Ze%40Bar.br"
                           "&password=segredo-forte&confirmation=segredo-forte";
  const std::string withCookie = std::string(kForm) + "Cookie: corvanel_setup=" + signin::setupToken(*srv) + "\r\n";
  const std::string nonce = "&setup_nonce=" + signin::setupToken(*srv);
  // Without the cookie, with the nonce only in the query, with a wrong nonce.
  EXPECT_EQ(Do("POST", "/setup", kForm, good + nonce).status, 403);
  EXPECT_EQ(Do("POST", "/setup?setup_nonce=" + signin::setupToken(*srv), withCookie, good).status, 403);
  auto wrong = Do("POST", "/setup", withCookie, good + "&setup_nonce=" + std::string(64, 'a'));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "Configuração inválida. Reabra esta página no computador servidor.\n");
  EXPECT_EQ(Do("POST", "/setup", withCookie, good + nonce + "&x=" + std::string(kSmallForm, 'x')).status, 400);

  // Failed forms come back with the values, never the secrets, and the field marked.
  struct Case {
    std::string change, message, field;
  };
  for (const Case& c : {Case{"&confirmation=outra-senha", "As senhas não conferem.", "confirmation"},
                        Case{"&slug=+bar-do-ze+", "Identificador inválido.", "slug"},
                        Case{"&establishment=+", "Informe o nome do estabelecimento.", "establishment"},
                        Case{"&email=Z%C3%A9+%3Cze%40bar.br%3E", "Informe um e-mail válido.", "email"},
                        Case{"&password=ze%40bar.br&confirmation=ze%40bar.br",
                             "senha inválida: a senha não pode ser igual ao e-mail", "email"}}) {
    // The first value of a field counts: the change goes first.
    auto res = Do("POST", "/setup", withCookie, c.change.substr(1) + "&" + good + nonce);
    EXPECT_EQ(res.status, 400) << c.message;
    EXPECT_NE(res.body.find(c.message), std::string::npos) << c.message;
    EXPECT_NE(res.body.find("name=\"" + c.field + "\""), std::string::npos);
    const std::string marked = "name=\"" + c.field + "\"";
    auto input = res.body.find(marked);
    EXPECT_NE(res.body.find("aria-invalid=\"true\"", input), std::string::npos) << c.field;
    if (c.field != "establishment") {
      EXPECT_NE(res.body.find("value=\"Bar do Zé\""), std::string::npos);
    }
    EXPECT_EQ(res.body.find("segredo-forte"), std::string::npos) << "a secret was echoed";
    EXPECT_NE(res.body.find("name=\"setup_nonce\" value=\"" + signin::setupToken(*srv) + "\""), std::string::npos);
    EXPECT_TRUE(SetCookie(res, "corvanel_setup").empty());  // not set again
    ExpectSound(res.body, c.message);
  }
  EXPECT_FALSE(setup::HasUsers(st.setup));

  // Success: the first administrator, then the login page of the panel.
  auto done = Do("POST", "/setup", withCookie, good + nonce);
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.header.Get("Location"), "/login?next=%2Fadmin%2Fprimeiros-passos%3Fetapa%3Dmesas");
  EXPECT_EQ(SetCookie(done, "corvanel_setup"), "corvanel_setup=; Path=/setup; Max-Age=0; HttpOnly; SameSite=Strict");
  store::User admin = st.users.UserByEmail("ze@bar.br");
  EXPECT_EQ(admin.Role, "admin");
  EXPECT_EQ(admin.Name, "Zé");
  auto trail = st.audit.ListAudit(admin.EstablishmentID, {}).Entries;
  ASSERT_EQ(trail.size(), 1u);
  EXPECT_EQ(trail[0].Action, "setup.complete");
  EXPECT_EQ(trail[0].UserID, admin.ID);

  // Setup is over: its pages are gone and the root leads to the login.
  EXPECT_EQ(Do("POST", "/setup", withCookie, good + nonce).status, 404);
  EXPECT_EQ(Do("GET", "/setup").status, 404);
  EXPECT_EQ(Do("GET", "/").header.Get("Location"), "/login");
  EXPECT_EQ(Do("GET", "/abrir-corvanel").header.Get("Location"), "/");
}

TEST_F(PagesTest, SetupStaysLocalInDevelopmentModeAndStartsASession) {
  cfg.Dev = true;
  struct InSourceDir {
    std::filesystem::path before = std::filesystem::current_path();
    InSourceDir() {
      const char* src = std::getenv("CORVANEL_TEST_SOURCE_DIR");
      std::filesystem::current_path(src ? std::filesystem::path(src)
                                        : std::filesystem::path(__FILE__).parent_path() / "../..");
    }
    ~InSourceDir() { std::filesystem::current_path(before); }
  } inSource;
  Start();
  const std::string good = "establishment=Casa&slug=casa&name=Ana&email=ana%40casa.br"
                           "&password=segredo-forte&confirmation=segredo-forte";
  // From the network nobody claims the installation, not even in development mode.
  EXPECT_EQ(Do("GET", "/setup", "", "", "192.168.0.5").status, 404);
  EXPECT_EQ(Do("POST", "/setup", kForm, good, "192.168.0.5").status, 404);
  EXPECT_EQ(Do("GET", "/", "", "", "192.168.0.5").status, 503);
  EXPECT_EQ(Do("GET", "/setup?etapa=conta").body.find("setup_nonce"), std::string::npos);

  auto done = Do("POST", "/setup", kForm, good);
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.header.Get("Location"), "/admin");
  const std::string session = SetCookie(done, "corvanel_session");
  EXPECT_NE(session.find("; Path=/; "), std::string::npos) << session;
  EXPECT_NE(session.find("Max-Age=604800; HttpOnly; SameSite=Lax"), std::string::npos) << session;
  EXPECT_EQ(session.find("Secure"), std::string::npos);  // the cookie-secure setting is off
  auto [s, u] = accounts.Lookup(CookieValue(session));
  EXPECT_EQ(u.Email, "ana@casa.br");
}

TEST_F(PagesTest, LocalPanelURLFollowsTheLoopbackListener) {
  Start();
  EXPECT_EQ(signin::localPanelURL(*srv, "/login"), "/login");  // no staff URL
  srv->EnableLoopbackTLS();
  struct Case {
    std::string listen, url;
  };
  for (const Case& c : {Case{":8443", "https://127.0.0.1:8443/x"}, Case{"0.0.0.0:8443", "https://127.0.0.1:8443/x"},
                        Case{"[::]:9443", "https://127.0.0.1:9443/x"}, Case{"[::1]:8443", "https://[::1]:8443/x"},
                        Case{"192.168.0.10:8443", "/x"}, Case{"nonsense", "/x"}}) {
    srv->SetLocalTLS(srv->StaffListener().authority, c.listen);
    EXPECT_EQ(signin::localPanelURL(*srv, "/x"), c.url) << c.listen;
  }

  // Over plain HTTP a local visitor is sent to the loopback HTTPS panel; a
  // successful setup with the guide lands on its login page.
  srv->SetLocalTLS(srv->StaffListener().authority, ":8443");
  EXPECT_EQ(Do("GET", "/").header.Get("Location"), "https://127.0.0.1:8443/setup");
  auto page = Do("GET", "/setup?etapa=conta");
  auto done = Do("POST", "/setup", std::string(kForm) + "Cookie: corvanel_setup=" + signin::setupToken(*srv) + "\r\n",
                 "guia=1&establishment=Casa&slug=casa&name=Ana&email=ana%40casa.br&password=segredo-forte"
                 "&confirmation=segredo-forte&setup_nonce=" + signin::setupToken(*srv));
  EXPECT_EQ(done.header.Get("Location"),
            "https://127.0.0.1:8443/login?next=%2Fadmin%2Fprimeiros-passos%3Fetapa%3Dmesas");
}

TEST_F(PagesTest, PasswordLogin) {
  auto est = st.establishments.CreateEstablishment("Casa", "casa");
  auto manager = AddUser(est.ID, "manager", "gil@casa.br");
  AddUser(est.ID, "waiter", "dani@casa.br");
  AddUser(est.ID, "courier", "caio@casa.br");
  Start();
  const std::string secureForm = std::string(kHTTPS) + kForm;

  auto form = Do("GET", "/login?ok=senha&next=//evil.example&slug=casa", kHTTPS);
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("Senha atualizada. Entre com a nova senha."), std::string::npos);
  EXPECT_EQ(form.body.find("name=\"next\""), std::string::npos);
  EXPECT_NE(form.body.find("href=\"/login/pin/casa\""), std::string::npos);
  EXPECT_EQ(form.body.find("esqueci-senha"), std::string::npos);  // no mail configured
  ExpectSound(form.body, "login");
  EXPECT_EQ(Do("GET", "/login?ok=outro", kHTTPS).body.find("ui positive message"), std::string::npos);
  EXPECT_NE(Do("GET", "/login?next=/painel", kHTTPS).body.find("name=\"next\" value=\"/painel\""), std::string::npos);

  // The right password, typed e-mail with spaces and capitals.
  auto ok = Do("POST", "/login", secureForm, "email=+GIL%40Casa.BR+&password=segredo-forte");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/admin");
  const std::string session = SetCookie(ok, "corvanel_session");
  EXPECT_NE(session.find("; Path=/; "), std::string::npos);
  EXPECT_NE(session.find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos) << session;
  EXPECT_NE(session.find("Max-Age=604"), std::string::npos) << session;
  EXPECT_EQ(accounts.Lookup(CookieValue(session)).second.ID, manager.ID);
  EXPECT_EQ(signin::signInLimitsOf(*srv).loginIP.size(), 0u);  // the address's attempt was given back

  // Landing pages by role and next.
  EXPECT_EQ(Do("POST", "/login", secureForm, "email=dani%40casa.br&password=segredo-forte").header.Get("Location"),
            "/painel");
  EXPECT_EQ(Do("POST", "/login", secureForm, "email=dani%40casa.br&password=segredo-forte&next=/painel/minha-senha")
                .header.Get("Location"),
            "/painel/minha-senha");
  EXPECT_EQ(Do("POST", "/login", secureForm, "email=caio%40casa.br&password=segredo-forte&next=/admin")
                .header.Get("Location"),
            "/painel/pedidos-web/entregas");
  EXPECT_EQ(Do("POST", "/login", secureForm, "email=gil%40casa.br&password=segredo-forte&next=https://x.example/")
                .header.Get("Location"),
            "/admin");

  // A wrong password: the page again with the e-mail, never the password.
  auto bad = Do("POST", "/login", secureForm, "email=gil%40casa.br&password=errada-demais&next=/admin/mesas");
  EXPECT_EQ(bad.status, 200);
  EXPECT_NE(bad.body.find("E-mail ou senha inválidos."), std::string::npos);
  EXPECT_NE(bad.body.find("value=\"gil@casa.br\""), std::string::npos);
  EXPECT_NE(bad.body.find("name=\"next\" value=\"/admin/mesas\""), std::string::npos);
  EXPECT_EQ(bad.body.find("errada-demais"), std::string::npos);
  EXPECT_NE(bad.body.find("data-recovery-field=\"email\""), std::string::npos);
  EXPECT_TRUE(SetCookie(bad, "corvanel_session").empty());
  ExpectSound(bad.body, "failed login");
  auto trail = st.audit.ListAudit(est.ID, {}).Entries;
  ASSERT_FALSE(trail.empty());
  EXPECT_EQ(trail[0].Action, "login_failed");
  EXPECT_EQ(trail[0].UserID, manager.ID);
  EXPECT_EQ(trail[0].UserName, manager.Name);

  // An unknown e-mail: the same answer, audited without a user.
  auto unknown = Do("POST", "/login", secureForm, "email=ninguem%40casa.br&password=qualquer-uma");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_NE(unknown.body.find("E-mail ou senha inválidos."), std::string::npos);
  auto orphan = st.audit.ListAudit(0, {}).Entries;
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_EQ(orphan[0].Action, "login_failed");
  EXPECT_FALSE(orphan[0].UserID.has_value());

  // Oversize and malformed forms.
  auto big = Do("POST", "/login", secureForm, "email=a&password=" + std::string(kSmallForm - 17 + 1, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "Formulário inválido.\n");
  EXPECT_EQ(Do("POST", "/login", secureForm, "email=a&password=" + std::string(kSmallForm - 17, 'x')).status, 200);

  // After five failures the account refuses even the right password.
  for (int i = 0; i < 4; ++i) Do("POST", "/login", secureForm, "email=dani%40casa.br&password=errada-demais");
  Do("POST", "/login", secureForm, "email=dani%40casa.br&password=errada-de-novo");
  auto locked = Do("POST", "/login", secureForm, "email=dani%40casa.br&password=segredo-forte");
  EXPECT_EQ(locked.status, 200);
  EXPECT_NE(locked.body.find("E-mail ou senha inválidos."), std::string::npos);
}

TEST_F(PagesTest, TheEleventhFailedLoginFromOneAddressIsRefusedInDevelopmentMode) {
  cfg.Dev = true;
  struct InSourceDir {
    std::filesystem::path before = std::filesystem::current_path();
    InSourceDir() {
      const char* src = std::getenv("CORVANEL_TEST_SOURCE_DIR");
      std::filesystem::current_path(src ? std::filesystem::path(src)
                                        : std::filesystem::path(__FILE__).parent_path() / "../..");
    }
    ~InSourceDir() { std::filesystem::current_path(before); }
  } inSource;
  auto est = st.establishments.CreateEstablishment("Casa", "casa");
  AddUser(est.ID, "admin", "ana@casa.br");
  Start();
  for (int i = 0; i < 10; ++i) {
    auto res = Do("POST", "/login", kForm, "email=x" + std::to_string(i) + "%40casa.br&password=errada-demais");
    ASSERT_EQ(res.status, 200) << i;
  }
  auto refused = Do("POST", "/login", kForm, "email=ana%40casa.br&password=segredo-forte");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Muitas tentativas. Tente novamente mais tarde.\n");
  EXPECT_EQ(refused.header.Get("Retry-After"), "300");
}

TEST_F(PagesTest, LogoutEndsTheSessionAndBothCookies) {
  auto est = st.establishments.CreateEstablishment("Casa", "casa");
  AddUser(est.ID, "admin", "ana@casa.br");
  auto waiter = AddUser(est.ID, "waiter", "dani@casa.br");
  auto manager = AddUser(est.ID, "manager", "gil@casa.br");
  Start();

  const std::string cookie = Cookie(manager);
  const std::string token = cookie.substr(cookie.find('=') + 1, cookie.find('\r') - cookie.find('=') - 1);
  EXPECT_EQ(Do("POST", "/logout", std::string(kHTTPS) + kForm + cookie, "").status, 403);  // no CSRF token
  auto out = Do("POST", "/logout", std::string(kHTTPS) + kForm + cookie, "csrf_token=" + csrf);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header.Get("Location"), "/login");
  for (const char* name : {"corvanel_session", "zev_session"}) {
    EXPECT_EQ(SetCookie(out, name),
              std::string(name) + "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  }
  EXPECT_THROW(accounts.Lookup(token), store::NotFound);
  EXPECT_EQ(st.audit.ListAudit(est.ID, {}).Entries.at(0).Action, "logout");

  // A waiter who came by PIN goes back to the PIN page.
  const std::string pin = Cookie(waiter) + "Cookie: corvanel-pin=casa\r\n";
  auto back = Do("POST", "/logout", std::string(kHTTPS) + kForm + pin, "csrf_token=" + csrf);
  EXPECT_EQ(back.header.Get("Location"), "/login/pin/casa");
}

TEST_F(PagesTest, DashboardShowsOnlyWhatIsKnown) {
  auto est = st.establishments.CreateEstablishment("Casa da Ana", "casa");
  auto manager = AddUser(est.ID, "manager", "gil@casa.br");
  auto waiter = AddUser(est.ID, "waiter", "dani@casa.br");
  Start();
  auto page = Do("GET", "/admin?ok=salvo", std::string(kHTTPS) + Cookie(manager));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Início — Corvanel</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Alterações salvas."), std::string::npos);
  EXPECT_NE(page.body.find("Casa da Ana"), std::string::npos);
  EXPECT_NE(page.body.find("desligados"), std::string::npos);  // orders are off
  EXPECT_EQ(page.body.find("Pedidos abertos"), std::string::npos);  // no order figures yet
  EXPECT_NE(page.body.find("data-vue=\"WaiterQueue\""), std::string::npos);
  EXPECT_NE(page.body.find("&quot;endpoint&quot;:&quot;/api/calls&quot;"), std::string::npos);
  EXPECT_NE(page.body.find("data-network-bar"), std::string::npos);  // managers see the address
  // A new establishment shows its first-steps checklist; the guide itself is
  // for administrators.
  EXPECT_NE(page.body.find("Mesas cadastradas: 0 (0 ativas)"), std::string::npos);
  EXPECT_EQ(page.body.find("href=\"/admin/primeiros-passos\""), std::string::npos);
  ExpectSound(page.body, "dashboard");
  EXPECT_EQ(Do("GET", "/admin", std::string(kHTTPS) + Cookie(waiter)).status, 403);

  st.establishments.UpdateSettings(est.ID, [](store::Settings& s) { s.StaffOrdersEnabled = true; });
  EXPECT_EQ(Do("GET", "/admin", std::string(kHTTPS) + Cookie(manager)).body.find("desligados"), std::string::npos);
}

// The admin pages of the modules whose guest forms go over HTTPS (survey,
// waitlist, web orders, and customer accounts on the orders settings) warn,
// with the guide's link, while the secure address guests are sent to is
// certified only by the installation's own authority; a trusted https public
// address leaves them quiet.
TEST_F(PagesTest, GuestModulesWarnWhileTheSecureAddressHasOnlyTheLocalAuthority) {
  auto est = st.establishments.CreateEstablishment("Casa", "casa");
  auto admin = AddUser(est.ID, "admin", "ana@casa.br");
  st.establishments.UpdateSettings(est.ID, [](store::Settings& s) { s.CustomerAccountsEnabled = true; });
  const std::vector<std::string> pages = {"/admin/pesquisa", "/admin/fila", "/admin/pedidos-web",
                                          "/admin/configuracoes?aba=pedidos"};
  const std::string guide = "<a href=\"/admin/ajuda/ENDERECO-SEGURO\">";
  struct Case {
    const char* name;
    std::string publicURL, tlsAddr;
    std::string shownURL;  // empty: no notice
  };
  const Case cases[] = {
      {"the local TLS listener", "http://192.168.0.10:8080", ":8443", "https://192.168.0.10:8443"},
      {"https to a private address", "https://192.168.0.10:8443", "", "https://192.168.0.10:8443"},
      {"a trusted https domain", "https://pedidos.casa.example", ":8443", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.PublicURL = c.publicURL;
    cfg.LocalTLSAddr = c.tlsAddr;
    Start();
    for (const std::string& path : pages) {
      auto page = Do("GET", path, std::string(kHTTPS) + Cookie(admin));
      ASSERT_EQ(page.status, 200) << path;
      const bool shown = page.body.find("data-secure-address-notice") != std::string::npos;
      EXPECT_EQ(shown, !c.shownURL.empty()) << path;
      if (shown) {
        EXPECT_NE(page.body.find("O endereço seguro para onde os clientes são levados (" + c.shownURL + ")"),
                  std::string::npos)
            << path;
        EXPECT_NE(page.body.find(guide), std::string::npos) << path;
      }
      ExpectSound(page.body, path);
    }
    Stop();
  }

  // Customer accounts off: the orders settings say nothing of it, while the
  // waitlist's page still does. (The help tests check the linked guide.)
  cfg.PublicURL = "http://192.168.0.10:8080";
  cfg.LocalTLSAddr = ":8443";
  st.establishments.UpdateSettings(est.ID, [](store::Settings& s) { s.CustomerAccountsEnabled = false; });
  Start();
  EXPECT_EQ(Do("GET", "/admin/configuracoes?aba=pedidos", std::string(kHTTPS) + Cookie(admin))
                .body.find("data-secure-address-notice"),
            std::string::npos);
  EXPECT_NE(Do("GET", "/admin/fila", std::string(kHTTPS) + Cookie(admin)).body.find("data-secure-address-notice"),
            std::string::npos);
}

TEST_F(PagesTest, LanguagesPageSavesTheOfferedLanguages) {
  auto est = st.establishments.CreateEstablishment("Casa", "casa");
  auto admin = AddUser(est.ID, "admin", "ana@casa.br");
  Start();
  const std::string session = std::string(kHTTPS) + Cookie(admin);
  auto page = Do("GET", "/admin/idiomas", session);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Inglês (English)"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/cardapio/casa\""), std::string::npos);
  ExpectSound(page.body, "languages page");

  auto saved = Do("POST", "/admin/idiomas", session + kForm,
                  "csrf_token=" + csrf + "&languages=es&languages=+en+&language_selector=on");
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.header.Get("Location"), "/admin/idiomas?ok=idiomas");
  auto s = st.establishments.Settings(est.ID);
  EXPECT_EQ(s.OfferedLanguages(), (std::vector<std::string>{"pt-BR", "en", "es"}));
  EXPECT_TRUE(s.LanguageSelector);
  auto after = Do("GET", "/admin/idiomas?ok=idiomas", session);
  EXPECT_NE(after.body.find("Idiomas salvos."), std::string::npos);
  EXPECT_NE(after.body.find("value=\"es\" checked"), std::string::npos);

  auto refused = Do("POST", "/admin/idiomas", session + kForm, "csrf_token=" + csrf + "&languages=fr");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Escolha entre os idiomas da lista."), std::string::npos);
  ExpectSound(refused.body, "languages page with error");
  EXPECT_EQ(st.establishments.Settings(est.ID).OfferedLanguages().size(), 3u);

  Do("POST", "/admin/idiomas", session + kForm, "csrf_token=" + csrf + "&language_selector=yes");
  s = st.establishments.Settings(est.ID);
  EXPECT_EQ(s.OfferedLanguages(), (std::vector<std::string>{"pt-BR"}));
  EXPECT_FALSE(s.LanguageSelector);
  EXPECT_EQ(Do("POST", "/admin/idiomas", session + kForm, "csrf_token=" + csrf + "&x=" + std::string(kSmallForm, 'x'))
                .status,
            400);
}

// ---- render and the charge notices, called directly ----

class RenderTest : public PagesTest {
 protected:
  store::Establishment est = st.establishments.CreateEstablishment("Casa", "casa");

  httpd::Request Request(const std::string& method, const std::string& target, const std::string& body = "") {
    httpd::Request r;
    r.method = method;
    r.target = target;
    httpd::SplitTarget(target, r.path, r.raw_path, r.raw_query);
    r.remote_addr = "127.0.0.1:5000";
    if (!body.empty()) {
      r.header.Set("Content-Type", "application/x-www-form-urlencoded");
      r.body = httpd::Body::FromString(body);
    }
    return r;
  }
  void SignIn(httpd::Request& r, const store::User& u) {
    store::Session s;
    s.CSRFToken = "csrf-token";
    s.UserID = u.ID;
    auth::SetIdentity(r, u, s);
  }
};

TEST_F(RenderTest, LayoutRecordFromTheRequest) {
  // The program's modules and a side-menu entry that a setting shows.
  Start([](Server& s) {
    ModuleList list = features::Modules(s);
    list.push_back(std::make_unique<FunctionModule>([](Registrar& r) {
      r.MenuEntry({.Label = "Extra", .Path = "/painel/extra", .When = [](const nlohmann::json& settings) {
                     auto it = settings.find("waitlist_enabled");
                     return it != settings.end() && it->is_boolean() && it->get<bool>();
                   }});
    }));
    return list;
  });
  st.establishments.UpdateSettings(est.ID, [](store::Settings&) {});
  database->Writer().Acquire().Exec(
      "UPDATE establishments SET brand_color = '#E8641B', settings_json = json_set(settings_json, "
      "'$.waitlist_enabled', json('true'))");
  auto manager = AddUser(est.ID, "manager", "gil@casa.br");
  auto waiter = AddUser(est.ID, "waiter", "dani@casa.br");

  // A manager: establishment name, brand, modules, addresses, collapsed menu.
  auto r = Request("GET", "/admin/x");
  SignIn(r, manager);
  r.header.Set("Cookie", "zev-sidebar=collapsed");
  httpd::ResponseRecorder w;
  srv->render(w, r, 200, "error", "Título", "Texto");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("--brand:#E8641B"), std::string::npos);
  EXPECT_NE(w.body.find("app-shell is-collapsed"), std::string::npos);
  EXPECT_NE(w.body.find("/painel/extra"), std::string::npos);
  EXPECT_NE(w.body.find("data-public-url=\"http://192.168.0.10:8080\""), std::string::npos);
  EXPECT_NE(w.body.find("content=\"csrf-token\""), std::string::npos);
  ExpectSound(w.body, "staff error page");

  // A waiter gets no addresses; any other sidebar value keeps the menu open.
  auto rw = Request("GET", "/painel/x");
  SignIn(rw, waiter);
  rw.header.Set("Cookie", "corvanel-sidebar=open; zev-sidebar=collapsed");
  httpd::ResponseRecorder ww;
  srv->render(ww, rw, 200, "error", "Título", "Texto");
  EXPECT_EQ(ww.body.find("data-network-bar"), std::string::npos);
  EXPECT_EQ(ww.body.find("is-collapsed"), std::string::npos);

  // A guest page carries its establishment's brand; a bad colour is dropped.
  database->Writer().Acquire().Exec("UPDATE establishments SET brand_color = '#E864' ");
  auto g = Request("GET", "/m/x?lang=es");
  httpd::ResponseRecorder gw;
  srv->render(gw, g, 404, "public/error", "Mesa indisponível",
              nlohmann::json{{"Establishment", establishmentData(st.establishments.Establishment(est.ID))}});
  EXPECT_EQ(gw.status, 404);
  EXPECT_EQ(gw.body.find("--brand"), std::string::npos);
  EXPECT_NE(gw.body.find("<html lang=\"pt-BR\">"), std::string::npos);  // Spanish is not offered

  // Without an establishment the requested language alone counts.
  auto e = Request("GET", "/x?lang=es");
  httpd::ResponseRecorder ew;
  srv->render(ew, e, 404, "public/error", "Mesa indisponível", nullptr);
  EXPECT_NE(ew.body.find("<html lang=\"es\">"), std::string::npos);
  EXPECT_NE(ew.body.find(i18n::T("es", "error.table_unavailable")), std::string::npos);
  ExpectSound(ew.body, "guest error page");
}

TEST_F(RenderTest, FailedPostEchoAndRecovery) {
  Start();
  auto r = Request("POST", "/login", "email=ana%40casa.br&password=segredo&csrf_token=x");
  httpd::ResponseRecorder w;
  srv->render(w, r, 200, "login", "Entrar", nlohmann::json{{"Error", "E-mail ou senha inválidos."}});
  EXPECT_NE(w.body.find("value=\"ana@casa.br\""), std::string::npos);
  EXPECT_NE(w.body.find("data-recovery-field=\"email\""), std::string::npos);
  EXPECT_NE(w.body.find("data-recovery-action=\"/login\""), std::string::npos);
  EXPECT_NE(w.body.find("data-form-recovery=\"{&quot;email&quot;:[&quot;ana@casa.br&quot;]}\""), std::string::npos);
  EXPECT_EQ(w.body.find("segredo"), std::string::npos);

  // A handler's own Form stays; the error still marks its field.
  auto own = Request("POST", "/login", "email=ana%40casa.br&password=segredo");
  httpd::ResponseRecorder ow;
  srv->render(ow, own, 200, "login", "Entrar",
              nlohmann::json{{"Error", "E-mail ou senha inválidos."}, {"Form", {{"email", "outra@casa.br"}}}});
  EXPECT_NE(ow.body.find("value=\"outra@casa.br\""), std::string::npos);
  EXPECT_NE(ow.body.find("aria-invalid=\"true\""), std::string::npos);

  // A GET never echoes, even with an error.
  auto g = Request("GET", "/login?email=x");
  httpd::ResponseRecorder gw;
  srv->render(gw, g, 200, "login", "Entrar", nlohmann::json{{"Error", "E-mail ou senha inválidos."}});
  EXPECT_EQ(gw.body.find("data-recovery-field"), std::string::npos);

  // A failing template: a plain 500, nothing of the page.
  httpd::ResponseRecorder fw;
  srv->render(fw, g, 200, "no/such/page", "X", nullptr);
  EXPECT_EQ(fw.status, 500);
  EXPECT_EQ(fw.body, "Não foi possível concluir a solicitação.\n");
  EXPECT_EQ(fw.header.Get("Content-Type"), "text/plain; charset=utf-8");

  // A 500: JSON under /api/, the error page elsewhere.
  for (const std::string path : {"/api/x", "/api", "/admin"}) {
    auto ir = Request("GET", path);
    httpd::ResponseRecorder iw;
    srv->StoreErrors().Answer(iw, ir, InternalError("broken"));
    EXPECT_EQ(iw.status, 500);
    EXPECT_EQ(iw.body.rfind("{\"error\":", 0) == 0, path == "/api/x") << path;
  }
}

TEST_F(RenderTest, ChargeNoticesReplaceTheMark) {
  Start();
  st.establishments.UpdateSettings(est.ID, [](store::Settings& s) {
    s.BillsEnabled = true;
    s.BillPublic = true;
    s.ServicePercentBP = 1250;
    s.CouvertCents = 1500;
    s.CouvertLabel = "";
    s.PaymentNotice = "Pix e cartão — sem cheque";  // the dash is written as a reference, as in the page
    s.Languages = {"en"};
  });
  auto page = [](int status) {
    return RouteHandler([status](httpd::ResponseWriter& w, httpd::Request&) {
      w.Headers().Set("Content-Length", "999");
      w.WriteHeader(status);
      w.Write("<footer>" + std::string(chargenotices::kChargeNoticeMark) + "</footer>");
    });
  };
  auto serve = [&](RouteHandler h, const std::string& target, const std::string& slug) {
    auto r = Request("GET", target);
    r.SetPathValue("slug", slug);
    auto w = std::make_unique<httpd::ResponseRecorder>();
    srv->Service<chargenotices::ChargeNoticeSource>().Wrap(std::move(h))(*w, r);
    return w;
  };

  auto pt = serve(page(200), "/cardapio/casa", "casa");
  EXPECT_EQ(pt->status, 200);
  EXPECT_FALSE(pt->header.Has("Content-Length"));
  EXPECT_EQ(pt->body, "<footer><aside class=\"aviso-cobranca\" aria-label=\"Avisos de cobrança e pagamento\">"
                      "<p>A taxa de serviço de 12,5% é opcional. Se não quiser pagar, avise o atendente.</p>"
                      "<p>Couvert: R$\u00a015,00 por pessoa.</p><p>Formas de pagamento: Pix e cartão &#8212; sem cheque</p></aside>"
                      "</footer>");

  auto en = serve(page(200), "/cardapio/casa?lang=en", "casa");
  EXPECT_NE(en->body.find(views::Latin1HTML(i18n::T("en", "charges.service", {{"percent", "12.5"}}))), std::string::npos)
      << en->body;
  EXPECT_NE(en->body.find(i18n::T("en", "charges.payment_prefix") + "Pix e cartão &#8212; sem cheque"), std::string::npos);
  EXPECT_NE(en->body.find("R$15.00"), std::string::npos);

  // Pages that fail, and slugs that name nothing, lose the mark.
  EXPECT_EQ(serve(page(404), "/cardapio/casa", "casa")->body, "<footer></footer>");
  EXPECT_EQ(serve(page(200), "/cardapio/a", "a")->body, "<footer></footer>");
  EXPECT_EQ(serve(page(200), "/cardapio/outra", "outra")->body, "<footer></footer>");
  // Without the mark the page passes unchanged, status and all.
  auto plain = serve(RouteHandler([](httpd::ResponseWriter& w, httpd::Request&) {
                       w.Headers().Set("Content-Length", "2");
                       w.WriteHeader(201);
                       w.Write("ok");
                     }),
                     "/cardapio/casa", "casa");
  EXPECT_EQ(plain->status, 201);
  EXPECT_EQ(plain->body, "ok");
  EXPECT_EQ(plain->header.Get("Content-Length"), "2");

  // Without a length the body passes on as it is written: a mark split
  // over several writes is still found, and only the first is replaced.
  const std::string mark(chargenotices::kChargeNoticeMark);
  const std::string notices = pt->body.substr(8, pt->body.size() - 8 - 9);
  auto pieces = RouteHandler([mark](httpd::ResponseWriter& w, httpd::Request&) {
    w.Write("<footer>" + mark.substr(0, 5));
    w.Write(mark.substr(5, 1));
    w.Write(mark.substr(6) + "</footer><");
    w.Write("p>" + mark + "</p><");
  });
  auto split = serve(pieces, "/cardapio/casa", "casa");
  EXPECT_EQ(split->status, 200);
  EXPECT_EQ(split->body, "<footer>" + notices + "</footer><p>" + mark + "</p><");
  // A handler that takes the notices from the request writes them itself;
  // the body then passes untouched.
  auto taking = RouteHandler([mark](httpd::ResponseWriter& w, httpd::Request& r) {
    bodySplice* s = r.Value<bodySplice>();
    if (!s) {
      w.Write("no splice");
      return;
    }
    w.Write("<footer>" + s->Take() + "</footer>" + mark);
  });
  EXPECT_EQ(serve(taking, "/cardapio/casa", "casa")->body, "<footer>" + notices + "</footer>" + mark);
}

}  // namespace
}  // namespace corvanel::web
