// The export document of the reports page's query: the period, the sections
// asked for (each query run only when a wanted section needs it), the file
// name's parts, the heading lines and the audit text. The two sections that
// grow with the history (the call history and the activity log) are streamed
// by keyset, newest first, in batches of 1000, so rows created while a long
// export runs neither shift a later batch nor appear twice.

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "env/env.h"
#include "features/reports/exports.h"
#include "features/reports/reports_internal.h"
#include "reports/period.h"
#include "reports/vocabulary.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/responses.h"

namespace corvanel::web::reports {

namespace {

using corvanel::reports::Cell;
using corvanel::reports::Row;
using corvanel::reports::Section;
using corvanel::reports::StaticRows;

// Both streamed readers take a batch shorter than the number they asked for as the end of the
// data, so a read has to return the full number whenever that many rows remain.
constexpr std::int64_t kBatch = 1000;

// The section ids "secao" may name, in output order.
const std::vector<std::string_view>& sectionIDs() {
  // Position matters here: exportReportSections tests ranges of this list by index (5 to 7 for the
  // call breakdown, 8 to 22 for orders and finance, 17 to 22 for finance alone). Adding or moving
  // an id means adjusting those numbers, or a wanted section's query may not run. The list is
  // built once, on first use.
  static const std::vector<std::string_view> ids{
      "resumo",          "por-hora",      "por-setor",         "por-mesa",
      "por-funcionario", "por-dia",       "por-dia-semana",    "por-botao",
      "pedidos",         "vendas-hora",   "vendas-dia-semana", "vendas-dia",
      "itens-vendidos",  "itens-pedidos", "por-estacao",       "por-canal",
      "pedidos-equipe",  "financeiro",    "recebido-forma",    "gorjetas-funcionario",
      "descontos",       "estornos",      "contas-nao-pagas",  "chamados"};
  return ids;
}

// Gives day/month/year and a 24-hour time in the zone's local time, zero-padded, such as
// "05/03/2024 07:09". Used for the limits in the period heading.
std::string minuteText(store::Time t, const timezone::Zone& zone) {
  const timezone::LocalTime lt = zone.ToLocal(t);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", lt.Day, lt.Month, lt.Year, lt.Hour, lt.Minute);
}

// Same layout as minuteText with the seconds added, "05/03/2024 07:09:30"; it stamps the moment of
// generation.
std::string secondText(store::Time t, const timezone::Zone& zone) {
  const timezone::LocalTime lt = zone.ToLocal(t);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}:{:02d}", lt.Day, lt.Month, lt.Year, lt.Hour, lt.Minute,
                     lt.Second);
}

