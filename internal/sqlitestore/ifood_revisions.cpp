/*
 * Opens one write transaction per revision in ApplyIFoodRevision, which finds the stored ticket,
 * turns away older or repeated events, and copies the revised details onto it. Only then does
 * reviseIFoodKitchen reshape the kitchen order from that merged ticket, and the ticket itself is
 * written last, before the commit. An exception at any step undoes them all, the event record
 * included. The three lookups at the end run on read connections and change nothing.
 */
#include "sqlitestore/ifood_revisions.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstddef>
#include <set>
#include <vector>

#include "ifoodformats/text.h"
#include "netutil/text.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/ifood_kitchen.h"
#include "sqlitestore/ifood_tickets.h"
#include "sqlitestore/orders.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

namespace {

// The ticket with these ids, read on `conn` with its kitchen status;
// NotFound under "find iFood ticket" when there is none.
store::IFoodTicket findRevisionTicket(db::Conn& conn, std::int64_t establishmentID, std::string_view merchantID,
                                      std::string_view orderID) {
  return withStep("find iFood ticket", [&] {
    db::Stmt st = conn.Prepare(std::string(kIFoodTicketSelect) +
                               "WHERE t.establishment_id = ? AND t.merchant_id = ? AND t.external_id = ?");
    st->bind(1, establishmentID);
    st->bind(2, std::string(merchantID));
    st->bind(3, std::string(orderID));
    if (!st->executeStep()) throw NotFound();
    store::IFoodTicket t;
    scanIFoodTicket(*st, t);
    return t;
  });
}

// The status of an order whose lines have `statuses`: ready when every line
// is ready or cancelled, preparing when any is preparing or ready, else
// pending.
std::string revisedOrderStatus(const std::vector<std::string>& statuses) {
  // An empty list leaves allDone true, so an order without lines counts as "ready". {"ready",
  // "pending"} gives "preparing", while {"cancelled", "pending"} gives "pending", because a
  // cancelled line does not count as started.
  bool allDone = true;
  bool started = false;
  for (const auto& s : statuses) {
    if (s != "ready" && s != "cancelled") allDone = false;
    if (s == "preparing" || s == "ready") started = true;
  }
  if (allDone) return "ready";
  return started ? "preparing" : "pending";
}

}  // namespace

// Lines whose iFood id is NULL are left out, so a missing key is how reviseIFoodKitchen recognises
// a line without one.
std::map<std::int64_t, std::string> ifoodKitchenLineIDs(db::Conn& conn, std::int64_t establishmentID,
                                                        std::int64_t orderID) {
  return withStep("load iFood line identities", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT id, ifood_line_id FROM order_items "
        "WHERE establishment_id = ? AND order_id = ? AND ifood_line_id IS NOT NULL");
    st->bind(1, establishmentID);
    st->bind(2, orderID);
    std::map<std::int64_t, std::string> out;
    while (st->executeStep()) out.emplace(st->getColumn(0).getInt64(), st->getColumn(1).getString());
    return out;
  });
}

std::pair<std::int64_t, std::string> ifoodRevisionStation(db::Conn& conn, std::int64_t establishmentID,
                                                          std::int64_t ticketStation, std::int64_t station) {
  std::optional<std::pair<std::int64_t, std::string>> found;
  withStep("select iFood revision station", [&] {
    // Each comparison in the ORDER BY yields 1 or 0, so DESC puts the matching station first. With
    // ticket station 4 and configured station 7, only those two can be returned, 4 ahead of 7; if
    // both are inactive there is no row, even when other stations are active. Only a configured
    // value of 0 opens the choice to every active station of the establishment.
    db::Stmt st = conn.Prepare(
        "SELECT id, pizza_flow FROM production_stations "
        "WHERE establishment_id = ?1 AND active = 1 AND deleted_at IS NULL AND (id = ?2 OR id = ?3 OR ?3 = 0) "
        "ORDER BY id = ?2 DESC, id = ?3 DESC, sort_order, id LIMIT 1");
    st->bind(1, establishmentID);
    st->bind(2, ticketStation);
    st->bind(3, station);
    if (!st->executeStep()) return;
    found.emplace(st->getColumn(0).getInt64(), st->getColumn(1).getInt() != 0 ? "assembly" : "");
  });
  // Thrown after the step has returned, so the error does not carry the step's name.
  if (!found) throw NotFound();
  return *found;
}

