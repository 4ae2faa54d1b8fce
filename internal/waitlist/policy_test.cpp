/*
 * Pins down the waitlist's pure functions with tables of cases: settings go through PolicyFrom,
 * instants through ServiceDate, entries through Rank, pace inputs through ComputePace and paces
 * through Estimate. The instants are fixed texts and the current time is passed in, so results do
 * not depend on when the tests run. Loops label their checks with the row's name or inputs, which
 * is how a failing row is found. The tests share only the small builders for instants, entries and
 * id lists, and keep no state between them.
 */
#include "waitlist/policy.h"

#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "store/instant.h"
#include "waitlist/estimate.h"
#include "waitlist/queue.h"

namespace corvanel::waitlist {
namespace {

using namespace std::chrono_literals;
using std::nullopt;
using store::WaitlistEntry;
using store::WaitlistStatus;

// The result is taken without a check, so the texts in the tables have to be well-formed instants.
Time Instant(std::string_view text) { return store::ParseInstant(text).value(); }

// Ties references to the fields so that two policies compare in one expression. The tuple copies
// nothing, so it must not outlive the policy it was made from. A field added to Policy goes
// unchecked until it is listed here too.
auto PolicyFields(const Policy& p) {
  return std::tie(p.Enabled, p.ToleranceMinutes, p.ExtraMinutes, p.MaxPartySize, p.MaxSize, p.EraseMinutes,
                  p.PriorityEnabled, p.MinutesPerGroup);
}

// ---- policy ----

TEST(PolicyFrom, DefaultsAndBounds) {
  const Policy defaults = PolicyFrom(store::DefaultWaitlistSettings());
  // The temporary Policy lives until the end of this full expression, long enough for the tied
  // references to be compared.
  EXPECT_TRUE(PolicyFields(defaults) == PolicyFields(Policy{.Enabled = false,
                                                            .ToleranceMinutes = 10,
                                                            .ExtraMinutes = 5,
                                                            .MaxPartySize = 12,
                                                            .MaxSize = 50,
                                                            .EraseMinutes = 30,
                                                            .PriorityEnabled = true,
                                                            .MinutesPerGroup = 0}));

  // Does not fit an int, so the row using it holds only if the bound is applied in 64 bits before
  // the cast.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    // Pointers to members let a row name the one setting it writes and the one policy field it
    // reads, so a single loop covers settings of different names.
    std::int64_t store::WaitlistSettings::*setting;
    std::int64_t value;
    int Policy::*field;
    int want;
  };
  using S = store::WaitlistSettings;
  // Two kinds of lower bound are told apart. Tolerance and party size fall back to their default
  // below 1, so party -3 gives 12, while the others stop at 0, so extra -1 gives 0. The upper
  // bounds are probed from just outside, such as 61 giving 60 and 1441 giving 1440.
  const std::vector<Case> cases = {
      {"tolerance 0", &S::WaitlistToleranceMinutes, 0, &Policy::ToleranceMinutes, 10},
      {"tolerance -5", &S::WaitlistToleranceMinutes, -5, &Policy::ToleranceMinutes, 10},
      {"tolerance 1", &S::WaitlistToleranceMinutes, 1, &Policy::ToleranceMinutes, 1},
      {"tolerance 120", &S::WaitlistToleranceMinutes, 120, &Policy::ToleranceMinutes, 120},
      {"tolerance 500", &S::WaitlistToleranceMinutes, 500, &Policy::ToleranceMinutes, 120},
      {"tolerance beyond int", &S::WaitlistToleranceMinutes, huge, &Policy::ToleranceMinutes, 120},
      {"extra -1", &S::WaitlistExtraMinutes, -1, &Policy::ExtraMinutes, 0},
      {"extra 0", &S::WaitlistExtraMinutes, 0, &Policy::ExtraMinutes, 0},
      {"extra 61", &S::WaitlistExtraMinutes, 61, &Policy::ExtraMinutes, 60},
      {"party -3", &S::WaitlistMaxPartySize, -3, &Policy::MaxPartySize, 12},
      {"party 0", &S::WaitlistMaxPartySize, 0, &Policy::MaxPartySize, 12},
      {"party 1", &S::WaitlistMaxPartySize, 1, &Policy::MaxPartySize, 1},
      {"party 51", &S::WaitlistMaxPartySize, 51, &Policy::MaxPartySize, 50},
      {"limit 900", &S::WaitlistMaxSize, 900, &Policy::MaxSize, 500},
      {"limit 0", &S::WaitlistMaxSize, 0, &Policy::MaxSize, 0},
      {"limit -1", &S::WaitlistMaxSize, -1, &Policy::MaxSize, 0},
      {"erase 0", &S::WaitlistEraseMinutes, 0, &Policy::EraseMinutes, 0},
      {"erase -1", &S::WaitlistEraseMinutes, -1, &Policy::EraseMinutes, 0},
      {"erase 1441", &S::WaitlistEraseMinutes, 1441, &Policy::EraseMinutes, 1440},
      {"per group -1", &S::WaitlistMinutesPerGroup, -1, &Policy::MinutesPerGroup, 0},
      {"per group 7", &S::WaitlistMinutesPerGroup, 7, &Policy::MinutesPerGroup, 7},
      {"per group 121", &S::WaitlistMinutesPerGroup, 121, &Policy::MinutesPerGroup, 120},
  };
  for (const auto& c : cases) {
    // Starts from fresh defaults for each row, so a value set by one case cannot leak into the
    // next.
    store::WaitlistSettings s = store::DefaultWaitlistSettings();
    s.*c.setting = c.value;
    EXPECT_EQ(PolicyFrom(s).*c.field, c.want) << c.name;
  }