// Turns a date into eight digits for the file name: 5 March 2024 becomes "20240305", which has no
// separators and sorts by date.
std::string dateDigits(const std::chrono::year_month_day& d) {
  return fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// The calendar date as seen in the zone, which can differ from the UTC one: 01:30 UTC on the 8th
// is still the 7th in a zone three hours behind.
std::chrono::year_month_day localDate(store::Time t, const timezone::Zone& zone) {
  const timezone::LocalTime lt = zone.ToLocal(t);
  return std::chrono::year_month_day{std::chrono::year{lt.Year}, std::chrono::month{static_cast<unsigned>(lt.Month)},
                                     std::chrono::day{static_cast<unsigned>(lt.Day)}};
}

Row countRow(Cell first, std::int64_t n) { return Row{std::move(first), corvanel::reports::IntCell(n)}; }

// Writes the indicators in the order of the list below: first what was asked for (period, zone,
// day start, sector), then the figures of the summary it is given. It runs no query itself.
Section summarySection(const exportRequest& req, const std::string& sectorLabel, const store::ReportSummary& s) {
  const timezone::Zone* z = &req.loc;
  auto row = [](std::string label, Cell value) { return Row{corvanel::reports::TextCell(std::move(label)), std::move(value)}; };
  std::vector<Row> rows{
      row("Período", corvanel::reports::TextCell(req.label)),
      row("Início", req.kind == "completo" ? corvanel::reports::TextCell("Desde o primeiro registro")
                                           : corvanel::reports::DateTimeCell(req.filter.From, z)),
      row("Fim (exclusivo)", corvanel::reports::DateTimeCell(req.filter.To, z)),
      row("Fuso horário", corvanel::reports::TextCell(req.settings.Timezone)),
      row("Dia operacional começa às", corvanel::reports::TextCell(std::to_string(req.virada) + "h")),
      row("Setor", corvanel::reports::TextCell(sectorLabel)),
      row("Gerado em", corvanel::reports::DateTimeCell(req.now, z)),
      row("Total de chamados", corvanel::reports::IntCell(s.Total)),
      row("Garçom", corvanel::reports::IntCell(s.Waiter)),
      row("Conta", corvanel::reports::IntCell(s.Bill)),
      row("Abertos", corvanel::reports::IntCell(s.Open)),
      row("Concluídos", corvanel::reports::IntCell(s.Completed)),
      row("Cancelados pelo cliente", corvanel::reports::IntCell(s.Cancelled)),
      row("Expirados", corvanel::reports::IntCell(s.Expired)),
      row("Liberados", corvanel::reports::IntCell(s.Released)),
      row("Encerrados por mesa desativada", corvanel::reports::IntCell(s.TableDisabled)),
      row("Espera média", corvanel::reports::DurationCell(s.AvgWaitSeconds)),
      row("Atendimento médio", corvanel::reports::DurationCell(s.AvgServiceSeconds)),
      row("P90 da espera até assumir", corvanel::reports::DurationCell(s.P90WaitSeconds)),
      row("Espera máxima até assumir", corvanel::reports::DurationCell(s.MaxWaitSeconds)),
      row(fmt::format("Assumidos em até {} minutos", req.filter.LateMinutes),
          corvanel::reports::PercentPtrCell(s.WithinLatePercent, 1)),
  };
  return {"resumo", "Resumo", {"Indicador", "Valor"}, StaticRows(std::move(rows))};
}

// Gives 8 rows without the sales view and 13 with it; the five sales rows sit between the order
// totals and the two average times.
Section ordersSection(const orderReportView& o) {
  auto row = [](std::string label, Cell value) { return Row{corvanel::reports::TextCell(std::move(label)), std::move(value)}; };
  const store::OrderReportSummary& s = o.summary;
  std::vector<Row> rows{
      row("Pedidos no período", corvanel::reports::IntCell(s.Total)),
      row("Entregues", corvanel::reports::IntCell(s.Delivered)),
      row("Cancelados", corvanel::reports::IntCell(s.Cancelled)),
      row("Em aberto", corvanel::reports::IntCell(s.Open)),
      row("Faturamento", corvanel::reports::MoneyCell(s.RevenueCents)),
      row("Itens cancelados em pedidos entregues", corvanel::reports::MoneyCell(s.CancelledItemCents)),
  };
  if (o.sales) {
    const salesReportView& v = *o.sales;
    rows.push_back(row("Ticket médio por pedido", corvanel::reports::MoneyPtrCell(v.TicketCents)));
    rows.push_back(row("Visitas", corvanel::reports::IntCell(v.Visits)));
    rows.push_back(row("Visitas por conta fechada", corvanel::reports::IntCell(v.BillVisits)));
    rows.push_back(row("Visitas estimadas (pedidos fora de conta fechada)", corvanel::reports::IntCell(v.EstimatedVisits)));
    rows.push_back(row("Ticket médio por visita", corvanel::reports::MoneyPtrCell(v.VisitTicketCents)));
  }
  rows.push_back(row("Tempo médio de preparo", corvanel::reports::DurationCell(s.AvgPrepSeconds)));
  rows.push_back(row("Tempo médio de entrega", corvanel::reports::DurationCell(s.AvgDeliverySeconds)));
  return {"pedidos", "Pedidos", {"Indicador", "Valor"}, StaticRows(std::move(rows))};
}

// Shared by the three sales sections. The id decides only what the first column holds; the other
// three columns are the same for all of them.
Section salesSection(std::string id, std::string title, std::string firstHeader,
                     const std::vector<salesReportRow>& rows) {
  std::vector<Row> out;
  for (const salesReportRow& s : rows) {
    Cell first;
    // The hour goes out as a number, in line with its "0 a 23" heading, so it can be sorted as
    // one.
    if (id == "vendas-hora") {
      first = corvanel::reports::IntCell(s.Hour);
    } else if (id == "vendas-dia" && s.Date) {
      // A dated row becomes a real date cell, set to midnight of that calendar day with no zone
      // shift, so the day cannot move. A "vendas-dia" row that has no date falls through to its
      // label.
      first.Kind = corvanel::reports::CellKind::Date;
      first.Time = std::chrono::sys_days{*s.Date};
    } else {
      first = corvanel::reports::TextCell(s.Label);
    }
    out.push_back(Row{std::move(first), corvanel::reports::IntCell(s.Orders), corvanel::reports::MoneyCell(s.RevenueCents),
                      corvanel::reports::MoneyPtrCell(s.TicketCents)});
  }
  // id and title are moved only here, after the loop has finished comparing id; moving id earlier
  // would break the choice of the first cell.
  return {std::move(id),
          std::move(title),
          {std::move(firstHeader), "Pedidos entregues", "Receita", "Ticket médio"},
          StaticRows(std::move(out))};
}

// Keeps the order of the items as received. Share, cumulative share and class are read from the
// view and not computed here, so sorting the rows at this point would make the cumulative column
// jump about.
Section soldItemsSection(const std::vector<soldItemView>& items) {
  std::vector<Row> rows;
  for (const soldItemView& i : items) {
    rows.push_back(Row{corvanel::reports::TextCell(i.Name), corvanel::reports::TextCell(i.Category),
                       corvanel::reports::TextCell(i.Removed ? "Excluído" : "No cardápio"), corvanel::reports::IntCell(i.Quantity),
                       corvanel::reports::IntCell(i.Orders), corvanel::reports::MoneyCell(i.RevenueCents),
                       corvanel::reports::PercentCell(i.SharePercent, 2), corvanel::reports::PercentCell(i.CumulativePercent, 2),
                       corvanel::reports::TextCell(i.ABC.Class)});
  }
  return {"itens-vendidos",
          "Itens vendidos (curva ABC)",
          {"Prato", "Categoria", "Situação", "Quantidade", "Pedidos", "Receita", "Participação", "Acumulado", "Classe"},
          StaticRows(std::move(rows))};
}

// One row per item, in the order received; unlike soldItemsSection it needs no sales view, so it
// can be written when that view is absent.
Section topItemsSection(const std::vector<store::OrderReportItemRow>& items) {
  std::vector<Row> rows;
  for (const store::OrderReportItemRow& i : items) {
    rows.push_back(Row{corvanel::reports::TextCell(i.Name), corvanel::reports::IntCell(i.Quantity), corvanel::reports::IntCell(i.Orders),
                       corvanel::reports::MoneyCell(i.RevenueCents)});
  }
  return {
      "itens-pedidos", "Itens mais pedidos", {"Item", "Quantidade", "Pedidos", "Receita"}, StaticRows(std::move(rows))};
}

Section stationsSection(const std::vector<store::OrderReportStationRow>& stations) {
  std::vector<Row> rows;
  for (const store::OrderReportStationRow& s : stations) {
    rows.push_back(Row{corvanel::reports::TextCell(s.Name), corvanel::reports::IntCell(s.Items), corvanel::reports::DurationCell(s.AvgPrepSeconds)});
  }
  return {"por-estacao", "Por estação", {"Estação", "Itens", "Tempo médio de preparo"}, StaticRows(std::move(rows))};
}

// Names the sector for the summary and the audit text. A sector missing from the establishment's
// list and a list that fails to load give the same "Setor não encontrado", so a failed lookup of
// the name does not stop the export.
std::string exportSectorLabel(const reportsContext& c, const exportRequest& req) {
  if (!req.filter.SectorID) return "Todos os setores";
  try {
    for (const store::Sector& s : c.sectors.Sectors(req.filter.EstablishmentID)) {
      if (s.ID == *req.filter.SectorID) return s.Name;
    }
  } catch (const std::exception&) {
    // A sector list that cannot be read names no sector.
  }
  return "Setor não encontrado";
}

// Builds the sections in output order. An empty secao asks for all of them, and sections without
// data may then be left out; a named one is mostly written even when empty. Most sections are
// filled here, while the call history is only prepared and read when its stream runs.
std::vector<Section> exportReportSections(const reportsContext& c, const exportRequest& req, std::string_view secao,
                                          const std::string& sectorLabel) {
  auto wanted = [&](std::string_view id) { return secao.empty() || secao == id; };
  // Both ends are included, so any(5, 7) tests three ids. It lets one query serve several sections
  // and be skipped when none of them is wanted.
  auto any = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i <= to; ++i) {
      if (wanted(sectionIDs()[i])) return true;
    }
    return false;
  };
  // A section asked for by name passes several of the "has data" tests below, so the reader gets
  // an empty table where the full report would leave it out.
  const bool named = !secao.empty();
  const corvanel::reports::ReportFilter& f = req.filter;
  std::vector<Section> out;
  if (wanted("resumo")) out.push_back(summarySection(req, sectorLabel, c.callReports.ReportSummary(f)));
  if (wanted("por-hora")) {
    // The hours are counted in the establishment's zone. All 24 rows are written, those with zero
    // calls too, so the table has the same shape for every period.
    const std::array<std::int64_t, 24> hours = c.callReports.ByHour(f, &req.loc);
    std::vector<Row> rows;
    for (int h = 0; h < 24; ++h) rows.push_back(countRow(corvanel::reports::IntCell(h), hours[static_cast<std::size_t>(h)]));
    out.push_back({"por-hora", "Chamados por hora", {"Hora (0 a 23)", "Chamados"}, StaticRows(std::move(rows))});
  }
  if (wanted("por-setor")) {
    std::vector<Row> rows;
    for (const store::ReportSectorRow& s : c.callReports.BySector(f)) {
      rows.push_back(countRow(corvanel::reports::TextCell(s.Name), s.Total));
    }
    out.push_back({"por-setor", "Chamados por setor", {"Setor", "Chamados"}, StaticRows(std::move(rows))});
  }
  if (wanted("por-mesa")) {
    std::vector<Row> rows;
    for (const store::ReportTableRow& t : c.callReports.ReportByTable(f)) {
      rows.push_back(
          Row{corvanel::reports::TextCell(t.Label), corvanel::reports::IntCell(t.Total), corvanel::reports::DurationCell(t.AvgWaitSeconds)});
    }
    out.push_back({"por-mesa", "Chamados por mesa", {"Mesa", "Chamados", "Espera média"}, StaticRows(std::move(rows))});
  }
  if (wanted("por-funcionario")) {
    std::vector<Row> rows;
    for (const store::ReportStaffRow& s : c.callReports.ReportByStaff(f)) {
      rows.push_back(Row{corvanel::reports::TextCell(s.Name), corvanel::reports::IntCell(s.Acknowledged), corvanel::reports::IntCell(s.Completed),
                         corvanel::reports::DurationCell(s.AvgServiceSeconds)});
    }
    out.push_back({"por-funcionario",
                   "Chamados por funcionário",
                   {"Funcionário", "Assumidos", "Concluídos", "Atendimento médio"},
                   StaticRows(std::move(rows))});
  }
  // The three sections share this one breakdown, read once even when all of them are wanted.
  if (any(5, 7)) {
    const store::ReportBreakdown b = c.callReports.ReportBreakdown(f, req.loc);
    if (wanted("por-dia")) {
      std::vector<Row> rows;
      for (const store::ReportCountRow& d : b.Days) {
        Cell day = corvanel::reports::TextCell(d.Label);
        // The label must be exactly a year-month-day date to become a date cell. The trailing %c
        // catches leftovers: "2024-03-05" gives 3 matches and passes, while "2024-3-005" is also
        // 10 characters long but leaves a "5", gives 4 and stays text.
        unsigned y = 0, m = 0, dd = 0;
        char tail = 0;
        if (d.Label.size() == 10 && std::sscanf(d.Label.c_str(), "%4u-%2u-%2u%c", &y, &m, &dd, &tail) == 3) {
          const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(y)}, std::chrono::month{m},
                                                std::chrono::day{dd}};
          // Matching digits are not yet a real date: "2024-02-30" parses but fails here, and the
          // row keeps its text label.
          if (ymd.ok()) {
            // Starts from an empty cell so that nothing of the text cell set above remains beside
            // the date.
            day = Cell{};
            day.Kind = corvanel::reports::CellKind::Date;
            day.Time = std::chrono::sys_days{ymd};
          }
        }
        rows.push_back(countRow(std::move(day), d.Total));
      }
      out.push_back({"por-dia", "Chamados por dia", {"Dia operacional", "Chamados"}, StaticRows(std::move(rows))});
    }
    if (wanted("por-dia-semana")) {
      std::vector<Row> rows;
      // Goes by index, so all seven weekdays appear in a fixed order; the index into Weekdays and
      // the one given to WeekdayName have to mean the same day.
      for (int d = 0; d < 7; ++d) {
        rows.push_back(countRow(corvanel::reports::TextCell(corvanel::reports::WeekdayName(d)), b.Weekdays[static_cast<std::size_t>(d)]));
      }
      out.push_back(
          {"por-dia-semana", "Chamados por dia da semana", {"Dia da semana", "Chamados"}, StaticRows(std::move(rows))});
    }
    if (wanted("por-botao")) {
      std::vector<Row> rows;
      for (const store::ReportCountRow& d : b.Buttons) rows.push_back(countRow(corvanel::reports::TextCell(d.Label), d.Total));
      out.push_back({"por-botao", "Por botão personalizado", {"Botão", "Chamados"}, StaticRows(std::move(rows))});
    }
  }
  // The range reaches up to the finance ids because loadFinance needs the order report as input,
  // even when only a finance section was asked for.
  if (any(8, 22)) {
    const orderReportView orders = loadOrderReport(c, req.loc, f);
    // In the full report the order sections appear if the data is available and the feature is on
    // or the period has orders. Thus an establishment that has since switched orders off still
    // gets its past ones: OrdersEnabled false with a total of 12 shows them.
    const bool shown = named || (orders.available && (req.settings.OrdersEnabled || orders.summary.Total > 0));
    if (shown) {
      if (wanted("pedidos")) out.push_back(ordersSection(orders));
      // Without the sales view these four sections are skipped even when named; a request for just
      // one of them then reaches the empty check at the end.
      if (orders.sales) {
        const salesReportView& s = *orders.sales;
        if (wanted("vendas-hora"))
          out.push_back(salesSection("vendas-hora", "Vendas por hora", "Hora (0 a 23)", s.Hours));
        if (wanted("vendas-dia-semana")) {
          out.push_back(salesSection("vendas-dia-semana", "Vendas por dia da semana", "Dia da semana", s.Weekdays));
        }
        if (wanted("vendas-dia"))
          out.push_back(salesSection("vendas-dia", "Vendas por dia", "Dia operacional", s.Days));
        if (wanted("itens-vendidos")) out.push_back(soldItemsSection(s.Items));
      }
      if (wanted("itens-pedidos")) out.push_back(topItemsSection(orders.topItems));
      if (wanted("por-estacao")) out.push_back(stationsSection(orders.stations));
      if (wanted("por-canal") && (named || !orders.channels.empty())) {
        out.push_back(exportChannelsSection(orders.channels));
      }
      // Availability is required here even for a named request, unlike the channels section above,
      // which a name alone is enough to show.
      if (wanted("pedidos-equipe") && orders.staffOrdersAvailable) {
        out.push_back(exportStaffOrdersSection(orders.staffOrderRows));
      }
    }
    // Stands outside the `shown` block on purpose: finance sections depend on finance data, so
    // they can appear in a full report whose order sections are hidden.
    if (any(17, 22)) {
      const std::optional<financeView> fin = loadFinance(c, f, orders);
      // A missing finance view leaves out all six sections, named or not; a view without data is
      // still written when its section was named.
      if (fin && (named || fin->HasData)) {
        if (wanted("financeiro")) out.push_back(exportFinanceSection(*fin));
        if (wanted("recebido-forma")) out.push_back(exportFinanceMethodsSection(*fin));
        if (wanted("gorjetas-funcionario")) out.push_back(exportFinanceTipsSection(*fin));
        if (wanted("descontos")) out.push_back(exportFinanceDiscountsSection(*fin));
        if (wanted("estornos")) out.push_back(exportFinanceVoidsSection(*fin, &req.loc));
        if (wanted("contas-nao-pagas")) out.push_back(exportFinanceUnpaidSection(*fin, &req.loc));
      }
    }
  }
  if (wanted("chamados")) {
    // The reader below runs after this function has returned, so it holds the filter by value and
    // the store by reference. The store must therefore outlive the export; the context `c` itself
    // is not captured.
    store::ReportStore& calls = c.callReports;
    const corvanel::reports::ReportFilter filter = f;
    out.push_back(exportCallsSection(req, [&calls, filter](const std::optional<store::CallHistoryCursor>& cursor,
                                                           std::int64_t limit, store::CallHistoryCells& into) {
      calls.CallHistoryCellsAfter(filter, cursor, limit, into);
    }));
  }
  // Reached only with a named section: an id outside the table, or one whose data is unavailable.
  // The full report has at least the summary. Callers can thus rely on a non-empty result.
  if (out.empty()) throw unmatchedSection();
  return out;
}

