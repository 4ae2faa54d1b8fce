// The staff and tracking forms of a web order, its display lines and the Pix
// code of its balance.

#include "features/weborders/pedidos_web_json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "bills/bills.h"
#include "pix/pix.h"
#include "store/instant.h"
#include "weborders/rules.h"

namespace corvanel::web {

namespace {

using ojson = nlohmann::ordered_json;

// Turns a stored web order into JSON for two readers: staff get contact data, address and
// payments, while the customer's tracking page gets a narrower form. Both take their items from
// webLines and ask the store and weborders functions for state, sums and estimates, so the two
// cannot disagree on a total. The tracking form may also carry a Pix code: webPixCode derives
// amount, id and description from the order, and webPixPayload builds the code and its QR image.
// Amounts are whole cents, and the order is only read.
ojson instant(const std::optional<store::Time>& t) { return t ? ojson(store::FormatTime(*t)) : ojson(nullptr); }

// Null keeps "not given" apart from a real 0, which matters for amounts such as the cash tendered.
ojson orNull(const std::optional<std::int64_t>& v) { return v ? ojson(*v) : ojson(nullptr); }

// unit × quantity; a product past the money limit (or past int64) is one
// cent beyond the limit on its side, as the web order's own sums keep it.
std::int64_t lineCents(std::int64_t unitCents, std::int64_t quantity) {
  std::int64_t product = 0;
  // The overflow test has to come first: `product` holds the true result only when the
  // multiplication fits, and only then is it compared with the limit.
  if (__builtin_mul_overflow(unitCents, quantity, &product) || bills::OverLimit(product)) {
    // The sign comes from the factors, since an overflowed product may have the wrong one. For
    // example -5,000,000,000,000,000,000 × 2 does not fit in int64; the signs differ, so the
    // result is -OverLimitCents.
    return (unitCents < 0) != (quantity < 0) ? -bills::OverLimitCents : bills::OverLimitCents;
  }
  return product;
}

// No options gives an empty array, not null, so a reader can loop over it without a check.
ojson optionsJSON(const std::vector<store::OrderItemOption>& options) {
  ojson list = ojson::array();
  for (const store::OrderItemOption& o : options) {
    list.push_back(
        ojson{{"groupName", o.GroupName}, {"name", o.Name}, {"priceDeltaCents", o.PriceDeltaCents}, {"kind", o.Kind}});
  }
  return list;
}

// Note and status are left out when empty, while the other keys are present on every line. The
// total is unit price × quantity; the options' price deltas are listed but not added here.
ojson lineJSON(const std::string& name, int quantity, std::int64_t unitPriceCents,
               const std::vector<store::OrderItemOption>& options, const std::string& note, const std::string& status) {
  ojson j;
  j["name"] = name;
  j["quantity"] = quantity;
  j["unitPriceCents"] = unitPriceCents;
  j["totalCents"] = lineCents(unitPriceCents, quantity);
  j["options"] = optionsJSON(options);
  if (!note.empty()) j["note"] = note;
  if (!status.empty()) j["status"] = status;
  return j;
}

// One payment of the staff form, voided ones included.
ojson paymentJSON(const store::BillPayment& p) {
  ojson j;
  j["id"] = p.ID;
  j["method"] = p.Method;
  j["amountCents"] = p.AmountCents;
  j["tipCents"] = p.TipCents;
  j["tenderedCents"] = orNull(p.TenderedCents);
  j["changeCents"] = p.ChangeCents;
  j["txid"] = p.TxID;
  j["receivedAt"] = store::FormatTime(p.ReceivedAt);
  j["receivedByName"] = p.ReceivedByName;
  // Derived from the void time, so the flag and `voidedAt` cannot contradict each other.
  j["voided"] = p.VoidedAt.has_value();
  j["voidedAt"] = instant(p.VoidedAt);
  j["voidReason"] = p.VoidReason;
  return j;
}

// Accepts 1 to 25 ASCII letters and digits: "W12N1" passes, while an empty id, "W12-1" or one of
// 26 characters does not. The ranges are spelled out so that the locale has no say in what counts
// as a letter.
bool txidAllowed(std::string_view txid) {
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return !txid.empty() && txid.size() <= 25 && std::all_of(txid.begin(), txid.end(), alnum);
}

// Keys that identify a person; the customer's tracking page never shows a
// code made on one.
bool personalKey(std::string_view kind) {
  return kind == pix::KindCPF || kind == pix::KindPhone || kind == pix::KindEmail;
}

}  // namespace

// Once the order has a kitchen order, that order's items are the list, even an empty one; until
// then the lines the customer sent are used. The two are not merged.
nlohmann::ordered_json webLines(const store::WebOrder& w, bool withNotes) {
  // A named empty string lets the conditionals below pick a reference; with a temporary in its
  // place they would copy the note for each line.
  static const std::string none;
  ojson lines = ojson::array();
  if (w.Order) {
    const bool everyItem = store::State(w) == store::WebOrderCancelled;
    for (const store::OrderItemView& it : w.Order->Items) {
      // Cancelled items are dropped from an order that goes on. In a cancelled order they stay, or
      // the list could come out empty and no longer show what was ordered.
      if (!everyItem && it.Status == store::OrderCancelled) continue;
      lines.push_back(
          lineJSON(it.Name, it.Quantity, it.UnitPriceCents, it.Options, withNotes ? it.Note : none, it.Status));
    }
    return lines;
  }
  for (const store::WebOrderLine& l : w.Lines) {
    // These lines have no kitchen status yet, so the empty string makes lineJSON leave the key
    // out.
    lines.push_back(lineJSON(l.Name, l.Quantity, l.UnitPriceCents, l.Options, withNotes ? l.Note : none, none));
  }
  return lines;
}

// Ten digits are split 2-4-4 and eleven 2-5-4: "1134567890" gives "(11) 3456-7890" and
// "11987654321" gives "(11) 98765-4321". Text of any other length, the empty one included, is
// returned as it is. Only the length is looked at, not the characters.
std::string phoneDisplay(std::string_view p) {
  std::string out;
  if (p.size() == 10) {
    out.append("(").append(p.substr(0, 2)).append(") ").append(p.substr(2, 4)).append("-").append(p.substr(6, 4));
  } else if (p.size() == 11) {
    out.append("(").append(p.substr(0, 2)).append(") ").append(p.substr(2, 5)).append("-").append(p.substr(7, 4));
  } else {
    out = p;
  }
  return out;
}

nlohmann::ordered_json webStaffJSON(const store::WebOrder& w, const store::Settings& settings) {
  const std::string_view state = store::State(w);
  const std::int64_t number = store::Number(w);
  const weborders::Estimated estimate = weborders::Estimate(w);

  std::optional<store::Time> acceptBy;
  // The deadline exists only while the order waits for an answer: received at 15:00 with 10
  // minutes allowed, it is 15:10. In any other state it is null.
  if (state == store::WebOrderReceived) acceptBy = w.CreatedAt + std::chrono::minutes(settings.WebOrdersAcceptMinutes);

  ojson address(nullptr);
  // Null unless the order is a delivery with a street or a house number. The district is also sent
  // as a field of its own below, so it remains when the address is null.
  if (w.Mode == store::ChannelDelivery && (!w.Street.empty() || !w.HouseNumber.empty())) {
    address = ojson{{"street", w.Street},
                    {"number", w.HouseNumber},
                    {"complement", w.Complement},
                    {"district", w.District},
                    {"reference", w.Reference}};
  }

  ojson payments = ojson::array();
  for (const store::BillPayment& p : w.Payments) payments.push_back(paymentJSON(p));

  // The kitchen's note wins once staff wrote one on the kitchen order.
  const std::string& note = w.Order && !w.Order->Note.empty() ? w.Order->Note : w.Note;

  char printURL[64];
  // The fixed text takes 29 bytes and a 64-bit number at most 20, so the address fits in the
  // buffer and is not cut.
  std::snprintf(printURL, sizeof printURL, "/painel/pedidos-web/%lld/imprimir", static_cast<long long>(w.ID));

  ojson j;
  j["id"] = w.ID;
  j["number"] = number;
  j["label"] = store::WebOrderLabel(w.Mode, number);
  j["mode"] = w.Mode;
  j["state"] = state;
  j["createdAt"] = store::FormatTime(w.CreatedAt);
  j["updatedAt"] = store::FormatTime(w.UpdatedAt);
  j["acceptBy"] = instant(acceptBy);
  j["acceptedAt"] = instant(w.AcceptedAt);
  j["acceptedByName"] = w.AcceptedByName;
  j["dispatchedAt"] = instant(w.DispatchedAt);
  j["courierId"] = orNull(w.CourierID);
  // A missing courier name leaves the key out, unlike the courier id, which becomes null.
  if (!w.CourierName.empty()) j["courierName"] = w.CourierName;
  j["closedAt"] = instant(w.ClosedAt);
  j["closeNote"] = w.CloseNote;
  j["readyAt"] = instant(estimate.Ready);
  j["arriveAt"] = instant(estimate.Arrival);
  j["name"] = w.Name;
  j["phone"] = w.Phone;
  j["phoneDisplay"] = phoneDisplay(w.Phone);
  j["address"] = std::move(address);
  j["district"] = w.District;
  j["items"] = webLines(w, true);
  j["note"] = note;
  j["subtotalCents"] = store::ItemsCents(w);
  j["deliveryFeeCents"] = w.DeliveryFeeCents;
  j["totalCents"] = store::DueCents(w);
  j["paidCents"] = store::PaidCents(w);
  j["tipCents"] = store::TipCents(w);
  j["balanceCents"] = store::BalanceCents(w);
  j["paymentMethod"] = w.PaymentMethod;
  j["changeForCents"] = orNull(w.ChangeForCents);
  j["payments"] = std::move(payments);
  j["erased"] = store::Erased(w);
  j["orderId"] = orNull(w.OrderID);
  j["printUrl"] = printURL;
  return j;
}

nlohmann::ordered_json webTrackJSON(const store::WebOrder& w, const store::Settings& settings) {
  const std::string_view state = store::State(w);
  const std::int64_t number = store::Number(w);
  const weborders::Estimated estimate = weborders::Estimate(w);
  // A staff reason is the customer's to read only when it explains why the
  // order will not come; a delivery note stays with the staff.
  const bool explained =
      state == store::WebOrderExpired || state == store::WebOrderRejected || state == store::WebOrderCancelled;

  // This form goes to the customer's page, so name, phone, address, courier, item notes and the
  // list of payments are not in it. Think of that before adding a field here.
  ojson j;
  j["number"] = number;
  j["label"] = store::WebOrderLabel(w.Mode, number);
  j["mode"] = w.Mode;
  j["state"] = state;
  j["createdAt"] = store::FormatTime(w.CreatedAt);
  j["acceptedAt"] = instant(w.AcceptedAt);
  j["dispatchedAt"] = instant(w.DispatchedAt);
  j["closedAt"] = instant(w.ClosedAt);
  j["closeNote"] = explained ? w.CloseNote : std::string();
  j["readyAt"] = instant(estimate.Ready);
  j["arriveAt"] = instant(estimate.Arrival);
  j["items"] = webLines(w, false);
  j["subtotalCents"] = store::ItemsCents(w);
  j["deliveryFeeCents"] = w.DeliveryFeeCents;
  j["totalCents"] = store::DueCents(w);
  j["paidCents"] = store::PaidCents(w);
  j["balanceCents"] = store::BalanceCents(w);
  j["paymentMethod"] = w.PaymentMethod;
  j["changeForCents"] = orNull(w.ChangeForCents);
  // Set before the checks, so that each early return below still leaves the key in place, as null.
  j["pix"] = nullptr;

  // The code appears once staff accepted the order, and only for a receiver
  // that is the establishment itself.
  if (w.PaymentMethod != "pix" || !store::Open(w) || state == store::WebOrderReceived) return j;
  // Both settings are needed: Pix switched on, and its use on public pages allowed.
  if (!settings.PixEnabled || !settings.PixPublic) return j;
  const billPixConfig pix = billPixConfigured(settings);
  if (!pix.usable || personalKey(pix.kind)) return j;
  if (std::optional<ojson> code = webPixCode(pix, w)) j["pix"] = std::move(*code);
  return j;
}

std::optional<nlohmann::ordered_json> webPixCode(const billPixConfig& pix, const store::WebOrder& w) {
  const std::int64_t balance = store::BalanceCents(w);
  // A paid or overpaid order has nothing to charge, so it gets no code.
  if (balance < 1) return std::nullopt;

  // Voided payments count, so a code is never reused after a void.
  char txid[64];
  // Order 12 without payments gives "W12N1"; after one payment, voided or not, it gives "W12N2".
  std::snprintf(txid, sizeof txid, "W%lldN%lld", static_cast<long long>(w.ID),
                static_cast<long long>(w.Payments.size()) + 1);

  // The BR Code leaves 73 bytes beside the key for the description.
  const std::int64_t room = std::clamp<std::int64_t>(73 - static_cast<std::int64_t>(pix.key.size()), 0, 72);
  // A key of 36 bytes leaves room for 37, which the cap cuts to 25; a key of 60 leaves 13; one of
  // 73 or more leaves 0, as the clamp stops the room from going negative.
  const int limit = static_cast<int>(std::min<std::int64_t>(room, 25));
  const std::string description = pix::Text(store::WebOrderLabel(w.Mode, store::Number(w)), limit);
  return webPixPayload(pix, balance, txid, description);
}

nlohmann::ordered_json webPixPayload(const billPixConfig& pix, std::int64_t amountCents, std::string_view txid,
                                     std::string_view description) {
  // An id that is not allowed is dropped and the code is made without it. The JSON reports the id
  // that was kept, so it matches what the code contains.
  const std::string_view kept = txidAllowed(txid) ? txid : std::string_view();
  std::string payload = pix::Payload(pix.key, pix.name, pix.city, amountCents, kept, description);
  // The image must be drawn before the return statement, which moves `payload` into the JSON.
  std::string svg = billQR(payload);
  return ojson{
      {"payload", std::move(payload)}, {"qrSvg", std::move(svg)}, {"amountCents", amountCents}, {"txid", kept}};
}

}  // namespace corvanel::web
