// The middleware chain that every request passes before the multiplexer,
// outermost first: the transport guard, the request layer (request id,
// security headers, form limit, recovery, the "HTTP" log line), response
// compression, the cross-origin check, the cookie namespace, session
// loading, the two-step gate and the manager access check.

#include <cxxabi.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "auth/middleware.h"
#include "httpd/mux.h"
#include "netutil/hostport.h"
#include "netutil/url.h"
#include "web/gzip.h"
#include "web/request_facts.h"
#include "web/response_log.h"
#include "web/server.h"

namespace corvanel::web {
namespace {

constexpr std::int64_t kFormLimit = 65536;


constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "font-src 'self' data:; connect-src 'self'; frame-ancestors 'none'";

bool Unsafe(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// Whether a namespace rule covers the request.
bool Covers(const PathRule& rule, const httpd::Request& r) {
  const std::string& p = r.path;
  if (rule.exact ? p != rule.prefix : !p.starts_with(rule.prefix)) return false;
  if (!rule.suffix.empty() && !p.ends_with(rule.suffix)) return false;
  return !rule.unsafeOnly || Unsafe(r.method);
}

// The rules that carry one flag, picked once when the chain is built and
// filed by the byte after their leading "/": a request is checked only
// against the few rules that can cover its path, not against every rule of
// the flag.
class pathRuleSet {
 public:
  pathRuleSet(const std::vector<PathRule>& rules, bool PathRule::*flag) {
    for (const PathRule& rule : rules) {
      if (!(rule.*flag)) continue;
      if (rule.prefix.size() >= 2 && rule.prefix.front() == '/') {
        byByte_[static_cast<unsigned char>(rule.prefix[1])].push_back(rule);
      } else {
        any_.push_back(rule);  // "/" or "": no byte to file it by
      }
    }
  }

  // Whether any of the rules covers the request.
  bool Covers(const httpd::Request& r) const {
    for (const PathRule& rule : any_) {
      if (web::Covers(rule, r)) return true;
    }
    if (r.path.size() < 2 || r.path.front() != '/') return false;
    for (const PathRule& rule : byByte_[static_cast<unsigned char>(r.path[1])]) {
      if (web::Covers(rule, r)) return true;
    }
    return false;
  }

 private:
  std::array<std::vector<PathRule>, 256> byByte_;
  std::vector<PathRule> any_;
};

void ReplaceOnce(std::string& s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

// The content security policy, widened in development mode for the
// front-end development server.
std::string Policy(const config::Config& cfg) {
  std::string policy = kPolicy;
  if (!cfg.Dev) return policy;
  netutil::URL u;
  try {
    u = netutil::ParseURL(cfg.ViteURL);
  } catch (const std::exception&) {
    return policy;
  }
  if ((u.Scheme != "http" && u.Scheme != "https") || u.Host.empty()) return policy;
  const std::string origin = u.Scheme + "://" + u.Host;
  const std::string ws = (u.Scheme == "https" ? "wss://" : "ws://") + u.Host;
  ReplaceOnce(policy, "script-src 'self'", "script-src 'self' " + origin);
  ReplaceOnce(policy, "style-src 'self' 'unsafe-inline'", "style-src 'self' 'unsafe-inline' " + origin);
  ReplaceOnce(policy, "img-src 'self' data: blob:", "img-src 'self' data: blob: " + origin);
  ReplaceOnce(policy, "font-src 'self' data:", "font-src 'self' data: " + origin);
  ReplaceOnce(policy, "connect-src 'self'", "connect-src 'self' " + origin + " " + ws);
  return policy;
}

// Eight bytes from the random source.
std::uint64_t RandomSeed(const env::RandomSource& random) {
  std::array<std::uint8_t, 8> b{};
  random(b);
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// A request id: 12 hex digits. Ids tell log lines apart and guard nothing,
// so each thread draws them from its own generator (splitmix64), seeded once
// from the environment's random source, instead of a system call per request.
std::string RequestID(const env::RandomSource& random) {
  thread_local std::uint64_t state = RandomSeed(random);  // retried on the next request when it throws
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // The low 48 bits as 12 lower-case digits, high first, written in place.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(12, '0');
  for (int i = 11; i >= 0; --i, z >>= 4) out[static_cast<std::size_t>(i)] = kHex[z & 0xf];
  return out;
}

// The platform's standard cross-origin check of unsafe requests, with no
// trusted origins and no exempt paths.
httpd::Handler CrossOrigin(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (Unsafe(r.method)) {
      bool allowed = false;
      std::string_view site = r.header.Get("Sec-Fetch-Site");
      if (!site.empty()) {
        allowed = site == "same-origin" || site == "none";
      } else {
        std::string_view origin = r.header.Get("Origin");
        if (origin.empty()) {
          allowed = true;
        } else {
          try {
            allowed = netutil::ParseURL(origin).Host == r.host;
          } catch (const std::exception&) {
            allowed = false;
          }
        }
      }
      if (!allowed) {
        httpd::Error(w, "Origem da requisição não permitida.", 403);
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace

std::string currentExceptionType() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t->name();
  std::free(name);
  return out;
}

std::string durationText(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  // Built in one string, as it is written on every request's log line.
  std::string out;
  out.reserve(24);
  if (neg) out += '-';
  auto number = [&out](std::uint64_t v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  // The integer part and the fraction (trailing zeros dropped) of v / 10^digits.
  auto fixed = [&](std::uint64_t v, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    number(v / scale);
    std::uint64_t frac = v % scale;
    if (frac == 0) return;
    char buf[9];
    for (int i = digits - 1; i >= 0; --i, frac /= 10) buf[i] = static_cast<char>('0' + frac % 10);
    int n = digits;
    while (buf[n - 1] == '0') --n;
    out += '.';
    out.append(buf, static_cast<std::size_t>(n));
  };
  if (u < 1000) {
    number(u);
    out += "ns";
  } else if (u < 1000000) {
    fixed(u, 3);
    out += "µs";
  } else if (u < 1000000000) {
    fixed(u, 6);
    out += "ms";
  } else {
    std::uint64_t secs = u / 1000000000, minutes = secs / 60, hours = minutes / 60;
    if (hours > 0) {
      number(hours);
      out += 'h';
    }
    if (minutes > 0) {
      number(minutes % 60);
      out += 'm';
    }
    fixed((secs % 60) * 1000000000 + u % 1000000000, 9);
    out += 's';
  }
  return out;
}

std::string logPath(std::string_view pattern, std::string_view path, const std::vector<std::string>& redacted) {
  if (!pattern.empty()) return std::string(pattern);
  for (const std::string& prefix : redacted) {
    if (path.starts_with(prefix)) return prefix + "…";
  }
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool token = seg.size() >= 20;
    for (char c : seg) {
      if (!token) break;
      token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    }
    out += token ? std::string("…") : std::string(seg);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

namespace {

// Whether `hostport` (a Host field) names this computer: localhost, a name
// under .localhost, or a loopback address.
bool loopbackHost(std::string_view hostport) {
  std::string host;
  try {
    host = netutil::SplitHostPort(hostport).host;
  } catch (const std::exception&) {
    host = hostport;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = netutil::IP::Parse(host);
  return ip && ip->IsLoopback();
}

}  // namespace

bool trustworthyOrigin(const httpd::Request& r, bool secure) {
  if (secure) return true;
  if (proxyHeaderPresent(r)) return false;
  // Every request asks, and a connection's Host rarely changes: each
  // thread keeps its last answer.
  thread_local std::string lastHost;
  thread_local bool lastAnswer = false;
  thread_local bool known = false;
  if (known && r.host == lastHost) return lastAnswer;
  lastAnswer = loopbackHost(r.host);
  lastHost = r.host;
  known = true;
  return lastAnswer;
}

httpd::Options Server::TransportOptions() const {
  httpd::Options o;
  o.run_inline = [this](httpd::Request& r) {
    if (!mux) return false;
    // Session loading reads the database: a request that may carry a
    // session cookie (any namespace) goes to the handler threads, before a
    // route's own rule is asked.
    if (config.Dev || secureRequest(r)) {
      for (std::string_view cookies : r.header.Values("Cookie")) {
        if (cookies.find("corvanel_session") != std::string_view::npos) return false;
      }
    }
    return mux->RunsInline(r);
  };
  return o;
}

httpd::Handler Server::chain(httpd::Handler inner) {
  // 9 and 8: the multiplexer behind the manager access check.
  httpd::Handler h = managerAccess(*mux, routeAccess, routeUploads, std::move(inner));

  // 7: the modules' chain steps (the two-step gate); the first registered
  // runs first.
  for (auto it = registry.chain.rbegin(); it != registry.chain.rend(); ++it) h = (*it)(std::move(h));

  // 6: session loading, only in development mode or for a secure request.
  h = [this, plain = h, withSession = auth->LoadSession(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (config.Dev || secureRequest(r)) {
      withSession(w, r);
    } else {
      plain(w, r);
    }
  };

  // 5, 4, 3: cookie namespace, cross-origin check, compression.
  h = auth::WithCookieNamespace(config.CookieNamespace, std::move(h));
  h = CrossOrigin(std::move(h));
  h = gzipMiddleware(std::move(h));

  // 2: request id, headers, form limit, recovery and the log line.
  // The security fields of every answer, put together once for each of the
  // four cases: over HTTPS or not (geolocation for the site itself), and
  // with or without the opener policy (a trustworthy origin).
  std::array<std::shared_ptr<const httpd::Header::Preset>, 4> policies;
  for (int secure = 0; secure < 2; ++secure) {
    for (int opener = 0; opener < 2; ++opener) {
      std::vector<httpd::Header::Field> fields = {
          {"Permissions-Policy",
           secure ? "camera=(), microphone=(), geolocation=(self)" : "camera=(), microphone=(), geolocation=()"}};
      if (opener) fields.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
      if (config.HSTS) fields.emplace_back("Strict-Transport-Security", "max-age=31536000");
      fields.emplace_back("X-Content-Type-Options", "nosniff");
      fields.emplace_back("Referrer-Policy", "same-origin");
      fields.emplace_back("X-Frame-Options", "DENY");
      fields.emplace_back("Content-Security-Policy", Policy(config));
      policies[static_cast<std::size_t>(secure * 2 + opener)] =
          std::make_shared<const httpd::Header::Preset>(std::move(fields));
    }
  }
  h = [this, next = std::move(h), policies, noStore = pathRuleSet(registry.paths, &PathRule::noStore)](
          httpd::ResponseWriter& w, httpd::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    auto identity = std::make_shared<requestLogIdentity>();
    r.SetValue(identity);

    std::string reqID;
    try {
      reqID = RequestID(env.random);
    } catch (const std::exception& e) {
      reqID = "000000000000";
      logAt(logging::Level::Warn, "Falha ao gerar identificador da requisição",
            {{"error", e.what()}, {"ip", clientIP(r)}, {"user_id", std::int64_t{0}}});
    }
    httpd::Header& hd = w.Headers();
    // Room for what this layer adds and the handler's usual few (type,
    // length, date), so that the fields are not moved as the list grows.
    hd.Reserve(hd.Fields().size() + 8);
    hd.Set("X-Request-Id", reqID);

    warnUntrustedProxy(r);
    const bool secure = secureRequest(r);
    if (r.path.starts_with("/api/") || noStore.Covers(r)) {
      hd.Set("Cache-Control", "no-store");
    }
    hd.Add(policies[(secure ? 2 : 0) + (trustworthyOrigin(r, secure) ? 1 : 0)]);

    responseLog rl(w);
    try {
      bool formOK = true;
      if (r.MediaType() == "application/x-www-form-urlencoded") {
        // A route with a form limit of its own judges its form itself.
        std::int64_t limit = kFormLimit;
        bool own = false;
        if (routeForms && !routeForms->empty()) {
          if (auto it = routeForms->find(mux->PatternOf(r)); it != routeForms->end()) {
            limit = it->second;
            own = true;
          }
        }
        r.body.Limit(limit);
        try {
          r.ParseForm();
        } catch (const std::exception&) {
          formOK = own;
        }
      }
      if (formOK) {
        next(rl, r);
      } else {
        httpd::Error(rl, "Formulário inválido ou muito grande.", 400);
      }
    } catch (const httpd::BodyTooLarge&) {
      // A body past a limit is the client's doing, not a failure of ours.
      if (rl.status == 0) httpd::Error(rl, "http: request body too large", 413);
    } catch (const httpd::BodyError&) {
      if (rl.status == 0) httpd::Error(rl, httpd::StatusText(400), 400);
    } catch (const InternalError& e) {
      // A route without an error table failing on purpose: answered as the
      // table would have.
      if (rl.status == 0) {
        internalError(rl, r, e.what(), e.Line(), e.Attrs());
      } else {
        logAt(logging::Level::Error, "Pânico ao processar solicitação",
              {{"panic", e.what()}, {"stack", currentExceptionType()}, {"req_id", reqID},
               {"route", logging::Clip(logPath(r.pattern, r.path, redactedPrefixes))}});
        rl.Abort();  // a cut answer, never one that looks complete
      }
    } catch (...) {
      std::string what = "unknown";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      // One line: the panic's own, which the 500 answer carries with the
      // request id and the route; alone once an answer has begun.
      std::vector<logging::Attr> panic{{"panic", what}, {"stack", currentExceptionType()}};
      if (rl.status != 0) {
        // The answer has begun: its status and first bytes are out. The
        // connection is cut without the body's end, so the client sees a
        // broken transfer rather than a short page or file that looks whole.
        panic.emplace_back("req_id", reqID);
        panic.emplace_back("route", logging::Clip(logPath(r.pattern, r.path, redactedPrefixes)));
        logAt(logging::Level::Error, "Pânico ao processar solicitação", panic);
        rl.Abort();
      } else {
        try {
          internalError(rl, r, what, "Pânico ao processar solicitação", std::move(panic));
        } catch (const std::exception&) {
          if (rl.status == 0) httpd::Error(rl, "Não foi possível concluir a solicitação.", 500);
        }
      }
    }

    const int status = rl.status == 0 ? 200 : rl.status;
    if (status >= 500 && status <= 599) recordServerError(env.now());
    if (!log || !log->Enabled(logging::Level::Info)) return;
    const std::string path = logPath(r.pattern, r.path, redactedPrefixes);
    // Built in place: a braced list would be copied into the vector, every
    // text twice.
    std::vector<logging::Attr> attrs;
    attrs.reserve(7);
    attrs.emplace_back("method", logging::Clip(r.method));
    attrs.emplace_back("path", logging::Clip(path));
    attrs.emplace_back("status", status);
    attrs.emplace_back("duration", durationText(std::chrono::steady_clock::now() - start));
    attrs.emplace_back("ip", logging::Clip(clientIP(r)));
    attrs.emplace_back("req_id", std::move(reqID));
    attrs.emplace_back("user_id", identity->UserID.load());
    logAt(logging::Level::Info, "HTTP", attrs);
  };

  // 1: the transport guard, outside the log.
  return [this, next = std::move(h), localOnly = pathRuleSet(registry.paths, &PathRule::localOnly),
          httpsOnly = pathRuleSet(registry.paths, &PathRule::httpsOnly)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (config.Dev) return next(w, r);
    expireLegacyCookies(w, r);
    if (localOnly.Covers(r)) {
      if (localSetupRequest(r)) return next(w, r);
      httpd::NotFound(w, r);
      return;
    }
    if (httpsOnly.Covers(r) && !requireHTTPS(w, r)) return;
    next(w, r);
  };
}

}  // namespace corvanel::web
