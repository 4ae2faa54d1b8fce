/*
 * Turns SQLite failures into the store's own exceptions and converts instants and short texts
 * between program values and the form that rows hold. The error helpers rethrow the exception in
 * flight to learn its type, so they need an active catch block; affected enters queryError that
 * way. Instants go out through stamp and come back through parseTime, which keeps finer fractions
 * than the milliseconds stamp writes. Nothing here keeps state between calls.
 */
#include "sqlitestore/foundation.h"

#include "netutil/text.h"
#include "store/instant.h"

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace corvanel::store::sqlite {

namespace chr = std::chrono;

void queryError(std::string_view step) {
  try {
    throw;
  } catch (const SQLite::Exception& e) {
    // NOT NULL, CHECK and key violations share one primary code with UNIQUE, so only the extended
    // code can tell them apart.
    if (e.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE) Duplicate(e.what()).ThrowWithStep(step);
    DatabaseError(e.what(), e.getErrorCode(), e.getExtendedErrorCode()).ThrowWithStep(step);
  } catch (...) {
    RethrowWithStep(step);
  }
}

void passError() {
  try {
    throw;
  } catch (const SQLite::Exception& e) {
    throw DatabaseError(e.what(), e.getErrorCode(), e.getExtendedErrorCode());
  } catch (...) {
    throw;
  }
}

bool truncateLog(SQLite::Database& db) {
  // Columns: busy (1 when the checkpoint could not finish), log frames,
  // frames copied.
  SQLite::Statement st(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st.executeStep()) throw std::runtime_error("checkpoint: no result");
  return st.getColumn(0).getInt() == 0;
}

void affected(SQLite::Statement& st) {
  int changed = 0;
  try {
    changed = st.exec();
  } catch (...) {
    queryError("update row");
  }
  // An UPDATE counts a matched row even when its values stay the same, so zero means that no row
  // matched. Thrown outside the try, NotFound gets no step words.
  if (changed == 0) throw NotFound();
}

std::pair<std::string, bool> storeText(std::string_view text, std::size_t max) {
  const std::string_view trimmed = netutil::TrimSpace(text);
  std::pair<std::string, bool> out{std::string(trimmed), false};
  std::size_t count = 0;
  for (std::string_view rest = trimmed; !rest.empty();) {
    std::size_t size = 0;
    const char32_t r = netutil::DecodeRune(rest, size);
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return out;
    rest.remove_prefix(size);
    // With max 3, the fourth code point ends the loop with second still false. An empty text skips
    // the loop and is accepted, so a caller that requires a value must check for it.
    if (++count > max) return out;
  }
  out.second = true;
  return out;
}

std::string stamp(Time t) {
  // Flooring, unlike a cast towards zero, keeps instants before 1970 right: one microsecond before
  // the epoch becomes 23:59:59.999 of the day before, and the time of day is never negative.
  auto ms = chr::floor<chr::milliseconds>(t);
  auto day = chr::floor<chr::days>(ms);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss hms{ms - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

Time parseTime(std::string_view text) {
  auto t = ParseInstant(text);
  if (!t) throw std::runtime_error("parsing time \"" + std::string(text) + "\": not an RFC 3339 instant");
  return *t;
}

void rollbackOpen(SQLite::Database& db) noexcept {
  sqlite3* h = db.getHandle();
  // SQLite may already have rolled back by itself after some errors, and a ROLLBACK without a
  // transaction fails; autocommit is 0 only while one is open.
  if (sqlite3_get_autocommit(h) == 0) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
}

Time parseTimeOrZero(std::string_view text) { return text.empty() ? Time{} : parseTime(text); }

Time monthsBefore(Time now, std::int64_t months) {
  const auto day = chr::floor<chr::days>(now);
  const chr::year_month_day ymd{day};
  // Month arithmetic keeps the day number, so 31 March 2025 less one month is the invalid 31
  // February; below, 1 February plus 30 days gives 3 March.
  const chr::year_month_day back = ymd - chr::months(months);
  // sys_days of a day past the month's end counts on from the month's first.
  const chr::sys_days target =
      chr::sys_days(back.year() / back.month() / 1) + (chr::days(unsigned(back.day())) - chr::days(1));
  return target + (now - day);
}

}  // namespace corvanel::store::sqlite
