// Defaults, normalisers and rules of the operation sections of the settings
// document: cash, bill and Pix, kitchen, staff orders, waitlist, security,
// printing and the floor.

#include <algorithm>
#include <string>

#include "netutil/text.h"
#include "store/records_store.h"
#include "store/settings_sections_ops.h"
#include "store/settings_text.h"

namespace corvanel::store {

namespace {

constexpr const char* kDefaultCouvertLabel = "Couvert artístico";

// Below 1 becomes `fallback`, above `max` becomes `max`.
std::int64_t atLeastOne(std::int64_t v, std::int64_t fallback, std::int64_t max) {
  if (v < 1) return fallback;
  return std::min(v, max);
}

bool managerOrAdmin(std::string_view role) { return role == RoleAdmin || role == RoleManager; }

}  // namespace

// ---- cash ----

CashSettings DefaultCashSettings() { return CashSettings{.CashBlindCount = false, .CashTipsInDrawer = true}; }

// ---- bill and Pix ----

BillSettings DefaultBillSettings() {
  BillSettings b;
  b.BillsEnabled = true;
  b.BillPublic = true;
  b.ServicePercentBP = 0;
  b.ServiceDefaultOn = true;
  b.CouvertCents = 0;
  b.CouvertLabel = kDefaultCouvertLabel;
  b.CouvertDefaultOn = false;
  b.BillExpireHours = 12;
  b.PixEnabled = false;
  b.PixPublic = true;
  return b;
}

void NormalizeBillSettings(BillSettings& b) {
  b.ServicePercentBP = std::clamp<std::int64_t>(b.ServicePercentBP, 0, 3000);
  b.CouvertCents = std::clamp<std::int64_t>(b.CouvertCents, 0, 1000000);
  b.CouvertLabel = settings_text::Shorten(b.CouvertLabel, 40);
  if (b.CouvertLabel.empty()) b.CouvertLabel = kDefaultCouvertLabel;
  b.BillExpireHours = atLeastOne(b.BillExpireHours, 12, 720);
  b.PixKey = settings_text::Shorten(b.PixKey, 77);
  b.PixMerchantName = settings_text::Shorten(b.PixMerchantName, 25);
  b.PixMerchantCity = settings_text::Shorten(b.PixMerchantCity, 15);
}

// ---- kitchen ----

KitchenSettings DefaultKitchenSettings() { return KitchenSettings{.KDSSoldOut = "all"}; }

void NormalizeKitchenSettings(KitchenSettings& k) {
  if (k.KDSSoldOut != "personal" && k.KDSSoldOut != "off") k.KDSSoldOut = "all";
}

// ---- staff orders ----

StaffOrderSettings DefaultStaffOrderSettings() { return StaffOrderSettings{.StaffOrdersEnabled = true}; }

// ---- waitlist ----

WaitlistSettings DefaultWaitlistSettings() {
  WaitlistSettings w;
  w.WaitlistEnabled = false;
  w.WaitlistToleranceMinutes = 10;
  w.WaitlistExtraMinutes = 5;
  w.WaitlistMaxPartySize = 12;
  w.WaitlistMaxSize = 50;
  w.WaitlistRequirePresence = false;
  w.WaitlistEraseMinutes = 30;
  w.WaitlistPriorityEnabled = true;
  w.WaitlistMinutesPerGroup = 0;
  return w;
}

void NormalizeWaitlistSettings(WaitlistSettings& w) {
  w.WaitlistToleranceMinutes = atLeastOne(w.WaitlistToleranceMinutes, 10, 120);
  w.WaitlistMaxPartySize = atLeastOne(w.WaitlistMaxPartySize, 12, 50);
  w.WaitlistExtraMinutes = std::clamp<std::int64_t>(w.WaitlistExtraMinutes, 0, 60);
  w.WaitlistMaxSize = std::clamp<std::int64_t>(w.WaitlistMaxSize, 0, 500);
  w.WaitlistEraseMinutes = std::clamp<std::int64_t>(w.WaitlistEraseMinutes, 0, 1440);
  w.WaitlistMinutesPerGroup = std::clamp<std::int64_t>(w.WaitlistMinutesPerGroup, 0, 120);
  w.WaitlistConsentText =
      std::string(settings_text::FirstRunes(netutil::TrimSpace(w.WaitlistConsentText), 500));
}

// ---- security ----

void NormalizeSecuritySettings(SecuritySettings& s) {
  if (s.AuditRetentionMonths < 0 || s.AuditRetentionMonths > 120) s.AuditRetentionMonths = 0;
  if (s.OrdersRetentionMonths < 0 || s.OrdersRetentionMonths > 120) s.OrdersRetentionMonths = 0;
}

// ---- printing ----

void NormalizePrintSettings(PrintSettings& p) {
  p.PrintBillPrinterID = std::max<std::int64_t>(p.PrintBillPrinterID, 0);
  p.PrintClosePrinterID = std::max<std::int64_t>(p.PrintClosePrinterID, 0);
  if (p.PrintBillPrinterID == 0) p.PrintBillOnRequest = false;
}

// ---- floor ----

FloorSettings DefaultFloorSettings() {
  return FloorSettings{.FloorMovesRole = "staff", .FloorAmountsRole = "staff", .FloorAlertMinutes = 0};
}

void NormalizeFloorSettings(FloorSettings& f) {
  if (f.FloorMovesRole != "manager") f.FloorMovesRole = "staff";
  if (f.FloorAmountsRole != "manager" && f.FloorAmountsRole != "none") f.FloorAmountsRole = "staff";
  f.FloorAlertMinutes = std::clamp<std::int64_t>(f.FloorAlertMinutes, 0, 1440);
}

bool FloorSettings::FloorCanMove(std::string_view role) const {
  if (managerOrAdmin(role)) return true;
  return FloorMovesRole != "manager";
}

bool FloorSettings::FloorCanSeeAmounts(std::string_view role) const {
  if (FloorAmountsRole == "none") return false;
  if (FloorAmountsRole == "manager") return managerOrAdmin(role);
  return true;
}

}  // namespace corvanel::store
