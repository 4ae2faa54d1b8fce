#include "reports/cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvanel::reports {
namespace {

using namespace std::chrono;
using Clock = system_clock;

TEST(Cells, TextOfEachKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Cell cell;
    const char* text;
  };
  const Case cases[] = {
      {"empty", Cell{}, ""},
      {"text", TextCell("Mesa 4"), "Mesa 4"},
      {"negative count", IntCell(-42), "-42"},
      {"large count has no separator", IntCell(1234567), "1234567"},
      {"money", MoneyCell(123456), "R$ 1234,56"},
      {"absent money", MoneyPtrCell(std::nullopt), ""},
      {"present money", MoneyPtrCell(7), "R$ 0,07"},
      {"percent one decimal", PercentCell(12.5, 1), "12,5%"},
      {"percent whole", PercentCell(7, 0), "7%"},
      {"percent rounds down", PercentCell(33.333, 1), "33,3%"},
      {"percent near zero", PercentCell(0.04, 1), "0,0%"},
      {"percent near negative zero", PercentCell(-0.04, 1), "0,0%"},
      {"percent half away from zero", PercentCell(2.5, 0), "3%"},
      {"negative percent half", PercentCell(-2.5, 0), "-3%"},
      {"negative decimals as 0", PercentCell(2.5, -2), "3%"},
      {"percent NaN", PercentCell(nan, 1), ""},
      {"percent infinite", PercentCell(-inf, 1), ""},
      {"absent percent", PercentPtrCell(std::nullopt, 1), ""},
      {"present percent", PercentPtrCell(50, 2), "50,00%"},
      {"duration half up", DurationCell(89.5), "1 min 30 s"},
      {"duration hours", DurationCell(7384), "2 h 03 min"},
      {"negative duration", DurationCell(-10), "0 s"},
      {"NaN duration", DurationCell(nan), "0 s"},
      {"absent duration", DurationCell(std::nullopt), ""},
      {"absent date-time", DateTimePtrCell(std::nullopt), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(String(c.cell), c.text) << c.what;
}

TEST(Cells, OnlyTheFieldsOfTheKindAreSet) {
  Cell p = PercentCell(-0.04, -3);
  EXPECT_EQ(p.Kind, CellKind::Percent);
  EXPECT_EQ(p.Digits, 0);
  EXPECT_FALSE(std::signbit(p.Float));
  EXPECT_EQ(p.Int, 0);

  Cell d = DurationCell(59.4);
  EXPECT_EQ(d.Kind, CellKind::Duration);
  EXPECT_EQ(d.Int, 59);

  Cell e = PercentCell(std::numeric_limits<double>::quiet_NaN(), 1);
  EXPECT_EQ(e.Kind, CellKind::Empty);
  EXPECT_EQ(e.Float, 0);
}

TEST(Cells, DateTimeIsTruncatedAndShownInItsZone) {
  auto sp = *timezone::Zone::Load("America/Sao_Paulo");
  Clock::time_point t = sp.FromLocal(2026, 3, 5, 14, 7, 9, 999);
  Cell c = DateTimeCell(t, &sp);
  EXPECT_EQ(c.Kind, CellKind::DateTime);
  EXPECT_EQ(String(c), "05/03/2026 14:07:09");
  EXPECT_EQ(c.Time, floor<seconds>(t));
  // Without a zone the instant is shown in UTC.
  EXPECT_EQ(String(DateTimeCell(t)), "05/03/2026 17:07:09");
  EXPECT_EQ(String(DateTimePtrCell(t, &sp)), "05/03/2026 14:07:09");
}

TEST(Cells, DateIsTheCalendarDateInTheZone) {
  auto sp = *timezone::Zone::Load("America/Sao_Paulo");
  // 23:30 in São Paulo is already the next day in UTC.
  Clock::time_point t = sp.FromLocal(2026, 3, 5, 23, 30);
  Cell c = DateCell(t, &sp);
  EXPECT_EQ(c.Kind, CellKind::Date);
  EXPECT_EQ(String(c), "05/03/2026");
  EXPECT_EQ(c.Time, sys_days(year(2026) / 3 / 5));
  EXPECT_EQ(String(DateCell(t)), "06/03/2026");
}

TEST(FormatMoney, Amounts) {
  struct Case {
    std::int64_t cents;
    const char* text;
  };
  const Case cases[] = {
      {0, "R$ 0,00"},
      {7, "R$ 0,07"},
      {-5, "R$ -0,05"},
      {100, "R$ 1,00"},
      {123456, "R$ 1234,56"},
      {-123456, "R$ -1234,56"},
      {std::numeric_limits<std::int64_t>::min(), "R$ -92233720368547758,08"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMoney(c.cents), c.text) << c.cents;
}

TEST(StaticRows, GivesRowsInOrderAndCanRunAgain) {
  RowStream rows = StaticRows({{IntCell(1)}, {IntCell(2)}, {IntCell(3)}});
  for (int run = 0; run < 2; ++run) {
    std::vector<std::int64_t> seen;
    rows([&](const Row& r) { seen.push_back(r.at(0).Int); });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3})) << "run " << run;
  }

  int calls = 0;
  StaticRows({})([&](const Row&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(StaticRows, RefusalStopsTheStreamAndPropagates) {
  RowStream rows = StaticRows({{IntCell(1)}, {IntCell(2)}, {IntCell(3)}});
  std::vector<std::int64_t> seen;
  try {
    rows([&](const Row& r) {
      seen.push_back(r.at(0).Int);
      if (r.at(0).Int == 2) throw std::runtime_error("too many rows");
    });
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "too many rows");
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace corvanel::reports
