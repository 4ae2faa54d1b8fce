/*
 * Converts between date texts and seconds since 1970 in UTC. The parsers check the separators at
 * fixed positions, read the digits between them and hand the fields to Make, which refuses
 * impossible dates and clock times before DaysFromCivil turns them into a day count. CivilFromDays
 * is the way back, used for the year and for the RFC 3339 text. Both conversions count years from
 * 1 March, so that a leap day is the last day of its year and shifts no month after it.
 */
#include "ifoodformats/instant.h"

#include <array>
#include <cstdio>

namespace corvanel::ifood {

namespace {

constexpr std::int64_t kDay = 86400;

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// 719468 is the number of days from 0000-03-01 to 1970-01-01, and 146097 the days in 400 years.
// Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 from March, so mp 10
// and d 1, which is 1 January 1970.
Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  // Division truncates toward zero, so a negative count is shifted first to round down: -1 falls
  // into era -1 as its day 146096, and doe stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only for day 146096,
  // which would otherwise come out as year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; from there each run of five months has 153 days, which this
  // division and the next line rely on.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added one.
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool Leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs m from 1 to 12, since it indexes the table directly.
  return m == 2 && Leap(y) ? 29 : days[m - 1];
}

// Reads exactly `n` decimal digits at `at`.
bool Digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  // On false, `out` may hold a partial number or nothing at all, so callers use it only after
  // success.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// The instant of a checked calendar date and clock time, UTC.
std::optional<Instant> Make(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                            unsigned second) {
  // The month is tested first because DaysInMonth indexes by it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  // Second 60 is refused, so a text naming a leap second gives nullopt.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  Instant t;
  t.seconds = DaysFromCivil(year, month, day) * kDay + hour * 3600 + minute * 60 + second;
  return t;
}

const std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                "Friday", "Saturday", "Sunday"};

unsigned Month(std::string_view s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (s == kMonths[i]) return static_cast<unsigned>(i + 1);
  }
  // 0 is no month, so callers test for it as the failure.
  return 0;
}

