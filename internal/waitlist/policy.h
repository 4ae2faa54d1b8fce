#pragma once
// The waitlist's settings after defaults and bounds, and the service date:
// the business day an instant belongs to, so that ticket numbers restart at
// the establishment's day start and not at midnight. Pure: no clock, no
// database.

#include <cstdint>
#include <optional>
#include <string>

#include "store/records_store.h"
#include "store/settings_sections_ops.h"
#include "timezone/timezone.h"

namespace corvanel::waitlist {

using store::Time;

struct Policy {
  bool Enabled = false;
  int ToleranceMinutes = 10;  // 1..120: minutes a called group has to present itself
  int ExtraMinutes = 5;       // 0..60: minutes a called guest may add once; 0 offers none
  int MaxPartySize = 12;      // 1..50: largest group that may join by QR
  int MaxSize = 50;           // 0..500: most open entries for QR joins; 0 is no limit
  int EraseMinutes = 30;      // 0..1440: minutes after closing until personal data goes; 0 at once
  bool PriorityEnabled = true;
  int MinutesPerGroup = 0;  // 0..120: the fallback pace; 0 is none
};

// The waitlist section bounded, whatever the stored document holds:
// tolerance 0 or less becomes 10, above 120 becomes 120; extra minutes 0..60;
// party size 0 or less becomes 12, above 50 becomes 50; queue limit 0..500;
// erase minutes 0..1440; minutes per group 0..120.
Policy PolicyFrom(const store::WaitlistSettings& settings);

// The service date of `t` as "YYYY-MM-DD": the calendar date in `zone` (UTC
// when absent), the day before while the local hour is below `dayStartHour`.
std::string ServiceDate(Time t, const std::optional<timezone::Zone>& zone, std::int64_t dayStartHour);

}  // namespace corvanel::waitlist
