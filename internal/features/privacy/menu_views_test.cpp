// Menu-view counting around the guest menu routes, its cap, the hourly
// retention and the admin summary's operational days.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "features/privacy/privacy.h"
#include "features/publicmenu/page_cache.h"
#include "httpd/recorder.h"
#include "sqlitestore/foundation.h"
#include "testing/web/live_testing.h"
#include "testing/web/owned.h"
#include "web/core.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::privacy::menu_views_tests {
namespace {

using store::sqlite::parseTime;

class MenuViewsTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    table = st.tables.CreateTable(casa.ID, "1");
  }
  std::int64_t Views(const std::string& source) {
    std::int64_t n = 0;
    for (const auto& row : st.menuViews.MenuViews(casa.ID, parseTime("2000-01-01T00:00:00Z"),
                                                  parseTime("2100-01-01T00:00:00Z"))) {
      if (row.Source == source) n += row.Views;
    }
    return n;
  }
  const privacyModule& Module() { return web::testing::Owned<privacyModule>(*srv); }

  store::Table table;
};

TEST_F(MenuViewsTest, EachMenuOpeningCountsForItsSourceAlsoFromThePageCache) {
  Start();
  EXPECT_EQ(Do("GET", "/cardapio/casa").status, 200);
  EXPECT_EQ(Do("GET", "/m/" + table.PublicToken + "/cardapio").status, 200);
  EXPECT_EQ(Views("link"), 1);
  EXPECT_EQ(Views("table"), 1);

  // The same page again comes from the public menu's page cache and still counts.
  const auto hits = web::testing::Owned<publicmenu::menuPageCache>(*srv).counts().hits;
  EXPECT_EQ(Do("GET", "/cardapio/casa").status, 200);
  EXPECT_EQ(web::testing::Owned<publicmenu::menuPageCache>(*srv).counts().hits, hits + 1);
  EXPECT_EQ(Views("link"), 2);
}

TEST_F(MenuViewsTest, OnlyAnonymousSuccessfulGetsCount) {
  Start();
  const store::Table off = st.tables.CreateTable(casa.ID, "2");
  st.tables.UpdateTable(casa.ID, off.ID, off.Label, false);
  const Login staff = SignIn("admin");
  struct request {
    std::string method, target, headers;
  };
  for (const request& q : std::vector<request>{
           {"GET", "/cardapio/nada", ""},
           {"GET", "/m/" + off.PublicToken + "/cardapio", ""},
           {"HEAD", "/cardapio/casa", ""},
           {"GET", "/cardapio/casa", std::string(kHTTPS) + staff.Cookie()},
           {"GET", "/cardapio/casa", "Sec-Purpose: prefetch;prerender\r\n"},
           {"GET", "/cardapio/casa", "Purpose: prefetch\r\n"},
           {"GET", "/m/" + table.PublicToken, ""},  // the table page is no menu
       }) {
    Do(q.method, q.target, q.headers);
    EXPECT_EQ(Views("link") + Views("table"), 0) << q.method << " " << q.target << " " << q.headers;
  }
}

// The count's write may not run on a connection's thread: a view the cap
// allows goes to a handler thread and is counted there once, without asking
// the cap again; one past the cap, or one never counted, may run inline.
TEST_F(MenuViewsTest, AViewTheCapAllowsGoesToAHandlerThreadAndOnePastItMayRunInline) {
  Build();
  envClock.Set([] { return parseTime("2026-03-02T15:00:00Z"); });
  const auto request = [](const std::string& headers = "") {
    auto r = std::make_shared<httpd::Request>();
    r->method = "GET";
    r->pattern = "GET /cardapio/{slug}";
    r->SetPathValue("slug", "casa");
    if (!headers.empty()) r->header.Add("Sec-Purpose", headers);
    return r;
  };
  const auto page = [](httpd::ResponseWriter& w, httpd::Request&) { w.Write("cardápio"); };

  // Never counted: inline, and the cap is not asked.
  EXPECT_TRUE(menuViewsLetInline(Module(), *request(), "GET /privacidade/{slug}"));
  EXPECT_TRUE(menuViewsLetInline(Module(), *request("prefetch"), "GET /cardapio/{slug}"));

  std::vector<std::shared_ptr<httpd::Request>> allowed;
  for (int i = 0; i < kMenuViewsPerSecond; ++i) {
    allowed.push_back(request());
    ASSERT_FALSE(menuViewsLetInline(Module(), *allowed.back(), "GET /cardapio/{slug}")) << i;
  }
  const auto past = request();
  EXPECT_TRUE(menuViewsLetInline(Module(), *past, "GET /cardapio/{slug}"));

  // The cap is full now, yet each allowed view counts, as the cap said.
  for (const auto& r : allowed) {
    httpd::ResponseRecorder w;
    countMenuViews(Module(), page)(w, *r);
  }
  httpd::ResponseRecorder w;
  countMenuViews(Module(), page)(w, *past);
  EXPECT_EQ(Views("link"), kMenuViewsPerSecond);
  EXPECT_EQ(w.flushes, 0);  // nothing waited for on the connection's thread
}

