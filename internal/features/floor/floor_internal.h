#pragma once
// What the floor module's files share.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "features/calls/calls.h"
#include "features/orders/orders.h"
#include "httpd/http.h"
#include "store/calls_store.h"
#include "store/floor.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "store/unit_of_work.h"
#include "web/core.h"

namespace corvanel::calls {
class Service;
}
namespace corvanel::orders {
class Service;
}

namespace corvanel::web::bills {
class BillChanges;
}

namespace corvanel::web::floor {

// What the floor module's handlers use.
struct floorContext {
  Core& core;
  store::FloorStore& floor;
  store::UnitOfWork& work;       // the moves' unit of work, after whose commit they are published
  store::EstablishmentStore& est;
  store::CallStore& callStore;   // the calls a moved table's guests reload
  corvanel::orders::Service& orders;       // publishes the orders a move changed
  corvanel::calls::Service& calls;         // publishes the calls a move changed; the floor's clock
  const bills::BillChanges& bills;      // announces the bills a move changed
  const calls::CallReads& callReads;    // the guest's shape of a call, for a moved table's guests
  const orders::OrderSnapshots& orderSnapshots;  // the open orders a moved table's guests reload
  // The answers of a failed floor operation (floorErrorRules).
  ErrorTable floorErrors;
};

// The rules of the floor routes' error table: a store::FloorError with its
// status, code and message (and field or balance where it applies); a bill
// error as the bills module answers it, with "Mesa não encontrada."; a
// missing record 404 "Mesa não encontrada."; anything else the server's
// storeError.
ErrorTable::Rules floorErrorRules();

// The floor's move command: runs `write` (one of the store's moves) in the
// store's unit of work and, once it committed, publishes what the move
// changed, in this order: the orders through the order service, the calls
// through the call service, the bills through the bills module
// (BillChanges), BillLeftTable for the origin when none of those bills
// stays there, then TablesMoved (`floor_resync` for the origin, then
// `floor`). A move that fails publishes nothing; the failure is thrown.
store::FloorMove floorMove(const floorContext& c, std::int64_t establishmentID,
                           const std::function<store::FloorMove(store::FloorStore&)>& write);

// The floor's other commands: each runs its write in the store's unit of
// work and, once it committed, publishes FloorChanged for the establishment
// (a `floor` event of kind "layout" or "options"); a write that fails
// publishes nothing. floorSaveLayout saves one sector plan and returns the
// layout; floorSaveOptions saves the floor options of the settings.
store::FloorLayout floorSaveLayout(const floorContext& c, std::int64_t establishmentID,
                                   const store::FloorPlanInput& plan, std::int64_t userID, store::Time now);
void floorSaveOptions(const floorContext& c, std::int64_t establishmentID, const store::FloorSettings& options);

// The JSON of one sector plan: id (null for the tables without sector),
// name, cols, rows.
nlohmann::ordered_json floorSectorJSON(const store::FloorPlan& plan);
// The JSON of a table's placement: id, label, sectorId, sectorName, x, y,
// w, h, shape, seats.
nlohmann::ordered_json floorPlaceJSON(const store::FloorTable& table);

// Reads an integer member of a decoded body: absent or null leaves `out`
// as it is; anything but a JSON integer within 64 bits is false.
bool floorInt(const nlohmann::json& doc, std::string_view key, std::int64_t& out);

// The answer of a body that does not decode into its record.
void floorInvalidJSON(httpd::ResponseWriter& w);

// Handlers of floor_admin.cpp.
void floorLayoutGet(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void floorLayoutSave(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void floorAdminPage(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void floorAdminSave(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// Handlers of floor_moves.cpp.
void floorTransfer(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void floorMerge(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void floorSplit(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void floorTableItems(const floorContext& c, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace corvanel::web::floor
