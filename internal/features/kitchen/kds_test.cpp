// The kitchen display's access through the whole server: the page and its
// PIN form, and admission of kitchen calls through the device wrapper.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "features/kitchen/kds.h"
#include "testing/features/kitchen_testing.h"
#include "store/settings.h"
#include "store/stations.h"
#include "token/token.h"
#include "testing/web/live_testing.h"
#include "web/core.h"
#include "web/responses.h"
#include "web/views/renderer.h"

namespace corvanel::web::kitchen {
namespace {

using testing::CookiePair;
using testing::Props;

// Exercises the kitchen display as a browser meets it: link token, then PIN session, then CSRF
// token, then station. SetUp adds two probe routes behind the real admission and only then starts
// the server, so the tests can see what admission passes on without depending on an order handler.
// The tests sign in devices by PIN, send requests through Do and check answers, cookies, audit
// rows and the log. The last two look at the registered routes and at the pages drawn without the
// template.
class KitchenDisplayTest : public testing::kitchenDisplayTest {
 protected:
  void SetUp() override {
    kitchenDisplayTest::SetUp();
    // A kitchen call that answers what admission handed it.
    testing::testModules() = {[](Registrar& r) {
      // The GET probe passes false as its last argument and answers without an X-CSRF-Token; the
      // POST probe below passes true and is refused without one.
      kitchenRoute(r, "GET", "/api/kds/{token}/probe",
                   [](httpd::ResponseWriter& w, httpd::Request&, const kdsAdmitted& a) {
                     // No station is answered as 0, which can't be mistaken for a chosen one
                     // because admission refuses estacao=0.
                     jsonResponse(w, 200, nlohmann::json{{"station", a.station ? *a.station : 0}});
                   }, false);
      kitchenRoute(r, "POST", "/api/kds/{token}/probe",
                   [](httpd::ResponseWriter& w, httpd::Request&, const kdsAdmitted&) {
                     jsonResponse(w, 200, nlohmann::json::object());
                   }, true);
    }};
    Start();
  }
};

TEST_F(KitchenDisplayTest, PageAsksForThePINThenServesTheBoard) {
  auto pin = Do("GET", "/kds/" + kitchen, kHTTPS);
  EXPECT_EQ(pin.status, 200);
  EXPECT_NE(pin.body.find("Entrar no KDS"), std::string::npos);
  EXPECT_NE(pin.body.find("Com o PIN pessoal, as ações da cozinha ficam registradas no seu nome"), std::string::npos);
  EXPECT_EQ(pin.header.Get("Cache-Control"), "no-store");
  // The link token is part of the URL, so no-referrer keeps browsers from passing it on in the
  // Referer header.
  EXPECT_EQ(pin.header.Get("Referrer-Policy"), "no-referrer");

  // One link is malformed and the other well formed but given to no establishment; both get the
  // same 404 page.
  for (const std::string& bad : {std::string("abc"), token::New()}) {
    auto missing = Do("GET", "/kds/" + bad, kHTTPS);
    EXPECT_EQ(missing.status, 404) << bad;
    EXPECT_NE(missing.body.find("Monitor indisponível."), std::string::npos) << bad;
  }

  const std::string device = RoomSession();
  struct Case {
    std::string policy;
    bool enabled, allowed;
  };
  // The room session names no person (actor is empty), so "personal" leaves the sold-out switch
  // enabled but not allowed, "all" gives both and "off" neither. The same session serves the three
  // rounds, so a changed policy must show on the next page load.
  for (const Case& c : {Case{"all", true, true}, Case{"personal", true, false}, Case{"off", false, false}}) {
    st.establishments.UpdateSettings(casa.ID, [&](store::Settings& s) { s.KDSSoldOut = c.policy; });
    auto board = Do("GET", "/kds/" + kitchen, std::string(kHTTPS) + device);
    ASSERT_EQ(board.status, 200);
    EXPECT_NE(board.body.find("data-vue=\"KdsBoard\""), std::string::npos);
    EXPECT_NE(board.body.find("class=\"kds-page\" data-theme=\"dark\""), std::string::npos);
    const nlohmann::json props = Props(board.body);
    EXPECT_EQ(props["endpoint"], "/api/kds/" + kitchen + "/events");
    EXPECT_EQ(props["logoutUrl"], "/api/kds/" + kitchen + "/sair");
    EXPECT_EQ(props["actor"], "");
    EXPECT_EQ(props["stations"].size(), 1u);  // the default "Cozinha"
    EXPECT_EQ(props["soldOut"]["enabled"], c.enabled) << c.policy;
    EXPECT_EQ(props["soldOut"]["allowed"], c.allowed) << c.policy;
  }
}

TEST_F(KitchenDisplayTest, AdmissionChecksLinkSessionCSRFAndStationInOrder) {
  const std::string device = RoomSession();
  auto board = Do("GET", "/kds/" + kitchen, std::string(kHTTPS) + device);
  const std::string csrf = Props(board.body)["csrfToken"];
  ASSERT_FALSE(csrf.empty());

  store::Station bar{.Name = "Bar"};
  st.stations.CreateStation(casa.ID, bar);
  store::Station closed{.Name = "Fechada", .Active = false};
  st.stations.CreateStation(casa.ID, closed);
  const store::Establishment other = st.establishments.CreateEstablishment("Outra", "outra");
  store::Station foreign{.Name = "Fora"};
  st.stations.CreateStation(other.ID, foreign);

  const std::string api = "/api/kds/" + kitchen + "/probe";
  // Headers are raw text with \r\n after each line, so session has to end in one for a further
  // header to be appended.
  const std::string session = std::string(kHTTPS) + device;
  struct Case {
    std::string method, target, headers;
    int status;
    std::string body;
  };
  // Each refused row satisfies the checks that come before the one it breaks: link, session, CSRF
  // token, station. The wrong CSRF token drops the first character and adds a 0, as abcd would
  // become bcd0, so only its value is wrong, not its length. For estacao, 0, -3 and abc fail with
  // one text, a closed or foreign station with another, and an empty value counts as no station.
  for (const Case& c : {
           Case{"GET", "/api/kds/abc/probe", session, 404, "{\"error\":\"Monitor indisponível.\"}\n"},
           Case{"GET", api, kHTTPS, 403, "{\"error\":\"Informe o PIN no monitor TV.\"}\n"},
           Case{"POST", api, session, 403, "{\"error\":\"Requisição inválida. Reabra o KDS.\"}\n"},
           Case{"POST", api, session + "X-CSRF-Token: " + csrf.substr(1) + "0\r\n", 403,
                "{\"error\":\"Requisição inválida. Reabra o KDS.\"}\n"},
           Case{"POST", api, session + "X-CSRF-Token: " + csrf + "\r\n", 200, "{}\n"},
           Case{"GET", api + "?estacao=0", session, 404, "{\"error\":\"Mesa ou prato indisponível.\"}\n"},
           Case{"GET", api + "?estacao=-3", session, 404, "{\"error\":\"Mesa ou prato indisponível.\"}\n"},
           Case{"GET", api + "?estacao=abc", session, 404, "{\"error\":\"Mesa ou prato indisponível.\"}\n"},
           Case{"GET", api + "?estacao=" + std::to_string(closed.ID), session, 404, "{\"error\":\"Estação indisponível.\"}\n"},
           Case{"GET", api + "?estacao=" + std::to_string(foreign.ID), session, 404, "{\"error\":\"Estação indisponível.\"}\n"},
           Case{"GET", api + "?estacao=", session, 200, "{\"station\":0}\n"},
           Case{"GET", api + "?estacao=" + std::to_string(bar.ID), session, 200,
                "{\"station\":" + std::to_string(bar.ID) + "}\n"},
       }) {
    auto res = Do(c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(res.header.Get("Referrer-Policy"), "no-referrer") << c.target;
  }
}

TEST_F(KitchenDisplayTest, LogoutEndsOnlyThisDevicesSessionInTheActorsName) {
  store::User ana{.EstablishmentID = casa.ID, .Name = "Ana", .Email = "ana@casa.br", .PasswordHash = "x",
                  .Role = "waiter"};
  st.users.CreateUser(ana);
  st.staff.SetPIN(casa.ID, ana.ID, accounts.Hash("1234"));
  struct Case {
    std::string pin, detail, userID, userName;
  };
  for (const Case& c : {Case{"4321", "senha geral do salão", "NULL", "KDS"},
                        Case{"1234", "PIN pessoal", std::to_string(ana.ID), "Ana"}}) {
    const std::string headers = DeviceHeaders(DeviceSession(c.pin));
    // A second session made with the same PIN: logging the first out must end that session and not
    // each one the PIN opened.
    const std::string other = DeviceHeaders(DeviceSession(c.pin));
    auto out = Do("POST", "/api/kds/" + kitchen + "/sair", headers);
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.body, "{\"pinUrl\":\"/kds/" + kitchen + "\"}\n");
    EXPECT_EQ(out.header.Get("Cache-Control"), "no-store");
    const std::string cleared(out.header.Get("Set-Cookie"));
    EXPECT_TRUE(cleared.starts_with("corvanel_tv=;")) << cleared;
    EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos) << cleared;
    // IS compares with NULL as well as with a number, so one query fits both cases; with = the
    // NULL row would never match. The count of 1 also rules out a duplicate entry.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'kds.logout' AND target = '' AND detail = '" +
                     c.detail + "' AND user_id IS " + c.userID + " AND user_name = '" + c.userName + "'"),
              1)
        << c.detail;

