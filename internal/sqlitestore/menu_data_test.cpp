// Stock and category hours in the order transaction on a real database: the
// stock take and its refusals, category hours in the establishment's zone,
// the ledger's consumption and return through the hooks (called directly in
// a transaction, as the kitchen and closing paths will), and the two setters.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sqlitestore/order_test_util.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {
namespace {

class MenuDataTest : public OrderStoreTest {
 protected:
  // Runs `fn` on the writer in one transaction, as an order operation does.
  template <class F>
  void inTransaction(F&& fn) {
    store.SharedContext().Transaction([&](db::Conn& c) { fn(c); });
  }

  // The first line of the order as the kitchen would hand it over.
  store::OrderItemView line(std::int64_t orderID, std::size_t index = 0) {
    return store.orders.Order(est, orderID).Items.at(index);
  }

  void kitchen(std::int64_t orderID, const char* action, const store::OrderItemView& before, Time at) {
    inTransaction([&](db::Conn& c) {
      store.OrderHooks().runItemKitchen(c, store::OrderContext{}, est, orderID, action, before, at);
    });
  }
  void close(std::int64_t orderID, Time at) {
    inTransaction([&](db::Conn& c) {
      store.OrderHooks().runOrderClosed(c, store::OrderContext{}, est, orderID, "cancelled", "", at);
    });
  }
  std::string ledger(const std::string& column, std::int64_t lineID) {
    return text("SELECT COALESCE(" + column + ", '') FROM order_item_stock WHERE order_item_id = " + id(lineID));
  }
};

TEST_F(MenuDataTest, StockIsTakenForTheWholeCartOrNotAtAll) {
  const std::int64_t a = newItem("Pudim", 900, 5);
  const std::int64_t b = newItem("Torta", 900, 0);
  const std::int64_t free = newItem("Café", 500);
  auto twoLines = cart({{.ItemID = a, .Quantity = 3}, {.ItemID = a, .Quantity = 3}});

  EXPECT_EQ(orderRefusal([&] { guestOrder(twoLines); }),
            (std::pair<std::string, std::vector<std::int64_t>>{"out_of_stock", {a}}));
  EXPECT_EQ(stock(a), 5);
  EXPECT_EQ(count("orders"), 0);
  // Several short items are listed once each, in the order of their first line.
  EXPECT_EQ(orderRefusal([&] {
              guestOrder(cart({{.ItemID = free, .Quantity = 1}, {.ItemID = b, .Quantity = 1},
                               {.ItemID = a, .Quantity = 6}, {.ItemID = b, .Quantity = 1}}));
            }),
            (std::pair<std::string, std::vector<std::int64_t>>{"out_of_stock", {b, a}}));

  exec("UPDATE menu_items SET stock_qty = 6 WHERE id = " + id(a));
  const store::OrderView o = guestOrder(cart({{.ItemID = a, .Quantity = 3}, {.ItemID = free, .Quantity = 2},
                                              {.ItemID = a, .Quantity = 3}}));
  EXPECT_EQ(stock(a), 0);
  EXPECT_EQ(stock(free), -1);  // still uncounted
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_item_stock WHERE order_id = " + id(o.ID) + " AND menu_item_id = " +
                   id(a) + " AND quantity = 3 AND returned_at IS NULL AND consumed_at IS NULL"),
            2);
  EXPECT_EQ(count("order_item_stock"), 2);  // none for the uncounted item
}

