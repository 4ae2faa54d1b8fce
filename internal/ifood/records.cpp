/*
 * Turns parsed marketplace JSON into the event, order and cancellation-reason records, and
 * recognises and strips the customer's fiscal number. The decoders look members up by key through
 * small helpers that give absent scalars, lists and plain records empty values, while optional
 * records stay unset. A value of the wrong kind throws and abandons the whole record, so callers
 * do not receive a half-filled one. The redactor builds on FiscalDocument: it searches just for a
 * number recognised there, in the spellings derived from it.
 */
#include "ifood/records.h"

#include <memory>

#include "ifoodformats/text.h"
#include "netutil/text.h"

namespace corvanel::ifood {

namespace {

using json::Decimal;
using json::List;
using json::Text;
using json::Value;

// The lookup result goes straight on, so a missing key is handled by the reader and not here. Dec
// keeps the number as text, which avoids rounding before the amounts are turned into cents.
std::string Str(const Value& v, std::string_view key) { return Text(v.Find(key)); }
std::string Dec(const Value& v, std::string_view key) { return Decimal(v.Find(key)); }

// Declared ahead because Options and DecodeOption call each other; the recursion goes as deep as
// the document nests.
Option DecodeOption(const Value& v);

std::vector<Option> Options(const Value* list) {
  std::vector<Option> out;
  for (const auto& item : List(list)) out.push_back(DecodeOption(item));
  return out;
}

// An element of a list of records: null reads as an empty record.
const Value& Elem(const Value& v) {
  // Static because a reference is returned: a local value would be gone when the caller reads it.
  static const Value empty;
  if (v.IsNull()) return empty;
  if (v.kind() != json::Kind::Object) throw json::Invalid("json: expected an object");
  return v;
}

Option DecodeOption(const Value& raw) {
  const Value& v = Elem(raw);
  Option o;
  o.ID = Str(v, "id");
  o.Name = Str(v, "name");
  o.GroupName = Str(v, "groupName");
  o.ExternalCode = Str(v, "externalCode");
  o.Quantity = Dec(v, "quantity");
  o.Unit = Str(v, "unit");
  o.UnitPrice = Dec(v, "unitPrice");
  o.Addition = Dec(v, "addition");
  o.Price = Dec(v, "price");
  // The two keys stay in separate lists, so code that looks for an option must walk both.
  o.Customization = Options(v.Find("customization"));
  o.Customizations = Options(v.Find("customizations"));
  return o;
}

Line DecodeLine(const Value& raw) {
  // A null entry still yields a line with empty fields, which keeps the positions of the lines
  // after it.
  const Value& v = Elem(raw);
  Line l;
  l.ID = Str(v, "id");
  l.UniqueID = Str(v, "uniqueId");
  l.Name = Str(v, "name");
  l.ExternalCode = Str(v, "externalCode");
  l.Quantity = Dec(v, "quantity");
  l.Unit = Str(v, "unit");
  l.UnitPrice = Dec(v, "unitPrice");
  l.Price = Dec(v, "price");
  l.OptionsPrice = Dec(v, "optionsPrice");
  l.TotalPrice = Dec(v, "totalPrice");
  l.Observations = Str(v, "observations");
  l.Options = Options(v.Find("options"));
  return l;
}

// A plain (non-optional) record member: absent or null read as empty.
const Value& Record(const Value& v, std::string_view key) {
  // The result points either into v or to this shared empty value, so it must not be used after v
  // is gone.
  static const Value empty;
  const Value* r = json::Object(v.Find(key));
  return r != nullptr ? *r : empty;
}

Address DecodeAddress(const Value& v) {
  Address a;
  a.StreetName = Str(v, "streetName");
  a.StreetNumber = Str(v, "streetNumber");
  a.FormattedAddress = Str(v, "formattedAddress");
  a.Neighborhood = Str(v, "neighborhood");
  a.Complement = Str(v, "complement");
  a.Reference = Str(v, "reference");
  a.PostalCode = Str(v, "postalCode");
  a.City = Str(v, "city");
  a.State = Str(v, "state");
  return a;
}

// An absent record gives nullopt, while an empty object gives a record whose three instants are
// unset; callers can tell the two apart.
std::optional<Scheduling> DecodeScheduling(const Value* member) {
  const Value* v = json::Object(member);
  if (v == nullptr) return std::nullopt;
  Scheduling s;
  s.PreparationStartDateTime = DecodeInstant(v->Find("preparationStartDateTime"));
  s.DeliveryDateTimeStart = DecodeInstant(v->Find("deliveryDateTimeStart"));
  s.DeliveryDateTimeEnd = DecodeInstant(v->Find("deliveryDateTimeEnd"));
  return s;
}

// Plain ASCII ranges, so the outcome does not depend on the locale.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpperAlnum(char c) { return IsDigit(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<Instant> DecodeInstant(const json::Value* v) {
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (v->kind() != json::Kind::String) throw json::Invalid("json: expected an instant");
  auto t = ParseRFC3339(v->Str());
  // A time that cannot be read stops the decoding, so that it is not mistaken for an absent one.
  if (!t) throw json::Invalid("json: instant is not RFC 3339");
  return t;
}

Event DecodeEvent(const json::Value& raw) {
  const Value& v = Elem(raw);
  Event e;
  e.ID = Str(v, "id");
  e.Code = Str(v, "code");
  e.FullCode = Str(v, "fullCode");
  e.OrderID = Str(v, "orderId");
  e.MerchantID = Str(v, "merchantId");
  // Without the key, CreatedAt keeps its default value, since the field is not optional.
  if (auto t = DecodeInstant(v.Find("createdAt"))) e.CreatedAt = *t;
  e.SalesChannel = Str(v, "salesChannel");
  // The raw text is copied, so the event outlives the parsed document; the revision code parses it
  // again later.
  if (const Value* m = v.Find("metadata")) e.Metadata = std::string(m->Raw());
  return e;
}

Order DecodeOrder(const json::Value& raw) {
  const Value& v = Elem(raw);
  Order o;
  o.ID = Str(v, "id");
  o.DisplayID = Str(v, "displayId");
  o.Status = Str(v, "status");
  o.Type = Str(v, "orderType");
  o.Timing = Str(v, "orderTiming");
  o.Category = Str(v, "category");
  o.SalesChannel = Str(v, "salesChannel");
  if (auto t = DecodeInstant(v.Find("createdAt"))) o.CreatedAt = *t;
  o.PreparationStartDateTime = DecodeInstant(v.Find("preparationStartDateTime"));
  o.IsTest = json::Boolean(v.Find("isTest"));
  o.ExtraInfo = Str(v, "extraInfo");

  const Value& merchant = Record(v, "merchant");
  o.Merchant.ID = Str(merchant, "id");
  o.Merchant.Name = Str(merchant, "name");

  const Value& customer = Record(v, "customer");
  o.Customer.Name = Str(customer, "name");
  // Records chain without checks: with no customer at all, this looks for the phone inside the
  // empty value and gets an empty one again.
  const Value& phone = Record(customer, "phone");
  o.Customer.Phone.Number = Str(phone, "number");
  o.Customer.Phone.Localizer = Str(phone, "localizer");
  o.Customer.Phone.LocalizerExpiration = DecodeInstant(phone.Find("localizerExpiration"));
  o.Customer.DocumentNumber = Str(customer, "documentNumber");
  o.Customer.DocumentType = Str(customer, "documentType");

  for (const auto& item : List(v.Find("items"))) o.Items.push_back(DecodeLine(item));
  // A null benefit is kept as one without sponsorships.
  for (const auto& item : List(v.Find("benefits"))) {
    Benefit b;
    for (const auto& s : List(Elem(item).Find("sponsorshipValues"))) {
      const Value& sv = Elem(s);
      b.SponsorshipValues.push_back({Str(sv, "name"), Dec(sv, "value")});
    }
    o.Benefits.push_back(std::move(b));
  }

  const Value& total = Record(v, "total");
  o.Total.Subtotal = Dec(total, "subTotal");
  o.Total.DeliveryFee = Dec(total, "deliveryFee");
  o.Total.Benefits = Dec(total, "benefits");
  o.Total.AdditionalFees = Dec(total, "additionalFees");
  o.Total.OrderAmount = Dec(total, "orderAmount");

  const Value& payments = Record(v, "payments");
  o.Payments.Prepaid = Dec(payments, "prepaid");
  o.Payments.Pending = Dec(payments, "pending");
  for (const auto& item : List(payments.Find("methods"))) {
    const Value& m = Elem(item);
    PaymentMethod pm;
    pm.Value = Dec(m, "value");
    pm.Currency = Str(m, "currency");
    pm.Type = Str(m, "type");
    pm.Method = Str(m, "method");
    pm.Prepaid = json::Boolean(m.Find("prepaid"));
    // An object without a brand still sets Card, with an empty Brand; an absent or null one leaves
    // it unset. Cash follows the same rule.
    if (const Value* card = json::Object(m.Find("card"))) pm.Card = ifood::Card{Str(*card, "brand")};
    if (const Value* cash = json::Object(m.Find("cash"))) pm.Cash = ifood::Cash{Dec(*cash, "changeFor")};
    o.Payments.Methods.push_back(std::move(pm));
  }

  // Stays unset when the key is missing, which UsesMerchantFleet checks before it looks at the
  // courier.
  if (const Value* d = json::Object(v.Find("delivery"))) {
    ifood::Delivery del;
    del.Mode = Str(*d, "mode");
    del.DeliveredBy = Str(*d, "deliveredBy");
    del.DeliveryDateTime = DecodeInstant(d->Find("deliveryDateTime"));
    del.Observations = Str(*d, "observations");
    del.PickupCode = Str(*d, "pickupCode");
    del.Address = DecodeAddress(Record(*d, "deliveryAddress"));
    o.Delivery = std::move(del);
  }
  if (const Value* t = json::Object(v.Find("takeout"))) {
    ifood::Takeout tk;
    tk.Mode = Str(*t, "mode");
    tk.TakeoutDateTime = DecodeInstant(t->Find("takeoutDateTime"));
    tk.Observations = Str(*t, "observations");
    o.Takeout = std::move(tk);
  }
  // Both keys are read into fields of their own; nothing is merged at this point.
  o.Scheduling = DecodeScheduling(v.Find("scheduling"));
  o.Scheduled = DecodeScheduling(v.Find("scheduled"));
  return o;
}

CancellationReason DecodeCancellationReason(const json::Value& raw) {
  const Value& v = Elem(raw);
  return {Str(v, "code"), Str(v, "description")};
}

// The comparisons are exact, so "merchant" in lower case gives false. The has_value test must come
// before the dereference.
bool Order::UsesMerchantFleet() const {
  return Type == "DELIVERY" && Delivery.has_value() && Delivery->DeliveredBy == "MERCHANT";
}

FiscalDocumentResult FiscalDocument(const Customer& c) {
  const std::string kind = Upper(netutil::TrimSpace(c.DocumentType));
  std::string number;
  // Spaces inside the number are kept on purpose of the match: "123 456 789 09" is 14 characters
  // long and then fails on its spaces.
  for (char ch : netutil::TrimSpace(c.DocumentNumber)) {
    if (ch != '.' && ch != '/' && ch != '-') number += ch;
  }
  number = Upper(number);
  // Checks the half-open range from..to and indexes without a bounds test, so the length has to be
  // compared before it is called, as both conditions below do.
  auto all = [&](std::size_t from, std::size_t to, bool (*ok)(char)) {
    for (std::size_t i = from; i < to; ++i) {
      if (!ok(number[i])) return false;
    }
    return true;
  };
  // With an empty type the length decides: 11 can become a CPF, 14 a CNPJ. A stated type must
  // agree with the length, or nothing is recognised.
  if ((kind.empty() || kind == "CPF") && number.size() == 11 && all(0, 11, IsDigit)) return {"CPF", number};
  // Letters are allowed in the first twelve places but not in the last two: "12345678000A95" fits,
  // "123456780001A5" does not.
  if ((kind.empty() || kind == "CNPJ") && number.size() == 14 && all(0, 12, IsUpperAlnum) && all(12, 14, IsDigit)) {
    return {"CNPJ", number};
  }
  return {};
}

TextReplacer fiscalNoteRedactor(const Customer& c) {
  const FiscalDocumentResult doc = FiscalDocument(c);
  if (doc.Kind.empty()) {
    return [](std::string_view s) { return std::string(s); };
  }
  const std::string& n = doc.Number;
  // The fixed lengths of 11 and 14 keep these cuts in range. "12345678909" becomes
  // "123.456.789-09", and "ABC12345000195" becomes "AB.C12.345/0001-95".
  const std::string punctuated =
      doc.Kind == "CPF"
          ? n.substr(0, 3) + "." + n.substr(3, 3) + "." + n.substr(6, 3) + "-" + n.substr(9, 2)
          : n.substr(0, 2) + "." + n.substr(2, 3) + "." + n.substr(5, 3) + "/" + n.substr(8, 4) + "-" + n.substr(12, 2);
  // The forms are owned by the returned function and shared, unchanged, between its copies; it
  // keeps no reference to the customer. The customer's own spelling comes first because it may be
  // irregular, such as "123456789-09". For a CPF the lower-case forms are mere duplicates.
  auto forms = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
      std::string(netutil::TrimSpace(c.DocumentNumber)), n, punctuated, Lower(n), Lower(punctuated)});
  return [forms](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
      bool removed = false;
      for (const auto& f : *forms) {
        // The test for an empty form matters: it would match everywhere without moving i, and the
        // loop would not end.
        if (!f.empty() && s.substr(i, f.size()) == f) {
          i += f.size();
          removed = true;
          break;
        }
      }
      // Copies one byte at a time, so multi-byte characters pass through intact.
      if (!removed) out += s[i++];
    }
    return out;
  };
}

}  // namespace corvanel::ifood
