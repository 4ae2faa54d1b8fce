#pragma once
// The environment record handed to modules: everything they take from the
// machine (the time, random bytes, host lookups, running programs, files) goes
// through it, so that a test replaces one member and leaves the rest real.
// Default() gives the real ones; a module keeps a copy (every member is a
// cheap, thread-safe function).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// The file operations modules use: spool files beside the database and
// uploaded files the transport left on disk.
struct Files {
  // Creates every missing folder of `path` for the owner only (0700).
  // Throws std::system_error; std::runtime_error when `path` is not a folder.
  std::function<void(const std::string& path)> makePrivateDirs;
  // Creates the file `path` exclusively and never through a link, mode 0600,
  // open for reading and writing: its descriptor (the caller closes it), or
  // -1 when the name is taken. Throws std::system_error for other failures.
  std::function<int(const std::string& path)> createExclusive;
  // Removes the file `path`; nothing happens when it is missing.
  std::function<void(const std::string& path)> remove;
  // Up to `limit` bytes from the start of the file `path`; nothing when it
  // cannot be read.
  std::function<std::optional<std::string>(const std::string& path, std::size_t limit)> readPrefix;

  // The machine's own.
  static Files System();
};

struct Env {
  Clock now;
  RandomSource random;
  Resolver resolve;
  platform::CommandRunner run;  // runs a program without a shell, bounded by a deadline
  Files files;

  // The real ones: the system clock, getrandom, the system resolver of the
  // outgoing clients (httpclient::SystemResolve), platform::RunCommand and
  // the machine's files.
  static Env Default();
};

}  // namespace corvanel::env
