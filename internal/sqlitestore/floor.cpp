// The floor: sector grids and table placements for the plan editor, the
// live snapshot of the map, and the turnover of table stays for the report. Without any saved row every sector
// has a 12 × 8 grid and every table is unplaced, 2 × 2, "rect", without seats.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/bills.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "store/floor.h"

namespace corvanel::store::sqlite {

namespace {

// Reads the ten placement columns (id, label, sector id, sector name, x, y,
// width, height, shape, seats) of the current row.
FloorTable floorScanTable(SQLite::Statement& st) {
  // Shared by floorLayout and FloorSnapshot, whose queries must both begin with these ten columns
  // in this order. Further columns may follow, as the counts of the snapshot do.
  FloorTable t;
  t.ID = st.getColumn(0).getInt64();
  t.Label = st.getColumn(1).getString();
  t.SectorID = optionalID(st.getColumn(2));
  t.SectorName = st.getColumn(3).getString();
  // A NULL position means the table is unplaced, which differs from standing at 0.
  t.X = optionalID(st.getColumn(4));
  t.Y = optionalID(st.getColumn(5));
  t.Width = st.getColumn(6).getInt64();
  t.Height = st.getColumn(7).getInt64();
  t.Shape = st.getColumn(8).getString();
  t.Seats = st.getColumn(9).getInt64();
  return t;
}

// The grid of every sector in sector order (12 × 8 where none is saved),
// then, when asked, the no-sector plan.
std::vector<FloorPlan> floorPlans(db::Conn& conn, std::int64_t establishmentID, bool withNoSector) {
  // The left join keeps sectors without a saved plan, and COALESCE then gives them the default
  // grid.
  std::vector<FloorPlan> plans = withStep("list floor plans", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT s.id, s.name, COALESCE(p.grid_cols, 12), COALESCE(p.grid_rows, 8) FROM sectors s "
        "LEFT JOIN floor_plans p ON p.establishment_id = s.establishment_id AND p.sector_id = s.id "
        "WHERE s.establishment_id = ? ORDER BY s.sort_order, s.id");
    st->bind(1, establishmentID);
    std::vector<FloorPlan> out;
    while (st->executeStep()) {
      FloorPlan p;
      p.SectorID = st->getColumn(0).getInt64();
      p.SectorName = st->getColumn(1).getString();
      p.Cols = st->getColumn(2).getInt64();
      p.Rows = st->getColumn(3).getInt64();
      out.push_back(std::move(p));
    }
    return out;
  });
  if (withNoSector) {
    // Its SectorID stays unset, which marks it as the plan of the tables without a sector.
    FloorPlan none;  // 12 × 8 unless a plan is saved
    withStep("find floor plan", [&] {
      db::Stmt st = conn.Prepare(
          "SELECT grid_cols, grid_rows FROM floor_plans WHERE establishment_id = ? AND sector_id IS NULL");
      st->bind(1, establishmentID);
      // Without a row the defaults of FloorPlan remain, so a missing plan is no error.
      if (st->executeStep()) {
        none.Cols = st->getColumn(0).getInt64();
        none.Rows = st->getColumn(1).getInt64();
      }
    });
    plans.push_back(std::move(none));
  }
  return plans;
}

// The establishment's plans and active tables after Arrange, read on `conn`
// inside the caller's transaction.
FloorLayout floorLayout(db::Conn& conn, std::int64_t establishmentID) {
  FloorLayout layout;
  // Sorting by label length first puts numbered labels in counting order: "2" comes before "10",
  // where plain text order would put "10" first. The id settles equal labels.
  layout.Tables = withStep("list floor tables", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT t.id, t.label, t.sector_id, COALESCE(s.name, ''), f.pos_x, f.pos_y, COALESCE(f.width, 2), "
        "COALESCE(f.height, 2), COALESCE(f.shape, 'rect'), COALESCE(f.seats, 0) FROM tables t "
        "LEFT JOIN sectors s ON s.id = t.sector_id AND s.establishment_id = t.establishment_id "
        "LEFT JOIN floor_tables f ON f.table_id = t.id "
        "WHERE t.establishment_id = ? AND t.active = 1 AND t.deleted_at IS NULL "
        "ORDER BY length(t.label), t.label, t.id");
    st->bind(1, establishmentID);
    std::vector<FloorTable> out;
    while (st->executeStep()) out.push_back(floorScanTable(*st));
    return out;
  });
  // The no-sector plan is added when at least one listed table has no sector, so a floor fully
  // divided into sectors does not show an empty extra plan.
  const bool noSector =
      std::any_of(layout.Tables.begin(), layout.Tables.end(), [](const FloorTable& t) { return !t.SectorID; });
  layout.Plans = floorPlans(conn, establishmentID, noSector);
  // Runs last because it needs both the tables and the plans.
  layout.Arrange();
  return layout;
}

