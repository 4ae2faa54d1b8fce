// The floor module: the live map page and its snapshot, the floor's stream
// extensions, the body reader and error answer the floor handlers share,
// what a move publishes, and the registration of every floor route.
//
// The snapshot is one read transaction (FloorStore::FloorSnapshot), its
// amounts left out unless the settings let the role see them. The
// floor_resync builders read under a 5 s db::ReadDeadline, so a slow read
// cannot hold a stream worker for long. In the browser the live map is the
// island FloorMap, the plan editor on /admin/salao the island FloorEditor.

#include "features/floor/floor.h"

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "auth/middleware.h"
#include "calls/service.h"
#include "db/read_deadline.h"
#include "events/bus.h"
#include "features/bills/bills_web.h"
#include "features/calls/calls.h"
#include "features/floor/floor_internal.h"
#include "features/guest/presence.h"
#include "features/orders/order_json.h"
#include "features/orders/orders.h"
#include "httpd/values.h"
#include "jsonutil/json_read.h"
#include "netutil/text.h"
#include "realtime/hub.h"
#include "store/areas.h"
#include "store/errors.h"
#include "store/settings.h"
#include "web/core.h"
#include "web/json_body.h"
#include "web/module.h"
#include "web/hub_relay.h"
#include "web/responses.h"
#include "web/streams.h"
#include "web/views/format.h"

namespace corvanel::web::floor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Passed to the bill rules in floorErrorRules as the text for a missing record.
constexpr const char* kTableNotFound = "Mesa não encontrada.";
// The time the builders of a stream payload may spend reading.
constexpr auto kResyncLimit = std::chrono::seconds(5);

// Same shape as the field errors in floorErrorRules, but without "field", since the fault lies in
// the body as a whole.
void invalid(httpd::ResponseWriter& w, std::string_view message) {
  jsonResponse(w, 400, ordered_json{{"code", "invalid"}, {"error", std::string(message)}});
}

// Writes an explicit null, so the key is present in the JSON either way. Both branches are wrapped
// because the conditional operator needs one common type. Grid positions use it as well as ids.
ordered_json optionalID(const std::optional<std::int64_t>& id) {
  return id ? ordered_json(*id) : ordered_json(nullptr);
}

// Decides only what the page and the snapshot offer, namely the edit link and the "layout"
// permission; the routes in registerFloor set their own access level.
bool manages(const store::User& u) { return u.Role == store::RoleAdmin || u.Role == store::RoleManager; }

// The bill of a table on the map: its state for everyone, its amounts only
// when they may be seen (absent otherwise).
ordered_json floorBill(const std::optional<store::BillSummary>& bill, bool amounts) {
  // A table without a bill gets a JSON null, which differs from a bill in state "empty".
  if (!bill) return nullptr;
  const store::BillTotals& t = bill->Totals;
  std::string state = "empty";
  // The balance decides first, the totals only when it is zero. A balance of 3000 is "due" and one
  // of -500 is "overpaid"; a zero balance with a total of 4000 is "paid", and with nothing charged
  // or paid the state stays "empty".
  if (t.BalanceCents > 0) {
    state = "due";
  } else if (t.BalanceCents < 0) {
    state = "overpaid";
  } else if (t.TotalCents > 0 || t.PaidCents > 0) {
    state = "paid";
  }
  ordered_json j{{"id", bill->ID},
                 {"openedAt", calls::callTime(bill->OpenedAt)},
                 {"people", bill->People},
                 {"state", state},
                 {"requestedMethod", bill->RequestedMethod},
                 {"requestedSplit", bill->RequestedSplit}};
  // The amounts are left out on the server, so a role without the permission never receives them
  // and has only the state above to go by.
  if (amounts) {
    j["totalCents"] = t.TotalCents;
    j["paidCents"] = t.PaidCents;
    j["balanceCents"] = t.BalanceCents;
  }
  return j;
}

// Starts from the plan fields of floorPlaceJSON and appends the live ones, so the map and whatever
// else uses that function agree on how a table's place is written.
ordered_json floorTableJSON(const store::FloorTableState& t, bool amounts) {
  ordered_json j = floorPlaceJSON(t);
  j["pendingOrders"] = t.PendingOrders;
  j["preparingOrders"] = t.PreparingOrders;
  j["readyOrders"] = t.ReadyOrders;
  j["unconfirmedOrders"] = t.UnconfirmedOrders;
  j["waiterCalls"] = t.WaiterCalls;
  j["billRequested"] = t.BillRequested;
  j["occupiedSince"] = t.OccupiedSince ? ordered_json(calls::callTime(*t.OccupiedSince)) : ordered_json(nullptr);
  j["bill"] = floorBill(t.Bill, amounts);
  return j;
}

