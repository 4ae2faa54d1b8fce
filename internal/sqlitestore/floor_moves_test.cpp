// Table transfer and merge on a real database: what moves with the party,
// the stays written, two bills joined into one, the refusals (each of which
// changes nothing) and the calls that follow the table.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sqlitestore/bill_test_util.h"
#include "sqlitestore/floor_moves.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::hours;

// Runs transfers and merges through the store on the fixture's database and checks both the
// returned FloorMove and the rows left behind. Each test builds its tables, orders, bills and
// calls first, and moves the clock by hand where stay times matter. Refusals are compared as a
// code, a field and an amount, followed by reads showing that the earlier state is still there.
// The stays helper turns the recorded rows into text, and stay builds the expected text in the
// same field order, so the two must change together.
class FloorMovesTest : public BillStoreTest {
 protected:
  void SetUp() override {
    BillStoreTest::SetUp();
    clock = parseTime("2025-03-09T20:00:00.000Z");
    one = store.tables.CreateTable(est, "Mesa 1");
  }

  // The stays as "table bill source reason people started ended", by id.
  std::vector<std::string> stays() {
    std::vector<std::string> out;
    SQLite::Database& db = *database->Writer().Acquire();
    // The source bill goes through COALESCE because joining text with NULL in SQLite yields NULL,
    // which would lose the whole line.
    SQLite::Statement st(db,
                         "SELECT table_id || ' ' || bill_id || ' ' || COALESCE(source_bill_id, 0) || ' ' || reason || "
                         "' ' || people || ' ' || started_at || ' ' || ended_at FROM table_stays ORDER BY id");
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  }
  // Times are given as hours and minutes on the day SetUp puts on the clock: "20:00" and "21:00"
  // describe a stay of the first hour.
  std::string stay(std::int64_t tableID, std::int64_t billID, std::int64_t sourceID, const std::string& reason,
                   int people, const std::string& from, const std::string& to) {
    return id(tableID) + " " + id(billID) + " " + id(sourceID) + " " + reason + " " + std::to_string(people) +
           " 2025-03-09T" + from + ":00.000Z 2025-03-09T" + to + ":00.000Z";
  }

  store::Table one;  // "Mesa 1"; the fixture's table is "Mesa 2"
};

TEST_F(FloorMovesTest, RefusalsChangeNothing) {
  // The same table is refused before anything is read (999 does not exist).
  EXPECT_EQ(floorRefusal([&] { store.floor.TransferTable(est, 999, 999, waiter, clock); }),
            (Refusal{"same_table", "", 0}));
  // A table with nothing on it, used below as a free source, a free destination and finally an
  // inactive table.
  const store::Table three = store.tables.CreateTable(est, "Mesa 3");
  EXPECT_EQ(floorRefusal([&] { store.floor.TransferTable(est, one.ID, three.ID, waiter, clock); }),
            (Refusal{"source_free", "", 0}));

  // Orders of another bill do not make a source: the pending order of a
  // closed bill stays on its table.
  const store::OrderView left = order(one.ID);
  const std::int64_t closed = openBill(one.ID);
  // The order costs 1000, so this pays the bill in full before it is closed; the order itself
  // stays pending.
  pay(closed, 1000);
  store.bills.CloseBill(est, closed, waiter, clock);
  EXPECT_EQ(floorRefusal([&] { store.floor.TransferTable(est, one.ID, three.ID, waiter, clock); }),
            (Refusal{"source_free", "", 0}));
  // ... but they make the table busy as a destination, and a merge target.
  order(table.ID);
  // Mesa 1 has no open bill and no movable order, only the one order counted in Others, and that
  // alone makes it busy.
  EXPECT_EQ(floorRefusal([&] { store.floor.TransferTable(est, table.ID, one.ID, waiter, clock); }),
            (Refusal{"dest_busy", "", 0}));
  EXPECT_EQ(floorRefusal([&] { store.floor.MergeTables(est, table.ID, three.ID, waiter, clock); }),
            (Refusal{"dest_free", "", 0}));
  // The source is occupied and Mesa 3 is free, so the inactive user is what remains to cause the
  // NotFound.
  EXPECT_THROW(store.floor.TransferTable(est, table.ID, three.ID, newUser("Inativo", false), clock), store::NotFound);
  // The last argument makes the table inactive, and floorSideOf accepts active tables only.
  store.tables.UpdateTable(est, three.ID, "Mesa 3", false);
  EXPECT_THROW(store.floor.TransferTable(est, table.ID, three.ID, waiter, clock), store::NotFound);
  // The order still hangs on its closed bill and no stay was written, although several attempts
  // got as far as reading both tables.
  EXPECT_EQ(billOf(left.ID), closed);
  EXPECT_TRUE(stays().empty());
}

