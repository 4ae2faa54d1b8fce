/*
 * Keeps at most one row per own-fleet ticket, saying which courier carries it, when it went out
 * and when it was validated. Choosing a courier before dispatch writes that row and queues the
 * "dispatch" command in one transaction; CheckIFoodCourierDispatch then confirms the courier still
 * stands, and NoteIFoodCourierDispatch fills in the dispatch time once the ticket is DISPATCHED.
 * From there the delivery can be listed, looked up for validation and marked verified, which
 * closes it to a hand-over. The methods share no state in memory: what one did reaches the next
 * through the ticket, assignment, user and command tables.
 */
#include "sqlitestore/ifood_couriers.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/ifood_commands.h"
#include "sqlitestore/ifood_tickets.h"
#include "sqlitestore/weborders.h"

namespace corvanel::store::sqlite {

namespace {

// The text of a nullable time column, empty when null.
std::string fleetOptionalText(SQLite::Statement& st, int col) {
  return st.getColumn(col).isNull() ? std::string() : st.getColumn(col).getString();
}

// Null has to stay apart from a time, since a missing verified_at means the delivery is not
// validated yet.
std::optional<Time> fleetOptionalTime(SQLite::Statement& st, int col) {
  if (st.getColumn(col).isNull()) return std::nullopt;
  return parseTime(st.getColumn(col).getString());
}

// What the assignment reads of the ticket before it writes.
struct fleetAssignmentState {
  std::string status;
  std::string externalAt;
  bool hasAssignment = false;
  // Empty in two cases: the ticket has no assignment row, or its row names no courier because the
  // validation was recorded without one.
  std::optional<std::int64_t> courierID;
  // Also false when there is no courier at all, so a ticket that went out unassigned passes the
  // same check as one whose courier left.
  bool courierActive = false;
  std::string dispatchState;  // of the "dispatch" command; empty without one
  std::optional<std::string> dispatchedAt;
  bool verified = false;
};

}  // namespace

// The inner join on users drops rows without a courier and those whose courier is inactive,
// deleted or of another establishment. A dispatch time not noted yet falls back to the ticket's
// own time, so the delivery is still listed. The parameters are numbered because ?3 appears twice:
// one null binding switches the courier filter off.
const char* const kIFoodCourierDeliveriesSQL =
    "SELECT t.id, t.display_id, coalesce(json_extract(t.data_json, '$.address'), ''), "
    "coalesce(json_extract(t.data_json, '$.pendingCents'), 0), coalesce(a.dispatched_at, t.external_at), "
    "a.verified_at "
    "FROM ifood_tickets t "
    "JOIN ifood_courier_assignments a ON a.ticket_id = t.id "
    "JOIN users u ON u.id = a.courier_id AND u.establishment_id = t.establishment_id "
    "AND u.role = 'courier' AND u.active = 1 AND u.deleted_at IS NULL "
    "WHERE t.establishment_id = ?1 AND t.status = 'DISPATCHED' AND t.merchant_id = ?2 "
    "AND json_extract(t.data_json, '$.type') = 'DELIVERY' AND json_extract(t.data_json, '$.fleet') = 'MERCHANT' "
    "AND (?3 IS NULL OR a.courier_id = ?3)";

// Gives the ticket a courier, either before dispatch (which also queues the dispatch) or as a
// hand-over in transit. State is read and written inside one write transaction, so the decision
// rests on the rows it then changes. The checks all come before the first INSERT, so a refusal or
// an early return has written nothing.
void IFoodCourierArea::AssignIFoodCourier(std::int64_t establishmentID, std::int64_t ticketID, std::int64_t assignedBy,
                                          std::int64_t courierID, std::string_view merchantID, bool beforeDispatch,
                                          Time now) {
  StoreConn conn = ctx_.Write();
  // Held in an optional so that beginning it can run inside its own step while the transaction
  // itself lives on until the commit at the end.
  std::optional<WriteTx> tx;
  withStep("begin iFood courier assignment", [&] { tx.emplace(conn); });
  db::Conn& c = conn;

  // Called for its checks, ahead of any look at the ticket: a deactivated courier, one of another
  // establishment or an assigner who is a courier is refused here.
  webDispatchUserNames(c, establishmentID, assignedBy, courierID);

  const fleetAssignmentState s = withStep("find iFood order for courier assignment", [&] {
    // The left joins keep a ticket that has no assignment or no dispatch command. At most one row
    // comes back per ticket, because the ON CONFLICT targets used below require ticket_id, and
    // ticket_id with action, to be unique. A ticket of another merchant or fleet yields no row and
    // ends as NotFound, not Conflict.
    db::Stmt st = c.Prepare(
        "SELECT t.status, t.external_at, a.ticket_id IS NOT NULL, a.courier_id, "
        "EXISTS (SELECT 1 FROM users u WHERE u.id = a.courier_id AND u.establishment_id = t.establishment_id "
        "AND u.role = 'courier' AND u.active = 1 AND u.deleted_at IS NULL), "
        "coalesce(d.state, ''), a.dispatched_at, a.verified_at IS NOT NULL "
        "FROM ifood_tickets t "
        "LEFT JOIN ifood_courier_assignments a ON a.ticket_id = t.id "
        "LEFT JOIN ifood_commands d ON d.ticket_id = t.id AND d.action = 'dispatch' "
        "WHERE t.establishment_id = ? AND t.id = ? AND t.merchant_id = ? "
        "AND json_extract(t.data_json, '$.type') = 'DELIVERY' AND json_extract(t.data_json, '$.fleet') = 'MERCHANT'");
    st->bind(1, establishmentID);
    st->bind(2, ticketID);
    st->bind(3, std::string(merchantID));
    if (!st->executeStep()) throw NotFound();
    fleetAssignmentState s;
    s.status = st->getColumn(0).getString();
    s.externalAt = st->getColumn(1).getString();
    s.hasAssignment = st->getColumn(2).getInt() != 0;
    if (!st->getColumn(3).isNull()) s.courierID = st->getColumn(3).getInt64();
    s.courierActive = st->getColumn(4).getInt() != 0;
    s.dispatchState = st->getColumn(5).getString();
    if (!st->getColumn(6).isNull()) s.dispatchedAt = st->getColumn(6).getString();
    s.verified = st->getColumn(7).getInt() != 0;
    return s;
  });

  std::optional<std::string> dispatchedAt;
  if (beforeDispatch) {
    if (s.status != "READY_TO_PICKUP") throw Conflict();
    // Other states, such as "failed" or no command at all, fall through and the dispatch is queued
    // afresh. With a queued dispatch for courier 7, asking for 7 returns quietly and asking for 8
    // throws Conflict.
    if (s.dispatchState == "queued" || s.dispatchState == "sent") {
      // The dispatch is on its way: the same courier again changes nothing.
      if (s.courierID == courierID) return;
      throw Conflict();
    }
  } else {
    // A delivery on the road changes hands only if nobody active holds it and it is not validated
    // yet.
    if (s.status != "DISPATCHED" || s.courierActive || s.verified) throw Conflict();
    // The hand-over keeps the moment the delivery first went out, so its place in the dispatch
    // order does not move; the ticket's time stands in when none was noted.
    dispatchedAt = s.dispatchedAt ? *s.dispatchedAt : s.externalAt;
  }

  const std::string at = stamp(now);
  withStep("assign iFood courier", [&] {
    // A reassignment overwrites the whole row. Before dispatch, dispatched_at goes back to null,
    // which NoteIFoodCourierDispatch needs because it fills only a null one.
    db::Stmt st = c.Prepare(
        "INSERT INTO ifood_courier_assignments (ticket_id, courier_id, assigned_by, assigned_at, dispatched_at) "
        "VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (ticket_id) DO UPDATE SET courier_id = excluded.courier_id, assigned_by = excluded.assigned_by, "
        "assigned_at = excluded.assigned_at, dispatched_at = excluded.dispatched_at, verified_at = NULL");
    st->bind(1, ticketID);
    st->bind(2, courierID);
    st->bind(3, assignedBy);
    st->bind(4, at);
    if (dispatchedAt) {
      st->bind(5, *dispatchedAt);
    } else {
      // In SQLiteCpp, bind with just an index binds null.
      st->bind(5);
    }
    st->exec();
  });

  // Queued in the same transaction as the assignment, so neither can be stored without the other.
  // A hand-over skips this, as the ticket is already DISPATCHED.
  if (beforeDispatch) {
    withStep("queue assigned iFood dispatch", [&] {
      // The command row is reused per ticket and action: the upsert resets state and attempts, so
      // a dispatch that failed before starts again from zero for the new courier.
      db::Stmt st = c.Prepare(
          "INSERT INTO ifood_commands (ticket_id, action, value, state, attempts, next_at) "
          "VALUES (?, 'dispatch', '', 'queued', 0, ?) "
          "ON CONFLICT (ticket_id, action) DO UPDATE SET value = '', state = 'queued', attempts = 0, "
          "next_at = excluded.next_at");
      st->bind(1, ticketID);
      st->bind(2, at);
      st->exec();
    });
  }

  withStep("commit iFood courier assignment", [&] { tx->Commit(); });
}

// Asks whether the ticket may still be dispatched, as the courier can be deactivated after being
// chosen. The existence of a row is the whole answer: a wrong status, a missing assignment and an
// inactive courier all give the same NotFound.
void IFoodCourierArea::CheckIFoodCourierDispatch(std::int64_t establishmentID, std::int64_t ticketID,
                                                 std::string_view merchantID) {
  withStep("check iFood courier before dispatch", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(
        "SELECT 1 FROM ifood_tickets t "
        "JOIN ifood_courier_assignments a ON a.ticket_id = t.id "
        "JOIN users u ON u.id = a.courier_id AND u.establishment_id = t.establishment_id "
        "AND u.role = 'courier' AND u.active = 1 AND u.deleted_at IS NULL "
        "WHERE t.establishment_id = ? AND t.id = ? AND t.merchant_id = ? AND t.status = 'READY_TO_PICKUP' "
        "AND json_extract(t.data_json, '$.type') = 'DELIVERY' AND json_extract(t.data_json, '$.fleet') = 'MERCHANT'");
    st->bind(1, establishmentID);
    st->bind(2, ticketID);
    st->bind(3, std::string(merchantID));
    if (!st->executeStep()) throw NotFound();
  });
}

