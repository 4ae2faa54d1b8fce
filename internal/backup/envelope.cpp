#include "backup/envelope.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

namespace corvanel::backup {
namespace {

constexpr std::uint32_t kChunkSize = 1048576;
constexpr std::uint64_t kMaxIndex = 0xFFFFFFFFu;
constexpr int kIterations = 600000;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kPrefixSize = 8;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 24;                       // magic, salt, chunk size
constexpr std::size_t kRecordHeadSize = 5;                    // length, final flag
constexpr std::size_t kAadSize = kHeaderSize + kRecordHeadSize;
constexpr std::size_t kLegacyHeadSize = 32;                   // magic, salt, nonce
constexpr char kMagicV1[4] = {'Z', 'E', 'V', '1'};
constexpr char kMagicV2[4] = {'Z', 'E', 'V', '2'};
constexpr const char* kAuthFailed = "senha ou arquivo inválido: cipher: message authentication failed";

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, kKeySize>;

void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The salt and the nonces: from OpenSSL's cryptographic source.
void RandomBytes(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "read random source");
  }
}

// The input's buffer, read directly so that whatever it throws (a cancelled
// operation, for one) reaches the caller unchanged. A stream that already
// failed, such as a file that could not be opened, is refused rather than
// read as empty.
std::streambuf* Source(std::istream& in) {
  if (in.fail() || in.rdbuf() == nullptr) {
    throw std::system_error(EBADF, std::generic_category(), "read backup envelope input");
  }
  return in.rdbuf();
}

// Reads up to `n` bytes; fewer only when the input ends.
std::size_t ReadSome(std::streambuf* src, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::streamsize r = src->sgetn(reinterpret_cast<char*>(p + got), static_cast<std::streamsize>(n - got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Reads exactly `n` bytes or throws EndOfInput.
void ReadFull(std::streambuf* src, std::uint8_t* p, std::size_t n) {
  std::size_t got = ReadSome(src, p, n);
  if (got < n) throw EndOfInput(got == 0 ? "EOF" : "unexpected EOF");
}

void Write(std::ostream& out, const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  errno = 0;
  out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
  if (!out) throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), "write");
}

[[noreturn]] void ThrowOpenSSL(const char* step) {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(std::string(step) + ": " + text);
}

// AES-256-GCM under one key, with the standard 12-byte nonce and 16-byte tag.
class Gcm {
 public:
  explicit Gcm(Key&& key) : key_(key), ctx_(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
    OPENSSL_cleanse(key.data(), key.size());
    if (!ctx_) ThrowOpenSSL("cipher");
  }
  ~Gcm() { OPENSSL_cleanse(key_.data(), key_.size()); }
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  // Writes the `n` bytes of `in` sealed, followed by the tag, to `out`
  // (n + 16 bytes).
  void Seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadLen, const std::uint8_t* in,
            std::size_t n, std::uint8_t* out) {
    EVP_CIPHER_CTX* c = ctx_.get();
    int len = 0;
    if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
        EVP_EncryptUpdate(c, nullptr, &len, aad, static_cast<int>(aadLen)) != 1) {
      ThrowOpenSSL("seal");
    }
    std::size_t done = 0;
    while (done < n) {
      int part = static_cast<int>(std::min<std::size_t>(n - done, 1u << 30));
      if (EVP_EncryptUpdate(c, out + done, &len, in + done, part) != 1) ThrowOpenSSL("seal");
      done += static_cast<std::size_t>(len);
    }
    if (EVP_EncryptFinal_ex(c, out + done, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, out + n) != 1) {
      ThrowOpenSSL("seal");
    }
  }

  // Authenticates `sealed` (n bytes and the tag) and writes the n plaintext
  // bytes to `out`. False when authentication fails; `out` must then be
  // ignored.
  bool Open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadLen, const std::uint8_t* sealed,
            std::size_t n, std::uint8_t* out) {
    EVP_CIPHER_CTX* c = ctx_.get();
    int len = 0;
    if (EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
        EVP_DecryptUpdate(c, nullptr, &len, aad, static_cast<int>(aadLen)) != 1) {
      ThrowOpenSSL("open");
    }
    std::size_t done = 0;
    while (done < n) {
      int part = static_cast<int>(std::min<std::size_t>(n - done, 1u << 30));
      if (EVP_DecryptUpdate(c, out + done, &len, sealed + done, part) != 1) ThrowOpenSSL("open");
      done += static_cast<std::size_t>(len);
    }
    std::array<std::uint8_t, kTagSize> tag{};
    std::memcpy(tag.data(), sealed + n, kTagSize);
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) ThrowOpenSSL("open");
    bool ok = EVP_DecryptFinal_ex(c, out + done, &len) > 0;
    ERR_clear_error();
    return ok;
  }

 private:
  Key key_;  // wiped on destruction
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_{nullptr, &EVP_CIPHER_CTX_free};
};

// The cipher of one envelope: one key derivation, used for every chunk.
std::unique_ptr<Gcm> NewGCM(const KeyFunc& derive, const std::string& passphrase, const std::uint8_t* salt) {
  return std::make_unique<Gcm>(derive(passphrase, salt));
}

// Version 1: one sealed body after magic, salt and nonce, authenticated with
// those 32 bytes. Read and checked whole before anything is written.
void DecryptLegacy(const std::uint8_t* magic, std::streambuf* src, std::ostream& out, const std::string& passphrase,
                   const KeyFunc& derive) {
  Bytes all(magic, magic + 4);
  for (;;) {
    std::size_t at = all.size();
    all.resize(at + 65536);
    std::size_t n = ReadSome(src, all.data() + at, 65536);
    all.resize(at + n);
    if (n < 65536) break;
  }
  if (all.size() < kLegacyHeadSize + kTagSize) throw EnvelopeError("envelope ZEV1 inválido");
  auto gcm = NewGCM(derive, passphrase, all.data() + 4);
  std::size_t n = all.size() - kLegacyHeadSize - kTagSize;
  Bytes plain(n);
  if (!gcm->Open(all.data() + 20, all.data(), kLegacyHeadSize, all.data() + kLegacyHeadSize, n, plain.data())) {
    throw EnvelopeError(kAuthFailed);
  }
  Write(out, plain.data(), n);
}

}  // namespace

