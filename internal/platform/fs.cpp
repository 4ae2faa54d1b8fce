#include "platform/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace corvanel::platform {

void MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw std::system_error(ENOTDIR, std::generic_category(), "mkdir " + path);
  }
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return;  // the root
  std::string::size_type slash = path.find_last_of('/', end);
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash), mode);
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw std::system_error(err, std::generic_category(), "mkdir " + path);
  }
}

}  // namespace corvanel::platform
