// The waitlist status and its stored texts.

#include "store/waitlist.h"

#include <array>
#include <utility>

namespace corvanel::store {

namespace {

// Both conversions read this one table, so each text parses back to its status. A new status needs
// a row here and a larger array size; changing a text makes values already stored under the old
// one parse to nothing.
constexpr std::array<std::pair<WaitlistStatus, std::string_view>, 6> kStatusTexts = {{
    {WaitlistStatus::Waiting, "waiting"},
    {WaitlistStatus::Called, "called"},
    {WaitlistStatus::Seated, "seated"},
    {WaitlistStatus::Cancelled, "cancelled"},
    {WaitlistStatus::NoShow, "no_show"},
    {WaitlistStatus::Expired, "expired"},
}};

}  // namespace

bool Open(WaitlistStatus status) { return status == WaitlistStatus::Waiting || status == WaitlistStatus::Called; }

std::string_view StatusText(WaitlistStatus status) {
  for (const auto& [s, text] : kStatusTexts) {
    if (s == status) return text;
  }
  return "";  // unreachable for a valid enumerator
}

// The match is exact and case-sensitive: "Called" or an empty text gives nullopt.
std::optional<WaitlistStatus> ParseWaitlistStatus(std::string_view text) {
  for (const auto& [s, t] : kStatusTexts) {
    if (t == text) return s;
  }
  return std::nullopt;
}

}  // namespace corvanel::store
