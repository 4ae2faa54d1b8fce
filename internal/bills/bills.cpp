// The bill arithmetic. Every product and sum is checked against the money
// limit before it is worked out, so nothing here can overflow.

#include "bills/bills.h"

#include <algorithm>

namespace corvanel::bills {

std::int64_t LineTotal(std::int64_t unitPriceCents, std::int64_t quantity) {
  if (unitPriceCents < 0 || quantity < 0) throw InvalidAmount();
  if (unitPriceCents == 0 || quantity == 0) return 0;
  // Dividing the limit avoids forming a product that could overflow, and quantity is not 0 here.
  // For quantity 2 the quotient is 4503599627370495; one cent more per unit would give
  // 9007199254740992, just past the limit.
  if (unitPriceCents > MaxMoneyCents / quantity) throw AmountTooLarge();
  return unitPriceCents * quantity;
}

void Sum::step(std::int64_t cents, int sign) {
  if (side_ != 0) return;
  if (OverLimit(cents)) {
    // Subtracting flips the side: taking away an amount below the negative limit pushes the sum
    // past the positive one. cents_ keeps its last value within range.
    side_ = cents > 0 ? sign : -sign;
    return;
  }
  // Both terms lie within ±MaxMoneyCents, so this cannot overflow int64.
  const std::int64_t next = sign > 0 ? cents_ + cents : cents_ - cents;
  if (OverLimit(next)) {
    side_ = next > 0 ? 1 : -1;
    return;
  }
  cents_ = next;
}

Sum& Sum::operator+=(std::int64_t cents) {
  step(cents, 1);
  return *this;
}

Sum& Sum::operator-=(std::int64_t cents) {
  step(cents, -1);
  return *this;
}

Sum& Sum::operator+=(const Sum& other) {
  // Takes over the other sum's side, after which step() does nothing. If both are already past the
  // limit, this sum keeps its own side.
  if (side_ == 0 && other.side_ != 0) side_ = other.side_;
  step(other.cents_, 1);
  return *this;
}

Sum& Sum::operator-=(const Sum& other) {
  if (side_ == 0 && other.side_ != 0) side_ = -other.side_;
  step(other.cents_, -1);
  return *this;
}

std::int64_t Sum::Cents() const {
  if (side_ != 0) throw AmountTooLarge();
  return cents_;
}

std::int64_t Sum::Clamped() const { return side_ == 0 ? cents_ : side_ * OverLimitCents; }

std::int64_t Add(std::int64_t a, std::int64_t b) {
  if (a < 0 || b < 0) throw InvalidAmount();
  Sum s(a);
  s += b;
  return s.Cents();
}

std::int64_t Subtotal(const std::vector<Line>& lines) {
  std::int64_t sum = 0;
  for (const Line& l : lines) sum = Add(sum, LineTotal(l.UnitPriceCents, l.Quantity));
  return sum;
}

std::int64_t ServiceCents(std::int64_t baseCents, std::int64_t rateBP) {
  // This comes before the bounds checks, so a rate above the maximum on a base of 0 gives 0 and
  // does not throw.
  if (baseCents <= 0 || rateBP <= 0) return 0;
  // Within these bounds neither product below can overflow.
  if (rateBP > MaxServiceBP) throw InvalidAmount();
  if (baseCents > MaxMoneyCents) throw AmountTooLarge();
  // Whole blocks of 10000 divide exactly, so only the remainder needs rounding. 12345 at 1000 bp
  // gives 1000 + (2345000 + 5000) / 10000 = 1235.
  return rateBP * (baseCents / 10000) + (rateBP * (baseCents % 10000) + 5000) / 10000;
}

Amounts Compute(std::int64_t subtotalCents, std::int64_t discountCents, bool serviceOn, std::int64_t serviceBP,
                bool couvertOn, std::int64_t couvertUnitCents, std::int64_t people, std::int64_t paidCents) {
  if (subtotalCents < 0 || discountCents < 0 || couvertUnitCents < 0 || paidCents < 0 || people < 0 ||
      serviceBP < 0 || serviceBP > MaxServiceBP || people > MaxPeople) {
    throw InvalidAmount();
  }
  if (subtotalCents > MaxMoneyCents || discountCents > MaxMoneyCents || couvertUnitCents > MaxMoneyCents ||
      paidCents > MaxMoneyCents) {
    throw AmountTooLarge();
  }
  Amounts a;
  a.SubtotalCents = subtotalCents;
  // A discount of 500 on a subtotal of 300 is cut to 300, which leaves base and service charge at
  // 0.
  a.DiscountCents = std::min(discountCents, subtotalCents);
  a.BaseCents = subtotalCents - a.DiscountCents;
  a.ServiceCents = serviceOn ? ServiceCents(a.BaseCents, serviceBP) : 0;
  if (couvertOn && people > 0 && couvertUnitCents > 0) {
    if (couvertUnitCents > MaxMoneyCents / people) throw AmountTooLarge();
    a.CouvertCents = couvertUnitCents * people;
  }
  a.TotalCents = Add(Add(a.BaseCents, a.ServiceCents), a.CouvertCents);
  a.PaidCents = paidCents;
  a.BalanceCents = a.TotalCents - paidCents;
  return a;
}

std::int64_t ChangeCents(std::int64_t tenderedCents, std::int64_t amountCents, std::int64_t tipCents) {
  if (tenderedCents < 1 || amountCents < 0 || tipCents < 0) return 0;
  // tendered ≥ amount + tip, compared without forming the sum.
  if (tenderedCents < amountCents || tenderedCents - amountCents < tipCents) return 0;
  // For 5000 tendered, 4200 due and a tip of 300, the 800 left covers the tip and 500 is returned.
  return tenderedCents - amountCents - tipCents;
}

}  // namespace corvanel::bills
