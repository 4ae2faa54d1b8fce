#pragma once
// First-run setup: creates the establishment (with its two default call
// buttons) and its first administrator in one transaction. The setup pages
// require the database to be still without users; the add-administrator
// command does not.

#include <stdexcept>
#include <string>

#include "auth/auth.h"
#include "store/records_store.h"
#include "store/setup_store.h"

namespace corvanel::setup {

// Setup was asked for on a database that already has users.
class AlreadyDone : public std::runtime_error {
 public:
  AlreadyDone() : std::runtime_error("configuração inicial já concluída") {}
};

struct Input {
  std::string EstablishmentName;
  std::string Slug;
  std::string AdminName;
  std::string Email;
  std::string Password;
};

// Whether at least one user exists.
bool HasUsers(store::SetupStore& database);

// Checks the input, hashes the password and, in one unit of work,
// creates the establishment when the slug is new (or uses the existing one,
// keeping its name and adding no buttons) and the administrator. Throws the
// checks' Portuguese messages, AlreadyDone, or the database's error.
store::User Create(store::SetupStore& database, const auth::Service& accounts, bool requireEmpty, const Input& in);

}  // namespace corvanel::setup
