/*
 * Checks the entry rules by table: text cleaning first, then join and edit normalisation, then the
 * entry's state machine. A check that may refuse runs inside CodeOf, which turns the thrown
 * refusal into a text, so one table can hold passing and refused rows. Builders make a valid input
 * or an entry in a given status, and a row changes just the fields it is about. State tests pass a
 * fixed instant and service date to Apply, so no result depends on the clock. Where a refusal must
 * change nothing, Fields compares the entry with a copy taken beforehand.
 */
#include "waitlist/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>

#include "store/errors.h"
#include "store/instant.h"

namespace corvanel::waitlist {
namespace {

using namespace std::chrono_literals;
using std::nullopt;
using store::WaitlistAction;
using store::WaitlistEntry;
using store::WaitlistInput;
using store::WaitlistStatus;

Time At(std::string_view text) { return store::ParseInstant(text).value(); }

// The count n is in pieces, not bytes: a two-byte letter repeated 60 times gives 120 bytes. With n
// of 0 or less the result is empty.
std::string Repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// The refusal code of `f`: "" when it passes, "conflict" for store::Conflict.
std::string CodeOf(const std::function<void()>& f) {
  // Only the two refusal types are turned into texts. Any other exception leaves CodeOf and fails
  // the test, so an unexpected error cannot pass for a refusal.
  try {
    f();
  } catch (const store::WaitlistError& e) {
    return e.Code;
  } catch (const store::Conflict&) {
    return "conflict";
  }
  return "";
}

// Every stored field of an entry, to see that a refused action left it alone.
auto Fields(const WaitlistEntry& e) {
  // The tuple holds references, not copies, so both entries must outlive the comparison, and
  // "before" has to be a real copy of the entry. The list is kept by hand: a field added to the
  // entry is compared only once it is named here too.
  return std::tie(e.ID, e.EstablishmentID, e.ServiceDate, e.Number, e.PublicToken, e.Status, e.Source, e.PartySize,
                  e.SectorID, e.SectorName, e.Priority, e.PriorityRequested, e.Name, e.Phone, e.ConsentAt, e.Note,
                  e.ClientID, e.AheadAtJoin, e.CreatedAt, e.CreatedBy, e.CalledAt, e.CalledBy, e.CallCount,
                  e.DeadlineAt, e.ExtendedAt, e.ComingAt, e.TableID, e.TableLabel, e.SeatedAt, e.ClosedAt, e.ClosedBy,
                  e.CloseReason, e.EraseAfter, e.ErasedAt, e.ChangeSeq);
}

TEST(WaitlistStatus, TextsRoundTrip) {
  // The third member is what store::Open must answer: only waiting and called count as open, the
  // four others as closed.
  const std::vector<std::tuple<WaitlistStatus, std::string_view, bool>> cases = {
      {WaitlistStatus::Waiting, "waiting", true}, {WaitlistStatus::Called, "called", true},
      {WaitlistStatus::Seated, "seated", false},  {WaitlistStatus::Cancelled, "cancelled", false},
      {WaitlistStatus::NoShow, "no_show", false}, {WaitlistStatus::Expired, "expired", false},
  };
  for (const auto& [status, text, open] : cases) {
    EXPECT_EQ(store::StatusText(status), text);
    EXPECT_EQ(store::ParseWaitlistStatus(text), status) << text;
    EXPECT_EQ(store::Open(status), open) << text;
  }
  // Parsing is exact: a capital letter or a lost underscore gives nullopt, not the nearest status.
  // "open" describes a status but is not the text of one.
  for (std::string_view bad : {"", "Waiting", "noshow", "open"}) EXPECT_EQ(store::ParseWaitlistStatus(bad), nullopt);
}

// ---- texts ----

TEST(CleanText, WhiteSpaceControlsAndLength) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because the NUL row needs its fourth character kept;
    // that row passes the length 4 explicitly for the same reason.
    std::string in;
    std::size_t largest;
    std::string out;  // checked only when acceptable
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty", "", 5, "", true},
      {"only white space", " \t\n\u00a0 ", 5, "", true},
      {"run of spaces and a tab", "  Ana \t Maria  ", 60, "Ana Maria", true},
      {"no-break space and next line", "Ana\u00a0\u0085Maria", 60, "Ana Maria", true},
      {"wide spaces at the ends", "\u3000Ana\u2003", 60, "Ana", true},
      {"line breaks become spaces", "a\r\nb\vc\fd", 60, "a b c d", true},
      {"bell", "Ana\aMaria", 60, "", false},
      {"NUL", std::string("Ana\0", 4), 60, "", false},
      {"unit separator is not white space",
       "a\x1f"
       "b",
       60, "", false},
      {"DEL",
       "a\x7f"
       "b",
       60, "", false},
      {"C1 control", "a\u009fb", 60, "", false},
      {"C1 control U+0080", "a\u0080b", 60, "", false},
      {"U+00A1 is not a control", "\u00a1Hola!", 60, "\u00a1Hola!", true},
      {"not UTF-8", "Jo\xe3o", 60, "", false},
      {"truncated sequence", "a\xc3", 60, "", false},
      {"length in code points, at the limit", "A\u00e7\u00e3o", 4, "A\u00e7\u00e3o", true},
      {"length in code points, one over", "A\u00e7\u00e3o", 3, "", false},
      {"collapsed space counts once", "ab \t\t cd", 5, "ab cd", true},
      {"trimmed ends do not count", "   abcde   ", 5, "abcde", true},
  };
  for (const auto& c : cases) {
    auto [out, ok] = cleanText(c.in, c.largest);
    EXPECT_EQ(ok, c.ok) << c.name;
    // The text that comes with a refusal is left unchecked, so callers get no promise about it.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.name;
    }
  }
}

