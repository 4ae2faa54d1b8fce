// Where staff and couriers land among the web-order screens, through the
// real server: the courier's sign-in and the site root take him to his
// deliveries, whose side menu holds that one line, while the other roles
// keep the board's line and never see his.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/settings.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::weborders {
namespace {

// The courier's route is spelled out three times: here, at the head of kLandCourierLine and inside
// the active link's markup further down. A change of the route must reach all three.
constexpr const char* kLandCourierBoard = "/painel/pedidos-web/entregas";
constexpr const char* kLandCourierLine = "/painel/pedidos-web/entregas Minhas entregas";
constexpr const char* kLandStaffLine = "/painel/pedidos-web Pedidos pela web";

// The side menu's lines: "<path> <label>".
std::vector<std::string> landMenuLines(const std::string& html) {
  // Cuts the page from the menu list to the user block first, so links elsewhere in the page are
  // not counted. If either marker is absent the result is empty, which would satisfy a "does not
  // have" check by itself; the staff test therefore also requires a line that must be there.
  std::vector<std::string> out;
  const auto begin = html.find("<ul class=\"app-nav\">");
  const auto end = html.find("<div class=\"app-user\">", begin);
  if (begin == std::string::npos || end == std::string::npos) return out;
  const std::string nav = html.substr(begin, end - begin);
  const std::string href = "href=\"";
  // The position moves past the found href before the next search, so the loop advances and ends
  // when no link is left.
  for (auto at = nav.find(href); at != std::string::npos; at = nav.find(href, at)) {
    at += href.size();
    std::string line = nav.substr(at, nav.find('"', at) - at);
    const auto span = nav.find("<span>", at);
    // The 6 is the length of "<span>"; the label runs from there to the closing tag.
    if (span != std::string::npos) line += " " + nav.substr(span + 6, nav.find("</span>", span) - span - 6);
    out.push_back(line);
  }
  return out;
}

bool landHas(const std::vector<std::string>& lines, const std::string& line) {
  // Whole lines are compared, because the staff path is a prefix of the courier's and a substring
  // test would confuse the two.
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class LandWebOrdersTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    // The base fixture comes before the update, which uses its database and its casa row; Start
    // follows once the settings are stored.
    liveServerTest::SetUp();
    auto conn = database->Writer().Acquire();
    SQLite::Statement q(*conn, "UPDATE establishments SET settings_json = ? WHERE id = ?");
    q.bind(1, R"({"web_orders_enabled":true,"web_orders_pickup":true,"web_orders_pay_cash":true})");
    q.bind(2, casa.ID);
    q.exec();
    Start();
  }

  httpd::testing::Response Get(const Login& who, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + who.Cookie());
  }
};

TEST_F(LandWebOrdersTest, StaffOpenTheBoardWithItsMenuLineAndNotTheCouriers) {
  for (const char* role : {"waiter", "manager", "admin"}) {
    const Login who = SignIn(role);
    auto board = Get(who, "/painel/pedidos-web");
    EXPECT_EQ(board.status, 200) << role;
    // The mount point tells which screen was rendered, which the status alone does not.
    EXPECT_NE(board.body.find("data-vue=\"WebOrdersBoard\""), std::string::npos) << role;
    const std::vector<std::string> menu = landMenuLines(board.body);
    EXPECT_TRUE(landHas(menu, kLandStaffLine)) << role;
    EXPECT_FALSE(landHas(menu, kLandCourierLine)) << role;
  }
}

TEST_F(LandWebOrdersTest, CourierSignInAndTheRootLandOnHisDeliveries) {
  // This user gets a known password because the test posts the real login form.
  store::User bruno{.EstablishmentID = casa.ID,
                    .Name = "Bruno",
                    .Email = "bruno@casa.br",
                    .PasswordHash = accounts.Hash("segredo-forte"),
                    .Role = "courier"};
  st.users.CreateUser(bruno);
  // A requested page does not keep a courier from his deliveries.
  for (const char* next : {"", "%2Fadmin%2Fmesas"}) {
    // The form is URL-encoded: the second `next` value decodes to /admin/mesas, yet both rounds
    // must redirect to the deliveries.
    auto login = Do("POST", "/login", std::string(kHTTPS) + kForm,
                    std::string("email=bruno%40casa.br&password=segredo-forte&next=") + next);
    EXPECT_EQ(login.status, 303) << next << login.body;
    EXPECT_EQ(login.header.Get("Location"), kLandCourierBoard) << next;
  }

  // A second session from the fixture's helper, used for the page requests that follow.
  const Login courier = SignIn("courier");
  auto root = Get(courier, "/");
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.header.Get("Location"), kLandCourierBoard);

  auto page = Get(courier, kLandCourierBoard);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-vue=\"WebCourierBoard\""), std::string::npos);
  EXPECT_NE(page.body.find("<title>Minhas entregas"), std::string::npos);
  // His deliveries are his only line on every page he opens, marked as the
  // current page on that page alone.
  const std::string active =
      "<a class=\"app-nav-link active\" href=\"/painel/pedidos-web/entregas\" aria-current=\"page\" "
      "data-hint=\"Veja os pedidos atribuídos a você e confirme as entregas\">";
  // Comparing the whole list also fails on an extra line, not just on a missing one.
  EXPECT_EQ(landMenuLines(page.body), (std::vector<std::string>{kLandCourierLine}));
  EXPECT_NE(page.body.find(active), std::string::npos);
  auto password = Get(courier, "/painel/minha-senha");
  EXPECT_EQ(password.status, 200);
  EXPECT_EQ(landMenuLines(password.body), (std::vector<std::string>{kLandCourierLine}));
  EXPECT_EQ(password.body.find("aria-current=\"page\""), std::string::npos);
}

}  // namespace
}  // namespace corvanel::web::weborders
