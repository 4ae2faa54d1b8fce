#include "webhooks/payload.h"

#include <cstdio>
#include <type_traits>

#include "jsonutil/compact_json.h"
#include "netutil/text.h"

namespace corvanel::webhooks {

namespace chr = std::chrono;

namespace {

// The compact writer, with the payload's times in RFC 3339.
class Writer : public jsonutil::Writer {
 public:
  void At(Time t) { Text(FormatTime(t)); }
};

// Writes `v` through `write`, or null when absent.
template <class T, class F>
void Optional(Writer& w, const std::optional<T>& v, F write) {
  if (v) {
    write(w, *v);
  } else {
    w.Null();
  }
}

void WriteTime(Writer& w, const Time& t) { w.At(t); }
void WriteID(Writer& w, const std::int64_t& v) { w.Int(v); }

void WriteTable(Writer& w, const TableRef& t) {
  w.Open();
  w.Key("id"), w.Int(t.ID);
  w.Key("label"), w.Text(t.Label);
  w.Close();
}

void WriteSector(Writer& w, const SectorRef& s) {
  w.Open();
  w.Key("id"), w.Int(s.ID);
  if (!s.Name.empty()) w.Key("name"), w.Text(s.Name);
  w.Close();
}

void WriteStaff(Writer& w, const StaffRef& s) {
  w.Open();
  w.Key("id"), w.Int(s.ID);
  w.Key("firstName"), w.Text(s.FirstName);
  w.Close();
}

void WriteButton(Writer& w, const ButtonRef& b) {
  w.Open();
  w.Key("id"), w.Int(b.ID);
  w.Key("label"), w.Text(b.Label);
  w.Close();
}

void WriteOptions(Writer& w, const std::vector<Option>& options) {
  w.OpenList();
  for (const auto& o : options) {
    w.Open();
    w.Key("group"), w.Text(o.Group);
    w.Key("name"), w.Text(o.Name);
    if (!o.Kind.empty()) w.Key("kind"), w.Text(o.Kind);
    w.Key("priceDeltaCents"), w.Int(o.PriceDeltaCents);
    w.Close();
  }
  w.CloseList();
}

void WriteOrder(Writer& w, const Order& o) {
  w.Open();
  w.Key("id"), w.Int(o.ID);
  w.Key("version"), w.Int(o.Version);
  w.Key("status"), w.Text(o.Status);
  if (!o.CancelReason.empty()) w.Key("cancelReason"), w.Text(o.CancelReason);
  w.Key("channel"), w.Text(o.Channel);
  w.Key("source"), w.Text(o.Source);
  w.Key("dailyNumber"), Optional(w, o.DailyNumber, WriteID);
  w.Key("table"), WriteTable(w, o.Table);
  w.Key("sector"), Optional(w, o.Sector, WriteSector);
  w.Key("billId"), Optional(w, o.BillID, WriteID);
  w.Key("priority"), w.Bool(o.Priority);
  w.Key("totalCents"), w.Int(o.TotalCents);
  w.Key("createdBy"), Optional(w, o.CreatedBy, WriteStaff);
  w.Key("confirmedBy"), Optional(w, o.ConfirmedBy, WriteStaff);
  w.Key("createdAt"), w.At(o.CreatedAt);
  w.Key("confirmedAt"), Optional(w, o.ConfirmedAt, WriteTime);
  w.Key("updatedAt"), w.At(o.UpdatedAt);
  w.Key("closedAt"), Optional(w, o.ClosedAt, WriteTime);
  w.Key("items"), w.OpenList();
  for (const auto& it : o.Items) {
    w.Open();
    w.Key("id"), w.Int(it.ID);
    w.Key("menuItemId"), Optional(w, it.MenuItemID, WriteID);
    w.Key("name"), w.Text(it.Name);
    w.Key("quantity"), w.Int(it.Quantity);
    w.Key("unitPriceCents"), w.Int(it.UnitPriceCents);
    w.Key("totalCents"), w.Int(it.TotalCents);
    w.Key("status"), w.Text(it.Status);
    w.Key("stationId"), Optional(w, it.StationID, WriteID);
    w.Key("stationName"), w.Text(it.StationName);
    w.Key("options"), WriteOptions(w, it.Options);
    w.Key("startedAt"), Optional(w, it.StartedAt, WriteTime);
    w.Key("readyAt"), Optional(w, it.ReadyAt, WriteTime);
    w.Close();
  }
  w.CloseList();
  w.Close();
}

void WriteCall(Writer& w, const Call& c) {
  w.Open();
  w.Key("id"), w.Int(c.ID);
  w.Key("version"), w.Int(c.Version);
  w.Key("type"), w.Text(c.Type);
  w.Key("kind"), w.Text(c.Kind);
  w.Key("button"), Optional(w, c.Button, WriteButton);
  w.Key("status"), w.Text(c.Status);
  if (!c.CloseReason.empty()) w.Key("closeReason"), w.Text(c.CloseReason);
  w.Key("table"), WriteTable(w, c.Table);
  w.Key("sector"), Optional(w, c.Sector, WriteSector);
  w.Key("createdAt"), w.At(c.CreatedAt);
  w.Key("acknowledgedAt"), Optional(w, c.AcknowledgedAt, WriteTime);
  w.Key("acknowledgedBy"), Optional(w, c.AcknowledgedBy, WriteStaff);
  w.Key("completedAt"), Optional(w, c.CompletedAt, WriteTime);
  w.Close();
}

void WritePayment(Writer& w, const Payment& p) {
  w.Open();
  w.Key("id"), w.Int(p.ID);
  w.Key("method"), w.Text(p.Method);
  w.Key("amountCents"), w.Int(p.AmountCents);
  w.Key("tipCents"), w.Int(p.TipCents);
  w.Key("changeCents"), w.Int(p.ChangeCents);
  w.Key("receivedAt"), w.At(p.ReceivedAt);
  w.Key("receivedBy"), Optional(w, p.ReceivedBy, WriteStaff);
  w.Key("voided"), w.Bool(p.Voided);
  w.Key("voidedAt"), Optional(w, p.VoidedAt, WriteTime);
  w.Close();
}

void WriteBill(Writer& w, const Bill& b) {
  w.Open();
  w.Key("id"), w.Int(b.ID);
  w.Key("version"), w.Int(b.Version);
  w.Key("status"), w.Text(b.Status);
  w.Key("table"), WriteTable(w, b.Table);
  w.Key("sector"), Optional(w, b.Sector, WriteSector);
  w.Key("people"), w.Int(b.People);
  w.Key("openedAt"), w.At(b.OpenedAt);
  w.Key("closedAt"), Optional(w, b.ClosedAt, WriteTime);
  w.Key("serviceEnabled"), w.Bool(b.ServiceEnabled);
  w.Key("servicePercentBp"), w.Int(b.ServicePercentBP);
  w.Key("couvertEnabled"), w.Bool(b.CouvertEnabled);
  w.Key("couvertUnitCents"), w.Int(b.CouvertUnitCents);
  w.Key("subtotalCents"), w.Int(b.SubtotalCents);
  w.Key("discountCents"), w.Int(b.DiscountCents);
  w.Key("serviceCents"), w.Int(b.ServiceCents);
  w.Key("couvertCents"), w.Int(b.CouvertCents);
  w.Key("totalCents"), w.Int(b.TotalCents);
  w.Key("paidCents"), w.Int(b.PaidCents);
  w.Key("tipCents"), w.Int(b.TipCents);
  w.Key("balanceCents"), w.Int(b.BalanceCents);
  w.Key("requestedMethod"), w.Text(b.RequestedMethod);
  w.Key("requestedSplit"), w.Int(b.RequestedSplit);
  w.Key("items"), w.OpenList();
  for (const auto& it : b.Items) {
    w.Open();
    w.Key("orderId"), w.Int(it.OrderID);
    w.Key("orderItemId"), w.Int(it.OrderItemID);
    w.Key("name"), w.Text(it.Name);
    w.Key("quantity"), w.Int(it.Quantity);
    w.Key("unitPriceCents"), w.Int(it.UnitPriceCents);
    w.Key("totalCents"), w.Int(it.TotalCents);
    w.Key("status"), w.Text(it.Status);
    w.Key("options"), WriteOptions(w, it.Options);
    w.Close();
  }
  w.CloseList();
  if (b.ItemsOmitted) w.Key("itemsOmitted"), w.Bool(true);
  w.Key("payments"), w.OpenList();
  for (const auto& p : b.Payments) WritePayment(w, p);
  w.CloseList();
  w.Close();
}

void WriteWaitlist(Writer& w, const Waitlist& q) {
  w.Open();
  w.Key("version"), w.Int(q.Version);
  w.Key("enabled"), w.Bool(q.Enabled);
  w.Key("accepting"), w.Bool(q.Accepting);
  if (!q.Reason.empty()) w.Key("reason"), w.Text(q.Reason);
  w.Key("waiting"), w.Int(q.Waiting);
  w.Key("called"), w.Int(q.Called);
  w.Key("estimate"), Optional(w, q.Estimate, [](Writer& w, const Range& r) {
    w.Open();
    w.Key("minMinutes"), w.Int(r.MinMinutes);
    w.Key("maxMinutes"), w.Int(r.MaxMinutes);
    w.Close();
  });
  w.Key("entries"), w.OpenList();
  for (const auto& e : q.Entries) {
    w.Open();
    w.Key("number"), w.Int(e.Number);
    w.Key("status"), w.Text(e.Status);
    w.Key("partySize"), w.Int(e.PartySize);
    if (e.Position != 0) w.Key("position"), w.Int(e.Position);
    w.Key("sector"), Optional(w, e.Sector, WriteSector);
    w.Key("createdAt"), w.At(e.CreatedAt);
    w.Key("calledAt"), Optional(w, e.CalledAt, WriteTime);
    w.Key("callCount"), w.Int(e.CallCount);
    w.Key("table"), Optional(w, e.Table, WriteTable);
    w.Close();
  }
  w.CloseList();
  w.Close();
}

void WriteData(Writer& w, const Data& data) {
  w.Open();
  std::visit(
      [&w](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, OrderData>) {
          w.Key("order"), WriteOrder(w, d.Order);
        } else if constexpr (std::is_same_v<T, CallData>) {
          w.Key("call"), WriteCall(w, d.Call);
        } else if constexpr (std::is_same_v<T, BillData>) {
          w.Key("bill"), WriteBill(w, d.Bill);
          if (d.Payment) w.Key("payment"), WritePayment(w, *d.Payment);
        } else if constexpr (std::is_same_v<T, WaitlistData>) {
          w.Key("waitlist"), WriteWaitlist(w, d.Waitlist);
        } else {
          w.Key("message"), w.Text(d.Message);
          w.Key("endpointId"), w.Int(d.EndpointID);
        }
      },
      data);
  w.Close();
}

std::optional<StaffRef> Staff(const std::optional<std::int64_t>& id, std::string_view name) {
  if (!id) return std::nullopt;
  return StaffRef{*id, FirstName(name)};
}

std::vector<Option> Options(const std::vector<source::OrderItemOption>& options) {
  std::vector<Option> out;
  out.reserve(options.size());
  for (const auto& o : options) out.push_back({o.GroupName, o.Name, o.Kind, o.PriceDeltaCents});
  return out;
}

// What a receiver learns of why an order was cancelled: a fixed code, never
// a text written by staff.
std::string CancelReason(const std::optional<std::string>& closeReason) {
  if (!closeReason) return "staff";
  if (*closeReason == "expired" || *closeReason == "rejected" || *closeReason == "table_disabled") return *closeReason;
  if (*closeReason == "cancelled") return "client";
  return "staff";
}

bool IsSeparator(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case U',': case U';':
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string FirstName(std::string_view name) {
  // Skip leading separators, then take the field up to the next one.
  std::size_t start = 0, size = 0;
  while (start < name.size()) {
    char32_t r = netutil::DecodeRune(name.substr(start), size);
    if (!IsSeparator(r)) break;
    start += size;
  }
  std::size_t end = start;
  int points = 0;
  while (end < name.size() && points < 40) {
    char32_t r = netutil::DecodeRune(name.substr(end), size);
    if (IsSeparator(r)) break;
    end += size;
    ++points;
  }
  return std::string(name.substr(start, end - start));
}

Order NewOrder(const source::OrderView& o, std::optional<std::int64_t> billID) {
  Order out;
  out.ID = o.ID;
  out.Version = o.ChangeSeq;
  out.Status = o.Status;
  if (o.Status == "cancelled") out.CancelReason = CancelReason(o.CloseReason);
  out.Channel = o.Channel.empty() ? "table" : o.Channel;
  out.Source = o.Source;
  if (o.DailyNumber > 0) out.DailyNumber = o.DailyNumber;
  out.Table = {o.TableID, o.TableLabel};
  if (o.SectorID) out.Sector = SectorRef{*o.SectorID, o.SectorName};
  out.BillID = billID;
  out.Priority = o.Priority;
  out.TotalCents = o.TotalCents;
  out.CreatedBy = Staff(o.CreatedBy, o.CreatedByName);
  out.ConfirmedBy = Staff(o.ConfirmedBy, o.ConfirmedByName);
  out.CreatedAt = o.CreatedAt;
  out.ConfirmedAt = o.ConfirmedAt;
  out.UpdatedAt = o.UpdatedAt;
  out.ClosedAt = o.ClosedAt;
  out.Items.reserve(o.Items.size());
  for (const auto& it : o.Items) {
    out.Items.push_back({.ID = it.ID,
                         .MenuItemID = it.MenuItemID,
                         .Name = it.Name,
                         .Quantity = it.Quantity,
                         .UnitPriceCents = it.UnitPriceCents,
                         .TotalCents = it.UnitPriceCents * it.Quantity,
                         .Status = it.Status,
                         .StationID = it.StationID,
                         .StationName = it.StationName,
                         .Options = Options(it.Options),
                         .StartedAt = it.StartedAt,
                         .ReadyAt = it.ReadyAt});
  }
  return out;
}

Call NewCall(const source::CallView& c) {
  Call out;
  out.ID = c.ID;
  out.Version = c.ChangeSeq;
  out.Type = c.Type;
  out.Kind = c.Kind;
  if (c.ButtonID) out.Button = ButtonRef{*c.ButtonID, c.ButtonLabel};
  out.Status = c.Status;
  out.CloseReason = c.CloseReason.value_or("");
  out.Table = {c.TableID, c.TableLabel};
  if (c.SectorID) out.Sector = SectorRef{*c.SectorID, c.SectorName};
  out.CreatedAt = c.CreatedAt;
  out.AcknowledgedAt = c.AcknowledgedAt;
  out.AcknowledgedBy = Staff(c.AcknowledgedBy, c.AcknowledgedByName);
  out.CompletedAt = c.CompletedAt;
  return out;
}

Payment NewPayment(const source::BillPayment& p) {
  return {.ID = p.ID,
          .Method = p.Method,
          .AmountCents = p.AmountCents,
          .TipCents = p.TipCents,
          .ChangeCents = p.ChangeCents,
          .ReceivedAt = p.ReceivedAt,
          .ReceivedBy = Staff(p.ReceivedBy, p.ReceivedByName),
          .Voided = p.VoidedAt.has_value(),
          .VoidedAt = p.VoidedAt};
}

Bill NewBill(const source::BillView& b) {
  Bill out;
  out.ID = b.ID;
  out.Version = b.ChangeSeq;
  out.Status = b.Status;
  out.Table = {b.TableID, b.TableLabel};
  if (b.SectorID) out.Sector = SectorRef{*b.SectorID, {}};
  out.People = b.People;
  out.OpenedAt = b.OpenedAt;
  out.ClosedAt = b.ClosedAt;
  out.ServiceEnabled = b.ServiceEnabled;
  out.ServicePercentBP = b.ServiceBP;
  out.CouvertEnabled = b.CouvertEnabled;
  out.CouvertUnitCents = b.CouvertUnitCents;
  out.SubtotalCents = b.Totals.SubtotalCents;
  out.DiscountCents = b.Totals.DiscountCents;
  out.ServiceCents = b.Totals.ServiceCents;
  out.CouvertCents = b.Totals.CouvertCents;
  out.TotalCents = b.Totals.TotalCents;
  out.PaidCents = b.Totals.PaidCents;
  out.TipCents = b.Totals.TipCents;
  out.BalanceCents = b.Totals.BalanceCents;
  out.RequestedMethod = b.RequestedMethod;
  out.RequestedSplit = b.RequestedSplit;
  out.Items.reserve(b.Items.size());
  for (const auto& it : b.Items) {
    out.Items.push_back({.OrderID = it.OrderID,
                         .OrderItemID = it.OrderItemID,
                         .Name = it.Name,
                         .Quantity = it.Quantity,
                         .UnitPriceCents = it.UnitPriceCents,
                         .TotalCents = it.TotalCents,
                         .Status = it.Status,
                         .Options = Options(it.Options)});
  }
  out.Payments.reserve(b.Payments.size());
  for (const auto& p : b.Payments) out.Payments.push_back(NewPayment(p));
  return out;
}

WaitlistEntry NewWaitlistEntry(const source::WaitlistEntry& e, int position) {
  WaitlistEntry out;
  out.Number = e.Number;
  out.Status = e.Status;
  out.PartySize = e.PartySize;
  out.Position = position;
  if (e.SectorID) out.Sector = SectorRef{*e.SectorID, e.SectorName};
  out.CreatedAt = e.CreatedAt;
  out.CalledAt = e.CalledAt;
  out.CallCount = e.CallCount;
  if (e.TableID) out.Table = TableRef{*e.TableID, e.TableLabel};
  return out;
}

std::string Marshal(std::string_view id, std::string_view type, std::int64_t establishmentID, Time at,
                    const Data& data) {
  Writer w;
  w.Open();
  w.Key("id"), w.Text(id);
  w.Key("type"), w.Text(type);
  w.Key("version"), w.Int(1);
  w.Key("timestamp"), w.At(at);
  w.Key("establishmentId"), w.Int(establishmentID);
  w.Key("data"), WriteData(w, data);
  w.Close();
  return w.Take();
}

}  // namespace corvanel::webhooks
