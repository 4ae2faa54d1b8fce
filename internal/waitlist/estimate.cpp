// The pace of the queue and the wait range shown to guests and staff.

#include "waitlist/estimate.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace corvanel::waitlist {

namespace {

constexpr double kFastestPace = 60;
constexpr double kSlowestPace = 3600;
constexpr std::int64_t kRecentSamples = 3;
constexpr std::int64_t kHistorySamples = 10;
constexpr double kLongestWait = 240;  // minutes; longer waits are shown as this

double boundedPace(double seconds) { return std::clamp(seconds, kFastestPace, kSlowestPace); }

}  // namespace

Pace ComputePace(const store::WaitlistPaceInput& input, Time now, const Policy& policy) {
  if (input.RecentSeated >= kRecentSamples && input.RecentFirst != Time{} && now > input.RecentFirst) {
    // The rate at which the house seated groups in the last two hours.
    const double span = std::chrono::duration<double>(now - input.RecentFirst).count();
    return Pace{.Seconds = boundedPace(span / static_cast<double>(input.RecentSeated)),
                .Source = "recent",
                .Samples = input.RecentSeated};
  }
  if (input.HistorySeated >= kHistorySamples && input.HistoryPositions > 0 && input.HistoryWaitSeconds > 0) {
    // The average wait per place moved up over the last 30 days.
    return Pace{.Seconds = boundedPace(input.HistoryWaitSeconds / static_cast<double>(input.HistoryPositions)),
                .Source = "history",
                .Samples = input.HistorySeated};
  }
  if (policy.MinutesPerGroup > 0) {
    return Pace{.Seconds = policy.MinutesPerGroup * 60.0, .Source = "default", .Samples = 0};
  }
  return Pace{};
}

std::optional<Range> Estimate(const Pace& pace, std::int64_t ahead) {
  if (!(pace.Seconds > 0)) return std::nullopt;  // also refuses NaN
  const double groups = static_cast<double>(std::max<std::int64_t>(ahead, 0)) + 1;
  const double m = pace.Seconds * groups / 60;
  // The small constants keep an exact multiple of 5 from falling to the
  // neighbouring step through rounding of the products.
  double lo = std::floor(0.8 * m / 5 + 0.000000001) * 5;
  double hi = std::ceil(1.25 * m / 5 - 0.000000001) * 5;
  if (hi < lo + 5) hi = lo + 5;
  if (hi > kLongestWait) {
    hi = kLongestWait;
    lo = std::min(lo, kLongestWait - 5);
  }
  return Range{.Min = static_cast<int>(lo), .Max = static_cast<int>(hi)};
}

}  // namespace corvanel::waitlist