// Returns nullopt when the ticket has no assignment row. Unlike the other reads it does not filter
// on an active courier: one who left is still named, with Active false.
std::optional<store::IFoodCourierAssignment> IFoodCourierArea::IFoodCourierAssignment(std::int64_t establishmentID,
                                                                                      std::int64_t ticketID,
                                                                                      std::string_view merchantID) {
  // Keeps the times as text, so they are parsed after the step has ended and its connection is out
  // of scope.
  struct raw {
    std::int64_t courier = 0;
    std::string name;
    bool active = false;
    std::string assignedAt, verifiedAt;
  };
  const std::optional<raw> row = withStep("find iFood courier assignment", [&]() -> std::optional<raw> {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(
        "SELECT coalesce(u.id, 0), coalesce(u.name, ''), "
        "coalesce(u.role = 'courier' AND u.active = 1 AND u.deleted_at IS NULL, 0), a.assigned_at, a.verified_at "
        "FROM ifood_tickets t "
        "JOIN ifood_courier_assignments a ON a.ticket_id = t.id "
        "LEFT JOIN users u ON u.id = a.courier_id AND u.establishment_id = t.establishment_id "
        "WHERE t.establishment_id = ? AND t.id = ? AND t.merchant_id = ? "
        "AND json_extract(t.data_json, '$.type') = 'DELIVERY' AND json_extract(t.data_json, '$.fleet') = 'MERCHANT'");
    st->bind(1, establishmentID);
    st->bind(2, ticketID);
    st->bind(3, std::string(merchantID));
    if (!st->executeStep()) return std::nullopt;
    return raw{.courier = st->getColumn(0).getInt64(),
               .name = st->getColumn(1).getString(),
               .active = st->getColumn(2).getInt() != 0,
               .assignedAt = st->getColumn(3).getString(),
               .verifiedAt = fleetOptionalText(*st, 4)};
  });
  if (!row) return std::nullopt;
  // A stored time that does not read is reported as it is.
  store::IFoodCourierAssignment a{.CourierID = row->courier, .CourierName = row->name, .Active = row->active};
  a.AssignedAt = parseTime(row->assignedAt);
  // Empty text is how fleetOptionalText reports null, so a delivery not validated yet leaves
  // VerifiedAt unset.
  if (!row->verifiedAt.empty()) a.VerifiedAt = parseTime(row->verifiedAt);
  return a;
}

