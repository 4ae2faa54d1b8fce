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
// feature's path. Registration order is behaviour: the job lists and hooks
// run in it. What a module lets others change goes through the extension
// points it declares, whose contributions run in the order of their phases.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "web/error_table.h"
#include "web/forms.h"
#include "web/views/page_options.h"

namespace corvanel::store {
struct CallView;
struct OrderView;
struct Areas;
}
namespace corvanel::config {
struct Config;
}
namespace corvanel::env {
struct Env;
}
namespace corvanel::events {
class Bus;
}
namespace corvanel::realtime {
class Hub;
}
namespace corvanel::sched {
class Scheduler;
}
namespace corvanel::auth {
class Service;
}
namespace corvanel::uploads {
class Service;
}
namespace corvanel::mail {
class Sender;
}
namespace corvanel::logging {
class Logger;
}
namespace corvanel::localtls {
class Manager;
}
namespace corvanel::web::views {
class Renderer;
}

namespace corvanel::web {

class Server;
class Core;
class limiter;
struct streamShapes;  // streams.h
struct streamKinds;   // streams.h
struct eventExtension;  // streams.h

// A key per type without run-time type information: the address of a
// static that each instantiation has of its own.
template <class T>
const void* serviceKey() {
  static const char key = 0;
  return &key;
}

// A key per extension point type, apart from the service keys.
template <class P>
const void* pointKey() {
  static const char key = 0;
  return &key;
}

// A route's handler: the response and the request. A module builds it from
// its own context (web/core.h: handlerOf).
using RouteHandler = std::function<void(httpd::ResponseWriter&, httpd::Request&)>;
// A handler given the whole server: only the core's own routes and the
// tests' fixtures use it.
using serverRouteHandler = std::function<void(Server&, httpd::ResponseWriter&, httpd::Request&)>;

// Access levels of a route.
inline constexpr std::string_view AccessPublic = "public";
inline constexpr std::string_view AccessUser = "user";        // any signed-in user
inline constexpr std::string_view AccessManager = "manager";  // role admin or manager
inline constexpr std::string_view AccessAdmin = "admin";      // role admin

// A kind of public token a route's {token} names, declared by the module
// that owns it as an object of its own (routes and resolvers name it by its
// address). A signed-in user may use a token route only when the token
// belongs to the user's establishment; the owning module resolves a token to
// its establishment (Registrar::TokenOwner). A kind that no module resolves,
// or none, names no establishment.
struct tokenKind {
  std::string name;
};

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
  std::function<httpd::Handler(httpd::Handler)> bodyGuard;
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
  const tokenKind* token = nullptr;
  // A guest page (GET): the handler is wrapped by the guest-page wrappers
  // the modules contribute (guestPageWrap).
  bool guestPage = false;
  // The handler cannot block: no password hash, no database, no request
  // body, no waiting. The transport may then run it on the connection's own
  // thread instead of handing it to a handler thread.
  bool runInline = false;
  // Decides per request, on the connection's thread, whether the handler
  // may run there (as runInline says for every request): say yes only when
  // neither the handler nor, for a guest page, the wrappers will block for
  // this request (guestPageInline). It must be quick itself; what it
  // settled may go with the request (Request::SetValue) for the handler.
  std::function<bool(httpd::Request&)> inlineWhen;
  // Wrappers around the whole route (outside the access check), innermost
  // first: a module's own rate limiter, for example.
  std::vector<std::function<httpd::Handler(httpd::Handler)>> wrap;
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
// route matches it (so that an unknown path below the administration pages
// is still sent to HTTPS, and an unknown token path is still kept out of the
// log).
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

// A maintenance job: the server's lifetime stop signal and the tick time. It
// handles and logs its own failures.
using Job = std::function<void(std::stop_token, std::chrono::system_clock::time_point)>;

// Members of the signed-in health report for the request: an object whose
// keys join the report.
using HealthBlock = std::function<nlohmann::json(httpd::Request&)>;

// A step of the middleware chain (after session loading, before the manager
// access check): the next handler in, the wrapped handler out.
using ChainStep = std::function<httpd::Handler(httpd::Handler)>;

// ---- Extension points ----
//
// A module lets the others change part of what it does through a point it
// declares. A point is a type that names what one contribution is and
// whether it takes several:
//
//   struct kitchenPINPage {
//     using Value = RouteHandler;
//   };
//   struct expiryJobs {
//     using Value = Job;
//     static constexpr bool many = true;
//   };
//
// The owning module declares it (Registrar::Declare), the others contribute
// (Registrar::Extend; on a point that takes several, with a phase). Once
// every module has registered the server resolves the points, and refuses to
// start when a contribution names a point nobody declared, when a point that
// takes one contribution gets two, or when two contributions to a point share
// a phase: the order of contributions is their phases', never the module
// list's. Server::Extension<P>() is then the one contribution (an empty value
// when none) and Server::Extensions<P>() every contribution by ascending
// phase. Nothing changes them afterwards.
template <class P>
constexpr bool pointTakesMany() {
  if constexpr (requires { P::many; }) {
    return P::many;
  } else {
    return false;
  }
}

// One point of a server, with its contributions.
struct extensionPoint {
  std::string name;  // given by the declaration; empty: not declared
  bool many = false;
  struct contribution {
    int phase = 0;
    std::shared_ptr<const void> value;  // a P::Value
  };
  std::vector<contribution> contributions;
  // Once resolved: the contributions' values in phase order (a
  // std::vector<P::Value>) and an empty value (a P::Value).
  std::shared_ptr<const void> values;
  std::shared_ptr<const void> none;
  // Builds `values` and `none` from the contributions, sorted by phase.
  void (*build)(extensionPoint&) = nullptr;
};

template <class P>
void buildPoint(extensionPoint& point) {
  using V = typename P::Value;
  auto values = std::make_shared<std::vector<V>>();
  for (const auto& c : point.contributions) values->push_back(*static_cast<const V*>(c.value.get()));
  point.values = std::move(values);
  point.none = std::make_shared<const V>();
}

// ---- The maintenance loop's points (maintenance.h) ----

// A job run first in the hourly step (at start and at every hourly tick),
// in phase order. It throws on failure: `failure` is logged at error level
// with the text, and the rest of the step (the daily retention among it)
// waits for the next hour.
struct hourStartJob {
  Job job;
  std::string failure;
};
struct hourStartJobs {
  using Value = hourStartJob;
  static constexpr bool many = true;
};
// Jobs run first at every minute tick, and at every hourly tick right after
// the hourly step, in phase order: the expiries. They log their own
// failures.
struct expiryJobs {
  using Value = Job;
  static constexpr bool many = true;
};
// Jobs run at every minute tick after the expiries and before the minute
// jobs, in phase order. They log their own failures.
struct minuteStartJobs {
  using Value = Job;
  static constexpr bool many = true;
};

// Wrappers of the guest pages' handlers (routes with RoutePolicy::guestPage),
// applied in phase order: the lowest phase innermost. In use: the charge
// notices 10, and outside them the privacy module's menu-view count 20.
struct guestPageWrap {
  using Value = std::function<RouteHandler(RouteHandler)>;
  static constexpr bool many = true;
};
// - for a guest page whose route may run inline (RoutePolicy::inlineWhen),
//   whether the module's wrapper lets this request run there; asked with the
//   route's method and pattern ("GET /cardapio/{slug}") once the route said
//   yes. A wrapper that would block for the request says no; one that
//   settles here what it will do leaves that on the request.
struct guestPageInline {
  using Value = std::function<bool(httpd::Request&, std::string_view route)>;
  static constexpr bool many = true;
};

// Everything the modules registered; the server reads it once built.
struct Registry {
  std::vector<route> routes;
  std::vector<PathRule> paths;
  std::vector<views::PageOptions> pages;
  std::set<std::string, std::less<>> languagePages;
  std::map<std::string, std::string, std::less<>> flash;
  std::map<int, Job> minute;  // by phase: the maintenance loop runs them in phase order
  std::map<int, Job> hourly;
  std::vector<HealthBlock> health;
  std::shared_ptr<streamShapes> shapes;                        // set through Registrar::StreamShapes
  std::vector<ChainStep> chain;
  std::map<const tokenKind*, std::function<std::optional<std::int64_t>(std::string_view token)>> tokenOwners;
  std::vector<std::pair<std::string, RouteHandler>> entries;
  std::map<const void*, void*> services;                       // serviceKey<T>() → T*
  std::vector<std::pair<const void*, std::string>> needs;      // services asked for, with their names
  std::vector<limiter*> limiters;                              // swept every minute
  FormRules forms;                                             // the modules' form checks and dialogs
  views::LayoutRules layouts;  // the side menu (in menu order once built), body classes, guest pages
  std::vector<std::shared_ptr<void>> owned;                    // the modules' state, freed with the server
  std::map<const void*, void*> ownedByType;                    // serviceKey<T>() → T*, for tests only
  std::vector<std::function<void()>> starts;
  std::vector<std::function<void()>> stops;
  std::map<const void*, extensionPoint> points;                // pointKey<P>() → the point
  std::shared_ptr<streamKinds> kinds;                          // set through Registrar::EventKind
};

// Orders every point's contributions by phase and builds what the server
// reads. Throws std::runtime_error naming the first contribution to a point
// nobody declared, the second contribution to a point that takes one, or
// two contributions to a point at the same phase.
void resolvePoints(Registry& reg);

// The contributions of point P by phase; none when P was not declared.
template <class P>
const std::vector<typename P::Value>& extensionsOf(const Registry& reg) {
  static_assert(pointTakesMany<P>(), "a point that takes one contribution is read with extensionOf");
  static const std::vector<typename P::Value> empty;
  auto it = reg.points.find(pointKey<P>());
  if (it == reg.points.end() || !it->second.values) return empty;
  return *static_cast<const std::vector<typename P::Value>*>(it->second.values.get());
}

// The one contribution of point P; an empty value when none.
template <class P>
const typename P::Value& extensionOf(const Registry& reg) {
  static_assert(!pointTakesMany<P>(), "a point that takes several contributions is read with extensionsOf");
  static const typename P::Value empty{};
  auto it = reg.points.find(pointKey<P>());
  if (it == reg.points.end() || !it->second.values) return empty;
  const auto& values = *static_cast<const std::vector<typename P::Value>*>(it->second.values.get());
  return values.empty() ? empty : values.front();
}

// Throws std::runtime_error naming the first route whose pattern falls under
// a path rule's admission but does not carry it. The server runs it once
// every module has registered.
void checkRouteAdmission(const Registry& reg);

// Puts the side menu's sections and entries in their order (registration
// order on a tie). The server runs it once every module has registered.
void sortSideMenu(views::SideMenu& menu);

// The staff HTTPS listener as the program sets it on the server after
// construction (before any listener serves): contexts keep a reference and
// read it at request time.
struct staffListener {
  bool loopback = false;   // a loopback certificate authority serves the listener
  std::string addr;        // its listen address (":8443")
  std::shared_ptr<localtls::Manager> authority;  // its LAN authority; null without one
};

// What a module registers, and what of the server it may use while it
// builds its context. Only valid while the module's Register runs.
class Registrar {
 public:
  Registrar(Server& core, Registry& reg) : core_(core), reg_(reg) {}

