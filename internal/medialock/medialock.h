#pragma once
// The media lock: a lock file beside a media folder (the folder's path
// followed by ".media.lock") that keeps backups, restores, the uploads prune
// and media-changing requests of every process apart. Taking it waits a
// bounded time for the current holder.

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>

#include "filelock/filelock.h"

namespace corvanel::medialock {

// How long Acquire waits for a holder at most, and how often it tries.
inline constexpr std::chrono::steady_clock::duration kWaitLimit = std::chrono::seconds(30);
inline constexpr std::chrono::steady_clock::duration kRetryInterval = std::chrono::milliseconds(25);

// The caller's bounds on a wait: a stop request (shutdown, a client that went
// away) and a deadline. Both default to "never".
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// A failure to take the media lock. The text reads "trava de mídia: <cause>"
// when the lock file cannot be opened for lack of permission or of its
// folder (code(): the system error), or "aguardando backup ou alteração de
// mídia: context deadline exceeded" / "…: context canceled" when the wait
// ended (code(): std::errc::timed_out or std::errc::operation_canceled).
class Error : public std::runtime_error {
 public:
  Error(const std::string& text, std::error_code code) : std::runtime_error(text), code_(code) {}
  std::error_code code() const noexcept { return code_; }

 private:
  std::error_code code_;  // the wrapped cause
};

// Takes the media lock of `folder`, trying every kRetryInterval while another
// holder has it, for at most `limit` (tests pass a shorter one) and no longer
// than `ctx` allows. An empty folder gives a release that does nothing. The
// folder path is made clean and absolute and its parent is created (0755) so
// that the lock file can lie beside it. Throws Error as described above;
// failures to resolve the path or create the parent are thrown unchanged.
filelock::Release Acquire(const Context& ctx, const std::string& folder,
                          std::chrono::steady_clock::duration limit = kWaitLimit);

}  // namespace corvanel::medialock