TEST(NormalizeContact, NamePhoneAndConsent) {
  const std::string name60 = Repeat("\u00e1", 60);  // 120 bytes, 60 code points
  struct Case {
    const char* name;
    std::string inName, inPhone;
    bool consent;
    std::string code, outName, outPhone;
  };
  // A name or phone of white space alone counts as not given and therefore needs no consent. For
  // the phone, signs, blanks and the leading +55 are dropped and 11 digits must remain: "+55 11
  // 98765.4321" gives 11987654321, while 1132654321 has only 10 and is refused. The last two rows
  // have two faults each and show that the format is judged before consent.
  const std::vector<Case> cases = {
      {"nothing given", "", "", false, "", "", ""},
      {"only white space", " \t ", " \u00a0", false, "", "", ""},
      {"name cleaned", "  Ana \t Maria ", "", true, "", "Ana Maria", ""},
      {"60 code points", name60, "", true, "", name60, ""},
      {"61 code points", name60 + "a", "", true, "contact", "", ""},
      {"control in name", "Ana\aMaria", "", true, "contact", "", ""},
      {"phone with signs", "", "(11) 98765-4321", true, "", "", "11987654321"},
      {"phone with country code and blanks around", "Ana", " +55 11 98765.4321\t", true, "", "Ana", "11987654321"},
      {"phone with a letter", "", "1198765432x", true, "contact", "", ""},
      {"landline", "", "1132654321", true, "contact", "", ""},
      {"phone without name or consent", "", "11987654321", false, "consent", "", ""},
      {"name without consent", "Ana", "", false, "consent", "", ""},
      {"bad name before missing consent", Repeat("a", 61), "", false, "contact", "", ""},
      {"bad phone before missing consent", "Ana", "123", false, "contact", "", ""},
  };
  for (const auto& c : cases) {
    // Declared outside the lambda because CodeOf takes a function without a result. It is assigned
    // only when the call returns, so it is read only for rows that expect no code.
    std::pair<std::string, std::string> got;
    EXPECT_EQ(CodeOf([&] { got = NormalizeContact(c.inName, c.inPhone, c.consent); }), c.code) << c.name;
    if (c.code.empty()) {
      EXPECT_EQ(got.first, c.outName) << c.name;
      EXPECT_EQ(got.second, c.outPhone) << c.name;
    }
  }
}

// ---- joins and edits ----

WaitlistInput QR() { return WaitlistInput{.Source = "qr", .PartySize = 2, .ClientID = "browser-1"}; }
// Staff joins carry the creating user and QR joins the client id; each kind loses the other's
// field when normalised.
WaitlistInput Staff() { return WaitlistInput{.Source = "staff", .PartySize = 2, .CreatedBy = 7}; }

// The input is taken by value, so a row edits its own copy and the builder's result can be built
// anew for the next. The edit is a template parameter so that generic lambdas with auto& can be
// passed.
template <class F>
WaitlistInput With(WaitlistInput in, F edit) {
  edit(in);
  return in;
}

// Only the priority switch is set; the policy's other fields keep their defaults, so rows that
// depend on the largest party use a policy of their own.
Policy PriorityOn() { return Policy{.PriorityEnabled = true}; }
Policy PriorityOff() { return Policy{.PriorityEnabled = false}; }

