// Order creation, loading and snapshots on a real database: what one order
// writes, the limits and refusals (nothing of a refused cart survives), the
// staff rules, labels, the change sequence, and the order hook registry.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sqlitestore/order_test_util.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {
namespace {

class OrdersTest : public OrderStoreTest {
 protected:
  // Nothing of any order exists.
  void expectNothingWritten() {
    // The counts take no establishment, so they cover rows of others too. It only holds in a test
    // where no order has succeeded before the call.
    EXPECT_EQ(count("orders"), 0);
    EXPECT_EQ(count("order_items"), 0);
    EXPECT_EQ(count("order_item_options"), 0);
    EXPECT_EQ(count("order_item_stock"), 0);
  }
};

TEST_F(OrdersTest, CreateWritesTheOrderItsLineAndOption) {
  const std::int64_t a = newItem("Pizza", 4000);
  const std::int64_t v = newOption(a, "Tamanho", "Grande", 500);
  // One line of two units with a priced option, so that unit price, quantity and option can each
  // be told apart in the result.
  store::OrderView o = guestOrder(cart({{.ItemID = a, .Quantity = 2, .OptionIDs = {v}, .Note = "sem cebola"}}, "mesa da janela"),
                                  store::OrderContext{.ClientID = "cli-1"});

  EXPECT_EQ(o.Status, "pending");
  // The option's delta goes into the unit price before the quantity multiplies it: (4000 + 500) *
  // 2 = 9000.
  EXPECT_EQ(o.TotalCents, 2 * 4500);
  EXPECT_EQ(o.ChangeSeq, 1);
  EXPECT_EQ(o.Source, "table");
  EXPECT_EQ(o.Channel, "table");
  EXPECT_EQ(o.ClientID, "cli-1");
  EXPECT_EQ(o.Note, "mesa da janela");
  // A guest order starts unconfirmed and without an author, whereas a staff order gets both at
  // creation.
  EXPECT_FALSE(o.ConfirmedAt);
  EXPECT_FALSE(o.CreatedBy);
  EXPECT_EQ(o.CreatedAt, clock);
  EXPECT_EQ(o.TableLabel, "Mesa 2");
  // The establishment's counter and the order's own change_seq hold the same number after the
  // first order. The snapshot watermark below is expected to match it.
  EXPECT_EQ(scalar("SELECT value FROM order_sequences WHERE establishment_id = " + id(est)), 1);
  EXPECT_EQ(scalar("SELECT change_seq FROM orders"), 1);
  EXPECT_EQ(scalar("SELECT total_cents FROM orders"), 9000);

  // ASSERT and not EXPECT, because the next line takes a reference to element 0, which an empty
  // list does not have.
  ASSERT_EQ(o.Items.size(), 1u);
  const store::OrderItemView& line = o.Items[0];
  EXPECT_EQ(line.StationName, "Cozinha");
  EXPECT_EQ(line.UnitPriceCents, 4500);
  EXPECT_EQ(line.Quantity, 2);
  EXPECT_EQ(line.Note, "sem cebola");
  EXPECT_EQ(line.MenuItemID, a);
  EXPECT_EQ(line.Name, "Pizza");
  EXPECT_EQ(line.ProductionStep, "");
  EXPECT_EQ(line.PrepMinutes, 0);
  ASSERT_EQ(line.Options.size(), 1u);
  EXPECT_EQ(line.Options[0], (store::OrderItemOption{.GroupName = "Tamanho", .Name = "Grande",
                                                      .PriceDeltaCents = 500, .Kind = "variation"}));
  EXPECT_EQ(count("order_item_options"), 1);

  // An empty filter asks for every open order of the establishment. The result pairs the list with
  // the watermark, and the loaded lines and options have to equal what creation returned.
  auto [open, watermark] = store.orders.SnapshotOrders(est, {});
  EXPECT_EQ(watermark, 1);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].ID, o.ID);
  ASSERT_EQ(open[0].Items.size(), 1u);
  EXPECT_EQ(open[0].Items[0].Options, line.Options);
  EXPECT_EQ(store.orders.Order(est, o.ID).TotalCents, 9000);
}

