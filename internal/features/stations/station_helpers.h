#pragma once
// The production-station helpers shared by the pages that offer stations:
// the staff catalogue, the kitchen display, the menu administration and the
// printer routes.

#include <cstdint>
#include <optional>
#include <vector>

#include "store/stations.h"

namespace corvanel::httpd {
class Request;
}

namespace corvanel::web::stations {

// The establishment's active stations, in list order (sort order, then id).
// The store's failure passes unchanged.
std::vector<store::Station> activeStations(store::StationStore& stations, std::int64_t establishmentID);

// The station chosen in a category form's field "station_id": nothing when
// the field is empty or blank (the category takes the default station). A
// value that is not a base-10 integer above 0, or names a station that is
// not a live, active station of the establishment, is store::NotFound.
std::optional<std::int64_t> categoryStation(httpd::Request& r, store::StationStore& stations,
                                            std::int64_t establishmentID);

}  // namespace corvanel::web::stations
