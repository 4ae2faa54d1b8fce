// Table moves from the floor map: transfer, merge and split, who may make
// them, their answers and audit entries, and the list of a table's items
// that the split dialog offers.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/middleware.h"
#include "features/calls/calls.h"
#include "features/floor/floor.h"
#include "features/floor/floor_internal.h"
#include "store/settings.h"
#include "web/core.h"
#include "web/responses.h"

namespace corvanel::web::floor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Handles the staff's requests to transfer, merge or split tables, and lists the items a split can
// choose from. A move passes the same gates in order: signed-in user, permission, body size and
// syntax, member types, both table ids present. Then it runs through floorMove, which commits and
// publishes, and last come the audit entry and the JSON answer. Since a refused move is thrown out
// of floorMove, it leaves no audit entry. Transfer and merge share one function, while split reads
// its own, longer body.
constexpr std::int64_t kMoveBodyLimit = 4096;
// Eight times the limit of the other moves, because a split carries a list of item lines.
constexpr std::int64_t kSplitBodyLimit = 32768;

// True when the signed-in user may move tables; otherwise it has answered.
bool floorMayMove(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r, const store::User& u) {
  // The settings are read on each request, so a changed role setting applies to the next move.
  // After false the caller must return without writing anything more.
  if (c.est.Settings(u.EstablishmentID).FloorCanMove(u.Role)) return true;
  jsonResponse(w, 403,
               ordered_json{{"code", "forbidden"},
                            {"error", "Só gerente ou administrador pode transferir, juntar ou dividir mesas."}});
  return false;
}

void missingTables(httpd::ResponseWriter& w) {
  jsonResponse(w, 400,
               ordered_json{{"code", "invalid"}, {"error", "Informe a mesa de origem e a mesa de destino."}});
}

// The number of people is left out of the answer; it goes to the audit entry alone.
ordered_json floorMoveJSON(const store::FloorMove& m) {
  return ordered_json{{"move",
                       ordered_json{{"kind", m.Kind},
                                    {"from", ordered_json{{"id", m.From.ID}, {"label", m.From.Label}}},
                                    {"to", ordered_json{{"id", m.To.ID}, {"label", m.To.Label}}},
                                    {"billId", m.BillID},
                                    {"movedOrders", m.MovedOrders},
                                    {"newOrders", m.NewOrders},
                                    {"movedItems", m.MovedItems},
                                    {"movedCalls", m.MovedCalls},
                                    {"closedCalls", m.ClosedCalls},
                                    {"movedPayments", m.MovedPayments}}}};
}

// Transfer and merge: the same body, answer and publication.
void floorMoveTables(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r, bool merge) {
  const store::User* u = auth::User(r);
  if (!u) throw InternalError("no signed-in user");
  // Permission comes before the body, so a user without it gets 403 even when the body is
  // malformed.
  if (!floorMayMove(c, w, r, *u)) return;
  json doc;
  if (!floorBody(w, r, doc, kMoveBodyLimit)) return;
  // Zero stands for a table not given; the check after decoding catches it together with negative
  // ids.
  std::int64_t from = 0, to = 0;
  // A wrong type and a missing id get different answers: {"fromTableId":"1"} is invalid JSON for
  // this route, while {} and null pass with zeros and end in missingTables.
  if (!doc.is_null() && (!doc.is_object() || !floorInt(doc, "fromTableId", from) || !floorInt(doc, "toTableId", to))) {
    return floorInvalidJSON(w);
  }
  if (from <= 0 || to <= 0) return missingTables(w);
  const std::int64_t est = u->EstablishmentID;
  // One reading of the clock serves the whole move.
  const store::Time now = c.calls.now();
  // The lambda must write through the store it is handed, as it runs inside floorMove's unit of
  // work. When this returns, the move is committed and published; a refusal leaves by exception.
  const store::FloorMove move = floorMove(c, est, [&](store::FloorStore& floor) {
    return merge ? floor.MergeTables(est, from, to, u->ID, now) : floor.TransferTable(est, from, to, u->ID, now);
  });
  // "chamados" adds the calls carried over and those closed by the move: 1 moved and 2 closed give
  // 3. The JSON answer keeps them apart.
  std::string detail = "de=" + move.From.Label + " para=" + move.To.Label + " conta=" + std::to_string(move.BillID) +
                       " pedidos=" + std::to_string(move.MovedOrders) +
                       " chamados=" + std::to_string(move.MovedCalls + move.ClosedCalls);
  if (merge) {
    detail += " pagamentos=" + std::to_string(move.MovedPayments) + " pessoas=" + std::to_string(move.People);
  }
  // The entry is filed under the origin table; the destination appears in the detail.
  c.core.audit(r, merge ? "floor.merge" : "floor.transfer", std::to_string(move.From.ID), detail);
  jsonResponse(w, 200, floorMoveJSON(move));
}

}  // namespace

