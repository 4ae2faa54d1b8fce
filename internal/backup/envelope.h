#pragma once
// The passphrase envelope that protects a backup before it leaves the
// machine. Version 2, the one written, is a 24-byte header ("ZEV2", a 16-byte
// random salt, the chunk size 1048576 as a big-endian 32-bit integer)
// followed by one record per 1 MiB chunk of plaintext:
//   length (4, big-endian) | final flag (1) | nonce (12) | ciphertext + tag (length + 16)
// sealed with AES-256-GCM under a key derived by PBKDF2-HMAC-SHA-256 (600000
// iterations) from the passphrase and the salt. The nonce is an 8-byte random
// prefix, the same in every record, followed by the record's index; the
// additional data is the header followed by the record's first 5 bytes. The
// last record has the flag 1 and fewer than 1048576 bytes (possibly none).
// Version 1 ("ZEV1", salt, 12-byte nonce, one sealed body) is only read.
//
// Both functions are stateless and may run at the same time on different
// streams; memory stays at about two chunks whatever the size (version 1
// is read whole). The caller owns and closes the streams.

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace corvanel::backup {

// A malformed, altered or wrongly keyed envelope. The text is one of:
// "arquivo truncado: <read error>", "senha ou arquivo inválido: <cipher error>",
// "envelope Corvanel inválido", "tamanho de bloco inválido", "bloco inválido",
// "sequência de blocos inválida", "dados após o bloco final",
// "envelope ZEV1 inválido", "backup excede o limite de blocos".
class EnvelopeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The input ended inside a field: "EOF" when nothing of it was read,
// "unexpected EOF" when only part of it was.
class EndOfInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads `in` to its end and writes one version 2 envelope of it to `out`.
// Throws EnvelopeError, std::system_error (random source, write failure) or
// whatever reading `in`'s buffer throws, unchanged; on a failure `out` may
// hold a partial envelope, which the caller deletes.
void Encrypt(std::istream& in, std::ostream& out, const std::string& passphrase);

// Reads one envelope of either version from `in` and writes its plaintext
// to `out`. Each version 2 chunk is written as soon as it has been
// authenticated, so after a failure further on (a truncated or altered
// envelope) `out` holds a prefix of the plaintext, which the caller must
// discard. Throws EnvelopeError, EndOfInput, std::system_error for a write
// failure, or whatever reading `in`'s buffer throws, unchanged.
void Decrypt(std::istream& in, std::ostream& out, const std::string& passphrase);

// The derivation of an envelope's 32-byte key from the passphrase and the
// 16-byte salt.
using KeyFunc = std::function<std::array<std::uint8_t, 32>(const std::string& passphrase, const std::uint8_t* salt)>;

// PBKDF2-HMAC-SHA-256 over the passphrase's bytes exactly as given (no
// trimming or normalisation), 600000 iterations: the derivation of every
// envelope. Throws std::runtime_error when OpenSSL fails.
std::array<std::uint8_t, 32> ProductionKey(const std::string& passphrase, const std::uint8_t* salt);

// Encrypt and Decrypt with another key derivation, so that tests can run
// the same code without the production derivation's cost.
void EncryptWith(std::istream& in, std::ostream& out, const std::string& passphrase, const KeyFunc& key);
void DecryptWith(std::istream& in, std::ostream& out, const std::string& passphrase, const KeyFunc& key);

}  // namespace corvanel::backup
