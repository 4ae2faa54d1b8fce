#include "db/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <regex>

#include "db/db.h"
#include "db/testing.h"

namespace corvanel::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::int64_t> versionsOf(const std::vector<Migration>& files) {
  std::vector<std::int64_t> out;
  for (const auto& m : files) out.push_back(m.version);
  return out;
}

std::vector<std::int64_t> recorded(Writer& w) {
  Conn c = w.Acquire();
  std::vector<std::int64_t> out;
  auto st = c.Prepare("SELECT version FROM schema_migrations ORDER BY version");
  while (st->executeStep()) out.push_back(st->getColumn(0).getInt64());
  return out;
}

bool tableExists(Writer& w, const char* name) { return w.Acquire()->tableExists(name); }

std::int64_t scalar(Writer& w, const std::string& sql) { return w.Acquire()->execAndGet(sql).getInt64(); }

TEST(Migrate, EmptyDatabaseReachesTheNewestVersionOnce) {
  TempDir dir;
  auto db = Open(dir / "corvanel.db");
  const auto all = versionsOf(EmbeddedMigrations());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), 1);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

  EXPECT_EQ(MigrateUpTo(db->Writer()), all);
  EXPECT_THAT(Pending(db->Writer()), IsEmpty());
  EXPECT_THAT(MigrateUpTo(db->Writer()), IsEmpty());
  EXPECT_EQ(recorded(db->Writer()), all);

  Conn c = db->Writer().Acquire();
  auto row = c.Prepare("SELECT name, applied_at FROM schema_migrations WHERE version = 1");
  ASSERT_TRUE(row->executeStep());
  EXPECT_EQ(row->getColumn(0).getString(), "migrations/0001_init.sql");
  EXPECT_TRUE(std::regex_match(row->getColumn(1).getString(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
      << row->getColumn(1).getString();
  EXPECT_EQ(c->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(c->execAndGet("PRAGMA foreign_keys").getInt(), 1);
}

TEST(Migrate, TargetStopsThereAndPendingListsTheRest) {
  TempDir dir;
  auto db = Open(dir / "corvanel.db");
  const auto all = versionsOf(EmbeddedMigrations());

  // Pending neither needs nor creates the bookkeeping table.
  EXPECT_EQ(Pending(db->Writer()), all);
  EXPECT_FALSE(tableExists(db->Writer(), "schema_migrations"));

  std::vector<std::int64_t> upTo20, after20;
  for (auto v : all) (v <= 20 ? upTo20 : after20).push_back(v);
  EXPECT_EQ(MigrateUpTo(db->Writer(), 20), upTo20);
  EXPECT_EQ(Pending(db->Writer()), after20);
  EXPECT_EQ(MigrateUpTo(db->Writer()), after20);
}

TEST(Migrate, FailingFileLeavesNoTraceAndKeepsEarlierVersions) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  const std::vector<Migration> files = {
      {3, "migrations/0003_never.sql", "CREATE TABLE c (x);"},
      {1, "migrations/0001_a.sql", "CREATE TABLE a (x);"},
      {2, "migrations/0002_bad.sql", "CREATE TABLE b (x); INSERT INTO nowhere VALUES (1);"},
  };
  try {
    MigrateUpTo(db->Writer(), 100, files);
    FAIL() << "no error";
  } catch (const MigrationError& e) {
    EXPECT_THAT(e.applied, ElementsAre(1));
    EXPECT_TRUE(std::string_view(e.what()).starts_with("migration migrations/0002_bad.sql: ")) << e.what();
  }
  EXPECT_THAT(recorded(db->Writer()), ElementsAre(1));
  EXPECT_TRUE(tableExists(db->Writer(), "a"));
  EXPECT_FALSE(tableExists(db->Writer(), "b"));
  EXPECT_FALSE(tableExists(db->Writer(), "c"));
  EXPECT_THAT(Pending(db->Writer(), files), ElementsAre(2, 3));
}

// Versions 15 and 49 run with foreign keys off; an orphan row left behind
// fails the migration and rolls it back, and foreign keys are on again.
TEST(Migrate, RebuildLeavingOrphansIsRolledBack) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  const std::vector<Migration> files = {
      {1, "migrations/0001_a.sql",
       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
       "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id));"},
      {15, "migrations/0015_orphan.sql", "INSERT INTO child VALUES (42);"},
  };
  try {
    MigrateUpTo(db->Writer(), 100, files);
    FAIL() << "no error";
  } catch (const MigrationError& e) {
    EXPECT_STREQ(e.what(), "migration migrations/0015_orphan.sql: foreign key violation after rebuilding users");
    EXPECT_THAT(e.applied, ElementsAre(1));
  }
  EXPECT_EQ(scalar(db->Writer(), "SELECT COUNT(*) FROM child"), 0);
  EXPECT_EQ(scalar(db->Writer(), "PRAGMA foreign_keys"), 1);

  // The same orphan outside the rebuild versions is refused by the foreign
  // keys themselves.
  const std::vector<Migration> plain = {files[0], {16, "migrations/0016_orphan.sql", "INSERT INTO child VALUES (42);"}};
  EXPECT_THROW(MigrateUpTo(db->Writer(), 100, plain), MigrationError);
}

// Every instant stored before version 5 is rewritten: those of the core
// tables, of tables and calls, and of the menu. An unreadable value or a null
// stays as it was.
TEST(Migrate, OlderInstantsAreRewrittenToMilliseconds) {
  TempDir dir;
  auto db = Open(dir / "corvanel.db");
  MigrateUpTo(db->Writer(), 4);
  db->Writer().Acquire().Exec(
      "INSERT INTO establishments (id, name, slug, created_at) VALUES "
      "(1, 'a', 'a', '2025-03-09 18:05:07'), (2, 'b', 'b', '2025-03-09T15:05:07.1234-03:00'), "
      "(3, 'c', 'c', 'unreadable');"
      "INSERT INTO users (id, establishment_id, name, email, password_hash, role, created_at) VALUES "
      "(1, 1, 'u', 'u@x', 'h', 'admin', '2025-03-09 18:05:07');"
      "INSERT INTO sessions (token_hash, user_id, csrf_token, expires_at, created_at) VALUES "
      "('s', 1, 'c', '2025-03-10 18:05:07.5', '2025-03-09 18:05:07');"
      "INSERT INTO tables (id, establishment_id, label, public_token, created_at) VALUES "
      "(1, 1, 'M1', 't', '2025-03-09 18:05:07');"
      "INSERT INTO calls (id, establishment_id, table_id, type, status, created_at, acknowledged_at, completed_at) "
      "VALUES (1, 1, 1, 'waiter', 'done', '2025-03-09 18:05:07', NULL, '2025-03-09T18:06:00+00:00');"
      "INSERT INTO menu_categories (id, establishment_id, name, created_at, updated_at) VALUES "
      "(1, 1, 'c', '2025-03-09 18:05:07', 'unreadable');"
      "INSERT INTO menu_items (id, establishment_id, category_id, name, price_cents, created_at, updated_at) VALUES "
      "(1, 1, 1, 'i', 1, '2025-03-09 18:05:07', '2025-03-09T18:05:07Z');");
  MigrateUpTo(db->Writer(), 5);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT group_concat(created_at, ',') FROM (SELECT created_at FROM establishments ORDER BY id)",
       "2025-03-09T18:05:07.000Z,2025-03-09T18:05:07.123Z,unreadable"},
      {"SELECT created_at FROM users", "2025-03-09T18:05:07.000Z"},
      {"SELECT created_at || ' ' || expires_at FROM sessions", "2025-03-09T18:05:07.000Z 2025-03-10T18:05:07.500Z"},
      {"SELECT created_at FROM tables", "2025-03-09T18:05:07.000Z"},
      {"SELECT created_at || ' ' || IFNULL(acknowledged_at, '-') || ' ' || completed_at FROM calls",
       "2025-03-09T18:05:07.000Z - 2025-03-09T18:06:00.000Z"},
      {"SELECT created_at || ' ' || updated_at FROM menu_categories", "2025-03-09T18:05:07.000Z unreadable"},
      {"SELECT created_at || ' ' || updated_at FROM menu_items", "2025-03-09T18:05:07.000Z 2025-03-09T18:05:07.000Z"},
  };
  Conn c = db->Writer().Acquire();
  for (const auto& [query, want] : cases) EXPECT_EQ(c->execAndGet(query).getString(), want) << query;
}

