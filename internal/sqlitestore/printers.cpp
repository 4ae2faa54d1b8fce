// The printers, their station routes and the print queue.

#include "sqlitestore/printers.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

namespace {

// Keeps printers, their station routes and the print jobs in SQLite. A job enters through
// insertPrintJobs, normally as pending; PrintQueue then names the printers that are due,
// NextPrintJob returns a printer's oldest pending job, and PrintJobDone or PrintAttemptFailed
// records the outcome on both the job and its printer. The status column drives this path, so most
// job updates test the current status in their WHERE clause. Writes run in a WriteTx that is
// undone unless Commit is reached. Methods that return what they wrote leave the write scope first
// and read it back through the reader.
constexpr const char* kPrinterColumns =
    "SELECT p.id, p.establishment_id, p.name, p.host, p.port, p.paper_mm, p.columns, p.codepage, p.cut, p.copies, "
    "p.confirm_close, p.active, p.failures, p.retry_at, p.failing_since, p.last_error, p.last_error_at, "
    "p.last_ok_at, p.created_at, p.updated_at, "
    "(SELECT COUNT(*) FROM print_jobs j WHERE j.printer_id = p.id AND j.status = 'pending') "
    "FROM printers p ";

// scanJob reads these columns by position, so both must change together. The inner join supplies
// the printer's name and also hides a job whose printer row does not exist.
constexpr const char* kJobColumns =
    "SELECT j.id, j.establishment_id, j.printer_id, p.name, j.kind, j.order_id, j.station_id, j.bill_id, j.title, "
    "j.document, j.reprint, j.status, j.attempts, j.last_error, j.requested_by, j.created_at, j.updated_at, "
    "j.printed_at FROM print_jobs j JOIN printers p ON p.id = j.printer_id ";

// A nullable time column: NULL and '' are absent.
std::optional<Time> maybeTime(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  std::string text = c.getString();
  if (text.empty()) return std::nullopt;
  return parseTime(text);
}

// Positions follow kPrinterColumns: a column inserted in the middle shifts every index after it.
// Index 20 is the subquery that counts the printer's pending jobs, not a stored column.
store::Printer scanPrinter(SQLite::Statement& st) {
  store::Printer p;
  p.ID = st.getColumn(0).getInt64();
  p.EstablishmentID = st.getColumn(1).getInt64();
  p.Name = st.getColumn(2).getString();
  p.Host = st.getColumn(3).getString();
  p.Port = st.getColumn(4).getInt();
  p.PaperMM = st.getColumn(5).getInt();
  p.Columns = st.getColumn(6).getInt();
  p.CodePage = st.getColumn(7).getString();
  p.Cut = st.getColumn(8).getInt() != 0;
  p.Copies = st.getColumn(9).getInt();
  p.ConfirmClose = st.getColumn(10).getInt() != 0;
  p.Active = st.getColumn(11).getInt() != 0;
  p.Failures = st.getColumn(12).getInt();
  p.RetryAt = maybeTime(st.getColumn(13));
  p.FailingSince = maybeTime(st.getColumn(14));
  p.LastError = st.getColumn(15).getString();
  p.LastErrorAt = maybeTime(st.getColumn(16));
  p.LastOKAt = maybeTime(st.getColumn(17));
  p.CreatedAt = parseTime(st.getColumn(18).getString());
  p.UpdatedAt = parseTime(st.getColumn(19).getString());
  p.Pending = st.getColumn(20).getInt();
  return p;
}

// Positions follow kJobColumns. Only printed_at goes through maybeTime, because a job has no print
// time until it is printed.
store::PrintJob scanJob(SQLite::Statement& st) {
  store::PrintJob j;
  j.ID = st.getColumn(0).getInt64();
  j.EstablishmentID = st.getColumn(1).getInt64();
  j.PrinterID = st.getColumn(2).getInt64();
  j.PrinterName = st.getColumn(3).getString();
  j.Kind = st.getColumn(4).getString();
  j.OrderID = optionalID(st.getColumn(5));
  j.StationID = optionalID(st.getColumn(6));
  j.BillID = optionalID(st.getColumn(7));
  j.Title = st.getColumn(8).getString();
  j.Document = st.getColumn(9).getString();
  j.Reprint = st.getColumn(10).getInt() != 0;
  j.Status = st.getColumn(11).getString();
  j.Attempts = st.getColumn(12).getInt();
  j.LastError = st.getColumn(13).getString();
  j.RequestedBy = optionalID(st.getColumn(14));
  j.CreatedAt = parseTime(st.getColumn(15).getString());
  j.UpdatedAt = parseTime(st.getColumn(16).getString());
  j.PrintedAt = maybeTime(st.getColumn(17));
  return j;
}

// Runs the rows of `st` through `scan`, with the list and parse steps.
template <class T, class Scan>
std::vector<T> scanAll(SQLite::Statement& st, std::string_view listStep, std::string_view parseStep, Scan scan) {
  std::vector<T> out;
  // Stepping and parsing are wrapped separately, so an error names the query or the row conversion
  // as its source. `st` must already have its parameters bound.
  while (withStep(listStep, [&] { return st.executeStep(); })) {
    out.push_back(withStep(parseStep, [&] { return scan(st); }));
  }
  return out;
}

// Fills parameters 1 to 10 for both CreatePrinter and UpdatePrinter, so the two statements must
// list these settings in the same order. Their own parameters start at 11 and differ: 12 is the
// timestamp in the insert but the printer id in the update.
void bindSettings(SQLite::Statement& st, const PrinterInput& in) {
  st.bind(1, in.Name);
  st.bind(2, in.Host);
  st.bind(3, in.Port);
  st.bind(4, in.PaperMM);
  st.bind(5, in.Columns);
  st.bind(6, in.CodePage);
  st.bind(7, in.Cut ? 1 : 0);
  st.bind(8, in.Copies);
  st.bind(9, in.ConfirmClose ? 1 : 0);
  st.bind(10, in.Active ? 1 : 0);
}

// The printer's failure state cleared after a successful send or test.
void printerOK(db::Conn& conn, std::int64_t est, std::int64_t printerID, const std::string& at) {
  withStep("printer ok", [&] {
    // last_error_at is left alone, so the time of the latest failure outlives the recovery. The
    // row count is not checked: a printer that no longer exists is passed over without an error.
    db::Stmt st = conn.Prepare(
        "UPDATE printers SET failures = 0, retry_at = NULL, failing_since = NULL, last_error = '', last_ok_at = ?3 "
        "WHERE establishment_id = ?1 AND id = ?2");
    st->bind(1, est);
    st->bind(2, printerID);
    st->bind(3, at);
    st->exec();
  });
}

// Whether the job exists in the establishment, read through the writer after
// the caller's transaction has ended (so it sees the latest writes).
bool jobExists(Context& ctx, std::int64_t est, std::int64_t jobID) {
  StoreConn conn = ctx.Write();
  return withStep("find print job", [&] {
    db::Stmt st = conn.Prepare("SELECT 1 FROM print_jobs WHERE establishment_id = ? AND id = ?");
    st->bind(1, est);
    st->bind(2, jobID);
    bool found = st->executeStep();
    // Only the first row is stepped to, so the reset ends the read here.
    st->reset();
    return found;
  });
}

}  // namespace

