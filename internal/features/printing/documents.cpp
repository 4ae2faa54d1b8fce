// The printed documents: text functions, line builders, the station ticket,
// the cancel notice and the test page, and the rendering of stored jobs.

#include "features/printing/documents.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "features/bills/bills_web.h"
#include "features/shared/tables.h"
#include "netutil/text.h"
#include "qr/qr.h"

namespace corvanel::web::printing {
namespace {

// Composes the papers as lists of escpos::Line and turns stored ones into printer bytes. The
// ticket, cancel, bill and test page functions put their lines together from the text functions
// and small builders above them, and printDocument marshals the list for storage. Later
// renderPrintJob parses that text and renders it with a profile made from the printer, so code
// page, cut, copies and QR drawing are settled only then. Times are put into the establishment's
// zone while the lines are built and are stored as finished text.
constexpr std::string_view kEllipsis = "…";

// A text line with the given styles.
escpos::Line Text(std::string text, std::string_view align = {}, bool bold = false, std::string_view size = {},
                  bool reverse = false) {
  escpos::Line l;
  l.Text = std::move(text);
  l.Align = std::string(align);
  l.Bold = bold;
  l.Size = std::string(size);
  l.Reverse = reverse;
  return l;
}

escpos::Line Rule(std::string_view c) {
  escpos::Line l;
  l.Rule = std::string(c);
  return l;
}

// Takes the list by value and moves its lines out, so the result of a builder can be passed
// straight in without copying its strings.
void Append(PrintLines& to, PrintLines more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The label of `key` in `table`, or the empty text.
std::string_view Label(const shared::LabelTable& table, std::string_view key) {
  const auto it = table.find(key);
  // An empty view lets each caller choose its own fallback. A view that is found points into the
  // table and is valid only while the table lives.
  return it == table.end() ? std::string_view{} : std::string_view(it->second);
}

// The text in capitals by the root locale's full case mapping ("ß" becomes
// "SS"), as station names head their tickets.
std::string Upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the machine's language settings, such as the
  // Turkish rule for "i".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// ---- Text functions ----

std::string printClip(std::string_view text, std::size_t limit) {
  // The limit counts code points after trimming and includes the ellipsis: "abcdef" with a limit
  // of 4 gives "abc…".
  const std::string_view t = netutil::TrimSpace(text);
  if (netutil::RuneCount(t) <= limit) return std::string(t);
  // Without room for even the ellipsis the result is empty.
  if (limit == 0) return {};
  // The bytes of the first limit − 1 code points (an invalid byte counts as
  // one, as RuneCount counts it).
  std::size_t end = 0;
  // Written as n + 1 < limit so that nothing is subtracted from the unsigned limit; a limit of 1
  // takes no characters and gives just the ellipsis. The loop cannot run past the end, because the
  // text is known to be longer than the limit.
  for (std::size_t n = 0; n + 1 < limit; ++n) {
    std::size_t size = 0;
    netutil::DecodeRune(t.substr(end), size);
    end += size;
  }
  std::string out(t.substr(0, end));
  out.append(kEllipsis);
  return out;
}

std::string printTitle(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    p = netutil::TrimSpace(p);
    // Skipping blank parts avoids a doubled or leading separator.
    if (p.empty()) continue;
    if (!out.empty()) out.append(" · ");
    out.append(p);
  }
  return printClip(out, 120);
}

// 123456 gives "R$ 1.234,56" and -5 gives "-R$ 0,05".
std::string printMoney(std::int64_t cents) {
  // Through the unsigned magnitude, so the most negative amount has one too.
  const std::uint64_t abs = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  const std::string reais = std::to_string(abs / 100);
  std::string grouped;
  for (std::size_t i = 0; i < reais.size(); ++i) {
    // A dot goes in where the digits still to come are a multiple of three: in "1234" that is
    // before the 2. The test i > 0 keeps "123" from starting with one.
    if (i > 0 && (reais.size() - i) % 3 == 0) grouped.push_back('.');
    grouped.push_back(reais[i]);
  }
  return fmt::format("{}R$ {},{:02d}", cents < 0 ? "-" : "", grouped, abs % 100);
}

std::string printFirstName(std::string_view name) {
  const std::string_view t = netutil::TrimSpace(name);
  std::size_t end = 0;
  while (end < t.size()) {
    std::size_t size = 0;
    const char32_t r = netutil::DecodeRune(t.substr(end), size);
    // Tests the Unicode white space property, so a no-break space ends the first name as well as
    // an ordinary one. A blank name gives the empty text.
    if (u_isUWhiteSpace(static_cast<UChar32>(r))) break;
    end += size;
  }
  return std::string(t.substr(0, end));
}

std::string printPlace(const store::OrderView& order) {
  const std::string_view channel = Label(shared::ticketChannelHeadings(), order.Channel);
  // With a daily number, a channel that has a heading replaces the table label; otherwise the
  // label stands in front, as in "Mesa 4 · Nº 12". Zero or less counts as no number.
  if (order.DailyNumber > 0) {
    if (!channel.empty()) return fmt::format("{} Nº {}", channel, order.DailyNumber);
    return fmt::format("{} · Nº {}", order.TableLabel, order.DailyNumber);
  }
  // printTitle drops an empty table label, so the channel heading can stand alone without a
  // separator.
  if (!channel.empty()) return printTitle({channel, order.TableLabel});
  return order.TableLabel;
}

std::string printAuthor(const store::OrderView& order) {
  // Tested before the channel, so a pickup order entered by staff still names the person who
  // entered it.
  if (order.Source == store::OrderSourceStaff) {
    const std::string first = printFirstName(order.CreatedByName);
    return first.empty() ? "Lançado pela equipe" : "Lançado por " + first;
  }
  if (order.Channel == store::ChannelPickup || order.Channel == store::ChannelDelivery) return "Pedido pela web";
  return "Pedido pelo QR da mesa";
}

std::string printCancelReason(const store::OrderView& order) {
  // The order itself still stands, so the notice is about single items and the order's close
  // reason does not apply.
  if (order.Status != store::OrderCancelled) return "Item cancelado";
  // A missing reason and a blank one are treated alike. The view points into the order, which
  // outlives it here.
  const std::string_view reason = order.CloseReason ? netutil::TrimSpace(*order.CloseReason) : std::string_view{};
  if (reason.empty()) return "Cancelado pela equipe";
  if (reason == "rejected") return "Recusado pela equipe";
  if (reason == "cancelled") return "Cancelado pelo cliente";
  if (reason == "table_disabled") return "Mesa encerrada";
  // The known codes have their own sentences above; any other text is printed as it was entered,
  // cut to 120 code points.
  return "Motivo: " + printClip(reason, 120);
}

// Leaves out the year: 12:00 UTC on 15 March reads "15/03 09:00" in São Paulo.
std::string printShortStamp(const timezone::Zone& zone, store::Time t) {
  const timezone::LocalTime l = zone.ToLocal(t);
  return fmt::format("{:02d}/{:02d} {:02d}:{:02d}", l.Day, l.Month, l.Hour, l.Minute);
}

std::string printClock(const timezone::Zone& zone, store::Time t) {
  const timezone::LocalTime l = zone.ToLocal(t);
  return fmt::format("{:02d}:{:02d}", l.Hour, l.Minute);
}

std::string printFullStamp(const timezone::Zone& zone, store::Time t) {
  const timezone::LocalTime l = zone.ToLocal(t);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", l.Day, l.Month, l.Year, l.Hour, l.Minute);
}

// ---- Line builders ----

PrintLines printOrderHeader(std::string_view header, std::string_view station) {
  // Either part may be empty, and then its line is left out instead of printing a blank one.
  PrintLines lines;
  if (!header.empty()) lines.push_back(Text(std::string(header), "center"));
  if (!station.empty()) lines.push_back(Text(Upper(station), "center", true, "double"));
  return lines;
}

PrintLines printOrderPlace(const timezone::Zone& zone, const store::OrderView& order) {
  PrintLines lines;
  lines.push_back(Text(printPlace(order), {}, true, "double"));
  // The sector is printed for table orders only, even if an order of another channel carries one.
  if (!order.SectorName.empty() && order.Channel == store::ChannelTable) lines.push_back(Text(order.SectorName));
  // This is the time the order was created; the time of issue goes at the foot of the paper.
  lines.push_back(Text(fmt::format("Pedido {} · {}", order.ID, printShortStamp(zone, order.CreatedAt))));
  return lines;
}

PrintLines printItemLines(const store::OrderItemView& item) {
  PrintLines lines;
  escpos::Line head = Text(fmt::format("{}x {}", item.Quantity, item.Name), {}, true, "tall");
  // Three columns match the width of "2x " and of the spaces that start the option and note rows
  // below.
  head.Indent = 3;
  lines.push_back(std::move(head));
  for (const store::OrderItemOption& o : item.Options) {
    // Any kind other than "addon" gets the minus as a list mark. With its group an addon reads "
    // + Extras: Bacon".
    std::string row = o.Kind == "addon" ? "   + " : "   - ";
    if (!o.GroupName.empty()) row.append(o.GroupName).append(": ");
    row.append(o.Name);
    lines.push_back(Text(std::move(row)));
  }
  // Clipping trims first, so a note of nothing but spaces prints no line.
  const std::string note = printClip(item.Note, 200);
  if (!note.empty()) lines.push_back(Text("   Obs.: " + note, {}, true));
  return lines;
}

// ---- Documents ----

PrintLines ticketDocument(std::string_view header, std::string_view station,
                          const std::vector<store::OrderItemView>& items, const timezone::Zone& zone,
                          const store::OrderView& order, store::Time now) {
  // The lines come from the items argument rather than from the order, so the caller can print
  // only a station's share of it.
  PrintLines lines = printOrderHeader(header, station);
  Append(lines, printOrderPlace(zone, order));
  lines.push_back(Text(printAuthor(order)));
  if (order.Priority) lines.push_back(Text("URGENTE", "center", true, "double", true));
  // The allergy and the urgent mark are reversed and stand above the items, so they are read
  // before the preparation starts.
  const std::string allergy = printClip(order.Allergy, 200);
  if (!allergy.empty()) lines.push_back(Text("ALERGIA: " + allergy, {}, true, {}, true));
  lines.push_back(Rule("="));
  for (const store::OrderItemView& item : items) Append(lines, printItemLines(item));
  lines.push_back(Rule("="));
  const std::string note = printClip(order.Note, 300);
  if (!note.empty()) lines.push_back(Text("Observação: " + note, {}, true));
  // now is stored as text with the document, so a reprint still shows the time this paper was
  // first composed.
  lines.push_back(Text("Emitido às " + printClock(zone, now), "center"));
  return lines;
}

PrintLines cancelDocument(std::string_view header, std::string_view station,
                          const std::vector<store::OrderItemView>& items, const timezone::Zone& zone,
                          const store::OrderView& order, store::Time now) {
  PrintLines lines = printOrderHeader(header, station);
  // Comes ahead of the place and the items, so the paper is not taken for a new order.
  lines.push_back(Text("CANCELADO", "center", true, "double", true));
  Append(lines, printOrderPlace(zone, order));
  lines.push_back(Text(printCancelReason(order), {}, true));
  lines.push_back(Rule("="));
  // Uses the same item lines as the ticket, so the two papers can be matched by eye.
  for (const store::OrderItemView& item : items) Append(lines, printItemLines(item));
  lines.push_back(Rule("="));
  lines.push_back(Text("Pare o preparo destes itens.", "center", true));
  lines.push_back(Text("Emitido às " + printClock(zone, now), "center"));
  return lines;
}

namespace {

// A row with an amount in the right column.
escpos::Line Amount(std::string text, std::string right, bool bold = false, std::string_view size = {}) {
  escpos::Line l = Text(std::move(text), {}, bold, size);
  l.Right = std::move(right);
  return l;
}

// The Pix block of an open bill with a balance from R$ 0,01 to
// R$ 9.999.999.999,99, when the settings hold a usable receiver and Pix is
// on; nothing when the code cannot be built.
PrintLines BillPixBlock(const store::BillView& bill, const store::BillSettings& settings) {
  const std::int64_t balance = bill.Totals.BalanceCents;
  // A settled bill, with balance zero, and one that owes change, with a negative balance, both
  // stop here and print no code.
  if (!settings.PixEnabled || bill.Status != "open" || balance < 1 || balance > 999999999999) return {};
  const bills::billPixConfig pix = bills::billPixConfigured(settings);
  if (!pix.usable) return {};
  bills::billPixCode code;
  try {
    // A code that cannot be built costs only this block; the rest of the bill is still printed.
    code = bills::billPixBuild(pix, bill, balance);
  } catch (const std::exception&) {
    return {};
  }
  // Prints the amount held by the code itself, so the text and the scanned value agree.
  PrintLines lines{Rule("-"), Text("Pague com Pix: " + printMoney(code.amountCents), "center", true)};
  escpos::Line qr;
  // Only the payload text is stored with the line; the symbol is drawn at rendering through
  // printQR.
  qr.QR = code.payload;
  lines.push_back(std::move(qr));
  if (!code.txid.empty()) lines.push_back(Text("Identificador: " + code.txid, "center"));
  lines.push_back(Text("Confira o nome do recebedor no aplicativo do seu banco antes de pagar.", "center"));
  return lines;
}

}  // namespace

// The amounts are taken from the bill and its totals; the one figure worked out here is the total
// without the service charge. Optional parts leave no empty row behind.
PrintLines billDocument(std::string_view header, const store::BillView& bill, const timezone::Zone& zone,
                        store::Time now, const store::BillSettings& settings) {
  const store::BillTotals& t = bill.Totals;
  PrintLines lines;
  if (!header.empty()) lines.push_back(Text(std::string(header), "center", true));
  const std::string_view status = Label(shared::billTicketTitles(), bill.Status);
  // A status without a title in the table still gets a heading.
  lines.push_back(Text(std::string(status.empty() ? "CONTA" : status), "center", true, "double"));
  lines.push_back(Text(fmt::format("{} · {} {}", bill.TableLabel, bill.People, bill.People == 1 ? "pessoa" : "pessoas"),
                       "center"));
  lines.push_back(Text("Aberta em " + printFullStamp(zone, bill.OpenedAt), "center"));
  lines.push_back(Rule("-"));
  for (const store::BillItem& item : bill.Items) {
    escpos::Line row = Amount(fmt::format("{}x {}", item.Quantity, item.Name), printMoney(item.TotalCents));
    row.Indent = 3;
    lines.push_back(std::move(row));
    // Options share one row, as in "Bacon, Ovo", without the groups and marks the kitchen ticket
    // shows.
    if (!item.Options.empty()) {
      std::string names;
      for (const store::OrderItemOption& o : item.Options) {
        if (!names.empty()) names += ", ";
        names += o.Name;
      }
      lines.push_back(Text("   " + names));
    }
    // For a single unit this would only repeat the row's total.
    if (item.Quantity > 1) lines.push_back(Text("   " + printMoney(item.UnitPriceCents) + " cada"));
  }
  if (bill.Items.empty()) lines.push_back(Text("Nenhum item lançado."));
  lines.push_back(Rule("-"));
  lines.push_back(Amount("Subtotal", printMoney(t.SubtotalCents)));
  if (t.DiscountCents > 0) lines.push_back(Amount("Desconto", "-" + printMoney(t.DiscountCents)));
  // The row depends on the rate, not on whether the charge applies: with the service switched off
  // it stays and reads "não incluída".
  if (bill.ServiceBP > 0) {
    lines.push_back(Amount("Taxa de serviço (opcional) " + bills::billPercentText(bill.ServiceBP) + "%",
                           bill.ServiceEnabled ? printMoney(t.ServiceCents) : "não incluída"));
  }
  if (t.CouvertCents > 0) {
    // Four people at 1500 cents read "Couvert (4 x R$ 15,00)", with the stored couvert total on
    // the right.
    lines.push_back(Amount(fmt::format("{} ({} x {})", bill.CouvertLabel, bill.People, printMoney(bill.CouvertUnitCents)),
                           printMoney(t.CouvertCents)));
  }
  lines.push_back(Amount("TOTAL", printMoney(t.TotalCents), true, "tall"));
  // With a total of 11000 and a service charge of 1000 this row shows R$ 100,00, what is due if
  // the guest declines the charge.
  if (t.ServiceCents > 0) lines.push_back(Amount("Total sem a taxa de serviço", printMoney(t.TotalCents - t.ServiceCents)));
  bool paid = false;
  for (const store::BillPayment& p : bill.Payments) {
    // Voided payments are skipped before paid is set, so a bill with nothing but voided ones
    // prints neither the rule nor the "Pago" row.
    if (p.VoidedAt) continue;
    if (!paid) lines.push_back(Rule("-"));
    paid = true;
    const std::string_view method = Label(shared::paymentMethodLabels(), p.Method);
    lines.push_back(Amount(std::string(method.empty() ? "Pagamento" : method) + " · " + printClock(zone, p.ReceivedAt),
                           printMoney(p.AmountCents)));
  }
  if (paid) lines.push_back(Amount("Pago", printMoney(t.PaidCents)));
  lines.push_back(Rule("-"));
  if (t.BalanceCents < 0) {
    // The sign is turned, since the label already says who owes whom: a balance of -500 prints as
    // R$ 5,00.
    lines.push_back(Amount("Troco a devolver", printMoney(-t.BalanceCents), true, "tall"));
  } else {
    lines.push_back(Amount("Saldo a pagar", printMoney(t.BalanceCents), true, "tall"));
  }
  // Adds nothing when the block comes back empty, so the rule below follows the balance directly.
  Append(lines, BillPixBlock(bill, settings));
  lines.push_back(Rule("-"));
  if (bill.ServiceBP > 0) lines.push_back(Text("A taxa de serviço é opcional.", "center"));
  lines.push_back(Text("NÃO É DOCUMENTO FISCAL", "center", true));
  lines.push_back(Text("Emitido em " + printFullStamp(zone, now), "center"));
  return lines;
}

PrintLines testDocument(const store::Printer& printer, const timezone::Zone& zone, store::Time now) {
  std::string ruler;
  // One digit for each column, counting 1 to 9 and then 0, so 32 columns end in 2. If the printed
  // ruler wraps, the printer is set up with more columns than fit on its paper.
  for (int i = 0; i < printer.Columns; ++i) ruler.push_back(static_cast<char>('0' + (i + 1) % 10));
  return {
      Text("Corvanel", "center", true, "double"),
      Text("PÁGINA DE TESTE", "center", true),
      Rule("-"),
      Text("Impressora: " + printer.Name),
      Text(fmt::format("Endereço: {}:{}", printer.Host, printer.Port)),
      Text(fmt::format("Bobina de {} mm · {} colunas", printer.PaperMM, printer.Columns)),
      Text("Página de código: " + std::string(Label(shared::printerCodePages(), printer.CodePage))),
      Rule("-"),
      Text("A régua abaixo deve caber numa linha só:"),
      Text(std::move(ruler)),
      Text("Acentos:"),
      Text("áéíóú âêô ãõ à ç ü"),
      Text("ÁÉÍÓÚ ÂÊÔ ÃÕ À Ç 1º 2ª"),
      Text("Negrito", {}, true),
      Text("Altura dupla", {}, false, "tall"),
      Text("DUPLO", {}, false, "double"),
      Text("Faixa invertida", {}, false, {}, true),
      Rule("-"),
      Text("Se os acentos saíram trocados, escolha outra página de código no cadastro ou “Só ASCII”."),
      Text("Emitido em " + printFullStamp(zone, now), "center"),
  };
}

// ---- Storage and rendering ----

std::string printDocument(const PrintLines& lines) { return escpos::MarshalDocument(escpos::Document{lines}); }

std::optional<escpos::Symbol> printQR(std::string_view text) {
  std::shared_ptr<const qr::Matrix> m;
  try {
    // Held by a shared pointer because the symbol's lookup function may be copied and is used
    // after this function has returned.
    m = std::make_shared<const qr::Matrix>(qr::Encode(text));
  } catch (const std::runtime_error&) {
    return std::nullopt;  // too long for any QR version: the line is left out of the paper
  }
  // The captured pointer keeps the matrix alive for as long as any copy of the symbol exists.
  return escpos::Symbol{m->Size, [m](int x, int y) { return m->At(x, y); }};
}

escpos::Profile printProfile(const store::Printer& printer) {
  escpos::Profile p;
  p.Columns = printer.Columns;
  // Only 58 mm paper gets 384 dots; any other width is treated as 576.
  p.Dots = printer.PaperMM == 58 ? 384 : 576;
  p.CodePage = printer.CodePage;
  p.Cut = printer.Cut;
  p.Copies = printer.Copies;
  // Passed as a function, so the renderer asks for a symbol only when it meets a QR line.
  p.QREncoder = printQR;
  return p;
}

std::string renderPrintJob(const store::PrintJob& job, const store::Printer& printer) {
  // Nothing is caught here, so an error from parsing a damaged document reaches the caller.
  const escpos::Document doc = escpos::ParseDocument(job.Document);
  // Built from the printer as passed in now, so a changed code page or copy count applies to jobs
  // stored before the change.
  escpos::Profile p = printProfile(printer);
  // One test page is enough, whatever number of copies the printer is set to.
  if (job.Kind == store::PrintKindTest) p.Copies = 1;
  // The banner goes into the profile and not into the lines, so the stored document stays the same
  // however often it is reprinted.
  if (job.Reprint) p.Banner = "REIMPRESSÃO";
  return escpos::Render(doc.Lines, std::move(p));
}

}  // namespace corvanel::web::printing
