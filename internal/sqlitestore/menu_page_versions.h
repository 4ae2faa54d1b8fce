#pragma once
// The SQLite area of the guest menu page's change counters
// (migrations/0060_menu_page_versions.sql keeps them with triggers).

#include <cstdint>

#include "sqlitestore/context.h"
#include "store/menu_page_versions_store.h"

namespace corvanel::store::sqlite {

class MenuPageVersionArea : protected Area, public store::MenuPageVersionStore {
 public:
  explicit MenuPageVersionArea(Context& ctx) : Area(ctx) {}

  // MenuPageVersionStore
  store::MenuPageVersions PageVersions(std::int64_t establishmentID) override;
  std::uint64_t LocalCommits() const override;
};

}  // namespace corvanel::store::sqlite
