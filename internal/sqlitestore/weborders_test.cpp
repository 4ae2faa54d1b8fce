// Web orders in the SQLite store: the submission check, creation with its
// cart-line receipts, the reads of one order and of the boards, acceptance
// into the kitchen with daily numbers, and the close of a web order through
// its kitchen order.

#include "sqlitestore/weborders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sqlitestore/bills.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/order_test_util.h"
#include "sqlitestore/weborders_test_util.h"
#include "store/errors.h"
#include "token/token.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Every case starts from an input that creation accepts and breaks it in one place, so the field
// reported can be traced to that edit. Refusals carry a code and a field, and here the code is
// "invalid" throughout.
TEST_F(WebOrderStoreTest, RefusedSubmissionsNameTheirFieldAndWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(store::WebOrderInput&)> edit;
    const char* field;
  };
  // 2^52 cents is far inside the 64-bit range on its own; the case that uses it is about the size
  // of a sum, not about wrapping.
  const std::int64_t big = std::int64_t{1} << 52;
  const std::vector<Case> cases = {
      {"mode", [](auto& in) { in.Mode = "boat"; }, "mode"},
      {"no lines", [](auto& in) { in.Lines.clear(); }, "items"},
      {"201 lines",
       [](auto& in) {
         in.Lines.assign(201, in.Lines[0]);
         // The subtotal is kept equal to 201 lines of one unit at 700 cents, so the number of
         // lines is what gets refused and not a mismatch in the sum.
         in.SubtotalCents = 201 * 700;
       },
       "items"},
      {"item 0", [](auto& in) { in.Lines[0].ItemID = 0; }, "items"},
      {"quantity 21", [](auto& in) { in.Lines[0].Quantity = 21; }, "items"},
      {"negative price", [](auto& in) { in.Lines[0].UnitPriceCents = -1; }, "items"},
      {"line note 501", [](auto& in) { in.Lines[0].Note = std::string(501, 'x'); }, "items"},
      {"blank item name", [](auto& in) { in.Lines[0].Name = " \t "; }, "items"},
      {"a cent more", [](auto& in) { in.SubtotalCents -= 1; }, "items"},
      {"past the money limit",
       [&](auto& in) {
         // Neither line overflows, and together they equal the stated subtotal, 2^52 + 2^52 =
         // 2^53. The refusal therefore has to come from the size of the amount.
         in.Lines = {{.ItemID = pastel, .Quantity = 1, .Name = "A", .UnitPriceCents = big},
                     {.ItemID = suco, .Quantity = 1, .Name = "B", .UnitPriceCents = big}};
         in.SubtotalCents = 2 * big;
       },
       "items"},
      {"line product wraps",
       [&](auto& in) {
         // INT64_MAX / 10 is 922337203685477580, and 20 times that is 18446744073709551600, about
         // twice what a signed 64-bit integer holds. The check has to refuse such a line without
         // relying on the wrapped product.
         in.Lines = {{.ItemID = pastel, .Quantity = 20, .Name = "A", .UnitPriceCents = INT64_MAX / 10}};
         in.SubtotalCents = 0;
       },
       "items"},
      {"fee 100001",
       [&](auto& in) {
         in = delivery();
         // The fee is tried on a delivery because a pickup refuses even 5 cents, as the next case
         // shows. Both faults are reported under the district field.
         in.DeliveryFeeCents = 100001;
       },
       "district"},
      {"fee on pickup", [](auto& in) { in.DeliveryFeeCents = 5; }, "district"},
      {"change a cent short",
       [](auto& in) {
         // Cash is needed for this case, since a change amount is dropped for pix. The order
         // totals 2300 cents, so 2299 is the largest amount that is still too small; 2300 itself
         // is accepted in the creation test.
         in.PaymentMethod = "cash";
         in.ChangeForCents = 2299;
       },
       "changeFor"},
      {"boleto", [](auto& in) { in.PaymentMethod = "boleto"; }, "payment"},
      {"no consent, no name",
       [](auto& in) {
         // Two faults at once pin the order of the checks: missing consent is reported before the
         // missing name.
         in.Consent = false;
         in.Name = "";
       },
       "consent"},
      {"control characters only", [](auto& in) { in.Name = "\x01\x02\t"; }, "name"},
      {"landline shaped mobile", [](auto& in) { in.Phone = "(11) 8765-4321"; }, "phone"},
      {"note 501", [](auto& in) { in.Note = std::string(501, 'n'); }, "note"},
      {"no street", [&](auto& in) { (in = delivery()).Street = "  "; }, "street"},
      {"no number", [&](auto& in) { (in = delivery()).HouseNumber = ""; }, "number"},
      {"no district", [&](auto& in) { (in = delivery()).District = " "; }, "district"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh input per case keeps one edit from leaking into the next.
    store::WebOrderInput in = pickup();
    c.edit(in);
    EXPECT_EQ(refusal([&] { create(in); }), std::make_pair(std::string("invalid"), std::string(c.field)));
  }
  // Counted once after all the cases, so a row left behind by any of them would show here.
  EXPECT_EQ(count("web_orders"), 0);

  // A customer account that is not one of the establishment's (another's,
  // or erased since the submitter's session was checked): the submitter is
  // signed out, not missing a record.
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  exec("INSERT INTO customer_accounts (establishment_id, name, phone, password_hash, created_at) VALUES (" + id(other) +
       ", 'Bia', '11912345678', 'x', 'now')");
  EXPECT_THROW(create(pickup(), {.CustomerAccount = scalar("SELECT MAX(id) FROM customer_accounts")}),
               CustomerAccountGone);
  exec("INSERT INTO customer_accounts (establishment_id, name, phone, password_hash, created_at) VALUES (" + id(est) +
       ", 'Rui', '11999990000', 'x', 'now')");
  // The id is read before the deletion, because the test needs a reference to an account that
  // existed and has since been erased.
  const std::int64_t erased = scalar("SELECT MAX(id) FROM customer_accounts");
  store.customerAccounts.DeleteCustomerAccount(est, erased);
  EXPECT_THROW(create(pickup(), {.CustomerAccount = erased}), CustomerAccountGone);
  EXPECT_EQ(count("web_orders"), 0);
}

