#pragma once
// The SQLite area of the printers and the print queue (printers.cpp), with
// the order print marks and ticket claims (printers_marks.cpp) and the
// order-created hook that marks a new order for printing.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "sqlitestore/context.h"
#include "store/printers_store.h"

namespace corvanel::store::sqlite {

class PrinterArea : protected Area, public store::PrinterStore {
 public:
  explicit PrinterArea(Context& ctx) : Area(ctx) {}

  void JoinOrderEvents(int phase) override;

  // PrinterStore
  PrintClaim ClaimCancelTickets(std::int64_t est, std::int64_t orderID, const std::vector<std::int64_t>& itemIDs,
                                const std::vector<PrintJobInput>& inputs, Time now) override;
  PrintClaim ClaimOrderTickets(std::int64_t est, std::int64_t orderID, const std::vector<PrintJobInput>& inputs,
                               Time now) override;
  store::Printer CreatePrinter(std::int64_t est, const PrinterInput& in, Time now) override;
  void DeletePrinter(std::int64_t est, std::int64_t printerID) override;
  int DiscardPendingJobs(std::int64_t est, std::int64_t printerID, Time now) override;
  void DiscardPrintJob(std::int64_t est, std::int64_t jobID, Time now) override;
  void DropOrderMark(std::int64_t est, std::int64_t orderID) override;
  std::vector<store::PrintJob> EnqueuePrintJobs(std::int64_t est, const std::vector<PrintJobInput>& inputs,
                                                Time now) override;
  void FailPrintJob(std::int64_t est, std::int64_t jobID, std::string_view code, Time now) override;
  void MarkPrintJobReprint(std::int64_t est, std::int64_t jobID) override;
  std::optional<store::PrintJob> NextPrintJob(std::int64_t est, std::int64_t printerID) override;
  OrderPrintMarks OrderPrintState(std::int64_t est, std::int64_t orderID) override;
  void PrintAttemptFailed(std::int64_t est, std::int64_t printerID, std::int64_t jobID, const PrintFailure& failure,
                          Time now) override;
  store::PrintJob PrintJob(std::int64_t est, std::int64_t jobID) override;
  void PrintJobDone(std::int64_t est, std::int64_t printerID, std::int64_t jobID, Time now) override;
  std::vector<store::PrintJob> PrintJobs(std::int64_t est, int limit) override;
  PrintWork PrintQueue(Time now) override;
  std::vector<OrderRef> PrintSweep(Time since, int limit, std::optional<OrderRef> after = std::nullopt) override;
  store::Printer Printer(std::int64_t est, std::int64_t printerID) override;
  std::vector<PrinterRoute> PrinterRoutes(std::int64_t est) override;
  std::vector<store::Printer> Printers(std::int64_t est) override;
  void PurgePrintJobs(Time now) override;
  store::PrintJob RecordTestPrint(std::int64_t est, const PrintJobInput& in, std::string_view code,
                                  Time now) override;
  void ResumePrinter(std::int64_t est, std::int64_t printerID) override;
  void RetryPrintJob(std::int64_t est, std::int64_t jobID, Time now) override;
  void SetPrinterRoutes(std::int64_t est, const std::vector<PrinterRoute>& routes, Time now) override;
  store::Printer UpdatePrinter(std::int64_t est, std::int64_t printerID, const PrinterInput& in,
                               Time now) override;

 private:
  // The jobs read back through the reader pool, in the order of `ids`.
  std::vector<store::PrintJob> readJobs(const std::vector<std::int64_t>& ids);
};

// The job insertion step, inside the caller's write transaction on `conn`:
// inserts each input as a job of `status` ("pending", or "printed"/"failed"
// for a test page, which then counts one attempt) with `code` as its last
// error, and records the input's Items as printed (an item keeps its first
// record). NotFound ("enqueue print job: …") when an input's printer is not
// the establishment's. The new ids in input order.
std::vector<std::int64_t> insertPrintJobs(db::Conn& conn, std::int64_t est, const std::vector<PrintJobInput>& inputs,
                                          std::string_view status, std::string_view code, Time now);

// Marks a new order for automatic printing inside its creating transaction
// on `conn`: writes a print mark created at `at` only when the establishment
// has an automatic route whose printer is active and whose station is active
// and not deleted, both its own. Failures are "mark order for printing: …"
// and abort the order's creation.
void printMarkOrder(db::Conn& conn, std::int64_t est, std::int64_t orderID, Time at);

class OrderHookSubscription;
// Appends printMarkOrder to the order-created hooks.
void registerPrintOrderHooks(OrderHookSubscription& hooks);

}  // namespace corvanel::store::sqlite
