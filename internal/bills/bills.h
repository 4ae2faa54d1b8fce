#pragma once
// The arithmetic of a table bill: line totals, sums, the service charge, the
// cover charge, the total, the balance and the change of a cash payment, all
// in int64 cents and basis points (1000 = 10 %). No database access and no
// state.
//
// Every amount that enters this arithmetic lies between 0 and MaxMoneyCents
// (2^53 − 1). Every money sum of the system (a bill's totals, a cash shift's
// figures and expected amounts, the floor's live totals, the reports) is made
// with Sum below, or with Add, which is built on it. Each function returns
// its whole result or throws one of two errors, never a partial result:
//   InvalidAmount   "bills: valor inválido"      an amount, count or rate is
//                                                negative or out of its bounds;
//   AmountTooLarge  "bills: valor acima do limite" an amount is above the
//                                                limit, or a product or sum
//                                                would pass it.

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace corvanel::bills {

// The largest amount in cents a bill, a payment or any money total may hold:
// 2^53 − 1 (the largest integer a JSON number carries exactly).
inline constexpr std::int64_t MaxMoneyCents = 9007199254740991;
// One cent past the limit: what a sum past the limit is kept and passed on as
// (Sum::Clamped), a figure no real total can have.
inline constexpr std::int64_t OverLimitCents = MaxMoneyCents + 1;

// Whether an amount lies outside −MaxMoneyCents..MaxMoneyCents.
constexpr bool OverLimit(std::int64_t cents) { return cents > MaxMoneyCents || cents < -MaxMoneyCents; }
// The highest service-charge rate, in basis points, and the most people on a bill.
inline constexpr std::int64_t MaxServiceBP = 3000;
inline constexpr std::int64_t MaxPeople = 999;

// Base of the two arithmetic errors.
class Error : public std::runtime_error {
 protected:
  using std::runtime_error::runtime_error;
};

class InvalidAmount final : public Error {
 public:
  InvalidAmount() : Error("bills: valor inválido") {}
};

class AmountTooLarge final : public Error {
 public:
  AmountTooLarge() : Error("bills: valor acima do limite") {}
};

// A running money sum checked against the limit. Amounts may be negative (an
// expected cash amount, a difference). An amount outside
// −MaxMoneyCents..MaxMoneyCents, or a step that takes the sum outside that
// range, puts the sum past the limit for good: no later step brings it back,
// so a total made of a sum past the limit is past it too. No step can
// overflow int64.
class Sum {
 public:
  constexpr Sum() = default;
  explicit Sum(std::int64_t cents) { *this += cents; }

  Sum& operator+=(std::int64_t cents);
  Sum& operator-=(std::int64_t cents);
  Sum& operator+=(const Sum& other);
  Sum& operator-=(const Sum& other);

  // Some step left the range.
  bool Over() const { return side_ != 0; }
  // The sum; AmountTooLarge when it is past the limit.
  std::int64_t Cents() const;
  // The sum, or when it is past the limit one cent beyond the limit on the
  // side it left (±OverLimitCents): a figure that is kept or shown as "past
  // the limit" and that, added again, puts the next sum past it as well.
  std::int64_t Clamped() const;

 private:
  void step(std::int64_t cents, int sign);
  std::int64_t cents_ = 0;
  int side_ = 0;  // +1 or −1 once past the limit on that side
};

// One priced line.
struct Line {
  std::int64_t UnitPriceCents = 0;
  std::int64_t Quantity = 0;
};

// The result of Compute, in this order.
struct Amounts {
  std::int64_t SubtotalCents = 0;
  std::int64_t DiscountCents = 0;  // applied: never above the subtotal
  std::int64_t BaseCents = 0;      // subtotal minus the applied discount
  std::int64_t ServiceCents = 0;
  std::int64_t CouvertCents = 0;
  std::int64_t TotalCents = 0;
  std::int64_t PaidCents = 0;
  std::int64_t BalanceCents = 0;  // total minus paid; negative when overpaid

  bool operator==(const Amounts&) const = default;
};

// Unit price times quantity. 0 when either is 0 (whatever the other);
// InvalidAmount when either is negative; AmountTooLarge past the limit.
std::int64_t LineTotal(std::int64_t unitPriceCents, std::int64_t quantity);

// a + b of two amounts that may not be negative (Sum checked):
// InvalidAmount when either is negative; AmountTooLarge when either is above
// the limit or the sum would pass it.
std::int64_t Add(std::int64_t a, std::int64_t b);

// The sum of the line totals, in list order; the first failure is thrown.
// An empty list is 0.
std::int64_t Subtotal(const std::vector<Line>& lines);

// base × rate / 10000 rounded half up, worked without overflow; 0 when the
// base or the rate is not positive (1234 at 1000 bp is 123, 1235 is 124).
// A rate above 3000 is InvalidAmount, a base above the limit AmountTooLarge.
std::int64_t ServiceCents(std::int64_t baseCents, std::int64_t rateBP);

// The bill's amounts: the discount applied up to the subtotal, the service
// charge on what remains (when on), the cover charge unit × people (when on
// and both are above 0), the total, and the balance against `paid`.
// InvalidAmount for any negative input, a rate above 3000 or people above
// 999; AmountTooLarge for a subtotal, discount, cover unit or paid amount
// above the limit, or a cover charge or total that would pass it. People 0
// is accepted (no cover charge).
Amounts Compute(std::int64_t subtotalCents, std::int64_t discountCents, bool serviceOn, std::int64_t serviceBP,
                bool couvertOn, std::int64_t couvertUnitCents, std::int64_t people, std::int64_t paidCents);

// The change owed on a cash payment: tendered − amount − tip; 0 when the
// tendered amount is below 1, the amount or tip is negative, or the tendered
// amount does not cover amount + tip.
std::int64_t ChangeCents(std::int64_t tenderedCents, std::int64_t amountCents, std::int64_t tipCents);

}  // namespace corvanel::bills
