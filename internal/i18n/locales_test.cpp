// The three built-in locale files must carry the same keys, the same
// placeholders in each text and the same singular/plural shape, so that a
// guest page never falls back to Portuguese half-way or shows a raw {name}.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "embed/embed.h"

namespace corvanel::i18n {
namespace {

nlohmann::json LoadLocale(const std::string& lang) {
  auto file = embed::Find("locales/" + lang + ".json");
  if (!file) throw std::runtime_error("missing locale " + lang);
  return nlohmann::json::parse(file->begin(), file->end());
}

std::set<std::string> Placeholders(const std::string& text) {
  static const std::regex re(R"(\{([^}]*)\})");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

TEST(Locales, SameKeysPlaceholdersAndPluralForms) {
  auto pt = LoadLocale("pt-BR");
  ASSERT_TRUE(pt.is_object());
  EXPECT_EQ(pt.size(), 601u);
  std::size_t js = 0;
  for (auto& [key, text] : pt.items()) {
    if (key.rfind("js.", 0) == 0) ++js;
  }
  EXPECT_EQ(js, 465u);

  for (const std::string lang : {"en", "es"}) {
    auto other = LoadLocale(lang);
    for (auto& [key, text] : pt.items()) {
      ASSERT_TRUE(text.is_string()) << key;
      ASSERT_TRUE(other.contains(key)) << lang << " lacks " << key;
      const auto& o = other[key];
      ASSERT_TRUE(o.is_string()) << lang << " " << key;
      const std::string a = text.get<std::string>(), b = o.get<std::string>();
      EXPECT_EQ(Placeholders(a), Placeholders(b)) << lang << " " << key;
      EXPECT_EQ(std::count(a.begin(), a.end(), '|') == 1, std::count(b.begin(), b.end(), '|') == 1)
          << lang << " " << key;
      EXPECT_FALSE(b.empty()) << lang << " " << key;
    }
    for (auto& [key, text] : other.items()) EXPECT_TRUE(pt.contains(key)) << lang << " has extra " << key;
  }
}

}  // namespace
}  // namespace corvanel::i18n
