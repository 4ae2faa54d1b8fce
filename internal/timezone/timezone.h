#pragma once
// Time zones by IANA name, from the zone data built into ICU (never the
// operating system's zone files, never the machine's own zone): conversion of
// UTC instants to the wall clock of a zone and back, and the zones an
// establishment may choose.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::timezone {

using Time = std::chrono::system_clock::time_point;

// The years whose every moment a Time holds, in any zone. A Time counts
// nanoseconds since 1970 in 64 bits, from 21 September 1677 to 11 April 2262;
// these are the whole years inside, with room for any zone's offset and for
// a day's arithmetic on a date. A date from outside (a query, a form) that
// leaves them is refused rather than wrapped around into another date.
inline constexpr int kFirstYear = 1678;
inline constexpr int kLastYear = 2261;

// A wall-clock reading outside the years kFirstYear to kLastYear.
class OutOfRange : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A wall-clock reading in a zone.
struct LocalTime {
  int Year = 1970;
  int Month = 1;  // 1 to 12
  int Day = 1;    // 1 to 31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;
  int Weekday = 4;        // 0 = Sunday … 6 = Saturday
  int OffsetSeconds = 0;  // east of UTC, daylight saving included
};

// A loaded zone. Cheap to copy; safe to use from many threads at once.
class Zone {
 public:
  // The zone of an IANA name ("America/Sao_Paulo", also "UTC"), matched
  // exactly, letter case included. Nothing for the empty name, an unknown name
  // or a custom offset such as "GMT+3".
  static std::optional<Zone> Load(std::string_view name);
  static Zone UTC();
  // A zone without transitions, `offset_seconds` east of UTC, under `name`.
  static Zone Fixed(std::string name, int offset_seconds);

  const std::string& Name() const { return name_; }

  // Seconds east of UTC in force at `t`.
  int OffsetAt(Time t) const;

  // The wall clock of this zone at `t`.
  LocalTime ToLocal(Time t) const;

  // The instant at which this zone's clock shows the given reading. Fields
  // out of range carry over as in calendar arithmetic (month 13 is January of
  // the next year, day 0 the last day of the month before, hour 24 the next
  // day). A reading skipped by a forward transition is read with the offset
  // in force before it, so it lands after the gap as far as the clock jumped;
  // a reading that occurs twice resolves to its first occurrence. A reading
  // that lands (after the carries) outside the years kFirstYear to kLastYear
  // throws OutOfRange.
  Time FromLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                 int millisecond = 0) const;

 private:
  struct Impl;
  Zone(std::string name, std::shared_ptr<const Impl> impl) : name_(std::move(name)), impl_(std::move(impl)) {}

  std::string name_;
  std::shared_ptr<const Impl> impl_;  // the ICU zone; never null
};

// The zones an establishment may choose in its settings, in display order.
const std::vector<std::string>& Allowed();

// The business day of `t`: its calendar date in `zone`, or the day before
// while its hour is below `dayStartHour` (the night belongs to the service
// that began the evening before). The one rule behind the reports' days, the
// waitlist's service date and the daily order numbers.
std::chrono::year_month_day BusinessDay(Time t, const Zone& zone, int dayStartHour);

}  // namespace corvanel::timezone
