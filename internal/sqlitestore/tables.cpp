// Tables: listing, lookups by id and token, creation with a fresh token (one
// at a time or a numbered batch), updates that close a disabled table's open
// calls, deletion that archives a table with history, and the TV link.

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/orders.h"
#include "store/registries.h"
#include "store/tables_store.h"
#include "token/token.h"

namespace corvanel::store::sqlite {

namespace {

// Reads and writes the tables of an establishment. The lookups and the list share one SELECT,
// which queryTables runs on a reader connection and scanTable turns into records. Disabling or
// deleting a table closes its open calls and orders in the same transaction as the change itself,
// and the views of the closed calls are built after that transaction from the collected ids. An
// archived row carries deleted_at: it can still be found by its token, but not by id or in the
// list. New tokens are drawn before the write, and a collision with an existing one is retried
// once.
constexpr const char* kInvalidBatch = "Lote inválido.";
constexpr int kBatchMax = 200;

// A macro rather than a constant, so that each query can append its WHERE clause by literal
// concatenation; the trailing space keeps the two parts apart. scanTable reads by index, so the
// column order here and the indexes there must change together. The LEFT JOIN keeps tables without
// a sector.
#define TABLE_COLUMNS                                                                                     \
  "SELECT t.id, t.establishment_id, t.label, t.public_token, t.active, t.created_at, t.sector_id, "     \
  "COALESCE(s.name, '') FROM tables t LEFT JOIN sectors s ON s.id = t.sector_id "

// Reads the current row of a TABLE_COLUMNS statement.
store::Table scanTable(SQLite::Statement& st) {
  store::Table t;
  t.ID = st.getColumn(0).getInt64();
  t.EstablishmentID = st.getColumn(1).getInt64();
  t.Label = st.getColumn(2).getString();
  t.PublicToken = st.getColumn(3).getString();
  t.Active = st.getColumn(4).getInt() != 0;
  t.CreatedAt = parseTime(st.getColumn(5).getString());
  // A NULL sector leaves SectorID unset, so "no sector" stays distinct from any id.
  if (!st.getColumn(6).isNull()) t.SectorID = st.getColumn(6).getInt64();
  t.SectorName = st.getColumn(7).getString();
  return t;
}

// Runs a TABLE_COLUMNS query on the reader pool; failures are "find table".
template <class Bind>
std::vector<store::Table> queryTables(Context& ctx, const char* sql, const char* step, Bind bind) {
  // The step text comes from the caller: "list tables" for the list, "find table" for the lookups.
  // The statement is declared after the connection, so it is destroyed first.
  return withStep(step, [&] {
    StoreConn conn = ctx.Read();
    db::Stmt st = conn.Prepare(sql);
    bind(*st);
    std::vector<store::Table> out;
    while (st->executeStep()) out.push_back(scanTable(*st));
    return out;
  });
}

// Turns the result of a lookup by unique key into one record. An empty result becomes NotFound
// here, while Tables skips this step and returns an empty list.
store::Table oneTable(std::vector<store::Table> rows) {
  if (rows.empty()) NotFound().ThrowWithStep("find table");
  return std::move(rows.front());
}

// Whether a Duplicate failure is a collision of public tokens.
bool tokenCollision(const Duplicate& err) {
  // SQLite names the violated columns in its message, so a token clash mentions public_token and a
  // label clash does not. CreateTable relies on this to retry the first and report the second.
  return std::string_view(err.what()).find("public_token") != std::string_view::npos;
}

// Closes the table's open calls with reason "table_disabled" on `conn`
// (inside the caller's transaction) and returns their (establishment, id).
std::vector<std::pair<std::int64_t, std::int64_t>> closeTableCalls(db::Conn& conn, std::int64_t tableID,
                                                                   const std::string& now) {
  // Calls already done don't match the status filter, so they keep their completion data and a
  // second run returns nothing. completed_by is NULL because no user finished these calls.
  // RETURNING gives the ids of just the rows changed here.
  db::Stmt st = conn.Prepare(
      "UPDATE calls SET status = 'done', completed_at = ?, completed_by = NULL, close_reason = 'table_disabled' "
      "WHERE table_id = ? AND status IN ('pending', 'acknowledged') RETURNING establishment_id, id");
  st->bind(1, now);
  st->bind(2, tableID);
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  while (st->executeStep()) out.emplace_back(st->getColumn(0).getInt64(), st->getColumn(1).getInt64());
  return out;
}

}  // namespace

store::Table TableArea::Table(std::int64_t establishmentID, std::int64_t tableID) {
  return oneTable(queryTables(ctx_, TABLE_COLUMNS "WHERE t.establishment_id = ? AND t.id = ? AND t.deleted_at IS NULL",
                              "find table", [&](SQLite::Statement& st) {
                                st.bind(1, establishmentID);
                                st.bind(2, tableID);
                              }));
}

// Has no filter on deleted_at or active, so the token of an archived or disabled table still
// resolves; callers must look at Active.
store::Table TableArea::TableByToken(std::string_view token) {
  return oneTable(queryTables(ctx_, TABLE_COLUMNS "WHERE t.public_token = ?", "find table",
                              [&](SQLite::Statement& st) { st.bind(1, std::string(token)); }));
}

// Sorting by length first puts numbered labels in numeric order: "Mesa 2" has 6 characters and
// comes before "Mesa 10" with 7, which plain text order would reverse.
std::vector<store::Table> TableArea::Tables(std::int64_t establishmentID) {
  return queryTables(ctx_,
                     TABLE_COLUMNS "WHERE t.establishment_id = ? AND t.deleted_at IS NULL "
                                   "ORDER BY length(t.label), t.label",
                     "list tables", [&](SQLite::Statement& st) { st.bind(1, establishmentID); });
}

store::Table TableArea::CreateTable(std::int64_t establishmentID, std::string_view label) {
  std::int64_t id = 0;
  // Makes at most two attempts, each with a new token. A duplicate label fails on the first
  // attempt, since another token would not help.
  for (int attempt = 0;; ++attempt) {
    const std::string tok = token::New();
    try {
      StoreConn conn = ctx_.Write();
      withStep("create table", [&] {
        db::Stmt st = conn.Prepare("INSERT INTO tables (establishment_id, label, public_token) VALUES (?, ?, ?)");
        st->bind(1, establishmentID);
        st->bind(2, std::string(label));
        st->bind(3, tok);
        st->exec();
      });
      // The row id belongs to the connection, so it must be read while the connection that ran the
      // INSERT is still held.
      id = withStep("table ID", [&] { return conn->getLastInsertRowid(); });
      break;
    } catch (const Duplicate& err) {
      if (attempt > 0 || !tokenCollision(err)) throw;
    }
  }
  // Reads the row back because the INSERT leaves active, created_at and other columns to the
  // database.
  return Table(establishmentID, id);
}

int TableArea::CreateTablesBatch(std::int64_t establishmentID, std::string_view prefix, std::int64_t first,
                             std::int64_t last, std::optional<std::int64_t> sectorID) {
  // Both ends are inclusive, so a difference of 199 is the largest allowed: 1 to 200 makes 200
  // tables, 1 to 201 is refused. The first two checks also keep the subtraction from overflowing.
  if (first < 0 || last < first || last - first >= kBatchMax) throw RegistryError(kInvalidBatch);
  const std::string name = prefix.empty() ? std::string("Mesa") : std::string(prefix);
  try {
    return ctx_.Transaction([&](db::Conn& conn) {
      if (sectorID) {
        // The sector must belong to the same establishment. The check shares the transaction with
        // the inserts, so it is settled before any table is added.
        withStep("batch sector", [&] {
          db::Stmt st = conn.Prepare("SELECT 1 FROM sectors WHERE id = ? AND establishment_id = ?");
          st->bind(1, *sectorID);
          st->bind(2, establishmentID);
          if (!st->executeStep()) throw NotFound();
        });
      }
      int created = 0;
      // Labels that exist already are skipped, not reported. The conflict clause names the label
      // key alone, so a token collision still raises an error and ends the batch.
      db::Stmt st = conn.Prepare(
          "INSERT INTO tables (establishment_id, label, public_token, sector_id) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (establishment_id, label) DO NOTHING");
      for (std::int64_t n = first; n <= last; ++n) {
        // A statement that has run must be reset before SQLite accepts new bindings; on the first
        // round this changes nothing.
        st->reset();
        st->bind(1, establishmentID);
        st->bind(2, name + " " + std::to_string(n));
        st->bind(3, token::New());
        if (sectorID) {
          st->bind(4, *sectorID);
        } else {
          st->bind(4);
        }
        // A skipped label adds 0, so the result can be below the size of the range: with "Mesa 2"
        // present, 1 to 3 returns 2.
        created += st->exec();
      }
      return created;
    });
  } catch (...) {
    passError();
  }
}

// The old token stops working as soon as the update lands. The token is the one column written, so
// a Duplicate needs no tokenCollision check before the single retry.
std::string TableArea::RegenerateTableToken(std::int64_t establishmentID, std::int64_t tableID) {
  for (int attempt = 0;; ++attempt) {
    const std::string tok = token::New();
    try {
      const int changed = withStep("regenerate table token", [&] {
        StoreConn conn = ctx_.Write();
        db::Stmt st = conn.Prepare(
            "UPDATE tables SET public_token = ? WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL");
        st->bind(1, tok);
        st->bind(2, establishmentID);
        st->bind(3, tableID);
        return st->exec();
      });
      // Zero rows means the table is unknown, archived or of another establishment; the caller
      // can't tell which.
      if (changed == 0) NotFound().ThrowWithStep("regenerate table token");
      return tok;
    } catch (const Duplicate&) {
      if (attempt > 0) throw;
    }
  }
}

// Shared body of the three update methods. `sector` has two levels: an unset outer value keeps the
// sector, a set outer with an unset inner value clears it, and an inner id assigns it. One `now`
// serves both calls and orders, so they close at the same instant.
store::TableClosed TableArea::updateTable(std::int64_t establishmentID, std::int64_t tableID, std::string_view label,
                                         bool active, const SectorChange& sector) {
  const Time now = ctx_.Now();
  const std::string at = stamp(now);
  std::vector<std::pair<std::int64_t, std::int64_t>> closed;
  store::TableClosed out;
  try {
    closed = ctx_.Transaction([&](db::Conn& conn) {
      const int changed = withStep("update table", [&] {
        // A given sector must be absent or one of the establishment's.
        db::Stmt st = conn.Prepare(
            "UPDATE tables SET label = ?1, active = ?2, "
            "sector_id = CASE WHEN ?3 THEN ?4 ELSE sector_id END "
            "WHERE establishment_id = ?5 AND id = ?6 AND deleted_at IS NULL "
            "AND (NOT ?3 OR ?4 IS NULL OR EXISTS (SELECT 1 FROM sectors WHERE id = ?4 AND establishment_id = ?5))");
        st->bind(1, std::string(label));
        st->bind(2, active ? 1 : 0);
        // ?3 says whether a sector was given and ?4 which one. Keep binds 0 and NULL, clear binds
        // 1 and NULL, sector 5 binds 1 and 5.
        st->bind(3, sector.has_value() ? 1 : 0);
        if (sector && *sector) {
          st->bind(4, **sector);
        } else {
          st->bind(4);
        }
        st->bind(5, establishmentID);
        st->bind(6, tableID);
        return st->exec();
      });
      // A sector of another establishment also ends here, because the EXISTS test in the WHERE
      // clause then matches no row. The label and active flag stay unchanged too.
      if (changed == 0) NotFound().ThrowWithStep("update table");
      // The type is spelled out because both returns of the lambda must deduce the same one.
      if (active) return std::vector<std::pair<std::int64_t, std::int64_t>>{};
      // Runs on each update with active false, not just on the switch from true; a repeat finds no
      // open calls.
      auto calls = withStep("close table calls", [&] { return closeTableCalls(conn, tableID, at); });
      out.Orders = closeTableOrders(conn, ctx_.OrderHooks(), establishmentID, tableID, now);
      return calls;
    });
  } catch (...) {
    passError();
  }
  out.Calls = calls_.ClosedViews(closed);
  return out;
}

// Drops the closed calls and orders from the result, but they are closed all the same.
void TableArea::UpdateTable(std::int64_t establishmentID, std::int64_t tableID, std::string_view label, bool active,
                        SectorChange sector) {
  updateTable(establishmentID, tableID, label, active, sector);
}

std::vector<CallView> TableArea::UpdateTableClosed(std::int64_t establishmentID, std::int64_t tableID,
                                               std::string_view label, bool active, SectorChange sector) {
  return updateTable(establishmentID, tableID, label, active, sector).Calls;
}

store::TableClosed TableArea::UpdateTableOrdersClosed(std::int64_t establishmentID, std::int64_t tableID,
                                                      std::string_view label, bool active, SectorChange sector) {
  return updateTable(establishmentID, tableID, label, active, sector);
}

std::vector<CallView> TableArea::DeleteTableClosed(std::int64_t establishmentID, std::int64_t tableID) {
  return DeleteTableOrdersClosed(establishmentID, tableID).Calls;
}

// Chooses between removing the row and archiving it. Rows that refer to the table in any of five
// places count as history, finished ones included, and then the table row stays for them to point
// at.
store::TableClosed TableArea::DeleteTableOrdersClosed(std::int64_t establishmentID, std::int64_t tableID) {
  const Time now = ctx_.Now();
  const std::string at = stamp(now);
  std::vector<std::pair<std::int64_t, std::int64_t>> closed;
  store::TableClosed out;
  try {
    closed = ctx_.Transaction([&](db::Conn& conn) {
      const bool history = withStep("delete table", [&] {
        db::Stmt st = conn.Prepare(
            "SELECT EXISTS (SELECT 1 FROM calls WHERE table_id = t.id) "
            "OR EXISTS (SELECT 1 FROM orders WHERE table_id = t.id) "
            "OR EXISTS (SELECT 1 FROM bills WHERE table_id = t.id) "
            "OR EXISTS (SELECT 1 FROM table_stays WHERE table_id = t.id) "
            "OR EXISTS (SELECT 1 FROM waitlist_entries WHERE table_id = t.id) "
            "FROM tables t WHERE t.establishment_id = ? AND t.id = ? AND t.deleted_at IS NULL");
        st->bind(1, establishmentID);
        st->bind(2, tableID);
        // No row means the table is unknown, foreign or already archived, so deleting an archived
        // table again is NotFound.
        if (!st->executeStep()) throw NotFound();
        return st->getColumn(0).getInt() != 0;
      });
      // A table without history has no orders to close.
      if (history) out.Orders = closeTableOrders(conn, ctx_.OrderHooks(), establishmentID, tableID, now);
      std::vector<std::pair<std::int64_t, std::int64_t>> calls;
      withStep("delete table", [&] {
        if (history) {
          calls = closeTableCalls(conn, tableID, at);
          // The suffix frees the label for a new table, and the id keeps it unique: table 7 "Mesa
          // 1" becomes "Mesa 1 · excluída #7". The public token is left as it is.
          db::Stmt st = conn.Prepare(
              "UPDATE tables SET active = 0, deleted_at = ?, label = label || ' · excluída #' || id "
              "WHERE establishment_id = ? AND id = ?");
          st->bind(1, at);
          st->bind(2, establishmentID);
          st->bind(3, tableID);
          st->exec();
        } else {
          db::Stmt st = conn.Prepare("DELETE FROM tables WHERE establishment_id = ? AND id = ?");
          st->bind(1, establishmentID);
          st->bind(2, tableID);
          st->exec();
        }
      });
      return calls;
    });
  } catch (...) {
    passError();
  }
  out.Calls = calls_.ClosedViews(closed);
  return out;
}

void TableArea::DeleteTable(std::int64_t establishmentID, std::int64_t tableID) { DeleteTableClosed(establishmentID, tableID); }

store::Establishment TableArea::EstablishmentByTVToken(std::string_view token) {
  // Finds just the id; the connection leaves scope with the lambda, before the full record is
  // loaded. A cleared link is NULL, which equals no token in SQL.
  const std::int64_t id = withStep("find establishment", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare("SELECT id FROM establishments WHERE tv_token = ?");
    st->bind(1, std::string(token));
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getInt64();
  });
  return establishments_.Establishment(id);
}

// Sets a new TV token or, with nullopt, clears it. The rotation time is stamped in both cases, so
// it also tells when the link was removed.
void TableArea::SetTVToken(std::int64_t establishmentID, std::optional<std::string> token) {
  const int changed = withStep("set tv token", [&] {
    StoreConn conn = ctx_.Write();
    db::Stmt st = conn.Prepare("UPDATE establishments SET tv_token = ?, tv_token_rotated_at = ? WHERE id = ?");
    if (token) {
      st->bind(1, *token);
    } else {
      // bind with an index alone binds NULL.
      st->bind(1);
    }
    st->bind(2, stamp(ctx_.Now()));
    st->bind(3, establishmentID);
    return st->exec();
  });
  if (changed == 0) NotFound().ThrowWithStep("set tv token");
}

}  // namespace corvanel::store::sqlite
