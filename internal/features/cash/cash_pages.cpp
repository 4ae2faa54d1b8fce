// The cash register pages and forms: the register page (the open shift or
// the opening form, the history, the reopening and options forms), the shift
// report page, and the handlers of every form. A refused form shows the whole
// register page again with the refusal's status and text (cashRefused).

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "bills/bills.h"
#include "env/env.h"
#include "features/bills/bills_web.h"
#include "features/cash/cash_module.h"
#include "features/cash/cash_internal.h"
#include "features/guest/presence.h"
#include "netutil/text.h"
#include "store/areas.h"
#include "store/errors.h"
#include "web/core.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/views/format.h"

namespace corvanel::web::cash {

namespace {

using nlohmann::json;

// The close form's help text of each method.
std::string_view methodHelp(std::string_view method) {
  // The texts are literals with static storage, so the view handed back stays valid after the
  // call. The codes must match those of store::CashMethods for a form input to get its help.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> help{{
      {"cash", "Conte as notas e as moedas da gaveta, com o fundo de troco."},
      {"pix", "Total recebido por Pix no aplicativo do banco."},
      {"debit", "Total do relatório da maquininha no débito."},
      {"credit", "Total do relatório da maquininha no crédito."},
      {"voucher", "Total dos vales recebidos."},
      {"other", "Total das outras formas."},
  }};
  for (const auto& [code, text] : help) {
    if (code == method) return text;
  }
  // A code without an entry gives an empty view, and its input then carries an empty Help text.
  return {};
}

// The close form's inputs, one per method in the fixed order.
json cashMethodInputs() {
  // An explicit array, so that the value would be an empty list and not null if nothing were
  // pushed.
  json inputs = json::array();
  for (std::string_view m : store::CashMethods) {
    // Name is the form field that cashClose reads back, built there with the same "contado_"
    // prefix: the code "pix" becomes "contado_pix". A change of the prefix has to be made in both
    // places. Required is set for cash alone, as cashClose refuses a blank cash count but takes a
    // blank for the other methods as not counted.
    inputs.push_back(json{{"Method", std::string(m)},
                          {"Label", cashMethodLabel(m)},
                          {"Name", "contado_" + std::string(m)},
                          {"Help", std::string(methodHelp(m))},
                          {"Required", m == "cash"}});
  }
  return inputs;
}

// A figure past the money limit (bills::OverLimitCents, see cashView) is not
// a real amount: it reads as such.
std::string money(std::int64_t cents) { return corvanel::bills::OverLimit(cents) ? "acima do limite" : views::Money(cents); }

// No figure and a figure of zero read differently: the first is a dash, the second goes through
// money as an amount.
std::string moneyOr(const std::optional<std::int64_t>& cents) { return cents ? money(*cents) : "—"; }

// The word carries the sign, so the amount is the absolute one: R$ 99,50 counted against R$ 100,00
// expected reads "Falta de R$ 0,50". The limit is tested before Kind, since a difference past it
// has no amount worth naming in either direction.
std::string verdictText(const cashDifference& d) {
  if (corvanel::bills::OverLimit(d.AbsCents)) return "Diferença acima do limite";
  if (d.Kind == "over") return "Sobra de " + money(d.AbsCents);
  if (d.Kind == "short") return "Falta de " + money(d.AbsCents);
  if (d.Kind == "ok") return "Confere";
  // Any other Kind lands here, so a method without a count gets a text too.
  return "Não conferido";
}

// The error line of a shift some of whose figures pass the money limit.
constexpr std::string_view kOverLimitText =
    "Alguns totais deste caixa passam do limite de valores do sistema, provavelmente por um pagamento ou uma "
    "gorjeta lançados com valor errado. Esses totais aparecem como “acima do limite”; os demais dados valem e o "
    "caixa pode ser fechado normalmente.";

