// The waitlist benchmarks' database (waitlist_seed.h).

#include "waitlist_seed.h"

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sqlitestore/store.h"

namespace corvanel::bench {
namespace {

using namespace std::chrono;
using store::Time;

// The São Paulo calendar date of an instant (no daylight saving since 2019,
// and the establishment's day starts at midnight).
std::string localDate(Time t) { return WaitlistStamp(t - hours(3)).substr(0, 10); }

// A raw connection with the settings of the store's writer.
struct Conn {
  // Opens without SQLITE_OPEN_CREATE, so the database file has to exist already.
  // SQLITE_OPEN_NOMUTEX means that one thread at a time may use the connection.
  explicit Conn(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      // The message belongs to the handle, so it is copied before the handle is closed.
      const std::string error = sqlite3_errmsg(db);
      sqlite3_close_v2(db);
      throw std::runtime_error(error);
    }
    // SQLite sets foreign_keys and busy_timeout per connection, so both are set here too:
    // references in the raw inserts are checked, and a lock held by the store's writer is waited
    // for up to 5 seconds.
    exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;");
    exec("PRAGMA secure_delete=FAST;");
  }
  // Finalizes the statements first, because sqlite3_close_v2 keeps a connection alive while
  // statements remain. Closing with a transaction open, as after an exception between BEGIN and
  // COMMIT, rolls it back.
  ~Conn() {
    for (auto* st : stmts) sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }
  // A copy would finalize the same statements and close the same handle twice.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  // Returns the first column of the first row and throws when there is no row. The statement stays
  // in stmts until the connection closes, so it is reset here to end its read, not finalized.
  std::int64_t scalar(const std::string& sql) {
    sqlite3_stmt* st = prepare(sql.c_str());
    if (sqlite3_step(st) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    const std::int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    return v;
  }
  // The connection owns the returned statement; callers reset it but must not finalize it.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    stmts.push_back(st);
    return st;
  }
  // Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the bytes, which lets callers
  // pass temporaries such as a fresh stamp.
  static void text(sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }

  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> stmts;
};

// One entry row as seeded; absent instants and ids are NULL.
struct EntryRow {
  std::string serviceDate;
  // Overwritten by the add lambda, which numbers the entries per service date.
  std::int64_t number = 0;
  // Only a prefix: add appends a running counter to make each token distinct. Without a value the
  // row gets no token.
  std::optional<std::string> token;
  const char* status = "waiting";
  const char* source = "qr";
  int partySize = 2;
  std::optional<std::int64_t> sector, table, createdBy, calledBy, closedBy;
  int priority = 0;
  bool priorityRequested = false;
  std::string name, phone, note, clientID, closeReason;
  std::optional<Time> consentAt, calledAt, deadlineAt, seatedAt, closedAt, eraseAfter, erasedAt;
  std::int64_t ahead = 0, callCount = 0;
  Time createdAt{};
};

}  // namespace

// Splits the instant into a UTC day and the time within it, rounding down to milliseconds. For
// 20:00 in São Paulo on 2026-12-12 it gives "2026-12-12T23:00:00.000Z". The fixed width makes text
// order equal time order for four-digit years, which the SQL comparisons on stamps rely on, and
// the first ten characters are the date.
std::string WaitlistStamp(Time t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{floor<milliseconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()), static_cast<long>(hms.subseconds().count()));
  return buf;
}

