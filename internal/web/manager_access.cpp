// The manager access level: the start-up rewrite that lowers a fixed set of
// administrator pages to managers, the wrapper every manager route carries,
// and the chain step that checks the level by the matched route before any
// route code runs (and limits the two spreadsheet-import uploads).

#include "auth/middleware.h"
#include "httpd/mux.h"
#include "web/server.h"

namespace corvanel::web {
namespace {


const std::vector<std::string>& ManagerRoles() {
  static const std::vector<std::string> roles = {std::string(store::RoleAdmin), std::string(store::RoleManager)};
  return roles;
}

// Runs the rest of the request inside a spreadsheet upload's limit: the body
// is limited to `limit` bytes and a multipart body is parsed at once; its
// temporary files are removed on every way out.
httpd::Handler UploadLimit(std::int64_t limit, httpd::Handler next) {
  return [limit, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    r.body.Limit(limit);
    struct Cleanup {
      httpd::Request& r;
      ~Cleanup() {
        if (httpd::MultipartForm* f = r.Multipart()) f->RemoveAll();
      }
    } cleanup{r};
    if (r.header.Get("Content-Type").starts_with("multipart/form-data")) {
      try {
        r.ParseMultipartForm(limit);
      } catch (const std::exception&) {
        httpd::Error(w, "Arquivo ou formulário muito grande ou inválido.", 400);
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace

Core::matchedRoute Server::routeOf(const httpd::Request& r) const {
  if (!mux || !routeAccess) return {};
  const std::string_view key = mux->PatternOf(r);
  auto level = routeAccess->find(key);
  if (level == routeAccess->end()) return {key, {}};
  return {key, level->second};
}

RouteHandler managerHandler(RouteHandler h) {
  return auth::RequireAnyRole(ManagerRoles())(std::move(h));
}

httpd::Handler Server::managerAccess(const httpd::ServeMux& m,
                                     std::shared_ptr<const std::map<std::string, std::string, std::less<>>> access,
                                     std::shared_ptr<const std::map<std::string, std::int64_t, std::less<>>> uploads,
                                     httpd::Handler next) {
  // One wrapped handler per route key that needs one: the manager check, the
  // upload limit, or both.
  auto wrapped = std::make_shared<std::map<std::string, httpd::Handler, std::less<>>>();
  auto requireManager = auth::RequireAnyRole(ManagerRoles());
  for (const auto& [key, level] : *access) {
    auto up = uploads->find(key);
    const bool manager = level == AccessManager;
    if (!manager && up == uploads->end()) continue;
    httpd::Handler h = up == uploads->end() ? next : UploadLimit(up->second, next);
    (*wrapped)[key] = manager ? requireManager(std::move(h)) : std::move(h);
  }
  return [&m, wrapped = std::move(wrapped), next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!wrapped->empty()) {
      const std::string_view pattern = m.PatternOf(r);
      if (!pattern.empty()) {
        if (auto it = wrapped->find(pattern); it != wrapped->end()) return it->second(w, r);
      }
    }
    next(w, r);
  };
}

}  // namespace corvanel::web
