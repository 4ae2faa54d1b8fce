#pragma once
// Order revisions announced by iFood (order-patched events): recognising
// them and reducing their metadata to a small canonical document, which the
// inbox stores instead of what iFood sent. Only what is needed to check the
// change later is kept; every kept identifier and value is short and made of
// a narrow character set. Pure functions: no database, clock or shared state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ifood/records.h"
#include "store/ifood_inbox_store.h"
#include "store/ifood_tickets_store.h"

namespace corvanel::ifood {

// A revision value: empty, or 1 to 36 of A-Z a-z 0-9 . _ : -. Amounts and
// quantities are decimal texts as iFood writes them ("42.90"), not cents.
using revisionValue = std::string;

struct revisionOptionHint {
  std::string ID;  // never empty once parsed
  revisionValue Quantity;
  revisionValue UnitPrice;
  bool operator==(const revisionOptionHint&) const = default;
};

struct revisionOptionChange {
  std::string Type;  // "ADD_OPTIONS", "EDIT_OPTIONS" or "DELETE_OPTIONS"
  std::vector<revisionOptionHint> Options;
  bool operator==(const revisionOptionChange&) const = default;
};

struct revisionItemChanges {
  revisionValue Quantity;  // moved up to the item; empty once parsed
  revisionValue Unit;      // likewise
  std::vector<revisionOptionChange> Options;
  bool operator==(const revisionItemChanges&) const = default;
};

struct revisionItem {
  std::string ID;        // catalogue id of the product
  std::string UniqueID;  // id of the order line; at least one of the two is set
  revisionValue Quantity;
  revisionValue Unit;
  std::optional<revisionItemChanges> Changes;
  bool operator==(const revisionItem&) const = default;
};

struct revisionChange {
  std::string Type;  // "ADD_ITEMS", "CHANGE_ITEMS", "DELETE_ITEMS" or "REPLACE_ITEMS"
  std::vector<revisionItem> Items;
  bool operator==(const revisionChange&) const = default;
};

struct revisionTotals {
  revisionValue Subtotal, OrderAmount, DeliveryFee, Benefits, AdditionalFees;
  bool operator==(const revisionTotals&) const = default;
};

struct revisionPayment {
  revisionValue Value, Method, Type;
  bool operator==(const revisionPayment&) const = default;
};

struct revisionPayments {
  revisionValue Prepaid, Pending;
  std::vector<revisionPayment> Methods;
  bool operator==(const revisionPayments&) const = default;
};

struct revisionMetadata {
  std::vector<revisionChange> Changes;
  revisionTotals Total;
  revisionPayments Payments;
  bool operator==(const revisionMetadata&) const = default;
};

// The texts of the failures.
inline constexpr std::string_view kRevisionInvalid = "iFood: metadados de alteração inválidos";
inline constexpr std::string_view kRevisionTooManyChanges = "iFood: alterações demais em um pedido";
inline constexpr std::string_view kRevisionTooManyItems = "iFood: itens demais em uma alteração";
inline constexpr std::string_view kRevisionTooManyOptionChanges = "iFood: alterações demais em complementos";
inline constexpr std::string_view kRevisionTooManyOptions = "iFood: complementos demais em uma alteração";
inline constexpr std::string_view kRevisionTooLarge = "iFood: metadados de alteração excedem o limite";

// Largest canonical document, in bytes (also the inbox's metadata limit).
inline constexpr std::size_t kMaxRevisionDocument = 32768;

// Whether the event announces an order revision: FullCode "ORDER_PATCHED" or
// Code "OPA" or "ORDER_PATCHED", letter case ignored.
bool IsOrderRevision(const Event& e);

// Reads iFood's metadata or a canonical document (keys matched ignoring
// case; a top-level "changeType"/"items" is one more change, appended). Empty
// text or `null` give an empty record. Throws Error with one of the texts
// above; identifiers and values that break their rule are dropped silently.
revisionMetadata parseRevisionMetadata(std::string_view metadata);

// The canonical document of a revision event: its metadata parsed, written
// as compact JSON ("changes" when any, "total", "payments"; empty members
// left out, every value a string). Throws parseRevisionMetadata's errors, or
// Error kRevisionTooLarge when the text passes kMaxRevisionDocument bytes.
std::string sanitizeRevisionMetadata(const Event& e);

// The same for metadata text.
std::string sanitizeRevisionMetadata(std::string_view metadata);

inline constexpr std::string_view kRevisionBadExpectation = "iFood: valor esperado de alteração inválido";
inline constexpr std::string_view kRevisionNotReflected = "iFood: detalhes do pedido ainda não refletem a alteração";

// Whether the order detail `o` shows the revision of the stored event `e`
// (its metadata a canonical document): every expected amount equals the
// projected ticket's, the expected payments are found among the order's,
// every named line agrees (deleted lines gone, counted against the stored
// ticket's lines when named by product only), and, when nothing named could
// be compared, the projected ticket differs from the stored one in amounts,
// payments, sponsors, note or lines. Throws Error kRevisionBadExpectation,
// kRevisionNotReflected or a parse failure; returns when the revision shows.
void ValidateRevisionDetail(const store::IFoodInboxEvent& e, const Order& o, const store::IFoodTicket& stored,
                            const store::IFoodTicket& projected);

// The identifier rule: `s` trimmed of white space when it then has 1 to 128
// characters of A-Z a-z 0-9 . _ : -; "" otherwise.
std::string revisionKey(std::string_view s);

}  // namespace corvanel::ifood
