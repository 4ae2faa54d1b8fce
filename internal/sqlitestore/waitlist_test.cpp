// The waitlist's store on a real database: ticket numbers per service day,
// the refusals of a join and the returning guest, the queue state and its
// watermark, entry changes with the contact rule, the change sequence, the
// snapshot and its pace input, the tables to seat at, the per-minute
// housekeeping with its per-target roll-back, the purge and the report.

#include "store/waitlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "logging/testing.h"
#include "sqlitestore/test_db.h"
#include "timezone/timezone.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Exercises the waitlist store through its public calls on a live database, with two
// establishments, `est` and `other`, so that each rule can also be checked for leaks between them.
// Calls take explicit instants, which makes deadlines, day changes and windows exact to the
// millisecond. Results are read back twice over: from the returned entries, and by SQL that
// flattens rows into short strings. SQL also plants rows and states that the store's own calls
// would not produce, and temporary triggers make chosen statements fail, so that roll-back can be
// observed.
constexpr const char* kWaitlistOnUTC = R"({"waitlist_enabled":true,"timezone":"UTC"})";

Time wlAt(std::string_view text) { return parseTime(text); }
std::string wlNum(std::int64_t v) { return std::to_string(v); }
// Wraps the text in quotes without escaping, so it must hold no single quote. The callers pass
// instants, dates, statuses and similar plain words.
std::string wlSql(const std::string& s) { return "'" + s + "'"; }

// What a store call gave: "ok", a refusal's code, "conflict", "not found", or
// "error: " and the text of any other failure.
template <class F>
std::string wlOutcome(F&& fn) {
  try {
    fn();
    return "ok";
  } catch (const WaitlistError& e) {
    return e.Code;
  } catch (const Conflict&) {
    return "conflict";
  } catch (const std::exception& e) {
    // The handlers are tried in order, so refusals and conflicts must be caught above this general
    // one, which would otherwise swallow them if they derive from std::exception. The "error: "
    // prefix lets a test match an injected failure by its start, without knowing the database's
    // wording.
    return IsNotFound(e) ? "not found" : std::string("error: ") + e.what();
  }
}

// Accepts the lower-case base32 alphabet, letters a to z and digits 2 to 7. An empty string passes
// too, because all_of over nothing is true, so the tests that use this also check the length of
// 26.
bool wlLowerBase32(const std::string& token) {
  return std::all_of(token.begin(), token.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// Works on its own copy, so the caller's list keeps its order. Sorting both the expected and the
// actual list makes a comparison independent of the order in which failures were reported.
std::vector<std::string> wlSorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Log records written while alive.
struct WaitlistLogCapture {
  logging::testing::MemoryLog log;
  // Redirects the default logger into `log`. The text format writes fields as `key=value`, which
  // is what the test of invalid settings searches for.
  WaitlistLogCapture() { logging::SetDefault(logging::NewLogger(log, "text", std::make_shared<logging::LevelVar>())); }
  // The destructor body runs before the member `log` is destroyed, so the default logger is taken
  // away while its target still exists. The earlier default is not restored, so captures must not
  // be nested: the end of an inner one would also cut off the outer one.
  ~WaitlistLogCapture() { logging::SetDefault(nullptr); }
};

// The fixture for the whole suite. Its helpers come in three groups: builders of inputs and
// entries that go through the store, `insertEntry` and `setSettings` that write by SQL past the
// store's rules, and readers that turn rows into text so that one comparison covers many columns.
class WaitlistStoreTest : public StoreTest {
 protected:
  // Runs before each test. `est` is created before `other` and so has the smaller id; the
  // expectations that list `est` first in ascending order, such as those on `Changed` and
  // `counters()`, depend on this.
  void SetUp() override {
    store::RegisterSettingsSections();
    est = newEstablishment("casa");
    other = newEstablishment("outra");
  }

  // The slug doubles as the name. The waitlist is switched on here because a join is otherwise
  // refused as "disabled", and the zone is UTC so that the instants in a test can be read directly
  // as local time.
  std::int64_t newEstablishment(const std::string& slug) {
    const std::int64_t id = store.establishments.CreateEstablishment(slug, slug).ID;
    setSettings(id, kWaitlistOnUTC);
    return id;
  }
  // The settings document; `json` holds no single quote.
  void setSettings(std::int64_t e, const std::string& json) {
    // Replaces the whole document instead of merging into it. A test that wants one more key must
    // therefore repeat `waitlist_enabled` and `timezone`, or the next join is refused or the
    // service day is reckoned differently.
    exec("UPDATE establishments SET settings_json = '" + json + "' WHERE id = " + wlNum(e));
  }
  // CreateUser writes the new id back into `u`, which is why it can be returned afterwards. The
  // email is built from the name, so users with different names also have different addresses.
  std::int64_t addUser(std::int64_t e, const std::string& name) {
    User u{};
    u.EstablishmentID = e;
    u.Name = name;
    u.Email = name + "@example.com";
    u.Role = "waiter";
    u.Active = true;
    store.users.CreateUser(u);
    return u.ID;
  }

  // A guest's own join, with no name or phone and therefore no need of consent. The client id is
  // what lets a later join from the same browser find its open entry, so tests that want separate
  // groups must pass different ids.
  static WaitlistInput qrInput(const std::string& client, int party = 2) {
    WaitlistInput in;
    in.Source = "qr";
    in.PartySize = party;
    in.ClientID = client;
    return in;
  }
  // A join made at the desk, without contact, client id or acting user. Priority 0 is the lowest
  // level used here; a higher one is refused unless the settings switch priority on.
  static WaitlistInput staffInput(int party = 2, int priority = 0) {
    WaitlistInput in;
    in.Source = "staff";
    in.PartySize = party;
    in.Priority = priority;
    return in;
  }
  // A staff edit or join with a consented contact.
  static WaitlistInput contactInput(const std::string& name, const std::string& phone, int party = 2) {
    // Starts from a staff input, so an edit made with it carries an empty note and no sector, and
    // saving it clears both on the entry. Consent is set because a name or phone without it is
    // refused.
    WaitlistInput in = staffInput(party);
    in.Name = name;
    in.Phone = phone;
    in.Consent = true;
    return in;
  }

  WaitlistJoin join(std::int64_t e, const WaitlistInput& in, Time now) {
    return store.waitlist.CreateWaitlistEntry(e, in, now);
  }
  // The shortest way to a waiting entry: two people, no personal data. Having none matters in
  // housekeeping tests, where `guest` is used instead when something must be there to erase.
  store::WaitlistEntry staff(std::int64_t e, Time now, int priority = 0) {
    return join(e, staffInput(2, priority), now).Entry;
  }
  // A staff join of a guest who left name, phone and a note.
  store::WaitlistEntry guest(std::int64_t e, Time now) {
    // Fills the three personal fields that erasure has to empty, so that a test can see each of
    // them go.
    WaitlistInput in = contactInput("Ana Souza", "11987654321");
    in.Note = "cadeira de bebê";
    return join(e, in, now).Entry;
  }
  // Performs one action through the entry rules and returns the entry as it stands afterwards.
  // Without `user` the change has no acting person; without `table` none is assigned.
  store::WaitlistEntry act(std::int64_t e, std::int64_t entry, const std::string& kind, Time now,
                           std::optional<std::int64_t> table = std::nullopt,
                           std::optional<std::int64_t> user = std::nullopt) {
    WaitlistAction a;
    a.Kind = kind;
    a.TableID = table;
    a.UserID = user;
    return store.waitlist.ChangeWaitlistEntry(e, entry, a, now);
  }
  store::WaitlistEntry entry(std::int64_t e, std::int64_t id) { return store.waitlist.WaitlistEntry(e, id); }

  // Inserts an entry by SQL: a waiting staff group of two that joined at
  // `created`, on the UTC date of `created`, with the next number and a link.
  // `columns` holds SQL values that replace or add to those.
  std::int64_t insertEntry(std::int64_t e, const std::string& created,
                           const std::map<std::string, std::string>& columns = {}) {
    // The defaults bypass the store: no counter advances, and closing or deadline columns stay
    // unset unless given. The number is one above the establishment's highest over all dates, so
    // it stays free even when a test replaces the date. The link is 13 random bytes in
    // hexadecimal, 26 characters.
    std::map<std::string, std::string> all = {
        {"establishment_id", wlNum(e)},
        {"service_date", wlSql(created.substr(0, 10))},
        {"number",
         "(SELECT COALESCE(MAX(number), 0) + 1 FROM waitlist_entries WHERE establishment_id = " + wlNum(e) + ")"},
        {"public_token", "lower(hex(randomblob(13)))"},
        {"source", "'staff'"},
        {"party_size", "2"},
        {"created_at", wlSql(created)},
    };
    // A given column overrides its default. The values are pasted in as SQL, not bound, so text
    // needs its own quotes: `'seated'` with quotes is a string, while a bare word would be read as
    // a column name.
    for (const auto& [k, v] : columns) all[k] = v;
    std::string names, values;
    // Names and values are built in the same pass over the map, which keeps each value in the
    // position of its column.
    for (const auto& [k, v] : all) {
      names += (names.empty() ? "" : ", ") + k;
      values += (values.empty() ? "" : ", ") + v;
    }
    exec("INSERT INTO waitlist_entries (" + names + ") VALUES (" + values + ")");
    // This is the last insert on the current connection, so it must be read straight after the
    // insert and on the same connection. Inserts made inside triggers do not disturb it, because
    // SQLite restores the value when the trigger ends.
    return scalar("SELECT last_insert_rowid()");
  }

  std::string list(const std::string& sql) {
    // The inner query must name its one column `x` and bring its own ORDER BY, since the order of
    // its rows becomes the order of the text. No rows give an empty string instead of null.
    return text("SELECT COALESCE(group_concat(x, ';'), '') FROM (" + sql + ")");
  }
  std::int64_t sequence(std::int64_t e) {
    // An establishment without a row has had no change yet and reads as 0, so a test can compare
    // before and after without caring whether the row exists.
    return scalar("SELECT COALESCE((SELECT value FROM waitlist_sequences WHERE establishment_id = " + wlNum(e) +
                  "), 0)");
  }
  std::string sequences() {
    return list("SELECT establishment_id || '|' || value AS x FROM waitlist_sequences ORDER BY establishment_id");
  }
  std::string counters() {
    // One item per establishment and service day. With id 1, two numbers handed out on the 12th
    // and one on the 13th, the text is `1|2026-12-12|2;1|2026-12-13|1`.
    return list(
        "SELECT establishment_id || '|' || service_date || '|' || value AS x FROM waitlist_counters "
        "ORDER BY establishment_id, service_date");
  }
  // One column of an entry as text; "NULL" when null.
  std::string column(std::int64_t id, const std::string& col) {
    // Keeps null and empty apart: a revoked link reads "NULL", an erased name reads "". The column
    // name is pasted into the statement, so it must be a literal from the test.
    return text("SELECT COALESCE(" + col + ", 'NULL') FROM waitlist_entries WHERE id = " + wlNum(id));
  }
  bool exists(std::int64_t id) { return scalar("SELECT COUNT(*) FROM waitlist_entries WHERE id = " + wlNum(id)) == 1; }
  // Everything housekeeping could change in an entry, as one text.
  std::string state(std::int64_t id) {
    // Null columns are turned into empty text first, because `||` with a null operand makes the
    // whole result null. The change number is part of the text, so equality before and after also
    // shows that no counted write to the row survived. `consent_at` is not included and has to be
    // checked on its own.
    return text(
        "SELECT status || '|' || close_reason || '|' || COALESCE(deadline_at, '') || '|' || COALESCE(closed_at, '') "
        "|| '|' || COALESCE(erase_after, '') || '|' || COALESCE(erased_at, '') || '|' || customer_name || '|' || "
        "COALESCE(public_token, '') || '|' || change_seq FROM waitlist_entries WHERE id = " +
        wlNum(id));
  }

  std::vector<std::string> failures(const WaitlistMaintenance& m) {
    // The message itself differs with the failure, so it is only required to be non-empty and is
    // left out of the compared text. What remains is establishment, entry and step; a step that
    // works on a set of rows reports 0 for both ids, as in `0|0|erase`.
    std::vector<std::string> out;
    for (const auto& f : m.Failures) {
      EXPECT_FALSE(f.Error.empty()) << f.Step;
      out.push_back(wlNum(f.EstablishmentID) + "|" + wlNum(f.EntryID) + "|" + f.Step);
    }
    return wlSorted(out);
  }

  std::int64_t est = 0, other = 0;
};

// ---- joins ----

TEST_F(WaitlistStoreTest, TicketNumbersRestartWithTheServiceDay) {
  // São Paulo is three hours behind UTC; the business day starts at 05:00 there.
  setSettings(est, R"({"waitlist_enabled":true,"timezone":"America/Sao_Paulo"})");
  // With this start hour and the zone three hours behind, the service day changes at 08:00 UTC. An
  // instant before that belongs to the previous date, even though the calendar date has already
  // moved on.
  exec("UPDATE establishments SET day_start_hour = 5 WHERE id = " + wlNum(est));

  const WaitlistJoin first = join(est, qrInput("c1"), wlAt("2026-12-13T07:00:00.000Z"));  // 04:00 on the 13th
  EXPECT_TRUE(first.Created);
  EXPECT_EQ(first.Entry.EstablishmentID, est);
  EXPECT_EQ(first.Entry.ServiceDate, "2026-12-12");
  EXPECT_EQ(first.Entry.Number, 1);
  EXPECT_EQ(first.Entry.Source, "qr");
  EXPECT_EQ(first.Entry.Status, WaitlistStatus::Waiting);
  EXPECT_EQ(first.Entry.ClientID, "c1");
  EXPECT_EQ(stamp(first.Entry.CreatedAt), "2026-12-13T07:00:00.000Z");
  // The length must be checked along with the alphabet, because the alphabet check alone lets an
  // empty token through.
  EXPECT_EQ(first.Entry.PublicToken.size(), 26u);
  EXPECT_TRUE(wlLowerBase32(first.Entry.PublicToken)) << first.Entry.PublicToken;

  // Staff and QR joins draw from the same counter.
  const store::WaitlistEntry desk = staff(est, wlAt("2026-12-13T07:59:59.999Z"));  // 04:59 local
  // One millisecond before the change of day, so still the 12th. The number is 2 although the
  // first entry came by QR, which shows that the source has no counter of its own.
  EXPECT_EQ(desk.ServiceDate, "2026-12-12");
  EXPECT_EQ(desk.Number, 2);
  EXPECT_EQ(desk.Source, "staff");

  // 05:00 local opens the next service day on the same calendar date.
  const WaitlistJoin morning = join(est, qrInput("c2"), wlAt("2026-12-13T08:00:00.000Z"));
  // The boundary belongs to the new day: at exactly 08:00:00.000 UTC the date is the 13th and
  // numbering starts at 1 again.
  EXPECT_EQ(morning.Entry.ServiceDate, "2026-12-13");
  EXPECT_EQ(morning.Entry.Number, 1);
  EXPECT_EQ(staff(est, wlAt("2026-12-13T08:01:00.000Z")).Number, 2);

  // Another establishment counts on its own (in UTC).
  EXPECT_EQ(staff(other, wlAt("2026-12-13T08:02:00.000Z")).Number, 1);

  // The counter is kept per establishment and service day, so `est` has two rows, each at 2.
  // `other` joined at nearly the same instant and still got its own first number.
  EXPECT_EQ(counters(), wlNum(est) + "|2026-12-12|2;" + wlNum(est) + "|2026-12-13|2;" + wlNum(other) + "|2026-12-13|1");
  EXPECT_EQ(entry(est, first.Entry.ID).PublicToken, first.Entry.PublicToken);
}

TEST_F(WaitlistStoreTest, ReturningBrowserGetsItsOpenEntryBack) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  const WaitlistJoin first = join(est, qrInput("browser-1"), t);
  ASSERT_TRUE(first.Created);
  // Taken before the repeated join, so that the check below can prove that handing an entry back
  // writes nothing: neither a new ticket number nor a change that would make pages reload.
  const std::int64_t seq = sequence(est);

  WaitlistInput again = qrInput("browser-1", 4);
  const WaitlistJoin back = join(est, again, t + minutes(1));
  EXPECT_FALSE(back.Created);
  EXPECT_EQ(back.Entry.ID, first.Entry.ID);
  // The repeated join asked for four people, but the open entry comes back as it stands, with two.
  // Joining again is not a way to edit.
  EXPECT_EQ(back.Entry.PartySize, 2);
  EXPECT_EQ(counters(), wlNum(est) + "|2026-12-13|1");
  EXPECT_EQ(sequence(est), seq);

  // `Another` skips the search for an open entry, so the same browser holds two places from here
  // on. The party size of 4 now takes effect because a new entry is made.
  again.Another = true;
  const WaitlistJoin second = join(est, again, t + minutes(2));
  EXPECT_TRUE(second.Created);
  EXPECT_EQ(second.Entry.Number, 2);
  EXPECT_EQ(second.Entry.PartySize, 4);

  // The newest open entry comes back, also while it is called.
  EXPECT_EQ(join(est, qrInput("browser-1"), t + minutes(3)).Entry.ID, second.Entry.ID);
  act(est, second.Entry.ID, "call", t + minutes(4));
  const WaitlistJoin called = join(est, qrInput("browser-1"), t + minutes(5));
  EXPECT_FALSE(called.Created);
  EXPECT_EQ(called.Entry.ID, second.Entry.ID);

  // Closed entries do not come back.
  act(est, first.Entry.ID, "client_cancel", t + minutes(6));
  // Both entries must be closed before the next join; had one stayed open, it would have been
  // handed back instead of number 3 being given.
  act(est, second.Entry.ID, "client_cancel", t + minutes(6));
  const WaitlistJoin fresh = join(est, qrInput("browser-1"), t + minutes(7));
  EXPECT_TRUE(fresh.Created);
  EXPECT_EQ(fresh.Entry.Number, 3);

  // Staff never look at the client id, and the same browser is new elsewhere.
  WaitlistInput desk = staffInput();
  desk.ClientID = "browser-1";
  const WaitlistJoin atDesk = join(est, desk, t + minutes(8));
  EXPECT_TRUE(atDesk.Created);
  // The client id on a staff input is dropped, not just ignored in the search. If it were stored,
  // a later QR join from that browser could be handed the group that staff had added.
  EXPECT_EQ(atDesk.Entry.ClientID, "");
  EXPECT_TRUE(join(other, qrInput("browser-1"), t + minutes(8)).Created);
  // Four entries were created here: first, second, fresh and the one from the desk. The joins that
  // returned an entry took no number, so the counter is 4 and not higher.
  EXPECT_EQ(counters(), wlNum(est) + "|2026-12-13|4;" + wlNum(other) + "|2026-12-13|1");
}

TEST_F(WaitlistStoreTest, QueueLimitAndPauseHoldOnlyQrJoins) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  // The limit is written with the other settings and is 2, so the two staff entries that follow
  // fill the queue exactly.
  setSettings(est, R"({"waitlist_enabled":true,"timezone":"UTC","waitlist_max_size":2})");
  staff(est, t);
  const store::WaitlistEntry called = staff(est, t);
  act(est, called.ID, "call", t);

  // Waiting and called entries both fill the queue.
  EXPECT_EQ(wlOutcome([&] { join(est, qrInput("c1"), t); }), "full");
  const store::WaitlistEntry third = staff(est, t);
  // Staff may go over the limit: there are now three open entries against a limit of two. The QR
  // join refused just before took no number, or this one would be 4.
  EXPECT_EQ(third.Number, 3);
  EXPECT_EQ(wlOutcome([&] { join(est, qrInput("c1"), t); }), "full");

  // Closed entries free their place.
  act(est, called.ID, "seat", t, store.tables.CreateTable(est, "1").ID);
  // After the seating and this cancellation one entry is open. The join of `c1` brings the queue
  // to 2 and is accepted; `c2` then finds it full.
  act(est, third.ID, "cancel", t);
  EXPECT_EQ(wlOutcome([&] { join(est, qrInput("c1"), t); }), "ok");
  EXPECT_EQ(wlOutcome([&] { join(est, qrInput("c2"), t); }), "full");

  // Limit 0 is no limit.
  store.waitlist.SetWaitlistMaxSize(est, 0);
  // The clients differ so that each call really creates an entry. With a repeated id the open
  // entry would be returned, and the outcome would be "ok" even if the limit still applied.
  for (const char* client : {"c2", "c3", "c4"}) EXPECT_EQ(wlOutcome([&] { join(est, qrInput(client), t); }), "ok");

  // Paused: QR joins are refused, staff still add groups.
  store.waitlist.SetWaitlistPaused(est, true);
  EXPECT_EQ(wlOutcome([&] { join(est, qrInput("c5"), t); }), "paused");
  EXPECT_EQ(wlOutcome([&] { staff(est, t); }), "ok");
  // A returning browser still gets its entry while paused.
  const WaitlistJoin back = join(est, qrInput("c2"), t);
  // `c2` got in while there was no limit, so its entry is still open. The search for an open entry
  // comes ahead of the refusal for a pause, otherwise a waiting guest would lose sight of the
  // ticket.
  EXPECT_FALSE(back.Created);
  store.waitlist.SetWaitlistPaused(est, false);
  EXPECT_EQ(wlOutcome([&] { join(est, qrInput("c5"), t); }), "ok");
}

