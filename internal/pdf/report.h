#pragma once
// The streaming report writer: a stream of table rows becomes an A4 landscape
// PDF with a three-line head on every page, section titles, bold column
// headers repeated on every continuation page and data rows in small type,
// each cell hard-wrapped to its column. The writer never holds more than one
// page of content: it runs the row source three times, once to count the
// pages (object 2 lists them before any page is written), once to write the
// pages, and once to replay them into a counter that discards the bytes, which
// gives the byte offset of every object for the cross-reference table.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::pdf {

// Receives the bytes of a file; throws when they cannot be delivered.
using ByteSink = std::function<void(std::string_view)>;

// A buffer in front of a ByteSink: bytes are collected and handed on when the
// buffer is full (a write larger than the free room goes straight through
// once the buffer is empty) and by Flush. Once the sink has thrown, every
// later Write and Flush throws that exception again without calling it.
class BufferedSink {
 public:
  explicit BufferedSink(ByteSink sink, std::size_t size = 4096);

  void Write(std::string_view bytes);
  void Flush();

  std::size_t Size() const { return size_; }  // the buffer's capacity
  std::size_t Buffered() const { return buf_.size(); }

 private:
  void Deliver(std::string_view bytes);

  ByteSink sink_;
  std::size_t size_;
  std::string buf_;
  std::exception_ptr err_;
};

// The kind of a report row. Any value other than 1 and 2 is a data row.
enum ReportRowKind : std::uint8_t {
  ReportRowData = 0,     // one line of the table
  ReportRowHeader = 1,   // the column headers (repeated on continuation pages)
  ReportRowSection = 2,  // a section title (the first cell; empty without cells)
};

// The row function handed to the row source: a row kind and its UTF-8 cells
// (the list may be empty).
using ReportEmit = std::function<void(std::uint8_t kind, const std::vector<std::string>& cells)>;

// The row source. Every call must make the same sequence of emit calls (the
// writer calls it up to three times). It reports its own failure by throwing
// (any exception type; the writer passes it on unchanged), and it must let an
// exception that emit throws (the destination's failure) pass through.
using ReportSource = std::function<void(const ReportEmit& emit)>;

// Writes the report to `out` through a 4096-byte buffer, flushed at the end.
// `title`, `period` and `generated` are the head lines of every page
// (`generated` after "Gerado em "). Failures:
//  - the row source throws in the counting pass: its exception, before any
//    byte reaches `out`;
//  - the row source throws in the writing or the offset pass: its exception,
//    and nothing more is written (no further object, no cross-reference
//    table, no trailer, no end marker, no flush of the buffer), so a reader
//    cannot mistake the partial file for a complete report;
//  - `out` throws: that exception, and nothing more is written.
void WriteReport(const ByteSink& out, std::string_view title, std::string_view period, std::string_view generated,
                 const ReportSource& rows);

// The same into the caller's buffered sink, which is used directly when its
// buffer holds at least 4096 bytes (and is then flushed at the end); a smaller
// one gets a 4096-byte buffer of the writer in front of it, flushed into
// `out` at the end (flushing `out` itself is then left to the caller).
void WriteReport(BufferedSink& out, std::string_view title, std::string_view period, std::string_view generated,
                 const ReportSource& rows);

}  // namespace corvanel::pdf
