// The satisfaction survey module's registration (what it owns: survey.h).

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
  // RAND_bytes returns 1 on success only. Any other result has to throw, or the key would be made
  // of bytes that were never filled with random data.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("survey form key: RAND_bytes failed");
  }
}

}  // namespace

// The context is built first and handed to the registrar, because the button, the job and the
// error rules below keep references to it and run long after this function has returned. A local
// object would leave them dangling.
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
                                // Only NotFound means that the survey is off. Any other store
                                // failure leaves this callback as it is, so a broken store is not
                                // mistaken for a disabled survey.
                                try {
                                  return c.survey.SurveySettings(est).Enabled;
                                } catch (const store::NotFound&) {
                                  return false;
                                }
                              },
                          .path = [](std::string_view token) { return "/p/" + std::string(token) + "/avaliar"; }});

  // The job works with the time the loop passes in instead of reading the clock itself. It ignores
  // the stop token, so a run that has begun goes on until the store call returns.
  r.Extend<hourStartJobs>(
      10, hourStartJob{.job = [&c](std::stop_token,
                                   std::chrono::system_clock::time_point at) { c.birthdays.MaintainBirthdays(at); },
                       .failure = "Falha nos presentes de aniversário"});

  // The guest's survey.
  const ErrorTable& storeErrors = core.StoreErrors();
  r.Path({.prefix = "/p/", .httpsOnly = true, .redactLog = true});
  r.GuestPages({.Prefix = "/p/", .ClientAssets = true, .Footer = true});
  r.Route("GET", "/p/{token}/avaliar", AccessPublic, handlerOf(c, surveyPage, storeErrors));
  // Submitting has its own error table, while showing the page needs only the store's general one.
  // The body limit of 32768 bytes (32 * 1024) is set on this route alone.
  r.Route("POST", "/p/{token}/avaliar", AccessPublic, handlerOf(c, surveySubmit, r.Errors(surveySubmitErrors(c))))
      .policy.formLimit = 32768;
  r.Page("public/survey");
  r.Page("public/survey_result");

  // The administrators' pages.
  const ErrorTable& formErrors = r.Errors(surveyFormErrors(c));
  // Redemption gets a separate table because its refusals return to the redemption tab with a
  // message for each cause, whereas the editing forms return to their own tab with one common
  // message. Both tables draw the whole admin page again.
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
  // The path word is contained in the create path and in the path with an id, so one entry covers
  // a refused new question as well as a refused edit. The same holds for the prizes.
  r.Dialog({.pathWord = "/pesquisa/perguntas", .modal = "#modal-pergunta"});
  r.Dialog({.pathWord = "/pesquisa/premios", .modal = "#modal-premio"});
  r.Route("GET", "/admin/pesquisa", AccessAdmin, handlerOf(c, surveyAdmin, storeErrors));
  r.Route("GET", "/admin/pesquisa/feed", AccessAdmin, handlerOf(c, surveyFeed, storeErrors));
  r.Route("POST", "/admin/pesquisa/regras", AccessAdmin, handlerOf(c, surveyRules, formErrors));
  // Creating and changing share one handler, which takes the id from the path. Deleting and moving
  // have no routes of their own: the form's "action" field selects them. Prizes follow the same
  // pattern.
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
