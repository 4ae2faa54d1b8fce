// The kitchen display's access through the whole server: the page and its
// PIN form, and admission of kitchen calls through the device wrapper.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "features/kitchen/kds.h"
#include "store/settings.h"
#include "store/stations.h"
#include "token/token.h"
#include "web/live_testing.h"
#include "web/responses.h"
#include "web/server.h"

namespace corvanel::web {
namespace {

std::string CookiePair(const httpd::testing::Response& res, const std::string& name) {
  for (std::string_view c : res.header.Values("Set-Cookie"))
    if (c.starts_with(name + "=")) return std::string(c.substr(0, c.find(';')));
  return "";
}

// The props of the board page, read back from its data-props attribute.
nlohmann::json Props(const std::string& body) {
  const std::string mark = "data-props=\"";
  const auto from = body.find(mark);
  if (from == std::string::npos) return nullptr;
  std::string raw = body.substr(from + mark.size(), body.find('"', from + mark.size()) - from - mark.size());
  for (const auto& [entity, text] : {std::pair{"&quot;", "\""}, std::pair{"&#39;", "'"}, std::pair{"&lt;", "<"},
                                     std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}}) {
    for (auto at = raw.find(entity); at != std::string::npos; at = raw.find(entity, at + 1))
      raw.replace(at, std::string_view(entity).size(), text);
  }
  return nlohmann::json::parse(raw);
}

class KitchenDisplayTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    liveServerTest::SetUp();
    kitchen = token::New();
    st.SetKDSToken(casa.ID, kitchen);
    st.UpdateSettings(casa.ID, [&](store::Settings& s) { s.TVRoomPIN = accounts.Hash("4321"); });
    // A kitchen call that answers what admission handed it.
    testing::testModules() = {[](Registrar& r) {
      kitchenRoute(r, "GET", "/api/kds/{token}/probe",
                   [](Server&, httpd::ResponseWriter& w, httpd::Request&, const kdsAdmitted& a) {
                     jsonResponse(w, 200, nlohmann::json{{"station", a.station ? *a.station : 0}});
                   }, false);
      kitchenRoute(r, "POST", "/api/kds/{token}/probe",
                   [](Server&, httpd::ResponseWriter& w, httpd::Request&, const kdsAdmitted&) {
                     jsonResponse(w, 200, nlohmann::json::object());
                   }, true);
    }};
    Start();
  }
  void TearDown() override {
    liveServerTest::TearDown();
    testing::testModules().clear();
  }
  // Opens a room PIN session on the kitchen link; returns its cookie line.
  std::string RoomSession() {
    auto page = Do("GET", "/kds/" + kitchen, kHTTPS);
    const std::string nonce = CookiePair(page, "__Host-corvanel_tv_login");
    auto login = Do("POST", "/kds/" + kitchen + "/pin", std::string(kHTTPS) + kForm + "Cookie: " + nonce + "\r\n",
                    "tv_nonce=" + nonce.substr(nonce.find('=') + 1) + "&pin=4321");
    EXPECT_EQ(login.status, 303) << login.body;
    return "Cookie: " + CookiePair(login, "corvanel_tv") + "\r\n";
  }
  std::string kitchen;
};

TEST_F(KitchenDisplayTest, PageAsksForThePINThenServesTheBoard) {
  auto pin = Do("GET", "/kds/" + kitchen, kHTTPS);
  EXPECT_EQ(pin.status, 200);
  EXPECT_NE(pin.body.find("Entrar no KDS"), std::string::npos);
  EXPECT_NE(pin.body.find("Com o PIN pessoal, as ações da cozinha ficam registradas no seu nome"), std::string::npos);
  EXPECT_EQ(pin.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(pin.header.Get("Referrer-Policy"), "no-referrer");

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
  for (const Case& c : {Case{"all", true, true}, Case{"personal", true, false}, Case{"off", false, false}}) {
    st.UpdateSettings(casa.ID, [&](store::Settings& s) { s.KDSSoldOut = c.policy; });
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
  st.CreateStation(casa.ID, bar);
  store::Station closed{.Name = "Fechada", .Active = false};
  st.CreateStation(casa.ID, closed);
  const store::Establishment other = st.CreateEstablishment("Outra", "outra");
  store::Station foreign{.Name = "Fora"};
  st.CreateStation(other.ID, foreign);

  const std::string api = "/api/kds/" + kitchen + "/probe";
  const std::string session = std::string(kHTTPS) + device;
  struct Case {
    std::string method, target, headers;
    int status;
    std::string body;
  };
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

}  // namespace
}  // namespace corvanel::web
