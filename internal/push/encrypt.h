#pragma once
// Message encryption for web push: the "aes128gcm" content encoding of
// RFC 8188 with the key derivation of RFC 8291, in one record.
//
// Body layout: salt (16) | record size 4096 (4, big-endian) | key id length
// 65 (1) | the server's ephemeral public key (65) | AES-128-GCM ciphertext of
// the payload and the delimiter 0x02, then the 16-byte tag.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanel::push {

// The largest payload that keeps the body within 4096 bytes.
inline constexpr std::size_t kMaxPayload = 3993;

// Encrypts `payload` for the browser whose P-256 public key (uncompressed,
// 65 bytes) and authentication secret (16 bytes) are given, with a fresh
// ephemeral key and salt. Throws Error "invalid push material or payload
// size" for a wrong secret length or a payload over kMaxPayload, and
// "invalid P-256 public key" for a key that is not a point of the curve.
std::string Encrypt(std::string_view payload, std::string_view browserKey, std::string_view authSecret);

// The deterministic core of Encrypt: the same with a chosen 16-byte salt
// and ephemeral private scalar (32 bytes, big-endian).
std::string EncryptWith(std::string_view payload, std::string_view browserKey, std::string_view authSecret,
                        std::string_view salt, std::string_view ephemeralPrivate);

// HKDF-SHA-256 (extract with `salt`, expand with `info`) to `length` bytes.
std::string Derive(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length);

// Whether a browser subscription's keys are usable: `p256dh` decodes from
// unpadded base64url to an uncompressed point of P-256 and `auth` to exactly
// 16 bytes.
bool ValidSubscriptionKeys(std::string_view p256dh, std::string_view auth);

}  // namespace corvanel::push
