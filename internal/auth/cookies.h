#pragma once
// HTTP cookies: reading the cookies a request carries and writing the
// Set-Cookie header of a response, as browsers and RFC 6265 expect them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "store/records_store.h"

namespace corvanel::auth {

enum class SameSite { Default, Lax, Strict, None };

// One cookie, as read from a request (Name and Value only) or as written.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::optional<store::Time> Expires;  // no Expires attribute when absent
  // 0: no Max-Age attribute; below 0: "Max-Age=0" (delete now); above 0: the
  // lifetime in seconds.
  std::int64_t MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  auth::SameSite SameSite = SameSite::Default;

  // The Set-Cookie header value; empty when the name is not a valid cookie
  // name. Bytes a cookie value may not hold are dropped, and a value with a
  // space or comma is quoted.
  std::string String() const;
};

// The request's cookies named `name` (all of them when `name` is empty), in
// the order they came. Malformed pairs, invalid names and values with bytes
// a cookie may not hold are skipped; surrounding quotes are removed.
std::vector<Cookie> ReadCookies(const httpd::Request& r, std::string_view name = {});

// The first cookie named `name`, or nothing ("no cookie").
std::optional<Cookie> ReadCookie(const httpd::Request& r, std::string_view name);

// Adds a Set-Cookie header for `c`; a cookie with an invalid name adds
// nothing.
void SetCookie(httpd::ResponseWriter& w, const Cookie& c);

}  // namespace corvanel::auth
