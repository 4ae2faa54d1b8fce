#pragma once
// Menu records: a menu item with the fields its Portuguese lines read, its
// declared allergens, and a category's weekly availability window. The menu
// catalogue adds the remaining fields of these records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store {

// Levels of an item's allergen.
inline constexpr std::string_view AllergenContains = "contains";
inline constexpr std::string_view AllergenMayContain = "may_contain";

// One entry of the fixed allergen list.
struct Allergen {
  std::string Code;  // "wheat", "brazil_nuts", …
  std::string Name;  // Portuguese name, e.g. "castanha-do-pará"
};

// One declared allergen of an item.
struct MenuAllergen {
  std::string Code;
  std::string Level;  // AllergenContains or AllergenMayContain
};

// A category's weekly window. Days is a mask, bit 0 Sunday … bit 6 Saturday
// (127 every day); Opens and Closes are "HH:MM" in the establishment's zone,
// both empty for the whole day; Closes before Opens passes midnight.
struct MenuSchedule {
  int Days = 127;
  std::string Opens;
  std::string Closes;

  // The Portuguese label: "Disponível de segunda a sexta, das 11:00 às 15:00".
  std::string Label() const;
};

struct MenuItem {
  std::int64_t ID = 0;
  std::string Name;
  bool Available = true;                 // the availability switch
  std::vector<MenuAllergen> Allergens;   // in allergen-list order
  std::optional<int> Kcal;               // 0 to 99999
  std::string Serving;                   // free text such as "300 g"
  std::optional<int> PrepMinutes;        // 1 to 600
  std::optional<int> StockQty;           // absent: stock not controlled
  bool OutOfHours = false;               // derived: the category is outside its window now

  // Portuguese names of the allergens at `level`, in allergen-list order;
  // codes outside the list are skipped.
  std::vector<std::string> AllergenNames(std::string_view level) const;
  // "Alérgicos: contém trigo e leite." or empty.
  std::string ContainsLine() const;
  // "Pode conter soja." after a contains line, else "Alérgicos: pode conter soja."; or empty.
  std::string MayContainLine() const;
  // Both lines joined by a space, trimmed.
  std::string AllergenLine() const;
  // Stock is controlled and 0 or less.
  bool SoldOut() const;
  // "Indisponível", "Esgotado", "Fora do horário" (first that holds) or empty.
  std::string StatusLabel() const;
  // "450 kcal · Porção: 300 g", either part alone, or empty.
  std::string NutritionLine() const;
  // "Preparo: cerca de 20 min" or empty.
  std::string PrepLine() const;
};

}  // namespace corvanel::store
