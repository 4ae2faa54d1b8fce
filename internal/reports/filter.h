#pragma once
// The period and scope of a report query.

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvanel::reports {

// Rows belong to the period when From <= their time < To. From and To are
// UTC instants; the store compares them as its UTC time stamps.
struct ReportFilter {
  int Virada = 0;       // day-start hour (0-23) applied to From and To
  int LateMinutes = 0;  // minutes after which a waiter call counts as late
  std::optional<std::int64_t> SectorID;  // only tables of this sector; absent: all
  std::int64_t EstablishmentID = 0;
  std::chrono::system_clock::time_point From{};
  std::chrono::system_clock::time_point To{};

  bool operator==(const ReportFilter&) const = default;
};

}  // namespace corvanel::reports