// The seven cells follow the headings in exportActivitySection, which also passes 7 as the width
// of its limit notice; change the three together.
Row exportActivityRow(const timezone::Zone& zone, const audit::Entry& e) {
  return Row{corvanel::reports::IntCell(e.ID),
             corvanel::reports::TextCell(e.UserName),
             corvanel::reports::TextCell(e.Action),
             corvanel::reports::TextCell(e.Target),
             corvanel::reports::TextCell(e.Detail),
             corvanel::reports::TextCell(e.IP),
             corvanel::reports::DateTimeCell(e.CreatedAt, &zone)};
}

// The activity log of the period, newest first, read by keyset in batches
// of 1000 (the first batch read now, so that its failure answers before the
// file begins); for PDF at most maxRows rows and the notice.
Section exportActivitySection(const reportsContext& c, httpd::Request& r, const exportRequest& req) {
  const audit::Filter filter = auditFilter(r, 1, req.filter);
  const std::int64_t est = req.filter.EstablishmentID;
  // Only PDF is capped. For other formats the limit is the largest 64-bit value, which `written`
  // does not reach, and the code avoids computing limit + 1 with it because that would overflow.
  const std::int64_t limit = req.pdf ? req.maxRows : std::numeric_limits<std::int64_t>::max();
  // Held through a shared pointer so that copies of the stream function share the one batch
  // instead of each copying its rows.
  auto first = std::make_shared<const std::vector<audit::Entry>>(
      c.audit.ListAuditAfter(est, filter, std::nullopt, req.pdf ? std::min(kBatch, limit + 1) : kBatch));
  store::AuditStore& store = c.audit;
  return {"atividade",
          "Atividade",
          {"ID", "Usuário", "Ação", "Alvo", "Detalhe", "IP", "Data"},
          [&store, est, filter, first, limit, req](const corvanel::reports::RowSink& sink) {
            // Works on a copy because the loop overwrites `batch`, while the shared first batch is
            // const and stays as it was read.
            std::vector<audit::Entry> batch = *first;
            std::int64_t written = 0;
            // Must equal the size asked for in the first read above. If it were larger, a full
            // first batch would look short and the export would stop after it.
            std::int64_t asked = req.pdf ? std::min(kBatch, limit + 1) : kBatch;
            for (;;) {
              for (const audit::Entry& e : batch) {
                // Tested before writing, so the notice appears only when a further row really
                // exists. With exactly 20000 entries in a PDF, the read after the last one asks
                // for 1 row, gets none, and the loop ends without a notice.
                if (written == limit) {
                  sink(exportLimitNotice(req, 7));
                  return;
                }
                sink(exportActivityRow(req.loc, e));
                ++written;
              }
              // A short batch means nothing is left, which saves a further read. Past this line
              // the batch has at least one row, since `asked` is never below 1, so back() is
              // valid.
              if (static_cast<std::int64_t>(batch.size()) < asked) return;
              exportCheck(req.cancel);
              if (req.tick) req.tick();
              // Two entries can share a creation time, so the id goes along to tell them apart;
              // the time alone could skip or repeat entries at a batch boundary.
              const store::AuditStore::Cursor cursor{batch.back().CreatedAt, batch.back().ID};
              // Asks for one row beyond what the limit still allows: after 19500 rows of 20000 it
              // asks for 501, the extra one being what triggers the notice.
              asked = req.pdf ? std::min(kBatch, limit - written + 1) : kBatch;
              batch = store.ListAuditAfter(est, filter, cursor, asked);
            }
          }};
}

}  // namespace

