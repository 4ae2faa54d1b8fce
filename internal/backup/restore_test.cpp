/*
 * Restores real backups over a live database and uploads folder inside a temporary directory, then
 * checks the files, the printed line and the log. A test makes its backup while the database is
 * open, changes the live data so that old and new can be told apart, calls site.Stop() to close
 * the connections, and only then restores. Restores made through the fixture run at the fixed time
 * of At(), so the folder names they create can be written out with kStamp. Tests of refused or
 * undone restores compare the live state before and after.
 */
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "backup/envelope.h"
#include "backup/internal.h"
#include "backup/testing_test.h"
#include "config/config.h"
#include "config/flagset.h"
#include "config/paths.h"
#include "env/system.h"

namespace corvanel::backup {
namespace {

using namespace testing;

// 2026-03-05 17:04:09.120 local time.
std::chrono::system_clock::time_point At() {
  // std::tm counts years from 1900 and months from 0, so tm_mon 2 is March. The -1 in tm_isdst
  // lets mktime work out daylight saving itself. The 120 ms are added afterwards because time_t is
  // converted here as whole seconds.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 17;
  tm.tm_min = 4;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(120);
}
// The moment of At() as folder names spell it. The two must change together, or the rollback paths
// built from this no longer match.
const std::string kStamp = "20260305-170409";

// Turns a throw into its text so that a test can compare messages. A call that does not throw
// gives "(no error)", which matches none of the expected messages and so fails the test.
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The command runner's ownership lock, as the program takes it.
filelock::Release Own(const std::string& dbPath) { return filelock::Try(config::AbsPath(dbPath) + ".server.lock"); }

class RestoreTest : public ::testing::Test {
 protected:
  // `data` is built from `site`, so `site` must stay declared before it: members are initialised
  // in declaration order. cfg.UploadsDir is left unset here.
  RestoreTest() : data(site.tmp / "data") {
    cfg.DB = site.dbPath;
    WriteFile(site.uploads + "/foto.jpg", "foto de antes");
  }

  // Needs the open database, so call it before site.Stop(), which resets the pointer used here.
  std::string ZipBackup() { return BackupTo(site.database->Writer(), site.uploads, site.tmp / "backups", true, 0, env::SystemNow); }

  // Restores `source` and returns what the command printed.
  std::string Restore(const std::string& source, const std::string& uploadsArg = "", RestoreHooks hooks = {}) {
    std::ostringstream out;
    RestoreBackup(source, uploadsArg, At(), cfg, Own, out, hooks);
    return out.str();
  }

  // The live state that a refused or undone restore must leave as it was.
  struct Live {
    std::string db;
    std::map<std::string, std::string> uploads;
    std::vector<std::string> names;
    bool operator==(const Live&) const = default;
  };
  // (Lock files stay after their first use and are left out.)
  Live Snapshot() {
    std::vector<std::string> names;
    for (auto& n : Names(data)) {
      // The size check comes first because n.size() - 5 would wrap around for a shorter name.
      // "corvanel.db.server.lock" is dropped, "corvanel.db" is kept.
      if (n.size() < 5 || n.compare(n.size() - 5, 5, ".lock") != 0) names.push_back(n);
    }
    // The database is compared byte by byte, so take a snapshot after site.Stop(): closing the
    // last connection can still write WAL content into the file. The names reveal a leftover
    // rollback folder or log.
    return {ReadFile(site.dbPath), Tree(site.uploads), names};
  }

