#include "reports/period.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace corvanel::reports {
namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

// Where the "completo" period begins. The whole history is meant; instants
// are nanosecond time points that cannot reach back to year 1, and nothing
// stored predates this date.
constexpr year_month_day kFirstDate = year(1800) / 1 / 1;

// The first instant of a calendar date in the zone. When midnight of that
// date does not exist and resolves onto the previous evening, the day starts
// one hour later.
Time LocalDayStart(year_month_day date, const timezone::Zone& zone) {
  int y = static_cast<int>(date.year());
  int m = static_cast<int>(static_cast<unsigned>(date.month()));
  int d = static_cast<int>(static_cast<unsigned>(date.day()));
  Time t = zone.FromLocal(y, m, d);
  auto lt = zone.ToLocal(t);
  if (lt.Year != y || lt.Month != m || lt.Day != d) t += std::chrono::hours(1);
  return t;
}

year_month_day LocalDate(Time t, const timezone::Zone& zone) {
  auto lt = zone.ToLocal(t);
  return year(lt.Year) / month(static_cast<unsigned>(lt.Month)) / day(static_cast<unsigned>(lt.Day));
}

year_month_day AddDays(year_month_day d, int n) { return year_month_day{sys_days{d} + days(n)}; }

std::optional<year_month_day> ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  year_month_day d = year(num(0, 4)) / month(static_cast<unsigned>(num(5, 2))) / day(static_cast<unsigned>(num(8, 2)));
  if (!d.ok()) return std::nullopt;
  return d;
}

std::string DateBR(year_month_day d) {
  return fmt::format("{:02d}/{:02d}/{:04d}", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                     static_cast<int>(d.year()));
}

}  // namespace

PeriodResult Period(std::string_view code, std::string_view from, std::string_view to,
                    const timezone::Zone* zone, Time now) {
  if (!zone) throw PeriodError("fuso inválido");
  year_month_day today = LocalDate(now, *zone);
  year_month_day first, last = today;
  std::string label;
  if (code == "hoje") {
    first = today;
    label = "Hoje";
  } else if (code == "7d" || code == "30d") {
    int n = code == "7d" ? 7 : 30;
    first = AddDays(today, -(n - 1));
    label = fmt::format("Últimos {} dias", n);
  } else if (code == "12m") {
    // Calendar arithmetic on the fields together: a date that does not exist
    // rolls over into the next valid one (29 February → 1 March, + 1 day).
    sys_days base = sys_days{year_month_day{today.year() - std::chrono::years(1), today.month(), day(1)}} +
                    days(static_cast<unsigned>(today.day()) - 1);
    first = AddDays(year_month_day{base}, 1);
    label = "Últimos 12 meses";
  } else if (code == "completo") {
    first = kFirstDate;
    label = "Completo";
  } else if (code == "custom") {
    auto f = ParseDate(from);
    if (!f) throw PeriodError("data inicial inválida");
    auto t = ParseDate(to);
    if (!t || sys_days{*t} < sys_days{*f}) throw PeriodError("data final inválida");
    first = *f;
    last = *t;
    label = DateBR(*f) + " a " + DateBR(*t);
  } else {
    throw PeriodError("período inválido");
  }
  PeriodResult r;
  r.Label = std::move(label);
  // A bound whose instant the clock cannot hold is refused with its date,
  // not wrapped around into a period that matches nothing.
  try {
    r.Filter.From = LocalDayStart(first, *zone);
  } catch (const timezone::OutOfRange&) {
    throw PeriodError("data inicial inválida");
  }
  try {
    r.Filter.To = LocalDayStart(AddDays(last, 1), *zone);
  } catch (const timezone::OutOfRange&) {
    throw PeriodError("data final inválida");
  }
  return r;
}

PeriodResult OperationalPeriod(std::string_view code, std::string_view from, std::string_view to,
                               const timezone::Zone* zone, int virada, Time now) {
  if (virada < 0 || virada > 23) throw PeriodError("virada inválida");
  if (!zone) throw PeriodError("fuso inválido");
  if (virada == 0) return Period(code, from, to, zone, now);

  year_month_day opDate = timezone::BusinessDay(now, *zone, virada);
  Time noon = zone->FromLocal(static_cast<int>(opDate.year()), static_cast<int>(static_cast<unsigned>(opDate.month())),
                              static_cast<int>(static_cast<unsigned>(opDate.day())), 12);
  PeriodResult r = Period(code, from, to, zone, noon);
  auto shift = [&](Time bound) {
    year_month_day d = LocalDate(bound, *zone);
    return zone->FromLocal(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                           static_cast<int>(static_cast<unsigned>(d.day())), virada);
  };
  r.Filter.From = shift(r.Filter.From);
  r.Filter.To = shift(r.Filter.To);
  r.Filter.Virada = virada;
  return r;
}

std::string FormatDuration(double seconds) {
  if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0) seconds = 0;
  double r = std::round(seconds);  // halves away from zero
  long long s = r >= 9.2e18 ? 9'200'000'000'000'000'000LL : static_cast<long long>(r);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {:02d} min", s / 3600, (s % 3600) / 60);
}

std::string CloseReason(const std::optional<std::string>& reason) {
  return reason ? std::string(CloseReasonText(*reason)) : std::string();
}

std::string CSVType(std::string_view kind) { return std::string(CSVTypeText(kind)); }

std::string CSVStatus(std::string_view status) { return std::string(CSVStatusText(status)); }

std::string_view CloseReasonText(std::string_view r) {
  if (r == "expired") return "Expirado";
  if (r == "released") return "Liberado";
  if (r == "cancelled") return "Cancelado pelo cliente";
  if (r == "table_disabled") return "Mesa desativada";
  return r;
}

std::string_view CSVTypeText(std::string_view kind) {
  if (kind == "waiter") return "garçom";
  if (kind == "bill") return "conta";
  if (kind == "custom") return "personalizado";
  return kind;
}

std::string_view CSVStatusText(std::string_view status) {
  if (status == "pending") return "pendente";
  if (status == "acknowledged") return "em atendimento";
  if (status == "done") return "encerrado";
  return status;
}

}  // namespace corvanel::reports
