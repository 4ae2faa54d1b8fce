// The web server through its whole chain: a real server on a loopback port,
// a migrated SQLite database, raw HTTP requests.

#include "features/signin/login.h"
#include "features/pin/pin.h"
#include "features/guest/presence.h"
#include "features/orders/orders.h"
#include "sched/scheduler.h"
#include "features/push/notifications.h"
#include "features/signin/setup_pages.h"
#include "web/server.h"
#include "web/maintenance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "auth/middleware.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "httpclient/httpclient.h"
#include "httpd/mux.h"
#include "httpd/recorder.h"
#include "httpd/server.h"
#include "httpd/testing_client.h"
#include "store/instant.h"
#include "sqlitestore/store.h"
#include "uploads/uploads.h"
#include "features/backup/backup_state.h"
#include "testing/web/live_testing.h"
#include "store/errors.h"
#include "web/error_table.h"
#include "web/response_log.h"
#include "web/responses.h"

namespace corvanel::web {
namespace {

using namespace std::chrono_literals;
using httpd::testing::RawClient;


// The test routes, registered once per process before any server is built.
void RegisterTestRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto ok = [](Server&, httpd::ResponseWriter& w, httpd::Request&) { jsonResponse(w, 200, nlohmann::json{{"ok", true}}); };
    auto& t = testing::testRoutes();
    // A help page for managers.
    t.push_back({"GET", "/admin/ajuda/teste-gerente", "manager", ok});
    t.push_back({"GET", "/api/teste/usuario", "user", ok});
    t.push_back({"GET", "/painel/teste", "user", ok});
    t.push_back({"GET", "/admin/teste/config", "admin", ok});
    t.push_back({"GET", "/admin/teste/gerente", "manager", ok});
    t.push_back({"POST", "/admin/teste/botoes/{id}", "admin",
                 [](Server&, httpd::ResponseWriter& w, httpd::Request& r) {
                   if (r.FormValue("name").empty()) return httpd::Error(w, "Informe o nome.", 400);
                   httpd::Redirect(w, r, "/admin/teste?ok=salvo", 303);
                 },
                 RoutePolicy{.audit = "button.update", .auditDeleteByForm = true}});
    t.push_back({"POST", "/api/teste/eco", "public", [](Server&, httpd::ResponseWriter& w, httpd::Request& r) {
                   jsonResponse(w, 200, nlohmann::json{{"name", r.FormValue("name")}});
                 }});
    t.push_back({"GET", "/api/teste/panico", "public", [](Server&, httpd::ResponseWriter&, httpd::Request&) {
                   throw std::runtime_error("boom");
                 }});
    t.push_back({"GET", "/teste/panico", "public", [](Server&, httpd::ResponseWriter&, httpd::Request&) {
                   throw std::logic_error("boom");
                 }});
    // Failures after the answer began: its status and first bytes are out.
    t.push_back({"GET", "/api/teste/panico-tarde", "public", [](Server&, httpd::ResponseWriter& w, httpd::Request&) {
                   w.WriteHeader(200);
                   w.Write("parcial");
                   w.Flush();
                   throw std::runtime_error("disco cheio");
                 }});
    t.push_back({"GET", "/teste/interno-tarde", "public", [](Server&, httpd::ResponseWriter& w, httpd::Request&) {
                   w.Headers().Set("Content-Type", "text/html; charset=utf-8");
                   w.Write("parcial");
                   throw InternalError("modelo quebrado");
                 }});
    t.push_back({"GET", "/teste/pagina-quebrada", "public", [](Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
                   s.render(w, r, 200, "no/such/page", "X", nullptr);
                 }});
    t.push_back({"GET", "/teste/token/{token}", "public", ok});
    // A module's error table over a handler that fails as the path says:
    // a conflict, a duplicate, a missing record, a database failure, or a
    // conflict after the handler began its answer.
    testing::testModules().push_back([](Registrar& r) {
      const ErrorTable& errors = r.Own(std::make_unique<ErrorTable>(
          r.Core(), ErrorTable::Rules{
                        ErrorTable::On<store::Conflict>([](httpd::ResponseWriter& w, httpd::Request&,
                                                           const store::Conflict&) { jsonError(w, 409, "ocupado"); }),
                        ErrorTable::On<store::Error>([](httpd::ResponseWriter& w, httpd::Request&,
                                                        const store::Error& e) { jsonError(w, 422, e.what()); }),
                    }));
      r.Route("GET", "/api/teste/falha/{kind}", AccessPublic,
              errors.Guard([](httpd::ResponseWriter& w, httpd::Request& req) {
                const std::string kind = req.PathValue("kind");
                if (kind == "conflito") throw store::Conflict();
                if (kind == "duplicado") throw store::Duplicate();
                if (kind == "ausente") throw store::NotFound();
                if (kind == "banco") throw std::runtime_error("database is locked");
                w.WriteHeader(200);
                w.Write("parcial");
                throw store::Conflict();
              }));
    });
    t.push_back({"GET", "/api/teste-https/x", "public", ok});
    testing::testModules().push_back(
        [](Registrar& r) { r.Path({.prefix = "/api/teste-https", .httpsOnly = true}); });
    // Path rules that each carry one flag and narrow it by suffix, method or
    // exact path.
    for (const char* method : {"GET", "POST"}) t.push_back({method, "/teste/regras/{x}", "public", ok});
    t.push_back({"GET", "/teste/regras/{x}/pin", "public", ok});
    testing::testModules().push_back([](Registrar& r) {
      r.Path({.prefix = "/teste/regras/", .suffix = "/pin", .httpsOnly = true});
      r.Path({.prefix = "/teste/regras/", .unsafeOnly = true, .noStore = true});
      r.Path({.prefix = "/teste/regras/fixo", .exact = true, .httpsOnly = true});
    });
  });
}

class ServerTest : public testing::liveServerTest {
 protected:
  static void SetUpTestSuite() { RegisterTestRoutes(); }
  void SetUp() override {
    liveServerTest::SetUp();
    cfg.Version = "1.2.3";
  }

  std::vector<audit::Entry> Audit() { return st.audit.ListAudit(casa.ID, {}).Entries; }
};

// One clock for the whole server: the environment given to New is what the
// core, the store areas, the accounts and the modules read, also when the
// test moves it after the server started.
TEST_F(ServerTest, OneEnvironmentClockForCoreStoreAccountsAndModules) {
  const env::Time first = *store::ParseInstant("2025-03-09T15:00:00Z");
  envClock.Set(first);
  Start();
  EXPECT_EQ(nlohmann::json::parse(Do("GET", "/api/health").body)["time"], "2025-03-09T15:00:00Z");
  const Login a = SignIn("admin");
  EXPECT_EQ(a.session.ExpiresAt, first + 7 * 24h) << "the accounts";
  EXPECT_EQ(accounts.Lookup(a.token).first.CreatedAt, first) << "the store";
  EXPECT_EQ(srv->Service<corvanel::orders::Service>().Now(), first) << "a module's copy";

  const env::Time later = first + 90min;
  envClock.Set(later);
  EXPECT_EQ(nlohmann::json::parse(Do("GET", "/api/health").body)["time"], "2025-03-09T16:30:00Z");
  const Login b = SignIn("admin");
  EXPECT_EQ(b.session.ExpiresAt, later + 7 * 24h);
  EXPECT_EQ(accounts.Lookup(b.token).first.CreatedAt, later);
  EXPECT_EQ(srv->Service<corvanel::orders::Service>().Now(), later);
}

