#include "jsonutil/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvanel::jsonutil {
namespace {

TEST(JSONText, StringsAreQuotedAndSafeInHTML) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"<script>&", "\"\\u003cscript\\u003e\\u0026\""},
      {"a\"b\\c\n\r\t", "\"a\\\"b\\\\c\\n\\r\\t\""},
      {std::string("\x01", 1), "\"\\u0001\""},
      {"ação", "\"ação\""},
      {"\xff", "\"\\ufffd\""},
      {"x\xE2\x80\xA8y", "\"x\\u2028y\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONText, DumpedTextGetsOnlyTheHTMLEscapes) {
  EXPECT_EQ(HTMLSafe(R"({"a":"<b>&amp;","n":1})"), R"({"a":"\u003cb\u003e\u0026amp;","n":1})");
  EXPECT_EQ(HTMLSafe("\"\xE2\x80\xA9\""), "\"\\u2029\"");
  EXPECT_EQ(HTMLSafe("ação"), "ação");
}

}  // namespace
TEST(JSONText, CleanTextRefusesBrokenUTF8AndControlCharacters) {
  for (std::string ok : {"", "Bar do Zé", "linha 1\r\nlinha 2\tfim", "emoji \xF0\x9F\x8D\x95", "\xC2\xA0"}) {
    EXPECT_TRUE(CleanText(ok)) << ok;
  }
  for (std::string bad : {std::string("a\0b", 3), std::string("\xff\xfe\xc3\x28"), std::string("\xc3"),
                          std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("a\x1b[31m"),
                          std::string("\x7f"), std::string("\xC2\x85")}) {
    EXPECT_FALSE(CleanText(bad)) << bad;
  }
  EXPECT_TRUE(CleanStrings(nlohmann::json::parse(R"({"a":["x",{"b":"y\n"}],"n":1})")));
  EXPECT_FALSE(CleanStrings(nlohmann::json::parse(R"({"a":["x",{"b":"y\u0000"}]})")));
  EXPECT_FALSE(CleanStrings(nlohmann::json::parse(R"({"k\u0007":1})")));
  // Any depth the parser takes, without recursion: clean, then unclean at the bottom.
  const std::string open(100000, '['), close(100000, ']');
  EXPECT_TRUE(CleanStrings(nlohmann::json::parse(open + "\"x\"" + close)));
  EXPECT_FALSE(CleanStrings(nlohmann::json::parse(open + R"({"a":"\u0001"})" + close)));
}

}  // namespace corvanel::jsonutil
