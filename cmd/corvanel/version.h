#pragma once
// The program's version, reported by the version command, the start log line
// and heartbeats.

namespace corvanel::app {

inline constexpr const char* kVersion = "0.11.10";

}  // namespace corvanel::app
