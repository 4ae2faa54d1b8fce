// Printed documents: the text functions, the line builders, and whole papers
// rendered to bytes and compared with the golden files under testdata/.
//
// The golden files hold the bytes as DumpEscPos text. After a deliberate
// change of a layout, check the difference the failing test shows, then
// rewrite them from the test build folder with
//   CORVANEL_UPDATE_GOLDEN=1 ctest -R GoldenPaper
// (run by hand, the executable finds testdata/ through
// CORVANEL_TEST_SOURCE_DIR, which ctest sets).

#include "features/printing/documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "escpos/escpos.h"
#include "features/printing/escpos_dump.h"
#include "qr/qr.h"
#include "store/instant.h"

namespace corvanel::web::printing {
namespace {

// A text that does not parse records a failure without stopping the test, because ADD_FAILURE does
// not return; the default instant only lets the caller run on to its own checks.
store::Time At(std::string_view rfc3339) {
  const std::optional<store::Time> t = store::ParseInstant(rfc3339);
  if (!t) ADD_FAILURE() << "bad instant " << rfc3339;
  return t.value_or(store::Time{});
}

// When the zone cannot be loaded the test is already marked failed, and the UTC fallback then also
// shows up as stamps three hours late: 23:05 where 20:05 is expected.
timezone::Zone SaoPaulo() {
  std::optional<timezone::Zone> z = timezone::Zone::Load("America/Sao_Paulo");
  if (!z) ADD_FAILURE() << "no zone America/Sao_Paulo";
  return z.value_or(timezone::Zone::UTC());
}

// The kind picks the mark of the printed row, "+" for "addon" and "-" for anything else, and an
// empty group leaves out the "Group: " part.
store::OrderItemOption Option(std::string group, std::string name, std::string kind) {
  store::OrderItemOption o;
  o.GroupName = std::move(group);
  o.Name = std::move(name);
  o.Kind = std::move(kind);
  return o;
}

// The fields not set here keep their defaults, so a layout that starts to print another item field
// needs it filled in here before a test can see it.
store::OrderItemView Item(int quantity, std::string name, std::vector<store::OrderItemOption> options = {},
                          std::string note = "") {
  store::OrderItemView i;
  i.Quantity = quantity;
  i.Name = std::move(name);
  i.Options = std::move(options);
  i.Note = std::move(note);
  return i;
}

// An urgent staff order at a table, with an allergy warning and a note.
store::OrderView TableOrder() {
  store::OrderView o;
  o.ID = 1234;
  o.Status = "preparing";
  o.Note = "Capricha no molho da casa, o cliente pediu";
  // 23:05:41 UTC is 20:05 in São Paulo, the time the expected "Pedido" rows show; the seconds are
  // there to prove that they are dropped.
  o.CreatedAt = At("2026-03-14T23:05:41Z");
  o.Source = "staff";
  o.CreatedByName = "Zuv Edera";
  o.Priority = true;
  o.Allergy = "Amendoim e castanhas";
  o.Channel = "table";
  o.DailyNumber = 12;
  o.TableLabel = "Mesa 4";
  o.SectorName = "Varanda";
  // The ticket keeps this order. The first item has an add-on, a variation and a note, the other
  // two have none of these, so one paper shows both shapes of an item.
  o.Items = {
      Item(2, "Pizza", {Option("Borda", "Catupiry", "addon"), Option("Tamanho", "Grande", "variation")},
           "Sem cebola, por favor"),
      Item(1, "Guaraná Antarctica"),
      Item(3, "Pão de queijo"),
  };
  return o;
}

// A pickup order the guest cancelled.
store::OrderView CancelledPickup() {
  store::OrderView o;
  o.ID = 1240;
  o.Status = "cancelled";
  // Together with the status this gives "Cancelado pelo cliente"; without a close reason the same
  // order would read "Cancelado pela equipe".
  o.CloseReason = "cancelled";
  o.CreatedAt = At("2026-03-15T02:30:00Z");
  // A "table" source on the pickup channel counts as a web order, so the author row reads "Pedido
  // pela web" and not the one about the table's QR.
  o.Source = "table";
  o.Channel = "pickup";
  o.DailyNumber = 7;
  o.TableLabel = "Retirada #7";
  o.Items = {Item(1, "Risoto de cogumelos", {Option("", "Sem queijo", "variation")})};
  return o;
}

// Paper width and columns are independent here, and some tests pair 58 mm with 48 columns on
// purpose. Cut is always on, so each paper rendered with this printer ends in the cut command.
store::Printer Printer(int paperMM, int columns, std::string codePage, int copies) {
  store::Printer p;
  p.ID = 3;
  p.Name = "Cozinha";
  p.Host = "192.168.0.50";
  p.Port = 9100;
  p.PaperMM = paperMM;
  p.Columns = columns;
  p.CodePage = std::move(codePage);
  p.Cut = true;
  p.Copies = copies;
  return p;
}

// The lines are stored as JSON through printDocument, so that renderPrintJob has to parse them
// back just as it does with a queued job.
store::PrintJob Job(std::string_view kind, const PrintLines& lines, bool reprint = false) {
  store::PrintJob j;
  j.Kind = std::string(kind);
  j.Document = printDocument(lines);
  j.Reprint = reprint;
  return j;
}

// The defaults have to stay equal to those of a plain escpos::Line, because the tests compare
// whole lines with ==. Rule, Right and QR cannot be set here; rows that use them are checked
// through Texts or Rows.
escpos::Line L(std::string text, std::string align = "", bool bold = false, std::string size = "",
               bool reverse = false, int indent = 0) {
  escpos::Line l;
  l.Text = std::move(text);
  l.Align = std::move(align);
  l.Bold = bold;
  l.Size = std::move(size);
  l.Reverse = reverse;
  l.Indent = indent;
  return l;
}

// Keeps the wording and the order of the rows and drops their style, so a test that cares for
// bold, size or alignment must compare the lines themselves. A rule has no text and is shown by
// its pattern, as in "rule =".
std::vector<std::string> Texts(const PrintLines& lines) {
  std::vector<std::string> out;
  for (const escpos::Line& l : lines) out.push_back(l.Rule.empty() ? l.Text : "rule " + l.Rule);
  return out;
}

// Takes ints because values above 127, such as 0xFF, would be a narrowing error in a braced list
// where char is signed. Pushing byte by byte also keeps the zeros, at which a string built from a
// literal would end.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The needles used below cannot overlap themselves, so for them the result is the
// number of printed rows.
std::size_t Count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t i = hay.find(needle); i != std::string_view::npos; i = hay.find(needle, i + 1)) ++n;
  return n;
}

