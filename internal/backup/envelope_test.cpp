#include "backup/envelope.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <sstream>
#include <streambuf>

#include <gtest/gtest.h>

namespace corvanel::backup {
namespace {

constexpr std::size_t kChunk = 1048576;
const std::string kPass = "senha do backup 123";

// A plaintext with a different byte at every position of a chunk.
std::string Plain(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
  return s;
}

// The production derivation's shape at one iteration, so that most cases
// skip its cost; the layout test checks the production derivation itself.
std::array<std::uint8_t, 32> CheapKey(const std::string& pass, const std::uint8_t* salt) {
  std::array<std::uint8_t, 32> key{};
  PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, 16, 1, EVP_sha256(), 32, key.data());
  return key;
}

std::string Seal(const std::string& plain, const std::string& pass = kPass) {
  std::istringstream in(plain);
  std::ostringstream out;
  EncryptWith(in, out, pass, CheapKey);
  return out.str();
}

// What decrypting wrote, and the text of what it threw ("" for success).
struct Opened {
  std::string plain;
  std::string error;
};

Opened Open(const std::string& envelope, const std::string& pass = kPass, const KeyFunc& key = CheapKey) {
  std::istringstream in(envelope);
  std::ostringstream out;
  Opened r;
  try {
    DecryptWith(in, out, pass, key);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  r.plain = out.str();
  return r;
}

std::uint32_t U32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(s[at + i])}; };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

const auto* U8(const std::string& s, std::size_t at = 0) { return reinterpret_cast<const unsigned char*>(s.data() + at); }

// The key and AES-256-GCM written here from OpenSSL's primitives, apart
// from the package, to check the byte layout and to build version 1 files.
std::string Key(const std::string& pass, const std::string& salt, int iterations) {
  std::string key(32, '\0');
  PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), U8(salt), 16, iterations, EVP_sha256(), 32,
                    reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

std::string GcmSeal(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, U8(key), U8(nonce));
  EVP_EncryptUpdate(c, nullptr, &len, U8(aad), static_cast<int>(aad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(c, o, &len, U8(plain), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, o + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Opens sealed bytes; nullopt-like "!" prefix when authentication fails.
std::string GcmOpen(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& sealed) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::size_t n = sealed.size() - 16;
  std::string out(n, '\0');
  std::string tag = sealed.substr(n);
  int len = 0;
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, U8(key), U8(nonce));
  EVP_DecryptUpdate(c, nullptr, &len, U8(aad), static_cast<int>(aad.size()));
  if (n > 0) EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, U8(sealed), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  bool ok = EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &len) > 0;
  EVP_CIPHER_CTX_free(c);
  return ok ? out : "!auth";
}

std::string LegacyEnvelope(const std::string& plain, const std::string& pass) {
  std::string head = "ZEV1" + std::string(16, 's') + std::string(12, 'n');
  return head + GcmSeal(Key(pass, head.substr(4, 16), 1), head.substr(20, 12), head, plain);
}

TEST(Envelope, RoundTripsAtChunkBoundaries) {
  struct Case {
    std::size_t size;
    std::size_t records;
  };
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{kChunk, 2}, Case{kChunk + 1, 2}}) {
    std::string plain = Plain(c.size);
    std::string env = Seal(plain);
    ASSERT_EQ(env.size(), 24 + 33 * c.records + c.size) << c.size;
    Opened back = Open(env);
    EXPECT_EQ(back.error, "") << c.size;
    EXPECT_TRUE(back.plain == plain) << c.size;
  }
}

TEST(Envelope, BytesFollowTheVersion2Layout) {
  std::string plain = Plain(kChunk + 1);
  std::istringstream in(plain);
  std::ostringstream sealed;
  Encrypt(in, sealed, kPass);
  std::string env = sealed.str();
  std::string header = env.substr(0, 24);
  EXPECT_EQ(header.substr(0, 4), "ZEV2");
  EXPECT_EQ(U32(env, 20), kChunk);

  std::string key = Key(kPass, header.substr(4, 16), 600000);
  std::size_t at = 24;
  for (std::size_t i = 0; i < 2; ++i) {
    std::uint32_t len = U32(env, at);
    EXPECT_EQ(len, i == 0 ? kChunk : 1u);
    EXPECT_EQ(env[at + 4], i == 0 ? 0 : 1);
    std::string nonce = env.substr(at + 5, 12);
    EXPECT_EQ(nonce.substr(0, 8), env.substr(24 + 5, 8)) << "one prefix per envelope";
    EXPECT_EQ(U32(nonce, 8), i);
    std::string opened = GcmOpen(key, nonce, header + env.substr(at, 5), env.substr(at + 17, len + 16));
    EXPECT_TRUE(opened == plain.substr(i * kChunk, len)) << "record " << i;
    at += 17 + len + 16;
  }
  EXPECT_EQ(at, env.size());
  // The decrypt action holds it as this type.
  const std::function<void(std::istream&, std::ostream&, const std::string&)> decrypt = Decrypt;
  std::istringstream envIn(env);
  std::ostringstream back;
  decrypt(envIn, back, kPass);
  EXPECT_TRUE(back.str() == plain);

  std::string again = Seal(plain);
  EXPECT_NE(again.substr(4, 20), header.substr(4, 20));  // new salt
  EXPECT_NE(again.substr(29, 8), env.substr(29, 8));     // new nonce prefix
}

