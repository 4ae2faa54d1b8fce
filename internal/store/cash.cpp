// The report rules of the cash register: the expected amount of a method and
// the sums a report's readers take from it. Every sum is the bill
// arithmetic's checked Sum: a figure past the money limit comes out as
// ±bills::OverLimitCents, never as a wrapped-around number.

#include "store/cash.h"

#include "bills/bills.h"

namespace corvanel::store {

std::optional<std::int64_t> CashMethodTotal::DifferenceCents() const {
  if (!CountedCents) return std::nullopt;
  bills::Sum d(*CountedCents);
  d -= ExpectedCents;
  return d.Clamped();
}

CashMethodTotal CashReport::Method(std::string_view method) const {
  for (const CashMethodTotal& m : Methods) {
    if (m.Method == method) return m;
  }
  CashMethodTotal none;
  none.Method = std::string(method);
  return none;
}

std::int64_t CashReport::CashTipCents() const {
  if (!Session.TipsInDrawer) return 0;
  return Method("cash").TipCents;
}

CashReceived CashReport::ReceivedCents() const {
  bills::Sum amount;
  bills::Sum tip;
  for (const CashMethodTotal& m : Methods) {
    amount += m.AmountCents;
    tip += m.TipCents;
  }
  return CashReceived{amount.Clamped(), tip.Clamped()};
}

CashDifference CashReport::Difference() const {
  bills::Sum expected;
  bills::Sum counted;
  bills::Sum difference;
  CashDifference out;
  for (const CashMethodTotal& m : Methods) {
    if (!m.CountedCents) continue;
    expected += m.ExpectedCents;
    counted += *m.CountedCents;
    difference += *m.CountedCents;
    difference -= m.ExpectedCents;
    out.Counted = true;
  }
  out.ExpectedCents = expected.Clamped();
  out.CountedCents = counted.Clamped();
  out.DifferenceCents = difference.Clamped();
  return out;
}

bool CashReport::OverLimit() const {
  bills::Sum received;
  for (const CashMethodTotal& m : Methods) {
    if (bills::OverLimit(m.AmountCents) || bills::OverLimit(m.TipCents) || bills::OverLimit(m.ExpectedCents)) {
      return true;
    }
    if (m.CountedCents && bills::OverLimit(*m.DifferenceCents())) return true;
    received += m.AmountCents;
    received += m.TipCents;
  }
  if (received.Over() || bills::OverLimit(SupplyCents) || bills::OverLimit(WithdrawalCents)) return true;
  for (const CashDrift& d : Drift) {
    if (bills::OverLimit(d.AmountCents) || bills::OverLimit(d.TipCents)) return true;
  }
  const CashReceived r = ReceivedCents();
  const CashDifference d = Difference();
  return bills::OverLimit(r.AmountCents) || bills::OverLimit(r.TipCents) || bills::OverLimit(d.ExpectedCents) ||
         bills::OverLimit(d.CountedCents) || bills::OverLimit(d.DifferenceCents);
}

std::int64_t CashExpectedCents(std::string_view method, std::int64_t amountCents, std::int64_t tipCents,
                               std::int64_t openingFloatCents, std::int64_t supplyCents,
                               std::int64_t withdrawalCents, bool tipsInDrawer) {
  bills::Sum expected(amountCents);
  if (method != "cash") {
    expected += tipCents;
    return expected.Clamped();
  }
  expected += openingFloatCents;
  expected += supplyCents;
  expected -= withdrawalCents;
  if (tipsInDrawer) expected += tipCents;
  return expected.Clamped();
}

}  // namespace corvanel::store
