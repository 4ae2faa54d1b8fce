#pragma once
// The customer's road of web orders (weborders_public.cpp): the public
// menu's ordering hook and notice, the checkout page with its props, the
// cart receipts, the pricing of a bag against the live menu (the quote), the
// submission, and the tracking page with its JSON and event stream.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/weborders/weborders_context.h"
#include "store/settings.h"
#include "store/weborders.h"
#include "web/limiter.h"
#include "weborders/rules.h"

namespace corvanel::web::weborders {

// One line of the customer's bag as the browser sends it.
struct webCartLine {
  std::int64_t ItemID = 0;
  int Quantity = 0;
  std::vector<std::int64_t> OptionIDs;
  std::string Note;
  std::string CartID;  // empty, or 32 of [0-9a-f]
};

// A priced bag line: the web-order line, its total and its problem.
struct webQuoteLine : store::WebOrderLine {
  std::int64_t TotalCents = 0;  // unit price × quantity; 0 with a problem
  std::string Problem;          // "", "unavailable", "stock" or "options"
  std::string NameLang;         // "pt-BR" when the name stayed Portuguese for another language
};

// The priced bag.
struct webQuoteResult {
  std::vector<webQuoteLine> Lines;
  std::int64_t SubtotalCents = 0;
  std::int64_t DeliveryFeeCents = 0;
  std::int64_t TotalCents = 0;
  std::int64_t MinimumCents = 0;
  std::int64_t DeliveryMinutes = 0;
  std::vector<std::int64_t> Unavailable;
  std::vector<std::int64_t> OutOfStock;
  // The subtotal, or subtotal plus fee, would pass the money limit: the bag
  // is refused as "items" and the sums above are not to be used.
  bool TooLarge = false;
};

// The quote's JSON: lines (each web-order line's keys, then totalCents, and
// problem and nameLang when set), subtotalCents, deliveryFeeCents,
// totalCents, minimumCents, deliveryMinutes, unavailable, outOfStock.
nlohmann::ordered_json webQuoteJSON(const webQuoteResult& q);

// "R$ 1.234,56"; a negative amount with "-" in front of everything.
std::string webMoney(std::int64_t cents);

// Prices the bag against the establishment's menu at `now` (one menu read):
// one quote line per cart line, in order; a bad line is a line problem, never
// a failure. Throws the store's failure.
std::vector<webQuoteLine> webPrice(store::MenuStore& menu, std::int64_t establishmentID,
                                   const std::vector<webCartLine>& lines, const store::Settings& settings,
                                   store::Time now);

// The quote of the bag for the mode and district: line problems listed,
// subtotal of the good lines, the district's fee and minutes for "delivery".
// Sums are checked against the money limit (TooLarge).
webQuoteResult webQuoteFor(store::MenuStore& menu, std::int64_t establishmentID, const std::vector<webCartLine>& lines,
                           std::string_view mode, const store::Settings& settings, std::int64_t districtID,
                           store::Time now);

// The cart checks shared by the quote and the submission: the refusal code
// ("empty", "items", "too_many_items"), or empty when the bag passes.
std::string webCartCheck(const std::vector<webCartLine>& lines, const store::Settings& settings);

// What a customer submits, as the submission's body says it (the signed-in
// customer's name and phone in place of the typed ones).
struct webSubmission {
  std::string mode;  // "pickup" or "delivery"
  std::vector<webCartLine> items;
  std::string note, name, phone;
  std::string street, number, complement, reference;  // the delivery address
  std::int64_t districtID = 0;
  std::string method;                         // the payment method
  std::optional<std::int64_t> changeFor;      // cash: what the customer pays with, in cents
  bool consent = false;
  std::optional<std::int64_t> expectedTotal;  // the total the customer was shown, in cents
};

// A submission that the web-order rules refuse, answered by the module's
// error table (webError): a limit as webLimited does (429, Retry-After 60);
// a field as 400 {code "invalid", field, error}; any other code as `Status`
// {code, error, then Extra's members}, the error being `Message` when set
// (the availability's own text), else the code's.
class webSubmitRefused : public std::runtime_error {
 public:
  static webSubmitRefused Limit();
  static webSubmitRefused Invalid(std::string field);
  static webSubmitRefused Refuse(int status, std::string code,
                                 nlohmann::ordered_json extra = nlohmann::ordered_json::object());
  static webSubmitRefused Closed(std::string code, std::string message);

  bool Limited = false;
  int Status = 0;
  std::string Code;
  std::string Field;                   // of the code "invalid"
  std::optional<std::string> Message;  // the availability's own text
  nlohmann::ordered_json Extra = nlohmann::ordered_json::object();

 private:
  explicit webSubmitRefused(const std::string& what) : std::runtime_error(what) {}
};

// The rules of a web order submitted by a customer, with what they read:
// the confirmed cart lines of web orders, the live menu, and the two limits
// a submission passes, the guests' per-establishment one and the one per
// phone (5 in 10 minutes).
class webSubmitRules {
 public:
  webSubmitRules(store::WebOrderStore& webOrders, store::MenuStore& menu, limiter& establishmentLimit,
                 limiter& phoneLimit)
      : webOrders_(webOrders), menu_(menu), establishmentLimit_(establishmentLimit), phoneLimit_(phoneLimit) {}

  // Checks `s` for the establishment under its settings at `now` and
  // returns the web order to create; throws webSubmitRefused at the first
  // rule broken, in this order: the availability (closed, paused, hours);
  // the establishment's limit; the mode offered; the cart (webCartCheck);
  // cart ids well shaped and distinct ("items"), none already ordered
  // ("cart_already_ordered", 409); a delivery's district; the payment
  // method offered; the name; the phone (normalised); a delivery's street
  // and number; the note (500 characters); the consent; the quote (a bag
  // past the money limit is "items"; then "out_of_stock",
  // "item_unavailable" and "minimum", 409 with the quote; the total the
  // customer was shown, "quote_changed"); the change for cash, when given,
  // at least the total; the phone's limit. The store's failures leave as
  // they are.
  store::WebOrderInput Check(std::int64_t establishmentID, const store::Settings& settings, store::Time now,
                             const webSubmission& s) const;

 private:
  store::WebOrderStore& webOrders_;
  store::MenuStore& menu_;
  limiter& establishmentLimit_;
  limiter& phoneLimit_;
};

// The checkout page's props in checkout mode (23 keys).
nlohmann::ordered_json webCheckoutProps(const store::Establishment& e, const store::Settings& settings,
                                        const corvanel::weborders::Availability& availability);

// Registers the customer's seven routes and their two pages.
void registerWebOrdersPublic(Registrar& r, const webContext& c, const ErrorTable& errors);
// The staff board and its actions (weborders_staff.cpp), the payments, Pix
// and printed receipt (weborders_payments.cpp) and the courier board
// (weborders_courier.cpp): each registers its routes and pages.
void registerWebOrdersStaff(Registrar& r, const webContext& c, const ErrorTable& errors);
void registerWebOrdersPayments(Registrar& r, const webContext& c, const ErrorTable& errors);
void registerWebOrdersCourier(Registrar& r, const webContext& c, const ErrorTable& errors);

// Gives the public menu its checkout (menuCheckout) and the web-order
// notice (menuNoticeLines).
void extendPublicMenu(Registrar& r, const webContext& c);

}  // namespace corvanel::web::weborders
