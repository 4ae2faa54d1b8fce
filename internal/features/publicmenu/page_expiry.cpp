// The instants at which a guest menu page changes by itself: the wall-clock
// minutes of its schedules and opening hours, and its promotion windows.

#include "features/publicmenu/page_expiry.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "store/instant.h"
#include "store/menu_rules.h"

namespace corvanel::web::publicmenu {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The minutes of the day at which a window from `opens` to `closes` (both
// inclusive at minute resolution) starts or stops holding.
void windowMinutes(std::vector<int>& out, std::optional<int> opens, std::optional<int> closes) {
  if (opens) out.push_back(*opens);
  if (closes) out.push_back((*closes + 1) % 1440);
}

}  // namespace

store::Time nextWallClockMinute(store::Time now, const timezone::Zone& zone, const std::vector<int>& minutesOfDay) {
  if (minutesOfDay.empty()) return store::Time::max();
  std::array<bool, 1440> wanted{};
  for (const int m : minutesOfDay) {
    if (m >= 0 && m < 1440) wanted[static_cast<std::size_t>(m)] = true;
  }
  // The wall clock's next minute begins where its seconds next read zero.
  const store::Time whole = std::chrono::floor<milliseconds>(now);
  const timezone::LocalTime local = zone.ToLocal(whole);
  const store::Time nextMinute = whole + seconds(60 - local.Second) - milliseconds(local.Millisecond);
  const int minute = local.Hour * 60 + local.Minute;
  int ahead = 1;
  while (ahead <= 1440 && !wanted[static_cast<std::size_t>((minute + ahead) % 1440)]) ++ahead;
  store::Time at = nextMinute + minutes(ahead - 1);
  // Counting minutes on from now reads the wall clock right only while the
  // offset stays; where it changes first, that change is the bound.
  return std::min(at, offsetHoldsUntil(whole, zone, at));
}

store::Time offsetHoldsUntil(store::Time now, const timezone::Zone& zone, store::Time limit) {
  const int offset = zone.OffsetAt(now);
  if (zone.OffsetAt(limit) == offset) return limit;
  // Offsets change on whole seconds, so the search ends on the exact second.
  store::Time lo = std::chrono::floor<seconds>(now);
  store::Time hi = std::chrono::ceil<seconds>(limit);
  while (hi - lo > seconds(1)) {
    const store::Time mid = lo + std::chrono::floor<seconds>((hi - lo) / 2);
    (zone.OffsetAt(mid) == offset ? lo : hi) = mid;
  }
  return hi;
}

store::Time menuPageExpiry(store::Time now, const store::Settings& st, const std::vector<store::MenuSection>& sections,
                           bool app) {
  store::Time until = store::Time::max();
  std::vector<int> scheduleMinutes;
  for (const store::MenuSection& section : sections) {
    if (const auto& schedule = section.Category.Schedule) {
      // The day mask turns at midnight; malformed or equal times read as
      // the whole day, which only the day mask changes.
      scheduleMinutes.push_back(0);
      windowMinutes(scheduleMinutes, store::ScheduleMinutes(schedule->Opens), store::ScheduleMinutes(schedule->Closes));
    }
    for (const store::MenuItem& item : section.Items) {
      // As MenuItem::EffectivePrice reads it: in force from its start to
      // just before its end, never with an end it cannot read or a reversed
      // window.
      if (!item.PromoPriceCents || !item.PromoFrom || !item.PromoUntil) continue;
      const auto from = store::ParseInstant(*item.PromoFrom), to = store::ParseInstant(*item.PromoUntil);
      if (!from || !to || *from >= *to) continue;
      for (const store::Time edge : {*from, *to}) {
        if (edge > now) until = std::min(until, edge);
      }
    }
  }
  if (!scheduleMinutes.empty()) {
    until = std::min(until, nextWallClockMinute(now, store::ScheduleLocation(st.Timezone), scheduleMinutes));
  }
  if (app) {
    // The opening chip, its "opens at" label and today's hours.
    std::vector<int> openingMinutes{0};
    for (const store::OpeningHour& h : st.OpeningHours) {
      if (h.Closed) continue;
      windowMinutes(openingMinutes, store::ScheduleMinutes(h.Opens), store::ScheduleMinutes(h.Closes));
    }
    const timezone::Zone zone = timezone::Zone::Load(st.Timezone).value_or(timezone::Zone::UTC());
    until = std::min(until, nextWallClockMinute(now, zone, openingMinutes));
  }
  return until;
}

}  // namespace corvanel::web::publicmenu
