#pragma once
// Cross-process lock files. A lock is an exclusive hold on a file path that
// excludes every other taker of the same path, in this process and in others,
// and that the operating system drops when its holder ends. The server uses
// it to keep one server or maintenance command per database, the media lock
// builds on it, and the backup receiver guards its storage folder with it.
//
// On Linux the hold is flock(2) on an open descriptor of the file (fcntl locks
// would vanish when any other descriptor of the same file is closed). Where
// the file system cannot honour flock, a pid file beside the path stands in.

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

namespace corvanel::filelock {

// The codes of this package's own failures.
enum class Errc {
  // Another live process holds the pid-file form of the lock, or the pid file
  // names no usable process: "armazenamento ocupado".
  busy = 1,
};
const std::error_category& Category();
std::error_code make_error_code(Errc e);

// Gives a held lock back. Calling it, or destroying it, releases the lock
// once; later calls do nothing. Move-only; a default one holds nothing.
class Release {
 public:
  Release() = default;
  explicit Release(std::function<void()> give_back) : give_back_(std::move(give_back)) {}
  Release(Release&& other) noexcept : give_back_(std::move(other.give_back_)) { other.give_back_ = nullptr; }
  Release& operator=(Release&& other) noexcept;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { (*this)(); }

  void operator()() noexcept;

 private:
  std::function<void()> give_back_;  // empty once released
};

// Takes the lock on `path` without waiting: opens or creates the file (mode
// 0600, left on disk after release) and locks it exclusively. Throws
// std::system_error: the open's error (ENOENT, EACCES…), "lock <path>:" with
// EWOULDBLOCK while another taker holds it, or the errors of PidLock when the
// file system cannot lock the file.
Release Try(const std::string& path);

// The pid-file form of the lock: creates `path` + ".pid" exclusively holding
// "<pid>\n" of this process and removes it on release. An existing pid file
// whose process has ended is removed and the creation tried once more; one
// that names a live process, or holds no positive number (a holder that has
// not written its id yet), throws Errc::busy. Other file errors are thrown
// as std::system_error.
Release PidLock(const std::string& path);

// Whether `pid` names a running process; true when it cannot tell (another
// user's process). Zero and ids beyond the system's range are not alive.
bool Alive(std::uint32_t pid);

}  // namespace corvanel::filelock

template <>
struct std::is_error_code_enum<corvanel::filelock::Errc> : std::true_type {};
