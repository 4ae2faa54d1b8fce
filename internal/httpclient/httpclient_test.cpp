// The libcurl wrapper against a server on loopback: handles and header
// lists, the capped answer drain and the caller's stop, the one start-up
// from many threads, and the dial guard (address checks, pinning, the
// socket check that stops a name from reaching an address never checked).

#include "httpclient/httpclient.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpclient/guard.h"
#include "httpd/server.h"

namespace corvanel::httpclient {
namespace {

using namespace std::chrono_literals;

// A web server on 127.0.0.1 that answers /big with 1 MiB, /slow only once
// the client has gone, and anything else with 204; it keeps the X-Probe
// header of every request it saw.
class FakeServer {
 public:
  FakeServer()
      : server_([this](httpd::ResponseWriter& w, httpd::Request& r) {
          {
            std::lock_guard lock(mu_);
            probes_.emplace_back(r.header.Get("X-Probe"));
          }
          if (r.path == "/big") {
            w.WriteHeader(200);
            for (int i = 0; i < 16 && w.Write(std::string(64 * 1024, 'x')); ++i) {
            }
            return;
          }
          if (r.path == "/slow") {
            while (!r.cancel.stop_requested()) std::this_thread::sleep_for(5ms);
            return;
          }
          w.WriteHeader(204);
        }) {
    const std::string addr = server_.Listen("127.0.0.1:0");
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  ~FakeServer() { server_.Close(); }

  int Port() const { return port_; }
  std::string URL(const std::string& host, const std::string& path = "/") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<std::string> Probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> probes_;
  int port_ = 0;
  httpd::Server server_;  // last: stopped before the fields its handler uses
};

netutil::IP Addr(const char* text) { return *netutil::IP::Parse(text); }

// Refuses every address in 10.0.0.0/8, with its own words.
std::optional<std::string> NoTen(const netutil::IP& ip) {
  if (netutil::ParseCIDR("10.0.0.0/8").Contains(ip)) return "refused " + ip.String();
  return std::nullopt;
}

TEST(Easy, PerformsARequestWithItsHeaders) {
  FakeServer srv;
  Easy h;
  ASSERT_TRUE(h);
  HeaderList headers;
  ASSERT_TRUE(headers.Append("X-Probe: one"));
  h.Set(CURLOPT_URL, srv.URL("127.0.0.1").c_str());
  h.Set(CURLOPT_HTTPHEADER, headers.get());
  h.Set(CURLOPT_PROXY, "");
  h.DropAnswer();
  EXPECT_EQ(h.Perform(), CURLE_OK);
  EXPECT_EQ(h.ResponseCode(), 204);
  EXPECT_EQ(srv.Probes(), std::vector<std::string>{"one"});
}

TEST(Easy, CapsTheAnswerAndHonoursTheStop) {
  FakeServer srv;
  {
    // The cap ends the transfer, and says so; the status still came.
    Easy h;
    h.Set(CURLOPT_URL, srv.URL("127.0.0.1", "/big").c_str());
    h.Set(CURLOPT_PROXY, "");
    h.DropAnswer(4096);
    EXPECT_EQ(h.Perform(), CURLE_WRITE_ERROR);
    EXPECT_TRUE(h.AnswerCut());
    EXPECT_EQ(h.ResponseCode(), 200);
  }
  {
    // Without a cap the whole answer is read.
    Easy h;
    h.Set(CURLOPT_URL, srv.URL("127.0.0.1", "/big").c_str());
    h.Set(CURLOPT_PROXY, "");
    h.DropAnswer();
    EXPECT_EQ(h.Perform(), CURLE_OK);
    EXPECT_FALSE(h.AnswerCut());
  }
  {
    // A stop while waiting for the answer ends the transfer.
    Easy h;
    h.Set(CURLOPT_URL, srv.URL("127.0.0.1", "/slow").c_str());
    h.Set(CURLOPT_PROXY, "");
    h.DropAnswer();
    const auto until = std::chrono::steady_clock::now() + 200ms;
    h.AbortWhen([until] { return std::chrono::steady_clock::now() >= until; });
    const CURLcode rc = h.Perform();
    EXPECT_EQ(rc, CURLE_ABORTED_BY_CALLBACK);
  }
}

TEST(Easy, ErrorTextPrefersLibcurlsOwnWords) {
  Easy h;
  // A port where nothing listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  h.Set(CURLOPT_URL, url.c_str());
  h.Set(CURLOPT_PROXY, "");
  const CURLcode rc = h.Perform();
  EXPECT_EQ(rc, CURLE_COULDNT_CONNECT);
  // The buffer names the address; the general text does not.
  EXPECT_NE(h.ErrorText(rc), curl_easy_strerror(rc));
  EXPECT_NE(h.ErrorText(rc).find("127.0.0.1"), std::string::npos) << h.ErrorText(rc);
}

TEST(GlobalInit, OnceFromManyThreads) {
  FakeServer srv;
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (GlobalInit() != CURLE_OK) return;
      Easy h;
      if (!h) return;
      h.Set(CURLOPT_URL, srv.URL("127.0.0.1").c_str());
      h.Set(CURLOPT_PROXY, "");
      h.Set(CURLOPT_NOSIGNAL, 1L);
      h.DropAnswer();
      if (h.Perform() == CURLE_OK && h.ResponseCode() == 204) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(GlobalInit(), CURLE_OK);
}

TEST(StatusOfLine, ReadsTheThreeDigits) {
  EXPECT_EQ(StatusOfLine("HTTP/1.1 204 No Content\r\n"), 204);
  EXPECT_EQ(StatusOfLine("HTTP/2 503\r\n"), 503);
  EXPECT_EQ(StatusOfLine("HTTP/1.1 20x\r\n"), 0);
  EXPECT_EQ(StatusOfLine("HTTP/1.1\r\n"), 0);
  EXPECT_TRUE(IsHeaderEnd("\r\n"));
  EXPECT_FALSE(IsHeaderEnd("X: y\r\n"));
}

TEST(CheckAddresses, ChecksEveryAddress) {
  struct Case {
    const char* name;
    std::vector<netutil::IP> ips;
    std::vector<netutil::IP> allowed;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"all allowed, repeats once", {Addr("127.0.0.1"), Addr("::1"), Addr("127.0.0.1")},
       {Addr("127.0.0.1"), Addr("::1")}, std::nullopt},
      {"a refused one after an allowed one", {Addr("127.0.0.1"), Addr("10.1.2.3"), Addr("10.0.0.9")},
       {Addr("127.0.0.1")}, "refused 10.1.2.3"},
      {"all refused", {Addr("10.0.0.1")}, {}, "refused 10.0.0.1"},
      {"none", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Checked got = CheckAddresses(c.ips, NoTen);
    EXPECT_EQ(got.allowed, c.allowed);
    EXPECT_EQ(got.refusal, c.refusal);
  }
}

// One GET of `url` through `pin`; the status, 0 when none came.
long PinnedGet(Pin& pin, const std::string& url, bool literal, CURLcode* rc = nullptr) {
  Easy h;
  EXPECT_TRUE(pin.Apply(h, literal));
  h.Set(CURLOPT_URL, url.c_str());
  h.Set(CURLOPT_PROXY, "");
  h.DropAnswer();
  const CURLcode code = h.Perform();
  if (rc) *rc = code;
  return code == CURLE_OK ? h.ResponseCode() : 0;
}

TEST(Pin, TheNameGoesToTheCheckedAddressesOnly) {
  FakeServer srv;
  const std::string port = std::to_string(srv.Port());
  {
    // A name nobody can resolve reaches the pinned address.
    Pin pin("pinned.invalid", port, {Addr("127.0.0.1")}, NoTen);
    EXPECT_EQ(PinnedGet(pin, srv.URL("pinned.invalid"), false), 204);
    EXPECT_FALSE(pin.Refused());
  }
  {
    // The rule is asked again at the socket: an address it refuses now is
    // never connected, even though it was pinned.
    Pin pin("pinned.invalid", port, {Addr("127.0.0.1")},
            [](const netutil::IP& ip) -> std::optional<std::string> { return "now refused " + ip.String(); });
    CURLcode rc{};
    EXPECT_EQ(PinnedGet(pin, srv.URL("pinned.invalid"), false, &rc), 0);
    EXPECT_EQ(rc, CURLE_COULDNT_CONNECT);
    ASSERT_TRUE(pin.Refused());
    EXPECT_EQ(pin.Refused()->kind, SocketRefusal::Kind::Rule);
    EXPECT_EQ(pin.Refused()->text, "now refused 127.0.0.1");
  }
  {
    // A connection to an address that was never checked (the name now
    // points elsewhere) is refused although the rule would allow it.
    Pin pin("127.0.0.1", port, {Addr("127.0.0.2")}, NoTen);
    CURLcode rc{};
    EXPECT_EQ(PinnedGet(pin, srv.URL("127.0.0.1"), true, &rc), 0);
    EXPECT_EQ(rc, CURLE_COULDNT_CONNECT);
    ASSERT_TRUE(pin.Refused());
    EXPECT_EQ(pin.Refused()->kind, SocketRefusal::Kind::NotPinned);
    EXPECT_EQ(pin.Refused()->ip, Addr("127.0.0.1"));
  }
  EXPECT_EQ(srv.Probes().size(), 1u);
}

TEST(SystemResolve, FindsLoopbackAndHonoursItsBounds) {
  const auto ips = SystemResolve("localhost", {}, std::chrono::steady_clock::time_point::max());
  ASSERT_FALSE(ips.empty());
  for (const auto& ip : ips) EXPECT_TRUE(ip.IsLoopback()) << ip.String();

  try {
    SystemResolve("late.invalid", {}, std::chrono::steady_clock::now() - 1s);
    ADD_FAILURE() << "no error";
  } catch (const ResolveError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("lookup late.invalid: ", 0), 0u) << e.what();
  }
  std::stop_source stop;
  stop.request_stop();
  try {
    SystemResolve("stopped.invalid", stop.get_token(), std::chrono::steady_clock::time_point::max());
    ADD_FAILURE() << "no error";
  } catch (const ResolveError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("lookup stopped.invalid: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace corvanel::httpclient
