// Waiter calls: opening, the staff and guest transitions, expiry, and the
// snapshots live pages start from. Change numbers are stamped by the
// calls_sequence_* triggers inside each writing transaction.

#include "store/calls_store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/calls_scan.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

namespace {

// Adjacent string literals are joined at compile time, so this fragment and CALL_ORDER slot into
// queries built on CALL_COLUMNS. The trailing space keeps the next keyword apart, and the alias c
// must be in scope; the plain UPDATE statements below have no alias and spell the list out.
#define OPEN_STATUS "c.status IN ('pending', 'acknowledged') "
// Oldest first; the id decides between calls stamped with the same instant, so the order is stable
// from one read to the next.
#define CALL_ORDER "ORDER BY c.created_at, c.id"

// The extended code, 19 + (8 << 8) = 2067. The primary code 19 alone would also match other
// constraint failures, such as a foreign key or NOT NULL.
constexpr int kUniqueViolation = 2067;  // SQLITE_CONSTRAINT_UNIQUE

// A nullable call time; a stored text that is not an instant is "parse call time".
std::optional<Time> callTime(const SQLite::Column& c) {
  return withStep("parse call time", [&] { return optionalTime(c); });
}

// Runs a CALL_COLUMNS query on `conn` and reads every row; failures are
// wrapped with `step`.
template <class Bind>
std::vector<CallView> queryCalls(db::Conn& conn, const char* sql, const char* step, Bind bind) {
  // Prepare, bind, step and scan all sit inside the one step, so a failure in any of them carries
  // the name the caller passed.
  return withStep(step, [&] {
    std::vector<CallView> out;
    db::Stmt st = conn.Prepare(sql);
    // Binding has to come before the first executeStep: SQLite refuses to bind to a statement that
    // is already running.
    bind(*st);
    while (st->executeStep()) out.push_back(scanCall(*st));
    return out;
  });
}

// The languages a guest's call records; anything else is ''.
std::string callLang(std::string_view lang) {
  // The match is exact and case-sensitive: "pt" or "EN" is stored as ''.
  if (lang == "pt-BR" || lang == "en" || lang == "es") return std::string(lang);
  return {};
}

// Closing (establishment, id) pairs returned by an UPDATE … RETURNING.
std::vector<std::pair<std::int64_t, std::int64_t>> returnedPairs(SQLite::Statement& st) {
  // The SQL must return the establishment first and the call id second, the argument order of
  // CallArea::Call. Running to the last row collects every pair while the transaction is still
  // open.
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  while (st.executeStep()) out.emplace_back(st.getColumn(0).getInt64(), st.getColumn(1).getInt64());
  return out;
}

// After a single transition statement changed no row: NotFound when the
// establishment has no such call, else Conflict.
[[noreturn]] void missingOrConflict(CallArea& store, std::int64_t establishmentID, std::int64_t callID) {
  // Call throws NotFound itself when no row matches, so the line after it is reached only for a
  // call that exists. It takes a read connection of its own, which is why callers let their write
  // connection go out of scope first.
  store.Call(establishmentID, callID);
  throw Conflict();
}

}  // namespace

