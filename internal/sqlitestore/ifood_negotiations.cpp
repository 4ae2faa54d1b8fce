/*
 * Keeps the iFood negotiations of an order in one SQLite table, from the offer to its outcome. An
 * offer or a settlement creates the row, whichever comes first; a decision is then queued, read
 * back when it is due, and marked with the result of each send. `status` holds the marketplace's
 * outcome and `response` the state of the store's own answer, and the two move separately.
 * Conditions in the SQL make late, repeated or foreign events change nothing. Merchant ids are
 * lower-cased on each path, and times are compared as text stamps.
 */
#include "sqlitestore/ifood_negotiations.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "ifood/negotiation.h"
#include "ifood/negotiation_json.h"
#include "ifoodformats/instant.h"
#include "ifoodformats/text.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/ifood_commands.h"

namespace corvanel::store::sqlite {

namespace {

// The limit applies after the sort, so beyond 200 rows the oldest closed negotiations drop out
// first.
constexpr std::int64_t kNegotiationsListed = 200;
// The most answers one call hands out; the rest stay queued for a later call.
constexpr std::int64_t kNegotiationAnswersDue = 50;

// One row as read, with the deadline's stamp the queueing compares.
struct negotiationRow {
  store::IFoodNegotiation n;
  std::string expiresAt;
};

// The stamp of an offer's deadline (RFC 3339 text).
std::string negotiationDeadlineStamp(const std::string& rfc3339) {
  // Turns "2025-03-09T12:20:00Z" into "2025-03-09T12:20:00.000Z", the form the SQL compares. A
  // text that does not parse throws, so it never reaches the table.
  const auto at = ifood::ParseRFC3339(rfc3339);
  if (!at) throw std::runtime_error("parsing time \"" + rfc3339 + "\": not an RFC 3339 instant");
  return ifoodStamp(*at);
}

// The negotiations with an offer of the establishment and merchant (one
// when `id` is given), in the page's order.
std::vector<negotiationRow> readNegotiationRows(db::Conn& conn, std::int64_t establishmentID,
                                                const std::string& merchant, std::optional<std::int64_t> id) {
  // The left join keeps a negotiation whose ticket is not stored, with an empty display id. Rows
  // that have only a settlement are left out, as they have no offer to decode. In the sort,
  // `status <> 'OPEN'` is 0 for open rows and puts them first, nearest deadline on top; closed
  // rows all get '' as deadline and so fall back to the newest id.
  db::Stmt st = conn.Prepare(
      "SELECT n.id, n.order_id, COALESCE(t.display_id, ''), n.status, n.response, n.offer, n.expires_at "
      "FROM ifood_negotiations n LEFT JOIN ifood_tickets t ON t.establishment_id = n.establishment_id "
      "AND t.merchant_id = n.merchant_id AND t.external_id = n.order_id "
      "WHERE n.establishment_id = ?1 AND n.merchant_id = ?2 AND n.offer IS NOT NULL AND (?3 IS NULL OR n.id = ?3) "
      "ORDER BY n.status <> 'OPEN', CASE WHEN n.status = 'OPEN' THEN n.expires_at ELSE '' END, n.id DESC "
      "LIMIT ?4");
  st->bind(1, establishmentID);
  st->bind(2, merchant);
  if (id) {
    st->bind(3, *id);
  } else {
    // Binds NULL, which switches off the condition on the id.
    st->bind(3);
  }
  st->bind(4, kNegotiationsListed);
  std::vector<negotiationRow> out;
  while (st->executeStep()) {
    negotiationRow row;
    row.n.Offer = ifood::DecodeOffer(st->getColumn(5).getString());
    row.n.ID = st->getColumn(0).getInt64();
    row.n.OrderID = st->getColumn(1).getString();
    row.n.DisplayID = st->getColumn(2).getString();
    row.n.Status = st->getColumn(3).getString();
    row.n.Response = st->getColumn(4).getString();
    row.expiresAt = st->getColumn(6).getString();
    out.push_back(std::move(row));
  }
  return out;
}

// Goes through the list's query, so a single read obeys the same rules: an id of another
// establishment or merchant, or a row still without an offer, is NotFound.
negotiationRow readNegotiationRow(db::Conn& conn, std::int64_t establishmentID, const std::string& merchant,
                                  std::int64_t id) {
  std::vector<negotiationRow> rows = readNegotiationRows(conn, establishmentID, merchant, id);
  if (rows.empty()) throw store::NotFound();
  return std::move(rows.front());
}

}  // namespace

// Lists the open negotiations whose queued answer should be sent now, the longest waiting first.
// The rows are copied out as text and decoded only once the statement and the connection are
// released.
std::vector<store::IFoodQueuedNegotiation> IFoodNegotiationArea::DueIFoodNegotiations(std::int64_t establishmentID,
                                                                                      std::string_view merchantID,
                                                                                      Time now) {
  std::vector<store::IFoodQueuedNegotiation> out;
  std::vector<std::pair<std::string, std::string>> raw;  // decision and deadline of each row of `out`
  withStep("list queued iFood negotiations", [&] {
    StoreConn conn = ctx_.Read();
    // `next_at` may equal now but the deadline must lie after it: an answer due by 12:00:30 is no
    // longer returned at 12:00:30. The status is checked as well, because a settlement can arrive
    // after the answer was queued.
    db::Stmt st = conn.Prepare(
        "SELECT id, order_id, attempts, decision, expires_at FROM ifood_negotiations "
        "WHERE establishment_id = ?1 AND merchant_id = ?2 AND response = 'queued' AND status = 'OPEN' "
        "AND next_at <= ?3 AND expires_at > ?3 ORDER BY next_at, id LIMIT ?4");
    st->bind(1, establishmentID);
    st->bind(2, ifood::Lower(merchantID));
    st->bind(3, stamp(now));
    st->bind(4, kNegotiationAnswersDue);
    while (st->executeStep()) {
      out.push_back(store::IFoodQueuedNegotiation{.ID = st->getColumn(0).getInt64(),
                                                  .OrderID = st->getColumn(1).getString(),
                                                  .Attempts = st->getColumn(2).getInt()});
      // Pushed in the same pass as `out`, so index i means the same row in both vectors.
      raw.emplace_back(st->getColumn(3).getString(), st->getColumn(4).getString());
    }
  });
  // A row that does not read back ends the read with its failure.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].Decision = ifood::DecodeDecision(raw[i].first);
    out[i].ExpiresAt = ifoodTime(raw[i].second);
  }
  return out;
}

