#pragma once
// The HTTP client of push requests. Its dial guard resolves the push
// service's host name, refuses the request when any resolved address is not
// public, and pins the connection to the first resolved address, so that a
// second resolution can never lead it into the local network.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "netutil/ip.h"

namespace corvanel::push {

// The caller's bounds on one request: a stop request (server shutdown) and
// a deadline. Both default to "never".
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The most a request may take, dial and answer included.
inline constexpr std::chrono::seconds kRequestLimit{10};

// Resolves a host name to its addresses within the context's bounds; throws
// on failure.
using Resolver = std::function<std::vector<netutil::IP>(const std::string& host, const Context& ctx)>;

// Settings that only tests change.
struct ClientOptions {
  std::vector<netutil::IPNet> allow;  // addresses the dial guard treats as public
  std::string caFile;                 // PEM roots used instead of the system's
  Resolver resolve;                   // the system resolver when empty
};

// Stateless and safe to share between threads.
class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options);

  // POSTs `body` to the https `url` with the given "Name: value" headers and
  // returns the answer's status; at most 4096 bytes of the answer's body are
  // read and discarded. Redirects are not followed (a 3xx is the answer), no
  // proxy is used, and the whole request ends within kRequestLimit or the
  // context's earlier deadline. Throws Error "private push destination" when
  // a resolved address is not public, "no push destination" when there is
  // none, and the resolver's or transport's error otherwise.
  int Post(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
           std::string_view body) const;

 private:
  ClientOptions options_;
};

// The system resolver (getaddrinfo) bounded by the context: a lookup still
// running at the deadline or stop is abandoned with an Error.
std::vector<netutil::IP> SystemResolve(const std::string& host, const Context& ctx);

}  // namespace corvanel::push
