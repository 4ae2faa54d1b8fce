#include "platform/service_session.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sdnotify.h"
#include "platform/service.h"

namespace corvanel::platform {
namespace {

// A bound datagram socket standing in for systemd's notification socket.
class NotifyListener {
 public:
  // `name` is a path, or an abstract name with a leading "@".
  explicit NotifyListener(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + name_.size();
    if (name_[0] == '@') addr.sun_path[0] = '\0';
    else ::unlink(name_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    timeval tv{5, 0};  // a guard against a hanging test, not a measurement
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifyListener() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  std::string Next() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<nothing>" : std::string(buf, static_cast<std::size_t>(n));
  }
  bool Empty() {
    char buf[256];
    return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) < 0;
  }

 private:
  std::string name_;
  int fd_;
};

TEST(Notify, SendsOneDatagramToPathOrAbstractSockets) {
  std::string path = "/tmp/notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, "@corvanel-notify-test-" + std::to_string(::getpid())}) {
    NotifyListener l(name);
    EXPECT_TRUE(Notify(name, "READY=1"));
    EXPECT_EQ(l.Next(), "READY=1") << name;
  }
  EXPECT_FALSE(Notify("", "READY=1"));
  EXPECT_THROW(Notify("relative/socket", "READY=1"), std::system_error);
  EXPECT_THROW(Notify("/tmp/no-such-notify-socket", "READY=1"), std::system_error);
}

TEST(SystemdSession, ReportsReadyAndStoppingAndTurnsSigtermIntoStop) {
  std::string path = "/tmp/notify-session-" + std::to_string(::getpid());
  NotifyListener l(path);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  {
    SystemdSession session;
    ::unsetenv("NOTIFY_SOCKET");
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ServiceRequest> got;
    session.Listen([&](ServiceRequest r) {
      std::lock_guard lock(mu);
      got.push_back(r);
      cv.notify_all();
    });

    session.Report({ServiceState::StartPending, false, 1, 30000});
    EXPECT_TRUE(l.Empty());
    session.Report({ServiceState::Running, true, 0, 0});
    EXPECT_EQ(l.Next(), "READY=1");

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); }));
    EXPECT_EQ(got.front(), ServiceRequest::Stop);
    lock.unlock();

    session.Report({ServiceState::StopPending, false, 0, 15000});
    EXPECT_EQ(l.Next(), "STOPPING=1");
  }
  // Still alive, and SIGTERM is no longer blocked.
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

TEST(StartedByServiceManager, NeedsOurVariableAndSystemdsInvocation) {
  struct Case {
    const char* name;
    const char* invocation;
    bool want;
  };
  const Case cases[] = {
      {"CorvanelQuintor", "0b1c2d", true},
      {"CorvanelQuintor", nullptr, false},
      {"CorvanelQuintor", "", false},
      {nullptr, "0b1c2d", false},
      {"", "0b1c2d", false},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* n) -> const char* {
      if (std::string(n) == kServiceNameVariable) return c.name;
      if (std::string(n) == "INVOCATION_ID") return c.invocation;
      return nullptr;
    };
    EXPECT_EQ(StartedByServiceManager(env), c.want) << (c.name ? c.name : "-") << " " << (c.invocation ? c.invocation : "-");
  }
}

}  // namespace
}  // namespace corvanel::platform
