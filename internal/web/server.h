#pragma once
// The web server: the one HTTP handler of the program. It owns every store
// view, service, rate limiter, queue and background worker of the web layer,
// the route table and the middleware chain. New builds it once at start-up,
// after the database is open and migrated and the authentication service
// exists; the start-up code hands its Handler to the listeners, calls
// CloseStreams as the HTTP shutdown begins and Close after the listeners
// have stopped.
//
// The members below are the web package's own: the feature files of this
// folder use them; the rest of the program uses New, ServeHTTP, Handler,
// CloseStreams, Close and the members documented as set from outside.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "auth/cookies.h"
#include "config/config.h"
#include "env/env.h"
#include "httpd/http.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "netutil/ip.h"
#include "store/areas.h"
#include "store/store_store.h"
#include "web/core.h"
#include "web/hooks.h"
#include "web/idempotency.h"
#include "web/lang.h"
#include "web/limiter.h"
#include "web/maintenance.h"
#include "web/module.h"
#include "web/request_facts.h"
#include "web/streams.h"

namespace corvanel::db {
class Writer;
}
namespace corvanel::httpd {
class ServeMux;
}
namespace corvanel::realtime {
class Hub;
}
namespace corvanel::mail {
class Sender;
}
namespace corvanel::localtls {
class Manager;
}
namespace corvanel::uploads {
class Service;
}
namespace corvanel::web::views {
class Renderer;
}

namespace corvanel::sched {
class Scheduler;
}
namespace corvanel::events {
class Bus;
}

namespace corvanel::web {

// The store areas the server hands to its modules.
struct StoreViews {
  store::Areas areas;
};

class Server;

// Builds the program's feature modules for a server, in their fixed order
// (features/modules.h).
using ModuleFactory = std::function<ModuleList(Server&)>;


class streamCounter;     // streams.h
class streamPump;        // streams.h
class eventHookQueue;    // hooks.h

// Builds the server (see Server): validates a copy of the configuration,
// opens the uploads folder, builds the modules of `modules` and lets each
// register, builds the renderer with their pages, the mail and push senders,
// the limiters, the route table and the middleware chain, and starts the
// workers. Throws the first failure; nothing of a failed construction stays
// running. `accounts` and the store must outlive the server. `environment`
// is the server's machine (Server::env), in place before the first module
// registers; the program passes the one it gave the store and `accounts`.
std::unique_ptr<Server> newServer(auth::Service& accounts, StoreViews st, std::shared_ptr<logging::Logger> log,
                                  const config::Config& cfg, const ModuleFactory& modules,
                                  env::Env environment = env::Env::Default());

template <class S>
  requires requires(S& s) { s.Areas(); }
std::unique_ptr<Server> New(auth::Service& accounts, S& st, std::shared_ptr<logging::Logger> log,
                            const config::Config& cfg, const ModuleFactory& modules,
                            env::Env environment = env::Env::Default()) {
  StoreViews sv{st.Areas()};
  return newServer(accounts, sv, std::move(log), cfg, modules, std::move(environment));
}

class Server final : public Core {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the server when Close was not called.
  ~Server();

  // ---- The program's interface ----

  // Passes the request to the middleware chain.
  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) { handler(w, r); }
  // A handler that serves through this server (which must outlive it).
  httpd::Handler Handler() {
    return [this](httpd::ResponseWriter& w, httpd::Request& r) { ServeHTTP(w, r); };
  }
  // The transport's options for serving Handler(): the routes declared
  // unable to block run on the connection's own thread, unless the request
  // would load a session (a database read, at times a write).
  httpd::Options TransportOptions() const;
  // Ends every open event stream; the rest keeps serving. Safe before Close.
  void CloseStreams();
  // Stops everything New started: no push job is queued any more, streams
  // end, the lifetime ends, every worker is joined, then the uploads folder
  // is closed. Later calls do nothing.
  void Close();

  // Stores the LAN authority and the staff HTTPS listen address as given
  // (":8443"). Call before any listener serves: handlers read them unlocked.
  void SetLocalTLS(std::shared_ptr<localtls::Manager> manager, std::string addr);
  // Marks the loopback authority as serving this computer's own browser.
  // Call before any listener serves.
  void EnableLoopbackTLS();
  const staffListener& StaffListener() const { return listener; }

  // ---- Replaceable probes (unset: the platform's) ----

