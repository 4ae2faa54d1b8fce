#include "reports/cells.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <utility>

#include "reports/period.h"

namespace corvanel::reports {
namespace {

using Clock = std::chrono::system_clock;

}  // namespace

Cell TextCell(std::string text) {
  Cell c;
  c.Kind = CellKind::Text;
  c.Text = std::move(text);
  return c;
}

Cell IntCell(std::int64_t value) {
  Cell c;
  c.Kind = CellKind::Int;
  c.Int = value;
  return c;
}

Cell MoneyCell(std::int64_t cents) {
  Cell c;
  c.Kind = CellKind::Money;
  c.Int = cents;
  return c;
}

Cell MoneyPtrCell(std::optional<std::int64_t> cents) { return cents ? MoneyCell(*cents) : Cell{}; }

Cell PercentCell(double value, int digits) {
  if (!std::isfinite(value)) return Cell{};
  if (digits < 0) digits = 0;
  double scale = std::pow(10.0, digits);
  double scaled = value * scale;
  // Beyond what a double can scale, the value already has every decimal it
  // can hold: keep it as it is rather than turn it into NaN.
  double rounded = std::isfinite(scale) && std::isfinite(scaled) ? std::round(scaled) / scale : value;
  if (rounded == 0) rounded = 0;  // no negative zero: −0.04 shows as 0,0%
  Cell c;
  c.Kind = CellKind::Percent;
  c.Float = rounded;
  c.Digits = digits;
  return c;
}

Cell PercentPtrCell(std::optional<double> value, int digits) { return value ? PercentCell(*value, digits) : Cell{}; }

Cell DurationCell(std::optional<double> seconds) {
  if (!seconds) return Cell{};
  double s = *seconds;
  if (!std::isfinite(s) || s < 0) s = 0;
  double r = std::round(s);  // halves away from zero
  Cell c;
  c.Kind = CellKind::Duration;
  c.Int = r >= 9.2e18 ? INT64_C(9'200'000'000'000'000'000) : static_cast<std::int64_t>(r);
  return c;
}

Cell DateTimeCell(Clock::time_point t, const timezone::Zone* zone) {
  Cell c;
  c.Kind = CellKind::DateTime;
  // floor, not truncation toward zero: instants before 1970 also lose their
  // fraction of a second without moving to the next second.
  c.Time = std::chrono::floor<std::chrono::seconds>(t);
  if (zone) c.Zone = *zone;
  return c;
}

Cell DateTimePtrCell(std::optional<Clock::time_point> t, const timezone::Zone* zone) {
  return t ? DateTimeCell(*t, zone) : Cell{};
}

Cell DateCell(Clock::time_point t, const timezone::Zone* zone) {
  auto lt = zone ? zone->ToLocal(t) : timezone::Zone::UTC().ToLocal(t);
  std::chrono::year_month_day d{std::chrono::year(lt.Year), std::chrono::month(static_cast<unsigned>(lt.Month)),
                                std::chrono::day(static_cast<unsigned>(lt.Day))};
  Cell c;
  c.Kind = CellKind::Date;
  c.Time = std::chrono::sys_days(d);
  return c;
}

std::string FormatMoney(std::int64_t cents) {
  // Unsigned magnitude, so the most negative amount prints too.
  std::uint64_t abs =
      cents < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  return fmt::format("R$ {}{},{:02d}", cents < 0 ? "-" : "", abs / 100, abs % 100);
}

void AppendDateTime(std::string& out, Clock::time_point t, const timezone::Zone* zone) {
  t = std::chrono::floor<std::chrono::seconds>(t);
  const timezone::LocalTime lt = zone ? zone->ToLocal(t) : timezone::Zone::UTC().ToLocal(t);
  if (lt.Year < 0 || lt.Year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:02d}/{:02d}/{:04d} {:02d}:{:02d}:{:02d}", lt.Day, lt.Month, lt.Year,
                   lt.Hour, lt.Minute, lt.Second);
    return;
  }
  // "dd/mm/aaaa hh:mm:ss" digit by digit: long exports write one per cell.
  char b[19];
  auto two = [&b](int at, int v) {
    b[at] = static_cast<char>('0' + v / 10);
    b[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, lt.Day);
  b[2] = '/';
  two(3, lt.Month);
  b[5] = '/';
  two(6, lt.Year / 100);
  two(8, lt.Year % 100);
  b[10] = ' ';
  two(11, lt.Hour);
  b[13] = ':';
  two(14, lt.Minute);
  b[16] = ':';
  two(17, lt.Second);
  out.append(b, sizeof b);
}

std::string String(const Cell& cell) {
  switch (cell.Kind) {
    case CellKind::Text:
      return cell.Text;
    case CellKind::Int:
      return fmt::format("{}", cell.Int);
    case CellKind::Money:
      return FormatMoney(cell.Int);
    case CellKind::Percent: {
      std::string s = fmt::format("{:.{}f}", cell.Float, cell.Digits < 0 ? 0 : cell.Digits);
      if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
      return s + "%";
    }
    case CellKind::Duration:
      return FormatDuration(static_cast<double>(cell.Int));
    case CellKind::DateTime: {
      std::string out;
      AppendDateTime(out, cell.Time, cell.Zone ? &*cell.Zone : nullptr);
      return out;
    }
    case CellKind::Date: {
      std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(cell.Time)};
      return fmt::format("{:02d}/{:02d}/{:04d}", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                         static_cast<int>(d.year()));
    }
    case CellKind::Empty:
      break;
  }
  return "";
}

RowStream StaticRows(std::vector<Row> rows) {
  auto shared = std::make_shared<const std::vector<Row>>(std::move(rows));
  return [shared](const RowSink& sink) {
    for (const Row& row : *shared) sink(row);
  };
}

}  // namespace corvanel::reports