// A shift's view with every text the two pages place.
json viewData(const cashView& v) {
  // s and z refer into v, and the lambda below holds z by reference. They serve only during this
  // call: the json that is returned owns its strings.
  const store::CashSession& s = v.Report.Session;
  const timezone::Zone& z = v.Location;
  // The parameter is optional so that one helper takes both plain times and those that may be
  // missing, such as a shift's ClosedAt.
  auto at = [&z](const std::optional<store::Time>& t) { return views::ReportTime(t, z); };
  json methods = json::array();
  for (const cashMethodView& m : v.Methods) {
    // Amounts and counts leave here as finished text, so the limit check in money holds for every
    // figure of the row. Counted and Difference go through moneyOr because a method may be left
    // uncounted at the closing.
    methods.push_back(json{{"Label", m.Label},
                           {"Payments", std::to_string(m.Payments)},
                           {"Amount", money(m.AmountCents)},
                           {"Tips", money(m.TipCents)},
                           {"Expected", money(m.ExpectedCents)},
                           {"Counted", moneyOr(m.CountedCents)},
                           {"Difference", moneyOr(m.DifferenceCents)},
                           {"Verdict", verdictText(m.Difference)}});
  }
  json movements = json::array();
  for (const cashMovementView& m : v.Movements) {
    movements.push_back(json{{"Time", at(m.CreatedAt)},
                             {"Label", m.Label},
                             {"Amount", money(m.AmountCents)},
                             {"Reason", m.Reason},
                             {"Person", m.CreatedByName}});
  }
  json voids = json::array();
  for (const cashVoidView& x : v.Voids) {
    // A void has two times and two people: when and by whom the payment was received, and when and
    // by whom it was voided.
    voids.push_back(json{{"VoidedAt", at(x.VoidedAt)},
                         {"ReceivedAt", at(x.ReceivedAt)},
                         {"Label", x.Label},
                         {"Table", x.TableLabel},
                         {"Amount", money(x.AmountCents)},
                         {"Tip", money(x.TipCents)},
                         {"ReceivedBy", x.ReceivedByName},
                         {"VoidedBy", x.VoidedByName},
                         {"Reason", x.Reason},
                         {"Before", x.ReceivedBefore}});
  }
  json drift = json::array();
  for (const cashDriftView& d : v.Drift) {
    drift.push_back(json{{"Label", d.Label},
                         {"Payments", std::to_string(d.Payments)},
                         {"Amount", money(d.AmountCents)},
                         {"Tips", money(d.TipCents)}});
  }
  json reopens = json::array();
  for (const store::CashReopen& x : v.Report.Reopens) {
    // Under a hidden view both the expected cash and the difference are masked. Masking one would
    // not be enough, as the count stays visible: a count of R$ 50,00 with a difference of R$ -0,50
    // gives away an expected R$ 50,50.
    reopens.push_back(json{{"ReopenedAt", at(x.ReopenedAt)},
                           {"ReopenedBy", x.ReopenedByName},
                           {"Reason", x.Reason},
                           {"ClosedAt", at(x.ClosedAt)},
                           {"ClosedBy", x.ClosedByName},
                           {"CloseNote", x.CloseNote},
                           {"Expected", v.Hidden ? "Oculto" : money(x.CashExpectedCents)},
                           {"Counted", money(x.CashCountedCents)},
                           {"Difference", v.Hidden ? "Oculta" : money(x.DifferenceCents)}});
  }
  // The Has... flags are taken from v and not from the json arrays, so they do not depend on the
  // order in which the arrays are moved into the object. The flags for tips compare with zero and
  // not with "greater than zero", so a negative figure would show as well.
  return json{
      {"ID", std::to_string(s.ID)},
      {"OverLimit", v.OverLimit ? std::string(kOverLimitText) : std::string()},
      {"Open", v.Open},
      {"Hidden", v.Hidden},
      {"Heading", v.Heading},
      {"Situation", v.Situation},
      {"OpenedAt", at(s.OpenedAt)},
      {"OpenedBy", s.OpenedByName},
      {"ClosedAt", s.ClosedAt ? at(s.ClosedAt) : ""},
      {"ClosedBy", s.ClosedByName},
      {"CloseNote", s.CloseNote},
      {"Float", money(s.OpeningFloatCents)},
      {"ReopenCount", std::to_string(s.ReopenCount)},
      {"Reopened", s.ReopenCount > 0},
      {"BlindCount", s.BlindCount ? "Sim" : "Não"},
      {"TipsPlace", s.TipsInDrawer ? "Na gaveta" : "Entregues fora da gaveta"},
      {"TipsInDrawer", s.TipsInDrawer},
      {"Supply", money(v.Report.SupplyCents)},
      {"Withdrawal", money(v.Report.WithdrawalCents)},
      {"CashAmount", money(v.Cash.AmountCents)},
      {"CashTip", money(v.CashTipCents)},
      {"HasCashTip", v.CashTipCents != 0},
      {"CashTipOutside", money(v.CashTipOutsideCents)},
      {"HasCashTipOutside", v.CashTipOutsideCents != 0},
      {"CashExpected", money(v.Cash.ExpectedCents)},
      {"CashCounted", moneyOr(v.Cash.CountedCents)},
      {"CashVerdict", verdictText(v.Cash.Difference)},
      {"Received", money(v.ReceivedCents)},
      {"ReceivedAmount", money(v.ReceivedAmountCents)},
      {"ReceivedTip", money(v.ReceivedTipCents)},
      {"Checked", v.Checked},
      {"Expected", money(v.ExpectedCents)},
      {"Counted", money(v.CountedCents)},
      {"Verdict", verdictText(v.Difference)},
      {"Unchecked", v.Unchecked},
      {"Methods", std::move(methods)},
      {"HasMovements", !v.Movements.empty()},
      {"Movements", std::move(movements)},
      {"HasVoids", !v.Voids.empty()},
      {"Voids", std::move(voids)},
      {"VoidTotal", money(v.VoidCents)},
      {"PriorCashVoids", v.PriorCashVoids > 0},
      {"PriorCashVoidCount", std::to_string(v.PriorCashVoids)},
      {"PriorCashVoid", money(v.PriorCashVoidCents)},
      {"HasDrift", !v.Drift.empty()},
      {"Drift", std::move(drift)},
      {"HasReopens", !v.Report.Reopens.empty()},
      {"Reopens", std::move(reopens)},
  };
}

