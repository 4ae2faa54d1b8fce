/*
 * Runs the courier store through its whole course: choosing a courier and queuing the dispatch,
 * hand-over in transit, validation, and the list of deliveries on the road. The tests act through
 * the store's methods and then read the assignment and command rows with plain SQL, so they also
 * pin the stored text of the times. Where the store's calls would not produce a wanted row, such
 * as a deactivated user or a particular dispatch time, it is written straight to the tables. The
 * tests lean on a shared fixture that brings tickets into a given state.
 */
#include "store/ifood_couriers_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sqlitestore/foundation.h"
#include "sqlitestore/ifood_test_util.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

// Gives the tests one staff member who assigns and two active couriers in the same establishment,
// with helpers that build own-fleet tickets and drive them to a state.
class IFoodCourierTest : public IFoodStoreTest {
 protected:
  void SetUp() override {
    // Has to run first: the users below are created in the store and establishment that the base
    // fixture provides.
    IFoodStoreTest::SetUp();
    staff = newUser("Gerente");
    ana = courier("Ana");
    bia = courier("Bia");
  }

  // An establishment of 0 stands for the fixture's own; another id makes an outsider. The id is
  // read after CreateUser, which sets it on the user passed in.
  std::int64_t courier(const std::string& name, std::int64_t establishment = 0) {
    store::User u{.EstablishmentID = establishment ? establishment : est,
                  .Name = name,
                  .Email = name + "@entregas.br",
                  .PasswordHash = "x",
                  .Role = "courier"};
    store.users.CreateUser(u);
    return u.ID;
  }
  // The user row stays and the assignment still points to it; only the active = 1 conditions in
  // the store's queries stop matching.
  void deactivate(std::int64_t user) { exec("UPDATE users SET active = 0 WHERE id = " + id(user)); }

  // An own-fleet delivery of order `n`.
  store::IFoodTicket own(const std::string& status, int n, const char* externalAt = "2025-03-09T11:55:00.5Z") const {
    store::IFoodTicket t = ticket(status, n, externalAt);
    t.Fleet = "MERCHANT";
    t.Address = "Rua A, 10";
    t.DisplayID = "48" + std::to_string(n);
    return t;
  }

  // Zero and a default Time stand for "not given" and become the staff member and the fixture's
  // clock, so neither can be passed as a real value.
  void assign(std::int64_t ticketID, std::int64_t courierID, bool beforeDispatch, std::int64_t by = 0, Time at = {}) {
    store.ifoodCouriers.AssignIFoodCourier(est, ticketID, by ? by : staff, courierID, kIFoodMerchant, beforeDispatch,
                                           at == Time{} ? clock : at);
  }
  // Null reads as empty text here, so comparing with "" checks that a column is not set.
  std::string column(const char* name, std::int64_t ticketID) {
    return text("SELECT coalesce(" + std::string(name) +
                ", '') FROM ifood_courier_assignments WHERE ticket_id = " + id(ticketID));
  }
  // Does not filter by ticket, so it suits a test in which a single dispatch command exists.
  std::string dispatch(const char* what) {
    return text("SELECT " + std::string(what) + " FROM ifood_commands WHERE action = 'dispatch'");
  }
  // A ticket that went out with `courierID` (none: no assignment).
  std::int64_t dispatched(int n, std::optional<std::int64_t> courierID, const char* externalAt) {
    const std::int64_t t = upsert(own("READY_TO_PICKUP", n, "2025-03-09T11:50:00Z")).Ticket.ID;
    if (courierID) assign(t, *courierID, true);
    const store::IFoodTicket out = upsert(own("DISPATCHED", n, externalAt)).Ticket;
    store.ifoodCouriers.NoteIFoodCourierDispatch(est, t, kIFoodMerchant, out.ExternalAt);
    return t;
  }

  std::int64_t staff = 0, ana = 0, bia = 0;
};

