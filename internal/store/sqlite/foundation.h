#pragma once
// What every store method of this package shares: the wrapping of failures
// with step words, the rule that a write must change a row, and the text form
// of stored instants. Used by the package's .cpp files only.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "store/errors.h"
#include "store/records.h"

namespace SQLite {
class Statement;
}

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
