#pragma once
// What every store method of this package shares: the wrapping of failures
// with step words, the rule that a write must change a row, and the text form
// of stored instants. Used by the package's .cpp files only.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "store/errors.h"
#include "store/records_store.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace corvanel::store::sqlite {

// Rethrows the exception being handled as a store error with `step` and ": "
// in front of its text. A UNIQUE constraint failure (extended code 2067, and
// no other) becomes Duplicate ("step: duplicate: <database message>"); any
// other database failure becomes DatabaseError; store errors keep their type.
// Call it only inside a catch block.
[[noreturn]] void queryError(std::string_view step);

// Rethrows the exception being handled without step words, a database failure
// turned into DatabaseError (for failures the store passes on unchanged).
[[noreturn]] void passError();

// Runs `fn()` and returns its result; a failure goes through queryError(step).
template <class F>
decltype(auto) withStep(std::string_view step, F&& fn) {
  try {
    return fn();
  } catch (...) {
    queryError(step);
  }
}

// Rolls back the transaction open on `db`, if any; for the ways out of a read
// transaction that did not commit (the original failure is what the caller
// reports).
void rollbackOpen(SQLite::Database& db) noexcept;

// Runs `fn()` inside a read transaction on `conn` (a StoreConn from
// Context::Read), so every read of fn sees one snapshot, and returns its
// result. BEGIN and COMMIT failures carry the step words `begin` and
// `commit` (passError when null); every way out that did not commit (fn or
// COMMIT throwing) rolls back. Inside a unit of work (conn.Joined()) the
// unit's transaction is the snapshot: nothing is begun or ended.
template <class Conn, class F>
auto readTransaction(Conn& conn, const char* begin, const char* commit, F&& fn) {
  if (conn.Joined()) return fn();
  auto exec = [&](const char* words, const char* sql) {
    try {
      conn.Exec(sql);
    } catch (...) {
      if (words != nullptr) queryError(words);
      passError();
    }
  };
  exec(begin, "BEGIN");
  try {
    auto result = fn();
    exec(commit, "COMMIT");
    return result;
  } catch (...) {
    rollbackOpen(*conn);
    throw;
  }
}

// Copies the whole write-ahead log into the database file and truncates the
// log to nothing (a TRUNCATE checkpoint) on the writer connection `db`,
// outside any transaction, waiting up to the busy timeout for readers on
// older snapshots. False when they held on: what could be copied was, the
// log was not truncated. Throws the database's failure.
bool truncateLog(SQLite::Database& db);

// Runs the write statement `st`. A statement that changed no row is NotFound,
// bare; a failing statement is queryError("update row").
void affected(SQLite::Statement& st);

// The instant as stored: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ" with exactly three
// fractional digits (finer parts cut, not rounded).
std::string stamp(Time t);

// A short text as staff type it into a record (a payer, a reason, a note):
// trimmed of spaces, and accepted (second true) only when it holds no control
// character (U+0000-U+001F, U+007F-U+009F) and at most `max` code points.
// The trimmed text comes back either way.
std::pair<std::string, bool> storeText(std::string_view text, std::size_t max);

// Reads an RFC 3339 instant: a fraction of any length or none, "Z" or any
// offset. Throws std::runtime_error when the text is not one.
Time parseTime(std::string_view text);

// As parseTime, but an empty text is the zero instant (for nullable columns).
Time parseTimeOrZero(std::string_view text);

// `now` moved back by `months` calendar months on the UTC calendar, keeping
// the time of day; a day beyond the target month's end rolls forward into the
// next month (31 March minus one month is 3 March, or 2 March in a leap year).
// The history purges count their cut-offs with it.
Time monthsBefore(Time now, std::int64_t months);

}  // namespace corvanel::store::sqlite
