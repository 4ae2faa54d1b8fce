// The real environment: its members are set and work, and a test can
// replace one member of a copy while the others stay real.

#include "env/env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvanel::env {
namespace {

using namespace std::chrono_literals;

TEST(Env, DefaultIsRealAndACopyTakesReplacements) {
  Env e = Env::Default();
  ASSERT_TRUE(e.now && e.random && e.resolve && e.run);

  const Time before = std::chrono::system_clock::now();
  EXPECT_GE(e.now(), before);

  std::array<std::uint8_t, 32> a{}, b{};
  e.random(a);
  e.random(b);
  EXPECT_NE(a, b) << "two draws of 256 bits never repeat";
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));

  EXPECT_EQ(e.run("printf", {"%s", "ok"}, std::chrono::steady_clock::now() + 5s), "ok");

  const Time fixed = Time{} + 1000h;
  Env fake = e;
  fake.now = [fixed] { return fixed; };
  EXPECT_EQ(fake.now(), fixed);
  EXPECT_NE(Env::Default().now(), fixed);
}

TEST(Env, TheDefaultResolverResolvesAddressLiterals) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (const std::string host : {"127.0.0.1", "::1"}) {
    const auto ips = Env::Default().resolve(host, {}, deadline);
    ASSERT_EQ(ips.size(), 1u) << host;
    EXPECT_EQ(ips[0].String(), host);
  }
}

// The machine's files: private folders, exclusive creation that never
// follows a link, removal that tolerates a missing file, bounded reads.
TEST(Env, SystemFilesCreateExclusivelyAndReadWithinTheLimit) {
  char base[] = "/tmp/corvanel-env-XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  const std::string dir = std::string(base) + "/a/b";
  const Files files = Env::Default().files;

  files.makePrivateDirs(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  files.makePrivateDirs(dir);  // an existing folder is fine

  const std::string path = dir + "/spool.csv";
  const int fd = files.createExclusive(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abcdef", 6), 6);
  ::close(fd);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files.createExclusive(path), -1) << "a taken name";
  const std::string link = dir + "/link.csv";
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(files.createExclusive(link), -1) << "a link is a taken name, never followed";
  EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
  EXPECT_THROW(files.makePrivateDirs(path), std::exception) << "a file is not a folder";

  EXPECT_EQ(files.readPrefix(path, 4), "abcd");
  EXPECT_EQ(files.readPrefix(path, 100), "abcdef");
  EXPECT_EQ(files.readPrefix(dir + "/missing", 4), std::nullopt);

  files.remove(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  files.remove(path);  // already gone
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace corvanel::env
