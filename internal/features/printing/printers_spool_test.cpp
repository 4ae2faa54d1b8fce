// The print spooler against fake printers on 127.0.0.1, with a real store on
// a SQLite file, its own scheduler, short time limits and a clock the test
// moves (so no test waits the real back-off).

#include "features/printing/printers_spool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "features/printing/documents.h"
#include "logging/logging.h"
#include "sched/scheduler.h"
#include "sqlitestore/test_db.h"
#include "testing/fake_printer.h"

namespace corvanel::web::printing {
namespace {

using namespace std::chrono_literals;
using testing::FakePrinter;

// Keeps every log line.
class CaptureWriter : public logging::Writer {
 public:
  std::size_t Write(std::string_view data, std::error_code&) override {
    std::lock_guard lock(mu);
    text.append(data);
    return data.size();
  }
  int Count(std::string_view msg) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto at = text.find(msg); at != std::string::npos; at = text.find(msg, at + 1)) ++n;
    return n;
  }
  std::mutex mu;
  std::string text;
};

class SpoolerTest : public store::sqlite::StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    log = std::make_shared<logging::Logger>(writer, logging::Format::Text,
                                            std::make_shared<logging::LevelVar>(logging::Level::Debug));
    scheduler = std::make_unique<sched::Scheduler>(sched::Options{.log = log});
    scheduler->Start();
  }
  void TearDown() override { scheduler->Stop(); }

  store::Time now() {
    std::lock_guard lock(clockMu);
    return clock;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(clockMu);
    clock += d;
  }

  std::shared_ptr<PrintSpooler> start(store::PrinterStore* printers = nullptr,
                                      PrintTimeouts limits = PrintTimeouts{1s, 300ms, 300ms}) {
    PrintSpooler::Options o;
    o.store = printers ? printers : &store.printers;
    o.scheduler = scheduler.get();
    o.log = log;
    o.resolve = [](const std::string& h, std::stop_token, auto) -> std::vector<netutil::IP> {
      throw std::runtime_error("lookup " + h);
    };
    o.now = [this] { return now(); };
    o.ownListeners = own;
    o.timeouts = limits;
    return PrintSpooler::Start(o);
  }

  std::int64_t printer(const std::string& name, std::uint16_t port, bool confirm = true) {
    store::PrinterInput in;
    in.Name = name;
    in.Host = "127.0.0.1";
    in.Port = port;
    in.ConfirmClose = confirm;
    return store.printers.CreatePrinter(est, in, now()).ID;
  }
  std::int64_t enqueue(std::int64_t printerID, std::string document = {}) {
    store::PrintJobInput in;
    in.PrinterID = printerID;
    in.Kind = "ticket";
    in.Document = document.empty() ? printDocument({escpos::Line{.Text = "1x Prato"}}) : document;
    return store.printers.EnqueuePrintJobs(est, {in}, now()).front().ID;
  }

  // Waits (at most 10 s) until `ready` holds.
  static bool eventually(const std::function<bool()>& ready) {
    for (int i = 0; i < 1000; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return ready();
  }
  // Kicks for a moment and gives the spooler time to act, for checks that
  // something does not happen.
  static void kickAwhile(PrintSpooler& sp) {
    for (int i = 0; i < 10; ++i) {
      sp.Kick();
      std::this_thread::sleep_for(30ms);
    }
  }

  std::int64_t est = 0;
  netutil::OwnListeners own;  // the program's own listeners the spooler starts with
  std::mutex clockMu;  // guards the fixture's clock while the spooler reads it
  CaptureWriter writer;
  std::shared_ptr<logging::Logger> log;
  std::unique_ptr<sched::Scheduler> scheduler;
};

TEST_F(SpoolerTest, PrintsAQueuedJob) {
  FakePrinter fake;
  const std::int64_t p = printer("Cozinha", fake.Port());
  const std::int64_t job = enqueue(p);
  auto sp = start();
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return store.printers.PrintJob(est, job).Status == "printed"; }));
  const std::string bytes = fake.Received().at(0);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x1b\x40\x1b\x52\x00\x1b\x74\x03", 8));
  const store::PrintJob done = store.printers.PrintJob(est, job);
  EXPECT_EQ(done.Attempts, 1);
  EXPECT_TRUE(done.PrintedAt);
  EXPECT_EQ(store.printers.Printer(est, p).LastOKAt, now());
}

