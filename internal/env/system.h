#pragma once
// The machine's own clock and random source: the members of Env::Default().
// Only the environment and the program's composition (cmd/) include this;
// every other package takes its clock and random source from its caller.

#include <cstdint>
#include <span>

#include "env/clock.h"

namespace corvanel::env {

// The system clock.
Time SystemNow();
// getrandom(2), retried on interruption; throws std::system_error "getrandom".
void SystemRandom(std::span<std::uint8_t> out);

}  // namespace corvanel::env
