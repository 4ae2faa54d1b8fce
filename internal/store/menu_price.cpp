// The price rules of a menu item: the price in force at an instant and the
// check a new base price must pass before the menu sheet import stores it.

#include "store/instant.h"
#include "store/menu_store.h"

namespace corvanel::store {

std::int64_t MenuItem::EffectivePrice(Time at) const {
  if (!PromoPriceCents || !PromoFrom || !PromoUntil) return PriceCents;
  auto from = ParseInstant(*PromoFrom);
  auto until = ParseInstant(*PromoUntil);
  if (!from || !until) return PriceCents;
  // A reversed window holds no instant, so it is never in force.
  if (at >= *from && at < *until) return *PromoPriceCents;
  return PriceCents;
}

std::optional<MenuImportPriceError> MenuItem::ValidateImportPrice(std::int64_t priceCents) const {
  for (const MenuOption& o : Options) {
    std::int64_t sum = 0;
    // On overflow the true sum has the sign of the (same-signed) operands.
    bool negative = __builtin_add_overflow(priceCents, o.PriceDeltaCents, &sum) ? o.PriceDeltaCents < 0 : sum < 0;
    if (negative) return MenuImportPriceError(Name + ": opção " + o.Name + " resulta em preço negativo");
  }
  if (PromoPriceCents && *PromoPriceCents >= priceCents) {
    return MenuImportPriceError(Name + ": preço promocional deve ser menor que o preço base");
  }
  return std::nullopt;
}

}  // namespace corvanel::store