// Records the result of one send and counts it as an attempt. Passing "queued" again with a later
// `next` schedules a retry; another response takes the row out of the due list. If a settlement
// arrived during the send, the condition on the status matches no row and the result is dropped
// without an error.
void IFoodNegotiationArea::FinishIFoodNegotiation(std::int64_t establishmentID, std::string_view merchantID,
                                                  std::int64_t id, std::string_view response, Time next) {
  withStep("record iFood negotiation response", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      db::Stmt st = conn.Prepare(
          "UPDATE ifood_negotiations SET response = ?1, attempts = attempts + 1, next_at = ?2 "
          "WHERE establishment_id = ?3 AND merchant_id = ?4 AND id = ?5 AND response = 'queued' AND status = 'OPEN'");
      st->bind(1, std::string(response));
      st->bind(2, stamp(next));
      st->bind(3, establishmentID);
      st->bind(4, ifood::Lower(merchantID));
      st->bind(5, id);
      st->exec();
    });
  });
}

store::IFoodNegotiation IFoodNegotiationArea::IFoodNegotiation(std::int64_t establishmentID,
                                                               std::string_view merchantID, std::int64_t id) {
  return withStep("read iFood dispute", [&] {
    StoreConn conn = ctx_.Read();
    return readNegotiationRow(conn, establishmentID, ifood::Lower(merchantID), id).n;
  });
}

std::vector<store::IFoodNegotiation> IFoodNegotiationArea::IFoodNegotiations(std::int64_t establishmentID,
                                                                             std::string_view merchantID) {
  std::vector<negotiationRow> rows = withStep("list iFood negotiations", [&] {
    StoreConn conn = ctx_.Read();
    return readNegotiationRows(conn, establishmentID, ifood::Lower(merchantID), std::nullopt);
  });
  std::vector<store::IFoodNegotiation> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.n));
  return out;
}

void IFoodNegotiationArea::QueueIFoodNegotiation(std::int64_t establishmentID, std::string_view merchantID,
                                                 std::int64_t id, const store::IFoodNegotiationDecision& decision,
                                                 Time now) {
  const std::string merchant = ifood::Lower(merchantID);
  // The check and the write share one write transaction, so two answers to
  // the same negotiation cannot both pass: the second sees "queued".
  ctx_.Transaction([&](db::Conn& conn) {
    const negotiationRow row =
        withStep("read iFood dispute", [&] { return readNegotiationRow(conn, establishmentID, merchant, id); });
    // Both sides are stamps, so comparing the texts compares the instants. The comparison is
    // strict: at the deadline itself the negotiation is closed to answers.
    const bool open = row.n.Status == "OPEN" && row.expiresAt > stamp(now);
    // A failed answer may be given again, while one that is queued or sent blocks another.
    const bool unanswered = row.n.Response.empty() || row.n.Response == store::IFoodNegotiationFailed;
    // One error covers a closed negotiation, an answer already given and a decision outside the
    // offer. Only a row that cannot be read is told apart, as NotFound, above.
    if (!open || !unanswered || !row.n.Offer.Allows(decision)) throw store::Conflict();
    store::IFoodNegotiationDecision queued = decision;
    // The dispute id of the stored offer replaces whatever the caller put in the decision.
    queued.DisputeID = row.n.Offer.DisputeID;
    // Resets the attempts of an earlier failed answer and sets `next_at` to now, so the answer is
    // due at once.
    withStep("queue iFood negotiation", [&] {
      db::Stmt st = conn.Prepare(
          "UPDATE ifood_negotiations SET decision = ?1, response = 'queued', attempts = 0, next_at = ?2 "
          "WHERE id = ?3 AND establishment_id = ?4 AND merchant_id = ?5");
      st->bind(1, ifood::EncodeDecision(queued));
      st->bind(2, stamp(now));
      st->bind(3, id);
      st->bind(4, establishmentID);
      st->bind(5, merchant);
      affected(*st);
    });
  });
}

