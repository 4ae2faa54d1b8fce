#include "filelock/filelock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>

namespace corvanel::filelock {
namespace {

class FileLockCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "filelock"; }
  std::string message(int code) const override {
    return static_cast<Errc>(code) == Errc::busy ? "armazenamento ocupado" : "filelock error";
  }
};

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// flock failures that mean the file system cannot lock the file at all, as
// opposed to someone else holding it.
bool LockingUnsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL;
}

void CloseQuietly(int fd) {
  // A close interrupted by a signal has still released the descriptor.
  (void)::close(fd);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Writes all of `data` to `fd`.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the whole (small) file at `path`.
std::string ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) ThrowErrno(errno, "open " + path);
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      CloseQuietly(fd);
      ThrowErrno(err, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 4096) break;  // no pid needs that much; the rest cannot make it valid
  }
  CloseQuietly(fd);
  return out;
}

}  // namespace

const std::error_category& Category() {
  static const FileLockCategory category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

Release& Release::operator=(Release&& other) noexcept {
  if (this != &other) {
    (*this)();
    give_back_ = std::move(other.give_back_);
    other.give_back_ = nullptr;
  }
  return *this;
}

void Release::operator()() noexcept {
  if (!give_back_) return;
  auto give_back = std::move(give_back_);
  give_back_ = nullptr;
  try {
    give_back();
  } catch (...) {
    // Giving a lock back only closes or removes a file; nothing to report.
  }
}

Release Try(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) ThrowErrno(errno, "open " + path);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    CloseQuietly(fd);
    if (LockingUnsupported(err)) return PidLock(path);
    ThrowErrno(err, "lock " + path);
  }
  // Closing the descriptor drops the lock; so does the end of the process.
  return Release([fd] { CloseQuietly(fd); });
}

Release PidLock(const std::string& path) {
  const std::string pidPath = path + ".pid";
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(pidPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      std::string text = std::to_string(::getpid()) + "\n";
      int writeErr = WriteAll(fd, text) ? 0 : errno;
      int closeErr = ::close(fd) == 0 ? 0 : errno;
      if (writeErr != 0 || closeErr != 0) {
        ::unlink(pidPath.c_str());
        if (writeErr != 0) ThrowErrno(writeErr, "write " + pidPath);
        ThrowErrno(closeErr, "close " + pidPath);
      }
      return Release([pidPath] { ::unlink(pidPath.c_str()); });
    }
    if (errno != EEXIST) ThrowErrno(errno, "open " + pidPath);

    const std::string content = ReadSmallFile(pidPath);
    std::string_view text = TrimSpace(content);
    long long pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    bool parsed = ec == std::errc() && end == text.data() + text.size() && !text.empty();
    // An empty or unreadable id may belong to a holder that has not written
    // it yet, so it is respected like a live one.
    if (!parsed || pid <= 0 || pid > static_cast<long long>(UINT32_MAX)) throw std::system_error(Errc::busy);
    if (Alive(static_cast<std::uint32_t>(pid))) throw std::system_error(Errc::busy);
    if (::unlink(pidPath.c_str()) != 0 && errno != ENOENT) ThrowErrno(errno, "remove " + pidPath);
  }
  throw std::system_error(Errc::busy);
}

bool Alive(std::uint32_t pid) {
  // kill() with 0 or a negative id would address process groups.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;  // EPERM: another user's process, which runs
}

}  // namespace corvanel::filelock
