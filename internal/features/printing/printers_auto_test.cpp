// Automatic printing on a real server with fake printers: the station
// tickets of new orders, the confirmation rule, the claims that make a
// ticket print once, cancel notices, the bill papers of the bill and call
// hooks, and the minute and hourly tasks.

#include "features/printing/printers_auto.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "calls/service.h"
#include "features/bills/bills_web.h"
#include "features/calls/calls.h"
#include "features/printing/documents.h"
#include "features/printing/printing_internal.h"
#include "testing/features/printing_testing.h"
#include "env/system.h"
#include "testing/web/owned.h"

namespace corvanel::web::printing {
namespace {

// Adds two helpers to the shared printing fixture: a filter of the queued jobs by kind, and access
// to the running server's own printingContext, so that a test can call printMinute or
// printOrderEvent directly with the same objects the hooks use.
class AutoPrintTest : public testing::printingTest {
 protected:
  std::vector<store::PrintJob> OfKind(std::string_view kind) {
    std::vector<store::PrintJob> out;
    for (store::PrintJob& j : Jobs()) {
      if (j.Kind == kind) out.push_back(std::move(j));
    }
    return out;
  }
  store::Time now() { return env::SystemNow(); }
  const printingContext& Ctx() { return web::testing::Owned<printingContext>(*srv); }
};

TEST_F(AutoPrintTest, NewOrderPrintsOneTicketPerAutomaticStation) {
  corvanel::testing::FakePrinter fake;
  Start();
  const store::Printer p = AddPrinter("Cozinha", fake.Port());
  // Both stations share one active printer, so the juice can be missing from the paper only
  // because the bar's route is not automatic.
  Routes({{cozinha, p.ID, true}, {bar, p.ID, false}});

  const store::OrderView order = GuestOrder({pastel, suco, coxinha});
  // The spooler prints in the background, so the test polls. It waits for the last kitchen item as
  // well as for the paper itself, so that the checks below read a paper that already holds it.
  ASSERT_TRUE(Eventually([&] { return fake.Received().size() == 1 && fake.Received()[0].find("Coxinha") != std::string::npos; }));
  const std::string paper = fake.Received()[0];
  EXPECT_NE(paper.find("Pastel"), std::string::npos);
  EXPECT_EQ(paper.find("Suco"), std::string::npos) << "the bar's route is not automatic";

  const auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Kind, "ticket");
  EXPECT_EQ(jobs[0].Title, printTitle({"Comanda", printPlace(order), "Cozinha"}));
  EXPECT_TRUE(jobs[0].Title.ends_with(" · Cozinha"));
  EXPECT_EQ(jobs[0].StationID, cozinha);
  EXPECT_FALSE(jobs[0].RequestedBy);
  // The claim that queued the ticket also removed the mark, which is why the event published next
  // finds nothing to print.
  EXPECT_FALSE(st.printers.OrderPrintState(casa.ID, order.ID).Marked);

  // Later events of the order print nothing more.
  srv->Service<corvanel::orders::Service>().Publish(st.orders.Order(casa.ID, order.ID));
  Drain();
  EXPECT_EQ(Jobs().size(), 1u);
}

// Two orders wait for confirmation; one is confirmed and the other refused. Only the first may
// print, and the second must lose its mark without paper.
TEST_F(AutoPrintTest, ConfirmationHoldsTheMarkAndRejectionDropsIt) {
  corvanel::testing::FakePrinter fake;
  Start();
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersRequireConfirmation = true; });
  const store::Printer p = AddPrinter("Cozinha", fake.Port());
  Routes({{cozinha, p.ID, true}});
  const Login manager = SignIn("manager");
  corvanel::orders::Service& svc = srv->Service<corvanel::orders::Service>();

  const store::OrderView held = GuestOrder({pastel});
  const store::OrderView refused = GuestOrder({coxinha});
  Drain();
  EXPECT_TRUE(Jobs().empty());
  // printAutoTickets returned before the claim, so the mark is still there for the confirmation
  // event to use.
  EXPECT_TRUE(st.printers.OrderPrintState(casa.ID, held.ID).Marked);

  svc.Changed("pending", st.orders.ConfirmOrder(casa.ID, held.ID, manager.user.ID, now()));
  // The refused order was never confirmed, so the confirmation check would leave its mark in
  // place. It is cleared because the check for cancelled orders comes before that one.
  svc.Changed("pending", st.orders.RejectOrder(casa.ID, refused.ID, manager.user.ID, "", now()));
  Drain();
  const auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].OrderID, held.ID);
  EXPECT_FALSE(st.printers.OrderPrintState(casa.ID, refused.ID).Marked);
  // Runs the sweep as well, to show that the refused order is not picked up by the other path to
  // the printer either.
  printMinute(Ctx(), {}, now());
  EXPECT_EQ(Jobs().size(), 1u) << "a rejected order never prints";
}

