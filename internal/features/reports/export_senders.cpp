// The three senders of an export document (CSV, XLSX, PDF), the write
// deadline they renew, the PDF spool file and the audit entry of an export.

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include "config/config.h"
#include "config/env.h"
#include "config/paths.h"
#include "env/env.h"
#include "features/reports/exports.h"
#include "spreadsheet/csv.h"
#include "web/core.h"
#include "web/request_facts.h"

namespace corvanel::web::reports {

namespace {

// Byte-order mark that writeExportCSV sends before the first record, so that spreadsheet programs
// read the accented text as UTF-8.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// Used twice: the largest piece exportSend hands over at once, and the byte count after which
// exportTickWriter renews the deadline.
constexpr std::size_t kChunk = 65536;
// Fill level at which spoolExportPDF empties its buffer into the file; the CSV sender only borrows
// it as the initial capacity of its record buffer.
constexpr std::size_t kSpoolBuffer = 4096;
constexpr std::int64_t kPDFSectionRows = 20000;
constexpr std::string_view kPDFLimit = "… exportação limitada a 20 000 linhas";

std::string contentDisposition(const exportDocument& doc, std::string_view ext) {
  // Base and Dates are made of fixed words, a section id of the table, a
  // shift id and digits: nothing of the query reaches the header.
  return "attachment; filename=\"" + doc.Base + "-" + doc.Dates + "." + std::string(ext) + "\"";
}

// The text of an exception_ptr can only be reached by rethrowing it, so this throws and catches
// locally. The pointer must not be null, because rethrowing a null one is undefined.
std::string errorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

void logExportFailure(Core& core, const httpd::Request& r, std::string_view msg, const std::exception_ptr& e) {
  core.logAt(logging::Level::Error, msg,
             {{"error", errorText(e)}, {"ip", core.clientIP(r)}, {"user_id", requestUserID(r)}});
}

// Closes and removes the spool file on every way out of the PDF sender (the
// sender lets it go before it writes the export's audit entry).
class spoolFile {
 public:
  // Takes over `fd` and the file at `path`; the caller must neither close nor remove them
  // afterwards.
  spoolFile(int fd, std::string path, std::function<void(const std::string&)> remove)
      : fd_(fd), path_(std::move(path)), remove_(std::move(remove)) {}
  // A copy would close the same descriptor and unmap the same pages a second time.
  spoolFile(const spoolFile&) = delete;
  spoolFile& operator=(const spoolFile&) = delete;
  // The mapping goes first, then the descriptor, then the name. `map_` is still null when Map was
  // not called, failed or found an empty file. `remove_` must not let an exception out, since a
  // destructor is noexcept and the program would end.
  ~spoolFile() {
    if (map_ != nullptr) ::munmap(map_, size_);
    ::close(fd_);
    remove_(path_);
  }
  int fd() const { return fd_; }
  // Maps the whole file read-only; the view lives as long as this object.
  std::string_view Map() {
    // Call this once, after the last write: the size is taken here, and the destructor unmaps only
    // the mapping remembered last. The write position of the descriptor does not matter, because
    // the mapping starts at offset 0.
    struct stat sb {};
    if (::fstat(fd_, &sb) != 0) throw std::system_error(errno, std::generic_category(), "stat spool file");
    size_ = static_cast<std::size_t>(sb.st_size);
    // mmap refuses a length of zero, so an empty file gives an empty view instead of an error.
    if (size_ == 0) return {};
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "map spool file");
    // Set only after success, so the destructor cannot pass MAP_FAILED to munmap.
    map_ = p;
    return {static_cast<const char*>(p), size_};
  }

