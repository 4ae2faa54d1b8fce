// The waitlist's share of the store: entries and their ticket numbers, the
// queue state, changes through the entry rules, the snapshot, the tables for
// seating, the report and the housekeeping.
//
// Every write runs in one immediate transaction on the writer, rolled back on
// every way out that does not commit, so a refused join hands out no number
// and moves no sequence. Name, phone, note, client id and consent instant are
// personal data: no error text or log line of this file carries them.

#include "sqlitestore/waitlist.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "db/db.h"
#include "logging/logging.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/settings_document.h"
#include "token/token.h"
#include "waitlist/policy.h"
#include "waitlist/rules.h"

namespace corvanel::store::sqlite {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The 35 entry columns in record order; the sector and the table are joined
// only when they belong to the entry's establishment.
#define WAITLIST_COLUMNS                                                                                      \
  "SELECT w.id, w.establishment_id, w.service_date, w.number, COALESCE(w.public_token, ''), w.status, "       \
  "w.source, w.party_size, w.sector_id, COALESCE(s.name, ''), w.priority, w.priority_requested, "             \
  "w.customer_name, w.customer_phone, w.consent_at, w.note, w.client_id, w.ahead_at_join, w.created_at, "     \
  "w.created_by, w.called_at, w.called_by, w.call_count, w.deadline_at, w.extended_at, w.coming_at, "         \
  "w.table_id, COALESCE(t.label, ''), w.seated_at, w.closed_at, w.closed_by, w.close_reason, w.erase_after, " \
  "w.erased_at, w.change_seq "
// The establishment is compared in the join condition and not in WHERE, so an entry whose sector
// or table does not match still comes back, with '' for the name or label and its sector_id or
// table_id as stored.
#define WAITLIST_JOINS                                                                     \
  "LEFT JOIN sectors s ON s.id = w.sector_id AND s.establishment_id = w.establishment_id " \
  "LEFT JOIN tables t ON t.id = w.table_id AND t.establishment_id = w.establishment_id "
// Columns and joins are separate macros so that WaitlistSnapshot can put an INDEXED BY between
// them. SQLite refuses such a statement when the named index does not exist, so dropping or
// renaming that index breaks the snapshot.
#define WAITLIST_SELECT WAITLIST_COLUMNS "FROM waitlist_entries w " WAITLIST_JOINS

// Reads the current row of a WAITLIST_SELECT statement.
store::WaitlistEntry scanWaitlist(SQLite::Statement& st) {
  // The indexes follow WAITLIST_COLUMNS exactly: a column inserted in the middle there shifts
  // every read after it here, and SQLite's loose typing may let the wrong value through without an
  // error.
  store::WaitlistEntry e;
  e.ID = st.getColumn(0).getInt64();
  e.EstablishmentID = st.getColumn(1).getInt64();
  e.ServiceDate = st.getColumn(2).getString();
  e.Number = st.getColumn(3).getInt64();
  e.PublicToken = st.getColumn(4).getString();
  const std::string status = st.getColumn(5).getString();
  const auto parsed = store::ParseWaitlistStatus(status);
  // An unknown status stops the read rather than becoming some default. The message may quote it
  // because a status is not personal data.
  if (!parsed) throw std::runtime_error("unknown waitlist status \"" + status + "\"");
  e.Status = *parsed;
  e.Source = st.getColumn(6).getString();
  e.PartySize = st.getColumn(7).getInt();
  e.SectorID = optionalID(st.getColumn(8));
  e.SectorName = st.getColumn(9).getString();
  e.Priority = st.getColumn(10).getInt();
  e.PriorityRequested = st.getColumn(11).getInt() != 0;
  e.Name = st.getColumn(12).getString();
  e.Phone = st.getColumn(13).getString();
  e.ConsentAt = optionalTime(st.getColumn(14));
  e.Note = st.getColumn(15).getString();
  e.ClientID = st.getColumn(16).getString();
  e.AheadAtJoin = st.getColumn(17).getInt64();
  // An entry must have a creation time, so this instant goes through parseTime while the others in
  // the record may be missing and go through optionalTime.
  e.CreatedAt = parseTime(st.getColumn(18).getString());
  e.CreatedBy = optionalID(st.getColumn(19));
  e.CalledAt = optionalTime(st.getColumn(20));
  e.CalledBy = optionalID(st.getColumn(21));
  e.CallCount = st.getColumn(22).getInt64();
  e.DeadlineAt = optionalTime(st.getColumn(23));
  e.ExtendedAt = optionalTime(st.getColumn(24));
  e.ComingAt = optionalTime(st.getColumn(25));
  e.TableID = optionalID(st.getColumn(26));
  e.TableLabel = st.getColumn(27).getString();
  e.SeatedAt = optionalTime(st.getColumn(28));
  e.ClosedAt = optionalTime(st.getColumn(29));
  e.ClosedBy = optionalID(st.getColumn(30));
  e.CloseReason = st.getColumn(31).getString();
  e.EraseAfter = optionalTime(st.getColumn(32));
  e.ErasedAt = optionalTime(st.getColumn(33));
  e.ChangeSeq = st.getColumn(34).getInt64();
  return e;
}

// The overload is picked by argument type. A std::string_view does not convert to std::string by
// itself, which is why WaitlistEntryByToken builds the string before calling listWaitlist.
void bindValue(SQLite::Statement& st, int i, std::int64_t v) { st.bind(i, v); }
void bindValue(SQLite::Statement& st, int i, const std::string& v) { st.bind(i, v); }

// The entries a WAITLIST_SELECT query gives, with its arguments bound in
// order. Only the store's own constant statements come here.
template <class... Args>
std::vector<store::WaitlistEntry> listWaitlist(db::Conn& conn, const char* sql, const Args&... args) {
  // The comma fold below runs left to right, so the first argument lands on ?1 and the second on
  // ?2. In loadWaitlist that makes the establishment ?1 and the entry ?2; swapping the arguments
  // would compile without complaint.
  db::Stmt st = conn.Prepare(sql);
  int i = 0;
  (bindValue(*st, ++i, args), ...);
  // Rows are copied into records here, so the result does not depend on the statement, which ends
  // with this function. No matching row gives an empty vector, and the caller decides whether that
  // is an error.
  std::vector<store::WaitlistEntry> out;
  while (st->executeStep()) out.push_back(scanWaitlist(*st));
  return out;
}

// One entry of the establishment; NotFound when there is none.
store::WaitlistEntry loadWaitlist(db::Conn& conn, std::int64_t establishmentID, std::int64_t entryID) {
  // Both ids must match, so an entry of another establishment looks the same as one that does not
  // exist. There is no status filter: closed entries are found too.
  return withStep("find waitlist entry", [&] {
    auto found =
        listWaitlist(conn, WAITLIST_SELECT "WHERE w.establishment_id = ?1 AND w.id = ?2", establishmentID, entryID);
    if (found.empty()) throw NotFound();
    return std::move(found.front());
  });
}

// Writes the entry's changeable columns; number, date, link, source, join
// figures and creator never change here.
void saveWaitlist(db::Conn& conn, const store::WaitlistEntry& e) {
  // The parameters are numbered and bound below in the same order, 1 to 23 for the columns and 24
  // and 25 for the key. change_seq is not written either, and the callers here load the entry
  // again after saving instead of returning the record they hold.
  db::Stmt st = conn.Prepare(
      "UPDATE waitlist_entries SET status = ?1, party_size = ?2, sector_id = ?3, priority = ?4, "
      "priority_requested = ?5, customer_name = ?6, customer_phone = ?7, consent_at = ?8, note = ?9, "
      "client_id = ?10, called_at = ?11, called_by = ?12, call_count = ?13, deadline_at = ?14, extended_at = ?15, "
      "coming_at = ?16, table_id = ?17, seated_at = ?18, closed_at = ?19, closed_by = ?20, close_reason = ?21, "
      "erase_after = ?22, erased_at = ?23 WHERE establishment_id = ?24 AND id = ?25");
  st->bind(1, std::string(store::StatusText(e.Status)));
  st->bind(2, e.PartySize);
  bindOptional(*st, 3, e.SectorID);
  st->bind(4, e.Priority);
  st->bind(5, e.PriorityRequested ? 1 : 0);
  st->bind(6, e.Name);
  st->bind(7, e.Phone);
  bindTime(*st, 8, e.ConsentAt);
  st->bind(9, e.Note);
  st->bind(10, e.ClientID);
  bindTime(*st, 11, e.CalledAt);
  bindOptional(*st, 12, e.CalledBy);
  st->bind(13, e.CallCount);
  bindTime(*st, 14, e.DeadlineAt);
  bindTime(*st, 15, e.ExtendedAt);
  bindTime(*st, 16, e.ComingAt);
  bindOptional(*st, 17, e.TableID);
  bindTime(*st, 18, e.SeatedAt);
  bindTime(*st, 19, e.ClosedAt);
  bindOptional(*st, 20, e.ClosedBy);
  st->bind(21, e.CloseReason);
  bindTime(*st, 22, e.EraseAfter);
  bindTime(*st, 23, e.ErasedAt);
  st->bind(24, e.EstablishmentID);
  st->bind(25, e.ID);
  // This runs the update as well as checking it; there is no separate exec.
  affected(*st);
}

// The establishment's settings as the settings pages read them, with the
// day-start column, and its zone (UTC when the named zone does not load).
struct WaitlistConfig {
  // Zone starts as UTC, so a config is usable even before a zone was loaded into it.
  store::Settings settings;
  timezone::Zone zone = timezone::Zone::UTC();
};

// The settings are read on the caller's connection, so inside a transaction they belong to the
// same state as the entries they are applied to.
WaitlistConfig waitlistSettings(db::Conn& conn, std::int64_t establishmentID) {
  WaitlistConfig c;
  withStep("waitlist settings", [&] {
    db::Stmt st = conn.Prepare("SELECT settings_json, day_start_hour FROM establishments WHERE id = ?");
    st->bind(1, establishmentID);
    if (!st->executeStep()) throw NotFound();
    c.settings = settingsFromDocument(st->getColumn(0).getString(), establishmentID);
    // The day start lives in a column of its own and is set after the document was read, so the
    // column wins over whatever the document gave.
    c.settings.DayStartHour = st->getColumn(1).getInt64();
  });
  // A zone name that fails to load raises no error; service dates are then cut by UTC.
  if (auto zone = timezone::Zone::Load(c.settings.Timezone)) c.zone = std::move(*zone);
  return c;
}

// Joins, entry changes, the history list and expiry all take the service date from here, so they
// agree on the zone and hour at which one day ends and the next begins.
std::string serviceDateOf(const WaitlistConfig& c, Time now) {
  return waitlist::ServiceDate(now, c.zone, c.settings.DayStartHour);
}

// The Watermark is the establishment's change sequence, and 0 stands for an establishment without
// a sequence row yet. The subquery keeps such an establishment in the result, so NotFound means
// that the establishment itself is missing.
store::WaitlistQueue waitlistQueue(db::Conn& conn, std::int64_t establishmentID) {
  return withStep("find waitlist queue", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT e.waitlist_token, COALESCE(e.waitlist_token_rotated_at, ''), e.waitlist_paused, "
        "COALESCE((SELECT value FROM waitlist_sequences q WHERE q.establishment_id = e.id), 0) "
        "FROM establishments e WHERE e.id = ?");
    st->bind(1, establishmentID);
    if (!st->executeStep()) throw NotFound();
    store::WaitlistQueue q;
    // The token is read without COALESCE so that NULL, meaning no link was set, stays apart from a
    // text value.
    q.Token = optionalText(st->getColumn(0));
    q.TokenRotatedAt = parseTimeOrZero(st->getColumn(1).getString());
    q.Paused = st->getColumn(2).getInt() != 0;
    q.Watermark = st->getColumn(3).getInt64();
    return q;
  });
}

