// The integrations page (/admin/integracoes, administrators only): the
// establishment's webhook destinations, their one-time signing secrets,
// test pings, the latest deliveries with resends, and the webhook block of
// the health answer.

#include "features/integrations/integrations.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth/middleware.h"
#include "config/config.h"
#include "httpd/values.h"
#include "netutil/text.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/views/renderer.h"
#include "features/integrations/integrations_internal.h"
#include "features/integrations/webhooks_module.h"
#include "features/shared/admin_layout.h"
#include "webhooks/events.h"
#include "webhooks/policy.h"

namespace corvanel::web::integrations {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPage = "/admin/integracoes";
constexpr const char* kTitle = "Integrações";
// Counted in characters, not bytes, so sixty accented letters still fit. The text of kBadName
// repeats the number 60 and must change together with this value.
constexpr std::size_t kNameMax = 60;
// Passed to the store as the most deliveries one page lists. The destination filter goes into the
// same query, so a filtered page can hold up to 50 of that one destination.
constexpr int kDeliveryList = 50;
constexpr auto kAwait = 12s;

const std::string kDisabled =
    "O envio de webhooks está desligado nesta instalação. Para ligar, quem administra o computador do Corvanel "
    "define CORVANEL_WEBHOOKS como \"true\" em config/config.json e reinicia o sistema.";
constexpr const char* kBadName = "Informe um nome para o destino, com até 60 caracteres.";
constexpr const char* kNoNetworks = "Não foi possível ler as redes autorizadas. Tente de novo.";
constexpr const char* kNoEvents = "Escolha pelo menos um evento.";
// The 10 is fixed text, while the page's own check uses store::WebhookEndpointLimit. A change of
// that constant needs a change here too.
constexpr const char* kLimit = "Limite de 10 destinos atingido. Exclua um destino antes de cadastrar outro.";
constexpr const char* kConfirmRotate = "Confirme a troca do segredo: o atual deixa de valer na hora.";
constexpr const char* kConfirmDelete = "Confirme a exclusão do destino: as entregas dele também são apagadas.";
constexpr const char* kTestFull = "Não foi possível pôr o teste na fila: a fila deste destino está cheia.";
constexpr const char* kResendPaused = "O destino está pausado: retome-o antes de reenviar.";
constexpr const char* kResendPending = "Esta entrega ainda está na fila: aguarde o resultado.";
constexpr const char* kPing = "Teste do Corvanel: se esta mensagem chegou, o destino está configurado.";

// A create or edit form as posted, to fill the form again after a refusal.
struct webhookDraft {
  std::string Name;
  std::string URL;
  std::set<std::string> Events;  // every posted name, unfiltered
  bool AllowLAN = false;
  // False here because an unticked checkbox posts nothing. The empty create form sets it to true
  // in integrationsRender, so a new destination starts ticked.
  bool Active = false;
};

// A whole number of at least 1, else 0.
std::int64_t PositiveID(std::string_view text) {
  // Ids start at 1, which leaves 0 free to mean "none given": callers test the result as a
  // boolean. "7" gives 7, while "", "0", "-3", "+7" and "abc" give 0.
  return netutil::ParseIntField(text, 1, INT64_MAX, {.allowPlus = false}).value_or(0);
}

// A control character: U+0000–U+001F, U+007F–U+009F.
bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // In UTF-8 the range U+0080–U+009F is the byte C2 followed by 80–9F, so two bytes must be
    // looked at. U+0085 is C2 85 and is caught; "é" is C3 A9 and a no-break space is C2 A0, and
    // both pass. The bound check keeps a lone C2 at the end from reading past the text.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// The ping is answered before the catalogue is asked. A name the catalogue does not know comes
// back unchanged, so a stored delivery or subscription with such a name still shows something on
// the page.
std::string EventLabel(std::string_view name) {
  if (name == webhooks::EventPing) return "Teste";
  if (const webhooks::EventInfo* e = webhooks::FindEvent(name)) return std::string(e->Label);
  return std::string(name);
}

// The catalogue in groups, each event with whether `checked` holds it.
json EventGroups(const std::set<std::string>& checked) {
  json groups = json::array();
  for (const webhooks::EventInfo& e : webhooks::Events()) {
    // A new group starts only when the group name differs from the previous event's, so the events
    // of a group must stand next to each other in the catalogue. Groups A, A, B give two entries;
    // A, B, A would give three, with A twice.
    if (groups.empty() || groups.back()["Name"] != e.Group) {
      groups.push_back(json{{"Name", e.Group}, {"Events", json::array()}});
    }
    groups.back()["Events"].push_back(json{{"Name", e.Name},
                                           {"Group", e.Group},
                                           {"Label", e.Label},
                                           {"Help", e.Help},
                                           {"Checked", checked.count(std::string(e.Name)) > 0}});
  }
  return groups;
}

// An object rather than an array, so that the page can look an event up by its name. A name that
// is missing from the object is an event that is not chosen.
json NameSet(const std::set<std::string>& names) {
  json out = json::object();
  for (const auto& n : names) out[n] = true;
  return out;
}

json DraftData(const webhookDraft& d) {
  return json{{"Name", d.Name},         {"URL", d.URL},       {"Events", NameSet(d.Events)},
              {"AllowLAN", d.AllowLAN}, {"Active", d.Active}, {"Groups", EventGroups(d.Events)}};
}

// Page time: day/month/year hours:minutes:seconds in the zone; empty for
// none or the zero time.
std::string webhookTime(const std::optional<store::Time>& t, const timezone::Zone& zone) {
  // The zero time counts as no time, so a date that was never set shows as blank instead of as the
  // clock's starting date.
  if (!t || *t == store::Time{}) return "";
  const timezone::LocalTime l = zone.ToLocal(*t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", l.Day, l.Month, l.Year, l.Hour, l.Minute, l.Second);
  return buf;
}

// The health map; `zone` formats the last failure for the admin page, which
// shows the full error. Without it, for the health answer, the time is RFC
// 3339 (null when nothing failed) and a refused destination's address is
// left out of the error, as in the log.
json webhookHealthFrom(const Core& s, const std::vector<store::WebhookEndpoint>& endpoints,
                       const std::optional<timezone::Zone>& zone) {
  std::int64_t active = 0, pending = 0, failing = 0;
  const store::WebhookEndpoint* last = nullptr;
  for (const auto& e : endpoints) {
    if (e.Active) ++active;
    pending += e.Pending;
    // A paused destination with a failure streak is not counted as failing, since nothing is
    // expected of it. Its queued deliveries still count in `pending`, and its last failure can
    // still be the one reported.
    if (e.Active && e.FailureStreak > 0) ++failing;
    // Keeps the destination with the most recent failure; on equal times the first in the list
    // stays. With failures at 10:00, none and 10:05, `last` ends on the third, and both the error
    // text and the time below come from it.
    if (e.LastFailureAt && (!last || *e.LastFailureAt > *last->LastFailureAt)) last = &e;
  }
  json at = nullptr;
  if (last) at = zone ? json(webhookTime(last->LastFailureAt, *zone)) : json(webhooks::FormatTime(*last->LastFailureAt));
  return json{{"enabled", s.Config().Webhooks},
              {"endpoints", static_cast<std::int64_t>(endpoints.size())},
              {"active", active},
              {"pending", pending},
              {"failing", failing},
              {"last_error", !last  ? std::string()
                             : zone ? last->LastError
                                    : webhooks::WithoutAddress(last->LastError)},
              {"last_error_at", at}};
}

// Builds the result box from the delivery as it stands when the page loads. An attempt that failed
// but will be repeated is still pending with Attempts above 0, so it shows as a failure with a
// note about the next try; without any attempt, the box asks the user to wait.
json webhookResult(const store::WebhookDelivery& d) {
  json out{{"ID", d.ID}, {"Event", EventLabel(d.Event)}, {"Endpoint", d.EndpointName}};
  if (d.Status == store::WebhookDelivered) {
    out["Kind"] = "ok";
    out["Text"] = "Entregue: o destino respondeu HTTP " + std::to_string(d.LastStatus) + " em " +
                  std::to_string(d.LastDurationMS) + " ms.";
  } else if (d.Attempts > 0) {
    out["Kind"] = "fail";
    std::string text = "Não entregue: " + d.LastError;
    if (d.Status == store::WebhookPending) text += " Uma nova tentativa já está agendada.";
    out["Text"] = text;
  } else {
    out["Kind"] = "wait";
    out["Text"] = "Ainda na fila. Atualize a página em alguns segundos para ver o resultado.";
  }
  return out;
}

// Every answer with the page goes through here, both the plain view and a refused action. `failed`
// holds the form as posted and `failedEdit` says which destination it belongs to, with 0 for the
// create form. Without `failed`, the number has no effect and all forms show stored values.
void integrationsRender(const webhooksContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
                        const std::string& error, const std::optional<webhookDraft>& failed, std::int64_t failedEdit) {
  store::WebhookStore* st = &c.webhooks;
  const store::User* user = auth::User(r);
  if (!user) throw InternalError("no signed-in user");
  const std::int64_t est = user->EstablishmentID;

  // UTC stays in force when the establishment's time zone cannot be loaded, so the page still
  // shows its times.
  timezone::Zone zone = timezone::Zone::UTC();
  std::vector<store::WebhookEndpoint> endpoints;
  std::vector<store::WebhookDelivery> deliveries;
  const std::int64_t filter = PositiveID(r.Query().Get("destino"));
  const store::Settings settings = c.est.Settings(est);
  if (auto z = timezone::Zone::Load(settings.Timezone)) zone = *z;
  endpoints = st->WebhookEndpoints(est);
  deliveries = st->WebhookDeliveries(est, filter ? std::optional(filter) : std::nullopt, kDeliveryList);

  // The page must open even when secrets cannot be read. A missing key is told apart from other
  // failures so that the page can report it; in both cases `cipher` stays empty and every
  // destination counts as unreadable.
  std::optional<webhooks::Cipher> cipher;
  bool keyMissing = false;
  try {
    cipher = webhookCipher(c, false);
  } catch (const webhooks::KeyMissing&) {
    keyMissing = true;
  } catch (const std::exception&) {
  }

  json endpointViews = json::array();
  std::map<std::int64_t, bool> listedActive;
  for (const auto& e : endpoints) {
    listedActive[e.ID] = e.Active;
    bool readable = false;
    if (cipher) {
      try {
        // The opened secret is thrown away: the call only proves that this installation can still
        // open it. A failure is caught for each destination, so one bad secret does not hide the
        // others.
        cipher->Open(e.SecretSealed, est);
        readable = true;
      } catch (const std::exception&) {
      }
    }
    std::string state, label;
    // The order decides which state wins when several apply. A 410 pause comes before a plain
    // pause, both come before an unreadable secret, and a failure streak comes before an earlier
    // success. An active, readable destination with a streak of 3 shows "Falhando (3 seguidas)"
    // even if it has worked before.
    if (e.PausedReason == "gone") {
      state = "gone", label = "Pausado: o destino respondeu 410";
    } else if (!e.Active) {
      state = "paused", label = "Pausado";
    } else if (!readable) {
      state = "secret", label = "Segredo ilegível nesta instalação";
    } else if (e.FailureStreak > 0) {
      state = "failing", label = "Falhando (" + std::to_string(e.FailureStreak) + " seguidas)";
    } else if (e.LastSuccessAt) {
      state = "ok", label = "Funcionando";
    } else {
      state = "new", label = "Ainda sem entregas";
    }
    json labels = json::array();
    for (const auto& ev : e.Events) labels.push_back(EventLabel(ev));
    const std::set<std::string> events(e.Events.begin(), e.Events.end());
    webhookDraft draft{e.Name, e.URL, events, e.AllowLAN, e.Active};
    // Only the destination whose edit was refused opens with the posted values. The fields Name,
    // URL and Events below remain the stored ones, and the Draft fields carry what the user typed,
    // so the list never shows unsaved changes as saved.
    const bool open = failed && failedEdit == e.ID;
    if (open) draft = *failed;
    endpointViews.push_back(json{
        {"ID", e.ID},
        {"Name", e.Name},
        {"URL", e.URL},
        {"Active", e.Active},
        {"Gone", e.PausedReason == "gone"},
        {"AllowLAN", e.AllowLAN},
        {"Events", NameSet(events)},
        {"EventLabels", labels},
        {"State", state},
        {"StateLabel", label},
        {"RotatedAt", webhookTime(e.SecretRotatedAt, zone)},
        {"LastSuccess", webhookTime(e.LastSuccessAt, zone)},
        {"LastFailure", webhookTime(e.LastFailureAt, zone)},
        {"LastError", e.LastError},
        {"FailureStreak", e.FailureStreak},
        {"Pending", e.Pending},
        {"SecretReadable", readable},
        {"Open", open},
        {"DeliveriesURL", "/admin/integracoes?destino=" + std::to_string(e.ID) + "#entregas"},
        {"DraftName", draft.Name},
        {"DraftURL", draft.URL},
        {"DraftEvents", NameSet(draft.Events)},
        {"DraftAllowLAN", draft.AllowLAN},
        {"DraftActive", draft.Active},
        {"DraftGroups", EventGroups(draft.Events)},
    });
  }

  json deliveryViews = json::array();
  for (const auto& d : deliveries) {
    std::string label;
    if (d.Status == store::WebhookFailed) {
      label = "Falhou";
    } else if (d.Status == store::WebhookDelivered) {
      label = "Entregue";
    } else {
      label = d.Attempts == 0 ? "Na fila" : "Nova tentativa agendada";
    }
    // The delivery's destination is looked up in the list loaded above, not assumed to be there. A
    // delivery whose destination is not listed is still shown, but gets no resend button.
    const auto listed = listedActive.find(d.EndpointID);
    deliveryViews.push_back(json{
        {"ID", d.ID},
        {"EndpointID", d.EndpointID},
        {"EndpointName", d.EndpointName},
        {"Event", d.Event},
        {"EventLabel", EventLabel(d.Event)},
        {"MessageID", d.MessageID},
        {"Status", d.Status},
        {"StatusLabel", label},
        {"Attempts", d.Attempts},
        {"HTTP", d.LastStatus ? std::to_string(d.LastStatus) : std::string()},
        {"Error", d.LastError},
        {"Created", webhookTime(d.CreatedAt, zone)},
        {"Last", webhookTime(d.LastAttemptAt, zone)},
        {"Next", d.Status == store::WebhookPending ? webhookTime(d.NextAttemptAt, zone) : std::string()},
        {"Duration", d.Attempts > 0 ? std::to_string(d.LastDurationMS) + " ms" : std::string()},
        {"CanResend", c.core.Config().Webhooks && d.Status != store::WebhookPending && listed != listedActive.end() &&
                          listed->second},
        {"ResendOf", d.ResendOf.value_or(0)},
    });
  }

  json groups = json::array();
  // The same groups as in the forms, but without the Checked flag, since this list belongs to no
  // particular form.
  for (const auto& g : EventGroups({})) {
    json events = json::array();
    for (const auto& e : g["Events"]) events.push_back(json{{"Name", e["Name"]}, {"Group", e["Group"]}, {"Label", e["Label"]}, {"Help", e["Help"]}});
    groups.push_back(json{{"Name", g["Name"]}, {"Events", events}});
  }

  webhookDraft createDraft;
  createDraft.Active = true;
  // Both conditions are needed: Refuse also passes 0 as the edited destination but no draft, and
  // its error must not open the create form.
  const bool failedCreate = failed && failedEdit == 0;
  if (failedCreate) createDraft = *failed;

  json data{
      {"Enabled", c.core.Config().Webhooks},
      {"DisabledMessage", kDisabled},
      {"Endpoints", endpointViews},
      {"Deliveries", deliveryViews},
      {"HasDeliveries", !deliveryViews.empty()},
      {"Groups", groups},
      {"Filter", filter},
      {"Limit", store::WebhookEndpointLimit},
      {"CanCreate",
       endpoints.size() < static_cast<std::size_t>(store::WebhookEndpointLimit) && c.core.Config().Webhooks},
      {"Full", endpoints.size() >= static_cast<std::size_t>(store::WebhookEndpointLimit) && c.core.Config().Webhooks},
      {"Flash", flash(r)},
      {"Error", error},
      {"Health", webhookHealthFrom(c.core, endpoints, zone)},
      {"Timezone", zone.Name()},
      {"KeyMissing", keyMissing && !endpoints.empty()},
      {"Draft", DraftData(createDraft)}};
  // A failure to read the networks only leaves "Networks" out of the data. The form check in
  // webhookParseForm is stricter and refuses the save in that case.
  try {
    std::vector<std::string> texts;
    for (const auto& n : webhookLAN(c, est)) texts.push_back(n.String());
    data["Networks"] = texts;
  } catch (const std::exception&) {
  }
  if (failedCreate) data["OpenCreate"] = true;

  // Only a GET takes the new secret and reads the test result, because the redirects after create,
  // rotate, test and resend lead to one. A refused POST draws the same page without touching them.
  if (r.method == "GET") {
    if (auto reveal = webhookTakeReveal(c, r.Query().Get("revelar"), user)) {
      data["Reveal"] = json{{"Name", reveal->name}, {"Secret", reveal->secret}};
    }
    if (const std::int64_t id = PositiveID(r.Query().Get("entrega"))) {
      try {
        data["Result"] = webhookResult(st->WebhookDelivery(est, id));
      } catch (const std::exception&) {
        // A delivery that cannot be read shows no result box.
      }
    }
  }
  // The page can contain a signing secret in plain text, so neither the browser nor a proxy may
  // keep a copy that could be shown again later.
  w.Headers().Set("Cache-Control", "no-store");
  c.core.render(w, r, status, "admin/integracoes", kTitle, data);
}

// Shows the page with a message and no form to fill again, for refusals where nothing typed would
// be lost. integrationsPage uses it with 200 and an empty message for the normal view.
void Refuse(const webhooksContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
            const std::string& error) {
  integrationsRender(c, w, r, status, error, std::nullopt, 0);
}

// Reads and checks the create or edit form. On success the endpoint holds
// name, normalised address, catalogue events, allow-LAN and active, and the
// error text is empty.
std::string webhookParseForm(const webhooksContext& c, httpd::Request& r, webhookDraft& draft,
                             store::WebhookEndpoint& endpoint) {
  r.FormValue("name");  // parses the form
  // The draft is filled completely before the first check, so every refusal can give the form back
  // as typed. A checkbox is sent only when ticked, so any non-empty value means yes.
  draft.Name = std::string(netutil::TrimSpace(r.Form().Get("name")));
  draft.URL = std::string(netutil::TrimSpace(r.Form().Get("url")));
  for (auto name : r.Form().All("events")) draft.Events.insert(std::string(name));
  draft.AllowLAN = !r.Form().Get("allow_lan").empty();
  draft.Active = !r.Form().Get("active").empty();

  endpoint.Name = draft.Name;
  endpoint.AllowLAN = draft.AllowLAN;
  endpoint.Active = draft.Active;
  endpoint.Events.clear();
  // Walking the catalogue instead of the posted names drops unknown events and duplicates, and
  // stores the rest in catalogue order. A form with only unknown names therefore ends in
  // kNoEvents, although its draft is not empty.
  for (const webhooks::EventInfo& e : webhooks::Events()) {
    if (draft.Events.count(std::string(e.Name))) endpoint.Events.emplace_back(e.Name);
  }

  // The first failed check decides the message: name, then networks, address and events. When an
  // error is returned, `endpoint` is only partly filled and must not be stored.
  const std::size_t chars = netutil::RuneCount(draft.Name);
  if (chars < 1 || chars > kNameMax || HasControl(draft.Name)) return kBadName;
  std::vector<netutil::IPNet> lan;
  try {
    // Read even when the LAN box is not ticked, because ValidateURL takes the networks together
    // with that choice. If they cannot be read, the address cannot be judged and the form is
    // refused.
    lan = webhookLAN(c, auth::User(r)->EstablishmentID);
  } catch (const std::exception&) {
    return kNoNetworks;
  }
  try {
    endpoint.URL = webhooks::ValidateURL(draft.URL, draft.AllowLAN, lan, c.state.ownListeners);
  } catch (const webhooks::ErrURL& e) {
    return e.what();
  }
  if (endpoint.Events.empty()) return kNoEvents;
  return "";
}

// The destination of the path id in the user's establishment.
store::WebhookEndpoint webhookEndpointFor(const webhooksContext& c, const httpd::Request& r) {
  // The establishment comes from the signed-in user and never from the request, so a path id is
  // only looked up among that user's own destinations. Needs a signed-in user, which the admin
  // routes require.
  return c.webhooks.WebhookEndpoint(auth::User(r)->EstablishmentID, pathID(r));
}

// An action of the page refused after its values were read: the page again
// with `status` and the message, and the submitted destination's form when
// there is one (`draft`, of the destination `edit`, 0 for a new one).
class integrationsRefused : public std::runtime_error {
 public:
  integrationsRefused(int status, const std::string& message, std::optional<webhookDraft> draft = std::nullopt,
                      std::int64_t edit = 0)
      : std::runtime_error(message), status(status), draft(std::move(draft)), edit(edit) {}
  int status;
  std::optional<webhookDraft> draft;
  std::int64_t edit;
};

// After a change of destinations: the worker (started when needed) is woken
// and the waitlist watches follow the destinations.
std::shared_ptr<webhooks::Worker> webhookChanged(const webhooksContext& c) {
  // Call this after the store has been changed, so that the worker and the watches see the new
  // state. The result may be null when there is no worker, and callers check it before a Kick; the
  // watches are brought up to date either way.
  auto worker = webhookWorker(c);
  if (worker) worker->Wake();
  webhookSyncWatches(c, {});
  return worker;
}

// Waits up to 12 seconds, or until the request ends, for the worker to
// finish an attempt of the delivery.
void webhookAwaitResult(const webhooksContext& c, httpd::Request& r, std::int64_t delivery, std::int64_t endpoint) {
  auto worker = webhookWorker(c);
  if (!worker) return;
  // The wait is registered before the Kick. The other way round, a fast attempt could finish
  // before anyone was waiting for it.
  std::shared_future<void> done = worker->Await(delivery);
  worker->Kick(endpoint);
  const auto until = std::chrono::steady_clock::now() + kAwait;
  while (std::chrono::steady_clock::now() < until && !r.cancel.stop_requested()) {
    // Waits in slices of 50 ms so that a cancelled request is noticed quickly instead of holding
    // on for the full 12 seconds. Running out of time is no error: the caller redirects anyway,
    // and the page shows the delivery as it then stands.
    if (done.wait_for(50ms) == std::future_status::ready) return;
  }
}

// Never returns, so after the catch blocks of create and rotate the secret is known to be set.
[[noreturn]] void SecretFailed(const webhooksContext& c, const std::exception& e) {
  throw InternalError(e, "Webhooks: falha ao gerar o segredo", {{"error", e.what()}});
}

void integrationsPage(const webhooksContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  Refuse(c, w, r, 200, "");
}

void integrationsCreate(const webhooksContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!c.core.Config().Webhooks) return Refuse(c, w, r, 409, kDisabled);
  store::WebhookStore* st = &c.webhooks;
  const store::User& user = *auth::User(r);
  webhookDraft draft;
  store::WebhookEndpoint endpoint;
  if (std::string err = webhookParseForm(c, r, draft, endpoint); !err.empty()) {
    return integrationsRender(c, w, r, 400, err, draft, 0);
  }
  std::string shown;
  try {
    // The secret is made before the destination is stored, so no destination is ever written
    // without one. `shown` is the plain text for the user, and only the sealed form goes into the
    // endpoint.
    std::tie(shown, endpoint.SecretSealed) = webhookNewSecret(c, user.EstablishmentID);
  } catch (const std::exception& e) {
    SecretFailed(c, e);
  }
  endpoint.CreatedBy = user.ID;
  try {
    st->CreateWebhookEndpoint(user.EstablishmentID, endpoint, c.state.now());
  } catch (const store::WebhookError&) {
    // Thrown with the draft, so the `refused` rule in registerWebhooks draws the page with status
    // 409 and the create form as the user typed it.
    throw integrationsRefused(409, kLimit, draft);
  }
  std::string key;
  try {
    // The plain secret waits on the server and the address carries only its key, which keeps the
    // secret out of the browser history and logs of addresses. This has to follow the store call,
    // because it needs the id of the new destination.
    key = webhookAddReveal(c, user, endpoint.ID, endpoint.Name, shown);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  // A new destination may reuse the id of a deleted one: its failure gate
  // must not carry over.
  if (auto worker = webhookChanged(c)) worker->Kick(endpoint.ID);
  httpd::Redirect(w, r, std::string(kPage) + "?ok=webhook-criado&revelar=" + httpd::QueryEscape(key) + "#segredo",
                  303);
}

void integrationsUpdate(const webhooksContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // Loaded before the form is read: it gives the establishment, the id for a refused form, and the
  // earlier active state that is compared below.
  const store::WebhookEndpoint current = webhookEndpointFor(c, r);
  webhookDraft draft;
  store::WebhookEndpoint endpoint;
  if (std::string err = webhookParseForm(c, r, draft, endpoint); !err.empty()) {
    return integrationsRender(c, w, r, 400, err, draft, current.ID);
  }
  endpoint.ID = current.ID;
  c.webhooks.UpdateWebhookEndpoint(current.EstablishmentID, endpoint, c.state.now());
  auto worker = webhookChanged(c);
  // The Kick is only for a destination that goes from paused to active. An edit of one that was
  // already active just wakes the worker through webhookChanged.
  if (worker && !current.Active && endpoint.Active) worker->Kick(current.ID);
  httpd::Redirect(w, r, std::string(kPage) + "?ok=webhook-salvo#destino-" + std::to_string(current.ID), 303);
}

void integrationsActive(const webhooksContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::WebhookEndpoint current = webhookEndpointFor(c, r);
  // Only "1" resumes; any other value, or none, pauses. Like edit and delete, this works while
  // sending is switched off, so destinations can still be managed then.
  const bool resume = r.FormValue("active") == "1";
  c.webhooks.SetWebhookEndpointActive(current.EstablishmentID, current.ID, resume, c.state.now());
  auto worker = webhookChanged(c);
  if (worker && resume) worker->Kick(current.ID);
  httpd::Redirect(w, r,
                  std::string(kPage) + "?ok=" + (resume ? "webhook-retomado" : "webhook-pausado") + "#destino-" +
                      std::to_string(current.ID),
                  303);
}

void integrationsSecret(const webhooksContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!c.core.Config().Webhooks) return Refuse(c, w, r, 409, kDisabled);
  const store::WebhookEndpoint current = webhookEndpointFor(c, r);
  // Checked before a new secret is made, because storing it replaces the current one at once and
  // the receiving system must then be updated.
  if (r.FormValue("confirm").empty()) return Refuse(c, w, r, 400, kConfirmRotate);
  std::string shown, sealed;
  try {
    std::tie(shown, sealed) = webhookNewSecret(c, current.EstablishmentID);
  } catch (const std::exception& e) {
    SecretFailed(c, e);
  }
  c.webhooks.SetWebhookSecret(current.EstablishmentID, current.ID, sealed, c.state.now());
  std::string key;
  try {
    key = webhookAddReveal(c, *auth::User(r), current.ID, current.Name, shown);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  // Uses the worker directly instead of webhookChanged: the destination's events and state are the
  // same, so the watches need no update.
  if (auto worker = webhookWorker(c)) worker->Kick(current.ID);
  httpd::Redirect(w, r, std::string(kPage) + "?ok=webhook-segredo&revelar=" + httpd::QueryEscape(key) + "#segredo",
                  303);
}

void integrationsTest(const webhooksContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!c.core.Config().Webhooks) return Refuse(c, w, r, 409, kDisabled);
  const store::WebhookEndpoint current = webhookEndpointFor(c, r);
  std::vector<std::int64_t> created;
  try {
    created = webhookEnqueue(c, c.webhooks, current.EstablishmentID, webhooks::EventPing, current.ID, "",
                             webhooks::PingData{kPing, current.ID});
  } catch (const std::exception& e) {
    c.core.logAt(logging::Level::Error, "Webhooks: falha ao gravar o teste",
                 {{"error", e.what()}, {"endpoint_id", current.ID}});
    // The page shows the same message as for an empty result below, so the log entry above is the
    // only place where the actual cause can be found.
    throw integrationsRefused(409, kTestFull);
  }
  if (created.empty()) return Refuse(c, w, r, 409, kTestFull);
  // The ping is addressed to this one destination, so the first id is the delivery to wait for.
  // The redirect then carries it in `entrega`, from which the page builds the result box.
  webhookAwaitResult(c, r, created.front(), current.ID);
  httpd::Redirect(w, r, std::string(kPage) + "?ok=webhook-teste&entrega=" + std::to_string(created.front()) + "#resultado",
                  303);
}

void integrationsDelete(const webhooksContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::WebhookEndpoint current = webhookEndpointFor(c, r);
  if (r.FormValue("confirm").empty()) return Refuse(c, w, r, 400, kConfirmDelete);
  c.webhooks.DeleteWebhookEndpoint(current.EstablishmentID, current.ID);
  webhookChanged(c);
  // No #destino anchor here, unlike after an edit or a pause, since the destination is gone from
  // the page.
  httpd::Redirect(w, r, std::string(kPage) + "?ok=webhook-excluido", 303);
}

void integrationsResend(const webhooksContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!c.core.Config().Webhooks) return Refuse(c, w, r, 409, kDisabled);
  store::WebhookStore* st = &c.webhooks;
  // The store makes a new delivery with its own id, and that copy is the one awaited and shown.
  // Paused or still queued originals are not checked here: the store throws WebhookError, which
  // `resendErrors` turns into a page.
  const store::WebhookDelivery copy =
      st->ResendWebhookDelivery(auth::User(r)->EstablishmentID, pathID(r), c.state.now());
  webhookAwaitResult(c, r, copy.ID, copy.EndpointID);
  httpd::Redirect(w, r, std::string(kPage) + "?ok=webhook-reenvio&entrega=" + std::to_string(copy.ID) + "#resultado",
                  303);
}

