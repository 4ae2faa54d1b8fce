#pragma once
// Typed report cells and titled sections of rows. Every export (CSV, XLSX and
// PDF of reports, finance and cash sessions) is built once as a list of
// sections; each writer renders a cell natively (the spreadsheet writer as a
// number with a format) or as the Brazilian Portuguese text of String.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "timezone/timezone.h"

namespace corvanel::reports {

enum class CellKind : std::uint8_t {
  Empty = 0,     // nothing
  Text = 1,      // Text
  Int = 2,       // Int, a count
  Money = 3,     // Int, an amount in cents
  Percent = 4,   // Float and Digits
  Duration = 5,  // Int, whole seconds
  DateTime = 6,  // Time shown in Zone
  Date = 7,      // Time, the date at 00:00 UTC
};

// A report cell. Only the fields of its kind are set; the others stay zero,
// so a default-constructed Cell is the empty cell.
struct Cell {
  CellKind Kind = CellKind::Empty;
  std::string Text;
  std::int64_t Int = 0;
  double Float = 0;  // a percentage (12.5 is 12.5 %), already rounded to Digits
  int Digits = 0;
  // Date-time cells: the instant in whole seconds. Date cells: the date at
  // 00:00 UTC.
  std::chrono::system_clock::time_point Time{};
  // The zone a date-time cell is shown in; absent means UTC (and always so
  // for date cells).
  std::optional<timezone::Zone> Zone;
};

Cell TextCell(std::string text);
Cell IntCell(std::int64_t value);
Cell MoneyCell(std::int64_t cents);
// The empty cell when absent, else MoneyCell.
Cell MoneyPtrCell(std::optional<std::int64_t> cents);
// `value` (a percentage) rounded to `digits` decimals, halves away from zero,
// negative zero stored as zero; negative digits count as 0. NaN and
// infinities give the empty cell.
Cell PercentCell(double value, int digits);
Cell PercentPtrCell(std::optional<double> value, int digits);
// Seconds rounded to whole seconds (halves away from zero); NaN, infinite or
// negative count as 0; absent gives the empty cell.
Cell DurationCell(std::optional<double> seconds);
// The instant cut to the whole second, to be shown in `zone` (UTC when null).
Cell DateTimeCell(std::chrono::system_clock::time_point t, const timezone::Zone* zone = nullptr);
// The empty cell when absent, else DateTimeCell.
Cell DateTimePtrCell(std::optional<std::chrono::system_clock::time_point> t, const timezone::Zone* zone = nullptr);
// The calendar date of the instant in `zone` (UTC when null), stored as that
// date at 00:00 UTC.
Cell DateCell(std::chrono::system_clock::time_point t, const timezone::Zone* zone = nullptr);

// "R$ 1234,56", "R$ -0,05", "R$ 0,00": no thousands separator.
std::string FormatMoney(std::int64_t cents);

// The cell's Brazilian Portuguese text: counts in plain digits, money by
// FormatMoney, percentages with a decimal comma and "%" ("12,5%"), durations
// by FormatDuration, date-times as "05/03/2026 14:07:09" in the cell's zone,
// dates as "05/03/2026"; empty for the empty cell.
std::string String(const Cell& cell);

// Appends String of a date-time cell of `t` shown in `zone` (UTC when null):
// the same text, written where it goes.
void AppendDateTime(std::string& out, std::chrono::system_clock::time_point t, const timezone::Zone* zone = nullptr);

// A row holds one cell per header column.
using Row = std::vector<Cell>;
// Receives one row; throws to refuse it and every later one.
using RowSink = std::function<void(const Row&)>;
// Gives its rows to the sink one at a time, in order. An exception from the
// sink stops the stream at once and propagates unchanged; a stream that fails
// on its own (a store read) throws its own failure.
using RowStream = std::function<void(const RowSink&)>;

// One cell as a file of texts writes it: String of the cell, and whether it
// is a text cell (the kind a CSV file guards against formulas). The text is
// a view, valid during the sink's call only.
struct CellText {
  std::string_view Text;
  bool IsText = false;
};
// A row of cell texts.
using TextRow = std::span<const CellText>;
using TextRowSink = std::function<void(TextRow)>;
// Gives its rows as cell texts, with the failures of a RowStream.
using TextRowStream = std::function<void(const TextRowSink&)>;

// A titled table of an export.
struct Section {
  std::string ID;     // "por-dia-semana": names the section in the export choice
  std::string Title;  // "Chamados por dia da semana"
  std::vector<std::string> Header;
  RowStream Rows;
  // When set, the same rows as Rows as their cells' texts, for the writers
  // that only print them: a long section read straight into texts skips the
  // typed cells.
  TextRowStream Texts;
};

// A stream over rows already built; it may be run any number of times and
// gives the same rows each time.
RowStream StaticRows(std::vector<Row> rows);

}  // namespace corvanel::reports
