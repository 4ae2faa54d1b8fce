// The order state machine: every action on an existing order (staff's
// confirm, reject, cancel and deliver, the guest's own cancellation, the
// kitchen's line actions and pizza-flow steps) through one routine, its thin
// wrappers, and the staff's priority mark.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/orders.h"
#include "sqlitestore/settings_document.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

namespace {

using namespace std::chrono_literals;

// How long after a station's last step an undo may still revert it
// (inclusive).
constexpr auto kUndoWindow = 10s;

// The actions on the order as a whole, as opposed to the kitchen's on its lines. changeOrder
// refuses these for an order linked to a marketplace ticket; the kitchen's stay allowed.
bool orderAction(OrderAction a) {
  return a == OrderAction::Confirm || a == OrderAction::Reject || a == OrderAction::Cancel ||
         a == OrderAction::Client || a == OrderAction::Deliver;
}

// The acting user's role; NotFound wrapped "order actor" unless the user is
// an active, not deleted account of the establishment.
std::string actorRole(db::Conn& conn, std::int64_t establishmentID, std::int64_t userID) {
  return withStep("order actor", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT role FROM users WHERE establishment_id = ? AND id = ? AND active = 1 AND deleted_at IS NULL");
    st->bind(1, establishmentID);
    st->bind(2, userID);
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getString();
  });
}

// Whether a marketplace ticket holds the order.
bool marketplaceLinked(db::Conn& conn, std::int64_t orderID) {
  return withStep("find order marketplace link", [&] {
    db::Stmt st = conn.Prepare("SELECT 1 FROM ifood_tickets WHERE order_id = ? LIMIT 1");
    st->bind(1, orderID);
    return st->executeStep();
  });
}

// The order's customer account, 0 without one.
std::int64_t orderAccount(db::Conn& conn, std::int64_t orderID) {
  return withStep("read order customer account", [&] {
    // NULL becomes 0 so that the result can be compared with a caller's missing account, which
    // changeOrder also turns into 0.
    db::Stmt st = conn.Prepare("SELECT COALESCE(customer_account_id, 0) FROM orders WHERE id = ?");
    st->bind(1, orderID);
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getInt64();
  });
}

// Reads the setting from the establishment's document on the caller's connection, so it is judged
// within the same transaction as the change that depends on it.
bool confirmationRequired(db::Conn& conn, std::int64_t establishmentID) {
  const std::string document = withStep("order settings", [&] {
    db::Stmt st = conn.Prepare("SELECT settings_json FROM establishments WHERE id = ?");
    st->bind(1, establishmentID);
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getString();
  });
  return settingsFromDocument(document, establishmentID).OrdersRequireConfirmation;
}

// Writes a line's kitchen state.
void writeLine(db::Conn& conn, const store::OrderItemView& line, Time now) {
  // Writes the full kitchen state, not just what changed, so the line passed in must be a complete
  // copy of the loaded one with the step applied. A time that was reset overwrites the stored one.
  db::Stmt st = conn.Prepare(
      "UPDATE order_items SET status = ?, started_at = ?, ready_at = ?, ready_actor = ?, updated_at = ?, "
      "production_step = ? WHERE id = ? AND order_id = ?");
  st->bind(1, line.Status);
  bindTime(*st, 2, line.StartedAt);
  bindTime(*st, 3, line.ReadyAt);
  st->bind(4, line.ReadyActor);
  st->bind(5, stamp(now));
  st->bind(6, line.ProductionStep);
  st->bind(7, line.ID);
  st->bind(8, line.OrderID);
  st->exec();
}

