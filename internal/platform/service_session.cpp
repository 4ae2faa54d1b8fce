#include "platform/service_session.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/sdnotify.h"

namespace corvanel::platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

SystemdSession::SystemdSession() : socket_(NotifySocket()) {
  sigset_t stop = StopSignals();
  if (int e = ::pthread_sigmask(SIG_BLOCK, &stop, &oldMask_); e != 0) {
    throw std::system_error(e, std::generic_category(), "pthread_sigmask");
  }
  signalFd_ = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signalFd_ < 0 || wakeFd_ < 0) {
    int e = errno;
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    throw std::system_error(e, std::generic_category(), "signalfd");
  }
}

SystemdSession::~SystemdSession() {
  if (watcher_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    watcher_.join();
  }
  // A stop signal that arrived after the service ended must not kill the
  // process once the signals are unblocked again.
  signalfd_siginfo info;
  while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  ::close(signalFd_);
  ::close(wakeFd_);
  ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

void SystemdSession::Report(const ServiceReport& report) {
  switch (report.state) {
    case ServiceState::Running:
      Notify(socket_, "READY=1");
      break;
    case ServiceState::StopPending:
      Notify(socket_, "STOPPING=1");
      break;
    default:
      break;  // systemd counts a service as starting until READY and as stopped when it exits
  }
}

void SystemdSession::Listen(std::function<void(ServiceRequest)> sink) {
  sink_ = std::move(sink);
  watcher_ = std::thread([this] { Watch(); });
}

void SystemdSession::Watch() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        sink_(ServiceRequest::Stop);
      }
    }
  }
}

}  // namespace corvanel::platform
