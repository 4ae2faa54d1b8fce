#pragma once
// The administrator's side of two-step verification: resetting another
// person's verification (lost phone and codes) from the staff list, and the
// establishment's access policy with the two retention periods, saved from
// the security tab of the settings page. Turning the policy on ends the event
// streams of every administrator and manager who has not enrolled, so that
// the enrolment gate takes effect at once.

#include <cstdint>
#include <functional>
#include <string_view>

#include "httpd/http.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::twostep {

struct twoStepAdminContext;

// POST /admin/equipe/{id}/2fa: removes the person's enrolment, recovery codes,
// challenges, sessions and TV device sessions; clears their second-factor
// limits, publishes session_revoked, audits "totp.reset" and redirects (303)
// to /admin/equipe with "?ok=2fa-redefinida" ("2fa-inativa" when there was
// nothing to reset). One's own id: 400 "Para a sua própria conta, use Minha
// senha."; a person not in the establishment or archived: 404; without the
// two-step store: 404.
void staffTOTPReset(const twoStepAdminContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/configuracoes/acesso (require_totp, audit_retention_months,
// orders_retention_months): saves the policy and the retention months (0 to
// 120) and redirects (303) to "/admin/configuracoes?aba=seguranca&ok=salvo".
// Turning the policy on needs the administrator's own enrolment. Refusals
// show the settings page's security tab with status 400 and the message.
void settingsAccess(const twoStepAdminContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// Appends the two-step reset of the staff list and the access policy form
// (twostep_admin.cpp).
void registerTwoStepAdmin(Registrar& r);

}  // namespace corvanel::web::twostep
