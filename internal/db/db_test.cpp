#include "db/db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/read_deadline.h"
#include "db/testing.h"

namespace corvanel::db {
namespace {

namespace fs = std::filesystem;

std::string pragma(Conn& conn, const char* name) {
  return conn->execAndGet(std::string("PRAGMA ") + name).getString();
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Adds one to the single row of `counter`, read then written.
void increment(Conn& w) {
  auto read = w.Prepare("SELECT n FROM counter");
  read->executeStep();
  std::int64_t n = read->getColumn(0).getInt64();
  auto write = w.Prepare("UPDATE counter SET n = ?");
  write->bind(1, n + 1);
  write->exec();
}

std::int64_t count(Conn& conn, const char* table) {
  return conn->execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt64();
}

TEST(DbOpen, ConnectionsHaveTheirSettingsAndFilesAreOwnerOnly) {
  TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / "corvanel.db";
  auto db = Open(file.string());

  Conn w = db->Writer().Acquire();
  EXPECT_EQ(pragma(w, "journal_mode"), "wal");
  EXPECT_EQ(pragma(w, "foreign_keys"), "1");
  EXPECT_EQ(pragma(w, "busy_timeout"), "5000");
  EXPECT_EQ(pragma(w, "synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragma(w, "query_only"), "0");
  EXPECT_EQ(pragma(w, "secure_delete"), "2");  // FAST: erased data is overwritten
  w.Exec("CREATE TABLE t (x)");

  Conn r = db->Reader().Acquire();
  EXPECT_EQ(pragma(r, "journal_mode"), "wal");
  EXPECT_EQ(pragma(r, "foreign_keys"), "1");
  EXPECT_EQ(pragma(r, "busy_timeout"), "5000");
  EXPECT_EQ(pragma(r, "synchronous"), "1");
  EXPECT_EQ(pragma(r, "query_only"), "1");

  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.string() + "-wal"), 0600u);
}

TEST(DbOpen, RelativePathResolvesAgainstTheWorkingDirectory) {
  TempDir dir;
  const fs::path rel = fs::relative(dir.path() / "data" / "corvanel.db", fs::current_path());
  ASSERT_TRUE(rel.is_relative());
  auto db = Open(rel.string());
  EXPECT_TRUE(fs::path(db->Path()).is_absolute());
  EXPECT_EQ(fs::weakly_canonical(db->Path()), fs::weakly_canonical(dir.path() / "data" / "corvanel.db"));
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "corvanel.db"));
}

// URI syntax in a file name is never interpreted: the file is the one named.
TEST(DbOpen, NamesWithUriCharactersOpenThatFile) {
  TempDir dir;
  const std::string name = "x?mode=memory#y%41.db";
  {
    auto db = Open(dir / name);
    db->Writer().Acquire().Exec("CREATE TABLE t (x)");
  }
  EXPECT_TRUE(fs::exists(dir.path() / name));
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST(DbOpen, FailuresNameTheirStep) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder.db");
  std::ofstream(dir.path() / "junk.db") << std::string(4096, 'j');

  for (const char* name : {"folder.db", "junk.db"}) {
    try {
      Open(dir / name);
      ADD_FAILURE() << name << " opened";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("open writer: ")) << e.what();
    }
  }
}

TEST(DbPools, ReaderRefusesWritesAndWriterAccepts) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  db->Writer().Acquire().Exec("CREATE TABLE t (x)");

  Conn r = db->Reader().Acquire();
  EXPECT_THROW(r.Exec("INSERT INTO t VALUES (1)"), SQLite::Exception);
  db->Writer().Transaction([](Conn& w) { w.Exec("INSERT INTO t VALUES (1)"); });
  EXPECT_EQ(count(r, "t"), 1);
}