TEST_F(WaitlistStoreTest, SwitchedOffRefusesEveryJoinFirst) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  const Sector theirs = store.establishments.CreateSector(other, "Salão");
  WaitlistInput foreignSector = staffInput();
  foreignSector.SectorID = theirs.ID;
  WaitlistInput badSource = staffInput();
  badSource.Source = "phone";
  // These inputs include ones that would be refused for another reason, such as a party of 0 or
  // 100, a foreign sector or an unknown source. Each must still give "disabled", which fixes that
  // check as the first.
  const std::vector<WaitlistInput> inputs = {qrInput("c1"),   qrInput("c1", 0), staffInput(), staffInput(0),
                                             staffInput(100), foreignSector,    badSource};

  // The second document lacks the switch altogether; a missing key counts as off.
  for (const char* settings : {R"({"waitlist_enabled":false,"timezone":"UTC"})", R"({"timezone":"UTC"})"}) {
    setSettings(est, settings);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(wlOutcome([&] { join(est, inputs[i], t); }), "disabled") << settings << " input " << i;
    }
  }
  // No counter or sequence row may exist at all, for either establishment: a refused join must not
  // even open the day's counter at zero.
  EXPECT_EQ(counters(), "");
  EXPECT_EQ(sequences(), "");
}

TEST_F(WaitlistStoreTest, GroupsAheadAtJoinFollowPriority) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  setSettings(est, R"({"waitlist_enabled":true,"timezone":"UTC","waitlist_priority_enabled":true})");
  // Leaves three waiting groups, at levels 0, 1 and 2. The two entries made next are called and
  // cancelled, so they drop out of the count even though their levels would place them ahead.
  staff(est, t, 0);
  staff(est, t, 1);
  staff(est, t, 2);
  act(est, staff(est, t, 1).ID, "call", t);    // called: never ahead
  act(est, staff(est, t, 2).ID, "cancel", t);  // closed

  // Waiting: levels 0, 1, 2.
  EXPECT_EQ(staff(est, t + minutes(1), 1).AheadAtJoin, 2);  // the 1 and the 2
  // Waiting: 0, 1, 2, 1. A QR join has no level and counts every waiting group.
  EXPECT_EQ(join(est, qrInput("c1"), t + minutes(2)).Entry.AheadAtJoin, 4);
  // Waiting groups of an equal or higher level count as ahead. Before this join the levels are 0,
  // 1, 2, 1 and 0 for the QR group, so for level 2 there is one. The next join, at level 0, counts
  // all six that wait by then.
  EXPECT_EQ(staff(est, t + minutes(3), 2).AheadAtJoin, 1);
  EXPECT_EQ(staff(est, t + minutes(4), 0).AheadAtJoin, 6);

  // With priority off every waiting group is ahead, and levels are refused.
  setSettings(est, R"({"waitlist_enabled":true,"timezone":"UTC","waitlist_priority_enabled":false})");
  // The refused join leaves no entry behind, so the following one counts the seven groups that
  // were already waiting, not eight.
  EXPECT_EQ(wlOutcome([&] { staff(est, t + minutes(5), 1); }), "priority");
  EXPECT_EQ(staff(est, t + minutes(5), 0).AheadAtJoin, 7);
}

