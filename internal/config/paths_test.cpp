#include "config/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvanel::config {
namespace {

TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "."},           {".", "."},           {"/", "/"},         {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},    {"a/../b", "b"},      {"a/..", "."},      {"../a", "../a"},
      {"../../a/..", "../.."}, {"/../a", "/a"},  {"a/b/../../..", ".."}, {"/a/b/c/../../d", "/a/d"},
      {"..a/b", "..a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(DirAndJoin, PlaceFoldersBesideAFile) {
  EXPECT_EQ(DirPath("data/corvanel.db"), "data");
  EXPECT_EQ(DirPath("corvanel.db"), ".");
  EXPECT_EQ(DirPath("/srv/x.db"), "/srv");
  EXPECT_EQ(DirPath("/x.db"), "/");
  EXPECT_EQ(DirPath("/"), "/");
  EXPECT_EQ(JoinPath({".", "uploads"}), "uploads");
  EXPECT_EQ(JoinPath({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(AbsPath, JoinsTheWorkingDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(AbsPath("x/../y"), CleanPath(cwd + "/y"));
  EXPECT_EQ(AbsPath("/a/./b"), "/a/b");
}

TEST(RelPath, Relations) {
  struct Case {
    const char* base;
    const char* targ;
    const char* rel;  // nullptr: no relative path
  };
  const Case cases[] = {
      {"/a/b", "/a/b", "."},
      {"/a/b", "/a/b/c", "c"},
      {"/a/b", "/a/c", "../c"},
      {"/a/b/c", "/a", "../.."},
      {"/a/b/c", "/d/e", "../../../d/e"},
      {"/", "/a", "a"},
      {"/a", "/", ".."},
      {"/a/bc", "/a/b", "../b"},
      {"a", "a/b", "b"},
      {".", "a", "a"},
      {"/a", "b", nullptr},
      {"a", "/b", nullptr},
      {"../a", "b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.targ);
    if (c.rel == nullptr) {
      EXPECT_THROW(RelPath(c.base, c.targ), std::runtime_error);
    } else {
      EXPECT_EQ(RelPath(c.base, c.targ), c.rel);
    }
  }
}

}  // namespace
}  // namespace corvanel::config
