#include "push/encrypt.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "codec/hex.h"
#include "push/base64url.h"
#include "push/error.h"
#include "push/p256.h"

namespace corvanel::push {
namespace {

using namespace std::string_literals;

// RFC 8291 section 5.
const std::string kPlaintext = "When I grow up, I want to be a watermelon";
const std::string kServerPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
const std::string kBrowserPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
const std::string kBrowserPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
const std::string kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
const std::string kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
const std::string kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27ml"
    "mlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPT"
    "pK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

std::string D(const std::string& s) { return DecodeBase64URL(s); }

// The browser's side: opens a body with the browser's private key.
std::string Decrypt(const std::string& body, const std::string& browserPrivate, const std::string& auth) {
  const std::string salt = body.substr(0, 16);
  EXPECT_EQ(body.substr(16, 5), "\x00\x00\x10\x00\x41"s);
  const std::string serverKey = body.substr(21, 65);
  const std::string sealed = body.substr(86);
  const p256::Key browser = p256::FromPrivate(browserPrivate);
  const std::string shared = p256::SharedSecret(browser.get(), p256::FromPublic(serverKey).get());
  const std::string ikm = Derive(shared, auth, "WebPush: info\0"s + p256::PublicBytes(browser.get()) + serverKey, 32);
  const std::string key = Derive(ikm, salt, "Content-Encoding: aes128gcm\0"s, 16);
  const std::string nonce = Derive(ikm, salt, "Content-Encoding: nonce\0"s, 12);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(sealed.size() - 16, '\0');
  int len = 0, tail = 0;
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, u(key), u(nonce));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, u(sealed),
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(sealed.data() + plain.size()));
  const int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return "<tag mismatch>";
  if (plain.empty() || plain.back() != '\x02') return "<no delimiter>";
  plain.pop_back();
  return plain;
}

TEST(Encrypt, RFC8291Vector) {
  const std::string body = EncryptWith(kPlaintext, D(kBrowserPublic), D(kAuth), D(kSalt), D(kServerPrivate));
  EXPECT_EQ(EncodeBase64URL(body), kBody);
}

TEST(Encrypt, FreshKeyAndSaltEveryMessage) {
  const std::string a = Encrypt(kPlaintext, D(kBrowserPublic), D(kAuth));
  const std::string b = Encrypt(kPlaintext, D(kBrowserPublic), D(kAuth));
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
  EXPECT_NE(a.substr(21, 65), b.substr(21, 65));
  EXPECT_EQ(Decrypt(a, D(kBrowserPrivate), D(kAuth)), kPlaintext);
  EXPECT_EQ(Decrypt(b, D(kBrowserPrivate), D(kAuth)), kPlaintext);
}

TEST(Encrypt, Limits) {
  const std::string key = D(kBrowserPublic);
  const std::string largest(kMaxPayload, 'x');
  const std::string body = Encrypt(largest, key, D(kAuth));
  EXPECT_EQ(body.size(), 4096u);
  EXPECT_EQ(Decrypt(body, D(kBrowserPrivate), D(kAuth)), largest);

  struct Case {
    const char* name;
    std::string payload, auth;
  };
  const Case cases[] = {
      {"payload of 3994 bytes", std::string(kMaxPayload + 1, 'x'), D(kAuth)},
      {"secret of 15 bytes", "oi", D(kAuth).substr(1)},
      {"secret of 17 bytes", "oi", D(kAuth) + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Encrypt(c.payload, key, c.auth);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid push material or payload size");
    }
  }
}

TEST(Encrypt, RefusesKeysOffTheCurve) {
  std::string offCurve = D(kBrowserPublic);
  offCurve[40] ^= 1;
  std::string compressed = D(kBrowserPublic).substr(0, 33);
  compressed[0] = 0x02;
  const std::string infinity(65, '\0');
  for (const std::string& key : {offCurve, compressed, infinity, std::string()}) {
    EXPECT_THROW(Encrypt("oi", key, D(kAuth)), Error);
  }

  EXPECT_TRUE(ValidSubscriptionKeys(kBrowserPublic, kAuth));
  EXPECT_FALSE(ValidSubscriptionKeys(EncodeBase64URL(offCurve), kAuth));
  EXPECT_FALSE(ValidSubscriptionKeys(kBrowserPublic + "=", kAuth));
  EXPECT_FALSE(ValidSubscriptionKeys(kBrowserPublic, kAuth.substr(0, 20)));
  EXPECT_FALSE(ValidSubscriptionKeys(kBrowserPublic, "BTBZMqHH6r4Tts7J/aSIgg"));
}

TEST(Derive, RFC5869Case1) {
  const std::string ikm(22, '\x0b');
  const std::string salt = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"s;
  const std::string info = "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9";
  const std::string okm = Derive(ikm, salt, info, 42);
  EXPECT_EQ(codec::EncodeHex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Base64URL, RoundTripAndStrictAlphabet) {
  for (const std::string& s : {""s, "f"s, "fo"s, "foo"s, "\xff\xfe\x00\x3e"s}) {
    EXPECT_EQ(DecodeBase64URL(EncodeBase64URL(s)), s);
  }
  EXPECT_EQ(EncodeBase64URL("\xfb\xff"), "-_8");
  EXPECT_THROW(DecodeBase64URL("ab=="), Error);
  EXPECT_THROW(DecodeBase64URL("a+b/"), Error);
  EXPECT_THROW(DecodeBase64URL("abcde"), Error);
}

}  // namespace
}  // namespace corvanel::push