TEST_F(WaitlistStoreTest, ReferencesOfAnotherEstablishment) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  const Sector mine = store.establishments.CreateSector(est, "Varanda");
  const Sector theirs = store.establishments.CreateSector(other, "Salão");
  const std::int64_t myTable = store.tables.CreateTable(est, "5").ID;
  const std::int64_t theirTable = store.tables.CreateTable(other, "6").ID;
  const std::int64_t offTable = store.tables.CreateTable(est, "7").ID;
  const std::int64_t archivedTable = store.tables.CreateTable(est, "8").ID;
  // Switched off and archived are separate states in separate columns, and each by itself must
  // make a table unusable. Setting them by SQL leaves the rows in place, so the refusals are not
  // simply due to a missing id.
  exec("UPDATE tables SET active = 0 WHERE id = " + wlNum(offTable));
  exec("UPDATE tables SET deleted_at = '2026-01-01T00:00:00.000Z' WHERE id = " + wlNum(archivedTable));
  const std::int64_t me = addUser(est, "ana");
  const std::int64_t them = addUser(other, "bia");
  const std::int64_t inactive = addUser(est, "caio");
  exec("UPDATE users SET active = 0 WHERE id = " + wlNum(inactive));

  // Joins: a sector of another establishment is a refusal, a user is not found.
  WaitlistInput in = staffInput();
  in.SectorID = mine.ID;
  in.CreatedBy = me;
  const store::WaitlistEntry e = join(est, in, t).Entry;
  EXPECT_EQ(e.SectorID, mine.ID);
  EXPECT_EQ(e.SectorName, "Varanda");
  EXPECT_EQ(e.CreatedBy, me);
  // An id that exists elsewhere and one that exists nowhere get the same answer, so the answer
  // does not tell a caller whether another establishment has such a sector.
  for (std::int64_t sector : {theirs.ID, std::int64_t{999999}}) {
    WaitlistInput bad = staffInput();
    bad.SectorID = sector;
    EXPECT_EQ(wlOutcome([&] { join(est, bad, t); }), "sector") << sector;
    WaitlistInput byQR = qrInput("c1");
    byQR.SectorID = sector;
    EXPECT_EQ(wlOutcome([&] { join(est, byQR, t); }), "sector") << sector;
  }
  // An inactive user of the right establishment is treated like one from another establishment.
  // Both give "not found" and not a refusal with a code, unlike a bad sector.
  for (std::int64_t user : {them, inactive}) {
    WaitlistInput bad = staffInput();
    bad.CreatedBy = user;
    EXPECT_EQ(wlOutcome([&] { join(est, bad, t); }), "not found") << user;
  }

  // The entry is not reachable through the other establishment.
  EXPECT_EQ(wlOutcome([&] { entry(other, e.ID); }), "not found");
  // The entry's id is real, but each call looks it up together with the establishment. The result
  // is "not found" for reading, acting, editing and contact alike.
  EXPECT_EQ(wlOutcome([&] { act(other, e.ID, "call", t); }), "not found");
  EXPECT_EQ(wlOutcome([&] { store.waitlist.UpdateWaitlistEntry(other, e.ID, staffInput(3), t); }), "not found");
  EXPECT_EQ(wlOutcome([&] { store.waitlist.SetWaitlistContact(other, e.ID, "", "", false, t); }), "not found");
  EXPECT_EQ(wlOutcome([&] { entry(est, 999999); }), "not found");

  // Edits: the sector must be ours.
  WaitlistInput edit = staffInput(3);
  edit.SectorID = theirs.ID;
  EXPECT_EQ(wlOutcome([&] { store.waitlist.UpdateWaitlistEntry(est, e.ID, edit, t); }), "sector");

  // Actions: a table of another establishment, switched off or archived is a
  // refusal; an acting user of another establishment is not found.
  for (std::int64_t table : {theirTable, offTable, archivedTable}) {
    // `me` is a valid user here, so the table is the one thing wrong. The lines after the loop
    // turn this round, with a good table and a bad user, so that the two checks are seen apart.
    EXPECT_EQ(wlOutcome([&] { act(est, e.ID, "seat", t, table, me); }), "table") << table;
    EXPECT_EQ(wlOutcome([&] { act(est, e.ID, "call", t, table, me); }), "table") << table;
  }
  EXPECT_EQ(wlOutcome([&] { act(est, e.ID, "call", t, myTable, them); }), "not found");
  EXPECT_EQ(wlOutcome([&] { act(est, e.ID, "call", t, myTable, inactive); }), "not found");
  // Reads the entry again after the failed edit and actions. Status, call count, party size and
  // sector must be as at the join, which shows that a refusal saves no part of the change.
  const store::WaitlistEntry unchanged = entry(est, e.ID);
  EXPECT_EQ(unchanged.Status, WaitlistStatus::Waiting);
  EXPECT_EQ(unchanged.CallCount, 0);
  EXPECT_EQ(unchanged.PartySize, 2);
  EXPECT_EQ(unchanged.SectorID, mine.ID);

  // Goes from waiting straight to seated without a call. The acting user becomes the one who
  // closed the entry, and the table's label is filled in on the returned entry.
  const store::WaitlistEntry seated = act(est, e.ID, "seat", t + minutes(5), myTable, me);
  EXPECT_EQ(seated.Status, WaitlistStatus::Seated);
  EXPECT_EQ(seated.TableID, myTable);
  EXPECT_EQ(seated.TableLabel, "5");
  EXPECT_EQ(seated.ClosedBy, me);
  EXPECT_EQ(stamp(*seated.SeatedAt), stamp(t + minutes(5)));
}

TEST_F(WaitlistStoreTest, RefusedJoinLeavesCountersAndSequencesAsTheyWere) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  const Sector theirs = store.establishments.CreateSector(other, "Salão");
  const std::int64_t them = addUser(other, "bia");
  staff(other, t);
  // Counters, sequences and entry ids of both establishments as one text. The entry made for
  // `other` beforehand gives the text some content, so a refusal that harmed the neighbour's rows
  // would show as well.
  auto trace = [&] { return counters() + "/" + sequences() + "/" + list("SELECT id AS x FROM waitlist_entries"); };
  auto refused = [&](const WaitlistInput& in, const std::string& want) {
    const std::string before = trace();
    // Compared by its start, since a failure raised by the database comes back as "error: "
    // followed by text that the test does not fix.
    EXPECT_THAT(wlOutcome([&] { join(est, in, t); }), StartsWith(want));
    EXPECT_EQ(trace(), before) << want;
  };

  // Before the day's first number.
  WaitlistInput in = staffInput();
  in.SectorID = theirs.ID;
  refused(in, "sector");
  in = staffInput();
  in.CreatedBy = them;
  refused(in, "not found");
  refused(staffInput(100), "party_size");
  in = staffInput();
  in.Name = "Ana";
  refused(in, "consent");
  // `est` still has no counter row at all. A refusal ahead of the day's first number must take
  // back the creation of the row as well as its increase.
  EXPECT_EQ(counters(), wlNum(other) + "|2026-12-13|1");

  // With numbers handed out.
  setSettings(est, R"({"waitlist_enabled":true,"timezone":"UTC","waitlist_max_size":2})");
  staff(est, t);
  staff(est, t);
  refused(qrInput("c1"), "full");
  store.waitlist.SetWaitlistPaused(est, true);
  // The queue still holds two groups against a limit of two, so it is both full and paused. The
  // answer "paused" shows that the pause is checked ahead of the limit.
  refused(qrInput("c1"), "paused");
  store.waitlist.SetWaitlistPaused(est, false);
  // The pause and the limit are lifted so that the foreign sector is the one reason left for
  // refusing the next join.
  store.waitlist.SetWaitlistMaxSize(est, 0);
  in = qrInput("c1");
  in.SectorID = theirs.ID;
  refused(in, "sector");
  setSettings(est, R"({"waitlist_enabled":false,"timezone":"UTC"})");
  refused(staffInput(), "disabled");
  setSettings(est, kWaitlistOnUTC);

  // A failure after the number was taken takes the number back too.
  exec("CREATE TEMP TRIGGER refuse_entry BEFORE INSERT ON waitlist_entries BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // The trigger fires when the entry is inserted, by which time the number has been taken.
  // RAISE(ABORT) undoes just the failing statement, so the counter goes back only because the
  // surrounding transaction is rolled back. A temporary trigger belongs to its connection, so
  // `exec` has to use the one the store writes on.
  refused(staffInput(), "error");
  exec("DROP TRIGGER refuse_entry");
  // Two numbers were handed out earlier, so 3 proves that the failed join left no gap.
  EXPECT_EQ(staff(est, t).Number, 3);
}

// ---- queue state ----

TEST_F(WaitlistStoreTest, MaxSizeIsBoundedAndKeepsTheOtherKeys) {
  struct Case {
    std::int64_t size, stored;
  };
  // Sizes outside 0 to 500 are pulled to the nearest bound and not refused: 800 is stored as 500
  // and -1 as 0, which means no limit. The bounds themselves pass through unchanged.
  for (const Case c : {Case{800, 500}, Case{-1, 0}, Case{500, 500}, Case{0, 0}, Case{35, 35}}) {
    store.waitlist.SetWaitlistMaxSize(est, c.size);
    EXPECT_EQ(scalar("SELECT json_extract(settings_json, '$.waitlist_max_size') FROM establishments WHERE id = " +
                     wlNum(est)),
              c.stored)
        << c.size;
  }
  // Joins three facts into one text: the limit is a JSON number and not a string, the zone is
  // still there, and the switch is still true, which SQLite extracts as 1. Hence `integerUTC1`.
  EXPECT_EQ(text("SELECT json_type(settings_json, '$.waitlist_max_size') || json_extract(settings_json, "
                 "'$.timezone') || json_extract(settings_json, '$.waitlist_enabled') FROM establishments WHERE id = " +
                 wlNum(est)),
            "integerUTC1");
  EXPECT_EQ(store.waitlist.WaitlistSnapshot(est, wlAt("2026-12-13T19:00:00.000Z"), false).Settings.WaitlistMaxSize, 35);
}

