#pragma once
// What a feature module's handlers use of the web server core.
//
// A module never receives the server itself: its registration builds a
// context of its own (a struct in the module's folder) holding exactly what
// its handlers use — its store areas by reference, the services of other
// modules it names, and this Core for the answers and the request facts that
// every module shares — and registers handlers bound to that context
// (handlerOf); its jobs and chain steps are lambdas over the same context.
// A module offers other modules only what it provides on purpose
// (Registrar::Provide, found with Service<T>()): a small interface, never its
// context. The server implements Core.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "auth/cookies.h"
#include "httpd/http.h"
#include "logging/logging.h"
#include "web/error_table.h"
#include "web/module.h"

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

namespace corvanel::web {
class Core;
namespace testing {
// A module's own state (Registrar::Own), for the module's tests
// (internal/testing/web/owned.h).
template <class T>
T& Owned(const Core& core);
}  // namespace testing
}  // namespace corvanel::web

namespace corvanel::web {

// Server errors (status 5xx) of one minute.
struct errorBucket {
  std::int64_t minute = 0;  // whole minutes since the Unix epoch
  std::int64_t count = 0;
};

class Core {
 public:
  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ---- Answers ----

  // 404 "404 page not found" for a missing record (also wrapped); anything
  // else is logged ("Falha na persistência") and answered 500 as every
  // failure is (see internalError below).
  virtual void storeError(httpd::ResponseWriter& w, httpd::Request& r, const std::exception& e) = 0;
  // The error table of routes whose failures all answer as storeError
  // (web/error_table.h): no rules of its own.
  const ErrorTable& StoreErrors() const { return storeErrors_; }
  // Renders `page` with the layout record and writes it with `status`; a
  // failing template is logged and answered with a plain 500.
  virtual void render(httpd::ResponseWriter& w, httpd::Request& r, int status, std::string_view page,
                      std::string_view title, const nlohmann::json& data) = 0;
  // The same, taking the page data over instead of copying it (large pages).
  virtual void render(httpd::ResponseWriter& w, httpd::Request& r, int status, std::string_view page,
                      std::string_view title, nlohmann::json&& data) = 0;

  // ---- Audit trail and log ----

  // Records one entry for the request's user (or the one passed with
  // loginAuditRequest) and logs it; failures are logged, never reported.
  virtual void audit(const httpd::Request& r, std::string_view action, std::string_view target,
                     std::string_view detail) = 0;
  virtual void logAt(logging::Level level, std::string_view msg, const std::vector<logging::Attr>& attrs) const = 0;

  // ---- The request's transport and addresses ----

  // The peer's address is within a trusted proxy range.
  virtual bool trustedPeer(const httpd::Request& r) const = 0;
  // A TLS connection, or a trusted peer vouching for HTTPS.
  virtual bool secureRequest(const httpd::Request& r) const = 0;
  // True to go on; otherwise it has answered (a redirect to the staff URL,
  // or 403 "https_required"). Development mode always goes on.
  virtual bool requireHTTPS(httpd::ResponseWriter& w, httpd::Request& r) const = 0;
  // The staff URL followed by `path` (the path alone without a staff URL).
  virtual std::string secureURL(std::string_view path) const = 0;
  // The base of invitation and reset links.
  virtual std::string accountBaseURL(const httpd::Request& r) const = 0;
  // The public base URL of the request (see Server::publicBaseURL).
  virtual std::string publicBaseURL(const httpd::Request& r) const = 0;
  // The staff panel's HTTPS base address; empty when there is none.
  virtual std::string staffHTTPSBase(const httpd::Request& r) const = 0;
  // The client's address for logs, audit entries and rate limits.
  virtual std::string clientIP(const httpd::Request& r) const = 0;
  // "_" and the cookie namespace, or "" without one.
  virtual std::string cookieSuffix() const = 0;
  // The guest's visitor identifier cookie, or nothing.
  virtual std::optional<auth::Cookie> visitorCookie(const httpd::Request& r) const = 0;
  // The survey client identifier: the valid cookie's value, or a new one
  // written as a cookie. Throws when no token can be drawn.
  virtual std::string surveyClient(httpd::ResponseWriter& w, const httpd::Request& r) const = 0;
  // The survey client cookie, or nothing.
  virtual std::optional<auth::Cookie> surveyCookie(const httpd::Request& r) const = 0;

  // ---- The server's configuration, machine and shared services ----

  virtual const config::Config& Config() const = 0;
  // The clock, random source, resolver and process runner.
  virtual const env::Env& Env() const = 0;
  // The domain events of the services.
  virtual events::Bus& Bus() const = 0;
  // Every background task of the server; its token is the server's lifetime.
  virtual sched::Scheduler& Scheduler() const = 0;
  // The realtime hub of the event streams; null while none is built.
  virtual realtime::Hub* Hub() const = 0;
  // The modules' form checks and dialogs (errorField, cadastroState).
  virtual const FormRules& Forms() const = 0;
  // The route the request matches: its key ("METHOD pattern") and access
  // level; both empty when none matches. Valid once the server serves.
  struct matchedRoute {
    std::string_view key;
    std::string_view access;
  };
  virtual matchedRoute routeOf(const httpd::Request& r) const = 0;
  // The 5xx answers per minute of the last hour, fed by the request log
  // (a copy; slot = minute mod 60).
  virtual std::array<errorBucket, 60> serverErrorMinutes() const = 0;

  // The object of type T a module provided (Registrar::Provide). Throws
  // std::logic_error when none did; the start-up check of Registrar::Needs
  // makes that a start-up failure.
  template <class T>
  T& Service() const {
    const Registry& reg = registered();
    auto it = reg.services.find(serviceKey<T>());
    if (it == reg.services.end()) throw std::logic_error("web: no module provides the service");
    return *static_cast<T*>(it->second);
  }
  // The one contribution to extension point P (Registrar::Extend); an empty
  // value when none.
  template <class P>
  const typename P::Value& Extension() const {
    return extensionOf<P>(registered());
  }
  // Every contribution to extension point P, by ascending phase.
  template <class P>
  const std::vector<typename P::Value>& Extensions() const {
    return extensionsOf<P>(registered());
  }

 protected:
  ~Core() = default;
  // What every module registered.
  virtual const Registry& registered() const = 0;

 private:
  // The one answer of a failure, with its one log line: `line` with
  // `attrs` (the core's "Falha ao atender solicitação" when `line` is
  // empty), then the request id, the route and `error` (unless `attrs`
  // carry it as `error` or a panic's `panic`), then 500 (JSON under
  // "/api/", the error page elsewhere).
  // Handlers never call it: they throw (web::InternalError for a failure
  // that must answer 500 whatever its cause) and the route's error table
  // answers.
  virtual void internalError(httpd::ResponseWriter& w, httpd::Request& r, std::string_view error,
                             std::string_view line, std::vector<logging::Attr> attrs) = 0;
  friend class ErrorTable;
  template <class T>
  friend T& testing::Owned(const Core& core);

  ErrorTable storeErrors_{*this, {}};
};

// A route handler calling `fn` with the module's context `c`, the failures
// that `fn` lets through answered by the module's error table `errors`
// (web/error_table.h; Core::StoreErrors when the module has no rules of its
// own). `c` and `errors` must live as long as the server (a module keeps
// them with Registrar::Own).
template <class C>
RouteHandler handlerOf(const C& c, void (*fn)(const C&, httpd::ResponseWriter&, httpd::Request&),
                       const ErrorTable& errors) {
  return errors.Guard([&c, fn](httpd::ResponseWriter& w, httpd::Request& r) { fn(c, w, r); });
}

}  // namespace corvanel::web
