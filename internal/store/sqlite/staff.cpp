// Staff administration as part of the one store value: the operations of
// StaffUsers (staff_users.cpp), on the store's pools and clock.

#include "store/sqlite/store.h"

namespace corvanel::store::sqlite {

std::vector<store::User> Store::Users(std::int64_t establishmentID) { return staff_.Users(establishmentID); }

void Store::UpdateUser(std::int64_t establishmentID, std::int64_t userID, std::string_view name,
                       std::string_view role, bool active, std::optional<std::string> email) {
  staff_.UpdateUser(establishmentID, userID, name, role, active, std::move(email));
}

void Store::SetPassword(std::int64_t establishmentID, std::int64_t userID, std::string_view passwordHash) {
  staff_.SetPassword(establishmentID, userID, passwordHash);
}

void Store::SetPIN(std::int64_t establishmentID, std::int64_t userID, std::string_view pinHash) {
  staff_.SetPIN(establishmentID, userID, pinHash);
}

void Store::UpdateCredentials(std::int64_t establishmentID, std::int64_t userID, std::string_view oldPasswordHash,
                              std::string_view newPasswordHash, std::optional<std::string> pinHash,
                              std::string_view sessionHash) {
  staff_.UpdateCredentials(establishmentID, userID, oldPasswordHash, newPasswordHash, std::move(pinHash),
                           sessionHash);
}

store::User Store::WaiterByName(std::int64_t establishmentID, std::string_view name) {
  return staff_.WaiterByName(establishmentID, name);
}

std::vector<std::string> Store::WaiterNames(std::int64_t establishmentID) {
  return staff_.WaiterNames(establishmentID);
}

void Store::DeleteUser(std::int64_t establishmentID, std::int64_t userID, std::int64_t actingUserID) {
  staff_.DeleteUser(establishmentID, userID, actingUserID);
}

}  // namespace corvanel::store::sqlite
