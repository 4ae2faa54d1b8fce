/*
 * Puts a SQLite context behind the abstract store::KitchenStore, so callers can work through the
 * interface without touching the database. Four overrides act on order lines and hand back an
 * order view; the other three return dishes, recent orders or figures. The caller passes in the
 * establishment, and the time for actions or the start of the window for the two overviews.
 */
#pragma once
// The SQLite area of the kitchen display (kitchen.cpp): its line actions
// through the order state machine and its reads for the sold-out switch and
// the shift overview.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sqlitestore/context.h"
#include "store/kitchen_store.h"

namespace corvanel::store::sqlite {

// Area is a protected base, so outside code cannot convert to it, while KitchenStore is public
// because it is the interface callers use.
class KitchenArea : protected Area, public store::KitchenStore {
 public:
  explicit KitchenArea(Context& ctx) : Area(ctx) {}

  store::OrderView RecallStationItems(std::int64_t establishmentID, std::int64_t orderID,
                                      std::optional<std::int64_t> stationID, std::string_view actor,
                                      Time now) override;
  store::OrderView ReadyOrderItem(std::int64_t establishmentID, std::int64_t orderID, std::int64_t itemID,
                                  std::optional<std::int64_t> stationID, std::string_view actor, Time now) override;
  store::OrderView RecallOrderItem(std::int64_t establishmentID, std::int64_t orderID, std::int64_t itemID,
                                   std::optional<std::int64_t> stationID, std::string_view actor, Time now) override;
  store::OrderView AdvanceProductionItem(std::int64_t establishmentID, std::int64_t orderID, std::int64_t itemID,
                                         std::optional<std::int64_t> stationID, std::string_view step,
                                         std::string_view actor, Time now) override;
  std::vector<store::KitchenMenuItem> KitchenMenu(std::int64_t establishmentID) override;
  std::vector<store::OrderView> KitchenRecentOrders(std::int64_t establishmentID,
                                                    std::optional<std::int64_t> stationID,
                                                    bool confirmationRequired, Time since, int limit) override;
  // Inside the class the bare name KitchenStats means this method, so the result type has to keep
  // its store:: qualifier.
  store::KitchenStats KitchenStats(std::int64_t establishmentID, std::optional<std::int64_t> stationID,
                                   bool confirmationRequired, Time since) override;
};

}  // namespace corvanel::store::sqlite