TEST_F(FloorMovesTest, TransferCarriesTheBillAndRecordsEachStay) {
  // Opened at 20:00 for three people; both values reappear in the first stay.
  const std::int64_t bill = store.bills.OpenBill(est, one.ID, 3, waiter, clock).Bill.ID;
  const store::OrderView o = order(one.ID);
  const store::Table three = store.tables.CreateTable(est, "Mesa 3");

  clock += hours(1);
  const store::FloorMove move = store.floor.TransferTable(est, one.ID, table.ID, waiter, clock);
  EXPECT_EQ(move.Kind, "transfer");
  EXPECT_EQ(move.From, (store::FloorTableRef{.ID = one.ID, .Label = "Mesa 1"}));
  EXPECT_EQ(move.To, (store::FloorTableRef{.ID = table.ID, .Label = "Mesa 2"}));
  EXPECT_EQ(move.BillID, bill);
  EXPECT_EQ(move.MovedOrders, 1);
  EXPECT_EQ(move.People, 3);
  ASSERT_EQ(move.Orders.size(), 1u);
  EXPECT_EQ(move.Orders[0].ID, o.ID);
  EXPECT_EQ(move.Orders[0].TableID, table.ID);
  EXPECT_EQ(move.Orders[0].TableLabel, "Mesa 2");
  ASSERT_EQ(move.Bills.size(), 1u);
  EXPECT_EQ(move.Bills[0].TableID, table.ID);
  EXPECT_EQ(move.Bills[0].UpdatedAt, clock);
  EXPECT_EQ(move.Bills[0].Totals.SubtotalCents, 1000);
  // MovedPayments is filled only when two bills are joined. A transferred bill keeps its id, so
  // its payments need no change.
  EXPECT_EQ(move.MovedPayments, 0);

  clock += hours(1);
  // A second move an hour later shows that the new stay begins where the previous one ended, at
  // 21:00, and not at the bill's opening.
  store.floor.TransferTable(est, table.ID, three.ID, waiter, clock);
  EXPECT_EQ(stays(), (std::vector<std::string>{stay(one.ID, bill, bill, "transfer", 3, "20:00", "21:00"),
                                               stay(table.ID, bill, bill, "transfer", 3, "21:00", "22:00")}));
  EXPECT_EQ(billOf(o.ID), bill);
  EXPECT_EQ(scalar("SELECT table_id FROM orders WHERE id = " + id(o.ID)), three.ID);
}