// Lists the DISPATCHED deliveries of active couriers, of one courier or, with nullopt, of them
// all. Sorting happens here and not in SQL, since the order depends on parsed times.
std::vector<IFoodCourierDelivery> IFoodCourierArea::IFoodCourierDeliveries(std::int64_t establishmentID,
                                                                           std::string_view merchantID,
                                                                           std::optional<std::int64_t> courierID) {
  // Declared outside the step because the statement goes on reading through this connection in the
  // loop below.
  StoreConn conn = ctx_.Read();
  db::Stmt st = withStep("list iFood courier deliveries", [&] {
    db::Stmt st = conn.Prepare(kIFoodCourierDeliveriesSQL);
    st->bind(1, establishmentID);
    st->bind(2, std::string(merchantID));
    bindOptional(*st, 3, courierID);
    return st;
  });
  std::vector<IFoodCourierDelivery> out;
  while (withStep("list iFood courier deliveries", [&] { return st->executeStep(); })) {
    withStep("read iFood courier delivery", [&] {
      IFoodCourierDelivery d;
      d.TicketID = st->getColumn(0).getInt64();
      d.DisplayID = st->getColumn(1).getString();
      d.Address = st->getColumn(2).getString();
      d.PendingCents = st->getColumn(3).getInt64();
      // A copy of the marketplace's time of the ticket, of any year.
      d.DispatchedAt = ifoodTime(st->getColumn(4).getString());
      d.VerifiedAt = fleetOptionalTime(*st, 5);
      out.push_back(std::move(d));
    });
  }
  // dispatched_at holds two shapes of text (a millisecond stamp or a copy of
  // the ticket's time with up to nine fraction digits): the parsed instants
  // give the dispatch order, the ticket id breaks ties.
  std::sort(out.begin(), out.end(), [](const IFoodCourierDelivery& a, const IFoodCourierDelivery& b) {
    // "12:00:00.500Z" and "12:00:00.5Z" are the same instant, so they compare equal here and the
    // lower ticket id goes first. std::sort is not stable, so without that second key the order of
    // ties would be unspecified.
    if (a.DispatchedAt != b.DispatchedAt) return a.DispatchedAt < b.DispatchedAt;
    return a.TicketID < b.TicketID;
  });
  return out;
}

