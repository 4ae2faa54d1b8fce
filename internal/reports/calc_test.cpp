#include "reports/calc.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvanel::reports {
namespace {

using namespace std::chrono;

TEST(ABC, RanksSharesAndClasses) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> values;
    std::int64_t a, b;
    std::vector<int> ranks;
    std::vector<std::int64_t> shares, cumulative;
    std::vector<std::string> classes;
  };
  const Case cases[] = {
      {"empty", {}, 8000, 9500, {}, {}, {}, {}},
      {"third starts at 80 %", {50, 30, 20}, 8000, 9500, {1, 2, 3}, {5000, 3000, 2000}, {5000, 8000, 10000},
       {"A", "A", "B"}},
      {"second at 70 %, third at 90 %", {70, 20, 10}, 8000, 9500, {1, 2, 3}, {7000, 2000, 1000},
       {7000, 9000, 10000}, {"A", "A", "B"}},
      {"dominant item", {96, 2, 2}, 8000, 9500, {1, 2, 3}, {9600, 200, 200}, {9600, 9800, 10000},
       {"A", "C", "C"}},
      {"returned in input order, halves round up", {1, 2}, 8000, 9500, {2, 1}, {3333, 6667}, {10000, 6667},
       {"A", "A"}},
      {"ties keep input order", {5, 5, 5, 5, 5}, 8000, 9500, {1, 2, 3, 4, 5}, {2000, 2000, 2000, 2000, 2000},
       {2000, 4000, 6000, 8000, 10000}, {"A", "A", "A", "A", "B"}},
      {"all zero", {0, 0}, 8000, 9500, {1, 2}, {0, 0}, {0, 0}, {"C", "C"}},
      {"negatives rank as 0", {-10, 10}, 8000, 9500, {2, 1}, {0, 10000}, {10000, 10000}, {"C", "A"}},
      {"threshold A below 0 counts as 0", {10, 10}, -5, 5000, {1, 2}, {5000, 5000}, {5000, 10000},
       {"B", "C"}},
      {"threshold B below A counts as A", {60, 30, 10}, 8000, 100, {1, 2, 3}, {6000, 3000, 1000},
       {6000, 9000, 10000}, {"A", "A", "C"}},
  };
  for (const auto& c : cases) {
    auto got = ABC(c.values, c.a, c.b);
    ASSERT_EQ(got.size(), c.values.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Rank, c.ranks[i]) << c.what << " #" << i;
      EXPECT_EQ(got[i].ShareBP, c.shares[i]) << c.what << " #" << i;
      EXPECT_EQ(got[i].CumulativeBP, c.cumulative[i]) << c.what << " #" << i;
      EXPECT_EQ(got[i].Class, c.classes[i]) << c.what << " #" << i;
    }
  }
}

TEST(ABC, HugeValuesDoNotOverflow) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  auto got = ABC({big, big, big}, 8000, 9500);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ShareBP, 3333);
  EXPECT_EQ(got[2].CumulativeBP, 10000);
  EXPECT_EQ(got[0].Class, "A");
  EXPECT_EQ(got[2].Class, "A");  // starts at 66.67 %
}

TEST(ServiceShares, Splits) {
  struct Case {
    const char* what;
    std::int64_t service, total;
    std::vector<std::int64_t> payments, shares;
    std::int64_t unassigned;
  };
  const Case cases[] = {
      {"paid in full", 1000, 11000, {5500, 5500}, {500, 500}, 0},
      {"partly unpaid, truncated targets", 1000, 11000, {3000, 3000}, {272, 273}, 455},
      {"no payments", 1000, 11000, {}, {}, 1000},
      {"total below service", 1000, 500, {500}, {0}, 1000},
      {"zero service", 0, 11000, {11000}, {0}, 0},
      {"negative total", 1000, -1, {10}, {0}, 0},
      {"payments beyond the total get 0", 1000, 11000, {11000, 500}, {1000, 0}, 0},
      {"non-positive payments get 0", 1000, 10000, {-300, 0, 10000}, {0, 0, 1000}, 0},
      {"thirds never lose a cent", 100, 300, {100, 100, 100}, {33, 33, 34}, 0},
  };
  for (const auto& c : cases) {
    auto got = ServiceShares(c.service, c.total, c.payments);
    EXPECT_EQ(got.Shares, c.shares) << c.what;
    EXPECT_EQ(got.Unassigned, c.unassigned) << c.what;
  }
}

TEST(ServiceShares, HugeAmountsDoNotOverflow) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  auto got = ServiceShares(big / 2, big, {big, big});
  EXPECT_EQ(got.Shares, (std::vector<std::int64_t>{big / 2, 0}));
  EXPECT_EQ(got.Unassigned, 0);
}

TEST(VisitCounter, Visits) {
  using Clock = system_clock;
  const Clock::time_point noon = sys_days(year(2026) / 3 / 5) + hours(12);
  struct Event {
    bool bill;
    std::int64_t table;
    minutes at;  // after noon
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::int64_t visits;
  };
  const Case cases[] = {
      {"pause longer than the gap", {{false, 1, 0min}, {false, 1, 60min}, {false, 1, 180min}}, 2},
      {"pause of exactly the gap", {{false, 1, 0min}, {false, 1, 90min}}, 1},
      {"bill request ends the visit", {{false, 1, 0min}, {true, 1, 40min}, {false, 1, 50min}}, 2},
      {"bill request before any order", {{true, 1, 0min}, {false, 1, 10min}, {false, 1, 20min}}, 1},
      {"only a bill request", {{true, 1, 0min}}, 0},
      {"another table", {{false, 1, 0min}, {false, 2, 5min}}, 2},
      {"bill of another table resets", {{false, 1, 0min}, {true, 2, 5min}, {false, 2, 10min}}, 2},
  };
  for (const auto& c : cases) {
    VisitCounter vc(minutes(90));
    for (const auto& e : c.events) {
      if (e.bill) {
        vc.Bill(e.table);
      } else {
        vc.Order(e.table, noon + e.at);
      }
    }
    EXPECT_EQ(vc.Visits(), c.visits) << c.what;
  }

  VisitCounter vc(minutes(90));
  EXPECT_TRUE(vc.Order(7, noon));
  EXPECT_FALSE(vc.Order(7, noon + 30min));
  EXPECT_TRUE(vc.Order(7, noon + 121min));
}

TEST(AverageCents, Rounding) {
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t total, count;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {1000, 0, std::nullopt}, {1000, -1, std::nullopt}, {0, 0, std::nullopt},
      {1000, 3, 333},          {1001, 2, 501},           {-1001, 2, -501},
      {-5, 2, -3},             {5, 2, 3},                {1, 3, 0},
      {2, 3, 1},               {0, 5, 0},                {min, 1, min},
      {min, 2, min / 2},       {max, 1, max},            {max, max, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AverageCents(c.total, c.count), c.want) << c.total << " / " << c.count;
  }
}

}  // namespace
}  // namespace corvanel::reports