TEST_F(MenuDataTest, CategoryHoursInTheEstablishmentZone) {
  // Friday 18:00 to 02:00 in São Paulo (UTC−3 all year).
  settings(R"({"orders_enabled":true,"timezone":"America/Sao_Paulo"})");
  store.menuData.SetCategorySchedule(est, category,
                                     store::MenuSchedule{.Days = 1 << 5, .Opens = "18:00", .Closes = "02:00"});
  const std::int64_t a = newItem("Porção", 3000);
  const std::int64_t b = newItem("Água", 400, std::nullopt, newCategory(est, "Sempre"));
  // 2025-03-07 is a Friday.
  auto at = [&](const char* utc) { clock = parseTime(utc); };

  struct Case {
    const char* utc;  // local time is three hours earlier
    bool open;
  };
  for (const Case c : {Case{"2025-03-08T04:30:00Z", true},    // Saturday 01:30, from Friday's window
                       Case{"2025-03-08T22:00:00Z", false},   // Saturday 19:00
                       Case{"2025-03-07T20:59:00Z", false},   // Friday 17:59
                       Case{"2025-03-07T21:00:00Z", true},    // Friday 18:00
                       Case{"2025-03-08T05:00:00Z", true},    // Saturday 02:00
                       Case{"2025-03-08T05:01:00Z", false}}) {  // Saturday 02:01
    at(c.utc);
    auto refusal = orderRefusal([&] { guestOrder(cart({{.ItemID = a, .Quantity = 1}})); });
    EXPECT_EQ(refusal.first, c.open ? "" : "item_unavailable") << c.utc;
    if (!c.open) {
      EXPECT_EQ(refusal.second, std::vector<std::int64_t>{a}) << c.utc;
    }
  }
  at("2025-03-08T22:00:00Z");
  EXPECT_EQ(orderRefusal([&] { guestOrder(cart({{.ItemID = b, .Quantity = 1}, {.ItemID = a, .Quantity = 1}})); }),
            (std::pair<std::string, std::vector<std::int64_t>>{"item_unavailable", {a}}));
  EXPECT_EQ(count("orders"), 3);
}

TEST_F(MenuDataTest, ReadyConsumesAndUndoOfThatReadyTakesItBack) {
  const std::int64_t a = newItem("Pudim", 900, 10);
  const store::OrderView o = guestOrder(cart({{.ItemID = a, .Quantity = 2}}));
  store::OrderItemView before = line(o.ID);
  const Time ready = clock + std::chrono::minutes(5);
  const Time later = clock + std::chrono::minutes(9);

  kitchen(o.ID, "start", before, clock);
  EXPECT_EQ(ledger("consumed_at", before.ID), "");
  kitchen(o.ID, "ready", before, ready);
  EXPECT_EQ(ledger("consumed_at", before.ID), stamp(ready));
  kitchen(o.ID, "ready", before, later);  // a later ready keeps the first one's instant
  EXPECT_EQ(ledger("consumed_at", before.ID), stamp(ready));

  // Undo of a ready made at another instant takes nothing back.
  before.Status = "ready";
  before.ReadyAt = later;
  kitchen(o.ID, "undo", before, later);
  EXPECT_EQ(ledger("consumed_at", before.ID), stamp(ready));
  // Undo of that very ready does.
  before.ReadyAt = ready;
  kitchen(o.ID, "undo", before, later);
  EXPECT_EQ(ledger("consumed_at", before.ID), "");
  EXPECT_EQ(stock(a), 8);  // kitchen steps never move the count

  // Cancelled after the undo, never ready: the units come back at close.
  exec("UPDATE order_items SET status = 'cancelled', ready_at = NULL WHERE id = " + id(before.ID));
  close(o.ID, later);
  EXPECT_EQ(stock(a), 10);
}

TEST_F(MenuDataTest, CloseGivesBackCancelledLinesThatWereNeverReady) {
  const std::int64_t a = newItem("Pudim", 900, 10);
  const std::int64_t b = newItem("Torta", 900, 10);
  const std::int64_t c = newItem("Bolo", 900, 10);
  const std::int64_t d = newItem("Sorvete", 900, 10);
  const store::OrderView o = guestOrder(cart({{.ItemID = a, .Quantity = 2},
                                              {.ItemID = b, .Quantity = 2},
                                              {.ItemID = c, .Quantity = 1},
                                              {.ItemID = d, .Quantity = 3}}));
  const store::OrderItemView ready = line(o.ID, 2);
  kitchen(o.ID, "ready", ready, clock);  // c stays consumed
  store.menuData.SetItemStock(est, b, 99998);
  exec("UPDATE order_items SET status = 'cancelled' WHERE order_id = " + id(o.ID) + " AND menu_item_id <> " + id(d));
  exec("UPDATE order_items SET status = 'delivered' WHERE order_id = " + id(o.ID) + " AND menu_item_id = " + id(d));

  const Time at = clock + std::chrono::hours(1);
  close(o.ID, at);
  EXPECT_EQ(stock(a), 10);
  EXPECT_EQ(stock(b), 99999);  // capped
  EXPECT_EQ(stock(c), 9);      // consumed: never given back
  EXPECT_EQ(stock(d), 7);      // delivered: nothing back
  EXPECT_EQ(ledger("returned_at", line(o.ID, 0).ID), stamp(at));
  EXPECT_EQ(ledger("returned_at", ready.ID), "");
  EXPECT_EQ(ledger("returned_at", line(o.ID, 3).ID), "");

  close(o.ID, at + std::chrono::hours(1));  // a row is given back once
  EXPECT_EQ(stock(a), 10);
  EXPECT_EQ(ledger("returned_at", line(o.ID, 0).ID), stamp(at));
}