// Finds the order behind a delivery this courier may validate, and throws NotFound if it is
// someone else's or not out. An earlier validation is no error: it comes back as Verified, for the
// caller to act on.
IFoodDeliveryToVerify IFoodCourierArea::IFoodCourierVerification(std::int64_t establishmentID, std::int64_t ticketID,
                                                                 std::int64_t courierID, std::string_view merchantID) {
  return withStep("find iFood delivery for verification", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(
        "SELECT t.external_id, a.verified_at IS NOT NULL FROM ifood_tickets t "
        "JOIN ifood_courier_assignments a ON a.ticket_id = t.id "
        "JOIN users u ON u.id = a.courier_id AND u.establishment_id = t.establishment_id "
        "AND u.role = 'courier' AND u.active = 1 AND u.deleted_at IS NULL "
        "WHERE t.establishment_id = ? AND t.id = ? AND t.merchant_id = ? AND t.status = 'DISPATCHED' "
        "AND a.courier_id = ? "
        "AND json_extract(t.data_json, '$.type') = 'DELIVERY' AND json_extract(t.data_json, '$.fleet') = 'MERCHANT'");
    st->bind(1, establishmentID);
    st->bind(2, ticketID);
    st->bind(3, std::string(merchantID));
    st->bind(4, courierID);
    if (!st->executeStep()) throw NotFound();
    return IFoodDeliveryToVerify{.OrderID = st->getColumn(0).getString(), .Verified = st->getColumn(1).getInt() != 0};
  });
}

