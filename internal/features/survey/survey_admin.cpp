// The survey admin page /admin/pesquisa: the metrics with their live feed,
// the questions, the prizes with the participation rules, and the voucher
// redemption. Its three editing forms save through the store, which checks
// every bound; a refusal shows the form's tab again.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/middleware.h"
#include "features/survey/survey_internal.h"
#include "netutil/text.h"
#include "store/errors.h"
#include "store/store_store.h"
#include "web/forms.h"
#include "web/responses.h"
#include "web/views/crud.h"
#include "web/views/format.h"

namespace corvanel::web::survey {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Redirects, form actions and the feed's address are built from this path, so it has to match the
// routes in registerSurvey.
constexpr const char* kSurveyPath = "/admin/pesquisa";

// Dereferences the user without a test, so it may only be called behind a route that requires a
// signed-in user, as the AccessAdmin routes do.
std::int64_t adminEstablishment(const httpd::Request& r) { return auth::User(r)->EstablishmentID; }

// A decimal 64-bit integer, or nothing.
std::optional<std::int64_t> int64Field(std::string_view text) {
  // Zero and negative numbers pass here, so range checks are left to the callers and the store.
  return netutil::ParseIntField(text, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max());
}

// The metrics under the record's own field names, as the feed answers them.
ordered_json metricsJSON(const store::SurveyMetrics& m) {
  // Used for the feed's answer and for the island's first props, so both have the same shape. A
  // score the guest did not give becomes null and not 0, because 0 is a real answer on the 0 to 10
  // scale.
  ordered_json feed = ordered_json::array();
  for (const store::SurveyFeed& f : m.Feed) {
    feed.push_back({{"Table", f.Table},
                    {"CreatedAt", f.CreatedAt},
                    {"NPS", f.NPS ? ordered_json(*f.NPS) : ordered_json(nullptr)},
                    {"CSAT", f.CSAT ? ordered_json(*f.CSAT) : ordered_json(nullptr)}});
  }
  return {{"Count", m.Count},
          {"Leads", m.Leads},
          {"Emitted", m.Emitted},
          {"Redeemed", m.Redeemed},
          {"NPS", m.NPS},
          {"CSAT", m.CSAT},
          {"RedemptionRate", m.RedemptionRate},
          {"Feed", std::move(feed)}};
}

const char* kindLabel(std::string_view kind) {
  if (kind == "emoji5") return "Carinhas 1–5";
  if (kind == "nps") return "Recomendação 0–10";
  if (kind == "tags") return "Destaques";
  // Every kind not named above gets this label, so a new kind needs its own line before it.
  return "Comentário livre";
}

// Options of a select, the current value selected.
json selectOptions(std::initializer_list<std::pair<const char*, const char*>> options, std::string_view current) {
  json out = json::array();
  for (const auto& [value, label] : options) {
    // When `current` matches none of the values, no option is marked as selected.
    out.push_back({{"Value", value}, {"Label", label}, {"Selected", current == value}});
  }
  return out;
}

// The props of a deletion's confirmation island.
std::string deleteProps(const std::string& action, const std::string& csrf, const std::string& title,
                        const std::string& text, const json& fields) {
  return views::VueProps(json{
      {"action", action}, {"csrf", csrf}, {"title", title}, {"text", text}, {"fields", fields}, {"button", "Excluir"}});
}

std::string csrfOf(const httpd::Request& r) {
  const store::Session* s = auth::Session(r);
  // The session may be null; the page is then drawn with an empty token.
  return s ? s->CSRFToken : "";
}

// The failed forms of the page: the tab of the form that posted.
std::string formTab(const httpd::Request& r) {
  // Only the questions form has its own tab here. "/admin/pesquisa/perguntas/7" gives "perguntas",
  // while both "/premios/7" and "/regras" give "premios", since the rules are edited on the prizes
  // tab.
  return r.path.find("/perguntas") != std::string::npos ? "perguntas" : "premios";
}

// The common ending of the three editing forms: audited under `action` with
// the path's id, then back to the form's tab.
void surveySaved(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view action,
                 std::string_view tab) {
  // Callers come here after the store call has returned, so a write that throws leaves no audit
  // entry. The 303 makes the browser fetch the tab with GET, and reloading it does not post the
  // form again.
  c.core.audit(r, action, r.PathValue("id"), "");
  httpd::Redirect(w, r, std::string(kSurveyPath) + "?aba=" + std::string(tab) + "&ok=salvo", 303);
}

}  // namespace

