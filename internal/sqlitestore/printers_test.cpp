// The printer and print-queue store and the order print marks, on a real
// SQLite file.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sqlitestore/order_test_util.h"
#include "store/errors.h"
#include "store/printers_store.h"

namespace corvanel::store::sqlite {
namespace {

using namespace std::chrono_literals;

// Fixture for two establishments: est comes from the base fixture and other is created here, so a
// test can show that a row of one is out of reach for the other. The helpers go through the public
// store calls, while the tests use exec for states those calls do not produce directly, such as
// old timestamps.
class PrinterStoreTest : public OrderStoreTest {
 protected:
  // The base SetUp must run first, because both the station query and the second establishment
  // need its open store and est. The station is looked up and not inserted, so it has to exist by
  // then.
  void SetUp() override {
    OrderStoreTest::SetUp();
    station = scalar("SELECT id FROM production_stations WHERE establishment_id = " + id(est));
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  }

  // Only name and host are set; the other fields keep the PrinterInput defaults. A test that
  // changes one field, such as Port = 0, therefore sees the effect of that field alone.
  static PrinterInput printerIn(const std::string& name) {
    PrinterInput in;
    in.Name = name;
    in.Host = "127.0.0.1";
    return in;
  }
  // An establishment of 0 stands for est, since a default argument cannot name a non-static
  // member. Errors of CreatePrinter pass through, which the name clash checks rely on.
  std::int64_t newPrinter(const std::string& name, std::int64_t establishment = 0) {
    return store.printers.CreatePrinter(establishment ? establishment : est, printerIn(name), clock).ID;
  }
  // The job is valid as it stands, so a test can spoil a single field and know what was refused.
  // Items names the order items that the ticket covers; queuing records them as printed.
  static PrintJobInput jobIn(std::int64_t printer, std::vector<std::int64_t> items = {}) {
    PrintJobInput in;
    in.PrinterID = printer;
    in.Kind = "ticket";
    in.Title = "Mesa 2";
    in.Document = R"({"lines":[]})";
    in.Items = std::move(items);
    return in;
  }
  // Each job is queued by a call of its own, and the ids come back in queuing order, so the first
  // element is the job queued first.
  std::vector<std::int64_t> enqueue(std::int64_t printer, int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(store.printers.EnqueuePrintJobs(est, {jobIn(printer)}, clock).front().ID);
    return ids;
  }
  // RetryAt is counted from the fixture clock and not from the time passed to PrintAttemptFailed.
  // A failure recorded at clock + 2s still carries a retry time of clock + 5s.
  PrintFailure failure(bool partial = false, int max = 10) {
    return PrintFailure{.Code = "refused", .Partial = partial, .MaxAttempts = max, .RetryAt = clock + 5s};
  }
  // The first call creates the menu item and later calls reuse the newest one. The cart has two
  // lines of the same item with different quantities, so tests can use Items[0] and Items[1] as
  // separate order items.
  store::OrderView order() {
    const std::int64_t item = scalar("SELECT COALESCE(MAX(id), 0) FROM menu_items") == 0
                                  ? newItem("Prato", 1000)
                                  : scalar("SELECT MAX(id) FROM menu_items");
    return guestOrder(cart({{.ItemID = item, .Quantity = 1}, {.ItemID = item, .Quantity = 2}}));
  }
  // Routes the station of the order items to the printer automatically, which makes a following
  // order() leave a print mark. It must be called before the order is created.
  void autoRoute(std::int64_t printer) { store.printers.SetPrinterRoutes(est, {{station, printer, true}}, clock); }