bool ifoodSameKitchenItem(const store::OrderItemView& n, const store::IFoodTicketItem& line,
                          const store::IFoodTicket& t) {
  if (netutil::TrimSpace(n.Name) != line.Name || n.Quantity != line.Quantity) return false;
  if (n.Note != ifoodKitchenNote(line.Note, t)) return false;
  if (n.Options.size() != line.Options.size()) return false;
  // Options are compared by index, so the same choices in another order count as a changed line.
  // The size check above keeps line.Options[i] in range.
  for (std::size_t i = 0; i < n.Options.size(); ++i) {
    const auto& a = n.Options[i];
    const auto& b = line.Options[i];
    if (a.GroupName != b.GroupName || a.Name != b.Name || a.Kind != b.Kind) return false;
  }
  return true;
}

std::optional<store::OrderView> reviseIFoodKitchen(db::Conn& conn, std::int64_t station, Time now,
                                                   const store::IFoodTicket& t) {
  const std::int64_t est = t.EstablishmentID;
  const store::OrderView k = loadOrder(conn, est, t.OrderID.value_or(0));
  // A closed order returns before the first write, so its lines, note and total stay as they were.
  if (k.Status == "delivered" || k.Status == "cancelled") return std::nullopt;
  const std::map<std::int64_t, std::string> lineIDs = ifoodKitchenLineIDs(conn, est, k.ID);
  auto lineIDOf = [&](std::int64_t id) -> std::string {
    auto it = lineIDs.find(id);
    return it == lineIDs.end() ? std::string() : it->second;
  };

  // The live kitchen lines by iFood line id (at most one each: the unique
  // index on live lines holds it).
  std::map<std::string, std::size_t> live;
  for (std::size_t j = 0; j < k.Items.size(); ++j) {
    const std::string id = lineIDOf(k.Items[j].ID);
    // A cancelled line keeps its iFood line id in the row, so without the status test it could
    // take the map entry that belongs to the live line replacing it.
    if (k.Items[j].Status != "cancelled" && !id.empty()) live.emplace(id, j);
  }

  // Each ticket line keeps the kitchen line that still is it: first by its
  // iFood line id, then, among lines without one (older data), by content.
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  // kept[i] is the index in k.Items of the kitchen line that ticket line i keeps, and used marks
  // the kitchen lines already taken. The two are set together, so a kitchen line serves one ticket
  // line at most.
  std::vector<std::size_t> kept(t.Items.size(), none);
  std::vector<bool> used(k.Items.size(), false);
  for (std::size_t i = 0; i < t.Items.size(); ++i) {
    const auto& line = t.Items[i];
    if (line.ExternalID.empty()) continue;
    auto it = live.find(line.ExternalID);
    if (it == live.end() || used[it->second]) continue;
    // The same iFood id with other content is not kept. The kitchen line stays unused, is
    // cancelled below, and the ticket line is inserted as a new one.
    if (!ifoodSameKitchenItem(k.Items[it->second], line, t)) continue;
    kept[i] = it->second;
    used[it->second] = true;
  }
  for (std::size_t i = 0; i < t.Items.size(); ++i) {
    if (kept[i] != none) continue;
    for (std::size_t j = 0; j < k.Items.size(); ++j) {
      const auto& n = k.Items[j];
      // A line that has an iFood id could only be matched in the first pass; taking it here by
      // content would hand it to a different ticket line. Two equal lines without ids pair off one
      // by one, since the first match is marked used.
      if (n.Status == "cancelled" || used[j] || !lineIDOf(n.ID).empty()) continue;
      if (!ifoodSameKitchenItem(n, t.Items[i], t)) continue;
      kept[i] = j;
      used[j] = true;
      break;
    }
  }

  const std::string at = stamp(now);
  const std::string note = ifoodKitchenNote(t.Note, t);
  // A new subtotal or order note is enough to refresh the order, even when every line stays as it
  // is.
  bool changed = k.TotalCents != t.SubtotalCents || k.Note != note;

  // Cancel the lines no ticket line kept, before any insert, so that a new
  // live line may take over the iFood line id of a cancelled one.
  for (std::size_t j = 0; j < k.Items.size(); ++j) {
    if (used[j] || k.Items[j].Status == "cancelled") continue;
    withStep("cancel changed iFood item", [&] {
      db::Stmt st = conn.Prepare(
          "UPDATE order_items SET status = 'cancelled', updated_at = ? WHERE establishment_id = ? AND id = ?");
      st->bind(1, at);
      st->bind(2, est);
      st->bind(3, k.Items[j].ID);
      st->exec();
    });
    changed = true;
  }

  // Looked up at the first inserted line and then reused for the rest. A revision that only
  // cancels or updates lines therefore does not fail when no station is active.
  std::optional<std::pair<std::int64_t, std::string>> newLines;
  for (std::size_t i = 0; i < t.Items.size(); ++i) {
    const auto& line = t.Items[i];
    const int position = static_cast<int>(i);
    if (kept[i] != none) {
      const auto& n = k.Items[kept[i]];
      // Stricter than ifoodSameKitchenItem, which ignores prices: an option whose price alone
      // moved keeps its kitchen line but has its option rows replaced.
      const bool sameOptions = n.Options == line.Options;  // every field, prices included
      if (n.Position == position && n.UnitPriceCents == line.UnitPriceCents && lineIDOf(n.ID) == line.ExternalID &&
          sameOptions) {
        continue;
      }
      withStep("update kept iFood item", [&] {
        db::Stmt st = conn.Prepare(
            "UPDATE order_items SET position = ?, unit_price_cents = ?, ifood_line_id = ?, updated_at = ? "
            "WHERE establishment_id = ? AND id = ?");
        st->bind(1, position);
        st->bind(2, line.UnitPriceCents);
        // A parameter left unbound is NULL in SQLite, so an empty id is stored as NULL and
        // ifoodKitchenLineIDs goes on treating the line as having none.
        if (!line.ExternalID.empty()) st->bind(3, line.ExternalID);
        st->bind(4, at);
        st->bind(5, est);
        st->bind(6, n.ID);
        st->exec();
      });
      if (!sameOptions) {
        withStep("replace iFood option prices", [&] {
          db::Stmt st = conn.Prepare("DELETE FROM order_item_options WHERE order_item_id = ?");
          st->bind(1, n.ID);
          st->exec();
        });
        insertIFoodKitchenOptions(conn, n.ID, line.Options);
      }
      changed = true;
      continue;
    }
    if (!newLines) newLines = ifoodRevisionStation(conn, est, t.StationID, station);
    insertIFoodKitchenItem(conn, k.ID, newLines->first, position, "pending", std::nullopt, std::nullopt,
                           newLines->second, t, line, now);
    changed = true;
  }
  if (!changed) return std::nullopt;

  withStep("refresh revised iFood kitchen order", [&] {
    // The statuses are read again because k was loaded before the cancellations and inserts. The
    // inner block ends the reading statement before the order is written.
    std::vector<std::string> statuses;
    {
      db::Stmt st = conn.Prepare("SELECT status FROM order_items WHERE establishment_id = ? AND order_id = ?");
      st->bind(1, est);
      st->bind(2, k.ID);
      while (st->executeStep()) statuses.push_back(st->getColumn(0).getString());
    }
    orderrows::reviseMarketplace(conn, est, k.ID, revisedOrderStatus(statuses), note, t.SubtotalCents, now);
  });
  return loadOrder(conn, est, k.ID);
}