Row exportLimitNotice(const exportRequest& req, std::size_t width) {
  // The row has as many cells as the table has columns, all empty but the first, so the notice
  // fits the table's shape. At least one cell is made, which keeps row[0] valid for a width of 0.
  Row row(std::max<std::size_t>(width, 1), corvanel::reports::TextCell(""));
  // The PDF text spells out its figure, while the other one prints maxRows. If the PDF limit set
  // in exportDocumentFor changes, this text has to change with it.
  row[0] = corvanel::reports::TextCell(req.pdf ? "… exportação limitada a 20 000 linhas"
                                     : fmt::format("…exportação limitada a {} linhas", req.maxRows));
  return row;
}

namespace {

// Runs the history in keyset batches from `read`: each call, at most
// req.maxRows of them, goes to `call` with its batch; `notice` runs when
// more exist. One row beyond the limit tells whether the notice is due.
template <class OnCall, class OnNotice>
void eachHistoryCall(const exportRequest& req, const callHistoryBatch& read, OnCall&& call, OnNotice&& notice) {
  store::CallHistoryCells batch;  // refilled batch after batch
  std::optional<store::CallHistoryCursor> cursor;
  std::int64_t written = 0;
  for (;;) {
    // Cancellation and progress are handled before every read, the first included, so their
    // interval is one batch and not one row.
    exportCheck(req.cancel);
    if (req.tick) req.tick();
    // With a limit of 100000, the hundredth full batch brings `written` to 100000 and the next
    // read asks for just 1 row: if it comes, the notice runs; if not, the export was complete.
    const std::int64_t asked = std::min(kBatch, req.maxRows - written + 1);
    read(cursor, asked, batch);
    for (const store::CallHistoryCells::Call& c : batch.Calls) {
      if (written == req.maxRows) {
        notice();
        return;
      }
      call(batch, c);
      ++written;
    }
    if (static_cast<std::int64_t>(batch.Calls.size()) < asked) return;
    // Taken from the last row before the next read refills the batch. It needs a non-empty batch,
    // which holds here because `asked` is at least 1 and the batch was not short.
    cursor = store::CallHistoryCursor{batch.Calls.back().CreatedAt, batch.Calls.back().ID};
  }
}

// Hands `row`'s texts to `sink`.
void sinkTexts(const corvanel::reports::TextRowSink& sink, const Row& row) {
  // `texts` holds views into the strings of `owned`. The reserve is required: if `owned` grew
  // while being filled, its strings would move and the earlier views would dangle.
  std::vector<corvanel::reports::CellText> texts;
  std::vector<std::string> owned;
  owned.reserve(row.size());
  for (const Cell& c : row) {
    owned.push_back(corvanel::reports::String(c));
    // The flag is true for text cells only, the same marking the direct text stream gives its
    // columns.
    texts.push_back({owned.back(), c.Kind == corvanel::reports::CellKind::Text});
  }
  sink(texts);
}

}  // namespace

