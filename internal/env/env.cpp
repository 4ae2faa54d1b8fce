// The real members of the environment record.

#include "env/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "env/system.h"
#include "httpclient/guard.h"

namespace corvanel::env {

namespace {

void systemMakePrivateDirs(const std::string& path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string at = path.substr(0, next);
    pos = next + 1;
    if (at.empty() || at == "." || at == "..") continue;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "create temporary folder");
    }
  }
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    throw std::runtime_error("create temporary folder: not a folder");
  }
}

int systemCreateExclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno == EEXIST) return -1;
  throw std::system_error(errno, std::generic_category(), "create spool file");
}

void systemRemove(const std::string& path) { ::unlink(path.c_str()); }

std::optional<std::string> systemReadPrefix(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

Files Files::System() { return Files{systemMakePrivateDirs, systemCreateExclusive, systemRemove, systemReadPrefix}; }

Env Env::Default() {
  Env e;
  e.now = SystemNow;
  e.random = SystemRandom;
  e.resolve = httpclient::SystemResolve;
  e.run = platform::RunCommand;
  e.files = Files::System();
  return e;
}

}  // namespace corvanel::env
