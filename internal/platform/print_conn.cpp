// Raw TCP to printers over POSIX sockets (see print_conn.h).

#include "platform/print_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

namespace corvanel::platform {

namespace {

int makeEventFD() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

PrintConn::FD::~FD() {
  if (fd >= 0) ::close(fd);
}

PrintConn::PrintConn(std::stop_token stop)
    : wake_{makeEventFD()}, onStop_(stop, std::function<void()>([this] {
                                      const std::uint64_t one = 1;
                                      [[maybe_unused]] auto n = ::write(wake_.fd, &one, sizeof one);
                                    })) {}

// The socket closes here; the eventfd only after onStop_ has been
// deregistered (members go in reverse order), since a stop on another thread
// may be writing to it until then.
PrintConn::~PrintConn() {
  if (fd_ >= 0) ::close(fd_);
}

ConnError PrintConn::wait(short events, Deadline deadline) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ConnError{.timedOut = true};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{fd_, events, 0}, {wake_.fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ConnError{.err = errno};
    }
    if (fds[1].revents != 0) return ConnError{.cancelled = true};
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

ConnError PrintConn::Connect(const netutil::IP& ip, std::uint16_t port, std::chrono::steady_clock::duration limit) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (auto v4 = ip.To4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, v4->data(), 4);
    len = sizeof(sockaddr_in);
    family = AF_INET;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, ip.Bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return ConnError{.err = errno};
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  if (errno != EINPROGRESS) return ConnError{.err = errno};
  ConnError e = wait(POLLOUT, std::chrono::steady_clock::now() + limit);
  if (!e.ok()) return e;
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &soLen) < 0) return ConnError{.err = errno};
  if (soErr != 0) return ConnError{.err = soErr};
  return {};
}

ConnError PrintConn::SendAll(std::string_view bytes, Deadline deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ConnError{.err = errno};
    ConnError e = wait(POLLOUT, deadline);
    if (!e.ok()) return e;
  }
  return {};
}

ConnError PrintConn::HalfClose() {
  if (::shutdown(fd_, SHUT_WR) < 0) return ConnError{.err = errno};
  return {};
}

ConnError PrintConn::ReadToEnd(Deadline deadline) {
  char buf[64];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ConnError{.err = errno};
    ConnError e = wait(POLLIN, deadline);
    if (!e.ok()) return e;
  }
}

}  // namespace corvanel::platform
