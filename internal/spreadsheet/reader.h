#pragma once
// Reads the first worksheet of an uploaded XLSX workbook as rows of text,
// within limits that bound the work a hostile file can cause: 16 MiB of
// declared unpacked size, 16 MiB read from any one part, 4 MiB of character
// data and resolved shared strings together, 100,000 shared strings, and the
// caller's row and column limits. Nothing is written to disk; no DTD is
// processed, so no entity can expand.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::spreadsheet {

// Why a workbook was refused. The message is Portuguese and meant for the
// person who uploaded the file (such as "Máximo de 2000 linhas." or
// "Parte ausente: xl/workbook.xml").
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The rows of the first worksheet of the workbook in `data`, in document
// order: one per `row` element (the sheet's own row numbers are not used, so
// absent rows leave no gap and an empty row gives an empty list), each cell's
// stored text at its column (0 for A), empty texts between cells, shared
// strings resolved. At most `maxRows` rows and `maxCols` columns (both
// positive). Throws ReadError.
std::vector<std::vector<std::string>> Read(std::string_view data, int maxRows, int maxCols);

}  // namespace corvanel::spreadsheet
