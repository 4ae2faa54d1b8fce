#pragma once
// The request multiplexer: routes a request by method and path pattern.
//
// A pattern is "[METHOD ]PATH". PATH is made of "/"-separated segments, each
// a literal, a wildcard "{name}" (exactly one segment, readable with
// Request::PathValue), or — last only — "{name...}" (the rest of the path)
// or "{$}" (the path ends here, after a slash). A PATH that ends in "/"
// matches the whole subtree below it. A pattern with "GET" also answers HEAD;
// one without a method answers every method.
//
// The rules follow Go 1.22's ServeMux:
// - The most specific pattern wins: one whose matches are a strict subset of
//   another's. Two patterns that can match the same request while neither is
//   more specific conflict, and registering the second is refused.
// - Paths are matched segment by segment on the escaped path, each segment
//   decoded on its own (so "%2F" stays inside a segment).
// - A path in a non-canonical form ("//", "/./", a trailing "/.") is
//   redirected with 301 to its clean form, the query kept. A path with a ".."
//   segment is answered 404 instead of being redirected: browsers resolve dot
//   segments before sending, so only crafted requests carry them, and they
//   must never reach a file route, not even through a redirect.
// - When "/x" matches nothing exactly but "/x/" is a subtree pattern, "/x" is
//   redirected with 301 to "/x/".
// - When the path matches only under other methods: 405 "Method Not Allowed"
//   with Allow listing those methods (HEAD added beside GET), sorted.
// - Otherwise 404 "404 page not found" (plain text).
// Host names in patterns are not supported (every route serves every host).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "httpd/http.h"

namespace corvanel::httpd {

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers `handler` for `pattern`. `run_inline` declares that the
  // handler cannot block (see Options::run_inline of the server);
  // `inline_when`, when set, says so per request instead (it is asked on
  // the connection's thread and may leave what it settled on the request).
  // Throws std::invalid_argument for a malformed pattern, or one that is the
  // same as or conflicts with a registered pattern (the message names both).
  // Not safe while serving: register everything first.
  void Handle(std::string_view pattern, Handler handler, bool run_inline = false,
              std::function<bool(Request&)> inline_when = nullptr);

  struct Match {
    Handler handler;      // the route's handler, or the redirect, 404 or 405 answer
    std::string pattern;  // the matched pattern as registered; "" when none matched
  };
  // Finds what would serve `r`, without changing what handlers see of it.
  // The route is looked up once per request and kept in it (Request::
  // routing), so every later question here is answered from that.
  Match Lookup(const Request& r) const;
  // The matched pattern as registered, "" when none matched.
  std::string_view PatternOf(const Request& r) const;
  // Whether what serves `r` was declared unable to block (the
  // multiplexer's own redirects, 404 and 405 answers count as such), asking
  // the route's inline_when when it has one.
  bool RunsInline(Request& r) const;

  // Serves `r`: sets its pattern and path values and calls the handler.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // A handler that serves through this multiplexer (which must outlive it).
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanel::httpd