TEST(NormalizeInput, Refusals) {
  struct Case {
    const char* name;
    WaitlistInput in;
    Policy policy;
    std::string code;
  };
  // The low limit of 4 separates the two sources: a QR party of 5 is refused, while staff may
  // still enter 99 under the same policy.
  const Policy party4{.MaxPartySize = 4, .PriorityEnabled = true};
  // "invalid" stands for two checks at different places: an unknown source is found first of all,
  // a bad note only after priority and before the contact. The rows with two faults pin this
  // order, since only the first code is reported. Source texts are case-sensitive, so "QR" is
  // unknown. A QR priority of 3 passes even with priority off, because the value is dropped before
  // it could be judged.
  const std::vector<Case> cases = {
      {"unknown source", With(Staff(), [](auto& i) { i.Source = "QR"; }), PriorityOn(), "invalid"},
      {"empty source", With(Staff(), [](auto& i) { i.Source = ""; }), PriorityOn(), "invalid"},
      {"qr at the largest party", With(QR(), [](auto& i) { i.PartySize = 4; }), party4, ""},
      {"qr above the largest party", With(QR(), [](auto& i) { i.PartySize = 5; }), party4, "party_size"},
      {"qr of 0 people", With(QR(), [](auto& i) { i.PartySize = 0; }), party4, "party_size"},
      {"staff of 99 whatever the policy", With(Staff(), [](auto& i) { i.PartySize = 99; }), party4, ""},
      {"staff of 100", With(Staff(), [](auto& i) { i.PartySize = 100; }), party4, "party_size"},
      {"staff of 0 people", With(Staff(), [](auto& i) { i.PartySize = 0; }), party4, "party_size"},
      {"staff of -1 people", With(Staff(), [](auto& i) { i.PartySize = -1; }), party4, "party_size"},
      {"sector 1", With(Staff(), [](auto& i) { i.SectorID = 1; }), PriorityOn(), ""},
      {"sector 0", With(QR(), [](auto& i) { i.SectorID = 0; }), PriorityOn(), "sector"},
      {"staff priority 2", With(Staff(), [](auto& i) { i.Priority = 2; }), PriorityOn(), ""},
      {"staff priority 1, priority off", With(Staff(), [](auto& i) { i.Priority = 1; }), PriorityOff(), "priority"},
      {"staff priority 3", With(Staff(), [](auto& i) { i.Priority = 3; }), PriorityOn(), "priority"},
      {"staff priority -1", With(Staff(), [](auto& i) { i.Priority = -1; }), PriorityOn(), "priority"},
      {"qr priority 3 is dropped", With(QR(), [](auto& i) { i.Priority = 3; }), PriorityOff(), ""},
      {"note of 140", With(Staff(), [](auto& i) { i.Note = Repeat("n", 140); }), PriorityOn(), ""},
      {"note of 141", With(Staff(), [](auto& i) { i.Note = Repeat("n", 141); }), PriorityOn(), "invalid"},
      {"note with a control",
       With(Staff(),
            [](auto& i) {
              // Two literals again, so that the b is not read as a further digit of the escape.
              i.Note =
                  "a\x1b"
                  "b";
            }),
       PriorityOn(), "invalid"},
      {"staff name without consent", With(Staff(), [](auto& i) { i.Name = "Ana"; }), PriorityOn(), "consent"},
      {"staff name of 61", With(Staff(), [](auto& i) { i.Name = Repeat("a", 61), i.Consent = true; }), PriorityOn(),
       "contact"},
      // The first failing check wins.
      {"party before sector", With(Staff(), [](auto& i) { i.PartySize = 0, i.SectorID = 0; }), PriorityOn(),
       "party_size"},
      {"sector before priority", With(Staff(), [](auto& i) { i.SectorID = -4, i.Priority = 9; }), PriorityOn(),
       "sector"},
      {"priority before note", With(Staff(), [](auto& i) { i.Priority = 9, i.Note = "\a"; }), PriorityOn(), "priority"},
      {"note before contact", With(Staff(), [](auto& i) { i.Note = "\a", i.Name = "Ana"; }), PriorityOn(), "invalid"},
      {"source before party", With(Staff(), [](auto& i) { i.Source = "web", i.PartySize = 0; }), PriorityOn(),
       "invalid"},
  };
  // Each case is copied because NormalizeInput rewrites its argument, and the table is const.
  for (auto c : cases) EXPECT_EQ(CodeOf([&] { NormalizeInput(c.in, c.policy); }), c.code) << c.name;
}

TEST(NormalizeInput, QRJoinLosesWhatOnlyStaffMayWrite) {
  // Both settings run on the same input, since the policy may change only one of the results:
  // whether the priority request is kept.
  for (bool priorityOn : {true, false}) {
    WaitlistInput in = QR();
    in.Name = "Ana";
    in.Phone = "11987654321";
    in.Note = "window seat";
    in.Consent = false;  // would give "consent" if the contact stayed
    in.Priority = 2;
    in.PriorityRequested = true;
    in.CreatedBy = 3;
    in.Another = true;
    NormalizeInput(in, Policy{.PriorityEnabled = priorityOn});
    EXPECT_EQ(in.Name, "");
    EXPECT_EQ(in.Phone, "");
    EXPECT_EQ(in.Note, "");
    EXPECT_FALSE(in.Consent);
    EXPECT_EQ(in.Priority, 0);
    // The request was set to true above, so the expected value is simply the switch: kept with
    // priority on, cleared with it off.
    EXPECT_EQ(in.PriorityRequested, priorityOn) << "the request survives only with priority on";
    EXPECT_EQ(in.CreatedBy, nullopt);
    EXPECT_EQ(in.ClientID, "browser-1");
    // The client id and Another belong to the guest's own join and survive here; the staff test
    // below expects both to be cleared.
    EXPECT_TRUE(in.Another);
  }
}