// The user is dereferenced without a check, so this may run only behind a route that requires a
// login. The routes of registerCash ask for at least AccessManager.
bool isAdmin(httpd::Request& r) { return auth::User(r)->Role == store::RoleAdmin; }

// The register page with `status` and an error text ("" on a plain visit).
void cashRender(const cashContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status, std::string_view error) {
  // The establishment comes from the login and not from the request, and every read below is bound
  // to it.
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  json data;
  // Settings and time zone are read once and used for the whole page, so the options form and the
  // times shown come from the same reading.
  const cashPlace place = cashLocationOf(c, estID);
  data = json{{"Error", std::string(error)},
              {"Flash", flash(r)},
              {"OpenModal", ""},
              {"Location", place.Location.Name()},
              {"IsAdmin", isAdmin(r)},
              {"Blind", place.Settings.CashBlindCount},
              {"TipsInDrawer", place.Settings.CashTipsInDrawer},
              {"BillsEnabled", place.Settings.BillsEnabled},
              {"Methods", cashMethodInputs()}};
  store::CashStore& cash = c.cash;
  // At most one of Current and Loose is set. With a shift open, its full view goes in; without
  // one, the payments taken outside any shift are shown, provided there are some. With neither,
  // both keys stay absent.
  if (const auto open = cash.CurrentCash(estID)) {
    data["Current"] = viewData(newCashView(cash.CashReport(estID, open->ID), place.Location));
  } else if (const auto loose = cash.CashLoose(estID); loose && loose->Payments > 0) {
    // Amount and tips are added through bills::Sum and not with a plain +, so that totals too
    // large for the money limit end as a figure that money reports as such.
    data["Loose"] = json{{"Since", views::ReportTime(loose->Since, place.Location)},
                         {"Payments", std::to_string(loose->Payments)},
                         {"Amount", money((corvanel::bills::Sum(loose->AmountCents) += loose->TipCents).Clamped())}};
  }
  json history = json::array();
  // The history asks for 30 shifts. The code below relies on the first row being the newest.
  const std::vector<store::CashSessionSummary> rows = cash.CashSessions(estID, 30);
  for (const store::CashSessionSummary& row : rows) {
    std::optional<std::int64_t> diff;
    // A row that lacks either figure keeps diff empty and shows a dash. Counted minus expected
    // makes a shortage negative: 99,50 less 100,00 is -0,50.
    if (row.CashExpectedCents && row.CashCountedCents) {
      diff = (corvanel::bills::Sum(*row.CashCountedCents) -= *row.CashExpectedCents).Clamped();
    }
    history.push_back(json{{"ID", std::to_string(row.ID)},
                           {"OpenedAt", views::ReportTime(row.OpenedAt, place.Location)},
                           {"ClosedAt", row.ClosedAt ? views::ReportTime(row.ClosedAt, place.Location) : "Aberto"},
                           {"Expected", moneyOr(row.CashExpectedCents)},
                           {"Counted", moneyOr(row.CashCountedCents)},
                           {"Difference", moneyOr(diff)}});
  }
  data["History"] = std::move(history);
  // Only the newest shift can be offered for reopening, and only while it is closed. When the
  // newest one is open the key stays absent. This decides what the page offers; the rule itself is
  // the store's, which answers a form posted anyway with not_latest or not_closed.
  if (!rows.empty() && rows.front().Status == "closed") data["Reopenable"] = std::to_string(rows.front().ID);
  // The status is passed through, so a refused form gets the same page with 400 or 409 in place of
  // 200.
  c.core.render(w, r, status, "admin/caixa", "Caixa", data);
}

