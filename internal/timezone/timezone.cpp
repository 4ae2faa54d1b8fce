/*
 * Converts between UTC instants and the wall clock of a zone, with ICU supplying only the offsets
 * and std::chrono the calendar. All arithmetic runs on whole milliseconds since 1970, and a
 * wall-clock reading is counted as if it were UTC: ToLocal adds the offset to the instant,
 * FromLocal subtracts it from the reading. Copies of a Zone share one Impl, which is not changed
 * once the Zone is built. Readings are checked against the allowed years before they become a
 * Time.
 */
#include "timezone/timezone.h"

#include <unicode/basictz.h>
#include <unicode/simpletz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>

namespace corvanel::timezone {

struct Zone::Impl {
  std::unique_ptr<icu::BasicTimeZone> tz;
};

namespace {

using std::chrono::days;
using std::chrono::milliseconds;
using std::chrono::sys_days;

constexpr std::int64_t kMsPerDay = 86'400'000;

// Rounds down where plain division rounds toward zero, so moments before 1970 fall on the right
// day: -1 ms divided by a day gives -1, not 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t ToMillis(Time t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// Time is finer than a millisecond, so a value far from 1970 would overflow here; CivilMillis
// bounds the reading first.
Time FromMillis(std::int64_t ms) { return Time(std::chrono::duration_cast<Time::duration>(milliseconds(ms))); }

[[noreturn]] void ThrowOutOfRange() {
  throw OutOfRange("timezone: reading outside the years " + std::to_string(kFirstYear) + " to " +
                   std::to_string(kLastYear));
}

// Milliseconds of a civil reading counted as if it were UTC, with carries;
// OutOfRange when it lands outside the years kFirstYear to kLastYear.
std::int64_t CivilMillis(int year, int month, int day, int hour, int minute, int second, int ms) {
  // Months are counted from zero so that floor division carries the year both ways: month 13 gives
  // m0 = 12, one year on and m = 1; month 0 gives m0 = -1, one year back and m = 12.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  std::int64_t y = year + FloorDiv(m0, 12);
  unsigned m = static_cast<unsigned>(m0 - FloorDiv(m0, 12) * 12) + 1;
  // Far outside the calendar's years the day count below would not hold;
  // the day and time carries (at most some millions of years) always do.
  if (y < -30000 || y > 30000) ThrowOutOfRange();
  sys_days first = std::chrono::year(static_cast<int>(y)) / std::chrono::month(m) / 1;
  std::int64_t d = first.time_since_epoch().count() + (static_cast<std::int64_t>(day) - 1);
  // The fields are widened before multiplying: 600 hours are already 2,160,000,000 ms, more than a
  // 32-bit int holds.
  std::int64_t local = d * kMsPerDay + static_cast<std::int64_t>(hour) * 3'600'000 +
                       static_cast<std::int64_t>(minute) * 60'000 + static_cast<std::int64_t>(second) * 1000 + ms;
  constexpr std::int64_t kFirst =
      sys_days{std::chrono::year(kFirstYear) / 1 / 1}.time_since_epoch().count() * kMsPerDay;
  constexpr std::int64_t kEnd =
      sys_days{std::chrono::year(kLastYear + 1) / 1 / 1}.time_since_epoch().count() * kMsPerDay;
  // Tested after the carries, with kEnd excluded: month 13 of kLastYear is refused, while month 13
  // of the year before kFirstYear passes.
  if (local < kFirst || local >= kEnd) ThrowOutOfRange();
  return local;
}

}  // namespace

std::optional<Zone> Zone::Load(std::string_view name) {
  if (name.empty()) return std::nullopt;
  icu::UnicodeString id = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // Only names of the zone database count: custom offsets ("GMT+3") are
  // refused, and the lookup must match the name exactly.
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString canonical;
  UBool system = false;
  icu::TimeZone::getCanonicalID(id, canonical, system, status);
  if (U_FAILURE(status) || !system) return std::nullopt;
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(id));
  icu::UnicodeString got;
  if (!tz || tz->getID(got) != id) return std::nullopt;
  // FromLocal needs getOffsetFromLocal with its transition options, which BasicTimeZone declares.
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(tz.get());
  if (!basic) return std::nullopt;
  // tz and basic point at the same object, so tz gives it up before impl takes it; otherwise it
  // would be deleted twice.
  tz.release();
  auto impl = std::make_shared<Impl>();
  impl->tz.reset(basic);
  return Zone(std::string(name), std::move(impl));
}

