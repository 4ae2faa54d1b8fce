// The waitlist module's registration, context and shared readers (what it
// owns: waitlist.h).

#include "features/waitlist/waitlist_context.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "auth/middleware.h"
#include "config/config.h"
#include "env/env.h"
#include "events/bus.h"
#include "features/bills/bills_web.h"
#include "features/guest/presence.h"
#include "features/waitlist/waitlist_admin.h"
#include "features/waitlist/waitlist_commands.h"
#include "httpd/values.h"
#include "jsonutil/json_read.h"
#include "logging/logging.h"
#include "qr/qr.h"
#include "store/errors.h"
#include "store/instant.h"
#include "waitlist/waitlist_events.h"
#include "waitlist/rules.h"
#include "web/core.h"
#include "web/hub_relay.h"
#include "web/module.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "web/streams.h"

namespace corvanel::web::waitlist {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTooMany = "Muitas solicitações. Aguarde um minuto e tente novamente.";
// The text for a WaitlistError whose code is not in kCodes; waitlistErrorRules sends it with
// status 400.
constexpr std::string_view kInvalidFields = "Revise os campos informados.";

// An instant of an entry as JSON: its text, or null when absent.
ordered_json instant(const std::optional<store::Time>& t) { return t ? ordered_json(store::FormatTime(*t)) : nullptr; }

ordered_json optionalID(const std::optional<std::int64_t>& id) { return id ? ordered_json(*id) : nullptr; }

// The answer of a WaitlistError code: status and message.
struct codeAnswer {
  std::string_view code;
  int status;
  std::string_view message;
};
// The texts and statuses shared by two users: waitlistErrorRules looks up what the store threw,
// and waitlistJoinState borrows the "paused" and "full" messages, so a guest reads the same
// sentence before trying to join and after being refused.
constexpr codeAnswer kCodes[] = {
    {"disabled", 409, "A fila de espera está desligada."},
    {"paused", 409, "A entrada pela fila está pausada no momento. Fale com a recepção."},
    {"full", 409, "A fila está cheia no momento. Fale com a recepção."},
    {"party_size", 400, "Tamanho do grupo fora do limite. Para grupos maiores, fale com a recepção."},
    {"invalid", 400, "Revise os campos informados."},
    {"contact", 400, "Revise o nome e o telefone (DDD e celular com 9 dígitos)."},
    {"consent", 400, "Marque o consentimento para guardar nome ou telefone."},
    {"sector", 400, "Área indisponível."},
    {"table", 409, "Mesa indisponível. Escolha uma mesa ativa."},
    {"extended", 409, "O prazo extra já foi usado ou não está disponível."},
    {"priority", 400, "Atendimento prioritário indisponível nesta fila."},
};

// Returns null for an unknown code. waitlistErrorRules allows for that, but waitlistJoinState uses
// the result for "paused" and "full" directly, so those two rows must stay in the table.
const codeAnswer* answerOf(std::string_view code) {
  for (const codeAnswer& a : kCodes) {
    if (a.code == code) return &a;
  }
  return nullptr;
}

void logJobFailure(const waitlistContext& c, std::stop_token stop, std::string_view message,
                   const std::vector<logging::Attr>& attrs) {
  jobFailureLog::Log(c.core, stop, message, attrs);
}

void reportTarget(const waitlistContext& c, std::stop_token stop, std::string_view message, std::string key,
                  const std::vector<logging::Attr>& attrs) {
  c.failures.Once(c.core, stop, message, std::move(key), attrs);
}

constexpr std::string_view kTickFailed = "Falha na rotina da fila de espera";
constexpr std::string_view kPurgeFailed = "Falha ao remover histórico antigo da fila de espera";

// Every minute: the store's housekeeping, then one event per establishment
// whose queue changed, in the order returned.
void waitlistTick(const waitlistContext& c, std::stop_token stop, store::Time now) {
  store::WaitlistMaintenance done;
  try {
    // An exception here means that the whole run failed, and it is logged as such. Trouble with a
    // single establishment or entry comes back in done.Failures instead, so one bad queue does not
    // hide the results of the others.
    done = waitlistMaintain(c, now);
  } catch (const std::exception& e) {
    return logJobFailure(c, stop, kTickFailed, {{"error", e.what()}});
  }
  for (const store::WaitlistMaintenanceFailure& f : done.Failures) {
    std::vector<logging::Attr> attrs{{"establishment_id", f.EstablishmentID}};
    // EntryID 0 marks a failure of a whole step and not of one entry, so the log then names the
    // step.
    if (f.EntryID != 0) {
      attrs.push_back({"entry_id", f.EntryID});
    } else {
      attrs.push_back({"step", f.Step});
    }
    attrs.push_back({"error", f.Error});
    // The key tells one failing target from another. Entry 17 of establishment 3 gives
    // "tick:3:17:" followed by the step, so another entry, or another step on the same entry,
    // counts as a different failure.
    reportTarget(c, stop, kTickFailed,
                 "tick:" + std::to_string(f.EstablishmentID) + ":" + std::to_string(f.EntryID) + ":" + f.Step,
                 std::move(attrs));
  }
}

// Every hour: the history retention of every establishment.
void waitlistPurge(const waitlistContext& c, std::stop_token stop, store::Time now) {
  std::vector<store::WaitlistPurgeFailure> failed;
  try {
    failed = c.waitlist.PurgeWaitlist(now);
  } catch (const std::exception& e) {
    return logJobFailure(c, stop, kPurgeFailed, {{"error", e.what()}});
  }
  for (const store::WaitlistPurgeFailure& f : failed) {
    // One key for each establishment, such as "purge:3"; the "purge:" prefix keeps it apart from
    // the keys of the minute job, which share the same record of failures.
    reportTarget(c, stop, kPurgeFailed, "purge:" + std::to_string(f.EstablishmentID),
                 {{"establishment_id", f.EstablishmentID}, {"error", f.Error}});
  }
}

}  // namespace

