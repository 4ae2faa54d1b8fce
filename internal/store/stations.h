#pragma once
// Production stations and the kitchen-display link.
//
// A production station is an area of the kitchen or bar that prepares part of
// the menu; every establishment starts with one active station "Cozinha"
// (made by the database when the establishment is inserted). Each menu
// category names the station that prepares its items. Stations are never
// removed: deleting one archives it (inactive, stamped, its name suffixed
// " · excluída #<id>" so the name is free again), and an archived station
// leaves every list and lookup by id.
//
// The kitchen-display link is a public token kept on the establishment;
// screens that opened the kitchen display hold device sessions keyed by the
// token they used, and changing or clearing the token ends them.
//
// Failures throw (store/errors.h): NotFound for a missing, archived or
// foreign station or category, Duplicate for a name held by another station
// of the establishment, otherwise the database's failure with the step's
// words.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_store.h"

namespace corvanel::store {

// One production station.
struct Station {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Name;               // 1 to 80 code points; unique within the establishment
  std::int64_t SortOrder = 0;     // >= 0; lists are ordered by it, then by id
  bool Active = true;             // an inactive station receives no new items
  bool PizzaFlow = false;         // new items go through assembly, oven and packing
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;  // set when archived

  bool operator==(const Station&) const = default;
};

// The most code points a station name may have.
inline constexpr std::size_t StationNameMax = 80;

// The refusals of the station form, in the words the stations page shows.
inline constexpr std::string_view StationNameRefused = "Informe um nome de 1 a 80 caracteres.";
inline constexpr std::string_view StationOrderRefused = "Ordem inválida.";
inline constexpr std::string_view StationNameTaken = "Já existe uma estação com esse nome.";

// The refusal of a station about to be created or updated: StationNameRefused
// for an empty name or one over StationNameMax code points, then
// StationOrderRefused for a negative sort order; nothing when it may be
// saved. The name is checked as given (the form trims it first).
std::optional<std::string_view> StationRefusal(const Station& station);

class StationStore {
 public:
  virtual ~StationStore() = default;

  // Inserts the station (name, sort order, active, pizza flow) and fills its
  // id and instants. Duplicate ("create station") for a name another station
  // of the establishment holds, archived or not.
  virtual void CreateStation(std::int64_t establishmentID, store::Station& station) = 0;

  // Archives the live station: name + " · excluída #<id>", inactive, deleted
  // and updated now. Category bindings to it stay. NotFound ("delete
  // station") when there is no such live station.
  virtual void DeleteStation(std::int64_t establishmentID, std::int64_t stationID) = 0;

  // Binds the category to the station, or unbinds it when absent. NotFound
  // ("set category station") when the category is not the establishment's,
  // or the station is not a live, active station of the establishment.
  virtual void SetCategoryStation(std::int64_t establishmentID, std::int64_t categoryID,
                                  std::optional<std::int64_t> stationID) = 0;

  // The live station; NotFound ("find station") otherwise.
  virtual store::Station Station(std::int64_t establishmentID, std::int64_t stationID) = 0;

  // The live stations, active or not, by sort order, then id.
  virtual std::vector<store::Station> Stations(std::int64_t establishmentID) = 0;

  // Sets name, sort order, active and pizza flow of the live station with
  // the record's id, and stamps it updated now. NotFound ("update station")
  // when there is no such live station; Duplicate ("update station") for a
  // name another station holds.
  virtual void UpdateStation(std::int64_t establishmentID, const store::Station& station) = 0;
};

// The establishment's kitchen-display link.
class KDSStore {
 public:
  virtual ~KDSStore() = default;

  // The establishment whose kitchen-display token is `token`. NotFound ("find
  // KDS") when none; a text without the shape of a public token is NotFound
  // without a query.
  virtual store::Establishment EstablishmentByKDSToken(std::string_view token) = 0;

  // In one transaction: deletes every device session of the current token,
  // then sets the new token, or clears it when absent. NotFound ("set kds
  // token") without establishment; Duplicate for a token another
  // establishment holds (and nothing changes).
  virtual void SetKDSToken(std::int64_t establishmentID, std::optional<std::string> token) = 0;
};

}  // namespace corvanel::store