// The pages that their modules build on the guest layout (printouts, the
// kitchen display, the PIN login) besides those below public/.
TEST_F(ServerTest, PagesOnTheGuestLayout) {
  Start();
  for (const char* name : {"kitchen/kds", "admin/print", "waiter/bill_print", "login_pin"}) {
    auto page = std::find_if(srv->Registered().pages.begin(), srv->Registered().pages.end(),
                             [&](const views::PageOptions& p) { return p.Name == name; });
    ASSERT_NE(page, srv->Registered().pages.end()) << name;
    EXPECT_TRUE(page->PublicLayout) << name;
  }
}

TEST_F(ServerTest, HTTPSOnlyPathsOverPlainHTTP) {
  Start();
  // Without a staff URL every method is refused with the JSON code.
  for (const std::string method : {"GET", "POST"}) {
    auto res = Do(method, "/admin/teste/config?x=1");
    EXPECT_EQ(res.status, 403) << method;
    auto j = nlohmann::json::parse(res.body);
    EXPECT_EQ(j["code"], "https_required");
    EXPECT_EQ(j["error"], "Abra o endereço HTTPS para continuar com segurança.");
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  }
  // A registered prefix counts; a public guest path does not need HTTPS.
  EXPECT_EQ(Do("GET", "/api/teste-https/x").status, 403);
  EXPECT_EQ(Do("GET", "/teste/token/abc").status, 200);
  // From an untrusted peer X-Forwarded-Proto is ignored.
  Stop();
  cfg.TrustedProxy = "";
  Start();
  EXPECT_EQ(Do("GET", "/painel/teste", kHTTPS).status, 403);
}

// Each flag of the modules' path rules applies to the requests its own rules
// cover and to no other: a rule of one flag does not lend it to the paths of
// a rule with another.
TEST_F(ServerTest, PathRulesApplyTheirOwnFlagOnly) {
  Start();
  struct Case {
    std::string method, target, headers;
    int status;
    std::string cacheControl;
  };
  const std::vector<Case> cases = {
      {"GET", "/teste/regras/a", "", 200, ""},
      {"POST", "/teste/regras/a", "", 200, "no-store"},     // the unsafe-only rule
      {"GET", "/teste/regras/a/pin", "", 403, "no-store"},  // the suffix rule, refused over HTTP
      {"GET", "/teste/regras/a/pin", kHTTPS, 200, ""},
      {"GET", "/teste/regras/fixo", "", 403, "no-store"},  // the exact rule
      {"GET", "/teste/regras/fixo2", "", 200, ""},
      {"POST", "/teste/regras/fixo", kHTTPS, 200, "no-store"},  // both rules, each with its own flag
  };
  for (const auto& c : cases) {
    auto res = Do(c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.headers;
    EXPECT_EQ(res.header.Get("Cache-Control"), c.cacheControl) << c.method << " " << c.target << " " << c.headers;
  }
}

TEST_F(ServerTest, HTTPSOnlyPathsRedirectToTheStaffURL) {
  cfg.StaffURL = "https://staff.example";
  Start();
  auto get = Do("GET", "/admin/teste/config?x=1&y=%C3%A9");
  EXPECT_EQ(get.status, 303);
  EXPECT_EQ(get.header.Get("Location"), "https://staff.example/admin/teste/config?x=1&y=%C3%A9");
  // A long target is not repeated: the query goes, then the path.
  auto longQuery = Do("GET", "/admin/teste/config?q=" + std::string(800 << 10, 'a'));
  EXPECT_EQ(longQuery.status, 303);
  EXPECT_EQ(longQuery.header.Get("Location"), "https://staff.example/admin/teste/config");
  auto longPath = Do("GET", "/admin/teste/config/" + std::string(10 << 10, 'p'));
  EXPECT_EQ(longPath.status, 303);
  EXPECT_EQ(longPath.header.Get("Location"), "https://staff.example/");
  EXPECT_EQ(Do("POST", "/admin/teste/botoes/1").status, 403);
  EXPECT_EQ(Do("GET", "/painel/teste", "X-Forwarded-Proto: HTTPS\r\n").status, 303);
  EXPECT_EQ(Do("GET", "/painel/teste", "X-Forwarded-Proto: https\r\nX-Forwarded-Proto: https\r\n").status, 303);
  // The guard sits outside the request layer: its answers carry no request id.
  EXPECT_FALSE(get.header.Has("X-Request-Id"));
}

TEST_F(ServerTest, AccessLevelsThroughATrustedProxy) {
  Start();
  auto api = Do("GET", "/api/teste/usuario", kHTTPS);
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(api.body)["error"], "Autenticação necessária.");

  auto page = Do("GET", "/painel/teste?a=1", kHTTPS);
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header.Get("Location"), "/login?next=%2Fpainel%2Fteste%3Fa%3D1");

  auto waiter = SignIn("waiter");
  auto manager = SignIn("manager");
  auto admin = SignIn("admin");
  auto denied = Do("GET", "/admin/teste/config", kHTTPS + waiter.Cookie());
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "Acesso negado.\n");
  EXPECT_EQ(Do("GET", "/admin/teste/config", kHTTPS + manager.Cookie()).status, 403);
  EXPECT_EQ(Do("GET", "/admin/teste/config", kHTTPS + admin.Cookie()).status, 200);
  EXPECT_EQ(Do("GET", "/api/teste/usuario", kHTTPS + waiter.Cookie()).status, 200);
  // Manager routes: checked before the route by the chain.
  EXPECT_EQ(Do("GET", "/admin/teste/gerente", kHTTPS + waiter.Cookie()).status, 403);
  EXPECT_EQ(Do("GET", "/admin/teste/gerente", kHTTPS + manager.Cookie()).status, 200);
  EXPECT_EQ(Do("GET", "/admin/teste/gerente", kHTTPS).header.Get("Location"), "/login?next=%2Fadmin%2Fteste%2Fgerente");
  EXPECT_EQ(Do("GET", "/admin/ajuda/teste-gerente", kHTTPS + waiter.Cookie()).status, 403);
  EXPECT_EQ(Do("GET", "/admin/ajuda/teste-gerente", kHTTPS + manager.Cookie()).status, 200);
  // Over plain HTTP (outside development mode) the session is never read.
  EXPECT_EQ(Do("GET", "/teste/token/x", admin.Cookie()).status, 200);
  // The root sends each role to its start page.
  EXPECT_EQ(Do("GET", "/", kHTTPS).header.Get("Location"), "/login");
  EXPECT_EQ(Do("GET", "/", kHTTPS + waiter.Cookie()).header.Get("Location"), "/painel");
  EXPECT_EQ(Do("GET", "/", kHTTPS + manager.Cookie()).header.Get("Location"), "/admin");
}