// The two rebuilds of users keep every row and column, admit the new roles,
// and leave the references from other tables working.
TEST(Migrate, UsersRebuildsKeepRowsAndReferences) {
  TempDir dir;
  auto db = Open(dir / "corvanel.db");
  MigrateUpTo(db->Writer(), 24);
  db->Writer().Acquire().Exec(
      "INSERT INTO establishments (id, name, slug) VALUES (1, 'Bar', 'bar');"
      "INSERT INTO users (id, establishment_id, name, email, password_hash, role, active, created_at, pin_hash, "
      "deleted_at) VALUES "
      "(7, 1, 'Ana', 'ana@x.com', 'h1', 'manager', 1, '2025-01-01T00:00:00.000Z', NULL, NULL),"
      "(8, 1, 'Beto', 'beto@x.com', 'h2', 'waiter', 0, '2025-01-02T00:00:00.000Z', 'p', '2025-02-01T00:00:00.000Z');"
      "INSERT INTO sessions (token_hash, user_id, csrf_token, expires_at) VALUES ('s', 7, 'c', '2099-01-01T00:00:00.000Z');"
      "INSERT INTO tv_device_sessions (token_hash, tv_token, user_id, expires_at) VALUES ('d', 't', 8, "
      "'2099-01-01T00:00:00.000Z');");
  auto dump = [&] {
    Conn c = db->Writer().Acquire();
    auto st = c.Prepare(
        "SELECT id || '|' || establishment_id || '|' || name || '|' || email || '|' || password_hash || '|' || role "
        "|| '|' || active || '|' || created_at || '|' || IFNULL(pin_hash, '-') || '|' || IFNULL(deleted_at, '-') "
        "FROM users ORDER BY id");
    std::vector<std::string> rows;
    while (st->executeStep()) rows.push_back(st->getColumn(0).getString());
    return rows;
  };
  const auto before = dump();
  MigrateUpTo(db->Writer());
  EXPECT_EQ(dump(), before);

  // Everybody signs in again.
  EXPECT_EQ(scalar(db->Writer(), "SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(scalar(db->Writer(), "SELECT COUNT(*) FROM tv_device_sessions"), 0);

  Conn c = db->Writer().Acquire();
  EXPECT_EQ(c->execAndGet("PRAGMA foreign_keys").getInt(), 1);
  c.Exec("INSERT INTO users (establishment_id, name, email, password_hash, role) VALUES (1, 'Caio', 'c@x.com', 'h', 'courier')");
  EXPECT_THROW(c.Exec("INSERT INTO users (establishment_id, name, email, password_hash, role) VALUES (1, 'D', 'd@x.com', 'h', 'chef')"),
               SQLite::Exception);
  EXPECT_THROW(c.Exec("INSERT INTO users (establishment_id, name, email, password_hash, role) VALUES (1, 'A', 'ANA@X.COM', 'h', 'admin')"),
               SQLite::Exception);
  c.Exec("INSERT INTO sessions (token_hash, user_id, csrf_token, expires_at) VALUES ('s2', 7, 'c', '2099-01-01T00:00:00.000Z')");
  EXPECT_THROW(c.Exec("INSERT INTO sessions (token_hash, user_id, csrf_token, expires_at) VALUES ('s3', 99, 'c', 'x')"),
               SQLite::Exception);
  c.Exec("DELETE FROM users WHERE id = 7");
  EXPECT_EQ(c->execAndGet("SELECT COUNT(*) FROM sessions").getInt(), 0);
  EXPECT_EQ(c->execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'users_establishment'").getInt(), 1);
}

}  // namespace
}  // namespace corvanel::db
