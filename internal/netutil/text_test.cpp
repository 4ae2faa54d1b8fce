#include "netutil/text.h"

#include <gtest/gtest.h>

namespace corvanel::netutil {
namespace {

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},        // no-break space, ideographic space
      {"\xE2\x80\x8Ax\xC2\x85", "x"},        // hair space, next line
      {"\xC3\xA1", "\xC3\xA1"},              // á is not space
      {"a\xE2\x80\x8B", "a\xE2\x80\x8B"},    // zero width space is not white space
      {"\xA0x\xA0", "\xA0x\xA0"},            // stray bytes stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
  }
}

TEST(RuneCount, CountsCodePointsAndInvalidBytes) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("ação"), 4u);
  EXPECT_EQ(RuneCount("\xF0\x9F\x98\x80"), 1u);  // one emoji
  EXPECT_EQ(RuneCount("\xFF\xFE"), 2u);
  EXPECT_EQ(RuneCount("\xE3\x81"), 2u);          // truncated sequence: each byte counts
  EXPECT_EQ(RuneCount("\xED\xA0\x80"), 3u);      // surrogate half is invalid
}

}  // namespace
}  // namespace corvanel::netutil
