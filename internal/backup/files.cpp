// File helpers shared by the backup, the external copy and the restore.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "backup/backup.h"
#include "backup/internal.h"
#include "codec/hex.h"
#include "config/paths.h"
#include "logging/logging.h"
#include "platform/fs.h"

namespace corvanel::backup {
namespace detail {

void CheckContext(const Context& ctx) {
  if (ctx.stop.stop_requested()) {
    throw ContextEnded("context canceled", std::make_error_code(std::errc::operation_canceled));
  }
  if (ctx.deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= ctx.deadline) {
    throw ContextEnded("context deadline exceeded", std::make_error_code(std::errc::timed_out));
  }
}

void ThrowErrno(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

void SyncPath(const std::string& path, bool directory) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : O_NOFOLLOW));
  if (fd < 0) ThrowErrno(errno, "open " + path);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ThrowErrno(err, "sync " + path);
  }
  ::close(fd);
}

void RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  // File systems without the flag: the callers have checked that `to` is free.
  if (err == EINVAL || err == ENOSYS) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    err = errno;
  }
  ThrowErrno(err, "rename " + from + " " + to);
}

bool Inside(const std::string& base, const std::string& target) {
  std::string rel;
  try {
    rel = config::RelPath(config::AbsPath(base), config::AbsPath(target));
  } catch (const std::runtime_error&) {
    return false;
  }
  return rel != ".." && rel.rfind("../", 0) != 0;
}

std::string BaseName(const std::string& path) {
  std::string clean = config::CleanPath(path);
  auto slash = clean.find_last_of('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string SQLiteURI(const std::string& absPath, const std::string& query) {
  std::string out = "file:";
  for (unsigned char c : absPath) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      codec::AppendHexByte(out, c, codec::HexCase::Upper);
    }
  }
  if (!query.empty()) out += "?" + query;
  return out;
}

StagingDir::StagingDir(const std::string& dir, const std::string& prefix) {
  std::string pattern = dir + "/" + prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ThrowErrno(errno, "mkdtemp " + pattern);
  path_ = pattern;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    ThrowErrno(err, "lock " + path_);
  }
}

StagingDir::~StagingDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) logging::Warn("Pasta temporária não removida", {{"path", path_}, {"error", ec.message()}});
  ::close(fd_);
}

// The names in `dir` in byte order, without "." and "..".
std::vector<std::string> ListSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) ThrowErrno(errno, "open " + dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) ThrowErrno(err, "read " + dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace detail

using namespace detail;

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

// Writes all of `data` to `fd`; returns 0 or the errno of the failure.
int WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

void CopyTreeFrom(const Context& ctx, const std::string& src, const std::string& dst, mode_t dirMode) {
  for (const std::string& name : ListSorted(src)) {
    CheckContext(ctx);
    const std::string from = src + "/" + name;
    const std::string to = dst + "/" + name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) ThrowErrno(errno, "lstat " + from);
    if (S_ISDIR(st.st_mode)) {
      platform::MakeDirs(to, dirMode);
      CopyTreeFrom(ctx, from, to, dirMode);
    } else if (S_ISREG(st.st_mode)) {
      CopyFile(from, to);
    } else {
      throw std::runtime_error("arquivo não regular: " + from);
    }
  }
}

}  // namespace

void CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) ThrowErrno(errno, "open " + src);
  struct InGuard {
    int fd;
    ~InGuard() { ::close(fd); }
  } inGuard{in};

  platform::MakeDirs(config::DirPath(dst), 0700);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) ThrowErrno(errno, "open " + dst);

  auto buf = std::make_unique<char[]>(kCopyBuffer);
  int err = 0;
  std::string step;
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      step = "read " + src;
      break;
    }
    if (n == 0) break;
    if ((err = WriteAll(out, buf.get(), static_cast<std::size_t>(n))) != 0) {
      step = "write " + dst;
      break;
    }
  }
  if (err == 0 && ::fsync(out) != 0) {
    err = errno;
    step = "sync " + dst;
  }
  if (::close(out) != 0 && err == 0) {
    err = errno;
    step = "close " + dst;
  }
  if (err != 0) ThrowErrno(err, step);
}

void CopyTree(const Context& ctx, const std::string& src, const std::string& dst, mode_t dirMode) {
  const std::string from = config::AbsPath(src);
  const std::string to = config::AbsPath(dst);
  if (Inside(from, to)) throw std::runtime_error("o destino da cópia deve ficar fora da origem");
  CheckContext(ctx);
  // The root itself may be a link to the real folder; below it, links are refused.
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) ThrowErrno(errno, "stat " + from);
  if (!S_ISDIR(st.st_mode)) ThrowErrno(ENOTDIR, "copy " + from);
  platform::MakeDirs(to, dirMode);
  CopyTreeFrom(ctx, from, to, dirMode);
}

std::string UniquePath(const std::string& dir, const std::string& base, const std::string& ext) {
  for (long n = 1;; ++n) {
    std::string name = n == 1 ? base + ext : base + "-" + std::to_string(n) + ext;
    std::string path = config::JoinPath({dir, name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) continue;
    if (errno == ENOENT) return path;
    ThrowErrno(errno, "lstat " + path);
  }
}

void SweepLeftovers(const std::string& dir) {
  std::vector<std::string> names;
  try {
    names = ListSorted(dir);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) {
      logging::Warn("Sobras de backup não verificadas", {{"path", dir}, {"error", e.what()}});
    }
    return;
  }
  for (const std::string& name : names) {
    bool folder = false;
    if (name.starts_with(".backup-") || name.starts_with(".restore-")) {
      folder = true;
    } else if (name.starts_with(".external-") && name.ends_with(".tmp")) {
      folder = false;
    } else if (name.ends_with(".zip.enc")) {
      // An encrypted upload copy lies beside its ZIP; an .enc file alone may
      // be one the operator keeps there, and stays.
      struct stat zst {};
      std::string zipName = dir + "/" + name.substr(0, name.size() - 4);
      if (::lstat(zipName.c_str(), &zst) != 0 || !S_ISREG(zst.st_mode)) continue;
    } else {
      continue;
    }
    const std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
    if (fd < 0) continue;  // a link, or not the kind the name says
    struct stat st {};
    bool kindOK = ::fstat(fd, &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    // A run that is still going holds its entry locked.
    if (kindOK && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) {
        logging::Warn("Sobra de backup não removida", {{"path", path}, {"error", ec.message()}});
      } else {
        logging::Info("Sobra de backup removida", {{"path", path}});
      }
    }
    ::close(fd);
  }
}

}  // namespace corvanel::backup
