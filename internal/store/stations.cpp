// The station form's rules.

#include "store/stations.h"

#include "netutil/text.h"

namespace corvanel::store {

std::optional<std::string_view> StationRefusal(const Station& station) {
  const std::size_t length = netutil::RuneCount(station.Name);
  if (length == 0 || length > StationNameMax) return StationNameRefused;
  if (station.SortOrder < 0) return StationOrderRefused;
  return std::nullopt;
}

}  // namespace corvanel::store
