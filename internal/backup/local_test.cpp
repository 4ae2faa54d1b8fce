/*
 * Exercises backups, retention, stamps, the integrity check and free-name choice against real
 * files in temporary folders. A fixed clock makes the names predictable, and most tests compare
 * the full listing of the destination, so a leftover or an extra removal shows up as well as a
 * missing file. Failures are checked by their exact message through ErrorOf. The retention and
 * stamp tests call the functions in detail directly, with tables of cases.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>

#include "backup/backup.h"
#include "backup/internal.h"
#include "backup/testing_test.h"
#include "env/system.h"
#include "spreadsheet/zip_times_test.h"

namespace corvanel::backup {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// 2026-03-05 17:04:09 local time.
std::chrono::system_clock::time_point At(int hour = 17, int minute = 4, int second = 9) {
  // tm counts years from 1900 and months from 0, so 2 is March. The -1 for daylight saving lets
  // mktime work it out for the local zone.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Each call returns the same instant, so repeated backups compete for one stamp.
Clock Fixed(std::chrono::system_clock::time_point t) {
  return [t] { return t; };
}

// Returns the message of what `f` throws, or a marker text when it throws nothing, so a missing
// error fails the comparison with a readable value.
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Backup files are private whatever the umask says.
class OpenUmask {
 public:
  // The mask belongs to the whole process, so the old one is kept and put back. With mask 0 no
  // permission bit is cleared by the system, and a private mode has to come from the code under
  // test.
  OpenUmask() : old_(::umask(0)) {}
  ~OpenUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(BackupTo, ZipHoldsDatabaseAndUploadsInWalkOrderAndIsPrivate) {
  OpenUmask umask0;
  Site site;
  // Written out of name order, so the listing below shows that the archive is sorted.
  WriteFile(site.uploads + "/b.jpg", "bbb");
  WriteFile(site.uploads + "/a/x.png", std::string(100000, 'x'));
  WriteFile(site.uploads + "/a/y/z.txt", "zzz");
  const std::string dest = site.tmp / "backups";

  std::string path = BackupTo(site.database->Writer(), site.uploads, dest, /*zip=*/true, 0, Fixed(At()));

  EXPECT_EQ(path, dest + "/corvanel-backup-20260305-170409.zip");
  auto entries = ReadZip(path);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Folders end in "/" and come before their contents. The archive is built inside the folder it
  // packs, so this list also shows that it does not contain itself.
  EXPECT_EQ(names, (std::vector<std::string>{"corvanel.db", "uploads/", "uploads/a/", "uploads/a/x.png",
                                             "uploads/a/y/", "uploads/a/y/z.txt", "uploads/b.jpg"}));
  for (const auto& e : entries) {
    EXPECT_EQ(e.opsys, ZIP_OPSYS_DOS) << e.name;
    EXPECT_EQ(e.attr, 0u) << e.name;
    // Folder entries hold no data, so the compression method is checked for files alone.
    if (e.name.back() != '/') {
      EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    }
  }
  // A ZIP stores each time twice, in the central directory and in the local header; both must be
  // cleared.
  const auto times = spreadsheet::testing::ReadEntryTimes(path);
  ASSERT_EQ(times.size(), entries.size());
  for (const auto& t : times) {
    EXPECT_EQ(t.central, 0u) << t.name << ": no date or time";
    EXPECT_EQ(t.local, 0u) << t.name;
  }
  // Indexes 3 and 6 are "uploads/a/x.png" and "uploads/b.jpg" in the list above.
  EXPECT_EQ(entries[3].content, std::string(100000, 'x'));
  EXPECT_EQ(entries[6].content, "bbb");

  // The first entry is written out and queried, which shows that the packed copy is a working
  // database.
  WriteFile(site.tmp / "copy.db", entries[0].content);
  EXPECT_EQ(EstablishmentName(site.tmp / "copy.db"), "Bar do Zé");

  EXPECT_EQ(ModeOf(dest), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Names(dest), std::vector<std::string>{"corvanel-backup-20260305-170409.zip"});  // no staging left
}

