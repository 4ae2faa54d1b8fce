#pragma once
// Test fixture of the kitchen display: a live server with a kitchen link,
// a room PIN, and helpers that open a device session and read the board's
// props.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "features/kitchen/kds.h"
#include "store/settings.h"
#include "store/stations.h"
#include "token/token.h"
#include "testing/web/live_testing.h"
#include "web/responses.h"
#include "web/server.h"

namespace corvanel::web::testing {

inline std::string CookiePair(const httpd::testing::Response& res, const std::string& name) {
  for (std::string_view c : res.header.Values("Set-Cookie"))
    if (c.starts_with(name + "=")) return std::string(c.substr(0, c.find(';')));
  return "";
}

// The props of the board page, read back from its data-props attribute.
inline nlohmann::json Props(const std::string& body) {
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

class kitchenDisplayTest : public liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    kitchen = token::New();
    st.stations.SetKDSToken(casa.ID, kitchen);
    st.establishments.UpdateSettings(casa.ID, [&](store::Settings& s) { s.TVRoomPIN = accounts.Hash("4321"); });
  }
  void TearDown() override {
    liveServerTest::TearDown();
    testModules().clear();
  }
  // Opens a PIN session on the kitchen link; returns its cookie line.
  std::string DeviceSession(const std::string& pin = "4321") {
    auto page = Do("GET", "/kds/" + kitchen, kHTTPS);
    const std::string nonce = CookiePair(page, "__Host-corvanel_tv_login");
    auto login = Do("POST", "/kds/" + kitchen + "/pin", std::string(kHTTPS) + kForm + "Cookie: " + nonce + "\r\n",
                    "tv_nonce=" + nonce.substr(nonce.find('=') + 1) + "&pin=" + pin);
    EXPECT_EQ(login.status, 303) << login.body;
    return "Cookie: " + CookiePair(login, "corvanel_tv") + "\r\n";
  }
  std::string RoomSession() { return DeviceSession("4321"); }
  // The headers of a kitchen call of the device: HTTPS, its cookie and CSRF.
  std::string DeviceHeaders(const std::string& device) {
    auto board = Do("GET", "/kds/" + kitchen, std::string(kHTTPS) + device);
    const std::string csrf = Props(board.body)["csrfToken"];
    return std::string(kHTTPS) + device + "X-CSRF-Token: " + csrf + "\r\n";
  }
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  void Exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }

  std::string kitchen;
};

}  // namespace corvanel::web::testing
