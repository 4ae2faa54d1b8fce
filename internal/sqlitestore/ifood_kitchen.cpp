/*
 * Mirrors an iFood ticket as a kitchen order and closes that order when the ticket ends. Creation
 * picks the station and table, derives the starting state from the ticket's status, inserts the
 * order before its items and each item before its options, and finally writes the order id back to
 * the ticket. Closing starts from that id. Everything runs on the connection passed in, so a
 * failure midway leaves it to the caller to roll back the rows already written.
 */
#include "sqlitestore/ifood_kitchen.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "sqlitestore/foundation.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/orders.h"
#include "sqlitestore/printers.h"
#include "sqlitestore/weborders.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

namespace {

// The kitchen state a ticket's status starts its mirror in.
struct ifoodKitchenState {
  // Used for the order and for each of its items, so both start out in the same state.
  std::string_view status;
  bool started = false;
  bool ready = false;
  std::string_view pizzaStep;  // the step at a pizza-flow station
};

// Any status not named here, "CONFIRMED" included, starts as pending with no stamps.
ifoodKitchenState ifoodKitchenStateOf(std::string_view ticketStatus) {
  if (ticketStatus == "PREPARATION_STARTED") return {"preparing", true, false, "oven"};
  if (ticketStatus == "READY_TO_PICKUP" || ticketStatus == "DISPATCHED") return {"ready", true, true, "packing"};
  return {"pending", false, false, "assembly"};
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop. An empty `from` would match at every position without end; the caller passes only
// values longer than 3 bytes.
void replaceIFoodText(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::optional<std::string> ifoodStampIf(bool set, Time now) {
  if (!set) return std::nullopt;
  return stamp(now);
}

}  // namespace

std::string ifoodKitchenNote(std::string_view text, const store::IFoodTicket& t) {
  std::string out(text);
  // The address goes first: if it contains the localizer, replacing that part earlier would break
  // up the address and it would no longer match as a whole.
  for (const std::string* value : {&t.Address, &t.Localizer, &t.PickupCode}) {
    if (value->size() > 3) replaceIFoodText(out, *value, kIFoodRedacted);
  }
  return out;
}

std::int64_t ifoodTechnicalTable(db::Conn& conn, std::int64_t establishmentID, Time now) {
  return webTechnicalTable(conn, establishmentID, now);
}

void insertIFoodKitchenOptions(db::Conn& conn, std::int64_t itemID,
                               const std::vector<store::OrderItemOption>& options) {
  if (options.empty()) return;
  withStep("create iFood kitchen option", [&] {
    db::Stmt st = conn.Prepare(
        "INSERT INTO order_item_options (order_item_id, group_name, name, price_delta_cents, kind) "
        "VALUES (?, ?, ?, ?, ?)");
    for (const auto& o : options) {
      // A stepped statement must be reset before it takes new values and runs again; all five
      // parameters are then bound anew.
      st->reset();
      st->bind(1, itemID);
      st->bind(2, o.GroupName);
      st->bind(3, o.Name);
      st->bind(4, o.PriceDeltaCents);
      st->bind(5, o.Kind);
      st->exec();
    }
  });
}

std::int64_t insertIFoodKitchenItem(db::Conn& conn, std::int64_t orderID, std::int64_t stationID, int position,
                                    std::string_view status, const std::optional<std::string>& startedAt,
                                    const std::optional<std::string>& readyAt, std::string_view step,
                                    const store::IFoodTicket& t, const store::IFoodTicketItem& line, Time now) {
  const std::int64_t id = withStep("create iFood kitchen item", [&] {
    // Parameter 9 fills both created_at and updated_at, so a new item carries the same stamp in
    // each.
    db::Stmt st = conn.Prepare(
        "INSERT INTO order_items (order_id, establishment_id, station_id, name, unit_price_cents, quantity, note, "
        "position, created_at, updated_at, status, started_at, ready_at, production_step, ifood_line_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?11, ?12, ?13, ?14)");
    st->bind(1, orderID);
    st->bind(2, t.EstablishmentID);
    st->bind(3, stationID);
    st->bind(4, line.Name);
    st->bind(5, line.UnitPriceCents);
    st->bind(6, line.Quantity);
    st->bind(7, ifoodKitchenNote(line.Note, t));
    st->bind(8, position);
    st->bind(9, stamp(now));
    st->bind(10, std::string(status));
    // A parameter left unbound is NULL in SQLite, which is how a missing start or ready time, and
    // below an empty line id, are stored.
    if (startedAt) st->bind(11, *startedAt);
    if (readyAt) st->bind(12, *readyAt);
    st->bind(13, std::string(step));
    if (!line.ExternalID.empty()) st->bind(14, line.ExternalID);
    st->exec();
    // Read before the options are inserted, since those inserts may move the connection's last row
    // id on.
    return conn->getLastInsertRowid();
  });
  insertIFoodKitchenOptions(conn, id, line.Options);
  return id;
}

store::OrderView createIFoodKitchen(db::Conn& conn, Time now, const store::IFoodTicket& t) {
  struct station {
    std::int64_t id = 0;
    bool pizza = false;
  };
  const station s = withStep("find active iFood station", [&] {
    // A ticket station of 0 accepts any active station and takes the first by sort_order, then id.
    // Any other value must match exactly, with no fallback to another station.
    db::Stmt st = conn.Prepare(
        "SELECT id, pizza_flow FROM production_stations WHERE establishment_id = ?1 AND active = 1 "
        "AND deleted_at IS NULL AND (?2 = 0 OR id = ?2) ORDER BY sort_order, id LIMIT 1");
    st->bind(1, t.EstablishmentID);
    st->bind(2, t.StationID);
    // Thrown before the table, order or items are touched.
    if (!st->executeStep()) throw NotFound();
    return station{st->getColumn(0).getInt64(), st->getColumn(1).getInt() != 0};
  });
  const std::int64_t table = ifoodTechnicalTable(conn, t.EstablishmentID, now);
  const ifoodKitchenState state = ifoodKitchenStateOf(t.Status);

  const std::int64_t orderID = withStep("create iFood kitchen order", [&] {
    // The order's total is the ticket's subtotal, and any type other than "DELIVERY" goes to the
    // pickup channel.
    return orderrows::insertMarketplaceOrder(conn, {.Establishment = t.EstablishmentID,
                                                    .Table = table,
                                                    .Status = std::string(state.status),
                                                    .Note = ifoodKitchenNote(t.Note, t),
                                                    .TotalCents = t.SubtotalCents,
                                                    .Channel = t.Type == "DELIVERY" ? "delivery" : "pickup",
                                                    .Now = now});
  });

  // Taken once, so all items share the stamps. For "PREPARATION_STARTED" only the start is set;
  // for "READY_TO_PICKUP" both are, and they are equal.
  const std::optional<std::string> started = ifoodStampIf(state.started, now);
  const std::optional<std::string> ready = ifoodStampIf(state.ready, now);
  // Outside a pizza-flow station the step stays empty, whatever the status.
  const std::string_view step = s.pizza ? state.pizzaStep : std::string_view();
  // The ticket's line order becomes the item position, counted from 0.
  for (std::size_t i = 0; i < t.Items.size(); ++i) {
    insertIFoodKitchenItem(conn, orderID, s.id, static_cast<int>(i), state.status, started, ready, step, t, t.Items[i],
                           now);
  }

  printMarkOrder(conn, t.EstablishmentID, orderID, now);

  withStep("link iFood kitchen order", [&] {
    db::Stmt st =
        conn.Prepare("UPDATE ifood_tickets SET order_id = ?, station_id = ? WHERE establishment_id = ? AND id = ?");
    st->bind(1, orderID);
    // Stores the ticket's own station setting rather than the station chosen above: with a setting
    // of 0 the ticket keeps 0, while its items carry the actual station id.
    st->bind(2, t.StationID);
    st->bind(3, t.EstablishmentID);
    st->bind(4, t.ID);
    affected(*st);
  });
  // Loaded last, so the returned view reflects the items, the print mark and the link to the
  // ticket.
  return loadOrder(conn, t.EstablishmentID, orderID);
}

std::optional<store::OrderView> closeIFoodKitchen(db::Conn& conn, const OrderHookRegistry& hooks, Time now,
                                                  const store::IFoodTicket& t) {
  // Any status other than "CANCELLED" closes the order as delivered, so this is to be called only
  // for a ticket that has ended.
  const bool cancelled = t.Status == "CANCELLED";
  // A ticket without a linked order passes 0 as the order id.
  const std::int64_t orderID = t.OrderID.value_or(0);
  const bool closed = orderrows::closeOrder(conn, hooks, store::OrderContext{},
                                            {.Kind = orderrows::CloseKind::Marketplace,
                                             .Establishment = t.EstablishmentID,
                                             .Order = orderID,
                                             .Status = cancelled ? "cancelled" : "delivered",
                                             .Reason = cancelled ? "ifood_cancelled" : "ifood_concluded",
                                             .Now = now});
  // The empty result tells the caller that nothing changed and there is no view to publish.
  if (!closed) return std::nullopt;
  return loadOrder(conn, t.EstablishmentID, orderID);
}

}  // namespace corvanel::store::sqlite
