// The staff and tracking forms of a web order, its display lines and the Pix
// code of its balance.

#include "features/weborders/weborders_json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "bills/bills.h"
#include "jsonutil/compact_json.h"
#include "pix/pix.h"
#include "store/instant.h"
#include "weborders/rules.h"

namespace corvanel::web::weborders {

namespace {

using ojson = nlohmann::ordered_json;

// Turns a stored web order into JSON for two readers. The staff form is written as text through
// jsonutil::Writer, while the customer's tracking form is built as an ordered_json and takes its
// item lines from the same writer code, parsed back. Both draw state, totals and estimates from
// the same store and rule functions, so their figures agree. The tracking form leaves out contact
// details, staff names and item notes, and may add a Pix code: webPixCode settles the amount, txid
// and description, and webPixPayload builds the payload and its QR image.
ojson instant(const std::optional<store::Time>& t) { return t ? ojson(store::FormatTime(*t)) : ojson(nullptr); }

// Only an absent value becomes null; a stored zero stays 0.
ojson orNull(const std::optional<std::int64_t>& v) { return v ? ojson(*v) : ojson(nullptr); }

// unit × quantity; a product past the money limit (or past int64) is one
// cent beyond the limit on its side, as the web order's own sums keep it.
std::int64_t lineCents(std::int64_t unitCents, std::int64_t quantity) {
  std::int64_t product = 0;
  // The overflow test must come first: after an overflow `product` holds a wrapped number that
  // could look like a valid amount, and the short circuit keeps it from being used.
  if (__builtin_mul_overflow(unitCents, quantity, &product) || corvanel::bills::OverLimit(product)) {
    // The sign is taken from the factors because the product may have wrapped. A unit of -500 with
    // a huge positive quantity gives the negative bound.
    return (unitCents < 0) != (quantity < 0) ? -corvanel::bills::OverLimitCents : corvanel::bills::OverLimitCents;
  }
  return product;
}

// Writes one item in the shape shared by kitchen items and the customer's own lines. The total is
// unit price times quantity, 3 at 500 giving 1500; option price deltas are listed but not added
// here.
void lineText(jsonutil::Writer& out, const std::string& name, int quantity, std::int64_t unitPriceCents,
              const std::vector<store::OrderItemOption>& options, const std::string& note, const std::string& status) {
  out.Open();
  out.Key("name"), out.Text(name);
  out.Key("quantity"), out.Int(quantity);
  out.Key("unitPriceCents"), out.Int(unitPriceCents);
  out.Key("totalCents"), out.Int(lineCents(unitPriceCents, quantity));
  out.Key("options"), out.OpenList();
  for (const store::OrderItemOption& o : options) {
    out.Open();
    out.Key("groupName"), out.Text(o.GroupName);
    out.Key("name"), out.Text(o.Name);
    out.Key("priceDeltaCents"), out.Int(o.PriceDeltaCents);
    out.Key("kind"), out.Text(o.Kind);
    out.Close();
  }
  out.CloseList();
  // An empty note or status leaves its key out, whereas the options list is written even when it
  // has no entries.
  if (!note.empty()) out.Key("note"), out.Text(note);
  if (!status.empty()) out.Key("status"), out.Text(status);
  out.Close();
}

// Every key needs a value after it, so a missing time is written as null and not skipped.
void instantText(jsonutil::Writer& out, const std::optional<store::Time>& t) {
  if (t) {
    out.Text(store::FormatTime(*t));
  } else {
    out.Null();
  }
}

void intOrNull(jsonutil::Writer& out, const std::optional<std::int64_t>& v) {
  if (v) {
    out.Int(*v);
  } else {
    out.Null();
  }
}

// One payment of the staff form, voided ones included.
void paymentText(jsonutil::Writer& out, const store::BillPayment& p) {
  out.Open();
  out.Key("id"), out.Int(p.ID);
  out.Key("method"), out.Text(p.Method);
  out.Key("amountCents"), out.Int(p.AmountCents);
  out.Key("tipCents"), out.Int(p.TipCents);
  out.Key("tenderedCents"), intOrNull(out, p.TenderedCents);
  out.Key("changeCents"), out.Int(p.ChangeCents);
  out.Key("txid"), out.Text(p.TxID);
  out.Key("receivedAt"), out.Text(store::FormatTime(p.ReceivedAt));
  out.Key("receivedByName"), out.Text(p.ReceivedByName);
  // Derived from the void time, so the flag and `voidedAt` can't contradict each other.
  out.Key("voided"), out.Bool(p.VoidedAt.has_value());
  out.Key("voidedAt"), instantText(out, p.VoidedAt);
  out.Key("voidReason"), out.Text(p.VoidReason);
  out.Close();
}

// Accepts 1 to 25 ASCII letters or digits, so "W42N1" passes while an empty text or "W-42" does
// not. The explicit ranges keep the test independent of the locale.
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

// Uses the kitchen order's items when there is one, since staff may have changed them, and
// otherwise the lines the customer sent.
void writeWebLines(jsonutil::Writer& out, const store::WebOrder& w, bool withNotes) {
  // A named empty string lets the conditionals below pass a reference to it or to the note without
  // copying.
  static const std::string none;
  out.OpenList();
  if (w.Order) {
    // In a cancelled order the cancelled items are kept, as skipping them could leave the list
    // empty; in any other state they are dropped.
    const bool everyItem = store::State(w) == store::WebOrderCancelled;
    for (const store::OrderItemView& it : w.Order->Items) {
      if (!everyItem && it.Status == store::OrderCancelled) continue;
      lineText(out, it.Name, it.Quantity, it.UnitPriceCents, it.Options, withNotes ? it.Note : none, it.Status);
    }
  } else {
    for (const store::WebOrderLine& l : w.Lines) {
      // These lines have no kitchen status yet, and the empty text makes lineText omit the key.
      lineText(out, l.Name, l.Quantity, l.UnitPriceCents, l.Options, withNotes ? l.Note : none, none);
    }
  }
  out.CloseList();
}

nlohmann::ordered_json webLines(const store::WebOrder& w, bool withNotes) {
  // Going through the text writer and parsing the result keeps one definition of a line for both
  // forms.
  jsonutil::Writer out;
  writeWebLines(out, w, withNotes);
  return ojson::parse(out.Take());
}

std::string phoneDisplay(std::string_view p) { return corvanel::weborders::PhoneDisplay(p); }

void writeWebStaff(jsonutil::Writer& out, const store::WebOrder& w, const store::Settings& settings) {
  const std::string_view state = store::State(w);
  const std::int64_t number = store::Number(w);
  const corvanel::weborders::Estimated estimate = corvanel::weborders::Estimate(w);

  // A deadline exists only while the order waits for an answer. Created at 15:00 with 10 minutes
  // allowed, it is 15:10; in any later state it is null.
  std::optional<store::Time> acceptBy;
  if (state == store::WebOrderReceived) acceptBy = w.CreatedAt + std::chrono::minutes(settings.WebOrdersAcceptMinutes);

  // The kitchen's note wins once staff wrote one on the kitchen order.
  const std::string& note = w.Order && !w.Order->Note.empty() ? w.Order->Note : w.Note;

  // The fixed text takes 29 characters and a 64-bit id at most 20, so 64 bytes hold it with the
  // terminator.
  char printURL[64];
  std::snprintf(printURL, sizeof printURL, "/painel/pedidos-web/%lld/imprimir", static_cast<long long>(w.ID));

  out.Open();
  out.Key("id"), out.Int(w.ID);
  out.Key("number"), out.Int(number);
  out.Key("label"), out.Text(store::WebOrderLabel(w.Mode, number));
  out.Key("mode"), out.Text(w.Mode);
  out.Key("state"), out.Text(state);
  out.Key("createdAt"), out.Text(store::FormatTime(w.CreatedAt));
  out.Key("updatedAt"), out.Text(store::FormatTime(w.UpdatedAt));
  out.Key("acceptBy"), instantText(out, acceptBy);
  out.Key("acceptedAt"), instantText(out, w.AcceptedAt);
  out.Key("acceptedByName"), out.Text(w.AcceptedByName);
  out.Key("dispatchedAt"), instantText(out, w.DispatchedAt);
  out.Key("courierId"), intOrNull(out, w.CourierID);
  // The name is left out when empty, while `courierId` is always written, as null when there is
  // none.
  if (!w.CourierName.empty()) out.Key("courierName"), out.Text(w.CourierName);
  out.Key("closedAt"), instantText(out, w.ClosedAt);
  out.Key("closeNote"), out.Text(w.CloseNote);
  out.Key("readyAt"), instantText(out, estimate.Ready);
  out.Key("arriveAt"), instantText(out, estimate.Arrival);
  out.Key("name"), out.Text(w.Name);
  out.Key("phone"), out.Text(w.Phone);
  out.Key("phoneDisplay"), out.Text(phoneDisplay(w.Phone));
  // Both branches below must write exactly one value for this key.
  out.Key("address");
  if (w.Mode == store::ChannelDelivery && (!w.Street.empty() || !w.HouseNumber.empty())) {
    out.Open();
    out.Key("street"), out.Text(w.Street);
    out.Key("number"), out.Text(w.HouseNumber);
    out.Key("complement"), out.Text(w.Complement);
    out.Key("district"), out.Text(w.District);
    out.Key("reference"), out.Text(w.Reference);
    out.Close();
  } else {
    out.Null();
  }
  // Repeated outside the address, so the district is still there when the address is null.
  out.Key("district"), out.Text(w.District);
  out.Key("items"), writeWebLines(out, w, true);
  out.Key("note"), out.Text(note);
  out.Key("subtotalCents"), out.Int(store::ItemsCents(w));
  out.Key("deliveryFeeCents"), out.Int(w.DeliveryFeeCents);
  out.Key("totalCents"), out.Int(store::DueCents(w));
  out.Key("paidCents"), out.Int(store::PaidCents(w));
  out.Key("tipCents"), out.Int(store::TipCents(w));
  out.Key("balanceCents"), out.Int(store::BalanceCents(w));
  out.Key("paymentMethod"), out.Text(w.PaymentMethod);
  out.Key("changeForCents"), intOrNull(out, w.ChangeForCents);
  out.Key("payments"), out.OpenList();
  for (const store::BillPayment& p : w.Payments) paymentText(out, p);
  out.CloseList();
  out.Key("erased"), out.Bool(store::Erased(w));
  out.Key("orderId"), intOrNull(out, w.OrderID);
  out.Key("printUrl"), out.Text(printURL);
  out.Close();
}

// Parses the text of writeWebStaff, so the object and the written form can't drift apart; a new
// field belongs in the writer.
nlohmann::ordered_json webStaffJSON(const store::WebOrder& w, const store::Settings& settings) {
  jsonutil::Writer out;
  writeWebStaff(out, w, settings);
  return ojson::parse(out.Take());
}

nlohmann::ordered_json webTrackJSON(const store::WebOrder& w, const store::Settings& settings) {
  const std::string_view state = store::State(w);
  const std::int64_t number = store::Number(w);
  const corvanel::weborders::Estimated estimate = corvanel::weborders::Estimate(w);
  // A staff reason is the customer's to read only when it explains why the
  // order will not come; a delivery note stays with the staff.
  const bool explained =
      state == store::WebOrderExpired || state == store::WebOrderRejected || state == store::WebOrderCancelled;

  ojson j;
  j["number"] = number;
  j["label"] = store::WebOrderLabel(w.Mode, number);
  j["mode"] = w.Mode;
  j["state"] = state;
  j["createdAt"] = store::FormatTime(w.CreatedAt);
  j["acceptedAt"] = instant(w.AcceptedAt);
  j["dispatchedAt"] = instant(w.DispatchedAt);
  j["closedAt"] = instant(w.ClosedAt);
  // The key stays in every state; outside those three endings it is an empty string, not the
  // staff's text.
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
  // Set before the checks, so each early return below still leaves the key in place as null.
  j["pix"] = nullptr;

  // The code appears once staff accepted the order, and only for a receiver
  // that is the establishment itself.
  if (w.PaymentMethod != "pix" || !store::Open(w) || state == store::WebOrderReceived) return j;
  // Both switches are required, so enabling Pix alone shows the customer no code.
  if (!settings.PixEnabled || !settings.PixPublic) return j;
  const bills::billPixConfig pix = bills::billPixConfigured(settings);
  // A key that can't be used, or one that is a person's CPF, phone or e-mail, also ends here
  // without a code.
  if (!pix.usable || personalKey(pix.kind)) return j;
  // A settled order yields no code and `pix` stays null.
  if (std::optional<ojson> code = webPixCode(pix, w)) j["pix"] = std::move(*code);
  return j;
}

std::optional<nlohmann::ordered_json> webPixCode(const bills::billPixConfig& pix, const store::WebOrder& w) {
  const std::int64_t balance = store::BalanceCents(w);
  // With nothing left to pay there is no code; the amount is always the open balance, not the
  // order's total.
  if (balance < 1) return std::nullopt;

  // Voided payments count, so a code is never reused after a void.
  char txid[64];
  // Order 42 without payments gets W42N1, and after one recorded payment, voided or not, W42N2.
  std::snprintf(txid, sizeof txid, "W%lldN%lld", static_cast<long long>(w.ID),
                static_cast<long long>(w.Payments.size()) + 1);

  // The BR Code leaves 73 bytes beside the key for the description.
  const std::int64_t room = std::clamp<std::int64_t>(73 - static_cast<std::int64_t>(pix.key.size()), 0, 72);
  // The description is also capped at 25. A 36-byte key leaves 37, so 25 applies; a 60-byte key
  // leaves 13; from 73 bytes on nothing is left.
  const int limit = static_cast<int>(std::min<std::int64_t>(room, 25));
  const std::string description = pix::Text(store::WebOrderLabel(w.Mode, store::Number(w)), limit);
  return webPixPayload(pix, balance, txid, description);
}

// Builds the code from values already decided by the caller and does not check the amount itself.
nlohmann::ordered_json webPixPayload(const bills::billPixConfig& pix, std::int64_t amountCents, std::string_view txid,
                                     std::string_view description) {
  // A txid that doesn't fit the rules is dropped, not shortened. The answer returns the kept
  // value, so an empty `txid` tells the caller that the payload was built without one.
  const std::string_view kept = txidAllowed(txid) ? txid : std::string_view();
  std::string payload = pix::Payload(pix.key, pix.name, pix.city, amountCents, kept, description);
  // The QR image has to be drawn before the payload is moved into the result.
  std::string svg = bills::billQR(payload);
  return ojson{
      {"payload", std::move(payload)}, {"qrSvg", std::move(svg)}, {"amountCents", amountCents}, {"txid", kept}};
}

}  // namespace corvanel::web::weborders
