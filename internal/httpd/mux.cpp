/*
 * Turns method and path patterns into a search tree and picks from it what answers a request.
 * Handle parses a pattern, compares it with the earlier ones and refuses ties and partial overlaps
 * before adding it to the tree, which branches first by method and then by segment. Because of
 * that refusal the search can take its first hit, trying literals, then wildcards, then multi
 * wildcards. Serving and the query methods all go through Route, which runs Find when needed and
 * keeps the result on the request. Tree nodes and routed requests hold plain pointers to patterns
 * the multiplexer owns.
 */
#include "httpd/mux.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "httpd/clean_path.h"

namespace corvanel::httpd {

namespace {

// One segment of a pattern's path. A literal holds its decoded text ("/" for
// the {$} anchor); a wildcard holds its name; a multi wildcard holds its name
// or "" for the anonymous one that a trailing slash stands for.
struct Segment {
  std::string s;
  bool wild = false;
  bool multi = false;
};

struct Pattern {
  std::string str;     // as registered
  std::string method;  // "" for any method
  std::vector<Segment> segs;
  std::vector<std::string> wildcards;  // names in order (named multi included)
  Handler handler;
  bool run_inline = false;
  std::function<bool(Request&)> inline_when;  // asked per request when set

  // Needs at least one segment, which Parse provides: even "/" yields the anonymous multi
  // wildcard.
  const Segment& Last() const { return segs.back(); }
};

// Describes the first operand against the second: MoreGeneral means that it matches everything the
// second does and more.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel Inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Joins the relations of two independent parts, such as method and path or one segment and the
// next. Disjoint in one part settles the whole, and opposite directions give Overlaps. For
// "/{x}/b" and "/a/{y}" the first segment gives MoreGeneral and the second MoreSpecific, so
// neither pattern wins.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::Equivalent: return r2;
    case Rel::Disjoint: return Rel::Disjoint;
    case Rel::Overlaps: return r2 == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    default:
      if (r2 == Rel::Equivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::Overlaps;
      return r2;
  }
}

Rel CompareSegments(const Segment& a, const Segment& b) {
  // A multi wildcard covers whatever stands here and after it, so it is tested before the other
  // kinds.
  if (a.multi && b.multi) return Rel::Equivalent;
  if (a.multi) return Rel::MoreGeneral;
  if (b.multi) return Rel::MoreSpecific;
  if (a.wild && b.wild) return Rel::Equivalent;
  if (a.wild) return b.s == "/" ? Rel::Disjoint : Rel::MoreGeneral;  // a wildcard never matches a trailing slash
  if (b.wild) return a.s == "/" ? Rel::Disjoint : Rel::MoreSpecific;
  return a.s == b.s ? Rel::Equivalent : Rel::Disjoint;
}

Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  // Without a multi wildcard a pattern matches paths of exactly its own length.
  if (p1.segs.size() != p2.segs.size() && !p1.Last().multi && !p2.Last().multi) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  std::size_t i = 0;
  for (; i < p1.segs.size() && i < p2.segs.size(); ++i) {
    rel = Combine(rel, CompareSegments(p1.segs[i], p2.segs[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (i == p1.segs.size() && i == p2.segs.size()) return rel;
  // The shorter pattern's multi wildcard also takes the segments left over in the longer one.
  // "/a/" against "/a/b/c" is MoreGeneral at "b" and stays so.
  if (p1.segs.size() < p2.segs.size() && p1.Last().multi) return Combine(rel, Rel::MoreGeneral);
  if (p2.segs.size() < p1.segs.size() && p2.Last().multi) return Combine(rel, Rel::MoreSpecific);
  // The shorter pattern ends without a multi wildcard, as "/a" does against "/a/b/", so no path
  // suits both.
  return Rel::Disjoint;
}

Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::Equivalent;
  if (p1.method.empty()) return Rel::MoreGeneral;
  if (p2.method.empty()) return Rel::MoreSpecific;
  // GET patterns also answer HEAD, which makes them the wider of the two.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::MoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsIdent(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up count as letters, which lets UTF-8 names through without decoding them. A
    // digit may not come first.
    bool ok = c == '_' || std::isalpha(c) || c >= 0x80 || (i > 0 && std::isdigit(c));
    if (!ok) return false;
  }
  return true;
}

// Reads an optional method and then one segment per turn, throwing std::invalid_argument at the
// first rule broken. Wildcard names go both into the segments and, in order, into wildcards, which
// ServeHTTP later pairs with the matched values.
Pattern Parse(std::string_view text) {
  auto fail = [&](const std::string& why) -> std::invalid_argument {
    return std::invalid_argument("parsing \"" + std::string(text) + "\": " + why);
  };
  if (text.empty()) throw fail("empty pattern");
  Pattern p;
  p.str = text;
  std::string_view rest = text;
  // The first blank ends the method, so a blank inside a path is no path character: "/a b" fails
  // as the invalid method "/a".
  auto sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p.method = rest.substr(0, sp);
    rest.remove_prefix(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (p.method.empty() || !std::all_of(p.method.begin(), p.method.end(), IsTokenChar))
      throw fail("invalid method \"" + p.method + "\"");
  }
  if (rest.empty() || rest.front() != '/') throw fail("host/path missing / (host names are not supported)");
  std::set<std::string> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the slash
    if (rest.empty()) {
      p.segs.push_back({"", true, true});  // trailing slash: the whole subtree
      break;
    }
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // The rest keeps its leading slash, which the next turn removes.
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
    if (seg.find('{') == std::string_view::npos) {
      if (seg.find('}') != std::string_view::npos) throw fail("bad wildcard segment (must start with '{')");
      // Literals are stored decoded because FirstSegment decodes the request's segments before the
      // lookup.
      auto lit = Unescape(seg, false);
      if (!lit) throw fail("invalid escape in segment \"" + std::string(seg) + "\"");
      if (*lit == "." || *lit == "..") throw fail("path is not clean");
      p.segs.push_back({*lit, false, false});
      continue;
    }
    if (seg.front() != '{' || seg.back() != '}' || seg.size() < 3)
      throw fail("bad wildcard segment (must be the whole segment)");
    std::string name(seg.substr(1, seg.size() - 2));
    if (name == "$") {
      if (!rest.empty()) throw fail("{$} not at end");
      // FirstSegment gives "/" for a lone trailing slash, so the anchor is found like any other
      // literal child.
      p.segs.push_back({"/", false, false});
      break;
    }
    bool multi = false;
    // A bare "{...}" has a name of exactly three characters, keeps its dots and is refused by
    // IsIdent below.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, "...") == 0) {
      multi = true;
      name.resize(name.size() - 3);
      if (!rest.empty()) throw fail("{...} wildcard not at end");
    }
    if (!IsIdent(name)) throw fail("bad wildcard name \"" + name + "\"");
    // Path values are set by name, so a repeated name would let one value replace another.
    if (!seen.insert(name).second) throw fail("duplicate wildcard name \"" + name + "\"");
    p.segs.push_back({name, true, multi});
    p.wildcards.push_back(name);
  }
  if (p.segs.empty()) p.segs.push_back({"", true, true});
  return p;
}

