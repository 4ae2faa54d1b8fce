#pragma once
// The floor tests' fixture: the real server, staff requests over HTTPS with
// a login's cookie and CSRF token, a dish to order, SQL helpers and the
// audit trail.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "env/system.h"

namespace corvanel::web {

using nlohmann::json;
using testing::liveServerTest;
using testing::sseClient;

inline constexpr const char* kJSON = "Content-Type: application/json\r\n";

class FloorServerTest : public liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    st.Areas().establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersEnabled = true; });
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + id(casa.ID) + ", 'Pratos')");
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents) VALUES (" + id(casa.ID) +
         ", (SELECT MAX(id) FROM menu_categories), 'Prato', 5000)");
    dish = Scalar("SELECT MAX(id) FROM menu_items");
  }

  static std::string id(std::int64_t v) { return std::to_string(v); }
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  // The audit entries of an action prefix, oldest first, as
  // "action|target|detail".
  std::vector<std::string> Audit(const std::string& prefix = "floor.") {
    std::vector<std::string> rows;
    auto conn = database->Writer().Acquire();
    SQLite::Statement q(*conn, "SELECT action || '|' || target || '|' || detail FROM audit_log "
                               "WHERE action LIKE ? ORDER BY id");
    q.bind(1, prefix + "%");
    while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
    return rows;
  }

  void Settings(const std::function<void(store::Settings&)>& edit) {
    st.Areas().establishments.UpdateSettings(casa.ID, edit);
  }

  store::Table Table(const std::string& label, std::optional<std::int64_t> sector = std::nullopt) {
    store::Table t = st.Areas().tables.CreateTable(casa.ID, label);
    if (sector) st.Areas().tables.UpdateTable(casa.ID, t.ID, label, true, store::SectorChange{sector});
    return t;
  }

  // A guest order of `quantity` dishes; with bills on, it opens the table's
  // bill or joins the open one.
  store::OrderView Order(std::int64_t tableID, int quantity = 1) {
    return st.Areas().orders.CreateOrder({}, casa.ID, tableID,
                                         store::OrderInput{.Items = {{.ItemID = dish, .Quantity = quantity}}},
                                         env::SystemNow());
  }

  // A staff request over HTTPS with the login's cookie and CSRF token.
  httpd::testing::Response Staff(const Login& who, const std::string& method, const std::string& path,
                                 const std::string& body = "", const std::string& headers = kJSON) {
    return Do(method, path,
              std::string(kHTTPS) + who.Cookie() + "X-CSRF-Token: " + who.session.CSRFToken + "\r\n" + headers, body);
  }

  // A staff event stream, past its snapshot.
  std::unique_ptr<sseClient> Events(const Login& who, const std::string& query = "") {
    auto c = std::make_unique<sseClient>(addr, "/api/events" + query, std::string(kHTTPS) + who.Cookie());
    EXPECT_EQ(c->status, 200);
    auto first = c->NextEvent();
    EXPECT_TRUE(first && first->name == "snapshot");
    return c;
  }
  // A guest table stream, past its snapshot.
  std::unique_ptr<sseClient> GuestEvents(const store::Table& t) {
    auto c = std::make_unique<sseClient>(addr, "/api/public/m/" + t.PublicToken + "/events");
    EXPECT_EQ(c->status, 200);
    auto first = c->NextEvent();
    EXPECT_TRUE(first && first->name == "snapshot");
    return c;
  }

  std::int64_t dish = 0;
};

}  // namespace corvanel::web
