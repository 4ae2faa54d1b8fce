#pragma once
// The iFood environment binding: the one establishment, iFood store and
// environment ("homologacao" or "producao") a database serves
// (ifood_environment, one row), and the test flag of each iFood order met,
// remembered once (ifood_order_environment).
//
// Failures throw (store/errors.h) under the step words given below.

#include <cstdint>
#include <string_view>

namespace corvanel::store {

class IFoodEnvironmentStore {
 public:
  virtual ~IFoodEnvironmentStore() = default;

  // Binds the database to the establishment, merchant and environment: the
  // first binding, the same values again, or new values while the database
  // holds no iFood data (no inbox event, ticket or negotiation, no
  // remembered order of the environment bound so far). Otherwise Conflict
  // under "iFood: esta base está vinculada a outro ambiente ou loja".
  // Statement failures: "bind iFood environment".
  virtual void BindIFoodEnvironment(std::int64_t establishmentID, std::string_view merchantID,
                                    std::string_view environment) = 0;

  // The remembered test flag of the order; NotFound under "read iFood order
  // environment" when it was never met.
  virtual bool IFoodTestOrder(std::string_view merchantID, std::string_view orderID) = 0;

  // Remembers the order's test flag; an order already remembered keeps its
  // first flag. Failures: "record iFood order environment".
  virtual void RememberIFoodTestOrder(std::string_view merchantID, std::string_view orderID, bool test) = 0;
};

}  // namespace corvanel::store