// The open bills of the establishment by table id, each with its live
// totals from its live rows (billLiveRows, summed with the bill arithmetic).
std::map<std::int64_t, BillSummary> floorOpenBills(db::Conn& conn, std::int64_t establishmentID) {
  // Reads the bill heads first; their totals are filled in below from rows fetched once for the
  // whole establishment, not once per bill.
  std::vector<BillSummary> open = withStep("floor bills", [&] {
    db::Stmt st = conn.Prepare(BILL_COLUMNS " " BILL_FROM "WHERE b.establishment_id = ? AND b.status = 'open'");
    st->bind(1, establishmentID);
    std::vector<BillSummary> out;
    while (st->executeStep()) {
      BillSummary b;
      billScan(*st, b);
      out.push_back(std::move(b));
    }
    return out;
  });
  std::map<std::int64_t, BillSummary> out;
  // With no open bill there is nothing to total, so the second query is skipped.
  if (open.empty()) return out;
  const std::map<std::int64_t, billLive> rows = billLiveRows(conn, establishmentID, std::nullopt);
  for (BillSummary& b : open) {
    auto it = rows.find(b.ID);
    // An open bill with no live rows is totalled from an empty billLive, so it still appears in
    // the result.
    b.Totals = billLiveTotals(it == rows.end() ? billLive{} : it->second, b);
    const std::int64_t table = b.TableID;
    // The map holds one bill per table; a later bill for the same table replaces the earlier one.
    out.insert_or_assign(table, std::move(b));
  }
  return out;
}

// Every stay that ended in [from, to) of a closed bill: the stored stays of
// transfers and merges, and each closed bill's last stay from its last
// transfer (or its opening) to its closing.
std::vector<FloorStay> floorStays(db::Conn& conn, std::int64_t establishmentID, Time from, Time to) {
  // Start and end stay text until both queries are done, so an unreadable time is reported as
  // "parse stay time" and not as a failed listing.
  struct raw {
    std::int64_t table, people;
    std::string start, end;
  };
  std::vector<raw> rows = withStep("list table stays", [&] {
    std::vector<raw> out;
    // Runs one of the two queries. Both must return table, start, end and people in that order and
    // take the establishment and the two limits as ?1 to ?3.
    auto read = [&](const char* sql) {
      db::Stmt st = conn.Prepare(sql);
      st->bind(1, establishmentID);
      // The limits are compared as text, which works because stamps share one fixed layout whose
      // text order is time order. A stay that ends exactly at `to` falls in the following period,
      // so adjoining periods do not count it twice.
      st->bind(2, stamp(from));
      st->bind(3, stamp(to));
      while (st->executeStep()) {
        out.push_back(raw{st->getColumn(0).getInt64(), st->getColumn(3).getInt64(), st->getColumn(1).getString(),
                          st->getColumn(2).getString()});
      }
    };
    // The last stay starts where the latest transfer ended. A bill opened at 18:00, transferred at
    // 19:00 and closed at 20:00 gives 19:00 to 20:00 here, for the table it closed on; the earlier
    // hour comes from table_stays below. Without a transfer the stay runs from the opening.
    read(
        "SELECT b.table_id, COALESCE((SELECT MAX(ts.ended_at) FROM table_stays ts "
        "WHERE ts.source_bill_id = b.id AND ts.reason = 'transfer'), b.opened_at), b.closed_at, b.people "
        "FROM bills b WHERE b.establishment_id = ?1 AND b.status = 'closed' "
        "AND b.closed_at >= ?2 AND b.closed_at < ?3");
    // The period is checked against the end of the stay, not the closing of the bill. The join
    // leaves out stays whose bill is not closed, so they enter the report once it is.
    read(
        "SELECT ts.table_id, ts.started_at, ts.ended_at, ts.people FROM table_stays ts "
        "JOIN bills b ON b.id = ts.bill_id "
        "WHERE ts.establishment_id = ?1 AND ts.ended_at >= ?2 AND ts.ended_at < ?3 AND b.status = 'closed'");
    return out;
  });
  return withStep("parse stay time", [&] {
    std::vector<FloorStay> out;
    out.reserve(rows.size());
    for (const raw& r : rows) out.push_back(FloorStay{r.table, parseTime(r.start), parseTime(r.end), r.people});
    return out;
  });
}

