#pragma once
// Printers and the print queue: the network thermal printers of each
// establishment with their connection settings and failure state, the routes
// from production stations to printers, and the queued print jobs. A job
// stores its paper as a line document in JSON (escpos::Document); it becomes
// printer bytes only when it is sent, with the printer's settings of that
// moment.
//
// The records and PrinterStore, the store interface over them (implemented
// by sqlitestore/printers.cpp). The order print marks and ticket claims
// make every automatic station ticket print once: a mark written inside the
// order's creation, claimed in the same write transaction that queues the
// tickets, and the record of the items that went out on a ticket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_store.h"

namespace corvanel::store {

// Job kinds: which paper a job prints.
inline constexpr std::string_view PrintKindTicket = "ticket";  // a station's ticket of an order
inline constexpr std::string_view PrintKindCancel = "cancel";  // items cancelled after their ticket printed
inline constexpr std::string_view PrintKindBill = "bill";      // a table's pre-bill
inline constexpr std::string_view PrintKindClose = "close";    // a closed bill
inline constexpr std::string_view PrintKindTest = "test";      // the printer's test page

// A network thermal printer.
struct Printer {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Name;      // 1 to 60 characters, unique per establishment ignoring ASCII case
  std::string Host;      // an IP address or a name resolving only to private or loopback addresses
  int Port = 9100;       // 1 to 65535
  int PaperMM = 80;      // 58 or 80
  int Columns = 48;      // characters per row in the normal font, 24 to 64
  std::string CodePage = "cp860";  // "cp860", "cp850" or "ascii"
  bool Cut = true;       // partial cut after each copy
  int Copies = 1;        // 1 to 3
  bool ConfirmClose = true;  // a send counts once the printer has closed the connection
  bool Active = true;
  int Failures = 0;                      // failed sends since the last success
  std::optional<Time> RetryAt;           // earliest time of the next send
  std::optional<Time> FailingSince;      // first failure of the current failing run
  std::string LastError;                 // error code of the last failure
  std::optional<Time> LastErrorAt;
  std::optional<Time> LastOKAt;          // last successful delivery
  Time CreatedAt{};
  Time UpdatedAt{};
  int Pending = 0;  // the printer's pending jobs, counted on every read

  // True while the printer is in a failing run.
  bool Failing() const { return FailingSince.has_value(); }

  bool operator==(const Printer&) const = default;
};

// The ten settings a user edits.
struct PrinterInput {
  std::string Name;
  std::string Host;
  int Port = 9100;
  int PaperMM = 80;
  int Columns = 48;
  std::string CodePage = "cp860";
  bool Cut = true;
  int Copies = 1;
  bool ConfirmClose = true;
  bool Active = true;

  bool operator==(const PrinterInput&) const = default;
};

// The printer of one production station.
struct PrinterRoute {
  std::int64_t StationID = 0;
  std::int64_t PrinterID = 0;
  bool Auto = false;  // print the station's ticket by itself when the order reaches the kitchen

  bool operator==(const PrinterRoute&) const = default;
};

// A queued print job.
struct PrintJob {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::int64_t PrinterID = 0;
  std::string PrinterName;  // the printer's current name
  std::string Kind;         // one of the PrintKind… texts
  std::optional<std::int64_t> OrderID;
  std::optional<std::int64_t> StationID;
  std::optional<std::int64_t> BillID;
  std::string Title;     // at most 120 characters: the job's label in lists
  std::string Document;  // the line document as JSON
  bool Reprint = false;  // the paper carries the reprint banner
  std::string Status;    // "pending", "printed", "failed" or "discarded"
  int Attempts = 0;
  std::string LastError;  // error code of the last failed attempt
  std::optional<std::int64_t> RequestedBy;  // the user who asked for it
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> PrintedAt;

  bool operator==(const PrintJob&) const = default;
};

// A job to queue.
struct PrintJobInput {
  std::int64_t PrinterID = 0;
  std::string Kind;
  std::optional<std::int64_t> OrderID;
  std::optional<std::int64_t> StationID;
  std::optional<std::int64_t> BillID;
  std::string Title;
  std::string Document;
  bool Reprint = false;
  std::optional<std::int64_t> RequestedBy;
  std::vector<std::int64_t> Items;  // the order items this job prints; recorded as printed

