#include "platform/fs.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace corvanel::platform {
namespace {

TEST(MakeDirs, CreatesParentsOwnerOnlyAndKeepsExistingFolders) {
  char tmpl[] = "/tmp/mkdirs-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);

  MakeDirs(dir + "/a/b/c/", 0700);
  for (std::string p : {dir + "/a", dir + "/a/b", dir + "/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  struct stat st {};
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  MakeDirs(dir + "/a/b", 0700);  // existing: no error
  std::ofstream(dir + "/file") << "x";
  EXPECT_THROW(MakeDirs(dir + "/file/sub", 0700), std::system_error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvanel::platform
