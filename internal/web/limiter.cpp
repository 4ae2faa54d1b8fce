/*
 * Limits how often a key may act by storing the times of its accepted attempts and counting those
 * still inside a sliding window. A request passing through wrap is turned into a key by ip and put
 * to allow, which either records it or has it answered with 429. One mutex guards the table: the
 * public methods that use the table lock it themselves, while evictExpired expects it held.
 * Expired keys leave through allow when the table is full, or through sweep, which cleanup
 * repeats.
 */
#include "web/limiter.h"

#include <condition_variable>

#include "netutil/hostport.h"

namespace corvanel::web {

std::string streamIP(const httpd::Request& r) {
  try {
    // "[::1]:5000" gives "::1"; an address without a port, such as "pipe", makes SplitHostPort
    // throw and is used whole.
    return netutil::SplitHostPort(r.remote_addr).host;
  } catch (const std::exception&) {
    return r.remote_addr;
  }
}

limiter::limiter(int max_, Duration window_)
    : now([] { return std::chrono::steady_clock::now(); }), ip(streamIP), max(max_), window(window_) {}

bool limiter::allow(std::string_view key) {
  std::lock_guard lock(mu);
  // Read under the lock so that times are appended in clock order; front and back are trusted to
  // be the oldest and newest.
  const Time t = now();
  std::string k(key);
  auto it = attempts.find(k);
  if (it == attempts.end()) {
    if (static_cast<int>(attempts.size()) >= maxKeys) {
      evictExpired(t);
      if (static_cast<int>(attempts.size()) >= maxKeys) {
        // The table can be empty here if maxKeys is zero or less; begin would then be end and must
        // not be dereferenced.
        if (!evictOldest || attempts.empty()) return false;
        // Every key is live and none empty (evictExpired dropped those).
        auto stalest = attempts.begin();
        for (auto i = attempts.begin(); i != attempts.end(); ++i) {
          if (i->second.back() < stalest->second.back()) stalest = i;
        }
        attempts.erase(stalest);
      }
    }
    it = attempts.emplace(std::move(k), std::deque<Time>{}).first;
  }
  // An attempt exactly one window old is dropped: with 15 minutes, one from 10:00 no longer counts
  // at 10:15.
  auto& list = it->second;
  while (!list.empty() && t - list.front() >= window) list.pop_front();
  if (static_cast<int>(list.size()) < max) {
    list.push_back(t);
    return true;
  }
  return false;
}

bool limiter::has(std::string_view key) const {
  std::lock_guard lock(mu);
  return attempts.find(std::string(key)) != attempts.end();
}

void limiter::refund(std::string_view key) {
  std::lock_guard lock(mu);
  auto it = attempts.find(std::string(key));
  if (it == attempts.end()) return;
  // The last attempt takes its key along, so no empty list stays behind to fill the table.
  if (it->second.size() < 2) {
    attempts.erase(it);
  } else {
    it->second.pop_back();
  }
}

void limiter::reset(std::string_view key) {
  std::lock_guard lock(mu);
  attempts.erase(std::string(key));
}

void limiter::evictExpired(Time t) {
  for (auto it = attempts.begin(); it != attempts.end();) {
    // The empty test must come first, since back needs an element.
    if (it->second.empty() || t - it->second.back() >= window) {
      it = attempts.erase(it);
    } else {
      ++it;
    }
  }
}

void limiter::sweep() {
  std::lock_guard lock(mu);
  evictExpired(now());
}

void limiter::cleanup(std::stop_token stop) {
  std::mutex wait_mu;
  std::condition_variable_any cv;
  std::unique_lock lock(wait_mu);
  // The pace follows the real clock even when now is replaced. Adding to the previous deadline
  // keeps the time spent sweeping from shifting later rounds.
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (cv.wait_until(lock, stop, next, [&] { return stop.stop_requested(); })) return;
    sweep();
    next += std::chrono::seconds(60);
  }
}

httpd::Handler limiter::wrap(httpd::Handler next) {
  // The handler keeps a pointer to this limiter, which must therefore outlive it.
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (allow(ip(r))) return next(w, r);
    // The mutex is free again at this point, so the callback may call has or other methods of the
    // limiter.
    if (rejected) rejected(r);
    // Fractions are cut off: a window of 1500 ms gives "1". The header has to be set before Error
    // writes the response.
    w.Headers().Set("Retry-After",
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window).count()));
    httpd::Error(w, "Muitas tentativas. Tente novamente mais tarde.", 429);
  };
}

std::size_t limiter::size() const {
  std::lock_guard lock(mu);
  return attempts.size();
}

}  // namespace corvanel::web
