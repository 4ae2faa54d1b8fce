#include "startup_result.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace corvanel::app {
namespace {

// A local page on a loopback port that answers every request with one canned
// response and remembers the request lines.
class FakePage {
 public:
  explicit FakePage(std::string response, const char* host = "127.0.0.1") : response_(std::move(response)) {
    bool v6 = std::string(host).find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, host, &a->sin_addr);
      len = sizeof *a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~FakePage() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string port() const { return std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req.substr(0, req.find("\r\n")));
      }
      (void)!::write(c, response_.data(), response_.size());
      ::close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  bool ok_ = false;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string Answer(int status, const std::string& location = "") {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!location.empty()) r += "Location: " + location + "\r\n";
  return r + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(InstallerStartupResult, WordFromTheLaunchPagesAnswer) {
  struct Case {
    std::string response;
    std::string word;   // first line
    std::string error;  // expected error, "" for none
  };
  const std::vector<Case> cases = {
      {Answer(303, "/setup"), "setup", ""},
      {Answer(303, "https://127.0.0.1:8443/setup"), "setup", ""},  // only the path counts
      {Answer(303, "/setup/"), "ready", ""},
      {Answer(303, "/painel"), "ready", ""},
      {Answer(303), "unavailable", "página local respondeu HTTP 303"},
      {Answer(200), "unavailable", "página local respondeu HTTP 200"},
      {Answer(500), "unavailable", "página local respondeu HTTP 500"},
  };
  for (const auto& c : cases) {
    FakePage page(c.response);
    ASSERT_TRUE(page.ok());
    StartupProbe r = InstallerStartupResult("127.0.0.1:" + page.port());
    std::string probe = "http://127.0.0.1:" + page.port() + "/abrir-corvanel";
    EXPECT_EQ(r.text, c.word == "unavailable" ? "unavailable\n" : c.word + "\n" + probe + "\n") << c.response;
    EXPECT_EQ(r.error, c.error) << c.response;
    EXPECT_EQ(page.requests(), std::vector<std::string>{"HEAD /abrir-corvanel HTTP/1.1"});
  }
}

TEST(InstallerStartupResult, ProbesOnlyTheLoopbackListener) {
  FakePage page(Answer(303, "/setup"));
  ASSERT_TRUE(page.ok());
  std::string want = "setup\nhttp://127.0.0.1:" + page.port() + "/abrir-corvanel\n";
  EXPECT_EQ(InstallerStartupResult("0.0.0.0:" + page.port()).text, want);
  EXPECT_EQ(InstallerStartupResult("[::]:" + page.port()).text, want);
  EXPECT_EQ(InstallerStartupResult(":" + page.port()).text, want);

  StartupProbe lan = InstallerStartupResult("192.168.1.10:" + page.port());
  EXPECT_EQ(lan.text, "unavailable\n");
  EXPECT_EQ(lan.error, "");
  EXPECT_EQ(page.requests().size(), 3u);

  StartupProbe bad = InstallerStartupResult("no port");
  EXPECT_EQ(bad.text, "unavailable\n");
  EXPECT_NE(bad.error, "");

  FakePage v6(Answer(303, "/painel"), "::1");
  if (v6.ok()) {
    EXPECT_EQ(InstallerStartupResult("[::1]:" + v6.port()).text,
              "ready\nhttp://[::1]:" + v6.port() + "/abrir-corvanel\n");
  }
}

TEST(InstallerStartupResult, NothingListeningIsUnavailableWithTheReason) {
  std::string port;
  {
    FakePage gone(Answer(200));
    port = gone.port();
  }
  StartupProbe r = InstallerStartupResult("127.0.0.1:" + port);
  EXPECT_EQ(r.text, "unavailable\n");
  EXPECT_NE(r.error.find("/abrir-corvanel"), std::string::npos) << r.error;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(WriteInstallerStartup, ReplacesTheFileWholeAndReportsAFailedProbe) {
  testing::TempDir dir;
  std::string path = dir.Write("data/corvanel-inicio.txt", "setup\nhttp://old/abrir-corvanel\n");
  FakePage page(Answer(303, "/painel"));
  ASSERT_TRUE(page.ok());
  WriteInstallerStartup(path, "127.0.0.1:" + page.port());
  EXPECT_EQ(Slurp(path), "ready\nhttp://127.0.0.1:" + page.port() + "/abrir-corvanel\n");

  FakePage broken(Answer(500));
  try {
    WriteInstallerStartup(path, "127.0.0.1:" + broken.port());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "página local respondeu HTTP 500");
  }
  EXPECT_EQ(Slurp(path), "unavailable\n");  // written all the same
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/data")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"corvanel-inicio.txt"});  // no temporary file left

  EXPECT_THROW(WriteInstallerStartup(dir.path() + "/missing/corvanel-inicio.txt", "192.168.1.10:80"),
               std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
}

}  // namespace
}  // namespace corvanel::app
