/*
 * Keeps iFood events in one table and the state of their processing in another, so an event
 * without a processing row is due with zero attempts. A batch is normalized and stored first, the
 * due events are then read in time order, and the outcome of each attempt is written back, which
 * decides whether and when the event is due again. Ids are compared in lower case and times as
 * fixed-width text, so plain text comparison in SQL gives the right result.
 */
#include "sqlitestore/ifood_inbox.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>

#include "ifood/errors.h"
#include "ifood/inbox.h"
#include "ifoodformats/text.h"

namespace corvanel::store::sqlite {

namespace {

// Caps one read; further due events come up once earlier ones are finished or postponed.
constexpr std::size_t kDueLimit = 50;

// Errors of the ifood kind pass unchanged and keep their own message; anything else is wrapped
// with the label. The decltype(auto) return lets the same helper serve callbacks that return a
// value and those that return nothing.
template <class F>
decltype(auto) Labeled(std::string_view label, F&& fn) {
  try {
    return fn();
  } catch (const ifood::Error&) {
    throw;
  } catch (...) {
    throw ifood::LabeledError(label, std::current_exception());
  }
}

}  // namespace

bool insertInboxEvent(db::Conn& conn, const store::IFoodInboxEvent& e) {
  // Formatted once for both the insert and the comparison below, so the same instant given in
  // another time zone still counts as a repeat.
  const std::string created = ifood::eventTimestamp(e.CreatedAt);
  {
    auto ins = conn.Prepare(
        "INSERT INTO ifood_event_inbox (id, merchant_id, order_id, code, full_code, created_at, metadata) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING");
    ins->bind(1, e.ID);
    ins->bind(2, e.MerchantID);
    ins->bind(3, e.OrderID);
    ins->bind(4, e.Code);
    ins->bind(5, e.FullCode);
    ins->bind(6, created);
    ins->bind(7, e.Metadata);
    // Zero changed rows means DO NOTHING applied: the id is already held, and the rest finds out
    // by what.
    if (ins->exec() == 1) return true;
  }
  std::string stored;
  {
    // Matches every field except metadata, so no row here means the id belongs to a different
    // event.
    auto st = conn.Prepare(
        "SELECT metadata FROM ifood_event_inbox WHERE id = ? AND merchant_id = ? AND order_id = ? AND code = ? "
        "AND full_code = ? AND created_at = ?");
    st->bind(1, e.ID);
    st->bind(2, e.MerchantID);
    st->bind(3, e.OrderID);
    st->bind(4, e.Code);
    st->bind(5, e.FullCode);
    st->bind(6, created);
    if (!st->executeStep()) return false;
    stored = st->getColumn(0).getString();
  }
  if (stored == e.Metadata) return true;
  // Stored metadata is final: differing metadata is refused, and so is a repeat that arrives with
  // none. Past this point the stored value is empty and the new one is not.
  if (!stored.empty()) return false;
  auto upd = conn.Prepare("UPDATE ifood_event_inbox SET metadata = ? WHERE id = ?");
  upd->bind(1, e.Metadata);
  upd->bind(2, e.ID);
  upd->exec();
  // Without its processing row the event is due at once with zero attempts, even if it had been
  // marked done.
  auto del = conn.Prepare("DELETE FROM ifood_event_processing WHERE id = ?");
  del->bind(1, e.ID);
  del->exec();
  return true;
}

std::vector<std::string> IFoodInboxArea::StoreEvents(const std::vector<store::IFoodInboxEvent>& events) {
  if (events.empty()) return {};
  std::vector<store::IFoodInboxEvent> canonical;
  canonical.reserve(events.size());
  // Normalizing the whole batch before the transaction opens means one malformed event throws with
  // nothing written.
  for (const auto& e : events) canonical.push_back(ifood::normalizeInboxEvent(e));
  return Labeled("store ifood events", [&] {
    return ctx_.Transaction([&](db::Conn& conn) {
      std::vector<std::string> refused;
      for (std::size_t i = 0; i < canonical.size(); ++i) {
        // Each event under its own savepoint: a refused one leaves no trace
        // and does not undo the others.
        conn.Exec("SAVEPOINT ifood_inbox_event");
        bool stored = false;
        try {
          stored = insertInboxEvent(conn, canonical[i]);
        } catch (...) {
          // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow
          // before the name is used again.
          conn.Exec("ROLLBACK TO ifood_inbox_event; RELEASE ifood_inbox_event");
          throw;
        }
        if (stored) {
          conn.Exec("RELEASE ifood_inbox_event");
        } else {
          conn.Exec("ROLLBACK TO ifood_inbox_event; RELEASE ifood_inbox_event");
          // Reports the id as the caller wrote it, not the canonical form; both vectors share the
          // same indexes.
          refused.push_back(events[i].ID);
        }
      }
      return refused;
    });
  });
}

std::vector<store::IFoodPendingEvent> IFoodInboxArea::DueEvents(std::string_view merchantID,
                                                                const ifood::Instant& now) {
  return Labeled("read due ifood events", [&] {
    StoreConn conn = ctx_.Write();
    // The creation time only sorts; what holds an event back is done = 1 or a next_at later than
    // now. The id breaks ties between equal times, which keeps the order stable.
    auto st = conn.Prepare(
        "SELECT e.id, e.merchant_id, e.order_id, e.code, e.full_code, e.created_at, e.metadata, "
        "coalesce(p.attempts, 0) FROM ifood_event_inbox e LEFT JOIN ifood_event_processing p ON p.id = e.id "
        "WHERE e.merchant_id = ? AND (p.id IS NULL OR (p.done = 0 AND p.next_at <= ?)) "
        "ORDER BY e.created_at, e.id LIMIT ?");
    st->bind(1, ifood::Lower(merchantID));
    st->bind(2, ifood::eventTimestamp(now));
    st->bind(3, static_cast<std::int64_t>(kDueLimit));
    std::vector<store::IFoodPendingEvent> out;
    while (st->executeStep()) {
      store::IFoodPendingEvent p;
      p.Event.ID = st->getColumn(0).getString();
      p.Event.MerchantID = st->getColumn(1).getString();
      p.Event.OrderID = st->getColumn(2).getString();
      p.Event.Code = st->getColumn(3).getString();
      p.Event.FullCode = st->getColumn(4).getString();
      const std::string created = st->getColumn(5).getString();
      const auto at = ifood::parseEventTimestamp(created);
      // One unreadable date fails the whole call, with the event's id in the message.
      if (!at) throw ifood::Error("iFood inbox: data de evento inválida: " + p.Event.ID);
      p.Event.CreatedAt = *at;
      p.Event.Metadata = st->getColumn(6).getString();
      p.Attempts = st->getColumn(7).getInt64();
      out.push_back(std::move(p));
    }
    return out;
  });
}

void IFoodInboxArea::FinishEvent(std::string_view id, bool done, const ifood::Instant& next) {
  Labeled("record ifood event attempt", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      // The insert counts the first attempt as 1 and each conflict adds one, but only while done
      // is 0. Two attempts, the second one done, leave 2; a third changes neither the count nor
      // next_at.
      auto st = conn.Prepare(
          "INSERT INTO ifood_event_processing (id, done, attempts, next_at) VALUES (?, ?, 1, ?) "
          "ON CONFLICT (id) DO UPDATE SET done = excluded.done, attempts = ifood_event_processing.attempts + 1, "
          "next_at = excluded.next_at WHERE ifood_event_processing.done = 0");
      st->bind(1, ifood::Lower(id));
      st->bind(2, done ? 1 : 0);
      st->bind(3, ifood::eventTimestamp(next));
      st->exec();
    });
  });
}