TEST_F(ServerTest, TokenRoutesKeepSignedInUsersInTheirEstablishment) {
  Start();
  auto waiter = SignIn("waiter");
  EXPECT_EQ(Do("GET", "/teste/token/abc", kHTTPS).status, 200);  // guests pass
  auto res = Do("GET", "/teste/token/abc", kHTTPS + waiter.Cookie());
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
}

TEST_F(ServerTest, CSRFCrossOriginAndAuditOfMutations) {
  Start();
  auto admin = SignIn("admin");
  const std::string h = kHTTPS + admin.Cookie() + kForm;
  const std::string tok = admin.session.CSRFToken;

  auto missing = Do("POST", "/admin/teste/botoes/5", h, "name=x");
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(missing.body, "Requisição inválida.\n");
  EXPECT_EQ(Do("POST", "/admin/teste/botoes/5", h, "name=x&csrf_token=" + tok.substr(1)).status, 403);

  auto cross = Do("POST", "/admin/teste/botoes/5", h + "Sec-Fetch-Site: cross-site\r\n", "name=x&csrf_token=" + tok);
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "Origem da requisição não permitida.\n");
  EXPECT_EQ(Do("POST", "/api/teste/eco", "Origin: http://evil.example\r\n" + std::string(kForm), "name=x").status, 403);
  EXPECT_EQ(Do("POST", "/api/teste/eco", "Origin: http://test\r\n" + std::string(kForm), "name=x").status, 200);
  EXPECT_TRUE(Audit().empty());

  // A 400 leaves no entry; a 303 does, with the id in the target and the
  // "delete" action turning the update into a deletion.
  EXPECT_EQ(Do("POST", "/admin/teste/botoes/5", h, "csrf_token=" + tok).status, 400);
  EXPECT_TRUE(Audit().empty());
  auto saved = Do("POST", "/admin/teste/botoes/5", h + "X-CSRF-Token: " + tok + "\r\n", "name=x&action=delete");
  EXPECT_EQ(saved.status, 303);
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action, "button.delete");
  EXPECT_EQ(rows[0].Target, "/admin/teste/botoes/5");
  EXPECT_EQ(rows[0].UserID, admin.user.ID);
  EXPECT_EQ(rows[0].UserName, "Pessoa admin");
  EXPECT_EQ(rows[0].IP, "127.0.0.1");
  EXPECT_EQ(Do("POST", "/admin/teste/botoes/6", h, "name=x&csrf_token=" + tok).status, 303);
  EXPECT_EQ(Audit()[0].Action, "button.update");
}

TEST_F(ServerTest, EveryAnswerCarriesTheRequestIdHeadersAndOneLogLine) {
  cfg.HSTS = true;
  cfg.CookieSecure = true;
  Start();
  const std::regex hex12("^[0-9a-f]{12}$");
  std::set<std::string> ids;
  struct Case {
    std::string method, target, headers;
    int status;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/teste/usuario", kHTTPS, 401, "\"GET /api/teste/usuario\""},
      {"GET", "/healthz", "", 200, "\"GET /healthz\""},
      {"GET", "/nao-existe/abcdefghijklmnopqrstuv", "", 404, "\"GET /\""},
      {"POST", "/nao-existe/abcdefghijklmnopqrstuv", "", 405, "/nao-existe/…"},
      {"POST", "/m/abcdefghijklmnopqrstuvwxyz", "", 405, "/m/…"},
  };
  std::vector<std::string> sent;
  for (const auto& c : cases) {
    auto res = Do(c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.target;
    std::string id(res.header.Get("X-Request-Id"));
    EXPECT_TRUE(std::regex_match(id, hex12)) << id;
    ids.insert(id);
    sent.push_back(id);
    EXPECT_EQ(res.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header.Get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(res.header.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.header.Get("Strict-Transport-Security"), "max-age=31536000");
    EXPECT_EQ(res.header.Get("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
              "font-src 'self' data:; connect-src 'self'; frame-ancestors 'none'");
    // Loopback peer, host "test", no proxy header unless secure.
    EXPECT_EQ(res.header.Has("Cross-Origin-Opener-Policy"), c.headers == kHTTPS) << c.target;
    EXPECT_EQ(res.header.Get("Permissions-Policy"), c.headers == kHTTPS ? "camera=(), microphone=(), geolocation=(self)"
                                                                         : "camera=(), microphone=(), geolocation=()");
  }
  EXPECT_EQ(ids.size(), cases.size());
  ASSERT_TRUE(logw.WaitLines("HTTP", cases.size()));
  auto lines = logw.Lines("HTTP");
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& l = lines[i];
    EXPECT_NE(l.find("method=" + cases[i].method + " path=" + cases[i].logged + " status=" +
                     std::to_string(cases[i].status) + " duration="),
              std::string::npos)
        << l;
    EXPECT_NE(l.find(" ip=127.0.0.1 req_id=" + sent[i] + " "), std::string::npos) << l;
    EXPECT_EQ(l.find("abcdefghijklmnopqrstuv"), std::string::npos) << l;
  }
  EXPECT_EQ(Do("GET", "/api/teste/usuario").header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Do("GET", "/healthz").header.Get("Cache-Control"), "");
}

// A client cannot fill the log: a huge method or path is answered as any
// other and its log line carries only a cut prefix of it.
TEST_F(ServerTest, LogLinesCarryOnlyABoundedPrefixOfTheRequest) {
  Start();
  const std::string method(100000, 'M');
  EXPECT_EQ(Do(method, "/healthz").status, 405);
  std::string path = "/nao-existe";
  while (path.size() < 100000) path += "/ab";  // short segments: not redacted as tokens
  EXPECT_EQ(Do("POST", path).status, 405);
  EXPECT_EQ(Do("GET", "/healthz").status, 200);
  ASSERT_TRUE(logw.WaitLines("HTTP", 3));
  auto lines = logw.Lines("HTTP");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("method=" + std::string(256, 'M') + "…"), std::string::npos) << lines[0].substr(0, 400);
  EXPECT_NE(lines[1].find("path=" + path.substr(0, 256) + "…"), std::string::npos) << lines[1].substr(0, 400);
  for (const auto& l : lines) EXPECT_LT(l.size(), 1024u) << l.substr(0, 400);
}