 private:
  int fd_;
  std::string path_;
  std::function<void(const std::string&)> remove_;
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

// A new spool file "corvanel-pdf-<digits>.csv" in `dir`: created exclusively,
// never through a link, mode 0600.
std::unique_ptr<spoolFile> createSpool(const std::string& dir, const env::Env& env) {
  // A negative descriptor leads to another random name, whatever the reason for the refusal; after
  // 16 refusals the function throws.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<std::uint8_t, 8> bytes{};
    env.random(bytes);
    std::uint64_t n = 0;
    // Joins the eight bytes into one 64-bit number, first byte highest: 0,0,0,0,0,0,1,2 gives 258
    // and the name "corvanel-pdf-258.csv".
    for (std::uint8_t b : bytes) n = n << 8 | b;
    const std::string path = dir + "/corvanel-pdf-" + std::to_string(n) + ".csv";
    const int fd = env.files.createExclusive(path);
    if (fd >= 0) return std::make_unique<spoolFile>(fd, path, env.files.remove);
  }
  throw std::runtime_error("create spool file: no free name");
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest. A call interrupted by a signal (EINTR) is simply repeated.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write spool file");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// ---- Deadline and cancellation ----

exportTick exportDeadline(httpd::ResponseWriter& w) {
  // Shared rather than held by value: copying a std::function copies its captures, and every copy
  // of the renewal must see that the writer has refused a deadline. `w` is held by reference, so
  // no copy may be called after the response is gone.
  auto on = std::make_shared<bool>(true);
  exportTick tick = [&w, on] {
    if (!*on || exportWriteTimeout <= std::chrono::seconds(0)) return;
    if (!w.SetWriteDeadline(httpd::Clock::now() + exportWriteTimeout)) *on = false;
  };
  // The first deadline is set here, before the caller reads a row. The PDF writer relies on it, as
  // its own first renewal comes only after 64 KiB.
  tick();
  return tick;
}

void exportCheck(const std::stop_token& cancel) {
  if (cancel.stop_requested()) throw exportCancelled();
}

// ---- CSV ----

std::vector<std::string> exportCSVRecord(const corvanel::reports::Row& cells) {
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (const corvanel::reports::Cell& c : cells) {
    // Only text cells get the guard; numbers, dates and the other kinds are formatted by String.
    out.push_back(c.Kind == corvanel::reports::CellKind::Text ? spreadsheet::GuardFormula(c.Text) : corvanel::reports::String(c));
  }
  return out;
}

exportResult writeExportCSV(const std::stop_token& cancel, httpd::ResponseWriter& out, const exportDocument& doc) {
  exportResult res;
  // The head and the byte-order mark leave at once: the answer is streamed
  // from here on and never announces a length, however small the file.
  if (!out.Write(kBOM) || !out.Flush()) {
    res.error = std::make_exception_ptr(exportWriteFailed());
    return res;
  }
  std::string buf;
  buf.reserve(kSpoolBuffer);
  // Tells a refused write from a failure of the row stream, since both arrive in the same catch
  // below. Only the second can still be followed by the closing line.
  bool writeFailed = false;
  // Appends the record and hands it to the response at once. The response
  // gathers body bytes and sends them as its buffer fills, so rows reach the
  // client while the database is still being read, without a send (and a
  // hop to the connection's thread) for every record: that made a large
  // history many times slower than writing the same rows to a file.
  auto send = [&] {
    const bool wrote = out.Write(buf);
    // Cleared before the check, so the buffer is empty for the next record whether or not the
    // write succeeded.
    buf.clear();
    if (!wrote) {
      writeFailed = true;
      throw exportWriteFailed();
    }
  };
  auto flushed = [&](const std::vector<std::string>& fields) {
    spreadsheet::AppendCSVRecord(buf, fields, ';', "\n");
    send();
  };
  // A row of texts is written field by field, straight from its views.
  std::string guarded;
  // Must give the same bytes as exportCSVRecord followed by `flushed`, without building a string
  // per cell. A text that the guard check flags, say "=A1", is copied to `guarded` and leaves as
  // "'=A1"; the others go straight from the view. `guarded` lives outside the lambda to reuse its
  // memory.
  auto textRecord = [&](corvanel::reports::TextRow row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) buf += ';';
      const corvanel::reports::CellText& c = row[i];
      if (c.IsText && spreadsheet::NeedsFormulaGuard(c.Text)) {
        guarded.assign(1, '\'');
        guarded += c.Text;
        spreadsheet::AppendCSVField(buf, guarded, ';');
      } else {
        spreadsheet::AppendCSVField(buf, c.Text, ';');
      }
    }
    buf += '\n';
    send();
  };
  std::exception_ptr streamError;
  for (std::size_t i = 0; i < doc.Sections.size(); ++i) {
    const corvanel::reports::Section& s = doc.Sections[i];
    if (!doc.Single) {
      // The empty line and the title stay in `buf` and leave together with the header record in
      // one write.
      if (i > 0) buf += '\n';
      spreadsheet::AppendCSVRecord(buf, {spreadsheet::GuardFormula(s.Title)}, ';', "\n");
    }
    std::vector<std::string> header;
    for (const std::string& h : s.Header) header.push_back(spreadsheet::GuardFormula(h));
    try {
      flushed(header);
      exportCheck(cancel);
    } catch (...) {
      // A failure here is a refused write or a cancellation, not a broken row stream, so the
      // function returns without the closing line.
      res.error = std::current_exception();
      return res;
    }
    try {
      if (s.Texts) {
        s.Texts([&](corvanel::reports::TextRow row) {
          // Throwing is how a row callback stops the stream: the exception passes through the
          // section's reader to the catch below.
          exportCheck(cancel);
          textRecord(row);
          // Counted after the write, so a record that was refused is not in the total.
          ++res.rows;
        });
      } else {
        s.Rows([&](const corvanel::reports::Row& row) {
          exportCheck(cancel);
          flushed(exportCSVRecord(row));
          ++res.rows;
        });
      }
    } catch (...) {
      // The first failure ends the whole export; later sections are not started, and the rows
      // already written stay in the response.
      streamError = std::current_exception();
      break;
    }
  }
  if (streamError && !writeFailed && !cancel.stop_requested()) {
    try {
      flushed({std::string(kExportInterrupted)});
    } catch (const exportWriteFailed&) {
      // The client is gone: the file is cut either way.
    }
  }
  res.error = streamError;
  return res;
}

