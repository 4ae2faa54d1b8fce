// The cash shift's report away from the register: its export document (five
// sections, the received amounts and expected cash hidden while an open
// shift uses blind count) for the three downloads, and its printable roll of
// 58 or 80 mm. Also the registration of every export route of the module.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "env/env.h"
#include "bills/bills.h"
#include "features/cash/cash_module.h"
#include "features/reports/exports.h"
#include "web/responses.h"
#include "features/reports/reports_internal.h"
#include "reports/period.h"
#include "web/core.h"
#include "web/module.h"
#include "web/views/format.h"

namespace corvanel::web::reports {

namespace {

using nlohmann::json;
using corvanel::reports::Cell;
using corvanel::reports::Row;

// Gives the local date and time to the second, such as 09/03/2025 14:05:07, for the document's
// generation mark.
std::string localSecond(store::Time t, const timezone::Zone& zone) {
  const timezone::LocalTime lt = zone.ToLocal(t);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}:{:02d}", lt.Day, lt.Month, lt.Year, lt.Hour, lt.Minute,
                     lt.Second);
}

Cell yesNo(bool v) { return corvanel::reports::TextCell(v ? "Sim" : "Não"); }

// A hidden amount becomes an empty cell and not a zero, which could be read as nothing received.
// The row keeps its label, so the layout is the same either way.
Cell moneyUnlessHidden(const cash::cashView& v, std::int64_t cents) { return v.Hidden ? Cell{} : corvanel::reports::MoneyCell(cents); }

// Builds the label and value rows of the first section. Amounts received and the expected cash go
// through moneyUnlessHidden; the opening float, supplies, withdrawals and counted cash are shown
// in either state.
corvanel::reports::Section cashSummarySection(const cash::cashView& v, store::Time now) {
  const store::CashSession& s = v.Report.Session;
  const timezone::Zone* z = &v.Location;
  auto row = [](std::string label, Cell value) { return Row{corvanel::reports::TextCell(std::move(label)), std::move(value)}; };
  std::vector<Row> rows{
      row("Caixa nº", corvanel::reports::IntCell(s.ID)),
      row("Situação", corvanel::reports::TextCell(v.Situation)),
      row("Aberto em", corvanel::reports::DateTimeCell(s.OpenedAt, z)),
      row("Aberto por", corvanel::reports::TextCell(s.OpenedByName)),
      row("Fechado em", corvanel::reports::DateTimePtrCell(s.ClosedAt, z)),
      row("Fechado por", corvanel::reports::TextCell(s.ClosedByName)),
      row("Reaberturas", corvanel::reports::IntCell(s.ReopenCount)),
      row("Contagem cega", yesNo(s.BlindCount)),
      row("Gorjeta em dinheiro fica na gaveta", yesNo(s.TipsInDrawer)),
      row("Fundo de troco", corvanel::reports::MoneyCell(s.OpeningFloatCents)),
      row("Recebido em dinheiro (valor das contas)", moneyUnlessHidden(v, v.Cash.AmountCents)),
      row("Gorjetas em dinheiro na gaveta", moneyUnlessHidden(v, v.CashTipCents)),
      row("Gorjetas em dinheiro fora da gaveta", moneyUnlessHidden(v, v.CashTipOutsideCents)),
      row("Suprimentos", corvanel::reports::MoneyCell(v.Report.SupplyCents)),
      row("Sangrias", corvanel::reports::MoneyCell(v.Report.WithdrawalCents)),
      row("Esperado em dinheiro", moneyUnlessHidden(v, v.Cash.ExpectedCents)),
      row("Contado em dinheiro", corvanel::reports::MoneyPtrCell(v.Cash.CountedCents)),
      row("Diferença em dinheiro", corvanel::reports::MoneyPtrCell(v.Cash.DifferenceCents)),
      row("Recebido em todas as formas (valor das contas)", moneyUnlessHidden(v, v.ReceivedAmountCents)),
      row("Gorjetas em todas as formas", moneyUnlessHidden(v, v.ReceivedTipCents)),
  };
  // These totals exist once methods have been checked against a count; without that the rows are
  // left out, so that no zeros pass for a result.
  if (v.Checked) {
    rows.push_back(row("Esperado nas formas conferidas", corvanel::reports::MoneyCell(v.ExpectedCents)));
    rows.push_back(row("Contado nas formas conferidas", corvanel::reports::MoneyCell(v.CountedCents)));
    rows.push_back(row("Diferença das formas conferidas", corvanel::reports::MoneyCell(v.DifferenceCents)));
  }
  // Explains the empty cells above to the reader of the file, who could otherwise take them for
  // missing data.
  if (v.Hidden) {
    rows.push_back(
        row("Aviso", corvanel::reports::TextCell("Contagem cega: os recebimentos e o esperado aparecem depois do fechamento.")));
  }
  rows.push_back(row("Observação do fechamento", corvanel::reports::TextCell(s.CloseNote)));
  rows.push_back(row("Gerado em", corvanel::reports::DateTimeCell(now, z)));
  return {"caixa", "Caixa", {"Indicador", "Valor"}, corvanel::reports::StaticRows(std::move(rows))};
}

