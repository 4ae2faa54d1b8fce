// The waitlist's staff board: the page /painel/fila and its API under
// /api/fila (HTTPS only): the snapshot and its stream, a group added at the
// desk, the pause and the limit of QR joins, the actions on an entry (call,
// call again, seat, absent, cancel, restore, priority, edit) and the QR of a
// guest's ticket link to scan at the desk.
//
// Every route works on the signed-in user's establishment, whatever the
// role; an entry of another establishment is not found. Every change is
// audited by its handler with its details and announced once after it
// committed. A seated group's size goes to the table's bill (BillSeats),
// so the bill counts its people from the start.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "auth/middleware.h"
#include "features/bills/bills_web.h"
#include "features/waitlist/waitlist_commands.h"
#include "features/waitlist/waitlist_context.h"
#include "logging/logging.h"
#include "store/errors.h"
#include "web/core.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/streams.h"
#include "web/views/format.h"

namespace corvanel::web::waitlist {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kMaxQueueLimit = 500;

const store::User& staffUser(const httpd::Request& r) { return *auth::User(r); }

// The board's JSON answers are read live and never kept.
void noStore(httpd::ResponseWriter& w) { w.Headers().Set("Cache-Control", "no-store"); }

// The staff payload of the establishment: the queue state, the pace, the
// waiting, called and closed entries of the day, the tables and sectors.
ordered_json waitlistStaffPayload(const waitlistContext& c, std::string_view publicBase, std::int64_t establishmentID) {
  const store::Time now = c.now();
  const waitlistView v = waitlistLoad(c, establishmentID, true, now);
  const std::vector<store::WaitlistTable> tables = c.waitlist.WaitlistTables(establishmentID);
  const std::vector<store::Sector> sectors = c.sectors.Sectors(establishmentID);

  const waitlistJoin join = waitlistJoinState(v, now);
  const std::optional<std::string>& token = v.snapshot.Queue.Token;
  const std::int64_t waiting = static_cast<std::int64_t>(v.waiting.size());
  ordered_json queue{
      {"enabled", v.policy.Enabled},
      {"paused", v.snapshot.Queue.Paused},
      {"hasLink", token.has_value()},
      {"maxSize", v.policy.MaxSize},
      {"maxPartySize", v.policy.MaxPartySize},
      {"toleranceMinutes", v.policy.ToleranceMinutes},
      {"extraMinutes", v.policy.ExtraMinutes},
      {"priorityEnabled", v.policy.PriorityEnabled},
      {"waiting", waiting},
      {"called", v.called.size()},
      {"joinOpen", v.policy.Enabled && join.open},
      {"joinReason", join.reason},
      {"joinUrl", token ? waitlistJoinURL(publicBase, *token) : std::string()},
      {"estimate", v.estimate(waiting)},
  };
  ordered_json waitingList = ordered_json::array();
  for (const corvanel::waitlist::Ranked& e : v.waiting) waitingList.push_back(v.staffEntry(e.Position, publicBase, e));
  ordered_json calledList = ordered_json::array();
  for (const store::WaitlistEntry& e : v.called) calledList.push_back(v.staffEntry(0, publicBase, e));
  ordered_json history = ordered_json::array();
  for (const store::WaitlistEntry& e : v.snapshot.History) history.push_back(v.staffEntry(0, publicBase, e));
  ordered_json tableList = ordered_json::array();
  for (const store::WaitlistTable& t : tables) {
    tableList.push_back(ordered_json{{"id", t.ID},
                                     {"label", t.Label},
                                     {"sectorId", t.SectorID ? ordered_json(*t.SectorID) : ordered_json(nullptr)},
                                     {"sectorName", t.SectorName},
                                     {"busy", t.Busy}});
  }
  ordered_json sectorList = ordered_json::array();
  for (const store::Sector& s : sectors) {
    sectorList.push_back(ordered_json{{"id", s.ID}, {"name", s.Name}, {"sortOrder", s.SortOrder}});
  }
  return ordered_json{
      {"queue", std::move(queue)},
      {"pace", {{"minutesPerGroup", v.pace.Seconds / 60}, {"source", v.pace.Source}, {"samples", v.pace.Samples}}},
      {"waiting", std::move(waitingList)},
      {"called", std::move(calledList)},
      {"history", std::move(history)},
      {"tables", std::move(tableList)},
      {"sectors", std::move(sectorList)},
      {"serverTime", secondsUTC(now)},
      {"watermark", v.snapshot.Queue.Watermark},
  };
}

// Answers `status` with {"entry": the staff form of `entry`}, its place read
// from a fresh view of the queue.
void waitlistStaffEntryResponse(const waitlistContext& c, httpd::ResponseWriter& w, const httpd::Request& r, int status,
                            const store::WaitlistEntry& entry) {
  const waitlistView v = waitlistLoad(c, entry.EstablishmentID, false, c.now());
  int position = 0;
  for (const corvanel::waitlist::Ranked& e : v.waiting) {
    if (e.ID == entry.ID) position = e.Position;
  }
  noStore(w);
  jsonResponse(w, status, ordered_json{{"entry", v.staffEntry(position, c.core.publicBaseURL(r), entry)}});
}

// The body of adding and editing an entry; false for a member of a wrong type.
struct entryBody {
  std::optional<std::int64_t> partySize, sectorID, priority;
  std::string name, phone, note;
  bool consent = false;
};
bool readEntryBody(const json& body, entryBody& b) {
  return (body.is_object() || body.is_null()) && waitlistInteger(body, "partySize", b.partySize) &&
         waitlistInteger(body, "sectorId", b.sectorID) && waitlistInteger(body, "priority", b.priority) &&
         waitlistText(body, "name", b.name) && waitlistText(body, "phone", b.phone) && waitlistText(body, "note", b.note) &&
         waitlistBoolean(body, "consent", b.consent);
}

// A JSON integer as the rules' int: a value beyond every bound stays beyond
// them, so that the rules refuse it as such.
int bounded(const std::optional<std::int64_t>& v) {
  return v ? static_cast<int>(std::clamp<std::int64_t>(*v, -1000, 1000)) : 0;
}

// ---- Handlers ----

// GET /painel/fila: the board page.
void waitlistBoardPage(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User& u = staffUser(r);
  const store::Establishment e = c.establishments.Establishment(u.EstablishmentID);
  const ordered_json props{
      {"snapshotUrl", "/api/fila"},
      {"eventsUrl", "/api/fila/eventos"},
      {"actionUrl", "/api/fila"},
      {"stateUrl", "/api/fila/estado"},
      {"establishmentName", e.Name},
      {"adminUrl", u.Role == "admin" || u.Role == "manager" ? "/admin/fila" : ""},
      {"user", {{"id", u.ID}, {"name", u.Name}, {"role", u.Role}}},
  };
  c.core.render(w, r, 200, "waiter/fila", "Fila de espera", json{{"Props", views::VueProps(props)}});
}

// GET /api/fila: the staff payload.
void waitlistStaffSnapshot(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const ordered_json payload = waitlistStaffPayload(c, c.core.publicBaseURL(r), staffUser(r).EstablishmentID);
  noStore(w);
  jsonResponse(w, 200, payload);
}

// GET /api/fila/eventos: the board's stream, counted with the staff's other
// streams.
void waitlistStaffEvents(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User& u = staffUser(r);
  const std::int64_t est = u.EstablishmentID;
  std::vector<streamLimit> limits{{"all", 1500}, {"staff", 100}, {"staff:user:" + std::to_string(u.ID), 3}};
  streamSnapshot snapshot = [&c, base = c.core.publicBaseURL(r), est](std::stop_token) {
    return waitlistStaffPayload(c, base, est);
  };
  limitedStream(
      c.core, w, r, est, std::move(limits),
      [](const realtime::Event& ev) { return ev.Kind == "waitlist" || ev.Kind == "session_revoked"; },
      std::move(snapshot), [](const httpd::Request&, const realtime::Event& ev) -> std::optional<streamEvent> {
        // A revoked login ends the stream in the stream routine; nothing of
        // its own is sent.
        if (ev.Kind != "waitlist") return std::nullopt;
        return sharedStreamEvent(ev, "staff.waitlist", "waitlist", [] { return ordered_json::object(); });
      });
}

// POST /api/fila: a group added at the desk.
void waitlistStaffCreate(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<json> body = readJSONBody(w, r, waitlistBody);
  if (!body) return;
  entryBody b;
  if (!readEntryBody(*body, b)) return jsonBodyError(w, waitlistBody, "JSON inválido.");
  const store::User& u = staffUser(r);
  const std::int64_t est = u.EstablishmentID;
  store::WaitlistInput input{.Source = "staff",
                             .PartySize = bounded(b.partySize),
                             .SectorID = b.sectorID,
                             .Priority = bounded(b.priority),
                             .Name = b.name,
                             .Phone = b.phone,
                             .Note = b.note,
                             .Consent = b.consent,
                             .CreatedBy = u.ID};
  const store::WaitlistEntry e = waitlistCreateEntry(c, est, std::move(input), c.now()).Entry;
  std::string detail = waitlistAuditDetail(e) + " origem=recepção";
  if (e.Priority > 0) detail += " prioridade=" + std::to_string(e.Priority);
  if (e.HasContact()) detail += " contato=com consentimento";
  c.core.audit(r, "waitlist.create", std::to_string(e.ID), detail);
  waitlistStaffEntryResponse(c, w, r, 201, e);
}

// POST /api/fila/estado: pauses or resumes QR joins, or sets their limit.
void waitlistStaffState(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<json> body = readJSONBody(w, r, waitlistBody);
  if (!body) return;
  bool pausedValue = false;
  std::optional<std::int64_t> maxSize;
  const bool pausedGiven = body->is_object() && body->contains("paused") && !(*body)["paused"].is_null();
  if (!(body->is_object() || body->is_null()) || !waitlistBoolean(*body, "paused", pausedValue) ||
      !waitlistInteger(*body, "maxSize", maxSize)) {
    return jsonBodyError(w, waitlistBody, "JSON inválido.");
  }
  if (!pausedGiven && !maxSize) return jsonError(w, 400, "Informe a pausa ou o limite da fila.");
  if (maxSize && (*maxSize < 0 || *maxSize > kMaxQueueLimit)) {
    return jsonError(w, 400,
                     "Limite da fila inválido. Use de 0 (sem limite) a " + std::to_string(kMaxQueueLimit) + ".");
  }
  const std::int64_t est = staffUser(r).EstablishmentID;
  // A limit that fails after the pause committed is answered by the
  // module's table; the pause is announced all the same.
  waitlistSetState(
      c, est, pausedGiven ? std::optional<bool>(pausedValue) : std::nullopt, maxSize,
      [&] { c.core.audit(r, pausedValue ? "waitlist.pause" : "waitlist.resume", "", ""); },
      [&] { c.core.audit(r, "waitlist.limit", "", "limite=" + std::to_string(*maxSize)); });
  ordered_json payload = waitlistStaffPayload(c, c.core.publicBaseURL(r), est);
  noStore(w);
  jsonResponse(w, 200, ordered_json{{"queue", std::move(payload["queue"])}});
}

// POST /api/fila/{id}/editar: staff's edit of an open entry.
void waitlistStaffEdit(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::int64_t id) {
  const std::optional<json> body = readJSONBody(w, r, waitlistBody);
  if (!body) return;
  entryBody b;
  if (!readEntryBody(*body, b)) return jsonBodyError(w, waitlistBody, "JSON inválido.");
  const std::int64_t est = staffUser(r).EstablishmentID;
  store::WaitlistInput input{.PartySize = bounded(b.partySize),
                             .SectorID = b.sectorID,
                             .Name = b.name,
                             .Phone = b.phone,
                             .Note = b.note,
                             .Consent = b.consent};
  const store::WaitlistEntry e = waitlistEdit(c, est, id, std::move(input), c.now());
  c.core.audit(r, "waitlist.update", std::to_string(e.ID), waitlistAuditDetail(e));
  waitlistStaffEntryResponse(c, w, r, 200, e);
}

// POST /api/fila/{id}/{action}: one action on an entry.
void waitlistStaffAction(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  struct staffAction {
    std::string_view word, kind, audit;
  };
  static constexpr staffAction actions[] = {
      {"chamar", "call", "waitlist.call"},          {"acomodar", "seat", "waitlist.seat"},
      {"ausente", "no_show", "waitlist.no_show"},   {"cancelar", "cancel", "waitlist.cancel"},
      {"restaurar", "restore", "waitlist.restore"}, {"prioridade", "priority", "waitlist.priority"},
  };
  const std::int64_t id = pathID(r);
  const std::string word = r.PathValue("action");
  if (word == "editar") return waitlistStaffEdit(c, w, r, id);
  const staffAction* action = nullptr;
  for (const staffAction& a : actions) {
    if (a.word == word) action = &a;
  }
  if (!action || id <= 0) return jsonError(w, 404, "Ação indisponível.");
  const std::optional<json> body = readJSONBody(w, r, waitlistBody);
  if (!body) return;
  std::optional<std::int64_t> tableID, priority;
  bool again = false;
  if (!(body->is_object() || body->is_null()) || !waitlistInteger(*body, "tableId", tableID) ||
      !waitlistBoolean(*body, "again", again) || !waitlistInteger(*body, "priority", priority)) {
    return jsonBodyError(w, waitlistBody, "JSON inválido.");
  }
  const store::User& u = staffUser(r);
  const std::int64_t est = u.EstablishmentID;
  std::string kind(action->kind);
  const bool recall = kind == "call" && again;
  if (recall) kind = "recall";
  store::WaitlistAction change{.Kind = kind, .UserID = u.ID, .Priority = bounded(priority)};
  // Only a call and a seating name a table; the other kinds ignore it.
  if (action->kind == "call" || action->kind == "seat") change.TableID = tableID;
  const store::WaitlistEntry e = waitlistAct(c, est, id, change, c.now());
  std::string detail = waitlistAuditDetail(e);
  if (recall) detail += " chamada=" + std::to_string(e.CallCount);
  if (kind == "priority") detail += " prioridade=" + std::to_string(e.Priority);
  c.core.audit(r, action->audit, std::to_string(e.ID), detail);
  if (kind == "seat" && e.TableID) {
    // The seating stands whatever becomes of the bill.
    try {
      c.core.Service<bills::BillSeats>().SeatParty(r, est, *e.TableID, e.PartySize, u.ID);
    } catch (const std::exception& err) {
      c.core.logAt(logging::Level::Error, "Falha ao abrir a conta do grupo acomodado",
                   {{"entry", std::to_string(e.ID)}, {"error", err.what()}});
    }
  }
  waitlistStaffEntryResponse(c, w, r, 200, e);
}

// GET /api/fila/{id}/qr.svg: the QR of the guest's ticket link, to scan at
// the desk.
void waitlistStaffTicketQR(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::WaitlistEntry e;
  try {
    e = c.waitlist.WaitlistEntry(staffUser(r).EstablishmentID, pathID(r));
  } catch (const std::exception& err) {
    if (store::IsNotFound(err)) throw;  // the route's table: the plain 404
    throw InternalError(err);
  }
  if (e.PublicToken.empty()) return httpd::NotFound(w, r);  // the link was revoked
  waitlistWriteQR(c, w, r, waitlistTicketURL(c.core.publicBaseURL(r), e.PublicToken));
}

}  // namespace

