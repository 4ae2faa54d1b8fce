// The display state, amounts and labels of a loaded web order.

#include "store/weborders.h"

#include "bills/bills.h"

namespace corvanel::store {

namespace {

// unit × quantity as a term of a checked sum: a product past the money
// limit (or past int64) is one cent beyond the limit on its side, so the sum
// it joins is past the limit too.
std::int64_t lineCents(std::int64_t unitCents, std::int64_t quantity) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(unitCents, quantity, &product) || bills::OverLimit(product)) {
    // The sign comes from the two factors because an overflowed product holds a wrapped value
    // whose own sign means nothing.
    return (unitCents < 0) != (quantity < 0) ? -bills::OverLimitCents : bills::OverLimitCents;
  }
  return product;
}

}  // namespace

std::string_view State(const WebOrder& w) {
  // The constants, not views of w's own text, so the state outlives w.
  if (w.Status == WebOrderExpired) return WebOrderExpired;
  if (w.Status == WebOrderReceived) return WebOrderReceived;
  if (w.Status == WebOrderRejected) return WebOrderRejected;
  if (w.Order) {
    const std::string& kitchen = w.Order->Status;
    if (kitchen == OrderCancelled) return WebOrderCancelled;
    if (kitchen == OrderDelivered) return WebOrderDelivered;
    // Tested after cancelled and delivered, so an ended kitchen order wins over a DispatchedAt
    // that is still set, and before ready, so a delivery on its way no longer shows as ready.
    if (w.Mode == ChannelDelivery && w.DispatchedAt) return WebOrderDispatched;
    if (kitchen == OrderReady) return WebOrderReady;
    if (kitchen == OrderPreparing) return WebOrderPreparing;
    return WebOrderAccepted;
  }
  // With no kitchen order loaded, ClosedAt alone cannot tell a cancelled order from a delivered
  // one, so a closed one reads as delivered.
  return w.ClosedAt ? WebOrderDelivered : WebOrderAccepted;
}

// Goes by the display state: a web order stored as "accepted" stops being open once its kitchen
// order is cancelled or delivered.
bool Open(const WebOrder& w) {
  const std::string_view s = State(w);
  return s == WebOrderReceived || s == WebOrderAccepted || s == WebOrderPreparing || s == WebOrderReady ||
         s == WebOrderDispatched;
}

std::int64_t Number(const WebOrder& w) { return w.Order ? w.Order->DailyNumber : 0; }

std::int64_t ItemsCents(const WebOrder& w) {
  if (!w.Order) return w.SubtotalCents;
  bills::Sum sum;
  for (const OrderItemView& item : w.Order->Items) {
    // Lines cancelled after acceptance drop out here, so the result can fall below the
    // SubtotalCents fixed at checkout.
    if (item.Status != OrderCancelled) sum += lineCents(item.UnitPriceCents, item.Quantity);
  }
  return sum.Clamped();
}

std::int64_t DueCents(const WebOrder& w) {
  const std::string_view s = State(w);
  // Returns before the fee is added, so an ended order does not owe its delivery fee either.
  if (s == WebOrderExpired || s == WebOrderRejected || s == WebOrderCancelled) return 0;
  return (bills::Sum(ItemsCents(w)) += w.DeliveryFeeCents).Clamped();
}

std::int64_t PaidCents(const WebOrder& w) {
  bills::Sum sum;
  for (const BillPayment& p : w.Payments) {
    if (!p.VoidedAt) sum += p.AmountCents;
  }
  return sum.Clamped();
}

std::int64_t TipCents(const WebOrder& w) {
  bills::Sum sum;
  for (const BillPayment& p : w.Payments) {
    if (!p.VoidedAt) sum += p.TipCents;
  }
  return sum.Clamped();
}

// A cancelled order is due 0, so 3000 cents still paid on it give -3000.
std::int64_t BalanceCents(const WebOrder& w) { return (bills::Sum(DueCents(w)) -= PaidCents(w)).Clamped(); }

std::int64_t ChangeToBringCents(const WebOrder& w) {
  if (w.PaymentMethod != "cash" || !w.ChangeForCents || !Open(w)) return 0;
  const std::int64_t balance = BalanceCents(w);
  // An amount equal to the balance needs no change. With 4500 due, 1000 paid and 5000 to be handed
  // over, the balance is 3500 and the change 1500.
  if (balance <= 0 || *w.ChangeForCents <= balance) return 0;
  return (bills::Sum(*w.ChangeForCents) -= balance).Clamped();
}

bool Erased(const WebOrder& w) { return w.ErasedAt.has_value(); }

std::string WebOrderLabel(std::string_view channel, std::int64_t number) {
  std::string label;
  if (channel == ChannelPickup) {
    label = "Retirada";
  } else if (channel == ChannelDelivery) {
    label = "Entrega";
  } else if (channel == ChannelCounter) {
    label = "Balcão";
  } else {
    // Leaves before the number is added, so an unknown channel never yields a bare " #12".
    return label;
  }
  if (number > 0) label += " #" + std::to_string(number);
  return label;
}

std::string Label(const OrderChannelRow& row) {
  if (row.Channel == ChannelTable) return "Mesa";
  if (row.Channel == ChannelPickup) return "Retirada (pela web)";
  if (row.Channel == ChannelCounter) return "Balcão";
  if (row.Channel == ChannelDelivery) return "Entrega (pela web)";
  return row.Channel;
}

}  // namespace corvanel::store