TEST_F(WaitlistStoreTest, MaxSizeOverADocumentThatIsNoObject) {
  // The document afterwards: "invalid", or its number of keys and the limit.
  auto document = [&] {
    const std::string where = " FROM establishments WHERE id = " + wlNum(est);
    // Validity must be asked first, because json_extract and json_each raise an error on malformed
    // text and would end the test instead of reporting the state.
    if (scalar("SELECT json_valid(settings_json)" + where) == 0) return std::string("invalid");
    return text(
        "SELECT (SELECT COUNT(*) FROM json_each(settings_json)) || '|' || json_extract(settings_json, "
        "'$.waitlist_max_size')" +
        where);
  };
  {
    // The text is both malformed JSON and recognisable. Its second part is searched for in the log
    // afterwards, to make sure that the content of a settings document is not written there.
    const std::string secret = "{oops, segredo-da-fila";
    WaitlistLogCapture captured;
    setSettings(est, secret);
    EXPECT_EQ(wlOutcome([&] { store.waitlist.SetWaitlistMaxSize(est, 7); }), "ok");
    // One key with the value 7: the unreadable document was replaced by a new object that holds
    // just the limit, instead of the call failing.
    EXPECT_EQ(document(), "1|7");
    // The warning names the establishment and the length, never the text.
    const std::vector<std::string> lines = captured.log.Lines("Documento de configurações inválido; lido como vazio");
    EXPECT_EQ(lines.size(), 1u);
    for (const std::string& line : lines) {
      EXPECT_THAT(line, HasSubstr("establishment_id=" + wlNum(est)));
      EXPECT_THAT(line, HasSubstr("length=" + wlNum(static_cast<std::int64_t>(secret.size()))));
    }
    EXPECT_THAT(captured.log.Text(), Not(HasSubstr("segredo")));
  }
  // The array and the quoted text are valid JSON but not objects, so a check of validity alone
  // would not be enough. Setting a key must start from an empty object in these cases too.
  for (const std::string& doc : {std::string("[1,2]"), std::string("\"texto\""), std::string("")}) {
    setSettings(est, doc);
    EXPECT_EQ(wlOutcome([&] { store.waitlist.SetWaitlistMaxSize(est, 9); }), "ok") << doc;
    EXPECT_EQ(document(), "1|9") << doc;
  }
}

TEST_F(WaitlistStoreTest, QueueStateChangesAdvanceTheWatermark) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  auto queue = [&](std::int64_t e) { return store.waitlist.WaitlistSnapshot(e, t, false).Queue; };
  WaitlistQueue q = queue(est);
  // The fixture has already written the settings by SQL, yet the watermark is 0. Setting the limit
  // through the store does move it, as seen below, so it is the store's call that counts and not
  // the write to the settings column.
  EXPECT_EQ(q.Watermark, 0);
  EXPECT_FALSE(q.Token);
  EXPECT_EQ(q.TokenRotatedAt, Time{});
  EXPECT_FALSE(q.Paused);

  store.waitlist.SetWaitlistToken(est, "link-da-casa", t);
  q = queue(est);
  EXPECT_EQ(q.Watermark, 1);
  EXPECT_EQ(q.Token, "link-da-casa");
  EXPECT_EQ(stamp(q.TokenRotatedAt), stamp(t));
  EXPECT_EQ(store.waitlist.EstablishmentByWaitlistToken("link-da-casa").ID, est);

  store.waitlist.SetWaitlistPaused(est, true);
  q = queue(est);
  EXPECT_EQ(q.Watermark, 2);
  EXPECT_TRUE(q.Paused);

  store.waitlist.SetWaitlistMaxSize(est, 10);
  EXPECT_EQ(queue(est).Watermark, 3);

  store.waitlist.SetWaitlistToken(est, std::nullopt, t + hours(1));
  q = queue(est);
  EXPECT_EQ(q.Watermark, 4);
  EXPECT_FALSE(q.Token);
  // Removing the link stamps the rotation time just as setting one does, so the instant tells when
  // the state of the link last changed and not when a link was last issued.
  EXPECT_EQ(stamp(q.TokenRotatedAt), stamp(t + hours(1)));
  EXPECT_EQ(wlOutcome([&] { store.waitlist.EstablishmentByWaitlistToken("link-da-casa"); }), "not found");
  // The establishment has no link at this point. An empty token must not match that absence.
  EXPECT_EQ(wlOutcome([&] { store.waitlist.EstablishmentByWaitlistToken(""); }), "not found");

  // Entries move the same sequence; the other establishment has its own.
  staff(est, t);
  // The fifth step: link set, paused, limit set, link removed, and now an entry added. Queue state
  // and entries share one sequence, so a page can watch a single number for both.
  EXPECT_EQ(queue(est).Watermark, 5);
  EXPECT_EQ(queue(other).Watermark, 0);

  // A missing establishment is not found and moves nothing.
  const std::string before = sequences();
  EXPECT_EQ(wlOutcome([&] { store.waitlist.SetWaitlistPaused(999999, true); }), "not found");
  EXPECT_EQ(wlOutcome([&] { store.waitlist.SetWaitlistMaxSize(999999, 3); }), "not found");
  EXPECT_EQ(wlOutcome([&] { store.waitlist.SetWaitlistToken(999999, "x", t); }), "not found");
  EXPECT_EQ(wlOutcome([&] { store.waitlist.WaitlistSnapshot(999999, t, true); }), "not found");
  // Compared as text over both establishments, so a sequence row created for the missing id would
  // show up as well.
  EXPECT_EQ(sequences(), before);
}

// ---- changes ----

TEST_F(WaitlistStoreTest, RestoreRenewsOnlyARevokedLink) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  const std::int64_t table = store.tables.CreateTable(est, "5").ID;
  const store::WaitlistEntry revoked = staff(est, t);
  const store::WaitlistEntry kept = staff(est, t);
  act(est, revoked.ID, "seat", t + minutes(10), table);
  act(est, kept.ID, "cancel", t + minutes(10));
  // Puts the entry into the state that housekeeping leaves after revoking a link, without waiting
  // the hours it takes. A null link reads back as an empty string.
  exec("UPDATE waitlist_entries SET public_token = NULL WHERE id = " + wlNum(revoked.ID));
  EXPECT_EQ(entry(est, revoked.ID).PublicToken, "");

  const store::WaitlistEntry renewed = act(est, revoked.ID, "restore", t + minutes(20));
  EXPECT_EQ(renewed.Status, WaitlistStatus::Waiting);
  EXPECT_EQ(renewed.PublicToken.size(), 26u);
  EXPECT_TRUE(wlLowerBase32(renewed.PublicToken)) << renewed.PublicToken;
  // The old address must stay dead. Restoring puts the group back in the queue under a new link,
  // and the old token is not revived.
  EXPECT_NE(renewed.PublicToken, revoked.PublicToken);
  // Restoring undoes the seating as well: table, seating instant, closing instant and reason are
  // cleared, or a waiting entry would still carry the traces of a closed one.
  EXPECT_FALSE(renewed.TableID);
  EXPECT_FALSE(renewed.SeatedAt);
  EXPECT_FALSE(renewed.ClosedAt);
  EXPECT_EQ(renewed.CloseReason, "");
  EXPECT_EQ(store.waitlist.WaitlistEntryByToken(renewed.PublicToken).ID, revoked.ID);

  const store::WaitlistEntry same = act(est, kept.ID, "restore", t + minutes(20));
  EXPECT_EQ(same.Status, WaitlistStatus::Waiting);
  // This entry was closed but its link had not been revoked, so the link is kept and the guest's
  // open page goes on working.
  EXPECT_EQ(same.PublicToken, kept.PublicToken);
}

TEST_F(WaitlistStoreTest, ClosedEntriesRefuseEditsButNotErasure) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  const store::WaitlistEntry e = guest(est, t);
  act(est, e.ID, "seat", t + minutes(5), store.tables.CreateTable(est, "5").ID);
  EXPECT_EQ(entry(est, e.ID).Name, "Ana Souza");  // erasure comes later

  EXPECT_EQ(
      wlOutcome([&] { store.waitlist.UpdateWaitlistEntry(est, e.ID, contactInput("Ana Souza", "11987654321", 4), t); }),
      "conflict");
  // Giving a new name on a closed entry is a change like any other and conflicts. The call further
  // down with name and phone both empty is let through, since a guest's data must be removable at
  // any stage.
  EXPECT_EQ(wlOutcome([&] { store.waitlist.SetWaitlistContact(est, e.ID, "Bia", "11987654321", true, t); }),
            "conflict");
  EXPECT_EQ(entry(est, e.ID).PartySize, 2);

  const store::WaitlistEntry erased = store.waitlist.SetWaitlistContact(est, e.ID, "", "", false, t + minutes(6));
  // Erasing leaves the outcome alone: the entry stays seated and loses just the contact and the
  // consent.
  EXPECT_EQ(erased.Status, WaitlistStatus::Seated);
  EXPECT_EQ(erased.Name, "");
  EXPECT_EQ(erased.Phone, "");
  EXPECT_FALSE(erased.ConsentAt);
}

TEST_F(WaitlistStoreTest, ConsentIsRenewedOnlyByANewContact) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  const store::WaitlistEntry e = guest(est, t);
  ASSERT_TRUE(e.ConsentAt);
  EXPECT_EQ(stamp(*e.ConsentAt), stamp(t));
  auto update = [&](const WaitlistInput& in, Time now) {
    return store.waitlist.UpdateWaitlistEntry(est, e.ID, in, now);
  };

  // Only the party size changes; the same phone typed differently is the same.
  store::WaitlistEntry got = update(contactInput("Ana Souza", "11987654321", 5), t + minutes(1));
  EXPECT_EQ(got.PartySize, 5);
  EXPECT_EQ(stamp(*got.ConsentAt), stamp(t));
  got = update(contactInput("Ana Souza", "(11) 98765-4321", 5), t + minutes(2));
  // The phone is reduced to its digits before it is compared with the stored one. `(11)
  // 98765-4321` therefore equals `11987654321` and does not count as a new contact, so the consent
  // keeps its first instant.
  EXPECT_EQ(got.Phone, "11987654321");
  EXPECT_EQ(stamp(*got.ConsentAt), stamp(t));
  EXPECT_EQ(got.Note, "");  // the edit sets the note

  // A new phone renews the consent.
  got = update(contactInput("Ana Souza", "11912345678", 5), t + minutes(3));
  EXPECT_EQ(got.Phone, "11912345678");
  EXPECT_EQ(stamp(*got.ConsentAt), stamp(t + minutes(3)));

  // The guest's form follows the same rule.
  got = store.waitlist.SetWaitlistContact(est, e.ID, "Ana Souza", "11912345678", true, t + minutes(4));
  EXPECT_EQ(stamp(*got.ConsentAt), stamp(t + minutes(3)));
  // The name changes while the phone stays, which is enough to renew the consent. The double space
  // inside the name is collapsed to one before saving.
  got = store.waitlist.SetWaitlistContact(est, e.ID, "Ana  S.", "11912345678", true, t + minutes(5));
  EXPECT_EQ(got.Name, "Ana S.");
  EXPECT_EQ(stamp(*got.ConsentAt), stamp(t + minutes(5)));
  EXPECT_EQ(wlOutcome([&] { store.waitlist.SetWaitlistContact(est, e.ID, "Ana", "11912345678", false, t); }),
            "consent");
  EXPECT_EQ(wlOutcome([&] { store.waitlist.SetWaitlistContact(est, e.ID, "Ana", "1234", true, t); }), "contact");
  // The edit from staff is checked as strictly as a join, so a party of 0 is refused. The line
  // after it confirms that none of the three refusals touched the stored name.
  EXPECT_EQ(wlOutcome([&] { update(staffInput(0), t); }), "party_size");
  EXPECT_EQ(entry(est, e.ID).Name, "Ana S.");

  // Both empty clear the consent.
  got = update(staffInput(5), t + minutes(6));
  EXPECT_EQ(got.Name, "");
  EXPECT_EQ(got.Phone, "");
  EXPECT_FALSE(got.ConsentAt);
}

