// The one closing function of orders, kind by kind on a real database: which
// lines each kind closes and how, what the row gets (closed_by, updated_at),
// the order-closed hooks run once, and a marketplace close of an order that
// is no longer open writing nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sqlitestore/foundation.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/order_test_util.h"

namespace corvanel::store::sqlite {
namespace {

class OrderRowsTest : public OrderStoreTest {
 protected:
  bool registerHooks() const override { return false; }

  void SetUp() override {
    OrderStoreTest::SetUp();
    store.OrderHooks().AddOrderClosed([this](db::Conn&, const store::OrderContext&, std::int64_t, std::int64_t order,
                                             std::string_view status, std::string_view reason, Time) {
      closed.push_back(std::to_string(order) + " " + std::string(status) + " " + std::string(reason));
    });
    joinAllOrderEvents(store);
    prato = newItem("Prato", 3000);
    waiter = newUser("Ana");
    earlier = newUser("Bia");
  }

  // A guest order whose three lines are ready, pending and cancelled, with
  // a closing user already written (as a row the marketplace mirrors may
  // carry), its stamps older than the fixture's clock.
  store::OrderView threeLines() {
    const store::OrderView o = guestOrder(cart({{.ItemID = prato, .Quantity = 1},
                                                {.ItemID = prato, .Quantity = 1},
                                                {.ItemID = prato, .Quantity = 1}}),
                                          store::OrderContext{.ClientID = "cli"});
    const char* statuses[] = {"ready", "pending", "cancelled"};
    for (int i = 0; i < 3; ++i) {
      exec("UPDATE order_items SET status = '" + std::string(statuses[i]) + "' WHERE id = " + id(o.Items[i].ID));
    }
    exec("UPDATE orders SET closed_by = " + id(earlier) + " WHERE id = " + id(o.ID));
    return o;
  }

  bool close(orderrows::CloseKind kind, const store::OrderView& o) {
    return store.SharedContext().Transaction([&](db::Conn& conn) {
      return orderrows::closeOrder(conn, store.OrderHooks(), {},
                                   {.Kind = kind,
                                    .Establishment = est,
                                    .Order = o.ID,
                                    .Status = "delivered",
                                    .Reason = "fim",
                                    .ClosedBy = waiter,
                                    .Now = clock});
    });
  }

  std::string row(const store::OrderView& o, const std::string& columns) {
    return text("SELECT " + columns + " FROM orders WHERE id = " + id(o.ID));
  }
  std::string lines(const store::OrderView& o) {
    return text("SELECT group_concat(status, ',') FROM (SELECT status FROM order_items WHERE order_id = " +
                id(o.ID) + " ORDER BY position)");
  }

  std::int64_t prato = 0, waiter = 0, earlier = 0;
  std::vector<std::string> closed;
};

TEST_F(OrderRowsTest, EachKindClosesItsLinesAndRowThenRunsTheHooksOnce) {
  struct Case {
    orderrows::CloseKind kind;
    const char* name;
    const char* lines;  // after the close, by position
    bool closedBy;      // the closing user written (else the earlier one stays)
  };
  for (const Case& c : std::vector<Case>{
           {orderrows::CloseKind::Settle, "settle", "delivered,cancelled,cancelled", true},
           {orderrows::CloseKind::Bill, "bill", "delivered,delivered,cancelled", true},
           {orderrows::CloseKind::Marketplace, "marketplace", "delivered,delivered,cancelled", false},
       }) {
    closed.clear();
    const store::OrderView o = threeLines();
    clock += std::chrono::minutes(1);
    EXPECT_TRUE(close(c.kind, o)) << c.name;
    EXPECT_EQ(lines(o), c.lines) << c.name;
    EXPECT_EQ(row(o, "status || ' ' || close_reason || ' ' || closed_at"), "delivered fim " + stamp(clock)) << c.name;
    EXPECT_EQ(row(o, "closed_by"), id(c.closedBy ? waiter : earlier)) << c.name;
    EXPECT_EQ(closed, std::vector<std::string>{id(o.ID) + " delivered fim"}) << c.name;
    if (c.kind != orderrows::CloseKind::Marketplace) {
      // The row is written after its lines, so it keeps the close's instant.
      EXPECT_EQ(row(o, "updated_at"), stamp(clock)) << c.name;
    }
  }
}

TEST_F(OrderRowsTest, AMarketplaceCloseOfAClosedOrderWritesNothing) {
  const store::OrderView o = threeLines();
  exec("UPDATE orders SET status = 'cancelled', close_reason = 'kitchen' WHERE id = " + id(o.ID));
  const std::string before = row(o, "status || ' ' || close_reason || ' ' || change_seq");
  EXPECT_FALSE(close(orderrows::CloseKind::Marketplace, o));
  EXPECT_EQ(row(o, "status || ' ' || close_reason || ' ' || change_seq"), before);
  EXPECT_EQ(lines(o), "ready,pending,cancelled");
  EXPECT_TRUE(closed.empty());
}

}  // namespace
}  // namespace corvanel::store::sqlite
