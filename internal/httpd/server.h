#pragma once
// The HTTP/1.1 server: plain and TLS listeners, keep-alive, time-outs, body
// caps, handlers on a thread pool off the I/O threads, detached streams and
// a graceful stop. Boost.Beast and Asio stay inside server.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "httpd/http.h"

namespace corvanel::httpd {

struct Options {
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds read_header_timeout{5000};
  // From the first byte of a request to the end of its body. It runs only
  // while the body is being read: a handler that waits is not cut off.
  std::chrono::milliseconds read_timeout{15000};
  // From the first bytes of a response to its end, unless the handler sets
  // its own deadline (SetWriteDeadline) or streams.
  std::chrono::milliseconds write_timeout{30000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60000};
  // Cap on any request body (handlers may set tighter ones).
  std::int64_t max_body_bytes = 28 << 20;
  // Cap on the request line and header fields together.
  std::uint32_t max_header_bytes = 1 << 20;
  // Connections open at once (both listeners together); past it a new
  // connection is closed as soon as it is accepted. 0 leaves a quarter of
  // the process's descriptor limit (RLIMIT_NOFILE), at least 64, to the rest
  // of the program (database, files, outgoing clients), so that accepting
  // never fails for want of descriptors.
  std::size_t max_connections = 0;
  // Threads that run the sockets, each with its own connections; 0 chooses
  // the core count, at most 4.
  unsigned io_threads = 0;
  // Threads that run handlers: started up front, and the most there may be.
  // The pool grows past its start only while queued requests wait because
  // every thread is held by a handler that waits.
  unsigned min_handler_threads = 8;
  unsigned max_handler_threads = 256;
  // A thread beyond min_handler_threads that has had no request for this
  // long ends, so that the pool shrinks back after a burst (its stack and
  // its allocator cache go with it); zero or less keeps every thread.
  std::chrono::milliseconds handler_idle_retire{10000};
  // Runs each time the threads a burst added have all retired, just before
  // the allocator's free pages are given back: the place to drop caches that
  // the burst filled. It runs on a thread of its own, never on a handler
  // thread, one call at a time; what it throws is ignored. Unset, nothing
  // runs.
  std::function<void()> on_idle;
  // Asked on the connection's I/O thread, for a request without a body,
  // whether its handler may run right there instead of on a handler thread.
  // Say yes only for handlers that cannot block: no password hash, no
  // database, no waiting on anything; they run before the connection's next
  // step, and their writes are queued rather than awaited. Must itself be
  // quick; unset runs every handler on the pool.
  std::function<bool(Request&)> run_inline;
};

// A server certificate with its private key, ready for handshakes. Build it
// once and hand out the same value to many connections.
class Certificate {
 public:
  // Takes the leaf certificate followed by any intermediates, and the private
  // key, all in PEM. Throws std::runtime_error when they do not load or do
  // not match.
  static std::shared_ptr<const Certificate> FromPEM(std::string_view chain_pem, std::string_view key_pem);
  ~Certificate();

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Certificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Chooses the certificate for one TLS connection from the local address it
// was accepted on ("ip:port", IPv6 in brackets, IPv4-mapped addresses shown
// as IPv4). May block (it runs on a handler thread). Throwing or returning
// nullptr drops the connection.
using CertificateSelector = std::function<std::shared_ptr<const Certificate>(std::string_view local_addr)>;

struct ServerCore;  // the transport's internals, in server.cpp

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  // Closes everything (Close) and joins every thread. Waits for handlers
  // still running; they see their request cancelled.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on TCP `addr` ("host:port", ":port" for every interface, port 0
  // for any free one) and serves plain HTTP there. Returns the address bound.
  // Throws std::system_error.
  std::string Listen(std::string_view addr);
  // The same for TLS 1.2 or newer; every accepted connection gets the
  // certificate that `select` chooses.
  std::string ListenTLS(std::string_view addr, CertificateSelector select);

  // Runs `f` when Shutdown begins (for example to end the event streams).
  void OnShutdown(std::function<void()> f);
  // Called once with the listener's address and the error when accepting
  // fails for good (not for passing shortages such as too many open files).
  void OnListenerError(std::function<void(const std::string& addr, const std::error_code& ec)> f);

  // Graceful stop: closes the listeners, runs the OnShutdown callbacks,
  // closes idle connections, lets requests in progress finish (their
  // connections close afterwards) and waits until no connection is left or
  // `deadline` passes; then closes what is left. True when everything ended
  // before the deadline.
  bool Shutdown(Clock::time_point deadline);
  // Closes the listeners and every connection at once.
  void Close();

  // Connections open now (for tests and diagnostics).
  std::size_t OpenConnections() const;
  // Handler threads running now (for tests and diagnostics).
  std::size_t HandlerThreads() const;

 private:
  std::shared_ptr<ServerCore> impl_;
};

}  // namespace corvanel::httpd