// Records a validation once. The steady clock measures the deadline, so changes to the wall clock
// do not shift it, while now supplies the stored stamp.
void IFoodCourierArea::MarkIFoodCourierVerified(std::int64_t establishmentID, std::int64_t ticketID,
                                                std::int64_t courierID, std::string_view merchantID, Time now,
                                                std::chrono::steady_clock::time_point deadline) {
  withStep("note iFood delivery code validation", [&] {
    ctx_.Transaction([&](db::Conn& c) {
      // The writer may have been busy for a while: past the deadline nothing
      // is written.
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("deadline exceeded");
      // One statement covers three cases. With no row yet, it inserts one without a courier,
      // dispatched at the ticket's time. An unvalidated row that names this courier or none gets
      // just its verified_at. A row already validated or held by another courier stays as it is,
      // without an error, and so does a ticket the SELECT does not match. That SELECT needs its
      // WHERE for parsing too: without one, SQLite could take ON for a join condition.
      db::Stmt st = c.Prepare(
          "INSERT INTO ifood_courier_assignments (ticket_id, courier_id, assigned_by, assigned_at, dispatched_at, "
          "verified_at) "
          "SELECT t.id, NULL, NULL, ?4, t.external_at, ?4 FROM ifood_tickets t "
          "WHERE t.establishment_id = ?1 AND t.id = ?2 AND t.merchant_id = ?3 "
          "AND t.status IN ('DISPATCHED', 'CONCLUDED') "
          "AND json_extract(t.data_json, '$.type') = 'DELIVERY' AND json_extract(t.data_json, '$.fleet') = 'MERCHANT' "
          "ON CONFLICT (ticket_id) DO UPDATE SET verified_at = excluded.verified_at "
          "WHERE ifood_courier_assignments.verified_at IS NULL "
          "AND (ifood_courier_assignments.courier_id IS NULL OR ifood_courier_assignments.courier_id = ?5)");
      st->bind(1, establishmentID);
      st->bind(2, ticketID);
      st->bind(3, std::string(merchantID));
      st->bind(4, stamp(now));
      st->bind(5, courierID);
      st->exec();
    });
  });
}

// Fills the dispatch time the first time it is called for a DISPATCHED ticket. Later calls, and
// tickets without an assignment row, match nothing and pass silently: a time noted as 12:00 stays
// when 13:00 is reported.
void IFoodCourierArea::NoteIFoodCourierDispatch(std::int64_t establishmentID, std::int64_t ticketID,
                                                std::string_view merchantID, const ifood::Instant& at) {
  withStep("note iFood courier dispatch", [&] {
    ctx_.Transaction([&](db::Conn& c) {
      db::Stmt st = c.Prepare(
          "UPDATE ifood_courier_assignments SET dispatched_at = ?4 "
          "WHERE ticket_id = ?2 AND dispatched_at IS NULL AND EXISTS (SELECT 1 FROM ifood_tickets t "
          "WHERE t.id = ?2 AND t.establishment_id = ?1 AND t.merchant_id = ?3 AND t.status = 'DISPATCHED')");
      st->bind(1, establishmentID);
      st->bind(2, ticketID);
      st->bind(3, std::string(merchantID));
      // Written in the ticket's own time format, not as a millisecond stamp, so fraction digits
      // beyond the third survive.
      st->bind(4, ifoodTicketTime(at));
      st->exec();
    });
  });
}

}  // namespace corvanel::store::sqlite
