#pragma once
// Table bills: the running tab of one table's visit. A bill gathers the
// table's orders, carries the number of people, the service and cover
// charges copied from the establishment's bill settings when it opened, a
// discount and the payments staff registered (records only: no bank or card
// terminal is involved). It stays "open" while the table consumes and leaves
// that state exactly once, as "closed" (paid in full), "cancelled" or
// "expired"; its totals are then frozen in its row. An open bill's totals are
// worked out at every read from its live items and payments (bills/bills.h).
// Only its running subtotal is kept on its row as well
// (bills.live_subtotal_cents, migrations/0067_bill_running_subtotal.sql):
// triggers move it by the exact difference of every write that changes a
// counted line, on whatever path, and make it null (unknown) when it would
// leave 0 … 2^53 − 1 or an order of the bill is deleted. Order creation
// checks a bill's money limit against it (billRunningSubtotal,
// sqlitestore/bills.h), so an order costs the same on a bill of one order
// and on one of thousands.
//
// Every write of a bill or of one of its payments gives the bill the next
// number of its establishment's bill change sequence (database triggers);
// live pages use it as a watermark.
//
// Page templates read these records by field name, so the names are part of
// the interface. Failures throw (store/errors.h): BillError with a code (and
// the input field or the balance where it concerns them), NotFound for a
// bill, payment, table or user that is not the establishment's, otherwise
// the database's failure with the failing step's words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/calls_store.h"
#include "store/orders.h"
#include "store/records_store.h"

namespace corvanel::store {

// Bill statuses.
inline constexpr std::string_view BillOpen = "open";
inline constexpr std::string_view BillClosed = "closed";
inline constexpr std::string_view BillCancelled = "cancelled";
inline constexpr std::string_view BillExpired = "expired";

// The codes of BillError.
namespace billcode {
inline constexpr std::string_view Invalid = "invalid";
inline constexpr std::string_view BillsDisabled = "bills_disabled";
inline constexpr std::string_view NotOpen = "not_open";
inline constexpr std::string_view OverBalance = "over_balance";
inline constexpr std::string_view AlreadyVoided = "already_voided";
inline constexpr std::string_view Balance = "balance";
inline constexpr std::string_view HasPayments = "has_payments";
inline constexpr std::string_view NoBill = "no_bill";
// A payment whose amount (field "amountCents") or tip ("tipCents") would take
// a total it joins past the money limit: the bill's paid or tip sum, or a
// figure of the cash register (the open shift's, or the cash received while
// no shift is open). Answered as an invalid input of that field.
inline constexpr std::string_view TooLarge = "too_large";
}  // namespace billcode

// Limits of the inputs (characters are Unicode code points, the reference
// counts bytes).
inline constexpr int BillMaxPeople = 999;
inline constexpr int BillMaxSplit = 99;
inline constexpr std::size_t BillReasonMax = 200;  // discount, cancel and void reasons
inline constexpr std::size_t BillPayerMax = 40;
inline constexpr std::size_t BillTxIDMax = 40;
inline constexpr int BillListMax = 200;  // rows of Bills, at most

// One row of bills as read.
struct Bill {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::int64_t TableID = 0;  // the table it is on now (a transfer changes it)
  // The table's label; on the technical web-order table, a label made from
  // the bill's first order ("Entrega #13"), or "Pedido pela web" without one.
  std::string TableLabel;
  std::optional<std::int64_t> SectorID;  // the table's sector
  std::string Status;                    // open, closed, cancelled or expired
  int People = 1;                        // 1 to 999
  int ServiceBP = 0;                     // service rate copied at opening, 0 to 3000
  bool ServiceEnabled = false;
  std::int64_t CouvertUnitCents = 0;  // cover charge per person copied at opening
  std::string CouvertLabel;           // copied at opening
  bool CouvertEnabled = false;
  std::int64_t DiscountCents = 0;  // as set; may exceed the subtotal
  std::string DiscountReason;      // empty without a discount
  std::string RequestedMethod;     // the guest's intention: "", "pix", "card" or "cash"
  int RequestedSplit = 0;          // 0 (not said) to 99
  Time OpenedAt{};
  std::optional<std::int64_t> OpenedBy;  // absent when an order opened it
  Time UpdatedAt{};                      // the last movement; expiry counts from it
  std::optional<Time> ClosedAt;          // absent exactly while open
  std::optional<std::int64_t> ClosedBy;  // absent for expiry
  std::string CloseReason;               // the cancel reason, the merge note, or empty
  std::int64_t ChangeSeq = 0;

