// Transport security: when a request counts as secure, which peers may vouch
// for the scheme and the client's address, what a request that needs HTTPS
// gets when it arrives in the clear, and the staff URLs of links.

#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "httpd/header.h"
#include "netutil/hostport.h"
#include "netutil/text.h"
#include "web/responses.h"
#include "netutil/url.h"
#include "web/request_facts.h"
#include "web/server.h"

namespace corvanel::web {
namespace {

// The peer's host text: the host of the remote address, or the whole
// address when it has no port.
std::string PeerHost(const httpd::Request& r) {
  try {
    return netutil::SplitHostPort(r.remote_addr).host;
  } catch (const std::exception&) {
    return r.remote_addr;
  }
}

std::optional<netutil::IP> ParseIP(std::string_view text) { return netutil::IP::Parse(text); }

// The value of `name` when the request carries exactly one line of it.
std::optional<std::string_view> OneLine(const httpd::Request& r, std::string_view name) {
  auto values = r.header.Values(name);
  if (values.size() != 1) return std::nullopt;
  return values.front();
}

constexpr std::string_view kProxyHeaders[] = {"Forwarded",        "X-Forwarded-For", "X-Forwarded-Host",
                                              "X-Forwarded-Proto", "Cf-Connecting-Ip", "Cf-Visitor",
                                              "Cf-Ray"};

// The host of a Host header: port and square brackets removed.
std::string HostOnly(std::string_view host) {
  try {
    return netutil::SplitHostPort(host).host;
  } catch (const std::exception&) {
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
  }
}

}  // namespace

bool Server::trustedPeer(const httpd::Request& r) const {
  auto ip = ParseIP(PeerHost(r));
  if (!ip) return false;
  for (const auto& net : trustedProxies) {
    if (net.Contains(*ip)) return true;
  }
  return false;
}

bool cloudflareHTTPS(const httpd::Request& r) {
  auto v = OneLine(r, "Cf-Visitor");
  if (!v) return false;
  auto j = nlohmann::json::parse(*v, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("scheme");
  return it != j.end() && it->is_string() && it->get<std::string>() == "https";
}

bool Server::secureRequest(const httpd::Request& r) const {
  if (r.tls) return true;
  if (auto proto = OneLine(r, "X-Forwarded-Proto"); proto && *proto == "https") return trustedPeer(r);
  if (config.ProxyHeaders == "cloudflare" && cloudflareHTTPS(r)) return trustedPeer(r);
  return false;
}

namespace {

// The longest request target the HTTPS redirect repeats (a request line may
// be far longer: it is bounded only by the header cap of 1 MiB).
constexpr std::size_t kMaxRedirectTarget = 8 << 10;

// The target the HTTPS redirect carries over: the whole request target when
// it is short, else its path alone (a long query is dropped rather than
// copied into every answer), else the root.
std::string RedirectTarget(const httpd::Request& r) {
  std::string target = auth::RequestURI(r);
  if (target.size() <= kMaxRedirectTarget) return target;
  std::string path = r.raw_path.empty() ? r.path : r.raw_path;
  if (!path.empty() && path.size() <= kMaxRedirectTarget) return path;
  return "/";
}

}  // namespace

bool Server::requireHTTPS(httpd::ResponseWriter& w, httpd::Request& r) const {
  if (config.Dev || secureRequest(r)) return true;
  w.Headers().Set("Cache-Control", "no-store");
  if ((r.method == "GET" || r.method == "HEAD") && !config.CurrentURLs().Staff.empty()) {
    httpd::Redirect(w, r, secureURL(RedirectTarget(r)), 303);
    return false;
  }
  jsonResponse(w, 403,
               nlohmann::ordered_json{{"code", "https_required"},
                                      {"error", "Abra o endereço HTTPS para continuar com segurança."}});
  return false;
}

std::string Server::secureURL(std::string_view path) const { return config.CurrentURLs().Staff + std::string(path); }

namespace {

// A DNS name: dot-separated labels of 1 to 63 ASCII letters, digits and
// hyphens, no label starting or ending with a hyphen, 253 characters at most.
// Dotted IPv4 addresses pass as names.
bool HostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

// A Host header that is a host name, an IPv4 address or a bracketed IPv6
// address, with an optional port of 1 to 65535; nothing else (no spaces,
// paths, credentials or other characters a link or QR code could carry).
bool PlainHost(std::string_view h) {
  std::string_view host = h;
  std::string_view port;
  bool hasPort = false;
  if (!h.empty() && h.front() == '[') {
    const std::size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    host = h.substr(1, close - 1);
    const std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      hasPort = true;
    }
    const auto ip = ParseIP(host);
    if (!ip || ip->Is4() || host.find('%') != std::string_view::npos) return false;
  } else {
    if (const std::size_t colon = h.find(':'); colon != std::string_view::npos) {
      host = h.substr(0, colon);
      port = h.substr(colon + 1);
      hasPort = true;
    }
    if (!HostName(host)) return false;
  }
  if (!hasPort) return true;
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::string Server::publicBaseURL(const httpd::Request& r) const {
  std::string pub = config.CurrentURLs().Public;
  if (!pub.empty()) return pub;
  // The Host header is the client's to choose: it may stand in for the public
  // URL only on a development machine, and only when it is a plain host.
  if (!config.Dev || !PlainHost(r.host)) return "";
  return std::string(r.tls ? "https" : "http") + "://" + r.host;
}

std::string Server::accountBaseURL(const httpd::Request&) const {
  // Invitation and reset links carry account tokens: they are built from the
  // configured addresses only, never from the request's Host header, which
  // the client chooses (a reset asked with a forged Host would otherwise mail
  // the victim's token to that host).
  const config::URLs urls = config.CurrentURLs();
  if (config.Dev && !urls.Public.empty()) return urls.Public;
  return urls.Staff;
}

std::string Server::clientIP(const httpd::Request& r) const {
  // Without a trusted proxy the peer is the client: nothing else is read.
  if (trustedProxies.empty()) return PeerHost(r);
  const std::string peer = PeerHost(r);
  auto peerIP = ParseIP(peer);
  if (!peerIP) return peer;
  bool trusted = false;
  for (const auto& net : trustedProxies) {
    if (net.Contains(*peerIP)) {
      trusted = true;
      break;
    }
  }
  if (!trusted) return peer;
  if (config.ProxyHeaders == "cloudflare") {
    if (auto v = OneLine(r, "Cf-Connecting-Ip")) {
      if (auto ip = ParseIP(netutil::TrimSpace(*v))) return ip->String();
    }
  }
  // Every X-Forwarded-For line, in order, makes one list; only its last hop,
  // the one the trusted proxy itself appended, is believed. Reading the first
  // line alone would let a client that sends its own header line choose its
  // address.
  auto lines = r.header.Values("X-Forwarded-For");
  if (lines.empty()) return peer;
  std::string_view last = lines.back();
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  if (auto ip = ParseIP(netutil::TrimSpace(last))) return ip->String();
  return peer;
}

void Server::warnUntrustedProxy(const httpd::Request& r) {
  if (!netutil::TrimSpace(config.TrustedProxy).empty()) return;
  if (r.header.Get("X-Forwarded-For").empty()) return;
  std::call_once(proxyWarning, [&] {
    logAt(logging::Level::Warn, "X-Forwarded-For recebido sem CORVANEL_TRUSTED_PROXY; configure o proxy confiável", {});
  });
}

// One pass over the request's fields: it runs on every request.
bool proxyHeaderPresent(const httpd::Request& r) {
  for (const auto& field : r.header.Fields()) {
    for (std::string_view name : kProxyHeaders) {
      if (httpd::EqualFold(field.first, name)) return true;
    }
  }
  return false;
}

bool localSetupRequest(const httpd::Request& r) {
  if (proxyHeaderPresent(r)) return false;
  auto peer = ParseIP(PeerHost(r));
  if (!peer || !peer->IsLoopback()) return false;
  std::string host = HostOnly(r.host);
  if (httpd::EqualFold(host, "localhost")) return true;
  auto ip = ParseIP(host);
  return ip && ip->IsLoopback();
}

void Server::SetLocalTLS(std::shared_ptr<localtls::Manager> manager, std::string addr) {
  listener.authority = std::move(manager);
  listener.addr = std::move(addr);
}

void Server::EnableLoopbackTLS() { listener.loopback = true; }

std::string Server::staffHTTPSBase(const httpd::Request& r) const {
  std::string staff = config.CurrentURLs().Staff;
  if (!staff.empty()) return staff;
  if (!listener.authority) return "";
  try {
    const std::string host = netutil::ParseURL(publicBaseURL(r)).Hostname();
    if (host.empty()) return "";
    const netutil::HostPort listen = netutil::SplitHostPort(listener.addr);
    return "https://" + netutil::JoinHostPort(host, listen.port);
  } catch (const std::exception&) {
    // A public base that is not a URL, or a listen address without a port:
    // there is no address to give the phone.
    return "";
  }
}

}  // namespace corvanel::web