// The acting or creating user must be an active, undeleted user of the
// establishment; NotFound otherwise.
void checkActor(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID) {
  // An unknown, foreign, inactive or deleted user all end in the same NotFound, so the caller
  // cannot tell these cases apart.
  withStep("waitlist actor", [&] {
    db::Stmt st =
        conn.Prepare("SELECT 1 FROM users WHERE id = ? AND establishment_id = ? AND active = 1 AND deleted_at IS NULL");
    st->bind(1, userID);
    st->bind(2, establishmentID);
    if (!st->executeStep()) throw NotFound();
  });
}

// A named sector must be the establishment's: "sector" otherwise.
void checkSector(db::Conn& conn, std::int64_t establishmentID, std::int64_t sectorID) {
  // Callers come here only with an id that is set; an entry without a sector passes without a
  // check.
  db::Stmt st = conn.Prepare("SELECT 1 FROM sectors WHERE id = ? AND establishment_id = ?");
  st->bind(1, sectorID);
  st->bind(2, establishmentID);
  if (!st->executeStep()) throw WaitlistError("sector");
}

// A named table must be an active, undeleted dining table of the
// establishment: "table" otherwise. The hidden table of web orders is no seat.
void checkTable(db::Conn& conn, std::int64_t establishmentID, std::int64_t tableID) {
  db::Stmt st = conn.Prepare(
      "SELECT 1 FROM tables WHERE id = ? AND establishment_id = ? AND active = 1 AND deleted_at IS NULL "
      "AND kind = 'table'");
  st->bind(1, tableID);
  st->bind(2, establishmentID);
  if (!st->executeStep()) throw WaitlistError("table");
}

