#pragma once
// The sections of the settings document that steer day-to-day operation:
// cash register, table bill and Pix, kitchen display, staff orders, waitlist,
// security and retention, printing and the floor, plus the two sections
// without fields (reports and integrations).
//
// Every field starts zero, false or empty; a section's real defaults are set
// by its Default…Settings function, registered at start-up (store/settings.h).
// A normaliser brings its section's fields into bounds and runs only when the
// settings are saved, never when they are read. Lengths of texts count Unicode
// code points.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanel::store {

// Cash register. Keys cash_blind_count, cash_tips_in_drawer.
struct CashSettings {
  bool CashBlindCount = false;    // blind count when the register is closed
  bool CashTipsInDrawer = false;  // cash tips stay in the drawer (default true)
};
CashSettings DefaultCashSettings();

// Table bill and Pix.
struct BillSettings {
  bool BillsEnabled = false;           // bills_enabled (default true)
  bool BillPublic = false;             // bill_public: the guest sees the bill (default true)
  std::int64_t ServicePercentBP = 0;   // service_percent_bp: basis points, 0..3000
  bool ServiceDefaultOn = false;       // service_default_on: new bills charge service (default true)
  std::int64_t CouvertCents = 0;       // couvert_cents: cover charge per person, 0..1000000
  std::string CouvertLabel;            // couvert_label: default "Couvert artístico", at most 40
  bool CouvertDefaultOn = false;       // couvert_default_on
  std::int64_t BillExpireHours = 0;    // bill_expire_hours: idle bills close after this (default 12)
  bool PixEnabled = false;             // pix_enabled
  std::string PixKey;                  // pix_key, at most 77
  std::string PixMerchantName;         // pix_merchant_name, at most 25
  std::string PixMerchantCity;         // pix_merchant_city, at most 15
  bool PixPublic = false;              // pix_public: the guest sees the Pix code (default true)
};

// The bill section's defaults; also the start of the bill store's own reading
// of the document.
BillSettings DefaultBillSettings();

// Clamps the service charge to 0..3000 and the cover charge to 0..1000000;
// trims the cover label, shortens it to 40 and puts "Couvert artístico" in
// place of an empty one; sets expiry hours below 1 to 12 and above 720 to 720;
// trims and shortens the Pix key to 77, merchant name to 25, city to 15.
void NormalizeBillSettings(BillSettings& b);

// Kitchen display. KDSSoldOut (kds_sold_out) says who may mark dishes sold
// out: "all" (any device on the kitchen screen), "personal" (only someone who
// entered with a person's PIN) or "off" (only the menu administration).
struct KitchenSettings {
  std::string KDSSoldOut;
};
KitchenSettings DefaultKitchenSettings();        // "all"
void NormalizeKitchenSettings(KitchenSettings& k);  // anything but "personal" or "off" becomes "all"

// Staff orders. StaffOrdersEnabled (staff_orders_enabled, default true): staff
// may order for a table, also while guest ordering is off.
struct StaffOrderSettings {
  bool StaffOrdersEnabled = false;
};
StaffOrderSettings DefaultStaffOrderSettings();

// Waitlist.
struct WaitlistSettings {
  bool WaitlistEnabled = false;                 // waitlist_enabled
  std::int64_t WaitlistToleranceMinutes = 0;    // waitlist_tolerance_minutes: default 10, 1..120
  std::int64_t WaitlistExtraMinutes = 0;        // waitlist_extra_minutes: default 5, 0..60
  std::int64_t WaitlistMaxPartySize = 0;        // waitlist_max_party_size: default 12, 1..50
  std::int64_t WaitlistMaxSize = 0;             // waitlist_max_size: default 50, 0..500
  bool WaitlistRequirePresence = false;         // waitlist_require_presence
  std::int64_t WaitlistEraseMinutes = 0;        // waitlist_erase_minutes: default 30, 0..1440
  bool WaitlistPriorityEnabled = false;         // waitlist_priority_enabled (default true)
  std::int64_t WaitlistMinutesPerGroup = 0;     // waitlist_minutes_per_group: 0..120
  std::string WaitlistConsentText;              // waitlist_consent_text: at most 500
};
WaitlistSettings DefaultWaitlistSettings();

// Tolerance below 1 becomes 10 and party size below 1 becomes 12; then
// tolerance at most 120, party size at most 50, extra minutes 0..60, queue
// size 0..500, erase minutes 0..1440, minutes per group 0..120; the consent
// text is trimmed and cut to its first 500 code points (not trimmed again).
void NormalizeWaitlistSettings(WaitlistSettings& w);

// Security and retention. Retention months count only from 1 to 120; 0 keeps
// the rows for ever.
struct SecuritySettings {
  bool RequireTOTP = false;                 // require_totp: admins and managers need two-step login
  std::int64_t AuditRetentionMonths = 0;    // audit_retention_months
  std::int64_t OrdersRetentionMonths = 0;   // orders_retention_months
};
void NormalizeSecuritySettings(SecuritySettings& s);  // months outside 0..120 become 0

// Printing. A printer id of 0 means none (the browser prints).
struct PrintSettings {
  std::int64_t PrintBillPrinterID = 0;   // print_bill_printer_id: the pre-bill's printer
  std::int64_t PrintClosePrinterID = 0;  // print_close_printer_id: prints a bill when it closes
  bool PrintBillOnRequest = false;       // print_bill_on_request: pre-bill when the guest asks
};
// Negative printer ids become 0; then PrintBillOnRequest goes off without a
// bill printer.
void NormalizePrintSettings(PrintSettings& p);

// The floor map.
struct FloorSettings {
  std::string FloorMovesRole;        // floor_moves_role: "staff" or "manager"
  std::string FloorAmountsRole;      // floor_amounts_role: "staff", "manager" or "none"
  std::int64_t FloorAlertMinutes = 0;  // floor_alert_minutes: highlight occupied tables after this, 0..1440

  // Whether a staff member of `role` may move, merge and split tables:
  // admins and managers always; others unless FloorMovesRole is exactly
  // "manager". Works on the value as stored.
  bool FloorCanMove(std::string_view role) const;

  // Whether a staff member of `role` sees amounts on the floor map: nobody
  // when FloorAmountsRole is exactly "none", only admins and managers when it
  // is exactly "manager", everyone otherwise.
  bool FloorCanSeeAmounts(std::string_view role) const;
};
FloorSettings DefaultFloorSettings();  // both roles "staff", alert 0

// Moves role: anything but "manager" becomes "staff"; amounts role: anything
// but "manager" or "none" becomes "staff"; alert minutes clamped to 0..1440.
void NormalizeFloorSettings(FloorSettings& f);

// Sections without fields: they add no key and register nothing.
struct ReportSettings {};
struct IntegrationSettings {};

}  // namespace corvanel::store