  Site site;
  std::string data;
  config::Config cfg;
};

TEST_F(RestoreTest, RoundTripGivesTheSeededContentBackAndKeepsThePrevious) {
  std::string zip = ZipBackup();
  site.Rename("Nome alterado");
  WriteFile(site.uploads + "/foto.jpg", "foto de depois");
  WriteFile(site.uploads + "/nova/outra.png", "nova");
  site.Stop();

  std::string printed = Restore(zip);

  const std::string rollback = data + "/restore-prev-" + kStamp;
  EXPECT_EQ(printed, "Backup restaurado. Banco anterior: " + rollback + "\n");
  EXPECT_EQ(EstablishmentName(site.dbPath), "Bar do Zé");
  EXPECT_EQ(Tree(site.uploads), (std::map<std::string, std::string>{{"foto.jpg", "foto de antes"}}));
  EXPECT_EQ(ModeOf(site.dbPath), 0600u);
  // SQLite looks for these files beside the database when it opens it, so those of the replaced
  // database must not be left next to the restored one.
  EXPECT_FALSE(fs::exists(site.dbPath + "-wal"));
  EXPECT_FALSE(fs::exists(site.dbPath + "-shm"));
  // The previous files are kept aside.
  EXPECT_EQ(ModeOf(rollback), 0700u);
  EXPECT_EQ(EstablishmentName(rollback + "/corvanel.db"), "Nome alterado");
  EXPECT_EQ(Tree(site.uploads + ".restore-prev-" + kStamp),
            (std::map<std::string, std::string>{
                {"foto.jpg", "foto de depois"}, {"nova/", ""}, {"nova/outra.png", "nova"}}));
  std::string log = ReadFile(data + "/restore.log");
  // The log time is UTC while At() is local, so date, hour and minute are matched only by shape.
  // Seconds do not depend on the zone: 9 s and 120 ms must appear as 09.12, without the trailing
  // zero.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:09\.12Z origem=")" + zip +
                                               R"(" anterior=")" + rollback + "\"\n")))
      << log;
  EXPECT_EQ(ModeOf(data + "/restore.log"), 0600u);

  // A second restore in the same second keeps its own rollback folder.
  printed = Restore(zip);
  EXPECT_EQ(printed, "Backup restaurado. Banco anterior: " + rollback + "-2\n");
  // The second rollback holds what the first restore had put in place, hence the seeded name and
  // not "Nome alterado".
  EXPECT_EQ(EstablishmentName(rollback + "-2/corvanel.db"), "Bar do Zé");
  EXPECT_TRUE(fs::exists(site.uploads + ".restore-prev-" + kStamp + "-2"));
  log = ReadFile(data + "/restore.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  // rfind with position 0 tests only the start of the name, so this finds leftover work folders
  // but lets "restore-prev-" folders pass.
  for (const auto& name : Names(data)) EXPECT_NE(name.rfind(".restore-", 0), 0u) << name;
}

TEST_F(RestoreTest, BareDatabaseReplacesTheUploadsOnlyWhenGiven) {
  const std::string dest = site.tmp / "backups";
  std::string dbCopy = BackupTo(site.database->Writer(), site.uploads, dest, false, 0, env::SystemNow);
  // Skips nine characters of the file name and takes the next fifteen, the length of a stamp such
  // as 20260305-170409. The copied uploads folder carries the same stamp as the database copy.
  const std::string copiedUploads = dest + "/uploads-" + detail::BaseName(dbCopy).substr(9, 15);
  site.Rename("Outro");
  WriteFile(site.uploads + "/foto.jpg", "trocada");
  site.Stop();

  Restore(dbCopy);
  EXPECT_EQ(EstablishmentName(site.dbPath), "Bar do Zé");
  EXPECT_EQ(ReadFile(site.uploads + "/foto.jpg"), "trocada");

  Restore(dbCopy, copiedUploads);
  EXPECT_EQ(ReadFile(site.uploads + "/foto.jpg"), "foto de antes");

  // The upper-case extension must still count as a ZIP. This archive holds no uploads at all, so
  // the refusal comes from giving uploads-dir with a ZIP, not from what is inside it.
  std::string zip = site.tmp / "outro.ZIP";
  MakeZip(zip, {{"corvanel.db", ReadFile(dbCopy)}});
  EXPECT_EQ(ErrorOf([&] { Restore(zip, copiedUploads); }), "o ZIP já contém os uploads; não informe uploads-dir");
}