// Form text that is not clean UTF-8 or holds control characters is refused
// by the request layer with the form's message; no handler sees it.
TEST_F(ServerTest, FormTextMustBeCleanUTF8) {
  Start();
  for (std::string body : {"name=a%00b", "name=%ff%fe%c3%28", "name=ok&other=%1b%5B31m", "na%00me=x", "name=%7f",
                           "name=%c2%85"}) {
    auto r = Do("POST", "/api/teste/eco", "Origin: http://test\r\n" + std::string(kForm), body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "Formulário inválido ou muito grande.\n") << body;
  }
  auto ok = Do("POST", "/api/teste/eco", "Origin: http://test\r\n" + std::string(kForm),
               "name=Caf%C3%A9%0D%0Acom%09leite");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok.body)["name"], "Café\r\ncom\tleite");
}

TEST_F(ServerTest, LogLineCarriesTheSignedInUser) {
  Start();
  auto waiter = SignIn("waiter");
  Do("GET", "/api/teste/usuario", kHTTPS + waiter.Cookie());
  auto lines = logw.Lines("HTTP");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("user_id=" + std::to_string(waiter.user.ID)), std::string::npos) << lines[0];
}

TEST_F(ServerTest, AccountLinksNeverFollowTheRequestHost) {
  // In development mode without a public URL, a reset asked with a forged
  // Host must not build the mailed link on that host.
  Start();
  srv->EditConfig().Dev = true;  // the development flag alone: its page files are not needed here
  srv->EditConfig().PublicURL = "";
  httpd::Request r;
  r.host = "atacante.example";
  EXPECT_EQ(srv->accountBaseURL(r).find("atacante"), std::string::npos) << srv->accountBaseURL(r);
}

TEST_F(ServerTest, PublicLinksFollowTheRequestHostOnlyInDevelopmentAndOnlyAPlainOne) {
  Start();
  srv->EditConfig().PublicURL = "";
  struct Case {
    std::string host;
    bool dev;
    std::string want;
  } cases[] = {
      {"192.168.0.5:8080", true, "http://192.168.0.5:8080"},
      {"loja.local", true, "http://loja.local"},
      {"[fe80::1]:8443", true, "http://[fe80::1]:8443"},
      {"192.168.0.5:8080", false, ""},  // outside development mode: never the Host
      {"evil.example/x", true, ""},
      {"a b", true, ""},
      {"loja.local:99999", true, ""},
      {"loja.local:", true, ""},
      {"-loja.local", true, ""},
      {"user@loja.local", true, ""},
      {"[1.2.3.4]", true, ""},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    srv->EditConfig().Dev = c.dev;  // the development flag alone: its page files are not needed here
    httpd::Request r;
    r.host = c.host;
    EXPECT_EQ(srv->publicBaseURL(r), c.want) << c.host << " dev=" << c.dev;
  }
  srv->EditConfig().PublicURL = "http://192.168.0.10:8080/";
  httpd::Request r;
  r.host = "outro.example";
  EXPECT_EQ(srv->publicBaseURL(r), "http://192.168.0.10:8080");
}

TEST_F(ServerTest, AFailingHandlerAnswers500AndTheServerKeepsServing) {
  Start();
  auto api = Do("GET", "/api/teste/panico");
  EXPECT_EQ(api.status, 500);
  EXPECT_EQ(nlohmann::json::parse(api.body)["error"], "Não foi possível concluir a solicitação.");
  auto page = Do("GET", "/teste/panico");
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Não foi possível concluir a solicitação."), std::string::npos);
  EXPECT_EQ(Do("GET", "/healthz").status, 200);
  // The request log is written once the answer is out: wait for it.
  ASSERT_TRUE(logw.WaitLines("HTTP", 3));
  // Each 500 is one line, the panic's, with the request id and the route.
  auto panics = logw.Lines("Pânico ao processar solicitação");
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_NE(panics[0].find("panic=boom"), std::string::npos) << panics[0];
  EXPECT_NE(panics[1].find("std::logic_error"), std::string::npos) << panics[1];
  for (const std::string& line : panics) {
    EXPECT_NE(line.find(" req_id="), std::string::npos) << line;
    EXPECT_NE(line.find("panico", line.find(" route=")), std::string::npos) << line;
  }
  EXPECT_TRUE(logw.Lines("Falha ao atender solicitação").empty());
  auto http = logw.Lines("HTTP");
  ASSERT_EQ(http.size(), 3u);
  EXPECT_NE(http[0].find("status=500"), std::string::npos);
  // Both 500s are counted (in this minute's bucket or, across a minute's
  // turn, in two).
  EXPECT_EQ(backup::Errors5xx1h(*srv, srv->Env().now()), 2);
}

// A page whose template fails answers a plain 500 with one line, the
// renderer's own, which names the request and its route beside the error.
TEST_F(ServerTest, AFailedPageRenderIsOneLineWithTheRequestIdAndRoute) {
  Start();
  auto page = Do("GET", "/teste/pagina-quebrada");
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "Não foi possível concluir a solicitação.\n");
  ASSERT_TRUE(logw.WaitLines("HTTP", 1));
  const auto failed = logw.Lines("Falha ao renderizar página");
  ASSERT_EQ(failed.size(), 1u);
  for (const char* key : {" error=", " ip=", " user_id=", " req_id="}) {
    EXPECT_NE(failed[0].find(key), std::string::npos) << key << ": " << failed[0];
  }
  EXPECT_NE(failed[0].find("/teste/pagina-quebrada", failed[0].find(" route=")), std::string::npos) << failed[0];
  EXPECT_TRUE(logw.Lines("Falha ao atender solicitação").empty());
}

// A failure that a handler lets through is answered by the first rule of its
// module's table that takes it (a conflict by the first rule, though the
// second takes store errors too), else as a store failure; once the handler
// began its answer nothing is added to it.
TEST_F(ServerTest, ErrorTableAnswersWhatTheHandlerLetsThrough) {
  Start();
  struct Case {
    std::string kind;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"conflito", 409, R"("error":"ocupado")"},
      {"duplicado", 422, R"("error":"duplicate")"},
      {"ausente", 422, R"("error":"no rows in result set")"},
      {"banco", 500, R"("error":"Não foi possível concluir a solicitação.")"},
  };
  for (const Case& c : cases) {
    auto res = Do("GET", "/api/teste/falha/" + c.kind);
    EXPECT_EQ(res.status, c.status) << c.kind;
    EXPECT_NE(res.body.find(c.body), std::string::npos) << c.kind << ": " << res.body;
  }
  ASSERT_TRUE(logw.WaitLines("HTTP", static_cast<int>(cases.size())));
  // The store failure's 500 is one line, the store's own, carrying the
  // request id and the route beside its error, ip and user_id.
  const auto store = logw.Lines("Falha na persistência");
  ASSERT_EQ(store.size(), 1u);
  EXPECT_NE(store[0].find("database is locked"), std::string::npos) << store[0];
  EXPECT_NE(store[0].find(" req_id="), std::string::npos) << store[0];
  EXPECT_NE(store[0].find("/api/teste/falha/", store[0].find(" route=")), std::string::npos) << store[0];
  EXPECT_NE(store[0].find(" user_id="), std::string::npos) << store[0];
  EXPECT_TRUE(logw.Lines("Falha ao atender solicitação").empty());
  EXPECT_TRUE(logw.Lines("Pânico ao processar solicitação").empty());
}

