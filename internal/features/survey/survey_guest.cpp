// The guest's survey at /p/{token}/avaliar: the form, signed for the table,
// the device's survey cookie and the hour it was shown, and its submission,
// which passes the rate limits, the origin, the size and the form token
// before the store records it and draws the prize. Every refusal shows the
// form again with a fresh token and what was posted.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "env/env.h"
#include "features/guest/presence.h"
#include "features/survey/survey_internal.h"
#include "netutil/url.h"
#include "store/errors.h"
#include "store/store_store.h"
#include "token/token.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/limiter.h"
#include "web/request_facts.h"
#include "web/views/format.h"

namespace corvanel::web::survey {

using nlohmann::json;

namespace {

constexpr std::int64_t kSurveyFormLimit = 32768;
constexpr const char* kFormExpired = "O formulário expirou. Abra a pesquisa novamente.";

std::int64_t unixNow(const surveyContext& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.core.Env().now().time_since_epoch()).count();
}

// The five faces of an "emoji5" question, from very unhappy to very happy.
constexpr const char* kFaces[] = {"😞", "😟", "😐", "😊", "😄"};

// One question as the form shows it, with what was posted for it.
json questionView(const store::SurveyQuestion& q, const views::FormValues& posted) {
  const std::string name = "q_" + std::to_string(q.ID);
  json choices = json::array();
  auto choice = [&](const std::string& value, const std::string& label, const std::string& face) {
    choices.push_back({{"Value", value},
                       {"Label", label},
                       {"Face", face},
                       {"ID", name + "_" + std::to_string(choices.size())},
                       {"Checked", views::SurveyChecked(posted, q.ID, value)}});
  };
  if (q.Kind == "emoji5") {
    for (int i = 1; i <= 5; ++i) choice(std::to_string(i), std::to_string(i) + " de 5", kFaces[i - 1]);
  } else if (q.Kind == "nps") {
    for (int i = 0; i <= 10; ++i) choice(std::to_string(i), std::to_string(i), "");
  } else if (q.Kind == "tags") {
    for (const std::string& c : q.Choices) choice(c, c, "");
  }
  const bool text = q.Kind != "emoji5" && q.Kind != "nps" && q.Kind != "tags";
  return {{"ID", q.ID},
          {"Name", name},
          {"Text", q.Text},
          {"Emoji", q.Kind == "emoji5"},
          {"NPS", q.Kind == "nps"},
          {"Tags", q.Kind == "tags"},
          {"Comment", text},
          {"Choices", std::move(choices)},
          {"Value", text ? views::SurveyValue(posted, name) : ""}};
}

// The posted fields as the form refills them (the form token aside).
views::FormValues postedValues(const httpd::Request& r) {
  views::FormValues out;
  for (const auto& [k, v] : r.PostForm().Pairs()) {
    if (k != "form_token") out[k].push_back(v);
  }
  return out;
}

// Renders the form (or the survey's unavailable page) for the table of the
// path token with `status` and `message`; `posted` holds what a parsed
// submission sent.
void renderSurveyPage(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
                      const std::string& message, const views::FormValues* posted) {
  const std::string tok = r.PathValue("token");
  if (!token::Valid(tok)) return httpd::NotFound(w, r);
  const store::Table table = c.calls.ActiveTable(tok);
  const store::SurveySettings settings = c.survey.SurveySettings(table.EstablishmentID);
  if (!settings.Enabled) {
    if (message.empty()) return httpd::NotFound(w, r);
    return c.core.render(w, r, status, "public/error", "Pesquisa indisponível", json(message));
  }
  const std::vector<store::SurveyQuestion> questions = c.survey.SurveyQuestions(table.EstablishmentID);
  std::string formToken;
  try {
    const std::string client = c.surveyClient(w, r);
    formToken = c.formKey.Sign(tok, client, std::to_string(unixNow(c)));
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  static const views::FormValues none;
  const views::FormValues& values = posted ? *posted : none;
  json list = json::array();
  for (const store::SurveyQuestion& q : questions) {
    if (q.Active) list.push_back(questionView(q, values));
  }
  w.Headers().Set("Cache-Control", "no-store");
  c.core.render(w, r, status, "public/survey", "Conte como foi sua visita",
                json{{"Error", message},
                     {"Questions", std::move(list)},
                     {"Table", {{"ID", table.ID}, {"Label", table.Label}}},
                     {"FormToken", formToken},
                     {"ActionURL", "/p/" + tok + "/avaliar"},
                     {"BackURL", "/m/" + tok},
                     {"Phone", views::SurveyValue(values, "phone")},
                     {"Name", views::SurveyValue(values, "name")},
                     {"Birthday", views::SurveyValue(values, "birthday")},
                     {"Consent", views::SurveyValue(values, "consent") == "on"},
                     {"AcceptsPromo", views::SurveyValue(values, "accepts_promo") == "on"}});
}

// The survey's own origin rule, after the chain's: an Origin must name this
// very host and port, and a cross-site fetch is refused.
bool sameOrigin(const httpd::Request& r) {
  if (r.header.Get("Sec-Fetch-Site") == "cross-site") return false;
  const std::string_view origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  try {
    return netutil::ParseURL(origin).Host == r.host;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ErrorTable::Rules surveySubmitErrors(const surveyContext& c) {
  return {
      ErrorTable::On<store::SurveyData>([&c](httpd::ResponseWriter& w, httpd::Request& r, const store::SurveyData&) {
        const views::FormValues posted = postedValues(r);
        renderSurveyPage(c, w, r, 422, "Revise as respostas, o WhatsApp e o consentimento para guardar o contato.",
                         &posted);
      })};
}

void surveyPage(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  renderSurveyPage(c, w, r, 200, "", nullptr);
}

void surveySubmit(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string tok = r.PathValue("token");
  if (!token::Valid(tok)) return httpd::NotFound(w, r);

  guest::guestLimits& limits = c.core.Service<guest::GuestGate>().Limits();
  if (!limits.ip.allow(c.core.clientIP(r)) || !limits.token.allow("survey:" + tok)) {
    w.Headers().Set("Retry-After", "60");
    return renderSurveyPage(c, w, r, 429, "Aguarde um minuto para enviar novamente.", nullptr);
  }
  if (!sameOrigin(r)) return renderSurveyPage(c, w, r, 403, "Origem inválida.", nullptr);
  if (!parseLimitedForm(r, kSurveyFormLimit)) return renderSurveyPage(c, w, r, 422, "Formulário inválido.", nullptr);
  const views::FormValues posted = postedValues(r);

  const std::optional<auth::Cookie> cookie = c.surveyCookie(r);
  const std::string formToken(r.PostForm().Get("form_token"));
  if (!cookie || !token::Valid(cookie->Value) || !c.formKey.Valid(formToken, tok, cookie->Value, unixNow(c))) {
    return renderSurveyPage(c, w, r, 422, kFormExpired, &posted);
  }
  const store::Table table = c.calls.ActiveTable(tok);

  surveyPosted form = readSurveyForm(r.PostForm());
  if (!form.error.empty()) return renderSurveyPage(c, w, r, 422, form.error, &posted);
  store::SurveySubmission& s = form.submission;
  s.Nonce = std::string(surveyFormNonce(formToken));
  s.NonceExpiresAt = c.core.Env().now() + std::chrono::hours(1);
  s.TableID = table.ID;
  s.ClientID = cookie->Value;

  const store::SurveyResult result = c.survey.SubmitSurvey(table.EstablishmentID, s);

  // The response and the client's address; never the phone or the answers.
  // The entry names the establishment and no user; a form posted again is
  // the same response and is not audited again.
  if (c.audited.First(s.Nonce, c.core.Env().now())) {
    loginAuditRequest(r, store::User{.ID = 0, .EstablishmentID = table.EstablishmentID});
    c.core.audit(r, "survey.response", std::to_string(result.ResponseID), "");
  }

  const store::Settings st = c.establishments.Settings(table.EstablishmentID);
  json props{{"mode", result.GameMode}};
  json voucher = nullptr;
  if (result.Voucher) {
    const store::Voucher& v = *result.Voucher;
    props["prize"] = v.Prize;
    voucher = {{"Prize", v.Prize},
               {"Description", v.Description},
               {"Code", v.Code},
               {"ExpiresAt", views::SurveyTime(v.ExpiresAt, st.Timezone)}};
  }
  w.Headers().Set("Cache-Control", "no-store");
  c.core.render(w, r, 200, "public/survey_result", "Obrigado pela visita",
                json{{"Timezone", st.Timezone},
                     {"ResponseID", std::to_string(result.ResponseID)},
                     {"Voucher", std::move(voucher)},
                     {"PropsJSON", views::VueProps(props)},
                     {"Table", {{"ID", table.ID}, {"Label", table.Label}}},
                     {"BackURL", "/m/" + tok}});
}

}  // namespace corvanel::web::survey
