#include "reports/period.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvanel::reports {
namespace {

using namespace std::chrono;

const timezone::Zone& SaoPaulo() {
  static const timezone::Zone z = *timezone::Zone::Load("America/Sao_Paulo");
  return z;
}

// A São Paulo wall-clock reading (three hours behind UTC outside the old summer time).
Time Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return SaoPaulo().FromLocal(y, mo, d, h, mi, s);
}

TEST(OperationalPeriod, AroundTheDayStartHour) {
  struct Case {
    const char* what;
    Time now;
    Time from, to;
  };
  const Case cases[] = {
      {"04:59 belongs to the day before", Local(2026, 3, 14, 4, 59), Local(2026, 3, 13, 5), Local(2026, 3, 14, 5)},
      {"05:00 starts the day", Local(2026, 3, 14, 5, 0), Local(2026, 3, 14, 5), Local(2026, 3, 15, 5)},
      {"03:00", Local(2026, 3, 14, 3, 0), Local(2026, 3, 13, 5), Local(2026, 3, 14, 5)},
      {"across a month end", Local(2026, 3, 1, 2, 0), Local(2026, 2, 28, 5), Local(2026, 3, 1, 5)},
      {"across a year end", Local(2027, 1, 1, 4, 30), Local(2026, 12, 31, 5), Local(2027, 1, 1, 5)},
  };
  for (const auto& c : cases) {
    auto r = OperationalPeriod("hoje", "", "", &SaoPaulo(), 5, c.now);
    EXPECT_EQ(r.Label, "Hoje") << c.what;
    EXPECT_EQ(r.Filter.From, c.from) << c.what;
    EXPECT_EQ(r.Filter.To, c.to) << c.what;
    EXPECT_EQ(r.Filter.Virada, 5) << c.what;
  }

  auto custom = OperationalPeriod("custom", "2026-03-01", "2026-03-03", &SaoPaulo(), 5, Local(2026, 6, 1, 12));
  EXPECT_EQ(custom.Label, "01/03/2026 a 03/03/2026");
  EXPECT_EQ(custom.Filter.From, Local(2026, 3, 1, 5));
  EXPECT_EQ(custom.Filter.To, Local(2026, 3, 4, 5));

  auto week = OperationalPeriod("7d", "", "", &SaoPaulo(), 5, Local(2026, 3, 3, 4, 0));  // still 2 March
  EXPECT_EQ(week.Filter.From, Local(2026, 2, 24, 5));
  EXPECT_EQ(week.Filter.To, Local(2026, 3, 3, 5));
}

TEST(Period, CodesAtMidnight) {
  Time now = Local(2026, 12, 13, 15, 0);
  auto week = OperationalPeriod("7d", "", "", &SaoPaulo(), 0, now);
  EXPECT_EQ(week.Label, "Últimos 7 dias");
  EXPECT_EQ(week.Filter.From, sys_days{year(2026) / 12 / 7} + hours(3));
  EXPECT_EQ(week.Filter.To, Local(2026, 12, 14));
  EXPECT_EQ(week.Filter.Virada, 0);

  EXPECT_EQ(Period("30d", "", "", &SaoPaulo(), now).Label, "Últimos 30 dias");
  EXPECT_EQ(Period("30d", "", "", &SaoPaulo(), now).Filter.From, Local(2026, 11, 14));
  EXPECT_EQ(Period("12m", "", "", &SaoPaulo(), now).Filter.From, Local(2025, 12, 14));
  EXPECT_EQ(Period("12m", "", "", &SaoPaulo(), Local(2024, 2, 29, 10)).Filter.From, Local(2023, 3, 2));
  auto one = Period("custom", "2026-05-10", "2026-05-10", &SaoPaulo(), now);
  EXPECT_EQ(one.Filter.To - one.Filter.From, hours(24));
  auto all = OperationalPeriod("completo", "", "", &SaoPaulo(), 5, now);
  EXPECT_EQ(all.Label, "Completo");
  EXPECT_EQ(all.Filter.From, Local(1800, 1, 1, 5));
  EXPECT_EQ(all.Filter.To, Local(2026, 12, 14, 5));

  // Midnight skipped by the 2018 summer time: the day starts at 01:00.
  auto skipped = Period("custom", "2018-11-04", "2018-11-04", &SaoPaulo(), now);
  EXPECT_EQ(skipped.Filter.From, sys_days{year(2018) / 11 / 4} + hours(3));
  EXPECT_EQ(SaoPaulo().ToLocal(skipped.Filter.From).Hour, 1);
}