// Turns the query into one of three periods, so a free number never reaches the metrics query: "7"
// and "30" are taken as they are, while a missing value, "1" or "90" all give 1.
int surveyDays(httpd::Request& r) {
  const std::string_view d = r.Query().Get("dias");
  if (d == "7") return 7;
  if (d == "30") return 30;
  return 1;
}

// Draws the whole page for all its callers: the plain GET, a refused form and a voucher lookup. It
// loads the data of all four tabs whichever one is open, so a store failure in any of them fails
// the page.
void renderSurveyAdmin(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
                       std::string_view message, const std::optional<store::Voucher>& voucher, std::string_view tab,
                       int days) {
  const std::int64_t est = adminEstablishment(r);
  const store::SurveySettings settings = c.survey.SurveySettings(est);
  const std::vector<store::SurveyQuestion> questions = c.survey.SurveyQuestions(est);
  const std::vector<store::Prize> prizes = c.survey.Prizes(est);
  const store::SurveyMetrics metrics = c.survey.SurveyMetrics(est, days);
  const std::string tz = c.establishments.Settings(est).Timezone;
  // Guests reach the survey only through an active survey button of the
  // table page: say so while the survey is on without one.
  bool surveyButtonOn = false;
  // The buttons are read only while the survey is on. With the survey off the flag stays false,
  // which is harmless because NoSurveyButton tests Enabled as well.
  if (settings.Enabled) {
    for (const store::CallButton& b : c.buttons.Buttons(est)) {
      if (b.Kind == "survey" && b.Active) surveyButtonOn = true;
    }
  }
  const std::string csrf = csrfOf(r);

  json tabs = json::array();
  // These codes are compared again for the Metricas, Perguntas, Premios and Resgate flags below,
  // and redirects use them in "aba". A new or renamed tab has to change in all these places.
  for (const auto& [code, label] : {std::pair{"metricas", "Métricas"},
                                    {"perguntas", "Perguntas"},
                                    {"premios", "Prêmios & regras"},
                                    {"resgate", "Resgate"}}) {
    tabs.push_back({{"Code", code}, {"Label", label}, {"Active", tab == code}});
  }
  json periods = json::array();
  // The numbers have to be ones that surveyDays lets through; any other would fall back to 1 when
  // its link is followed.
  for (const auto& [n, label] : {std::pair{1, "Hoje"}, {7, "7 dias"}, {30, "30 dias"}}) {
    periods.push_back({{"Days", std::to_string(n)}, {"Label", label}, {"Active", days == n}});
  }

  // The feed goes out twice: here as finished text in the establishment's timezone for the page
  // itself, and below in feedProps as raw values that the island formats.
  json feed = json::array();
  for (const store::SurveyFeed& f : metrics.Feed) {
    feed.push_back({{"Table", f.Table},
                    {"Time", views::SurveyTime(f.CreatedAt, tz)},
                    {"NPS", f.NPS ? std::to_string(*f.NPS) : "—"},
                    {"CSAT", f.CSAT ? views::Decimal(*f.CSAT, 2) : "—"}});
  }
  const json metricsView{{"NPS", views::Decimal(metrics.NPS, 1)},
                         {"CSAT", views::Decimal(metrics.CSAT, 2)},
                         {"Count", std::to_string(metrics.Count)},
                         {"Leads", std::to_string(metrics.Leads)},
                         {"Emitted", std::to_string(metrics.Emitted)},
                         {"Redeemed", std::to_string(metrics.Redeemed)},
                         {"Rate", views::Decimal(metrics.RedemptionRate, 1)},
                         {"Feed", std::move(feed)}};
  // The address carries the chosen period, so polling keeps to it: with 7 days it is
  // "/admin/pesquisa/feed?dias=7", which surveyFeed reads through the same surveyDays.
  const ordered_json feedProps{{"url", std::string(kSurveyPath) + "/feed?dias=" + std::to_string(days)},
                               {"timezone", tz},
                               {"metrics", metricsJSON(metrics)}};

  json questionRows = json::array();
  for (const store::SurveyQuestion& q : questions) {
    std::string lines;
    // One choice per line, the form in which surveyQuestion splits the field again, so "a" and "b"
    // become "a\nb" and return as two options.
    for (const std::string& choice : q.Choices) lines += (lines.empty() ? "" : "\n") + choice;
    const std::string action = std::string(kSurveyPath) + "/perguntas/" + std::to_string(q.ID);
    // The keys in EditValues are the field names that surveyQuestion reads, with "on" for a ticked
    // box. Editing and deleting post to the same address; the extra field action=delete tells them
    // apart.
    questionRows.push_back(
        {{"ID", std::to_string(q.ID)},
         {"Text", q.Text},
         {"KindLabel", kindLabel(q.Kind)},
         {"ActiveLabel", q.Active ? "Sim" : "Não"},
         {"ActionURL", action},
         {"EditValues", views::VueProps(json{
                            {"text", q.Text}, {"kind", q.Kind}, {"active", q.Active ? "on" : ""}, {"options", lines}})},
         {"DeleteProps", deleteProps(action, csrf, "Excluir da pesquisa", "Excluir a pergunta \"" + q.Text + "\"?",
                                     json{{"action", "delete"}})}});
  }

  json prizeRows = json::array();
  json birthdayOptions = json::array();
  // Choosing the empty value leaves BirthdayPrizeID unset in surveyRules, which switches the
  // birthday gift off.
  birthdayOptions.push_back({{"Value", ""}, {"Label", "Desligado"}, {"Selected", !settings.BirthdayPrizeID}});
  for (const store::Prize& p : prizes) {
    const std::string action = std::string(kSurveyPath) + "/premios/" + std::to_string(p.ID);
    // A prize without a daily limit shows "Sem limite" in the list but puts an empty string in the
    // form, because surveyPrize reads an empty field as no limit.
    prizeRows.push_back(
        {{"ID", std::to_string(p.ID)},
         {"Name", p.Name},
         {"Description", p.Description},
         {"Weight", std::to_string(p.Weight)},
         {"Chance", views::Decimal(p.Chance, 1)},
         {"DailyLimit", p.DailyLimit ? std::to_string(*p.DailyLimit) : "Sem limite"},
         {"ActiveLabel", p.Active ? "Sim" : "Não"},
         {"ToggleLabel", p.Active ? "Pausar" : "Ativar"},
         {"ActionURL", action},
         {"EditValues", views::VueProps(json{{"name", p.Name},
                                             {"description", p.Description},
                                             {"weight", std::to_string(p.Weight)},
                                             {"daily_limit", p.DailyLimit ? std::to_string(*p.DailyLimit) : ""},
                                             {"active", p.Active ? "on" : ""}})},
         {"DeleteProps", deleteProps(action, csrf, "Excluir da pesquisa", "Excluir o prêmio \"" + p.Name + "\"?",
                                     json{{"action", "delete"}})}});
    // Paused prizes stay in the list above but are not offered as a birthday gift. An unset
    // BirthdayPrizeID equals no id, so then only "Desligado" is selected.
    if (p.Active) {
      birthdayOptions.push_back(
          {{"Value", std::to_string(p.ID)}, {"Label", p.Name}, {"Selected", settings.BirthdayPrizeID == p.ID}});
    }
  }

  // Stays null unless the caller passes a voucher, which only surveyRedeem does.
  json voucherView = nullptr;
  if (voucher) {
    // There is no separate flag for redemption: a voucher counts as redeemed once its RedeemedAt
    // is not empty.
    voucherView = {{"Prize", voucher->Prize},
                   {"Description", voucher->Description},
                   {"Table", voucher->Table},
                   {"Code", voucher->Code},
                   {"CreatedAt", views::SurveyTime(voucher->CreatedAt, tz)},
                   {"ExpiresAt", views::SurveyTime(voucher->ExpiresAt, tz)},
                   {"Redeemed", !voucher->RedeemedAt.empty()},
                   {"RedeemedAt", views::SurveyTime(voucher->RedeemedAt, tz)}};
  }

  json data{
      {"Timezone", tz},
      {"Tab", std::string(tab)},
      {"Tabs", std::move(tabs)},
      {"Metricas", tab == "metricas"},
      {"Perguntas", tab == "perguntas"},
      {"Premios", tab == "premios"},
      {"Resgate", tab == "resgate"},
      {"Days", days},
      {"Periods", std::move(periods)},
      {"Metrics", metricsView},
      {"FeedProps", views::VueProps(feedProps)},
      {"Questions", std::move(questionRows)},
      {"Prizes", std::move(prizeRows)},
      {"Rules",
       {{"Enabled", settings.Enabled},
        {"GameModes",
         selectOptions({{"random", "Surpresa"}, {"scratch", "Raspadinha"}, {"boxes", "Caixas"}, {"wheel", "Roleta"}},
                       settings.GameMode)},
        {"Participation",
         selectOptions({{"per_phone_24h", "Por telefone"}, {"per_table_2h", "Por mesa"}, {"free", "Sem intervalo"}},
                       settings.ParticipationRule)},
        {"ReevalHours", std::to_string(settings.ReevalHours)},
        {"Birthday", std::move(birthdayOptions)}}},
      {"Voucher", std::move(voucherView)},
      {"NoSurveyButton", settings.Enabled && !surveyButtonOn},
      {"Error", std::string(message)},
      {"Flash", flash(r)}};
  cadastroState(r, data, message, c.core.Forms());
  // The field is looked up only after a refusal; without a message the key is absent from the
  // data.
  if (!message.empty()) data["ErrorField"] = errorField(r, message, c.core.Forms());
  json modals = json::object();
  // Both dialogs are built from `data`, so this has to come after cadastroState and ErrorField
  // have been applied, and before `data` is moved into render.
  modals["Pergunta"] =
      views::CrudModalModel({"pergunta", "Pergunta", std::string(kSurveyPath) + "/perguntas", "Salvar"}, data);
  modals["Premio"] = views::CrudModalModel({"premio", "Prêmio", std::string(kSurveyPath) + "/premios", "Salvar"}, data);
  data["Modals"] = std::move(modals);
  c.core.render(w, r, status, "admin/survey", "Pesquisa & fidelidade", std::move(data));
}