TEST_F(RestoreTest, LegacyZipWithoutUploadsLeavesTheLiveUploads) {
  std::string dbCopy = BackupTo(site.database->Writer(), "", site.tmp / "backups", false, 0, env::SystemNow);
  site.Rename("Outro");
  site.Stop();
  std::string zip = site.tmp / "zev-backup-20200101-000000.zip";
  // The archive names its database zev.db, which must be accepted in place of corvanel.db.
  MakeZip(zip, {{"zev.db", ReadFile(dbCopy)}});

  Restore(zip);
  EXPECT_EQ(EstablishmentName(site.dbPath), "Bar do Zé");
  EXPECT_EQ(Tree(site.uploads), (std::map<std::string, std::string>{{"foto.jpg", "foto de antes"}}));
  EXPECT_FALSE(fs::exists(site.uploads + ".restore-prev-" + kStamp));
}

TEST_F(RestoreTest, InjectedFailurePutsEverythingBack) {
  std::string zip = ZipBackup();
  site.Rename("Nome alterado");
  WriteFile(site.uploads + "/nova.jpg", "nova");
  site.Stop();
  const Live before = Snapshot();

  // Fails the restore at one step after another on the same site. Each round starts from the state
  // the previous undo left, so an incomplete undo would also show up in later rounds.
  for (const char* step : {"move database", "copy database", "move uploads", "copy uploads"}) {
    RestoreHooks hooks{[&](std::string_view at) {
      if (at == step) throw std::runtime_error("falha injetada");
    }};
    EXPECT_EQ(ErrorOf([&] { Restore(zip, "", hooks); }), "falha injetada") << step;
    EXPECT_TRUE(Snapshot() == before) << step;
    EXPECT_EQ(EstablishmentName(site.dbPath), "Nome alterado") << step;
  }
}

TEST_F(RestoreTest, RollbackThatFailsSaysWhereThePreviousFilesAre) {
  std::string zip = ZipBackup();
  site.Stop();
  RestoreHooks hooks{[&](std::string_view at) {
    if (at != "copy database") return;
    // WriteFile creates missing parent folders, so this turns the database's own path into a
    // non-empty folder. It works only at this step, when the old file has already been moved away.
    WriteFile(site.dbPath + "/in-the-way", "x");  // the old file cannot go back
    throw std::runtime_error("falha injetada");
  }};

  std::string error = ErrorOf([&] { Restore(zip, "", hooks); });

  const std::string rollback = data + "/restore-prev-" + kStamp;
  // Only the start of the message is compared, because what follows the database path is the
  // reason for the failed move, which is left open here.
  EXPECT_EQ(error.rfind("falha injetada; restauração não desfeita por completo, arquivos anteriores em " + rollback +
                            ": " + site.dbPath + ": ",
                        0),
            0u)
      << error;
  EXPECT_EQ(EstablishmentName(rollback + "/corvanel.db"), "Bar do Zé");
}

TEST_F(RestoreTest, UnwritableLogIsOnlyAWarning) {
  std::string zip = ZipBackup();
  site.Rename("Outro");
  site.Stop();
  // A folder at the log's path makes it impossible to open the log as a file. The restore must
  // still succeed and print exactly its usual line.
  fs::create_directories(data + "/restore.log");

  EXPECT_EQ(Restore(zip), "Backup restaurado. Banco anterior: " + data + "/restore-prev-" + kStamp + "\n");
  EXPECT_EQ(EstablishmentName(site.dbPath), "Bar do Zé");
}

// Derives the 32-byte key with a single PBKDF2 round to keep the test fast. `salt` must point to
// at least 16 bytes.
std::array<std::uint8_t, 32> CheapKey(const std::string& pass, const std::uint8_t* salt) {
  std::array<std::uint8_t, 32> key{};
  PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, 16, 1, EVP_sha256(), 32, key.data());
  return key;
}