Key ProductionKey(const std::string& passphrase, const std::uint8_t* salt) {
  if (passphrase.size() > INT_MAX) throw std::length_error("derive key: passphrase too long");
  Key key{};
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, kSaltSize, kIterations,
                        EVP_sha256(), kKeySize, key.data()) != 1) {
    ThrowOpenSSL("derive key");
  }
  return key;
}

void Encrypt(std::istream& in, std::ostream& out, const std::string& passphrase) {
  EncryptWith(in, out, passphrase, ProductionKey);
}

void Decrypt(std::istream& in, std::ostream& out, const std::string& passphrase) {
  DecryptWith(in, out, passphrase, ProductionKey);
}

void EncryptWith(std::istream& in, std::ostream& out, const std::string& passphrase, const KeyFunc& derive) {
  std::streambuf* src = Source(in);

  std::array<std::uint8_t, kAadSize> aad{};  // the header, then each record's length and flag
  std::memcpy(aad.data(), kMagicV2, 4);
  RandomBytes(aad.data() + 4, kSaltSize);
  PutU32(aad.data() + 20, kChunkSize);
  auto gcm = NewGCM(derive, passphrase, aad.data() + 4);
  std::array<std::uint8_t, kNonceSize> nonce{};
  RandomBytes(nonce.data(), kPrefixSize);

  Write(out, aad.data(), kHeaderSize);
  Bytes plain(kChunkSize);
  Bytes sealed(kChunkSize + kTagSize);
  for (std::uint64_t i = 0;; ++i) {
    if (i > kMaxIndex) throw EnvelopeError("backup excede o limite de blocos");
    std::size_t n = ReadSome(src, plain.data(), kChunkSize);
    bool final = n < kChunkSize;
    PutU32(aad.data() + kHeaderSize, static_cast<std::uint32_t>(n));
    aad[kHeaderSize + 4] = final ? 1 : 0;
    PutU32(nonce.data() + kPrefixSize, static_cast<std::uint32_t>(i));
    gcm->Seal(nonce.data(), aad.data(), kAadSize, plain.data(), n, sealed.data());
    Write(out, aad.data() + kHeaderSize, kRecordHeadSize);
    Write(out, nonce.data(), kNonceSize);
    Write(out, sealed.data(), n + kTagSize);
    if (final) return;
  }
}

void DecryptWith(std::istream& in, std::ostream& out, const std::string& passphrase, const KeyFunc& derive) {
  std::streambuf* src = Source(in);

  std::array<std::uint8_t, kAadSize> aad{};
  ReadFull(src, aad.data(), 4);
  if (std::memcmp(aad.data(), kMagicV1, 4) == 0) {
    DecryptLegacy(aad.data(), src, out, passphrase, derive);
    return;
  }
  if (std::memcmp(aad.data(), kMagicV2, 4) != 0) throw EnvelopeError("envelope Corvanel inválido");
  ReadFull(src, aad.data() + 4, kHeaderSize - 4);
  if (GetU32(aad.data() + 20) != kChunkSize) throw EnvelopeError("tamanho de bloco inválido");
  auto gcm = NewGCM(derive, passphrase, aad.data() + 4);

  std::array<std::uint8_t, kNonceSize> nonce{};
  std::array<std::uint8_t, kPrefixSize> prefix{};
  Bytes sealed(kChunkSize + kTagSize);
  Bytes plain(kChunkSize);
  for (std::uint64_t i = 0;; ++i) {
    try {
      ReadFull(src, aad.data() + kHeaderSize, kRecordHeadSize);
    } catch (const std::exception& e) {
      // The envelope stopped before its final record; the cause stays nested.
      std::throw_with_nested(EnvelopeError(std::string("arquivo truncado: ") + e.what()));
    }
    std::uint32_t n = GetU32(aad.data() + kHeaderSize);
    std::uint8_t flag = aad[kHeaderSize + 4];
    bool final = flag == 1;
    if (n > kChunkSize || flag > 1 || (!final && n != kChunkSize) || (final && n == kChunkSize) || i > kMaxIndex) {
      throw EnvelopeError("bloco inválido");
    }

    ReadFull(src, nonce.data(), kNonceSize);
    if (i == 0) std::memcpy(prefix.data(), nonce.data(), kPrefixSize);
    if (std::memcmp(prefix.data(), nonce.data(), kPrefixSize) != 0 ||
        GetU32(nonce.data() + kPrefixSize) != static_cast<std::uint32_t>(i)) {
      throw EnvelopeError("sequência de blocos inválida");  // reordered, repeated or dropped records
    }

    ReadFull(src, sealed.data(), n + kTagSize);
    if (!gcm->Open(nonce.data(), aad.data(), kAadSize, sealed.data(), n, plain.data())) {
      throw EnvelopeError(kAuthFailed);
    }

    if (final) {
      // The envelope must end right after its final record.
      bool trailing = true;
      try {
        char extra = 0;
        trailing = src->sgetn(&extra, 1) != 0;
      } catch (const std::exception&) {
        // Not a clean end either: refused like extra data.
      }
      if (trailing) throw EnvelopeError("dados após o bloco final");
    }
    Write(out, plain.data(), n);
    if (final) return;
  }
}

}  // namespace corvanel::backup