json WebhookHealthOf(const webhooksContext& c, std::int64_t est) {
  std::vector<store::WebhookEndpoint> endpoints;
  try {
    endpoints = c.webhooks.WebhookEndpoints(est);
  } catch (const std::exception&) {
    // A failed query is reported inside the webhook block, so it does not bring down the rest of
    // the health answer.
    return json{{"enabled", c.core.Config().Webhooks}, {"error", "falha na consulta"}};
  }
  return webhookHealthFrom(c.core, endpoints, std::nullopt);
}

}  // namespace

void registerWebhooks(Registrar& r) {
  // Must come first, since everything below uses this context. The handlers, error rules, hourly
  // job and health block keep a reference to it, so it has to live as long as they can be called.
  const webhooksContext& c = registerWebhookTick(r);  // the module's context and its minute tick
  shared::deleteDialog(r);
  r.MenuSection(shared::modulesSection());
  r.MenuEntry({.Section = shared::kModulesSection,
               .Label = "Integrações",
               .Path = "/admin/integracoes",
               .Icon = "webhook",
               .Hint = "Configure serviços conectados ao Corvanel",
               .Order = 60,
               .Roles = views::MenuRoles::Admins});
  const ErrorTable::Rule refused = ErrorTable::On<integrationsRefused>(
      [&c](httpd::ResponseWriter& w, httpd::Request& req, const integrationsRefused& e) {
        integrationsRender(c, w, req, e.status, e.what(), e.draft, e.edit);
      });
  const ErrorTable& errors = r.Errors({refused});
  // A copy the store refuses: its destination is paused, or it is still
  // queued.
  const ErrorTable& resendErrors = r.Errors({ErrorTable::On<store::WebhookError>(
      [&c](httpd::ResponseWriter& w, httpd::Request& req, const store::WebhookError& e) {
        // Any code other than "paused" is shown as "still queued". If the store gains another
        // reason to refuse a resend, it needs its own message here.
        Refuse(c, w, req, 409, e.Code == "paused" ? kResendPaused : kResendPending);
      })});
  r.Route("GET", kPage, AccessAdmin, handlerOf(c, integrationsPage, r.Core().StoreErrors()));
  // The audit name is set on the route that Route returns. Pausing, rotating, testing and
  // resending all share "webhook.update"; only create and delete have names of their own.
  r.Route("POST", kPage, AccessAdmin, handlerOf(c, integrationsCreate, errors)).policy.audit = "webhook.create";
  r.Route("POST", "/admin/integracoes/{id}", AccessAdmin, handlerOf(c, integrationsUpdate, r.Core().StoreErrors()))
      .policy.audit = "webhook.update";
  r.Route("POST", "/admin/integracoes/{id}/ativo", AccessAdmin,
          handlerOf(c, integrationsActive, r.Core().StoreErrors()))
      .policy.audit = "webhook.update";
  r.Route("POST", "/admin/integracoes/{id}/segredo", AccessAdmin,
          handlerOf(c, integrationsSecret, r.Core().StoreErrors()))
      .policy.audit = "webhook.update";
  r.Route("POST", "/admin/integracoes/{id}/teste", AccessAdmin, handlerOf(c, integrationsTest, errors))
      .policy.audit = "webhook.update";
  r.Route("POST", "/admin/integracoes/{id}/excluir", AccessAdmin,
          handlerOf(c, integrationsDelete, r.Core().StoreErrors()))
      .policy.audit = "webhook.delete";
  r.Route("POST", "/admin/integracoes/entregas/{id}/reenviar", AccessAdmin,
          handlerOf(c, integrationsResend, resendErrors))
      .policy.audit = "webhook.update";

  // These codes are the ones the handlers above put after "ok=" in their redirects. A code must be
  // renamed in both places, or the action ends without its message.
  r.Flash("webhook-criado", "Destino cadastrado. Copie o segredo abaixo: ele não será mostrado de novo.");
  r.Flash("webhook-salvo", "Destino salvo.");
  r.Flash("webhook-pausado", "Destino pausado: nada novo entra na fila dele.");
  r.Flash("webhook-retomado", "Destino retomado.");
  r.Flash("webhook-segredo",
          "Segredo novo gerado. O anterior deixou de valer: atualize o sistema que recebe.");
  r.Flash("webhook-excluido", "Destino excluído, com as entregas dele.");
  r.Flash("webhook-teste", "Teste enviado. Veja o resultado abaixo.");
  r.Flash("webhook-reenvio", "Entrega reenviada. Veja o resultado abaixo.");

  r.HourlyJob(40,
      [&c](std::stop_token stop, std::chrono::system_clock::time_point now) { webhookPurge(c, stop, now); });
  // Covers only the establishment of the user who asks, and reads that user without a check, so
  // the health request must come from a signed-in user.
  r.Health([&c](httpd::Request& req) {
    return nlohmann::json{{"webhooks", WebhookHealthOf(c, auth::User(req)->EstablishmentID)}};
  });
  r.Page("admin/integracoes");
  // The feeds of orders, calls, bills and the waitlist (webhook_feeds.cpp).
  registerWebhookFeeds(r, c);
}

}  // namespace corvanel::web::integrations