// Checks what the store changes between input and row: whitespace, fields that do not apply to the
// mode or payment method, negative minutes and unsupported languages. The returned order is
// compared with the normalised values, not with the raw input.
TEST_F(WebOrderStoreTest, CreationStoresTheNormalisedOrder) {
  store::WebOrderInput in = pickup();
  // A pickup has no use for an address, so the district and street given here must come back empty
  // rather than be refused.
  in.District = "Centro";
  in.Street = "Rua A";
  // Outer blanks are trimmed and the inner run of space, newline and space becomes a single space,
  // giving "Ana Souza".
  in.Name = "  Ana \n Souza ";
  in.Note = "  sem cebola  ";
  in.PaymentMethod = "cash";
  in.ChangeForCents = 2300;  // exactly the total
  // A negative preparation time is not an error; it is stored as 0.
  in.PrepMinutes = -5;
  in.CartLineIDs = {"line-a", "line-b"};
  // "fr" is not among the languages that are kept, so it is stored as an empty string and the
  // order still goes through.
  const store::WebOrder w = create(in, {.ClientLang = "fr"});

  EXPECT_EQ(w.Status, "received");
  EXPECT_TRUE(token::Valid(w.PublicToken));
  EXPECT_EQ(w.Lines, in.Lines);
  EXPECT_EQ(w.Name, "Ana Souza");
  EXPECT_EQ(w.Phone, "11987654321");
  EXPECT_EQ(w.Note, "sem cebola");
  EXPECT_EQ(w.District, "");
  EXPECT_EQ(w.Street, "");
  EXPECT_EQ(w.ChangeForCents, 2300);
  EXPECT_EQ(w.TotalCents, 2300);
  EXPECT_EQ(w.PrepMinutes, 0);
  EXPECT_EQ(w.ConsentAt, clock);
  EXPECT_EQ(w.CheckoutAt, clock);  // a zero checkout means now
  EXPECT_FALSE(w.Order);
  EXPECT_TRUE(w.Payments.empty());
  EXPECT_EQ(text("SELECT client_lang FROM web_orders WHERE id = " + id(w.ID)), "");
  EXPECT_EQ(count("web_cart_receipts"), 2);
  // Two of the three ids have a receipt; "line-x" was never ordered and is left out of the answer
  // without an error.
  EXPECT_EQ(store.webOrders.ConfirmedWebCartLines(est, {"line-b", "line-x", "line-a"}).size(), 2u);
  EXPECT_TRUE(store.webOrders.ConfirmedWebCartLines(est, {}).empty());

  // Pix clears a change amount; kept languages are stored.
  store::WebOrderInput pix = delivery();
  // 5000 covers the 2800 total, so the amount would pass the cash check. It disappears because of
  // the payment method alone.
  pix.ChangeForCents = 5000;
  const store::WebOrder d = create(pix, {.ClientLang = "es"});
  EXPECT_FALSE(d.ChangeForCents);
  // The 2300 cents of goods plus the delivery fee of 500.
  EXPECT_EQ(d.TotalCents, 2800);
  EXPECT_EQ(text("SELECT client_lang FROM web_orders WHERE id = " + id(d.ID)), "es");

  // A line stored with null option lists reads as empty lists.
  exec(
      "UPDATE web_orders SET items_json = '[{\"itemId\":1,\"quantity\":1,\"optionIds\":null,\"note\":\"\","
      "\"name\":\"X\",\"unitPriceCents\":5,\"options\":null}]' WHERE id = " +
      id(d.ID));
  // JSON null in the stored lines must not make the read fail. Using at(0) also makes the test
  // throw if the line itself were lost.
  EXPECT_TRUE(store.webOrders.WebOrder(est, d.ID).Lines.at(0).OptionIDs.empty());
}