TEST_F(OrdersTest, StationsOfTheLines) {
  // A pizza-flow station bound to a category; an item of an unbound category
  // goes to the first active station; the station's copied prep minutes.
  exec("INSERT INTO production_stations (establishment_id, name, sort_order, pizza_flow) VALUES (" + id(est) +
       ", 'Forno', 5, 1)");
  // exec hands back no id, so the newest row is found by its highest id. This must run before
  // another station is inserted.
  const std::int64_t forno = scalar("SELECT MAX(id) FROM production_stations");
  const std::int64_t pizzas = newCategory(est, "Pizzas");
  exec("UPDATE menu_categories SET station_id = " + id(forno) + " WHERE id = " + id(pizzas));
  const std::int64_t pizza = newItem("Margherita", 3000, std::nullopt, pizzas);
  const std::int64_t soup = newItem("Sopa", 1500);
  exec("UPDATE menu_items SET prep_minutes = 12 WHERE id = " + id(soup));

  // The lines come back in cart order, so index 0 is the pizza and index 1 the soup. Only the line
  // at the pizza-flow station starts with a production step.
  store::OrderView o = guestOrder(cart({{.ItemID = pizza, .Quantity = 1}, {.ItemID = soup, .Quantity = 1}}));
  ASSERT_EQ(o.Items.size(), 2u);
  EXPECT_EQ(o.Items[0].StationName, "Forno");
  EXPECT_EQ(o.Items[0].ProductionStep, "assembly");
  EXPECT_EQ(o.Items[1].StationName, "Cozinha");
  EXPECT_EQ(o.Items[1].ProductionStep, "");
  EXPECT_EQ(o.Items[1].PrepMinutes, 12);

  // The bound station archived: its items fall back to the first active one.
  exec("UPDATE production_stations SET active = 0, deleted_at = '2025-01-01T00:00:00.000Z' WHERE id = " + id(forno));
  // The category still points at the archived station, so the fallback happens when the order is
  // created and needs no change to the menu.
  EXPECT_EQ(guestOrder(cart({{.ItemID = pizza, .Quantity = 1}})).Items[0].StationName, "Cozinha");
  // No active station at all: every line is unavailable.
  exec("UPDATE production_stations SET active = 0 WHERE establishment_id = " + id(est));
  // Clearing active is enough here, with no deleted_at set. The soup itself is still available,
  // yet the refusal has the same code as an unavailable item and names the soup's id.
  EXPECT_EQ(orderRefusal([&] { guestOrder(cart({{.ItemID = soup, .Quantity = 1}})); }),
            (std::pair<std::string, std::vector<std::int64_t>>{"item_unavailable", {soup}}));
}

TEST_F(OrdersTest, RefusedCartsLeaveNothing) {
  const std::int64_t a = newItem("Pizza", 4000);
  // This makes the pizza an item that needs a variation. The cases below that test something else
  // about it therefore pass v, so that a missing variation is not a second reason to refuse them.
  const std::int64_t v = newOption(a, "Tamanho", "Grande", 500);
  const std::int64_t b = newItem("Suco", 800);
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  const std::int64_t foreign = newItem("Alheio", 100, std::nullopt, newCategory(other, "Deles"));
  // The allergy case needs a staff author, because a guest's allergy text is dropped instead of
  // being checked.
  const std::int64_t author = newUser("Bia");
  exec("UPDATE menu_items SET available = 0 WHERE id = " + id(b));
  const std::string long1001(1001, 'x');

  // One refused cart: the context and input handed to CreateOrder, and the refusal code expected.
  // The name is only printed when the case fails.
  struct Case {
    std::string name;
    store::OrderContext ctx;
    store::OrderInput input;
    std::string code;
  };
  // Quantities 0 and 21 lie just outside the accepted range of a line; a line of 20 is taken in
  // SettingsLimits. The last case has a good first line, which must not be written when the second
  // is refused.
  const std::vector<Case> cases = {
      {"empty cart", {}, cart({}), "invalid"},
      {"quantity 0", {}, cart({{.ItemID = a, .Quantity = 0, .OptionIDs = {v}}}), "invalid"},
      {"quantity 21", {}, cart({{.ItemID = a, .Quantity = 21, .OptionIDs = {v}}}), "invalid"},
      {"item id 0", {}, cart({{.ItemID = 0, .Quantity = 1}}), "invalid"},
      {"line note 501", {}, cart({{.ItemID = a, .Quantity = 1, .OptionIDs = {v}, .Note = std::string(501, 'n')}}),
       "invalid"},
      {"order note 1001", {}, cart({{.ItemID = a, .Quantity = 1, .OptionIDs = {v}}}, long1001), "invalid"},
      {"staff allergy 201", {.StaffAuthor = author},
       cart({{.ItemID = a, .Quantity = 1, .OptionIDs = {v}}}, "", std::string(201, 'a')), "invalid"},
      {"unknown channel", {.Channel = "drive"}, cart({{.ItemID = a, .Quantity = 1, .OptionIDs = {v}}}), "invalid"},
      {"option repeated", {}, cart({{.ItemID = a, .Quantity = 1, .OptionIDs = {v, v}}}), "invalid_options"},
      {"variation missing", {}, cart({{.ItemID = a, .Quantity = 1}}), "variation_required"},
      {"an unavailable line", {}, cart({{.ItemID = a, .Quantity = 1, .OptionIDs = {v}}, {.ItemID = b, .Quantity = 1}}),
       "item_unavailable"},
  };
  for (const Case& c : cases) {
    // CreateOrder is called directly because each case brings its own context. Only the code is
    // compared, not the list of item ids that comes with it.
    EXPECT_EQ(orderRefusal([&] { store.orders.CreateOrder(c.ctx, est, table.ID, c.input, clock); }).first, c.code)
        << c.name;
  }
  // An option of another item, on an available line.
  const std::int64_t c2 = newItem("Chá", 500);
  // The tea has no options of its own, so the fault can only be that v belongs to the pizza.
  EXPECT_EQ(orderRefusal([&] { guestOrder(cart({{.ItemID = c2, .Quantity = 1, .OptionIDs = {v}}})); }).first,
            "invalid_options");
  // An item of another establishment is not found.
  EXPECT_THROW(guestOrder(cart({{.ItemID = foreign, .Quantity = 1}})), store::NotFound);
  // A table of another establishment, an inactive table.
  EXPECT_THROW(store.orders.CreateOrder({}, other, table.ID, cart({{.ItemID = c2, .Quantity = 1}}), clock),
               store::NotFound);
  store.tables.UpdateTable(est, table.ID, table.Label, false);
  // NotFound is also thrown for a foreign item, so the type alone would not show what was missing.
  // rfind with position 0 tests for a prefix: the message must begin with the words for the table.
  try {
    guestOrder(cart({{.ItemID = c2, .Quantity = 1}}));
    FAIL() << "inactive table accepted";
  } catch (const store::NotFound& e) {
    EXPECT_EQ(std::string(e.what()).rfind("order table", 0), 0u) << e.what();
  }
  // Checked once, after all the refusals: no order was accepted in this test, so a row left by any
  // one of them would show here.
  expectNothingWritten();
}

