#pragma once
// Until when a guest menu page rendered at one instant stays the page of
// later instants, when nothing is written meanwhile.
//
// What the menu clock decides changes only at a few instants: a category's
// hours and the opening hours are read on a zone's wall clock at minute
// resolution (so they change only when that clock shows an opening minute,
// the minute after a closing one, or midnight, or when the zone's offset
// changes); a promotion starts and ends at its two stored instants. A kept
// page is served only before the first of these after its rendering.

#include <vector>

#include "store/menu_store.h"
#include "store/records_store.h"
#include "store/settings.h"
#include "timezone/timezone.h"

namespace corvanel::web::publicmenu {

// The first instant after `now` at which the wall clock of `zone` enters one
// of `minutes` (minutes of the day, 0 to 1439), or at which the zone's offset
// changes, whichever comes first; Time::max() for an empty list.
store::Time nextWallClockMinute(store::Time now, const timezone::Zone& zone, const std::vector<int>& minutes);

// The first instant after `now`, up to `limit`, at which the offset of
// `zone` differs from the one at `now` (to the second), or `limit` when it
// holds throughout. One change at most is looked for: a zone's offset
// changes months apart.
store::Time offsetHoldsUntil(store::Time now, const timezone::Zone& zone, store::Time limit);

// The first instant after `now` at which what the page rendered at `now`
// shows may change without a write: a category schedule's boundary in the
// schedule zone, a promotion's start or end (of every item, hidden ones
// included: the order props carry them), and with `app` the opening hours'
// boundaries and the day change in the opening-hours zone; Time::max() when
// nothing depends on the time. `sections` are the records as read.
store::Time menuPageExpiry(store::Time now, const store::Settings& st, const std::vector<store::MenuSection>& sections,
                           bool app);

}  // namespace corvanel::web::publicmenu