// Each job is inserted by selecting from printers, which makes the ownership check and the insert
// one statement. With two inputs where the second names another establishment's printer, the first
// insert succeeds, the second changes 0 rows and throws NotFound; the caller never reaches its
// commit, so neither job stays.
std::vector<std::int64_t> insertPrintJobs(db::Conn& conn, std::int64_t est, const std::vector<PrintJobInput>& inputs,
                                          std::string_view status, std::string_view code, Time now) {
  const std::string at = stamp(now);
  std::vector<std::int64_t> ids;
  ids.reserve(inputs.size());
  for (const PrintJobInput& in : inputs) {
    std::int64_t id = withStep("enqueue print job", [&] {
      db::Stmt st = conn.Prepare(
          "INSERT INTO print_jobs (establishment_id, printer_id, kind, order_id, station_id, bill_id, title, "
          "document, reprint, status, attempts, last_error, requested_by, created_at, updated_at, printed_at) "
          "SELECT ?1, id, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14, ?15 "
          "FROM printers WHERE establishment_id = ?1 AND id = ?2");
      st->bind(1, est);
      st->bind(2, in.PrinterID);
      st->bind(3, in.Kind);
      bindOptional(*st, 4, in.OrderID);
      bindOptional(*st, 5, in.StationID);
      bindOptional(*st, 6, in.BillID);
      st->bind(7, in.Title);
      st->bind(8, in.Document);
      st->bind(9, in.Reprint ? 1 : 0);
      st->bind(10, std::string(status));
      // A pending job has not been sent yet and starts at 0 attempts; a test page arrives with its
      // one attempt already made.
      st->bind(11, status == PrintPending ? 0 : 1);
      st->bind(12, std::string(code));
      bindOptional(*st, 13, in.RequestedBy);
      st->bind(14, at);
      if (status == PrintPrinted) {
        st->bind(15, at);
      } else {
        // Binding without a value stores NULL, which scanJob reads as no print time.
        st->bind(15);
      }
      if (st->exec() == 0) throw NotFound();
      // Must be read before the item loop below, whose inserts on the same connection can replace
      // the last row id.
      return conn->getLastInsertRowid();
    });
    for (std::int64_t item : in.Items) {
      withStep("record printed item", [&] {
        // The order and station are copied from the order item itself, not from the input. An item
        // id that is unknown or belongs to another establishment selects no row and is skipped
        // silently, unlike an unknown printer.
        db::Stmt st = conn.Prepare(
            "INSERT OR IGNORE INTO print_order_items (order_item_id, establishment_id, order_id, station_id, "
            "printed_at) SELECT id, establishment_id, order_id, station_id, ?3 FROM order_items "
            "WHERE id = ?1 AND establishment_id = ?2");
        st->bind(1, item);
        st->bind(2, est);
        st->bind(3, at);
        st->exec();
      });
    }
    ids.push_back(id);
  }
  return ids;
}

