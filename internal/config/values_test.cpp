#include "config/values.h"

#include <gtest/gtest.h>

namespace corvanel::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ParseInt64, SignedDecimalOnly) {
  EXPECT_EQ(ParseInt64("0"), 0);
  EXPECT_EQ(ParseInt64("+42"), 42);
  EXPECT_EQ(ParseInt64("-7"), -7);
  EXPECT_EQ(ParseInt64("007"), 7);
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1_000", "0x10", "1e3", "9223372036854775808",
                          "-9223372036854775809", "++1", "abc"}) {
    EXPECT_FALSE(ParseInt64(bad).has_value()) << bad;
  }
  EXPECT_EQ(Atoi("2147483647"), 2147483647);
  EXPECT_FALSE(Atoi("2147483648").has_value());
}

TEST(ParseBool, ExactSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "on", "tRUE", " true", "2"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

TEST(ParseDuration, Grammar) {
  struct Case {
    const char* in;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"5m", 5min},
      {"1h30m", 90min},
      {"+2s", 2s},
      {"-1.5h", -90min},
      {"1.5s", 1500ms},
      {".5m", 30s},
      {"1.m", 1min},
      {"300ms", 300ms},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"10\xCE\xBCs", 10us},
      {"7ns", 7ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"1.0000000000000000000001s", 1s},  // excess fraction digits are dropped
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseDuration(c.in), c.want);
  }
}

TEST(ParseDuration, Errors) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"5 m", "time: unknown unit \" m\" in duration \"5 m\""},
      {".s", "time: invalid duration \".s\""},
      {"m", "time: invalid duration \"m\""},
      {"--5m", "time: invalid duration \"--5m\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      ParseDuration(c.in);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(FormatDuration, ShortestFormReadsBack) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},        {1500ns, "1.5\xC2\xB5s"}, {2ms, "2ms"},
      {1s, "1s"},           {5min, "5m0s"},      {90min, "1h30m0s"},       {-2500ms, "-2.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    EXPECT_EQ(ParseDuration(c.text), c.d) << c.text;
  }
}

}  // namespace
}  // namespace corvanel::config