// Stores an offer, or replaces an older one of the same dispute. Only the offer, its event time
// and its deadline are updated: a settled dispute is not reopened and a failed response stays
// "failed".
void IFoodNegotiationArea::SaveIFoodDispute(std::int64_t establishmentID, std::string_view merchantID,
                                            std::string_view orderID, const store::IFoodNegotiationOffer& offer,
                                            const ifood::Instant& eventAt) {
  withStep("save iFood dispute", [&] {
    // Encoding and parsing come before the transaction, so a bad deadline fails without starting a
    // write.
    const std::string document = ifood::EncodeOffer(offer);
    const std::string expires = negotiationDeadlineStamp(offer.ExpiresAt);
    // The event time must be strictly newer than that of the stored offer, so the same event
    // delivered twice changes nothing. It is compared with `offer_at` only, never with the time of
    // a settlement. A conflicting row of another order is left alone without an error.
    ctx_.Transaction([&](db::Conn& conn) {
      // An existing dispute takes a newer offer of the same order only while
      // no answer to the current one is on its way.
      db::Stmt st = conn.Prepare(
          "INSERT INTO ifood_negotiations (establishment_id, merchant_id, order_id, dispute_id, offer, offer_at, "
          "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
          "ON CONFLICT (establishment_id, merchant_id, dispute_id) DO UPDATE SET offer = excluded.offer, "
          "offer_at = excluded.offer_at, expires_at = excluded.expires_at "
          "WHERE ifood_negotiations.order_id = excluded.order_id AND ifood_negotiations.offer_at < excluded.offer_at "
          "AND (ifood_negotiations.offer IS NULL OR ifood_negotiations.response IN ('', 'failed'))");
      st->bind(1, establishmentID);
      st->bind(2, ifood::Lower(merchantID));
      st->bind(3, ifood::Lower(orderID));
      st->bind(4, ifood::Lower(offer.DisputeID));
      st->bind(5, document);
      st->bind(6, ifoodStamp(eventAt));
      st->bind(7, expires);
      st->exec();
    });
  });
}

// Records the outcome of a dispute, creating a row without an offer when the settlement comes
// first. `response` is not touched: a queued answer stays "queued", but it is no longer listed as
// due or finished, since both need the status OPEN.
void IFoodNegotiationArea::SaveIFoodSettlement(std::int64_t establishmentID, std::string_view merchantID,
                                               std::string_view orderID,
                                               const store::IFoodNegotiationSettlement& settlement,
                                               const ifood::Instant& eventAt) {
  withStep("save iFood settlement", [&] {
    // An open row takes an outcome of any time. After ALTERNATIVE_REPLIED at 11:10, an ACCEPTED of
    // 11:10 is taken, as equal times pass, and one of 11:09 is ignored.
    ctx_.Transaction([&](db::Conn& conn) {
      // Nothing leaves ACCEPTED, REJECTED or EXPIRED; ALTERNATIVE_REPLIED
      // moves on only to another outcome that is not older.
      db::Stmt st = conn.Prepare(
          "INSERT INTO ifood_negotiations (establishment_id, merchant_id, order_id, dispute_id, status, "
          "settlement_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
          "ON CONFLICT (establishment_id, merchant_id, dispute_id) DO UPDATE SET status = excluded.status, "
          "settlement_at = excluded.settlement_at "
          "WHERE ifood_negotiations.order_id = excluded.order_id AND (ifood_negotiations.status = 'OPEN' "
          "OR (ifood_negotiations.status = 'ALTERNATIVE_REPLIED' AND excluded.status <> 'ALTERNATIVE_REPLIED' "
          "AND ifood_negotiations.settlement_at <= excluded.settlement_at))");
      st->bind(1, establishmentID);
      st->bind(2, ifood::Lower(merchantID));
      st->bind(3, ifood::Lower(orderID));
      st->bind(4, ifood::Lower(settlement.DisputeID));
      st->bind(5, settlement.Status);
      st->bind(6, ifoodStamp(eventAt));
      st->exec();
    });
  });
}

}  // namespace corvanel::store::sqlite
