#include "platform/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace corvanel::platform {

std::string NotifySocket() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  return v ? v : "";
}

bool Notify(std::string_view socket, std::string_view state) {
  if (socket.empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.front() != '/' && socket.front() != '@') {
    throw std::system_error(EAFNOSUPPORT, std::generic_category(), "sd_notify: unsupported socket address");
  }
  if (socket.size() > sizeof addr.sun_path - (socket.front() == '/' ? 1 : 0)) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "sd_notify");
  }
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  if (socket.front() == '@') addr.sun_path[0] = '\0';  // abstract namespace
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  if (socket.front() == '/') ++len;  // the path's terminating NUL

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "sd_notify: socket");
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) throw std::system_error(err, std::generic_category(), "sd_notify");
  if (static_cast<std::size_t>(n) != state.size()) {
    throw std::system_error(EMSGSIZE, std::generic_category(), "sd_notify: short write");
  }
  return true;
}

}  // namespace corvanel::platform
