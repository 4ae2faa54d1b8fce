#pragma once
// The dial guard: a request to a host name goes only to addresses that the
// caller's rule allowed. The caller resolves the name (SystemResolve, under
// its deadline), checks every address (CheckAddresses), and pins the
// transfer to the allowed ones (Pin): libcurl gets them as its only
// resolution of the name, and every socket it opens is checked once more,
// its exact address against the pinned list and the rule, so a name that
// resolves differently in between (DNS rebinding) cannot reach an address
// that was never checked.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "httpclient/httpclient.h"
#include "netutil/ip.h"

namespace corvanel::httpclient {

// A failed lookup: "lookup <host>: <cause>", the cause being the resolver's
// words, "i/o timeout" at the deadline or "context canceled" on a stop.
class ResolveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system resolver (getaddrinfo, both families), bounded: a lookup still
// running at `deadline` or when `stop` is requested is abandoned (it
// finishes in the background and frees itself). Returns every address once,
// in the resolver's order; throws ResolveError.
std::vector<netutil::IP> SystemResolve(const std::string& host, std::stop_token stop,
                                       std::chrono::steady_clock::time_point deadline);

// The caller's rule for one address: nothing when the address may be
// dialled, else the caller's words for the refusal.
using Rule = std::function<std::optional<std::string>(const netutil::IP&)>;

struct Checked {
  std::vector<netutil::IP> allowed;    // the allowed addresses, in the given order, each once
  std::optional<std::string> refusal;  // the rule's words for the first refused address
};

// Checks every address against the rule.
Checked CheckAddresses(const std::vector<netutil::IP>& ips, const Rule& rule);

// The address of a socket address, when it is IPv4 or IPv6.
std::optional<netutil::IP> AddressOf(const sockaddr* sa);

// Why the guard refused a socket just before it was connected.
struct SocketRefusal {
  enum class Kind {
    Unreadable,  // not a connection socket, or an address that is not IPv4 or IPv6
    Rule,        // the rule refused the address (text holds its words)
    NotPinned,   // an address outside the checked ones
  };
  Kind kind = Kind::Unreadable;
  netutil::IP ip;
  std::string text;
};

// Keeps one transfer on checked addresses. Must outlive the transfer.
class Pin {
 public:
  // `host` and `port` as the URL names them; `addresses` the checked ones
  // (at least one); `rule` is asked again for every socket.
  Pin(std::string host, std::string port, std::vector<netutil::IP> addresses, Rule rule);

  // Installs the guard on `easy`: the name resolves to the checked addresses
  // only (unless `literal`: a URL that names an address is not resolved)
  // and every socket is checked before it connects. False when libcurl
  // could not take the resolve entry.
  bool Apply(Easy& easy, bool literal);

  // The first socket refused, if any: the transfer then fails with
  // CURLE_COULDNT_CONNECT.
  const std::optional<SocketRefusal>& Refused() const { return refused_; }

 private:
  static curl_socket_t Open(void* user, curlsocktype purpose, curl_sockaddr* address);

  std::string host_, port_;
  std::vector<netutil::IP> addresses_;
  Rule rule_;
  HeaderList resolve_;
  std::optional<SocketRefusal> refused_;
};

}  // namespace corvanel::httpclient
