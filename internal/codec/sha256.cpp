/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call or through a context that is
 * initialised on construction, fed by Update and finished by Sum. OpenSSL return codes other than
 * 1 become exceptions.
 */
#include "codec/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "codec/hex.h"

namespace corvanel::codec {

// Owns the OpenSSL context, so it is also freed when the constructor throws after allocating it.
struct Sha256Stream::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256: init failed");
  }
}

// Defined here because unique_ptr needs the complete Ctx to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) throw std::runtime_error("sha256: update failed");
}

std::string Sha256Stream::Sum() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, sum, &len) != 1) throw std::runtime_error("sha256: final failed");
  return std::string(reinterpret_cast<const char*>(sum), len);
}

// Goes through Sum and so finishes the context: call one of the two, once.
std::string Sha256Stream::HexSum() { return EncodeHex(Sum()); }

std::string Sha256(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256: digest failed");
  }
  return std::string(reinterpret_cast<const char*>(sum), len);
}

std::string Sha256Hex(std::string_view data) { return EncodeHex(Sha256(data)); }

}  // namespace corvanel::codec
