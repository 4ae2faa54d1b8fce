#pragma once
// The report exports: one export document (titled sections of typed report
// cells, the file name's parts, the heading lines of a printed report and the
// audit text) written as CSV, XLSX or PDF by the three senders, for the
// reports page's period (exportDocumentFor) and for one cash shift
// (cashExportDocument), and the shift's printable report.
//
// How each format reaches the client:
// - CSV is written into the response while the rows are read, each record
//   handed to it as it is written (the response sends as its buffer fills);
//   the call history goes from each batch's columns straight into the
//   records' texts (Section::Texts), without typed cells;
// - XLSX is built whole in memory by the spreadsheet writer, then sent with
//   its length in 64 KiB chunks;
// - PDF rows are spooled to a private temporary CSV file, which the PDF
//   writer reads three times through a read-only mapping; the file is closed
//   and removed on every way out, before the export's audit entry is written.
// Every export renews its write deadline (exportDeadline) once per batch or
// page read and, for XLSX and PDF, once per 64 KiB sent. A download that
// fails after its first byte is cut (httpd::ResponseWriter::Abort), never
// ended as if complete. Each finished or interrupted export writes one audit
// entry "report.export" (auditExport).

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "pdf/report.h"
#include "reports/cells.h"
#include "reports/filter.h"
#include "spreadsheet/writer.h"
#include "store/calls_store.h"
#include "store/reports_store.h"
#include "store/settings.h"
#include "timezone/timezone.h"

namespace corvanel::web {
class Core;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::cash {
struct cashView;
}  // namespace corvanel::web::cash

namespace corvanel::web::reports {

struct reportsContext;

// What the senders write.
struct exportDocument {
  std::string Base;                        // first part of the file name and stem of the audit target
  std::string Dates;                       // date part of the file name
  std::vector<corvanel::reports::Section> Sections;  // in output order; never empty
  bool Single = false;                     // one named section (or the activity log): CSV and PDF write no title line
  std::string Title;                       // PDF only: the establishment's name
  std::string Period;                      // the period in words with its bounds
  std::string Generated;                   // "dd/mm/aaaa hh:mm:ss" of the request
  std::string AuditDetail;                 // the start of the audit entry's detail
};

// The span of every write deadline of an export; zero or less switches them
// off.
inline constexpr std::chrono::seconds exportWriteTimeout{30};

// Renews the response's write deadline.
using exportTick = std::function<void()>;

// Sets the write deadline to now + exportWriteTimeout at once and returns the
// renewal; once the writer refuses a deadline, the renewal does nothing.
exportTick exportDeadline(httpd::ResponseWriter& w);

// The request went away (or the server cut it) while the export ran.
class exportCancelled : public std::runtime_error {
 public:
  exportCancelled() : std::runtime_error("context canceled") {}
};

// The response refused bytes: the client went away or the deadline passed.
class exportWriteFailed : public std::runtime_error {
 public:
  exportWriteFailed() : std::runtime_error("write response: connection lost") {}
};

// Throws exportCancelled when `cancel` has fired.
void exportCheck(const std::stop_token& cancel);

// The rows a writer handed to the file (limit notices included, titles and
// headers not) and the failure that ended it, if any.
struct exportResult {
  std::int64_t rows = 0;
  std::exception_ptr error;
};

// ---- CSV ----

// The closing line of a CSV export whose rows stopped on an error.
inline constexpr std::string_view kExportInterrupted =
    "… exportação interrompida por erro; os dados deste arquivo estão incompletos";

// The cells' texts, text cells with the formula guard.
std::vector<std::string> exportCSVRecord(const corvanel::reports::Row& cells);

// Writes the byte-order mark, then every section (title and an empty line
// between sections unless Single, the guarded header, the rows), each record
// written to `out` as it is made. When a row stream fails (not the writes, not a
// cancellation) the quoted closing line kExportInterrupted follows.
exportResult writeExportCSV(const std::stop_token& cancel, httpd::ResponseWriter& out, const exportDocument& doc);

// The CSV download of `doc`: headers, the file, the log line of a failure,
// the cut of a failed response and the audit entry.
void sendExportCSV(Core& core, httpd::ResponseWriter& w, httpd::Request& r, const exportDocument& doc);

// ---- XLSX ----

// A report cell as a spreadsheet value: money in reais, percentages and
// durations as fractions, date-times and dates as serials (text when Serial
// refuses), each with its format.
spreadsheet::Value exportXLSXCell(const corvanel::reports::Cell& cell);
spreadsheet::Row exportXLSXRow(const corvanel::reports::Row& cells);

// One sheet per section into memory, then the sized download; a workbook
// that cannot be built answers 500 (nothing when the client has gone).
void sendExportXLSX(Core& core, httpd::ResponseWriter& w, httpd::Request& r, const exportDocument& doc,
                    const exportTick& tick);

// Writes `bytes` in chunks of at most 64 KiB, renewing the deadline before
// each; throws exportWriteFailed when a chunk is refused.
void exportSend(httpd::ResponseWriter& out, std::string_view bytes, const exportTick& tick);

// ---- PDF ----

// The PDF writer's destination: passes bytes on to `w`, renewing the deadline
// once per 64 KiB, and counts what was accepted.
class exportTickWriter {
 public:
  exportTickWriter(httpd::ResponseWriter& w, exportTick tick) : w_(w), tick_(std::move(tick)) {}
  // Throws exportWriteFailed when `w` refuses the bytes.
  void Write(std::string_view bytes);
  std::int64_t Written() const { return written_; }