void IFoodInboxArea::InitSchema() {
  try {
    ctx_.Transaction([&](db::Conn& conn) {
      // A time of 20 characters has whole seconds, as in 2026-01-02T12:00:00Z, and one of 30 has
      // nine fraction digits. The cascade removes an event's processing row together with the
      // event.
      conn.Exec(
          "CREATE TABLE IF NOT EXISTS ifood_event_inbox ("
          " id TEXT PRIMARY KEY CHECK (length(id) = 36),"
          " merchant_id TEXT NOT NULL CHECK (length(merchant_id) = 36),"
          " order_id TEXT NOT NULL CHECK (length(order_id) IN (0, 36)),"
          " code TEXT NOT NULL CHECK (length(code) BETWEEN 1 AND 128),"
          " full_code TEXT NOT NULL CHECK (length(full_code) <= 128),"
          " created_at TEXT NOT NULL CHECK (length(created_at) BETWEEN 20 AND 30),"
          " metadata TEXT NOT NULL DEFAULT ''"
          "  CHECK (length(metadata) <= 32768 AND (metadata = '' OR json_valid(metadata)))"
          ") STRICT, WITHOUT ROWID;"
          "CREATE TABLE IF NOT EXISTS ifood_event_processing ("
          " id TEXT PRIMARY KEY REFERENCES ifood_event_inbox(id) ON DELETE CASCADE,"
          " done INTEGER NOT NULL CHECK (done IN (0, 1)),"
          " attempts INTEGER NOT NULL CHECK (attempts >= 0),"
          " next_at TEXT NOT NULL"
          ");");
    });
  } catch (...) {
    throw ifood::LabeledError("iFood inbox: preparar esquema", std::current_exception());
  }
}

}  // namespace corvanel::store::sqlite