  std::int64_t station = 0;
  std::int64_t other = 0;
};

// Pins the schema by column order and by index definition. A migration that adds, renames or moves
// a column in one of these tables has to change the lists here too.
TEST_F(PrinterStoreTest, MigrationHasTheFiveTablesWithTheirIndexes) {
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"printers",
       "id,establishment_id,name,host,port,paper_mm,columns,codepage,cut,copies,confirm_close,active,failures,"
       "retry_at,failing_since,last_error,last_error_at,last_ok_at,created_at,updated_at"},
      {"printer_routes", "station_id,establishment_id,printer_id,auto,updated_at"},
      {"print_jobs",
       "id,establishment_id,printer_id,kind,order_id,station_id,bill_id,title,document,reprint,status,attempts,"
       "last_error,requested_by,created_at,updated_at,printed_at"},
      {"print_order_items", "order_item_id,establishment_id,order_id,station_id,printed_at,cancel_printed_at"},
      {"print_order_marks", "order_id,establishment_id,created_at"},
  };
  for (const auto& [table, want] : columns) {
    // The inner query sorts by cid, the column's position, so the joined string shows the order of
    // the columns as well as their names.
    EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('" + table +
                   "') ORDER BY cid)"),
              want)
        << table;
  }
  const std::vector<std::pair<std::string, std::string>> indexes = {
      {"printers_name", "(establishment_id, name COLLATE NOCASE)"},
      {"printer_routes_est", "(establishment_id)"},
      {"printer_routes_printer", "(printer_id)"},
      {"print_jobs_pending", "(printer_id, id) WHERE status = 'pending'"},
      {"print_jobs_recent", "(establishment_id, id)"},
      {"print_jobs_created", "(created_at)"},
      {"print_order_items_order", "(order_id)"},
      {"print_order_items_waiting", "(establishment_id, printed_at)\n    WHERE cancel_printed_at IS NULL"},
      {"print_order_marks_est", "(establishment_id, created_at)"},
  };
  for (const auto& [name, tail] : indexes) {
    // sqlite_master keeps the statement text as the migration wrote it. Spaces and line breaks
    // therefore count, which is why one expected tail contains a newline and four spaces.
    const std::string sql = text("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'");
    EXPECT_TRUE(sql.ends_with(tail)) << name << ": " << sql;
  }
  // The tail comparison cannot see the word UNIQUE at the start of the statement, so it is checked
  // apart. The Duplicate errors for printer names depend on this index.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'printers_name' AND sql LIKE 'CREATE UNIQUE%'"),
            1);
}

// Covers the printer limit, the uniqueness of names within one establishment and the refusal of
// ids that belong to another establishment.
TEST_F(PrinterStoreTest, PrinterLimitNamesAndBadSettings) {
  std::int64_t first = 0;
  for (int i = 0; i < MaxPrinters; ++i) {
    PrinterInput in = printerIn("P" + std::to_string(i));
    // Every second printer is inactive. If the limit counted active printers only, there would be
    // 10 of 20 and the extra one below would be accepted.
    in.Active = i % 2 == 0;
    const std::int64_t p = store.printers.CreatePrinter(est, in, clock).ID;
    if (i == 0) first = p;
  }
  EXPECT_THROW(store.printers.CreatePrinter(est, printerIn("Extra"), clock), PrinterLimit);
  // Deletion frees a place at once: 20 printers become 19, and Extra makes 20 again. The list that
  // follows therefore has 20 entries, inactive printers included.
  store.printers.DeletePrinter(est, first);
  EXPECT_NO_THROW(store.printers.CreatePrinter(est, printerIn("Extra"), clock));
  EXPECT_EQ(store.printers.Printers(est).size(), 20u);

  const std::int64_t cozinha = newPrinter("Cozinha", other);
  // The name index uses NOCASE, so the two spellings are equal to it within this establishment.
  EXPECT_THROW(newPrinter("COZINHA", other), Duplicate);
  const std::int64_t third = store.establishments.CreateEstablishment("Terceira", "terceira").ID;
  EXPECT_NO_THROW(newPrinter("cozinha", third)) << "another establishment's name is free";
  // SQLite's NOCASE folds only the 26 ASCII letters. The ã and Ã stay different, so both printers
  // can exist side by side.
  const std::int64_t acento = newPrinter("Salão", other);
  EXPECT_NO_THROW(newPrinter("SALÃO", other)) << "accented letters in another case do not clash";
  // A rename meets the same unique index as a creation, and here too the clash is found across
  // upper and lower case.
  EXPECT_THROW(store.printers.UpdatePrinter(other, acento, printerIn("cozinha"), clock), Duplicate);
  EXPECT_EQ(store.printers.Printer(other, cozinha).Name, "Cozinha");

  PrinterInput port0 = printerIn("Porta");
  port0.Port = 0;
  // A port of 0 surfaces as the general DatabaseError, unlike the limit and the name clash, which
  // have error types of their own.
  EXPECT_THROW(store.printers.CreatePrinter(other, port0, clock), DatabaseError);
  EXPECT_THROW(store.printers.Printer(est, cozinha), NotFound) << "another establishment's printer is absent";
  EXPECT_THROW(store.printers.DeletePrinter(est, cozinha), NotFound);
}

