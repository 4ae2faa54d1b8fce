#pragma once
// The papers the printers produce, laid out as escpos line documents: the
// station ticket of an order, the cancel notice a station gets when printed
// items are cancelled, the table's bill, and the printer's test page; plus the small text
// functions these layouts and the job titles share, the JSON a print job
// stores, and renderPrintJob, which turns a stored job into printer bytes
// with the printer's settings at send time.
//
// Nothing here reads the database or the network: every function receives
// the records it prints. All printed texts are Brazilian Portuguese. Times
// are shown in the zone the caller gives (callers fall back to UTC when the
// establishment's zone cannot be loaded). Guest texts (notes, allergy, table
// labels, names) reach the paper only through escpos::Encode, which drops
// every control character, so no text can carry a printer command or start
// a row of its own.
//
// The bill papers (pre-bill and closed bill) come from the bill view through
// billDocument, with the same printDocument and renderPrintJob: rendering
// depends only on the job's kind "test" and its reprint flag, never on which
// document it holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "escpos/escpos.h"
#include "store/bills.h"
#include "store/orders.h"
#include "store/settings_sections_ops.h"
#include "store/printers_store.h"
#include "timezone/timezone.h"

namespace corvanel::web::printing {

using PrintLines = std::vector<escpos::Line>;

// ---- Text functions ----

// `text` without surrounding white space; when that is longer than `limit`
// characters (code points), its first limit − 1 characters and "…".
std::string printClip(std::string_view text, std::size_t limit);

// The parts trimmed, the empty ones left out, the rest joined with " · " and
// clipped to 120 characters. Job titles are made with it.
std::string printTitle(const std::vector<std::string_view>& parts);

// An amount as "R$ 1.234,56", with "-" before "R$" when negative
// ("-R$ 5,00"). Every int64 value is written exactly.
std::string printMoney(std::int64_t cents);

// The first word of a person's name (empty for a blank name).
std::string printFirstName(std::string_view name);

// Where the order was placed: "RETIRADA Nº 12", "Mesa 4 · Nº 12",
// "BALCÃO · Mesa 4" or the table label.
std::string printPlace(const store::OrderView& order);

// Who placed the order: "Lançado por " and the staff author's first name,
// "Lançado pela equipe", "Pedido pela web" or "Pedido pelo QR da mesa".
std::string printAuthor(const store::OrderView& order);

// Why the items of a cancel notice stopped: the order's close reason in
// words when the order is cancelled, else "Item cancelado".
std::string printCancelReason(const store::OrderView& order);

// Wall-clock stamps in `zone`: "dd/mm HH:MM", "HH:MM" and "dd/mm/yyyy HH:MM".
std::string printShortStamp(const timezone::Zone& zone, store::Time t);
std::string printClock(const timezone::Zone& zone, store::Time t);
std::string printFullStamp(const timezone::Zone& zone, store::Time t);

// ---- Line builders ----

// The establishment's name centred (when not empty), then the station's name
// in capitals, centred, bold and double (when not empty).
PrintLines printOrderHeader(std::string_view header, std::string_view station);

// printPlace bold and double, the sector of a table order, then
// "Pedido <id> · <short stamp of its creation>".
PrintLines printOrderPlace(const timezone::Zone& zone, const store::OrderView& order);

// "<quantity>x <name>" bold, tall, indent 3; one row per option ("   + " for
// an add-on, "   - " otherwise, "Group: " before the name when it has a
// group); then "   Obs.: " and the note clipped to 200 characters, bold.
PrintLines printItemLines(const store::OrderItemView& item);

// ---- Documents ----
// `header` is the establishment's name (empty when it cannot be read).

// A station's ticket of `items` (in the given order) of `order`, issued at `now`.
PrintLines ticketDocument(std::string_view header, std::string_view station,
                          const std::vector<store::OrderItemView>& items, const timezone::Zone& zone,
                          const store::OrderView& order, store::Time now);

// The notice telling a station to stop preparing `items` of `order`.
PrintLines cancelDocument(std::string_view header, std::string_view station,
                          const std::vector<store::OrderItemView>& items, const timezone::Zone& zone,
                          const store::OrderView& order, store::Time now);

// The table's bill as of `now`: the pre-bill while it is open (with a Pix
// code for the balance when `settings` make one possible), else the copy
// headed by its status. Amounts are the view's own totals.
PrintLines billDocument(std::string_view header, const store::BillView& bill, const timezone::Zone& zone,
                        store::Time now, const store::BillSettings& settings);

// The printer's test page: always 20 lines describing its settings, with a
// ruler of exactly `Columns` digits and samples of accents and styles.
PrintLines testDocument(const store::Printer& printer, const timezone::Zone& zone, store::Time now);

// ---- Storage and rendering ----

// The JSON that a print job stores as its document.
std::string printDocument(const PrintLines& lines);

// `text` as a QR symbol at error-correction level M, or nothing when it
// cannot be encoded (too long for any QR version). The QR encoder of
// printProfile.
std::optional<escpos::Symbol> printQR(std::string_view text);

// The rendering settings of `printer`: its columns, code page, cut and
// copies; 384 dots on 58 mm paper, else 576; QR codes through printQR.
escpos::Profile printProfile(const store::Printer& printer);

// The bytes to send for `job` on `printer` as it is set up now: the job's
// document rendered with printProfile, one copy for a test job whatever the
// printer asks, and the banner "REIMPRESSÃO" atop each copy of a reprint.
// Throws escpos::DocumentError, and gives no bytes, when the stored document
// is not the JSON of one.
std::string renderPrintJob(const store::PrintJob& job, const store::Printer& printer);

}  // namespace corvanel::web::printing
