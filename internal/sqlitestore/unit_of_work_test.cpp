// The unit of work on a real database file: writes of several areas commit
// together, a throw rolls all of them back, and a nested unit joins the outer.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

class UnitOfWorkTest : public StoreTest {
 protected:
  // Writes of two areas: an establishment (with its buttons) and a table.
  void writeTwoAreas(const char* slug) {
    store::Establishment e = store.establishments.CreateEstablishment("Bar", slug);
    store.tables.CreateTable(e.ID, "Mesa 1");
  }
  std::int64_t establishments() { return scalar("SELECT COUNT(*) FROM establishments"); }
  std::int64_t tables() { return scalar("SELECT COUNT(*) FROM tables"); }
  std::int64_t buttons() { return scalar("SELECT COUNT(*) FROM call_buttons"); }

  store::Areas areas = store.Areas();
};

TEST_F(UnitOfWorkTest, WritesOfSeveralAreasCommitTogether) {
  areas.work.Run([&] { writeTwoAreas("bar"); });
  EXPECT_EQ(establishments(), 1);
  EXPECT_GT(buttons(), 0);  // the built-in buttons, written with the establishment
  EXPECT_EQ(tables(), 1);
}

TEST_F(UnitOfWorkTest, ThrowAfterWritesRollsEveryAreaBack) {
  EXPECT_THROW(areas.work.Run([&] {
    writeTwoAreas("bar");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(establishments(), 0);
  EXPECT_EQ(buttons(), 0);
  EXPECT_EQ(tables(), 0);
  // The writer is free again and an operation outside a unit commits alone.
  store.establishments.CreateEstablishment("Café", "cafe");
  EXPECT_EQ(establishments(), 1);
}

TEST_F(UnitOfWorkTest, StoreErrorInsideUnitRollsBackAndKeepsItsType) {
  store.establishments.CreateEstablishment("Bar", "bar");
  EXPECT_THROW(areas.work.Run([&] {
    store.establishments.CreateEstablishment("Café", "cafe");
    store.establishments.CreateEstablishment("Outro", "bar");  // the slug is taken
  }),
               store::Duplicate);
  EXPECT_EQ(establishments(), 1);
}

// What a reader connection sees: only committed rows.
std::int64_t committedTables(db::DB& database) {
  db::Conn conn = database.Reader().Acquire();
  return conn->execAndGet("SELECT COUNT(*) FROM tables").getInt64();
}

TEST_F(UnitOfWorkTest, NestedUnitJoinsTheOuter) {
  std::int64_t seenBeforeCommit = -1;
  int result = areas.work.Run([&] {
    int inner = areas.work.Run([&] {
      writeTwoAreas("bar");
      return 7;
    });
    // The inner unit returned but did not commit on its own.
    seenBeforeCommit = committedTables(*database);
    return inner;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(seenBeforeCommit, 0);
  EXPECT_EQ(committedTables(*database), 1);
  EXPECT_EQ(establishments(), 1);
}

TEST_F(UnitOfWorkTest, OuterThrowRollsBackTheJoinedInnerUnit) {
  EXPECT_THROW(areas.work.Run([&] {
    areas.work.Run([&] { writeTwoAreas("bar"); });
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(establishments(), 0);
  EXPECT_EQ(tables(), 0);
}

TEST_F(UnitOfWorkTest, CaughtInnerFailureUndoesOnlyItsOwnWrites) {
  areas.work.Run([&] {
    store.establishments.CreateEstablishment("Bar", "bar");
    try {
      areas.work.Run([&] {
        writeTwoAreas("cafe");
        throw std::runtime_error("boom");
      });
    } catch (const std::runtime_error&) {
    }
  });
  EXPECT_EQ(establishments(), 1);
  EXPECT_EQ(text("SELECT slug FROM establishments"), "bar");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM call_buttons b JOIN establishments e ON e.id = b.establishment_id "
                   "WHERE e.slug = 'bar'"),
            buttons());
  EXPECT_EQ(tables(), 0);
}

TEST_F(UnitOfWorkTest, AnotherThreadWritesOutsideTheUnit) {
  // A unit on one thread does not capture another thread's operations: the
  // other thread's write waits for the writer and commits on its own.
  std::thread other;
  EXPECT_THROW(areas.work.Run([&] {
    store.establishments.CreateEstablishment("Bar", "bar");
    other = std::thread([&] { store.establishments.CreateEstablishment("Café", "cafe"); });
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  other.join();
  EXPECT_EQ(text("SELECT group_concat(slug) FROM establishments"), "cafe");
}

// What a unit queues to run after its commit runs once, after the commit (it
// sees the rows from another connection), in order; a failed unit or nested
// unit drops what it queued; outside a unit it runs at once.
TEST_F(UnitOfWorkTest, AfterCommitRunsOnlyWhatCommitted) {
  std::vector<std::string> ran;
  std::int64_t seenByFirst = -1;
  areas.work.Run([&] {
    writeTwoAreas("bar");
    areas.work.AfterCommit([&] {
      seenByFirst = committedTables(*database);
      ran.push_back("outer");
      // The writer is free again: a write outside the unit commits alone.
      store.establishments.CreateEstablishment("Café", "cafe");
    });
    try {
      areas.work.Run([&] {
        areas.work.AfterCommit([&] { ran.push_back("failed inner"); });
        throw std::runtime_error("boom");
      });
    } catch (const std::runtime_error&) {
    }
    areas.work.Run([&] { areas.work.AfterCommit([&] { ran.push_back("inner"); }); });
    EXPECT_TRUE(ran.empty());  // nothing runs before the commit
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(seenByFirst, 1);
  EXPECT_EQ(establishments(), 2);

  ran.clear();
  EXPECT_THROW(areas.work.Run([&] {
    areas.work.AfterCommit([&] { ran.push_back("rolled back"); });
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_TRUE(ran.empty());

  areas.work.AfterCommit([&] { ran.push_back("alone"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"alone"}));
}

// A snapshot's reads see the database as of its first read: a write that
// another thread commits meanwhile shows only after it, a nested snapshot
// joins it, and one inside a unit of work reads what the unit wrote.
TEST_F(UnitOfWorkTest, SnapshotReadsOneInstant) {
  const store::Establishment e = store.establishments.CreateEstablishment("Bar", "bar");
  std::string first, afterWrite, nested;
  areas.work.Snapshot([&] {
    first = store.establishments.Establishment(e.ID).Name;
    std::thread([&] { store.establishments.UpdateEstablishmentName(e.ID, "Café"); }).join();
    afterWrite = store.establishments.Establishment(e.ID).Name;
    areas.work.Snapshot([&] { nested = store.establishments.EstablishmentBySlug("bar").Name; });
  });
  EXPECT_EQ(first, "Bar");
  EXPECT_EQ(afterWrite, "Bar");
  EXPECT_EQ(nested, "Bar");
  EXPECT_EQ(store.establishments.Establishment(e.ID).Name, "Café");

  std::string inUnit;
  areas.work.Run([&] {
    store.establishments.UpdateEstablishmentName(e.ID, "Bistrô");
    areas.work.Snapshot([&] { inUnit = store.establishments.Establishment(e.ID).Name; });
  });
  EXPECT_EQ(inUnit, "Bistrô");
}

// A throw leaves the snapshot with its connection handed back, more times
// than the readers there are; reads that open their own transaction (the
// kept translations) run inside one and still keep what they read.
TEST_F(UnitOfWorkTest, SnapshotHandsItsReaderBackAndJoinsOwnReadTransactions) {
  const store::Establishment e = store.establishments.CreateEstablishment("Bar", "bar");
  for (int i = 0; i < 12; ++i) {
    EXPECT_THROW(areas.work.Snapshot([&] {
      store.establishments.Settings(e.ID);
      throw std::runtime_error("boom");
    }),
                 std::runtime_error);
  }
  EXPECT_THROW(areas.work.Snapshot([&] { store.establishments.Establishment(e.ID + 1000); }), store::NotFound);

  std::shared_ptr<const store::Translations> inside;
  areas.work.Snapshot([&] { inside = store.translations.SharedTranslations(e.ID, "en"); });
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(store.translations.SharedTranslations(e.ID, "en"), inside);
}

}  // namespace
}  // namespace corvanel::store::sqlite
