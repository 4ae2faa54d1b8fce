// Stock and category hours in the order transaction: the menu's four order
// hooks over the stock ledger order_item_stock, and the two store operations
// that set an item's stock and a category's hours.
//
// A ledger row stands for the units one order line took from its item's
// count. It is written with the line (taken), marked consumed when the line
// first becomes ready (an undo of that ready takes the mark back), and given
// back once, when its order closes with the line cancelled and never ready
// (returned). A consumed row is never given back.

#include "sqlitestore/menu_data.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sqlitestore/foundation.h"
#include "sqlitestore/menu_write.h"
#include "sqlitestore/order_hooks.h"
#include "store/menu_rules.h"
#include "timezone/timezone.h"

namespace corvanel::store::sqlite {

namespace {

constexpr std::string_view kScratchKey = "menu_data";

// What the hooks of one order creation know about its cart, made at the
// first hook call and kept in the draft's Scratch.
struct menuDataOrderState {
  std::set<std::int64_t> controlled;  // items of the cart whose stock is counted
  // Each item of the cart found in the menu: its category's schedule, or
  // none when the category is always open.
  std::map<std::int64_t, std::optional<store::MenuSchedule>> schedules;
  std::optional<timezone::Zone> location;  // resolved at its first use
};

using statePtr = std::shared_ptr<menuDataOrderState>;

// The cache of the order creation; made (and the cart's counts pre-checked)
// at the first call. OrderError "out_of_stock" with every short item, in the
// order of its first line, when a counted item is asked for more units in
// total than it has; nothing is cached then.
menuDataOrderState& menuDataPrepare(db::Conn& conn, OrderDraft& draft) {
  if (auto it = draft.Scratch.find(kScratchKey); it != draft.Scratch.end()) {
    if (auto* state = std::any_cast<statePtr>(&it->second)) return **state;
  }
  std::vector<std::int64_t> ids;  // in first-appearance order
  std::map<std::int64_t, std::int64_t> totals;
  for (const store::OrderInputItem& line : draft.Input.Items) {
    auto [it, fresh] = totals.emplace(line.ItemID, 0);
    if (fresh) ids.push_back(line.ItemID);
    it->second += line.Quantity;
  }

  auto state = std::make_shared<menuDataOrderState>();
  std::vector<std::int64_t> shortItems;
  try {
    for (std::int64_t id : ids) {
      db::Stmt st = conn.Prepare(
          "SELECT i.stock_qty, c.available_days, c.available_from, c.available_until FROM menu_items i "
          "JOIN menu_categories c ON c.id = i.category_id AND c.establishment_id = i.establishment_id "
          "WHERE i.establishment_id = ? AND i.id = ?");
      st->bind(1, draft.Establishment);
      st->bind(2, id);
      if (!st->executeStep()) continue;  // creation reports the missing item itself
      store::MenuSchedule schedule{.Days = st->getColumn(1).getInt(),
                                   .Opens = st->getColumn(2).getString(),
                                   .Closes = st->getColumn(3).getString()};
      state->schedules[id] = store::MenuSchedule::Normalized(schedule);
      if (!st->getColumn(0).isNull()) {
        state->controlled.insert(id);
        if (totals[id] > st->getColumn(0).getInt64()) shortItems.push_back(id);
      }
    }
  } catch (...) {
    passError();
  }
  if (!shortItems.empty()) throw OrderError(std::string(ordercode::OutOfStock), std::move(shortItems));
  menuDataOrderState& ref = *state;
  draft.Scratch[std::string(kScratchKey)] = std::move(state);
  return ref;
}

// Category hours: the line is allowed when its item's category has no
// schedule or is open at the order's instant in the establishment's zone.
bool menuDataCheckItem(db::Conn& conn, OrderDraft& draft, const store::MenuItem& item,
                       const store::OrderInputItem&) {
  menuDataOrderState& state = menuDataPrepare(conn, draft);
  auto it = state.schedules.find(item.ID);
  if (it == state.schedules.end() || !it->second) return true;
  if (!state.location) state.location = store::ScheduleLocation(draft.Settings.Timezone);
  return it->second->Contains(draft.Now, &*state.location);
}

// Takes the line's units from a counted item and writes the ledger row;
// OrderError "out_of_stock" with the item when the count does not cover them.
void menuDataItemCreated(db::Conn& conn, OrderDraft& draft, std::int64_t lineID, const store::MenuItem& item,
                         const store::OrderInputItem& line) {
  menuDataOrderState& state = menuDataPrepare(conn, draft);
  if (!state.controlled.contains(item.ID)) return;
  int changed = 0;
  try {
    db::Stmt st = conn.Prepare(
        "UPDATE menu_items SET stock_qty = stock_qty - ?1 "
        "WHERE establishment_id = ?2 AND id = ?3 AND stock_qty IS NOT NULL AND stock_qty >= ?1");
    st->bind(1, line.Quantity);
    st->bind(2, draft.Establishment);
    st->bind(3, item.ID);
    changed = st->exec();
  } catch (...) {
    passError();
  }
  if (changed != 1) throw OrderError(std::string(ordercode::OutOfStock), {item.ID});
  try {
    db::Stmt st = conn.Prepare(
        "INSERT INTO order_item_stock (order_item_id, establishment_id, order_id, menu_item_id, quantity) "
        "VALUES (?, ?, ?, ?, ?)");
    st->bind(1, lineID);
    st->bind(2, draft.Establishment);
    st->bind(3, draft.Order);
    st->bind(4, item.ID);
    st->bind(5, line.Quantity);
    st->exec();
  } catch (...) {
    passError();
  }
}

// Consumption: a ready line's units become final at its first ready; an undo
// of that ready takes back only the consumption that ready made.
void menuDataItemKitchen(db::Conn& conn, const store::OrderContext&, std::int64_t establishmentID, std::int64_t,
                         std::string_view action, const store::OrderItemView& before, Time at) {
  try {
    if (action == "ready") {
      db::Stmt st = conn.Prepare(
          "UPDATE order_item_stock SET consumed_at = ? "
          "WHERE order_item_id = ? AND establishment_id = ? AND consumed_at IS NULL");
      st->bind(1, stamp(at));
      st->bind(2, before.ID);
      st->bind(3, establishmentID);
      st->exec();
    } else if (action == "undo" && before.Status == store::OrderReady && before.ReadyAt) {
      db::Stmt st = conn.Prepare(
          "UPDATE order_item_stock SET consumed_at = NULL "
          "WHERE order_item_id = ? AND establishment_id = ? AND consumed_at = ?");
      st->bind(1, before.ID);
      st->bind(2, establishmentID);
      st->bind(3, stamp(*before.ReadyAt));
      st->exec();
    }
  } catch (...) {
    passError();
  }
}

// Gives back, once, the units of the order's lines that were cancelled
// before they were ever ready; an item no longer counted gets nothing, but
// its row is settled all the same.
void menuDataOrderClosed(db::Conn& conn, const store::OrderContext&, std::int64_t establishmentID,
                         std::int64_t orderID, std::string_view, std::string_view, Time at) {
  struct due {
    std::int64_t line;
    std::optional<std::int64_t> item;
    std::int64_t quantity;
  };
  try {
    std::vector<due> rows;
    {
      db::Stmt st = conn.Prepare(
          "SELECT s.order_item_id, s.menu_item_id, s.quantity FROM order_item_stock s "
          "JOIN order_items oi ON oi.id = s.order_item_id "
          "WHERE s.establishment_id = ? AND s.order_id = ? AND s.returned_at IS NULL AND s.consumed_at IS NULL "
          "AND oi.status = 'cancelled' AND oi.ready_at IS NULL ORDER BY s.order_item_id");
      st->bind(1, establishmentID);
      st->bind(2, orderID);
      while (st->executeStep()) {
        due d{st->getColumn(0).getInt64(), std::nullopt, st->getColumn(2).getInt64()};
        if (!st->getColumn(1).isNull()) d.item = st->getColumn(1).getInt64();
        rows.push_back(d);
      }
    }
    const std::string when = stamp(at);
    for (const due& d : rows) {
      if (d.item) {
        db::Stmt st = conn.Prepare(
            "UPDATE menu_items SET stock_qty = MIN(stock_qty + ?, ?) "
            "WHERE establishment_id = ? AND id = ? AND stock_qty IS NOT NULL");
        st->bind(1, d.quantity);
        st->bind(2, store::MaxStockQty);
        st->bind(3, establishmentID);
        st->bind(4, *d.item);
        st->exec();
      }
      db::Stmt st = conn.Prepare("UPDATE order_item_stock SET returned_at = ? WHERE order_item_id = ?");
      st->bind(1, when);
      st->bind(2, d.line);
      st->exec();
    }
  } catch (...) {
    passError();
  }
}

}  // namespace

void registerMenuDataOrderHooks(OrderHookSubscription& hooks) {
  hooks.AddCheckItem(menuDataCheckItem);
  hooks.AddItemCreated(menuDataItemCreated);
  hooks.AddOrderClosed(menuDataOrderClosed);
  hooks.AddItemKitchen(menuDataItemKitchen);
}

void MenuDataArea::JoinOrderEvents(int phase) {
  OrderHookSubscription hooks = ctx_.OrderHooks().Subscribe("menu data", phase);
  registerMenuDataOrderHooks(hooks);
}

void MenuDataArea::SetCategorySchedule(std::int64_t establishmentID, std::int64_t categoryID,
                                       const std::optional<store::MenuSchedule>& schedule) {
  store::MenuSchedule s = store::MenuSchedule::Normalized(schedule).value_or(store::MenuSchedule{});
  if (!s.Valid()) throw Conflict();
  const std::string now = stamp(ctx_.Now());
  menuWrite(ctx_,
            "UPDATE menu_categories SET available_days = ?, available_from = ?, available_until = ?, updated_at = ? "
            "WHERE establishment_id = ? AND id = ?",
            [&](SQLite::Statement& st) {
              st.bind(1, s.Days);
              st.bind(2, s.Opens);
              st.bind(3, s.Closes);
              st.bind(4, now);
              st.bind(5, establishmentID);
              st.bind(6, categoryID);
            });
}

void MenuDataArea::SetItemStock(std::int64_t establishmentID, std::int64_t itemID, std::optional<int> quantity) {
  if (quantity && (*quantity < 0 || *quantity > store::MaxStockQty)) throw Conflict();
  const std::string now = stamp(ctx_.Now());
  menuWrite(ctx_, "UPDATE menu_items SET stock_qty = ?, updated_at = ? WHERE establishment_id = ? AND id = ?",
            [&](SQLite::Statement& st) {
              if (quantity) {
                st.bind(1, *quantity);
              } else {
                st.bind(1);
              }
              st.bind(2, now);
              st.bind(3, establishmentID);
              st.bind(4, itemID);
            });
}

}  // namespace corvanel::store::sqlite