// A point in the tree; pattern is set where a registered pattern ends. The root uses the same type
// with methods as keys and wild for patterns without one.
struct Node {
  const Pattern* pattern = nullptr;
  // std::less<> lets Find search with a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // literal segments (or methods)
  std::unique_ptr<Node> wild;                                          // a single wildcard (or no method)
  std::unique_ptr<Node> multi;                                         // a multi wildcard

  Node* Child(const std::string& key) {
    auto& c = children[key];
    if (!c) c = std::make_unique<Node>();
    return c.get();
  }
  const Node* Find(std::string_view key) const {
    auto it = children.find(key);
    return it == children.end() ? nullptr : it->second.get();
  }
};

// Follows or creates the branch for segment i onwards. It overwrites pattern and multi without
// looking, which relies on Handle having refused an equivalent pattern beforehand.
void AddSegments(Node* n, const Pattern* p, std::size_t i) {
  if (i == p->segs.size()) {
    n->pattern = p;
    return;
  }
  const Segment& s = p->segs[i];
  if (s.multi) {
    n->multi = std::make_unique<Node>();
    n->multi->pattern = p;
  } else if (s.wild) {
    if (!n->wild) n->wild = std::make_unique<Node>();
    AddSegments(n->wild.get(), p, i + 1);
  } else {
    AddSegments(n->Child(s.s), p, i + 1);
  }
}