void registerWaitlistStaff(Registrar& r, const waitlistContext& c, const ErrorTable& errors) {
  // The board's side-menu line, while the establishment has the waitlist on.
  r.MenuEntry({.Label = "Fila de espera",
               .Path = "/painel/fila",
               .Icon = "hourglass",
               .Hint = "Chame e acomode os grupos que esperam mesa",
               .Order = 55,
               .Roles = views::MenuRoles::AllButCouriers,
               .Prefix = true,
               .When = [](const json& settings) {
                 const auto on = settings.is_object() ? settings.find("waitlist_enabled") : settings.end();
                 return settings.is_object() && on != settings.end() && on->is_boolean() && on->get<bool>();
               }});
  r.Route("GET", "/painel/fila", AccessUser, handlerOf(c, waitlistBoardPage, r.Core().StoreErrors()));
  r.Route("GET", "/api/fila", AccessUser, handlerOf(c, waitlistStaffSnapshot, errors));
  r.Route("GET", "/api/fila/eventos", AccessUser, handlerOf(c, waitlistStaffEvents, errors));
  r.Route("POST", "/api/fila", AccessUser, handlerOf(c, waitlistStaffCreate, errors));
  r.Route("POST", "/api/fila/estado", AccessUser, handlerOf(c, waitlistStaffState, errors));
  r.Route("GET", "/api/fila/{id}/qr.svg", AccessUser, handlerOf(c, waitlistStaffTicketQR, r.Errors(waitlistErrorRules(c.core, [](httpd::ResponseWriter& w, httpd::Request& r) {
            httpd::NotFound(w, r);
          }))));
  r.Route("POST", "/api/fila/{id}/{action}", AccessUser, handlerOf(c, waitlistStaffAction, errors));
  r.Page("waiter/fila");
}

}  // namespace corvanel::web::waitlist
