/*
 * Declares one class that answers two store interfaces, stations and the kitchen-display link, so
 * both work on the same Context and the only member added here is a reference to the establishment
 * store.
 */
#pragma once
// The SQLite area of production stations and the kitchen-display link
// (stations.cpp). The link's establishment is read through the establishment
// store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitestore/context.h"
#include "store/stations.h"
#include "store/store_store.h"

namespace corvanel::store::sqlite {

// Area is a protected base, so callers see the two store interfaces but not the context plumbing.
class StationArea : protected Area, public store::StationStore, public store::KDSStore {
 public:
  StationArea(Context& ctx, store::EstablishmentStore& establishments)
      : Area(ctx), establishments_(establishments) {}

  // StationStore
  void CreateStation(std::int64_t establishmentID, store::Station& station) override;
  void DeleteStation(std::int64_t establishmentID, std::int64_t stationID) override;
  void SetCategoryStation(std::int64_t establishmentID, std::int64_t categoryID,
                          std::optional<std::int64_t> stationID) override;
  store::Station Station(std::int64_t establishmentID, std::int64_t stationID) override;
  std::vector<store::Station> Stations(std::int64_t establishmentID) override;
  void UpdateStation(std::int64_t establishmentID, const store::Station& station) override;

  // KDSStore
  store::Establishment EstablishmentByKDSToken(std::string_view token) override;
  void SetKDSToken(std::int64_t establishmentID, std::optional<std::string> token) override;

 private:
  // Not owned, so it must outlive this object. EstablishmentByKDSToken uses it to turn the ID it
  // found into the full record.
  store::EstablishmentStore& establishments_;
};

}  // namespace corvanel::store::sqlite
