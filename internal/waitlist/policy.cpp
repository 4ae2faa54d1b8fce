// The waitlist policy from the settings document, and the service date.

#include "waitlist/policy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace corvanel::waitlist {

namespace {

// Below 1 becomes `fallback`, above `max` becomes `max`.
int atLeastOne(std::int64_t v, int fallback, int max) {
  if (v < 1) return fallback;
  return static_cast<int>(std::min<std::int64_t>(v, max));
}

int bounded(std::int64_t v, int max) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, max)); }

}  // namespace

Policy PolicyFrom(const store::WaitlistSettings& settings) {
  // Bounded again here, not only by the settings normaliser on save: a stored
  // document written by hand or by an older version may hold anything.
  return Policy{
      .Enabled = settings.WaitlistEnabled,
      .ToleranceMinutes = atLeastOne(settings.WaitlistToleranceMinutes, 10, 120),
      .ExtraMinutes = bounded(settings.WaitlistExtraMinutes, 60),
      .MaxPartySize = atLeastOne(settings.WaitlistMaxPartySize, 12, 50),
      .MaxSize = bounded(settings.WaitlistMaxSize, 500),
      .EraseMinutes = bounded(settings.WaitlistEraseMinutes, 1440),
      .PriorityEnabled = settings.WaitlistPriorityEnabled,
      .MinutesPerGroup = bounded(settings.WaitlistMinutesPerGroup, 120),
  };
}

std::string ServiceDate(Time t, const std::optional<timezone::Zone>& zone, std::int64_t dayStartHour) {
  const std::chrono::year_month_day date =
      timezone::BusinessDay(t, zone ? *zone : timezone::Zone::UTC(), static_cast<int>(dayStartHour));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return buf;
}

}  // namespace corvanel::waitlist