// Splits off the first segment of an escaped path that starts with "/": the
// decoded segment and the rest. A lone "/" gives "/" and "".
std::pair<std::string, std::string_view> FirstSegment(std::string_view path) {
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  auto i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  std::string seg(path.substr(0, i));
  // Only this segment is decoded and the rest stays escaped: "/a%2Fb/c" gives "a/b" and "/c". A
  // segment that can't be decoded is used as written.
  if (auto d = Unescape(seg, false)) seg = std::move(*d);
  return {std::move(seg), path.substr(i)};
}

// Searches depth first and backs out of dead ends. With "/a/b/c" and "/a/{x}/d" registered,
// "/a/b/d" first enters the literal "b", finds no "d" there, then succeeds through {x}. Wildcard
// values collect in matches in path order, and each resize drops those of a failed branch.
const Node* MatchPath(const Node* n, std::string_view path, std::vector<std::string>& matches) {
  if (!n) return nullptr;
  // The multi child isn't tried once the path is used up, so "/a" does not match "/a/" here; Find
  // handles that with a redirect.
  if (path.empty()) return n->pattern ? n : nullptr;
  auto [seg, rest] = FirstSegment(path);
  std::size_t mark = matches.size();
  if (const Node* hit = MatchPath(n->Find(seg), rest, matches)) return hit;
  matches.resize(mark);
  if (seg != "/" && n->wild) {
    matches.push_back(seg);
    if (const Node* hit = MatchPath(n->wild.get(), rest, matches)) return hit;
    matches.resize(mark);
  }
  const Node* c = n->multi.get();
  // An anonymous multi wildcard has no entry in wildcards, so it adds no value; otherwise the two
  // lists would no longer line up.
  if (c && !c->pattern->Last().s.empty()) {
    std::string tail(path.substr(1));
    if (auto d = Unescape(tail, false)) tail = std::move(*d);
    matches.push_back(std::move(tail));
  }
  return c;
}