// The line after the action, or nothing when the line is not in the state
// the action requires.
std::optional<store::OrderItemView> stepLine(OrderAction action, const store::OrderItemView& line, Time now) {
  // Works on a copy and writes nothing. Fields a case doesn't touch keep their value, which is how
  // a line that goes back from ready still has its start time.
  store::OrderItemView out = line;
  const std::string& s = line.Status;
  const std::string& step = line.ProductionStep;
  switch (action) {
    case OrderAction::Start:
      // Start and Ready are for lines without a production step; a line with one moves through
      // Assembly, Oven and Packing instead.
      if (s != store::OrderPending || !step.empty()) return std::nullopt;
      out.Status = store::OrderPreparing;
      out.StartedAt = now;
      break;
    case OrderAction::Ready:
      if (s != store::OrderPreparing || !step.empty()) return std::nullopt;
      out.Status = store::OrderReady;
      out.ReadyAt = now;
      break;
    case OrderAction::Recall:
      // The production step is left alone: a pizza line that became ready through Packing returns
      // to preparing with its step still at packing, so Packing can finish it again.
      if (s != store::OrderReady) return std::nullopt;
      out.Status = store::OrderPreparing;
      out.ReadyAt.reset();
      break;
    case OrderAction::Undo:
      // Undo goes back one status at a time: ready to preparing, preparing to pending. Two undos
      // in a row therefore need two calls, and each is measured against the window anew.
      if (s == store::OrderReady) {
        out.Status = store::OrderPreparing;
        out.ReadyAt.reset();
      } else if (s == store::OrderPreparing) {
        out.Status = store::OrderPending;
        out.StartedAt.reset();
        out.ReadyAt.reset();
      } else {
        return std::nullopt;
      }
      break;
    case OrderAction::Assembly:
      // Assembly is the pizza flow's start: the line leaves pending, gets its start time and waits
      // for the oven. Oven then changes only the step, and Packing makes the line ready.
      if (s != store::OrderPending || step != store::StepAssembly) return std::nullopt;
      out.Status = store::OrderPreparing;
      out.StartedAt = now;
      out.ProductionStep = store::StepOven;
      break;
    case OrderAction::Oven:
      if (s != store::OrderPreparing || step != store::StepOven) return std::nullopt;
      out.ProductionStep = store::StepPacking;
      break;
    case OrderAction::Packing:
      if (s != store::OrderPreparing || step != store::StepPacking) return std::nullopt;
      out.Status = store::OrderReady;
      out.ReadyAt = now;
      break;
    default:
      return std::nullopt;
  }
  return out;
}

}  // namespace

// Cancelled lines count as done but not as started. Ready with cancelled gives ready, ready with
// pending gives preparing, and pending with cancelled gives pending. A list that is empty or
// wholly cancelled gives ready, because nothing in it is still to do.
std::string_view derivedStatus(const std::vector<store::OrderItemView>& lines) {
  bool allDone = true, started = false;
  for (const store::OrderItemView& l : lines) {
    if (l.Status != store::OrderReady && l.Status != store::OrderCancelled) allDone = false;
    if (l.Status == store::OrderPreparing || l.Status == store::OrderReady) started = true;
  }
  if (allDone) return store::OrderReady;
  if (started) return store::OrderPreparing;
  return store::OrderPending;
}

