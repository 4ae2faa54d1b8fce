#pragma once
// The per-establishment settings document: a flat JSON object kept in
// establishments.settings_json, read as the record Settings — a block of base
// fields and one embedded section per feature, whose fields are reached as
// fields of Settings itself (s.ServicePercentBP, s.FloorCanMove(role)).
//
// Each section supplies its defaults and its normaliser through two start-up
// registries, filled once by RegisterSettingsSections before the first request
// and only read afterwards. Reading applies the defaults; saving runs the
// normalisers. The SQLite store reads and saves the document (Settings and
// UpdateSettings of EstablishmentStore, store/store_store.h).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/settings_sections_guest.h"
#include "store/settings_sections_ops.h"

namespace corvanel::store {

// One weekday's opening hours (table opening_hours, not in the document).
struct OpeningHour {
  std::int64_t Weekday = 0;  // 0 Sunday … 6 Saturday
  std::string Opens;         // "HH:MM"
  std::string Closes;        // "HH:MM"
  bool Closed = false;

  bool operator==(const OpeningHour&) const = default;
};

// The settings of one establishment. The base fields below start at their
// base defaults; section fields start zero, false or empty until
// ApplySettingsDefaults. "Mirrored" fields have a column of their own in
// establishments, which wins on read and is written on save.
struct Settings : BillSettings,
                  StaffOrderSettings,
                  KitchenSettings,
                  MenuDataSettings,
                  WaitlistSettings,
                  SecuritySettings,
                  ComplianceSettings,
                  ReportSettings,
                  LanguageSettings,
                  CashSettings,
                  FloorSettings,
                  IntegrationSettings,
                  PrintSettings,
                  WebOrderSettings {
  bool OrdersEnabled = false;                // orders_enabled: guests order from the table's menu
  bool CustomerAccountsEnabled = false;      // customer_accounts_enabled: ordering needs a customer
                                             // account; the key is stored only while true
  bool OrdersRequireConfirmation = false;    // orders_require_confirmation: a waiter confirms guest orders
  std::int64_t KDSLateMinutes = 10;          // kds_late_minutes
  std::int64_t KDSCriticalMinutes = 20;      // kds_critical_minutes
  std::int64_t OrdersExpireHours = 6;        // orders_expire_hours
  std::int64_t OrdersMaxOpenPerTable = 5;    // orders_max_open_per_table
  std::int64_t OrdersMaxItems = 30;          // orders_max_items
  bool ShareWifiPassword = false;            // share_wifi_password: shown outside the authorised networks
  std::vector<OpeningHour> OpeningHours;     // the opening_hours rows by weekday; not in the document
  bool BlockCallsWhenClosed = false;         // block_calls_when_closed
  std::string ClosedMessage;                 // closed_message
  std::string PresenceMode = "basic";        // presence_mode: basic, wifi, wifi_or_gps, strict; mirrored
  std::string WifiSSID;                      // wifi_ssid
  std::string WifiPassword;                  // wifi_password
  std::int64_t ClientSessionMinutes = 720;   // client_session_minutes: a guest may call this long after the QR
  double GeoLat = 0;                         // geo_lat: presence area; 0 with GeoLng 0 means none
  double GeoLng = 0;                         // geo_lng
  std::int64_t GeoRadiusM = 100;             // geo_radius_m
  std::int64_t ReturnSeconds = 10;           // return_seconds: the table page's thank-you screen
  bool HideUnavailableItems = false;         // hide_unavailable_items
  bool TVShowActions = false;                // tv_show_actions
  bool TVRequirePIN = false;                 // tv_require_pin
  std::string TVRoomPIN;                     // tv_room_pin: bcrypt hash of the TV room PIN, or empty
  bool TVPassiveMode = false;                // tv_passive_mode
  std::string TVOpenedAt;                    // tv_opened_at: first opening of the TV board; never
                                             // written by UpdateSettings
  std::int64_t DayStartHour = 0;             // day_start_hour: 0..23; mirrored
  std::int64_t AutoCloseMinutes = 0;         // auto_close_minutes: 0 never; mirrored (column default 120)
  std::int64_t LateMinutes = 0;              // late_minutes; mirrored (column default 3)
  std::int64_t CriticalMinutes = 0;          // critical_minutes; mirrored (column default 6)
  std::int64_t HistoryMonths = 0;            // history_months: call history kept; mirrored (column default 24)
  std::int64_t TVSoundRepeatSeconds = 30;    // tv_sound_repeat_seconds
  bool PanelSound = true;                    // panel_sound
  std::string Timezone = "America/Sao_Paulo";  // timezone: IANA name; callers store only loadable names
};

// A change to the settings, applied by UpdateSettings to the current stored
// settings inside its write transaction.
using SettingsEdit = std::function<void(Settings&)>;

// A function that sets one section's defaults or normalises one section.
using SettingsFunc = std::function<void(Settings&)>;

// Appends to the defaults or the normaliser registry. Only while the program
// starts, before any request is served.
void RegisterSettingsDefaults(SettingsFunc defaults);
void RegisterSettingsNormalizer(SettingsFunc normalizer);

// Registers every section of this package in its fixed order (cash, menu
// data, compliance, bill, kitchen, staff orders, waitlist, languages,
// printing, web orders, floor, security): nine defaults functions and ten
// normalisers. Call it once at start-up; later calls do nothing.
void RegisterSettingsSections();

// Runs every registered defaults function / normaliser on `s`, in
// registration order.
void ApplySettingsDefaults(Settings& s);
void NormalizeSettings(Settings& s);

// The base defaults with every section's defaults applied and no opening
// hours: what a document without keys reads as (before the mirrored columns).
Settings DefaultSettings();

}  // namespace corvanel::store