TEST(BackupTo, DatabaseFormTakesAStampFreeForBothNames) {
  OpenUmask umask0;
  Site site;
  WriteFile(site.uploads + "/m.jpg", "m");
  const std::string dest = site.tmp / "backups";
  auto& w = site.database->Writer();

  std::string first = BackupTo(w, site.uploads, dest, false, 0, Fixed(At()));
  std::string second = BackupTo(w, site.uploads, dest, false, 0, Fixed(At()));
  fs::create_directories(dest + "/uploads-20260305-170409-3");  // only the folder name is taken
  // Number 3 is free for the .db but not for the folder, so both move on to 4.
  std::string fourth = BackupTo(w, site.uploads, dest, false, 0, Fixed(At()));

  EXPECT_EQ(first, dest + "/corvanel-20260305-170409.db");
  EXPECT_EQ(second, dest + "/corvanel-20260305-170409-2.db");
  EXPECT_EQ(fourth, dest + "/corvanel-20260305-170409-4.db");
  EXPECT_EQ(ReadFile(dest + "/uploads-20260305-170409-4/m.jpg"), "m");
  EXPECT_EQ(EstablishmentName(fourth), "Bar do Zé");
  EXPECT_EQ(ModeOf(fourth), 0600u);
  EXPECT_EQ(ModeOf(dest + "/uploads-20260305-170409-4"), 0700u);
}

TEST(BackupTo, WithoutUploadsFolder) {
  Site site;
  const std::string dest = site.tmp / "backups";
  // No folder at all: a database-only backup, no media lock, no uploads- folder.
  BackupTo(site.database->Writer(), "", dest, false, 0, Fixed(At()));
  EXPECT_FALSE(fs::exists(site.uploads + ".media.lock"));
  // A configured folder that does not exist: the ZIP still has "uploads/".
  std::string zip = BackupTo(site.database->Writer(), site.uploads, dest, true, 0, Fixed(At()));
  auto entries = ReadZip(zip);
  // The two entries are the database and the empty uploads folder.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "uploads/");
  // Both backups use the plain stamp: the names of the two forms differ, so neither blocks the
  // other.
  EXPECT_EQ(Names(dest), (std::vector<std::string>{"corvanel-20260305-170409.db", "corvanel-backup-20260305-170409.zip"}));
}

TEST(BackupTo, RefusesBeforeWritingAnything) {
  Site site;
  WriteFile(site.uploads + "/ok.jpg", "ok");
  fs::create_symlink("/etc/passwd", site.uploads + "/link");
  auto& w = site.database->Writer();
  const std::string dest = site.tmp / "backups";

  // The retention value is checked before the destination is created, hence no folder afterwards.
  EXPECT_EQ(ErrorOf([&] { BackupTo(w, site.uploads, dest, true, -1, env::SystemNow); }), "retenção inválida");
  EXPECT_FALSE(fs::exists(dest));
  // The last path lies inside uploads only once its ".." is resolved.
  for (const std::string& inside : {site.uploads, site.uploads + "/sub", site.uploads + "/../uploads/x"}) {
    EXPECT_EQ(ErrorOf([&] { BackupTo(w, site.uploads, inside, true, 0, env::SystemNow); }),
              "o destino do backup deve ficar fora do diretório de uploads")
        << inside;
  }
  EXPECT_EQ(ErrorOf([&] { BackupTo(w, site.uploads, dest, true, 0, env::SystemNow); }),
            "arquivo não regular: " + site.uploads + "/link");
  // Unlike the refusals above, this one comes after the destination was made, so the folder exists
  // but is empty.
  EXPECT_TRUE(Names(dest).empty());  // the staging folder went too

  std::stop_source stop;
  stop.request_stop();
  // With the link gone, the stopped token is the one remaining reason to fail.
  fs::remove(site.uploads + "/link");
  EXPECT_EQ(ErrorOf([&] { BackupTo(Context{stop.get_token()}, w, site.uploads, dest, true, 0, env::SystemNow); }), "context canceled");
  EXPECT_TRUE(Names(dest).empty());
}

