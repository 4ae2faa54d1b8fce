// The audit trail of the web layer: one entry per significant action, with
// the acting user, the client's address and the time; the action names of
// mutating admin routes.

#include "audit/audit.h"
#include "auth/middleware.h"
#include "web/server.h"

namespace corvanel::web {
namespace {

// The user a login handler names as the actor of a failed or completed login
// (or nobody), in place of the signed-in user.
struct auditIdentity {
  std::optional<store::User> user;
};

bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// create, update or delete of a resource, by the pattern's form.
std::string ResourceAction(std::string_view resource, std::string_view pattern) {
  std::string out(resource);
  if (pattern.ends_with("/excluir")) return out + ".delete";
  if (!Contains(pattern, "{id}")) return out + ".create";
  return out + ".update";
}

}  // namespace

std::int64_t requestUserID(const httpd::Request& r) {
  const store::User* u = auth::User(r);
  return u ? u->ID : 0;
}

httpd::Request& loginAuditRequest(httpd::Request& r, std::optional<store::User> user) {
  r.SetValue(std::make_shared<auditIdentity>(auditIdentity{std::move(user)}));
  return r;
}

std::string mutationAction(std::string_view method, std::string_view pattern) {
  if (pattern.ends_with("/sessoes/encerrar") || pattern == "/admin/equipe/{id}") return {};
  if (method != "POST") return {};
  if (pattern == "/api/calls/{id}/reopen") return "call.reopen";
  if (pattern == "/api/calls/{id}/release") return "call.release";
  if (!pattern.starts_with("/admin/") || pattern.ends_with("/minha-senha")) return {};
  if (Contains(pattern, "/backup/")) return "backup.now";
  if (Contains(pattern, "/equipe")) {
    if (pattern.ends_with("/excluir")) return "staff.delete";
    if (pattern.ends_with("/senha")) return "staff.password";
    if (pattern.ends_with("/pin")) return "staff.pin";
    if (!Contains(pattern, "{id}")) return "staff.create";
    return "staff.update";
  }
  if (Contains(pattern, "/mesas")) {
    if (pattern.ends_with("/excluir")) return "table.delete";
    if (pattern.ends_with("/token")) return "table.token";
    if (pattern.ends_with("/lote")) return "table.batch";
    if (!Contains(pattern, "{id}")) return "table.create";
    return "table.update";
  }
  if (pattern == "/admin/estabelecimento/tv") return "tv.token";
  std::map<std::string, std::string, std::less<>> words = {
      {"botoes", "button"},     {"redes", "network"},          {"setores", "sector"},
      {"estacoes", "station"},  {"categorias", "menu.category"}, {"itens", "menu.item"},
  };
  for (const auto& [word, resource] : auditResources()) words[word] = resource;
  for (const auto& [word, resource] : words) {
    if (Contains(pattern, "/" + word)) return ResourceAction(resource, pattern);
  }
  if (pattern.ends_with("/fuso")) return "settings.timezone";
  return "settings.update";
}

std::optional<store::User> Server::loginSubject(std::string_view email) const {
  try {
    return auth->Users().UserByEmail(email);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Server::audit(const httpd::Request& r, std::string_view action, std::string_view target,
                   std::string_view detail) {
  std::optional<store::User> user;
  if (const auditIdentity* named = r.Value<auditIdentity>()) {
    user = named->user;
  } else if (const store::User* u = auth::User(r)) {
    user = *u;
  }
  audit::Entry e;
  e.Action = std::string(action);
  e.Target = std::string(target);
  e.Detail = std::string(detail);
  e.IP = clientIP(r);
  if (user) {
    e.EstablishmentID = user->EstablishmentID;
    if (user->ID > 0) e.UserID = user->ID;
    e.UserName = user->Name;
  }
  const std::int64_t uid = user ? user->ID : 0;
  if (action == "login_failed") {
    logAt(logging::Level::Warn, "Falha de autenticação", {{"action", e.Action}, {"ip", e.IP}, {"user_id", uid}});
  } else {
    logAt(logging::Level::Info, "Auditoria", {{"action", e.Action}, {"ip", e.IP}, {"user_id", uid}});
  }
  if (!auditStore) {
    logAt(logging::Level::Warn, "Auditoria indisponível", {{"ip", e.IP}, {"user_id", uid}});
    return;
  }
  try {
    audit::Logger(*auditStore).Record(std::move(e));
  } catch (const std::exception& ex) {
    logAt(logging::Level::Error, "Falha ao registrar auditoria",
          {{"error", ex.what()}, {"ip", clientIP(r)}, {"user_id", uid}});
  }
}

}  // namespace corvanel::web
