#pragma once
// Menu records: categories, items with their options, tags and declared
// allergens, a category's weekly availability window, and the price rules of
// an item; and the menu store over them. Readers hand records over whole;
// nothing is shared between calls. Money is int64 cents.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/errors.h"
#include "store/records_store.h"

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
  std::optional<std::int64_t> StationID;  // production station; absent: the default one
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Name;  // 1 to 80 characters, unique within the establishment
  int SortOrder = 0;  // position in the menu, ascending
  Time CreatedAt{};
  Time UpdatedAt{};
  // Stored as every day with both times empty when absent.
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

// Option kinds: one variation of each group must be chosen, add-ons are optional.
inline constexpr std::string_view OptionVariation = "variation";
inline constexpr std::string_view OptionAddon = "addon";

// A variation or add-on of an item. Every save of the item replaces its option
// rows, so the ID changes on each save.
struct MenuOption {
  std::int64_t ID = 0;
  std::int64_t ItemID = 0;
  std::string GroupName;              // 1 to 40 characters; the variations of a group are one choice
  std::string Name;                   // 1 to 60 characters
  std::string Kind;                   // OptionVariation or OptionAddon
  std::int64_t PriceDeltaCents = 0;   // never negative for an add-on
  int Position = 0;                   // 0-based place in the item's list as last saved
  std::int64_t DisplayPriceCents = 0; // derived: the item's effective price plus the delta
};

// A label items can carry.
struct MenuTag {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Name;              // unique within the establishment
  std::string Color = "green";   // colour word of the label
  int Position = 0;              // list order, ascending, ties by id
  bool Selected = false;         // derived: the edited item carries this tag
};

struct MenuItem {
  std::int64_t ID = 0;  // 0 for an item not yet stored
  std::int64_t EstablishmentID = 0;
  std::int64_t CategoryID = 0;
  std::string Name;                      // 1 to 80 characters, unique within the category
  std::string Description;               // up to 300 characters
  std::int64_t PriceCents = 0;           // base price, never negative
  std::optional<std::string> ImagePath;  // uploads path of the photo
  bool Available = true;                 // the availability switch
  int SortOrder = 0;                     // position within the category, ascending
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<std::string> VideoPath;  // uploads path of a vertical video; the photo is its cover
  bool Featured = false;                 // shown first on the public menu
  std::optional<std::int64_t> PromoPriceCents;  // below PriceCents
  std::optional<std::string> PromoFrom;         // RFC 3339 start of the promotion (inclusive)
  std::optional<std::string> PromoUntil;        // RFC 3339 end of the promotion (exclusive)
  std::vector<MenuTag> Tags;             // in tag Position order, ties by id
  std::vector<MenuOption> Options;       // in Position order, ties by id
  std::int64_t EffectivePriceCents = 0;  // derived: EffectivePrice at the reader's instant
  bool PromotionActive = false;          // derived: EffectivePriceCents differs from PriceCents
  std::vector<MenuAllergen> Allergens;   // in allergen-list order
  std::optional<int> Kcal;               // 0 to 99999
  std::string Serving;                   // free text such as "300 g", up to 40 characters
  std::optional<int> PrepMinutes;        // 1 to 600; copied onto order lines when ordered
  std::string ImageAlt;                  // up to 160 characters; empty: the photo is decorative
  std::optional<int> StockQty;           // 0 to 99999; absent: stock not controlled
  bool WriteStock = false;               // never stored: a save writes StockQty only when set
  bool OutOfHours = false;               // derived: the category is outside its window now

