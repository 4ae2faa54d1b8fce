#pragma once
// Operational periods: runs of business days in the establishment's time
// zone, each day beginning at its day-start hour ("virada"), turned into the
// filter of the report queries with a Portuguese label; the operational date
// of an instant; and the small texts that reports and pages share.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "reports/filter.h"
#include "timezone/timezone.h"

namespace corvanel::reports {

using Time = std::chrono::system_clock::time_point;

// A period's label ("Hoje", "Últimos 7 dias", "01/03/2026 a 03/03/2026", …)
// and its filter (only From, To and Virada set).
struct PeriodResult {
  std::string Label;
  reports::ReportFilter Filter;
};

// A period that cannot be read; its text says why.
class PeriodError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The period of `code` ("hoje", "7d", "30d", "12m", "completo" — the whole
// history, from 1 January 1800 — or "custom"
// with `from` and `to` as YYYY-MM-DD) whose days begin at midnight in `zone`,
// with today taken from `now`. Throws PeriodError with
// "fuso inválido", "período inválido", "data inicial inválida" or
// "data final inválida".
PeriodResult Period(std::string_view code, std::string_view from, std::string_view to,
                    const timezone::Zone* zone, Time now);

// As Period, with every day beginning at `virada` o'clock (0-23). Throws
// "virada inválida" for any other hour (checked before the zone), and the
// errors of Period.
PeriodResult OperationalPeriod(std::string_view code, std::string_view from, std::string_view to,
                               const timezone::Zone* zone, int virada, Time now);

// Seconds as "%d s", "%d min %d s" or "%d h %02d min", rounded to the nearest
// second (halves away from zero); negative, infinite and NaN values count as 0.
std::string FormatDuration(double seconds);

// A waiter call's close reason in Portuguese ("Expirado", "Liberado",
// "Cancelado pelo cliente", "Mesa desativada"); other reasons unchanged,
// absent gives the empty text.
std::string CloseReason(const std::optional<std::string>& reason);

// A call's kind and status as the call history export writes them ("garçom",
// "conta", "personalizado"; "pendente", "em atendimento", "encerrado");
// other values unchanged.
std::string CSVType(std::string_view kind);
std::string CSVStatus(std::string_view status);

// The same texts without a copy: a view of the fixed text or of the value
// given (the close reason as stored, empty when there is none).
std::string_view CloseReasonText(std::string_view reason);
std::string_view CSVTypeText(std::string_view kind);
std::string_view CSVStatusText(std::string_view status);

}  // namespace corvanel::reports