void sendExportCSV(Core& core, httpd::ResponseWriter& w, httpd::Request& r, const exportDocument& doc) {
  httpd::Header& h = w.Headers();
  h.Set("Content-Type", "text/csv; charset=utf-8");
  h.Set("Content-Disposition", contentDisposition(doc, "csv"));
  h.Set("Cache-Control", "no-store");
  // The headers must be set by now, because writeExportCSV flushes the response before its first
  // record.
  const exportResult res = writeExportCSV(r.cancel, w, doc);
  if (res.error) {
    // A cancelled request is not logged as a failure, yet its response is still cut and the audit
    // entry still marked as interrupted.
    if (!r.cancel.stop_requested()) logExportFailure(core, r, "Falha ao exportar CSV", res.error);
    w.Abort();  // a cut file, never one that looks complete
  }
  auditExport(core, r, doc, "csv", res.rows, res.error != nullptr);
}

// ---- XLSX ----

spreadsheet::Value exportXLSXCell(const corvanel::reports::Cell& c) {
  using spreadsheet::Cell;
  switch (c.Kind) {
    case corvanel::reports::CellKind::Text:
      return c.Text;
    case corvanel::reports::CellKind::Int:
      return c.Int;
    case corvanel::reports::CellKind::Money:
      // Money is held in hundredths: 1234 becomes 12.34.
      return Cell{static_cast<double>(c.Int) / 100.0, spreadsheet::kStyleMoney};
    case corvanel::reports::CellKind::Percent: {
      // Digits below 2 mean one decimal, anything else two. Float holds percent points and the
      // sheet wants a fraction, so the value is rounded at the shown precision and then divided by
      // 100 more. 12.34 with one decimal: round(123.4) = 123, and 123 / 1000 = 0.123 with style 3.
      // With two decimals: 1234 / 10000 = 0.1234 with style 4.
      const int d = c.Digits < 2 ? 1 : 2;
      const double scale = d == 1 ? 10.0 : 100.0;
      return Cell{std::round(c.Float * scale) / (scale * 100.0), 2 + d};
    }
    case corvanel::reports::CellKind::Duration:
      // Spreadsheets count time in days: 5400 seconds become 0.0625.
      return Cell{static_cast<double>(c.Int) / 86400.0, spreadsheet::kStyleDuration};
    case corvanel::reports::CellKind::DateTime: {
      // A cell without a zone is shown in UTC.
      const timezone::Zone zone = c.Zone ? *c.Zone : timezone::Zone::UTC();
      if (auto serial = spreadsheet::Serial(c.Time, zone)) return Cell{*serial, spreadsheet::kStyleDateTime};
      return corvanel::reports::String(c);
    }
    case corvanel::reports::CellKind::Date:
      // Dates are converted in UTC whatever zone the cell carries, so a zone offset cannot move
      // them to the neighbouring day.
      if (auto serial = spreadsheet::Serial(c.Time, timezone::Zone::UTC())) {
        return Cell{*serial, spreadsheet::kStyleDate};
      }
      return corvanel::reports::String(c);
    case corvanel::reports::CellKind::Empty:
      break;
  }
  return std::monostate{};
}

