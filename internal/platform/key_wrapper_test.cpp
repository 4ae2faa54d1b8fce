#include "platform/key_wrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;

const std::string kKey(32, '\x5a');

class KeyWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/key-wrapper-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    data_ = root_ + "/data";
    fs::create_directory(data_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_, data_;
};

std::string KeyFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

mode_t FileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(KeyWrapperTest, WrapsUnderAPrivateMachineKeyAndOpensOnlyThere) {
  const KeyWrapper here(root_ + "/keys/a");
  const mode_t old = ::umask(0);
  const std::string wrapped = here.protect(kKey, data_);
  ::umask(old);

  ASSERT_EQ(wrapped.size(), 64u);
  EXPECT_EQ(wrapped.substr(0, 4), "CVK1");
  EXPECT_EQ(wrapped.find(kKey), std::string::npos);
  EXPECT_EQ(FileMode(root_ + "/keys/a"), 0700u);
  EXPECT_EQ(FileMode(root_ + "/keys/a/machine.key"), 0600u);
  EXPECT_EQ(fs::file_size(root_ + "/keys/a/machine.key"), 32u);
  EXPECT_EQ(here.unprotect(wrapped, data_), kKey);
  // A second wrap reuses the machine key, with a fresh nonce.
  const std::string machine = KeyFileBytes(root_ + "/keys/a/machine.key");
  const std::string again = here.protect(kKey, data_);
  EXPECT_NE(again, wrapped);
  EXPECT_EQ(KeyFileBytes(root_ + "/keys/a/machine.key"), machine);

  // Another machine: its own folder, no machine key; unwrapping never
  // creates one.
  const KeyWrapper there(root_ + "/keys/b");
  EXPECT_THROW(there.unprotect(wrapped, data_), std::runtime_error);
  EXPECT_FALSE(fs::exists(root_ + "/keys/b"));
  there.protect(std::string(32, '\x01'), data_);  // now it has a key of its own
  EXPECT_THROW(there.unprotect(wrapped, data_), std::runtime_error);

  for (std::size_t i : {0u, 5u, 20u, 63u}) {
    std::string bad = wrapped;
    bad[i] = static_cast<char>(bad[i] ^ 1);
    EXPECT_THROW(here.unprotect(bad, data_), std::runtime_error) << i;
  }
  EXPECT_THROW(here.unprotect(wrapped.substr(0, 63), data_), std::runtime_error);
  EXPECT_THROW(here.protect(kKey.substr(0, 31), data_), std::runtime_error);
}

TEST_F(KeyWrapperTest, RefusesAKeyFolderInsideTheDataFolder) {
  for (const std::string& folder : {data_, data_ + "/keys", data_ + "/./x/../keys", root_ + "/link/keys"}) {
    if (folder.starts_with(root_ + "/link") && !fs::exists(root_ + "/link"))
      fs::create_directory_symlink(data_, root_ + "/link");
    const KeyWrapper w(folder);
    EXPECT_THROW(w.protect(kKey, data_), std::runtime_error) << folder;
    EXPECT_FALSE(fs::exists(data_ + "/keys/machine.key")) << folder;
    EXPECT_FALSE(fs::exists(data_ + "/machine.key")) << folder;
  }
  // A sibling whose name merely starts like the data folder is apart.
  EXPECT_NO_THROW(KeyWrapper(data_ + "-keys").protect(kKey, data_));
}

TEST_F(KeyWrapperTest, RefusesAMachineKeyThatIsNotPrivateToTheAccount) {
  const std::string folder = root_ + "/keys";
  const KeyWrapper w(folder);
  const std::string wrapped = w.protect(kKey, data_);
  const std::string machine = folder + "/machine.key";
  const std::string saved = KeyFileBytes(machine);

  ::chmod(machine.c_str(), 0644);
  EXPECT_THROW(w.unprotect(wrapped, data_), std::runtime_error);
  EXPECT_THROW(w.protect(kKey, data_), std::runtime_error);
  ::chmod(machine.c_str(), 0600);

  fs::rename(machine, root_ + "/elsewhere.key");
  fs::create_symlink(root_ + "/elsewhere.key", machine);
  EXPECT_THROW(w.unprotect(wrapped, data_), std::runtime_error);
  fs::remove(machine);
  fs::rename(root_ + "/elsewhere.key", machine);
  EXPECT_EQ(w.unprotect(wrapped, data_), kKey);

  ::chmod(folder.c_str(), 0777);
  EXPECT_THROW(w.unprotect(wrapped, data_), std::runtime_error);
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(KeyFileBytes(machine), saved);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultKeyFolder, PrefersSystemdThenXDGThenHome) {
  struct Case {
    std::optional<std::string> state, xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"/var/lib/corvanel-keys", "/x", "/home/u", "/var/lib/corvanel-keys"},
      {"/var/lib/corvanel-keys:/var/lib/other", std::nullopt, std::nullopt, "/var/lib/corvanel-keys"},
      {std::nullopt, "/x/state", "/home/u", "/x/state/corvanel-keys"},
      {std::nullopt, "relative", "/home/u", "/home/u/.local/state/corvanel-keys"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/state/corvanel-keys"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv s("STATE_DIRECTORY", c.state), x("XDG_STATE_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(DefaultKeyFolder(), c.want) << c.want;
  }
}

}  // namespace
}  // namespace corvanel::platform