// Covers the limits of the job list and shows that a batch of jobs is stored as a whole or not at
// all.
TEST_F(PrinterStoreTest, JobsListsAndBadInputs) {
  const std::int64_t p = newPrinter("Cozinha");
  // One job more than the largest accepted limit, so that a result of 500 proves the limit was
  // applied and not that the table ran out.
  std::vector<PrintJobInput> many(501, jobIn(p));
  store.printers.EnqueuePrintJobs(est, many, clock);
  // A limit outside the accepted range falls back to 50 and is not clamped to the nearest bound:
  // 501 gives 50 rows, while 500 gives 500.
  for (const auto& [limit, want] : std::vector<std::pair<int, size_t>>{{0, 50}, {-1, 50}, {501, 50}, {500, 500}, {3, 3}}) {
    EXPECT_EQ(store.printers.PrintJobs(est, limit).size(), want) << limit;
  }
  EXPECT_EQ(store.printers.PrintJobs(est, 1).front().ID, scalar("SELECT MAX(id) FROM print_jobs")) << "newest first";

  const std::int64_t before = count("print_jobs");
  PrintJobInput longTitle = jobIn(p);
  // One character over the longest accepted title of 120.
  longTitle.Title = std::string(121, 'a');
  PrintJobInput badKind = jobIn(p);
  badKind.Kind = "receipt";
  const std::int64_t foreign = newPrinter("Bar", other);
  for (const auto& bad : {longTitle, badKind}) {
    // The faulty job comes second, after a valid one. The unchanged count below then shows that
    // the valid job is not kept when a later one is refused.
    EXPECT_THROW(store.printers.EnqueuePrintJobs(est, {jobIn(p), bad}, clock), DatabaseError);
  }
  // A printer of another establishment is reported as NotFound, the same error as for an id that
  // does not exist, and not as a database error.
  EXPECT_THROW(store.printers.EnqueuePrintJobs(est, {jobIn(p), jobIn(foreign)}, clock), NotFound);
  EXPECT_EQ(count("print_jobs"), before) << "a failed batch leaves nothing";
  PrintJobInput accented = jobIn(p);
  // The title has 60 + 60 = 120 characters but 60 + 120 = 180 bytes, as ç takes two bytes in
  // UTF-8. It passes because the limit counts characters.
  accented.Title = std::string(60, 'a') + [] { std::string s; for (int i = 0; i < 60; ++i) s += "ç"; return s; }();
  EXPECT_NO_THROW(store.printers.EnqueuePrintJobs(est, {accented}, clock)) << "120 characters, more bytes";
}

// Each printer stands for one case: a is due exactly now, b must wait, c has no retry time, off is
// inactive with a pending job, and Idle has no job.
TEST_F(PrinterStoreTest, QueueDueAndNext) {
  const std::int64_t a = newPrinter("A"), b = newPrinter("B"), c = newPrinter("C"), off = newPrinter("Off");
  for (std::int64_t p : {a, b, c, off}) enqueue(p, 1);
  // A retry time equal to the time of the query already counts as due, so a belongs in Due and not
  // in Next.
  exec("UPDATE printers SET retry_at = '" + stamp(clock) + "' WHERE id = " + id(a));
  exec("UPDATE printers SET retry_at = '" + stamp(clock + 1s) + "' WHERE id = " + id(b));
  exec("UPDATE printers SET active = 0 WHERE id = " + id(off));
  newPrinter("Idle");
  PrintWork w = store.printers.PrintQueue(clock);
  // Inactive and idle printers appear in neither field. Next comes from b, the one printer with
  // work that is still waiting for its retry time.
  EXPECT_EQ(w.Due, (std::vector<PrinterRef>{{est, a}, {est, c}}));
  EXPECT_EQ(w.Next, clock + 1s);
  // Resuming drops the wait of b, so a, b and c are all due, and with nobody waiting Next is
  // empty.
  store.printers.ResumePrinter(est, b);
  EXPECT_EQ(store.printers.PrintQueue(clock).Due.size(), 3u);
  EXPECT_FALSE(store.printers.PrintQueue(clock).Next);
}

