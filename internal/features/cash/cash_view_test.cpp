// The view model of a cash shift, from hand-made reports.

#include <gtest/gtest.h>

#include <functional>

#include "bills/bills.h"
#include "features/cash/cash_module.h"

namespace corvanel::web::cash {
namespace {

using namespace std::chrono_literals;

// 2026-03-14 15:30:00 UTC.
const store::Time kOpened = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + 15h + 30min;

// A report of a shift with the six methods, no counts, tips in the drawer.
store::CashReport Report(bool open) {
  store::CashReport r;
  r.Session.ID = 7;
  r.Session.Status = open ? "open" : "closed";
  r.Session.OpenedAt = kOpened;
  r.Session.TipsInDrawer = true;
  if (!open) r.Session.ClosedAt = kOpened + 8h;
  // Rows follow the order of store::CashMethods, which the tests rely on when they read Methods[1]
  // as pix and Methods[2] as debit. CountedCents stays empty, so a fresh report has nothing
  // checked.
  for (std::string_view m : store::CashMethods) r.Methods.push_back({.Method = std::string(m)});
  return r;
}

// Returns a reference into the report, so tests edit the row in place. A code that is not in the
// report throws and fails the test instead of changing nothing.
store::CashMethodTotal& Method(store::CashReport& r, std::string_view m) {
  for (auto& t : r.Methods) {
    if (t.Method == m) return t;
  }
  throw std::logic_error("no method");
}

TEST(CashView, OpenAndClosedShifts) {
  store::CashReport open = Report(true);
  Method(open, "cash").CountedCents = std::nullopt;
  const cashView o = newCashView(open, timezone::Zone::UTC());
  EXPECT_TRUE(o.Open);
  EXPECT_FALSE(o.Checked);
  // An empty kind means no verdict was made, which differs from "ok" for a count that matched.
  EXPECT_EQ(o.Difference.Kind, "");
  EXPECT_EQ(o.Unchecked, "");  // an open shift lists nothing as unchecked
  EXPECT_EQ(o.Heading, "Relatório parcial do caixa");
  EXPECT_EQ(o.Situation, "Aberto");
  EXPECT_EQ(o.OpenedAt, "14/03/2026 15:30");
  EXPECT_EQ(o.ClosedAt, "");

  // Closed with only cash counted: the totals cover cash alone.
  store::CashReport closed = Report(false);
  // Assigning a whole row resets the fields left out, so the tip here is zero.
  Method(closed, "cash") = {.Method = "cash", .Payments = 2, .AmountCents = 9000, .ExpectedCents = 10000,
                            .CountedCents = 9950};
  Method(closed, "pix") = {.Method = "pix", .Payments = 1, .AmountCents = 3000, .TipCents = 300, .ExpectedCents = 3300};
  const cashView c = newCashView(closed, *timezone::Zone::Load("America/Sao_Paulo"));
  EXPECT_FALSE(c.Open);
  EXPECT_FALSE(c.Hidden);
  EXPECT_TRUE(c.Checked);
  // Only the cash row was counted, so the 3300 expected from pix stays out of this total.
  EXPECT_EQ(c.ExpectedCents, 10000);
  EXPECT_EQ(c.CountedCents, 9950);
  EXPECT_EQ(c.DifferenceCents, -50);
  EXPECT_EQ(c.Difference, (cashDifference{"short", 50}));
  // The labels keep the order of the report's rows, with cash left out because it has a count.
  EXPECT_EQ(c.Unchecked, "Pix, Cartão de débito, Cartão de crédito, Vale-refeição, Outra forma");
  // Received sums take every row, counted or not: 9000 + 3000 in amounts, and 300 more in tips
  // makes 12300.
  EXPECT_EQ(c.ReceivedAmountCents, 12000);
  EXPECT_EQ(c.ReceivedTipCents, 300);
  EXPECT_EQ(c.ReceivedCents, 12300);
  EXPECT_EQ(c.Cash.Label, "Dinheiro");
  EXPECT_EQ(c.Methods[1].Label, "Pix");
  EXPECT_FALSE(c.Methods[1].DifferenceCents.has_value());
  EXPECT_EQ(c.Heading, "Fechamento de caixa");
  EXPECT_EQ(c.Situation, "Fechado");
  EXPECT_EQ(c.OpenedAt, "14/03/2026 12:30");  // São Paulo, three hours behind
  // Eight hours after the opening is 23:30 UTC, which is 20:30 in São Paulo on the same day.
  EXPECT_EQ(c.ClosedAt, "14/03/2026 20:30");
}

TEST(CashView, Verdicts) {
  const std::vector<std::pair<std::int64_t, cashDifference>> cases = {
      {1, {"over", 1}}, {-250, {"short", 250}}, {0, {"ok", 0}}, {120000, {"over", 120000}}};
  // Here `counted` is the offset from the expected 5000, not the count itself: -250 means 4750 in
  // the count and a verdict of short 250.
  for (const auto& [counted, want] : cases) {
    store::CashReport r = Report(false);
    Method(r, "debit").ExpectedCents = 5000;
    Method(r, "debit").CountedCents = 5000 + counted;
    const cashView v = newCashView(r, timezone::Zone::UTC());
    EXPECT_EQ(v.Methods[2].Difference, want) << counted;
    EXPECT_EQ(v.Methods[2].DifferenceCents, counted);
    // Debit is the only counted row, so the shift's verdict must equal the row's.
    EXPECT_EQ(v.Difference, want) << counted;
  }
}

// The same BlindCount flag is tried on an open and a closed shift, because Hidden needs both the
// flag and the open status.
TEST(CashView, BlindCountHidesOnlyWhileOpen) {
  store::CashReport r = Report(true);
  r.Session.BlindCount = true;
  EXPECT_TRUE(newCashView(r, timezone::Zone::UTC()).Hidden);
  r = Report(false);
  r.Session.BlindCount = true;
  EXPECT_FALSE(newCashView(r, timezone::Zone::UTC()).Hidden);
}

// The whole cash tip goes to exactly one of the two fields and the other is zero, so a page can
// print both without counting 500 twice.
TEST(CashView, CashTipsInOrOutsideTheDrawer) {
  for (const bool drawer : {true, false}) {
    store::CashReport r = Report(true);
    r.Session.TipsInDrawer = drawer;
    Method(r, "cash").TipCents = 500;
    const cashView v = newCashView(r, timezone::Zone::UTC());
    EXPECT_EQ(v.CashTipCents, drawer ? 500 : 0);
    EXPECT_EQ(v.CashTipOutsideCents, drawer ? 0 : 500);
  }
}

TEST(CashView, MovementsVoidsAndDriftAreLabelled) {
  store::CashReport r = Report(false);
  r.Movements = {{.ID = 1, .Kind = "supply", .AmountCents = 100}, {.ID = 2, .Kind = "withdrawal", .AmountCents = 50}};
  // The three voids separate the two conditions for prior cash: the second fails on its method,
  // the third on ReceivedBefore, and only the first meets both.
  r.Voids = {{.PaymentID = 1, .Method = "cash", .AmountCents = 1000, .TipCents = 100, .ReceivedBefore = true},
             {.PaymentID = 2, .Method = "credit", .AmountCents = 2000, .ReceivedBefore = true},
             {.PaymentID = 3, .Method = "cash", .AmountCents = 400, .ReceivedBefore = false}};
  r.Drift = {{.Method = "voucher", .Payments = 1, .AmountCents = 700}};
  const cashView v = newCashView(r, timezone::Zone::UTC());
  ASSERT_EQ(v.Movements.size(), 2u);
  EXPECT_EQ(v.Movements[0].Label, "Suprimento");
  EXPECT_EQ(v.Movements[1].Label, "Sangria");
  EXPECT_EQ(v.Voids[1].Label, "Cartão de crédito");
  // All voids count here, tips included: 1000 + 100 + 2000 + 400.
  EXPECT_EQ(v.VoidCents, 3500);
  // Only the cash payment received before the opening counts as prior.
  EXPECT_EQ(v.PriorCashVoids, 1);
  // The first void's amount and tip, 1000 + 100.
  EXPECT_EQ(v.PriorCashVoidCents, 1100);
  ASSERT_EQ(v.Drift.size(), 1u);
  EXPECT_EQ(v.Drift[0].Label, "Vale-refeição");
}

// The view's own sums at and past the money limit: a sum past it reads
// ±bills::OverLimitCents and marks the view, never wraps around.
TEST(CashView, SumsAtAndPastTheMoneyLimit) {
  // Static constants can be used inside the lambdas below without a capture.
  static constexpr std::int64_t L = corvanel::bills::MaxMoneyCents;
  static constexpr std::int64_t kOver = corvanel::bills::OverLimitCents;
  struct Case {
    const char* name;
    // Each case edits a fresh closed report through `fill`, then `check` looks at the sums that
    // matter to it, while the loop compares OverLimit for all of them.
    std::function<void(store::CashReport&)> fill;
    bool over;
    std::function<void(const cashView&)> check;
  } cases[] = {
      {"received at the limit", [](store::CashReport& r) { Method(r, "pix") = {"pix", 1, L - 1, 1, L, {}}; }, false,
       [](const cashView& v) { EXPECT_EQ(v.ReceivedCents, L); }},
      {"received past the limit",
       [](store::CashReport& r) {
         // The rows are filled by position: method, payments, amount, tip, expected, counted. No
         // count is given, so only the received sums can pass the limit.
         Method(r, "pix") = {"pix", 1, L - 1, 0, L - 1, {}};
         Method(r, "debit") = {"debit", 1, 1, 1, 2, {}};
       },
       true,
       [](const cashView& v) {
         // The amounts reach exactly L, from L - 1 and 1, and the tips are 1. Each part fits, and
         // only their total of L + 1 goes over.
         EXPECT_EQ(v.ReceivedAmountCents, L);
         EXPECT_EQ(v.ReceivedTipCents, 1);
         EXPECT_EQ(v.ReceivedCents, kOver);
       }},
      {"voids past the limit",
       [](store::CashReport& r) {
         // Amount and tip each fit, but together they make L + 1. As prior cash, the void pushes
         // both void totals over.
         r.Voids = {{.PaymentID = 1, .Method = "cash", .AmountCents = 1, .TipCents = L, .ReceivedBefore = true}};
       },
       true,
       [](const cashView& v) {
         EXPECT_EQ(v.VoidCents, kOver);
         EXPECT_EQ(v.PriorCashVoidCents, kOver);
       }},
      {"a count against an expected amount past the limit",
       [](store::CashReport& r) { Method(r, "cash") = {"cash", 1030, 103000, kOver, kOver, 1030}; }, true,
       [](const cashView& v) {
         // An expected amount already past the limit leaves no true difference to show, so the row
         // reads -kOver, and the verdict turns that into short with a positive amount.
         EXPECT_EQ(v.Cash.DifferenceCents, -kOver);
         EXPECT_EQ(v.Difference, (cashDifference{"short", kOver}));
         EXPECT_EQ(v.ExpectedCents, kOver);
         // The count itself is within the limit and keeps its value, though the view is marked.
         EXPECT_EQ(v.CountedCents, 1030);
         EXPECT_EQ(v.ReceivedTipCents, kOver);
       }},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, including one raised inside `check`.
    SCOPED_TRACE(c.name);
    store::CashReport r = Report(false);
    c.fill(r);
    const cashView v = newCashView(r, timezone::Zone::UTC());
    EXPECT_EQ(v.OverLimit, c.over);
    c.check(v);
  }
}

TEST(CashView, LabelsAndMoneyTexts) {
  EXPECT_EQ(cashMethodLabel("other"), "Outra forma");
  EXPECT_EQ(cashMethodLabel("cheque"), "cheque");  // unknown codes as they are
  EXPECT_EQ(cashMoney(123456), "1234,56");
  // Less than one whole unit still gets a leading zero, and the sign stands before it.
  EXPECT_EQ(cashMoney(-5), "-0,05");
  EXPECT_EQ(cashMoney(0), "0,00");
}

}  // namespace
}  // namespace corvanel::web::cash
