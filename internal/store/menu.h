#pragma once
// Menu records: a menu item with the fields its Portuguese lines read, its
// declared allergens, and a category's weekly availability window. The menu
// catalogue adds the remaining fields of these records.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::timezone {
class Zone;
}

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

  // Days within 1 to 127, and both times empty or both well formed and different.
  bool Valid() const;
  // Nothing for an absent schedule or one that is every day with both times
  // empty (both mean "always open"); otherwise a copy.
  static std::optional<MenuSchedule> Normalized(const std::optional<MenuSchedule>& s);
  // Weekday 0 (Sunday) to 6 is in the mask; false outside that range.
  bool HasDay(int weekday) const;
  // Whether `t` lies in the window, read on the wall clock of `zone` (UTC
  // when null) at minute resolution: both ends are inclusive, so with a
  // closing time of 15:00 the instant 15:00:59 is inside. A window that
  // passes midnight belongs to the day on which it opens. Malformed or equal
  // times mean the whole day on the days of the mask.
  bool Contains(std::chrono::system_clock::time_point t, const timezone::Zone* zone) const;
  // The day part of the label: "todos os dias", "de segunda a sexta",
  // "em: sábado e domingo".
  std::string DaysLabel() const;
  // The Portuguese label: "Disponível de segunda a sexta, das 11:00 às 15:00".
  std::string Label() const;
};

// A menu category. Schedule is absent when the category is always open.
struct MenuCategory {
  std::int64_t ID = 0;
  std::string Name;
  std::optional<MenuSchedule> Schedule;

  // Open at `t` in `zone` (UTC when null); always without a schedule.
  bool AvailableAt(std::chrono::system_clock::time_point t, const timezone::Zone* zone) const;
  // The weekday is in the schedule; true for any day without a schedule.
  bool DayOn(int weekday) const;
  // The schedule's times as stored, or empty without a schedule.
  std::string ScheduleOpens() const;
  std::string ScheduleCloses() const;
  // The schedule's label, or empty without a schedule (the page says "Sempre").
  std::string ScheduleLabel() const;
};

// A label that items can carry, unique by name within the establishment.
struct MenuTag {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Name;
  std::string Color = "green";
  int Position = 0;       // ascending, ties by id
  bool Selected = false;  // derived: the edited item carries this tag
};

// One variation or add-on of an item. Every save of the item replaces its
// option rows, so the id changes on each save.
struct MenuOption {
  std::int64_t ID = 0;
  std::int64_t ItemID = 0;
  std::string GroupName;
  std::string Name;
  std::string Kind;  // "variation" or "addon"
  std::int64_t PriceDeltaCents = 0;
  int Position = 0;  // 0-based place in the item's list as last saved
  std::int64_t DisplayPriceCents = 0;  // derived
};

struct MenuItem {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Name;
  std::optional<std::string> VideoPath;
  bool Featured = false;
  std::optional<std::int64_t> PromoPriceCents;
  std::optional<std::string> PromoFrom;   // RFC 3339
  std::optional<std::string> PromoUntil;  // RFC 3339
  std::vector<MenuTag> Tags;              // by tag position, then id
  std::vector<MenuOption> Options;        // by position, then id
  std::string ImageAlt;                   // empty: the photo is decorative
  bool WriteStock = false;                // on save, write StockQty only when set; never stored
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
  // The codes of the entries at `level`, in the item's own order, codes
  // outside the list skipped, joined with single spaces.
  std::string AllergenCodes(std::string_view level) const;
  // The level of the first entry with `code`, or empty.
  std::string AllergenLevel(std::string_view code) const;
  // "Alérgicos: contém trigo e leite." or empty.
  std::string ContainsLine() const;
  // "Pode conter soja." after a contains line, else "Alérgicos: pode conter soja."; or empty.
  std::string MayContainLine() const;
  // Both lines joined by a space, trimmed.
  std::string AllergenLine() const;
  // Stock is controlled and 0 or less.
  bool SoldOut() const;
  // Available, inside its category's hours and not sold out.
  bool Orderable() const;
  // "Indisponível", "Esgotado", "Fora do horário" (first that holds) or empty.
  std::string StatusLabel() const;
  // "450 kcal · Porção: 300 g", either part alone, or empty.
  std::string NutritionLine() const;
  // "Preparo: cerca de 20 min" or empty.
  std::string PrepLine() const;
  // The decimal value for a form field, or empty when the value is not set
  // (an empty stock field means stock is not controlled).
  std::string KcalInput() const;
  std::string PrepInput() const;
  std::string StockInput() const;
};

}  // namespace corvanel::store