// Call this only after the inserting transaction has committed and its scope has closed, since the
// reader does not see uncommitted rows. There is no establishment filter because the ids come
// straight from insertPrintJobs. A job removed in between raises NotFound although the insert
// stands.
std::vector<store::PrintJob> PrinterArea::readJobs(const std::vector<std::int64_t>& ids) {
  std::vector<store::PrintJob> jobs;
  jobs.reserve(ids.size());
  for (std::int64_t id : ids) {
    StoreConn conn = ctx_.Read();
    jobs.push_back(withStep("find print job", [&] {
      db::Stmt st = conn.Prepare(std::string(kJobColumns) + "WHERE j.id = ?");
      st->bind(1, id);
      if (!st->executeStep()) throw NotFound();
      store::PrintJob job = withStep("parse print job time", [&] { return scanJob(*st); });
      st->reset();
      return job;
    }));
  }
  return jobs;
}

std::vector<store::Printer> PrinterArea::Printers(std::int64_t est) {
  StoreConn conn = ctx_.Read();
  db::Stmt st = withStep("list printers", [&] {
    // Names sort without regard to ASCII case, and the id settles equal names so the order is
    // stable.
    db::Stmt s = conn.Prepare(std::string(kPrinterColumns) +
                              "WHERE p.establishment_id = ? ORDER BY p.name COLLATE NOCASE, p.id");
    s->bind(1, est);
    return s;
  });
  return scanAll<store::Printer>(*st, "list printers", "parse printer time", scanPrinter);
}

store::Printer PrinterArea::Printer(std::int64_t est, std::int64_t printerID) {
  StoreConn conn = ctx_.Read();
  return withStep("find printer", [&] {
    db::Stmt st = conn.Prepare(std::string(kPrinterColumns) + "WHERE p.establishment_id = ? AND p.id = ?");
    st->bind(1, est);
    st->bind(2, printerID);
    if (!st->executeStep()) throw NotFound();
    store::Printer p = withStep("parse printer time", [&] { return scanPrinter(*st); });
    st->reset();
    return p;
  });
}

