#pragma once
// Test fixture for bills and table moves: the order fixture (guest orders on
// "Mesa 2", the order hooks with the bill link registered) with a waiter,
// a dish of R$ 10,00, helpers that set order states with SQL, and the
// capture of bill and floor refusals and of log lines.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "logging/logging.h"
#include "logging/testing.h"
#include "sqlitestore/order_test_util.h"
#include "store/bills.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

// The code, field and balance of a refusal; {"", "", 0} when there is none.
using Refusal = std::tuple<std::string, std::string, std::int64_t>;

template <class F>
Refusal billRefusal(F&& fn) {
  try {
    fn();
  } catch (const store::BillError& e) {
    return {e.Code, e.Field, e.BalanceCents};
  }
  return {"", "", 0};
}

template <class F>
Refusal floorRefusal(F&& fn) {
  try {
    fn();
  } catch (const store::FloorError& e) {
    return {e.Code, e.Field, e.BalanceCents};
  }
  return {"", "", 0};
}

// Log lines written while alive.
class LogCapture {
 public:
  LogCapture() {
    logging::SetDefault(logging::NewLogger(log_, "text", std::make_shared<logging::LevelVar>()));
  }
  ~LogCapture() { logging::SetDefault(nullptr); }
  std::vector<std::string> Lines(const std::string& msg) { return log_.Lines(msg); }

 private:
  logging::testing::MemoryLog log_;
};

class BillStoreTest : public OrderStoreTest {
 protected:
  void SetUp() override {
    OrderStoreTest::SetUp();
    waiter = newUser("Ana");
    dish = newItem("Prato", 1000);
  }

  // A guest order of `quantity` dishes on `tableID` at the fixture's clock.
  store::OrderView order(std::int64_t tableID, int quantity = 1) {
    return store.orders.CreateOrder({}, est, tableID, cart({{.ItemID = dish, .Quantity = quantity}}), clock);
  }

  std::optional<std::int64_t> billOf(std::int64_t orderID) {
    const std::int64_t v = scalar("SELECT COALESCE(bill_id, 0) FROM orders WHERE id = " + id(orderID));
    return v == 0 ? std::nullopt : std::optional<std::int64_t>(v);
  }

  // The open bill of the table (it must have one).
  std::int64_t openBill(std::int64_t tableID) {
    return scalar("SELECT id FROM bills WHERE status = 'open' AND table_id = " + id(tableID));
  }

  // Sets an order and its lines that are not cancelled to `status`.
  void setOrderStatus(std::int64_t orderID, const std::string& status) {
    exec("UPDATE order_items SET status = '" + status + "' WHERE status <> 'cancelled' AND order_id = " +
         id(orderID));
    exec("UPDATE orders SET status = '" + status + "'" +
         (status == "delivered" || status == "cancelled" ? ", closed_at = '2025-03-09T11:00:00.000Z'" : "") +
         " WHERE id = " + id(orderID));
  }

  store::BillPayment pay(std::int64_t billID, std::int64_t amount, const std::string& method = "pix") {
    return store.bills.AddBillPayment(est, billID, {.Method = method, .AmountCents = amount}, waiter, clock).second;
  }

  std::int64_t waiter = 0;
  std::int64_t dish = 0;
};

}  // namespace corvanel::store::sqlite