// A failed send says something about the printer, so each job pending at that moment is charged an
// attempt, not just the one that was sent.
TEST_F(PrinterStoreTest, FailedSendsChargeTheWholeQueue) {
  const std::int64_t p = newPrinter("Cozinha");
  const std::vector<std::int64_t> jobs = enqueue(p, 5);
  // Only the first failure is partial. The Reprint flag it sets on jobs[0] must survive the two
  // later failures, and the other jobs must not receive it.
  for (int i = 0; i < 3; ++i)
    store.printers.PrintAttemptFailed(est, p, jobs[0], failure(i == 0), clock + std::chrono::seconds(i));
  for (std::int64_t j : jobs) EXPECT_EQ(store.printers.PrintJob(est, j).Attempts, 3);
  EXPECT_TRUE(store.printers.PrintJob(est, jobs[0]).Reprint);
  EXPECT_FALSE(store.printers.PrintJob(est, jobs[1]).Reprint);
  store::Printer pr = store.printers.Printer(est, p);
  EXPECT_EQ(pr.Failures, 3);
  EXPECT_EQ(pr.FailingSince, clock) << "the run starts at the first failure";
  EXPECT_EQ(pr.LastErrorAt, clock + 2s);
  EXPECT_EQ(pr.RetryAt, clock + 5s);
  EXPECT_EQ(pr.LastError, "refused");
  // Attempts belong to the job and not to the printer: a job queued after three failures starts at
  // 0 and is charged from the next failure on.
  const std::int64_t sixth = enqueue(p, 1).front();
  EXPECT_EQ(store.printers.PrintJob(est, sixth).Attempts, 0);

  // Seven more failures bring the first five jobs to 3 + 7 = 10, the maximum, and they turn to
  // failed together. The sixth job stands at 7 and stays pending.
  for (int i = 3; i < 10; ++i) store.printers.PrintAttemptFailed(est, p, jobs[0], failure(), clock);
  for (std::int64_t j : jobs) EXPECT_EQ(store.printers.PrintJob(est, j).Status, "failed") << j;
  EXPECT_EQ(store.printers.PrintJob(est, sixth).Status, "pending");
  store.printers.PrintAttemptFailed(est, p, sixth, failure(false, 0), clock);
  EXPECT_EQ(store.printers.PrintJob(est, sixth).Status, "failed") << "MaxAttempts 0 counts as 1";

  // The success is reported for a job that has already failed. The printer's failure state is
  // cleared all the same, because the printer has shown that it works, while the job keeps its
  // status.
  store.printers.PrintJobDone(est, p, sixth, clock + 1min);
  pr = store.printers.Printer(est, p);
  EXPECT_FALSE(pr.Failing());
  EXPECT_EQ(pr.Failures, 0);
  EXPECT_FALSE(pr.RetryAt);
  EXPECT_EQ(pr.LastOKAt, clock + 1min);
  EXPECT_EQ(store.printers.PrintJob(est, sixth).Status, "failed") << "done changes only a pending job";
}

