// The pickup-number TV board through the real server: the ready order and
// its cut, the payload's keys, the page and its PIN form, the PIN login sent
// back to this board, the stream's filter and end, and the limit shared with
// the other TV boards.

#include "features/weborders/weborders_tv.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "events/bus.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "store/instant.h"
#include "store/orders.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "token/token.h"
#include "weborders/weborder_events.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::weborders::weborders_tv_tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::sseClient;

const store::Time t0 = std::chrono::sys_days{std::chrono::year{2027} / 6 / 15} + std::chrono::hours{15};

std::vector<std::string> Keys(const ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

std::string UnescapeHTML(std::string s) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&#34;", "\""}, {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
      s.replace(at, from.size(), to);
  }
  return s;
}

// The props of the page's PickupTv island, or null without one.
ordered_json BoardProps(const std::string& body) {
  const std::string mark = "data-vue=\"PickupTv\" data-props=\"";
  const auto at = body.find(mark);
  if (at == std::string::npos) return nullptr;
  const auto start = at + mark.size();
  return ordered_json::parse(UnescapeHTML(body.substr(start, body.find('"', start) - start)), nullptr, false);
}

std::string CookiePair(const httpd::testing::Response& res, const std::string& name) {
  for (std::string_view c : res.header.Values("Set-Cookie")) {
    if (c.starts_with(name + "=")) return std::string(c.substr(0, c.find(';')));
  }
  return "";
}

TEST(PickupTVOrder, MostRecentlyReadyFirstAndUndatedLast) {
  const store::Time t = t0;
  struct Case {
    store::PickupNumber a, b;
    bool want;
  };
  const Case cases[] = {
      {{.Number = 1, .ReadyAt = t + 1s}, {.Number = 2, .ReadyAt = t}, true},
      {{.Number = 2, .ReadyAt = t}, {.Number = 1, .ReadyAt = t + 1s}, false},
      {{.Number = 9, .ReadyAt = t}, {.Number = 7, .ReadyAt = t}, true},
      {{.Number = 7, .ReadyAt = t}, {.Number = 9, .ReadyAt = t}, false},
      {{.Number = 7, .ReadyAt = t}, {.Number = 7, .ReadyAt = t}, false},
      {{.Number = 1, .ReadyAt = t}, {.Number = 50}, true},
      {{.Number = 50}, {.Number = 1, .ReadyAt = t}, false},
      {{.Number = 50}, {.Number = 1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webReadyAfter(c.a, c.b), c.want) << c.a.Number << " before " << c.b.Number;
  }
}

class PickupTVTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    envClock.Set(t0);
    tv = token::New();
    st.tables.SetTVToken(casa.ID, tv);
    table = st.tables.CreateTable(casa.ID, "1").ID;
  }
  void Exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  // A kitchen order of `channel` with the day's `number`; a ready one has a
  // line readied at `readyAt` when given.
  void Order(const std::string& channel, int number, const std::string& status,
             std::optional<store::Time> readyAt = std::nullopt) {
    Exec("INSERT INTO orders (establishment_id, table_id, channel, service_date, daily_number, status) VALUES (" +
         std::to_string(casa.ID) + ", " + std::to_string(table) + ", '" + channel + "', '2027-06-15', " +
         std::to_string(number) + ", '" + status + "')");
    if (readyAt) {
      Exec(
          "INSERT INTO order_items (order_id, establishment_id, name, unit_price_cents, quantity, status, ready_at) "
          "VALUES (last_insert_rowid(), " +
          std::to_string(casa.ID) + ", 'Pastel', 800, 1, 'ready', '" + store::FormatTime(*readyAt) + "')");
    }
  }
  ordered_json Snapshot(const std::string& headers = "") {
    auto res = Do("GET", "/api/tv/" + tv + "/senhas", headers);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
    return ordered_json::parse(res.body, nullptr, false);
  }
  std::vector<std::int64_t> Numbers(const ordered_json& list) {
    std::vector<std::int64_t> out;
    for (const auto& n : list) out.push_back(n["number"].get<std::int64_t>());
    return out;
  }
  void RequirePIN() {
    st.establishments.UpdateSettings(casa.ID, [&](store::Settings& s) {
      s.TVRequirePIN = true;
      s.TVRoomPIN = accounts.Hash("4321");
    });
  }

  std::string tv;
  std::int64_t table = 0;
};