// Offers the same history in two forms, as typed cells and as plain texts, both driven by
// eachHistoryCall so that limit, order and notice agree. Nothing is read until one of the streams
// runs.
Section exportCallsSection(const exportRequest& req, callHistoryBatch read) {
  // Both streams share this reader. Each also keeps its own copy of the request, so neither
  // depends on the caller's objects still being there when it runs.
  auto reader = std::make_shared<const callHistoryBatch>(std::move(read));
  corvanel::reports::RowStream rows = [req, reader](const corvanel::reports::RowSink& sink) {
    const timezone::Zone* z = &req.loc;
    eachHistoryCall(
        req, *reader,
        [&](const store::CallHistoryCells& b, const store::CallHistoryCells::Call& c) {
          // Copies the text out of the batch into the cell, since the batch is refilled by the
          // next read and a cell may be kept longer than that.
          auto text = [&](store::CallHistoryCells::Text t) { return corvanel::reports::TextCell(std::string(b[t])); };
          sink(Row{corvanel::reports::IntCell(c.ID), text(c.TableLabel), text(c.SectorName), text(c.ButtonLabel),
                   corvanel::reports::TextCell(std::string(corvanel::reports::CSVTypeText(b[c.Kind]))),
                   corvanel::reports::TextCell(std::string(corvanel::reports::CSVStatusText(b[c.Status]))),
                   corvanel::reports::DateTimeCell(c.CreatedAt, z), corvanel::reports::DateTimePtrCell(c.AcknowledgedAt, z),
                   corvanel::reports::DateTimePtrCell(c.CompletedAt, z), text(c.AcknowledgedByName), text(c.CompletedByName),
                   corvanel::reports::TextCell(std::string(corvanel::reports::CloseReasonText(b[c.CloseReason])))});
        },
        [&] { sink(exportLimitNotice(req, 12)); });
  };
  // The same rows as texts: the id and the date-times are written into one
  // buffer per row, every other text is a view of the batch.
  corvanel::reports::TextRowStream texts = [req, reader](const corvanel::reports::TextRowSink& sink) {
    const timezone::Zone* z = &req.loc;
    // Declared outside the row callback so that its memory is reused from row to row.
    std::string own;
    eachHistoryCall(
        req, *reader,
        [&](const store::CallHistoryCells& b, const store::CallHistoryCells::Call& c) {
          // own: the id, then the three date-times (empty when absent);
          // at[i] is where part i begins.
          own.clear();
          // Five offsets mark four parts, the last being the end. For id 57 with no
          // acknowledgement or completion, at[0] is 0, at[1] is 2, and at[2], at[3] and at[4] are
          // equal, which makes the last two parts empty.
          std::array<std::size_t, 5> at{};
          // A signed 64-bit number takes at most 20 characters, so the conversion fits and only
          // its end pointer is used.
          char digits[24];
          own.append(digits,
                     static_cast<std::size_t>(std::to_chars(std::begin(digits), std::end(digits), c.ID).ptr - digits));
          at[1] = own.size();
          corvanel::reports::AppendDateTime(own, c.CreatedAt, z);
          at[2] = own.size();
          if (c.AcknowledgedAt) corvanel::reports::AppendDateTime(own, *c.AcknowledgedAt, z);
          at[3] = own.size();
          if (c.CompletedAt) corvanel::reports::AppendDateTime(own, *c.CompletedAt, z);
          at[4] = own.size();
          // Views are taken only once `own` is complete; an earlier one could dangle when a later
          // append moves the buffer.
          auto part = [&](std::size_t i) { return std::string_view(own).substr(at[i], at[i + 1] - at[i]); };
          // Column order must match both the headings below and the cell stream above. The flag is
          // false for the id and the three date-times, the columns that are not free text.
          const std::array<corvanel::reports::CellText, 12> cells{{
              {part(0), false},
              {b[c.TableLabel], true},
              {b[c.SectorName], true},
              {b[c.ButtonLabel], true},
              {corvanel::reports::CSVTypeText(b[c.Kind]), true},
              {corvanel::reports::CSVStatusText(b[c.Status]), true},
              {part(1), false},
              {part(2), false},
              {part(3), false},
              {b[c.AcknowledgedByName], true},
              {b[c.CompletedByName], true},
              {corvanel::reports::CloseReasonText(b[c.CloseReason]), true},
          }};
          // The views are good only during this call: the next row clears `own`, and the next
          // batch replaces the texts. A sink that wants to keep them has to copy.
          sink(cells);
        },
        [&] { sinkTexts(sink, exportLimitNotice(req, 12)); });
  };
  return {"chamados",
          "Histórico de chamados",
          {"ID", "Mesa", "Setor", "Botão", "Tipo", "Estado", "Criado em", "Assumido em", "Concluído em", "Assumido por",
           "Concluído por", "Motivo"},
          std::move(rows),
          std::move(texts)};
}

