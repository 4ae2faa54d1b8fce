#include "logging/rotating_log.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace corvanel::logging {
namespace {

namespace fs = std::filesystem;

class RotatingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rotlog-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/logs/corvanel.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void Put(const std::string& p, const std::string& content) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  std::string dir_, path_;
};

TEST_F(RotatingLogTest, RefusesNonPositiveLimit) {
  for (std::int64_t limit : {0, -1}) {
    try {
      RotatingLog::Open(path_, limit);
      FAIL() << "limit " << limit << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "limite de log inválido");
    }
  }
}

TEST_F(RotatingLogTest, CreatesOwnerOnlyFileAndKeepsExistingData) {
  Put(path_, "0123456789");
  auto log = RotatingLog::Open(path_, 100);
  EXPECT_EQ(log->size(), 10);
  std::error_code ec;
  log->Write("abc", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(Read(path_), "0123456789abc");

  fs::remove_all(dir_ + "/logs");
  auto fresh = RotatingLog::Open(path_, 100);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RotatingLogTest, SplitsRecordAtTheLimitAndRotatesBeforeNextWrite) {
  auto log = RotatingLog::Open(path_, 400);
  std::error_code ec;
  EXPECT_EQ(log->Write(std::string(300, 'a'), ec), 300u);
  // 100 bytes of room: the first 100 bytes fill the file, the other 200 start the next.
  std::string record = std::string(100, 'b') + std::string(200, 'c');
  EXPECT_EQ(log->Write(record, ec), 300u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(Read(path_ + ".1"), std::string(300, 'a') + std::string(100, 'b'));
  EXPECT_EQ(Read(path_), std::string(200, 'c'));

  // A write ending exactly at the limit stays; the next one rotates first.
  EXPECT_EQ(log->Write(std::string(200, 'd'), ec), 200u);
  EXPECT_EQ(log->size(), 400);
  EXPECT_FALSE(fs::exists(path_ + ".2"));
  log->Write("e", ec);
  EXPECT_EQ(Read(path_), "e");
  EXPECT_EQ(Read(path_ + ".2").size(), 400u);
}

TEST_F(RotatingLogTest, KeepsFourOlderFilesAndSkipsMissingOnes) {
  Put(path_ + ".1", "old1");
  auto log = RotatingLog::Open(path_, 2);
  std::error_code ec;
  log->Write("AA", ec);
  log->Write("BB", ec);  // rotation: .1 → .2, current → .1
  EXPECT_EQ(Read(path_ + ".2"), "old1");
  EXPECT_EQ(Read(path_ + ".1"), "AA");

  for (std::string s : {"CC", "DD", "EE", "FF"}) log->Write(s, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(Read(path_), "FF");
  EXPECT_EQ(Read(path_ + ".1"), "EE");
  EXPECT_EQ(Read(path_ + ".4"), "BB");
  EXPECT_FALSE(fs::exists(path_ + ".5"));
}

TEST_F(RotatingLogTest, FailedRotationLosesRecordAndNextWriteRetries) {
  auto log = RotatingLog::Open(path_, 2);
  std::error_code ec;
  log->Write("AA", ec);
  // A folder in the place of ".4" cannot be deleted, so the rotation fails.
  fs::create_directories(path_ + ".4/x");
  log->Write("BB", ec);
  EXPECT_TRUE(ec);
  fs::remove_all(path_ + ".4");
  ec.clear();
  EXPECT_EQ(log->Write("CC", ec), 2u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(Read(path_), "CC");
  EXPECT_EQ(Read(path_ + ".1"), "AA");
}

TEST_F(RotatingLogTest, WritesFailAfterClose) {
  auto log = RotatingLog::Open(path_, 100);
  EXPECT_FALSE(log->Close());
  std::error_code ec;
  EXPECT_EQ(log->Write("x", ec), 0u);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace corvanel::logging