namespace {

// The undo's mark of a line: when its last step happened.
std::optional<Time> undoMark(const store::OrderItemView& l) {
  // A pending line has no mark and so never takes part in an undo.
  if (l.Status == store::OrderReady) return l.ReadyAt;
  if (l.Status == store::OrderPreparing) return l.StartedAt;
  return std::nullopt;
}

// The kitchen's actions: the lines they take, their writes and hooks, and
// the order's derived status.
void changeLines(db::Conn& conn, const OrderHookRegistry& hooks, const store::OrderContext& octx,
                 store::OrderView& order, OrderAction action, const OrderChange& change) {
  // An order already confirmed skips the settings look-up. An unconfirmed one is closed to the
  // kitchen only where the establishment asks for confirmation.
  if (!order.ConfirmedAt && confirmationRequired(conn, order.EstablishmentID)) throw Conflict();

  // 2. The eligible lines, in position order.
  std::vector<store::OrderItemView*> eligible;
  for (store::OrderItemView& l : order.Items) {
    if (l.Status == store::OrderCancelled) continue;
    const bool pizza = !l.ProductionStep.empty();
    if (pizza && (action == OrderAction::Start || action == OrderAction::Ready)) continue;
    // A pizza line can be undone only once ready. While it is preparing, stepLine would send it
    // back to pending but leave its step at oven or packing, a pair that no action accepts.
    if (pizza && action == OrderAction::Undo && l.Status != store::OrderReady) continue;
    // With a station given, a line that has no station is left out as well; without one, lines of
    // every station qualify.
    if (change.Station && (!l.StationID || *l.StationID != *change.Station)) continue;
    eligible.push_back(&l);
  }

  // 3–4. The lines taken.
  std::vector<store::OrderItemView*> taken;
  if (!change.Items.empty()) {
    // Start and Undo work on a station's lines as a group and refuse a list of line ids.
    if (action == OrderAction::Start || action == OrderAction::Undo) throw Conflict();
    // The set drops repeated ids, so the count compared below is of distinct lines: {7, 7, 9} asks
    // for two.
    const std::set<std::int64_t> wanted(change.Items.begin(), change.Items.end());
    for (std::int64_t id : wanted) {
      const bool ofOrder =
          std::any_of(order.Items.begin(), order.Items.end(), [&](const store::OrderItemView& l) { return l.ID == id; });
      // An id that isn't on this order is NotFound, while one that is on it but not eligible
      // (cancelled, or another station's) ends in the Conflict below.
      if (!ofOrder) NotFound().ThrowWithStep("find order item");
    }
    for (store::OrderItemView* l : eligible) {
      if (wanted.count(l->ID)) taken.push_back(l);
    }
    // All or nothing: three lines asked for and two eligible refuses the action before anything is
    // written.
    if (taken.size() != wanted.size()) throw Conflict();
  } else if (action == OrderAction::Ready) {
    for (store::OrderItemView* l : eligible) {
      // Ready without a list needs the other eligible lines to have been started: one pending line
      // refuses the call. Lines already ready are passed over, and if nothing is left to take the
      // call is a Conflict.
      if (l->Status == store::OrderPending) throw Conflict();
      if (l->Status == store::OrderPreparing) taken.push_back(l);
    }
  } else if (action == OrderAction::Recall) {
    for (store::OrderItemView* l : eligible) {
      if (l->Status == store::OrderReady) taken.push_back(l);
    }
  } else if (action == OrderAction::Undo) {
    // The newest step among the eligible lines decides what an undo reverts and whether it is
    // still in time.
    std::optional<Time> newest;
    for (store::OrderItemView* l : eligible) {
      const std::optional<Time> mark = undoMark(*l);
      if (mark && (!newest || *mark > *newest)) newest = mark;
    }
    // A mark later than Now is refused too. With the last step at 12:00:00, an undo at 12:00:10
    // passes and one at 12:00:11 doesn't.
    if (!newest || *newest > change.Now || change.Now - *newest > kUndoWindow) throw Conflict();
    std::vector<store::OrderItemView*> ready, preparing;
    for (store::OrderItemView* l : eligible) {
      // An action stamps its lines with one and the same Now, so equal marks identify lines that
      // moved together. If A and B started at 12:00:00 and C at 12:00:05, an undo at 12:00:08
      // reverts C alone.
      if (undoMark(*l) != newest) continue;
      (l->Status == store::OrderReady ? ready : preparing).push_back(l);
    }
    // When ready and started lines share the newest mark, only the ready ones go back, the later
    // stage first.
    taken = ready.empty() ? preparing : ready;
  } else {
    // Start and the pizza steps take every eligible line, so one that is not at the right stage
    // makes the whole action a Conflict in the loop below.
    taken = eligible;
  }
  // An action that would move no line is refused rather than reported as a success.
  if (taken.empty()) throw Conflict();

  // 5–7. Each line in order; one out of turn refuses the whole action.
  const std::string_view hookAction = action == OrderAction::Packing ? "ready" : orderActionName(action);
  for (store::OrderItemView* l : taken) {
    std::optional<store::OrderItemView> next = stepLine(action, *l, change.Now);
    // Lines before this one may already have been written; the exception leaves changeOrder
    // without a commit, so their writes are rolled back with it.
    if (!next) throw Conflict();
    // The actor is stored with each step, not only with the one that makes the line ready.
    next->ReadyActor = change.Actor;
    try {
      writeLine(conn, *next, change.Now);
    } catch (...) {
      passError();
    }
    // The old line is copied before it is overwritten, because the hook is given the state before
    // the step. Overwriting it in order.Items matters too: derivedStatus reads those lines after
    // the loop.
    const store::OrderItemView before = *l;
    *l = std::move(*next);
    hooks.runItemKitchen(conn, octx, order.EstablishmentID, order.ID, hookAction, before, change.Now);
  }

  // 8. The order's status.
  withStep("change order", [&] {
    // Must follow the loop, since the status is worked out from the lines as they now stand in
    // memory. Starting one of two pending lines, for example, turns the order to preparing.
    orderrows::setStatus(conn, order.EstablishmentID, order.ID, derivedStatus(order.Items), change.Now);
  });
}

}  // namespace

