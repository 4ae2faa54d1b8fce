#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "backup/testing_test.h"

namespace corvanel::backup {
namespace {

using namespace testing;

template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class PublishExternalTest : public ::testing::Test {
 protected:
  PublishExternalTest() : local(site.tmp / "backups"), external(site.tmp / "pendrive/corvanel") {}

  // A local ZIP backup stamped `day` March 2026, 04:00 local time.
  std::string Local(int day) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = day;
    tm.tm_hour = 4;
    tm.tm_isdst = -1;
    auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    return BackupTo(site.database->Writer(), site.uploads, local, true, 0, [t] { return t; });
  }

  Site site;
  std::string local;
  std::string external;
};

TEST_F(PublishExternalTest, CopiesVerifiesAndKeepsTheNewest) {
  ::mode_t old = ::umask(0);
  WriteFile(site.uploads + "/foto.jpg", "jpeg");
  std::string first = Local(1), second = Local(2), third = Local(3);
  std::string copy1 = PublishExternal(first, external, 2);
  EXPECT_EQ(ModeOf(site.tmp / "pendrive"), 0700u);
  EXPECT_EQ(ModeOf(external), 0700u);
  WriteFile(external + "/.external-dead01.tmp", "half a copy");  // a copy that died half-way
  WriteFile(external + "/leia-me.txt", "do dono");
  std::string copy2 = PublishExternal(second, external, 2);
  std::string copy3 = PublishExternal(third, external, 2);
  ::umask(old);

  EXPECT_EQ(copy3, external + "/corvanel-backup-20260303-040000.zip");
  EXPECT_EQ(ReadFile(copy3), ReadFile(third));
  EXPECT_EQ(ModeOf(copy3), 0600u);
  EXPECT_EQ(Names(external), (std::vector<std::string>{"corvanel-backup-20260302-040000.zip",
                                                       "corvanel-backup-20260303-040000.zip", "leia-me.txt"}));
  EXPECT_TRUE(fs::exists(first));  // the local backups stay
  (void)copy1;
  (void)copy2;

  // Retention 0 removes nothing.
  PublishExternal(Local(4), external, 0);
  EXPECT_EQ(Names(external).size(), 4u);
}

TEST_F(PublishExternalTest, RefusesWhatIsNotASoundBackupZip) {
  std::string good = Local(1);
  const std::string dir = site.tmp / "outros";
  auto copyAs = [&](const std::string& name) {
    fs::create_directories(dir);
    fs::copy_file(good, dir + "/" + name, fs::copy_options::overwrite_existing);
    return dir + "/" + name;
  };
  struct Case {
    std::string source;
    std::string external;
    int keep;
    std::string error;
  };
  std::string damaged = copyAs("corvanel-backup-20260310-040000.zip");
  {
    std::string bytes = ReadFile(damaged);
    bytes[2000] = static_cast<char>(bytes[2000] ^ 0x55);  // inside the deflated database
    WriteFile(damaged, bytes);
  }
  std::string noDB = dir + "/corvanel-backup-20260311-040000.zip";
  MakeZip(noDB, {{"corvanel.db/", ""}, {"uploads/", ""}, {"uploads/corvanel.db", "x"}});
  std::string link = dir + "/corvanel-backup-20260312-040000.zip";
  fs::create_symlink(good, link);
  std::string upperLocal = local;
  for (char& c : upperLocal) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::vector<Case> cases = {
      {good, external, -1, "retenção externa inválida"},
      {copyAs("zev-backup-20260301-040000.zip"), external, 0, "cópia externa exige um ZIP de backup Corvanel"},
      {copyAs("corvanel-20260301-040000.db"), external, 0, "cópia externa exige um ZIP de backup Corvanel"},
      {copyAs("corvanel-backup-20261301-040000.zip"), external, 0, "cópia externa exige um ZIP de backup Corvanel"},
      {copyAs("corvanel-backup-20260301-040000-1.zip"), external, 0, "cópia externa exige um ZIP de backup Corvanel"},
      {good, upperLocal, 0, "destino externo deve ser diferente do backup local"},
      {good, local + "/", 0, "destino externo deve ser diferente do backup local"},
      {link, external, 0, "backup de origem não regular"},
      {noDB, external, 0, "ZIP sem banco Corvanel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { PublishExternal(c.source, c.external, c.keep); }), c.error) << c.source;
  }
  EXPECT_EQ(ErrorOf([&] { PublishExternal(damaged, external, 0); }).rfind("ZIP inválido: ", 0), 0u);
  EXPECT_FALSE(fs::exists(site.tmp / "pendrive"));  // nothing was written
}

TEST_F(PublishExternalTest, NeverReplacesAnExistingCopyAndLeavesNoTemporaryFile) {
  std::string source = Local(1);
  WriteFile(external + "/corvanel-backup-20260301-040000.zip", "older copy");

  EXPECT_EQ(ErrorOf([&] { PublishExternal(source, external, 0); }),
            "backup externo já existe: corvanel-backup-20260301-040000.zip");
  EXPECT_EQ(ReadFile(external + "/corvanel-backup-20260301-040000.zip"), "older copy");
  EXPECT_EQ(Names(external), std::vector<std::string>{"corvanel-backup-20260301-040000.zip"});

  std::stop_source stop;
  stop.request_stop();
  fs::remove(external + "/corvanel-backup-20260301-040000.zip");
  EXPECT_EQ(ErrorOf([&] { PublishExternal(Context{stop.get_token()}, source, external, 0); }), "context canceled");
  EXPECT_TRUE(Names(external).empty());
}

}  // namespace
}  // namespace corvanel::backup