TEST_F(WaitlistStoreTest, EditKeepsWhatItDoesNotOwn) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  // Priority is switched on so that the level of 2 in the edit below is not refused as "priority".
  // It is instead left without effect on an entry that came by QR.
  setSettings(est, R"({"waitlist_enabled":true,"timezone":"UTC","waitlist_priority_enabled":true})");
  const Sector varanda = store.establishments.CreateSector(est, "Varanda");
  WaitlistInput in = qrInput("browser-1");
  in.PriorityRequested = true;
  in.SectorID = varanda.ID;
  const store::WaitlistEntry e = join(est, in, t).Entry;
  EXPECT_TRUE(e.PriorityRequested);
  // Marks the entry as already erased while it is still open. The edit then has to take the mark
  // away; if it stayed, the new note could be passed over by the next erasure.
  exec("UPDATE waitlist_entries SET erased_at = '2026-12-13T19:01:00.000Z' WHERE id = " + wlNum(e.ID));

  WaitlistInput edit = staffInput(6);
  // The spaces at both ends are there to be trimmed, and are compared without them below.
  edit.Note = "  perto da janela  ";
  edit.Priority = 2;
  edit.ClientID = "someone-else";
  const store::WaitlistEntry got = store.waitlist.UpdateWaitlistEntry(est, e.ID, edit, t + minutes(2));
  EXPECT_EQ(got.PartySize, 6);
  EXPECT_EQ(got.Note, "perto da janela");
  EXPECT_FALSE(got.SectorID);  // absent clears it
  EXPECT_EQ(got.SectorName, "");
  EXPECT_FALSE(got.ErasedAt);  // a note is new personal data
  EXPECT_EQ(got.Source, "qr");
  EXPECT_EQ(got.ClientID, "browser-1");
  // The edit asked for level 2 and the entry keeps 0, while the guest's own request for priority
  // survives. An edit form that does not show these fields cannot lose them.
  EXPECT_EQ(got.Priority, 0);
  EXPECT_TRUE(got.PriorityRequested);
  EXPECT_EQ(got.Number, e.Number);
  EXPECT_EQ(got.PublicToken, e.PublicToken);
}

TEST_F(WaitlistStoreTest, EveryChangeAdvancesTheSequence) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  EXPECT_EQ(sequence(est), 0);
  store::WaitlistEntry a = staff(est, t);
  // The number comes from the establishment's shared sequence and not from a count per entry. `a`
  // gets 1, `b` gets 2, and calling `a` takes 3, while `b` keeps 2.
  EXPECT_EQ(a.ChangeSeq, 1);
  const store::WaitlistEntry b = staff(est, t);
  EXPECT_EQ(b.ChangeSeq, 2);
  a = act(est, a.ID, "call", t);
  EXPECT_EQ(a.ChangeSeq, 3);
  EXPECT_EQ(sequence(est), 3);
  EXPECT_EQ(column(b.ID, "change_seq"), "2");
  EXPECT_EQ(staff(other, t).ChangeSeq, 1);
  EXPECT_EQ(sequence(est), 3);

  for (const char* col : {"status",        "party_size",     "sector_id",    "priority",    "priority_requested",
                          "customer_name", "customer_phone", "consent_at",   "note",        "client_id",
                          "public_token",  "created_by",     "called_at",    "called_by",   "call_count",
                          "deadline_at",   "extended_at",    "coming_at",    "table_id",    "seated_at",
                          "closed_at",     "closed_by",      "close_reason", "erase_after", "erased_at"}) {
    const std::int64_t before = sequence(est);
    // Assigns the column to itself, so the value does not change and the sequence must still rise
    // by exactly one. As the statement goes past the store, the counting has to happen in the
    // database, by the column named in the update and not by comparing values.
    exec(std::string("UPDATE waitlist_entries SET ") + col + " = " + col + " WHERE id = " + wlNum(a.ID));
    EXPECT_EQ(sequence(est), before + 1) << col;
    EXPECT_EQ(column(a.ID, "change_seq"), wlNum(before + 1)) << col;
  }
  // Writes to these columns do not count as a change. `change_seq` belongs here because it holds
  // the result of the counting, so writing it must not be counted in turn.
  for (const char* col : {"service_date", "number", "source", "ahead_at_join", "created_at", "change_seq"}) {
    const std::int64_t before = sequence(est);
    exec(std::string("UPDATE waitlist_entries SET ") + col + " = " + col + " WHERE id = " + wlNum(a.ID));
    EXPECT_EQ(sequence(est), before) << col;
    EXPECT_EQ(column(a.ID, "change_seq"), wlNum(before)) << col;
  }

  const std::int64_t before = sequence(est);
  exec("DELETE FROM waitlist_entries WHERE id = " + wlNum(b.ID));
  // A deleted row can no longer carry a number of its own, so the sequence is the one place where
  // a page can see that something went away.
  EXPECT_EQ(sequence(est), before + 1);
  EXPECT_EQ(sequence(other), 1);
}

TEST_F(WaitlistStoreTest, TicketLinksFindEntriesOfAnyEstablishment) {
  const Time t = wlAt("2026-12-13T19:00:00.000Z");
  const store::WaitlistEntry mine = staff(est, t);
  const store::WaitlistEntry theirs = staff(other, t);
  EXPECT_EQ(store.waitlist.WaitlistEntryByToken(mine.PublicToken).ID, mine.ID);
  // The token is looked up without an establishment; the returned entry says which one it belongs
  // to.
  EXPECT_EQ(store.waitlist.WaitlistEntryByToken(theirs.PublicToken).EstablishmentID, other);
  EXPECT_EQ(wlOutcome([&] { store.waitlist.WaitlistEntryByToken(""); }), "not found");
  EXPECT_EQ(wlOutcome([&] { store.waitlist.WaitlistEntryByToken("no-such-link"); }), "not found");
  exec("UPDATE waitlist_entries SET public_token = NULL WHERE id = " + wlNum(mine.ID));
  EXPECT_EQ(wlOutcome([&] { store.waitlist.WaitlistEntryByToken(mine.PublicToken); }), "not found");
  // Asked again because a row with a null link now exists. That row reads back with an empty
  // token, yet searching for an empty token must not find it.
  EXPECT_EQ(wlOutcome([&] { store.waitlist.WaitlistEntryByToken(""); }), "not found");
}

// ---- snapshot and tables ----

TEST_F(WaitlistStoreTest, SnapshotListsOpenEntriesAndTheDaysHistory) {
  const Time now = wlAt("2026-12-13T20:00:00.000Z");
  const std::int64_t table = store.tables.CreateTable(est, "5").ID;
  store.waitlist.SetWaitlistMaxSize(est, 7);

  // The service day of this entry is over, but it has not been closed. Open entries are listed
  // whatever their day, or a group could wait unseen until housekeeping expires it.
  const store::WaitlistEntry yesterday = staff(est, wlAt("2026-12-12T23:00:00.000Z"));  // still open
  // Created first among today's groups but joined ten minutes after the next two, so the expected
  // order cannot come from the ids.
  const store::WaitlistEntry late = staff(est, now - minutes(20));
  const store::WaitlistEntry early = staff(est, now - minutes(30));
  const store::WaitlistEntry tied = staff(est, now - minutes(30));
  act(est, late.ID, "call", now - minutes(10), table);

  const store::WaitlistEntry oldClosed = staff(est, wlAt("2026-12-12T10:00:00.000Z"));
  // Closed on the previous service day, so it must appear neither among the open entries nor in
  // the day's history.
  act(est, oldClosed.ID, "cancel", wlAt("2026-12-12T11:00:00.000Z"));
  const store::WaitlistEntry seated = staff(est, now - hours(3));
  act(est, seated.ID, "seat", now - hours(2), table);
  const store::WaitlistEntry gaveUp = staff(est, now - hours(3));
  const store::WaitlistEntry cancelled = staff(est, now - hours(3));
  act(est, gaveUp.ID, "client_cancel", now - hours(1));
  act(est, cancelled.ID, "cancel", now - hours(1));
  staff(other, now - hours(1));

  const store::WaitlistSnapshot s = store.waitlist.WaitlistSnapshot(est, now, true);
  EXPECT_EQ(s.ServiceDate, "2026-12-13");
  EXPECT_EQ(s.Settings.WaitlistMaxSize, 7);
  EXPECT_TRUE(s.Settings.WaitlistEnabled);
  EXPECT_EQ(s.Queue.Watermark, sequence(est));
  std::vector<std::int64_t> open, history;
  for (const auto& e : s.Open) open.push_back(e.ID);
  for (const auto& e : s.History) history.push_back(e.ID);
  // Ordered by joining instant: yesterday's first, then the two that tie 30 minutes ago, by id,
  // and the latest last. Being called does not move a group out of its place.
  EXPECT_THAT(open, ElementsAre(yesterday.ID, early.ID, tied.ID, late.ID));
  // The most recently closed come first. `gaveUp` and `cancelled` closed at the same instant, and
  // the later id goes ahead; the seated one closed an hour earlier.
  EXPECT_THAT(history, ElementsAre(cancelled.ID, gaveUp.ID, seated.ID));
  ASSERT_EQ(s.Open.size(), 4u);
  EXPECT_EQ(s.Open[3].Status, WaitlistStatus::Called);
  EXPECT_EQ(s.Open[3].TableLabel, "5");
  ASSERT_EQ(s.History.size(), 3u);
  EXPECT_EQ(s.History[2].TableLabel, "5");

  const store::WaitlistSnapshot without = store.waitlist.WaitlistSnapshot(est, now, false);
  EXPECT_THAT(without.History, IsEmpty());
  EXPECT_EQ(without.Open.size(), 4u);
}

TEST_F(WaitlistStoreTest, PaceCountsSeatedWaitsBetweenOneMinuteAndFourHours) {
  const Time now = wlAt("2026-12-13T20:00:00.000Z");
  // A seated entry: seated at `seated` after waiting `wait` seconds.
  auto seat = [&](std::int64_t e, Time seated, int wait, int ahead, const std::string& status = "seated") {
    // Works back from the seating: the joining instant is `seated` minus the wait. The cancelled
    // row gets a seating instant too, so that it is left out for its status alone and not for a
    // missing value.
    insertEntry(e, stamp(seated - seconds(wait)),
                {{"status", wlSql(status)},
                 {"seated_at", wlSql(stamp(seated))},
                 {"closed_at", wlSql(stamp(seated))},
                 {"ahead_at_join", wlNum(ahead)}});
  };
  seat(est, now - minutes(30), 600, 2);                 // recent
  seat(est, now - hours(2), 61, 0);                     // recent, first of the window
  seat(est, now - minutes(10), 59, 0);                  // too short
  seat(est, now - hours(1), 14399, 1);                  // recent
  seat(est, now - minutes(20), 14401, 0);               // too long
  seat(est, now - hours(3), 1200, 3);                   // history only
  seat(est, now - days(30), 300, 0);                    // history, first of the window
  seat(est, now - days(30) - milliseconds(1), 300, 0);  // too old
  seat(est, now + minutes(1), 300, 0);                  // after now
  seat(est, now - minutes(5), 300, 0, "cancelled");     // not seated
  seat(other, now - minutes(5), 300, 0);                // another establishment

  WaitlistPaceInput p = store.waitlist.WaitlistSnapshot(est, now, false).Pace;
  // The recent window reaches back two hours and includes its edge. Waits of 600, 61 and 14399
  // seconds qualify; 59 and 14401 fall outside the allowed range of 60 to 14400.
  EXPECT_EQ(p.RecentSeated, 3);
  EXPECT_EQ(stamp(p.RecentFirst), stamp(now - hours(2)));
  EXPECT_EQ(p.HistorySeated, 5);
  // The history adds the waits of 1200 and 300 seconds from the 30-day window to the three recent
  // ones, 16560 in total. The value is floating point, so a small tolerance is allowed.
  EXPECT_NEAR(p.HistoryWaitSeconds, 600 + 61 + 14399 + 1200 + 300, 0.01);
  // Each seated group contributes the groups ahead of it plus one for its own place. With 2, 0, 1,
  // 3 and 0 ahead that gives 3, 1, 2, 4 and 1, together 11.
  EXPECT_EQ(p.HistoryPositions, 3 + 1 + 2 + 4 + 1);

  // Three hours on nobody was seated lately; the window of 30 days moved.
  p = store.waitlist.WaitlistSnapshot(est, now + hours(3), false).Pace;
  EXPECT_EQ(p.RecentSeated, 0);
  EXPECT_EQ(p.RecentFirst, Time{});
  // The figures are the same as before, but not the same rows. The entry at the far edge of the 30
  // days has dropped out, and the one seated a minute after the old `now` has come in; both waited
  // 300 seconds with nobody ahead.
  EXPECT_EQ(p.HistorySeated, 5);
  EXPECT_NEAR(p.HistoryWaitSeconds, 600 + 61 + 14399 + 1200 + 300, 0.01);
  EXPECT_EQ(p.HistoryPositions, 3 + 1 + 2 + 4 + 1);

  // Asked 60 days earlier, when the one seated entry of `other` still lies in the future. Empty
  // sums must come out as zeros and not as null or an error.
  p = store.waitlist.WaitlistSnapshot(other, now - days(60), false).Pace;
  EXPECT_EQ(p.RecentSeated, 0);
  EXPECT_EQ(p.HistorySeated, 0);
  EXPECT_EQ(p.HistoryWaitSeconds, 0.0);
  EXPECT_EQ(p.HistoryPositions, 0);
}