    // The old cookie is sent once more: the refusal shows that the session ended on the server and
    // not just in the browser.
    auto again = Do("POST", "/api/kds/" + kitchen + "/sair", headers);
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.body, "{\"error\":\"Informe o PIN no monitor TV.\"}\n");
    // The other device on the same link stays signed in.
    EXPECT_EQ(Do("GET", "/api/kds/" + kitchen + "/probe", other).status, 200) << c.detail;
  }
  // Link tokens and device cookies never reach the log.
  EXPECT_EQ(logw.Text().find(kitchen), std::string::npos);
}

TEST_F(KitchenDisplayTest, EveryKitchenRouteIsRegisteredThroughItsAdmission) {
  std::set<std::string> api, pages;
  // Takes the admission of the first API route found; each later one must be the same pointer, so
  // a route with a different admission fails.
  const routeAdmission* device = nullptr;
  for (const route& rt : srv->Registered().routes) {
    const std::string name = rt.method + " " + rt.pattern;
    if (rt.pattern.starts_with("/api/kds/")) {
      ASSERT_NE(rt.policy.admission, nullptr) << name;
      if (!device) device = rt.policy.admission;
      EXPECT_EQ(rt.policy.admission, device) << name;
      EXPECT_EQ(rt.access, AccessPublic) << name;
      EXPECT_EQ(rt.policy.token, &kitchenDisplayToken) << name;
      api.insert(name);
    }
    if (rt.pattern.starts_with("/kds/")) {
      EXPECT_NE(rt.policy.admission, nullptr) << name;
      // The pages need an admission apart from the device one, because they have to answer a
      // browser that has no session yet.
      EXPECT_NE(rt.policy.admission, device) << name;
      pages.insert(name);
    }
  }
  for (const char* want : {"GET /api/kds/{token}/orders", "GET /api/kds/{token}/events",
                           "POST /api/kds/{token}/orders/{id}/{action}",
                           "POST /api/kds/{token}/orders/{id}/items/{item}/{action}", "GET /api/kds/{token}/menu",
                           "POST /api/kds/{token}/menu/{id}/availability", "GET /api/kds/{token}/overview",
                           "POST /api/kds/{token}/sair"}) {
    // Membership is checked, not equality, because the probe routes from SetUp are in the set too.
    EXPECT_TRUE(api.contains(want)) << want;
  }
  // Compared as a whole: a page added under /kds/ fails here until it is listed.
  EXPECT_EQ(pages, (std::set<std::string>{"GET /kds/{token}", "POST /kds/{token}/pin"}));

  // A route that went around the wrapper keeps the server from starting.
  Registry table;
  for (const PathRule& rule : srv->Registered().paths) {
    if (rule.admission) table.paths.push_back(rule);
  }
  ASSERT_EQ(table.paths.size(), 2u);
  table.routes.push_back(route{"GET", "/api/kds/{token}/orders", std::string(AccessPublic), nullptr,
                               RoutePolicy{.admission = device}});
  EXPECT_NO_THROW(checkRouteAdmission(table));
  for (const char* raw : {"/api/kds/{token}/raw", "/kds/{token}/raw"}) {
    // A fresh copy for each path, so the second throw can't be caused by the first raw route. The
    // token policy is set but the admission is not, which shows that the token alone does not
    // satisfy the check.
    Registry bad = table;
    bad.routes.push_back(route{"GET", raw, std::string(AccessPublic), nullptr,
                               RoutePolicy{.token = &kitchenDisplayToken}});
    EXPECT_THROW(checkRouteAdmission(bad), std::runtime_error) << raw;
  }
}

