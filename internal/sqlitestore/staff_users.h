#pragma once
// The SQLite implementation of the staff administration operations
// (store/staff_users_store.h) on the table users: the staff area of the store, over
// the shared Context. It keeps no state between calls; every change runs in
// one immediate transaction on the writer (or in the open unit of work).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitestore/context.h"
#include "store/records_store.h"
#include "store/staff_users_store.h"

namespace corvanel::store::sqlite {

class StaffUsers : protected Area, public store::StaffUserStore {
 public:
  // The context's clock gives the instant an account is archived.
  explicit StaffUsers(Context& ctx) : Area(ctx) {}

  std::vector<store::User> Users(std::int64_t establishmentID) override;
  void UpdateUser(std::int64_t establishmentID, std::int64_t userID, std::string_view name, std::string_view role,
                  bool active, std::optional<std::string> email = std::nullopt) override;
  void SetPassword(std::int64_t establishmentID, std::int64_t userID, std::string_view passwordHash) override;
  void SetPIN(std::int64_t establishmentID, std::int64_t userID, std::string_view pinHash) override;
  void UpdateCredentials(std::int64_t establishmentID, std::int64_t userID, std::string_view oldPasswordHash,
                         std::string_view newPasswordHash, std::optional<std::string> pinHash,
                         std::string_view sessionHash) override;
  store::User WaiterByName(std::int64_t establishmentID, std::string_view name) override;
  std::vector<std::string> WaiterNames(std::int64_t establishmentID) override;
  void DeleteUser(std::int64_t establishmentID, std::int64_t userID, std::int64_t actingUserID) override;
};

}  // namespace corvanel::store::sqlite
