#pragma once
// Printers and the print queue: the network thermal printers of each
// establishment with their connection settings and failure state, the routes
// from production stations to printers, and the queued print jobs. A job
// stores its paper as a line document in JSON (escpos::Document); it becomes
// printer bytes only when it is sent, with the printer's settings of that
// moment.
//
// This header holds the records only; the store interface that fills them
// comes with the printer store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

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

}  // namespace corvanel::store
