#pragma once
// The hourly menu-view counts and the compliance store over SQLite
// (menu_views.cpp): counting, reading and purging menu_views, purging old
// visitor presence sessions and finding the installation's only
// establishment.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sqlitestore/context.h"
#include "store/menu_views_store.h"
#include "store/store_store.h"

namespace corvanel::store::sqlite {

class MenuViewArea : protected Area, public store::MenuViewStore, public store::ComplianceStore {
 public:
  // `establishments` loads the establishment SoleEstablishment finds.
  MenuViewArea(Context& ctx, store::EstablishmentStore& establishments) : Area(ctx), establishments_(establishments) {}

  void CountMenuViewBySlug(std::string_view slug, Time at, std::chrono::steady_clock::time_point deadline) override;
  void CountMenuViewByTableToken(std::string_view token, Time at,
                                 std::chrono::steady_clock::time_point deadline) override;
  std::vector<store::MenuViewHour> MenuViews(std::int64_t establishmentID, Time from, Time to) override;
  void PurgeMenuViews(Time before) override;

  std::int64_t PurgeClientPresence(Time before) override;
  store::Establishment SoleEstablishment() override;
  store::LogTruncation TruncateLogAfterErasure() override;

 private:
  store::EstablishmentStore& establishments_;
};

}  // namespace corvanel::store::sqlite
