#include "push/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "push/error.h"

namespace corvanel::push::p256 {

namespace {

constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kPointSize = 65;

// The OpenSSL error queue as text, emptied.
std::string OpenSSLText(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

[[noreturn]] void Fail(const char* what) { throw Error(OpenSSLText(what)); }

template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BN = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using BNCtx = std::unique_ptr<BN_CTX, Free<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Free<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Free<EC_POINT, EC_POINT_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;
using KDF = std::unique_ptr<EVP_KDF, Free<EVP_KDF, EVP_KDF_free>>;
using KDFCtx = std::unique_ptr<EVP_KDF_CTX, Free<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Group NewGroup() {
  Group g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!g) Fail("P-256 group");
  return g;
}

// A key built from parameters: the group name, a public point and, when
// given, the private scalar.
Key FromData(std::string_view point, const BIGNUM* priv) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      (priv != nullptr && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv))) {
    Fail("P-256 key parameters");
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  return Key(raw);
}

}  // namespace

Key Generate() {
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) Fail("generate P-256 key");
  return k;
}

Key FromPrivate(std::string_view d) {
  Group group = NewGroup();
  BN scalar(BN_bin2bn(U(d), static_cast<int>(d.size()), nullptr));
  if (!scalar) Fail("P-256 scalar");
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    throw Error("invalid VAPID scalar");
  }
  BNCtx bnctx(BN_CTX_new());
  Point pub(EC_POINT_new(group.get()));
  if (!bnctx || !pub || !EC_POINT_mul(group.get(), pub.get(), scalar.get(), nullptr, nullptr, bnctx.get())) {
    Fail("P-256 public point");
  }
  std::string point(kPointSize, '\0');
  if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(point.data()), point.size(), bnctx.get()) != kPointSize) {
    Fail("P-256 public point");
  }
  Key k = FromData(point, scalar.get());
  if (!k) Fail("P-256 private key");
  return k;
}

Key FromPublic(std::string_view point) {
  // Only the uncompressed form is accepted; OpenSSL checks that the point
  // lies on the curve and is not the point at infinity.
  if (point.size() != kPointSize || point[0] != 0x04) throw Error("invalid P-256 public key");
  Key k = FromData(point, nullptr);
  if (!k) {
    ERR_clear_error();
    throw Error("invalid P-256 public key");
  }
  return k;
}

std::string PrivateBytes(EVP_PKEY* key) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) <= 0) Fail("P-256 private scalar");
  BN d(raw);
  std::string out(kScalarSize, '\0');
  if (BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(out.data()), kScalarSize) != kScalarSize) {
    Fail("P-256 private scalar");
  }
  return out;
}

std::string PublicBytes(EVP_PKEY* key) {
  std::string out(kPointSize, '\0');
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(out.data()), out.size(), &len) <= 0 ||
      len != kPointSize) {
    Fail("P-256 public point");
  }
  return out;
}

std::string SharedSecret(EVP_PKEY* priv, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0) {
    Fail("P-256 key agreement");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0) {
    Fail("P-256 key agreement");
  }
  out.resize(len);
  return out;
}

std::string SignES256(EVP_PKEY* priv, std::string_view message) {
  MDCtx md(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, priv, nullptr) <= 0 ||
      EVP_DigestSign(md.get(), nullptr, &len, U(message), message.size()) <= 0) {
    Fail("ES256 signature");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, U(message), message.size()) <= 0) {
    Fail("ES256 signature");
  }
  const unsigned char* p = U(der);
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) Fail("ES256 signature");
  std::string out(2 * kScalarSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, kScalarSize) != kScalarSize ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + kScalarSize, kScalarSize) != kScalarSize) {
    Fail("ES256 signature");
  }
  return out;
}

std::string HKDF(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length) {
  KDF kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) Fail("HKDF");
  KDFCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) Fail("HKDF");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) <= 0) Fail("HKDF");
  return out;
}

std::string SealAES128GCM(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::string out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || key.size() != 16 || nonce.size() != 12 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
    Fail("AES-128-GCM");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plaintext.size()) != 1) {
    Fail("AES-128-GCM");
  }
  return out;
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) Fail("random bytes");
  return out;
}

}  // namespace corvanel::push::p256