// An order whose announcement never reached the hooks (a full queue drops
// it) is printed by the minute task while its mark is younger than 12
// hours; an event and the task racing on it queue the ticket once.
TEST_F(AutoPrintTest, MinuteTaskReplaysMissedOrdersAndRacesPrintOnce) {
  corvanel::testing::FakePrinter fake;
  Start();
  const store::Printer p = AddPrinter("Cozinha", fake.Port());
  Routes({{cozinha, p.ID, true}});
  // Created straight in the store instead of through the order service, so no event reaches the
  // hooks. The mark is still set, because it is written inside the order's own transaction.
  const store::OrderView missed = st.Areas().orders.CreateOrder(
      {}, casa.ID, table.ID, store::OrderInput{.Items = {{.ItemID = pastel, .Quantity = 1}}}, now());

  // A tick 13 hours ahead puts the 12-hour cutoff one hour after the mark was made, so the sweep
  // passes over it. The mark survives for the race below.
  printMinute(Ctx(), {}, now() + std::chrono::hours(13));
  EXPECT_TRUE(Jobs().empty()) << "a mark older than 12 hours is not replayed";

  // Three event handlers and one sweep compete for a single mark. Whichever claims it first queues
  // the ticket and the other three get a refused claim, so one job is expected in any order of
  // execution.
  std::vector<std::thread> racers;
  for (int i = 0; i < 3; ++i) racers.emplace_back([&] { printOrderEvent(Ctx(), missed); });
  racers.emplace_back([&] { printMinute(Ctx(), {}, now()); });
  for (std::thread& t : racers) t.join();
  EXPECT_EQ(OfKind("ticket").size(), 1u);
  EXPECT_TRUE(Eventually([&] { return fake.Received().size() == 1; }));
}

