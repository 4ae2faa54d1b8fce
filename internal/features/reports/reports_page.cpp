// GET /admin/relatorios: the reports page with its three tabs, and `today`,
// the dashboard's call summary of the current operational day.

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/middleware.h"
#include "bills/bills.h"
#include "env/env.h"
#include "features/reports/reports.h"
#include "features/reports/reports_internal.h"
#include "reports/period.h"
#include "reports/vocabulary.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/request_facts.h"
#include "web/views/format.h"

namespace corvanel::web::reports {

namespace {

// The whole base-10 number of the text (an optional "-" and digits only),
// or nothing.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
  // from_chars takes no leading space or "+", and it stops at the first character that is not a
  // digit. "12a" is therefore refused because the end is not reached, and "99999999999999999999"
  // because it does not fit in 64 bits.
  std::int64_t n = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

int queryVirada(httpd::Request& r, std::optional<int> fallback) {
  const std::string_view v = r.Query().Get("virada");
  // The fallback stands in for an absent value, not for a bad one: with a fallback of 6, an empty
  // "virada" gives 6 but "25" gives 0. Without a fallback, an empty value fails wholeNumber and
  // also gives 0.
  if (v.empty() && fallback) return *fallback;
  const std::optional<std::int64_t> n = wholeNumber(v);
  // The range is checked on the 64-bit number, before the cast, so a huge value cannot wrap into a
  // valid hour.
  if (!n || *n < 0 || *n > 23) return 0;
  return static_cast<int>(*n);
}

audit::Filter auditFilter(httpd::Request& r, std::int64_t page, const corvanel::reports::ReportFilter& filter) {
  audit::Filter f;
  // The text is passed on exactly as typed. Unlike the user below, it is not checked against the
  // known actions.
  f.Action = std::string(r.Query().Get("acao"));
  f.From = filter.From;
  f.To = filter.To;
  // queryPage lets through pages far above the int range, so the page is capped before the
  // narrowing cast. Values below 1 become 1 for callers that did not go through queryPage.
  f.Page = page > INT_MAX ? INT_MAX : page < 1 ? 1 : static_cast<int>(page);
  // An empty value leaves UserID unset, which means no user filter. Text such as "abc" or "0" is
  // stored as -1 instead of being dropped, so a mistyped user does not widen the list to everyone.
  if (const std::string_view u = r.Query().Get("usuario"); !u.empty()) {
    const std::optional<std::int64_t> n = wholeNumber(u);
    f.UserID = n && *n >= 1 ? *n : -1;
  }
  return f;
}

namespace {

using nlohmann::json;

// Rows per page, used for the history query, its offset and the "next" links of both lists. The
// audit filter carries a page number but no size, so the activity tab's "next" link relies on the
// audit store using the same size.
constexpr std::int64_t kPageSize = 50;
// The text names the 7-day fallback that reportsPage applies, so the two have to change together.
constexpr const char* kPeriodError = "Período inválido. Exibindo os últimos 7 dias.";

// Counts reach the template as text, so the view data below holds strings where one might expect
// JSON numbers.
std::string num(std::int64_t n) { return std::to_string(n); }

// "1 conta" / "2 contas": the singular exactly when the count is 1.
std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  return num(n) + " " + std::string(n == 1 ? one : many);
}

// An absent percentage gives an empty string, which stays distinct from a real 0%.
std::string percentText(std::optional<double> p, int places) { return p ? views::Decimal(*p, places) + "%" : ""; }

// Encode does the escaping of the values, so callers add them raw and must not encode them
// beforehand.
std::string withQuery(std::string_view path, const httpd::Values& q) { return std::string(path) + "?" + q.Encode(); }

// What the query asked for, read into numbers and fixed choices.
struct reportQuery {
  std::string kind;  // effective period kind
  // Both are as typed, and are emptied when the period is rejected.
  std::string from, to;
  // Empty while the period was accepted. pageLink also uses it as the sign that the request's own
  // period must not be carried on.
  std::string error;
  int virada = 0;
  // Absent when no sector is chosen; the links then leave "setor" out.
  std::optional<std::int64_t> sector;
  std::int64_t page = 1;
  std::string tab;  // "resumo", "financeiro" or "atividade"
};

// The page of "pagina": 1 unless it is a whole number of at least 1 whose
// offset (page × 50) fits in 64 bits.
std::int64_t queryPage(httpd::Request& r) {
  const std::optional<std::int64_t> n = wholeNumber(r.Query().Get("pagina"));
  // The limit is 9223372036854775807 / 50 = 184467440737095516. Up to there page × 50, used for
  // the offset and the "next" test, cannot overflow. A page past the end of the list is still
  // accepted here.
  if (!n || *n < 1 || *n > INT64_MAX / kPageSize) return 1;
  return *n;
}

std::string queryTab(httpd::Request& r) {
  // Anything unknown, including an empty value, becomes the summary tab. Later code can therefore
  // compare q.tab with the three names and needs no fourth case.
  const std::string_view aba = r.Query().Get("aba");
  if (aba == "atividade") return "atividade";
  if (aba == "financeiro") return "financeiro";
  return "resumo";
}

// The parameters every link of the page shares: period, day start and sector.
httpd::Values baseParams(const reportQuery& q) {
  httpd::Values v;
  v.Add("periodo", q.kind);
  // The hour is written even when it is 0, because a link without "virada" would fall back to the
  // establishment's stored hour and could show a different period.
  v.Add("virada", num(q.virada));
  // Empty dates are left out, so a preset such as "7d" gives a link without "de" and "ate", and so
  // does a period that was rejected.
  if (!q.from.empty()) v.Add("de", q.from);
  if (!q.to.empty()) v.Add("ate", q.to);
  if (q.sector) v.Add("setor", num(*q.sector));
  return v;
}

// "/admin/relatorios?" with the request's own parameters and `pagina` set to
// `page`. After a rejected period the link carries the period shown (7d,
// without dates), and a sector the effective sector.
std::string pageLink(httpd::Request& r, const reportQuery& q, std::int64_t page) {
  // Starting from a copy of the request's query keeps the tab and the activity filters while
  // paging. baseParams would lose them.
  httpd::Values v = r.Query();
  // Without this the next page would repeat the rejected period and show the error again. The
  // dates go as well, since they belonged to that period.
  if (!q.error.empty()) {
    v.Set("periodo", q.kind);
    v.Del("de");
    v.Del("ate");
  }
  // The sector is rewritten where the request had one, and is not added to a link that came
  // without it.
  if (q.sector && v.Has("setor")) v.Set("setor", num(*q.sector));
  // Set replaces the old page number, where Add would leave two values under the same key.
  v.Set("pagina", num(page));
  return withQuery("/admin/relatorios", v);
}

}  // namespace

std::vector<reportExportLink> reportExportLinks(httpd::Request& r, const std::string& kind, const std::string& from,
                                                const std::string& to, int virada, std::optional<std::int64_t> sector,
                                                bool activity, bool soldItems, bool finance) {
  // This borrows reportQuery just to feed baseParams, so the export links name the period, hour
  // and sector in the same way as the tab links. The error, page and tab keep their defaults,
  // which baseParams does not read.
  reportQuery q{.kind = kind, .from = from, .to = to, .virada = virada, .sector = sector};
  const httpd::Values base = baseParams(q);
  auto link = [](const char* ext, const httpd::Values& v) {
    return withQuery(std::string("/admin/relatorios/export.") + ext, v);
  };
  std::vector<reportExportLink> out;
  // The activity tab has its own three files and returns early, so the report and section links
  // below are not offered there.
  if (activity) {
    httpd::Values v = base;
    v.Add("tipo", "atividade");
    // The filters are copied from the request as typed, not from the parsed audit filter, so
    // reading "usuario" and "acao" again is left to the export.
    if (const std::string_view u = r.Query().Get("usuario"); !u.empty()) v.Add("usuario", std::string(u));
    if (const std::string_view a = r.Query().Get("acao"); !a.empty()) v.Add("acao", std::string(a));
    out.push_back({"Atividade em CSV", link("csv", v)});
    out.push_back({"Atividade em XLSX", link("xlsx", v)});
    out.push_back({"Atividade em PDF", link("pdf", v)});
    return out;
  }
  // A link without "tipo" or "secao" stands for the whole report. The section links differ from it
  // by that one added key.
  out.push_back({"Relatório completo em CSV", link("csv", base)});
  out.push_back({"Relatório completo em XLSX", link("xlsx", base)});
  out.push_back({"Relatório completo em PDF", link("pdf", base)});
  auto section = [&](const char* label, const char* id) {
    // Each link starts from a fresh copy of the base, so one section's "secao" does not carry over
    // into the next link.
    httpd::Values v = base;
    v.Add("secao", id);
    out.push_back({label, link("csv", v)});
  };
  // The tab decides which single sections are offered. The finance tab lists three, the other case
  // the call history and, when there are sales to show, the sold items.
  if (finance) {
    section("Só o resumo financeiro (CSV)", "financeiro");
    section("Só o recebido por forma de pagamento (CSV)", "recebido-forma");
    section("Só a taxa e a gorjeta por funcionário (CSV)", "gorjetas-funcionario");
  } else {
    section("Só o histórico de chamados (CSV)", "chamados");
    if (soldItems) section("Só os itens vendidos (CSV)", "itens-vendidos");
  }
  return out;
}

namespace {

json summaryData(const store::ReportSummary& s, std::int64_t lateMinutes) {
  // The late limit comes from the caller's filter, the one the store used for WithinLatePercent,
  // so the minutes shown and the percentage describe the same rule. Without a percentage the text
  // is "Sem dados", not 0%.
  return json{{"Total", num(s.Total)},
              {"Waiter", num(s.Waiter)},
              {"Bill", num(s.Bill)},
              {"Open", num(s.Open)},
              {"Completed", num(s.Completed)},
              {"AvgWait", views::Duration(s.AvgWaitSeconds)},
              {"AvgService", views::Duration(s.AvgServiceSeconds)},
              {"P90Wait", views::Duration(s.P90WaitSeconds)},
              {"MaxWait", views::Duration(s.MaxWaitSeconds)},
              {"LateMinutes", num(lateMinutes)},
              {"WithinLate", s.WithinLatePercent ? percentText(s.WithinLatePercent, 1) : "Sem dados"},
              {"Closed", "Encerrados automaticamente: " + num(s.Expired) + " expirados · " + num(s.Released) +
                             " liberados · " + num(s.TableDisabled) + " por mesa desativada · " + num(s.Cancelled) +
                             " cancelados pelo cliente."}};
}

json historyRow(const store::CallHistoryRow& h, const timezone::Zone& zone) {
  // The sector is appended when the call has one and its name is known: label "Mesa 4" with sector
  // "Varanda" gives "Mesa 4 · Varanda".
  std::string table = h.TableLabel;
  if (h.SectorID && !h.SectorName.empty()) table += " · " + h.SectorName;
  // A custom button shows its own label. If that label is empty, the name of the call type is
  // used, so the column does not stay blank.
  const std::string type = h.Kind == "custom" && !h.ButtonLabel.empty() ? h.ButtonLabel : views::CallType(h.Type);
  // A close reason takes precedence over the stored status: such a call reads "Encerrado", and the
  // reason column says why.
  return json{{"Table", table},
              {"Type", type},
              {"Status", h.CloseReason ? "Encerrado" : views::CallStatus(h.Status)},
              {"Reason", corvanel::reports::CloseReason(h.CloseReason)},
              {"Created", views::ReportTime(h.CreatedAt, zone)},
              {"Acknowledged", views::ReportTime(h.AcknowledgedAt, zone)},
              {"AcknowledgedBy", h.AcknowledgedByName},
              {"Completed", views::ReportTime(h.CompletedAt, zone)},
              {"CompletedBy", h.CompletedByName},
              {"Wait", views::Duration(h.WaitSeconds)},
              {"Service", views::Duration(h.ServiceSeconds)}};
}

// An absent average shows as a dash, because there was nothing to divide by. A real average of
// zero still prints as money.
std::string ticketText(std::optional<std::int64_t> cents) { return cents ? views::Money(*cents) : "—"; }

// Shared by the hour, weekday and day tables, whose rows have the same shape. Label is already
// display text, so Hour, Weekday and Date are not needed here.
json salesRows(const std::vector<salesReportRow>& rows) {
  json out = json::array();
  for (const salesReportRow& row : rows) {
    out.push_back({{"Label", row.Label},
                   {"Orders", num(row.Orders)},
                   {"Revenue", views::Money(row.RevenueCents)},
                   {"Ticket", ticketText(row.TicketCents)}});
  }
  return out;
}

json salesData(const salesReportView& s) {
  json items = json::array();
  // The rows keep the order of the view. The cumulative share is a running figure, so sorting them
  // differently here would make that column meaningless.
  for (const soldItemView& i : s.Items) {
    // An item since removed from the menu stays in the list with a note after its name, so its
    // past revenue remains accounted for.
    items.push_back({{"Name", i.Removed ? i.Name + " (excluído do cardápio)" : i.Name},
                     {"Category", i.Category},
                     {"Quantity", num(i.Quantity)},
                     {"Orders", num(i.Orders)},
                     {"Revenue", views::Money(i.RevenueCents)},
                     {"Share", views::Decimal(i.SharePercent, 2) + "%"},
                     {"Cumulative", views::Decimal(i.CumulativePercent, 2) + "%"},
                     {"Class", i.ABC.Class}});
  }
  json classes = json::array();
  for (const abcClassView& k : s.Classes) {
    // Each class becomes one finished sentence, with its share rounded to one decimal, while the
    // item rows show two.
    classes.push_back({{"Text", "Classe " + k.Class + ": " + num(k.Items) + " pratos, " + views::Money(k.RevenueCents) +
                                    " (" + views::Decimal(k.SharePercent, 1) + "%)"}});
  }
  // The two counts choose singular or plural separately. With 1 billed and 3 estimated visits the
  // text has "1 veio de conta fechada" and "3 foram estimadas".
  std::string visits = "Visitas deste período: " + num(s.BillVisits) + " " +
                       (s.BillVisits == 1 ? "veio de conta fechada" : "vieram de contas fechadas") +
                       " (a conta fechada é a visita) e " + num(s.EstimatedVisits) + " " +
                       (s.EstimatedVisits == 1 ? "foi estimada" : "foram estimadas") + ".";
  // This stays empty when there are no visits or when both kinds occur. The two conditions below
  // exclude each other, so at most one sentence is set.
  std::string allVisits;
  if (s.BillVisits == 0 && s.EstimatedVisits > 0) allVisits = "Neste período todas as visitas são estimativa.";
  if (s.BillVisits > 0 && s.EstimatedVisits == 0)
    allVisits = "Neste período todas as visitas vieram de contas fechadas.";
  return json{{"Ticket", ticketText(s.TicketCents)},
              {"Visits", num(s.Visits)},
              {"VisitTicket", ticketText(s.VisitTicketCents)},
              {"VisitRule", visits},
              {"VisitGapMinutes", num(s.VisitGapMinutes)},
              {"AllVisits", allVisits},
              {"ActiveHours", salesRows(s.ActiveHours)},
              {"Weekdays", salesRows(s.Weekdays)},
              {"Days", salesRows(s.Days)},
              {"Items", std::move(items)},
              {"Classes", std::move(classes)}};
}

// DeliveredCents is 0 for a person with nothing delivered, so that column prints a zero amount
// instead of a dash.
json staffOrdersData(const std::vector<staffOrderRow>& rows) {
  json out = json::array();
  for (const staffOrderRow& s : rows) {
    out.push_back({{"Name", s.Name},
                   {"Orders", num(s.Orders)},
                   {"Delivered", num(s.Delivered)},
                   {"Cancelled", num(s.Cancelled)},
                   {"Open", num(s.Open)},
                   {"DeliveredValue", views::Money(s.DeliveredCents)}});
  }
  return out;
}

json financeData(const financeView& f, const timezone::Zone& zone) {
  // The five lists are built first and moved into the result at the end. They must not be read
  // after that return expression has taken them.
  json methods = json::array();
  for (const financeMethodView& m : f.Methods) {
    methods.push_back({{"Label", m.Label},
                       {"Payments", num(m.Payments)},
                       {"Amount", views::Money(m.AmountCents)},
                       {"Tip", views::Money(m.TipCents)},
                       {"Total", views::Money(m.TotalCents)}});
  }
  json staff = json::array();
  for (const financeStaffView& s : f.Staff) {
    staff.push_back({{"Name", s.Name},
                     {"Payments", num(s.Payments)},
                     {"Amount", views::Money(s.AmountCents)},
                     {"Tip", views::Money(s.TipCents)},
                     {"Service", views::Money(s.ServiceCents)},
                     {"Total", views::Money(s.TotalCents)}});
  }
  json discounts = json::array();
  for (const store::FinanceDiscountRow& d : f.Discounts) {
    discounts.push_back({{"Name", d.Name}, {"Bills", num(d.Bills)}, {"Discount", views::Money(d.DiscountCents)}});
  }
  json voids = json::array();
  for (const financeVoidView& v : f.Voids) {
    // Both times are shown in the establishment's zone. The void and the original receipt are
    // separate moments, each with its own person.
    voids.push_back({{"VoidedAt", views::ReportTime(v.VoidedAt, zone)},
                     {"Table", v.TableLabel},
                     {"Method", v.Label},
                     {"Amount", views::Money(v.AmountCents)},
                     {"Tip", views::Money(v.TipCents)},
                     {"ReceivedAt", views::ReportTime(v.ReceivedAt, zone)},
                     {"ReceivedBy", v.ReceivedByName},
                     {"VoidedBy", v.VoidedByName},
                     {"Reason", v.Reason}});
  }
  json unpaid = json::array();
  for (const financeUnpaidView& u : f.UnpaidRows) {
    unpaid.push_back({{"ClosedAt", views::ReportTime(u.ClosedAt, zone)},
                      {"Status", u.StatusLabel},
                      {"Table", u.TableLabel},
                      {"OpenedAt", views::ReportTime(u.OpenedAt, zone)},
                      {"People", num(u.People)},
                      {"Total", views::Money(u.TotalCents)},
                      {"Paid", views::Money(u.PaidCents)},
                      {"Unpaid", views::Money(u.UnpaidCents)},
                      {"ClosedBy", u.ClosedByName.empty() ? "—" : u.ClosedByName},
                      {"Reason", u.Reason}});
  }
  const store::FinanceBills& b = f.Bills;
  const store::FinanceUnpaid& un = f.Unpaid;
  // The view has no field for service plus tips, so the total is formed here. It goes through
  // bills::Sum and is read with Clamped() instead of using plain integer addition.
  corvanel::bills::Sum serviceAndTips(f.StaffTipCents);
  serviceAndTips += b.ServiceCents;
  std::string unpaidEmpty;
  // Bills without any value are left out of the list, and this sentence accounts for them. A count
  // of 1 gives "1 conta sem valor não aparece na lista.", and 0 leaves the text empty.
  if (f.UnpaidEmpty > 0) {
    unpaidEmpty = num(f.UnpaidEmpty) + " " +
                  (f.UnpaidEmpty == 1 ? "conta sem valor não aparece" : "contas sem valor não aparecem") + " na lista.";
  }
  // Two kinds of blank are used. An empty string stands for a line with nothing to report, such as
  // no web bills or no hidden voids, while a dash stands for a figure that is unavailable. Charged
  // and Total come from the same field, as do Received and ReceivedAmount, so each pair has to
  // stay equal.
  return json{
      {"Sold", f.SoldAvailable ? views::Money(f.SoldCents) : "—"},
      {"Charged", views::Money(b.TotalCents)},
      {"Received", views::Money(f.ReceivedAmountCents)},
      {"ReceivedTip", views::Money(f.ReceivedTipCents)},
      {"Methods", std::move(methods)},
      {"Payments", num(f.Payments)},
      {"ReceivedAmount", views::Money(f.ReceivedAmountCents)},
      {"ReceivedTotal", views::Money(f.ReceivedCents)},
      {"Closed", plural(b.Closed, "conta", "contas")},
      {"EmptyBills", f.EmptyBills > 0 ? num(f.EmptyBills) + " sem consumo nem valor" : ""},
      {"Subtotal", views::Money(b.SubtotalCents)},
      {"Discount", views::Money(b.DiscountCents) + " em " + plural(b.WithDiscount, "conta", "contas")},
      {"Service", views::Money(b.ServiceCents) + " em " + plural(b.WithService, "conta", "contas")},
      {"Couvert", views::Money(b.CouvertCents) + " em " + plural(b.WithCouvert, "conta", "contas") + " (" +
                      plural(b.CouvertPeople, "pessoa", "pessoas") + ")"},
      {"Delivery",
       b.WebBills > 0 ? views::Money(b.DeliveryCents) + " em " + plural(b.WebBills, "pedido", "pedidos") : ""},
      {"Total", views::Money(b.TotalCents)},
      {"TicketBill", ticketText(f.TicketBillCents)},
      {"TicketPerson", ticketText(f.TicketPersonCents)},
      {"TicketRule", "O ticket por conta divide o cobrado pelas " + plural(b.Charged, "conta", "contas") +
                         " com consumo. O ticket por pessoa considera só as " +
                         plural(b.PartyBills, "conta", "contas") + " com 2 ou mais pessoas (" +
                         plural(b.PartyPeople, "pessoa", "pessoas") + ")."},
      {"SingleRule", "Toda conta começa com 1 pessoa, e o sistema não sabe se esse número foi informado; por isso " +
                         plural(f.SingleBills, "conta", "contas") + " com 1 pessoa ficam fora do ticket por pessoa."},
      {"Staff", std::move(staff)},
      {"ServiceUnassigned", f.ServiceUnassignedCents != 0 ? views::Money(f.ServiceUnassignedCents) : ""},
      {"StaffTip", views::Money(f.StaffTipCents)},
      {"StaffService", views::Money(b.ServiceCents)},
      {"StaffTotal", views::Money(serviceAndTips.Clamped())},
      {"Discounts", std::move(discounts)},
      {"VoidLine", plural(f.VoidCount, "pagamento estornado", "pagamentos estornados") + " no período, no valor de " +
                       views::Money(f.VoidCents) +
                       " (com gorjetas), pela data do estorno. Pagamento estornado não entra no recebido."},
      {"Voids", std::move(voids)},
      {"VoidsHidden", f.VoidsHidden > 0 ? num(f.VoidsHidden) : ""},
      {"UnpaidLine", "Contas encerradas sem fechar, pela data de encerramento: " +
                         plural(un.Cancelled, "conta cancelada", "contas canceladas") + " (" +
                         views::Money(un.CancelledCents) + ") e " +
                         plural(un.Expired, "conta expirada", "contas expiradas") + " (" +
                         views::Money(un.ExpiredTotalCents) + ", " + views::Money(un.ExpiredPaidCents) + " pagos e " +
                         views::Money(un.ExpiredUnpaidCents) + " sem pagar)."},
      {"UnpaidEmpty", unpaidEmpty},
      {"Unpaid", std::move(unpaid)},
      {"UnpaidHidden", f.UnpaidHidden > 0 ? num(f.UnpaidHidden) : ""}};
}

// The four top-level keys built here are taken apart again by reportsPage, which stores them under
// its own Order names. Renaming one means changing both places.
json ordersData(const orderReportView& o) {
  const store::OrderReportSummary& s = o.summary;
  json stations = json::array();
  for (const store::OrderReportStationRow& st : o.stations) {
    stations.push_back({{"Name", st.Name}, {"Items", num(st.Items)}, {"AvgPrep", views::Duration(st.AvgPrepSeconds)}});
  }
  json top = json::array();
  for (const store::OrderReportItemRow& i : o.topItems) {
    top.push_back({{"Name", i.Name},
                   {"Quantity", num(i.Quantity)},
                   {"Orders", num(i.Orders)},
                   {"Revenue", views::Money(i.RevenueCents)}});
  }
  json channels = json::array();
  for (const store::OrderChannelRow& ch : o.channels) {
    // The label comes from the store's own function for the row. The delivery fee shows a dash
    // when it is 0, while revenue prints as money even then.
    channels.push_back({{"Label", store::Label(ch)},
                        {"Orders", num(ch.Orders)},
                        {"Delivered", num(ch.Delivered)},
                        {"Cancelled", num(ch.Cancelled)},
                        {"Open", num(ch.Open)},
                        {"Revenue", views::Money(ch.RevenueCents)},
                        {"DeliveryFee", ch.DeliveryFeeCents != 0 ? views::Money(ch.DeliveryFeeCents) : "—"}});
  }
  // The cancelled-items amount is left empty unless it is above 0; the other amount, revenue, is
  // printed in each case.
  return json{{"Summary",
               {{"Total", num(s.Total)},
                {"Delivered", num(s.Delivered)},
                {"Cancelled", num(s.Cancelled)},
                {"Open", num(s.Open)},
                {"Revenue", views::Money(s.RevenueCents)},
                {"CancelledItems", s.CancelledItemCents > 0 ? views::Money(s.CancelledItemCents) : ""},
                {"AvgPrep", views::Duration(s.AvgPrepSeconds)},
                {"AvgDelivery", views::Duration(s.AvgDeliverySeconds)}}},
              {"TopItems", std::move(top)},
              {"Stations", std::move(stations)},
              {"Channels", std::move(channels)}};
}

}  // namespace

// The steps depend on each other: the settings give the zone and default hour, these give the
// period, and the period gives the filter that the report queries share. Data is gathered first
// and turned into JSON afterwards, with rendering as the last step.
void reportsPage(const reportsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // 1. The user, the establishment's settings and zone.
  const store::User* user = auth::User(r);
  // The user is dereferenced directly, so this handler relies on the route's access level having
  // put a signed-in user on the request. The establishment comes from that user and not from the
  // query.
  const std::int64_t est = user->EstablishmentID;
  const store::Settings settings = c.establishments.Settings(est);
  const std::optional<timezone::Zone> loaded = timezone::Zone::Load(settings.Timezone);
  // The period and the displayed times depend on the zone, so an unknown name stops the page here
  // instead of showing figures for the wrong hours.
  if (!loaded) throw std::runtime_error("load time zone: unknown zone " + settings.Timezone);
  const timezone::Zone& zone = *loaded;

  // 2-3. The period; a rejected one falls back to the last 7 days. A stored
  // day start outside 0-23 counts as 0, so the fallback always holds.
  reportQuery q;
  // A missing period means the last 7 days and is not an error. An unknown one is kept as typed
  // and left for OperationalPeriod to reject.
  q.kind = r.Query().Get("periodo").empty() ? "7d" : std::string(r.Query().Get("periodo"));
  q.from = std::string(r.Query().Get("de"));
  q.to = std::string(r.Query().Get("ate"));
  const int dayStart =
      settings.DayStartHour >= 0 && settings.DayStartHour <= 23 ? static_cast<int>(settings.DayStartHour) : 0;
  q.virada = queryVirada(r, dayStart);
  // The clock is read once, so a rejected period and its replacement are measured from the same
  // instant.
  const corvanel::reports::Time now = c.core.Env().now();
  corvanel::reports::PeriodResult period;
  try {
    // Text that cannot be read as a period is reported as invalid_argument. Other exceptions are
    // not caught here and leave the handler.
    period = corvanel::reports::OperationalPeriod(q.kind, q.from, q.to, &zone, q.virada, now);
  } catch (const std::invalid_argument&) {
    period = corvanel::reports::OperationalPeriod("7d", "", "", &zone, q.virada, now);
    // The query is rewritten to match what is shown, because the form, the tab links and the
    // export links are built from q and not from the request.
    q.kind = "7d";
    q.from.clear();
    q.to.clear();
    q.error = kPeriodError;
  }
  q.sector = querySector(r);
  q.page = queryPage(r);
  q.tab = queryTab(r);
  corvanel::reports::ReportFilter filter = period.Filter;
  // The setting is wider than the filter's int, so it is clamped before the cast: -5 becomes 0,
  // and a value above INT_MAX becomes INT_MAX.
  filter.LateMinutes = static_cast<int>(std::clamp<std::int64_t>(settings.LateMinutes, 0, INT_MAX));
  // The period's filter does not know whose data is wanted. Both this and the sector must be set
  // before the first store call below.
  filter.EstablishmentID = est;
  filter.SectorID = q.sector;

  // 4-5. The call figures and one page of the history.
  const store::ReportSummary summary = c.callReports.ReportSummary(filter);
  const std::vector<store::ReportTableRow> tables = c.callReports.ReportByTable(filter);
  const std::vector<store::ReportStaffRow> staff = c.callReports.ReportByStaff(filter);
  // Pages count from 1 and offsets from 0, so page 3 skips 100 rows and asks for rows 101 to 150.
  // The total counts beyond the page and decides the "next" link.
  const auto [history, total] = c.callReports.CallHistory(filter, kPageSize, (q.page - 1) * kPageSize);

  // 6. The bars' maxima and the page links.
  std::int64_t maxTable = 0, maxStaff = 0;
  for (const auto& t : tables) maxTable = std::max(maxTable, t.Total);
  // The staff bars measure acknowledged plus completed calls, so the maximum uses the same sum as
  // the rows further down. A different sum would put the bars out of scale.
  for (const auto& s : staff) maxStaff = std::max(maxStaff, s.Acknowledged + s.Completed);
  const std::string prev = q.page > 1 ? pageLink(r, q, q.page - 1) : "";
  // With 120 rows, page 2 gets a link (100 < 120) and page 3 does not (150 < 120 fails). With
  // exactly 100 rows page 2 is the last, so no empty page is offered.
  std::string next = q.page * kPageSize < total ? pageLink(r, q, q.page + 1) : "";

  // 7. Hours, sectors and the breakdown.
  const std::array<std::int64_t, 24> byHour = c.callReports.ByHour(filter, &zone);
  const std::vector<store::ReportSectorRow> bySector = c.callReports.BySector(filter);
  const std::vector<store::Sector> sectors = c.sectors.Sectors(est);
  const store::ReportBreakdown breakdown = c.callReports.ReportBreakdown(filter, zone);

  // 8. The activity list.
  const bool activity = q.tab == "atividade";
  store::AuditStore::Page audit;
  // The audit trail is read on its own tab only. There "pagina" counts audit pages, so the "next"
  // link made from the call history is replaced.
  if (activity) {
    audit = c.audit.ListAudit(est, auditFilter(r, q.page, filter));
    next = q.page * kPageSize < audit.Total ? pageLink(r, q, q.page + 1) : "";
  }

  // 9. The order report, on every tab.
  const orderReportView orders = loadOrderReport(c, zone, filter);
  // Orders also count as shown when the feature is switched off but the period contains some, so
  // turning it off does not hide past results.
  const bool ordersShown = orders.available && (settings.OrdersEnabled || orders.summary.Total > 0);

  // 10. The finance view, on its tab only.
  const bool finance = q.tab == "financeiro";
  std::optional<financeView> fin;
  if (finance) {
    // The finance view takes the amount sold from the order report, so the orders have to be
    // loaded first and with the same filter.
    fin = loadFinance(c, filter, orders);
    // The finance tab has no paged list. The links prepared from the call history are dropped here
    // and in prevLink.
    next.clear();
  }
  const std::string prevLink = finance ? "" : prev;

  // 11. The export menu.
  const std::vector<reportExportLink> exports =
      reportExportLinks(r, q.kind, q.from, q.to, q.virada, q.sector, activity, ordersShown && orders.sales, finance);

  // 12. The view data.
  json hours = json::array();
  for (int h = 0; h < 24; ++h) {
    // The selected hour is the effective one, so the establishment's stored hour appears chosen
    // when the request names none.
    hours.push_back({{"Value", num(h)}, {"Label", num(h) + "h"}, {"Selected", h == q.virada}});
  }
  json knownActions = json::array();
  for (const corvanel::reports::ActionInfo& a : corvanel::reports::KnownActions()) {
    knownActions.push_back({{"Code", a.Code}, {"Label", a.Label}});
  }
  std::int64_t maxHour = 0;
  // The maximum starts at 0, so a period without calls passes 0 to Bar as both the count and the
  // maximum.
  for (std::int64_t n : byHour) maxHour = std::max(maxHour, n);
  json byHourData = json::array();
  for (int h = 0; h < 24; ++h) {
    // One label for every three bars: 0h, 3h and so on up to 21h. The bars between them get an
    // empty label.
    byHourData.push_back({{"Count", num(byHour[h])},
                          {"Height", num(views::Bar(byHour[h], maxHour))},
                          {"Label", h % 3 == 0 ? num(h) + "h" : ""}});
  }
  json bySectorData = json::array();
  for (const auto& s : bySector) bySectorData.push_back({{"Name", s.Name}, {"Total", num(s.Total)}});
  json sectorChoices = json::array();
  for (const auto& s : sectors) {
    // The optional is tested before it is read, so no option is selected when the request has no
    // sector.
    sectorChoices.push_back({{"ID", num(s.ID)}, {"Name", s.Name}, {"Selected", q.sector && *q.sector == s.ID}});
  }
  json tableRows = json::array();
  for (const auto& t : tables) {
    tableRows.push_back({{"Label", t.Label},
                         {"Total", num(t.Total)},
                         {"AvgWait", views::Duration(t.AvgWaitSeconds)},
                         {"Bar", num(views::Bar(t.Total, maxTable))}});
  }
  json staffRows = json::array();
  for (const auto& s : staff) {
    staffRows.push_back({{"Name", s.Name},
                         {"Acknowledged", num(s.Acknowledged)},
                         {"Completed", num(s.Completed)},
                         {"AvgService", views::Duration(s.AvgServiceSeconds)},
                         {"Bar", num(views::Bar(s.Acknowledged + s.Completed, maxStaff))}});
  }
  json historyRows = json::array();
  for (const auto& h : history) historyRows.push_back(historyRow(h, zone));
  json activityRows = json::array();
  // Off the activity tab nothing was read into this page, and the loop adds no rows.
  for (const audit::Entry& e : audit.Entries) {
    const std::string label = corvanel::reports::ActionLabel(e.Action);
    activityRows.push_back({{"Date", views::ReportTime(e.CreatedAt, zone)},
                            {"User", e.UserName},
                            {"Label", label},
                            {"Code", e.Action},
                            {"ShowCode", label != e.Action},
                            {"Target", e.Target},
                            {"Detail", e.Detail},
                            {"IP", e.IP}});
  }
  json buttons = json::array();
  for (const auto& b : breakdown.Buttons) buttons.push_back({{"Label", b.Label}, {"Total", num(b.Total)}});
  json days = json::array();
  for (const auto& d : breakdown.Days) days.push_back({{"Label", views::DateBR(d.Label)}, {"Total", num(d.Total)}});
  // Sunday comes first, and the position must match the index into breakdown.Weekdays, which is
  // read with the same d below.
  static const char* kShort[7] = {"Dom", "Seg", "Ter", "Qua", "Qui", "Sex", "Sáb"};
  json weekdays = json::array();
  json weekdayCounts = json::array();
  for (int d = 0; d < 7; ++d) {
    weekdays.push_back(kShort[d]);
    weekdayCounts.push_back({{"Name", kShort[d]}, {"Total", num(breakdown.Weekdays[d])}});
  }
  json exportLinks = json::array();
  for (const auto& l : exports) exportLinks.push_back({{"Label", l.Label}, {"URL", l.URL}});
  json tabs = json::array();
  for (const auto& [id, label] :
       {std::pair{"resumo", "Resumo"}, {"financeiro", "Financeiro"}, {"atividade", "Atividade"}}) {
    // Tab links start from the shared parameters and not from the request, so changing tab returns
    // to page 1 and drops the activity filters.
    httpd::Values v = baseParams(q);
    v.Add("aba", id);
    tabs.push_back({{"Label", label}, {"URL", withQuery("/admin/relatorios", v)}, {"Active", q.tab == id}});
  }
  json periods = json::array();
  json periodChoices = json::array();
  for (const auto& [value, label] : {std::pair{"hoje", "Hoje"},
                                     {"7d", "7 dias"},
                                     {"30d", "30 dias"},
                                     {"12m", "12 meses"},
                                     {"completo", "Completo"},
                                     {"custom", "Personalizado"}}) {
    // q.kind is a std::string, so this compares text and not pointers. After a rejected period it
    // marks "7d".
    periods.push_back({{"Value", value}, {"Label", label}, {"Selected", q.kind == value}});
    periodChoices.push_back({{"value", value}, {"label", label}});
  }
  // The period island starts from the effective period, as the form does.
  const std::string datesProps = views::VueProps(
      json{{"kind", q.kind}, {"from", q.from}, {"to", q.to}, {"periods", std::move(periodChoices)}});

  // The lists are moved into this object, so the local arrays must not be used below it. Sections
  // that may be absent are added afterwards.
  json data{
      {"Virada", num(q.virada)},
      {"Hours", std::move(hours)},
      {"LateMinutes", num(filter.LateMinutes)},
      {"Breakdown",
       {{"Buttons", std::move(buttons)}, {"Days", std::move(days)}, {"Weekdays", std::move(weekdayCounts)}}},
      {"Weekdays", std::move(weekdays)},
      {"Activity", std::move(activityRows)},
      {"ActivityTotal", num(audit.Total)},
      {"ActivityEnabled", activity},
      {"AuditUser", std::string(r.Query().Get("usuario"))},
      {"AuditAction", std::string(r.Query().Get("acao"))},
      {"KnownActions", std::move(knownActions)},
      {"ByHour", std::move(byHourData)},
      {"BySector", std::move(bySectorData)},
      {"Sectors", std::move(sectorChoices)},
      {"SectorID", q.sector ? json(num(*q.sector)) : json(nullptr)},
      {"ExportLinks", std::move(exportLinks)},
      {"Error", q.error},
      {"Kind", q.kind},
      {"From", q.from},
      {"To", q.to},
      {"Label", period.Label},
      {"Timezone", settings.Timezone},
      {"Summary", summaryData(summary, filter.LateMinutes)},
      {"Tables", std::move(tableRows)},
      {"Staff", std::move(staffRows)},
      {"History", std::move(historyRows)},
      {"Total", num(total)},
      {"Page", num(q.page)},
      {"Prev", prevLink},
      {"Next", next},
      {"MaxTable", num(maxTable)},
      {"MaxStaff", num(maxStaff)},
      {"Location", zone.Name()},
      {"OrdersEnabled", settings.OrdersEnabled},
      {"StaffOrdersAvailable", ordersShown && orders.staffOrdersAvailable},
      {"Tab", q.tab},
      {"FinanceEnabled", finance},
      {"BillsEnabled", settings.BillsEnabled},
      // The template's choice lists and tab links.
      {"Tabs", std::move(tabs)},
      {"Periods", std::move(periods)},
      {"DatesProps", datesProps},
      {"ShowOrders", settings.OrdersEnabled || orders.summary.Total > 0},
      {"SummaryEnabled", q.tab == "resumo"},
      {"HasChannels", !orders.channels.empty()},
      {"HasPages", !prevLink.empty() || !next.empty()},
      {"PrevURL", prevLink},  // the page links again, under the names the URL filter of hrefs wants
      {"NextURL", next},
  };
  // The parts are moved out one by one, and od is not read again. The keys are filled on each tab,
  // whether or not orders are shown.
  json od = ordersData(orders);
  data["OrderSummary"] = std::move(od["Summary"]);
  data["OrderTopItems"] = std::move(od["TopItems"]);
  data["OrderStations"] = std::move(od["Stations"]);
  data["OrderChannels"] = std::move(od["Channels"]);
  // A null section means there is none for this request, which differs from a section whose lists
  // are empty.
  data["Sales"] = orders.sales ? salesData(*orders.sales) : json(nullptr);
  data["StaffOrders"] = staffOrdersData(orders.staffOrderRows);
  data["Finance"] = fin ? financeData(*fin, zone) : json(nullptr);
  // The status is 200 even after a rejected period, because the page then shows valid figures for
  // the fallback, with the message under Error.
  c.core.render(w, r, 200, "admin/reports", "Relatórios", std::move(data));
}

// The start page shows several cards, so trouble here ends in an empty summary instead of an
// exception. That is why the steps below have separate handlers and early returns.
store::ReportSummary today(const reportsContext& rc, const httpd::Request& r, std::int64_t establishmentID) {
  Core& core = rc.core;
  // Shared by the two store reads. It records the client address and user beside the error text,
  // and leaves the return value to the caller.
  auto fail = [&](const std::exception& e) {
    core.logAt(logging::Level::Error, "Falha no resumo diário",
               {{"error", e.what()}, {"ip", core.clientIP(r)}, {"user_id", requestUserID(r)}});
  };
  const reportsContext* c = nullptr;
  store::Settings settings;
  try {
    c = &rc;
    settings = c->establishments.Settings(establishmentID);
  } catch (const std::exception& e) {
    fail(e);
    return {};
  }
  const std::optional<timezone::Zone> zone = timezone::Zone::Load(settings.Timezone);
  // reportsPage throws on an unknown zone; the card gets an empty summary instead.
  if (!zone) return {};
  const int hour =
      settings.DayStartHour >= 0 && settings.DayStartHour <= 23 ? static_cast<int>(settings.DayStartHour) : 0;
  corvanel::reports::ReportFilter filter;
  try {
    // "hoje" needs no dates and follows the stored day start. With a start of 6, a call at 02:00
    // still belongs to the operational day that began the previous morning.
    filter = corvanel::reports::OperationalPeriod("hoje", "", "", &*zone, hour, core.Env().now()).Filter;
  } catch (const std::exception&) {
    return {};
  }
  // The establishment is the one field set here. The sector and late limit stay as
  // OperationalPeriod left them, unlike on the reports page.
  filter.EstablishmentID = establishmentID;
  try {
    return c->callReports.ReportSummary(filter);
  } catch (const std::exception& e) {
    fail(e);
    return {};
  }
}

}  // namespace corvanel::web::reports
