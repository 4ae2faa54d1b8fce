#pragma once
// Parsing of setting values from text with fixed, strict rules: decimal
// whole numbers, boolean spellings and durations such as "1h30m".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::config {

// Decimal with an optional "+" or "-" and nothing else (no spaces, no
// underscores, no base prefix); nothing when the text does not parse or the
// value does not fit 64 bits.
std::optional<std::int64_t> ParseInt64(std::string_view s);

// As ParseInt64, and nothing when the value does not fit an int.
std::optional<int> Atoi(std::string_view s);

// true for "1", "t", "T", "TRUE", "true", "True"; false for "0", "f", "F",
// "FALSE", "false", "False"; nothing for any other text.
std::optional<bool> ParseBool(std::string_view s);

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit (ns, us, µs, ms, s, m, h), such as "300ms", "-1.5h" or "2h45m"; "0"
// alone is zero. Throws std::invalid_argument ("time: invalid duration
// \"x\"", "time: missing unit in duration \"x\"", "time: unknown unit \"u\"
// in duration \"x\"") for anything else or on overflow.
std::chrono::nanoseconds ParseDuration(std::string_view s);

// The shortest text ParseDuration reads back: "5m0s", "1h30m0s", "1.5µs",
// "0s", "-2ms".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace corvanel::config
