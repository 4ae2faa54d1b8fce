#include "timezone/timezone.h"

#include <gtest/gtest.h>

namespace corvanel::timezone {
namespace {

using namespace std::chrono;

Time UTCAt(int y, int mo, int d, int h, int mi, int s = 0) {
  return sys_days{year(y) / mo / d} + hours(h) + minutes(mi) + seconds(s);
}

TEST(Zone, LoadsOnlyExactZoneNames) {
  EXPECT_TRUE(Zone::Load("America/Sao_Paulo").has_value());
  EXPECT_TRUE(Zone::Load("UTC").has_value());
  for (const char* bad : {"", "america/sao_paulo", "Mars/Olympus", "GMT+3", "-03", "Local"}) {
    EXPECT_FALSE(Zone::Load(bad).has_value()) << bad;
  }
  for (const auto& name : Allowed()) {
    auto z = Zone::Load(name);
    ASSERT_TRUE(z.has_value()) << name;
    EXPECT_EQ(z->Name(), name);
  }
  EXPECT_EQ(Allowed().size(), 12u);
}

TEST(Zone, ToLocalReadsTheZoneClock) {
  auto sp = *Zone::Load("America/Sao_Paulo");
  LocalTime lt = sp.ToLocal(UTCAt(2026, 3, 1, 2, 30, 15) + milliseconds(250));
  EXPECT_EQ(lt.Year, 2026);
  EXPECT_EQ(lt.Month, 2);
  EXPECT_EQ(lt.Day, 28);
  EXPECT_EQ(lt.Hour, 23);
  EXPECT_EQ(lt.Minute, 30);
  EXPECT_EQ(lt.Second, 15);
  EXPECT_EQ(lt.Millisecond, 250);
  EXPECT_EQ(lt.Weekday, 6);  // Saturday
  EXPECT_EQ(lt.OffsetSeconds, -3 * 3600);

  // Summer time of 2018/2019 in the zone data: two hours behind.
  EXPECT_EQ(sp.OffsetAt(UTCAt(2019, 1, 10, 12, 0)), -2 * 3600);
  EXPECT_EQ(Zone::Fixed("-03", -10800).ToLocal(UTCAt(2026, 1, 1, 1, 0)).Day, 31);
  EXPECT_EQ(Zone::UTC().ToLocal(UTCAt(1969, 12, 31, 23, 59, 59)).Year, 1969);
}

TEST(Zone, FromLocalAroundTransitions) {
  auto sp = *Zone::Load("America/Sao_Paulo");
  struct Case {
    const char* what;
    int y, mo, d, h, mi;
    Time want;
  };
  const Case cases[] = {
      {"ordinary", 2026, 3, 14, 5, 0, UTCAt(2026, 3, 14, 8, 0)},
      // 4 November 2018: clocks jumped from 00:00 to 01:00; 00:30 lands at 01:30.
      {"skipped midnight", 2018, 11, 4, 0, 0, UTCAt(2018, 11, 4, 3, 0)},
      {"inside the gap", 2018, 11, 4, 0, 30, UTCAt(2018, 11, 4, 3, 30)},
      {"after the gap", 2018, 11, 4, 1, 0, UTCAt(2018, 11, 4, 3, 0)},
      // 17 February 2019: 23:00 to 23:59 of the 16th happened twice; first one wins.
      {"repeated hour", 2019, 2, 16, 23, 30, UTCAt(2019, 2, 17, 1, 30)},
      {"after the repeat", 2019, 2, 17, 0, 0, UTCAt(2019, 2, 17, 3, 0)},
      {"month carry", 2025, 13, 1, 0, 0, UTCAt(2026, 1, 1, 3, 0)},
      {"day zero", 2026, 3, 0, 12, 0, UTCAt(2026, 2, 28, 15, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sp.FromLocal(c.y, c.mo, c.d, c.h, c.mi), c.want) << c.what;
  }
  EXPECT_EQ(Zone::Fixed("+05:30", 19800).FromLocal(2026, 1, 1), UTCAt(2025, 12, 31, 18, 30));
}

TEST(Zone, FromLocalRefusesReadingsOutsideTheClock) {
  // A Time ends in April 2262 and begins in September 1677: every reading of
  // the years 1678 to 2261 converts, in any zone, and none outside them does
  // (before, they saturated or wrapped around into another date).
  const Zone sp = *Zone::Load("America/Sao_Paulo");
  const Zone east = Zone::Fixed("+14", 14 * 3600);
  const Zone west = Zone::Fixed("-12", -12 * 3600);
  const Zone utc = Zone::UTC();
  struct Case {
    const char* what;
    int y, mo, d, h, mi, s;
    bool ok;
  };
  const Case cases[] = {
      {"first moment", 1678, 1, 1, 0, 0, 0, true},
      {"last second", 2261, 12, 31, 23, 59, 59, true},
      {"a second before", 1677, 12, 31, 23, 59, 59, false},
      {"a second after", 2262, 1, 1, 0, 0, 0, false},
      {"last day the clock holds", 2262, 4, 10, 0, 0, 0, false},
      {"past the clock", 2300, 1, 1, 0, 0, 0, false},
      {"before the clock", 1600, 1, 1, 0, 0, 0, false},
      {"year 1", 1, 1, 1, 0, 0, 0, false},
      {"year 9999", 9999, 12, 31, 23, 59, 59, false},
      {"month carry into range", 1677, 13, 1, 0, 0, 0, true},
      {"month carry out of range", 2261, 13, 1, 0, 0, 0, false},
      {"day carry out of range", 2261, 12, 32, 0, 0, 0, false},
      {"day zero out of range", 1678, 1, 0, 0, 0, 0, false},
      {"hour carry out of range", 2261, 12, 31, 24, 0, 0, false},
      {"second carry back out of range", 1678, 1, 1, 0, 0, -1, false},
      {"huge month", 2026, 2'000'000'000, 1, 0, 0, 0, false},
      {"huge negative month", 2026, -2'000'000'000, 1, 0, 0, 0, false},
      {"huge day", 2026, 1, 2'000'000'000, 0, 0, 0, false},
      {"huge year", 2'000'000'000, 1, 1, 0, 0, 0, false},
  };
  for (const Zone* z : {&sp, &east, &west, &utc}) {
    for (const auto& c : cases) {
      if (c.ok) {
        const Time t = z->FromLocal(c.y, c.mo, c.d, c.h, c.mi, c.s);
        const LocalTime back = z->ToLocal(t);
        EXPECT_EQ(z->FromLocal(back.Year, back.Month, back.Day, back.Hour, back.Minute, back.Second), t)
            << z->Name() << ": " << c.what;
      } else {
        EXPECT_THROW(z->FromLocal(c.y, c.mo, c.d, c.h, c.mi, c.s), OutOfRange) << z->Name() << ": " << c.what;
      }
    }
  }
  EXPECT_EQ(Zone::UTC().FromLocal(1678, 1, 1), UTCAt(1678, 1, 1, 0, 0));
  EXPECT_EQ(Zone::UTC().FromLocal(2261, 12, 31, 23, 59, 59, 999), UTCAt(2261, 12, 31, 23, 59, 59) + milliseconds(999));
  EXPECT_EQ(east.FromLocal(1678, 1, 1), UTCAt(1677, 12, 31, 10, 0));
  EXPECT_EQ(west.FromLocal(2261, 12, 31, 23, 59, 59), UTCAt(2262, 1, 1, 11, 59, 59));
}

}  // namespace
}  // namespace corvanel::timezone