TEST(DbWriter, TransactionRollsBackWhenItsBodyThrows) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  db->Writer().Acquire().Exec("CREATE TABLE t (x)");

  EXPECT_THROW(db->Writer().Transaction([](Conn& w) {
    w.Exec("INSERT INTO t VALUES (1)");
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  // A statement failing inside the body rolls back what came before it too.
  EXPECT_THROW(db->Writer().Transaction([](Conn& w) {
    w.Exec("INSERT INTO t VALUES (2)");
    w.Exec("INSERT INTO missing VALUES (3)");
  }),
               SQLite::Exception);

  int n = db->Writer().Transaction([](Conn& w) {
    w.Exec("INSERT INTO t VALUES (4)");
    return static_cast<int>(count(w, "t"));
  });
  EXPECT_EQ(n, 1);
}

// The writer's commit count moves with every commit and with nothing else,
// and replacing SQLite's own hook kept its checkpoints: the log does not
// grow without end.
TEST(DbWriter, CommitsCountCommittedWritesAndTheLogIsStillCheckpointed) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  db->Writer().Acquire().Exec("CREATE TABLE t (x)");
  const std::uint64_t start = db->Writer().Commits();

  db->Writer().Transaction([](Conn& w) { w.Exec("INSERT INTO t VALUES (1)"); });
  db->Writer().Acquire().Exec("INSERT INTO t VALUES (2)");
  db->Writer().Grouped([](Conn& w) { w.Exec("INSERT INTO t VALUES (3)"); });
  EXPECT_EQ(db->Writer().Commits(), start + 3);

  EXPECT_THROW(db->Writer().Transaction([](Conn& w) {
    w.Exec("INSERT INTO t VALUES (4)");
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  Conn r = db->Reader().Acquire();
  EXPECT_EQ(count(r, "t"), 3);
  EXPECT_EQ(db->Writer().Commits(), start + 3);  // neither the rollback nor a read counts

  // 3000 commits of a page each: with the checkpoints the log stays near
  // 1000 pages (4 MiB), without them it would hold every one.
  const std::string blob(3000, 'x');
  for (int i = 0; i < 3000; ++i) {
    db->Writer().Transaction([&](Conn& w) {
      auto st = w.Prepare("INSERT INTO t VALUES (?)");
      st->bind(1, blob);
      st->exec();
    });
  }
  EXPECT_EQ(db->Writer().Commits(), start + 3003);
  EXPECT_LT(fs::file_size(dir / "t.db-wal"), std::uintmax_t{6} << 20);
}

// Read-then-write transactions from many threads on the one writer: none may
// see another's uncommitted state or lose its update.
TEST(DbWriter, ConcurrentTransactionsRunOneAfterTheOther) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  db->Writer().Acquire().Exec("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)");

  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        db->Writer().Transaction([](Conn& w) { increment(w); });
      }
    });
  }
  for (auto& t : threads) t.join();
  Conn r = db->Reader().Acquire();
  EXPECT_EQ(r->execAndGet("SELECT n FROM counter").getInt64(), kThreads * kEach);
}

// Grouped writes from many threads: every increment lands, each caller gets
// its own result, and a member that fails (by a thrown error or a failing
// statement) leaves only its own work out while the others commit.
TEST(DbWriter, GroupedWritesCommitTogetherAndFailAlone) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  db->Writer().Acquire().Exec(
      "CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0); CREATE TABLE log (who INTEGER)");

  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> failures{0}, wrongResults{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        const bool fail = j % 10 == 3;
        try {
          std::int64_t who = db->Writer().Grouped([&](Conn& w) {
            auto log = w.Prepare("INSERT INTO log VALUES (?)");
            log->bind(1, i * 1000 + j);
            log->exec();
            if (fail && i % 2 == 0) throw std::runtime_error("refused");
            if (fail) w.Exec("INSERT INTO missing VALUES (1)");
            increment(w);
            return static_cast<std::int64_t>(i * 1000 + j);
          });
          if (who != i * 1000 + j) ++wrongResults;
        } catch (const std::runtime_error&) {
          // SQLite::Exception derives from std::runtime_error too.
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  const int failing = kThreads * (kEach / 10);
  EXPECT_EQ(failures.load(), failing);
  EXPECT_EQ(wrongResults.load(), 0);
  Conn r = db->Reader().Acquire();
  EXPECT_EQ(r->execAndGet("SELECT n FROM counter").getInt64(), kThreads * kEach - failing);
  // The log rows of the failed members were rolled back with them.
  EXPECT_EQ(count(r, "log"), kThreads * kEach - failing);
  // The writer is free again, outside any transaction.
  db->Writer().Transaction([](Conn& w) { w.Exec("INSERT INTO log VALUES (-1)"); });
  EXPECT_EQ(count(r, "log"), kThreads * kEach - failing + 1);
}

// A failed COMMIT fails every member of the group: none may report success
// for work that was not stored.
TEST(DbWriter, GroupedWriteReportsAFailedCommit) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  db->Writer().Acquire().Exec(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY); "
      "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  // A deferred foreign key is checked at COMMIT: the group's commit fails.
  EXPECT_THROW(db->Writer().Grouped([](Conn& w) { w.Exec("INSERT INTO child VALUES (7)"); }), SQLite::Exception);
  Conn r = db->Reader().Acquire();
  EXPECT_EQ(count(r, "child"), 0);
  db->Writer().Grouped([](Conn& w) { w.Exec("INSERT INTO parent VALUES (7); INSERT INTO child VALUES (7)"); });
  EXPECT_EQ(count(r, "child"), 1);
}