TEST(Envelope, RefusesAlteredOrMisassembledEnvelopes) {
  const std::string plain = Plain(kChunk + 1);
  const std::string env = Seal(plain);
  const std::size_t second = 24 + 17 + kChunk + 16;  // where record 1 starts
  const std::string authFailed = "senha ou arquivo inválido: cipher: message authentication failed";
  auto flip = [&](std::size_t at) {
    std::string e = env;
    e[at] = static_cast<char>(e[at] ^ 0x01);
    return e;
  };
  struct Case {
    const char* name;
    std::string envelope;
    std::string error;
    std::size_t written;  // plaintext bytes let out before the failure
  };
  const Case cases[] = {
      {"magic", flip(0), "envelope Corvanel inválido", 0},
      {"salt", flip(10), authFailed, 0},
      {"chunk size", flip(22), "tamanho de bloco inválido", 0},
      {"first ciphertext", flip(24 + 17 + 5), authFailed, 0},
      {"last tag", flip(env.size() - 1), authFailed, kChunk},
      {"final flag on a full record", flip(24 + 4), "bloco inválido", 0},
      {"length above a chunk", flip(second), "bloco inválido", kChunk},
      {"records exchanged", env.substr(0, 24) + env.substr(second) + env.substr(24, second - 24),
       "sequência de blocos inválida", 0},
      {"record repeated", env.substr(0, second) + env.substr(24), "sequência de blocos inválida", kChunk},
      {"nonce prefix", flip(second + 6), "sequência de blocos inválida", kChunk},
      {"cut at a record boundary", env.substr(0, second), "arquivo truncado: EOF", kChunk},
      {"cut after the header", env.substr(0, 24), "arquivo truncado: EOF", 0},
      {"cut inside a nonce", env.substr(0, second + 9), "unexpected EOF", kChunk},
      {"cut inside a ciphertext", env.substr(0, env.size() - 3), "unexpected EOF", kChunk},
      {"byte after the final record", env + "x", "dados após o bloco final", kChunk},
      {"three bytes", "ZEV", "unexpected EOF", 0},
      {"nothing", "", "EOF", 0},
  };
  for (const Case& c : cases) {
    Opened r = Open(c.envelope);
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.plain.size(), c.written) << c.name;
    EXPECT_TRUE(r.plain == plain.substr(0, r.plain.size())) << c.name;
  }
}

TEST(Envelope, WrongPassphraseFailsAtTheFirstRecordAndWritesNothing) {
  std::string env = Seal(Plain(kChunk + 1));
  Opened r = Open(env, kPass + " ");  // passphrases are used exactly, blanks included
  EXPECT_EQ(r.error, "senha ou arquivo inválido: cipher: message authentication failed");
  EXPECT_EQ(r.plain, "");
}

TEST(Envelope, TruncationKeepsTheReadErrorNested) {
  std::string env = Seal("abc");
  std::istringstream in(env.substr(0, 24));
  std::ostringstream out;
  try {
    DecryptWith(in, out, kPass, CheapKey);
    FAIL();
  } catch (const EnvelopeError& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), EndOfInput);
  }
}

TEST(Envelope, ReadsVersion1) {
  EXPECT_EQ(Open(LegacyEnvelope("", kPass)).plain, "");
  EXPECT_EQ(LegacyEnvelope("", kPass).size(), 48u);
  Opened r = Open(LegacyEnvelope("backup antigo", kPass));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.plain, "backup antigo");

  std::string altered = LegacyEnvelope("backup antigo", kPass);
  altered[25] ^= 0x40;
  EXPECT_EQ(Open(altered).error, "senha ou arquivo inválido: cipher: message authentication failed");
  EXPECT_EQ(Open(altered).plain, "");
  EXPECT_EQ(Open("ZEV1" + std::string(43, 'x')).error, "envelope ZEV1 inválido");
}

// A source whose reading fails, as a cancelled operation's does.
class FailingBuf : public std::streambuf {
 protected:
  int_type underflow() override { throw std::runtime_error("context canceled"); }
};

TEST(Envelope, EncryptPassesReadFailuresOnAndRefusesAFailedStream) {
  FailingBuf buf;
  std::istream in(&buf);
  std::ostringstream out;
  try {
    EncryptWith(in, out, kPass, CheapKey);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "context canceled");
  }

  std::istringstream closed("not read");
  closed.setstate(std::ios::failbit);  // like a file that could not be opened
  std::ostringstream none;
  EXPECT_THROW(EncryptWith(closed, none, kPass, CheapKey), std::system_error);
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace corvanel::backup
