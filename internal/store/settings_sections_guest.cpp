// Defaults, normalisers, text cleaners and rules of the guest-facing sections
// of the settings document: menu data, compliance texts, languages and web
// orders.

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "netutil/text.h"
#include "store/settings_sections_guest.h"
#include "store/settings_text.h"

namespace corvanel::store {

namespace {

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Over `limit` code points: the first `limit`, trimmed again.
std::string cutAndTrim(std::string s, std::size_t limit) {
  if (netutil::RuneCount(s) <= limit) return s;
  return std::string(netutil::TrimSpace(settings_text::FirstRunes(s, limit)));
}

// Replaces every occurrence of `from` in `s` by `to`.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

// ---- menu data ----

MenuDataSettings DefaultMenuDataSettings() {
  return MenuDataSettings{.AllergenNotice = "", .MenuShowPrepTime = false, .MenuStyle = "classic"};
}

void NormalizeMenuDataSettings(MenuDataSettings& m) {
  m.AllergenNotice = settings_text::Shorten(m.AllergenNotice, 300);
  if (!ValidMenuStyle(m.MenuStyle)) m.MenuStyle = "classic";
}

bool ValidMenuStyle(std::string_view style) { return style == "classic" || style == "app"; }

// ---- compliance ----

std::string CleanComplianceText(std::string_view text, bool multiline) {
  // 1. Every kind of line break becomes a line feed.
  std::string s(text);
  replaceAll(s, "\r\n", "\n");
  replaceAll(s, "\r", "\n");
  replaceAll(s, "\u2028", "\n");
  replaceAll(s, "\u2029", "\n");

  // 2. Line feeds (or blanks), tabs as blanks, controls and marks dropped.
  std::string kept;
  kept.reserve(s.size());
  for (std::string_view rest = s; !rest.empty();) {
    std::size_t size;
    const char32_t r = netutil::DecodeRune(rest, size);
    if (r == '\n') {
      kept += multiline ? '\n' : ' ';
    } else if (r == '\t') {
      kept += ' ';
    } else if (!isControl(r) && r != 0xFEFF && r != 0xFFFD) {
      kept.append(rest.substr(0, size));
    }
    rest.remove_prefix(size);
  }

  // 3 and 4. Words of each line joined by blanks; paragraphs separated by
  // exactly one empty line.
  std::string out;
  bool gap = false;  // an empty line since the last non-empty one
  std::size_t start = 0;
  while (start <= kept.size()) {
    std::size_t end = kept.find('\n', start);
    if (end == std::string::npos) end = kept.size();
    std::string line = settings_text::JoinWords(std::string_view(kept).substr(start, end - start));
    if (line.empty()) {
      gap = true;
    } else {
      if (!out.empty()) out += gap ? "\n\n" : "\n";
      out += line;
      gap = false;
    }
    start = end + 1;
  }
  return out;
}

void NormalizeComplianceSettings(ComplianceSettings& c) {
  auto clean = [](std::string& field, bool multiline, std::size_t limit) {
    field = cutAndTrim(CleanComplianceText(field, multiline), limit);
  };
  clean(c.PrivacyController, false, 160);
  clean(c.PrivacyContact, false, 160);
  clean(c.PrivacyRights, true, 2000);
  clean(c.PrivacyExtra, true, 2000);
  clean(c.AccessibilityContact, false, 160);
  clean(c.AccessibilityHelp, true, 2000);
  clean(c.AccessibilityExtra, true, 2000);
  clean(c.MenuPrintNotice, true, 600);
  clean(c.PaymentNotice, false, 240);
}

// ---- languages ----

const std::vector<std::string>& ExtraLanguages() {
  static const std::vector<std::string> list{"en", "es"};
  return list;
}

bool ValidExtraLanguage(std::string_view code) {
  const auto& list = ExtraLanguages();
  return std::find(list.begin(), list.end(), code) != list.end();
}

std::vector<std::string> LanguageSettings::OfferedLanguages() const {
  std::vector<std::string> out{"pt-BR"};
  for (const auto& code : ExtraLanguages()) {
    if (std::find(Languages.begin(), Languages.end(), code) != Languages.end()) out.push_back(code);
  }
  return out;
}

bool LanguageSettings::Multilingual() const { return OfferedLanguages().size() > 1; }

LanguageSettings DefaultLanguageSettings() { return LanguageSettings{.Languages = {}, .LanguageSelector = true}; }

void NormalizeLanguageSettings(LanguageSettings& l) {
  std::vector<std::string> offered = l.OfferedLanguages();
  l.Languages.assign(offered.begin() + 1, offered.end());
}

// ---- web orders ----

std::string WebOrderText(std::string_view text, std::size_t limit) {
  std::string s;
  s.reserve(text.size());
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t size;
    const char32_t r = netutil::DecodeRune(rest, size);
    if (isControl(r)) {
      s += ' ';
    } else {
      s.append(rest.substr(0, size));
    }
    rest.remove_prefix(size);
  }
  return cutAndTrim(settings_text::JoinWords(s), limit);
}

WebOrderSettings DefaultWebOrderSettings() {
  WebOrderSettings w;
  w.WebOrdersEnabled = false;
  w.WebOrdersPickup = true;
  w.WebOrdersDelivery = false;
  w.WebOrdersPrepMinutes = 30;
  w.WebOrdersDeliveryMinutes = 30;
  w.WebOrdersPayCash = true;
  w.WebOrdersPayCard = true;
  w.WebOrdersPayPix = false;
  w.WebOrdersRequireAccept = true;
  w.WebOrdersAcceptMinutes = 20;
  w.WebOrdersEraseHours = 24;
  return w;
}

void NormalizeWebOrderSettings(WebOrderSettings& w) {
  auto atLeastOne = [](std::int64_t v, std::int64_t fallback, std::int64_t max) {
    return v < 1 ? fallback : std::min(v, max);
  };
  w.WebOrdersStartAfterMinutes = std::clamp<std::int64_t>(w.WebOrdersStartAfterMinutes, 0, 600);
  w.WebOrdersStopBeforeMinutes = std::clamp<std::int64_t>(w.WebOrdersStopBeforeMinutes, 0, 600);
  w.WebOrdersPrepMinutes = atLeastOne(w.WebOrdersPrepMinutes, 30, 240);
  w.WebOrdersDeliveryMinutes = atLeastOne(w.WebOrdersDeliveryMinutes, 30, 240);
  w.WebOrdersMinimumCents = std::clamp<std::int64_t>(w.WebOrdersMinimumCents, 0, 10000000);
  w.WebOrdersAcceptMinutes = atLeastOne(w.WebOrdersAcceptMinutes, 20, 240);
  w.WebOrdersEraseHours = std::clamp<std::int64_t>(w.WebOrdersEraseHours, 0, 720);
  w.WebOrdersPauseMessage = WebOrderText(w.WebOrdersPauseMessage, 200);
  w.WebOrdersConsentText = WebOrderText(w.WebOrdersConsentText, 500);
  w.WebOrdersDistricts = NormalizeWebOrderDistricts(w.WebOrdersDistricts);
}

std::vector<WebOrderDistrict> NormalizeWebOrderDistricts(const std::vector<WebOrderDistrict>& districts) {
  // Ids wrap like the 64-bit arithmetic they mirror, never overflow.
  auto plusOne = [](std::int64_t v) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) + 1);
  };
  std::int64_t next = 1;
  for (const auto& d : districts) {
    if (d.ID >= next) next = plusOne(d.ID);
  }

  struct Kept {
    std::string key;  // lower-case name
    WebOrderDistrict district;
  };
  std::vector<Kept> kept;
  std::set<std::string> names;
  std::set<std::int64_t> ids;
  for (const auto& in : districts) {
    WebOrderDistrict d = in;
    d.Name = WebOrderText(d.Name, 60);
    if (d.Name.empty() || kept.size() >= 100) continue;
    std::string key = settings_text::Lower(d.Name);
    if (names.count(key)) continue;
    d.FeeCents = std::clamp<std::int64_t>(d.FeeCents, 0, 100000);
    d.Minutes = std::clamp<std::int64_t>(d.Minutes, 0, 240);
    if (d.ID < 1 || ids.count(d.ID)) {
      d.ID = next;
      next = plusOne(next);
    }
    ids.insert(d.ID);
    names.insert(key);
    kept.push_back({std::move(key), std::move(d)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.key < b.key; });

  std::vector<WebOrderDistrict> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.district));
  return out;
}

std::optional<WebOrderDistrict> WebOrderSettings::WebOrderDistrictByID(std::int64_t id) const {
  for (const auto& d : WebOrdersDistricts) {
    if (d.ID == id) return d;
  }
  return std::nullopt;
}

std::vector<std::string> WebOrderSettings::WebOrderModes() const {
  std::vector<std::string> modes;
  if (WebOrdersPickup) modes.emplace_back("pickup");
  if (WebOrdersDelivery && !WebOrdersDistricts.empty()) modes.emplace_back("delivery");
  return modes;
}

std::vector<std::string> WebOrderSettings::WebOrderPayments(bool pixAvailable) const {
  std::vector<std::string> methods;
  if (WebOrdersPayCash) methods.emplace_back("cash");
  if (WebOrdersPayCard) methods.emplace_back("card");
  if (WebOrdersPayPix && pixAvailable) methods.emplace_back("pix");
  return methods;
}

}  // namespace corvanel::store