// Follows jobs through states that compete with a running send: a job may be discarded before the
// result of its send is recorded.
TEST_F(PrinterStoreTest, DiscardRetryAndDone) {
  const std::int64_t p = newPrinter("Cozinha");
  const std::vector<std::int64_t> jobs = enqueue(p, 2);
  store.printers.DiscardPrintJob(est, jobs[0], clock);
  store.printers.PrintAttemptFailed(est, p, jobs[0], failure(true), clock);
  EXPECT_FALSE(store.printers.PrintJob(est, jobs[0]).Reprint) << "a discarded job takes no reprint flag";
  // Neither a late failure nor a late success brings the job back, but the success still ends the
  // printer's failing run.
  store.printers.PrintJobDone(est, p, jobs[0], clock);
  EXPECT_EQ(store.printers.PrintJob(est, jobs[0]).Status, "discarded");
  EXPECT_FALSE(store.printers.Printer(est, p).Failing());
  // A discarded job cannot be discarded again; the second call is refused and not silently
  // ignored.
  EXPECT_THROW(store.printers.DiscardPrintJob(est, jobs[0], clock), Conflict);

  EXPECT_THROW(store.printers.RetryPrintJob(est, jobs[1], clock), Conflict) << "pending";
  // The job is still pending, yet the other establishment gets NotFound and not the Conflict of
  // the line above. Ownership decides before the status does.
  EXPECT_THROW(store.printers.RetryPrintJob(other, jobs[1], clock), NotFound);
  EXPECT_THROW(store.printers.DiscardPrintJob(other, jobs[1], clock), NotFound);
  // Puts the job in failed, the status from which the retry below is accepted; while pending it
  // was refused with Conflict.
  store.printers.FailPrintJob(est, jobs[1], "document", clock);
  store.printers.PrintAttemptFailed(est, p, jobs[1], failure(), clock);  // only retry_at matters here
  EXPECT_TRUE(store.printers.Printer(est, p).RetryAt);
  // A retry gives the job a fresh count and an empty error, and removes the printer's wait so that
  // the job need not sit until clock + 5s. The failing run itself ends only with a successful
  // print.
  store.printers.RetryPrintJob(est, jobs[1], clock);
  store::PrintJob j = store.printers.PrintJob(est, jobs[1]);
  EXPECT_EQ(j.Status, "pending");
  EXPECT_EQ(j.Attempts, 0);
  EXPECT_EQ(j.LastError, "");
  EXPECT_FALSE(store.printers.Printer(est, p).RetryAt);
  EXPECT_TRUE(store.printers.Printer(est, p).Failing()) << "retry clears retry_at only";

  // The return value is the number of jobs changed. Of the two jobs only the retried one is
  // pending, so the first call gives 1 and the repeat gives 0.
  EXPECT_EQ(store.printers.DiscardPendingJobs(est, p, clock), 1);
  EXPECT_EQ(store.printers.DiscardPendingJobs(est, p, clock), 0);
}

// A test print is recorded after the fact with its result, and its success and failure act on the
// printer in different ways.
TEST_F(PrinterStoreTest, TestPrintRecords) {
  const std::int64_t p = newPrinter("Cozinha");
  // No job has id 0, so this moves only the state of the printer: one failure and a retry time of
  // clock + 5s, against which the test print is compared.
  store.printers.PrintAttemptFailed(est, p, 0, failure(), clock);
  PrintJobInput in = jobIn(p);
  in.Kind = "test";
  // The error text decides the outcome: a non-empty one records a failed job, an empty one a
  // printed job. A failure replaces LastError, here refused by timeout, without delaying the real
  // queue any further.
  store::PrintJob failed = store.printers.RecordTestPrint(est, in, "timeout", clock + 1s);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Attempts, 1);
  store::Printer pr = store.printers.Printer(est, p);
  EXPECT_EQ(pr.Failures, 1) << "a failed test leaves failures and retry_at";
  EXPECT_EQ(pr.RetryAt, clock + 5s);
  EXPECT_EQ(pr.LastError, "timeout");
  // A successful test ends the failing run just as a finished job from the queue does.
  store::PrintJob ok = store.printers.RecordTestPrint(est, in, "", clock + 2s);
  EXPECT_EQ(ok.Status, "printed");
  EXPECT_EQ(ok.PrintedAt, clock + 2s);
  EXPECT_FALSE(store.printers.Printer(est, p).Failing());
}