// Runs one action on one entry inside the caller's transaction and gives the
// entry as stored afterwards. Refusals leave the entry as it was.
store::WaitlistEntry changeWaitlist(db::Conn& conn, std::int64_t establishmentID, std::int64_t entryID, Time now,
                                    const store::WaitlistAction& action) {
  // Everything up to saveWaitlist only reads the database or changes the record in memory, so a
  // refusal by a check or by Apply has written nothing. MaintainWaitlist relies on this when it
  // swallows a Conflict.
  const WaitlistConfig config = waitlistSettings(conn, establishmentID);
  store::WaitlistEntry entry = loadWaitlist(conn, establishmentID, entryID);
  if (action.UserID) checkActor(conn, establishmentID, *action.UserID);
  if (action.TableID) checkTable(conn, establishmentID, *action.TableID);
  const waitlist::Policy policy = waitlist::PolicyFrom(config.settings);
  // Apply works on the loaded record and takes the policy from settings read in this same
  // transaction, so a settings change cannot slip in between the decision and the write.
  waitlist::Apply(entry, action, policy, now, serviceDateOf(config, now));
  saveWaitlist(conn, entry);
  // A revoked link is NULL in the table and reads as an empty string through WAITLIST_COLUMNS. A
  // group restored while its link still exists keeps that link. The new token needs its own update
  // because saveWaitlist leaves public_token alone.
  if (action.Kind == "restore" && entry.PublicToken.empty()) {
    // The link was revoked some hours after closing: the restored group gets
    // a new one.
    const std::string fresh = token::New();
    withStep("renew waitlist link", [&] {
      db::Stmt st = conn.Prepare("UPDATE waitlist_entries SET public_token = ? WHERE establishment_id = ? AND id = ?");
      st->bind(1, fresh);
      st->bind(2, establishmentID);
      st->bind(3, entryID);
      affected(*st);
    });
  }
  // Loading again brings in a renewed link and the joined sector name and table label, which the
  // record in hand may not match after the action.
  return loadWaitlist(conn, establishmentID, entryID);
}

// The contact rule of the staff's edit and the guest's form: consent is
// renewed unless name and phone stay as consented; both empty withdraws it.
void applyContact(store::WaitlistEntry& e, std::string name, std::string phone, Time now) {
  // Sending the same name and phone again keeps the old consent instant. Changing just the phone
  // sets it to now, and so does an entry that had no consent yet, even when both values are equal.
  if (!name.empty() || !phone.empty()) {
    if (!(e.ConsentAt && e.Name == name && e.Phone == phone)) e.ConsentAt = now;
    // The row holds personal data again, so it no longer counts as erased.
    e.ErasedAt.reset();
  } else {
    e.ConsentAt.reset();
  }
  // The old values are overwritten last because the comparison above needs old and new side by
  // side.
  e.Name = std::move(name);
  e.Phone = std::move(phone);
}

// Runs `fn(conn)` in one write transaction and commits with `commitStep` as
// the failure's words; a failure to begin is passed on bare. Database
// failures leave as store errors.
template <class F>
auto writeWaitlist(Context& ctx, std::string_view commitStep, F&& fn) {
  // The try also covers taking the connection and beginning the transaction. passError gets no
  // argument and is called inside the handler, so it works from the exception in flight; it must
  // not return, since no value follows it.
  try {
    // The connection is declared before the transaction and so destroyed after it: a rollback on
    // the way out still has its connection.
    StoreConn sc = ctx.Write();
    WriteTx tx(sc);
    // The result is kept aside until the commit has succeeded, so a caller never receives an entry
    // whose transaction failed to commit. fn has to return a value; a void one would not compile
    // here.
    auto result = fn(static_cast<db::Conn&>(sc));
    withStep(commitStep, [&] { tx.Commit(); });
    return result;
  } catch (...) {
    passError();
  }
}

// `now` minus the given hours as a stored instant.
std::string stampBefore(Time now, hours h) { return stamp(now - h); }

}  // namespace

// ---- Queue state ----

namespace {

// One update of the establishment's queue state in its own transaction; it
// must change a row and advances the establishment's change sequence.
template <class Bind>
void waitlistState(Context& ctx, std::int64_t establishmentID, const char* sql, Bind bind,
                   const std::function<void(db::Conn&)>& before = {}) {
  // The order is the optional hook, the update, the sequence and then the commit, all in one
  // transaction. A throw at any point undoes the whole, so the sequence cannot advance without the
  // change it announces.
  try {
    StoreConn sc = ctx.Write();
    WriteTx tx(sc);
    db::Conn& conn = sc;
    // The hook runs ahead of the update and so still sees the old row, which SetWaitlistMaxSize
    // needs to inspect the stored document. An empty std::function throws when called, hence the
    // test.
    if (before) before(conn);
    {
      // The block ends this statement before the sequence is written and the transaction commits.
      db::Stmt st = conn.Prepare(sql);
      bind(*st);
      // An unknown establishment fails here, before a sequence row could be made for it.
      affected(*st);
    }
    withStep("waitlist state", [&] {
      // Without a row the value starts at 1; a row at 7 becomes 8. waitlistQueue gives this number
      // out as the Watermark, so pausing, a new link or a new limit shows as a higher number even
      // though no entry changed.
      db::Stmt st = conn.Prepare(
          "INSERT INTO waitlist_sequences (establishment_id, value) VALUES (?, 1) "
          "ON CONFLICT (establishment_id) DO UPDATE SET value = value + 1");
      st->bind(1, establishmentID);
      st->exec();
    });
    tx.Commit();
  } catch (...) {
    passError();
  }
}

}  // namespace

// Without a token the column becomes NULL and EstablishmentByWaitlistToken no longer finds the
// establishment. The rotation instant is written in both cases, so it also tells when the link was
// removed.
void WaitlistArea::SetWaitlistToken(std::int64_t establishmentID, std::optional<std::string> token, Time now) {
  waitlistState(ctx_, establishmentID,
                "UPDATE establishments SET waitlist_token = ?, waitlist_token_rotated_at = ? WHERE id = ?",
                [&](SQLite::Statement& st) {
                  if (token) {
                    st.bind(1, *token);
                  } else {
                    // Binding an index without a value stores NULL; an empty string would be
                    // stored as text instead.
                    st.bind(1);
                  }
                  st.bind(2, stamp(now));
                  st.bind(3, establishmentID);
                });
}