TEST_F(OrdersTest, UnavailableLinesAreAllListedInCartOrder) {
  const std::int64_t a = newItem("Pizza", 4000);
  const std::int64_t b = newItem("Suco", 800);
  const std::int64_t c = newItem("Chá", 500);
  exec("UPDATE menu_items SET available = 0 WHERE id IN (" + id(b) + ", " + id(c) + ")");
  // The list has one entry for each refused line, not for each distinct item: the tea is in the
  // cart twice and is named twice. The available pizza between them is left out, and the check
  // goes on past the first refusal.
  EXPECT_EQ(orderRefusal([&] {
              guestOrder(cart({{.ItemID = c, .Quantity = 1}, {.ItemID = a, .Quantity = 1}, {.ItemID = b, .Quantity = 1},
                               {.ItemID = c, .Quantity = 2}}));
            }),
            (std::pair<std::string, std::vector<std::int64_t>>{"item_unavailable", {c, b, c}}));
  EXPECT_EQ(count("orders"), 0);
}

TEST_F(OrdersTest, TotalsAboveTheBillLimitAreRefused) {
  const std::int64_t big = newItem("Caviar", store::MaxMoneyCents);
  // The price alone is at the limit, so the quantity of 2 takes this single line above it.
  EXPECT_EQ(orderRefusal([&] { guestOrder(cart({{.ItemID = big, .Quantity = 2}})); }).first, "invalid");
  // Each line fits, their sum does not.
  EXPECT_EQ(orderRefusal([&] {
              guestOrder(cart({{.ItemID = big, .Quantity = 1}, {.ItemID = newItem("Pão", 1), .Quantity = 1}}));
            }).first,
            "invalid");
  expectNothingWritten();
  // The limit itself is allowed: the same item once gives exactly MaxMoneyCents.
  EXPECT_EQ(guestOrder(cart({{.ItemID = big, .Quantity = 1}})).TotalCents, store::MaxMoneyCents);
}

TEST_F(OrdersTest, SettingsLimits) {
  const std::int64_t a = newItem("Pastel", 700);
  const std::int64_t author = newUser("Bia");
  // Builds a cart of n units. A line takes at most 20, so larger numbers are split: units(31)
  // gives lines of 20 and 11, units(30) gives 20 and 10.
  auto units = [&](int n) {
    std::vector<store::OrderInputItem> lines;
    for (; n > 0; n -= 20) lines.push_back({.ItemID = a, .Quantity = std::min(n, 20)});
    return cart(lines);
  };

  // orders_max_items below 1 counts as 30, however the units are split.
  settings(R"({"orders_enabled":true,"orders_max_items":0})");
  // The limit is on the sum of the quantities, 20 + 11 = 31, and not on the number of lines, which
  // is only 2. Staff orders have the same limit.
  EXPECT_EQ(orderRefusal([&] { guestOrder(units(31)); }).first, "too_many_items");
  EXPECT_EQ(orderRefusal([&] { staffOrder(author, units(31)); }).first, "too_many_items");
  // Exactly 30 units are taken. This order stays open and is the first of the five counted below.
  guestOrder(units(30));

  // Five open guest orders on the table (the one above and four more).
  for (int i = 0; i < 4; ++i) guestOrder(units(1));
  // One order of 30 units and four of a single unit make five open, so the sixth is refused.
  EXPECT_EQ(orderRefusal([&] { guestOrder(units(1)); }).first, "too_many_open");
  staffOrder(author, units(1));  // staff orders neither count nor are limited
  // The lowest id is the guest order of 30 units. Delivered no longer counts as open, which leaves
  // four.
  exec("UPDATE orders SET status = 'delivered' WHERE id = (SELECT MIN(id) FROM orders)");
  guestOrder(units(1));  // a closed order frees its place

  settings(R"({"orders_enabled":false})");
  // The table has five open guest orders again at this point, yet the answer is orders_disabled:
  // the switch is checked before the number of open orders.
  EXPECT_EQ(orderRefusal([&] { guestOrder(units(1)); }).first, "orders_disabled");
  staffOrder(author, units(1));  // staff orders do not need guest ordering
  settings(R"({"orders_enabled":true,"staff_orders_enabled":false})");
  // Guest ordering is on here, so the refusal comes from the staff switch alone.
  EXPECT_EQ(orderRefusal([&] { staffOrder(author, units(1)); }).first, "staff_orders_disabled");
}