// Writes every amount as it stands, without regard to Hidden. The caller has to leave the section
// out during a blind count, as cashExportDocument does.
corvanel::reports::Section cashMethodsSection(const cash::cashView& v) {
  std::vector<Row> rows;
  for (const cash::cashMethodView& m : v.Methods) {
    rows.push_back(Row{corvanel::reports::TextCell(m.Label), corvanel::reports::IntCell(m.Payments), corvanel::reports::MoneyCell(m.AmountCents),
                       corvanel::reports::MoneyCell(m.TipCents), corvanel::reports::MoneyCell(m.ExpectedCents),
                       corvanel::reports::MoneyPtrCell(m.CountedCents), corvanel::reports::MoneyPtrCell(m.DifferenceCents)});
  }
  return {"caixa-formas",
          "Formas de pagamento",
          {"Forma", "Pagamentos", "Valor das contas", "Gorjetas", "Esperado", "Contado", "Diferença"},
          corvanel::reports::StaticRows(std::move(rows))};
}

// One row per supply or withdrawal, in the view's order. These amounts stay visible during a blind
// count, as do their totals in the summary.
corvanel::reports::Section cashMovementsSection(const cash::cashView& v) {
  std::vector<Row> rows;
  for (const cash::cashMovementView& m : v.Movements) {
    rows.push_back(Row{corvanel::reports::DateTimeCell(m.CreatedAt, &v.Location), corvanel::reports::TextCell(m.Label),
                       corvanel::reports::MoneyCell(m.AmountCents), corvanel::reports::TextCell(m.Reason),
                       corvanel::reports::TextCell(m.CreatedByName)});
  }
  return {"caixa-lancamentos",
          "Lançamentos do caixa",
          {"Data e hora", "Tipo", "Valor", "Motivo", "Responsável"},
          corvanel::reports::StaticRows(std::move(rows))};
}

// Amount and tip have a column each here, whereas the printed roll adds them into one figure. The
// last column marks a payment that an earlier shift had received.
corvanel::reports::Section cashVoidsSection(const cash::cashView& v) {
  std::vector<Row> rows;
  for (const cash::cashVoidView& x : v.Voids) {
    rows.push_back(Row{corvanel::reports::DateTimeCell(x.VoidedAt, &v.Location), corvanel::reports::TextCell(x.TableLabel),
                       corvanel::reports::TextCell(x.Label), corvanel::reports::MoneyCell(x.AmountCents), corvanel::reports::MoneyCell(x.TipCents),
                       corvanel::reports::DateTimeCell(x.ReceivedAt, &v.Location), corvanel::reports::TextCell(x.ReceivedByName),
                       corvanel::reports::TextCell(x.VoidedByName), corvanel::reports::TextCell(x.Reason), yesNo(x.ReceivedBefore)});
  }
  return {"caixa-estornos",
          "Estornos no período",
          {"Estornado em", "Mesa", "Forma", "Valor", "Gorjeta", "Recebido em", "Recebido por", "Estornado por",
           "Motivo", "De caixa anterior"},
          corvanel::reports::StaticRows(std::move(rows))};
}

