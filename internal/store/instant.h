#pragma once
// Reading RFC 3339 instants, shared by the records' rules and the SQLite store.

#include <optional>
#include <string>
#include <string_view>

#include "store/records_store.h"

namespace corvanel::store {

// Reads an RFC 3339 instant: "YYYY-MM-DDTHH:MM:SS", a fraction of any length
// or none (digits past the ninth ignored), then "Z" or a "+HH:MM"/"-HH:MM"
// offset. Nothing when the text is not one, including impossible dates and
// times such as February 30 or 24:00, and for a moment the nanosecond clock
// cannot hold (before 21 September 1677 or after 11 April 2262).
std::optional<Time> ParseInstant(std::string_view text);

// The instant as RFC 3339 in UTC with the fraction to nanoseconds, trailing
// zeros removed ("2026-03-05T17:04:09.33Z"; a whole second has no
// fraction). Every JSON answer and message writes instants with it.
std::string FormatTime(Time t);

}  // namespace corvanel::store
