#pragma once
// The SQLite area of orders (orders.cpp: creation, loading and snapshots)
// and the order functions the package's other order operations share: the
// loader every path that returns an order uses, and the staff order rules
// (order_rules.cpp). Used by the package's .cpp files and by whoever builds
// areas.
//
// Every write of an order row, here and in every other area (bills, floor
// moves, web orders, the marketplace mirror, translations, retention), goes
// through the commands of order_rows.h, the one writer of the `orders`
// table; every path that closes an order (the state machine below, the
// closing sets, a closing bill, the marketplace) goes through
// orderrows::closeOrder, which runs the order-closed hooks.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "sqlitestore/context.h"
#include "store/orders.h"
#include "store/settings.h"

namespace corvanel::store::sqlite {
class OrderHookRegistry;
}

namespace corvanel::store::sqlite {

class OrderArea : protected Area,
                  public store::OrderStore,
                  public store::OrderPriorityStore,
                  public store::StaffOrderReportStore {
 public:
  explicit OrderArea(Context& ctx) : Area(ctx) {}

  void SealOrderEvents() override;
  void EndOrderEvents() override;

  // OrderStore (orders.cpp: creation, loading, snapshots)
  store::OrderView CreateOrder(const store::OrderContext& ctx, std::int64_t establishmentID, std::int64_t tableID,
                               const store::OrderInput& input, Time now) override;
  store::OrderView Order(std::int64_t establishmentID, std::int64_t orderID) override;
  std::pair<std::vector<store::OrderView>, std::int64_t> SnapshotOrders(std::int64_t establishmentID,
                                                                        const store::OrderFilter& filter) override;
  // (order_changes.cpp: the state machine and its wrappers)
  store::OrderView CancelClientOrder(const store::OrderContext& ctx, std::int64_t establishmentID,
                                     std::int64_t tableID, std::int64_t orderID, std::string_view clientID,
                                     Time now) override;
  store::OrderView CancelOrder(std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                               std::string_view reason, Time now) override;
  store::OrderView ConfirmOrder(std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                                Time now) override;
  store::OrderView DeliverOrder(std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                                Time now) override;
  store::OrderView ReadyStationItems(std::int64_t establishmentID, std::int64_t orderID,
                                     std::optional<std::int64_t> stationID, std::string_view actor,
                                     Time now) override;
  store::OrderView RejectOrder(std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                               std::string_view reason, Time now) override;
  store::OrderView StartStationItems(std::int64_t establishmentID, std::int64_t orderID,
                                     std::optional<std::int64_t> stationID, std::string_view actor,
                                     Time now) override;
  store::OrderView UndoStationItems(std::int64_t establishmentID, std::int64_t orderID,
                                    std::optional<std::int64_t> stationID, std::string_view actor,
                                    Time now) override;
  // (order_closing.cpp: closing sets)
  std::vector<store::OrderView> CloseOrdersForTable(std::int64_t establishmentID, std::int64_t tableID,
                                                    Time now) override;
  store::ExpiredOrders ExpireOrders(Time now, int hours) override;

  // OrderPriorityStore (order_changes.cpp)
  std::pair<store::OrderView, bool> SetOrderPriority(std::int64_t establishmentID, std::int64_t orderID,
                                                     std::int64_t userID, bool priority, Time now) override;

  // StaffOrderReportStore (order_report.cpp)
  std::vector<store::StaffOrderReportRow> OrderReportByStaff(const reports::ReportFilter& filter) override;

 private:
  // The settings record of an establishment's stored text, decoded once per
  // text: every order reads the text inside its write transaction, and
  // decoding the same JSON again for every order held the writer for it.
  // A changed text is decoded again.
  store::Settings orderSettings(std::int64_t establishmentID, const std::string& document);

  struct decodedSettings {
    std::string document;  // the stored text the record was decoded from
    store::Settings settings;
  };
  std::mutex settingsMu_;                             // guards settings_
  std::map<std::int64_t, decodedSettings> settings_;  // by establishment; cleared past 64 entries
};

// ---- The state machine (order_changes.cpp) ----

// The actions on an existing order: the order actions first, then the
// kitchen's actions on lines and the pizza-flow steps.
enum class OrderAction { Confirm, Reject, Cancel, Client, Deliver, Start, Ready, Undo, Recall, Assembly, Oven, Packing };

// The order's status from its lines: "ready" when every line is ready or
// cancelled, "preparing" when some line is preparing or ready, else
// "pending". The state machine applies it after kitchen actions and the item
// moves of the floor after a split.
std::string_view derivedStatus(const std::vector<store::OrderItemView>& lines);

// The action's name ("confirm", …, "packing").
std::string_view orderActionName(OrderAction action);

// What one action asks beyond its name.
struct OrderChange {
  std::string Reason;                   // close reason of "cancel" (and of a web order's "deliver")
  std::string Client;                   // the guest's client id, for "client"
  std::optional<std::int64_t> Station;  // restricts a kitchen action to one station
  std::string Actor;                    // written to ready_actor of every line a kitchen action changes
  Time Now{};                           // every stamp of the action and the undo window's instant
  std::vector<std::int64_t> Items;      // line ids a kitchen action is restricted to; empty: all eligible
};

// Runs one action in one write transaction (a savepoint inside a unit of
// work): loads the order, checks the action's guards, writes the lines and
// the order, runs the item-kitchen hooks after each changed line and closes
// through orderrows::closeOrder (kind Settle, which runs the order-closed
// hooks), reads the order back and commits.
// `user` is the acting staff user (checked active; a courier, or a context
// whose web-close record asks for it, goes through the courier rule);
// `tableID` matters only for "client". Conflict for a refused guard,
// NotFound for a missing order, line or user; nothing is written then.
store::OrderView changeOrder(Context& ctx, const store::OrderContext& octx, std::int64_t establishmentID,
                             std::int64_t orderID, OrderAction action, std::optional<std::int64_t> user,
                             std::int64_t tableID, const OrderChange& change);

// ---- Closing sets (order_closing.cpp) ----

// Closes the orders named by (establishment, order id), in order, on `conn`
// inside the caller's transaction, with `reason` and no closing user: an
// order is delivered when it is ready, or, with `deliverReady`, when any of
// its lines is ready; otherwise cancelled. Each is closed by
// orderrows::closeOrder (kind Settle: its open lines become delivered when
// ready and the order is delivered, else cancelled; then the order-closed
// hooks run). Returns the closed views; the first failure is
// thrown and the caller's transaction must roll back.
std::vector<store::OrderView> closeOrderSet(db::Conn& conn, const OrderHookRegistry& hooks,
                                            const std::vector<std::pair<std::int64_t, std::int64_t>>& orders,
                                            bool deliverReady, std::string_view reason, Time now);

// Closes the table's open orders not held by a marketplace ticket with
// reason "table_disabled" (a ready order delivered, any other cancelled)
// inside the caller's transaction; the table store runs it when a table is
// disabled or deleted. All or nothing: a failure is thrown.
std::vector<store::OrderView> closeTableOrders(db::Conn& conn, const OrderHookRegistry& hooks,
                                               std::int64_t establishmentID, std::int64_t tableID, Time now);

// The order of the establishment with its table context, people's names,
// lines (by position, then id, with station names) and each line's options
// (in the order chosen), read on `conn` inside whatever transaction the
// caller holds. NotFound ("find order") when the establishment has no such
// order; a stored instant that does not read fails the load.
store::OrderView loadOrder(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID);

// The orders of the establishment among `orderIDs`, each read as loadOrder
// reads it, in three statements whatever their number (orders, lines,
// options), in no particular order; ids that are not the establishment's
// orders are left out. Failures wrapped "find orders".
std::vector<store::OrderView> loadOrders(db::Conn& conn, std::int64_t establishmentID,
                                         const std::vector<std::int64_t>& orderIDs);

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

// The customer account of the context when it has one (not 0):
// CustomerAccountGone unless it is one of the establishment's (an account
// erased since the request's session was checked); other failures wrapped
// "find order customer account".
std::optional<std::int64_t> orderCustomerAccount(db::Conn& conn, const store::OrderContext& ctx,
                                                 std::int64_t establishmentID);

}  // namespace corvanel::store::sqlite