// Adds one stay to a row: its length in whole seconds, truncated toward zero
// and 0 when negative.
void floorAddStay(FloorTurnoverRow& row, const FloorStay& stay) {
  // A stay that ends before it starts adds no time, yet it still counts as a stay with its people.
  const std::int64_t secs =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(stay.EndedAt - stay.StartedAt).count());
  row.Stays += 1;
  row.People += stay.People;
  row.TotalSeconds += secs;
  row.MaxSeconds = std::max(row.MaxSeconds, secs);
}

// Sums a table row into a sector or total row.
void addRow(FloorTurnoverRow& into, const FloorTurnoverRow& row) {
  into.Tables += row.Tables;
  into.Stays += row.Stays;
  into.People += row.People;
  into.TotalSeconds += row.TotalSeconds;
  // The longest stay is the larger of the two, not a sum: rows with 600 and 300 seconds give a
  // total of 900 and a maximum of 600.
  into.MaxSeconds = std::max(into.MaxSeconds, row.MaxSeconds);
}

}  // namespace

// The read transaction makes the separate queries for tables and plans see the same state of the
// database.
store::FloorLayout FloorArea::FloorLayout(std::int64_t establishmentID) {
  StoreConn conn = ctx_.Read();
  return readTransaction(conn, "begin floor", "commit floor", [&] { return floorLayout(conn, establishmentID); });
}

