#pragma once
// Orders: what a table, a waiter or a channel asked the kitchen for. An order
// belongs to one table of one establishment and has lines; each line copies
// the menu item's name, price (options included), preparation target and
// station when it is written, so later menu changes never alter an order.
//
// Statuses of orders and lines: pending (placed, nothing started), preparing
// (something started or ready), ready (every line ready or cancelled), and
// the closed delivered and cancelled. Every write that reaches an order or
// one of its lines gives the order a new change sequence value, strictly
// increasing per establishment (database triggers); live streams start from
// a snapshot whose watermark is that value.
//
// Failures throw (store/errors.h): OrderError with a code for a refused cart,
// NotFound for a missing table, order, item or author (with the step's
// words), CustomerAccountGone for a guest's account erased meanwhile,
// otherwise the database's failure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bills/bills.h"
#include "reports/filter.h"
#include "store/records_store.h"

namespace corvanel::store {

// Statuses of orders and of order lines.
inline constexpr std::string_view OrderPending = "pending";
inline constexpr std::string_view OrderPreparing = "preparing";
inline constexpr std::string_view OrderReady = "ready";
inline constexpr std::string_view OrderDelivered = "delivered";
inline constexpr std::string_view OrderCancelled = "cancelled";

// Sources: who placed the order.
inline constexpr std::string_view OrderSourceTable = "table";
inline constexpr std::string_view OrderSourceStaff = "staff";

// Channels: by where the order came.
inline constexpr std::string_view ChannelTable = "table";
inline constexpr std::string_view ChannelCounter = "counter";
inline constexpr std::string_view ChannelPickup = "pickup";
inline constexpr std::string_view ChannelDelivery = "delivery";

// Pizza-flow steps of a line: empty outside the flow.
inline constexpr std::string_view StepAssembly = "assembly";
inline constexpr std::string_view StepOven = "oven";
inline constexpr std::string_view StepPacking = "packing";

// The codes of OrderError.
namespace ordercode {
inline constexpr std::string_view Invalid = "invalid";
inline constexpr std::string_view OrdersDisabled = "orders_disabled";
inline constexpr std::string_view TooManyItems = "too_many_items";
inline constexpr std::string_view TooManyOpen = "too_many_open";
inline constexpr std::string_view ItemUnavailable = "item_unavailable";
inline constexpr std::string_view InvalidOptions = "invalid_options";
inline constexpr std::string_view VariationRequired = "variation_required";
inline constexpr std::string_view OutOfStock = "out_of_stock";
inline constexpr std::string_view StaffOrdersDisabled = "staff_orders_disabled";
}  // namespace ordercode

// Cart limits (characters are Unicode code points).
inline constexpr std::size_t OrderMaxLines = 1000;
inline constexpr std::size_t OrderNoteMax = 1000;
inline constexpr std::size_t OrderAllergyMax = 200;
inline constexpr std::size_t OrderLineNoteMax = 500;
inline constexpr int OrderLineMaxQuantity = 20;

// The largest amount in cents any bill may reach (the bill arithmetic's
// limit, 2^53 − 1): an order line or total above it could never be billed.
using bills::MaxMoneyCents;

struct Order {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::int64_t TableID = 0;
  std::string ClientID;  // the guest's client id; empty for staff orders and guests without one
  std::string Status;    // one of the five statuses
  std::optional<Time> ConfirmedAt;  // set at creation for staff orders
  std::optional<std::int64_t> ConfirmedBy;
  std::string Note;  // at most 1000 characters
  std::int64_t TotalCents = 0;  // unit price × quantity over the lines as created
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> ClosedAt;  // when delivered or cancelled
  std::optional<std::int64_t> ClosedBy;
  std::optional<std::string> CloseReason;  // absent while open
  std::int64_t ChangeSeq = 0;
  std::string Source;  // "staff" with a staff author, else "table"
  std::optional<std::int64_t> CreatedBy;  // the staff author
  bool Priority = false;
  std::string Allergy;  // staff's allergy warning; always empty on guest orders
  std::string Channel;  // "table", "counter", "pickup" or "delivery"
  std::string ServiceDate;  // operational day of the daily number; empty without one
  std::int64_t DailyNumber = 0;  // 0: none
  std::string ClientLang;  // the guest page's language; empty when not recorded
};

// An order line.
struct OrderItem {
  std::int64_t ID = 0;
  std::int64_t OrderID = 0;
  std::int64_t EstablishmentID = 0;
  std::optional<std::int64_t> MenuItemID;  // absent once the item's row is removed
  std::optional<std::int64_t> StationID;   // absent once the station's row is removed
  std::string Name;
  std::int64_t UnitPriceCents = 0;  // options included
  int Quantity = 0;                 // 1 to 20
  std::string Note;                 // at most 500 characters
  std::string Status;
  std::optional<Time> StartedAt;
  std::optional<Time> ReadyAt;
  std::string ReadyActor;  // who performed the last kitchen step
  int Position = 0;        // index in the cart; lines are listed by position, then id
  Time CreatedAt{};
  Time UpdatedAt{};
  int PrepMinutes = 0;         // 0: none
  std::string ProductionStep;  // "", "assembly", "oven" or "packing"
};

// A chosen option of a line, copied from the menu at creation.
struct OrderItemOption {
  std::string GroupName;
  std::string Name;
  std::int64_t PriceDeltaCents = 0;  // may be negative
  std::string Kind;                  // "variation" or "addon"