// The indexes are positions in CALL_SELECT, so a column inserted in the middle shifts every later
// one, and both places must change together. Fields that come from joined rows (color, kind,
// sector name, acknowledging user) have a fallback in the SQL.
CallView scanCall(SQLite::Statement& st) {
  CallView v;
  v.ChangeSeq = st.getColumn(0).getInt64();
  v.CloseReason = optionalText(st.getColumn(1));
  v.ButtonID = optionalID(st.getColumn(2));
  v.ButtonLabel = st.getColumn(3).getString();
  v.ButtonColor = st.getColumn(4).getString();
  v.Kind = st.getColumn(5).getString();
  v.SectorID = optionalID(st.getColumn(6));
  v.SectorName = st.getColumn(7).getString();
  v.ID = st.getColumn(8).getInt64();
  v.EstablishmentID = st.getColumn(9).getInt64();
  v.TableID = st.getColumn(10).getInt64();
  v.Type = st.getColumn(11).getString();
  v.Status = st.getColumn(12).getString();
  const std::string created = st.getColumn(13).getString();
  // CreatedAt is not optional, so it goes through parseTime directly, under the same step name
  // that callTime uses for the nullable times.
  v.CreatedAt = withStep("parse call time", [&] { return parseTime(created); });
  v.AcknowledgedAt = callTime(st.getColumn(14));
  v.AcknowledgedBy = optionalID(st.getColumn(15));
  v.CompletedAt = callTime(st.getColumn(16));
  v.CompletedBy = optionalID(st.getColumn(17));
  v.TableLabel = st.getColumn(18).getString();
  v.AcknowledgedByName = st.getColumn(19).getString();
  v.ClientLang = st.getColumn(20).getString();
  return v;
}

// Each pair is read again through Call, and the result keeps the order of the pairs. A NotFound
// from one lookup ends the whole list.
std::vector<CallView> CallArea::ClosedViews(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  std::vector<CallView> out;
  out.reserve(pairs.size());
  for (const auto& [est, id] : pairs) out.push_back(Call(est, id));
  return out;
}

CallView CallArea::Call(std::int64_t establishmentID, std::int64_t callID) {
  StoreConn conn = ctx_.Read();
  // The establishment is part of the match, so a call of another establishment looks the same as
  // one that does not exist: both end in NotFound.
  auto rows = queryCalls(conn, CALL_COLUMNS "WHERE c.establishment_id = ? AND c.id = ?", "find call",
                         [&](SQLite::Statement& st) {
                           st.bind(1, establishmentID);
                           st.bind(2, callID);
                         });
  if (rows.empty()) NotFound().ThrowWithStep("find call");
  return std::move(rows.front());
}

std::vector<CallView> CallArea::OpenCalls(std::int64_t establishmentID, std::optional<std::int64_t> sectorID) {
  StoreConn conn = ctx_.Read();
  // ?2 is numbered so that one bind serves both uses. With no sector it is NULL and the first test
  // lets every table through; with sector 7 only tables in sector 7 remain, and a table without a
  // sector drops out because NULL = 7 is not true.
  return queryCalls(conn,
                    CALL_COLUMNS "WHERE c.establishment_id = ?1 AND " OPEN_STATUS
                                 "AND (?2 IS NULL OR t.sector_id = ?2) " CALL_ORDER,
                    "list calls", [&](SQLite::Statement& st) {
                      st.bind(1, establishmentID);
                      bindOptional(st, 2, sectorID);
                    });
}

std::vector<store::Call> CallArea::OpenCallsByTable(std::int64_t tableID) {
  StoreConn conn = ctx_.Read();
  // Selects by table id alone, without an establishment, so the caller must already know that the
  // table is the right one.
  auto views = queryCalls(conn, CALL_COLUMNS "WHERE c.table_id = ? AND " OPEN_STATUS CALL_ORDER, "list table calls",
                          [&](SQLite::Statement& st) { st.bind(1, tableID); });
  std::vector<store::Call> out;
  out.reserve(views.size());
  // Moves only the store::Call base out of each view; the extra context a CallView holds is
  // dropped with views.
  for (auto& v : views) out.push_back(std::move(static_cast<store::Call&>(v)));
  return out;
}