// Tells a path that fits the pattern itself from one merely inside its subtree. "/a/" has two
// segments, the second the multi wildcard: the path "/a/" has two slashes and is exact, while
// "/a/b/" has three and is not.
bool ExactMatch(const Node* n, std::string_view path) {
  if (!n) return false;
  if (!n->pattern->Last().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return n->pattern->segs.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Compares whole segments as written, so "a..b" and "..%2Fx" are not caught here.
bool HasDotDot(std::string_view raw_path) {
  std::size_t i = 0;
  while (i <= raw_path.size()) {
    auto j = raw_path.find('/', i);
    if (j == std::string_view::npos) j = raw_path.size();
    std::string_view seg = raw_path.substr(i, j - i);
    if (seg == ".." || seg == "%2e%2e" || seg == "%2E%2E" || seg == ".%2e" || seg == "%2e." || seg == ".%2E" ||
        seg == "%2E.")
      return true;
    i = j + 1;
  }
  return false;
}

std::string Describe(const Pattern& a, const Pattern& b, Rel rel) {
  std::string why = rel == Rel::Equivalent ? "it matches the same requests"
                                           : "both match some requests, and neither is more specific";
  return "pattern \"" + a.str + "\" conflicts with pattern \"" + b.str + "\": " + why;
}

Handler RedirectTo(std::string url) {
  // The handler owns its URL, because it runs after the strings Find built it from are gone.
  return [url = std::move(url)](ResponseWriter& w, Request& r) { Redirect(w, r, url, 301); };
}

// Either answer or pattern is set. The matches count only with a pattern; a redirect may leave
// some behind.
struct Found {
  Handler answer;                    // the multiplexer's own answer when no route matched
  const Pattern* pattern = nullptr;  // set only when a route matched
  std::vector<std::string> matches;
};

}  // namespace

struct ServeMux::Impl {
  Found Find(const Request& r) const;
  // The request's routing, looked up on first use and kept in the request.
  const Request::Routing& Route(const Request& r, const ServeMux* mux) const;

  std::vector<std::unique_ptr<Pattern>> patterns;
  Node root;  // children keyed by method; wild: patterns without a method

  // Tries the request's own method, then GET for HEAD, then patterns without a method. Stopping at
  // the first hit is sound because a pattern with a method and a wider path than a methodless one
  // would have been refused as an overlap.
  const Node* Match(std::string_view method, std::string_view path, std::vector<std::string>& m) const {
    if (const Node* hit = MatchPath(root.Find(method), path, m)) return hit;
    m.clear();
    if (method == "HEAD") {
      if (const Node* hit = MatchPath(root.Find("GET"), path, m)) return hit;
      m.clear();
    }
    const Node* hit = MatchPath(root.wild.get(), path, m);
    if (!hit) m.clear();
    return hit;
  }

  // Patterns without a method are left out: they serve every method, so Match would already have
  // found one.
  void Methods(std::string_view path, std::set<std::string>& out) const {
    for (const auto& [method, child] : root.children) {
      std::vector<std::string> m;
      if (MatchPath(child.get(), path, m)) out.insert(method);
    }
  }
};

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) {}
ServeMux::~ServeMux() = default;

void ServeMux::Handle(std::string_view pattern, Handler handler, bool run_inline,
                      std::function<bool(Request&)> inline_when) {
  if (!handler) throw std::invalid_argument("http: nil handler for \"" + std::string(pattern) + "\"");
  auto p = std::make_unique<Pattern>(Parse(pattern));
  p->handler = std::move(handler);
  // A rule alone also turns the flag on, since RunsInline stops at a false flag before asking the
  // rule. This has to precede the move of inline_when.
  p->run_inline = run_inline || inline_when;
  p->inline_when = std::move(inline_when);
  // The conflict checks finish before the tree is touched, so a refused pattern leaves the routes
  // as they were.
  for (const auto& q : impl_->patterns) {
    Rel m = CompareMethods(*p, *q);
    if (m == Rel::Disjoint) continue;
    Rel rel = Combine(m, ComparePaths(*p, *q));
    if (rel == Rel::Equivalent || rel == Rel::Overlaps) throw std::invalid_argument(Describe(*p, *q, rel));
  }
  Node* n = p->method.empty() ? (impl_->root.wild ? impl_->root.wild.get()
                                                  : (impl_->root.wild = std::make_unique<Node>()).get())
                              : impl_->root.Child(p->method);
  AddSegments(n, p.get(), 0);
  // Moving the unique_ptr leaves the Pattern where it is, so the pointers just stored in the tree
  // stay valid.
  impl_->patterns.push_back(std::move(p));
}