// POST /api/floor/transfer
void floorTransfer(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r) { floorMoveTables(c, w, r, false); }

// POST /api/floor/merge
void floorMerge(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r) { floorMoveTables(c, w, r, true); }

// POST /api/floor/split: chosen item lines and people go to another table.
void floorSplit(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  if (!u) throw InternalError("no signed-in user");
  if (!floorMayMove(c, w, r, *u)) return;
  json doc;
  if (!floorBody(w, r, doc, kSplitBodyLimit)) return;
  // A missing `people` reaches the store as 0, which decides whether that is acceptable.
  std::int64_t from = 0, to = 0, people = 0;
  std::vector<store::FloorItemMove> items;
  if (!doc.is_null()) {
    if (!doc.is_object() || !floorInt(doc, "fromTableId", from) || !floorInt(doc, "toTableId", to) ||
        !floorInt(doc, "people", people)) {
      return floorInvalidJSON(w);
    }
    if (auto list = doc.find("items"); list != doc.end() && !list->is_null()) {
      if (!list->is_array()) return floorInvalidJSON(w);
      for (const json& item : *list) {
        store::FloorItemMove m;
        // A null entry stays in the list as a default record. Quantities are not checked here
        // either; the store judges them.
        if (!item.is_null() && (!item.is_object() || !floorInt(item, "orderItemId", m.OrderItemID) ||
                                !floorInt(item, "quantity", m.Quantity))) {
          // One malformed line refuses the whole split, and nothing has been written yet.
          return floorInvalidJSON(w);
        }
        items.push_back(m);
      }
    }
  }
  // Tested after the items, so an item of the wrong type is reported first even if a table is
  // missing as well.
  if (from <= 0 || to <= 0) return missingTables(w);
  const std::int64_t est = u->EstablishmentID;
  const store::Time now = c.calls.now();
  const store::FloorMove move = floorMove(
      c, est, [&](store::FloorStore& floor) { return floor.MoveBillItems(est, from, to, items, people, u->ID, now); });
  // "pedidos_movidos" counts orders that changed table and "pedidos_novos" orders the split
  // created.
  c.core.audit(r, "floor.split", std::to_string(move.From.ID),
               "de=" + move.From.Label + " para=" + move.To.Label + " conta=" + std::to_string(move.BillID) +
                   " itens=" + std::to_string(move.MovedItems) + " pedidos_movidos=" + std::to_string(move.MovedOrders) +
                   " pedidos_novos=" + std::to_string(move.NewOrders) + " pessoas=" + std::to_string(move.People));
  jsonResponse(w, 200, floorMoveJSON(move));
}

// GET /api/floor/tables/{id}/items: what the split dialog offers. Reading
// it needs no permission to move.
void floorTableItems(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  if (!u) throw InternalError("no signed-in user");
  store::Settings settings = c.est.Settings(u->EstablishmentID);
  store::FloorMovable movable = c.floor.FloorMovableItems(u->EstablishmentID, pathID(r));
  // The list is open to any signed-in role, but prices follow a separate setting.
  const bool amounts = settings.FloorCanSeeAmounts(u->Role);
  ordered_json items = ordered_json::array();
  for (const store::BillItem& it : movable.Items) {
    ordered_json options = ordered_json::array();
    for (const store::OrderItemOption& o : it.Options) options.push_back(o.Name);
    ordered_json j{{"orderId", it.OrderID},
                   {"orderItemId", it.OrderItemID},
                   {"name", it.Name},
                   {"quantity", it.Quantity},
                   {"status", it.Status},
                   {"options", std::move(options)},
                   {"note", it.Note},
                   {"createdAt", calls::callTime(it.CreatedAt)}};
    // The member is left out, not sent as null or 0, so a client can tell a hidden price from a
    // free item.
    if (amounts) j["unitPriceCents"] = it.UnitPriceCents;
    items.push_back(std::move(j));
  }
  w.Headers().Set("Cache-Control", "no-store");
  jsonResponse(w, 200,
               ordered_json{{"billId", movable.BillID}, {"people", movable.People}, {"items", std::move(items)}});
}

}  // namespace corvanel::web::floor