// In WAL mode a reader in the middle of a query neither blocks the writer's
// commit nor sees it; its next query does.
TEST(DbReader, OpenReadDoesNotBlockTheWriter) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  db->Writer().Acquire().Exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)");

  Conn r = db->Reader().Acquire();
  {
    auto rows = r.Prepare("SELECT x FROM t");
    ASSERT_TRUE(rows->executeStep());  // the read snapshot is now open
    db->Writer().Transaction([](Conn& w) { w.Exec("INSERT INTO t VALUES (3)"); });
    int seen = 1;
    while (rows->executeStep()) ++seen;
    EXPECT_EQ(seen, 2);
  }
  EXPECT_EQ(count(r, "t"), 3);
}

// A read limit interrupts a long statement of this thread on a reader; the
// connection stays usable, the writer and other threads are not limited, and
// the limit ends with its scope.
TEST(DbReader, ReadDeadlineInterruptsLongReadsOfItsThread) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  constexpr const char* kLong =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000) SELECT count(*) FROM n";
  constexpr const char* kShort = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                                 "SELECT count(*) FROM n";
  Conn r = db->Reader().Acquire();
  {
    ReadDeadline limit(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(r->execAndGet(kLong), SQLite::Exception);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // A later limit inside does not extend the earlier one.
    ReadDeadline later(std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_THROW(r->execAndGet(kShort), SQLite::Exception);
    // The writer is never limited.
    EXPECT_EQ(db->Writer().Acquire()->execAndGet(kShort).getInt64(), 1000);
  }
  EXPECT_EQ(r->execAndGet(kShort).getInt64(), 1000);
}

// A statement handle given back in the middle of its rows is reset: the
// connection's next query sees the latest commit.
TEST(DbConn, StatementsAreResetWhenTheirHandleEnds) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  db->Writer().Acquire().Exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)");

  Conn r = db->Reader().Acquire();
  {
    auto rows = r.Prepare("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(rows->executeStep());
  }
  db->Writer().Transaction([](Conn& w) { w.Exec("INSERT INTO t VALUES (3)"); });
  auto again = r.Prepare("SELECT x FROM t ORDER BY x");
  int seen = 0;
  while (again->executeStep()) ++seen;
  EXPECT_EQ(seen, 3);
}

TEST(DbConn, SameTextUsedTwiceAtOnceGetsTwoStatements) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  db->Writer().Acquire().Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b')");

  Conn r = db->Reader().Acquire();
  const char* sql = "SELECT v FROM t WHERE id = ?";
  auto outer = r.Prepare(sql);
  outer->bind(1, 1);
  ASSERT_TRUE(outer->executeStep());
  {
    auto inner = r.Prepare(sql);
    inner->bind(1, 2);
    ASSERT_TRUE(inner->executeStep());
    EXPECT_EQ(inner->getColumn(0).getString(), "b");
  }
  EXPECT_EQ(outer->getColumn(0).getString(), "a");
}

// What SQLite holds for one connection: its prepared statements and the
// bytes of its page cache.
struct Held {
  int statements = 0;
  int cacheBytes = 0;
};

