// Orders: creation in one write transaction with its hooks, the one loader
// every order read goes through, and the snapshot of open orders.

#include "sqlitestore/orders.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sqlitestore/foundation.h"
#include "sqlitestore/menu_extras.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/settings_document.h"
#include "store/errors.h"
#include "store/menu_store.h"
#include "store/weborders.h"

namespace corvanel::store::sqlite {

namespace {

// ---- Reading ----

// The order columns, the table context, people's names and the marketplace
// ticket's display id; followed by a WHERE clause on o and t.
#define ORDER_SELECT                                                                                                \
  "SELECT o.id, o.establishment_id, o.table_id, o.client_id, o.status, o.confirmed_at, o.confirmed_by, o.note, "   \
  "o.total_cents, o.created_at, o.updated_at, o.closed_at, o.closed_by, o.close_reason, o.change_seq, o.source, "  \
  "o.created_by, o.priority, o.allergy, o.channel, o.service_date, o.daily_number, o.client_lang, "                \
  "t.label, t.sector_id, COALESCE(sec.name, ''), COALESCE(cu.name, ''), COALESCE(au.name, ''), ift.display_id "    \
  "FROM orders o "                                                                                                  \
  "JOIN tables t ON t.id = o.table_id AND t.establishment_id = o.establishment_id "                                \
  "LEFT JOIN sectors sec ON sec.id = t.sector_id "                                                                  \
  "LEFT JOIN users cu ON cu.id = o.confirmed_by AND cu.establishment_id = o.establishment_id "                      \
  "LEFT JOIN users au ON au.id = o.created_by AND au.establishment_id = o.establishment_id "                        \
  "LEFT JOIN ifood_tickets ift ON ift.order_id = o.id AND ift.establishment_id = o.establishment_id "

// The lines with their station's name; followed by joins or a WHERE clause
// on oi.
#define LINE_SELECT                                                                                                \
  "SELECT oi.id, oi.order_id, oi.menu_item_id, oi.station_id, oi.name, oi.unit_price_cents, oi.quantity, oi.note, " \
  "oi.status, oi.started_at, oi.ready_at, oi.ready_actor, oi.position, oi.created_at, oi.updated_at, "             \
  "oi.prep_minutes, oi.production_step, COALESCE(ps.name, '') "                                                     \
  "FROM order_items oi LEFT JOIN production_stations ps ON ps.id = oi.station_id "

// The options with their line's id.
#define OPTION_SELECT                                                                                             \
  "SELECT op.order_item_id, op.group_name, op.name, op.price_delta_cents, op.kind "                              \
  "FROM order_item_options op JOIN order_items oi ON oi.id = op.order_item_id "

// The open orders of a snapshot: establishment ?1, optional table ?2, sector
// ?3 and station ?4 (orders with a line there).
#define SNAPSHOT_WHERE                                                                                          \
  "WHERE o.establishment_id = ?1 AND o.status IN ('pending', 'preparing', 'ready') "                           \
  "AND (?2 IS NULL OR o.table_id = ?2) AND (?3 IS NULL OR t.sector_id = ?3) "                                   \
  "AND (?4 IS NULL OR EXISTS (SELECT 1 FROM order_items s WHERE s.order_id = o.id AND s.station_id = ?4)) "

std::optional<std::int64_t> optionalID(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

std::optional<Time> optionalTime(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  const std::string text = c.getString();
  if (text.empty()) return std::nullopt;
  return parseTime(text);
}

store::OrderView readOrder(SQLite::Statement& st) {
  store::OrderView v;
  v.ID = st.getColumn(0).getInt64();
  v.EstablishmentID = st.getColumn(1).getInt64();
  v.TableID = st.getColumn(2).getInt64();
  v.ClientID = st.getColumn(3).getString();
  v.Status = st.getColumn(4).getString();
  v.ConfirmedAt = optionalTime(st.getColumn(5));
  v.ConfirmedBy = optionalID(st.getColumn(6));
  v.Note = st.getColumn(7).getString();
  v.TotalCents = st.getColumn(8).getInt64();
  v.CreatedAt = parseTime(st.getColumn(9).getString());
  v.UpdatedAt = parseTime(st.getColumn(10).getString());
  v.ClosedAt = optionalTime(st.getColumn(11));
  v.ClosedBy = optionalID(st.getColumn(12));
  if (!st.getColumn(13).isNull()) v.CloseReason = st.getColumn(13).getString();
  v.ChangeSeq = st.getColumn(14).getInt64();
  v.Source = st.getColumn(15).getString();
  v.CreatedBy = optionalID(st.getColumn(16));
  v.Priority = st.getColumn(17).getInt() != 0;
  v.Allergy = st.getColumn(18).getString();
  v.Channel = st.getColumn(19).getString();
  v.ServiceDate = st.getColumn(20).getString();
  v.DailyNumber = st.getColumn(21).getInt64();
  v.ClientLang = st.getColumn(22).getString();
  v.TableLabel = st.getColumn(23).getString();
  v.SectorID = optionalID(st.getColumn(24));
  v.SectorName = st.getColumn(25).getString();
  v.ConfirmedByName = st.getColumn(26).getString();
  v.CreatedByName = st.getColumn(27).getString();
  // The marketplace's number, else the channel with its number of the day:
  // never the technical table's label.
  if (!st.getColumn(28).isNull()) {
    v.TableLabel = "iFood #" + st.getColumn(28).getString();
  } else if (std::string label = store::WebOrderLabel(v.Channel, v.DailyNumber); !label.empty()) {
    v.TableLabel = std::move(label);
  }
  return v;
}

store::OrderItemView readLine(SQLite::Statement& st, const store::OrderView& order) {
  store::OrderItemView l;
  l.ID = st.getColumn(0).getInt64();
  l.OrderID = order.ID;
  l.EstablishmentID = order.EstablishmentID;
  l.MenuItemID = optionalID(st.getColumn(2));
  l.StationID = optionalID(st.getColumn(3));
  l.Name = st.getColumn(4).getString();
  l.UnitPriceCents = st.getColumn(5).getInt64();
  l.Quantity = st.getColumn(6).getInt();
  l.Note = st.getColumn(7).getString();
  l.Status = st.getColumn(8).getString();
  l.StartedAt = optionalTime(st.getColumn(9));
  l.ReadyAt = optionalTime(st.getColumn(10));
  l.ReadyActor = st.getColumn(11).getString();
  l.Position = st.getColumn(12).getInt();
  l.CreatedAt = parseTime(st.getColumn(13).getString());
  l.UpdatedAt = parseTime(st.getColumn(14).getString());
  l.PrepMinutes = st.getColumn(15).getInt();
  l.ProductionStep = st.getColumn(16).getString();
  l.StationName = st.getColumn(17).getString();
  return l;
}

store::OrderItemOption readOption(SQLite::Statement& st) {
  return store::OrderItemOption{.GroupName = st.getColumn(1).getString(),
                                .Name = st.getColumn(2).getString(),
                                .PriceDeltaCents = st.getColumn(3).getInt64(),
                                .Kind = st.getColumn(4).getString()};
}

// Reads the lines and then the options of `orders` with two statements
// already bound (rows of lines ordered by order, then position and id;
// options by id), placing each under its order and line.
void attachLines(std::vector<store::OrderView>& orders, SQLite::Statement& lines, SQLite::Statement& options) {
  std::unordered_map<std::int64_t, store::OrderView*> byOrder;
  byOrder.reserve(orders.size());
  for (store::OrderView& o : orders) byOrder.emplace(o.ID, &o);
  while (lines.executeStep()) {
    auto it = byOrder.find(lines.getColumn(1).getInt64());
    if (it == byOrder.end()) continue;
    it->second->Items.push_back(readLine(lines, *it->second));
  }
  std::unordered_map<std::int64_t, store::OrderItemView*> byLine;
  byLine.reserve(orders.size() * 4);
  for (store::OrderView& o : orders) {
    for (store::OrderItemView& l : o.Items) byLine.emplace(l.ID, &l);
  }
  while (options.executeStep()) {
    auto it = byLine.find(options.getColumn(0).getInt64());
    if (it == byLine.end()) continue;
    it->second->Options.push_back(readOption(options));
  }
}

// ---- Creation ----

bool knownChannel(std::string_view c) {
  return c == store::ChannelTable || c == store::ChannelPickup || c == store::ChannelCounter ||
         c == store::ChannelDelivery;
}

// One cart line as creation found it in the menu.
struct cartLine {
  store::MenuItem item;
  std::optional<std::int64_t> station;
  bool pizzaFlow = false;
  bool available = false;  // orderable now, and passed the check hooks
  store::PricedLine priced;
};

// Reads the menu item of the line with its production station: the one of
// its category when that station is live and active, else the
// establishment's first live, active station. NotFound when the
// establishment has no such item.
cartLine readCartItem(db::Conn& conn, std::int64_t establishmentID, std::int64_t itemID) {
  cartLine out;
  withStep("find menu item", [&] {
    db::Stmt st = conn.Prepare(
        "SELECT x.name, x.price_cents, x.available, x.promo_price_cents, x.promo_from, x.promo_until, "
        "x.prep_minutes, x.category_id, x.station_id, COALESCE(ps.pizza_flow, 0) FROM ("
        "SELECT i.name, i.price_cents, i.available, i.promo_price_cents, i.promo_from, i.promo_until, "
        "i.prep_minutes, i.category_id, COALESCE("
        "(SELECT s.id FROM production_stations s WHERE s.id = c.station_id AND s.establishment_id = i.establishment_id "
        "AND s.active = 1 AND s.deleted_at IS NULL), "
        "(SELECT s.id FROM production_stations s WHERE s.establishment_id = i.establishment_id "
        "AND s.active = 1 AND s.deleted_at IS NULL ORDER BY s.sort_order, s.id LIMIT 1)) AS station_id "
        "FROM menu_items i JOIN menu_categories c ON c.id = i.category_id "
        "WHERE i.establishment_id = ? AND i.id = ?) x "
        "LEFT JOIN production_stations ps ON ps.id = x.station_id");
    st->bind(1, establishmentID);
    st->bind(2, itemID);
    if (!st->executeStep()) throw NotFound();
    store::MenuItem& item = out.item;
    item.ID = itemID;
    item.EstablishmentID = establishmentID;
    item.Name = st->getColumn(0).getString();
    item.PriceCents = st->getColumn(1).getInt64();
    item.Available = st->getColumn(2).getInt() != 0;
    if (!st->getColumn(3).isNull()) item.PromoPriceCents = st->getColumn(3).getInt64();
    if (!st->getColumn(4).isNull()) item.PromoFrom = st->getColumn(4).getString();
    if (!st->getColumn(5).isNull()) item.PromoUntil = st->getColumn(5).getString();
    if (!st->getColumn(6).isNull()) item.PrepMinutes = st->getColumn(6).getInt();
    item.CategoryID = st->getColumn(7).getInt64();
    out.station = optionalID(st->getColumn(8));
    out.pizzaFlow = st->getColumn(9).getInt() != 0;
  });
  return out;
}

// The settings document of the establishment, found through the order's
// table: an active table of the room, or for a web acceptance the technical
// table of web orders. NotFound ("order table") otherwise.
std::string orderTableSettings(db::Conn& c, std::int64_t establishmentID, std::int64_t tableID, bool webAccept) {
  return withStep("order table", [&] {
    db::Stmt st = c.Prepare(
        "SELECT e.settings_json FROM tables t JOIN establishments e ON e.id = t.establishment_id "
        "WHERE t.id = ?1 AND e.id = ?2 AND ((?3 = 1 AND t.kind = 'web') "
        "OR (?3 = 0 AND t.kind = 'table' AND t.active = 1 AND t.deleted_at IS NULL))");
    st->bind(1, tableID);
    st->bind(2, establishmentID);
    st->bind(3, webAccept ? 1 : 0);
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getString();
  });
}

// Whether the order may be placed, in this order: a staff author must be
// allowed to order (staffOrderAllowed), any other order but a web acceptance
// needs orders switched on; the cart's units stay within the order's limit;
// a guest's table keeps fewer open guest orders than its limit. Both limits
// are replaced in `settings` by their defaults (30 units, 5 open orders)
// when below 1, as the hooks then see them. OrderError otherwise.
void checkOrderLimits(db::Conn& c, const store::OrderContext& ctx, std::int64_t establishmentID,
                      std::int64_t tableID, const store::OrderInput& cart, store::Settings& settings) {
  const bool webAccept = ctx.WebAccept.has_value();
  if (ctx.StaffAuthor) {
    staffOrderAllowed(c, establishmentID, *ctx.StaffAuthor, settings);
  } else if (!webAccept && !settings.OrdersEnabled) {
    throw OrderError(std::string(store::ordercode::OrdersDisabled));
  }

  if (settings.OrdersMaxItems < 1) settings.OrdersMaxItems = 30;
  if (settings.OrdersMaxOpenPerTable < 1) settings.OrdersMaxOpenPerTable = 5;
  std::int64_t units = 0;
  for (const store::OrderInputItem& line : cart.Items) units += line.Quantity;
  if (units > settings.OrdersMaxItems) throw OrderError(std::string(store::ordercode::TooManyItems));

  if (ctx.StaffAuthor || webAccept) return;
  std::int64_t open = 0;
  withStep("count open orders", [&] {
    db::Stmt st = c.Prepare(
        "SELECT COUNT(*) FROM orders WHERE establishment_id = ? AND table_id = ? AND source = 'table' "
        "AND status IN ('pending', 'preparing', 'ready')");
    st->bind(1, establishmentID);
    st->bind(2, tableID);
    st->executeStep();
    open = st->getColumn(0).getInt64();
  });
  if (open >= settings.OrdersMaxOpenPerTable) throw OrderError(std::string(store::ordercode::TooManyOpen));
}

// The cart priced: every line in cart order with its menu item, station and
// price, and the order's total.
struct pricedCart {
  std::vector<cartLine> lines;
  std::int64_t total = 0;
};

// Prices one line: its menu item and extras, its price as of the draft's
// instant, then the check-item hooks. Not `available` when the item is not
// orderable, has no station or a hook refused it.
cartLine priceCartLine(db::Conn& c, const OrderHookRegistry& hooks, OrderDraft& draft,
                       const store::OrderInputItem& in) {
  cartLine line = readCartItem(c, draft.Establishment, in.ItemID);
  if (!line.item.Available || !line.station) return line;
  try {
    loadMenuExtras(c, line.item);
  } catch (...) {
    queryError("load menu item");
  }
  line.priced = store::PriceItem(in, line.item, draft.Now);
  line.available = hooks.runCheckItem(c, draft, line.item, in);
  return line;
}

// Prices every line of the draft's cart in cart order (priceCartLine). The
// total may not pass the largest bill amount (PriceItem already keeps each
// line within it): OrderError "invalid" at the line that would. Once all
// lines are priced, OrderError "item_unavailable" with the unavailable
// items' ids, in cart order, when there are any.
pricedCart priceCart(db::Conn& c, const OrderHookRegistry& hooks, OrderDraft& draft) {
  pricedCart cart;
  cart.lines.reserve(draft.Input.Items.size());
  std::vector<std::int64_t> unavailable;
  for (const store::OrderInputItem& in : draft.Input.Items) {
    cartLine line = priceCartLine(c, hooks, draft, in);
    if (!line.available) {
      unavailable.push_back(in.ItemID);
    } else {
      const std::int64_t lineTotal = line.priced.UnitPriceCents * in.Quantity;
      if (cart.total > store::MaxMoneyCents - lineTotal) throw OrderError(std::string(store::ordercode::Invalid));
      cart.total += lineTotal;
    }
    cart.lines.push_back(std::move(line));
  }
  if (!unavailable.empty()) {
    throw OrderError(std::string(store::ordercode::ItemUnavailable), std::move(unavailable));
  }
  return cart;
}

// Writes the priced lines of the draft's order with their options, in cart
// order (the position is the cart index), running the item-created hooks
// after each line.
void writeOrderLines(db::Conn& c, const OrderHookRegistry& hooks, OrderDraft& draft,
                     const std::vector<cartLine>& lines) {
  const std::string created = stamp(draft.Now);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const cartLine& line = lines[i];
    const store::OrderInputItem& in = draft.Input.Items[i];
    std::int64_t lineID = 0;
    withStep("create order item", [&] {
      db::Stmt st = c.Prepare(
          "INSERT INTO order_items (order_id, establishment_id, menu_item_id, station_id, name, unit_price_cents, "
          "quantity, note, position, created_at, updated_at, prep_minutes, production_step) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?11, ?12)");
      st->bind(1, draft.Order);
      st->bind(2, draft.Establishment);
      st->bind(3, in.ItemID);
      st->bind(4, *line.station);
      st->bind(5, line.item.Name);
      st->bind(6, line.priced.UnitPriceCents);
      st->bind(7, in.Quantity);
      st->bind(8, in.Note);
      st->bind(9, static_cast<std::int64_t>(i));
      st->bind(10, created);
      st->bind(11, line.item.PrepMinutes && *line.item.PrepMinutes > 0 ? *line.item.PrepMinutes : 0);
      st->bind(12, line.pizzaFlow ? std::string(store::StepAssembly) : std::string());
      st->exec();
      lineID = c->getLastInsertRowid();
    });
    for (const store::OrderItemOption& o : line.priced.Options) {
      withStep("create order item option", [&] {
        db::Stmt st = c.Prepare(
            "INSERT INTO order_item_options (order_item_id, group_name, name, price_delta_cents, kind) "
            "VALUES (?, ?, ?, ?, ?)");
        st->bind(1, lineID);
        st->bind(2, o.GroupName);
        st->bind(3, o.Name);
        st->bind(4, o.PriceDeltaCents);
        st->bind(5, o.Kind);
        st->exec();
      });
    }
    hooks.runItemCreated(c, draft, lineID, line.item, in);
  }
}

}  // namespace

store::OrderView loadOrder(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID) {
  std::vector<store::OrderView> found;
  withStep("find order", [&] {
    db::Stmt st = conn.Prepare(ORDER_SELECT "WHERE o.establishment_id = ? AND o.id = ?");
    st->bind(1, establishmentID);
    st->bind(2, orderID);
    if (!st->executeStep()) throw NotFound();
    found.push_back(readOrder(*st));
  });
  try {
    db::Stmt lines = conn.Prepare(LINE_SELECT "WHERE oi.order_id = ? ORDER BY oi.position, oi.id");
    lines->bind(1, orderID);
    db::Stmt options = conn.Prepare(OPTION_SELECT "WHERE oi.order_id = ? ORDER BY op.id");
    options->bind(1, orderID);
    attachLines(found, *lines, *options);
  } catch (...) {
    passError();
  }
  return std::move(found.front());
}

std::vector<store::OrderView> loadOrders(db::Conn& conn, std::int64_t establishmentID,
                                         const std::vector<std::int64_t>& orderIDs) {
  std::vector<store::OrderView> found;
  if (orderIDs.empty()) return found;
  // The ids travel as one JSON array, so the statement's text never depends
  // on them.
  const std::string ids = nlohmann::json(orderIDs).dump();
  try {
    db::Stmt st =
        conn.Prepare(ORDER_SELECT "WHERE o.establishment_id = ?1 AND o.id IN (SELECT value FROM json_each(?2))");
    st->bind(1, establishmentID);
    st->bind(2, ids);
    while (st->executeStep()) found.push_back(readOrder(*st));
    if (found.empty()) return found;
    db::Stmt lines = conn.Prepare(LINE_SELECT
                                  "WHERE oi.order_id IN (SELECT value FROM json_each(?1)) "
                                  "ORDER BY oi.order_id, oi.position, oi.id");
    lines->bind(1, ids);
    db::Stmt options =
        conn.Prepare(OPTION_SELECT "WHERE oi.order_id IN (SELECT value FROM json_each(?1)) ORDER BY op.id");
    options->bind(1, ids);
    attachLines(found, *lines, *options);
  } catch (...) {
    queryError("find orders");
  }
  return found;
}

store::OrderView OrderArea::Order(std::int64_t establishmentID, std::int64_t orderID) {
  StoreConn conn = ctx_.Read();
  // A connection handed back inside a transaction is rolled back, so every
  // early way out ends the read transaction.
  if (!conn.Joined()) withStep("begin order read", [&] { conn.Exec("BEGIN"); });
  store::OrderView v = loadOrder(conn, establishmentID, orderID);
  if (!conn.Joined()) withStep("commit order read", [&] { conn.Exec("COMMIT"); });
  return v;
}

std::pair<std::vector<store::OrderView>, std::int64_t> OrderArea::SnapshotOrders(std::int64_t establishmentID,
                                                                                 const store::OrderFilter& filter) {
  StoreConn conn = ctx_.Read();
  std::int64_t watermark = 0;
  std::vector<store::OrderView> orders;
  auto bindFilter = [&](SQLite::Statement& st) {
    st.bind(1, establishmentID);
    const std::optional<std::int64_t>* values[] = {&filter.Table, &filter.Sector, &filter.Station};
    for (int i = 0; i < 3; ++i) {
      if (*values[i]) {
        st.bind(i + 2, **values[i]);
      } else {
        st.bind(i + 2);
      }
    }
  };
  withStep("snapshot orders", [&] {
    if (!conn.Joined()) conn.Exec("BEGIN");
    {
      db::Stmt st = conn.Prepare("SELECT value FROM order_sequences WHERE establishment_id = ?");
      st->bind(1, establishmentID);
      if (st->executeStep()) watermark = st->getColumn(0).getInt64();
    }
    {
      db::Stmt st = conn.Prepare(ORDER_SELECT SNAPSHOT_WHERE "ORDER BY o.created_at, o.id");
      bindFilter(*st);
      while (st->executeStep()) orders.push_back(readOrder(*st));
    }
    if (!orders.empty()) {
      // With a station filter only the lines of that station are kept.
      db::Stmt lines = conn.Prepare(LINE_SELECT
                                    "JOIN orders o ON o.id = oi.order_id "
                                    "JOIN tables t ON t.id = o.table_id AND t.establishment_id = o.establishment_id "
                                    SNAPSHOT_WHERE "AND (?4 IS NULL OR oi.station_id = ?4) "
                                    "ORDER BY oi.order_id, oi.position, oi.id");
      bindFilter(*lines);
      db::Stmt options = conn.Prepare(OPTION_SELECT
                                      "JOIN orders o ON o.id = oi.order_id "
                                      "JOIN tables t ON t.id = o.table_id AND t.establishment_id = o.establishment_id "
                                      SNAPSHOT_WHERE "AND (?4 IS NULL OR oi.station_id = ?4) ORDER BY op.id");
      bindFilter(*options);
      attachLines(orders, *lines, *options);
    }
    if (!conn.Joined()) conn.Exec("COMMIT");
  });
  return {std::move(orders), watermark};
}

store::Settings OrderArea::orderSettings(std::int64_t establishmentID, const std::string& document) {
  {
    std::lock_guard lock(settingsMu_);
    auto it = settings_.find(establishmentID);
    if (it != settings_.end() && it->second.document == document) return it->second.settings;
  }
  // The record depends on the text alone: a changed text is decoded again,
  // and the same text always gives the same record.
  store::Settings decoded = settingsFromDocument(document, establishmentID);
  std::lock_guard lock(settingsMu_);
  if (settings_.size() >= 64) settings_.clear();
  settings_.insert_or_assign(establishmentID, decodedSettings{document, decoded});
  return decoded;
}

store::OrderView OrderArea::CreateOrder(const store::OrderContext& ctx, std::int64_t establishmentID,
                                        std::int64_t tableID, const store::OrderInput& input, Time now) {
  // Before any database work: the author, the channel and the cart's shape.
  const bool staff = ctx.StaffAuthor.has_value();
  store::OrderInput kept = input;
  if (!staff) kept.Allergy.clear();  // guests cannot send an allergy
  const std::string channel = ctx.Channel.empty() ? std::string(store::ChannelTable) : ctx.Channel;
  if (!knownChannel(channel)) throw OrderError(std::string(store::ordercode::Invalid));
  store::CheckOrderShape(kept);
  const bool webAccept = ctx.WebAccept.has_value();
  const bool guest = !staff && !webAccept;

  // One member of the writer's group commit: many tables order at once at
  // the busiest hours, and their transactions share one commit.
  return ctx_.Grouped([&](db::Conn& c) -> store::OrderView {
    const std::string document = orderTableSettings(c, establishmentID, tableID, webAccept);
    store::Settings settings = orderSettings(establishmentID, document);
    checkOrderLimits(c, ctx, establishmentID, tableID, kept, settings);

    const OrderOrigin origin = orderOriginFor(ctx, now);

    // Only guest orders carry the signed-in customer's account.
    const std::optional<std::int64_t> account =
        guest ? orderCustomerAccount(c, ctx, establishmentID) : std::optional<std::int64_t>();

    OrderDraft draft{.Establishment = establishmentID,
                     .Table = tableID,
                     .Order = 0,
                     .Channel = channel,
                     .Input = std::move(kept),
                     .Settings = std::move(settings),
                     .Now = now,
                     .TotalCents = 0,
                     .Context = &ctx,
                     .Scratch = {}};
    const OrderHookRegistry& hooks = ctx_.OrderHooks();

    // The lines are written only once all of them passed, together with the
    // order row, which then carries its total from its first version.
    const pricedCart cart = priceCart(c, hooks, draft);

    withStep("create order", [&] {
      draft.Order = orderrows::insertTableOrder(c, {.Establishment = establishmentID,
                                                    .Table = tableID,
                                                    .ClientID = origin.ClientID,
                                                    .Note = draft.Input.Note,
                                                    .TotalCents = cart.total,
                                                    .Source = origin.Source,
                                                    .CreatedBy = origin.CreatedBy,
                                                    .Allergy = draft.Input.Allergy,
                                                    .ConfirmedAt = origin.ConfirmedAt,
                                                    .Channel = channel,
                                                    .CustomerAccount = account,
                                                    .Now = now});
    });
    writeOrderLines(c, hooks, draft, cart.lines);

    draft.TotalCents = cart.total;
    hooks.runOrderCreated(c, draft);

    return loadOrder(c, establishmentID, draft.Order);
  });
}

void OrderArea::SealOrderEvents() { ctx_.OrderHooks().Seal(); }

void OrderArea::EndOrderEvents() { ctx_.OrderHooks().EndSubscriptions(); }

}  // namespace corvanel::store::sqlite