TEST_F(RestoreTest, RefusesUnsafeOrBadBackupsAndTouchesNothing) {
  const std::string good = ReadFile(BackupTo(site.database->Writer(), "", site.tmp / "backups", false, 0, env::SystemNow));
  std::string zip = ZipBackup();
  site.Stop();
  // The archives are built outside `data`, so making them cannot change what Snapshot() compares.
  const std::string dir = site.tmp / "in";
  // The Unix mode sits in the upper 16 bits of the attributes: S_IFLNK | 0777 is 0xA1FF and
  // becomes 0xA1FF0000. The cast precedes the shift so that it is done unsigned.
  const zip_uint32_t link = static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16;
  const zip_uint32_t fifo = static_cast<zip_uint32_t>(S_IFIFO | 0644) << 16;
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  // Where a case includes the good database, only the other entry can cause the refusal. The 8192
  // bytes of "n" have a valid entry name and fail only once SQLite reads them.
  const std::vector<Case> cases = {
      {"climb", {{"corvanel.db", good}, {"../x", "x"}}, "entrada ZIP inválida: ../x"},
      {"climb-inside", {{"corvanel.db", good}, {"uploads/../../x", "x"}}, "entrada ZIP inválida: uploads/../../x"},
      {"absolute", {{"corvanel.db", good}, {"/etc/cron.d/x", "x"}}, "entrada ZIP inválida: /etc/cron.d/x"},
      {"drive", {{"C:corvanel.db", good}}, "entrada ZIP inválida: C:corvanel.db"},
      {"backslash", {{"corvanel.db", good}, {"uploads\\x", "x"}}, "entrada ZIP inválida: uploads\\x"},
      {"symlink",
       {{"corvanel.db", good}, {"uploads/", ""}, {"uploads/evil", "/etc/passwd", ZIP_OPSYS_UNIX, link}},
       "entrada ZIP inválida: uploads/evil"},
      {"outside", {{"corvanel.db", good}, {"notes.txt", "x"}}, "entrada ZIP inválida: notes.txt"},
      {"unclean", {{"corvanel.db", good}, {"uploads//x", "x"}}, "entrada ZIP inválida: uploads//x"},
      {"db-folder", {{"corvanel.db/", ""}}, "entrada ZIP inválida: corvanel.db/"},
      {"both-names", {{"corvanel.db", good}, {"zev.db", good}}, "entrada ZIP duplicada: zev.db"},
      {"fifo", {{"corvanel.db", good}, {"uploads/f", "", ZIP_OPSYS_UNIX, fifo}}, "entrada ZIP não regular: uploads/f"},
      {"no-db", {{"uploads/", ""}, {"uploads/a.jpg", "a"}}, "ZIP sem corvanel.db"},
      {"not-a-db", {{"corvanel.db", std::string(8192, 'n')}}, "verificar integridade: file is not a database"},
  };
  const Live before = Snapshot();
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name + ".zip";
    MakeZip(path, c.entries);
    EXPECT_EQ(ErrorOf([&] { Restore(path); }), c.error) << c.name;
    EXPECT_TRUE(Snapshot() == before) << c.name;
  }

  // A database that fails its integrity check.
  const std::string corrupt = dir + "/corrupt.db";
  MakeCorruptDatabase(corrupt);
  EXPECT_EQ(ErrorOf([&] { Restore(corrupt); }), "integridade inválida: row 8 missing from index ti");
  // An encrypted backup must be decrypted first.
  const std::string sealed = zip + ".enc";
  {
    std::istringstream in(ReadFile(zip));
    std::ostringstream out;
    EncryptWith(in, out, "senha do backup 123", CheapKey);
    WriteFile(sealed, out.str());
  }
  // With its .enc ending the file is handled as a bare database, so SQLite's complaint is expected
  // and not a ZIP error.
  EXPECT_EQ(ErrorOf([&] { Restore(sealed); }), "verificar integridade: file is not a database");
  EXPECT_TRUE(Snapshot() == before);
}

