#pragma once
// The satisfaction survey module: guests answer a short survey from the
// table's QR page, an eligible response takes part in a prize draw that
// issues a voucher, staff redeem vouchers, and survey customers (guests who
// left a phone with consent) get a birthday voucher in their birthday month.
// The store side is the survey area (store/survey.h, st.survey).
//
// What it registers:
// - the guest's survey (survey_guest.cpp), GET and POST /p/{token}/avaliar,
//   public, under the "/p/" path rule (HTTPS only, the token kept out of the
//   request log) with the guest scripts and footer. The form carries a token
//   signed with this module's form key (surveyFormKey: 32 bytes from
//   OpenSSL's generator, drawn once per process and never stored; its
//   nonces from the environment's random source), so a form is good for one
//   hour, one table, one device cookie and one process. The
//   submission passes the guest limiters (per address, and 12 a minute per
//   table), the chain's cross-origin check and the page's own origin rule,
//   a 32 KiB body, the form token, then the store, which records it under
//   the token's nonce so a repeated post answers the first result. Audited
//   as "survey.response" with the response id and the client's address,
//   without a user; never the phone or the answers. The result page mounts
//   the SurveyReveal island (guest bundle) over the voucher panel, which
//   stays visible without scripts.
// - the admin pages (admin only): /admin/pesquisa with its tabs (metrics and
//   their JSON feed, which the SurveyMetrics island polls every 20 s;
//   questions; prizes and rules; redemption) and /admin/clientes with its
//   filters, deletion and CSV export (survey_admin.cpp,
//   survey_customers.cpp; the customer accounts' section of /admin/clientes
//   comes through the point customersAccountSection). The question and
//   prize forms reopen their dialogs ("#modal-pergunta", "#modal-premio")
//   after a refusal; deletions are confirmed by the ConfirmDelete island, a
//   <details> with the posting form without scripts. Two side-menu entries,
//   for administrators.
// - the table page's "survey" buttons (the calls' point tablePageButtons):
//   shown while the survey is on, linked to the guest's survey. Buttons are
//   switched on on the settings' "Botões" page; the survey admin page says
//   when the survey is on without an active survey button.
// - the birthday gifts as an hour-start job of the maintenance loop (phase
//   10), run at start and every hour with the loop's time. The store gives
//   each establishment's gifts apart and logs an establishment that fails;
//   the job throws only when the establishments cannot be listed, which the
//   loop logs as "Falha nos presentes de aniversário" and which holds the
//   daily retention back to the next hour.

#include <functional>
#include <nlohmann/json_fwd.hpp>

#include "httpd/http.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::survey {

// The customers page's section of customer accounts (/admin/clientes), given
// by the feature that owns the accounts through the point
// customersAccountSection.
struct CustomerAccountsSection {
  // The section's view for the request, placed under "Accounts" in the page
  // data. Unset: the page has no such section.
  std::function<nlohmann::json(httpd::Request&)> view;
};
struct customersAccountSection {
  using Value = CustomerAccountsSection;
};

// Registers the guest's survey, the survey admin and customers pages, and
// the hourly birthday gifts.
void registerSurvey(Registrar& r);

}  // namespace corvanel::web::survey