// ---- The view ----

waitlistView waitlistLoad(const waitlistContext& c, std::int64_t establishmentID, bool withHistory, store::Time now) {
  // The order matters: the policy comes from the snapshot's settings, the pace needs the policy,
  // and the ranking needs to know whether priority is enabled. One now serves both snapshot and
  // pace, so the two describe the same moment.
  waitlistView v;
  v.settings = c.establishments.Settings(establishmentID);
  v.snapshot = c.waitlist.WaitlistSnapshot(establishmentID, now, withHistory);
  v.policy = corvanel::waitlist::PolicyFrom(v.snapshot.Settings);
  v.pace = corvanel::waitlist::ComputePace(v.snapshot.Pace, now, v.policy);
  corvanel::waitlist::Ranking ranking = corvanel::waitlist::Rank(v.snapshot.Open, v.policy.PriorityEnabled);
  v.waiting = std::move(ranking.Waiting);
  v.called = std::move(ranking.Called);
  return v;
}

ordered_json waitlistView::estimate(std::int64_t ahead) const {
  // No range means that no estimate can be given, which clients see as null and not as zero
  // minutes.
  const std::optional<corvanel::waitlist::Range> range = corvanel::waitlist::Estimate(pace, ahead);
  if (!range) return nullptr;
  return ordered_json{{"minMinutes", range->Min}, {"maxMinutes", range->Max}};
}

ordered_json waitlistView::staffEntry(int position, std::string_view publicBase, const store::WaitlistEntry& e) const {
  // Positions count from 1, and 0 means that the entry has no place in the line. Position 3 gives
  // ahead 2 and an estimate for two groups; position 0 also gives ahead 0, but its estimate is
  // null, which tells it from the first in line.
  const int ahead = position > 0 ? position - 1 : 0;
  return ordered_json{
      {"id", e.ID},
      {"number", e.Number},
      {"status", store::StatusText(e.Status)},
      {"source", e.Source},
      {"partySize", e.PartySize},
      {"priority", e.Priority},
      {"priorityRequested", e.PriorityRequested},
      {"sectorId", optionalID(e.SectorID)},
      {"sectorName", e.SectorName},
      {"name", e.Name},
      {"phone", e.Phone},
      {"note", e.Note},
      {"hasConsent", e.ConsentAt.has_value()},
      {"createdAt", store::FormatTime(e.CreatedAt)},
      {"calledAt", instant(e.CalledAt)},
      {"callCount", e.CallCount},
      {"deadlineAt", instant(e.DeadlineAt)},
      {"extended", e.ExtendedAt.has_value()},
      {"comingAt", instant(e.ComingAt)},
      {"tableId", optionalID(e.TableID)},
      {"tableLabel", e.TableLabel},
      {"seatedAt", instant(e.SeatedAt)},
      {"closedAt", instant(e.ClosedAt)},
      {"closeReason", e.CloseReason},
      {"position", position},
      {"ahead", ahead},
      {"estimate", position > 0 ? estimate(ahead) : ordered_json(nullptr)},
      {"ticketUrl", e.PublicToken.empty() ? std::string() : waitlistTicketURL(publicBase, e.PublicToken)},
      {"changeSeq", e.ChangeSeq},
  };
}