  // The price in force at `at`: the promotional price while the promotion
  // runs (from PromoFrom inclusive to PromoUntil exclusive), else PriceCents.
  // A promotion missing any of its three values, with a time that is not an
  // RFC 3339 instant, or ending before it starts is never in force.
  std::int64_t EffectivePrice(Time at) const;
  // Whether `priceCents` may become the base price: every option, whatever
  // its kind, keeps the price non-negative, then the promotional price (when
  // set) stays below it. The first failing rule's error, or nothing.
  std::optional<MenuImportPriceError> ValidateImportPrice(std::int64_t priceCents) const;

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

// One category with its items in display order, as the menu reader returns
// it. Closed and ScheduleLabel are filled by readers that evaluate the
// schedule at an instant; the store leaves them unset.
struct MenuSection {
  MenuCategory Category;
  std::vector<MenuItem> Items;
  bool Closed = false;
  std::string ScheduleLabel;
};

// The item data a menu sheet line may carry beyond its required columns. A
// flag says that its column is applied (the column was present and its cell
// read); an unset flag leaves that piece of the item as it is.
struct MenuImportData {
  bool SetContains = false;
  std::vector<std::string> Contains;  // allergen codes at the "contains" level
  bool SetMayContain = false;
  std::vector<std::string> MayContain;  // allergen codes at the "may_contain" level
  bool SetKcal = false;
  std::optional<int> Kcal;  // none clears
  bool SetServing = false;
  std::string Serving;
  bool SetPrepMinutes = false;
  std::optional<int> PrepMinutes;  // none clears
  bool SetStock = false;
  std::optional<int> StockQty;  // none: stock not controlled
};

// One valid line of a menu sheet handed to ImportMenu.
struct MenuImportRow {
  std::string Category;
  std::string Name;
  std::string Description;
  std::int64_t PriceCents = 0;
  bool Available = true;
  MenuImportData Data;
};

// What an import did.
struct MenuImportStats {
  int Categories = 0;  // categories created
  int New = 0;         // items created
  int Updated = 0;     // items updated
};

// The menu: categories and items, read in display order and written one
// operation at a time. Display order is sort order, then name, then id, for
// categories and for the items of a category; a new category or item goes
// after the last one. Every method is scoped by the establishment id it is
// given: a category or item of another establishment is NotFound. Each
// operation is all or nothing: a failed write leaves the database and the
// caller's record as they were. Failures throw (store/errors.h): NotFound, a
// Duplicate name (of a category in the establishment, of an item in its
// category), Conflict for a refused state or refused extras, otherwise the
// database's failure with the step's words.
class MenuStore {
 public:
  virtual ~MenuStore() = default;

  // Stores a category after the establishment's last one, without station or
  // schedule, and returns it as stored.
  virtual MenuCategory CreateCategory(std::int64_t establishmentID, std::string_view name) = 0;
  // Stores the item last in its CategoryID (a category of the establishment,
  // else NotFound) with all its extras, the stock count included (absent:
  // not controlled). On success the record receives ID and EstablishmentID.
  virtual void CreateItem(std::int64_t establishmentID, MenuItem& item) = 0;
  // Deletes an empty category; Conflict while it still has items.
  virtual void DeleteCategory(std::int64_t establishmentID, std::int64_t categoryID) = 0;
  // Deletes the item with its tags, options, allergens and pairings; returns
  // the photo path it had (the caller removes the file).
  virtual std::optional<std::string> DeleteItem(std::int64_t establishmentID, std::int64_t itemID) = 0;
  // Applies the rows in order in one write transaction: the category and the
  // item of each row are found by name (trimmed, Unicode simple case folding,
  // accents counting; the lowest id wins) or created after the last one; a
  // found item takes the row's name, description, price and availability;
  // then the row's data columns are applied. All or nothing: a price the
  // found item refuses is its MenuImportPriceError, a data value out of
  // bounds Conflict, a name clash Duplicate.
  virtual MenuImportStats ImportMenu(std::int64_t establishmentID, const std::vector<MenuImportRow>& rows) = 0;
  // One item with its tags, options and allergens.
  virtual MenuItem Item(std::int64_t establishmentID, std::int64_t itemID) = 0;
  // Every category, empty ones included, each with its items and their
  // extras, in display order, from one snapshot.
  virtual std::vector<MenuSection> Menu(std::int64_t establishmentID) = 0;
  // The same menu with only what taking an order reads, from one snapshot:
  // each category's ID, EstablishmentID, Name and Schedule; each item's ID,
  // EstablishmentID, CategoryID, Name, Description, PriceCents, Available,
  // SortOrder, its promotion (PromoPriceCents, PromoFrom, PromoUntil),
  // StockQty, Options and Allergens, as Menu reads them. Every other field
  // keeps its default (no tags, no photo, no times).
  virtual std::vector<MenuSection> OrderingMenu(std::int64_t establishmentID) = 0;
  // Moves the category or item one place up (-1) or down (+1) among its
  // siblings; Conflict for any other direction. Moving the first one up or
  // the last one down changes nothing.
  virtual void MoveCategory(std::int64_t establishmentID, std::int64_t categoryID, int direction) = 0;
  virtual void MoveItem(std::int64_t establishmentID, std::int64_t itemID, int direction) = 0;
  virtual void RenameCategory(std::int64_t establishmentID, std::int64_t categoryID, std::string_view name) = 0;
  virtual void SetItemAvailable(std::int64_t establishmentID, std::int64_t itemID, bool available) = 0;
  // Flips the item's featured flag in one statement, touching nothing else
  // (options keep their ids, stock and availability stay as they are now).
  virtual void ToggleItemFeatured(std::int64_t establishmentID, std::int64_t itemID) = 0;
  // Rewrites the item with the record's ID and its extras; a new CategoryID
  // (of the establishment, else NotFound) puts it last there. With keepPhoto
  // the stored photo path stays and the record receives it as ImagePath.
  // Returns the photo path stored before the update.
  virtual std::optional<std::string> UpdateItem(std::int64_t establishmentID, MenuItem& item, bool keepPhoto) = 0;
};

}  // namespace corvanel::store
