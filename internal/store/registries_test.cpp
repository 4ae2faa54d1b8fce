// Branding presets and the pictures a brand shows.

#include "store/registries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace corvanel::store {
namespace {

TEST(Branding, PresetsMatchTheirStaticFiles) {
  const char* src = std::getenv("CORVANEL_TEST_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::filesystem::path presets = std::filesystem::path(src) / "apps/corvanel/web/static/presets";
  for (auto [kind, folder] : {std::pair{PresetKind::Cover, "covers"}, std::pair{PresetKind::Logo, "logos"}}) {
    ASSERT_EQ(Presets(kind).size(), 6u);
    for (const std::string& name : Presets(kind)) {
      EXPECT_TRUE(std::filesystem::exists(presets / folder / (name + ".svg"))) << folder << "/" << name;
      EXPECT_TRUE(ValidPreset(kind, name));
    }
  }
  EXPECT_FALSE(ValidPreset(PresetKind::Cover, "selo"));
  EXPECT_FALSE(ValidPreset(PresetKind::Logo, "Selo"));
  EXPECT_FALSE(ValidPreset(PresetKind::Logo, ""));
}

TEST(Branding, UploadsWinOverPresets) {
  EXPECT_EQ(CoverURL({.CoverPath = "a/c.png", .CoverPreset = "mar"}), "/uploads/a/c.png");
  EXPECT_EQ(CoverURL({.CoverPreset = "mar"}), "/static/presets/covers/mar.svg");
  EXPECT_EQ(CoverURL({.CoverPreset = "lua"}), "");
  EXPECT_EQ(LogoBackground({.LogoPreset = "folha"}), "/static/presets/logos/folha.svg");
  EXPECT_EQ(LogoBackground({.LogoPath = "l.png", .LogoPreset = "folha"}), "");
  EXPECT_EQ(LogoBackground({}), "");
}

TEST(Buttons, KindsAndIcons) {
  EXPECT_EQ(ButtonIcons().size(), 19u);
  for (const char* icon : {"cup", "credit-card", "sparkle-fill", "thumbsup"}) EXPECT_TRUE(ValidIcon(icon)) << icon;
  EXPECT_FALSE(ValidIcon("Bell"));
  for (const char* kind : {"waiter", "bill", "custom"}) EXPECT_TRUE(CallKind(kind));
  for (const char* kind : {"menu", "link", "survey"}) {
    EXPECT_TRUE(ValidButtonKind(kind));
    EXPECT_FALSE(CallKind(kind));
  }
  EXPECT_FALSE(ValidButtonKind(""));
}

TEST(Registries, JSONKeepsFieldOrder) {
  EXPECT_EQ(nlohmann::ordered_json(Sector{.ID = 3, .EstablishmentID = 1, .Name = "Varanda", .SortOrder = 2}).dump(),
            R"({"id":3,"name":"Varanda","sortOrder":2})");
  CallButton b{.ID = 7, .URL = "https://x.example", .Kind = "link", .Label = "Site", .Icon = "info",
               .Active = false};
  EXPECT_EQ(nlohmann::ordered_json(b).dump(),
            R"({"id":7,"url":"https://x.example","kind":"link","label":"Site","subtitle":"","icon":"info",)"
            R"("color":"","requiresPresence":false})");
}

}  // namespace
}  // namespace corvanel::store