  bool operator==(const PrintJobInput&) const = default;
};

// Job statuses.
inline constexpr std::string_view PrintPending = "pending";
inline constexpr std::string_view PrintPrinted = "printed";
inline constexpr std::string_view PrintFailed = "failed";        // past the attempt limit
inline constexpr std::string_view PrintDiscarded = "discarded";

// The most printers one establishment may have, active or not.
inline constexpr int MaxPrinters = 20;

// A failed send, as the spooler records it.
struct PrintFailure {
  std::string Code;      // the delivery's error code
  bool Partial = false;  // the printer may have printed part of the paper
  int MaxAttempts = 10;  // below 1 counts as 1
  Time RetryAt{};        // earliest time of the printer's next send
};

// One printer of one establishment.
struct PrinterRef {
  std::int64_t EstablishmentID = 0;
  std::int64_t PrinterID = 0;
  bool operator==(const PrinterRef&) const = default;
};

// The spooler's view of the queue.
struct PrintWork {
  std::vector<PrinterRef> Due;  // active printers with pending jobs that may be sent now, by printer id
  std::optional<Time> Next;     // the earliest retry_at of the printers held back
};

// An order item that went out on a station ticket.
struct PrintedItem {
  std::int64_t OrderItemID = 0;
  std::optional<std::int64_t> StationID;  // the station recorded with the item
  bool operator==(const PrintedItem&) const = default;
};

// One order of one establishment; also the position of a PrintSweep page.
struct OrderRef {
  std::int64_t EstablishmentID = 0;
  std::int64_t OrderID = 0;
  bool operator==(const OrderRef&) const = default;
  auto operator<=>(const OrderRef&) const = default;
};

// The answer of OrderPrintState.
struct OrderPrintMarks {
  bool Marked = false;              // the order still waits for its automatic tickets
  std::vector<PrintedItem> Printed;  // its printed items without a cancel notice, by item id
};

// The answer of a ticket claim.
struct PrintClaim {
  bool Claimed = false;        // false: another path claimed first; nothing was queued
  std::vector<PrintJob> Jobs;  // the queued jobs, in input order
};

// The printers, their routes and the print queue. Operations that take an
// establishment id are scoped by it: another establishment's printer, job or
// route behaves as absent. PrintQueue, PrintSweep and PurgePrintJobs work
// across establishments. Every write is one write transaction, rolled back on
// every way out; operations that return what they wrote read it back after
// the commit. Failures are store errors with step words; a violated column
// rule (a title over 120 characters, an unknown kind, a port out of range)
// is the database's constraint error (DatabaseError). Methods named like a
// record name the record type fully qualified.
class PrinterStore {
 public:
  virtual ~PrinterStore() = default;

  // Joins the order events (inside an order's write transaction) with the
  // print marks of a new order.
  // Its module calls it while it registers, at the phase the module list
  // gives; std::logic_error when the area joined already or the events are
  // sealed.
  virtual void JoinOrderEvents(int phase) = 0;

