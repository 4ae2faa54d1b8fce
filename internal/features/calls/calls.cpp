// The call service of the server and the JSON shapes of a call.
//
// registerCalls shows the whole shape of a module: it owns its service and
// context, connects the followers (hub, later followers, push), adds the call
// expiry at phase 20, resolves table tokens (TokenOwner), shows the "call"
// kind on the streams and fills the staff snapshot, whose orders come from
// the orders module's OrderSnapshots, offers its service and CallReads to
// other modules, and declares the table page's point tablePageButtons (the
// kinds of buttons other modules serve). The routes are in guest_api.cpp,
// staff_api.cpp and table_page.cpp.

#include "features/calls/calls.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "env/env.h"
#include "events/bus.h"
#include "features/calls/calls_internal.h"
#include "features/guest/presence.h"
#include "features/orders/orders.h"
#include "features/push/notifications.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "store/instant.h"
#include "token/token.h"
#include "web/core.h"
#include "web/hooks.h"
#include "web/module.h"
#include "web/streams.h"

namespace corvanel::web::calls {

namespace {

// The calls module's state: the one call service of the server.
struct callsState {
  explicit callsState(events::Bus& bus) : service(bus) {}
  corvanel::calls::Service service;
};

nlohmann::ordered_json optionalID(const std::optional<std::int64_t>& id) {
  return id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optionalTime(const std::optional<store::Time>& t) {
  return t ? nlohmann::ordered_json(callTime(*t)) : nlohmann::ordered_json(nullptr);
}

std::string firstWord(std::string_view name) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t at = 0;
  while (at < name.size() && blank(name[at])) ++at;
  std::size_t end = at;
  while (end < name.size() && !blank(name[end])) ++end;
  return std::string(name.substr(at, end - at));
}

// The call's later followers (the subscribers of
// events::Later<store::CallView>), bound to the event and the view, queued
// as one job of kind "call".
void queueCallHooks(const callsContext& c, std::string_view event, const store::CallView& view) {
  queueLater(c.core, "call", events::Later<store::CallView>{.name = std::string(event), .event = view});
}

}  // namespace

bool validTableToken(std::string_view token) { return token::Valid(token); }


std::string callTime(store::Time t) {
  return store::FormatTime(std::chrono::floor<std::chrono::milliseconds>(t));
}

nlohmann::ordered_json publicCallJSON(const store::Call& c, std::string_view name) {
  nlohmann::ordered_json j;
  j["changeSeq"] = c.ChangeSeq;
  j["acknowledgedByName"] = std::string(name);
  j["buttonId"] = optionalID(c.ButtonID);
  j["buttonLabel"] = c.ButtonLabel;
  j["buttonColor"] = c.ButtonColor;
  j["kind"] = c.Kind;
  j["sectorId"] = optionalID(c.SectorID);
  j["sectorName"] = c.SectorName;
  j["id"] = c.ID;
  j["type"] = c.Type;
  j["status"] = c.Status;
  j["createdAt"] = callTime(c.CreatedAt);
  j["acknowledgedAt"] = optionalTime(c.AcknowledgedAt);
  return j;
}

nlohmann::ordered_json publicNamedJSON(const store::CallView& v) {
  return publicCallJSON(v, firstWord(v.AcknowledgedByName));
}

nlohmann::ordered_json publicCallDTO(const callsContext& c, const store::Call& call) {
  if (!call.AcknowledgedBy) return publicCallJSON(call, "");
  return publicNamedJSON(c.calls.Call(call.EstablishmentID, call.ID));
}

nlohmann::ordered_json CallReads::PublicCallDTO(const store::Call& call) const { return publicCallDTO(c_, call); }

nlohmann::ordered_json CallReads::QueueSnapshot(std::int64_t establishmentID, bool forTV,
                                                std::optional<std::int64_t> sector) const {
  return queueSnapshot(c_, establishmentID, forTV, sector);
}

nlohmann::ordered_json waiterJSON(const store::CallView& v) {
  nlohmann::ordered_json j = publicCallJSON(v, "");
  j.erase("acknowledgedByName");
  j["tableId"] = v.TableID;
  j["tableLabel"] = v.TableLabel;
  j["acknowledgedBy"] = optionalID(v.AcknowledgedBy);
  j["acknowledgedByName"] = v.AcknowledgedByName;
  if (v.ClientLang == "en" || v.ClientLang == "es") j["lang"] = v.ClientLang;
  return j;
}

nlohmann::ordered_json tvCall(const store::CallView& v) {
  nlohmann::ordered_json j = publicCallJSON(v, "");
  j["tableLabel"] = v.TableLabel;
  return j;
}

nlohmann::ordered_json queueSnapshot(const callsContext& c, std::int64_t establishmentID, bool forTV,
                                     std::optional<std::int64_t> sector) {
  auto [views, watermark] = c.calls.SnapshotCalls(establishmentID, std::nullopt, sector);
  const std::string serverTime = secondsUTC(c.core.Env().now());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const store::CallView& v : views) list.push_back(forTV ? tvCall(v) : waiterJSON(v));
  if (forTV) return {{"calls", std::move(list)}, {"serverTime", serverTime}, {"watermark", watermark}};
  // The open orders of the same sector, in the staff shape, unconfirmed
  // ones included.
  nlohmann::ordered_json orders =
      c.core.Service<orders::OrderSnapshots>().Snapshot(establishmentID, store::OrderFilter{.Sector = sector}, "staff");
  return {{"calls", std::move(list)},
          {"watermark", watermark},
          {"serverTime", serverTime},
          {"orders", std::move(orders["orders"])},
          {"ordersWatermark", orders["ordersWatermark"]}};
}

