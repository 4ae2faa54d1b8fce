#pragma once
// The iFood negotiations over the store's context (ifood_negotiations.cpp):
// the table ifood_negotiations, one row per establishment, merchant and
// dispute. Offers and decisions are stored as the canonical JSON of
// ifood/negotiation.h and read back with the marketplace's JSON reader.

#include <cstdint>
#include <string_view>
#include <vector>

#include "sqlitestore/context.h"
#include "store/ifood_negotiations_store.h"

namespace corvanel::store::sqlite {

class IFoodNegotiationArea : protected Area, public store::IFoodNegotiationStore {
 public:
  explicit IFoodNegotiationArea(Context& ctx) : Area(ctx) {}

  std::vector<store::IFoodQueuedNegotiation> DueIFoodNegotiations(std::int64_t establishmentID,
                                                                  std::string_view merchantID, Time now) override;
  void FinishIFoodNegotiation(std::int64_t establishmentID, std::string_view merchantID, std::int64_t id,
                              std::string_view response, Time next) override;
  store::IFoodNegotiation IFoodNegotiation(std::int64_t establishmentID, std::string_view merchantID,
                                           std::int64_t id) override;
  std::vector<store::IFoodNegotiation> IFoodNegotiations(std::int64_t establishmentID,
                                                         std::string_view merchantID) override;
  void QueueIFoodNegotiation(std::int64_t establishmentID, std::string_view merchantID, std::int64_t id,
                             const store::IFoodNegotiationDecision& decision, Time now) override;
  void SaveIFoodDispute(std::int64_t establishmentID, std::string_view merchantID, std::string_view orderID,
                        const store::IFoodNegotiationOffer& offer, const ifood::Instant& eventAt) override;
  void SaveIFoodSettlement(std::int64_t establishmentID, std::string_view merchantID, std::string_view orderID,
                           const store::IFoodNegotiationSettlement& settlement, const ifood::Instant& eventAt) override;
};

}  // namespace corvanel::store::sqlite