// Combines four reads in one read transaction: the tables with their order and call counts, the
// plans, the open bills and the rows of those bills. Without it a bill closed between two reads
// could leave a table in a mixed state.
store::FloorSnapshot FloorArea::FloorSnapshot(std::int64_t establishmentID) {
  StoreConn conn = ctx_.Read();
  return readTransaction(conn, "begin floor", "commit floor", [&] {
    // What the query finds for a table beyond its placement. states[i] belongs to
    // layout.Tables[i], so nothing may reorder, add or remove tables between the query and the
    // loop that joins the two.
    struct live {
      std::int64_t pending = 0, preparing = 0, ready = 0, unconfirmed = 0, waiterCalls = 0;
      bool billRequested = false;
      std::optional<std::string> oldest;
    };
    store::FloorLayout layout;
    std::vector<live> states;
    withStep("floor snapshot", [&] {
      // The open orders and open calls are counted per table once, not per
      // table row.
      db::Stmt st = conn.Prepare(
          "SELECT t.id, t.label, t.sector_id, COALESCE(s.name, ''), f.pos_x, f.pos_y, COALESCE(f.width, 2), "
          "COALESCE(f.height, 2), COALESCE(f.shape, 'rect'), COALESCE(f.seats, 0), "
          "COALESCE(o.pending, 0), COALESCE(o.preparing, 0), COALESCE(o.ready, 0), COALESCE(o.unconfirmed, 0), "
          "o.oldest, COALESCE(c.waiter, 0), COALESCE(c.bill, 0) FROM tables t "
          "LEFT JOIN sectors s ON s.id = t.sector_id AND s.establishment_id = t.establishment_id "
          "LEFT JOIN floor_tables f ON f.table_id = t.id "
          "LEFT JOIN (SELECT table_id, SUM(status = 'pending') AS pending, SUM(status = 'preparing') AS preparing, "
          "SUM(status = 'ready') AS ready, SUM(status = 'pending' AND confirmed_at IS NULL) AS unconfirmed, "
          "MIN(created_at) AS oldest FROM orders WHERE establishment_id = ?1 "
          "AND status IN ('pending', 'preparing', 'ready') GROUP BY table_id) o ON o.table_id = t.id "
          "LEFT JOIN (SELECT table_id, SUM(type <> 'bill') AS waiter, MAX(type = 'bill') AS bill FROM calls "
          "WHERE establishment_id = ?1 AND status IN ('pending', 'acknowledged') GROUP BY table_id) c "
          "ON c.table_id = t.id "
          "WHERE t.establishment_id = ?1 AND t.active = 1 AND t.deleted_at IS NULL "
          "ORDER BY length(t.label), t.label, t.id");
      // ?1 stands in both subqueries and in the outer WHERE, so one bind limits all three to the
      // establishment.
      st->bind(1, establishmentID);
      while (st->executeStep()) {
        layout.Tables.push_back(floorScanTable(*st));
        live l;
        l.pending = st->getColumn(10).getInt64();
        l.preparing = st->getColumn(11).getInt64();
        l.ready = st->getColumn(12).getInt64();
        // Unconfirmed orders are also counted as pending: three pending orders, one of them
        // without confirmed_at, give pending 3 and unconfirmed 1.
        l.unconfirmed = st->getColumn(13).getInt64();
        // NULL when the table has no open order; the check keeps that from becoming an empty text
        // that would later fail to parse.
        if (!st->getColumn(14).isNull()) l.oldest = st->getColumn(14).getString();
        // Counts the open calls of other types than 'bill'; a call for the bill sets the flag
        // below instead, however many there are.
        l.waiterCalls = st->getColumn(15).getInt64();
        l.billRequested = st->getColumn(16).getInt64() != 0;
        states.push_back(std::move(l));
      }
    });
    const bool noSector =
        std::any_of(layout.Tables.begin(), layout.Tables.end(), [](const FloorTable& t) { return !t.SectorID; });
    layout.Plans = floorPlans(conn, establishmentID, noSector);
    layout.Arrange();
    std::map<std::int64_t, BillSummary> bills = floorOpenBills(conn, establishmentID);

    store::FloorSnapshot snap;
    snap.Plans = std::move(layout.Plans);
    snap.Tables.reserve(layout.Tables.size());
    for (std::size_t i = 0; i < layout.Tables.size(); ++i) {
      FloorTableState t;
      // Moves the placement into the FloorTable base of the state and leaves the live fields to be
      // set below.
      static_cast<FloorTable&>(t) = std::move(layout.Tables[i]);
      live& l = states[i];
      t.PendingOrders = l.pending;
      t.PreparingOrders = l.preparing;
      t.ReadyOrders = l.ready;
      t.UnconfirmedOrders = l.unconfirmed;
      t.WaiterCalls = l.waiterCalls;
      t.BillRequested = l.billRequested;
      // The oldest open order is the first guess for when the table was taken. With an open bill
      // the opening of the bill replaces it: an order from 19:10 and a bill opened at 19:00 give
      // 19:00. With neither, the field keeps its default.
      if (l.oldest) t.OccupiedSince = withStep("floor snapshot", [&] { return parseTime(*l.oldest); });
      if (auto found = bills.find(t.ID); found != bills.end()) {
        // Read before the bill is moved into the state on the next line.
        t.OccupiedSince = found->second.OpenedAt;
        t.Bill = std::move(found->second);
      }
      snap.Tables.push_back(std::move(t));
    }
    return snap;
  });
}

