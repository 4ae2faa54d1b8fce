#pragma once
// The shapes of the environment's clock and random source, for every layer
// that takes them from its caller. The machine's own ones (env/system.h)
// are reached only by the environment and the program's composition.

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

}  // namespace corvanel::env