Zone Zone::UTC() {
  static const Zone utc = Fixed("UTC", 0);
  return utc;
}

Zone Zone::Fixed(std::string name, int offset_seconds) {
  auto impl = std::make_shared<Impl>();
  // ICU takes milliseconds: -10800 seconds become -10,800,000.
  impl->tz = std::make_unique<icu::SimpleTimeZone>(offset_seconds * 1000,
                                                   icu::UnicodeString::fromUTF8(icu::StringPiece(name)));
  return Zone(std::move(name), std::move(impl));
}

int Zone::OffsetAt(Time t) const {
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  // The false says the date is UTC, not local time. The standard offset and the daylight saving
  // part come apart: -10,800,000 and 3,600,000 add up to -7200 seconds. If ICU fails, the offset
  // is 0.
  impl_->tz->getOffset(static_cast<UDate>(ToMillis(t)), false, raw, dst, status);
  if (U_FAILURE(status)) return 0;
  return (raw + dst) / 1000;
}

LocalTime Zone::ToLocal(Time t) const {
  int offset = OffsetAt(t);
  std::int64_t local = ToMillis(t) + static_cast<std::int64_t>(offset) * 1000;
  // The floor keeps rest between 0 and one millisecond short of a day. Instant 0 at offset -10800
  // gives local = -10,800,000, day = -1 and rest = 75,600,000: 21:00 on 31 December 1969.
  std::int64_t day = FloorDiv(local, kMsPerDay);
  std::int64_t rest = local - day * kMsPerDay;
  sys_days sd{days(day)};
  std::chrono::year_month_day ymd{sd};
  std::chrono::weekday wd{sd};
  LocalTime lt;
  lt.Year = static_cast<int>(ymd.year());
  lt.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  lt.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  lt.Hour = static_cast<int>(rest / 3'600'000);
  lt.Minute = static_cast<int>(rest / 60'000 % 60);
  lt.Second = static_cast<int>(rest / 1000 % 60);
  lt.Millisecond = static_cast<int>(rest % 1000);
  lt.Weekday = static_cast<int>(wd.c_encoding());
  lt.OffsetSeconds = offset;
  return lt;
}

Time Zone::FromLocal(int year, int month, int day, int hour, int minute, int second, int millisecond) const {
  std::int64_t local = CivilMillis(year, month, day, hour, minute, second, millisecond);
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  // FORMER takes the offset in force before the transition, for skipped and repeated readings
  // alike. If clocks jump from 00:00 to 01:00 and the offset goes from -3 h to -2 h, 00:30 becomes
  // 03:30 UTC, which the zone then shows as 01:30.
  impl_->tz->getOffsetFromLocal(static_cast<UDate>(local), UCAL_TZ_LOCAL_FORMER, UCAL_TZ_LOCAL_FORMER, raw, dst,
                                status);
  if (U_FAILURE(status)) raw = dst = 0;
  return FromMillis(local - raw - dst);
}

const std::vector<std::string>& Allowed() {
  static const std::vector<std::string> zones = {
      "America/Sao_Paulo", "America/Manaus",      "America/Belem",       "America/Fortaleza",
      "America/Recife",    "America/Bahia",       "America/Cuiaba",      "America/Campo_Grande",
      "America/Porto_Velho", "America/Rio_Branco", "America/Noronha",    "America/Boa_Vista",
  };
  return zones;
}

std::chrono::year_month_day BusinessDay(Time t, const Zone& zone, int dayStartHour) {
  const LocalTime local = zone.ToLocal(t);
  std::chrono::year_month_day date{std::chrono::year{local.Year}, std::chrono::month{static_cast<unsigned>(local.Month)},
                                   std::chrono::day{static_cast<unsigned>(local.Day)}};
  // Going through sys_days carries over month and year ends: with dayStartHour 4, 02:30 on 1 March
  // 2024 belongs to 29 February, and 04:00 already to 1 March.
  if (local.Hour < dayStartHour) date = std::chrono::sys_days{date} - std::chrono::days{1};
  return date;
}

}  // namespace corvanel::timezone