  bool operator==(const OrderItemOption&) const = default;
};

struct OrderItemView : OrderItem {
  std::string StationName;  // empty without a station
  std::vector<OrderItemOption> Options;  // in the order chosen
};

struct OrderView : Order {
  std::string TableLabel;  // a channel or marketplace label for web and iFood orders
  std::optional<std::int64_t> SectorID;
  std::string SectorName;
  std::string ConfirmedByName;
  std::string CreatedByName;
  std::vector<OrderItemView> Items;
};

// One cart line.
struct OrderInputItem {
  std::int64_t ItemID = 0;
  int Quantity = 0;
  std::vector<std::int64_t> OptionIDs;  // ids of the item's option rows
  std::string Note;
};

// The cart handed to creation.
struct OrderInput {
  std::vector<OrderInputItem> Items;
  std::string Note;
  std::string Allergy;
};

// The web order whose acceptance creates the order (filled by the web-order
// store's acceptance).
struct WebAccept {
  std::int64_t WebOrderID = 0;
  std::optional<std::int64_t> User;  // the accepting user; absent for automatic acceptance
  std::int64_t Subtotal = 0;         // the web order's subtotal at checkout, which the kitchen total must equal
  Time At{};                         // the instant of acceptance
};

// The close record of a web-order action that goes through the order state
// machine.
struct WebClose {
  std::string Note;
  std::int64_t User = 0;
  bool AssignedOnly = false;  // ask for the courier rule whatever the user's role
  // Set by the web order's cancellation: inside the closing transaction a
  // live payment on the web order's bill refuses the cancel, so a payment
  // that arrives after the cancel's first look still stops it.
  bool RefuseLivePayments = false;
};

// Who and what an order operation acts for, handed explicitly to creation
// and to the state machine.
struct OrderContext {
  std::optional<std::int64_t> StaffAuthor;      // present: a staff order by this user
  std::string ClientID;                         // the guest's client id
  std::string Channel;                          // empty: "table"
  std::optional<std::int64_t> CustomerAccount;  // the signed-in customer account
  std::string ClientLang;                       // the guest page's language
  std::optional<store::WebAccept> WebAccept;    // a web order's acceptance
  std::optional<store::WebClose> WebClose;      // a web-order action's close record
};

// The cart shape rules: 1 to 1000 lines, a note of at most 1000 and an
// allergy of at most 200 code points, and every line with an item id above
// 0, a quantity from 1 to 20 and a note of at most 500 code points. Throws
// OrderError "invalid" on the first breach.
void CheckOrderShape(const OrderInput& input);

struct MenuItem;

// A priced cart line: the unit price with the chosen options, and those
// options in the order chosen.
struct PricedLine {
  std::int64_t UnitPriceCents = 0;
  std::vector<OrderItemOption> Options;
};

// Prices one cart line against its menu item (which must carry its
// options): the item's price in force at `at` plus the deltas of the chosen
// options. OrderError "invalid_options" for an option id repeated or not the
// item's; "variation_required" for a variation group without exactly one
// choice; "invalid" for a quantity below 1, a price that would overflow or
// turn negative, or a unit price, or unit price times quantity, above
// MaxMoneyCents.
PricedLine PriceItem(const OrderInputItem& line, const MenuItem& item, Time at);

// The filters of a snapshot; each one given narrows it.
struct OrderFilter {
  std::optional<std::int64_t> Table;
  std::optional<std::int64_t> Station;  // orders with a line there; only those lines are kept
  std::optional<std::int64_t> Sector;   // orders of tables now in the sector
};

// An order the expiry could not close: it stays open, the others expire.
struct OrderExpiryFailure {
  std::int64_t EstablishmentID = 0;
  std::int64_t OrderID = 0;
  std::string Error;
};

// What one expiry sweep did.
struct ExpiredOrders {
  std::vector<OrderView> Orders;            // the orders it closed, in the order closed
  std::vector<OrderExpiryFailure> Failures;  // the due orders it had to skip
};

// Changes of existing orders (every one in a single write transaction):
// Conflict when the order's state forbids the action (a closed order, an
// order linked to a marketplace ticket for the order actions, a guard of the
// action); NotFound when the order is not the establishment's, the acting
// user is not an active account of it, or a courier may not act on it.
class OrderStore {
 public:
  virtual ~OrderStore() = default;

