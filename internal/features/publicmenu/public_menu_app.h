#pragma once
// The app-style guest menu: the choice between the classic list and the app
// page (with the staff preview), the app's keys on the order props, the view
// the template "public/menu_app" renders, the props of the MenuApp island
// and the privacy entry of what the app keeps in the guest's browser.
// Everything is computed per request from what publicMenuPage loaded and
// priced.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "store/menu_store.h"
#include "store/records_store.h"
#include "store/settings.h"
#include "store/tables_store.h"
#include "web/privacy_providers.h"

namespace corvanel::web {
namespace views {
class Scope;
}
class Core;
}  // namespace corvanel::web

namespace corvanel::web::translations {
class contentLocale;
}  // namespace corvanel::web::translations

namespace corvanel::web::publicmenu {

// The presentation of the menu page and whether a staff member asked for it
// as a preview.
struct menuStyleChoice {
  std::string style;  // "classic" or "app"
  bool preview = false;
};

// The saved style ("app" only when the settings say so); a signed-in
// administrator or manager of this establishment may preview the other one
// with ?previa=classic or ?previa=app (the first value, exactly).
menuStyleChoice menuStyle(httpd::Request& r, const store::Establishment& e, const store::Settings& st);

// Item id to the ids of the items that go well with it.
using menuPairingMap = std::map<std::int64_t, std::vector<std::int64_t>>;

// Adds the app's keys to one item entry of the order props: categoryId;
// featured, image, contains and pairs only when they carry something.
void appCatalogEntry(nlohmann::ordered_json& entry, const menuPairingMap* pairings, const store::MenuItem& item);

// One option of a group as the app lists it: the sign of its price
// difference ("+", "−" (U+2212) or empty) and the difference's size.
struct appOption {
  std::string Name;
  std::string Sign;
  std::int64_t AbsCents = 0;
};

// The options of one kind and group name, in the item's order.
struct appGroup {
  std::string Name;
  bool Required = false;  // a variation group: one option must be chosen
  std::vector<appOption> Options;

  // "obrigatório, escolha 1", "opcional" or "opcional, escolha até {n}".
  std::string Hint() const;
};

// A priced dish with its groups and the lowest price it can be ordered at.
struct appItem : store::MenuItem {
  std::vector<appGroup> Groups;
  std::int64_t FromCents = 0;      // the effective price with the cheapest variations
  std::int64_t FullFromCents = 0;  // the regular price with the cheapest variations
  bool Varies = false;             // the variations make the price vary

  // "/uploads/" and the video path; empty without a video.
  std::string VideoURL() const;
};

appItem newAppItem(const store::MenuItem& item);

// An island's props as a JSON block, `<script type="application/json"
// id="…">` (the island names it in data-props-from): no attribute escaping,
// and `<`, `>` and `&` written as \u003c, \u003e and \u0026, so no text of
// the props can end the element.
std::string menuPropsScript(std::string_view id, const nlohmann::ordered_json& props);

// The short Portuguese schedule of a closed category: "seg a sex ·
// 11:00–15:00", "sáb, dom", "18:00–23:00"; empty without a schedule.
std::string appShortSchedule(const std::optional<store::MenuSchedule>& schedule);

// The opening chip: open now, closed now, or closed with the next opening
// (`label` is openingState's "Abre às HH:MM", shown in the page language).
std::string appOpeningTextIn(std::string_view lang, bool open, std::string_view label);

// Today's hours in the establishment's zone (UTC when it does not load): the
// closed line, "Hoje: das … às …", or empty without a row, with an
// unreadable time or for a whole day (00:00–23:59).
std::string appOpeningTodayIn(std::string_view lang, store::Time now, const store::Settings& st);

struct appSection {
  store::MenuCategory Category;
  bool Closed = false;
  std::string ScheduleLabel;
  std::string ShortSchedule;
  std::vector<appItem> Items;
};

struct appNotice {
  std::string Text;
  bool Alert = false;
  bool Untranslated = false;  // the establishment's Portuguese text on a page in another language
};

// What the app page shows, with the island's props.
struct appMenu {
  std::vector<appSection> Sections;
  std::vector<appItem> Rail;  // the featured dishes
  bool Open = false;
  std::string OpeningText;
  std::string OpeningToday;
  std::vector<appNotice> Notices;
  bool Ordering = false;
  std::string BrandColor;  // a valid "#rrggbb", or empty
  std::string LogoPreset;  // the preset logo's address, or empty
  nlohmann::ordered_json Props;
};

// The app view of the sections that publicMenuPage kept (sections without
// items are left out) and of its featured copies. `orderProps` is null when
// the page takes no orders, else its entries are moved into the island's
// props; `table` is null on the establishment's link.
appMenu appMenuView(translations::contentLocale* l, const store::Establishment& e, const store::Table* table, store::Time now,
                    nlohmann::ordered_json* orderProps, const store::Settings& st,
                    const std::vector<store::MenuSection>& sections, const std::vector<store::MenuItem>& featured);

// The template data of the app view ("App" of the page model).
nlohmann::json appMenuData(const appMenu& m, const translations::contentLocale* l, const views::Scope& scope, bool showPrep);

// The privacy page's entry for the app's recent orders, kept in the guest's
// browser: on the generic page and for an app-style establishment that takes
// orders; never a cookie.
privacyStorage appMenuPrivacy(Core& core, const privacyContext& c);

// Shared with the classic page (public_menu.cpp).

// "pt-BR" when the display key stayed Portuguese on a page in another language.
std::string menuKeyLang(const translations::contentLocale* l, const std::string& key);
// One dish of a page, with the data attributes of the page script; `copy`
// is a featured copy, which carries no anchor.
nlohmann::json dishData(const translations::contentLocale* l, const views::Scope& scope, const store::MenuItem& item,
                        bool ordersEnabled, bool showPrep, bool copy);

}  // namespace corvanel::web::publicmenu