// Follows one ticket through choosing, repeating, failing and choosing again, then tries the
// refusals.
TEST_F(IFoodCourierTest, ChoosingTheCourierQueuesTheDispatchOnce) {
  auto& couriers = store.ifoodCouriers;
  const std::int64_t t = upsert(own("READY_TO_PICKUP", 1)).Ticket.ID;
  EXPECT_THROW(couriers.CheckIFoodCourierDispatch(est, t, kIFoodMerchant), NotFound) << "no courier yet";

  assign(t, ana, true);
  EXPECT_EQ(dispatch("state || ':' || attempts || ':' || next_at"), "queued:0:" + stamp(clock));
  EXPECT_EQ(column("dispatched_at", t), "") << "not on its way yet";
  couriers.CheckIFoodCourierDispatch(est, t, kIFoodMerchant);

  // A minute later on purpose: had the row been rewritten, assigned_at would show the new stamp.
  assign(t, ana, true, 0, clock + 1min);
  EXPECT_EQ(column("assigned_at", t), stamp(clock)) << "the same courier again changes nothing";
  EXPECT_THROW(assign(t, bia, true), Conflict) << "another courier while the dispatch is queued";

  // A queued or sent dispatch blocks another courier, so it is finished as "failed" first. The
  // lookup takes the only command there is.
  store.ifoodCommands.FinishIFoodCommand(est, scalar("SELECT id FROM ifood_commands"), "failed", clock + 10s);
  assign(t, bia, true, 0, clock + 2min);
  EXPECT_EQ(dispatch("state || ':' || attempts || ':' || next_at"), "queued:0:" + stamp(clock + 2min))
      << "a failed dispatch is queued again for the new courier";
  EXPECT_EQ(column("courier_id", t), id(bia));

  // Who may take and who may give the delivery.
  const std::int64_t outsider = courier("Caio", store.establishments.CreateEstablishment("Outra", "outra").ID);
  const std::int64_t off = courier("Duda");
  deactivate(off);
  // Bia's dispatch is queued at this point, which would give Conflict by itself; the courier is
  // checked before the ticket, so the refusal concerns the person.
  for (std::int64_t bad : {outsider, off, staff}) EXPECT_THROW(assign(t, bad, true), WebOrderError) << bad;
  EXPECT_THROW(assign(t, ana, true, bia), NotFound) << "a courier does not assign";

  // Only an own-fleet delivery ready for pickup.
  const std::int64_t placed = upsert(own("PLACED", 2)).Ticket.ID;
  // The ticket is found but in the wrong status, hence Conflict; the next one fails the fleet
  // filter and is not found at all.
  EXPECT_THROW(assign(placed, ana, true), Conflict);
  const std::int64_t ifoodFleet = upsert(ticket("READY_TO_PICKUP", 3)).Ticket.ID;
  EXPECT_THROW(assign(ifoodFleet, ana, true), NotFound);
  // The one row is that of the first ticket: the refused assignments left none behind.
  EXPECT_EQ(count("ifood_courier_assignments"), 1);

  // Neither the ticket nor its assignment changes here, so the refusal comes from the courier's
  // state alone.
  deactivate(bia);
  EXPECT_THROW(couriers.CheckIFoodCourierDispatch(est, t, kIFoodMerchant), NotFound) << "its courier left";
}

