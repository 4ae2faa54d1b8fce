// Closing whole sets of orders: the open orders of a table that is disabled
// or deleted (all or nothing, inside the table store's transaction), and the
// periodic expiry, where one order that cannot be closed must not keep the
// others open.

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sqlitestore/foundation.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/orders.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

namespace {

using OrderRefs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Closes one order of a set and returns its view after the close.
store::OrderView closeOne(db::Conn& conn, const OrderHookRegistry& hooks, std::int64_t establishmentID,
                          std::int64_t orderID, bool deliverReady, std::string_view reason, Time now) {
  const store::OrderView order = loadOrder(conn, establishmentID, orderID);
  bool deliver = order.Status == store::OrderReady;
  if (deliverReady) {
    for (const store::OrderItemView& l : order.Items) deliver = deliver || l.Status == store::OrderReady;
  }
  orderrows::closeOrder(conn, hooks, store::OrderContext{},
                        {.Kind = orderrows::CloseKind::Settle,
                         .Establishment = order.EstablishmentID,
                         .Order = order.ID,
                         .Status = deliver ? store::OrderDelivered : store::OrderCancelled,
                         .Reason = reason,
                         .Now = now});
  return loadOrder(conn, establishmentID, orderID);
}

OrderRefs readRefs(SQLite::Statement& st) {
  OrderRefs out;
  while (st.executeStep()) out.emplace_back(st.getColumn(0).getInt64(), st.getColumn(1).getInt64());
  return out;
}

}  // namespace

std::vector<store::OrderView> closeOrderSet(db::Conn& conn, const OrderHookRegistry& hooks, const OrderRefs& orders,
                                            bool deliverReady, std::string_view reason, Time now) {
  std::vector<store::OrderView> closed;
  closed.reserve(orders.size());
  for (const auto& [est, id] : orders) closed.push_back(closeOne(conn, hooks, est, id, deliverReady, reason, now));
  return closed;
}

std::vector<store::OrderView> closeTableOrders(db::Conn& conn, const OrderHookRegistry& hooks,
                                               std::int64_t establishmentID, std::int64_t tableID, Time now) {
  const OrderRefs refs = withStep("find table orders", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT o.establishment_id, o.id FROM orders o WHERE o.establishment_id = ? AND o.table_id = ? "
        "AND o.status IN ('pending', 'preparing', 'ready') "
        "AND NOT EXISTS (SELECT 1 FROM ifood_tickets it WHERE it.order_id = o.id) ORDER BY o.created_at, o.id");
    st->bind(1, establishmentID);
    st->bind(2, tableID);
    return readRefs(*st);
  });
  return closeOrderSet(conn, hooks, refs, false, "table_disabled", now);
}

std::vector<store::OrderView> OrderArea::CloseOrdersForTable(std::int64_t establishmentID, std::int64_t tableID,
                                                             Time now) {
  try {
    return ctx_.Transaction(
        [&](db::Conn& conn) { return closeTableOrders(conn, ctx_.OrderHooks(), establishmentID, tableID, now); });
  } catch (...) {
    passError();
  }
}

store::ExpiredOrders OrderArea::ExpireOrders(Time now, int hours) {
  if (hours <= 0) hours = 6;
  const std::string at = stamp(now);
  StoreConn sc = ctx_.Write();
  std::optional<WriteTx> tx;
  withStep("begin order expiry", [&] { tx.emplace(sc); });
  db::Conn& conn = sc;

  // The due orders: older than the establishment's expiry hours (set above
  // 0), else the given hours; never an order a marketplace ticket holds, nor
  // one whose delivery is on its way.
  //
  // A web order's kitchen order keeps the checkout instant as created_at
  // (pricing, the daily number and reports go by it), but staff may accept it
  // hours after checkout; measured from created_at, an order accepted after
  // the expiry hours would be cancelled by the next sweep, right under the
  // staff who just took it. So the age of a kitchen order that belongs to a
  // web order of its establishment runs from the acceptance (from created_at
  // while no acceptance instant is recorded); any other order ages from
  // created_at. Acceptance never comes before checkout, so the created_at
  // bound still holds for every due order: it stays the first filter, read
  // from the covering orders_est_status, and the web order (found through its
  // unique order_id) is looked up only for the orders that pass it.
  const OrderRefs due = withStep("find expired orders", [&] {
    db::Stmt st = conn.Prepare(
        "WITH cutoffs AS (SELECT e.id AS establishment_id, strftime('%Y-%m-%dT%H:%M:%fZ', ?1, '-' || COALESCE(("
        "SELECT CAST(json_extract(e.settings_json, '$.orders_expire_hours') AS INTEGER) "
        "WHERE json_valid(e.settings_json) "
        "AND CAST(json_extract(e.settings_json, '$.orders_expire_hours') AS INTEGER) > 0), ?2) || ' hours') AS before "
        "FROM establishments e) "
        "SELECT o.establishment_id, o.id FROM orders o JOIN cutoffs c ON c.establishment_id = o.establishment_id "
        "LEFT JOIN web_orders w ON w.order_id = o.id AND w.establishment_id = o.establishment_id "
        "WHERE o.status IN ('pending', 'preparing', 'ready') AND o.created_at < c.before "
        "AND COALESCE(w.accepted_at, o.created_at) < c.before "
        "AND NOT EXISTS (SELECT 1 FROM ifood_tickets it WHERE it.order_id = o.id) "
        "AND NOT EXISTS (SELECT 1 FROM web_orders d WHERE d.order_id = o.id AND d.mode = 'delivery' "
        "AND d.status = 'accepted' AND d.dispatched_at IS NOT NULL AND d.closed_at IS NULL) "
        "ORDER BY o.created_at, o.id");
    st->bind(1, at);
    st->bind(2, hours);
    return readRefs(*st);
  });

  // Each order in a savepoint of its own: a failure rolls back that order
  // alone and the sweep goes on with the next.
  store::ExpiredOrders out;
  const OrderHookRegistry& hooks = ctx_.OrderHooks();
  for (const auto& [est, id] : due) {
    withStep("expire order", [&] { conn.Exec("SAVEPOINT expire_order"); });
    std::optional<store::OrderView> closed;
    try {
      closed = closeOne(conn, hooks, est, id, true, "expired", now);
    } catch (const std::exception& e) {
      out.Failures.push_back(store::OrderExpiryFailure{.EstablishmentID = est, .OrderID = id, .Error = e.what()});
    }
    withStep("expire order", [&] {
      if (!closed) conn.Exec("ROLLBACK TO expire_order");
      conn.Exec("RELEASE expire_order");
    });
    if (closed) out.Orders.push_back(std::move(*closed));
  }
  withStep("commit order expiry", [&] { tx->Commit(); });
  return out;
}

}  // namespace corvanel::store::sqlite
