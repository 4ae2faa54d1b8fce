#pragma once
// The wait estimate: the pace at which the queue moves, from the recent
// seatings, the last 30 days or the configured minutes per group, and the
// range of minutes a group with some groups ahead of it will wait. Pure.

#include <cstdint>
#include <optional>
#include <string>

#include "store/waitlist.h"
#include "waitlist/policy.h"

namespace corvanel::waitlist {

// The time one group takes to move up one place.
struct Pace {
  double Seconds = 0;           // 0 when there is none
  std::string Source = "none";  // "recent", "history", "default" or "none"
  std::int64_t Samples = 0;     // seated groups behind it; 0 for "default" and "none"
};

// An estimate in whole minutes: multiples of 5, Max >= Min + 5, Max <= 240.
struct Range {
  int Min = 0;
  int Max = 0;
};

// "recent" with 3 or more seatings in the last two hours, "history" with 10
// or more in 30 days, both bounded to 60..3600 seconds; else "default" from
// the policy's minutes per group; else "none".
Pace ComputePace(const store::WaitlistPaceInput& input, Time now, const Policy& policy);

// The wait of a group with `ahead` groups before it; nothing without a pace.
std::optional<Range> Estimate(const Pace& pace, std::int64_t ahead);

}  // namespace corvanel::waitlist