// The difference is hidden along with the expected amount because the count beside it is visible:
// if cash alone was checked, a count of 500.00 and a shortfall of 5.00 would give away the
// expected 505.00.
corvanel::reports::Section cashReopensSection(const cash::cashView& v) {
  std::vector<Row> rows;
  for (const store::CashReopen& x : v.Report.Reopens) {
    rows.push_back(Row{corvanel::reports::DateTimeCell(x.ReopenedAt, &v.Location), corvanel::reports::TextCell(x.ReopenedByName),
                       corvanel::reports::TextCell(x.Reason), corvanel::reports::DateTimeCell(x.ClosedAt, &v.Location),
                       corvanel::reports::TextCell(x.ClosedByName), moneyUnlessHidden(v, x.CashExpectedCents),
                       corvanel::reports::MoneyCell(x.CashCountedCents), moneyUnlessHidden(v, x.DifferenceCents),
                       corvanel::reports::TextCell(x.CloseNote)});
  }
  return {"caixa-reaberturas",
          "Reaberturas",
          {"Reaberto em", "Reaberto por", "Motivo", "Fechamento desfeito", "Fechado por", "Esperado em dinheiro",
           "Contado em dinheiro", "Diferença conferida", "Observação"},
          corvanel::reports::StaticRows(std::move(rows))};
}

// ---- The print page ----

// A figure past the money limit is no real amount: it reads as such. On the
// narrow roll a figure never breaks away from its "R$" (the small lines under
// a method or a movement wrap).
std::string money(std::int64_t cents) {
  return corvanel::bills::OverLimit(cents) ? "acima do limite" : views::MoneyUnbroken(cents);
}

// The amount is a magnitude and the wording carries the direction: kind "short" with 500 cents
// reads as a shortfall of 5 reais. The limit is tested first, so an amount past it is not worded
// as a real surplus or shortage. Any other kind, the empty one included, reads as not checked.
std::string verdictText(const cash::cashDifference& d) {
  if (corvanel::bills::OverLimit(d.AbsCents)) return "Diferença acima do limite";
  if (d.Kind == "over") return "Sobra de " + money(d.AbsCents);
  if (d.Kind == "short") return "Falta de " + money(d.AbsCents);
  if (d.Kind == "ok") return "Confere";
  return "Não conferido";
}

// Leaves out the year and the seconds to keep the line short on a narrow roll, as in 09/03 14:05.
std::string dayMinute(store::Time t, const timezone::Zone& zone) {
  const timezone::LocalTime lt = zone.ToLocal(t);
  return fmt::format("{:02d}/{:02d} {:02d}:{:02d}", lt.Day, lt.Month, lt.Hour, lt.Minute);
}