// The mirror of the QR test: texts are cleaned and kept, while the fields that only a guest's join
// may carry are cleared without a refusal. The line break inside the note becomes a space, as in
// cleanText, instead of making the note invalid.
TEST(NormalizeInput, StaffJoinCleansAndDropsGuestFields) {
  WaitlistInput in = Staff();
  in.Name = "  Ana \t Maria ";
  in.Phone = " (11) 98765-4321 ";
  in.Consent = true;
  in.Note = " by the\nwindow ";
  in.PriorityRequested = true;
  in.Another = true;
  in.ClientID = "browser-1";
  in.Priority = 1;
  NormalizeInput(in, PriorityOn());
  EXPECT_EQ(in.Name, "Ana Maria");
  EXPECT_EQ(in.Phone, "11987654321");
  EXPECT_EQ(in.Note, "by the window");
  EXPECT_FALSE(in.PriorityRequested);
  EXPECT_FALSE(in.Another);
  EXPECT_EQ(in.ClientID, "");
  EXPECT_EQ(in.Priority, 1);
  EXPECT_EQ(in.CreatedBy, 7);
}

TEST(NormalizeEdit, ChecksPartySectorNoteAndContactOnly) {
  struct Case {
    const char* name;
    WaitlistInput in;
    std::string code;
  };
  // Starts from an input without a source, which NormalizeInput would refuse as "invalid". That
  // these rows pass shows that an edit does not look at the source.
  auto edit = [](auto f) { return With(WaitlistInput{.PartySize = 3}, f); };
  const std::vector<Case> cases = {
      {"no source, priority 7 and a client id are not looked at",
       edit([](auto& i) { i.Priority = 7, i.ClientID = "x"; }), ""},
      {"99 people", edit([](auto& i) { i.PartySize = 99; }), ""},
      {"100 people", edit([](auto& i) { i.PartySize = 100; }), "party_size"},
      {"0 people", edit([](auto& i) { i.PartySize = 0; }), "party_size"},
      {"sector 0", edit([](auto& i) { i.SectorID = 0; }), "sector"},
      {"note of 141", edit([](auto& i) { i.Note = Repeat("\u00e9", 141); }), "invalid"},
      {"phone without consent", edit([](auto& i) { i.Phone = "11987654321"; }), "consent"},
      {"bad phone", edit([](auto& i) { i.Phone = "11-9", i.Consent = true; }), "contact"},
  };
  for (auto c : cases) EXPECT_EQ(CodeOf([&] { NormalizeEdit(c.in); }), c.code) << c.name;

  // The country code and signs go, and 21 998765432 remains as 11 digits, the same cleaning as for
  // a join.
  WaitlistInput in = edit([](auto& i) { i.Name = " Bia  Souza", i.Phone = "+55 (21) 99876-5432", i.Consent = true; });
  in.Note = "\tcake ";
  NormalizeEdit(in);
  EXPECT_EQ(in.Name, "Bia Souza");
  EXPECT_EQ(in.Phone, "21998765432");
  EXPECT_EQ(in.Note, "cake");
}

// ---- the state machine ----

const Time kNow = At("2026-03-05T20:00:00Z");
// Passed to Apply beside kNow and never worked out from it, so a test can place an entry on an
// earlier or later service date while the instant stays the same.
constexpr std::string_view kToday = "2026-03-05";

// The three lengths differ, so an expected instant tells which one was used: 10 minutes for a
// call's deadline, 5 for extra time, 30 until erasure.
Policy Rules() {
  return Policy{.ToleranceMinutes = 10, .ExtraMinutes = 5, .EraseMinutes = 30, .PriorityEnabled = true};
}

// Every personal field is filled, which lets the tests see both that a close keeps them and that
// an erasure empties them. Created one hour before kNow, the entry is too young to expire until a
// test moves CreatedAt back.
WaitlistEntry Waiting() {
  WaitlistEntry e;
  e.ID = 41;
  e.EstablishmentID = 1;
  e.ServiceDate = std::string(kToday);
  e.Number = 12;
  e.PublicToken = "abcdefghijklmnopqrstuvwxyz";
  e.Status = WaitlistStatus::Waiting;
  e.Source = "qr";
  e.PartySize = 4;
  e.Name = "Ana";
  e.Phone = "11987654321";
  e.ConsentAt = kNow - 50min;
  e.Note = "high chair";
  e.ClientID = "browser-1";
  e.CreatedAt = kNow - 1h;
  return e;
}