TEST(Period, Errors) {
  Time now = Local(2026, 3, 14, 12);
  struct Case {
    const char* code;
    const char* from;
    const char* to;
    const timezone::Zone* zone;
    int virada;
    const char* want;
  };
  const Case cases[] = {
      {"hoje", "", "", nullptr, 24, "virada inválida"},
      {"hoje", "", "", nullptr, -1, "virada inválida"},
      {"hoje", "", "", nullptr, 5, "fuso inválido"},
      {"Hoje", "", "", &SaoPaulo(), 5, "período inválido"},
      {" hoje", "", "", &SaoPaulo(), 0, "período inválido"},
      {"", "", "", &SaoPaulo(), 0, "período inválido"},
      {"custom", "2026-13-01", "2026-03-01", &SaoPaulo(), 0, "data inicial inválida"},
      {"custom", "2026-03-02", "2026-03-01", &SaoPaulo(), 5, "data final inválida"},
      {"custom", "2026-03-02", "2026-02-30", &SaoPaulo(), 5, "data final inválida"},
      // Dates whose instants the clock cannot hold (it ends in April 2262).
      {"custom", "2000-01-01", "2300-01-01", &SaoPaulo(), 0, "data final inválida"},
      {"custom", "2000-01-01", "2300-01-01", &SaoPaulo(), 5, "data final inválida"},
      {"custom", "2026-01-01", "2262-04-11", &SaoPaulo(), 0, "data final inválida"},
      {"custom", "2261-12-31", "2261-12-31", &SaoPaulo(), 0, "data final inválida"},
      {"custom", "1677-12-31", "2026-01-01", &SaoPaulo(), 0, "data inicial inválida"},
      {"custom", "0001-01-01", "9999-12-31", &SaoPaulo(), 5, "data inicial inválida"},
  };
  for (const auto& c : cases) {
    try {
      OperationalPeriod(c.code, c.from, c.to, c.zone, c.virada, now);
      ADD_FAILURE() << c.code << " did not fail";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.want) << c.code;
    }
  }
}

TEST(Period, CustomDatesAtTheEdgesOfTheClock) {
  // The first and last dates a custom period takes: its end is the start of
  // the day after the last date, which must still be in 2261.
  const Time now = Local(2026, 3, 14, 12);
  for (int virada : {0, 5}) {
    auto r = OperationalPeriod("custom", "1678-01-01", "2261-12-30", &SaoPaulo(), virada, now);
    EXPECT_EQ(r.Label, "01/01/1678 a 30/12/2261");
    EXPECT_EQ(r.Filter.From, Local(1678, 1, 1, virada)) << virada;
    EXPECT_EQ(r.Filter.To, Local(2261, 12, 31, virada)) << virada;
    EXPECT_LT(r.Filter.From, r.Filter.To);
  }
}

TEST(BusinessDay, DayStartHour) {
  auto date = [](Time t, int v) { return timezone::BusinessDay(t, SaoPaulo(), v); };
  EXPECT_EQ(date(Local(2026, 3, 1, 2, 30), 3), year(2026) / 2 / 28);
  EXPECT_EQ(date(Local(2026, 3, 1, 3, 0), 3), year(2026) / 3 / 1);
  EXPECT_EQ(date(Local(2026, 3, 1, 0, 0), 0), year(2026) / 3 / 1);
}

TEST(Texts, DurationsAndCodes) {
  struct Case {
    double seconds;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 s"},         {59.4, "59 s"},          {59.5, "1 min 0 s"},  {125, "2 min 5 s"},
      {3599.4, "59 min 59 s"}, {3599.6, "1 h 00 min"}, {7260, "2 h 01 min"}, {7384, "2 h 03 min"},
      {-3, "0 s"},        {std::nan(""), "0 s"},   {INFINITY, "0 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.want) << c.seconds;

  EXPECT_EQ(CloseReason(std::nullopt), "");
  EXPECT_EQ(CloseReason("cancelled"), "Cancelado pelo cliente");
  EXPECT_EQ(CloseReason("table_disabled"), "Mesa desativada");
  EXPECT_EQ(CloseReason("other"), "other");
  EXPECT_EQ(CSVType("waiter"), "garçom");
  EXPECT_EQ(CSVType("link"), "link");
  EXPECT_EQ(CSVStatus("acknowledged"), "em atendimento");
}

}  // namespace
}  // namespace corvanel::reports
