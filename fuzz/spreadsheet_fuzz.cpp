// The spreadsheet reader: an uploaded XLSX workbook, within the import
// limits of rows and columns.

#include "fuzz/fuzz_util.h"
#include "spreadsheet/reader.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto rows = spreadsheet::Read(fuzz::Text(data, size), 2000, 30);
    if (rows.size() > 2000) __builtin_trap();
    for (const auto& row : rows) {
      if (row.size() > 30) __builtin_trap();
    }
  } catch (const spreadsheet::ReadError&) {
  }
  return 0;
}