// Consistent with Rules(): called 5 minutes ago with 10 minutes of tolerance leaves a deadline 5
// minutes ahead. A timeout is therefore refused unless the test first moves the deadline.
WaitlistEntry Called() {
  WaitlistEntry e = Waiting();
  e.Status = WaitlistStatus::Called;
  e.CalledAt = kNow - 5min;
  e.CalledBy = 7;
  e.CallCount = 1;
  e.DeadlineAt = kNow + 5min;
  e.TableID = 3;
  return e;
}

// Built on Called(), so the call's time, user, count and table are still there, and a restore has
// something to clear. Closed 2 minutes ago with 30 minutes until erasure gives the 28 minutes
// ahead. SeatedAt stays empty even for a seated entry; a test that needs it sets it.
WaitlistEntry Closed(WaitlistStatus status) {
  WaitlistEntry e = Called();
  e.Status = status;
  e.DeadlineAt.reset();
  e.ClosedAt = kNow - 2min;
  e.ClosedBy = 7;
  e.CloseReason = status == WaitlistStatus::Seated ? "" : "staff";
  e.EraseAfter = kNow + 28min;
  return e;
}

WaitlistEntry In(WaitlistStatus status) {
  if (status == WaitlistStatus::Waiting) return Waiting();
  if (status == WaitlistStatus::Called) return Called();
  return Closed(status);
}

// The default user is 9 while the builders' entries carry user 7, so an assertion can tell a newly
// written user from one left over.
WaitlistAction Act(std::string kind, std::optional<std::int64_t> user = 9,
                   std::optional<std::int64_t> table = nullopt) {
  return WaitlistAction{.Kind = std::move(kind), .UserID = user, .TableID = table};
}

// Which kinds each status accepts when every further check of the kind is met;
// the rest must be refused as a conflict and leave the entry as it was.
TEST(Apply, TransitionsAllowedByStatus) {
  using enum WaitlistStatus;
  // An empty set means that no status accepts the kind. The last three rows are unknown kinds, one
  // of them a known kind in capitals, and are refused as conflicts like a known kind in the wrong
  // status.
  const std::vector<std::pair<std::string, std::set<WaitlistStatus>>> allowed = {
      {"call", {Waiting}},
      {"recall", {Called}},
      {"seat", {Waiting, Called}},
      {"cancel", {Waiting, Called}},
      {"client_cancel", {Waiting, Called}},
      {"no_show", {Called}},
      {"timeout", {Called}},
      {"expire", {Waiting, Called}},
      {"coming", {Called}},
      {"more_time", {Called}},
      {"priority", {Waiting, Called}},
      {"restore", {Called, Seated, NoShow, Cancelled}},
      {"", {}},
      {"CALL", {}},
      {"erase", {}},
  };
  for (const auto& [kind, from] : allowed) {
    // Every kind meets every status, 15 by 6, so a transition opened by mistake fails here even if
    // no other test covers it.
    for (WaitlistStatus status : {Waiting, Called, Seated, Cancelled, NoShow, Expired}) {
      WaitlistEntry e = In(status);
      e.ServiceDate = "2026-03-04";  // yesterday's, for "expire"
      // Four hours is past the three that "expire" asks for, so only the status can decide the
      // outcome.
      e.CreatedAt = kNow - 4h;
      if (e.DeadlineAt) e.DeadlineAt = kNow;  // due, for "timeout"
      // Copied after the adjustments above; a copy taken earlier would differ from the entry even
      // when the action left it alone.
      const WaitlistEntry before = e;
      // Closed entries are restored only on their own service day.
      const std::string_view serviceDate = kind == "expire" ? kToday : std::string_view(e.ServiceDate);
      // Table 5 is passed for every kind because "seat" is refused without one. The service date
      // may be a view into the entry itself, so it is valid only while ServiceDate is not
      // reassigned.
      const std::string code = CodeOf([&] { Apply(e, Act(kind, 9, 5), Rules(), kNow, serviceDate); });
      const std::string want = from.contains(status) ? "" : "conflict";
      EXPECT_EQ(code, want) << kind << " from " << store::StatusText(status);
      if (!code.empty()) {
        EXPECT_TRUE(Fields(e) == Fields(before)) << kind << " from " << store::StatusText(status);
      }
    }
  }
}