// A cart line id can back one order at most. The receipts written with the order enforce this, so
// sending the same cart again cannot create a second order.
TEST_F(WebOrderStoreTest, CartLinesAreOrderedOnce) {
  store::WebOrderInput in = pickup();
  in.CartLineIDs = {"a"};
  create(in);
  // The first list mixes a new id with one already ordered; the second repeats a new id within a
  // single submission. Both get the same refusal code.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{"b", "a"}, {"c", "c"}}) {
    in.CartLineIDs = ids;
    EXPECT_EQ(refusal([&] { create(in); }).first, "cart_already_ordered");
  }
  EXPECT_EQ(count("web_orders"), 1);
  // One receipt remains, the one for "a". The refused attempts left none for "b" or "c", so those
  // lines can still be ordered later.
  EXPECT_EQ(count("web_cart_receipts"), 1);
}

TEST_F(WebOrderStoreTest, TokensOfTheWrongShapeAreNotFound) {
  const store::WebOrder w = create(pickup());
  EXPECT_EQ(store.webOrders.WebOrderByToken(w.PublicToken).ID, w.ID);
  // The three variants are the real token cut to 25 characters, and the token with its first
  // character replaced by the digit 1 or by a capital A. They read as an unknown order, not as a
  // separate kind of error.
  for (std::string bad :
       {w.PublicToken.substr(0, 25), "1" + w.PublicToken.substr(1), std::string("A") + w.PublicToken.substr(1)}) {
    EXPECT_THROW(store.webOrders.WebOrderByToken(bad), NotFound) << bad;
  }
  EXPECT_THROW(store.webOrders.WebOrder(est, w.ID + 1), NotFound);
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  // The id exists but belongs to another establishment, and the answer is the same as for an id
  // that does not exist.
  EXPECT_THROW(store.webOrders.WebOrder(other, w.ID), NotFound);
}

