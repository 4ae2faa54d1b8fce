#include "logging/rotating_log.h"

#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace corvanel::logging {
namespace {

constexpr int kOlderFiles = 4;

std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

int OpenAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

std::unique_ptr<RotatingLog> RotatingLog::Open(const std::string& path, std::int64_t limit) {
  if (limit <= 0) throw std::invalid_argument("limite de log inválido");
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) platform::MakeDirs(dir.string(), 0700);
  int fd = OpenAppend(path);
  if (fd < 0) throw std::system_error(LastError(), "open log " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto ec = LastError();
    ::close(fd);
    throw std::system_error(ec, "stat log " + path);
  }
  return std::unique_ptr<RotatingLog>(new RotatingLog(path, limit, fd, st.st_size));
}

RotatingLog::RotatingLog(std::string path, std::int64_t limit, int fd, std::int64_t size)
    : path_(std::move(path)), limit_(limit), fd_(fd), size_(size) {}

RotatingLog::~RotatingLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t RotatingLog::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::size_t RotatingLog::Write(std::string_view data, std::error_code& ec) {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  if (closed_) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return 0;
  }
  while (total < data.size()) {
    if (fd_ < 0) {
      // Closed or a previous rotation failed to reopen: try to start the file again.
      if (size_ >= limit_) {
        ec = Rotate();
        if (ec) return total;
      } else {
        fd_ = OpenAppend(path_);
        if (fd_ < 0) {
          ec = LastError();
          return total;
        }
      }
    }
    if (size_ >= limit_) {
      ec = Rotate();
      if (ec) return total;
    }
    std::size_t room = static_cast<std::size_t>(limit_ - size_);
    std::size_t chunk = std::min(room, data.size() - total);
    ssize_t n = ::write(fd_, data.data() + total, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = LastError();
      return total;
    }
    if (n == 0) {
      ec = std::make_error_code(std::errc::io_error);  // short write
      return total;
    }
    total += static_cast<std::size_t>(n);
    size_ += n;
  }
  return total;
}

std::error_code RotatingLog::Rotate() {
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return LastError();
  }
  auto name = [&](int i) { return path_ + "." + std::to_string(i); };
  if (::unlink(name(kOlderFiles).c_str()) != 0 && errno != ENOENT) return LastError();
  for (int i = kOlderFiles - 1; i >= 1; --i) {
    if (::rename(name(i).c_str(), name(i + 1).c_str()) != 0 && errno != ENOENT) return LastError();
  }
  if (::rename(path_.c_str(), name(1).c_str()) != 0 && errno != ENOENT) return LastError();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return LastError();
  fd_ = fd;
  size_ = 0;
  return {};
}

std::error_code RotatingLog::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  return rc != 0 ? LastError() : std::error_code{};
}

}  // namespace corvanel::logging
