/*
 * Checks routing from outside, by sending requests through a ServeMux into a recorder and
 * comparing status, headers and body. Most routes are registered with Add, whose handlers echo
 * their own pattern and path values, so the body shows which route won and what it captured. The
 * tests cover precedence, refused patterns, inline rules, and the multiplexer's own redirects and
 * errors.
 */
#include "httpd/mux.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "httpd/recorder.h"

namespace corvanel::httpd {
namespace {

// Serves `target` with `method` through `mux` and returns the recorder.
ResponseRecorder Serve(const ServeMux& mux, const std::string& method, const std::string& target) {
  Request r;
  r.method = method;
  r.target = target;
  // An EXPECT failure in this helper marks the test as failed but lets it go on, so the request is
  // still served.
  EXPECT_TRUE(SplitTarget(target, r.path, r.raw_path, r.raw_query));
  ResponseRecorder w;
  mux.ServeHTTP(w, r);
  return w;
}

// A mux whose handlers answer with their own pattern and path values.
void Add(ServeMux& mux, const std::string& pattern, std::vector<std::string> names = {}) {
  // The handler keeps copies of pattern and names, since it runs after Add has returned. A route
  // with {id} answers "GET /admin/mesas/{id} id=7".
  mux.Handle(pattern, [pattern, names](ResponseWriter& w, Request& r) {
    std::string out = pattern;
    for (const auto& n : names) out += " " + n + "=" + r.PathValue(n);
    EXPECT_EQ(r.pattern, pattern);
    w.Write(out);
  });
}

TEST(ServeMux, MostSpecificPatternWins) {
  ServeMux mux;
  Add(mux, "GET /");
  // Both this and "GET /" match the path "/"; the anchor is a literal child, which is tried before
  // the multi wildcard.
  Add(mux, "GET /{$}");
  Add(mux, "GET /admin");
  Add(mux, "GET /admin/");
  Add(mux, "GET /admin/mesas/{id}", {"id"});
  Add(mux, "GET /admin/mesas/nova");
  Add(mux, "POST /admin/mesas/{id}", {"id"});
  Add(mux, "GET /uploads/{est}/{file}", {"est", "file"});
  Add(mux, "GET /api/pedidos-web/{id}/{action}", {"id", "action"});
  // "/api/pedidos-web/entregas/5" also fits {id}/{action} above; the literal "entregas" makes this
  // pattern the more specific one, although it was registered later.
  Add(mux, "GET /api/pedidos-web/entregas/{id}", {"id"});
  Add(mux, "GET /files/{rest...}", {"rest"});

  struct Case {
    std::string method, target, body;
  };
  // Several cases depend on backing out of a branch. "/admin/mesas/7/x" enters {id} with 7, finds
  // nothing below it for "x" and returns to the subtree "GET /admin/", whose body shows no
  // leftover id.
  std::vector<Case> cases = {
      {"GET", "/", "GET /{$}"},
      {"GET", "/nothing/here", "GET /"},
      {"GET", "/admin", "GET /admin"},
      {"GET", "/admin/", "GET /admin/"},
      {"GET", "/admin/x/y", "GET /admin/"},
      {"GET", "/admin/mesas/7", "GET /admin/mesas/{id} id=7"},
      {"GET", "/admin/mesas/nova", "GET /admin/mesas/nova"},
      {"POST", "/admin/mesas/9", "POST /admin/mesas/{id} id=9"},
      {"GET", "/admin/mesas/7/x", "GET /admin/"},
      {"HEAD", "/admin/mesas/7", "GET /admin/mesas/{id} id=7"},  // GET answers HEAD
      {"GET", "/uploads/1/abc.png", "GET /uploads/{est}/{file} est=1 file=abc.png"},
      {"GET", "/uploads/1/a%2Fb.png", "GET /uploads/{est}/{file} est=1 file=a/b.png"},  // %2F stays in the segment
      {"GET", "/uploads/1/caf%C3%A9", "GET /uploads/{est}/{file} est=1 file=caf\xC3\xA9"},
      {"GET", "/api/pedidos-web/entregas/5", "GET /api/pedidos-web/entregas/{id} id=5"},
      {"GET", "/api/pedidos-web/8/entregue", "GET /api/pedidos-web/{id}/{action} id=8 action=entregue"},
      {"GET", "/files/a/b/c", "GET /files/{rest...} rest=a/b/c"},
      {"GET", "/files/", "GET /files/{rest...} rest="},
      {"GET", "/admin?x=1", "GET /admin"},
  };
  for (const auto& c : cases) {
    auto w = Serve(mux, c.method, c.target);
    EXPECT_EQ(w.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
  }

  // A pattern without a method serves every method; a narrower method wins.
  // (Beside "GET /" it would conflict: GET is narrower, "/" is wider.)
  ServeMux any;
  Add(any, "/any/method");
  Add(any, "HEAD /any/method");
  EXPECT_EQ(Serve(any, "DELETE", "/any/method").body, "/any/method");
  EXPECT_EQ(Serve(any, "HEAD", "/any/method").body, "HEAD /any/method");
  // GET is narrower than no method while "/" is wider than "/any/method", so the two directions
  // combine to Overlaps and Handle throws.
  EXPECT_THROW(Add(any, "GET /"), std::invalid_argument);
}

TEST(ServeMux, ConflictsAreRefused) {
  struct Case {
    std::string first, second;
    bool conflict;
  };
  // Wildcard names play no part in the comparison: "/a/{x}" equals "/a/{y}", and "/a/{rest...}"
  // equals "/a/". In "/{x}/b" and "/a/{y}" each pattern is wider in one segment, and both would
  // match "/a/b".
  std::vector<Case> cases = {
      {"GET /a/{x}", "GET /a/{y}", true},           // same requests
      {"GET /a/{x}/b", "GET /a/c/{y}", true},       // overlap, neither more specific
      {"/a/{x}", "GET /a/{x}", false},              // the method makes it more specific
      {"GET /a/{x}", "HEAD /a/{x}", false},         // HEAD is narrower than GET
      {"GET /a/", "GET /a/{x}", false},             // the wildcard is more specific than the subtree
      {"GET /a/{x}", "POST /a/{x}", false},         // different methods
      {"GET /a/{$}", "GET /a/", false},
      {"GET /a/{rest...}", "GET /a/", true},        // both the whole subtree
      {"GET /a/b", "GET /a/b", true},
      {"GET /{x}/b", "GET /a/{y}", true},
      {"GET /a/{x}", "GET /a/{x}/{y}", false},      // lengths differ
  };
  for (const auto& c : cases) {
    // A new mux for each pair, so that only the two patterns of the case can conflict.
    ServeMux mux;
    auto h = [](ResponseWriter&, Request&) {};
    mux.Handle(c.first, h);
    if (c.conflict) {
      EXPECT_THROW(mux.Handle(c.second, h), std::invalid_argument) << c.first << " / " << c.second;
    } else {
      EXPECT_NO_THROW(mux.Handle(c.second, h)) << c.first << " / " << c.second;
    }
  }
  // The entries fail at different checks. "GET" has no blank and is read as a path without its
  // slash, "/a{x}" has a wildcard that isn't the whole segment, "{1x}" starts with a digit, and
  // "@" is no token character.
  for (std::string bad : {"", "x/y", "GET", "GET /a{x}", "GET /{x}/{x}", "GET /{$}/a", "GET /{a...}/b", "GET /{1x}",
                          "G@T /a"}) {
    ServeMux mux;
    EXPECT_THROW(mux.Handle(bad, [](ResponseWriter&, Request&) {}), std::invalid_argument) << bad;
  }
}

// A route's inline rule is asked per request, and what it leaves on the
// request reaches the handler; without a rule the route's flag answers.
TEST(ServeMux, InlineRulesAreAskedPerRequestAndTheirValuesReachTheHandler) {
  // The type that carries a value from the inline rule to the handler, which asks for it by this
  // type.
  struct settled {
    std::string by;
  };
  ServeMux mux;
  mux.Handle("GET /kept/{name}", [](ResponseWriter& w, Request& r) {
    const settled* s = r.Value<settled>();
    w.Write(s ? s->by : "none");
  }, false, [](Request& r) {
    // The rule says yes to just one path, so the same route gives both answers below.
    if (r.path != "/kept/yes") return false;
    r.SetValue(std::make_shared<settled>(settled{"rule"}));
    return true;
  });
  Add(mux, "GET /plain");
  mux.Handle("GET /quick", [](ResponseWriter&, Request&) {}, true);

  // Asks and serves with the same Request, because the rule's value lives in it; each target
  // starts with a new one, so nothing carries over from an earlier call.
  const auto asked = [&](const std::string& target) {
    Request r;
    r.method = "GET";
    r.target = target;
    EXPECT_TRUE(SplitTarget(target, r.path, r.raw_path, r.raw_query));
    const bool inline_ = mux.RunsInline(r);
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    return std::make_pair(inline_, w.body);
  };
  EXPECT_EQ(asked("/kept/yes"), std::make_pair(true, std::string("rule")));
  EXPECT_EQ(asked("/kept/no"), std::make_pair(false, std::string("none")));
  // Add passes neither flag nor rule, so the default of false answers.
  EXPECT_FALSE(asked("/plain").first);
  EXPECT_TRUE(asked("/quick").first);
  EXPECT_TRUE(asked("/nothing").first);  // the multiplexer's own 404
}

TEST(ServeMux, NotFoundMethodNotAllowedAndRedirects) {
  ServeMux mux;
  Add(mux, "GET /login");
  Add(mux, "POST /login");
  Add(mux, "POST /api/calls");
  Add(mux, "GET /admin/cardapio/");
  Add(mux, "GET /uploads/{est}/{file}", {"est", "file"});

  auto nf = Serve(mux, "GET", "/api/nothing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.header.Get("Content-Type"), "text/plain; charset=utf-8");

  auto na = Serve(mux, "DELETE", "/login");
  EXPECT_EQ(na.status, 405);
  // GET and POST are registered for this path; HEAD joins because of GET, and the set puts the
  // three in alphabetical order.
  EXPECT_EQ(na.header.Get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(na.body, "Method Not Allowed\n");
  // Without GET among the methods, HEAD is not added.
  EXPECT_EQ(Serve(mux, "GET", "/api/calls").header.Get("Allow"), "POST");

  auto slash = Serve(mux, "GET", "/admin/cardapio?x=1");
  EXPECT_EQ(slash.status, 301);
  // The slash goes before the query, not at the end of the whole target.
  EXPECT_EQ(slash.header.Get("Location"), "/admin/cardapio/?x=1");

  auto clean = Serve(mux, "GET", "/admin//cardapio/./itens");
  EXPECT_EQ(clean.status, 301);
  EXPECT_EQ(clean.header.Get("Location"), "/admin/cardapio/itens");

  // Dot-dot segments never reach a route, not even by a redirect.
  for (std::string t : {"/uploads/1/../../etc/passwd", "/uploads/1/%2e%2e/x", "/admin/cardapio/../login"}) {
    auto w = Serve(mux, "GET", t);
    EXPECT_EQ(w.status, 404) << t;
    EXPECT_FALSE(w.header.Has("Location")) << t;
  }
  // Here the slashes are escaped, so the text is a single segment and not a ".." one. It matches
  // {file} and is decoded only afterwards, so the handler receives real slashes and dots.
  auto enc = Serve(mux, "GET", "/uploads/1/..%2F..%2Fetc%2Fpasswd");
  EXPECT_EQ(enc.body, "GET /uploads/{est}/{file} est=1 file=../../etc/passwd") << "one segment, for the handler to refuse";

  // Lookup finds the route without touching the request.
  Request r;
  r.method = "POST";
  SplitTarget("/login", r.path, r.raw_path, r.raw_query);
  // Lookup does store its routing result in the request, but r.pattern, which handlers read, is
  // set only by ServeHTTP.
  EXPECT_EQ(mux.Lookup(r).pattern, "POST /login");
  EXPECT_TRUE(r.pattern.empty());
}

}  // namespace
}  // namespace corvanel::httpd