// `url` read by libcurl: the transfer's result and the body bytes received.
std::pair<CURLcode, std::string> CurlGet(const std::string& url) {
  httpclient::Easy easy;
  std::string body;
  easy.Set(CURLOPT_URL, url.c_str());
  easy.Set(CURLOPT_WRITEDATA, &body);
  easy.Set(CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  const CURLcode rc = easy.Perform();
  return {rc, body};
}

// A handler that fails once its answer has begun (its module's table lets
// the failure go on up, a plain panic, an internal error after a buffered
// write): the client gets the bytes written and then a broken transfer,
// never an answer that looks complete, and each failure is one line naming
// the request.
TEST_F(ServerTest, AFailureAfterTheAnswerBeganCutsTheAnswer) {
  Start();
  const std::vector<std::string> paths = {"/api/teste/falha/tarde", "/api/teste/panico-tarde", "/teste/interno-tarde"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const auto [rc, body] = CurlGet("http://" + addr + path);
    EXPECT_TRUE(rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR) << curl_easy_strerror(rc);
    EXPECT_EQ(body, "parcial");
  }
  EXPECT_EQ(Do("GET", "/healthz").status, 200);
  ASSERT_TRUE(logw.WaitLines("HTTP", paths.size() + 1));
  const auto panics = logw.Lines("Pânico ao processar solicitação");
  ASSERT_EQ(panics.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_NE(panics[i].find(" req_id="), std::string::npos) << panics[i];
    EXPECT_NE(panics[i].find(paths[i].substr(0, paths[i].rfind('/')), panics[i].find(" route=")), std::string::npos)
        << panics[i];
  }
  EXPECT_TRUE(logw.Lines("Falha ao atender solicitação").empty());
}

TEST_F(ServerTest, BadInputGetsClear4xx) {
  Start();
  auto admin = SignIn("admin");
  struct Case {
    std::string name, method, target, headers, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"malformed cookie", "GET", "/api/teste/usuario", std::string(kHTTPS) + "Cookie: corvanel_session=\"abc;;=;a b=c; =\"\"\"\r\n",
       "", 401},
      {"oversize form", "POST", "/api/teste/eco", kForm, "name=" + std::string(65532, 'x'), 400},
      {"bad form escape", "POST", "/api/teste/eco", kForm, "name=%zz", 400},
      {"form at the limit", "POST", "/api/teste/eco", kForm, "name=" + std::string(65531, 'x'), 200},
      {"json body is not limited here", "POST", "/api/teste/eco", "Content-Type: application/json\r\n",
       std::string(70000, ' '), 200},
      {"csrf of the wrong length", "POST", "/admin/teste/botoes/1", kHTTPS + admin.Cookie() + kForm,
       "name=x&csrf_token=" + std::string(500, 'a'), 403},
      {"encoded slash", "GET", "/api/teste%2Fusuario", kHTTPS, "", 404},
      {"dot segments", "GET", "/api/x/../teste/usuario", kHTTPS, "", 404},
      {"setup from afar", "GET", "/setup", "", "", 404},
      {"bad escape in the path", "GET", "/api/%zz", "", "", 400},
      {"bad escape in the query", "GET", "/api/teste/usuario?a=%zz", kHTTPS, "", 401},
  };
  for (const auto& c : cases) {
    auto res = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.name == "oversize form") {
      EXPECT_EQ(res.body, "Formulário inválido ou muito grande.\n");
    }
  }
  EXPECT_TRUE(logw.Lines("Pânico ao processar solicitação").empty());
}

TEST_F(ServerTest, CloseJoinsEveryWorker) {
  Start();
  // The reset mailer, the push senders, the event-hook runner and the
  // maintenance loop run on the server's scheduler until Close.
  EXPECT_FALSE(srv->Scheduler().Stopping());
  http->Shutdown(httpd::Clock::now() + 5s);
  http.reset();
  srv->Close();
  EXPECT_TRUE(srv->Scheduler().Stopping());
  EXPECT_TRUE(srv->Scheduler().Token().stop_requested());
  srv->Close();  // harmless
}

// Extension points of the tests: one that takes several contributions and
// one that takes one.
struct testManyPoint {
  using Value = std::string;
  static constexpr bool many = true;
};
struct testOnePoint {
  using Value = std::string;
};

TEST_F(ServerTest, ExtensionPointsAndMaintenanceJobsOrderByPhaseAndRefuseConflictsAtStart) {
  using Reg = std::function<void(Registrar&)>;
  auto build = [&](std::vector<Reg> regs) {
    st.orders.EndOrderEvents();  // the modules join them again
    return New(accounts, st, log, cfg, [regs](Server& s) {
      ModuleList list = testing::withTestModules(s);
      for (const Reg& fn : regs) list.push_back(std::make_unique<FunctionModule>(fn));
      return list;
    });
  };
  const Reg declare = [](Registrar& r) {
    r.Declare<testManyPoint>("test list");
    r.Declare<testOnePoint>("test one");
  };

  // Contributions from modules before and after the declaring one run by
  // phase, whatever the module order.
  auto srv = build({[](Registrar& r) { r.Extend<testManyPoint>(30, "c"); },
                    declare,
                    [](Registrar& r) {
                      r.Extend<testManyPoint>(10, "a");
                      r.Extend<testOnePoint>("one");
                    },
                    [](Registrar& r) { r.Extend<testManyPoint>(20, "b"); }});
  EXPECT_EQ(srv->Extensions<testManyPoint>(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(srv->Extension<testOnePoint>(), "one");
  srv.reset();

  // Maintenance jobs too: the loop runs them by phase, not by module order
  // (these phases come after every module's own).
  std::vector<std::string> ran;
  auto job = [&ran](std::string name) { return [&ran, name](std::stop_token, maintenanceLoop::Time) { ran.push_back(name); }; };
  srv = build({[&](Registrar& r) { r.MinuteJob(1003, job("minute c")); },
               [&](Registrar& r) {
                 r.MinuteJob(1001, job("minute a"));
                 r.HourlyJob(1002, job("hourly b"));
               },
               [&](Registrar& r) {
                 r.MinuteJob(1002, job("minute b"));
                 r.HourlyJob(1001, job("hourly a"));
               }});
  {
    maintenanceLoop loop(*srv);
    ASSERT_GE(loop.minute.size(), 3u);
    ASSERT_GE(loop.hourly.size(), 2u);
    for (auto it = loop.minute.end() - 3; it != loop.minute.end(); ++it) (*it)({}, maintenanceLoop::Time{});
    for (auto it = loop.hourly.end() - 2; it != loop.hourly.end(); ++it) (*it)({}, maintenanceLoop::Time{});
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"minute a", "minute b", "minute c", "hourly a", "hourly b"}));
  srv.reset();

  // Declared and not filled: nothing, and an empty value.
  srv = build({declare});
  EXPECT_TRUE(srv->Extensions<testManyPoint>().empty());
  EXPECT_EQ(srv->Extension<testOnePoint>(), "");
  srv.reset();

  const struct {
    const char* name;
    std::vector<Reg> regs;
  } refused[] = {
      {"undeclared point", {[](Registrar& r) { r.Extend<testOnePoint>("x"); }}},
      {"two contributions to a point that takes one",
       {declare, [](Registrar& r) { r.Extend<testOnePoint>("x"); }, [](Registrar& r) { r.Extend<testOnePoint>("y"); }}},
      {"two contributions at one phase",
       {[](Registrar& r) { r.Extend<testManyPoint>(5, "x"); }, declare,
        [](Registrar& r) { r.Extend<testManyPoint>(5, "y"); }}},
      {"a point declared twice", {declare, declare}},
      {"two minute jobs at one phase",
       {[](Registrar& r) { r.MinuteJob(1001, [](std::stop_token, maintenanceLoop::Time) {}); },
        [](Registrar& r) { r.MinuteJob(1001, [](std::stop_token, maintenanceLoop::Time) {}); }}},
  };
  for (const auto& c : refused) EXPECT_ANY_THROW(build(c.regs)) << c.name;
}

