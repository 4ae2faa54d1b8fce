#pragma once
// The establishment's small registries besides its settings document: the
// branding presets and rules of its identity, its sectors (service areas that
// group tables), the call buttons of the guest's table page, the authorised
// networks that prove a guest is on site, and the batch that creates numbered
// tables. The identity operations themselves belong to EstablishmentStore
// (store/store_store.h).
//
// Every operation acts only on rows of the establishment it is given. A
// refused value throws RegistryError with the Portuguese message to show;
// missing rows are NotFound and unique keys Duplicate, wrapped with the
// failing step's words (store/errors.h).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/errors.h"
#include "store/records_store.h"
#include "store/tables_store.h"

namespace corvanel::store {

// A value refused by a registry rule; its text is the message for the person
// ("Cor inválida.", "Botão inválido.", "Rede inválida.", …).
class RegistryError final : public ErrorOf<RegistryError> {
 public:
  explicit RegistryError(const std::string& message) : ErrorOf(message) {}
};

// ---- Branding ----

// The two kinds of preset pictures.
enum class PresetKind { Cover, Logo };

// The preset names of a kind, in the order the pages offer them: covers
// brasa, mar, mata, noite, terracota, creme; logos circulo, losango, selo,
// escudo, hexagono, folha. Each is served as "/static/presets/covers/<name>.svg"
// or "/static/presets/logos/<name>.svg".
const std::vector<std::string>& Presets(PresetKind kind);

// Whether `name` is exactly one of the preset names of its kind.
bool ValidPreset(PresetKind kind, std::string_view name);

// The cover picture: "/uploads/" and the uploaded cover, else the preset's
// static file for a valid cover preset, else "".
std::string CoverURL(const Branding& b);

// The preset logo's static file when no logo was uploaded and the logo preset
// is valid; else "" (an uploaded logo always wins over a preset).
std::string LogoBackground(const Branding& b);

// ---- Sectors ----

// A service area that groups tables. JSON: {"id", "name", "sortOrder"}.
struct Sector {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Name;  // unique within the establishment
  std::int64_t SortOrder = 0;
  Time CreatedAt{};

  bool operator==(const Sector&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Sector& s);

// ---- Call buttons ----

// The six button kinds: "waiter", "bill" and "custom" place a call; "menu"
// opens the menu, "link" its URL, "survey" the satisfaction survey.
const std::vector<std::string>& ButtonKinds();
bool ValidButtonKind(std::string_view kind);
// True for the kinds that place a call (waiter, bill, custom).
bool CallKind(std::string_view kind);

// The nineteen button icons (cup, zap, bell, book, …, sparkle-fill).
const std::vector<std::string>& ButtonIcons();
bool ValidIcon(std::string_view icon);

// A button of the guest's table page. At most one waiter and one bill button
// exist per establishment; a deleted (custom) button keeps its row, inactive,
// and is never listed again. JSON: {"id", "url", "kind", "label", "subtitle",
// "icon", "color", "requiresPresence"}.
struct CallButton {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string URL;    // only link buttons carry one
  std::string Kind;   // one of ButtonKinds()
  std::string Label;  // 1 to 40 code points after trimming
  std::string Subtitle;  // up to 80 code points
  std::string Icon;   // one of ButtonIcons()
  std::string Color;  // "#" and six hex digits, or empty
  bool RequiresPresence = false;  // only call kinds may require presence
  bool Active = true;
  std::int64_t SortOrder = 0;
  Time CreatedAt{};

  bool operator==(const CallButton&) const = default;
};
void to_json(nlohmann::ordered_json& j, const CallButton& b);

// ---- Authorised networks ----

// An address range that proves a guest is on the premises, kept in canonical
// form ("192.168.1.0/24", "fe80::1/128").
struct Network {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Label;
  std::string CIDR;
  bool Active = true;
  Time CreatedAt{};

  bool operator==(const Network&) const = default;
};

// ---- Store interfaces ----

// Sectors, in display order: sort order, then id.
class SectorStore {
 public:
  virtual ~SectorStore() = default;

  // Adds a sector named `name` (as given) after the last one (sort order one
  // more than the largest; 1 for the first). A name in use is Duplicate
  // ("create sector"). The result has ID, EstablishmentID and Name.
  virtual Sector CreateSector(std::int64_t establishmentID, std::string_view name) = 0;

