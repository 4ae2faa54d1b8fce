// The cash report rules: the expected amount of a method, and the sums and
// look-ups that the report's readers take from it.

#include <gtest/gtest.h>

#include "store/cash.h"

namespace corvanel::store {
namespace {

TEST(CashRules, ExpectedAmount) {
  struct Case {
    const char* method;
    bool tipsInDrawer;
    std::int64_t want;
  } cases[] = {
      // amount 4200, tip 300, float 10000, supplies 500, withdrawals 1000
      {"cash", true, 4200 + 300 + 10000 + 500 - 1000},
      {"cash", false, 4200 + 10000 + 500 - 1000},
      {"pix", true, 4200 + 300},
      {"other", false, 4200 + 300},  // the drawer rule is for cash only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CashExpectedCents(c.method, 4200, 300, 10000, 500, 1000, c.tipsInDrawer), c.want)
        << c.method << c.tipsInDrawer;
  }
  // A withdrawal larger than the drawer is not refused: the amount goes below zero.
  EXPECT_EQ(CashExpectedCents("cash", 0, 0, 1000, 0, 5000, true), -4000);
}

TEST(CashRules, ReportSums) {
  CashReport r;
  r.Session.TipsInDrawer = true;
  r.Methods = {{"cash", 2, 5000, 400, 15400, 15000}, {"pix", 1, 2000, 100, 2100, std::nullopt},
               {"debit", 1, 700, 0, 700, 800}};
  EXPECT_EQ(r.Methods[0].DifferenceCents(), -400);
  EXPECT_EQ(r.Methods[1].DifferenceCents(), std::nullopt);
  EXPECT_EQ(r.Difference(), (CashDifference{15400 + 700, 15000 + 800, -400 + 100, true}));
  EXPECT_EQ(r.ReceivedCents(), (CashReceived{7700, 500}));
  EXPECT_EQ(r.CashTipCents(), 400);
  r.Session.TipsInDrawer = false;
  EXPECT_EQ(r.CashTipCents(), 0);

  // A name not in the list answers a zero entry with that name.
  EXPECT_EQ(r.Method("voucher"), (CashMethodTotal{"voucher", 0, 0, 0, 0, std::nullopt}));
  EXPECT_EQ(r.Method("pix").TipCents, 100);

  // Nothing counted: zeros and false; an empty report has no cash tips.
  r.Methods = {{"cash", 0, 0, 0, 100, std::nullopt}};
  EXPECT_EQ(r.Difference(), CashDifference{});
  EXPECT_EQ(CashReport{}.CashTipCents(), 0);
}

TEST(CashRules, ErrorText) {
  EXPECT_STREQ(CashError("invalid", "counted_pix").what(), "Caixa: invalid (counted_pix)");
  EXPECT_STREQ(CashError("not_latest").what(), "Caixa: not_latest");
}

}  // namespace
}  // namespace corvanel::store
