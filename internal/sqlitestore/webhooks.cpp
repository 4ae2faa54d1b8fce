// Webhook endpoints and the delivery outbox, in the tables webhook_endpoints
// and webhook_deliveries. Time stamps are the store's fixed-width UTC texts,
// so the queries compare them as text. A delivery is pending exactly while it
// has a next attempt time (a table check holds the two together).

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <utility>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "store/webhooks_store.h"

namespace corvanel::store::sqlite {

namespace {

// An endpoint row with its pending count; scanWebhookEndpoint reads them in
// this order.
constexpr const char* kEndpointColumns =
    "e.id, e.establishment_id, e.name, e.url, e.events, e.active, e.paused_reason, e.allow_lan, "
    "e.secret_sealed, e.secret_rotated_at, e.created_at, e.created_by, e.updated_at, e.last_success_at, "
    "e.last_failure_at, e.last_error, e.failure_streak, "
    "(SELECT COUNT(*) FROM webhook_deliveries p WHERE p.endpoint_id = e.id AND p.status = 'pending')";

// A delivery row with its endpoint's name (empty without endpoint);
// scanWebhookDelivery reads them in this order.
constexpr const char* kDeliveryColumns =
    "d.id, d.establishment_id, d.endpoint_id, COALESCE(e.name, ''), d.message_id, d.event, d.payload, "
    "d.status, d.attempts, d.next_attempt_at, d.last_attempt_at, d.last_status, d.last_error, "
    "d.last_duration_ms, d.created_at, d.delivered_at, d.resend_of";

// The instr() needle that finds `event` in a stored events text. An empty
// name, or one holding a comma, would match across names (or the empty list
// ",,"): no endpoint can be subscribed to it.
std::optional<std::string> subscriptionNeedle(std::string_view event) {
  // Returning no needle lets the callers treat such a name as having no subscriber: EnqueueWebhook
  // finds no targets, WebhookEstablishments returns an empty list and WebhookSubscribed returns
  // false, the last two without opening a connection.
  if (event.empty() || event.find(',') != std::string_view::npos) return std::nullopt;
  // The commas on both sides make instr() match whole names: ",a.b," is found in ",a.b,c.d," but
  // not in ",a.bc,".
  return "," + std::string(event) + ",";
}

// Columns are read by position, so a column added in the middle of kEndpointColumns shifts every
// index after it. Index 17 is the pending subquery, counted by the same statement that reads the
// row.
store::WebhookEndpoint scanWebhookEndpoint(SQLite::Statement& st) {
  store::WebhookEndpoint e;
  e.ID = st.getColumn(0).getInt64();
  e.EstablishmentID = st.getColumn(1).getInt64();
  e.Name = st.getColumn(2).getString();
  e.URL = st.getColumn(3).getString();
  e.Events = WebhookEventsList(st.getColumn(4).getString());
  e.Active = st.getColumn(5).getInt() != 0;
  e.PausedReason = st.getColumn(6).getString();
  e.AllowLAN = st.getColumn(7).getInt() != 0;
  e.SecretSealed = st.getColumn(8).getString();
  e.CreatedBy = optionalID(st.getColumn(11));
  e.LastError = st.getColumn(15).getString();
  e.FailureStreak = st.getColumn(16).getInt();
  e.Pending = st.getColumn(17).getInt();
  withStep("parse webhook time", [&] {
    e.SecretRotatedAt = parseTime(st.getColumn(9).getString());
    e.CreatedAt = parseTime(st.getColumn(10).getString());
    e.UpdatedAt = parseTime(st.getColumn(12).getString());
    e.LastSuccessAt = optionalTime(st.getColumn(13));
    e.LastFailureAt = optionalTime(st.getColumn(14));
  });
  return e;
}

void scanWebhookDelivery(SQLite::Statement& st, store::WebhookDelivery& d) {
  d.ID = st.getColumn(0).getInt64();
  d.EstablishmentID = st.getColumn(1).getInt64();
  d.EndpointID = st.getColumn(2).getInt64();
  d.EndpointName = st.getColumn(3).getString();
  d.MessageID = st.getColumn(4).getString();
  d.Event = st.getColumn(5).getString();
  d.Payload = st.getColumn(6).getString();
  d.Status = st.getColumn(7).getString();
  d.Attempts = st.getColumn(8).getInt();
  // RecordWebhookAttempt stores NULL when an attempt brought no positive status, so 0 here covers
  // both a delivery not yet tried and an attempt that ended without a status.
  d.LastStatus = st.getColumn(11).isNull() ? 0 : st.getColumn(11).getInt();
  d.LastError = st.getColumn(12).getString();
  d.LastDurationMS = st.getColumn(13).isNull() ? 0 : st.getColumn(13).getInt64();
  d.ResendOf = optionalID(st.getColumn(16));
  withStep("parse webhook time", [&] {
    d.NextAttemptAt = optionalTime(st.getColumn(9));
    d.LastAttemptAt = optionalTime(st.getColumn(10));
    d.CreatedAt = parseTime(st.getColumn(14).getString());
    d.DeliveredAt = optionalTime(st.getColumn(15));
  });
}

// The due delivery with its endpoint's columns, which follow the delivery's.
store::WebhookDue scanWebhookDue(SQLite::Statement& st) {
  // Indexes 17 to 20 hold only while kDeliveryColumns has exactly 17 entries (0 to 16). A column
  // appended there must move these four as well. Address, secret and active flag come from the
  // endpoint as it is now, not from when the delivery was queued, so an edited URL or a new secret
  // also applies to deliveries already waiting.
  store::WebhookDue d;
  scanWebhookDelivery(st, d);
  d.URL = st.getColumn(17).getString();
  d.AllowLAN = st.getColumn(18).getInt() != 0;
  d.Active = st.getColumn(19).getInt() != 0;
  d.SecretSealed = st.getColumn(20).getString();
  return d;
}

// The error text as kept: at most WebhookErrorLimit code points, a longer
// text cut to one less and ended with "…".
std::string limitError(const std::string& text) {
  // Counts code points but remembers a byte offset, so the cut falls on the start of a character
  // and never inside one. With a limit of 300, a text of 300 code points comes back unchanged,
  // while one of 301 keeps its first 299 and gets "…" as its 300th.
  std::size_t points = 0, cut = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    ++points;
    if (points == static_cast<std::size_t>(WebhookErrorLimit)) cut = i;  // start of the 300th code point
    if (points > static_cast<std::size_t>(WebhookErrorLimit)) return text.substr(0, cut) + "…";
  }
  return text;
}

// The ids as a JSON array, for json_each().
std::string idList(const std::vector<std::int64_t>& ids) {
  // {4, 7} becomes "[4,7]". No ids give "[]", from which json_each() yields no rows, so a NOT IN
  // over it excludes nothing.
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

void WebhookArea::CreateWebhookEndpoint(std::int64_t est, store::WebhookEndpoint& endpoint, Time now) {
  // One stamp serves all three time columns, so a new endpoint has equal rotation, creation and
  // update times.
  const std::string at = stamp(now);
  StoreConn conn = withStep("create webhook endpoint", [&] { return ctx_.Write(); });
  // The optional lets the transaction be opened inside withStep and still live until the method
  // ends. It is declared after conn, so it is destroyed before the connection it works on.
  std::optional<WriteTx> tx;
  withStep("create webhook endpoint", [&] { tx.emplace(conn); });
  const std::int64_t count = withStep("count webhook endpoints", [&] {
    auto st = conn.Prepare("SELECT COUNT(*) FROM webhook_endpoints WHERE establishment_id = ?");
    st->bind(1, est);
    st->executeStep();
    return st->getColumn(0).getInt64();
  });
  // The count is taken in the same transaction as the insert. At one below the limit the insert
  // still goes through and fills the last place; at the limit it is refused before anything is
  // written.
  if (count >= WebhookEndpointLimit) throw WebhookError("limit");
  const std::int64_t id = withStep("create webhook endpoint", [&] {
    auto st = conn.Prepare(
        "INSERT INTO webhook_endpoints (establishment_id, name, url, events, active, allow_lan, secret_sealed, "
        "secret_rotated_at, created_at, created_by, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st->bind(1, est);
    st->bind(2, endpoint.Name);
    st->bind(3, endpoint.URL);
    st->bind(4, WebhookEventsText(endpoint.Events));
    st->bind(5, endpoint.Active ? 1 : 0);
    st->bind(6, endpoint.AllowLAN ? 1 : 0);
    st->bind(7, endpoint.SecretSealed);
    st->bind(8, at);
    st->bind(9, at);
    if (endpoint.CreatedBy) {
      st->bind(10, *endpoint.CreatedBy);
    } else {
      // Binding an index without a value stores NULL, which stands for an endpoint with no known
      // creator.
      st->bind(10);
    }
    st->bind(11, at);
    st->exec();
    // The row id belongs to this connection's latest insert, so it has to be read here, before
    // anything else is inserted through conn.
    return conn->getLastInsertRowid();
  });
  withStep("commit webhook endpoint", [&] { tx->Commit(); });
  // Parsed back from the stored text, so the caller gets the same time that a later read of the
  // row would give. The caller's endpoint is filled in only after the commit; a failed create
  // leaves it as it was.
  const Time stored = parseTime(at);
  endpoint.ID = id;
  endpoint.EstablishmentID = est;
  endpoint.SecretRotatedAt = endpoint.CreatedAt = endpoint.UpdatedAt = stored;
  // The insert takes neither the pause reason nor the pending count from the caller, so values
  // left over in the struct are dropped here.
  endpoint.PausedReason.clear();
  endpoint.Pending = 0;
}

void WebhookArea::DeleteWebhookEndpoint(std::int64_t est, std::int64_t id) {
  StoreConn conn = ctx_.Write();
  // The establishment is part of the condition, so an id that belongs to another establishment
  // matches no row, just like an id that does not exist.
  auto st = withStep("delete webhook endpoint",
                     [&] { return conn.Prepare("DELETE FROM webhook_endpoints WHERE establishment_id = ? AND id = ?"); });
  st->bind(1, est);
  st->bind(2, id);
  // The statement arrives here bound but not yet run; the delete happens in affected(), not in the
  // lines above.
  affected(*st);
}

// Taking one delivery per endpoint keeps a long backlog at one endpoint from using up the whole
// limit. The active test comes after the ranking, which works because pings rank first: a paused
// endpoint with an older order event and a ping both due has the ping at n = 1 and returns it, and
// without the ping its first row is dropped. Nothing is claimed or marked here, so a second call
// before RecordWebhookAttempt returns the same deliveries again.
std::vector<store::WebhookDue> WebhookArea::DueWebhookDeliveries(Time now, int limit) {
  return withStep("due webhook deliveries", [&] {
    StoreConn conn = ctx_.Read();
    // The first due delivery of each endpoint, test messages ahead of the rest.
    auto st = conn.Prepare(std::string("WITH ranked AS (SELECT id, ROW_NUMBER() OVER (PARTITION BY endpoint_id "
                                       "ORDER BY event = 'ping' DESC, next_attempt_at, id) AS n "
                                       "FROM webhook_deliveries WHERE status = 'pending' AND next_attempt_at <= ?) "
                                       "SELECT ") +
                           kDeliveryColumns +
                           ", e.url, e.allow_lan, e.active, e.secret_sealed "
                           "FROM ranked r JOIN webhook_deliveries d ON d.id = r.id "
                           "JOIN webhook_endpoints e ON e.id = d.endpoint_id "
                           "WHERE r.n = 1 AND (e.active = 1 OR d.event = 'ping') "
                           "ORDER BY d.event = 'ping' DESC, d.next_attempt_at, d.id LIMIT ?");
    // The time is parameter 1 because the WITH clause comes first in the text; the limit is last.
    // SQLite reads a negative LIMIT as no limit.
    st->bind(1, stamp(now));
    st->bind(2, limit);
    std::vector<store::WebhookDue> out;
    while (st->executeStep()) out.push_back(scanWebhookDue(*st));
    return out;
  });
}

// Works in two modes. With an endpoint id the message goes to that endpoint alone, even if it is
// paused or not subscribed; without one it goes to each active endpoint of the establishment that
// is subscribed to the event. The result lists the new delivery ids and the endpoints whose queue
// was full. An endpoint skipped as a duplicate appears in neither list.
store::WebhookEnqueued WebhookArea::EnqueueWebhook(std::int64_t est, const store::WebhookMessage& message,
                                             std::optional<std::int64_t> endpointID, Time now) {
  const std::string at = stamp(now);
  StoreConn conn = withStep("enqueue webhook", [&] { return ctx_.Write(); });
  std::optional<WriteTx> tx;
  withStep("enqueue webhook", [&] { tx.emplace(conn); });

  // Every target and its pending count, read before anything is inserted.
  std::vector<std::pair<std::int64_t, std::int64_t>> targets;
  // Without a needle and without an endpoint id neither branch below runs, and the call ends with
  // an empty result instead of an error.
  const auto needle = subscriptionNeedle(message.Event);
  withStep("webhook targets", [&] {
    const char* pending =
        "SELECT e.id, (SELECT COUNT(*) FROM webhook_deliveries p WHERE p.endpoint_id = e.id AND p.status = "
        "'pending') FROM webhook_endpoints e ";
    if (endpointID) {
      auto st = conn.Prepare(std::string(pending) + "WHERE e.establishment_id = ? AND e.id = ?");
      st->bind(1, est);
      st->bind(2, *endpointID);
      while (st->executeStep()) targets.emplace_back(st->getColumn(0).getInt64(), st->getColumn(1).getInt64());
    } else if (needle) {
      // instr() gives a position counted from 1, and 0 when the needle is absent, hence the test
      // for greater than 0.
      auto st = conn.Prepare(std::string(pending) +
                             "WHERE e.establishment_id = ? AND e.active = 1 AND instr(e.events, ?) > 0 ORDER BY e.id");
      st->bind(1, est);
      st->bind(2, *needle);
      while (st->executeStep()) targets.emplace_back(st->getColumn(0).getInt64(), st->getColumn(1).getInt64());
    }
  });
  // Only a named endpoint that is missing is an error. An event that nobody subscribes to is an
  // ordinary case.
  if (endpointID && targets.empty()) throw NotFound();

  store::WebhookEnqueued result;
  withStep("enqueue webhook", [&] {
    for (const auto& [endpoint, pendingCount] : targets) {
      // A full endpoint is reported and skipped while the others still get their delivery. The
      // counts read earlier stay valid through the loop, since each endpoint is a target once and
      // gets at most one insert.
      if (pendingCount >= WebhookPendingLimit) {
        result.Full.push_back(endpoint);
        continue;
      }
      // A delivery with the same dedupe key for this endpoint, or that key in
      // the ledger of purged deliveries, makes the insert do nothing and
      // return no row. Only that uniqueness conflict is ignored: any other
      // failed rule still fails.
      auto st = conn.Prepare(
          "INSERT INTO webhook_deliveries (establishment_id, endpoint_id, message_id, event, payload, dedupe_key, "
          "status, attempts, next_attempt_at, created_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, 'pending', 0, ?7, ?8 "
          "WHERE ?6 IS NULL OR NOT EXISTS (SELECT 1 FROM webhook_dedupe WHERE endpoint_id = ?2 AND dedupe_key = ?6) "
          "ON CONFLICT DO NOTHING RETURNING id");
      // The numbered parameters let the endpoint (?2) and the dedupe key (?6) appear several times
      // in the statement while being bound once.
      st->bind(1, est);
      st->bind(2, endpoint);
      st->bind(3, message.MessageID);
      st->bind(4, message.Event);
      st->bind(5, message.Payload);
      // An empty key is stored as NULL, which switches deduplication off: the WHERE skips the
      // ledger lookup, and SQLite treats NULLs in a unique index as different from each other. Two
      // messages without a key therefore both get queued.
      if (message.DedupeKey.empty()) {
        st->bind(6);
      } else {
        st->bind(6, message.DedupeKey);
      }
      // The first attempt is due at the moment of creation, and DueWebhookDeliveries accepts times
      // equal to now, so the delivery can be picked up at once.
      st->bind(7, at);
      st->bind(8, at);
      // A row comes back only if the insert took place. SQLite finishes the insert before it hands
      // out the RETURNING row, so a single step is enough.
      if (st->executeStep()) result.Created.push_back(st->getColumn(0).getInt64());
    }
  });
  withStep("commit webhook", [&] { tx->Commit(); });
  return result;
}

// Gives up on deliveries by their creation time, however many attempts they have had. Endpoints
// are not consulted, so deliveries waiting at a paused endpoint expire too, and no failure streak
// changes. One created exactly at the cutoff stays pending. Status and next attempt time must
// change together because of the table check. Returns the number of rows changed.
std::int64_t WebhookArea::ExpireWebhookDeliveries(Time cutoff, const std::vector<std::int64_t>& excluded) {
  return withStep("expire webhook deliveries", [&] {
    StoreConn conn = ctx_.Write();
    auto st = conn.Prepare(
        "UPDATE webhook_deliveries SET status = 'failed', next_attempt_at = NULL, "
        "last_error = CASE WHEN last_error = '' THEN ? ELSE last_error END "
        "WHERE status = 'pending' AND created_at < ? AND id NOT IN (SELECT value FROM json_each(?))");
    // Used only where no error text is stored yet; the error of an earlier attempt is kept, as it
    // says more than the expiry does.
    st->bind(1, std::string(WebhookExpiredText));
    st->bind(2, stamp(cutoff));
    st->bind(3, idList(excluded));
    return static_cast<std::int64_t>(st->exec());
  });
}

// Looks strictly past now, while DueWebhookDeliveries takes everything up to and including now.
// With deliveries at 10:00 and 10:05 and now at 10:00, this returns 10:05 and the first one is
// left to the due query. The active-or-ping condition has to match the one there, or the time
// returned could be one at which nothing is due.
std::optional<Time> WebhookArea::NextWebhookAttempt(Time now) {
  std::optional<std::string> next = withStep("next webhook attempt", [&]() -> std::optional<std::string> {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT MIN(d.next_attempt_at) FROM webhook_deliveries d JOIN webhook_endpoints e ON e.id = d.endpoint_id "
        "WHERE d.status = 'pending' AND d.next_attempt_at > ? AND (e.active = 1 OR d.event = 'ping')");
    st->bind(1, stamp(now));
    // MIN() over no rows still returns one row, holding NULL, so the null test is what detects an
    // empty queue.
    if (!st->executeStep() || st->getColumn(0).isNull()) return std::nullopt;
    return st->getColumn(0).getString();
  });
  if (!next) return std::nullopt;
  return withStep("next webhook attempt", [&] { return withStep("parse webhook time", [&] { return parseTime(*next); }); });
}

// Removes finished deliveries in two passes, first by age and then by number per endpoint, and
// returns how many went. Pending ones match neither filter. Both passes, the saved keys and the
// trimming of the ledger are committed together, so a delivery cannot disappear without its key
// being kept.
std::int64_t WebhookArea::PurgeWebhookDeliveries(Time cutoff, int keep) {
  StoreConn conn = withStep("purge webhook deliveries", [&] { return ctx_.Write(); });
  std::optional<WriteTx> tx;
  withStep("purge webhook deliveries", [&] { tx.emplace(conn); });
  // Each step first keeps the dedupe keys of the rows it is about to delete:
  // without them an event offered again later (a re-sent update, the bill's
  // next payment) would be queued a second time once its delivery is gone.
  const std::int64_t deleted = withStep("purge webhook deliveries", [&] {
    // The filter is pasted into both statements and must hold exactly one placeholder. Using the
    // same text and value twice ensures that the keys saved are those of the rows deleted.
    const auto purge = [&](const std::string& filter, const auto& bound) {
      // The ledger takes over the delivery's own creation time, not the time of the purge, so a
      // key's age counts from when its delivery was queued. Rows without a key, such as resends,
      // have nothing to keep, and a key already in the ledger is left alone.
      auto keys = conn.Prepare(
          "INSERT INTO webhook_dedupe (endpoint_id, dedupe_key, created_at) SELECT endpoint_id, dedupe_key, "
          "created_at FROM webhook_deliveries WHERE dedupe_key IS NOT NULL AND " +
          filter + " ON CONFLICT DO NOTHING");
      keys->bind(1, bound);
      keys->exec();
      auto gone = conn.Prepare("DELETE FROM webhook_deliveries WHERE " + filter);
      gone->bind(1, bound);
      return static_cast<std::int64_t>(gone->exec());
    };
    std::int64_t n = purge("status <> 'pending' AND created_at < ?", stamp(cutoff));
    // Numbers the finished deliveries of each endpoint from the newest id down. With keep = 2 and
    // ids 3, 5 and 8 left, 8 gets 1, 5 gets 2 and 3 gets 3, so only 3 goes. A negative keep counts
    // as 0 and removes all finished ones. Rows deleted by the first pass are gone by now, so none
    // is counted twice.
    n += purge(
        "id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY endpoint_id ORDER BY id DESC) AS n "
        "FROM webhook_deliveries WHERE status <> 'pending') WHERE n > ?)",
        keep < 0 ? 0 : keep);
    auto ledger = conn.Prepare("DELETE FROM webhook_dedupe WHERE created_at < ?");
    // Shifts the cutoff from the purge age to the longer or shorter dedupe age: if the caller
    // passes now minus WebhookPurgeAge, the result is now minus WebhookDedupeAge. Ledger rows
    // removed here are not part of the returned number.
    ledger->bind(1, stamp(cutoff - (store::WebhookDedupeAge - store::WebhookPurgeAge)));
    ledger->exec();
    return n;
  });
  withStep("commit webhook purge", [&] { tx->Commit(); });
  return deleted;
}

// Writes the outcome of one attempt to the delivery and to its endpoint's health in a single
// transaction, so the two cannot disagree. The delivery ends up delivered, failed for good, or
// pending again with a new attempt time.
void WebhookArea::RecordWebhookAttempt(const store::WebhookAttempt& attempt) {
  const std::string at = stamp(attempt.At);
  const std::string error = limitError(attempt.Error);
  StoreConn conn = withStep("record webhook attempt", [&] { return ctx_.Write(); });
  std::optional<WriteTx> tx;
  withStep("record webhook attempt", [&] { tx.emplace(conn); });

  withStep("record webhook attempt", [&] {
    auto st = conn.Prepare(
        "UPDATE webhook_deliveries SET attempts = attempts + 1, last_attempt_at = ?, last_status = ?, "
        "last_error = ?, last_duration_ms = ?, status = ?, next_attempt_at = ?, delivered_at = ? WHERE id = ?");
    st->bind(1, at);
    if (attempt.Status > 0) {
      st->bind(2, attempt.Status);
    } else {
      st->bind(2);
    }
    st->bind(3, error);
    st->bind(4, attempt.DurationMS);
    // Delivered is tested first and so wins over Final. Only the last branch sets a next attempt
    // time, and only it leaves the status pending, which is the pairing the table check demands.
    if (attempt.Delivered) {
      st->bind(5, std::string(WebhookDelivered));
      st->bind(6);
      st->bind(7, at);
    } else if (attempt.Final) {
      st->bind(5, std::string(WebhookFailed));
      st->bind(6);
      st->bind(7);
    } else {
      st->bind(5, std::string(WebhookPending));
      st->bind(6, stamp(attempt.NextAttemptAt));
      st->bind(7);
    }
    st->bind(8, attempt.DeliveryID);
    // The number of changed rows is not looked at. If the delivery no longer exists, nothing is
    // updated here, and the endpoint's health below is still recorded.
    st->exec();
  });

  if (attempt.Delivered) {
    // The streak must be read before the update below sets it to 0, because its old value decides
    // whether this success is a recovery. No value means that the endpoint is gone, and the rest
    // is skipped.
    std::optional<std::int64_t> streak = withStep("webhook endpoint health", [&]() -> std::optional<std::int64_t> {
      auto st = conn.Prepare("SELECT failure_streak FROM webhook_endpoints WHERE id = ?");
      st->bind(1, attempt.EndpointID);
      if (!st->executeStep()) return std::nullopt;
      return st->getColumn(0).getInt64();
    });
    if (streak) {
      withStep("webhook endpoint health", [&] {
        auto st = conn.Prepare("UPDATE webhook_endpoints SET last_success_at = ?, failure_streak = 0 WHERE id = ?");
        st->bind(1, at);
        st->bind(2, attempt.EndpointID);
        st->exec();
      });
      if (*streak > 0) {
        // The endpoint recovered: its backlog becomes due at once.
        withStep("webhook recovery", [&] {
          // Retries spaced out by earlier failures are pulled forward: one set for 10:40 becomes
          // due at 10:05 if the success came at 10:05. Rows already due keep their earlier time
          // and thus their place in the order. The delivery just recorded is no longer pending, so
          // it is not touched.
          auto st = conn.Prepare(
              "UPDATE webhook_deliveries SET next_attempt_at = ? "
              "WHERE endpoint_id = ? AND status = 'pending' AND next_attempt_at > ?");
          st->bind(1, at);
          st->bind(2, attempt.EndpointID);
          st->bind(3, at);
          st->exec();
        });
      }
    }
  } else {
    withStep("webhook endpoint health", [&] {
      // Each failed attempt adds to the streak, including those that will be retried. With
      // PauseEndpoint set, the endpoint is also switched off with the reason 'gone'; otherwise
      // both columns keep their values. Its pending deliveries stay in the table, but apart from
      // pings DueWebhookDeliveries passes over them until the endpoint is active again.
      auto st = conn.Prepare(
          "UPDATE webhook_endpoints SET last_failure_at = ?, last_error = ?, failure_streak = failure_streak + 1, "
          "active = CASE WHEN ? THEN 0 ELSE active END, "
          "paused_reason = CASE WHEN ? THEN 'gone' ELSE paused_reason END WHERE id = ?");
      st->bind(1, at);
      st->bind(2, error);
      st->bind(3, attempt.PauseEndpoint ? 1 : 0);
      st->bind(4, attempt.PauseEndpoint ? 1 : 0);
      st->bind(5, attempt.EndpointID);
      st->exec();
    });
  }
  withStep("commit webhook attempt", [&] { tx->Commit(); });
}

namespace {

// Inserts the resend of delivery `id` due at `at`, in one transaction, and
// returns its id.
std::int64_t insertResend(Context& ctx, std::int64_t est, std::int64_t id, const std::string& at) {
  StoreConn conn = withStep("resend webhook", [&] { return ctx.Write(); });
  std::optional<WriteTx> tx;
  withStep("resend webhook", [&] { tx.emplace(conn); });
  // The inner join means that a delivery whose endpoint no longer exists counts as not found here,
  // although WebhookDelivery can still show it.
  const auto [status, active] = withStep("resend webhook", [&] {
    auto st = conn.Prepare(
        "SELECT d.status, e.active FROM webhook_deliveries d JOIN webhook_endpoints e ON e.id = d.endpoint_id "
        "WHERE d.establishment_id = ? AND d.id = ?");
    st->bind(1, est);
    st->bind(2, id);
    if (!st->executeStep()) throw NotFound();
    return std::pair{st->getColumn(0).getString(), st->getColumn(1).getInt() != 0};
  });
  // A pending delivery is still going to be sent, so a copy would put the same message in the
  // queue twice.
  if (status == WebhookPending) throw WebhookError("pending");
  if (!active) throw WebhookError("paused");
  const std::int64_t copy = withStep("resend webhook", [&] {
    // The copy keeps the message id, event and payload but starts with no attempts. Its dedupe key
    // is NULL because the original's key would collide with the original row. resend_of names the
    // row copied, not the start of a chain: resending 12 as 40 and then 40 as 41 gives 41 a
    // resend_of of 40.
    auto st = conn.Prepare(
        "INSERT INTO webhook_deliveries (establishment_id, endpoint_id, message_id, event, payload, dedupe_key, "
        "status, attempts, next_attempt_at, created_at, resend_of) "
        "SELECT establishment_id, endpoint_id, message_id, event, payload, NULL, 'pending', 0, ?, ?, id "
        "FROM webhook_deliveries WHERE id = ?");
    st->bind(1, at);
    st->bind(2, at);
    st->bind(3, id);
    st->exec();
    return conn->getLastInsertRowid();
  });
  withStep("commit webhook resend", [&] { tx->Commit(); });
  return copy;
}

}  // namespace

// insertResend owns the write connection and the transaction, and both are gone when it returns.
// Moving its body in here would keep them open during the read.
store::WebhookDelivery WebhookArea::ResendWebhookDelivery(std::int64_t est, std::int64_t id, Time now) {
  // Read back once the writer is free again.
  return WebhookDelivery(est, insertResend(ctx_, est, id, stamp(now)));
}

// Activating clears the pause reason, while pausing leaves it as it is. The failure streak and the
// deliveries are untouched, so pending ones whose time passed during the pause are due as soon as
// the endpoint is active.
void WebhookArea::SetWebhookEndpointActive(std::int64_t est, std::int64_t id, bool active, Time now) {
  StoreConn conn = ctx_.Write();
  auto st = withStep("set webhook endpoint active", [&] {
    return conn.Prepare(
        "UPDATE webhook_endpoints SET active = ?, paused_reason = CASE WHEN ? THEN '' ELSE paused_reason END, "
        "updated_at = ? WHERE establishment_id = ? AND id = ?");
  });
  st->bind(1, active ? 1 : 0);
  st->bind(2, active ? 1 : 0);
  st->bind(3, stamp(now));
  st->bind(4, est);
  st->bind(5, id);
  affected(*st);
}

// The secret is stored as given, so it must already be sealed. The old one is overwritten, and
// deliveries still pending will be read with the new one.
void WebhookArea::SetWebhookSecret(std::int64_t est, std::int64_t id, std::string_view sealed, Time now) {
  const std::string at = stamp(now);
  StoreConn conn = ctx_.Write();
  auto st = withStep("set webhook secret", [&] {
    return conn.Prepare(
        "UPDATE webhook_endpoints SET secret_sealed = ?, secret_rotated_at = ?, updated_at = ? "
        "WHERE establishment_id = ? AND id = ?");
  });
  st->bind(1, std::string(sealed));
  st->bind(2, at);
  st->bind(3, at);
  st->bind(4, est);
  st->bind(5, id);
  affected(*st);
}

// The row is chosen by est and endpoint.ID; the establishment id inside the struct is ignored. The
// secret and the health columns are not written, so changes to them in the struct have no effect.
// As in SetWebhookEndpointActive, saving an active endpoint clears its pause reason.
void WebhookArea::UpdateWebhookEndpoint(std::int64_t est, const store::WebhookEndpoint& endpoint, Time now) {
  StoreConn conn = ctx_.Write();
  auto st = withStep("update webhook endpoint", [&] {
    return conn.Prepare(
        "UPDATE webhook_endpoints SET name = ?, url = ?, events = ?, allow_lan = ?, active = ?, "
        "paused_reason = CASE WHEN ? THEN '' ELSE paused_reason END, updated_at = ? "
        "WHERE establishment_id = ? AND id = ?");
  });
  st->bind(1, endpoint.Name);
  st->bind(2, endpoint.URL);
  st->bind(3, WebhookEventsText(endpoint.Events));
  st->bind(4, endpoint.AllowLAN ? 1 : 0);
  st->bind(5, endpoint.Active ? 1 : 0);
  st->bind(6, endpoint.Active ? 1 : 0);
  st->bind(7, stamp(now));
  st->bind(8, est);
  st->bind(9, endpoint.ID);
  affected(*st);
}

std::vector<store::WebhookDelivery> WebhookArea::WebhookDeliveries(std::int64_t est, std::optional<std::int64_t> endpointID,
                                                             int limit) {
  return withStep("list webhook deliveries", [&] {
    StoreConn conn = ctx_.Read();
    // The left join keeps deliveries without an endpoint in the list, with an empty endpoint name.
    const std::string from = std::string("SELECT ") + kDeliveryColumns +
                             " FROM webhook_deliveries d LEFT JOIN webhook_endpoints e ON e.id = d.endpoint_id "
                             "WHERE d.establishment_id = ? ";
    auto st = endpointID ? conn.Prepare(from + "AND d.endpoint_id = ? ORDER BY d.id DESC LIMIT ?")
                         : conn.Prepare(from + "ORDER BY d.id DESC LIMIT ?");
    // The index runs along because the optional endpoint filter moves the limit: it is parameter 3
    // with the filter and 2 without. An endpoint of another establishment gives an empty list, not
    // an error.
    int n = 1;
    st->bind(n++, est);
    if (endpointID) st->bind(n++, *endpointID);
    st->bind(n, limit);
    std::vector<store::WebhookDelivery> out;
    while (st->executeStep()) scanWebhookDelivery(*st, out.emplace_back());
    return out;
  });
}

store::WebhookDelivery WebhookArea::WebhookDelivery(std::int64_t est, std::int64_t id) {
  return withStep("find webhook delivery", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(std::string("SELECT ") + kDeliveryColumns +
                           " FROM webhook_deliveries d LEFT JOIN webhook_endpoints e ON e.id = d.endpoint_id "
                           "WHERE d.establishment_id = ? AND d.id = ?");
    st->bind(1, est);
    st->bind(2, id);
    if (!st->executeStep()) throw NotFound();
    // The store:: prefix is needed, since inside WebhookArea the bare name means this method.
    store::WebhookDelivery d;
    scanWebhookDelivery(*st, d);
    return d;
  });
}

store::WebhookEndpoint WebhookArea::WebhookEndpoint(std::int64_t est, std::int64_t id) {
  return withStep("find webhook endpoint", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(std::string("SELECT ") + kEndpointColumns +
                           " FROM webhook_endpoints e WHERE e.establishment_id = ? AND e.id = ?");
    st->bind(1, est);
    st->bind(2, id);
    if (!st->executeStep()) throw NotFound();
    return scanWebhookEndpoint(*st);
  });
}

