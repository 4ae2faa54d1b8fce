// Exact decimals and the order projection: status choice, link check,
// quantities and labels, amounts, payments, fulfilment, scheduling, nested
// add-ons and the customer's fiscal number kept out of every free text.

#include "ifood/projection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ifood/decimal.h"
#include "ifood/errors.h"

namespace corvanel::ifood::projectiontest {
namespace {

// Lower case on purpose: the link test below sends the same id in upper case and still expects
// this spelling back as ExternalID.
const std::string kOrderID = "d0e1f2a3-b4c5-4d6e-8f70-8192a3b4c5d6";
const std::string kStore = "6b487a27-c4fc-4f26-b05e-3967c2331882";

// The text must be valid RFC 3339, because the optional is dereferenced without a check.
Instant At(std::string_view s) { return *ParseRFC3339(s); }

// The smallest order the projection accepts, so a test can break one field and know which one
// caused the refusal. DisplayID and the item's name carry outer spaces; the label tests rely on
// the name coming out trimmed.
Order Base() {
  Order o;
  o.ID = kOrderID;
  o.DisplayID = " 4321 ";
  o.Status = "PLACED";
  o.Type = "TAKEOUT";
  o.Timing = "IMMEDIATE";
  o.Category = "FOOD";
  o.CreatedAt = At("2026-12-16T05:00:00Z");
  o.Merchant.ID = kStore;
  o.Total = Total{"10.00", "", "", "", "10.00"};
  Line l;
  l.ID = "cat-1";
  l.UniqueID = "line-1";
  l.Name = " Coxinha ";
  l.Quantity = "1";
  l.UnitPrice = "10";
  l.TotalPrice = "10.00";
  o.Items.push_back(l);
  return o;
}

// An event that belongs to Base(): same order and store ids, dated one minute after the order was
// created. That later instant is what the localizer's expiry is measured against.
Event Ev(std::string code = "PLC", std::string full = "") {
  Event e;
  e.Code = std::move(code);
  e.FullCode = std::move(full);
  e.OrderID = kOrderID;
  e.MerchantID = kStore;
  e.CreatedAt = At("2026-12-16T05:01:00Z");
  return e;
}

// Turns a thrown message into a value, so that a table can hold success and refusal in one column.
// The marker "no failure" makes a missing exception show up as an ordinary mismatch of texts.
std::string Failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(MarketplaceDecimal, ExactCentsOrARefusal) {
  // An empty error marks a row that must succeed; cents is not looked at in the other rows. Two
  // refusals are told apart: text that is not an accepted decimal, and a decimal that is no whole
  // number of cents or does not fit.
  const struct {
    const char* text;
    std::int64_t cents;
    const char* error;
  } cases[] = {
      {"12.340", 1234, ""},
      {"1e2", 10000, ""},
      {"-0", 0, ""},
      {"0.00", 0, ""},
      {"1.5E-1", 15, ""},
      {"42.9", 4290, ""},
      {"92233720368547758.07", 9223372036854775807, ""},
      {"12.345", 0, "valor não representável em centavos"},
      {"10.005", 0, "valor não representável em centavos"},
      {"92233720368547758.08", 0, "valor não representável em centavos"},
      {"1e99", 0, "valor não representável em centavos"},
      {"-1", 0, "decimal inválido"},
      {"1,5", 0, "decimal inválido"},
      {"+1", 0, "decimal inválido"},
      {"1.", 0, "decimal inválido"},
      {".5", 0, "decimal inválido"},
      {"1e100", 0, "decimal inválido"},
      {" 1", 0, "decimal inválido"},
      {"1e", 0, "decimal inválido"},
      {"", 0, "decimal inválido"},
      {"1000000000000000000000000000000000000", 0, "decimal inválido"},  // 37 characters
  };
  for (const auto& c : cases) {
    // Starts at a value that no row expects.
    std::int64_t got = -1;
    const std::string err = Failure([&] { got = marketplaceCents(c.text, true); });
    // "12.340" passes because its third decimal is zero, giving 1234, while "12.345" would need
    // half a cent. "1.5E-1" is 0.15, so 15 cents. "92233720368547758.07" is the largest 64-bit
    // integer read as cents; one cent more is refused.
    if (std::string(c.error).empty()) {
      EXPECT_EQ(err, "no failure") << c.text;
      EXPECT_EQ(got, c.cents) << c.text;
    } else {
      EXPECT_EQ(err, c.error) << c.text;
    }
  }
  // With false as second argument an empty text counts as zero; the last but one row above shows
  // the same text refused with true.
  EXPECT_EQ(marketplaceCents("", false), 0);
  // 36 digits are still read as a decimal and fail on size, whereas the 37 characters in the table
  // fail as malformed.
  EXPECT_EQ(Failure([] { marketplaceCents(std::string(36, '1'), true); }), "valor não representável em centavos");

  // The comparison is by value, so "2" equals "2e0". An empty first text states no expectation and
  // accepts even "x", but "2" against "x" is a plain false and not an exception.
  for (auto [a, b, equal] : {std::tuple{"2", "2.0", true},
                             {"2", "2e0", true},
                             {"0.2", "2E-1", true},
                             {"2", "2.01", false},
                             {"", "x", true},
                             {"2", "x", false},
                             {"-0", "0.0", true}}) {
    EXPECT_EQ(revisionQuantityMatches(a, b), equal) << a << " " << b;
  }
}

TEST(Projection, ChoosesTheStatus) {
  const struct {
    const char* order;
    const char* code;
    const char* full;
    const char* want;
  } cases[] = {
      {"PLACED", "CFM", "CONFIRMED", "CONFIRMED"},    {"DISPATCHED", "CFM", "", "DISPATCHED"},
      {"CONCLUDED", "CAN", "CANCELLED", "CANCELLED"}, {"CANCELLED", "CON", "", "CANCELLED"},
      {"PLACED", "sps", "", "PREPARATION_STARTED"},   {"CONFIRMED", "canceled", "", "CANCELLED"},
      {" confirmed ", "XYZ", "", "CONFIRMED"},        {"PLACED", "RTP", "unknown", "READY_TO_PICKUP"},
  };
  for (const auto& c : cases) {
    Order o = Base();
    o.Status = c.order;
    // An event may move an order forward but not back: CFM lifts PLACED to CONFIRMED and leaves
    // DISPATCHED alone. A cancellation wins even over CONCLUDED, and CANCELLED survives a later
    // CON. Codes match in either case, an unknown code falls back to the order's own status, and
    // an unknown full code does not hide a known short one.
    EXPECT_EQ(ProjectOrder(1, o, Ev(c.code, c.full)).Status, c.want) << c.order << " " << c.code;
  }
  Order o = Base();
  // Neither the order nor the event gives a usable status here, so the projection must refuse
  // instead of passing the text on.
  o.Status = "UNKNOWN";
  EXPECT_EQ(Failure([&] { ProjectOrder(1, o, Ev("XYZ")); }), "iFood: estado, horário ou número do pedido ausente");
}

TEST(Projection, ChecksTheLinkBetweenOrderEventAndStore) {
  const std::string link = "iFood: vínculo entre pedido, evento e loja inválido";
  // Ids are compared without regard to case, and an event that names no store is accepted.
  Event upper = Ev();
  upper.OrderID = "D0E1F2A3-B4C5-4D6E-8F70-8192A3B4C5D6";
  upper.MerchantID = "";
  EXPECT_EQ(ProjectOrder(1, Base(), upper).ExternalID, kOrderID);

  // The foreign ids differ from the real ones in their first group and stay well formed, so the
  // refusal comes from the mismatch and not from the shape.
  Event other = Ev();
  other.OrderID = "00000000-b4c5-4d6e-8f70-8192a3b4c5d6";
  Event otherStore = Ev();
  otherStore.MerchantID = "00000000-c4fc-4f26-b05e-3967c2331882";
  Order badID = Base();
  badID.ID = "not-an-id";
  EXPECT_EQ(Failure([&] { ProjectOrder(1, Base(), other); }), link);
  EXPECT_EQ(Failure([&] { ProjectOrder(1, Base(), otherStore); }), link);
  // Zero as the first argument is refused with the same message as a wrong id.
  EXPECT_EQ(Failure([&] { ProjectOrder(0, Base(), Ev()); }), link);
  EXPECT_EQ(Failure([&] { ProjectOrder(1, badID, Ev()); }), link);
  // The ids agree in this case; the category alone leads to the other refusal, the one for
  // unsupported flows.
  Order grocery = Base();
  grocery.Category = "GROCERY";
  EXPECT_EQ(Failure([&] { ProjectOrder(1, grocery, Ev()); }), std::string(kUnsupportedFlow));
}

TEST(Projection, QuantitiesAndLabels) {
  const struct {
    const char* quantity;
    const char* unit;
    int want;
    const char* name;
  } cases[] = {
      {"2", "UN", 2, "Coxinha"},
      {"2.0", "", 2, "Coxinha"},
      {"20", "unit", 20, "Coxinha"},
      {"21", "UN", 1, "21× Coxinha"},
      {"1.5", "kg", 1, "1,5 kg · Coxinha"},
      {"0.5", " KG ", 1, "0,5 KG · Coxinha"},
      {"3", "kg", 1, "3 kg · Coxinha"},
      {"2.5", "", 1, "2,5× Coxinha"},
  };
  // Whole counts up to 20 stay a quantity. Other amounts become one unit with the amount moved
  // into the name, written with a decimal comma: "21" gives "21× Coxinha" and "1.5" kg gives "1,5
  // kg · Coxinha". A weight is moved even when it is whole, as with 3 kg, and its unit is trimmed
  // but keeps its case.
  for (const auto& c : cases) {
    Order o = Base();
    o.Items[0].Quantity = c.quantity;
    o.Items[0].Unit = c.unit;
    const auto t = ProjectOrder(1, o, Ev());
    EXPECT_EQ(t.Items[0].Quantity, c.want) << c.quantity;
    EXPECT_EQ(t.Items[0].Name, c.name) << c.quantity;
  }
  Order zero = Base();
  // Messages count items from 1, so index 0 is reported as "item 1".
  zero.Items[0].Quantity = "0";
  EXPECT_EQ(Failure([&] { ProjectOrder(1, zero, Ev()); }), "iFood: item 1: nome ou quantidade inválidos");
  Order price = Base();
  // The refusal is built in layers: item position, field, then the decimal reader's own text.
  price.Items[0].UnitPrice = "10.005";
  EXPECT_EQ(Failure([&] { ProjectOrder(1, price, Ev()); }),
            "iFood: item 1: preço unitário: valor não representável em centavos");
}

TEST(Projection, AmountsAndPayments) {
  Order o = Base();
  // The parts add up: 100.00 without a delivery fee, less 5.00 of benefits, plus 0.50 of fees, is
  // 95.50. The empty delivery fee must read as zero.
  o.Total = Total{"1e2", "", "5", "0.5", "95.50"};
  o.Payments.Prepaid = "95.5";
  // The sponsor's name is trimmed and upper-cased, and the sponsorship worth "0" must not appear
  // in the result.
  o.Benefits = {Benefit{{Sponsorship{" ifood ", "3.00"}, Sponsorship{"loja", "0"}}}};
  // The type ONLINE is enough for the final true in the expected payment, although the Prepaid
  // flag is false. A lower-case currency is accepted here, and an empty one in the cash payment
  // below.
  PaymentMethod card{"95.50", "brl", " ONLINE ", " CREDIT ", false, Card{" VISA "}, std::nullopt};
  PaymentMethod cash{"0", "", "OFFLINE", "CASH", false, std::nullopt, Cash{"100"}};
  o.Payments.Methods = {card, cash};
  const auto t = ProjectOrder(1, o, Ev());
  EXPECT_EQ(t.SubtotalCents, 10000);
  EXPECT_EQ(t.DeliveryCents, 0);
  EXPECT_EQ(t.DiscountCents, 500);
  EXPECT_EQ(t.FeesCents, 50);
  EXPECT_EQ(t.TotalCents, 9550);
  EXPECT_EQ(t.PrepaidCents, 9550);
  EXPECT_EQ(t.Sponsorships, (std::vector<store::IFoodSponsor>{{"IFOOD", 300}}));
  EXPECT_EQ(t.Payments,
            (std::vector<store::IFoodPayment>{{"CREDIT", "VISA", 9550, 0, true}, {"CASH", "", 0, 10000, false}}));

  // Each change breaks one amount or currency of a fresh order. The lambdas hold card and cash by
  // reference, so the table must stay in their scope.
  const struct {
    std::function<void(Order&)> change;
    const char* error;
  } cases[] = {
      {[](Order& o) { o.Total.Subtotal = ""; }, "iFood: subtotal: decimal inválido"},
      {[](Order& o) { o.Total.DeliveryFee = "10.005"; }, "iFood: taxa de entrega: valor não representável em centavos"},
      {[](Order& o) { o.Payments.Pending = "-1"; }, "iFood: pendente: decimal inválido"},
      {[&](Order& o) {
         o.Payments.Methods = {card, card};
         // Two payments are listed and one is broken, which pins the position in the message: 1
         // here, 2 in the next row.
         o.Payments.Methods[0].Currency = "USD";
       },
       "iFood: pagamento 1 com moeda não suportada"},
      {[&](Order& o) {
         o.Payments.Methods = {card, card};
         o.Payments.Methods[1].Value = "";
       },
       "iFood: valor do pagamento 2: decimal inválido"},
      {[&](Order& o) {
         o.Payments.Methods = {cash};
         // Works because cash was built with its Cash record set.
         o.Payments.Methods[0].Cash->ChangeFor = "1,5";
       },
       "iFood: troco do pagamento 1: decimal inválido"},
      {[](Order& o) {
         // An empty sponsorship value is an error, unlike the "0" above, which is merely left out.
         o.Benefits = {Benefit{{Sponsorship{"X", ""}}}};
       },
       "iFood: subsídio de cupom: decimal inválido"},
  };
  for (const auto& c : cases) {
    Order bad = Base();
    c.change(bad);
    EXPECT_EQ(Failure([&] { ProjectOrder(1, bad, Ev()); }), c.error);
  }
}

TEST(Projection, Fulfilment) {
  Order own = Base();
  own.Type = "DELIVERY";
  own.Delivery = Delivery{};
  own.Delivery->DeliveredBy = "MERCHANT";
  own.Delivery->PickupCode = " 1234 ";
  own.Delivery->Observations = "portão azul";
  // The formatted address is blank, so the expected text is assembled from the parts: street,
  // number, district, city, state and postal code joined by commas, then complement and
  // observations after " · ".
  own.Delivery->Address = Address{"Rua A", "10", " ", "Centro", "ap 2", "", "01000-000", "São Paulo", "SP"};
  own.Customer.Phone.Localizer = " 5544 ";
  auto t = ProjectOrder(1, own, Ev());
  EXPECT_EQ(t.Fleet, "MERCHANT");
  EXPECT_EQ(t.Address, "Rua A, 10, Centro, São Paulo, SP, 01000-000 · ap 2 · portão azul");
  EXPECT_EQ(t.Localizer, "5544");
  EXPECT_EQ(t.PickupCode, "1234");

  own.Customer.Phone.LocalizerExpiration = At("2026-12-16T05:00:30Z");  // before ExternalAt (the event's time)
  EXPECT_EQ(ProjectOrder(1, own, Ev()).Localizer, "");

  // When the marketplace's couriers deliver, the address must not reach the ticket, while the
  // pickup code still does.
  Order fleet = own;
  fleet.Delivery->DeliveredBy = "IFOOD";
  t = ProjectOrder(1, fleet, Ev());
  EXPECT_EQ(t.Fleet, "IFOOD");
  EXPECT_EQ(t.Address, "");
  EXPECT_EQ(t.Localizer, "");
  EXPECT_EQ(t.PickupCode, "1234");

  Order unknown = own;
  // The courier field is matched exactly: lower case is refused, not folded as the status codes
  // are. The order type below is just as strict.
  unknown.Delivery->DeliveredBy = "merchant";
  EXPECT_EQ(Failure([&] { ProjectOrder(1, unknown, Ev()); }), "iFood: responsável pela entrega desconhecido");
  Order odd = Base();
  odd.Type = "takeout";
  EXPECT_EQ(Failure([&] { ProjectOrder(1, odd, Ev()); }), std::string(kUnsupportedFlow));
  EXPECT_EQ(ProjectOrder(1, Base(), Ev()).Fleet, "");
}

TEST(Projection, SchedulingAndEmptyOrders) {
  Order o = Base();
  // Timing, unlike Type, is recognised in lower case. A scheduled order needs a preparation start,
  // unless it is already cancelled, as the next step shows.
  o.Timing = "scheduled";
  EXPECT_EQ(Failure([&] { ProjectOrder(1, o, Ev()); }), "iFood: início de preparo ausente em pedido agendado");
  o.Status = "CANCELLED";
  EXPECT_FALSE(ProjectOrder(1, o, Ev()).ScheduledFor);
  o.Status = "PLACED";
  // 08:00 at -03:00 is 11:00 UTC. The zero instant on the order itself must not win over this one.
  o.Scheduling = Scheduling{At("2026-12-16T08:00:00-03:00"), std::nullopt, std::nullopt};
  o.PreparationStartDateTime = Instant{};  // zero: skipped
  EXPECT_EQ(ProjectOrder(1, o, Ev()).ScheduledFor, At("2026-12-16T11:00:00Z"));

  Order empty = Base();
  empty.Items.clear();
  EXPECT_EQ(Failure([&] { ProjectOrder(1, empty, Ev()); }), "iFood: pedido sem itens");
  // A finished order may arrive without items; a placed one may not.
  empty.Status = "CONCLUDED";
  EXPECT_TRUE(ProjectOrder(1, empty, Ev()).Items.empty());
}

// Builds a chain, not a tree: Nested(3) holds Nested(2), which holds Nested(1). The outermost
// option carries the highest number.
Option Nested(int levels) {
  Option o{"", "Nível " + std::to_string(levels), "G" + std::to_string(levels), "", "1", "", "", "", "0.5", {}, {}};
  if (levels > 1) o.Customizations.push_back(Nested(levels - 1));
  return o;
}

TEST(Projection, FlattensNestedAddOns) {
  Order o = Base();
  // The children go through Customization here and through Customizations in Nested, so both keys
  // are exercised.
  Option borda{"", "Borda", "Bordas", "", "1", "UN", "", "", "2", {}, {}};
  borda.Customization.push_back(Option{"", "Catupiry", "Recheio", "", "2", "", "", "", "1", {}, {}});
  borda.Customization.push_back(Option{"", "Extra", "", "", "0.5", "kg", "", "", "1", {}, {}});
  o.Items[0].Options = {borda};
  const auto t = ProjectOrder(1, o, Ev());
  // Parents come before their children. A child's group is the path of parent group, parent name
  // and own group; a child without a group gets "Adicionais" alone. The quantity goes into the
  // label and the price is not multiplied: 2 at 1.00 stays 100 cents.
  EXPECT_EQ(t.Items[0].Options,
            (std::vector<store::OrderItemOption>{{"Bordas", "Borda", 200, "addon"},
                                                 {"Bordas / Borda / Recheio", "2× Catupiry", 100, "addon"},
                                                 {"Adicionais", "0,5 kg · Extra", 100, "addon"}}));

  // Eight levels are the deepest accepted, and each level yields one flat entry.
  o.Items[0].Options = {Nested(8)};
  EXPECT_EQ(ProjectOrder(1, o, Ev()).Items[0].Options.size(), 8u);
  o.Items[0].Options = {Nested(9)};
  EXPECT_EQ(Failure([&] { ProjectOrder(1, o, Ev()); }), "iFood: item 1: níveis de adicionais acima do suportado");

  // The blank name is reported first; once it is mended, the empty price is what remains to fail.
  Option bad{"", " ", "G", "", "1", "", "", "", "1", {}, {}};
  o.Items[0].Options = {bad};
  EXPECT_EQ(Failure([&] { ProjectOrder(1, o, Ev()); }), "iFood: item 1: nome ou quantidade do adicional inválidos");
  bad.Name = "X";
  bad.Price = "";
  o.Items[0].Options = {bad};
  EXPECT_EQ(Failure([&] { ProjectOrder(1, o, Ev()); }), "iFood: item 1: preço do adicional: decimal inválido");

  // The number of add-ons is limited too, apart from their depth: these 1001 all sit on one level.
  o.Items[0].Options.assign(1001, Option{"", "X", "G", "", "1", "", "", "", "1", {}, {}});
  EXPECT_EQ(Failure([&] { ProjectOrder(1, o, Ev()); }),
            "iFood: item 1: quantidade de adicionais acima do suporte de uma linha");
}

TEST(Projection, KeepsTheCustomersCPFOutOfFreeText) {
  Order o = Base();
  o.Customer.DocumentType = "CPF";
  o.Customer.DocumentNumber = "123.456.789-09";
  // The number is planted in both spellings, punctuated here and in the delivery notes, bare in
  // the item's note, while the customer's field has the punctuated one.
  o.ExtraInfo = "CPF na nota: 123.456.789-09";
  o.Items[0].Observations = "nota 12345678909 por favor";
  o.Type = "DELIVERY";
  o.Delivery = Delivery{};
  o.Delivery->DeliveredBy = "MERCHANT";
  o.Delivery->Observations = "cpf 123.456.789-09";
  // A ready formatted address is enough without street fields, and the observations that hold the
  // number are appended to the address.
  o.Delivery->Address.FormattedAddress = "Rua A 10";
  const auto t = ProjectOrder(1, o, Ev());
  for (const std::string& text : {t.Note, t.Address, t.Items[0].Note}) {
    EXPECT_EQ(text.find("123.456.789-09"), std::string::npos) << text;
    EXPECT_EQ(text.find("12345678909"), std::string::npos) << text;
  }
  // A search backwards from position 0 tests for a prefix: the words around the number must stay.
  EXPECT_EQ(t.Note.rfind("CPF na nota:", 0), 0u);
}

}  // namespace
}  // namespace corvanel::ifood::projectiontest
