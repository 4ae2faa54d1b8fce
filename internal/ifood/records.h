#pragma once
// What the merchant API delivers: the polled Event and the Order with its
// records, read from the marketplace JSON reader. Decimals keep the number's
// exact text ("" when absent); optional instants and records are absent when
// the key is absent or null; absent lists and plain records are empty. Also
// the two rules about the customer's fiscal document: how it is recognised
// and how it is removed from free texts before anything is stored.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ifoodformats/instant.h"
#include "ifoodformats/json.h"

namespace corvanel::ifood {

// One marketplace event. Metadata is the raw JSON value as received, byte
// for byte ("null" for a null, empty when the key is absent).
struct Event {
  std::string ID;
  std::string Code;
  std::string FullCode;
  std::string OrderID;
  std::string MerchantID;
  Instant CreatedAt;
  std::string SalesChannel;
  std::string Metadata;
};

struct Merchant {
  std::string ID, Name;
};

struct CustomerPhone {
  std::string Number, Localizer;
  std::optional<Instant> LocalizerExpiration;
};

struct Customer {
  std::string Name;
  CustomerPhone Phone;
  std::string DocumentNumber, DocumentType;
};

// An option of a line, nested to any depth through both keys.
struct Option {
  std::string ID, Name, GroupName, ExternalCode;
  std::string Quantity;  // decimal
  std::string Unit;
  std::string UnitPrice, Addition, Price;  // decimals
  std::vector<Option> Customization;
  std::vector<Option> Customizations;
};

struct Line {
  std::string ID, UniqueID, Name, ExternalCode;
  std::string Quantity;  // decimal
  std::string Unit;
  std::string UnitPrice, Price, OptionsPrice, TotalPrice;  // decimals
  std::string Observations;
  std::vector<Option> Options;
};

struct Sponsorship {
  std::string Name;
  std::string Value;  // decimal
};

struct Benefit {
  std::vector<Sponsorship> SponsorshipValues;
};

// All decimals.
struct Total {
  std::string Subtotal, DeliveryFee, Benefits, AdditionalFees, OrderAmount;
};

struct Card {
  std::string Brand;
};
struct Cash {
  std::string ChangeFor;  // decimal
};

struct PaymentMethod {
  std::string Value;  // decimal
  std::string Currency, Type, Method;
  bool Prepaid = false;
  std::optional<ifood::Card> Card;
  std::optional<ifood::Cash> Cash;
};

struct Payments {
  std::string Prepaid, Pending;  // decimals
  std::vector<PaymentMethod> Methods;
};

struct Address {
  std::string StreetName, StreetNumber, FormattedAddress, Neighborhood, Complement, Reference, PostalCode, City, State;
};

struct Delivery {
  std::string Mode;
  std::string DeliveredBy;  // "MERCHANT" when the establishment's own couriers deliver
  std::optional<Instant> DeliveryDateTime;
  std::string Observations, PickupCode;
  ifood::Address Address;  // key deliveryAddress
};

struct Takeout {
  std::string Mode;
  std::optional<Instant> TakeoutDateTime;
  std::string Observations;
};

struct Scheduling {
  std::optional<Instant> PreparationStartDateTime, DeliveryDateTimeStart, DeliveryDateTimeEnd;
};

struct Order {
  std::string ID, DisplayID, Status;
  std::string Type;    // key orderType; "DELIVERY" for deliveries
  std::string Timing;  // key orderTiming; "SCHEDULED" for scheduled orders
  std::string Category, SalesChannel;
  Instant CreatedAt;
  std::optional<Instant> PreparationStartDateTime;
  bool IsTest = false;
  std::string ExtraInfo;
  ifood::Merchant Merchant;
  ifood::Customer Customer;
  std::vector<Line> Items;
  std::vector<Benefit> Benefits;
  ifood::Total Total;
  ifood::Payments Payments;
  std::optional<ifood::Delivery> Delivery;
  std::optional<ifood::Takeout> Takeout;
  std::optional<ifood::Scheduling> Scheduling;
  std::optional<ifood::Scheduling> Scheduled;

  // A delivery by the establishment's own couriers: Type exactly "DELIVERY"
  // and a Delivery whose DeliveredBy is exactly "MERCHANT".
  bool UsesMerchantFleet() const;
};

struct CancellationReason {
  std::string Code, Description;
};

// Readers of the records from a parsed value; they throw json::Invalid for
// a value of the wrong kind or an instant that is not RFC 3339 text.
Event DecodeEvent(const json::Value& v);
Order DecodeOrder(const json::Value& v);
CancellationReason DecodeCancellationReason(const json::Value& v);
// An instant member: absent or null give nullopt.
std::optional<Instant> DecodeInstant(const json::Value* v);

// The customer's recognised fiscal document: ("CPF", 11 digits) or ("CNPJ",
// 12 letters or digits and 2 digits, upper case), from the type (trimmed,
// upper-cased; empty accepts either) and the number (trimmed, without ".",
// "/" and "-", upper-cased); two empty texts when neither fits. No check
// digits are verified.
struct FiscalDocumentResult {
  std::string Kind, Number;
};
FiscalDocumentResult FiscalDocument(const Customer& c);

// A replacer that deletes the customer's document number from a text in
// each of its written forms (as the customer's field has it, bare,
// punctuated, and both in lower case), scanning left to right; every other
// character stays. It changes nothing when no document is recognised. The
// result is immutable and may be used from any thread.
using TextReplacer = std::function<std::string(std::string_view)>;
TextReplacer fiscalNoteRedactor(const Customer& c);

}  // namespace corvanel::ifood