  // Deletes the sector: its tables, invitations and waitlist entries lose
  // their sector, its floor plan goes and its tables leave the floor map.
  // NotFound when the establishment has no such sector.
  virtual void DeleteSector(std::int64_t establishmentID, std::int64_t sectorID) = 0;

  // Moves the sector one place up (-1) or down (+1) and renumbers every
  // sector from 0; a move past either end only renumbers. Another direction
  // is RegistryError "Direção inválida."; an unknown sector NotFound.
  virtual void MoveSector(std::int64_t establishmentID, std::int64_t sectorID, int direction) = 0;

  // Renames the sector; NotFound when missing, Duplicate for a name in use.
  virtual void RenameSector(std::int64_t establishmentID, std::int64_t sectorID, std::string_view name) = 0;

  // The establishment's sectors in display order.
  virtual std::vector<Sector> Sectors(std::int64_t establishmentID) = 0;

  // Puts the table into the sector, or into none; changing the sector takes
  // the table off the floor map. NotFound when the table, or the given
  // sector, is not the establishment's (nothing changes then).
  virtual void SetTableSector(std::int64_t establishmentID, std::int64_t tableID,
                              std::optional<std::int64_t> sectorID) = 0;
};

// Call buttons, in display order: every non-custom button before every custom
// one, then sort order, then id.
class ButtonStore {
 public:
  virtual ~ButtonStore() = default;

  // One live button of the establishment; NotFound ("read button") otherwise.
  virtual CallButton Button(std::int64_t establishmentID, std::int64_t buttonID) = 0;

  // The live buttons, active or not, in display order.
  virtual std::vector<CallButton> Buttons(std::int64_t establishmentID) = 0;

  // Adds the button after every other (deleted ones included). First, in the
  // caller's record: an empty Kind becomes "custom", a kind that places no
  // call drops RequiresPresence, a kind other than "link" drops URL. A button
  // breaking the rules (kind, link URL, label 1–40 code points after
  // trimming, subtitle up to 80, icon, colour) is RegistryError "Botão
  // inválido."; a second waiter or bill button Duplicate ("create button").
  // Sets button.ID and button.EstablishmentID.
  virtual void CreateButton(std::int64_t establishmentID, CallButton& button) = 0;

  // Deletes a custom button (marks it inactive and deleted). Any other kind,
  // or a missing or deleted button, is NotFound: other kinds are switched
  // off with UpdateButton instead.
  virtual void DeleteButton(std::int64_t establishmentID, std::int64_t buttonID) = 0;

  // Moves the button one place up (-1) or down (+1) in display order and
  // renumbers every live button from 0. Another direction is RegistryError
  // "Direção inválida."; an unknown button NotFound.
  virtual void MoveButton(std::int64_t establishmentID, std::int64_t buttonID, int direction) = 0;

  // Rewrites kind, URL, label, subtitle, icon, colour, presence and active of
  // a live button. An empty Kind keeps the stored one (reading it may throw
  // Button's error); then the rules of CreateButton. NotFound when missing,
  // Duplicate for a second waiter or bill button.
  virtual void UpdateButton(std::int64_t establishmentID, std::int64_t buttonID, const CallButton& button) = 0;
};

// Authorised networks, by id.
class NetworkStore {
 public:
  virtual ~NetworkStore() = default;

  // Adds a network, active, from an address ("192.168.0.10" is stored as
  // "192.168.0.10/32", an IPv6 address as "/128") or a CIDR range, stored
  // masked to its prefix ("10.1.2.3/8" → "10.0.0.0/8"). Anything else is
  // RegistryError "Rede inválida."; a range already registered Duplicate
  // ("create network").
  virtual Network AddNetwork(std::int64_t establishmentID, std::string_view label, std::string_view address) = 0;

  // NotFound when the establishment has no such network.
  virtual void DeleteNetwork(std::int64_t establishmentID, std::int64_t networkID) = 0;

  // The establishment's networks by id.
  virtual std::vector<Network> Networks(std::int64_t establishmentID) = 0;

  // Switches the network on or off; NotFound when missing.
  virtual void SetNetworkActive(std::int64_t establishmentID, std::int64_t networkID, bool active) = 0;
};

// Creating numbered tables: TableStore::CreateTablesBatch (store/tables_store.h).

}  // namespace corvanel::store
