/*
 * Checks how a web order's shown state, amounts and labels follow from its stored fields, its
 * optional kitchen order and its payments. The builders Kitchen, Payment and Accepted make plain
 * in-memory values; a test starts from an accepted order, overwrites the fields it cares about and
 * calls the functions under test. No store is opened, so the order in which tests run does not
 * matter. Most tests loop over a table of named cases, and a new rule is usually covered by adding
 * a row.
 */
#include "store/weborders.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bills/bills.h"
#include "store/instant.h"

namespace corvanel::store {
namespace {

using std::nullopt;

Time InstantAt(std::string_view text) { return ParseInstant(text).value(); }

struct Line {
  std::int64_t unit;
  int quantity;
  std::string status;
};

// Sets only the fields the tests vary. The status given here belongs to the whole order, while
// each line carries its own, so a "preparing" order can hold a cancelled line.
OrderView Kitchen(std::string status, const std::vector<Line>& lines = {}, std::int64_t dailyNumber = 0) {
  OrderView o;
  o.ID = 70;
  o.Status = std::move(status);
  o.DailyNumber = dailyNumber;
  for (const Line& l : lines) {
    OrderItemView item;
    item.UnitPriceCents = l.unit;
    item.Quantity = l.quantity;
    item.Status = l.status;
    o.Items.push_back(item);
  }
  return o;
}

BillPayment Payment(std::int64_t amount, std::int64_t tip, bool voided = false) {
  BillPayment p;
  p.AmountCents = amount;
  p.TipCents = tip;
  // A payment counts as voided once VoidedAt is set; the tests never vary the instant itself.
  if (voided) p.VoidedAt = InstantAt("2025-03-10T20:00:00Z");
  return p;
}

// Passing nullopt as the kitchen order leaves Order empty, the case in which the amounts come from
// the stored cart. Amounts and payments keep their defaults until a test fills them.
WebOrder Accepted(std::string mode, std::optional<OrderView> kitchen) {
  WebOrder w;
  w.ID = 42;
  w.Mode = std::move(mode);
  w.Status = "accepted";
  w.AcceptedAt = InstantAt("2025-03-10T19:00:00Z");
  w.Order = std::move(kitchen);
  return w;
}

TEST(WebOrderState, FromStoredStatusAndKitchenOrder) {
  const Time t = InstantAt("2025-03-10T19:30:00Z");
  struct Case {
    const char* name;
    std::string status;
    std::string mode;
    std::optional<std::string> kitchen;  // the loaded kitchen order's status
    bool dispatched;
    bool closed;
    std::string_view state;
    bool open;
  };
  // The rows fix an order of precedence. A stored status other than "accepted" is shown as it is.
  // For an accepted order a kitchen status of "delivered" or "cancelled" comes first, then a
  // dispatch, which counts for deliveries only, then "ready" or "preparing"; other kitchen
  // statuses show as "accepted". So an accepted delivery with DispatchedAt set and the kitchen at
  // "delivered" gives "delivered", not "dispatched". Without a kitchen order, ClosedAt decides
  // between "delivered" and "accepted".
  const std::vector<Case> cases = {
      {"received ignores an attached order", "received", "delivery", "ready", true, false, "received", true},
      {"expired ignores the kitchen order", "expired", "pickup", "preparing", false, true, "expired", false},
      {"rejected ignores the kitchen order", "rejected", "delivery", "delivered", false, true, "rejected", false},
      {"dispatched delivery, kitchen ready", "accepted", "delivery", "ready", true, false, "dispatched", true},
      {"dispatched delivery, kitchen pending", "accepted", "delivery", "pending", true, false, "dispatched", true},
      {"pickup never dispatched", "accepted", "pickup", "ready", true, false, "ready", true},
      {"delivery not yet dispatched", "accepted", "delivery", "ready", false, false, "ready", true},
      {"kitchen delivered wins over dispatch", "accepted", "delivery", "delivered", true, true, "delivered", false},
      {"kitchen cancelled wins over dispatch", "accepted", "delivery", "cancelled", true, true, "cancelled", false},
      {"kitchen preparing", "accepted", "pickup", "preparing", false, false, "preparing", true},
      {"kitchen pending", "accepted", "pickup", "pending", false, false, "accepted", true},
      {"kitchen status unknown", "accepted", "pickup", "odd", false, false, "accepted", true},
      {"kitchen order gone, closed", "accepted", "delivery", nullopt, true, true, "delivered", false},
      {"kitchen order gone, open", "accepted", "pickup", nullopt, false, false, "accepted", true},
  };
  for (const Case& c : cases) {
    // The explicit std::optional gives both arms of the conditional a common type; a bare
    // OrderView and nullopt have none.
    WebOrder w = Accepted(c.mode, c.kitchen ? std::optional(Kitchen(*c.kitchen)) : nullopt);
    w.Status = c.status;
    if (c.dispatched) w.DispatchedAt = t;
    if (c.closed) w.ClosedAt = t;
    EXPECT_EQ(State(w), c.state) << c.name;
    EXPECT_EQ(Open(w), c.open) << c.name;
  }
}

// The one line comes to 2 × 1000 = 2000, so an ItemsCents of 4500 can only be the stored subtotal.
// Nothing is paid, so the balance equals the 5200 due.
TEST(WebOrderAmounts, WithoutKitchenOrderTheStoredCart) {
  WebOrder w = Accepted("delivery", nullopt);
  w.SubtotalCents = 4500;  // deliberately not the lines' sum: the stored figure counts
  w.DeliveryFeeCents = 700;
  w.TotalCents = 5200;
  w.Lines = {WebOrderLine{.ItemID = 1, .Quantity = 2, .Name = "Pastel", .UnitPriceCents = 1000}};
  EXPECT_EQ(Number(w), 0);
  EXPECT_EQ(ItemsCents(w), 4500);
  EXPECT_EQ(DueCents(w), 5200);
  EXPECT_EQ(BalanceCents(w), 5200);
}

// Live lines give 2 × 1000 + 3 × 300 = 2900, and the fee of 700 makes 3600 due. The stored
// subtotal of 3400 still includes the cancelled 500, so using it by mistake would show. Tips do
// not pay for items: the balance is 3600 − 1600 = 2000, whatever the tip of 100.
TEST(WebOrderAmounts, KitchenLinesFeeAndLivePayments) {
  WebOrder w =
      Accepted("delivery", Kitchen("preparing", {{1000, 2, "pending"}, {500, 1, "cancelled"}, {300, 3, "ready"}}, 13));
  w.SubtotalCents = 3400;
  w.DeliveryFeeCents = 700;
  w.Payments = {Payment(1000, 100), Payment(2000, 500, true), Payment(600, 0)};
  EXPECT_EQ(Number(w), 13);
  EXPECT_EQ(ItemsCents(w), 2900);  // the cancelled line counts nowhere
  EXPECT_EQ(DueCents(w), 3600);
  EXPECT_EQ(PaidCents(w), 1600);  // the voided payment counts in neither paid nor tip
  EXPECT_EQ(TipCents(w), 100);
  EXPECT_EQ(BalanceCents(w), 2000);
}

// Ending an order takes away what is due but not what was paid: 0 − 1000 leaves −1000, and the
// voided 300 stays out of it.
TEST(WebOrderAmounts, NothingDueOnceEndedAndBalanceNotClamped) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<std::string> kitchen;
  };
  const std::vector<Case> cases = {
      {"cancelled kitchen order", "accepted", "cancelled"},
      {"expired", "expired", nullopt},
      {"rejected", "rejected", nullopt},
  };
  for (const Case& c : cases) {
    WebOrder w = Accepted("pickup", c.kitchen ? std::optional(Kitchen(*c.kitchen, {{2500, 1, "cancelled"}})) : nullopt);
    w.Status = c.status;
    // A non-zero subtotal makes sure that the 0 due comes from the order's status and not from an
    // empty cart.
    w.SubtotalCents = 2500;
    w.Payments = {Payment(1000, 50), Payment(300, 0, true)};
    EXPECT_EQ(DueCents(w), 0) << c.name;
    EXPECT_EQ(PaidCents(w), 1000) << c.name;
    EXPECT_EQ(BalanceCents(w), -1000) << c.name;
  }
}