// The names go to the order hooks and the courier rule as text, so changing one changes what they
// see. With no default case, a compiler can warn when a new action is missing here.
std::string_view orderActionName(OrderAction action) {
  switch (action) {
    case OrderAction::Confirm: return "confirm";
    case OrderAction::Reject: return "reject";
    case OrderAction::Cancel: return "cancel";
    case OrderAction::Client: return "client";
    case OrderAction::Deliver: return "deliver";
    case OrderAction::Start: return "start";
    case OrderAction::Ready: return "ready";
    case OrderAction::Undo: return "undo";
    case OrderAction::Recall: return "recall";
    case OrderAction::Assembly: return "assembly";
    case OrderAction::Oven: return "oven";
    case OrderAction::Packing: return "packing";
  }
  return "";
}

// Loads the order, checks who may act, applies the action and reloads the order, all in one write
// transaction. A refusal at any point is an exception that skips the commit, so lines, status and
// the hooks' writes on this connection stand or fall together.
store::OrderView changeOrder(Context& ctx, const store::OrderContext& octx, std::int64_t establishmentID,
                             std::int64_t orderID, OrderAction action, std::optional<std::int64_t> user,
                             std::int64_t tableID, const OrderChange& change) {
  StoreConn sc = ctx.Write();
  // Declared after the connection, so it is destroyed first: an uncommitted transaction is rolled
  // back while the connection is still held.
  std::optional<WriteTx> tx;
  withStep("begin order change", [&] { tx.emplace(sc); });
  db::Conn& conn = sc;
  const OrderHookRegistry& hooks = ctx.OrderHooks();

  // 1–2. The order, which must be open.
  store::OrderView order = loadOrder(conn, establishmentID, orderID);
  // Delivered and cancelled are final: no action, undo and recall included, reopens such an order.
  if (order.Status == store::OrderDelivered || order.Status == store::OrderCancelled) throw Conflict();

  // 3. The acting user; a courier (or a web-order close that asks for it)
  // only through the courier rule.
  std::string role;
  // The kitchen's and the guest's wrappers pass no user, so the account check is skipped and the
  // role stays empty.
  if (user) role = actorRole(conn, establishmentID, *user);
  const bool assignedOnly = octx.WebClose && octx.WebClose->AssignedOnly;
  if (role == "courier" || assignedOnly) {
    // The signed-in user comes first, then the user named by the web close, then 0 when there is
    // neither.
    const std::int64_t courier = user ? *user : (octx.WebClose ? octx.WebClose->User : 0);
    hooks.runCourierRule(conn, establishmentID, orderID, courier, orderActionName(action));
  }

  // 4. The marketplace closes its own orders.
  if (orderAction(action) && marketplaceLinked(conn, orderID)) throw Conflict();

  // Every close of this routine settles the order's open lines.
  auto settle = [&](std::string_view status, std::string_view reason, std::optional<std::int64_t> by) {
    orderrows::closeOrder(conn, hooks, octx,
                          {.Kind = orderrows::CloseKind::Settle,
                           .Establishment = order.EstablishmentID,
                           .Order = order.ID,
                           .Status = status,
                           .Reason = reason,
                           .ClosedBy = by,
                           .Now = change.Now});
  };

  const bool pending = order.Status == store::OrderPending;
  switch (action) {
    case OrderAction::Confirm:
      // A user is required because the confirmation records who gave it. A second confirmation is
      // a Conflict, since the first one has set ConfirmedAt.
      if (!pending || order.ConfirmedAt || !user) throw Conflict();
      withStep("change order", [&] { orderrows::confirm(conn, establishmentID, orderID, *user, change.Now); });
      break;
    case OrderAction::Reject:
      // Reject is only for an order not yet accepted; once it is confirmed or in preparation,
      // Cancel is the way to close it.
      if (!pending || order.ConfirmedAt) throw Conflict();
      settle(store::OrderCancelled, "rejected", user);
      break;
    case OrderAction::Client: {
      // The guest must present the client id and the table the order was placed with. The test for
      // an empty id comes first, so that an order stored without a client id can't be matched by
      // sending none.
      if (change.Client.empty() || change.Client != order.ClientID || tableID != order.TableID || order.ConfirmedAt) {
        throw Conflict();
      }
      const std::int64_t mine = octx.CustomerAccount.value_or(0);
      // An order without an account matches only a caller without one (0 and 0). An order of
      // account 12 is refused both to account 13 and to a guest with no account.
      if (orderAccount(conn, orderID) != mine) throw Conflict();
      for (const store::OrderItemView& l : order.Items) {
        // The guest can cancel only while the kitchen has not touched the order: one line already
        // preparing refuses it.
        if (l.Status != store::OrderPending) throw Conflict();
      }
      // No closing user is recorded, as the guest is not a staff account.
      settle(store::OrderCancelled, "cancelled", std::nullopt);
      break;
    }
    case OrderAction::Cancel:
      // Staff may cancel from any open status, so there is no test of the status here beyond the
      // one at the top.
      settle(store::OrderCancelled, change.Reason, user);
      break;
    case OrderAction::Deliver:
      // Ready is the status derived from the lines, so an order with a line still pending or
      // preparing can't be delivered.
      if (order.Status != store::OrderReady) throw Conflict();
      settle(store::OrderDelivered, change.Reason, user);
      break;
    default:
      // What remains are the kitchen's line actions; a new action on the whole order needs a case
      // of its own above, or it would land here.
      changeLines(conn, hooks, octx, order, action, change);
      break;
  }

  // Read again before the commit, so the returned view includes what the hooks and the close
  // wrote, and a failing read undoes the change instead of reporting an error after it has been
  // kept.
  store::OrderView view = loadOrder(conn, establishmentID, orderID);
  withStep("commit order change", [&] { tx->Commit(); });
  return view;
}

