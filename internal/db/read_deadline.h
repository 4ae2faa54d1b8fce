#pragma once
// A time limit on the reads one thread makes: while a ReadDeadline lives,
// a statement that this thread runs on a reader connection and that is still
// running when the limit passes is interrupted, and the read fails as SQLite
// reports it ("interrupted"). Work that must not hold its thread for long
// (the builders of event-stream payloads) wraps its reads in one.

#include <chrono>
#include <optional>

namespace corvanel::db {

class ReadDeadline {
 public:
  // Limits this thread's reads to `at`; an earlier limit already in force
  // stays in force.
  explicit ReadDeadline(std::chrono::steady_clock::time_point at);
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  // Puts back the limit that was in force before.
  ~ReadDeadline();

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

}  // namespace corvanel::db
