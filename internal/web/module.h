#pragma once
// Feature modules of the web server and what they register.
//
// The web core knows no feature. Each feature area is a Module: the program's
// module list (internal/features/modules.cpp) builds them in a fixed order
// with the store areas and core services each one uses, then the server
// calls Register on each, in that order, with a Registrar. What a module
// registers carries its own policy (a route's access level, audit action,
// CSRF mode, media lock, upload limit, courier access, token kind; a path
// namespace's HTTPS and logging rules), so that no core file names a
// feature's path. Registration order is behaviour: jobs run in it, and a
// route decorator sees the routes of every module.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "web/forms.h"

namespace corvanel::store {
struct CallView;
struct OrderView;
}

namespace corvanel::web {

class Server;
class limiter;
struct streamShapes;  // streams.h

// A key per type without run-time type information: the address of a
// static that each instantiation has of its own.
template <class T>
const void* serviceKey() {
  static const char key = 0;
  return &key;
}

// A route's handler: the feature's function of the server core, the
// response and the request.
using RouteHandler = std::function<void(Server&, httpd::ResponseWriter&, httpd::Request&)>;

// Access levels of a route.
inline constexpr std::string_view AccessPublic = "public";
inline constexpr std::string_view AccessUser = "user";        // any signed-in user
inline constexpr std::string_view AccessManager = "manager";  // role admin or manager
inline constexpr std::string_view AccessAdmin = "admin";      // role admin

// The kind of public token a route's {token} names. A signed-in user may use
// a token route only when the token belongs to the user's establishment; the
// module that owns the kind resolves a token to its establishment.
enum class TokenKind { None, Table, TV, KitchenDisplay };

// The admission a module requires of every route in one of its path
// namespaces (the kitchen display's device checks, for one). A route and a
// path rule name it by the address of a marker that only the owning module
// can reach, so no route registered around the module's wrapper can pass
// for one of its own; the server refuses to start otherwise
// (checkRouteAdmission).
struct routeAdmission {
  std::string name;  // for the start-up error
};

// What the core does around a route's handler.
struct RoutePolicy {
  // Recorded in the audit trail after an answer below 400, with the pattern
  // (its {id} replaced) as target; empty: not audited.
  std::string audit;
  // With an action ending in ".update": a form field action=delete records
  // the ".delete" action instead.
  bool auditDeleteByForm = false;
  // POST routes that are not public check the CSRF token unless this is off.
  bool csrf = true;
  // POST: the uploads folder's media lock is held while the handler runs
  // (up to 30 seconds' wait, then 503).
  bool mediaLock = false;
  // POST: reads the body before the CSRF check, inside the media lock (the
  // menu's multipart guard: a size cap, a multipart parse with temporary
  // files, and its own refusal page); unset: the body is read on demand.
  std::function<httpd::Handler(Server&, httpd::Handler)> bodyGuard;
  // A spreadsheet upload: the body may reach this many bytes and a multipart
  // body is parsed before any route code runs; 0: the ordinary limits.
  std::int64_t uploadLimit = 0;
  // A URL-encoded body may reach this many bytes in place of the request
  // layer's 64 KiB, and the request layer leaves a body past it to the
  // handler, which parses its form under this limit and answers the refusal
  // itself; 0: the request layer's limit and refusal.
  std::int64_t formLimit = 0;
  // A courier may use the route; `courierWhen`, when set, decides per
  // request in its place.
  bool courier = false;
  std::function<bool(const httpd::Request&)> courierWhen;
  // Whose establishment a {token} of the route names.
  TokenKind token = TokenKind::None;
  // The guest page carries the charge notices.
  bool chargeNotices = false;
  // The handler cannot block: no password hash, no database, no request
  // body, no waiting. The transport may then run it on the connection's own
  // thread instead of handing it to a handler thread.
  bool runInline = false;
  // Wrappers around the whole route (outside the access check), innermost
  // first: a module's own rate limiter, for example.
  std::vector<std::function<httpd::Handler(Server&, httpd::Handler)>> wrap;
  // The module's admission this route was registered through; none: none.
  const routeAdmission* admission = nullptr;
};

// One record of the route table.
struct route {
  std::string method;   // "GET" or "POST"
  std::string pattern;  // multiplexer path pattern: literals, {name}, {$}
  std::string access;   // one of the access levels above
  RouteHandler handler;
  RoutePolicy policy = {};
};

// Rules for every request whose path falls in a namespace, whether or not a
// route matches it (so that an unknown path below "/admin" is still sent to
// HTTPS, and an unknown token path is still kept out of the log).
struct PathRule {
  std::string prefix;         // byte prefix of the path
  bool exact = false;         // the path must equal prefix
  std::string suffix;         // and end with this, when not empty
  bool unsafeOnly = false;    // only for methods other than GET, HEAD and OPTIONS
  bool httpsOnly = false;     // outside development mode, only over HTTPS
  bool localOnly = false;     // outside development mode, only from this computer (else 404)
  bool redactLog = false;     // an unmatched path is logged as prefix + "…"
  bool noStore = false;       // answered with Cache-Control: no-store
  // Every route whose pattern starts with prefix must carry this admission.
  const routeAdmission* admission = nullptr;
};

// A maintenance job: the server, the server's lifetime stop signal and the
// tick time. It handles and logs its own failures.
using Job = std::function<void(Server&, std::stop_token, std::chrono::system_clock::time_point)>;

// Members of the signed-in health report for the request: an object whose
// keys join the report.
using HealthBlock = std::function<nlohmann::json(Server&, httpd::Request&)>;

// A step of the middleware chain (after session loading, before the manager
// access check): the next handler in, the wrapped handler out.
using ChainStep = std::function<httpd::Handler(Server&, httpd::Handler)>;

// Maintenance steps that are not job lists; each is set by at most one
// module. Unset steps are skipped.
struct maintenanceHooks {
  // Expiry of waiter calls (with the passive TV step) and of orders, in this
  // order, at every minute tick and every hourly tick. They log their own
  // failures.
  Job expireCalls;
  Job expireOrders;
  // Late-call notices, at every minute tick after the expiries.
  Job lateCalls;
  // The birthday gifts, first in the hourly step. Throws on failure.
  Job birthdays;
};

// Everything the modules registered; the server reads it once built.
struct Registry {
  std::vector<route> routes;
  std::vector<PathRule> paths;
  std::vector<std::string> pages;
  std::map<std::string, std::string, std::less<>> flash;
  std::vector<Job> minute;
  std::vector<Job> hourly;
  maintenanceHooks steps;
  std::vector<HealthBlock> health;
  std::shared_ptr<streamShapes> shapes;                        // set through Registrar::StreamShapes
  std::vector<ChainStep> chain;
  std::map<TokenKind, std::function<std::optional<std::int64_t>(std::string_view token)>> tokenOwners;
  std::vector<std::pair<std::string, RouteHandler>> entries;
  std::map<const void*, void*> services;                       // serviceKey<T>() → T*
  std::vector<std::pair<const void*, std::string>> needs;      // services asked for, with their names
  std::vector<limiter*> limiters;                              // swept every minute
  FormRules forms;                                             // the modules' form checks and dialogs
  std::vector<std::shared_ptr<void>> owned;                    // the modules' state, freed with the server
  std::vector<std::function<void(Server&)>> starts;
  std::vector<std::function<void()>> stops;
};

// Throws std::runtime_error naming the first route whose pattern falls under
// a path rule's admission but does not carry it. The server runs it once
// every module has registered.
void checkRouteAdmission(const Registry& reg);

// What a module registers. Only valid while the module's Register runs.
class Registrar {
 public:
  Registrar(Server& core, Registry& reg) : core_(core), reg_(reg) {}

