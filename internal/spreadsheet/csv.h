#pragma once
// CSV as RFC 4180 describes it, with a separator of the caller's choice:
// a writer of records and a reader of records, and the apostrophe guard that
// keeps a spreadsheet program from taking a text cell for a formula. Other
// sheet rules (a byte order mark, the separator a file uses, the encoding,
// row limits, which cells get the guard) belong to the callers.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::spreadsheet {

// Appends one record to `out`: the fields joined by `separator`, then
// `lineEnd`. A field is quoted, its double quotes doubled, when it holds the
// separator, a double quote, CR or LF, begins with white space (Unicode), or
// is exactly a backslash and a full stop.
void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields, char separator,
                     std::string_view lineEnd = "\r\n");

// Appends one field as AppendCSVRecord writes it (quoted when it must be),
// without a separator or line end.
void AppendCSVField(std::string& out, std::string_view field, char separator);

// Whether GuardFormula puts an apostrophe in front of the text.
bool NeedsFormulaGuard(std::string_view text);

// The text with an apostrophe in front when it begins with a tab, a carriage
// return, "+", "-", "=" or "@" (a spreadsheet program opening the CSV would
// otherwise run it as a formula); any other text unchanged.
std::string GuardFormula(std::string_view text);

// The text of a guarded cell read back: an apostrophe followed by "+", "-",
// "=" or "@" comes off; any other text is returned unchanged (an apostrophe
// before anything else, a tab or a carriage return included, stays).
std::string_view UnguardFormula(std::string_view text);

// A record that is not valid CSV; Record counts records from 1.
class CSVError : public std::runtime_error {
 public:
  CSVError(std::size_t record, const std::string& what) : std::runtime_error(what), Record(record) {}
  std::size_t Record;
};

// Reads records one at a time from a text it does not copy (which must
// outlive the reader). Records end at LF or CR LF; a quoted field may hold
// the separator, line breaks (CR LF inside one reads as LF) and doubled
// quotes. Lines with nothing on them are skipped and not counted. Records
// may have any number of fields.
class CSVReader {
 public:
  CSVReader(std::string_view data, char separator) : data_(data), sep_(separator) {}

  // The next record into `fields` (replaced); false at the end. Throws
  // CSVError for a quote inside an unquoted field, text after a closing
  // quote, or a quoted field that never closes.
  bool Next(std::vector<std::string>& fields);
  // After Next threw: drops the rest of the broken record up to the end of
  // the line where reading stopped (or of the text) and counts it as a
  // record, so that reading can go on with the next one.
  void SkipRecord();
  // How many records Next has returned.
  std::size_t Records() const { return records_; }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
  char sep_;
  std::size_t records_ = 0;
};

}  // namespace corvanel::spreadsheet
