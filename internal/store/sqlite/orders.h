#pragma once
// The SQLite area of orders (orders.cpp: creation, loading and snapshots)
// and the order functions the package's other order operations share: the
// loader every path that returns an order uses, and the staff order rules
// (order_rules.cpp). Used by the package's .cpp files and by whoever builds
// areas.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "store/orders.h"
#include "store/settings.h"
#include "store/sqlite/context.h"

namespace corvanel::store::sqlite {

class OrderArea : protected Area, public store::OrderStore {
 public:
  explicit OrderArea(Context& ctx) : Area(ctx) {}

  // OrderStore
  store::OrderView CreateOrder(const store::OrderContext& ctx, std::int64_t establishmentID, std::int64_t tableID,
                               const store::OrderInput& input, Time now) override;
  store::OrderView Order(std::int64_t establishmentID, std::int64_t orderID) override;
  std::pair<std::vector<store::OrderView>, std::int64_t> SnapshotOrders(std::int64_t establishmentID,
                                                                        const store::OrderFilter& filter) override;
};

// The order of the establishment with its table context, people's names,
// lines (by position, then id, with station names) and each line's options
// (in the order chosen), read on `conn` inside whatever transaction the
// caller holds. NotFound ("find order") when the establishment has no such
// order; a stored instant that does not read fails the load.
store::OrderView loadOrder(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID);

// The origin columns of a new order.
struct OrderOrigin {
  std::string Source;                   // "staff" or "table"
  std::string ClientID;                 // empty for staff orders
  std::optional<std::int64_t> CreatedBy;  // the staff author
  std::optional<std::string> ConfirmedAt;  // the stored stamp of `now` for staff orders
};

// A staff order (the context names an author): source "staff", no client
// id, the author, confirmed now. Otherwise: source "table", the context's
// client id, no author, not confirmed.
OrderOrigin orderOriginFor(const store::OrderContext& ctx, Time now);

// NotFound wrapped "order author" unless the user is an active, not deleted
// account of the establishment.
void activeOrderUser(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID);

// Whether a staff author may place an order: an active account
// (activeOrderUser), then staff orders switched on (else OrderError
// "staff_orders_disabled").
void staffOrderAllowed(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID,
                       const store::Settings& settings);

// The customer account of the context when it has one (not 0): NotFound
// unless it is one of the establishment's; other failures wrapped "find order
// customer account".
std::optional<std::int64_t> orderCustomerAccount(db::Conn& conn, const store::OrderContext& ctx,
                                                 std::int64_t establishmentID);

}  // namespace corvanel::store::sqlite
