#include "store/registries.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace corvanel::store {

namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

const std::vector<std::string>& Presets(PresetKind kind) {
  static const std::vector<std::string> covers = {"brasa", "mar", "mata", "noite", "terracota", "creme"};
  static const std::vector<std::string> logos = {"circulo", "losango", "selo", "escudo", "hexagono", "folha"};
  return kind == PresetKind::Cover ? covers : logos;
}

bool ValidPreset(PresetKind kind, std::string_view name) { return listed(Presets(kind), name); }

std::string CoverURL(const Branding& b) {
  if (!b.CoverPath.empty()) return "/uploads/" + b.CoverPath;
  if (ValidPreset(PresetKind::Cover, b.CoverPreset)) return "/static/presets/covers/" + b.CoverPreset + ".svg";
  return {};
}

std::string LogoBackground(const Branding& b) {
  if (b.LogoPath.empty() && ValidPreset(PresetKind::Logo, b.LogoPreset)) {
    return "/static/presets/logos/" + b.LogoPreset + ".svg";
  }
  return {};
}

void to_json(nlohmann::ordered_json& j, const Sector& s) {
  j = nlohmann::ordered_json{{"id", s.ID}, {"name", s.Name}, {"sortOrder", s.SortOrder}};
}

const std::vector<std::string>& ButtonKinds() {
  static const std::vector<std::string> kinds = {"waiter", "bill", "custom", "menu", "link", "survey"};
  return kinds;
}

bool ValidButtonKind(std::string_view kind) { return listed(ButtonKinds(), kind); }

bool CallKind(std::string_view kind) { return kind == "waiter" || kind == "bill" || kind == "custom"; }

const std::vector<std::string>& ButtonIcons() {
  static const std::vector<std::string> icons = {
      "cup",    "zap",     "bell",     "book",     "gift",      "info",        "star",
      "flame",  "heart",   "tools",    "person",   "smiley",    "trophy",      "package",
      "question", "thumbsup", "megaphone", "credit-card", "sparkle-fill",
  };
  return icons;
}

bool ValidIcon(std::string_view icon) { return listed(ButtonIcons(), icon); }

void to_json(nlohmann::ordered_json& j, const CallButton& b) {
  j = nlohmann::ordered_json{{"id", b.ID},       {"url", b.URL},   {"kind", b.Kind},   {"label", b.Label},
                             {"subtitle", b.Subtitle}, {"icon", b.Icon}, {"color", b.Color},
                             {"requiresPresence", b.RequiresPresence}};
}

}  // namespace corvanel::store
