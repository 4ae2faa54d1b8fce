#pragma once
// The iFood refresh-token vault: the long-lived refresh token of a store
// linked in the distributed authorisation mode, kept in the table
// ifood_oauth_tokens only sealed (AES-256-GCM) under a local key that never
// enters the database. The local key lives in `ifood-oauth.key` beside the
// database file, itself wrapped by the platform's key wrapper
// (platform/key_wrapper.h) under a machine key of the running account kept
// outside the data folder. A copy of the database, of the data folder or a
// backup therefore opens no token, and a sealed token moved to another row
// (establishment, store, environment or application) does not open.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/errors.h"

namespace corvanel::platform {
class KeyWrapper;
}

namespace corvanel::store {

// A refusal of the vault, with its Portuguese text:
//   "configuração do cofre iFood inválida", "caminho do banco do cofre iFood inválido",
//   "chave local do vínculo iFood ausente", "chave local do vínculo iFood ilegível",
//   "autorização iFood criptografada ilegível", "token de renovação iFood inválido".
// Database failures are the store's errors under the step words "ler autorização
// iFood", "abrir cofre iFood", "verificar cofre iFood", "gravar autorização iFood",
// "confirmar autorização iFood".
class IFoodVaultError final : public ErrorOf<IFoodVaultError> {
 public:
  explicit IFoodVaultError(const std::string& text) : ErrorOf(text) {}
};

// Where the distributed client keeps the refresh token of its one scope.
class RefreshTokenStore {
 public:
  virtual ~RefreshTokenStore() = default;
  // The stored refresh token; empty when none is stored. Never creates a key.
  virtual std::string LoadRefreshToken() = 0;
  // Stores (replaces) the refresh token: 1 to 8,000 bytes of printable ASCII
  // without space, else "token de renovação iFood inválido" before the
  // database is touched.
  virtual void SaveRefreshToken(const std::string& token) = 0;
};

class IFoodOAuthStore {
 public:
  virtual ~IFoodOAuthStore() = default;

  // The vault of one scope: the establishment, the store id (a UUID, trimmed
  // and lower-cased), the profile (the environment name, 1 to 32 of a-z 0-9
  // _ -, trimmed and lower-cased) and the application's client id (1 to 256
  // printable bytes, trimmed; only its SHA-256 is kept). The key file goes
  // beside `databasePath`; `wrapper` wraps it and must outlive the vault.
  // Throws IFoodVaultError "configuração do cofre iFood inválida" (also for
  // a missing wrapper) or "caminho do banco do cofre iFood inválido".
  virtual std::unique_ptr<RefreshTokenStore> IFoodRefreshTokens(std::int64_t establishmentID,
                                                                std::string_view merchantID, std::string_view profile,
                                                                std::string_view clientID,
                                                                const std::string& databasePath,
                                                                const platform::KeyWrapper* wrapper) = 0;
};

}  // namespace corvanel::store
