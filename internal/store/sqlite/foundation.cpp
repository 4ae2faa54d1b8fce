#include "store/sqlite/foundation.h"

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

void affected(SQLite::Statement& st) {
  int changed = 0;
  try {
    changed = st.exec();
  } catch (...) {
    queryError("update row");
  }
  if (changed == 0) throw NotFound();
}

std::string stamp(Time t) {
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

namespace {

[[noreturn]] void badTime(std::string_view text) {
  throw std::runtime_error("parsing time \"" + std::string(text) + "\": not an RFC 3339 instant");
}

// Reads `n` decimal digits at `pos`, advancing it.
int digits(std::string_view text, std::size_t& pos, int n) {
  if (pos + n > text.size()) badTime(text);
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') badTime(text);
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

void expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) badTime(text);
  ++pos;
}

}  // namespace

Time parseTime(std::string_view text) {
  std::size_t pos = 0;
  int y = digits(text, pos, 4);
  expect(text, pos, '-');
  int mo = digits(text, pos, 2);
  expect(text, pos, '-');
  int d = digits(text, pos, 2);
  expect(text, pos, 'T');
  int h = digits(text, pos, 2);
  expect(text, pos, ':');
  int mi = digits(text, pos, 2);
  expect(text, pos, ':');
  int s = digits(text, pos, 2);

  chr::nanoseconds frac{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long ns = 0;
    int kept = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (kept < 9) {
        ns = ns * 10 + (text[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) badTime(text);
    for (; kept < 9; ++kept) ns *= 10;
    frac = chr::nanoseconds{ns};
  }

  chr::minutes offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = digits(text, pos, 2);
    expect(text, pos, ':');
    int om = digits(text, pos, 2);
    if (oh > 23 || om > 59) badTime(text);
    offset = chr::minutes{sign * (oh * 60 + om)};
  } else {
    badTime(text);
  }
  if (pos != text.size()) badTime(text);

  chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(mo)}, chr::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) badTime(text);
  auto local = chr::sys_days{ymd} + chr::hours{h} + chr::minutes{mi} + chr::seconds{s} + frac;
  return chr::time_point_cast<Time::duration>(local - offset);
}

Time parseTimeOrZero(std::string_view text) { return text.empty() ? Time{} : parseTime(text); }

}  // namespace corvanel::store::sqlite
