// The finance view of the reports page and exports: the finance report of a
// period with the labels of methods and bill states, the received totals,
// the two average tickets and the rows the lists left out, beside the amount
// sold; and the finance export sections made from it.

#include <string>
#include <utility>
#include <vector>

#include "bills/bills.h"
#include "features/reports/reports_internal.h"
#include "reports/vocabulary.h"

namespace corvanel::web::reports {

namespace {

// a − b of two counts, saturating instead of overflowing (the counts come
// from the store as they are; inconsistent ones stay plain differences).
std::int64_t countDiff(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // The builtin returns true on overflow, and the sign of b tells the direction: taking away a
  // negative number overflows upward, so INT64_MAX minus -1 stays INT64_MAX, and INT64_MIN minus 1
  // stays INT64_MIN.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// Saturating sum of two counts. An addition can overflow only when both operands have the same
// sign, so the sign of b alone picks the bound.
std::int64_t countSum(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? INT64_MIN : INT64_MAX;
  return out;
}

// Adds two amounts through bills::Sum and brings the result back into the 64-bit range only at the
// end.
std::int64_t moneySum(std::int64_t a, std::int64_t b) {
  corvanel::bills::Sum s(a);
  s += b;
  return s.Clamped();
}

// The notice row that ends a list the store cut: the text, the count of the
// rows left out and empty text cells up to `width`.
corvanel::reports::Row hiddenRow(std::int64_t hidden, std::size_t width) {
  corvanel::reports::Row row{corvanel::reports::TextCell("… lista limitada aos registros mais recentes; ficaram de fora:"),
                   corvanel::reports::IntCell(hidden)};
  while (row.size() < width) row.push_back(corvanel::reports::TextCell(""));
  return row;
}

}  // namespace

// Turns a stored bill state into its label. An unknown state is returned as it is, so it shows up
// in the report instead of vanishing.
std::string billStateLabel(std::string_view status) {
  if (status == "closed") return "Fechada";
  if (status == "expired") return "Expirada";
  if (status == "cancelled") return "Cancelada";
  return std::string(status);
}

// Derives the view from figures already loaded, without any query of its own. Differences of
// counts are not forced to zero, so inconsistent counts can give negative values, which the export
// sections must tolerate.
financeView newFinanceView(const store::FinanceReport& report, const orderReportView& orders) {
  financeView v;
  // Copied even when the order report is unavailable. Readers must check SoldAvailable before
  // showing it, as exportFinanceSection does.
  v.SoldCents = orders.summary.RevenueCents;
  v.SoldAvailable = orders.available;
  v.Bills = report.Bills;
  v.Discounts = report.Discounts;
  v.Unpaid = report.Unpaid;
  v.ServiceUnassignedCents = report.ServiceUnassignedCents;
  v.HasData = report.HasData;

  // With 10 closed bills, 8 of them charged and 3 of those for a party, there are 2 empty bills
  // and 5 single ones.
  v.EmptyBills = countDiff(v.Bills.Closed, v.Bills.Charged);
  v.SingleBills = countDiff(v.Bills.Charged, v.Bills.PartyBills);
  // Divides by the charged bills, not by the closed ones, so empty bills do not pull the average
  // down.
  v.TicketBillCents = corvanel::reports::AverageCents(v.Bills.TotalCents, v.Bills.Charged);
  // Uses the totals and people of the party bills only; bills outside that group affect neither
  // side of the division.
  v.TicketPersonCents = corvanel::reports::AverageCents(v.Bills.PartyTotalCents, v.Bills.PartyPeople);

  // The running totals stay in bills::Sum during the loop and are clamped once when read, so no
  // intermediate step is cut short.
  corvanel::bills::Sum amount, tips;
  v.Methods.reserve(report.Methods.size());
  for (const store::FinanceMethodRow& row : report.Methods) {
    financeMethodView m;
    // Assigning through the base reference copies the stored fields as a whole and leaves the
    // fields added by the view for the lines below. A new field in the store's row is carried
    // along without a change here.
    static_cast<store::FinanceMethodRow&>(m) = row;
    m.Label = corvanel::reports::PaymentMethodLabel(row.Method);
    m.TotalCents = moneySum(row.AmountCents, row.TipCents);
    v.Payments = countSum(v.Payments, row.Payments);
    amount += row.AmountCents;
    tips += row.TipCents;
    v.Methods.push_back(std::move(m));
  }
  // The order matters: amount is read here and then reused for the grand total, so reading it
  // after the tips are added would count them twice. With 10000 in amounts and 500 in tips the
  // three results are 10000, 500 and 10500.
  v.ReceivedAmountCents = amount.Clamped();
  v.ReceivedTipCents = tips.Clamped();
  amount += tips;
  v.ReceivedCents = amount.Clamped();

  corvanel::bills::Sum staffTips;
  v.Staff.reserve(report.Staff.size());
  for (const store::FinanceStaffRow& row : report.Staff) {
    financeStaffView s;
    static_cast<store::FinanceStaffRow&>(s) = row;
    // The staff total is service charge plus tips. The bill amounts the person received are shown
    // in their own column and stay out of it.
    s.TotalCents = moneySum(row.ServiceCents, row.TipCents);
    staffTips += row.TipCents;
    v.Staff.push_back(std::move(s));
  }
  v.StaffTipCents = staffTips.Clamped();

  v.Voids.reserve(report.Voids.Rows.size());
  for (const store::FinanceVoidRow& row : report.Voids.Rows) {
    financeVoidView f;
    static_cast<store::FinanceVoidRow&>(f) = row;
    f.Label = corvanel::reports::PaymentMethodLabel(row.Method);
    v.Voids.push_back(std::move(f));
  }
  // Count and value come from the report's own totals and not from the listed rows, because the
  // list may be cut.
  v.VoidCount = report.Voids.Count;
  v.VoidCents = moneySum(report.Voids.AmountCents, report.Voids.TipCents);
  // With 230 voids and 200 listed rows, 30 are reported as left out.
  v.VoidsHidden = countDiff(v.VoidCount, static_cast<std::int64_t>(v.Voids.size()));

  v.UnpaidRows.reserve(report.Unpaid.Rows.size());
  for (const store::FinanceUnpaidRow& row : report.Unpaid.Rows) {
    financeUnpaidView u;
    static_cast<store::FinanceUnpaidRow&>(u) = row;
    u.StatusLabel = billStateLabel(row.Status);
    v.UnpaidRows.push_back(std::move(u));
  }
  const store::FinanceUnpaid& un = report.Unpaid;
  v.UnpaidEmpty = countSum(un.ExpiredEmpty, un.CancelledEmpty);
  // Bills without value are taken off first, as they are counted apart in UnpaidEmpty. For
  // example, 40 expired and 15 cancelled make 55; less 5 empty ones and 45 listed rows, 5 are
  // hidden.
  v.UnpaidHidden = countDiff(countDiff(countSum(un.Expired, un.Cancelled), v.UnpaidEmpty),
                             static_cast<std::int64_t>(v.UnpaidRows.size()));
  return v;
}

// Runs the finance query for the filter and joins it with an order report the caller has already
// loaded. That report must cover the same filter, or the amount sold would stand beside receipts
// of another period. The optional returned here is always filled.
std::optional<financeView> loadFinance(const reportsContext& c, const corvanel::reports::ReportFilter& filter,
                                       const orderReportView& orders) {
  return newFinanceView(c.financeReports.FinanceReport(filter), orders);
}

// Lays the view out as pairs of indicator and value, 24 rows, plus the amount sold when it is
// available. The rows are built completely before the section is returned, so streaming it later
// runs no query.
corvanel::reports::Section exportFinanceSection(const financeView& v) {
  using corvanel::reports::IntCell;
  using corvanel::reports::MoneyCell;
  std::vector<corvanel::reports::Row> rows;
  auto add = [&rows](const char* name, corvanel::reports::Cell value) {
    rows.push_back({corvanel::reports::TextCell(name), std::move(value)});
  };
  // The row is left out when the order report is unavailable, because a zero would read as a
  // period without sales.
  if (v.SoldAvailable) add("Vendido (itens dos pedidos entregues)", MoneyCell(v.SoldCents));
  add("Contas fechadas", IntCell(v.Bills.Closed));
  add("Contas fechadas com consumo", IntCell(v.Bills.Charged));
  add("Consumo das contas fechadas (itens)", MoneyCell(v.Bills.SubtotalCents));
  add("Descontos concedidos", MoneyCell(v.Bills.DiscountCents));
  add("Taxa de serviço cobrada", MoneyCell(v.Bills.ServiceCents));
  add("Couvert cobrado", MoneyCell(v.Bills.CouvertCents));
  add("Cobrado (total das contas fechadas)", MoneyCell(v.Bills.TotalCents));
  // The averages go through MoneyPtrCell and not MoneyCell, since an average may have no value
  // when there is nothing to divide by.
  add("Ticket médio por conta fechada", corvanel::reports::MoneyPtrCell(v.TicketBillCents));
  add("Contas com 2 ou mais pessoas", IntCell(v.Bills.PartyBills));
  add("Pessoas nas contas com 2 ou mais pessoas", IntCell(v.Bills.PartyPeople));
  add("Ticket médio por pessoa", corvanel::reports::MoneyPtrCell(v.TicketPersonCents));
  add("Pagamentos recebidos", IntCell(v.Payments));
  add("Recebido em pagamentos (valor das contas)", MoneyCell(v.ReceivedAmountCents));
  add("Gorjetas espontâneas", MoneyCell(v.ReceivedTipCents));
  add("Recebido com gorjetas", MoneyCell(v.ReceivedCents));
  add("Pagamentos estornados", IntCell(v.VoidCount));
  add("Valor dos pagamentos estornados", MoneyCell(v.VoidCents));
  add("Contas canceladas", IntCell(v.Unpaid.Cancelled));
  add("Valor das contas canceladas", MoneyCell(v.Unpaid.CancelledCents));
  add("Contas expiradas", IntCell(v.Unpaid.Expired));
  add("Valor das contas expiradas", MoneyCell(v.Unpaid.ExpiredTotalCents));
  add("Pago nas contas expiradas", MoneyCell(v.Unpaid.ExpiredPaidCents));
  add("Sem pagar nas contas expiradas", MoneyCell(v.Unpaid.ExpiredUnpaidCents));
  // These bills are already part of the cancelled and expired counts above, so the row must not be
  // added to them.
  add("Contas canceladas ou expiradas sem valor", IntCell(v.UnpaidEmpty));
  return corvanel::reports::Section{.ID = "financeiro",
                          .Title = "Financeiro",
                          .Header = {"Indicador", "Valor"},
                          .Rows = corvanel::reports::StaticRows(std::move(rows))};
}

// One row for each method in the view, in the view's order. The five cells must follow the order
// of the header names below, since nothing else ties a value to its column.
corvanel::reports::Section exportFinanceMethodsSection(const financeView& v) {
  std::vector<corvanel::reports::Row> rows;
  rows.reserve(v.Methods.size());
  for (const financeMethodView& m : v.Methods) {
    rows.push_back({corvanel::reports::TextCell(m.Label), corvanel::reports::IntCell(m.Payments), corvanel::reports::MoneyCell(m.AmountCents),
                    corvanel::reports::MoneyCell(m.TipCents), corvanel::reports::MoneyCell(m.TotalCents)});
  }
  return corvanel::reports::Section{.ID = "recebido-forma",
                          .Title = "Recebido por forma de pagamento",
                          .Header = {"Forma", "Pagamentos", "Valor das contas", "Gorjetas", "Total recebido"},
                          .Rows = corvanel::reports::StaticRows(std::move(rows))};
}

// One row per staff member, with an extra row for service charge that belongs to nobody. That row
// keeps the service column adding up to what was charged.
corvanel::reports::Section exportFinanceTipsSection(const financeView& v) {
  std::vector<corvanel::reports::Row> rows;
  // The extra place is for the row of unassigned service charge.
  rows.reserve(v.Staff.size() + 1);
  for (const financeStaffView& s : v.Staff) {
    rows.push_back({corvanel::reports::TextCell(s.Name), corvanel::reports::IntCell(s.Payments), corvanel::reports::MoneyCell(s.AmountCents),
                    corvanel::reports::MoneyCell(s.TipCents), corvanel::reports::MoneyCell(s.ServiceCents),
                    corvanel::reports::MoneyCell(s.TotalCents)});
  }
  // Payments, amount and tips are zero on this row, so its total is the unassigned service charge
  // itself. The row is left out when there is nothing unassigned.
  if (v.ServiceUnassignedCents != 0) {
    rows.push_back({corvanel::reports::TextCell("Sem pagamento que a cubra"), corvanel::reports::IntCell(0), corvanel::reports::MoneyCell(0),
                    corvanel::reports::MoneyCell(0), corvanel::reports::MoneyCell(v.ServiceUnassignedCents),
                    corvanel::reports::MoneyCell(v.ServiceUnassignedCents)});
  }
  return corvanel::reports::Section{.ID = "gorjetas-funcionario",
                          .Title = "Taxa e gorjeta por funcionário",
                          .Header = {"Funcionário", "Pagamentos recebidos", "Valor recebido", "Gorjetas",
                                     "Taxa de serviço", "Gorjetas e taxa"},
                          .Rows = corvanel::reports::StaticRows(std::move(rows))};
}

// One row per person responsible, in the order of the report, with the number of bills and the
// discount granted.
corvanel::reports::Section exportFinanceDiscountsSection(const financeView& v) {
  std::vector<corvanel::reports::Row> rows;
  rows.reserve(v.Discounts.size());
  for (const store::FinanceDiscountRow& d : v.Discounts) {
    rows.push_back({corvanel::reports::TextCell(d.Name), corvanel::reports::IntCell(d.Bills), corvanel::reports::MoneyCell(d.DiscountCents)});
  }
  return corvanel::reports::Section{.ID = "descontos",
                          .Title = "Descontos por responsável",
                          .Header = {"Responsável", "Contas", "Desconto"},
                          .Rows = corvanel::reports::StaticRows(std::move(rows))};
}

// Lists the voided payments with both moments, voiding and receipt, in the given zone. When the
// store cut the list, a final row says how many are missing.
corvanel::reports::Section exportFinanceVoidsSection(const financeView& v, const timezone::Zone* zone) {
  std::vector<corvanel::reports::Row> rows;
  rows.reserve(v.Voids.size() + 1);
  for (const financeVoidView& f : v.Voids) {
    rows.push_back({corvanel::reports::DateTimeCell(f.VoidedAt, zone), corvanel::reports::TextCell(f.TableLabel),
                    corvanel::reports::TextCell(f.Label), corvanel::reports::MoneyCell(f.AmountCents), corvanel::reports::MoneyCell(f.TipCents),
                    corvanel::reports::DateTimeCell(f.ReceivedAt, zone), corvanel::reports::TextCell(f.ReceivedByName),
                    corvanel::reports::TextCell(f.VoidedByName), corvanel::reports::TextCell(f.Reason)});
  }
  // The 9 must equal the number of header names below, or the notice would be narrower or wider
  // than the table. A negative difference from inconsistent counts adds no row.
  if (v.VoidsHidden > 0) rows.push_back(hiddenRow(v.VoidsHidden, 9));
  return corvanel::reports::Section{.ID = "estornos",
                          .Title = "Estornos de pagamentos",
                          .Header = {"Estornado em", "Mesa", "Forma", "Valor", "Gorjeta", "Recebido em", "Recebido por",
                                     "Estornado por", "Motivo"},
                          .Rows = corvanel::reports::StaticRows(std::move(rows))};
}

// Lists the bills that ended cancelled or expired, using the label made by billStateLabel and
// times in the given zone. Bills without value are counted in the finance section and do not enter
// the notice's number.
corvanel::reports::Section exportFinanceUnpaidSection(const financeView& v, const timezone::Zone* zone) {
  std::vector<corvanel::reports::Row> rows;
  rows.reserve(v.UnpaidRows.size() + 1);
  for (const financeUnpaidView& u : v.UnpaidRows) {
    rows.push_back({corvanel::reports::DateTimeCell(u.ClosedAt, zone), corvanel::reports::TextCell(u.StatusLabel),
                    corvanel::reports::TextCell(u.TableLabel), corvanel::reports::DateTimeCell(u.OpenedAt, zone),
                    corvanel::reports::IntCell(u.People), corvanel::reports::MoneyCell(u.TotalCents), corvanel::reports::MoneyCell(u.PaidCents),
                    corvanel::reports::MoneyCell(u.UnpaidCents), corvanel::reports::TextCell(u.ClosedByName), corvanel::reports::TextCell(u.Reason)});
  }
  // The width follows this section's ten header names; a new column has to change both.
  if (v.UnpaidHidden > 0) rows.push_back(hiddenRow(v.UnpaidHidden, 10));
  return corvanel::reports::Section{.ID = "contas-nao-pagas",
                          .Title = "Contas não pagas",
                          .Header = {"Encerrada em", "Situação", "Mesa", "Aberta em", "Pessoas", "Total", "Pago",
                                     "Sem pagar", "Encerrada por", "Motivo"},
                          .Rows = corvanel::reports::StaticRows(std::move(rows))};
}

}  // namespace corvanel::web::reports