// The text of a refusal of the cash store, with its status.
std::pair<int, std::string> cashRefusal(const cashContext& c, std::int64_t estID, const store::CashError& e) {
  // Input that the user can correct in the form answers 400. Refusals that come from the state of
  // the shift or from the server's clock answer 409.
  if (e.Code == "clock") {
    std::string text = "O relógio do servidor está antes de um registro já gravado";
    // A default time means that the refusal carries no time, and the sentence then goes without
    // the parenthesis.
    if (e.At != store::Time{}) {
      try {
        // The right side is built in full before it is appended. If the settings cannot be read,
        // text is still the plain sentence and the refusal is answered with it.
        text += " (" + cashMinute(e.At, cashLocationOf(c, estID).Location) + ")";
      } catch (const std::exception&) {
        // Without the settings the time is left out.
      }
    }
    return {409, text + ". Confira a data e a hora do servidor e tente de novo."};
  }
  if (e.Code == "invalid") {
    // Field names the input at fault. The values used by this file's own checks are "float",
    // "amount" and "counted_" with a method's code.
    const std::string& f = e.Field;
    if (f == "float") return {400, "Informe o fundo de troco entre R$ 0,00 e R$ 10.000.000,00. Use 0,00 se não houver."};
    if (f == "amount") return {400, "Informe um valor maior que zero, até R$ 10.000.000,00."};
    if (f == "reason") return {400, "Informe o motivo, com até 200 caracteres."};
    if (f == "note") return {400, "A observação aceita até 200 caracteres."};
    // This must come before the prefix test below, which also matches "counted_cash" and would
    // tell the user to leave the field blank, something the cash count does not allow.
    if (f == "counted_cash") {
      return {400,
              "Informe o dinheiro contado na gaveta entre R$ 0,00 e R$ 10.000.000,00. Use 0,00 se a gaveta estiver vazia."};
    }
    if (f.starts_with("counted_")) {
      // "counted_" has 8 characters, so "counted_pix" leaves "pix" for the label. The cut is made
      // on a view, which stays valid because f refers to the error's own string.
      return {400, "Valor contado inválido em " + cashMethodLabel(std::string_view(f).substr(8)) +
                       ": use um valor entre R$ 0,00 e R$ 10.000.000,00 ou deixe em branco."};
    }
    return {400, "Dados inválidos."};
  }
  if (e.Code == "not_open") return {409, "Este caixa já foi fechado."};
  if (e.Code == "not_closed") return {409, "Só um caixa fechado pode ser reaberto."};
  if (e.Code == "not_latest") return {409, "Só o caixa mais recente pode ser reaberto."};
  if (e.Code == "already_open") return {409, "Já existe um caixa aberto. Feche-o antes de abrir outro."};
  // A code without a case above still gets a readable answer, as a conflict.
  return {409, "Não foi possível concluir a operação do caixa."};
}

// A refused form: the register page again with the refusal's text; a shift
// of the path that cannot be read answers as a store failure (404) first.
// It answers from the routes' error table, so its own failures answer as
// store failures here.
void cashRefused(const cashContext& c, httpd::ResponseWriter& w, httpd::Request& r, const store::CashError& ce) {
  // The lambda holds c and ce by reference, which works because the guarded handler is called at
  // once, in this same statement. Storing it for later would leave ce dangling.
  c.core.StoreErrors().Guard([&c, &ce](httpd::ResponseWriter& gw, httpd::Request& gr) {
    const std::int64_t estID = auth::User(gr)->EstablishmentID;
    // The report is read for its failure alone and its result is dropped. It has to run before the
    // refusal's text is chosen, so that a form with a bad amount sent to a foreign shift answers
    // 404 and not 400. The opening and options forms have no id in their path and skip it.
    if (!gr.PathValue("id").empty()) c.cash.CashReport(estID, pathID(gr));
    const auto [status, text] = cashRefusal(c, estID, ce);
    cashRender(c, gw, gr, status, text);
  })(w, r);
}