// Creation keeps the decoded settings between orders: every change of the
// stored text, a return to a text seen before included, is read by the next
// order.
TEST_F(OrdersTest, EachOrderReadsTheSettingsAsTheyStandNow) {
  const std::int64_t a = newItem("Pastel", 700);
  // Two units lie between the limits used below: a limit of 1 refuses them, while 2 or the default
  // takes them.
  const store::OrderInput two = cart({{.ItemID = a, .Quantity = 2}});
  const char* on = R"({"orders_enabled":true})";
  // A settings text to store, and what the next order must answer under it.
  struct Step {
    const char* settings;
    std::string refusal;  // empty: the order is taken
  };
  // Texts come back after a different one was stored, both the plain one and the one with limit 1,
  // so settings kept from an earlier order would give a wrong answer. Four steps are taken, which
  // stays below the five open guest orders a table may have; adding more accepted steps would run
  // into that limit.
  const Step steps[] = {
      {on, ""},
      {R"({"orders_enabled":false})", "orders_disabled"},
      {on, ""},
      {R"({"orders_enabled":true,"orders_max_items":1})", "too_many_items"},
      {R"({"orders_enabled":true,"orders_max_items":2})", ""},
      {R"({"orders_enabled":true,"orders_max_items":1})", "too_many_items"},
      {on, ""},
  };
  int taken = 0;
  for (const Step& step : steps) {
    // Adds the settings text to any failure in this round, since the assertions alone do not tell
    // which step they belong to.
    SCOPED_TRACE(step.settings);
    settings(step.settings);
    if (step.refusal.empty()) {
      guestOrder(two);
      ++taken;
    } else {
      EXPECT_EQ(orderRefusal([&] { guestOrder(two); }).first, step.refusal);
    }
  }
  // Four orders were taken, and the three refused ones must have added no row.
  EXPECT_EQ(count("orders"), taken);
}

TEST_F(OrdersTest, StaffOrdersAndTheirAuthor) {
  const std::int64_t a = newItem("Pastel", 700);
  const std::int64_t author = newUser("Bia");
  // The same author is expected as creator and confirmer, with the confirmation at the creation
  // time: a staff order needs no separate confirming step.
  store::OrderView o = staffOrder(author, cart({{.ItemID = a, .Quantity = 1}}, "balcão", "amendoim"));
  EXPECT_EQ(o.Source, "staff");
  EXPECT_EQ(o.ClientID, "");
  EXPECT_EQ(o.CreatedBy, author);
  EXPECT_EQ(o.ConfirmedBy, author);
  EXPECT_EQ(o.ConfirmedAt, clock);
  EXPECT_EQ(o.CreatedByName, "Bia");
  EXPECT_EQ(o.ConfirmedByName, "Bia");
  EXPECT_EQ(o.Allergy, "amendoim");

  // A guest's allergy is never stored, even one too long to be accepted.
  store::OrderView g = guestOrder(cart({{.ItemID = a, .Quantity = 1}}, "", std::string(500, 'a')),
                                  store::OrderContext{.ClientID = "c"});
  EXPECT_EQ(g.Allergy, "");
  EXPECT_EQ(g.ClientID, "c");

  // A deactivated or deleted author, or one of another establishment.
  const std::int64_t gone = newUser("Caio", false);
  const std::int64_t archived = newUser("Duda");
  exec("UPDATE users SET deleted_at = '2025-01-01T00:00:00.000Z' WHERE id = " + id(archived));
  for (std::int64_t who : {gone, archived, std::int64_t{999}}) {
    // The message prefix is checked because a missing table or item throws NotFound as well.
    // ADD_FAILURE does not end the test, so the remaining authors are still tried.
    try {
      staffOrder(who, cart({{.ItemID = a, .Quantity = 1}}));
      ADD_FAILURE() << "author " << who << " accepted";
    } catch (const store::NotFound& e) {
      EXPECT_EQ(std::string(e.what()).rfind("order author", 0), 0u) << e.what();
    }
  }
  // The staff order and the guest order from above; the refused authors added none.
  EXPECT_EQ(count("orders"), 2);
}