const Request::Routing& ServeMux::Impl::Route(const Request& r, const ServeMux* mux) const {
  Request::Routing& rt = r.routing;
  std::string_view escaped = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
  // The kept result holds only for the same multiplexer, method and path; a request that was
  // rewritten or passed to another multiplexer is looked up again.
  if (rt.mux == mux && rt.method == r.method && rt.path == escaped) return rt;
  Found f = Find(r);
  rt.mux = mux;
  rt.method = r.method;
  rt.path.assign(escaped);
  rt.route = f.pattern;
  rt.answer = std::move(f.answer);
  rt.matches = std::move(f.matches);
  // The multiplexer's own answers (redirects, 404, 405) never block.
  rt.run_inline = f.pattern ? f.pattern->run_inline : true;
  return rt;
}

ServeMux::Match ServeMux::Lookup(const Request& r) const {
  const auto& rt = impl_->Route(r, this);
  const auto* p = static_cast<const Pattern*>(rt.route);
  return {p ? p->handler : rt.answer, p ? p->str : ""};
}

std::string_view ServeMux::PatternOf(const Request& r) const {
  const auto* p = static_cast<const Pattern*>(impl_->Route(r, this).route);
  return p ? std::string_view(p->str) : std::string_view();
}

bool ServeMux::RunsInline(Request& r) const {
  const Request::Routing& rt = impl_->Route(r, this);
  if (!rt.run_inline) return false;
  const auto* p = static_cast<const Pattern*>(rt.route);
  // The rule gets the modifiable request, so what it stores there is still present when ServeHTTP
  // runs the handler.
  return !p || !p->inline_when || p->inline_when(r);
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  const auto& rt = impl_->Route(r, this);
  const auto* p = static_cast<const Pattern*>(rt.route);
  if (!p) return rt.answer(w, r);
  r.pattern = p->str;
  // Names and values pair up by position, both in path order.
  for (std::size_t i = 0; i < p->wildcards.size() && i < rt.matches.size(); ++i) {
    r.SetPathValue(p->wildcards[i], rt.matches[i]);
  }
  p->handler(w, r);
}

// The order of checks decides the answer: dot-dot segments, the missing trailing slash, the clean
// form, and only then 405, 404 or the route.
Found ServeMux::Impl::Find(const Request& r) const {
  const Impl* impl = this;
  std::string_view escaped = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
  Found f;
  if (HasDotDot(escaped)) {
    f.answer = [](ResponseWriter& w, Request& rq) { NotFound(w, rq); };
    return f;
  }
  std::string path = CleanPath(escaped);
  auto query = [&r] { return r.raw_query.empty() ? std::string() : "?" + r.raw_query; };
  const Node* n = impl->Match(r.method, path, f.matches);
  // A merely broad match such as "GET /" doesn't prevent this redirect. Coming before the
  // clean-form check, it takes "/admin//cardapio" to "/admin/cardapio/" in one step when that
  // subtree is registered.
  if (!ExactMatch(n, path) && path.back() != '/') {
    std::vector<std::string> m2;
    std::string with = path + "/";
    const Node* n2 = impl->Match(r.method, with, m2);
    if (ExactMatch(n2, with)) {
      f.answer = RedirectTo(with + query());
      return f;
    }
  }
  // Applies even when nothing matched, so an unclean path is redirected before it can get a 404 or
  // 405.
  if (path != escaped) {
    f.answer = RedirectTo(path + query());
    return f;
  }
  if (!n) {
    std::set<std::string> methods;
    impl->Methods(path, methods);
    // A subtree registered under another method also counts for the path without its slash.
    if (path.back() != '/') impl->Methods(path + "/", methods);
    if (methods.count("GET")) methods.insert("HEAD");
    if (!methods.empty()) {
      std::string allow;
      for (const auto& mth : methods) {
        if (!allow.empty()) allow += ", ";
        allow += mth;
      }
      f.answer = [allow](ResponseWriter& w, Request&) {
        w.Headers().Set("Allow", allow);
        Error(w, StatusText(405), 405);
      };
    } else {
      f.answer = [](ResponseWriter& w, Request& rq) { NotFound(w, rq); };
    }
    return f;
  }
  f.pattern = n->pattern;
  return f;
}

}  // namespace corvanel::httpd