TEST_F(WaitlistStoreTest, TablesForSeatingByLabelWithBusyFlags) {
  const Sector varanda = store.establishments.CreateSector(est, "Varanda");
  const Sector theirs = store.establishments.CreateSector(other, "Salão");
  std::map<std::string, std::int64_t> t;
  // Created out of order on purpose: sorting by id or as plain text, where "10" comes ahead of
  // "2", would both give a wrong list.
  for (const char* label : {"10", "2", "1", "3", "4", "5"}) t[label] = store.tables.CreateTable(est, label).ID;
  store.tables.CreateTable(other, "0");
  exec("UPDATE tables SET active = 0 WHERE id = " + wlNum(t["4"]));
  exec("UPDATE tables SET deleted_at = '2026-01-01T00:00:00.000Z' WHERE id = " + wlNum(t["5"]));
  exec("UPDATE tables SET sector_id = " + wlNum(varanda.ID) + " WHERE id = " + wlNum(t["2"]));
  // Points a table at a sector of the other establishment, which the store's calls are not asked
  // to do here. The list must then show no sector name, so that a neighbour's name does not
  // appear.
  exec("UPDATE tables SET sector_id = " + wlNum(theirs.ID) + " WHERE id = " + wlNum(t["3"]));

  auto callOn = [&](const std::string& label, const std::string& status) {
    exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at) VALUES (" + wlNum(est) + ", " +
         wlNum(t[label]) + ", 'waiter', '" + status + "', '2026-12-13T19:00:00.000Z')");
  };
  auto orderOn = [&](const std::string& label, const std::string& status) {
    exec("INSERT INTO orders (establishment_id, table_id, status) VALUES (" + wlNum(est) + ", " + wlNum(t[label]) +
         ", '" + status + "')");
  };
  // Pending and acknowledged calls occupy a table, a finished one does not. In the same way a
  // ready order does, while delivered and cancelled ones leave table 2 free.
  callOn("1", "pending");
  callOn("2", "done");
  orderOn("2", "delivered");
  orderOn("2", "cancelled");
  callOn("3", "acknowledged");
  orderOn("10", "ready");

  std::vector<std::string> got;
  for (const WaitlistTable& w : store.waitlist.WaitlistTables(est)) {
    got.push_back(w.Label + "|" + (w.Busy ? "busy" : "free") + "|" + w.SectorName);
    if (w.Label == "2") {
      EXPECT_EQ(w.SectorID, varanda.ID);
    }
    if (w.Label == "1") {
      EXPECT_FALSE(w.SectorID);
      EXPECT_EQ(w.ID, t["1"]);
    }
  }
  EXPECT_THAT(got, ElementsAre("1|busy|", "2|free|Varanda", "3|busy|", "10|busy|"));

  // Orders in the kitchen make a table busy.
  for (const char* status : {"pending", "preparing"}) {
    // Clears the orders so that the new one is the sole cause. The call on table 2 is done and
    // does not count, so the flag depends on the order's status.
    exec("DELETE FROM orders");
    orderOn("2", status);
    bool busy = false;
    for (const WaitlistTable& w : store.waitlist.WaitlistTables(est)) {
      if (w.Label == "2") busy = w.Busy;
    }
    EXPECT_TRUE(busy) << status;
  }
}

// ---- housekeeping ----

TEST_F(WaitlistStoreTest, CalledPastDeadlineOnAnEarlierDayTimesOutOnce) {
  const store::WaitlistEntry e = staff(est, wlAt("2026-12-12T22:00:00.000Z"));
  // Calling sets a deadline from the settings. The test relies on it being set but not on its
  // length, and further down reads it back from the entry instead of computing it.
  const store::WaitlistEntry called = act(est, e.ID, "call", wlAt("2026-12-12T22:05:00.000Z"));
  ASSERT_TRUE(called.DeadlineAt);

  // Past the deadline and three and a half hours old on the next day: both
  // a timeout and a day-end target.
  const Time now = wlAt("2026-12-13T01:30:00.000Z");
  const WaitlistMaintenance m = store.waitlist.MaintainWaitlist(now);
  // The entry matches both the timeout and the end of the day, yet the establishment is named once
  // and no failure is reported. An attempt to close it a second time would meet an entry that is
  // already closed.
  EXPECT_THAT(m.Changed, ElementsAre(est));
  EXPECT_THAT(m.Failures, IsEmpty());
  const store::WaitlistEntry got = entry(est, e.ID);
  // The missed deadline decides, not the end of the day: the group is recorded as a no-show. With
  // the two steps in the other order it would have become expired.
  EXPECT_EQ(got.Status, WaitlistStatus::NoShow);
  EXPECT_EQ(got.CloseReason, "timeout");
  EXPECT_EQ(stamp(*got.ClosedAt), stamp(now));
  EXPECT_FALSE(got.DeadlineAt);
  // No person closed it, so the field stays empty, which tells a housekeeping timeout from a
  // no-show that staff recorded.
  EXPECT_FALSE(got.ClosedBy);

  // A called entry before its deadline stays.
  const store::WaitlistEntry fresh = staff(est, now);
  const store::WaitlistEntry freshCall = act(est, fresh.ID, "call", now);
  // Tests the edge from both sides: one millisecond ahead of the deadline nothing happens, and at
  // the deadline itself the entry is closed.
  EXPECT_THAT(store.waitlist.MaintainWaitlist(*freshCall.DeadlineAt - milliseconds(1)).Changed, IsEmpty());
  EXPECT_EQ(entry(est, fresh.ID).Status, WaitlistStatus::Called);
  EXPECT_THAT(store.waitlist.MaintainWaitlist(*freshCall.DeadlineAt).Changed, ElementsAre(est));
  EXPECT_EQ(entry(est, fresh.ID).Status, WaitlistStatus::NoShow);
}

TEST_F(WaitlistStoreTest, OpenEntriesExpireOnceTheirServiceDayIsOver) {
  setSettings(est, R"({"waitlist_enabled":true,"timezone":"America/Sao_Paulo"})");
  // As in the test of ticket numbers, the day now changes at 08:00 UTC. The instants below are
  // chosen around that edge.
  exec("UPDATE establishments SET day_start_hour = 5 WHERE id = " + wlNum(est));
  const store::WaitlistEntry e = staff(est, wlAt("2026-12-13T08:30:00.000Z"));  // 05:30 local
  ASSERT_EQ(e.ServiceDate, "2026-12-13");

  // Three hours old, but the service day is the same.
  EXPECT_THAT(store.waitlist.MaintainWaitlist(wlAt("2026-12-13T11:30:00.000Z")).Changed, IsEmpty());
  // More than 23 hours old and on a new calendar date, but a minute short of the new service day.
  // Age alone must not close an entry.
  EXPECT_THAT(store.waitlist.MaintainWaitlist(wlAt("2026-12-14T07:59:00.000Z")).Changed, IsEmpty());  // 04:59
  EXPECT_EQ(entry(est, e.ID).Status, WaitlistStatus::Waiting);

  // Joined at 02:01 local on the 14th, so on the 13th's service day.
  const store::WaitlistEntry night = staff(est, wlAt("2026-12-14T05:01:00.000Z"));
  ASSERT_EQ(night.ServiceDate, "2026-12-13");

  // 05:00 local on the 14th: the 13th is over.
  const WaitlistMaintenance m = store.waitlist.MaintainWaitlist(wlAt("2026-12-14T08:00:00.000Z"));
  // Both conditions are needed: the service day is over and the group joined at least three hours
  // ago. The morning group meets both.
  EXPECT_THAT(m.Changed, ElementsAre(est));
  EXPECT_THAT(m.Failures, IsEmpty());
  const store::WaitlistEntry got = entry(est, e.ID);
  EXPECT_EQ(got.Status, WaitlistStatus::Expired);
  EXPECT_EQ(got.CloseReason, "day_end");
  EXPECT_EQ(stamp(*got.ClosedAt), "2026-12-14T08:00:00.000Z");
  // The night group is 2 h 59 min old: not yet.
  EXPECT_EQ(entry(est, night.ID).Status, WaitlistStatus::Waiting);
  EXPECT_THAT(store.waitlist.MaintainWaitlist(wlAt("2026-12-14T08:01:00.000Z")).Changed, ElementsAre(est));
  // Exactly three hours after joining, so the minimum age is inclusive. It spares groups who
  // joined shortly before the change of day from being closed while still at the door.
  EXPECT_EQ(entry(est, night.ID).Status, WaitlistStatus::Expired);
}

TEST_F(WaitlistStoreTest, OnlyStateChangesAndErasureMarkAnEstablishment) {
  const Time t = wlAt("2026-12-13T12:00:00.000Z");  // erasure 30 minutes after closing
  const store::WaitlistEntry a1 = guest(est, t - hours(1));
  const store::WaitlistEntry a2 = guest(est, t - hours(1));
  const store::WaitlistEntry b = guest(other, t - hours(1));
  // Closing at 11:20 UTC makes the erasure due at 11:50, and the two others, closed at 11:21, are
  // due at 11:51. All three are past due at noon, while no link is near its twelve hours yet.
  act(est, a1.ID, "cancel", t - minutes(40));
  act(est, a2.ID, "cancel", t - minutes(39));
  act(other, b.ID, "client_cancel", t - minutes(39));

  // Erasure only: both establishments, each once, ascending.
  WaitlistMaintenance m = store.waitlist.MaintainWaitlist(t);
  // `est` had two entries erased and is still listed once.
  EXPECT_THAT(m.Changed, ElementsAre(est, other));
  EXPECT_THAT(m.Failures, IsEmpty());
  const store::WaitlistEntry erased = entry(est, a1.ID);
  EXPECT_EQ(erased.Status, WaitlistStatus::Cancelled);
  EXPECT_EQ(erased.Name, "");
  EXPECT_EQ(erased.Phone, "");
  EXPECT_EQ(erased.Note, "");
  EXPECT_FALSE(erased.ConsentAt);
  // The due time is cleared together with the data and replaced by the instant of erasure, so the
  // next run does not pick the entry up again.
  EXPECT_FALSE(erased.EraseAfter);
  EXPECT_EQ(stamp(*erased.ErasedAt), stamp(t));
  // The link outlives the personal data: the guest can still open the ticket after name and phone
  // are gone.
  EXPECT_EQ(erased.PublicToken, a1.PublicToken);
  EXPECT_THAT(store.waitlist.MaintainWaitlist(t).Changed, IsEmpty());

  // Link revocation only: a1 closed 12 h ago, a2 11 h 59 min ago.
  m = store.waitlist.MaintainWaitlist(t + hours(11) + minutes(20));
  // At 23:20 UTC `a1` has been closed for exactly twelve hours and loses its link, while `a2`
  // lacks a minute. Revoking does not put an establishment on the list, so the list stays empty
  // although a row was written.
  EXPECT_THAT(m.Changed, IsEmpty());
  EXPECT_EQ(column(a1.ID, "public_token"), "NULL");
  EXPECT_EQ(column(a2.ID, "public_token"), a2.PublicToken);
  EXPECT_EQ(wlOutcome([&] { store.waitlist.WaitlistEntryByToken(a1.PublicToken); }), "not found");
  EXPECT_EQ(store.waitlist.WaitlistEntryByToken(a2.PublicToken).ID, a2.ID);
  EXPECT_THAT(store.waitlist.MaintainWaitlist(t + hours(11) + minutes(21)).Changed, IsEmpty());
  EXPECT_EQ(column(a2.ID, "public_token"), "NULL");
  EXPECT_EQ(column(b.ID, "public_token"), "NULL");

  // Counters only: rows of service days before the UTC date a week ago go.
  exec("INSERT INTO waitlist_counters (establishment_id, service_date, value) VALUES (" + wlNum(est) +
       ", '2026-12-05', 4), (" + wlNum(est) + ", '2026-12-06', 3), (" + wlNum(other) + ", '2025-01-01', 8)");
  m = store.waitlist.MaintainWaitlist(t + hours(11) + minutes(22));  // a week ago is 6 December
  EXPECT_THAT(m.Changed, IsEmpty());
  EXPECT_THAT(m.Failures, IsEmpty());
  // The 5th is older than the cutoff and goes, the 6th is the cutoff itself and stays. Today's
  // rows remain, which they must: without them the next ticket would start at 1 again and repeat a
  // number already given out.
  EXPECT_EQ(counters(), wlNum(est) + "|2026-12-06|3;" + wlNum(est) + "|2026-12-13|2;" + wlNum(other) + "|2026-12-13|1");
}

