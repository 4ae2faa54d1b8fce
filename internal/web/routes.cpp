// The route table and its per-route wrappers: access checks, the login
// limiter, the media lock, a route's body guard, the CSRF check and the route adapter (courier
// restrictions, token tenancy, audit of mutations).

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "embed/embed.h"
#include "httpd/files.h"
#include "httpd/mux.h"
#include "medialock/medialock.h"
#include "uploads/uploads.h"
#include "web/core_routes.h"
#include "web/privacy_providers.h"
#include "web/response_log.h"
#include "web/responses.h"
#include "web/server.h"
#include "web/streams.h"

namespace corvanel::web {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Around POST menu and identity forms: holds the media lock of the uploads
// folder while the handler runs, so that a backup or restore never sees
// half-changed media. Waits up to 30 seconds, then answers 503.
httpd::Handler MediaMutation(const Server& s, httpd::Handler next) {
  return [&s, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    filelock::Release release;
    try {
      release = medialock::Acquire(medialock::Context{r.cancel}, s.Uploads().Dir(), s.MediaLockWait());
    } catch (const std::exception&) {
      w.Headers().Set("Retry-After", "5");
      jsonError(w, 503, "Mídia em manutenção. Aguarde e tente novamente.");
      return;
    }
    next(w, r);
  };
}

// Serves the files built into the program under `prefix` ("static/") at the
// request path below `strip` ("/static/"); folders and missing files are 404.
httpd::Handler EmbeddedFiles(std::string strip, std::string prefix) {
  return [strip = std::move(strip), prefix = std::move(prefix)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!r.path.starts_with(strip)) return httpd::NotFound(w, r);
    std::string name = r.path.substr(strip.size());
    if (name.empty() || name.back() == '/') return httpd::NotFound(w, r);
    auto data = embed::Find(prefix + name);
    if (!data) return httpd::NotFound(w, r);
    httpd::ServeContent(w, r, name, std::nullopt, httpd::Content::FromString(*data));
  };
}

}  // namespace

void Server::coreRoutes(Registrar& r) {
  // The registries the core offers to the modules.
  r.Provide(r.Own(std::make_unique<privacyProviders>()));
  r.Route("GET", "/healthz", AccessPublic, [](httpd::ResponseWriter& w, httpd::Request& req) { health(w, req); },
          {.runInline = true});
  r.Route("GET", "/api/health", AccessPublic, [&s = *this](httpd::ResponseWriter& w, httpd::Request& req) {
    HealthProbes p;
    p.now = s.env.now;
    if (s.healthStore) {
      p.db = [&s](std::stop_token, std::chrono::steady_clock::time_point) { s.healthStore->CheckHealth(); };
    }
    p.dbPath = s.config.DB;
    p.diskFree = s.diskFree;
    p.signedIn = [&s](httpd::Request& req2) -> nlohmann::json {
      if (!auth::User(req2)) return nullptr;
      nlohmann::json out{{"version", s.config.Version}};
      for (const auto& block : s.registry.health) out.update(block(req2));
      return out;
    };
    healthJSON(p, w, req);
  });
  r.Route("GET", "/uploads/{est}/{file}", AccessPublic, [&s = *this](httpd::ResponseWriter& w, httpd::Request& req) {
    std::optional<std::int64_t> est;
    if (const store::User* u = auth::User(req)) est = u->EstablishmentID;
    serveUpload(*s.uploads, est, w, req);
  });
  r.Route("GET", "/api/events", AccessUser,
          [&s = *this](httpd::ResponseWriter& w, httpd::Request& req) { staffEvents(s, w, req); });
  r.Path({.prefix = "/api/events", .exact = true, .httpsOnly = true});
}

bool Server::tenantToken(httpd::ResponseWriter& w, httpd::Request& r, const tokenKind* kind) {
  const store::User* u = auth::User(r);
  if (!u) return true;
  const std::string tok = r.PathValue("token");
  if (tok.empty()) return true;
  // A kind that no module resolves names no establishment: a signed-in user
  // is kept out.
  std::optional<std::int64_t> owner;
  try {
    auto resolver = registry.tokenOwners.find(kind);
    if (resolver != registry.tokenOwners.end()) owner = resolver->second(tok);
  } catch (const std::exception&) {
    owner.reset();  // a failed lookup counts as no establishment
  }
  if (owner && *owner == u->EstablishmentID) return true;
  httpd::NotFound(w, r);
  return false;
}

