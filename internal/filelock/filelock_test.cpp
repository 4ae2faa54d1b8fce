#include "filelock/filelock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace corvanel::filelock {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filelock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/corvanel.db.server.lock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WritePidFile(const std::string& text) { std::ofstream(path_ + ".pid") << text; }
  std::string ReadPidFile() {
    std::ifstream in(path_ + ".pid");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string path_;
};

// The id of a process that has ended and been reaped.
pid_t EndedPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(FileLockTest, SecondTryFailsAtOnceAndReleaseLetsItBeTakenAgain) {
  Release held = Try(path_);
  try {
    Try(path_);
    FAIL() << "second Try succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again) << e.what();
  }

  held();
  held();  // a second call does nothing
  EXPECT_TRUE(fs::exists(path_));  // the lock file stays; its presence means nothing
  Release again = Try(path_);
  EXPECT_THROW(Try(path_), std::system_error);
}

TEST_F(FileLockTest, DestroyingOrReassigningReleaseGivesTheLockBack) {
  { Release held = Try(path_); }
  Release moved;
  {
    Release held = Try(path_);
    moved = std::move(held);
  }
  EXPECT_THROW(Try(path_), std::system_error);  // the moved-to handle still holds it
  moved = Release();
  Release again = Try(path_);
}

TEST_F(FileLockTest, LockOfAnotherProcessIsRefusedUntilItEnds) {
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char ok = 'n';
    try {
      Release held = Try(path_);
      ok = 'y';
      (void)::write(toParent[1], &ok, 1);
      (void)::read(toChild[0], &ok, 1);  // hold until told to end
    } catch (...) {
      (void)::write(toParent[1], &ok, 1);
    }
    ::_exit(0);  // ends without releasing: the system drops the lock
  }
  char ok = 0;
  ASSERT_EQ(::read(toParent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  EXPECT_THROW(Try(path_), std::system_error);

  (void)::write(toChild[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  Release mine = Try(path_);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

TEST_F(FileLockTest, TryReportsAMissingFolder) {
  try {
    Try(dir_ + "/missing/x.lock");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST_F(FileLockTest, PidLockWritesItsIdAndRemovesTheFileOnRelease) {
  Release held = PidLock(path_);
  EXPECT_EQ(ReadPidFile(), std::to_string(::getpid()) + "\n");
  // The holder is this very process, which is alive: a second taker is refused.
  try {
    PidLock(path_);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), Errc::busy);
    EXPECT_STREQ(e.what(), "armazenamento ocupado");
  }
  held();
  EXPECT_FALSE(fs::exists(path_ + ".pid"));
  Release again = PidLock(path_);
}

TEST_F(FileLockTest, PidLockTakesOverTheFileOfAnEndedProcess) {
  WritePidFile(" " + std::to_string(EndedPid()) + "\n");
  Release held = PidLock(path_);
  EXPECT_EQ(ReadPidFile(), std::to_string(::getpid()) + "\n");
}

TEST_F(FileLockTest, PidLockRespectsFilesWithoutAUsableId) {
  for (std::string text : {"", "\n", "abc", "12x", "0\n", "-5\n", "99999999999999999999"}) {
    WritePidFile(text);
    try {
      PidLock(path_);
      ADD_FAILURE() << "taken over " << text;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), Errc::busy) << text;
    }
    EXPECT_TRUE(fs::exists(path_ + ".pid")) << text;
  }
}

TEST(Alive, TellsRunningFromEndedProcesses) {
  EXPECT_TRUE(Alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(Alive(1));  // init: running, possibly another user's
  EXPECT_FALSE(Alive(static_cast<std::uint32_t>(EndedPid())));
  EXPECT_FALSE(Alive(0));
  EXPECT_FALSE(Alive(0xFFFFFFFFu));  // would be a process group for kill()
}

}  // namespace
}  // namespace corvanel::filelock