std::pair<std::vector<CallView>, std::int64_t> CallArea::SnapshotCalls(std::int64_t establishmentID,
                                                                    std::optional<std::int64_t> tableID,
                                                                    std::optional<std::int64_t> sectorID) {
  // The sequence value and the open calls are read in one transaction, so the list matches the
  // returned number: a change stamped later is not in it, and one stamped up to it already is.
  StoreConn conn = ctx_.Read();
  // A connection handed back inside a transaction is rolled back, so every
  // early way out ends the read transaction. Inside a unit of work the
  // unit's transaction is the snapshot.
  std::int64_t watermark = 0;
  try {
    // SQLite does not nest BEGIN, so a connection that has joined a unit of work must skip it. A
    // plain BEGIN is deferred: the read snapshot is fixed by the first SELECT, here the one for
    // the sequence.
    if (!conn.Joined()) conn.Exec("BEGIN");
    db::Stmt st = conn.Prepare("SELECT value FROM call_sequences WHERE establishment_id = ?");
    st->bind(1, establishmentID);
    // An establishment with no sequence row yet keeps the watermark at 0.
    if (st->executeStep()) watermark = st->getColumn(0).getInt64();
  } catch (...) {
    passError();
  }
  auto views = queryCalls(conn,
                          CALL_COLUMNS "WHERE c.establishment_id = ?1 AND " OPEN_STATUS
                                       "AND (?2 IS NULL OR c.table_id = ?2) AND (?3 IS NULL OR t.sector_id = ?3) "
                                       CALL_ORDER,
                          "list calls", [&](SQLite::Statement& st) {
                            st.bind(1, establishmentID);
                            bindOptional(st, 2, tableID);
                            bindOptional(st, 3, sectorID);
                          });
  // Ends only the transaction begun above; a joined one belongs to the unit of work and stays
  // open.
  if (!conn.Joined()) withStep("list calls", [&] { conn.Exec("COMMIT"); });
  return {std::move(views), watermark};
}

namespace {

// Settles the button, checks it against the table, then returns the open call or inserts one; the
// bool is true only for a new row. All steps use the same connection, so they run inside the
// caller's transaction.
std::pair<store::Call, bool> openOrCreate(db::Conn& conn, std::int64_t tableID, std::string_view type, Time now,
                                          std::optional<std::int64_t> buttonID, std::string_view buttonLabel,
                                          const CallClient& client) {
  std::optional<std::int64_t> button = buttonID;
  std::string label(buttonLabel);

  // Without a button id, the call goes to the active button of the table's establishment whose
  // kind equals the type, lowest id first. The label then comes from that button too, replacing
  // buttonLabel.
  if (!button) {
    withStep("find builtin", [&] {
      db::Stmt st = conn.Prepare(
          "SELECT b.id, b.label FROM call_buttons b JOIN tables t ON t.establishment_id = b.establishment_id "
          "WHERE t.id = ? AND b.kind = ? AND b.active = 1 ORDER BY b.id LIMIT 1");
      st->bind(1, tableID);
      st->bind(2, std::string(type));
      if (!st->executeStep()) throw NotFound();
      button = st->getColumn(0).getInt64();
      label = st->getColumn(1).getString();
    });
  }

  // Runs for a looked-up button as well, because the lookup above does not test whether the table
  // is active. It also comes before the search for an open call, so an inactive table gives
  // NotFound even if it still has one.
  withStep("validate button", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT 1 FROM call_buttons b JOIN tables t ON t.establishment_id = b.establishment_id "
        "WHERE b.id = ? AND t.id = ? AND b.active = 1 AND t.active = 1");
    st->bind(1, *button);
    st->bind(2, tableID);
    if (!st->executeStep()) throw NotFound();
  });

  // The open call of this table, type and button, when there is one.
  auto findOpen = [&]() -> std::optional<CallView> {
    // The type is part of the match, so one button used with two types gives two separate open
    // calls. A call whose button_id is NULL compares as 0.
    auto rows = queryCalls(conn,
                           CALL_COLUMNS "WHERE c.table_id = ? AND c.type = ? AND ifnull(c.button_id, 0) = ? AND "
                                        OPEN_STATUS,
                           "call rows", [&](SQLite::Statement& st) {
                             st.bind(1, tableID);
                             st.bind(2, std::string(type));
                             st.bind(3, *button);
                           });
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  };

  // A repeated press changes nothing in the stored call: its label, language and client_id stay
  // those of the first press, and CancelClientCall accepts only that client.
  if (auto open = findOpen()) return {std::move(static_cast<store::Call&>(*open)), false};

  int inserted = 0;
  try {
    // Selecting from tables fills in the establishment id and tests active again in the same
    // statement. A missing or inactive table therefore inserts no row rather than failing.
    inserted = withStep("create call", [&] {
      db::Stmt st = conn.Prepare(
          "INSERT INTO calls (establishment_id, table_id, type, status, created_at, button_id, button_label, "
          "client_id, client_lang) "
          "SELECT establishment_id, id, ?, 'pending', ?, ?, ?, ?, ? FROM tables WHERE id = ? AND active = 1");
      st->bind(1, std::string(type));
      st->bind(2, stamp(now));
      st->bind(3, *button);
      st->bind(4, label);
      st->bind(5, client.ClientID);
      st->bind(6, callLang(client.Lang));
      st->bind(7, tableID);
      return st->exec();
    });
  } catch (const Duplicate&) {
    // Another request opened the same call meanwhile (calls_open).
    auto open = findOpen();
    // The call that caused the duplicate may no longer be open by the time of this lookup.
    if (!open) NotFound().ThrowWithStep("call rows");
    return {std::move(static_cast<store::Call&>(*open)), false};
  }
  if (inserted == 0) NotFound().ThrowWithStep("create call");

  // The last rowid belongs to the connection, so it must be read before anything else is inserted
  // on it.
  const std::int64_t id = withStep("call ID", [&] { return conn->getLastInsertRowid(); });
  // Read back instead of built from the arguments, so the result carries the change number the
  // triggers stamped and the kind and color of the joined button.
  auto rows = queryCalls(conn, CALL_COLUMNS "WHERE c.id = ?", "call rows",
                         [&](SQLite::Statement& st) { st.bind(1, id); });
  if (rows.empty()) NotFound().ThrowWithStep("call rows");
  return {std::move(static_cast<store::Call&>(rows.front())), true};
}

}  // namespace