TEST_F(PickupTVTest, TheBoardShowsTheTwentyFourLatestReadyNumbersAndNothingElse) {
  // Thirty ready numbers, readied one second apart in the order of their number.
  for (int n = 1; n <= 30; ++n) Order("pickup", n, "ready", t0 - 60s + std::chrono::seconds(n));
  Start();
  const ordered_json board = Snapshot();
  EXPECT_EQ(Keys(board), (std::vector<std::string>{"preparing", "ready", "serverTime"}));
  EXPECT_EQ(board["serverTime"], "2027-06-15T15:00:00Z");
  std::vector<std::int64_t> want;
  for (int n = 30; n >= 7; --n) want.push_back(n);
  EXPECT_EQ(Numbers(board["ready"]), want);
  EXPECT_EQ(Keys(board["ready"][0]), (std::vector<std::string>{"number", "channel", "readyAt"}));
  EXPECT_EQ(board["ready"][0]["readyAt"], store::FormatTime(t0 - 30s));
}

TEST_F(PickupTVTest, SameInstantGoesByDescendingNumberAndUndatedComesLast) {
  Order("pickup", 3, "ready");  // ready without a ready time
  Order("counter", 7, "ready", t0 - 10s);
  Order("pickup", 9, "ready", t0 - 10s);
  Order("counter", 5, "ready", t0 - 20s);
  Order("delivery", 11, "ready", t0 - 5s);  // a delivery's kitchen order is never listed
  Order("delivery", 12, "preparing");
  Order("counter", 2, "preparing");
  Order("pickup", 4, "pending");
  Start();
  const ordered_json board = Snapshot();
  EXPECT_EQ(Numbers(board["ready"]), (std::vector<std::int64_t>{9, 7, 5, 3}));
  EXPECT_EQ(board["ready"][3], (ordered_json{{"number", 3}, {"channel", "pickup"}}));
  EXPECT_EQ(board["preparing"], (ordered_json::array({ordered_json{{"number", 2}, {"channel", "counter"}},
                                                      ordered_json{{"number", 4}, {"channel", "pickup"}}})));
}

TEST_F(PickupTVTest, ThePageOpensOverPlainHTTPWithoutThePINAndRefusesAWrongLink) {
  Order("pickup", 4, "preparing");
  Start();
  auto page = Do("GET", "/tv/" + tv + "/senhas");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("<title>Painel de senhas"), std::string::npos);
  const ordered_json props = BoardProps(page.body);
  ASSERT_TRUE(props.is_object()) << page.body;
  EXPECT_EQ(Keys(props),
            (std::vector<std::string>{"establishmentName", "brand", "snapshotUrl", "eventsUrl", "initial"}));
  EXPECT_EQ(props["snapshotUrl"], "/api/tv/" + tv + "/senhas");
  EXPECT_EQ(props["eventsUrl"], "/api/tv/" + tv + "/senhas/events");
  EXPECT_EQ(Numbers(props["initial"]["preparing"]), std::vector<std::int64_t>{4});

  for (const std::string& path : std::vector<std::string>{"/tv/abc/senhas", "/tv/" + token::New() + "/senhas",
                                                          "/api/tv/abc/senhas", "/api/tv/abc/senhas/events"}) {
    auto res = Do("GET", path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_NE(res.body.find("Monitor indisponível."), std::string::npos) << path << ": " << res.body;
  }
}

