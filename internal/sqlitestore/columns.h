#pragma once
// Reading nullable columns and binding nullable values, the same way in every
// area of this package.

#include <cstdint>
#include <optional>
#include <string>

#include "store/records_store.h"

namespace SQLite {
class Column;
class Statement;
}  // namespace SQLite

namespace corvanel::store::sqlite {

// The column's integer, or nothing when it is NULL.
std::optional<std::int64_t> optionalID(const SQLite::Column& c);

// The column's text, or nothing when it is NULL.
std::optional<std::string> optionalText(const SQLite::Column& c);

// The column's stored instant (parseTime), or nothing when it is NULL. A text
// that is not an instant throws parseTime's error.
std::optional<Time> optionalTime(const SQLite::Column& c);

// Binds `value` at `index`, or NULL when there is none.
void bindOptional(SQLite::Statement& st, int index, const std::optional<std::int64_t>& value);

// Binds the stored stamp of `t` (stamp) at `index`, or NULL when there is none.
void bindTime(SQLite::Statement& st, int index, const std::optional<Time>& t);

}  // namespace corvanel::store::sqlite