  bool operator==(const Bill&) const = default;
};

// The totals of a bill, in cents. Tips never count towards the balance.
struct BillTotals {
  std::int64_t SubtotalCents = 0;  // the live items
  std::int64_t DiscountCents = 0;  // applied: never above the subtotal
  std::int64_t ServiceCents = 0;
  std::int64_t CouvertCents = 0;
  std::int64_t TotalCents = 0;
  std::int64_t PaidCents = 0;     // payments not voided
  std::int64_t TipCents = 0;      // their tips
  std::int64_t BalanceCents = 0;  // total − paid; negative when overpaid

  bool operator==(const BillTotals&) const = default;
};

// One order line on a bill.
struct BillItem {
  std::int64_t OrderID = 0;
  std::int64_t OrderItemID = 0;
  std::string Name;
  int Quantity = 0;
  std::int64_t UnitPriceCents = 0;  // as ordered, options included
  std::int64_t TotalCents = 0;      // unit price × quantity
  std::string Note;
  std::string Status;  // the line's status
  Time CreatedAt{};
  std::vector<OrderItemOption> Options;  // in the order chosen

  bool operator==(const BillItem&) const = default;
};

// One registered payment. A voided payment stays listed but counts for
// nothing.
struct BillPayment {
  std::int64_t ID = 0;
  std::int64_t BillID = 0;
  std::string Method;                        // cash, pix, debit, credit, voucher or other
  std::int64_t AmountCents = 0;              // taken off the balance, above 0
  std::int64_t TipCents = 0;                 // outside the balance
  std::optional<std::int64_t> TenderedCents;  // cash handed over; cash payments only
  std::int64_t ChangeCents = 0;              // worked out on reading; 0 without a tendered amount
  std::string Payer;
  std::string TxID;  // a transaction reference
  Time ReceivedAt{};
  std::optional<std::int64_t> ReceivedBy;
  std::string ReceivedByName;  // empty when no such user of the establishment exists
  std::optional<Time> VoidedAt;
  std::optional<std::int64_t> VoidedBy;
  std::string VoidReason;

  bool operator==(const BillPayment&) const = default;
};

// A bill with its totals: what lists, the floor map and live events carry.
struct BillSummary : Bill {
  BillTotals Totals;

  bool operator==(const BillSummary&) const = default;
};

// A bill with its totals, items and payments (voided ones included); the
// lists are empty, never absent, when there are none.
struct BillView : Bill {
  BillTotals Totals;
  std::vector<BillItem> Items;
  std::vector<BillPayment> Payments;

  // The summary of the same bill and totals.
  BillSummary Summary() const;
};

// A change of an open bill; an absent member leaves its column unchanged.
struct BillPatch {
  std::optional<int> People;
  std::optional<bool> ServiceEnabled;
  std::optional<bool> CouvertEnabled;
};

// A payment as staff enter it.
struct BillPaymentInput {
  std::string Method;
  std::int64_t AmountCents = 0;
  std::int64_t TipCents = 0;
  std::optional<std::int64_t> TenderedCents;
  std::string Payer;
  std::string TxID;

  bool operator==(const BillPaymentInput&) const = default;
};

// The result of OpenBill.
struct OpenedBill {
  BillView Bill;         // the table's open bill, after the call's writes
  bool Created = false;  // the call opened it
  int Linked = 0;        // the table's open orders without a bill that the call adopted
};

// The result of closing a bill.
struct BillClosure {
  BillView Bill;                   // the closed bill
  std::vector<OrderView> Orders;  // the ready orders that closing delivered
  std::vector<CallView> Calls;    // the bill-request calls that closing completed
};

// The bill operations of the store. Each takes the caller's instant and never
// reads a clock. Inputs are checked before any database work (BillError
// "invalid" with the field); state refusals are found inside the
// operation's transaction, which then changes nothing. Every write returns
// the bill as it is after its writes, loaded in the same transaction.
class BillStore {
 public:
  virtual ~BillStore() = default;

  // Joins the order events (inside an order's write transaction) with the
  // bill link of a new order, which opens the table's bill or adds the order
  // to it.
  // Its module calls it while it registers, at the phase the module list
  // gives; std::logic_error when the area joined already or the events are
  // sealed.
  virtual void JoinOrderEvents(int phase) = 0;