TEST(Apply, CallAndRecall) {
  WaitlistEntry e = Waiting();
  e.ExtendedAt = kNow - 2h;  // left from an earlier call that was restored
  Apply(e, Act("call", 9), Rules(), kNow, kToday);
  EXPECT_EQ(e.Status, WaitlistStatus::Called);
  EXPECT_EQ(e.CalledAt, kNow);
  EXPECT_EQ(e.CalledBy, 9);
  EXPECT_EQ(e.DeadlineAt, kNow + 10min);
  EXPECT_EQ(e.CallCount, 1);
  EXPECT_EQ(e.ExtendedAt, nullopt);
  EXPECT_EQ(e.TableID, nullopt);

  // A recall by no user and without a table: new deadline, count up, the
  // guest's extra time and "coming" start over, the table stays.
  e.TableID = 3;
  e.ExtendedAt = kNow + 1min;
  e.ComingAt = kNow + 2min;
  // Two minutes past the first deadline of kNow + 10 minutes: a recall is still accepted then, and
  // the new deadline counts from the recall, giving kNow + 22 minutes.
  const Time later = kNow + 12min;
  Apply(e, Act("recall", nullopt), Rules(), later, kToday);
  EXPECT_EQ(e.Status, WaitlistStatus::Called);
  EXPECT_EQ(e.CalledAt, later);
  // A recall without a user clears the earlier caller, unlike the table, which is kept when none
  // is given.
  EXPECT_EQ(e.CalledBy, nullopt);
  EXPECT_EQ(e.DeadlineAt, later + 10min);
  EXPECT_EQ(e.CallCount, 2);
  EXPECT_EQ(e.ExtendedAt, nullopt);
  EXPECT_EQ(e.ComingAt, nullopt);
  EXPECT_EQ(e.TableID, 3);

  // A table given with the recall replaces the old one, 3 by 8. The count rises even though this
  // recall has the same instant as the last.
  Apply(e, Act("recall", 9, 8), Rules(), later, kToday);
  EXPECT_EQ(e.TableID, 8);
  EXPECT_EQ(e.CallCount, 3);
}

TEST(Apply, ClosingKinds) {
  using enum WaitlistStatus;
  struct Case {
    std::string kind;
    WaitlistStatus from, to;
    std::string reason;
    std::optional<std::int64_t> closedBy;  // the action's user is 9
  };
  // Guest cancellation, timeout and day end record no closing user, although the action carries
  // user 9 in every row. Seating leaves the reason empty, since the status says it all.
  const std::vector<Case> cases = {
      {"seat", Waiting, Seated, "", 9},
      {"seat", Called, Seated, "", 9},
      {"cancel", Waiting, Cancelled, "staff", 9},
      {"client_cancel", Called, Cancelled, "client", nullopt},
      {"no_show", Called, NoShow, "manual", 9},
      {"timeout", Called, NoShow, "timeout", nullopt},
      {"expire", Called, Expired, "day_end", nullopt},
  };
  for (const auto& c : cases) {
    WaitlistEntry e = In(c.from);
    // An earlier service date, an age of exactly 3 hours and a deadline already past meet the
    // conditions of "expire" and "timeout", so one setup serves every kind.
    e.ServiceDate = "2026-03-04";
    e.CreatedAt = kNow - 3h;
    if (e.DeadlineAt) e.DeadlineAt = kNow - 1s;
    Apply(e, Act(c.kind, 9, 5), Rules(), kNow, kToday);
    EXPECT_EQ(e.Status, c.to) << c.kind;
    EXPECT_EQ(e.CloseReason, c.reason) << c.kind;
    EXPECT_EQ(e.ClosedBy, c.closedBy) << c.kind;
    EXPECT_EQ(e.ClosedAt, kNow) << c.kind;
    EXPECT_EQ(e.DeadlineAt, nullopt) << c.kind;
    EXPECT_EQ(e.EraseAfter, kNow + 30min) << c.kind;
    EXPECT_EQ(e.Name, "Ana") << c.kind << ": erased only later";
    EXPECT_EQ(e.ErasedAt, nullopt) << c.kind;
    if (c.kind == "seat") {
      // For the called entry this replaces table 3, which the builder had set.
      EXPECT_EQ(e.TableID, 5);
      EXPECT_EQ(e.SeatedAt, kNow);
    } else {
      EXPECT_EQ(e.SeatedAt, nullopt) << c.kind;
    }
  }
}

TEST(Apply, ClosingWithoutDelayErasesThePersonalData) {
  Policy p = Rules();
  // With 0 minutes the erasure belongs to the close itself: the data goes at once, ErasedAt is set
  // and EraseAfter must end empty, even where an earlier close had left a value.
  p.EraseMinutes = 0;
  WaitlistEntry e = Called();
  e.EraseAfter = kNow - 1h;  // from an earlier close that was restored
  Apply(e, Act("cancel"), p, kNow, kToday);
  EXPECT_EQ(e.Name, "");
  EXPECT_EQ(e.Phone, "");
  EXPECT_EQ(e.Note, "");
  EXPECT_EQ(e.ClientID, "");
  EXPECT_EQ(e.ConsentAt, nullopt);
  EXPECT_EQ(e.EraseAfter, nullopt);
  EXPECT_EQ(e.ErasedAt, kNow);
  // Party size and public token are not erased with the personal data.
  EXPECT_EQ(e.PartySize, 4);
  EXPECT_EQ(e.PublicToken, "abcdefghijklmnopqrstuvwxyz");
}