TEST_F(KitchenDisplayTest, PlaceholderPagesWhenTheTemplateIsMissing) {
  // A renderer of the core pages only: it lacks "kitchen/kds".
  srv->SetRenderer(std::make_unique<views::Renderer>(views::Renderer::Options{}));
  auto pin = Do("GET", "/kds/" + kitchen, kHTTPS);
  ASSERT_EQ(pin.status, 200);
  EXPECT_EQ(pin.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(pin.header.Get("Cache-Control"), "no-store");
  // CookiePair gives name=value, so the text after the first = is the nonce. The placeholder's
  // hidden tv_nonce field must carry the same value as the cookie, just as a full form would.
  const std::string nonce = CookiePair(pin, "__Host-corvanel_tv_login");
  ASSERT_FALSE(nonce.empty());
  for (const std::string& part :
       {std::string("<html lang=\"pt-BR\">"), std::string("<title>PIN do KDS</title>"),
        "action=\"/kds/" + kitchen + "/pin\"", "name=\"tv_nonce\" value=\"" + nonce.substr(nonce.find('=') + 1) + "\"",
        std::string("name=\"pin\""), std::string(">PIN do KDS</label>"), std::string(">Entrar</button>")}) {
    EXPECT_NE(pin.body.find(part), std::string::npos) << part << "\n" << pin.body;
  }
  const std::string device = RoomSession();
  auto board = Do("GET", "/kds/" + kitchen, std::string(kHTTPS) + device);
  ASSERT_EQ(board.status, 200);
  EXPECT_EQ(board.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(board.body.find("<title>KDS — Cozinha</title>"), std::string::npos) << board.body;
  EXPECT_NE(board.body.find("<body>KDS</body>"), std::string::npos) << board.body;
}

}  // namespace
}  // namespace corvanel::web::kitchen