TEST_F(PrinterStoreTest, RoutesAndDeletion) {
  const std::int64_t p = newPrinter("Cozinha");
  const std::int64_t foreign = newPrinter("Bar", other);
  // The sort order of -1 places this station first. The routes are listed by station order, so
  // they come back in the reverse of the order in which they are set below.
  exec("INSERT INTO production_stations (establishment_id, name, sort_order) VALUES (" + id(est) + ", 'Bar', -1)");
  const std::int64_t bar = scalar("SELECT MAX(id) FROM production_stations");
  const std::int64_t otherStation = scalar("SELECT id FROM production_stations WHERE establishment_id = " + id(other));
  store.printers.SetPrinterRoutes(est, {{station, p, true}, {bar, p, false}}, clock);
  EXPECT_EQ(store.printers.PrinterRoutes(est), (std::vector<PrinterRoute>{{bar, p, false}, {station, p, true}}));

  // A station with deleted_at set keeps its route row but disappears from the list: PrinterRoutes
  // gives one route while the table count below is still 2.
  exec("UPDATE production_stations SET deleted_at = '" + stamp(clock) + "' WHERE id = " + id(bar));
  EXPECT_EQ(store.printers.PrinterRoutes(est).size(), 1u);
  // The refused lists name a deleted station after a valid one, a station of another
  // establishment, and a printer of another establishment.
  const std::vector<std::vector<PrinterRoute>> refused = {
      {{station, p, false}, {bar, p, false}}, {{otherStation, p, false}}, {{station, foreign, false}}};
  for (const auto& routes : refused) EXPECT_THROW(store.printers.SetPrinterRoutes(est, routes, clock), NotFound);
  // One station can have one route, so naming it twice in a list fails in the database and not
  // with NotFound.
  EXPECT_THROW(store.printers.SetPrinterRoutes(est, {{station, p, false}, {station, p, true}}, clock), DatabaseError);
  EXPECT_EQ(count("printer_routes"), 2) << "every refused call changed nothing";

  const store::OrderView o = order();
  store.printers.EnqueuePrintJobs(est, {jobIn(p)}, clock);
  PrintJobInput withOrder = jobIn(p);
  withOrder.OrderID = o.ID;
  const std::int64_t kept = store.printers.EnqueuePrintJobs(est, {withOrder}, clock).front().ID;
  // Removing an order does not remove its print job. The job stays with an empty OrderID, so
  // readers must be ready for a job without an order.
  exec("DELETE FROM orders WHERE id = " + id(o.ID));
  EXPECT_FALSE(store.printers.PrintJob(est, kept).OrderID);
  // Deleting the printer takes along its jobs and its routes, including the route of the deleted
  // station that the list no longer shows.
  store.printers.DeletePrinter(est, p);
  EXPECT_EQ(count("printer_routes"), 0);
  EXPECT_EQ(count("print_jobs"), 0);
}

// The three tables have different ages: 72 hours for jobs, 48 for printed items and 24 for marks.
// A row exactly at its limit stays, and a row one millisecond older goes.
TEST_F(PrinterStoreTest, PurgeKeepsRowsAtTheLimit) {
  const std::int64_t p = newPrinter("Cozinha");
  const store::OrderView o = order();
  const std::vector<std::int64_t> jobs = enqueue(p, 2);
  exec("UPDATE print_jobs SET created_at = '" + stamp(clock - 72h) + "' WHERE id = " + id(jobs[0]));
  exec("UPDATE print_jobs SET created_at = '" + stamp(clock - 72h - 1ms) + "' WHERE id = " + id(jobs[1]));
  exec("INSERT INTO print_order_items (order_item_id, establishment_id, order_id, printed_at) VALUES (" +
       id(o.Items[0].ID) + ", " + id(est) + ", " + id(o.ID) + ", '" + stamp(clock - 48h) + "'), (" +
       id(o.Items[1].ID) + ", " + id(est) + ", " + id(o.ID) + ", '" + stamp(clock - 48h - 1ms) + "')");
  // Empties the table first, so that the count of 1 after the purge can only come from the row
  // inserted next.
  exec("DELETE FROM print_order_marks");
  exec("INSERT INTO print_order_marks VALUES (" + id(o.ID) + ", " + id(est) + ", '" + stamp(clock - 24h) + "')");
  store.printers.PurgePrintJobs(clock);
  EXPECT_EQ(scalar("SELECT id FROM print_jobs"), jobs[0]);
  EXPECT_EQ(scalar("SELECT order_item_id FROM print_order_items"), o.Items[0].ID);
  EXPECT_EQ(count("print_order_marks"), 1);
  // One millisecond later each surviving row has passed its own limit. Counts cannot be negative,
  // so a sum of 0 proves all three tables empty.
  store.printers.PurgePrintJobs(clock + 1ms);
  EXPECT_EQ(count("print_jobs") + count("print_order_items") + count("print_order_marks"), 0);
}