// Replaces the plan of one sector, or of the tables without a sector when SectorID is unset, and
// returns the whole layout as saved. The checks come before the first write, and the old positions
// are cleared before the new ones are set.
store::FloorLayout FloorArea::SaveFloorPlan(std::int64_t establishmentID, const FloorPlanInput& plan,
                                        std::int64_t actingUserID, Time now) {
  // Checked before a write connection is taken, so an invalid plan does not hold one up.
  if (auto err = ValidateFloorPlan(plan)) throw *err;
  // One stamp serves all rows written by this save.
  const std::string at = stamp(now);

  StoreConn conn = ctx_.Write();
  // Optional so that the transaction can begin inside a named step and still live until the end of
  // the method. Being declared after conn, it is destroyed before it.
  std::optional<WriteTx> tx;
  withStep("begin floor plan", [&] { tx.emplace(conn); });

  // The acting user must be active, not archived and of this establishment; otherwise the save
  // ends in NotFound.
  withStep("bill actor", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT 1 FROM users WHERE id = ? AND establishment_id = ? AND active = 1 AND deleted_at IS NULL");
    st->bind(1, actingUserID);
    st->bind(2, establishmentID);
    if (!st->executeStep()) throw NotFound();
  });
  if (plan.SectorID) {
    withStep("floor sector", [&] {
      // Matching the establishment as well keeps a plan from being saved for another
      // establishment's sector.
      db::Stmt st = conn.Prepare("SELECT 1 FROM sectors WHERE id = ? AND establishment_id = ?");
      st->bind(1, *plan.SectorID);
      st->bind(2, establishmentID);
      if (!st->executeStep()) throw NotFound();
    });
  }

  // `sector_id IS ?` also matches NULL to NULL, so a plan without a sector finds the tables
  // without one; with = it would find none.
  const std::set<std::int64_t> sectorTables = withStep("floor sector tables", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT id FROM tables WHERE establishment_id = ? AND sector_id IS ? AND active = 1 AND deleted_at IS NULL");
    st->bind(1, establishmentID);
    bindOptional(*st, 2, plan.SectorID);
    std::set<std::int64_t> out;
    while (st->executeStep()) out.insert(st->getColumn(0).getInt64());
    return out;
  });
  for (const auto& t : plan.Tables) {
    // One listed table that is inactive, archived or in another sector rejects the whole plan,
    // before anything is written.
    if (!sectorTables.count(t.ID)) throw FloorError("invalid", "table");
  }

  // Tries an update first and inserts when no row was changed. ifnull turns a missing sector into
  // 0, so the bound 0 finds the no-sector plan, which = could not match as NULL.
  const int updated = withStep("update floor plan", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE floor_plans SET grid_cols = ?, grid_rows = ?, updated_at = ?, updated_by = ? "
        "WHERE establishment_id = ? AND ifnull(sector_id, 0) = ?");
    st->bind(1, plan.Cols);
    st->bind(2, plan.Rows);
    st->bind(3, at);
    st->bind(4, actingUserID);
    st->bind(5, establishmentID);
    st->bind(6, plan.SectorID.value_or(0));
    return st->exec();
  });
  if (updated == 0) {
    withStep("create floor plan", [&] {
      db::Stmt st = conn.Prepare(
          "INSERT INTO floor_plans (establishment_id, sector_id, grid_cols, grid_rows, updated_at, updated_by) "
          "VALUES (?, ?, ?, ?, ?, ?)");
      st->bind(1, establishmentID);
      // Stores NULL and not 0 for the no-sector plan, because floorPlans looks it up with IS NULL.
      bindOptional(*st, 2, plan.SectorID);
      st->bind(3, plan.Cols);
      st->bind(4, plan.Rows);
      st->bind(5, at);
      st->bind(6, actingUserID);
      st->exec();
    });
  }

  // Tables the plan leaves out become unplaced; the listed ones are placed
  // again just below.
  withStep("clear floor plan", [&] {
    // Clears just the position, so a table taken off the plan keeps its size, shape and seats.
    // Tables already unplaced are passed over and keep their updated_at. Inactive tables of the
    // sector are cleared too, as the subquery does not check for them.
    db::Stmt st = conn.Prepare(
        "UPDATE floor_tables SET pos_x = NULL, pos_y = NULL, updated_at = ?1 "
        "WHERE establishment_id = ?2 AND pos_x IS NOT NULL AND table_id IN "
        "(SELECT id FROM tables WHERE establishment_id = ?2 AND sector_id IS ?3)");
    st->bind(1, at);
    st->bind(2, establishmentID);
    bindOptional(*st, 3, plan.SectorID);
    st->exec();
  });

  withStep("save floor table", [&] {
    // A table without a saved placement gets a new row and one that has a row is overwritten,
    // through the conflict on table_id.
    db::Stmt st = conn.Prepare(
        "INSERT INTO floor_tables (table_id, establishment_id, pos_x, pos_y, width, height, shape, seats, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (table_id) DO UPDATE SET pos_x = excluded.pos_x, "
        "pos_y = excluded.pos_y, width = excluded.width, height = excluded.height, shape = excluded.shape, "
        "seats = excluded.seats, updated_at = excluded.updated_at");
    for (const auto& t : plan.Tables) {
      // A statement that has run must be reset before SQLite accepts new values for it.
      st->reset();
      st->bind(1, t.ID);
      st->bind(2, establishmentID);
      // A listed table may have no position; its size, shape and seats are saved and it stays
      // unplaced.
      bindOptional(*st, 3, t.X);
      bindOptional(*st, 4, t.Y);
      st->bind(5, t.Width);
      st->bind(6, t.Height);
      st->bind(7, t.Shape);
      st->bind(8, t.Seats);
      st->bind(9, at);
      st->exec();
    }
  });

  // Read on the same connection before the commit, so it includes the changes above and no other
  // writer's. If this read throws, the commit is not reached.
  store::FloorLayout layout = floorLayout(conn, establishmentID);
  withStep("commit floor plan", [&] { tx->Commit(); });
  return layout;
}

