/*
 * Decides whether a webhook may be sent to an address and vets the URL typed for it. ValidateURL
 * checks the text first, then turns a literal host or localhost name into an IP address and puts
 * it to Policy::Check, then to the program's own listeners; for other names it returns without
 * judging an address. Check tests the ranges refused outright, then public addresses, then the
 * authorised networks that ParseLAN produces. Check returns a refusal as a value, whereas
 * ValidateURL throws. The range tables are the only shared state and are constant once built.
 */
#include "webhooks/policy.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>

#include "netutil/text.h"
#include "netutil/url.h"

namespace corvanel::webhooks {

namespace {

// Counted in bytes of the trimmed text; exactly 2048 is still accepted.
constexpr std::size_t kMaxURL = 2048;

// These sentences follow "(<addr>): " in two different messages, BlockedError's and ValidateURL's,
// so each must read well after both.
const char* const kReasonReserved = "faixa reservada que nunca recebe webhooks.";
const char* const kReasonHTTPS = "fora da rede local o destino precisa usar https://.";
const char* const kReasonLAN = "endereço da rede local; marque “Permitir rede local” no destino.";
const char* const kReasonNetworks = "fora das redes autorizadas do estabelecimento (Cadastros › Redes).";
const char* const kReasonOwnPort = "porta do próprio Corvanel neste computador.";

// Parses built-in ranges; a malformed entry is a programming error that must
// stop the program, which it does on first use (the tests use every list).
std::vector<netutil::IPNet> MustPrefixes(std::initializer_list<const char*> texts) {
  std::vector<netutil::IPNet> out;
  for (const char* t : texts) out.push_back(netutil::ParseCIDR(t));
  return out;
}

// Never a destination, whatever the endpoint allows.
const std::vector<netutil::IPNet>& AlwaysRefused() {
  static const auto list = MustPrefixes(
      {"0.0.0.0/8", "224.0.0.0/4", "240.0.0.0/4", "169.254.169.254/32", "ff00::/8", "fd00:ec2::254/128"});
  return list;
}

// Not reachable on the public internet.
const std::vector<netutil::IPNet>& NotPublic() {
  // ::/96 catches IPv6 addresses that end in an IPv4 one, such as ::1.2.3.4. It does not catch
  // ordinary IPv4 in mapped form, which has ffff in bytes 10 and 11.
  static const auto list = MustPrefixes({
      "0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",     "169.254.0.0/16",
      "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24",  "192.168.0.0/16",
      "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",     "240.0.0.0/4",
      "::/96",           "64:ff9b::/96",    "64:ff9b:1::/48", "100::/64",        "2001::/23",
      "2001:db8::/32",   "2002::/16",       "fc00::/7",       "fe80::/10",       "fec0::/10",
      "ff00::/8",
  });
  return list;
}

bool InAny(const std::vector<netutil::IPNet>& list, const netutil::IP& ip) {
  return std::any_of(list.begin(), list.end(), [&](const netutil::IPNet& n) { return n.Contains(ip); });
}

bool IsMulticast(const netutil::IP& ip) {
  // The mask keeps the top four bits: 224 to 239 (0xe0 to 0xef) give 0xe0, while 240 gives 0xf0
  // and is not multicast.
  if (const auto v4 = ip.To4()) return ((*v4)[0] & 0xf0) == 0xe0;
  return ip.Bytes()[0] == 0xff;
}

// Unicode white space as Go's unicode.IsSpace sees it.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsControlRune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// "localhost" or a name under ".localhost", in any case, with one trailing dot allowed.
bool LocalName(std::string host) {
  // tolower is undefined for negative values, so the bytes of a non-ASCII name must arrive as
  // unsigned char.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!host.empty() && host.back() == '.') host.pop_back();
  // The leading dot matters: "app.localhost" matches, "mylocalhost" does not.
  return host == "localhost" || host.ends_with(".localhost");
}

// An IP literal host without its IPv6 zone, if the host is one: any
// spelling the resolver and libcurl read as an address is that address.
std::optional<netutil::IP> LiteralHost(std::string_view host) {
  // Only a host with a colon can carry a zone: "fe80::1%eth0" is read as "fe80::1". Without a %
  // the whole host is kept.
  if (host.find(':') != std::string_view::npos) host = host.substr(0, host.find('%'));
  return netutil::IP::ParseNumericHost(host);
}

}  // namespace

// The base class is initialised first, so the text is built while `reason` is still intact; the
// move into Reason comes after.
BlockedError::BlockedError(netutil::IP addr, std::string reason)
    : std::runtime_error("Endereço bloqueado (" + addr.String() + "): " + reason),
      Addr(addr),
      Reason(std::move(reason)) {}

// Depends on the exact wording built by the BlockedError constructor; the two must change
// together.
std::string WithoutAddress(std::string_view error) {
  constexpr std::string_view kOpen = "Endereço bloqueado (";
  if (!error.starts_with(kOpen)) return std::string(error);
  const auto close = error.find("): ", kOpen.size());
  if (close == std::string_view::npos) return std::string(error);
  // The 3 skips "): ", so the text resumes at the reason.
  return "Endereço bloqueado: " + std::string(error.substr(close + 3));
}

bool Public(const netutil::IP& ip) {
  if (ip.IsUnspecified() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || IsMulticast(ip)) return false;
  if (const auto v4 = ip.To4(); v4 && *v4 == netutil::IP::Bytes4{255, 255, 255, 255}) return false;
  return !InAny(NotPublic(), ip);
}

std::optional<BlockedError> Policy::Check(const netutil::IP& ip) const {
  // netutil::IP keeps IPv4 in its mapped form, so ::ffff:a.b.c.d already is
  // a.b.c.d here and a zone cannot be part of it.
  if (ip.IsUnspecified() || InAny(AlwaysRefused(), ip)) return BlockedError(ip, kReasonReserved);
  if (Public(ip)) {
    if (HTTPS) return std::nullopt;
    return BlockedError(ip, kReasonHTTPS);
  }
  if (!AllowLAN) return BlockedError(ip, kReasonLAN);
  for (const auto& net : LAN) {
    const bool wideEnough = net.Is4() ? net.Prefix() >= 8 : net.Prefix() >= 32;
    if (wideEnough && net.Contains(ip)) return std::nullopt;
  }
  return BlockedError(ip, kReasonNetworks);
}

std::vector<netutil::IPNet> ParseLAN(const std::vector<std::string>& networks) {
  std::vector<netutil::IPNet> out;
  for (const auto& raw : networks) {
    const std::string_view text = netutil::TrimSpace(raw);
    if (text.find('/') != std::string_view::npos) {
      // Caught for each entry, so one malformed network does not discard the others.
      try {
        out.push_back(netutil::ParseCIDR(text));
      } catch (const netutil::ParseError&) {
      }
      continue;
    }
    if (const auto ip = netutil::IP::Parse(text)) {
      out.emplace_back(*ip, ip->Is4() ? 32 : 128, ip->Is4());
    }
  }
  return out;
}

// The checks run from the text inwards, and the first that fails decides the message shown. Each
// later step relies on the earlier ones having passed.
std::string ValidateURL(std::string_view text, bool allowLAN, const std::vector<netutil::IPNet>& lan,
                        const netutil::OwnListeners& own) {
  const std::string_view trimmed = netutil::TrimSpace(text);
  if (trimmed.empty()) throw ErrURL("Informe o endereço do destino.");

  bool clean = trimmed.size() <= kMaxURL;
  // DecodeRune must report a size of at least one, because `size` starts at 0 and is all that
  // moves `i` forward.
  for (std::size_t i = 0; clean && i < trimmed.size();) {
    std::size_t size = 0;
    const char32_t r = netutil::DecodeRune(trimmed.substr(i), size);
    if (IsSpaceRune(r) || IsControlRune(r)) clean = false;
    i += size;
  }
  if (!clean) throw ErrURL("Endereço inválido: use até 2048 caracteres, sem espaços.");

  netutil::URL u;
  bool parsed = true;
  try {
    u = netutil::ParseURL(trimmed);
  } catch (const netutil::URLError&) {
    parsed = false;
  }
  if (!parsed || u.Scheme.empty() || !u.Opaque.empty() || u.Host.empty() || u.Hostname().empty()) {
    throw ErrURL("Endereço inválido. Exemplo: https://erp.exemplo.com.br/webhooks/corvanel");
  }
  if (u.Scheme != "http" && u.Scheme != "https") {
    throw ErrURL("O endereço precisa começar com https:// (ou http:// na rede local).");
  }
  if (u.User.has_value()) {
    throw ErrURL("Não coloque usuário e senha no endereço: a assinatura já autentica o envio.");
  }
  if (u.HasFragment || trimmed.find('#') != std::string_view::npos) {
    throw ErrURL("O endereço não pode ter # (fragmento).");
  }
  long port = u.Scheme == "https" ? 443 : 80;
  if (const std::string written = u.Port(); !written.empty()) {
    long n = 0;
    for (char c : written) {
      if (c < '0' || c > '9') throw ErrURL("Porta inválida no endereço.");
      // The cap keeps a long run of digits from overflowing while leaving it above 65535: 70000
      // stays 70000, and longer numbers stick at 100000 and are refused below.
      n = std::min(n * 10 + (c - '0'), 100000L);
    }
    if (n < 1 || n > 65535) throw ErrURL("Porta inválida no endereço.");
    port = n;
  }
  if (u.Scheme == "http" && !allowLAN) {
    throw ErrURL("Endereço http:// só é aceito na rede local: marque “Permitir rede local” ou use https://.");
  }

  const std::string host = u.Hostname();
  std::optional<netutil::IP> ip = LocalName(host) ? netutil::IP::V4(127, 0, 0, 1) : LiteralHost(host);
  if (ip) {
    const Policy policy{u.Scheme == "https", allowLAN, lan};
    if (auto refused = policy.Check(*ip)) {
      throw ErrURL("Este destino não pode receber webhooks (" + refused->Addr.String() + "): " + refused->Reason);
    }
    // The cast loses nothing, as the port is within 1 to 65535 by now.
    if (own.Reaches(*ip, static_cast<std::uint16_t>(port))) {
      throw ErrURL("Este destino não pode receber webhooks (" + ip->String() + "): " + kReasonOwnPort);
    }
  }

  // Written back as typed, with the scheme in lower case.
  std::string out(trimmed);
  // A colon is sure to be found, since the scheme was parsed and is not empty. Only the text
  // before it is lowered; host and path keep their case.
  const auto colon = out.find(':');
  std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(colon), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace corvanel::webhooks
