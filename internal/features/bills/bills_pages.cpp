// The bill's two pages: the printable bill of a receipt roll (58 or 80 mm,
// with a page height that grows with the bill, and a Pix code of the balance
// on an open bill) and the administrators' bill settings with the preview of
// the stored Pix receiver.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "codec/base64.h"
#include "env/env.h"
#include "features/bills/bills_web.h"
#include "features/bills/bills_internal.h"
#include "features/guest/presence.h"
#include "features/shared/admin_layout.h"
#include "features/shared/tables.h"
#include "netutil/text.h"
#include "pix/pix.h"
#include "store/settings.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/module.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "web/views/format.h"

namespace corvanel::web::bills {

namespace {

using nlohmann::json;

// The largest amount a bill code may carry, in cents.
constexpr std::int64_t kPixMaxCents = 999999999999;

// Embeds the drawing in the page itself, so neither page needs a second request for its QR image.
// Both billPrint and billPixPreviewFor build their img tag from this.
std::string dataURL(const std::string& svg) {
  return "data:image/svg+xml;base64," +
         codec::EncodeBase64(svg, codec::Base64Alphabet::Standard, codec::Base64Padding::With);
}

// Day before month and zero-padded, so the fifth of March at seven past nine reads 05/03 and
// 09:07. The caller supplies the zone; nothing here falls back to the server's own.
std::string minuteText(store::Time t, const timezone::Zone& zone) {
  const timezone::LocalTime lt = zone.ToLocal(t);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", lt.Day, lt.Month, lt.Year, lt.Hour, lt.Minute);
}

// A method without an entry in the shared table yields an empty label, so an old or unusual
// payment still prints with its time and amount.
std::string methodLabel(std::string_view method) {
  const shared::LabelTable& labels = shared::paymentMethodLabels();
  auto it = labels.find(method);
  return it == labels.end() ? std::string() : it->second;
}

// The result serves twice in billPrint, as the page title and as the heading on the paper. A
// status outside these four gives an empty text, not an error.
std::string_view printHeading(std::string_view status) {
  if (status == store::BillOpen) return "Pré-conta";
  if (status == store::BillClosed) return "Conta fechada";
  if (status == store::BillCancelled) return "Conta cancelada";
  if (status == store::BillExpired) return "Conta expirada";
  return "";
}

std::string money(std::int64_t cents) { return views::Money(cents); }

// GET /painel/conta/{id}/imprimir
void billPrint(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // The width is checked before the store is read, so a bad value is answered with 400 whether or
  // not the bill exists. A request without the parameter gets the 80 mm roll.
  const std::optional<billPaper> paper = billPaperOf(r.Query().Get("largura"));
  if (!paper) return httpd::Error(w, "Largura de impressão inválida: use 58 ou 80.", 400);
  // The establishment comes from the signed-in user and only the bill's id from the path. Both go
  // into the lookup, which keeps a user to the bills of their own house; keep it that way when
  // adding store calls here.
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  const store::BillView bill = c.bills.Bill(estID, pathID(r));
  const store::Settings settings = c.est.Settings(estID);
  // The page shows a balance that changes with each payment, so a stored copy could be printed
  // with an old amount and an old Pix code.
  w.Headers().Set("Cache-Control", "no-store");
  // A stored zone name that cannot be loaded must not stop the printing; the times then come out
  // in UTC.
  const timezone::Zone zone = timezone::Zone::Load(settings.Timezone).value_or(timezone::Zone::UTC());
  const store::BillTotals& t = bill.Totals;

  json items = json::array();
  for (const store::BillItem& it : bill.Items) {
    std::string options;
    // Joins the option names with a comma, as in "Gelo, Limão". The first name gets no separator
    // because the text is still empty at that point, and an item without options keeps an empty
    // text.
    for (const store::OrderItemOption& o : it.Options) options += (options.empty() ? "" : ", ") + o.Name;
    items.push_back(json{{"Quantity", std::to_string(it.Quantity)},
                         {"Name", it.Name},
                         {"Options", options},
                         {"Many", it.Quantity > 1},
                         {"Unit", money(it.UnitPriceCents)},
                         {"Total", money(it.TotalCents)}});
  }
  json payments = json::array();
  for (const store::BillPayment& p : bill.Payments) {
    // billPrintLines leaves out the same voided payments. The two must agree, or the page height
    // would count rows that are not printed.
    if (p.VoidedAt) continue;
    const timezone::LocalTime lt = zone.ToLocal(p.ReceivedAt);
    // The tip goes under its payment: a card charged for the bill and the
    // tip together then matches the slip the guest signed. The amounts and
    // "Pago" stay the bill's, tips apart.
    payments.push_back(json{{"Label", methodLabel(p.Method)},
                            {"Time", fmt::format("{:02d}:{:02d}", lt.Hour, lt.Minute)},
                            {"Amount", money(p.AmountCents)},
                            {"Tip", p.TipCents > 0 ? "+ gorjeta " + views::MoneyUnbroken(p.TipCents) : std::string()}});
  }

  // Null means "no Pix block" from here on: it stays null when the bill does not qualify and when
  // the code cannot be built, and the page height below reads the same value.
  json pix = nullptr;
  const billPixConfig cfg = billPixConfigured(settings);
  // A usable receiver is not enough: Pix must also be switched on, the bill open and something
  // left to pay. A balance of 0 has nothing to charge, and a negative one is change owed to the
  // guest, so both fail the test for at least 1 cent.
  if (cfg.usable && settings.PixEnabled && bill.Status == store::BillOpen && t.BalanceCents >= 1 &&
      t.BalanceCents <= kPixMaxCents) {
    // A failure while building the code costs only the Pix block. It is logged with the client and
    // the user, pix is still null, and the bill prints without it.
    try {
      const billPixCode code = billPixBuild(cfg, bill, t.BalanceCents);
      // Taken from the built code and not from the balance again, so the printed amount, the
      // image's alternative text and the code itself name the same sum.
      const std::string amount = money(code.amountCents);
      // Our own markup: the data URL holds Base64 only, the text is a money
      // text; both are escaped all the same.
      pix = json{{"Amount", amount},
                 {"TxID", code.txid},
                 {"QRImage", "<img class=\"bill-print-qr\" src=\"" + views::HTMLEscape(dataURL(code.svg)) +
                                 "\" alt=\"" + views::HTMLEscape("QR Code do Pix no valor de " + amount) + "\">"}};
    } catch (const std::exception& e) {
      c.core.logAt(logging::Level::Error, "Falha ao gerar o código Pix da pré-conta",
                   {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", requestUserID(r)}});
    }
  }
  // This has to follow the Pix attempt, since only its outcome tells whether room for the code is
  // needed, and it has to precede the data below, which moves pix away. With 25 lines the page is
  // 155 mm tall without the code and 215 mm with it.
  const int height = billPrintHeight(billPrintLines(bill), !pix.is_null());

  const std::int64_t discount = t.DiscountCents;
  // A balance below zero is turned into a positive amount to give back: -500 becomes 500, shown as
  // R$ 5,00. In the other cases it is 0 and HasRefund is false.
  const std::int64_t refund = t.BalanceCents < 0 ? -t.BalanceCents : 0;
  const std::string heading(printHeading(bill.Status));
  // A braced list is evaluated from left to right, so HasPayments has to stand before Payments,
  // whose move empties the array. The service line depends on the rate (ServiceBP) while the total
  // without service depends on the charged amount: a bill whose charge was taken off keeps the
  // line and loses that total.
  const json data{
      {"Heading", heading},
      {"PageStyle", billPrintStyle(*paper, height)},
      {"OtherWidth", std::to_string(paper->other)},
      {"TableLabel", bill.TableLabel},
      {"People", std::to_string(bill.People) + (bill.People == 1 ? " pessoa" : " pessoas")},
      {"OpenedAt", minuteText(bill.OpenedAt, zone)},
      {"PrintedAt", minuteText(c.core.Env().now(), zone)},
      {"Items", std::move(items)},
      {"Subtotal", money(t.SubtotalCents)},
      {"HasDiscount", discount != 0},
      {"Discount", money(discount)},
      {"HasService", bill.ServiceBP > 0},
      {"ServicePercent", billPercentText(bill.ServiceBP)},
      {"ServiceApplied", bill.ServiceEnabled},
      {"Service", money(t.ServiceCents)},
      {"HasCouvert", t.CouvertCents != 0},
      {"CouvertLabel", bill.CouvertLabel},
      {"CouvertPeople", std::to_string(bill.People)},
      {"CouvertUnit", money(bill.CouvertUnitCents)},
      {"Couvert", money(t.CouvertCents)},
      {"Total", money(t.TotalCents)},
      {"HasWithoutService", t.ServiceCents != 0},
      {"WithoutService", money(t.TotalCents - t.ServiceCents)},
      {"HasPayments", !payments.empty()},
      {"Payments", std::move(payments)},
      {"Paid", money(t.PaidCents)},
      {"HasRefund", refund != 0},
      {"Refund", money(refund)},
      {"Balance", money(t.BalanceCents)},
      {"Pix", std::move(pix)},
  };
  c.core.render(w, r, 200, "waiter/bill_print", heading, data);
}

// ---- Bill settings ----

// The bill section as the form shows it: texts, so that a refused
// submission comes back as typed (after trimming).
struct billSettingsForm {
  bool BillsEnabled = false;
  bool BillPublic = false;
  // A percentage as typed, with a decimal comma: "12,5" stands for 1250 in the stored
  // ServicePercentBP. An empty text is saved as 0.
  std::string ServicePercent;
  bool ServiceDefaultOn = false;
  // Per person, as money text; billSettingsSave turns it into cents, and an empty text into 0.
  std::string CouvertValue;
  std::string CouvertLabel;
  bool CouvertDefaultOn = false;
  std::string ExpireHours;
  bool PixEnabled = false;
  // Holds what was typed, punctuation included. The parsed form goes only to the store, so a
  // refused page shows the administrator's own spelling.
  std::string PixKey;
  std::string PixName;
  std::string PixCity;
  bool PixPublic = false;
};

// Turns stored numbers into the texts the form would send back: 1250 becomes "12,5" and 123456
// cents become "1234,56". billDecimal has to accept these texts, or saving the page unchanged
// would be refused.
billSettingsForm billSettingsFormFrom(const store::Settings& st) {
  return {.BillsEnabled = st.BillsEnabled,
          .BillPublic = st.BillPublic,
          .ServicePercent = billPercentText(st.ServicePercentBP),
          .ServiceDefaultOn = st.ServiceDefaultOn,
          .CouvertValue = billMoney(st.CouvertCents),
          .CouvertLabel = st.CouvertLabel,
          .CouvertDefaultOn = st.CouvertDefaultOn,
          .ExpireHours = std::to_string(st.BillExpireHours),
          .PixEnabled = st.PixEnabled,
          .PixKey = st.PixKey,
          .PixName = st.PixMerchantName,
          .PixCity = st.PixMerchantCity,
          .PixPublic = st.PixPublic};
}

// The template reads these names under Config. A new form field needs an entry here as well as in
// the struct, in billSettingsFormFrom and in billSettingsSave.
json formJSON(const billSettingsForm& f) {
  return json{{"BillsEnabled", f.BillsEnabled}, {"BillPublic", f.BillPublic},
              {"ServicePercent", f.ServicePercent}, {"ServiceDefaultOn", f.ServiceDefaultOn},
              {"CouvertValue", f.CouvertValue},   {"CouvertLabel", f.CouvertLabel},
              {"CouvertDefaultOn", f.CouvertDefaultOn}, {"ExpireHours", f.ExpireHours},
              {"PixEnabled", f.PixEnabled},       {"PixKey", f.PixKey},
              {"PixName", f.PixName},             {"PixCity", f.PixCity},
              {"PixPublic", f.PixPublic}};
}

std::string keyTypeLabel(std::string_view kind) {
  if (kind == "cpf") return "CPF";
  if (kind == "cnpj") return "CNPJ";
  if (kind == "email") return "E-mail";
  if (kind == "phone") return "Telefone";
  if (kind == "random") return "Chave aleatória";
  return "";
}

// The preview of the stored Pix receiver: a code without amount; nothing
// when the receiver is not usable or the code cannot be drawn.
json billPixPreviewFor(const store::Settings& st) {
  // Usable does not include the PixEnabled switch. The preview therefore also appears while Pix is
  // off, and a key can be checked before it is switched on; the Enabled entry below tells the page
  // which case it is.
  const billPixConfig cfg = billPixConfigured(st);
  if (!cfg.usable) return nullptr;
  try {
    // The amount 0 and the two empty texts make a code that names the receiver but no sum and no
    // bill.
    const std::string payload = pix::Payload(cfg.key, cfg.name, cfg.city, 0, "", "");
    const std::string svg = billQR(payload);
    // CPF, phone and e-mail keys point to a person, so the page warns that the key can be read
    // from the code. CNPJ and random keys set no such flag.
    return json{{"KeyType", keyTypeLabel(cfg.kind)},
                {"Personal", cfg.kind == "cpf" || cfg.kind == "phone" || cfg.kind == "email"},
                {"Enabled", st.PixEnabled},
                {"Payload", payload},
                {"QRImage", "<img class=\"pix-preview-qr\" src=\"" + views::HTMLEscape(dataURL(svg)) +
                                "\" width=\"220\" height=\"220\" alt=\"QR Code do Pix sem valor\">"}};
  } catch (const std::exception&) {
    // Null leaves the preview out while the settings form still renders, so a key that cannot be
    // drawn can still be corrected here.
    return nullptr;
  }
}

// The page from the stored settings, with `form` and `error` after a refused
// submission (400), else the stored values (200).
void billSettingsRender(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view error,
                        const billSettingsForm* form) {
  // The stored settings are needed after a refusal too: the form shows the typed values, but the
  // preview keeps showing the receiver that is in force.
  store::Settings st = c.est.Settings(auth::User(r)->EstablishmentID);
  // MaxPercent and MaxHours repeat the limits that billSettingsSave checks, 3000 hundredths of a
  // percent (30%) and 720 hours. Change them in both places, or the page will promise a range the
  // save refuses.
  const json data{{"Config", formJSON(form ? *form : billSettingsFormFrom(st))},
                  {"Pix", billPixPreviewFor(st)},
                  {"Error", std::string(error)},
                  {"Flash", flash(r)},
                  {"OpenModal", ""},
                  {"MaxPercent", billPercentText(3000)},
                  {"MaxHours", "720"}};
  // The form pointer alone decides the status, so a caller that passes one is reporting a refusal.
  c.core.render(w, r, form ? 400 : 200, "admin/conta", "Conta e pagamento", data);
}

void billSettingsPage(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  billSettingsRender(c, w, r, "", nullptr);
}

// Only the surrounding space goes; the inside of the text stays as typed, so " 12,5 " becomes
// "12,5".
std::string trimmed(httpd::Request& r, std::string_view field) {
  const std::string v = r.FormValue(field);
  return std::string(netutil::TrimSpace(v));
}

// POST /admin/conta
void billSettingsSave(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  c.est.Settings(estID);
  // A checkbox that is not ticked is not sent at all, so a missing field reads as off. So does a
  // value other than "on", such as "yes".
  auto on = [&r](std::string_view field) { return r.FormValue(field) == "on"; };
  billSettingsForm f{.BillsEnabled = on("bills_enabled"),
                     .BillPublic = on("bill_public"),
                     .ServicePercent = trimmed(r, "service_percent"),
                     .ServiceDefaultOn = on("service_default_on"),
                     .CouvertValue = trimmed(r, "couvert_value"),
                     .CouvertLabel = trimmed(r, "couvert_label"),
                     .CouvertDefaultOn = on("couvert_default_on"),
                     .ExpireHours = trimmed(r, "bill_expire_hours"),
                     .PixEnabled = on("pix_enabled"),
                     .PixKey = trimmed(r, "pix_key"),
                     .PixName = trimmed(r, "pix_merchant_name"),
                     .PixCity = trimmed(r, "pix_merchant_city"),
                     .PixPublic = on("pix_public")};
  // Each check returns through this, which answers 400 with the typed values from f. The store is
  // written only after the last check, so a refused submission changes nothing.
  auto refuse = [&](std::string_view message) { billSettingsRender(c, w, r, message, &f); };

  std::int64_t service = 0;
  // billDecimal gives hundredths: "12,5" becomes 1250, which is exactly the unit of
  // ServicePercentBP. "30" gives 3000 and passes, "30,01" gives 3001 and is refused.
  if (!f.ServicePercent.empty()) {
    const auto v = billDecimal(f.ServicePercent);
    if (!v || *v > 3000) return refuse("Informe a taxa de serviço entre 0 e 30%.");
    service = *v;
  }
  std::int64_t couvert = 0;
  // The same parser read as cents: "R$ 1.234,56" becomes 123456. The limit of 1000000 cents is R$
  // 10.000,00 and is itself allowed.
  if (!f.CouvertValue.empty()) {
    const auto v = billDecimal(f.CouvertValue);
    if (!v || *v > 1000000) return refuse("Informe o couvert por pessoa entre R$ 0,00 e R$ 10.000,00.");
    couvert = *v;
  }
  // Counts characters, not bytes, so accented letters do not shorten the allowed name.
  if (netutil::RuneCount(f.CouvertLabel) > 40) return refuse("O nome do couvert aceita até 40 caracteres.");
  // Both ends of the range are allowed, and a leading plus sign is refused. Unlike the two amounts
  // above, this field has no default of its own here.
  const auto hours = netutil::ParseIntField(f.ExpireHours, 1, 720, {.allowPlus = false});
  if (!hours) return refuse("Informe a expiração da conta entre 1 e 720 horas.");
  std::string key;
  if (!f.PixKey.empty()) {
    try {
      // Keeps the parsed value and not the typed one: "529.982.247-25" is stored as "52998224725".
      // Only the invalid-key error becomes a message on the form; other exceptions leave the
      // handler.
      key = pix::ParseKey(f.PixKey).Value;
    } catch (const pix::ErrInvalidKey&) {
      return refuse("Chave Pix inválida. Use CPF, CNPJ, telefone com +55, e-mail ou chave aleatória.");
    }
  }
  // The converted texts are what gets stored, "José da Silva" as "JOSE DA SILVA". The check below
  // looks at them too, so a name that converts to nothing counts as missing.
  const std::string name = pix::Text(f.PixName, 25);
  const std::string city = pix::Text(f.PixCity, 15);
  // An incomplete receiver is accepted while Pix is off, which lets the administrator fill it in
  // step by step. Switching Pix on needs all three parts.
  if (f.PixEnabled && (key.empty() || name.empty() || city.empty())) {
    return refuse("Para ligar o Pix, informe a chave, o nome e a cidade do recebedor.");
  }

  // The thirteen keys of the bill section change inside the store's one
  // write transaction; every other stored key stays as it is, also one
  // that another form saves meanwhile.
  c.est.UpdateSettings(estID, [&](store::Settings& st) {
    // The edit works on the settings the store hands in at write time, not on a copy read earlier
    // in this request; such a copy would undo what another form saved in between. All values were
    // checked beforehand, so nothing is refused inside the write.
    st.BillsEnabled = f.BillsEnabled;
    st.BillPublic = f.BillPublic;
    st.ServicePercentBP = service;
    st.ServiceDefaultOn = f.ServiceDefaultOn;
    st.CouvertCents = couvert;
    st.CouvertLabel = f.CouvertLabel;
    st.CouvertDefaultOn = f.CouvertDefaultOn;
    st.BillExpireHours = *hours;
    st.PixEnabled = f.PixEnabled;
    st.PixKey = key;
    st.PixMerchantName = name;
    st.PixMerchantCity = city;
    st.PixPublic = f.PixPublic;
  });
  // The 303 makes the browser fetch the page with GET, so a reload does not send the form again.
  // The ok value in the query leads to the confirmation message.
  httpd::Redirect(w, r, "/admin/conta?ok=salvo", 303);
}

}  // namespace

// Compares the exact text, so "58mm" or " 80" is refused. The four numbers are width, margin,
// content and the other roll offered as a link; content is the width less both margins, 80 - 2 * 4
// = 72 and 58 - 2 * 3 = 52.
std::optional<billPaper> billPaperOf(std::string_view largura) {
  if (largura.empty() || largura == "80") return billPaper{80, 4, 72, 58};
  if (largura == "58") return billPaper{58, 3, 52, 80};
  return std::nullopt;
}

// Estimates the rows on the paper, starting from 20 for the fixed parts. The result only sizes the
// page, so it has to follow the template: a new printed row needs its share here.
int billPrintLines(const store::BillView& bill) {
  int lines = 20;
  for (const store::BillItem& it : bill.Items) {
    // Two lines per item, one per option and one more for each full 20 characters of the name. A
    // name of 30 characters with two options takes 2 + 1 + 2 = 5 lines.
    lines += static_cast<int>(it.Options.size()) + static_cast<int>(netutil::RuneCount(it.Name) / 20) + 2;
  }
  for (const store::BillPayment& p : bill.Payments) lines += p.VoidedAt ? 0 : 1;
  return lines;
}

// Millimetres: 5 per line plus a fixed part, which is 60 mm larger when the Pix block is printed.
int billPrintHeight(int lines, bool pix) { return lines * 5 + (pix ? 90 : 30); }

// Doubled braces are literal CSS braces for fmt; the single ones are the numbered arguments. The
// margin is used twice: as the page margin in print and as padding on screen, where content-box
// keeps the text column as wide as on the paper. The print rule hides the controls, so the link to
// the other width never reaches the roll.
std::string billPrintStyle(const billPaper& paper, int height) {
  // Only numbers of ours go in here.
  return fmt::format(
      "<style>@page{{size:{0}mm {1}mm;margin:{2}mm}}"
      ".bill-print{{width:{3}mm;margin:0 auto;color:#000;background:#fff;font:9pt/1.3 ui-monospace,monospace}}"
      ".bill-print h1,.bill-print h2{{font-family:sans-serif;text-align:center;margin:0 0 1mm}}"
      ".bill-print h1{{font-size:12pt}}.bill-print h2{{font-size:10pt;text-transform:uppercase}}"
      ".bill-print p{{margin:0}}.bill-print-head,.bill-print-pix{{text-align:center}}"
      ".bill-print-lines{{width:100%;border-collapse:collapse;border-top:1px dashed #000;margin-top:2mm}}"
      ".bill-print-lines caption{{text-align:left;font-weight:700}}"
      ".bill-print-lines th{{text-align:left;font-weight:400}}.bill-print-lines td:last-child{{text-align:right;white-space:nowrap;vertical-align:top}}"
      ".bill-print-lines thead th:last-child{{text-align:right}}"
      ".bill-print-total th,.bill-print-total td{{font-weight:700;font-size:11pt}}"
      ".bill-print-pix,.bill-print-notes{{border-top:1px dashed #000;margin-top:2mm;padding-top:2mm}}"
      ".bill-print-qr{{display:block;width:38mm;height:38mm;margin:1mm auto}}"
      "@media screen{{.bill-print{{box-sizing:content-box;border:1px solid #000;padding:{2}mm;margin:1rem auto}}}}"
      "@media print{{html,body,.public-main{{margin:0;padding:0;background:#fff}}.bill-print-controls{{display:none}}}}"
      "</style>",
      paper.width, height, paper.margin, paper.content);
}

void registerBillPages(Registrar& r, const billsContext& c) {
  r.MenuSection(shared::modulesSection());
  r.MenuEntry({.Section = shared::kModulesSection,
               .Label = "Conta e pagamento",
               .Path = "/admin/conta",
               .Icon = "credit-card",
               .Hint = "Configure a conta e as formas de pagamento",
               .Order = 10,
               .Roles = views::MenuRoles::Admins,
               .Prefix = true});
  // Open to signed-in users because waiters print bills, while the two settings routes below are
  // for administrators. The handlers themselves do not check the role, so the access level given
  // here is what keeps others out.
  r.Route("GET", "/painel/conta/{id}/imprimir", AccessUser, handlerOf(c, billPrint, c.core.StoreErrors()));
  registerBillPublic(r, c);  // the guest's two routes come between the printable bill and the settings
  r.Route("GET", "/admin/conta", AccessAdmin, handlerOf(c, billSettingsPage, c.core.StoreErrors()));
  // The audit action belongs to the POST route only. A successful save leaves one entry, while a
  // refused one (400) leaves none.
  r.Route("POST", "/admin/conta", AccessAdmin, handlerOf(c, billSettingsSave, c.core.StoreErrors())).policy.audit =
      "settings.update";
  r.Page("admin/conta");
  // The bill uses the public layout and not the panel's, and the print style relies on that when
  // it resets the margins of .public-main.
  r.Page(views::PageOptions{.Name = "waiter/bill_print", .PublicLayout = true});
}

}  // namespace corvanel::web::bills