store::Printer PrinterArea::CreatePrinter(std::int64_t est, const PrinterInput& in, Time now) {
  std::int64_t id = 0;
  {
    // The count and the insert share one transaction, so the limit is tested against the same
    // state the insert extends. The scope ends before Printer reads the new row back.
    StoreConn conn = ctx_.Write();
    WriteTx tx(conn);
    std::int64_t count = withStep("count printers", [&] {
      db::Stmt st = conn.Prepare("SELECT COUNT(*) FROM printers WHERE establishment_id = ?");
      st->bind(1, est);
      st->executeStep();
      std::int64_t n = st->getColumn(0).getInt64();
      st->reset();
      return n;
    });
    // A count one below MaxPrinters admits a last printer; a count equal to it is refused.
    if (count >= MaxPrinters) throw PrinterLimit();
    id = withStep("create printer", [&] {
      db::Stmt st = conn.Prepare(
          "INSERT INTO printers (name, host, port, paper_mm, columns, codepage, cut, copies, confirm_close, active, "
          "establishment_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)");
      bindSettings(*st, in);
      st->bind(11, est);
      st->bind(12, stamp(now));
      st->exec();
      return conn->getLastInsertRowid();
    });
    withStep("commit printer", [&] { tx.Commit(); });
  }
  return Printer(est, id);
}

store::Printer PrinterArea::UpdatePrinter(std::int64_t est, std::int64_t printerID, const PrinterInput& in,
                                          Time now) {
  {
    StoreConn conn = ctx_.Write();
    WriteTx tx(conn);
    // Clearing retry_at makes the printer due at once, so changed settings are tried without
    // waiting out the old delay. The failure count and failing_since stay until a send or test
    // succeeds.
    db::Stmt st = conn.Prepare(
        "UPDATE printers SET name = ?1, host = ?2, port = ?3, paper_mm = ?4, columns = ?5, codepage = ?6, cut = ?7, "
        "copies = ?8, confirm_close = ?9, active = ?10, retry_at = NULL, updated_at = ?13 "
        "WHERE establishment_id = ?11 AND id = ?12");
    bindSettings(*st, in);
    st->bind(11, est);
    st->bind(12, printerID);
    st->bind(13, stamp(now));
    affected(*st);
    withStep("rows affected", [&] { tx.Commit(); });
  }
  return Printer(est, printerID);
}

void PrinterArea::DeletePrinter(std::int64_t est, std::int64_t printerID) {
  StoreConn conn = ctx_.Write();
  WriteTx tx(conn);
  db::Stmt st = conn.Prepare("DELETE FROM printers WHERE establishment_id = ? AND id = ?");
  st->bind(1, est);
  st->bind(2, printerID);
  affected(*st);
  withStep("rows affected", [&] { tx.Commit(); });
}

// Lifts only the waiting time: PrintQueue treats a NULL retry_at as due. The failure count,
// failing_since and last error remain, because nothing has been printed successfully yet.
void PrinterArea::ResumePrinter(std::int64_t est, std::int64_t printerID) {
  StoreConn conn = ctx_.Write();
  WriteTx tx(conn);
  db::Stmt st = conn.Prepare("UPDATE printers SET retry_at = NULL WHERE establishment_id = ? AND id = ?");
  st->bind(1, est);
  st->bind(2, printerID);
  affected(*st);
  withStep("rows affected", [&] { tx.Commit(); });
}

std::vector<PrinterRoute> PrinterArea::PrinterRoutes(std::int64_t est) {
  StoreConn conn = ctx_.Read();
  db::Stmt st = withStep("list printer routes", [&] {
    // Routes of a deleted station stay in the table but are left out here.
    db::Stmt s = conn.Prepare(
        "SELECT r.station_id, r.printer_id, r.auto FROM printer_routes r "
        "JOIN production_stations s ON s.id = r.station_id "
        "WHERE r.establishment_id = ? AND s.deleted_at IS NULL ORDER BY s.sort_order, s.id");
    s->bind(1, est);
    return s;
  });
  return scanAll<PrinterRoute>(*st, "list printer routes", "scan printer route", [](SQLite::Statement& s) {
    return PrinterRoute{s.getColumn(0).getInt64(), s.getColumn(1).getInt64(), s.getColumn(2).getInt() != 0};
  });
}

