// Two-step administration: an administrator's reset of another person's
// verification and the establishment's access policy.

#include "features/twostep/twostep_admin.h"

#include <set>
#include <string>

#include "auth/middleware.h"
#include "config/values.h"
#include "store/areas.h"
#include "store/settings.h"
#include "store/staff_users_store.h"
#include "store/store_store.h"
#include "store/totp_store.h"
#include "features/account/account.h"
#include "web/core.h"
#include "web/module.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "features/signin/login.h"
#include "features/shared/admin_shared.h"
#include "features/signin/twostep.h"

namespace corvanel::web::twostep {

// What the two-step administration's handlers use.
struct twoStepAdminContext {
  Core& core;
  // The very object that ops.state() returns, not a copy, so a limit cleared here is cleared for
  // everyone who shares it. Its store may be null, which staffTOTPReset checks before anything
  // else.
  signin::totpState& state;
  const signin::twoStep& ops;              // the enrolled people
  store::EstablishmentStore& est;  // the access policy and retention months
  store::StaffUserStore& staff;    // the people whose streams the policy ends
  signin::signInLimits& limits;            // the second-factor limits a reset clears
};

void closeUnenrolledStreams(const twoStepAdminContext& c, const httpd::Request& r, std::int64_t establishmentID);

namespace {

constexpr const char* kRetention = "Informe a retenção em meses, de 0 a 120. Zero guarda para sempre.";
constexpr const char* kEnrolFirst =
    "Ative primeiro a sua verificação em duas etapas, em Minha senha. Depois volte para exigir da equipe.";

// A retention period: a decimal integer from 0 to 120.
std::optional<std::int64_t> Months(std::string_view text) {
  // Text that does not parse and a number out of range end in the same empty result, so callers
  // have one refusal to handle: "abc", "-1" and "121" are refused, "0" and "120" pass.
  auto n = config::ParseInt64(text);
  if (!n || *n < 0 || *n > 120) return std::nullopt;
  return n;
}

void SecurityTabError(const twoStepAdminContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                      std::string_view message) {
  // Another module may supply a page that shows the message inside its "seguranca" tab; without
  // that extension the message goes out as a plain 400 answer.
  if (const auto& page = c.core.Extension<shared::settingsErrorPage>()) return page(w, r, "seguranca", message);
  httpd::Error(w, message, 400);
}

}  // namespace

// The guards run first, then the store, and limits, event and audit follow only once the store
// reports a removal, so a repeated reset leaves no second trace. Nothing is caught here: what the
// store throws is left to the StoreErrors table given at registration.
void staffTOTPReset(const twoStepAdminContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!c.state.store) return httpd::NotFound(w, r);
  const store::User* admin = auth::User(r);
  const std::int64_t id = pathID(r);
  if (id == admin->ID) return httpd::Error(w, "Para a sua própria conta, use Minha senha.", 400);

  bool reset = false;
  reset = c.state.store->ResetTOTP(admin->EstablishmentID, id);
  if (!reset) return httpd::Redirect(w, r, "/admin/equipe?ok=2fa-inativa", 303);

  // The person starts again with fresh second-factor limits.
  const std::string key = "totp:" + std::to_string(id);
  // Both limiters know the person by the same key, "totp:42" for id 42. The format must match the
  // one used where attempts are counted, or these calls would clear nothing.
  c.limits.accounts.reset(key);
  c.state.daily->reset(key);
  account::publishSessionRevoked(c.core, admin->EstablishmentID, id, "");
  c.core.audit(r, "totp.reset", std::to_string(id), "por administrador");
  httpd::Redirect(w, r, "/admin/equipe?ok=2fa-redefinida", 303);
}

void settingsAccess(const twoStepAdminContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* admin = auth::User(r);
  bool wasRequired = false;
  // Read before the update, because the enrolment check, the ending of streams and the audit entry
  // all depend on the change from old to new, not on the new value alone.
  wasRequired = c.est.Settings(admin->EstablishmentID).RequireTOTP;
  // A browser leaves an unticked checkbox out of the form, so a missing field means the policy is
  // off.
  const bool required = r.FormValue("require_totp") == "on";
  const auto auditMonths = Months(r.FormValue("audit_retention_months"));
  if (!auditMonths) return SecurityTabError(c, w, r, kRetention);
  const auto ordersMonths = Months(r.FormValue("orders_retention_months"));
  if (!ordersMonths) return SecurityTabError(c, w, r, kRetention);

  // Only turning the policy on asks for the administrator's own enrolment,
  // so that nobody demands of the team what they have not done themselves.
  if (required && !wasRequired) {
    if (!c.ops.totpStatus(*admin).Enrolled) return SecurityTabError(c, w, r, kEnrolFirst);
  }

  // The callback changes three fields of the stored record in place, so settings that this form
  // does not carry keep their values.
  c.est.UpdateSettings(admin->EstablishmentID, [&](store::Settings& settings) {
    settings.RequireTOTP = required;
    settings.AuditRetentionMonths = *auditMonths;
    settings.OrdersRetentionMonths = *ordersMonths;
  });

  if (required != wasRequired) {
    if (required) closeUnenrolledStreams(c, r, admin->EstablishmentID);
    c.core.audit(r, "totp.policy", "", required ? "exigida de administradores e gerentes" : "opcional");
  }
  httpd::Redirect(w, r, "/admin/configuracoes?aba=seguranca&ok=salvo", 303);
}

void closeUnenrolledStreams(const twoStepAdminContext& c, const httpd::Request& r, std::int64_t establishmentID) {
  std::vector<store::User> staff;
  // The policy is already saved at this point, so a failure to list the staff is logged and goes
  // no further: the request still reaches its audit entry and redirect.
  try {
    staff = c.staff.Users(establishmentID);
  } catch (const std::exception& e) {
    c.core.logAt(logging::Level::Error, "Falha ao listar a equipe para aplicar a exigência de duas etapas",
                 {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", requestUserID(r)}});
    return;
  }
  const std::set<std::int64_t> enrolled = c.ops.totpUsers(r);
  for (const store::User& u : staff) {
    // Both conditions must hold: an enrolled manager keeps the stream, and so does a person whose
    // role the policy does not cover.
    if (signin::totpEligible(&u) && !enrolled.contains(u.ID)) account::publishSessionRevoked(c.core, establishmentID, u.ID, "");
  }
}

void registerTwoStepAdmin(Registrar& r) {
  r.Needs<signin::twoStep>("two-step verification");
  r.Needs<signin::signInLimits>("sign-in limiters");
  Core& s = r.Core();
  const signin::twoStep& ops = s.Service<signin::twoStep>();
  // The registrar owns the context because the handlers keep using it by reference long after this
  // function has returned.
  const twoStepAdminContext& c = r.Own(std::make_unique<twoStepAdminContext>(twoStepAdminContext{
      .core = s,
      .state = ops.state(),
      .ops = ops,
      .est = r.Stores().establishments,
      .staff = r.Stores().staff,
      .limits = s.Service<signin::signInLimits>(),
  }));
  r.Route("POST", "/admin/equipe/{id}/2fa", AccessAdmin, handlerOf(c, staffTOTPReset, r.Core().StoreErrors()))
      .policy.audit = "staff.update";
  r.Route("POST", "/admin/configuracoes/acesso", AccessAdmin, handlerOf(c, settingsAccess, r.Core().StoreErrors()))
      .policy.audit = "settings.update";
}

}  // namespace corvanel::web::twostep