TEST(Apply, SeatWithoutTable) {
  // Called() already holds table 3, yet seating is refused as well: the table must come with the
  // action and is not taken from the entry. The code is "table", not a conflict, because the
  // status itself would allow seating.
  for (WaitlistEntry e : {Waiting(), Called()}) {
    const WaitlistEntry before = e;
    EXPECT_EQ(CodeOf([&] { Apply(e, Act("seat", 9, nullopt), Rules(), kNow, kToday); }), "table");
    EXPECT_TRUE(Fields(e) == Fields(before));
  }
}

TEST(Apply, TimeoutAtTheDeadline) {
  struct Case {
    const char* name;
    std::optional<Time> deadline;
    std::string code;
  };
  // The deadline is inclusive: at kNow itself the timeout passes, one millisecond earlier it is
  // refused. An entry without a deadline never times out.
  const std::vector<Case> cases = {
      {"exactly at the deadline", kNow, ""},
      {"after it", kNow - 1min, ""},
      {"one millisecond before", kNow + 1ms, "conflict"},
      {"no deadline", nullopt, "conflict"},
  };
  for (const auto& c : cases) {
    WaitlistEntry e = Called();
    e.DeadlineAt = c.deadline;
    EXPECT_EQ(CodeOf([&] { Apply(e, Act("timeout"), Rules(), kNow, kToday); }), c.code) << c.name;
  }
}

TEST(Apply, ExpireAfterTheServiceDayAndThreeHours) {
  struct Case {
    const char* name;
    std::string serviceDate;
    Time createdAt;
    std::string code;
  };
  // Both conditions must hold: the service date lies before the current one, and the entry is at
  // least 3 hours old. Age alone is not enough, as today's entry of 30 hours shows, and an earlier
  // date alone is not enough at 2 h 59 min. Exactly 3 hours passes.
  const std::vector<Case> cases = {
      {"yesterday, 2 h 59 min ago", "2026-03-04", kNow - 2h - 59min, "conflict"},
      {"yesterday, 1 ms short of 3 h", "2026-03-04", kNow - 3h + 1ms, "conflict"},
      {"yesterday, 3 h ago", "2026-03-04", kNow - 3h, ""},
      {"last year, 3 days ago", "2025-12-31", kNow - 72h, ""},
      {"today, 30 h ago", "2026-03-05", kNow - 30h, "conflict"},
      {"a later date", "2026-03-06", kNow - 30h, "conflict"},
  };
  for (const auto& c : cases) {
    WaitlistEntry e = Waiting();
    e.ServiceDate = c.serviceDate;
    e.CreatedAt = c.createdAt;
    EXPECT_EQ(CodeOf([&] { Apply(e, Act("expire"), Rules(), kNow, kToday); }), c.code) << c.name;
    if (c.code.empty()) {
      EXPECT_EQ(e.Status, WaitlistStatus::Expired);
      EXPECT_EQ(e.CloseReason, "day_end");
    }
  }
}

TEST(Apply, ComingIsSetOnce) {
  WaitlistEntry e = Called();
  Apply(e, Act("coming", nullopt), Rules(), kNow, kToday);
  EXPECT_EQ(e.ComingAt, kNow);
  // A repeat is accepted without a refusal but keeps the first instant, in contrast to
  // "more_time", which refuses its second use.
  Apply(e, Act("coming", nullopt), Rules(), kNow + 1min, kToday);
  EXPECT_EQ(e.ComingAt, kNow);
  EXPECT_EQ(e.Status, WaitlistStatus::Called);
}

TEST(Apply, MoreTime) {
  struct Case {
    const char* name;
    std::optional<Time> deadline;
    int extra;
    std::string code;
    std::optional<Time> newDeadline;
  };
  // The extra time is added to the later of the deadline and now. With 3 minutes left, 3 + 5 gives
  // 8 minutes from now; with the deadline 3 minutes past, the count starts at now and gives 5.
  // Zero extra minutes gives the same code as a second request.
  const std::vector<Case> cases = {
      {"deadline ahead", kNow + 3min, 5, "", kNow + 8min},
      {"deadline passed", kNow - 3min, 5, "", kNow + 5min},
      {"no deadline", nullopt, 5, "", kNow + 5min},
      {"none offered", kNow + 3min, 0, "extended", nullopt},
  };
  for (const auto& c : cases) {
    WaitlistEntry e = Called();
    e.DeadlineAt = c.deadline;
    Policy p = Rules();
    p.ExtraMinutes = c.extra;
    EXPECT_EQ(CodeOf([&] { Apply(e, Act("more_time", nullopt), p, kNow, kToday); }), c.code) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(e.DeadlineAt, c.deadline) << c.name;
      continue;
    }
    EXPECT_EQ(e.DeadlineAt, c.newDeadline) << c.name;
    EXPECT_EQ(e.ExtendedAt, kNow) << c.name;
    // Once per call: the second time is refused and changes nothing.
    const WaitlistEntry before = e;
    EXPECT_EQ(CodeOf([&] { Apply(e, Act("more_time", nullopt), p, kNow + 1min, kToday); }), "extended") << c.name;
    EXPECT_TRUE(Fields(e) == Fields(before)) << c.name;
  }
}

