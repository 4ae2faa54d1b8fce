// Menu-view counts: one row per establishment, UTC hour and source, whose
// hour key ("YYYY-MM-DDTHH") is compared as text; and the compliance
// store's purge of visitor presence sessions and sole-establishment look-up.

#include "sqlitestore/menu_views.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <stdexcept>
#include <string>

#include "db/db.h"
#include "sqlitestore/foundation.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

namespace {

// Adds one view of `source` for the establishment `pick` selects (a SELECT
// of one establishment id bound to ?1), in the writer's group commit.
void countView(Context& ctx, const char* sql, std::string_view key, Time at,
               std::chrono::steady_clock::time_point deadline) {
  // The hour comes from `at`, the time of the view, not from when the writer gets round to it: a
  // view at 14:59:59 that is written at 15:00:01 still counts under T14.
  const std::string hour = MenuViewHourKey(at);
  const std::string value(key);
  // The deadline is tested inside the grouped callback, so time spent waiting for the writer
  // counts against it. A late count throws before its statement is prepared and leaves no row.
  withStep("count menu view", [&] {
    ctx.Grouped([&](db::Conn& conn) {
      // The writer may have been busy for a while: a count whose turn comes
      // too late is dropped rather than holding anyone up further.
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("deadline exceeded");
      auto st = conn.Prepare(sql);
      st->bind(1, value);
      st->bind(2, hour);
      // A key that selects no establishment inserts zero rows, which is not an error here: an
      // unknown slug or token passes silently.
      st->exec();
    });
  });
}

// Parses an hour key back into the start of its UTC hour.
Time parseHourKey(const std::string& key) {
  // Only the length and the separators are checked here (4+1+2+1+2+1+2 = 13 characters); the
  // digits are left to parseTime.
  if (key.size() != 13 || key[4] != '-' || key[7] != '-' || key[10] != 'T') {
    throw std::runtime_error("invalid hour key " + key);
  }
  // "2025-03-01T14" becomes "2025-03-01T14:00:00Z".
  return parseTime(key + ":00:00Z");
}

}  // namespace

void MenuViewArea::CountMenuViewBySlug(std::string_view slug, Time at,
                                       std::chrono::steady_clock::time_point deadline) {
  // The first view of an hour inserts a row with 1, later ones hit the unique key and add 1.
  // SQLite needs the WHERE on the SELECT to tell the upsert's ON CONFLICT from a join's ON, so
  // keep one if the query changes.
  countView(ctx_,
            "INSERT INTO menu_views (establishment_id, hour, source, views) "
            "SELECT id, ?2, 'link', 1 FROM establishments WHERE slug = ?1 "
            "ON CONFLICT (establishment_id, hour, source) DO UPDATE SET views = views + 1",
            slug, at, deadline);
}

// Counts under source 'table', apart from 'link', so one hour can hold a row for each. A token
// whose table is inactive or marked deleted selects nothing and counts nothing.
void MenuViewArea::CountMenuViewByTableToken(std::string_view token, Time at,
                                             std::chrono::steady_clock::time_point deadline) {
  countView(ctx_,
            "INSERT INTO menu_views (establishment_id, hour, source, views) "
            "SELECT establishment_id, ?2, 'table', 1 FROM tables "
            "WHERE public_token = ?1 AND active = 1 AND deleted_at IS NULL "
            "ON CONFLICT (establishment_id, hour, source) DO UPDATE SET views = views + 1",
            token, at, deadline);
}

// Both bounds are cut down to their hour and the range is half-open: 13:10 to 15:10 reads T13 and
// T14 whole and leaves out T15. Text comparison gives time order because the key's fields have a
// fixed width.
std::vector<store::MenuViewHour> MenuViewArea::MenuViews(std::int64_t establishmentID, Time from, Time to) {
  const std::string fromKey = MenuViewHourKey(from);
  const std::string toKey = MenuViewHourKey(to);
  std::vector<std::pair<std::string, store::MenuViewHour>> rows;
  withStep("list menu views", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT hour, source, views FROM menu_views WHERE establishment_id = ? AND hour >= ? AND hour < ? "
        "ORDER BY hour, source");
    st->bind(1, static_cast<int64_t>(establishmentID));
    st->bind(2, fromKey);
    st->bind(3, toKey);
    while (st->executeStep()) {
      rows.push_back({st->getColumn(0).getString(),
                      store::MenuViewHour{.Source = st->getColumn(1).getString(), .Views = st->getColumn(2).getInt64()}});
    }
  });
  std::vector<store::MenuViewHour> out;
  out.reserve(rows.size());
  // Keys are parsed after the read connection has been given back, and under a step name of their
  // own. One malformed key fails the whole call instead of being skipped.
  withStep("parse menu view hour", [&] {
    for (auto& [key, row] : rows) {
      row.Hour = parseHourKey(key);
      out.push_back(std::move(row));
    }
  });
  return out;
}

// Deletes whole hours only: with `before` at 10:20 the key ends in T10, so T09 goes and T10 stays,
// including its views from before 10:20.
void MenuViewArea::PurgeMenuViews(Time before) {
  const std::string key = MenuViewHourKey(before);
  withStep("purge menu views", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare("DELETE FROM menu_views WHERE hour < ?");
      st->bind(1, key);
      st->exec();
    });
  });
}

std::int64_t MenuViewArea::PurgeClientPresence(Time before) {
  const std::string at = stamp(before);
  return withStep("purge client presence", [&] {
    return ctx_.Transaction([&](db::Conn& conn) -> std::int64_t {
      // julianday turns both sides into instants, so stored times with different UTC offsets
      // compare properly. It yields NULL for text it can't read, and such a row is kept.
      auto st = conn.Prepare("DELETE FROM client_presence_sessions WHERE julianday(issued_at) < julianday(?)");
      st->bind(1, at);
      return st->exec();
    });
  });
}

// Taking the erasure mark clears it, so each way out that hasn't truncated the log, an exception
// or Busy, must note it again; otherwise the next call would answer Nothing while erased data
// still sat in the log.
store::LogTruncation MenuViewArea::TruncateLogAfterErasure() {
  if (!ctx_.TakeErasure()) return store::LogTruncation::Nothing;
  bool truncated = false;
  try {
    withStep("truncate write-ahead log", [&] {
      StoreConn conn = ctx_.Write();
      truncated = truncateLog(*conn);
    });
  } catch (...) {
    ctx_.NoteErasure();
    throw;
  }
  if (!truncated) {
    ctx_.NoteErasure();
    return store::LogTruncation::Busy;
  }
  return store::LogTruncation::Truncated;
}

store::Establishment MenuViewArea::SoleEstablishment() {
  std::vector<std::int64_t> ids;
  withStep("count establishments", [&] {
    StoreConn conn = ctx_.Read();
    // Two ids are enough to tell one establishment from several, so the query never reads further.
    // None and several both end as NotFound.
    auto st = conn.Prepare("SELECT id FROM establishments ORDER BY id LIMIT 2");
    while (st->executeStep()) ids.push_back(st->getColumn(0).getInt64());
  });
  if (ids.size() != 1) throw store::NotFound();
  return establishments_.Establishment(ids.front());
}

}  // namespace corvanel::store::sqlite