ErrorTable::Rules surveyFormErrors(const surveyContext& c) {
  // The rule runs when a request fails, long after this function has returned, and therefore needs
  // a context that outlives the table. It answers 400 and draws the page again on the form's tab,
  // with today's metrics.
  return {
      ErrorTable::On<store::SurveyData>([&c](httpd::ResponseWriter& w, httpd::Request& r, const store::SurveyData&) {
        renderSurveyAdmin(c, w, r, 400, "Revise os campos informados.", std::nullopt, formTab(r), 1);
      })};
}

ErrorTable::Rules surveyRedeemErrors(const surveyContext& c) {
  auto again = [&c](httpd::ResponseWriter& w, httpd::Request& r, std::string_view message) {
    renderSurveyAdmin(c, w, r, 400, message, std::nullopt, "resgate", 1);
  };
  // Each rule holds its own copy of `again`, since the local one is gone by the time a rule runs.
  // An expired or already redeemed voucher shows the exception's own text, while an unknown code
  // gets a fixed message.
  return {
      ErrorTable::On<store::VoucherExpired>([again](httpd::ResponseWriter& w, httpd::Request& r,
                                                    const store::VoucherExpired& e) { again(w, r, e.what()); }),
      ErrorTable::On<store::VoucherRedeemed>([again](httpd::ResponseWriter& w, httpd::Request& r,
                                                     const store::VoucherRedeemed& e) { again(w, r, e.what()); }),
      ErrorTable::OnNotFound([again](httpd::ResponseWriter& w, httpd::Request& r) { again(w, r, "Código inválido."); }),
  };
}

