/*
 * Declares the SQLite implementation of store::CustomerAccountStore. Each operation is limited to
 * the establishment it is given, and expiry is judged against the caller's `now`, not a clock read
 * here. The class adds no state of its own: it works through the shared Context.
 */
#pragma once
// Customer accounts, their sessions and table check-ins over SQLite
// (customer_accounts.cpp).

#include <cstdint>
#include <string_view>

#include "sqlitestore/context.h"
#include "store/customer_accounts_store.h"

namespace corvanel::store::sqlite {

// Area is a protected base, so users of the object see the store interface but not the context.
class CustomerAccountArea : protected Area, public store::CustomerAccountStore {
 public:
  // Keeps only a reference: `ctx` must outlive the area.
  explicit CustomerAccountArea(Context& ctx) : Area(ctx) {}

  void CheckInCustomerSession(std::int64_t establishmentID, std::string_view tokenHash, std::int64_t tableID, Time end,
                              Time now) override;
  CustomerAccount CreateCustomerAccount(std::int64_t establishmentID, std::string_view name, std::string_view phone,
                                        std::string_view passwordHash, Time now) override;
  void CreateCustomerSession(std::int64_t establishmentID, std::int64_t accountID, std::string_view tokenHash,
                             Time expiresAt, Time now) override;
  CustomerAccount CustomerAccountByPhone(std::int64_t establishmentID, std::string_view phone) override;
  store::CustomerSession CustomerSession(std::int64_t establishmentID, std::string_view tokenHash, Time now) override;
  void DeleteCustomerSession(std::int64_t establishmentID, std::string_view tokenHash) override;
  void DeleteCustomerAccount(std::int64_t establishmentID, std::int64_t accountID) override;
};

}  // namespace corvanel::store::sqlite