template <std::size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// "hh:mm:ss" at `at`.
bool Clock(std::string_view s, std::size_t at, unsigned& h, unsigned& m, unsigned& sec) {
  // The length test comes before the colons are indexed. Ranges are left to Make: "99:99:99"
  // passes here.
  return Digits(s, at, 2, h) && at + 8 <= s.size() && s[at + 2] == ':' && Digits(s, at + 3, 2, m) && s[at + 5] == ':' &&
         Digits(s, at + 6, 2, sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Instant> IMFFixdate(std::string_view s) {
  // The length is tested first, which makes every fixed index below valid. The weekday must be a
  // known name but is not compared with the date.
  if (s.size() != 29 || !OneOf(s.substr(0, 3), kDays) || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' ||
      s[16] != ' ' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  unsigned day, year, h, m, sec;
  const unsigned month = Month(s.substr(8, 3));
  if (month == 0 || !Digits(s, 5, 2, day) || !Digits(s, 12, 4, year) || !Clock(s, 17, h, m, sec)) {
    return std::nullopt;
  }
  return Make(year, month, day, h, m, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Instant> RFC850(std::string_view s) {
  const auto comma = s.find(", ");
  if (comma == std::string_view::npos || !OneOf(s.substr(0, comma), kLongDays)) return std::nullopt;
  // The weekday's length varies, so it is cut off, and what remains has fixed positions in 22
  // characters.
  s.remove_prefix(comma + 2);
  if (s.size() != 22 || s[2] != '-' || s[6] != '-' || s[9] != ' ' || s.substr(18) != " GMT") return std::nullopt;
  unsigned day, year, h, m, sec;
  const unsigned month = Month(s.substr(3, 3));
  if (month == 0 || !Digits(s, 0, 2, day) || !Digits(s, 7, 2, year) || !Clock(s, 10, h, m, sec)) {
    return std::nullopt;
  }
  return Make(1900 + year, month, day, h, m, sec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Instant> Asctime(std::string_view s) {
  if (s.size() != 24 || !OneOf(s.substr(0, 3), kDays) || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') {
    return std::nullopt;
  }
  const unsigned month = Month(s.substr(4, 3));
  unsigned day, year, h, m, sec;
  // A day below 10 is padded with a space, so its one digit stands at position 9.
  if (s[8] == ' ') {
    if (!Digits(s, 9, 1, day)) return std::nullopt;
  } else if (!Digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  if (month == 0 || !Clock(s, 11, h, m, sec) || !Digits(s, 20, 4, year)) return std::nullopt;
  return Make(year, month, day, h, m, sec);
}

}  // namespace

// Inverse of CivilFromDays and unchecked, so the caller passes a valid date. 2000-02-29 becomes
// March-based year 1999: era 4, year 399, day 365, hence day 146096 of the era and 11016 days
// since 1970.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t Instant::Year() const {
  // Rounds down, so that second -1 belongs to day -1 and gives 1969, not 1970.
  const std::int64_t days = (seconds >= 0 ? seconds : seconds - (kDay - 1)) / kDay;
  return CivilFromDays(days).year;
}

std::chrono::system_clock::time_point ToTime(const Instant& t) {
  using Time = std::chrono::system_clock::time_point;
  using std::chrono::duration_cast;
  // The whole seconds either side of 1970 whose every nanosecond the time
  // point holds.
  constexpr std::int64_t kLast = duration_cast<std::chrono::seconds>(Time::max().time_since_epoch()).count() - 1;
  constexpr std::int64_t kFirst = duration_cast<std::chrono::seconds>(Time::min().time_since_epoch()).count() + 1;
  // Both limits are tested before the conversion, because far seconds multiplied into the clock's
  // finer ticks would overflow. With 64-bit nanoseconds the last second converted is 9223372035.
  if (t.seconds > kLast) return Time::max();
  if (t.seconds < kFirst) return Time::min();
  return Time(duration_cast<Time::duration>(std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos)));
}

std::optional<Instant> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|±hh:mm)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
  unsigned year, month, day, h, m, sec;
  if (!Digits(s, 0, 4, year) || !Digits(s, 5, 2, month) || !Digits(s, 8, 2, day) || !Clock(s, 11, h, m, sec)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int32_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // A tenth digit is refused rather than rounded, which also keeps nanos within 32 bits.
      if (++n > 9) return std::nullopt;
      nanos = nanos * 10 + (s[at] - '0');
      ++at;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" has one digit, so eight multiplications give 500,000,000.
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    unsigned oh, om;
    // The offset must end the text exactly; this test also keeps the indexes after it in bounds.
    if (at + 6 != s.size() || !Digits(s, at + 1, 2, oh) || s[at + 3] != ':' || !Digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (s[at] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size() || year == 0) return std::nullopt;
  auto t = Make(year, month, day, h, m, sec);
  if (!t) return std::nullopt;
  // Local time is UTC plus the offset, so 05:00:54-03:00 becomes 08:00:54Z.
  t->seconds -= offset;
  t->nanos = nanos;
  // The offset can carry a valid local date out of range: 0001-01-01T00:00:00+01:00 falls into
  // year 0 and is refused.
  const std::int64_t y = t->Year();
  if (y < 1 || y > 9999) return std::nullopt;
  return t;
}

std::string FormatRFC3339(const Instant& t) {
  // Rounding down keeps `rest` within 0 to 86399 before 1970 too: second -1 is day -1 with rest
  // 86399, written 1969-12-31T23:59:59Z.
  const std::int64_t days = (t.seconds >= 0 ? t.seconds : t.seconds - (kDay - 1)) / kDay;
  const std::int64_t rest = t.seconds - days * kDay;
  const Civil c = CivilFromDays(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(c.year),
                        c.month, c.day, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                        static_cast<long long>(rest % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    // Nine digits first, then the zeros are trimmed: 120,000,000 becomes ".12". As nanos is not
    // zero, the trimming stops at a digit.
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

std::optional<Instant> ParseHTTPDate(std::string_view text) {
  // The accepted lengths are 29, 30 to 33 and 24 characters, so a text fits at most one form and
  // the order cannot change the result.
  if (auto t = IMFFixdate(text)) return t;
  if (auto t = RFC850(text)) return t;
  return Asctime(text);
}

}  // namespace corvanel::ifood
