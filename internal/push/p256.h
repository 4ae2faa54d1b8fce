#pragma once
// P-256 keys over OpenSSL for the push package's own use: keys from raw
// scalars and points, ECDH, ECDSA with raw r||s signatures, HKDF-SHA-256 and
// AES-128-GCM. Only push's .cpp files include this header.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace corvanel::push::p256 {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A new key pair from the cryptographic random source.
Key Generate();

// The key whose private scalar is the 32 big-endian bytes `d`, with its
// public point computed. Throws Error "invalid VAPID scalar" unless
// 0 < d < the group order; the caller checks the length.
Key FromPrivate(std::string_view d);

// The public key of an uncompressed point (0x04 || X || Y, 65 bytes) that
// lies on the curve. Throws Error "invalid P-256 public key" otherwise.
Key FromPublic(std::string_view point);

// The private scalar as 32 big-endian bytes, left-padded with zeros.
std::string PrivateBytes(EVP_PKEY* key);

// The public point, uncompressed (65 bytes).
std::string PublicBytes(EVP_PKEY* key);

// ECDH shared secret (the X coordinate, 32 bytes).
std::string SharedSecret(EVP_PKEY* priv, EVP_PKEY* peer);

// ECDSA over the SHA-256 digest of `message` with a random nonce; r and s as
// 32 bytes each, concatenated.
std::string SignES256(EVP_PKEY* priv, std::string_view message);

// HKDF-SHA-256: extract with `salt`, expand with `info` to `length` bytes.
std::string HKDF(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length);

// AES-128-GCM without additional data: ciphertext followed by the 16-byte tag.
std::string SealAES128GCM(std::string_view key, std::string_view nonce, std::string_view plaintext);

// `n` bytes from the cryptographic random source.
std::string RandomBytes(std::size_t n);

}  // namespace corvanel::push::p256
