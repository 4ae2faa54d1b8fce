// The fake network printer (see fake_printer.h).

#include "testing/fake_printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvanel::testing {

namespace {

// Runs a TCP server on one acceptor thread plus one thread per accepted connection. The
// constructor binds the socket and starts the accept loop, which gives each connection a slot in
// received_ and a thread that plays the current mode. The mutex covers the byte records, the open
// descriptors and the thread list. Shutdown runs in order: set the stop flag, join the acceptor,
// shut the connections, join their threads.
int listenOn(const std::string& host, bool listen, int rcvbuf, std::uint16_t& port) {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake printer: socket");
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || (listen && ::listen(fd, 64) < 0)) {
    ::close(fd);
    throw std::runtime_error("fake printer: bind " + host);
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The bind used port 0, so the kernel chose a free port and only getsockname can tell which.
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

FakePrinter::FakePrinter(Mode mode, const std::string& host) : mode_(mode) {
  // A small receive buffer, set before listen so that accepted connections
  // take it: a printer that never reads then fills up quickly.
  listen_ = listenOn(host, true, mode == Mode::NeverRead ? 4096 : 0, port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakePrinter::~FakePrinter() {
  stopping_ = true;
  ::shutdown(listen_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_);
  {
    std::lock_guard lock(mu_);
    // Shutdown only wakes the serving thread, which closes its own descriptor. It leaves open_
    // under the same lock before closing, so no reused number is hit here.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // The lock must be released by now, because each serving thread takes mu_ to finish. With the
  // acceptor joined, threads_ no longer grows.
  for (auto& t : threads_) t.join();
}

void FakePrinter::acceptLoop() {
  for (;;) {
    pollfd p{listen_, POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (stopping_) return;
    if (n <= 0) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    received_.emplace_back();
    open_.push_back(fd);
    // Passes an index, since a reference into received_ would dangle when a later connection makes
    // the vector reallocate.
    threads_.emplace_back([this, fd, i = received_.size() - 1] { serve(fd, i); });
  }
}

void FakePrinter::serve(int fd, std::size_t index) {
  // Read once, so a later SetMode leaves this connection's behaviour unchanged.
  const Mode mode = mode_;
  char buf[4096];
  auto record = [&](ssize_t n) {
    std::lock_guard lock(mu_);
    received_[index].append(buf, static_cast<std::size_t>(n));
  };
  auto waitStop = [&] {
    while (!stopping_) {
      // With no events requested, unread data does not wake the poll; only hangup or error does.
      pollfd p{fd, 0, 0};
      ::poll(&p, 1, 20);
      if (p.revents & (POLLHUP | POLLERR)) break;
    }
  };
  switch (mode) {
    case Mode::Confirm:
    case Mode::NeverClose: {
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
          if (stopping_) break;
          continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        record(n);
      }
      if (mode == Mode::NeverClose) waitStop();
      break;
    }
    case Mode::NeverRead:
      waitStop();
      break;
    case Mode::Reset: {
      ssize_t n = ::recv(fd, buf, 16, 0);
      if (n > 0) record(n);
      // Linger on with zero seconds makes the close below send a reset instead of a normal end of
      // stream.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
  }
  std::lock_guard lock(mu_);
  std::erase(open_, fd);
  ::close(fd);
}

std::vector<std::string> FakePrinter::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

int FakePrinter::Connections() {
  std::lock_guard lock(mu_);
  // Slots are never removed, so closed connections still count.
  return static_cast<int>(received_.size());
}

FakePrinter::ClosedPort::ClosedPort() { fd = listenOn("127.0.0.1", false, 0, port); }
FakePrinter::ClosedPort::~ClosedPort() { ::close(fd); }

bool HasIPv6Loopback() {
  try {
    std::uint16_t port;
    ::close(listenOn("::1", true, 0, port));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvanel::testing
