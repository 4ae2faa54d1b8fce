#include "medialock/medialock.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "config/paths.h"
#include "platform/fs.h"

namespace corvanel::medialock {
namespace {

// Failures that no amount of waiting can cure.
bool Permanent(const std::system_error& e) {
  if (e.code().category() != std::generic_category() && e.code().category() != std::system_category()) return false;
  int v = e.code().value();
  return v == EACCES || v == EPERM || v == ENOENT;
}

}  // namespace

filelock::Release Acquire(const Context& ctx, const std::string& folder, std::chrono::steady_clock::duration limit) {
  if (folder.empty()) return filelock::Release();

  const std::string abs = config::AbsPath(folder);
  platform::MakeDirs(config::DirPath(abs), 0755);
  const std::string lockPath = abs + ".media.lock";

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = std::min(ctx.deadline, start + limit);

  std::mutex mu;
  std::condition_variable_any wake;  // never notified: only the stop request or the time ends a wait
  for (;;) {
    try {
      return filelock::Try(lockPath);
    } catch (const std::system_error& e) {
      if (Permanent(e)) throw Error(std::string("trava de mídia: ") + e.what(), e.code());
    }
    auto next = std::chrono::steady_clock::now() + kRetryInterval;
    if (next > deadline) next = deadline;
    {
      std::unique_lock lock(mu);
      wake.wait_until(lock, ctx.stop, next, [] { return false; });
    }
    if (ctx.stop.stop_requested()) {
      throw Error("aguardando backup ou alteração de mídia: context canceled",
                  std::make_error_code(std::errc::operation_canceled));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("aguardando backup ou alteração de mídia: context deadline exceeded",
                  std::make_error_code(std::errc::timed_out));
    }
  }
}

}  // namespace corvanel::medialock
