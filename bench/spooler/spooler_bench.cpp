// Print spooler throughput: 1,000 kitchen tickets of 30 lines across four
// fake printers (confirmation on; each closes as soon as it sees the
// half-close), delivered jobs per second and the p99 from enqueue to
// delivery, beside a plain loop that sends the same bytes to the same
// printers (connect, send, half-close, read to the end, close): the floor.
// Then PrintQueue with 20 printers of 500 pending jobs each beside the same
// query in raw SQLite (it runs at every wake-up of the spooler).

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "env/system.h"
#include "features/printing/documents.h"
#include "features/printing/printers_spool.h"
#include "logging/logging.h"
#include "platform/print_conn.h"
#include "sched/scheduler.h"
#include "sqlitestore/store.h"
#include "testing/fake_printer.h"

using namespace corvanel;
using Clock = std::chrono::steady_clock;

namespace {

// Main uses this document twice: it is the body of each queued job, and it is rendered to bytes
// for the plain loop, so both sides print the same ticket.
std::string ticket() {
  web::printing::PrintLines lines;
  for (int i = 0; i < 30; ++i) lines.push_back(escpos::Line{.Text = std::to_string(i + 1) + "x Prato da casa com guarnição"});
  return web::printing::printDocument(lines);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  constexpr int kJobs = 1000;
  constexpr int kPrinters = 4;
  db::TempDir dir;
  auto database = db::Open(dir / "bench.db");
  db::MigrateUpTo(database->Writer());
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  const std::int64_t est = st.establishments.CreateEstablishment("Casa", "casa").ID;

  // Declared before the spooler, so the printers are destroyed after it and keep listening for as
  // long as it may connect.
  std::vector<std::unique_ptr<testing::FakePrinter>> fakes;
  std::vector<std::int64_t> printers;
  for (int i = 0; i < kPrinters; ++i) {
    fakes.push_back(std::make_unique<testing::FakePrinter>());
    store::PrinterInput in{.Name = "P" + std::to_string(i), .Host = "127.0.0.1", .Port = fakes.back()->Port()};
    printers.push_back(st.printers.CreatePrinter(est, in, std::chrono::system_clock::now()).ID);
  }
  const std::string document = ticket();

  // Only errors are logged, so that writing log lines does not count in the measured times.
  auto quiet = std::make_shared<logging::Logger>(logging::Stderr(), logging::Format::Text,
                                                 std::make_shared<logging::LevelVar>(logging::Level::Error));
  sched::Scheduler scheduler(sched::Options{.log = quiet});
  scheduler.Start();
  // The spooler gets plain pointers to the store's printers and the scheduler; both are declared
  // earlier in main and so outlive it.
  auto spooler = web::printing::PrintSpooler::Start(web::printing::PrintSpooler::Options{
      .store = &st.printers, .scheduler = &scheduler, .log = quiet, .resolve = {}, .now = {}});

  // Spooler: enqueue and kick, as the automatic printing does.
  const auto begin = Clock::now();
  for (int i = 0; i < kJobs; ++i) {
    // Round robin: jobs 0, 4, 8 and so on go to the first printer, which gives each of the four
    // 250 of the 1,000 jobs.
    store::PrintJobInput in{.PrinterID = printers[i % kPrinters], .Kind = "ticket", .Document = document};
    // One job per call, and the clock is already running: the cost of 1,000 separate enqueues is
    // part of the spooler's time.
    st.printers.EnqueuePrintJobs(est, {in}, std::chrono::system_clock::now());
    spooler->Kick();
  }
  for (;;) {
    const int pending =
        database->Reader().Acquire()->execAndGet("SELECT COUNT(*) FROM print_jobs WHERE status = 'pending'").getInt();
    if (pending == 0) break;
    if (Clock::now() - begin > std::chrono::minutes(2)) {
      std::fprintf(stderr, "spooler: %d jobs still pending after 2 minutes\n", pending);
      return 1;
    }
    // The wait between polls can add about 2 ms to the measured total, little beside a run of
    // 1,000 jobs.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double spoolSeconds = seconds(Clock::now() - begin);
  std::vector<double> latencies;
  {
    db::Conn conn = database->Reader().Acquire();
    // julianday counts in days, and a day has 24 * 60 * 60 * 1000 = 86,400,000 ms, so the product
    // is the latency in milliseconds.
    SQLite::Statement q(*conn, "SELECT (julianday(printed_at) - julianday(created_at)) * 86400000.0 FROM print_jobs");
    while (q.executeStep()) latencies.push_back(q.getColumn(0).getDouble());
  }
  std::sort(latencies.begin(), latencies.end());
  // With 1,000 sorted latencies the index is 1000 * 99 / 100 = 990, which leaves nine larger
  // values above it.
  const double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  // Stopped before the floor is timed, so that scheduled work does not run beside the plain loop.
  scheduler.Stop();

  // The floor: the same bytes, one plain connection per job.
  store::PrintJob sample;
  sample.Kind = "ticket";
  sample.Document = document;
  // Rendered once, outside the timed loop, with the first printer's settings; the four differ only
  // in name and port, so the same bytes go to them all.
  const std::string bytes = web::printing::renderPrintJob(sample, st.printers.Printer(est, printers[0]));
  // Nobody requests a stop on this source, so the connections end only by finishing or by their
  // deadlines.
  std::stop_source never;
  const auto floorBegin = Clock::now();
  for (int i = 0; i < kJobs; ++i) {
    platform::PrintConn c(never.get_token());
    c.Connect(*netutil::IP::Parse("127.0.0.1"), fakes[i % kPrinters]->Port(), std::chrono::seconds(3));
    c.SendAll(bytes, Clock::now() + std::chrono::seconds(10));
    // Must come before the read: the fake printer closes when it sees the half-close, and without
    // it ReadToEnd would wait for its deadline.
    c.HalfClose();
    c.ReadToEnd(Clock::now() + std::chrono::seconds(10));
  }
  const double floorSeconds = seconds(Clock::now() - floorBegin);
  const double spoolRate = kJobs / spoolSeconds, floorRate = kJobs / floorSeconds;
  std::printf("spooler: %d jobs of %zu bytes in %.3f s = %.0f jobs/s, p99 enqueue to delivery %.1f ms\n", kJobs,
              bytes.size(), spoolSeconds, spoolRate, p99);
  std::printf("floor (plain send loop): %.0f jobs/s; spooler/floor = %.2f\n", floorRate, spoolRate / floorRate);

  // PrintQueue: 20 printers of 500 pending jobs each.
  {
    db::Conn conn = database->Writer().Acquire();
    SQLite::Database& db = *conn;
    db.exec("DELETE FROM print_jobs");
    // The four printers from the first part stay, so this adds 16 to make 20.
    for (int i = kPrinters; i < 20; ++i) {
      db.exec("INSERT INTO printers (establishment_id, name, host) VALUES (" + std::to_string(est) + ", 'Q" +
              std::to_string(i) + "', '127.0.0.1')");
    }
    // The recursive query yields 1 to 500 and is crossed with the 20 printers: 10,000 jobs.
    db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 500) "
            "INSERT INTO print_jobs (establishment_id, printer_id, kind, document) "
            "SELECT p.establishment_id, p.id, 'ticket', '{}' FROM printers p, n");
  }
  constexpr int kReads = 2000;
  const auto now = std::chrono::system_clock::now();
  auto t0 = Clock::now();
  std::size_t due = 0;
  for (int i = 0; i < kReads; ++i) due += st.printers.PrintQueue(now).Due.size();
  // Mean time of one call in microseconds: 0.1 s over 2,000 reads would give 50.
  const double storeUs = seconds(Clock::now() - t0) * 1e6 / kReads;
  SQLite::Database raw(dir / "bench.db", SQLite::OPEN_READONLY);
  // EXISTS stops at the first pending job of a printer, so the 500 jobs are not all visited. The
  // statement is prepared once, outside the timing.
  SQLite::Statement q(raw,
                      "SELECT p.establishment_id, p.id, p.retry_at FROM printers p WHERE p.active = 1 AND EXISTS "
                      "(SELECT 1 FROM print_jobs j WHERE j.printer_id = p.id AND j.status = 'pending') ORDER BY p.id");
  t0 = Clock::now();
  std::size_t rows = 0;
  for (int i = 0; i < kReads; ++i) {
    while (q.executeStep()) ++rows;
    q.reset();
  }
  const double rawUs = seconds(Clock::now() - t0) * 1e6 / kReads;
  // Both row counts are per read; they should agree, or the two sides did not do the same work.
  std::printf("PrintQueue, 20 printers x 500 pending: %.1f us (store) vs %.1f us (raw SQLite) = %.2fx; %zu/%zu rows\n",
              storeUs, rawUs, storeUs / rawUs, due / kReads, rows / kReads);
  return 0;
}