  // The order events: the hooks the store areas join (JoinOrderEvents of
  // bills, menu data, printers, translations and web orders), run inside the
  // order operations' write transaction in the order of their phases. The
  // server seals them once every module has registered; until then every
  // order operation that runs them throws std::logic_error. EndOrderEvents
  // ends every area's subscription and reopens them, for a server built
  // again over the same store.
  virtual void SealOrderEvents() = 0;
  virtual void EndOrderEvents() = 0;

  // The guest's own cancellation: the order must be of this table and of
  // this client id (not empty) and of the context's customer account (or of
  // none when the context has none), unconfirmed, with every line pending.
  // Closed as "cancelled" with reason "cancelled" and no closing user.
  virtual OrderView CancelClientOrder(const OrderContext& ctx, std::int64_t establishmentID, std::int64_t tableID,
                                      std::int64_t orderID, std::string_view clientID, Time now) = 0;
  // Staff cancel an open order; the reason (may be empty) is its close reason.
  virtual OrderView CancelOrder(std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                                std::string_view reason, Time now) = 0;
  // Closes the table's open orders that no marketplace ticket holds, in one
  // write transaction, with reason "table_disabled": a ready order is
  // delivered, any other cancelled with all its open lines.
  virtual std::vector<OrderView> CloseOrdersForTable(std::int64_t establishmentID, std::int64_t tableID,
                                                     Time now) = 0;
  // Staff confirm a pending, unconfirmed order for the kitchen.
  virtual OrderView ConfirmOrder(std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                                 Time now) = 0;
  // Staff deliver a ready order: its ready lines become delivered.
  virtual OrderView DeliverOrder(std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                                 Time now) = 0;
  // Closes, over every establishment, the open orders created more than N
  // hours before `now` (N: the establishment's orders_expire_hours when set
  // above 0, else `hours`, itself 6 when not above 0), except those held by a
  // marketplace ticket and those of a delivery web order out for delivery.
  // Reason "expired": an order with a ready line is delivered (its other open
  // lines cancelled), any other cancelled. Each order is closed in a savepoint
  // of its own: one that fails is rolled back, reported and skipped.
  virtual ExpiredOrders ExpireOrders(Time now, int hours) = 0;
  // The kitchen's actions on the order's lines of one station (all without
  // one): start the pending lines; finish the started ones (refused while one
  // is still pending); undo the station's last step within 10 seconds. The
  // actor is written to every changed line.
  virtual OrderView ReadyStationItems(std::int64_t establishmentID, std::int64_t orderID,
                                      std::optional<std::int64_t> stationID, std::string_view actor, Time now) = 0;
  // Staff reject a pending, unconfirmed order: closed as "cancelled" with
  // reason "rejected" (the given reason is not stored).
  virtual OrderView RejectOrder(std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                                std::string_view reason, Time now) = 0;
  virtual OrderView StartStationItems(std::int64_t establishmentID, std::int64_t orderID,
                                      std::optional<std::int64_t> stationID, std::string_view actor, Time now) = 0;
  virtual OrderView UndoStationItems(std::int64_t establishmentID, std::int64_t orderID,
                                     std::optional<std::int64_t> stationID, std::string_view actor, Time now) = 0;

