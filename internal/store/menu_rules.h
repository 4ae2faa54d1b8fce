#pragma once
// The fixed allergen list and the small text rules of the menu shared by the
// item and schedule methods of menu.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/menu_store.h"
#include "timezone/timezone.h"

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

// The text every comparison of allergen words and sheet headers uses: trimmed,
// lower-cased (full Unicode), à–ä/ç/è–ë/ì–ï/ò–ö/ù–ü without their accents,
// tab, hyphen, underscore and no-break space as spaces, combining accents
// dropped, runs of spaces collapsed to one. Other letters (ñ, å, æ, ø, ý)
// stay as they are.
std::string FoldLabel(std::string_view text);

// The allergens named in a free text: fields cut at newlines, commas,
// slashes, semicolons and vertical bars, each cut again at the word " e ".
// Each piece must match an allergen's name or code (folded) or an alias such
// as "ovo" or "castanha do brasil".
struct ParsedAllergens {
  std::vector<std::string> Codes;  // distinct, in allergen-list order
  std::string BadWord;             // the first piece that matched nothing, folded; then Codes is empty
};
ParsedAllergens ParseAllergenNames(std::string_view text);

// One entry per code in allergen-list order, "contains" winning over
// "may_contain" whatever the order. Nothing when an entry has a code outside
// the list or another level: the caller refuses the write.
std::optional<std::vector<MenuAllergen>> NormalizeAllergens(const std::vector<MenuAllergen>& entries);

// The establishment's zone: the zone of `name` when it is known, else
// America/Sao_Paulo, else a fixed zone "-03" three hours behind UTC. Never
// the machine's own zone.
timezone::Zone ScheduleLocation(std::string_view name);

// Portuguese weekday names, 0 = "domingo" … 6 = "sábado".
const std::vector<std::string>& WeekdayNames();

}  // namespace corvanel::store
