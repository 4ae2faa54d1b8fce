// A person's own credential change and the PIN rules.

#include "auth/credentials.h"

#include <stdexcept>

#include "auth/auth.h"
#include "store/staff_users_store.h"

namespace corvanel::auth {

bool ValidPIN(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 6) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string HashPIN(std::string_view pin) { return HashAtCost(pin, PINCost); }

void Service::UpdatePassword(const store::User& user, std::string_view currentPassword, std::string_view newPassword,
                             const std::optional<std::string>& pin, std::string_view confirmation,
                             std::string_view sessionHash) const {
  // The account as stored now, not as the session loaded it.
  const store::User account = users_.User(user.EstablishmentID, user.ID);
  if (!CheckPassword(account.PasswordHash, currentPassword)) throw std::invalid_argument("Senha atual inválida.");

  std::string newHash;
  if (!newPassword.empty() || !confirmation.empty()) {
    if (newPassword != confirmation) throw std::invalid_argument("A confirmação da nova senha não confere.");
    ValidatePassword(account.Email, newPassword);
    newHash = Hash(newPassword);
  } else if (!pin) {
    throw std::invalid_argument("Informe a nova senha.");
  } else {
    newHash = account.PasswordHash;  // only the PIN changes
  }

  std::optional<std::string> pinHash;
  if (pin) {
    if (account.Role != store::RoleWaiter) throw std::invalid_argument("PIN disponível apenas para garçons.");
    if (!ValidPIN(*pin)) throw std::invalid_argument("Informe um PIN de 4 a 6 dígitos.");
    pinHash = Hash(*pin);
  }

  if (!credentials_) throw std::runtime_error("Atualização de credenciais indisponível.");
  credentials_->UpdateCredentials(account.EstablishmentID, account.ID, account.PasswordHash, newHash, pinHash,
                                  sessionHash);
}

}  // namespace corvanel::auth
