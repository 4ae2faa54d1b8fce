#pragma once
// Public tokens: 26 characters of lower-case base32 (a–z, 2–7) carrying 128
// random bits. Tables, TV and kitchen links, waitlist entries, web orders,
// guest clients, nonces and uploaded files are named by them.

#include <string>
#include <string_view>

namespace corvanel::token {

// Returns a new token from the operating system's random source; throws
// "generate public token: …" when the source fails (never weaker randomness).
std::string New();

// True when `s` has the shape of a token; handlers check this before any lookup.
bool Valid(std::string_view s);

}  // namespace corvanel::token