// More marked orders than one sweep page: one tick walks the pages.
TEST_F(AutoPrintTest, MinuteTaskWalksPastTheFirstSweepPage) {
  // The 220 orders are spread over three tables, at most 74 on each, so the limit of open orders
  // per table is raised to 100 to let them all in.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.OrdersMaxOpenPerTable = 100; });
  Start();
  corvanel::testing::FakePrinter fake;
  Routes({{cozinha, AddPrinter("Cozinha", fake.Port()).ID, true}});
  // Twenty more than a page, so a sweep that stopped after the first page would leave 20 marks
  // behind.
  const int orders = printSweepPageSize + 20;
  std::vector<store::Table> tables{table, st.Areas().tables.CreateTable(casa.ID, "5"),
                                   st.Areas().tables.CreateTable(casa.ID, "6")};
  for (int i = 0; i < orders; ++i) {
    // Drinks only: the bar has no route, so each claim consumes the mark
    // without paper.
    st.Areas().orders.CreateOrder({}, casa.ID, tables[i % 3].ID,
                                  store::OrderInput{.Items = {{.ItemID = suco, .Quantity = 1}}}, now());
  }
  // The orders bypassed the service, so no hook has used a mark yet and the whole backlog is left
  // for the one tick that follows.
  ASSERT_EQ(Scalar("SELECT COUNT(*) FROM print_order_marks"), orders);
  printMinute(Ctx(), {}, now());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM print_order_marks"), 0);
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(AutoPrintTest, CancelledPrintedItemsGetOneNoticeUnlessReady) {
  corvanel::testing::FakePrinter fake;
  Start();
  const store::Printer p = AddPrinter("Cozinha", fake.Port());
  Routes({{cozinha, p.ID, true}});
  const Login manager = SignIn("manager");
  corvanel::orders::Service& svc = srv->Service<corvanel::orders::Service>();

  // Two printed orders differ only in how far the kitchen got: one is still being prepared when it
  // is cancelled, the other has been marked ready.
  const store::OrderView cooking = GuestOrder({pastel});
  const store::OrderView done = GuestOrder({coxinha});
  Drain();
  ASSERT_EQ(OfKind("ticket").size(), 2u);
  // Starting and then finishing the items sets their ready time, which is what keeps them off the
  // cancel notice.
  st.orders.StartStationItems(casa.ID, done.ID, cozinha, "Cozinha", now());
  st.orders.ReadyStationItems(casa.ID, done.ID, cozinha, "Cozinha", now());

  svc.Changed("pending", st.orders.CancelOrder(casa.ID, cooking.ID, manager.user.ID, "", now()));
  svc.Changed("ready", st.orders.CancelOrder(casa.ID, done.ID, manager.user.ID, "", now()));
  Drain();
  printMinute(Ctx(), {}, now());  // and again: nothing is announced twice
  const auto notices = OfKind("cancel");
  // One notice for two cancelled orders. The count would be two if the ready item were announced,
  // or if the extra sweep repeated the first notice.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].OrderID, cooking.ID);
  EXPECT_NE(notices[0].Document.find("CANCELADO"), std::string::npos);
  EXPECT_NE(notices[0].Document.find("Pare o preparo destes itens."), std::string::npos);
  EXPECT_TRUE(st.printers.OrderPrintState(casa.ID, done.ID).Printed.empty()) << "the ready item is marked as noticed";
}

TEST_F(AutoPrintTest, BillPapersOfTheClosedBillAndTheGuestsBillCall) {
  corvanel::testing::FakePrinter fake;
  Start();
  const store::Printer caixa = AddPrinter("Caixa", fake.Port());
  // The bill is never closed in the store. The events are raised by hand, so the same bill can
  // serve for the closed paper and then for the table's bill call.
  const store::BillView bill = st.Areas().bills.OpenBill(casa.ID, table.ID, 2, std::nullopt, now()).Bill;

  bills::billEvent(*srv, "closed", casa.ID, bill.ID, table.ID);  // no close printer chosen
  Drain();
  EXPECT_TRUE(Jobs().empty());

  // One printer serves both papers, so they are told apart below by job kind and title.
  st.establishments.UpdateSettings(casa.ID, [&](store::Settings& s) {
    s.PrintClosePrinterID = caixa.ID;
    s.PrintBillPrinterID = caixa.ID;
    s.PrintBillOnRequest = true;
  });
  bills::billEvent(*srv, "closed", casa.ID, bill.ID, table.ID);
  // This call also reaches the subscriber, which drops it because its type is not the bill call.
  srv->Service<corvanel::calls::Service>().Request(table.PublicToken, "waiter", nullptr);
  srv->Service<corvanel::calls::Service>().Request(table.PublicToken, "bill", nullptr);
  Drain();
  const auto closed = OfKind("close");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Title, printTitle({"Conta fechada", bill.TableLabel}));
  EXPECT_EQ(closed[0].BillID, bill.ID);
  const auto pre = OfKind("bill");
  ASSERT_EQ(pre.size(), 1u) << "the waiter call prints nothing";
  EXPECT_EQ(pre[0].Title, printTitle({"Pré-conta", bill.TableLabel}));
  // Two papers reach the printer, the closed bill and the pre-bill, which shows that both handlers
  // woke the spooler after queueing.
  EXPECT_TRUE(Eventually([&] { return fake.Received().size() == 2; }));
}

