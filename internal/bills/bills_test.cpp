#include "bills/bills.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvanel::bills {
namespace {

constexpr std::int64_t kLimit = MaxMoneyCents;

// The text of the error `fn` throws, "" when it throws none.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

const std::string kInvalid = "bills: valor inválido";
const std::string kTooLarge = "bills: valor acima do limite";

TEST(BillArithmetic, LineTotalAndAdd) {
  EXPECT_EQ(LineTotal(1250, 3), 3750);
  // A zero factor gives 0 whatever the other.
  EXPECT_EQ(LineTotal(0, 1000000), 0);
  EXPECT_EQ(LineTotal(kLimit * 1, 0), 0);
  EXPECT_EQ(LineTotal(kLimit, 1), kLimit);
  EXPECT_EQ(failure([] { LineTotal(kLimit / 2 + 1, 2); }), kTooLarge);
  EXPECT_EQ(failure([] { LineTotal(-1, 2); }), kInvalid);
  EXPECT_EQ(failure([] { LineTotal(1, -2); }), kInvalid);

  EXPECT_EQ(Add(kLimit - 1, 1), kLimit);
  EXPECT_EQ(failure([] { Add(kLimit, 1); }), kTooLarge);
  EXPECT_EQ(failure([] { Add(kLimit + 1, 0); }), kTooLarge);
  EXPECT_EQ(failure([] { Add(1, -1); }), kInvalid);

  EXPECT_EQ(Subtotal({}), 0);
  EXPECT_EQ(Subtotal({{1000, 2}, {350, 1}, {0, 20}}), 2350);
  EXPECT_EQ(failure([] { Subtotal({{kLimit, 1}, {1, 1}}); }), kTooLarge);
  EXPECT_EQ(failure([] { Subtotal({{100, 1}, {-5, 1}}); }), kInvalid);
}

TEST(BillArithmetic, ServiceChargeRoundsHalfUp) {
  struct Case {
    std::int64_t base, rate, want;
  } cases[] = {
      {1234, 1000, 123}, {1235, 1000, 124}, {10000, 1250, 1250}, {0, 1000, 0},
      {1000, 0, 0},      {-5, 1000, 0},     {1, 3000, 0},        {2, 2500, 1},
      // The largest base at the highest rate, without overflow.
      {kLimit, 3000, 2702159776422297},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceCents(c.base, c.rate), c.want) << c.base << " at " << c.rate;
  EXPECT_EQ(failure([] { ServiceCents(100, 3001); }), kInvalid);
  EXPECT_EQ(failure([] { ServiceCents(kLimit + 1, 100); }), kTooLarge);
}

TEST(BillArithmetic, Compute) {
  // A discount above the subtotal applies the subtotal: base 0, no service,
  // the total is the cover charge.
  EXPECT_EQ(Compute(5000, 8000, true, 1000, true, 700, 2, 0),
            (Amounts{5000, 5000, 0, 0, 1400, 1400, 0, 1400}));
  // Cover 1500 × 4 people, service off.
  EXPECT_EQ(Compute(10000, 0, false, 1000, true, 1500, 4, 0),
            (Amounts{10000, 0, 10000, 0, 6000, 16000, 0, 16000}));
  // Service on the base after the discount; cover off; overpaid.
  EXPECT_EQ(Compute(12350, 0, true, 1000, false, 1500, 4, 20000),
            (Amounts{12350, 0, 12350, 1235, 0, 13585, 20000, -6415}));
  // People 0: no cover charge.
  EXPECT_EQ(Compute(100, 0, false, 0, true, 1500, 0, 0).CouvertCents, 0);

  struct Refusal {
    std::function<void()> fn;
    std::string want;
  } refusals[] = {
      {[] { Compute(100, 0, true, 3001, false, 0, 1, 0); }, kInvalid},
      {[] { Compute(100, 0, false, 0, false, 0, 1000, 0); }, kInvalid},
      {[] { Compute(-1, 0, false, 0, false, 0, 1, 0); }, kInvalid},
      {[] { Compute(100, -1, false, 0, false, 0, 1, 0); }, kInvalid},
      {[] { Compute(100, 0, false, 0, false, -1, 1, 0); }, kInvalid},
      {[] { Compute(100, 0, false, 0, false, 0, 1, -1); }, kInvalid},
      {[] { Compute(100, 0, false, 0, false, 0, -1, 0); }, kInvalid},
      {[] { Compute(kLimit + 1, 0, false, 0, false, 0, 1, 0); }, kTooLarge},
      {[] { Compute(100, kLimit + 1, false, 0, false, 0, 1, 0); }, kTooLarge},
      {[] { Compute(100, 0, false, 0, false, 0, 1, kLimit + 1); }, kTooLarge},
      // The cover product and the total past the limit.
      {[] { Compute(0, 0, false, 0, true, kLimit / 2 + 1, 2, 0); }, kTooLarge},
      {[] { Compute(kLimit, 0, true, 1000, false, 0, 1, 0); }, kTooLarge},
  };
  for (std::size_t i = 0; i < std::size(refusals); ++i) EXPECT_EQ(failure(refusals[i].fn), refusals[i].want) << i;
}

// The checked sum: at and past the limit on both sides, a sum that stays
// past it once it left, and Clamped marking what left.
TEST(BillArithmetic, SumAtAndPastTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> steps;  // added in order; a sum starts at 0
    bool over;
    std::int64_t clamped;
  } cases[] = {
      {"empty", {}, false, 0},
      {"up to the limit", {kLimit - 1, 1}, false, kLimit},
      {"one cent past", {kLimit, 1}, true, OverLimitCents},
      {"down to minus the limit", {-kLimit + 1, -1}, false, -kLimit},
      {"one cent below", {-kLimit, -1}, true, -OverLimitCents},
      {"an amount past the limit", {kLimit + 1, -5}, true, OverLimitCents},
      {"a negative amount past the limit", {-kLimit - 1, kLimit}, true, -OverLimitCents},
      {"int64 extremes", {INT64_MAX, INT64_MIN}, true, OverLimitCents},
      {"int64 minimum first", {INT64_MIN}, true, -OverLimitCents},
      // Once past, a step back does not bring the sum into range.
      {"no way back", {kLimit, kLimit, -kLimit}, true, OverLimitCents},
      // A clamped figure added again puts the next sum past the limit.
      {"a clamped figure added again", {OverLimitCents, -OverLimitCents}, true, OverLimitCents},
      // 1 030 tips at the limit: past int64 in plain arithmetic.
      {"many tips at the limit", std::vector<std::int64_t>(1030, kLimit), true, OverLimitCents},
  };
  for (const Case& c : cases) {
    Sum s;
    for (std::int64_t x : c.steps) s += x;
    EXPECT_EQ(s.Over(), c.over) << c.name;
    EXPECT_EQ(s.Clamped(), c.clamped) << c.name;
    if (c.over) {
      EXPECT_EQ(failure([&] { (void)s.Cents(); }), kTooLarge) << c.name;
    } else {
      EXPECT_EQ(s.Cents(), c.clamped) << c.name;
    }
  }