// ---- The area ----

std::optional<store::OrderView> IFoodRevisionArea::ApplyIFoodRevision(const store::IFoodTicket& revised,
                                                                      std::string_view eventID,
                                                                      const ifood::Instant& changedAt, Time now) {
  // The event id is what makes a revision apply once and the time is what orders it, so a call
  // lacking either is refused before a connection is taken.
  if (eventID.empty() || changedAt.IsZero()) throw Conflict();
  StoreConn conn = ctx_.Write();
  // Held in an optional so that the transaction can begin inside the step and still live until the
  // function returns.
  std::optional<WriteTx> tx;
  withStep("begin iFood revision", [&] { tx.emplace(conn); });
  db::Conn& c = conn;

  // Every way out before the commit rolls back (WriteTx's destructor).
  const store::IFoodTicket stored =
      findRevisionTicket(c, revised.EstablishmentID, ifood::Lower(netutil::TrimSpace(revised.MerchantID)),
                         ifood::Lower(netutil::TrimSpace(revised.ExternalID)));
  // Only a strictly earlier change is dropped; a different event of the same instant still
  // applies. The test comes before the insert, so a dropped event leaves no record.
  if (stored.RevisedAt && changedAt < *stored.RevisedAt) return std::nullopt;

  // The event is recorded first: a second attempt of the same event finds
  // it and changes nothing.
  const bool recorded = withStep("record iFood revision", [&] {
    db::Stmt st = c.Prepare(
        "INSERT INTO ifood_order_revisions (event_id, ticket_id, changed_at) VALUES (?, ?, ?) "
        "ON CONFLICT (event_id) DO NOTHING");
    st->bind(1, std::string(eventID));
    st->bind(2, stored.ID);
    st->bind(3, ifoodTicketTime(changedAt));
    // On a known event id the insert does nothing and reports 0 changed rows, which is how a
    // repeat is told from a first attempt.
    return st->exec() > 0;
  });
  if (!recorded) return std::nullopt;

  store::IFoodTicket u = stored;
  copyIFoodRevisionDetails(u, revised);
  u.RevisedAt = changedAt;
  // Checks the merged ticket before the kitchen is touched. A failure also takes back the event
  // record, so the same event can be tried again.
  validateIFoodTicket(u);

  std::optional<store::OrderView> view;
  const int rank = store::ifoodRank(u.Status);
  // From "DISPATCHED" on, the kitchen order is left alone and only the ticket takes the revision.
  if (u.OrderID && rank >= 1 && rank < store::ifoodRank("DISPATCHED")) {
    // revised.StationID is passed as the configured station; the ticket's own station is the one
    // in u.
    view = reviseIFoodKitchen(c, revised.StationID, now, u);
  }
  writeIFoodTicket(c, u, false);
  withStep("commit iFood revision", [&] { tx->Commit(); });
  return view;
}

