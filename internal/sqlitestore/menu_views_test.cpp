/*
 * Runs the menu-view counts and the compliance purges against a test store and checks them through
 * its public calls and through direct SQL. Each test starts from one establishment with the slug
 * "casa" and one table, made by the fixture. Times are mostly fixed, so the expected hour keys can
 * be read off the test, while count deadlines come from the steady clock and are real. Rows the
 * store's calls would not produce, such as an inactive table or an issue time with an offset, are
 * written by SQL.
 */
#include "sqlitestore/menu_views.h"

#include <chrono>
#include <string>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

class MenuViewsTest : public StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    table = store.tables.CreateTable(est, "A");
  }
  // Far enough ahead that a count in a test is not dropped for lateness.
  std::chrono::steady_clock::time_point later() { return std::chrono::steady_clock::now() + 2s; }
  // The sum is coalesced to 0, so an hour without a row reads as 0 views.
  std::int64_t views(const std::string& hour, const std::string& source) {
    return scalar("SELECT coalesce(sum(views), 0) FROM menu_views WHERE hour = '" + hour + "' AND source = '" + source +
                  "'");
  }

  std::int64_t est = 0;
  store::Table table;
};

TEST_F(MenuViewsTest, HourKeyIsTheUTCHour) {
  EXPECT_EQ(MenuViewHourKey(parseTime("2025-03-01T14:00:00Z")), "2025-03-01T14");
  EXPECT_EQ(MenuViewHourKey(parseTime("2025-03-01T14:59:59.999Z")), "2025-03-01T14");
  // 23:30 three hours behind UTC is 02:30 UTC on the next day.
  EXPECT_EQ(MenuViewHourKey(parseTime("2025-03-01T23:30:00-03:00")), "2025-03-02T02");
}

TEST_F(MenuViewsTest, CountsAddUpPerHourAndSource) {
  const Time at = parseTime("2025-03-01T14:10:00Z");
  store.menuViews.CountMenuViewBySlug("casa", at, later());
  // 14:10 plus 40 minutes is 14:50, still T14, so this adds to the same row; the count an hour on,
  // at 15:10, opens a T15 row.
  store.menuViews.CountMenuViewBySlug("casa", at + 40min, later());
  store.menuViews.CountMenuViewByTableToken(table.PublicToken, at, later());
  store.menuViews.CountMenuViewBySlug("casa", at + 1h, later());
  EXPECT_EQ(views("2025-03-01T14", "link"), 2);
  EXPECT_EQ(views("2025-03-01T14", "table"), 1);
  EXPECT_EQ(views("2025-03-01T15", "link"), 1);

  // The range 13:10 to 15:10 becomes the keys T13 up to but not including T15.
  const std::vector<MenuViewHour> rows = store.menuViews.MenuViews(est, at - 1h, at + 1h);
  ASSERT_EQ(rows.size(), 2u);  // the hour of `to` is left out
  EXPECT_EQ(rows[0], (MenuViewHour{parseTime("2025-03-01T14:00:00Z"), "link", 2}));
  EXPECT_EQ(rows[1], (MenuViewHour{parseTime("2025-03-01T14:00:00Z"), "table", 1}));
}

TEST_F(MenuViewsTest, UnknownOrInactiveTargetsCountNothing) {
  const Time at = parseTime("2025-03-01T14:10:00Z");
  const store::Table off = store.tables.CreateTable(est, "B");
  // Switched off and deleted are separate conditions in the count's query, so each gets its own
  // table here.
  exec("UPDATE tables SET active = 0 WHERE id = " + std::to_string(off.ID));
  const store::Table gone = store.tables.CreateTable(est, "C");
  exec("UPDATE tables SET deleted_at = '2025-01-01T00:00:00.000Z' WHERE id = " + std::to_string(gone.ID));
  EXPECT_NO_THROW(store.menuViews.CountMenuViewBySlug("nada", at, later()));
  EXPECT_NO_THROW(store.menuViews.CountMenuViewByTableToken(off.PublicToken, at, later()));
  EXPECT_NO_THROW(store.menuViews.CountMenuViewByTableToken(gone.PublicToken, at, later()));
  EXPECT_NO_THROW(store.menuViews.CountMenuViewByTableToken("aaaaaaaaaaaaaaaaaaaaaaaaaa", at, later()));
  EXPECT_EQ(scalar("SELECT count(*) FROM menu_views"), 0);
}

TEST_F(MenuViewsTest, ALateTurnOnTheWriterCountsNothing) {
  // A deadline already past stands in for a long wait on the writer.
  const auto past = std::chrono::steady_clock::now() - 1s;
  EXPECT_THROW(store.menuViews.CountMenuViewBySlug("casa", clock, past), std::exception);
  EXPECT_EQ(scalar("SELECT count(*) FROM menu_views"), 0);
}

TEST_F(MenuViewsTest, PurgeKeepsTheHourOfItsCut) {
  const Time cut = parseTime("2024-02-03T10:20:00Z");
  store.menuViews.CountMenuViewBySlug("casa", cut, later());
  // One hour before 10:20 is 09:20, whose key T09 sorts before the cut's key T10.
  store.menuViews.CountMenuViewBySlug("casa", cut - 1h, later());
  store.menuViews.PurgeMenuViews(cut);
  EXPECT_EQ(views("2024-02-03T10", "link"), 1);
  EXPECT_EQ(views("2024-02-03T09", "link"), 0);
}

TEST_F(MenuViewsTest, PresencePurgeDeletesSessionsIssuedBeforeTheCut) {
  const Time cut = parseTime("2025-02-06T12:00:00Z");
  store.presence.IssueClient("old", cut - 1ms);
  store.presence.IssueClient("edge", cut);
  // 08:59 three hours behind UTC is 11:59 UTC, a minute before the cut. With "old" that makes the
  // two deletions expected below; "edge", issued exactly at the cut, stays.
  exec("INSERT INTO client_presence_sessions (token_hash, issued_at) VALUES ('offset', '2025-02-06T08:59:00-03:00')");
  EXPECT_EQ(store.menuViews.PurgeClientPresence(cut), 2);
  EXPECT_FALSE(store.presence.ValidClient("old", cut - 1h));
  EXPECT_TRUE(store.presence.ValidClient("edge", cut - 1h));
}

TEST_F(MenuViewsTest, SoleEstablishmentOnlyWithExactlyOne) {
  EXPECT_EQ(store.menuViews.SoleEstablishment().ID, est);
  store.establishments.CreateEstablishment("Outra", "outra");
  EXPECT_THROW(store.menuViews.SoleEstablishment(), NotFound);
  // With no establishment left the answer is the same NotFound as with two.
  exec("DELETE FROM establishments");
  EXPECT_THROW(store.menuViews.SoleEstablishment(), NotFound);
}

}  // namespace
}  // namespace corvanel::store::sqlite
