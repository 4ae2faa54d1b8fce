#include "platform/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace corvanel::platform {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void Pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  r.Reset(p[0]);
  w.Reset(p[1]);
}

int WaitStatus(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw std::invalid_argument("RunProgram: empty argument list");
  const std::string& program = argv[0];
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull.get() < 0) throw std::system_error(errno, std::generic_category(), "open /dev/null");
  Fd outR, outW, errR, errW, execR, execW;
  Pipe(outR, outW);
  Pipe(errR, errW);
  Pipe(execR, execW);

  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork " + program);
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The child starts with no
    // blocked signals, whatever the calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(devnull.get(), 0) < 0 || ::dup2(outW.get(), 1) < 0 || ::dup2(errW.get(), 2) < 0) {
      int e = errno;
      (void)!::write(execW.get(), &e, sizeof e);
      ::_exit(127);
    }
    ::execv(program.c_str(), args.data());
    int e = errno;
    (void)!::write(execW.get(), &e, sizeof e);
    ::_exit(127);
  }

  outW.Reset();
  errW.Reset();
  execW.Reset();
  int execErr = 0;
  ssize_t n;
  while ((n = ::read(execR.get(), &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    WaitStatus(pid);
    throw std::system_error(execErr, std::generic_category(), "exec " + program);
  }

  ProgramResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outR.get(), POLLIN, 0}, {errR.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      WaitStatus(pid);
      throw std::runtime_error(program + ": timed out");
    }
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::kill(pid, SIGKILL);
      WaitStatus(pid);
      throw std::system_error(e, std::generic_category(), "poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // end of output (the descriptor is closed by its owner)
        --open;
      }
    }
  }
  result.status = WaitStatus(pid);
  return result;
}

}  // namespace corvanel::platform