TEST_F(FloorMovesTest, MergeJoinsTheSourceBillIntoTheDestinationBill) {
  // A second user sets the discount, so the check on its author can tell that user from the waiter
  // who performs the merge.
  const std::int64_t bia = newUser("Bia");
  const store::Table three = store.tables.CreateTable(est, "Mesa 3");
  // Bill A on Mesa 3, moved to Mesa 1 first (a transfer stay), then merged
  // into bill B on Mesa 2.
  const store::OrderView a1 = order(three.ID, 2);
  const std::int64_t a = openBill(three.ID);
  store.bills.UpdateBill(est, a, {.People = 2}, clock);
  store.bills.SetBillDiscount(est, a, 500, "Aniversário", bia, clock);
  pay(a, 1000);
  // Voided right away, this payment is there to show that it follows the bill without counting
  // towards what was paid.
  const store::BillPayment voided = pay(a, 100);
  store.bills.VoidBillPayment(est, a, voided.ID, "erro", waiter, clock);
  store.bills.SetBillPreferences(est, three.ID, "pix", 2, clock);
  clock += hours(1);
  store.floor.TransferTable(est, three.ID, one.ID, waiter, clock);

  const store::OrderView b1 = order(table.ID);
  // Bill B gets no discount and no payment preferences, so the values found on it after the merge
  // must have come from bill A.
  const std::int64_t b = openBill(table.ID);
  store.bills.UpdateBill(est, b, {.People = 3}, clock);
  // dup and kept are the same kind of call on the two tables, so the source's one is a duplicate.
  // The "bill" call made below has no counterpart at the destination and has to move.
  const store::Call dup = store.calls.OpenOrCreateCall(one.ID, "waiter", clock, std::nullopt, "").first;
  const store::Call kept = store.calls.OpenOrCreateCall(table.ID, "waiter", clock, std::nullopt, "").first;
  const store::Call moving = store.calls.OpenOrCreateCall(one.ID, "bill", clock, std::nullopt, "").first;

  clock += hours(1);
  const store::FloorMove move = store.floor.MergeTables(est, one.ID, table.ID, waiter, clock);
  EXPECT_EQ(move.Kind, "merge");
  EXPECT_EQ(move.BillID, b);
  // Two people from A and three from B.
  EXPECT_EQ(move.People, 5);
  EXPECT_EQ(move.MovedOrders, 1);
  // The valid payment of 1000 and the voided one of 100 both change bill.
  EXPECT_EQ(move.MovedPayments, 2);
  ASSERT_EQ(move.Bills.size(), 2u);
  const store::BillSummary& joined = move.Bills[0];
  EXPECT_EQ(joined.ID, b);
  EXPECT_EQ(joined.People, 5);
  EXPECT_EQ(joined.DiscountCents, 500);
  EXPECT_EQ(joined.DiscountReason, "Aniversário");
  EXPECT_EQ(joined.RequestedMethod, "pix");
  EXPECT_EQ(joined.RequestedSplit, 2);
  EXPECT_EQ(scalar("SELECT discount_by FROM bills WHERE id = " + id(b)), bia);
  // 3000 − 500, of which 1000 paid.
  EXPECT_EQ(joined.Totals.TotalCents, 2500);
  EXPECT_EQ(joined.Totals.BalanceCents, 1500);
  const store::BillSummary& source = move.Bills[1];
  EXPECT_EQ(source.ID, a);
  EXPECT_EQ(source.Status, "cancelled");
  EXPECT_EQ(source.CloseReason, "Juntada à conta da mesa Mesa 2");
  EXPECT_EQ(source.ClosedBy, waiter);
  EXPECT_EQ(source.Totals, store::BillTotals{});
  EXPECT_EQ(billOf(a1.ID), b);
  EXPECT_EQ(billOf(b1.ID), b);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bill_payments WHERE bill_id = " + id(b)), 2);
  // The transfer stay now goes on with B; the merge stay ends A at Mesa 1.
  EXPECT_EQ(stays(), (std::vector<std::string>{stay(three.ID, b, a, "transfer", 2, "20:00", "21:00"),
                                               stay(one.ID, b, a, "merge", 2, "21:00", "22:00")}));

  // The duplicate waiter call is released; the bill call follows the table.
  EXPECT_EQ(move.ClosedCalls, 1);
  EXPECT_EQ(move.MovedCalls, 1);
  ASSERT_EQ(move.Calls.size(), 2u);
  // Closed calls are listed before moved ones, hence the released duplicate first.
  EXPECT_EQ(move.Calls[0].ID, dup.ID);
  EXPECT_EQ(move.Calls[0].Status, "done");
  EXPECT_EQ(move.Calls[0].CloseReason, "released");
  EXPECT_EQ(move.Calls[0].CompletedBy, waiter);
  EXPECT_EQ(move.Calls[1].ID, moving.ID);
  EXPECT_EQ(move.Calls[1].TableID, table.ID);
  EXPECT_EQ(move.Calls[1].Status, "pending");
  // The destination's own call is the one that survives; the merge leaves it pending.
  EXPECT_EQ(text("SELECT status FROM calls WHERE id = " + id(kept.ID)), "pending");
}