TEST(BackupTo, RetentionKeepsTheNewestAndSweepsLeftovers) {
  Site site;
  const std::string dest = site.tmp / "backups";
  // Three stamps that count for retention, one of them under the "zev-" prefix, and a
  // pre-migration file that does not.
  for (const char* old : {"corvanel-backup-20260101-040000.zip", "zev-backup-20260102-040000.zip",
                          "corvanel-20260103-040000.db", "pre-migration-20250101-000000.db"}) {
    WriteFile(dest + "/" + old, "old");
  }
  fs::create_directories(dest + "/uploads-20260103-040000");
  // A run that died half-way: its staging folder holds a whole ZIP that
  // must neither count nor stay.
  WriteFile(dest + "/.backup-dead01/backup.zip", "half");
  // A run still going holds its staging folder locked.
  WriteFile(dest + "/.backup-live01/corvanel.db", "live");
  // flock locks belong to the open descriptor, so this one conflicts with another open of the same
  // folder even within one process.
  int held = ::open((dest + "/.backup-live01").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // An encrypted upload copy left beside its ZIP, and one kept by the operator.
  WriteFile(dest + "/corvanel-backup-20260101-040000.zip.enc", "enc");
  WriteFile(dest + "/corvanel-backup-20251201-040000.zip.enc", "kept");

  // Keeping 2 leaves the new stamp and 20260103, whose .db and uploads folder count as one; the
  // ZIPs of 20260102 and 20260101 go.
  std::string made = BackupTo(site.database->Writer(), "", dest, true, 2, Fixed(At()));
  ::close(held);

  // The .enc file with a ZIP beside it is gone, while the one without a ZIP stays.
  EXPECT_EQ(Names(dest), (std::vector<std::string>{".backup-live01", "corvanel-20260103-040000.db",
                                                   "corvanel-backup-20251201-040000.zip.enc",
                                                   "corvanel-backup-20260305-170409.zip",
                                                   "pre-migration-20250101-000000.db", "uploads-20260103-040000"}));
  EXPECT_EQ(made, dest + "/corvanel-backup-20260305-170409.zip");
}

TEST(Prune, GroupsByStampAndOrdersSuffixes) {
  // `left` is the whole expected listing after pruning, so it covers what must stay and what must
  // go.
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    int keep;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      // A .db and its uploads folder are one backup; so are a ZIP and a .db of one stamp.
      {{"corvanel-20260101-000000.db", "corvanel-backup-20260102-000000.zip", "corvanel-20260102-000000.db"},
       {"uploads-20260101-000000"},
       1,
       {"corvanel-20260102-000000.db", "corvanel-backup-20260102-000000.zip"}},
      // -10 is newer than -9, which is newer than the plain stamp.
      {{"corvanel-backup-20260101-000000.zip", "corvanel-backup-20260101-000000-9.zip",
        "corvanel-backup-20260101-000000-10.zip"},
       {},
       2,
       {"corvanel-backup-20260101-000000-10.zip", "corvanel-backup-20260101-000000-9.zip"}},
      // Legacy names count; invalid stamps, other files and lone uploads folders do not.
      {{"zev-20260101-000000.db", "zev-backup-20260102-000000.zip", "corvanel-backup-20261301-000000.zip",
        "corvanel-backup-20260101-000000-1.zip", "corvanel-backup-20260101-000000-02.zip", "notes.txt",
        "corvanel-backup-20260230-000000.zip", "pre-migration-20200101-000000.db"},
       {"uploads-20250101-000000", "zev-backup-20200101-000000.zip"},
       1,
       {"corvanel-backup-20260101-000000-02.zip", "corvanel-backup-20260101-000000-1.zip",
        "corvanel-backup-20260230-000000.zip", "corvanel-backup-20261301-000000.zip", "notes.txt",
        "pre-migration-20200101-000000.db", "uploads-20250101-000000", "zev-backup-20200101-000000.zip",
        "zev-backup-20260102-000000.zip"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    db::TempDir tmp;
    const std::string dir = tmp.path().string();
    for (const auto& f : cases[i].files) WriteFile(dir + "/" + f, "x");
    // A file inside makes each folder non-empty, so removing one has to be recursive.
    for (const auto& f : cases[i].folders) WriteFile(dir + "/" + f + "/inner", "x");
    detail::prune(dir, cases[i].keep);
    EXPECT_EQ(Names(dir), cases[i].left) << "case " << i;
  }
  // Links are never followed nor removed.
  db::TempDir tmp;
  const std::string dir = tmp.path().string();
  WriteFile(dir + "/corvanel-backup-20260102-000000.zip", "x");
  // The link bears the older stamp. If it counted as a backup, keep 1 would remove it.
  fs::create_symlink(dir + "/corvanel-backup-20260102-000000.zip", dir + "/corvanel-backup-20260101-000000.zip");
  detail::prune(dir, 1);
  // Both the link and its target must still be there.
  EXPECT_EQ(Names(dir).size(), 2u);
}

TEST(Stamp, ValidStamps) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The pairs probe the limits: 29 February passes in 2024 and fails in 2025, hour 24 and second
  // 60 fail, and a suffix of twenty nines does not fit in 64 bits.
  for (const auto& c : std::vector<Case>{{"20260305-170409", true},
                                         {"20240229-235959", true},
                                         {"20260305-170409-2", true},
                                         {"20260305-170409-10", true},
                                         {"20250229-000000", false},
                                         {"20261301-000000", false},
                                         {"20260305-240000", false},
                                         {"20260305-170960", false},
                                         {"20260305-170409-1", false},
                                         {"20260305-170409-02", false},
                                         {"20260305-170409-", false},
                                         {"20260305-170409-+3", false},
                                         {"20260305-170409x", false},
                                         {"20260305-170409-99999999999999999999", false},
                                         {"2026030-170409", false}}) {
    EXPECT_EQ(detail::validStamp(c.text), c.valid) << c.text;
  }
  // Single-digit fields are padded with zeros, which keeps the stamp at 15 characters.
  EXPECT_EQ(detail::Stamp(At(4, 5, 6)), "20260305-040506");
}

TEST(IntegrityCheck, PassesAGoodCopyAndNamesTheFirstProblem) {
  Site site;
  site.Stop();
  EXPECT_NO_THROW(IntegrityCheck(site.dbPath));

  // Space, "#" and "?" have a meaning in a URI, and the check opens the database by URI, so the
  // name must be escaped to reach the right file.
  const std::string corrupt = site.tmp / "odd name #1?.db";
  MakeCorruptDatabase(corrupt);
  // The database opens here and the check itself reports the damage, hence the "integridade
  // inválida" prefix.
  EXPECT_EQ(ErrorOf([&] { IntegrityCheck(corrupt); }), "integridade inválida: row 8 missing from index ti");

  const std::string garbage = site.tmp / "garbage.db";
  WriteFile(garbage, std::string(8192, 'g'));
  // This content has no SQLite header, so the failure comes before any result row and carries the
  // other prefix.
  EXPECT_EQ(ErrorOf([&] { IntegrityCheck(garbage); }), "verificar integridade: file is not a database");
}

TEST(UniquePath, TakesTheFirstFreeName) {
  db::TempDir tmp;
  const std::string dir = tmp.path().string();
  // A free name is returned as it is, with no number.
  EXPECT_EQ(UniquePath(dir, "restore-prev-x", ""), dir + "/restore-prev-x");
  WriteFile(dir + "/a.db", "");
  fs::create_symlink(dir + "/missing", dir + "/a-2.db");  // a dangling link still takes the name
  // "a.db" and "a-2.db" are taken, so the number goes to 3 and stands before the extension.
  EXPECT_EQ(UniquePath(dir, "a", ".db"), dir + "/a-3.db");
}

}  // namespace
}  // namespace corvanel::backup
