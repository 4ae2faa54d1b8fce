// The tables module's commands: the writes that end what a table's followers
// see. Each runs its store write in the store's unit of work and, once it
// committed, announces what it ended; a write that throws rolls back and
// announces nothing.

#include <functional>
#include <utility>

#include "calls/service.h"
#include "events/bus.h"
#include "features/calls/calls.h"
#include "features/orders/orders.h"
#include "features/tables/tables.h"
#include "features/tables/tables_internal.h"
#include "orders/service.h"
#include "store/unit_of_work.h"
#include "web/core.h"

namespace corvanel::web::tables {
namespace {

// Ends the table's guest streams (and tells every other follower of the
// table that its link or the table itself is gone).
void announceTableGone(const tablesContext& c, std::int64_t establishmentID, std::int64_t tableID) {
  if (!c.core.Hub()) return;
  c.core.Bus().Publish(TableGone{.establishmentID = establishmentID, .tableID = tableID});
}

// Announces what closing a table (disabling or deleting it) ended, in the
// order followers expect: the orders its transaction closed, then its closed
// calls, then, when `gone`, the table_gone event.
void announceTableClosed(const tablesContext& c, std::int64_t establishmentID, std::int64_t tableID,
                         const store::TableClosed& closed, bool gone) {
  corvanel::orders::Service& orders = c.orders;
  for (const store::OrderView& view : closed.Orders) orders.Publish(view);
  corvanel::calls::Service& svc = c.calls;
  for (const store::CallView& view : closed.Calls) svc.Notify(view, corvanel::calls::Change::TableClosed);
  if (gone) announceTableGone(c, establishmentID, tableID);
}

// Runs `write` (which closes the table's orders and calls) in one unit and
// queues the announcement of what it closed after the commit.
void closing(const tablesContext& c, std::int64_t establishmentID, std::int64_t tableID, bool gone,
             const std::function<store::TableClosed()>& write) {
  c.work.Run([&] {
    store::TableClosed closed = write();
    c.work.AfterCommit([&c, establishmentID, tableID, closed = std::move(closed), gone] {
      announceTableClosed(c, establishmentID, tableID, closed, gone);
    });
  });
}

}  // namespace

void tableUpdate(const tablesContext& c, std::int64_t establishmentID, std::int64_t tableID, const std::string& label,
                 bool active, store::SectorChange sector) {
  closing(c, establishmentID, tableID, !active,
          [&] { return c.tables.UpdateTableOrdersClosed(establishmentID, tableID, label, active, sector); });
}

void tableRegenerateToken(const tablesContext& c, std::int64_t establishmentID, std::int64_t tableID) {
  c.work.Run([&] {
    c.tables.RegenerateTableToken(establishmentID, tableID);
    c.work.AfterCommit([&c, establishmentID, tableID] { announceTableGone(c, establishmentID, tableID); });
  });
}

void tableDelete(const tablesContext& c, std::int64_t establishmentID, std::int64_t tableID) {
  // The views come from the delete transaction itself, so a call opened
  // just before it is closed and announced like the others.
  closing(c, establishmentID, tableID, true,
          [&] { return c.tableDeleter.DeleteTableOrdersClosed(establishmentID, tableID); });
}

}  // namespace corvanel::web::tables