// Covers the time between dispatch and validation: who may take over, what the hand-over keeps,
// and how a validation closes the delivery.
TEST_F(IFoodCourierTest, ADeliveryInTransitChangesCourierOnlyOnceTheAssignedOneLeft) {
  auto& couriers = store.ifoodCouriers;
  // Nine fraction digits show that the ticket's time is copied in full and not cut to
  // milliseconds.
  const std::int64_t t = dispatched(1, ana, "2025-03-09T12:00:00.123456789Z");
  const std::string out = column("dispatched_at", t);
  EXPECT_EQ(out, "2025-03-09T12:00:00.123456789Z") << "the dispatch time comes from the ticket";
  store.ifoodCouriers.NoteIFoodCourierDispatch(est, t, kIFoodMerchant, ifoodAt("2025-03-09T13:00:00Z"));
  EXPECT_EQ(column("dispatched_at", t), out) << "recorded once";

  EXPECT_THROW(assign(t, bia, false), Conflict) << "its courier is still active";
  deactivate(ana);
  assign(t, bia, false, 0, clock + 5min);
  EXPECT_EQ(column("courier_id", t), id(bia));
  EXPECT_EQ(column("dispatched_at", t), out) << "the hand-over keeps the dispatch time";
  const auto a = couriers.IFoodCourierAssignment(est, t, kIFoodMerchant);
  ASSERT_TRUE(a);
  // Compares the whole struct, so it also shows that VerifiedAt is still unset after the
  // hand-over.
  EXPECT_EQ(*a, (store::IFoodCourierAssignment{
                    .CourierID = bia, .CourierName = "Bia", .Active = true, .AssignedAt = clock + 5min}));

  couriers.MarkIFoodCourierVerified(est, t, bia, kIFoodMerchant, clock + 6min, std::chrono::steady_clock::now() + 2s);
  couriers.MarkIFoodCourierVerified(est, t, bia, kIFoodMerchant, clock + 7min, std::chrono::steady_clock::now() + 2s);
  EXPECT_EQ(column("verified_at", t), stamp(clock + 6min)) << "validated once";
  EXPECT_TRUE(couriers.IFoodCourierVerification(est, t, bia, kIFoodMerchant).Verified);
  // With Bia inactive, the active-courier check no longer stands in the way, so the Conflict below
  // can come only from the validation.
  deactivate(bia);
  const std::int64_t caio = courier("Caio");
  EXPECT_THROW(assign(t, caio, false), Conflict) << "a validated delivery keeps its courier";

  // Staff validate a delivery nobody was assigned to: the row holds no
  // courier, and the delivery can no longer be handed to one.
  const std::int64_t bare = dispatched(2, std::nullopt, "2025-03-09T12:30:00Z");
  EXPECT_FALSE(couriers.IFoodCourierAssignment(est, bare, kIFoodMerchant));
  // No row exists yet, so this takes the inserting path. The courier id 0 is not stored: the new
  // row's courier is null.
  couriers.MarkIFoodCourierVerified(est, bare, 0, kIFoodMerchant, clock + 8min, std::chrono::steady_clock::now() + 2s);
  // The leading "|" is the null courier read as empty text, and the middle part is the ticket's
  // own time.
  EXPECT_EQ(column("courier_id", bare) + "|" + column("dispatched_at", bare) + "|" + column("verified_at", bare),
            "|2025-03-09T12:30:00Z|" + stamp(clock + 8min));
  const auto staffMade = couriers.IFoodCourierAssignment(est, bare, kIFoodMerchant);
  ASSERT_TRUE(staffMade);
  EXPECT_EQ(staffMade->CourierID, 0);
  EXPECT_EQ(staffMade->VerifiedAt, clock + 8min);
  // Nobody holds this delivery, so it is again the validation that refuses the courier.
  EXPECT_THROW(assign(bare, caio, false), Conflict);

  // A recording whose turn comes after its deadline writes nothing.
  const std::int64_t late = dispatched(3, caio, "2025-03-09T12:40:00Z");
  // The deadline is already a second past, so the call throws before its INSERT, and the next
  // check finds the column still empty.
  EXPECT_ANY_THROW(
      couriers.MarkIFoodCourierVerified(est, late, caio, kIFoodMerchant, clock, std::chrono::steady_clock::now() - 1s));
  EXPECT_EQ(column("verified_at", late), "");
}