std::vector<store::WebhookEndpoint> WebhookArea::WebhookEndpoints(std::int64_t est) {
  return withStep("list webhook endpoints", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(std::string("SELECT ") + kEndpointColumns +
                           " FROM webhook_endpoints e WHERE e.establishment_id = ? ORDER BY e.id");
    st->bind(1, est);
    std::vector<store::WebhookEndpoint> out;
    while (st->executeStep()) out.push_back(scanWebhookEndpoint(*st));
    return out;
  });
}

std::vector<std::int64_t> WebhookArea::WebhookEstablishments(std::string_view event) {
  const auto needle = subscriptionNeedle(event);
  if (!needle) return {};
  return withStep("webhook establishments", [&] {
    StoreConn conn = ctx_.Read();
    // An establishment with several matching endpoints is listed once, and one whose matching
    // endpoints are all paused is left out.
    auto st = conn.Prepare(
        "SELECT DISTINCT establishment_id FROM webhook_endpoints WHERE active = 1 AND instr(events, ?) > 0 "
        "ORDER BY establishment_id");
    st->bind(1, *needle);
    std::vector<std::int64_t> out;
    while (st->executeStep()) out.push_back(st->getColumn(0).getInt64());
    return out;
  });
}

// Tells two cases apart: an order unknown to this establishment throws NotFound, while an order
// without a bill returns no value.
std::optional<std::int64_t> WebhookArea::WebhookOrderBill(std::int64_t est, std::int64_t orderID) {
  return withStep("webhook order bill", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare("SELECT bill_id FROM orders WHERE establishment_id = ? AND id = ?");
    st->bind(1, est);
    st->bind(2, orderID);
    if (!st->executeStep()) throw NotFound();
    return optionalID(st->getColumn(0));
  });
}

// Applies the same conditions as EnqueueWebhook does without an endpoint id. The answer can be out
// of date by the time a message is queued, but EnqueueWebhook looks up its targets again itself.
bool WebhookArea::WebhookSubscribed(std::int64_t est, std::string_view event) {
  const auto needle = subscriptionNeedle(event);
  if (!needle) return false;
  return withStep("webhook subscription", [&] {
    StoreConn conn = ctx_.Read();
    auto st = conn.Prepare(
        "SELECT EXISTS (SELECT 1 FROM webhook_endpoints WHERE establishment_id = ? AND active = 1 "
        "AND instr(events, ?) > 0)");
    st->bind(1, est);
    st->bind(2, *needle);
    // SELECT EXISTS returns exactly one row, 0 or 1, so there is no missing row to check for.
    st->executeStep();
    return st->getColumn(0).getInt() != 0;
  });
}

}  // namespace corvanel::store::sqlite
