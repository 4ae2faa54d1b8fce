/*
 * Normalises and checks the setup input, then writes the establishment and the administrator
 * together. Create does the input checks and the password hash before the unit of work opens, so
 * malformed input never reaches the database.
 */
#include "setup/setup.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "mail/address.h"
#include "netutil/text.h"

namespace corvanel::setup {
namespace {

bool ValidSlug(const std::string& s) {
  if (s.size() < 2 || s.size() > 60) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Changes ASCII letters only; the bytes of accented UTF-8 letters pass through as they are.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

bool ValidEmail(const std::string& email) {
  try {
    return mail::ParseAddress(email).Address == email;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool HasUsers(store::SetupStore& database) { return database.HasUsers(); }

store::User Create(store::SetupStore& database, const auth::Service& accounts, bool requireEmpty, const Input& in) {
  std::string establishment(netutil::TrimSpace(in.EstablishmentName));
  std::string name(netutil::TrimSpace(in.AdminName));
  std::string email = Lower(std::string(netutil::TrimSpace(in.Email)));
  // The slug is checked as typed, so " bar " and "Bar" are refused instead of corrected.
  if (!ValidSlug(in.Slug)) {
    throw std::invalid_argument("identificador inválido: use de 2 a 60 letras minúsculas, números ou hífens");
  }
  if (establishment.empty() || name.empty()) {
    throw std::invalid_argument("informe os nomes do estabelecimento e do administrador");
  }
  if (!ValidEmail(email)) throw std::invalid_argument("e-mail inválido");
  auth::ValidatePassword(email, in.Password);
  std::string hash = accounts.Hash(in.Password);

  // A taken e-mail is the store's Duplicate; the store's failures carry
  // their step words.
  return database.Work().Run([&] {
    // Checked inside the unit of work, so the check and the writes belong to the same transaction.
    if (requireEmpty && database.HasUsers()) throw AlreadyDone();
    std::optional<std::int64_t> found = database.EstablishmentIDBySlug(in.Slug);
    const std::int64_t establishmentID = found ? *found : database.CreateSetupEstablishment(establishment, in.Slug);
    store::User user;
    user.EstablishmentID = establishmentID;
    user.Name = name;
    user.Email = email;
    user.PasswordHash = hash;
    user.Role = std::string(store::RoleAdmin);
    user.Active = true;
    database.CreateSetupAdmin(user);
    return user;
  });
}

}  // namespace corvanel::setup
