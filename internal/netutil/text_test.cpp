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

// Each row is one of the ways the callers read a number: form and query
// fields (a '+' allowed, nothing trimmed), ids that refuse the '+', and the
// PORT setting (trimmed, no '+').
TEST(ParseIntField, OptionsAndBounds) {
  constexpr std::int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  const IntFieldOptions plain{}, noPlus{false, false}, trimmed{true, false};
  struct Case {
    std::string_view in;
    std::int64_t min, max;
    IntFieldOptions opts;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"12", kMin, kMax, plain, 12},
      {"+12", kMin, kMax, plain, 12},
      {"-3", kMin, kMax, plain, -3},
      {"007", kMin, kMax, plain, 7},
      {"9223372036854775807", kMin, kMax, plain, kMax},
      {"-9223372036854775808", kMin, kMax, plain, kMin},
      {"9223372036854775808", kMin, kMax, plain, std::nullopt},
      {"+-3", kMin, kMax, plain, std::nullopt},
      {"++3", kMin, kMax, plain, std::nullopt},
      {"-+3", kMin, kMax, plain, std::nullopt},
      {"--3", kMin, kMax, plain, std::nullopt},
      {"", kMin, kMax, plain, std::nullopt},
      {"+", kMin, kMax, plain, std::nullopt},
      {"-", kMin, kMax, plain, std::nullopt},
      {" 12", kMin, kMax, plain, std::nullopt},
      {"12 ", kMin, kMax, plain, std::nullopt},
      {"1.0", kMin, kMax, plain, std::nullopt},
      {"1e3", kMin, kMax, plain, std::nullopt},
      {"0x1f", kMin, kMax, plain, std::nullopt},
      {"\xd9\xa1", kMin, kMax, plain, std::nullopt},  // an Arabic-Indic digit
      // Bounds are inclusive.
      {"23", 0, 23, plain, 23},
      {"+0", 0, 23, plain, 0},
      {"-0", 0, 23, plain, 0},
      {"24", 0, 23, plain, std::nullopt},
      {"-1", 0, 23, plain, std::nullopt},
      {"0", 1, kMax, plain, std::nullopt},
      // Without the '+'.
      {"5", 1, kMax, noPlus, 5},
      {"+5", 1, kMax, noPlus, std::nullopt},
      {"-5", kMin, kMax, noPlus, -5},
      {" 5", 1, kMax, noPlus, std::nullopt},
      // Trimmed, as a setting read from the environment.
      {" 8080\n", 1, 65535, trimmed, 8080},
      {"\xc2\xa0" "8080\t", 1, 65535, trimmed, 8080},
      {"  ", 1, 65535, trimmed, std::nullopt},
      {"+8080", 1, 65535, trimmed, std::nullopt},
      {"65536", 1, 65535, trimmed, std::nullopt},
      {"80 80", 1, 65535, trimmed, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIntField(c.in, c.min, c.max, c.opts), c.want)
        << "'" << c.in << "' trim=" << c.opts.trimSpace << " plus=" << c.opts.allowPlus;
  }
}

}  // namespace
}  // namespace corvanel::netutil
