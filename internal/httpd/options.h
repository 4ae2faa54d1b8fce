#pragma once
// What a Server is given when it is made (server.h): time-outs, caps, thread
// counts and the hooks it runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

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
  // the count of cores the process may run on (its CPU affinity), at most 4.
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

}  // namespace corvanel::httpd
