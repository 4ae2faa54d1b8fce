// The cart shape rules and the pricing of one cart line.

#include "store/orders.h"

#include <set>
#include <unordered_map>

#include "netutil/text.h"
#include "store/errors.h"
#include "store/menu_store.h"

namespace corvanel::store {

namespace {

[[noreturn]] void refuse(std::string_view code) { throw OrderError(std::string(code)); }

}  // namespace

void CheckOrderShape(const OrderInput& input) {
  if (input.Items.empty() || input.Items.size() > OrderMaxLines) refuse(ordercode::Invalid);
  if (netutil::RuneCount(input.Note) > OrderNoteMax || netutil::RuneCount(input.Allergy) > OrderAllergyMax) {
    refuse(ordercode::Invalid);
  }
  for (const OrderInputItem& line : input.Items) {
    if (line.ItemID <= 0 || line.Quantity < 1 || line.Quantity > OrderLineMaxQuantity ||
        netutil::RuneCount(line.Note) > OrderLineNoteMax) {
      refuse(ordercode::Invalid);
    }
  }
}

PricedLine PriceItem(const OrderInputItem& line, const MenuItem& item, Time at) {
  if (line.Quantity < 1) refuse(ordercode::Invalid);
  std::int64_t price = item.EffectivePrice(at);

  // Every variation group of the item starts without a choice.
  std::unordered_map<std::string_view, int> variations;
  for (const MenuOption& o : item.Options) {
    if (o.Kind == OptionVariation) variations.emplace(o.GroupName, 0);
  }

  PricedLine out;
  out.UnitPriceCents = price;
  std::set<std::int64_t> seen;
  for (std::int64_t id : line.OptionIDs) {
    if (!seen.insert(id).second) refuse(ordercode::InvalidOptions);
    const MenuOption* chosen = nullptr;
    for (const MenuOption& o : item.Options) {
      if (o.ID == id) {
        chosen = &o;
        break;
      }
    }
    if (!chosen) refuse(ordercode::InvalidOptions);
    if (chosen->Kind == OptionVariation) ++variations[chosen->GroupName];
    const std::int64_t d = chosen->PriceDeltaCents;
    // The price would overflow or turn negative.
    if ((d > 0 && price > INT64_MAX - d) || d < -price) refuse(ordercode::Invalid);
    out.Options.push_back(
        OrderItemOption{.GroupName = chosen->GroupName, .Name = chosen->Name, .PriceDeltaCents = d, .Kind = chosen->Kind});
    price += d;
  }
  for (const auto& [group, count] : variations) {
    if (count != 1) refuse(ordercode::VariationRequired);
  }
  // A line no bill could carry: the unit price, or the unit price times the
  // quantity, above the largest bill amount.
  if (price < 0 || price > MaxMoneyCents || price > MaxMoneyCents / line.Quantity) refuse(ordercode::Invalid);
  out.UnitPriceCents = price;
  return out;
}

}  // namespace corvanel::store
