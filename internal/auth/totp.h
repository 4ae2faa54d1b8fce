#pragma once
// The stateless building blocks of two-step verification: time-based codes
// after RFC 6238 (HMAC-SHA-1, 6 digits, 30-second steps), the single-use
// recovery codes, and TOTPCipher, which seals secrets at rest with AES-256-GCM
// under the local key file "totp.key". Nothing here reads the database or the
// clock: callers pass the time and the key file's path.
//
// Byte strings (secrets, keys, plain texts) are held in std::string.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_store.h"

namespace corvanel::auth {

// ---- Time-based codes ----

// A new 20-byte secret from the cryptographic random source. Throws
// "gerar segredo: …" when the source fails.
std::string NewTOTPSecret();

// The HOTP code (RFC 4226) of `counter` under `secret`: `digits` decimal
// digits, zero-padded on the left.
std::string hotp(std::string_view secret, std::uint64_t counter, int digits);

// Checks a 6-digit `code` against the steps around `now` (the step after,
// the step itself, the step before; all three are always computed and
// compared in constant time). A step counts only when it matches and is
// greater than `lastStep`, so an accepted code is never accepted again.
// Returns the smallest counting step, or nothing: also for a code that is
// not exactly 6 ASCII digits, an empty secret or a time in the first 30
// seconds of the epoch or before.
std::optional<std::int64_t> VerifyTOTP(std::string_view secret, std::string_view code, store::Time now,
                                       std::int64_t lastStep);

// The secret's base32 text (RFC 4648 alphabet, upper case, no padding) cut
// into groups of 4 characters joined by single spaces.
std::string TOTPSecretGroups(std::string_view secret);

// The key URI that authenticator apps read from a QR code:
// "otpauth://totp/<issuer>:<account>?secret=…&issuer=…&algorithm=SHA1&digits=6&period=30".
// Colons in issuer and account become spaces, both are trimmed and then
// percent-encoded (letters, digits and - . _ ~ stay).
std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret);

// Base32 with the RFC 4648 alphabet, upper case and without padding.
std::string EncodeBase32(std::string_view bytes);
// The bytes of an unpadded upper-case base32 text; nothing when the text
// holds another character or has a length no encoding produces.
std::optional<std::string> DecodeBase32(std::string_view text);

// ---- Sealing ----

// The purpose labels of sealed texts: the stored secret of a user, and the
// enrolment blob that carries a secret not yet confirmed. A text opens only
// under the label it was sealed with.
std::string TOTPSecretLabel(std::int64_t userID);
std::string TOTPSetupLabel(std::int64_t userID);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. Holds only the key;
// one value may be used by many threads at once.
class TOTPCipher {
 public:
  // "v1:" and unpadded standard base64 of nonce, ciphertext and tag, with
  // `label` as additional authenticated data. A fresh random nonce per call.
  std::string Seal(std::string_view plain, std::string_view label) const;

  // The plain bytes of a sealed text. Any fault (prefix, base64, length, tag,
  // label, key) throws the one error "segredo da verificação em duas etapas
  // ilegível".
  std::string Open(std::string_view sealed, std::string_view label) const;

 private:
  friend TOTPCipher newTOTPCipher(std::string_view key);
  explicit TOTPCipher(std::string key) : key_(std::move(key)) {}

  std::string key_;  // 32 bytes
};

// The cipher of a 32-byte key; throws std::invalid_argument for another size.
TOTPCipher newTOTPCipher(std::string_view key);

// The cipher of the key file at `path`: 64 hexadecimal digits (white space
// around them is ignored). A file that does not hold exactly 32 bytes of
// hexadecimal throws "totp.key inválido"; a missing file throws "chave local
// da verificação em duas etapas ausente" unless `create` is set, in which
// case a new random key is written with exclusive creation (mode 0600, its
// folder made with mode 0700 when missing) and flushed to disk; when another
// process created the file first, that file is read instead. A file left
// half-written by a failure is deleted. Other system errors throw
// std::system_error.
TOTPCipher LoadTOTPCipher(const std::string& path, bool create);

// ---- Recovery codes ----

// `count` codes in their shown form "XXXXX-XXXXX" over the alphabet
// "ABCDEFGHJKLMNPQRSTUVWXYZ23456789". Throws "gerar códigos de recuperação:
// …" when the random source fails.
std::vector<std::string> NewRecoveryCodes(int count);

// The 10 alphabet characters of a typed code, upper-cased, with hyphens,
// spaces and tabs skipped; nothing for any other character or another count.
std::optional<std::string> NormalizeRecoveryCode(std::string_view typed);

// bcrypt ("$2a$") of a normalised code at `cost`. Throws "hash do código de
// recuperação: …". Check a typed code with CheckPassword (auth/auth.h) of its
// normalised form.
std::string HashRecoveryCode(std::string_view normalized, int cost);

}  // namespace corvanel::auth
