// The report rules of the cash register: the expected amount of a method and
// the sums a report's readers take from it.

#include "store/cash.h"

namespace corvanel::store {

std::optional<std::int64_t> CashMethodTotal::DifferenceCents() const {
  if (!CountedCents) return std::nullopt;
  return *CountedCents - ExpectedCents;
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
  CashReceived out;
  for (const CashMethodTotal& m : Methods) {
    out.AmountCents += m.AmountCents;
    out.TipCents += m.TipCents;
  }
  return out;
}

CashDifference CashReport::Difference() const {
  CashDifference out;
  for (const CashMethodTotal& m : Methods) {
    if (!m.CountedCents) continue;
    out.ExpectedCents += m.ExpectedCents;
    out.CountedCents += *m.CountedCents;
    out.DifferenceCents += *m.CountedCents - m.ExpectedCents;
    out.Counted = true;
  }
  return out;
}

std::int64_t CashExpectedCents(std::string_view method, std::int64_t amountCents, std::int64_t tipCents,
                               std::int64_t openingFloatCents, std::int64_t supplyCents,
                               std::int64_t withdrawalCents, bool tipsInDrawer) {
  if (method != "cash") return amountCents + tipCents;
  std::int64_t expected = amountCents + openingFloatCents + supplyCents - withdrawalCents;
  if (tipsInDrawer) expected += tipCents;
  return expected;
}

}  // namespace corvanel::store
