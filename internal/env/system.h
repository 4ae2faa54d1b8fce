#pragma once
// The machine's own clock and random source: the members of Env::Default()
// that every layer may need, kept free of the rest of the environment so
// that the lowest packages can reach them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace corvanel::env {

using Time = std::chrono::system_clock::time_point;

// The current time.
using Clock = std::function<Time()>;

// Fills `out` with random bytes fit for keys and tokens; throws when the
// source fails (never weaker randomness).
using RandomSource = std::function<void(std::span<std::uint8_t> out)>;

// The system clock.
Time SystemNow();
// getrandom(2), retried on interruption; throws std::system_error "getrandom".
void SystemRandom(std::span<std::uint8_t> out);

}  // namespace corvanel::env
