// Web orders after their acceptance: reject, dispatch with a courier, the
// courier swap with its history and notices, delivery and cancellation
// through the kitchen order, and the courier rule of the order state machine.
//
// Reject, dispatch and the swap load, check and write inside one transaction
// (webWrite). Delivery and cancellation look at the web order first and then
// close its kitchen order through changeOrder, which tests the decisive
// conditions again inside its own transaction.

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/weborders.h"
#include "store/errors.h"
#include "store/settings_sections_guest.h"
#include "store/settings_text.h"

namespace corvanel::store::sqlite {

namespace {

// Shared by the early checks and by the guarded updates that touch no row, so a caller gets the
// same state code whether the order was already in the wrong state when loaded or failed the
// condition in the write.
[[noreturn]] void lifecycleState() { throw WebOrderError(std::string(webordercode::State)); }

// The courier rule that the order state machine applies to a courier's
// action: only the delivery of the courier's own dispatched delivery.
void checkCourierOrderAction(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                             std::string_view action) {
  // Refuses before the database is asked. A courier gets NotFound for a cancel even on an order
  // assigned to them.
  if (action != "deliver") throw NotFound();
  withStep("check courier assignment", [&] {
    // order_id is the kitchen order's id, the one webOrderChange hands to changeOrder, and not
    // web_orders.id. The dispatched_at test matters because a courier may act only once the order
    // is on its way.
    db::Stmt st = conn.Prepare(
        "SELECT 1 FROM web_orders WHERE establishment_id = ? AND order_id = ? AND courier_id = ? "
        "AND mode = 'delivery' AND dispatched_at IS NOT NULL");
    st->bind(1, establishmentID);
    st->bind(2, orderID);
    st->bind(3, userID);
    // A missing row has several possible causes: another establishment, another courier, a mode
    // other than delivery, or no dispatch yet. All of them give the same NotFound, so the answer
    // does not tell a courier which one applied.
    if (!st->executeStep()) throw NotFound();
  });
}

// The stored notices of one statement, newest first.
std::vector<WebOrderCourierNotice> readNotices(db::Stmt& st) {
  // Columns are read by position, so the statement must select id, web_order_id, label, direction
  // and created_at in that order. OrderID therefore holds the web order's id, not the kitchen
  // order's. The sorting comes from the statement, and no rows give an empty vector.
  std::vector<WebOrderCourierNotice> out;
  withStep("read courier notice", [&] {
    while (st->executeStep()) {
      out.push_back(WebOrderCourierNotice{.ID = st->getColumn(0).getInt64(),
                                          .OrderID = st->getColumn(1).getInt64(),
                                          .Label = st->getColumn(2).getString(),
                                          .Direction = st->getColumn(3).getString(),
                                          .CreatedAt = st->getColumn(4).getString()});
    }
  });
  return out;
}

}  // namespace

// Callers run this before they open a transaction or load the order, so a bad reason is reported
// ahead of any state error.
std::string webReason(std::string_view reason) {
  std::string cleaned = WebOrderText(reason, reason.size());
  // An overlong reason is refused, not shortened. The sizes are in bytes but the limit is in
  // characters: 200 two-byte letters give 400 on both sides and pass, while 201 of them give 400 <
  // 402 and throw.
  if (cleaned.empty() || settings_text::FirstRunes(cleaned, 200).size() < cleaned.size()) {
    throw WebOrderError(std::string(webordercode::Invalid), "reason");
  }
  return cleaned;
}

// Checks both people of a dispatch and returns their names as actor, then courier.
// DispatchWebOrder needs just the check and drops the names; ReassignWebOrderCourier writes them
// into the history.
std::pair<std::string, std::string> webDispatchUserNames(db::Conn& conn, std::int64_t establishmentID,
                                                         std::int64_t actorID, std::int64_t courierID) {
  auto name = [&](std::int64_t userID, bool courier) -> std::optional<std::string> {
    // The comparison (role = 'courier') yields 1 or 0 in SQLite and is matched against the flag,
    // so one query serves both cases. A courier looked up as the actor gives 1 = 0 and no row,
    // just as a non-courier looked up as the courier gives 0 = 1.
    db::Stmt st = conn.Prepare(
        "SELECT name FROM users WHERE establishment_id = ? AND id = ? AND active = 1 AND deleted_at IS NULL "
        "AND (role = 'courier') = ?");
    st->bind(1, establishmentID);
    st->bind(2, userID);
    st->bind(3, courier ? 1 : 0);
    if (!st->executeStep()) return std::nullopt;
    return st->getColumn(0).getString();
  };
  std::string actor = withStep("web order dispatcher", [&] {
    std::optional<std::string> n = name(actorID, false);
    if (!n) throw NotFound();
    return std::move(*n);
  });
  std::optional<std::string> courier = withStep("web order courier", [&] { return name(courierID, true); });
  // An unusable courier is an input error that names the field, while an unusable actor above is
  // NotFound.
  if (!courier) throw WebOrderError(std::string(webordercode::Invalid), "courierId");
  return {std::move(actor), std::move(*courier)};
}

// The rule has internal linkage, so this registration is how code outside this file gets to it.
void registerWebOrderCourierRule(OrderHookSubscription& hooks) { hooks.SetCourierRule(checkCourierOrderAction); }

store::WebOrder WebOrderArea::RejectWebOrder(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                             std::string_view reason, Time now) {
  const std::string note = webReason(reason);
  return webWrite(establishmentID, webOrderID, [&](db::Conn& c, const store::WebOrder& w) {
    // Rejection tests the stored status, while dispatch, swap, delivery and cancellation go by
    // store::State.
    if (w.Status != WebOrderReceived) lifecycleState();
    // The result is not used, so a refusal can reach the caller only as an exception.
    activeOrderUser(c, establishmentID, userID);
    const std::string erase = webEraseAfter(c, establishmentID, now);
    const bool changed = withStep("reject web order", [&] {
      // ?1 is bound once and fills both closed_at and updated_at, so the two times are identical.
      // The status condition repeats the check above inside the write itself; an order no longer
      // received changes 0 rows, which becomes the state error below.
      db::Stmt st = c.Prepare(
          "UPDATE web_orders SET status = 'rejected', closed_at = ?1, closed_by = ?2, close_note = ?3, "
          "erase_after = ?4, updated_at = ?1 WHERE establishment_id = ?5 AND id = ?6 AND status = 'received'");
      st->bind(1, stamp(now));
      st->bind(2, userID);
      st->bind(3, note);
      st->bind(4, erase);
      st->bind(5, establishmentID);
      st->bind(6, webOrderID);
      return st->exec() == 1;
    });
    if (!changed) lifecycleState();
  });
}

store::WebOrder WebOrderArea::DispatchWebOrder(std::int64_t establishmentID, std::int64_t webOrderID,
                                               std::int64_t userID, std::int64_t courierID, Time now) {
  return webWrite(establishmentID, webOrderID, [&](db::Conn& c, const store::WebOrder& w) {
    if (w.Mode != ChannelDelivery || store::State(w) != WebOrderReady) lifecycleState();
    // Called for its exceptions alone; it must come before the update, which would otherwise store
    // an unchecked courier id.
    webDispatchUserNames(c, establishmentID, userID, courierID);
    const bool changed = withStep("dispatch web order", [&] {
      // Dispatch leaves status as it is and is recorded in dispatched_at, the column the courier
      // rule tests. The IS NULL condition keeps a second dispatch from overwriting the first
      // courier and time; changing the courier goes through ReassignWebOrderCourier.
      db::Stmt st = c.Prepare(
          "UPDATE web_orders SET dispatched_at = ?1, dispatched_by = ?2, courier_id = ?3, updated_at = ?1 "
          "WHERE establishment_id = ?4 AND id = ?5 AND dispatched_at IS NULL");
      st->bind(1, stamp(now));
      st->bind(2, userID);
      st->bind(3, courierID);
      st->bind(4, establishmentID);
      st->bind(5, webOrderID);
      return st->exec() == 1;
    });
    if (!changed) lifecycleState();
  });
}

store::WebOrder WebOrderArea::ReassignWebOrderCourier(std::int64_t establishmentID, std::int64_t webOrderID,
                                                      std::int64_t userID, std::int64_t courierID,
                                                      std::optional<std::int64_t> expectedCourierID,
                                                      std::string_view reason, Time now) {
  const std::string note = webReason(reason);
  return webWrite(establishmentID, webOrderID, [&](db::Conn& c, const store::WebOrder& w) {
    if (store::State(w) != WebOrderDispatched) lifecycleState();
    const auto names = webDispatchUserNames(c, establishmentID, userID, courierID);
    const std::string& actorName = names.first;  // captured below: no structured binding
    const std::string& courierName = names.second;
    // One stamp serves the order, the history row and the notices, so all records of a swap carry
    // the same time.
    const std::string at = stamp(now);
    // Optimistic: the courier the caller saw must still be the assigned one,
    // and the new one must differ from it.
    const bool swapped = withStep("reassign web order courier", [&] {
      // IS and IS NOT also compare NULL, where = would match nothing. With courier 7 assigned,
      // expected 7 and new 9 changes one row; expected 5 changes none, and neither does new 7. An
      // order without a courier matches an empty expectation.
      db::Stmt st = c.Prepare(
          "UPDATE web_orders SET courier_id = ?1, updated_at = ?2 WHERE establishment_id = ?3 AND id = ?4 "
          "AND courier_id IS ?5 AND courier_id IS NOT ?1");
      st->bind(1, courierID);
      st->bind(2, at);
      st->bind(3, establishmentID);
      st->bind(4, webOrderID);
      bindOptional(*st, 5, expectedCourierID);
      return st->exec() == 1;
    });
    if (!swapped) lifecycleState();
    // The courier before the swap is the one the loaded order names, which
    // the optimistic update just confirmed.
    const std::optional<std::int64_t> previous = w.CourierID;
    // Names are stored as text beside the ids, and WebOrderCourierHistory reads them from here
    // without joining users, so a later rename does not alter the history.
    withStep("record web order courier change", [&] {
      db::Stmt st = c.Prepare(
          "INSERT INTO web_order_courier_changes (web_order_id, from_courier_id, from_name, to_courier_id, to_name, "
          "changed_by, changed_by_name, changed_at, reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      st->bind(1, webOrderID);
      bindOptional(*st, 2, previous);
      // Without a previous courier the id is NULL and the name is an empty string, which the
      // history returns as it stands.
      st->bind(3, previous ? w.CourierName : std::string());
      st->bind(4, courierID);
      st->bind(5, courierName);
      st->bind(6, userID);
      st->bind(7, actorName);
      st->bind(8, at);
      st->bind(9, note);
      st->exec();
    });
    const std::string label = WebOrderLabel(w.Mode, store::Number(w));
    withStep("record web order courier notices", [&] {
      // The new courier's notice first, so it has the lower id.
      db::Stmt st = c.Prepare(
          "INSERT INTO web_order_courier_notices (establishment_id, courier_id, web_order_id, label, direction, "
          "created_at) SELECT ?1, ?2, ?4, ?5, 'received', ?6 "
          "UNION ALL SELECT ?1, ?3, ?4, ?5, 'removed', ?6 WHERE ?3 IS NOT NULL");
      st->bind(1, establishmentID);
      st->bind(2, courierID);
      bindOptional(*st, 3, previous);
      st->bind(4, webOrderID);
      st->bind(5, label);
      st->bind(6, at);
      st->exec();
    });
  });
}

store::WebOrder WebOrderArea::webOrderChange(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                             bool deliver, std::string_view note, bool assignedOnly,
                                             const std::function<void(const store::WebOrder&)>& precheck, Time now) {
  // This read lies outside the closing transaction, so precheck picks the precise error for the
  // usual case but cannot guarantee that the state still holds when changeOrder runs.
  const store::WebOrder w = WebOrder(establishmentID, webOrderID);
  precheck(w);
  // Guards the dereference of OrderID below: an order without a kitchen order has nothing to
  // close.
  if (!w.OrderID || !w.Order) lifecycleState();
  // Runs for cancellations alone, in the gap between the checks and the closing transaction, where
  // another write can still come in.
  if (cancelSeam && !deliver) cancelSeam();
  store::OrderContext octx;
  // Carries the conditions into the transaction of changeOrder. AssignedOnly is set for a
  // courier's own delivery, RefuseLivePayments for a cancellation; a delivery may have payments.
  octx.WebClose = store::WebClose{
      .Note = std::string(note), .User = userID, .AssignedOnly = assignedOnly, .RefuseLivePayments = !deliver};
  try {
    changeOrder(ctx_, octx, establishmentID, *w.OrderID, deliver ? OrderAction::Deliver : OrderAction::Cancel, userID,
                0, OrderChange{.Reason = std::string(note), .Now = now});
  } catch (const Conflict&) {
    lifecycleState();
  }
  // Loaded again because w still shows the order before the change.
  return WebOrder(establishmentID, webOrderID);
}

store::WebOrder WebOrderArea::deliverWebOrder(std::int64_t establishmentID, std::int64_t webOrderID,
                                              std::int64_t userID, bool courier, Time now) {
  return webOrderChange(
      establishmentID, webOrderID, userID, true, "", courier,
      [&](const store::WebOrder& w) {
        // An order that is not the courier's own dispatched delivery does not
        // exist for the courier.
        if (courier && (w.Mode != ChannelDelivery || w.CourierID != userID)) throw NotFound();
        const std::string_view state = store::State(w);
        // An order that is not a delivery is handed over straight from ready. A delivery in ready
        // falls through to the state error, since it has to be dispatched first.
        if (state == WebOrderReady && w.Mode != ChannelDelivery) return;
        if (state == WebOrderDispatched) return;
        lifecycleState();
      },
      now);
}

store::WebOrder WebOrderArea::DeliverWebOrder(std::int64_t establishmentID, std::int64_t webOrderID,
                                              std::int64_t userID, Time now) {
  return deliverWebOrder(establishmentID, webOrderID, userID, false, now);
}

store::WebOrder WebOrderArea::DeliverCourierWebOrder(std::int64_t establishmentID, std::int64_t webOrderID,
                                                     std::int64_t courierID, Time now) {
  // The courier is passed as the acting user too, so the assignment check compares the same id
  // that changeOrder receives.
  return deliverWebOrder(establishmentID, webOrderID, courierID, true, now);
}

store::WebOrder WebOrderArea::CancelWebOrder(std::int64_t establishmentID, std::int64_t webOrderID, std::int64_t userID,
                                             std::string_view reason, Time now) {
  const std::string note = webReason(reason);
  return webOrderChange(
      establishmentID, webOrderID, userID, false, note, false,
      [&](const store::WebOrder& w) {
        const std::string_view state = store::State(w);
        // A received order is refused here, as RejectWebOrder ends those. Dispatched orders can
        // still be cancelled.
        if (state != WebOrderAccepted && state != WebOrderPreparing && state != WebOrderReady &&
            state != WebOrderDispatched) {
          lifecycleState();
        }
        // The payments must be voided first; the closing transaction checks
        // again (WebClose::RefuseLivePayments).
        if (store::PaidCents(w) > 0) throw WebOrderError(std::string(webordercode::HasPayments));
      },
      now);
}

std::vector<WebOrderCourierChange> WebOrderArea::WebOrderCourierHistory(std::int64_t establishmentID,
                                                                        std::int64_t webOrderID) {
  return webRead([&](db::Conn& c) {
    // Tells an unknown order, NotFound, from one without swaps, an empty list. It also keeps
    // establishments apart: the query for the changes filters by web_order_id alone, so it must
    // not run without this check.
    withStep("find web order for courier history", [&] {
      db::Stmt st = c.Prepare("SELECT 1 FROM web_orders WHERE establishment_id = ? AND id = ?");
      st->bind(1, establishmentID);
      st->bind(2, webOrderID);
      if (!st->executeStep()) throw NotFound();
    });
    std::vector<WebOrderCourierChange> out;
    db::Stmt st = withStep("list courier changes", [&] {
      db::Stmt q = c.Prepare(
          "SELECT id, from_name, to_name, changed_by_name, changed_at, reason FROM web_order_courier_changes "
          "WHERE web_order_id = ? ORDER BY id DESC");
      q->bind(1, webOrderID);
      return q;
    });
    withStep("read courier change", [&] {
      while (st->executeStep()) {
        WebOrderCourierChange ch{.ID = st->getColumn(0).getInt64(),
                                 .FromName = st->getColumn(1).getString(),
                                 .ToName = st->getColumn(2).getString(),
                                 .ChangedByName = st->getColumn(3).getString(),
                                 .ChangedAt = {},
                                 .Reason = st->getColumn(5).getString()};
        // Parsed in a step of its own, so an unreadable time is reported separately from a failed
        // row read.
        ch.ChangedAt = withStep("read courier change time", [&] { return parseTime(st->getColumn(4).getString()); });
        out.push_back(std::move(ch));
      }
    });
    return out;
  });
}

std::vector<WebOrderCourierNotice> WebOrderArea::WebOrderCourierNotices(std::int64_t establishmentID,
                                                                        std::int64_t courierID) {
  // The connection is declared before the statement and so outlives it. Unlike the courier history
  // there is no existence check; a courier without notices, or an unknown one, gets an empty list.
  StoreConn conn = ctx_.Read();
  db::Stmt st = withStep("list courier notices", [&] {
    db::Stmt q = conn.Prepare(
        "SELECT id, web_order_id, label, direction, created_at FROM web_order_courier_notices "
        "WHERE courier_id = ? AND establishment_id = ? ORDER BY id DESC");
    q->bind(1, courierID);
    q->bind(2, establishmentID);
    return q;
  });
  return readNotices(st);
}

// Notices are deleted, not marked as read; the swap history is in another table and stays. The
// result is true if at least one row went, so repeating a dismissal returns false.
bool WebOrderArea::dismissWebOrderCourierNotices(std::int64_t establishmentID, std::int64_t courierID,
                                                 std::int64_t noticeID, bool through) {
  StoreConn conn = ctx_.Write();
  return withStep("dismiss courier notice", [&] {
    // Both statements take the same three parameters in the same order, which lets them share the
    // binds below. With notices 10, 12 and 15, passing 12 removes 10 and 12 in the through form,
    // but just 12 in the other.
    db::Stmt st = conn.Prepare(through ? "DELETE FROM web_order_courier_notices WHERE establishment_id = ? "
                                         "AND courier_id = ? AND id <= ?"
                                       : "DELETE FROM web_order_courier_notices WHERE establishment_id = ? "
                                         "AND courier_id = ? AND id = ?");
    st->bind(1, establishmentID);
    st->bind(2, courierID);
    st->bind(3, noticeID);
    return st->exec() > 0;
  });
}

bool WebOrderArea::DismissWebOrderCourierNotice(std::int64_t establishmentID, std::int64_t courierID,
                                                std::int64_t noticeID) {
  return dismissWebOrderCourierNotices(establishmentID, courierID, noticeID, false);
}

bool WebOrderArea::DismissWebOrderCourierNoticesThrough(std::int64_t establishmentID, std::int64_t courierID,
                                                        std::int64_t highestNoticeID) {
  // The caller passes the highest id it has seen, so a notice with a higher id, added since the
  // list was read, stays.
  return dismissWebOrderCourierNotices(establishmentID, courierID, highestNoticeID, true);
}

}  // namespace corvanel::store::sqlite
