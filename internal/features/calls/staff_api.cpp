// The staff's side of calls: the queue API with its four actions, the waiter
// panel and the watch page. The establishment and the acting user are always
// the session's, never the request's.

#include <nlohmann/json.hpp>
#include <string>

#include "auth/middleware.h"
#include "features/calls/calls.h"
#include "features/calls/calls_internal.h"
#include "store/errors.h"
#include "store/settings.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/views/format.h"

namespace corvanel::web::calls {
namespace {

constexpr std::string_view kCallNotFound = "Chamado não encontrado.";

// GET /api/calls: the queue snapshot of the user's establishment, of the
// sector "setor" when given.
void queue(const callsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  try {
    jsonResponse(w, 200, queueSnapshot(c, u->EstablishmentID, false, querySector(r)));
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

enum class transition { Acknowledge, Complete, Release, Reopen };

// The shared body of the four actions on a call.
void transitionCall(const callsContext& c, httpd::ResponseWriter& w, httpd::Request& r, transition op) {
  const store::User* u = auth::User(r);
  const std::int64_t est = u->EstablishmentID;
  const std::int64_t id = pathID(r);  // a path id that is not a number is 0: no call
  corvanel::calls::Service& svc = c.service;
  switch (op) {
    case transition::Acknowledge: svc.Acknowledge(est, id, u->ID); break;
    case transition::Complete: svc.Complete(est, id, u->ID); break;
    case transition::Release: svc.Release(est, id, u->ID); break;
    case transition::Reopen: svc.Reopen(est, id, u->ID); break;
  }
  try {
    jsonResponse(w, 200, waiterJSON(c.calls.Call(est, id)));
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

// The answers of the four actions: 404 for a call that is not there, 409
// with who holds it for a call another person took or closed first, 500 for
// anything else.
ErrorTable::Rules callActionErrorRules(const callsContext& c) {
  return {
      ErrorTable::On<store::NotFound>([](httpd::ResponseWriter& w, httpd::Request&, const store::NotFound&) {
        jsonError(w, 404, kCallNotFound);
      }),
      ErrorTable::On<store::Conflict>([&c](httpd::ResponseWriter& w, httpd::Request& r, const store::Conflict&) {
        const store::CallView view = c.calls.Call(auth::User(r)->EstablishmentID, pathID(r));
        jsonResponse(w, 409, nlohmann::json{{"error", "Este chamado já foi assumido ou concluído por outra pessoa."},
                                            {"acknowledgedByName", view.AcknowledgedByName}});
      }),
      ErrorTable::Logged(),
  };
}

// A failure of the conflict answer's own read goes on to the store's table.
RouteHandler action(const callsContext& c, const ErrorTable& errors, transition op) {
  return c.core.StoreErrors().Guard(
      errors.Guard([&c, op](httpd::ResponseWriter& w, httpd::Request& r) { transitionCall(c, w, r, op); }));
}

// GET /painel: the waiter panel.
void panel(const callsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  std::vector<store::Sector> sectors;
  store::Settings st;
  sectors = c.sectors.Sectors(u->EstablishmentID);
  st = c.establishments.Settings(u->EstablishmentID);
  nlohmann::ordered_json sectorList = nlohmann::ordered_json::array();
  for (const store::Sector& sec : sectors) sectorList.push_back(sec);
  const nlohmann::ordered_json sound{{"tvSoundRepeatSeconds", st.TVSoundRepeatSeconds}, {"panelSound", st.PanelSound}};
  const nlohmann::ordered_json props{{"lateMinutes", st.LateMinutes},
                                     {"criticalMinutes", st.CriticalMinutes},
                                     {"soundRepeatSeconds", st.TVSoundRepeatSeconds},
                                     {"ordersEnabled", st.OrdersEnabled || st.StaffOrdersEnabled},
                                     {"ordersEndpoint", "/api/orders"},
                                     {"ordersRequireConfirmation", st.OrdersRequireConfirmation},
                                     {"kdsLateMinutes", st.KDSLateMinutes},
                                     {"kdsCriticalMinutes", st.KDSCriticalMinutes},
                                     {"endpoint", "/api/calls"},
                                     {"userId", u->ID},
                                     {"sectors", sectorList},
                                     {"sound", sound},
                                     {"panelSound", st.PanelSound}};
  nlohmann::json data{{"sectors", nlohmann::json::parse(sectorList.dump())},
                      {"sound", nlohmann::json::parse(sound.dump())},
                      {"Props", nlohmann::json::parse(props.dump())},
                      {"PropsJSON", views::VueProps(props)}};
  c.core.render(w, r, 200, "waiter/panel", "Painel do garçom", data);
}

// GET /relogio: the staff's watch page.
void watchPage(const callsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  const nlohmann::ordered_json props{{"endpoint", "/api/calls"}, {"events", "/api/events"}};
  c.core.render(w, r, 200, "public/watch", "Relógio",
           nlohmann::json{{"Props", nlohmann::json::parse(props.dump())}, {"PropsJSON", views::VueProps(props)}});
}

}  // namespace

void registerStaffCalls(Registrar& r, const callsContext& c) {
  r.StaffBody("/painel", "corvanel-dark");
  r.MenuEntry({.Label = "Painel",
               .Path = "/painel",
               .Icon = "bell",
               .Hint = "Acompanhe chamados e pedidos em tempo real",
               .Order = 30,
               .Roles = views::MenuRoles::AllButCouriers});
  r.Route("GET", "/painel", AccessUser, handlerOf(c, panel, r.Core().StoreErrors()));
  r.Route("GET", "/relogio", AccessUser, handlerOf(c, watchPage, r.Core().StoreErrors()));
  r.Route("GET", "/api/calls", AccessUser, handlerOf(c, queue, r.Core().StoreErrors()));
  const ErrorTable& actionErrors = r.Errors(callActionErrorRules(c));
  r.Route("POST", "/api/calls/{id}/ack", AccessUser, action(c, actionErrors, transition::Acknowledge));
  r.Route("POST", "/api/calls/{id}/done", AccessUser, action(c, actionErrors, transition::Complete));
  r.Route("POST", "/api/calls/{id}/release", AccessUser, action(c, actionErrors, transition::Release)).policy.audit =
      "call.release";
  r.Route("POST", "/api/calls/{id}/reopen", AccessUser, action(c, actionErrors, transition::Reopen)).policy.audit =
      "call.reopen";
  r.Path({.prefix = "/api/calls", .httpsOnly = true});
  r.Path({.prefix = "/relogio", .exact = true, .httpsOnly = true});
  r.Page("waiter/panel");
  r.Page("public/watch");
}

}  // namespace corvanel::web::calls
