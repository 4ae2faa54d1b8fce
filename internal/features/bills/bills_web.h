#pragma once
// The web side of table bills: the bill's JSON for staff, the realtime
// `bill` event and the bill hooks that every change of a bill goes through,
// the money and percentage texts of audit details and typed inputs, the
// strict reader of the bill API's JSON bodies, the one answer of bill
// errors, the bill's Pix code with the shared QR image cache, and the
// module that registers the staff bill API and the bill expiry job.
//
// Other areas call in: floor moves announce bills through BillChanges and
// answer with billErrorRules; the waitlist seats parties through BillSeats
// (provided by the module); web orders announce through billPublishEvent, format with
// billMoney, parse prices with billDecimal and draw their Pix codes with
// billQR; the charge notices show rates with billPercentText; webhooks and
// printing follow bill changes later through events::Later<BillChanged>
// on the bus (web/hooks.h). Every function here
// may run on any request thread at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "httpd/http.h"
#include "store/bills.h"
#include "store/settings_sections_ops.h"
#include "web/error_table.h"
#include "web/limiter.h"

namespace corvanel::web {
class Core;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::bills {

// ---- Seating ----

struct billsContext;

// What the bills module offers the other modules for seating a party,
// provided as BillSeats (Core::Service<BillSeats>()).
class BillSeats {
 public:
  explicit BillSeats(const billsContext& c) : c_(c) {}
  // A group seated at a table (from the waitlist) with `people` people:
  // opens the table's bill for them, or, when the table's bill is already
  // open with the single person every bill starts with, sets it to
  // `people`; published and audited as the staff's bill API does
  // ("bill.open", "bill.update"). Nothing happens while the establishment
  // keeps no bills. Store failures are thrown after the steps that
  // succeeded were announced.
  void SeatParty(httpd::Request& r, std::int64_t establishmentID, std::int64_t tableID, int people,
                 std::int64_t userID) const;

 private:
  const billsContext& c_;
};

// ---- JSON ----

// The bill as the staff API answers it (under the key "bill"): the header
// fields, the totals, the items and the payments, in their fixed key order;
// "items", "payments" and each item's "options" are arrays, never null;
// "closedAt" and a payment's "tenderedCents" are null when absent. Times are
// UTC RFC 3339 with the stored milliseconds, trailing zeros dropped.
nlohmann::ordered_json billView(const store::BillView& bill);
// One payment of billView.
nlohmann::ordered_json billPaymentJSON(const store::BillPayment& payment);
// One row of the bill list.
nlohmann::ordered_json billSummaryJSON(const store::BillSummary& bill);

// ---- Events ----

// The payload of a realtime event of kind "bill". The sector is only for
// filtering staff streams and is never sent.
struct BillEventData {
  std::int64_t billId = 0;
  std::int64_t tableId = 0;
  std::string status;
  std::int64_t totalCents = 0;
  std::int64_t balanceCents = 0;
  std::optional<std::int64_t> sectorId;
};

// Published on the server's bus for every change of a bill: the hook event
// name ("opened", "updated", "payment", "payment_void", "closed",
// "cancelled", "expired", or a name of the web orders) and the bill with its
// totals. The bills module's followers publish it on the realtime hub and
// then queue the bill's later followers (the subscribers of
// events::Later<BillChanged>, named by the event) as one job of kind "bill".
struct BillChanged {
  std::string event;
  store::BillSummary bill;
};

// A bill left the table a move took it from: the streams showing that table
// drop it (a `bill` event of status "moved" with zero amounts). No later
// follower runs for it.
struct BillLeftTable {
  std::int64_t establishmentID = 0;
  std::int64_t billID = 0;
  std::int64_t tableID = 0;
  std::optional<std::int64_t> sectorID;
};

// Queues the later followers of a bill change under `event` with the
// establishment, bill and table ids as one job of kind "bill", without the
// realtime event.
void billEvent(Core& core, const std::string& event, std::int64_t establishmentID, std::int64_t billID,
               std::int64_t tableID);

class billCommands;

// What the bills module offers the modules whose commands change a bill
// (floor moves, web order payments), provided as BillChanges: the bill's
// announcement. The bills module's own changes are announced by its
// commands.
class BillChanges {
 public:
  explicit BillChanges(const billCommands& commands) : commands_(commands) {}
  // Announces a change of the bill under `event` (empty: the name the
  // status implies: "closed", "cancelled", "expired", else "updated"): one
  // BillChanged on the bus, whose followers send the `bill` event to the
  // hub for the bill's establishment and table (staff streams get the ids,
  // status, total and balance, filtered by sector; guest table streams an
  // empty cue), then queue one job of bill hooks. Queued for after the
  // store's unit of work open on this thread commits, dropped when it rolls
  // back, published at once when none is open. Never fails on its own.
  void Announce(std::string_view event, const store::BillSummary& bill) const;

