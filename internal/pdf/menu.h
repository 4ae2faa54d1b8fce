#pragma once
// The printed menu: the establishment's menu laid out on A4 portrait pages in
// one of three styles (the regular menu, a large-print menu and a price
// table) and written as one PDF. Each element of the menu (the header, a
// category heading, an item, the notices) is laid out as a block measured
// from its top, then placed on the current page, moved whole to a new page or
// split line by line across pages; every page gets its footer once the page
// count is known.

#include <optional>
#include <string>
#include <vector>

#include "pdf/report.h"
#include "timezone/timezone.h"

namespace corvanel::pdf {

// One option of an item: its group, its name and its price, already
// formatted (possibly empty).
struct MenuOption {
  std::string Group;
  std::string Name;
  std::string Price;
};

// One item as printed. Price comes already formatted; PriceNotes stand right
// after the options (such as a promotion note), Notes are further lines.
struct MenuItem {
  std::string Name;
  std::string Description;
  std::string Price;
  std::vector<std::string> Tags;
  std::vector<MenuOption> Options;
  std::vector<std::string> PriceNotes;
  std::vector<std::string> Notes;
};

struct MenuSection {
  std::string Name;
  std::vector<MenuItem> Items;
};

// The printed menu's content. IssuedAt is the wall clock of the moment of
// issue in the establishment's zone; without it no date is printed.
struct MenuDocument {
  std::string Establishment;
  std::optional<timezone::LocalTime> IssuedAt;
  std::vector<std::string> Notices;  // printed after the menu
  std::vector<MenuSection> Sections;
};

// The style of the printed menu; any other value is the regular menu.
enum PrintedMenuStyle : int {
  PrintedMenuRegular = 0,
  PrintedMenuLargePrint = 1,
  PrintedMenuPriceTable = 2,
};

// Lays `doc` out in `style` and hands the whole file to `out` in one call.
// Layout cannot fail: empty names print as "Estabelecimento", "Outros" and
// "(sem nome)", characters WinAnsi lacks are substituted or dropped, and
// texts too wide are wrapped or shortened. The only failure is the sink's
// exception, passed on unchanged.
void WriteMenu(const ByteSink& out, int style, const MenuDocument& doc);

}  // namespace corvanel::pdf