 private:
  httpd::ResponseWriter& w_;
  exportTick tick_;
  std::int64_t pending_ = 0;  // bytes since the last renewal
  std::int64_t written_ = 0;  // every byte passed on
};

// The folder of the PDF spool files: CORVANEL_TEMP_DIR when set and not
// empty, else "_temp" beside the database file `dbPath`.
std::string exportTempDir(std::string_view dbPath);

// Spools the document to `fd` as CSV records "s" (title, unless Single), "h"
// (header) and "d" (cell texts); returns the data rows spooled.
exportResult spoolExportPDF(const std::stop_token& cancel, int fd, const exportDocument& doc);

// The row source of the PDF writer over a spool file's text: sections,
// headers and data rows, at most 20000 data rows a section followed by the
// notice "… exportação limitada a 20 000 linhas". `spool` must outlive it.
pdf::ReportSource pdfRows(std::string_view spool);

// The PDF download: spool, map, write; a failure before the first byte
// answers 500, a later one cuts the file. The spool file is removed before
// the audit entry is written.
void sendExportPDF(Core& core, httpd::ResponseWriter& w, httpd::Request& r, const exportDocument& doc,
                   const exportTick& tick);

// ---- Audit ----

// Records "report.export" with target Base "." format and detail
// "<AuditDetail> · <rows> linhas", plus " · interrompida" when `failed`.
void auditExport(Core& core, const httpd::Request& r, const exportDocument& doc, std::string_view format,
                 std::int64_t rows, bool failed);

// ---- Report documents ----

// What the section builders and the streamed sections share.
struct exportRequest {
  std::stop_token cancel;
  store::Settings settings;
  timezone::Zone loc = timezone::Zone::UTC();
  corvanel::reports::ReportFilter filter;
  std::string kind;   // the period code as asked
  std::string label;  // the period's label
  int virada = 0;
  std::chrono::system_clock::time_point now{};
  std::int64_t maxRows = 100000;  // 20000 for PDF
  bool pdf = false;
  exportTick tick;
};

// One row of `width` cells (at least 1): the limit notice of the request's
// format, then empty text cells.
corvanel::reports::Row exportLimitNotice(const exportRequest& req, std::size_t width);

// Reads up to `limit` calls of the history after `cursor` (newest first;
// from the newest when absent) into `into`, which it clears first.
using callHistoryBatch = std::function<void(const std::optional<store::CallHistoryCursor>& cursor,
                                            std::int64_t limit, store::CallHistoryCells& into)>;

// The call history, streamed in batches of 1000 from `read`, at most
// req.maxRows rows and the notice when more exist. Besides its typed rows
// it gives the rows as texts (Section::Texts), written from each batch's
// columns without a cell of their own, for CSV and the PDF spool.
corvanel::reports::Section exportCallsSection(const exportRequest& req, callHistoryBatch read);

// No section of the export matches what was asked.
class unmatchedSection : public std::runtime_error {
 public:
  unmatchedSection() : std::runtime_error("seção de exportação desconhecida") {}
};

// The document of the reports page's query for `format` ("csv", "xlsx",
// "pdf"). An unreadable period is a reports::PeriodError and an unknown
// section an unmatchedSection (both answered 400 by the export routes'
// error table).
exportDocument exportDocumentFor(const reportsContext& c, httpd::Request& r, std::string_view format,
                                 exportTick tick);

// ---- Cash shifts ----

// The document of one shift at `now` (Title left empty).
exportDocument cashExportDocument(const cash::cashView& v, std::chrono::system_clock::time_point now);

// Printed lines of the shift's roll: 34, 3 per reopening, 2 per movement and
// per void, 3 per payment method unless hidden.
int cashPrintLines(const cash::cashView& v);

// Registers the export downloads of the reports page
// (/admin/relatorios/export.{csv,xlsx,pdf}), the shift downloads
// (/admin/caixa/{id}/export.{csv,xlsx,pdf}) and the shift's print page
// /admin/caixa/{id}/imprimir (page "admin/caixa_print"), all for managers.
// None carries a route audit: auditExport writes the entry. Called by
// registerReports with its context.
void registerReportExports(Registrar& r, const reportsContext& c);

}  // namespace corvanel::web::reports
