/*
 * Checks the station list and the form choice against a SQLite test store. Every test starts with
 * two establishments, so that stations of the second can prove the separation between them.
 * `chosen` puts a raw query string on a request, which means form decoding runs as well as the
 * parsing of the number.
 */
#include "features/stations/station_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "httpd/http.h"
#include "sqlitestore/test_db.h"

namespace corvanel::web::stations {
namespace {

class StationHelpersTest : public store::sqlite::StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
    // A new establishment already has a station in the store, and at(0) fails the setup if that
    // ever stops being so.
    kitchen = store.stations.Stations(est).at(0).ID;
  }
  std::int64_t station(std::int64_t establishment, const std::string& name, std::int64_t order, bool active) {
    store::Station s{.Name = name, .SortOrder = order, .Active = active};
    store.stations.CreateStation(establishment, s);
    // CreateStation writes the new id back into `s`, which is why `s` is not const.
    return s.ID;
  }
  std::optional<std::int64_t> chosen(const std::string& query) {
    httpd::Request r;
    r.method = "GET";
    r.raw_query = query;
    return categoryStation(r, store.stations, est);
  }
  std::vector<std::int64_t> active() {
    std::vector<std::int64_t> ids;
    for (const store::Station& s : activeStations(store.stations, est)) ids.push_back(s.ID);
    return ids;
  }

  std::int64_t est = 0, other = 0, kitchen = 0;
};

TEST_F(StationHelpersTest, ActiveStationsKeepListOrderAndDropInactiveAndArchived) {
  const std::int64_t bar = station(est, "Bar", 0, true);
  station(est, "Forno", 0, false);
  const std::int64_t grill = station(est, "Chapa", 5, true);
  station(other, "Deles", 0, true);
  // Forno is inactive and Deles belongs to the other establishment. Bar with order 0 comes before
  // Chapa with order 5.
  EXPECT_EQ(active(), (std::vector<std::int64_t>{kitchen, bar, grill}));

  store.stations.DeleteStation(est, bar);
  for (std::int64_t id : {kitchen, grill}) {
    store::Station s = store.stations.Station(est, id);
    s.Active = false;
    store.stations.UpdateStation(est, s);
  }
  EXPECT_TRUE(active().empty());
  // The three left are the kitchen, Forno and Chapa; the deleted Bar is gone even from the store's
  // list.
  EXPECT_EQ(store.stations.Stations(est).size(), 3u);  // the inactive ones are still listed by the store
}

TEST_F(StationHelpersTest, CategoryStationReadsTheFormField) {
  const std::int64_t bar = station(est, "Bar", 1, true);
  const std::int64_t off = station(est, "Forno", 2, false);
  const std::int64_t gone = station(est, "Velha", 3, true);
  store.stations.DeleteStation(est, gone);
  const std::int64_t theirs = station(other, "Deles", 0, true);
  const std::string b = std::to_string(bar);

  EXPECT_EQ(chosen(""), std::nullopt);
  EXPECT_EQ(chosen("station_id="), std::nullopt);
  // Decodes to a space, a tab and a space, so the field is present but blank.
  EXPECT_EQ(chosen("station_id=+%09+"), std::nullopt);
  EXPECT_EQ(chosen("station_id=" + b), bar);
  EXPECT_EQ(chosen("station_id=+" + b + "+"), bar);  // blanks around the number are trimmed

  // The twenty nines exceed the largest 64-bit integer, 9223372036854775807. The last four are
  // well-formed numbers that fail on the station itself: inactive, deleted, of another
  // establishment, never created.
  for (const std::string& value : {std::string("abc"), std::string("0"), std::string("-1"), std::string("1.5"),
                                  std::string("99999999999999999999"), b + "x", std::to_string(off),
                                  std::to_string(gone), std::to_string(theirs), std::string("999999")}) {
    SCOPED_TRACE(value);
    EXPECT_THROW(chosen("station_id=" + value), store::NotFound);
  }
}

}  // namespace
}  // namespace corvanel::web::stations
