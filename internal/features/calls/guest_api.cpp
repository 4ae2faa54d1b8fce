// The guest's side of calls: the table's call API, the no-script form, the
// guest's cancellation and the table's event stream.
//
// Public routes carry no CSRF token: the middleware's cross-origin check is
// what keeps another site's page from posting here.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "auth/cookies.h"
#include "calls/service.h"
#include "config/config.h"
#include "env/env.h"
#include "features/calls/calls.h"
#include "features/calls/calls_internal.h"
#include "features/guest/presence.h"
#include "features/orders/orders.h"
#include "jsonutil/json_read.h"
#include "store/errors.h"
#include "store/settings.h"
#include "web/core.h"
#include "web/lang.h"
#include "web/module.h"
#include "web/json_body.h"
#include "web/responses.h"
#include "web/streams.h"

namespace corvanel::web::calls {
namespace {

constexpr std::int64_t kBodyLimit = 1024;
constexpr std::string_view kTableUnavailable = "Mesa indisponível. Chame um atendente.";
constexpr std::string_view kTooMany = "Muitas solicitações. Aguarde um minuto e tente novamente.";
constexpr std::string_view kInvalidJSON = "JSON inválido.";
constexpr std::string_view kButtonUnavailable = "Botão indisponível.";

void jsonCode(httpd::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  jsonResponse(w, status, nlohmann::ordered_json{{"code", code}, {"error", message}});
}

// The answers of the guest's call routes: 404 for a missing or inactive
// table, 400 for an invalid call type, 500 for anything else.
ErrorTable::Rules guestCallErrorRules() {
  return {
      ErrorTable::On<store::NotFound>(
          [](httpd::ResponseWriter& w, httpd::Request&, const store::NotFound&) { jsonError(w, 404, kTableUnavailable); }),
      ErrorTable::On<corvanel::calls::InvalidCallType>([](httpd::ResponseWriter& w, httpd::Request&, const corvanel::calls::InvalidCallType&) {
        jsonError(w, 400, "Tipo de chamado inválido.");
      }),
      // Anything else goes on as a failure that answers 500.
      ErrorTable::On<std::exception>([](httpd::ResponseWriter&, httpd::Request&, const std::exception& e) {
        throw InternalError(e);
      }),
  };
}

// The no-script call form's body could not be read (too large, malformed).
struct callFormUnreadable : std::runtime_error {
  callFormUnreadable() : std::runtime_error("formulário ilegível") {}
};

// The form route's: an unreadable form answers 400; the rest as the other
// guest call routes.
ErrorTable::Rules callFormErrorRules() {
  ErrorTable::Rules rules{ErrorTable::On<callFormUnreadable>(
      [](httpd::ResponseWriter& w, httpd::Request&, const callFormUnreadable&) {
        jsonError(w, 400, "Formulário inválido.");
      })};
  for (ErrorTable::Rule& rule : guestCallErrorRules()) rules.push_back(std::move(rule));
  return rules;
}

// The cancel route's: a call that is no longer pending (store::Conflict)
// answers 409; the rest as the other guest call routes.
ErrorTable::Rules cancelCallErrorRules() {
  ErrorTable::Rules rules{ErrorTable::On<store::Conflict>([](httpd::ResponseWriter& w, httpd::Request&,
                                                             const store::Conflict&) {
    jsonError(w, 409, "Chamado indisponível para cancelamento.");
  })};
  for (ErrorTable::Rule& rule : guestCallErrorRules()) rules.push_back(std::move(rule));
  return rules;
}

// The address limiter, then (only when it allows) the table-token limiter.
bool allowGuestRequest(const callsContext& c, const httpd::Request& r, std::string_view token) {
  guest::guestLimits& l = c.guest.Limits();
  return l.ip.allow(c.core.clientIP(r)) && l.token.allow(token);
}

// The body of a guest call, as sent.
struct callBody {
  std::string type;
  std::optional<std::int64_t> buttonID;
  std::optional<double> lat, lng, accuracy;
};

// The guest call's body: application/json (parameters not read), at most
// 1024 bytes, one JSON value; "JSON inválido." for any failure but the media
// type.
constexpr JSONBodyRules kCallBody{.limit = kBodyLimit,
                                  .media = JSONMedia::TypeOnly,
                                  .wrongMedia = "Envie o chamado como application/json.",
                                  .unreadable = kInvalidJSON,
                                  .invalidJSON = kInvalidJSON};

// The call of a body's JSON value: one object, members other than the
// call's ignored. Nothing for anything else, including a buttonId that is
// not a JSON integer.
std::optional<callBody> callBodyOf(const nlohmann::json& v) {
  try {
    if (!v.is_object()) return std::nullopt;
    callBody b;
    if (auto it = v.find("type"); it != v.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      b.type = it->get<std::string>();
    }
    if (auto it = v.find("buttonId"); it != v.end() && !it->is_null()) {
      const std::optional<std::int64_t> id = jsonutil::StrictIntOrNone(*it);
      if (!id) return std::nullopt;
      b.buttonID = *id;
    }
    const std::pair<const char*, std::optional<double>*> positions[] = {
        {"lat", &b.lat}, {"lng", &b.lng}, {"accuracy", &b.accuracy}};
    for (const auto& [name, field] : positions) {
      auto it = v.find(name);
      if (it == v.end() || it->is_null()) continue;
      if (!it->is_number()) return std::nullopt;
      *field = it->get<double>();
    }
    return b;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The button a guest call presses: by its id, else the first button of the
// type's kind; only active buttons of the kinds that call.
std::optional<store::CallButton> callButton(const callsContext& c, std::int64_t establishmentID, const callBody& b) {
  std::optional<store::CallButton> found;
  try {
    if (b.buttonID) {
      found = c.buttons.Button(establishmentID, *b.buttonID);
    } else {
      for (store::CallButton& btn : c.buttons.Buttons(establishmentID)) {
        if (btn.Kind == b.type) {
          found = std::move(btn);
          break;
        }
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!found || !found->Active || !store::CallKind(found->Kind)) return std::nullopt;
  return found;
}

// POST /api/public/m/{token}/calls, and the form route through fallbackCall.
void requestCall(const callsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string token = r.PathValue("token");
  if (!validTableToken(token)) return jsonError(w, 404, kTableUnavailable);
  if (!allowGuestRequest(c, r, token)) {
    w.Headers().Set("Retry-After", "60");
    return jsonError(w, 429, kTooMany);
  }
  const std::optional<nlohmann::json> value = readJSONBody(w, r, kCallBody);
  if (!value) return;
  const std::optional<callBody> body = callBodyOf(*value);
  if (!body) return jsonError(w, 400, kInvalidJSON);
  const bool position = body->lat || body->lng || body->accuracy;
  if (position && !c.core.Config().Dev && !c.core.secureRequest(r)) {
    return jsonCode(w, 403, "https_required", "Abra o endereço HTTPS para usar sua localização.");
  }

  corvanel::calls::Service& svc = c.service;
  // The table alone: its open calls play no part here, and the call below
  // is opened for this very table.
  store::Table table;
  table = svc.ActiveTable(token);
  const std::int64_t est = table.EstablishmentID;
  if (!body->buttonID && body->type != store::CallWaiter && body->type != store::CallBill) {
    return jsonError(w, 400, "Tipo de chamado inválido.");
  }
  const std::optional<store::CallButton> button = callButton(c, est, *body);
  if (!button) return jsonError(w, 404, kButtonUnavailable);

  std::string client;
  try {
    const store::Settings settings = c.establishments.Settings(est);
    const bool open = guest::openingState(c.core.Env().now(), settings).first;
    if (!open && settings.BlockCallsWhenClosed) {
      const std::string message = settings.ClosedMessage.empty()
                                      ? "Estamos fechados. Tente novamente no horário de funcionamento."
                                      : settings.ClosedMessage;
      return jsonCode(w, 403, "closed", message);
    }
    if (button->RequiresPresence) {
      const guest::presenceDecision d = c.guest.PresenceAllowed(r, est, settings, body->lat, body->lng, body->accuracy);
      if (!d.allowed) return jsonCode(w, 403, d.code, d.message);
    }
    client = c.guest.IssuePublicClient(w, r, settings.ClientSessionMinutes);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  if (!c.guest.AllowPublicIdentity(w, est, client)) return;

  const std::string type(button->Kind == store::CallBill ? store::CallBill : store::CallWaiter);
  std::pair<store::Call, bool> result;
  result = svc.Request(table, type, &*button, store::CallClient{client, clientLang(r)});
  if (r.path.starts_with("/m/")) return httpd::Redirect(w, r, "/m/" + token + "?ok=1", 303);
  jsonResponse(w, result.second ? 201 : 200, publicCallJSON(result.first, ""));
}

// POST /m/{token}/chamar: the no-script form, answered as the JSON call with
// the form's type.
void fallbackCall(const callsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!validTableToken(r.PathValue("token"))) return httpd::NotFound(w, r);
  try {
    r.body.Limit(kBodyLimit);
    r.ParseForm();
  } catch (const std::exception&) {
    throw callFormUnreadable();  // not the route's internal error
  }
  httpd::Request call = r;
  call.body = httpd::Body::FromString(encodeJSON(nlohmann::ordered_json{{"type", r.FormValue("type")}}));
  call.header.Set("Content-Type", "application/json");
  requestCall(c, w, call);
}

// GET /api/public/m/{token}/calls: the table's open calls.
void publicCalls(const callsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string token = r.PathValue("token");
  if (!validTableToken(token)) return jsonError(w, 404, kTableUnavailable);
  store::Table table;
  table = c.service.OpenForTable(token).first;
  try {
    auto [views, watermark] = c.calls.SnapshotCalls(table.EstablishmentID, table.ID, std::nullopt);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const store::CallView& v : views) list.push_back(publicCallDTO(c, v));
    jsonResponse(w, 200, nlohmann::ordered_json{{"calls", std::move(list)}, {"watermark", watermark}});
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

// POST /api/public/m/{token}/calls/{id}/cancel: the guest withdraws a pending
// call of their own.
void cancelClientCall(const callsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string token = r.PathValue("token");
  if (!validTableToken(token)) return httpd::NotFound(w, r);
  if (!allowGuestRequest(c, r, token)) {
    w.Headers().Set("Retry-After", "60");
    return jsonError(w, 429, "Aguarde um minuto e tente novamente.");
  }
  corvanel::calls::Service& svc = c.service;
  store::Table table;
  table = svc.OpenForTable(token).first;
  const std::optional<auth::Cookie> cookie = c.core.visitorCookie(r);
  // A guest's client token has the shape of a table token.
  if (!cookie || !validTableToken(cookie->Value)) return jsonError(w, 403, "Cliente inválido.");
  if (!c.guest.AllowPublicIdentity(w, table.EstablishmentID, cookie->Value)) return;
  const std::int64_t id = pathID(r);
  c.clientCalls.CancelClientCall(table.ID, id, cookie->Value, svc.now());  // store::Conflict: not cancellable
  store::CallView view;
  try {
    view = c.calls.Call(table.EstablishmentID, id);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  svc.Notify(view, corvanel::calls::Change::Cancelled);
  jsonResponse(w, 200, publicCallJSON(view, ""));
}

// GET /api/public/m/{token}/events: the table's live calls (and orders) for
// its guests.
void publicEvents(const callsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string token = r.PathValue("token");
  if (!validTableToken(token)) return jsonError(w, 404, kTableUnavailable);
  corvanel::calls::Service& svc = c.service;
  store::Table table;
  table = svc.OpenForTable(token).first;
  std::string client;
  try {
    const store::Settings settings = c.establishments.Settings(table.EstablishmentID);
    client = c.guest.IssuePublicClient(w, r, settings.ClientSessionMinutes);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  std::vector<streamLimit> limits{{"all", 1500},
                                  {"public", 1200},
                                  {"public:table:" + std::to_string(table.ID), 8},
                                  {"public:client:" + client, 2}};
  streamSnapshot snapshot = [&c, &svc, token](std::stop_token) -> nlohmann::ordered_json {
    const store::Table t = svc.OpenForTable(token).first;
    auto [views, watermark] = c.calls.SnapshotCalls(t.EstablishmentID, t.ID, std::nullopt);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const store::CallView& v : views) list.push_back(publicCallDTO(c, v));
    // The table's open orders in the guest's shape.
    nlohmann::ordered_json orders =
        c.core.Service<orders::OrderSnapshots>().Snapshot(t.EstablishmentID, store::OrderFilter{.Table = t.ID}, "public");
    return {{"calls", std::move(list)},
            {"watermark", watermark},
            {"orders", std::move(orders["orders"])},
            {"ordersWatermark", orders["ordersWatermark"]},
            {"serverTime", secondsUTC(c.core.Env().now())}};
  };
  limitedStream(c.core, w, r, table.EstablishmentID, std::move(limits),
                publicStreamFilter(c.core, table.ID), std::move(snapshot),
                publicStreamTransform(c.core));
}

}  // namespace

void registerGuestCalls(Registrar& r, const callsContext& c) {
  r.LanguagePage("public/table");
  r.GuestPages({.Prefix = "/m/", .ClientAssets = true, .Footer = true, .ChargeNotices = true, .OrderBar = true});
  const RoutePolicy table{.token = &guest::tableToken};
  r.Route("GET", "/m/{token}", AccessPublic, handlerOf(c, publicTable, r.Errors(tablePageErrorRules(c))),
          RoutePolicy{.token = &guest::tableToken, .guestPage = true});
  r.Page("public/table");
  const ErrorTable& guestErrors = r.Errors(guestCallErrorRules());
  r.Route("GET", "/api/public/m/{token}/calls", AccessPublic, handlerOf(c, publicCalls, guestErrors), table);
  r.Route("POST", "/api/public/m/{token}/calls", AccessPublic, handlerOf(c, requestCall, guestErrors), table);
  r.Route("POST", "/m/{token}/chamar", AccessPublic, handlerOf(c, fallbackCall, r.Errors(callFormErrorRules())), table);
  r.Route("POST", "/api/public/m/{token}/calls/{id}/cancel", AccessPublic, handlerOf(c, cancelClientCall, r.Errors(cancelCallErrorRules())),
          table);
  r.Route("GET", "/api/public/m/{token}/events", AccessPublic, handlerOf(c, publicEvents, guestErrors), table);
  // Table tokens stay out of the request log; the guest page is never cached.
  r.Path({.prefix = "/m/", .redactLog = true, .noStore = true});
  r.Path({.prefix = "/api/public/m/", .redactLog = true});
}

}  // namespace corvanel::web::calls