// GET /api/floor: the live map.
void floorSnapshot(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  if (!u) throw InternalError("no signed-in user");
  store::Settings settings;
  store::FloorSnapshot snap;
  settings = c.est.Settings(u->EstablishmentID);
  snap = c.floor.FloorSnapshot(u->EstablishmentID);
  // Computed once from the role, then used both to build each table and to fill
  // permissions.amounts, so the flag the browser reads matches the data it gets.
  const bool amounts = settings.FloorCanSeeAmounts(u->Role);
  ordered_json sectors = ordered_json::array();
  for (const store::FloorPlan& p : snap.Plans) sectors.push_back(floorSectorJSON(p));
  ordered_json tables = ordered_json::array();
  for (const store::FloorTableState& t : snap.Tables) tables.push_back(floorTableJSON(t, amounts));
  // serverTime comes from the calls service's clock, not from the system clock directly, so the
  // map and the calls share one notion of now.
  ordered_json out{{"sectors", std::move(sectors)},
                   {"tables", std::move(tables)},
                   {"permissions",
                    ordered_json{{"amounts", amounts}, {"move", settings.FloorCanMove(u->Role)}, {"layout", manages(*u)}}},
                   {"billsEnabled", settings.BillsEnabled},
                   {"requireConfirmation", settings.OrdersRequireConfirmation},
                   {"alertMinutes", settings.FloorAlertMinutes},
                   {"serverTime", secondsUTC(c.calls.now())}};
  w.Headers().Set("Cache-Control", "no-store");
  jsonResponse(w, 200, out);
}

// GET /painel/salao: the page of the live map.
void floorPage(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  if (!u) throw InternalError("no signed-in user");
  // The props carry addresses and the user but no floor data. editUrl is an empty string, not a
  // missing key, for roles that may not edit the plan.
  const ordered_json props{{"floorUrl", "/api/floor"},
                           {"eventsUrl", "/api/events"},
                           {"callsUrl", "/api/calls"},
                           {"hubUrl", "/painel/mesas"},
                           {"editUrl", manages(*u) ? "/admin/salao" : ""},
                           {"user", ordered_json{{"id", u->ID}, {"name", u->Name}, {"role", u->Role}}}};
  c.core.render(w, r, 200, "waiter/salao", "Salão", json{{"PropsJSON", views::VueProps(props)}});
}

// ---- Streams ----


std::optional<streamEvent> floorStaffEvent(const realtime::Event& ev) {
  // The pointer form of any_cast gives null for another payload type instead of throwing; the
  // stream then simply gets no event.
  const auto* notice = std::any_cast<floorNotice>(&ev.Data);
  if (!notice) return std::nullopt;
  // The builder captures a pointer into ev.Data, so it must run while ev is alive. The payload
  // does not depend on the viewer, which is what lets the streams share it.
  return sharedStreamEvent(ev, "staff.floor", "floor", [notice] {
    return ordered_json{{"kind", notice->kind}, {"tableIds", notice->tableIds}};
  });
}

// A sector-filtered staff stream reloads its queue after a move; streams
// without a filter receive the moved calls and orders as ordinary events.
std::optional<streamEvent> floorResyncStaff(const floorContext& c, const httpd::Request& r, const realtime::Event& ev) {
  const auto* resync = std::any_cast<floorResync>(&ev.Data);
  if (!resync) return std::nullopt;
  const std::optional<std::int64_t> sector = streamSector(r);
  // A stream without a sector filter needs no reload, so it leaves before the snapshot is read.
  if (!sector) return std::nullopt;
  const streamShapes& shapes = eventShapes(c.core);
  // The snapshot shape is a callable that may be unset; without it there is nothing to send.
  if (!shapes.staffSnapshot) return std::nullopt;
  try {
    // The deadline must exist before the snapshot is read and ends with the try block, so it
    // covers this read alone.
    db::ReadDeadline limit(std::chrono::steady_clock::now() + kResyncLimit);
    // Built for each stream with newStreamEvent, because the content depends on the stream's own
    // sector; a shared event would hand one sector's queue to another.
    return newStreamEvent("snapshot", shapes.staffSnapshot({}, resync->establishmentID, sector));
  } catch (const std::exception& e) {
    // A failed or timed-out read is logged and skipped rather than thrown on, so the stream misses
    // this one snapshot but the error does not reach the caller.
    c.core.logAt(logging::Level::Warn, "Falha ao recarregar o painel após mudança de mesa", {{"error", e.what()}});
    return std::nullopt;
  }
}

