// The route table and its per-route wrappers: access checks, the login
// limiter, the media lock, the CSRF check and the route adapter (courier
// restrictions, token tenancy, audit of mutations).

#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "embed/embed.h"
#include "httpd/files.h"
#include "httpd/mux.h"
#include "medialock/medialock.h"
#include "uploads/uploads.h"
#include "web/backup_state.h"
#include "web/core_routes.h"
#include "web/response_log.h"
#include "web/responses.h"
#include "web/server.h"
#include "web/setup_pages.h"
#include "web/streams.h"
#include "web/webhooks_module.h"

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
      release = medialock::Acquire(medialock::Context{r.cancel}, s.uploads->Dir());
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

std::vector<route>& builtinRoutes() {
  static std::vector<route> table = [] {
    std::vector<route> t;
    t.push_back({"GET", "/healthz", std::string(AccessPublic),
                 [](Server&, httpd::ResponseWriter& w, httpd::Request& r) { health(w, r); }});
    t.push_back({"GET", "/api/health", std::string(AccessPublic), [](Server& s, httpd::ResponseWriter& w,
                                                                      httpd::Request& r) {
                   HealthProbes p;
                   if (s.healthStore) {
                     p.db = [&s](std::stop_token, std::chrono::steady_clock::time_point) { s.healthStore->CheckHealth(); };
                   }
                   p.dbPath = s.config.DB;
                   p.diskFree = s.diskFree;
                   p.signedIn = [&s](httpd::Request& req) -> nlohmann::json {
                     if (!auth::User(req)) return nullptr;
                     auto [remoteBlock, backupBlock] = backupHealth(s);
                     return nlohmann::json{{"version", s.config.Version},
                                           {"remote", std::move(remoteBlock)},
                                           {"backup", std::move(backupBlock)},
                                           {"webhooks", webhookHealth(s, auth::User(req)->EstablishmentID)}};
                   };
                   healthJSON(p, w, r);
                 }});
    t.push_back({"GET", "/uploads/{est}/{file}", std::string(AccessPublic),
                 [](Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
                   std::optional<std::int64_t> est;
                   if (const store::User* u = auth::User(r)) est = u->EstablishmentID;
                   serveUpload(*s.uploads, est, w, r);
                 }});
    t.push_back({"GET", "/api/events", std::string(AccessUser), staffEvents});
    return t;
  }();
  return table;
}

std::vector<route>& featureRoutes() {
  static std::vector<route> table;
  return table;
}

