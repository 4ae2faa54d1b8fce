#include "webhooks/signature.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

#include "codec/base64.h"

namespace corvanel::webhooks {

std::string Sign(std::string_view secret, std::string_view messageID, std::int64_t timestamp, std::string_view body) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  if (!mac) throw std::runtime_error("webhook signature: HMAC unavailable");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                               OSSL_PARAM_construct_end()};
  const std::string stamp = std::to_string(timestamp);
  auto update = [&](std::string_view part) {
    return EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
  };
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // An empty key is passed as a one-byte buffer of length 0: OpenSSL refuses a null key pointer.
  const unsigned char none = 0;
  const auto* key = secret.empty() ? &none : reinterpret_cast<const unsigned char*>(secret.data());
  if (!ctx || EVP_MAC_init(ctx.get(), key, secret.size(), params) != 1 || !update(messageID) || !update(".") ||
      !update(stamp) || !update(".") || !update(body) || EVP_MAC_final(ctx.get(), digest, &len, sizeof digest) != 1) {
    throw std::runtime_error("webhook signature: HMAC failed");
  }
  return "v1," + codec::EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), len),
                                    codec::Base64Alphabet::Standard, codec::Base64Padding::With);
}

}  // namespace corvanel::webhooks
