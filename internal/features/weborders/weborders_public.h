#pragma once
// The customer's road of web orders (weborders_public.cpp): the public
// menu's ordering hook and notice, the checkout page with its props, the
// cart receipts, the pricing of a bag against the live menu (the quote), the
// submission, and the tracking page with its JSON and event stream.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "features/weborders/weborders_context.h"
#include "store/settings.h"
#include "store/weborders.h"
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