// Replaces the whole set rather than merging, so an empty list removes every route of the
// establishment. The delete and the inserts share one transaction; an exception on any route
// leaves the previous set in place.
void PrinterArea::SetPrinterRoutes(std::int64_t est, const std::vector<PrinterRoute>& routes, Time now) {
  StoreConn conn = ctx_.Write();
  WriteTx tx(conn);
  withStep("clear printer routes", [&] {
    db::Stmt st = conn.Prepare("DELETE FROM printer_routes WHERE establishment_id = ?");
    st->bind(1, est);
    st->exec();
  });
  const std::string at = stamp(now);
  for (const PrinterRoute& r : routes) {
    // The select yields a row only when the station is not deleted and both station and printer
    // belong to the establishment, so a route cannot link across establishments.
    db::Stmt st = conn.Prepare(
        "INSERT INTO printer_routes (station_id, establishment_id, printer_id, auto, updated_at) "
        "SELECT s.id, ?1, p.id, ?4, ?5 FROM production_stations s JOIN printers p ON p.id = ?3 "
        "AND p.establishment_id = ?1 WHERE s.id = ?2 AND s.establishment_id = ?1 AND s.deleted_at IS NULL");
    st->bind(1, est);
    st->bind(2, r.StationID);
    st->bind(3, r.PrinterID);
    st->bind(4, r.Auto ? 1 : 0);
    st->bind(5, at);
    affected(*st);
  }
  withStep("commit printer routes", [&] { tx.Commit(); });
}

std::vector<store::PrintJob> PrinterArea::EnqueuePrintJobs(std::int64_t est, const std::vector<PrintJobInput>& inputs,
                                                           Time now) {
  std::vector<std::int64_t> ids;
  {
    StoreConn conn = ctx_.Write();
    WriteTx tx(conn);
    // All inputs are queued or none are, as one bad printer id throws before the commit.
    ids = insertPrintJobs(conn, est, inputs, PrintPending, "", now);
    withStep("commit print jobs", [&] { tx.Commit(); });
  }
  return readJobs(ids);
}

std::vector<store::PrintJob> PrinterArea::PrintJobs(std::int64_t est, int limit) {
  // Out-of-range limits fall back to 50 instead of being clamped: 500 is kept, while 0 and 501
  // both become 50.
  if (limit < 1 || limit > 500) limit = 50;
  StoreConn conn = ctx_.Read();
  db::Stmt st = withStep("list print jobs", [&] {
    db::Stmt s = conn.Prepare(std::string(kJobColumns) + "WHERE j.establishment_id = ? ORDER BY j.id DESC LIMIT ?");
    s->bind(1, est);
    s->bind(2, limit);
    return s;
  });
  return scanAll<store::PrintJob>(*st, "list print jobs", "parse print job time", scanJob);
}

store::PrintJob PrinterArea::PrintJob(std::int64_t est, std::int64_t jobID) {
  StoreConn conn = ctx_.Read();
  return withStep("find print job", [&] {
    db::Stmt st = conn.Prepare(std::string(kJobColumns) + "WHERE j.establishment_id = ? AND j.id = ?");
    st->bind(1, est);
    st->bind(2, jobID);
    if (!st->executeStep()) throw NotFound();
    store::PrintJob job = withStep("parse print job time", [&] { return scanJob(*st); });
    st->reset();
    return job;
  });
}