// A money field, trimmed: blank, or its cents (nothing when billDecimal
// refuses the text). Ranges are the store's.
struct cashAmountField {
  // The two fields tell three cases apart: blank, text that is no amount (not blank, no cents) and
  // a readable amount. cashClose needs all three; the other forms only look at cents.
  bool blank = true;
  std::optional<std::int64_t> cents;
};
cashAmountField cashAmount(httpd::Request& r, std::string_view field) {
  // The value is held in a named string because text is a view into it.
  const std::string value = r.FormValue(field);
  const std::string_view text = netutil::TrimSpace(value);
  if (text.empty()) return {};
  // "R$ 100,00" gives 10000 cents and "abc" gives no cents. "0" gives 0 cents, which counts as
  // readable: whether zero is allowed is decided by the store.
  return {false, bills::billDecimal(text)};
}

void cashPage(const cashContext& c, httpd::ResponseWriter& w, httpd::Request& r) { cashRender(c, w, r, 200, ""); }

// Refusals take two paths to the same page. What cannot be read is refused here; what the store
// refuses, such as a second open shift, is thrown as a store::CashError and reaches cashRefused
// through the error table of registerCash. The audit entry and the redirect run only after the
// store has accepted.
void cashOpen(const cashContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User& u = *auth::User(r);
  const cashAmountField fundo = cashAmount(r, "fundo");
  // A blank float is refused like an unreadable one: an empty drawer has to be stated as 0,00.
  if (!fundo.cents) return cashRefused(c, w, r, store::CashError("invalid", "float"));
  store::CashSession session = c.cash.OpenCash(u.EstablishmentID, *fundo.cents, u.ID, c.core.Env().now());
  c.core.audit(r, "cash.open", std::to_string(session.ID), "fundo=" + cashMoney(session.OpeningFloatCents));
  // The 303 turns the answer into a GET, so reloading the page does not send the form again.
  httpd::Redirect(w, r, "/admin/caixa?ok=caixa-aberto", 303);
}

void cashMovement(const cashContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view kind) {
  const store::User& u = *auth::User(r);
  const cashAmountField amount = cashAmount(r, "valor");
  // This comes before the path's id is read. cashRefused checks the shift itself, so an unknown
  // one still answers 404.
  if (!amount.cents) return cashRefused(c, w, r, store::CashError("invalid", "amount"));
  store::CashMovement movement;
  // A zero amount and a missing reason pass through to here and are refused by the store, which
  // also checks that the shift is open.
  movement = c.cash.AddCashMovement(u.EstablishmentID, pathID(r), kind, *amount.cents, r.FormValue("motivo"), u.ID,
                                    c.core.Env().now());
  const bool supply = kind == store::CashSupply;
  c.core.audit(r, supply ? "cash.supply" : "cash.withdrawal", r.PathValue("id"),
               fmt::format("lancamento={} valor={}", movement.ID, cashMoney(movement.AmountCents)));
  httpd::Redirect(w, r, supply ? "/admin/caixa?ok=caixa-suprimento" : "/admin/caixa?ok=caixa-sangria", 303);
}

// The two wrappers fix the kind and give the handler the three-parameter form that the route
// helper of registerCash takes.
void cashSupply(const cashContext& c, httpd::ResponseWriter& w, httpd::Request& r) { cashMovement(c, w, r, store::CashSupply); }
void cashWithdrawal(const cashContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  cashMovement(c, w, r, store::CashWithdrawal);
}