TEST(Apply, Priority) {
  struct Case {
    const char* name;
    bool enabled;
    int level;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"level 2", true, 2, ""},
      {"back to 0", true, 0, ""},
      {"level 3", true, 3, "priority"},
      {"level -1", true, -1, "priority"},
      {"priority off", false, 1, "priority"},
  };
  for (const auto& c : cases) {
    for (WaitlistEntry e : {Waiting(), Called()}) {
      const WaitlistStatus status = e.Status;
      // Starting at level 1 makes both a change to 0 and an unwanted change after a refusal
      // visible.
      e.Priority = 1;
      e.PriorityRequested = true;
      Policy p = Rules();
      p.PriorityEnabled = c.enabled;
      WaitlistAction a = Act("priority");
      a.Priority = c.level;
      EXPECT_EQ(CodeOf([&] { Apply(e, a, p, kNow, kToday); }), c.code) << c.name;
      EXPECT_EQ(e.Priority, c.code.empty() ? c.level : 1) << c.name;
      // Any accepted level settles the guest's request, 0 included; a refused one leaves it
      // standing.
      EXPECT_EQ(e.PriorityRequested, !c.code.empty()) << c.name;
      EXPECT_EQ(e.Status, status) << c.name;
    }
  }
}

TEST(Apply, RestoreByStatusAndServiceDate) {
  using enum WaitlistStatus;
  struct Case {
    const char* name;
    WaitlistStatus from;
    std::string serviceDate;  // the entry's; the current one is kToday
    std::string code;
  };
  // The service date matters only for closed entries: a called one goes back to waiting on any
  // date, a seated, no-show or cancelled one only on its own. An expired entry is not restored
  // even on the current date.
  const std::vector<Case> cases = {
      {"called today", Called, "2026-03-05", ""},
      {"called of an earlier date", Called, "2026-03-04", ""},
      {"seated today", Seated, "2026-03-05", ""},
      {"seated of an earlier date", Seated, "2026-03-04", "conflict"},
      {"no-show today", NoShow, "2026-03-05", ""},
      {"cancelled today", Cancelled, "2026-03-05", ""},
      {"cancelled of an earlier date", Cancelled, "2026-03-04", "conflict"},
      {"expired today", Expired, "2026-03-05", "conflict"},
      {"expired of an earlier date", Expired, "2026-03-04", "conflict"},
      {"waiting", Waiting, "2026-03-05", "conflict"},
  };
  for (const auto& c : cases) {
    WaitlistEntry e = In(c.from);
    e.ServiceDate = c.serviceDate;
    // These instants are filled in so that the checks for empty fields below prove a clearing and
    // not merely a builder that never set them.
    e.ExtendedAt = kNow - 4min;
    e.ComingAt = kNow - 3min;
    e.SeatedAt = c.from == Seated ? std::optional(kNow - 2min) : nullopt;
    e.ErasedAt = kNow - 1min;  // data already gone stays gone
    e.Priority = 2;
    const WaitlistEntry before = e;
    EXPECT_EQ(CodeOf([&] { Apply(e, Act("restore"), Rules(), kNow, kToday); }), c.code) << c.name;
    if (!c.code.empty()) {
      EXPECT_TRUE(Fields(e) == Fields(before)) << c.name;
      continue;
    }
    EXPECT_EQ(e.Status, Waiting) << c.name;
    for (const auto* t :
         {&e.CalledAt, &e.DeadlineAt, &e.ExtendedAt, &e.ComingAt, &e.SeatedAt, &e.ClosedAt, &e.EraseAfter}) {
      EXPECT_EQ(*t, nullopt) << c.name;
    }
    EXPECT_EQ(e.CalledBy, nullopt) << c.name;
    EXPECT_EQ(e.ClosedBy, nullopt) << c.name;
    EXPECT_EQ(e.TableID, nullopt) << c.name;
    EXPECT_EQ(e.CloseReason, "") << c.name;
    // The count of calls outlives the restore, so the next call would make it 2. Creation time,
    // number and priority stay too.
    EXPECT_EQ(e.CallCount, 1) << c.name;
    EXPECT_EQ(e.CreatedAt, before.CreatedAt) << c.name;
    EXPECT_EQ(e.Number, 12) << c.name;
    EXPECT_EQ(e.Priority, 2) << c.name;
    // A restore does not touch the mark of an erasure or the personal fields: neither is reset,
    // whatever they hold.
    EXPECT_EQ(e.ErasedAt, kNow - 1min) << c.name;
    EXPECT_EQ(e.Name, "Ana") << c.name;
  }
}

}  // namespace
}  // namespace corvanel::waitlist