// Settles the request first (settings, zone, period, filter), then the headings, then the
// sections, as each step uses the one before. Summary figures and the first activity batch are
// read here, so their failures surface before any output; later batches are read while the
// document is written.
exportDocument exportDocumentFor(const reportsContext& c, httpd::Request& r, std::string_view format,
                                 exportTick tick) {
  const store::User* user = auth::User(r);
  exportRequest req;
  req.cancel = r.cancel;
  req.tick = std::move(tick);
  req.pdf = format == "pdf";
  // The limit applies to the call history in every format; the activity log uses it for PDF only.
  req.maxRows = req.pdf ? 20000 : 100000;
  req.settings = c.establishments.Settings(user->EstablishmentID);
  // An unknown zone stops the export, because every date, hour and day limit after this point is
  // computed in it.
  const std::optional<timezone::Zone> zone = timezone::Zone::Load(req.settings.Timezone);
  if (!zone) throw std::runtime_error("load time zone: unknown zone " + req.settings.Timezone);
  req.loc = *zone;
  const httpd::Values& q = r.Query();
  req.kind = q.Get("periodo").empty() ? "7d" : std::string(q.Get("periodo"));
  // A stored hour outside 0 to 23 counts as midnight: 24 becomes 0, 5 stays 5. The result is
  // handed to queryVirada together with the request.
  const int dayStart = req.settings.DayStartHour >= 0 && req.settings.DayStartHour <= 23
                           ? static_cast<int>(req.settings.DayStartHour)
                           : 0;
  req.virada = queryVirada(r, dayStart);
  // Read once and reused, so the period's end, the summary's "Gerado em" and the document's stamp
  // all stem from the same instant.
  req.now = c.core.Env().now();
  const corvanel::reports::PeriodResult period =
      corvanel::reports::OperationalPeriod(req.kind, q.Get("de"), q.Get("ate"), &req.loc, req.virada, req.now);
  req.label = period.Label;
  // Replaces the whole filter, so establishment, sector and late limit have to be set after it.
  // The establishment comes from the signed-in user and not from the query, which keeps the export
  // within that user's own data.
  req.filter = period.Filter;
  req.filter.EstablishmentID = user->EstablishmentID;
  req.filter.SectorID = querySector(r);
  // Limits the value to the range of int before the cast: a negative setting becomes 0 and an
  // oversized one INT_MAX, instead of wrapping.
  req.filter.LateMinutes = static_cast<int>(std::clamp<std::int64_t>(req.settings.LateMinutes, 0, INT_MAX));

  exportDocument doc;
  // The end is exclusive, so the last day covered is the one before it: an end of 01/03/2024 04:00
  // gives 29/02/2024. Going through sys_days makes the subtraction cross months and years
  // correctly.
  const std::chrono::year_month_day last =
      std::chrono::sys_days{localDate(req.filter.To, req.loc)} - std::chrono::days{1};
  if (req.kind == "completo") {
    doc.Period = req.label + " · até " + minuteText(req.filter.To, req.loc);
    doc.Dates = "completo-ate-" + dateDigits(last);
  } else {
    doc.Period = req.label + " · " + minuteText(req.filter.From, req.loc) + " a " + minuteText(req.filter.To, req.loc);
    // A week from 01/03/2024 up to, but not including, 08/03/2024 gives "20240301-20240307".
    doc.Dates = dateDigits(localDate(req.filter.From, req.loc)) + "-" + dateDigits(last);
  }
  doc.Generated = secondText(req.now, req.loc);
  doc.AuditDetail = "Período: " + doc.Period;
  const std::string sectorLabel = exportSectorLabel(c, req);
  if (req.filter.SectorID) doc.AuditDetail += " · Setor: " + sectorLabel;

  // The activity log is a document of its own: "secao" is not looked at, and the file has this
  // single section.
  if (q.Get("tipo") == "atividade") {
    doc.Sections.push_back(exportActivitySection(c, r, req));
    doc.Base = "atividade";
    doc.Single = true;
    // The audit text records that a filter was used but not its value, so what the user typed does
    // not get into it.
    if (!q.Get("acao").empty()) doc.AuditDetail += " · Filtro de ação: sim";
    if (!q.Get("usuario").empty()) doc.AuditDetail += " · Filtro de usuário: sim";
  } else {
    // "todas" and a missing value mean the same, the full report; from here on an empty string
    // stands for both.
    std::string secao(q.Get("secao"));
    if (secao == "todas") secao.clear();
    // Throws rather than return an empty list, which is what makes front() below valid.
    doc.Sections = exportReportSections(c, req, secao, sectorLabel);
    // The section id comes from the table, never from the query's text.
    doc.Base = secao.empty() ? "relatorio" : doc.Sections.front().ID;
    doc.Single = !secao.empty();
  }
  // Only PDF carries the establishment's name as its title, so other formats skip this lookup. A
  // failure here ends the export as an internal error, unlike the sector's name, which falls back
  // to a fixed text.
  if (req.pdf) {
    try {
      doc.Title = c.establishments.Establishment(user->EstablishmentID).Name;
    } catch (const std::exception& e) {
      throw InternalError(e);
    }
  }
  return doc;
}

}  // namespace corvanel::web::reports
