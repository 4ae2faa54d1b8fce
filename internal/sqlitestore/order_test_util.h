#pragma once
// Test fixture for orders: a migrated store with the settings sections and
// (unless the test asks otherwise) the order hooks registered, an
// establishment taking guest orders, its table "Mesa 2", a category and
// helpers that write menu rows, users and settings with SQL.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlitestore/order_hooks.h"
#include "sqlitestore/test_db.h"
#include "sqlitestore/order_events_testing.h"
#include "store/orders.h"
#include "store/settings.h"

namespace corvanel::store::sqlite {

class OrderStoreTest : public StoreTest {
 protected:
  // Whether SetUp joins every store area to the order events and seals them
  // (tests of the registry add their own hooks first).
  virtual bool registerHooks() const { return true; }

  void SetUp() override {
    store::RegisterSettingsSections();
    if (registerHooks()) joinAllOrderEvents(store);
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    table = store.tables.CreateTable(est, "Mesa 2");
    settings(R"({"orders_enabled":true})");
    category = newCategory(est, "Pratos");
  }

  static std::string id(std::int64_t v) { return std::to_string(v); }

  void settings(const std::string& json) {
    SQLite::Database& db = *database->Writer().Acquire();
    SQLite::Statement st(db, "UPDATE establishments SET settings_json = ? WHERE id = ?");
    st.bind(1, json);
    st.bind(2, est);
    st.exec();
  }

  std::int64_t newCategory(std::int64_t establishmentID, const std::string& name) {
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + id(establishmentID) + ", '" + name + "')");
    return scalar("SELECT MAX(id) FROM menu_categories");
  }

  std::int64_t newItem(const std::string& name, std::int64_t priceCents, std::optional<int> stock = std::nullopt,
                       std::int64_t categoryID = 0) {
    if (categoryID == 0) categoryID = category;
    const std::int64_t owner = scalar("SELECT establishment_id FROM menu_categories WHERE id = " + id(categoryID));
    exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents, stock_qty) VALUES (" + id(owner) +
         ", " + id(categoryID) + ", '" + name + "', " + id(priceCents) + ", " + (stock ? id(*stock) : "NULL") + ")");
    return scalar("SELECT MAX(id) FROM menu_items");
  }

  std::int64_t newOption(std::int64_t itemID, const std::string& group, const std::string& name,
                         std::int64_t deltaCents, const std::string& kind = "variation") {
    exec("INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind, position) VALUES (" +
         id(itemID) + ", '" + group + "', '" + name + "', " + id(deltaCents) + ", '" + kind +
         "', (SELECT COUNT(*) FROM menu_item_options WHERE item_id = " + id(itemID) + "))");
    return scalar("SELECT MAX(id) FROM menu_item_options");
  }

  std::int64_t newUser(const std::string& name, bool active = true) {
    store::User u;
    u.EstablishmentID = est;
    u.Name = name;
    u.Email = name + "@example.com";
    u.PasswordHash = "x";
    u.Role = "waiter";
    u.Active = active;
    store.users.CreateUser(u);
    return u.ID;
  }

  std::int64_t stock(std::int64_t itemID) {
    return scalar("SELECT COALESCE(stock_qty, -1) FROM menu_items WHERE id = " + id(itemID));
  }
  std::int64_t count(const std::string& tableName) { return scalar("SELECT COUNT(*) FROM " + tableName); }

  static store::OrderInput cart(std::vector<store::OrderInputItem> lines, std::string note = {},
                                std::string allergy = {}) {
    return store::OrderInput{.Items = std::move(lines), .Note = std::move(note), .Allergy = std::move(allergy)};
  }

  // A guest order on the fixture's table at the fixture's clock.
  store::OrderView guestOrder(const store::OrderInput& input, const store::OrderContext& ctx = {}) {
    return store.orders.CreateOrder(ctx, est, table.ID, input, clock);
  }
  store::OrderView staffOrder(std::int64_t author, const store::OrderInput& input) {
    return store.orders.CreateOrder(store::OrderContext{.StaffAuthor = author}, est, table.ID, input, clock);
  }

  std::int64_t est = 0;
  store::Table table;
  std::int64_t category = 0;
};

// The code of the OrderError `fn` throws ("" when it throws none) and its
// items.
template <class F>
std::pair<std::string, std::vector<std::int64_t>> orderRefusal(F&& fn) {
  try {
    fn();
  } catch (const store::OrderError& e) {
    return {e.Code, e.Items};
  }
  return {"", {}};
}

}  // namespace corvanel::store::sqlite