// The board loads many orders together while a single read loads one, so the two paths could drift
// apart. The test builds orders in different states and compares both paths field by field.
TEST_F(WebOrderStoreTest, BoardsReadWhatEachOrderReadsAlone) {
  const Time start = clock;
  // An old order still in the kitchen, an old delivered one, a new received
  // one and one whose kitchen order row is gone.
  store::WebOrderInput withOption = delivery();
  // The option adds 100 cents to the 700 of the pastel, so the unit price becomes 800 and the
  // subtotal moves from 2300 to 2400. Without both edits creation would refuse the order.
  withOption.Lines[0].OptionIDs = {newOption(pastel, "Extras", "Queijo", 100, "addon")};
  withOption.Lines[0].UnitPriceCents = 800;
  withOption.SubtotalCents = 2400;
  const store::WebOrder preparing = accept(create(withOption).ID);
  const store::WebOrder done = accept(create(pickup()).ID);
  deliver(*done.OrderID, newUser("Caio"));
  const store::WebOrder gone = accept(create(pickup()).ID);
  // Makes the first three orders 30 hours old, well before the one-hour window used for the board
  // below.
  clock += hours(30);
  const store::WebOrder fresh = create(pickup());
  // A bill with two payments, one voided, for the preparing order.
  const std::int64_t bill = webBill(preparing);
  // The pix payment is inserted first but received an hour after the cash one, so insertion order
  // and receipt order differ and the check on Payments[0] can tell them apart.
  exec("INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, received_at, voided_at) VALUES (" +
       id(bill) + ", " + id(est) + ", 'pix', 1000, '2025-03-10T10:00:00.000Z', NULL), (" + id(bill) + ", " + id(est) +
       ", 'cash', 500, '2025-03-10T09:00:00.000Z', '2025-03-10T09:01:00.000Z')");
  exec("PRAGMA foreign_keys = OFF");
  exec("DELETE FROM orders WHERE id = " + id(*gone.OrderID));
  exec("PRAGMA foreign_keys = ON");

  const std::vector<store::WebOrder> board = store.webOrders.WebOrders(est, clock - hours(1));
  std::vector<std::int64_t> ids;
  for (const store::WebOrder& w : board) ids.push_back(w.ID);
  // Newest first; the delivered one is older than `since` and left out.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{fresh.ID, preparing.ID}));
  // Stops the test here on a wrong size, because the next lines index board[1].
  ASSERT_EQ(board.size(), 2u);
  EXPECT_EQ(board[1].Payments.size(), 2u);
  EXPECT_EQ(board[1].Payments[0].Method, "cash");  // in receipt order, the voided one included
  ASSERT_TRUE(board[1].Order);
  EXPECT_EQ(board[1].Order->Items.at(0).Options.at(0).Name, "Queijo");

  // Each listed order is what its own load gives, and what the per-order
  // readers give for its kitchen order and bill.
  for (const store::WebOrder& w : store.webOrders.WebOrders(est, start)) {
    SCOPED_TRACE(w.ID);
    const store::WebOrder alone = store.webOrders.WebOrder(est, w.ID);
    EXPECT_EQ(w.Order.has_value(), alone.Order.has_value());
    if (w.Order) {
      // Lines with their options, as the order reader gives them.
      auto lines = [](const store::OrderView& o) {
        std::vector<std::tuple<std::int64_t, std::string, std::vector<store::OrderItemOption>>> out;
        for (const store::OrderItemView& l : o.Items) out.emplace_back(l.ID, l.Name, l.Options);
        return out;
      };
      EXPECT_EQ(lines(*w.Order), lines(store.orders.Order(est, *w.OrderID)));
      EXPECT_EQ(w.Order->TableLabel, alone.Order->TableLabel);
    }
    EXPECT_EQ(w.Payments, alone.Payments);
    if (w.BillID) {
      EXPECT_EQ(w.Payments, store.bills.Bill(est, *w.BillID).Payments);
    }
    if (w.ID == gone.ID) {
      EXPECT_FALSE(w.Order);
    }
  }
  // All four orders are listed, including the three created exactly at `start`, so the lower bound
  // is inclusive.
  EXPECT_EQ(store.webOrders.WebOrders(est, start).size(), 4u);

  // The courier board: dispatched deliveries still in the kitchen.
  const std::int64_t courier = newUser("Davi");
  exec("UPDATE web_orders SET dispatched_at = '2025-03-10T18:00:00.000Z', courier_id = " + id(courier) +
       " WHERE id = " + id(preparing.ID));
  // No courier given means no filter by courier; with an id, the list is limited to that courier's
  // deliveries.
  EXPECT_EQ(store.webOrders.DispatchedWebOrders(est, std::nullopt).size(), 1u);
  EXPECT_EQ(store.webOrders.DispatchedWebOrders(est, courier).at(0).CourierName, "Davi");
  EXPECT_TRUE(store.webOrders.DispatchedWebOrders(est, courier + 1).empty());
}

TEST_F(WebOrderStoreTest, LoadCountsReceivedOrdersAndThePhonesOpenOnes) {
  const store::WebOrder a = create(pickup());
  create(pickup());
  store::WebOrder b = accept(create(pickup()).ID);
  store::WebOrderInput other = pickup();
  other.Phone = "11912345678";
  create(other);
  // Three orders wait for acceptance: two from this phone and one from the other. Received counts
  // the whole establishment, whatever phone is asked for.
  EXPECT_EQ(store.webOrders.WebOrderLoad(est, "11987654321").Received, 3);
  // Open counts this phone's two waiting orders plus the accepted one, which is still in the
  // kitchen.
  EXPECT_EQ(store.webOrders.WebOrderLoad(est, "11987654321").Open, 3);
  deliver(*b.OrderID, newUser("Caio"));
  accept(a.ID);
  // Delivering b ends it, and accepting a moves it out of Received but keeps it open. That leaves
  // two received (one per phone) and two open for this phone.
  const store::WebOrderLoad load = store.webOrders.WebOrderLoad(est, "11987654321");
  EXPECT_EQ(load.Received, 2);
  EXPECT_EQ(load.Open, 2);
  EXPECT_EQ(store.webOrders.WebOrderLinkForOrder(est, *b.OrderID).WebOrderID, b.ID);
  EXPECT_THROW(store.webOrders.WebOrderLinkForOrder(est, 999), NotFound);
}