// Expects a migrated database at path, the same one st works on, and a now of 20:00 in São Paulo,
// since midnight and noon are taken as fixed offsets from it. All writes through the store come
// before the raw BEGIN: from its first insert on, that transaction holds SQLite's single write
// lock and would block them.
WaitlistSeed SeedWaitlist(store::sqlite::Store& st, const std::string& path, Time now, bool analyze) {
  Conn raw(path);
  const std::int64_t est = st.establishments.CreateEstablishment("Cantina", "cantina").ID;
  const std::string e = std::to_string(est);
  raw.exec(std::string("UPDATE establishments SET settings_json = '") + kWaitlistSettings + "' WHERE id = " + e);
  // Set 40 days back, before the oldest seeded entry joined.
  st.waitlist.SetWaitlistToken(est, "fila-cantina-0123456789", now - hours(24 * 40));

  store::User u;
  u.EstablishmentID = est;
  u.Name = "Ana";
  u.Email = "ana@example.com";
  u.PasswordHash = "x";
  u.Role = "waiter";
  st.users.CreateUser(u);
  const std::int64_t user = u.ID;

  std::vector<std::int64_t> sectors;
  std::vector<std::int64_t> tables;
  for (const char* name : {"Salão", "Varanda", "Terraço"}) {
    raw.exec("INSERT INTO sectors (establishment_id, name) VALUES (" + e + ", '" + name + "')");
    // The highest id is the row just inserted, as nothing else adds sectors in between.
    sectors.push_back(raw.scalar("SELECT MAX(id) FROM sectors"));
  }
  for (int t = 0; t < 20; ++t) {
    tables.push_back(st.tables.CreateTable(est, "Mesa " + std::to_string(t + 1)).ID);
    // Tables 0-7 go to the first sector, 8-13 to the second, 14-17 to the third, and the last two
    // have none. The digit becomes an index by subtracting '1', so "2" selects sectors[1].
    const char* sector = t < 8 ? "1" : t < 14 ? "2" : t < 18 ? "3" : nullptr;
    if (sector) {
      raw.exec("UPDATE tables SET sector_id = " + std::to_string(sectors[static_cast<std::size_t>(*sector - '1')]) +
               " WHERE id = " + std::to_string(tables.back()));
    }
  }

  // One transaction spares a commit for each of the thousands of rows, and a failure on the way
  // leaves none of them behind.
  raw.exec("BEGIN");
  // Calls: open ones on three tables, the day's answered ones on all.
  const std::string earlier = WaitlistStamp(now - hours(3));
  for (int t = 0; t < 20; ++t) {
    for (int k = 0; k < 5; ++k) {
      raw.exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at, completed_at) VALUES (" + e +
               ", " + std::to_string(tables[t]) + ", 'waiter', 'done', '" + earlier + "', '" + earlier + "')");
    }
  }
  for (int t : {1, 4, 8}) {
    raw.exec("INSERT INTO calls (establishment_id, table_id, type, status, created_at) VALUES (" + e + ", " +
             std::to_string(tables[t]) + ", 'waiter', 'pending', '" + WaitlistStamp(now - minutes(4)) + "')");
  }
  // Orders: open ones on four tables, the day's delivered ones on all.
  for (int t = 0; t < 20; ++t) {
    for (int k = 0; k < 5; ++k) {
      raw.exec(
          "INSERT INTO orders (establishment_id, table_id, status, total_cents, created_at, updated_at) "
          "VALUES (" +
          e + ", " + std::to_string(tables[t]) + ", 'delivered', 4500, '" + earlier + "', '" + earlier + "')");
    }
  }
  // Index 4 is also in the list of pending calls, so one table has both. Together the two lists
  // make six of the 20 tables occupied: 1, 2, 4, 8, 11 and 15.
  for (int t : {2, 4, 11, 15}) {
    raw.exec(
        "INSERT INTO orders (establishment_id, table_id, status, total_cents, created_at, updated_at) "
        "VALUES (" +
        e + ", " + std::to_string(tables[t]) + ", 'pending', 3900, '" + WaitlistStamp(now - minutes(20)) + "', '" +
        WaitlistStamp(now - minutes(20)) + "')");
  }

  // The column list, the parameter numbers and the bind calls in add must stay in step.
  sqlite3_stmt* insert = raw.prepare(
      "INSERT INTO waitlist_entries (establishment_id, service_date, number, public_token, status, source, "
      "party_size, sector_id, priority, priority_requested, customer_name, customer_phone, note, client_id, "
      "close_reason, consent_at, called_at, deadline_at, seated_at, closed_at, erase_after, erased_at, "
      "ahead_at_join, created_at, created_by, called_by, closed_by, call_count, table_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
      "?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29)");
  // Last ticket number given per service date, starting from 0. Today's closed entries take 1 to
  // 200 and the open ones 201 to 240; the totals later fill waitlist_counters.
  std::map<std::string, std::int64_t> lastNumber;
  int tokens = 0;
  auto add = [&](EntryRow s) {
    s.number = ++lastNumber[s.serviceDate];
    auto id = [&](int i, const std::optional<std::int64_t>& v) {
      if (v) {
        sqlite3_bind_int64(insert, i, *v);
      } else {
        // Bindings survive sqlite3_reset, so an absent value must be bound as NULL or the previous
        // row's value would be stored again.
        sqlite3_bind_null(insert, i);
      }
    };
    auto when = [&](int i, const std::optional<Time>& v) {
      if (v) {
        Conn::text(insert, i, WaitlistStamp(*v));
      } else {
        sqlite3_bind_null(insert, i);
      }
    };
    sqlite3_bind_int64(insert, 1, est);
    Conn::text(insert, 2, s.serviceDate);
    sqlite3_bind_int64(insert, 3, s.number);
    if (s.token) {
      Conn::text(insert, 4, *s.token + std::to_string(++tokens));
    } else {
      sqlite3_bind_null(insert, 4);
    }
    Conn::text(insert, 5, s.status);
    Conn::text(insert, 6, s.source);
    sqlite3_bind_int(insert, 7, s.partySize);
    id(8, s.sector);
    sqlite3_bind_int(insert, 9, s.priority);
    sqlite3_bind_int(insert, 10, s.priorityRequested ? 1 : 0);
    Conn::text(insert, 11, s.name);
    Conn::text(insert, 12, s.phone);
    Conn::text(insert, 13, s.note);
    Conn::text(insert, 14, s.clientID);
    Conn::text(insert, 15, s.closeReason);
    when(16, s.consentAt);
    when(17, s.calledAt);
    when(18, s.deadlineAt);
    when(19, s.seatedAt);
    when(20, s.closedAt);
    when(21, s.eraseAfter);
    when(22, s.erasedAt);
    sqlite3_bind_int64(insert, 23, s.ahead);
    Conn::text(insert, 24, WaitlistStamp(s.createdAt));
    id(25, s.createdBy);
    id(26, s.calledBy);
    id(27, s.closedBy);
    sqlite3_bind_int64(insert, 28, s.callCount);
    id(29, s.table);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(raw.db));
    // A statement that has been stepped must be reset before the next entry can bind its values.
    sqlite3_reset(insert);
  };
  auto sectorOf = [&](int i) {
    // Every fourth entry has no sector and the others rotate by i % 3: 3 gives none, 4 gives
    // sectors[1].
    return i % 4 == 3 ? std::optional<std::int64_t>() : sectors[static_cast<std::size_t>(i % 3)];
  };

  // 3,000 seated entries over the 30 days before today's service day,
  // oldest first, each waiting 5 to 60 minutes; closed more than 12 hours
  // ago, so their links are revoked and their personal data erased.
  const std::string today = localDate(now);
  const Time dayStart = now - hours(20);  // midnight at 20:00
  // The extra minute keeps the oldest seating inside the 30-day pace window, which filters on
  // seated_at.
  const Time first = now - hours(24 * 30) + minutes(1);
  const auto span = duration_cast<seconds>(dayStart - first);
  for (int i = 0; i < 3000; ++i) {
    EntryRow s;
    // Multiplying before dividing keeps the spacing even: the span is 2,519,940 seconds, about 14
    // minutes per entry, and the last seating falls at 23:46 yesterday. Dividing first would drop
    // almost a second per step.
    s.seatedAt = first + span * i / 3000;
    // The remainder runs from 0 to 55, so i = 5 waits 5 + 65 % 56 = 14 minutes. All these waits
    // lie within the 60 to 14,400 seconds the pace queries accept.
    s.createdAt = *s.seatedAt - minutes(5 + i * 13 % 56);
    // Taken from the joining time, so a guest seated just after midnight counts for the day
    // before.
    s.serviceDate = localDate(s.createdAt);
    s.status = "seated";
    s.source = i % 3 == 0 ? "staff" : "qr";
    s.partySize = 1 + i % 6;
    s.sector = sectorOf(i);
    s.table = tables[static_cast<std::size_t>(i % 20)];
    s.ahead = i % 8;
    s.callCount = 1;
    s.calledAt = *s.seatedAt - minutes(3);
    s.calledBy = user;
    s.closedAt = s.seatedAt;
    s.closedBy = user;
    s.closeReason = "staff";
    s.erasedAt = *s.closedAt + minutes(30);
    add(s);
  }

  // 200 entries of today's service day, joined from noon on, closed:
  // seated, cancelled by the guest or staff, or absent. Those closed in the
  // last 30 minutes still hold their contact, erased later; the others are
  // erased already. All links still resolve (closed less than 12 h ago).
  const Time noon = now - hours(8);
  for (int k = 0; k < 200; ++k) {
    EntryRow s;
    s.serviceDate = today;
    s.token = "bilhete-fechado-";
    s.createdAt = noon + minutes(2 * k);
    s.source = k % 3 == 0 ? "staff" : "qr";
    s.partySize = 1 + k % 6;
    s.sector = sectorOf(k);
    s.ahead = k % 9;
    // The waits are 5 to 54 minutes in steps of 7. The last entry joins at 18:38, so no closing
    // time lies after now.
    s.closedAt = s.createdAt + minutes(5 + k * 7 % 56);
    switch (k % 10) {
      case 7:
        s.status = "cancelled";
        s.closeReason = k % 2 ? "client" : "staff";
        break;
      case 8:
        s.status = "cancelled";
        s.closeReason = "staff";
        s.closedBy = user;
        break;
      case 9:
        s.status = "no_show";
        s.closeReason = "staff";
        s.callCount = 1;
        // Entries in this case wait at least 12 minutes (k = 9), so the call still falls after
        // joining.
        s.calledAt = *s.closedAt - minutes(10);
        s.calledBy = user;
        s.closedBy = user;
        break;
      default:
        s.status = "seated";
        s.closeReason = "staff";
        s.callCount = 1;
        s.calledAt = *s.closedAt - minutes(3);
        s.calledBy = user;
        s.closedBy = user;
        s.seatedAt = s.closedAt;
        s.table = tables[static_cast<std::size_t>(k % 20)];
    }
    // Only k = 199 gets here: closed at 19:32, with erasure due at 20:02. An entry due exactly at
    // now counts as erased, which leaves the housekeeping nothing to erase.
    if (*s.closedAt + minutes(30) > now) {
      s.name = "Cliente " + std::to_string(k);
      s.phone = "11987654321";
      s.consentAt = s.createdAt;
      s.eraseAfter = *s.closedAt + minutes(30);
    } else {
      s.erasedAt = *s.closedAt + minutes(30);
    }
    add(s);
  }

  // 40 open entries joined in the last 80 minutes: the 10 first called in
  // the last 10 minutes with 15 minutes to present themselves, 30 waiting.
  for (int j = 0; j < 40; ++j) {
    EntryRow s;
    s.serviceDate = today;
    s.token = "bilhete-aberto-";
    // Joins run from 18:40 to 19:58, after the last closed entry joined and well inside the three
    // hours after which the housekeeping would expire them.
    s.createdAt = now - minutes(80) + minutes(2 * j);
    s.source = j % 3 == 0 ? "staff" : "qr";
    s.partySize = 1 + j % 8;
    s.sector = sectorOf(j);
    s.priority = j % 11 == 0 ? 1 : 0;
    s.priorityRequested = j % 13 == 5;
    s.ahead = j;
    if (j % 2 == 0) {
      s.name = "Cliente " + std::to_string(j);
      s.phone = "11912345678";
      s.consentAt = s.createdAt;
    }
    if (j % 5 == 0) s.note = "Cadeira de bebê";
    // Compared as std::string because source is a plain pointer, and == on pointers would compare
    // addresses.
    if (std::string(s.source) == "qr") {
      s.clientID = "cliente-" + std::to_string(j);
    } else {
      s.createdBy = user;
    }
    if (j < 10) {
      s.status = "called";
      s.callCount = 1;
      s.calledAt = now - minutes(10 - j);
      s.calledBy = user;
      // The first deadline is 20:05 (called at 19:50) and the last 20:14, so no call has timed out
      // at now.
      s.deadlineAt = *s.calledAt + minutes(15);
    }
    add(s);
  }

  // The ticket counters of the last week (older ones were removed).
  const std::string weekAgo = WaitlistStamp(now - hours(24 * 7)).substr(0, 10);
  for (const auto& [date, value] : lastNumber) {
    // Dates compare correctly as text. The boundary date, 2026-12-05, is kept, matching the
    // housekeeping's strict "<", so it finds no counter to delete.
    if (date < weekAgo) continue;
    raw.exec("INSERT INTO waitlist_counters (establishment_id, service_date, value) VALUES (" + e + ", '" + date +
             "', " + std::to_string(value) + ")");
  }
  // Has to come before the checkpoint, which SQLite refuses inside an open write transaction.
  raw.exec("COMMIT");
  // The statistics the server's periodic PRAGMA optimize gathers; without
  // them the planner may pick other indexes.
  if (analyze) raw.exec("ANALYZE");
  // Moves the seeded pages from the write-ahead log into the database file and empties the log, so
  // that later reads need not search a large log.
  raw.exec("PRAGMA wal_checkpoint(TRUNCATE);");

  return WaitlistSeed{.establishment = est, .tables = std::move(tables), .user = user, .now = now, .today = today};
}

}  // namespace corvanel::bench