TEST_F(MenuViewsTest, StatusIsTheFirstWrittenAndThePageIsFlushedFirst) {
  Build();
  httpd::Request r;
  r.method = "GET";
  r.pattern = "GET /cardapio/{slug}";
  r.SetPathValue("slug", "casa");

  httpd::ResponseRecorder silent;
  countMenuViews(Module(), [](httpd::ResponseWriter&, httpd::Request&) {})(silent, r);
  EXPECT_EQ(Views("link"), 0);

  httpd::ResponseRecorder body;
  countMenuViews(Module(), [](httpd::ResponseWriter& w, httpd::Request&) { w.Write("cardápio"); })(body, r);
  EXPECT_EQ(Views("link"), 1);
  EXPECT_EQ(body.flushes, 1);

  httpd::ResponseRecorder missing;
  countMenuViews(Module(), [](httpd::ResponseWriter& w, httpd::Request&) {
    w.WriteHeader(404);
    w.Write("x");
  })(missing, r);
  EXPECT_EQ(Views("link"), 1);
}

TEST(MenuViewCap, FiftyPerWallClockSecond) {
  menuViewCap cap;
  const store::Time at = parseTime("2025-03-01T12:00:00.100Z");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cap.Allow(at + std::chrono::milliseconds(i * 10)));
  EXPECT_FALSE(cap.Allow(at + std::chrono::milliseconds(899)));
  EXPECT_TRUE(cap.Allow(at + std::chrono::milliseconds(900)));  // the next second
}

TEST_F(MenuViewsTest, SummaryCountsOperationalDaysInTheZone) {
  Build();
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto summary = [&](std::int64_t dayStart, const char* now) {
    st.establishments.UpdateSettings(casa.ID, [dayStart](store::Settings& s) {
      s.Timezone = "America/Sao_Paulo";
      s.DayStartHour = dayStart;
    });
    return menuViewSummaryFor(Module(), casa.ID, parseTime(now), st.establishments.Settings(casa.ID));
  };

  const menuViewSummary empty = summary(0, "2025-03-02T10:00:00-03:00");
  EXPECT_TRUE(empty.Available);
  EXPECT_EQ(empty.Today + empty.Week + empty.Month, 0);
  ASSERT_EQ(empty.Days.size(), 14u);
  EXPECT_EQ(empty.Days[0].Date, "02/03/2025");
  EXPECT_EQ(empty.Days[0].Weekday, "domingo");
  EXPECT_EQ(empty.Days[13].Date, "17/02/2025");

  // 23:30 on 1 March, three hours behind UTC: stored under 02 UTC of 2 March.
  st.menuViews.CountMenuViewBySlug("casa", parseTime("2025-03-01T23:30:00-03:00"), later);
  st.menuViews.CountMenuViewByTableToken(table.PublicToken, parseTime("2025-03-02T09:00:00-03:00"), later);
  st.menuViews.CountMenuViewBySlug("casa", parseTime("2025-01-20T12:00:00-03:00"), later);  // 41 days back
  menuViewSummary s = summary(0, "2025-03-02T10:00:00-03:00");
  EXPECT_EQ(s.Days[1].Date, "01/03/2025");
  EXPECT_EQ(s.Days[1].Weekday, "sábado");
  EXPECT_EQ(s.Days[1].Link, 1);
  EXPECT_EQ(s.Days[0].Table, 1);
  EXPECT_EQ(s.Today, 1);
  EXPECT_EQ(s.Week, 2);
  EXPECT_EQ(s.Month, 2);

  // With the day starting at 4, 02:00 on 2 March still belongs to 1 March.
  st.menuViews.CountMenuViewBySlug("casa", parseTime("2025-03-02T02:00:00-03:00"), later);
  s = summary(4, "2025-03-02T10:00:00-03:00");
  EXPECT_EQ(s.Days[0].Total, 1);
  EXPECT_EQ(s.Days[1].Link, 2);
}

TEST_F(MenuViewsTest, RetentionKeepsTheStatedTerms) {
  Build();
  const store::Time tick = parseTime("2026-05-10T08:15:00Z");
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const store::Time cut = tick - std::chrono::days(store::kMenuViewKeepDays);
  st.menuViews.CountMenuViewBySlug("casa", cut, later);
  st.menuViews.CountMenuViewBySlug("casa", cut - std::chrono::hours(1), later);
  const store::Time presenceCut = tick - std::chrono::days(store::kVisitorPresenceKeepDays);
  st.presence.IssueClient("kept", presenceCut);
  st.presence.IssueClient("gone", presenceCut - std::chrono::seconds(1));

  complianceRetention(*srv, st.menuViews, st.menuViews, {}, tick);
  EXPECT_EQ(Views("link"), 1);
  EXPECT_TRUE(st.presence.ValidClient("kept", presenceCut));
  EXPECT_FALSE(st.presence.ValidClient("gone", presenceCut - std::chrono::hours(1)));
}

}  // namespace
}  // namespace corvanel::web::privacy::menu_views_tests