std::pair<store::Call, bool> CallArea::OpenOrCreateCall(std::int64_t tableID, std::string_view type, Time now,
                                                     std::optional<std::int64_t> buttonID,
                                                     std::string_view buttonLabel, const CallClient& client) {
  // Guests call in bursts (a full room at once): the write joins the
  // writer's group commit. openOrCreate runs inside one savepoint, so a
  // failure leaves nothing behind. A failure outside the work itself is the
  // group's: of its BEGIN when the work never ran, else of its COMMIT.
  enum { NotRun, Running, Done } progress = NotRun;
  try {
    return ctx_.Grouped([&](db::Conn& conn) -> std::pair<store::Call, bool> {
      // Tells the handler below how far the work got. An exception while Running comes from
      // openOrCreate and is rethrown unchanged, so callers can still catch NotFound by its type.
      progress = Running;
      auto result = openOrCreate(conn, tableID, type, now, buttonID, buttonLabel, client);
      progress = Done;
      return result;
    });
  } catch (...) {
    if (progress == NotRun) queryError("begin call");
    if (progress == Done) queryError("commit call");
    throw;
  }
}


namespace {

// One guarded transition in its own write transaction: `sql` takes now, the
// user, the establishment and the call id; no changed row is NotFound when
// the call is absent, Conflict when its state forbids the change.
void transition(Context& ctx, const char* sql, std::int64_t est, std::int64_t id, std::int64_t user,
                Time now) {
  // Shared by AcknowledgeCall and CompleteCall. The allowed starting states live in the WHERE
  // clause of `sql`, so the test and the change are one statement, with no gap between reading the
  // status and writing it.
  StoreConn conn = ctx.Write();
  // The optional lets the transaction begin inside withStep, under its own step name, yet live
  // until the function ends. Declared after conn, it is destroyed before it.
  std::optional<WriteTx> tx;
  withStep("begin call transition", [&] { tx.emplace(conn); });
  const int changed = withStep("transition call", [&] {
    db::Stmt st = conn.Prepare(sql);
    st->bind(1, stamp(now));
    st->bind(2, user);
    st->bind(3, est);
    st->bind(4, id);
    return st->exec();
  });
  if (changed == 0) {
    // Asked within the same write transaction, so the answer describes the same state the UPDATE
    // saw.
    const bool exists = withStep("find transition call", [&] {
      db::Stmt st = conn.Prepare("SELECT 1 FROM calls WHERE establishment_id = ? AND id = ?");
      st->bind(1, est);
      st->bind(2, id);
      return st->executeStep();
    });
    if (!exists) NotFound().ThrowWithStep("find transition call");
    throw Conflict();
  }
  // Reached only when a row changed; both exceptions above leave without a Commit.
  withStep("commit call transition", [&] { tx->Commit(); });
}

}  // namespace