TEST_F(FloorMovesTest, MergedPeopleStopAt999) {
  order(one.ID);
  store.bills.UpdateBill(est, openBill(one.ID), {.People = 600}, clock);
  order(table.ID);
  store.bills.UpdateBill(est, openBill(table.ID), {.People = 500}, clock);
  // 600 and 500 would make 1100, which is above the most a bill can hold.
  EXPECT_EQ(store.floor.MergeTables(est, one.ID, table.ID, waiter, clock).People, 999);
}

TEST_F(FloorMovesTest, AJoinThatWouldBeOverpaidChangesNothing) {
  // A: 2000 paid in full. B: a discount of 5000 set on 1000, so the joined
  // bill applies 3000 of it, owes nothing and holds 2000 paid.
  order(one.ID, 2);
  const std::int64_t a = openBill(one.ID);
  pay(a, 2000);
  const store::OrderView b1 = order(table.ID);
  const std::int64_t b = openBill(table.ID);
  store.bills.SetBillDiscount(est, b, 5000, "cortesia", waiter, clock);
  const store::Call call = store.calls.OpenOrCreateCall(one.ID, "waiter", clock, std::nullopt, "").first;
  // Remembered so that the check after the refusal can show that no write to bill A lasted.
  const std::int64_t seqA = store.bills.Bill(est, a).ChangeSeq;

  // The balance is known only after the bills were joined, so this refusal also proves that the
  // writes made before it are undone. The amount is the total of 0 less the 2000 paid.
  EXPECT_EQ(floorRefusal([&] { store.floor.MergeTables(est, one.ID, table.ID, waiter, clock); }),
            (Refusal{"overpaid", "", -2000}));
  EXPECT_EQ(store.bills.Bill(est, a).ChangeSeq, seqA);
  EXPECT_EQ(store.bills.Bill(est, a).Status, "open");
  EXPECT_EQ(store.bills.Bill(est, a).Payments.size(), 1u);
  EXPECT_EQ(store.bills.Bill(est, b).Items.size(), 1u);
  EXPECT_EQ(billOf(b1.ID), b);
  EXPECT_EQ(scalar("SELECT table_id FROM calls WHERE id = " + id(call.ID)), one.ID);
  EXPECT_TRUE(stays().empty());

  // Discounts that together pass the money limit: "invalid" (discount).
  store.bills.SetBillDiscount(est, b, 9007199254740991, "cortesia", waiter, clock);
  // With the 2000 still paid, a discount of 100 would leave bill A at a total of 1900 and
  // overpaid.
  store.bills.VoidBillPayment(est, a, store.bills.Bill(est, a).Payments[0].ID, "erro", waiter, clock);
  store.bills.SetBillDiscount(est, a, 100, "fidelidade", waiter, clock);
  // The destination's discount counts as set, not as the 1000 it can take off, so adding the
  // source's 100 goes past the limit.
  EXPECT_EQ(floorRefusal([&] { store.floor.MergeTables(est, one.ID, table.ID, waiter, clock); }),
            (Refusal{"invalid", "discount", 0}));
  EXPECT_EQ(store.bills.Bill(est, a).Status, "open");
}

