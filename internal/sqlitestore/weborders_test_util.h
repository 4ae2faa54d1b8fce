#pragma once
// Test fixture for web orders: the order fixture (store, hooks, an
// establishment taking orders, its table and a category) with two menu items,
// a valid pickup and delivery submission, and helpers that accept, deliver
// and give a web order a bill.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sqlitestore/foundation.h"
#include "sqlitestore/order_test_util.h"
#include "sqlitestore/weborders.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

class WebOrderStoreTest : public OrderStoreTest {
 protected:
  void SetUp() override {
    OrderStoreTest::SetUp();
    pastel = newItem("Pastel", 700);
    suco = newItem("Suco", 800);
  }

  // A valid pickup of one pastel and two juices.
  store::WebOrderInput pickup() {
    store::WebOrderInput in;
    in.Mode = "pickup";
    in.Lines = {{.ItemID = pastel, .Quantity = 1, .Name = "Pastel", .UnitPriceCents = 700},
                {.ItemID = suco, .Quantity = 2, .Note = "sem gelo", .Name = "Suco", .UnitPriceCents = 800}};
    in.SubtotalCents = 2300;
    in.PaymentMethod = "pix";
    in.PrepMinutes = 20;
    in.Name = "Ana Souza";
    in.Phone = "(11) 98765-4321";
    in.Consent = true;
    return in;
  }
  store::WebOrderInput delivery() {
    store::WebOrderInput in = pickup();
    in.Mode = "delivery";
    in.DeliveryFeeCents = 500;
    in.DeliveryMinutes = 30;
    in.District = "Centro";
    in.Street = "Rua A";
    in.HouseNumber = "10";
    return in;
  }

  store::WebOrder create(const store::WebOrderInput& in, const store::OrderContext& ctx = {}) {
    return store.webOrders.CreateWebOrder(ctx, est, in, clock);
  }
  store::WebOrder accept(std::int64_t webOrderID, std::optional<std::int64_t> user = std::nullopt) {
    return store.webOrders.AcceptWebOrder({}, est, webOrderID, user, clock);
  }

  // A bill of the web order on its technical table, as its first payment
  // opens it.
  std::int64_t webBill(const store::WebOrder& w, const char* status = "open") {
    const bool open = std::string(status) == "open";
    exec("INSERT INTO bills (establishment_id, table_id, status, closed_at) VALUES (" + id(est) + ", " +
         id(w.Order->TableID) + ", '" + status + "', " + (open ? "NULL" : "'2025-03-09T12:00:00.000Z'") + ")");
    const std::int64_t bill = scalar("SELECT MAX(id) FROM bills");
    exec("UPDATE web_orders SET bill_id = " + id(bill) + " WHERE id = " + id(w.ID));
    return bill;
  }

  // Takes the kitchen order through ready to delivered.
  void deliver(std::int64_t orderID, std::int64_t user) {
    store.orders.StartStationItems(est, orderID, std::nullopt, "Cozinha", clock);
    store.orders.ReadyStationItems(est, orderID, std::nullopt, "Cozinha", clock);
    store.orders.DeliverOrder(est, orderID, user, clock);
  }

  // The code and field of the WebOrderError `fn` throws ("" when none).
  template <class F>
  static std::pair<std::string, std::string> refusal(F&& fn) {
    try {
      fn();
    } catch (const WebOrderError& e) {
      return {e.Code, e.Field};
    }
    return {"", ""};
  }

  std::int64_t pastel = 0, suco = 0;
};

}  // namespace corvanel::store::sqlite