  // The server core: configuration, logger, stores, renderer, hub.
  Server& Core() { return core_; }

  // Appends a route; returns it so that its policy can be set.
  route& Route(std::string method, std::string pattern, std::string_view access, RouteHandler handler,
               RoutePolicy policy = {});
  // A rule for a path namespace.
  void Path(PathRule rule) { reg_.paths.push_back(std::move(rule)); }
  // A page template ("admin/idiomas") to build at start-up.
  void Page(std::string name) { reg_.pages.push_back(std::move(name)); }
  // The notice shown for "?ok=<code>"; a later text for a code replaces it.
  void Flash(std::string code, std::string text) { reg_.flash[std::move(code)] = std::move(text); }
  // Jobs of the maintenance loop, every minute and every hour, in
  // registration order.
  void MinuteJob(Job job) { reg_.minute.push_back(std::move(job)); }
  void HourlyJob(Job job) { reg_.hourly.push_back(std::move(job)); }
  // The named maintenance steps.
  maintenanceHooks& Steps() { return reg_.steps; }
  // Members of the signed-in health report.
  void Health(HealthBlock block) { reg_.health.push_back(std::move(block)); }
  // How the core's event streams show calls and orders, and what the staff
  // stream's snapshot holds (streams.h); a later module's member replaces
  // an earlier one's.
  streamShapes& StreamShapes();
  // A step of the middleware chain; the first registered runs first.
  void Chain(ChainStep step) { reg_.chain.push_back(std::move(step)); }
  // The establishment of a token of `kind`; nothing when unknown.
  void TokenOwner(TokenKind kind, std::function<std::optional<std::int64_t>(std::string_view)> owner) {
    reg_.tokenOwners[kind] = std::move(owner);
  }
  // Called once the server is built (in registration order) and when it
  // closes (in reverse order), for the module's background work.
  void OnStart(std::function<void(Server&)> fn) { reg_.starts.push_back(std::move(fn)); }
  void OnClose(std::function<void()> fn) { reg_.stops.push_back(std::move(fn)); }
  // A multiplexer entry outside the route table ("GET /{$}"): no access
  // check, no audit, no CSRF; the handler does its own checks.
  void Entry(std::string pattern, RouteHandler handler) {
    reg_.entries.emplace_back(std::move(pattern), std::move(handler));
  }
  // Keeps a module's state for the server's lifetime and offers it to the
  // other modules by its type (see Provide); returns it.
  template <class T>
  T& Own(std::unique_ptr<T> state) {
    T& ref = *state;
    reg_.owned.push_back(std::shared_ptr<T>(std::move(state)));
    Provide(ref);
    return ref;
  }
  // Offers one of the module's objects to the other modules (and to tests)
  // by its type: Server::Service<T>() finds it. `svc` must live as long as
  // the module.
  template <class T>
  void Provide(T& svc) {
    reg_.services[serviceKey<T>()] = &svc;
  }
  // Declares that the module uses the object of type T another module
  // provides: the server refuses to start when no module does.
  template <class T>
  void Needs(std::string name) {
    reg_.needs.emplace_back(serviceKey<T>(), std::move(name));
  }
  // A rate limiter of the module: its client address is the server's
  // clientIP, and the minute sweep removes its stale entries.
  void Limiter(limiter& l);
  // A check of the module's forms and a dialog its failed forms reopen
  // (errorField and cadastroState, web/forms.h).
  void FormCheck(web::FormCheck check) { reg_.forms.checks.push_back(std::move(check)); }
  void Dialog(FormDialog dialog) { reg_.forms.dialogs.push_back(std::move(dialog)); }
  // Rewrites the routes registered so far (by every module before this one).
  std::vector<route>& Routes() { return reg_.routes; }

 private:
  Server& core_;
  Registry& reg_;
};

// A feature area of the web server. It owns its state (limiters, queues,
// caches) and registers what it serves.
class Module {
 public:
  virtual ~Module() = default;
  // Registers the module's routes, pages, jobs, texts and hooks; called once,
  // in list order, before the server serves.
  virtual void Register(Registrar& r) = 0;
};

// A module made of one registration function, for areas without state of
// their own.
class FunctionModule final : public Module {
 public:
  explicit FunctionModule(std::function<void(Registrar&)> fn) : fn_(std::move(fn)) {}
  void Register(Registrar& r) override { fn_(r); }

 private:
  std::function<void(Registrar&)> fn_;
};

using ModuleList = std::vector<std::unique_ptr<Module>>;

}  // namespace corvanel::web