  // Subtraction, and sums of sums keep the side they left on.
  Sum drawer(100);
  drawer -= 250;
  EXPECT_EQ(drawer.Cents(), -150);
  Sum sub;
  sub -= kLimit;
  sub -= 1;
  EXPECT_EQ(sub.Clamped(), -OverLimitCents);
  Sum over(kLimit);
  over += 1;
  Sum diff(10);
  diff -= over;
  EXPECT_EQ(diff.Clamped(), -OverLimitCents);
  Sum joined(10);
  joined += over;
  EXPECT_EQ(joined.Clamped(), OverLimitCents);
  EXPECT_TRUE(OverLimit(OverLimitCents));
  EXPECT_FALSE(OverLimit(-kLimit));
}

TEST(BillArithmetic, Change) {
  EXPECT_EQ(ChangeCents(5000, 4200, 300), 500);
  EXPECT_EQ(ChangeCents(4500, 4200, 300), 0);
  EXPECT_EQ(ChangeCents(4400, 4200, 300), 0);
  EXPECT_EQ(ChangeCents(0, 0, 0), 0);
  EXPECT_EQ(ChangeCents(100, -1, 0), 0);
  // No overflow when amount + tip would not fit.
  EXPECT_EQ(ChangeCents(kLimit, INT64_MAX, INT64_MAX), 0);
}

}  // namespace
}  // namespace corvanel::bills