TEST_F(OrdersTest, CustomerAccountOfTheEstablishmentOnly) {
  const std::int64_t a = newItem("Pastel", 700);
  exec("INSERT INTO customer_accounts (establishment_id, name, phone, password_hash, created_at) VALUES (" + id(est) +
       ", 'Rui', '11999990000', 'x', '2025-01-01T00:00:00.000Z')");
  const std::int64_t account = scalar("SELECT MAX(id) FROM customer_accounts");
  guestOrder(cart({{.ItemID = a, .Quantity = 1}}), store::OrderContext{.CustomerAccount = account});
  // No WHERE is needed while this is the only order.
  EXPECT_EQ(scalar("SELECT customer_account_id FROM orders"), account);
  // An account that is not one of the establishment's (erased since the
  // guest's session was checked) is a sign-out, not a missing record.
  EXPECT_THROW(guestOrder(cart({{.ItemID = a, .Quantity = 1}}), store::OrderContext{.CustomerAccount = account + 1}),
               store::CustomerAccountGone);
  // The account was accepted a moment ago, so this covers one that disappears between two orders,
  // and not just an id that never existed.
  store.customerAccounts.DeleteCustomerAccount(est, account);
  EXPECT_THROW(guestOrder(cart({{.ItemID = a, .Quantity = 1}}), store::OrderContext{.CustomerAccount = account}),
               store::CustomerAccountGone);
  EXPECT_EQ(count("orders"), 1);
  // Staff orders carry none.
  staffOrder(newUser("Bia"), cart({{.ItemID = a, .Quantity = 1}}));
  // Two and not one: the staff order has no account, and erasing the account also cleared the link
  // on the guest's earlier order, which itself stays.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE customer_account_id IS NULL"), 2);
}

TEST_F(OrdersTest, LabelsOfChannelsAndMarketplaceOrders) {
  const std::int64_t a = newItem("Pastel", 700);
  // Turns the fixture's table into the technical one for web orders. From here on plain guest
  // orders on it fail, which the last check relies on.
  exec("UPDATE tables SET kind = 'web' WHERE id = " + id(table.ID));
  // Each order is the acceptance of a web order of its own.
  auto web = [&](const char* channel) {
    // The token is the letter w and the number of rows so far, giving w0, w1 and w2, so that no
    // two web orders share one.
    exec(
        "INSERT INTO web_orders (establishment_id, public_token, mode, items_json, subtotal_cents, total_cents, "
        "payment_method, checkout_at, created_at, updated_at) VALUES (" +
        id(est) + ", 'w' || (SELECT COUNT(*) FROM web_orders), 'pickup', '[]', 700, 700, 'cash', 'now', 'now', 'now')");
    const std::int64_t webOrder = scalar("SELECT MAX(id) FROM web_orders");
    // The accepted subtotal of 700 matches the cart, one item at 700.
    return store.orders.CreateOrder(
        store::OrderContext{.Channel = channel, .WebAccept = store::WebAccept{.WebOrderID = webOrder, .Subtotal = 700}},
        est, table.ID, cart({{.ItemID = a, .Quantity = 1}}), clock);
  };
  const store::OrderView pickup = web("pickup");
  const store::OrderView counter = web("counter");
  const store::OrderView delivery = web("delivery");
  // Changed after the pickup was returned, so the view in hand still has the old number. The label
  // is therefore checked on a freshly loaded order.
  exec("UPDATE orders SET daily_number = 12, service_date = '2025-03-09' WHERE id = " + id(pickup.ID));
  // Tying a ticket to the delivery order by order_id makes the label use the ticket's display_id
  // instead of a channel name with a daily number.
  exec("INSERT INTO ifood_tickets (establishment_id, merchant_id, external_id, display_id, status, station_id, "
       "order_id, created_at, external_at, data_json) VALUES (" + id(est) + ", 'm', 'e', '4821', 'PLACED', 0, " +
       id(delivery.ID) + ", '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z', '{}')");
  EXPECT_EQ(store.orders.Order(est, pickup.ID).TableLabel, "Retirada #12");
  EXPECT_EQ(counter.TableLabel, "Balcão #2");  // numbered after the pickup
  EXPECT_EQ(store.orders.Order(est, delivery.ID).TableLabel, "iFood #4821");
  EXPECT_EQ(pickup.Channel, "pickup");
  // A web acceptance needs the technical table; guests cannot order on it.
  EXPECT_THROW(guestOrder(cart({{.ItemID = a, .Quantity = 1}})), store::NotFound);
}

