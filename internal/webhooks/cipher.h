#pragma once
// Sealing of endpoint signing secrets. The database holds only a sealed text
// made with AES-256-GCM under a local key kept in the file "webhooks.key"
// beside the database; whoever copies the database without that file cannot
// read the secrets.
//
// Key file: 64 lower-case hexadecimal characters (the 32 key bytes) and a line
// feed, mode 0600, created once from the cryptographic random source and
// never written again.
//
// Sealed text: "v1:" followed by the unpadded standard Base64 of nonce (12
// bytes) ‖ ciphertext ‖ tag (16 bytes); 83 characters for a 32-byte secret.
// The associated data binds it to one establishment, so a sealed secret opens
// only for the establishment it was sealed for.
//
// Nothing here logs; callers decide what to tell.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvanel::webhooks {

// The name of the key file in the database's folder.
inline constexpr std::string_view KeyFileName = "webhooks.key";

// The key file does not exist and was not to be created: "chave local dos
// webhooks ausente". Callers test for this type.
class KeyMissing : public std::runtime_error {
 public:
  KeyMissing() : std::runtime_error("chave local dos webhooks ausente") {}
};

// The key file exists but does not hold 32 bytes of hexadecimal:
// "webhooks.key inválido". The file is left as it is.
class KeyInvalid : public std::runtime_error {
 public:
  KeyInvalid() : std::runtime_error(std::string(KeyFileName) + " inválido") {}
};

// A sealed text that this key and establishment cannot open (wrong key,
// other establishment, altered or malformed text): "segredo de webhook
// ilegível", with no further detail.
class Unreadable : public std::runtime_error {
 public:
  Unreadable() : std::runtime_error("segredo de webhook ilegível") {}
};

// One AES-256-GCM key. Immutable after construction, so one Cipher may be
// shared by any number of threads without locking.
class Cipher {
 public:
  static constexpr std::size_t KeySize = 32;
  static constexpr std::size_t NonceSize = 12;
  static constexpr std::size_t TagSize = 16;

  // A cipher with exactly KeySize key bytes; std::invalid_argument otherwise.
  explicit Cipher(std::string_view key);
  ~Cipher();
  Cipher(const Cipher&) = default;
  Cipher& operator=(const Cipher&) = default;

  // Seals `secret` for the establishment with a fresh random nonce, so two
  // seals of one secret differ. Throws std::runtime_error when the random
  // source or the cipher fails.
  std::string Seal(std::string_view secret, std::int64_t establishmentID) const;

  // The secret that Seal sealed for this establishment; Unreadable for
  // anything else.
  std::string Open(std::string_view sealed, std::int64_t establishmentID) const;

 private:
  std::array<unsigned char, KeySize> key_;
};

// Loads the key file at `path`. When it does not exist: with `create`, makes
// it (missing folders with mode 0700, the file with mode 0600 and a new
// random key, written completely before it appears under its name, never
// replacing a file that another caller made meanwhile) and returns its
// cipher; without `create`, throws KeyMissing. Surrounding white space and
// either letter case are accepted when reading; any other content is
// KeyInvalid. Failures to read or create the file are std::system_error with
// the system's reason.
Cipher LoadCipher(const std::string& path, bool create);

}  // namespace corvanel::webhooks
