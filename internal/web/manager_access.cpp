// The manager access level: the start-up rewrite that lowers a fixed set of
// administrator pages to managers, the wrapper every manager route carries,
// and the chain step that checks the level by the matched route before any
// route code runs (and limits the two spreadsheet-import uploads).

#include "auth/middleware.h"
#include "httpd/mux.h"
#include "web/features.h"
#include "web/server.h"

namespace corvanel::web {
namespace {

constexpr std::int64_t kImportLimit = 2097152;  // 2 MiB

const std::vector<std::string>& ManagerRoles() {
  static const std::vector<std::string> roles = {std::string(store::RoleAdmin), std::string(store::RoleManager)};
  return roles;
}

// Whether a built-in record is lowered to the manager level.
bool Lowered(std::string_view pattern) {
  if (pattern == "/admin" || pattern == "/admin/minha-senha") return true;
  for (const char* prefix : {"/admin/mesas", "/admin/cardapio", "/admin/relatorios", "/admin/setores", "/admin/botoes",
                             "/admin/ajuda"}) {
    if (pattern.starts_with(prefix)) return true;
  }
  return false;
}

// Runs the rest of the request inside the upload limit of the imports: the
// body is limited to 2 MiB and a multipart body is parsed at once; its
// temporary files are removed on every way out.
httpd::Handler UploadLimit(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    r.body.Limit(kImportLimit);
    struct Cleanup {
      httpd::Request& r;
      ~Cleanup() {
        if (httpd::MultipartForm* f = r.Multipart()) f->RemoveAll();
      }
    } cleanup{r};
    if (std::string_view(r.header.Get("Content-Type")).starts_with("multipart/form-data")) {
      try {
        r.ParseMultipartForm(kImportLimit);
      } catch (const std::exception&) {
        httpd::Error(w, "Arquivo ou formulário muito grande ou inválido.", 400);
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace

RouteHandler managerHandler(RouteHandler h) {
  return [h = std::move(h)](Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
    auth::RequireAnyRole(ManagerRoles())([&](httpd::ResponseWriter& w2, httpd::Request& r2) { h(s, w2, r2); })(w, r);
  };
}

void registerManagerUpgrade() {
  for (route& rt : builtinRoutes()) {
    if (!Lowered(rt.pattern)) continue;
    rt.access = std::string(AccessManager);
    rt.handler = managerHandler(std::move(rt.handler));
  }
  // The menu import (page, upload and two templates) and the report export
  // as a spreadsheet are appended here as manager records when the menu and
  // report features are part of the server.
}

httpd::Handler Server::managerAccess(const httpd::ServeMux& m,
                                     std::shared_ptr<const std::map<std::string, std::string, std::less<>>> access,
                                     httpd::Handler next) {
  httpd::Handler upload = UploadLimit(next);
  auto requireManager = auth::RequireAnyRole(ManagerRoles());
  httpd::Handler managerPlain = requireManager(next);
  httpd::Handler managerUpload = requireManager(upload);
  return [&m, access = std::move(access), next = std::move(next), upload = std::move(upload),
          managerPlain = std::move(managerPlain), managerUpload = std::move(managerUpload)](
             httpd::ResponseWriter& w, httpd::Request& r) {
    const std::string pattern = m.Lookup(r).pattern;
    const bool import = pattern == "POST /admin/cardapio/importar" || pattern == "POST /admin/traducoes/importar";
    bool manager = false;
    if (!pattern.empty()) {
      auto it = access->find(pattern);
      manager = it != access->end() && it->second == AccessManager;
    }
    if (manager) return (import ? managerUpload : managerPlain)(w, r);
    (import ? upload : next)(w, r);
  };
}

}  // namespace corvanel::web
