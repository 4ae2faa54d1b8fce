#pragma once
// The sections of the settings document whose values guests see: the menu's
// notices and style, the compliance texts, the languages offered, and web
// orders with their delivery districts; plus the text cleaners these sections
// use and other features share (CleanComplianceText, WebOrderText).
//
// As in settings_sections_ops.h: fields start zero, false or empty, the
// Default…Settings functions give the real defaults, normalisers run only on
// save, and lengths count Unicode code points.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store {

// ---- Menu data ----

struct MenuDataSettings {
  std::string AllergenNotice;     // allergen_notice: shown on the public menu, at most 300
  bool MenuShowPrepTime = false;  // menu_show_prep_time
  std::string MenuStyle;          // menu_style: "classic" (default) or "app"
};
MenuDataSettings DefaultMenuDataSettings();

// Trims the notice and cuts it to 300 (trimmed again); a style that
// ValidMenuStyle refuses becomes "classic".
void NormalizeMenuDataSettings(MenuDataSettings& m);

// True for exactly "classic" and "app".
bool ValidMenuStyle(std::string_view style);

// ---- Compliance texts (every field starts empty) ----

struct ComplianceSettings {
  std::string PrivacyController;     // privacy_controller: single line, 160
  std::string PrivacyContact;        // privacy_contact: single line, 160
  std::string PrivacyRights;         // privacy_rights: multi-line, 2000
  std::string PrivacyExtra;          // privacy_extra: multi-line, 2000
  std::string AccessibilityContact;  // accessibility_contact: single line, 160
  std::string AccessibilityHelp;     // accessibility_help: multi-line, 2000
  std::string AccessibilityExtra;    // accessibility_extra: multi-line, 2000
  std::string MenuPrintNotice;       // menu_print_notice: multi-line, 600
  std::string PaymentNotice;         // payment_notice: single line, 240
};

// Cleans each field with CleanComplianceText in its mode, then cuts it to its
// limit (trimmed again).
void NormalizeComplianceSettings(ComplianceSettings& c);

// Cleans a compliance text. Line breaks (CR LF, CR, U+2028, U+2029) become
// line feeds, kept in multi-line mode and blanks otherwise; tabs become
// blanks; other control characters, U+FEFF and U+FFFD (and invalid UTF-8) are
// dropped. Each line's words are joined by single blanks; non-empty lines are
// joined by line feeds, with exactly one empty line where empty lines
// separated two of them; empty lines at the ends go.
std::string CleanComplianceText(std::string_view text, bool multiline);

// ---- Languages ----

// The extra guest languages, in their fixed order: "en", "es". Brazilian
// Portuguese ("pt-BR") is always offered and never stored.
const std::vector<std::string>& ExtraLanguages();

// True when `code` is exactly one of ExtraLanguages.
bool ValidExtraLanguage(std::string_view code);

struct LanguageSettings {
  std::vector<std::string> Languages;  // languages: extra codes offered (absent: none)
  bool LanguageSelector = false;       // language_selector: public pages show the selector (default true)

  // "pt-BR", then each code of ExtraLanguages, in that order, that Languages
  // holds.
  std::vector<std::string> OfferedLanguages() const;
  // True when more than Portuguese is offered.
  bool Multilingual() const;
};
LanguageSettings DefaultLanguageSettings();

// Languages becomes OfferedLanguages without "pt-BR": known codes, each once,
// in the fixed order.
void NormalizeLanguageSettings(LanguageSettings& l);

// ---- Web orders ----

// One delivery district. JSON keys id, name, feeCents, minutes.
struct WebOrderDistrict {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t FeeCents = 0;  // delivery fee
  std::int64_t Minutes = 0;   // delivery minutes

  bool operator==(const WebOrderDistrict&) const = default;
};

struct WebOrderSettings {
  bool WebOrdersEnabled = false;                   // web_orders_enabled
  bool WebOrdersPickup = false;                    // web_orders_pickup (default true)
  bool WebOrdersDelivery = false;                  // web_orders_delivery
  std::int64_t WebOrdersStartAfterMinutes = 0;     // web_orders_start_after_minutes: 0..600 after opening
  std::int64_t WebOrdersStopBeforeMinutes = 0;     // web_orders_stop_before_minutes: 0..600 before closing
  bool WebOrdersPaused = false;                    // web_orders_paused
  std::string WebOrdersPauseMessage;               // web_orders_pause_message: at most 200
  std::int64_t WebOrdersPrepMinutes = 0;           // web_orders_prep_minutes: default 30, 1..240
  std::int64_t WebOrdersDeliveryMinutes = 0;       // web_orders_delivery_minutes: default 30, 1..240
  std::int64_t WebOrdersMinimumCents = 0;          // web_orders_minimum_cents: 0..10000000
  std::vector<WebOrderDistrict> WebOrdersDistricts;  // web_orders_districts
  bool WebOrdersPayCash = false;                   // web_orders_pay_cash (default true)
  bool WebOrdersPayCard = false;                   // web_orders_pay_card (default true)
  bool WebOrdersPayPix = false;                    // web_orders_pay_pix
  bool WebOrdersRequireAccept = false;             // web_orders_require_accept (default true)
  std::int64_t WebOrdersAcceptMinutes = 0;         // web_orders_accept_minutes: default 20, 1..240
  std::int64_t WebOrdersEraseHours = 0;            // web_orders_erase_hours: default 24, 0..720
  std::string WebOrdersConsentText;                // web_orders_consent_text: at most 500

  // The first district with this id, or nothing.
  std::optional<WebOrderDistrict> WebOrderDistrictByID(std::int64_t id) const;
  // "pickup" when pickup is on; then "delivery" when delivery is on and a
  // district exists. Does not look at WebOrdersEnabled.
  std::vector<std::string> WebOrderModes() const;
  // "cash", "card", then "pix" when its flag is on and `pixAvailable` (the
  // bill section's Pix is on and configured).
  std::vector<std::string> WebOrderPayments(bool pixAvailable) const;
};
WebOrderSettings DefaultWebOrderSettings();

// Clamps the opening offsets to 0..600; preparation and delivery minutes below
// 1 become 30 and above 240 become 240; the minimum is clamped to 0..10000000;
// accept minutes below 1 become 20 and above 240 become 240; erase hours are
// clamped to 0..720; the pause message (200) and consent text (500) are
// cleaned with WebOrderText; the districts go through NormalizeWebOrderDistricts.
void NormalizeWebOrderSettings(WebOrderSettings& w);

// The districts worth keeping, as a new list: names cleaned (WebOrderText,
// 60); empty names, names equal to a kept one without regard to letter case,
// and any beyond 100 are dropped; fees clamped to 0..100000 and minutes to
// 0..240; an id below 1 or already kept gets the next free id (one more than
// the largest id of the input, then counting up); sorted by lower-case name
// in byte order, ties in input order.
std::vector<WebOrderDistrict> NormalizeWebOrderDistricts(const std::vector<WebOrderDistrict>& districts);

// A one-line text: control characters become blanks, words are joined by
// single blanks, and a text over `limit` code points keeps its first `limit`,
// trimmed.
std::string WebOrderText(std::string_view text, std::size_t limit);

}  // namespace corvanel::store