// Only a pending call qualifies, so a second acknowledgement is a Conflict, even from the same
// user, and the first user and time are kept.
void CallArea::AcknowledgeCall(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID, Time now) {
  transition(ctx_,
             "UPDATE calls SET status = 'acknowledged', acknowledged_at = ?1, acknowledged_by = ?2 "
             "WHERE establishment_id = ?3 AND id = ?4 AND status = 'pending'",
             establishmentID, callID, userID, now);
}

// A pending call may be completed directly; its acknowledged_at then stays NULL, which ReopenCall
// refuses. close_reason is left alone, so a normal completion has none.
void CallArea::CompleteCall(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID, Time now) {
  transition(ctx_,
             "UPDATE calls SET status = 'done', completed_at = ?1, completed_by = ?2 "
             "WHERE establishment_id = ?3 AND id = ?4 AND status IN ('pending', 'acknowledged')",
             establishmentID, callID, userID, now);
}

// Accepts the same states as CompleteCall but records a close reason, and ReopenCall takes only
// calls without one.
void CallArea::ReleaseCall(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID, Time now) {
  int changed = 0;
  try {
    StoreConn conn = ctx_.Write();
    db::Stmt st = conn.Prepare(
        "UPDATE calls SET status = 'done', completed_at = ?, completed_by = ?, close_reason = 'released' "
        "WHERE establishment_id = ? AND id = ? AND status IN ('pending', 'acknowledged')");
    st->bind(1, stamp(now));
    st->bind(2, userID);
    st->bind(3, establishmentID);
    st->bind(4, callID);
    changed = st->exec();
  } catch (...) {
    passError();
  }
  // By now the write connection has left the try block, so the lookup does not hold two
  // connections at once.
  if (changed == 0) missingOrConflict(*this, establishmentID, callID);
}

// Undoes a completion, for the user who made it, while the call's table is active and the time is
// within the window. Any of these failing for an existing call gives the same Conflict.
void CallArea::ReopenCall(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID, Time now) {
  int changed = 0;
  try {
    StoreConn conn = ctx_.Write();
    // The window's lower end is computed here and compared as an instant, so
    // exactly 60 seconds is inside it.
    db::Stmt st = conn.Prepare(
        "UPDATE calls SET status = 'acknowledged', completed_at = NULL, completed_by = NULL, "
        "acknowledged_at = CASE WHEN julianday(acknowledged_at) >= julianday(?1) "
        "THEN strftime('%Y-%m-%dT%H:%M:%fZ', acknowledged_at, '+0.001 seconds') ELSE ?1 END "
        "WHERE establishment_id = ?2 AND id = ?3 AND status = 'done' AND close_reason IS NULL "
        "AND completed_by = ?4 AND acknowledged_at IS NOT NULL "
        "AND julianday(completed_at) BETWEEN julianday(?5) AND julianday(?1) "
        "AND EXISTS (SELECT 1 FROM tables t WHERE t.id = calls.table_id AND t.active = 1)");
    // ?1 is both the upper end of the window and the new acknowledgement time. That time must move
    // forward: with a stored 12:01:00.000 and now at 12:00:10.000, the CASE gives 12:01:00.001.
    // SQLite evaluates it on the row's old values, before any column is set.
    st->bind(1, stamp(now));
    st->bind(2, establishmentID);
    st->bind(3, callID);
    st->bind(4, userID);
    // For a call completed at 12:00:00.000, a reopen at 12:01:00.000 puts the lower end at
    // 12:00:00.000 and passes; one at 12:01:00.001 puts it a millisecond past the completion and
    // fails.
    st->bind(5, stamp(now - std::chrono::seconds(60)));
    changed = st->exec();
  } catch (const SQLite::Exception& err) {
    // Another open call of the same table, button and type (calls_open).
    if (err.getExtendedErrorCode() == kUniqueViolation) throw Conflict();
    passError();
  } catch (...) {
    passError();
  }
  if (changed == 0) missingOrConflict(*this, establishmentID, callID);
}