// Bills that together would pass the money limit (their tips, or their
// lines) are not joined: "invalid" (total), and nothing moves.
TEST_F(FloorMovesTest, AJoinPastTheMoneyLimitChangesNothing) {
  constexpr std::int64_t L = 9007199254740991;
  order(one.ID);
  const std::int64_t a = openBill(one.ID);
  // One bill has the largest tip allowed and the other a tip of 1. Each is valid alone, and only
  // their sum is too large.
  store.bills.AddBillPayment(est, a, {.Method = "pix", .AmountCents = 100, .TipCents = L}, waiter, clock);
  order(table.ID);
  const std::int64_t b = openBill(table.ID);
  store.bills.AddBillPayment(est, b, {.Method = "pix", .AmountCents = 100, .TipCents = 1}, waiter, clock);
  EXPECT_EQ(floorRefusal([&] { store.floor.MergeTables(est, one.ID, table.ID, waiter, clock); }),
            (Refusal{"invalid", "total", 0}));
  EXPECT_EQ(store.bills.Bill(est, a).Status, "open");
  EXPECT_EQ(store.bills.Bill(est, a).Payments.size(), 1u);
  EXPECT_EQ(store.bills.Bill(est, b).Totals.TipCents, 1);

  // Lines: an item move that would take the destination past the limit.
  const std::int64_t lot = newItem("Lote", L);
  const store::Table three = store.tables.CreateTable(est, "Mesa 3");
  store.orders.CreateOrder({}, est, three.ID, cart({{.ItemID = lot, .Quantity = 1}}), clock);
  const store::Table four = store.tables.CreateTable(est, "Mesa 4");
  order(four.ID);
  const store::BillView source = store.bills.Bill(est, openBill(four.ID));
  // Item moves report the same refusal as a merge does: "invalid" on the field "total".
  EXPECT_EQ(floorRefusal([&] {
              store.floor.MoveBillItems(est, four.ID, three.ID, {{.OrderItemID = source.Items[0].OrderItemID}}, 0,
                                        waiter, clock);
            }),
            (Refusal{"invalid", "total", 0}));
  EXPECT_EQ(store.bills.Bill(est, source.ID).Items.size(), 1u);
}

TEST_F(FloorMovesTest, UnbilledOrdersJoinTheDestinationBill) {
  // Bills are switched off while the first order is made so that it has none, then switched on
  // again for the order at the destination.
  settings(R"({"orders_enabled":true,"bills_enabled":false})");
  const store::OrderView loose = order(one.ID);
  settings(R"({"orders_enabled":true})");
  const store::OrderView billed = order(table.ID);
  const std::int64_t b = openBill(table.ID);
  const store::Call call = store.calls.OpenOrCreateCall(one.ID, "waiter", clock, std::nullopt, "").first;
  // An unreadable creation time makes loading the call's view fail, while the update that moves it
  // does not use that column.
  exec("UPDATE calls SET created_at = 'garbage' WHERE id = " + id(call.ID));

  LogCapture log;
  const store::FloorMove move = store.floor.MergeTables(est, one.ID, table.ID, waiter, clock);
  EXPECT_EQ(move.BillID, b);
  EXPECT_EQ(billOf(loose.ID), b);
  EXPECT_EQ(billOf(billed.ID), b);
  // No bills were joined, so there is no cancelled source to report beside the destination's bill.
  ASSERT_EQ(move.Bills.size(), 1u);
  EXPECT_EQ(move.Bills[0].Totals.SubtotalCents, 2000);
  // A stay describes a bill's time at a table. The source had none, so none is recorded.
  EXPECT_TRUE(stays().empty());
  // The moved call cannot be read back: the move stands, without calls.
  EXPECT_EQ(move.MovedCalls, 1);
  EXPECT_TRUE(move.Calls.empty());
  EXPECT_EQ(scalar("SELECT table_id FROM calls WHERE id = " + id(call.ID)), table.ID);
  EXPECT_EQ(log.Lines("Falha ao carregar os chamados da mudança de mesa").size(), 1u);
}

TEST_F(FloorMovesTest, JoinedTextsStayWithinTheirLimit) {
  EXPECT_EQ(floorJoinText(" a ", "", 200), "a");
  EXPECT_EQ(floorJoinText("", " b", 200), "b");
  // The texts are compared after trimming, so "a" and "a " count as equal and appear once.
  EXPECT_EQ(floorJoinText("a", "a ", 200), "a");
  EXPECT_EQ(floorJoinText("a", "b", 200), "a; b");
  // Cut by characters, then trimmed again.
  EXPECT_EQ(floorJoinText("ção", "x", 4), "ção;");
  // The fifth character kept is the space after the semicolon, and trimming it gives the same
  // result as a limit of 4.
  EXPECT_EQ(floorJoinText("ção", "x", 5), "ção;");
}

}  // namespace
}  // namespace corvanel::store::sqlite