  // Registers a payment on an open bill and returns the bill and the new
  // payment. "invalid" with field method (not one of the six), amountCents
  // (outside 1..2^53−1), tipCents, tenderedCents (negative or above the
  // limit, or below amount + tip for a cash payment; a tendered amount is
  // kept only for cash and when not 0), payer (over 40 characters or a
  // control character), txid (over 40 bytes or a byte outside A–Z, a–z,
  // 0–9, ".", "_", "-"); "not_open"; "over_balance" with the balance when
  // the amount is above it (an amount equal to it is accepted).
  virtual std::pair<BillView, BillPayment> AddBillPayment(std::int64_t establishmentID, std::int64_t billID,
                                                          const BillPaymentInput& input, std::int64_t userID,
                                                          Time now) = 0;

  // The bill of the establishment, read in one snapshot.
  virtual BillView Bill(std::int64_t establishmentID, std::int64_t billID) = 0;

  // The establishment's bills of one status with their totals: open bills
  // oldest first, the others newest closed first (ties by id); at most
  // `limit` rows, a limit outside 1..200 meaning 200. "invalid" with field
  // status for any status but the four.
  virtual std::vector<BillSummary> Bills(std::int64_t establishmentID, std::string_view status, int limit) = 0;

  // Cancels an open bill with a reason (1 to 200 characters, else "invalid"
  // reason): its pending, preparing and ready orders leave it, delivered ones
  // stay, and the totals of what remains are frozen. "has_payments" while a
  // payment is not voided; "not_open".
  virtual BillView CancelBill(std::int64_t establishmentID, std::int64_t billID, std::string_view reason,
                              std::int64_t userID, Time now) = 0;

  // Closes an open bill whose balance is exactly 0 ("balance" with the
  // balance otherwise): its ready orders are delivered with close reason
  // "bill_closed" (running the order-closed hooks), its totals frozen, and
  // the table's pending and acknowledged bill calls completed by the user.
  // Pending and preparing orders stay open on the closed bill. The calls are
  // read after the commit; when that read fails the closure is returned
  // without calls and the failure is logged.
  virtual BillClosure CloseBill(std::int64_t establishmentID, std::int64_t billID, std::int64_t userID,
                                Time now) = 0;

  // Expires every open bill, of every establishment, whose last movement is
  // older than the establishment's bill_expire_hours (12 when missing or
  // below 1, at most 720). Each bill expires on its own: one that cannot be
  // expired is logged and left open, and the others still expire. Returns
  // the expired bills in bill id order.
  virtual std::vector<BillView> ExpireBills(Time now) = 0;

  // The table's open bill, or a new one with `people` (1..999, else
  // "invalid" people) and the settings' charges, adopting the table's open
  // orders without a bill; Created tells which, Linked how many orders
  // were adopted (an existing bill whose totals changed has Linked > 0). An
  // existing bill is returned as it is (people ignored), even while bills
  // are switched off; without one, "bills_disabled" when they are. NotFound
  // for a table that is not an active, not archived table of the
  // establishment, or a user that is not an active account of it.
  virtual OpenedBill OpenBill(std::int64_t establishmentID, std::int64_t tableID, int people,
                              std::optional<std::int64_t> userID, Time now) = 0;

  // Sets the discount (0..2^53−1, else "invalid" discountCents) with its
  // reason (at most 200 characters and no control character, and not empty
  // for a discount above 0, else "invalid" reason). A discount of 0 clears
  // the reason and the author. "not_open".
  virtual BillView SetBillDiscount(std::int64_t establishmentID, std::int64_t billID, std::int64_t discountCents,
                                   std::string_view reason, std::int64_t userID, Time now) = 0;

  // Records how the guest says they will pay on the table's open bill:
  // method "", "pix", "card" or "cash" (else "invalid" method) and a split
  // of 0..99 (else "invalid" split). "no_bill" when the table has no open
  // bill.
  virtual BillView SetBillPreferences(std::int64_t establishmentID, std::int64_t tableID, std::string_view method,
                                      int split, Time now) = 0;

  // The table's open bill, or nothing when it has none. NotFound for a table
  // that is not the establishment's or is archived.
  virtual std::optional<BillView> TableBill(std::int64_t establishmentID, std::int64_t tableID) = 0;

  // Changes people (1..999, else "invalid" people) and the service and cover
  // switches of an open bill. An empty patch changes nothing. "not_open".
  virtual BillView UpdateBill(std::int64_t establishmentID, std::int64_t billID, const BillPatch& patch,
                              Time now) = 0;

  // Voids a payment of an open bill with a reason (1 to 200 characters,
  // else "invalid" reason). "already_voided"; NotFound for a payment of
  // another bill; "not_open".
  virtual BillView VoidBillPayment(std::int64_t establishmentID, std::int64_t billID, std::int64_t paymentID,
                                   std::string_view reason, std::int64_t userID, Time now) = 0;
};

}  // namespace corvanel::store