void Server::routes(httpd::ServeMux& m) {
  for (const route& rt : registry.routes) {
    // The manager level's own check, innermost (the chain checks it again
    // by the matched route before any route code runs).
    RouteHandler handler = rt.handler;
    if (rt.method == "GET" && rt.policy.guestPage) {
      for (const auto& wrap : Extensions<guestPageWrap>()) handler = wrap(std::move(handler));
    }
    RouteHandler inner = rt.access == AccessManager ? managerHandler(handler) : handler;
    // The route adapter: request-log identity, courier restrictions, token
    // tenancy and the audit of mutations.
    httpd::Handler h = [this, rt, inner = std::move(inner)](httpd::ResponseWriter& w, httpd::Request& r) {
      const store::User* u = auth::User(r);
      if (auto* id = r.Value<requestLogIdentity>()) id->UserID = u ? u->ID : 0;
      if (u && u->Role == store::RoleCourier && rt.access != AccessPublic &&
          !(rt.policy.courierWhen ? rt.policy.courierWhen(r) : rt.policy.courier)) {
        if (r.path.starts_with("/api/")) {
          jsonError(w, 403, "Acesso negado.");
        } else {
          httpd::Error(w, "Acesso negado.", 403);
        }
        return;
      }
      if (!tenantToken(w, r, rt.policy.token)) return;
      if (rt.method != "POST" || rt.policy.audit.empty()) return inner(w, r);

      responseLog rl(w);
      inner(rl, r);
      if (rl.status < 200 || rl.status >= 400) return;
      std::string action = rt.policy.audit;
      if (rt.policy.auditDeleteByForm && action.ends_with(".update") && r.FormValue("action") == "delete") {
        action = action.substr(0, action.size() - 7) + ".delete";
      }
      std::string target = rt.pattern;
      ReplaceAll(target, "{id}", r.PathValue("id"));
      audit(r, action, target, "");
    };

    const bool post = rt.method == "POST";
    if (post && rt.access != AccessPublic && rt.policy.csrf) h = auth::CSRF(std::move(h));
    if (post && rt.policy.bodyGuard) h = rt.policy.bodyGuard(std::move(h));
    if (post && rt.policy.mediaLock) h = MediaMutation(*this, std::move(h));
    for (const auto& wrap : rt.policy.wrap) h = wrap(std::move(h));
    if (rt.access == AccessUser) {
      h = auth::RequireUser(std::move(h));
    } else if (rt.access == AccessAdmin) {
      h = auth::RequireAnyRole({std::string(store::RoleAdmin)})(std::move(h));
    }
    const std::string key = rt.method + " " + rt.pattern;
    std::function<bool(httpd::Request&)> inlineWhen = rt.policy.inlineWhen;
    if (inlineWhen && rt.method == "GET" && rt.policy.guestPage) {
      // The route's own rule first, then each wrapper's.
      inlineWhen = [own = std::move(inlineWhen), wrappers = Extensions<guestPageInline>(), key](httpd::Request& req) {
        if (!own(req)) return false;
        for (const auto& lets : wrappers) {
          if (!lets(req, key)) return false;
        }
        return true;
      };
    }
    m.Handle(key, std::move(h), rt.policy.runInline, std::move(inlineWhen));
  }
}

void Server::rootEntries(httpd::ServeMux& m) {
  for (const auto& [pattern, handler] : registry.entries) {
    m.Handle(pattern, handler);
  }
  m.Handle("GET /", [this](httpd::ResponseWriter& w, httpd::Request& r) {
    render(w, r, 404, "error", "Página não encontrada", "A página solicitada não está disponível.");
  });
  // The files built into the program are served from memory: inline.
  m.Handle("GET /static/", EmbeddedFiles("/static/", "static/"), true);
  if (!embed::List("dist/app/").empty()) {
    auto files = EmbeddedFiles("/app/", "dist/app/");
    m.Handle("GET /app/", [files](httpd::ResponseWriter& w, httpd::Request& r) {
      if (r.path.starts_with("/app/assets/")) w.Headers().Set("Cache-Control", "public, max-age=31536000, immutable");
      files(w, r);
    }, true);
  }
}

}  // namespace corvanel::web