// The guests of the origin table reload their calls and orders.
std::optional<streamEvent> floorResyncPublic(const floorContext& c, const realtime::Event& ev) {
  const auto* resync = std::any_cast<floorResync>(&ev.Data);
  if (!resync) return std::nullopt;
  try {
    // All guests of the origin table see the same data, so the snapshot is shared instead of being
    // read again per stream. The deadline sits inside the builder, so its five seconds start when
    // the reading does.
    return sharedStreamEvent(ev, "public.floor_resync", "snapshot", [&c, resync] {
      db::ReadDeadline limit(std::chrono::steady_clock::now() + kResyncLimit);
      // The watermark belongs to this read of the calls, which happens before the orders are read
      // below.
      auto [views, watermark] = c.callStore.SnapshotCalls(resync->establishmentID, resync->tableID, std::nullopt);
      ordered_json calls = ordered_json::array();
      for (const store::CallView& v : views) calls.push_back(c.callReads.PublicCallDTO(v));
      // The order snapshot is the base object; calls and watermark are added to it, so they would
      // replace keys of the same name if the snapshot ever had them.
      ordered_json out =
          c.orderSnapshots.Snapshot(resync->establishmentID, store::OrderFilter{.Table = resync->tableID}, "public");
      out["calls"] = std::move(calls);
      out["watermark"] = watermark;
      return out;
    });
  } catch (const std::exception& e) {
    c.core.logAt(logging::Level::Warn, "Falha ao recarregar a mesa após mudança de mesa", {{"error", e.what()}});
    return std::nullopt;
  }
}

// The kind must equal the one registered in registerFloor, and the payload must be a floorResync,
// because both resync builders cast to exactly that type and send nothing otherwise. tableID is
// the origin of the move, not its destination.
hubEvent resyncHubEvent(std::int64_t establishmentID, std::int64_t tableID) {
  realtime::Event ev;
  ev.Kind = "floor_resync";
  ev.TableID = tableID;
  ev.Data = floorResync{.establishmentID = establishmentID, .tableID = tableID};
  return hubEvent{.establishmentID = establishmentID, .event = std::move(ev)};
}

}  // namespace

// ---- Shared pieces ----

ordered_json floorSectorJSON(const store::FloorPlan& p) {
  return ordered_json{{"id", optionalID(p.SectorID)}, {"name", p.SectorName}, {"cols", p.Cols}, {"rows", p.Rows}};
}

// x and y are null for a table that has no position on the plan, so a reader must not take them
// for cell 0.
ordered_json floorPlaceJSON(const store::FloorTable& t) {
  return ordered_json{{"id", t.ID},
                      {"label", t.Label},
                      {"sectorId", optionalID(t.SectorID)},
                      {"sectorName", t.SectorName},
                      {"x", optionalID(t.X)},
                      {"y", optionalID(t.Y)},
                      {"w", t.Width},
                      {"h", t.Height},
                      {"shape", t.Shape},
                      {"seats", t.Seats}};
}

// False means only that the key holds something StrictIntOrNone refuses. A missing key or a null
// returns true and leaves out untouched, so the caller must set its default first: with out at 1,
// an empty object keeps 1 and a value of 3 makes it 3. A document that is not an object counts as
// missing the key, since find returns end() for it.
bool floorInt(const json& doc, std::string_view key, std::int64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  const std::optional<std::int64_t> n = jsonutil::StrictIntOrNone(*it);
  if (!n) return false;
  out = *n;
  return true;
}

void floorInvalidJSON(httpd::ResponseWriter& w) { invalid(w, "JSON inválido."); }

