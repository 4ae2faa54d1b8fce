#pragma once
// One print delivery: the address policy for printers (loopback or private
// networks only, never the program's own listening ports), the resolution of
// a printer's host, and the ESC/POS bytes of one job sent over a raw TCP
// connection with time limits and, when the printer is set up for it, a wait
// for the printer to close the connection.
// A failed delivery gives a short error code; printErrorMessages holds what
// people read for each code.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "netutil/ip.h"
#include "netutil/own_listeners.h"

namespace corvanel::web::printing {

// The time limits of one delivery.
struct PrintTimeouts {
  std::chrono::steady_clock::duration dial;     // connecting, for each address
  std::chrono::steady_clock::duration write;    // sending every byte
  std::chrono::steady_clock::duration confirm;  // waiting for the printer to close
};
// The spooler's limits and the admin page's test print.
inline const PrintTimeouts spoolTimeouts{std::chrono::seconds(3), std::chrono::seconds(10), std::chrono::seconds(10)};
inline const PrintTimeouts testPrintTimeouts{std::chrono::seconds(3), std::chrono::seconds(5),
                                             std::chrono::seconds(5)};

// How long a printer's name may take to resolve.
inline constexpr std::chrono::seconds printerLookupLimit{2};

// The error codes a delivery (and the spooler, for `document`) gives.
namespace printcode {
inline constexpr std::string_view Blocked = "blocked";
inline constexpr std::string_view Resolve = "resolve";
inline constexpr std::string_view Refused = "refused";
inline constexpr std::string_view Timeout = "timeout";
inline constexpr std::string_view Unreachable = "unreachable";
inline constexpr std::string_view Connect = "connect";
inline constexpr std::string_view WriteTimeout = "write_timeout";
inline constexpr std::string_view Dropped = "dropped";
inline constexpr std::string_view Unconfirmed = "unconfirmed";
inline constexpr std::string_view Cancelled = "cancelled";
inline constexpr std::string_view Document = "document";
}  // namespace printcode

// Each error code's message for people.
const std::map<std::string, std::string, std::less<>>& printErrorMessages();

// The host is, or resolves to, an address outside the allowed ranges.
class PrinterOutsideNetwork : public std::runtime_error {
 public:
  PrinterOutsideNetwork() : std::runtime_error("printer address outside the local network") {}
};
// The host's name could not be resolved (failure, no address, or too slow).
class PrinterNameNotFound : public std::runtime_error {
 public:
  PrinterNameNotFound() : std::runtime_error("printer name not found") {}
};

// The address policy: loopback (127/8, ::1) or private (10/8, 172.16/12,
// 192.168/16, fc00::/7); IPv4-mapped addresses count as their IPv4 address;
// the unspecified address and everything else are refused. (Addresses with a
// zone never reach it: printerAddress refuses them as text.)
bool printerAddrAllowed(const netutil::IP& ip);

// The addresses to connect to for `host`: a literal address when the policy
// allows it; otherwise the name's answer from `resolve` (bounded by
// printerLookupLimit and `stop`), every address of which must pass the
// policy. Throws PrinterOutsideNetwork or PrinterNameNotFound. The addresses
// returned are the ones to dial: nothing resolves the name again.
std::vector<netutil::IP> printerAddress(const env::Resolver& resolve, std::stop_token stop, std::string_view host);

// The outcome of one delivery: the error code (empty on success) and whether
// the printer may have printed part of the paper (the connection was made).
struct DeliveryResult {
  std::string code;
  bool partial = false;
  bool ok() const { return code.empty(); }
};

// Sends `bytes` to the printer at `host`:`port` (see printerAddress) over one
// TCP connection, trying each address in turn with the whole dial limit. An
// address that reaches one of `own` refuses the whole host (code "blocked"),
// like an address outside the policy: a printer stored before that rule
// still never gets this server's own port. With `confirmClose` the sending
// side is half-closed afterwards and the delivery succeeds only when the
// printer closes its side within the confirm limit. `stop` ends a delivery
// at once (code "cancelled").
DeliveryResult deliverPrint(const env::Resolver& resolve, const netutil::OwnListeners& own, std::stop_token stop,
                            std::string_view host, std::uint16_t port, std::string_view bytes, bool confirmClose,
                            const PrintTimeouts& limits);

}  // namespace corvanel::web::printing