// The lowest id goes first, so jobs print in the order they were queued. Nothing is claimed:
// repeated calls return the same job until its status changes. Whether the printer is active or
// still waiting for a retry is not tested here but in PrintQueue.
std::optional<store::PrintJob> PrinterArea::NextPrintJob(std::int64_t est, std::int64_t printerID) {
  StoreConn conn = ctx_.Read();
  return withStep("find print job", [&]() -> std::optional<store::PrintJob> {
    db::Stmt st = conn.Prepare(std::string(kJobColumns) +
                               "WHERE j.printer_id = ?2 AND j.status = 'pending' AND j.establishment_id = ?1 "
                               "ORDER BY j.id LIMIT 1");
    st->bind(1, est);
    st->bind(2, printerID);
    if (!st->executeStep()) return std::nullopt;
    store::PrintJob job = withStep("parse print job time", [&] { return scanJob(*st); });
    st->reset();
    return job;
  });
}

void PrinterArea::PrintJobDone(std::int64_t est, std::int64_t printerID, std::int64_t jobID, Time now) {
  StoreConn conn = ctx_.Write();
  WriteTx tx(conn);
  const std::string at = stamp(now);
  // The pending test keeps a job that was discarded during printing as discarded. The printer is
  // still marked as working afterwards, since the send itself succeeded whatever became of the
  // job.
  withStep("print job done", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE print_jobs SET status = 'printed', attempts = attempts + 1, last_error = '', printed_at = ?4, "
        "updated_at = ?4 WHERE establishment_id = ?1 AND printer_id = ?2 AND id = ?3 AND status = 'pending'");
    st->bind(1, est);
    st->bind(2, printerID);
    st->bind(3, jobID);
    st->bind(4, at);
    st->exec();
  });
  printerOK(conn, est, printerID, at);
  withStep("commit print job done", [&] { tx.Commit(); });
}

// A failure counts against every pending job of the printer, not just the one being sent; jobID
// matters only for the partial mark. With a maximum of 3, pending jobs at 2 and 0 attempts become
// 3 and 1: the first turns failed, the second stays pending for the next try.
void PrinterArea::PrintAttemptFailed(std::int64_t est, std::int64_t printerID, std::int64_t jobID,
                                     const PrintFailure& failure, Time now) {
  const int maxAttempts = failure.MaxAttempts < 1 ? 1 : failure.MaxAttempts;
  const std::string at = stamp(now);
  StoreConn conn = ctx_.Write();
  WriteTx tx(conn);
  withStep("count print attempt", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE print_jobs SET attempts = attempts + 1, last_error = ?3, updated_at = ?4 "
        "WHERE establishment_id = ?1 AND printer_id = ?2 AND status = 'pending'");
    st->bind(1, est);
    st->bind(2, printerID);
    st->bind(3, failure.Code);
    st->bind(4, at);
    st->exec();
  });
  // Must run before the next step. On the last attempt that step turns the job to failed, and this
  // update, which matches only pending jobs, would then miss it and lose the reprint mark.
  if (failure.Partial) {
    withStep("mark partial print", [&] {
      db::Stmt st = conn.Prepare(
          "UPDATE print_jobs SET reprint = 1 WHERE establishment_id = ? AND printer_id = ? AND id = ? "
          "AND status = 'pending'");
      st->bind(1, est);
      st->bind(2, printerID);
      st->bind(3, jobID);
      st->exec();
    });
  }
  withStep("fail print jobs", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE print_jobs SET status = 'failed' WHERE establishment_id = ? AND printer_id = ? "
        "AND status = 'pending' AND attempts >= ?");
    st->bind(1, est);
    st->bind(2, printerID);
    st->bind(3, maxAttempts);
    st->exec();
  });
  // COALESCE keeps the start of the current run of failures, while last_error_at moves with each
  // one. PrintQueue holds the printer back until retry_at.
  withStep("printer failing", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE printers SET failures = failures + 1, retry_at = ?3, failing_since = COALESCE(failing_since, ?4), "
        "last_error = ?5, last_error_at = ?4 WHERE establishment_id = ?1 AND id = ?2");
    st->bind(1, est);
    st->bind(2, printerID);
    st->bind(3, stamp(failure.RetryAt));
    st->bind(4, at);
    st->bind(5, failure.Code);
    st->exec();
  });
  withStep("commit print failure", [&] { tx.Commit(); });
}