  // ---- What a module builds its context from ----

  // The answers, request facts and shared services every module's handlers
  // use (web/core.h).
  web::Core& Core();
  // Every store area.
  const store::Areas& Stores() const;
  const config::Config& Config() const;
  // The clock, random source, resolver and process runner.
  const env::Env& Env() const;
  events::Bus& Bus() const;
  realtime::Hub& Hub() const;
  sched::Scheduler& Scheduler() const;
  // The page renderer, built once every module has registered.
  const std::unique_ptr<views::Renderer>& Renderer() const;
  // The accounts and sessions.
  auth::Service& Accounts() const;
  uploads::Service& Uploads() const;
  // The configured SMTP sender (tests replace it after construction).
  const std::unique_ptr<mail::Sender>& Mail() const;
  const std::shared_ptr<logging::Logger>& Log() const;
  // The staff HTTPS listener, set after construction.
  const staffListener& StaffListener() const;

  // Appends a route; returns it so that its policy can be set.
  route& Route(std::string method, std::string pattern, std::string_view access, RouteHandler handler,
               RoutePolicy policy = {});
  // A rule for a path namespace.
  void Path(PathRule rule) { reg_.paths.push_back(std::move(rule)); }
  // A page template ("admin/idiomas") to build at start-up, with the staff
  // layout and no partials; the second form says how to build it.
  void Page(std::string name) { reg_.pages.push_back(views::PageOptions{.Name = std::move(name)}); }
  void Page(views::PageOptions page) { reg_.pages.push_back(std::move(page)); }
  // A guest page whose language follows the guest and the languages its
  // establishment offers.
  void LanguagePage(std::string name) { reg_.languagePages.insert(std::move(name)); }
  // The notice shown for "?ok=<code>"; a later text for a code replaces it.
  void Flash(std::string code, std::string text) { reg_.flash[std::move(code)] = std::move(text); }
  // Jobs of the maintenance loop, every minute and every hour, run in the
  // order of their phases (the phases in use are listed at the top of the
  // module list), never in module order. Two jobs of one list at the same
  // phase stop the start.
  void MinuteJob(int phase, Job job) { addJob(reg_.minute, "minute", phase, std::move(job)); }
  void HourlyJob(int phase, Job job) { addJob(reg_.hourly, "hourly", phase, std::move(job)); }
  // Declares the module's extension point P (see extensionPoint), named
  // for the start-up errors.
  template <class P>
  void Declare(std::string name) {
    extensionPoint& point = reg_.points[pointKey<P>()];
    if (!point.name.empty()) throw std::logic_error("web: extension point " + name + " declared twice");
    point.name = std::move(name);
    point.many = pointTakesMany<P>();
    point.build = buildPoint<P>;
  }
  // Contributes to point P, declared by this module or another (before or
  // after this one). A point that takes several contributions orders them by
  // `phase`.
  template <class P>
  void Extend(typename P::Value value) {
    static_assert(!pointTakesMany<P>(), "a point that takes several contributions is extended with a phase");
    extend(pointKey<P>(), 0, std::make_shared<const typename P::Value>(std::move(value)));
  }
  template <class P>
  void Extend(int phase, typename P::Value value) {
    static_assert(pointTakesMany<P>(), "a point that takes one contribution is extended without a phase");
    extend(pointKey<P>(), phase, std::make_shared<const typename P::Value>(std::move(value)));
  }
  // Members of the signed-in health report.
  void Health(HealthBlock block) { reg_.health.push_back(std::move(block)); }
  // How the core's event streams show calls and orders, and what the staff
  // stream's snapshot holds (streams.h); a later module's member replaces
  // an earlier one's.
  streamShapes& StreamShapes();
  // A step of the middleware chain; the first registered runs first.
  void Chain(ChainStep step) { reg_.chain.push_back(std::move(step)); }
  // The establishment of a token of `kind`; nothing when unknown.
  void TokenOwner(const tokenKind& kind, std::function<std::optional<std::int64_t>(std::string_view)> owner) {
    reg_.tokenOwners[&kind] = std::move(owner);
  }
  // Called once the server is built (in registration order) and when it
  // closes (in reverse order), for the module's background work.
  void OnStart(std::function<void()> fn) { reg_.starts.push_back(std::move(fn)); }
  void OnClose(std::function<void()> fn) { reg_.stops.push_back(std::move(fn)); }
  // A multiplexer entry outside the route table ("GET /{$}"): no access
  // check, no audit, no CSRF; the handler does its own checks.
  void Entry(std::string pattern, RouteHandler handler) {
    reg_.entries.emplace_back(std::move(pattern), std::move(handler));
  }
  // Keeps a module's state for the server's lifetime and returns it. The
  // state stays the module's own: other modules see only what it offers
  // with Provide (a module's tests reach it through web::testing::Owned).
  template <class T>
  T& Own(std::unique_ptr<T> state) {
    T& ref = *state;
    reg_.owned.push_back(std::shared_ptr<T>(std::move(state)));
    reg_.ownedByType[serviceKey<T>()] = &ref;
    return ref;
  }
  // Keeps an error table of the module's routes (web/error_table.h) for the
  // server's lifetime; returns it.
  const ErrorTable& Errors(ErrorTable::Rules rules);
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
  // How the streams show hub events of the module's own kind `kind`
  // (streams.h); a kind is registered once per server.
  void EventKind(std::string kind, eventExtension shown);
  // A section of the staff side menu; the first registration of a key is
  // the one kept, so every module with entries in it may register it.
  void MenuSection(views::MenuSection section);
  // An entry of the staff side menu, for a page of the module.
  void MenuEntry(views::MenuEntry entry) { reg_.layouts.Menu.Entries.push_back(std::move(entry)); }
  // The staff layout's body class on the page at `path`; the guest layout's
  // on the pages titled `title`; the first registration of a key is used.
  void StaffBody(std::string path, std::string bodyClass) {
    reg_.layouts.StaffBodies.push_back({std::move(path), std::move(bodyClass)});
  }
  void GuestBody(std::string title, std::string bodyClass) {
    reg_.layouts.GuestBodies.push_back({std::move(title), std::move(bodyClass)});
  }
  // What the guest layout does on the module's pages under a path.
  void GuestPages(views::GuestPages pages) { reg_.layouts.Guest.push_back(std::move(pages)); }
  // The "Minha senha" link of the staff shell: for admins and managers, and
  // for the other roles.
  void PasswordPages(std::string managers, std::string others) {
    reg_.layouts.ManagerPasswordURL = std::move(managers);
    reg_.layouts.PasswordURL = std::move(others);
  }

 private:
  void extend(const void* key, int phase, std::shared_ptr<const void> value) {
    reg_.points[key].contributions.push_back({phase, std::move(value)});
  }
  static void addJob(std::map<int, Job>& jobs, std::string_view list, int phase, Job job) {
    if (!jobs.emplace(phase, std::move(job)).second) {
      throw std::logic_error("web: two " + std::string(list) + " jobs at phase " + std::to_string(phase));
    }
  }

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
