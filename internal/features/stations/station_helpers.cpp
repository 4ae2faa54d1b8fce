/*
 * Lists the stations a page may offer and checks the one a category form sends back, both within
 * one establishment. The two share one rule: an inactive station is neither listed nor accepted.
 */
#include "features/stations/station_helpers.h"

#include <limits>
#include <string>

#include "httpd/http.h"
#include "netutil/text.h"
#include "store/errors.h"

namespace corvanel::web::stations {

std::vector<store::Station> activeStations(store::StationStore& stations, std::int64_t establishmentID) {
  std::vector<store::Station> out;
  for (store::Station& s : stations.Stations(establishmentID)) {
    if (s.Active) out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::int64_t> categoryStation(httpd::Request& r, store::StationStore& stations,
                                            std::int64_t establishmentID) {
  const std::string field = r.FormValue("station_id");
  // The view points into `field`, so the string has to stay alive until the number is parsed.
  const std::string_view value = netutil::TrimSpace(field);
  if (value.empty()) return std::nullopt;
  const std::optional<std::int64_t> id =
      netutil::ParseIntField(value, 1, std::numeric_limits<std::int64_t>::max());
  if (!id) throw store::NotFound();
  // A station that does not exist or is archived is NotFound from the store.
  const store::Station station = stations.Station(establishmentID, *id);
  // The store also returns inactive stations, so the flag is tested here.
  if (!station.Active) throw store::NotFound();
  return station.ID;
}

}  // namespace corvanel::web::stations