// The modules' store areas join the order events while they register; the
// server seals them before it serves and ends them when it goes, so a server
// built again over the same store joins them afresh. An area joined twice
// stops the start and leaves the events open.
TEST_F(ServerTest, ModulesJoinTheOrderEventsTheServerSealsAndEnds) {
  const store::sqlite::OrderHookRegistry& events = st.OrderHooks();
  st.orders.EndOrderEvents();  // the fixture's, which stand in for a server's while none runs
  EXPECT_FALSE(events.Sealed());
  Build();
  EXPECT_TRUE(events.Sealed());
  EXPECT_THROW(st.bills.JoinOrderEvents(60), std::logic_error);
  srv.reset();
  EXPECT_FALSE(events.Sealed());

  const auto twice = [](Server& s) {
    ModuleList list = testing::withTestModules(s);
    list.push_back(std::make_unique<FunctionModule>([](Registrar& r) { r.Stores().bills.JoinOrderEvents(60); }));
    return list;
  };
  EXPECT_THROW(New(accounts, st, log, cfg, twice, environment), std::logic_error);
  EXPECT_FALSE(events.Sealed());

  Build();
  EXPECT_TRUE(events.Sealed());
}

TEST_F(ServerTest, ConstructionRefusesABadConfigurationAndSetsTheLimiters) {
  config::Config bad = cfg;
  bad.PublicURL = "";
  EXPECT_THROW(New(accounts, st, log, bad, testing::withTestModules), std::runtime_error);

  // Development mode reads the templates from the source folder.
  struct InSourceDir {
    std::filesystem::path before = std::filesystem::current_path();
    InSourceDir() {
      const char* src = std::getenv("CORVANEL_TEST_SOURCE_DIR");
      std::filesystem::current_path(src ? std::filesystem::path(src)
                                        : std::filesystem::path(__FILE__).parent_path() / "../..");
    }
    ~InSourceDir() { std::filesystem::current_path(before); }
  } inSource;
  cfg.Dev = true;
  cfg.UploadsQuotaMB = 50;
  Start();
  EXPECT_EQ(srv->Service<pin::pinLimits>().ip.max, 10);
  EXPECT_EQ(signin::signInLimitsOf(*srv).loginIP.max, 10);
  EXPECT_EQ(signin::signInLimitsOf(*srv).loginIP.window, std::chrono::minutes(5));
  EXPECT_EQ(srv->Service<guest::GuestGate>().Limits().token.max, 12);
  EXPECT_EQ(srv->Uploads().QuotaBytes.load(), 50 * 1048576);
  EXPECT_EQ(signin::setupToken(*srv).size(), 64u);
  EXPECT_EQ(signin::setupToken(*srv).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(srv->Service<push::pushService>().sender.Subject, "https://192.168.0.10:8080");
  // The bill expiry, the bill read sweep, the waitlist tick, the print sweep,
  // the webhook tick, the limiter sweep, the web-order tick, the erased
  // data's log truncation and the iFood link expiry.
  EXPECT_EQ(srv->Registered().minute.size(), 9u);
  EXPECT_EQ(srv->accountBaseURL(httpd::Request{}), "http://192.168.0.10:8080");
  Stop();

  // A key file that cannot be read stops the construction.
  std::filesystem::remove(dir / "vapid.json");
  std::filesystem::create_directories(dir / "vapid.json");
  try {
    Build();
    ADD_FAILURE() << "built with a broken key file";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("load VAPID: ", 0), 0u) << e.what();
  }
}

TEST_F(ServerTest, SpreadsheetImportsAreLimitedAfterTheRoleCheck) {
  Build();
  httpd::ServeMux m;
  std::int64_t seen = -1;
  m.Handle("POST /admin/cardapio/importar", [&](httpd::ResponseWriter& w, httpd::Request& r) {
    const httpd::FormFile* f = r.Multipart() ? r.Multipart()->File("arquivo") : nullptr;
    seen = f ? f->size : 0;
    w.WriteHeader(204);
  });
  auto access = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  (*access)["POST /admin/cardapio/importar"] = "manager";
  auto uploads = std::make_shared<std::map<std::string, std::int64_t, std::less<>>>();
  (*uploads)["POST /admin/cardapio/importar"] = 2097152;  // 2 MiB
  auto h = srv->managerAccess(m, access, uploads, m.AsHandler());
  auto post = [&](std::size_t bytes, std::string role) {
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"arquivo\"; filename=\"m.csv\"\r\n\r\n" +
                       std::string(bytes, 'x') + "\r\n--b--\r\n";
    httpd::Request r;
    r.method = "POST";
    r.target = r.path = "/admin/cardapio/importar";
    r.header.Set("Content-Type", "multipart/form-data; boundary=b");
    r.body = httpd::Body::FromString(body);
    if (!role.empty()) auth::SetIdentity(r, store::User{.ID = 1, .Role = role}, store::Session{});
    httpd::ResponseRecorder w;
    seen = -1;
    h(w, r);
    return w;
  };
  auto big = post(3 << 20, "manager");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "Arquivo ou formulário muito grande ou inválido.\n");
  EXPECT_EQ(seen, -1);
  EXPECT_EQ(post(1 << 20, "manager").status, 204);
  EXPECT_EQ(seen, 1 << 20);
  EXPECT_EQ(post(3 << 20, "waiter").status, 403);  // refused before the upload is read
  EXPECT_EQ(post(10, "").status, 303);
}

// ---- Transport, client address and cookies, on a built server ----

