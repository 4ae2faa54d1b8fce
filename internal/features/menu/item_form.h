#pragma once
// The readers of the menu item form: the price as a manager types it, an
// optional whole number, the extras (featured flag, tags, variations and
// add-ons, a scheduled promotion) and the menu data (allergens, nutrition,
// serving, photo description, stock). Each reader fills the item as it goes
// and answers a Portuguese message for the form, empty when the fields are
// good. Nothing here touches the store.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/values.h"
#include "store/menu_store.h"
#include "timezone/timezone.h"

namespace corvanel::web::menu {

// The largest price the system keeps: bills refuse sums beyond 2^53 - 1
// cents, so no price or option may reach past it.
inline constexpr std::int64_t kMaxPriceCents = 9007199254740991;

// A price in reais: "R$ 1.234,56", "12,5" (1250), "12.50", "0". No sign.
// Nothing for anything else or above kMaxPriceCents.
std::optional<std::int64_t> parsePrice(std::string_view text);

// An optional whole number within [lo, hi]: the empty (or blank) text is
// ok with no value; "+12", "12,0", "12.0" and "1e3" read; "12,5" and "1e10"
// fail. The outer optional is empty on failure.
std::optional<std::optional<std::int64_t>> optionalInt(std::string_view text, std::int64_t lo, std::int64_t hi);

// The establishment's zone name for a promotion; throws when the settings
// cannot be read. Called only when a promotion field is filled.
using zoneNameFn = std::function<std::string()>;

// Fills Featured, Tags (ids only), Options, PromoPriceCents, PromoFrom and
// PromoUntil of `item` (whose PriceCents is already read) from the form.
std::string parseMenuExtras(const httpd::Values& form, store::MenuItem& item, const zoneNameFn& zoneName);

// Fills the allergens, Kcal, PrepMinutes, Serving, ImageAlt, StockQty and
// WriteStock of `item` when the form carries "menu_data"; else leaves them.
std::string parseMenuData(const httpd::Values& form, store::MenuItem& item);

// "2025-03-01T18:30" in `zone` as an RFC 3339 text with seconds and the
// zone's offset ("2025-03-01T18:30:00-03:00"); nothing when it does not read.
std::optional<std::string> localToRFC3339(std::string_view local, const timezone::Zone& zone);
// The other way: an RFC 3339 text as "2025-03-01T18:30" on the wall clock of
// `zone`; nothing when it does not read.
std::optional<std::string> rfc3339ToLocal(std::string_view stamp, const timezone::Zone& zone);

}  // namespace corvanel::web::menu