  // Stamps `cancel_printed_at` = now on the printed item of every id (each
  // must be a printed item of the order in the establishment without a
  // notice yet), then queues the inputs as pending jobs. When any id stamps
  // no row nothing stays and the answer is not claimed. An empty id list
  // only queues.
  virtual PrintClaim ClaimCancelTickets(std::int64_t est, std::int64_t orderID,
                                        const std::vector<std::int64_t>& itemIDs,
                                        const std::vector<PrintJobInput>& inputs, Time now) = 0;
  // Deletes the order's print mark and queues the inputs (recording their
  // Items as printed); without a mark nothing is queued and the answer is
  // not claimed.
  virtual PrintClaim ClaimOrderTickets(std::int64_t est, std::int64_t orderID,
                                       const std::vector<PrintJobInput>& inputs, Time now) = 0;
  // PrinterLimit when the establishment already has MaxPrinters printers;
  // Duplicate when the name equals another's ignoring ASCII case.
  virtual store::Printer CreatePrinter(std::int64_t est, const PrinterInput& in, Time now) = 0;
  // Deletes the printer with its routes and jobs; NotFound when absent.
  virtual void DeletePrinter(std::int64_t est, std::int64_t printerID) = 0;
  // Discards every pending job of the printer; how many changed.
  virtual int DiscardPendingJobs(std::int64_t est, std::int64_t printerID, Time now) = 0;
  // A pending or failed job becomes discarded; Conflict when the job exists
  // in another status, NotFound when it does not exist.
  virtual void DiscardPrintJob(std::int64_t est, std::int64_t jobID, Time now) = 0;
  // Deletes the order's mark, if any.
  virtual void DropOrderMark(std::int64_t est, std::int64_t orderID) = 0;
  // Queues the inputs as pending jobs, all or none; NotFound when a printer
  // is not the establishment's. The jobs read back, in input order.
  virtual std::vector<store::PrintJob> EnqueuePrintJobs(std::int64_t est, const std::vector<PrintJobInput>& inputs,
                                                        Time now) = 0;
  // A pending job becomes failed with one more attempt and the code; any
  // other job is left as it is.
  virtual void FailPrintJob(std::int64_t est, std::int64_t jobID, std::string_view code, Time now) = 0;
  // Sets the job's reprint flag whatever its status; no error when absent.
  virtual void MarkPrintJobReprint(std::int64_t est, std::int64_t jobID) = 0;
  // The printer's pending job with the lowest id, or none.
  virtual std::optional<store::PrintJob> NextPrintJob(std::int64_t est, std::int64_t printerID) = 0;
  // Whether the order is marked, and its printed items still without a
  // cancel notice, from one snapshot.
  virtual OrderPrintMarks OrderPrintState(std::int64_t est, std::int64_t orderID) = 0;
  // Charges every pending job of the printer one attempt, marks the job being
  // sent for reprint when the failure is partial, fails the jobs that reached
  // the limit and puts the printer in its failing state until RetryAt.
  virtual void PrintAttemptFailed(std::int64_t est, std::int64_t printerID, std::int64_t jobID,
                                  const PrintFailure& failure, Time now) = 0;
  // One job with its printer's current name; NotFound when absent.
  virtual store::PrintJob PrintJob(std::int64_t est, std::int64_t jobID) = 0;
  // A pending job becomes printed; the printer's failure state is cleared
  // and last_ok_at set even when the job was no longer pending.
  virtual void PrintJobDone(std::int64_t est, std::int64_t printerID, std::int64_t jobID, Time now) = 0;
  // The newest jobs first, at most `limit` (outside 1..500: 50).
  virtual std::vector<store::PrintJob> PrintJobs(std::int64_t est, int limit) = 0;
  // The active printers with pending jobs, across establishments.
  virtual PrintWork PrintQueue(Time now) = 0;
  // The orders with a mark created at or after `since`, or with a printed
  // item since then that is cancelled and has no notice, once each, by
  // (establishment, order), at most `limit` (0 or less: 200), starting after
  // `after` when given so that a caller can walk every page.
  virtual std::vector<OrderRef> PrintSweep(Time since, int limit, std::optional<OrderRef> after = std::nullopt) = 0;
  // One printer with its pending count; NotFound when absent.
  virtual store::Printer Printer(std::int64_t est, std::int64_t printerID) = 0;
  // The routes whose station is not deleted, by station sort order and id.
  virtual std::vector<PrinterRoute> PrinterRoutes(std::int64_t est) = 0;
  // Every printer, by name ignoring ASCII case, then id.
  virtual std::vector<store::Printer> Printers(std::int64_t est) = 0;
  // Deletes jobs older than 3 days, printed items older than 2 days and
  // marks older than 1 day; a row exactly at its limit stays.
  virtual void PurgePrintJobs(Time now) = 0;
  // Records a test page already sent: printed when `code` is empty, else
  // failed; clears or enters the printer's failing state (a failed test
  // leaves failures and retry_at alone). The job read back.
  virtual store::PrintJob RecordTestPrint(std::int64_t est, const PrintJobInput& in, std::string_view code,
                                          Time now) = 0;
  // Clears the printer's retry_at; NotFound when absent.
  virtual void ResumePrinter(std::int64_t est, std::int64_t printerID) = 0;
  // A failed job returns to pending with no attempts, and its printer's
  // retry_at is cleared; Conflict when the job is not failed, NotFound when
  // it does not exist.
  virtual void RetryPrintJob(std::int64_t est, std::int64_t jobID, Time now) = 0;
  // Replaces every route of the establishment, all or nothing; NotFound when
  // a station (deleted or foreign) or printer is not the establishment's.
  virtual void SetPrinterRoutes(std::int64_t est, const std::vector<PrinterRoute>& routes, Time now) = 0;
  // Writes the ten settings and clears retry_at; NotFound when absent,
  // Duplicate on a name clash. The printer read back.
  virtual store::Printer UpdatePrinter(std::int64_t est, std::int64_t printerID, const PrinterInput& in,
                                       Time now) = 0;
};

}  // namespace corvanel::store