TEST(WebOrderAmounts, SumsPastTheMoneyLimitStayPastIt) {
  const std::int64_t half = std::int64_t{1} << 52;
  // Two lines of 2^52: the sum is one past 2^53 − 1.
  WebOrder w = Accepted("pickup", Kitchen("pending", {{half, 1, "pending"}, {half, 1, "pending"}}));
  EXPECT_EQ(ItemsCents(w), bills::OverLimitCents);
  EXPECT_EQ(DueCents(w), bills::OverLimitCents);
  EXPECT_EQ(BalanceCents(w), bills::OverLimitCents);

  // A product beyond int64 is past the limit too, never wrapped.
  w.Order = Kitchen("pending", {{std::numeric_limits<std::int64_t>::max(), 20, "pending"}, {100, 1, "pending"}});
  // The further line of 100 must not bring the sum back below the limit.
  EXPECT_EQ(ItemsCents(w), bills::OverLimitCents);

  // The same limit holds for payments: the maximum plus 1 is over it, for paid and tip alike. The
  // 100 due does not soften the balance, which is exactly −OverLimitCents and not 100 more.
  w.Order = Kitchen("pending", {{100, 1, "pending"}});
  w.Payments = {Payment(bills::MaxMoneyCents, bills::MaxMoneyCents), Payment(1, 1)};
  EXPECT_EQ(PaidCents(w), bills::OverLimitCents);
  EXPECT_EQ(TipCents(w), bills::OverLimitCents);
  EXPECT_EQ(BalanceCents(w), -bills::OverLimitCents);
}

