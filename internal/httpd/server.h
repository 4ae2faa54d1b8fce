#pragma once
// The HTTP/1.1 server: plain and TLS listeners, keep-alive, time-outs, body
// caps, handlers on a thread pool off the I/O threads, detached streams and
// a graceful stop. Its options are in options.h, its certificates in
// certificate.h. Boost.Beast and Asio stay inside the transport's sources
// and private headers (server_core.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "httpd/certificate.h"
#include "httpd/http.h"
#include "httpd/options.h"

namespace corvanel::httpd {

struct ServerCore;  // the transport's internals, in server_core.h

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