// ---- Text functions ----

TEST(PrintText, Money) {
  // The last two rows are the ends of the range. INT64_MIN has no positive counterpart in int64,
  // so a formatter that simply negates the amount overflows there; its cents end in 08 where those
  // of INT64_MAX end in 07.
  const struct {
    std::int64_t cents;
    const char* want;
  } cases[] = {
      {123456, "R$ 1.234,56"},
      {5, "R$ 0,05"},
      {0, "R$ 0,00"},
      {-500, "-R$ 5,00"},
      {100000, "R$ 1.000,00"},
      {99999, "R$ 999,99"},
      {-123456789, "-R$ 1.234.567,89"},
      {INT64_MAX, "R$ 92.233.720.368.547.758,07"},
      {INT64_MIN, "-R$ 92.233.720.368.547.758,08"},
  };
  for (const auto& c : cases) EXPECT_EQ(printMoney(c.cents), c.want) << c.cents;
}

TEST(PrintText, ClipAndTitle) {
  // Trimming comes before measuring: the raw text has 11 characters, the trimmed one exactly 7,
  // and a text that just meets the limit is not cut.
  EXPECT_EQ(printClip("  Sem sal \n", 7), "Sem sal");
  // The ellipsis counts towards the limit: three letters and "…" make the four characters allowed.
  EXPECT_EQ(printClip("abcdef", 4), "abc…");
  // Characters, not bytes: "ção" is three characters in five bytes.
  EXPECT_EQ(printClip("Ação", 4), "Ação");
  EXPECT_EQ(printClip("Ação!", 4), "Açã…");

  // Parts that are blank after trimming are dropped before joining; otherwise two separators would
  // stand side by side.
  EXPECT_EQ(printTitle({" Comanda ", "", "  ", "Mesa 4", "Cozinha"}), "Comanda · Mesa 4 · Cozinha");
  EXPECT_EQ(printTitle({}), "");
  // The joined text has 100 + 3 + 100 = 203 characters. Of the 120 allowed, 119 are kept before
  // the ellipsis: 100 x, the 3 of the separator and 16 y.
  const std::string title = printTitle({std::string(100, 'x'), std::string(100, 'y')});
  EXPECT_EQ(title, std::string(100, 'x') + " · " + std::string(16, 'y') + "…");
}

TEST(PrintText, Place) {
  // Pickup and delivery print the daily number and ignore the table label, a counter order does
  // the reverse, and a table order shows both. A daily number of 0 means none, so "Nº 0" must not
  // appear.
  const struct {
    const char* channel;
    std::int64_t number;
    const char* table;
    const char* want;
  } cases[] = {
      {"pickup", 12, "Retirada #12", "RETIRADA Nº 12"},
      {"delivery", 3, "Entrega #3", "ENTREGA Nº 3"},
      {"table", 12, "Mesa 4", "Mesa 4 · Nº 12"},
      {"counter", 0, "Mesa 4", "BALCÃO · Mesa 4"},
      {"counter", 0, "", "BALCÃO"},
      {"table", 0, "Mesa 4", "Mesa 4"},
  };
  // Each case starts from a fresh order, so nothing but the three fields set here can decide the
  // result.
  for (const auto& c : cases) {
    store::OrderView o;
    o.Channel = c.channel;
    o.DailyNumber = c.number;
    o.TableLabel = c.table;
    EXPECT_EQ(printPlace(o), c.want) << c.channel << " " << c.number;
  }
}

// The creator's first word follows the rule: "Zuv Edera" prints "Zuv".
TEST(PrintText, Author) {
  // A word ends at any of several kinds of white space, here a space, a tab and the em space
  // U+2003. A name made of a no-break space and blanks counts as empty and falls back to the team.
  // For orders from the "table" source the name is ignored even when it is set.
  const struct {
    const char* source;
    const char* channel;
    const char* name;
    const char* want;
  } cases[] = {
      {"staff", "table", "Zuv Edera", "Lançado por Zuv"},
      {"staff", "counter", "  Zuv\tEdera", "Lançado por Zuv"},
      {"staff", "table", "Zuv\u2003Edera", "Lançado por Zuv"},
      {"staff", "pickup", "Íris", "Lançado por Íris"},
      {"staff", "table", " \u00a0 ", "Lançado pela equipe"},
      {"table", "pickup", "", "Pedido pela web"},
      {"table", "delivery", "", "Pedido pela web"},
      {"table", "table", "Zuv Edera", "Pedido pelo QR da mesa"},
  };
  for (const auto& c : cases) {
    store::OrderView o;
    o.Source = c.source;
    o.Channel = c.channel;
    o.CreatedByName = c.name;
    EXPECT_EQ(printAuthor(o), c.want) << c.source << " " << c.channel << " " << c.name;
  }
}

