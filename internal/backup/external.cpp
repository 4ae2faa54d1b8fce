// The verified external copy of a local backup ZIP.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>

#include "backup/backup.h"
#include "backup/internal.h"
#include "codec/sha256.h"
#include "config/paths.h"
#include "platform/fs.h"

namespace corvanel::backup {

using namespace detail;

namespace {

constexpr std::size_t kBuffer = 1 << 20;
constexpr std::string_view kPrefix = "corvanel-backup-";
constexpr std::string_view kSuffix = ".zip";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One read of `fd` after asking the context; returns the bytes read (0 at
// the end). Throws ContextEnded or std::system_error.
std::size_t ContextRead(const Context& ctx, int fd, char* buf, std::size_t n, const std::string& path) {
  CheckContext(ctx);
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) ThrowErrno(errno, "read " + path);
  }
}

bool EqualFoldASCII(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads every file entry of the ZIP at `path` to its end, so the reader
// checks each CRC-32 and size; returns whether a file "corvanel.db" is there.
bool VerifyZip(const Context& ctx, const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) throw std::runtime_error("zip " + path + ": " + ZipErrorText(code));
  struct Closer {
    zip_t* za;
    ~Closer() { zip_discard(za); }
  } closer{za};

  bool hasDB = false;
  auto buf = std::make_unique<char[]>(kBuffer);
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    if (raw == nullptr) throw std::runtime_error(std::string("ZIP inválido: ") + zip_strerror(za));
    const std::string name = raw;
    if (!name.empty() && name.back() == '/') continue;
    if (name == "corvanel.db") hasDB = true;
    zip_file_t* f = zip_fopen_index(za, idx, 0);
    if (f == nullptr) throw std::runtime_error(std::string("ZIP inválido: ") + zip_strerror(za));
    for (;;) {
      try {
        CheckContext(ctx);
      } catch (...) {
        zip_fclose(f);
        throw;
      }
      zip_int64_t n = zip_fread(f, buf.get(), kBuffer);
      if (n < 0) {
        std::string text = zip_file_strerror(f);
        zip_fclose(f);
        throw std::runtime_error("ZIP inválido: " + text);
      }
      if (n == 0) break;
    }
    if (int err = zip_fclose(f); err != 0) throw std::runtime_error("ZIP inválido: " + ZipErrorText(err));
  }
  return hasDB;
}

}  // namespace

std::string PublishExternal(const std::string& localBackup, const std::string& externalDir, int keep) {
  return PublishExternal(Context{}, localBackup, externalDir, keep);
}

std::string PublishExternal(const Context& ctx, const std::string& localBackup, const std::string& externalDir,
                            int keep) {
  CheckContext(ctx);
  if (keep < 0) throw std::runtime_error("retenção externa inválida");
  const std::string source = config::AbsPath(localBackup);
  const std::string external = config::AbsPath(externalDir);

  const std::string name = BaseName(source);
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0 ||
      !validStamp(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()))) {
    throw std::runtime_error("cópia externa exige um ZIP de backup Corvanel");
  }
  if (EqualFoldASCII(external, config::DirPath(source))) {
    throw std::runtime_error("destino externo deve ser diferente do backup local");
  }
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) ThrowErrno(errno, "lstat " + source);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("backup de origem não regular");

  if (!VerifyZip(ctx, source)) throw std::runtime_error("ZIP sem banco Corvanel");

  platform::MakeDirs(external, 0700);
  filelock::Release lock = medialock::Acquire(ctx, external + ".external");
  SweepLeftovers(external);

  Fd in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) ThrowErrno(errno, "open " + source);

  std::string tmp = external + "/.external-XXXXXX.tmp";
  Fd out;
  out.fd = ::mkstemps(tmp.data(), 4);  // 0600
  if (out.fd < 0) ThrowErrno(errno, "create " + tmp);
  struct Remover {
    std::string path;
    ~Remover() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remover{tmp};
  // Held while the copy is written, so that a sweep never takes it for a leftover.
  if (::flock(out.fd, LOCK_EX | LOCK_NB) != 0) ThrowErrno(errno, "lock " + tmp);

  auto buf = std::make_unique<char[]>(kBuffer);
  codec::Sha256Stream written;
  for (;;) {
    std::size_t n = ContextRead(ctx, in.fd, buf.get(), kBuffer, source);
    if (n == 0) break;
    const char* p = buf.get();
    std::size_t left = n;
    while (left > 0) {
      ssize_t w = ::write(out.fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        ThrowErrno(errno, "write " + tmp);
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    written.Update(std::string_view(buf.get(), n));
  }
  if (::fsync(out.fd) != 0) ThrowErrno(errno, "sync " + tmp);
  {
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) ThrowErrno(errno, "close " + tmp);
  }

  codec::Sha256Stream readBack;
  Fd check;  // kept open, and locked, until the copy has its final name
  check.fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (check.fd < 0) ThrowErrno(errno, "open " + tmp);
  if (::flock(check.fd, LOCK_EX | LOCK_NB) != 0) ThrowErrno(errno, "lock " + tmp);
  for (;;) {
    std::size_t n = ContextRead(ctx, check.fd, buf.get(), kBuffer, tmp);
    if (n == 0) break;
    readBack.Update(std::string_view(buf.get(), n));
  }
  if (written.Sum() != readBack.Sum()) throw std::runtime_error("SHA-256 divergente na cópia externa");

  const std::string target = external + "/" + name;
  if (::lstat(target.c_str(), &st) == 0) throw std::runtime_error("backup externo já existe: " + name);
  if (errno != ENOENT) ThrowErrno(errno, "lstat " + target);
  CheckContext(ctx);
  RenameNoReplace(tmp, target);
  remover.path.clear();
  SyncPath(external, true);

  if (keep > 0) {
    try {
      prune(external, keep);
    } catch (const std::exception& e) {
      throw RetentionError(target, e.what());
    }
  }
  return target;
}

}  // namespace corvanel::backup