// The roll's page rule: only numbers of ours go in here.
std::string cashPrintStyle(int width, int height, int margin, int content) {
  // Doubled braces are fmt's escape for the literal braces of CSS; a single pair is an argument.
  // The arguments are numbered because the margin, {2}, is used twice: as the page margin in print
  // and as padding on screen, where there is no page to supply it. The print rules also remove the
  // application's bars and the page's controls, so that the paper carries the roll alone.
  return fmt::format(
      "<style>@page{{size:{0}mm {1}mm;margin:{2}mm}}"
      ".cash-print{{width:{3}mm;margin:0 auto;color:#000;background:#fff;font:9pt/1.3 ui-monospace,monospace}}"
      ".cash-print h1,.cash-print h2,.cash-print h3{{font-family:sans-serif;font-weight:700;margin:0 0 1mm}}"
      ".cash-print h1{{font-size:12pt;text-align:center}}"
      ".cash-print h2{{font-size:10pt;text-align:center;text-transform:uppercase}}"
      ".cash-print h3{{font-size:9pt;margin-top:2mm}}"
      ".cash-print p{{margin:0}}.cash-print-head{{text-align:center}}"
      ".cash-print-block{{border-top:1px dashed #000;margin-top:2mm;padding-top:1mm}}"
      ".cash-print table{{width:100%;border-collapse:collapse}}"
      ".cash-print caption{{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0)}}"
      ".cash-print th{{text-align:left;font-weight:400}}"
      ".cash-print td{{text-align:right;white-space:nowrap;vertical-align:top}}"
      ".cash-print .cash-print-strong th,.cash-print .cash-print-strong td{{font-weight:700}}"
      ".cash-print small{{display:block;font-size:8pt;padding-left:2mm}}"
      ".cash-print-sign{{margin-top:12mm;border-top:1px solid #000;text-align:center}}"
      ".cash-print-foot{{border-top:1px dashed #000;margin-top:2mm;padding-top:1mm}}"
      "@media screen{{.cash-print{{box-sizing:content-box;border:1px solid #999;padding:{2}mm;margin:1rem auto}}}}"
      "@media print{{html,body,.app-shell,.app-main{{margin:0;padding:0;background:#fff}}"
      ".app-topbar,.app-sidebar,.app-backdrop,.network-bar,.cash-print-controls{{display:none}}}}"
      "</style>",
      width, height, margin, content);
}