TEST(PrintText, CancelReason) {
  // The status is looked at first: "ready" with a reason still gives "Item cancelado". The reason
  // is then trimmed, and one without wording of its own follows "Motivo: ", clipped to 120
  // characters, so 130 letters become 119 and "…"; the prefix is not part of that limit.
  const struct {
    const char* status;
    std::optional<std::string> reason;
    std::string want;
  } cases[] = {
      {"preparing", std::nullopt, "Item cancelado"},
      {"ready", "expired", "Item cancelado"},
      {"cancelled", std::nullopt, "Cancelado pela equipe"},
      {"cancelled", "  ", "Cancelado pela equipe"},
      {"cancelled", "rejected", "Recusado pela equipe"},
      {"cancelled", " cancelled ", "Cancelado pelo cliente"},
      {"cancelled", "table_disabled", "Mesa encerrada"},
      {"cancelled", "expired", "Motivo: expired"},
      {"cancelled", std::string(130, 'r'), "Motivo: " + std::string(119, 'r') + "…"},
  };
  for (const auto& c : cases) {
    store::OrderView o;
    o.Status = c.status;
    o.CloseReason = c.reason;
    EXPECT_EQ(printCancelReason(o), c.want) << c.status << " " << c.reason.value_or("(none)");
  }
}

TEST(PrintText, StampsInTheGivenZone) {
  const timezone::Zone sp = SaoPaulo();
  // 02:30 UTC is still the evening before in São Paulo (UTC−3).
  const store::Time late = At("2026-03-15T02:30:59Z");
  // The 59 seconds are cut off, not rounded up, so the minute stays 30.
  EXPECT_EQ(printShortStamp(sp, late), "14/03 23:30");
  EXPECT_EQ(printClock(sp, late), "23:30");
  EXPECT_EQ(printFullStamp(sp, late), "14/03/2026 23:30");
  EXPECT_EQ(printFullStamp(timezone::Zone::UTC(), late), "15/03/2026 02:30");
  // Day, month and hour are padded to two digits: 12:04 UTC is 9:04 in São Paulo and prints as
  // 09:04.
  EXPECT_EQ(printShortStamp(sp, At("2026-01-05T12:04:00Z")), "05/01 09:04");
}

// ---- Line builders ----

TEST(PrintLinesTest, HeaderUpperCasesTheStation) {
  // The parentheses around the expected PrintLines are needed: the preprocessor does not treat
  // braces as grouping and would split the macro's arguments at the commas inside them.
  EXPECT_EQ(printOrderHeader("Cantina", "Cozinha quente"),
            (PrintLines{L("Cantina", "center"), L("COZINHA QUENTE", "center", true, "double")}));
  // The station must go through Unicode case mapping; raising byte by byte would leave "ç" and "í"
  // small.
  EXPECT_EQ(printOrderHeader("", "açaí"), (PrintLines{L("AÇAÍ", "center", true, "double")}));
  // Full case mapping: one letter may become two.
  EXPECT_EQ(printOrderHeader("", "Straße").at(0).Text, "STRASSE");
  EXPECT_EQ(printOrderHeader("Cantina", ""), (PrintLines{L("Cantina", "center")}));
  EXPECT_TRUE(printOrderHeader("", "").empty());
}

TEST(PrintLinesTest, PlaceShowsTheSectorOfTableOrdersOnly) {
  const timezone::Zone sp = SaoPaulo();
  store::OrderView o = TableOrder();
  EXPECT_EQ(printOrderPlace(sp, o),
            (PrintLines{L("Mesa 4 · Nº 12", "", true, "double"), L("Varanda"), L("Pedido 1234 · 14/03 20:05")}));
  // The order keeps its SectorName, so the "Varanda" row disappears because of the channel alone.
  o.Channel = "counter";
  o.DailyNumber = 0;
  EXPECT_EQ(Texts(printOrderPlace(sp, o)),
            (std::vector<std::string>{"BALCÃO · Mesa 4", "Pedido 1234 · 14/03 20:05"}));
}

TEST(PrintLinesTest, ItemWithOptionsAndNote) {
  const store::OrderItemView pizza =
      Item(2, "Pizza", {Option("Borda", "Catupiry", "addon"), Option("", "Meia calabresa", "variation")},
           "  Bem assada  ");
  // Whole lines are compared, so this fixes the styles as well: the item row is bold and tall, the
  // options are plain, the note is bold. The blanks that set options and notes in belong to their
  // text; Indent stays 0 there.
  EXPECT_EQ(printItemLines(pizza), (PrintLines{
                                       L("2x Pizza", "", true, "tall", false, 3),
                                       L("   + Borda: Catupiry"),
                                       L("   - Meia calabresa"),
                                       L("   Obs.: Bem assada", "", true),
                                   }));
  // A blank note prints no row; a long one is clipped to 200 characters.
  EXPECT_EQ(printItemLines(Item(1, "Suco", {}, " \n ")).size(), 1u);
  // The limit covers the note alone, 199 letters and the ellipsis, with the "   Obs.: " prefix on
  // top of it.
  EXPECT_EQ(printItemLines(Item(1, "Suco", {}, std::string(250, 'n'))).back().Text,
            "   Obs.: " + std::string(199, 'n') + "…");
}

