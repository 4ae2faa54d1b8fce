#include "maintenance.h"

#include <filesystem>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/migrate.h"
#include "test_support.h"

namespace corvanel::app {
namespace {

using testing::EnvGuard;
using testing::TempDir;
namespace fs = std::filesystem;

class UploadsCommandTest : public ::testing::Test {
 protected:
  EnvGuard env;
  TempDir dir;
  std::string dbPath, up;

  void SetUp() override {
    dbPath = dir.path() + "/data/corvanel.db";
    up = dir.path() + "/data/uploads";
    ::setenv("CORVANEL_DB", dbPath.c_str(), 1);
    {
      auto database = db::Open(dbPath);
      db::MigrateUpTo(database->Writer());
    }
    SQLite::Database d(dbPath, SQLite::OPEN_READWRITE);
    d.exec("INSERT INTO establishments(name, slug, logo_path, cover_path) VALUES('A', 'a', '1/logo.png', '')");
  }

  std::string Run(std::vector<std::string> args) {
    std::ostringstream out;
    UploadsCommand(args, out);
    return out.str();
  }
};

TEST_F(UploadsCommandTest, PreviewCountsAndPruneRemovesOnlyOrphans) {
  dir.Write("data/uploads/1/LOGO.png", "12345");      // referenced, other letter case
  dir.Write("data/uploads/1/orphan.jpg", "1234567");  // orphan
  dir.Write("data/uploads/x/notes.txt", "abc");       // orphan in a folder no path names
  EXPECT_EQ(Run({"prune", "-dry-run"}),
            "Uploads: verificados=3 referenciados=1 órfãos=2 bytes=10 simulação=true\n");
  EXPECT_TRUE(fs::exists(up + "/1/orphan.jpg"));
  EXPECT_EQ(Run({"prune"}), "Uploads: verificados=3 referenciados=1 órfãos=2 bytes=10 simulação=false\n");
  EXPECT_TRUE(fs::exists(up + "/1/LOGO.png"));
  EXPECT_FALSE(fs::exists(up + "/1/orphan.jpg"));
  EXPECT_FALSE(fs::exists(up + "/x/notes.txt"));
  EXPECT_TRUE(fs::is_directory(up + "/x"));
}

TEST_F(UploadsCommandTest, EmptyFolderIsCreatedAndBadInputRefused) {
  EXPECT_EQ(Run({"prune"}), "Uploads: verificados=0 referenciados=0 órfãos=0 bytes=0 simulação=false\n");
  EXPECT_TRUE(fs::is_directory(up));

  auto err = [&](std::vector<std::string> args) {
    try {
      Run(args);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(err({}), "uso: corvanel uploads prune -env corvanel.env [-dry-run]");
  EXPECT_EQ(err({"list"}), "uso: corvanel uploads prune -env corvanel.env [-dry-run]");
  EXPECT_EQ(err({"prune", "extra"}), "argumentos inesperados");

  std::string missing = dir.path() + "/none/corvanel.db";
  ::setenv("CORVANEL_DB", missing.c_str(), 1);
  EXPECT_NE(err({"prune"}), "");
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace corvanel::app
