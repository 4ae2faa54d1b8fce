#pragma once
// The delivery client: one signed POST of one message to one destination,
// and its outcome. Each attempt has its own connection, closed afterwards:
// no proxy, no keep-alive, redirects not followed, TLS 1.2 or later with the
// destination's certificate and name verified, the whole attempt bounded by
// the client's timeout, and at most 64 KiB of answer headers and 64 KiB of
// answer body read.
//
// The destination policy is enforced on the connection itself: the client
// resolves the name, checks every address, hands libcurl only the allowed
// ones, and checks again the exact address of every socket just before it
// connects, so that a name that resolves differently in between cannot reach
// a forbidden address.
//
// Nothing here logs; the message body and the secret never leave the request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "netutil/ip.h"
#include "webhooks/policy.h"

namespace corvanel::webhooks {

// The largest body sent; a larger one fails without a request.
inline constexpr std::size_t MaxBody = 524288;
// The most of an answer's headers, and of its body, that is read.
inline constexpr std::size_t MaxAnswerHeader = 65536;
inline constexpr std::size_t MaxAnswerBody = 65536;
// The timeout when the client sets none.
inline constexpr std::chrono::seconds DefaultTimeout{10};

// Resolves a host name to all of its IPv4 and IPv6 addresses, giving up at
// `deadline` or when `stop` is requested. Throws on failure; an empty list
// means the name has no address.
using Resolver = std::function<std::vector<netutil::IP>(std::stop_token stop,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        const std::string& host)>;

// The system's resolver (getaddrinfo, both families).
std::vector<netutil::IP> SystemResolve(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                                       const std::string& host);

// What kind of failure ended an attempt; Result::Message tells them apart.
enum class Failure {
  Blocked,        // the policy refused the address (Text is the BlockedError's)
  Timeout,        // the attempt's time ran out
  DNS,            // the name could not be resolved
  CertAuthority,  // certificate from an authority this computer does not trust
  CertName,       // certificate for another name
  CertInvalid,    // certificate invalid or expired
  NotTLS,         // https spoken to a server that did not answer in TLS
  Refused,        // connection refused
  Connect,        // another failure while connecting
  NoAddress,      // the name resolved to no address ("nome sem endereço")
  BodyTooLarge,   // the body exceeds MaxBody ("corpo grande demais")
  URL,            // the address cannot be used ("Endereço do destino inválido.")
  Status,         // an answer outside 200–299 ("HTTP 503")
  Network,        // anything else
};

// Why an attempt did not deliver. Text is the cause's own words (libcurl's
// for transport failures); it never holds the secret or the body.
struct SendError {
  Failure Kind = Failure::Network;
  std::string Text;
};

// One message for one destination.
struct Request {
  std::string URL;
  webhooks::Policy Policy;
  std::string Secret;     // the 32 raw key bytes
  std::string MessageID;  // the webhook-id header
  std::string Body;       // sent as it is
  std::chrono::system_clock::time_point At{};  // the attempt time (the caller's clock)
};

// The outcome of one attempt.
struct Result {
  int Status = 0;                          // the answer's HTTP status; 0 when none came
  std::chrono::nanoseconds Duration{0};    // the whole attempt
  std::optional<SendError> Err;            // none only for a 2xx answer
  std::chrono::seconds RetryAfter{0};      // the pause a 429 or 503 asked for, else 0

  bool Delivered() const { return !Err && Status >= 200 && Status <= 299; }
  bool Gone() const { return Status == 410; }
  // The Portuguese text for the administrator: empty when delivered.
  std::string Message() const;
};

// Settings only; nothing changes after construction, so one Client serves
// any number of concurrent Send calls.
class Client {
 public:
  Resolver Resolve;                   // SystemResolve when empty
  std::string UserAgent;              // sent as is when not empty
  std::string RootCAs;                // PEM certificates trusted instead of the system's; empty: the system's
  std::chrono::nanoseconds Timeout{0};  // DefaultTimeout when zero or negative

  // Performs one attempt within the timeout, or until `stop` is requested.
  // Never throws: every failure is in the Result. Retries belong to the
  // caller.
  Result Send(std::stop_token stop, const Request& request) const;

 private:
  std::chrono::nanoseconds timeout() const { return Timeout > std::chrono::nanoseconds::zero() ? Timeout : DefaultTimeout; }
};

}  // namespace corvanel::webhooks
