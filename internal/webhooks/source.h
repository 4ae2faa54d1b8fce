#pragma once
// What the payload builders read of orders, waiter calls, table bills and
// waitlist entries: the views their services hand to the event hooks, with
// only the fields a webhook payload is made from. Times are UTC instants; an
// absent optional is a null column.
//
// These are the builders' own input records. When the order, call, bill and
// waitlist services define their views, these names become aliases of those.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::webhooks::source {

using Time = std::chrono::system_clock::time_point;

// One chosen option of an order item.
struct OrderItemOption {
  std::string GroupName;
  std::string Name;
  std::string Kind;
  std::int64_t PriceDeltaCents = 0;
};

struct OrderItemView {
  std::int64_t ID = 0;
  std::optional<std::int64_t> MenuItemID;
  std::string Name;  // as recorded when ordered
  int Quantity = 0;
  std::int64_t UnitPriceCents = 0;  // options included
  std::string Status;
  std::optional<std::int64_t> StationID;
  std::string StationName;
  std::vector<OrderItemOption> Options;
  std::optional<Time> StartedAt;
  std::optional<Time> ReadyAt;
};

// An order with its items and table context.
struct OrderView {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::int64_t ChangeSeq = 0;  // grows with every change of the order
  std::string Status;          // "pending", "preparing", "ready", "delivered", "cancelled"
  // "expired", "rejected", "cancelled" (by the guest), "table_disabled", or a
  // text written by staff.
  std::optional<std::string> CloseReason;
  std::string Channel;  // "table", "counter", "pickup", "delivery"; empty for old table orders
  std::string Source;   // "table" or "staff"
  std::int64_t DailyNumber = 0;
  std::int64_t TableID = 0;
  bool Priority = false;
  std::int64_t TotalCents = 0;
  std::optional<std::int64_t> CreatedBy;    // user id
  std::optional<std::int64_t> ConfirmedBy;  // user id
  Time CreatedAt{};
  std::optional<Time> ConfirmedAt;
  Time UpdatedAt{};
  std::optional<Time> ClosedAt;
  std::string TableLabel;
  std::optional<std::int64_t> SectorID;
  std::string SectorName;
  std::string CreatedByName;
  std::string ConfirmedByName;
  std::vector<OrderItemView> Items;
};

// A waiter call with its table context.
struct CallView {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::int64_t ChangeSeq = 0;
  std::string Type;  // "waiter" or "bill"
  std::string Kind;  // the pressed button's kind as the call view gives it
  std::optional<std::int64_t> ButtonID;
  std::string ButtonLabel;
  std::string Status;                      // "pending", "acknowledged", "done"
  std::optional<std::string> CloseReason;  // "expired", "released", "table_disabled", "cancelled"
  std::int64_t TableID = 0;
  std::string TableLabel;
  std::optional<std::int64_t> SectorID;
  std::string SectorName;
  Time CreatedAt{};
  std::optional<Time> AcknowledgedAt;
  std::optional<std::int64_t> AcknowledgedBy;  // user id
  std::string AcknowledgedByName;
  std::optional<Time> CompletedAt;
};

struct BillTotals {
  std::int64_t SubtotalCents = 0;
  std::int64_t DiscountCents = 0;
  std::int64_t ServiceCents = 0;
  std::int64_t CouvertCents = 0;
  std::int64_t TotalCents = 0;
  std::int64_t PaidCents = 0;
  std::int64_t TipCents = 0;
  std::int64_t BalanceCents = 0;
};

struct BillItem {
  std::int64_t OrderID = 0;
  std::int64_t OrderItemID = 0;
  std::string Name;
  int Quantity = 0;
  std::int64_t UnitPriceCents = 0;
  std::int64_t TotalCents = 0;
  std::string Status;
  std::vector<OrderItemOption> Options;
};

struct BillPayment {
  std::int64_t ID = 0;
  std::string Method;  // "cash", "pix", "debit", "credit", "voucher", "other"
  std::int64_t AmountCents = 0;
  std::int64_t TipCents = 0;
  std::int64_t ChangeCents = 0;
  Time ReceivedAt{};
  std::optional<std::int64_t> ReceivedBy;  // user id
  std::string ReceivedByName;
  std::optional<Time> VoidedAt;  // set once the payment is voided
};

// A table bill with its totals, items and payments.
struct BillView {
  std::int64_t ID = 0;
  std::int64_t ChangeSeq = 0;
  std::string Status;  // "open", "closed", "cancelled", "expired"
  std::int64_t TableID = 0;
  std::string TableLabel;
  std::optional<std::int64_t> SectorID;
  int People = 0;
  Time OpenedAt{};
  std::optional<Time> ClosedAt;
  bool ServiceEnabled = false;
  int ServiceBP = 0;  // basis points
  bool CouvertEnabled = false;
  std::int64_t CouvertUnitCents = 0;
  std::string RequestedMethod;
  int RequestedSplit = 0;
  BillTotals Totals;
  std::vector<BillItem> Items;
  std::vector<BillPayment> Payments;
};

struct WaitlistEntry {
  int Number = 0;  // the ticket number
  std::string Status;
  int PartySize = 0;
  std::optional<std::int64_t> SectorID;
  std::string SectorName;
  Time CreatedAt{};
  std::optional<Time> CalledAt;
  int CallCount = 0;
  std::optional<std::int64_t> TableID;  // the table suggested at the call
  std::string TableLabel;
};

}  // namespace corvanel::webhooks::source