 private:
  const billCommands& commands_;
};

// BillChanges::Announce through the server's bills module (the web orders
// announce their bills with it).
void billPublishEvent(Core& core, std::string_view event, const store::BillSummary& bill);

// ---- Texts ----

// Cents for audit details and logs: a minus sign when negative, the whole
// reais without grouping, a comma and two cent digits ("-0,05", "1234,56").
// Defined for every int64, INT64_MIN included.
std::string billMoney(std::int64_t cents);
// A Brazilian money or percentage text as hundredths: "R$ 1.234,56" is
// 123456, "12,5 %" is 1250, "10" is 1000. Accepts an optional leading "R$"
// and trailing "%", the grouped form (1.234,56) and the plain form of one to
// nine digits with an optional comma or point and one or two digits, up to
// one billion. Nothing for anything else.
std::optional<std::int64_t> billDecimal(std::string_view text);
// A rate in basis points as a percentage without the sign: 1000 is "10",
// 1050 is "10,5", 1005 is "10,05".
std::string billPercentText(std::int64_t bp);

// ---- Request bodies ----

// One member of a bill request body and where its value goes. An absent or
// null member leaves the target unset; an integer target takes only a JSON
// integer within 64 bits, a boolean only true or false, a text only a string.
struct billField {
  std::string_view key;
  std::variant<std::optional<std::int64_t>*, std::optional<bool>*, std::optional<std::string>*> target;
};

// Reads the request's JSON body (at most 8192 bytes) into `fields`; other
// members are ignored. With `allowEmpty`, an empty or blank body succeeds
// and sets nothing. On failure it has answered 400 with code "invalid" and
// returns false: "Corpo da requisição ilegível ou grande demais." for an
// unreadable or larger body, "Envie os dados como application/json." for
// another media type, "JSON inválido." for anything but one JSON object (or
// null) or a member of the wrong type.
bool billBody(httpd::ResponseWriter& w, httpd::Request& r, std::initializer_list<billField> fields,
              bool allowEmpty);

// ---- Errors ----

// The rules of an error table for the bill routes (web/error_table.h): a
// store::BillError with its status, code, message and, where it applies,
// field or balance (the codes "balance", "no_bill", "not_open",
// "has_payments", "over_balance", "pix_disabled" and "already_voided"
// answer 409, "bills_disabled" 403, any other code 400 "invalid" with the
// field's message); a missing record 404 with `notFound`; anything else,
// as the table does, the server's storeError.
ErrorTable::Rules billErrorRules(std::string_view notFound);
// The answer for BillError{code, field, balance} without throwing it.
void billErrorCode(httpd::ResponseWriter& w, std::string_view code, std::string_view field = {},
                   std::int64_t balanceCents = 0);

// ---- Pix ----

// The establishment's Pix receiver as a bill code uses it.
struct billPixConfig {
  std::string key;   // normalised by pix::ParseKey
  std::string kind;  // "cpf", "cnpj", "email", "phone" or "random"
  std::string name;  // pix::Text of the merchant name, at most 25 bytes
  std::string city;  // pix::Text of the merchant city, at most 15 bytes
  bool usable = false;  // the key parsed and name and city are not empty
};

// Reads the Pix settings. It does not look at pix_enabled: callers that
// offer a code check it themselves.
billPixConfig billPixConfigured(const store::BillSettings& settings);

// The bill's transaction id: "C", the bill id, "N" and the number of listed
// payments (voided ones included) plus one; empty when that is not 1 to 25
// letters and digits.
std::string billPixTxID(const store::BillView& bill);

// A bill's Pix code for an amount.
struct billPixCode {
  std::string payload;
  std::string svg;  // its QR image
  std::string txid;
  std::int64_t amountCents = 0;
};

// Builds the code for `amountCents` of the bill with the bill's txid and its
// table label as description (as much as the key leaves room for, at most
// 25 bytes). Throws pix::ErrInvalidBRCode or the QR image's failure.
billPixCode billPixBuild(const billPixConfig& pix, const store::BillView& bill, std::int64_t amountCents);

// Payload text → SVG text of its QR image, at most `limit` entries; an
// insertion that finds it full starts again from an empty map. The lock is
// held only for the look-up and the insertion, never while an image is
// drawn. Thread-safe.
class billQRCache {
 public:
  static constexpr std::size_t Limit = 128;
  using Renderer = std::function<std::string(std::string_view payload)>;

