#pragma once
// The entry rules: cleaning of typed texts, the join and edit checks, and the
// entry's state machine. Pure: the caller passes the instant, the current
// service date and the policy, and the store loads, runs the rule and saves in
// one transaction. Refusals are thrown: store::WaitlistError with its code, or
// store::Conflict for a change the entry's state forbids.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "store/waitlist.h"
#include "waitlist/policy.h"

namespace corvanel::waitlist {

// Runs of Unicode white space (U+00A0 and U+0085 included) become one space
// and the ends are trimmed; the text is acceptable (second) when it then holds
// no control character (U+0000-U+001F, U+007F-U+009F) and at most `largest`
// code points. Text that is not UTF-8 is not acceptable.
std::pair<std::string, bool> cleanText(std::string_view text, std::size_t largest);

// The cleaned name (at most 60 code points) and the phone as its 11 digits.
// "contact" for a bad name or phone; "consent" when either is given without
// consent.
std::pair<std::string, std::string> NormalizeContact(std::string_view name, std::string_view phone, bool consent);

// Normalises a join in place: a QR join loses name, phone, note, consent,
// priority (a request survives only with priority on) and its creating user,
// and may bring at most the policy's largest party; staff may bring 99.
// Codes "invalid", "party_size", "sector", "priority", "contact", "consent",
// checked in that order. On failure the input may be half changed: discard it.
void NormalizeInput(store::WaitlistInput& input, const Policy& policy);

// Normalises a staff edit in place: party size 1..99, sector, note, contact.
void NormalizeEdit(store::WaitlistInput& input);

// Runs `action` on `entry` at `now`, `serviceDate` being the current one. The
// entry changes only when every check passed.
void Apply(store::WaitlistEntry& entry, const store::WaitlistAction& action, const Policy& policy, Time now,
           std::string_view serviceDate);

}  // namespace corvanel::waitlist
