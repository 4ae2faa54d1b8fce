#pragma once
// The SQLite implementation of the staff administration operations
// (store/staff_users.h) on the table users. It works on the same two pools as
// the Store of store/sqlite/store.h and keeps no state between calls; every
// change runs in one immediate transaction on the writer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/staff_users.h"

namespace corvanel::db {
class Writer;
class Reader;
}  // namespace corvanel::db

namespace corvanel::store::sqlite {

class StaffUsers final : public store::StaffUserStore {
 public:
  // `writer` and `reader` must outlive this value; `now`, when given,
  // replaces the system clock for the instant an account is archived.
  StaffUsers(db::Writer& writer, db::Reader& reader, Clock now = {});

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

 private:
  Time now() const;

  db::Writer* writer_;
  db::Reader* reader_;
  Clock now_;  // optional
};

}  // namespace corvanel::store::sqlite
