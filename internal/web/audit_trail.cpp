// The audit trail of the web layer: one entry per significant action, with
// the acting user, the client's address and the time.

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

}  // namespace

std::int64_t requestUserID(const httpd::Request& r) {
  const store::User* u = auth::User(r);
  return u ? u->ID : 0;
}

httpd::Request& loginAuditRequest(httpd::Request& r, std::optional<store::User> user) {
  r.SetValue(std::make_shared<auditIdentity>(auditIdentity{std::move(user)}));
  return r;
}

std::optional<store::User> loginSubject(auth::Service& accounts, std::string_view email) {
  try {
    return accounts.Users().UserByEmail(email);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<store::User> Server::loginSubject(std::string_view email) const {
  return web::loginSubject(*auth, email);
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
    audit::Logger(*auditStore, env.now).Record(std::move(e));
  } catch (const std::exception& ex) {
    logAt(logging::Level::Error, "Falha ao registrar auditoria",
          {{"error", ex.what()}, {"ip", clientIP(r)}, {"user_id", uid}});
  }
}

}  // namespace corvanel::web