TEST_F(IFoodCourierTest, TheBoardListsActiveCouriersDeliveriesInDispatchOrder) {
  auto& couriers = store.ifoodCouriers;
  // Stored in both shapes: a ticket time without fraction and millisecond
  // stamps, whose text order is not their time order ('.' sorts before 'Z').
  const std::int64_t late = dispatched(1, ana, "2025-03-09T12:00:01Z");
  const std::int64_t early = dispatched(2, ana, "2025-03-09T12:00:00Z");
  const std::int64_t middle = dispatched(3, bia, "2025-03-09T12:00:00Z");
  // Noting the dispatch copies the ticket's time, so the millisecond shape has to be written by
  // hand.
  exec("UPDATE ifood_courier_assignments SET dispatched_at = '2025-03-09T12:00:00.500Z' WHERE ticket_id = " +
       id(middle));
  // The same instant as .500Z in other text. The two tie, and the ticket created first comes
  // first.
  const std::int64_t tie = dispatched(4, bia, "2025-03-09T12:00:00.5Z");
  upsert(own("READY_TO_PICKUP", 5));  // assigned but not yet out
  const std::int64_t waiting = scalar("SELECT id FROM ifood_tickets WHERE display_id = '485'");
  // Its courier is active, so it is the READY_TO_PICKUP status that keeps it off the list and,
  // further down, out of the verification lookup.
  assign(waiting, ana, true);

  auto ids = [](const std::vector<IFoodCourierDelivery>& ds) {
    std::vector<std::int64_t> out;
    for (const auto& d : ds) out.push_back(d.TicketID);
    return out;
  };
  const std::vector<IFoodCourierDelivery> all = couriers.IFoodCourierDeliveries(est, kIFoodMerchant, std::nullopt);
  EXPECT_EQ(ids(all), (std::vector<std::int64_t>{early, middle, tie, late}));
  ASSERT_FALSE(all.empty());
  // VerifiedAt is left out, so the comparison also requires it to be unset.
  EXPECT_EQ(all[0], (IFoodCourierDelivery{.TicketID = early,
                                          .DisplayID = "482",
                                          .Address = "Rua A, 10",
                                          .PendingCents = 6800,
                                          .DispatchedAt = parseTime("2025-03-09T12:00:00Z")}));
  // The filter narrows the list without touching its order.
  EXPECT_EQ(ids(couriers.IFoodCourierDeliveries(est, kIFoodMerchant, ana)), (std::vector<std::int64_t>{early, late}));
  EXPECT_TRUE(couriers.IFoodCourierDeliveries(est, "11111111-2222-4333-8444-555555555555", std::nullopt).empty());

  deactivate(bia);
  EXPECT_EQ(ids(couriers.IFoodCourierDeliveries(est, kIFoodMerchant, std::nullopt)),
            (std::vector<std::int64_t>{early, late}))
      << "a deactivated courier's deliveries leave the board";
  EXPECT_THROW(couriers.IFoodCourierVerification(est, middle, bia, kIFoodMerchant), NotFound);
  EXPECT_THROW(couriers.IFoodCourierVerification(est, late, bia, kIFoodMerchant), NotFound) << "not his";
  EXPECT_THROW(couriers.IFoodCourierVerification(est, waiting, ana, kIFoodMerchant), NotFound) << "not out yet";
  EXPECT_EQ(couriers.IFoodCourierVerification(est, late, ana, kIFoodMerchant).OrderID, ifoodOrderID(1));
}

// The marketplace's times reach from year 1 to 9999; the board's time points
// only from 1677 to 2262. A delivery out at a time past either end lists at
// that end, instead of failing the board or wrapping into another century.
TEST_F(IFoodCourierTest, DispatchTimesPastTheClockStayOnTheBoard) {
  const std::int64_t future = dispatched(1, ana, "9999-12-31T23:59:59Z");
  const std::int64_t now = dispatched(2, ana, "2025-03-09T12:00:00Z");
  // An event older than the ticket's last one does not move it: the copied
  // time is written straight.
  const std::int64_t past = dispatched(3, ana, "2025-03-09T12:30:00Z");
  // The list prefers dispatched_at to the ticket's time, so this value counts although the ticket
  // still says 12:30.
  exec("UPDATE ifood_courier_assignments SET dispatched_at = '0001-01-01T00:00:01Z' WHERE ticket_id = " + id(past));
  const std::vector<IFoodCourierDelivery> all = store.ifoodCouriers.IFoodCourierDeliveries(est, kIFoodMerchant, ana);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].TicketID, past);
  // Clamping to the ends keeps the order right as well: the year 1 sorts before 2025 and the year
  // 9999 after it.
  EXPECT_EQ(all[0].DispatchedAt, Time::min());
  EXPECT_EQ(all[1].TicketID, now);
  EXPECT_EQ(all[1].DispatchedAt, parseTime("2025-03-09T12:00:00Z"));
  EXPECT_EQ(all[2].TicketID, future);
  EXPECT_EQ(all[2].DispatchedAt, Time::max());
}

}  // namespace
}  // namespace corvanel::store::sqlite
