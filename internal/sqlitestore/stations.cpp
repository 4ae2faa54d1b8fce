// Production stations and the kitchen-display link.

#include "sqlitestore/stations.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "token/token.h"

namespace corvanel::store::sqlite {

namespace {

// Stores production stations per establishment and the token of the kitchen-display link. Most
// calls run one statement on a connection taken from the context, while changing the link takes a
// transaction because it touches two tables. Stations are archived by setting deleted_at, and the
// reads and edits here skip such rows. Updates judge success by the number of rows hit, so a
// missing row, an archived one and another establishment's all end as NotFound. The column order
// below must match the positions in readStation.
#define STATION_COLUMNS \
  "SELECT id, establishment_id, name, sort_order, active, pizza_flow, created_at, updated_at, deleted_at FROM production_stations "

// Needs a statement built on STATION_COLUMNS that stands on a row, that is, after executeStep
// returned true.
store::Station readStation(SQLite::Statement& st) {
  store::Station s;
  s.ID = st.getColumn(0).getInt64();
  s.EstablishmentID = st.getColumn(1).getInt64();
  s.Name = st.getColumn(2).getString();
  s.SortOrder = st.getColumn(3).getInt64();
  s.Active = st.getColumn(4).getInt() != 0;
  s.PizzaFlow = st.getColumn(5).getInt() != 0;
  s.CreatedAt = parseTime(st.getColumn(6).getString());
  s.UpdatedAt = parseTime(st.getColumn(7).getString());
  s.DeletedAt = optionalTime(st.getColumn(8));
  return s;
}

}  // namespace

// The station is both input and result: the ID, the establishment and the times are filled in once
// the insert has succeeded, and an insert that throws leaves the object as it was.
void StationArea::CreateStation(std::int64_t establishmentID, store::Station& station) {
  const std::string now = stamp(ctx_.Now());
  withStep("create station", [&] {
    StoreConn conn = ctx_.Write();
    db::Stmt st = conn.Prepare(
        "INSERT INTO production_stations (establishment_id, name, sort_order, active, pizza_flow, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    st->bind(1, establishmentID);
    st->bind(2, station.Name);
    st->bind(3, station.SortOrder);
    st->bind(4, station.Active ? 1 : 0);
    st->bind(5, station.PizzaFlow ? 1 : 0);
    st->bind(6, now);
    st->bind(7, now);
    st->exec();
    // Belongs to this connection's latest insert, so it must be read before anything else is
    // inserted on it.
    station.ID = conn->getLastInsertRowid();
  });
  station.EstablishmentID = establishmentID;
  // Parsed back from the stored text, not taken from the clock, so the object equals what a later
  // read returns even if the text is less precise.
  station.CreatedAt = station.UpdatedAt = parseTime(now);
  station.DeletedAt.reset();
}

// Archives the row and keeps it. Station 7 named Bar becomes "Bar · excluída #7"; the ID keeps two
// archived stations of the same name apart. The deleted_at condition stops a second call from
// adding the suffix again. Categories bound to the station are not touched.
void StationArea::DeleteStation(std::int64_t establishmentID, std::int64_t stationID) {
  const int changed = withStep("delete station", [&] {
    StoreConn conn = ctx_.Write();
    // The new name frees the old one for a new station at once.
    db::Stmt st = conn.Prepare(
        "UPDATE production_stations SET name = name || ' · excluída #' || id, active = 0, deleted_at = ?1, "
        "updated_at = ?1 WHERE establishment_id = ?2 AND id = ?3 AND deleted_at IS NULL");
    st->bind(1, stamp(ctx_.Now()));
    st->bind(2, establishmentID);
    st->bind(3, stationID);
    return st->exec();
  });
  // Stands outside withStep, so the step name has to be given here by hand.
  if (changed == 0) NotFound().ThrowWithStep("delete station");
}

// An empty stationID unbinds the category. Otherwise the station must be active, unarchived and of
// the same establishment; testing that inside the UPDATE leaves no gap in which it could be
// archived between check and write.
void StationArea::SetCategoryStation(std::int64_t establishmentID, std::int64_t categoryID,
                                     std::optional<std::int64_t> stationID) {
  const int changed = withStep("set category station", [&] {
    StoreConn conn = ctx_.Write();
    db::Stmt st = conn.Prepare(
        "UPDATE menu_categories SET station_id = ?3 WHERE establishment_id = ?1 AND id = ?2 "
        "AND (?3 IS NULL OR EXISTS (SELECT 1 FROM production_stations s WHERE s.id = ?3 "
        "AND s.establishment_id = ?1 AND s.active = 1 AND s.deleted_at IS NULL))");
    // ?1 and ?3 occur several times in the statement, and one bind fills every place.
    st->bind(1, establishmentID);
    st->bind(2, categoryID);
    bindOptional(*st, 3, stationID);
    return st->exec();
  });
  // SQLite counts matched rows even when the value stays the same, so binding a category to its
  // present station again is no error.
  if (changed == 0) NotFound().ThrowWithStep("set category station");
}

store::Station StationArea::Station(std::int64_t establishmentID, std::int64_t stationID) {
  return withStep("find station", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(STATION_COLUMNS "WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL");
    st->bind(1, establishmentID);
    st->bind(2, stationID);
    // Thrown inside withStep, which puts the step name in front of the message.
    if (!st->executeStep()) throw NotFound();
    return readStation(*st);
  });
}

// Inactive stations are included, and an establishment without stations gives an empty list. The
// id settles equal sort orders.
std::vector<store::Station> StationArea::Stations(std::int64_t establishmentID) {
  return withStep("list stations", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st =
        conn.Prepare(STATION_COLUMNS "WHERE establishment_id = ? AND deleted_at IS NULL ORDER BY sort_order, id");
    st->bind(1, establishmentID);
    std::vector<store::Station> out;
    while (st->executeStep()) out.push_back(readStation(*st));
    return out;
  });
}