// Returns an empty view for an unknown field, and floorErrorRules then falls back to a general
// text. The views point to static literals and stay valid after the call.
std::string_view floorFieldMessage(std::string_view field) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> messages{{
      {"cols", "Informe de 4 a 40 colunas."},
      {"rows", "Informe de 4 a 40 linhas."},
      {"tables", "Lista de mesas inválida."},
      {"table", "A planta só aceita mesas ativas deste setor. Recarregue a página."},
      {"size", "O tamanho da mesa vai de 1 a 6 células."},
      {"shape", "Formato de mesa inválido."},
      {"seats", "Informe de 0 a 99 lugares."},
      {"position", "Há mesa fora da grade."},
      {"overlap", "Há mesas sobrepostas."},
      {"people", "Informe quantas pessoas mudam de mesa; pelo menos uma precisa ficar."},
      {"discount", "O desconto das duas contas passa do limite."},
      {"total", "Com esse movimento, a conta de destino passaria do limite de valores do sistema."},
  }};
  for (const auto& [key, message] : messages) {
    if (key == field) return message;
  }
  return {};
}

// On false the caller must return without writing, since readJSONBody was given the response and
// the wording of each refusal. doc changes only on success.
bool floorBody(httpd::ResponseWriter& w, httpd::Request& r, json& doc, std::int64_t limit) {
  const JSONBodyRules rules{.limit = limit,
                            .media = JSONMedia::TypeOnly,
                            .code = "invalid",
                            .wrongMedia = "Envie os dados como application/json.",
                            .unreadable = "Corpo da requisição ilegível ou grande demais.",
                            .invalidJSON = "JSON inválido."};
  std::optional<json> body = readJSONBody(w, r, rules);
  if (!body) return false;
  doc = std::move(*body);
  return true;
}

// Turns a FloorError into an answer in two stages: first by its code, through the table below,
// then by its field, as a plain 400. For example, the code "dest_busy" gives a 409, while an
// unlisted code with the field "seats" gives a 400 with the text for seats. The bill rules are
// appended after this one.
ErrorTable::Rules floorErrorRules() {
  ErrorTable::Rules rules{ErrorTable::On<store::FloorError>([](httpd::ResponseWriter& w, httpd::Request&,
                                                               const store::FloorError& fe) {
    struct answer {
      std::string_view code;
      int status;
      std::string_view message;
    };
    static constexpr std::array<answer, 7> answers{{
        {"items", 400, "Há item que não pode ser movido: confira se ele ainda está na mesa de origem e a quantidade."},
        {"overpaid", 409,
         "Depois desse movimento, os pagamentos já registrados passariam do total da conta. Ajuste os pagamentos "
         "antes."},
        {"dest_busy", 409, "A mesa de destino está ocupada. Para unir os dois grupos, use Juntar."},
        {"dest_free", 409, "A mesa de destino está livre. Para mudar o grupo de mesa, use Transferir."},
        {"same_table", 400, "Escolha uma mesa de destino diferente da mesa de origem."},
        {"source_free", 409, "A mesa de origem não tem conta nem pedido em aberto."},
        {"bills_disabled", 409, "A conta da mesa está desativada: não dá para abrir conta na mesa de destino."},
    }};
    for (const answer& a : answers) {
      if (a.code != fe.Code) continue;
      ordered_json j{{"code", fe.Code}, {"error", std::string(a.message)}};
      // Only this code carries an amount, which lets the screen say how far the payments would
      // exceed the bill.
      if (a.code == "overpaid") j["balanceCents"] = fe.BalanceCents;
      return jsonResponse(w, a.status, j);
    }
    // Reached when no code matched. The answer always says "invalid" whatever fe.Code was, so a
    // new code needs a row above to be told apart by the browser.
    std::string_view message = floorFieldMessage(fe.Field);
    if (message.empty()) message = "Dados inválidos.";
    jsonResponse(w, 400, ordered_json{{"code", "invalid"}, {"field", fe.Field}, {"error", std::string(message)}});
  })};
  // A bill error, then a missing record: as the bills module answers them
  // for a table.
  for (ErrorTable::Rule& rule : bills::billErrorRules(kTableNotFound)) rules.push_back(std::move(rule));
  return rules;
}