// ---- The store's wrappers ----

store::OrderView OrderArea::ConfirmOrder(std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                                         Time now) {
  // The wrappers for staff and kitchen pass an empty context and table 0; the table is read only
  // for the guest's own cancellation.
  return changeOrder(ctx_, {}, establishmentID, orderID, OrderAction::Confirm, userID, 0, OrderChange{.Now = now});
}

store::OrderView OrderArea::RejectOrder(std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                                        std::string_view reason, Time now) {
  return changeOrder(ctx_, {}, establishmentID, orderID, OrderAction::Reject, userID, 0,
                     OrderChange{.Reason = std::string(reason), .Now = now});
}

store::OrderView OrderArea::CancelOrder(std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                                        std::string_view reason, Time now) {
  return changeOrder(ctx_, {}, establishmentID, orderID, OrderAction::Cancel, userID, 0,
                     OrderChange{.Reason = std::string(reason), .Now = now});
}

store::OrderView OrderArea::DeliverOrder(std::int64_t establishmentID, std::int64_t orderID, std::int64_t userID,
                                         Time now) {
  return changeOrder(ctx_, {}, establishmentID, orderID, OrderAction::Deliver, userID, 0, OrderChange{.Now = now});
}

// The only wrapper that passes on the caller's context, since the customer account in it is
// compared with the order's. It sends no user, so the guest is checked by client id, table and
// account instead of by role.
store::OrderView OrderArea::CancelClientOrder(const store::OrderContext& ctx, std::int64_t establishmentID,
                                              std::int64_t tableID, std::int64_t orderID, std::string_view clientID,
                                              Time now) {
  return changeOrder(ctx_, ctx, establishmentID, orderID, OrderAction::Client, std::nullopt, tableID,
                     OrderChange{.Client = std::string(clientID), .Now = now});
}

