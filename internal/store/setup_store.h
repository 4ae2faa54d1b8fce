#pragma once
// The store operations of first-run setup: whether any user exists, and the
// creation of the first establishment and its administrator. Every one of
// them works on the writer, so that setup's checks and writes run together in
// one unit of work (Work()). The database failures of setup's four are
// store errors with the step words "create administrator".

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/records_store.h"
#include "store/unit_of_work.h"

namespace corvanel::store {

class SetupStore {
 public:
  virtual ~SetupStore() = default;

  // Whether at least one user row exists (deleted accounts included).
  virtual bool HasUsers() = 0;

  // The id of the establishment whose slug is exactly `slug`, if any.
  virtual std::optional<std::int64_t> EstablishmentIDBySlug(std::string_view slug) = 0;

  // Inserts an establishment with the default settings and its two built-in
  // call buttons (waiter, then bill) and returns its id. A taken slug is
  // Duplicate.
  virtual std::int64_t CreateSetupEstablishment(std::string_view name, std::string_view slug) = 0;

  // Inserts `admin` (its EstablishmentID, Name, Email and PasswordHash) as an
  // active administrator and sets its ID. A taken e-mail (in any letter
  // case) is Duplicate.
  virtual void CreateSetupAdmin(store::User& admin) = 0;

  // Sets the password hash of the account and deletes all its sessions, in
  // one transaction. NotFound (nothing changed) when the establishment has no
  // such account.
  virtual void ResetPassword(std::int64_t establishmentID, std::int64_t userID, std::string_view passwordHash) = 0;

  // The unit of work over the same database.
  virtual UnitOfWork& Work() = 0;
};

}  // namespace corvanel::store
