// The waiters' overview of the tables: every active table with its open
// orders, open calls and whether the bill was asked for, in one read.

#include <SQLiteCpp/SQLiteCpp.h>

#include <vector>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"
#include "store/tables_store.h"

namespace corvanel::store::sqlite {

std::vector<store::TableOverview> TableArea::TableOverview(std::int64_t establishmentID) {
  // The counts look only at rows of the table's own establishment; the
  // sector's name only at a sector of the same establishment.
  static constexpr const char* kSQL =
      "SELECT t.id, t.label, t.sector_id, COALESCE(s.name, ''), "
      "(SELECT COUNT(*) FROM orders o WHERE o.table_id = t.id AND o.establishment_id = t.establishment_id "
      "AND o.status IN ('pending', 'preparing', 'ready')), "
      "(SELECT COUNT(*) FROM calls c WHERE c.table_id = t.id AND c.establishment_id = t.establishment_id "
      "AND c.status IN ('pending', 'acknowledged')), "
      "EXISTS (SELECT 1 FROM calls c WHERE c.table_id = t.id AND c.establishment_id = t.establishment_id "
      "AND c.type = 'bill' AND c.status IN ('pending', 'acknowledged')) "
      "FROM tables t LEFT JOIN sectors s ON s.id = t.sector_id AND s.establishment_id = t.establishment_id "
      "WHERE t.establishment_id = ? AND t.active = 1 AND t.deleted_at IS NULL "
      "ORDER BY length(t.label), t.label, t.id";
  return withStep("table overview", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(kSQL);
    st->bind(1, establishmentID);
    std::vector<store::TableOverview> out;
    while (st->executeStep()) {
      store::TableOverview t;
      t.ID = st->getColumn(0).getInt64();
      t.Label = st->getColumn(1).getString();
      if (!st->getColumn(2).isNull()) t.SectorID = st->getColumn(2).getInt64();
      t.SectorName = st->getColumn(3).getString();
      t.OpenOrders = st->getColumn(4).getInt64();
      t.OpenCalls = st->getColumn(5).getInt64();
      t.BillRequested = st->getColumn(6).getInt() != 0;
      out.push_back(std::move(t));
    }
    return out;
  });
}

}  // namespace corvanel::store::sqlite
