#include "jsonutil/json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace corvanel::jsonutil {
namespace {

// Each value as a request body writes it: the integer it holds, or nothing
// when it is refused as a member of the wrong type.
TEST(JSONRead, OnlyWholeNumbersWithinInt64AreIntegers) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-5", -5},
      {"4294967297", 4294967297},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},   // 2^63
      {"18446744073709551615", std::nullopt},  // 2^64 - 1: would wrap to -1
      {"18446744073709551616", std::nullopt},  // 2^64: read as a fraction-less float
      {"1.9", std::nullopt},
      {"2.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"\"7\"", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    const nlohmann::json v = nlohmann::json::parse(c.text);
    if (c.want) {
      EXPECT_EQ(StrictInt(v), *c.want) << c.text;
    } else {
      EXPECT_THROW(StrictInt(v), nlohmann::json::type_error) << c.text;
    }
    EXPECT_EQ(StrictIntOrNone(v), c.want) << c.text;
  }
}

}  // namespace
}  // namespace corvanel::jsonutil