// An order is marked when an automatic route has an active printer and a usable station. The test
// also shows that the order and its mark are stored together or not at all.
TEST_F(PrinterStoreTest, OrderCreationMarksOnlyWithAUsableAutomaticRoute) {
  // The route goes to a second station "Bar", so that the order's own items
  // (at "Cozinha") stay orderable whatever happens to it.
  exec("INSERT INTO production_stations (establishment_id, name) VALUES (" + id(est) + ", 'Bar')");
  const std::int64_t bar = scalar("SELECT MAX(id) FROM production_stations");
  struct Case {
    const char* name;
    const char* sql;  // run after the route was set; empty for none
    int marks;
  };
  const std::vector<Case> cases = {
      {"usable route", "", 1},
      {"inactive printer", "UPDATE printers SET active = 0", 0},
      {"inactive station", "UPDATE production_stations SET active = 0 WHERE name = 'Bar'", 0},
      {"deleted station", "UPDATE production_stations SET deleted_at = '2025-01-01T00:00:00.000Z' WHERE name = 'Bar'",
       0},
      {"manual route", "UPDATE printer_routes SET auto = 0", 0},
  };
  for (const Case& c : cases) {
    // Undoes the previous case. The printers must go because the name Bar is unique within the
    // establishment and newPrinter would otherwise throw Duplicate; the stations are made usable
    // again before the route is set.
    exec("UPDATE orders SET status = 'delivered'; DELETE FROM printers; DELETE FROM print_order_marks; "
         "UPDATE production_stations SET active = 1, "
         "deleted_at = NULL");
    store.printers.SetPrinterRoutes(est, {{bar, newPrinter("Bar"), true}}, clock);
    // The change comes after the route is stored, so the mark depends on the state when the order
    // is created and not on the state when the route was saved.
    if (*c.sql) exec(c.sql);
    const store::OrderView o = order();
    EXPECT_EQ(count("print_order_marks"), c.marks) << c.name;
    if (c.marks) {
      EXPECT_EQ(text("SELECT created_at FROM print_order_marks WHERE order_id = " + id(o.ID)), stamp(clock));
    }
  }
  // Makes the insert of the mark fail, to see what becomes of the order it belongs to.
  exec("CREATE TRIGGER refuse_mark BEFORE INSERT ON print_order_marks BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The last case left the route manual. Without this reset no mark would be attempted, the
  // trigger would not fire and the order would succeed.
  exec("UPDATE orders SET status = 'delivered'; UPDATE production_stations SET active = 1, deleted_at = NULL; "
       "UPDATE printer_routes SET auto = 1; "
       "UPDATE printers SET active = 1");
  const std::int64_t orders = count("orders");
  // The exception is caught by hand because its message matters too: it has to name the step that
  // failed.
  try {
    order();
    ADD_FAILURE() << "the order was created";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("mark order for printing"), std::string::npos) << e.what();
  }
  // The order rows written before the failing mark were rolled back with it.
  EXPECT_EQ(count("orders"), orders);
}