TEST_F(SpoolerTest, UnconfirmedSendChargesTheQueueAndHoldsThePrinter) {
  FakePrinter fake(FakePrinter::Mode::NeverClose);
  const std::int64_t p = printer("Cozinha", fake.Port());
  const std::int64_t first = enqueue(p), second = enqueue(p);
  auto sp = start();
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return store.printers.Printer(est, p).Failures == 1; }));
  kickAwhile(*sp);
  EXPECT_EQ(fake.Connections(), 1) << "held back until retry_at";
  const store::Printer pr = store.printers.Printer(est, p);
  EXPECT_EQ(pr.LastError, "unconfirmed");
  EXPECT_EQ(pr.RetryAt, now() + 5s);
  EXPECT_TRUE(store.printers.PrintJob(est, first).Reprint);
  EXPECT_FALSE(store.printers.PrintJob(est, second).Reprint);
  EXPECT_EQ(store.printers.PrintJob(est, first).Attempts, 1);
  EXPECT_EQ(store.printers.PrintJob(est, second).Attempts, 1);
  EXPECT_EQ(writer.Count("Impressora sem responder"), 1);

  // With confirmation off the same printer succeeds once the bytes are out.
  store::PrinterInput in{.Name = "Cozinha", .Host = "127.0.0.1", .Port = fake.Port(), .ConfirmClose = false};
  store.printers.UpdatePrinter(est, p, in, now());
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return store.printers.Printer(est, p).Pending == 0; }));
  EXPECT_EQ(store.printers.PrintJob(est, first).Status, "printed");
  EXPECT_EQ(writer.Count("Impressora voltou a responder"), 1);
}

// A printer stored with the program's own port (before the form refused it)
// is never dialled: its send fails as blocked and holds the printer like any
// failed send.
TEST_F(SpoolerTest, APrinterOnTheProgramsOwnPortIsBlocked) {
  FakePrinter server;  // stands in for the program's own listener
  const std::int64_t p = printer("Antiga", server.Port());
  const std::int64_t job = enqueue(p);
  own = netutil::OwnListeners::Of({":" + std::to_string(server.Port())}, {});
  auto sp = start();
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return store.printers.Printer(est, p).Failures == 1; }));
  EXPECT_EQ(store.printers.Printer(est, p).LastError, "blocked");
  EXPECT_EQ(store.printers.PrintJob(est, job).LastError, "blocked");
  EXPECT_EQ(store.printers.PrintJob(est, job).Attempts, 1);
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(SpoolerTest, BackOffGrowsToAMinuteAndRecoveryIsLoggedOnce) {
  FakePrinter::ClosedPort closed;
  const std::int64_t p = printer("Cozinha", closed.port);
  enqueue(p);
  auto sp = start();
  // The clock moves past a wait only just before the next kick: the sender
  // that recorded a failure asks for one more pass as it ends, and with the
  // clock already moved that pass dials again on its own.
  std::vector<std::chrono::seconds> waits;
  for (int i = 1; i <= 6; ++i) {
    if (!waits.empty()) advance(waits.back());
    sp->Kick();
    ASSERT_TRUE(eventually([&] { return store.printers.Printer(est, p).Failures == i; })) << i;
    const store::Printer pr = store.printers.Printer(est, p);
    EXPECT_EQ(pr.LastError, "refused");
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*pr.RetryAt - now()));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s}));
  EXPECT_EQ(writer.Count("Impressora sem responder"), 1);

  FakePrinter fake;
  exec("UPDATE printers SET port = " + std::to_string(fake.Port()));  // keeps the failure state
  advance(waits.back());
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return !store.printers.Printer(est, p).Failing(); }));
  enqueue(p);
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return fake.Connections() == 2 && store.printers.Printer(est, p).Pending == 0; }));
  EXPECT_EQ(writer.Count("Impressora voltou a responder"), 1);
}

TEST_F(SpoolerTest, DamagedDocumentFailsAndTheNextJobPrints) {
  FakePrinter fake;
  const std::int64_t p = printer("Cozinha", fake.Port());
  const std::int64_t bad = enqueue(p, "{not json");
  const std::int64_t good = enqueue(p);
  auto sp = start();
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return store.printers.PrintJob(est, good).Status == "printed"; }));
  EXPECT_EQ(store.printers.PrintJob(est, bad).Status, "failed");
  EXPECT_EQ(store.printers.PrintJob(est, bad).LastError, "document");
  EXPECT_EQ(fake.Connections(), 1);
  EXPECT_EQ(writer.Count("Trabalho de impressão danificado"), 1);
  const store::Printer pr = store.printers.Printer(est, p);
  EXPECT_EQ(pr.Failures, 0);
  EXPECT_EQ(pr.LastError, "");
}

