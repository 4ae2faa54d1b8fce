#pragma once
// The call row with its context, shared by the areas that read calls: the
// columns in the order scanCall reads them and the FROM clause they need.
// Used by the package's .cpp files only.

#include "store/calls_store.h"

namespace SQLite {
class Statement;
}

// The columns of a Call, then those a CallView adds (21 columns); further
// columns may follow them, before CALL_FROM.
#define CALL_SELECT                                                                                        \
  "SELECT c.change_seq, c.close_reason, c.button_id, c.button_label, COALESCE(b.color, ''), "              \
  "COALESCE(b.kind, c.type), t.sector_id, COALESCE(s.name, ''), c.id, c.establishment_id, c.table_id, "    \
  "c.type, c.status, c.created_at, c.acknowledged_at, c.acknowledged_by, c.completed_at, c.completed_by, " \
  "t.label, COALESCE(u.name, NULLIF(c.tv_actor, ''), ''), c.client_lang "

// The FROM clause of CALL_SELECT: the call (c) joined with its table (t,
// inner), the table's sector (s), the button (b, by id alone) and the
// acknowledging user (u); further joins and the WHERE clause may follow.
#define CALL_FROM                                    \
  "FROM calls c JOIN tables t ON t.id = c.table_id " \
  "LEFT JOIN sectors s ON s.id = t.sector_id "       \
  "LEFT JOIN call_buttons b ON b.id = c.button_id "  \
  "LEFT JOIN users u ON u.id = c.acknowledged_by "

#define CALL_COLUMNS CALL_SELECT CALL_FROM

namespace corvanel::store::sqlite {

// Reads the first 21 columns of the current row of a CALL_SELECT statement.
// A stored stamp that does not read is "parse call time".
CallView scanCall(SQLite::Statement& st);

}  // namespace corvanel::store::sqlite