TEST_F(PickupTVTest, ThePINLoginLandsTheDeviceOnThisBoard) {
  RequirePIN();
  Start();
  auto form = Do("GET", "/tv/" + tv + "/senhas", kHTTPS);
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_NE(form.body.find("<title>PIN do painel de senhas"), std::string::npos);
  EXPECT_NE(form.body.find("Entrar no painel de senhas"), std::string::npos);
  EXPECT_NE(form.body.find("action=\"/tv/" + tv + "/senhas/pin\""), std::string::npos) << form.body;
  EXPECT_EQ(BoardProps(form.body), nullptr);
  EXPECT_EQ(Do("GET", "/api/tv/" + tv + "/senhas", kHTTPS).status, 403);
  const std::string nonce = CookiePair(form, "__Host-corvanel_tv_login");
  ASSERT_FALSE(nonce.empty());
  auto pin = [&](const std::string& digits) {
    return Do("POST", "/tv/" + tv + "/senhas/pin", std::string(kHTTPS) + kForm + "Cookie: " + nonce + "\r\n",
              "tv_nonce=" + nonce.substr(nonce.find('=') + 1) + "&pin=" + digits);
  };
  auto wrong = pin("9999");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "PIN inválido.\n");
  auto login = pin("4321");
  ASSERT_EQ(login.status, 303) << login.body;
  EXPECT_EQ(login.header.Get("Location"), "/tv/" + tv + "/senhas");
  const std::string device = std::string(kHTTPS) + "Cookie: " + CookiePair(login, "corvanel_tv") + "\r\n";
  EXPECT_TRUE(BoardProps(Do("GET", "/tv/" + tv + "/senhas", device).body).is_object());
  Snapshot(device);
}

TEST_F(PickupTVTest, TheStreamPassesPickupAndCounterOrdersAndEndsWithTheLink) {
  Start();
  sseClient board(addr, "/api/tv/" + tv + "/senhas/events");
  ASSERT_EQ(board.status, 200);
  EXPECT_EQ(board.header.Get("Cache-Control"), "no-store");
  auto snap = board.NextEvent();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->name, "snapshot");
  EXPECT_EQ(Keys(ordered_json::parse(snap->data)), (std::vector<std::string>{"preparing", "ready", "serverTime"}));

  auto order = [&](const std::string& channel) {
    store::OrderView v;
    v.ID = 1;
    v.EstablishmentID = casa.ID;
    v.Channel = channel;
    realtime::PublishRecord(*srv->Hub(), "order", v);
  };
  // Neither a delivery's kitchen order, nor a table's, nor a web-order
  // notice reaches the board; a counter order does, once.
  order("delivery");
  order("table");
  srv->Bus().Publish(corvanel::weborders::WebOrderChanged{.establishmentID = casa.ID});
  order("counter");
  auto changed = board.NextEvent();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->name, "web_order");
  EXPECT_EQ(changed->data, "{}");
  order("pickup");
  changed = board.NextEvent();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->name, "web_order");

  const Login admin = SignIn("admin");
  auto off = Do("POST", "/admin/estabelecimento/tv", std::string(kHTTPS) + kForm + admin.Cookie(),
                "csrf_token=" + admin.session.CSRFToken + "&action=disable");
  ASSERT_EQ(off.status, 303) << off.body;
  auto gone = board.NextEvent();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name, "gone");
  EXPECT_EQ(gone->data, "{}");
  EXPECT_TRUE(board.Ended());
  sseClient again(addr, "/api/tv/" + tv + "/senhas/events");
  EXPECT_EQ(again.status, 404);
}

TEST_F(PickupTVTest, TheTwentyFirstTVStreamOfTheServerIsRefused) {
  Start();
  std::vector<std::unique_ptr<sseClient>> open;
  for (int i = 0; i < 20; ++i) {
    // Half on this board, half on the waitlist's: the limit is shared.
    const std::string path = i % 2 ? "/api/tv/" + tv + "/senhas/events" : "/api/tv/" + tv + "/events";
    open.push_back(std::make_unique<sseClient>(addr, path));
    ASSERT_EQ(open.back()->status, 200) << i << " " << path;
  }
  sseClient refused(addr, "/api/tv/" + tv + "/senhas/events");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header.Get("Retry-After"), "10");
}

}  // namespace
}  // namespace corvanel::web::weborders::weborders_tv_tests
