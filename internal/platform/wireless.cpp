#include "platform/wireless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "netutil/text.h"

namespace corvanel::platform {
namespace {

constexpr std::size_t kMaxOutput = 1 << 20;
constexpr auto kWifiLimit = std::chrono::seconds(3);

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::runtime_error SystemFailure(const std::string& what, int err) {
  return std::runtime_error(what + ": " + std::system_category().message(err));
}

// Waits for `pid` to end and returns its wait status.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

std::string RunCommand(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::steady_clock::time_point deadline) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SystemFailure(program, errno);
  Fd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The caller's environment with the locale forced to C.UTF-8.
  std::vector<char*> envp;
  static char kLocale[] = "LC_ALL=C.UTF-8";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) envp.push_back(*e);
  }
  envp.push_back(kLocale);
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawnErr = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawnErr != 0) throw SystemFailure(program, spawnErr);
  writeEnd.Close();

  std::string out;
  std::optional<std::string> failure;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = program + ": time limit exceeded";
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = SystemFailure(program, errno).what();
      break;
    }
    if (ready == 0) continue;  // the loop checks the deadline
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = SystemFailure(program, errno).what();
      break;
    }
    if (n == 0) break;  // end of output
    if (out.size() + static_cast<std::size_t>(n) > kMaxOutput) {
      failure = program + ": output too large";
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }

  if (failure) {
    ::kill(pid, SIGKILL);
    Reap(pid);
    throw std::runtime_error(*failure);
  }
  // Output ended: the program has closed its standard output, so it is ending.
  // A program that closes it early and lingers is still bounded by the deadline.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw SystemFailure(program, errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      Reap(pid);
      throw std::runtime_error(program + ": time limit exceeded");
    }
    ::usleep(2000);
  }
  if (WIFSIGNALED(status)) throw std::runtime_error(program + ": signal " + std::to_string(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(program + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return DecodeLocalOutput(std::move(out));
}

std::string DecodeLocalOutput(std::string bytes) {
  std::string_view s = bytes;
  bool valid = true;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    const char32_t r = netutil::DecodeRune(s.substr(i), size);
    if (r == 0xFFFD && size == 1) {
      valid = false;
      break;
    }
    i += size;
  }
  if (valid) return bytes;

  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    const char32_t r = netutil::DecodeRune(s.substr(i), size);
    if (r == 0xFFFD && size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

std::string KeyValue(std::string_view output, std::initializer_list<std::string_view> keys) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    const std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = netutil::TrimSpace(line.substr(0, colon));
    for (std::string_view k : keys) {
      if (EqualFold(key, k)) return std::string(netutil::TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

WifiNetwork DetectWifi(const CommandRunner& runner) {
  const CommandRunner& run = runner ? runner : CommandRunner(RunCommand);
  const auto deadline = std::chrono::steady_clock::now() + kWifiLimit;

  // The active connection profiles as "uuid:type" lines (terse output without
  // escapes; neither field can hold a colon).
  std::string active;
  try {
    active = run("nmcli", {"-t", "-e", "no", "-f", "UUID,TYPE", "connection", "show", "--active"}, deadline);
  } catch (const std::exception&) {
    throw WifiError("Wi-Fi local indisponível");
  }
  std::string uuid;
  for (std::string_view rest = active; !rest.empty() && uuid.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, colon);
    if (netutil::TrimSpace(line.substr(colon + 1)) != "802-11-wireless") continue;
    // A profile UUID is hexadecimal digits and dashes; anything else is not
    // passed on to the next command.
    const bool shaped = !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
      return std::isxdigit(c) || c == '-';
    });
    if (shaped) uuid = id;
  }
  if (uuid.empty()) throw WifiError("Nenhum Wi-Fi conectado");

  // The profile's network name and key, one "setting.property:value" line
  // each. -s asks for the secrets; NetworkManager leaves them out when this
  // process may not read them.
  std::string profile;
  try {
    profile = run("nmcli", {"-s", "-t", "-e", "no", "-f", "802-11-wireless,802-11-wireless-security", "connection",
                            "show", "uuid", uuid},
                  deadline);
  } catch (const std::exception&) {
    throw WifiError("Perfil Wi-Fi indisponível");
  }
  WifiNetwork net;
  net.SSID = KeyValue(profile, {"802-11-wireless.ssid"});
  if (net.SSID.empty()) throw WifiError("Nenhum Wi-Fi conectado");
  net.Password = KeyValue(profile, {"802-11-wireless-security.psk"});
  if (net.Password.empty() || net.Password == "<hidden>") throw WifiError("Senha do Wi-Fi indisponível");
  return net;
}

}  // namespace corvanel::platform
