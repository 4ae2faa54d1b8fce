// The guest's side of the waitlist: the join page (/fila?c=<join token>),
// the ticket page (/fila/acompanhar?s=<ticket token>), and their API: the
// queue, the join, the ticket, its event stream, the guest's three actions
// (on the way, more time, give up) and the contact form.
//
// Both tokens are each the only key to their record: their shape is checked
// before any lookup, a token of another establishment reached from a browser
// signed in to staff answers as unknown, and the requests are limited per
// address, per join address and per ticket. Public POSTs carry no CSRF token:
// the middleware's cross-origin check keeps other sites' pages from posting.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "config/config.h"
#include "features/guest/presence.h"
#include "features/shared/admin_shared.h"
#include "features/waitlist/waitlist_commands.h"
#include "features/waitlist/waitlist_context.h"
#include "httpd/values.h"
#include "store/errors.h"
#include "token/token.h"
#include "web/core.h"
#include "web/module.h"
#include "web/render.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "web/streams.h"
#include "web/views/format.h"

namespace corvanel::web::waitlist {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kQueueUnavailable = "Fila de espera indisponível. Fale com a recepção.";
constexpr std::string_view kTicketUnavailable = "Senha não encontrada ou já encerrada. Fale com a recepção.";
constexpr std::string_view kInvalidJSON = "JSON inválido.";

void jsonCode(httpd::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  jsonResponse(w, status, ordered_json{{"code", code}, {"error", message}});
}

// The presence gate's texts speak of the table page; here they speak of the
// queue.
std::string waitlistPresenceMessage(std::string text) {
  const std::pair<std::string_view, std::string_view> swaps[] = {{"página da mesa", "página da fila"},
                                                                 {"usar este botão", "entrar na fila"}};
  for (const auto& [from, to] : swaps) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

bool devOrSecure(const waitlistContext& c, const httpd::Request& r) {
  return c.core.Config().Dev || c.core.secureRequest(r);
}

// ---- From a token to its record ----

struct door {
  store::Establishment establishment;
  waitlistView view;
  std::string token;
};

void queueUnavailable(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r, bool page) {
  if (page) return c.core.render(w, r, 404, "public/error", "Fila indisponível", json(kQueueUnavailable));
  jsonError(w, 404, kQueueUnavailable);
}

void ticketUnavailable(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r, bool page) {
  if (page) return c.core.render(w, r, 404, "public/error", "Senha indisponível", json(kTicketUnavailable));
  jsonError(w, 404, kTicketUnavailable);
}

// A join token that names no queue: the join routes' table answers as
// queueUnavailable does.
struct queueTokenUnknown : std::runtime_error {
  explicit queueTokenUnknown(bool page) : std::runtime_error("fila desconhecida"), page(page) {}
  bool page;  // the join page, else the JSON answer
};

// The establishment of the join token `c` with its loaded queue; nothing
// after answering (unavailable, or the internal error).
std::optional<door> waitlistDoor(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r, bool page) {
  std::string token(r.Query().Get("c"));
  if (!token::Valid(token)) {
    queueUnavailable(c, w, r, page);
    return std::nullopt;
  }
  door d;
  try {
    d.establishment = c.waitlist.EstablishmentByWaitlistToken(token);
  } catch (const std::exception& e) {
    // An unknown join token is the queue's own 404, not a missing ticket.
    if (store::IsNotFound(e)) throw queueTokenUnknown(page);
    throw InternalError(e);
  }
  if (!waitlistTenant(r, d.establishment.ID)) {
    queueUnavailable(c, w, r, page);
    return std::nullopt;
  }
  try {
    d.view = waitlistLoad(c, d.establishment.ID, false, c.now());
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  if (!d.view.policy.Enabled) {
    queueUnavailable(c, w, r, page);
    return std::nullopt;
  }
  d.token = std::move(token);
  return d;
}

// The entry of the ticket token `s`; nothing after answering (unknown
// ticket, or the internal error).
std::optional<store::WaitlistEntry> waitlistTicketEntry(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                                                    bool page) {
  const std::string token(r.Query().Get("s"));
  if (!token::Valid(token)) {
    ticketUnavailable(c, w, r, page);
    return std::nullopt;
  }
  try {
    store::WaitlistEntry e = c.waitlist.WaitlistEntryByToken(token);
    if (waitlistTenant(r, e.EstablishmentID)) return e;
  } catch (const std::exception& e) {
    if (!store::IsNotFound(e)) {
      throw InternalError(e);
    }
  }
  ticketUnavailable(c, w, r, page);
  return std::nullopt;
}

// ---- Payloads ----

// What the join page shows: the device's open ticket, the queue and the
// sectors to choose from.
ordered_json waitlistQueuePayload(const waitlistContext& c, const httpd::Request& r, const door& d, std::string_view client,
                              store::Time now) {
  ordered_json sectors = ordered_json::array();
  for (const store::Sector& s : c.sectors.Sectors(d.establishment.ID)) {
    sectors.push_back(ordered_json{{"id", s.ID}, {"name", s.Name}, {"sortOrder", s.SortOrder}});
  }
  const waitlistJoin state = waitlistJoinState(d.view, now);
  const std::int64_t waiting = static_cast<std::int64_t>(d.view.waiting.size());
  ordered_json ticket = nullptr;
  if (!client.empty()) {
    const store::WaitlistEntry* newest = nullptr;
    for (const store::WaitlistEntry& e : d.view.snapshot.Open) {
      if (e.ClientID == client && !e.PublicToken.empty() && (!newest || e.ID > newest->ID)) newest = &e;
    }
    if (newest) {
      ticket = ordered_json{{"number", newest->Number},
                            {"status", store::StatusText(newest->Status)},
                            {"links", waitlistLinks(c, r, newest->PublicToken)}};
    }
  }
  return ordered_json{{"ticket", std::move(ticket)},
                      {"queue",
                       {{"open", state.open},
                        {"reason", state.reason},
                        {"message", state.message},
                        {"waiting", waiting},
                        {"estimate", d.view.estimate(waiting)},
                        {"maxPartySize", d.view.policy.MaxPartySize},
                        {"priorityEnabled", d.view.policy.PriorityEnabled},
                        {"toleranceMinutes", d.view.policy.ToleranceMinutes}}},
                      {"sectors", std::move(sectors)},
                      {"serverTime", secondsUTC(now)}};
}

// What the ticket page shows of the entry, read again with its queue.
// `secure`: the request came over HTTPS or the server runs in development
// mode.
ordered_json waitlistTicketPayload(const waitlistContext& c, bool secure, const store::WaitlistEntry& entry, store::Time now) {
  const waitlistView v = waitlistLoad(c, entry.EstablishmentID, false, now);
  ordered_json ticket;
  bool hasContact = false;
  const auto waiting =
      std::find_if(v.waiting.begin(), v.waiting.end(), [&](const corvanel::waitlist::Ranked& e) { return e.ID == entry.ID; });
  const auto called =
      std::find_if(v.called.begin(), v.called.end(), [&](const store::WaitlistEntry& e) { return e.ID == entry.ID; });
  if (waiting != v.waiting.end()) {
    ticket = v.publicTicket(waiting->Position, *waiting);
    hasContact = waiting->HasContact();
  } else if (called != v.called.end()) {
    ticket = v.publicTicket(0, *called);
    hasContact = called->HasContact();
  } else {
    // A closed entry: read again as it is now.
    const store::WaitlistEntry closed = c.waitlist.WaitlistEntry(entry.EstablishmentID, entry.ID);
    ticket = v.publicTicket(0, closed);
    hasContact = closed.HasContact();
  }
  ordered_json payload{{"ticket", std::move(ticket)},
                       {"queue",
                        {{"waiting", v.waiting.size()},
                         {"paused", v.snapshot.Queue.Paused},
                         {"toleranceMinutes", v.policy.ToleranceMinutes},
                         {"extraMinutes", v.policy.ExtraMinutes}}},
                       {"serverTime", secondsUTC(now)},
                       {"watermark", v.snapshot.Queue.Watermark}};
  // Whether a name or phone is kept is shown only where the form may send them.
  if (secure) payload["hasContact"] = hasContact;
  return payload;
}

// The page data of both guest pages: the island's props as their JSON text.
json pageData(const store::Establishment& e, const ordered_json& props) {
  return json{{"Establishment", establishmentData(e)}, {"Props", views::VueProps(props)}};
}

// A decoded body that is one object (or null, read as an empty one).
bool objectBody(const json& v) { return v.is_object() || v.is_null(); }

// ---- Pages ----

// GET /fila?c=<join token>: the join page.
void waitlistJoinPage(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  std::optional<door> d = waitlistDoor(c, w, r, true);
  if (!d) return;
  const store::Settings& settings = d->view.settings;
  const store::Time now = c.now();
  try {
    const std::string client = c.core.Service<guest::GuestGate>().IssuePublicClient(w, r, settings.ClientSessionMinutes);
    const std::string query = "?c=" + httpd::QueryEscape(d->token);
    ordered_json presence = nullptr;
    std::string secureUrl;
    if (settings.WaitlistRequirePresence) {
      const guest::presenceDecision gate = c.core.Service<guest::GuestGate>().PresenceAllowed(
          r, d->establishment.ID, settings, std::nullopt, std::nullopt, std::nullopt);
      presence =
          ordered_json{{"ok", gate.allowed}, {"code", gate.code}, {"message", waitlistPresenceMessage(gate.message)}};
      const std::string secureBase = c.core.Config().SecureBaseURL();
      if (!gate.allowed && !devOrSecure(c, r) && !secureBase.empty()) secureUrl = secureBase + "/fila" + query;
    }
    const std::map<std::string, std::string> brand = shared::brandProps(d->establishment);
    const ordered_json props{{"presence", std::move(presence)},
                             {"mode", "join"},
                             {"establishmentName", d->establishment.Name},
                             {"brand", brand},
                             {"queueUrl", "/api/public/fila" + query},
                             {"joinUrl", "/api/public/fila/entrar" + query},
                             {"initial", waitlistQueuePayload(c, r, *d, client, now)},
                             {"consentText", waitlistConsentText(d->establishment.Name, settings)},
                             {"secureUrl", secureUrl}};
    c.core.render(w, r, 200, "public/fila", "Fila de espera", pageData(d->establishment, props));
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

// GET /fila/acompanhar?s=<ticket token>: the ticket page.
void waitlistTicketPage(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  std::optional<store::WaitlistEntry> entry = waitlistTicketEntry(c, w, r, true);
  if (!entry) return;
  try {
    const store::Establishment e = c.establishments.Establishment(entry->EstablishmentID);
    const store::Settings settings = c.establishments.Settings(entry->EstablishmentID);
    c.core.Service<guest::GuestGate>().IssuePublicClient(w, r, settings.ClientSessionMinutes);
    const std::map<std::string, std::string> brand = shared::brandProps(e);
    const ordered_json props{{"mode", "ticket"},
                             {"establishmentName", e.Name},
                             {"brand", brand},
                             {"links", waitlistLinks(c, r, entry->PublicToken)},
                             {"initial", waitlistTicketPayload(c, devOrSecure(c, r), *entry, c.now())},
                             {"consentText", waitlistConsentText(e.Name, settings)}};
    c.core.render(w, r, 200, "public/fila", "Senha " + std::to_string(entry->Number), pageData(e, props));
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

// ---- API ----

// GET /api/public/fila?c=<join token>: the queue as the join page shows it.
void waitlistPublicQueue(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!waitlistRate(c, w, r, "")) return;
  std::optional<door> d = waitlistDoor(c, w, r, false);
  if (!d) return;
  const std::optional<auth::Cookie> cookie = c.core.visitorCookie(r);
  try {
    jsonResponse(w, 200, waitlistQueuePayload(c, r, *d, cookie ? std::string_view(cookie->Value) : "", c.now()));
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

// POST /api/public/fila/entrar?c=<join token>: a group joins by the link.
void waitlistPublicJoin(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!token::Valid(r.Query().Get("c"))) return jsonError(w, 404, kQueueUnavailable);
  if (!waitlistRate(c, w, r, "fila-entrar:" + c.core.clientIP(r))) return;
  const std::optional<json> body = readJSONBody(w, r, waitlistBody);
  if (!body) return;
  std::optional<double> lat, lng, accuracy;
  std::optional<std::int64_t> partySize, sectorID;
  bool priorityRequested = false, another = false;
  if (!objectBody(*body) || !waitlistNumber(*body, "lat", lat) || !waitlistNumber(*body, "lng", lng) ||
      !waitlistNumber(*body, "accuracy", accuracy) || !waitlistInteger(*body, "partySize", partySize) ||
      !waitlistInteger(*body, "sectorId", sectorID) || !waitlistBoolean(*body, "priorityRequested", priorityRequested) ||
      !waitlistBoolean(*body, "another", another)) {
    return jsonBodyError(w, waitlistBody, kInvalidJSON);
  }
  if ((lat || lng || accuracy) && !devOrSecure(c, r)) {
    return jsonCode(w, 403, "https_required", "Abra o endereço HTTPS para usar sua localização.");
  }
  std::optional<door> d = waitlistDoor(c, w, r, false);
  if (!d) return;
  const std::int64_t est = d->establishment.ID;
  const store::Settings& settings = d->view.settings;
  const store::Time now = c.now();
  const waitlistJoin state = waitlistJoinState(d->view, now);
  if (!state.open && state.reason == "closed") return jsonCode(w, 403, "closed", state.message);
  std::string client;
  try {
    if (settings.WaitlistRequirePresence) {
      const guest::presenceDecision gate = c.core.Service<guest::GuestGate>().PresenceAllowed(r, est, settings, lat, lng, accuracy);
      if (!gate.allowed) return jsonCode(w, 403, gate.code, waitlistPresenceMessage(gate.message));
    }
    client = c.core.Service<guest::GuestGate>().IssuePublicClient(w, r, settings.ClientSessionMinutes);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  if (!c.core.Service<guest::GuestGate>().AllowPublicIdentity(w, est, client)) return;

  store::WaitlistInput input{.Source = "qr",
                             .PartySize = 0,
                             .SectorID = sectorID,
                             .PriorityRequested = priorityRequested,
                             .ClientID = client,
                             .Another = another};
  // A party size beyond any group's is refused by the rules as such.
  if (partySize) input.PartySize = static_cast<int>(std::clamp<std::int64_t>(*partySize, -1, 1000));
  const store::WaitlistJoin joined = waitlistCreateEntry(c, est, std::move(input), now);
  try {
    ordered_json payload = waitlistTicketPayload(c, devOrSecure(c, r), joined.Entry, now);
    payload["links"] = waitlistLinks(c, r, joined.Entry.PublicToken);
    jsonResponse(w, joined.Created ? 201 : 200, payload);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

// GET /api/public/fila/senha?s=<ticket token>: the ticket.
void waitlistPublicTicket(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!waitlistRate(c, w, r, "")) return;
  std::optional<store::WaitlistEntry> entry = waitlistTicketEntry(c, w, r, false);
  if (!entry) return;
  // A failure here (an entry gone meanwhile) goes to the module's table.
  jsonResponse(w, 200, waitlistTicketPayload(c, devOrSecure(c, r), *entry, c.now()));
}

// GET /api/public/fila/eventos?s=<ticket token>: the ticket's live stream.
void waitlistPublicEvents(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<store::WaitlistEntry> entry = waitlistTicketEntry(c, w, r, false);
  if (!entry) return;
  const std::int64_t est = entry->EstablishmentID;
  std::string client;
  try {
    client = c.core.Service<guest::GuestGate>().IssuePublicClient(w, r, c.establishments.Settings(est).ClientSessionMinutes);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  std::vector<streamLimit> limits{{"all", 1500},
                                  {"public", 1200},
                                  {"public:fila:" + std::to_string(entry->ID), 4},
                                  {"public:fila:client:" + client, 3}};
  const std::string token(r.Query().Get("s"));
  streamSnapshot snapshot = [&c, token, secure = devOrSecure(c, r)](std::stop_token) {
    const store::WaitlistEntry e = c.waitlist.WaitlistEntryByToken(token);
    return waitlistTicketPayload(c, secure, e, c.now());
  };
  limitedStream(
      c.core, w, r, est, std::move(limits), [](const realtime::Event& ev) { return ev.Kind == "waitlist"; },
      std::move(snapshot),
      [](const httpd::Request&, const realtime::Event& ev) -> std::optional<streamEvent> {
        return sharedStreamEvent(ev, "public.waitlist", "waitlist", [] { return ordered_json::object(); });
      });
}

// POST /api/public/fila/senha/{action}?s=<ticket token>: the guest is on
// the way, asks for more time, or gives up.
void waitlistPublicAction(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  static const std::pair<std::string_view, std::string_view> words[] = {
      {"a-caminho", "coming"}, {"mais-tempo", "more_time"}, {"desistir", "client_cancel"}};
  const std::string word = r.PathValue("action");
  std::string_view kind;
  for (const auto& [w8, k] : words) {
    if (w8 == word) kind = k;
  }
  const std::string token(r.Query().Get("s"));
  if (kind.empty() || !token::Valid(token)) return jsonError(w, 404, kTicketUnavailable);
  if (!waitlistRate(c, w, r, "fila-senha:" + token)) return;
  const std::optional<json> body = readJSONBody(w, r, waitlistBody);
  if (!body) return;
  if (!objectBody(*body)) return jsonBodyError(w, waitlistBody, kInvalidJSON);
  std::optional<store::WaitlistEntry> entry = waitlistTicketEntry(c, w, r, false);
  if (!entry) return;
  const std::int64_t est = entry->EstablishmentID;
  const store::Time now = c.now();
  const store::WaitlistEntry changed =
      waitlistAct(c, est, entry->ID, store::WaitlistAction{.Kind = std::string(kind)}, now);
  if (kind == "client_cancel") {
    c.core.audit(loginAuditRequest(r, store::User{.EstablishmentID = est}), "waitlist.cancel",
                 std::to_string(changed.ID), "cliente " + waitlistAuditDetail(changed));
  }
  try {
    jsonResponse(w, 200, waitlistTicketPayload(c, devOrSecure(c, r), changed, now));
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

// POST /api/public/fila/contato?s=<ticket token>: the guest leaves (or
// erases) a name and phone; only over HTTPS.
void waitlistPublicContact(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!c.core.requireHTTPS(w, r)) return;
  const std::string token(r.Query().Get("s"));
  if (!token::Valid(token)) return jsonError(w, 404, kTicketUnavailable);
  if (!waitlistRate(c, w, r, "fila-senha:" + token)) return;
  const std::optional<json> body = readJSONBody(w, r, waitlistBody);
  if (!body) return;
  std::string name, phone;
  bool consent = false;
  if (!objectBody(*body) || !waitlistText(*body, "name", name) || !waitlistText(*body, "phone", phone) ||
      !waitlistBoolean(*body, "consent", consent)) {
    return jsonBodyError(w, waitlistBody, kInvalidJSON);
  }
  std::optional<store::WaitlistEntry> entry = waitlistTicketEntry(c, w, r, false);
  if (!entry) return;
  const std::int64_t est = entry->EstablishmentID;
  const store::Time now = c.now();
  const store::WaitlistEntry stored = waitlistContact(c, est, entry->ID, name, phone, consent, now);
  // Fixed words only: the audit trail never holds the name or the phone.
  c.core.audit(loginAuditRequest(r, store::User{.EstablishmentID = est}), "waitlist.contact", std::to_string(stored.ID),
               stored.HasContact() ? "cliente informou contato com consentimento" : "cliente apagou o contato");
  try {
    jsonResponse(w, 200, waitlistTicketPayload(c, devOrSecure(c, r), stored, now));
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

}  // namespace

void registerWaitlistPublic(Registrar& r, const waitlistContext& c, const ErrorTable& errors) {
  // The routes that open a queue by its join token.
  ErrorTable::Rules doorRules{ErrorTable::On<queueTokenUnknown>(
      [&c](httpd::ResponseWriter& w, httpd::Request& req, const queueTokenUnknown& e) {
        queueUnavailable(c, w, req, e.page);
      })};
  for (ErrorTable::Rule& rule : waitlistErrorRules(c.core)) doorRules.push_back(std::move(rule));
  const ErrorTable& doorErrors = r.Errors(std::move(doorRules));
  r.Route("GET", "/fila", AccessPublic, handlerOf(c, waitlistJoinPage, doorErrors));
  r.Route("GET", "/fila/acompanhar", AccessPublic, handlerOf(c, waitlistTicketPage, errors));
  r.Route("GET", "/api/public/fila", AccessPublic, handlerOf(c, waitlistPublicQueue, doorErrors));
  r.Route("POST", "/api/public/fila/entrar", AccessPublic, handlerOf(c, waitlistPublicJoin, doorErrors));
  r.Route("GET", "/api/public/fila/senha", AccessPublic, handlerOf(c, waitlistPublicTicket, errors));
  r.Route("GET", "/api/public/fila/eventos", AccessPublic, handlerOf(c, waitlistPublicEvents, errors));
  r.Route("POST", "/api/public/fila/senha/{action}", AccessPublic, handlerOf(c, waitlistPublicAction, errors));
  r.Route("POST", "/api/public/fila/contato", AccessPublic, handlerOf(c, waitlistPublicContact, errors));
  r.Page("public/fila");
  // The guest's pages and their live stream are never cached.
  r.Path({.prefix = "/fila", .noStore = true});
  r.Path({.prefix = "/api/public/fila/eventos", .noStore = true});
}

}  // namespace corvanel::web::waitlist
