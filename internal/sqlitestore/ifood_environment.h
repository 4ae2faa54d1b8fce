#pragma once
// The iFood environment binding over the store's context
// (ifood_environment.cpp): the database's one binding and the remembered
// test flag of each iFood order met.

#include <cstdint>
#include <string_view>

#include "sqlitestore/context.h"
#include "store/ifood_environment_store.h"

namespace corvanel::store::sqlite {

class IFoodEnvironmentArea : protected Area, public store::IFoodEnvironmentStore {
 public:
  explicit IFoodEnvironmentArea(Context& ctx) : Area(ctx) {}

  void BindIFoodEnvironment(std::int64_t establishmentID, std::string_view merchantID,
                            std::string_view environment) override;
  bool IFoodTestOrder(std::string_view merchantID, std::string_view orderID) override;
  void RememberIFoodTestOrder(std::string_view merchantID, std::string_view orderID, bool test) override;
};

}  // namespace corvanel::store::sqlite
