#pragma once
// The body of every webhook message: an envelope around one record of the
// event's kind. The records carry no personal data of guests (no names,
// phones, addresses, notes, payer data or staff texts); staff appear only as
// id and first name.
//
// JSON form (Marshal): keys in the order of the fields below, compact, "<",
// ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD,
// times in UTC as RFC 3339 with the fraction of the second to nanoseconds and
// trailing zeros removed. An absent optional is written as null, except the
// fields marked "omitted when empty", which are then left out. Lists are
// never null.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/instant.h"
#include "webhooks/source.h"

namespace corvanel::webhooks {

using Time = std::chrono::system_clock::time_point;

struct TableRef {
  std::int64_t ID = 0;
  std::string Label;
  bool operator==(const TableRef&) const = default;
};

struct SectorRef {
  std::int64_t ID = 0;
  std::string Name;  // omitted when empty
  bool operator==(const SectorRef&) const = default;
};

struct StaffRef {
  std::int64_t ID = 0;  // the user id
  std::string FirstName;
  bool operator==(const StaffRef&) const = default;
};

struct ButtonRef {
  std::int64_t ID = 0;
  std::string Label;
  bool operator==(const ButtonRef&) const = default;
};

struct Option {
  std::string Group;
  std::string Name;
  std::string Kind;  // omitted when empty
  std::int64_t PriceDeltaCents = 0;
  bool operator==(const Option&) const = default;
};

struct OrderItem {
  std::int64_t ID = 0;
  std::optional<std::int64_t> MenuItemID;
  std::string Name;
  int Quantity = 0;
  std::int64_t UnitPriceCents = 0;  // options included
  std::int64_t TotalCents = 0;      // quantity times unit price
  std::string Status;
  std::optional<std::int64_t> StationID;
  std::string StationName;
  std::vector<webhooks::Option> Options;
  std::optional<Time> StartedAt;
  std::optional<Time> ReadyAt;
  bool operator==(const OrderItem&) const = default;
};

struct Order {
  std::int64_t ID = 0;
  std::int64_t Version = 0;  // the order's change sequence
  std::string Status;
  std::string CancelReason;  // "staff", "expired", "rejected", "client", "table_disabled"; omitted when empty
  std::string Channel;
  std::string Source;
  std::optional<std::int64_t> DailyNumber;
  TableRef Table;
  std::optional<SectorRef> Sector;
  std::optional<std::int64_t> BillID;
  bool Priority = false;
  std::int64_t TotalCents = 0;
  std::optional<StaffRef> CreatedBy;
  std::optional<StaffRef> ConfirmedBy;
  Time CreatedAt{};
  std::optional<Time> ConfirmedAt;
  Time UpdatedAt{};
  std::optional<Time> ClosedAt;
  std::vector<OrderItem> Items;
  bool operator==(const Order&) const = default;
};

struct Call {
  std::int64_t ID = 0;
  std::int64_t Version = 0;
  std::string Type;
  std::string Kind;
  std::optional<ButtonRef> Button;
  std::string Status;
  std::string CloseReason;  // omitted when empty
  TableRef Table;
  std::optional<SectorRef> Sector;
  Time CreatedAt{};
  std::optional<Time> AcknowledgedAt;
  std::optional<StaffRef> AcknowledgedBy;
  std::optional<Time> CompletedAt;
  bool operator==(const Call&) const = default;
};

struct Payment {
  std::int64_t ID = 0;
  std::string Method;
  std::int64_t AmountCents = 0;
  std::int64_t TipCents = 0;
  std::int64_t ChangeCents = 0;
  Time ReceivedAt{};
  std::optional<StaffRef> ReceivedBy;
  bool Voided = false;
  std::optional<Time> VoidedAt;
  bool operator==(const Payment&) const = default;
};

struct BillItem {
  std::int64_t OrderID = 0;
  std::int64_t OrderItemID = 0;
  std::string Name;
  int Quantity = 0;
  std::int64_t UnitPriceCents = 0;
  std::int64_t TotalCents = 0;
  std::string Status;
  std::vector<webhooks::Option> Options;
  bool operator==(const BillItem&) const = default;
};

struct Bill {
  std::int64_t ID = 0;
  std::int64_t Version = 0;
  std::string Status;
  TableRef Table;
  std::optional<SectorRef> Sector;  // id only
  int People = 0;
  Time OpenedAt{};
  std::optional<Time> ClosedAt;
  bool ServiceEnabled = false;
  int ServicePercentBP = 0;
  bool CouvertEnabled = false;
  std::int64_t CouvertUnitCents = 0;
  std::int64_t SubtotalCents = 0;
  std::int64_t DiscountCents = 0;
  std::int64_t ServiceCents = 0;
  std::int64_t CouvertCents = 0;
  std::int64_t TotalCents = 0;
  std::int64_t PaidCents = 0;
  std::int64_t TipCents = 0;
  std::int64_t BalanceCents = 0;
  std::string RequestedMethod;
  int RequestedSplit = 0;
  std::vector<BillItem> Items;
  bool ItemsOmitted = false;  // the items were left out to keep the body small; omitted when false
  std::vector<Payment> Payments;
  bool operator==(const Bill&) const = default;
};

struct Range {
  int MinMinutes = 0;
  int MaxMinutes = 0;
  bool operator==(const Range&) const = default;
};

struct WaitlistEntry {
  int Number = 0;
  std::string Status;
  int PartySize = 0;
  int Position = 0;  // rank among waiting groups from 1; omitted when 0
  std::optional<SectorRef> Sector;
  Time CreatedAt{};
  std::optional<Time> CalledAt;
  int CallCount = 0;
  std::optional<TableRef> Table;
  bool operator==(const WaitlistEntry&) const = default;
};

struct Waitlist {
  std::int64_t Version = 0;  // the queue's change watermark
  bool Enabled = false;
  bool Accepting = false;
  std::string Reason;  // "closed", "paused" or "full"; omitted when empty
  int Waiting = 0;
  int Called = 0;
  std::optional<Range> Estimate;
  std::vector<WaitlistEntry> Entries;  // called first, then waiting in rank order; at most 200
  bool operator==(const Waitlist&) const = default;
};

// The `data` object of each event kind.
struct OrderData {  // the five order events
  webhooks::Order Order;
};
struct CallData {  // the two call events
  webhooks::Call Call;
};
struct BillData {  // the seven bill events
  webhooks::Bill Bill;
  std::optional<webhooks::Payment> Payment;  // only for bill.payment and bill.payment_voided
};
struct WaitlistData {  // waitlist.updated
  webhooks::Waitlist Waitlist;
};
struct PingData {  // the test message
  std::string Message;
  std::int64_t EndpointID = 0;
};
using Data = std::variant<OrderData, CallData, BillData, WaitlistData, PingData>;

// Entries a waitlist payload carries at most.
inline constexpr std::size_t WaitlistEntryLimit = 200;

// The largest body that is ever sent, in bytes (a body of exactly this size
// is sent). A larger bill body is rebuilt without its items; anything else
// larger is not queued.
inline constexpr std::size_t BodyLimit = 524288;

// The whole body: {"id","type","version":1,"timestamp","establishmentId",
// "data"}, with `at` written in UTC. `id` is the message id, the same as the
// webhook-id header. Cannot fail.
std::string Marshal(std::string_view id, std::string_view type, std::int64_t establishmentID, Time at,
                    const Data& data);

// The builders copy what a receiver may see; they cannot fail. `billID` is
// the table bill the order belongs to, when it has one.
Order NewOrder(const source::OrderView& order, std::optional<std::int64_t> billID);
Call NewCall(const source::CallView& call);
Payment NewPayment(const source::BillPayment& payment);
Bill NewBill(const source::BillView& bill);  // ItemsOmitted false
WaitlistEntry NewWaitlistEntry(const source::WaitlistEntry& entry, int position);

// The first field of a full name, split at Unicode white space, commas and
// semicolons, cut to 40 code points; empty when the name has none.
std::string FirstName(std::string_view name);

// RFC 3339 in UTC with the fraction to nanoseconds, trailing zeros removed
// (store/instant.h).
using store::FormatTime;

}  // namespace corvanel::webhooks