// Without a station the action covers the whole order's lines that have no production step. One of
// them already started makes it a Conflict, so repeating a start doesn't move the start time.
store::OrderView OrderArea::StartStationItems(std::int64_t establishmentID, std::int64_t orderID,
                                              std::optional<std::int64_t> stationID, std::string_view actor,
                                              Time now) {
  return changeOrder(ctx_, {}, establishmentID, orderID, OrderAction::Start, std::nullopt, 0,
                     OrderChange{.Station = stationID, .Actor = std::string(actor), .Now = now});
}

store::OrderView OrderArea::ReadyStationItems(std::int64_t establishmentID, std::int64_t orderID,
                                              std::optional<std::int64_t> stationID, std::string_view actor,
                                              Time now) {
  return changeOrder(ctx_, {}, establishmentID, orderID, OrderAction::Ready, std::nullopt, 0,
                     OrderChange{.Station = stationID, .Actor = std::string(actor), .Now = now});
}

// Reverts only the newest step among the station's lines, so another station's later step neither
// blocks it nor is reverted by it.
store::OrderView OrderArea::UndoStationItems(std::int64_t establishmentID, std::int64_t orderID,
                                             std::optional<std::int64_t> stationID, std::string_view actor,
                                             Time now) {
  return changeOrder(ctx_, {}, establishmentID, orderID, OrderAction::Undo, std::nullopt, 0,
                     OrderChange{.Station = stationID, .Actor = std::string(actor), .Now = now});
}

// ---- Priority ----

std::pair<store::OrderView, bool> OrderArea::SetOrderPriority(std::int64_t establishmentID, std::int64_t orderID,
                                                              std::int64_t userID, bool priority, Time now) {
  // The same order of steps as changeOrder: write connection, transaction, load, checks, write,
  // reload, commit. Nothing is written until the order is known to be open and the user has been
  // checked.
  StoreConn sc = ctx_.Write();
  std::optional<WriteTx> tx;
  withStep("begin order priority", [&] { tx.emplace(sc); });
  db::Conn& conn = sc;
  store::OrderView order = loadOrder(conn, establishmentID, orderID);
  if (order.Status == store::OrderDelivered || order.Status == store::OrderCancelled) throw Conflict();
  activeOrderUser(conn, establishmentID, userID);
  // Setting the value the order already has writes nothing; the order comes back as loaded with
  // false, which lets a caller tell a real change from a repeat.
  const bool changed = order.Priority != priority;
  if (changed) {
    withStep("order priority", [&] { orderrows::setPriority(conn, establishmentID, orderID, priority, now); });
    // Loaded again so that the returned order shows the row as written.
    order = loadOrder(conn, establishmentID, orderID);
  }
  withStep("commit order priority", [&] { tx->Commit(); });
  return {std::move(order), changed};
}

}  // namespace corvanel::store::sqlite
