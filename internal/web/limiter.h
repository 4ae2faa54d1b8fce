#pragma once
// The rate limiter of the web layer: a sliding log of attempt times per key,
// with a bounded number of keys. Handlers call allow with a key of their
// choice; the login and first-run setup forms are guarded by wrap, which
// answers 429 with Retry-After.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "httpd/http.h"

namespace corvanel::web {

// The host part of the request's remote address (the whole address when it
// has no port); proxy headers are ignored.
std::string streamIP(const httpd::Request& r);

class limiter {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // A limiter of `max` attempts per `window` with the current-time clock,
  // streamIP as key function, no rejected callback and at most 10000 keys.
  limiter(int max, Duration window);
  limiter(const limiter&) = delete;
  limiter& operator=(const limiter&) = delete;

  std::function<Time()> now;                           // the clock; replaceable
  std::function<std::string(const httpd::Request&)> ip;  // wrap's key
  std::function<void(httpd::Request&)> rejected;       // optional; wrap calls it before refusing
  const int max;
  int maxKeys = 10000;
  // When a new key finds the table full even after the expired keys are
  // dropped: false refuses it; true evicts the key whose newest attempt is
  // the oldest and admits the new one, so that a flood of new keys can reset
  // a stranger's count but never lock every key out.
  bool evictOldest = false;
  const Duration window;

  // Whether one more attempt under `key` is allowed; records it when it is.
  // A new key meeting a full table is refused unless expired keys can be
  // evicted first (or, with evictOldest, the stalest key). Refused attempts
  // are not recorded.
  bool allow(std::string_view key);
  // Whether the key has an entry in the table now (expired or not): a
  // refusal of a key without one came from a full table, not from the key.
  bool has(std::string_view key) const;
  // Gives back the key's newest attempt (a key left without attempts is
  // removed).
  void refund(std::string_view key);
  // Forgets the key.
  void reset(std::string_view key);
  // Removes the expired keys at the limiter's clock.
  void sweep();
  // Every 60 seconds, until `stop` fires, removes the expired keys.
  void cleanup(std::stop_token stop);
  // A handler that asks allow with the key function's key and runs `next`,
  // or calls `rejected` and answers 429 "Muitas tentativas. Tente novamente
  // mais tarde." with Retry-After the window in whole seconds.
  httpd::Handler wrap(httpd::Handler next);

  // Keys tracked now (for tests and diagnostics).
  std::size_t size() const;

 private:
  // Deletes every key whose list is empty or whose newest attempt is at least
  // one window old at `t`. The caller holds mu.
  void evictExpired(Time t);

  mutable std::mutex mu;  // guards attempts
  std::unordered_map<std::string, std::deque<Time>> attempts;  // accepted attempt times, oldest first
};

}  // namespace corvanel::web
