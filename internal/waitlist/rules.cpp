// The entry rules: typed texts, join and edit checks, and the state machine
// of an entry.

#include "waitlist/rules.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "netutil/text.h"
#include "store/checks.h"
#include "store/errors.h"

namespace corvanel::waitlist {

namespace {

using store::WaitlistStatus;

constexpr std::size_t kNameLength = 60;
constexpr std::size_t kNoteLength = 140;
constexpr int kStaffLargestParty = 99;
// An entry of an earlier service date expires only this long after it
// joined, so that a group that joined shortly before the day start is not
// dropped at once.
constexpr std::chrono::seconds kExpireAfter{10800};

bool controlCharacter(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool validPriority(int level) { return level >= 0 && level <= 2; }

// The refusal of a transition the entry's state forbids.
void require(bool allowed) {
  if (!allowed) throw store::Conflict();
}

bool isAny(WaitlistStatus status, std::initializer_list<WaitlistStatus> allowed) {
  return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
}

// Calls the group (or calls it again): a fresh deadline, and the guest may
// again take extra time and say the group is coming.
void summon(store::WaitlistEntry& entry, const store::WaitlistAction& action, const Policy& policy, Time now) {
  entry.Status = WaitlistStatus::Called;
  entry.CalledAt = now;
  entry.CalledBy = action.UserID;
  entry.DeadlineAt = now + std::chrono::minutes{policy.ToleranceMinutes};
  entry.ExtendedAt.reset();
  entry.ComingAt.reset();
  ++entry.CallCount;
  if (action.TableID) entry.TableID = action.TableID;
}

// Closes the entry whose status is already set, and erases the guest's data
// at once or schedules its erasure.
void closeEntry(store::WaitlistEntry& entry, std::optional<std::int64_t> user, std::string reason, Time now,
                const Policy& policy) {
  entry.ClosedAt = now;
  entry.ClosedBy = user;
  entry.CloseReason = std::move(reason);
  entry.DeadlineAt.reset();
  if (policy.EraseMinutes > 0) {
    entry.EraseAfter = now + std::chrono::minutes{policy.EraseMinutes};
    return;
  }
  entry.Name.clear();
  entry.Phone.clear();
  entry.Note.clear();
  entry.ClientID.clear();
  entry.ConsentAt.reset();
  entry.EraseAfter.reset();
  entry.ErasedAt = now;
}

// The party size within 1..largestParty and a sector id of 1 or more.
void checkPartyAndSector(const store::WaitlistInput& input, int largestParty) {
  if (input.PartySize < 1 || input.PartySize > largestParty) throw store::WaitlistError("party_size");
  if (input.SectorID && *input.SectorID < 1) throw store::WaitlistError("sector");
}

// Cleans the note, then the name and phone.
void cleanNoteAndContact(store::WaitlistInput& input) {
  auto [note, ok] = cleanText(input.Note, kNoteLength);
  if (!ok) throw store::WaitlistError("invalid");
  input.Note = std::move(note);
  auto [name, phone] = NormalizeContact(input.Name, input.Phone, input.Consent);
  input.Name = std::move(name);
  input.Phone = std::move(phone);
}

}  // namespace

std::pair<std::string, bool> cleanText(std::string_view text, std::size_t largest) {
  if (!netutil::ValidUTF8(text)) return {std::string(), false};
  std::string out;
  out.reserve(text.size());
  std::size_t runes = 0;
  bool acceptable = true;
  bool pendingSpace = false;
  while (!text.empty()) {
    std::size_t size = 0;
    const char32_t r = netutil::DecodeRune(text, size);
    const std::string_view bytes = text.substr(0, size);
    text.remove_prefix(size);
    if (u_isUWhiteSpace(static_cast<UChar32>(r))) {
      pendingSpace = !out.empty();  // a run at the start is dropped, one inside becomes a space
      continue;
    }
    if (pendingSpace) {
      out += ' ';
      ++runes;
      pendingSpace = false;
    }
    if (controlCharacter(r)) acceptable = false;
    out.append(bytes);
    ++runes;
  }
  return {std::move(out), acceptable && runes <= largest};
}

std::pair<std::string, std::string> NormalizeContact(std::string_view name, std::string_view phone, bool consent) {
  auto [cleanName, ok] = cleanText(name, kNameLength);
  if (!ok) throw store::WaitlistError("contact");
  std::string cleanPhone;
  phone = netutil::TrimSpace(phone);
  if (!phone.empty()) {
    try {
      cleanPhone = store::NormalizePhone(phone);
    } catch (const store::SurveyData&) {
      throw store::WaitlistError("contact");
    }
  }
  if (!consent && (!cleanName.empty() || !cleanPhone.empty())) throw store::WaitlistError("consent");
  return {std::move(cleanName), std::move(cleanPhone)};
}

void NormalizeInput(store::WaitlistInput& input, const Policy& policy) {
  int largestParty = 0;
  if (input.Source == "qr") {
    // A guest on the link only joins; name and phone come later through the
    // ticket's own contact form, and priority is only a request.
    input.Name.clear();
    input.Phone.clear();
    input.Note.clear();
    input.Consent = false;
    input.Priority = 0;
    if (!policy.PriorityEnabled) input.PriorityRequested = false;
    input.CreatedBy.reset();
    largestParty = policy.MaxPartySize;
  } else if (input.Source == "staff") {
    input.PriorityRequested = false;
    input.Another = false;
    input.ClientID.clear();
    largestParty = kStaffLargestParty;
  } else {
    throw store::WaitlistError("invalid");
  }
  checkPartyAndSector(input, largestParty);
  if (!validPriority(input.Priority) || (input.Priority > 0 && !policy.PriorityEnabled)) {
    throw store::WaitlistError("priority");
  }
  cleanNoteAndContact(input);
}

void NormalizeEdit(store::WaitlistInput& input) {
  checkPartyAndSector(input, kStaffLargestParty);
  cleanNoteAndContact(input);
}

void Apply(store::WaitlistEntry& entry, const store::WaitlistAction& action, const Policy& policy, Time now,
           std::string_view serviceDate) {
  using enum WaitlistStatus;
  const WaitlistStatus from = entry.Status;
  const std::string_view kind = action.Kind;
  // Every check runs before the copy changes; the entry takes the copy only
  // when all of them passed.
  store::WaitlistEntry next = entry;
  if (kind == "call") {
    require(from == Waiting);
    summon(next, action, policy, now);
  } else if (kind == "recall") {
    require(from == Called);
    summon(next, action, policy, now);
  } else if (kind == "seat") {
    require(isAny(from, {Waiting, Called}));
    if (!action.TableID) throw store::WaitlistError("table");
    next.Status = Seated;
    next.TableID = action.TableID;
    next.SeatedAt = now;
    closeEntry(next, action.UserID, "", now, policy);
  } else if (kind == "cancel") {
    require(isAny(from, {Waiting, Called}));
    next.Status = Cancelled;
    closeEntry(next, action.UserID, "staff", now, policy);
  } else if (kind == "client_cancel") {
    require(isAny(from, {Waiting, Called}));
    next.Status = Cancelled;
    closeEntry(next, std::nullopt, "client", now, policy);
  } else if (kind == "no_show") {
    require(from == Called);
    next.Status = NoShow;
    closeEntry(next, action.UserID, "manual", now, policy);
  } else if (kind == "timeout") {
    require(from == Called);
    require(entry.DeadlineAt && now >= *entry.DeadlineAt);
    next.Status = NoShow;
    closeEntry(next, std::nullopt, "timeout", now, policy);
  } else if (kind == "expire") {
    require(isAny(from, {Waiting, Called}));
    // "YYYY-MM-DD" texts sort as their dates do.
    require(std::string_view(entry.ServiceDate) < serviceDate && now - entry.CreatedAt >= kExpireAfter);
    next.Status = Expired;
    closeEntry(next, std::nullopt, "day_end", now, policy);
  } else if (kind == "coming") {
    require(from == Called);
    if (!next.ComingAt) next.ComingAt = now;
  } else if (kind == "more_time") {
    require(from == Called);
    if (policy.ExtraMinutes < 1 || entry.ExtendedAt) throw store::WaitlistError("extended");
    const Time base = entry.DeadlineAt ? std::max(*entry.DeadlineAt, now) : now;
    next.DeadlineAt = base + std::chrono::minutes{policy.ExtraMinutes};
    next.ExtendedAt = now;
  } else if (kind == "priority") {
    require(isAny(from, {Waiting, Called}));
    if (!policy.PriorityEnabled || !validPriority(action.Priority)) throw store::WaitlistError("priority");
    next.Priority = action.Priority;
    next.PriorityRequested = false;
  } else if (kind == "restore") {
    // A call may be taken back on any day; a closed entry only on its own
    // service day, so that yesterday's tickets do not come back to the queue.
    require(from == Called ||
            (isAny(from, {Seated, NoShow, Cancelled}) && std::string_view(entry.ServiceDate) == serviceDate));
    next.Status = Waiting;
    next.CalledAt.reset();
    next.CalledBy.reset();
    next.DeadlineAt.reset();
    next.ExtendedAt.reset();
    next.ComingAt.reset();
    next.TableID.reset();
    next.SeatedAt.reset();
    next.ClosedAt.reset();
    next.ClosedBy.reset();
    next.EraseAfter.reset();
    next.CloseReason.clear();
  } else {
    throw store::Conflict();
  }
  entry = std::move(next);
}

}  // namespace corvanel::waitlist
