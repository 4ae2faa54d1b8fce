/*
 * Checks the time conversions as plain functions and the error wrapping against a real database.
 * The time tests pin the stored text, then feed it back through the reader, then try the reader on
 * foreign spellings. The error tests share a fixture whose two small tables are seeded so that
 * single statements break one chosen rule, and they compare both the exception type and the step
 * words in front of its message.
 */
#include "sqlitestore/foundation.h"

#include <gtest/gtest.h>

#include <chrono>

#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;
namespace chr = std::chrono;

// In the first case 9999us * 100 is 999900 microseconds, the .9999 of a second, and the added 3h
// turns the local time into UTC.
TEST(SqliteStamp, WritesUtcWithExactlyThreeDigits) {
  // 21:30:00.9999 on 9 March at UTC-03:00 is the next day in UTC; the
  // fraction is cut, not rounded.
  EXPECT_EQ(stamp(chr::sys_days{2025y / 3 / 9} + 21h + 30min + 9999us * 100 + 3h), "2025-03-10T00:30:00.999Z");
  EXPECT_EQ(stamp(Time{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(stamp(chr::sys_days{2025y / 3 / 9} + 18h + 5min + 7s + 120ms), "2025-03-09T18:05:07.120Z");
  // This instant is one microsecond before the epoch; cutting towards zero would give
  // 1970-01-01T00:00:00.000Z instead.
  EXPECT_EQ(stamp(chr::sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 999999us), "1969-12-31T23:59:59.999Z");
}

TEST(SqliteStamp, RoundTripsThroughTheReader) {
  for (Time t : std::initializer_list<Time>{Time{}, chr::sys_days{2025y / 3 / 9} + 18h + 5min + 7s + 123456789ns,
                 chr::sys_days{2099y / 12 / 31} + 23h + 59min + 59s + 999ms}) {
    // The stored text drops anything below a millisecond, so 123456789ns comes back as 123 ms and
    // the expected value has to be floored as well.
    EXPECT_EQ(parseTime(stamp(t)), chr::floor<chr::milliseconds>(t)) << stamp(t);
  }
}

TEST(SqliteParseTime, AcceptsAnyFractionAndOffset) {
  const Time want = chr::sys_days{2025y / 3 / 9} + 18h + 5min + 7s;
  // Offsets are taken off to reach UTC: 15:05:07 at -03:00 and 20:35:07 at +02:30 are both
  // 18:05:07Z. A tenth fraction digit is read but dropped, as the clock counts nanoseconds.
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2025-03-09T18:05:07Z", want},
      {"2025-03-09T18:05:07.1Z", want + 100ms},
      {"2025-03-09T18:05:07.123456789Z", want + 123456789ns},
      {"2025-03-09T18:05:07.1234567891Z", want + 123456789ns},
      {"2025-03-09T15:05:07.120-03:00", want + 120ms},
      {"2025-03-09T20:35:07+02:30", want},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTime(c.text), c.want) << c.text;

  // Among these are a missing zone, a point without digits, a day that February lacks, hour 24,
  // trailing text and an offset without its colon.
  for (const char* bad : {"", "2025-03-09 18:05:07", "2025-03-09T18:05:07", "2025-03-09T18:05:07.Z",
                          "2025-02-30T18:05:07Z", "2025-03-09T24:00:00Z", "2025-03-09T18:05:07Zjunk",
                          "2025-03-09T18:05:07+0300"}) {
    EXPECT_THROW(parseTime(bad), std::runtime_error) << bad;
  }
  EXPECT_EQ(parseTimeOrZero(""), Time{});
}

class QueryErrorTest : public StoreTest {
 protected:
  // Runs `sql` on the writer, wrapped with the step "save".
  void run(const std::string& sql) {
    // withStep sits outside Transaction, so the failure has already left the transaction when it
    // is wrapped.
    withStep("save", [&] { database->Writer().Transaction([&](db::Conn& c) { c.Exec(sql.c_str()); }); });
  }
  void SetUp() override {
    // Row 1 with code 'a' and the 'x' in k are what later inserts collide with. Only t.code
    // carries a plain UNIQUE; the ids and k.key are primary keys, which SQLite reports under
    // another extended code.
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, code TEXT UNIQUE, key TEXT, n INTEGER NOT NULL CHECK (n > 0));"
         "CREATE TABLE k (key TEXT PRIMARY KEY);"
         "INSERT INTO t VALUES (1, 'a', 'x', 1); INSERT INTO k VALUES ('x');");
  }
};

TEST_F(QueryErrorTest, OnlyAUniqueViolationIsDuplicate) {
  try {
    run("INSERT INTO t VALUES (2, 'a', 'y', 1)");
    FAIL();
  } catch (const Duplicate& e) {
    EXPECT_STREQ(e.what(), "save: duplicate: UNIQUE constraint failed: t.code");
  }

  // In turn: both kinds of primary key, NOT NULL, CHECK, and a missing table, which is no
  // constraint failure at all.
  const char* others[] = {
      "INSERT INTO t VALUES (1, 'b', 'y', 1)",  // integer primary key
      "INSERT INTO k VALUES ('x')",             // text primary key
      "INSERT INTO t VALUES (3, 'c', 'y', NULL)",
      "INSERT INTO t VALUES (3, 'c', 'y', 0)",
      "INSERT INTO nowhere VALUES (1)",
  };
  for (const char* sql : others) {
    try {
      run(sql);
      // ADD_FAILURE lets the loop go on to the remaining statements, where FAIL would leave the
      // test.
      ADD_FAILURE() << sql << ": no error";
    } catch (const Duplicate& e) {
      ADD_FAILURE() << sql << ": " << e.what();
    } catch (const DatabaseError& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("save: ")) << e.what();
    }
  }
}

TEST_F(QueryErrorTest, MissingRowIsNotFoundUnderItsStep) {
  try {
    withStep("find thing", [] { throw NotFound(); });
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "find thing: no rows in result set");
  }
}

TEST_F(QueryErrorTest, AffectedRequiresAChangedRow) {
  db::Conn c = database->Writer().Acquire();
  {
    SQLite::Statement none(*c, "UPDATE t SET key = 'z' WHERE id = 99");
    try {
      affected(none);
      FAIL();
    } catch (const NotFound& e) {
      // The text must equal that of a fresh NotFound, which shows that "update row" was not put in
      // front.
      EXPECT_STREQ(e.what(), NotFound().what());  // bare
    }
  }
  SQLite::Statement one(*c, "UPDATE t SET key = 'z' WHERE id = 1");
  EXPECT_NO_THROW(affected(one));
  // Preparing this succeeds; the CHECK on n fails only when affected runs it, so the error passes
  // through its catch block.
  SQLite::Statement failing(*c, "UPDATE t SET n = 0 WHERE id = 1");
  try {
    affected(failing);
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("update row: ")) << e.what();
  }
}

}  // namespace
}  // namespace corvanel::store::sqlite
