/*
 * Maps SQL NULL to std::nullopt and back, so callers need neither test for NULL nor pick a bind
 * overload. Instants go in through stamp and come out through parseTime.
 */
#include "sqlitestore/columns.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

std::optional<std::int64_t> optionalID(const SQLite::Column& c) {
  // NULL has to be tested first: SQLite reads a NULL as integer 0, which would pass for a real id.
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

std::optional<std::string> optionalText(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

std::optional<Time> optionalTime(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return parseTime(c.getString());
}

void bindOptional(SQLite::Statement& st, int index, const std::optional<std::int64_t>& value) {
  if (value) {
    st.bind(index, *value);
  } else {
    st.bind(index);  // NULL
  }
}

void bindTime(SQLite::Statement& st, int index, const std::optional<Time>& t) {
  if (t) {
    st.bind(index, stamp(*t));
  } else {
    st.bind(index);  // NULL
  }
}

}  // namespace corvanel::store::sqlite