  // Turns the cart into an order of the table in one write transaction:
  // limits, prices with options, a station per line, the registered order
  // hooks (hours, stock, bills…), the total; returns the order as written.
  // Every instant of the order is `now`. Nothing survives a failure.
  virtual OrderView CreateOrder(const OrderContext& ctx, std::int64_t establishmentID, std::int64_t tableID,
                                const OrderInput& input, Time now) = 0;

  // The order of the establishment; NotFound ("find order") otherwise.
  virtual OrderView Order(std::int64_t establishmentID, std::int64_t orderID) = 0;

  // The open orders (pending, preparing, ready) of the establishment matching
  // the filter, oldest first (ties by id), and the establishment's order
  // change sequence read in the same snapshot (0 before its first order).
  virtual std::pair<std::vector<OrderView>, std::int64_t> SnapshotOrders(std::int64_t establishmentID,
                                                                         const OrderFilter& filter) = 0;
};

// One row of the orders-by-staff report: the staff orders one author placed
// in the period. An order split across tables counts once (by its first
// order); it is delivered when any part was delivered, else open when any
// part is still open, else cancelled.
struct StaffOrderReportRow {
  std::int64_t UserID = 0;  // 0 when the author's account was removed
  std::string Name;         // "—" when the author's account was removed
  std::int64_t Orders = 0;
  std::int64_t Delivered = 0;
  std::int64_t Cancelled = 0;
  std::int64_t Open = 0;
  // What the delivered parts sold: unit price times quantity over their
  // lines that were not cancelled (an order closed with some lines cancelled
  // keeps them in its total, but they were never served). A sum past the
  // money limit is bills::OverLimitCents.
  std::int64_t RevenueCents = 0;

  bool operator==(const StaffOrderReportRow&) const = default;
};

// The orders-by-staff report.
class StaffOrderReportStore {
 public:
  virtual ~StaffOrderReportStore() = default;

  // The staff orders of the filter's establishment created in [From, To),
  // of tables in the filter's sector when one is given, one row per author,
  // by Orders descending, then name, then user id; one query on the reader
  // pool. Guest orders never count. Failures are "order report staff".
  virtual std::vector<StaffOrderReportRow> OrderReportByStaff(const reports::ReportFilter& filter) = 0;
};

// The staff's priority mark of an order.
class OrderPriorityStore {
 public:
  virtual ~OrderPriorityStore() = default;

  // Sets the mark of an open order in one write transaction and returns the
  // order and whether the mark changed (false when it already had the value:
  // nothing is written then). NotFound for an order not the establishment's
  // or a user that is not an active account of it; Conflict for a delivered
  // or cancelled order.
  virtual std::pair<OrderView, bool> SetOrderPriority(std::int64_t establishmentID, std::int64_t orderID,
                                                      std::int64_t userID, bool priority, Time now) = 0;
};

}  // namespace corvanel::store