  // Free bytes of the volume that holds a folder.
  void SetDiskFree(std::function<std::uint64_t(const std::string& folder)> probe) { diskFree = std::move(probe); }
  // How long a media-changing post waits for the media lock (tests shorten it).
  void SetMediaLockWait(std::chrono::steady_clock::duration wait) { mediaLockWait = wait; }
  // Replaces the configured SMTP sender (tests send to a local fake).
  void SetMailSender(std::unique_ptr<mail::Sender> sender);

  // Replaces the page renderer (tests give one that lacks a module's pages).
  void SetRenderer(std::unique_ptr<views::Renderer> renderer);
  // The configuration copy, for tests that change it before requests come.
  config::Config& EditConfig() { return config; }

  // ---- What the program and the tests read ----

  const store::Areas& Stores() const { return stores; }
  auth::Service& Accounts() const { return *auth; }
  std::chrono::steady_clock::duration MediaLockWait() const { return mediaLockWait; }
  const std::shared_ptr<logging::Logger>& Log() const { return log; }
  uploads::Service& Uploads() const { return *uploads; }
  views::Renderer& Renderer() const { return *views; }
  const Registry& Registered() const { return registry; }
  eventHookQueue& EventHooks() const { return *eventHooks; }
  streamCounter& Streams() const { return *streams; }
  // The workers of the open event streams (tests shorten their keep-alive).
  streamPump& StreamWorkers() const { return *streamWorkers; }

  // ---- Core: what the modules' handlers see ----

  const config::Config& Config() const override { return config; }
  const env::Env& Env() const override { return env; }
  events::Bus& Bus() const override { return *bus; }
  sched::Scheduler& Scheduler() const override { return *scheduler; }
  realtime::Hub* Hub() const override { return hub.get(); }
  const FormRules& Forms() const override { return registry.forms; }
  matchedRoute routeOf(const httpd::Request& r) const override;
  std::array<errorBucket, 60> serverErrorMinutes() const override;

  // ---- Logging ----

  void logAt(logging::Level level, std::string_view msg, const std::vector<logging::Attr>& attrs) const override;

  // ---- Transport security and client address (transport.cpp) ----

  // The peer's address is within a trusted proxy range.
  bool trustedPeer(const httpd::Request& r) const override;
  // A TLS connection, or a trusted peer vouching for HTTPS with exactly one
  // X-Forwarded-Proto "https" (or, in cloudflare mode, Cf-Visitor).
  bool secureRequest(const httpd::Request& r) const override;
  // True to go on. Otherwise it has answered: GET and HEAD are redirected
  // (303) to the staff URL of the request when one is configured; anything
  // else gets 403 {"code":"https_required",…}. Development mode always goes on.
  bool requireHTTPS(httpd::ResponseWriter& w, httpd::Request& r) const override;
  // The staff URL followed by `path` (the path alone without a staff URL).
  std::string secureURL(std::string_view path) const override;
  // The base of invitation and reset links: the request's public base URL in
  // development mode, else the staff URL.
  std::string accountBaseURL(const httpd::Request& r) const override;
  // The public base URL: the configured public URL; without one, in
  // development mode, the connection's scheme, "://" and the request's Host
  // when it is a host name or address with an optional port; else "".
  std::string publicBaseURL(const httpd::Request& r) const override;
  // The staff panel's HTTPS base address (no trailing "/"): the configured
  // staff URL, else, with a staff HTTPS listener, "https://" with the public
  // base's host and the listener's port; empty when there is none.
  std::string staffHTTPSBase(const httpd::Request& r) const override;
  // The client's address for logs, audit entries and rate limits: from a
  // trusted peer, the last X-Forwarded-For hop (or Cf-Connecting-Ip in
  // cloudflare mode); else the peer's host.
  std::string clientIP(const httpd::Request& r) const override;
  // Logs once, when no trusted proxy is configured and X-Forwarded-For came.
  void warnUntrustedProxy(const httpd::Request& r);

  // ---- Request cookies (cookies.cpp) ----

  // Expires the cookies of older versions (outside development mode and
  // without a cookie namespace).
  void expireLegacyCookies(httpd::ResponseWriter& w, const httpd::Request& r) const;
  // The guest's visitor identifier cookie, or nothing.
  std::optional<auth::Cookie> visitorCookie(const httpd::Request& r) const override;
  // The survey client identifier: the valid cookie's value, or a new one
  // written as a cookie. Throws when no token can be drawn.
  std::string surveyClient(httpd::ResponseWriter& w, const httpd::Request& r) const override;
  // The survey client cookie, or nothing.
  std::optional<auth::Cookie> surveyCookie(const httpd::Request& r) const override;
  // "_" and the cookie namespace, or "" without one.
  std::string cookieSuffix() const override;