TEST_F(RestoreTest, KeepsAwayFromARunningServer) {
  std::string zip = ZipBackup();
  site.Rename("Nome atual");
  // Moves the rename out of the WAL into the main file, so that the bytes read next can be
  // compared again after site.Stop().
  site.database->Writer().Acquire().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string dbBefore = ReadFile(site.dbPath);

  // The server holds the ownership lock.
  {
    // The lock has to be gone at the end of this block, otherwise the next restore would stop at
    // the same "lock " error and never reach the database check.
    filelock::Release held = Own(site.dbPath);
    EXPECT_EQ(ErrorOf([&] { Restore(zip); }).rfind("lock ", 0), 0u);
  }
  // Something holds the database's write lock.
  {
    db::Conn conn = site.database->Writer().Acquire();
    db::Tx tx(conn);
    EXPECT_EQ(ErrorOf([&] { Restore(zip); }),
              "o servidor Corvanel está em execução; pare o serviço antes de restaurar (corvanel service stop): "
              "database is locked");
  }
  site.Stop();
  EXPECT_EQ(ReadFile(site.dbPath), dbBefore);
  EXPECT_EQ(Tree(site.uploads), (std::map<std::string, std::string>{{"foto.jpg", "foto de antes"}}));
  for (const auto& name : Names(data)) EXPECT_EQ(name.find("restore"), std::string::npos) << name;

  // The uploads folder is moved aside during a restore, and here that would take the database
  // along. The server is stopped by now, so no lock can cause this refusal.
  cfg.UploadsDir = data;
  EXPECT_EQ(ErrorOf([&] { Restore(zip); }), "o diretório de uploads não pode conter o banco");
}

TEST_F(RestoreTest, WhereNoDatabaseExistedNoRollbackFolderStays) {
  std::string zip = ZipBackup();
  site.Stop();
  cfg.DB = site.tmp / "novo/corvanel.db";
  const std::string dir = site.tmp / "novo";
  fs::create_directories(dir + "/.restore-dead01");  // left by a restore that died

  // Nothing was set aside: neither the message nor the log names a folder.
  EXPECT_EQ(Restore(zip), "Backup restaurado. Não havia banco anterior.\n");
  EXPECT_TRUE(std::regex_match(ReadFile(dir + "/restore.log"),
                               std::regex(R"(\S+ origem=")" + zip + R"(" anterior=""\n)")))
      << ReadFile(dir + "/restore.log");
  EXPECT_EQ(EstablishmentName(dir + "/corvanel.db"), "Bar do Zé");
  EXPECT_EQ(ReadFile(dir + "/uploads/foto.jpg"), "foto de antes");
  // The exact list also proves that the dead restore's .restore-dead01 folder was cleared away and
  // that no restore-prev folder remains. Lock files are expected to stay.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"corvanel.db", "corvanel.db.server.lock", "restore.log", "uploads",
                                                  "uploads.media.lock"}));
}

TEST_F(RestoreTest, CommandTakesOptionsThenOneOrTwoPaths) {
  // Renamed before the backup too, so that the final check can tell the restored name from both
  // the seeded one and "Mais um".
  site.Rename("Outro");
  std::string zip = ZipBackup();
  site.Rename("Mais um");
  site.Stop();
  const std::string usage = "uso: corvanel restore <backup.db|backup.zip> [uploads-dir]";
  EXPECT_EQ(ErrorOf([&] { RestoreCommand({"-db", site.dbPath}, env::SystemNow(), Own); }), usage);
  EXPECT_EQ(ErrorOf([&] { RestoreCommand({"-db", site.dbPath, "--", "a", "b", "c"}, env::SystemNow(), Own); }), usage);
  EXPECT_THROW(RestoreCommand({"-nope", zip}, env::SystemNow(), Own), config::FlagError);

  RestoreCommand({"-db", site.dbPath, "-uploads", site.uploads, "--", zip}, env::SystemNow(), Own);
  EXPECT_EQ(EstablishmentName(site.dbPath), "Outro");
}

}  // namespace
}  // namespace corvanel::backup
