#include "platform/exclusive_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace corvanel::platform {

namespace {

[[noreturn]] void Fail(int err, const std::string& step, std::string_view name) {
  throw std::system_error(err, std::generic_category(), step + " " + std::string(name));
}

// A fresh temporary name beside `name`; its random part keeps callers in
// other processes apart.
std::string TempName(std::string_view name) {
  std::uint64_t r = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&r, sizeof r, 0);
    if (n == static_cast<ssize_t>(sizeof r)) break;
    if (n < 0 && errno != EINTR) Fail(errno, "create", name);
  }
  static const char* const hex = "0123456789abcdef";
  std::string out = "." + std::string(name) + ".tmp-";
  for (int i = 0; i < 16; ++i) {
    out += hex[r & 15];
    r >>= 4;
  }
  return out;
}

}  // namespace

bool CreateExclusiveAt(int dirfd, std::string_view name, std::string_view data, mode_t mode) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    Fail(EINVAL, "create", name);
  }
  std::string temp;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    temp = TempName(name);
    fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || tries == 8)) Fail(errno, "create", name);
  }
  auto drop = [&](int err, const char* step) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirfd, temp.c_str(), 0);
    Fail(err, step, name);
  };
  // The umask may have narrowed `mode`; a key file gets exactly its bits.
  if (::fchmod(fd, mode) != 0) drop(errno, "create");
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      drop(errno, "write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) drop(errno, "sync");
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) drop(errno, "write");

  const int rc = ::linkat(dirfd, temp.c_str(), dirfd, std::string(name).c_str(), 0);
  const int err = errno;
  ::unlinkat(dirfd, temp.c_str(), 0);
  if (rc != 0) {
    if (err == EEXIST) return false;
    Fail(err, "create", name);
  }
  // Make the new name durable. The file is complete and in place either way,
  // so a folder that cannot be synced is not a failure to create it.
  if (::fsync(dirfd) != 0 && errno == EBADF) {
    // A path-only handle (O_PATH) cannot be synced; a reading handle can.
    const int sync = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sync >= 0) {
      ::fsync(sync);
      ::close(sync);
    }
  }
  return true;
}

}  // namespace corvanel::platform