// Turns the view into the values of the print template. Amounts and times are formatted here, so
// the template receives finished text and flags. The figures are filled in whatever Hidden says;
// the flag goes beside them.
json cashPrintData(const cash::cashView& v, int width, store::Time now, std::string_view estName) {
  const store::CashSession& s = v.Report.Session;
  const timezone::Zone& z = v.Location;
  // The margin is taken off both sides: 80 mm leaves 80 - 2 × 4 = 72 mm of content, and 58 mm
  // leaves 58 - 2 × 3 = 52 mm.
  const int margin = width == 80 ? 4 : 3;
  const int content = width - 2 * margin;
  // The page is made as long as the estimated content, at 5 mm a line plus 30 mm: a shift of 50
  // lines gets 280 mm. A roll has no fixed page length, so a figure too small would break the
  // report over two pages.
  const int height = cashPrintLines(v) * 5 + 30;
  json methods = json::array();
  for (const cash::cashMethodView& m : v.Methods) {
    // HasCounted goes along with the text so that an uncounted method can be told from one counted
    // as zero, which also has a text.
    methods.push_back(json{{"Label", m.Label},
                           {"Payments", std::to_string(m.Payments)},
                           {"Amount", money(m.AmountCents)},
                           {"Tips", money(m.TipCents)},
                           {"Expected", money(m.ExpectedCents)},
                           {"HasCounted", m.CountedCents.has_value()},
                           {"Counted", m.CountedCents ? money(*m.CountedCents) : ""},
                           {"Verdict", verdictText(m.Difference)}});
  }
  json movements = json::array();
  for (const cash::cashMovementView& m : v.Movements) {
    movements.push_back(json{{"Time", dayMinute(m.CreatedAt, z)},
                             {"Label", m.Label},
                             {"Reason", m.Reason},
                             {"Person", m.CreatedByName},
                             {"Amount", money(m.AmountCents)}});
  }
  json voids = json::array();
  for (const cash::cashVoidView& x : v.Voids) {
    // The roll shows one figure per void, the amount plus its tip: 4500 and 500 cents print as
    // 5000 cents. The sum goes through bills::Sum and its clamped result instead of a plain
    // addition, and money() then puts a figure past the limit into words.
    voids.push_back(json{{"Time", dayMinute(x.VoidedAt, z)},
                         {"Label", x.Label},
                         {"Table", x.TableLabel},
                         {"Reason", x.Reason},
                         {"VoidedBy", x.VoidedByName},
                         {"Before", x.ReceivedBefore},
                         {"Amount", money((corvanel::bills::Sum(x.AmountCents) += x.TipCents).Clamped())}});
  }
  json reopens = json::array();
  for (const store::CashReopen& x : v.Report.Reopens) {
    // A reopening is one ready-made line here; its full details are in the export's own section.
    reopens.push_back(json{{"Line", dayMinute(x.ReopenedAt, z) + " · " + x.ReopenedByName + " · " + x.Reason}});
  }
  // Optional parts travel as a flag and a text, with an empty text where there is nothing to show.
  // Reopened reads "Reaberto 1 vez" for one and "Reaberto 2 vezes" for two. HasTipOutside needs
  // both tips kept out of the drawer and an amount above zero. OtherWidth is the size not being
  // shown, 58 on the 80 mm page and 80 on the 58 mm one.
  return json{
      {"EstablishmentName", std::string(estName)},
      {"PageStyle", cashPrintStyle(width, height, margin, content)},
      {"ID", std::to_string(s.ID)},
      {"Heading", v.Heading},
      {"Width", std::to_string(width)},
      {"OtherWidth", std::to_string(width == 80 ? 58 : 80)},
      {"Open", v.Open},
      {"Hidden", v.Hidden},
      {"OpenedAt", v.OpenedAt},
      {"OpenedBy", s.OpenedByName},
      {"ClosedAt", v.ClosedAt},
      {"ClosedBy", s.ClosedByName},
      {"Reopened", s.ReopenCount > 0
                       ? fmt::format("Reaberto {} {}", s.ReopenCount, s.ReopenCount == 1 ? "vez" : "vezes")
                       : std::string()},
      {"Float", money(s.OpeningFloatCents)},
      {"Supply", money(v.Report.SupplyCents)},
      {"Withdrawal", money(v.Report.WithdrawalCents)},
      {"CashAmount", money(v.Cash.AmountCents)},
      {"TipsInDrawer", s.TipsInDrawer},
      {"CashTip", money(v.CashTipCents)},
      {"CashExpected", money(v.Cash.ExpectedCents)},
      {"HasCashCounted", v.Cash.CountedCents.has_value()},
      {"CashCounted", v.Cash.CountedCents ? money(*v.Cash.CountedCents) : ""},
      {"HasCashDifference", !v.Cash.Difference.Kind.empty()},
      {"CashVerdict", verdictText(v.Cash.Difference)},
      {"HasTipOutside", !s.TipsInDrawer && v.CashTipOutsideCents > 0},
      {"TipOutside", money(v.CashTipOutsideCents)},
      {"Methods", std::move(methods)},
      {"Received", money(v.ReceivedCents)},
      {"Checked", v.Checked},
      {"CheckedLine", v.Checked ? "Formas conferidas: esperado " + money(v.ExpectedCents) + ", contado " +
                                      money(v.CountedCents) + ". " + verdictText(v.Difference) + "."
                                : std::string()},
      {"Movements", std::move(movements)},
      {"HasVoids", !v.Voids.empty()},
      {"Voids", std::move(voids)},
      {"HasReopens", !v.Report.Reopens.empty()},
      {"Reopens", std::move(reopens)},
      {"CloseNote", s.CloseNote},
      {"PrintedAt", cash::cashMinute(now, z)},
  };
}

// ---- Handlers ----

// The shift's document for a download, with the establishment's name as the
// title of a PDF.
exportDocument cashDocument(const reportsContext& c, const httpd::Request& r, bool pdf) {
  exportDocument doc = cashExportDocument(c.core.Service<cash::CashShifts>().cashLoad(r), c.core.Env().now());
  // The name needs a further store query, which the CSV and XLSX downloads are spared.
  if (pdf) {
    try {
      doc.Title = c.establishments.Establishment(auth::User(r)->EstablishmentID).Name;
    } catch (const std::exception& e) {
      // Wrapped so that the route's error table sees an InternalError and not the store's own
      // exception, which concerns the establishment and not the requested shift.
      throw InternalError(e);
    }
  }
  return doc;
}

