#pragma once
// A tiny blocking HTTP/1.1 client over a raw socket, for the transport's own
// tests: it sends exactly the bytes a test gives and reads one response at a
// time, so keep-alive, framing and closing can be checked byte for byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "httpd/header.h"

namespace corvanel::httpd::testing {

struct Response {
  int status = 0;
  Header header;
  std::string body;
  bool chunked = false;
};

class RawClient {
 public:
  // Connects to "127.0.0.1:port" (the address a server's Listen returned).
  explicit RawClient(const std::string& addr, int rcvbuf = 0) {
    auto colon = addr.rfind(':');
    int port = std::stoi(addr.substr(colon + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<std::size_t>(n);
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `n` bytes are buffered; false on end of stream or after
  // `wait` without data.
  bool Fill(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    while (buf_.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
      char tmp[65536];
      ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
  }
  bool FillUntil(const std::string& marker, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    while (buf_.find(marker) == std::string::npos) {
      if (!Fill(buf_.size() + 1, wait)) return false;
    }
    return true;
  }
  // True when the server closed the connection (end of stream) within `wait`.
  bool ClosedByPeer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
      char tmp[4096];
      ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got <= 0) return true;
      buf_.append(tmp, static_cast<std::size_t>(got));
    }
  }

  // How long Read waits for the next bytes of an answer it expects. A
  // sanitized server on a slow, loaded machine may take many seconds for a
  // large answer; a passing test never waits this long.
  static constexpr std::chrono::seconds kAnswerWait{120};

  // Reads one response; `head` when it answers a HEAD request (no body).
  Response Read(bool head = false) {
    Response r;
    if (!FillUntil("\r\n\r\n", kAnswerWait)) throw std::runtime_error("no response header; got: " + buf_);
    auto end = buf_.find("\r\n\r\n");
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto eol = head_text.find("\r\n");
    std::string line = head_text.substr(0, eol);
    r.status = std::stoi(line.substr(9, 3));
    std::size_t pos = eol == std::string::npos ? head_text.size() : eol + 2;
    while (pos < head_text.size()) {
      auto e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string f = head_text.substr(pos, e - pos);
      auto c = f.find(':');
      std::string v = f.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.header.Add(f.substr(0, c), v);
      pos = e + 2;
    }
    if (head || r.status == 204 || r.status == 304 || r.status < 200) return r;
    if (EqualFold(r.header.Get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      for (;;) {
        if (!FillUntil("\r\n", kAnswerWait)) throw std::runtime_error("bad chunk");
        auto e = buf_.find("\r\n");
        std::size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        if (!Fill(size + 2, kAnswerWait)) throw std::runtime_error("short chunk");
        r.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (r.header.Has("Content-Length")) {
      std::size_t n = std::stoul(std::string(r.header.Get("Content-Length")));
      if (!Fill(n, kAnswerWait)) throw std::runtime_error("short body");
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      ClosedByPeer(kAnswerWait);
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  std::string& Buffered() { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// "GET <target> HTTP/1.1" with a Host header and `extra` header lines.
inline std::string Get(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

}  // namespace corvanel::httpd::testing