// The load limits of the input are counted in the creating transaction:
// "full" first, then "too_many" for the phone; a refusal stores nothing.
TEST_F(WebOrderStoreTest, CreationKeepsTheInputsLoadLimits) {
  // Sets up three received orders, two of them open for the fixture's phone and one for the other
  // phone. The limits in the table are chosen around these counts.
  create(pickup());
  create(pickup());
  store::WebOrderInput other = pickup();
  other.Phone = "11912345678";
  create(other);
  struct Case {
    // A limit of 0 switches that check off. A limit refuses once the count has reached it: with 3
    // received, a maximum of 3 is "full" and a maximum of 4 lets one more in.
    std::int64_t maxReceived, maxOpen;
    std::string phone, code;  // code empty: created
  } cases[] = {
      {3, 0, "11987654321", "full"},          {0, 2, "11987654321", "too_many"},
      {3, 2, "11987654321", "full"},          {4, 2, "11912345678", ""},
      {0, 0, "11987654321", ""},
  };
  // The cases run in sequence on the same data, and those that succeed add an order. Moving them
  // changes the counts the later ones see.
  for (const Case& c : cases) {
    store::WebOrderInput in = pickup();
    in.Phone = c.phone;
    in.MaxReceived = c.maxReceived;
    in.MaxOpenPerPhone = c.maxOpen;
    const std::int64_t before = scalar("SELECT COUNT(*) FROM web_orders");
    if (c.code.empty()) {
      EXPECT_NO_THROW(create(in)) << c.maxReceived << "/" << c.maxOpen;
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM web_orders"), before + 1);
      continue;
    }
    try {
      create(in);
      ADD_FAILURE() << "created past " << c.maxReceived << "/" << c.maxOpen;
    } catch (const WebOrderError& e) {
      EXPECT_EQ(e.Code, c.code) << c.maxReceived << "/" << c.maxOpen;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM web_orders"), before);
  }
}

TEST_F(WebOrderStoreTest, AcceptanceCreatesTheKitchenOrderOnTheTechnicalTable) {
  exec("INSERT INTO customer_accounts (establishment_id, name, phone, password_hash, created_at) VALUES (" + id(est) +
       ", 'Ana', '11987654321', 'x', 'now')");
  const std::int64_t account = scalar("SELECT MAX(id) FROM customer_accounts");
  const std::int64_t waiter = newUser("Bia");
  const store::WebOrder w = create(delivery(), {.CustomerAccount = account, .ClientLang = "en"});
  // Separates the checkout from the acceptance, so the checks below can tell which of the two
  // times each field takes.
  clock += minutes(10);
  const store::WebOrder accepted = accept(w.ID, waiter);

  EXPECT_EQ(accepted.Status, "accepted");
  EXPECT_EQ(accepted.AcceptedAt, clock);
  EXPECT_EQ(accepted.AcceptedBy, waiter);
  EXPECT_EQ(accepted.AcceptedByName, "Bia");
  ASSERT_TRUE(accepted.Order);
  const store::OrderView& k = *accepted.Order;
  EXPECT_EQ(k.Channel, "delivery");
  // The kitchen order dates from the checkout, while its confirmation dates from the acceptance
  // ten minutes later.
  EXPECT_EQ(k.CreatedAt, w.CheckoutAt);
  EXPECT_EQ(k.ConfirmedAt, clock);
  EXPECT_EQ(k.ConfirmedBy, waiter);
  EXPECT_EQ(k.DailyNumber, 1);
  EXPECT_EQ(k.TableLabel, "Entrega #1");
  // The kitchen order holds the goods only; the delivery fee of 500 stays on the web order, whose
  // total is 2800.
  EXPECT_EQ(k.TotalCents, 2300);
  EXPECT_EQ(k.Note, w.Note);
  ASSERT_EQ(k.Items.size(), 2u);
  EXPECT_EQ(k.Items[1].Note, "sem gelo");
  EXPECT_EQ(scalar("SELECT customer_account_id FROM orders WHERE id = " + id(k.ID)), account);
  EXPECT_EQ(text("SELECT client_lang FROM orders WHERE id = " + id(k.ID)), "en");
  EXPECT_EQ(store::State(accepted), "accepted");  // a pending kitchen order

  // The technical table: hidden, created once.
  EXPECT_EQ(count("tables WHERE kind = 'web'"), 1);
  // The table is inactive and marked deleted from the start. Kitchen orders still refer to it, so
  // the row has to exist.
  EXPECT_EQ(scalar("SELECT active FROM tables WHERE kind = 'web'"), 0);
  EXPECT_EQ(scalar("SELECT deleted_at IS NOT NULL FROM tables WHERE kind = 'web'"), 1);
  const std::string tok = text("SELECT public_token FROM tables WHERE kind = 'web'");
  EXPECT_EQ(text("SELECT label FROM tables WHERE kind = 'web'"), webTableLabel(tok));
  EXPECT_EQ(webTableLabel(tok), "Pedidos pela web · mesa técnica #" + tok.substr(0, 8));
  const store::WebOrder second = accept(create(pickup()).ID);
  EXPECT_EQ(second.Order->TableID, k.TableID);
  EXPECT_EQ(second.Order->DailyNumber, 2);
  EXPECT_EQ(count("tables WHERE kind = 'web'"), 1);

  // Only a received order is accepted.
  exec(
      "INSERT INTO web_orders (establishment_id, public_token, mode, status, items_json, subtotal_cents, "
      "total_cents, payment_method, checkout_at, created_at, updated_at) VALUES (" +
      id(est) +
      ", 'r', 'pickup', 'rejected', '[]', 0, 0, 'pix', '2025-03-09T12:00:00Z', '2025-03-09T12:00:00Z', "
      "'2025-03-09T12:00:00Z'), (" +
      id(est) +
      ", 'e', 'pickup', 'expired', '[]', 0, 0, 'pix', "
      "'2025-03-09T12:00:00Z', '2025-03-09T12:00:00Z', '2025-03-09T12:00:00Z')");
  const std::int64_t orders = count("orders");
  // The three targets are an order already accepted, a rejected one and an expired one. All give
  // the code "state", and the count afterwards shows that no kitchen order was left behind.
  for (std::int64_t target : {w.ID, scalar("SELECT id FROM web_orders WHERE public_token = 'r'"),
                              scalar("SELECT id FROM web_orders WHERE public_token = 'e'")}) {
    EXPECT_EQ(refusal([&] { accept(target); }).first, "state");
  }
  EXPECT_EQ(count("orders"), orders);
}

TEST_F(WebOrderStoreTest, AcceptanceIsPricedAsOfTheCheckout) {
  const store::WebOrder w = create(pickup());
  exec("UPDATE menu_items SET price_cents = 750 WHERE id = " + id(pastel));
  // The customer agreed to 700 and the menu now says 750, so acceptance is refused. The order
  // stays received, and the same order can be accepted once the price matches again.
  EXPECT_EQ(refusal([&] { accept(w.ID); }).first, "price_changed");
  EXPECT_EQ(store.webOrders.WebOrder(est, w.ID).Status, "received");
  EXPECT_EQ(count("orders"), 0);
  exec("UPDATE menu_items SET price_cents = 700 WHERE id = " + id(pastel));
  EXPECT_EQ(accept(w.ID).Status, "accepted");

  // A promotion that ended between checkout and acceptance still applies.
  exec(
      "UPDATE menu_items SET promo_price_cents = 500, promo_from = '2025-03-09T00:00:00Z', "
      "promo_until = '2025-03-09T13:00:00Z' WHERE id = " +
      id(pastel));
  store::WebOrderInput promo = pickup();
  promo.Lines[0].UnitPriceCents = 500;
  promo.SubtotalCents = 2100;
  const store::WebOrder p = create(promo);
  // Moves the clock past promo_until. Pricing at the time of acceptance would give 700 and refuse
  // the order; pricing at the checkout gives 500 and a total of 2300 - 200 = 2100.
  clock += hours(2);
  const store::WebOrder accepted = accept(p.ID);
  EXPECT_EQ(accepted.Order->TotalCents, 2100);
  EXPECT_EQ(store::ItemsCents(accepted), 2100);
}

TEST_F(WebOrderStoreTest, DailyNumbersFollowTheServiceDay) {
  // The establishment's zone is São Paulo (UTC-3): 23:50 local is 02:50 UTC.
  struct Case {
    int dayStart;
    std::int64_t second;  // the number of the 00:10 checkout
  };
  for (const Case c : {Case{4, 2}, Case{0, 1}}) {
    SCOPED_TRACE(c.dayStart);
    // The number counters must be cleared along with the orders, or the second case would continue
    // from the first one's numbers.
    exec("DELETE FROM web_orders; DELETE FROM orders; DELETE FROM order_daily_numbers");
    exec("UPDATE establishments SET day_start_hour = " + std::to_string(c.dayStart) + " WHERE id = " + id(est));
    store::WebOrderInput late = pickup();
    late.CheckoutAt = parseTime("2025-03-10T02:50:00Z");
    store::WebOrderInput early = pickup();
    early.CheckoutAt = parseTime("2025-03-10T03:10:00Z");
    // Both acceptances happen at 00:20 local time on 10 March. The late order still gets 9 March,
    // so the service date comes from the checkout and not from the acceptance.
    clock = parseTime("2025-03-10T03:20:00Z");
    const store::OrderView a = *accept(create(late).ID).Order;
    const store::OrderView b = *accept(create(early).ID).Order;
    EXPECT_EQ(a.DailyNumber, 1);
    EXPECT_EQ(a.ServiceDate, "2025-03-09");
    // With the day starting at 4, 00:10 still belongs to 9 March and gets number 2. With the day
    // starting at 0 it opens 10 March and gets number 1.
    EXPECT_EQ(b.DailyNumber, c.second);
    EXPECT_EQ(b.ServiceDate, c.dayStart == 4 ? "2025-03-09" : "2025-03-10");
  }

  // A counter order is numbered and touches no web order; a table order is
  // not numbered.
  const store::OrderView counter = store.orders.CreateOrder({.StaffAuthor = newUser("Bia"), .Channel = "counter"}, est,
                                                            table.ID, cart({{.ItemID = suco, .Quantity = 1}}), clock);
  EXPECT_GT(counter.DailyNumber, 0);
  EXPECT_EQ(count("web_orders WHERE updated_at > '2025-03-10T03:20:00.000Z'"), 0);
  const store::OrderView plain = guestOrder(cart({{.ItemID = suco, .Quantity = 1}}));
  EXPECT_EQ(plain.DailyNumber, 0);
  EXPECT_EQ(plain.ServiceDate, "");
}

TEST_F(WebOrderStoreTest, SimultaneousAcceptancesLeaveOneKitchenOrder) {
  const store::WebOrder w = create(pickup());
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      try {
        accept(w.ID);
        ++accepted;
      } catch (const WebOrderError& e) {
        // Refusals with another code are not counted, so a thread that failed for a different
        // reason would make the total fall short of 3.
        if (e.Code == "state") ++refused;
      }
    });
  }
  // The counters and tables are read only after every thread has finished.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(count("orders"), 1);
  EXPECT_EQ(count("tables WHERE kind = 'web'"), 1);
}