// ---- purge ----

TEST_F(WaitlistStoreTest, PurgeDeletesClosedEntriesPastTheHistoryMonths) {
  // Zero months means that history is kept without limit. It is set for both first, then raised
  // for `est`, so `other` serves as the control.
  exec("UPDATE establishments SET history_months = 0");
  exec("UPDATE establishments SET history_months = 3 WHERE id = " + wlNum(est));
  // 31 May minus three months is 31 February, which is 3 March.
  const Time now = wlAt("2026-05-31T12:00:00.000Z");
  // One minute ahead of the cutoff at 12:00 on 3 March, so it goes. The rows carry no closing
  // instant, so age is measured from joining.
  const std::int64_t seated = insertEntry(est, "2026-03-03T11:59:00.000Z", {{"status", "'seated'"}});
  const std::int64_t waiting = insertEntry(est, "2026-03-03T11:59:00.000Z");
  const std::int64_t called = insertEntry(est, "2025-01-01T00:00:00.000Z", {{"status", "'called'"}});
  // Exactly at the cutoff and kept: the comparison is strict.
  const std::int64_t atCutoff = insertEntry(est, "2026-03-03T12:00:00.000Z", {{"status", "'cancelled'"}});
  // Shows which way the month arithmetic goes. With a cutoff clamped to 28 February this row would
  // be kept; because the three surplus days run over into 3 March, it is deleted.
  const std::int64_t firstOfMarch = insertEntry(est, "2026-03-01T00:00:00.000Z", {{"status", "'cancelled'"}});
  const std::int64_t noShow = insertEntry(est, "2025-01-01T00:00:00.000Z", {{"status", "'no_show'"}});
  const std::int64_t expired = insertEntry(est, "2025-01-01T00:00:00.000Z", {{"status", "'expired'"}});
  const std::int64_t keptForever = insertEntry(other, "2020-01-01T00:00:00.000Z", {{"status", "'seated'"}});

  EXPECT_THAT(store.waitlist.PurgeWaitlist(now), IsEmpty());
  EXPECT_FALSE(exists(seated));
  EXPECT_TRUE(exists(waiting));
  // Open entries stay however old they are; closing them belongs to the per-minute housekeeping,
  // and the purge leaves them to it.
  EXPECT_TRUE(exists(called));
  EXPECT_TRUE(exists(atCutoff));
  EXPECT_FALSE(exists(firstOfMarch));
  EXPECT_FALSE(exists(noShow));
  EXPECT_FALSE(exists(expired));
  EXPECT_TRUE(exists(keptForever));
}

TEST_F(WaitlistStoreTest, PurgeGoesOnPastAFailedEstablishment) {
  exec("UPDATE establishments SET history_months = 3");
  const Time now = wlAt("2026-05-31T12:00:00.000Z");
  const std::int64_t mine = insertEntry(est, "2025-01-01T00:00:00.000Z", {{"status", "'seated'"}});
  const std::int64_t theirs = insertEntry(other, "2025-01-01T00:00:00.000Z", {{"status", "'seated'"}});
  // Fires for rows of `est` alone, so the purge fails for one establishment and the other has to
  // be handled in its own transaction.
  exec("CREATE TEMP TRIGGER refuse_purge BEFORE DELETE ON waitlist_entries WHEN OLD.establishment_id = " + wlNum(est) +
       " BEGIN SELECT RAISE(ABORT, 'injected'); END");

  const std::vector<WaitlistPurgeFailure> failed = store.waitlist.PurgeWaitlist(now);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].EstablishmentID, est);
  EXPECT_FALSE(failed[0].Error.empty());
  EXPECT_TRUE(exists(mine));
  // The deletion for `other` was saved despite the failure for `est`. The failed row is still
  // there and is removed by the next run once the trigger is gone, so no bookkeeping is needed for
  // a retry.
  EXPECT_FALSE(exists(theirs));

  exec("DROP TRIGGER refuse_purge");
  EXPECT_THAT(store.waitlist.PurgeWaitlist(now), IsEmpty());
  EXPECT_FALSE(exists(mine));
}

// ---- report ----

struct WaitlistReportRow {
  std::string status, reason, source;
  int party;
  std::string created;
  std::optional<double> wait;  // seconds to the seating; none without a seating instant
};

// The cases share one establishment and their rows pile up, so each case needs a day of its own;
// two on the same date would count each other's entries. The initialisers are positional: a number
// added or moved here must be moved in each case as well.
struct WaitlistReportCase {
  std::string name;
  std::string day;  // the period is this UTC day
  std::vector<WaitlistReportRow> rows;
  std::int64_t seated, gaveUp, staffCancelled, noShow, expired, open, fromQR, people;
  std::optional<double> avg, p90, max;
};

TEST_F(WaitlistStoreTest, ReportCountsAndWaits) {
  auto seatedRow = [](const std::string& created, double wait, const std::string& source = "qr") {
    return WaitlistReportRow{"seated", "", source, 2, created, wait};
  };
  std::vector<WaitlistReportRow> ten;
  // Deliberately unsorted, since a percentile taken in stored order would be wrong. Sorted they
  // run from 60 to 600 in steps of 60: the sum is 3300, so the average is 330, and the 90th
  // percentile is the ninth of ten values, 540.
  const int waits[] = {600, 60, 540, 120, 480, 180, 420, 240, 360, 300};
  for (int i = 0; i < 10; ++i) {
    // Places one group in each hour from 10:00 to 19:00 and alternates the source, which gives
    // five from QR. Ten groups of two make the 20 people.
    ten.push_back(seatedRow("2026-11-01T1" + std::to_string(i) + ":00:00.000Z", waits[i], i % 2 ? "qr" : "staff"));
  }
  const std::vector<WaitlistReportCase> cases = {
      {"ten waits", "2026-11-01", ten, 10, 0, 0, 0, 0, 0, 5, 20, 330.0, 540.0, 600.0},
      {"one wait",
       "2026-11-02",
       {seatedRow("2026-11-02T10:00:00.000Z", 90.25), {"cancelled", "client", "qr", 3, "2026-11-02T11:00:00.000Z", {}}},
       1,
       1,
       0,
       0,
       0,
       0,
       2,
       5,
       90.25,
       90.25,
       90.25},
      {"no seated entry",
       "2026-11-03",
       {{"cancelled", "client", "qr", 1, "2026-11-03T10:00:00.000Z", {}},
        {"cancelled", "staff", "staff", 2, "2026-11-03T10:01:00.000Z", {}},
        {"no_show", "timeout", "qr", 3, "2026-11-03T10:02:00.000Z", {}},
        {"no_show", "manual", "staff", 4, "2026-11-03T10:03:00.000Z", {}},
        {"expired", "day_end", "qr", 5, "2026-11-03T10:04:00.000Z", {}},
        {"waiting", "", "qr", 6, "2026-11-03T10:05:00.000Z", {}},
        {"called", "", "staff", 7, "2026-11-03T10:06:00.000Z", {}}},
       0,
       1,
       1,
       2,
       1,
       2,
       4,
       28,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"seated without a seating instant, and one seated before joining",
       "2026-11-04",
       {{"seated", "", "staff", 2, "2026-11-04T10:00:00.000Z", {}},
        {"seated", "", "staff", 2, "2026-11-04T11:00:00.000Z", -5.0}},
       2,
       0,
       0,
       0,
       0,
       0,
       0,
       4,
       0.0,
       0.0,
       0.0},
  };

  for (const WaitlistReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const WaitlistReportRow& r : c.rows) {
      std::map<std::string, std::string> cols = {{"status", wlSql(r.status)},
                                                 {"close_reason", wlSql(r.reason)},
                                                 {"source", wlSql(r.source)},
                                                 {"party_size", wlNum(r.party)}};
      if (r.wait) {
        // The offset is rounded down to milliseconds, the precision of stored instants. The waits
        // used here fit exactly: 90.25 seconds become 90250.
        const Time seated = wlAt(r.created) + milliseconds(static_cast<std::int64_t>(*r.wait * 1000));
        cols["seated_at"] = wlSql(stamp(seated));
      }
      insertEntry(est, r.created, cols);
    }
    const Time from = wlAt(c.day + "T00:00:00.000Z");
    // The period is half-open, from midnight up to but not including the next midnight. No zone
    // means UTC.
    const store::WaitlistReport got = store.waitlist.WaitlistReport(est, from, from + days(1), std::nullopt);
    const std::int64_t total = static_cast<std::int64_t>(c.rows.size());
    EXPECT_EQ(got.Total, total);
    EXPECT_EQ(got.Seated, c.seated);
    EXPECT_EQ(got.ClientGaveUp, c.gaveUp);
    EXPECT_EQ(got.StaffCancelled, c.staffCancelled);
    EXPECT_EQ(got.NoShow, c.noShow);
    EXPECT_EQ(got.Expired, c.expired);
    EXPECT_EQ(got.Open, c.open);
    EXPECT_EQ(got.FromQR, c.fromQR);
    EXPECT_EQ(got.FromStaff, total - c.fromQR);
    EXPECT_EQ(got.People, c.people);
    // The six outcomes must add up to the total, so an entry with an unforeseen status or reason
    // would show up here even if each expected figure were right.
    EXPECT_EQ(got.Seated + got.ClientGaveUp + got.StaffCancelled + got.NoShow + got.Expired + got.Open, got.Total);
    // Presence is compared apart from the value. The conditions further down merely avoid reading
    // an empty optional; a missing figure has already failed here.
    EXPECT_EQ(got.AvgWaitSeconds.has_value(), c.avg.has_value());
    EXPECT_EQ(got.P90WaitSeconds.has_value(), c.p90.has_value());
    EXPECT_EQ(got.MaxWaitSeconds.has_value(), c.max.has_value());
    if (got.AvgWaitSeconds && c.avg) {
      EXPECT_NEAR(*got.AvgWaitSeconds, *c.avg, 1e-6);
    }
    if (got.P90WaitSeconds && c.p90) {
      EXPECT_NEAR(*got.P90WaitSeconds, *c.p90, 1e-6);
    }
    if (got.MaxWaitSeconds && c.max) {
      EXPECT_NEAR(*got.MaxWaitSeconds, *c.max, 1e-6);
    }
  }
}