namespace {

// Announces a change of the establishment's floor (FloorChanged): only the
// commands below and the move's relay call it.
void floorPublishNotice(Core& core, std::int64_t establishmentID, floorNotice notice) {
  core.Bus().Publish(FloorChanged{.establishmentID = establishmentID, .notice = std::move(notice)});
}

// Announces everything a committed move touched: first each order, call and bill, then the move
// itself. TablesMoved comes last because it sets off the resync and the floor notice, which should
// follow the single changes.
void floorPublishMove(const floorContext& c, std::int64_t establishmentID, const store::FloorMove& move) {
  corvanel::orders::Service& orders = c.orders;
  for (const store::OrderView& o : move.Orders) orders.Publish(o);
  corvanel::calls::Service& calls = c.calls;
  for (const store::CallView& call : move.Calls) {
    // A call that the move left with status "done" is announced as released; the others have only
    // changed table.
    calls.Notify(call, call.Status == "done" ? corvanel::calls::Change::Released : corvanel::calls::Change::Moved);
  }
  bool billAtOrigin = false;
  for (const store::BillSummary& b : move.Bills) {
    c.bills.Announce({}, b);
    // Tells whether one of the changed bills is still at the origin. When a group goes from table
    // 3 to table 7 with its bill, the bill now has TableID 7, the flag stays false, and table 3
    // needs the separate event below to drop it.
    if (b.TableID == move.From.ID) billAtOrigin = true;
  }
  if (!billAtOrigin) {
    // Screens showing the origin drop its bill; no bill hooks run for it.
    c.core.Bus().Publish(bills::BillLeftTable{.establishmentID = establishmentID,
                                 .billID = move.BillID,
                                 .tableID = move.From.ID,
                                 .sectorID = move.From.SectorID});
  }
  c.core.Bus().Publish(TablesMoved{
      .establishmentID = establishmentID, .kind = move.Kind, .fromTableID = move.From.ID, .toTableID = move.To.ID});
}

}  // namespace

// Runs the given write and the registration of its announcements in one unit of work. If write
// throws, the hook is never registered and nothing is announced.
store::FloorMove floorMove(const floorContext& c, std::int64_t establishmentID,
                           const std::function<store::FloorMove(store::FloorStore&)>& write) {
  return c.work.Run([&] {
    store::FloorMove move = write(c.floor);
    // The move is captured by copy because the local goes out of scope before the hook is done
    // with it and is also returned. c is captured by reference, which holds because the registrar
    // owns the context.
    c.work.AfterCommit([&c, establishmentID, move] { floorPublishMove(c, establishmentID, move); });
    return move;
  });
}

// Follows the pattern of floorMove, but announces FloorChanged directly: saving the plan moves no
// group, so no table has to reload its calls and orders.
store::FloorLayout floorSaveLayout(const floorContext& c, std::int64_t establishmentID,
                                   const store::FloorPlanInput& plan, std::int64_t userID, store::Time now) {
  return c.work.Run([&] {
    store::FloorLayout layout = c.floor.SaveFloorPlan(establishmentID, plan, userID, now);
    c.work.AfterCommit([&core = c.core, establishmentID] {
      // The empty list names no single table, as the change concerns the plan rather than
      // particular tables.
      floorPublishNotice(core, establishmentID, floorNotice{.kind = "layout", .tableIds = {}});
    });
    return layout;
  });
}

void floorSaveOptions(const floorContext& c, std::int64_t establishmentID, const store::FloorSettings& options) {
  c.work.Run([&] {
    // Assigning through the FloorSettings base replaces only that part of the settings and keeps
    // the rest as UpdateSettings hands them over. Assigning a whole Settings object here would
    // reset unrelated options.
    c.est.UpdateSettings(establishmentID,
                         [options](store::Settings& st) { static_cast<store::FloorSettings&>(st) = options; });
    c.work.AfterCommit([&core = c.core, establishmentID] {
      floorPublishNotice(core, establishmentID, floorNotice{.kind = "options", .tableIds = {}});
    });
  });
}

std::string floorDecimal(double number) {
  // Rounding happens here rather than in snprintf, which would work from the binary value and
  // usually takes exact halves to even: 2.25 becomes 22.5, then 23, and prints as "2,3", where
  // formatting it directly would give "2,2".
  const double tenths = std::round(number * 10);  // halves away from zero
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", tenths / 10);
  std::string out(buf);
  for (char& c : out) {
    if (c == '.') c = ',';
  }
  // A small negative number rounds to negative zero and keeps its sign: -0.04 gives -0.4, then -0,
  // which prints as "-0,0".
  if (out == "-0,0") out = "0,0";
  return out;
}

