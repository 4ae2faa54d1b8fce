/*
 * Turns a marketplace order and the event that announced it into one ticket. ProjectOrder first
 * checks that order, event and store belong together and settles the status, then has helpers fill
 * in delivery, amounts and items. The helpers share nothing but the ticket passed to them, and the
 * order of the steps counts: the delivery step reads the ticket's ExternalAt, and the address is
 * redacted after it has been joined. Failures deep in an item or amount are thrown with short
 * texts and gain a label at each level on the way out.
 */
#include "ifood/projection.h"

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "ifood/client.h"
#include "ifood/decimal.h"
#include "ifood/errors.h"
#include "ifoodformats/text.h"

namespace corvanel::ifood {

namespace {

constexpr int kMaxOptionDepth = 8;
// Counts the add-ons of one line across the nesting levels together, not per level.
constexpr std::size_t kMaxLineOptions = 1000;
// Largest piece count handed over as a number; a larger one is written into the item's name
// instead.
constexpr std::int64_t kMaxKitchenQuantity = 20;

[[noreturn]] void FailProjection(std::string_view text) { throw Error(std::string(text)); }

// Runs fn; a failure comes out as "label: cause".
template <class F>
decltype(auto) LabeledStep(const std::string& label, F&& fn) {
  // Labels stack when steps are nested, so a bad price reads "iFood: item 2: preço unitário: …".
  // Returning fn's result directly lets the same wrapper serve amounts and whole items.
  try {
    return fn();
  } catch (const std::exception&) {
    throw LabeledError(label, std::current_exception());
  }
}

std::string TrimProjection(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

// Blank parts bring no separator with them: "Rua A", " " and "Centro" joined by ", " give "Rua A,
// Centro".
std::string joinPresent(std::string_view sep, std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    const std::string t = TrimProjection(p);
    if (t.empty()) continue;
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

bool validID(std::string_view id) { return IsUUID(id); }

// A missing unit counts as pieces. The comparison does not trim, so callers pass the unit already
// trimmed.
bool isPieceUnit(std::string_view unit) { return unit.empty() || EqualFold(unit, "UN") || EqualFold(unit, "UNIT"); }

// The quantity's number: its whole digits, else the text with "," for ".".
std::string quantityLabel(std::string_view text, const MarketplaceDecimal& q, std::string_view unit,
                          std::string_view name) {
  std::string number;
  if (const auto whole = q.Whole(std::numeric_limits<std::int64_t>::max())) {
    number = std::to_string(*whole);
  } else {
    number = std::string(text);
    for (char& c : number) {
      if (c == '.') c = ',';
    }
  }
  // Two pieces read "2× Pizza"; "0.350" with unit KG reads "0,350 KG · Queijo".
  if (isPieceUnit(unit)) return number + "× " + std::string(name);
  return number + " " + TrimProjection(unit) + " · " + std::string(name);
}

std::optional<Instant> preparationStart(const Order& o) {
  // A zero instant counts as absent, so the search moves on to the next of the three places and
  // does not report a meaningless start time.
  auto usable = [](const std::optional<Instant>& t) { return t && !t->IsZero(); };
  if (usable(o.PreparationStartDateTime)) return o.PreparationStartDateTime;
  if (o.Scheduled && usable(o.Scheduled->PreparationStartDateTime)) return o.Scheduled->PreparationStartDateTime;
  if (o.Scheduling && usable(o.Scheduling->PreparationStartDateTime)) return o.Scheduling->PreparationStartDateTime;
  return std::nullopt;
}

void projectFulfillment(store::IFoodTicket& t, const Order& o) {
  // Pickup orders have no delivery to describe, so the fleet, pickup code, address and localizer
  // keep their defaults.
  if (o.Type == "TAKEOUT") return;
  if (o.Type != "DELIVERY") FailProjection(kUnsupportedFlow);
  if (!o.Delivery || (o.Delivery->DeliveredBy != "MERCHANT" && o.Delivery->DeliveredBy != "IFOOD")) {
    FailProjection("iFood: responsável pela entrega desconhecido");
  }
  const Delivery& d = *o.Delivery;
  t.Fleet = d.DeliveredBy;
  t.PickupCode = TrimProjection(d.PickupCode);
  // When iFood delivers, the ticket carries the fleet and pickup code but neither the customer's
  // address nor the phone localizer.
  if (d.DeliveredBy != "MERCHANT") return;
  const Address& a = d.Address;
  std::string street = TrimProjection(a.FormattedAddress);
  // The ready-made address wins; street and number are joined only when it is blank.
  if (street.empty()) street = joinPresent(", ", {a.StreetName, a.StreetNumber});
  const std::string place = joinPresent(", ", {street, a.Neighborhood, a.City, a.State, a.PostalCode});
  t.Address = joinPresent(" · ", {place, a.Complement, a.Reference, d.Observations});
  const CustomerPhone& phone = o.Customer.Phone;
  // Expiry is judged against the ticket's own time, not a clock, so the same input gives the same
  // ticket. A localizer expiring exactly at ExternalAt is left out, and one without an expiry is
  // kept.
  if (!phone.LocalizerExpiration || *phone.LocalizerExpiration > t.ExternalAt)
    t.Localizer = TrimProjection(phone.Localizer);
}

void projectTotals(store::IFoodTicket& t, const Order& o) {
  // Each row ties a source text to the ticket field it fills by reference, so the loop below
  // writes straight into the ticket. Subtotal and total are the two marked as required.
  const struct {
    const char* label;
    const std::string& source;
    std::int64_t& field;
    bool required;
  } amounts[] = {
      {"subtotal", o.Total.Subtotal, t.SubtotalCents, true},
      {"taxa de entrega", o.Total.DeliveryFee, t.DeliveryCents, false},
      {"benefícios", o.Total.Benefits, t.DiscountCents, false},
      {"taxas adicionais", o.Total.AdditionalFees, t.FeesCents, false},
      {"total", o.Total.OrderAmount, t.TotalCents, true},
      {"pré-pago", o.Payments.Prepaid, t.PrepaidCents, false},
      {"pendente", o.Payments.Pending, t.PendingCents, false},
  };
  for (const auto& a : amounts) {
    a.field = LabeledStep(std::string("iFood: ") + a.label, [&] { return marketplaceCents(a.source, a.required); });
  }
  for (const auto& b : o.Benefits) {
    for (const auto& s : b.SponsorshipValues) {
      const auto cents = LabeledStep("iFood: subsídio de cupom", [&] { return marketplaceCents(s.Value, true); });
      // A zero subsidy is dropped, but its value must still parse or the projection fails.
      if (cents > 0) t.Sponsorships.push_back(store::IFoodSponsor{Upper(TrimProjection(s.Name)), cents});
    }
  }
  int n = 0;
  for (const auto& m : o.Payments.Methods) {
    ++n;
    // A payment without a currency is taken as BRL; any other currency fails, because the cents
    // would be added up as reais.
    if (!m.Currency.empty() && !EqualFold(m.Currency, "BRL")) {
      FailProjection("iFood: pagamento " + std::to_string(n) + " com moeda não suportada");
    }
    store::IFoodPayment p;
    p.ValueCents =
        LabeledStep("iFood: valor do pagamento " + std::to_string(n), [&] { return marketplaceCents(m.Value, true); });
    p.Method = TrimProjection(m.Method);
    // Either sign is enough: the flag itself or the type ONLINE, whatever its case.
    p.Prepaid = m.Prepaid || EqualFold(TrimProjection(m.Type), "ONLINE");
    if (m.Card) p.Brand = TrimProjection(m.Card->Brand);
    if (m.Cash) {
      p.ChangeForCents = LabeledStep("iFood: troco do pagamento " + std::to_string(n),
                                     [&] { return marketplaceCents(m.Cash->ChangeFor, false); });
    }
    t.Payments.push_back(std::move(p));
  }
}

// A decimal above zero, or nullopt.
std::optional<MarketplaceDecimal> Positive(std::string_view text) {
  // Malformed text and zero both end as nullopt, so callers reject them with one check and their
  // own message.
  try {
    auto d = parseMarketplaceDecimal(text);
    if (d.IsZero()) return std::nullopt;
    return d;
  } catch (const Error&) {
    return std::nullopt;
  }
}

void appendOptions(std::vector<store::OrderItemOption>& out, const std::vector<Option>& options,
                   const std::string& prefix, int depth) {
  // Tested before the depth, so an add-on at level 8 with no children passes while one with
  // children fails.
  if (options.empty()) return;
  if (depth > kMaxOptionDepth) FailProjection("níveis de adicionais acima do suportado");
  for (const auto& o : options) {
    // `out` is the same vector at every level of the recursion, so the 1,001st add-on of a line
    // fails wherever it is nested.
    if (out.size() >= kMaxLineOptions) FailProjection("quantidade de adicionais acima do suporte de uma linha");
    const std::string name = TrimProjection(o.Name);
    const auto q = Positive(o.Quantity);
    if (name.empty() || !q) FailProjection("nome ou quantidade do adicional inválidos");
    const auto price = LabeledStep("preço do adicional", [&] { return marketplaceCents(o.Price, true); });
    std::string group = joinPresent(" / ", {prefix, o.GroupName});
    // An add-on without a group name of its own goes under "Adicionais", even when nested; the
    // path of its parents is dropped.
    if (TrimProjection(o.GroupName).empty()) group = "Adicionais";
    const std::string unit = TrimProjection(o.Unit);
    // One piece shows the bare name, "Bacon", and not "1× Bacon"; one of another unit keeps its
    // quantity.
    const bool single = q->Whole(1) == 1 && isPieceUnit(unit);
    const std::string label = single ? name : quantityLabel(o.Quantity, *q, unit, name);
    out.push_back(store::OrderItemOption{group, label, price, "addon"});
    // The nested add-ons may come under either field; when both are filled, Customization is used
    // and the other ignored.
    const auto& nested = o.Customization.empty() ? o.Customizations : o.Customization;
    // Going down right after the push keeps children behind their parent. With parent "2× Bacon"
    // in group "Extras", a child of group "Molho" gets "Extras / 2× Bacon / Molho".
    appendOptions(out, nested, joinPresent(" / ", {group, label}), depth + 1);
  }
}

store::IFoodTicketItem projectLine(const Line& l, const std::string& observations) {
  const auto q = Positive(l.Quantity);
  const std::string name = TrimProjection(l.Name);
  if (!q || name.empty()) FailProjection("nome ou quantidade inválidos");
  store::IFoodTicketItem item;
  item.UnitPriceCents = LabeledStep("preço unitário", [&] { return marketplaceCents(l.UnitPrice, true); });
  item.TotalCents = LabeledStep("total da linha", [&] { return marketplaceCents(l.TotalPrice, true); });
  item.Name = name;
  // `observations` has already been through the redactor; reading l.Observations here instead
  // would put the fiscal number back on the ticket.
  item.Note = TrimProjection(observations);
  item.ExternalID = TrimProjection(l.UniqueID);
  item.CatalogID = TrimProjection(l.ID);
  item.Quantity = 1;
  const std::string unit = TrimProjection(l.Unit);
  const auto whole = q->Whole(kMaxKitchenQuantity);
  // 3 pieces give Quantity 3 and the plain name; 25 pieces give Quantity 1 and "25× Pizza"; half a
  // kilo also gives Quantity 1 with the weight in the name. TotalCents stays the marketplace's
  // figure, so it need not equal UnitPriceCents times Quantity.
  if (isPieceUnit(unit) && whole && *whole >= 1) {
    item.Quantity = static_cast<int>(*whole);
  } else {
    item.Name = quantityLabel(l.Quantity, *q, unit, name);
  }
  appendOptions(item.Options, l.Options, "", 1);
  return item;
}

}  // namespace

std::string canonicalOrderStatus(std::string_view text) {
  const std::string s = Upper(TrimProjection(text));
  if (s == "PLC" || s == "PLACED") return "PLACED";
  if (s == "CFM" || s == "CONFIRMED") return "CONFIRMED";
  if (s == "PRS" || s == "SPS" || s == "PREPARATION_STARTED" || s == "SEPARATION_STARTED") {
    return "PREPARATION_STARTED";
  }
  if (s == "RTP" || s == "READY_TO_PICKUP") return "READY_TO_PICKUP";
  if (s == "DSP" || s == "DISPATCHED") return "DISPATCHED";
  if (s == "CON" || s == "CONCLUDED") return "CONCLUDED";
  if (s == "CAN" || s == "CANCELLED" || s == "CANCELED") return "CANCELLED";
  return "";
}

std::string OrderEventStatus(const Event& e) {
  std::string s = canonicalOrderStatus(e.FullCode);
  // Also reached when FullCode is present but unknown, not just when it is empty.
  if (s.empty()) s = canonicalOrderStatus(e.Code);
  return s;
}

store::IFoodTicket ProjectOrder(std::int64_t establishmentID, const Order& o, const Event& e) {
  // The event may leave out its order or merchant id, but one it does carry must match the
  // order's, ignoring case.
  if (establishmentID <= 0 || !validID(o.ID) || !validID(o.Merchant.ID) ||
      (!e.OrderID.empty() && !EqualFold(e.OrderID, o.ID)) ||
      (!e.MerchantID.empty() && !EqualFold(e.MerchantID, o.Merchant.ID))) {
    FailProjection("iFood: vínculo entre pedido, evento e loja inválido");
  }
  if (!o.Category.empty() && !EqualFold(o.Category, "FOOD")) FailProjection(kUnsupportedFlow);

  const std::string s1 = canonicalOrderStatus(o.Status);
  const std::string s2 = OrderEventStatus(e);
  std::string status = s1;
  if (orderStatusRank(s2) > orderStatusRank(s1)) status = s2;
  // A cancellation announced after the order was concluded must win whatever the ranks say.
  if (s2 == "CANCELLED" && s1 == "CONCLUDED") status = s2;
  if (status.empty() || o.CreatedAt.IsZero() || TrimProjection(o.DisplayID).empty()) {
    FailProjection("iFood: estado, horário ou número do pedido ausente");
  }
  const TextReplacer redact = fiscalNoteRedactor(o.Customer);

  store::IFoodTicket t;
  t.EstablishmentID = establishmentID;
  t.MerchantID = Lower(o.Merchant.ID);
  t.ExternalID = Lower(o.ID);
  t.DisplayID = TrimProjection(o.DisplayID);
  t.Type = o.Type;
  t.Status = status;
  // Trimmed after redaction, since removing the number can leave blanks at the ends.
  t.Note = TrimProjection(redact(o.ExtraInfo));
  t.CreatedAt = o.CreatedAt;
  // The later of the two times. It must be set before projectFulfillment, which measures the
  // localizer's expiry against it.
  t.ExternalAt = std::max(o.CreatedAt, e.CreatedAt);

  if (EqualFold(o.Timing, "SCHEDULED")) {
    t.ScheduledFor = preparationStart(o);
    // A finished order may lack the start time, and below it may lack items, as nothing is left to
    // prepare.
    if (!t.ScheduledFor && !store::ifoodTerminal(status))
      FailProjection("iFood: início de preparo ausente em pedido agendado");
  }
  projectFulfillment(t, o);
  // Redacting the joined text covers the complement, reference and delivery observations in one
  // pass.
  t.Address = TrimProjection(redact(t.Address));
  projectTotals(t, o);

  if (o.Items.empty() && !store::ifoodTerminal(status)) FailProjection("iFood: pedido sem itens");
  int n = 0;
  for (const auto& line : o.Items) {
    // Counted from 1, so the error names the item as a person would count it.
    ++n;
    const std::string observations = redact(line.Observations);
    t.Items.push_back(LabeledStep("iFood: item " + std::to_string(n), [&] { return projectLine(line, observations); }));
  }
  return t;
}

}  // namespace corvanel::ifood