TEST_F(SpoolerTest, FailingPrintersAreHeldIndependently) {
  FakePrinter::ClosedPort closedA, closedB;
  FakePrinter fake;
  const std::int64_t a = printer("A", closedA.port), b = printer("B", closedB.port), c = printer("C", fake.Port());
  enqueue(a);
  enqueue(b);
  enqueue(c);
  auto sp = start();
  sp->Kick();
  ASSERT_TRUE(eventually([&] {
    return store.printers.Printer(est, a).Failures == 1 && store.printers.Printer(est, b).Failures == 1 &&
           store.printers.Printer(est, c).Pending == 0;
  }));
  enqueue(c);
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return store.printers.Printer(est, c).Pending == 0; }));
  kickAwhile(*sp);
  EXPECT_EQ(store.printers.Printer(est, a).Failures, 1);
  EXPECT_EQ(store.printers.Printer(est, b).Failures, 1);
  EXPECT_EQ(fake.Connections(), 2);
}

TEST_F(SpoolerTest, StopDuringADeliveryChargesNothing) {
  FakePrinter fake(FakePrinter::Mode::NeverClose);
  const std::int64_t p = printer("Cozinha", fake.Port());
  const std::int64_t job = enqueue(p);
  // A confirmation that would take a minute: only the stop ends it.
  auto sp = start(nullptr, PrintTimeouts{1s, 60s, 60s});
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return fake.Received().size() == 1 && !fake.Received()[0].empty(); }));
  scheduler->Stop();  // joins the loop and every sender
  EXPECT_TRUE(sp->Stopped());
  const store::PrintJob j = store.printers.PrintJob(est, job);
  EXPECT_EQ(j.Status, "pending");
  EXPECT_EQ(j.Attempts, 0);
  EXPECT_TRUE(j.Reprint);
  EXPECT_EQ(store.printers.Printer(est, p).Failures, 0);
  EXPECT_EQ(start(), nullptr) << "a stopped scheduler gets no spooler";
}

TEST_F(SpoolerTest, ARefusedRecordIsNeitherReprintedNorRedialledInALoop) {
  // The database refuses to mark a job printed while the flag row exists.
  exec("CREATE TABLE refuse (what TEXT)");
  exec("CREATE TRIGGER refuse_done BEFORE UPDATE OF status ON print_jobs WHEN NEW.status = 'printed' AND "
       "EXISTS (SELECT 1 FROM refuse WHERE what = 'done') BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  exec("CREATE TRIGGER refuse_failure BEFORE UPDATE OF failures ON printers WHEN "
       "EXISTS (SELECT 1 FROM refuse WHERE what = 'failure') BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  exec("INSERT INTO refuse VALUES ('done')");
  FakePrinter fake;
  const std::int64_t p = printer("Cozinha", fake.Port());
  const std::int64_t job = enqueue(p);
  auto sp = start();
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return writer.Count("Falha ao registrar a impressão") == 1; }));
  exec("DELETE FROM refuse");
  kickAwhile(*sp);
  EXPECT_EQ(fake.Connections(), 1) << "held for 30 s";
  EXPECT_EQ(store.printers.PrintJob(est, job).Status, "pending");
  advance(31s);
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return store.printers.PrintJob(est, job).Status == "printed"; }));
  kickAwhile(*sp);
  EXPECT_EQ(fake.Connections(), 1) << "recorded, never sent again";

  // A failed send that cannot be recorded holds the printer for its back-off.
  exec("INSERT INTO refuse VALUES ('failure')");
  fake.SetMode(FakePrinter::Mode::Reset);
  enqueue(p, printDocument({escpos::Line{.Text = std::string(200000, 'x')}}));
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return writer.Count("Falha ao registrar a tentativa de impressão") == 1; }));
  kickAwhile(*sp);
  EXPECT_EQ(fake.Connections(), 2);
  advance(5s);
  sp->Kick();
  ASSERT_TRUE(eventually([&] { return fake.Connections() == 3; }));
  kickAwhile(*sp);
  EXPECT_EQ(fake.Connections(), 3);
}

}  // namespace
}  // namespace corvanel::web::printing
