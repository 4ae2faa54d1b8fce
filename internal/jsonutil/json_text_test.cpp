#include "jsonutil/json_text.h"

#include <gtest/gtest.h>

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
}  // namespace corvanel::jsonutil