// The pause is checked only for joins from "qr": staff can still add groups, and entries already
// open are not touched.
void WaitlistArea::SetWaitlistPaused(std::int64_t establishmentID, bool paused) {
  waitlistState(ctx_, establishmentID, "UPDATE establishments SET waitlist_paused = ? WHERE id = ?",
                [&](SQLite::Statement& st) {
                  st.bind(1, paused ? 1 : 0);
                  st.bind(2, establishmentID);
                });
}

void WaitlistArea::SetWaitlistMaxSize(std::int64_t establishmentID, std::int64_t size) {
  // A size of -5 becomes 0 and 900 becomes 500. CreateWaitlistEntry compares the count only with a
  // limit above 0.
  const std::int64_t bounded = std::clamp<std::int64_t>(size, 0, 500);
  // A stored text that is not a JSON object is replaced by a document holding
  // only the limit (the next settings save completes it). The text may hold
  // personal data, so only its length is logged.
  auto warnUnreadable = [&](db::Conn& conn) {
    // The CASE tests json_valid first because json_type raises an error on malformed text. Valid
    // JSON that is no object, such as a list, also gives 0. The cast to BLOB makes length count
    // bytes and not characters.
    db::Stmt st = conn.Prepare(
        "SELECT CASE WHEN json_valid(settings_json) THEN json_type(settings_json) = 'object' ELSE 0 END, "
        "length(CAST(settings_json AS BLOB)) FROM establishments WHERE id = ?");
    st->bind(1, establishmentID);
    // An unknown establishment yields no row and so no warning; the update that follows then fails
    // on it.
    if (st->executeStep() && st->getColumn(0).getInt() == 0) {
      logging::Warn("Documento de configurações inválido; lido como vazio",
                    {{"establishment_id", establishmentID}, {"length", st->getColumn(1).getInt64()}});
    }
  };
  // json_set replaces this one key and keeps the rest of the document. The CASE repeats the
  // condition of the warning above, so the two must change together, or a document could be
  // replaced without a log line.
  waitlistState(
      ctx_, establishmentID,
      "UPDATE establishments SET settings_json = json_set(CASE WHEN json_valid(settings_json) "
      "AND json_type(settings_json) = 'object' THEN settings_json ELSE '{}' END, '$.waitlist_max_size', ?) "
      "WHERE id = ?",
      [&](SQLite::Statement& st) {
        st.bind(1, bounded);
        st.bind(2, establishmentID);
      },
      warnUnreadable);
}

store::Establishment WaitlistArea::EstablishmentByWaitlistToken(std::string_view token) {
  // An empty token is refused before the query, so it cannot match a row. The connection is handed
  // back when this lambda ends, before the establishment is read with a connection of its own.
  const std::int64_t id = withStep("find waitlist", [&] {
    if (token.empty()) throw NotFound();
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare("SELECT id FROM establishments WHERE waitlist_token = ?");
    st->bind(1, std::string(token));
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getInt64();
  });
  return establishments_.Establishment(id);
}

// ---- Entries ----

store::WaitlistEntry WaitlistArea::WaitlistEntry(std::int64_t establishmentID, std::int64_t entryID) {
  try {
    StoreConn conn = ctx_.Read();
    return loadWaitlist(conn, establishmentID, entryID);
  } catch (...) {
    passError();
  }
}

store::WaitlistEntry WaitlistArea::WaitlistEntryByToken(std::string_view token) {
  return withStep("find waitlist entry", [&] {
    if (token.empty()) throw NotFound();
    StoreConn conn = ctx_.Read();
    // The token alone identifies the entry, with no establishment asked for. Closed entries still
    // resolve until MaintainWaitlist sets their token to NULL; from then on the link gives
    // NotFound.
    auto found = listWaitlist(conn, WAITLIST_SELECT "WHERE w.public_token = ?1", std::string(token));
    if (found.empty()) throw NotFound();
    return std::move(found.front());
  });
}

