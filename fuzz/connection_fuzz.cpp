// The HTTP transport's connection handling: the input is what one client
// sends on one connection, fed to the real server over a loopback socket.
//
// Input layout: the first byte holds flags (bit 0: the client half-closes
// after sending; bit 1: it closes without reading the answers); the rest is
// cut at every NUL byte into pieces sent one at a time, with a pause after
// each, so that the server reads them separately. A NUL is never valid in a
// request line or header, so the cuts cost the fuzzer nothing it needs.
//
// The server (one per process) serves a request inline on its I/O thread
// (/healthz), on the handler pool (/x), answers early without reading the
// body (/early), reads the body (/echo) and turns a response into a stream
// (/stream). After each input the target waits until the server has closed
// the connection, so that whatever the input set off happens during it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_util.h"
#include "fuzz/quiet_log.h"
#include "httpd/mux.h"
#include "httpd/server.h"

using namespace corvanel;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  Fixture() {
    fuzz::QuietLogs();
    mux.Handle("GET /healthz", [](httpd::ResponseWriter& w, httpd::Request&) { w.Write("ok"); });
    mux.Handle("GET /x", [](httpd::ResponseWriter& w, httpd::Request&) { w.Write("x"); });
    mux.Handle("POST /early", [](httpd::ResponseWriter& w, httpd::Request&) { httpd::Error(w, "forbidden", 403); });
    mux.Handle("POST /echo", [](httpd::ResponseWriter& w, httpd::Request& r) { w.Write(r.body.ReadAll()); });
    mux.Handle("GET /stream", [](httpd::ResponseWriter& w, httpd::Request&) {
      w.Headers().Set("Content-Type", "text/event-stream");
      auto stream = w.Detach(nullptr);
      if (!stream) return;
      stream->Send("data: one\n\n");
      stream->Close();
    });
    httpd::Options o;
    o.read_header_timeout = 300ms;
    o.read_timeout = 500ms;
    o.write_timeout = 500ms;
    o.idle_timeout = 300ms;
    o.max_header_bytes = 16 << 10;
    o.max_body_bytes = 64 << 10;
    o.min_handler_threads = 2;
    o.max_handler_threads = 8;
    o.io_threads = 1;
    o.run_inline = [](httpd::Request& r) { return r.path == "/healthz"; };
    server = std::make_unique<httpd::Server>(mux.AsHandler(), o);
    const std::string addr = server->Listen("127.0.0.1:0");
    port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

  httpd::ServeMux mux;
  std::unique_ptr<httpd::Server> server;
  std::uint16_t port = 0;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();  // lives for the whole process
  return *f;
}

// Reads and drops what the server sends until it closes or `quiet` passes
// without a byte.
void DrainAnswers(int fd, std::chrono::milliseconds quiet) {
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = Shared();
  const bool half_close = data[0] & 1;
  const bool hang_up = data[0] & 2;
  std::string_view rest = fuzz::Text(data + 1, size - 1);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(f.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return 0;
  }
  for (;;) {
    const auto cut = rest.find('\0');
    const std::string_view piece = rest.substr(0, cut);
    if (!piece.empty() && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
    DrainAnswers(fd, 2ms);  // the server reads this piece on its own
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  if (!hang_up) DrainAnswers(fd, 20ms);
  ::close(fd);
  // Whatever the bytes set off finishes before the next input starts.
  for (int i = 0; i < 2000 && f.server->OpenConnections() > 0; ++i) std::this_thread::sleep_for(1ms);
  return 0;
}