httpd::Request Peer(std::string remote, std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpd::Request r;
  r.method = "GET";
  r.path = "/";
  r.remote_addr = std::move(remote);
  r.host = "test";
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

TEST_F(ServerTest, ClientAddressBelievesOnlyTheTrustedProxysHop) {
  cfg.TrustedProxy = "10.0.0.0/8, 192.168.5.0/24";
  Build();
  struct Case {
    std::string name, remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"two hops", "10.1.2.3:5000", {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}}, "2.2.2.2"},
      {"forged line then the proxy's", "10.1.2.3:5000", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "7.7.7.7"}},
       "7.7.7.7"},
      {"last is not an address", "10.1.2.3:5000", {{"X-Forwarded-For", "1.1.1.1, nope"}}, "10.1.2.3"},
      {"canonical form", "10.1.2.3:5000", {{"X-Forwarded-For", " 2001:DB8::1 "}}, "2001:db8::1"},
      {"untrusted peer", "8.8.8.8:1", {{"X-Forwarded-For", "1.1.1.1"}}, "8.8.8.8"},
      {"second range", "192.168.5.9:1", {{"X-Forwarded-For", "1.1.1.1"}}, "1.1.1.1"},
      {"loopback is not trusted", "127.0.0.1:1", {{"X-Forwarded-For", "1.1.1.1"}}, "127.0.0.1"},
      {"no port", "10.1.2.3", {{"X-Forwarded-For", "1.1.1.1"}}, "1.1.1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(srv->clientIP(Peer(c.remote, c.headers)), c.want) << c.name;

  // The fixed limiters key on the same address.
  EXPECT_EQ(signin::signInLimitsOf(*srv).loginIP.ip(Peer("10.1.2.3:5000", {{"X-Forwarded-For", "1.1.1.1"}})), "1.1.1.1");
  EXPECT_EQ(srv->Service<guest::GuestGate>().Limits().ip.ip(Peer("10.1.2.3:5000", {{"X-Forwarded-For", "1.1.1.1"}})),
            "1.1.1.1");

  EXPECT_TRUE(srv->secureRequest(Peer("10.0.0.1:1", {{"X-Forwarded-Proto", "https"}})));
  EXPECT_FALSE(srv->secureRequest(Peer("10.0.0.1:1", {{"X-Forwarded-Proto", "HTTPS"}})));
  EXPECT_FALSE(srv->secureRequest(Peer("10.0.0.1:1", {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "https"}})));
  EXPECT_FALSE(srv->secureRequest(Peer("8.8.8.8:1", {{"X-Forwarded-Proto", "https"}})));
  EXPECT_FALSE(srv->secureRequest(Peer("10.0.0.1:1", {{"Cf-Visitor", "{\"scheme\":\"https\"}"}})));
}

TEST_F(ServerTest, CloudflareModeAndTheUntrustedProxyWarning) {
  cfg.TrustedProxy = "10.0.0.0/8";
  cfg.ProxyHeaders = "cloudflare";
  Build();
  auto cf = Peer("10.0.0.1:1", {{"Cf-Visitor", "{\"scheme\":\"https\"}"}, {"Cf-Connecting-Ip", " 3.3.3.3 "},
                                {"X-Forwarded-For", "4.4.4.4"}});
  EXPECT_TRUE(srv->secureRequest(cf));
  EXPECT_EQ(srv->clientIP(cf), "3.3.3.3");
  auto outside = Peer("8.8.8.8:1", {{"Cf-Visitor", "{\"scheme\":\"https\"}"}, {"Cf-Connecting-Ip", "3.3.3.3"}});
  EXPECT_FALSE(srv->secureRequest(outside));
  EXPECT_EQ(srv->clientIP(outside), "8.8.8.8");
  EXPECT_FALSE(srv->secureRequest(Peer("10.0.0.1:1", {{"Cf-Visitor", "{scheme"}})));
  EXPECT_EQ(srv->clientIP(Peer("10.0.0.1:1", {{"Cf-Connecting-Ip", "x"}, {"X-Forwarded-For", "4.4.4.4"}})), "4.4.4.4");

  Stop();
  cfg.TrustedProxy = "";
  cfg.ProxyHeaders = "";
  Build();
  for (int i = 0; i < 3; ++i) srv->warnUntrustedProxy(Peer("1.1.1.1:1", {{"X-Forwarded-For", "2.2.2.2"}}));
  EXPECT_EQ(logw.Lines("X-Forwarded-For recebido sem CORVANEL_TRUSTED_PROXY; configure o proxy confiável").size(),
            1u);
}

TEST_F(ServerTest, LegacyCookiesAndTheSurveyClient) {
  Build();
  auto expired = [&](httpd::Request r) {
    httpd::ResponseRecorder w;
    srv->expireLegacyCookies(w, r);
    w.WriteHeader(200);
    std::vector<std::string> out;
    for (auto v : w.header.Values("Set-Cookie")) out.emplace_back(v);
    return out;
  };
  auto plain = Peer("8.8.8.8:1", {{"Cookie", "zev_session=a; corvanel_client=b; zev_tv=c"}});
  EXPECT_EQ(expired(plain), (std::vector<std::string>{"zev_session=; Path=/; Max-Age=0; HttpOnly",
                                                      "zev_tv=; Path=/; Max-Age=0; HttpOnly"}));
  auto secure = plain;
  secure.tls = true;
  EXPECT_EQ(expired(secure), (std::vector<std::string>{
                                 "zev_session=; Path=/; Max-Age=0; HttpOnly; Secure",
                                 "zev_tv=; Path=/; Max-Age=0; HttpOnly; Secure",
                                 "corvanel_client=; Path=/; Max-Age=0; HttpOnly; Secure",
                             }));

  // legacyCookie falls back to the older name.
  EXPECT_EQ(legacyCookie(Peer("1.1.1.1:1", {{"Cookie", "zev_client=z"}}), "corvanel_client")->Value, "z");

  const std::string valid = "abcdefghijklmnopqrstuvwxyz";
  httpd::ResponseRecorder keep;
  EXPECT_EQ(srv->surveyClient(keep, Peer("1.1.1.1:1", {{"Cookie", "__Host-corvanel_survey=" + valid}})), valid);
  EXPECT_FALSE(keep.Headers().Has("Set-Cookie"));
  for (const std::string bad : {"abcdefghijklmnopqrstuvwxy1", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "short"}) {
    httpd::ResponseRecorder fresh;
    std::string id = srv->surveyClient(fresh, Peer("1.1.1.1:1", {{"Cookie", "__Host-corvanel_survey=" + bad}}));
    EXPECT_NE(id, bad);
    EXPECT_EQ(id.size(), 26u);
    std::string set(fresh.Headers().Get("Set-Cookie"));
    EXPECT_EQ(set.rfind("__Host-corvanel_survey=" + id + "; Path=/; Expires=", 0), 0u) << set;
    EXPECT_NE(set.find("; Max-Age=43200; HttpOnly; Secure; SameSite=Lax"), std::string::npos) << set;
  }
}

