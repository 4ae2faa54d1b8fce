#include "embed/embed.h"

#include <gtest/gtest.h>

namespace corvanel::embed {
namespace {

TEST(Embed, FindsFilesByPathWithExactBytes) {
  auto a = Find("testdata/a.txt");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, "alpha\n");

  auto b = Find("testdata/sub/b.bin");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, std::string_view("\x00\x01" "binary\xff", 9));

  EXPECT_FALSE(Find("testdata/missing.txt").has_value());
  EXPECT_FALSE(Find("testdata").has_value());
}

TEST(Embed, ListsByPrefixInPathOrder) {
  auto all = List("testdata/");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "testdata/a.txt");
  EXPECT_EQ(all[1].path, "testdata/sub/b.bin");

  auto sub = List("testdata/sub/");
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].data.size(), 9u);

  EXPECT_TRUE(List("nothing/").empty());
}

}  // namespace
}  // namespace corvanel::embed
