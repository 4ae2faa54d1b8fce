#pragma once
// Which addresses may receive webhooks. Destinations are typed in by an
// administrator and reached from a computer inside the establishment's
// network, so an address is checked twice: when an endpoint is saved (for
// literal addresses and local names) and again when a delivery connects, on
// the exact address being dialled, so that a name that later points
// elsewhere cannot carry a message to a forbidden address.
//
// Public addresses are reached over https only. Local addresses (private,
// loopback, link-local, …) are reached, over http or https, only by an
// endpoint that allows the local network and only inside one of the
// establishment's authorised networks. A few ranges (unspecified, multicast,
// reserved, cloud metadata) never receive webhooks.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "netutil/ip.h"
#include "netutil/own_listeners.h"

namespace corvanel::webhooks {

// An address the policy refuses: "Endereço bloqueado (<addr>): <reason>".
class BlockedError : public std::runtime_error {
 public:
  BlockedError(netutil::IP addr, std::string reason);
  netutil::IP Addr;    // IPv4 addresses written in IPv6 form are IPv4 here
  std::string Reason;  // Portuguese, for the administrator
};

// `error` with the address of a policy refusal left out: "Endereço bloqueado
// (<addr>): <reason>" becomes "Endereço bloqueado: <reason>"; any other text
// is returned as it is. For the log and the health answer, which must not
// name destinations; the stored error and the admin page keep the address.
std::string WithoutAddress(std::string_view error);

// A destination address that cannot be used; what() is the Portuguese text
// the admin page shows next to the address field.
class ErrURL : public std::runtime_error {
 public:
  explicit ErrURL(const std::string& message) : std::runtime_error(message) {}
};

// What one endpoint may reach.
struct Policy {
  bool HTTPS = false;                // the destination address uses https
  bool AllowLAN = false;             // the endpoint allows local addresses
  std::vector<netutil::IPNet> LAN;   // the establishment's authorised networks

  // None when `ip` may receive webhooks under this policy, else the refusal.
  // Only IPv4 prefixes of /8 or longer and IPv6 prefixes of /32 or longer
  // authorise anything (0.0.0.0/0 authorises nothing).
  std::optional<BlockedError> Check(const netutil::IP& ip) const;
};

// True for a global unicast address outside every range that is not
// reachable on the public internet (private, shared, documentation,
// benchmarking, 6to4, Teredo, NAT64, unique-local, …).
bool Public(const netutil::IP& ip);

// The authorised networks as prefixes, in the order given: each text is
// trimmed; "a.b.c.d/n" or "x::/n" gives the network with its host bits
// cleared, a single address a prefix of just that address; anything else is
// skipped.
std::vector<netutil::IPNet> ParseLAN(const std::vector<std::string>& networks);

// Checks a destination address as an administrator typed it, for an
// endpoint that does (not) allow the local network with the establishment's
// networks `lan`, and returns it trimmed with its scheme in lower case.
// Literal addresses, in every spelling the resolver reads as one ("127.1",
// "2130706433", "0x7f000001"…, netutil::IP::ParseNumericHost), and local
// names ("localhost", "*.localhost") are checked now: against the policy,
// then against this program's own listeners `own` at the address's port (80
// or 443 when none is written), which never receive webhooks. Other names are
// left to the check at connection time. Throws ErrURL with the text to show.
std::string ValidateURL(std::string_view text, bool allowLAN, const std::vector<netutil::IPNet>& lan,
                        const netutil::OwnListeners& own = {});

}  // namespace corvanel::webhooks
