#pragma once
// Test fixture: a migrated database file in a temporary folder and a store on
// it whose clock the test moves.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <string>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/store.h"
#include "env/system.h"

namespace corvanel::store::sqlite {

class StoreTest : public ::testing::Test {
 protected:
  static std::unique_ptr<db::DB> openMigrated(const db::TempDir& dir) {
    return db::OpenMigrated(dir / "corvanel.db");
  }

  // Runs SQL written by the test on the writer.
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::int64_t scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  std::string text(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getString(); }

  db::TempDir dir;
  std::unique_ptr<db::DB> database = openMigrated(dir);
  Time clock = parseTime("2025-03-09T12:00:00.000Z");
  Store store{database->Writer(), database->Reader(), [this] { return clock; }, env::SystemRandom};
};

}  // namespace corvanel::store::sqlite
