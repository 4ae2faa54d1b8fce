// The view model of one cash shift and the loaders the cash pages share.
// Every sum is the bill arithmetic's checked bills::Sum: a sum past the money
// limit comes out as ±bills::OverLimitCents and sets OverLimit, so the pages
// show the shift with an error line instead of failing.

#include <fmt/format.h>

#include "auth/middleware.h"
#include "bills/bills.h"
#include "features/bills/bills_web.h"
#include "features/cash/cash_internal.h"
#include "features/cash/cash_module.h"
#include "features/shared/tables.h"
#include "web/core.h"
#include "web/responses.h"

namespace corvanel::web::cash {

// Builds what the cash pages show about one shift from a store::CashReport. On a request,
// cashLoadOf takes the establishment from the signed-in user and the shift id from the path,
// cashLocationOf adds the time zone, and newCashView computes the view without reading any store.
// It labels rows, keeps running totals as bills::Sum and clamps them only when they go into the
// view. cashVerdict splits a signed difference into a kind and an unsigned amount, so -50 becomes
// short 50.
cashDifference cashVerdict(std::int64_t d) {
  if (d >= 1) return {"over", d};
  if (d < 0) return {"short", -d};
  return {"ok", 0};
}

// A code missing from the label table is returned unchanged, so a row never loses its name.
std::string cashMethodLabel(std::string_view method) {
  const shared::LabelTable& labels = shared::paymentMethodLabels();
  auto it = labels.find(method);
  return it == labels.end() ? std::string(method) : it->second;
}

std::string cashMoney(std::int64_t cents) { return bills::billMoney(cents); }

std::string cashMinute(store::Time t, const timezone::Zone& zone) {
  const timezone::LocalTime lt = zone.ToLocal(t);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", lt.Day, lt.Month, lt.Year, lt.Hour, lt.Minute);
}

cashView newCashView(const store::CashReport& report, const timezone::Zone& zone) {
  cashView v;
  v.Report = report;
  v.Location = zone;
  const store::CashSession& session = report.Session;
  v.Open = session.Status == "open";
  // Hidden is only a mark: the expected sums below are still filled in, so whoever shows the view
  // must check it.
  v.Hidden = v.Open && session.BlindCount;
  v.Cash.Method = "cash";
  // Set before the loop so the cash line keeps its name even when the report has no cash row.
  v.Cash.Label = cashMethodLabel("cash");

  std::vector<std::string> unchecked;
  corvanel::bills::Sum expected;
  corvanel::bills::Sum counted;
  corvanel::bills::Sum receivedAmount;
  corvanel::bills::Sum receivedTip;
  for (const store::CashMethodTotal& m : report.Methods) {
    cashMethodView line{.Method = m.Method,
                        .Label = cashMethodLabel(m.Method),
                        .Payments = m.Payments,
                        .AmountCents = m.AmountCents,
                        .TipCents = m.TipCents,
                        .ExpectedCents = m.ExpectedCents,
                        .CountedCents = m.CountedCents};
    if (m.CountedCents) {
      line.DifferenceCents = m.DifferenceCents();
      line.Difference = cashVerdict(*line.DifferenceCents);
      v.Checked = true;
      // Expected sums only counted methods, so both sides of the difference cover the same rows.
      // With cash expected 10000 and counted 9950, an uncounted pix row of 3300 leaves the
      // difference at -50, not -3350.
      expected += m.ExpectedCents;
      counted += *m.CountedCents;
    } else if (!v.Open) {
      unchecked.push_back(line.Label);
    }
    receivedAmount += m.AmountCents;
    receivedTip += m.TipCents;
    // The copy must come before the move on the next line, which empties the row.
    if (m.Method == "cash") v.Cash = line;
    v.Methods.push_back(std::move(line));
  }
  for (std::size_t i = 0; i < unchecked.size(); ++i) v.Unchecked += (i ? ", " : "") + unchecked[i];
  v.CashTipCents = session.TipsInDrawer ? v.Cash.TipCents : 0;
  v.CashTipOutsideCents = session.TipsInDrawer ? 0 : v.Cash.TipCents;
  v.ReceivedAmountCents = receivedAmount.Clamped();
  v.ReceivedTipCents = receivedTip.Clamped();
  corvanel::bills::Sum received(receivedAmount);
  received += receivedTip;
  v.ReceivedCents = received.Clamped();
  v.ExpectedCents = expected.Clamped();
  v.CountedCents = counted.Clamped();
  // Subtracts the Sums, not their clamped values, so that the check for OverLimit below can still
  // ask this result.
  corvanel::bills::Sum difference(counted);
  difference -= expected;
  v.DifferenceCents = difference.Clamped();
  // With nothing counted the verdict stays empty, since "ok" would claim a count that matched.
  if (v.Checked) v.Difference = cashVerdict(v.DifferenceCents);

  for (const store::CashMovement& m : report.Movements) {
    cashMovementView mv{m};
    mv.Label = m.Kind == store::CashWithdrawal ? "Sangria" : "Suprimento";
    v.Movements.push_back(std::move(mv));
  }
  corvanel::bills::Sum voided;
  corvanel::bills::Sum priorCash;
  for (const store::CashVoid& x : report.Voids) {
    cashVoidView vv{x};
    vv.Label = cashMethodLabel(x.Method);
    voided += x.AmountCents;
    voided += x.TipCents;
    // Cash received before this shift opened but voided in it is also totalled apart, tip
    // included.
    if (x.Method == "cash" && x.ReceivedBefore) {
      ++v.PriorCashVoids;
      priorCash += x.AmountCents;
      priorCash += x.TipCents;
    }
    v.Voids.push_back(std::move(vv));
  }
  v.VoidCents = voided.Clamped();
  v.PriorCashVoidCents = priorCash.Clamped();
  for (const store::CashDrift& d : report.Drift) {
    cashDriftView dv{d};
    dv.Label = cashMethodLabel(d.Method);
    v.Drift.push_back(std::move(dv));
  }

  v.OverLimit = report.OverLimit() || received.Over() || difference.Over() || voided.Over() || priorCash.Over();

  v.OpenedAt = cashMinute(session.OpenedAt, zone);
  v.Heading = "Relatório parcial do caixa";
  v.Situation = "Aberto";
  // The texts follow ClosedAt while Open follows Status, so a report has to set the two
  // consistently.
  if (session.ClosedAt) {
    v.ClosedAt = cashMinute(*session.ClosedAt, zone);
    v.Heading = "Fechamento de caixa";
    v.Situation = "Fechado";
  }
  return v;
}

cashPlace cashLocationOf(const cashContext& c, std::int64_t establishmentID) {
  cashPlace place;
  place.Settings = c.est.Settings(establishmentID);
  // A zone name that fails to load leaves the default Location in place, and the page still
  // renders.
  if (auto zone = timezone::Zone::Load(place.Settings.Timezone)) place.Location = *zone;
  return place;
}

cashView cashLoadOf(const cashContext& c, const httpd::Request& r) {
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  const cashPlace place = cashLocationOf(c, estID);
  return newCashView(c.cash.CashReport(estID, pathID(r)), place.Location);
}

cashView CashShifts::cashLoad(const httpd::Request& r) const { return cashLoadOf(c_, r); }

}  // namespace corvanel::web::cash
