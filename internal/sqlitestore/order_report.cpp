// The orders-by-staff report: the staff orders of a period counted per
// author, an order split across tables once, in one read. The statement
// answers one row per order (its parts taken together); the rows are counted
// and their revenue summed per author here, with the bill arithmetic's
// checked sum: SQL's SUM would fail the whole report with "integer overflow"
// past int64.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bills/bills.h"
#include "db/db.h"
#include "reports/filter.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/orders.h"
#include "store/orders.h"

namespace corvanel::store::sqlite {

std::vector<store::StaffOrderReportRow> OrderArea::OrderReportByStaff(const reports::ReportFilter& filter) {
  // parts: each staff order of the period with its author, its root (the
  // order it was split from, else itself), its status and, when delivered,
  // what it sold: its lines that were not cancelled. An order closed by the
  // expiry or the bill with some lines cancelled keeps them in total_cents,
  // so the total would count dishes that never left the kitchen.
  // roots: the parts of one order taken together: delivered when any part
  // was, else open when any part is, else cancelled. Its SUM adds the parts
  // of one order, whose lines together stay within the money limit.
  static constexpr const char* kSQL =
      "WITH parts AS ("
      " SELECT o.created_by AS author, COALESCE(o.split_from, o.id) AS root, o.status AS status,"
      " CASE WHEN o.status = 'delivered' THEN"
      "  (SELECT COALESCE(SUM(i.unit_price_cents * i.quantity), 0) FROM order_items i"
      "   WHERE i.order_id = o.id AND i.status <> 'cancelled')"
      " ELSE 0 END AS revenue"
      " FROM orders o"
      " WHERE o.establishment_id = ?1 AND o.source = 'staff' AND o.created_at >= ?2 AND o.created_at < ?3"
      " AND (?4 IS NULL OR EXISTS (SELECT 1 FROM tables t WHERE t.id = o.table_id"
      "  AND t.establishment_id = ?1 AND t.sector_id = ?4))"
      "), roots AS ("
      " SELECT author, root,"
      " CASE WHEN MAX(status = 'delivered') THEN 'delivered'"
      "  WHEN MAX(status IN ('pending', 'preparing', 'ready')) THEN 'open'"
      "  ELSE 'cancelled' END AS state,"
      " SUM(revenue) AS revenue"
      " FROM parts GROUP BY author, root"
      ")"
      " SELECT COALESCE(u.id, 0) AS uid, COALESCE(u.name, '—') AS uname, r.state, COALESCE(r.revenue, 0)"
      " FROM roots r LEFT JOIN users u ON u.id = r.author AND u.establishment_id = ?1";
  return withStep("order report staff", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(kSQL);
    st->bind(1, filter.EstablishmentID);
    st->bind(2, stamp(filter.From));
    st->bind(3, stamp(filter.To));
    if (filter.SectorID) {
      st->bind(4, *filter.SectorID);
    } else {
      st->bind(4);
    }
    struct author {
      store::StaffOrderReportRow row;
      bills::Sum revenue;
    };
    std::map<std::pair<std::int64_t, std::string>, author> authors;
    while (st->executeStep()) {
      const std::int64_t uid = st->getColumn(0).getInt64();
      std::string name = st->getColumn(1).getString();
      author& a = authors[{uid, name}];
      a.row.UserID = uid;
      a.row.Name = std::move(name);
      ++a.row.Orders;
      const std::string state = st->getColumn(2).getString();
      ++(state == "delivered" ? a.row.Delivered : state == "cancelled" ? a.row.Cancelled : a.row.Open);
      a.revenue += st->getColumn(3).getInt64();
    }
    std::vector<store::StaffOrderReportRow> out;
    for (auto& [key, a] : authors) {
      a.row.RevenueCents = a.revenue.Clamped();
      out.push_back(std::move(a.row));
    }
    std::sort(out.begin(), out.end(), [](const store::StaffOrderReportRow& x, const store::StaffOrderReportRow& y) {
      if (x.Orders != y.Orders) return x.Orders > y.Orders;
      if (x.Name != y.Name) return x.Name < y.Name;
      return x.UserID < y.UserID;
    });
    return out;
  });
}

}  // namespace corvanel::store::sqlite