TEST_F(WebOrderStoreTest, EndingTheKitchenOrderClosesTheWebOrderOnce) {
  const std::int64_t waiter = newUser("Bia");
  struct Case {
    const char* settings;
    hours erase;
  };
  // A missing or non-numeric setting falls back to 24 hours, 5000 is capped at 720, and 0 is a
  // valid value that makes the order due for erasure as soon as it closes.
  for (const Case c : {Case{R"({"orders_enabled":true})", hours(24)},
                       Case{R"({"orders_enabled":true,"web_orders_erase_hours":5000})", hours(720)},
                       Case{R"({"orders_enabled":true,"web_orders_erase_hours":0})", hours(0)},
                       Case{R"({"orders_enabled":true,"web_orders_erase_hours":"x"})", hours(24)}}) {
    SCOPED_TRACE(c.settings);
    settings(c.settings);
    const store::WebOrder w = accept(create(pickup()).ID);
    deliver(*w.OrderID, waiter);
    const store::WebOrder done = store.webOrders.WebOrder(est, w.ID);
    // The stored status stays "accepted" after delivery; "delivered" is derived from the kitchen
    // order by State().
    EXPECT_EQ(done.Status, "accepted");
    EXPECT_EQ(store::State(done), "delivered");
    EXPECT_EQ(done.ClosedAt, clock);
    EXPECT_EQ(done.EraseAfter, clock + c.erase);
  }

  // Cancelling: a closed bill without live payments is cancelled with the
  // note (or the default), one with a live payment stays closed.
  auto withBill = [&](bool livePayment) {
    const store::WebOrder w = accept(create(pickup()).ID);
    const std::int64_t bill = webBill(w, "closed");
    // A payment counts as live while voided_at is NULL.
    exec("INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, voided_at) VALUES (" + id(bill) +
         ", " + id(est) + ", 'pix', 100, " + (livePayment ? "NULL" : "'2025-03-09T12:00:00.000Z'") + ")");
    return std::make_pair(w, bill);
  };
  auto [paid, paidBill] = withBill(true);
  store.orders.CancelOrder(est, *paid.OrderID, waiter, "sem entregador", clock);
  EXPECT_EQ(text("SELECT status FROM bills WHERE id = " + id(paidBill)), "closed");
  EXPECT_EQ(store::State(store.webOrders.WebOrder(est, paid.ID)), "cancelled");

  auto [unpaid, unpaidBill] = withBill(false);
  store.orders.CancelOrder(est, *unpaid.OrderID, waiter, "sem entregador", clock);
  // The reason given to CancelOrder does not reach the bill; without a web close note the bill
  // gets the default text.
  EXPECT_EQ(text("SELECT status || '/' || close_reason FROM bills WHERE id = " + id(unpaidBill)),
            "cancelled/Pedido pela web cancelado.");
  // The close note of a web-order action reaches the bill.
  auto [noted, notedBill] = withBill(false);
  store::OrderView order = store.orders.Order(est, *noted.OrderID);
  // Calls the close directly, so that the context can carry a web close note and user. The plain
  // reason is left empty to show that the note is what arrives.
  store.SharedContext().Transaction([&](db::Conn& conn) {
    orderrows::closeOrder(conn, store.OrderHooks(),
                          store::OrderContext{.WebClose = store::WebClose{.Note = "Cliente desistiu", .User = waiter}},
                          {.Kind = orderrows::CloseKind::Settle,
                           .Establishment = order.EstablishmentID,
                           .Order = order.ID,
                           .Status = "cancelled",
                           .Reason = "",
                           .ClosedBy = waiter,
                           .Now = clock});
  });
  EXPECT_EQ(text("SELECT close_reason FROM bills WHERE id = " + id(notedBill)), "Cliente desistiu");
  const store::WebOrder closed = store.webOrders.WebOrder(est, noted.ID);
  EXPECT_EQ(closed.CloseNote, "Cliente desistiu");
  EXPECT_EQ(closed.ClosedBy, waiter);

  // A second close changes nothing.
  const std::string closedAt = text("SELECT closed_at FROM web_orders WHERE id = " + id(noted.ID));
  // Without this step a second close would write the same time again, and the comparison below
  // could not notice it.
  clock += hours(1);
  store.SharedContext().Transaction([&](db::Conn& conn) {
    store.OrderHooks().runOrderClosed(conn, {}, est, *noted.OrderID, "delivered", "", clock);
  });
  EXPECT_EQ(text("SELECT closed_at FROM web_orders WHERE id = " + id(noted.ID)), closedAt);
}

