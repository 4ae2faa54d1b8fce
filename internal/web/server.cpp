// Construction, workers and shutdown of the web server, and the answers all
// handlers share for failures.

#include "web/server.h"


#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "codec/hex.h"
#include "config/paths.h"
#include "httpd/mux.h"
#include "netutil/text.h"
#include "mail/mail_sender.h"
#include "realtime/hub.h"
#include "events/bus.h"
#include "sched/scheduler.h"
#include "uploads/uploads.h"
#include "web/hooks.h"
#include "web/idempotency.h"
#include "web/response_log.h"
#include "web/maintenance.h"
#include "web/responses.h"
#include "web/streams.h"
#include "web/views/data.h"
#include "web/views/renderer.h"

namespace corvanel::web {
namespace {

using namespace std::chrono_literals;

std::vector<netutil::IPNet> ParseTrusted(std::string_view list) {
  std::vector<netutil::IPNet> out;
  for (;;) {
    auto comma = list.find(',');
    std::string_view piece = netutil::TrimSpace(list.substr(0, comma));
    try {
      if (!piece.empty()) out.push_back(netutil::ParseCIDR(piece));
    } catch (const std::exception&) {
      // Not a range (a bare address counts for nothing): skipped.
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// ---- Construction ----

Server::Server(auth::Service& accounts, StoreViews st, std::shared_ptr<logging::Logger> logger,
               const config::Config& cfg, env::Env environment)
    : config(cfg),
      auth(&accounts),
      stores(st.areas),
      est(&stores.establishments),
      auditStore(&stores.audit),
      healthStore(&stores.health),
      retention(&stores.retention),
      log(std::move(logger)),
      env(std::move(environment)) {}

std::unique_ptr<Server> newServer(auth::Service& accounts, StoreViews st, std::shared_ptr<logging::Logger> log,
                                  const config::Config& cfg, const ModuleFactory& modules, env::Env environment) {
  if (!log) log = logging::Default();

  // 1. The configuration as for serving.
  config::Config c = cfg;
  c.Validate();

  // 2. The store interfaces are checked by the type of the store value.

  // 3. The uploads folder.
  auto media = std::make_unique<uploads::Service>(c.UploadsPath());
  if (c.UploadsQuotaMB > 0) media->QuotaBytes = c.UploadsQuotaMB * 1048576;

  // The server record; from here on a failure closes the uploads folder
  // (through the server's destructor).
  std::unique_ptr<Server> s(new Server(accounts, st, log, c, std::move(environment)));
  s->uploads = std::move(media);
  s->mailSender = std::make_unique<mail::Client>(c.SMTP, s->env.random);
  s->trustedProxies = ParseTrusted(c.TrustedProxy);
  s->scheduler = std::make_unique<sched::Scheduler>(sched::Options{.log = log});
  s->bus = std::make_unique<events::Bus>(log);

  // The realtime hub with the event streams' counter and workers.
  s->hub = std::make_unique<realtime::Hub>();
  s->streams = std::make_unique<streamCounter>();
  s->streamWorkers = std::make_unique<streamPump>(2);
  s->bus->Subscribe<SessionsRevoked>("streams.sessions", [hub = s->hub.get()](const SessionsRevoked& e) {
    realtime::Event ev;
    ev.Kind = "session_revoked";
    ev.UserID = e.userID;
    ev.SessionHash = e.sessionHash;
    ev.ExceptSessionHash = e.exceptSessionHash;
    hub->Publish(e.establishmentID, std::move(ev));
  });

  // 12. The event-hook queue (the order and call
  // services, 13–14, join here with those features).
  s->eventHooks = std::make_unique<eventHookQueue>(eventHookQueue::Capacity);

  // The core's routes, then the modules, each registering in list order.
  // Every limiter a module registers keys on the client address of
  // clientIP: behind a proxy the TCP peer is the proxy for every guest, and
  // one shared bucket would lock everybody out.
  {
    Registrar core(*s, s->registry);
    core.Declare<hourStartJobs>("hour-start jobs");
    core.Declare<expiryJobs>("expiry jobs");
    core.Declare<minuteStartJobs>("minute-start jobs");
    core.Declare<guestPageWrap>("guest-page wrappers");
    core.Declare<guestPageInline>("guest-page wrappers' inline rules");
    core.Declare<idempotencyCustomer>("idempotency customer check");
    s->coreRoutes(core);
    s->modules = modules(*s);
    for (auto& m : s->modules) {
      Registrar r(*s, s->registry);
      m->Register(r);
    }
    for (const auto& [key, name] : s->registry.needs) {
      if (!s->registry.services.contains(key)) throw std::runtime_error("web: no module provides " + name);
    }
    resolvePoints(s->registry);
    checkRouteAdmission(s->registry);
    sortSideMenu(s->registry.layouts.Menu);
    for (const auto& [code, text] : s->registry.flash) registerFlashMessage(code, text);
    for (const PathRule& rule : s->registry.paths) {
      if (rule.redactLog) s->redactedPrefixes.push_back(rule.prefix);
    }
  }

  // Every subscriber is in place: the bus is read-only from here on.
  s->bus->Seal();
  // So are the store areas the modules joined to the order events: an order
  // runs their hooks from here on.
  s->stores.orders.SealOrderEvents();

  // The page renderer with the core pages and the modules' pages.
  s->views = views::Renderer::New(log, c, s->registry.pages);

  // The multiplexer: the route table and the entries outside it.
  s->mux = std::make_unique<httpd::ServeMux>();
  s->routes(*s->mux);
  s->rootEntries(*s->mux);

  // 22. Route key → access level, for the manager access check (and the
  // two-step gate), and → upload limit.
  auto access = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  auto uploadLimits = std::make_shared<std::map<std::string, std::int64_t, std::less<>>>();
  auto formLimits = std::make_shared<std::map<std::string, std::int64_t, std::less<>>>();
  for (const route& rt : s->registry.routes) {
    (*access)[rt.method + " " + rt.pattern] = rt.access;
    if (rt.policy.uploadLimit > 0) (*uploadLimits)[rt.method + " " + rt.pattern] = rt.policy.uploadLimit;
    if (rt.policy.formLimit > 0) (*formLimits)[rt.method + " " + rt.pattern] = rt.policy.formLimit;
  }
  s->routeAccess = std::move(access);
  s->routeUploads = std::move(uploadLimits);
  s->routeForms = std::move(formLimits);

  // 21, 23. The middleware chain with the cross-origin check.
  s->handler = s->chain(s->mux->AsHandler());

  // 24–25. The lifetime and the workers.
  s->startWorkers();
  return s;
}

void Server::startWorkers() {
  // The modules' workers (the account-mail worker, the push senders) in
  // list order, the event-hook runner, then the maintenance loop, which
  // sweeps every limiter each minute.
  for (const auto& start : registry.starts) start();
  scheduler->Spawn("event hooks", [this](std::stop_token stop) { eventHooks->run(stop, *this); });
  auto loop = std::make_shared<maintenanceLoop>(*this);
  scheduler->Spawn("maintenance", [loop](std::stop_token stop) { loop->run(stop); });
  scheduler->Start();
}

Server::~Server() {
  Close();
  // The modules' store areas leave the order events with the modules: a
  // server built again over the same store joins them afresh.
  stores.orders.EndOrderEvents();
}

void Server::CloseStreams() {
  // Closing the realtime hub ends every event stream.
  if (hub) hub->Close();
}

void Server::Close() {
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  // The modules stop taking work (no push job is queued any more), the
  // streams end, then every background task ends and is joined.
  for (auto it = registry.stops.rbegin(); it != registry.stops.rend(); ++it) (*it)();
  CloseStreams();
  if (scheduler) scheduler->Stop();
  if (streamWorkers) streamWorkers->stop();  // writes what the hub's close left, ends what is still open
  if (uploads) uploads->Close();
}

// ---- Logging and answers ----

void Server::logAt(logging::Level level, std::string_view msg, const std::vector<logging::Attr>& attrs) const {
  if (log && log->Enabled(level)) log->Log(level, msg, attrs);
}

void Server::recordServerError(std::chrono::system_clock::time_point now) {
  const std::int64_t minute =
      std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  std::lock_guard lock(errorMu);
  errorBucket& b = errorMinutes[static_cast<std::size_t>(((minute % 60) + 60) % 60)];
  if (b.minute != minute) b = errorBucket{minute, 0};
  ++b.count;
}

std::array<errorBucket, 60> Server::serverErrorMinutes() const {
  std::lock_guard lock(errorMu);
  return errorMinutes;
}

void Server::SetMailSender(std::unique_ptr<mail::Sender> sender) { mailSender = std::move(sender); }

void Server::SetRenderer(std::unique_ptr<views::Renderer> renderer) { views = std::move(renderer); }

void Server::storeError(httpd::ResponseWriter& w, httpd::Request& r, const std::exception& e) {
  if (store::IsNotFound(e)) {
    httpd::NotFound(w, r);
    return;
  }
  internalError(w, r, e.what(), "Falha na persistência",
                {{"error", e.what()}, {"ip", clientIP(r)}, {"user_id", requestUserID(r)}});
}

void Server::internalError(httpd::ResponseWriter& w, httpd::Request& r, std::string_view error, std::string_view line,
                           std::vector<logging::Attr> attrs) {
  // The failure's text once: as the line's `error` (or a panic's `panic`).
  const bool named = std::any_of(attrs.begin(), attrs.end(),
                                 [](const logging::Attr& a) { return a.key == "error" || a.key == "panic"; });
  attrs.emplace_back("req_id", logging::Clip(w.Headers().Get("X-Request-Id")));
  attrs.emplace_back("route", logging::Clip(logPath(r.pattern, r.path, redactedPrefixes)));
  if (!named) attrs.emplace_back("error", logging::Clip(error));
  logAt(logging::Level::Error, line.empty() ? std::string_view("Falha ao atender solicitação") : line, attrs);
  if (r.path.size() >= 5 && r.path.compare(0, 5, "/api/") == 0) {
    jsonError(w, 500, "Não foi possível concluir a solicitação.");
    return;
  }
  render(w, r, 500, "error", "Erro interno", "Não foi possível concluir a solicitação.");
}

// ---- Limiter sweep ----

void sweepLimiters(Server& s, std::stop_token, std::chrono::system_clock::time_point) {
  for (limiter* l : s.registry.limiters) l->sweep();
}

void registerLimiterJobs(Registrar& r) {
  r.MinuteJob(60, [&s = serverOf(r.Core())](std::stop_token stop, std::chrono::system_clock::time_point tick) {
    sweepLimiters(s, std::move(stop), tick);
  });
}

}  // namespace corvanel::web