void surveyAdmin(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::string tab(r.Query().Get("aba"));
  if (tab.empty()) tab = "metricas";
  renderSurveyAdmin(c, w, r, 200, "", std::nullopt, tab, surveyDays(r));
}

void surveyFeed(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::SurveyMetrics m = c.survey.SurveyMetrics(adminEstablishment(r), surveyDays(r));
  // The island polls this address, and a cached answer would keep showing old numbers.
  w.Headers().Set("Cache-Control", "no-store");
  jsonResponse(w, 200, metricsJSON(m));
}

void surveyRules(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::SurveySettings s;
  s.Enabled = r.FormValue("enabled") == "on";
  s.GameMode = r.FormValue("game_mode");
  s.ParticipationRule = r.FormValue("participation_rule");
  // A missing or unreadable number goes to the store as 0, whose bounds decide about it.
  s.ReevalHours = int64Field(r.FormValue("reeval_hours")).value_or(0);
  if (const std::string prize = r.FormValue("birthday_prize_id"); !prize.empty()) {
    const std::optional<std::int64_t> id = int64Field(prize);
    // The prize id is checked here, before anything is saved: "0", "-3" or "abc" is answered with
    // a bare 400 and not with the form's tab.
    if (!id || *id <= 0) return httpd::Error(w, "Prêmio de aniversário inválido.", 400);
    s.BirthdayPrizeID = *id;
  }
  c.survey.SaveSurveySettings(adminEstablishment(r), s);
  surveySaved(c, w, r, "survey.settings", "premios");
}