TEST_F(WebOrderStoreTest, AFailingWriteBodyLeavesTheWebOrderUntouched) {
  const store::WebOrder w = create(pickup());
  EXPECT_THROW(
      store.webOrders.webWrite(est, w.ID,
                               [&](db::Conn& conn, const store::WebOrder& loaded) {
                                 EXPECT_EQ(loaded.ID, w.ID);
                                 // The update runs before the throw, so an unchanged note
                                 // afterwards proves that the transaction was rolled back.
                                 conn.Prepare("UPDATE web_orders SET note = 'x' WHERE id = " + id(w.ID))->exec();
                                 throw WebOrderError("state");
                               }),
      WebOrderError);
  EXPECT_EQ(store.webOrders.WebOrder(est, w.ID).Note, w.Note);
  const store::WebOrder changed = store.webOrders.webWrite(est, w.ID, [&](db::Conn& conn, const store::WebOrder&) {
    conn.Prepare("UPDATE web_orders SET note = 'x' WHERE id = " + id(w.ID))->exec();
  });
  // webWrite returns the order as it stands after the body, not the copy that was passed in.
  EXPECT_EQ(changed.Note, "x");
  EXPECT_THROW(store.webOrders.webWrite(est, w.ID + 100, [](db::Conn&, const store::WebOrder&) {}), NotFound);
}

}  // namespace
}  // namespace corvanel::store::sqlite