TEST_F(OrdersTest, SnapshotFiltersAndOrder) {
  const std::int64_t a = newItem("Pastel", 700);
  exec("INSERT INTO production_stations (establishment_id, name) VALUES (" + id(est) + ", 'Bar')");
  const std::int64_t bar = scalar("SELECT MAX(id) FROM production_stations");
  const std::int64_t drinks = newCategory(est, "Bebidas");
  exec("UPDATE menu_categories SET station_id = " + id(bar) + " WHERE id = " + id(drinks));
  const std::int64_t juice = newItem("Suco", 800, std::nullopt, drinks);
  const store::Table other = store.tables.CreateTable(est, "Mesa 9");
  const store::Sector terrace = store.establishments.CreateSector(est, "Varanda");
  // Only the second table is in the sector. The fixture's table stays outside it, which the sector
  // filters below depend on.
  store.establishments.SetTableSector(est, other.ID, terrace.ID);

  // Before the first order the snapshot is an empty list with watermark 0, not an error.
  auto [empty, zero] = store.orders.SnapshotOrders(est, {});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(zero, 0);

  const store::OrderView first = guestOrder(cart({{.ItemID = a, .Quantity = 1}, {.ItemID = juice, .Quantity = 1}}));
  const store::OrderView food = guestOrder(cart({{.ItemID = a, .Quantity = 2}}));
  // Created third but dated a minute earlier, so it must be listed first although its id is higher
  // than those of the two orders before it. Sorting by id alone would fail here.
  const store::OrderView elsewhere = store.orders.CreateOrder(
      {}, est, other.ID, cart({{.ItemID = juice, .Quantity = 1}}), clock - std::chrono::minutes(1));
  const store::OrderView closed = guestOrder(cart({{.ItemID = a, .Quantity = 1}}));
  exec("UPDATE orders SET status = 'cancelled' WHERE id = " + id(closed.ID));
  // The first order's bar line is cancelled: still its only line at the bar.
  exec("UPDATE order_items SET status = 'cancelled' WHERE menu_item_id = " + id(juice) + " AND order_id = " +
       id(first.ID));

  // Reduces a list to its ids, so that one comparison covers both which orders are present and
  // their sequence.
  auto ids = [](const std::vector<store::OrderView>& list) {
    std::vector<std::int64_t> out;
    for (const auto& o : list) out.push_back(o.ID);
    return out;
  };
  auto [all, watermark] = store.orders.SnapshotOrders(est, {});
  EXPECT_EQ(ids(all), (std::vector<std::int64_t>{elsewhere.ID, first.ID, food.ID}));  // oldest first, then id
  // The watermark is the establishment's counter, so it does not depend on which orders the list
  // contains; the cancelled order is missing from the list.
  EXPECT_EQ(watermark, scalar("SELECT value FROM order_sequences"));
  EXPECT_EQ(all[1].Items.size(), 2u);

  auto [atBar, w2] = store.orders.SnapshotOrders(est, {.Station = bar});
  // The station filter works twice: it keeps the orders with a line at the bar, and within them
  // only those lines. The first order has two lines but shows one, and the food order drops out.
  ASSERT_EQ(ids(atBar), (std::vector<std::int64_t>{elsewhere.ID, first.ID}));
  ASSERT_EQ(atBar[1].Items.size(), 1u);
  EXPECT_EQ(atBar[1].Items[0].Status, "cancelled");
  EXPECT_EQ(atBar[1].Items[0].StationName, "Bar");

  EXPECT_EQ(ids(store.orders.SnapshotOrders(est, {.Table = table.ID}).first),
            (std::vector<std::int64_t>{first.ID, food.ID}));
  auto [inSector, w3] = store.orders.SnapshotOrders(est, {.Sector = terrace.ID});
  ASSERT_EQ(ids(inSector), (std::vector<std::int64_t>{elsewhere.ID}));
  EXPECT_EQ(inSector[0].SectorName, "Varanda");
  // Filters are combined, not alternatives: the table has open orders and so has the sector, but
  // no order is in both.
  EXPECT_TRUE(store.orders.SnapshotOrders(est, {.Table = table.ID, .Sector = terrace.ID}).first.empty());
  EXPECT_TRUE(
      store.orders.SnapshotOrders(store.establishments.CreateEstablishment("Outra", "outra").ID, {}).first.empty());

  EXPECT_THROW(store.orders.Order(est, 999), store::NotFound);
  // The order exists, but asking for it under a different establishment id gives the same NotFound
  // as an unknown order id.
  EXPECT_THROW(store.orders.Order(est + 1, first.ID), store::NotFound);
}

TEST_F(OrdersTest, ChangeSequenceFollowsTrackedWrites) {
  const std::int64_t a = newItem("Pastel", 700);
  const store::OrderView o = guestOrder(cart({{.ItemID = a, .Quantity = 1}}));
  // The writes below are plain SQL through exec, so the number has to move without any store
  // method being called.
  auto seq = [&] { return scalar("SELECT change_seq FROM orders WHERE id = " + id(o.ID)); };
  ASSERT_EQ(seq(), 1);
  // The order opened the table's bill; link it to another (closed) one.
  exec("INSERT INTO bills (establishment_id, table_id, status, closed_at) VALUES (" + id(est) + ", " + id(table.ID) +
       ", 'closed', '2025-03-09T12:00:00.000Z')");
  exec("UPDATE orders SET bill_id = (SELECT MAX(id) FROM bills) WHERE id = " + id(o.ID));
  // Moving an order to another bill is not a tracked change, so the number stays at 1.
  EXPECT_EQ(seq(), 1);
  exec("UPDATE orders SET priority = 1 WHERE id = " + id(o.ID));
  EXPECT_EQ(seq(), 2);
  exec("UPDATE order_items SET ready_actor = 'KDS' WHERE order_id = " + id(o.ID));
  // A write to a line raises the number of the order it belongs to: 1 at creation, 2 after the
  // priority, 3 now.
  EXPECT_EQ(seq(), 3);
  EXPECT_EQ(store.orders.Order(est, o.ID).ChangeSeq, 3);
}

