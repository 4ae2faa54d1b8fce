// The settings document decoder: a stored text read over the defaults,
// written back, normalised, and read again to the same record.

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_util.h"
#include "fuzz/quiet_log.h"
#include "sqlitestore/settings_document.h"
#include "store/settings.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A function-local static runs its initialiser on the first call only, so the sections are
  // registered once however many inputs the same process is fed.
  static const bool registered = [] {
    fuzz::QuietLogs();
    store::RegisterSettingsSections();
    return true;
  }();
  (void)registered;
  const std::string_view text = fuzz::Text(data, size);
  store::Settings s = store::DefaultSettings();
  nlohmann::json stored;
  std::set<std::string> rejected;
  store::sqlite::decodeSettingsText(text, 1, s, &stored, &rejected);
  (void)store::sqlite::writeSettingsObject(stored);

  store::NormalizeSettings(s);
  const std::string written = store::sqlite::writeSettingsObject(store::sqlite::encodeSettings(s));
  store::Settings again = store::sqlite::settingsFromDocument(written, 1);
  // The check is on text, not on the records: encoding what was just decoded must give the same
  // bytes. A field that the reader drops or alters shows up as a difference, while one that the
  // encoder never writes goes unnoticed.
  const std::string rewritten = store::sqlite::writeSettingsObject(store::sqlite::encodeSettings(again));
  if (rewritten != written) __builtin_trap();
  return 0;
}