// A join passes the checks, takes its number, counts the groups ahead and is inserted, all under
// one write transaction. Two joins at the same moment therefore cannot both take the last free
// place or the same number. Created is false when an entry that was already open is handed back.
store::WaitlistJoin WaitlistArea::CreateWaitlistEntry(std::int64_t establishmentID, store::WaitlistInput input,
                                                      Time now) {
  return writeWaitlist(ctx_, "commit waitlist entry", [&](db::Conn& conn) {
    const WaitlistConfig config = waitlistSettings(conn, establishmentID);
    const waitlist::Policy policy = waitlist::PolicyFrom(config.settings);
    if (!policy.Enabled) throw WaitlistError("disabled");
    // The input is cleaned in place, so every check and bind below works on the normalized values.
    waitlist::NormalizeInput(input, policy);

    // The repeat, paused and full checks apply to "qr" joins alone; joins from another source go
    // straight on to the sector check.
    if (input.Source == "qr") {
      // This comes before the paused and full checks, so a guest already in the queue gets the
      // entry back even while the list is closed to new groups. Without a client id there is
      // nothing to look up, and Another asks for a further entry on purpose.
      if (!input.ClientID.empty() && !input.Another) {
        // The guest's browser already holds an open entry: give it back.
        std::optional<std::int64_t> open;
        {
          // A client may hold several open entries through Another; the newest wins. With entries
          // 12 and 15 open, 15 is returned.
          db::Stmt st = conn.Prepare(
              "SELECT id FROM waitlist_entries WHERE establishment_id = ? AND client_id = ? "
              "AND status IN ('waiting', 'called') ORDER BY id DESC LIMIT 1");
          st->bind(1, establishmentID);
          st->bind(2, input.ClientID);
          if (st->executeStep()) open = st->getColumn(0).getInt64();
        }
        if (open) return store::WaitlistJoin{.Entry = loadWaitlist(conn, establishmentID, *open), .Created = false};
      }
      // The pause flag and the count come from one statement. Called groups count as open too, so
      // they hold their place against the limit until they are closed.
      const auto [paused, openCount] = withStep("waitlist state", [&] {
        db::Stmt st = conn.Prepare(
            "SELECT e.waitlist_paused, (SELECT COUNT(*) FROM waitlist_entries w WHERE w.establishment_id = e.id "
            "AND w.status IN ('waiting', 'called')) FROM establishments e WHERE e.id = ?");
        st->bind(1, establishmentID);
        if (!st->executeStep()) throw NotFound();
        return std::pair<bool, std::int64_t>{st->getColumn(0).getInt() != 0, st->getColumn(1).getInt64()};
      });
      if (paused) throw WaitlistError("paused");
      // With a limit of 20, a count of 19 admits the twentieth group and a count of 20 refuses the
      // next. A limit of 0 switches the check off.
      if (policy.MaxSize > 0 && openCount >= policy.MaxSize) throw WaitlistError("full");
    }
    if (input.SectorID) checkSector(conn, establishmentID, *input.SectorID);
    if (input.CreatedBy) checkActor(conn, establishmentID, *input.CreatedBy);

    // The counter row and the entry must carry the same date, so it is computed once and used for
    // both.
    const std::string serviceDate = serviceDateOf(config, now);
    // The first join of an establishment's service date inserts 1, the second gets 2, and a new
    // date starts at 1 again. Since the counter is raised in this transaction, a later failure
    // gives the number back.
    const std::int64_t number = withStep("waitlist number", [&] {
      db::Stmt st = conn.Prepare(
          "INSERT INTO waitlist_counters (establishment_id, service_date, value) VALUES (?, ?, 1) "
          "ON CONFLICT (establishment_id, service_date) DO UPDATE SET value = value + 1 RETURNING value");
      st->bind(1, establishmentID);
      st->bind(2, serviceDate);
      st->executeStep();
      const std::int64_t value = st->getColumn(0).getInt64();
      // The value was copied first because the row is gone after the next step. Stepping on to the
      // end finishes the statement, so it is not left active when the transaction commits.
      while (st->executeStep()) {
      }
      return value;
    });

    std::int64_t ahead = 0;
    {
      // Only waiting groups count, not called ones, and the new entry is not in the table yet.
      // With waiting priorities 2, 0 and 0, a newcomer of priority 1 has 1 group ahead. With
      // priorities disabled the second parameter is 0, the condition holds for every row and the
      // answer is 3.
      db::Stmt st = conn.Prepare(
          "SELECT COUNT(*) FROM waitlist_entries WHERE establishment_id = ? AND status = 'waiting' "
          "AND (? = 0 OR priority >= ?)");
      st->bind(1, establishmentID);
      st->bind(2, policy.PriorityEnabled ? 1 : 0);
      st->bind(3, input.Priority);
      st->executeStep();
      ahead = st->getColumn(0).getInt64();
    }

    // A name or a phone is what consent is recorded for; a note alone stores no consent instant.
    const bool contact = !input.Name.empty() || !input.Phone.empty();
    std::int64_t id = 0;
    // The loop ends after two tries at most: the first Duplicate leads to another round and the
    // second is thrown on. By SQLite's default a failed insert undoes only itself, so the
    // transaction and the number taken above stay valid.
    for (int attempt = 0;; ++attempt) {
      const std::string link = token::New();
      try {
        withStep("create waitlist entry", [&] {
          db::Stmt st = conn.Prepare(
              "INSERT INTO waitlist_entries (establishment_id, service_date, number, public_token, source, "
              "party_size, sector_id, priority, priority_requested, customer_name, customer_phone, consent_at, "
              "note, client_id, ahead_at_join, created_at, created_by) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
          st->bind(1, establishmentID);
          st->bind(2, serviceDate);
          st->bind(3, number);
          st->bind(4, link);
          st->bind(5, input.Source);
          st->bind(6, input.PartySize);
          bindOptional(*st, 7, input.SectorID);
          st->bind(8, input.Priority);
          st->bind(9, input.PriorityRequested ? 1 : 0);
          st->bind(10, input.Name);
          st->bind(11, input.Phone);
          bindTime(*st, 12, contact ? std::optional<Time>(now) : std::nullopt);
          st->bind(13, input.Note);
          st->bind(14, input.ClientID);
          st->bind(15, ahead);
          st->bind(16, stamp(now));
          bindOptional(*st, 17, input.CreatedBy);
          st->exec();
          // The row id belongs to the connection's last insert, so it is read right after the exec
          // and before anything else is written.
          id = conn->getLastInsertRowid();
        });
        break;
      } catch (const Duplicate&) {
        // A link token already taken: once more with a new token and the
        // same number.
        if (attempt > 0) throw;
      }
    }
    // The insert names neither status nor the call columns, so their values come from the table's
    // defaults. Loading the row is what puts them into the returned record, along with the sector
    // name.
    return store::WaitlistJoin{.Entry = loadWaitlist(conn, establishmentID, id), .Created = true};
  });
}

store::WaitlistEntry WaitlistArea::ChangeWaitlistEntry(std::int64_t establishmentID, std::int64_t entryID,
                                                       const store::WaitlistAction& action, Time now) {
  // MaintainWaitlist goes through the same changeWaitlist, so timeouts and expiries obey the same
  // entry rules as actions requested here.
  return writeWaitlist(ctx_, "commit waitlist change",
                       [&](db::Conn& conn) { return changeWaitlist(conn, establishmentID, entryID, now, action); });
}

store::WaitlistEntry WaitlistArea::UpdateWaitlistEntry(std::int64_t establishmentID, std::int64_t entryID,
                                                       store::WaitlistInput input, Time now) {
  // Normalizing comes before the transaction, so input it refuses never occupies the writer.
  waitlist::NormalizeEdit(input);
  return writeWaitlist(ctx_, "commit waitlist update", [&](db::Conn& conn) {
    store::WaitlistEntry e = loadWaitlist(conn, establishmentID, entryID);
    // A closed entry cannot be edited. The state is read inside the write transaction, so the
    // entry cannot be closed between this check and the save.
    if (!store::Open(e.Status)) throw Conflict();
    if (input.SectorID) checkSector(conn, establishmentID, *input.SectorID);
    applyContact(e, std::move(input.Name), std::move(input.Phone), now);
    // The edit replaces these fields as a whole: an input without a sector clears the sector, and
    // an empty note clears the note. Priority and source in the input are not applied.
    e.PartySize = input.PartySize;
    e.SectorID = input.SectorID;
    e.Note = input.Note;
    // applyContact looks at name and phone only, but a note is personal data as well, so writing
    // one also ends the erased state.
    if (!e.Note.empty()) e.ErasedAt.reset();
    saveWaitlist(conn, e);
    return loadWaitlist(conn, establishmentID, entryID);
  });
}

store::WaitlistEntry WaitlistArea::SetWaitlistContact(std::int64_t establishmentID, std::int64_t entryID,
                                                      std::string_view name, std::string_view phone, bool consent,
                                                      Time now) {
  // Named variables, not a structured binding: the lambda below captures them.
  auto contact = waitlist::NormalizeContact(name, phone, consent);
  std::string cleanName = std::move(contact.first);
  std::string cleanPhone = std::move(contact.second);
  // This is decided on the normalized values and before the lambda moves the strings away; testing
  // them afterwards would not be reliable.
  const bool erasing = cleanName.empty() && cleanPhone.empty();
  store::WaitlistEntry out = writeWaitlist(ctx_, "commit waitlist contact", [&](db::Conn& conn) {
    store::WaitlistEntry e = loadWaitlist(conn, establishmentID, entryID);
    // Erasing is allowed in every state; new data only while open.
    if (!erasing && !store::Open(e.Status)) throw Conflict();
    // With both strings empty this clears name, phone and consent and leaves the note as it is.
    applyContact(e, std::move(cleanName), std::move(cleanPhone), now);
    saveWaitlist(conn, e);
    return loadWaitlist(conn, establishmentID, entryID);
  });
  // writeWaitlist has returned by now, so an erasure that failed is not noted.
  if (erasing) ctx_.NoteErasure();
  return out;
}

// ---- Reads for the pages ----

store::WaitlistSnapshot WaitlistArea::WaitlistSnapshot(std::int64_t establishmentID, Time now, bool withHistory) {
  try {
    // All reads share one transaction, so the Watermark belongs to the same state as the entries
    // listed. A joined connection is already in a transaction of the caller's, where another BEGIN
    // would fail, so neither BEGIN nor COMMIT is sent then.
    StoreConn sc = ctx_.Read();
    db::Conn& conn = sc;
    // A connection given back inside a transaction is rolled back, so every
    // early way out ends the read transaction.
    if (!sc.Joined()) sc.Exec("BEGIN");
    store::WaitlistSnapshot snap;
    WaitlistConfig config = waitlistSettings(conn, establishmentID);
    // The date needs the settings, so it is computed before the next line moves them out of
    // config.
    snap.ServiceDate = serviceDateOf(config, now);
    snap.Settings = std::move(config.settings);
    snap.Queue = waitlistQueue(conn, establishmentID);
    // The index of open entries, named: before the planner has statistics it
    // would as soon take the index of all entries and read the whole history.
    snap.Open = listWaitlist(conn,
                             WAITLIST_COLUMNS "FROM waitlist_entries w INDEXED BY waitlist_entries_open " WAITLIST_JOINS
                                              "WHERE w.establishment_id = ?1 AND w.status IN ('waiting', 'called') "
                                              "ORDER BY w.created_at, w.id",
                             establishmentID);
    // The history holds the entries of the current service date that are no longer open, latest
    // closed first and at most 200. Without withHistory the list stays empty.
    if (withHistory) {
      snap.History = listWaitlist(conn,
                                  WAITLIST_SELECT
                                  "WHERE w.establishment_id = ?1 AND w.service_date = ?2 "
                                  "AND w.status NOT IN ('waiting', 'called') "
                                  "ORDER BY w.closed_at DESC, w.id DESC LIMIT 200",
                                  establishmentID, snap.ServiceDate);
    }
    // Waits between 1 minute and 4 hours, measured as the database computes
    // them, in the last 2 hours and the last 30 days.
    const std::string at = stamp(now);
    {
      // At 20:00 the window starts at 18:00: groups seated at 18:30 and 19:10 give a count of 2
      // and 18:30 as the first, while a group seated after 30 seconds is left out. The instants
      // are compared as text, which needs stamps whose text order is their time order.
      db::Stmt st = conn.Prepare(
          "SELECT COUNT(*), COALESCE(MIN(seated_at), '') FROM waitlist_entries WHERE establishment_id = ?1 "
          "AND status = 'seated' AND seated_at IS NOT NULL AND seated_at >= ?2 AND seated_at <= ?3 "
          "AND (julianday(seated_at) - julianday(created_at)) * 86400 BETWEEN 60 AND 14400");
      st->bind(1, establishmentID);
      st->bind(2, stampBefore(now, hours(2)));
      st->bind(3, at);
      st->executeStep();
      snap.Pace.RecentSeated = st->getColumn(0).getInt64();
      // Without a seating in the window MIN gives NULL, which arrives here as an empty text.
      snap.Pace.RecentFirst = parseTimeOrZero(st->getColumn(1).getString());
    }
    {
      // The sums are given out undivided. A group with 0 ahead that waited 10 minutes adds 600
      // seconds and 1 position; one with 3 ahead that waited 40 minutes adds 2400 and 4. Together
      // that is 3000 seconds over 5 positions, or 600 each. The + 1 counts the group itself and
      // keeps the divisor above zero once a group was seated.
      db::Stmt st = conn.Prepare(
          "SELECT COUNT(*), COALESCE(SUM((julianday(seated_at) - julianday(created_at)) * 86400), 0), "
          "COALESCE(SUM(ahead_at_join + 1), 0) FROM waitlist_entries WHERE establishment_id = ?1 "
          "AND status = 'seated' AND seated_at IS NOT NULL AND seated_at >= ?2 AND seated_at <= ?3 "
          "AND (julianday(seated_at) - julianday(created_at)) * 86400 BETWEEN 60 AND 14400");
      st->bind(1, establishmentID);
      st->bind(2, stampBefore(now, hours(24 * 30)));
      st->bind(3, at);
      st->executeStep();
      snap.Pace.HistorySeated = st->getColumn(0).getInt64();
      snap.Pace.HistoryWaitSeconds = st->getColumn(1).getDouble();
      snap.Pace.HistoryPositions = st->getColumn(2).getInt64();
    }
    // A joined transaction is left for its owner to end.
    if (!sc.Joined()) sc.Exec("COMMIT");
    return snap;
  } catch (...) {
    passError();
  }
}

std::vector<store::WaitlistTable> WaitlistArea::WaitlistTables(std::int64_t establishmentID) {
  // The connection is declared outside the lambda because the statement prepared there is returned
  // and stepped further down, and it needs its connection until then.
  StoreConn conn = ctx_.Read();
  db::Stmt st = withStep("list waitlist tables", [&] {
    // A table is busy while it has a call that is pending or acknowledged, or an order that is
    // pending, preparing or ready. Sorting by length first puts "Mesa 2" before "Mesa 10", which
    // plain text order would reverse.
    db::Stmt s = conn.Prepare(
        "SELECT t.id, t.label, t.sector_id, COALESCE(s.name, ''), "
        "EXISTS (SELECT 1 FROM calls c WHERE c.table_id = t.id AND c.status IN ('pending', 'acknowledged')) "
        "OR EXISTS (SELECT 1 FROM orders o WHERE o.table_id = t.id "
        "AND o.status IN ('pending', 'preparing', 'ready')) "
        "FROM tables t LEFT JOIN sectors s ON s.id = t.sector_id AND s.establishment_id = t.establishment_id "
        "WHERE t.establishment_id = ? AND t.active = 1 AND t.deleted_at IS NULL AND t.kind = 'table' "
        "ORDER BY length(t.label), t.label");
    s->bind(1, establishmentID);
    return s;
  });
  // Stepping happens after withStep has returned, so failures while reading rows are passed on
  // from here.
  try {
    std::vector<store::WaitlistTable> out;
    while (st->executeStep()) {
      out.push_back(store::WaitlistTable{.ID = st->getColumn(0).getInt64(),
                                         .Label = st->getColumn(1).getString(),
                                         .SectorID = optionalID(st->getColumn(2)),
                                         .SectorName = st->getColumn(3).getString(),
                                         .Busy = st->getColumn(4).getInt() != 0});
    }
    return out;
  } catch (...) {
    passError();
  }
}

store::WaitlistReport WaitlistArea::WaitlistReport(std::int64_t establishmentID, Time from, Time to,
                                                   const std::optional<timezone::Zone>& zone) {
  // The zone only decides the hour an entry is counted under; the range is given by from and to as
  // instants.
  const timezone::Zone z = zone ? *zone : timezone::Zone::UTC();
  StoreConn conn = ctx_.Read();
  db::Stmt st = withStep("waitlist report", [&] {
    // The start is included and the end is not, so an entry falls into just one of two adjoining
    // reports. Creation time alone decides: a group created before the end but seated after it
    // still counts as seated.
    db::Stmt s = conn.Prepare(
        "SELECT status, close_reason, source, party_size, created_at, COALESCE(seated_at, '') "
        "FROM waitlist_entries WHERE establishment_id = ? AND created_at >= ? AND created_at < ? "
        "ORDER BY created_at, id");
    s->bind(1, establishmentID);
    s->bind(2, stamp(from));
    s->bind(3, stamp(to));
    return s;
  });
  store::WaitlistReport r;
  std::vector<double> waits;
  try {
    while (st->executeStep()) {
      const std::string status = st->getColumn(0).getString();
      const Time created = parseTime(st->getColumn(4).getString());
      const std::string seatedText = st->getColumn(5).getString();
      ++r.Total;
      r.People += st->getColumn(3).getInt64();
      // The hour is local: in a zone three hours behind UTC, an entry created at 23:30 UTC counts
      // under 20.
      ++r.ByHour[z.ToLocal(created).Hour];
      // Any source other than "staff" is counted as QR.
      if (st->getColumn(2).getString() == "staff") {
        ++r.FromStaff;
      } else {
        ++r.FromQR;
      }
      if (status == "seated") {
        ++r.Seated;
        // An entry marked seated without a seating time is counted in Seated but adds no wait, so
        // the averages may rest on fewer entries than Seated shows.
        if (!seatedText.empty()) {
          const Time seated = parseTime(seatedText);
          ++r.SeatedByHour[z.ToLocal(seated).Hour];
          // A seating time earlier than the creation time counts as a wait of zero instead of
          // lowering the average.
          waits.push_back(std::max(0.0, std::chrono::duration<double>(seated - created).count()));
        }
      } else if (status == "expired") {
        ++r.Expired;
      } else if (status == "no_show") {
        ++r.NoShow;
      } else if (status == "cancelled") {
        // Only the close reason "client" counts as the guest giving up; any other reason falls to
        // the staff.
        if (st->getColumn(1).getString() == "client") {
          ++r.ClientGaveUp;
        } else {
          ++r.StaffCancelled;
        }
      } else {
        // This takes waiting and called entries and also any status text not named above. Unlike
        // scanWaitlist, the report does not fail on an unknown one.
        ++r.Open;
      }
    }
  } catch (...) {
    passError();
  }
  // Without waits the three figures keep their defaults, which avoids dividing by zero and reading
  // the end of an empty list.
  if (!waits.empty()) {
    std::sort(waits.begin(), waits.end());
    double sum = 0;
    for (double w : waits) sum += w;
    const std::size_t n = waits.size();
    r.AvgWaitSeconds = sum / static_cast<double>(n);
    // This is the nearest-rank percentile in integers, 0.9 * n rounded up and made zero-based. For
    // 10 waits, 99 / 10 - 1 is 8, the ninth value; for 11, 108 / 10 - 1 is 9, the tenth; for a
    // single wait the index is 0.
    r.P90WaitSeconds = waits[(9 * n + 9) / 10 - 1];
    r.MaxWaitSeconds = waits.back();
  }
  return r;
}

// ---- Housekeeping ----

namespace {

// The key of an entry to act on, copied out of the query so that no select is still running over
// the table while its rows are changed.
struct Target {
  std::int64_t establishmentID = 0;
  std::int64_t entryID = 0;
  std::string serviceDate;
};

// The query must take one text parameter and return establishment, entry id and service date in
// this order.
std::vector<Target> readTargets(db::Conn& conn, const char* sql, const std::string& bound) {
  db::Stmt st = conn.Prepare(sql);
  st->bind(1, bound);
  std::vector<Target> out;
  while (st->executeStep()) {
    out.push_back(Target{st->getColumn(0).getInt64(), st->getColumn(1).getInt64(), st->getColumn(2).getString()});
  }
  return out;
}

// Runs `fn` in a savepoint of the open transaction: a failure rolls back what
// fn did and is recorded, and the caller goes on. Returns whether fn succeeded.
template <class F>
bool inSavepoint(db::Conn& conn, F&& fn, const std::function<void(const std::exception&)>& failed) {
  // The name can be reused because these savepoints follow one another and are never nested here.
  conn.Exec("SAVEPOINT waitlist_target");
  bool ok = false;
  try {
    fn();
    ok = true;
  } catch (const std::exception& e) {
    // The failure is recorded before the rollback. Something that is not a std::exception is not
    // caught here and ends the whole maintenance transaction.
    failed(e);
  }
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE below is needed
  // after a failure as well as after a success.
  if (!ok) conn.Exec("ROLLBACK TO waitlist_target");
  conn.Exec("RELEASE waitlist_target");
  return ok;
}

}  // namespace

// The run handles timeouts, expiries, erasure, link revocation and old counters in one write
// transaction. Each piece has its own savepoint, so a failing piece lands in Failures and the
// others go on, but a failing commit loses them all. Changed lists the establishments whose
// entries were acted on or erased.
store::WaitlistMaintenance WaitlistArea::MaintainWaitlist(Time now) {
  try {
    StoreConn sc = ctx_.Write();
    WriteTx tx(sc);
    db::Conn& conn = sc;
    const std::string at = stamp(now);

    // Both lists before any change: an entry in both is refused as a
    // conflict the second time and skipped.
    const std::vector<Target> timeouts =
        readTargets(conn,
                    "SELECT establishment_id, id, service_date FROM waitlist_entries WHERE deadline_at IS NOT NULL "
                    "AND deadline_at <= ?1 AND status = 'called' ORDER BY establishment_id, id",
                    at);
    // Three hours is only a first filter; the loop over this list also requires the entry's
    // service day to be over. Since the filter uses age, a group that joined just before the day
    // changed is not expired the moment the new day begins.
    const std::vector<Target> expiries = readTargets(
        conn,
        "SELECT establishment_id, id, service_date FROM waitlist_entries WHERE status IN ('waiting', 'called') "
        "AND created_at <= ?1 ORDER BY establishment_id, id",
        stampBefore(now, hours(3)));

    store::WaitlistMaintenance out;
    // A set names each establishment once, however many of its entries changed, and gives Changed
    // in ascending order.
    std::set<std::int64_t> changed;
    // This builds the handler for one target. The ids and the step are copied into it, but out is
    // held by reference, so a handler must not outlive this function.
    auto failure = [&](std::int64_t est, std::int64_t entry, std::string step) {
      return [&out, est, entry, step = std::move(step)](const std::exception& e) {
        out.Failures.push_back(store::WaitlistMaintenanceFailure{
            .EstablishmentID = est, .EntryID = entry, .Step = step, .Error = e.what()});
      };
    };
    // One action on one target in a savepoint of its own: a conflict is
    // skipped, any other failure rolls back that entry alone and is reported.
    auto run = [&](const Target& t, const char* kind) {
      bool conflict = false;
      const bool ok = inSavepoint(
          conn,
          [&] {
            try {
              changeWaitlist(conn, t.establishmentID, t.entryID, now, store::WaitlistAction{.Kind = kind});
            } catch (const Conflict&) {
              // The conflict is caught within the savepoint, so the target counts as run: nothing
              // is reported and the savepoint is released. The flag keeps the establishment out of
              // Changed, as none of its entries changed here.
              conflict = true;
            }
          },
          failure(t.establishmentID, t.entryID, kind));
      if (ok && !conflict) changed.insert(t.establishmentID);
    };

    for (const Target& t : timeouts) run(t, "timeout");

    std::map<std::int64_t, std::string> serviceDates;  // per establishment, once per run
    for (const Target& t : expiries) {
      auto it = serviceDates.find(t.establishmentID);
      if (it == serviceDates.end()) {
        std::string date;
        const bool ok = inSavepoint(
            conn, [&] { date = serviceDateOf(waitlistSettings(conn, t.establishmentID), now); },
            failure(t.establishmentID, t.entryID, "expire"));
        // A failed date is not remembered, so the establishment's next entry tries again and
        // reports its own failure.
        if (!ok) continue;
        it = serviceDates.emplace(t.establishmentID, std::move(date)).first;
      }
      // Dates are compared as text. An entry dated yesterday is expired, while one with the
      // current service date stays open even when it is five hours old.
      if (t.serviceDate >= it->second) continue;  // still the current service day
      run(t, "expire");
    }

    // Erasure of personal data that is due, set-based.
    bool erasedAny = false;
    inSavepoint(
        conn,
        [&] {
          // The ids are gathered apart and merged into changed only after the last row, so an
          // update that fails midway and is rolled back names no establishment and leaves
          // erasedAny false.
          std::set<std::int64_t> erased;
          // erase_after alone decides, whatever the status. Setting it to NULL in the same update
          // keeps the next run from picking the row again.
          db::Stmt st = conn.Prepare(
              "UPDATE waitlist_entries SET customer_name = '', customer_phone = '', note = '', client_id = '', "
              "consent_at = NULL, erase_after = NULL, erased_at = ?1 "
              "WHERE erase_after IS NOT NULL AND erase_after <= ?1 RETURNING establishment_id");
          st->bind(1, at);
          while (st->executeStep()) erased.insert(st->getColumn(0).getInt64());
          changed.insert(erased.begin(), erased.end());
          erasedAny = !erased.empty();
        },
        failure(0, 0, "erase"));

    // Ticket links of entries closed 12 hours ago stop resolving.
    inSavepoint(
        conn,
        [&] {
          // An entry closed 11 hours ago keeps its link, one closed 12 hours ago loses it. NULL is
          // what changeWaitlist later sees as an empty token when it restores such an entry. These
          // establishments are not added to Changed.
          db::Stmt st = conn.Prepare(
              "UPDATE waitlist_entries SET public_token = NULL WHERE public_token IS NOT NULL "
              "AND status NOT IN ('waiting', 'called') AND closed_at IS NOT NULL AND closed_at <= ?1");
          st->bind(1, stampBefore(now, hours(12)));
          st->exec();
        },
        failure(0, 0, "revoke links"));

    // Daily counters more than a week old.
    inSavepoint(
        conn,
        [&] {
          // A join on a date whose counter is gone would start at 1 again, so only dates well past
          // are removed. The first ten characters of the stamp are its date, and that date itself
          // is kept.
          db::Stmt st = conn.Prepare("DELETE FROM waitlist_counters WHERE service_date < ?1");
          st->bind(1, stamp(now - hours(24 * 7)).substr(0, 10));
          st->exec();
        },
        failure(0, 0, "counters"));

    withStep("commit waitlist maintenance", [&] { tx.Commit(); });
    // This waits for the commit, so an erasure whose commit failed is not noted.
    if (erasedAny) ctx_.NoteErasure();
    out.Changed.assign(changed.begin(), changed.end());
    return out;
  } catch (...) {
    passError();
  }
}

std::vector<store::WaitlistPurgeFailure> WaitlistArea::PurgeWaitlist(Time now) {
  std::vector<std::pair<std::int64_t, std::int64_t>> kept;  // establishment, months
  // Establishments with history_months of 0 are not listed and keep their whole history. The list
  // is complete and the reader handed back before the first delete.
  withStep("waitlist purge", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare("SELECT id, history_months FROM establishments WHERE history_months > 0 ORDER BY id");
    while (st->executeStep()) kept.emplace_back(st->getColumn(0).getInt64(), st->getColumn(1).getInt64());
  });
  // One statement per establishment on the writer, each committing on its
  // own: a failed establishment is reported and the next one still purged.
  std::vector<store::WaitlistPurgeFailure> failures;
  for (const auto& [id, months] : kept) {
    try {
      // The writer is taken anew for each establishment and handed back in between, so other
      // writes need not wait for the whole purge.
      StoreConn conn = ctx_.Write();
      // Age counts from creation, not from closing, and open entries stay however old they are.
      // With 6 months kept, closed entries created more than six months before now are deleted.
      db::Stmt st = conn.Prepare(
          "DELETE FROM waitlist_entries WHERE establishment_id = ? AND status NOT IN ('waiting', 'called') "
          "AND created_at < ?");
      st->bind(1, id);
      st->bind(2, stamp(monthsBefore(now, months)));
      st->exec();
    } catch (const std::exception& e) {
      failures.push_back(store::WaitlistPurgeFailure{.EstablishmentID = id, .Error = e.what()});
    }
  }
  // An empty list means that each listed establishment's delete went through; a failure to read
  // the list itself is thrown instead.
  return failures;
}

}  // namespace corvanel::store::sqlite