std::vector<route> routeTable() {
  std::vector<route> all = builtinRoutes();
  const auto& extra = featureRoutes();
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

bool courierRouteAllowed(const route& rt, const httpd::Request& r) {
  static const char* const allowed[] = {
      "/logout",
      "/painel/minha-senha",
      "/painel/sessoes/encerrar",
      "/painel/pedidos-web/entregas",
      "/api/pedidos-web/entregas",
      "/api/pedidos-web/entregas/eventos",
      "/api/pedidos-web/entregas/avisos/dispensar",
      "/api/pedidos-web/entregas/avisos/{id}/dispensar",
      "/api/pedidos-web/entregas/ifood/{id}/entregue",
  };
  for (const char* p : allowed) {
    if (rt.pattern == p) return true;
  }
  return rt.pattern == "/api/pedidos-web/{id}/{action}" && r.PathValue("action") == "entregue";
}

std::optional<std::int64_t> Server::tokenEstablishment(std::string_view, std::string_view) {
  // The kitchen-display, TV and table token lookups belong to the orders,
  // TV and call services; until they are part of the server no token names
  // an establishment, so a signed-in user is kept out of every token route.
  return std::nullopt;
}

bool Server::tenantToken(httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  if (!u) return true;
  const std::string tok = r.PathValue("token");
  if (tok.empty()) return true;
  std::optional<std::int64_t> owner;
  try {
    owner = tokenEstablishment(r.path, tok);
  } catch (const std::exception&) {
    owner.reset();  // a failed lookup counts as no establishment
  }
  if (owner && *owner == u->EstablishmentID) return true;
  httpd::NotFound(w, r);
  return false;
}

void Server::routes(httpd::ServeMux& m) {
  loginIP->rejected = [this](httpd::Request& r) { audit(r, "login_failed", "", "Limite de tentativas por IP."); };

  for (const route& rt : routeTable()) {
    // The route adapter: request-log identity, courier restrictions, token
    // tenancy and the audit of mutations.
    httpd::Handler h = [this, rt](httpd::ResponseWriter& w, httpd::Request& r) {
      const store::User* u = auth::User(r);
      if (auto* id = r.Value<requestLogIdentity>()) id->UserID = u ? u->ID : 0;
      if (u && u->Role == store::RoleCourier && rt.access != AccessPublic && !courierRouteAllowed(rt, r)) {
        if (r.path.starts_with("/api/")) {
          jsonError(w, 403, "Acesso negado.");
        } else {
          httpd::Error(w, "Acesso negado.", 403);
        }
        return;
      }
      if (!tenantToken(w, r)) return;
      std::string action = mutationAction(rt.method, rt.pattern);
      if (action.empty()) return rt.handler(*this, w, r);

      responseLog rl(w);
      rt.handler(*this, rl, r);
      if (rl.status < 200 || rl.status >= 400) return;
      if (r.FormValue("action") == "delete" &&
          (action == "button.update" || action == "network.update" || action == "sector.update" ||
           action == "station.update")) {
        action = action.substr(0, action.size() - 7) + ".delete";
      }
      std::string target = rt.pattern;
      ReplaceAll(target, "{id}", r.PathValue("id"));
      audit(r, action, target, "");
    };

    const bool post = rt.method == "POST";
    if (post && rt.access != AccessPublic) {
      h = auth::CSRF(std::move(h));
      // The menu upload limits of the menu catalogue go here, around the
      // CSRF check of "/admin/cardapio/itens…" and
      // "/admin/configuracoes/identidade".
    }
    if (post && (rt.pattern.starts_with("/admin/cardapio") || rt.pattern == "/admin/configuracoes/identidade")) {
      h = MediaMutation(*this, std::move(h));
    }
    if (post && (rt.pattern == "/login" || rt.pattern == "/setup")) h = loginIP->wrap(std::move(h));
    if (rt.access == AccessUser) {
      h = auth::RequireUser(std::move(h));
    } else if (rt.access == AccessAdmin) {
      h = auth::RequireAnyRole({std::string(store::RoleAdmin)})(std::move(h));
    }
    m.Handle(rt.method + " " + rt.pattern, std::move(h));
  }
}

void Server::rootEntries(httpd::ServeMux& m) {
  m.Handle("GET /{$}", [this](httpd::ResponseWriter& w, httpd::Request& r) {
    if (redirectSetup(*this, w, r)) return;  // no user yet: first-run setup
    const store::User* u = auth::User(r);
    std::string target = "/painel";
    if (!u) {
      target = "/login";
    } else if (u->Role == store::RoleCourier) {
      target = "/painel/pedidos-web/entregas";
    } else if (u->Role == store::RoleAdmin || u->Role == store::RoleManager) {
      target = "/admin";
    }
    httpd::Redirect(w, r, target, 303);
  });
  m.Handle("GET /", [this](httpd::ResponseWriter& w, httpd::Request& r) {
    render(w, r, 404, "error", "Página não encontrada", "A página solicitada não está disponível.");
  });
  m.Handle("GET /static/", EmbeddedFiles("/static/", "static/"));
  if (!embed::List("dist/app/").empty()) {
    auto files = EmbeddedFiles("/app/", "dist/app/");
    m.Handle("GET /app/", [files](httpd::ResponseWriter& w, httpd::Request& r) {
      if (r.path.starts_with("/app/assets/")) w.Headers().Set("Cache-Control", "public, max-age=31536000, immutable");
      files(w, r);
    });
  }
}

}  // namespace corvanel::web
