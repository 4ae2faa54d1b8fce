// The account page "Minha senha": own password and PIN, and the ending of
// the person's other sessions.

#include "features/account/account.h"
#include "features/account/account_commands.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "auth/auth.h"
#include "auth/middleware.h"
#include "store/areas.h"
#include "web/core.h"
#include "web/streams.h"
#include "web/module.h"
#include "web/responses.h"
#include "features/signin/login.h"
#include "web/views/renderer.h"

namespace corvanel::web::account {
namespace {

using nlohmann::json;

constexpr const char* kTooMany = "Muitas tentativas. Tente novamente em 15 minutos.";

}  // namespace

// What the account page's handlers use.
struct accountContext {
  Core& core;
  auth::Service& auth;    // the own credential change, ending sessions
  signin::signInLimits& limits;   // the account limiter of the credential change
  store::UnitOfWork& work;        // commits a change before the sessions' end is announced
};

void renderAccount(Core& core, httpd::ResponseWriter& w, httpd::Request& r, int status, json data) {
  const store::User* user = auth::User(r);
  const AccountTwoStep& twoStep = core.Extension<accountTwoStep>();
  if (!data.contains("TOTP") && twoStep.view) data["TOTP"] = twoStep.view(r);
  // What the page shows by role: the PIN field for waiters; the credential
  // form posts to the page's own path, the "other devices" form to the
  // administrators' or everyone's revocation.
  data["ShowPIN"] = user && user->Role == store::RoleWaiter;
  data["FormURL"] = r.path;
  data["RevokeURL"] = user && user->Role == store::RoleAdmin ? "/admin/sessoes/encerrar" : "/painel/sessoes/encerrar";
  core.render(w, r, status, "password", "Minha senha", data);
}

void passwordPage(const accountContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string ok(r.Query().Get("ok"));
  json data{{"Saved", ok == "salvo"},
            {"SessionsRevoked", ok == "sessoes"},
            {"Flash", ok == "2fa-desativada" ? flash(r) : std::string()}};
  renderAccount(c.core, w, r, 200, std::move(data));
}

void passwordUpdate(const accountContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string action = r.PostFormValue("action");
  if (action.starts_with("totp_")) {
    if (const AccountTwoStep& twoStep = c.core.Extension<accountTwoStep>(); twoStep.action) {
      return twoStep.action(w, r, action);
    }
    return httpd::NotFound(w, r);
  }

  const store::User* user = auth::User(r);
  const store::Session* session = auth::Session(r);
  const std::string key = "password:" + std::to_string(user->ID) + "|" + c.core.clientIP(r);
  if (!c.limits.accounts.allow(key)) {
    w.Headers().Set("Retry-After", "900");
    renderAccount(c.core, w, r, 429, json{{"Error", kTooMany}});
    return;
  }

  std::optional<std::string> pin;
  if (std::string typed = r.FormValue("pin"); !typed.empty()) pin = std::move(typed);
  bool committed = false;  // what fails after the commit is no refusal of the form
  try {
    accountEndSessions(
        c.core, c.work, user->EstablishmentID, user->ID, session->TokenHash,
        [&] {
          c.auth.UpdatePassword(*user, r.FormValue("current_password"), r.FormValue("password"), pin,
                                r.FormValue("confirm_password"), session->TokenHash);
        },
        [&] {
          committed = true;
          c.limits.accounts.reset(key);
        });
  } catch (const std::exception& e) {
    if (committed) throw;
    // Every failure of the change, the store's included, is the form's 400
    // with its text; the two-step section's failures on the same route are
    // not.
    throw accountPageRefused(e.what(), 400, json{{"Error", e.what()}});
  }

  c.core.audit(r, "self.credentials", "", "");
  httpd::Redirect(w, r, r.path + "?ok=salvo", 303);
}

void revokeOtherSessions(const accountContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* user = auth::User(r);
  const store::Session* session = auth::Session(r);
  accountEndSessions(
      c.core, c.work, user->EstablishmentID, user->ID, session->TokenHash,
      [&] { c.auth.Sessions().RevokeOtherSessions(user->ID, session->TokenHash); }, [] {});
  c.core.audit(r, "session.revoke_all", "", "");
  const char* page = user->Role == store::RoleAdmin ? "/admin/minha-senha" : "/painel/minha-senha";
  httpd::Redirect(w, r, std::string(page) + "?ok=sessoes", 303);
}

void registerAccount(Registrar& r) {
  r.Declare<accountTwoStep>("account page's two-step section");
  r.PasswordPages("/admin/minha-senha", "/painel/minha-senha");
  r.Needs<signin::signInLimits>("sign-in limiters");
  Core& s = r.Core();
  const accountContext& c =
      r.Own(std::make_unique<accountContext>(accountContext{
          .core = s, .auth = r.Accounts(), .limits = signin::signInLimitsOf(s), .work = r.Stores().work}));
  const ErrorTable& posted = r.Errors({ErrorTable::On<accountPageRefused>(
      [&s](httpd::ResponseWriter& w, httpd::Request& req, const accountPageRefused& e) {
        if (e.noStore) w.Headers().Set("Cache-Control", "no-store");
        renderAccount(s, w, req, e.status, e.data);
      })});
  r.Route("GET", "/admin/minha-senha", AccessManager, handlerOf(c, passwordPage, r.Core().StoreErrors()));
  r.Route("POST", "/admin/minha-senha", AccessManager, handlerOf(c, passwordUpdate, posted));
  r.Route("GET", "/painel/minha-senha", AccessUser, handlerOf(c, passwordPage, r.Core().StoreErrors())).policy.courier =
      true;
  r.Route("POST", "/painel/minha-senha", AccessUser, handlerOf(c, passwordUpdate, posted))
      .policy.courier = true;
  r.Route("POST", "/admin/sessoes/encerrar", AccessAdmin, handlerOf(c, revokeOtherSessions, r.Core().StoreErrors()));
  r.Route("POST", "/painel/sessoes/encerrar", AccessUser, handlerOf(c, revokeOtherSessions, r.Core().StoreErrors()))
      .policy.courier = true;
  r.Page("password");
}

}  // namespace corvanel::web::account