TEST_F(OrdersTest, LinesOutliveTheirItemAndStation) {
  exec("INSERT INTO production_stations (establishment_id, name) VALUES (" + id(est) + ", 'Bar')");
  const std::int64_t bar = scalar("SELECT MAX(id) FROM production_stations");
  exec("UPDATE menu_categories SET station_id = " + id(bar) + " WHERE id = " + id(category));
  const std::int64_t a = newItem("Pastel", 700);
  // The order must be placed before the deletes, while the item and the station can still be
  // resolved.
  const store::OrderView o = guestOrder(cart({{.ItemID = a, .Quantity = 1}}));
  exec("DELETE FROM menu_items WHERE id = " + id(a));
  exec("DELETE FROM production_stations WHERE id = " + id(bar));
  const store::OrderView after = store.orders.Order(est, o.ID);
  ASSERT_EQ(after.Items.size(), 1u);
  // Deleting the rows empties both links, but the line itself stays. The item's name was copied to
  // the line and survives; the station's name is gone with the station.
  EXPECT_FALSE(after.Items[0].MenuItemID);
  EXPECT_FALSE(after.Items[0].StationID);
  EXPECT_EQ(after.Items[0].StationName, "");
  EXPECT_EQ(after.Items[0].Name, "Pastel");
  EXPECT_TRUE(after.Items[0].Options.empty());
}

// ---- The hook registry ----

class OrderHooksTest : public OrderStoreTest {
 protected:
  // Leaves the registry open, so that a test can add its own hooks first and then join the areas.
  // After sealing, adding a hook throws.
  bool registerHooks() const override { return false; }
};

TEST_F(OrderHooksTest, ListsRunInOrderAndAFailingHookRollsBack) {
  // The hooks below hold references to this list and to the flag, both locals of the test, so
  // orders may only be created while the test body is running.
  std::vector<std::string> calls;
  OrderHookRegistry& hooks = store.OrderHooks();
  // Checks run before the order row is inserted, which is why the draft's order id is still 0
  // here.
  hooks.AddCheckItem([&](db::Conn&, OrderDraft& d, const store::MenuItem& item, const store::OrderInputItem&) {
    calls.push_back("check1 " + item.Name + " order=" + std::to_string(d.Order));
    return true;
  });
  hooks.AddCheckItem([&](db::Conn&, OrderDraft&, const store::MenuItem& item, const store::OrderInputItem&) {
    calls.push_back("check2 " + item.Name);
    return true;
  });
  // By now the order and the line both have a row, so both ids must be above 0.
  hooks.AddItemCreated([&](db::Conn&, OrderDraft& d, std::int64_t line, const store::MenuItem& item,
                           const store::OrderInputItem&) {
    calls.push_back("created " + item.Name + (line > 0 && d.Order > 0 ? " ok" : " ?"));
  });
  bool fail = false;
  hooks.AddOrderCreated([&](db::Conn& c, OrderDraft& d) {
    calls.push_back("order total=" + std::to_string(d.TotalCents));
    // A hook's write joins the order's transaction.
    c.Exec(("UPDATE orders SET service_date = '2025-03-09', daily_number = 7 WHERE id = " + std::to_string(d.Order)).c_str());
    // Thrown after the hook's own UPDATE, so that the rollback has that write to undo as well as
    // the rows of the order.
    if (fail) throw store::OrderError("invalid");
  });
  // Joins the areas and seals the registry, so it must follow the last hook added. The two calls
  // after it are refused for that reason.
  joinAllOrderEvents(store);
  EXPECT_THROW(hooks.AddOrderCreated([](db::Conn&, OrderDraft&) {}), std::logic_error);
  EXPECT_THROW(joinAllOrderEvents(store), std::logic_error);

  const std::int64_t a = newItem("Pastel", 700);
  const std::int64_t b = newItem("Suco", 300);
  const store::OrderView o = guestOrder(cart({{.ItemID = a, .Quantity = 1}, {.ItemID = b, .Quantity = 2}}));
  // Every line passes all the checks before the first line is written, and the order hook comes
  // last, with the final total: 700 + 2 * 300 = 1300.
  EXPECT_EQ(calls, (std::vector<std::string>{"check1 Pastel order=0", "check2 Pastel", "check1 Suco order=0",
                                             "check2 Suco", "created Pastel ok", "created Suco ok",
                                             "order total=1300"}));
  // Read back after the hooks: their write and its change sequence.
  EXPECT_EQ(o.DailyNumber, 7);
  // The insert gave 1 and the hook's UPDATE raised it to 2.
  EXPECT_EQ(o.ChangeSeq, 2);

  // The hook holds the flag by reference, so it can be switched on although the registry is
  // sealed.
  fail = true;
  EXPECT_EQ(orderRefusal([&] { guestOrder(cart({{.ItemID = a, .Quantity = 1}})); }).first, "invalid");
  // Still the one order and two lines from before: the second order had its rows written when its
  // last hook threw.
  EXPECT_EQ(count("orders"), 1);
  EXPECT_EQ(count("order_items"), 2);
}

