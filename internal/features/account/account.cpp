// The account page "Minha senha": own password and PIN, and the ending of
// the person's other sessions.

#include "features/account/account.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "auth/middleware.h"
#include "events/bus.h"
#include "web/streams.h"
#include "web/module.h"
#include "web/responses.h"
#include "features/signin/login.h"
#include "web/server.h"
#include "web/views/renderer.h"

namespace corvanel::web {
namespace {

using nlohmann::json;

constexpr const char* kTooMany = "Muitas tentativas. Tente novamente em 15 minutos.";

}  // namespace

void publishSessionRevoked(Server& s, std::int64_t establishmentID, std::int64_t userID,
                           std::string exceptSessionHash) {
  if (!s.hub) return;
  s.bus->Publish(SessionsRevoked{
      .establishmentID = establishmentID, .userID = userID, .exceptSessionHash = std::move(exceptSessionHash)});
}

void renderAccount(Server& s, httpd::ResponseWriter& w, httpd::Request& r, int status, json data) {
  const store::User* user = auth::User(r);
  const AccountTwoStep& twoStep = s.Extension<accountTwoStep>();
  if (!data.contains("TOTP") && twoStep.view) data["TOTP"] = twoStep.view(s, r);
  // What the page shows by role: the PIN field for waiters; the credential
  // form posts to the page's own path, the "other devices" form to the
  // administrators' or everyone's revocation.
  data["ShowPIN"] = user && user->Role == store::RoleWaiter;
  data["FormURL"] = r.path;
  data["RevokeURL"] = user && user->Role == store::RoleAdmin ? "/admin/sessoes/encerrar" : "/painel/sessoes/encerrar";
  s.render(w, r, status, "password", "Minha senha", data);
}

void passwordPage(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string ok(r.Query().Get("ok"));
  json data{{"Saved", ok == "salvo"},
            {"SessionsRevoked", ok == "sessoes"},
            {"Flash", ok == "2fa-desativada" ? flash(r) : std::string()}};
  renderAccount(s, w, r, 200, std::move(data));
}

void passwordUpdate(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string action = r.PostFormValue("action");
  if (action.starts_with("totp_")) {
    if (const AccountTwoStep& twoStep = s.Extension<accountTwoStep>(); twoStep.action) {
      return twoStep.action(s, w, r, action);
    }
    return httpd::NotFound(w, r);
  }

  const store::User* user = auth::User(r);
  const store::Session* session = auth::Session(r);
  const std::string key = "password:" + std::to_string(user->ID) + "|" + s.clientIP(r);
  if (!signInLimitsOf(s).accounts.allow(key)) {
    w.Headers().Set("Retry-After", "900");
    renderAccount(s, w, r, 429, json{{"Error", kTooMany}});
    return;
  }

  std::optional<std::string> pin;
  if (std::string typed = r.FormValue("pin"); !typed.empty()) pin = std::move(typed);
  try {
    s.auth->UpdatePassword(*user, r.FormValue("current_password"), r.FormValue("password"), pin,
                           r.FormValue("confirm_password"), session->TokenHash);
  } catch (const std::exception& e) {
    renderAccount(s, w, r, 400, json{{"Error", e.what()}});
    return;
  }

  signInLimitsOf(s).accounts.reset(key);
  publishSessionRevoked(s, user->EstablishmentID, user->ID, session->TokenHash);
  s.audit(r, "self.credentials", "", "");
  httpd::Redirect(w, r, r.path + "?ok=salvo", 303);
}

void revokeOtherSessions(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* user = auth::User(r);
  const store::Session* session = auth::Session(r);
  try {
    s.auth->Sessions().RevokeOtherSessions(user->ID, session->TokenHash);
  } catch (const std::exception& e) {
    s.storeError(w, r, e);
    return;
  }
  publishSessionRevoked(s, user->EstablishmentID, user->ID, session->TokenHash);
  s.audit(r, "session.revoke_all", "", "");
  const char* page = user->Role == store::RoleAdmin ? "/admin/minha-senha" : "/painel/minha-senha";
  httpd::Redirect(w, r, std::string(page) + "?ok=sessoes", 303);
}

void registerAccount(Registrar& r) {
  r.Declare<accountTwoStep>("account page's two-step section");
  r.PasswordPages("/admin/minha-senha", "/painel/minha-senha");
  r.Needs<signInLimits>("sign-in limiters");
  r.Route("GET", "/admin/minha-senha", AccessManager, passwordPage);
  r.Route("POST", "/admin/minha-senha", AccessManager, passwordUpdate);
  r.Route("GET", "/painel/minha-senha", AccessUser, passwordPage).policy.courier = true;
  r.Route("POST", "/painel/minha-senha", AccessUser, passwordUpdate).policy.courier = true;
  r.Route("POST", "/admin/sessoes/encerrar", AccessAdmin, revokeOtherSessions);
  r.Route("POST", "/painel/sessoes/encerrar", AccessUser, revokeOtherSessions).policy.courier = true;
  r.Page("password");
}

}  // namespace corvanel::web