// A claim checks and records in one call, so that repeated callers do not queue the same ticket
// twice. The order ticket is claimed through the mark, the cancel tickets through the item
// records.
TEST_F(PrinterStoreTest, ClaimsQueueOnce) {
  const std::int64_t p = newPrinter("Cozinha");
  autoRoute(p);
  const store::OrderView o = order();
  PrintClaim first = store.printers.ClaimOrderTickets(est, o.ID, {jobIn(p, {o.Items[0].ID, o.Items[1].ID})}, clock);
  ASSERT_TRUE(first.Claimed);
  ASSERT_EQ(first.Jobs.size(), 1u);
  EXPECT_EQ(first.Jobs[0].PrinterName, "Cozinha");
  EXPECT_EQ(first.Jobs[0].Status, "pending");
  // The first claim used up the mark, so this one gets Claimed = false and neither of its two jobs
  // is stored.
  PrintClaim second = store.printers.ClaimOrderTickets(est, o.ID, {jobIn(p), jobIn(p)}, clock);
  EXPECT_FALSE(second.Claimed);
  EXPECT_TRUE(second.Jobs.empty());
  EXPECT_EQ(count("print_jobs"), 1);

  OrderPrintMarks state = store.printers.OrderPrintState(est, o.ID);
  EXPECT_FALSE(state.Marked);
  ASSERT_EQ(state.Printed.size(), 2u);
  EXPECT_EQ(state.Printed[0].OrderItemID, o.Items[0].ID);
  EXPECT_EQ(state.Printed[0].StationID, station);

  // Queuing the item again an hour later adds a job but leaves printed_at at the time of the first
  // one.
  store.printers.EnqueuePrintJobs(est, {jobIn(p, {o.Items[0].ID})}, clock + 1h);
  EXPECT_EQ(text("SELECT printed_at FROM print_order_items WHERE order_item_id = " + id(o.Items[0].ID)), stamp(clock))
      << "an item keeps its first record";

  const store::OrderView another = order();
  // The first list holds an item of another order, the second a recorded item next to an unknown
  // id. One id that cannot be claimed refuses the whole call.
  const std::vector<std::vector<std::int64_t>> unclaimable = {{another.Items[0].ID}, {o.Items[0].ID, 999999}};
  for (const auto& ids : unclaimable) {
    EXPECT_FALSE(store.printers.ClaimCancelTickets(est, o.ID, ids, {jobIn(p)}, clock).Claimed);
  }
  EXPECT_TRUE(store.printers.ClaimCancelTickets(est, o.ID, {o.Items[1].ID}, {jobIn(p)}, clock).Claimed);
  const std::int64_t jobs = count("print_jobs");
  // Items[1] was claimed just above, so Items[0] is refused with it. The count of 1 shows that
  // Items[0] was not stamped on the way and can still be claimed later.
  PrintClaim again = store.printers.ClaimCancelTickets(est, o.ID, {o.Items[0].ID, o.Items[1].ID}, {jobIn(p)}, clock);
  EXPECT_FALSE(again.Claimed);
  EXPECT_TRUE(again.Jobs.empty());
  EXPECT_EQ(count("print_jobs"), jobs);
  EXPECT_EQ(count("print_order_items WHERE cancel_printed_at IS NOT NULL"), 1) << "the first id was not stamped";
  // An empty list with no jobs also counts as claimed, so Claimed alone does not mean that
  // something was queued.
  EXPECT_TRUE(store.printers.ClaimCancelTickets(est, o.ID, {}, {}, clock).Claimed);
}

// The sweep finds orders with open print work. Paging continues after the last order returned, and
// an order with two reasons must still appear once.
TEST_F(PrinterStoreTest, SweepListsEachOrderOncePageByPage) {
  const std::int64_t p = newPrinter("Cozinha");
  autoRoute(p);
  const store::OrderView a = order();  // marked, with a cancelled printed item too
  store.printers.EnqueuePrintJobs(est, {jobIn(p, {a.Items[0].ID})}, clock);
  exec("UPDATE order_items SET status = 'cancelled' WHERE id = " + id(a.Items[0].ID));
  const store::OrderView b = order();
  // The mark is dropped twice to show that dropping a missing one is no error. Without its mark, b
  // has no reason left to be listed.
  store.printers.DropOrderMark(est, b.ID);
  store.printers.DropOrderMark(est, b.ID);
  const store::OrderView c = order();
  EXPECT_EQ(store.printers.PrintSweep(clock, 0), (std::vector<OrderRef>{{est, a.ID}, {est, c.ID}}))
      << "a mark exactly at since is included";
  // Moving since forward by one millisecond leaves out both the marks and the printed item of a,
  // as all of them carry the time clock.
  EXPECT_TRUE(store.printers.PrintSweep(clock + 1ms, 0).empty());
  // With a page size of 1 the pages are a, then c after a, then nothing after c. The empty page is
  // the sign to stop.
  EXPECT_EQ(store.printers.PrintSweep(clock, 1), (std::vector<OrderRef>{{est, a.ID}}));
  EXPECT_EQ(store.printers.PrintSweep(clock, 1, OrderRef{est, a.ID}), (std::vector<OrderRef>{{est, c.ID}}));
  EXPECT_TRUE(store.printers.PrintSweep(clock, 1, OrderRef{est, c.ID}).empty());

  // The marks below point to orders that do not exist, which the foreign keys would refuse.
  exec("PRAGMA foreign_keys = OFF");
  for (int i = 0; i < 205; ++i) {
    exec("INSERT INTO print_order_marks VALUES (" + id(100000 + i) + ", " + id(other) + ", '" + stamp(clock) + "')");
  }
  exec("PRAGMA foreign_keys = ON");
  // There are 205 + 2 = 207 matching orders, so a limit of 0 means a page of 200 and not an
  // unlimited list.
  EXPECT_EQ(store.printers.PrintSweep(clock, 0).size(), 200u);
}

}  // namespace
}  // namespace corvanel::store::sqlite
