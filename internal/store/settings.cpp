#include "store/settings.h"

#include <mutex>
#include <utility>

namespace corvanel::store {

namespace {

// The two registries. Filled while the program starts, read-only afterwards,
// so readers need no lock.
std::vector<SettingsFunc>& settingsDefaults() {
  static std::vector<SettingsFunc> list;
  return list;
}

std::vector<SettingsFunc>& settingsNormalizers() {
  static std::vector<SettingsFunc> list;
  return list;
}

}  // namespace

void RegisterSettingsDefaults(SettingsFunc defaults) { settingsDefaults().push_back(std::move(defaults)); }

void RegisterSettingsNormalizer(SettingsFunc normalizer) { settingsNormalizers().push_back(std::move(normalizer)); }

void RegisterSettingsSections() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each function sees only its own section: the record converts to the
    // section it embeds.
    // 1 cash
    RegisterSettingsDefaults([](Settings& s) { static_cast<CashSettings&>(s) = DefaultCashSettings(); });
    // 2 menu data
    RegisterSettingsDefaults([](Settings& s) { static_cast<MenuDataSettings&>(s) = DefaultMenuDataSettings(); });
    RegisterSettingsNormalizer([](Settings& s) { NormalizeMenuDataSettings(s); });
    // 3 compliance
    RegisterSettingsNormalizer([](Settings& s) { NormalizeComplianceSettings(s); });
    // 4 bill
    RegisterSettingsDefaults([](Settings& s) { static_cast<BillSettings&>(s) = DefaultBillSettings(); });
    RegisterSettingsNormalizer([](Settings& s) { NormalizeBillSettings(s); });
    // 5 kitchen
    RegisterSettingsDefaults([](Settings& s) { static_cast<KitchenSettings&>(s) = DefaultKitchenSettings(); });
    RegisterSettingsNormalizer([](Settings& s) { NormalizeKitchenSettings(s); });
    // 6 staff orders
    RegisterSettingsDefaults([](Settings& s) { static_cast<StaffOrderSettings&>(s) = DefaultStaffOrderSettings(); });
    // 7 waitlist
    RegisterSettingsDefaults([](Settings& s) { static_cast<WaitlistSettings&>(s) = DefaultWaitlistSettings(); });
    RegisterSettingsNormalizer([](Settings& s) { NormalizeWaitlistSettings(s); });
    // 8 languages
    RegisterSettingsDefaults([](Settings& s) { static_cast<LanguageSettings&>(s) = DefaultLanguageSettings(); });
    RegisterSettingsNormalizer([](Settings& s) { NormalizeLanguageSettings(s); });
    // 9 printing
    RegisterSettingsNormalizer([](Settings& s) { NormalizePrintSettings(s); });
    // 10 web orders
    RegisterSettingsDefaults([](Settings& s) { static_cast<WebOrderSettings&>(s) = DefaultWebOrderSettings(); });
    RegisterSettingsNormalizer([](Settings& s) { NormalizeWebOrderSettings(s); });
    // 11 floor
    RegisterSettingsDefaults([](Settings& s) { static_cast<FloorSettings&>(s) = DefaultFloorSettings(); });
    RegisterSettingsNormalizer([](Settings& s) { NormalizeFloorSettings(s); });
    // 12 security
    RegisterSettingsNormalizer([](Settings& s) { NormalizeSecuritySettings(s); });
  });
}

void ApplySettingsDefaults(Settings& s) {
  for (const auto& f : settingsDefaults()) f(s);
}

void NormalizeSettings(Settings& s) {
  for (const auto& f : settingsNormalizers()) f(s);
}

Settings DefaultSettings() {
  Settings s;
  ApplySettingsDefaults(s);
  return s;
}

}  // namespace corvanel::store