  // `render` draws an image (throws on failure); unset: qr::SVG at module
  // size 4.
  explicit billQRCache(Renderer render = {}, std::size_t limit = Limit);
  billQRCache(const billQRCache&) = delete;
  billQRCache& operator=(const billQRCache&) = delete;

  // The payload's image, drawn on a miss. A failure is thrown and nothing
  // is stored.
  std::string Get(const std::string& payload);
  // Entries held now.
  std::size_t Size() const;

 private:
  const Renderer render_;
  const std::size_t limit_;
  mutable std::mutex mu_;                              // guards entries_
  std::unordered_map<std::string, std::string> entries_;  // payload → SVG
};

// The process's one cache, shared by bills, the settings preview and web
// orders.
billQRCache& billQRCacheShared();
// The SVG QR image of a payload (level M, quiet zone 4, module size 4),
// through the shared cache. Throws the QR image's failure.
std::string billQR(const std::string& payload);

// ---- Printed receipts ----

// A receipt roll's sizes in millimetres, and the other width offered. The
// printable bill and the web orders' receipt share it.
struct billPaper {
  int width = 80;
  int margin = 4;
  int content = 72;  // width minus both margins
  int other = 58;
};

// The paper of the query value largura: empty or "80", or "58"; nothing for
// any other value.
std::optional<billPaper> billPaperOf(std::string_view largura);

// The page's <style> element: page size, margins and the content's width.
std::string billPrintStyle(const billPaper& paper, int height);

// ---- The guest's bill ----

// The two read limiters of the guest bill: per client address (6000 reads a
// minute) and per visitor cookie (120 a minute), 10000 keys each. They are
// the process's billReadLimiter() and billReadBurstLimiter() unless a test
// or the load benchmark points them at limiters of its own before serving
// (the module provides its billReads: Core::Service<billReads>()).
struct billReads {
  limiter* address;
  limiter* visitor;
  billReads();
};

// ---- The module ----

// Registers the staff bill API and the bill's Pix code (their routes, the
// HTTPS-only prefixes "/api/bills" and "/api/tables"), the `bill` stream
// extension, the followers of BillChanged and the expiry job, then the
// printable bill (/painel/conta/{id}/imprimir) and the bill settings page
// (/admin/conta) with their templates.
void registerBills(Registrar& r);

}  // namespace corvanel::web::bills