  // Both switches are set to the opposite of Policy's own defaults, so a switch that PolicyFrom
  // failed to copy would show.
  store::WaitlistSettings s;
  s.WaitlistEnabled = true;
  s.WaitlistPriorityEnabled = false;
  const Policy p = PolicyFrom(s);
  EXPECT_TRUE(p.Enabled);
  EXPECT_FALSE(p.PriorityEnabled);
}

// ---- service date ----

TEST(ServiceDate, DayStartAndZone) {
  const std::optional<timezone::Zone> saoPaulo = timezone::Zone::Load("America/Sao_Paulo");
  // Stops here if the zone did not load: ServiceDate would take the empty optional as UTC and the
  // rows below would fail for a misleading reason.
  ASSERT_TRUE(saoPaulo);
  // The offset is in seconds east of UTC.
  const std::optional<timezone::Zone> plus9 = timezone::Zone::Fixed("Plus9", 9 * 3600);
  struct Case {
    const char* name;
    const char* instant;
    // A reference, so the optional a row names has to outlive the table.
    const std::optional<timezone::Zone>& zone;
    std::int64_t dayStart;
    const char* want;
  };
  // A named object is needed because of the reference above: nullopt written in a row would make a
  // temporary that is gone once the vector has copied its rows.
  const std::optional<timezone::Zone> none;
  // São Paulo is three hours behind UTC in these rows. 07:59Z is 04:59 there, below a start of 5,
  // so the date goes back to December 12; the same instant without a zone is 07:59 and stays on
  // the 13th. In the leap year row 06:00Z is 03:00 local, below 4, and March 1 goes back to
  // February 29.
  const std::vector<Case> cases = {
      {"04:59 local before a 05:00 start", "2026-12-13T07:59:00Z", saoPaulo, 5, "2026-12-12"},
      {"05:00 local at a 05:00 start", "2026-12-13T08:00:00Z", saoPaulo, 5, "2026-12-13"},
      {"23:59:59 local, start 0", "2026-12-13T02:59:59Z", saoPaulo, 0, "2026-12-12"},
      {"midnight local, start 0", "2026-12-13T03:00:00Z", saoPaulo, 0, "2026-12-13"},
      {"no zone is UTC, 04:59", "2026-12-13T04:59:00Z", none, 5, "2026-12-12"},
      {"no zone is UTC, 05:00", "2026-12-13T05:00:00Z", none, 5, "2026-12-13"},
      {"no zone is not the local zone", "2026-12-13T07:59:00Z", none, 5, "2026-12-13"},
      {"back over the new year", "2027-01-01T03:30:00Z", saoPaulo, 5, "2026-12-31"},
      {"back to a leap day", "2028-03-01T06:00:00Z", saoPaulo, 4, "2028-02-29"},
      {"back to February 28", "2027-03-01T06:00:00Z", saoPaulo, 4, "2027-02-28"},
      {"start 23, 22:59", "2026-06-10T22:59:00Z", none, 23, "2026-06-09"},
      {"start 23, 23:00", "2026-06-10T23:00:00Z", none, 23, "2026-06-10"},
      {"east of UTC, next local day", "2026-12-12T20:00:00Z", plus9, 0, "2026-12-13"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceDate(Instant(c.instant), c.zone, c.dayStart), c.want) << c.name;
}

// ---- ranking ----

WaitlistEntry Entry(std::int64_t id, std::string_view joined, int priority = 0,
                    WaitlistStatus status = WaitlistStatus::Waiting) {
  // Sets the fields that waiting entries are filtered and sorted by; the rest keep their defaults.
  WaitlistEntry e;
  e.ID = id;
  e.Status = status;
  e.CreatedAt = Instant(joined);
  e.Priority = priority;
  return e;
}

WaitlistEntry CalledEntry(std::int64_t id, std::optional<std::string_view> calledAt) {
  // The join instant is the same for these entries, so their order can come only from the call
  // instant and the id.
  WaitlistEntry e = Entry(id, "2026-03-05T19:00:00Z", 0, WaitlistStatus::Called);
  if (calledAt) e.CalledAt = Instant(*calledAt);
  return e;
}

// Takes a template parameter because Ranking holds two element types, Ranked and plain entries.
std::vector<std::int64_t> IDs(const auto& entries) {
  std::vector<std::int64_t> ids;
  for (const auto& e : entries) ids.push_back(e.ID);
  return ids;
}

TEST(Rank, WaitingOrder) {
  const WaitlistEntry a = Entry(1, "2026-03-05T19:00:00Z");
  WaitlistEntry b = Entry(2, "2026-03-05T19:05:00Z");
  b.PriorityRequested = true;  // a pending request does not move it
  const WaitlistEntry legal = Entry(3, "2026-03-05T19:10:00Z", 1);
  const WaitlistEntry aged = Entry(4, "2026-03-05T19:15:00Z", 2);
  // The higher id is passed in first below. A stable sort without the id comparison would leave 9
  // before 8.
  const WaitlistEntry sameInstantHigh = Entry(9, "2026-03-05T19:20:00Z");
  const WaitlistEntry sameInstantLow = Entry(8, "2026-03-05T19:20:00Z");
  struct Case {
    const char* name;
    std::vector<WaitlistEntry> in;
    bool priority;
    std::vector<std::int64_t> want;
  };
  // With priority on, the fourth entry has level 2 and the third level 1, so they lead, and the
  // two at level 0 follow by join: 4, 3, 1, 2. With it off the levels are ignored and the join
  // instants alone give 1, 2, 3, 4.
  const std::vector<Case> cases = {
      {"a legal priority that joined later goes first", {a, b, legal}, true, {3, 1, 2}},
      {"80 and over before the legal priority", {a, b, legal, aged}, true, {4, 3, 1, 2}},
      {"priority off keeps join order", {a, b, legal, aged}, false, {1, 2, 3, 4}},
      {"same join instant by id", {sameInstantHigh, sameInstantLow}, true, {8, 9}},
      {"same level by join, whatever the input order", {b, sameInstantHigh, a}, true, {1, 2, 9}},
  };
  for (const auto& c : cases) {
    const Ranking r = Rank(c.in, c.priority);
    EXPECT_EQ(IDs(r.Waiting), c.want) << c.name;
    // The numbering follows the sorted order, not the input: the first group has Position 1 and
    // Ahead 0.
    for (std::size_t i = 0; i < r.Waiting.size(); ++i) {
      EXPECT_EQ(r.Waiting[i].Position, static_cast<int>(i) + 1) << c.name;
      EXPECT_EQ(r.Waiting[i].Ahead, static_cast<int>(i)) << c.name;
    }
    EXPECT_TRUE(r.Called.empty()) << c.name;
  }
  // A ranked entry carries the whole entry.
  const Ranking r = Rank({b}, true);
  // Guards the indexing below, which would be undefined on an empty list.
  ASSERT_EQ(r.Waiting.size(), 1u);
  EXPECT_TRUE(r.Waiting[0].PriorityRequested);
  EXPECT_EQ(r.Waiting[0].CreatedAt, b.CreatedAt);
}

TEST(Rank, CalledOrderAndOtherStatesDropped) {
  struct Case {
    const char* name;
    std::vector<WaitlistEntry> in;
    std::vector<std::int64_t> want;
  };
  // One missing call instant is enough to fall back to ids, whichever side lacks it: 7 without an
  // instant goes after 3, and 4 without one goes before 9.
  const std::vector<Case> cases = {
      {"earlier call first", {CalledEntry(1, "2026-03-05T20:10:00Z"), CalledEntry(2, "2026-03-05T20:05:00Z")}, {2, 1}},
      {"same call instant by id",
       {CalledEntry(6, "2026-03-05T20:05:00Z"), CalledEntry(5, "2026-03-05T20:05:00Z")},
       {5, 6}},
      {"without a call instant by id", {CalledEntry(7, nullopt), CalledEntry(3, "2026-03-05T20:05:00Z")}, {3, 7}},
      {"without a call instant, lower id first",
       {CalledEntry(9, "2026-03-05T20:05:00Z"), CalledEntry(4, nullopt)},
       {4, 9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDs(Rank(c.in, true).Called), c.want) << c.name;
  }

  std::vector<WaitlistEntry> mixed = {Entry(1, "2026-03-05T19:00:00Z"), CalledEntry(2, "2026-03-05T20:00:00Z")};
  for (WaitlistStatus closed :
       {WaitlistStatus::Seated, WaitlistStatus::Cancelled, WaitlistStatus::NoShow, WaitlistStatus::Expired}) {
    // Closed entries get the highest level and an earlier join, so they would head the queue if
    // their status were not filtered out. The growing size gives them the distinct ids 12 to 15.
    mixed.push_back(Entry(10 + mixed.size(), "2026-03-05T18:00:00Z", 2, closed));
  }
  const Ranking r = Rank(mixed, true);
  EXPECT_EQ(IDs(r.Waiting), std::vector<std::int64_t>{1});
  EXPECT_EQ(IDs(r.Called), std::vector<std::int64_t>{2});
}

// ---- pace and estimate ----

TEST(ComputePace, Sources) {
  const Time now = Instant("2026-03-05T21:00:00Z");
  struct Case {
    const char* name;
    store::WaitlistPaceInput in;
    int minutesPerGroup;
    double seconds;
    std::string source;
    std::int64_t samples;
  };
  // Gives 12000 / 20 = 600 seconds, the same pace as three seatings in 30 minutes (1800 / 3).
  // Source and Samples therefore show which branch answered.
  const store::WaitlistPaceInput history{.HistorySeated = 10, .HistoryWaitSeconds = 12000, .HistoryPositions = 20};
  // Keeps a usable history underneath, so a rejected recent sample shows up as "history" with 10
  // samples and not as the default.
  auto recent = [&](std::int64_t seated, Time first) {
    store::WaitlistPaceInput in = history;
    in.RecentSeated = seated;
    in.RecentFirst = first;
    return in;
  };
  auto hist = [](std::int64_t seated, double wait, std::int64_t positions) {
    return store::WaitlistPaceInput{.HistorySeated = seated, .HistoryWaitSeconds = wait, .HistoryPositions = positions};
  };
  // The bounds are reached from both sides: 60 s / 3 is 20 and rises to 60, 20 h / 4 is 18000 and
  // drops to 3600. The row with fractions needs the span kept as a double, since 1000.5 / 3 is
  // 333.5 and whole seconds would give less. The default rows expect 4 minutes as 240 seconds.
  const std::vector<Case> cases = {
      {"3 recent from 30 min ago", recent(3, now - 30min), 4, 600, "recent", 3},
      {"3 recent from 1 min ago, at least 60", recent(3, now - 1min), 4, 60, "recent", 3},
      {"with fractions of a second", recent(3, now - 1000500ms), 4, 333.5, "recent", 3},
      {"4 recent from 20 h ago, at most 3600", recent(4, now - 20h), 4, 3600, "recent", 4},
      {"2 recent fall through to history", recent(2, now - 30min), 4, 600, "history", 10},
      {"recent without a first instant", recent(3, Time{}), 4, 600, "history", 10},
      {"recent first at now", recent(3, now), 4, 600, "history", 10},
      {"recent first after now", recent(3, now + 1s), 4, 600, "history", 10},
      {"history, at least 60", hist(10, 100, 10), 4, 60, "history", 10},
      {"history, at most 3600", hist(12, 100000, 10), 4, 3600, "history", 12},
      {"9 historic seats are not enough", hist(9, 12000, 20), 4, 240, "default", 0},
      {"history without positions", hist(10, 12000, 0), 4, 240, "default", 0},
      {"history without wait", hist(10, 0, 20), 4, 240, "default", 0},
      {"nothing at all", {}, 0, 0, "none", 0},
  };
  for (const auto& c : cases) {
    // The minutes per group are the only policy field ComputePace reads.
    const Pace p = ComputePace(c.in, now, Policy{.MinutesPerGroup = c.minutesPerGroup});
    EXPECT_DOUBLE_EQ(p.Seconds, c.seconds) << c.name;
    EXPECT_EQ(p.Source, c.source) << c.name;
    EXPECT_EQ(p.Samples, c.samples) << c.name;
  }
}

TEST(Estimate, Ranges) {
  struct Case {
    double seconds;
    std::int64_t ahead;
    int min, max;
  };
  // As the number of groups ahead this would overflow if 1 were added as an integer; Estimate
  // converts to double first.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  // For 600 s with 2 ahead, three groups make 30 minutes: 0.8 times that is 24, down to 20, and
  // 1.25 times is 37.5, up to 40. A negative count is taken as 0. With 19 ahead, 200 minutes give
  // 160 and 250, and only the upper end is cut to 240; with 3600 s and 9 ahead the lower end is
  // past the cap too and becomes 235.
  const std::vector<Case> cases = {
      {600, 2, 20, 40},
      {60, 0, 0, 5},
      {720, 0, 5, 15},
      {600, 19, 160, 240},
      {3600, 9, 235, 240},
      {600, -5, 5, 15},
      {375, 0, 5, 10},
      {0.001, 0, 0, 5},
      {3600, huge, 235, 240},
      {300, 3, 15, 25},
      // Products that land a hair off a multiple of 5 (93.74999... and
      // 60.00000...1 minutes) still round as the exact value would.
      {1875.0 / 7, 20, 75, 120},
      {400.0 / 3, 26, 45, 75},
  };
  for (const auto& c : cases) {
    const std::optional<Range> r = Estimate(Pace{.Seconds = c.seconds, .Source = "recent"}, c.ahead);
    // A missing range ends the test here, before the pointer accesses below would read an empty
    // optional.
    ASSERT_TRUE(r) << c.seconds << " s, " << c.ahead << " ahead";
    EXPECT_EQ(r->Min, c.min) << c.seconds << " s, " << c.ahead << " ahead";
    EXPECT_EQ(r->Max, c.max) << c.seconds << " s, " << c.ahead << " ahead";
  }
  // NaN is in the list because it compares false with everything: a check for zero or less would
  // let it through, while the negated "greater than 0" refuses it.
  for (double seconds : {0.0, -60.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(Estimate(Pace{.Seconds = seconds}, 3), nullopt) << seconds;
  }
}

}  // namespace
}  // namespace corvanel::waitlist