// What a guest may see of the entry. Unlike staffEntry it leaves out the ID, name, phone, note and
// table ID, and it turns the priority level into a yes or no that is false whenever the policy has
// priority switched off. A field added here becomes visible to whoever holds the ticket.
ordered_json waitlistView::publicTicket(int position, const store::WaitlistEntry& e) const {
  const int ahead = position > 0 ? position - 1 : 0;
  // More time can be asked for only while the entry is called, and only once: canExtend also needs
  // ExtraMinutes above zero and no earlier extension.
  const bool called = e.Status == store::WaitlistStatus::Called;
  return ordered_json{
      {"number", e.Number},
      {"status", store::StatusText(e.Status)},
      {"partySize", e.PartySize},
      {"sectorName", e.SectorName},
      {"priority", e.Priority >= 1 && policy.PriorityEnabled},
      {"priorityRequested", e.PriorityRequested && policy.PriorityEnabled},
      {"position", position},
      {"ahead", ahead},
      {"estimate", position > 0 ? estimate(ahead) : ordered_json(nullptr)},
      {"createdAt", store::FormatTime(e.CreatedAt)},
      {"calledAt", instant(e.CalledAt)},
      {"callCount", e.CallCount},
      {"deadlineAt", instant(e.DeadlineAt)},
      {"canExtend", called && policy.ExtraMinutes > 0 && !e.ExtendedAt},
      {"extended", e.ExtendedAt.has_value()},
      {"comingAt", instant(e.ComingAt)},
      {"tableLabel", e.TableLabel},
      {"closeReason", e.CloseReason},
      {"changeSeq", e.ChangeSeq},
  };
}

// The checks run from the broadest reason to the narrowest, and the first that applies gives the
// answer: a closed house with a paused queue reports "closed".
waitlistJoin waitlistJoinState(const waitlistView& v, store::Time now) {
  // Being closed is not enough to refuse; the establishment must also have chosen to block calls
  // outside its hours.
  if (!guest::openingState(now, v.settings).first && v.settings.BlockCallsWhenClosed) {
    return {false, "closed",
            v.settings.ClosedMessage.empty() ? "Estamos fechados. Tente novamente no horário de funcionamento."
                                             : v.settings.ClosedMessage};
  }
  if (v.snapshot.Queue.Paused) return {false, "paused", std::string(answerOf("paused")->message)};
  // A MaxSize of 0 sets no limit. With 20, the queue is full once 20 entries are open, so the
  // twentieth group still gets in and the next does not.
  if (v.policy.MaxSize > 0 && static_cast<std::int64_t>(v.snapshot.Open.size()) >= v.policy.MaxSize) {
    return {false, "full", std::string(answerOf("full")->message)};
  }
  return {};
}

// ---- Answers and requests ----

ErrorTable::Rules waitlistErrorRules(Core& core) {
  return {
      ErrorTable::On<store::WaitlistError>(
          [](httpd::ResponseWriter& w, httpd::Request&, const store::WaitlistError& e) {
            // A code missing from the table still gets an answer: status 400 with the general
            // text, and the code itself passed on in the body.
            const codeAnswer* a = answerOf(e.Code);
            jsonResponse(w, a ? a->status : 400,
                         ordered_json{{"code", e.Code}, {"error", a ? a->message : kInvalidFields}});
          }),
      ErrorTable::OnNotFound(
          [](httpd::ResponseWriter& w, httpd::Request&) { jsonError(w, 404, "Senha não encontrada."); }),
      ErrorTable::On<store::Conflict>([](httpd::ResponseWriter& w, httpd::Request&, const store::Conflict&) {
        // Sent when the entry changed before the request was applied. The code "state" lets a
        // client tell this 409 from those in kCodes and load the current state.
        jsonResponse(
            w, 409,
            ordered_json{{"code", "state"}, {"error", "Esta senha já foi atualizada. Confira a situação atual."}});
      }),
      ErrorTable::Logged("Falha na fila de espera",
                         [&core](httpd::Request& r, const std::exception& e) -> std::vector<logging::Attr> {
                           return {{"error", e.what()}, {"ip", core.clientIP(r)}, {"user_id", requestUserID(r)}};
                         }),
  };
}

ErrorTable::Rules waitlistErrorRules(Core& core,
                                 std::function<void(httpd::ResponseWriter&, httpd::Request&)> missing) {
  // The caller's answer for a missing record goes in ahead of the shared rules, which bring their
  // own "Senha não encontrada." rule along, so the order decides which of the two a route gives.
  ErrorTable::Rules rules{ErrorTable::OnNotFound(std::move(missing))};
  for (ErrorTable::Rule& rule : waitlistErrorRules(core)) rules.push_back(std::move(rule));
  return rules;
}

