#include "push/encrypt.h"

#include <cstdint>

#include "push/base64url.h"
#include "push/error.h"
#include "push/p256.h"

namespace corvanel::push {

namespace {

constexpr std::size_t kSecretSize = 16;
constexpr std::size_t kSaltSize = 16;
constexpr std::uint32_t kRecordSize = 4096;

using namespace std::string_literals;
using namespace std::string_view_literals;

}  // namespace

std::string Derive(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length) {
  return p256::HKDF(secret, salt, info, length);
}

std::string EncryptWith(std::string_view payload, std::string_view browserKey, std::string_view authSecret,
                        std::string_view salt, std::string_view ephemeralPrivate) {
  if (authSecret.size() != kSecretSize || salt.size() != kSaltSize || payload.size() > kMaxPayload) {
    throw Error("invalid push material or payload size");
  }
  const p256::Key browser = p256::FromPublic(browserKey);
  if (ephemeralPrivate.size() != 32) throw Error("invalid push material or payload size");
  const p256::Key ephemeral = p256::FromPrivate(ephemeralPrivate);
  const std::string serverKey = p256::PublicBytes(ephemeral.get());
  const std::string shared = p256::SharedSecret(ephemeral.get(), browser.get());

  std::string keyInfo = "WebPush: info\0"s;
  keyInfo.append(browserKey);
  keyInfo += serverKey;
  const std::string ikm = Derive(shared, authSecret, keyInfo, 32);
  const std::string contentKey = Derive(ikm, salt, "Content-Encoding: aes128gcm\0"sv, 16);
  const std::string nonce = Derive(ikm, salt, "Content-Encoding: nonce\0"sv, 12);

  std::string plaintext(payload);
  plaintext.push_back('\x02');  // delimiter of the last (and only) record, no padding

  std::string body(salt);
  body.push_back(static_cast<char>(kRecordSize >> 24));
  body.push_back(static_cast<char>((kRecordSize >> 16) & 0xff));
  body.push_back(static_cast<char>((kRecordSize >> 8) & 0xff));
  body.push_back(static_cast<char>(kRecordSize & 0xff));
  body.push_back(static_cast<char>(serverKey.size()));
  body += serverKey;
  body += p256::SealAES128GCM(contentKey, nonce, plaintext);
  return body;
}

std::string Encrypt(std::string_view payload, std::string_view browserKey, std::string_view authSecret) {
  const p256::Key ephemeral = p256::Generate();
  return EncryptWith(payload, browserKey, authSecret, p256::RandomBytes(kSaltSize),
                     p256::PrivateBytes(ephemeral.get()));
}

bool ValidSubscriptionKeys(std::string_view p256dh, std::string_view auth) {
  try {
    if (DecodeBase64URL(auth).size() != kSecretSize) return false;
    p256::FromPublic(DecodeBase64URL(p256dh));
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace corvanel::push
