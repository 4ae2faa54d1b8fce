#pragma once
// The establishment's menu tags and the suggested pairings of items. Every
// method is scoped by the establishment id it is given: a tag or item of
// another establishment is NotFound.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "store/menu_store.h"

namespace corvanel::store {

// Most suggestions one item may carry.
inline constexpr std::size_t MaxItemPairings = 6;

class MenuExtrasStore {
 public:
  virtual ~MenuExtrasStore() = default;

  // Deletes the tag; its item links go with it. NotFound when the
  // establishment has no such tag.
  virtual void DeleteMenuTag(std::int64_t establishmentID, std::int64_t tagID) = 0;
  // Every tag of the establishment, by position, then id.
  virtual std::vector<MenuTag> MenuTags(std::int64_t establishmentID) = 0;
  // Creates the tag when its ID is 0 (and sets ID), otherwise updates name,
  // colour and position of that tag. A name the establishment already uses
  // is Duplicate. Name, colour and position are the caller's to check.
  virtual void SaveMenuTag(std::int64_t establishmentID, MenuTag& tag) = 0;
};

class MenuPairingStore {
 public:
  virtual ~MenuPairingStore() = default;

  // Item id to its suggested item ids, in order; only pairs whose both items
  // are the establishment's.
  virtual std::map<std::int64_t, std::vector<std::int64_t>> MenuPairings(std::int64_t establishmentID) = 0;
  // Replaces the item's suggestions. Ids below 1, the item's own id and
  // repeats are dropped first; more than MaxItemPairings left is Conflict;
  // the item or a suggested id that is not the establishment's is NotFound,
  // and the previous list stays. An empty list removes every suggestion.
  virtual void SetItemPairings(std::int64_t establishmentID, std::int64_t itemID,
                               const std::vector<std::int64_t>& pairedIDs) = 0;
};

}  // namespace corvanel::store