const JSONBodyRules waitlistBody{.limit = 4096,
                             .media = JSONMedia::DistinctParameters,
                             .wrongMedia = "Envie os dados como application/json.",
                             .unreadable = "JSON inválido.",
                             .invalidJSON = "JSON inválido."};

namespace {

// The member `key` of an object, or null when absent or null.
const json* member(const json& body, const char* key) {
  // A body that is not an object is treated like one without the key, so the readers built on this
  // report success and leave their defaults. Callers must check for themselves that required
  // fields arrived.
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// The four readers share one contract: true with out unchanged when the key is absent or null,
// true with out set when the type fits, false when it does not. A caller therefore puts the
// default in out first and treats false as a bad request.
bool waitlistInteger(const json& body, const char* key, std::optional<std::int64_t>& out) {
  const json* m = member(body, key);
  if (!m) return true;
  const std::optional<std::int64_t> n = jsonutil::StrictIntOrNone(*m);
  if (!n) return false;
  out = n;
  return true;
}

bool waitlistBoolean(const json& body, const char* key, bool& out) {
  const json* m = member(body, key);
  if (!m) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

bool waitlistNumber(const json& body, const char* key, std::optional<double>& out) {
  const json* m = member(body, key);
  if (!m) return true;
  // Whole numbers count as numbers too, so 5 is accepted and stored as 5.0.
  if (!m->is_number()) return false;
  out = m->get<double>();
  return true;
}

bool waitlistText(const json& body, const char* key, std::string& out) {
  const json* m = member(body, key);
  if (!m) return true;
  // An empty string is accepted as text and replaces the default, unlike null, which leaves it.
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

bool waitlistRate(const waitlistContext& c, httpd::ResponseWriter& w, const httpd::Request& r, std::string_view key) {
  guest::guestLimits& limits = c.core.Service<guest::GuestGate>().Limits();
  // The address is counted first, and an address over its limit does not use up the token's
  // allowance. With an empty key only the address counts. On false the 429 answer has already been
  // written, so the caller must simply return.
  if (limits.ip.allow(c.core.clientIP(r)) && (key.empty() || limits.token.allow(key))) return true;
  w.Headers().Set("Retry-After", "60");
  jsonError(w, 429, kTooMany);
  return false;
}

std::string waitlistConsentText(std::string_view establishmentName, const store::Settings& settings) {
  // A text set by the establishment is used word for word; its name and the erasure period are put
  // only into the standard sentence.
  if (!settings.WaitlistConsentText.empty()) return settings.WaitlistConsentText;
  // The promise follows the setting: 0 or less reads "assim que eu sair da fila", 30 reads "em até
  // 30 minutos depois que eu sair da fila". It has to stay in step with when the data is really
  // erased.
  const std::string when =
      settings.WaitlistEraseMinutes <= 0
          ? "assim que eu sair da fila"
          : "em até " + std::to_string(settings.WaitlistEraseMinutes) + " minutos depois que eu sair da fila";
  return "Autorizo " + std::string(establishmentName) +
         " a usar meu nome e telefone somente para me avisar sobre a fila de espera. Os dados são apagados " + when +
         ".";
}

ordered_json waitlistLinks(const waitlistContext& c, const httpd::Request& r, std::string_view token) {
  const std::string query = "?s=" + httpd::QueryEscape(token);
  // Development counts as secure, so that the contact form can be tried without HTTPS.
  const bool secure = c.core.Config().Dev || c.core.secureRequest(r);
  // Filled only when the request is not secure. The "secure" link then leads to the same ticket
  // page on the HTTPS address, while "contact" is left empty because that path is served only over
  // HTTPS; on a secure request it is the other way round.
  std::string staffBase = secure ? "" : c.core.Config().SecureBaseURL();
  return ordered_json{
      {"page", "/fila/acompanhar" + query},
      {"status", "/api/public/fila/senha" + query},
      {"events", "/api/public/fila/eventos" + query},
      {"coming", "/api/public/fila/senha/a-caminho" + query},
      {"moreTime", "/api/public/fila/senha/mais-tempo" + query},
      {"cancel", "/api/public/fila/senha/desistir" + query},
      {"contact", secure ? "/api/public/fila/contato" + query : std::string()},
      {"secure", staffBase.empty() ? std::string() : staffBase + "/fila/acompanhar" + query},
  };
}

std::string waitlistJoinURL(std::string_view publicBase, std::string_view token) {
  // The token is escaped because it becomes a query value; publicBase must come without a trailing
  // slash, since the path brings its own.
  return std::string(publicBase) + "/fila?c=" + httpd::QueryEscape(token);
}

std::string waitlistTicketURL(std::string_view publicBase, std::string_view token) {
  return std::string(publicBase) + "/fila/acompanhar?s=" + httpd::QueryEscape(token);
}

std::string waitlistAuditDetail(const store::WaitlistEntry& e) {
  // Number, group size and table, but not name or phone, so the audit trail holds no personal data
  // of the guest. Number 12 for four people at table M3 gives "senha=12 grupo=4 mesa=M3".
  std::string detail = "senha=" + std::to_string(e.Number) + " grupo=" + std::to_string(e.PartySize);
  if (!e.TableLabel.empty()) detail += " mesa=" + e.TableLabel;
  return detail;
}

bool waitlistTenant(const httpd::Request& r, std::int64_t establishmentID) {
  const store::User* u = auth::User(r);
  // A request without a signed-in user passes, so this only keeps staff of one establishment out
  // of another's queue. It does not replace a sign-in check.
  return !u || u->EstablishmentID == establishmentID;
}

void waitlistWriteQR(const waitlistContext&, httpd::ResponseWriter& w, httpd::Request&, std::string_view text,
                 std::string_view fileName) {
  std::string svg;
  try {
    // The image is built before any header is set, so a failure can still be answered as an error
    // and not as a half-written picture.
    svg = qr::SVG(text, 8);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  w.Headers().Set("Content-Type", "image/svg+xml");
  w.Headers().Set("Cache-Control", "no-store");
  // With a file name the browser downloads the image; without one it can show it in the page.
  if (!fileName.empty()) {
    w.Headers().Set("Content-Disposition", "attachment; filename=\"" + std::string(fileName) + "\"");
  }
  w.WriteHeader(200);
  w.Write(svg);
}

// ---- Registration ----

void registerWaitlist(Registrar& r) {
  Core& core = r.Core();
  // The registrar owns the context, because the routes, the WaitlistViews service and both jobs
  // refer to it after this function has returned.
  auto& c = r.Own(std::unique_ptr<waitlistContext>(new waitlistContext{
      .core = core,
      .waitlist = r.Stores().waitlist,
      .work = r.Stores().work,
      .establishments = r.Stores().establishments,
      .sectors = r.Stores().sectors,
      .now = r.Env().now,
  }));
  r.Provide<WaitlistViews>(r.Own(std::make_unique<WaitlistViews>(c)));
  r.Needs<bills::BillSeats>("bills");
  r.Needs<guest::GuestGate>("guest gate");
  // One table for the public, staff and TV routes, so the same store error reads alike on all
  // three; the administration routes are registered without it.
  const ErrorTable& errors = r.Errors(waitlistErrorRules(core));

  // The hub learns of every change as a "waitlist" event without a record.
  relayToHub<corvanel::waitlist::WaitlistChanged>(r, "waitlist.realtime", [](const corvanel::waitlist::WaitlistChanged& e) {
    // The event carries only the establishment and the kind, so a listener learns that the queue
    // changed and has to fetch the new state itself.
    return hubEvent{.establishmentID = e.establishmentID, .event = realtime::Event{.Kind = "waitlist"}};
  });
  // Staff streams show it as "waitlist" with {}; guest table streams never.
  r.EventKind("waitlist",
              eventExtension{[](const httpd::Request&, const realtime::Event& ev) {
                               return std::optional<streamEvent>(sharedStreamEvent(
                                   ev, "staff.waitlist", "waitlist", [] { return ordered_json::object(); }));
                             },
                             nullptr});

  registerWaitlistPublic(r, c, errors);
  registerWaitlistStaff(r, c, errors);
  registerWaitlistTV(r, c, errors);
  registerWaitlistAdmin(r, c);

  // Staff API and the guest's contact form (personal data) only over HTTPS.
  r.Path({.prefix = "/api/fila", .httpsOnly = true});
  r.Path({.prefix = "/api/public/fila/contato", .httpsOnly = true});
  r.Flash("fila", "Opções da fila salvas.");
  r.Flash("fila-link", "QR Code da fila gerado. O anterior deixou de funcionar.");
  r.Flash("fila-off", "QR Code da fila desativado.");
  // The job captures the context by reference, which is sound because the registrar owns it; r
  // itself must not be captured.
  r.MinuteJob(30, [&c](std::stop_token stop, store::Time now) { waitlistTick(c, stop, now); });
  r.HourlyJob(10, [&c](std::stop_token stop, store::Time now) { waitlistPurge(c, stop, now); });
}

}  // namespace corvanel::web::waitlist
