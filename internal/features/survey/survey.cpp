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

#include "features/survey/survey.h"

#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "env/env.h"
#include "features/calls/calls.h"
#include "features/survey/survey_internal.h"
#include "store/areas.h"
#include "store/errors.h"
#include "store/store_store.h"
#include "store/survey.h"
#include "web/core.h"
#include "web/module.h"

namespace corvanel::web::survey {

namespace {

// The form key's bytes: from OpenSSL, as every secret key of the program.
void surveyKeyBytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("survey form key: RAND_bytes failed");
  }
}

}  // namespace

void registerSurvey(Registrar& r) {
  Core& core = r.Core();
  auto& c = r.Own(std::unique_ptr<surveyContext>(new surveyContext{
      .core = core,
      .survey = r.Stores().survey,
      .birthdays = r.Stores().birthdays,
      .establishments = r.Stores().establishments,
      .buttons = r.Stores().buttons,
      .calls = core.Service<corvanel::calls::Service>(),
      .surveyClient = [&core](httpd::ResponseWriter& w,
                              const httpd::Request& req) { return core.surveyClient(w, req); },
      .surveyCookie = [&core](const httpd::Request& req) { return core.surveyCookie(req); },
      .formKey = {surveyKeyBytes, core.Env().random},
  }));

  // The table page's survey buttons: shown while the survey is on (an
  // establishment without survey settings has it off), linked to the
  // guest's survey.
  r.Extend<calls::tablePageButtons>(
      10, calls::tableButtonKind{.kind = "survey",
                          .shown =
                              [&c](std::int64_t est) {
                                try {
                                  return c.survey.SurveySettings(est).Enabled;
                                } catch (const store::NotFound&) {
                                  return false;
                                }
                              },
                          .path = [](std::string_view token) { return "/p/" + std::string(token) + "/avaliar"; }});

  r.Extend<hourStartJobs>(
      10, hourStartJob{.job = [&c](std::stop_token,
                                   std::chrono::system_clock::time_point at) { c.birthdays.MaintainBirthdays(at); },
                       .failure = "Falha nos presentes de aniversário"});

  // The guest's survey.
  const ErrorTable& storeErrors = core.StoreErrors();
  r.Path({.prefix = "/p/", .httpsOnly = true, .redactLog = true});
  r.GuestPages({.Prefix = "/p/", .ClientAssets = true, .Footer = true});
  r.Route("GET", "/p/{token}/avaliar", AccessPublic, handlerOf(c, surveyPage, storeErrors));
  r.Route("POST", "/p/{token}/avaliar", AccessPublic, handlerOf(c, surveySubmit, r.Errors(surveySubmitErrors(c))))
      .policy.formLimit = 32768;
  r.Page("public/survey");
  r.Page("public/survey_result");

  // The administrators' pages.
  const ErrorTable& formErrors = r.Errors(surveyFormErrors(c));
  const ErrorTable& redeemErrors = r.Errors(surveyRedeemErrors(c));
  r.MenuEntry({.Label = "Pesquisa & fidelidade",
               .Path = "/admin/pesquisa",
               .Icon = "gift",
               .Hint = "Configure pesquisas e recompensas",
               .Order = 120,
               .Roles = views::MenuRoles::Admins,
               .Prefix = true});
  r.MenuEntry({.Label = "Clientes",
               .Path = "/admin/clientes",
               .Icon = "person",
               .Hint = "Consulte os cadastros de clientes",
               .Order = 130,
               .Roles = views::MenuRoles::Admins,
               .Prefix = true});
  r.Dialog({.pathWord = "/pesquisa/perguntas", .modal = "#modal-pergunta"});
  r.Dialog({.pathWord = "/pesquisa/premios", .modal = "#modal-premio"});
  r.Route("GET", "/admin/pesquisa", AccessAdmin, handlerOf(c, surveyAdmin, storeErrors));
  r.Route("GET", "/admin/pesquisa/feed", AccessAdmin, handlerOf(c, surveyFeed, storeErrors));
  r.Route("POST", "/admin/pesquisa/regras", AccessAdmin, handlerOf(c, surveyRules, formErrors));
  r.Route("POST", "/admin/pesquisa/perguntas", AccessAdmin, handlerOf(c, surveyQuestion, formErrors));
  r.Route("POST", "/admin/pesquisa/perguntas/{id}", AccessAdmin, handlerOf(c, surveyQuestion, formErrors));
  r.Route("POST", "/admin/pesquisa/premios", AccessAdmin, handlerOf(c, surveyPrize, formErrors));
  r.Route("POST", "/admin/pesquisa/premios/{id}", AccessAdmin, handlerOf(c, surveyPrize, formErrors));
  r.Route("POST", "/admin/pesquisa/resgate", AccessAdmin, handlerOf(c, surveyRedeem, redeemErrors));
  r.Route("GET", "/admin/clientes", AccessAdmin, handlerOf(c, customersPage, storeErrors));
  r.Route("GET", "/admin/clientes/export", AccessAdmin, handlerOf(c, customersExport, storeErrors));
  r.Route("POST", "/admin/clientes/{id}/excluir", AccessAdmin, handlerOf(c, customerDelete, storeErrors));
  r.Page("admin/survey");
  r.Page("admin/customers");
  r.Declare<customersAccountSection>("customers page's account section");
}

}  // namespace corvanel::web::survey
