#include "serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace corvanel::app {
namespace {

using testing::EnvGuard;
using testing::TempDir;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// One plain HTTP/1.0 GET; returns the whole answer.
std::string Get(const std::string& addr, const std::string& path) {
  auto colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(LocalSetupURL, HostsAndPorts) {
  EXPECT_EQ(LocalSetupURL("0.0.0.0:8080"), "http://127.0.0.1:8080/setup");
  EXPECT_EQ(LocalSetupURL("[::]:8080"), "http://127.0.0.1:8080/setup");
  EXPECT_EQ(LocalSetupURL("[::1]:8080"), "http://[::1]:8080/setup");
  EXPECT_EQ(LocalSetupURL("192.168.0.5:80"), "http://192.168.0.5:80/setup");
  EXPECT_EQ(LocalSetupURL("pc:80"), "http://127.0.0.1:80/setup");
  EXPECT_EQ(LocalSetupURL("nonsense"), "/setup");
}

TEST(Serve, ServesBothListenersAndStopsCleanly) {
  EnvGuard env;
  TempDir dir;
  std::string db = dir.path() + "/data/corvanel.db";
  int tlsPort = FreePort();
  ::setenv("CORVANEL_DB", db.c_str(), 1);
  ::setenv("CORVANEL_ADDR", "127.0.0.1:0", 1);
  ::setenv("CORVANEL_LOCAL_TLS_ADDR", ("127.0.0.1:" + std::to_string(tlsPort)).c_str(), 1);
  ::setenv("CORVANEL_PUBLIC_URL", "http://127.0.0.1:8080", 1);
  ::setenv("CORVANEL_LOG_LEVEL", "error", 1);

  std::stop_source stop;
  std::promise<std::string> started;
  ServeInputs in{[&](const std::string& addr) { started.set_value(addr); }, "", stop.get_token()};
  auto done = std::async(std::launch::async, [&] { Serve({}, in); });
  auto ready = started.get_future();
  ASSERT_EQ(ready.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::string addr = ready.get();

  EXPECT_NE(Get(addr, "/healthz").find("200 OK"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/tls/ca.crt"));
  if (std::system("command -v curl >/dev/null 2>&1") == 0) {
    std::string cmd = "curl -sf --cacert '" + dir.path() + "/data/tls/ca.crt' https://127.0.0.1:" +
                      std::to_string(tlsPort) + "/healthz > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // A second server on the same database is refused while the first serves.
  ServeInputs second{nullptr, "", std::stop_source().get_token()};
  try {
    Serve({}, second);
    ADD_FAILURE() << "second serve started";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("banco em uso por outra instância", 0), 0u) << e.what();
  }

  stop.request_stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  done.get();
  EXPECT_EQ(Get(addr, "/healthz"), "");
  // A clean stop checkpoints and closes the database: no write-ahead log is left.
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
}

}  // namespace
}  // namespace corvanel::app
