#pragma once
// Writes XLSX workbooks: one worksheet per Sheet, a fixed styles part with
// eight cell formats, every cell in place as a number or an inline string.
// Rows handed over by a sheet's Stream are written one at a time and dropped,
// so a sheet of any length up to the format's row limit costs no memory per
// row.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::timezone {
class Zone;
}

namespace corvanel::spreadsheet {

using Time = std::chrono::system_clock::time_point;

// Indices of the cell formats of the styles part. Callers pass numbers in the
// unit the format expects: money in reais (cents / 100), percentages as
// fractions (0.125 for 12.5 %), durations in days (seconds / 86400), dates and
// date-times as serials from Serial.
inline constexpr int kStyleDefault = 0;      // General
inline constexpr int kStyleHeader = 1;       // bold, General
inline constexpr int kStyleMoney = 2;        // "R$" #,##0.00
inline constexpr int kStylePercent1 = 3;     // 0.0%
inline constexpr int kStylePercent2 = 4;     // 0.00%
inline constexpr int kStyleDuration = 5;     // [h]:mm:ss
inline constexpr int kStyleDateTime = 6;     // dd/mm/yyyy hh:mm:ss
inline constexpr int kStyleDate = 7;         // dd/mm/yyyy

// The rows one worksheet can hold.
inline constexpr std::uint64_t kMaxRows = 1048576;

// A plain cell value: empty, a signed or unsigned integer, a float (NaN and
// the infinities are written as an empty cell) or a text.
using Scalar = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string>;

// A value with one of the cell formats above. A Style outside 1 to 7 writes
// the value without a format.
struct Cell {
  Scalar Value;
  int Style = kStyleDefault;
};

// One value of a row: a plain value or a formatted Cell.
using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, Cell>;
using Row = std::vector<Value>;

// Writes one row; throws when the row cannot be written (the sheet's row
// limit, a failed write).
using RowSink = std::function<void(const Row&)>;

// Hands the sink every further row in order. An exception of the sink must be
// left to propagate (or the stream returns early); either way the sheet
// fails with it.
using RowStream = std::function<void(const RowSink&)>;

// One worksheet to write.
struct Sheet {
  std::string Name;            // wanted tab name; sanitised and made unique
  std::vector<Row> Rows;       // written first (the header row goes here)
  std::vector<double> Widths;  // column widths from column A, in character units
  RowStream Stream;            // optional; called once after Rows
};

// Receives the bytes of the package; throws when they cannot be delivered.
using ByteSink = std::function<void(std::string_view)>;

// Writes the XLSX package of `sheets` (tabs in list order) to `out`.
// Throws std::runtime_error "planilha sem abas" for an empty list and
// "planilha com mais de 1048576 linhas" for a sheet above the row limit;
// an exception of a Stream or of `out` propagates unchanged. The sheets are
// staged in a private temporary folder (under TMPDIR, else /tmp) and `out`
// receives nothing unless the whole package was built, in 32 KiB pieces.
void WriteSheets(const ByteSink& out, const std::vector<Sheet>& sheets);

// The spreadsheet date serial (days since 1899-12-30, the fraction the time
// of day) of the wall clock that `zone` shows at `t`, to the whole second;
// nothing for readings before 1900-03-01 00:00:00, which callers write as
// text instead.
std::optional<double> Serial(Time t, const timezone::Zone& zone);

}  // namespace corvanel::spreadsheet