void cashExportCSV(const reportsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // One deadline for the whole file: a shift's rows are few.
  if (exportWriteTimeout > std::chrono::seconds(0)) w.SetWriteDeadline(httpd::Clock::now() + exportWriteTimeout);
  // The document is complete before the first byte is written, so a failure while loading the
  // shift can still be answered as an error.
  sendExportCSV(c.core, w, r, cashDocument(c, r, false));
}

void cashExportXLSX(const reportsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // The deadline is taken before the shift is loaded, so loading falls under it as well; the tick
  // then goes on to the writer of the file.
  const exportTick tick = exportDeadline(w);
  sendExportXLSX(c.core, w, r, cashDocument(c, r, false), tick);
}

void cashExportPDF(const reportsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const exportTick tick = exportDeadline(w);
  // True asks for the establishment's name as the title; the other two downloads of the shift pass
  // false.
  sendExportPDF(c.core, w, r, cashDocument(c, r, true), tick);
}

// Checks the width before anything is loaded, so a bad request costs no query. A missing or empty
// parameter means 80 mm, and any value other than 58 or 80 is answered with 400.
void cashPrint(const reportsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string_view largura = r.Query().Get("largura");
  int width = 80;
  if (largura == "58") {
    width = 58;
  } else if (!largura.empty() && largura != "80") {
    httpd::Error(w, "Largura de impressão inválida: use 58 ou 80.", 400);
    return;
  }
  const cash::cashView v = c.core.Service<cash::CashShifts>().cashLoad(r);
  const std::string estName = c.establishments.Establishment(auth::User(r)->EstablishmentID).Name;
  // An open shift's figures change with every payment, so a stored copy of the page could be
  // printed with outdated amounts.
  w.Headers().Set("Cache-Control", "no-store");
  c.core.render(w, r, 200, "admin/caixa_print", v.Heading, cashPrintData(v, width, c.core.Env().now(), estName));
}

// Unlike the shift's CSV with its single deadline, a period's report can be long, so the tick is
// handed to the building of the document.
void reportExportCSV(const reportsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const exportTick tick = exportDeadline(w);
  sendExportCSV(c.core, w, r, exportDocumentFor(c, r, "csv", tick));
}

void reportExportXLSX(const reportsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const exportTick tick = exportDeadline(w);
  // The tick is used twice, first while the document is put together and then while the file is
  // written.
  sendExportXLSX(c.core, w, r, exportDocumentFor(c, r, "xlsx", tick), tick);
}

void reportExportPDF(const reportsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // The format's name tells exportDocumentFor which kind of file the document is for, so it has to
  // agree with the sender called below.
  const exportTick tick = exportDeadline(w);
  sendExportPDF(c.core, w, r, exportDocumentFor(c, r, "pdf", tick), tick);
}

}  // namespace