void cashClose(const cashContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User& u = *auth::User(r);
  store::CashCloseInput input;
  // Holds the first refusal in the order of the methods. The loop goes on after it, but later ones
  // do not replace it.
  std::optional<store::CashError> refused;
  for (std::string_view m : store::CashMethods) {
    const std::string field = "contado_" + std::string(m);
    const cashAmountField counted = cashAmount(r, field);
    // A blank method other than cash gets no entry in Counted, which is different from an entry of
    // 0: it means not checked, and the report then shows no difference for it.
    if (counted.blank) {
      if (m == "cash" && !refused) refused.emplace("invalid", "counted_cash");
      continue;
    }
    if (!counted.cents) {
      if (!refused) refused.emplace("invalid", "counted_" + std::string(m));
      continue;
    }
    input.Counted[std::string(m)] = *counted.cents;
  }
  // Nothing has been written up to this point, so a refused count leaves the shift open as it was.
  if (refused) return cashRefused(c, w, r, *refused);
  input.Note = r.FormValue("observacao");
  store::CashReport report = c.cash.CloseCash(u.EstablishmentID, pathID(r), input, u.ID, c.core.Env().now());
  const store::CashMethodTotal cash = report.Method("cash");
  const std::int64_t expected = cash.ExpectedCents;
  // The loop above has refused a missing cash count, so the 0 is a mere fallback.
  const std::int64_t counted = cash.CountedCents.value_or(0);
  const store::CashDifference total = report.Difference();
  int checked = 0;
  // The number of methods with a count, for the audit entry. A method counted as zero is included,
  // as it has a value.
  for (const store::CashMethodTotal& m : report.Methods) checked += m.CountedCents ? 1 : 0;
  // The cash difference is counted minus expected: 99,50 against 100,00 is logged as -0,50. The
  // total comes from the report's own Difference and may take in further methods.
  c.core.audit(r, "cash.close", r.PathValue("id"),
               fmt::format("dinheiro_esperado={} dinheiro_contado={} diferenca_dinheiro={} diferenca_total={} "
                           "formas_conferidas={} contagem_cega={}",
                           cashMoney(expected), cashMoney(counted), cashMoney((corvanel::bills::Sum(counted) -= expected).Clamped()),
                           cashMoney(total.DifferenceCents), checked, report.Session.BlindCount ? "sim" : "nao"));
  // Unlike the other forms, this one leads to the shift's own report, where the figures of the
  // closing are shown.
  httpd::Redirect(w, r, "/admin/caixa/" + std::to_string(report.Session.ID) + "?ok=caixa-fechado", 303);
}

void cashReopen(const cashContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User& u = *auth::User(r);
  // The store refuses a shift that is not closed or not the newest, and a bad reason. The handler
  // has no check of its own.
  store::CashSession session =
      c.cash.ReopenCash(u.EstablishmentID, pathID(r), r.FormValue("motivo"), u.ID, c.core.Env().now());
  std::string detail = fmt::format("reaberturas={}", session.ReopenCount);
  // The reopening is already done here. Letting a failed read escape would report an error for a
  // change that took place and would skip its audit entry, so any failure only shortens the
  // detail.
  try {
    const store::CashReport report = c.cash.CashReport(u.EstablishmentID, session.ID);
    if (!report.Reopens.empty()) {
      // The last entry is taken as the one just made; its figures are those of the closing that
      // was undone.
      const store::CashReopen& last = report.Reopens.back();
      detail += fmt::format(" fechamento_desfeito: dinheiro_esperado={} dinheiro_contado={} diferenca_total={}",
                            cashMoney(last.CashExpectedCents), cashMoney(last.CashCountedCents),
                            cashMoney(last.DifferenceCents));
    }
  } catch (const std::exception&) {
    // The reopening stands; its entry goes without the undone figures.
  }
  c.core.audit(r, "cash.reopen", r.PathValue("id"), detail);
  httpd::Redirect(w, r, "/admin/caixa?ok=caixa-reaberto", 303);
}

void cashOptions(const cashContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  // A browser leaves an unticked checkbox out of the form, so a missing field means off, and so
  // does any value other than "on".
  const bool blind = r.FormValue("cash_blind_count") == "on";
  const bool drawer = r.FormValue("cash_tips_in_drawer") == "on";
  // Only these two keys change, inside the store's one write transaction:
  // a save of another settings form meanwhile is kept.
  c.est.UpdateSettings(estID, [&](store::Settings& st) {
    st.CashBlindCount = blind;
    st.CashTipsInDrawer = drawer;
  });
  // The target is empty because the options belong to the establishment and not to one shift.
  c.core.audit(r, "cash.settings", "",
               fmt::format("contagem_cega={} gorjeta_na_gaveta={}", blind ? "sim" : "nao", drawer ? "sim" : "nao"));
  httpd::Redirect(w, r, "/admin/caixa?ok=caixa-opcoes", 303);
}