// The establishment comes from the parameter; the one inside station is ignored. The caller's
// object keeps its old UpdatedAt, so a fresh value needs a new read.
void StationArea::UpdateStation(std::int64_t establishmentID, const store::Station& station) {
  const int changed = withStep("update station", [&] {
    StoreConn conn = ctx_.Write();
    db::Stmt st = conn.Prepare(
        "UPDATE production_stations SET name = ?, sort_order = ?, active = ?, pizza_flow = ?, updated_at = ? "
        "WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL");
    st->bind(1, station.Name);
    st->bind(2, station.SortOrder);
    st->bind(3, station.Active ? 1 : 0);
    st->bind(4, station.PizzaFlow ? 1 : 0);
    st->bind(5, stamp(ctx_.Now()));
    st->bind(6, establishmentID);
    st->bind(7, station.ID);
    return st->exec();
  });
  if (changed == 0) NotFound().ThrowWithStep("update station");
}

#undef STATION_COLUMNS

store::Establishment StationArea::EstablishmentByKDSToken(std::string_view token) {
  // A text that cannot be a token never reaches the database.
  if (!token::Valid(token)) NotFound().ThrowWithStep("find KDS");
  const std::int64_t id = withStep("find KDS", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare("SELECT id FROM establishments WHERE kds_token = ?");
    st->bind(1, std::string(token));
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getInt64();
  });
  // Runs after the lambda has ended, when its statement and connection are already released.
  return establishments_.Establishment(id);
}

// No token switches the link off. The sessions of the stored token are deleted in every case, even
// when the same token is set again.
void StationArea::SetKDSToken(std::int64_t establishmentID, std::optional<std::string> token) {
  withStep("set kds token", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      // The devices of the old link lose their sessions with the token, so
      // none outlives the link it was opened on.
      db::Stmt end = conn.Prepare(
          "DELETE FROM tv_device_sessions WHERE tv_token = (SELECT kds_token FROM establishments WHERE id = ?)");
      // This must run before the update, since the subquery reads the token still stored. Without
      // a link it yields NULL, which equals nothing, so no session is deleted.
      end->bind(1, establishmentID);
      end->exec();
      db::Stmt set = conn.Prepare("UPDATE establishments SET kds_token = ? WHERE id = ?");
      if (token) {
        set->bind(1, *token);
      } else {
        // Binding an index without a value stores NULL.
        set->bind(1);
      }
      set->bind(2, establishmentID);
      if (set->exec() == 0) throw NotFound();  // rolls the deletion back with it
    });
  });
}

}  // namespace corvanel::store::sqlite