void surveyQuestion(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::SurveyQuestion q;
  q.ID = pathID(r);
  q.Text = r.FormValue("text");
  q.Kind = r.FormValue("kind");
  q.Active = r.FormValue("active") == "on";
  json options = json::array();
  const std::string text = r.FormValue("options");
  // Splits the field into lines and drops blank ones. For "a\n\nb" the lines end at 1, 2 and 4,
  // giving "a", nothing and "b"; then `at` is 5, past the size of 4, and the loop stops. The min
  // matters on the last line: without it, npos + 1 would wrap to 0 and the loop would start over.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = netutil::TrimSpace(std::string_view(text).substr(at, end - at));
    if (!line.empty()) options.push_back(std::string(line));
    at = end + 1;
  }
  // The store receives the options as the text of a JSON array, "[]" when no line was filled in.
  q.Options = options.dump();
  const std::string action = r.FormValue("action");
  c.survey.SaveSurveyQuestion(adminEstablishment(r), q, action);
  // The store gets the action as it was posted; this only names the audit entry. Whatever is not a
  // move or a deletion is recorded as a save.
  const char* audit = action == "up" || action == "down" ? "survey.question.move"
                      : action == "delete"               ? "survey.question.delete"
                                                         : "survey.question.save";
  surveySaved(c, w, r, audit, "perguntas");
}

void surveyPrize(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::Prize p;
  p.ID = pathID(r);
  p.Name = r.FormValue("name");
  p.Description = r.FormValue("description");
  p.Weight = int64Field(r.FormValue("weight")).value_or(0);
  p.Active = r.FormValue("active") == "on";
  // An empty field means no limit and leaves DailyLimit unset. It must not be confused with
  // unreadable text, which is refused here before anything is saved.
  if (const std::string limit = r.FormValue("daily_limit"); !limit.empty()) {
    const std::optional<std::int64_t> n = int64Field(limit);
    if (!n) return httpd::Error(w, "Limite diário inválido.", 400);
    p.DailyLimit = *n;
  }
  std::string operation = r.FormValue("action");
  // The toggle arrives in a field of its own and wins over "action"; other values of "operation"
  // are ignored. The audit below records a toggle as "prize.save".
  if (r.FormValue("operation") == "toggle") operation = "toggle";
  c.survey.SavePrize(adminEstablishment(r), p, operation);
  const char* audit = operation == "delete"                      ? "prize.delete"
                      : operation == "up" || operation == "down" ? "prize.move"
                                                                 : "prize.save";
  surveySaved(c, w, r, audit, "premios");
}

void surveyRedeem(const surveyContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::string code(netutil::TrimSpace(r.FormValue("code")));
  // Codes are compared in capitals, so " ab12 " is looked up as "AB12". The parameter is an
  // unsigned char because toupper is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char ch) { return std::toupper(ch); });
  const std::int64_t est = adminEstablishment(r);
  // Redemption takes two steps: a post without confirm=yes only shows the voucher, and the
  // confirmed one redeems it. A refusal is thrown from RedeemVoucher before the audit line and is
  // answered by surveyRedeemErrors.
  if (r.FormValue("confirm") == "yes") {
    c.survey.RedeemVoucher(est, code, auth::User(r)->ID);
    c.core.audit(r, "voucher.redeem", code, "");
  }
  // Read after the redemption, so the page shows the voucher as it is stored now, including its
  // redemption time.
  const store::Voucher v = c.survey.LookupVoucher(est, code);
  renderSurveyAdmin(c, w, r, 200, "", v, "resgate", 1);
}

}  // namespace corvanel::web::survey
