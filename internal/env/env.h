#pragma once
// The environment record handed to modules: everything they take from the
// machine (the time, random bytes, host lookups, running programs) goes
// through it, so that a test replaces one member and leaves the rest real.
// Default() gives the real ones; a module keeps a copy (every member is a
// cheap, thread-safe function).

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "env/clock.h"
#include "netutil/ip.h"
#include "platform/wireless.h"

namespace corvanel::env {

// Looks up `host` and returns its addresses, each once, in the resolver's
// order. Gives up when `stop` fires or at `deadline`. Throws
// httpclient::ResolveError on failure ("lookup <host>: <reason>").
using Resolver = std::function<std::vector<netutil::IP>(const std::string& host, std::stop_token stop,
                                                        std::chrono::steady_clock::time_point deadline)>;

struct Env {
  Clock now;
  RandomSource random;
  Resolver resolve;
  platform::CommandRunner run;  // runs a program without a shell, bounded by a deadline

  // The real ones: the system clock, getrandom, the system resolver of the
  // outgoing clients (httpclient::SystemResolve) and platform::RunCommand.
  static Env Default();
};

}  // namespace corvanel::env