spreadsheet::Row exportXLSXRow(const corvanel::reports::Row& cells) {
  spreadsheet::Row row;
  row.reserve(cells.size());
  for (const corvanel::reports::Cell& c : cells) row.push_back(exportXLSXCell(c));
  return row;
}

void exportSend(httpd::ResponseWriter& out, std::string_view bytes, const exportTick& tick) {
  while (!bytes.empty()) {
    // Renewed before each chunk, so each has the full time span to itself. 150000 bytes go out as
    // 65536, 65536 and 18928, with three renewals. An empty `tick` is allowed and skips the
    // renewal.
    if (tick) tick();
    const std::size_t n = std::min(bytes.size(), kChunk);
    if (!out.Write(bytes.substr(0, n))) throw exportWriteFailed();
    bytes.remove_prefix(n);
  }
}

void sendExportXLSX(Core& core, httpd::ResponseWriter& w, httpd::Request& r, const exportDocument& doc,
                    const exportTick& tick) {
  std::int64_t rows = 0;
  std::vector<spreadsheet::Sheet> sheets;
  for (const corvanel::reports::Section& s : doc.Sections) {
    spreadsheet::Sheet sheet;
    sheet.Name = s.Title;
    spreadsheet::Row header;
    for (const std::string& h : s.Header) header.push_back(spreadsheet::Cell{h, spreadsheet::kStyleHeader});
    sheet.Rows.push_back(std::move(header));
    sheet.Widths.assign(s.Header.size(), 24);
    // Points into `doc`, and the lambda below also refers to the local `rows`. Both must stay
    // alive until WriteSheets returns, which is when the rows are pulled.
    const corvanel::reports::RowStream* stream = &s.Rows;
    const std::stop_token cancel = r.cancel;
    // Nothing is read here. The stream runs inside WriteSheets, which passes the sink that
    // receives each converted row.
    sheet.Stream = [stream, cancel, &rows](const spreadsheet::RowSink& sink) {
      (*stream)([&](const corvanel::reports::Row& row) {
        exportCheck(cancel);
        ++rows;
        sink(exportXLSXRow(row));
      });
    };
    sheets.push_back(std::move(sheet));
  }
  std::string book;
  try {
    // Building the book before touching the response keeps a failed read able to answer with an
    // error, and gives the exact size for Content-Length.
    spreadsheet::WriteSheets([&book](std::string_view bytes) { book.append(bytes); }, sheets);
  } catch (const std::exception& e) {
    if (r.cancel.stop_requested()) return;
    logExportFailure(core, r, "Falha ao exportar XLSX", std::current_exception());
    throw InternalError(e);
  }
  httpd::Header& h = w.Headers();
  h.Set("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  h.Set("Content-Disposition", contentDisposition(doc, "xlsx"));
  h.Set("Content-Length", std::to_string(book.size()));
  h.Set("Cache-Control", "no-store");
  bool failed = false;
  try {
    exportSend(w, book, tick);
  } catch (const exportWriteFailed&) {
    // The audit entry below still gets the count of rows built into the book, not of those that
    // reached the client.
    failed = true;
    w.Abort();  // shorter than its announced length
  }
  auditExport(core, r, doc, "xlsx", rows, failed);
}

// ---- PDF ----

void exportTickWriter::Write(std::string_view bytes) {
  // The bytes at hand count before they are written, so the renewal precedes the write that
  // reaches the limit. After 40000 bytes, a write of 30000 makes 70000, renews the deadline and
  // starts again from 0; the excess is not carried over.
  pending_ += static_cast<std::int64_t>(bytes.size());
  if (pending_ >= static_cast<std::int64_t>(kChunk)) {
    pending_ = 0;
    if (tick_) tick_();
  }
  if (!w_.Write(bytes)) throw exportWriteFailed();
  // Reached only when the response accepted the bytes. sendExportPDF reads a total of 0 as "an
  // error answer is still possible".
  written_ += static_cast<std::int64_t>(bytes.size());
}

std::string exportTempDir(std::string_view dbPath) {
  if (auto dir = config::GetEnv("CORVANEL_TEMP_DIR"); dir && !dir->empty()) return *dir;
  return config::JoinPath({config::DirPath(dbPath), "_temp"});
}

exportResult spoolExportPDF(const std::stop_token& cancel, int fd, const exportDocument& doc) {
  exportResult res;
  std::string buf;
  // Twice the flush level, so a record that crosses it usually fits without growing the buffer.
  buf.reserve(2 * kSpoolBuffer);
  std::vector<std::string> fields;
  auto record = [&](std::string_view kind, const std::vector<std::string>& rest) {
    // The kind becomes the first field, which pdfRows uses to tell the records apart. `fields` is
    // reused across records to keep its memory.
    fields.assign(1, std::string(kind));
    fields.insert(fields.end(), rest.begin(), rest.end());
    spreadsheet::AppendCSVRecord(buf, fields, ';', "\n");
    if (buf.size() >= kSpoolBuffer) {
      writeAll(fd, buf);
      buf.clear();
    }
  };
  try {
    for (const corvanel::reports::Section& s : doc.Sections) {
      if (!doc.Single) record("s", {s.Title});
      record("h", s.Header);
      if (s.Texts) {
        s.Texts([&](corvanel::reports::TextRow row) {
          exportCheck(cancel);
          ++res.rows;
          // Builds the same record as `record("d", ...)` without a string per cell: the texts "a"
          // and "b" give "d;a;b". Texts are stored without the formula guard, since the spool is
          // read back for the PDF, where an added apostrophe would be printed.
          buf += 'd';
          for (const corvanel::reports::CellText& c : row) {
            buf += ';';
            spreadsheet::AppendCSVField(buf, c.Text, ';');
          }
          buf += '\n';
          if (buf.size() >= kSpoolBuffer) {
            writeAll(fd, buf);
            buf.clear();
          }
        });
      } else {
        s.Rows([&](const corvanel::reports::Row& row) {
          exportCheck(cancel);
          std::vector<std::string> texts;
          texts.reserve(row.size());
          for (const corvanel::reports::Cell& c : row) texts.push_back(corvanel::reports::String(c));
          ++res.rows;
          record("d", texts);
        });
      }
    }
    // Writes the remainder below the flush level; without it the last records would be missing
    // from the spool.
    writeAll(fd, buf);
  } catch (...) {
    // Failures, cancellation included, are returned rather than thrown, so the caller decides
    // between an answer and silence.
    res.error = std::current_exception();
  }
  return res;
}

pdf::ReportSource pdfRows(std::string_view spool) {
  return [spool](const pdf::ReportEmit& emit) {
    // The reader is made inside the lambda, so each run of the source starts again at the top with
    // fresh counters, as the PDF writer's repeated passes need.
    spreadsheet::CSVReader reader(spool, ';');
    std::vector<std::string> rec;
    std::vector<std::string> rest;
    std::int64_t count = 0;
    while (reader.Next(rec)) {
      // Guards the access to rec[0] and begin() + 1 below.
      if (rec.empty()) continue;
      rest.assign(rec.begin() + 1, rec.end());
      if (rec[0] == "h") {
        emit(pdf::ReportRowHeader, rest);
        // The limit is per section, so a header or a title starts the count again.
        count = 0;
      } else if (rec[0] == "s") {
        emit(pdf::ReportRowSection, rest);
        count = 0;
      } else {
        // Row 20001 finds the count at 20000 and emits the notice in its place; the count then
        // moves past the limit, so later rows emit nothing. A section of exactly 20000 rows gets
        // no notice.
        if (count == kPDFSectionRows) emit(pdf::ReportRowData, {std::string(kPDFLimit)});
        ++count;
        if (count <= kPDFSectionRows) emit(pdf::ReportRowData, rest);
      }
    }
  };
}

void sendExportPDF(Core& core, httpd::ResponseWriter& w, httpd::Request& r, const exportDocument& doc,
                   const exportTick& tick) {
  // Owned here so that the returns and throws below also close and remove the file.
  std::unique_ptr<spoolFile> spool;
  try {
    const std::string dir = exportTempDir(core.Config().DB);
    core.Env().files.makePrivateDirs(dir);
    spool = createSpool(dir, core.Env());
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  // All rows are read from their source before the response gets a header or a byte, so a failing
  // read can still be answered as an error.
  const exportResult spooled = spoolExportPDF(r.cancel, spool->fd(), doc);
  std::string_view text;
  std::exception_ptr failure = spooled.error;
  if (!failure) {
    try {
      // Mapped only after spooling has finished, as the mapping takes the file's size at this
      // moment.
      text = spool->Map();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    if (!r.cancel.stop_requested()) {
      logExportFailure(core, r, "Falha ao exportar PDF", failure);
      ThrowInternal(failure);
    }
    return;
  }
  httpd::Header& h = w.Headers();
  h.Set("Content-Type", "application/pdf");
  h.Set("Content-Disposition", contentDisposition(doc, "pdf"));
  h.Set("Cache-Control", "no-store");
  exportTickWriter out(w, tick);
  std::exception_ptr error;
  try {
    pdf::WriteReport([&out](std::string_view bytes) { out.Write(bytes); }, doc.Title, doc.Period, doc.Generated,
                     pdfRows(text));
    // Sent as it was written, without a length, however small the file.
    if (!w.Flush()) throw exportWriteFailed();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (!r.cancel.stop_requested()) {
      logExportFailure(core, r, "Falha ao exportar PDF", error);
      // No byte of the PDF was accepted yet, so the headers that describe a PDF download are taken
      // back before the error answer replaces it.
      if (out.Written() == 0) {
        w.Headers().Del("Content-Type");
        w.Headers().Del("Content-Disposition");
        ThrowInternal(error);
      }
    }
    w.Abort();  // a cut PDF, without its cross-reference table
  }
  // The audit entry says the export is over: its spool file is gone first.
  spool.reset();
  // Counts the rows spooled, including those that pdfRows leaves out beyond its limit.
  auditExport(core, r, doc, "pdf", spooled.rows, error != nullptr);
}

// ---- Audit ----

void auditExport(Core& core, const httpd::Request& r, const exportDocument& doc, std::string_view format,
                 std::int64_t rows, bool failed) {
  std::string detail = fmt::format("{} · {} linhas", doc.AuditDetail, rows);
  if (failed) detail += " · interrompida";
  core.audit(r, "report.export", doc.Base + "." + std::string(format), detail);
}

}  // namespace corvanel::web::reports