// Builds the document shared by the three downloads of a shift: names and texts first, then the
// sections in reading order. It holds three to five sections, as the payment methods depend on
// Hidden and the reopenings on there being some.
exportDocument cashExportDocument(const cash::cashView& v, std::chrono::system_clock::time_point now) {
  const store::CashSession& s = v.Report.Session;
  // The day is taken in the establishment's zone: a shift opened at 01:30 UTC on 10 March, in a
  // zone three hours behind, belongs to 9 March and gives 20250309.
  const timezone::LocalTime opened = v.Location.ToLocal(s.OpenedAt);
  exportDocument doc;
  doc.Base = "caixa-" + std::to_string(s.ID);
  doc.Dates = fmt::format("{:04d}{:02d}{:02d}", opened.Year, opened.Month, opened.Day);
  doc.Period = fmt::format("Caixa nº {} · aberto em {}", s.ID, v.OpenedAt);
  // A shift without a closing time is still open, so its document is marked as a partial report.
  doc.Period += s.ClosedAt ? " · fechado em " + v.ClosedAt : std::string(" · relatório parcial");
  doc.Generated = localSecond(now, v.Location);
  // The audit entry thus names the shift, its opening and whether the download was partial.
  doc.AuditDetail = doc.Period;
  doc.Sections.push_back(cashSummarySection(v, now));
  // The section is left out as a whole instead of blanked, since its columns consist mostly of
  // amounts that a blind count hides.
  if (!v.Hidden) doc.Sections.push_back(cashMethodsSection(v));
  // Movements and voids are present even when they have no rows, so an empty section tells the
  // reader that there were none.
  doc.Sections.push_back(cashMovementsSection(v));
  doc.Sections.push_back(cashVoidsSection(v));
  if (!v.Report.Reopens.empty()) doc.Sections.push_back(cashReopensSection(v));
  return doc;
}

int cashPrintLines(const cash::cashView& v) {
  // Estimates the printed lines: 34 fixed ones, 3 per reopening, 2 per movement and 2 per void.
  // With one reopening, two movements and one void that is 34 + 3 + 4 + 2 = 43. cashPrintData
  // derives the page length from it, so a template that gains lines needs a larger figure here.
  int lines = 34 + 3 * static_cast<int>(v.Report.Reopens.size()) + 2 * static_cast<int>(v.Movements.size()) +
              2 * static_cast<int>(v.Voids.size());
  // Methods count 3 lines each, and just when they are not hidden; four of them add 12.
  if (!v.Hidden) lines += 3 * static_cast<int>(v.Methods.size());
  return lines;
}

// The context is kept by reference in every handler, so it must outlive the routes registered
// here.
void registerReportExports(Registrar& r, const reportsContext& c) {
  r.Needs<cash::CashShifts>("cash");  // cashLoad reads the shift through the cash register's module
  const ErrorTable& errors = c.core.StoreErrors();
  // The downloads write their own audit entry (auditExport), with the row
  // count and the interruption mark: no route audit.
  const ErrorTable& reportErrors = r.Errors({
      ErrorTable::On<corvanel::reports::PeriodError>([](httpd::ResponseWriter& w, httpd::Request&, const corvanel::reports::PeriodError&) {
        jsonError(w, 400, "Período inválido.");
      }),
      ErrorTable::On<unmatchedSection>(
          [](httpd::ResponseWriter& w, httpd::Request&, const unmatchedSection&) { jsonError(w, 400, "Seção inválida."); }),
  });
  // The period reports use reportErrors, as their requests can carry a bad period or section; the
  // routes of a single shift take neither and keep the store's table.
  r.Route("GET", "/admin/relatorios/export.csv", AccessManager, handlerOf(c, reportExportCSV, reportErrors));
  r.Route("GET", "/admin/relatorios/export.xlsx", AccessManager, handlerOf(c, reportExportXLSX, reportErrors));
  r.Route("GET", "/admin/relatorios/export.pdf", AccessManager, handlerOf(c, reportExportPDF, reportErrors));
  r.Route("GET", "/admin/caixa/{id}/imprimir", AccessManager, handlerOf(c, cashPrint, errors));
  r.Route("GET", "/admin/caixa/{id}/export.csv", AccessManager, handlerOf(c, cashExportCSV, errors));
  r.Route("GET", "/admin/caixa/{id}/export.xlsx", AccessManager, handlerOf(c, cashExportXLSX, errors));
  r.Route("GET", "/admin/caixa/{id}/export.pdf", AccessManager, handlerOf(c, cashExportPDF, errors));
  // The name has to match the one that cashPrint renders.
  r.Page("admin/caixa_print");
}

}  // namespace corvanel::web::reports