TEST_F(MenuDataTest, AnItemNoLongerCountedGetsNothingButItsRowIsSettled) {
  const std::int64_t a = newItem("Pudim", 900, 10);
  const std::int64_t b = newItem("Torta", 900, 10);
  const store::OrderView o = guestOrder(cart({{.ItemID = a, .Quantity = 2}, {.ItemID = b, .Quantity = 1}}));
  const std::int64_t lineB = line(o.ID, 1).ID;
  store.menuData.SetItemStock(est, a, std::nullopt);
  exec("DELETE FROM menu_items WHERE id = " + id(b));
  exec("UPDATE order_items SET status = 'cancelled' WHERE order_id = " + id(o.ID));
  close(o.ID, clock);
  EXPECT_EQ(stock(a), -1);
  EXPECT_EQ(ledger("returned_at", line(o.ID, 0).ID), stamp(clock));
  EXPECT_EQ(ledger("returned_at", lineB), stamp(clock));
  store.menuData.SetItemStock(est, a, 3);  // a later recount is not topped up by the old row
  close(o.ID, clock);
  EXPECT_EQ(stock(a), 3);
}

TEST_F(MenuDataTest, SettersRefuseBadValuesAndChangeNothing) {
  const std::int64_t a = newItem("Pudim", 900, 4);
  for (int bad : {-1, 100000}) {
    EXPECT_THROW(store.menuData.SetItemStock(est, a, bad), store::Conflict) << bad;
    EXPECT_EQ(stock(a), 4);
  }
  store.menuData.SetItemStock(est, a, 0);
  EXPECT_EQ(stock(a), 0);
  store.menuData.SetItemStock(est, a, 99999);
  EXPECT_EQ(stock(a), 99999);
  EXPECT_EQ(text("SELECT updated_at FROM menu_items WHERE id = " + id(a)), stamp(clock));
  EXPECT_THROW(store.menuData.SetItemStock(est + 1, a, 1), store::NotFound);

  store.menuData.SetCategorySchedule(est, category,
                                     store::MenuSchedule{.Days = 0b0111110, .Opens = "11:00", .Closes = "15:00"});
  auto schedule = [&] {
    return text("SELECT available_days || ' ' || available_from || '-' || available_until FROM menu_categories "
                "WHERE id = " + id(category));
  };
  ASSERT_EQ(schedule(), "62 11:00-15:00");
  for (const store::MenuSchedule& bad : {store::MenuSchedule{.Days = 0},
                                         store::MenuSchedule{.Days = 3, .Opens = "11:00"},
                                         store::MenuSchedule{.Days = 3, .Opens = "11:00", .Closes = "11:00"},
                                         store::MenuSchedule{.Days = 128}}) {
    EXPECT_THROW(store.menuData.SetCategorySchedule(est, category, bad), store::Conflict)
        << bad.Days << " " << bad.Opens;
    EXPECT_EQ(schedule(), "62 11:00-15:00");
  }
  store.menuData.SetCategorySchedule(est, category, std::nullopt);
  EXPECT_EQ(schedule(), "127 -");
  EXPECT_THROW(store.menuData.SetCategorySchedule(est, category + 100, std::nullopt), store::NotFound);
}

}  // namespace
}  // namespace corvanel::store::sqlite