void cashSessionPage(const cashContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // The shift is loaded before any header is set, and the page title is the view's own heading.
  const cashView view = cashLoadOf(c, r);
  const json data{{"Cash", viewData(view)},
                  {"Flash", flash(r)},
                  {"Location", view.Location.Name()},
                  {"IsAdmin", isAdmin(r)}};
  // Set before render, which writes the response. It keeps browsers and proxies from storing a
  // report whose figures change with each payment, closing or reopening.
  w.Headers().Set("Cache-Control", "no-store");
  c.core.render(w, r, 200, "admin/caixa_sessao", view.Heading, data);
}

}  // namespace

// The steps build on each other: the context comes first, the error table refers to it, and the
// routes need both.
void registerCash(Registrar& r) {
  r.MenuEntry({.Label = "Caixa",
               .Path = "/admin/caixa",
               .Icon = "inbox",
               .Hint = "Abra e feche o caixa e confira pagamentos",
               .Order = 80,
               .Roles = views::MenuRoles::Managers,
               .Prefix = true});
  // The web core's audit of admin changes names this area "cash": forms
  // without a shift id record "cash.create", those with one "cash.update",
  // beside the handlers' own entries.
  Core& core = r.Core();
  // The registrar owns the context. The error handler and the routes refer to it after this
  // function has returned, so a local object would not do.
  cashContext& c =
      r.Own(std::make_unique<cashContext>(cashContext{.core = core, .cash = r.Stores().cash, .est = r.Stores().establishments}));
  r.Provide<CashShifts>(r.Own(std::make_unique<CashShifts>(c)));
  // A refusal of the register (store::CashError) shows its page again;
  // other failures answer as store failures.
  const ErrorTable& errors = r.Errors({ErrorTable::On<store::CashError>(
      [&c](httpd::ResponseWriter& w, httpd::Request& req, const store::CashError& e) { cashRefused(c, w, req, e); })});
  // Adds one route whose handler goes through the error table, so a handler may throw and still
  // get its page or a store failure's answer.
  auto route = [&r, &c, &errors](std::string method, std::string pattern, std::string_view access,
                                 void (*h)(const cashContext&, httpd::ResponseWriter&, httpd::Request&)) {
    const bool post = method == "POST";
    // Both flags are taken before the next line moves method and pattern away.
    const bool withID = pattern.find("{id}") != std::string::npos;
    RoutePolicy& policy = r.Route(std::move(method), std::move(pattern), access, handlerOf(c, h, errors)).policy;
    // The audit name is set for forms only. A GET keeps the policy it was given.
    if (post) policy.audit = withID ? "cash.update" : "cash.create";
  };
  route("GET", "/admin/caixa", AccessManager, cashPage);
  // The fixed segments "abrir" and "opcoes" are POST routes, while the bare {id} pattern is a GET
  // route, so they do not compete for the same request.
  route("POST", "/admin/caixa/abrir", AccessManager, cashOpen);
  // The options and the reopening are the two forms reserved for administrators, as they change
  // how counts are made or undo a closing.
  route("POST", "/admin/caixa/opcoes", AccessAdmin, cashOptions);
  route("GET", "/admin/caixa/{id}", AccessManager, cashSessionPage);
  route("POST", "/admin/caixa/{id}/suprimento", AccessManager, cashSupply);
  route("POST", "/admin/caixa/{id}/sangria", AccessManager, cashWithdrawal);
  route("POST", "/admin/caixa/{id}/fechar", AccessManager, cashClose);
  route("POST", "/admin/caixa/{id}/reabrir", AccessAdmin, cashReopen);

  // The keys are the values that the handlers put in "?ok=" of their redirects. A key that changes
  // on one side alone loses its message.
  r.Flash("caixa-aberto", "Caixa aberto.");
  r.Flash("caixa-suprimento", "Suprimento lançado.");
  r.Flash("caixa-sangria", "Sangria lançada.");
  r.Flash("caixa-fechado", "Caixa fechado. Confira abaixo o esperado, o contado e a diferença.");
  r.Flash("caixa-reaberto", "Caixa reaberto. Ele volta a somar tudo o que foi recebido desde a abertura.");
  r.Flash("caixa-opcoes", "Opções do caixa salvas.");

  // The names must be those that cashRender and cashSessionPage pass to render.
  r.Page("admin/caixa");
  r.Page("admin/caixa_sessao");
}

}  // namespace corvanel::web::cash
