#pragma once
// URL parsing with the rules the settings checks rely on: a lower-cased
// scheme, optional user information, a host with optional port (IPv6 in
// square brackets), a percent-decoded path, a query that counts as present
// from a lone "?", and a fragment.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvanel::netutil {

// A URL that does not parse; reads like `parse "http://a b": invalid
// character " " in host name`.
class URLError : public std::runtime_error {
 public:
  URLError(std::string_view url, std::string_view why);
};

struct URL {
  std::string Scheme;  // lower case; empty for a relative reference
  std::string Opaque;  // text after "scheme:" when it does not begin with "/"
  std::optional<std::string> User;  // user information as written, when an "@" is present
  std::string Host;                 // "host" or "host:port", percent-decoded
  std::string Path;                 // percent-decoded
  std::string RawPath;              // path as written
  std::string RawQuery;             // text after "?", without it
  bool ForceQuery = false;          // a "?" with nothing after it
  std::string Fragment;             // percent-decoded text after "#"
  bool HasFragment = false;         // a "#" was present (even with nothing after it)

  // Host without port and without the IPv6 brackets.
  std::string Hostname() const;
  // Port digits of Host, or empty.
  std::string Port() const;
  // True when the URL carries a query ("?" present, even empty).
  bool HasQuery() const { return ForceQuery || !RawQuery.empty(); }
};

// Parses an absolute URL or a relative reference. Throws URLError for control
// characters anywhere, a scheme starting with ":", bad user information, a
// host with characters outside those RFC 3986 allows or a non-numeric port,
// and bad percent escapes.
URL ParseURL(std::string_view raw);

}  // namespace corvanel::netutil