void registerFloor(Registrar& r) {
  r.MenuEntry({.Label = "Salão",
               .Path = "/painel/salao",
               .Icon = "location",
               .Hint = "Veja a ocupação e a posição das mesas no salão",
               .Order = 50,
               .Roles = views::MenuRoles::AllButCouriers,
               .Prefix = true,
               .AltPrefix = "/admin/salao"});
  Core& core = r.Core();
  // The registrar owns the context because the handlers and stream builders below hold references
  // to it long after this function returns. The error table is built once here and shared by the
  // routes that use it.
  const floorContext& c =
      r.Own(std::make_unique<floorContext>(floorContext{.core = core,
                                                        .floor = r.Stores().floor,
                                                        .work = r.Stores().work,
                                                        .est = r.Stores().establishments,
                                                        .callStore = r.Stores().calls,
                                                        .orders = core.Service<corvanel::orders::Service>(),
                                                        .calls = core.Service<corvanel::calls::Service>(),
                                                        .bills = core.Service<bills::BillChanges>(),
                                                        .callReads = core.Service<calls::CallReads>(),
                                                        .orderSnapshots = core.Service<orders::OrderSnapshots>(),
                                                        .floorErrors = ErrorTable(core, floorErrorRules())}));
  // The first builder serves staff streams, the second the guests' streams; the null leaves guests
  // without floor notices.
  r.EventKind("floor", eventExtension{[](const httpd::Request&, const realtime::Event& ev) {
                                        return floorStaffEvent(ev);
                                      },
                                      nullptr});
  // Both kinds of stream take part here: staff through their sector filter, guests of the origin
  // table through the shared snapshot. The staff builder needs the request to find the sector.
  r.EventKind("floor_resync",
              eventExtension{[&c](const httpd::Request& req, const realtime::Event& ev) {
                               return floorResyncStaff(c, req, ev);
                             },
                             [&c](const realtime::Event& ev) { return floorResyncPublic(c, ev); }});
  // A move reaches the streams as `floor_resync` for the origin, then as
  // the move's `floor` event.
  relayToHub<FloorChanged>(r, "floor.realtime", [](const FloorChanged& e) {
    realtime::Event ev;
    ev.Kind = "floor";
    ev.Data = e.notice;
    return hubEvent{.establishmentID = e.establishmentID, .event = std::move(ev)};
  });
  // Registered ahead of the "floor.notice" subscriber below; keep the two in this order, since the
  // resync is meant to reach the streams before the move's floor event.
  relayToHub<TablesMoved>(r, "floor.resync", [](const TablesMoved& e) {
    return resyncHubEvent(e.establishmentID, e.fromTableID);
  });
  // Turns a move into a FloorChanged naming both tables, which the "floor.realtime" relay above
  // then carries to the hub. Layout and option saves enter at FloorChanged directly, so they cause
  // a floor event but no resync.
  core.Bus().Subscribe<TablesMoved>("floor.notice", [&core](const TablesMoved& e) {
    floorPublishNotice(core, e.establishmentID,
                       floorNotice{.kind = e.kind, .tableIds = {e.fromTableID, e.toTableID}});
  });

  r.Path({.prefix = "/api/floor", .httpsOnly = true});
  r.Flash("salao", "Opções do salão salvas.");
  r.Page("waiter/salao");
  r.Page("admin/salao");

  // The handlers write their own audit entries.
  r.Route("GET", "/painel/salao", AccessUser, handlerOf(c, floorPage, r.Core().StoreErrors()));
  r.Route("GET", "/api/floor", AccessUser, handlerOf(c, floorSnapshot, r.Core().StoreErrors()));
  // Routes given c.floorErrors can answer a FloorError with its own code and text; the pages and
  // plain reads use the store's table, which this module does not extend.
  r.Route("GET", "/api/floor/tables/{id}/items", AccessUser, handlerOf(c, floorTableItems, c.floorErrors));
  r.Route("POST", "/api/floor/transfer", AccessUser, handlerOf(c, floorTransfer, c.floorErrors));
  r.Route("POST", "/api/floor/merge", AccessUser, handlerOf(c, floorMerge, c.floorErrors));
  r.Route("POST", "/api/floor/split", AccessUser, handlerOf(c, floorSplit, c.floorErrors));
  r.Route("GET", "/api/floor/layout", AccessManager, handlerOf(c, floorLayoutGet, r.Core().StoreErrors()));
  r.Route("POST", "/api/floor/layout", AccessManager, handlerOf(c, floorLayoutSave, c.floorErrors));
  r.Route("GET", "/admin/salao", AccessManager, handlerOf(c, floorAdminPage, r.Core().StoreErrors()));
  // Saving the options asks for AccessAdmin, while the page itself and the plan's layout ask for
  // AccessManager.
  r.Route("POST", "/admin/salao", AccessAdmin, handlerOf(c, floorAdminSave, r.Core().StoreErrors()));
}

}  // namespace corvanel::web::floor
