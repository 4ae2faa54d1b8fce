#include "platform/exclusive_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;

class ExclusiveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/exclusive-file-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    fs::remove_all(dir_);
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  std::string dir_;
  int fd_ = -1;
};

TEST_F(ExclusiveFile, CreatesCompleteFileWithExactModeAndLeavesNoTemporary) {
  const mode_t old = ::umask(0);
  const bool made = CreateExclusiveAt(fd_, "a.key", std::string("abc\0def", 7), 0600);
  ::umask(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(Read("a.key"), std::string("abc\0def", 7));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"a.key"});
}

TEST_F(ExclusiveFile, NeverReplacesAnExistingEntry) {
  std::ofstream(dir_ + "/a.key") << "first";
  fs::create_symlink("/etc/hostname", dir_ + "/link.key");
  EXPECT_FALSE(CreateExclusiveAt(fd_, "a.key", "second", 0600));
  EXPECT_FALSE(CreateExclusiveAt(fd_, "link.key", "second", 0600));
  EXPECT_EQ(Read("a.key"), "first");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link.key"));
  EXPECT_EQ(Names().size(), 2u);
  EXPECT_THROW(CreateExclusiveAt(fd_, "../escape", "x", 0600), std::system_error);
}

TEST_F(ExclusiveFile, ConcurrentCallersEndWithOneCompleteFile) {
  constexpr int kCallers = 8;
  std::vector<int> won(kCallers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      const std::string data(4096, static_cast<char>('a' + i));
      won[i] = CreateExclusiveAt(fd_, "race.key", data, 0600) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  int winner = -1;
  for (int i = 0; i < kCallers; ++i) {
    winners += won[i];
    if (won[i]) winner = i;
  }
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(Read("race.key"), std::string(4096, static_cast<char>('a' + winner)));
  EXPECT_EQ(Names(), std::vector<std::string>{"race.key"});
}

}  // namespace
}  // namespace corvanel::platform