// Covers the printers of all establishments, but only active ones with pending jobs. At 12:00,
// printers with retry times 11:59, 12:05 and 12:03 give the first in Due and 12:03 as Next. Next
// stays empty when no printer is waiting.
PrintWork PrinterArea::PrintQueue(Time now) {
  StoreConn conn = ctx_.Read();
  db::Stmt st = withStep("print queue", [&] {
    return conn.Prepare(
        "SELECT p.establishment_id, p.id, p.retry_at FROM printers p WHERE p.active = 1 AND EXISTS "
        "(SELECT 1 FROM print_jobs j WHERE j.printer_id = p.id AND j.status = 'pending') ORDER BY p.id");
  });
  PrintWork work;
  while (withStep("scan print queue", [&] { return st->executeStep(); })) {
    PrinterRef ref{st->getColumn(0).getInt64(), st->getColumn(1).getInt64()};
    std::optional<Time> retry = withStep("parse print queue time", [&] { return maybeTime(st->getColumn(2)); });
    if (!retry || *retry <= now) {
      work.Due.push_back(ref);
    } else if (!work.Next || *retry < *work.Next) {
      // Keeps the earliest future retry, the soonest moment at which a waiting printer becomes
      // due.
      work.Next = retry;
    }
  }
  return work;
}

// Only a failed job can be retried, and its attempts restart at 0 so it gets the full number of
// tries again. It keeps its id, and so its old place ahead of jobs queued later.
void PrinterArea::RetryPrintJob(std::int64_t est, std::int64_t jobID, Time now) {
  {
    StoreConn conn = ctx_.Write();
    WriteTx tx(conn);
    int changed = withStep("retry print job", [&] {
      db::Stmt st = conn.Prepare(
          "UPDATE print_jobs SET status = 'pending', attempts = 0, last_error = '', updated_at = ? "
          "WHERE establishment_id = ? AND id = ? AND status = 'failed'");
      st->bind(1, stamp(now));
      st->bind(2, est);
      st->bind(3, jobID);
      return st->exec();
    });
    // Without this the job would be pending again but still held by the printer's retry time. The
    // subquery needs no establishment test because the update above has already matched the job
    // there.
    if (changed > 0) {
      withStep("resume printer", [&] {
        db::Stmt st = conn.Prepare(
            "UPDATE printers SET retry_at = NULL WHERE id = (SELECT printer_id FROM print_jobs WHERE id = ?)");
        st->bind(1, jobID);
        st->exec();
      });
      withStep("commit print job retry", [&] { tx.Commit(); });
      return;
    }
  }  // rolled back before the existence test
  // No row changed either because the job is not failed, which is a Conflict, or because the
  // establishment has no such job.
  if (jobExists(ctx_, est, jobID)) throw Conflict();
  throw NotFound();
}

void PrinterArea::DiscardPrintJob(std::int64_t est, std::int64_t jobID, Time now) {
  {
    StoreConn conn = ctx_.Write();
    WriteTx tx(conn);
    int changed = withStep("discard print job", [&] {
      // Failed jobs can be discarded as well as pending ones; a printed or already discarded job
      // ends in the Conflict below.
      db::Stmt st = conn.Prepare(
          "UPDATE print_jobs SET status = 'discarded', updated_at = ? WHERE establishment_id = ? AND id = ? "
          "AND status IN ('pending', 'failed')");
      st->bind(1, stamp(now));
      st->bind(2, est);
      st->bind(3, jobID);
      return st->exec();
    });
    if (changed > 0) {
      withStep("discard print job", [&] { tx.Commit(); });
      return;
    }
  }
  if (jobExists(ctx_, est, jobID)) throw Conflict();
  throw NotFound();
}

// Failed jobs are kept, and finding nothing to discard is no error: the result is then 0, as it is
// for an unknown printer.
int PrinterArea::DiscardPendingJobs(std::int64_t est, std::int64_t printerID, Time now) {
  StoreConn conn = ctx_.Write();
  WriteTx tx(conn);
  int changed = withStep("discard pending jobs", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE print_jobs SET status = 'discarded', updated_at = ? WHERE establishment_id = ? AND printer_id = ? "
        "AND status = 'pending'");
    st->bind(1, stamp(now));
    st->bind(2, est);
    st->bind(3, printerID);
    return st->exec();
  });
  withStep("discard pending jobs", [&] { tx.Commit(); });
  return changed;
}