TEST_F(WaitlistStoreTest, ReportHoursFollowTheZoneAndThePeriod) {
  // Joined at 23:30 and seated at 01:10 UTC, a wait of 100 minutes. Three hours behind, that is
  // 20:30 and 22:10, so the zone moves both the hours and the date.
  insertEntry(est, "2026-12-13T23:30:00.000Z", {{"status", "'seated'"}, {"seated_at", "'2026-12-14T01:10:00.000Z'"}});
  insertEntry(est, "2026-12-13T12:00:00.000Z");  // the first instant of the period
  insertEntry(est, "2026-12-14T03:00:00.000Z");  // the end of the period: outside
  insertEntry(other, "2026-12-13T23:30:00.000Z");
  const Time from = wlAt("2026-12-13T12:00:00.000Z");
  const Time to = wlAt("2026-12-14T03:00:00.000Z");

  std::array<std::int64_t, 24> joins{}, seatings{};
  // Indices are local hours: 20 for the group that joined at 20:30, 9 for the one at noon UTC, and
  // 22 for the seating.
  joins[20] = 1;
  joins[9] = 1;
  seatings[22] = 1;
  // A fixed offset and a named zone must agree, as São Paulo is three hours behind UTC in
  // December. This covers both kinds of zone with one set of expectations.
  for (const auto& zone : {std::optional<timezone::Zone>(timezone::Zone::Fixed("-03", -3 * 3600)),
                           timezone::Zone::Load("America/Sao_Paulo")}) {
    // Loading a zone by name can come back empty, and the loop reads through the optional, so the
    // test has to stop here in that case.
    ASSERT_TRUE(zone);
    const store::WaitlistReport r = store.waitlist.WaitlistReport(est, from, to, zone);
    EXPECT_EQ(r.Total, 2) << zone->Name();
    EXPECT_EQ(r.ByHour, joins) << zone->Name();
    EXPECT_EQ(r.SeatedByHour, seatings) << zone->Name();
  }

  joins = {};
  seatings = {};
  joins[23] = 1;
  joins[12] = 1;
  seatings[1] = 1;
  // The same entries without a zone fall into the UTC hours 23, 12 and 1. The totals do not depend
  // on the zone, only the spread over the hours does.
  const store::WaitlistReport utc = store.waitlist.WaitlistReport(est, from, to, std::nullopt);
  EXPECT_EQ(utc.ByHour, joins);
  EXPECT_EQ(utc.SeatedByHour, seatings);
  ASSERT_TRUE(utc.MaxWaitSeconds);
  EXPECT_NEAR(*utc.MaxWaitSeconds, 6000, 1e-6);
}

// ---- the mend: one failed target does not undo the others ----

TEST_F(WaitlistStoreTest, FailedEntryChangesAreRolledBackAlone) {
  const Time now = wlAt("2026-12-13T12:00:00.000Z");
  const store::WaitlistEntry broken = staff(est, now - hours(1));
  const store::WaitlistEntry due = staff(est, now - hours(1));
  const store::WaitlistEntry spoiled = staff(est, now - hours(1));
  // Called half an hour ago, so the deadlines have passed and the three are due for a timeout.
  // They sit in the same establishment, which shows that roll-back works per entry and not per
  // establishment.
  for (std::int64_t id : {broken.ID, due.ID, spoiled.ID}) act(est, id, "call", now - minutes(30));
  // Unreadable before the change: the load fails.
  exec("UPDATE waitlist_entries SET created_at = 'garbage' WHERE id = " + wlNum(broken.ID));
  // Unreadable only after its change was saved: the reload fails, and only
  // rolling the target back undoes the saved timeout.
  exec("CREATE TEMP TRIGGER spoil_after_save AFTER UPDATE OF status ON waitlist_entries WHEN NEW.id = " +
       wlNum(spoiled.ID) +
       " AND NEW.status = 'no_show' BEGIN UPDATE waitlist_entries SET consent_at = 'garbage' WHERE id = NEW.id; END");
  // Both entries of `other` are from the previous service day and due to expire; the trigger below
  // blocks the second. One success and one failure in the same step are needed to see that they
  // are kept apart.
  const std::int64_t stale = insertEntry(other, "2026-12-12T20:00:00.000Z");
  const std::int64_t blocked = insertEntry(other, "2026-12-12T21:00:00.000Z");
  exec(
      "CREATE TEMP TRIGGER refuse_expiry BEFORE UPDATE ON waitlist_entries WHEN NEW.status = 'expired' AND "
      "OLD.id = " +
      wlNum(blocked) + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const std::int64_t erasable = insertEntry(est, "2026-12-13T09:00:00.000Z",
                                            {{"status", "'cancelled'"},
                                             {"close_reason", "'staff'"},
                                             {"closed_at", "'2026-12-13T11:00:00.000Z'"},
                                             {"customer_name", "'Ana'"},
                                             {"erase_after", "'2026-12-13T11:30:00.000Z'"}});
  // Recorded after the damage has been done and before housekeeping runs, so that the comparison
  // covers just what the run itself leaves behind.
  const std::string brokenBefore = state(broken.ID);
  const std::string spoiledBefore = state(spoiled.ID);
  const std::string blockedBefore = state(blocked);

  const WaitlistMaintenance m = store.waitlist.MaintainWaitlist(now);
  // Three different points of failure, loading, reloading and saving, are reported the same way,
  // with the entry's id and the step that was being carried out.
  EXPECT_EQ(failures(m), wlSorted({wlNum(est) + "|" + wlNum(broken.ID) + "|timeout",
                                   wlNum(est) + "|" + wlNum(spoiled.ID) + "|timeout",
                                   wlNum(other) + "|" + wlNum(blocked) + "|expire"}));
  // Both are listed because each also had a change that succeeded: `due` and the erasure in `est`,
  // `stale` in `other`. Failed entries must not keep pages from hearing about the rest.
  EXPECT_THAT(m.Changed, ElementsAre(est, other));
  EXPECT_EQ(state(broken.ID), brokenBefore);
  EXPECT_EQ(state(spoiled.ID), spoiledBefore);
  // The trigger wrote this column after the status had been saved. That it is null again shows the
  // roll-back reached the trigger's write too, which `state()` does not cover.
  EXPECT_EQ(column(spoiled.ID, "consent_at"), "NULL");
  EXPECT_EQ(state(blocked), blockedBefore);
  EXPECT_EQ(column(due.ID, "status") + column(due.ID, "close_reason"), "no_showtimeout");
  EXPECT_EQ(column(stale, "status") + column(stale, "close_reason"), "expiredday_end");
  // The erasure still ran after the earlier failures: the name is empty and the instant is that of
  // the run.
  EXPECT_EQ(column(erasable, "customer_name") + "|" + column(erasable, "erased_at"), "|2026-12-13T12:00:00.000Z");
}

// A failure injected into one set-based step of the housekeeping.
struct WaitlistStepFault {
  // Must match the step name that the store reports, because it is compared with the failure and
  // also selects which expectations apply.
  std::string step;
  std::string trigger;
};

// Adds the parameter to the ordinary fixture, so one body runs once for each broken step, on a
// fresh setup.
class WaitlistStepFaultTest : public WaitlistStoreTest, public ::testing::WithParamInterface<WaitlistStepFault> {};

TEST_P(WaitlistStepFaultTest, FailedStepIsRolledBackAlone) {
  const Time now = wlAt("2026-12-13T12:00:00.000Z");
  // Times out in this run, so its erasure is due only half an hour later. It therefore does not
  // depend on the broken step, and keeps `est` on the list of changes in each variant.
  const store::WaitlistEntry due = guest(est, now - hours(1));  // erasure 30 minutes after its timeout
  act(est, due.ID, "call", now - minutes(30));
  const std::int64_t erasable = insertEntry(other, "2026-12-13T09:00:00.000Z",
                                            {{"status", "'cancelled'"},
                                             {"close_reason", "'client'"},
                                             {"closed_at", "'2026-12-13T11:00:00.000Z'"},
                                             {"customer_name", "'Bia'"},
                                             {"erase_after", "'2026-12-13T11:59:00.000Z'"}});
  // Closed thirteen hours ago, so its link is due. It is already marked as erased, which keeps it
  // out of the erasure step and leaves revoking as the one thing to do.
  const std::int64_t revocable = insertEntry(other, "2026-12-12T20:00:00.000Z",
                                             {{"status", "'seated'"},
                                              {"seated_at", "'2026-12-12T22:00:00.000Z'"},
                                              {"closed_at", "'2026-12-12T23:00:00.000Z'"},
                                              {"erased_at", "'2026-12-12T23:30:00.000Z'"},
                                              {"public_token", "'old-link'"}});
  exec("INSERT INTO waitlist_counters (establishment_id, service_date, value) VALUES (" + wlNum(other) +
       ", '2026-12-01', 9)");
  exec(GetParam().trigger);

  const WaitlistMaintenance m = store.waitlist.MaintainWaitlist(now);
  const std::string& step = GetParam().step;
  // A step that works on a set of rows has no single target, hence the two zeros. There must be
  // this one failure and no other.
  EXPECT_EQ(failures(m), std::vector<std::string>{"0|0|" + step});
  // `other` has no change that counts except its erasure. When that step fails it drops off the
  // list, while failures in revoking or counters make no difference to it.
  if (step == "erase") {
    EXPECT_THAT(m.Changed, ElementsAre(est));
  } else {
    EXPECT_THAT(m.Changed, ElementsAre(est, other));
  }
  EXPECT_EQ(column(due.ID, "status") + column(due.ID, "close_reason"), "no_showtimeout");
  EXPECT_EQ(column(erasable, "customer_name"), step == "erase" ? "Bia" : "");
  // A failed erasure must leave the due time standing, since that is what lets the next run try
  // again.
  EXPECT_EQ(column(erasable, "erase_after"), step == "erase" ? "2026-12-13T11:59:00.000Z" : "NULL");
  EXPECT_EQ(column(revocable, "public_token"), step == "revoke links" ? "old-link" : "NULL");
  // The old counter row survives just in the variant where deleting it is refused. Together with
  // the checks above, this shows that steps before and after the broken one still take effect.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM waitlist_counters WHERE service_date = '2026-12-01'"),
            step == "counters" ? 1 : 0);
}

// The triggers are narrow so that each hits one step alone. The one for erasure demands that the
// mark goes from null to a value, so an edit that clears the mark or a save that leaves it null
// passes.
INSTANTIATE_TEST_SUITE_P(
    WaitlistSteps, WaitlistStepFaultTest,
    ::testing::Values(
        WaitlistStepFault{
            "erase",
            "CREATE TEMP TRIGGER refuse_step BEFORE UPDATE OF erased_at ON waitlist_entries WHEN NEW.erased_at "
            "IS NOT NULL AND OLD.erased_at IS NULL BEGIN SELECT RAISE(ABORT, 'injected'); END"},
        WaitlistStepFault{"revoke links",
                          "CREATE TEMP TRIGGER refuse_step BEFORE UPDATE OF public_token ON waitlist_entries WHEN "
                          "NEW.public_token IS NULL BEGIN SELECT RAISE(ABORT, 'injected'); END"},
        WaitlistStepFault{
            "counters",
            "CREATE TEMP TRIGGER refuse_step BEFORE DELETE ON waitlist_counters BEGIN SELECT RAISE(ABORT, "
            "'injected'); END"}),
    [](const ::testing::TestParamInfo<WaitlistStepFault>& info) {
      std::string name = info.param.step;
      // Test names may hold just letters, digits and underscores, so "revoke links" becomes
      // `revoke_links`.
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

}  // namespace
}  // namespace corvanel::store::sqlite