TEST_F(AutoPrintTest, MinuteTaskStartsTheSpoolerForLeftJobsAndHourlyTaskPurges) {
  corvanel::testing::FakePrinter fake;
  Build();  // a server just started, its spooler not yet running
  const store::Printer p = AddPrinter("Cozinha", fake.Port());
  const store::PrintJobInput in{.PrinterID = p.ID, .Kind = "ticket",
                                .Document = printDocument({escpos::Line{.Text = "1x Pastel"}})};
  // Queueing through the store does not wake the spooler, so this job stands for one left over
  // from before a restart.
  const std::int64_t left = st.printers.EnqueuePrintJobs(casa.ID, {in}, now()).front().ID;
  const std::int64_t old = st.printers.EnqueuePrintJobs(casa.ID, {in}, now() - std::chrono::hours(24 * 4)).front().ID;
  // Queued and discarded four days back, which makes this finished job old enough for the hourly
  // purge.
  st.printers.DiscardPrintJob(casa.ID, old, now() - std::chrono::hours(24 * 4));

  // There are no marked orders to replay, so the sweep ends on its first, empty page. The due job
  // found in the queue is then the reason for the wake.
  printMinute(Ctx(), {}, now());
  EXPECT_TRUE(Eventually([&] { return st.printers.PrintJob(casa.ID, left).Status == "printed"; }));
  printHourly(Ctx(), {}, now());
  EXPECT_THROW(st.printers.PrintJob(casa.ID, old), store::NotFound);
  // The purge must take only the old job; the one just printed is still there.
  EXPECT_NO_THROW(st.printers.PrintJob(casa.ID, left));
}

// The routing rules of the tickets, on records alone.
TEST(StationTicketsTest, GroupsRoutesAndMarksReprints) {
  printRouting routing;
  routing.printers[1] = store::Printer{.ID = 1, .Name = "Cozinha"};
  // The oven's printer is switched off, so station 30 has a route but no target.
  routing.printers[2] = store::Printer{.ID = 2, .Name = "Velha", .Active = false};
  routing.stations[10] = store::Station{.ID = 10, .Name = "Cozinha"};
  routing.stations[20] = store::Station{.ID = 20, .Name = "Bar"};
  routing.stations[30] = store::Station{.ID = 30, .Name = "Forno"};
  // Station 40 has an automatic route to a working printer but no entry among the stations, which
  // is how an inactive station looks after loading.
  routing.routes = {{10, 1, true}, {20, 1, false}, {30, 2, true}, {40, 1, true}};

  store::OrderView order;
  order.ID = 7;
  order.TableLabel = "4";
  auto item = [](std::int64_t id, std::optional<std::int64_t> station, std::string status = "pending") {
    store::OrderItemView v;
    v.ID = id;
    v.StationID = station;
    v.Status = std::move(status);
    v.Name = "Item " + std::to_string(id);
    v.Quantity = 1;
    return v;
  };
  // Bar first, then Cozinha; a station-less item, a cancelled one, an item
  // of a station whose printer is off and one of a station not active.
  order.Items = {item(1, 20), item(2, 10), item(3, std::nullopt), item(4, 10, "cancelled"), item(5, 10),
                 item(6, 30), item(7, 40)};
  const timezone::Zone utc = timezone::Zone::UTC();
  const store::Time t{};

  // The groups are stations 20, 10, 30 and 40. Station 20 is not automatic, 30 has its printer off
  // and 40 is unknown, so only station 10 gets a ticket, with items 2 and 5.
  auto automatic = stationTickets("Casa", routing, true, std::nullopt, nullptr, std::nullopt, utc, order, t);
  ASSERT_EQ(automatic.size(), 1u);
  EXPECT_EQ(automatic[0].StationID, 10);
  EXPECT_EQ(automatic[0].Items, (std::vector<std::int64_t>{2, 5}));
  EXPECT_FALSE(automatic[0].Reprint);

  const std::set<std::int64_t> printed{5};
  // With automaticOnly off the bar is let in too, and comes first because its item 1 leads the
  // order. Item 5 is in the printed set, so the kitchen ticket alone is a reprint.
  auto onDemand = stationTickets("Casa", routing, false, std::nullopt, &printed, 9, utc, order, t);
  ASSERT_EQ(onDemand.size(), 2u);
  EXPECT_EQ(onDemand[0].StationID, 20);
  EXPECT_FALSE(onDemand[0].Reprint);
  EXPECT_TRUE(onDemand[1].Reprint);
  EXPECT_EQ(onDemand[1].RequestedBy, 9);

  // The filter leaves station 10 out although it has a valid route, so only the bar's ticket with
  // item 1 remains.
  auto filtered = stationTickets("Casa", routing, false, 20, nullptr, std::nullopt, utc, order, t);
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].Items, (std::vector<std::int64_t>{1}));
}

}  // namespace
}  // namespace corvanel::web::printing