  // ---- Audit trail (audit_trail.cpp) ----

  // Records one entry for the request's user (or the one passed with
  // loginAuditRequest) and logs it; failures are logged, never reported.
  void audit(const httpd::Request& r, std::string_view action, std::string_view target,
             std::string_view detail) override;
  // The user with that e-mail, or nothing (any error counts as nothing).
  std::optional<store::User> loginSubject(std::string_view email) const;

  // ---- Answers (server.cpp; render in render.cpp) ----

  // 404 "404 page not found" for a missing record (also wrapped); anything
  // else is answered as internalError, logged once as "Falha na
  // persistência" (with `ip` and `user_id`).
  void storeError(httpd::ResponseWriter& w, httpd::Request& r, const std::exception& e) override;
  // Renders `page` with the layout record and writes it with `status`; a
  // failing template is logged and answered with a plain 500.
  void render(httpd::ResponseWriter& w, httpd::Request& r, int status, std::string_view page, std::string_view title,
              const nlohmann::json& data) override;
  // The same, taking the page data over instead of copying it (large pages).
  void render(httpd::ResponseWriter& w, httpd::Request& r, int status, std::string_view page, std::string_view title,
              nlohmann::json&& data) override;

  // ---- Routes and access (routes.cpp, manager_access.cpp) ----

  // The core's own routes: health, uploads and the staff event stream.
  void coreRoutes(Registrar& r);
  // Registers every record of the route table on `m`, wrapped by the
  // per-route wrappers its policy asks for.
  void routes(httpd::ServeMux& m);
  // False when the signed-in user is outside the establishment of the
  // route's public token (of `kind`); then a 404 has been written.
  bool tenantToken(httpd::ResponseWriter& w, httpd::Request& r, const tokenKind* kind);
  // The chain step that demands admin or manager for manager routes and
  // limits the spreadsheet uploads, by the matched route.
  httpd::Handler managerAccess(const httpd::ServeMux& m,
                               std::shared_ptr<const std::map<std::string, std::string, std::less<>>> access,
                               std::shared_ptr<const std::map<std::string, std::int64_t, std::less<>>> uploads,
                               httpd::Handler next);

  // Counts one 5xx answer in the minute of `now`.
  void recordServerError(std::chrono::system_clock::time_point now);

 private:
  // The one 500 answer (Core::internalError): one log line, `line` (or the
  // core's) with `attrs`, the request id, the route and `error`, then JSON
  // under "/api/", the error page elsewhere.
  void internalError(httpd::ResponseWriter& w, httpd::Request& r, std::string_view error, std::string_view line,
                     std::vector<logging::Attr> attrs) override;
  friend std::unique_ptr<Server> newServer(auth::Service&, StoreViews, std::shared_ptr<logging::Logger>,
                                           const config::Config&, const ModuleFactory&, env::Env);
  Server(auth::Service& accounts, StoreViews st, std::shared_ptr<logging::Logger> logger, const config::Config& cfg,
         env::Env environment);

  // The middleware chain around the multiplexer (middleware.cpp).
  httpd::Handler chain(httpd::Handler inner);
  // Starts the background workers.
  void startWorkers();
  // The multiplexer entries that are not in the route table.
  void rootEntries(httpd::ServeMux& m);

  const Registry& registered() const override { return registry; }

  // The core's own files (routes, middleware, streams, hooks, maintenance)
  // and the registrar read the members below; modules never do.
  friend class Registrar;
  friend class maintenanceLoop;
  friend struct openStream;
  friend void emitEventHooks(Core&, std::string, std::string, std::vector<eventHookCall>);
  friend void runEventHook(Server&, std::string_view, std::string_view, const eventHookCall&);
  friend void idempotencyPurge(Server&, std::stop_token, std::chrono::system_clock::time_point);
  friend void withIdempotency(Server&, httpd::ResponseWriter&, httpd::Request&, const idempotencyScope&,
                              const RouteHandler&);
  friend views::PageLang renderLang(Server&, httpd::ResponseWriter&, httpd::Request&, std::string_view,
                                    const nlohmann::json&);
  friend void sweepLimiters(Server&, std::stop_token, std::chrono::system_clock::time_point);
  friend bool streamSessionValid(Server&, const httpd::Request&);
  friend void touchStreamSession(Server&, const httpd::Request&, store::Time, store::Time&);
  friend void limitedStream(Core&, httpd::ResponseWriter&, httpd::Request&, std::int64_t, std::vector<streamLimit>,
                            realtime::Filter, streamSnapshot, streamTransform);