bool IFoodRevisionArea::HasIFoodRevision(std::int64_t establishmentID, std::int64_t ticketID,
                                         std::string_view eventID) {
  return withStep("find applied iFood revision", [&] {
    StoreConn conn = ctx_.Read();
    // The revisions table is queried by event and ticket, so the join is what ties the answer to
    // the establishment.
    db::Stmt st = conn.Prepare(
        "SELECT 1 FROM ifood_order_revisions r JOIN ifood_tickets t ON t.id = r.ticket_id "
        "WHERE r.event_id = ? AND r.ticket_id = ? AND t.establishment_id = ?");
    st->bind(1, std::string(eventID));
    st->bind(2, ticketID);
    st->bind(3, establishmentID);
    return st->executeStep();
  });
}

store::IFoodPendingRevision IFoodRevisionArea::HasPendingIFoodRevision(std::int64_t establishmentID,
                                                                       std::int64_t ticketID,
                                                                       std::string_view merchantID) {
  return withStep("find pending iFood revision", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(kIFoodPendingRevisionSQL);
    st->bind(1, ticketID);
    st->bind(2, establishmentID);
    st->bind(3, std::string(merchantID));
    store::IFoodPendingRevision out;
    while (st->executeStep()) {
      // One event with tries left decides the answer at once, and stalled events gathered so far
      // are dropped. Stalled is returned only when every event found has used up its attempts; an
      // event never tried counts as 0.
      if (st->getColumn(1).getInt64() < store::IFoodRevisionHoldAttempts) {
        return store::IFoodPendingRevision{.State = store::IFoodRevisionPending::Pending};
      }
      out.State = store::IFoodRevisionPending::Stalled;
      out.StalledEvents.push_back(st->getColumn(0).getString());
    }
    return out;
  });
}

store::IFoodTicket IFoodRevisionArea::IFoodRevisionTicket(std::int64_t establishmentID, std::string_view merchantID,
                                                          std::string_view orderID) {
  StoreConn conn = ctx_.Read();
  // The ids are used as passed, without the trimming and lower-casing that ApplyIFoodRevision
  // does.
  return findRevisionTicket(conn, establishmentID, merchantID, orderID);
}

}  // namespace corvanel::store::sqlite
