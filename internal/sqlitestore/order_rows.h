#pragma once
// The one writer of the `orders` table: every insert, update and delete of
// an order row in the store is one of the commands below, and no other code
// of the package writes that table (the `orders` rule of
// scripts/check_rules.py holds it). Each command runs on the caller's
// connection, inside whatever transaction the caller holds (its own, a
// savepoint of a unit of work, a group commit), so an order row changes
// together with the rest of the caller's write or not at all.
//
// Every path that closes an order goes through orderrows::closeOrder, which
// writes the row and its lines and runs the order-closed hooks.
//
// The commands are the statements their callers ran before, one by one: the
// same rows change, the same columns are set, updated_at is touched exactly
// where the command says so. A command runs one statement and throws the
// database's own failure; the caller wraps it in the step words of its
// operation (withStep). Only closeOrder, which runs several, wraps its
// failures itself (the words depend on its kind). Reads of `orders` stay
// with their areas. Used by the package's .cpp files only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "store/orders.h"
#include "store/records_store.h"

namespace corvanel::store::sqlite {

class OrderHookRegistry;  // order_hooks.h

namespace orderrows {

// ---- New orders ----

// A table's, a waiter's or an accepted web order's new order.
struct TableOrder {
  std::int64_t Establishment = 0;
  std::int64_t Table = 0;
  std::string ClientID;                    // empty for staff orders
  std::string Note;
  std::int64_t TotalCents = 0;
  std::string Source;                      // "staff" or "table"
  std::optional<std::int64_t> CreatedBy;   // the staff author, also written as confirmed_by
  std::string Allergy;
  std::optional<std::string> ConfirmedAt;  // the stored stamp, for staff orders
  std::string Channel;
  std::optional<std::int64_t> CustomerAccount;
  Time Now{};                              // created_at and updated_at
};

// Inserts the order row (status and every other column at their defaults)
// and returns its id. The insert trigger gives it the next change sequence.
std::int64_t insertTableOrder(db::Conn& conn, const TableOrder& order);

// A marketplace ticket's kitchen order.
struct MarketplaceOrder {
  std::int64_t Establishment = 0;
  std::int64_t Table = 0;   // the technical table of the establishment
  std::string Status;       // the kitchen state the ticket starts in
  std::string Note;
  std::int64_t TotalCents = 0;
  std::string Channel;      // "delivery" or "pickup"
  Time Now{};               // confirmed_at, created_at and updated_at
};

// Inserts the order row with source "staff", confirmed at once, and returns
// its id.
std::int64_t insertMarketplaceOrder(db::Conn& conn, const MarketplaceOrder& order);

// ---- Closing ----

// How a close treats the row and the lines; each kind is the closing of one
// path and keeps its statements in their order.
enum class CloseKind {
  // The state machine's closes (reject, cancel, deliver, the guest's
  // cancellation) and the closing sets (a disabled table, the expiry): the
  // order's lines that are neither cancelled nor delivered become delivered
  // when ready and the order is delivered, else cancelled (updated_at of
  // those lines set); then the row gets the status, closed_at, updated_at,
  // closed_by (none when absent) and the reason; then the hooks. Every
  // failure, the hooks' too, carries "change order".
  Settle,
  // A closing bill's ready order: every line not cancelled becomes
  // delivered (its updated_at set; step "deliver bill items"); then the row
  // as Settle writes it ("deliver bill order"); then the hooks, whose
  // failures pass unchanged.
  Bill,
  // The marketplace's conclusion or cancellation of its ticket: the row
  // first, only while the order is open, with the status, closed_at,
  // updated_at and the reason, closed_by left as it is ("close iFood kitchen
  // order"); nothing more when it was not open. Then every line not
  // cancelled takes the order's status ("close iFood kitchen items"), then
  // the hooks, whose failures pass unchanged.
  Marketplace,
};

struct OrderClose {
  CloseKind Kind = CloseKind::Settle;
  std::int64_t Establishment = 0;
  std::int64_t Order = 0;
  std::string_view Status;                // "delivered" or "cancelled"
  std::string_view Reason;                // close_reason
  std::optional<std::int64_t> ClosedBy;   // the closing user (Marketplace writes none)
  Time Now{};                             // closed_at, updated_at and the hooks' instant
};

// Closes the order as its kind says and runs the order-closed hooks with
// `octx`. Returns false only for a Marketplace close of an order that was no
// longer open (nothing written, no hook run); true otherwise. A failure is
// thrown and the caller's transaction must roll back.
bool closeOrder(db::Conn& conn, const OrderHookRegistry& hooks, const store::OrderContext& octx,
                const OrderClose& close);

// ---- Changes of an open or closed order (by establishment and id) ----

// Sets the status; with `touched`, updated_at too. Returns the rows changed.
int setStatus(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::string_view status,
              std::optional<Time> touched);

// The staff's confirmation: confirmed_at and updated_at (`at`), confirmed_by.
void confirm(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID, Time at);

// An accepted web order's kitchen order: confirmed_at (`at`), confirmed_by
// (none for an automatic acceptance) and the web order's customer account;
// updated_at is left as it is.
void confirmAccepted(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::int64_t webOrderID,
                     std::optional<std::int64_t> userID, Time at);

// The staff's priority mark, with updated_at.
void setPriority(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, bool priority, Time now);

// The guest's page language; updated_at is left as it is.
void setClientLang(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::string_view lang);

// The service date and the number of the day of a channel order; updated_at
// is left as it is.
void setDailyNumber(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::string_view serviceDate,
                    std::int64_t number);

// The total from the order's lines (every line, cancelled ones included,
// price times quantity; 0 without lines), with updated_at. Returns the rows
// changed.
int retotal(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, Time now);

// A marketplace revision of its kitchen order: status, note, total and
// updated_at.
void reviseMarketplace(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::string_view status,
                       std::string_view note, std::int64_t totalCents, Time now);

// Empties the note and drops the customer account of the order, when it
// still has either; updated_at is left as it is. Returns the rows changed.
int eraseNoteAndAccount(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID);

// ---- Bills and tables ----

// Puts the table's open orders that no bill holds on `billID`. Returns the
// rows changed. updated_at is left as it is (the bill's own write tells the
// change).
int adoptTableOrders(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableID, std::int64_t billID);

// Takes the bill's open orders off it (a cancelled bill). Returns the rows
// changed; updated_at is left as it is.
int releaseBillOrders(db::Conn& conn, std::int64_t establishmentID, std::int64_t billID);

// Moves every order of `fromBill`, open or closed, to `toBill` (a joined
// bill). Returns the rows changed; updated_at is left as it is.
int moveBillOrders(db::Conn& conn, std::int64_t establishmentID, std::int64_t fromBill, std::int64_t toBill);

// Sets the bill of one order (none when absent), whatever its status.
// Returns the rows changed; updated_at is left as it is.
int setBill(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::optional<std::int64_t> billID);

// Which orders a move to another table may take.
enum class MoveWhich { OpenOnly, Any };

// Puts one order on another table and on `billID` (none when absent), with
// updated_at; with OpenOnly only while the order is open. Returns the rows
// changed.
int moveToTable(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::int64_t tableID,
                std::optional<std::int64_t> billID, Time now, MoveWhich which);

// ---- Splitting ----

// The new sibling of an order whose lines are split off: a copy of its row
// (every column but the id) on `tableID` and `billID` (none when absent),
// with total 0, updated_at `now`, split_from `splitFrom` and the next change
// sequence (the insert trigger's). Returns the copy's id; NotFound unless
// exactly one row was copied. Failures carry "copy orders" (the floor's row
// copy, floorCloneRows, which copies whatever columns the table has).
std::int64_t copyForSplit(db::Conn& conn, std::int64_t orderID, std::int64_t tableID,
                          std::optional<std::int64_t> billID, std::int64_t splitFrom, Time now);

// ---- Retention ----

// Deletes the establishment's delivered or cancelled orders closed before
// `cutoff`: an order with a bill counts from the later of its own and its
// bill's closing, and stays while that bill (of the same establishment) is
// open, unclosed or missing. Returns the rows deleted.
int deleteClosedBefore(db::Conn& conn, std::int64_t establishmentID, Time cutoff);

}  // namespace orderrows

}  // namespace corvanel::store::sqlite
