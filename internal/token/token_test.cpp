#include "token/token.h"

#include <gtest/gtest.h>

#include <set>

namespace corvanel::token {
namespace {

TEST(Token, HasTheShapeAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string t = New();
    ASSERT_EQ(t.size(), 26u);
    ASSERT_TRUE(Valid(t)) << t;
    ASSERT_TRUE(seen.insert(t).second) << "repeated " << t;
  }
  // The last character carries 3 bits: every letter position is still used.
  std::set<char> first;
  for (const auto& t : seen) first.insert(t[0]);
  EXPECT_GT(first.size(), 20u);
}

TEST(Token, ValidRejectsOtherShapes) {
  for (std::string_view bad : {"", "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxyz2",
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwx18",
                               "abcdefghijklmnopqrstuvwx=="}) {
    EXPECT_FALSE(Valid(bad)) << bad;
  }
  EXPECT_TRUE(Valid("abcdefghijklmnopqrstuvwx27"));
}

}  // namespace
}  // namespace corvanel::token
