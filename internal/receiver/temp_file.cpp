#include "receiver/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace corvanel::receiver {

namespace {

// The bytes a file may hold unwritten before their write-back is started.
constexpr std::int64_t kWriteBackWindow = 8 << 20;

[[noreturn]] void Fail(const char* op, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), std::string(op) + " " + path);
}

// Flushes the folder of `path`, so that a rename into it is durable.
void SyncParent(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open", dir);
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    Fail("sync", dir);
  }
  ::close(fd);
}

}  // namespace

TempFile::TempFile(const std::string& folder, std::string_view prefix) {
  path_ = folder + "/" + std::string(prefix) + "XXXXXX";
  fd_ = ::mkostemp(path_.data(), O_CLOEXEC);  // mode 0600
  if (fd_ < 0) Fail("create", path_);
  if (::fchmod(fd_, 0600) != 0) {
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    errno = e;
    Fail("chmod", path_);
  }
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(path_.c_str());
}

void TempFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write", path_);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    written_ += n;
  }
  // A large file is sent to the disk as it comes, a window at a time, and
  // the window before the last one is waited for: the dirty pages stay
  // bounded, so neither this file's final sync nor another file's sync
  // meanwhile (a heartbeat's record) has gigabytes to write first.
  if (written_ - started_ >= kWriteBackWindow) {
    ::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
    if (started_ >= kWriteBackWindow) {
      ::sync_file_range(fd_, started_ - kWriteBackWindow, kWriteBackWindow,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    started_ = written_;
  }
}

void TempFile::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    Fail("sync", path_);
  }
  if (::close(fd) != 0) Fail("close", path_);
}

void TempFile::RenameTo(const std::string& target) {
  Close();
  if (::rename(path_.c_str(), target.c_str()) != 0) Fail("rename", path_);
  placed_ = true;
  // The rename is durable only once the folder is: a power loss must not undo
  // a record or a backup already answered as stored.
  SyncParent(target);
}

}  // namespace corvanel::receiver