// ---- Documents ----

TEST(PrintDocuments, TicketRowsAndConditions) {
  const timezone::Zone sp = SaoPaulo();
  store::OrderView o = TableOrder();
  // Longer than the 300 characters an order's note may take on the ticket, so the expected row
  // holds 299 letters and "…".
  o.Note = std::string(400, 'a');
  // Issued two minutes after the order was created, so the 20:05 of the order row and the 20:07 of
  // the foot cannot be swapped unnoticed.
  const PrintLines lines = ticketDocument("Cantina", "Cozinha", o.Items, sp, o, At("2026-03-14T23:07:00Z"));
  // The sequence matters as much as the texts: urgency and allergy stand above the first rule,
  // before the items, while the order's own note follows the second.
  EXPECT_EQ(Texts(lines), (std::vector<std::string>{
                              "Cantina", "COZINHA", "Mesa 4 · Nº 12", "Varanda", "Pedido 1234 · 14/03 20:05",
                              "Lançado por Zuv", "URGENTE", "ALERGIA: Amendoim e castanhas", "rule =",
                              "2x Pizza", "   + Borda: Catupiry", "   - Tamanho: Grande",
                              "   Obs.: Sem cebola, por favor", "1x Guaraná Antarctica", "3x Pão de queijo",
                              "rule =", "Observação: " + std::string(299, 'a') + "…", "Emitido às 20:07"}));

  // Without priority, allergy or note those rows are left out; an empty
  // item list still prints the two rules.
  o.Priority = false;
  // Blanks count as no allergy; a test for the empty string alone would print "ALERGIA:" with
  // nothing after it.
  o.Allergy = "  ";
  o.Note = "";
  const PrintLines bare = ticketDocument("", "", {}, sp, o, At("2026-03-14T23:07:00Z"));
  EXPECT_EQ(Texts(bare), (std::vector<std::string>{"Mesa 4 · Nº 12", "Varanda", "Pedido 1234 · 14/03 20:05",
                                                   "Lançado por Zuv", "rule =", "rule =", "Emitido às 20:07"}));
}

// ---- Bills ----

store::BillItem BillLine(int quantity, std::string name, std::int64_t unitCents,
                         std::vector<store::OrderItemOption> options = {}) {
  store::BillItem i;
  i.Quantity = quantity;
  i.Name = std::move(name);
  i.UnitPriceCents = unitCents;
  // Kept in step with the quantity, since the bill prints both figures: two at 5400 give 10800,
  // shown as R$ 108,00 with a "R$ 54,00 cada" row below. An item with quantity 1 gets no such row.
  i.TotalCents = unitCents * quantity;
  i.Options = std::move(options);
  // A trap: the bill leaves item notes out, and as BillRows compares the full list of rows, this
  // text would make it fail if it were printed.
  i.Note = "never printed";
  return i;
}

store::BillPayment Paid(std::string method, std::int64_t cents, std::string_view at, bool voided = false) {
  store::BillPayment p;
  p.Method = std::move(method);
  p.AmountCents = cents;
  // Set on each payment so that a tip mixed into the amount would show: 5000 must print as R$
  // 50,00, not R$ 55,00.
  p.TipCents = 500;
  p.ReceivedAt = At(at);
  // The presence of VoidedAt is what marks a payment as voided; its value is not checked in these
  // tests.
  if (voided) p.VoidedAt = At(at);
  return p;
}

// An open bill of two people at Mesa 4 with 10 % service, a cover charge, a
// discount, one live cash payment and one voided card payment.
store::BillView OpenBill() {
  // The totals below are written by hand, and billDocument prints them as given instead of adding
  // up the items. Whoever changes an item, the discount or a payment here must redo them: 11500 −
  // 1000 + 1050 + 3000 = 14550, and less the 5000 paid that leaves 9550.
  store::BillView b;
  b.ID = 42;
  b.TableLabel = "Mesa 4";
  b.Status = "open";
  b.People = 2;
  // In hundredths of a percent: 1000 is 10 %, and the 1250 used further down is 12,5 %.
  b.ServiceBP = 1000;
  b.ServiceEnabled = true;
  b.CouvertUnitCents = 1500;
  b.CouvertLabel = "Couvert artístico";
  b.OpenedAt = At("2026-03-14T22:10:00Z");
  b.Items = {BillLine(2, "Pizza", 5400, {Option("Borda", "Catupiry", "addon"), Option("Tamanho", "Grande", "variation")}),
             BillLine(1, "Guaraná", 700)};
  // The voided 2000 counts nowhere: PaidCents is 5000 and the expected rows have no line for the
  // card.
  b.Payments = {Paid("cash", 5000, "2026-03-14T23:30:00Z"), Paid("credit", 2000, "2026-03-14T23:31:00Z", true)};
  // Subtotal 11500, discount 1000, service 10 % of 10500 = 1050, cover 3000.
  b.Totals = {.SubtotalCents = 11500, .DiscountCents = 1000, .ServiceCents = 1050, .CouvertCents = 3000,
              .TotalCents = 14550, .PaidCents = 5000, .TipCents = 500, .BalanceCents = 9550};
  return b;
}

store::BillSettings PixSettings() {
  store::BillSettings s;
  s.PixEnabled = true;
  // Stored with its punctuation on purpose; the Pix code must carry the digits alone, which
  // BillConditions looks for.
  s.PixKey = "11.222.333/0001-81";
  s.PixMerchantName = "Cantina do Zuv";
  s.PixMerchantCity = "São Paulo";
  return s;
}