// Reads tables, sectors and stays in one transaction, then adds up in memory: stays into table
// rows, and table rows into sector rows and the total.
store::FloorTurnover FloorArea::FloorTurnover(std::int64_t establishmentID, Time from, Time to) {
  std::vector<FloorTurnoverRow> tables;
  std::vector<FloorPlan> sectors;
  std::vector<FloorStay> stays;
  {
    StoreConn conn = ctx_.Read();
    readTransaction(conn, "begin turnover", "commit turnover", [&] {
      // Inactive and archived tables are listed too, since they may have had stays in the period.
      tables = withStep("list turnover tables", [&] {
        db::Stmt st = conn.Prepare(
            "SELECT t.id, t.label, t.sector_id, COALESCE(s.name, ''), "
            "COALESCE(t.active = 1 AND t.deleted_at IS NULL, 0) FROM tables t "
            "LEFT JOIN sectors s ON s.id = t.sector_id AND s.establishment_id = t.establishment_id "
            "WHERE t.establishment_id = ? AND t.kind = 'table' ORDER BY length(t.label), t.label, t.id");
        st->bind(1, establishmentID);
        std::vector<FloorTurnoverRow> out;
        while (st->executeStep()) {
          FloorTurnoverRow r;
          r.TableID = st->getColumn(0).getInt64();
          r.Label = st->getColumn(1).getString();
          r.SectorID = optionalID(st->getColumn(2));
          r.SectorName = st->getColumn(3).getString();
          r.Active = st->getColumn(4).getInt() != 0;
          // Makes the summed Tables field a count of active tables, while stays of inactive ones
          // still add to the other sums.
          r.Tables = r.Active ? 1 : 0;
          out.push_back(std::move(r));
        }
        return out;
      });
      // Asked without the no-sector plan, so each entry has a SectorID, which the code below
      // relies on. The names and the order are used, not the grids.
      sectors = floorPlans(conn, establishmentID, false);
      stays = floorStays(conn, establishmentID, from, to);
      // The results leave through the captured vectors; the returned value is not used.
      return 0;
    });
  }

  // Maps a table id to its index in `tables`, so a stay finds its row without a search through the
  // list.
  std::map<std::int64_t, std::size_t> byTable;
  for (std::size_t i = 0; i < tables.size(); ++i) byTable.emplace(tables[i].TableID, i);
  for (const auto& stay : stays) {
    auto found = byTable.find(stay.TableID);
    // A stay at a table that is not listed, such as one of another kind, is left out of the
    // report.
    if (found != byTable.end()) floorAddStay(tables[found->second], stay);
  }

  std::vector<FloorTurnoverRow> sectorRows;
  std::map<std::int64_t, std::size_t> bySector;
  // Starts an empty row for each sector, in the order of floorPlans, which is also the order of
  // the result.
  for (const auto& s : sectors) {
    FloorTurnoverRow r;
    r.SectorID = s.SectorID;
    r.SectorName = s.SectorName;
    r.Active = true;
    bySector.emplace(*s.SectorID, sectorRows.size());
    sectorRows.push_back(std::move(r));
  }
  // Collects the tables without a sector, and those whose sector is not among the rows above.
  FloorTurnoverRow noSector;
  noSector.Active = true;

  store::FloorTurnover out;
  out.Total.Active = true;
  for (auto& row : tables) {
    // An inactive table is shown when it had stays in the period. With two active tables that had
    // 3 stays and an inactive one that had 2, the total reads 2 tables and 5 stays.
    if (!row.Active && row.Stays == 0) continue;
    auto found = row.SectorID ? bySector.find(*row.SectorID) : bySector.end();
    // Both sums are taken before the row is moved into the result.
    addRow(found == bySector.end() ? noSector : sectorRows[found->second], row);
    addRow(out.Total, row);
    out.Tables.push_back(std::move(row));
  }
  // A sector with neither an active table nor a stay is left out.
  auto counts = [](const FloorTurnoverRow& r) { return r.Tables > 0 || r.Stays > 0; };
  for (auto& r : sectorRows) {
    if (counts(r)) out.Sectors.push_back(std::move(r));
  }
  // Comes after the named sectors, as the no-sector plan does in the layout.
  if (counts(noSector)) out.Sectors.push_back(std::move(noSector));
  return out;
}

}  // namespace corvanel::store::sqlite