Held heldBy(sqlite3* h) {
  Held held;
  for (sqlite3_stmt* s = sqlite3_next_stmt(h, nullptr); s != nullptr; s = sqlite3_next_stmt(h, s)) ++held.statements;
  int highwater = 0;
  sqlite3_db_status(h, SQLITE_DBSTATUS_CACHE_USED, &held.cacheBytes, &highwater, 0);
  return held;
}

// Rows enough for a page cache of a few hundred kilobytes.
void fillPages(Conn& w) {
  w.Exec(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO t SELECT i, printf('%.200c', 'x') FROM n");
}

std::int64_t sumOfIDs(Conn& conn) {
  auto rows = conn.Prepare("SELECT sum(id) FROM t WHERE length(v) = 200");
  rows->executeStep();
  return rows->getColumn(0).getInt64();
}

constexpr std::int64_t kSumOfIDs = 2000 * 2001 / 2;

// The idle reader and the idle writer drop their statements and page cache and
// work as before afterwards; the reader in the middle of a query keeps both
// and finishes its rows.
TEST(DbRelease, IdleConnectionsGiveBackTheirMemoryAndBorrowedOnesKeepIt) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  sqlite3* writer = nullptr;
  {
    Conn w = db->Writer().Acquire();
    fillPages(w);
    EXPECT_EQ(sumOfIDs(w), kSumOfIDs);
    writer = w->getHandle();
  }

  Conn busy = db->Reader().Acquire();
  sqlite3* idleReader = nullptr;
  {
    Conn r = db->Reader().Acquire();  // a second connection: busy is held
    EXPECT_EQ(sumOfIDs(r), kSumOfIDs);
    idleReader = r->getHandle();
  }
  EXPECT_EQ(sumOfIDs(busy), kSumOfIDs);
  auto rows = busy.Prepare("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(rows->executeStep());

  const Held busyBefore = heldBy(busy->getHandle());
  for (sqlite3* idle : {writer, idleReader}) {
    const Held before = heldBy(idle);
    EXPECT_GE(before.statements, 1);
    EXPECT_GT(before.cacheBytes, 256 * 1024);
  }

  db->ReleaseIdleMemory();

  for (sqlite3* idle : {writer, idleReader}) {
    const Held after = heldBy(idle);
    EXPECT_EQ(after.statements, 0);
    EXPECT_LT(after.cacheBytes, 64 * 1024);
  }
  const Held busyAfter = heldBy(busy->getHandle());
  EXPECT_EQ(busyAfter.statements, busyBefore.statements);
  EXPECT_EQ(busyAfter.cacheBytes, busyBefore.cacheBytes);
  std::int64_t seen = 1;
  while (rows->executeStep()) ++seen;
  EXPECT_EQ(seen, 2000);

  // Released connections prepare their statements again.
  Conn r = db->Reader().Acquire();
  ASSERT_EQ(r->getHandle(), idleReader);
  EXPECT_EQ(sumOfIDs(r), kSumOfIDs);
  Conn w = db->Writer().Acquire();
  EXPECT_EQ(sumOfIDs(w), kSumOfIDs);
}

// Releasing over and over while readers and writers borrow connections never
// touches one in use: every read sees whole rows, every write lands.
TEST(DbRelease, ReleasingWhileConnectionsAreInUseKeepsEveryQueryWhole) {
  TempDir dir;
  auto db = Open(dir / "t.db");
  {
    Conn w = db->Writer().Acquire();
    fillPages(w);
    w.Exec("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)");
  }
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::atomic<bool> done{false};
  std::atomic<int> wrongSums{0};
  std::thread releaser([&] {
    while (!done) db->ReleaseIdleMemory();
  });
  std::vector<std::thread> users;
  for (int i = 0; i < kThreads; ++i) {
    users.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        {
          Conn r = db->Reader().Acquire();
          if (sumOfIDs(r) != kSumOfIDs) ++wrongSums;
        }
        db->Writer().Transaction(increment);
      }
    });
  }
  for (auto& t : users) t.join();
  done = true;
  releaser.join();

  EXPECT_EQ(wrongSums, 0);
  EXPECT_EQ(db->Reader().Acquire()->execAndGet("SELECT n FROM counter").getInt64(), kThreads * kRounds);
}

}  // namespace
}  // namespace corvanel::db
