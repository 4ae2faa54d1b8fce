#pragma once
// The iFood refresh-token vault over the store's context (ifood_oauth.cpp):
// the area hands out the vault of one scope; saves run in one write
// transaction on the writer (the check of the stored rows, the key use and
// the upsert never interleave with another save), loads on a reader. The
// vault keeps no key in memory between calls: every load and save reads and
// unwraps the key file anew (reached only through an httpd::Root on the
// database's folder), and wipes every buffer that held a key, a wrapped key,
// a token or a plaintext (OPENSSL_cleanse). A sealed token is a version
// byte, a random nonce, the AES-256-GCM ciphertext and its tag, with the
// row's scope as additional data.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sqlitestore/context.h"
#include "store/ifood_oauth_store.h"

namespace corvanel::store::sqlite {

// The name of the local key file, beside the database file.
inline constexpr const char* kIFoodOAuthKeyFile = "ifood-oauth.key";

// The four key columns of a row: who a sealed token belongs to.
struct IFoodOAuthScope {
  std::int64_t establishment = 0;
  std::string merchant;  // lower-case UUID
  std::string profile;
  std::string clientHash;  // 32 bytes: SHA-256 of the client id
};

class IFoodRefreshTokens final : public store::RefreshTokenStore {
 public:
  IFoodRefreshTokens(Context& ctx, IFoodOAuthScope scope, std::string keyDir, const platform::KeyWrapper& wrapper);

  std::string LoadRefreshToken() override;
  void SaveRefreshToken(const std::string& token) override;

 private:
  class Cipher;
  // The cipher under the local key; with `create`, a missing key file is
  // created (only when the table is empty).
  Cipher oauthCipher(bool create) const;

  Context& ctx_;
  IFoodOAuthScope scope_;
  std::string keyDir_;  // absolute folder of the database file
  const platform::KeyWrapper& wrapper_;
};

class IFoodOAuthArea : public store::IFoodOAuthStore {
 public:
  explicit IFoodOAuthArea(Context& ctx) : ctx_(ctx) {}

  std::unique_ptr<store::RefreshTokenStore> IFoodRefreshTokens(std::int64_t establishmentID,
                                                               std::string_view merchantID, std::string_view profile,
                                                               std::string_view clientID,
                                                               const std::string& databasePath,
                                                               const platform::KeyWrapper* wrapper) override;

 private:
  Context& ctx_;
};

}  // namespace corvanel::store::sqlite
