#pragma once
// The fixed allergen list and the small text rules of the menu shared by the
// item and schedule methods of menu.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/menu.h"

namespace corvanel::store {

// The 21 allergens in display order (wheat, rye, barley, … latex).
const std::vector<Allergen>& Allergens();

// The Portuguese name of an allergen code, or nothing for a code outside the list.
std::optional<std::string_view> AllergenName(std::string_view code);

// "a", "a e b", "a, b e c"; empty for no names.
std::string JoinNames(const std::vector<std::string>& names);

// The minute of the day of an "HH:MM" text (00:00 to 23:59, exactly five
// characters), or nothing.
std::optional<int> ScheduleMinutes(std::string_view hhmm);

// Portuguese weekday names, 0 = "domingo" … 6 = "sábado".
const std::vector<std::string>& WeekdayNames();

}  // namespace corvanel::store