  // Set from outside after construction.
  staffListener listener;
  // Free bytes of the volume that holds a folder; unset: the platform's.
  std::function<std::uint64_t(const std::string& folder)> diskFree;
  std::chrono::steady_clock::duration mediaLockWait = std::chrono::seconds(30);

  // ---- Stores, services and state ----

  config::Config config;  // a copy taken by New
  auth::Service* auth;    // given to New
  const store::Areas stores;       // every store area, as given to New
  store::EstablishmentStore* est;  // stores.establishments
  audit::Store* auditStore = nullptr;           // stores.audit
  store::HealthStore* healthStore = nullptr;    // stores.health
  store::HistoryRetention* retention = nullptr;  // stores.retention
  std::unique_ptr<uploads::Service> uploads;    // closed by Close
  std::unique_ptr<views::Renderer> views;
  std::unique_ptr<mail::Sender> mailSender;     // the configured SMTP sender
  std::shared_ptr<logging::Logger> log;

  // 5xx answers per minute of the last hour, fed by the request log.
  mutable std::mutex errorMu;  // guards errorMinutes
  std::array<errorBucket, 60> errorMinutes{};

  // Live updates (streams.h, hooks.h).
  std::unique_ptr<realtime::Hub> hub;              // changes published to the event streams
  std::unique_ptr<streamCounter> streams;          // open event streams per limit key
  std::unique_ptr<streamPump> streamWorkers;       // write the events and keep-alives of open streams
  std::unique_ptr<eventHookQueue> eventHooks;      // order, call and bill hooks, run by one runner

  // The modules and what they registered, with the core's own routes.
  ModuleList modules;
  Registry registry;
  std::vector<std::string> redactedPrefixes;  // of the path rules that keep tokens out of the log

  // The route table and the middleware chain around it.
  std::unique_ptr<httpd::ServeMux> mux;
  std::shared_ptr<const std::map<std::string, std::string, std::less<>>> routeAccess;  // "METHOD pattern" → access
  // "METHOD pattern" → upload limit, for the routes that take spreadsheets.
  std::shared_ptr<const std::map<std::string, std::int64_t, std::less<>>> routeUploads;
  // Route key → its own URL-encoded form limit (RoutePolicy::formLimit).
  std::shared_ptr<const std::map<std::string, std::int64_t, std::less<>>> routeForms;
  httpd::Handler handler;  // the assembled chain

  // The machine as the modules see it: clock, random source, host resolver
  // and process runner, as given to New (the platform's by default). Modules
  // copy what they use while they register; every reading of the time and
  // every random draw of the server and its modules goes through it.
  env::Env env;
  // The domain events of the services (calls, orders, bills, waitlist, web
  // orders): the realtime hub, the event hooks, push notices and webhooks
  // subscribe while the modules register; sealed before the server serves.
  std::unique_ptr<events::Bus> bus;

  // Every background task of the server and its modules: the maintenance
  // loop, the event-hook runner, the modules' workers and the pool of short
  // jobs. Stopped by Close; its token is the server's lifetime.
  std::unique_ptr<sched::Scheduler> scheduler;
  std::once_flag proxyWarning;  // the untrusted-proxy warning is logged once

  // Trusted proxy ranges of the configuration (entries that are not ranges
  // are skipped).
  std::vector<netutil::IPNet> trustedProxies;

  bool closed_ = false;
  std::mutex closeMu_;
};

// ---- Free functions of the web core ----

// The server behind a Core. Transitional: a module whose handlers already
// see its own context uses it to call another module's function that still
// takes the server.
inline Server& serverOf(Core& core) { return static_cast<Server&>(core); }
inline const Server& serverOf(const Core& core) { return static_cast<const Server&>(core); }

// The per-minute sweep of every limiter of the server.
void sweepLimiters(Server& s, std::stop_token stop, std::chrono::system_clock::time_point tick);

// Appends the limiter sweep to the minute jobs (server.cpp).
void registerLimiterJobs(Registrar& r);

}  // namespace corvanel::web