TEST_F(OrderHooksTest, ACheckHookAnsweringNoMarksTheLineUnavailable) {
  const std::int64_t a = newItem("Pastel", 700);
  const std::int64_t b = newItem("Suco", 300);
  int second = 0;
  // Answering false drops this line's remaining check hooks but not the rest of the cart: the line
  // after it is still checked.
  store.OrderHooks().AddCheckItem(
      [&](db::Conn&, OrderDraft&, const store::MenuItem& item, const store::OrderInputItem&) { return item.ID != b; });
  store.OrderHooks().AddCheckItem([&](db::Conn&, OrderDraft&, const store::MenuItem&, const store::OrderInputItem&) {
    ++second;
    return true;
  });
  joinAllOrderEvents(store);
  EXPECT_EQ(orderRefusal([&] { guestOrder(cart({{.ItemID = b, .Quantity = 1}, {.ItemID = a, .Quantity = 1}})); }),
            (std::pair<std::string, std::vector<std::int64_t>>{"item_unavailable", {b}}));
  EXPECT_EQ(second, 1);  // only the line that passed the first hook
  EXPECT_EQ(count("orders"), 0);
}

TEST_F(OrderHooksTest, AnUnsealedRegistryRefusesToRun) {
  const std::int64_t a = newItem("Pastel", 700);
  // A logic_error and not an order refusal: the fault lies in the setup of the program, not in the
  // cart.
  EXPECT_THROW(guestOrder(cart({{.ItemID = a, .Quantity = 1}})), std::logic_error);
  EXPECT_EQ(count("orders"), 0);
}

// The areas' hooks run by phase, whatever the order they joined in; each
// area joins once and none after the seal; ending the subscriptions leaves
// the hooks of no area and fails orders until the areas join again.
TEST_F(OrderHooksTest, AreasJoinByPhaseOnceAndNotAfterTheSeal) {
  std::vector<std::string> calls;
  OrderHookRegistry& hooks = store.OrderHooks();
  // The name is captured by value because it is a parameter that ends when record returns; the
  // list outlives the hooks' use and is captured by reference.
  const auto record = [&](std::string name) {
    return [&calls, name](db::Conn&, OrderDraft&) { calls.push_back(name); };
  };
  // Phase 70 joins before phase 5, so the expected sequence below can only come from sorting by
  // phase.
  hooks.Subscribe("late", 70).AddOrderCreated(record("late"));
  hooks.Subscribe("early", 5).AddOrderCreated(record("early"));
  hooks.AddOrderCreated(record("probe"));
  // Phase 80 is free, so only the repeated name can be at fault; in the next line the name is new
  // and only the phase is taken.
  EXPECT_THROW(hooks.Subscribe("early", 80), std::logic_error);  // one area twice
  EXPECT_THROW(hooks.Subscribe("other", 70), std::logic_error);  // a phase held by another area
  store.bills.JoinOrderEvents(10);
  EXPECT_THROW(store.bills.JoinOrderEvents(11), std::logic_error);
  store.orders.SealOrderEvents();
  // This area has not joined yet and phase 20 is free, so the seal is the only reason left to
  // refuse it.
  EXPECT_THROW(store.menuData.JoinOrderEvents(20), std::logic_error);
  EXPECT_THROW(hooks.Subscribe("after", 90), std::logic_error);

  const std::int64_t a = newItem("Pastel", 700);
  guestOrder(cart({{.ItemID = a, .Quantity = 1}}));
  // The hook added without an area runs ahead of those of the areas, though it was added after
  // them.
  EXPECT_EQ(calls, (std::vector<std::string>{"probe", "early", "late"}));

  store.orders.EndOrderEvents();
  // Cleared so that the last expectation sees only the order placed after joining again.
  calls.clear();
  EXPECT_THROW(guestOrder(cart({{.ItemID = a, .Quantity = 1}})), std::logic_error);
  joinAllOrderEvents(store);  // every area may join again
  guestOrder(cart({{.ItemID = a, .Quantity = 1}}));
  // The hooks of the two subscribed areas are gone, while the one added directly to the registry
  // remains.
  EXPECT_EQ(calls, std::vector<std::string>{"probe"});
  // One order before the subscriptions ended and one after joining again; the attempt between them
  // left nothing.
  EXPECT_EQ(count("orders"), 2);
}

}  // namespace
}  // namespace corvanel::store::sqlite
