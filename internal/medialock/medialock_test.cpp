#include "medialock/medialock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace corvanel::medialock {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class MediaLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/medialock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    uploads_ = dir_ + "/data/uploads";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The text of the Error that `f` throws.
  template <class F>
  static std::string ErrorOf(F f) {
    try {
      f();
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  }

  std::string dir_;
  std::string uploads_;
};

TEST_F(MediaLockTest, EmptyFolderTakesNoLock) {
  filelock::Release r = Acquire({}, "");
  r();
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(MediaLockTest, LockFileLiesBesideTheFolderWhoseParentIsCreated) {
  // A trailing slash or dot segments must not move the lock file inside.
  filelock::Release held = Acquire({}, uploads_ + "/./");
  EXPECT_TRUE(fs::exists(uploads_ + ".media.lock"));
  EXPECT_FALSE(fs::exists(uploads_));
  EXPECT_EQ(fs::status(dir_ + "/data").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_THROW(filelock::Try(uploads_ + ".media.lock"), std::system_error);
}

TEST_F(MediaLockTest, WaitsForTheHolderAndTakesTheLockOnceReleased) {
  fs::create_directories(dir_ + "/data");
  filelock::Release held = filelock::Try(uploads_ + ".media.lock");
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(60));
    held();
  });
  filelock::Release mine = Acquire({}, uploads_, std::chrono::seconds(10));
  releaser.join();
  EXPECT_THROW(filelock::Try(uploads_ + ".media.lock"), std::system_error);
}

TEST_F(MediaLockTest, WaitEndsWithTheLimitTheDeadlineOrAStop) {
  Acquire({}, uploads_);  // creates the parent folder
  filelock::Release held = filelock::Try(uploads_ + ".media.lock");

  EXPECT_EQ(ErrorOf([&] { Acquire({}, uploads_, milliseconds(80)); }),
            "aguardando backup ou alteração de mídia: context deadline exceeded");

  Context soon;
  soon.deadline = std::chrono::steady_clock::now() + milliseconds(80);
  try {
    Acquire(soon, uploads_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(60));
    stop.request_stop();
  });
  Context cancellable{stop.get_token()};
  try {
    Acquire(cancellable, uploads_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "aguardando backup ou alteração de mídia: context canceled");
    EXPECT_EQ(e.code(), std::errc::operation_canceled);
  }
  canceller.join();
}

TEST_F(MediaLockTest, PermissionFailureEndsAtOnce) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  fs::create_directories(dir_ + "/data");
  std::ofstream(uploads_ + ".media.lock").close();
  ::chmod((uploads_ + ".media.lock").c_str(), 0);
  try {
    Acquire({}, uploads_);  // the full 30 s limit: only a prompt failure keeps this test short
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "trava de mídia: open " + uploads_ + ".media.lock: Permission denied");
    EXPECT_EQ(e.code(), std::errc::permission_denied);
  }
}

}  // namespace
}  // namespace corvanel::medialock