// Fails this one job at once, however few attempts it has had, and leaves the printer's failure
// state untouched, unlike PrintAttemptFailed. A job that is no longer pending is left as it is,
// without an error.
void PrinterArea::FailPrintJob(std::int64_t est, std::int64_t jobID, std::string_view code, Time now) {
  StoreConn conn = ctx_.Write();
  WriteTx tx(conn);
  withStep("fail print job", [&] {
    db::Stmt st = conn.Prepare(
        "UPDATE print_jobs SET status = 'failed', attempts = attempts + 1, last_error = ?, updated_at = ? "
        "WHERE establishment_id = ? AND id = ? AND status = 'pending'");
    st->bind(1, std::string(code));
    st->bind(2, stamp(now));
    st->bind(3, est);
    st->bind(4, jobID);
    st->exec();
    tx.Commit();
  });
}

// Applies in any status and does not move updated_at.
void PrinterArea::MarkPrintJobReprint(std::int64_t est, std::int64_t jobID) {
  StoreConn conn = ctx_.Write();
  WriteTx tx(conn);
  withStep("mark reprint", [&] {
    db::Stmt st = conn.Prepare("UPDATE print_jobs SET reprint = 1 WHERE establishment_id = ? AND id = ?");
    st->bind(1, est);
    st->bind(2, jobID);
    st->exec();
    tx.Commit();
  });
}

store::PrintJob PrinterArea::RecordTestPrint(std::int64_t est, const PrintJobInput& in, std::string_view code,
                                             Time now) {
  std::int64_t id = 0;
  {
    StoreConn conn = ctx_.Write();
    WriteTx tx(conn);
    PrintJobInput bare = in;
    // Without items, a test page can never record an order item as printed.
    bare.Items.clear();
    id = insertPrintJobs(conn, est, {bare}, code.empty() ? PrintPrinted : PrintFailed, code, now).front();
    const std::string at = stamp(now);
    if (code.empty()) {
      printerOK(conn, est, in.PrinterID, at);
    } else {
      // A failed test records the error but neither raises the failure count nor sets a retry
      // time, so it does not delay queued jobs. A successful test clears both through printerOK.
      withStep("record test print", [&] {
        db::Stmt st = conn.Prepare(
            "UPDATE printers SET failing_since = COALESCE(failing_since, ?3), last_error = ?4, last_error_at = ?3 "
            "WHERE establishment_id = ?1 AND id = ?2");
        st->bind(1, est);
        st->bind(2, in.PrinterID);
        st->bind(3, at);
        st->bind(4, std::string(code));
        st->exec();
      });
    }
    withStep("commit test print", [&] { tx.Commit(); });
  }
  return PrintJob(est, id);
}

void PrinterArea::PurgePrintJobs(Time now) {
  StoreConn conn = ctx_.Write();
  WriteTx tx(conn);
  withStep("purge print jobs", [&] {
    const std::string at = stamp(now);
    // Each statement takes the current time as its single parameter. At noon on day 10, jobs
    // created before noon on day 7 go, printed-item records before noon on day 8, and marks before
    // noon on day 9. Jobs go by age alone, whatever their status, and in all establishments.
    const char* statements[] = {
        "DELETE FROM print_jobs WHERE julianday(created_at) < julianday(?, '-3 days')",
        "DELETE FROM print_order_items WHERE julianday(printed_at) < julianday(?, '-2 days')",
        "DELETE FROM print_order_marks WHERE julianday(created_at) < julianday(?, '-1 days')",
    };
    for (const char* sql : statements) {
      db::Stmt st = conn.Prepare(sql);
      st->bind(1, at);
      st->exec();
    }
  });
  withStep("commit print purge", [&] { tx.Commit(); });
}

}  // namespace corvanel::store::sqlite