TEST_F(ServerTest, NamespacedCookiesAreNeverExpiredAndVisitorReadsTheSuffix) {
  cfg.CookieNamespace = "loja";
  Build();
  auto r = Peer("8.8.8.8:1", {{"Cookie", "zev_session=a; corvanel_visitor=x; corvanel_visitor_loja=y"}});
  r.tls = true;
  httpd::ResponseRecorder w;
  srv->expireLegacyCookies(w, r);
  EXPECT_FALSE(w.Headers().Has("Set-Cookie"));
  EXPECT_EQ(srv->visitorCookie(r)->Value, "y");
}

TEST_F(ServerTest, AuditWithoutAUserAndTheLoginLimiter) {
  Build();
  auto r = Peer("127.0.0.1:1", {{"X-Forwarded-For", "5.5.5.5"}});
  signin::signInLimitsOf(*srv).loginIP.rejected(r);
  loginAuditRequest(r, std::nullopt);
  srv->audit(r, "login_failed", "", "");
  auto none = st.audit.ListAudit(0, {}).Entries;
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[1].Detail, "Limite de tentativas por IP.");
  EXPECT_EQ(none[1].Action, "login_failed");
  EXPECT_EQ(none[1].IP, "5.5.5.5");
  EXPECT_FALSE(none[1].UserID.has_value());
  EXPECT_EQ(logw.Lines("Falha de autenticação").size(), 2u);

  auto waiter = SignIn("waiter");
  auto known = srv->loginSubject(waiter.user.Email);
  ASSERT_TRUE(known);
  loginAuditRequest(r, known);
  srv->audit(r, "login_failed", "", "Senha incorreta.");
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UserID, waiter.user.ID);
  EXPECT_FALSE(srv->loginSubject("ninguem@casa.br"));
}

// The audit action each module's route records carry.
TEST_F(ServerTest, RoutesCarryTheirAuditAction) {
  Build();
  std::map<std::string, std::string> actions;
  for (const route& rt : srv->Registered().routes) actions[rt.method + " " + rt.pattern] = rt.policy.audit;
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"POST", "/admin/configuracoes/botoes", "button.create"},
      {"POST", "/admin/configuracoes/botoes/{id}", "button.update"},
      {"POST", "/admin/mesas/lote", "table.batch"},
      {"POST", "/admin/mesas", "table.create"},
      {"POST", "/admin/mesas/{id}", "table.update"},
      {"POST", "/admin/mesas/{id}/token", "table.token"},
      {"POST", "/admin/mesas/{id}/excluir", "table.delete"},
      {"GET", "/admin/mesas/{id}/qr.svg", ""},
      {"POST", "/admin/equipe", "staff.create"},
      {"POST", "/admin/equipe/{id}/senha", "staff.password"},
      {"POST", "/admin/equipe/{id}/pin", "staff.pin"},
      {"POST", "/admin/equipe/{id}/excluir", "staff.delete"},
      {"POST", "/admin/equipe/{id}", ""},
      {"POST", "/admin/backup/agora", "backup.now"},
      {"POST", "/admin/configuracoes/fuso", "settings.timezone"},
      {"POST", "/admin/configuracoes/identidade", "settings.update"},
      {"POST", "/admin/integracoes/{id}/excluir", "webhook.delete"},
      {"POST", "/admin/minha-senha", ""},
      {"POST", "/admin/sessoes/encerrar", ""},
      {"GET", "/admin/configuracoes", ""},
  };
  for (const auto& [method, pattern, want] : cases) {
    auto it = actions.find(method + " " + pattern);
    ASSERT_NE(it, actions.end()) << pattern;
    EXPECT_EQ(it->second, want) << pattern;
  }
}

// Couriers reach only their own routes, besides the public ones.
TEST_F(ServerTest, CourierRoutesAreTheirOwn) {
  Build();
  std::set<std::string> courier;
  for (const route& rt : srv->Registered().routes) {
    if (rt.access != AccessPublic && (rt.policy.courier || rt.policy.courierWhen)) {
      courier.insert(rt.method + " " + rt.pattern);
    }
  }
  // The account's own routes, and the web orders' courier page, board,
  // stream, the two notice dismissals and the action route (its
  // courierWhen lets only "entregue" through), and the iFood own-fleet
  // delivery's code check.
  EXPECT_EQ(
      courier,
      (std::set<std::string>{
          "POST /logout", "GET /painel/minha-senha", "POST /painel/minha-senha", "POST /painel/sessoes/encerrar",
          "GET /painel/pedidos-web/entregas", "GET /api/pedidos-web/entregas", "GET /api/pedidos-web/entregas/eventos",
          "POST /api/pedidos-web/entregas/avisos/{id}/dispensar", "POST /api/pedidos-web/entregas/avisos/dispensar",
          "POST /api/pedidos-web/{id}/{action}", "POST /api/pedidos-web/entregas/ifood/{id}/entregue"}));
}

TEST(LogPath, RedactsTokensWithoutAPattern) {
  const std::vector<std::string> redacted = {"/m/"};
  EXPECT_EQ(logPath("GET /m/{token}", "/m/abc", redacted), "GET /m/{token}");
  EXPECT_EQ(logPath("", "/m/abcdefghijklmnopqrstuvwxyz", redacted), "/m/…");
  EXPECT_EQ(logPath("", "/x/abcdefghij0123456789AB/y", redacted), "/x/…/y");
  EXPECT_EQ(logPath("", "/x/abcdefghij012345678/y", redacted), "/x/abcdefghij012345678/y");
  EXPECT_EQ(logPath("", "/x/abcdefghij0123456789.png", redacted), "/x/abcdefghij0123456789.png");
  EXPECT_EQ(durationText(1500us), "1.5ms");
  EXPECT_EQ(durationText(350ns), "350ns");
  EXPECT_EQ(durationText(123456ns), "123.456µs");
  EXPECT_EQ(durationText(123s + 250ms), "2m3.25s");
  EXPECT_EQ(durationText(1h), "1h0m0s");
  EXPECT_EQ(durationText(1s), "1s");
  EXPECT_EQ(durationText(-1500us), "-1.5ms");
  EXPECT_EQ(durationText(2h + 1ns), "2h0m0.000000001s");
}

TEST(TrustworthyOrigin, LoopbackHostsWithoutProxyHeaders) {
  for (const auto& [host, want] : std::vector<std::pair<std::string, bool>>{
           {"localhost:8080", true}, {"app.localhost.", true}, {"127.0.0.1", true}, {"[::1]:80", true},
           {"192.168.0.10:8080", false}, {"LOCALHOST", true}}) {
    httpd::Request r;
    r.host = host;
    EXPECT_EQ(trustworthyOrigin(r, false), want) << host;
    r.header.Set("Cf-Ray", "x");
    EXPECT_FALSE(trustworthyOrigin(r, false)) << host;
    EXPECT_TRUE(trustworthyOrigin(r, true)) << host;
  }
}

}  // namespace
}  // namespace corvanel::web