void registerCalls(Registrar& r) {
  Core& core = r.Core();
  auto& state = r.Own(std::make_unique<callsState>(r.Bus()));
  corvanel::calls::Service& svc = state.service;
  svc.Tables = &r.Stores().tables;
  svc.Calls = &r.Stores().calls;
  svc.Now = r.Env().now;
  svc.ViewLost = [&core](std::int64_t callID, const std::exception& e) {
    core.logAt(logging::Level::Error, "Falha ao ler chamado alterado",
               {{"call_id", callID}, {"error", e.what()}});
  };
  r.Needs<push::pushService>("push");
  r.Needs<orders::OrderSnapshots>("orders");
  r.Declare<tablePageButtons>("table page's buttons");
  const auto& c = r.Own(std::make_unique<callsContext>(callsContext{
      .core = core,
      .service = svc,
      .guest = core.Service<guest::GuestGate>(),
      .calls = r.Stores().calls,
      .buttons = r.Stores().buttons,
      .sectors = r.Stores().sectors,
      .clientCalls = r.Stores().clientCalls,
      .translations = r.Stores().translations,
      .establishments = r.Stores().establishments,
  }));
  r.Provide<corvanel::calls::Service>(svc);
  r.Provide<CallReads>(r.Own(std::make_unique<CallReads>(c)));

  // Hub first, then the hooks, then the staff's push notice of a new call.
  corvanel::calls::Connect(
      r.Bus(), r.Hub(),
      corvanel::calls::Followers{
          .Hooks = [&c](std::string_view event, const store::CallView& view) { queueCallHooks(c, event, view); },
          .NewCall =
              [&c](const store::CallView& view) {
                c.core.Service<push::pushService>().sendPush(false, store::PushCall{.ID = view.ID,
                                                                              .EstablishmentID = view.EstablishmentID,
                                                                              .TableLabel = view.TableLabel,
                                                                              .ButtonLabel = view.ButtonLabel});
              },
      });

  // The call expiry: after the TV's passive step (phase 10), before the
  // order expiry (phase 30).
  r.Extend<expiryJobs>(20, [&c](std::stop_token stop, std::chrono::system_clock::time_point at) {
    try {
      c.service.Expire(at);
    } catch (const std::exception& e) {
      if (!stop.stop_requested()) {
        c.core.logAt(logging::Level::Error, "Falha ao encerrar chamados expirados", {{"error", e.what()}});
      }
    }
  });

  // A table token's establishment, for the token routes of signed-in users.
  r.TokenOwner(guest::tableToken, [&svc](std::string_view token) -> std::optional<std::int64_t> {
    if (!validTableToken(token)) return std::nullopt;
    try {
      return svc.OpenForTable(token).first.EstablishmentID;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });

  // A changed call on the streams: the staff's call object with the
  // server's time (of the stream's sector, when one is chosen) and the
  // guest's; the snapshots hold calls up to "watermark".
  r.EventKind(
      "call",
      eventExtension{.Staff = [&c](const httpd::Request& req, const realtime::Event& ev) -> std::optional<streamEvent> {
                       const store::CallView* call = realtime::RecordOf<store::CallView>(ev);
                       if (!call) return std::nullopt;
                       const std::optional<std::int64_t> sector = streamSector(req);
                       if (sector && (!ev.SectorID || *ev.SectorID != *sector)) return std::nullopt;
                       return sharedStreamEvent(ev, "staff.call", "call", [&c, call] {
                         nlohmann::ordered_json j = waiterJSON(*call);
                         j["serverTime"] = secondsUTC(c.core.Env().now());
                         return j;
                       });
                     },
                     .Public = [](const realtime::Event& ev) -> std::optional<streamEvent> {
                       const store::CallView* call = realtime::RecordOf<store::CallView>(ev);
                       if (!call) return std::nullopt;
                       return sharedStreamEvent(ev, "public.call", "call", [call] { return publicNamedJSON(*call); });
                     },
                     .watermark = "watermark"});
  streamShapes& shapes = r.StreamShapes();
  shapes.staffSnapshot = [&c](std::stop_token, std::int64_t est, std::optional<std::int64_t> sector) {
    return queueSnapshot(c, est, false, sector);
  };

  registerGuestCalls(r, c);
  registerStaffCalls(r, c);
}

}  // namespace corvanel::web::calls