// The change a courier takes along: what the customer hands over minus what
// is still to pay, for cash with change asked for only.
TEST(WebOrderAmounts, ChangeToBring) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::int64_t> changeFor;
    std::vector<BillPayment> payments;
    std::int64_t change;
    // Last and with a default, so that only the row that needs another kitchen status has to name
    // one.
    std::string kitchen = "ready";
  };
  // Items 14600 and a fee of 1500: 16100 due.
  const std::vector<Case> cases = {
      {"cash for 200,00 of 161,00", "cash", 20000, {}, 3900},
      {"a partial payment lowers what is due", "cash", 20000, {Payment(6100, 0)}, 10000},
      {"a voided payment does not", "cash", 20000, {Payment(6100, 0, true)}, 3900},
      {"exact amount: no change", "cash", 16100, {}, 0},
      {"less than due: no change", "cash", 10000, {}, 0},
      {"no change asked for", "cash", nullopt, {}, 0},
      {"paid in full", "cash", 20000, {Payment(16100, 0)}, 0},
      {"card", "card", 20000, {}, 0},
      {"pix", "pix", 20000, {}, 0},
      {"delivered with money due: nothing to take along", "cash", 20000, {}, 0, "delivered"},
  };
  for (const Case& c : cases) {
    WebOrder w = Accepted("delivery", Kitchen(c.kitchen, {{7300, 2, "ready"}}));
    w.DeliveryFeeCents = 1500;
    w.PaymentMethod = c.method;
    w.ChangeForCents = c.changeFor;
    w.Payments = c.payments;
    EXPECT_EQ(ChangeToBringCents(w), c.change) << c.name;
  }
}

// The status stays "accepted" throughout; setting ErasedAt alone turns the answer.
TEST(WebOrderAmounts, Erased) {
  WebOrder w = Accepted("pickup", nullopt);
  EXPECT_FALSE(Erased(w));
  w.ErasedAt = InstantAt("2025-03-11T19:00:00Z");
  EXPECT_TRUE(Erased(w));
}

// The channel is matched with its case, so "Pickup" gets no label, and neither do "table" or
// unknown channels. The number is added only when it is above zero: 0 and −1 both leave the bare
// word.
TEST(WebOrderLabel, ChannelAndNumber) {
  struct Case {
    std::string channel;
    std::int64_t number;
    std::string label;
  };
  // "Retirada #12" is also what an order read from the store shows for a
  // pickup order numbered 12 (the order store's label test).
  const std::vector<Case> cases = {
      {"table", 7, ""},           {"", 3, ""},
      {"ifood", 5, ""},           {"Pickup", 1, ""},
      {"pickup", 0, "Retirada"},  {"pickup", 12, "Retirada #12"},
      {"pickup", -1, "Retirada"}, {"delivery", 13, "Entrega #13"},
      {"counter", 0, "Balcão"},   {"counter", 4, "Balcão #4"},
  };
  for (const Case& c : cases) EXPECT_EQ(WebOrderLabel(c.channel, c.number), c.label) << c.channel << c.number;
}

// Unlike WebOrderLabel, this one has a word for "table" and falls back to the channel's own text,
// so "ifood" stays "ifood".
TEST(OrderChannelRow, Label) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"table", "Mesa"},     {"pickup", "Retirada (pela web)"},
      {"counter", "Balcão"}, {"delivery", "Entrega (pela web)"},
      {"ifood", "ifood"},    {"", ""},
  };
  for (const auto& [channel, label] : cases) EXPECT_EQ(Label(OrderChannelRow{.Channel = channel}), label) << channel;
}

}  // namespace
}  // namespace corvanel::store