// Needs the table, the call and the client that opened it, and works only while the call is
// pending. The client_id <> '' test keeps calls opened without a client id from being cancelled by
// an empty one.
void CallArea::CancelClientCall(std::int64_t tableID, std::int64_t callID, std::string_view clientID, Time now) {
  const int changed = withStep("cancel call", [&] {
    StoreConn conn = ctx_.Write();
    db::Stmt st = conn.Prepare(
        "UPDATE calls SET status = 'done', completed_at = ?, completed_by = NULL, close_reason = 'cancelled' "
        "WHERE table_id = ? AND id = ? AND client_id = ? AND client_id <> '' AND status = 'pending'");
    st->bind(1, stamp(now));
    st->bind(2, tableID);
    st->bind(3, callID);
    st->bind(4, std::string(clientID));
    return st->exec();
  });
  // A wrong table, wrong client, unknown call or later state all end here; unlike the staff
  // transitions, nothing tells a missing call apart.
  if (changed == 0) throw Conflict();
}

// Closes every overdue call of all establishments in one UPDATE and returns the closed calls as
// views. A limit of 0 minutes turns expiry off for that establishment.
std::vector<CallView> CallArea::ExpireCalls(Time now) {
  std::vector<std::pair<std::int64_t, std::int64_t>> closed;
  try {
    closed = ctx_.Transaction([&](db::Conn& conn) {
      // The cutoff is computed by SQLite's date arithmetic in whole
      // milliseconds, so a call exactly at the limit stays open.
      db::Stmt st = conn.Prepare(
          "UPDATE calls SET status = 'done', completed_at = ?1, completed_by = NULL, close_reason = 'expired' "
          "WHERE status IN ('pending', 'acknowledged') AND EXISTS (SELECT 1 FROM establishments e "
          "WHERE e.id = calls.establishment_id AND e.auto_close_minutes > 0 "
          "AND julianday(calls.created_at) < julianday(?1, '-' || e.auto_close_minutes || ' minutes')) "
          "RETURNING establishment_id, id");
      // One bound time serves as completion stamp and as base of the cutoff. With a limit of 120
      // the modifier is '-120 minutes': a call created at 10:00:00.000 is still open at
      // 12:00:00.000, since the comparison is strict, and closes at 12:00:00.001.
      st->bind(1, stamp(now));
      return returnedPairs(*st);
    });
  } catch (...) {
    passError();
  }
  // Read after the transaction has returned, so the views show the closed state and the new change
  // numbers.
  return ClosedViews(closed);
}

// Counts across all establishments, not just one.
std::int64_t CallArea::CountOpenCalls() {
  try {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare("SELECT COUNT(*) FROM calls WHERE status IN ('pending', 'acknowledged')");
    // COUNT without GROUP BY yields exactly one row, so the result of the step needs no check.
    st->executeStep();
    return st->getColumn(0).getInt64();
  } catch (...) {
    passError();
  }
}

}  // namespace corvanel::store::sqlite