// Each row as its text, " | " and the right column when it has one.
std::vector<std::string> Rows(const PrintLines& lines) {
  std::vector<std::string> out;
  // Rules and QR codes have no text to show, so they are told apart first. The QR's content is
  // reduced to the word "QR", and a test that needs the payload has to read the line itself.
  for (const escpos::Line& l : lines) {
    if (!l.Rule.empty()) out.push_back("rule " + l.Rule);
    else if (!l.QR.empty()) out.push_back("QR");
    else out.push_back(l.Right.empty() ? l.Text : l.Text + " | " + l.Right);
  }
  return out;
}

// The row must match in full, so a check for absence through this function proves little about a
// row whose amount or ending may vary.
bool HasRow(const PrintLines& lines, std::string_view row) {
  const std::vector<std::string> rows = Rows(lines);
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

TEST(PrintDocuments, BillRows) {
  const store::BillView b = OpenBill();
  // Default settings yield no Pix code, so the expected list ends with the bill's own rows.
  const PrintLines lines = billDocument("Cantina", b, SaoPaulo(), At("2026-03-14T23:45:00Z"), store::BillSettings{});
  // Worked from OpenBill: the cover is 2 people at 1500, so 3000, and the total without service is
  // 14550 − 1050 = 13500. The full list is compared, so a row added to the layout must be added
  // here at its place.
  EXPECT_EQ(Rows(lines), (std::vector<std::string>{
                             "Cantina", "PRÉ-CONTA", "Mesa 4 · 2 pessoas", "Aberta em 14/03/2026 19:10", "rule -",
                             "2x Pizza | R$ 108,00", "   Catupiry, Grande", "   R$ 54,00 cada",
                             "1x Guaraná | R$ 7,00", "rule -", "Subtotal | R$ 115,00", "Desconto | -R$ 10,00",
                             "Taxa de serviço (opcional) 10% | R$ 10,50",
                             "Couvert artístico (2 x R$ 15,00) | R$ 30,00", "TOTAL | R$ 145,50",
                             "Total sem a taxa de serviço | R$ 135,00", "rule -", "Dinheiro · 20:30 | R$ 50,00",
                             "Pago | R$ 50,00", "rule -", "Saldo a pagar | R$ 95,50", "rule -",
                             "A taxa de serviço é opcional.", "NÃO É DOCUMENTO FISCAL",
                             "Emitido em 14/03/2026 20:45"}));
  // Rows drops the styles, so they are checked by position: 5 is "2x Pizza" and 14 is "TOTAL". A
  // row inserted above them shifts both indexes.
  EXPECT_EQ(lines[5].Indent, 3);
  EXPECT_TRUE(lines[14].Bold);
  EXPECT_EQ(lines[14].Size, "tall");
}

// The rows that come and go with the bill's state, and the Pix block.
TEST(PrintDocuments, BillConditions) {
  const timezone::Zone sp = SaoPaulo();
  const store::Time now = At("2026-03-14T23:45:00Z");

  // Service at 12,5 % switched off: "não incluída", the note at the foot,
  // no total without service; one person; no items; every payment voided.
  store::BillView b = OpenBill();
  b.ServiceBP = 1250;
  // A rate above zero that is switched off keeps its row, with "não incluída" in place of an
  // amount.
  b.ServiceEnabled = false;
  b.People = 1;
  b.Items.clear();
  b.Payments = {Paid("pix", 100, "2026-03-14T23:30:00Z", true)};
  // Totals not named here go back to their defaults. The cover row must vanish with its total,
  // although CouvertUnitCents is still 1500.
  b.Totals = {.SubtotalCents = 0, .TotalCents = 0, .BalanceCents = 0};
  // Pix is enabled here, so the missing block is due to the balance of 0.
  PrintLines lines = billDocument("", b, sp, now, PixSettings());
  EXPECT_TRUE(HasRow(lines, "Taxa de serviço (opcional) 12,5% | não incluída"));
  EXPECT_TRUE(HasRow(lines, "A taxa de serviço é opcional."));
  EXPECT_TRUE(HasRow(lines, "Mesa 4 · 1 pessoa"));
  EXPECT_TRUE(HasRow(lines, "Nenhum item lançado."));
  EXPECT_TRUE(HasRow(lines, "Saldo a pagar | R$ 0,00"));
  // Looks for fragments inside every row, because HasRow would miss a row such as "Desconto | -R$
  // 10,00" when asked for "Desconto".
  for (std::string_view absent : {"Total sem a taxa de serviço", "Pago", "Pix", "Desconto", "Couvert", "Cantina"}) {
    for (const std::string& row : Rows(lines)) EXPECT_EQ(row.find(absent), std::string::npos) << row;
  }

  // Overpaid by R$ 5,00, no service at all, zero people, another status.
  b = OpenBill();
  b.ServiceBP = 0;
  b.People = 0;
  // A status without a heading of its own gets the plain "CONTA".
  b.Status = "weird";
  b.Totals.ServiceCents = 0;
  // A negative balance is change to give back: the label changes and the amount prints without its
  // sign. The other totals are left as they were, since the bill does not check that they add up.
  b.Totals.BalanceCents = -500;
  lines = billDocument("", b, sp, now, PixSettings());
  EXPECT_EQ(Rows(lines)[0], "CONTA");
  EXPECT_TRUE(HasRow(lines, "Mesa 4 · 0 pessoas"));
  EXPECT_TRUE(HasRow(lines, "Troco a devolver | R$ 5,00"));
  EXPECT_FALSE(HasRow(lines, "A taxa de serviço é opcional."));
  EXPECT_FALSE(HasRow(lines, "QR"));

  // Pix: the open bill with a balance carries the block for that balance;
  // a closed bill, Pix off, or an unusable key never do.
  lines = billDocument("", OpenBill(), sp, now, PixSettings());
  EXPECT_TRUE(HasRow(lines, "Pague com Pix: R$ 95,50"));
  EXPECT_TRUE(HasRow(lines, "Identificador: C42N3"));
  EXPECT_TRUE(HasRow(lines, "Confira o nome do recebedor no aplicativo do seu banco antes de pagar."));
  const auto qr = std::find_if(lines.begin(), lines.end(), [](const escpos::Line& l) { return !l.QR.empty(); });
  // Must stop the test here, as the next checks dereference the iterator.
  ASSERT_NE(qr, lines.end());
  // The key stands in the code without the dots, slash and dash of the settings.
  EXPECT_NE(qr->QR.find("11222333000181"), std::string::npos);
  // An EMV field is its id, its length and its value: 54 is the amount, 05 its five characters,
  // and 95.50 the balance of 9550 cents, with a point where the paper prints a comma.
  EXPECT_NE(qr->QR.find("540595.50"), std::string::npos);

  store::BillView closed = OpenBill();
  // The balance is still 9550, so the status alone takes the code away.
  closed.Status = "closed";
  // Assigning to lines invalidates the iterator qr, so checks that use it have to stay above.
  lines = billDocument("", closed, sp, now, PixSettings());
  EXPECT_EQ(Rows(lines)[0], "CONTA FECHADA");
  EXPECT_FALSE(HasRow(lines, "QR"));
  store::BillSettings off = PixSettings();
  off.PixEnabled = false;
  EXPECT_FALSE(HasRow(billDocument("", OpenBill(), sp, now, off), "QR"));
  store::BillSettings bad = PixSettings();
  // A key that cannot be used costs the paper its code, not the whole bill: billDocument still
  // returns the rows.
  bad.PixKey = "123";
  EXPECT_FALSE(HasRow(billDocument("", OpenBill(), sp, now, bad), "QR"));
}

TEST(PrintDocuments, TestPageFollowsThePrinter) {
  store::Printer p = Printer(58, 32, "cp850", 1);
  PrintLines lines = testDocument(p, SaoPaulo(), At("2026-03-14T23:07:00Z"));
  // Asserted before the rows are read by index, the last of which is 19.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[4].Text, "Endereço: 192.168.0.50:9100");
  EXPECT_EQ(lines[5].Text, "Bobina de 58 mm · 32 colunas");
  EXPECT_EQ(lines[6].Text, "Página de código: CP850 (multilíngue)");
  EXPECT_EQ(lines[9].Text, "12345678901234567890123456789012");
  EXPECT_EQ(lines[19].Text, "Emitido em 14/03/2026 20:07");

  p.Columns = 24;
  // A code page without a known description leaves the row in place with an empty name, so the
  // rows below keep their positions. The ruler follows Columns alone: 24 digits, though the paper
  // is still 58 mm.
  p.CodePage = "ebcdic";
  lines = testDocument(p, SaoPaulo(), At("2026-03-14T23:07:00Z"));
  EXPECT_EQ(lines[6].Text, "Página de código: ");
  EXPECT_EQ(lines[9].Text, "123456789012345678901234");
}

// Guest texts never carry a printer command or a row break of their own:
// the paper with control characters in them is the paper with those
// characters dropped (and line breaks turned into spaces).
TEST(PrintDocuments, GuestTextsCannotCarryCommands) {
  // Holds ESC @, GS V and ESC !, which reset, cut and change the print mode, then a line feed, DEL
  // and U+009B in UTF-8. Dropping the control bytes leaves their printable letters behind, hence
  // the "@", "V" and "!" below. A hex escape swallows all hex digits after it, so a text added
  // behind one must not begin with 0-9 or a-f.
  const std::string hostile = "Sem\x1b@cebola\x1dV\x01\nmolho\x1b!\x7f\xc2\x9b";
  const std::string harmless = "Sem@cebolaV molho!";
  // Puts the same text in each text field the ticket prints and takes the full path through the
  // layout, the stored JSON and the rendering, so a field that skipped the encoder would make the
  // two papers differ.
  const auto ticket = [](const std::string& text) {
    store::OrderView o = TableOrder();
    o.Note = text;
    o.Allergy = text;
    o.TableLabel = text;
    o.SectorName = text;
    o.CreatedByName = "Zuv" + text;
    o.Items = {Item(1, text, {Option(text, text, "addon")}, text)};
    const PrintLines lines = ticketDocument(text, text, o.Items, SaoPaulo(), o, At("2026-03-14T23:07:00Z"));
    return renderPrintJob(Job("ticket", lines), Printer(80, 48, "cp860", 1));
  };
  EXPECT_EQ(DumpEscPos(ticket(hostile)), DumpEscPos(ticket(harmless)));
}

// ---- Storage and rendering ----

TEST(PrintRender, DocumentRoundTrip) {
  const store::OrderView o = TableOrder();
  const PrintLines lines = ticketDocument("Cantina", "Cozinha", o.Items, SaoPaulo(), o, At("2026-03-14T23:07:00Z"));
  // Line equality covers the styles too, so a field lost in the JSON shows up here even when the
  // texts survive.
  EXPECT_EQ(escpos::ParseDocument(printDocument(lines)).Lines, lines);
  EXPECT_EQ(printDocument({}), "{\"lines\":[]}");
}

TEST(PrintRender, ProfileFromThePrinter) {
  const struct {
    int paper;
    int dots;
  } cases[] = {{58, 384}, {80, 576}, {0, 576}};
  for (const auto& c : cases) {
    const escpos::Profile p = printProfile(Printer(c.paper, 32, "ascii", 2));
    EXPECT_EQ(p.Dots, c.dots) << c.paper;
    EXPECT_EQ(p.Columns, 32);
    EXPECT_EQ(p.CodePage, "ascii");
    EXPECT_TRUE(p.Cut);
    EXPECT_EQ(p.Copies, 2);
    // The profile knows the printer and not the job; the reprint banner is added by
    // renderPrintJob.
    EXPECT_TRUE(p.Banner.empty());
    EXPECT_TRUE(p.QREncoder);
  }
}

TEST(PrintRender, QRSymbolFromTheEncoder) {
  const std::string text = "00020126460014br.gov.bcb.pix0114+5511987654321";
  const std::optional<escpos::Symbol> s = printQR(text);
  ASSERT_TRUE(s.has_value());
  const qr::Matrix m = qr::Encode(text);
  // Checked first and fatally, so that the loops below read inside both symbols.
  ASSERT_EQ(s->Size, m.Size);
  for (int y = 0; y < m.Size; ++y) {
    for (int x = 0; x < m.Size; ++x) ASSERT_EQ(s->Dark(x, y), m.At(x, y)) << x << "," << y;
  }
  // The largest QR version holds 2331 bytes at level M, so 8000 must give an empty result and not
  // an exception.
  EXPECT_FALSE(printQR(std::string(8000, 'a')).has_value());
}

TEST(PrintRender, JobDocumentErrors) {
  const store::Printer p = Printer(80, 48, "cp860", 1);
  store::PrintJob job;
  job.Kind = "ticket";
  job.Document = "{not json";
  EXPECT_THROW(renderPrintJob(job, p), escpos::DocumentError);
  // Well-formed JSON of the wrong shape has to throw the same error as text that is no JSON at
  // all.
  job.Document = "{\"lines\":\"x\"}";
  EXPECT_THROW(renderPrintJob(job, p), escpos::DocumentError);

  // Without lines only the set-up, the feed and the cut are sent; unknown
  // keys are ignored.
  const std::string frame = Bytes({0x1B, 0x40, 0x1B, 0x52, 0x00, 0x1B, 0x74, 0x03, 0x1B, 0x64, 0x04, 0x1D, 0x56, 0x01});
  for (const char* doc : {"{}", "{\"lines\":[]}", "{\"version\":2}"}) {
    job.Document = doc;
    EXPECT_EQ(renderPrintJob(job, p), frame) << doc;
  }
}

// Copies and the reprint banner come from the job and the printer as they
// are at send time.
TEST(PrintRender, CopiesAndBannerPerJob) {
  const PrintLines lines = {L("Oi")};
  const struct {
    const char* kind;
    bool reprint;
    int printerCopies;
    std::size_t copies;
  } cases[] = {
      {"ticket", false, 3, 3}, {"ticket", true, 2, 2}, {"cancel", true, 1, 1},
      {"close", false, 2, 2},  {"test", false, 3, 1}, {"test", false, 1, 1},
  };
  for (const auto& c : cases) {
    const std::string out = renderPrintJob(Job(c.kind, lines, c.reprint), Printer(80, 48, "cp860", c.printerCopies));
    // The line feed is part of the needle, so a match is the end of a printed row.
    EXPECT_EQ(Count(out, "Oi\n"), c.copies) << c.kind;
    // The needle stops before "Ã", whose byte depends on the code page.
    EXPECT_EQ(Count(out, "REIMPRESS"), c.reprint ? c.copies : 0) << c.kind;
    // Copies are numbered only when there are several: three copies carry three "Via " rows, a
    // single one carries none.
    EXPECT_EQ(Count(out, "Via "), c.copies > 1 ? c.copies : 0) << c.kind;
  }
  // The printer's code page of the moment, not the one of the queueing.
  EXPECT_EQ(renderPrintJob(Job("ticket", lines), Printer(80, 48, "ascii", 1)).substr(5, 3), Bytes({0x1B, 0x74, 0x00}));
}

// QR lines reach the paper as raster images across the printer's width
// (48 bytes at 58 mm, 72 at 80 mm).
TEST(PrintRender, QRLineAsRasterAtThePaperWidth) {
  escpos::Line qr;
  qr.QR = "00020126460014br.gov.bcb.pix0114+5511987654321";
  // One byte holds eight dots: 384 / 8 = 48 and 576 / 8 = 72. Columns is 48 in both cases, so the
  // width must come from the paper.
  for (const auto& [paper, bytes] : {std::pair{58, 48}, std::pair{80, 72}}) {
    const std::string out = renderPrintJob(Job("bill", {qr}), Printer(paper, 48, "cp860", 1));
    EXPECT_NE(out.find(Bytes({0x1D, 'v', '0', 0, bytes, 0})), std::string::npos) << paper;
  }
}

// The notation of the golden files, including what must stay apart: text
// brackets, bytes without a character, and a raster image.
TEST(PrintRender, DumpNotation) {
  // The raster header announces 1 byte by 2 rows, so F0 and 0F belong to the image; a dump that
  // miscounted them would print them as text and lose its place in the commands that follow. 0x87
  // is "ç" in code page 860.
  const std::string bytes = Bytes({0x1B, '@', 0x1B, 't', 3, '[', '<', 'a', 0x87, 0x01, 0xFF, 0x1D, 'v', '0', 0, 1, 0,
                                   2, 0, 0xF0, 0x0F, 0x0A, 0x1D, '!', 0x11, 0x1B, 'd', 4});
  const std::string dump = DumpEscPos(bytes);
  // The match stops at "#", since what comes after it depends on the image's data.
  EXPECT_TRUE(dump.starts_with("[ESC @][ESC t 3]<5B><3C>aç<01><FF>[GS v 0 0 1x2 #")) << dump;
  EXPECT_TRUE(dump.ends_with("][LF]\n[GS ! 17][ESC d 4]")) << dump;
  // Two images of equal size that differ in their last byte must dump differently, or a changed QR
  // code would pass the golden comparison.
  EXPECT_NE(DumpEscPos(Bytes({0x1D, 'v', '0', 0, 1, 0, 1, 0, 0x01})), DumpEscPos(Bytes({0x1D, 'v', '0', 0, 1, 0, 1, 0, 0x02})));
}

// ---- Golden papers ----

std::filesystem::path GoldenDir() {
  // The variable goes first because __FILE__ is the path given to the compiler, which may be
  // relative and then resolves only from the folder of the build.
  if (const char* src = std::getenv("CORVANEL_TEST_SOURCE_DIR")) {
    return std::filesystem::path(src) / "internal/features/printing/testdata";
  }
  return std::filesystem::path(__FILE__).parent_path() / "testdata";
}

// Compares the dump of `bytes` with testdata/<name>, or rewrites the file
// when CORVANEL_UPDATE_GOLDEN is 1.
void ExpectGolden(const std::string& name, std::string_view bytes) {
  const std::string got = DumpEscPos(bytes);
  const std::filesystem::path file = GoldenDir() / name;
  const char* update = std::getenv("CORVANEL_UPDATE_GOLDEN");
  // Any value other than "1" still compares. An updating run returns before the comparison, so it
  // says nothing about whether the new paper is right.
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(file, std::ios::binary) << got;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  // A fatal assertion leaves this function and not the calling test, so a test with two papers
  // still checks the second when the first file is missing.
  ASSERT_TRUE(in) << "missing golden file " << file
                  << " (is CORVANEL_TEST_SOURCE_DIR the source tree? CORVANEL_UPDATE_GOLDEN=1 writes it)";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(want.str(), got) << "paper differs from " << file;
}

TEST(GoldenPaper, KitchenTicket) {
  const store::OrderView o = TableOrder();
  const PrintLines lines =
      ticketDocument("Cantina do Zuv", "Cozinha", o.Items, SaoPaulo(), o, At("2026-03-14T23:07:00Z"));
  ExpectGolden("kitchen_ticket.txt", renderPrintJob(Job("ticket", lines), Printer(80, 48, "cp860", 1)));
}

TEST(GoldenPaper, CancelNotice) {
  const store::OrderView o = CancelledPickup();
  // 02:41 UTC on the 15th is 23:41 on the 14th in São Paulo, so a stamp taken in the wrong zone
  // changes the date as well.
  const PrintLines lines = cancelDocument("Cantina do Zuv", "Cozinha", o.Items, SaoPaulo(), o, At("2026-03-15T02:41:00Z"));
  ExpectGolden("cancel_notice.txt", renderPrintJob(Job("cancel", lines), Printer(80, 48, "cp860", 1)));
}

// A reprint carries the reversed double-size banner above each copy.
TEST(GoldenPaper, ReprintedCancelNoticeInTwoCopies) {
  const store::OrderView o = CancelledPickup();
  const PrintLines lines = cancelDocument("Cantina do Zuv", "Bar", o.Items, SaoPaulo(), o, At("2026-03-15T02:41:00Z"));
  // Two copies bring in the "Via " rows too, so this paper fixes how they stand next to the
  // banner.
  ExpectGolden("cancel_notice_reprint.txt", renderPrintJob(Job("cancel", lines, true), Printer(80, 48, "cp860", 2)));
}

// The pre-bill with its Pix code as a raster QR, on 58 and on 80 mm paper.
TEST(GoldenPaper, PreBillWithPix) {
  // Laid out once and rendered for both papers: the lines hold no widths, and wrapping and image
  // size are settled by each printer's profile.
  const PrintLines lines = billDocument("Cantina do Zuv", OpenBill(), SaoPaulo(), At("2026-03-14T23:45:00Z"), PixSettings());
  ExpectGolden("pre_bill.txt", renderPrintJob(Job("bill", lines), Printer(58, 32, "cp860", 1)));
  ExpectGolden("pre_bill_80mm.txt", renderPrintJob(Job("bill", lines), Printer(80, 48, "cp860", 1)));
}

// The test page on cp850 and 32 columns prints once although the printer
// asks for three copies.
TEST(GoldenPaper, TestPage) {
  const store::Printer p = Printer(58, 32, "cp850", 3);
  const PrintLines lines = testDocument(p, SaoPaulo(), At("2026-03-14T23:07:00Z"));
  // The same printer is described on the page and used to render it, so the ruler's 32 digits fill
  // exactly one row.
  ExpectGolden("test_page.txt", renderPrintJob(Job("test", lines), p));
}

}  // namespace
}  // namespace corvanel::web::printing
