#pragma once
// The marketplace's instants: whole seconds since 1970-01-01T00:00:00Z in 64
// bits plus nanoseconds, so that every year from 1 to 9999 fits (a
// nanosecond time point of the system clock ends in 2262). The zero instant
// is 0001-01-01T00:00:00Z, the value of an absent instant.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::ifood {

struct Instant {
  std::int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;               // 0 to 999,999,999

  // 0001-01-01T00:00:00Z in seconds since 1970.
  static constexpr std::int64_t kZeroSeconds = -62135596800;

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // The UTC year (1 to 9999 for every parsed instant).
  std::int64_t Year() const;

  auto operator<=>(const Instant&) const = default;
};

// Reads RFC 3339 ("2026-12-16T05:00:54.123456789-03:00"): a four-digit year,
// 'T' or 't', up to nine fraction digits, 'Z', 'z' or an offset of at most
// 23:59. The result is in UTC; nullopt when the text is not such an instant
// or its UTC time leaves the years 1 to 9999.
std::optional<Instant> ParseRFC3339(std::string_view text);

// The instant in UTC as RFC 3339 with "Z", with a fraction only when it is
// not zero and without trailing zeros.
std::string FormatRFC3339(const Instant& t);

// The instant as a system-clock time point, whose nanoseconds reach only from
// 21 September 1677 to 11 April 2262: an instant before that range is its
// first time point, one after it its last, so that an order of the
// marketplace is kept (and compares right) whatever year it carries.
std::chrono::system_clock::time_point ToTime(const Instant& t);

// Reads an HTTP date in the three forms of the HTTP standard, tried in this
// order: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850
// form ("Sunday, 06-Nov-94 08:49:37 GMT", two-digit years counted from the
// year 1900) and the asctime form ("Sun Nov  6 08:49:37 1994"); nullopt
// otherwise.
std::optional<Instant> ParseHTTPDate(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);

}  // namespace corvanel::ifood
