#include "netutil/url.h"

#include <algorithm>

#include "codec/hex.h"

namespace corvanel::netutil {

URLError::URLError(std::string_view url, std::string_view why)
    : std::runtime_error("parse \"" + std::string(url) + "\": " + std::string(why)) {}

namespace {

// Failure inside the parser; ParseURL adds the URL around it.
struct Fail {
  std::string why;
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return codec::HexDigitValue(c) >= 0; }
int Unhex(char c) { return codec::HexDigitValue(c); }

enum class Mode { Host, Path, Fragment };

// Characters a host may hold unescaped (RFC 3986 unreserved and sub-delims,
// plus the brackets and colon of IPv6 literals and ports).
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// Decodes %XX escapes. In host mode it also refuses characters a host may
// not hold and escapes of control characters other than "%25".
std::string Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        throw Fail{"invalid URL escape \"" + std::string(bad) + "\""};
      }
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        throw Fail{"invalid URL escape \"" + std::string(s.substr(i, 3)) + "\""};
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
      continue;
    }
    if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      throw Fail{"invalid character \"" + std::string(1, c) + "\" in host name"};
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// ":digits" or empty.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

std::string ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) throw Fail{"missing ']' in host"};
    const auto colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) {
      throw Fail{"invalid port \"" + std::string(colonPort) + "\" after host"};
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) {
      throw Fail{"invalid port \"" + std::string(colonPort) + "\" after host"};
    }
  }
  return Unescape(host, Mode::Host);
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    if (IsAlpha(c) || IsDigit(c)) return true;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        return true;
      default:
        return false;
    }
  });
}

void ParseAuthority(std::string_view authority, URL& u) {
  const auto at = authority.rfind('@');
  u.Host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (at == std::string_view::npos) return;
  const auto userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) throw Fail{"net/url: invalid userinfo"};
  u.User = std::string(userinfo);
}

// Splits "scheme:rest"; no scheme when the text does not start like one.
std::string_view GetScheme(std::string_view raw, std::string& scheme) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return raw;
      continue;
    }
    if (c == ':') {
      if (i == 0) throw Fail{"missing protocol scheme"};
      scheme = std::string(raw.substr(0, i));
      return raw.substr(i + 1);
    }
    return raw;  // a character no scheme holds: there is none
  }
  return raw;
}

URL Parse(std::string_view raw) {
  URL u;
  if (raw == "*") {
    u.Path = u.RawPath = "*";
    return u;
  }
  std::string_view rest = GetScheme(raw, u.Scheme);
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);  // rootless: "mailto:a@b"
      return u;
    }
    // Avoid reading "host:port" as a path whose first segment has a colon.
    const auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      throw Fail{"first path segment in URL cannot contain colon"};
    }
  }

  if (rest.substr(0, 2) == "//" && (!u.Scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    ParseAuthority(authority, u);
  }
  u.Path = Unescape(rest, Mode::Path);
  u.RawPath = std::string(rest);
  return u;
}

// Splits Host at a valid trailing ":port" and removes IPv6 brackets.
std::pair<std::string, std::string> SplitURLHost(const std::string& hostport) {
  std::string host = hostport, port;
  if (const auto colon = host.rfind(':');
      colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return SplitURLHost(Host).first; }
std::string URL::Port() const { return SplitURLHost(Host).second; }

URL ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw URLError(raw, "net/url: invalid control character in URL");
    }
  }
  const auto hash = raw.find('#');
  const std::string_view base = raw.substr(0, hash);
  URL u;
  try {
    u = Parse(base);
  } catch (const Fail& f) {
    throw URLError(base, f.why);
  }
  if (hash != std::string_view::npos) {
    u.HasFragment = true;
    try {
      u.Fragment = Unescape(raw.substr(hash + 1), Mode::Fragment);
    } catch (const Fail& f) {
      throw URLError(raw, f.why);
    }
  }
  return u;
}

}  // namespace corvanel::netutil
